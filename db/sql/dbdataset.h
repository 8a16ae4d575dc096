#pragma once
// The engine's data set: the data-set framework's driver over one local cursor. Every record
// fetch, edit, post, delete, bookmark, search and BLOB goes to the cursor; the table and query
// components derive from it and say which cursor to open.
//
// Record buffers are the cursor's: the memory record, then the 6-byte record ID and the
// bookmark flag at the cursor's BookmarkOffset (the cursor's Post writes the new record's ID
// there). Key buffers are memory records followed by a key-info block (modified u8, exclusive
// u8, key field count i32; 0 meaning every index column).
//
// Field values are exchanged typed (see plat::TField): the engine's bytes are decoded by the
// field's base type, so narrow and unsigned integers keep their value and sign, dates travel
// as host date-times, and BLOB fields are read and written whole through their stream.
//
// Databases: a data set takes its database from its session (OpenDatabase) when the first use
// reason is set and gives it back (CloseDatabase) when the last one is cleared. Each reason is held by a
// guard on every path, an Open that fails leaves no reason set, and destruction clears them all.
//
// A public header of the database (db/sql/CMakeLists.txt lists them): it includes no storage
// header and no internal one of db/sql; what it names of the engine's internals it declares.
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/base/containers.h"
#include "db/base/variant.h"
#include "db/sql/dbdatabase.h"
#include "db/sql/dbdefs.h"
#include "platform/dataset/dataset.h"

namespace zdb {

// The engine side of a data set, known here by name only: its cursor, its cursor's session
// and what the engine's relational operators hand it.
class TZDBLocalCursor;
class TZDBLocalSession;
class TZDBFieldDef;
class ICursorExpression;
struct TZDBRecordID;

// Database use reasons.
enum : int {
    druCursor = 0,
    druPrepared = 1,
    druTableDDL = 3,
    druFieldDefs = 4,
    druIndexDefs = 5,
    druTableCheck = 11,
};

// Key-info block of a key buffer.
struct TZDBKeyInfo {
    uint8_t Modified = 0;
    uint8_t Exclusive = 0;
    int32_t FieldCount = 0;
};

class TZDBDataSet : public plat::TDataSet, public IZDBDatabaseUser {
public:
    static constexpr const char* CurrentVersion = "5.02 ";

    // owner: the form or module the data set belongs to (its database is looked for among
    // the owner's first, and an automatic session name reaches it through the owner).
    explicit TZDBDataSet(plat::TComponent* owner = nullptr);
    ~TZDBDataSet() override;

    const std::string& DatabaseName() const { return databaseName_; }
    // "MEMORY" in any case also sets InMemory. The data set must be inactive and hold no
    // database ("Cannot perform this operation on an open database"). While loading from a
    // component stream the name is only stored (with InMemory).
    void SetDatabaseName(const std::string& name);
    const std::string& SessionName() const { return sessionName_; }
    void SetSessionName(const std::string& name);
    bool InMemory() const { return inMemory_; }
    void SetInMemory(bool value);
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value);
    // The definitions are kept with the component (set whenever they are changed by hand).
    bool StoreDefs = false;
    // Sets the session name without the checks of SetSessionName (an automatic session name
    // given to the data sets of its owner).
    void AssignSessionName(const std::string& name) { sessionName_ = name; }

    // Streaming: DatabaseName, SessionName, InMemory, ReadOnly, then the framework's.
    std::string ClassName() const override { return "TZDBDataSet"; }
    void GetProperties(plat::TPropertyList& properties) override;

    // Closes the data set (the database closes its data sets through it).
    void CloseDataSet() override { Close(); }
    // Opens without reading a record: the data set shows none until First, Last, a search or
    // a bookmark reads one. For callers that lock the table before they read it.
    void OpenUnread();
    // Adds (value) or removes a use reason 0..15; the first reason opens the database, the
    // last one released gives it back.
    virtual void SetDatabaseInUse(int reason, bool value);
    bool DatabaseInUse(int reason) const { return databaseUse_.test(size_t(reason)); }
    TZDBDatabase* Database() const { return database_; }

    TZDBLocalCursor* Handle() const { return handle_; }
    // A cursor opened elsewhere (a query's result, a projection) that the next Open uses and
    // closing leaves alone; the data set must be inactive.
    void SetExternalHandle(TZDBLocalCursor* cursor);
    TZDBLocalCursor* ExternalHandle() const { return externalHandle_; }
    bool IsIndexActive() const;
    // The last value an autoincrement field was given (by field number, 1-based).
    int64_t GetLastAutoincValue(int fieldNo);
    int64_t GetLastAutoincValue(const std::string& fieldName);

    // --- for the engine's relational operators ---
    // A second filter over the cursor (owned by the caller; nullptr drops it).
    void SetFilterExpression(ICursorExpression* expression);
    // Limits the visible fields to names (renamed by aliases) and rebuilds the fields over the
    // same cursor; earlier field references are invalid afterwards.
    void SetProjection(const TZDBStringList& names, const TZDBStringList& aliases);
    // A field of the active record (fieldNo 0-based, visible): a BLOB read whole (empty stays
    // NULL), any other field as the cursor holds it.
    void GetCurrentFieldValue(TZDBVariant& value, int32_t fieldNo);
    // The value of Fields(n) in the active record while browsing, read straight from the record
    // buffer into value's own block, as the field's Value gives it: integers of 16, 32 and 64 bits, doubles,
    // logical values and variable strings. False, with value untouched, for any other field or state.
    bool ReadBrowsedValue(int32_t n, TZDBVariant& value);
    // The table field number behind Fields(n) when ReadBrowsedValue reads it straight from the
    // record buffer; -1 otherwise.
    int32_t DirectTableFieldNo(int32_t n);
    // Table field tableNo (a DirectTableFieldNo) of a record buffer of this data set's cursor,
    // as ReadBrowsedValue gives it. False, with value untouched, for a text without terminator.
    bool ReadRecordValue(const void* record, int32_t tableNo, TZDBVariant& value) const;
    // Writes a field of the record being edited; a BLOB value goes through its stream.
    void SetCurrentFieldValue(const TZDBVariant& value, int32_t fieldNo);
    // Copies a field of source's active record into this data set's record being edited.
    void CopyFieldFromDataSet(int32_t fieldNo, bool byTable, TZDBDataSet* source, int32_t sourceFieldNo);

    // --- filters: the cursor filters by the text and asks OnFilterRecord per candidate ---
    void SetFilter(const std::string& text) override;
    void SetFiltered(bool value) override;
    void SetFilterOptions(const plat::TFilterOptions& options) override;
    void SetOnFilterRecord(plat::TFilterRecordEvent handler) override;

    // Framework overrides with the engine's record numbers.
    bool BookmarkValid(const plat::Bookmark& b) override;
    int CompareBookmarks(const std::optional<plat::Bookmark>& a,
                         const std::optional<plat::Bookmark>& b) override;
    // Makes the record of that number current (the scroll events around it).
    void SetRecNo(int64_t value);
    bool GetCurrentRecord(RecordBuffer& buffer) override;

    // The index columns' field numbers (1-based) of the active index, their count and key size.
    int32_t IndexFieldCount() const { return indexFieldCount_; }
    const std::vector<uint16_t>& IndexFieldMap() const { return indexFieldMap_; }
    int32_t KeySize() const { return keySize_; }

    // The engine stream behind a BLOB field of the active record (used by TZDBBLOBStream).
    std::unique_ptr<plat::TStream> OpenBlobStream(plat::TField& field, plat::BlobMode mode);
    void CloseBlob(plat::TField& field) override;
    // The field-change notification of a BLOB written through a stream.
    void BlobModified(plat::TField& field) { FieldChanged(field); }

protected:
    // --- the engine's own steps ---
    // The cursor to open (an opened local cursor); the base has none.
    virtual std::unique_ptr<TZDBLocalCursor> CreateCursor();
    virtual void DestroyCursor();
    virtual void AfterCursorOpen() {}
    TZDBLocalSession& LocalSession();
    // Switches the cursor to an index (by name; empty for none) and rebuilds the index info.
    void SwitchToIndex(const std::string& indexName);
    void UpdateIndexInfo();

    // Key buffers: lookup, range start, range end, current range start, current range end,
    // save. Each is made, empty, on its first use while the data set is open.
    enum KeyIndex { kiLookup, kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd, kiSave, kiCount };
    RecordBuffer& KeyBuffer(KeyIndex i);
    TZDBKeyInfo GetKeyInfo(const RecordBuffer& key) const;
    void SetKeyInfo(RecordBuffer& key, const TZDBKeyInfo& info);
    void InitKeyBuffer(RecordBuffer& key);
    size_t KeyBufferSize() const;
    RecordBuffer* EditedKeyBuffer() const { return keyBuffer_; }
    void SetEditedKeyBuffer(RecordBuffer* key) { keyBuffer_ = key; }

    // --- the framework's driver interface ---
    void OpenCursor() override;
    void CloseCursor() override;
    void InternalOpen() override;
    void InternalClose() override;
    bool IsCursorOpen() const override { return handle_ != nullptr; }
    void InternalInitFieldDefs() override;
    RecordBuffer AllocRecordBuffer() override;
    void FreeRecordBuffer(RecordBuffer& buffer) override;
    plat::GetResult GetRecord(RecordBuffer& buffer, plat::GetMode mode, bool doCheck) override;
    void InternalFirst() override;
    void InternalLast() override;
    void InternalSetToRecord(const RecordBuffer& buffer) override;
    void InternalGotoBookmark(const plat::Bookmark& b) override;
    plat::Bookmark GetBookmarkData(const RecordBuffer& buffer) const override;
    void SetBookmarkData(RecordBuffer& buffer, const plat::Bookmark& b) override;
    plat::BookmarkFlag GetBookmarkFlag(const RecordBuffer& buffer) const override;
    void SetBookmarkFlag(RecordBuffer& buffer, plat::BookmarkFlag flag) override;
    void InitRecord(RecordBuffer& buffer) override;
    void InternalInitRecord(RecordBuffer& buffer) override;
    void InternalInsert() override;
    void InternalEdit() override;
    void InternalPost() override;
    void InternalCancel() override;
    void InternalDelete() override;
    // A filter handler's records are asked for again.
    void InternalRefresh() override;
    void InternalAddRecord(RecordBuffer& buffer, bool append) override;
    bool FindRecord(bool restart, bool goForward) override;
    // 10039 for a buffer that is not there.
    void ClearCalcFields(RecordBuffer& buffer) override;
    // A wide-string value of a calculated or lookup field lives in a cell of the engine's
    // VariantCellList, one per field and record buffer.
    plat::Variant GetCalcFieldValue(const RecordBuffer& buffer, const plat::TField& field) const override;
    void SetCalcFieldValue(RecordBuffer& buffer, const plat::TField& field,
                           const plat::Variant& value) override;
    plat::Variant GetFieldData(const plat::TField& field) override;
    void SetFieldData(const plat::TField& field, const plat::Variant& value) override;
    int64_t GetRecordCount() override;
    int64_t GetRecNo() override;
    bool LocateRecord(std::string_view keyFields, const plat::Variant& keyValues,
                      plat::LocateOptions options) override;
    std::unique_ptr<plat::TStream> InternalCreateBlobStream(plat::TField& field,
                                                            plat::BlobMode mode) override;
    bool GetCanModify() const override { return !readOnly_; }
    // The cursor's record-buffer size less the record ID and bookmark flag (7 bytes); 0
    // without a cursor.
    size_t GetRecordSize() const override;
    // Gives the exception being handled to the program's exception handler.
    void InternalHandleException() override;
    bool GetIsIndexField(const plat::TField& field) const override;

    // The framework's field definitions of a cursor's visible fields (a not-null constraint
    // makes a field required, except an autoincrement one; GUID fields have size 38).
    static void LoadFrameworkFieldDefs(TZDBLocalCursor& cursor, plat::TFieldDefs& defs);
    // Before a step from the cursor's position: the buffer takes the values of the active
    // record when that is the record the cursor stands on (an index walk reads its key there).
    void PrimeBuffer(RecordBuffer& buffer);
    // Copies a record's values into buffer; the buffer keeps its own BLOB handles.
    void CopyRecordValues(std::byte* buffer, const void* values);
    // Positions the cursor on a buffer's record, both position flags cleared.
    void PositionCursor(const TZDBRecordID& id);
    // The cursor filters as the data set says (force: by the filter also while not Filtered).
    void ActivateFilters(bool force = false);
    void DeactivateFilters();
    const TZDBFieldDef& EngineField(const plat::TField& field) const;
    // Appends a record of engine values, one per field in field order, straight through the
    // cursor: stored as Append, a write of each value to its field and Post store them, but
    // with no insert state, no events and no field objects in between. The data set keeps
    // showing the record it showed, as after another cursor's insert; a move shows the table
    // as it now is. False, with nothing written, unless the data set is browsing, may modify,
    // has no insert or post events, and every value is NULL or of its field's own type among
    // the 16, 32 and 64-bit integers, doubles, logical values and variable strings (a string
    // within its field's size).
    bool appendValues(const std::vector<const TZDBVariant*>& values);

    bool readOnly_ = false;

private:
    class CursorStateGuard;
    void checkHandle(int code) const;
    void freeKeyBuffers();
    void releaseAllReasons() noexcept;
    // Whole BLOB value of a record, through a read stream; empty string for none.
    std::string readBlob(const plat::TField& field, RecordBuffer& buffer);
    void writeBlob(const plat::TField& field, const std::string& bytes);
    std::vector<uint8_t> oldValueBuffer_;
    // appendValues's record, and the table field number and characters of each value (in
    // the value's own data)
    std::vector<std::byte> appendBuffer_;
    std::vector<int32_t> appendTableNos_;
    std::vector<std::string_view> appendTexts_;
    struct CalcCell {
        std::u16string* text = nullptr; // in cellList_
        bool set = false;               // the field's value is the cell's text
    };
    std::map<std::pair<const std::byte*, size_t>, CalcCell> calcCells_; // by buffer and slot
    TZDBVariantCellList* cellList_ = nullptr;
    void freeCalcCells(const std::byte* buffer) noexcept;

    std::string databaseName_;
    std::string sessionName_;
    bool inMemory_ = false;
    std::bitset<16> databaseUse_;
    TZDBDatabase* database_ = nullptr;
    TZDBSession* session_ = nullptr;
    TZDBLocalCursor* handle_ = nullptr;
    std::unique_ptr<TZDBLocalCursor> ownedHandle_; // the handle unless it is external
    TZDBLocalCursor* externalHandle_ = nullptr;

    int32_t indexFieldCount_ = 0;
    std::vector<uint16_t> indexFieldMap_;
    int32_t keySize_ = 0;
    std::array<RecordBuffer, kiCount> keyBuffers_{};
    RecordBuffer* keyBuffer_ = nullptr;
    bool inBlobRefresh_ = false;
    bool openingUnread_ = false;
    // Before a data set joins its database: a database of its name that only the default
    // session holds moves to the data set's own session, unless data sets use it there ("Cannot
    // perform this operation on an open database").
    void CheckSessionDatabase();
};

// Holds one database use reason of a data set for a scope.
class TZDBDatabaseUseGuard {
public:
    TZDBDatabaseUseGuard(TZDBDataSet& ds, int reason);
    ~TZDBDatabaseUseGuard();
    TZDBDatabaseUseGuard(const TZDBDatabaseUseGuard&) = delete;
    TZDBDatabaseUseGuard& operator=(const TZDBDatabaseUseGuard&) = delete;

private:
    TZDBDataSet& ds_;
    int reason_;
    bool taken_;
};

} // namespace zdb
