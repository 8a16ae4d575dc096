#pragma once
// A whole test run against sites served on loopback: run data prepared from a
// configuration, the test tables in memory or in a test database file, a headless display
// that keeps every status word, the scheduler driven as the window drives it, and the
// counter recount.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/sql/dbengine.h"
#include "db/sql/tests/support/quicklocks.h"
#include "engine/cfgdata.h"
#include "engine/dbtestdatabase.h"
#include "engine/globals.h"
#include "engine/masterthread.h"
#include "engine/msgs.h"
#include "engine/resultcodes.h"
#include "engine/rundisplay.h"
#include "engine/tests/support/stored_rows.h"
#include "engine/tests/support/memteststore.h"
#include "platform/sockets/resolver.h"
#include "tests/support/http_server.h"
#include "tests/support/tempfolder.h"

namespace ot {

// Keeps every status word a worker shows.
class WordDisplay : public HeadlessRunDisplay {
public:
    void SetGridCell(int slot, GridCell cell, const std::string& text) override {
        HeadlessRunDisplay::SetGridCell(slot, cell, text);
        if (cell != GridCell::Status) return;
        std::lock_guard<std::mutex> lock(wordsMutex_);
        words_.push_back(text);
    }
    bool Shown(const std::string& word) const { return Count(word) > 0; }
    // How many times the word was shown.
    int Count(const std::string& word) const {
        std::lock_guard<std::mutex> lock(wordsMutex_);
        int n = 0;
        for (const auto& w : words_)
            n += w == word;
        return n;
    }

private:
    mutable std::mutex wordsMutex_;
    std::vector<std::string> words_;
};

// Where a run's test tables are kept.
enum class StoreKind { Memory, File };

inline std::string StoreKindName(const ::testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::Memory ? "InMemory" : "OnDisk";
}

class RunTest : public ::testing::Test {
protected:
    explicit RunTest(StoreKind kind = StoreKind::Memory)
        : sinkScope_(&messages), previousDatabaseName_(Globals().DatabaseName) {
        ModifyGlobals([&](GlobalSettings& g) { g.WorkDir = workDir; });
        display.SetRunData(&rd);
        rd.MaxConnections = 4;
        rd.MaxWaitConnect = 20;
        rd.MaxWaitResponse = 20;
        rd.MaxTries = 2;
        rd.NoSpeedLimit = true;
        rd.Anonymous = true;
        timing.HTTP.MsPerSecond = 100; // a "second" of the exchange's waits lasts 100 ms
        timing.HTTP.DroppedWaitMs = 10;
        timing.RetryStepMs = 10;
        timing.RetryWait = 2;
        timing.IdleWaitMs = 20;
        resolver = std::make_shared<plat::ws::StaticResolver>();
        resolver->AddHost("home.test", "127.0.0.1");
        resolver->AddHost("other.test", "127.0.0.2");
        resolver->AddFailure("nx.test", 11001);
        plat::ws::SetResolver(resolver);
        if (kind == StoreKind::File) {
            ModifyGlobals([](GlobalSettings& g) { g.DatabaseName = "OrbisTarnelDB"; });
            db = std::make_unique<DBTestDatabase>();
            db->ConfigureSession = [this](zdb::TZDBLocalSession& s) { quick.Apply(s); };
            dbPath = workDir + "/test.zdb";
            db->CreateDatabase(dbPath);
            EXPECT_TRUE(db->CreateTables());
            EXPECT_TRUE(db->ClearProcessingTables());
            db->SetRunDisplay(&display);
        }
    }
    ~RunTest() override {
        master.reset();
        db.reset();
        ModifyGlobals([this](GlobalSettings& g) { g.DatabaseName = previousDatabaseName_; });
        plat::ws::SetResolver(nullptr);
    }

    // The test tables as the run and the loading use them.
    ITestStore& RunStore() { return db ? db->RunStore() : store; }
    IRunDataStore& LoadStore() { return db ? db->LoadStore() : store; }

    // Empty test tables, as for a new test.
    void Fresh() {
        if (db) {
            ASSERT_TRUE(db->ClearProcessingTables());
        } else {
            store = MemoryTestStore(&display);
        }
    }

    // Lets the test database file go and connects it again, as when the program is
    // started anew on a stopped test (nothing for tables in memory).
    void Reopen() {
        if (!db) return;
        db->Disconnect();
        db->Connect(dbPath);
    }

    // Loads the run data from the configuration set in rd and shows the counters, as the
    // window does for a new test.
    void Prepare() {
        ASSERT_TRUE(rd.InitProcData(LoadStore(), &display)) << Shown();
        display.RefreshCounters();
    }

    // Starts a run as the window does (on another store when given; finished by the caller
    // as the window finishes it, when asked).
    void Start(ITestStore* on = nullptr, bool finishedByCaller = false) {
        master = std::make_unique<TMasterThread>();
        master->Setup(rd, display, on != nullptr ? *on : RunStore(), timing);
        if (finishedByCaller) master->FinishedByCaller();
        master->SetRunning(true);
        master->Resume();
    }

    // Waits (bounded) until the run is no longer active; tick adds the timer's second.
    bool WaitForEnd(bool tick = false, int limitMs = 30000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (master->IsActive()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(tick ? 20 : 5));
            if (tick) rd.AddToBucket(rd.Rate());
        }
        master->Shutdown();
        return true;
    }

    // A whole run from the configuration to its end.
    void RunToEnd() {
        Prepare();
        Start();
        ASSERT_TRUE(WaitForEnd()) << "the run did not end";
    }

    // The messages shown so far, one a line.
    std::string Shown() const {
        std::string text;
        for (const auto& e : messages.Entries())
            text += e.text + "\n";
        return text;
    }

    // The stored rows as they are now (each call reads them anew; earlier results stay valid).
    const StoredRows& Stored() {
        snapshots_.push_back(db ? ReadRows(Globals().DatabaseName) : CopyRows(store));
        return snapshots_.back();
    }

    const URLRecord& Row(const std::string& url) {
        static const URLRecord none;
        const StoredRows& rows = Stored();
        const int32_t link = rows.FindURL(url);
        EXPECT_NE(link, 0) << "no URLs row for " << url;
        return link == 0 ? none : rows.URLRows()[size_t(link) - 1];
    }

    // The live counters equal a recount of the recorded rows. HTML warnings of the broken
    // kind raise Broken and Checked as they are recorded, though the stored sums leave them
    // out, so they are added to the recount here.
    void ExpectCountersMatchRecount() {
        IRunDataStore& s = LoadStore();
        int32_t brokenWarnings = 0;
        for (const auto& row : Stored().MiscErrRows())
            if (row.ResultType == rtBroken) ++brokenWarnings;
        for (RunCounter c : {RunCounter::Left, RunCounter::Checked, RunCounter::Unique, RunCounter::Skipped,
                             RunCounter::Good, RunCounter::Redirects, RunCounter::Broken, RunCounter::Cant,
                             RunCounter::Warnings}) {
            int32_t count = 0;
            ASSERT_TRUE(s.GetCount(c, count));
            if (c == RunCounter::Broken || c == RunCounter::Checked) count += brokenWarnings;
            EXPECT_EQ(rd.Counter(c), count) << "counter " << int(c);
            EXPECT_EQ(display.CounterText(c), std::to_string(rd.Counter(c))) << "box of counter " << int(c);
        }
        EXPECT_EQ(rd.Counter(RunCounter::ActiveTests), 0);
    }

    RecordingMessageSink messages;
    ScopedMessageSink sinkScope_;
    std::string previousDatabaseName_;
    ot::testsupport::TempFolder workFolder{"ot_run_"};
    std::string workDir = workFolder.Path();
    TCFGDataModule rd;
    WordDisplay display;
    MemoryTestStore store{&display};
    TRunTiming timing;
    std::shared_ptr<plat::ws::StaticResolver> resolver;
    zdb::EngineContext context;
    zdbtest::QuickLocks quick;
    std::unique_ptr<DBTestDatabase> db; // the file's tables (File kind only)
    std::string dbPath;
    std::unique_ptr<TMasterThread> master;

private:
    std::list<StoredRows> snapshots_;
};

// The run suite over either kind of test tables.
class StoredRunTest : public RunTest, public ::testing::WithParamInterface<StoreKind> {
protected:
    StoredRunTest() : RunTest(GetParam()) {}
};

// "<html>...<title>" + title + ... body ... "</html>" without structure warnings.
inline std::string Page(const std::string& title, const std::string& body) {
    return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

} // namespace ot
