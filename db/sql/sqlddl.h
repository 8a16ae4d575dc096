#pragma once
// The syntax of table and index DDL: CREATE/DROP/ALTER/RENAME/TRUNCATE TABLE and CREATE/DROP
// INDEX, parsed into column and index definitions.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/base/variant.h"
#include "db/sql/sqlcommand.h"
#include "db/sql/sqlexecute.h"

namespace zdb {

// One column definition. Each "given" byte records that its clause appeared, so that a
// change of a column touches only what the statement names.
class TSQLFieldDef {
public:
    std::string Name;
    uint8_t IfNotExists = 0;
    uint8_t DataTypeGiven = 0;
    uint8_t DataType = 0;
    uint8_t SizeGiven = 0;
    int32_t Size = 0;
    uint8_t RequiredGiven = 0;
    uint8_t Required = 0;
    uint8_t IncrementGiven = 0;
    int64_t Increment = 0;
    uint8_t InitialValueGiven = 0;
    int64_t InitialValue = 0;
    uint8_t AutoincMinGiven = 0;
    int64_t AutoincMin = 0;
    uint8_t AutoincMaxGiven = 0;
    int64_t AutoincMax = 0;
    uint8_t CycledGiven = 0;
    uint8_t Cycled = 0;
    uint8_t BlobBlockSizeGiven = 0;
    int32_t BlobBlockSize = 0;
    uint8_t BlobCompressionAlgorithmGiven = 0;
    uint8_t BlobCompressionAlgorithm = 0;
    uint8_t BlobCompressionModeGiven = 0;
    uint8_t BlobCompressionMode = 0;
    uint8_t DefaultValueGiven = 0;
    TZDBVariant DefaultValue;
    uint8_t MinValueGiven = 0;
    TZDBVariant MinValue;
    uint8_t MaxValueGiven = 0;
    TZDBVariant MaxValue;
};

class TSQLFieldDefs {
public:
    TSQLFieldDef& Add() { return *items_.emplace_back(std::make_unique<TSQLFieldDef>()); }
    int32_t Count() const { return int32_t(items_.size()); }
    TSQLFieldDef& Items(int32_t index) const { return *items_.at(size_t(index)); }

private:
    std::vector<std::unique_ptr<TSQLFieldDef>> items_;
};

struct TZDBSQLIndexColumn {
    std::string Name;
    uint8_t Descending = 0;
    uint8_t CaseInsensitive = 0;
};

struct TZDBSQLIndexDef {
    std::string Name; // "" when not given
    uint8_t Unique = 0;
    uint8_t Primary = 0;
    std::vector<TZDBSQLIndexColumn> Fields;
};

// The statements that name one table and may carry column and index definitions.
class TZDBDDLTableManipulation : public TZDBSQLCommand {
public:
    using TZDBSQLCommand::TZDBSQLCommand;

    std::string Password;
    std::string DatabaseFileName;
    std::string TableName;
    TSQLFieldDefs FieldDefs;
    std::vector<TZDBSQLIndexDef> IndexDefs;
    // IF [NOT] EXISTS was given; in ALTER TABLE the action number (0 ADD, 1 DROP, 2 MODIFY,
    // 3 RENAME COLUMN, 4 RENAME TO).
    uint8_t IfExistsFlag = 0;

protected:
    // The statement's table, in the owner's database or in the file it names.
    std::unique_ptr<TZDBSQLTarget> openTarget(IZDBSQLOwner* owner) const;
    // The statement's columns (copy rule: the name, then only what the statement gave) and
    // index definitions, added to a table's definitions.
    void addFieldDefs(TZDBAdvFieldDefs& target) const;
    void addIndexDefs(plat::TIndexDefs& target) const;
    // CREATE TABLE, DROP TABLE and TRUNCATE: a token left raises 30246.
    void checkNoTokenLeft();
    // "(" element {"," element} ")" from the current token; openCode when "(" is missing.
    void parseElementList(int openCode);

private:
    void parseElement();
    void parseColumn();
    void parseAutoincOptions(TSQLFieldDef& def);
    void parseDefault(TSQLFieldDef& def);
    void parseIndexElement(TZDBSQLIndexDef def);
};

class TZDBDDLCreateTable : public TZDBDDLTableManipulation {
public:
    using TZDBDDLTableManipulation::TZDBDDLTableManipulation;
    void Parse() override;
    void Execute(IZDBSQLOwner* owner, bool topLevel, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB,
                 bool& resultReadOnly, bool requestLive) override;
    void CheckStatementEnd() override { checkNoTokenLeft(); }
};

class TZDBDDLDropTable : public TZDBDDLTableManipulation {
public:
    using TZDBDDLTableManipulation::TZDBDDLTableManipulation;
    void Parse() override;
    void Execute(IZDBSQLOwner* owner, bool topLevel, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB,
                 bool& resultReadOnly, bool requestLive) override;
    void CheckStatementEnd() override { checkNoTokenLeft(); }
};

class TZDBDDLTruncateTable : public TZDBDDLTableManipulation {
public:
    using TZDBDDLTableManipulation::TZDBDDLTableManipulation;
    void Parse() override;
    void Execute(IZDBSQLOwner* owner, bool topLevel, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB,
                 bool& resultReadOnly, bool requestLive) override;
    void CheckStatementEnd() override { checkNoTokenLeft(); }
};

class TZDBDDLAlterTable : public TZDBDDLTableManipulation {
public:
    using TZDBDDLTableManipulation::TZDBDDLTableManipulation;
    void Parse() override;
    // ADD, DROP and MODIFY rebuild the table with the changed definitions, keeping every
    // value of the columns that stay and the table's indexes; a failed rebuild leaves the
    // table as it was and raises 30347.
    void Execute(IZDBSQLOwner* owner, bool topLevel, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB,
                 bool& resultReadOnly, bool requestLive) override;

    std::vector<std::string> DropFieldNames;
    std::vector<std::string> RenameOldNames;
    std::vector<std::string> RenameNewNames;
    std::string NewTableName;

protected:
    // TO new-table-name (the current token is TO).
    void parseNewTableName();
};

// RENAME [TABLE] table TO new-name: ALTER TABLE ... RENAME TO.
class TZDBDDLRenameTable : public TZDBDDLAlterTable {
public:
    using TZDBDDLAlterTable::TZDBDDLAlterTable;
    void Parse() override;
};

class TZDBDDLCreateIndex : public TZDBSQLCommand {
public:
    using TZDBSQLCommand::TZDBSQLCommand;
    void Parse() override;
    void Execute(IZDBSQLOwner* owner, bool topLevel, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB,
                 bool& resultReadOnly, bool requestLive) override;

    uint8_t Unique = 0;
    std::string IndexName;
    std::string DatabaseFileName;
    std::string TableName;
    std::string Password;
    std::vector<TZDBSQLIndexColumn> Columns;
};

class TZDBDDLDropIndex : public TZDBSQLCommand {
public:
    using TZDBSQLCommand::TZDBSQLCommand;
    void Parse() override;
    void Execute(IZDBSQLOwner* owner, bool topLevel, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB,
                 bool& resultReadOnly, bool requestLive) override;

    std::string IndexName;
    std::string DatabaseFileName;
    std::string TableName;
    std::string Password;
};

} // namespace zdb
