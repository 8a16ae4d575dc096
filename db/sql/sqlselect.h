#pragma once
// The syntax of queries: a query expression (selects joined by UNION, EXCEPT/MINUS and
// INTERSECT) and the single SELECT with its select list, table references, conditions,
// grouping, INTO and ORDER BY clauses.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sql/expression.h"
#include "db/sql/sqlcommand.h"

namespace zdb {

class TZDBSQLSelect;
class TZDBSQLUnion;

// One entry of a select, GROUP BY, join-key or CORRESPONDING list.
struct TZDBFieldItem {
    std::string TableName;
    uint8_t IsAll = 0;
    std::string FieldName;
    uint8_t IsExpression = 0;
    std::unique_ptr<TZDBExpression> Expression;
    std::string Alias;
};

class TZDBFields {
public:
    void Add(TZDBFieldItem item) { Items.push_back(std::move(item)); }
    int32_t Count() const { return int32_t(Items.size()); }
    std::vector<TZDBFieldItem> Items;
};

// One item of a select list.
struct TZDBSelectItem {
    std::string TableName; // qualifier of a plain field; "" when unqualified
    uint8_t AllFields = 0; // "*" or t.*
    std::string FieldName;
    uint8_t IsExpression = 0;
    uint8_t DuplicateField = 0;                 // a repeated plain field kept as an expression item
    std::unique_ptr<TZDBExpression> Expression; // nullptr for plain field items
    std::string Alias;
};

enum : uint8_t { trkTable = 0, trkJoin = 1, trkDerived = 2 };
enum : uint8_t { jtCross = 0, jtInner = 1, jtLeft = 2, jtRight = 3, jtFull = 4 };

// A FROM item: a table, a join of two references, or a derived table.
class TZDBTableReference {
public:
    uint8_t Kind = trkTable;
    std::string DatabaseFileName;
    std::string TableName;
    std::string Alias;
    std::string Password;
    uint8_t InMemory = 0;
    uint8_t Natural = 0;
    uint8_t JoinType = jtCross;
    std::unique_ptr<TZDBTableReference> Left, Right;
    std::unique_ptr<std::vector<std::string>> Using;
    std::unique_ptr<TZDBExpression> OnCondition;
    std::unique_ptr<TZDBSQLUnion> Subquery;
};

enum : uint8_t { soLeaf = 0, soUnion = 1, soExcept = 2, soIntersect = 3 };

// A node of a query expression: a leaf holds one select, an operation node two children.
class TZDBQueryExprNode {
public:
    uint8_t SetOperation = soLeaf;
    std::unique_ptr<TZDBQueryExprNode> Left, Right;
    uint8_t All = 0;
    uint8_t Corresponding = 0;
    std::unique_ptr<std::vector<std::string>> CorrespondingFields;
    std::unique_ptr<TZDBSQLSelect> Select;
};

// A query expression; also parsed for subqueries and derived tables over their statement's
// lexer, ending where the query grammar stops.
class TZDBSQLUnion : public TZDBSQLCursorCommand {
public:
    using TZDBSQLCursorCommand::TZDBSQLCursorCommand;
    void Parse() override;
    std::unique_ptr<TZDBAO> BuildPlan(IZDBSQLOwner* owner, bool requestLive, bool nested,
                                      IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB) override;

    std::unique_ptr<TZDBQueryExprNode> Root;

private:
    std::unique_ptr<TZDBQueryExprNode> queryExpression();
    std::unique_ptr<TZDBQueryExprNode> term();
    std::unique_ptr<TZDBQueryExprNode> primary();
    // [ALL] [CORRESPONDING [BY (names)]] after a set operator, then the right operand.
    std::unique_ptr<TZDBQueryExprNode> operation(uint8_t op, std::unique_ptr<TZDBQueryExprNode> left,
                                                 bool rightIsTerm);
    bool lastPrimaryParenthesised_ = false;
};

class TZDBSQLSelect : public TZDBSQLCursorCommand {
public:
    TZDBSQLSelect(TZDBLexer* lexer, IZDBSQLOwner* owner);
    ~TZDBSQLSelect() override;
    void Parse() override;
    std::unique_ptr<TZDBAO> BuildPlan(IZDBSQLOwner* owner, bool requestLive, bool nested,
                                      IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB) override;

    uint8_t Distinct = 0;
    int32_t TopCount = -1;
    int32_t TopSecond = -1;
    uint8_t SelectAll = 0;
    std::vector<TZDBSelectItem> SelectList;
    int32_t SelectListCount() const { return int32_t(SelectList.size()); }
    std::vector<std::unique_ptr<TZDBTableReference>> FromList;
    int32_t FromCount() const { return int32_t(FromList.size()); }
    std::unique_ptr<TZDBExpression> Where;
    TZDBFields GroupBy;
    std::unique_ptr<TZDBExpression> Having;
    uint8_t NotAllApplied = 0;

    // Whether a FROM item's rows have a column of that name, as the plan's operators find names.
    // Asked before the plan is built: the tables opened to learn it are handed over to the plan.
    bool FromRowsHave(std::string_view fieldName);

private:
    int32_t topNumber(int code);
    void parseSelectItem();
    void parseInto();
    // A FROM item or the right side of a JOIN (no join chain); the current token is its first.
    // nameCode is raised when a table name is missing.
    std::unique_ptr<TZDBTableReference> tableReference(int nameCode);
    // A FROM item: a reference followed by its join chain.
    std::unique_ptr<TZDBTableReference> tableReferenceWithJoins(int nameCode);
    // WHERE, HAVING and ON: a condition whose select-list aliases stand for their items.
    std::unique_ptr<TZDBExpression> clauseCondition();
    // The operator of one FROM item.
    std::unique_ptr<TZDBAO> referencePlan(TZDBTableReference& ref, IZDBSQLOwner* owner, bool nested,
                                          IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB,
                                          TZDBExpression* where);
    bool referenceHas(TZDBTableReference& ref, std::string_view fieldName);
    // The operators FromRowsHave built, by FROM item (tables and derived tables); the plan takes
    // the tables' and drops the rest.
    std::map<const TZDBTableReference*, std::unique_ptr<TZDBAO>> lookupOperators_;
};

// Names in a condition that equal an alias of the select list (ignoring case, unqualified)
// become copies of that item's expression or field.
void ReplaceSelectAliases(TZDBExpression& condition, const std::vector<TZDBSelectItem>& items);

// Parses the subqueries of expressions as query expressions over the same lexer.
IZDBSubqueryFactory& SQLSubqueryFactory();

// A subquery's parsed query, planned and run when it is asked (once when it takes nothing from
// the enclosing query: the expression node keeps that result). A correlated query's plan is kept
// by its result and run again for the enclosing query's later rows.
class TZDBSQLSubquery : public IZDBSubqueryStatement {
public:
    explicit TZDBSQLSubquery(std::unique_ptr<TZDBSQLUnion> query) : Query(std::move(query)) {}
    bool IsCorrelated() override;
    bool CanBindOuter(const IZDBExprFieldSource* source, const IZDBExprFieldSource* outer) override;
    TZDBDataType GetDataType() override { return GetDataTypeOver(nullptr); }
    int32_t GetDataSize() override { return GetDataSizeOver(nullptr); }
    TZDBDataType GetDataTypeOver(IZDBExprFieldSource* outer) override;
    int32_t GetDataSizeOver(IZDBExprFieldSource* outer) override;
    std::unique_ptr<IZDBSubqueryResult> Execute(IZDBExprFieldSource* outer, const void* outerRecord) override;
    // (table name or "", field name) of each field the query takes from outside itself: named
    // under a table that none of its FROM items is called by, or without a table and found in
    // none of them. Learnt once, when first asked (the FROM items' tables must exist by then).
    using OuterNames = std::vector<std::pair<std::string, std::string>>;
    const OuterNames& OuterReferences();
    // The plans subqueries have built to run on this thread so far (a plan kept for running
    // again counts once, however many enclosing rows it serves).
    static int64_t PlansBuilt();
    // The runs of those plans on this thread so far (a kept plan runs once for each enclosing
    // row it serves; an uncorrelated query's once for the statement).
    static int64_t PlansRun();

    std::unique_ptr<TZDBSQLUnion> Query;

private:
    void learnColumnType(IZDBExprFieldSource* outer);
    std::optional<OuterNames> outerNames_; // not yet known
    bool typeKnown_ = false;
    TZDBDataType dataType_ = 0;
    int32_t dataSize_ = 0;
};

} // namespace zdb
