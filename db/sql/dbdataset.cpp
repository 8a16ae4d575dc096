/*
 * Connects the framework's record-buffer data set to the engine's local cursor and forwards each
 * framework call to that cursor. Opening first takes a use reason, which makes the data set open
 * its database through its session. It then makes a cursor or borrows one. Reads, bookmarks,
 * edits, posts and deletes point the cursor's CurrentRecord at the framework buffer involved and
 * then call the cursor. Field values are converted between framework variants and engine variants.
 * BLOBs go through engine streams opened at the buffer's own record. CursorStateGuard puts the
 * cursor back wherever a lookup has to move it.
 */
#include "db/sql/dbdataset.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "db/base/errors.h"
#include "db/base/memory.h"
#include "db/base/routines.h"
#include "db/base/typeconv.h"
#include "db/sql/dbblobstream.h"
#include "db/sql/dbdefs.h"
#include "db/sql/dbengine.h"
#include "db/sql/dbsession.h"
#include "db/sql/localcursor.h"
#include "db/sql/localsession.h"
#include "db/storage/record.h"
#include "platform/kernel/scopeexit.h"
#include "platform/dataset/properties.h"
#include "platform/kernel/application.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// Whether a field's values go between the record buffer and engine values as they are: the
// 16, 32 and 64-bit integers, doubles, logical values and variable strings, each in the field
// type that shows it.
bool isDirectField(const plat::TField& field, const TZDBFieldDef& def) {
    // The base type picks the one framework type that counts as direct, and every other base type
    // gives false. Example: bdtInt32 shown as ftInteger is direct; bdtInt32 shown as ftLargeint is
    // not, and neither is bdtInt8 in any field type.
    plat::TFieldType shown;
    switch (def.BaseDataType) {
    case bdtInt16:
        shown = plat::ftSmallint;
        break;
    case bdtInt32:
        shown = plat::ftInteger;
        break;
    case bdtInt64:
        shown = plat::ftLargeint;
        break;
    case bdtDouble:
        shown = plat::ftFloat;
        break;
    case bdtBoolean:
        shown = plat::ftBoolean;
        break;
    case bdtString:
        shown = plat::ftString;
        break;
    default:
        return false;
    }
    return field.DataType() == shown;
}

// The trailer after the record in a key buffer: byte 0 is Modified, byte 1 is Exclusive, bytes 2
// to 5 are FieldCount, copied in host byte order. It starts at key.size - 6.
constexpr int32_t KeyInfoSize = 6; // modified u8, exclusive u8, field count i32

// The code passed in tells apart the many places that raise the same message.
[[noreturn]] void nilPointer(int code) {
    throw EZDBException(code, "Nil pointer occured");
}

// The engine value of a field in the framework's stored form (see plat::TField).
plat::Variant toHost(const TZDBVariant& v, TZDBBaseDataType base) {
    // Unsigned 32-bit values go to a 64-bit variant because they can exceed the signed 32-bit
    // range. Unsigned 8 and 16-bit values become varWord, extended values are narrowed to double,
    // and currency becomes a double. Any other base type gives Null; GetFieldData handles BLOB and
    // byte fields before calling this.
    switch (base) {
    case bdtFixedChar:
    case bdtString:
        return plat::Variant::FromString(v.GetAsString());
    case bdtFixedWideChar:
    case bdtWideString:
        return plat::Variant::FromWideString(v.GetAsWideString());
    case bdtInt8:
        return plat::Variant::FromInt(plat::varSmallint, v.GetAsShortInt());
    case bdtInt16:
        return plat::Variant::FromInt(plat::varSmallint, v.GetAsSmallInt());
    case bdtInt32:
        return plat::Variant::FromInt(plat::varInteger, v.GetAsInteger());
    case bdtInt64:
        return plat::Variant::FromInt(plat::varInt64, v.GetAsLargeInt());
    case bdtUInt8:
        return plat::Variant::FromInt(plat::varWord, v.GetAsByte());
    case bdtUInt16:
        return plat::Variant::FromInt(plat::varWord, v.GetAsWord());
    case bdtUInt32:
        return plat::Variant::FromInt(plat::varInt64, v.GetAsCardinal());
    case bdtSingle:
        return plat::Variant::FromDouble(v.GetAsSingle());
    case bdtDouble:
        return plat::Variant::FromDouble(v.GetAsDouble());
    case bdtExtended:
        return plat::Variant::FromDouble(double(v.GetAsExtended()));
    case bdtCurrency:
        return plat::Variant::FromDouble(v.GetAsCurrency());
    case bdtDate:
        return plat::Variant::FromDate(v.GetAsDate());
    case bdtTime:
        return plat::Variant::FromDate(v.GetAsTime());
    case bdtTimeStamp:
        return plat::Variant::FromDate(v.GetAsTimeStamp());
    case bdtBoolean:
        return plat::Variant::FromBoolean(v.GetAsBoolean());
    default:
        return plat::Variant::Null();
    }
}

// A host value as an engine value the record write casts to the field's base type.
// The values an integer base type holds (64-bit: every value).
bool integerRange(TZDBBaseDataType base, int64_t& lo, int64_t& hi) {
    // Fills lo and hi and returns true only for the narrow integer types. Int64 and every
    // non-integer type give false, so SetFieldData checks no range for them.
    switch (base) {
    case bdtInt8:
        lo = INT8_MIN, hi = INT8_MAX;
        return true;
    case bdtInt16:
        lo = INT16_MIN, hi = INT16_MAX;
        return true;
    case bdtInt32:
        lo = INT32_MIN, hi = INT32_MAX;
        return true;
    case bdtUInt8:
        lo = 0, hi = UINT8_MAX;
        return true;
    case bdtUInt16:
        lo = 0, hi = UINT16_MAX;
        return true;
    case bdtUInt32:
        lo = 0, hi = UINT32_MAX;
        return true;
    default:
        return false;
    }
}

// Every integer base type is carried as a large int and every floating type as a double, leaving
// the narrowing to the record write. SetFieldData has already refused integers outside the field's
// range. A base type not listed leaves the variant empty.
TZDBVariant toEngine(const plat::Variant& value, TZDBBaseDataType base) {
    TZDBVariant v;
    switch (base) {
    case bdtFixedChar:
    case bdtString:
        v.SetAsString(value.AsString());
        break;
    case bdtFixedWideChar:
    case bdtWideString:
        v.SetAsWideString(value.AsWideString());
        break;
    case bdtInt8:
    case bdtInt16:
    case bdtInt32:
    case bdtInt64:
    case bdtUInt8:
    case bdtUInt16:
    case bdtUInt32:
        v.SetAsLargeInt(value.AsInt64());
        break;
    case bdtSingle:
    case bdtDouble:
    case bdtExtended:
    case bdtCurrency:
        v.SetAsDouble(value.AsDouble());
        break;
    case bdtDate:
        v.SetAsDate(value.AsDateTime());
        break;
    case bdtTime:
        v.SetAsTime(value.AsDateTime());
        break;
    case bdtTimeStamp:
        v.SetAsTimeStamp(value.AsDateTime());
        break;
    case bdtBoolean:
        v.SetAsBoolean(value.AsBoolean());
        break;
    default:
        break;
    }
    return v;
}

} // namespace

// ---- guards ------------------------------------------------------------------------------

TZDBDatabaseUseGuard::TZDBDatabaseUseGuard(TZDBDataSet& ds, int reason)
    : ds_(ds), reason_(reason), taken_(!ds.DatabaseInUse(reason)) {
    // A reason is taken only when the data set does not already hold it. With nested guards for
    // the same reason, only the outermost one gives it back.
    if (taken_) ds_.SetDatabaseInUse(reason_, true);
}

// Runs during stack unwinding as well, so a failure while giving the reason back is swallowed.
TZDBDatabaseUseGuard::~TZDBDatabaseUseGuard() {
    if (!taken_) return;
    try {
        ds_.SetDatabaseInUse(reason_, false);
    } catch (...) {
    }
}

// Saves the cursor's position, current record and record ID; puts them back when it goes.
class TZDBDataSet::CursorStateGuard {
public:
    // The current record and record ID are restored after the position, so they end up as saved
    // whatever RestorePosition sets. record_ is only a pointer, and the buffer it points to must
    // outlive the guard.
    explicit CursorStateGuard(TZDBLocalCursor& c)
        : c_(c), position_(c.SavePosition()), record_(c.CurrentRecord), id_(c.CurrentRecordID) {}
    ~CursorStateGuard() {
        c_.RestorePosition(position_);
        c_.CurrentRecord = record_;
        c_.CurrentRecordID = id_;
    }
    // A copy would restore the same state twice.
    CursorStateGuard(const CursorStateGuard&) = delete;
    CursorStateGuard& operator=(const CursorStateGuard&) = delete;

private:
    TZDBLocalCursor& c_;
    TZDBCursorPosition position_;
    void* record_;
    TZDBRecordID id_;
};

// ---- construction and properties ---------------------------------------------------------

TZDBDataSet::TZDBDataSet(plat::TComponent* owner) : plat::TDataSet(owner) {
    // The flag lives in the current engine context, not in this data set. InternalInitFieldDefs
    // later copies it into the cursor.
    if (Designing()) EngineContext::Current().DesignMode = true;
    AnnounceInsert();
}

TZDBDataSet::~TZDBDataSet() {
    // Order: the data set is marked as going away, then closed, with a close failure sent to the
    // application handler because a destructor must not throw. After that the cursor is dropped
    // even if Close failed, the key buffers are freed, and every use reason is released so that
    // the database lets go of the data set.
    Destroying();
    try {
        Close();
    } catch (...) {
        InternalHandleException();
    }
    DestroyCursor();
    freeKeyBuffers();
    releaseAllReasons();
}

size_t TZDBDataSet::GetRecordSize() const {
    // The last 7 bytes of the cursor's record buffer are not counted. Without a cursor the size is
    // 0.
    return handle_ ? size_t(handle_->RecordBufferSize) - 7 : 0;
}

void TZDBDataSet::InternalHandleException() {
    plat::ApplicationHandleException(std::current_exception());
}

void TZDBDataSet::SetDatabaseName(const std::string& name) {
    // While loading, the name is only stored. Otherwise an unchanged name does nothing, and a
    // change needs an inactive data set that holds no database. InMemory follows the name,
    // compared without case against the memory database's name.
    if (Loading()) {
        databaseName_ = name;
        inMemory_ = plat::SameText(name, TZDBLocalSession::MemoryDatabaseName);
        return;
    }
    if (name == databaseName_) return;
    CheckInactive();
    if (database_) plat::DatabaseError("Cannot perform this operation on an open database");
    databaseName_ = name;
    inMemory_ = plat::SameText(name, TZDBLocalSession::MemoryDatabaseName);
    DataEvent(plat::TDataEvent::PropertyChange);
}

void TZDBDataSet::GetProperties(plat::TPropertyList& properties) {
    // These four properties come before the base class's properties.
    properties.AddString(
        "DatabaseName", [this] { return databaseName_; },
        [this](const std::string& v) { SetDatabaseName(v); });
    properties.AddString(
        "SessionName", [this] { return sessionName_; }, [this](const std::string& v) { SetSessionName(v); });
    properties.AddBoolean(
        "InMemory", [this] { return inMemory_; }, [this](bool v) { SetInMemory(v); }, std::nullopt);
    properties.AddBoolean(
        "ReadOnly", [this] { return readOnly_; }, [this](bool v) { SetReadOnly(v); }, std::nullopt);
    plat::TDataSet::GetProperties(properties);
}

void TZDBDataSet::SetSessionName(const std::string& name) {
    // Only inactivity is checked; the name is matched to a session when a database use reason is
    // first taken.
    CheckInactive();
    sessionName_ = name;
    DataEvent(plat::TDataEvent::PropertyChange);
}

void TZDBDataSet::SetInMemory(bool value) {
    // True also switches the database name to the memory database; false only clears the flag and
    // keeps the name.
    CheckInactive();
    if (value) SetDatabaseName(TZDBLocalSession::MemoryDatabaseName);
    inMemory_ = value;
}

void TZDBDataSet::SetReadOnly(bool value) {
    CheckInactive();
    readOnly_ = value;
}

// Each reason is one bit. The database is opened when the first bit is set and closed when the
// last bit is cleared. Setting a bit that is already set, or clearing one that is already clear,
// does nothing. Example: setting druCursor opens the database, a second reason adds only its bit,
// and clearing druCursor then leaves the database open.
void TZDBDataSet::SetDatabaseInUse(int reason, bool value) {
    const auto bit = size_t(reason);
    if (value) {
        if (databaseUse_.test(bit)) return;
        if (databaseUse_.none()) {
            CheckSessionDatabase();
            TZDBSession* session = EngineContext::Current().Sessions().GetSessionByName(sessionName_);
            TZDBDatabase* db = session->OpenDatabase(databaseName_, Owner());
            // If the database refuses the data set, the session gets the database back and no bit
            // is set. database_ and session_ are stored only after that step succeeds.
            try {
                db->AddDataSet(this);
            } catch (...) {
                session->CloseDatabase(db);
                throw;
            }
            session_ = session;
            database_ = db;
        }
        databaseUse_.set(bit);
        return;
    }
    if (!databaseUse_.test(bit)) return;
    databaseUse_.reset(bit);
    if (databaseUse_.any()) return;
    // Both members are cleared before RemoveDataSet and CloseDatabase run. The data set therefore
    // names no database during those calls or after them, even when one of them throws.
    TZDBDatabase* db = std::exchange(database_, nullptr);
    TZDBSession* session = std::exchange(session_, nullptr);
    if (!db) return;
    db->RemoveDataSet(this);
    if (session) session->CloseDatabase(db);
}

void TZDBDataSet::CheckSessionDatabase() {
    // Runs before the named session's OpenDatabase. A database of that name held only by the
    // default session is moved to the named session, so the named session finds it instead of
    // making a second one. Nothing happens when either name is blank, the session is missing or is
    // the default one, or it already has the database.
    if (sessionName_.empty() || databaseName_.empty()) return;
    std::lock_guard guard(EngineContext::Current().SessionsLock);
    TZDBSessionList& sessions = EngineContext::Current().Sessions();
    TZDBSession* named = sessions.FindSession(sessionName_);
    TZDBSession& fallback = EngineContext::Current().DefaultSession();
    if (!named || named == &fallback || named->DoFindDatabase(databaseName_, Owner())) return;
    // A temporary database stays with the session that made it: the named session makes its own.
    TZDBDatabase* db = fallback.DoFindDatabase(databaseName_, Owner());
    if (db && !db->Temporary()) db->MoveToSession(sessionName_);
}

void TZDBDataSet::releaseAllReasons() noexcept {
    // Gives back every reason bit from 0 to 15. A failure goes to the application handler and the
    // loop goes on, so each bit is tried.
    for (int r = 0; r < 16; ++r) {
        try {
            SetDatabaseInUse(r, false);
        } catch (...) {
            InternalHandleException();
        }
    }
}

bool TZDBDataSet::IsIndexActive() const {
    // An IndexObjectID of -1 means the cursor walks no index.
    return handle_ && handle_->IndexObjectID != -1;
}

std::unique_ptr<TZDBLocalCursor> TZDBDataSet::CreateCursor() {
    // This returns no cursor, so OpenCursor raises 20001 unless an external cursor has been set.
    return nullptr;
}

TZDBLocalSession& TZDBDataSet::LocalSession() {
    // 10034 when there is no database or it is disconnected.
    if (!database_ || !database_->Handle()) nilPointer(10034);
    return *database_->Handle();
}

void TZDBDataSet::checkHandle(int code) const {
    if (!handle_) nilPointer(code);
}

// ---- opening and closing -----------------------------------------------------------------

void TZDBDataSet::OpenCursor() {
    // Checked before any reason is taken, so a blank name opens nothing.
    if (databaseName_.empty()) plat::DatabaseError("DatabaseName property is blank");
    // Closing (which the framework runs when any step fails) gives reason 0 back.
    SetDatabaseInUse(druCursor, true);
    // A cursor the data set already has is kept. Otherwise an external cursor is borrowed and not
    // owned, or else one is made and held in ownedHandle_.
    if (!handle_) {
        if (externalHandle_) {
            handle_ = externalHandle_;
        } else {
            ownedHandle_ = CreateCursor();
            handle_ = ownedHandle_.get();
        }
    }
    if (!handle_) throw EZDBException(20001, "Error creating table handle");
    // Its records are shown, and their BLOB values read, after each read is over.
    handle_->BlobsWithRecord = 1;
    plat::TDataSet::OpenCursor();
}

void TZDBDataSet::CloseCursor() {
    // The three steps each run even when an earlier one failed, so the cursor is dropped and
    // reason 0 is given back in any case. The first failure is rethrown at the end.
    std::exception_ptr failure;
    try {
        plat::TDataSet::CloseCursor();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        DestroyCursor();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    try {
        SetDatabaseInUse(druCursor, false);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

void TZDBDataSet::DestroyCursor() {
    // A borrowed cursor is only forgotten, never closed or freed. An owned one is moved out first,
    // so ownedHandle_ is already empty when CloseTable runs, and it is deleted at the end of this
    // call even if CloseTable throws.
    handle_ = nullptr;
    if (externalHandle_) {
        externalHandle_ = nullptr;
        return;
    }
    std::unique_ptr<TZDBLocalCursor> handle = std::move(ownedHandle_);
    if (handle) handle->CloseTable();
}

void TZDBDataSet::SetExternalHandle(TZDBLocalCursor* cursor) {
    // The cursor is taken up by the next OpenCursor. It stays the caller's, and DestroyCursor
    // drops the reference to it.
    CheckInactive();
    externalHandle_ = cursor;
}

void TZDBDataSet::InternalOpen() {
    // Marking the definitions out of date makes UpdateFieldDefs load them again. Index info comes
    // next because it finds the index columns by name among the loaded visible fields.
    FieldDefs().Updated = false;
    UpdateFieldDefs();
    UpdateIndexInfo();
    // The fields exist before AfterCursorOpen (a detail table sets its range through them).
    CreateFields();
    oldValueBuffer_.clear();
    // Old values, key buffers, range and record pointer from an earlier open are cleared. The
    // filter is then set up to match Filtered.
    handle_->CurrentRecord = nullptr;
    freeKeyBuffers();
    handle_->CancelRange();
    if (Filtered())
        ActivateFilters();
    else
        DeactivateFilters();
    AfterCursorOpen();
}

void TZDBDataSet::InternalClose() {
    // Key buffers and index info are reset so that the next open rebuilds them for whatever cursor
    // it gets. The cursor itself may already be gone.
    oldValueBuffer_.clear();
    if (handle_) handle_->OldRecord = nullptr;
    freeKeyBuffers();
    keyBuffer_ = nullptr;
    indexFieldCount_ = 0;
    indexFieldMap_.clear();
    keySize_ = 0;
}

void TZDBDataSet::freeKeyBuffers() {
    // Each buffer is reset to empty, so a second call does nothing and KeyBuffer allocates afresh.
    for (RecordBuffer& key : keyBuffers_) {
        delete[] key.p;
        key = {};
    }
}

void TZDBDataSet::InternalInitFieldDefs() {
    // Definitions are cleared first, so without a cursor the data set has none. The context's
    // design flag reaches the cursor as 0 or 1.
    FieldDefs().Clear();
    if (!handle_) return;
    handle_->DesignMode = EngineContext::Current().DesignMode ? 1 : 0;
    LoadFrameworkFieldDefs(*handle_, FieldDefs());
}

void TZDBDataSet::LoadFrameworkFieldDefs(TZDBLocalCursor& cursor, plat::TFieldDefs& defs) {
    EngineDefsToFieldDefs(cursor.FieldDefs, cursor.ConstraintDefs, defs);
    // GUID fields get size 38 whatever the engine's definitions say.
    for (int i = 0; i < defs.Count(); ++i)
        if (defs.Items(i).DataType == plat::ftGuid) defs.Items(i).Size = 38;
}

void TZDBDataSet::UpdateIndexInfo() {
    // Index info is cleared first, so a missing index (10325) leaves it empty. Map entries are the
    // 1-based visible field numbers, and 0 marks a hidden column. Example: index (Name, Id) with
    // Name the third visible field and Id hidden gives the map {3, 0}, a count of 2, and a key
    // size equal to Name's size.
    indexFieldCount_ = 0;
    indexFieldMap_.clear();
    keySize_ = 0;
    if (!handle_ || handle_->IndexName.empty()) return;
    const TZDBIndexDef* index = handle_->GetIndexDefs().GetIndexDefByName(handle_->IndexName);
    if (!index) throw EZDBException::CreateFmt(10325, "Cannot find index %s", {handle_->IndexName});
    for (const TZDBIndexColumn& column : index->Columns) {
        // A column hidden by a projection maps to no field (0).
        const int32_t pos = handle_->FieldDefs.IndexOfName(column.FieldName);
        indexFieldMap_.push_back(uint16_t(pos + 1));
        if (pos >= 0) keySize_ += handle_->FieldDefs.GetFieldDef(pos).MemoryDataSize;
    }
    indexFieldCount_ = int32_t(indexFieldMap_.size());
}

void TZDBDataSet::SwitchToIndex(const std::string& indexName) {
    // The range is cancelled, and the range buffers are cleared. UpdateCursorPos runs before the
    // cursor changes index, and the index info is then rebuilt for the new index.
    checkHandle(10296);
    handle_->CancelRange();
    // The range went with the index: no range is in force, so one set again later, even with
    // the same bounds, is applied.
    for (KeyIndex current : {kiCurRangeStart, kiCurRangeEnd})
        if (keyBuffers_[current].p) InitKeyBuffer(keyBuffers_[current]);
    UpdateCursorPos();
    handle_->SwitchToIndex(indexName);
    UpdateIndexInfo();
}

// ---- key buffers -------------------------------------------------------------------------

size_t TZDBDataSet::KeyBufferSize() const {
    // The record plus the 6-byte trailer. Example: RecordSize 100 gives 106 bytes with the trailer
    // at 100 to 105. Without a cursor the size is 6.
    return size_t(handle_ ? handle_->RecordSize : 0) + KeyInfoSize;
}

TZDBKeyInfo TZDBDataSet::GetKeyInfo(const RecordBuffer& key) const {
    TZDBKeyInfo info;
    // The trailer sits at the end of the buffer. FieldCount is copied with memcpy because its
    // offset is not aligned.
    const std::byte* at = key.p + (key.size - KeyInfoSize);
    info.Modified = uint8_t(at[0]);
    info.Exclusive = uint8_t(at[1]);
    std::memcpy(&info.FieldCount, at + 2, 4);
    return info;
}

void TZDBDataSet::SetKeyInfo(RecordBuffer& key, const TZDBKeyInfo& info) {
    std::byte* at = key.p + (key.size - KeyInfoSize);
    at[0] = std::byte(info.Modified);
    at[1] = std::byte(info.Exclusive);
    std::memcpy(at + 2, &info.FieldCount, 4);
}

TZDBDataSet::RecordBuffer& TZDBDataSet::KeyBuffer(KeyIndex i) {
    // Allocated on first use, zeroed and initialised, and owned until freeKeyBuffers deletes it.
    // Without a cursor the buffer stays empty (p is null).
    RecordBuffer& key = keyBuffers_[i];
    if (!key.p && handle_) {
        const size_t size = KeyBufferSize();
        key.p = new std::byte[size]();
        key.size = size;
        InitKeyBuffer(key);
    }
    return key;
}

void TZDBDataSet::InitKeyBuffer(RecordBuffer& key) {
    // Zeroing covers the trailer too, so Modified, Exclusive and FieldCount start at 0. InitRecord
    // then sets up the table's fields.
    std::memset(key.p, 0, key.size);
    zdb::InitRecord(handle_->TableFieldDefs, key.p);
}

// ---- record buffers and navigation -------------------------------------------------------

TZDBDataSet::RecordBuffer TZDBDataSet::AllocRecordBuffer() {
    // The buffer comes from the cursor, is RecordBufferSize long, and is initialised by the cursor
    // before use.
    checkHandle(10035);
    RecordBuffer b;
    b.p = static_cast<std::byte*>(handle_->AllocRecordBuffer());
    b.size = size_t(handle_->RecordBufferSize);
    handle_->InitRecordBuffer(b.p);
    return b;
}

void TZDBDataSet::FreeRecordBuffer(RecordBuffer& buffer) {
    // The buffer is emptied first, and its calculated cells are freed. A cursor still pointing at
    // it forgets it, so the cursor never points at freed memory. With no cursor, the memory goes
    // back through the engine's memory manager.
    void* p = buffer.p;
    buffer = {};
    if (!p) return;
    freeCalcCells(static_cast<const std::byte*>(p));
    if (handle_) {
        if (handle_->CurrentRecord == p) handle_->CurrentRecord = nullptr;
        handle_->FreeRecordBuffer(p);
    } else {
        zdb::MemoryManager.FreeMem(p);
    }
}

void TZDBDataSet::PrimeBuffer(RecordBuffer& buffer) {
    const RecordBuffer& active = ActiveBuffer();
    // The active record is copied into the buffer only when the cursor stands on that same record
    // (same page and slot) and is not at BOF or EOF. An index walk can then find its place from
    // that record's key.
    if (!active.p || active.p == buffer.p || handle_->Position.Bof || handle_->Position.Eof) return;
    const TZDBRecordID at = handle_->GetBookmark(active.p);
    if (at.PageNo != handle_->Position.RecordID.PageNo || at.Slot != handle_->Position.RecordID.Slot) return;
    CopyRecordValues(buffer.p, active.p);
}

void TZDBDataSet::CopyRecordValues(std::byte* buffer, const void* values) {
    // Copies RecordSize bytes but keeps the target's own BLOB handles: they are collected first
    // and written back in the same field order afterwards. Example: with two BLOB fields, two
    // handles are saved and restored.
    const TZDBFieldDefs& fields = handle_->TableFieldDefs;
    std::vector<uint32_t> handles;
    for (int32_t i = 0; i < fields.GetCount(); ++i)
        if (fields.GetFieldDef(i).IsBlob()) handles.push_back(GetBlobHandle(fields.GetFieldDef(i), buffer));
    std::memcpy(buffer, values, size_t(handle_->RecordSize));
    size_t next = 0;
    for (int32_t i = 0; i < fields.GetCount(); ++i)
        if (fields.GetFieldDef(i).IsBlob()) SetBlobHandle(fields.GetFieldDef(i), buffer, handles[next++]);
}

void TZDBDataSet::OpenUnread() {
    // While the flag is set, GetRecord answers Eof, so the open reads no record. ScopeExit clears
    // the flag even if Open throws.
    openingUnread_ = true;
    plat::ScopeExit done([this] { openingUnread_ = false; });
    Open();
}

// The cursor reads into the given buffer. After a successful read the buffer is stamped with the
// record ID and the Current flag. BOF and EOF map directly. Any other result raises 10026 only
// when doCheck is set and is otherwise reported as Error.
plat::GetResult TZDBDataSet::GetRecord(RecordBuffer& buffer, plat::GetMode mode, bool doCheck) {
    checkHandle(10036);
    if (openingUnread_) return plat::GetResult::Eof;
    // An index walk finds its place from the current record's key, read from the buffer.
    if (mode != plat::GetMode::Current) PrimeBuffer(buffer);
    handle_->CurrentRecord = buffer.p;
    const TZDBGetResult r = handle_->GetRecord(uint8_t(mode));
    switch (r) {
    case grOK:
        handle_->SetBookmark(buffer.p, handle_->CurrentRecordID, uint8_t(plat::BookmarkFlag::Current));
        if (HasCalcFields()) {
            // The handler may move the cursor (a lookup of its own table): it comes back.
            CursorStateGuard keep(*handle_);
            GetCalcFields(buffer);
        }
        return plat::GetResult::Ok;
    case grBOF:
        return plat::GetResult::Bof;
    case grEOF:
        return plat::GetResult::Eof;
    default:
        if (doCheck) throw EZDBException(10026, "Cannot retreive record");
        return plat::GetResult::Error;
    }
}

void TZDBDataSet::InternalFirst() {
    checkHandle(10037);
    handle_->First();
}

void TZDBDataSet::InternalLast() {
    checkHandle(10038);
    handle_->Last();
}

void TZDBDataSet::PositionCursor(const TZDBRecordID& id) {
    // Both the record ID and the position are set and Bof and Eof are cleared, so the next read of
    // the current record finds that record.
    handle_->CurrentRecordID = id;
    handle_->Position.RecordID = id;
    handle_->Position.Bof = 0;
    handle_->Position.Eof = 0;
}

void TZDBDataSet::InternalSetToRecord(const RecordBuffer& buffer) {
    checkHandle(10040);
    PositionCursor(handle_->GetBookmark(buffer.p));
}

void TZDBDataSet::InternalGotoBookmark(const plat::Bookmark& b) {
    // The framework keeps the page unsigned and the engine keeps it signed, hence the casts both
    // ways.
    checkHandle(10041);
    TZDBRecordID id;
    id.PageNo = int32_t(b.page);
    id.Slot = b.slot;
    PositionCursor(id);
}

plat::Bookmark TZDBDataSet::GetBookmarkData(const RecordBuffer& buffer) const {
    const TZDBRecordID id = handle_->GetBookmark(buffer.p);
    return plat::Bookmark{uint32_t(id.PageNo), id.Slot};
}

void TZDBDataSet::SetBookmarkData(RecordBuffer& buffer, const plat::Bookmark& b) {
    TZDBRecordID id;
    id.PageNo = int32_t(b.page);
    id.Slot = b.slot;
    handle_->SetBookmark(buffer.p, id, uint8_t(GetBookmarkFlag(buffer)));
}

plat::BookmarkFlag TZDBDataSet::GetBookmarkFlag(const RecordBuffer& buffer) const {
    // The flag byte comes right after the stored record ID, at BookmarkOffset.
    return plat::BookmarkFlag(uint8_t(buffer.p[handle_->BookmarkOffset + TZDBRecordID::StoredSize]));
}

void TZDBDataSet::SetBookmarkFlag(RecordBuffer& buffer, plat::BookmarkFlag flag) {
    buffer.p[handle_->BookmarkOffset + TZDBRecordID::StoredSize] = std::byte(flag);
}

void TZDBDataSet::InitRecord(RecordBuffer& buffer) {
    plat::TDataSet::InitRecord(buffer);
    // A new record carries an empty record ID and the Inserted flag.
    handle_->SetBookmark(buffer.p, TZDBRecordID{}, uint8_t(plat::BookmarkFlag::Inserted));
}

void TZDBDataSet::InternalInitRecord(RecordBuffer& buffer) {
    checkHandle(10042);
    handle_->InitRecord(buffer.p, true);
}

bool TZDBDataSet::BookmarkValid(const plat::Bookmark& b) {
    // Reads the bookmarked record into the temporary buffer. The guard then puts the cursor back,
    // so only the result is kept.
    if (!Active() || !handle_) return false;
    CursorStateGuard keep(*handle_);
    InternalGotoBookmark(b);
    handle_->CurrentRecord = TempBuffer().p;
    return handle_->GetRecord(gmCurrent) == grOK;
}

int TZDBDataSet::CompareBookmarks(const std::optional<plat::Bookmark>& a,
                                  const std::optional<plat::Bookmark>& b) {
    // A missing bookmark sorts first: absent against present gives 0 - 1 = -1, and two absent ones
    // give 0. Otherwise record numbers are compared, and a record that cannot be read counts as
    // -1.
    if (!a || !b) return int(bool(a)) - int(bool(b));
    checkHandle(10043);
    CursorStateGuard keep(*handle_);
    auto recNo = [&](const plat::Bookmark& bm) -> int64_t {
        InternalGotoBookmark(bm);
        handle_->CurrentRecord = TempBuffer().p;
        return handle_->GetRecord(gmCurrent) == grOK ? handle_->GetRecNo() : -1;
    };
    const int64_t na = recNo(*a), nb = recNo(*b);
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

int64_t TZDBDataSet::GetRecordCount() {
    checkHandle(10044);
    return handle_->GetRecordCount();
}

int64_t TZDBDataSet::GetRecNo() {
    // -1 while inserting, when empty, or without a cursor or active buffer. Otherwise the number
    // of the active buffer's record is read, and the guard restores the cursor afterwards.
    if (!handle_ || State() == plat::DataSetState::Insert || IsEmpty() || !ActiveBuffer().p) return -1;
    CursorStateGuard keep(*handle_);
    PositionCursor(handle_->GetBookmark(ActiveBuffer().p));
    return handle_->GetRecNo();
}

void TZDBDataSet::SetRecNo(int64_t value) {
    // Runs the scroll events around the move, then resyncs the buffers to the new position.
    CheckBrowseMode();
    checkHandle(10045);
    DoBeforeScroll();
    handle_->SetRecNo(value);
    Resync(true);
    DataEvent(plat::TDataEvent::DataSetScroll);
    DoAfterScroll();
}

bool TZDBDataSet::GetCurrentRecord(RecordBuffer& buffer) {
    // Only a buffer flagged Current is read again from its record. The cursor is restored
    // afterwards, and false means nothing was read.
    if (!handle_ || IsEmpty() || !buffer.p || !ActiveBuffer().p) return false;
    if (GetBookmarkFlag(ActiveBuffer()) != plat::BookmarkFlag::Current) return false;
    CursorStateGuard keep(*handle_);
    PositionCursor(handle_->GetBookmark(ActiveBuffer().p));
    handle_->CurrentRecord = buffer.p;
    if (handle_->GetRecord(gmCurrent) != grOK) return false;
    handle_->SetBookmark(buffer.p, handle_->CurrentRecordID, uint8_t(plat::BookmarkFlag::Current));
    return true;
}

void TZDBDataSet::ClearCalcFields(RecordBuffer& buffer) {
    // Cells are keyed by (buffer, slot) in order, so the lower bound at slot 0 finds the buffer's
    // first cell. Cells are only marked unset here; their texts are freed in freeCalcCells.
    if (!buffer.p) throw EZDBException(10039, "Nil pointer occured");
    for (auto it = calcCells_.lower_bound({buffer.p, 0});
         it != calcCells_.end() && it->first.first == buffer.p; ++it)
        it->second.set = false;
    plat::TDataSet::ClearCalcFields(buffer);
}

plat::Variant TZDBDataSet::GetCalcFieldValue(const RecordBuffer& buffer, const plat::TField& field) const {
    const auto it = calcCells_.find({buffer.p, CalcSlot(field)});
    // A cell's text wins only while it is set.
    if (it != calcCells_.end() && it->second.set) return plat::Variant::FromWideString(*it->second.text);
    return plat::TDataSet::GetCalcFieldValue(buffer, field);
}

void TZDBDataSet::SetCalcFieldValue(RecordBuffer& buffer, const plat::TField& field,
                                    const plat::Variant& value) {
    // Only a wide string value for a wide string field is kept in a cell, with its text taken from
    // the context's shared cell list, and the base then stores Null. Any other value unsets the
    // cell and goes to the base.
    if (field.DataType() != plat::ftWideString || value.VType() != plat::varOleStr || !buffer.p) {
        const auto it = calcCells_.find({buffer.p, CalcSlot(field)});
        if (it != calcCells_.end()) it->second.set = false;
        return plat::TDataSet::SetCalcFieldValue(buffer, field, value);
    }
    CalcCell& cell = calcCells_[{buffer.p, CalcSlot(field)}];
    if (!cell.text) {
        if (!cellList_) cellList_ = &EngineContext::Current().VariantCellList;
        cell.text = cellList_->Add();
    }
    *cell.text = value.WideValue();
    cell.set = true;
    plat::TDataSet::SetCalcFieldValue(buffer, field, plat::Variant::Null());
}

void TZDBDataSet::freeCalcCells(const std::byte* buffer) noexcept {
    // Each cell's text goes back to the list it came from. cellList_ is set before the first cell
    // gets a text.
    auto it = calcCells_.lower_bound({buffer, 0});
    while (it != calcCells_.end() && it->first.first == buffer) {
        cellList_->Remove(it->second.text);
        it = calcCells_.erase(it);
    }
}

// ---- editing -----------------------------------------------------------------------------

void TZDBDataSet::InternalInsert() {
    // A read-only data set starts the insert without telling the cursor.
    if (readOnly_) return;
    checkHandle(10046);
    handle_->Insert();
    CheckEngineError(handle_->LastErrorCode, handle_->LastErrorText);
}

void TZDBDataSet::InternalEdit() {
    // The record as it stood after a successful Edit is copied aside as the old values for Post.
    if (readOnly_) return;
    checkHandle(10047);
    oldValueBuffer_.clear();
    handle_->CurrentRecord = ActiveBuffer().p;
    handle_->Edit();
    CheckEngineError(handle_->LastErrorCode, handle_->LastErrorText);
    const auto* p = reinterpret_cast<const uint8_t*>(ActiveBuffer().p);
    oldValueBuffer_.assign(p, p + handle_->RecordBufferSize);
}

void TZDBDataSet::InternalPost() {
    // The old values go to the cursor only for an edit that saved them. OldRecord is cleared right
    // after Post, so it does not keep pointing into the copy, and the copy is dropped after an
    // edit is posted.
    if (!Active()) throw EZDBException(10029, "Dataset is not opened");
    const bool inserting = State() == plat::DataSetState::Insert;
    if (!inserting && State() != plat::DataSetState::Edit)
        throw EZDBException(10030, "Dataset is not in insert or edit mode");
    if (readOnly_) throw EZDBException(10032, "Dataset is in read only mode");
    checkHandle(10048);
    handle_->CurrentRecord = ActiveBuffer().p;
    handle_->OldRecord = inserting || oldValueBuffer_.empty() ? nullptr : oldValueBuffer_.data();
    handle_->Post(inserting);
    handle_->OldRecord = nullptr;
    CheckEngineError(handle_->LastErrorCode, handle_->LastErrorText);
    if (!inserting) oldValueBuffer_.clear();
}

void TZDBDataSet::InternalAddRecord(RecordBuffer& buffer, bool) {
    // The state is checked before the cursor is told anything; the record comes from the given
    // buffer, not the active one.
    if (!Active()) throw EZDBException(10075, "Dataset is not opened");
    if (State() != plat::DataSetState::Insert)
        throw EZDBException(10076, "Dataset is not in insert or edit mode");
    if (readOnly_) throw EZDBException(10077, "Dataset is in read only mode");
    checkHandle(10078);
    handle_->CurrentRecord = buffer.p;
    handle_->OldRecord = nullptr;
    handle_->Post(true);
    // Every failure is reported, not only the failed insert itself (-1).
    if (handle_->LastErrorCode == -1) plat::DatabaseError("Error adding record");
    CheckEngineError(handle_->LastErrorCode, handle_->LastErrorText);
}

void TZDBDataSet::InternalCancel() {
    // Old values are dropped even without a cursor; the cursor is told whether an insert or an
    // edit is cancelled.
    oldValueBuffer_.clear();
    if (!handle_) return;
    handle_->OldRecord = nullptr;
    handle_->CurrentRecord = ActiveBuffer().p;
    handle_->Cancel(State() == plat::DataSetState::Insert);
    CheckEngineError(handle_->LastErrorCode, handle_->LastErrorText);
}

void TZDBDataSet::InternalDelete() {
    // When nothing goes wrong, the cursor ends on the record that takes the deleted one's place.
    // Example: deleting the last record finds no next record and moves to the prior one; deleting
    // the only record finds neither and goes to First.
    if (!Active()) throw EZDBException(10068, "Dataset is not opened");
    if (readOnly_) throw EZDBException(10069, "Dataset is in read only mode");
    checkHandle(10049);
    if (State() == plat::DataSetState::Edit) {
        // The edit gives way to the delete: its locks are let go, what it wrote is dropped, and
        // the record is deleted as it was when the edit began (so another process's change
        // since is still noticed).
        const std::vector<uint8_t> asRead = std::move(oldValueBuffer_);
        InternalCancel();
        if (!asRead.empty()) CopyRecordValues(ActiveBuffer().p, asRead.data());
    }
    // The record that takes the deleted one's place (the next, else the prior one), found
    // while the deleted record can still be navigated from.
    const TZDBRecordID id = handle_->GetBookmark(ActiveBuffer().p);
    std::optional<TZDBRecordID> neighbour;
    // The search reads into the temporary buffer, so the active buffer still holds the record to
    // delete. Each try starts from that record, primed so an index walk can find its place.
    handle_->CurrentRecord = TempBuffer().p;
    for (uint8_t mode : {gmNext, gmPrior}) {
        PositionCursor(id);
        PrimeBuffer(TempBuffer());
        if (handle_->GetRecord(mode) == grOK) {
            neighbour = handle_->CurrentRecordID;
            break;
        }
    }
    PositionCursor(id);
    handle_->CurrentRecord = ActiveBuffer().p;
    handle_->Delete();
    CheckEngineError(handle_->LastErrorCode, handle_->LastErrorText);
    if (neighbour)
        PositionCursor(*neighbour);
    else
        handle_->First();
}

// ---- field data --------------------------------------------------------------------------

const TZDBFieldDef& TZDBDataSet::EngineField(const plat::TField& field) const {
    // FieldNo is 1-based over the visible fields and maps to a table field through TableFieldNo.
    // The 10005 message reports the zero-based number.
    checkHandle(10050);
    const int32_t visible = field.FieldNo() - 1;
    if (visible < 0 || visible >= handle_->FieldDefs.GetCount())
        throw EZDBException::CreateFmt(10005, "Invalid field number - FieldNo = %d, FieldCount = %d",
                                       {visible, handle_->FieldDefs.GetCount()});
    return handle_->TableFieldDefs.GetFieldDef(handle_->FieldDefs.GetFieldDef(visible).TableFieldNo);
}

plat::Variant TZDBDataSet::GetFieldData(const plat::TField& field) {
    // Null when there is no buffer or cursor. BLOBs are read through a stream and an empty one is
    // Null. A buffer shorter than a record buffer gives Null for a BLOB. Wide memos pair bytes
    // into UTF-16 characters, so a trailing odd byte is dropped: 5 bytes give 2 characters.
    RecordBuffer* buffer = CurrentRecordBuffer();
    if (!buffer || !buffer->p || !handle_) return plat::Variant::Null();
    const TZDBFieldDef& def = EngineField(field);
    const int32_t tableNo = handle_->FieldDefs.GetFieldDef(field.FieldNo() - 1).TableFieldNo;
    if (def.IsBlob()) {
        if (buffer->size < size_t(handle_->RecordBufferSize)) return plat::Variant::Null(); // a key buffer
        std::string bytes = readBlob(field, *buffer);
        if (bytes.empty()) return plat::Variant::Null();
        if (def.BaseDataType == bdtWideMemo) {
            std::u16string text(bytes.size() / 2, u'\0');
            std::memcpy(text.data(), bytes.data(), text.size() * 2);
            return plat::Variant::FromWideString(std::move(text));
        }
        return plat::Variant::FromString(std::move(bytes));
    }
    if (def.BaseDataType == bdtBytes || def.BaseDataType == bdtVarBytes) {
        // Byte fields are read at their full exchange size.
        std::string bytes(size_t(GetFieldDataExchangeSize(def)), '\0');
        if (!GetFieldDataFromRecordBuffer(tableNo, handle_->TableFieldDefs, bytes.data(), buffer->p))
            return plat::Variant::Null();
        return plat::Variant::FromString(std::move(bytes));
    }
    TZDBVariant value;
    if (!zdb::GetFieldValue(handle_->TableFieldDefs, tableNo, buffer->p, value, 10317))
        return plat::Variant::Null();
    return toHost(value, def.BaseDataType);
}

void TZDBDataSet::SetFieldData(const plat::TField& field, const plat::Variant& value) {
    using S = plat::DataSetState;
    const S state = State();
    RecordBuffer* buffer = CurrentRecordBuffer();
    // SetKey, Filter and CalcFields are allowed beside Edit and Insert. Under SetKey only a field
    // of the active index may be set.
    if (!buffer || !buffer->p ||
        (state != S::Edit && state != S::Insert && state != S::SetKey && state != S::Filter &&
         state != S::CalcFields))
        throw EZDBException(10007, "Dataset not in edit or insert mode");
    if (State() == plat::DataSetState::SetKey &&
        (field.FieldNo() <= 0 || (IsIndexActive() && !GetIsIndexField(field))))
        throw EZDBException::CreateFmt(20019, "Field %s is not in the current index", {field.FieldName()});
    const TZDBFieldDef& def = EngineField(field);
    const int32_t tableNo = handle_->FieldDefs.GetFieldDef(field.FieldNo() - 1).TableFieldNo;
    const bool isNull = value.IsNull() || value.IsEmpty();
    // A BLOB value goes to the stream as bytes, wide memos as UTF-16 code units. An empty value
    // writes an empty BLOB.
    if (def.IsBlob()) {
        std::string bytes;
        if (!isNull) {
            if (def.BaseDataType == bdtWideMemo) {
                const std::u16string w = value.AsWideString();
                bytes.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
            } else {
                bytes = value.AsString();
            }
        }
        writeBlob(field, bytes);
        return;
    }
    // A byte value is padded with zeros or cut to the exchange size.
    if (def.BaseDataType == bdtBytes || def.BaseDataType == bdtVarBytes) {
        if (isNull) {
            SetFieldDataInRecordBuffer(tableNo, handle_->TableFieldDefs, nullptr, buffer->p);
            return;
        }
        std::string bytes = value.AsString();
        bytes.resize(size_t(GetFieldDataExchangeSize(def)), '\0');
        SetFieldDataInRecordBuffer(tableNo, handle_->TableFieldDefs, bytes.data(), buffer->p);
        return;
    }
    // Example: value 200 for a bdtInt8 field is above 127 and raises the range error. For bdtInt64
    // no range is checked.
    int64_t lo = 0, hi = 0;
    if (!isNull && integerRange(def.BaseDataType, lo, hi)) {
        // The field's own width decides: a value it cannot hold is refused, never cut.
        const int64_t n = value.AsInt64();
        if (n < lo || n > hi)
            plat::DatabaseError(plat::Format(plat::dbmsg::FieldRangeError, {n, field.FieldName(), lo, hi}));
    }
    TZDBVariant v;
    if (isNull)
        v.Clear(def.BaseDataType);
    else
        v = toEngine(value, def.BaseDataType);
    // A date-time number beyond the years 1 .. 9999 names no day the column holds: written as
    // it is, it would read back as 00/00/00.
    if (!isNull && (state == S::Edit || state == S::Insert) && v.DataType() == def.BaseDataType)
        CheckDateTimeInRange(v.Data(), def.BaseDataType, bdtDouble);
    zdb::SetFieldValue(handle_->TableFieldDefs, tableNo, buffer->p, v, 20192);
}

bool TZDBDataSet::GetIsIndexField(const plat::TField& field) const {
    // Matches the 1-based field number against the index map built by UpdateIndexInfo.
    return std::find(indexFieldMap_.begin(), indexFieldMap_.end(), uint16_t(field.FieldNo())) !=
           indexFieldMap_.end();
}

int64_t TZDBDataSet::GetLastAutoincValue(int fieldNo) {
    // fieldNo is 1-based and visible; the cursor answers for the matching table field.
    checkHandle(10051);
    if (fieldNo < 1 || fieldNo > handle_->FieldDefs.GetCount())
        throw EZDBException::CreateFmt(10005, "Invalid field number - FieldNo = %d, FieldCount = %d",
                                       {fieldNo - 1, handle_->FieldDefs.GetCount()});
    return handle_->GetLastAutoincValue(handle_->FieldDefs.GetFieldDef(fieldNo - 1).TableFieldNo);
}

int64_t TZDBDataSet::GetLastAutoincValue(const std::string& fieldName) {
    return GetLastAutoincValue(FieldByName(fieldName).FieldNo());
}

// ---- searching ---------------------------------------------------------------------------

bool TZDBDataSet::LocateRecord(std::string_view keyFields, const plat::Variant& keyValues,
                               plat::LocateOptions options) {
    // Key values come from an array from its low bound to its high bound, or as a single value.
    // Under the temporary Filter state, field reads during the search go to the temporary buffer,
    // where the cursor also reads.
    if (!handle_) throw EZDBException(10271, "Cannot perform LOCATE on a closed dataset");
    TZDBStringList names;
    FieldNamesToList(names, keyFields);
    std::vector<plat::Variant> values;
    if (keyValues.IsArray()) {
        const plat::Variant::Bound bound = keyValues.DimBound(0);
        for (int i = bound.Low; i <= bound.High; ++i)
            values.push_back(*keyValues.Element({i}));
    } else {
        values.push_back(keyValues);
    }
    uint8_t flags = 0;
    if (options.caseInsensitive) flags |= loCaseInsensitive;
    if (options.partialKey) flags |= loPartialKey;
    UpdateCursorPos();
    auto filterState = SetTempState(plat::DataSetState::Filter, &TempBuffer());
    handle_->CurrentRecord = TempBuffer().p;
    return handle_->Locate(names, values, flags);
}

// ---- BLOBs -------------------------------------------------------------------------------

std::unique_ptr<plat::TStream> TZDBDataSet::OpenBlobStream(plat::TField& field, plat::BlobMode mode) {
    // Writing needs Edit or Insert. Without a current buffer, the active buffer is used and the
    // cursor is not moved back afterwards. Otherwise the guard restores it.
    checkHandle(10108);
    const uint8_t engineMode =
        mode == plat::BlobMode::Read ? bmRead : (mode == plat::BlobMode::Write ? bmWrite : bmReadWrite);
    const bool editing = State() == plat::DataSetState::Edit || State() == plat::DataSetState::Insert;
    if (engineMode != bmRead && !editing) throw EZDBException(10111, "Dataset not in edit or insert mode");
    const int32_t tableNo = handle_->FieldDefs.GetFieldDef(field.FieldNo() - 1).TableFieldNo;
    RecordBuffer* buffer = CurrentRecordBuffer();
    if (!buffer || !buffer->p) {
        handle_->CurrentRecord = ActiveBuffer().p;
        return handle_->OpenBlob(tableNo, engineMode);
    }
    // The stream works on the buffer's record (a writable one is written back into it); the
    // cursor's position, record and record ID are what they were afterwards, on every path.
    CursorStateGuard keep(*handle_);
    PositionCursor(handle_->GetBookmark(buffer->p));
    handle_->CurrentRecord = buffer->p;
    return handle_->OpenBlob(tableNo, engineMode);
}

void TZDBDataSet::CloseBlob(plat::TField& field) {
    if (!handle_) return;
    // A current buffer becomes the cursor's record before the BLOB is closed; without a cursor
    // nothing happens.
    if (RecordBuffer* buffer = CurrentRecordBuffer(); buffer && buffer->p) handle_->CurrentRecord = buffer->p;
    handle_->CloseBlob(handle_->FieldDefs.GetFieldDef(field.FieldNo() - 1).TableFieldNo);
}

std::unique_ptr<plat::TStream> TZDBDataSet::InternalCreateBlobStream(plat::TField& field,
                                                                     plat::BlobMode mode) {
    // A stream without an engine stream triggers one Refresh. inBlobRefresh_ keeps a stream made
    // during that Refresh from refreshing again. The stream made first is the one returned.
    if (mode != plat::BlobMode::Read && readOnly_) throw EZDBException(10107, "Dataset is in read only mode");
    auto stream = std::make_unique<TZDBBLOBStream>(field, mode);
    if (!stream->EngineStream() && !inBlobRefresh_) {
        inBlobRefresh_ = true;
        plat::ScopeExit done([this] { inBlobRefresh_ = false; });
        Refresh();
    }
    return stream;
}

std::string TZDBDataSet::readBlob(const plat::TField& field, RecordBuffer& buffer) {
    // The size comes from seeking to the end. Reading stops at a short read and the bytes are
    // trimmed to what arrived, so a negative size gives an empty result.
    const int32_t tableNo = handle_->FieldDefs.GetFieldDef(field.FieldNo() - 1).TableFieldNo;
    CursorStateGuard keep(*handle_);
    PositionCursor(handle_->GetBookmark(buffer.p));
    handle_->CurrentRecord = buffer.p;
    std::unique_ptr<plat::TStream> stream = handle_->OpenBlob(tableNo, bmRead);
    const int64_t size = stream->Seek(0, 2);
    stream->Seek(0, 0);
    std::string bytes(size_t(std::max<int64_t>(size, 0)), '\0');
    int64_t got = 0;
    while (got < size) {
        const int64_t n = stream->Read(bytes.data() + got, size - got);
        if (n <= 0) break;
        got += n;
    }
    bytes.resize(size_t(got));
    return bytes;
}

void TZDBDataSet::writeBlob(const plat::TField& field, const std::string& bytes) {
    // The BLOB is emptied and then written whole; a write that makes no progress raises 10146.
    // CloseBlob stores the result into the record.
    const int32_t tableNo = handle_->FieldDefs.GetFieldDef(field.FieldNo() - 1).TableFieldNo;
    handle_->CurrentRecord = ActiveBuffer().p;
    std::unique_ptr<plat::TStream> stream = handle_->OpenBlob(tableNo, bmWrite);
    stream->Seek(0, 0);
    stream->SetSize(0);
    int64_t done = 0;
    const auto total = int64_t(bytes.size());
    while (done < total) {
        const int64_t n = stream->Write(bytes.data() + done, total - done);
        if (n <= 0) throw EZDBException(10146, "Error writing BLOB field");
        done += n;
    }
    handle_->CloseBlob(tableNo);
}

// ---- filters and the relational operators' access ---------------------------------------

void TZDBDataSet::ActivateFilters(bool force) {
    // Text is applied when filtered or forced and not empty; otherwise it is dropped. The record
    // handler is hooked on the same terms. The record bitmap is cleared each time the setup
    // changes.
    if (!handle_) return;
    if ((Filtered() || force) && !Filter().empty())
        handle_->SetFilter(Filter(), FilterOptions().caseInsensitive, !FilterOptions().noPartialCompare);
    else
        handle_->DropFilter();
    if (OnFilterRecord() && (Filtered() || force)) {
        // The cursor asks for each candidate record (a memory record without a bookmark).
        handle_->OnFilterRecord = [this](TZDBCursor& cursor) {
            RecordBuffer candidate;
            candidate.p = static_cast<std::byte*>(cursor.CurrentRecord);
            candidate.size = size_t(cursor.RecordSize);
            return RunFilterHandler(candidate);
        };
    } else {
        handle_->OnFilterRecord = nullptr;
    }
    handle_->ClearRecordBitmap();
}

void TZDBDataSet::DeactivateFilters() {
    if (!handle_) return;
    handle_->DropFilter();
    handle_->OnFilterRecord = nullptr;
    handle_->ClearRecordBitmap();
}

void TZDBDataSet::SetFilter(const std::string& text) {
    // The setup is redone and the data set goes to its first record only when it is open and
    // filtered; closed, only the text is stored.
    if (Active()) CheckBrowseMode();
    plat::TDataSet::SetFilter(text);
    if (Active() && Filtered()) {
        ActivateFilters();
        First();
    }
}

void TZDBDataSet::SetFilterOptions(const plat::TFilterOptions& options) {
    // As SetFilter: redone and moved to the first record only when open and filtered.
    if (Active()) CheckBrowseMode();
    plat::TDataSet::SetFilterOptions(options);
    if (Active() && Filtered()) {
        ActivateFilters();
        First();
    }
}

void TZDBDataSet::SetFiltered(bool value) {
    // When open, the data set goes to its first record even if the value did not change.
    if (!Active()) {
        plat::TDataSet::SetFiltered(value);
        return;
    }
    CheckBrowseMode();
    if (value != Filtered()) {
        // The filter is set up before the flag changes: a filter text that does not parse
        // leaves the data set unfiltered and saying so.
        if (value)
            ActivateFilters(true);
        else
            DeactivateFilters();
        plat::TDataSet::SetFiltered(value);
    }
    First();
}

void TZDBDataSet::SetOnFilterRecord(plat::TFilterRecordEvent handler) {
    // The filter is set up again only when a handler comes or goes; replacing one handler with
    // another keeps the setup.
    if (!Active()) {
        plat::TDataSet::SetOnFilterRecord(std::move(handler));
        return;
    }
    CheckBrowseMode();
    const bool had = bool(OnFilterRecord());
    plat::TDataSet::SetOnFilterRecord(std::move(handler));
    if (had != bool(OnFilterRecord())) {
        if (Filtered())
            ActivateFilters();
        else
            DeactivateFilters();
    }
    if (Filtered()) First();
}

void TZDBDataSet::InternalRefresh() {
    // Cleared only when a record handler filters.
    if (handle_ && Filtered() && OnFilterRecord()) handle_->ClearRecordBitmap();
}

bool TZDBDataSet::FindRecord(bool restart, bool goForward) {
    // The search filter is dropped on every path, and on failure the cursor goes back via
    // UpdateCursorPos. Example: restart forward starts at First and reads the next matching
    // record; not found leaves the cursor where it was.
    checkHandle(10266);
    UpdateCursorPos();
    // Unless the data set is filtered anyway, the filter serves the search only.
    const bool own = !Filtered();
    if (own) ActivateFilters(true);
    bool found = false;
    try {
        RecordBuffer& probe = TempBuffer();
        if (restart) {
            if (goForward)
                InternalFirst();
            else
                InternalLast();
        }
        found = GetRecord(probe, goForward ? plat::GetMode::Next : plat::GetMode::Prior, false) ==
                plat::GetResult::Ok;
    } catch (...) {
        if (own) DeactivateFilters();
        UpdateCursorPos();
        throw;
    }
    // The record found stays the cursor's position once the search filter is gone.
    const TZDBCursorPosition at = handle_->SavePosition();
    if (own) DeactivateFilters();
    if (found)
        handle_->RestorePosition(at);
    else
        UpdateCursorPos();
    return found;
}

void TZDBDataSet::SetFilterExpression(ICursorExpression* expression) {
    checkHandle(10052);
    handle_->SetFilterExpression(expression);
}

void TZDBDataSet::SetProjection(const TZDBStringList& names, const TZDBStringList& aliases) {
    checkHandle(10053);
    // DestroyCursor only forgets a cursor held as external. The cursor is put there before Close
    // and again after, so it is neither closed nor freed, and Open picks it up. The guard clears
    // the field after Open.
    handle_->SetProjection(names, aliases);
    // Reopened over the same cursor, so that the fields follow the visible ones.
    TZDBLocalCursor* cursor = handle_;
    externalHandle_ = cursor;
    Close();
    externalHandle_ = cursor;
    plat::ScopeExit done([this] { externalHandle_ = nullptr; });
    Open();
}

void TZDBDataSet::GetCurrentFieldValue(TZDBVariant& value, int32_t fieldNo) {
    // fieldNo is zero-based over the visible fields. No buffer gives a typed NULL, and a BLOB is
    // read through its field's stream.
    checkHandle(10054);
    RecordBuffer* buffer = CurrentRecordBuffer();
    if (fieldNo < 0 || fieldNo >= handle_->FieldDefs.GetCount())
        throw EZDBException::CreateFmt(10317, "Invalid field number - FieldNo = %d, FieldCount = %d",
                                       {fieldNo, handle_->FieldDefs.GetCount()});
    const TZDBFieldDef& visible = handle_->FieldDefs.GetFieldDef(fieldNo);
    if (!buffer || !buffer->p) {
        value.Clear(visible.BaseDataType);
        return;
    }
    if (visible.IsBlob()) {
        plat::TField* field = FieldByNumber(fieldNo + 1);
        std::string bytes = field ? readBlob(*field, *buffer) : std::string();
        TZDBVariant blob(visible.BaseDataType);
        if (bytes.empty()) {
            blob.Clear(visible.BaseDataType);
        } else if (visible.BaseDataType == bdtWideMemo) {
            std::u16string text(bytes.size() / 2, u'\0');
            std::memcpy(text.data(), bytes.data(), text.size() * 2);
            blob.SetAsType(&text, visible.BaseDataType);
        } else {
            blob.SetAsType(&bytes, visible.BaseDataType);
        }
        value = std::move(blob);
        return;
    }
    handle_->CurrentRecord = buffer->p;
    handle_->GetFieldValue(value, fieldNo, false);
}

bool TZDBDataSet::ReadBrowsedValue(int32_t n, TZDBVariant& value) {
    // Reads a direct field's value straight from the browsed buffer. false means the value was not
    // read this way; an empty data set gives a typed NULL.
    if (!handle_ || State() != plat::DataSetState::Browse) return false;
    const int32_t tableNo = DirectTableFieldNo(n);
    if (tableNo < 0) return false;
    if (IsEmpty()) {
        value.Clear(handle_->TableFieldDefs.GetFieldDef(tableNo).BaseDataType);
        return true;
    }
    const RecordBuffer* buffer = CurrentRecordBuffer();
    if (!buffer || !buffer->p || buffer->size < size_t(handle_->RecordBufferSize)) return false;
    return ReadRecordValue(buffer->p, tableNo, value);
}

int32_t TZDBDataSet::DirectTableFieldNo(int32_t n) {
    // -1 for an index out of range, a calculated field, a field not in the cursor, or one that is
    // not direct.
    if (!handle_ || n < 0 || n >= FieldCount()) return -1;
    const plat::TField& field = Fields(n);
    const int32_t visible = field.FieldNo() - 1;
    if (field.Calculated() || visible < 0 || visible >= handle_->FieldDefs.GetCount()) return -1;
    const int32_t tableNo = handle_->FieldDefs.GetFieldDef(visible).TableFieldNo;
    return isDirectField(field, handle_->TableFieldDefs.GetFieldDef(tableNo)) ? tableNo : -1;
}

bool TZDBDataSet::ReadRecordValue(const void* record, int32_t tableNo, TZDBVariant& value) const {
    // Booleans read as 0xFFFF or 0. A string needs a terminator within its size, or false is
    // returned; empty text is NULL. Example: size 10 holding "abc" gives data size 4, the
    // terminator included.
    const TZDBFieldDef& def = handle_->TableFieldDefs.GetFieldDef(tableNo);
    if (IsFieldNull(record, tableNo)) {
        value.Clear(def.BaseDataType);
        return true;
    }
    const auto* data = static_cast<const char*>(record) + def.MemoryOffset;
    switch (def.BaseDataType) {
    case bdtBoolean: {
        int16_t raw;
        std::memcpy(&raw, data, sizeof raw);
        const uint16_t logical = raw != 0 ? 0xFFFF : 0; // as the field's Value gives it
        value.SetData(&logical, sizeof logical, 1, bdtBoolean);
        return true;
    }
    case bdtString: {
        // The characters up to the terminator; an empty text is NULL.
        const size_t length = strnlen(data, size_t(def.MemoryDataSize));
        if (length == size_t(def.MemoryDataSize)) return false;
        if (length == 0) {
            value.Clear(bdtString);
            return true;
        }
        value.SetData(data, int32_t(length + 1), 1, bdtString);
        return true;
    }
    default:
        value.SetData(data, GetDataTypeSize(def.BaseDataType, 0), 1, def.BaseDataType);
        return true;
    }
}

bool TZDBDataSet::appendValues(const std::vector<const TZDBVariant*>& values) {
    // Appends one record straight from engine values. It does nothing and returns false when
    // read-only, not browsing, counts differ, or any insert, post or scroll event is set.
    if (!handle_ || readOnly_ || State() != plat::DataSetState::Browse || int(values.size()) != FieldCount())
        return false;
    if (BeforeInsert || AfterInsert || OnNewRecord || BeforePost || AfterPost || BeforeScroll || AfterScroll)
        return false;
    const TZDBFieldDefs& defs = handle_->TableFieldDefs;
    // Every value is looked at before anything is written. A string goes as the field's
    // string form of it would: an empty one is NULL, a longer one than the field holds is
    // left to the field (which cuts it).
    std::vector<int32_t>& tableNos = appendTableNos_;
    std::vector<std::string_view>& texts = appendTexts_;
    tableNos.resize(values.size());
    texts.resize(values.size());
    for (size_t n = 0; n < values.size(); ++n) {
        const plat::TField& field = Fields(int(n));
        const int32_t visible = field.FieldNo() - 1;
        if (field.Calculated() || visible < 0 || visible >= handle_->FieldDefs.GetCount()) return false;
        tableNos[n] = handle_->FieldDefs.GetFieldDef(visible).TableFieldNo;
        const TZDBFieldDef& def = defs.GetFieldDef(tableNos[n]);
        if (!isDirectField(field, def)) return false;
        const TZDBVariant* v = values[n];
        texts[n] = {};
        if (!v || v->IsNull()) continue;
        if (v->DataType() != def.BaseDataType) return false;
        if (def.BaseDataType != bdtString) continue;
        // Its characters: up to the first NUL within its data, as its string form reads.
        const char* chars = static_cast<const char*>(v->Data());
        texts[n] = std::string_view(chars, chars ? strnlen(chars, size_t(std::max(v->DataSize(), 0))) : 0);
        if (texts[n].size() > size_t(std::max(field.Size(), 0)) ||
            int64_t(texts[n].size()) + 1 > int64_t(def.MemoryDataSize))
            return false;
    }
    // A fresh zeroed record marked Inserted with no record ID. A value with exactly its characters
    // and terminator is written as it is, and other strings are copied. Booleans are rebuilt
    // through SetAsBoolean, and a missing or NULL value sets the field NULL.
    appendBuffer_.assign(size_t(handle_->RecordBufferSize), std::byte{0});
    void* record = appendBuffer_.data();
    handle_->InitRecord(record, true);
    handle_->SetBookmark(record, TZDBRecordID{}, uint8_t(plat::BookmarkFlag::Inserted));
    TZDBVariant text, logical;
    for (size_t n = 0; n < values.size(); ++n) {
        const TZDBVariant* v = values[n];
        const TZDBVariant* stored = v;
        if (v && !v->IsNull()) {
            if (v->DataType() == bdtString) {
                stored = &text;
                if (texts[n].empty())
                    text.Clear(bdtString);
                else if (size_t(v->DataSize()) == texts[n].size() + 1)
                    stored = v; // its characters and their terminator: the bytes the copy would have
                else
                    text.SetAsString(std::string(texts[n]));
            } else if (v->DataType() == bdtBoolean) {
                logical.SetAsBoolean(v->GetAsBoolean());
                stored = &logical;
            }
        }
        if (stored)
            zdb::SetFieldValue(defs, tableNos[n], record, *stored, 20192);
        else
            SetFieldNull(record, tableNos[n], true);
    }
    // The cursor's record pointer is put back whether Post throws or not; the engine error is
    // checked afterwards.
    void* const current = handle_->CurrentRecord;
    handle_->CurrentRecord = record;
    handle_->OldRecord = nullptr;
    try {
        handle_->Post(true);
    } catch (...) {
        handle_->CurrentRecord = current;
        throw;
    }
    handle_->CurrentRecord = current;
    CheckEngineError(handle_->LastErrorCode, handle_->LastErrorText);
    return true;
}

void TZDBDataSet::SetCurrentFieldValue(const TZDBVariant& value, int32_t fieldNo) {
    // fieldNo is zero-based and visible. A non-NULL BLOB goes through the field's stream, as wide
    // memo UTF-16 bytes or plain bytes; a NULL BLOB and other types go to the cursor.
    checkHandle(10055);
    RecordBuffer* buffer = CurrentRecordBuffer();
    if (!buffer || !buffer->p) throw EZDBException(10007, "Dataset not in edit or insert mode");
    if (fieldNo < 0 || fieldNo >= handle_->FieldDefs.GetCount())
        throw EZDBException::CreateFmt(20193, "Invalid field number - FieldNo = %d, FieldCount = %d",
                                       {fieldNo, handle_->FieldDefs.GetCount()});
    const TZDBFieldDef& visible = handle_->FieldDefs.GetFieldDef(fieldNo);
    if (visible.IsBlob() && !value.IsNull()) {
        plat::TField* field = FieldByNumber(fieldNo + 1);
        if (!field) throw EZDBException(10055, "Nil pointer occured");
        std::string bytes;
        if (visible.BaseDataType == bdtWideMemo) {
            const std::u16string text = value.GetAsWideString();
            bytes.assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
        } else {
            bytes = value.GetAsString();
        }
        writeBlob(*field, bytes);
        return;
    }
    handle_->SetFieldValue(value, fieldNo, false, buffer->p);
}

void TZDBDataSet::CopyFieldFromDataSet(int32_t fieldNo, bool byTable, TZDBDataSet* source,
                                       int32_t sourceFieldNo) {
    // Both cursors and the target buffer are required. A source without a current buffer sets the
    // target field to an empty engine value. Otherwise the cursor copies the field from the source
    // cursor's record.
    if (!handle_) throw EZDBException(10500, "Nil pointer occured");
    if (!source) throw EZDBException(10503, "Nil pointer occured");
    if (!source->handle_) throw EZDBException(10504, "Nil pointer occured");
    RecordBuffer* target = CurrentRecordBuffer();
    RecordBuffer* from = source->CurrentRecordBuffer();
    if (!target || !target->p) throw EZDBException(10007, "Dataset not in edit or insert mode");
    handle_->CurrentRecord = target->p;
    source->handle_->CurrentRecord = from ? from->p : nullptr;
    if (!from) {
        TZDBVariant none;
        handle_->SetFieldValue(none, fieldNo, byTable, target->p);
        return;
    }
    handle_->ReadField(fieldNo, byTable, *source->handle_, sourceFieldNo);
}

} // namespace zdb
