/*
 * Implements the token-walking helpers shared by SQL commands and the three transaction
 * statements. Every routine keeps Token a copy of the lexer's current token. Past the end, Token
 * is blank but carries the line and column of the statement's last token, so end-of-statement
 * errors point there. Errors are EZDBException objects with a numeric code and a format filled
 * from Token, and expressions are parsed by TZDBExpression over the same lexer before Token is
 * refreshed from where that parser stopped.
 */
#include "db/sql/sqlcommand.h"

#include "db/sql/dbdatabase.h"
#include "db/sql/expression.h"
#include "db/sql/sqlselect.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// This format takes only line and column, through failAt; the other formats take the token text
// first, through failFound.
constexpr const char* kUnexpectedEnd = "Unexpected end of SQL command found at line %d, column %d";
constexpr const char* kUnexpectedToken = "Unexpected token '%s' found at line %d, column %d";
constexpr const char* kFieldExpressionExpected =
    "Field name expected, but expression '%s...' found at line %d, column %d";
constexpr const char* kTableNameExpected = "Table name expected, but '%s' found at line %d, column %d";

// The database component whose transaction the statement drives.
TZDBDatabase& transactionDatabase(IZDBSQLOwner* owner) {
    // A missing owner and an owner without a database both go to DatabaseError with the same
    // message.
    TZDBDatabase* database = owner ? owner->GetDatabase() : nullptr;
    if (!database) plat::DatabaseError("Database name missing");
    return *database;
}

} // namespace

void TZDBSQLCommand::CheckStatementEnd() {
    // A token at the current position means the statement did not end where Parse stopped.
    if (RefreshToken()) failFound(20260, "End of SQL command expected, but '%s' found at line %d, column %d");
}

// --- token routines ---------------------------------------------------------------------------

bool TZDBSQLCommand::RefreshToken() {
    if (Lexer->GetCurrentToken(Token)) return true;
    // Past the end: messages quote nothing at the position of the statement's last token.
    Token = TToken{};
    // The lexer has to be moved to read the last token, so its position is saved and restored. An
    // empty statement keeps the default position.
    const int32_t count = Lexer->TokenCount();
    if (count > 0) {
        const int32_t saved = Lexer->GetCurrentTokenNo();
        TToken last;
        Lexer->GotoToken(count - 1, last);
        Lexer->SetCurrentTokenNo(saved);
        Token.Line = last.Line;
        Token.Column = last.Column;
    }
    return false;
}

bool TZDBSQLCommand::NextToken() {
    const int32_t no = Lexer->GetCurrentTokenNo();
    // Never moves past TokenCount, so calls at the end keep returning false without going further.
    if (no < Lexer->TokenCount()) Lexer->SetCurrentTokenNo(no + 1);
    return RefreshToken();
}

void TZDBSQLCommand::NextTokenExpect(TTokenTypes kinds, int code, const char* format) {
    // The end of the statement always raises 30161, not code; a code of -1 silences both checks so
    // that the caller can inspect Token itself.
    if (!NextToken()) {
        if (code != -1) failAt(30161, kUnexpectedEnd);
        return;
    }
    if (kinds != 0 && code != -1 && !isKind(kinds)) failFound(code, format);
}

TToken TZDBSQLCommand::peekToken(int32_t ahead) const {
    TToken t;
    const int32_t saved = Lexer->GetCurrentTokenNo();
    // An ahead of 0 gives the current token. Past the end the blank token carries no position,
    // unlike RefreshToken's.
    if (!Lexer->GotoToken(saved + ahead, t)) t = TToken{};
    Lexer->SetCurrentTokenNo(saved);
    return t;
}

std::string TZDBSQLCommand::nameOf(const TToken& t) {
    // An unbound parameter gives its token text.
    return t.TokenType == tktParameter && t.ParamValue ? t.ParamValue->GetAsString() : t.Text;
}

void TZDBSQLCommand::failFound(int code, const char* format) const {
    throw EZDBException::CreateFmt(code, format, {Token.Text, Token.Line, Token.Column});
}

void TZDBSQLCommand::failExpected(int code, const char* expected) const {
    throw EZDBException::CreateFmt(code, "Token '%s' expected, but '%s' found at line %d, column %d",
                                   {std::string(expected), Token.Text, Token.Line, Token.Column});
}

void TZDBSQLCommand::failAt(int code, const char* format) const {
    throw EZDBException::CreateFmt(code, format, {Token.Line, Token.Column});
}

void TZDBSQLCommand::nextOrEnd(int code) {
    if (!NextToken()) failAt(code, kUnexpectedEnd);
}

// --- expressions ------------------------------------------------------------------------------

std::unique_ptr<TZDBExpression> TZDBSQLCommand::newExpression() const {
    auto e = std::make_unique<TZDBExpression>();
    e->InMemory = ownerInMemory();
    // Without an owner the expression's database name keeps its default.
    if (Owner) e->DatabaseName = Owner->GetDatabaseName();
    e->SubqueryFactory = &SQLSubqueryFactory();
    return e;
}

// The expression parser raises these codes at the end of the statement too, but without a
// position; here they quote the statement's last token.
std::unique_ptr<TZDBExpression> TZDBSQLCommand::parseValue() {
    // Raised here with a position, which the expression parser would not give.
    if (!RefreshToken()) failAt(30136, kUnexpectedEnd);
    auto e = newExpression();
    // Saved so that a failed parse puts the lexer back, and the caller can report at the
    // expression's start.
    const int32_t start = Lexer->GetCurrentTokenNo();
    const bool parsed = e->ParseForValueExpression(Owner, *Lexer) != nullptr;
    // Detaches the expression from the command's lexer once parsing is done.
    e->Lexer = nullptr;
    if (!parsed) {
        Lexer->SetCurrentTokenNo(start);
        e.reset();
    }
    // Brings Token to where the expression parser stopped, or back to the start.
    RefreshToken();
    return e;
}

std::unique_ptr<TZDBExpression> TZDBSQLCommand::parseCondition() {
    if (!RefreshToken()) failAt(30118, kUnexpectedEnd);
    auto e = newExpression();
    e->ParseForBooleanExpression(Owner, *Lexer);
    e->Lexer = nullptr;
    RefreshToken();
    return e;
}

std::vector<std::pair<std::string, std::string>> TZDBSQLCommand::parseFieldList(int firstCode, int laterCode,
                                                                                TTokenTypes afterCommaKinds,
                                                                                int afterCommaCode) {
    std::vector<std::pair<std::string, std::string>> list;
    for (;;) {
        const TToken start = Token;
        std::unique_ptr<TZDBExpression> e = atEnd() ? nullptr : parseValue();
        if (!e || !e->IsField()) {
            // Restored so that the error quotes the entry's first token. At the end of the
            // statement the blank token is quoted at the last token's position.
            Token = start;
            failFound(list.empty() ? firstCode : laterCode, kFieldExpressionExpected);
        }
        std::string field, table;
        e->GetFieldName(field, table);
        list.emplace_back(std::move(field), std::move(table));
        if (Token.TokenType != tktComma) return list;
        // After a comma, the end of the statement raises 30161; otherwise the loop parses the next
        // entry.
        NextTokenExpect(afterCommaKinds, afterCommaCode, kUnexpectedToken);
    }
}

std::vector<std::string> TZDBSQLCommand::parseNameList() {
    std::vector<std::string> names;
    // The table parts of the entries are dropped.
    for (auto& [field, table] : parseFieldList(10408, 10407, kStringKinds, 10406))
        names.push_back(std::move(field));
    // A missing ")" is left for the caller.
    if (Token.TokenType == tktRightParenthesis) NextToken();
    return names;
}

void TZDBSQLCommand::parseOrderBy(std::vector<TZDBSortItem>& list) {
    // Kinds 0 checks only for the end (30161), so a wrong word after ORDER is reported by the BY
    // check below.
    NextTokenExpect(0, 30188, nullptr);
    if (!isWord(rwBY)) failExpected(30188, "BY");
    // Integers allow 1-based column numbers; reserved words allow columns named like keywords.
    constexpr TTokenTypes nameKinds = kStringKinds | TokenTypes({tktInt, tktReservedWord});
    NextTokenExpect(nameKinds, 30187, "Field name expected, but '%s' found at line %d, column %d");
    for (;;) {
        TZDBSortItem item;
        item.Name = Token.Text;
        // At the end of the statement Token is blank, so the item is appended and the loop
        // returns.
        NextToken();
        if (Token.TokenType == tktDot) {
            // A dot makes the name read so far the qualifier. After the dot, reserved words are
            // accepted but integers are not.
            item.Qualifier = std::move(item.Name);
            NextTokenExpect(kStringKinds | TokenTypes({tktReservedWord}), 30186, kUnexpectedToken);
            item.Name = Token.Text;
            NextToken();
        }
        if (isWord(rwASC) || isWord(rwDESC)) {
            item.Descending = isWord(rwDESC) ? 1 : 0;
            NextToken();
        }
        list.push_back(std::move(item));
        if (Token.TokenType != tktComma) return;
        NextTokenExpect(nameKinds, 30189, kUnexpectedToken);
    }
}

void TZDBSQLCommand::parseTableAlias(std::string& alias) {
    constexpr TTokenTypes aliasKinds = TokenTypes({tktString, tktBracketedString, tktParameter});
    if (isWord(rwAS))
        NextTokenExpect(aliasKinds, 30177, "Field pseudonym expected, but '%s' found at line %d, column %d");
    else if (!isKind(aliasKinds))
        return;
    alias = nameOfToken();
    NextToken();
}

void TZDBSQLCommand::parseTableNameClause(std::string& databaseFileName, std::string& tableName,
                                          std::string& password) {
    // At the end of the statement the blank token fails this check, quoting empty text.
    if (!isKind(kTableNameKinds)) failFound(30230, kTableNameExpected);
    if (isWord(rwMEMORY)) {
        InMemory = 1;
        NextTokenExpect(kTableNameKinds, 30231, kTableNameExpected);
    }
    tableName = nameOfToken();
    NextToken();
    // With a dot, the first name was the database file and the table name follows.
    if (Token.TokenType == tktDot) {
        databaseFileName = std::move(tableName);
        NextTokenExpect(kTableNameKinds, 30231, kTableNameExpected);
        tableName = nameOfToken();
        NextToken();
    }
    // Parts that are absent leave their output strings untouched.
    if (isWord(rwPASSWORD)) {
        NextTokenExpect(
            TokenTypes({tktQuotedString, tktParameter}), 30238,
            "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, "
            "column %d");
        password = nameOfToken();
        NextToken();
    }
}

// --- transactions -----------------------------------------------------------------------------

void TZDBSQLStartTransaction::Parse() {
    // A blank statement is raised without a position.
    if (!RefreshToken()) throw EZDBException(30457, "Blank SQL command");
    if (!isWord(rwSTART)) failExpected(30458, "START");
    nextOrEnd(30459);
    if (!isWord(rwTRANSACTION)) failExpected(30460, "TRANSACTION");
    // Leaves the lexer after TRANSACTION so that the base CheckStatementEnd can report extra
    // tokens.
    NextToken();
}

void TZDBSQLCommit::Parse() {
    // Reset on every Parse, so only a FLUSH in this statement sets it.
    Flush = 0;
    if (!RefreshToken()) throw EZDBException(30461, "Blank SQL command");
    if (!isWord(rwCOMMIT)) failExpected(30462, "COMMIT");
    // Consumes every remaining token; words other than FLUSH are ignored.
    while (NextToken())
        if (isWord(rwFLUSH)) Flush = 1;
}

void TZDBSQLRollback::Parse() {
    if (!RefreshToken()) throw EZDBException(30463, "Blank SQL command");
    if (!isWord(rwROLLBACK)) failExpected(30464, "ROLLBACK");
    NextToken();
}

void TZDBSQLStartTransaction::Execute(IZDBSQLOwner* owner, bool, IZDBExprFieldSource*, IZDBExprFieldSource*,
                                      bool&, bool) {
    transactionDatabase(owner).StartTransaction();
}

void TZDBSQLCommit::Execute(IZDBSQLOwner* owner, bool, IZDBExprFieldSource*, IZDBExprFieldSource*, bool&,
                            bool) {
    // The remaining Execute parameters are not used by any of the three transaction statements.
    transactionDatabase(owner).Commit(Flush != 0);
}

void TZDBSQLRollback::Execute(IZDBSQLOwner* owner, bool, IZDBExprFieldSource*, IZDBExprFieldSource*, bool&,
                              bool) {
    transactionDatabase(owner).Rollback();
}

} // namespace zdb
