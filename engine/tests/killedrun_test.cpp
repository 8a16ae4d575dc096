// A test run killed in its first second, while its scheduler and workers write to the test
// database, then opened and carried on as the window does: the continued run ends with the
// rows, counts and verdicts of a run that was never killed, and never requests a page that
// the site's robots.txt excludes.
//
// CI kills at a sample of instants; ZDB_KILL_SWEEP=all kills at every 25 ms of the first
// second (scripts/killsweep.sh).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/sql/tests/support/filecopy.h"
#include "engine/configitems.h"
#include "engine/tests/support/run_fixture.h"
#include "tests/support/otherprocess.h"

using namespace ot;
using namespace ot::testsupport;

namespace {

constexpr int kPages = 200;
constexpr std::array kCounters{RunCounter::Left,    RunCounter::Checked, RunCounter::Unique,
                               RunCounter::Skipped, RunCounter::Good,    RunCounter::Redirects,
                               RunCounter::Broken,  RunCounter::Cant,    RunCounter::Warnings};
using Counts = std::array<int32_t, kCounters.size()>;

// The site: robots.txt excludes /private/. Each of kPages pages links on to two others, to
// an image and to its own top, every tenth also to a missing page, every fifteenth through a
// redirect, every thirtieth into /private/ (whose page would add URLs of its own to the
// test), every twentieth to another page's named anchor and every twenty-fifth to a mail
// address. Every answer comes after a short pause, so that a run lasts beyond its first
// second.
HttpResponse SiteAnswer(const HttpRequest& r) {
    HttpResponse a = [&] {
        const std::string& t = r.Target;
        if (t == "/robots.txt") return HttpResponse::Ok("User-agent: *\nDisallow: /private/\n", "text/plain");
        if (t.rfind("/private/", 0) == 0) {
            std::string links;
            for (int k = 0; k < 10; ++k)
                links += "<a href=\"deep" + std::to_string(k) + ".htm\">d</a> ";
            return HttpResponse::Ok(Page("Private", links));
        }
        if (t.rfind("/img", 0) == 0) return HttpResponse::Ok("GIF89a", "image/gif");
        const auto number = [&](size_t from) { return std::atoi(t.c_str() + from); };
        const auto page = [](int i) { return "p" + std::to_string((i + kPages) % kPages) + ".htm"; };
        if (t.rfind("/r", 0) == 0) return HttpResponse::Redirect(302, page(number(2) + 5));
        if (t.rfind("/p", 0) != 0) return HttpResponse::Plain(404, "Not Found");
        const int i = number(2);
        std::string body = "<a name=\"top\">Top</a> <a href=\"" + page(i + 1) + "\">next</a> <a href=\"" +
                           page(i * 7 + 3) + "\">jump</a> <img src=\"img" + std::to_string(i % 10) +
                           ".gif\" alt=\"i\">";
        if (i % 10 == 5) body += " <a href=\"gone" + std::to_string(i) + ".htm\">gone</a>";
        if (i % 15 == 0) body += " <a href=\"r" + std::to_string(i) + ".htm\">moved</a>";
        if (i % 30 == 7) body += " <a href=\"private/secret.html\">secret</a>";
        if (i % 20 == 3) body += " <a href=\"" + page(i + 2) + "#top\">top</a>";
        if (i % 25 == 4) body += " <a href=\"mailto:someone@home.test\">mail</a>";
        return HttpResponse::Ok(Page("P" + std::to_string(i), body));
    }();
    a.DelayBeforeAnswerMs = 2;
    return a;
}

// What a run left in the file: its rows as texts, the counts the window shows when it opens
// the file, and the counters the run showed at its end.
struct Outcome {
    std::string state;
    std::set<std::string> rows;
    Counts stored{}, shown{};
};

// The instants, in ms after the run started, at which the run is killed: every 25 ms of
// the first second with ZDB_KILL_SWEEP=all, else a sample of them.
std::vector<int> KillInstants() {
    const char* sweep = std::getenv("ZDB_KILL_SWEEP");
    if (sweep && std::string(sweep) == "all") {
        std::vector<int> all;
        for (int ms = 25; ms <= 1000; ms += 25)
            all.push_back(ms);
        return all;
    }
    return {300, 650, 900};
}

class KilledRunTest : public RunTest {
protected:
    KilledRunTest() : RunTest(StoreKind::File) {}

    // Every URLs row with its verdict, every Site row with its page, count and state, every
    // warning with its page.
    static std::set<std::string> Texts(const StoredRows& rows) {
        std::set<std::string> texts;
        std::map<int32_t, std::string> urls;
        for (const URLRecord& u : rows.URLRows()) {
            urls[u.URLLink] = u.WholeURL();
            texts.insert("URL " + u.WholeURL() + "|" + std::to_string(u.ResultType) + "|" + u.ResultCode +
                         "|" + u.ResultMsg);
        }
        for (const SiteRecord& r : rows.SiteRows())
            texts.insert("Site " + urls[r.URLLink] + "|" + r.RefType + "|" + r.RefURL + "|" +
                         std::to_string(r.RefCount) + "|" + std::to_string(r.Tested) +
                         std::to_string(r.DoTest));
        for (const auto& m : rows.MiscErrRows())
            texts.insert("MiscErr " + urls[m.URLLink] + "|" + m.ResultCode + "|" + m.ResultMsg + "|" +
                         std::to_string(m.RefCount));
        return texts;
    }

    // Starts the scheduler on a store as the window does; WaitForRun waits (bounded) for its end.
    static void StartRun(ITestStore& store, TCFGDataModule& run, WordDisplay& shown, const TRunTiming& t,
                         std::unique_ptr<TMasterThread>& m) {
        m = std::make_unique<TMasterThread>();
        m->Setup(run, shown, store, t);
        m->SetRunning(true);
        m->Resume();
    }
    static bool WaitForRun(TMasterThread& m, int limitMs = 120000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (m.IsActive()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m.Shutdown();
        return true;
    }

    // The run data of the stored configuration, shown on `shown`.
    static bool LoadConfig(DBTestDatabase& file, TCFGDataModule& run, WordDisplay& shown) {
        ConfigItems items;
        if (!file.LoadExistingConfig(items)) return false;
        LoadConfigItems(items, run);
        shown.SetRunData(&run);
        file.SetRunDisplay(&shown);
        return true;
    }

    // New Test on the connected file as the window runs it: the tables emptied, the run data
    // loaded, the start recorded, the scheduler started.
    static bool StartNewTest(DBTestDatabase& file, TCFGDataModule& run, WordDisplay& shown,
                             const TRunTiming& t, std::unique_ptr<TMasterThread>& m) {
        if (!LoadConfig(file, run, shown) || !file.ClearProcessingTables() ||
            !run.InitProcData(file.LoadStore(), &shown) || !file.SetStartStopTime("Start"))
            return false;
        shown.RefreshCounters();
        StartRun(file.RunStore(), run, shown, t, m);
        return true;
    }

    // Opens the file as the window does and carries its test on: a test whose run was left
    // off is continued with what the run learned, one still "New" is started anew, and a
    // finished one is only read.
    Outcome OpenAndCarryOn() {
        Outcome o;
        db->Connect(dbPath);
        o.state = db->CheckExistingState();
        TCFGDataModule run;
        WordDisplay shown;
        EXPECT_TRUE(LoadConfig(*db, run, shown));
        EXPECT_TRUE(LoadAddedEntries(*db, o.state, run));
        if (o.state == "New") {
            EXPECT_TRUE(db->ClearProcessingTables());
        }
        EXPECT_TRUE(run.InitProcData(db->LoadStore(), &shown)) << Shown();
        shown.RefreshCounters();
        if (o.state != "Finished") {
            if (o.state == "New") {
                EXPECT_TRUE(db->SetStartStopTime("Start"));
            }
            std::unique_ptr<TMasterThread> m;
            StartRun(db->RunStore(), run, shown, timing, m);
            EXPECT_TRUE(WaitForRun(*m)) << "the continued run did not end";
            EXPECT_EQ(m->EndState(), 950);
        }
        for (size_t i = 0; i < kCounters.size(); ++i)
            o.shown[i] = run.Counter(kCounters[i]);
        Collect(o);
        db->SetRunDisplay(&display);
        db->Disconnect();
        return o;
    }

    void Collect(Outcome& o) {
        o.rows = Texts(Stored());
        for (size_t i = 0; i < kCounters.size(); ++i)
            EXPECT_TRUE(LoadStore().GetCount(kCounters[i], o.stored[i]));
    }

    // The requests for a page under /private/ among the server's requests from `from` on.
    static std::vector<std::string> Excluded(const ScriptedHttpServer& site, size_t from) {
        std::vector<std::string> seen;
        const auto log = site.Log();
        for (size_t i = from; i < log.size(); ++i)
            if (log[i].Target.rfind("/private/", 0) == 0) seen.push_back(log[i].Method + " " + log[i].Target);
        return seen;
    }
};

std::string Describe(const Counts& c) {
    static const char* const names[] = {"left",      "checked", "unique", "skipped", "good",
                                        "redirects", "broken",  "can't",  "warnings"};
    std::string out;
    for (size_t i = 0; i < c.size(); ++i)
        out += std::string(i ? ", " : "") + names[i] + " " + std::to_string(c[i]);
    return out;
}

TEST_F(KilledRunTest, RunKilledInItsFirstSecondContinuesToTheUninterruptedResult) {
    ScriptedHttpServer site("127.0.0.1");
    site.SetFallback(SiteAnswer);
    rd.StartURLs = {"http://home.test:" + std::to_string(site.Port()) + "/p0.htm"};
    ASSERT_TRUE(db->CreateNewConfig(ConfigToItems(rd)));

    // The run that is never killed.
    const auto began = std::chrono::steady_clock::now();
    {
        TCFGDataModule run;
        WordDisplay shown;
        std::unique_ptr<TMasterThread> m;
        ASSERT_TRUE(StartNewTest(*db, run, shown, timing, m)) << Shown();
        ASSERT_TRUE(WaitForRun(*m)) << "the run did not end";
        db->SetRunDisplay(&display);
    }
    const auto wholeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
            .count();
    Outcome whole;
    whole.state = "Finished";
    Collect(whole);
    ASSERT_TRUE(Excluded(site, 0).empty());
    // Every reference into /private/ is skipped, and nothing is left.
    ASSERT_EQ(whole.stored[3], (kPages + 22) / 30) << Describe(whole.stored);
    ASSERT_EQ(whole.stored[0], 0) << Describe(whole.stored);
    // Each killed run starts from the test as New Test on it empties it.
    ASSERT_TRUE(db->ClearProcessingTables());
    db->Disconnect();
    const std::vector<uint8_t> emptied = zdbtest::CopyOfDatabaseFile(dbPath);

    int tried = 0, right = 0, endedFirst = 0;
    for (int ms : KillInstants()) {
        SCOPED_TRACE("killed " + std::to_string(ms) + " ms into the run");
        zdbtest::PutBackDatabaseFile(dbPath, emptied);
        const size_t logFrom = site.RequestCount();
        ot::testsupport::ChildProcess program([&](ot::testsupport::Channel& test) {
            // The program: New Test, then the run until it is killed.
            int code = 3;
            {
                zdb::EngineContext own;
                DBTestDatabase file;
                file.ConfigureSession = [this](zdb::TZDBLocalSession& s) { quick.Apply(s); };
                TCFGDataModule run;
                WordDisplay shown;
                std::unique_ptr<TMasterThread> m;
                try {
                    file.Connect(dbPath);
                    if (StartNewTest(file, run, shown, timing, m)) {
                        test.Send('s');
                        if (!WaitForRun(*m)) code = 4; // not killed: the run ended first
                    } else {
                        code = 1;
                    }
                } catch (...) {
                    code = 2;
                }
            }
            return code;
        });
        char c = 0;
        const bool running = program.Talk().Receive(c);
        if (running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            ::kill(program.Pid(), SIGKILL);
        }
        const int ended = program.Wait();
        ASSERT_TRUE(running) << "New Test did not start: ended " << ended;
        const bool killed = ended == ot::testsupport::ChildProcess::kKilled;
        ASSERT_TRUE(killed || ended == 3) << "ended " << ended;
        if (!killed) ++endedFirst;

        const Outcome o = OpenAndCarryOn();
        ++tried;
        const std::vector<std::string> excluded = Excluded(site, logFrom);
        EXPECT_TRUE(excluded.empty()) << "requested although robots.txt excludes it: " << excluded.front();
        EXPECT_EQ(Describe(o.stored), Describe(whole.stored)) << "state " << o.state;
        EXPECT_EQ(Describe(o.shown), Describe(whole.stored)) << "the counters of the continued run";
        std::vector<std::string> missing, extra;
        std::set_difference(whole.rows.begin(), whole.rows.end(), o.rows.begin(), o.rows.end(),
                            std::back_inserter(missing));
        std::set_difference(o.rows.begin(), o.rows.end(), whole.rows.begin(), whole.rows.end(),
                            std::back_inserter(extra));
        EXPECT_TRUE(missing.empty() && extra.empty())
            << missing.size() << " rows missing (first: " << (missing.empty() ? "" : missing.front()) << "), "
            << extra.size() << " rows more (first: " << (extra.empty() ? "" : extra.front()) << ")";
        if (excluded.empty() && o.stored == whole.stored && o.shown == whole.stored && o.rows == whole.rows)
            ++right;
    }
    std::printf("A run of %lld ms killed at %d instants of its first second (%d of them after its end), then "
                "continued: %d ended with the uninterrupted totals (%s)\n",
                static_cast<long long>(wholeMs), tried, endedFirst, right, Describe(whole.stored).c_str());
}

} // namespace
