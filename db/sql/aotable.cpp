#include "db/sql/aotable.h"

#include <algorithm>
#include <optional>

#include "db/base/uniquename.h"
#include "db/sql/sqloperators_internal.h"
#include "platform/kernel/strings.h"

namespace zdb {

using namespace sqlops;

// --- TZDBAOTable -------------------------------------------------------------------------------

TZDBAOTable::TZDBAOTable(const std::string& tableName, const std::string& password, bool inMemory,
                         bool disableTempFiles, const std::string& sessionName,
                         const std::string& externalFileName, const std::string& databaseName,
                         const std::string& alias)
    : TZDBAO(nullptr, nullptr) {
    TableName = tableName;
    TableAlias = alias;
    IsTableNode = 1;
    DisableTempFiles = disableTempFiles ? 1 : 0;
    SessionName = sessionName;
    table_ = std::make_unique<TZDBTable>();
    table_->SetSessionName(sessionName);
    if (!externalFileName.empty()) {
        externalDatabase_ = std::make_unique<TZDBDatabase>();
        externalDatabase_->SetDatabaseName(MakeUniqueName("ExternalDb"));
        externalDatabase_->SetSessionName(sessionName);
        externalDatabase_->SetDatabaseFileName(externalFileName);
        externalDatabase_->Password = password;
        externalDatabase_->DisableTempFiles = disableTempFiles;
        externalDatabase_->Connect();
        table_->SetDatabaseName(externalDatabase_->DatabaseName());
    } else
        table_->SetDatabaseName(databaseName);
    table_->SetInMemory(inMemory);
    table_->SetTableName(tableName);
    // Nothing is read before the plan holds its read locks.
    table_->OpenUnread();
    for (int i = 0; i < table_->FieldCount(); ++i) {
        plat::TField& tf = table_->Fields(i);
        TZDBAOField f;
        f.Name = tf.FieldName();
        f.DataType = FrameworkTypeToDataType(tf.DataType());
        f.Size = tf.Size();
        f.SourceTable = table_.get();
        f.SourceFieldNo = i;
        f.Hidden = 1;
        Fields.push_back(std::move(f));
    }
    answer_ = table_.get();
}

TZDBAOTable::~TZDBAOTable() {
    if (TablesLocked) {
        try {
            UnlockTables();
        } catch (...) {
        }
        TablesLocked = 0;
    }
    // The table goes before the database opened for it; that database may be closing the
    // statement that owns this operator right now.
    keyed_.reset();
    table_.reset();
    TZDBDatabase::Free(std::move(externalDatabase_));
}

void TZDBAOTable::Run(bool requestLive, IZDBExprFieldSource* outerA, IZDBExprFieldSource*) {
    if (ran_) return;
    ran_ = true;
    RequestLive = requestLive ? 1 : 0;
    if ((Filter && !Filter->IsEmptyCondition()) || Distinct || !OrderByFields.empty() || RowLimit >= 0 ||
        FirstRow > 1) {
        BindFilter(outerA);
        RowsCut = RowLimit >= 0 || FirstRow > 1;
        RowsReordered = Distinct || !OrderByFields.empty();
        // The rows are read from the table itself; the result goes to a temporary table.
        Materialized = 0;
        Materialize();
    }
}

namespace {

// The parts of a condition joined by AND.
void conjuncts(TZDBExprNode* node, std::vector<TZDBExprNode*>& out) {
    if (node->Operator == opAnd && !node->Children.empty() && dynamic_cast<TZDBExprNodeBoolean*>(node)) {
        for (const auto& c : node->Children)
            conjuncts(c.get(), out);
        return;
    }
    out.push_back(node);
}

// A value that reads no field of leaf: constants and fields named under another table's name or
// without a table and not the leaf's, joined by arithmetic (evaluated once for a run instead of
// once for each row).
bool readsOtherTables(const TZDBExprNode* node, const TZDBAO& leaf) {
    if (dynamic_cast<const TZDBExprNodeConst*>(node)) return true;
    if (auto* f = dynamic_cast<const TZDBExprNodeField*>(node))
        return f->TableName.empty() ? leaf.LookupField("", f->FieldName, false) < 0
                                    : !leaf.NamedBy(plat::UpperCase(f->TableName));
    if (!dynamic_cast<const TZDBExprNodeArithmetic*>(node)) return false;
    for (const auto& c : node->Children)
        if (!readsOtherTables(c.get(), leaf)) return false;
    return true;
}

// After binding: the fields of such a value read the enclosing rows.
bool readsOuterRows(const TZDBExprNode* node) {
    if (auto* f = dynamic_cast<const TZDBExprNodeField*>(node)) return f->OuterReference != 0;
    for (const auto& c : node->Children)
        if (!readsOuterRows(c.get())) return false;
    return true;
}

} // namespace

bool TZDBAOTable::SeekByKey() {
    seekCondition_ = nullptr;
    if (!(KeptForRerun() || HeldForParent()) || !Filter || !Filter->Root || Filter->PartialCompare ||
        Distinct || !OrderByFields.empty() || RowLimit >= 0 || FirstRow > 1)
        return false;
    std::vector<TZDBExprNode*> parts;
    conjuncts(Filter->Root.get(), parts);
    for (TZDBExprNode* part : parts) {
        auto* cmp = dynamic_cast<TZDBExprNodeComparison*>(part);
        if (!cmp || cmp->Operator != opEqual || cmp->Quantifier != 0 || cmp->Partial ||
            cmp->Children.size() != 2)
            continue;
        for (size_t side = 0; side < 2; ++side) {
            auto* key = dynamic_cast<TZDBExprNodeField*>(cmp->Children[side].get());
            TZDBExprNode* value = cmp->Children[1 - side].get();
            if (!key || !(key->TableName.empty() || NamedBy(plat::UpperCase(key->TableName)))) continue;
            if (!readsOtherTables(value, *this)) continue;
            const int32_t n = LookupField(key->TableName, key->FieldName, false);
            if (n < 0) continue;
            const TZDBAOField& f = Fields[size_t(n)];
            const TZDBBaseDataType base = DataTypeToBaseType(f.DataType);
            if (f.SourceTable != table_.get() || (base != bdtInt32 && base != bdtInt64)) continue;
            const std::string name = table_->Fields(f.SourceFieldNo).FieldName();
            const plat::TIndexDef* index = table_->IndexDefs().GetIndexForFields(name);
            if (!index) continue;
            seekCondition_ = cmp;
            seekFields_ = name;
            seekUnique_ = (index->Options & (plat::ixPrimary | plat::ixUnique)) != 0 &&
                          plat::UpperCase(index->Fields) == plat::UpperCase(name);
            return true;
        }
    }
    return false;
}

int TZDBAOTable::keyToSeek(int64_t& want, int32_t& keyField) {
    TZDBExprNodeField* key = nullptr;
    TZDBExprNode* value = nullptr;
    for (size_t side = 0; side < 2 && !key; ++side) {
        auto* f = dynamic_cast<TZDBExprNodeField*>(seekCondition_->Children[side].get());
        if (f && f->Source == this && !f->OuterReference) {
            key = f;
            value = seekCondition_->Children[1 - side].get();
        }
    }
    if (!key || key->Info.FieldNo < 0 || key->Info.FieldNo >= FieldCount()) return -1;
    if (!readsOuterRows(value)) return -1;
    const TZDBAOField& f = Fields[size_t(key->Info.FieldNo)];
    if (f.SourceTable != table_.get()) return -1;
    const TZDBVariant& v = value->GetValue();
    // Compared as columns are, NULL equals nothing: no row passes.
    if (v.IsNull() && seekCondition_->RawNulls) return 0;
    if (v.IsNull() || !IsIntegerBaseType(v.DataType())) return -1;
    want = v.GetAsLargeInt();
    // No stored value of a 32-bit field equals a number outside its range.
    if (DataTypeToBaseType(f.DataType) == bdtInt32 && (want < INT32_MIN || want > INT32_MAX)) return 0;
    keyField = key->Info.FieldNo;
    if (!seekIndexSet_) {
        table_->SetIndexFieldNames(seekFields_);
        seekIndexSet_ = true;
    }
    return 1;
}

bool TZDBAOTable::collectByKey(TZDBRowStore& rows) {
    int64_t want = 0;
    int32_t keyField = -1;
    const int seek = keyToSeek(want, keyField);
    if (seek <= 0) return seek == 0;
    if (seekUnique_)
        if (const int found = readByKey(want, keyField); found >= 0) {
            if (found) rows.push_back(keyedRow_);
            return true;
        }
    if (!table_->FindKey({plat::Variant(want)})) return true;
    const TZDBAOField& f = Fields[size_t(keyField)];
    TZDBAORow row;
    TZDBVariant found;
    for (; !table_->Eof(); table_->Next()) {
        readTableField(*table_, f.SourceFieldNo, found);
        if (found.IsNull() || found.GetAsLargeInt() != want) break;
        ReadRow(row);
        if (RowPasses(row)) rows.push_back(row);
        if (seekUnique_) break; // the only record with the key
    }
    return true;
}

int TZDBAOTable::FindKeyedRow() {
    if (!seekCondition_ || !seekUnique_ || RequestLive) return -1;
    int64_t want = 0;
    int32_t keyField = -1;
    const int seek = keyToSeek(want, keyField);
    return seek <= 0 ? seek : readByKey(want, keyField);
}

// The key and the record in buffers of the cursor's layout (no BLOB values, which live
// outside the record), and where each field of the leaf lies in the record (-1: not read from it).
struct TZDBAOTable::KeyedRead {
    TZDBLocalCursor* cursor;
    std::vector<std::byte> key, record;
    int32_t keyTableNo = -1;
    std::vector<int32_t> tableNos;
    explicit KeyedRead(TZDBLocalCursor& c)
        : cursor(&c), key(size_t(std::max(c.RecordBufferSize, 1))), record(key.size()) {
        c.InitRecordBuffer(key.data());
        c.InitRecordBuffer(record.data());
    }
};

std::unique_ptr<TZDBAOTable::KeyedRead> TZDBAOTable::startKeyedRead(int32_t keyField) {
    TZDBTable& t = *table_;
    TZDBLocalCursor* cursor = t.Handle();
    if (!cursor || !t.Active() || t.State() != plat::DataSetState::Browse || t.Filtered()) return nullptr;
    // BLOB values live outside the record: those tables keep the data set's reads.
    for (int32_t i = 0; i < cursor->TableFieldDefs.GetCount(); ++i)
        if (cursor->TableFieldDefs.GetFieldDef(i).IsBlob()) return nullptr;
    const TZDBAOField& keyDef = Fields[size_t(keyField)];
    const int32_t keyTableNo = keyDef.SourceTable == &t ? t.DirectTableFieldNo(keyDef.SourceFieldNo) : -1;
    if (keyTableNo < 0) return nullptr;
    auto keyed = std::make_unique<KeyedRead>(*cursor);
    keyed->keyTableNo = keyTableNo;
    keyed->tableNos.assign(Fields.size(), -1);
    for (size_t i = 0; i < Fields.size(); ++i) {
        const TZDBAOField& f = Fields[i];
        if (!f.Expression && !f.SourceOperator && f.SourceTable == &t)
            keyed->tableNos[i] = t.DirectTableFieldNo(f.SourceFieldNo);
        // A column the record does not give as it is (a date, a calculated field): every row
        // would be read twice.
        if (keyed->tableNos[i] < 0 && Needed(int32_t(i)) && Supplied(int32_t(i))) return nullptr;
    }
    return keyed;
}

int TZDBAOTable::readByKey(int64_t want, int32_t keyField) {
    if (!keyedTried_ || (keyed_ && keyed_->cursor != table_->Handle())) {
        keyedTried_ = true;
        keyed_ = startKeyedRead(keyField);
    }
    if (!keyed_) return -1;
    KeyedRead& k = *keyed_;
    TZDBVariant key;
    // In the key field's own type (the caller checked the range): stored without a conversion.
    if (DataTypeToBaseType(Fields[size_t(keyField)].DataType) == bdtInt32)
        key.SetAsInteger(int32_t(want));
    else
        key.SetAsLargeInt(want);
    k.cursor->SetFieldValue(key, k.keyTableNo, true, k.key.data());
    const int found = k.cursor->ReadByKey(k.key.data(), 1, k.record.data());
    if (found < 0) {
        keyed_.reset(); // the cursor's own conditions choose its records: the data set reads
        return -1;
    }
    if (found == 0) return 0;
    TZDBAORow& row = keyedRow_;
    row.resize(Fields.size());
    for (size_t i = 0; i < Fields.size(); ++i) {
        if (!Needed(int32_t(i)) || !Supplied(int32_t(i))) continue;
        const int32_t tableNo = k.tableNos[i];
        // A text filling its whole field: the data set reads the row.
        if (tableNo < 0 || !table_->ReadRecordValue(k.record.data(), tableNo, row[i])) return -1;
        if (!row[i].IsReference()) continue;
        TZDBVariant own;
        own.Assign(row[i], true);
        row[i] = std::move(own);
    }
    // A condition that is the key's equality alone holds for the record the key found.
    return (Filter && Filter->Root.get() == seekCondition_) || RowPasses(row) ? 1 : 0;
}

std::unique_ptr<TZDBAO::DirectScan> TZDBAOTable::startDirectScan() {
    TZDBTable& t = *table_;
    if ((Materialized && answer_ != &t) || !t.Active() || !t.Handle() ||
        t.State() != plat::DataSetState::Browse || t.Filtered())
        return nullptr;
    std::vector<int32_t> tableNos(size_t(t.FieldCount()));
    for (int32_t n = 0; n < t.FieldCount(); ++n)
        if ((tableNos[size_t(n)] = t.DirectTableFieldNo(n)) < 0) return nullptr;
    return std::make_unique<DirectScan>(t, std::move(tableNos));
}

void TZDBAOTable::CollectRows(TZDBRowStore& rows) {
    RowBookmarks.clear();
    if (seekCondition_ && !RequestLive && collectByKey(rows)) return;
    if (!RequestLive) return TZDBAO::CollectRows(rows);
    TZDBAORow row;
    for (First(); !Eof(); Next()) {
        ReadRow(row);
        if (!RowPasses(row)) continue;
        rows.push_back(row);
        if (std::optional<plat::Bookmark> b = table_->GetBookmark()) RowBookmarks.push_back(*b);
    }
}

void TZDBAOTable::SetSelectList(TZDBFields& items, bool distinct) {
    for (const TZDBFieldItem& item : items.Items) {
        if (item.TableName.empty()) continue;
        if (!NamedBy(plat::UpperCase(item.TableName)))
            raise(30327, "Invalid table name in reference. Table name = %s, table alias = %s, tname = %s",
                  {TableName, TableAlias, item.TableName});
    }
    TZDBAO::SetSelectList(items, distinct);
}

} // namespace zdb
