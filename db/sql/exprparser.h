#pragma once
// The parser behind TZDBExpression (expression.h). Internal to the query engine: the SQL
// statement parsers use TZDBExpression's entry points, not this class. Its grammar of
// conditions and values is in exprparser.cpp, its functions, aggregates, CAST and subqueries
// in exprparser_functions.cpp.
//
// Recursive descent over the tokens of the lexer's current command. Every step that tries
// alternatives records the token number and goes back to it before the next alternative;
// a step that fails frees what it made and returns nullptr. Only raised errors end a parse.
//
// Successful parses of value expressions and primaries are remembered by token number (a copy
// of the subtree), so that alternatives that parse the same operand again, and nested
// parentheses, cost linear rather than exponential time. Nesting deeper than kMaxNesting is
// refused with 30064 instead of exhausting the stack.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "db/base/errors.h"
#include "db/base/lexer.h"
#include "db/sql/exprnodes.h"
#include "db/sql/exprsubquery.h"
#include "db/sql/expression.h"

namespace zdb {

class TZDBExpression;

class TZDBExprParser {
public:
    static constexpr int kMaxNesting = TZDBNestingGuard::kMaxNesting;

    TZDBExprParser(TZDBExpression& expr, TZDBLexer& lexer) : e_(expr), lx_(lexer) {
        lx_.GetCurrentToken(tok_);
    }

    // A search condition (OR level); nullptr when none starts here.
    TZDBExprNodePtr SearchCondition();
    // A value expression; nullptr when none starts here.
    TZDBExprNodePtr ValueExpression();
    const TToken& Token() const { return tok_; }
    bool AtEnd() const { return tok_.TokenType == tktNone; }

    // --- extension points: each is tried at the place of the grammar named; returns nullptr
    // when the construct does not start at the current token (the caller restores the
    // position) and raises the construct's own parse errors. ---
    // Predicates before the plain comparison: v op ALL|ANY|SOME (subquery).
    TZDBExprNodePtr quantifiedComparison();
    // The last predicate: EXISTS (subquery).
    TZDBExprNodePtr existsPredicate();
    // IN over a subquery, called with the current token on SELECT after "IN (".
    TZDBExprNodePtr inSubquery(TZDBExprNodePtr value, bool negated);
    // The first alternative of a comparison operand: "(" ... SELECT.
    TZDBExprNodePtr subqueryOperand();
    // Primaries: aggregates, a scalar subquery, CAST.
    TZDBExprNodePtr aggregate();
    TZDBExprNodePtr scalarSubquery();
    TZDBExprNodePtr castExpression();
    // Arithmetic primaries after the general primary: numeric and system functions.
    TZDBExprNodePtr numericFunction();
    // String operands after the general primary: string functions.
    TZDBExprNodePtr stringFunction();
    // Date-time values: SYSDATE, NOW, CURRENT_*, TODATE, TOSTRING, EXTRACT.
    TZDBExprNodePtr dateTimeFunction();
    // The last value alternative: MIMETOBIN.
    TZDBExprNodePtr mimeToBin();

protected:
    struct Memo {
        int32_t End = -1;
        TZDBExprNodePtr Node; // nullptr: no parse at this position
    };
    using MemoTable = std::unordered_map<int32_t, Memo>;

    // --- tokens ---
    void next() {
        lx_.GetNextToken(tok_);
        if (tok_.TokenType == tktNone) tok_.Text.clear();
    }
    int32_t pos() const { return lx_.GetCurrentTokenNo(); }
    void restore(int32_t p) {
        lx_.GotoToken(p, tok_);
        if (tok_.TokenType == tktNone) tok_.Text.clear();
    }
    bool isWord(uint16_t rw) const { return TZDBLexer::IsReservedWord(tok_, rw); }
    // Consumes the word when it stands next; true when it did.
    bool acceptWord(uint16_t rw) {
        if (!isWord(rw)) return false;
        next();
        return true;
    }
    bool isSym(const char* s) const { return tok_.TokenType == tktString && tok_.Text == s; }
    bool isLParen() const { return tok_.TokenType == tktLeftParenthesis; }
    bool isRParen() const { return tok_.TokenType == tktRightParenthesis; }
    bool isComma() const { return tok_.TokenType == tktComma; }

    [[noreturn]] void fail(int code, const char* msg) {
        throw EZDBException::CreateFmt(code, msg, {tok_.Line, tok_.Column});
    }
    [[noreturn]] void failFound(int code, const char* msg) {
        throw EZDBException::CreateFmt(code, msg, {tok_.Text, tok_.Line, tok_.Column});
    }
    [[noreturn]] void failExpected(int code, const char* expected) {
        throw EZDBException::CreateFmt(code, "Token '%s' expected, but '%s' found at line %d, column %d",
                                       {std::string(expected), tok_.Text, tok_.Line, tok_.Column});
    }

    struct DepthGuard {
        TZDBNestingGuard guard;
        explicit DepthGuard(TZDBExprParser& parser) : guard(parser.tok_) {}
    };

    template <class F> TZDBExprNodePtr memoized(MemoTable& table, F parse) {
        const int32_t start = pos();
        if (auto it = table.find(start); it != table.end()) {
            if (!it->second.Node) return nullptr;
            restore(it->second.End);
            return it->second.Node->Clone();
        }
        TZDBExprNodePtr n = parse();
        Memo& m = table[start];
        if (n) {
            m.End = pos();
            m.Node = n->Clone();
        }
        return n;
    }

    // --- conditions ---
    // Terms joined by one operator (OR, AND): one node holding them all, so that a long chain
    // makes a wide node rather than a deep one.
    TZDBExprNodePtr chain(uint8_t op, uint16_t word, int code, TZDBExprNodePtr (TZDBExprParser::*term)());
    TZDBExprNodePtr booleanTerm();
    TZDBExprNodePtr booleanFactor();
    TZDBExprNodePtr booleanTest();
    TZDBExprNodePtr primaryCondition();
    TZDBExprNodePtr predicate();
    TZDBExprNodePtr booleanLiteral();
    TZDBExprNodePtr comparisonOperand();
    TZDBExprNodePtr comparison();
    TZDBExprNodePtr likePredicate();
    TZDBExprNodePtr isNullPredicate();
    TZDBExprNodePtr betweenPredicate();
    TZDBExprNodePtr inPredicate();

    // --- values ---
    TZDBExprNodePtr valueOrNull();
    TZDBExprNodePtr nullLiteral();
    TZDBExprNodePtr valueExpressionUncached();
    TZDBExprNodePtr arithmetic();
    TZDBExprNodePtr term();
    TZDBExprNodePtr factor();
    TZDBExprNodePtr arithmeticPrimary();
    TZDBExprNodePtr stringExpression();
    TZDBExprNodePtr stringOperand();
    TZDBExprNodePtr dateTimeValue();
    TZDBExprNodePtr generalPrimary();
    TZDBExprNodePtr generalPrimaryUncached();
    TZDBExprNodePtr literal();
    TZDBExprNodePtr fieldReference();
    TZDBExprNodePtr caseExpression();
    TZDBExprNodePtr coalesce();

    // --- functions and subqueries ---
    TZDBExprNodePtr numericArgument(); // NULL or an arithmetic expression
    TZDBExprNodePtr stringArgument();  // NULL or a string expression
    TZDBExprNodePtr mathFunction();
    TZDBExprNodePtr systemFunction();
    TZDBExprNodePtr lengthOrPosition();
    TZDBExprNodePtr substringFunction();
    TZDBExprNodePtr extractFunction();
    TZDBExprNodePtr formatFunction(); // TODATE and TOSTRING
    // A subquery at the current token: any number of "(" then SELECT and as many ")". Returns
    // nullptr (position not restored) when no SELECT follows the parentheses.
    TZDBExprNodePtr parenthesisedSubquery(bool singleField, bool singleRow);
    // The SELECT at the current token, parsed by the expression's subquery factory.
    TZDBExprNodePtr subqueryAtSelect(bool singleField, bool singleRow);

    TZDBExprNodePtr makeConst(TZDBVariant& v) {
        auto c = std::make_unique<TZDBExprNodeConst>();
        c->Value = std::move(v);
        return c;
    }

    TZDBExpression& e_;
    TZDBLexer& lx_;
    TToken tok_;
    MemoTable valueMemo_, primaryMemo_;
    // Subqueries parsed so far by the token number of their SELECT: the statement and the
    // token after it, so that backtracking does not parse a SELECT again.
    std::unordered_map<int32_t, std::pair<int32_t, std::shared_ptr<IZDBSubqueryStatement>>> subqueryMemo_;
};

} // namespace zdb
