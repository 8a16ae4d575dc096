#pragma once
// TZDBExpression: one SQL expression (a filter, a WHERE/ON/HAVING condition, a select-list
// item, a value to write, a Locate condition) as a tree of TZDBExprNode under one root,
// parsed from the lexer's tokens by a backtracking recursive descent.
//
// Grammar, loosest first:
//   condition:  a OR b (binary, left-associative) | a AND b AND c (one n-ary node) |
//               NOT p (one level) | p IS [NOT] TRUE|FALSE|UNKNOWN | "(" condition ")" |
//               predicate
//   predicate:  TRUE | FALSE | v op v (op = <> < > <= >=) | v [NOT] LIKE v [ESCAPE 'c'] |
//               v IS [NOT] NULL | v [NOT] BETWEEN v AND v | v [NOT] IN (v, ...)
//   value:      n-ary sum whose later terms carry their sign (a - b = a + -b), * and /
//               (left-associative), unary sign, primaries; a string literal is no arithmetic
//               operand, so "+" between strings concatenates like "||"
//   primaries:  integer (32-bit below 2147483647, else 64-bit), float, 'string', parameter,
//               DATE 'YYYY-MM-DD', TIME 'HH:MM:SS', TIMESTAMP 'YYYY-MM-DD HH:MM:SS',
//               [table.]field (reserved words only in brackets), CASE, COALESCE, "(" v ")"
//
// Dialect rules kept on purpose: '' is NULL; "x = ''" means "x IS NULL"; NULL strings
// concatenate as empty; comparisons never yield NULL (see exprnodes.h); a comparison with a
// string, date-time or NULL constant orders NULL first instead of being false; IN lists,
// BETWEEN and simple CASE compare case-insensitively.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/lexer.h"
#include "db/base/scanconditions.h"
#include "db/sql/exprnodes.h"
#include "db/sql/exprfunctions.h"
#include "db/sql/exprsubquery.h"

namespace zdb {

// Bounds the nesting of one parse, counted across an expression and the queries and
// expressions inside it, so that deeply nested text is refused with 30064 "Unexpected token
// '%s' found at line %d, column %d" (at the given token) before it exhausts the stack.
class TZDBNestingGuard {
public:
    static constexpr int kMaxNesting = 200;
    explicit TZDBNestingGuard(const TToken& at);
    ~TZDBNestingGuard() { --depth_; }
    TZDBNestingGuard(const TZDBNestingGuard&) = delete;
    TZDBNestingGuard& operator=(const TZDBNestingGuard&) = delete;

private:
    static thread_local int depth_;
};

class TZDBExpression : public IScanExpression {
public:
    TZDBExpression() = default;
    // Takes a ready root node.
    TZDBExpression(TZDBExprNodePtr root, void* owner) : Root(std::move(root)), Owner(owner) {}
    TZDBExpression(const TZDBExpression&) = delete;
    TZDBExpression& operator=(const TZDBExpression&) = delete;

    // --- tree management ---
    // The node becomes the root when there is none, else one more child of the root.
    void AddOperand(TZDBExprNodePtr node);
    // Moves other's root into this expression under AND (flattened); other is left empty.
    void AddCondition(TZDBExpression& other);
    // Children of an AND root that are AND nodes themselves give their children to the root.
    void FlattenAnd();
    void Clear() { Root.reset(); }

    // Hands conditions to a relational operator whose rows source describes: with an AND root,
    // every child that source (with outer) can bind moves into the result (several under one
    // new AND); otherwise the whole root moves when it can be bound. An AND root left without
    // children is freed. nullptr when nothing moves.
    std::unique_ptr<TZDBExpression> TakeConditionsFor(const IZDBExprFieldSource* source,
                                                      const IZDBExprFieldSource* outer = nullptr);
    // Join planning: every "=" comparison (the root or a child of an AND root) between a field
    // of left and a field of right leaves the tree; their names are appended to leftFields and
    // rightFields (whatever side of the "=" they stood on). The removed nodes are returned.
    std::vector<TZDBExprNodePtr> ExtractJoinEqualities(const IZDBExprFieldSource* left,
                                                       const IZDBExprFieldSource* right,
                                                       std::vector<std::string>& leftFields,
                                                       std::vector<std::string>& rightFields);

    // --- index scan conditions ---
    // Comparisons (= < <= > >=, either operand order) of a field with a constant or an outer
    // reference, and IS [NOT] NULL of a field, reachable through AND nodes, become index
    // conditions for every index whose first column they can serve: the column is the field
    // (or UPPER/LOWER of it for a case-insensitive column), the column's case rule is the
    // comparison's, the field is no BLOB, a string constant fits the field, and the value
    // compares in the field's type. A temporary index serves only the session that made it.
    void CollectScanConditions(TZDBScanSearchConditionArray& conditions, const IScanIndexDefs& indexDefs,
                               TZDBBaseSession* session) override;
    // An "=" (or IS NULL) on the index's next column widens an "=" condition by one key field.
    bool ExtendScanCondition(TZDBScanSearchCondition& condition, const IScanIndexDef& indexDef,
                             TZDBBaseSession* session) override;
    // The nodes that the conditions at i1 and i2 (each when 0..255 and present) consumed leave
    // the tree (the root itself, or children of an AND root) and are kept aside by this
    // expression until AddOperand gives them back. A condition consumes a predicate only when
    // the index answers exactly what the predicate would: predicates on UPPER/LOWER, partial
    // compares, string values as long as the indexed part of the column, and comparisons that
    // are false for NULL where the index range holds NULL keys stay in the tree. A recorded
    // node that is not the root or an AND root's child stays where it is and is not taken back.
    void RemoveScanConditionNodes(TZDBScanSearchConditionArray& conditions, int32_t i1, int32_t i2) override;
    // Gives back a node taken by RemoveScanConditionNodes (the root when there is none, else
    // one more operand of the root); any other pointer is ignored.
    void AddOperand(TZDBExprNode* node) override;
    // Nodes currently taken out for a scan.
    size_t DetachedNodeCount() const { return detached_.size(); }

    // --- parsing (each clears the tree first) ---
    // A filter over source (may be nullptr): the whole text must be one condition. Raises
    // the lexer's errors, 30119 "Blank SQL command" for a text without a command, the parse
    // errors, 30064 for tokens left after the condition, and 30115 for an unknown field.
    void ParseForFilter(IZDBExprFieldSource* source, std::string_view text, bool partialCompare,
                        bool caseInsensitive);
    // A condition from the lexer's current token; the lexer is left on the first token not
    // used. Raises 30118 at the end of the command, 30066 when no condition parses. Binds to
    // Source (when set) and prepares the operands.
    void ParseForBooleanExpression(void* owner, TZDBLexer& lexer);
    // A value expression from the lexer's current token; returns the root, nullptr when
    // nothing parses (the caller decides). Raises 30136 at the end of the command.
    TZDBExprNode* ParseForValueExpression(void* owner, TZDBLexer& lexer);
    // A subquery in parentheses from the lexer's current token, as the row value of an
    // assignment (its result may have several columns); returns the root, nullptr when none
    // starts here. Raises 30497 at the end of the command.
    TZDBExprNode* ParseForSubquery(void* owner, TZDBLexer& lexer);
    // Field = key value for each ";"-separated name (an AND node for several), comparing NULL
    // first (a NULL key finds NULL fields). keyValues holds one value per name, else 30112.
    void CreateLocateExpression(IZDBExprFieldSource* source, std::string_view fieldNames, bool partial,
                                bool caseInsensitive, const std::vector<const TZDBVariant*>& keyValues);
    // One comparison field <op> value (a copy), NULL ordered first.
    void CreateFieldComparison(IZDBExprFieldSource* source, std::string_view fieldName,
                               const TZDBVariant& value, uint8_t op);

    // --- binding and evaluation ---
    // Binds every field reference (30115 when one is missing), then prepares the operands.
    void Bind(IZDBExprFieldSource* source, IZDBExprFieldSource* outer = nullptr);
    // Points the field nodes (inner or outer references) at a record of their source's layout.
    void SetRecordBuffer(const void* buffer, bool outer = false);
    // The root's value; a NULL result becomes false unless keepNulls. nullptr without a root.
    TZDBVariant* GetValue(bool keepNulls = false);
    // True only for a true result; raises 30110 "Value is Null" without a root.
    bool GetBooleanValue();
    bool IsAggregated() const { return Root && Root->IsAggregated(); }
    void ResetAggregate() {
        if (Root) Root->ResetAggregate();
    }
    void Accumulate() {
        if (Root) Root->Accumulate();
    }
    TZDBDataType GetDataType() { return Root ? Root->GetDataType() : TZDBDataType(0); }
    int32_t GetDataSize() { return Root ? Root->GetDataSize() : 0; }
    int32_t GetPrecision() { return Root ? Root->GetPrecision() : 0; }

    // --- questions ---
    // No root, or a boolean root without operands.
    bool IsEmptyCondition() const;
    bool IsField() const;
    // The root field's names; 30198 "Node is not field" when the root is no field.
    void GetFieldName(std::string& fieldName, std::string& tableName) const;
    // True when every field reference names one of the ";"-separated names (any case).
    bool UsesOnlyFields(std::string_view names) const;

    TZDBExprNodePtr Root;
    void* Owner = nullptr;                 // statement or operator; not owned
    IZDBExprFieldSource* Source = nullptr; // the cursor the expression was built for; not owned
    TZDBLexer* Lexer = nullptr;            // during a parse; not owned
    bool CaseInsensitive = false;          // copied into comparison and LIKE nodes
    bool PartialCompare = false;           // 'abc*' constants compare as prefixes
    bool SqlNull = true;
    bool InMemory = false;
    std::string DatabaseName;
    // Parse subqueries (nullptr: SELECT starts no operand) and find LASTAUTOINC's tables
    // (nullptr: LASTAUTOINC raises 30337). Set by the statement layer; not owned.
    IZDBSubqueryFactory* SubqueryFactory = nullptr;
    IZDBAutoincProvider* AutoincProvider = nullptr;

private:
    std::vector<TZDBExprNodePtr> detached_;
};

} // namespace zdb
