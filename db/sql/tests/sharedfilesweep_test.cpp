// Several processes run transactions on one file opened for several users while the test kills
// one of them at random moments and starts another in its place. Afterwards the file opens
// without a repair question and holds what the transactions keep balanced: a counter row equal
// to the count and sum of the rows, accounts whose total never changes, every memo as its row's
// version says, and every index walking the same rows in its order.
//
// Each worker inserts a row with its memo and moves the counter (sometimes rolled back),
// deletes a row and moves the counter back, rewrites a row's memo, moves an amount between two
// accounts, makes and drops a table of its own and an index of its own, and reads the accounts'
// total in one statement. A failure other than a lock refused, a duplicate key or a row changed
// by another process first is counted.
// CI runs a short sweep; scripts/shared_sweep.sh runs long ones (ZDB_SHARED_SWEEP_KILLS kills,
// ZDB_SHARED_SWEEP_PROCESSES workers, ZDB_SHARED_SWEEP_PAGE page size, ZDB_SHARED_SWEEP_PASSWORD
// to encipher, ZDB_SHARED_SWEEP_SEED), and there a failure seen by any worker fails the test.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "db/sql/dbquery.h"
#include "db/sql/localsession.h"
#include "db/sql/sqlprocessor.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "db/sql/tests/script_owner.h"
#include "db/storage/diskdatabase.h"
#include "platform/kernel/threads.h"
#include "tests/support/otherprocess.h"

namespace {

using namespace zdb;
using namespace zdbtest;
using ot::testsupport::Channel;
using ot::testsupport::ChildProcess;

int Setting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

constexpr int Ids = 3000, Accounts = 10, Balance = 1000;

// The memo of row id at version: its length and text follow from both.
std::string Memo(int id, int version) {
    const uint32_t h = uint32_t(id) * 2654435761u ^ uint32_t(version) * 40503u;
    const size_t length = h % 7 == 0 ? 20000 + h % 30000 : h % 3000;
    const std::string unit = "<" + std::to_string(id) + "." + std::to_string(version) + ">";
    std::string text;
    while (text.size() < length)
        text += unit;
    text.resize(length);
    return text;
}

// Shared by the test and its workers (a mapping made before they fork).
struct Tally {
    std::atomic<int64_t> done[7];
    std::atomic<int64_t> failures;
    std::atomic<int64_t> lastDoneMs;
};

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Refused(int code) {
    // Locks refused, tables in use by another process.
    return code == 20208 || code == 20209 || code == 20210 || code == 20211 || code == 20228 ||
           (code >= 20223 && code <= 20225) || code == 20233 || code == 20017 || code == 30498;
}

struct Worker {
    std::string file, password, log;
    Tally* tally;
    uint32_t seed;

    void note(const std::string& line) const { std::ofstream(log, std::ios::app) << line << "\n"; }

    int Run() {
        EngineContext own;
        TZDBDatabase db;
        db.SetDatabaseName("W");
        db.SetDatabaseFileName(file);
        db.MultiUser = true;
        db.SilentMode = true;
        db.Password = password;
        db.Connect();
        ScriptOwner owner;
        owner.database = &db;
        owner.databaseName = "W";
        TZDBSQLProcessor processor(&owner);
        processor.Sleeper = [](uint32_t ms) { plat::Sleep(ms); };
        auto exec = [&](const std::string& sql) {
            processor.SetSQLText(sql);
            processor.ExecSQL();
            return processor.RowsAffected;
        };
        auto value = [&](const std::string& sql, bool& null) {
            TZDBQuery q;
            q.SetDatabaseName("W");
            q.SQL().Add(sql);
            q.Open();
            null = q.Eof() || q.Fields(0).IsNull();
            const int64_t v = null ? 0 : q.Fields(0).AsInteger();
            q.Close();
            return v;
        };
        std::mt19937 random(seed);
        const std::string own_ = std::to_string(getpid());
        for (;;) {
            const int pick = int(random() % 100);
            int kind = 0;
            try {
                const std::string id = std::to_string(int(random() % Ids) + 1);
                bool null = false;
                if (pick < 15) {
                    kind = 0;
                    const int64_t total = value("SELECT SUM(Bal) FROM Acc", null);
                    if (total != Accounts * Balance) {
                        note("accounts read in one statement total " + std::to_string(total));
                        ++tally->failures;
                    }
                } else if (pick < 45) {
                    kind = 1;
                    const std::string val = std::to_string(random() % 1000);
                    db.StartTransaction();
                    exec("INSERT INTO Rows (Id, Who, Val, Note, Data) VALUES (" + id + ", " +
                         std::to_string(random() % 50) + ", " + val + ", 'v0', '" + Memo(std::stoi(id), 0) +
                         "')");
                    exec("UPDATE Counter SET N = N + 1, S = S + " + val + " WHERE K = 1");
                    if (random() % 10 == 0)
                        db.Rollback();
                    else
                        db.Commit();
                } else if (pick < 60) {
                    kind = 2;
                    db.StartTransaction();
                    const int64_t val = value("SELECT Val FROM Rows WHERE Id = " + id, null);
                    if (null || exec("DELETE FROM Rows WHERE Id = " + id) != 1) {
                        db.Rollback();
                        continue;
                    }
                    exec("UPDATE Counter SET N = N - 1, S = S - " + std::to_string(val) + " WHERE K = 1");
                    db.Commit();
                } else if (pick < 77) {
                    kind = 3;
                    const int version = int(random() % 1000) + 1;
                    exec("UPDATE Rows SET Note = 'v" + std::to_string(version) + "', Data = '" +
                         Memo(std::stoi(id), version) + "' WHERE Id = " + id);
                } else if (pick < 92) {
                    kind = 4;
                    const std::string a = std::to_string(random() % Accounts + 1),
                                      b = std::to_string(random() % Accounts + 1),
                                      amount = std::to_string(random() % 100);
                    db.StartTransaction();
                    exec("UPDATE Acc SET Bal = Bal - " + amount + " WHERE Id = " + a);
                    exec("UPDATE Acc SET Bal = Bal + " + amount + " WHERE Id = " + b);
                    db.Commit();
                } else if (pick < 97) {
                    kind = 5;
                    const std::string table = "Own" + own_;
                    exec("CREATE TABLE " + table + " (A INTEGER NOT NULL, B MEMO, PRIMARY KEY (A))");
                    exec("INSERT INTO " + table + " (A, B) VALUES (1, '" + Memo(1, 1) + Memo(2, 2) +
                         "'), (2, 'x')");
                    exec("DROP TABLE " + table);
                } else {
                    kind = 6;
                    exec("CREATE INDEX ByVal" + own_ + " ON Rows (Val)");
                    exec("DROP INDEX Rows.ByVal" + own_);
                }
                ++tally->done[kind];
                tally->lastDoneMs = NowMs();
            } catch (const std::exception& e) {
                const auto* engine = dynamic_cast<const EZDBException*>(&e);
                try {
                    if (db.InTransaction()) db.Rollback();
                } catch (const std::exception& r) {
                    note(std::string("rollback: ") + r.what());
                    ++tally->failures;
                }
                const std::string what = e.what();
                // The engine's record errors: a duplicate key, a row another process changed first.
                const bool recordRefused = what.find("violated. Duplicate found") != std::string::npos ||
                                           what.find("modified by other process") != std::string::npos;
                if (engine ? !Refused(engine->NativeErrorCode) : !recordRefused) {
                    note("kind " + std::to_string(kind) + ": " + what);
                    ++tally->failures;
                }
            }
        }
    }
};

// What the file holds that the workload does not keep: an empty text when all is well.
std::string Faults(const std::string& file, const std::string& password, size_t& rows) {
    TZDBDatabase db;
    db.SetDatabaseName("Check");
    db.SetDatabaseFileName(file);
    db.Password = password;
    bool asked = false;
    db.OnNeedRepair = [&](TZDBDatabase&, bool& repair) {
        asked = true;
        repair = false;
    };
    db.Connect();
    std::string faults = asked ? "a repair was asked\n" : "";
    auto row = [&](const std::string& sql) {
        TZDBQuery q;
        q.SetDatabaseName("Check");
        q.SQL().Add(sql);
        q.Open();
        std::string text;
        for (int i = 0; i < q.FieldCount(); ++i)
            text += (i ? "|" : "") + (q.Fields(i).IsNull() ? std::string("0") : q.Fields(i).AsString());
        q.Close();
        return text;
    };
    const std::string counter = row("SELECT N, S FROM Counter WHERE K = 1"),
                      counted = row("SELECT COUNT(*), SUM(Val) FROM Rows");
    if (counter != counted) faults += "counter " + counter + ", rows " + counted + "\n";
    const std::string accounts = row("SELECT COUNT(*), SUM(Bal) FROM Acc");
    if (accounts != std::to_string(Accounts) + "|" + std::to_string(Accounts * Balance))
        faults += "accounts " + accounts + "\n";
    std::set<int> ids;
    {
        TZDBTable t;
        t.SetDatabaseName("Check");
        t.SetTableName("Rows");
        t.Open();
        for (t.First(); !t.Eof(); t.Next()) {
            const int id = t.FieldByName("Id").AsInteger();
            const int version = std::atoi(t.FieldByName("Note").AsString().c_str() + 1);
            if (t.FieldByName("Data").AsString() != Memo(id, version))
                faults += "row " + std::to_string(id) + ": its memo is not its version's\n";
            ids.insert(id);
        }
        if (int64_t(ids.size()) != t.RecordCount()) faults += "the record count differs from the rows\n";
        t.Close();
    }
    for (const auto& [index, key] :
         {std::pair<const char*, const char*>{"C_PK$Id", "Id"}, {"ByWho", "Who"}}) {
        TZDBTable t;
        t.SetDatabaseName("Check");
        t.SetTableName("Rows");
        t.SetIndexName(index);
        t.Open();
        std::set<int> walked;
        int last = -1;
        for (t.First(); !t.Eof(); t.Next()) {
            const int k = t.FieldByName(key).AsInteger();
            if (k < last) faults += std::string(index) + " out of order\n";
            last = k;
            walked.insert(t.FieldByName("Id").AsInteger());
        }
        t.Close();
        if (walked != ids) faults += std::string(index) + " walks other rows\n";
    }
    db.Disconnect();
    rows = ids.size();
    return faults;
}

TEST(SharedFileSweep, RandomKillsKeepTheFileSound) {
    EngineContext context;
    TempFolder folder;
    const bool sweep = std::getenv("ZDB_SHARED_SWEEP_KILLS") != nullptr;
    const int kills = Setting("ZDB_SHARED_SWEEP_KILLS", 12),
              processes = Setting("ZDB_SHARED_SWEEP_PROCESSES", 4),
              pageSize = Setting("ZDB_SHARED_SWEEP_PAGE", 4096),
              maxDelayMs = Setting("ZDB_SHARED_SWEEP_DELAY_MS", 150);
    const char* passwordSetting = std::getenv("ZDB_SHARED_SWEEP_PASSWORD");
    const std::string password = passwordSetting ? passwordSetting : "";
    const std::string file = folder.File("shared.zdb"), log = folder.File("failures.txt");
    {
        TZDBDatabase db;
        db.SetDatabaseName("Make");
        db.SetDatabaseFileName(file);
        db.Password = password;
        db.PageSize = pageSize;
        db.SilentMode = true;
        db.CreateDatabase();
        db.Connect();
        std::string values;
        for (int a = 1; a <= Accounts; ++a)
            values += (a > 1 ? ", (" : "(") + std::to_string(a) + ", " + std::to_string(Balance) + ")";
        ScriptOwner owner;
        owner.database = &db;
        owner.databaseName = "Make";
        TZDBSQLProcessor processor(&owner);
        processor.SetSQLText(
            "CREATE TABLE Rows (Id INTEGER NOT NULL, Who INTEGER, Val INTEGER, Note VARCHAR(20), "
            "Data MEMO BLOBCOMPRESSIONALGORITHM ZLIB BLOBCOMPRESSIONMODE 5, PRIMARY KEY (Id)); "
            "CREATE INDEX ByWho ON Rows (Who); "
            "CREATE TABLE Counter (K INTEGER NOT NULL, N INTEGER, S INTEGER, PRIMARY KEY (K)); "
            "INSERT INTO Counter (K, N, S) VALUES (1, 0, 0); "
            "CREATE TABLE Acc (Id INTEGER NOT NULL, Bal INTEGER, PRIMARY KEY (Id)); "
            "INSERT INTO Acc (Id, Bal) VALUES " +
            values);
        processor.ExecSQL();
        db.Disconnect();
    }
    auto* tally = static_cast<Tally*>(
        mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(tally, MAP_FAILED);
    new (tally) Tally{};
    tally->lastDoneMs = NowMs();
    std::mt19937 random(uint32_t(Setting("ZDB_SHARED_SWEEP_SEED", 1)));
    auto start = [&] {
        const uint32_t seed = random();
        return std::make_unique<ChildProcess>([&, seed](Channel&) {
            Worker worker{file, password, log, tally, seed};
            return worker.Run();
        });
    };
    std::vector<std::unique_ptr<ChildProcess>> workers;
    for (int i = 0; i < processes; ++i)
        workers.push_back(start());
    bool stalled = false;
    for (int k = 0; k < kills && !stalled; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % uint32_t(maxDelayMs)));
        // A worker that cannot start, or workers that all wait, show as no progress.
        stalled = NowMs() - tally->lastDoneMs > 60000;
        const size_t victim = random() % workers.size();
        workers[victim]->Kill();
        workers[victim] = start();
    }
    for (auto& worker : workers)
        worker->Kill();
    workers.clear();
    EXPECT_FALSE(stalled) << "no worker finished anything for a minute";
    int64_t done = 0;
    for (const auto& n : tally->done)
        done += n;
    EXPECT_GT(done, 0);

    size_t rows = 0;
    std::string faults;
    EXPECT_EQ(MessageOf([&] { faults = Faults(file, password, rows); }), "");
    EXPECT_EQ(faults, "");
    std::map<std::string, int> seen;
    {
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            ++seen[line];
    }
    std::printf("%d kills of %d workers: %lld read, %lld inserted, %lld deleted, %lld rewritten, %lld moved, "
                "%lld tables and %lld indexes made and dropped; %zu rows left, %lld failures\n",
                kills, processes, (long long)tally->done[0].load(), (long long)tally->done[1].load(),
                (long long)tally->done[2].load(), (long long)tally->done[3].load(),
                (long long)tally->done[4].load(), (long long)tally->done[5].load(),
                (long long)tally->done[6].load(), rows, (long long)tally->failures.load());
    for (const auto& [line, count] : seen)
        std::printf("%6d x %s\n", count, line.c_str());
    // In CI the sweep is short and its workers' failures are shown only; a sweep asked for
    // fails on them.
    if (sweep) {
        EXPECT_EQ(tally->failures.load(), 0);
    }
    munmap(tally, sizeof(Tally));
}

} // namespace
