/*
 * Turns SQL text into parsed command objects and runs them in order, returning the last command's
 * result cursor. PrepareCommands builds a fresh lexer over SQLText and Params. ParseCommands then
 * walks the lexer's commands, and dispatch picks a command class from each statement's leading
 * keywords. ExecSQL runs the commands in sequence and sums their affected-row counts. Errors
 * surface as EZDBException with numeric codes and, where a token is at fault, its text, line and
 * column.
 */
#include "db/sql/sqlprocessor.h"

#include "db/sql/sqlddl.h"
#include "db/storage/cursor.h"
#include "db/sql/sqldml.h"
#include "db/sql/sqlselect.h"

namespace zdb {

namespace {

constexpr const char* kUnexpectedEnd = "Unexpected end of SQL command found at line %d, column %d";
constexpr const char* kObjectTypeExpected =
    "Object type keyword expected, but '%s' found at line %d, column %d";
constexpr const char* kSQLTokenExpected = "SQL token expected, but '%s' found at line %d, column %d";

// Fills the format's %s, %d, %d in that order with the token's text, line and column, so only the
// three token formats above fit it.
[[noreturn]] void raiseFound(const TToken& t, int code, const char* format) {
    throw EZDBException::CreateFmt(code, format, {t.Text, t.Line, t.Column});
}

// Steps past a keyword to the object word after it; nothing there raises endCode.
TToken objectWord(TZDBLexer& lexer, const TToken& keyword, int endCode) {
    TToken t;
    if (!lexer.GetNextToken(t))
        throw EZDBException::CreateFmt(endCode, kUnexpectedEnd, {keyword.Line, keyword.Column});
    return t;
}

using CommandPtr = std::unique_ptr<TZDBSQLCommand>;

// The command class the statement's first token(s) name. Keywords read here stay read: the
// command parses from the lexer's current token.
CommandPtr dispatch(TZDBLexer& lexer, IZDBSQLOwner* owner) {
    TToken first;
    if (!lexer.GetCurrentToken(first)) throw EZDBException(30146, "Blank SQL command");
    // A leading parenthesis is parsed as a union, the same class SELECT uses.
    if (first.TokenType == tktLeftParenthesis) return MakeParsedCommand<TZDBSQLUnion>(&lexer, owner);
    if (first.TokenType != tktReservedWord) raiseFound(first, 30154, kSQLTokenExpected);
    switch (first.ReservedWord) {
    case rwSELECT:
        return MakeParsedCommand<TZDBSQLUnion>(&lexer, owner);
    case rwINSERT:
        return MakeParsedCommand<TZDBSQLInsert>(&lexer, owner);
    case rwUPDATE:
        return MakeParsedCommand<TZDBSQLUpdate>(&lexer, owner);
    case rwDELETE:
        return MakeParsedCommand<TZDBSQLDelete>(&lexer, owner);
    case rwTRUNCATE:
        return MakeParsedCommand<TZDBDDLTruncateTable>(&lexer, owner);
    case rwSTART:
        return MakeParsedCommand<TZDBSQLStartTransaction>(&lexer, owner);
    case rwCOMMIT:
        return MakeParsedCommand<TZDBSQLCommit>(&lexer, owner);
    case rwROLLBACK:
        return MakeParsedCommand<TZDBSQLRollback>(&lexer, owner);
    case rwCREATE: {
        const TToken object = objectWord(lexer, first, 30148);
        if (TZDBLexer::IsReservedWord(object, rwTABLE))
            return MakeParsedCommand<TZDBDDLCreateTable>(&lexer, owner);
        if (TZDBLexer::IsReservedWord(object, rwUNIQUE) || TZDBLexer::IsReservedWord(object, rwINDEX))
            return MakeParsedCommand<TZDBDDLCreateIndex>(&lexer, owner);
        // raiseFound never returns, so control cannot fall through into the next case.
        raiseFound(object, 30147, kObjectTypeExpected);
    }
    case rwDROP: {
        const TToken object = objectWord(lexer, first, 30150);
        if (TZDBLexer::IsReservedWord(object, rwTABLE))
            return MakeParsedCommand<TZDBDDLDropTable>(&lexer, owner);
        if (TZDBLexer::IsReservedWord(object, rwINDEX))
            return MakeParsedCommand<TZDBDDLDropIndex>(&lexer, owner);
        raiseFound(object, 30149, kObjectTypeExpected);
    }
    case rwALTER: {
        const TToken object = objectWord(lexer, first, 30152);
        if (TZDBLexer::IsReservedWord(object, rwTABLE))
            return MakeParsedCommand<TZDBDDLAlterTable>(&lexer, owner);
        raiseFound(object, 30151, kObjectTypeExpected);
    }
    case rwRENAME: {
        const TToken object = objectWord(lexer, first, 30353);
        // TABLE is optional here: when present, one more token is read so the command starts after
        // it; otherwise it starts at the word objectWord read.
        if (TZDBLexer::IsReservedWord(object, rwTABLE)) lexer.GetNextToken(first);
        return MakeParsedCommand<TZDBDDLRenameTable>(&lexer, owner);
    }
    default:
        raiseFound(first, 30153, kSQLTokenExpected);
    }
}

} // namespace

void TZDBSQLProcessor::PrepareCommands() {
    Commands.clear();
    // The old lexer is destroyed before the new one is built, so two never exist at once.
    Lexer.reset();
    Lexer = std::make_unique<TZDBLexer>(SQLText, Params.get());
    ParseCommands(*Lexer);
}

TZDBCursor* TZDBSQLProcessor::ExecSQL() {
    RowsAffected = 0;
    PrepareCommands();
    if (Commands.empty()) return nullptr;
    for (size_t i = 0; i < Commands.size(); ++i) {
        TZDBSQLCommand& command = *Commands[i];
        // A command keeps its own Sleeper unless the processor has one set.
        if (Sleeper) command.Sleeper = Sleeper;
        command.Execute(Owner, true, nullptr, nullptr, ResultReadOnly, RequestLive);
        // The running total is checked on every add, and overflow raises 30901 instead of
        // wrapping.
        if (__builtin_add_overflow(RowsAffected, int64_t(command.RowsAffected), &RowsAffected))
            throw EZDBException(30901, "Number of affected rows out of range");
        // Each command but the last is freed once it has run; the last must stay because its
        // result cursor is read below.
        if (i + 1 < Commands.size()) Commands[i].reset();
    }
    TZDBCursor* cursor = Commands.back()->GetResultCursor();
    // The returned cursor is already on its first row.
    if (cursor) cursor->First();
    return cursor;
}

void TZDBSQLProcessor::ParseCommands(TZDBLexer& lexer) {
    // A text with no commands fails here with 30145; a missing first token inside a command fails
    // in dispatch with 30146.
    if (lexer.CommandCount() == 0) throw EZDBException(30145, "Blank SQL command");
    while (lexer.NextCommand()) {
        Commands.push_back(dispatch(lexer, Owner));
        // Each statement's end is checked right after it is parsed, before the lexer moves to the
        // next command.
        Commands.back()->CheckStatementEnd();
    }
}

} // namespace zdb
