#pragma once
// The node tree of an SQL expression. Every node computes its result into a TZDBVariant it
// owns, reports its result type and size, and binds its field references to a field source
// (a cursor, a relational operator, or any record layout that implements IZDBExprFieldSource).
//
// Comparisons follow the engine's own NULL rules: a comparison never yields NULL. With the
// raw-null switch on, a comparison involving NULL is false; with it off, NULL sorts before
// every value and equals NULL. NOT, AND, OR, IN, BETWEEN and LIKE carry NULL (three-valued).
//
// Evaluation runs once per record: nodes keep their value objects between evaluations and
// overwrite fixed-size results in place, field values refer to the record buffer, so numeric,
// date and logical expressions cost no heap traffic per record.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/datatypes.h"
#include "db/base/variant.h"

namespace zdb {

class TZDBFieldDefs;
class TZDBExprNodeSubquery;

// Operator codes of the nodes (one byte each).
enum : uint8_t {
    opNone = 0,
    opEqual = 1,
    opNotEqual = 2,
    opGreater = 3,
    opLess = 4,
    opGreaterEqual = 5,
    opLessEqual = 6,
    opNot = 7,
    opAnd = 8,
    opOr = 9,
    opIn = 10,
    opNotIn = 11,
    opExists = 12,
    opBetween = 13,
    opNotBetween = 14,
    opLike = 15,
    opNotLike = 16,
    opIsNull = 17,
    opIsNotNull = 18,
    opSum = 21,
    opNegate = 22,
    opMultiply = 23,
    opDivide = 24,
    opConcat = 25,
    opUpper = 26,
    opLower = 27,
    opTrim = 28,
    opLTrim = 29,
    opRTrim = 30,
    opLength = 31,
    opPos = 32,
    opSubstring = 33,
    opAggSum = 34,
    opAggAvg = 35,
    opAggMin = 36,
    opAggMax = 37,
    opAggCount = 38,
    opAggCountAll = 39,
    opSysDate = 40,
    opCurrentDate = 41,
    opCurrentTime = 42,
    opToDate = 43,
    opToString = 44,
    opExtract = 45,
    opCast = 46,
    opLastAutoinc = 47,
    opMimeToBin = 48,
    opRowNum = 49,
    opZez = 50, // 50..65: ZEZ ACOS ASIN ATAN CEIL COS EXP FLOOR LOG POWER RAND ROUND SIGN SIN SQR SQRT
    opSqrt = 65,
};

// "=", "<>", ... as used in messages; "unknown" for codes without a name.
const char* OperatorName(uint8_t op);
// The operator with its operands swapped (3 <-> 4, 5 <-> 6; = and <> stay); 0 for the others.
uint8_t MirrorOperator(uint8_t op);
// The operator's negation (= <-> <>, > <-> <=, < <-> >=); 0 for the others.
uint8_t NegateOperator(uint8_t op);

// What a field reference learns from the source it is bound to.
struct TZDBExprFieldInfo {
    int32_t FieldNo = -1;
    int32_t Offset = 0; // of the field's data in the source's record buffer
    TZDBDataType DataType = 0;
    TZDBBaseDataType BaseType = 0;
    int32_t Size = 0;       // the declared size (characters of a string field), as GetDataSize reports
    int32_t BufferSize = 0; // bytes of the field's data in the record buffer
    int32_t Precision = 0;
};

// The records an expression reads: implemented by cursors, relational operators and by
// TZDBFieldDefsSource below. Records have the engine's memory-record layout: a null bitmap
// (bit n of byte n/8 set = field n is NULL), then each field's data at its offset.
class IZDBExprFieldSource {
public:
    virtual ~IZDBExprFieldSource() = default;
    // Finds a field by name, ignoring case; tableName may be empty. A source that knows
    // qualified names tries "table.field" first, then the plain name. False when absent.
    virtual bool FindField(std::string_view tableName, std::string_view fieldName,
                           TZDBExprFieldInfo& info) const = 0;
    // The source a field found here is read from: this one, or (for a source that stands for
    // several, such as the rows of every enclosing query) the one among them that has it;
    // nullptr when absent. Field nodes bind to the source named here.
    virtual IZDBExprFieldSource* FindFieldSource(std::string_view tableName, std::string_view fieldName,
                                                 TZDBExprFieldInfo& info) {
        return FindField(tableName, fieldName, info) ? this : nullptr;
    }
    // The current record, read directly by the field nodes; nullptr when the source hands out
    // values only through GetFieldValue.
    virtual const void* GetRecordBuffer() const = 0;
    // The value of a field. Called for every field when GetRecordBuffer is nullptr (record is
    // then nullptr), and for memo and wide-memo fields (base types 19, 20), whose record area
    // holds a BLOB reference; these are read as ANSI and wide strings.
    virtual void GetFieldValue(int32_t fieldNo, const void* record, TZDBVariant& value) = 0;
    // Key buffers of index scans are records of this layout: their size in bytes (0: the
    // source's fields serve no index scan), and writing a value into one at a field, cast to the
    // field's type (NULL sets the field's null flag).
    virtual int32_t GetRecordSize() const { return 0; }
    virtual void SetKeyFieldValue(void* record, int32_t fieldNo, const TZDBVariant& value) const;
};

// A field source over field definitions and a record buffer that the owner points at the
// current record (Record may be changed between evaluations). Memo fields are read through
// ReadBlob; without it reading one raises 30196.
class TZDBFieldDefsSource : public IZDBExprFieldSource {
public:
    explicit TZDBFieldDefsSource(const TZDBFieldDefs& fieldDefs) : FieldDefs(fieldDefs) {}
    bool FindField(std::string_view tableName, std::string_view fieldName,
                   TZDBExprFieldInfo& info) const override;
    const void* GetRecordBuffer() const override { return Record; }
    void GetFieldValue(int32_t fieldNo, const void* record, TZDBVariant& value) override;
    int32_t GetRecordSize() const override;
    void SetKeyFieldValue(void* record, int32_t fieldNo, const TZDBVariant& value) const override;

    const TZDBFieldDefs& FieldDefs;
    const void* Record = nullptr;
    std::function<void(int32_t fieldNo, const void* record, TZDBVariant& value)> ReadBlob;
};

// Copies src into dst, reusing dst's block when the sizes match (no heap traffic for the
// fixed-size types once dst holds a value of that size).
void CopyValue(TZDBVariant& dst, const TZDBVariant& src);
// A non-NULL value of an integer base type, widened to 64 bits; false for the others.
bool LoadIntegerValue(const TZDBVariant& v, int64_t& out);
// Writes a logical value (or a logical NULL) without heap traffic after the first write.
void SetBooleanValue(TZDBVariant& v, bool value);
void SetBooleanNull(TZDBVariant& v);
// Three-valued reading of a logical result: -1 NULL, 0 false, 1 true. A non-logical value is
// true when its data is non-zero.
int BooleanState(const TZDBVariant& v);

class TZDBExprNode {
public:
    // caseInsensitive and partial matter for comparison and LIKE nodes.
    explicit TZDBExprNode(uint8_t op, bool caseInsensitive = true, bool partial = false);
    virtual ~TZDBExprNode() = default;
    TZDBExprNode(const TZDBExprNode&) = delete;
    TZDBExprNode& operator=(const TZDBExprNode&) = delete;

    TZDBExprNode* AddChild(std::unique_ptr<TZDBExprNode> child);
    TZDBExprNode* Child(size_t i) const { return Children[i].get(); }
    // Takes a child out of the list (nullptr when it is not a child).
    std::unique_ptr<TZDBExprNode> RemoveChild(TZDBExprNode* child);

    // A deep copy of the node and its children (unbound: field nodes keep only their names).
    virtual std::unique_ptr<TZDBExprNode> Clone() const = 0;

    // Type preparation of the operands, run after binding (base: every child).
    virtual void Prepare();
    // Computes and returns the node's value (owned by the node, valid until the next call).
    virtual TZDBVariant& GetValue() = 0;
    // The value as a condition: 1 true, 0 false, -1 NULL (base: BooleanState of GetValue). A
    // condition that knows its answer without a value gives it so; the node's value then need
    // not be the answer's.
    virtual int GetTruth();
    // Aggregation over groups of records (base: asks or runs every child).
    virtual bool IsAggregated() const;
    virtual void ResetAggregate();
    virtual void Accumulate();
    // Binds field references: to source, else (for names source lacks) to outer, which marks
    // the field an outer reference. source must not be nullptr (30202 "Value is Null").
    virtual void Bind(IZDBExprFieldSource* source, IZDBExprFieldSource* outer);
    // Points the field nodes whose outer-reference flag equals outer at buffer (nullptr: back
    // to the bound source's current record).
    virtual void SetRecordBuffer(const void* buffer, bool outer);
    // True when every field reference can be bound to source or outer.
    virtual bool CanBind(const IZDBExprFieldSource* source, const IZDBExprFieldSource* outer) const;
    // Engine data type of the result: base rule folds the children's types with
    // GetResultAdvDataType; no children or no common type raises 30283.
    virtual TZDBDataType GetDataType();
    // Bytes of a string result (0 for other types); base: the sum of the children's sizes for
    // string "+" and "||", else 0.
    virtual int32_t GetDataSize();
    virtual int32_t GetPrecision() { return 0; }
    // True when every field reference names one of upperNames (upper-case).
    virtual bool UsesOnlyFields(const std::vector<std::string>& upperNames) const;
    // The node as a subquery operand; nullptr for every other node.
    virtual TZDBExprNodeSubquery* AsSubquery() { return nullptr; }
    // A parameter given no value (TZDBExprNodeConst::Unset).
    virtual bool IsUnsetParameter() const { return false; }

    std::vector<std::unique_ptr<TZDBExprNode>> Children;
    uint8_t Operator;
    TZDBVariant Value;
    uint8_t CaseInsensitive;
    uint8_t Partial;
    // Set by the nodes that keep the record buffer themselves (their own SetRecordBuffer): a
    // node without children that does not is passed over when a buffer is handed down.
    bool ReadsRecordBuffer = false;

protected:
    void cloneChildrenInto(TZDBExprNode& copy) const;
};

using TZDBExprNodePtr = std::unique_ptr<TZDBExprNode>;

// A literal, parameter or key value.
class TZDBExprNodeConst : public TZDBExprNode {
public:
    TZDBExprNodeConst() : TZDBExprNode(opNone) {}
    // A copy of value.
    explicit TZDBExprNodeConst(const TZDBVariant& value);
    std::unique_ptr<TZDBExprNode> Clone() const override;
    TZDBVariant& GetValue() override { return Value; }
    TZDBDataType GetDataType() override;
    int32_t GetDataSize() override;
    bool CanBind(const IZDBExprFieldSource*, const IZDBExprFieldSource*) const override { return true; }
    bool UsesOnlyFields(const std::vector<std::string>&) const override { return true; }
    bool IsUnsetParameter() const override { return Unset; }

    // A parameter that was given no value (untyped and null): it reads as NULL inside an
    // expression, and an expression of only this node has no value at all.
    bool Unset = false;
};

// A column reference.
class TZDBExprNodeField : public TZDBExprNode {
public:
    TZDBExprNodeField(std::string tableName, std::string fieldName);
    std::unique_ptr<TZDBExprNode> Clone() const override;
    TZDBVariant& GetValue() override;
    void Bind(IZDBExprFieldSource* source, IZDBExprFieldSource* outer) override;
    void SetRecordBuffer(const void* buffer, bool outer) override;
    bool CanBind(const IZDBExprFieldSource* source, const IZDBExprFieldSource* outer) const override;
    TZDBDataType GetDataType() override;
    int32_t GetDataSize() override { return Info.Size; }
    int32_t GetPrecision() override { return Info.Precision; }
    bool UsesOnlyFields(const std::vector<std::string>& upperNames) const override;
    bool IsBound() const { return Source != nullptr; }

    std::string TableName; // may be empty
    std::string FieldName;
    IZDBExprFieldSource* Source = nullptr; // not owned
    const void* Record = nullptr;          // set by SetRecordBuffer; not owned
    TZDBExprFieldInfo Info;
    uint8_t OuterReference = 0;
};

// = <> > < >= <=.
class TZDBExprNodeComparison : public TZDBExprNode {
public:
    TZDBExprNodeComparison(uint8_t op, bool caseInsensitive, bool partial, bool rawNulls,
                           TZDBExprNodePtr left, TZDBExprNodePtr right);
    std::unique_ptr<TZDBExprNode> Clone() const override;
    // A fixed-length character field compared with a variable-length string constant: the
    // constant becomes an ANSI string (base type 3).
    void Prepare() override;
    TZDBVariant& GetValue() override;
    int GetTruth() override;
    TZDBDataType GetDataType() override { return dtLogical; }
    int32_t GetDataSize() override { return 0; }

    uint8_t RawNulls;       // on: a comparison with NULL is false; off: NULL first, NULL = NULL
    uint8_t Quantifier = 0; // 0 none, 1 ALL, 2 ANY/SOME (subquery comparisons)
    // Partial compare ("begins with"): compares over the characters of this many of the
    // pattern; -1: the length of the constant operand (right one first) at evaluation.
    int32_t PartialLength = -1;

private:
    // Whether the comparison holds (it is never NULL).
    bool holds();
    // A field (read from a record buffer) against a constant, neither NULL, compared from their
    // bytes: both integer or both logical, or (= and <> alone, case-sensitive) both ANSI
    // strings. 1 or 0, or -1 when that does not serve.
    int compareOrdinals();
    uint8_t ordinalShape_ = 0; // 0 not yet known, 1 field on the left, 2 on the right, 3 other
    // What the operands' types allow, as found for the types of the last call: 0 nothing,
    // 1 integers, 2 texts, 3 logicals.
    TZDBBaseDataType ordinalField_ = 0, ordinalConstant_ = 0;
    uint8_t ordinalKind_ = 0;
};

// NOT AND OR IN NOT-IN BETWEEN NOT-BETWEEN LIKE NOT-LIKE IS-NULL IS-NOT-NULL (EXISTS and IN
// over a subquery belong to the subquery nodes).
class TZDBExprNodeBoolean : public TZDBExprNode {
public:
    explicit TZDBExprNodeBoolean(uint8_t op, bool caseInsensitive = true, bool partial = false)
        : TZDBExprNode(op, caseInsensitive, partial) {}
    std::unique_ptr<TZDBExprNode> Clone() const override;
    TZDBVariant& GetValue() override;
    int GetTruth() override;
    TZDBDataType GetDataType() override { return dtLogical; }
    int32_t GetDataSize() override { return 0; }

    std::string Escape; // LIKE: empty, or the one escape character

private:
    int like();
    std::string scratchA_, scratchB_;
};

// + (n-ary), unary -, *, /. Integer results are checked: a result outside the result type's
// range raises 30128 "Division error: Integer overflow"; float overflow raises 30128 too.
class TZDBExprNodeArithmetic : public TZDBExprNode {
public:
    explicit TZDBExprNodeArithmetic(uint8_t op) : TZDBExprNode(op) {}
    std::unique_ptr<TZDBExprNode> Clone() const override;
    TZDBVariant& GetValue() override;
    TZDBDataType GetDataType() override;
    int32_t GetDataSize() override;
};

// || and string + (n-ary): concatenation in the node's result type; a NULL operand counts as
// an empty string, so only all-NULL operands give NULL.
class TZDBExprNodeConcat : public TZDBExprNode {
public:
    TZDBExprNodeConcat() : TZDBExprNode(opConcat) {}
    std::unique_ptr<TZDBExprNode> Clone() const override;
    TZDBVariant& GetValue() override;
    void Bind(IZDBExprFieldSource* source, IZDBExprFieldSource* outer) override;
    int32_t GetDataSize() override;

private:
    TZDBBaseDataType resultType_ = 0;
    TZDBVariant scratch_;
};

// CASE (simple and searched) and COALESCE. The chosen value is converted to the node's result
// type, so the result never depends on which branch was taken or on whether sizes were asked.
class TZDBExprNodeCase : public TZDBExprNode {
public:
    TZDBExprNodeCase() : TZDBExprNode(opNone) {}
    std::unique_ptr<TZDBExprNode> Clone() const override;
    TZDBVariant& GetValue() override;
    void Bind(IZDBExprFieldSource* source, IZDBExprFieldSource* outer) override;
    TZDBDataType GetDataType() override;
    int32_t GetDataSize() override;

    // Positions in Children: the input (simple CASE) or -1; WHEN/THEN pairs; ELSE or -1.
    // COALESCE: every child is an argument.
    int32_t InputIndex = -1;
    std::vector<std::pair<int32_t, int32_t>> WhenThen;
    int32_t ElseIndex = -1;
    bool Coalesce = false;

private:
    std::vector<TZDBExprNode*> resultNodes();
    TZDBDataType resultType_ = 0;
};

// acc := acc op b for op '+', '*' or '/', with the arithmetic node's rules (NULL propagation,
// checked integer ranges raising 30128, date-time sums).
void CombineValues(TZDBVariant& acc, const TZDBVariant& b, char op);
// Orders two values (cmpEqual, cmpLess, ...): with rawNulls the NULL codes 3-5 are kept,
// otherwise NULL sorts first and equals NULL. length >= 0 compares that many characters.
uint8_t CompareNodeValues(const TZDBVariant& a, const TZDBVariant& b, bool rawNulls, bool caseInsensitive,
                          int32_t length = -1);

// Bytes a value of engine type t takes as text when cast to a string (the CAST size table);
// 0 for a type without one.
int32_t TextSizeOfType(TZDBDataType t, int32_t ownSize);

} // namespace zdb
