/*
 * Implements the table data-set component. It opens a local cursor on one table of its database
 * and keeps the table's field and index definitions both in framework form and in the engine's
 * fuller form. Keyed searches, ranges and master/detail links work through the key buffers.
 * Definition work (create, delete, rename, indexes) goes through a cursor made for that one
 * operation, and import, copy and restructure all copy records through CopyRecords.
 * indexDefs_.Updated marks the index definitions as read; loadingDefs_ keeps definitions read from
 * the table from counting as edits; advFieldDefs_ and advIndexDefs_ feed one CreateTable;
 * restructureFieldDefs_ and restructureIndexDefs_ hold the table's engine definitions as last
 * read, or the ones a restructure aims at.
 */
#include "db/sql/dbtable.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "db/base/errors.h"
#include "db/base/uniquename.h"
#include "db/sql/dbdefs.h"
#include "db/sql/dbengine.h"
#include "db/sql/localcursor.h"
#include "db/sql/localsession.h"
#include "db/storage/record.h"
#include "db/storage/tabledata.h"
#include "platform/dataset/dbcommon.h"
#include "platform/dataset/field.h"
#include "platform/dataset/properties.h"
#include "platform/kernel/scopeexit.h"
#include "platform/kernel/strings.h"
#include "platform/kernel/valuescope.h"

namespace zdb {

namespace {

// A table lock and how it is tried: the type, the tries and the delay between them.
struct TableLockRequest {
    // The lock type, handed to LockTable as it stands.
    uint8_t Type;
    // How many times LockTable tries before giving up.
    int32_t Tries;
    // Milliseconds between two tries.
    uint32_t DelayMs;
};
// Repositioning reads under a read lock; an index is built under an exclusive one.
constexpr TableLockRequest ReadTableLock{1, 900, 100};
// A read lock is tried up to 900 times, 100 ms apart (about 90 s); an exclusive lock up to 50
// times (about 5 s).
constexpr TableLockRequest ExclusiveTableLock{6, 50, 100};

// A table lock of a cursor held for a scope (released only when it was taken).
class TableLockGuard {
public:
    // The lock is tried in the initializer, so held_ records whether this guard owns it.
    TableLockGuard(TZDBCursor& cursor, const TableLockRequest& lock)
        : cursor_(cursor), type_(lock.Type),
          held_(cursor.LockTable(lock.Type, lock.Tries, true, lock.DelayMs)) {}
    ~TableLockGuard() {
        // A lock that was never taken is not released, so another holder's lock stays in place.
        if (!held_) return;
        // Unlock errors are swallowed, because the destructor may run while an exception unwinds.
        try {
            cursor_.UnlockTable(type_);
        } catch (...) {
        }
    }
    TableLockGuard(const TableLockGuard&) = delete;
    TableLockGuard& operator=(const TableLockGuard&) = delete;
    bool Held() const { return held_; }

private:
    TZDBCursor& cursor_;
    uint8_t type_;
    bool held_;
};

} // namespace

TZDBTable::TZDBTable(plat::TComponent* owner) : TZDBDataSet(owner) {
    // The master link's callbacks reapply the detail range or drop it.
    masterLink_.OnMasterChange = [this] { MasterChanged(); };
    masterLink_.OnMasterDisable = [this] { MasterDisabled(); };
    FieldDefs().OnChange = [this] {
        // Changes made while loadingDefs_ is set come from reading the table rather than from the
        // user, so they do not call DefChanged.
        if (!loadingDefs_) DefChanged();
    };
    indexDefs_.OnChange = [this] {
        if (!loadingDefs_) DefChanged();
    };
}

TZDBTable::~TZDBTable() {
    Destroying();
    try {
        // Close errors go to InternalHandleException instead of leaving the destructor.
        Close();
    } catch (...) {
        InternalHandleException();
    }
}

// ---- properties --------------------------------------------------------------------------

void TZDBTable::SetTableName(const std::string& name) {
    // While loading, the name is taken without the inactive check or any definition reset.
    if (Loading()) {
        tableName_ = name;
        return;
    }
    // For the same name nothing is reset, so the cached definitions stay valid.
    if (name == tableName_) return;
    CheckInactive();
    tableName_ = name;
    // Both definition lists are marked stale, so the next read fetches the new table's
    // definitions.
    FieldDefs().Updated = false;
    indexDefs_.Updated = false;
    DataEvent(plat::TDataEvent::PropertyChange);
}

namespace {

plat::TPropValue fieldDefsValue(const plat::TFieldDefs& defs) {
    std::vector<plat::TPropItem> items;
    for (int i = 0; i < defs.Count(); ++i) {
        const plat::TFieldDef& d = defs.Items(i);
        plat::TPropItem item;
        item.Add("Name", plat::TPropValue::String(d.Name));
        item.Add("DataType", plat::TPropValue::Integer(d.DataType));
        // Size and Required are written only when they are not 0 or false; fieldDefsOf reads an
        // absent one as those same values.
        if (d.Size != 0) item.Add("Size", plat::TPropValue::Integer(d.Size));
        if (d.Required) item.Add("Required", plat::TPropValue::Boolean(true));
        items.push_back(std::move(item));
    }
    return plat::TPropValue::Collection(std::move(items));
}

const std::string& itemString(const plat::TPropItem& item, const char* name) {
    static const std::string none;
    const plat::TPropValue* v = item.Find(name);
    // An absent name gives a reference to a static empty string, which stays valid after return.
    return v ? v->AsString() : none;
}

int64_t itemInteger(const plat::TPropItem& item, const char* name, int64_t low, int64_t high) {
    const plat::TPropValue* v = item.Find(name);
    // An absent value counts as 0 and is range-checked too. Example: a DataType of 300 or a
    // negative Size raises "Invalid property value".
    const int64_t n = v ? v->AsInteger() : 0;
    if (n < low || n > high) throw plat::EFilerError("Invalid property value");
    return n;
}

plat::TFieldDefs fieldDefsOf(const plat::TPropValue& value) {
    plat::TFieldDefs defs;
    for (const plat::TPropItem& item : value.ItemsOf()) {
        const auto type = plat::TFieldType(itemInteger(item, "DataType", 0, 255));
        const plat::TPropValue* required = item.Find("Required");
        defs.Add(itemString(item, "Name"), type, int32_t(itemInteger(item, "Size", 0, INT32_MAX)),
                 required && required->AsBoolean());
    }
    return defs;
}

plat::TPropValue indexDefsValue(const plat::TIndexDefs& defs) {
    std::vector<plat::TPropItem> items;
    for (int i = 0; i < defs.Count(); ++i) {
        const plat::TIndexDef& d = defs.Items(i);
        plat::TPropItem item;
        item.Add("Name", plat::TPropValue::String(d.Name));
        item.Add("Fields", plat::TPropValue::String(d.Fields));
        if (!d.DescFields.empty()) item.Add("DescFields", plat::TPropValue::String(d.DescFields));
        if (!d.CaseInsFields.empty()) item.Add("CaseInsFields", plat::TPropValue::String(d.CaseInsFields));
        if (d.Options) item.Add("Options", plat::TPropValue::Integer(d.Options));
        items.push_back(std::move(item));
    }
    return plat::TPropValue::Collection(std::move(items));
}

plat::TIndexDefs indexDefsOf(const plat::TPropValue& value) {
    plat::TIndexDefs defs;
    for (const plat::TPropItem& item : value.ItemsOf()) {
        // Options outside 0..15 are refused by itemInteger; absent descending and case-insensitive
        // lists read as empty strings.
        plat::TIndexDef& d = defs.Add(itemString(item, "Name"), itemString(item, "Fields"),
                                      plat::TIndexOptions(itemInteger(item, "Options", 0, 15)));
        d.DescFields = itemString(item, "DescFields");
        d.CaseInsFields = itemString(item, "CaseInsFields");
    }
    return defs;
}

} // namespace

void TZDBTable::GetProperties(plat::TPropertyList& properties) {
    TZDBDataSet::GetProperties(properties);
    properties.AddBoolean(
        "StoreDefs", [this] { return StoreDefs; }, [this](bool v) { StoreDefs = v; }, false);
    plat::TPropertyInfo indexDefs;
    indexDefs.Name = "IndexDefs";
    indexDefs.Get = [this] { return indexDefsValue(indexDefs_); };
    indexDefs.Set = [this](const plat::TPropValue& v) { SetIndexDefs(indexDefsOf(v)); };
    // Index and field definitions go into the stream only when StoreDefs is on and the list is not
    // empty.
    indexDefs.Stored = [this] { return StoreDefs && indexDefs_.Count() > 0; };
    properties.Add(std::move(indexDefs));
    properties.AddString(
        "IndexFieldNames", [this] { return IndexFieldNames(); },
        [this](const std::string& v) { SetIndexFieldNames(v); });
    properties.AddString(
        "IndexName", [this] { return IndexName(); }, [this](const std::string& v) { SetIndexName(v); });
    plat::TPropertyInfo fieldDefs;
    fieldDefs.Name = "FieldDefs";
    fieldDefs.Get = [this] { return fieldDefsValue(FieldDefs()); };
    fieldDefs.Set = [this](const plat::TPropValue& v) { FieldDefs() = fieldDefsOf(v); };
    fieldDefs.Stored = [this] { return StoreDefs && FieldDefs().Count() > 0; };
    properties.Add(std::move(fieldDefs));
    properties.AddString(
        "TableName", [this] { return tableName_; }, [this](const std::string& v) { SetTableName(v); });
    properties.AddBoolean(
        "Exclusive", [this] { return exclusive_; }, [this](bool v) { SetExclusive(v); }, std::nullopt);
    properties.AddString(
        "MasterFields", [this] { return MasterFields(); },
        [this](const std::string& v) { SetMasterFields(v); });
    properties.AddReference(
        "MasterSource", [this] { return MasterSource(); },
        [this](plat::TComponent* c) {
            auto* source = dynamic_cast<plat::TDataSource*>(c);
            // A reference to a component that is not a data source is refused; a null reference
            // clears the master source.
            if (c && !source) throw plat::EFilerError("Invalid property value");
            SetMasterSource(source);
        });
    const TZDBExportToSqlOptions defaults;
    // Each export option becomes a boolean property of its own, with its default taken from a
    // default-constructed options object.
    const std::pair<const char*, bool TZDBExportToSqlOptions::*> options[] = {
        {"ExportToSqlOptions.Structure", &TZDBExportToSqlOptions::Structure},
        {"ExportToSqlOptions.AddDropTable", &TZDBExportToSqlOptions::AddDropTable},
        {"ExportToSqlOptions.BlobSettings", &TZDBExportToSqlOptions::BlobSettings},
        {"ExportToSqlOptions.Data", &TZDBExportToSqlOptions::Data},
        {"ExportToSqlOptions.FieldNamesInInserts", &TZDBExportToSqlOptions::FieldNamesInInserts},
    };
    for (const auto& option : options) {
        const auto member = option.second; // a copy the lambdas can capture
        properties.AddBoolean(
            option.first, [this, member] { return exportToSqlOptions_.*member; },
            [this, member](bool v) { exportToSqlOptions_.*member = v; }, defaults.*member);
    }
}

void TZDBTable::SetExclusive(bool value) {
    CheckInactive();
    exclusive_ = value;
}

void TZDBTable::SetTemporary(bool value) {
    CheckInactive();
    temporary_ = value;
    // A temporary table moves to the session's temporary database; turning it off leaves the
    // database name as it is.
    if (value) SetDatabaseName(TZDBLocalSession::TemporaryDatabaseName);
}

void TZDBTable::CheckTableName() const {
    // A name of spaces only counts as missing.
    if (plat::Trim(tableName_).empty()) plat::DatabaseError("Missing TableName property");
}

void TZDBTable::CheckNotInTransaction(const char* operation, int code) {
    // code is the error number of the calling operation, for example 20182 for CreateTable.
    if (Database() && Database()->InTransaction())
        throw EZDBException::CreateFmt(code, "Cannot perform '%s' operation on a database in transaction",
                                       {std::string(operation)});
}

// ---- opening and definitions -------------------------------------------------------------

std::unique_ptr<TZDBLocalCursor> TZDBTable::CreateHandle() {
    // The cursor works in the component's local session, and its table name and flags are all set
    // before OpenTable.
    auto cursor = std::make_unique<TZDBLocalCursor>(&LocalSession());
    cursor->TableName = tableName_;
    cursor->Exclusive = exclusive_ ? 1 : 0;
    // Temporary data in memory: always for a memory table; else as the table says on a
    // database a session made, or as the database says.
    bool inMemoryTemporaries = InMemory();
    // Example: a disk table on a database the session made (a temporary one) follows
    // TableDisableTempFiles; on a database component it follows that component's DisableTempFiles.
    if (!inMemoryTemporaries && Database())
        inMemoryTemporaries = Database()->Temporary() ? TableDisableTempFiles : Database()->DisableTempFiles;
    cursor->TemporaryStorage = inMemoryTemporaries ? 1 : 0;
    cursor->DesignMode = EngineContext::Current().DesignMode ? 1 : 0;
    // The cursor is read-only when either the table or its database asks for it.
    cursor->ReadOnly = readOnly_ || (Database() && Database()->ReadOnly) ? 1 : 0;
    cursor->OpenTable();
    // The cursor may have turned read-only on.
    readOnly_ = cursor->ReadOnly != 0;
    return cursor;
}

std::unique_ptr<TZDBLocalCursor> TZDBTable::DefinitionCursor() {
    // A cursor for definition work: exclusive and not opened here; each caller runs a single
    // operation on it.
    auto cursor = std::make_unique<TZDBLocalCursor>(&LocalSession());
    cursor->TableName = tableName_;
    cursor->Exclusive = 1;
    cursor->TemporaryStorage = InMemory() ? 1 : 0;
    return cursor;
}

std::unique_ptr<TZDBLocalCursor> TZDBTable::CreateCursor() {
    CheckTableName();
    // Updated is reset so that ReadIndexDefs below reads the opened table. ReadIndexDefs sets it
    // again, so the UpdateIndexDefs call inside GetIndexParams opens no second cursor.
    indexDefs_.Updated = false;
    std::unique_ptr<TZDBLocalCursor> cursor = CreateHandle();
    ReadIndexDefs(*cursor);
    const std::string indexName = GetIndexParams(indexString_, fieldsIndex_);
    if (!indexName.empty()) {
        // An index chosen by IndexName, or found for IndexFieldNames, must exist on the table;
        // otherwise error 10325 is raised.
        if (!cursor->GetIndexDefs().GetIndexDefByName(indexName))
            throw EZDBException::CreateFmt(10325, "Cannot find index %s", {indexName});
        cursor->SetIndexName(indexName);
    }
    return cursor;
}

void TZDBTable::InitFieldDefs() {
    // An open table reads from its own cursor; otherwise a cursor is opened just for the read and
    // then closed.
    if (Handle()) {
        InternalInitFieldDefs();
        return;
    }
    // ValueScope restores loadingDefs_ on every exit, throws included.
    plat::ValueScope<bool> loading(loadingDefs_, true);
    TZDBDatabaseUseGuard use(*this, druFieldDefs);
    CheckTableName();
    std::unique_ptr<TZDBLocalCursor> cursor = CreateHandle();
    // The framework definitions are loaded first, then the engine definitions kept for a
    // restructure.
    LoadFrameworkFieldDefs(*cursor, FieldDefs());
    loadRestructureDefs(*cursor);
    cursor->CloseTable();
}

void TZDBTable::InternalInitFieldDefs() {
    plat::ValueScope<bool> loading(loadingDefs_, true);
    TZDBDataSet::InternalInitFieldDefs();
    if (Handle()) loadRestructureDefs(*Handle());
}

void TZDBTable::loadRestructureDefs(TZDBLocalCursor& cursor) {
    // restructureFieldDefs_ therefore mirrors the table last read, which RestructureTable matches
    // the new definitions against.
    EngineDefsToAdvFieldDefs(cursor.FieldDefs, cursor.TableFieldDefs, cursor.ConstraintDefs,
                             restructureFieldDefs_);
}

void TZDBTable::ReadIndexDefs(TZDBLocalCursor& cursor) {
    plat::ValueScope<bool> loading(loadingDefs_, true);
    TZDBAdvIndexDefs all;
    EngineIndexDefsToAdvIndexDefs(cursor.GetIndexDefs(), all);
    // The engine definitions are kept for restructure and copy, and the framework list is derived
    // from them.
    restructureIndexDefs_.Assign(all, true);
    AdvIndexDefsToIndexDefs(restructureIndexDefs_, indexDefs_);
    indexDefs_.Updated = true;
}

void TZDBTable::UpdateIndexDefs() {
    // The definitions are cached: only a reset of Updated (a new table name, DDL, a property
    // change) makes them read again.
    if (indexDefs_.Updated) return;
    if (Handle()) {
        ReadIndexDefs(*Handle());
        return;
    }
    TZDBDatabaseUseGuard use(*this, druIndexDefs);
    CheckTableName();
    std::unique_ptr<TZDBLocalCursor> cursor = CreateHandle();
    ReadIndexDefs(*cursor);
    cursor->CloseTable();
}

// ---- index selection ---------------------------------------------------------------------

std::string TZDBTable::GetIndexParams(const std::string& value, bool fieldsIndex) {
    // An empty index string means no index, so no definition is read.
    if (value.empty()) return std::string();
    UpdateIndexDefs();
    // Example: "CustNo;OrderDate" with fieldsIndex gives the name of the index found over those
    // fields; without fieldsIndex, the string is itself the index name.
    if (fieldsIndex) return indexDefs_.FindIndexForFields(value).Name;
    return value;
}

void TZDBTable::SetIndex(const std::string& value, bool fieldsIndex) {
    if (Active()) CheckBrowseMode();
    if (value == indexString_ && fieldsIndex == fieldsIndex_) return;
    if (Active()) {
        // The switch comes first, so a failing switch leaves indexString_ and fieldsIndex_
        // unchanged.
        SwitchToIndex(GetIndexParams(value, fieldsIndex));
        indexString_ = value;
        fieldsIndex_ = fieldsIndex;
        // Switching drops the cursor's range, and CheckMasterRange rebuilds a master/detail range
        // over the new index.
        CheckMasterRange();
        Resync(false);
        return;
    }
    indexString_ = value;
    // While the table is closed the choice is only remembered; CreateCursor applies it when the
    // table opens.
    fieldsIndex_ = fieldsIndex;
}

// ---- keys --------------------------------------------------------------------------------

void TZDBTable::SetKeyBuffer(KeyIndex index, bool clear) {
    CheckBrowseMode();
    RecordBuffer& key = KeyBuffer(index);
    RecordBuffer& save = KeyBuffer(kiSave);
    // The key's old contents go to kiSave, which Cancel copies back.
    std::memcpy(save.p, key.p, key.size);
    if (clear) InitKeyBuffer(key);
    SetEditedKeyBuffer(&key);
    SetState(plat::DataSetState::SetKey, &key);
    // Modified starts from whether this key had been set before, so editing a key already in use
    // keeps it counted.
    SetModified(GetKeyInfo(key).Modified != 0);
}

void TZDBTable::SetKey() {
    SetKeyBuffer(kiLookup, true);
}

void TZDBTable::EditKey() {
    SetKeyBuffer(kiLookup, false);
}

void TZDBTable::PostKeyBuffer(bool commit) {
    RecordBuffer* key = EditedKeyBuffer();
    if (key) {
        if (commit) {
            TZDBKeyInfo info = GetKeyInfo(*key);
            // Modified stays on once set, so committing an unchanged edit of a key in use keeps
            // that key in force.
            info.Modified = Modified() ? 1 : info.Modified;
            SetKeyInfo(*key, info);
        } else {
            // Cancel restores the key exactly as it was before SetKey or EditKey.
            std::memcpy(key->p, KeyBuffer(kiSave).p, key->size);
        }
    }
    SetState(plat::DataSetState::Browse);
}

void TZDBTable::Post() {
    if (State() == plat::DataSetState::SetKey) {
        PostKeyBuffer(true);
        return;
    }
    TZDBDataSet::Post();
}

void TZDBTable::Cancel() {
    if (State() == plat::DataSetState::SetKey) {
        PostKeyBuffer(false);
        return;
    }
    TZDBDataSet::Cancel();
}

plat::TField& TZDBTable::GetIndexField(int i) {
    if (i < 0 || i >= IndexFieldCount()) plat::DatabaseError("Field index out of range");
    // The map holds 1-based field numbers: number 3 is FieldDefs item 2.
    const int fieldNo = IndexFieldMap()[size_t(i)];
    plat::TField* field = FieldByNumber(fieldNo);
    // A null field means the data set has no field object for that number; the message names the
    // definition when the number is in range, and is empty otherwise.
    if (!field) {
        const std::string name = fieldNo >= 1 && fieldNo <= FieldDefs().Count()
                                     ? FieldDefs().Items(fieldNo - 1).Name
                                     : std::string();
        plat::DatabaseError(plat::Format("Cannot access index field '%s'", {name}));
    }
    return *field;
}

int32_t TZDBTable::KeyFieldCount() {
    RecordBuffer* key = EditedKeyBuffer();
    // Outside key editing the count is 0.
    return key ? GetKeyInfo(*key).FieldCount : 0;
}

void TZDBTable::SetKeyFieldCount(int32_t count) {
    // Allowed only in the SetKey state, with a key buffer being edited.
    if (State() != plat::DataSetState::SetKey || !EditedKeyBuffer())
        plat::DatabaseError(plat::dbmsg::NotEditing);
    TZDBKeyInfo info = GetKeyInfo(*EditedKeyBuffer());
    info.FieldCount = count;
    SetKeyInfo(*EditedKeyBuffer(), info);
}

void TZDBTable::SetKeyExclusive(bool value) {
    if (State() != plat::DataSetState::SetKey || !EditedKeyBuffer())
        plat::DatabaseError(plat::dbmsg::NotEditing);
    TZDBKeyInfo info = GetKeyInfo(*EditedKeyBuffer());
    info.Exclusive = value ? 1 : 0;
    SetKeyInfo(*EditedKeyBuffer(), info);
}

void TZDBTable::SetKeyFields(KeyIndex index, const std::vector<plat::Variant>& values) {
    if (!IsIndexActive()) plat::DatabaseError("No index currently active");
    RecordBuffer& key = KeyBuffer(index);
    InitKeyBuffer(key);
    bool modified = false;
    {
        // The SetKey state points the fields at the key buffer, so SetValue fills the key and not
        // the record; the state ends before the key info is written.
        auto keyState = SetTempState(plat::DataSetState::SetKey, &key);
        // Value i goes to index field i; more values than index fields raise "Field index out of
        // range".
        for (size_t i = 0; i < values.size(); ++i)
            GetIndexField(int(i)).SetValue(values[i]);
        modified = Modified();
    }
    TZDBKeyInfo info;
    // FieldCount is how many leading index fields the search or range uses.
    info.FieldCount = int32_t(values.size());
    info.Modified = modified ? 1 : 0;
    SetKeyInfo(key, info);
}

bool TZDBTable::FindCurrentKey(uint8_t comparisonType) {
    CheckBrowseMode();
    TZDBLocalCursor* cursor = Handle();
    if (!cursor) throw EZDBException(10286, "Nil pointer occured");
    // BeforeScroll runs even when no record is found; the scroll event and AfterScroll run only
    // when one is.
    DoBeforeScroll();
    RecordBuffer& key = KeyBuffer(kiLookup);
    cursor->ClearStringFieldTails(key.p);
    const int32_t count = GetKeyInfo(key).FieldCount;
    cursor->KeyBuffer = key.p;
    // 0 means every index field; any other count is capped at the index's size. Example: 3 on a
    // 2-field index gives 2, and 1 searches on the first field only.
    cursor->KeyFieldCount = count > 0 ? std::min(count, IndexFieldCount()) : IndexFieldCount();
    {
        // One read lock serves the search and the read of the record it finds: the reads
        // within take no lock of their own, and no other process changes the table between
        // them.
        TableLockGuard lock(*cursor, ReadTableLock);
        // Returning here releases the lock through the guard.
        if (!cursor->FindKey(comparisonType)) return false;
        Resync(true);
    }
    DataEvent(plat::TDataEvent::DataSetScroll);
    DoAfterScroll();
    return true;
}

bool TZDBTable::GotoKey() {
    return FindCurrentKey(sctEqual);
}

bool TZDBTable::FindKey(const std::vector<plat::Variant>& keyValues) {
    CheckBrowseMode();
    SetKeyFields(kiLookup, keyValues);
    return GotoKey();
}

void TZDBTable::GotoNearest() {
    // When no key is at or after the one sought, the table ends up on its last record.
    if (!FindCurrentKey(sctGreaterEqual)) Last();
}

void TZDBTable::FindNearest(const std::vector<plat::Variant>& keyValues) {
    CheckBrowseMode();
    SetKeyFields(kiLookup, keyValues);
    GotoNearest();
}

// ---- ranges ------------------------------------------------------------------------------

void TZDBTable::SetRangeStart() {
    SetKeyBuffer(kiRangeStart, true);
}

void TZDBTable::SetRangeEnd() {
    SetKeyBuffer(kiRangeEnd, true);
}

void TZDBTable::EditRangeStart() {
    SetKeyBuffer(kiRangeStart, false);
}

void TZDBTable::EditRangeEnd() {
    SetKeyBuffer(kiRangeEnd, false);
}

bool TZDBTable::SetCursorRange() {
    TZDBLocalCursor* cursor = Handle();
    if (!cursor) throw EZDBException(10287, "Nil pointer occured");
    RecordBuffer& start = KeyBuffer(kiRangeStart);
    RecordBuffer& end = KeyBuffer(kiRangeEnd);
    RecordBuffer& curStart = KeyBuffer(kiCurRangeStart);
    RecordBuffer& curEnd = KeyBuffer(kiCurRangeEnd);
    // All four buffers are cleared the same way before the byte comparisons below.
    for (RecordBuffer* b : {&start, &end, &curStart, &curEnd})
        cursor->ClearStringFieldTails(b->p);
    // When nothing changed since the range was last applied, the result is false and ApplyRange
    // skips repositioning.
    if (std::memcmp(start.p, curStart.p, start.size) == 0 && std::memcmp(end.p, curEnd.p, end.size) == 0)
        return false;
    const TZDBKeyInfo s = GetKeyInfo(start), e = GetKeyInfo(end);
    auto count = [&](const TZDBKeyInfo& info) {
        return info.FieldCount > 0 ? std::min(info.FieldCount, IndexFieldCount()) : IndexFieldCount();
    };
    // An end that was never set (Modified 0) goes as nullptr and leaves that end open. Example:
    // SetRangeStart alone gives every record from the start key on.
    cursor->SetRange(s.Modified ? start.p : nullptr, e.Modified ? end.p : nullptr, s.Exclusive != 0,
                     e.Exclusive != 0, count(s), count(e));
    // The applied keys are remembered for the next comparison and for ResetCursorRange.
    std::memcpy(curStart.p, start.p, start.size);
    std::memcpy(curEnd.p, end.p, end.size);
    return true;
}

bool TZDBTable::ResetCursorRange() {
    TZDBLocalCursor* cursor = Handle();
    if (!cursor) throw EZDBException(10288, "Nil pointer occured");
    RecordBuffer& curStart = KeyBuffer(kiCurRangeStart);
    RecordBuffer& curEnd = KeyBuffer(kiCurRangeEnd);
    // With no range in force the cursor's range is cancelled anyway, and false tells the caller
    // there is nothing to resync.
    if (!GetKeyInfo(curStart).Modified && !GetKeyInfo(curEnd).Modified) {
        cursor->CancelRange();
        return false;
    }
    // Clearing the current keys makes the next SetCursorRange see a change.
    InitKeyBuffer(curStart);
    InitKeyBuffer(curEnd);
    cursor->CancelRange();
    return true;
}

void TZDBTable::ApplyRange() {
    CheckBrowseMode();
    if (!SetCursorRange()) return;
    // Moving to the first record of the range reads under a single read lock.
    TableLockGuard lock(*Handle(), ReadTableLock);
    First();
}

void TZDBTable::CancelRange() {
    CheckBrowseMode();
    // The cursor position is saved first, so Resync can keep the record once the range is gone.
    UpdateCursorPos();
    if (!ResetCursorRange()) return;
    // The edited range keys are cleared as well, so a later ApplyRange does not bring the old
    // range back.
    InitKeyBuffer(KeyBuffer(kiRangeStart));
    InitKeyBuffer(KeyBuffer(kiRangeEnd));
    TableLockGuard lock(*Handle(), ReadTableLock);
    Resync(false);
}

void TZDBTable::SetRange(const std::vector<plat::Variant>& startValues,
                         const std::vector<plat::Variant>& endValues) {
    CheckBrowseMode();
    SetKeyFields(kiRangeStart, startValues);
    SetKeyFields(kiRangeEnd, endValues);
    ApplyRange();
}

// ---- master/detail -----------------------------------------------------------------------

void TZDBTable::SetMasterSource(plat::TDataSource* source) {
    // A source that already leads back to this table would make master/detail updates go round in
    // a loop.
    if (source && IsLinkedTo(source)) plat::DatabaseError(plat::dbmsg::CircularDataLink);
    masterLink_.SetDataSource(source);
}

void TZDBTable::SetLinkRanges(const std::vector<plat::TField*>& masterFields) {
    RecordBuffer& start = KeyBuffer(kiRangeStart);
    {
        auto keyState = SetTempState(plat::DataSetState::SetKey, &start);
        InitKeyBuffer(start);
        // The master values fill the leading index fields of the start key. Example: master CustNo
        // 7 on an index (CustNo, OrderNo) gives a start key of 7 with FieldCount 1.
        for (size_t i = 0; i < masterFields.size(); ++i)
            GetIndexField(int(i)).SetValue(masterFields[i]->Value());
    }
    TZDBKeyInfo info;
    info.Modified = 1;
    info.FieldCount = int32_t(masterFields.size());
    SetKeyInfo(start, info);
    RecordBuffer& end = KeyBuffer(kiRangeEnd);
    // The end key equals the start key, so the range holds exactly the records that match the
    // master values.
    std::memcpy(end.p, start.p, end.size);
}

void TZDBTable::CheckMasterRange() {
    if (!masterLink_.Active() || masterLink_.Fields().empty()) return;
    // Built anew over the active index (a switch of index drops the cursor's range).
    ResetCursorRange();
    SetLinkRanges(masterLink_.Fields());
    SetCursorRange();
}

void TZDBTable::AfterCursorOpen() {
    // A detail table opened while its master is active starts inside the master's range.
    CheckMasterRange();
}

void TZDBTable::MasterChanged() {
    if (!Active() || masterLink_.Fields().empty()) return;
    CheckBrowseMode();
    SetLinkRanges(masterLink_.Fields());
    ApplyRange();
}

void TZDBTable::MasterDisabled() {
    // With the master disabled, the detail shows all its records again.
    if (Active()) CancelRange();
}

void TZDBTable::DoOnNewRecord() {
    if (masterLink_.Active()) {
        const std::vector<plat::TField*>& masterFields = masterLink_.Fields();
        // A new detail record takes the master's values before the OnNewRecord handler, run by the
        // base call, sees it.
        for (size_t i = 0; i < masterFields.size(); ++i)
            GetIndexField(int(i)).SetValue(masterFields[i]->Value());
    }
    TZDBDataSet::DoOnNewRecord();
}

void TZDBTable::DataEvent(plat::TDataEvent event, plat::TField* field) {
    // A property change may change which table is read, so the index definitions are read again
    // next time.
    if (event == plat::TDataEvent::PropertyChange) indexDefs_.Updated = false;
    TZDBDataSet::DataEvent(event, field);
}

// ---- indexes of the open table -----------------------------------------------------------

namespace {

// The column lists the cursor's index search takes: names, "ASC"/"DESC", "CASE"/"NO_CASE".
void indexColumnLists(const std::string& fields, const std::string& descFields,
                      const std::string& caseInsFields, TZDBStringList& names, TZDBStringList& orders,
                      TZDBStringList& cases) {
    TZDBStringList desc, caseIns;
    FieldNamesToList(names, fields);
    FieldNamesToList(desc, descFields);
    FieldNamesToList(caseIns, caseInsFields);
    auto listed = [](const TZDBStringList& list, const std::string& name) {
        // Names compare with case folding.
        for (const std::string& n : list)
            if (plat::SameText(n, name)) return true;
        return false;
    };
    orders.clear();
    cases.clear();
    for (const std::string& name : names) {
        // Example: fields "A;B" with descFields "b" and no case-insensitive fields give orders
        // ASC, DESC and cases CASE, CASE.
        orders.push_back(listed(desc, name) ? "DESC" : "ASC");
        cases.push_back(listed(caseIns, name) ? "NO_CASE" : "CASE");
    }
}

} // namespace

std::string TZDBTable::FindIndexByFields(const std::string& fields, const std::string& descFields,
                                         const std::string& caseInsFields) {
    if (!Handle()) throw EZDBException(10311, "Nil pointer occured");
    TZDBStringList names, orders, cases;
    indexColumnLists(fields, descFields, caseInsFields, names, orders, cases);
    // The cursor looks for an index matching the three lists and returns its name.
    return Handle()->FindIndexByFields(names, orders, cases);
}

bool TZDBTable::IndexExists(const std::string& indexName) {
    if (!Handle()) throw EZDBException(10514, "Nil pointer occured");
    return Handle()->IndexExists(indexName);
}

void TZDBTable::SwitchToIndexByFields(const std::string& fields, const std::string& descFields,
                                      const std::string& caseInsFields) {
    CheckBrowseMode();
    const std::string name = FindIndexByFields(fields, descFields, caseInsFields);
    SwitchToIndex(name);
    // The name comes back from the cursor and fieldsIndex_ is cleared, so a reopen selects the
    // same index by name.
    indexString_ = Handle()->IndexName;
    fieldsIndex_ = false;
    CheckMasterRange();
    Resync(false);
}

void TZDBTable::CopyIndexFrom(TZDBTable& other) {
    if (!Handle() || !other.Handle()) throw EZDBException(10319, "Nil pointer occured");
    CheckBrowseMode();
    SwitchToIndex(other.Handle()->IndexName);
    indexString_ = Handle()->IndexName;
    fieldsIndex_ = false;
    Handle()->DistinctCount = other.Handle()->DistinctCount;
    Handle()->ClearRecordBitmap();
    CheckMasterRange();
    Resync(false);
}

int64_t TZDBTable::SoleWriterChangeCounter() const {
    const TZDBLocalCursor* c = Active() ? Handle() : nullptr;
    // The result is -1 unless the table is open, its local session is not multi-user and its
    // database is writable; then it is the table data's change counter.
    if (!c || !c->TableData || !c->LocalSession || c->LocalSession->MultiUser || !c->DatabaseData ||
        c->DatabaseData->ReadOnly)
        return -1;
    return c->TableData->GetChangeCounter();
}

// ---- definition operations ---------------------------------------------------------------

namespace {

// A bound beyond an integer type's range limits nothing the type does not: it becomes the
// type's own end. Converted as it stands it would wrap round (a minimum of -100000 for a
// 16-bit field would be 31072, and refuse every value the field can hold).
// The ends of an integer base type's range.
std::pair<int64_t, int64_t> integerEnds(TZDBBaseDataType base) {
    // the ends of bdtInt8 .. bdtUInt32, in that order
    static constexpr int64_t kEnds[][2] = {
        {INT8_MIN, INT8_MAX}, {INT16_MIN, INT16_MAX}, {INT32_MIN, INT32_MAX}, {INT64_MIN, INT64_MAX},
        {0, UINT8_MAX},       {0, UINT16_MAX},        {0, UINT32_MAX}};
    // base must be an integer type in bdtInt8..bdtUInt32; both callers check IsIntegerBaseType
    // first.
    return {kEnds[base - bdtInt8][0], kEnds[base - bdtInt8][1]};
}

void fitIntegerBound(TZDBVariant& bound, TZDBBaseDataType base) {
    // Only numeric bounds of integer fields are fitted.
    if (!IsIntegerBaseType(base) || !bound.IsNumeric()) return;
    const auto [low, high] = integerEnds(base);
    const long double v = bound.GetAsExtended();
    // Example: a minimum of -100000 on a 16-bit field becomes -32768, and a maximum of 300 on an
    // 8-bit unsigned field becomes 255.
    if (v < low)
        bound.SetAsExtended(low);
    else if (v > high)
        bound.SetAsExtended(high);
}

// An integer default beyond the field type's range is refused, as writing that value to the
// field is. Converted as it stands it would wrap round, and every new record would take
// another value than the one asked for (99999 for a SMALLINT field gave -31073).
void checkIntegerDefault(const TZDBVariant& value, TZDBBaseDataType base, const std::string& fieldName) {
    // A default that is not itself an integer (text or a float) is left to the Cast that follows.
    if (!IsIntegerBaseType(base) || value.IsNull() || !IsIntegerBaseType(value.DataType())) return;
    const auto [low, high] = integerEnds(base);
    const long double v = value.GetAsExtended();
    // Example: 99999 for a 16-bit field is refused, and the message gives the field's name and its
    // range -32768..32767.
    if (v < low || v > high)
        plat::DatabaseError(
            plat::Format(plat::dbmsg::FieldRangeError, {value.GetAsLargeInt(), fieldName, low, high}));
}

// A text default is what a new record's field takes, so it keeps to the field's size as every
// text written to the field does: a longer one is cut there (not inside a UTF-8 character, nor
// between the halves of a surrogate pair). Kept whole it fitted no new record, and every insert
// into the table failed with "Buffer size exceeded", whatever value it gave the field.
void fitTextDefault(TZDBVariant& value, TZDBBaseDataType base, int32_t size) {
    // Null defaults and fields without a size are left alone.
    if (value.IsNull() || size <= 0) return;
    if (IsAnsiStringBaseType(base)) {
        const std::string text = value.GetAsString();
        // keep is at most size and never splits a UTF-8 character.
        const size_t keep = plat::Utf8CutPoint(text, size_t(size));
        if (keep < text.size()) value.SetAsString(text.substr(0, keep));
    } else if (IsWideStringBaseType(base)) {
        const std::u16string text = value.GetAsWideString();
        size_t keep = size_t(size);
        // The size counts UTF-16 code units, and text that fits is kept whole.
        if (keep >= text.size()) return;
        // Cutting just after a high surrogate would split a pair, so one unit less is kept.
        // Example: size 5 with a high surrogate at index 4 keeps 4 units.
        if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
        value.SetAsWideString(text.substr(0, keep));
    }
}

} // namespace

void TZDBTable::BuildEngineDefs(TZDBLocalCursor& cursor) {
    plat::ValueScope<bool> loading(loadingDefs_, true);
    // With no engine definitions given, they are built from the framework ones; with engine
    // definitions given, those rule and the framework ones are rebuilt from them.
    if (advFieldDefs_.Count() == 0) {
        for (int i = 0; i < FieldDefs().Count(); ++i)
            if (FieldDefs().Items(i).DataType == plat::ftGuid) FieldDefs().Items(i).Size = 38;
        FieldDefsToAdvFieldDefs(FieldDefs(), advFieldDefs_);
    } else {
        for (int i = 0; i < advFieldDefs_.Count(); ++i) {
            TZDBAdvFieldDef& f = advFieldDefs_.Items(i);
            // The default and the bounds in the field's own type.
            const TZDBBaseDataType base = DataTypeToBaseType(f.DataType);
            for (TZDBVariant* value : {&f.DefaultValue, &f.MinValue, &f.MaxValue}) {
                if (value->IsNull()) {
                    // A null value is cleared in its own data type.
                    value->Clear(value->DataType());
                } else if (base && value->DataType() != base) {
                    if (value != &f.DefaultValue)
                        fitIntegerBound(*value, base);
                    else
                        checkIntegerDefault(*value, base, f.Name);
                    // Bounds are fitted and a default is checked before the Cast; an out-of-range
                    // integer cast as it stands would wrap round.
                    value->Cast(base);
                }
            }
            // Size only means something for string and bytes types; for every other type it is
            // reset to 0.
            if (!IsStringOrBytesDataType(f.DataType)) f.Size = 0;
            if (f.DataType == dtGuid) f.Size = 38;
            // The default is cut to the size just fixed.
            fitTextDefault(f.DefaultValue, base, f.Size);
        }
        AdvFieldDefsToFieldDefs(advFieldDefs_, FieldDefs());
    }
    // Every check before any definition reaches the database.
    for (int i = 0; i < advFieldDefs_.Count(); ++i) {
        const TZDBAdvFieldDef& f = advFieldDefs_.Items(i);
        // Error 30453 is raised for a string or bytes field without a positive size.
        if (IsStringOrBytesDataType(f.DataType) && f.Size <= 0)
            throw EZDBException::CreateFmt(
                30453, "Cannot create table '%s' with field: %s %s(%d)",
                {tableName_, f.Name, plat::FieldTypeName(DataTypeToFrameworkType(f.DataType)), 0});
        // With compression on, the mode must lie in 1..9. Example: an algorithm set with mode 0
        // gives error 20257.
        if (IsBlobDataType(f.DataType) && f.BlobCompressionAlgorithm != 0 &&
            (f.BlobCompressionMode < 1 || f.BlobCompressionMode > 9))
            throw EZDBException::CreateFmt(20257,
                                           "Invalid BlobCompressionMode (must be in 1..9 range) for blob "
                                           "field '%s'. Cannot create table '%s'",
                                           {f.Name, tableName_});
    }
    // Index definitions follow the same rule as the fields: engine ones win when they are given.
    if (advIndexDefs_.Count() == 0)
        IndexDefsToAdvIndexDefs(indexDefs_, advIndexDefs_);
    else
        AdvIndexDefsToIndexDefs(advIndexDefs_, indexDefs_);
    // The engine index definitions are built before the field conversion, which also takes them.
    AdvIndexDefsToEngineDefs(advIndexDefs_, FieldDefs(), cursor.IndexDefs);
    AdvFieldDefsToEngineDefs(advFieldDefs_, cursor.TableFieldDefs, cursor.IndexDefs, temporary_,
                             cursor.ConstraintDefs);
}

void TZDBTable::CreateTable() {
    CheckInactive();
    CheckTableName();
    TZDBDatabaseUseGuard use(*this, druTableDDL);
    // DDL inside a transaction is refused with error 20182.
    CheckNotInTransaction("CreateTable", 20182);
    std::unique_ptr<TZDBLocalCursor> cursor = DefinitionCursor();
    // The engine definitions serve this creation only: the next one starts from the framework
    // definitions again unless new engine definitions are given.
    plat::ScopeExit clearEngineDefs([this] {
        // This runs whenever CreateTable leaves, whether it failed or not.
        advFieldDefs_.Clear();
        advIndexDefs_.Clear();
    });
    BuildEngineDefs(*cursor);
    cursor->CreateTable();
    // The new table's indexes are read again on next use.
    indexDefs_.Updated = false;
}

void TZDBTable::DeleteTable() {
    // An open table is closed first, so its own cursor does not hold the table.
    if (Active()) Close();
    CheckTableName();
    TZDBDatabaseUseGuard use(*this, druTableDDL);
    CheckNotInTransaction("DeleteTable", 20183);
    // The definition cursor is destroyed at the end of the statement.
    DefinitionCursor()->DeleteTable();
}

void TZDBTable::EmptyTable() {
    CheckInactive();
    CheckTableName();
    TZDBDatabaseUseGuard use(*this, druTableDDL);
    DefinitionCursor()->EmptyTable();
}

void TZDBTable::RenameTable(const std::string& newName) {
    CheckInactive();
    CheckTableName();
    TZDBDatabaseUseGuard use(*this, druTableDDL);
    CheckNotInTransaction("RenameTable", 20181);
    DefinitionCursor()->RenameTable(newName);
    // tableName_ changes only after the engine has renamed the table.
    tableName_ = newName;
}

void TZDBTable::RenameField(const std::string& oldName, const std::string& newName) {
    Close();
    // The field is renamed on the table opened exclusively, and exclusive_ gets its old value back
    // on every path.
    const bool wasExclusive = exclusive_;
    exclusive_ = true;
    try {
        Open();
        CheckNotInTransaction("RenameField", 20179);
        Handle()->RenameField(oldName, newName);
        Close();
    } catch (...) {
        exclusive_ = wasExclusive;
        try {
            // Errors while closing here are swallowed, so the original error is the one rethrown.
            Close();
        } catch (...) {
        }
        throw;
    }
    exclusive_ = wasExclusive;
    FieldDefs().Updated = false;
    indexDefs_.Updated = false;
}

void TZDBTable::AddIndex(const std::string& name, const std::string& fields, plat::TIndexOptions options,
                         const std::string& descFields, const std::string& caseInsFields) {
    TZDBDatabaseUseGuard use(*this, druIndexDefs);
    // Index names and field lists made only of spaces are refused, with errors 20046 and 20047.
    if (plat::Trim(name).empty()) throw EZDBException::CreateFmt(20046, "Invalid index name '%s'", {name});
    if (plat::Trim(fields).empty())
        throw EZDBException::CreateFmt(20047, "Cannot find index field '%s'", {fields});
    CheckNotInTransaction("AddIndex", 20175);
    std::unique_ptr<TZDBLocalCursor> temporary;
    TZDBLocalCursor* cursor = Handle();
    if (cursor) {
        CheckBrowseMode();
        // An open table's own cursor is used, after its position has been saved.
        UpdateCursorPos();
    } else {
        CheckTableName();
        temporary = CreateHandle();
        cursor = temporary.get();
    }
    plat::TFieldDefs fieldDefs;
    // The index is built against the field definitions the cursor reports, not against the
    // component's field list.
    LoadFrameworkFieldDefs(*cursor, fieldDefs);
    TZDBIndexDef engineDef;
    BuildIndexDef(engineDef, name, fields, fieldDefs, "", caseInsFields, descFields, 0, options);
    {
        // Adding an index needs the exclusive table lock. When other users keep it away, error
        // 20228 is raised and the guard releases nothing.
        TableLockGuard lock(*cursor, ExclusiveTableLock);
        if (!lock.Held())
            throw EZDBException::CreateFmt(
                20228,
                "Cannot access table '%s' in exclusive mode. Probably the table is open by another user",
                {tableName_});
        cursor->AddIndex(engineDef);
    }
    if (temporary) temporary->CloseTable();
    indexDefs_.Updated = false;
}

void TZDBTable::DeleteIndex(const std::string& name) {
    TZDBDatabaseUseGuard use(*this, druIndexDefs);
    CheckNotInTransaction("DeleteIndex", 20177);
    std::unique_ptr<TZDBLocalCursor> temporary;
    TZDBLocalCursor* cursor = Handle();
    if (cursor) {
        CheckBrowseMode();
    } else {
        CheckTableName();
        temporary = CreateHandle();
        cursor = temporary.get();
    }
    cursor->DeleteIndex(name);
    if (temporary) temporary->CloseTable();
    indexDefs_.Updated = false;
    // An open table refreshes its index information once the index is gone.
    if (Handle()) UpdateIndexInfo();
}

void TZDBTable::CheckTable() {
    CheckInactive();
    CheckTableName();
    TZDBDatabaseUseGuard use(*this, druTableCheck);
    std::unique_ptr<TZDBLocalCursor> cursor = DefinitionCursor();
    // RepairFlag is set before opening, and the open and close then do the check.
    cursor->RepairFlag = 1;
    cursor->OpenTable();
    cursor->CloseTable();
}

bool TZDBTable::Exists() {
    // Without a database name the answer is false, and no session is asked.
    if (DatabaseName().empty()) return false;
    TZDBDatabaseUseGuard use(*this, druTableDDL);
    return LocalSession().TableExists(tableName_);
}

} // namespace zdb

// ---- bulk operations ---------------------------------------------------------------------

namespace zdb {

std::string TZDBTable::LogExcerpt(const std::string& log, size_t maxLines) {
    // lines counts every line, including a last one without a newline; end marks where line
    // maxLines ends.
    size_t lines = 0, end = 0, at = 0;
    while (at < log.size()) {
        size_t next = log.find('\n', at);
        next = next == std::string::npos ? log.size() : next + 1;
        if (++lines <= maxLines) end = next;
        at = next;
    }
    if (lines <= maxLines) return log;
    // Example: "a\nb\nc" with maxLines 2 gives "a\nb\n... 1 more lines\r\n".
    return log.substr(0, end) + plat::Format("... %d more lines\r\n", {int64_t(lines - maxLines)});
}

bool TZDBTable::CopyRecords(plat::TDataSet& source, TZDBTable& target, int progressFrom, int progressTo,
                            const ProgressEvent& progress, std::string& log,
                            const std::vector<int>* sourceFor, const std::vector<plat::Bookmark>* rows) {
    auto* sourceTable = dynamic_cast<TZDBTable*>(&source);
    const std::string name = sourceTable ? sourceTable->TableName() : "unknown";
    // The source's position is saved here and restored at the end.
    source.CheckBrowseMode();
    const std::optional<plat::Bookmark> bookmark = source.GetBookmark();
    // With rows, progress counts against the rows given; otherwise against the source's record
    // count.
    const int64_t count = rows ? int64_t(rows->size()) : source.RecordCount();
    bool whole = true;
    int lastPercent = -1;
    int64_t recordNo = 0;
    auto sourceField = [&](int i) -> const plat::TField* {
        if (!sourceFor) return source.FindField(target.Fields(i).FieldName());
        // With sourceFor, target field i takes source field sourceFor[i]; a -1, or an index past
        // the source's fields, leaves the field as Append made it.
        const int from = size_t(i) < sourceFor->size() ? (*sourceFor)[size_t(i)] : -1;
        return from >= 0 && from < source.FieldCount() ? &source.Fields(from) : nullptr;
    };
    const auto notImported = [&](const std::exception& e) {
        // A record that did not go in clears whole; the field errors below do not.
        whole = false;
        log += plat::Format("Error copying table \"%s\". Record #%d was not imported due to error: %s\r\n",
                            {name, recordNo, std::string(e.what())});
    };
    // Copies the source's current record; false when the copy is stopped.
    const auto copyCurrent = [&]() {
        target.Append();
        for (int i = 0; i < target.FieldCount(); ++i) {
            plat::TField& to = target.Fields(i);
            // Calculated fields are never written.
            if (to.Calculated()) continue;
            const plat::TField* from = sourceField(i);
            if (!from) continue;
            try {
                to.SetValue(from->Value());
            } catch (const std::exception& e) {
                // A value that cannot be converted leaves the field null, and the record is still
                // posted.
                to.Clear();
                log += plat::Format(
                    "Error copying table \"%s\". Record #%d, field '%s' was copied with Null value "
                    "due to error: %s\r\n",
                    {name, recordNo, to.FieldName(), std::string(e.what())});
            }
        }
        try {
            target.Post();
        } catch (const std::exception& e) {
            try {
                // Cancel drops the failed append so the next record starts fresh; errors from
                // Cancel itself are ignored.
                target.Cancel();
            } catch (...) {
            }
            notImported(e);
        }
        if (progress && count > 0) {
            // Example: progressFrom 0, progressTo 99 and 200 records give 49 at record 100;
            // progress is called only when the percent changes.
            const int percent = progressFrom + int((progressTo - progressFrom) * recordNo / count);
            if (percent != lastPercent) {
                lastPercent = percent;
                bool proceed = true;
                progress(target, percent, proceed);
                if (!proceed) {
                    log += "Terminated by User.";
                    whole = false;
                    // A stop from the handler ends the copy with whole false; records already
                    // posted stay in the target.
                    return false;
                }
            }
        }
        return true;
    };
    if (rows) {
        // Each row on its own: one that cannot be read is logged and the next one follows.
        for (const plat::Bookmark& row : *rows) {
            ++recordNo;
            try {
                source.GotoBookmark(row);
            } catch (const std::exception& e) {
                notImported(e);
                continue;
            }
            if (!copyCurrent()) break;
        }
    } else {
        for (source.First(); !source.Eof(); source.Next()) {
            ++recordNo;
            if (!copyCurrent()) break;
        }
    }
    if (bookmark) {
        try {
            // The source goes back to where it was, and a failure there is ignored.
            source.GotoBookmark(*bookmark);
        } catch (...) {
        }
    }
    return whole;
}

// ---- the routines around a long operation -----------------------------------------------

void TZDBTable::beginLongOperation(const TZDBDataSetNotifyEvent& before, const char* message) {
    // A before handler replaces the wait display; otherwise Begin is told whether the database is
    // silent or the table temporary.
    if (before)
        before(*this);
    else
        wait_.Begin(message, (Database() && Database()->SilentMode) || temporary_);
}

TZDBTable::ProgressEvent TZDBTable::longOperationProgress(const ProgressEvent& progress) {
    if (progress) return progress;
    // Without a handler, progress drives the wait display, whose Step may set proceed to false.
    return [this](TZDBTable&, int percent, bool& proceed) { wait_.Step(percent, proceed); };
}

void TZDBTable::endLongOperation(const TZDBDataSetNotifyEvent& after) {
    // End runs even when a handler took the place of Begin.
    wait_.End();
    if (after) after(*this);
}

// ---- import, copy, restructure -----------------------------------------------------------

bool TZDBTable::ImportTable(plat::TDataSet& source, std::string& log,
                            const plat::TIndexDefs* sourceIndexDefs) {
    CheckInactive();
    SetFiltered(false);
    const bool sourceWasActive = source.Active();
    // A source opened here is closed again on every path.
    if (!sourceWasActive) source.Open();
    // Success is judged by whether anything was logged from this point on.
    const size_t logStart = log.size();
    try {
        {
            plat::ValueScope<bool> loading(loadingDefs_, true);
            // Every definition list is emptied under loadingDefs_, so the table is created from
            // the source's definitions alone.
            indexDefs_.Clear();
            advIndexDefs_.Clear();
            advFieldDefs_.Clear();
            FieldDefs().Clear();
            auto* engineSource = dynamic_cast<TZDBDataSet*>(&source);
            if (engineSource && engineSource->Handle()) {
                // Every engine attribute of the fields and indexes comes along.
                TZDBLocalCursor& cursor = *engineSource->Handle();
                EngineDefsToAdvFieldDefs(cursor.FieldDefs, cursor.TableFieldDefs, cursor.ConstraintDefs,
                                         advFieldDefs_);
                TZDBAdvIndexDefs all;
                EngineIndexDefsToAdvIndexDefs(cursor.GetIndexDefs(), all);
                advIndexDefs_.Assign(all, true);
            } else {
                FieldDefs() = source.FieldDefs();
                bool named = false;
                for (int i = 0; sourceIndexDefs && i < sourceIndexDefs->Count(); ++i) {
                    plat::TIndexDef def = sourceIndexDefs->Items(i);
                    // An index without fields cannot be built; it is logged and skipped, which
                    // makes the import return false.
                    if (plat::Trim(def.Fields).empty()) {
                        log += plat::Format(
                            "Cannot import index '%s'. Index type is not supported, index skipped",
                            {def.Name});
                        continue;
                    }
                    // The first unnamed index becomes idxPrimaryKey; later unnamed ones keep their
                    // empty names.
                    if (def.Name.empty() && !named) {
                        def.Name = "idxPrimaryKey";
                        named = true;
                    }
                    plat::TIndexDef& added = indexDefs_.Add(def.Name, def.Fields, def.Options);
                    added.DescFields = def.DescFields;
                    added.CaseInsFields = def.CaseInsFields;
                }
            }
        }
        CreateTable();
        Open();
        try {
            // The table lock is held for the whole copy.
            TZDBCursorTableLock lock(*Handle());
            beginLongOperation(BeforeImport, "Import Table...");
            try {
                CopyRecords(source, *this, 0, 100, longOperationProgress(OnImportProgress), log);
            } catch (...) {
                // The after handler and End run whether the copy finishes or throws.
                endLongOperation(AfterImport);
                throw;
            }
            endLongOperation(AfterImport);
        } catch (const std::exception& e) {
            // A copy failure is logged rather than thrown, and the table still closes normally;
            // errors in creating or opening the table propagate.
            log += plat::Format("Error importing table. Cannot copy data due to error: %s\r\n",
                                {std::string(e.what())});
        }
        Close();
    } catch (...) {
        if (!sourceWasActive) source.Close();
        throw;
    }
    if (!sourceWasActive) source.Close();
    // Example: one skipped index or one record that failed gives false, even though the table
    // exists.
    return log.size() == logStart;
}

bool TZDBTable::CopyTable(const std::string& newTableName, std::string& log, bool overwrite) {
    return copyTableTo(nullptr, newTableName, log, overwrite);
}

bool TZDBTable::CopyTable(const std::string& newTableName, std::string& log,
                          const std::string& targetFileName, const std::string& password, bool overwrite) {
    // With no file, or with the memory database, the copy stays in this table's database.
    if (targetFileName.empty() || plat::SameText(targetFileName, TZDBLocalSession::MemoryDatabaseName))
        return copyTableTo(nullptr, newTableName, log, overwrite);
    TZDBSession* session = EngineContext::Current().Sessions().GetSessionByName(SessionName());
    // The target database component lives on the stack for this call, in the table's session and
    // under a unique name.
    TZDBDatabase target(session);
    target.SetDatabaseName(MakeUniqueName("TempDb"));
    target.SetDatabaseFileName(targetFileName);
    target.Password = password;
    target.SilentMode = true;
    target.Connect();
    return copyTableTo(&target, newTableName, log, overwrite);
}

bool TZDBTable::copyTableTo(TZDBDatabase* targetDatabase, const std::string& newTableName, std::string& log,
                            bool overwrite, const std::vector<plat::Bookmark>* rows) {
    CheckTableName();
    const bool wasActive = Active();
    const std::optional<plat::Bookmark> bookmark = wasActive ? GetBookmark() : std::nullopt;
    if (!wasActive) Open();
    bool whole = false;
    bool begun = false;
    try {
        // The same file reached by another spelling is the same database.
        const bool sameDatabase =
            !targetDatabase || (targetDatabase->Handle() && targetDatabase->Handle()->CanonicalFileName() ==
                                                                LocalSession().CanonicalFileName());
        // The copy counts as within the same database when no target is given or the target's file
        // resolves to this one; there, copying onto the table's own name (trimmed, case-folded) is
        // refused with error 30447.
        if (sameDatabase && plat::SameText(plat::Trim(newTableName), plat::Trim(tableName_)))
            throw EZDBException::CreateFmt(30447, "Cannot copy table '%s.%s' into it self",
                                           {DatabaseName(), tableName_});
        beginLongOperation(BeforeCopy, "Copy Table...");
        begun = true;
        TZDBTable target;
        target.SetSessionName(targetDatabase ? targetDatabase->SessionName() : SessionName());
        target.SetDatabaseName(targetDatabase ? targetDatabase->DatabaseName() : DatabaseName());
        target.SetTableName(newTableName);
        // Only a copy within the same database follows this table's Temporary setting.
        if (!targetDatabase) target.SetTemporary(Temporary());
        // The table's structure with every engine attribute.
        TZDBLocalCursor& cursor = *Handle();
        EngineDefsToAdvFieldDefs(cursor.FieldDefs, cursor.TableFieldDefs, cursor.ConstraintDefs,
                                 target.AdvFieldDefs());
        // The source's index definitions are read if stale, and their engine form goes to the
        // target.
        UpdateIndexDefs();
        target.AdvIndexDefs().Assign(restructureIndexDefs_, true);
        if (target.Exists()) {
            // Without overwrite, error 30448 is raised; with it, the existing table is dropped
            // first.
            if (!overwrite)
                throw EZDBException::CreateFmt(30448, "Table '%s.%s' already exists",
                                               {target.DatabaseName(), newTableName});
            target.DeleteTable();
        }
        target.CreateTable();
        target.Open();
        // rows limits the copy to those bookmarks; a null rows copies every record.
        whole = CopyRecords(*this, target, 0, 100, longOperationProgress(OnCopyProgress), log, nullptr, rows);
        target.Close();
    } catch (...) {
        // End runs only once the operation has begun, and the table is closed only if it was
        // opened here.
        if (begun) endLongOperation(AfterCopy);
        if (!wasActive) Close();
        throw;
    }
    endLongOperation(AfterCopy);
    // A table that was already open goes back to its record.
    if (!wasActive)
        Close();
    else if (bookmark)
        GotoBookmark(*bookmark);
    return whole;
}

bool TZDBTable::RestructureTable(const plat::TFieldDefs& fieldDefs, const plat::TIndexDefs& indexDefs,
                                 std::string& log) {
    CheckInactive();
    CheckTableName();
    // Copies first: the definitions given may be this table's own, which are read again now.
    const plat::TFieldDefs wantedFields = fieldDefs;
    const plat::TIndexDefs wantedIndexes = indexDefs;
    FieldDefs().Updated = false;
    // Reading again fills restructureFieldDefs_ and restructureIndexDefs_ with the table as it is
    // now.
    UpdateFieldDefs();
    indexDefs_.Updated = false;
    UpdateIndexDefs();
    // A field that stays what it was keeps every engine attribute (and its stored identity).
    TZDBAdvFieldDefs fields;
    for (int i = 0; i < wantedFields.Count(); ++i) {
        const plat::TFieldDef& def = wantedFields.Items(i);
        TZDBAdvFieldDef& field = fields.AddFieldDef();
        const TZDBAdvFieldDef* old = restructureFieldDefs_.Find(def.Name);
        // A field with the same name and framework type keeps the rest of its stored engine
        // definition; only the name, Required and, for string and bytes types, the size come from
        // the request.
        if (old && DataTypeToFrameworkType(old->DataType) == def.DataType) {
            field.Assign(*old);
            field.Name = def.Name;
            field.Required = def.Required ? 1 : 0;
            if (IsStringOrBytesDataType(field.DataType)) field.Size = def.Size;
            continue;
        }
        field.Name = def.Name;
        // A new field, or one whose type changes, is built from the framework definition alone.
        field.DataType = FrameworkTypeToDataType(def.DataType);
        field.Size = def.Size;
        field.Required = def.Required ? 1 : 0;
    }
    // Likewise an index that stays what it was keeps its indexed lengths.
    TZDBAdvIndexDefs indexes;
    IndexDefsToAdvIndexDefs(wantedIndexes, indexes);
    for (int i = 0; i < indexes.Count(); ++i) {
        TZDBAdvIndexDef& index = indexes.Items(i);
        for (int k = 0; k < restructureIndexDefs_.Count(); ++k) {
            const TZDBAdvIndexDef& old = restructureIndexDefs_.Items(k);
            if (plat::SameText(old.Name, index.Name) && plat::SameText(old.Fields, index.Fields))
                index.IndexedLengths = old.IndexedLengths;
        }
    }
    restructureFieldDefs_.Assign(fields);
    restructureIndexDefs_.Assign(indexes);
    return RestructureTable(log);
}

bool TZDBTable::RestructureTable(std::string& log) {
    CheckInactive();
    CheckTableName();
    // With no definitions set, the table is rebuilt as it is, from its own definitions read now.
    if (restructureFieldDefs_.Count() == 0) {
        FieldDefs().Updated = false;
        UpdateFieldDefs();
        indexDefs_.Updated = false;
        UpdateIndexDefs();
    } else if (restructureIndexDefs_.Count() == 0 && !indexDefs_.Updated) {
        // Field definitions changed with the index definitions never read: the table keeps its
        // indexes instead of losing every one of them.
        UpdateIndexDefs();
    }
    // What the new table is made of, kept across the opens below (which read the old one's).
    TZDBAdvFieldDefs fields;
    fields.Assign(restructureFieldDefs_);
    TZDBAdvIndexDefs indexes;
    indexes.Assign(restructureIndexDefs_, true);

    const std::string original = tableName_;
    // The original moves aside under a unique name beginning with OLD_; from here tableName_ names
    // it, so the Open below opens the old rows.
    RenameTable(MakeUniqueName("OLD_" + original + "_"));
    bool whole = false;
    TZDBTable fresh;
    fresh.SetSessionName(SessionName());
    fresh.SetDatabaseName(DatabaseName());
    fresh.SetInMemory(InMemory());
    fresh.SetTemporary(Temporary());
    // The new table takes the original name and this table's settings.
    fresh.SetTableName(original);
    fresh.AdvFieldDefs().Assign(fields);
    fresh.AdvIndexDefs().Assign(indexes);
    bool begun = false;
    try {
        fresh.CreateTable();
        fresh.Open();
        Open();
        // Each new field takes the stored field it came from; a new one, a field of its name.
        std::vector<int> sourceFor;
        for (int i = 0; i < fields.Count(); ++i) {
            const TZDBAdvFieldDef& def = fields.Items(i);
            int from = -1;
            // A field with a stored number takes the old field whose ObjectID matches it, which
            // holds even after a rename.
            for (int k = 0; def.FieldNo >= 0 && k < Handle()->FieldDefs.GetCount(); ++k)
                if (Handle()->FieldDefs.GetFieldDef(k).ObjectID == def.FieldNo) from = k;
            // Without a stored number, the old field of the same name is used; no match leaves -1,
            // and CopyRecords leaves that field as appended.
            if (def.FieldNo < 0)
                if (const plat::TField* byName = FindField(def.Name)) from = byName->FieldNo() - 1;
            sourceFor.push_back(from);
        }
        beginLongOperation(BeforeRestructure, "Restructure Table...");
        begun = true;
        // Progress runs from 0 to 99 here.
        whole =
            CopyRecords(*this, fresh, 0, 99, longOperationProgress(OnRestructureProgress), log, &sourceFor);
    } catch (const std::exception& e) {
        // An error is logged and counted as a failed copy; the cleanup below still runs.
        log += std::string(e.what()) + "\r\n";
        whole = false;
    }
    if (begun) endLongOperation(AfterRestructure);
    // Both tables close before the old one is deleted or renamed back, and a close error counts as
    // a failure.
    for (TZDBTable* t : {&fresh, this}) {
        try {
            t->Close();
        } catch (...) {
            whole = false;
        }
    }
    if (whole) {
        // Every record is in the new table: the original goes.
        DeleteTable();
        // DeleteTable has just acted on the old name still held in tableName_; only now does
        // tableName_ take the original name back.
        tableName_ = original;
    } else {
        // A failed, stopped or partial copy keeps the original rows under their name.
        try {
            // Errors while dropping the partial new table are ignored, so the rename back still
            // runs.
            if (fresh.Exists()) fresh.DeleteTable();
        } catch (...) {
        }
        RenameTable(original);
    }
    // Definitions are read again on next use, and the restructure definitions are cleared so the
    // next restructure starts from the table.
    FieldDefs().Updated = false;
    indexDefs_.Updated = false;
    restructureFieldDefs_.Clear();
    restructureIndexDefs_.Clear();
    return whole;
}

} // namespace zdb
