#pragma once
// The test database schema: the eight tables of a test database file, made when the file is
// created, and the emptying of the seven run tables when a test is started afresh.
//
// Every maker and ClearProcessingTables catch whatever the engine raises, report it as a
// module error (module "DBTableModule", the operation's name) and return false; a failure
// part-way leaves the tables made or dropped so far as they are.
#include <cstdint>
#include <span>
#include <string>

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

    // Drops and remakes Host, Exclude, URLs, Site, PGTitle, MiscErr and Stats in the
    // database of the application's database name setting, Config untouched; Stats then
    // holds State "New", Start and Stop empty and Elapsed "0:0:0".
    bool ClearProcessingTables();

private:
    bool MakeTable(const std::string& databaseName, const char* table, const char* function);
};

} // namespace ot
