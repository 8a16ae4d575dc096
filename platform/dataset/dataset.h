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
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/dataset/dbcommon.h"
#include "platform/dataset/field.h"
#include "platform/kernel/stream.h"
#include "platform/kernel/variant.h"

namespace plat {

class TDataSet {
public:
    TDataSet() = default;
    // A driver's destructor must close the data set (the base cannot call the driver).
    virtual ~TDataSet();
    TDataSet(const TDataSet&) = delete;
    TDataSet& operator=(const TDataSet&) = delete;

    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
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
    int FieldCount() const { return int(fields_.size()); }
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

protected:
    // ---- The driver interface. -----------------------------------------------------------
    // The engine's data set implements these method for method; each is named after the
    // framework method it stands for. Overridable as in the class library: SetActive,
    // OpenCursor, CloseCursor, InitFieldDefs, InitRecord, Post, Cancel (a table ends SetKey
    // there), BookmarkValid, CompareBookmarks, GetCanModify, GetIsIndexField, GetRecordCount,
    // GetRecNo, CloseBlob and the Internal* steps. Differences from the class library:
    // - GetFieldData/SetFieldData exchange typed values (see TField), so there is no native
    //   buffer form, no DataConvert and no GetRecordSize;
    // - Locate does the scrolling part itself and asks the driver's LocateRecord only;
    // - CreateBlobStream checks the field and asks InternalCreateBlobStream;
    // - calculated and lookup fields, filters by text or handler, FindRecord, Lookup,
    //   SetRecNo, InternalAddRecord, GetCurrentRecord, data links and events are not part of
    //   this framework; exceptions propagate (no InternalHandleException).
    //
    // A record buffer is a block the driver allocates and reads records into; the framework
    // keeps two (the active record and a scratch one for fetches) from open to close and
    // swaps them after a successful fetch, and never looks inside.
    struct RecordBuffer {
        std::byte* p = nullptr;
        std::size_t size = 0;
    };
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
    // Positions the cursor on the active record (nothing when the data set is empty).
    void UpdateCursorPos();
    // Re-reads the record at the cursor into the active buffer. exact: "Record not found"
    // when it cannot be read, nothing changed. Otherwise the next record, else the prior
    // one, else the data set becomes empty.
    void Resync(bool exact);
    // FieldDefs brought up to date through InitFieldDefs when not Updated.
    void UpdateFieldDefs();
    // Builds the fields from FieldDefs (a field of an earlier open with the same definition
    // is reused, so references to it stay good); DestroyFields retires them all.
    void CreateFields();
    void DestroyFields();
    void CheckCanModify() const; // "Cannot modify a read-only dataset"

private:
    friend class TField;
    Variant readField(const TField& field);
    void writeField(TField& field, const Variant& value);
    void checkField(const TField& field) const;

    void openNow();
    void closeNow();
    void shutDown(std::exception_ptr& failure);
    void freeBuffers();
    bool fetch(GetMode mode, bool doCheck);
    void setEmpty();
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
    std::vector<std::unique_ptr<TField>> retired_;
};

} // namespace plat
