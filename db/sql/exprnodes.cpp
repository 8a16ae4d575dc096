/*
 * Evaluates SQL expression trees whose nodes each compute their result into their own Value from
 * the results of their children. Field nodes are tied to a field source by Bind and then read the
 * current record either through a buffer handed down by SetRecordBuffer or through the source's
 * own buffer. Comparisons, three-valued boolean logic (1 true, 0 false, -1 NULL), arithmetic,
 * concatenation and CASE/COALESCE are built on that. Arithmetic takes a fast path for plain
 * numbers and a general TZDBVariant path for dates, times and texts. Type caches such as
 * resultType_ are cleared on Bind, and Prepare only affects fields that are already bound, so the
 * order is Bind, then Prepare, then GetValue or GetTruth for each record.
 */
#include "db/sql/exprnodes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "db/base/errors.h"
#include "db/base/routines.h"
#include "db/base/typeconv.h"
#include "db/sql/exprsubquery.h"
#include "db/storage/metadata.h"
#include "db/storage/record.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// The message shows the operator's text from OperatorName, so an operator that has no entry there
// shows as "unknown"; code selects the node kind that refused the operator.
[[noreturn]] void raiseUnknownOperator(int code, uint8_t op) {
    throw EZDBException::CreateFmt(code, "Unknown operator: '%s'", {std::string(OperatorName(op))});
}

// Every arithmetic domain error and overflow in this file goes through here, so they all share
// code 30128 and differ only in the text passed in.
[[noreturn]] void raiseOverflow(const char* text) {
    throw EZDBException::CreateFmt(30128, "Division error: %s", {std::string(text)});
}

// Folds two comparison codes without the raw NULL codes: NULL first, NULL = NULL.
uint8_t foldNullCode(uint8_t code) {
    // NULL sorts before any value and two NULLs count as equal: a NULL first operand gives
    // cmpLess, a NULL second operand gives cmpGreater, and both NULL gives cmpEqual. All other
    // codes pass through unchanged.
    switch (code) {
    case cmpFirstNull:
        return cmpLess;
    case cmpSecondNull:
        return cmpGreater;
    case cmpBothNull:
        return cmpEqual;
    default:
        return code;
    }
}

// With rawNulls the raw NULL codes reach the caller, so no comparison involving NULL can match
// cmpEqual, cmpLess or cmpGreater. A length of -1, which most callers pass, compares the whole
// values; holds passes a prefix length for partial comparisons.
uint8_t compareVariants(const TZDBVariant& a, const TZDBVariant& b, bool rawNulls, bool caseInsensitive,
                        int32_t length) {
    uint8_t code = CompareValuesSized(a.Data(), a.DataSize(), a.DataType(), a.IsNull(), b.Data(),
                                      b.DataSize(), b.DataType(), b.IsNull(), caseInsensitive, length);
    return rawNulls ? code : foldNullCode(code);
}

// Currency counts as floating here, and loadFloat reads it as an 8-byte double.
bool isFloatBase(TZDBBaseDataType t) {
    return t == bdtSingle || t == bdtDouble || t == bdtCurrency;
}

// Gives the bounds a result of integer type t must fit in before storeInt narrows it. Every type
// not listed, Int64 among them, gets the full int64 range, so for those only the overflow flag of
// the 64-bit operation catches an overflow.
void intRange(TZDBBaseDataType t, int64_t& lo, int64_t& hi) {
    switch (t) {
    case bdtInt8:
        lo = INT8_MIN, hi = INT8_MAX;
        return;
    case bdtInt16:
        lo = INT16_MIN, hi = INT16_MAX;
        return;
    case bdtInt32:
        lo = INT32_MIN, hi = INT32_MAX;
        return;
    case bdtUInt8:
        lo = 0, hi = UINT8_MAX;
        return;
    case bdtUInt16:
        lo = 0, hi = UINT16_MAX;
        return;
    case bdtUInt32:
        lo = 0, hi = UINT32_MAX;
        return;
    default:
        lo = INT64_MIN, hi = INT64_MAX;
        return;
    }
}

int64_t loadInt(const TZDBVariant& v) {
    return LoadStoredInteger(v.Data(), v.DataType());
}

// Whether a record buffer's null bitmap marks the field NULL.
bool nullInRecord(const void* record, int32_t fieldNo) {
    // The null bitmap sits at the start of the record, one bit per field number; field 10, for
    // example, is bit 2 of byte 1.
    return static_cast<const unsigned char*>(record)[fieldNo / 8] & (1u << (fieldNo % 8));
}

// Single is widened from its 4 bytes, Double and Currency are read as 8-byte doubles, and any
// other type is read as a stored integer and then converted.
double loadFloat(const TZDBVariant& v) {
    if (v.DataType() == bdtSingle) {
        float x;
        std::memcpy(&x, v.Data(), 4);
        return x;
    }
    if (v.DataType() == bdtDouble || v.DataType() == bdtCurrency) {
        double x;
        std::memcpy(&x, v.Data(), 8);
        return x;
    }
    return double(loadInt(v));
}

// The caller has already range-checked x for t, so keeping only the low GetDataTypeSize bytes
// loses nothing; 300 stored as Int16 keeps the bytes 2C 01. Flag 1 is passed here, unlike the 0
// that field reads pass when they refer to record bytes.
void storeInt(TZDBVariant& v, int64_t x, TZDBBaseDataType t) {
    unsigned char out[8];
    std::memcpy(out, &x, 8); // little-endian: the low bytes hold the value in its width
    v.SetData(out, GetDataTypeSize(t, 0), 1, t);
}

// Only narrowing to Single can overflow here: a finite double such as 1e300 becomes infinite as a
// float and raises. An infinity that was already in x passes through unchanged, and Double and
// Currency keep all 8 bytes.
void storeFloat(TZDBVariant& v, double x, TZDBBaseDataType t) {
    if (t == bdtSingle) {
        float f = float(x);
        if (std::isinf(f) && std::isfinite(x)) raiseOverflow("Floating point overflow");
        v.SetData(&f, 4, 1, t);
    } else {
        v.SetData(&x, 8, 1, t);
    }
}

// Operands the fast path computes directly: integers (and logical values) and floats.
bool fastOperand(TZDBBaseDataType t) {
    // Logical values take the fast path as well; fastBinary still returns false for them if their
    // result type is neither integer nor floating.
    return IsIntegerBaseType(t) || isFloatBase(t) || t == bdtBoolean;
}

// Character view of a string value (ANSI types and memo); empty for NULL.
std::string_view ansiView(const TZDBVariant& v) {
    // Returns a view into the variant's own bytes, which stays valid only as long as those bytes
    // do. A memo uses its whole size, while the other string types end at their first zero byte or
    // at the end of the buffer, whichever comes first.
    if (v.IsNull() || v.DataSize() <= 0) return {};
    const char* p = static_cast<const char*>(v.Data());
    size_t n = size_t(v.DataSize());
    if (v.DataType() == bdtMemo) return std::string_view(p, n);
    return std::string_view(p, strnlen(p, n));
}

// DataSize counts bytes, so a value of 8 bytes gives 4 UTF-16 units, and a size of 1 or less gives
// an empty string. Only a wide memo keeps embedded zero units; the wide string types are cut at
// their first zero unit.
std::u16string wideText(const TZDBVariant& v) {
    if (v.IsNull() || v.DataSize() <= 1) return {};
    size_t n = size_t(v.DataSize()) / 2;
    std::u16string s(n, u'\0');
    std::memcpy(s.data(), v.Data(), n * 2);
    if (v.DataType() != bdtWideMemo) {
        size_t z = s.find(u'\0');
        if (z != std::u16string::npos) s.resize(z);
    }
    return s;
}

} // namespace

// Used only for the text of error messages, and it covers comparison, logic, arithmetic, string
// and aggregate operators; every other code gives "unknown".
const char* OperatorName(uint8_t op) {
    switch (op) {
    case opEqual:
        return "=";
    case opNotEqual:
        return "<>";
    case opGreater:
        return ">";
    case opLess:
        return "<";
    case opGreaterEqual:
        return ">=";
    case opLessEqual:
        return "<=";
    case opNot:
        return "NOT";
    case opAnd:
        return "AND";
    case opOr:
        return "OR";
    case opLike:
        return "LIKE";
    case opNotLike:
        return "NOT LIKE";
    case opIsNull:
        return "IS NULL";
    case opIsNotNull:
        return "IS NOT NULL";
    case opSum:
        return "+";
    case opNegate:
        return "-";
    case opMultiply:
        return "*";
    case opDivide:
        return "/";
    case opConcat:
        return "||";
    case opUpper:
        return "UPPER";
    case opLower:
        return "LOWER";
    case opTrim:
        return "TRIM";
    case opLTrim:
        return "LTRIM";
    case opRTrim:
        return "RTRIM";
    case opAggSum:
        return "SUM";
    case opAggAvg:
        return "AVG";
    case opAggMin:
        return "MIN";
    case opAggMax:
        return "MAX";
    case opAggCount:
        return "COUNT";
    case opAggCountAll:
        return "COUNT(*)";
    default:
        return "unknown";
    }
}

// The code to use when the two operands swap sides: 3 and 4 trade places, as do 5 and 6, while 0,
// 1 and 2 keep their own code. A code of 7 or above gives 0.
uint8_t MirrorOperator(uint8_t op) {
    static constexpr uint8_t map[7] = {0, 1, 2, 4, 3, 6, 5};
    return op < 7 ? map[op] : 0;
}

// Pairs each comparison code with its opposite: 1 with 2, 3 with 6, and 4 with 5. Code 0 and every
// code of 7 or above give 0.
uint8_t NegateOperator(uint8_t op) {
    static constexpr uint8_t map[7] = {0, 2, 1, 6, 5, 4, 3};
    return op < 7 ? map[op] : 0;
}

// --- field source over field definitions ----------------------------------------------------

bool TZDBFieldDefsSource::FindField(std::string_view tableName, std::string_view fieldName,
                                    TZDBExprFieldInfo& info) const {
    // When a table name is given the qualified name "table.field" is looked up first, and the bare
    // field name is tried when that misses. A bare name in the definitions therefore also matches
    // under any table name.
    int32_t i = -1;
    if (!tableName.empty()) {
        std::string qualified(tableName);
        qualified.append(".").append(fieldName);
        i = FieldDefs.IndexOfName(qualified);
    }
    if (i < 0) i = FieldDefs.IndexOfName(fieldName);
    if (i < 0) return false;
    const TZDBFieldDef& def = FieldDefs.GetFieldDef(i);
    info.FieldNo = i;
    info.Offset = def.MemoryOffset;
    info.DataType = def.DataType;
    info.BaseType = def.BaseDataType;
    info.Size = def.Size;
    info.BufferSize = def.MemoryDataSize;
    info.Precision = 0;
    return true;
}

// Blob fields go through the ReadBlob callback, which receives the record even when it is null.
// Every other field needs a record: a set null bit clears the value to the field's type, and
// otherwise the value refers to the record's bytes with flag 0 instead of copying them.
void TZDBFieldDefsSource::GetFieldValue(int32_t fieldNo, const void* record, TZDBVariant& value) {
    const TZDBFieldDef& def = FieldDefs.GetFieldDef(fieldNo);
    if (def.IsBlob()) {
        if (!ReadBlob) throw EZDBException(30196, "Dataset and AO not assigned");
        ReadBlob(fieldNo, record, value);
        return;
    }
    if (!record) throw EZDBException(30196, "Dataset and AO not assigned");
    const unsigned char* bitmap = static_cast<const unsigned char*>(record);
    if (bitmap[fieldNo / 8] & (1u << (fieldNo % 8))) {
        value.Clear(def.BaseDataType);
        return;
    }
    value.SetData(static_cast<const char*>(record) + def.MemoryOffset, def.MemoryDataSize, 0,
                  def.BaseDataType);
}

int32_t TZDBFieldDefsSource::GetRecordSize() const {
    return FieldDefs.GetMemoryRecordSize();
}

// A NULL value only sets the field's null bit; any other value is written through SetFieldValue,
// with 10004 as the error code passed along for a failed write.
void TZDBFieldDefsSource::SetKeyFieldValue(void* record, int32_t fieldNo, const TZDBVariant& value) const {
    if (value.IsNull())
        SetFieldNull(record, fieldNo, true);
    else
        SetFieldValue(FieldDefs, fieldNo, record, value, 10004);
}

// The base interface does not write keys: any source that does not override this raises 20054 for
// every call.
void IZDBExprFieldSource::SetKeyFieldValue(void*, int32_t, const TZDBVariant&) const {
    throw EZDBException(20054, "Pointer is nil");
}

// --- value helpers --------------------------------------------------------------------------

void CopyValue(TZDBVariant& dst, const TZDBVariant& src) {
    // Copying a value onto itself does nothing. For a NULL source, dst keeps its own buffer when
    // it already has the same type and owns its data; otherwise it is cleared to the source's
    // type. A dst that refers to other storage is cleared first, so that it gets storage of its
    // own before the bytes are copied in.
    if (&dst == &src) return;
    if (src.IsNull()) {
        if (dst.DataType() == src.DataType() && !dst.IsReference())
            dst.SetNull();
        else
            dst.Clear(src.DataType());
        return;
    }
    if (dst.IsReference()) dst.Clear(src.DataType());
    dst.SetData(src.Data(), src.DataSize(), 1, src.DataType());
}

// Returns false for NULL and for every non-integer type, so floating values are never converted
// here and out keeps whatever it held before.
bool LoadIntegerValue(const TZDBVariant& v, int64_t& out) {
    if (v.IsNull() || !IsIntegerBaseType(v.DataType())) return false;
    out = loadInt(v);
    return true;
}

// Logical values are stored as a 16-bit word, with true as 0xFFFF and false as 0. A referencing
// variant is cleared first so that it gets its own storage.
void SetBooleanValue(TZDBVariant& v, bool value) {
    uint16_t w = value ? 0xFFFF : 0;
    if (v.IsReference()) v.Clear(bdtBoolean);
    v.SetData(&w, 2, 1, bdtBoolean);
}

void SetBooleanNull(TZDBVariant& v) {
    if (v.DataType() == bdtBoolean && !v.IsReference())
        v.SetNull();
    else
        v.Clear(bdtBoolean);
}

// Gives -1 for NULL, 1 for true and 0 for false. Integers and floating values count as true when
// they are nonzero, and every other type is decided by GetAsBoolean.
int BooleanState(const TZDBVariant& v) {
    if (v.IsNull()) return -1;
    if (v.DataType() == bdtBoolean) {
        uint16_t w;
        std::memcpy(&w, v.Data(), 2);
        return w != 0 ? 1 : 0;
    }
    if (IsIntegerBaseType(v.DataType())) return loadInt(v) != 0 ? 1 : 0;
    if (isFloatBase(v.DataType())) return loadFloat(v) != 0 ? 1 : 0;
    return v.GetAsBoolean() ? 1 : 0;
}

// Gives the characters a value of type t needs when it is shown as text, which concatenation and
// CASE use to size text results. Text and byte types keep ownSize; integers get the width of their
// longest value, such as 4 for "-128" and 3 for "255"; memos get 4096. Unknown types give 0.
int32_t TextSizeOfType(TZDBDataType t, int32_t ownSize) {
    switch (t) {
    case dtChar:
    case dtString:
    case dtWideChar:
    case dtWideString:
    case dtBytes:
    case dtVarBytes:
    case dtBlob:
    case dtGraphic:
        return ownSize;
    case dtShortInt:
    case dtAutoIncShortInt:
        return 4;
    case dtSmallInt:
    case dtAutoIncSmallInt:
        return 6;
    case dtInteger:
    case dtAutoInc:
    case dtAutoIncInteger:
        return 11;
    case dtLargeInt:
    case dtAutoIncLargeInt:
        return 20;
    case dtByte:
    case dtAutoIncByte:
        return 3;
    case dtWord:
    case dtAutoIncWord:
    case dtLogical:
        return 5;
    case dtCardinal:
    case dtAutoIncCardinal:
        return 10;
    case dtSingle:
    case dtFloat:
    case dtExtended:
    case dtDate:
    case dtTime:
    case dtDateTime:
    case dtTimeStamp:
        return 26;
    case dtCurrency:
        return 21;
    case dtMemo:
    case dtFormattedMemo:
    case dtWideMemo:
        return 4096;
    case dtGuid:
        return 38;
    default:
        return 0;
    }
}

// --- base node ------------------------------------------------------------------------------

TZDBExprNode::TZDBExprNode(uint8_t op, bool caseInsensitive, bool partial)
    : Operator(op), CaseInsensitive(caseInsensitive ? 1 : 0), Partial(partial ? 1 : 0) {}

// The node takes ownership of the child. The returned pointer stays valid while the node owns it,
// because the vector holds unique_ptrs and moving those keeps the objects where they are.
TZDBExprNode* TZDBExprNode::AddChild(std::unique_ptr<TZDBExprNode> child) {
    Children.push_back(std::move(child));
    return Children.back().get();
}

// Gives ownership back to the caller, or returns nullptr when the node is not a direct child;
// grandchildren are not searched.
std::unique_ptr<TZDBExprNode> TZDBExprNode::RemoveChild(TZDBExprNode* child) {
    for (auto it = Children.begin(); it != Children.end(); ++it) {
        if (it->get() == child) {
            TZDBExprNodePtr p = std::move(*it);
            Children.erase(it);
            return p;
        }
    }
    return nullptr;
}

// Copies the operator and its flags and deep-clones every child in order. Fields a subclass adds
// are copied by that subclass's own Clone, and caches built during evaluation are not copied, so a
// clone builds them again.
void TZDBExprNode::cloneChildrenInto(TZDBExprNode& copy) const {
    copy.Operator = Operator;
    copy.CaseInsensitive = CaseInsensitive;
    copy.Partial = Partial;
    for (const auto& c : Children)
        copy.Children.push_back(c->Clone());
}

void TZDBExprNode::Prepare() {
    for (auto& c : Children)
        c->Prepare();
}

// The default truth comes from the node's value through BooleanState, so a NULL value gives -1.
// Comparisons and boolean nodes compute their truth directly.
int TZDBExprNode::GetTruth() {
    return BooleanState(GetValue());
}

// True when any descendant is an aggregate; a leaf that does not override this is never
// aggregated.
bool TZDBExprNode::IsAggregated() const {
    for (const auto& c : Children)
        if (c->IsAggregated()) return true;
    return false;
}

void TZDBExprNode::ResetAggregate() {
    for (auto& c : Children)
        c->ResetAggregate();
}

void TZDBExprNode::Accumulate() {
    for (auto& c : Children)
        c->Accumulate();
}

void TZDBExprNode::Bind(IZDBExprFieldSource* source, IZDBExprFieldSource* outer) {
    for (auto& c : Children)
        c->Bind(source, outer);
}

// Only children that read the record, or that have children of their own, are visited. Leaves such
// as constants never see the buffer.
void TZDBExprNode::SetRecordBuffer(const void* buffer, bool outer) {
    for (auto& c : Children)
        if (c->ReadsRecordBuffer || !c->Children.empty()) c->SetRecordBuffer(buffer, outer);
}

bool TZDBExprNode::CanBind(const IZDBExprFieldSource* source, const IZDBExprFieldSource* outer) const {
    for (const auto& c : Children)
        if (!c->CanBind(source, outer)) return false;
    return true;
}

// Folds the children's types from left to right with GetResultAdvDataType. As soon as the fold
// gives 0 it stops and raises 30283, which a node with no children also does.
TZDBDataType TZDBExprNode::GetDataType() {
    TZDBDataType t = 0;
    for (size_t i = 0; i < Children.size(); ++i) {
        TZDBDataType c = Children[i]->GetDataType();
        t = i == 0 ? c : GetResultAdvDataType(t, c, false);
        if (t == 0) break;
    }
    if (t == 0) throw EZDBException(30283, "Cannot determine expression type");
    return t;
}

// Only sums, concatenations and casts with a text result have a size, and it is the sum of their
// children's sizes. The sum is capped at INT32_MAX, so two children of 2e9 each give INT32_MAX
// instead of wrapping round.
int32_t TZDBExprNode::GetDataSize() {
    if (Operator != opSum && Operator != opConcat && Operator != opCast) return 0;
    if (!IsStringBaseType(DataTypeToBaseType(GetDataType()))) return 0;
    int64_t sum = 0;
    for (auto& c : Children)
        sum += c->GetDataSize();
    return int32_t(std::min<int64_t>(sum, INT32_MAX));
}

// A node with no children, such as a constant, uses no fields and so passes; otherwise every child
// must pass.
bool TZDBExprNode::UsesOnlyFields(const std::vector<std::string>& upperNames) const {
    for (const auto& c : Children)
        if (!c->UsesOnlyFields(upperNames)) return false;
    return true;
}

// --- constant -------------------------------------------------------------------------------

TZDBExprNodeConst::TZDBExprNodeConst(const TZDBVariant& value) : TZDBExprNode(opNone) {
    // Takes a copy of its own, with the same Assign(…, true) that generalBinary uses to detach a
    // referencing value.
    Value.Assign(value, true);
}

std::unique_ptr<TZDBExprNode> TZDBExprNodeConst::Clone() const {
    auto c = std::make_unique<TZDBExprNodeConst>(Value);
    c->Unset = Unset;
    cloneChildrenInto(*c);
    return c;
}

// A base type with no matching data type gives 0, which raises the same 30283 that an
// undeterminable expression does.
TZDBDataType TZDBExprNodeConst::GetDataType() {
    TZDBDataType t = BaseTypeToDataType(Value.DataType());
    if (t == 0) throw EZDBException(30283, "Cannot determine expression type");
    return t;
}

// DataSize includes the terminator, 1 byte for ANSI and 2 for wide text, so the ANSI constant
// 'abc' with DataSize 4 gives 3. For wide text the result still counts bytes.
int32_t TZDBExprNodeConst::GetDataSize() {
    if (Value.IsNull() || !Value.IsString()) return 0;
    return Value.DataSize() - (Value.IsWideString() ? 2 : 1);
}

// --- field ----------------------------------------------------------------------------------

TZDBExprNodeField::TZDBExprNodeField(std::string tableName, std::string fieldName)
    : TZDBExprNode(opNone), TableName(std::move(tableName)), FieldName(std::move(fieldName)) {
    // Without this flag TZDBExprNode::SetRecordBuffer would skip the field, because a field has no
    // children.
    ReadsRecordBuffer = true;
}

std::unique_ptr<TZDBExprNode> TZDBExprNodeField::Clone() const {
    auto c = std::make_unique<TZDBExprNodeField>(TableName, FieldName);
    cloneChildrenInto(*c);
    return c;
}

// The field's own source is tried first, and the enclosing query's sources are tried only when
// that misses, so a name found in both refers to the inner row. Clearing Record makes the source's
// current buffer apply until the next SetRecordBuffer call.
void TZDBExprNodeField::Bind(IZDBExprFieldSource* source, IZDBExprFieldSource* outer) {
    if (!source) throw EZDBException(30202, "Value is Null");
    TZDBExprFieldInfo info;
    if (source->FindField(TableName, FieldName, info)) {
        Source = source;
        OuterReference = 0;
    } else if (IZDBExprFieldSource* holder =
                   outer ? outer->FindFieldSource(TableName, FieldName, info) : nullptr) {
        Source = holder;
        OuterReference = 1;
    } else {
        throw EZDBException::CreateFmt(30115, "Field '%s' not found", {FieldName});
    }
    Info = info;
    Record = nullptr;
}

// A field takes only the buffers of its own level: outer buffers reach outer references and inner
// buffers reach the rest.
void TZDBExprNodeField::SetRecordBuffer(const void* buffer, bool outer) {
    if ((OuterReference != 0) == outer) Record = buffer;
}

bool TZDBExprNodeField::CanBind(const IZDBExprFieldSource* source, const IZDBExprFieldSource* outer) const {
    TZDBExprFieldInfo info;
    return (source && source->FindField(TableName, FieldName, info)) ||
           (outer && outer->FindField(TableName, FieldName, info));
}

// With no record, or for memo and blob fields, the source reads the value, and ReadBlob may supply
// blobs without any record. A NULL keeps the value's own buffer when the type matches and no
// reference is held.
TZDBVariant& TZDBExprNodeField::GetValue() {
    if (!Source) throw EZDBException(30196, "Dataset and AO not assigned");
    const void* record = Record ? Record : Source->GetRecordBuffer();
    if (!record || Info.BaseType == bdtMemo || Info.BaseType == bdtWideMemo || Info.BaseType == bdtBlob) {
        if (!record && Info.FieldNo < 0) throw EZDBException(30196, "Dataset and AO not assigned");
        Source->GetFieldValue(Info.FieldNo, record, Value);
        return Value;
    }
    if (nullInRecord(record, Info.FieldNo)) {
        if (Value.DataType() != Info.BaseType || Value.IsReference())
            Value.Clear(Info.BaseType);
        else
            Value.SetNull();
        return Value;
    }
    // The value refers to the record: no copy per evaluation.
    Value.SetData(static_cast<const char*>(record) + Info.Offset, Info.BufferSize, 0, Info.BaseType);
    return Value;
}

// Raises 30284 here, where other nodes raise 30283, when the field was never bound and its type is
// still 0.
TZDBDataType TZDBExprNodeField::GetDataType() {
    if (Info.DataType == 0) throw EZDBException(30284, "Cannot determine expression type");
    return Info.DataType;
}

// The comparison ignores case by upper-casing the field name, which works only if upperNames
// already holds upper-cased names. The table name plays no part in the match.
bool TZDBExprNodeField::UsesOnlyFields(const std::vector<std::string>& upperNames) const {
    // An enclosing query's column holds one value for every row of a group.
    if (OuterReference) return true;
    std::string upper = plat::AnsiUpperCase(FieldName);
    for (const auto& n : upperNames)
        if (n == upper) return true;
    return false;
}

// --- comparison -----------------------------------------------------------------------------

TZDBExprNodeComparison::TZDBExprNodeComparison(uint8_t op, bool caseInsensitive, bool partial, bool rawNulls,
                                               TZDBExprNodePtr left, TZDBExprNodePtr right)
    : TZDBExprNode(op, caseInsensitive, partial), RawNulls(rawNulls ? 1 : 0) {
    // Null children are skipped, so Clone can build an empty node and let cloneChildrenInto add
    // the copied children.
    if (left) AddChild(std::move(left));
    if (right) AddChild(std::move(right));
}

// The ordinal caches are left at zero, so the clone decides its fast-path shape and kind again on
// first use.
std::unique_ptr<TZDBExprNode> TZDBExprNodeComparison::Clone() const {
    auto c = std::make_unique<TZDBExprNodeComparison>(Operator, CaseInsensitive != 0, Partial != 0,
                                                      RawNulls != 0, nullptr, nullptr);
    cloneChildrenInto(*c);
    c->Quantifier = Quantifier;
    c->PartialLength = PartialLength;
    return c;
}

void TZDBExprNodeComparison::Prepare() {
    TZDBExprNode::Prepare();
    if (Children.size() != 2) return;
    // Both orders are tried, field on the left with the constant on the right and the other way
    // round. Pairs whose field is not yet bound are left alone, so this has effect only after
    // Bind.
    for (int i = 0; i < 2; ++i) {
        auto* field = dynamic_cast<TZDBExprNodeField*>(Children[size_t(i)].get());
        auto* constant = dynamic_cast<TZDBExprNodeConst*>(Children[size_t(1 - i)].get());
        if (!field || !constant || !field->IsBound()) continue;
        // A fixed-length text field meets a constant as a variable-length text of the
        // constant's own width: a wide constant narrowed to ANSI would turn every character
        // outside Windows-1252 into '?' and match other rows.
        TZDBBaseDataType fb = field->Info.BaseType, cb = constant->Value.DataType();
        if (IsStringBaseType(fb) && !IsVarStringBaseType(fb) && IsVarStringBaseType(cb))
            constant->Value.SetDataType(IsWideStringBaseType(cb) ? bdtWideString : bdtString);
    }
}

// Gives 1 or 0 when the record bytes decide the comparison directly, or -1 to send it to the
// general path. ordinalShape_ is decided once: 1 means the field is on the left, 2 on the right,
// and 3 means no fast path, which covers quantified and partial comparisons.
int TZDBExprNodeComparison::compareOrdinals() {
    if (ordinalShape_ == 0) {
        ordinalShape_ = 3;
        if (Children.size() == 2 && Quantifier == 0 && !Partial)
            for (uint8_t i = 0; i < 2; ++i)
                if (dynamic_cast<TZDBExprNodeField*>(Children[i].get()) &&
                    dynamic_cast<TZDBExprNodeConst*>(Children[1 - i].get()))
                    ordinalShape_ = uint8_t(1 + i);
    }
    if (ordinalShape_ == 3) return -1;
    const size_t at = ordinalShape_ - 1u;
    const auto& field = static_cast<const TZDBExprNodeField&>(*Children[at]);
    const TZDBVariant& constant = static_cast<const TZDBExprNodeConst&>(*Children[1 - at]).Value;
    const TZDBBaseDataType ft = field.Info.BaseType, ct = constant.DataType();
    // The kind is cached per pair of base types and recomputed whenever either type changes, as it
    // may after a rebind. Kind 1 is integers, kind 2 is ANSI texts compared exactly, kind 3 is
    // logical values read as integers, and kind 0 is none.
    if (ft != ordinalField_ || ct != ordinalConstant_) {
        // Integers of two types meet in a signed type both fit in, or are of one type (an
        // unsigned common type would not hold a negative value of the other). The common type
        // depends on the operands' order.
        const TZDBBaseDataType common = ft == ct  ? ft
                                        : at == 0 ? GetResultDataType(ft, ct, true)
                                                  : GetResultDataType(ct, ft, true);
        const bool integers = IsIntegerBaseType(ft) && IsIntegerBaseType(ct) &&
                              (ft == ct || (common >= bdtInt8 && common <= bdtInt64));
        // Case-sensitive texts are equal exactly when their characters are.
        const bool texts = IsAnsiStringBaseType(ft) && IsAnsiStringBaseType(ct) && !CaseInsensitive &&
                           (Operator == opEqual || Operator == opNotEqual);
        ordinalKind_ = integers ? 1 : texts ? 2 : ft == bdtBoolean && ct == bdtBoolean ? 3 : 0;
        ordinalField_ = ft;
        ordinalConstant_ = ct;
    }
    // A NULL on either side, an unbound field or a missing record goes to the general path, which
    // applies the node's NULL rules.
    if (ordinalKind_ == 0 || constant.IsNull() || !field.Source) return -1;
    const void* record = field.Record ? field.Record : field.Source->GetRecordBuffer();
    if (!record || field.Info.FieldNo < 0) return -1;
    if (nullInRecord(record, field.Info.FieldNo)) return -1;
    if (ordinalKind_ == 2) {
        // The field's characters end at its first zero byte or at the end of its buffer.
        const char* f = static_cast<const char*>(record) + field.Info.Offset;
        const char* c = static_cast<const char*>(constant.Data());
        if (field.Info.BufferSize < 0 || !c) return -1;
        const size_t room = size_t(field.Info.BufferSize);
        const size_t n = constant.DataSize() < 0 ? strlen(c) : strnlen(c, size_t(constant.DataSize()));
        // Most texts that differ do so in their first character.
        const bool same =
            n <= room && (n == 0 || (f[0] == c[0] && std::memcmp(f, c, n) == 0)) && (n == room || f[n] == 0);
        // Gives 1 when the texts are the same under =, or when they differ under <>.
        return same == (Operator == opEqual);
    }
    int64_t a = LoadStoredInteger(static_cast<const char*>(record) + field.Info.Offset, ft);
    int64_t b = LoadStoredInteger(constant.Data(), ct);
    // After the swap a always holds the left operand, so the operator applies in the order the
    // statement wrote it.
    if (at == 1) std::swap(a, b);
    switch (Operator) {
    case opEqual:
        return a == b;
    case opNotEqual:
        return a != b;
    case opGreater:
        return a > b;
    case opLess:
        return a < b;
    case opGreaterEqual:
        return a >= b;
    case opLessEqual:
        return a <= b;
    default:
        return -1;
    }
}

// Comparisons never give NULL truth, because holds returns a bool; a comparison that cannot hold
// for NULL gives 0.
int TZDBExprNodeComparison::GetTruth() {
    return holds() ? 1 : 0;
}

TZDBVariant& TZDBExprNodeComparison::GetValue() {
    SetBooleanValue(Value, holds());
    return Value;
}

// With a quantifier the right child must be a subquery, and that subquery does the whole
// comparison; two children are always required. For partial comparisons the length is
// PartialLength when it is set, otherwise the constant side's length, otherwise the shorter of the
// two. Field 'abc' against the partial constant 'ab' compares 2 characters and so is equal.
bool TZDBExprNodeComparison::holds() {
    if (Children.size() != 2) raiseUnknownOperator(30117, Operator);
    if (Quantifier != 0) {
        TZDBExprNodeSubquery* q = Children[1]->AsSubquery();
        if (!q) raiseUnknownOperator(30117, Operator);
        return q->Compare(Operator, Quantifier, Children[0]->GetValue());
    }
    // A field against a constant, straight from the record's bytes.
    if (const int result = compareOrdinals(); result >= 0) return result != 0;
    TZDBVariant& l = Children[0]->GetValue();
    TZDBVariant& r = Children[1]->GetValue();
    int32_t length = -1;
    if (Partial) {
        if (PartialLength >= 0) {
            length = PartialLength;
        } else {
            bool rightConst = dynamic_cast<TZDBExprNodeConst*>(Children[1].get()) != nullptr;
            bool leftConst = dynamic_cast<TZDBExprNodeConst*>(Children[0].get()) != nullptr;
            if (rightConst)
                length = r.GetStringLength();
            else if (leftConst)
                length = l.GetStringLength();
            else
                length = std::min(l.GetStringLength(), r.GetStringLength());
        }
    }
    uint8_t code = compareVariants(l, r, RawNulls != 0, CaseInsensitive != 0, length);
    bool result;
    switch (Operator) {
    case opEqual:
        result = code == cmpEqual;
        break;
    case opNotEqual:
        // With raw NULL codes, <> holds only for ordered results, so NULL <> 1 is false. With
        // folded codes NULL sorts first, so NULL <> 1 is true and NULL <> NULL is false.
        result = RawNulls ? (code == cmpLess || code == cmpGreater) : code != cmpEqual;
        break;
    case opGreater:
        result = code == cmpGreater;
        break;
    case opLess:
        result = code == cmpLess;
        break;
    case opGreaterEqual:
        result = code == cmpEqual || code == cmpGreater;
        break;
    case opLessEqual:
        result = code == cmpEqual || code == cmpLess;
        break;
    default:
        raiseUnknownOperator(30117, Operator);
    }
    return result;
}

// --- boolean --------------------------------------------------------------------------------

std::unique_ptr<TZDBExprNode> TZDBExprNodeBoolean::Clone() const {
    auto c = std::make_unique<TZDBExprNodeBoolean>(Operator, CaseInsensitive != 0, Partial != 0);
    cloneChildrenInto(*c);
    c->Escape = Escape;
    return c;
}

// Gives -1 when either operand is NULL. The wide branch is taken whenever the result type or
// either operand is wide, and narrow operands are then converted to wide text, with memos read as
// strings. Only the first character of Escape is used.
int TZDBExprNodeBoolean::like() {
    TZDBVariant& v = Children[0]->GetValue();
    TZDBVariant& p = Children[1]->GetValue();
    if (v.IsNull() || p.IsNull()) return -1;
    // A number meets a pattern as text; only two non-text operands are refused.
    auto textual = [](TZDBBaseDataType x) { return IsStringBaseType(x) || x == bdtMemo || x == bdtWideMemo; };
    TZDBBaseDataType t = GetResultDataType(v.DataType(), p.DataType(), false);
    if (!textual(t) && !textual(v.DataType()) && !textual(p.DataType()))
        throw EZDBException::CreateFmt(30120, "Not string argument in function '%s'", {std::string("LIKE")});
    const bool useEscape = !Escape.empty();
    if (IsWideStringBaseType(t) || t == bdtWideMemo || v.IsWideString() || p.IsWideString() ||
        v.DataType() == bdtWideMemo || p.DataType() == bdtWideMemo) {
        auto wide = [](const TZDBVariant& x) {
            if (x.IsWideString() || x.DataType() == bdtWideMemo) return wideText(x);
            TZDBConverted c;
            ConvertValueTo(x.Data(), x.DataSize(),
                           x.DataType() == bdtMemo ? TZDBBaseDataType(bdtString) : x.DataType(),
                           bdtWideString, c);
            return c.WideText;
        };
        std::u16string wv = wide(v), wp = wide(p);
        // The escape character comes from the statement's Windows-1252 text: its wide form is
        // the one a widened pattern holds ('\x80' is U+20AC, the euro sign).
        return MatchLikePatternWide(wv, wp, useEscape, CaseInsensitive != 0,
                                    useEscape ? plat::AnsiToWideChar(uint8_t(Escape[0])) : u'\0')
                   ? 1
                   : 0;
    }
    // String, fixed-char and memo values are viewed in place. Other values are converted into the
    // scratch members, which live in the node so that the returned views stay valid until the next
    // call of like.
    auto ansi = [](const TZDBVariant& x, std::string& scratch) -> std::string_view {
        if (x.DataType() == bdtString || x.DataType() == bdtFixedChar || x.DataType() == bdtMemo)
            return ansiView(x);
        TZDBConverted c;
        ConvertValueTo(x.Data(), x.DataSize(), x.DataType(), bdtString, c);
        scratch = c.Text;
        return scratch;
    };
    std::string_view av = ansi(v, scratchA_), ap = ansi(p, scratchB_);
    return MatchLikePattern(av, ap, useEscape, CaseInsensitive != 0, useEscape ? Escape[0] : '\0') ? 1 : 0;
}

// A truth of -1 becomes a boolean NULL. Value is rebuilt on every call, and nothing is reused from
// the previous record.
TZDBVariant& TZDBExprNodeBoolean::GetValue() {
    const int state = GetTruth();
    if (state < 0)
        SetBooleanNull(Value);
    else
        SetBooleanValue(Value, state == 1);
    return Value;
}

// Three-valued logic. AND gives 0 at the first false child without evaluating the rest, then -1 if
// any child was NULL, otherwise 1: TRUE AND NULL gives -1 and FALSE AND NULL gives 0. OR mirrors
// this with true, and NOT keeps NULL as NULL.
int TZDBExprNodeBoolean::GetTruth() {
    int state = -1;
    switch (Operator) {
    case opNot: {
        int s = Children.at(0)->GetTruth();
        state = s < 0 ? -1 : 1 - s;
        break;
    }
    case opAnd: {
        state = 1;
        for (auto& c : Children) {
            int s = c->GetTruth();
            if (s == 0) {
                state = 0;
                break;
            }
            if (s < 0) state = -1;
        }
        break;
    }
    case opOr: {
        state = 0;
        for (auto& c : Children) {
            int s = c->GetTruth();
            if (s == 1) {
                state = 1;
                break;
            }
            if (s < 0) state = -1;
        }
        break;
    }
    case opExists: {
        TZDBExprNodeSubquery* q = Children.empty() ? nullptr : Children[0]->AsSubquery();
        if (!q) raiseUnknownOperator(30116, Operator);
        state = q->Exists() ? 1 : 0;
        break;
    }
    case opIn:
    case opNotIn: {
        TZDBVariant& v = Children.at(0)->GetValue();
        if (Children.size() == 2) {
            if (TZDBExprNodeSubquery* q = Children[1]->AsSubquery()) {
                // a subquery answers like a data set's Locate: NULL finds NULL, case matters
                state = q->Contains(v) ? 1 : 0;
                if (Operator == opNotIn) state = 1 - state;
                break;
            }
        }
        // A NULL left operand leaves the state at -1. List items are compared with raw NULL codes
        // and without regard to case, so a NULL item never matches: 5 NOT IN (1, NULL) finds no
        // match and gives 1.
        if (v.IsNull()) break;
        state = 0;
        for (size_t i = 1; i < Children.size(); ++i) {
            if (compareVariants(v, Children[i]->GetValue(), true, true, -1) == cmpEqual) {
                state = 1;
                break;
            }
        }
        if (Operator == opNotIn) state = 1 - state;
        break;
    }
    case opBetween:
    case opNotBetween: {
        TZDBVariant& v = Children.at(0)->GetValue();
        TZDBVariant& lo = Children.at(1)->GetValue();
        TZDBVariant& hi = Children.at(2)->GetValue();
        // Both ends are inclusive and the comparison ignores case: 5 BETWEEN 1 AND 5 sees
        // cmpGreater against the lower end and cmpEqual against the upper one, and so gives 1. A
        // NULL in any of the three gives -1.
        if (v.IsNull() || lo.IsNull() || hi.IsNull()) break;
        uint8_t a = compareVariants(v, lo, true, true, -1), b = compareVariants(v, hi, true, true, -1);
        state = (a == cmpEqual || a == cmpGreater) && (b == cmpEqual || b == cmpLess) ? 1 : 0;
        if (Operator == opNotBetween) state = 1 - state;
        break;
    }
    case opLike:
    case opNotLike:
        if (Children.size() != 2) raiseUnknownOperator(30116, Operator);
        state = like();
        if (state >= 0 && Operator == opNotLike) state = 1 - state;
        break;
    case opIsNull:
    case opIsNotNull: {
        // IS NULL and IS NOT NULL always give 1 or 0, never NULL.
        bool isNull = Children.at(0)->GetValue().IsNull();
        state = (Operator == opIsNull) == isNull ? 1 : 0;
        break;
    }
    default:
        raiseUnknownOperator(30116, Operator);
    }
    return state;
}

// --- arithmetic -----------------------------------------------------------------------------

std::unique_ptr<TZDBExprNode> TZDBExprNodeArithmetic::Clone() const {
    auto c = std::make_unique<TZDBExprNodeArithmetic>(Operator);
    cloneChildrenInto(*c);
    return c;
}

namespace {

// A time taking part in date-time arithmetic counts as a time of day 0 (not of the no-date
// marker day).
void timeToTimeStamp(TZDBVariant& v) {
    if (v.DataType() != bdtTime || v.IsNull()) return;
    int32_t ms;
    std::memcpy(&ms, v.Data(), 4);
    TZDBTimeStamp ts{0, ms};
    v.Clear(bdtTimeStamp);
    v.SetData(&ts, 8, 1, bdtTimeStamp);
}

// The type of a sum or product of two values of a narrow integer type: one step wider, so
// that it holds every such result (BYTE + BYTE is a WORD).
TZDBBaseDataType widerForResult(TZDBBaseDataType t) {
    // 32-bit and 64-bit types are not widened, so their sums and products rely on the range check
    // in fastBinary.
    switch (t) {
    case bdtInt8:
        return bdtInt16;
    case bdtInt16:
        return bdtInt32;
    case bdtUInt8:
        return bdtUInt16;
    case bdtUInt16:
        return bdtUInt32;
    default:
        return t;
    }
}

// acc := acc op b in the fast path (both operands numeric or logical, not NULL). False when
// the pair needs the general path.
bool fastBinary(TZDBVariant& acc, const TZDBVariant& b, char op) {
    // The result type is widened one step for + and *, but not for /, since a quotient fits the
    // common type. Int16 + Int16 becomes Int32, so 30000 + 30000 = 60000 fits. Int32 * Int32 stays
    // Int32, so 100000 * 100000 raises. Division truncates toward zero, giving 7 / 2 = 3 and -7 /
    // 2 = -3. Any other result type returns false.
    TZDBBaseDataType ta = acc.DataType(), tb = b.DataType();
    if (!fastOperand(ta) || !fastOperand(tb)) return false;
    TZDBBaseDataType r = GetResultDataType(ta, tb, false);
    if (op != '/') r = widerForResult(r);
    if (IsIntegerBaseType(r)) {
        int64_t x = loadInt(acc), y = loadInt(b), z = 0;
        bool overflow = false;
        if (op == '+')
            overflow = __builtin_add_overflow(x, y, &z);
        else if (op == '*')
            overflow = __builtin_mul_overflow(x, y, &z);
        else {
            if (y == 0) raiseOverflow("Division by zero");
            // The quotient INT64_MIN / -1 does not fit in int64, so that pair is refused before
            // the division is done.
            if (y == -1 && x == INT64_MIN) raiseOverflow("Integer overflow");
            z = x / y;
        }
        int64_t lo, hi;
        intRange(r, lo, hi);
        if (overflow || z < lo || z > hi) raiseOverflow("Integer overflow");
        storeInt(acc, z, r);
        return true;
    }
    if (isFloatBase(r)) {
        double x = loadFloat(acc), y = loadFloat(b), z;
        if (op == '+')
            z = x + y;
        else if (op == '*')
            z = x * y;
        else {
            // 0 / 0 and NaN / 0 raise "Invalid floating point operation", while any other dividend
            // over zero raises division by zero. Overflow is raised only for finite operands, so
            // an infinite input passes through.
            if (y == 0)
                raiseOverflow(x == 0 || std::isnan(x) ? "Invalid floating point operation"
                                                      : "Floating point division by zero");
            z = x / y;
        }
        if (std::isinf(z) && std::isfinite(x) && std::isfinite(y)) raiseOverflow("Floating point overflow");
        storeFloat(acc, z, r);
        return true;
    }
    return false;
}

// A date that date arithmetic gives lies within the dates a DATE holds (a time alone keeps
// its no-date marker).
void checkDateRange(const TZDBVariant& v) {
    // The day is read from the first 4 bytes of a DATE or TIMESTAMP. Referencing values are not
    // checked, and a timestamp whose day is INT32_MIN carries only a time and is left as it is.
    if (v.IsNull() || v.IsReference() || (v.DataType() != bdtDate && v.DataType() != bdtTimeStamp)) return;
    int32_t day;
    std::memcpy(&day, v.Data(), 4);
    if (v.DataType() == bdtTimeStamp && day == INT32_MIN) return;
    if (day < MinDayNumber || day > MaxDayNumber) raiseOverflow("Date overflow");
}

// A floating number added to a date or date-time counts days, its fraction a part of a day
// (TS + 0.5 is twelve hours later; a DATE keeps the day the sum falls on), as an integer
// counts whole days. Converted to the date's type it would be read as a host date-time
// instead, whose day number (from 0001-01-01) would be added to the date's. False when the
// pair is not a date or date-time with a floating number.
bool addDays(TZDBVariant& acc, const TZDBVariant& b) {
    const bool accIsDate = IsDateTimeBaseType(acc.DataType());
    const TZDBVariant& date = accIsDate ? acc : b;
    const TZDBVariant& number = accIsDate ? b : acc;
    const TZDBBaseDataType dt = date.DataType(), nt = number.DataType();
    if ((dt != bdtDate && dt != bdtTimeStamp) || (nt != bdtSingle && nt != bdtDouble && nt != bdtExtended))
        return false;
    // The test is written negated so that a NaN day count raises as well.
    const double days = number.GetAsDouble();
    // beyond any date's distance from another: no sum is a date
    if (!(std::fabs(days) < 1e8)) raiseOverflow("Date overflow");
    if (dt == bdtDate) {
        // floor rounds down, so DATE + 1.9 moves one day forward while DATE - 0.5 moves one day
        // back.
        const int64_t day = int64_t(date.GetAsDateNumber()) + int64_t(std::floor(days));
        if (day < MinDayNumber || day > MaxDayNumber) raiseOverflow("Date overflow");
        acc.Clear(bdtDate);
        acc.SetAsDateNumber(int32_t(day));
        return true;
    }
    const TZDBTimeStamp ts = date.GetAsTimeStampRecord();
    const int64_t ms = int64_t(ts.Time) + std::llround(days * double(MSecsPerDay));
    // For day D at 18:00 (64800000 ms) plus 0.5, ms is 108000000, giving day D+1 at 21600000
    // (06:00). For D at 01:00 plus -0.125, ms is -7200000: the division gives no whole day, the
    // remainder is negative, and the result becomes D-1 at 22:00.
    int64_t day = int64_t(ts.Date) + ms / MSecsPerDay, time = ms % MSecsPerDay;
    if (time < 0) {
        time += MSecsPerDay;
        --day;
    }
    // a time alone (the no-date marker) keeps its marker only while it stays within its day
    if (ts.Date != INT32_MIN && (day < MinDayNumber || day > MaxDayNumber)) raiseOverflow("Date overflow");
    // A time-only value stays within its day only while ms stays between 0 and one day; any carry
    // moves day away from INT32_MIN and raises.
    if (ts.Date == INT32_MIN && day != INT32_MIN) raiseOverflow("Date overflow");
    const TZDBTimeStamp sum{int32_t(day), int32_t(time)};
    acc.Clear(bdtTimeStamp);
    acc.SetAsTimeStampRecord(sum);
    return true;
}

// A time that time arithmetic carries past midnight (TIME '23:00:00' + TIME '02:00:00',
// TIME '00:00:00' - 1) goes round the clock: it shows as that time of day, and so it compares,
// sorts and is stored.
void wrapTimeOfDay(TZDBVariant& v) {
    // 25 hours (90000000 ms) becomes 01:00, and -3600000 gives a negative remainder that becomes
    // 82800000 (23:00). Only a referencing value is cleared first, so that it gets storage of its
    // own.
    if (v.IsNull() || v.DataType() != bdtTime) return;
    const int32_t ms = v.GetAsTimeNumber();
    if (ms >= 0 && ms < MSecsPerDay) return;
    int32_t wrapped = ms % MSecsPerDay;
    if (wrapped < 0) wrapped += MSecsPerDay;
    if (v.IsReference()) v.Clear(bdtTime);
    v.SetAsTimeNumber(wrapped);
}

void generalBinary(TZDBVariant& acc, const TZDBVariant& b, char op) {
    // The operations below change acc in place, so a value that refers to record bytes is first
    // replaced by a copy of its own.
    if (acc.IsReference()) {
        TZDBVariant copy;
        copy.Assign(acc, true);
        acc = std::move(copy);
    }
    if (op == '+' && addDays(acc, b)) return;
    // When a time meets a date or date-time in a sum, each time becomes a timestamp of day 0. A
    // time in b is converted on a copy, because b is const; when the time is in acc, the converted
    // acc falls through to the Add below.
    if (op == '+' && (acc.DataType() == bdtTime || b.DataType() == bdtTime) &&
        (acc.DataType() == bdtDate || acc.DataType() == bdtTimeStamp || b.DataType() == bdtDate ||
         b.DataType() == bdtTimeStamp)) {
        timeToTimeStamp(acc);
        if (b.DataType() == bdtTime && !b.IsNull()) {
            TZDBVariant bt;
            bt.Assign(b, true);
            timeToTimeStamp(bt);
            acc.Add(bt);
            return;
        }
    }
    if (op == '+')
        acc.Add(b);
    else if (op == '*')
        acc.Multiply(b);
    else
        acc.Divide(b);
}

void binary(TZDBVariant& acc, const TZDBVariant& b, char op) {
    // A NULL under + with a text result still goes to the general path, where Add decides the
    // result. Any other NULL makes acc a NULL of the common type, or of acc's own type when there
    // is none.
    if (acc.IsNull() || b.IsNull()) {
        TZDBBaseDataType r = GetResultDataType(acc.DataType(), b.DataType(), false);
        if (op == '+' && IsStringBaseType(r)) {
            generalBinary(acc, b, op);
            return;
        }
        TZDBBaseDataType keep = r != 0 ? r : acc.DataType();
        if (acc.DataType() == keep && !acc.IsReference())
            acc.SetNull();
        else
            acc.Clear(keep);
        return;
    }
    // The date and time checks follow only the general path, since the fast path handles plain
    // numbers alone.
    if (!fastBinary(acc, b, op)) {
        generalBinary(acc, b, op);
        checkDateRange(acc);
        wrapTimeOfDay(acc);
    }
}

} // namespace

// The same NULL, fast-path and general-path rules apply here as inside arithmetic nodes.
void CombineValues(TZDBVariant& acc, const TZDBVariant& b, char op) {
    binary(acc, b, op);
}

uint8_t CompareNodeValues(const TZDBVariant& a, const TZDBVariant& b, bool rawNulls, bool caseInsensitive,
                          int32_t length) {
    return compareVariants(a, b, rawNulls, caseInsensitive, length);
}

// The first child is copied into Value, and each further child is folded in from left to right, so
// 100 / 5 / 2 gives 10. A node with no children raises 30121.
TZDBVariant& TZDBExprNodeArithmetic::GetValue() {
    switch (Operator) {
    case opSum:
    case opMultiply:
    case opDivide: {
        if (Children.empty()) raiseUnknownOperator(30121, Operator);
        if (Value.IsReference()) Value.Clear(0);
        CopyValue(Value, Children[0]->GetValue());
        const char op = Operator == opSum ? '+' : Operator == opMultiply ? '*' : '/';
        for (size_t i = 1; i < Children.size(); ++i)
            binary(Value, Children[i]->GetValue(), op);
        return Value;
    }
    case opNegate: {
        TZDBVariant& v = Children.at(0)->GetValue();
        if (v.IsNull()) {
            CopyValue(Value, v);
            return Value;
        }
        // An unsigned operand widens first, so that UInt8 200 becomes Int32 -200. Int8 -128 stays
        // Int8, and its negation 128 is out of range and raises. The INT64_MIN test comes first
        // because -x would overflow for it.
        TZDBBaseDataType t = v.DataType();
        if (IsIntegerBaseType(t)) {
            // Unsigned values widen to the next signed type so that their negation fits.
            TZDBBaseDataType r = t;
            if (t == bdtUInt8 || t == bdtUInt16) r = bdtInt32;
            if (t == bdtUInt32) r = bdtInt64;
            int64_t x = loadInt(v);
            int64_t lo, hi;
            intRange(r, lo, hi);
            if (x == INT64_MIN || -x < lo || -x > hi) raiseOverflow("Integer overflow");
            storeInt(Value, -x, r);
            return Value;
        }
        if (Value.IsReference()) Value.Clear(0);
        CopyValue(Value, v);
        Value.Negate();
        return Value;
    }
    default:
        raiseUnknownOperator(30121, Operator);
    }
}

// Negation mirrors the widening that GetValue applies. Sums and products widen one step per
// operand after the first, so BYTE + BYTE + BYTE goes from UInt8 to UInt16 to UInt32, as the fast
// path's steps do; division is never widened.
TZDBDataType TZDBExprNodeArithmetic::GetDataType() {
    if (Operator == opNegate && !Children.empty()) {
        TZDBDataType t = Children[0]->GetDataType();
        switch (DataTypeToBaseType(t)) {
        case bdtUInt8:
        case bdtUInt16:
            return dtInteger;
        case bdtUInt32:
            return dtLargeInt;
        default:
            return t;
        }
    }
    TZDBDataType t = TZDBExprNode::GetDataType();
    if ((Operator == opSum || Operator == opMultiply) && Children.size() > 1) {
        // A sum or product of narrow integers takes a wider type (one step per operand after
        // the first), so that a result column holds it: BYTE + BYTE is a WORD.
        TZDBBaseDataType b = DataTypeToBaseType(t);
        const TZDBBaseDataType from = b;
        for (size_t i = 1; i < Children.size(); ++i)
            b = widerForResult(b);
        if (b != from) t = BaseTypeToDataType(b);
    }
    return t;
}

int32_t TZDBExprNodeArithmetic::GetDataSize() {
    return TZDBExprNode::GetDataSize();
}

// --- concatenation --------------------------------------------------------------------------

std::unique_ptr<TZDBExprNode> TZDBExprNodeConcat::Clone() const {
    auto c = std::make_unique<TZDBExprNodeConcat>();
    cloneChildrenInto(*c);
    return c;
}

TZDBVariant& TZDBExprNodeConcat::GetValue() {
    if (Children.empty()) raiseUnknownOperator(30131, Operator);
    // The result type is computed once per Bind. Memo results are built as plain ANSI or wide
    // strings.
    if (resultType_ == 0) {
        resultType_ = DataTypeToBaseType(GetDataType());
        if (resultType_ == bdtMemo) resultType_ = bdtString;
        if (resultType_ == bdtWideMemo) resultType_ = bdtWideString;
    }
    if (Value.IsReference()) Value.Clear(0);
    CopyValue(Value, Children[0]->GetValue());
    if (IsStringBaseType(resultType_)) Value.SetDataType(resultType_);
    for (size_t i = 1; i < Children.size(); ++i) {
        TZDBVariant& b = Children[i]->GetValue();
        // An operand of another type is converted through scratch_ to the result type, unless it
        // is already a string of the same width, ANSI for ANSI or wide for wide. NULL operands go
        // straight to binary, which still concatenates under a text result.
        if (IsStringBaseType(resultType_) && b.DataType() != resultType_ && !b.IsNull() &&
            !(IsStringBaseType(b.DataType()) &&
              IsWideStringBaseType(b.DataType()) == IsWideStringBaseType(resultType_))) {
            scratch_.Assign(b, true);
            scratch_.Cast(resultType_);
            binary(Value, scratch_, '+');
        } else {
            binary(Value, b, '+');
        }
    }
    return Value;
}

void TZDBExprNodeConcat::Bind(IZDBExprFieldSource* source, IZDBExprFieldSource* outer) {
    resultType_ = 0;
    TZDBExprNode::Bind(source, outer);
}

// A child whose type differs from the result type and that is not a string is counted with
// TextSizeOfType: 'Item ' || an INTEGER field gives 5 + 11 = 16.
int32_t TZDBExprNodeConcat::GetDataSize() {
    TZDBDataType t = GetDataType();
    if (!IsStringBaseType(DataTypeToBaseType(t))) return 0;
    int64_t sum = 0;
    for (auto& c : Children) {
        TZDBDataType ct = c->GetDataType();
        sum += ct == t || IsStringDataType(ct) ? c->GetDataSize() : TextSizeOfType(ct, c->GetDataSize());
    }
    return int32_t(std::min<int64_t>(sum, INT32_MAX));
}

// --- CASE and COALESCE ----------------------------------------------------------------------

std::unique_ptr<TZDBExprNode> TZDBExprNodeCase::Clone() const {
    auto c = std::make_unique<TZDBExprNodeCase>();
    cloneChildrenInto(*c);
    c->InputIndex = InputIndex;
    c->WhenThen = WhenThen;
    c->ElseIndex = ElseIndex;
    c->Coalesce = Coalesce;
    return c;
}

// For COALESCE every child is a result. For CASE only the THEN children and the ELSE child are
// results, so the input and the WHEN children play no part in the result type.
std::vector<TZDBExprNode*> TZDBExprNodeCase::resultNodes() {
    std::vector<TZDBExprNode*> r;
    if (Coalesce) {
        for (auto& c : Children)
            r.push_back(c.get());
        return r;
    }
    for (auto& wt : WhenThen)
        r.push_back(Children[size_t(wt.second)].get());
    if (ElseIndex >= 0) r.push_back(Children[size_t(ElseIndex)].get());
    return r;
}

void TZDBExprNodeCase::Bind(IZDBExprFieldSource* source, IZDBExprFieldSource* outer) {
    resultType_ = 0;
    TZDBExprNode::Bind(source, outer);
}

// An empty list of results, as from a CASE with no branches, leaves the type at 0 and raises
// 30283.
TZDBDataType TZDBExprNodeCase::GetDataType() {
    TZDBDataType t = 0;
    bool first = true;
    for (TZDBExprNode* n : resultNodes()) {
        TZDBDataType c = n->GetDataType();
        t = first ? c : GetResultAdvDataType(t, c, false);
        first = false;
        if (t == 0) break;
    }
    if (t == 0) throw EZDBException(30283, "Cannot determine expression type");
    return t;
}

// The largest branch gives the size. Under a text result a branch of another type is counted with
// TextSizeOfType, so THEN 'abc' ELSE an INTEGER gives max(3, 11) = 11. Results that are neither
// text nor bytes give 0.
int32_t TZDBExprNodeCase::GetDataSize() {
    TZDBDataType t = GetDataType();
    int32_t size = 0;
    for (TZDBExprNode* n : resultNodes()) {
        TZDBDataType ct = n->GetDataType();
        int32_t s = ct == t || !IsStringDataType(t) ? n->GetDataSize() : TextSizeOfType(ct, n->GetDataSize());
        size = std::max(size, s);
    }
    return IsStringDataType(t) || IsBytesDataType(t) ? size : 0;
}

TZDBVariant& TZDBExprNodeCase::GetValue() {
    TZDBExprNode* chosen = nullptr;
    if (Coalesce) {
        for (auto& c : Children) {
            if (!c->GetValue().IsNull()) {
                chosen = c.get();
                break;
            }
        }
    } else if (InputIndex >= 0) {
        // The match ignores case and folds NULLs, so a NULL input equals a NULL WHEN value.
        TZDBVariant& input = Children[size_t(InputIndex)]->GetValue();
        for (auto& wt : WhenThen) {
            if (compareVariants(input, Children[size_t(wt.first)]->GetValue(), false, true, -1) == cmpEqual) {
                chosen = Children[size_t(wt.second)].get();
                break;
            }
        }
    } else {
        // Only a WHEN whose truth is 1 is taken; a NULL or false condition moves on to the next
        // one.
        for (auto& wt : WhenThen) {
            if (BooleanState(Children[size_t(wt.first)]->GetValue()) == 1) {
                chosen = Children[size_t(wt.second)].get();
                break;
            }
        }
    }
    // When nothing matched, CASE falls to its ELSE branch. COALESCE has no ELSE, so with every
    // child NULL it gives a NULL of the result type.
    if (!chosen && !Coalesce && ElseIndex >= 0) chosen = Children[size_t(ElseIndex)].get();
    if (resultType_ == 0) resultType_ = DataTypeToBaseType(GetDataType());
    if (!chosen) {
        if (Value.DataType() == resultType_ && !Value.IsReference())
            Value.SetNull();
        else
            Value.Clear(resultType_);
        return Value;
    }
    // The chosen child is evaluated again for the copy, and the copy is then retyped to the result
    // type with SetDataType.
    if (Value.IsReference()) Value.Clear(0);
    CopyValue(Value, chosen->GetValue());
    if (Value.DataType() != resultType_) Value.SetDataType(resultType_);
    return Value;
}

} // namespace zdb
