// A process that may not write the database file finds the journal of a writer killed in the
// middle of a commit: it reads the file as putting that journal back would leave it (never the
// commit's half-written pages), writes nothing, and sees at its next read what a writer that
// puts the journal back and commits later did.
//
// The reader runs in a process of its own. The tests run as root as often as not, and root may
// write whatever the permission bits say: a reader there drops to the unprivileged user nobody
// before it opens anything, and reports whether it could have written the file, so that each
// case shows it met the permissions it is about.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/sql/dbquery.h"
#include "db/sql/sqlprocessor.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "db/sql/tests/script_owner.h"
#include "db/sql/tests/support/secondconnection.h"
#include "tests/support/otherprocess.h"

namespace {

using namespace zdb;
using namespace zdbtest;

constexpr int Rows = 2000;

void Exec(TZDBDatabase& db, const std::string& sql) {
    ScriptOwner owner;
    owner.database = &db;
    owner.databaseName = db.DatabaseName();
    TZDBSQLProcessor processor(&owner);
    processor.Sleeper = [](uint32_t) {};
    processor.SetSQLText(sql);
    processor.ExecSQL();
}

// "count|sum" of the table.
std::string Totals(const std::string& databaseName) {
    TZDBQuery q;
    q.SetDatabaseName(databaseName);
    q.SQL().Add("SELECT COUNT(*), SUM(Val) FROM Acc");
    q.Open();
    const std::string text = q.Fields(0).AsString() + "|" + q.Fields(1).AsString();
    q.Close();
    return text;
}

// A reader process without root's privileges: at each request it reads the table's totals, and
// answers "<count>|<sum> <read-only> <may write the file>".
class Reader {
public:
    explicit Reader(const std::string& file)
        : process_(file, [this, file] {
              if (!db_) db_.emplace("Reader", file);
              return Totals("Reader") + " " + (db_->Database.ReadOnly ? "1" : "0") + " " +
                     (access(file.c_str(), W_OK) == 0 ? "1" : "0");
          }) {}
    std::string Read() { return process_.Ask(); }

private:
    // Made in the reader process at its first request (the test's own are copies there).
    std::optional<SecondConnection> db_;
    UnprivilegedProcess process_;
};

class ReaderThatMayNotWrite : public ::testing::Test {
protected:
    EngineContext context;
    TempFolder root;
    std::string folder = root.File("data");
    std::string file = folder + "/acc.zdb";
    std::string journal = TZDBJournal::PathFor(file);

    void SetUp() override {
        // The unprivileged reader reaches the folder.
        chmod(root.File("").c_str(), 0755);
        std::filesystem::create_directory(folder);
        chmod(folder.c_str(), 0755);
        TZDBDatabase db;
        db.SetDatabaseName("Make");
        db.SetDatabaseFileName(file);
        db.SilentMode = true;
        db.CreateDatabase();
        db.Connect();
        Exec(db, "CREATE TABLE Acc (Id INTEGER NOT NULL, Val INTEGER, PRIMARY KEY (Id))");
        std::string insert = "INSERT INTO Acc (Id, Val) VALUES ";
        for (int id = 1; id <= Rows; ++id)
            insert += (id > 1 ? ", (" : "(") + std::to_string(id) + ", 0)";
        Exec(db, insert);
        db.Disconnect();
    }

    void TearDown() override {
        // Whatever a case left, the folder can be emptied.
        chmod(folder.c_str(), 0755);
    }

    // Runs Sql in a writer process; with KillAt it is killed before its KillAt-th page write.
    // Whether it ended as asked. Beside an open reader a writer opens multi-user (a single-user
    // one would find the file in use and open it read-only).
    bool writer(const std::string& sql, int killAt = 0, bool multiUser = false) {
        const int ended = ot::testsupport::RunInChild([&] {
            EngineContext own;
            int writes = 0;
            SecondConnection db("Writer", file, multiUser, [&](TZDBLocalSession& s) {
                s.ConfigureDatabase = [&](TZDBDiskDatabaseData& data) {
                    data.ConfigurePageManager = [&](TZDBDiskPageManager& m) {
                        m.BeforePageWrite = [&](int64_t, const uint8_t*, int32_t) {
                            if (killAt > 0 && ++writes == killAt) raise(SIGKILL);
                        };
                    };
                };
            });
            Exec(db.Database, sql);
            db.Database.Disconnect();
            return 0;
        });
        return ended == (killAt > 0 ? ot::testsupport::ChildProcess::kKilled : 0);
    }
};

// The case as found: a committed UPDATE over all 2,000 rows killed at its third page write, then
// a reader without write permission on the file. For each way of being unable to write: the
// old state, nothing written; a reader that may write the file puts the journal back even where
// the journal cannot go; a journal the reader cannot read refuses the open (it may be the one
// that puts the file right).
TEST_F(ReaderThatMayNotWrite, ReadsTheStateTheKilledWritersJournalPutsBack) {
    ASSERT_TRUE(writer("UPDATE Acc SET Val = 1", 3));
    ASSERT_TRUE(std::filesystem::exists(journal));
    const std::vector<uint8_t> torn = ReadAll(file), left = ReadAll(journal);

    struct Case {
        const char* name;
        mode_t fileMode, folderMode, journalMode;
        const char* expected; // the reader's answer
        bool unchanged;       // the file and its journal keep their bytes
    };
    const Case cases[] = {
        {"read-only file", 0444, 0755, 0644, "2000|0 1 0", true},
        {"read-only file in a read-only folder", 0444, 0555, 0644, "2000|0 1 0", true},
        {"writable file in a read-only folder", 0666, 0555, 0644, "2000|0 0 1", false},
        {"read-only file and a journal it may not read", 0444, 0755, 0000, "error 10480", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chmod(folder.c_str(), 0755);
        WriteAll(file, torn);
        WriteAll(journal, left);
        chmod(file.c_str(), c.fileMode);
        chmod(journal.c_str(), c.journalMode);
        chmod(folder.c_str(), c.folderMode);
        std::string answer;
        {
            Reader reader(file);
            answer = reader.Read();
        }
        if (answer.starts_with("skip")) GTEST_SKIP() << answer;
        EXPECT_EQ(answer, c.expected);
        chmod(folder.c_str(), 0755);
        if (c.unchanged) {
            EXPECT_EQ(ReadAll(file), torn);
            EXPECT_EQ(ReadAll(journal), left);
        }
    }
}

// The reader stays open while writers come and go: one puts the journal back and commits, and
// the reader sees that commit; another is killed in the middle of its commit, and the reader
// goes on reading the state before it.
TEST_F(ReaderThatMayNotWrite, FollowsTheWritersThatComeAfter) {
    ASSERT_TRUE(writer("UPDATE Acc SET Val = 1", 3));
    const std::vector<uint8_t> torn = ReadAll(file);
    chmod(file.c_str(), 0444);
    Reader reader(file);
    const std::string first = reader.Read();
    if (first.starts_with("skip")) GTEST_SKIP() << first;
    ASSERT_EQ(first, "2000|0 1 0");
    EXPECT_EQ(ReadAll(file), torn);

    // The writer below may write the file (root may whatever its bits; anybody else its owner).
    chmod(file.c_str(), geteuid() == 0 ? 0444 : 0644);
    ASSERT_TRUE(writer("UPDATE Acc SET Val = 2 WHERE Id <= 10", 0, true));
    EXPECT_EQ(reader.Read().substr(0, 7), "2000|20");

    ASSERT_TRUE(writer("UPDATE Acc SET Val = 3", 3, true));
    ASSERT_TRUE(std::filesystem::exists(journal));
    chmod(file.c_str(), 0444);
    EXPECT_EQ(reader.Read().substr(0, 7), "2000|20");

    chmod(file.c_str(), geteuid() == 0 ? 0444 : 0644);
    ASSERT_TRUE(writer("UPDATE Acc SET Val = 4 WHERE Id > 1990", 0, true));
    EXPECT_EQ(reader.Read().substr(0, 7), "2000|60");
}

} // namespace
