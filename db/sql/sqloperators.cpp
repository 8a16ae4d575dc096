/*
 * Runs one node of a query plan: a TZDBAO owns up to two input operators, and each of its fields
 * reads from a source table, from a field of another operator, or from an expression bound to this
 * operator. Name lookup walks those links to resolve column names, qualifiers and `*` when a
 * select list, DISTINCT or ORDER BY is set. Run binds the filter, runs the inputs first, then
 * materialises. Materialising collects the rows that pass the filter into a row store (dropping
 * duplicates there), sorts and trims them, and either keeps them in memory or writes them to a
 * result table that the fields are re-pointed to. First, Next and Eof read from whichever source
 * is active: a direct scan, the kept rows, the result table or the subclass's own cursor.
 */
#include "db/sql/sqloperators.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "db/base/errors.h"
#include "db/base/typeconv.h"
#include "db/base/uniquename.h"
#include "db/sql/packedrow.h"
#include "db/sql/sqloperators_internal.h"
#include "platform/kernel/strings.h"
#include "platform/kernel/valuescope.h"

namespace zdb {

using namespace sqlops;
using namespace packedrow;

namespace {

// Shared by the range checks below, each of which raises its own code (10306, 10307, 10376 to
// 10378) with the bad number and FieldCount.
const char* const kInvalidFieldNo = "Invalid field number - FieldNo = %d, FieldCount = %d";
const char* const kHiddenField =
    "Cannot access hidden field: table name = %s, field name = %s, display name = %s, FieldNo = %d";

// Splits a ';' list, trims each name and drops empty ones: "A; ;B;" gives {"A","B"} and "" gives
// none. The loop also runs when start equals size, which reads one last empty name after a
// trailing ';'.
std::vector<std::string> splitNames(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string name = plat::Trim(list.substr(start, end - start));
        if (!name.empty()) out.push_back(name);
        start = end + 1;
    }
    return out;
}

// The list must already be upper case; only the probe name is upper-cased here.
bool listed(const std::vector<std::string>& upperNames, const std::string& name) {
    return std::find(upperNames.begin(), upperNames.end(), plat::UpperCase(name)) != upperNames.end();
}

// Writes one value of a materialised row when AppendValues refused the row. It works on a copy, so
// the Casts below leave the stored row unchanged.
void writeTableField(plat::TField& f, const TZDBVariant& value) {
    if (value.IsNull()) {
        f.SetValue(plat::Variant());
        return;
    }
    TZDBVariant v;
    v.Assign(value, true);
    // The field's host type is mapped back to an engine base type so the value can be cast to what
    // the column holds.
    TZDBBaseDataType target = DataTypeToBaseType(FrameworkTypeToDataType(f.DataType()));
    if (IsBlobBaseType(target)) {
        f.SetAsString(v.GetAsString());
        return;
    }
    if (target == bdtBytes || target == bdtVarBytes) {
        // Bytes go as they are; no conversion leads to them.
        if (v.DataType() == bdtBytes || v.DataType() == bdtVarBytes)
            f.SetAsString(std::string(static_cast<const char*>(v.Data()), size_t(v.DataSize())));
        else
            f.SetAsString(v.GetAsString());
        return;
    }
    // A non-integer number is first cast to bdtInt64 and then handed to the field at 64 bits.
    if (IsIntegerBaseType(target) && IsNumericBaseType(v.DataType())) {
        // The whole value goes to the field, which refuses one its width cannot hold (a cast
        // to the narrow type first would wrap it).
        if (!IsIntegerBaseType(v.DataType())) v.Cast(bdtInt64);
        f.SetAsLargeInt(v.GetAsLargeInt());
        return;
    }
    // Every other target gets the engine's cast. A LARGEINT field is then set at 64 bits rather
    // than through the host variant.
    v.Cast(target);
    if (f.DataType() == plat::ftLargeint)
        f.SetAsLargeInt(v.GetAsLargeInt());
    else
        f.SetValue(v.GetAsVariant());
}

} // namespace

// Reads column n of a table into an engine value. A browsed value, when the data set gives one, is
// taken as it is. Otherwise the host field is read, and a NULL becomes a NULL typed as the
// column's base type.
void sqlops::readTableField(TZDBDataSet& table, int32_t n, TZDBVariant& value) {
    if (table.ReadBrowsedValue(n, value)) return;
    value.Clear(0); // the setters below keep a typed value's type
    plat::TField& f = table.Fields(n);
    TZDBBaseDataType base = DataTypeToBaseType(FrameworkTypeToDataType(f.DataType()));
    if (f.IsNull()) {
        value.Clear(base);
        return;
    }
    switch (f.DataType()) {
    case plat::ftLargeint:
        value.SetAsLargeInt(f.AsLargeInt());
        break;
    case plat::ftWord: // BYTE and WORD: the host's word variant has no engine counterpart
        value.SetAsInteger(f.AsInteger());
        break;
    case plat::ftBytes:
    case plat::ftVarBytes: {
        // Bytes go in as raw data typed with the column's own base type (BYTES or VARBYTES).
        const std::string bytes = f.AsString();
        value.SetData(bytes.data(), int32_t(bytes.size()), 1, base);
        break;
    }
    case plat::ftMemo:
    case plat::ftFmtMemo:
    case plat::ftBlob:
    case plat::ftGraphic:
        value.SetAsString(f.AsString());
        break;
    default:
        value.SetAsVariant(f.Value());
        // The host gives a time as a date-time of its zero day: the column's value is the
        // time of day alone, as the record holds it.
        if (base == bdtTime && value.DataType() != bdtTime) value.Cast(bdtTime);
        break;
    }
}

// --- TZDBAO ------------------------------------------------------------------------------------

TZDBAO::TZDBAO(std::unique_ptr<TZDBAO> left, std::unique_ptr<TZDBAO> right)
    : left_(std::move(left)), right_(std::move(right)) {
    // The session name of the last input that has one wins (the right over the left), and temp
    // files are disabled if either input disables them.
    for (TZDBAO* input : {left_.get(), right_.get()}) {
        if (!input) continue;
        if (!input->SessionName.empty()) SessionName = input->SessionName;
        DisableTempFiles |= input->DisableTempFiles;
    }
}

// Filter and field expressions go first, then the result table, then the inputs.
TZDBAO::~TZDBAO() {
    // (A table leaf releases its lock in its own destructor.)
    // Expressions refer to this operator and its inputs: they go first.
    Filter.reset();
    for (TZDBAOField& f : Fields)
        f.Expression.reset();
    dropResultTable();
    left_.reset();
    right_.reset();
}

// Closes the result table but deletes it only when it is temporary. An INTO table stays on disk.
// Errors are swallowed so the destructor and re-materialisation go on.
void TZDBAO::dropResultTable() noexcept {
    if (!resultTable_) return;
    try {
        resultTable_->Close();
        if (resultTable_->Temporary() && resultTable_->Exists()) resultTable_->DeleteTable();
    } catch (...) {
    }
    answer_ = nullptr;
    resultTable_.reset();
}

// Default count: the answer's row count once materialised, else 0.
int64_t TZDBAO::InternalGetRecordCount() {
    return Materialized && answer_ ? answer_->RecordCount() : 0;
}

// No direct scan is offered here, so BeginDirectScan returns false and reads go through First,
// Next and Eof as usual.
std::unique_ptr<TZDBAO::DirectScan> TZDBAO::startDirectScan() {
    return nullptr;
}

// Refuses while a scan is already running or rows are kept in memory; returns whether a scan
// started.
bool TZDBAO::BeginDirectScan() {
    if (direct_ || rowsKept_) return false;
    direct_ = startDirectScan();
    return direct_ != nullptr;
}

void TZDBAO::EndDirectScan() noexcept {
    direct_.reset();
}

// Ends only a scan it started itself, so a nested scope on an operator that is already scanning
// leaves the outer scan running.
DirectScanScope::DirectScanScope(TZDBAO& op) : op_(op), on_(op.BeginDirectScan()) {}

DirectScanScope::~DirectScanScope() {
    if (on_) op_.EndDirectScan();
}

// The sources are tried in a fixed order: direct scan, kept rows, result table, then the
// subclass's cursor.
void TZDBAO::First() {
    if (direct_) return direct_->First();
    if (rowsKept_) {
        keptAt_ = 0;
        return;
    }
    if (Materialized) {
        if (answer_) answer_->First();
    } else
        InternalFirst();
}

void TZDBAO::Next() {
    if (direct_) return direct_->Next();
    if (rowsKept_) {
        // Stops at the end, so repeated Next calls keep Eof true.
        keptAt_ += keptAt_ < keptRows_.size() ? 1 : 0;
        return;
    }
    if (Materialized) {
        if (answer_) answer_->Next();
    } else
        InternalNext();
}

bool TZDBAO::Eof() {
    if (direct_) return direct_->Eof();
    if (rowsKept_) return keptAt_ >= keptRows_.size();
    // A materialised operator without an answer table reads as empty.
    if (Materialized) return !answer_ || answer_->Eof();
    return InternalEof();
}

int64_t TZDBAO::GetRecordCount() {
    if (rowsKept_) return int64_t(keptRows_.size());
    if (Materialized) return answer_ ? answer_->RecordCount() : 0;
    return InternalGetRecordCount();
}

// FindFieldByName also matches display names and field references, so a drawn name never equals an
// alias already in use.
std::string TZDBAO::ExpressionName() const {
    // "Expr" and up to six digits, drawn again while a column of this operator has the name.
    for (;;) {
        std::string name = MakeUniqueName("Expr");
        int32_t n = -1;
        if (!FindFieldByName(name, n)) return name;
    }
}

// Uses each field's source column name, without the table name.
void TZDBAO::AssignFieldNames() {
    AssignUniqueNames([this](int32_t i) { return GetSourceFieldName(i, false); });
}

// Names are compared case-insensitively, and an empty name gets a drawn "Expr" name. Two fields
// called K become K and K_1: the second finds K taken, so "_1" is appended.
void TZDBAO::AssignUniqueNames(const std::function<std::string(int32_t)>& nameOf) {
    std::vector<std::string> taken;
    for (int32_t i = 0; i < FieldCount(); ++i) {
        std::string name = nameOf(i);
        if (name.empty()) name = ExpressionName();
        std::string candidate = name;
        for (int k = 1; listed(taken, candidate); ++k)
            candidate += (candidate == name ? "_" : "") + std::to_string(k);
        Fields[size_t(i)].Name = candidate;
        taken.push_back(plat::UpperCase(candidate));
    }
}

// A field linked to a table other than this operator's own result table takes that table column's
// name. With useTable false, a field from another operator takes its source's name, recursively.
// Otherwise the field's own Name is used.
std::string TZDBAO::GetSourceFieldName(int32_t n, bool useTable) {
    if (n < 0 || n >= FieldCount()) raise(10306, kInvalidFieldNo, {n, FieldCount()});
    TZDBAOField& f = Fields[size_t(n)];
    if (f.SourceTable && f.SourceTable != resultTable_.get())
        return f.SourceTable->Fields(f.SourceFieldNo).FieldName();
    if (!useTable && !f.SourceTable && f.SourceOperator && f.SourceOperator != this)
        return f.SourceOperator->GetSourceFieldName(f.SourceFieldNo, useTable);
    return f.Name;
}

// n counts from 0. The error shows n + 1, so ORDER BY 3 over two output columns reports 3.
std::string TZDBAO::GetOrderByColumnName(int32_t n) {
    // The output columns: the projection, or the visible fields of an operator without a
    // select list of its own (a union).
    std::vector<int32_t> out = OutputFields();
    if (n < 0 || n >= int32_t(out.size()))
        raise(20243, "Invalid field number in ORDER BY clause: %d", {n + 1});
    const TZDBAOField& f = Fields[size_t(out[size_t(n)])];
    return f.DisplayName.empty() ? f.Name : f.DisplayName;
}

// An empty Projection means every visible field, in field order.
std::vector<int32_t> TZDBAO::OutputFields() const {
    if (!Projection.empty()) return Projection;
    std::vector<int32_t> out;
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (!Fields[size_t(i)].Hidden) out.push_back(i);
    return out;
}

std::vector<std::string> TZDBAO::OutputNames() const {
    std::vector<std::string> out;
    for (int32_t i : OutputFields()) {
        const TZDBAOField& f = Fields[size_t(i)];
        out.push_back(f.DisplayName.empty() ? f.Name : f.DisplayName);
    }
    return out;
}

// True when the field's input is the side of an outer join that has no row for the current pair.
bool TZDBAO::nullSide(const TZDBAO* source) const {
    return (LeftRowIsNull && source == left_.get()) || (RightRowIsNull && source == right_.get());
}

// Sources are checked in this order: a row being filtered, kept rows, expression, snapshot, input
// operator, direct scan, table. A row being filtered is read before the hidden check, so a filter
// may read hidden columns.
void TZDBAO::GetFieldValue(TZDBVariant& value, int32_t n, bool allowHidden) {
    if (n < 0 || n >= FieldCount()) raise(10307, kInvalidFieldNo, {n, FieldCount()});
    // Every path that gives a value copies it over value's own block (reused when the size
    // fits); the others leave an untyped NULL.
    if (currentRow_) {
        CopyValue(value, (*currentRow_)[size_t(n)]);
        return;
    }
    TZDBAOField& f = Fields[size_t(n)];
    if (!f.Expression && !f.SourceTable && !f.SourceOperator)
        raise(10309, "Invalid field link: table name = %s, FieldNo = %d", {TableName, n});
    if (f.Hidden && !allowHidden) raise(10310, kHiddenField, {TableName, f.Name, f.DisplayName, n});
    if (rowsKept_) {
        if (keptAt_ < keptRows_.size()) {
            TZDBVariant held;
            TZDBRowStore::Value(keptRows_[keptAt_], n, held);
            CopyValue(value, held);
        } else {
            value.Clear(0);
        }
        return;
    }
    if (f.Expression) {
        if (TZDBVariant* r = f.Expression->GetValue(true))
            CopyValue(value, *r);
        else
            value.Clear(0);
        return;
    }
    if (snapshot_) {
        CopyValue(value, (*snapshot_)[size_t(n)]);
        return;
    }
    if (f.SourceOperator) {
        if (nullSide(f.SourceOperator)) return value.Clear(0);
        if (heldRow_ && f.SourceOperator == heldSide_) {
            if (size_t(f.SourceFieldNo) < heldRow_->size())
                CopyValue(value, (*heldRow_)[size_t(f.SourceFieldNo)]);
            else
                value.Clear(0);
            return;
        }
        f.SourceOperator->GetFieldValue(value, f.SourceFieldNo, true);
        return;
    }
    // An empty table (Bof and Eof together) gives NULL rather than a field read.
    if (direct_ && f.SourceTable == direct_->Table()) return direct_->Read(f.SourceFieldNo, value);
    if (f.SourceTable->Bof() && f.SourceTable->Eof()) return value.Clear(0);
    readTableField(*f.SourceTable, f.SourceFieldNo, value);
}

// Used when an expression reads this operator's fields; hidden fields are always allowed.
void TZDBAO::GetFieldValue(int32_t fieldNo, const void*, TZDBVariant& value) {
    GetFieldValue(value, fieldNo, true);
}

TZDBDataType TZDBAO::GetFieldDataType(int32_t n) {
    if (n < 0 || n >= FieldCount()) raise(10376, kInvalidFieldNo, {n, FieldCount()});
    return Fields[size_t(n)].DataType;
}

int32_t TZDBAO::GetFieldSize(int32_t n) {
    if (n < 0 || n >= FieldCount()) raise(10377, kInvalidFieldNo, {n, FieldCount()});
    return Fields[size_t(n)].Size;
}

int32_t TZDBAO::GetFieldPrecision(int32_t n) {
    if (n < 0 || n >= FieldCount()) raise(10378, kInvalidFieldNo, {n, FieldCount()});
    return Fields[size_t(n)].Precision;
}

// Builds the reference name, for example the mark followed by "12" for field 12. referencedField
// parses such a name back.
std::string TZDBAO::FieldReference(int32_t n) {
    return kFieldReferenceMark + std::to_string(n);
}

// Accepts only the mark followed by digits naming an existing field. For "<mark>123" with
// FieldCount 5, n grows 1, 12, and then 12 > 5 returns -1 before the next digit; this also keeps n
// from overflowing.
int32_t TZDBAO::referencedField(std::string_view name) const {
    if (name.size() < 2 || name[0] != kFieldReferenceMark[0]) return -1;
    int32_t n = 0;
    for (char c : name.substr(1)) {
        if (c < '0' || c > '9' || n > FieldCount()) return -1;
        n = n * 10 + (c - '0');
    }
    return n < FieldCount() ? n : -1;
}

// A field reference wins. Otherwise the first field whose Name or DisplayName matches
// case-insensitively is taken. n is left untouched when nothing matches.
bool TZDBAO::FindFieldByName(const std::string& name, int32_t& n) const {
    if (const int32_t m = referencedField(name); m >= 0) {
        n = m;
        return true;
    }
    std::string upper = plat::UpperCase(name);
    for (int32_t i = 0; i < FieldCount(); ++i) {
        const TZDBAOField& f = Fields[size_t(i)];
        if (plat::UpperCase(f.Name) == upper ||
            (!f.DisplayName.empty() && plat::UpperCase(f.DisplayName) == upper)) {
            n = i;
            return true;
        }
    }
    return false;
}

// upperQualifier must already be upper case.
bool TZDBAO::NamedBy(const std::string& upperQualifier) const {
    // A table given an alias is called by its alias alone, so that the same table read twice
    // (a self-join, a subquery over the enclosing query's table) keeps its two names apart.
    if (!TableAlias.empty()) return plat::UpperCase(TableAlias) == upperQualifier;
    return !TableName.empty() && plat::UpperCase(TableName) == upperQualifier;
}

// An empty qualifier matches every field. Table nodes and derived tables answer only to their own
// name. Other operators ask the field's input, or, once materialised, the Qualifiers saved from
// it.
bool TZDBAO::Qualifies(int32_t n, const std::string& upperQualifier) const {
    if (upperQualifier.empty()) return true;
    if (NamedBy(upperQualifier)) return true;
    if (IsTableNode || IsDerivedTable) return false;
    const TZDBAOField& f = Fields[size_t(n)];
    if (f.SourceOperator && f.SourceOperator != this)
        return f.SourceOperator->Qualifies(f.SourceFieldNo, upperQualifier);
    // A field of an input that has gone keeps the names its rows were known by.
    return std::find(f.Qualifiers.begin(), f.Qualifiers.end(), upperQualifier) != f.Qualifiers.end();
}

// Collects upper-case names into out without duplicates. A derived table adds only its own name,
// which hides the names used inside it.
void TZDBAO::collectQualifiers(int32_t n, std::vector<std::string>& out) const {
    auto add = [&](const std::string& name) {
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    };
    add(plat::UpperCase(TableAlias.empty() ? TableName : TableAlias));
    if (IsDerivedTable) return;
    const TZDBAOField& f = Fields[size_t(n)];
    for (const std::string& q : f.Qualifiers)
        add(q);
    if (!IsTableNode && f.SourceOperator && f.SourceOperator != this)
        f.SourceOperator->collectQualifiers(f.SourceFieldNo, out);
}

// A field reference is honoured only without a table name; otherwise the first field matching both
// name and qualifier is returned, or -1.
int32_t TZDBAO::LookupField(std::string_view tableName, std::string_view name, bool onlyVisible) const {
    if (const int32_t m = referencedField(name); m >= 0 && tableName.empty()) return m;
    std::string upper = plat::UpperCase(name);
    std::string qualifier = plat::UpperCase(tableName);
    for (int32_t i = 0; i < FieldCount(); ++i) {
        if (onlyVisible && Fields[size_t(i)].Hidden) continue;
        if (NameMatches(i, upper) && Qualifies(i, qualifier)) return i;
    }
    return -1;
}

// The recursion stops at a column computed by this operator, whose SourceOperator is this.
bool TZDBAO::NameMatches(int32_t n, const std::string& upperName) const {
    const TZDBAOField& f = Fields[size_t(n)];
    if (plat::UpperCase(f.Name) == upperName ||
        (!f.DisplayName.empty() && plat::UpperCase(f.DisplayName) == upperName))
        return true;
    // A column renamed here (K_1) is still found by its input's name.
    return f.SourceOperator && f.SourceOperator != this &&
           f.SourceOperator->NameMatches(f.SourceFieldNo, upperName);
}

// Once rows are kept, the marks saved from that run decide. A column copied from a computed one
// here (SourceOperator == this) counts as supplied.
bool TZDBAO::Supplied(int32_t n) const {
    const TZDBAOField& f = Fields[size_t(n)];
    if (rowsKept_ && !keptColumns_.empty()) return keptColumns_[size_t(n)] != 0;
    if (f.Expression || f.SourceTable) return true;
    // A column of an input that materialised without it (nobody required it) has no value.
    if (f.SourceOperator && f.SourceOperator != this) return f.SourceOperator->Supplied(f.SourceFieldNo);
    return f.SourceOperator != nullptr;
}

// The early return stops the walk at fields already marked, so each chain down the inputs is
// marked once.
void TZDBAO::Require(int32_t n) {
    TZDBAOField& f = Fields[size_t(n)];
    if (f.Required) return;
    f.Required = 1;
    // (A computed column names this operator as its source, without a field.)
    if (f.SourceOperator && f.SourceFieldNo >= 0) f.SourceOperator->Require(f.SourceFieldNo);
}

// Looks up hidden fields too. The const_cast is needed because binding marks the column as
// required along its whole chain of inputs.
bool TZDBAO::FindField(std::string_view tableName, std::string_view fieldName,
                       TZDBExprFieldInfo& info) const {
    int32_t n = LookupField(tableName, fieldName, false);
    if (n < 0) return false;
    // Binding an expression is what makes an input's column needed.
    const_cast<TZDBAO*>(this)->Require(n);
    const TZDBAOField& f = Fields[size_t(n)];
    info.FieldNo = n;
    info.DataType = f.DataType;
    info.BaseType = DataTypeToBaseType(f.DataType);
    info.Size = f.Size;
    info.Precision = f.Precision;
    return true;
}

// Returns how many fields match, but for a single name takes only the first of them. For `*` it
// takes every field that qualifies, skipping computed columns when a table name is given (T.*). A
// table node named otherwise matches nothing at once.
int32_t TZDBAO::FindFields(const std::string& name, const std::string& tableName, bool onlyVisible,
                           bool keepHidden, std::vector<int32_t>* found, bool unhide) {
    std::string qualifier = plat::UpperCase(tableName);
    if (IsTableNode && !qualifier.empty() && !NamedBy(qualifier)) return 0;
    // take records a field once, makes it visible when unhide is set and keepHidden is not, and
    // marks it required.
    auto take = [&](int32_t i) {
        if (found && std::find(found->begin(), found->end(), i) == found->end()) found->push_back(i);
        if (unhide && !keepHidden) Fields[size_t(i)].Hidden = 0;
        Require(i);
    };
    int32_t count = 0;
    if (name == "*") {
        for (int32_t i = 0; i < FieldCount(); ++i) {
            if (Fields[size_t(i)].Expression && !qualifier.empty()) continue;
            if (!Qualifies(i, qualifier) || (onlyVisible && Fields[size_t(i)].Hidden)) continue;
            take(i);
            ++count;
        }
        return count;
    }
    std::string upper = plat::UpperCase(name);
    int32_t first = -1;
    for (int32_t i = 0; i < FieldCount(); ++i) {
        if (onlyVisible && Fields[size_t(i)].Hidden) continue;
        if (!NameMatches(i, upper) || !Qualifies(i, qualifier)) continue;
        ++count;
        if (first < 0) first = i;
    }
    if (first >= 0) take(first);
    return count;
}

// The new field links to the input column and copies its type and blob settings. It is neither
// required nor given a display name or qualifiers.
TZDBAOField& TZDBAO::AddFieldFrom(TZDBAO& input, int32_t n, bool hidden) {
    const TZDBAOField& src = input.Fields[size_t(n)];
    TZDBAOField f;
    f.Name = src.Name;
    f.DataType = src.DataType;
    f.Size = src.Size;
    f.Precision = src.Precision;
    f.BlobCompressionAlgorithm = src.BlobCompressionAlgorithm;
    f.BlobCompressionMode = src.BlobCompressionMode;
    f.BlobBlockSize = src.BlobBlockSize;
    f.SourceOperator = &input;
    f.SourceFieldNo = n;
    f.Hidden = hidden ? 1 : 0;
    Fields.push_back(std::move(f));
    return Fields.back();
}

// The expression is bound before its type, size and precision are read from it. The new field is
// appended to Projection.
void TZDBAO::AddExpressionField(std::unique_ptr<TZDBExpression> expr, const std::string& name) {
    expr->Bind(this, EnclosingRows);
    TZDBAOField f;
    f.Name = name;
    f.DisplayName = name;
    f.DataType = expr->GetDataType();
    f.Size = expr->GetDataSize();
    f.Precision = expr->GetPrecision();
    f.SourceOperator = this;
    f.OwnsExpression = 1;
    f.IsAggregate = expr->IsAggregated() ? 1 : 0;
    f.Expression = std::move(expr);
    Fields.push_back(std::move(f));
    HasExpressionFields = 1;
    Projection.push_back(FieldCount() - 1);
}

// Each item either adds a computed column or resolves names through FindFields; an item that finds
// nothing raises 10305.
void TZDBAO::SetSelectList(TZDBFields& items, bool distinct) {
    Projection.clear();
    bool any = false;
    // Every item is resolved before any gets its title, so that an alias never captures a
    // later item of the same list (K AS S, S).
    std::vector<std::vector<int32_t>> resolved(items.Items.size());
    std::vector<bool> computed(items.Items.size());
    for (size_t i = 0; i < items.Items.size(); ++i) {
        TZDBFieldItem& item = items.Items[i];
        any = true;
        std::string name = item.IsAll ? "*" : item.FieldName;
        if (item.IsExpression && item.Expression) {
            std::string fieldName = item.Alias.empty() ? ExpressionName() : item.Alias;
            AddExpressionField(std::move(item.Expression), fieldName);
            resolved[i].push_back(FieldCount() - 1);
            computed[i] = true;
            // The projection entry added by AddExpressionField is taken back here, so the second
            // pass puts it in list order.
            Projection.pop_back();
            continue;
        }
        int32_t count = FindFields(name, item.TableName, false, false, &resolved[i], true);
        if (count == 0) raise(10305, "Cannot find field %s", {name});
    }
    // For "K AS S, S" the first pass found K and S by their own names. Only now does K get the
    // display name S, after S has already been resolved to its own column.
    for (size_t i = 0; i < items.Items.size(); ++i) {
        const TZDBFieldItem& item = items.Items[i];
        const bool all = item.IsAll != 0;
        const std::string name = all ? "*" : item.FieldName;
        for (int32_t n : resolved[i]) {
            if (computed[i]) {
                Projection.push_back(n);
                continue;
            }
            // Each item is a column of its own: a field already shown gets a second column, also
            // when a "*" shows it again, so that each column has a name of its own to be found by.
            if (std::find(Projection.begin(), Projection.end(), n) != Projection.end())
                n = addRepeatedField(n);
            Projection.push_back(n);
            // Fields shown through `*` keep their display names; a named item shows its alias, or
            // the name as written.
            if (!all) Fields[size_t(n)].DisplayName = item.Alias.empty() ? name : item.Alias;
        }
    }
    // An empty list projects every field, as `*` would.
    if (!any) {
        std::vector<int32_t> found;
        FindFields("*", "", false, false, &found, true);
        Projection = found;
    }
    // Any projected column still without a title shows its Name.
    for (int32_t n : Projection)
        if (Fields[size_t(n)].DisplayName.empty()) Fields[size_t(n)].DisplayName = Fields[size_t(n)].Name;
    if (distinct) SetDistinctProjection();
    SelectListSet = 1;
}

// Appends a field that reads the same value as field n. It is marked required so that
// materialising stores it.
int32_t TZDBAO::addRepeatedField(int32_t n) {
    TZDBAOField copy;
    {
        const TZDBAOField& f = Fields[size_t(n)];
        copy.DataType = f.DataType;
        copy.Size = f.Size;
        copy.Precision = f.Precision;
        copy.BlobCompressionAlgorithm = f.BlobCompressionAlgorithm;
        copy.BlobCompressionMode = f.BlobCompressionMode;
        copy.BlobBlockSize = f.BlobBlockSize;
        copy.Qualifiers = f.Qualifiers;
        if (f.SourceTable || (f.SourceOperator && f.SourceOperator != this)) {
            copy.SourceTable = f.SourceTable;
            copy.SourceOperator = f.SourceOperator;
            copy.SourceFieldNo = f.SourceFieldNo;
        } else {
            // A column computed here is read through the column that computes it.
            copy.SourceOperator = this;
            copy.SourceFieldNo = n;
        }
        // A name of its own: the field's name followed by "_" and the smallest free number.
        std::string base = f.Name;
        // Takes the first free suffix: with K_1 already taken, the copy of K is named K_2.
        for (int k = 1;; ++k) {
            copy.Name = base + "_" + std::to_string(k);
            int32_t taken = -1;
            if (!FindFieldByName(copy.Name, taken)) break;
        }
    }
    Fields.push_back(std::move(copy));
    Require(FieldCount() - 1);
    return FieldCount() - 1;
}

// Projects the visible fields and renames them apart, so that DISTINCT can list them by name.
void TZDBAO::ProjectAllFields(bool distinct) {
    Projection.clear();
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (!Fields[size_t(i)].Hidden) Projection.push_back(i);
    // Columns of one title (an item repeated, or an alias equal to another item's name) are
    // told apart by their names.
    AssignUniqueNames([this](int32_t i) { return Fields[size_t(i)].Name; });
    std::vector<std::string> names;
    for (int32_t n : Projection) {
        Fields[size_t(n)].DisplayName = Fields[size_t(n)].Name;
        names.push_back(Fields[size_t(n)].Name);
    }
    if (distinct) SetDistinct(joinNames(names));
    SelectListSet = 1;
}

// Lists the columns by field reference rather than by title, so that two columns shown under one
// title still resolve to two field numbers.
void TZDBAO::SetDistinctProjection() {
    std::vector<std::string> names;
    for (int32_t n : Projection)
        names.push_back(FieldReference(n));
    SetDistinct(joinNames(names));
}

// Names that match no field are skipped silently, yet Distinct is still set whenever the list held
// any name. DistinctFields keeps the list as given.
void TZDBAO::SetDistinct(const std::string& fieldList) {
    std::vector<std::string> names = splitNames(fieldList);
    DistinctFieldNos.clear();
    for (const std::string& name : names) {
        int32_t n = -1;
        if (FindFieldByName(name, n)) DistinctFieldNos.push_back(n);
    }
    Distinct = names.empty() ? 0 : 1;
    DistinctFields = fieldList;
}

// DESC and NO_CASE are matched to the ORDER BY names case-insensitively. Fields "A;B" with
// descFields "b" give A ASC and B DESC.
void TZDBAO::SetOrderBy(const std::string& fields, const std::string& descFields,
                        const std::string& noCaseFields) {
    OrderByFields = splitNames(fields);
    std::vector<std::string> desc, nocase;
    for (const std::string& n : splitNames(descFields))
        desc.push_back(plat::UpperCase(n));
    for (const std::string& n : splitNames(noCaseFields))
        nocase.push_back(plat::UpperCase(n));
    OrderByDirections.clear();
    OrderByCases.clear();
    for (const std::string& f : OrderByFields) {
        OrderByDirections.push_back(listed(desc, f) ? "DESC" : "ASC");
        OrderByCases.push_back(listed(nocase, f) ? "NO_CASE" : "CASE");
    }
}

// Does nothing once DISTINCT or ORDER BY is set. A negative firstRow starts at row 1.
void TZDBAO::SetTopRowCount(int64_t firstRow, int64_t rowCount) {
    if (Distinct || !OrderByFields.empty()) return;
    RowLimit = rowCount;
    FirstRow = firstRow >= 0 ? firstRow : 1;
}

// A null condition is ignored. The first becomes the filter, and later ones are handed to it
// through Filter->AddCondition.
void TZDBAO::AddCondition(std::unique_ptr<TZDBExpression> expr) {
    if (!expr) return;
    if (!Filter)
        Filter = std::move(expr);
    else
        Filter->AddCondition(*expr);
}

// Only stored here; createResultTable reads these values when it builds the table.
void TZDBAO::SetIntoTable(bool inMemory, bool immediate, const std::string& databaseName,
                          const std::string& tableName) {
    IntoInMemory = inMemory ? 1 : 0;
    IntoImmediate = immediate ? 1 : 0;
    IntoDatabaseName = databaseName;
    IntoTableName = tableName;
}

// A leaf takes lock type 1 with 2 tries 20 apart, and an inactive leaf reports false. An inner
// node locks both inputs even when the left one fails, because the call comes before `&& ok`.
bool TZDBAO::LockTables() {
    if (IsTableNode) {
        TZDBTable& table = *leafTable();
        if (!table.Active() || !table.Handle()) return false;
        TablesLocked = table.Handle()->LockTable(1, 2, true, 20) ? 1 : 0;
        return TablesLocked != 0;
    }
    bool ok = true;
    if (left_) ok = left_->LockTables() && ok;
    if (right_) ok = right_->LockTables() && ok;
    return ok;
}

// A leaf that holds no lock reports success without touching its table.
bool TZDBAO::UnlockTables() {
    if (IsTableNode) {
        if (!TablesLocked) return true;
        TZDBTable& table = *leafTable();
        if (!table.Active() || !table.Handle()) return false;
        TablesLocked = table.Handle()->UnlockTable(1) ? 0 : 1;
        return TablesLocked == 0;
    }
    bool ok = true;
    if (left_) ok = left_->UnlockTables() && ok;
    if (right_) ok = right_->UnlockTables() && ok;
    return ok;
}

void TZDBAO::OpenTables() {
    if (IsTableNode) {
        // Nothing is read before the plan holds its read locks.
        leafTable()->OpenUnread();
        return;
    }
    if (left_) left_->OpenTables();
    if (right_) right_->OpenTables();
}

// Marks the whole subtree: rows stay in keptStore_, and filter, order and limits survive for the
// next run.
void TZDBAO::KeepForRerun() {
    keep_ = true;
    if (left_) left_->KeepForRerun();
    if (right_) right_->KeepForRerun();
}

// Marks the whole subtree to keep its rows in memory for the operator above instead of building a
// result table.
void TZDBAO::HoldRowsForParent() {
    hold_ = true;
    if (left_) left_->HoldRowsForParent();
    if (right_) right_->HoldRowsForParent();
}

// A kept node keeps its rows and stops the walk, so its inputs keep theirs too.
void TZDBAO::releaseHeldRows() {
    if (keep_) return;
    if (rowsKept_) {
        keptRows_ = {};
        keptAt_ = 0;
        keptStore_.Clear();
    }
    if (left_) left_->releaseHeldRows();
    if (right_) right_->releaseHeldRows();
}

// Lets the subtree run again: kept rows and column marks are dropped. Materialized and any result
// table are not reset here.
void TZDBAO::Rewind() {
    ran_ = false;
    rowsKept_ = false;
    keptRows_.clear();
    keptColumns_.clear();
    keptAt_ = 0;
    if (left_) left_->Rewind();
    if (right_) right_->Rewind();
    if (!IsTableNode) return;
    // The table's filter may read the enclosing row: the records it chose are forgotten.
    TZDBTable& table = *leafTable();
    // Setting the filter text again makes the leaf table choose its records afresh on the next
    // read.
    if (TZDBLocalCursor* cursor = table.Handle()) table.SetFilterExpression(cursor->FilterExpression2);
}

void TZDBAO::BindFilter(IZDBExprFieldSource* outerA) {
    if (!Filter) return;
    // A kept plan run again binds the same names to the same operators: once is enough.
    const BoundFilter now{Filter.get(), Filter->Root.get(), outerA};
    if (keep_ && bound_ == now) return;
    Filter->Bind(this, outerA);
    bound_ = now;
}

// Runs at most once until Rewind. Inputs run first and are never asked for live results. A leaf
// stops after binding its filter.
void TZDBAO::Run(bool requestLive, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB) {
    if (ran_) return;
    ran_ = true;
    RequestLive = requestLive ? 1 : 0;
    BindFilter(outerA);
    if (left_) left_->Run(false, outerA, outerB);
    if (right_) right_->Run(false, outerA, outerB);
    if (!left_ && !right_) return;
    // A held input that is read once and can stream is not collected; it only marks the columns
    // the reader's pass will ask for.
    if (readOnce_ && hold_ && !keep_ && CanStream()) {
        markNeeded(); // the reader's pass reads these
        return;
    }
    Materialize();
}

TZDBAORow TZDBAO::ReadRow() {
    TZDBAORow row;
    ReadRow(row);
    return row;
}

void TZDBAO::ReadRow(TZDBAORow& row) {
    // A row read before gives its place: the same fields are read each time.
    row.resize(Fields.size());
    for (int32_t i = 0; i < FieldCount(); ++i) {
        if (!Needed(i) || !Supplied(i)) continue; // a column no operator above asked for
        GetFieldValue(row[size_t(i)], i, true);
        // A value that only refers to memory elsewhere is copied into one of its own, so the row
        // outlives the read position.
        if (!row[size_t(i)].IsReference()) continue;
        TZDBVariant own;
        own.Assign(row[size_t(i)], true);
        row[size_t(i)] = std::move(own);
    }
}

bool TZDBAO::RowPasses(const TZDBAORow& row) {
    if (!Filter || Filter->IsEmptyCondition()) return true;
    // The ValueScope points currentRow_ at the row only while the filter runs, so the filter's
    // field reads take the row's values.
    plat::ValueScope<const TZDBAORow*> reading(currentRow_, &row);
    return Filter->GetBooleanValue();
}

TZDBAO& TZDBAO::rowSource() {
    TZDBAO* source = this;
    // Follows unmaterialised streaming inputs down to the operator whose scan actually produces
    // the rows.
    for (TZDBAO* in; !source->Materialized && (in = source->streamInput());)
        source = in;
    return *source;
}

void TZDBAO::CollectRows(TZDBRowStore& rows) {
    // The direct scan, if one can start, lasts for this one pass over the rows.
    DirectScanScope direct(rowSource());
    TZDBAORow row;
    for (First(); !Eof(); Next()) {
        ReadRow(row);
        // One row buffer is reused for every read; the store keeps what it is given.
        if (RowPasses(row)) rows.push_back(row);
    }
}

// A name "T.K" is split at its last dot into table and column. An unknown name raises 10305 when
// strict and is skipped otherwise. Direction and case flags share the names' index.
std::vector<TZDBAO::SortKey> TZDBAO::sortKeys(bool strict) const {
    std::vector<SortKey> keys;
    for (size_t i = 0; i < OrderByFields.size(); ++i) {
        const std::string& name = OrderByFields[i];
        size_t dot = name.rfind('.');
        int32_t n = dot == std::string::npos ? LookupField("", name, false)
                                             : LookupField(name.substr(0, dot), name.substr(dot + 1), false);
        if (n < 0) {
            if (!strict) continue;
            raise(10305, "Cannot find field %s", {name});
        }
        keys.push_back({n, OrderByDirections[i] == "DESC", OrderByCases[i] == "NO_CASE"});
    }
    return keys;
}

// A column is needed if required, shown, used by DISTINCT or used as a sort key; unknown sort
// names are skipped here.
void TZDBAO::markNeeded() {
    needed_.assign(Fields.size(), 0);
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (Fields[size_t(i)].Required) needed_[size_t(i)] = 1;
    for (int32_t n : OutputFields())
        needed_[size_t(n)] = 1;
    for (int32_t n : DistinctFieldNos)
        needed_[size_t(n)] = 1;
    for (const SortKey& k : sortKeys(false))
        needed_[size_t(k.field)] = 1;
}

// Sorts pointers to packed rows. Each row starts with its value count, and its values begin at
// offset 4.
void TZDBAO::sortRows(std::vector<const std::byte*>& rows) {
    if (OrderByFields.empty()) return;
    const std::vector<SortKey> keys = sortKeys(true);
    if (keys.empty() || rows.size() < 2) return;
    // The sort values of each row, found in the packed row once and laid out row after row:
    // the comparisons read them where they are, without walking rows or filling variants.
    struct KeyValue {
        const std::byte* data = nullptr; // nullptr for NULL
        int32_t size = 0;
        TZDBBaseDataType type = 0;
    };
    const size_t width = keys.size();
    int32_t last = 0;
    for (const SortKey& k : keys)
        last = std::max(last, k.field);
    std::vector<KeyValue> values(rows.size() * width);
    std::vector<PackedValue> columns(size_t(last) + 1);
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::byte* row = rows[i];
        const uint32_t count = packedCount(row);
        size_t at = 4;
        // Packed values are decoded one after another, each from where the last ended, and only up
        // to the last sort column.
        for (uint32_t c = 0; c <= uint32_t(last) && c < count; ++c)
            at = decodePacked(row, at, columns[c]);
        for (size_t j = 0; j < width; ++j) {
            const int32_t c = keys[j].field;
            KeyValue& v = values[i * width + j];
            // A row with fewer values than the key column leaves that key as a NULL of type 0.
            if (c < 0 || uint32_t(c) >= count) continue; // a NULL without type
            const PackedValue& p = columns[size_t(c)];
            v.type = p.type;
            if (!p.null) v.data = row + p.dataAt, v.size = p.size;
        }
    }
    // A text key with few distinct values (a host, a folder) is compared once per pair of
    // distinct values: each row's value is replaced by its rank among them (0 for NULL), so
    // that the row comparisons of that key compare two integers. Values that compare equal
    // share a rank.
    std::vector<uint32_t> ranks;
    std::vector<uint8_t> ranked(width, 0);
    constexpr size_t kRankedRows = 64;
    // Ranking applies to a key only with at least 64 rows and at most a quarter as many distinct
    // texts. For 1000 rows, 30 distinct values are ranked, but counting stops at 251 and that key
    // is compared value by value.
    const size_t mostDistinct = rows.size() / 4;
    for (size_t j = 0; j < width && rows.size() >= kRankedRows; ++j) {
        TZDBBaseDataType type = 0;
        bool oneType = true;
        // A key that mixes value types, or whose values are not text, is not ranked.
        for (size_t i = 0; i < rows.size() && oneType; ++i) {
            const KeyValue& v = values[i * width + j];
            if (!v.data) continue;
            if (type == 0) type = v.type;
            oneType = v.type == type;
        }
        if (!oneType || !IsStringBaseType(type)) continue;
        std::unordered_map<std::string_view, uint32_t> distinct;
        std::vector<uint32_t> of(rows.size(), 0); // 1 + the row's distinct value, 0 for NULL
        std::vector<const KeyValue*> found;
        for (size_t i = 0; i < rows.size() && found.size() <= mostDistinct; ++i) {
            const KeyValue& v = values[i * width + j];
            if (!v.data) continue;
            auto [at, added] =
                distinct.try_emplace(std::string_view(reinterpret_cast<const char*>(v.data), size_t(v.size)),
                                     uint32_t(found.size()));
            if (added) found.push_back(&v);
            of[i] = at->second + 1;
        }
        if (found.size() > mostDistinct) continue;
        const bool noCase = keys[j].noCase;
        auto compare = [&](const KeyValue* a, const KeyValue* b) {
            return CompareValuesSized(a->data, a->size, type, false, b->data, b->size, type, false, noCase,
                                      -1);
        };
        std::vector<uint32_t> byValue(found.size());
        for (uint32_t d = 0; d < byValue.size(); ++d)
            byValue[d] = d;
        std::sort(byValue.begin(), byValue.end(),
                  [&](uint32_t x, uint32_t y) { return compare(found[x], found[y]) == cmpLess; });
        std::vector<uint32_t> rankOf(found.size());
        uint32_t rank = 0;
        for (size_t d = 0; d < byValue.size(); ++d) {
            // Ranks are dense and start at 1, leaving 0 to NULL, which sorts first. Under NO_CASE
            // the values "A", "a" and "b" get ranks 1, 1 and 2.
            if (d == 0 || compare(found[byValue[d - 1]], found[byValue[d]]) != cmpEqual) ++rank;
            rankOf[byValue[d]] = rank;
        }
        if (ranks.empty()) ranks.assign(rows.size() * width, 0);
        for (size_t i = 0; i < rows.size(); ++i)
            ranks[i * width + j] = of[i] == 0 ? 0 : rankOf[of[i] - 1];
        ranked[j] = 1;
    }
    std::vector<uint32_t> order(rows.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // stable_sort keeps rows with equal keys in the order they were collected.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        const KeyValue* a = &values[size_t(x) * width];
        const KeyValue* b = &values[size_t(y) * width];
        for (size_t j = 0; j < width; ++j) {
            if (ranked[j]) {
                const uint32_t ra = ranks[size_t(x) * width + j], rb = ranks[size_t(y) * width + j];
                if (ra == rb) continue;
                // Descending keys flip the result of the rank comparison.
                return (ra < rb) != keys[j].desc;
            }
            // As the values' own comparison: NULL first, equal to NULL.
            const uint8_t r = NullsFirstOrder(
                CompareValuesSized(a[j].data, a[j].size, a[j].type, a[j].data == nullptr, b[j].data,
                                   b[j].size, b[j].type, b[j].data == nullptr, keys[j].noCase, -1));
            if (r == cmpEqual) continue;
            return (r == cmpLess) != keys[j].desc;
        }
        // Rows equal on every key are not ordered, which the stable sort keeps in collected order.
        return false;
    });
    std::vector<const std::byte*> sorted(rows.size());
    for (size_t i = 0; i < order.size(); ++i)
        sorted[i] = rows[order[i]];
    rows = std::move(sorted);
}

void TZDBAO::Materialize() {
    // A second call on a materialised operator keeps its answer.
    if (Materialized && answer_) return;
    markNeeded();
    TZDBRowStore local;
    // Kept or held operators fill their own store so the rows outlive this call; others use a
    // local store that goes with the call.
    TZDBRowStore& store = keep_ || hold_ ? keptStore_ : local;
    store.Rewind();
    // Equal rows are dropped as they come (the first of them stays).
    store.KeepDistinct(Distinct != 0, DistinctFieldNos);
    CollectRows(store);
    // The inputs' rows are copied; what they held in memory goes now, before the result grows.
    if (!keep_)
        for (TZDBAO* input : {left_.get(), right_.get()})
            if (input) input->releaseHeldRows();
    // The columns' marks change places: each run marks into the room the one before used.
    keptColumns_.swap(needed_);
    needed_.clear();
    std::vector<const std::byte*> rows = store.TakeRows();
    store.KeepDistinct(false);
    sortRows(rows);
    // FirstRow counts from 1 and a negative value is unset. FirstRow 3 with RowLimit 2 over 10
    // rows drops 2 rows and keeps the 3rd and 4th.
    if (FirstRow > 1 || RowLimit >= 0) {
        size_t skip = FirstRow > 1 ? size_t(std::min<int64_t>(FirstRow - 1, int64_t(rows.size()))) : 0;
        rows.erase(rows.begin(), rows.begin() + ptrdiff_t(skip));
        if (RowLimit >= 0 && int64_t(rows.size()) > RowLimit) rows.resize(size_t(RowLimit));
    }
    std::vector<int32_t> columns = OutputFields();
    // A hidden output column raises 10312 rather than being stored.
    for (int32_t n : columns)
        if (Fields[size_t(n)].Hidden)
            raise(10312, kHiddenField, {TableName, Fields[size_t(n)].Name, Fields[size_t(n)].DisplayName, n});
    if (keep_ || hold_) {
        // The rows stay in the store; a kept plan keeps its inputs, conditions and row limit
        // for the next run, a held one is done with them as with a result table.
        keptRows_ = std::move(rows);
        keptAt_ = 0;
        rowsKept_ = true;
        if (!keep_) appliedToRows();
        return;
    }
    // Required columns that are not shown are stored after the output columns, so expressions
    // above can still read them.
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (Fields[size_t(i)].Required && std::find(columns.begin(), columns.end(), i) == columns.end())
            columns.push_back(i);
    // Rows whose values nobody reads (COUNT(*) over a join) still need a column to be stored.
    for (int32_t i = 0; columns.empty() && i < FieldCount(); ++i)
        if (Supplied(i)) columns.push_back(i);
    // The table is built, filled, and then the fields are re-pointed to it, in that order.
    createResultTable(columns);
    fillResultTable(rows, columns);
    switchToResultTable(columns);
}

// An INTO table is dropped first unless a live, immediate result was asked for. Otherwise names
// TEMPORARY_TABLE_ plus a unique part are drawn until one does not exist yet.
void TZDBAO::createResultTable(const std::vector<int32_t>& columns) {
    dropResultTable();
    resultTable_ = std::make_unique<TZDBTable>();
    TZDBTable& t = *resultTable_;
    t.SetSessionName(SessionName);
    if (!IntoTableName.empty()) {
        t.SetDatabaseName(IntoDatabaseName);
        t.SetInMemory(IntoInMemory != 0);
        t.SetTableName(IntoTableName);
        if (!(RequestLive && IntoImmediate) && t.Exists()) t.DeleteTable();
    } else {
        t.SetTemporary(true);
        t.SetInMemory(false);
        do {
            t.SetTableName(MakeUniqueName("TEMPORARY_TABLE_"));
        } while (t.Exists());
    }
    std::vector<std::string> taken;
    for (int32_t n : columns) {
        const TZDBAOField& f = Fields[size_t(n)];
        std::string name = f.Name.empty() ? ExpressionName() : f.Name;
        std::string candidate = name;
        // Suffixes replace one another: three columns named K become K, K_1 and K_2.
        for (int k = 1; listed(taken, candidate); ++k)
            candidate = name + "_" + std::to_string(k);
        taken.push_back(plat::UpperCase(candidate));
        TZDBDataType type = storedType(f.DataType);
        plat::TFieldType ft = DataTypeToFrameworkType(type);
        int32_t size = 0;
        // Text and byte columns of unknown size get 255; other types take no size.
        if (IsStringDataType(type) || IsBytesDataType(type)) size = f.Size > 0 ? f.Size : 255;
        t.FieldDefs().Add(candidate, ft, size, false);
    }
    t.CreateTable();
    t.Open();
}

// Result column c takes value columns[c] of each unpacked row. AppendValues is tried first, and a
// row it refuses is written field by field. A failed post cancels the record and rethrows.
void TZDBAO::fillResultTable(const std::vector<const std::byte*>& rows, const std::vector<int32_t>& columns) {
    TZDBTable& t = *resultTable_;
    TZDBAORow row;
    std::vector<const TZDBVariant*> values(columns.size());
    for (const std::byte* packed : rows) {
        TZDBRowStore::Unpack(packed, row);
        for (size_t c = 0; c < columns.size(); ++c)
            values[c] = &row[size_t(columns[c])];
        if (t.AppendValues(values)) continue;
        t.Append();
        try {
            for (size_t c = 0; c < columns.size(); ++c)
                writeTableField(t.Fields(int(c)), row[size_t(columns[c])]);
            t.Post();
        } catch (...) {
            t.Cancel();
            throw;
        }
    }
}

// Drops the filter, order and row limits once the rows they shaped are stored, since they refer to
// the inputs that are about to go.
void TZDBAO::appliedToRows() {
    // Conditions and order are applied; they referred to the inputs.
    Filter.reset();
    OrderByFields.clear();
    OrderByDirections.clear();
    OrderByCases.clear();
    RowLimit = -1;
    FirstRow = -1;
}

// Qualifiers are collected while the links to the inputs still exist. Then every link and
// expression is cut, and the stored columns point at result table column c. A column not stored
// keeps no link, so Supplied is false for it and reading it raises 10309.
void TZDBAO::switchToResultTable(const std::vector<int32_t>& columns) {
    for (int32_t i = 0; i < FieldCount(); ++i) {
        std::vector<std::string> names;
        collectQualifiers(i, names);
        Fields[size_t(i)].Qualifiers = std::move(names);
    }
    for (TZDBAOField& f : Fields) {
        f.SourceOperator = nullptr;
        f.SourceTable = nullptr;
        f.SourceFieldNo = -1;
        f.Expression.reset();
        f.OwnsExpression = 0;
        f.IsAggregate = 0;
    }
    for (size_t c = 0; c < columns.size(); ++c) {
        TZDBAOField& f = Fields[size_t(columns[c])];
        f.SourceTable = resultTable_.get();
        f.SourceFieldNo = int32_t(c);
    }
    appliedToRows();
    Materialized = 1;
    answer_ = resultTable_.get();
    answer_->First();
    // The inputs go last, after nothing here refers to them.
    left_.reset();
    right_.reset();
}

} // namespace zdb
