/*
 * Parses and runs INSERT, UPDATE and DELETE. INSERT keeps its VALUES as rows of expressions, or a
 * nested SELECT, and on execution appends every row through one TZDBStatementAppender that is
 * committed only after the last row. UPDATE and DELETE copy their tokens into a private lexer
 * behind generated "select *" words and parse that as a TZDBSQLSelect. On execution runSelection
 * runs the select live, and Selection turns its rows into table bookmarks. Each bookmarked row is
 * then edited or deleted through an appender on a second opening of the same table, committed at
 * the end. The select's Plan is reset after every run, and UPDATE repeats a whole attempt when it
 * meets a row conflict.
 */
#include "db/sql/sqldml.h"

#include "db/base/datatypes.h"
#include "db/sql/aotable.h"
#include "db/sql/dbdataset.h"
#include "db/sql/dbengine.h"
#include "db/sql/expression.h"
#include "db/sql/localcursor.h"
#include "db/sql/sqlexecute.h"
#include "platform/kernel/scopeexit.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// Format strings for the parser's error helpers: "%s" takes the text of the token found, and each
// "%d" pair takes its line and column.
constexpr const char* kUnexpectedEnd = "Unexpected end of SQL command found at line %d, column %d";
constexpr const char* kTableNameExpected = "Table name expected, but '%s' found at line %d, column %d";
constexpr const char* kFieldNameExpected = "Field name expected, but '%s' found at line %d, column %d";
constexpr const char* kCloseOrComma = "')' or ',' symbol expected, but '%s' found at line %d, column %d";
constexpr const char* kOpenExpected = "'(' symbol expected, but '%s' found at line %d, column %d";
constexpr const char* kQuotedPassword =
    "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d";

// Builds a token that does not appear in the statement's text but carries the line and column of a
// real token, so errors in the generated select point into the user's statement.
TToken wordToken(TTokenType kind, uint16_t word, const char* text, const TToken& at) {
    TToken t;
    t.TokenType = kind;
    t.ReservedWord = word;
    t.Text = text;
    t.Line = at.Line;
    t.Column = at.Column;
    return t;
}

// The selection of an UPDATE or DELETE, run live. It must read one table (straight, or
// filtered into a copy that remembers where each row came from): anything else would change a
// copy. When ordered is set, the rows of the selection's result must stand in the order of
// the table's rows, for values read from them.
struct Selection {
    // The single-table plan node; when the result is a copy it also holds RowBookmarks, one per
    // copied row.
    TZDBAOTable* leaf;
    TZDBTable* result;
    bool copied; // the result is a copy, its rows' bookmarks were taken as it was filled

    // The table's bookmarks of the selected rows, all read before the first change so that a
    // changed row is never met again.
    std::vector<plat::Bookmark> Rows() const {
        // A copy's own bookmarks would address the copy, not the table, so the bookmarks the leaf
        // recorded while filling it are used instead.
        if (copied) return leaf->RowBookmarks;
        std::vector<plat::Bookmark> rows;
        // The live result is walked from its first row; a row that gives no bookmark is left out
        // of the list.
        for (result->First(); !result->Eof(); result->Next())
            if (std::optional<plat::Bookmark> b = result->GetBookmark()) rows.push_back(*b);
        return rows;
    }
    // The table the selection reads, where its rows are changed.
    TZDBTable& Table() const { return leaf->Table(); }
};

// Runs the select as top level and live; readOnly comes back true when the result is a copy. The
// select is refused with 30496 when the plan is not a TZDBAOTable, when there is no result, or
// when the copy has no leaf result table, reports RowsCut, or (when ordered) reports
// RowsReordered.
Selection runSelection(TZDBSQLSelect& select, IZDBSQLOwner* owner, const TZDBSQLCommand& statement,
                       bool ordered) {
    // The selection waits with the statement's sleeper.
    select.Sleeper = statement.Sleeper;
    bool readOnly = true;
    select.Execute(owner, true, nullptr, nullptr, readOnly, true);
    auto* leaf = dynamic_cast<TZDBAOTable*>(select.Plan.get());
    TZDBTable* result = select.GetResultTable();
    if (!leaf || !result ||
        (readOnly && (leaf->ResultTable() == nullptr || leaf->RowsCut || (ordered && leaf->RowsReordered))))
        throw EZDBException(30496, "UPDATE and DELETE need a selection over one table");
    // copied is the readOnly flag, because a read-only result here means the engine filled a copy
    // instead of giving the table live.
    return {leaf, result, readOnly};
}

// Conflicts over single rows (another session changed, deleted or holds the record, or holds
// the table for a moment), which another attempt may get past. The table locks of the
// statement have waited their whole time already and are not tried again.
bool isRowConflict(int32_t code) {
    // Codes -4 to -7, -12 and -13 are retried; any other engine code is passed on at once.
    return (code <= -4 && code >= -7) || code == -12 || code == -13;
}

// Tries counts every attempt including the first, so an UPDATE runs at most 15 times with 14 waits
// of 100 ms between them.
constexpr TZDBRetryPolicy kUpdateRetry{15, 100};

} // namespace

// --- INSERT -----------------------------------------------------------------------------------

void TZDBSQLInsert::Parse() {
    // RefreshToken returns false when the statement has no token at all.
    if (!RefreshToken()) throw EZDBException(30204, "Blank SQL command");
    // Moves past the INSERT word itself.
    nextOrEnd(30205);
    if (!isWord(rwINTO)) failExpected(30206, "INTO");
    NextTokenExpect(kTableNameKinds, 30207, kTableNameExpected);
    if (isWord(rwMEMORY)) {
        InMemory = 1;
        NextTokenExpect(kTableNameKinds, 30208, kTableNameExpected);
    }
    TableName = nameOfToken();
    nextOrEnd(30209);
    // A dot means the first name was the database file, so it moves to DatabaseFileName and the
    // table name follows; here a parameter may also give that name.
    if (Token.TokenType == tktDot) {
        DatabaseFileName = std::move(TableName);
        NextTokenExpect(kStringKinds | TokenTypes({tktParameter}), 30493, kTableNameExpected);
        TableName = nameOfToken();
        nextOrEnd(30209);
    }
    if (isWord(rwPASSWORD)) {
        NextTokenExpect(TokenTypes({tktQuotedString, tktParameter}), 30210, kQuotedPassword);
        Password = nameOfToken();
        nextOrEnd(30211);
    }
    if (Token.TokenType == tktLeftParenthesis) {
        // Looks one token past "(" to tell "(SELECT ...)" apart from a field list such as "(a,
        // b)".
        if (TZDBLexer::IsReservedWord(peekToken(1), rwSELECT)) {
            NextToken();
            parseSelect();
            // parseSelect leaves the shared lexer on the first token after the select, which must
            // close the parenthesis.
            if (Token.TokenType != tktRightParenthesis)
                failAt(20256, "Missing symbol ')' at line %d, column %d");
            NextToken();
        } else {
            for (;;) {
                // Reserved words are accepted as field names here.
                NextTokenExpect(kStringKinds | TokenTypes({tktReservedWord}), 2156, kFieldNameExpected);
                FieldNames.push_back(Token.Text);
                NextTokenExpect(TokenTypes({tktRightParenthesis, tktComma}), 30212, kCloseOrComma);
                if (Token.TokenType == tktRightParenthesis) break;
            }
            nextOrEnd(30213);
        }
    }
    // VALUES may give several rows, each in parentheses and separated by commas: "VALUES (1,'a'),
    // (2,'b')" gives two rows.
    if (isWord(rwVALUES)) {
        NextTokenExpect(TokenTypes({tktLeftParenthesis}), 30214, kOpenExpected);
        for (;;) {
            parseValuesRow();
            if (Token.TokenType != tktComma) break;
            NextTokenExpect(TokenTypes({tktLeftParenthesis}), 30214, kOpenExpected);
        }
    } else if (!Select) {
        const bool parenthesised = Token.TokenType == tktLeftParenthesis;
        if (parenthesised) NextToken();
        if (isWord(rwSELECT)) parseSelect();
        // The closing parenthesis is consumed only when it is there.
        if (parenthesised && Token.TokenType == tktRightParenthesis) NextToken();
    }
}

// Entered on "(" and leaves on the token after ")". For example "(1, x+2)" gives a row of two
// expressions. open is kept only for the position in the count error.
void TZDBSQLInsert::parseValuesRow() {
    const TToken open = Token;
    std::vector<std::unique_ptr<TZDBExpression>> row;
    for (;;) {
        nextOrEnd(30203);
        std::unique_ptr<TZDBExpression> value = parseValue();
        if (!value) failFound(30357, "Error parsing parameter '%s' at line %d, column %d");
        row.push_back(std::move(value));
        // A value that runs to the end of the statement has no ")" to close its row.
        if (atEnd()) failAt(30203, kUnexpectedEnd);
        if (Token.TokenType == tktRightParenthesis) break;
        // Anything but a separator here would be dropped from the row.
        if (Token.TokenType != tktComma) failFound(30212, kCloseOrComma);
    }
    // Every row is checked, so that no row is written by position into columns not named.
    if (!FieldNames.empty() && row.size() != FieldNames.size())
        throw EZDBException::CreateFmt(
            20259,
            "Number of field names doesn't equal to the number of field values: %d <> "
            "%d. Found at line %d, column %d",
            {int64_t(FieldNames.size()), int64_t(row.size()), open.Line, open.Column});
    // The row is stored only after its count was checked against the name list.
    Rows.push_back(std::move(row));
    NextToken();
}

void TZDBSQLInsert::Execute(IZDBSQLOwner* owner, bool /*topLevel*/, IZDBExprFieldSource* /*outerA*/,
                            IZDBExprFieldSource* /*outerB*/, bool& /*resultReadOnly*/, bool /*requestLive*/) {
    RowsAffected = 0;
    // Opens the statement's own target for the named table, with the file, password and MEMORY
    // flag from the parse.
    TZDBSQLTarget target(owner, DatabaseFileName, TableName, Password, InMemory != 0, "TEMP_DB");
    TZDBTable& table = target.Table();
    // Nothing is read before the statement holds the table's write lock.
    table.OpenUnread();
    // The query form reads and writes its rows itself and sets RowsAffected there.
    if (Select) {
        executeSelect(owner, table);
        return;
    }

    // Every row's target fields are found before the first row is written.
    std::vector<std::vector<plat::TField*>> fields;
    fields.reserve(Rows.size());
    for (const auto& row : Rows) {
        std::vector<plat::TField*>& rowFields = fields.emplace_back();
        // Without names a row may be shorter than the table, and then only its leading fields are
        // written. With 3 fields, a row of 2 fills fields 0 and 1, and a row of 4 raises 20259.
        if (FieldNames.empty() && int64_t(row.size()) > int64_t(table.FieldCount()))
            throw EZDBException::CreateFmt(
                20259,
                "Number of field names doesn't equal to the number of field values: %d <> %d. Found at line "
                "%d, column %d",
                {int64_t(table.FieldCount()), int64_t(row.size()), Token.Line, Token.Column});
        for (size_t j = 0; j < row.size(); ++j) {
            rowFields.push_back(FieldNames.empty() ? &table.Fields(int(j))
                                                   : &table.FieldByName(FieldNames[j]));
            // Values are bound to no field source, so they cannot read columns of any row.
            row[j]->Bind(nullptr);
        }
    }

    // Each value is computed only when its row is written. A value that yields nothing raises
    // 30356 naming the field and its engine type.
    const auto fill = [&](size_t i) {
        for (size_t j = 0; j < Rows[i].size(); ++j) {
            plat::TField& field = *fields[i][j];
            const TZDBVariant* value = Rows[i][j]->GetValue(true);
            if (!value) {
                // The column's own engine type (the framework's type may stand for several).
                const TZDBDataType type = table.Handle()->FieldDefs.GetFieldDef(field.FieldNo() - 1).DataType;
                throw EZDBException::CreateFmt(30356, "Parameter Value undefined (FieldName='%s', Type='%s')",
                                               {field.FieldName(), DataTypeToName(type)});
            }
            AssignValueToField(value, field);
        }
    };
    RowsAffected = appendRows(table, Rows.size(), fill);
}

// When the appender asks for a rehearsal, every row's fill runs once before any row is appended,
// so fill runs twice per row.
int32_t TZDBSQLInsert::appendRows(TZDBTable& table, size_t count, const std::function<void(size_t)>& fill) {
    TZDBStatementAppender statement(table, Sleeper ? Sleeper : DefaultSQLSleeper());
    if (statement.NeedsRehearsal())
        for (size_t i = 0; i < count; ++i)
            statement.Rehearse([&] { fill(i); });
    // A throwing fill leaves before Commit, so appended only ever reaches count on the path that
    // commits.
    int32_t appended = 0;
    for (size_t i = 0; i < count; ++i) {
        statement.AppendRow([&] { fill(i); });
        ++appended;
    }
    statement.Commit();
    return appended;
}

void TZDBSQLInsert::executeSelect(IZDBSQLOwner* owner, TZDBTable& table) {
    // Every row is read before the first is written, so that a query over the target table
    // never meets the rows it adds.
    std::vector<TZDBAORow> rows;
    {
        // Resets the query's plan when this block ends, whether normally or by an exception, so
        // its reading state is gone before the rows are written.
        plat::ScopeExit release([select = Select.get()] { select->Plan.reset(); });
        Select->Sleeper = Sleeper;
        bool readOnly = true;
        // Not top level and not live, so the engine may answer with a copy.
        Select->Execute(owner, false, nullptr, nullptr, readOnly, false);
        TZDBAO& plan = *Select->Plan;
        const std::vector<int32_t> columns = plan.OutputFields();
        const size_t wanted = FieldNames.empty() ? size_t(table.FieldCount()) : FieldNames.size();
        // With names the column count must match exactly; without names the query may give fewer
        // columns than the table has. For a 4-field table, 3 columns fill fields 0 to 2 and 5
        // raise 20259, while names (a, b) with 3 columns also raise 20259.
        if (columns.size() != wanted && (!FieldNames.empty() || columns.size() > wanted))
            throw EZDBException::CreateFmt(
                20259,
                "Number of field names doesn't equal to the number of field values: %d <> %d. Found at line "
                "%d, column %d",
                {int64_t(wanted), int64_t(columns.size()), Token.Line, Token.Column});
        for (plan.First(); !plan.Eof(); plan.Next()) {
            TZDBAORow& row = rows.emplace_back(columns.size());
            for (size_t j = 0; j < columns.size(); ++j) {
                TZDBVariant value;
                plan.GetFieldValue(value, columns[j], true);
                // Each value is assigned into the stored row, so the rows still hold their values
                // after the plan is reset.
                row[j].Assign(value, true);
            }
        }
    }
    std::vector<plat::TField*> fields;
    // Fields are looked up from the first row's width, so with no rows no name is looked up.
    for (size_t j = 0; j < (rows.empty() ? 0 : rows.front().size()); ++j)
        fields.push_back(FieldNames.empty() ? &table.Fields(int(j)) : &table.FieldByName(FieldNames[j]));
    RowsAffected = appendRows(table, rows.size(), [&](size_t i) {
        for (size_t j = 0; j < fields.size(); ++j)
            AssignValueToField(&rows[i][j], *fields[j]);
    });
}

// The nested select is parsed from the shared lexer; RefreshToken then reloads this command's
// current token from where the sub-parser stopped.
void TZDBSQLInsert::parseSelect() {
    Select = MakeParsedCommand<TZDBSQLSelect>(Lexer, Owner);
    RefreshToken();
}

// --- UPDATE -----------------------------------------------------------------------------------

TZDBSQLUpdate::TZDBSQLUpdate(TZDBLexer* lexer, IZDBSQLOwner* owner)
    : TZDBSQLCommand(lexer, owner), SelectLexer(std::make_unique<TZDBLexer>("", nullptr)) {}

void TZDBSQLUpdate::Parse() {
    if (!RefreshToken()) throw EZDBException(30216, "Blank SQL command");
    NextTokenExpect(kTableNameKinds, 30217, kTableNameExpected);
    if (isWord(rwMEMORY)) {
        InMemory = 1;
        NextTokenExpect(kTableNameKinds, 30218, kTableNameExpected);
    }
    TableName = nameOfToken();
    // Kept so that the generated select tokens carry the table name's position.
    const TToken tableToken = Token;
    NextToken();
    parseTableAlias(Alias);
    if (isWord(rwPASSWORD)) {
        // Unlike INSERT, only a quoted string is taken as the password here.
        NextTokenExpect(TokenTypes({tktQuotedString}), 30219, kQuotedPassword);
        Password = Token.Text;
        NextToken();
    }
    if (!isWord(rwSET)) failExpected(30220, "SET");
    NextTokenExpect(0, 30161, nullptr);
    // Row-value form: "SET (a, b) = (SELECT x, y ...)", with the names assigned in order from the
    // subquery's row.
    if (Token.TokenType == tktLeftParenthesis) {
        RowValueForm = 1;
        do {
            NextToken();
            FieldNames.push_back(parseFieldName());
        } while (Token.TokenType == tktComma);
        if (Token.TokenType != tktRightParenthesis) failExpected(30494, ")");
        NextToken();
        if (Token.TokenType != tktString || Token.Text != "=") failExpected(30495, "=");
        NextToken();
        RowValue = newExpression();
        // When no subquery can be parsed, the token is reloaded so the error reports the place
        // where SELECT was expected.
        if (!RowValue->ParseForSubquery(Owner, *Lexer)) {
            RefreshToken();
            failExpected(30194, "SELECT");
        }
        RowValue->Lexer = nullptr;
        RefreshToken();
        // After the subquery only the end of the statement or WHERE may follow.
        if (!atEnd() && !isWord(rwWHERE))
            failFound(20260, "End of SQL command expected, but '%s' found at line %d, column %d");
    } else {
        // List form: "SET a = 1, b = a + 1 WHERE id = 3" gives names {a, b} and two expressions,
        // and stops on WHERE.
        for (;;) {
            FieldNames.push_back(parseFieldName());
            if (Token.TokenType != tktString || Token.Text != "=") failExpected(30221, "=");
            NextToken();
            std::unique_ptr<TZDBExpression> value = parseValue();
            if (!value) failFound(30160, "Expression expected, but '%s' found at line %d, column %d");
            Values.push_back(std::move(value));
            if (atEnd() || isWord(rwWHERE)) break;
            if (Token.TokenType != tktComma) failExpected(30222, ",");
            nextOrEnd(30223);
        }
    }
    // The rows to change: select * from [MEMORY] table [alias] followed by the WHERE clause.
    SelectLexer->AddCommand();
    SelectLexer->AddToken(wordToken(tktReservedWord, rwSELECT, "select", tableToken));
    SelectLexer->AddToken(wordToken(tktString, 0, "*", tableToken));
    SelectLexer->AddToken(wordToken(tktReservedWord, rwFROM, "from", tableToken));
    if (InMemory) SelectLexer->AddToken(wordToken(tktReservedWord, rwMEMORY, "MEMORY", tableToken));
    SelectLexer->AddToken(wordToken(tktString, 0, TableName.c_str(), tableToken));
    if (!Alias.empty()) SelectLexer->AddToken(wordToken(tktString, 0, Alias.c_str(), tableToken));
    // Copies every token left in the statement, starting at WHERE when there is one.
    for (; !atEnd(); NextToken())
        SelectLexer->AddToken(Token);
    // The private lexer is rewound to its first generated token before the select is parsed from
    // it.
    SelectLexer->SetCurrentTokenNo(0);
    Select = MakeParsedCommand<TZDBSQLSelect>(SelectLexer.get(), Owner);
}

// Accepts "a" or "q.a". A qualifier that equals TableName, ignoring case, is dropped, so "T.a"
// becomes "a"; any other qualifier is kept as "q.a".
std::string TZDBSQLUpdate::parseFieldName() {
    constexpr TTokenTypes nameKinds = kStringKinds | TokenTypes({tktReservedWord});
    if (!isKind(nameKinds)) failFound(2156, kFieldNameExpected);
    std::string name = Token.Text;
    NextToken();
    if (Token.TokenType != tktDot) return name;
    NextTokenExpect(nameKinds, 2156, kFieldNameExpected);
    std::string qualifier = std::move(name);
    name = Token.Text;
    NextToken();
    return plat::SameText(qualifier, TableName) ? name : qualifier + "." + name;
}

void TZDBSQLUpdate::Execute(IZDBSQLOwner* owner, bool, IZDBExprFieldSource*, IZDBExprFieldSource*, bool&,
                            bool) {
    RowsAffected = 0;
    const TZDBSleeper sleeper = Sleeper ? Sleeper : DefaultSQLSleeper();
    // Each attempt runs the selection again from the start and counts from zero.
    for (int32_t attempt = 1;; ++attempt) {
        RowsAffected = 0;
        try {
            const Selection selection = runSelection(*Select, owner, *this, true);
            TZDBTable& source = selection.Table();
            TZDBTable& result = *selection.result;
            // Opens the source's table by name and then sets the source's database, so the changes
            // go to the table the selection read.
            TZDBSQLTarget target(owner, "", source.TableName(), Password, source.InMemory(), "TEMP_DB");
            TZDBTable& table = target.Table();
            table.SetDatabaseName(source.DatabaseName());
            table.OpenUnread();
            std::vector<plat::TField*> fields;
            for (size_t j = 0; j < FieldNames.size(); ++j) {
                fields.push_back(&table.FieldByName(FieldNames[j]));
                // Values are bound to the selection's plan, so a column they name reads the
                // selection's current row.
                if (!RowValueForm) Values[j]->Bind(Select->Plan.get());
            }
            if (RowValueForm) RowValue->Bind(Select->Plan.get());
            std::vector<TZDBVariant> rowValues(RowValueForm ? FieldNames.size() : 0);
            // The rows are read under the statement's write lock.
            TZDBStatementAppender statement(table, sleeper, kChangeWriteLock);
            // Bookmarks are collected only after the appender holds the write lock.
            const std::vector<plat::Bookmark> rows = selection.Rows();
            int32_t changed = 0;
            // A copy holds the rows in the table's order, because ordered was passed and
            // runSelection refuses a reordered copy. The first row is at First, and each later
            // bookmark advances the copy by one row.
            if (selection.copied) result.First();
            for (const plat::Bookmark& at : rows) {
                if (selection.copied && changed > 0) result.Next();
                // A live result is moved to the bookmarked row so the values read from it belong
                // to that row.
                if (!selection.copied) result.GotoBookmark(at);
                // The subquery is evaluated again for each row, giving that row's values.
                if (RowValueForm) RowValue->Root->AsSubquery()->GetRowValues(rowValues);
                statement.EditRow(at, [&] {
                    for (size_t j = 0; j < fields.size(); ++j)
                        AssignValueToField(RowValueForm ? &rowValues[j] : Values[j]->GetValue(true),
                                           *fields[j]);
                });
                ++changed;
            }
            statement.Commit();
            Select->Plan.reset();
            RowsAffected = changed;
            return;
        } catch (const EZDBEngineError& e) {
            Select->Plan.reset();
            if (!isRowConflict(e.ErrorCode) || attempt >= kUpdateRetry.Tries) throw;
        } catch (...) {
            Select->Plan.reset();
            throw;
        }
        // Waits with the statement's sleeper, or the default one, before the next attempt.
        sleeper(kUpdateRetry.DelayMs);
    }
}

void TZDBSQLUpdate::CheckStatementEnd() {
    // The generated select holds every token from WHERE on, so it decides whether the statement
    // ended properly.
    Select->CheckStatementEnd();
}

// --- DELETE -----------------------------------------------------------------------------------

TZDBSQLDelete::TZDBSQLDelete(TZDBLexer* lexer, IZDBSQLOwner* owner)
    : TZDBSQLCommand(lexer, owner), SelectLexer(std::make_unique<TZDBLexer>("", nullptr)) {}

// For "DELETE FROM t WHERE a = 1" this builds "select * FROM t WHERE a = 1". The generated words
// take the position of the DELETE token.
void TZDBSQLDelete::Parse() {
    RefreshToken();
    const TToken deleteToken = Token;
    // 30224 is raised when nothing follows DELETE.
    nextOrEnd(30224);
    // DELETE reads as SELECT *: what follows the word is the rest of a select.
    SelectLexer->AddCommand();
    SelectLexer->AddToken(wordToken(tktReservedWord, rwSELECT, "select", deleteToken));
    SelectLexer->AddToken(wordToken(tktString, 0, "*", deleteToken));
    for (; !atEnd(); NextToken())
        SelectLexer->AddToken(Token);
    SelectLexer->SetCurrentTokenNo(0);
    Select = MakeParsedCommand<TZDBSQLSelect>(SelectLexer.get(), Owner);
}

// Runs once, without UPDATE's retries, so a conflict error reaches the caller.
void TZDBSQLDelete::Execute(IZDBSQLOwner* owner, bool, IZDBExprFieldSource*, IZDBExprFieldSource*, bool&,
                            bool) {
    RowsAffected = 0;
    // The select's plan is reset on every way out of Execute, including an exception.
    plat::ScopeExit release([select = Select.get()] { select->Plan.reset(); });
    // No values are read from the result, so a reordered copy is accepted.
    const Selection selection = runSelection(*Select, owner, *this, false);
    TZDBTable& source = selection.Table();
    // The second opening passes no password.
    TZDBSQLTarget target(owner, "", source.TableName(), "", source.InMemory(), "TEMP_DB");
    TZDBTable& table = target.Table();
    table.SetDatabaseName(source.DatabaseName());
    table.OpenUnread();
    // The rows are read under the statement's write lock.
    TZDBStatementAppender statement(table, Sleeper ? Sleeper : DefaultSQLSleeper(), kChangeWriteLock);
    int32_t deleted = 0;
    // All bookmarks are gathered into a vector before the first row is deleted.
    for (const plat::Bookmark& at : selection.Rows()) {
        statement.DeleteRow(at);
        ++deleted;
    }
    statement.Commit();
    RowsAffected = deleted;
}

void TZDBSQLDelete::CheckStatementEnd() {
    Select->CheckStatementEnd();
}

} // namespace zdb
