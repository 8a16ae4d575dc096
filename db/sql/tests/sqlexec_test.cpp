// Running scripts of INSERT, DDL and transaction statements through the processor on every
// engine, with SQLite as the reference where the two dialects agree.
#include <sqlite3.h>
#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include "db/sql/localcursor.h"
#include "db/sql/sqlexecute.h"
#include "db/sql/sqlprocessor.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "db/sql/tests/script_owner.h"
#include "db/sql/tests/support/secondconnection.h"
#include "platform/kernel/datetime.h"
#include "platform/kernel/threads.h"
#include "tests/support/otherprocess.h"

namespace {

using namespace zdbtest;
using namespace zdb;
using ot::testsupport::Channel;
using ot::testsupport::ChildProcess;
using ot::testsupport::OtherProcess;

// Every row of a table as text ("NULL" for null fields), in stored order, fields by "|".
std::vector<std::string> Rows(const std::string& databaseName, const std::string& table) {
    // Opens the table by its database name alone, so that database must already be connected. No
    // index is set, so rows come back in stored order. Tests that compare this list with SQLite's
    // ordered output rely on rows having been written in key order.
    TZDBTable t;
    t.SetDatabaseName(databaseName);
    t.SetTableName(table);
    t.Open();
    std::vector<std::string> out;
    for (t.First(); !t.Eof(); t.Next()) {
        std::string row;
        // Fields are joined with "|", and a null field becomes "NULL" so that it cannot be
        // confused with an empty text. For example, Id 1, Name 'a' and a null Score give
        // "1|a|NULL".
        for (int i = 0; i < t.FieldCount(); ++i)
            row += (i ? "|" : "") + (t.Fields(i).IsNull() ? std::string("NULL") : t.Fields(i).AsString());
        out.push_back(row);
    }
    return out;
}

// The same for SQLite, ordered as asked.
std::vector<std::string> Rows(sqlite3* db, const std::string& select) {
    std::vector<std::string> out;
    // If the prepare fails, the failure is recorded without leaving the function, and st stays
    // null. sqlite3_finalize on null does nothing, so the caller then gets an empty list.
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, select.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            // SQLite returns a null pointer for SQL NULL and returns numbers in their text form.
            // This is what lets integer columns compare equal to the engine's AsString text.
            const unsigned char* text = sqlite3_column_text(st, i);
            row += (i ? "|" : "") + (text ? std::string(reinterpret_cast<const char*>(text)) : "NULL");
        }
        out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
}

// Each test runs once for each database name in the parameter list. That name selects the engine
// that the processor's statements and RowsOf both use.
class SqlExec : public TableFixture, public ::testing::WithParamInterface<std::string> {
protected:
    ScriptOwner owner;
    TZDBSQLProcessor processor{&owner};
    // Records every wait the processor asks for instead of sleeping. Tests use it to count the
    // retries made on a lock conflict, and to show that no wait happened when nothing was locked.
    std::vector<uint32_t> sleeps;

    void SetUp() override {
        TableFixture::SetUp();
        owner.databaseName = GetParam();
        owner.database = &db;
        // The processor's waits only go into sleeps, so a statement that retries a lock here
        // finishes at once rather than waiting in real time.
        processor.Sleeper = [this](uint32_t ms) { sleeps.push_back(ms); };
    }
    // Drops, by name, every table that the tests of this suite make, in the parameter's database.
    // Each test can therefore start with CREATE TABLE T even after an earlier test failed midway.
    void TearDown() override {
        for (const char* name : {"T", "U", "Renamed"}) {
            TZDBTable t;
            t.SetDatabaseName(owner.databaseName);
            t.SetTableName(name);
            if (t.Exists()) t.DeleteTable();
        }
    }
    // Runs a script; the native code of what it raised (0 when nothing).
    int Run(const std::string& sql) { return RunScript(processor, sql, last); }
    std::vector<std::string> RowsOf(const std::string& table) { return Rows(owner.databaseName, table); }
    // Temporary tables are the engine's scratch tables: they check no constraints.
    bool ChecksConstraints() const { return GetParam() != "TEMP"; }

    std::string last;
};

// Only changes the names shown for the instances: "Links" appears as Disk, and MEMORY and TEMP
// keep their own names.
INSTANTIATE_TEST_SUITE_P(Engines, SqlExec, ::testing::Values("Links", "MEMORY", "TEMP"),
                         [](const auto& info) { return info.param == "Links" ? "Disk" : info.param; });

// Id is a required primary key, while Name and Score may be null. The fixed-size Name is what the
// truncation checks later rely on.
constexpr const char* kCreate = "CREATE TABLE T (Id SMALLINT NOT NULL, Name VARCHAR(20), Score INTEGER, "
                                "PRIMARY KEY (Id))";

TEST_P(SqlExec, ScriptsAgreeWithSQLite) {
    struct Case {
        const char* what;
        std::vector<const char*> statements; // run one by one on both engines
        bool lastFails;
        // Cases with this flag set are skipped on TEMP.
        bool constraints = false; // temporary tables do not check constraints
    };
    const std::vector<Case> cases = {
        {"rows by name and by position",
         {"INSERT INTO T (Id, Name) VALUES (1, 'a')", "INSERT INTO T VALUES (2, 'b', 20), (3, 'c', 30)",
          "INSERT INTO T (Score, Id) VALUES (7, 4)"},
         false},
        {"expressions and NULL", {"INSERT INTO T (Id, Name, Score) VALUES (1 + 4, 'x' || 'y', NULL)"}, false},
        {"a duplicate key in a later row writes nothing",
         {"INSERT INTO T (Id) VALUES (1)", "INSERT INTO T (Id, Name) VALUES (2, 'b'), (3, 'c'), (1, 'dup')"},
         true,
         true},
        {"a missing required value writes nothing",
         {"INSERT INTO T (Id) VALUES (1)", "INSERT INTO T (Id, Name) VALUES (2, 'b'), (NULL, 'c')"},
         true,
         true},
    };
    for (const Case& c : cases) {
        if (c.constraints && !ChecksConstraints()) continue;
        SCOPED_TRACE(c.what);
        sqlite3* lite = nullptr;
        // Each case gets a fresh in-memory SQLite database, so no rows carry over between cases.
        // On the engine side, T is made here and dropped at the end of the case.
        ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
        ASSERT_EQ(Run(kCreate), 0) << last;
        ASSERT_EQ(sqlite3_exec(lite, kCreate, nullptr, nullptr, nullptr), SQLITE_OK);
        for (size_t i = 0; i < c.statements.size(); ++i) {
            // Only the final statement of a case with lastFails may fail. Every earlier statement
            // must succeed on both sides.
            const bool expectFailure = c.lastFails && i + 1 == c.statements.size();
            EXPECT_EQ(Run(c.statements[i]) != 0, expectFailure) << c.statements[i] << ": " << last;
            // No callback is given, so only the result code matters. It must fail exactly where
            // the engine's statement failed.
            EXPECT_EQ(sqlite3_exec(lite, c.statements[i], nullptr, nullptr, nullptr) != SQLITE_OK,
                      expectFailure);
        }
        // Both failing multi-row inserts must leave nothing of their own rows. In the
        // duplicate-key case, both sides end with just "1|NULL|NULL", because the duplicate in the
        // third value list undoes rows 2 and 3 as well.
        EXPECT_EQ(RowsOf("T"), Rows(lite, "SELECT * FROM T ORDER BY Id"));
        sqlite3_close(lite);
        // This is an assertion so that a T left behind cannot make the next case's CREATE fail and
        // blur the report.
        ASSERT_EQ(Run("DROP TABLE T"), 0) << last;
    }
}

// Temporary tables only take new rows: UPDATE and DELETE there fail and change nothing.
bool AppendOnly(const std::string& engine) {
    // Only the scratch engine refuses to change rows in place.
    return engine == "TEMP";
}

TEST_P(SqlExec, UpdateAndDeleteAgreeWithSQLite) {
    // Row 4's null Name is what makes the IS NOT NULL and Name > 'a' cases leave it out. For
    // example, "Score > 15 AND Name IS NOT NULL" matches rows 2 and 3 only, giving 2.
    constexpr const char* kFill =
        "INSERT INTO T VALUES (1, 'a', 10), (2, 'b', 20), (3, 'c', 30), (4, NULL, 40)";
    struct Case {
        const char* sql;
        // This is the count expected in processor.RowsAffected. For the AVG case, the average of
        // 10, 20, 30 and 40 is 25, so rows 3 and 4 are deleted, giving 2.
        int rowsAffected;
    };
    const std::vector<Case> cases = {
        {"DELETE FROM T WHERE Score > 15 AND Name IS NOT NULL", 2},
        {"DELETE FROM T", 4},
        {"DELETE FROM T WHERE Id IN (SELECT Id FROM T WHERE Score < 25)", 2},
        {"DELETE FROM T WHERE Score > (SELECT AVG(Score) FROM T)", 2},
        {"DELETE FROM T WHERE Id = 99", 0},
        {"UPDATE T SET Score = Score + 1, Name = 'z' WHERE Id >= 3", 2},
        {"UPDATE T SET Name = Name || Name", 4},
        {"UPDATE T SET Score = (SELECT MAX(Score) FROM T) WHERE Name IS NULL", 1},
        {"UPDATE T SET Id = Id + 10 WHERE Id < 3", 2},
        {"UPDATE T SET Score = NULL WHERE Id IN (SELECT Id FROM T WHERE Name > 'a')", 2},
        {"UPDATE T SET (Name, Score) = (SELECT 'm', MAX(Score) FROM T) WHERE Id = 2", 1},
        {"UPDATE T SET (Score) = (SELECT COUNT(*) FROM T)", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        sqlite3* lite = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
        ASSERT_EQ(Run(std::string(kCreate) + "; " + kFill), 0) << last;
        ASSERT_EQ(
            sqlite3_exec(lite, (std::string(kCreate) + "; " + kFill).c_str(), nullptr, nullptr, nullptr),
            SQLITE_OK);
        const std::vector<std::string> before = RowsOf("T");
        // On TEMP only statements that would touch rows must fail. A statement that matches
        // nothing, such as Id = 99, runs normally there as well.
        if (AppendOnly(GetParam()) && c.rowsAffected > 0) {
            EXPECT_NE(Run(c.sql), 0);
            // A refused change on TEMP must leave every row as it was read before.
            EXPECT_EQ(RowsOf("T"), before);
        } else {
            EXPECT_EQ(Run(c.sql), 0) << last;
            EXPECT_EQ(processor.RowsAffected, c.rowsAffected);
            ASSERT_EQ(sqlite3_exec(lite, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
            // Both lists are sorted as strings, because an update such as Id + 10 can leave the
            // engine's stored order different from SQLite's.
            auto mine = RowsOf("T");
            std::sort(mine.begin(), mine.end());
            auto theirs = Rows(lite, "SELECT * FROM T");
            std::sort(theirs.begin(), theirs.end());
            EXPECT_EQ(mine, theirs);
        }
        sqlite3_close(lite);
        ASSERT_EQ(Run("DROP TABLE T"), 0) << last;
    }
}

TEST_P(SqlExec, InsertSelectCopiesTheQueryRows) {
    ASSERT_EQ(Run(std::string(kCreate) + "; INSERT INTO T VALUES (1, 'a', 10), (2, 'b', 20), (3, 'c', 30)"),
              0)
        << last;
    // Over its own table: the rows it adds are not read again.
    ASSERT_EQ(Run("INSERT INTO T (Id, Name) SELECT Id + 10, Name || '!' FROM T WHERE Score >= 20"), 0)
        << last;
    EXPECT_EQ(processor.RowsAffected, 2);
    ASSERT_EQ(Run("INSERT INTO T SELECT Id + 20, Name, Score * 2 FROM T WHERE Id = 1"), 0) << last;
    EXPECT_EQ(processor.RowsAffected, 1);
    // At this point the largest Id is 21, so the parenthesised query inserts 22 with every other
    // field null.
    ASSERT_EQ(Run("INSERT INTO T (Id) (SELECT MAX(Id) + 1 FROM T)"), 0) << last;
    auto rows = RowsOf("T");
    // The rows are sorted as plain strings, which is why "12|b!|NULL" comes before "1|a|10": the
    // character '2' sorts below '|'.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"12|b!|NULL", "13|c!|NULL", "1|a|10", "21|a|20", "22|NULL|NULL",
                                              "2|b|20", "3|c|30"}));

    const std::vector<std::string> before = RowsOf("T");
    // The first three statements supply the wrong number of values for their targets and must give
    // 20259. The last puts Name's text into the integer Score, which may fail with any code, as -1
    // marks.
    const std::vector<std::pair<const char*, int>> refused = {
        {"INSERT INTO T (Id, Name) SELECT Id + 100 FROM T", 20259},
        {"INSERT INTO T (Id) SELECT Id + 100, Name FROM T", 20259},
        {"INSERT INTO T SELECT Id + 100, Name, Score, Score FROM T", 20259},
        {"INSERT INTO T (Id, Score) SELECT Id + 100, Name FROM T", -1},
    };
    for (const auto& [sql, code] : refused) {
        const int got = Run(sql);
        if (code == -1)
            EXPECT_NE(got, 0) << sql;
        else
            EXPECT_EQ(got, code) << sql << ": " << last;
        // Whatever the refusal, no row of the copy may remain.
        EXPECT_EQ(RowsOf("T"), before) << sql;
    }
    if (ChecksConstraints()) {
        // Id 1 plus 1 is 2, which already exists, so the whole statement fails. Its second row, 3,
        // must not stay either.
        EXPECT_NE(Run("INSERT INTO T (Id) SELECT Id + 1 FROM T WHERE Id < 3"), 0) << "2 exists";
        EXPECT_EQ(RowsOf("T"), before);
    }
}

TEST_P(SqlExec, AFailingUpdateOrDeleteLeavesTheTableAsItWas) {
    ASSERT_EQ(Run(std::string(kCreate) + "; INSERT INTO T VALUES (1, 'a', 10), (2, 'b', 20), (3, 'c', 30)"),
              0)
        << last;
    const std::vector<std::string> before = RowsOf("T");
    // -1 accepts any nonzero code. The rest pin the code: 20246 where the subquery gives fewer
    // columns than targets, 20247 where it gives several rows, and 30496 for GROUP BY or a second
    // table in a change.
    const std::vector<std::pair<const char*, int>> cases = {
        // The third row's value does not convert: the first two must come back.
        {"UPDATE T SET Score = CASE WHEN Id = 3 THEN 'x' ELSE 5 END", -1},
        {"UPDATE T SET Nope = 1", -1},
        {"UPDATE T SET (Name, Score) = (SELECT Name FROM T WHERE Id = 1)", 20246},
        {"UPDATE T SET (Name, Score) = (SELECT Name, Score FROM T)", 20247},
        {"DELETE FORM T WHERE Id = 1", -1},
        {"DELETE FROM T WHERE Id = 1 ORDER BY Id garbage", -1},
        {"DELETE FROM T, T AS S WHERE T.Id = S.Id", 30496},
        {"DELETE FROM T WHERE Id > 0 GROUP BY Id", 30496},
        {"UPDATE T SET Name = 'q' WHERE Id > 0 GROUP BY Id, Name, Score", 30496},
    };
    for (const auto& [sql, code] : cases) {
        const int got = Run(sql);
        if (code == -1)
            EXPECT_NE(got, 0) << sql;
        else
            EXPECT_EQ(got, code) << sql << ": " << last;
        // After a failure the count must be 0, not the number of rows changed before the failing
        // one.
        EXPECT_EQ(processor.RowsAffected, 0) << sql;
        EXPECT_EQ(RowsOf("T"), before) << sql;
    }
    if (ChecksConstraints()) {
        EXPECT_NE(Run("UPDATE T SET Id = 3 WHERE Id = 1"), 0) << "a duplicate key";
        EXPECT_EQ(RowsOf("T"), before);
    }
    // None of these failures is a lock conflict, so the processor must never have asked to wait.
    EXPECT_TRUE(sleeps.empty()) << "only lock conflicts are tried again";
    // TEMP stops here, because everything after this point updates or deletes rows.
    if (AppendOnly(GetParam())) return;
    // The failing update was sound up to its third row.
    ASSERT_EQ(Run("UPDATE T SET Score = CASE WHEN Id = 3 THEN 'x' ELSE 5 END WHERE Id < 3"), 0) << last;
    EXPECT_EQ(processor.RowsAffected, 2);
    // Setting Score to Id * 10 gives back 10, 20 and 30. After row 2 is deleted, the expected list
    // is the original rows 1 and 3.
    ASSERT_EQ(Run("UPDATE T SET Score = Id * 10"), 0) << last;
    // The table takes the next statement normally.
    ASSERT_EQ(Run("DELETE FROM T WHERE Id = 2"), 0) << last;
    EXPECT_EQ(RowsOf("T"), (std::vector<std::string>{"1|a|10", "3|c|30"}));
}

TEST_P(SqlExec, AFailingRowLeavesTheTableAsItWas) {
    ASSERT_EQ(Run(std::string(kCreate) + "; INSERT INTO T (Id) VALUES (1)"), 0) << last;
    // The middle row's 'x' does not fit the integer Score, so row 2, written before it, must be
    // undone too, and the count stays 0.
    EXPECT_NE(Run("INSERT INTO T (Id, Score) VALUES (2, 1), (3, 'x'), (4, 2)"), 0);
    EXPECT_EQ(processor.RowsAffected, 0);
    EXPECT_EQ(RowsOf("T"), (std::vector<std::string>{"1|NULL|NULL"}));
    // The table takes the next statement normally.
    ASSERT_EQ(Run("INSERT INTO T (Id) VALUES (2), (3)"), 0) << last;
    EXPECT_EQ(processor.RowsAffected, 2);
    EXPECT_EQ(RowsOf("T").size(), 3u);
    EXPECT_TRUE(sleeps.empty()) << "no lock was waited for";
}

TEST_P(SqlExec, RowsAffectedSumsTheScriptAndKeepsEarlierStatementsOnFailure) {
    ASSERT_EQ(
        Run(std::string(kCreate) + "; INSERT INTO T (Id) VALUES (1), (2); INSERT INTO T (Id) VALUES (3)"), 0)
        << last;
    // Rows affected are summed over the script: 2 plus 1 gives 3, and the CREATE adds none.
    EXPECT_EQ(processor.RowsAffected, 3);
    // Commands holds one entry per statement of the script.
    ASSERT_EQ(processor.Commands.size(), 3u);
    EXPECT_EQ(processor.Commands[0], nullptr) << "commands that ran are freed, the last one kept";
    EXPECT_EQ(processor.Commands[1], nullptr);
    EXPECT_NE(processor.Commands[2], nullptr);

    // The first statement's row 4 stays even though the second statement fails. Only the failing
    // statement is undone.
    EXPECT_NE(Run("INSERT INTO T (Id) VALUES (4); INSERT INTO T (Id, Score) VALUES (5, 'x')"), 0);
    EXPECT_EQ(RowsOf("T"),
              (std::vector<std::string>{"1|NULL|NULL", "2|NULL|NULL", "3|NULL|NULL", "4|NULL|NULL"}));
    // A script that does not parse runs nothing.
    EXPECT_EQ(Run("INSERT INTO T (Id) VALUES (5); INSERT INTO T VALUES (6) (7)"), 20260);
    EXPECT_EQ(RowsOf("T").size(), 4u);
}

TEST_P(SqlExec, InsertRefusesBadRowsBeforeWritingAny) {
    ASSERT_EQ(Run(kCreate), 0) << last;
    // Every one of these is refused before any row is written. In the first case, the valid first
    // row (1, 'a') must not appear.
    const std::vector<std::pair<const char*, int>> cases = {
        {"INSERT INTO T (Id, Name) VALUES (1, 'a'), (2)", 20259},
        {"INSERT INTO T VALUES (1, 'a', 2, 3)", 20259},
        {"INSERT INTO T (Id, Nope) VALUES (1, 'a')", -1},
        {"INSERT INTO T (Id) VALUES (1), (Name)", 30202},
        {"INSERT INTO Missing (Id) VALUES (1)", -1},

    };
    for (const auto& [sql, code] : cases) {
        const int got = Run(sql);
        if (code == -1)
            EXPECT_NE(got, 0) << sql;
        else
            EXPECT_EQ(got, code) << sql << ": " << last;
        EXPECT_TRUE(RowsOf("T").empty()) << sql;
    }
    // Name holds 20 characters, so the text is cut to its first 20, "this name is longer " with
    // its trailing space, and no error is raised.
    EXPECT_EQ(Run("INSERT INTO T (Id, Name) VALUES (1, 'this name is longer than twenty')"), 0) << last;
    EXPECT_EQ(RowsOf("T"), (std::vector<std::string>{"1|this name is longer |NULL"}));
}

TEST_P(SqlExec, CreateTableWithEngineAttributes) {
    // The auto-increment starts at 10 and steps by 2, so the two rows get 12 and 14. Name takes
    // its default 'x', and Level takes -1 unless it is given.
    ASSERT_EQ(Run("CREATE TABLE T (Id AUTOINC(INTEGER, INCREMENT 2, INITIALVALUE 10), "
                  "Name VARCHAR(20) NOT NULL DEFAULT 'x', Level INTEGER DEFAULT -1, "
                  "Code VARCHAR(5) UNIQUE, PRIMARY KEY (Id))"),
              0)
        << last;
    // A second CREATE of T gives 30247. With IF NOT EXISTS it succeeds and keeps the first table,
    // which is why the rows below still have four columns.
    EXPECT_EQ(Run("CREATE TABLE T (A INTEGER)"), 30247);
    EXPECT_EQ(Run("CREATE TABLE IF NOT EXISTS T (A INTEGER)"), 0) << last;
    ASSERT_EQ(Run("INSERT INTO T (Code) VALUES ('a'); INSERT INTO T (Code, Level) VALUES ('b', 5)"), 0)
        << last;
    // The initial value is the one before the first row's.
    EXPECT_EQ(RowsOf("T"), (std::vector<std::string>{"12|x|-1|a", "14|x|5|b"}));
    if (ChecksConstraints()) {
        EXPECT_NE(Run("INSERT INTO T (Code) VALUES ('a')"), 0) << "the unique column";
    }

    // The names looked up are the ones the CREATE's PRIMARY KEY and UNIQUE constraints produce for
    // the table.
    auto t = Table("T");
    t->SetDatabaseName(owner.databaseName);
    t->IndexDefs().Updated = false;
    t->UpdateIndexDefs();
    EXPECT_GE(t->IndexDefs().IndexOf("C_PK$Id"), 0);
    EXPECT_GE(t->IndexDefs().IndexOf("C_Unique$Code"), 0);
}

// A text default longer than its column is cut to the column's size, as any text written to
// it is: new rows take the cut default, and rows that give the column a value are taken too.
TEST_P(SqlExec, ATextDefaultLongerThanItsColumnIsCutToIt) {
    // Each default is longer than its column, and each column keeps only as much as fits. Row 1
    // shows the cut defaults, and row 2's short values are kept as given.
    ASSERT_EQ(Run("CREATE TABLE T (Id INTEGER, V VARCHAR(3) DEFAULT 'toolong', C CHAR(4) DEFAULT 'abcdef', "
                  "W WIDESTRING(3) DEFAULT 'wxyz', U VARCHAR(4) DEFAULT 'abc\xc3\xa9')"),
              0)
        << last;
    ASSERT_EQ(Run("INSERT INTO T (Id) VALUES (1); INSERT INTO T VALUES (2, 'v', 'c', 'w', 'u')"), 0) << last;
    EXPECT_EQ(RowsOf("T"), (std::vector<std::string>{"1|too|abcd|wxy|abc", "2|v|c|w|u"}));
    // A column added with such a default fills the rows already there.
    ASSERT_EQ(Run("ALTER TABLE T ADD (X VARCHAR(2) DEFAULT 'long')"), 0) << last;
    EXPECT_EQ(RowsOf("T"), (std::vector<std::string>{"1|too|abcd|wxy|abc|lo", "2|v|c|w|u|lo"}));
    ASSERT_EQ(Run("INSERT INTO T (Id) VALUES (3)"), 0) << last;
    EXPECT_EQ(RowsOf("T").back(), "3|too|abcd|wxy|abc|lo");
}

// An integer default beyond its column type's range is refused as writing that value to the
// column is, before the table is made or changed; one within the range is taken as it stands.
TEST_P(SqlExec, AnIntegerDefaultBeyondItsColumnsRangeIsRefused) {
    // Each message is matched exactly, and T must not exist after the failed CREATE.
    const std::vector<std::pair<const char*, const char*>> refused = {
        {"SMALLINT DEFAULT 99999",
         "99999 is not a valid value for field 'A'. The allowed range is -32768 to 32767"},
        {"BYTE DEFAULT -1", "-1 is not a valid value for field 'A'. The allowed range is 0 to 255"},
        {"WORD DEFAULT 65536", "65536 is not a valid value for field 'A'. The allowed range is 0 to 65535"},
        {"INTEGER DEFAULT 3000000000", "3000000000 is not a valid value for field 'A'. The allowed range is "
                                       "-2147483648 to 2147483647"},
    };
    for (const auto& [column, message] : refused) {
        EXPECT_NE(Run(std::string("CREATE TABLE T (Id INTEGER, A ") + column + ")"), 0) << column;
        EXPECT_EQ(last, message);
        EXPECT_FALSE(Table("T")->Exists()) << column;
    }
    // Values at the edges of each type's range are accepted: -32768 for SMALLINT, 255 for BYTE.
    // The value 70000 is fine for INTEGER.
    ASSERT_EQ(Run("CREATE TABLE T (Id INTEGER, A SMALLINT DEFAULT -32768, B BYTE DEFAULT 255, C INTEGER "
                  "DEFAULT 70000); INSERT INTO T (Id) VALUES (1)"),
              0)
        << last;
    EXPECT_EQ(RowsOf("T"), (std::vector<std::string>{"1|-32768|255|70000"}));
    // Retyping a column whose default the new type cannot hold keeps the table as it was.
    EXPECT_EQ(Run("ALTER TABLE T MODIFY (C SMALLINT)"), 30347) << last;
    EXPECT_NE(last.find("70000 is not a valid value for field 'C'"), std::string::npos) << last;
    ASSERT_EQ(Run("INSERT INTO T (Id) VALUES (2)"), 0) << last;
    EXPECT_EQ(RowsOf("T"), (std::vector<std::string>{"1|-32768|255|70000", "2|-32768|255|70000"}));
}

TEST_P(SqlExec, AlterTableKeepsEveryOtherValue) {
    ASSERT_EQ(Run(std::string(kCreate) + "; INSERT INTO T VALUES (1, 'a', 10), (2, 'b', 20), (3, NULL, 30)"),
              0)
        << last;
    // The existing rows take Extra's default of -1, and Note, which has no default, is null.
    ASSERT_EQ(Run("ALTER TABLE T ADD (Extra INTEGER DEFAULT -1, Note VARCHAR(10))"), 0) << last;
    EXPECT_EQ(RowsOf("T"),
              (std::vector<std::string>{"1|a|10|-1|NULL", "2|b|20|-1|NULL", "3|NULL|30|-1|NULL"}));
    // An explicit NULL wins over Extra's default.
    ASSERT_EQ(Run("INSERT INTO T (Id, Extra) VALUES (4, NULL)"), 0) << last;
    EXPECT_EQ(RowsOf("T").back(), "4|NULL|NULL|NULL|NULL");
    if (ChecksConstraints()) {
        EXPECT_NE(Run("INSERT INTO T (Id) VALUES (1)"), 0) << "the primary key survives";
    }

    // NAME clashes with Name regardless of case and gives 30351. With IF NOT EXISTS, NAME is
    // skipped and Other is still added.
    EXPECT_EQ(Run("ALTER TABLE T ADD (NAME INTEGER)"), 30351);
    EXPECT_EQ(Run("ALTER TABLE T ADD (IF NOT EXISTS NAME INTEGER, Other INTEGER)"), 0) << last;
    // Three forms of DROP are used: a plain list, the COLUMN keyword, and a parenthesised list.
    // Afterwards only Id and Score remain.
    ASSERT_EQ(Run("ALTER TABLE T DROP Name, Extra"), 0) << last;
    ASSERT_EQ(Run("ALTER TABLE T DROP COLUMN Other"), 0) << last;
    ASSERT_EQ(Run("ALTER TABLE T DROP (Note)"), 0) << last;
    EXPECT_EQ(RowsOf("T"), (std::vector<std::string>{"1|10", "2|20", "3|30", "4|NULL"}));

    // Modifying a column that does not exist gives 30259.
    EXPECT_EQ(Run("ALTER TABLE T MODIFY (Missing INTEGER)"), 30259);
    // Score becomes text of eight characters. The old numbers read back the same, and the later
    // 'longer than eight' is cut to "longer t".
    ASSERT_EQ(Run("ALTER TABLE T MODIFY (Score VARCHAR(8))"), 0) << last;
    EXPECT_EQ(RowsOf("T"), (std::vector<std::string>{"1|10", "2|20", "3|30", "4|NULL"}));
    EXPECT_EQ(Run("INSERT INTO T VALUES (5, 'longer than eight')"), 0) << last;
    EXPECT_EQ(RowsOf("T").back(), "5|longer t");

    // Dropping a column that does not exist fails, and all five rows stay.
    EXPECT_NE(Run("ALTER TABLE T DROP Missing"), 0);
    EXPECT_EQ(RowsOf("T").size(), 5u) << "a failed change leaves the table";
}

TEST_P(SqlExec, AlterFailureKeepsTheTable) {
    ASSERT_EQ(Run(std::string(kCreate) + "; INSERT INTO T VALUES (1, 'a', 10), (2, 'abc', 20)"), 0) << last;
    // Name cannot become an integer for 'abc': nothing changes.
    EXPECT_EQ(Run("ALTER TABLE T MODIFY (Name INTEGER)"), 30347) << last;
    EXPECT_EQ(RowsOf("T"), (std::vector<std::string>{"1|a|10", "2|abc|20"}));
    ASSERT_EQ(Run("INSERT INTO T (Id) VALUES (3)"), 0) << last;

    // Every record failing: the message names the first few and counts the rest.
    std::string many = "INSERT INTO T (Id, Name) VALUES ";
    // This inserts 1000 more rows, ids 10 to 1009, all with 'x', so that the table holds 2 plus 1
    // plus 1000, which is 1003 rows.
    for (int id = 10; id < 1010; ++id)
        many += (id > 10 ? ", (" : "(") + std::to_string(id) + ", 'x')";
    ASSERT_EQ(Run(many), 0) << last;
    EXPECT_EQ(Run("ALTER TABLE T MODIFY (Name INTEGER)"), 30347);
    // The failure message lists ten lines and then a count of the rest, and stays under 3000
    // characters despite 1000 failing records.
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 10) << last.substr(0, 2000);
    EXPECT_NE(last.find("field 'Name' was copied with Null value"), std::string::npos)
        << last.substr(0, 2000);
    EXPECT_NE(last.find(" more lines"), std::string::npos) << last.substr(0, 2000);
    EXPECT_LT(last.size(), 3000u);
    EXPECT_EQ(RowsOf("T").size(), 1003u);
}

TEST_P(SqlExec, RenameTruncateDropAndIndexes) {
    // The rows are inserted as 2 then 1, so the first row in stored order is Id 2, Title 'b'.
    ASSERT_EQ(Run(std::string(kCreate) + "; INSERT INTO T VALUES (2, 'b', 1), (1, 'a', 2)"), 0) << last;
    ASSERT_EQ(Run("ALTER TABLE T RENAME COLUMN Name TO Title; RENAME TABLE T TO U"), 0) << last;
    EXPECT_EQ(Run("RENAME U TO Renamed"), 0) << last;
    auto t = Table("Renamed");
    t->SetDatabaseName(owner.databaseName);
    t->Open();
    EXPECT_EQ(t->FieldByName("Title").AsString(), "b");
    t->Close();

    // Scores are 1 for Id 2 and 2 for Id 1. Because the index is descending, Id 1 comes first.
    // NOCASE makes 'A' with Score 2 collide with 'a' with Score 2.
    ASSERT_EQ(Run("CREATE UNIQUE INDEX ByScore ON Renamed (Score DESC, Title NOCASE)"), 0) << last;
    t->SetIndexName("ByScore");
    t->Open();
    EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2}));
    t->Close();
    if (ChecksConstraints()) {
        EXPECT_NE(Run("INSERT INTO Renamed VALUES (3, 'A', 2)"), 0) << "unique over both columns";
    }
    // The index is dropped here by its table-qualified name, after which the same row goes in.
    // Dropping it again by its bare name gives 30498.
    ASSERT_EQ(Run("DROP INDEX Renamed.ByScore"), 0) << last;
    EXPECT_EQ(Run("INSERT INTO Renamed VALUES (3, 'A', 2)"), 0) << last;
    EXPECT_EQ(Run("DROP INDEX ByScore"), 30498);

    ASSERT_EQ(Run("TRUNCATE TABLE Renamed"), 0) << last;
    EXPECT_TRUE(RowsOf("Renamed").empty());
    // After this script the table must be gone.
    ASSERT_EQ(Run("DROP TABLE Renamed; DROP TABLE Renamed; DROP TABLE IF EXISTS Renamed"), 0) << last;
    EXPECT_FALSE(t->Exists());
}

// ---- transactions ------------------------------------------------------------------------

TEST_P(SqlExec, RollbackRestoresEveryRowAndCommitKeepsThem) {
    // Temporary tables are scratch tables outside transactions.
    if (GetParam() == "TEMP") GTEST_SKIP() << "temporary tables are not rolled back";
    // The statements drive the transaction of the database the tables are in.
    TZDBDatabase memory;
    // For MEMORY, the statements run through a connected database component of that name.
    // InTransaction is then checked on the component that actually ran them.
    if (GetParam() == "MEMORY") {
        memory.SetDatabaseName("MEMORY");
        memory.Connect();
        owner.database = &memory;
    }
    TZDBDatabase& database = *owner.database;
    ASSERT_EQ(Run(std::string(kCreate) + "; INSERT INTO T (Id) VALUES (1)"), 0) << last;
    // Inside the transaction all four rows are visible. ROLLBACK then leaves only row 1.
    ASSERT_EQ(Run("START TRANSACTION; INSERT INTO T (Id) VALUES (2), (3); INSERT INTO T (Id) VALUES (4)"), 0)
        << last;
    EXPECT_TRUE(database.InTransaction());
    EXPECT_EQ(RowsOf("T").size(), 4u);
    ASSERT_EQ(Run("ROLLBACK"), 0) << last;
    EXPECT_EQ(RowsOf("T"), (std::vector<std::string>{"1|NULL|NULL"}));

    // A statement that fails inside a transaction takes its own rows back; the transaction
    // goes on.
    EXPECT_NE(Run("START TRANSACTION; INSERT INTO T (Id) VALUES (5), (1)"), 0);
    EXPECT_TRUE(database.InTransaction());
    ASSERT_EQ(Run("INSERT INTO T (Id) VALUES (6); COMMIT WORK FLUSH"), 0) << last;
    EXPECT_FALSE(database.InTransaction());
    EXPECT_EQ(RowsOf("T"), (std::vector<std::string>{"1|NULL|NULL", "6|NULL|NULL"}));

    // Updated and deleted rows come back.
    const std::vector<std::string> committed = RowsOf("T");
    // The update changes only row 6, and the delete removes row 1. ROLLBACK must bring back both
    // the deleted row and the old values.
    ASSERT_EQ(Run("START TRANSACTION; UPDATE T SET Name = 'n', Score = Id WHERE Id > 1; DELETE FROM T WHERE "
                  "Id <> 6"),
              0)
        << last;
    EXPECT_EQ(RowsOf("T"), (std::vector<std::string>{"6|n|6"}));
    ASSERT_EQ(Run("ROLLBACK"), 0) << last;
    EXPECT_EQ(RowsOf("T"), committed);

    // ROLLBACK or COMMIT without a transaction gives 20229. A second START TRANSACTION while one
    // is open fails, and the final ROLLBACK ends the open one.
    EXPECT_EQ(Run("ROLLBACK"), 20229);
    EXPECT_EQ(Run("COMMIT"), 20229);
    ASSERT_EQ(Run("START TRANSACTION"), 0);
    EXPECT_NE(Run("START TRANSACTION"), 0);
    ASSERT_EQ(Run("ROLLBACK"), 0);
}

TEST(SqlExecTransactions, WithoutADatabaseComponentTheyAreRefused) {
    EngineContext context;
    ScriptOwner owner;
    TZDBSQLProcessor processor(&owner);
    // The owner has no database set, so starting a transaction must raise an error.
    processor.SetSQLText("START TRANSACTION");
    EXPECT_NE(MessageOf([&] { processor.ExecSQL(); }), "");
}

// ---- several writers on one file -----------------------------------------------------------

class SharedFile : public TableFixture {
protected:
    ScriptOwner owner;
    TZDBSQLProcessor processor{&owner};
    std::vector<uint32_t> sleeps;

    void SetUp() override {
        TableFixture::SetUp();
        // MultiUser is set while the database is disconnected, and T is made only after
        // reconnecting in multi-user mode.
        db.Disconnect();
        db.MultiUser = true;
        db.Connect();
        owner.database = &db;
        processor.Sleeper = [this](uint32_t ms) { sleeps.push_back(ms); };
        Exec(kCreate);
    }
    // Unlike Run, this lets any error escape. Tests catch it with CodeOf or MessageOf.
    void Exec(const std::string& sql) {
        processor.SetSQLText(sql);
        processor.ExecSQL();
    }
};

TEST_F(SharedFile, AStatementWaitsForTheTableAndReleasesItOnEveryPath) {
    // This is a second session on the same file within this process. Its table T holds locks
    // against the processor's statements.
    SecondConnection other("Other", db);
    TZDBTable& holder = other.Table("T");
    // Another session writing in its transaction: readers pass, writers wait.
    ASSERT_TRUE(holder.Handle()->LockTable(3, 1, true, 0));

    // INSERT waits inside its one lock call: 1125 tries 40 to 80 ms apart, nothing around it.
    quick.sleeps->clear();
    EXPECT_EQ(CodeOf([&] { Exec("INSERT INTO T (Id) VALUES (1), (2)"); }), 20224);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(quick.sleeps->size(), size_t(kInsertWriteLock.Tries - 1));
    for (uint32_t ms : *quick.sleeps)
        ASSERT_TRUE(ms >= 40 && ms < 80) << ms;
    ASSERT_TRUE(holder.Handle()->UnlockTable(3));

    // A failing statement gives its locks back: the other writer gets the table at once.
    EXPECT_NE(MessageOf([&] { Exec("INSERT INTO T (Id, Score) VALUES (1, 1), (2, 'x')"); }), "");
    // The other session can take the table at once, which shows that the failed insert released
    // its locks.
    ASSERT_TRUE(holder.Handle()->LockTable(4, 1, true, 0));
    ASSERT_TRUE(holder.Handle()->UnlockTable(4));
    sleeps.clear();
    // Ids 1 and 2 can go in only because the failed insert kept none of its rows, and no wait is
    // needed.
    Exec("INSERT INTO T (Id) VALUES (1), (2)");
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(Ids(holder), (std::vector<int>{1, 2}));
}

TEST_F(SharedFile, UpdateAndDeletePollTheWriteLockOnceThenGiveUp) {
    Exec("INSERT INTO T (Id) VALUES (1), (2)");
    SecondConnection other("Other", db);
    TZDBTable& holder = other.Table("T");
    ASSERT_TRUE(holder.Handle()->LockTable(3, 1, true, 0));
    for (const char* sql : {"UPDATE T SET Score = 1", "DELETE FROM T"}) {
        SCOPED_TRACE(sql);
        sleeps.clear();
        quick.sleeps->clear();
        // Here the processor itself waits 80 ms between single tries, one wait fewer than
        // kChangeWriteLock's tries. The lock manager records no waits of its own.
        EXPECT_EQ(CodeOf([&] { Exec(sql); }), 20223);
        // 1125 single tries, 80 ms apart; the statement is not run again.
        EXPECT_EQ(sleeps, std::vector<uint32_t>(size_t(kChangeWriteLock.Tries - 1), 80u));
        EXPECT_TRUE(quick.sleeps->empty());
        EXPECT_EQ(processor.RowsAffected, 0);
    }
    ASSERT_TRUE(holder.Handle()->UnlockTable(3));
    sleeps.clear();
    // Released on every path: the other session writes at once.
    ASSERT_TRUE(holder.Handle()->LockTable(4, 1, true, 0));
    ASSERT_TRUE(holder.Handle()->UnlockTable(4));
    Exec("UPDATE T SET Score = Id + 1");
    EXPECT_EQ(processor.RowsAffected, 2);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(Ids(holder, "Score"), (std::vector<int>{2, 3}));
}

// Another process holding one lock of one table of a database file until it goes.
class LockingProcess {
public:
    // The first step runs in the other process: it makes that process's engine context and
    // connection, then takes the lock. Its result becomes holding_.
    LockingProcess(const std::string& file, const char* table, uint8_t lockType)
        : process_({[=, this] {
                        context_.emplace();
                        holder_.emplace("Holder", file, true);
                        locked_ = &holder_->Table(table);
                        return locked_->Handle()->LockTable(lockType, 1, true, 0);
                    },
                    [=, this] {
                        // The second step, run from the destructor, unlocks and closes the
                        // connection inside the other process.
                        locked_->Handle()->UnlockTable(lockType);
                        holder_.reset();
                        return true;
                    }}),
          holding_(process_.Step()) {}
    ~LockingProcess() { process_.Step(); } // lets go
    LockingProcess(const LockingProcess&) = delete;
    LockingProcess& operator=(const LockingProcess&) = delete;
    bool Holding() const { return holding_; }

private:
    // The other process's own (the copies here stay empty).
    std::optional<EngineContext> context_;
    std::optional<SecondConnection> holder_;
    // Points into holder_'s table and is set only in the other process. It must not be used after
    // holder_ is reset.
    TZDBTable* locked_ = nullptr;
    // Members are built in declaration order, so context_, holder_ and locked_ exist before
    // process_ runs its first step. Likewise holding_ is initialised from process_ only after
    // process_ is built.
    OtherProcess process_;
    bool holding_;
};

TEST_F(SharedFile, AStatementBlockedByAnotherProcessWaitsItsOwnTimeOnceThenRaisesTheLockCode) {
    Exec("INSERT INTO T (Id) VALUES (1), (2); CREATE TABLE U (Id SMALLINT, Name VARCHAR(20), Score INTEGER); "
         "INSERT INTO U (Id) VALUES (7)");
    struct Case {
        uint8_t held; // the other process's lock on T
        const char* sql;
        int code;
        // The statement's own waits (100 ms or 80 ms apart) and the lock manager's waits
        // inside the lock calls (half the delay plus a random part below it).
        size_t outer;
        uint32_t outerMs;
        size_t inner;
        uint32_t innerDelayMs;
    };
    // Worked totals: the SELECT case is 899 × 100 ms plus 900 waits of 10 to 19 ms, roughly 99 to
    // 108 s. UPDATE under lock 3 is 1124 × 80 ms, which is 89.92 s. The inserts are 1124 waits of
    // 40 to 79 ms, at least 44.96 s.
    const std::vector<Case> cases = {
        // Writing: no reader passes; the read lock is tried 900 times, 2 tries 20 ms apart each.
        {4, "SELECT * FROM T", 20225, 899, 100, 900, 20},
        {4, "UPDATE T SET Id = 3", 20225, 899, 100, 900, 20},
        {4, "DELETE FROM T", 20225, 899, 100, 900, 20},
        {4, "INSERT INTO T SELECT * FROM U", 20224, 0, 0, 1124, 80},
        // Writing in a transaction: readers pass, writers wait.
        {3, "UPDATE T SET Id = 3", 20223, 1124, 80, 0, 0},
        {3, "DELETE FROM T WHERE Id = 1", 20223, 1124, 80, 0, 0},
        {3, "INSERT INTO T (Id) VALUES (5)", 20224, 0, 0, 1124, 80},
    };
    const std::string file = db.DatabaseFileName();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        db.Disconnect(); // nothing of this process's file state goes into the other one
        LockingProcess other(file, "T", c.held);
        // The connection is reopened only after the other process holds its lock, so the statement
        // meets that lock from its first try.
        db.Connect();
        ASSERT_TRUE(other.Holding());
        sleeps.clear();
        quick.sleeps->clear();
        EXPECT_EQ(CodeOf([&] { Exec(c.sql); }), c.code);
        EXPECT_EQ(sleeps, std::vector<uint32_t>(c.outer, c.outerMs));
        ASSERT_EQ(quick.sleeps->size(), c.inner);
        // The processor's waits and the lock manager's waits are summed to check how long the
        // whole statement waited in total.
        uint64_t total = uint64_t(c.outer) * c.outerMs;
        for (uint32_t ms : *quick.sleeps) {
            ASSERT_TRUE(ms >= c.innerDelayMs / 2 && ms < c.innerDelayMs) << ms;
            total += ms;
        }
        // About a minute and a half, never more than two minutes.
        EXPECT_GE(total, 44000u);
        EXPECT_LE(total, 120000u);
    }
    // The table is free again once the other process has gone.
    sleeps.clear();
    // By now the last LockingProcess has let go, so this update runs without a single wait.
    Exec("UPDATE T SET Score = 9 WHERE Id = 1");
    EXPECT_EQ(processor.RowsAffected, 1);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(SharedFile, TwoProcessesNeverLoseACommittedRow) {
    // Each side runs 20 statements of 5 rows each: the parent writes ids 1 to 100, and the child
    // writes ids 1000 to 1099.
    constexpr int kStatements = 20, kRowsEach = 5;
    const std::string file = db.DatabaseFileName();
    // Each process writes its own ids: the parent from 1, the child from 1000.
    const auto script = [](int first) {
        std::string sql = "INSERT INTO T (Id, Name) VALUES ";
        for (int r = 0; r < kRowsEach; ++r)
            sql += (r ? ", (" : "(") + std::to_string(first + r) + ", 'row')";
        return sql;
    };
    // The parent disconnects before the child starts, so the child opens its own connection to the
    // file.
    db.Disconnect();
    ChildProcess other([&](Channel&) {
        EngineContext own;
        SecondConnection writer("Links", file, true);
        ScriptOwner childOwner;
        childOwner.database = &writer.Database;
        TZDBSQLProcessor child(&childOwner);
        // Each wait the child's processor asks for sleeps 1 ms, so its retries take real time.
        child.Sleeper = [](uint32_t) { plat::Sleep(1); };
        for (int i = 0; i < kStatements; ++i) {
            child.SetSQLText(script(1000 + i * kRowsEach));
            child.ExecSQL();
        }
        return 0;
    });
    // Both processes wait for the file's locks as the engine does, so a busy machine cannot
    // turn the other writer's turn into a failure.
    db.ConfigureSession = {};
    db.Connect();
    processor.Sleeper = [](uint32_t) { plat::Sleep(1); };
    for (int i = 0; i < kStatements; ++i)
        Exec(script(1 + i * kRowsEach));
    // A nonzero result means the child did not finish its inserts.
    ASSERT_EQ(other.Wait(), 0) << "the child's inserts failed";
    auto t = Table("T");
    t->SetIndexName("C_PK$Id");
    t->Open();
    std::vector<int> expected;
    // The expected list holds all 200 ids in primary-key order, so any lost committed row shows up
    // as a gap.
    for (int base : {1, 1000})
        for (int i = 0; i < kStatements * kRowsEach; ++i)
            expected.push_back(base + i);
    EXPECT_EQ(Ids(*t), expected);
}

TEST_F(TableFixture, StatementsNamingAnotherFileWorkThere) {
    TZDBDatabase other;
    other.SetDatabaseName("OtherFile");
    other.SetDatabaseFileName(folder.File("other.zdb"));
    other.CreateDatabase();
    ScriptOwner owner;
    owner.database = &db;
    TZDBSQLProcessor processor(&owner);
    // The quoted file name qualifies the table, so the statements act on that file even though the
    // owner's database is db. The check at 1052 confirms db has no T.
    const std::string file = "'" + folder.File("other.zdb") + "'";
    processor.SetSQLText("CREATE TABLE " + file + ".T (Id INTEGER); INSERT INTO " + file +
                         ".T VALUES (7), (8); CREATE INDEX ById ON " + file + ".T (Id)");
    processor.ExecSQL();
    EXPECT_EQ(processor.RowsAffected, 2);
    EXPECT_FALSE(db.TableExists("T"));
    other.Connect();
    EXPECT_EQ(Rows("OtherFile", "T"), (std::vector<std::string>{"7", "8"}));
    other.Disconnect();
    // The index is named with both the file and the table.
    processor.SetSQLText("DROP INDEX " + file + ".T.ById; DROP TABLE " + file + ".T");
    processor.ExecSQL();
    other.Connect();
    EXPECT_FALSE(other.TableExists("T"));
}

// ---- values into fields --------------------------------------------------------------------

TEST_F(TableFixture, ValuesAreWrittenByTheFieldsType) {
    // S holds four characters, so 'abcdef' reads back as "abcd".
    auto t = Make("Kinds",
                  {{"I", plat::ftInteger, 0, false},
                   {"L", plat::ftLargeint, 0, false},
                   {"S", plat::ftString, 4, false},
                   {"D", plat::ftDateTime, 0, false},
                   {"M", plat::ftMemo, 0, false},
                   {"W", plat::ftSmallint, 0, false}},
                  {});
    ScriptOwner owner;
    owner.database = &db;
    TZDBSQLProcessor processor(&owner);
    processor.SetSQLText(
        "INSERT INTO Kinds VALUES (12, 5000000000, 'abcdef', '2024-03-01 10:30:00', 'memo text', "
        "-3), (NULL, NULL, '', NULL, NULL, NULL)");
    processor.ExecSQL();
    t->Open();
    t->First();
    EXPECT_EQ(t->FieldByName("I").AsInteger(), 12);
    EXPECT_EQ(t->FieldByName("L").AsLargeInt(), 5000000000LL);
    EXPECT_EQ(t->FieldByName("S").AsString(), "abcd");
    EXPECT_EQ(plat::FormatDateTime("yyyy-mm-dd hh:nn", t->FieldByName("D").AsDateTime()), "2024-03-01 10:30");
    EXPECT_EQ(t->FieldByName("M").AsString(), "memo text");
    EXPECT_EQ(t->FieldByName("W").AsInteger(), -3);
    t->Next();
    // Every field of the second row reads as null, including S, which was given an empty string.
    for (int i = 0; i < t->FieldCount(); ++i)
        EXPECT_TRUE(t->Fields(i).IsNull()) << t->Fields(i).FieldName();
    t->Close();

    // 70000 is outside SMALLINT's range, and 'x' is not an integer. Both inserts are refused, and
    // the table still has its two rows.
    processor.SetSQLText("INSERT INTO Kinds (W) VALUES (70000)");
    EXPECT_NE(MessageOf([&] { processor.ExecSQL(); }), "") << "an out-of-range small integer";
    processor.SetSQLText("INSERT INTO Kinds (I) VALUES ('x')");
    EXPECT_NE(MessageOf([&] { processor.ExecSQL(); }), "");
    t->Open();
    EXPECT_EQ(Ids(*t, "I").size(), 2u);
}

} // namespace
