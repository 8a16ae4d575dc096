#pragma once
// The test database schema: the eight tables of a test database file, made when the file is
// created, the emptying of the seven run tables when a test is started afresh, and the
// completion of a test database that lacks a table, an index or a run-state row.
//
// Every maker and ClearProcessingTables catch whatever the engine raises, report it as a
// module error (module "DBTableModule", the operation's name) and return false; a failure
// part-way leaves the tables made or dropped so far as they are.
//
// Making or dropping a table is one commit of the file but making the eight tables, or
// emptying the seven, is not, and dropping a table commits once per index before the table
// goes. A process killed part-way therefore leaves a file without some tables, or with a
// table that lacks indexes; CompleteTables, run whenever the file is connected, makes the
// missing pieces again. The emptying writes the run state "New" first, in one transaction,
// so that such a file reads as a new test, which the window empties again when it prepares
// it: as the user sees it, either the old test is there or the new empty one.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/dataset/dbcommon.h"

namespace ot {

struct SchemaField {
    const char* name;
    plat::TFieldType type;
    int32_t size; // string fields only
    bool required;
};

struct SchemaIndex {
    const char* name;
    const char* fields; // ";"-separated
    bool primary;
};

struct SchemaTable {
    const char* name;
    std::span<const SchemaField> fields;
    std::span<const SchemaIndex> indexes;
};

// The eight tables in the order a new database receives them: Config, Stats, Host, Exclude,
// URLs, Site, PGTitle, MiscErr.
std::span<const SchemaTable> TestDatabaseSchema();

class TDBTableModule {
public:
    // Makes the eight tables in the open database known under databaseName; stops at the
    // first maker that fails.
    bool CreateTables(const std::string& databaseName);

    bool MakeConfigTable(const std::string& databaseName);
    // Stats starts with its one row State = "Empty".
    bool MakeStatsTable(const std::string& databaseName);
    bool MakeHostTable(const std::string& databaseName);
    bool MakeExcludeTable(const std::string& databaseName);
    bool MakeURLsTable(const std::string& databaseName);
    bool MakeSiteTable(const std::string& databaseName);
    bool MakePGTitleTable(const std::string& databaseName);
    bool MakeMiscErrTable(const std::string& databaseName);

    // Empties the database of the application's database name setting for a new test,
    // Config untouched: first replaces the rows of Stats by State "New", Start and Stop empty
    // and Elapsed "0:0:0" (one transaction), then drops and remakes Host, Exclude, URLs, Site,
    // PGTitle and MiscErr.
    bool ClearProcessingTables();

    // Makes again what the test database known under databaseName lacks, and returns what
    // was done, one sentence each (nothing when it lacked nothing):
    // - a missing table is made (empty; Stats without rows);
    // - a test table or Stats that lacks an index is dropped and made afresh (empty), for
    //   only a drop cut short leaves one so; Config gets the index back and keeps its rows;
    // - the run state, when Config holds rows: Stats made again, a missing or "Empty" State
    //   row, or a test table made again in a state other than "New" mean that a new test was
    //   being set up, and Stats gets the rows the emptying writes (State "New"); otherwise a
    //   missing Start, Stop or Elapsed row is added (empty, empty, "0:0:0"). Without Config
    //   rows the database is a new one: a missing State row is written as "Empty".
    // Config rows are never changed. Raises what the engine raises (nothing is reported).
    std::vector<std::string> CompleteTables(const std::string& databaseName);

private:
    bool MakeTable(const std::string& databaseName, const char* table, const char* function);
};

} // namespace ot
