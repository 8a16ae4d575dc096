// A reader that walks a table of a file opened for several processes while another process
// shortens the file under it: rows deleted, a grown transaction rolled back, the table emptied,
// dropped and made again. Every row the reader is shown is one the writer committed, with its
// own memo; a walk goes on past a page freed under it to the rows after it; and no walk stops
// with an error.
//
// The walks run for ZDB_SHARED_READER_SECONDS seconds (a few by default, which is what the test
// suite runs; scripts/shared_reader.sh runs the long sweep).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/sql/dbdatabase.h"
#include "db/sql/dbengine.h"
#include "db/sql/dbtable.h"
#include "db/sql/localsession.h"
#include "db/sql/sqlprocessor.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "db/sql/tests/script_owner.h"
#include "db/sql/tests/support/secondconnection.h"
#include "db/storage/diskdatabase.h"
#include "platform/kernel/threads.h"
#include "tests/support/otherprocess.h"

namespace {

using namespace zdb;
using namespace zdbtest;
using ot::testsupport::OtherProcess;

// Rows 1 to Changed come and go; the others are only ever deleted with the table.
constexpr int Rows = 24, Changed = 16;

// The memo of row id: every third one spread over several pages, the others a few on a page.
std::string MemoOf(int id) {
    const size_t size = id % 3 == 0 ? 5000 + size_t(id) * 97 : 40 + size_t(id) * 13;
    std::string memo = "memo " + std::to_string(id) + ":";
    while (memo.size() < size)
        memo += char('a' + (memo.size() * 7 + size_t(id)) % 26);
    return memo;
}

std::string Values(int from, int to) {
    std::string sql;
    for (int id = from; id <= to; ++id)
        sql += (id > from ? ", (" : "(") + std::to_string(id) + ", 'n" + std::to_string(id) + "', '" +
               MemoOf(id) + "')";
    return sql;
}

double Seconds() {
    const char* text = std::getenv("ZDB_SHARED_READER_SECONDS");
    const double seconds = text ? std::atof(text) : 0;
    return seconds > 0 ? seconds : 3;
}

// Names take room: a few records to a page, so that a delete frees the page a reader stands on.
std::string Create() {
    return "CREATE TABLE T (Id INTEGER NOT NULL, Name VARCHAR(1200), Memo MEMO, PRIMARY KEY (Id))";
}

std::string Fill() {
    return "INSERT INTO T (Id, Name, Memo) VALUES " + Values(1, Rows);
}

// The other process: it changes table T of the file and keeps what went wrong.
struct Writer {
    std::optional<EngineContext> context;
    std::optional<SecondConnection> db;
    std::map<std::string, int> done;   // the kinds of change that went through
    std::vector<std::string> failures; // anything but a lock the reader's open table refused

    void Connect(const std::string& file) {
        context.emplace();
        // The reader leaves the table for a moment only between its walks: a lock it holds
        // is tried again soon.
        db.emplace("Writer", file, true, [](TZDBLocalSession& s) {
            s.ConfigureDatabase = [](TZDBDiskDatabaseData& data) {
                data.ConfigurePageManager = [](TZDBDiskPageManager& m) {
                    m.Sleep = [](uint32_t) { plat::Sleep(1); };
                };
            };
        });
    }
    // Whether sql went through (tried up to tries times while a lock is refused).
    bool Run(const char* kind, const std::string& sql, int tries = 1) {
        ScriptOwner owner;
        owner.database = &db->Database;
        owner.databaseName = "Writer";
        TZDBSQLProcessor processor(&owner);
        processor.Sleeper = [](uint32_t) { plat::Sleep(1); };
        for (int i = 0; i < tries; ++i) {
            std::string message;
            const int code = RunScript(processor, sql, message);
            if (code == 0) {
                ++done[kind];
                return true;
            }
            if (code != 20208 && code != 20209 && (code < 20223 || code > 20225)) {
                failures.push_back(std::string(kind) + ": " + message);
                return false;
            }
        }
        return false;
    }
    // Each kind of change at least once, and on until the time is up. On a busy machine the
    // reader may hold the table through a cycle's tries at the changes that need it alone: once
    // the time is up, those not yet through are tried every cycle, for a while longer.
    bool Cycle(double seconds) {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        const auto last = start + std::chrono::duration<double>(10 * seconds);
        const auto through = [&](const char* kind) { return done.count(kind) > 0; };
        const auto allThrough = [&] {
            return through("delete") && through("rollback") && through("truncate") && through("drop");
        };
        for (int cycle = 0;; ++cycle) {
            const auto now = std::chrono::steady_clock::now();
            if (cycle >= 5 && now >= end && (allThrough() || now >= last)) break;
            const bool late = now >= end;
            // The first rows go, a few at a time, and come back.
            for (int id = 1; id <= Changed; id += 4)
                Run("delete", "DELETE FROM T WHERE Id >= " + std::to_string(id) + " AND Id < " +
                                  std::to_string(id + 4));
            Run("fill", "INSERT INTO T (Id, Name, Memo) VALUES " + Values(1, Changed));
            Run("rollback", "START TRANSACTION; INSERT INTO T (Id, Name, Memo) VALUES " +
                                Values(Rows + 1, 4 * Rows) + "; DELETE FROM T WHERE Id < 12; ROLLBACK");
            if ((cycle % 3 == 1 || (late && !through("truncate"))) && Run("truncate", "TRUNCATE TABLE T", 3))
                Run("fill", Fill());
            if ((cycle % 5 == 4 || (late && !through("drop"))) && Run("drop", "DROP TABLE T", 3))
                Run("create", Create() + "; " + Fill());
        }
        for (const std::string& failure : failures)
            std::fprintf(stderr, "writer: %s\n", failure.c_str());
        for (const char* kind : {"delete", "rollback", "truncate", "drop"})
            if (!done[kind]) std::fprintf(stderr, "writer: no %s went through\n", kind);
        return failures.empty() && done["delete"] && done["rollback"] && done["truncate"] && done["drop"];
    }
};

class SharedReader : public ::testing::Test {
protected:
    EngineContext context;
    TempFolder folder;
    std::string file = folder.File("shared.zdb");
    TZDBDatabase db;

    void SetUp() override {
        db.SetDatabaseName("Reader");
        db.SetDatabaseFileName(file);
        db.PageSize = 4096;
        db.SilentMode = true;
        db.CreateDatabase();
    }
};

// The reader stands on a row; another process (sharing the file) or another cursor of the
// reader's process (the file its own) changes that row, and the memo's pages are freed (the
// file's end cut off with them) or taken by other values. The reader reads the memo of the row
// as it read it, twice over.
TEST_F(SharedReader, AMemoReadsAsItsRowWasReadAfterTheRowWasChanged) {
    struct Case {
        const char* name;
        std::string change;
    };
    const Case cases[] = {
        {"deleted", "DELETE FROM T WHERE Id >= 12"},
        {"memo replaced",
         "UPDATE T SET Memo = 'short' WHERE Id = 12; INSERT INTO T (Id, Name, Memo) VALUES " +
             Values(Rows + 1, Rows + 4)},
        {"deleted and the pages taken again",
         "DELETE FROM T WHERE Id = 12; INSERT INTO T (Id, Name, Memo) VALUES " + Values(Rows + 1, Rows + 4)},
    };
    const std::string make = "DROP TABLE IF EXISTS T; " + Create() + "; " + Fill();
    for (bool otherProcess : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (otherProcess ? " by another process" : " in this process"));
            Writer writer;
            std::optional<OtherProcess> other;
            ScriptOwner owner;
            owner.database = &db;
            owner.databaseName = "Reader";
            TZDBSQLProcessor here(&owner);
            std::string message;
            if (otherProcess) {
                other.emplace(
                    std::vector<std::function<bool()>>{[&] {
                                                           writer.Connect(file);
                                                           return writer.Run("create", make);
                                                       },
                                                       [&] { return writer.Run("change", c.change); }});
                ASSERT_TRUE(other->Step());
            }
            db.MultiUser = otherProcess;
            db.Connect();
            if (!otherProcess) {
                ASSERT_EQ(RunScript(here, make, message), 0) << message;
            }
            TZDBTable t;
            t.SetDatabaseName("Reader");
            t.SetTableName("T");
            t.Open();
            t.First();
            while (!t.Eof() && t.FieldByName("Id").AsInteger() != 12)
                t.Next();
            ASSERT_FALSE(t.Eof());
            if (otherProcess)
                ASSERT_TRUE(other->Step());
            else
                ASSERT_EQ(RunScript(here, c.change, message), 0) << message;
            for (int read = 0; read < 2; ++read) {
                std::string memo;
                EXPECT_EQ(MessageOf([&] { memo = t.FieldByName("Memo").AsString(); }), "");
                EXPECT_TRUE(memo == MemoOf(12))
                    << "read " << read + 1 << ": " << memo.substr(0, 12) << " (" << memo.size() << " bytes)";
            }
            t.Close();
            db.Disconnect();
            if (other) {
                EXPECT_TRUE(other->End());
            }
        }
    }
}

// Walks in physical order and in the order of the primary key, every row's memo read a moment
// after its row, while the other process cycles through its changes.
TEST_F(SharedReader, WalksOnThroughAWriterThatShortensTheFile) {
    Writer writer;
    const double seconds = Seconds();
    OtherProcess other({[&] {
                            writer.Connect(file);
                            return writer.Run("create", Create() + "; " + Fill());
                        },
                        [&] { return writer.Cycle(seconds); }});
    ASSERT_TRUE(other.Step());

    db.MultiUser = true;
    // The reader waits for the writer's locks in shorter steps than the engine's.
    db.ConfigureSession = [](TZDBLocalSession& s) {
        s.ConfigureDatabase = [](TZDBDiskDatabaseData& data) {
            data.ConfigurePageManager = [](TZDBDiskPageManager& m) {
                m.Sleep = [](uint32_t ms) { plat::Sleep(std::max<uint32_t>(1, ms / 4)); };
            };
        };
    };
    db.Connect();
    std::future<bool> writing = std::async(std::launch::async, [&] { return other.Step(); });
    std::map<std::string, int> errors, dropped; // by message
    int walks = 0, rows = 0, wrong = 0, missed = 0;
    std::mt19937 random(7);
    for (int walk = 0; writing.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++walk) {
        TZDBTable t;
        t.SetDatabaseName("Reader");
        t.SetTableName("T");
        if (walk % 2) t.SetIndexName("C_PK$Id");
        try {
            t.Open();
        } catch (const std::exception& e) {
            const std::string text = e.what();
            // Between DROP and CREATE.
            const bool notFound = text.starts_with("Table 'T' not exists.") ||
                                  text.starts_with("Table not found, table name = T");
            ++(notFound ? dropped : errors)["open: " + text];
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const char* step = "First";
        std::set<int> seen;
        try {
            for (t.First(); !t.Eof(); step = "Next", t.Next()) {
                step = "a field";
                const int id = t.FieldByName("Id").AsInteger();
                const std::string name = t.FieldByName("Name").AsString();
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
                step = "the memo";
                const std::string memo = t.FieldByName("Memo").AsString();
                ++rows;
                seen.insert(id);
                if (id < 1 || id > Rows || name != "n" + std::to_string(id) || memo != MemoOf(id)) ++wrong;
            }
            ++walks;
            // The rows the writer never deletes while the table is open are there throughout.
            if (!seen.empty())
                for (int id = Changed + 1; id <= Rows; ++id)
                    if (!seen.count(id)) ++missed;
        } catch (const std::exception& e) {
            ++errors[std::string(step) + ": " + e.what()];
        }
        t.Close();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }
    EXPECT_TRUE(writing.get()) << "the writer's changes";
    EXPECT_TRUE(other.End());
    EXPECT_GT(walks, 0);
    EXPECT_GT(rows, 0);
    for (const auto& [text, count] : errors)
        ADD_FAILURE() << count << " x " << text;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(missed, 0);
    int notFound = 0;
    for (const auto& [text, count] : dropped)
        notFound += count;
    std::printf("%d walks, %d rows; the table not found %d times\n", walks, rows, notFound);
}

} // namespace
