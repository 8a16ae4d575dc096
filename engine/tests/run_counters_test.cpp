// Runs whose threads meet in awkward orders: every reference is counted once, whatever the
// order in which the workers and the scheduler finish.
//
// The cases run a few times here; scripts/repeat_runs.sh runs them many times over.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "engine/runlock.h"
#include "engine/tests/support/run_fixture.h"

using namespace ot;
using namespace ot::testsupport;

namespace {

HttpResponse Html(const std::string& body) {
    return HttpResponse::Ok(body, "text/html");
}

class InterleavedRunTest : public StoredRunTest {
protected:
    // Whether url's row holds a result, read under the run's database mutex as a worker
    // reads it.
    bool HasResult(const std::string& url) {
        RunLock lock(&display, RunLock::Database);
        int32_t link = 0;
        bool added = false;
        URLRecord rec;
        return RunStore().UpdateRawURL(url, link, added) && RunStore().GetURLRecord(0, link, rec) &&
               rec.ResultType != rtNotTested;
    }
};

} // namespace

// Page b.htm links c.txt, then u.txt four times (three times alike, once with another
// text); a.htm may link u.txt once. The test of u.txt is held until b.htm has stored its
// first link to it; then b.htm's parse is held until u.txt has its result, so its later
// links meet a reference still waiting for the scheduler to a URL already tested. With a.htm's
// link, b.htm's first one waits until a.htm's is stored, so that u.txt is tested through
// a.htm's reference; without it, through b.htm's own first one. Every run ends with nothing
// left, and the counters equal a recount of the stored rows.
TEST_P(InterleavedRunTest, RepeatedLinksAreCountedOnceWhateverTheOrder) {
    for (int32_t slots : {2, 3, 4}) {
        for (bool otherReferrer : {true, false}) {
            SCOPED_TRACE("slots " + std::to_string(slots) + (otherReferrer ? ", a.htm links u.txt" : ""));
            Fresh();
            ScriptedHttpServer home("127.0.0.1");
            const std::string H = "http://home.test:" + std::to_string(home.Port());
            const std::string U = H + "/u.txt";

            std::mutex m;
            std::condition_variable cv;
            bool linkedFromA = false, firstLinkStored = false;
            int linksOnB = 0;
            bool metInOrder = false; // u.txt had its result before b.htm's second link to it
            const auto waitFor = [&](const bool& flag) {
                std::unique_lock<std::mutex> lock(m);
                cv.wait_for(lock, std::chrono::seconds(10), [&] { return flag; });
            };
            const auto set = [&](bool& flag) {
                {
                    std::lock_guard<std::mutex> lock(m);
                    flag = true;
                }
                cv.notify_all();
            };
            home.Route("/index.htm", Html(Page("Home", R"(<a href="a.htm">a</a> <a href="b.htm">b</a>)")));
            home.Route("/a.htm", Html(Page("A", otherReferrer ? R"(<a href="u.txt">u</a>)" : "none")));
            home.Route("/b.htm", Html(Page("B", R"(<a href="c.txt">c</a> <a href="u.txt">u</a>
<a href="u.txt">u</a> <a href="u.txt">again</a> <a href="u.txt">u</a>)")));
            home.SetFallback([&](const HttpRequest& r) {
                if (r.Target == "/u.txt") waitFor(firstLinkStored);
                if (r.Target == "/robots.txt") return HttpResponse::Plain(404, "Not Found");
                return HttpResponse::Ok("text", "text/plain");
            });
            timing.ReferenceStored = [&](const std::string& page, const std::string& url) {
                if (page == H + "/a.htm") set(linkedFromA);
                if (page != H + "/b.htm") return;
                if (url == H + "/c.txt" && otherReferrer) waitFor(linkedFromA);
                if (url != U || ++linksOnB != 1) return;
                set(firstLinkStored);
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!(metInOrder = HasResult(U)) && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            };
            rd.StartURLs = {H + "/index.htm"};
            rd.MaxConnections = slots;
            RunToEnd();

            EXPECT_TRUE(metInOrder) << "the threads did not meet in the order the test sets up";
            EXPECT_EQ(home.CountFor("/u.txt"), 1u);
            EXPECT_EQ(rd.Counter(RunCounter::Left), 0);
            const int32_t references = 1 + 2 + (otherReferrer ? 1 : 0) + 5;
            EXPECT_EQ(rd.Counter(RunCounter::Checked), references);
            EXPECT_EQ(rd.Counter(RunCounter::Good), references);
            for (const SiteRecord& row : Stored().SiteRows())
                EXPECT_TRUE(row.Tested && !row.DoTest) << row.RefURL << " " << row.RefDesc;
            ExpectCountersMatchRecount();
            master.reset();
            display.TestFinished = false;
            timing.ReferenceStored = nullptr;
        }
    }
}

// loop1.htm and loop2.htm redirect to each other. The worker of loop1.htm is held after it
// has stored its reference to loop2.htm, its own redirect not yet recorded, until loop2.htm
// has its result: the worker of loop2.htm meets the other end of the loop still in flight,
// and breaks the loop there.
TEST_P(InterleavedRunTest, RedirectLoopIsBrokenWhenBothEndsAreTestedAtOnce) {
    ScriptedHttpServer home("127.0.0.1");
    const std::string H = "http://home.test:" + std::to_string(home.Port());
    home.Route("/robots.txt", HttpResponse::Plain(404, "Not Found"));
    home.Route("/index.htm", Html(Page("Home", R"(<a href="loop1.htm">loop</a>)")));
    home.Route("/loop1.htm", HttpResponse::Redirect(302, "loop2.htm"));
    home.Route("/loop2.htm", HttpResponse::Redirect(302, H + "/loop1.htm"));
    bool metInOrder = false; // loop2.htm had its result while loop1.htm's was not recorded
    timing.ReferenceStored = [&](const std::string& page, const std::string& url) {
        if (page != H + "/loop1.htm" || url != H + "/loop2.htm") return;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(metInOrder = HasResult(url)) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    rd.StartURLs = {H + "/index.htm"};
    rd.MaxConnections = 2;
    RunToEnd();

    EXPECT_TRUE(metInOrder) << "the threads did not meet in the order the test sets up";
    const URLRecord& l1 = Row(H + "/loop1.htm");
    const URLRecord& l2 = Row(H + "/loop2.htm");
    EXPECT_EQ(l1.ResultType, rtRedirected) << l1.ResultCode;
    EXPECT_EQ(l2.ResultCode, " 2011");
    EXPECT_EQ(l2.ResultType, rtBroken);
    EXPECT_EQ(home.CountFor("/loop1.htm"), 1u);
    EXPECT_EQ(rd.Counter(RunCounter::Left), 0);
    ExpectCountersMatchRecount();
    timing.ReferenceStored = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Tables, InterleavedRunTest, ::testing::Values(StoreKind::Memory, StoreKind::File),
                         StoreKindName);
