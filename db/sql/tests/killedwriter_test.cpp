// A writer killed anywhere in a series of commits leaves a file that opens without a repair
// question in exactly the state of the last statement it had finished: killed before any one of
// its writes (the file's and the journal's), or by a signal at a random moment.
//
// The series inserts (one row and many), updates records in place (slots across the system's
// 4 KiB pages), changes and clears memo values (small ones sharing a page, large ones over
// several), deletes, and runs transactions committed and rolled back, on files of 4096- and
// 8192-byte pages, plain and enciphered. CI runs a sample of the kill points; the whole sweep
// runs with ZDB_KILL_SWEEP=all (scripts/killsweep.sh); ZDB_KILL_RANDOM=n sets the random kills.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "db/base/crc32.h"
#include "db/sql/sqlprocessor.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "db/sql/tests/script_owner.h"
#include "db/sql/tests/support/secondconnection.h"
#include "tests/support/otherprocess.h"

namespace {

using namespace zdb;
using namespace zdbtest;
using ot::testsupport::Channel;
using ot::testsupport::ChildProcess;

// A memo whose text names its row and version, so that a value in the wrong row shows.
std::string Memo(int id, int version, size_t length) {
    const std::string unit = std::to_string(id) + "." + std::to_string(version) + ";";
    std::string text;
    while (text.size() < length)
        text += unit;
    text.resize(length);
    return text;
}

std::string Row(int id, int version) {
    // Every fifth row has a memo over several pages, every seventh none.
    const size_t length =
        id % 7 == 0 ? 0 : (id % 5 == 0 ? 9000 + size_t(id) * 13 : size_t(id) * 97 % 3000 + 1);
    const std::string note = length ? "'" + Memo(id, version, length) + "'" : "NULL";
    const std::string name =
        std::string(size_t(120 + id % 60), char('a' + id % 26)) + std::to_string(version);
    return "(" + std::to_string(id) + ", " + std::to_string(id % 4) + ", '" + name + "', " + note + ")";
}

std::string Insert(int from, int to, int version = 0) {
    std::string sql = "INSERT INTO Orders (Id, Grp, Name, Note) VALUES ";
    for (int id = from; id <= to; ++id)
        sql += (id > from ? ", " : "") + Row(id, version);
    return sql;
}

// The statements of the series; each is acknowledged once it returned.
const std::vector<std::string>& Series() {
    static const std::vector<std::string> series = [] {
        std::vector<std::string> s;
        s.push_back(Insert(1, 12));
        for (int id = 13; id <= 20; ++id)
            s.push_back(Insert(id, id));
        s.push_back("UPDATE Orders SET Name = '" + std::string(170, 'u') + "' WHERE Id = 3");
        s.push_back("UPDATE Orders SET Name = 'short', Grp = 9 WHERE Id = 16");
        s.push_back("UPDATE Orders SET Note = '" + Memo(7, 2, 12000) + "' WHERE Id = 7");
        s.push_back("UPDATE Orders SET Note = '" + Memo(5, 3, 40) + "' WHERE Id = 5");
        s.push_back("UPDATE Orders SET Note = NULL WHERE Id = 10");
        s.push_back("DELETE FROM Orders WHERE Grp = 2");
        s.push_back("START TRANSACTION; " + Insert(30, 33, 1) +
                    "; UPDATE Orders SET Name = 'tx' WHERE Id < 9; " +
                    "DELETE FROM Orders WHERE Id = 13; COMMIT");
        s.push_back("UPDATE Orders SET Grp = Grp + 1 WHERE Id > 14");
        s.push_back("START TRANSACTION; " + Insert(40, 44, 1) +
                    "; DELETE FROM Orders WHERE Id < 6; ROLLBACK");
        s.push_back("DELETE FROM Orders WHERE Id > 20");
        s.push_back(Insert(50, 60, 2));
        s.push_back("UPDATE Orders SET Note = '" + Memo(55, 4, 20000) + "', Name = 'big' WHERE Id = 55");
        s.push_back("DELETE FROM Orders WHERE Id = 55");
        return s;
    }();
    return series;
}

// The table as text, rows by Id; "!" and what went wrong when an index walk disagrees with it.
std::string Dump(const std::string& databaseName) {
    std::map<int, std::string> rows;
    TZDBTable t;
    t.SetDatabaseName(databaseName);
    t.SetTableName("Orders");
    t.Open();
    for (t.First(); !t.Eof(); t.Next()) {
        const plat::TField& note = t.FieldByName("Note");
        const std::string text = note.IsNull() ? "" : note.AsString();
        rows[t.FieldByName("Id").AsInteger()] =
            std::to_string(t.FieldByName("Grp").AsInteger()) + "|" + t.FieldByName("Name").AsString() + "|" +
            (note.IsNull() ? std::string("NULL")
                           : std::to_string(text.size()) + ":" +
                                 std::to_string(CRC32Update(0, text.data(), int64_t(text.size()))));
    }
    std::string out = std::to_string(t.RecordCount()) + " rows\n";
    t.Close();
    for (const auto& [id, row] : rows)
        out += std::to_string(id) + "|" + row + "\n";
    // Every index walks the same rows, in its order.
    for (const auto& [index, field] :
         {std::pair<const char*, const char*>{"C_PK$Id", "Id"}, {"ByGrp", "Grp"}}) {
        t.SetIndexName(index);
        t.Open();
        std::vector<int> ids;
        int last = -1;
        for (t.First(); !t.Eof(); t.Next()) {
            const int key = t.FieldByName(field).AsInteger();
            if (key < last) out += std::string("! ") + index + " out of order\n";
            last = key;
            ids.push_back(t.FieldByName("Id").AsInteger());
        }
        t.Close();
        std::sort(ids.begin(), ids.end());
        std::vector<int> expected;
        for (const auto& [id, row] : rows)
            expected.push_back(id);
        if (ids != expected) out += std::string("! ") + index + " walks other rows\n";
    }
    return out;
}

// The statements of a script run on a connected database (locks are never waited for).
struct Scripts {
    ScriptOwner owner;
    TZDBSQLProcessor processor{&owner};
    explicit Scripts(TZDBDatabase& db) {
        owner.database = &db;
        owner.databaseName = db.DatabaseName();
        processor.Sleeper = [](uint32_t) {};
    }
};

struct Config {
    int pageSize;
    bool enciphered;
};

std::string Name(const ::testing::TestParamInfo<Config>& info) {
    return "Page" + std::to_string(info.param.pageSize) + (info.param.enciphered ? "Enciphered" : "Plain");
}

class KilledWriter : public ::testing::TestWithParam<Config> {
protected:
    EngineContext context;
    TempFolder folder;
    std::string file = folder.File("orders.zdb");
    std::vector<uint8_t> start;        // the file before the series
    std::vector<std::string> states;   // the table after 0, 1, ... statements
    std::vector<int64_t> writesBefore; // writes done before statement i (and in all, last)
    int serial = 0;

    std::string password() const { return GetParam().enciphered ? "secret" : ""; }

    void prepare(TZDBDatabase& db, const std::string& name) {
        db.SetDatabaseName(name);
        db.SetDatabaseFileName(file);
        db.Password = password();
        db.SilentMode = true;
    }

    // Runs the series, counting the writes of its statements; with KillAt set the process
    // dies before that write. After each statement: Done (its number).
    static void run(TZDBDatabase& db, int64_t killAt, std::vector<int64_t>* writesBefore,
                    const std::function<void(int32_t)>& done) {
        int64_t writes = 0;
        bool counting = false;
        db.ConfigureSession = [&](TZDBLocalSession& s) {
            s.ConfigureDatabase = [&](TZDBDiskDatabaseData& data) {
                data.ConfigurePageManager = [&](TZDBDiskPageManager& m) {
                    m.BeforeWrite = [&](bool, int64_t, const uint8_t*, int64_t) {
                        if (counting && ++writes == killAt) raise(SIGKILL);
                    };
                };
            };
        };
        db.Connect();
        Scripts scripts(db);
        TZDBSQLProcessor& processor = scripts.processor;
        for (int32_t i = 0; i < int32_t(Series().size()); ++i) {
            if (writesBefore) writesBefore->push_back(writes);
            processor.SetSQLText(Series()[size_t(i)]);
            counting = true;
            processor.ExecSQL();
            counting = false;
            done(i);
        }
        if (writesBefore) writesBefore->push_back(writes);
        db.Disconnect();
        db.ConfigureSession = {};
    }

    void SetUp() override {
        {
            TZDBDatabase db;
            prepare(db, "Make");
            db.PageSize = GetParam().pageSize;
            db.CreateDatabase();
            db.Connect();
            ScriptOwner owner;
            owner.database = &db;
            owner.databaseName = "Make";
            TZDBSQLProcessor processor(&owner);
            processor.SetSQLText("CREATE TABLE Orders (Id INTEGER NOT NULL, Grp INTEGER, Name VARCHAR(200), "
                                 "Note MEMO, PRIMARY KEY (Id)); CREATE INDEX ByGrp ON Orders (Grp)");
            processor.ExecSQL();
            states.push_back(Dump("Make"));
            db.Disconnect();
        }
        start = ReadAll(file);
        // The reference: the table after each statement, and where each statement's writes lie.
        TZDBDatabase db;
        prepare(db, "Reference");
        run(db, -1, &writesBefore, [&](int32_t) { states.push_back(Dump("Reference")); });
    }

    // Starts a writer on a fresh copy of the start file; it acknowledges each statement. A
    // multi-user writer waits for a byte from the test before it connects.
    std::unique_ptr<ChildProcess> startWriter(int64_t killAt, bool multiUser = false) {
        WriteAll(file, start);
        std::filesystem::remove(TZDBJournal::PathFor(file));
        return std::make_unique<ChildProcess>([&](Channel& test) {
            char go = 0;
            if (multiUser && !test.Receive(go)) return 4;
            EngineContext own;
            TZDBDatabase db;
            prepare(db, "Writer");
            db.MultiUser = multiUser;
            run(db, killAt, nullptr, [&](int32_t i) {
                if (!test.Send(i)) _exit(3);
            });
            return 0;
        });
    }

    // Waits for the writer: the statements it acknowledged; how it ended in Ended (as
    // ChildProcess::Wait).
    static int finished(ChildProcess& writer, int& ended) {
        int acked = 0, i = 0;
        while (writer.Talk().Receive(i))
            acked = i + 1;
        ended = writer.Wait();
        return acked;
    }

    // Opens the file the writer left as a user would: no repair may be asked.
    std::string reopened() {
        TZDBDatabase db;
        prepare(db, "Check" + std::to_string(++serial));
        db.SilentMode = false;
        bool asked = false;
        db.OnNeedRepair = [&](TZDBDatabase&, bool& repair) {
            asked = true;
            repair = false;
        };
        db.Connect();
        EXPECT_FALSE(asked) << "a repair was asked";
        std::string dump = Dump(db.DatabaseName());
        db.Disconnect();
        return dump;
    }
};

// Kill points: every one with ZDB_KILL_SWEEP=all, else three spread over the whole series, each
// file kind from another start so that together they meet more of the series.
std::vector<int64_t> KillPoints(int64_t total, int kind) {
    std::vector<int64_t> points;
    const char* sweep = std::getenv("ZDB_KILL_SWEEP");
    const bool all = sweep && std::string(sweep) == "all";
    const int64_t step = all ? 1 : std::max<int64_t>(1, total / 3);
    for (int64_t k = all ? 1 : 1 + step * kind / 4 + 3 * kind; k <= total; k += step)
        points.push_back(k);
    return points;
}

int Kind(const Config& c) {
    return (c.pageSize == 8192 ? 1 : 0) + (c.enciphered ? 2 : 0);
}

TEST_P(KilledWriter, LeavesTheFileAsAfterItsLastAcknowledgedStatement) {
    const int64_t total = writesBefore.back();
    ASSERT_GT(total, int64_t(Series().size()));

    // Killed before one of its writes.
    int pointKills = 0, randomKills = 0, unacknowledged = 0;
    for (int64_t killAt : KillPoints(total, Kind(GetParam()))) {
        SCOPED_TRACE("killed before write " + std::to_string(killAt) + " of " + std::to_string(total));
        int ended = 0;
        const int acked = finished(*startWriter(killAt), ended);
        ASSERT_EQ(ended, ChildProcess::kKilled);
        // The statement that was running is the one whose writes hold the kill point.
        int running = 0;
        while (running + 1 < int(writesBefore.size()) && writesBefore[size_t(running) + 1] < killAt)
            ++running;
        ASSERT_EQ(acked, running);
        ASSERT_EQ(reopened(), states[size_t(acked)]);
        ++pointKills;
    }

    // Killed by a signal at random moments of the series (timed by a whole run).
    const auto began = std::chrono::steady_clock::now();
    {
        int ended = -1;
        ASSERT_EQ(finished(*startWriter(-1), ended), int(Series().size()));
        ASSERT_EQ(ended, 0);
    }
    const auto span =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    const char* runs = std::getenv("ZDB_KILL_RANDOM");
    const int count = runs ? std::atoi(runs) : 1;
    std::mt19937 random(uint32_t(Kind(GetParam()) + 1));
    for (int run = 0; run < count; ++run) {
        const auto delay =
            std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span.count())(random));
        SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us");
        int ended = 0;
        const auto writer = startWriter(-1);
        std::this_thread::sleep_for(delay);
        kill(writer->Pid(), SIGKILL);
        const int acked = finished(*writer, ended);
        // A statement may have finished without its acknowledgement.
        const std::string found = reopened();
        ASSERT_TRUE(found == states[size_t(acked)] ||
                    (size_t(acked) + 1 < states.size() && found == states[size_t(acked) + 1]))
            << "acknowledged " << acked << "\n"
            << found;
        ++randomKills;
        if (found != states[size_t(acked)]) ++unacknowledged;
    }
    std::printf("%s: %d of %d writes killed before, %d random kills (%d after a commit not yet "
                "acknowledged), each found in its committed state\n",
                Name({GetParam(), 0}).c_str(), pointKills, int(total), randomKills, unacknowledged);

    // Another process that has the file open multi-user puts the dead writer's commit back at
    // its next read and goes on writing.
    {
        const int64_t killAt = total * (1 + Kind(GetParam())) / 5;
        SCOPED_TRACE("a multi-user writer killed before write " + std::to_string(killAt));
        const auto writer = startWriter(killAt, true);
        TZDBDatabase survivor;
        prepare(survivor, "Survivor");
        survivor.MultiUser = true;
        survivor.Connect();
        ASSERT_TRUE(writer->Talk().Send('g'));
        int ended = 0;
        const int acked = finished(*writer, ended);
        ASSERT_LT(ended, 0) << "the writer finished before write " << killAt;
        EXPECT_EQ(Dump(survivor.DatabaseName()), states[size_t(acked)]);
        ScriptOwner owner;
        owner.database = &survivor;
        owner.databaseName = survivor.DatabaseName();
        TZDBSQLProcessor processor(&owner);
        processor.SetSQLText(Insert(100, 103, 5));
        ASSERT_EQ(MessageOf([&] { processor.ExecSQL(); }), "");
        survivor.Disconnect();
        const std::string after = reopened();
        EXPECT_EQ(after.substr(0, after.find(' ')), std::to_string(std::stoi(states[size_t(acked)]) + 4));
    }
}

// A writer whose file may grow no further than a limit below the pages a statement changes
// (writes there fail as on a full disk) fails in the middle of that statement's commit and
// cannot put the file back from the journal either. Whether it then lets the file go or, the
// limit lifted, runs the statement again and goes on, the file opens without a repair question
// in the state of the statements it finished.
TEST_P(KilledWriter, WriterThatCannotPutBackAFailedCommitGoesOnFromItsLastCommit) {
    for (const bool goOn : {false, true})
        for (const int failing : {1, 5, 16}) {
            SCOPED_TRACE(std::string(goOn ? "going on" : "letting go") + " after statement " +
                         std::to_string(failing));
            WriteAll(file, start);
            std::filesystem::remove(TZDBJournal::PathFor(file));
            ChildProcess writer([&](Channel&) {
                signal(SIGXFSZ, SIG_IGN); // a write beyond the limit fails with EFBIG
                EngineContext own;
                TZDBDatabase db;
                prepare(db, "Writer");
                db.Connect();
                Scripts scripts(db);
                TZDBSQLProcessor& processor = scripts.processor;
                for (int i = 0; i < int(Series().size()); ++i) {
                    processor.SetSQLText(Series()[size_t(i)]);
                    if (i != failing) {
                        processor.ExecSQL();
                        continue;
                    }
                    const rlimit limit{rlim_t(std::filesystem::file_size(file) * 2 / 5), RLIM_INFINITY};
                    setrlimit(RLIMIT_FSIZE, &limit);
                    if (MessageOf([&] { processor.ExecSQL(); }).empty())
                        return 4; // the limit did not stop it
                    if (!goOn) return 0;
                    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
                    setrlimit(RLIMIT_FSIZE, &none);
                    processor.ExecSQL();
                }
                return 0;
            });
            ASSERT_EQ(writer.Wait(), 0);
            EXPECT_EQ(reopened(), goOn ? states.back() : states[size_t(failing)]);
        }
}

INSTANTIATE_TEST_SUITE_P(Files, KilledWriter,
                         ::testing::Values(Config{4096, false}, Config{8192, false}, Config{4096, true},
                                           Config{8192, true}),
                         Name);

} // namespace
