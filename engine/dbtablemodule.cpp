/*
 * Defines the schema of a test database: eight tables with their field types, sizes and required
 * flags, and their indexes. It makes tables from that schema, empties the tables a run fills, and
 * repairs a file whose tables or indexes are missing. MakeTable builds one table by name and backs
 * every Make… method; CreateTables makes all eight in schema order. ClearProcessingTables resets
 * the run state before it drops and remakes the run tables. CompleteTables checks each table and
 * then brings the Stats rows in line with what it changed, returning one sentence per change.
 */
#include "engine/dbtablemodule.h"

#include <array>
#include <utility>

#include "db/sql/dbtable.h"
#include "engine/dbaccess.h"
#include "engine/globals.h"
#include "platform/kernel/strings.h"

namespace ot {

namespace {

using plat::ftAutoInc;
using plat::ftBoolean;
using plat::ftInteger;
using plat::ftString;

// Failures here are reported under this module's own name, unlike the readers.
const char* const kModule = "DBTableModule";

// Config and Stats share this key/value layout, with one row per ItemKey because the primary index
// is on it.
constexpr SchemaField kKeyValueFields[] = {{"ItemKey", ftString, 40, true},
                                           {"ItemValue", ftString, 255, false}};
constexpr SchemaIndex kKeyValueIndexes[] = {{"Primary", "ItemKey", true}};

constexpr SchemaField kHostFields[] = {
    {"RecNumber", ftAutoInc, 0, true},    {"Service", ftString, 15, true}, {"Host", ftString, 255, true},
    {"IP", ftString, 15, false},          {"Port", ftString, 80, false},   {"Method", ftString, 255, false},
    {"CheckedRobot", ftBoolean, 0, true}, {"Used", ftBoolean, 0, true},
};
// Hosts can be found either by name or by IP address, each together with service and port; neither
// of those indexes is unique.
constexpr SchemaIndex kHostIndexes[] = {{"Primary", "RecNumber", true},
                                        {"HostKey", "Service;Host;Port", false},
                                        {"IPKey", "Service;IP;Port", false}};

constexpr SchemaField kExcludeFields[] = {
    {"RecNumber", ftAutoInc, 0, true}, {"Service", ftString, 15, false},  {"Host", ftString, 255, false},
    {"IP", ftString, 15, false},       {"Port", ftString, 80, false},     {"Path1", ftString, 255, false},
    {"Path2", ftString, 255, false},   {"Path3", ftString, 255, false},   {"Path4", ftString, 255, false},
    {"Path5", ftString, 255, false},   {"WildCards", ftBoolean, 0, true}, {"FromRobot", ftBoolean, 0, true},
};
// Exclusions can be looked up by host or by IP address, together with service, port and all five
// folder parts.
constexpr SchemaIndex kExcludeIndexes[] = {
    {"Primary", "RecNumber", true},
    {"URLHostKey", "Service;Host;Port;Path1;Path2;Path3;Path4;Path5", false},
    {"URLIPKey", "Service;IP;Port;Path1;Path2;Path3;Path4;Path5", false},
};

constexpr SchemaField kURLsFields[] = {
    {"URLLink", ftAutoInc, 0, true},      {"Part1", ftString, 255, false},
    {"Part2", ftString, 255, false},      {"Part3", ftString, 255, false},
    {"Part4", ftString, 255, false},      {"Part5", ftString, 255, false},
    {"Service", ftString, 15, false},     {"Host", ftString, 255, false},
    {"IP", ftString, 15, false},          {"Port", ftString, 80, false},
    {"Path1", ftString, 255, false},      {"Path2", ftString, 255, false},
    {"Path3", ftString, 255, false},      {"Path4", ftString, 255, false},
    {"Path5", ftString, 255, false},      {"File", ftString, 255, false},
    {"Name", ftString, 255, false},       {"Query", ftString, 255, false},
    {"DocType", ftString, 80, false},     {"DocSize", ftInteger, 0, false},
    {"HomeSite", ftBoolean, 0, false},    {"NameAnchors", ftBoolean, 0, false},
    {"UserID", ftString, 80, false},      {"PW", ftString, 80, false},
    {"LastModDate", ftString, 80, false}, {"ResultCode", ftString, 5, false},
    {"ResultType", ftInteger, 0, false},  {"ResultMsg", ftString, 255, false},
    {"SaveDate", ftString, 80, false},    {"SaveCode", ftString, 5, false},
    {"SaveType", ftInteger, 0, false},    {"SaveMsg", ftString, 255, false},
    {"ReTested", ftBoolean, 0, false},
};
// LongKey finds a URL by its text split over Part1 to Part5; URLKey finds it by its parsed parts.
constexpr SchemaIndex kURLsIndexes[] = {
    {"Primary", "URLLink", true},
    {"LongKey", "Part1;Part2;Part3;Part4;Part5", false},
    {"URLKey", "Service;Host;IP;Port;Path1;Path2;Path3;Path4;Path5;File;Name;Query", false},
};

constexpr SchemaField kSiteFields[] = {
    {"RecNumber", ftAutoInc, 0, true}, {"URLLink", ftInteger, 0, true},    {"RefType", ftString, 40, true},
    {"RefURL", ftString, 255, true},   {"RefURLLink", ftInteger, 0, true}, {"RefDesc", ftString, 80, false},
    {"FromBase", ftBoolean, 0, true},  {"RefCount", ftInteger, 0, true},   {"Tested", ftBoolean, 0, true},
    {"DoTest", ftBoolean, 0, true},
};
// The unique primary key makes one row per page, reference type, reference text, link and
// description. The RecNumber index keeps the order in which rows were added.
constexpr SchemaIndex kSiteIndexes[] = {
    {"Primary", "URLLink;RefType;RefURL;RefURLLink;RefDesc", true},
    {"RefURLLink", "RefURLLink", false},
    {"RecNumber", "RecNumber", false},
};

constexpr SchemaField kPGTitleFields[] = {{"URLLink", ftInteger, 0, true}, {"Title", ftString, 255, true}};
constexpr SchemaIndex kPGTitleIndexes[] = {{"Primary", "URLLink", true}};

constexpr SchemaField kMiscErrFields[] = {
    {"RecNumber", ftAutoInc, 0, true},  {"URLLink", ftInteger, 0, true},    {"RefType", ftString, 40, true},
    {"RefURL", ftString, 255, false},   {"RefCount", ftInteger, 0, true},   {"ResultCode", ftString, 5, true},
    {"ResultType", ftInteger, 0, true}, {"ResultMsg", ftString, 255, true}, {"Tested", ftBoolean, 0, true},
};
constexpr SchemaIndex kMiscErrIndexes[] = {
    {"Primary", "RecNumber", true},
    {"MiscKey", "URLLink;RefType;RefURL;ResultCode;ResultMsg", false},
};

// This order is also the order in which CreateTables makes the tables and CompleteTables checks
// them.
constexpr std::array<SchemaTable, 8> kSchema = {{
    {"Config", kKeyValueFields, kKeyValueIndexes},
    {"Stats", kKeyValueFields, kKeyValueIndexes},
    {"Host", kHostFields, kHostIndexes},
    {"Exclude", kExcludeFields, kExcludeIndexes},
    {"URLs", kURLsFields, kURLsIndexes},
    {"Site", kSiteFields, kSiteIndexes},
    {"PGTitle", kPGTitleFields, kPGTitleIndexes},
    {"MiscErr", kMiscErrFields, kMiscErrIndexes},
}};

// The run state of a new test: the rows of Stats after the emptying.
const std::vector<std::pair<std::string, std::string>> kNewTestStats = {
    {"State", "New"}, {"Start", ""}, {"Stop", ""}, {"Elapsed", "0:0:0"}};

// The name match is exact and case-sensitive.
const SchemaTable& FindSchemaTable(const char* name) {
    for (const SchemaTable& t : kSchema)
        if (std::string_view(t.name) == name) return t;
    // An unknown name falls back to the Config layout instead of failing.
    return kSchema[0];
}

void CreateFromSchema(zdb::TZDBTable& t, const SchemaTable& schema) {
    // The existing definitions are cleared first, so the same table object can be made again from
    // another schema.
    t.FieldDefs().Clear();
    for (const SchemaField& f : schema.fields)
        t.FieldDefs().Add(f.name, f.type, f.type == ftString ? f.size : 0, f.required);
    t.IndexDefs().Clear();
    for (const SchemaIndex& i : schema.indexes)
        t.IndexDefs().Add(i.name, i.fields, plat::TIndexOptions(i.primary ? plat::ixPrimary : 0));
    t.CreateTable();
}

// The indexes of schema that the stored table (not open) lacks.
std::vector<const SchemaIndex*> MissingIndexes(const std::string& databaseName, const SchemaTable& schema) {
    zdb::TZDBTable t;
    t.SetDatabaseName(databaseName);
    t.SetTableName(schema.name);
    // This reads the stored index definitions without opening the table.
    t.UpdateIndexDefs();
    std::vector<const SchemaIndex*> missing;
    for (const SchemaIndex& wanted : schema.indexes) {
        bool found = false;
        for (int i = 0; i < t.IndexDefs().Count() && !found; ++i)
            found = plat::SameText(t.IndexDefs().Items(i).Name, wanted.name);
        // The pointers refer to the static schema, so they stay valid after the call returns.
        if (!found) missing.push_back(&wanted);
    }
    return missing;
}

std::string Quoted(const std::string& text) {
    // This wraps a table or index name in double quotes for the messages CompleteTables returns.
    return "\"" + text + "\"";
}

} // namespace

// The span views static storage and stays valid for the whole program.
std::span<const SchemaTable> TestDatabaseSchema() {
    return kSchema;
}

bool TDBTableModule::MakeTable(const std::string& databaseName, const char* table, const char* function) {
    // t lives outside the lambda so that the operation wrapper can be handed the table it must
    // close on a failure.
    zdb::TZDBTable t;
    return RunModuleOperation(kModule, function, &t, [&] {
        t.SetDatabaseName(databaseName);
        t.SetTableName(table);
        CreateFromSchema(t, FindSchemaTable(table));
        // Only Stats gets a row on creation, State "Empty"; every other table starts with no rows.
        if (std::string_view(table) == "Stats") {
            OpenTable(t, databaseName, table, "Primary");
            PutItem(t, "State", "Empty");
            t.Close();
        }
        return true;
    });
}

bool TDBTableModule::MakeConfigTable(const std::string& db) {
    return MakeTable(db, "Config", "MakeConfigTable");
}
bool TDBTableModule::MakeStatsTable(const std::string& db) {
    return MakeTable(db, "Stats", "MakeStatsTable");
}
bool TDBTableModule::MakeHostTable(const std::string& db) {
    return MakeTable(db, "Host", "MakeHostTable");
}
bool TDBTableModule::MakeExcludeTable(const std::string& db) {
    return MakeTable(db, "Exclude", "MakeExcludeTable");
}
bool TDBTableModule::MakeURLsTable(const std::string& db) {
    return MakeTable(db, "URLs", "MakeURLsTable");
}
bool TDBTableModule::MakeSiteTable(const std::string& db) {
    return MakeTable(db, "Site", "MakeSiteTable");
}
bool TDBTableModule::MakePGTitleTable(const std::string& db) {
    return MakeTable(db, "PGTitle", "MakePGTitleTable");
}
bool TDBTableModule::MakeMiscErrTable(const std::string& db) {
    return MakeTable(db, "MiscErr", "MakeMiscErrTable");
}

bool TDBTableModule::CreateTables(const std::string& db) {
    // The && chain stops at the first failure, and tables made before it are kept.
    return MakeConfigTable(db) && MakeStatsTable(db) && MakeHostTable(db) && MakeExcludeTable(db) &&
           MakeURLsTable(db) && MakeSiteTable(db) && MakePGTitleTable(db) && MakeMiscErrTable(db);
}

bool TDBTableModule::ClearProcessingTables() {
    // This always works on the application's database setting; it takes no name of its own.
    const std::string db = Globals().DatabaseName;
    using Maker = bool (TDBTableModule::*)(const std::string&);
    // Config and Stats are not in this list, so the configuration survives and Stats keeps its
    // rows, which are rewritten below.
    const struct {
        const char* name;
        Maker make;
    } tables[] = {
        {"host", &TDBTableModule::MakeHostTable},       {"exclude", &TDBTableModule::MakeExcludeTable},
        {"urls", &TDBTableModule::MakeURLsTable},       {"site", &TDBTableModule::MakeSiteTable},
        {"pgtitle", &TDBTableModule::MakePGTitleTable}, {"miscerr", &TDBTableModule::MakeMiscErrTable},
    };
    zdb::TZDBTable work;
    // The new run state first: a process killed while the tables are dropped and made leaves
    // a new test, whose missing pieces are made when the file is connected again and whose
    // tables the window empties again.
    const bool reset = RunModuleOperation(kModule, "ClearProcessingTables", &work, [&] {
        OpenTable(work, db, "stats", "Primary");
        ReplaceItems(work, kNewTestStats);
        work.Close();
        return true;
    });
    // When the reset fails, no table is dropped.
    if (!reset) return false;
    for (const auto& table : tables) {
        const bool dropped = RunModuleOperation(kModule, "ClearProcessingTables", &work, [&] {
            // Closing first makes sure the cursor is not left open on the previous table when it
            // is pointed at the next one.
            work.Close();
            work.SetDatabaseName(db);
            work.SetTableName(table.name);
            work.DeleteTable();
            return true;
        });
        // A failing drop or make stops the loop at once, and the tables later in the list are left
        // as they were.
        if (!dropped || !(this->*table.make)(db)) return false;
    }
    return true;
}

std::vector<std::string> TDBTableModule::CompleteTables(const std::string& db) {
    std::vector<std::string> done;
    auto made = [&](const SchemaTable& schema, const std::string& what) {
        done.push_back("The table " + Quoted(schema.name) + " " + what);
    };
    // Makes the table when it is missing and, unless keepRows, afresh when it lacks an
    // index; true when it was made.
    auto complete = [&](const SchemaTable& schema, bool keepRows) {
        zdb::TZDBTable t;
        t.SetDatabaseName(db);
        t.SetTableName(schema.name);
        // A table made here has no rows at all, so a remade Stats has no State row, unlike one
        // made by MakeTable.
        if (!t.Exists()) {
            CreateFromSchema(t, schema);
            made(schema, "was missing and has been made (empty).");
            return true;
        }
        const std::vector<const SchemaIndex*> missing = MissingIndexes(db, schema);
        if (missing.empty()) return false;
        // Only Config keeps its rows: each missing index is added in place with one message per
        // index, and Config never counts as made.
        if (keepRows) {
            for (const SchemaIndex* index : missing) {
                t.AddIndex(index->name, index->fields,
                           plat::TIndexOptions(index->primary ? plat::ixPrimary : 0));
                made(schema, "lacked its index " + Quoted(index->name) + ", which has been made again.");
            }
            return false;
        }
        // Every other table is dropped and made again, empty, and the message names only the first
        // missing index.
        t.DeleteTable();
        CreateFromSchema(t, schema);
        made(schema,
             "lacked its index " + Quoted(missing.front()->name) + " and has been made again (empty).");
        return true;
    };

    const SchemaTable& config = FindSchemaTable("Config");
    const SchemaTable& statsSchema = FindSchemaTable("Stats");
    complete(config, true);
    bool testMade = false;
    for (const SchemaTable& schema : kSchema)
        if (&schema != &config && &schema != &statsSchema) testMade = complete(schema, false) || testMade;
    // Stats is checked last and on its own, so that its own remaking can be told apart from that
    // of the test tables.
    const bool statsMade = complete(statsSchema, false);

    zdb::TZDBTable t;
    OpenTable(t, db, config.name, "");
    // An empty Config table marks a file that has not been configured yet.
    const bool configured = !t.IsEmpty();
    t.Close();
    OpenTable(t, db, statsSchema.name, "Primary");
    std::string state;
    const bool hasState = FindItem(t, "State", state);
    if (!configured) {
        // A new database: its configuration has not been stored yet.
        if (!hasState) {
            PutItem(t, "State", "Empty");
            done.push_back("The test state has been set to \"Empty\".");
        }
    } else if (statsMade || !hasState || state == "Empty" || (testMade && state != "New")) {
        ReplaceItems(t, kNewTestStats);
        done.push_back("The test state has been set to \"New\".");
    } else {
        for (const auto& [key, value] : kNewTestStats) {
            std::string found;
            // State is never touched here. Each missing Start, Stop or Elapsed row is added with
            // its new-test value, and rows that exist keep their values.
            if (key == "State" || FindItem(t, key, found)) continue;
            PutItem(t, key, value);
            done.push_back("The row " + Quoted(key) +
                           " of the table \"Stats\" was missing and has been added.");
        }
    }
    t.Close();
    return done;
}

} // namespace ot
