#pragma once
// TZDBSQLProcessor: a script of SQL statements separated by ";", tokenised as a whole and
// turned into one parsed command object per statement.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/base/lexer.h"
#include "db/base/sqlparams.h"
#include "db/sql/sqlcommand.h"

namespace zdb {

class TZDBSQLProcessor {
public:
    explicit TZDBSQLProcessor(IZDBSQLOwner* owner)
        : Owner(owner), Params(std::make_unique<TZDBSQLParams>()) {}
    TZDBSQLProcessor(const TZDBSQLProcessor&) = delete;
    TZDBSQLProcessor& operator=(const TZDBSQLProcessor&) = delete;

    void SetSQLText(std::string text) { SQLText = std::move(text); }
    // Frees the commands and lexer of the previous run, tokenises SQLText with Params and
    // parses every statement. Nothing runs when any statement fails to parse.
    void PrepareCommands();
    // One parsed command per statement of the lexer, in order. Raises 30145 "Blank SQL command"
    // for a script without statements, the dispatch errors 30146-30154 and 30353, every parse
    // error of the statements, and 20260 for a token left after a statement.
    void ParseCommands(TZDBLexer& lexer);
    // Parses the script, then runs its commands in order, adding their row counts into
    // RowsAffected (64 bits; an overflow raises). Every command but the last is freed once it
    // has run; the last one's result cursor, moved to its first record, is returned (nullptr
    // when it has none). A failing command leaves the effects of the earlier ones in place.
    TZDBCursor* ExecSQL();

    IZDBSQLOwner* Owner; // not owned
    bool ResultReadOnly = false;
    bool RequestLive = false;
    bool InMemory = false;
    int64_t RowsAffected = 0;
    std::unique_ptr<TZDBLexer> Lexer;
    std::string SQLText;
    std::unique_ptr<TZDBSQLParams> Params;
    std::vector<std::unique_ptr<TZDBSQLCommand>> Commands;
    // Waits between lock tries, handed to every command; empty: real sleeps.
    std::function<void(uint32_t ms)> Sleeper;
};

} // namespace zdb
