#pragma once
// Expression nodes that reach beyond one record: aggregates over the records of a group, and
// subqueries (scalar, IN, EXISTS, and comparisons with ALL / ANY / SOME).
//
// A subquery's SELECT belongs to the statement layer. The parser asks the expression's
// IZDBSubqueryFactory to parse it where SELECT begins; the node keeps the resulting
// IZDBSubqueryStatement and runs it when a value is needed, giving it the outer row.
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "db/base/errors.h"
#include "db/base/lexer.h"
#include "db/sql/exprnodes.h"

namespace zdb {

// --- aggregates -----------------------------------------------------------------------------

// SUM AVG MIN MAX COUNT COUNT(*). The argument is the only child (none for COUNT(*)).
// SUM adds in its result type (LARGEINT for integer arguments; overflow raises 30128); with
// DISTINCT each non-NULL value takes part once per group.
class TZDBExprNodeAggregated : public TZDBExprNode {
public:
    TZDBExprNodeAggregated(uint8_t op, bool distinct) : TZDBExprNode(op), Distinct(distinct ? 1 : 0) {}
    std::unique_ptr<TZDBExprNode> Clone() const override;
    TZDBVariant& GetValue() override;
    bool IsAggregated() const override { return true; }
    void ResetAggregate() override;
    void Accumulate() override;
    TZDBDataType GetDataType() override;
    int32_t GetDataSize() override;
    bool UsesOnlyFields(const std::vector<std::string>&) const override { return true; }

    int32_t Count = 0;
    uint8_t Distinct;
    TZDBVariant Sum; // AVG: the running sum (DOUBLE)

private:
    struct ValueLess {
        bool operator()(const TZDBVariant& a, const TZDBVariant& b) const;
    };
    bool firstOccurrence(const TZDBVariant& v);
    // DISTINCT: the values of this group, in order; a tree, so that values arriving in any
    // order each cost a logarithmic step (a sorted array would move half of itself on each).
    std::multiset<TZDBVariant, ValueLess> seen_;
};

// --- subqueries -----------------------------------------------------------------------------

// The result of one run of a subquery, as the nodes read it.
class IZDBSubqueryResult {
public:
    virtual ~IZDBSubqueryResult() = default;
    virtual int32_t GetFieldCount() = 0;
    // Counting may stop at 2: the nodes only tell 0, 1 and more.
    virtual int64_t GetRecordCount() = 0;
    // The first field of the first row (NULL when there is no row).
    virtual void GetFirstValue(TZDBVariant& value) = 0;
    // Field n of the first row (NULL when there is no row); 20246 past the last field.
    virtual void GetFirstRowValue(int32_t n, TZDBVariant& value) {
        if (n != 0) throw EZDBException(20246, "Subquery has no such result field");
        GetFirstValue(value);
    }
    // True when some row's first field equals value: case-sensitive, a NULL value finds NULL
    // fields (the data set's Locate).
    virtual bool Locate(const TZDBVariant& value) = 0;
    // True when some row satisfies "first field <op> value" (op: = <> > < >= <=, operator
    // codes of exprnodes.h), comparing with NULL first and NULL equal to NULL.
    virtual bool LocateByComparison(uint8_t op, const TZDBVariant& value) = 0;
    // True when RunAgain serves: the node keeps the result between rows instead of executing
    // its statement anew for each.
    virtual bool CanRunAgain() const { return false; }
    // Runs the same plan again for the enclosing row now current. Errors of the statement pass
    // through.
    virtual void RunAgain() {}
};

// A parsed SELECT of a subquery. Implemented by the statement layer.
class IZDBSubqueryStatement {
public:
    virtual ~IZDBSubqueryStatement() = default;
    // True when the SELECT needs fields of the enclosing query, named with or without their
    // table (its result then depends on the outer row and is not kept between rows). Asked when
    // the first row needs the subquery, not while the statement is parsed.
    virtual bool IsCorrelated() = 0;
    // True when every field the SELECT takes from outside it is found in source or outer (the
    // rows of the operator a condition holding the subquery would move to, and its outer rows).
    virtual bool CanBindOuter(const IZDBExprFieldSource* source, const IZDBExprFieldSource* outer) = 0;
    // The first result column's engine type and size.
    virtual TZDBDataType GetDataType() = 0;
    virtual int32_t GetDataSize() = 0;
    // The same for a SELECT whose select list may read the enclosing queries' rows outer (as
    // Execute gets them); by default they are not needed.
    virtual TZDBDataType GetDataTypeOver(IZDBExprFieldSource*) { return GetDataType(); }
    virtual int32_t GetDataSizeOver(IZDBExprFieldSource*) { return GetDataSize(); }
    // Runs the SELECT. outer holds the enclosing queries' rows, nearest first (a
    // TZDBEnclosingRows, one query's rows, or nullptr), and outerRecord the nearest one's
    // current record (nullptr: the source's own current record). Errors of the statement pass
    // through.
    virtual std::unique_ptr<IZDBSubqueryResult> Execute(IZDBExprFieldSource* outer,
                                                        const void* outerRecord) = 0;
};

// Parses subqueries for the expression parser. Implemented by the statement layer and set
// on the expression (TZDBExpression::SubqueryFactory); without one, SELECT does not start an
// operand.
class IZDBSubqueryFactory {
public:
    virtual ~IZDBSubqueryFactory() = default;
    // Parses the SELECT that starts at the lexer's current token; leaves the lexer on the
    // first token after it (the closing ")" of the subquery). owner: the expression's owner.
    virtual std::shared_ptr<IZDBSubqueryStatement> ParseSubquery(TZDBLexer& lexer, void* owner) = 0;
};

// The rows a subquery reads from outside itself: those of the query it stands in (Near), then
// those of the queries around that one (Far: nullptr, one query's rows, or such a chain again,
// at any depth). A name is found in the nearest query that has it. Field nodes bind to the
// rows that hold their name (FindFieldSource), never to the chain itself.
class TZDBEnclosingRows : public IZDBExprFieldSource {
public:
    bool FindField(std::string_view tableName, std::string_view fieldName,
                   TZDBExprFieldInfo& info) const override;
    IZDBExprFieldSource* FindFieldSource(std::string_view tableName, std::string_view fieldName,
                                         TZDBExprFieldInfo& info) override;
    const void* GetRecordBuffer() const override { return nullptr; }
    // 30196: values are read from the rows FindFieldSource names.
    void GetFieldValue(int32_t fieldNo, const void* record, TZDBVariant& value) override;

    IZDBExprFieldSource* Near = nullptr; // not owned
    IZDBExprFieldSource* Far = nullptr;  // not owned
};

// A subquery operand. Used as a value it is scalar; IN, EXISTS and quantified comparisons ask
// it through Exists, Contains and Compare. A result that is not correlated is computed once
// and kept; a correlated one is kept too and run again for each enclosing row (planned once).
class TZDBExprNodeSubquery : public TZDBExprNode {
public:
    TZDBExprNodeSubquery(std::shared_ptr<IZDBSubqueryStatement> statement, bool singleField, bool singleRow);
    std::unique_ptr<TZDBExprNode> Clone() const override;

    // The first field of the only (first) row, NULL without rows. With the single-field flag a
    // result of other than one column raises 20246; with the single-row flag no row raises
    // 20249 and a second row 20247.
    TZDBVariant& GetValue() override;
    // source: the rows of the query the node stands in; outer: those of the queries around it.
    // The subquery finds names in its own rows first, then in source's, then outward in outer.
    void Bind(IZDBExprFieldSource* source, IZDBExprFieldSource* outer) override;
    void SetRecordBuffer(const void* buffer, bool outer) override;
    bool CanBind(const IZDBExprFieldSource*, const IZDBExprFieldSource*) const override;
    TZDBDataType GetDataType() override { return Statement->GetDataTypeOver(enclosing()); }
    int32_t GetDataSize() override { return Statement->GetDataSizeOver(enclosing()); }
    TZDBExprNodeSubquery* AsSubquery() override { return this; }

    // EXISTS: the result has a row.
    bool Exists();
    // IN: some row's first field equals value (case-sensitive; NULL finds NULL). The answer
    // for an uncorrelated subquery is kept with its value.
    bool Contains(const TZDBVariant& value);
    // value <op> ALL (quantifier 1) or ANY/SOME (2): false over an empty result.
    bool Compare(uint8_t op, uint8_t quantifier, const TZDBVariant& value);
    // A row value: the fields of the only row (NULLs without a row; a second row raises
    // 20247), as many as values holds (fewer result fields raise 20246).
    void GetRowValues(std::vector<TZDBVariant>& values);
    // Forgets a kept result (the next question runs the statement again).
    void Invalidate();

    std::shared_ptr<IZDBSubqueryStatement> Statement;
    uint8_t SingleField;
    uint8_t SingleRow;
    // 1 when the result depends on the enclosing row, 0 when not, kUnknown until the first
    // question asks the statement (whose tables need not exist while it is parsed).
    static constexpr uint8_t kUnknown = 2;
    uint8_t Correlated = kUnknown;

private:
    bool correlated();
    IZDBSubqueryResult& run();
    // After a question: a correlated result that cannot run again is let go.
    void done();

    // The enclosing queries' rows, nearest first, as bound; the statement reads them through
    // enclosing() (the address stays the same while the node lives, for a plan kept between rows).
    TZDBEnclosingRows outer_;
    IZDBExprFieldSource* enclosing();
    const void* outerRecord_ = nullptr;
    std::unique_ptr<IZDBSubqueryResult> result_;
    TZDBVariant inValue_;
    bool inValid_ = false, inAnswer_ = false;
};

} // namespace zdb
