#pragma once
// The syntax of INSERT, UPDATE and DELETE. UPDATE and DELETE find their rows through a
// generated SELECT over the target table, parsed here from a private token list.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/sql/sqlselect.h"

namespace zdb {

// INSERT INTO [MEMORY] [file "."] table [PASSWORD pw] [(fields)] (VALUES rows | select).
class TZDBSQLInsert : public TZDBSQLCommand {
public:
    using TZDBSQLCommand::TZDBSQLCommand;
    void Parse() override;
    // VALUES rows, and the rows of a query, are written by field name (by position without a
    // name list) as one statement: a failing row leaves the table as it was.
    void Execute(IZDBSQLOwner* owner, bool topLevel, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB,
                 bool& resultReadOnly, bool requestLive) override;

    std::string TableName;
    std::string DatabaseFileName;
    std::string Password;
    std::vector<std::string> FieldNames;
    std::vector<std::vector<std::unique_ptr<TZDBExpression>>> Rows;
    std::unique_ptr<TZDBSQLSelect> Select;

private:
    void parseValuesRow();
    void parseSelect();
    void executeSelect(IZDBSQLOwner* owner, TZDBTable& table);
    // Appends count rows, fill(i) writing row i, as one statement; the number appended.
    int32_t appendRows(TZDBTable& table, size_t count, const std::function<void(size_t)>& fill);
};

// UPDATE [MEMORY] table [alias] [PASSWORD pw] SET (list | (names) = (select)) [WHERE ...].
class TZDBSQLUpdate : public TZDBSQLCommand {
public:
    TZDBSQLUpdate(TZDBLexer* lexer, IZDBSQLOwner* owner);
    void Parse() override;
    // The statement ends at WHERE; what follows belongs to the generated selection.
    void CheckStatementEnd() override;
    // Changes every row the selection finds, as one statement; attempts that meet a lock
    // conflict are run again (15 at most, 100 ms apart).
    void Execute(IZDBSQLOwner* owner, bool topLevel, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB,
                 bool& resultReadOnly, bool requestLive) override;

    std::string TableName;
    std::string Password;
    std::vector<std::string> FieldNames;
    std::vector<std::unique_ptr<TZDBExpression>> Values;
    uint8_t RowValueForm = 0;
    std::unique_ptr<TZDBExpression> RowValue;
    std::unique_ptr<TZDBSQLSelect> Select;
    std::unique_ptr<TZDBLexer> SelectLexer;
    std::string Alias;

private:
    std::string parseFieldName();
};

// DELETE, read as the SELECT * its FROM clause and conditions describe.
class TZDBSQLDelete : public TZDBSQLCommand {
public:
    TZDBSQLDelete(TZDBLexer* lexer, IZDBSQLOwner* owner);
    void Parse() override;
    void CheckStatementEnd() override;
    // Deletes every row the selection finds, as one statement.
    void Execute(IZDBSQLOwner* owner, bool topLevel, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB,
                 bool& resultReadOnly, bool requestLive) override;

    std::unique_ptr<TZDBSQLSelect> Select;
    std::unique_ptr<TZDBLexer> SelectLexer;
};

} // namespace zdb
