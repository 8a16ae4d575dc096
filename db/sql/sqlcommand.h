#pragma once
// SQL statements: the base of every command object, its token routines, and the parse steps
// that several statements share.
//
// A command is made in two steps: the constructor only stores its lexer and owner, then
// Parse reads the statement from the lexer's current token (use MakeParsedCommand). A command
// object that a caller holds has therefore always parsed successfully.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "db/base/errors.h"
#include "db/base/lexer.h"
#include "db/sql/dbsqlowner.h"

namespace zdb {

class TZDBCursor;
class TZDBTable;
class TZDBExpression;
class IZDBExprFieldSource;

// A set of token kinds (bit n = kind n).
using TTokenTypes = uint32_t;
constexpr TTokenTypes TokenTypes(std::initializer_list<TTokenType> kinds) {
    TTokenTypes s = 0;
    for (TTokenType k : kinds)
        s |= TTokenTypes(1) << k;
    return s;
}
constexpr bool InTokenTypes(TTokenTypes set, TTokenType kind) {
    return (set >> kind) & 1;
}
// Plain, quoted and bracketed names.
inline constexpr TTokenTypes kStringKinds = TokenTypes({tktString, tktQuotedString, tktBracketedString});
// Where a table name may stand: string kinds, reserved words and parameters.
inline constexpr TTokenTypes kTableNameKinds = kStringKinds | TokenTypes({tktReservedWord, tktParameter});

// One ORDER BY entry: a column name or a 1-based column number, optionally qualified.
struct TZDBSortItem {
    std::string Qualifier;
    std::string Name;
    uint8_t Descending = 0;
};

class TZDBSQLCommand {
public:
    TZDBSQLCommand(TZDBLexer* lexer, IZDBSQLOwner* owner) : Lexer(lexer), Owner(owner) {}
    virtual ~TZDBSQLCommand() = default;
    TZDBSQLCommand(const TZDBSQLCommand&) = delete;
    TZDBSQLCommand& operator=(const TZDBSQLCommand&) = delete;

    // Reads the statement from the lexer's current token; raises EZDBException on bad syntax.
    virtual void Parse() = 0;
    // Runs the statement.
    virtual void Execute(IZDBSQLOwner* owner, bool topLevel, IZDBExprFieldSource* outerA,
                         IZDBExprFieldSource* outerB, bool& resultReadOnly, bool requestLive) = 0;
    virtual TZDBCursor* GetResultCursor() { return nullptr; }
    virtual TZDBTable* GetResultTable() { return nullptr; }
    // Called after Parse by the processor: raises 20260 "End of SQL command expected, but '%s'
    // found at line %d, column %d" when a token is left in the statement. Statements that end
    // themselves differently override it.
    virtual void CheckStatementEnd();

    // --- token routines ---
    // Copies the lexer's current token into Token; false past the end of the statement.
    bool RefreshToken();
    // Advances and copies the new token; false past the end.
    bool NextToken();
    // Advances. At the end of the statement raises 30161 "Unexpected end of SQL command found
    // at line %d, column %d" (position of the last token) unless code is -1; when kinds is not
    // empty and code is not -1, raises code with format (token text, line, column) unless the
    // new token's kind is in kinds.
    void NextTokenExpect(TTokenTypes kinds, int code, const char* format);

    TZDBLexer* Lexer;    // not owned
    TToken Token;        // copy of the current token
    IZDBSQLOwner* Owner; // not owned; may be nullptr
    int32_t RowsAffected = 0;
    uint8_t InMemory = 0; // the statement names its table with MEMORY
    // Waits between lock tries (the processor hands its own on).
    std::function<void(uint32_t ms)> Sleeper;

protected:
    bool atEnd() const { return Token.TokenType == tktNone; }
    bool isWord(uint16_t rw) const { return TZDBLexer::IsReservedWord(Token, rw); }
    bool isKind(TTokenTypes kinds) const { return InTokenTypes(kinds, Token.TokenType); }
    bool ownerInMemory() const { return Owner && Owner->GetInMemory(); }
    // The token ahead steps after the current one (tktNone past the end), without moving.
    TToken peekToken(int32_t ahead) const;
    // The token's text, or a parameter's value as a string.
    static std::string nameOf(const TToken& t);
    std::string nameOfToken() const { return nameOf(Token); }

    // Raises code with format and (the current token's text, line, column).
    [[noreturn]] void failFound(int code, const char* format) const;
    // Raises code "Token '%s' expected, but '%s' found at line %d, column %d".
    [[noreturn]] void failExpected(int code, const char* expected) const;
    // Raises code with format and (line, column) of the current (or last) token.
    [[noreturn]] void failAt(int code, const char* format) const;
    // Advances; at the end of the statement raises code with "Unexpected end of SQL command
    // found at line %d, column %d".
    void nextOrEnd(int code);

    // A new expression set up for this statement's owner (in-memory flag, database name,
    // subqueries parsed as queries over the same lexer).
    std::unique_ptr<TZDBExpression> newExpression() const;
    // A value expression from the current token; nullptr when none starts there (the lexer
    // is then where it was). Token is refreshed.
    std::unique_ptr<TZDBExpression> parseValue();
    // A condition from the current token; raises the expression parser's errors.
    std::unique_ptr<TZDBExpression> parseCondition();

    // A list of lone field references separated by "," starting at the current token:
    // (field name, table name) pairs. A first entry that is not a lone field raises firstCode,
    // a later one laterCode (both "Field name expected, but expression '%s...' found at line
    // %d, column %d"); the token after "," must be of afterCommaKinds, else afterCommaCode
    // "Unexpected token '%s' found at line %d, column %d".
    std::vector<std::pair<std::string, std::string>>
    parseFieldList(int firstCode, int laterCode, TTokenTypes afterCommaKinds, int afterCommaCode);
    // Plain names from the current token: as parseFieldList with codes 10408, 10407, 10406
    // over string-kind names; a closing ")" after the list is skipped.
    std::vector<std::string> parseNameList();
    // ORDER BY after the word ORDER (the current token); the sort items are appended to list.
    void parseOrderBy(std::vector<TZDBSortItem>& list);

    // A table alias: AS name, or a name without AS (plain or bracketed names and parameters;
    // a quoted string is no alias); 30177 for a wrong token after AS.
    void parseTableAlias(std::string& alias);
    // [MEMORY] [file "."] table [PASSWORD password] from the current token, as DDL statements
    // write a table (codes 30230, 30231, 30238); sets InMemory for MEMORY. Leaves the lexer
    // on the token after the clause.
    void parseTableNameClause(std::string& databaseFileName, std::string& tableName, std::string& password);
};

class TZDBAO;
class TZDBCursorExpression;

// The statements that yield rows (SELECT and queries joined by set operators).
//
// Execute plans the query into a tree of relational operators, opens and read-locks its
// tables (a table held by another session is tried 900 times, 100 ms apart, through Sleeper),
// runs it and unlocks them again whatever happened. The result stays with the command until
// the next Execute or the command's end. Planning copies the statement's conditions, so a
// parsed query can be planned any number of times (subqueries are, once per outer row).
class TZDBSQLCursorCommand : public TZDBSQLCommand {
public:
    TZDBSQLCursorCommand(TZDBLexer* lexer, IZDBSQLOwner* owner);
    ~TZDBSQLCursorCommand() override;

    void Execute(IZDBSQLOwner* owner, bool topLevel, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB,
                 bool& resultReadOnly, bool requestLive) override;
    // The result of the last Execute: its cursor and its table (nullptr before).
    TZDBCursor* GetResultCursor() override;
    TZDBTable* GetResultTable() override;
    // Builds the operator tree (not run). nested: planned for a subquery or derived table.
    // outerA/outerB: the enclosing query's rows that correlated references read.
    virtual std::unique_ptr<TZDBAO> BuildPlan(IZDBSQLOwner* owner, bool requestLive, bool nested,
                                              IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB) = 0;

    std::string IntoDatabaseFileName;
    std::string IntoTableName;
    uint8_t IntoImmediate = 0;
    std::vector<TZDBSortItem> OrderBy;
    // The filters the last plan's tables read through (they outlive the plan).
    std::vector<std::unique_ptr<TZDBCursorExpression>> CursorFilters;
    std::unique_ptr<TZDBAO> Plan; // the operator tree of the last Execute

    // Moves the filters of the plan's table leaves onto their cursors, where the table's
    // indexes serve them; they are kept in keep, which must outlive the plan.
    static void FiltersToCursors(TZDBAO& plan, IZDBExprFieldSource* outer,
                                 std::vector<std::unique_ptr<TZDBCursorExpression>>& keep);

protected:
    // Applies the ORDER BY items to root: a bare number n is root's output column n.
    // 30195 for a name that matches no column.
    void ApplyOrderBy(TZDBAO& root) const;
};

// Opens and read-locks the tables of a plan, runs it and unlocks them (also when the run
// fails): 20225 "Table is locked" after 900 refused tries 100 ms apart (sleeper; empty:
// real sleeps), 20226 / 20227 when a lock cannot be given back.
void RunPlanLocked(TZDBAO& root, bool requestLive, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB,
                   const std::function<void(uint32_t ms)>& sleeper);

// START TRANSACTION.
class TZDBSQLStartTransaction : public TZDBSQLCommand {
public:
    using TZDBSQLCommand::TZDBSQLCommand;
    void Parse() override;
    void Execute(IZDBSQLOwner* owner, bool topLevel, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB,
                 bool& resultReadOnly, bool requestLive) override;
};

// COMMIT, with FLUSH anywhere among the words that follow it.
class TZDBSQLCommit : public TZDBSQLCommand {
public:
    using TZDBSQLCommand::TZDBSQLCommand;
    void Parse() override;
    void CheckStatementEnd() override {} // every further word was read
    void Execute(IZDBSQLOwner* owner, bool topLevel, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB,
                 bool& resultReadOnly, bool requestLive) override;
    uint8_t Flush = 0;
};

// ROLLBACK; the words after it are not examined.
class TZDBSQLRollback : public TZDBSQLCommand {
public:
    using TZDBSQLCommand::TZDBSQLCommand;
    void Parse() override;
    void CheckStatementEnd() override {}
    void Execute(IZDBSQLOwner* owner, bool topLevel, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB,
                 bool& resultReadOnly, bool requestLive) override;
};

// Constructs a command of class T over the lexer and parses it.
template <class T> std::unique_ptr<T> MakeParsedCommand(TZDBLexer* lexer, IZDBSQLOwner* owner) {
    auto command = std::make_unique<T>(lexer, owner);
    command->Parse();
    return command;
}

} // namespace zdb
