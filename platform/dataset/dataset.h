#pragma once
// The data-set framework: a state machine over one current record of a driver's cursor, with
// fields, field definitions and bookmarks. A driver (the engine's data set) derives from
// TDataSet and implements the protected driver interface below; the framework decides when
// each call happens and keeps the states, the Bof/Eof flags and the current record.
//
// Behaviour callers rely on:
// - Open makes the first record current (Bof true, Eof only when empty). Open is all or
//   nothing: when any step fails the cursor is closed again (CloseCursor) and the data set
//   stays inactive.
// - Next at Eof does nothing; otherwise it clears Bof, and at the end sets Eof with the last
//   record staying current. Prior mirrors it.
// - Navigation, Locate and GotoBookmark first call CheckBrowseMode, which posts a modified
//   Edit or Insert (cancels an unmodified one) and posts a SetKey.
// - Edit on an empty data set inserts. A failing Post leaves the state Edit or Insert; a
//   successful one re-reads the posted record, so an insert lands on the new record with the
//   values the driver gave it. Cancel of an insert returns to the record current before.
// - Delete makes the next record current, else the prior one, else the set is empty.
// - Close in Edit or Insert calls InternalCancel first.
//
// Events, in the order each operation fires them (none while the data set is destroyed):
//   Open      BeforeOpen, AfterOpen, AfterScroll (when a record is current)
//   Close     BeforeClose, AfterClose
//   First, Last, Next, Prior, Locate (found), GotoBookmark, FindFirst/Next/Prior/Last (found)
//             BeforeScroll, AfterScroll (Next at Eof and Prior at Bof fire nothing)
//   Insert, Append  BeforeInsert, BeforeScroll, OnNewRecord, AfterInsert, AfterScroll
//   Edit      BeforeEdit, AfterEdit (on an empty set: the Insert sequence)
//   Post      BeforePost, AfterPost
//   Cancel    BeforeCancel, AfterCancel (of an insert: BeforeCancel, BeforeScroll,
//             AfterCancel, AfterScroll)
//   Delete    BeforeDelete, BeforeScroll, AfterDelete, AfterScroll
//   Refresh   BeforeRefresh, AfterRefresh
//   AppendRecord, InsertRecord  the Insert sequence, then the Post sequence
// A Before event that raises stops the operation. When InternalEdit, InternalPost or
// InternalDelete raise a database error, OnEditError, OnPostError or OnDeleteError decide:
// fail (raise it), abort (raise EAbort) or retry.
//
// Calculated and lookup fields are declared on the inactive data set (AddCalculatedField,
// AddLookupField) and join the data fields at every open. Their values are computed for each
// record read (the driver calls GetCalcFields): lookups first, then OnCalcFields, which sets
// the calculated fields in the CalcFields state. With AutoCalcFields they are computed again
// after every field change of the record being edited.
//
// Data sources: a data set tells the data links of the data sources that show it what
// happens (TDataEvent); a master/detail link or a query's parameter link follows it that way.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/dataset/component.h"
#include "platform/dataset/dbcommon.h"
#include "platform/dataset/field.h"
#include "platform/kernel/stream.h"
#include "platform/kernel/variant.h"

namespace plat {

class TDataSet;
class TDataSource;

using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
enum class TDataAction : std::uint8_t { daFail, daAbort, daRetry };
using TDataSetErrorEvent = std::function<void(TDataSet&, EDatabaseError&, TDataAction&)>;
using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;

struct TFilterOptions {
    bool caseInsensitive = false;
    bool noPartialCompare = false;
};

class TDataSet : public TComponent {
public:
    explicit TDataSet(TComponent* owner = nullptr) : TComponent(owner) {}
    // A driver's destructor must close the data set (the base cannot call the driver).
    virtual ~TDataSet();
    TDataSet(const TDataSet&) = delete;
    TDataSet& operator=(const TDataSet&) = delete;

    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    // While loading from a component stream only the value is kept; Loaded opens the data
    // set when it was true.
    virtual void SetActive(bool value);
    bool Active() const { return state_ != DataSetState::Inactive; }
    DataSetState State() const { return state_; }
    void CheckActive() const;   // "Cannot perform this operation on a closed dataset"
    void CheckInactive() const; // "Cannot perform this operation on an open dataset"

    void First();
    void Last();
    void Next();
    void Prior();
    bool Bof() const { return bof_; }
    bool Eof() const { return eof_; }
    bool IsEmpty() const { return !hasRecord_; }
    std::int64_t RecordCount(); // 0 when inactive
    std::int64_t RecNo();       // -1 when inactive or unknown

    void Insert();
    void Append();
    void Edit();
    virtual void Post();   // SetKey is ended by the table's override
    virtual void Cancel(); // likewise
    void Delete();         // in Insert or SetKey it cancels
    void Refresh();
    void CheckBrowseMode();
    bool CanModify() const { return Active() && GetCanModify(); }
    bool Modified() const { return modified_; }

    TFieldDefs& FieldDefs() { return fieldDefs_; }
    int FieldCount() const { return int(fields_.size() + calcFields_.size()); }
    TField& Fields(int i);                      // "List index out of bounds (%d)"
    TField& FieldByName(std::string_view name); // "Field '%s' not found"
    TField* FindField(std::string_view name);   // ASCII case folding; nullptr when absent
    TField* FieldByNumber(int fieldNo);

    // The current record's bookmark in Browse, Edit and Insert when the record is a stored
    // one (flag Current); empty otherwise.
    std::optional<Bookmark> GetBookmark() const;
    void GotoBookmark(const Bookmark& b); // "Record not found" when it is gone; nothing moves
    // Whether the bookmark names a readable record. The base re-reads it and returns to the
    // current record; drivers with a cheaper test override it.
    virtual bool BookmarkValid(const Bookmark& b);
    // An empty bookmark sorts first; the base orders the rest by page and slot, drivers order
    // them by their record numbers.
    virtual int CompareBookmarks(const std::optional<Bookmark>& a, const std::optional<Bookmark>& b);
    // Makes the first record whose keyFields (";"-separated) equal keyValues current (a
    // variant array for several fields). When none does, nothing moves and the result is false.
    bool Locate(std::string_view keyFields, const Variant& keyValues, LocateOptions options = {});

    std::unique_ptr<TStream> CreateBlobStream(TField& field, BlobMode mode);

    // FieldDefs brought up to date through InitFieldDefs when not Updated.
    void UpdateFieldDefs();

    // ---- Record and field buffers. ---------------------------------------------------------
    // The size of the records the driver reads for this data set (GetRecordSize); 0 while
    // closed.
    std::size_t RecordSize() const { return Active() ? GetRecordSize() : 0; }
    // Converts a field's value between the form a program holds and the buffer form of
    // TField::GetData and SetData (toNative: to the buffer form). The program's forms:
    // TDateTime for Date, Time and DateTime; std::u16string for WideString; the buffer form
    // itself for every other type (copied as it is). The buffer forms of those four types:
    //   Date      int32 days since 0001-01-01 (day 1), that is the date + 693594
    //   Time      int32 milliseconds since midnight
    //   DateTime  double milliseconds since 0001-01-01 00:00; a date-time before 1899-12-30
    //             keeps its time of day (-1.25 is 1899-12-29 06:00)
    //   WideString the characters and a terminating zero within Size units (at most Size - 1
    //             characters, the last position holding the zero; a surrogate pair is not
    //             split); from the buffer form, the characters up to the zero
    // A Time value's date part is ignored.
    virtual void DataConvert(const TField& field, const void* source, void* dest, bool toNative);

    // ---- Events (see the order above). -----------------------------------------------------
    TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
    TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
    TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
    TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
    TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
    TDataSetNotifyEvent OnCalcFields; // sets the calculated fields of the record
    TDataSetNotifyEvent OnNewRecord;  // fills a new record (its fields may be set)
    TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;

    // ---- Calculated and lookup fields. -----------------------------------------------------
    // Declared while inactive; the field exists from the next open on (and its object stays
    // the same across opens). "Duplicate field name '%s'" for a name taken by another
    // declared field; a data field of the same name wins at open.
    TField& AddCalculatedField(const std::string& name, TFieldType type, std::int32_t size = 0);
    // "Lookup information for field '%s' is incomplete" without field names. The lookup data
    // set is not owned and must outlive this one; while it is closed the field reads Null.
    TField& AddLookupField(const std::string& name, TFieldType type, std::int32_t size,
                           const std::string& keyFields, TDataSet& lookupDataSet,
                           const std::string& lookupKeyFields, const std::string& lookupResultField);
    bool AutoCalcFields = true;

    // ---- Filters. --------------------------------------------------------------------------
    // The records a filtered data set shows: those the Filter text accepts and, when
    // OnFilterRecord is set, those it accepts. Changing them while active moves to the first
    // record (when Filtered).
    const std::string& Filter() const { return filterText_; }
    virtual void SetFilter(const std::string& text);
    bool Filtered() const { return filtered_; }
    virtual void SetFiltered(bool value);
    const TFilterOptions& FilterOptions() const { return filterOptions_; }
    virtual void SetFilterOptions(const TFilterOptions& options);
    const TFilterRecordEvent& OnFilterRecord() const { return onFilterRecord_; }
    virtual void SetOnFilterRecord(TFilterRecordEvent handler);

    // ---- Searching without moving, and searching by the filter. ----------------------------
    // The values of resultFields (";"-separated; an array for several) of the first record
    // whose keyFields equal keyValues, with its calculated fields; Null when none. The data
    // set stays where it is.
    virtual Variant Lookup(std::string_view keyFields, const Variant& keyValues,
                           std::string_view resultFields);
    // The first, next, prior or last record that the filter (Filter and OnFilterRecord) accepts,
    // searched whether or not the data set is Filtered; the data set moves only when one is
    // found. Found() tells the outcome of the last search.
    bool FindFirst() { return findRecord(true, true); }
    bool FindNext() { return findRecord(false, true); }
    bool FindPrior() { return findRecord(false, false); }
    bool FindLast() { return findRecord(true, false); }
    bool Found() const { return found_; }

    // ---- Records added in one call. --------------------------------------------------------
    // A new record whose fields take values in field order (fewer values leave the rest as
    // new records get them; Empty leaves a field alone), posted at once: the Insert and Post
    // sequences. On a failure the data set stays in Insert with the values given.
    void AppendRecord(const std::vector<Variant>& values);
    void InsertRecord(const std::vector<Variant>& values);

    // A record buffer of the driver, for GetCurrentRecord.
    struct RecordBuffer {
        std::byte* p = nullptr;
        std::size_t size = 0;
        std::vector<Variant> calc; // the values of the calculated and lookup fields
    };
    // Reads the current stored record into buffer (one of AllocRecordBuffer's); false when
    // there is none (an empty set, a new record).
    virtual bool GetCurrentRecord(RecordBuffer& buffer);

    // ---- Data sources. ---------------------------------------------------------------------
    // The data source this data set follows (a master table, a query's parameter source).
    TDataSource* DataSource() const { return GetDataSource(); }
    // Whether following dataSource would make a circle (it shows this data set, or a data set
    // that follows this one, step by step).
    bool IsLinkedTo(TDataSource* dataSource) const;
    // The master fields and this data set's fields that a master/detail link pairs.
    virtual void GetDetailLinkFields(std::vector<TField*>& masterFields, std::vector<TField*>& detailFields);
    // While disabled the data links hear nothing; the last EnableControls tells them the data
    // set changed (and its state, when that changed meanwhile).
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return disableCount_ > 0; }

    // ---- Streaming: Active, AutoCalcFields (True), Filter, Filtered (False), FilterOptions
    // (none). ------------------------------------------------------------------------------
    std::string ClassName() const override { return "TDataSet"; }
    void GetProperties(TPropertyList& properties) override;

protected:
    // Opens the data set when a stream said Active.
    void Loaded() override;
    // ---- The driver interface. -----------------------------------------------------------
    // The engine's data set implements these method for method; each is named after the
    // framework method it stands for. Overridable as in the class library: SetActive,
    // OpenCursor, CloseCursor, InitFieldDefs, InitRecord, Post, Cancel (a table ends SetKey
    // there), BookmarkValid, CompareBookmarks, GetCanModify, GetIsIndexField, GetRecordCount,
    // GetRecNo, CloseBlob, the filter setters, FindRecord, InternalAddRecord, ClearCalcFields,
    // DataEvent, DoOnNewRecord, GetDataSource, GetCurrentRecord and the Internal* steps.
    // Differences from the class library:
    // - GetFieldData/SetFieldData exchange typed values (see TField); the buffer forms exist
    //   for programs that ask for them (TField::GetData, DataConvert); the values of
    //   calculated and lookup fields live beside the driver's bytes (RecordBuffer::calc);
    // - Locate and Lookup do the scrolling (or the staying) themselves and ask the driver's
    //   LocateRecord only; FindFirst and its siblings likewise ask FindRecord;
    // - CreateBlobStream checks the field and asks InternalCreateBlobStream;
    // - the driver filters (by text and by OnFilterRecord, which it runs through
    //   RunFilterHandler); exceptions propagate to the caller, and only those that cannot go
    //   to InternalHandleException.
    //
    // A record buffer is a block the driver allocates and reads records into; the framework
    // keeps two (the active record and a scratch one for fetches) from open to close and
    // swaps them after a successful fetch, and looks only at their computed values.
    virtual RecordBuffer AllocRecordBuffer() = 0;
    virtual void FreeRecordBuffer(RecordBuffer& buffer) = 0;

    // Opening. Open calls OpenCursor, whose base calls InternalOpen and then builds the fields
    // from FieldDefs (CreateFields) unless InternalOpen did. Drivers override OpenCursor to
    // make their cursor first and then call the base. On a failure anywhere in Open the
    // framework calls CloseCursor, so it must cope with a half-opened cursor.
    virtual void OpenCursor();
    // Closing: the base calls InternalClose and destroys the fields. Drivers override it to
    // free their cursor after calling the base.
    virtual void CloseCursor();
    virtual void InternalOpen() = 0;
    virtual void InternalClose() = 0;
    virtual bool IsCursorOpen() const = 0;
    // Fills FieldDefs from the cursor; called through InitFieldDefs by UpdateFieldDefs.
    virtual void InternalInitFieldDefs() = 0;
    virtual void InitFieldDefs() { InternalInitFieldDefs(); }

    // Reads the record at the cursor (Current), or moves the cursor one record and reads it
    // (Next, Prior), into buffer, whose bookmark flag becomes Current. Bof/Eof when there is
    // no such record. With doCheck an error raises; without it the result is Error.
    virtual GetResult GetRecord(RecordBuffer& buffer, GetMode mode, bool doCheck) = 0;
    virtual void InternalFirst() = 0; // before the first record
    virtual void InternalLast() = 0;  // after the last record
    // Positions the cursor on the buffer's record (by its bookmark) or on a bookmark. A later
    // GetRecord(Current) reads that record; Next and Prior move from there even when the
    // record has been deleted meanwhile.
    virtual void InternalSetToRecord(const RecordBuffer& buffer) = 0;
    virtual void InternalGotoBookmark(const Bookmark& b) = 0;
    virtual Bookmark GetBookmarkData(const RecordBuffer& buffer) const = 0;
    virtual void SetBookmarkData(RecordBuffer& buffer, const Bookmark& b) = 0;
    virtual BookmarkFlag GetBookmarkFlag(const RecordBuffer& buffer) const = 0;
    virtual void SetBookmarkFlag(RecordBuffer& buffer, BookmarkFlag flag) = 0;
    // A new record: InitRecord calls InternalInitRecord (defaults applied) and marks the
    // buffer Inserted; drivers override InitRecord to give new records their bookmark.
    virtual void InitRecord(RecordBuffer& buffer);
    virtual void InternalInitRecord(RecordBuffer& buffer) = 0;

    // Editing. Each may raise; the framework changes state only after it returned.
    // InternalInsert runs before the active buffer becomes the new record; InternalEdit with
    // the cursor on the active record; InternalPost writes the active buffer (State() tells
    // an insert from an edit) and leaves the posted record's bookmark in the active buffer;
    // InternalDelete deletes the active record, the cursor staying at its place.
    virtual void InternalInsert() {}
    virtual void InternalEdit() {}
    virtual void InternalPost() = 0;
    virtual void InternalCancel() {}
    virtual void InternalDelete() = 0;
    virtual void InternalRefresh() {}

    // Typed field exchange (the framework's GetFieldData/SetFieldData): the field's value in
    // the record the current state works on, in the stored form TField documents; Null for a
    // null value. GetFieldData is not called in Browse on an empty data set; SetFieldData only
    // in Edit, Insert, SetKey and Filter. The record is CurrentRecordBuffer() in every state
    // but SetKey, where a driver without a state buffer uses its own key buffer.
    virtual Variant GetFieldData(const TField& field) = 0;
    virtual void SetFieldData(const TField& field, const Variant& value) = 0;

    virtual std::int64_t GetRecordCount() = 0;
    virtual std::int64_t GetRecNo() { return -1; }
    // Positions the cursor on the first matching record (GetRecord(Current) then reads it)
    // and returns true, or returns false. Must not change the active buffer.
    virtual bool LocateRecord(std::string_view keyFields, const Variant& keyValues,
                              LocateOptions options) = 0;
    virtual std::unique_ptr<TStream> InternalCreateBlobStream(TField& field, BlobMode mode) = 0;
    virtual void CloseBlob(TField&) {}
    virtual bool GetCanModify() const { return true; }
    virtual bool GetIsIndexField(const TField&) const { return false; }
    // Called after every field write outside the Filter state (the field-change event).
    virtual void FieldChanged(TField&) {}
    // A new record added in one step (AppendRecord, InsertRecord): writes the buffer as
    // InternalPost does for an insert. The base posts it through InternalPost.
    virtual void InternalAddRecord(RecordBuffer& buffer, bool append);
    // Searching by the filter: positions the cursor on the record found (see FindFirst) and
    // returns true, or returns false with nothing moved; the base finds nothing.
    virtual bool FindRecord(bool restart, bool goForward);
    // Clears the computed values of a buffer.
    virtual void ClearCalcFields(RecordBuffer& buffer);
    // Where a buffer keeps the computed value of a calculated or lookup field (Null: none); the
    // base keeps it in buffer.calc at the field's CalcSlot. A driver that keeps some values
    // elsewhere overrides both (and ClearCalcFields).
    virtual Variant GetCalcFieldValue(const RecordBuffer& buffer, const TField& field) const;
    virtual void SetCalcFieldValue(RecordBuffer& buffer, const TField& field, const Variant& value);
    static std::size_t CalcSlot(const TField& field) { return std::size_t(field.slot_); }
    // The size of a record buffer as the framework counts it; the base: the active buffer's.
    virtual std::size_t GetRecordSize() const { return active_.size; }
    // Called inside a catch block for an exception that cannot be passed on (one raised while
    // the data set is destroyed); the base drops it, drivers give it to the program.
    virtual void InternalHandleException() {}
    // Tells the data links (and lets drivers react to) what happened; the base passes it to
    // the data sources that show this data set.
    virtual void DataEvent(TDataEvent event, TField* field = nullptr);
    // Fills a new record: the base calls OnNewRecord.
    virtual void DoOnNewRecord();
    // The data source the data set follows; the base has none.
    virtual TDataSource* GetDataSource() const { return nullptr; }

    // ---- Services for drivers. -----------------------------------------------------------
    RecordBuffer& ActiveBuffer() { return active_; }
    RecordBuffer& TempBuffer() { return temp_; }
    // The record the current state works on: the active record in Browse (nullptr when
    // empty), Edit and Insert; the state buffer in SetKey and Filter; nullptr when inactive.
    RecordBuffer* CurrentRecordBuffer();
    // Changes the state and clears Modified; buffer is the state buffer of SetKey or Filter.
    void SetState(DataSetState state, RecordBuffer* buffer = nullptr);
    void SetModified(bool modified) { modified_ = modified; }
    // Enters a state for a moment (a key buffer to fill, a candidate record to examine):
    // Modified starts false and then tells whether a field was written; the previous state,
    // state buffer and Modified come back when the guard goes.
    class TempState {
    public:
        TempState(TempState&& o) noexcept
            : ds_(o.ds_), state_(o.state_), buffer_(o.buffer_), modified_(o.modified_) {
            o.ds_ = nullptr;
        }
        TempState(const TempState&) = delete;
        TempState& operator=(const TempState&) = delete;
        TempState& operator=(TempState&&) = delete;
        ~TempState();

    private:
        friend class TDataSet;
        TempState(TDataSet* ds, DataSetState state, RecordBuffer* buffer, bool modified)
            : ds_(ds), state_(state), buffer_(buffer), modified_(modified) {}
        TDataSet* ds_;
        DataSetState state_;
        RecordBuffer* buffer_;
        bool modified_;
    };
    [[nodiscard]] TempState SetTempState(DataSetState state, RecordBuffer* buffer);
    // Computes the calculated and lookup fields of a record just read (drivers call it from
    // GetRecord): cleared, lookups, then OnCalcFields, in the CalcFields state.
    void GetCalcFields(RecordBuffer& buffer);
    bool HasCalcFields() const { return !declared_.empty(); }
    // Runs OnFilterRecord for a candidate record (in the Filter state); true when accepted.
    bool RunFilterHandler(RecordBuffer& candidate);
    // The scroll events, for drivers' own moves (a key search).
    void DoBeforeScroll();
    void DoAfterScroll();
    // Calls event unless the data set is being destroyed.
    void Fire(const TDataSetNotifyEvent& event);
    // Positions the cursor on the active record (nothing when the data set is empty).
    void UpdateCursorPos();
    // Re-reads the record at the cursor into the active buffer. exact: "Record not found"
    // when it cannot be read, nothing changed. Otherwise the next record, else the prior
    // one, else the data set becomes empty.
    void Resync(bool exact);
    // Builds the fields from FieldDefs (a field of an earlier open with the same definition
    // is reused, so references to it stay good); DestroyFields retires them all.
    void CreateFields();
    void DestroyFields();
    void CheckCanModify() const; // "Cannot modify a read-only dataset"

private:
    friend class TField;
    friend class TDataSource;
    Variant readField(const TField& field);
    void writeField(TField& field, const Variant& value);
    void checkField(const TField& field) const;
    TField& declare(const std::string& name, TFieldType type, std::int32_t size, TFieldKind kind);
    void calculateFields(RecordBuffer& buffer);
    void operate(const std::function<void()>& operation, const TDataSetErrorEvent& onError);
    bool findRecord(bool restart, bool goForward);
    void addRecord(const std::vector<Variant>& values, bool append);
    void notifyState();

    void openNow();
    void closeNow();
    void shutDown(std::exception_ptr& failure);
    void freeBuffers();
    bool fetch(GetMode mode, bool doCheck);
    void setEmpty();
    // First / Last: to the first or last record, both ends flagged on an empty set.
    void scrollToEnd(bool last);
    // Next / Prior: one record on or back unless at that end already.
    void scrollOne(bool forward);
    void beginInsert(bool append);

    DataSetState state_ = DataSetState::Inactive;
    RecordBuffer* stateBuffer_ = nullptr;
    RecordBuffer active_;
    RecordBuffer temp_;
    bool hasRecord_ = false;
    bool bof_ = true;
    bool eof_ = true;
    bool modified_ = false;
    std::optional<Bookmark> insertFrom_; // the record current before Insert, for Cancel
    TFieldDefs fieldDefs_;
    std::vector<std::unique_ptr<TField>> fields_;
    // Fields of earlier opens, kept alive for references that outlive a close; found by name
    // when a later open has a field of the same definition.
    std::unordered_multimap<std::string, std::unique_ptr<TField>> retired_;
    std::vector<std::unique_ptr<TField>> declared_; // calculated and lookup fields
    std::vector<TField*> calcFields_;               // the declared ones of the open data set
    // The fields of the open data set by name, compared as SameText does (ASCII case folded);
    // of several of one name the first in Fields order. The keys view the fields' own names.
    // Made by CreateFields, emptied by DestroyFields.
    struct FieldNameHash {
        std::size_t operator()(std::string_view name) const noexcept;
    };
    struct FieldNameEqual {
        bool operator()(std::string_view a, std::string_view b) const noexcept;
    };
    std::unordered_map<std::string_view, TField*, FieldNameHash, FieldNameEqual> fieldsByName_;
    std::string filterText_;
    bool filtered_ = false;
    TFilterOptions filterOptions_;
    TFilterRecordEvent onFilterRecord_;
    bool found_ = false;
    bool addingRecord_ = false; // the insert being posted came from AppendRecord/InsertRecord
    bool appendingRecord_ = false;
    std::vector<TDataSource*> dataSources_;
    int disableCount_ = 0;
    bool eventWhileDisabled_ = false;
    bool streamedActive_ = false;
};

} // namespace plat
