/*
 * Parses SELECT statements, and query expressions built from them, by recursive descent over one
 * shared lexer. TZDBSQLUnion::Parse reads the set-operation grammar in layers: queryExpression
 * handles UNION and EXCEPT/MINUS at the lowest precedence, term handles INTERSECT, and primary
 * handles either a parenthesised expression or one select. Each select is parsed by TZDBSQLSelect
 * on the same lexer, after which the caller refreshes its own current token. TZDBSQLSelect::Parse
 * reads its clauses in a fixed order: select list, INTO, FROM with join chains, WHERE, GROUP BY,
 * HAVING, ORDER BY. In WHERE, HAVING and ON conditions, select-list aliases are replaced by their
 * items, and subqueries inside expressions come from one function-static factory that parses them
 * as query expressions.
 */
#include "db/sql/sqlselect.h"

#include <unordered_set>

#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// printf-style messages taking the offending token's text, line and column, handed to
// NextTokenExpect and failFound along with a numeric code.
constexpr const char* kTableNameExpected = "Table name expected, but '%s' found at line %d, column %d";
constexpr const char* kPseudonymExpected = "Field pseudonym expected, but '%s' found at line %d, column %d";
constexpr const char* kIntegerExpected = "Integer expected, but '%s' found at line %d, column %d";

// A star is recognised as a string token whose text is exactly "*".
bool isStar(const TToken& t) {
    return t.TokenType == tktString && t.Text == "*";
}

// Depth-first, left operand before right, so for (A UNION B) INTERSECT C the leaves come out as A,
// B, C. Operation nodes are expected to have both children, as operation() always sets them.
void collectLeaves(TZDBQueryExprNode& node, std::vector<TZDBSQLSelect*>& leaves) {
    if (node.SetOperation == soLeaf) {
        leaves.push_back(node.Select.get());
        return;
    }
    collectLeaves(*node.Left, leaves);
    collectLeaves(*node.Right, leaves);
}

// Rewrites in place. An unqualified field whose name matches an item's alias (SameText,
// case-insensitive) becomes a clone of that item's expression, or a new field node naming the
// item's table and field. The first matching item wins and qualified fields stay as they are. The
// inserted node is not walked again, so an alias naming its own field cannot loop. Example: SELECT
// a+1 AS x ... WHERE x > 2 turns the condition into (a+1) > 2.
void replaceAliases(TZDBExprNodePtr& node, const std::vector<TZDBSelectItem>& items) {
    if (auto* f = dynamic_cast<TZDBExprNodeField*>(node.get())) {
        if (!f->TableName.empty()) return;
        for (const TZDBSelectItem& item : items) {
            if (item.Alias.empty() || !plat::SameText(item.Alias, f->FieldName)) continue;
            if (item.Expression && item.Expression->Root)
                node = item.Expression->Root->Clone();
            else
                node = std::make_unique<TZDBExprNodeField>(item.TableName, item.FieldName);
            return;
        }
        return;
    }
    for (TZDBExprNodePtr& child : node->Children)
        replaceAliases(child, items);
}

// The factory behind SQLSubqueryFactory: a subquery in an expression is parsed as a full query
// expression on the expression's own lexer.
class SQLSubqueries : public IZDBSubqueryFactory {
public:
    std::shared_ptr<IZDBSubqueryStatement> ParseSubquery(TZDBLexer& lexer, void* owner) override {
        // Statements hand their IZDBSQLOwner to the expressions they parse.
        auto query = MakeParsedCommand<TZDBSQLUnion>(&lexer, static_cast<IZDBSQLOwner*>(owner));
        // The parsed query moves into the statement object, which the expression holds through the
        // shared pointer.
        return std::make_shared<TZDBSQLSubquery>(std::move(query));
    }
};

} // namespace

// A condition without a root is left untouched.
void ReplaceSelectAliases(TZDBExpression& condition, const std::vector<TZDBSelectItem>& items) {
    if (condition.Root) replaceAliases(condition.Root, items);
}

// A single stateless instance, built on first use; C++ guarantees that this initialisation happens
// once even when several threads reach it.
IZDBSubqueryFactory& SQLSubqueryFactory() {
    static SQLSubqueries factory;
    return factory;
}

// --- query expressions ------------------------------------------------------------------------

void TZDBSQLUnion::Parse() {
    RefreshToken();
    const TZDBNestingGuard nesting(Token);
    Root = queryExpression();
    // Reached only after a parenthesised last operand: a select keeps the ORDER BY after it.
    if (isWord(rwORDER)) parseOrderBy(OrderBy);
    // With a single select, its INTO target and memory flags move up to the command as a whole.
    // The select's copies are cleared, so the target is held in one place only.
    if (Root->SetOperation == soLeaf) {
        TZDBSQLSelect& s = *Root->Select;
        IntoDatabaseFileName = std::move(s.IntoDatabaseFileName);
        IntoTableName = std::move(s.IntoTableName);
        IntoImmediate = s.IntoImmediate;
        InMemory = s.InMemory;
        s.IntoDatabaseFileName.clear();
        s.IntoTableName.clear();
        s.IntoImmediate = s.InMemory = 0;
        return;
    }
    // With set operations, every leaf select is checked, and any leaf with an INTO table raises
    // 20272.
    std::vector<TZDBSQLSelect*> leaves;
    collectLeaves(*Root, leaves);
    for (TZDBSQLSelect* s : leaves)
        if (!s->IntoTableName.empty())
            throw EZDBException(20272,
                                "UNION subselect cannot contain INTO caluse. Use SELECT * INTO table FROM "
                                "(select ... union select ...) instead");
}

// Left-associative at the lowest precedence. A UNION B EXCEPT C parses as (A UNION B) EXCEPT C,
// while A UNION B INTERSECT C parses as A UNION (B INTERSECT C), because each right operand is a
// whole term.
std::unique_ptr<TZDBQueryExprNode> TZDBSQLUnion::queryExpression() {
    std::unique_ptr<TZDBQueryExprNode> node = term();
    for (;;) {
        if (isWord(rwUNION))
            node = operation(soUnion, std::move(node), true);
        else if (isWord(rwEXCEPT) || isWord(rwMINUS))
            node = operation(soExcept, std::move(node), true);
        else
            return node;
    }
}

// INTERSECT binds tighter than UNION and EXCEPT. Its right operand is a single primary, so A
// INTERSECT B INTERSECT C parses as (A INTERSECT B) INTERSECT C.
std::unique_ptr<TZDBQueryExprNode> TZDBSQLUnion::term() {
    std::unique_ptr<TZDBQueryExprNode> node = primary();
    while (isWord(rwINTERSECT))
        node = operation(soIntersect, std::move(node), false);
    return node;
}

std::unique_ptr<TZDBQueryExprNode>
TZDBSQLUnion::operation(uint8_t op, std::unique_ptr<TZDBQueryExprNode> left, bool rightIsTerm) {
    auto node = std::make_unique<TZDBQueryExprNode>();
    node->SetOperation = op;
    node->Left = std::move(left);
    // Consumes the operator word itself. ALL and CORRESPONDING are then optional in that order,
    // and BY after CORRESPONDING needs a "(" (30193) before the name list.
    NextToken();
    if (isWord(rwALL)) {
        node->All = 1;
        NextToken();
    }
    if (isWord(rwCORRESPONDING)) {
        node->Corresponding = 1;
        NextToken();
        if (isWord(rwBY)) {
            NextTokenExpect(0, 30193, nullptr);
            if (Token.TokenType != tktLeftParenthesis) failExpected(30193, "(");
            NextToken();
            node->CorrespondingFields = std::make_unique<std::vector<std::string>>(parseNameList());
        }
    }
    // rightIsTerm lets an INTERSECT on the right of UNION or EXCEPT group first.
    node->Right = rightIsTerm ? term() : primary();
    return node;
}

std::unique_ptr<TZDBQueryExprNode> TZDBSQLUnion::primary() {
    // Inside parentheses, the full grammar starts again. The closing parenthesis is consumed only
    // when present; this step does not raise for a missing one.
    if (Token.TokenType == tktLeftParenthesis) {
        const TZDBNestingGuard nesting(Token);
        NextToken();
        std::unique_ptr<TZDBQueryExprNode> node = queryExpression();
        if (Token.TokenType == tktRightParenthesis) NextToken();
        return node;
    }
    // Anything other than "(" or SELECT raises 30194. The select parses from the same lexer, and
    // RefreshToken then brings this command's token up to where the select stopped.
    if (!isWord(rwSELECT)) failExpected(30194, "SELECT");
    auto node = std::make_unique<TZDBQueryExprNode>();
    node->Select = MakeParsedCommand<TZDBSQLSelect>(Lexer, Owner);
    RefreshToken();
    return node;
}

// --- select -----------------------------------------------------------------------------------

void TZDBSQLSelect::Parse() {
    // An empty statement raises 30155, and a first word other than SELECT raises 30156.
    if (!RefreshToken()) throw EZDBException(30155, "Blank SQL command");
    if (!isWord(rwSELECT)) failFound(30156, "SQL token expected, but '%s' found at line %d, column %d");
    NextToken();
    // ALL leaves Distinct at 0 and DISTINCT sets it to 1.
    if (isWord(rwALL) || isWord(rwDISTINCT)) {
        Distinct = isWord(rwDISTINCT) ? 1 : 0;
        NextToken();
    }
    // TOP n[, m]: TOP 10, 5 gives TopCount 10 and TopSecond 5. Without the comma, TopSecond stays
    // -1. topNumber leaves the number as the current token, so NextToken steps past it.
    if (isWord(rwTOP)) {
        TopCount = topNumber(30158);
        TopSecond = -1;
        NextToken();
        if (Token.Text == ",") {
            TopSecond = topNumber(30159);
            NextToken();
        }
    }
    // A bare star sets SelectAll and adds no items. A comma after it is not read as a list
    // separator, so it reaches the FROM check instead.
    if (isStar(Token)) {
        SelectAll = 1;
        NextToken();
    } else {
        for (;;) {
            parseSelectItem();
            if (Token.TokenType != tktComma) break;
            NextToken();
        }
    }
    if (isWord(rwINTO)) parseInto();
    if (!isWord(rwFROM)) failExpected(30184, "FROM");
    // The first FROM item's missing name raises 30180, and names after later commas raise 30181.
    NextTokenExpect(kTableNameKinds | TokenTypes({tktLeftParenthesis}), 30180, kTableNameExpected);
    FromList.push_back(tableReferenceWithJoins(30180));
    while (Token.TokenType == tktComma) {
        NextTokenExpect(kTableNameKinds | TokenTypes({tktLeftParenthesis}), 30181, kTableNameExpected);
        FromList.push_back(tableReferenceWithJoins(30181));
    }
    if (isWord(rwWHERE)) {
        NextToken();
        Where = clauseCondition();
    }
    if (isWord(rwGROUP)) {
        NextTokenExpect(0, 30185, nullptr);
        if (!isWord(rwBY)) failExpected(30185, "BY");
        NextToken();
        // parseFieldList yields (field, table) pairs, which become GroupBy items in the order
        // written.
        for (auto& [field, table] :
             parseFieldList(10412, 10411, kStringKinds | TokenTypes({tktReservedWord}), 10410)) {
            TZDBFieldItem item;
            item.FieldName = std::move(field);
            item.TableName = std::move(table);
            GroupBy.Add(std::move(item));
        }
    }
    if (isWord(rwHAVING)) {
        NextToken();
        Having = clauseCondition();
    }
    if (isWord(rwORDER)) parseOrderBy(OrderBy);
}

// Moves onto an integer literal or a parameter. A literal that does not convert to int, a NULL or
// unconvertible parameter, or a negative parameter value (for example -3) leaves n below zero and
// raises code. TOP 0 is accepted.
int32_t TZDBSQLSelect::topNumber(int code) {
    NextTokenExpect(TokenTypes({tktInt, tktParameter}), code, kIntegerExpected);
    int n = -1;
    if (Token.TokenType == tktInt) {
        if (!plat::TryStrToInt(Token.Text, n)) n = -1;
    } else if (Token.ParamValue && !Token.ParamValue->IsNull()) {
        try {
            n = Token.ParamValue->GetAsInteger();
        } catch (const plat::Exception&) {
            n = -1;
        }
    }
    // A row count or first row below zero has no meaning: refuse it rather than ignore it.
    if (n < 0) failFound(code, kIntegerExpected);
    return n;
}

void TZDBSQLSelect::parseSelectItem() {
    TZDBSelectItem item;
    // Peeks before anything is consumed: the token after the current one, tested for the dot in
    // t.*.
    const TToken dot = peekToken(1);
    if (isStar(Token)) {
        item.FieldName = "*";
        NextToken();
    } else if (isKind(kStringKinds | TokenTypes({tktReservedWord})) && dot.TokenType == tktDot &&
               isStar(peekToken(2))) {
        item.TableName = Token.Text;
        item.FieldName = "*";
        NextToken();
        NextToken();
        NextToken();
    } else {
        item.Expression = parseValue();
        if (!item.Expression) failFound(30160, "Expression expected, but '%s' found at line %d, column %d");
    }
    // After AS the alias must be a string-kind token (30162). Without AS, any string-kind token
    // directly after the item is taken as its alias, so "a b" names column a as b.
    if (isWord(rwAS)) {
        NextTokenExpect(kStringKinds, 30162, kPseudonymExpected);
        item.Alias = Token.Text;
        NextToken();
    } else if (isKind(kStringKinds)) {
        item.Alias = Token.Text;
        NextToken();
    }
    if (item.Expression && item.Expression->IsField())
        item.Expression->GetFieldName(item.FieldName, item.TableName);
    // Non-field expressions go straight in with no repeat check.
    if (item.Expression && !item.Expression->IsField()) {
        item.IsExpression = 1;
        SelectList.push_back(std::move(item));
        return;
    }
    item.AllFields = item.FieldName == "*" ? 1 : 0;
    bool repeated = false;
    // Repeats are matched on qualifier and field name, ignoring case. Star items and expression
    // items never match, and "a" and "t.a" count as different because their qualifiers differ.
    if (!item.AllFields)
        for (const TZDBSelectItem& earlier : SelectList)
            if (!earlier.IsExpression && !earlier.AllFields &&
                plat::SameText(earlier.TableName, item.TableName) &&
                plat::SameText(earlier.FieldName, item.FieldName)) {
                repeated = true;
                break;
            }
    if (!repeated) {
        // A first occurrence becomes a plain field item without an expression.
        item.Expression.reset();
        SelectList.push_back(std::move(item));
        return;
    }
    // A repeated column stays an expression item under a name of its own. The names the
    // earlier items of its qualifier hold are gathered once, so that a column repeated many
    // times costs one pass over the list for each repetition.
    item.IsExpression = 1;
    item.DuplicateField = 1;
    // The auto-alias is FieldName_n with the smallest n not already used, ignoring case, as a
    // field name or alias by an earlier item of the same qualifier. For SELECT a, a, a, the second
    // a becomes a_1 and the third becomes a_2. An explicit alias is kept unchecked.
    if (item.Alias.empty()) {
        std::unordered_set<std::string> taken;
        for (const TZDBSelectItem& earlier : SelectList)
            if (plat::SameText(earlier.TableName, item.TableName)) {
                taken.insert(plat::UpperCase(earlier.FieldName));
                taken.insert(plat::UpperCase(earlier.Alias));
            }
        for (int n = 1; item.Alias.empty(); ++n) {
            std::string candidate = plat::Format("%s_%d", {item.FieldName, n});
            if (!taken.count(plat::UpperCase(candidate))) item.Alias = std::move(candidate);
        }
    }
    SelectList.push_back(std::move(item));
}

// INTO [MEMORY [IMMEDIATE]] [file.]table. IMMEDIATE is recognised only after MEMORY, and a missing
// name at any step raises 30165.
void TZDBSQLSelect::parseInto() {
    NextTokenExpect(kTableNameKinds, 30165, kTableNameExpected);
    if (isWord(rwMEMORY)) {
        InMemory = 1;
        NextTokenExpect(kTableNameKinds, 30165, kTableNameExpected);
        if (isWord(rwIMMEDIATE)) {
            IntoImmediate = 1;
            NextTokenExpect(kTableNameKinds, 30165, kTableNameExpected);
        }
    }
    IntoTableName = nameOfToken();
    NextToken();
    // With a dot, the first name becomes the database file name. The table part may then also be a
    // parameter, and a missing one raises 30166.
    if (Token.TokenType == tktDot) {
        IntoDatabaseFileName = std::move(IntoTableName);
        NextTokenExpect(kStringKinds | TokenTypes({tktParameter}), 30166, kTableNameExpected);
        IntoTableName = nameOfToken();
        NextToken();
    }
}

std::unique_ptr<TZDBExpression> TZDBSQLSelect::clauseCondition() {
    std::unique_ptr<TZDBExpression> e = parseCondition();
    // After SELECT * there are no aliases, so the rewrite is skipped. These clauses are parsed
    // after the select list, so every alias is known by then.
    if (!SelectAll) ReplaceSelectAliases(*e, SelectList);
    return e;
}

std::unique_ptr<TZDBTableReference> TZDBSQLSelect::tableReference(int nameCode) {
    auto ref = std::make_unique<TZDBTableReference>();
    // After "(", a SELECT word makes a derived table, parsed as a query expression once the
    // parenthesis is consumed. Anything else is a parenthesised reference with its own join chain.
    // Either way the closing parenthesis is consumed only if present, and then an alias may
    // follow. This branch returns before MEMORY and PASSWORD, so those apply to plain tables only.
    if (Token.TokenType == tktLeftParenthesis) {
        const TZDBNestingGuard nesting(Token);
        if (TZDBLexer::IsReservedWord(peekToken(1), rwSELECT)) {
            NextToken();
            ref->Kind = trkDerived;
            ref->Subquery = MakeParsedCommand<TZDBSQLUnion>(Lexer, Owner);
            RefreshToken();
        } else {
            NextTokenExpect(kTableNameKinds | TokenTypes({tktLeftParenthesis}), 30179,
                            "Field name expected, but '%s' found at line %d, column %d");
            ref = tableReferenceWithJoins(nameCode);
        }
        if (Token.TokenType == tktRightParenthesis) NextToken();
        parseTableAlias(ref->Alias);
        return ref;
    }
    if (!isKind(kTableNameKinds)) failFound(nameCode, kTableNameExpected);
    // The owner's in-memory setting is the default, and a MEMORY word forces it on.
    ref->InMemory = ownerInMemory() ? 1 : 0;
    if (isWord(rwMEMORY)) {
        ref->InMemory = 1;
        NextTokenExpect(kTableNameKinds, nameCode, kTableNameExpected);
    }
    ref->TableName = nameOfToken();
    NextToken();
    // file.table: the first name moves to DatabaseFileName.
    if (Token.TokenType == tktDot) {
        ref->DatabaseFileName = std::move(ref->TableName);
        NextTokenExpect(kTableNameKinds, nameCode, kTableNameExpected);
        ref->TableName = nameOfToken();
        NextToken();
    }
    parseTableAlias(ref->Alias);
    // PASSWORD must be followed by a quoted string (30178).
    if (isWord(rwPASSWORD)) {
        NextTokenExpect(
            TokenTypes({tktQuotedString}), 30178,
            "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, "
            "column %d");
        ref->Password = Token.Text;
        NextToken();
    }
    return ref;
}

std::unique_ptr<TZDBTableReference> TZDBSQLSelect::tableReferenceWithJoins(int nameCode) {
    std::unique_ptr<TZDBTableReference> ref = tableReference(nameCode);
    // Each pass adds one join, building a left-deep tree: a JOIN b JOIN c becomes (a JOIN b) JOIN
    // c. A reserved word that starts no join, such as WHERE, ends the loop and is left as the
    // current token.
    while (Token.TokenType == tktReservedWord) {
        uint8_t type = jtInner, natural = 0;
        bool keyword = false;
        // A join keyword must be followed by another join word: nothing at all raises the
        // keyword's own code, a name raises the missing JOIN.
        auto follow = [&](int code) {
            keyword = true;
            if (!NextToken()) failFound(code, "Unexpected token '%s' found at line %d, column %d");
            if (Token.TokenType != tktReservedWord) failExpected(30175, "JOIN");
        };
        // CROSS excludes NATURAL and the other kinds, so CROSS NATURAL JOIN raises 30175. A bare
        // JOIN keeps the inner type.
        if (isWord(rwCROSS)) {
            type = jtCross;
            follow(30168);
        } else {
            if (isWord(rwNATURAL)) {
                natural = 1;
                follow(30169);
            }
            static constexpr struct {
                uint16_t Word;
                uint8_t Type;
                int Code;
            } kinds[] = {{rwINNER, jtInner, 30170},
                         {rwLEFT, jtLeft, 30171},
                         {rwRIGHT, jtRight, 30172},
                         {rwFULL, jtFull, 30173}};
            for (const auto& k : kinds)
                if (isWord(k.Word)) {
                    type = k.Type;
                    follow(k.Code);
                    break;
                }
            // OUTER is accepted after any kind word, or alone before JOIN.
            if (isWord(rwOUTER)) follow(30174);
        }
        if (!isWord(rwJOIN)) {
            // Once a join word has been read, JOIN must come next.
            if (keyword) failExpected(30175, "JOIN");
            break;
        }
        NextTokenExpect(kTableNameKinds | TokenTypes({tktLeftParenthesis}), 30176, kTableNameExpected);
        auto join = std::make_unique<TZDBTableReference>();
        join->Kind = trkJoin;
        join->JoinType = type;
        join->Natural = natural;
        join->Left = std::move(ref);
        // The right side is one reference without its own chain, so the chain grows only on the
        // left. With neither ON nor USING (as with CROSS or NATURAL), both stay null. USING needs
        // a "(" (30167).
        join->Right = tableReference(30176);
        if (isWord(rwON)) {
            NextToken();
            join->OnCondition = clauseCondition();
        } else if (isWord(rwUSING)) {
            NextTokenExpect(0, 30167, nullptr);
            if (Token.TokenType != tktLeftParenthesis) failExpected(30167, "(");
            NextToken();
            join->Using = std::make_unique<std::vector<std::string>>(parseNameList());
        }
        ref = std::move(join);
    }
    return ref;
}

} // namespace zdb
