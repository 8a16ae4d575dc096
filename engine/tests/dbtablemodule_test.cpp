// The test database schema on a real file: the eight tables as made and read back, the
// emptying for a new test, and the completion of a database that lacks some of it.
#include <gtest/gtest.h>

#include <functional>

#include "engine/dbaccess.h"
#include "engine/tests/testdb_fixture.h"

using namespace ot;

namespace {

// Fixture over one test database file: `file` opens tables and reads rows back, and `shown`
// collects every message the module displays, so a test can check that nothing was shown.
class SchemaTest : public ::testing::Test {
protected:
    // "Name type size required" of each field, then "index: fields options" of each index.
    std::vector<std::string> Describe(const std::string& table) {
        // Each call asks for a fresh table object and opens it, so the definitions come from the
        // stored file rather than from the object that made the table.
        auto t = file.Table(table);
        t->Open();
        std::vector<std::string> out;
        for (int i = 0; i < t->FieldCount(); ++i) {
            const plat::TFieldDef& d = t->FieldDefs().Items(i);
            // Field types the schema does not use print as "?", so an unexpected type fails the
            // comparison visibly instead of passing unnoticed.
            const char* type = d.DataType == plat::ftString    ? "S"
                               : d.DataType == plat::ftInteger ? "I"
                               : d.DataType == plat::ftBoolean ? "B"
                               : d.DataType == plat::ftAutoInc ? "A"
                                                               : "?";
            // The size is appended only for strings, and "!" marks a required field; for example a
            // required string of 40 becomes "ItemKey S40!" and an integer that is not required
            // becomes "DocSize I".
            out.push_back(d.Name + " " + type + (d.DataType == plat::ftString ? std::to_string(d.Size) : "") +
                          (d.Required ? "!" : ""));
        }
        // Reads the stored index definitions first, so that IndexDefs lists what the file holds.
        t->UpdateIndexDefs();
        for (int i = 0; i < t->IndexDefs().Count(); ++i) {
            const plat::TIndexDef& x = t->IndexDefs().Items(i);
            // " other" stands for any option bit besides primary, so an index that gains a unique
            // or descending flag no longer matches its expected text.
            out.push_back(x.Name + ": " + x.Fields + (x.Options & plat::ixPrimary ? " primary" : "") +
                          (x.Options & ~plat::ixPrimary ? " other" : ""));
        }
        return out;
    }

    TestDatabaseFile file;
    ShownMessages shown;
};

using V = std::vector<std::string>;

TEST_F(SchemaTest, NewDatabaseHoldsTheEightTablesAsSpecifiedAfterReopening) {
    // Makes the tables through the module, then reopens so every definition below is read back
    // from disk.
    ASSERT_TRUE(TDBTableModule().CreateTables(TestDatabaseFile::kName));
    file.Reopen();
    // Autoincrement fields are not reported required by the data-set layer.
    const V keyValue = {"ItemKey S40!", "ItemValue S255", "Primary: ItemKey primary"};
    EXPECT_EQ(Describe("Config"), keyValue);
    EXPECT_EQ(Describe("Stats"), keyValue);
    EXPECT_EQ(Describe("Host"), (V{"RecNumber A", "Service S15!", "Host S255!", "IP S15", "Port S80",
                                   "Method S255", "CheckedRobot B!", "Used B!", "Primary: RecNumber primary",
                                   "HostKey: Service;Host;Port", "IPKey: Service;IP;Port"}));
    EXPECT_EQ(Describe("exclude"),
              (V{"RecNumber A", "Service S15", "Host S255", "IP S15", "Port S80", "Path1 S255", "Path2 S255",
                 "Path3 S255", "Path4 S255", "Path5 S255", "WildCards B!", "FromRobot B!",
                 "Primary: RecNumber primary", "URLHostKey: Service;Host;Port;Path1;Path2;Path3;Path4;Path5",
                 "URLIPKey: Service;IP;Port;Path1;Path2;Path3;Path4;Path5"}));
    EXPECT_EQ(Describe("URLs"),
              (V{"URLLink A",
                 "Part1 S255",
                 "Part2 S255",
                 "Part3 S255",
                 "Part4 S255",
                 "Part5 S255",
                 "Service S15",
                 "Host S255",
                 "IP S15",
                 "Port S80",
                 "Path1 S255",
                 "Path2 S255",
                 "Path3 S255",
                 "Path4 S255",
                 "Path5 S255",
                 "File S255",
                 "Name S255",
                 "Query S255",
                 "DocType S80",
                 "DocSize I",
                 "HomeSite B",
                 "NameAnchors B",
                 "UserID S80",
                 "PW S80",
                 "LastModDate S80",
                 "ResultCode S5",
                 "ResultType I",
                 "ResultMsg S255",
                 "SaveDate S80",
                 "SaveCode S5",
                 "SaveType I",
                 "SaveMsg S255",
                 "ReTested B",
                 "Primary: URLLink primary",
                 "LongKey: Part1;Part2;Part3;Part4;Part5",
                 "URLKey: Service;Host;IP;Port;Path1;Path2;Path3;Path4;Path5;File;Name;Query"}));
    EXPECT_EQ(Describe("Site"), (V{"RecNumber A", "URLLink I!", "RefType S40!", "RefURL S255!",
                                   "RefURLLink I!", "RefDesc S80", "FromBase B!", "RefCount I!", "Tested B!",
                                   "DoTest B!", "Primary: URLLink;RefType;RefURL;RefURLLink;RefDesc primary",
                                   "RefURLLink: RefURLLink", "RecNumber: RecNumber"}));
    EXPECT_EQ(Describe("PgTitle"), (V{"URLLink I!", "Title S255!", "Primary: URLLink primary"}));
    EXPECT_EQ(Describe("MiscErr"),
              (V{"RecNumber A", "URLLink I!", "RefType S40!", "RefURL S255", "RefCount I!", "ResultCode S5!",
                 "ResultType I!", "ResultMsg S255!", "Tested B!", "Primary: RecNumber primary",
                 "MiscKey: URLLink;RefType;RefURL;ResultCode;ResultMsg"}));

    // A new database holds exactly one Stats row, State set to Empty; Rows prints each row as its
    // fields joined by "|".
    EXPECT_EQ(file.Rows("Stats"), V{"State|Empty"});
    // Several of these names differ in case from the ones passed to Describe ("Exclude",
    // "PGTitle"), so they show that table names are found regardless of case.
    for (const char* t : {"Config", "Host", "Exclude", "URLs", "Site", "PGTitle", "MiscErr"})
        EXPECT_TRUE(file.Rows(t).empty()) << t;
    EXPECT_TRUE(shown.Texts().empty());
}

TEST_F(SchemaTest, EmptyingForANewTestKeepsConfigAndResetsStats) {
    ASSERT_TRUE(TDBTableModule().CreateTables(TestDatabaseFile::kName));
    // Appends a single row and sets each named field from a string before posting it; a required
    // field left unset would make the post fail.
    auto fill = [&](const char* table, const std::vector<std::pair<const char*, std::string>>& values) {
        auto t = file.Table(table);
        t->Open();
        t->Append();
        for (const auto& [field, value] : values)
            t->FieldByName(field).SetAsString(value);
        t->Post();
    };
    fill("Config", {{"ItemKey", "Title"}, {"ItemValue", "Kept"}});
    fill("Stats", {{"ItemKey", "Elapsed"}, {"ItemValue", "5:6:7"}});
    // All four required Host fields are given, so the row can be posted.
    fill("Host", {{"Service", "http://"}, {"Host", "h"}, {"CheckedRobot", "true"}, {"Used", "true"}});
    fill("URLs", {{"Part1", "http://h/"}});
    fill("PGTitle", {{"URLLink", "1"}, {"Title", "T"}});

    // The module works through its own connection, so the file is reopened before its rows are
    // read.
    ASSERT_TRUE(TDBTableModule().ClearProcessingTables());
    file.Reopen();
    EXPECT_EQ(file.Rows("Config"), V{"Title|Kept"});
    // Emptying resets Stats to the New state with blank start and stop times and zero elapsed
    // time, while Config keeps its row.
    EXPECT_EQ(file.Rows("Stats"), (V{"State|New", "Start|", "Stop|", "Elapsed|0:0:0"}));
    for (const char* t : {"Host", "Exclude", "URLs", "Site", "PGTitle", "MiscErr"})
        EXPECT_TRUE(file.Rows(t).empty()) << t;
    // The row numbers start again.
    fill("URLs", {{"Part1", "http://h/"}});
    // The autoincrement URLLink comes first in the row; "1|" shows that the URLs table was made
    // again, not merely emptied.
    EXPECT_EQ(file.Rows("URLs")[0].substr(0, 2), "1|");
    EXPECT_TRUE(shown.Texts().empty());
}

TEST_F(SchemaTest, FailuresAreReportedWithTheOperationName) {
    // Tables cannot be made inside a transaction: the first maker fails and nothing else
    // is tried.
    file.db.StartTransaction();
    // Runs CreateTables while the fixture's connection holds an open transaction.
    EXPECT_FALSE(TDBTableModule().CreateTables(TestDatabaseFile::kName));
    file.db.Rollback();
    ASSERT_EQ(shown.Texts().size(), 1u);
    // The failure text names the module and the function on separate CRLF-ended lines; the search
    // is for that exact sequence.
    EXPECT_NE(shown.Texts()[0].find("DBTableModule\r\nin function MakeConfigTable\r\n"), std::string::npos)
        << shown.Texts()[0];
    // The failure happened before Config was made, and no later table maker ran.
    EXPECT_FALSE(file.Table("Config")->Exists());

    // Clears the collected messages so the count below covers only the second failure.
    shown.sink.Clear();
    ASSERT_TRUE(TDBTableModule().CreateTables(TestDatabaseFile::kName));
    // The lower-case name still finds Site, so clearing meets a missing table partway through its
    // list.
    file.Table("site")->DeleteTable();
    EXPECT_FALSE(TDBTableModule().ClearProcessingTables());
    ASSERT_EQ(shown.Texts().size(), 1u);
    EXPECT_NE(shown.Texts()[0].find("in function ClearProcessingTables"), std::string::npos);
    // The tables before it were dropped and made again; the database stays usable.
    EXPECT_TRUE(file.Table("Host")->Exists());
    EXPECT_FALSE(file.Table("Site")->Exists());
    // Once Site is made again on its own, a new clearing succeeds, which shows the earlier failure
    // left the file usable.
    EXPECT_TRUE(TDBTableModule().MakeSiteTable(TestDatabaseFile::kName));
    EXPECT_TRUE(TDBTableModule().ClearProcessingTables());
}

// Finds or inserts the row of key in a key/value table and sets its value.
void PutRow(TestDatabaseFile& file, const char* table, const std::string& key, const std::string& value) {
    auto t = file.Table(table);
    // Opened on its Primary index, so PutItem can find an existing key and change it rather than
    // add a duplicate.
    OpenTable(*t, TestDatabaseFile::kName, table, "Primary");
    PutItem(*t, key, value);
}

// A test database that lacks a table, an index or a run-state row is completed: what was
// missing is made again, a test table made again means a new test, Config keeps its rows.
TEST_F(SchemaTest, CompletingADatabaseMakesWhatIsMissing) {
    // Each case builds a whole database, damages it, completes it and compares the result.
    const struct Case {
        const char* name;
        bool configured; // Config holds a row
        // Runs after Config and Stats are filled and before the file is reopened.
        std::function<void(TestDatabaseFile&)> damage;
        V stats; // Stats afterwards
        // The messages CompleteTables returns, in the order it produces them; an empty list means
        // nothing was changed.
        V done;  // what CompleteTables says
    } cases[] = {
        {"whole", true, [](TestDatabaseFile&) {}, V{"State|Finished", "Start|s", "Stop|t", "Elapsed|1:2:3"},
         V{}},
        {"a test table dropped", true, [](TestDatabaseFile& f) { f.Table("URLs")->DeleteTable(); },
         V{"State|New", "Start|", "Stop|", "Elapsed|0:0:0"},
         V{"The table \"URLs\" was missing and has been made (empty).",
           "The test state has been set to \"New\"."}},
        {"a drop cut short", true, [](TestDatabaseFile& f) { f.Table("Site")->DeleteIndex("Primary"); },
         V{"State|New", "Start|", "Stop|", "Elapsed|0:0:0"},
         V{"The table \"Site\" lacked its index \"Primary\" and has been made again (empty).",
           "The test state has been set to \"New\"."}},
        {"Config without its index", true,
         [](TestDatabaseFile& f) { f.Table("Config")->DeleteIndex("Primary"); },
         V{"State|Finished", "Start|s", "Stop|t", "Elapsed|1:2:3"},
         V{"The table \"Config\" lacked its index \"Primary\", which has been made again."}},
        {"Stats dropped", true, [](TestDatabaseFile& f) { f.Table("Stats")->DeleteTable(); },
         V{"State|New", "Start|", "Stop|", "Elapsed|0:0:0"},
         V{"The table \"Stats\" was missing and has been made (empty).",
           "The test state has been set to \"New\"."}},
        {"Stats without its index", true,
         [](TestDatabaseFile& f) { f.Table("Stats")->DeleteIndex("Primary"); },
         V{"State|New", "Start|", "Stop|", "Elapsed|0:0:0"},
         V{"The table \"Stats\" lacked its index \"Primary\" and has been made again (empty).",
           "The test state has been set to \"New\"."}},
        {"time rows missing", true,
         [](TestDatabaseFile& f) {
             auto t = f.Table("Stats");
             t->Open();
             // Delete moves on to the following row, so the loop advances only when it keeps the
             // State row; every other Stats row is removed.
             for (t->First(); !t->Eof();)
                 t->FieldByName("ItemKey").AsString() == "State" ? t->Next() : t->Delete();
         },
         V{"State|Finished", "Start|", "Stop|", "Elapsed|0:0:0"},
         V{"The row \"Start\" of the table \"Stats\" was missing and has been added.",
           "The row \"Stop\" of the table \"Stats\" was missing and has been added.",
           "The row \"Elapsed\" of the table \"Stats\" was missing and has been added."}},
        {"configured without a State row", true, [](TestDatabaseFile& f) { f.Table("Stats")->EmptyTable(); },
         V{"State|New", "Start|", "Stop|", "Elapsed|0:0:0"}, V{"The test state has been set to \"New\"."}},
        {"configured but Empty", true, [](TestDatabaseFile& f) { PutRow(f, "Stats", "State", "Empty"); },
         V{"State|New", "Start|", "Stop|", "Elapsed|0:0:0"}, V{"The test state has been set to \"New\"."}},
        {"new database without its State row", false,
         [](TestDatabaseFile& f) { f.Table("Stats")->EmptyTable(); }, V{"State|Empty"},
         V{"The test state has been set to \"Empty\"."}},
        {"new database without Config", false, [](TestDatabaseFile& f) { f.Table("Config")->DeleteTable(); },
         V{"State|Finished", "Start|s", "Stop|t", "Elapsed|1:2:3"},
         V{"The table \"Config\" was missing and has been made (empty)."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(TDBTableModule().CreateTables(TestDatabaseFile::kName));
        // Whether Config holds rows decides the state a missing State row is given: New when the
        // database is configured, Empty when it is not.
        if (c.configured) {
            PutRow(file, "Config", "Title", "Kept");
            PutRow(file, "Config", "StartURL0", "0");
        }
        // These values differ from anything a remade Stats table would hold, so `stats` shows
        // whether the table was kept or made again.
        for (const auto& [key, value] : {std::pair<const char*, const char*>{"State", "Finished"},
                                         {"Start", "s"},
                                         {"Stop", "t"},
                                         {"Elapsed", "1:2:3"}})
            PutRow(file, "Stats", key, value);
        c.damage(file);
        // Reopening makes CompleteTables see the damaged file rather than anything cached by this
        // connection.
        file.Reopen();

        EXPECT_EQ(TDBTableModule().CompleteTables(TestDatabaseFile::kName), c.done);
        file.Reopen();
        EXPECT_EQ(file.Rows("Stats"), c.stats);
        // In every case the Config rows survive, even where the Config table was dropped or lost
        // its index.
        EXPECT_EQ(file.Rows("Config"), (c.configured ? V{"Title|Kept", "StartURL0|0"} : V{}));
        // Opening each table on each schema index fails if completion left any index missing.
        for (const SchemaTable& schema : TestDatabaseSchema())
            for (const SchemaIndex& index : schema.indexes) {
                auto t = file.Table(schema.name);
                t->SetIndexName(index.name);
                EXPECT_NO_THROW(t->Open()) << schema.name << "/" << index.name;
            }
        // A second completion reports nothing, so the first one repaired everything it found.
        EXPECT_TRUE(TDBTableModule().CompleteTables(TestDatabaseFile::kName).empty()) << "nothing is left";
        // Drops every schema table so that the next case's CreateTables starts from an empty file.
        for (const SchemaTable& schema : TestDatabaseSchema())
            file.Table(schema.name)->DeleteTable();
    }
    // Completion reports through its return value only; none of the cases displays a message.
    EXPECT_TRUE(shown.Texts().empty());
}

} // namespace
