/*
 * Tests how TCFGDataModule::InitProcData prepares a run against an in-memory store. It turns
 * configured start, credential and skip URLs into home sites, credentials and exclusions, writes a
 * URLs row and a Site row for each start URL, and loads counters, state and elapsed time into the
 * display. FakeStore records every write, and failOn names one operation that should fail. The
 * tests check that the store ends closed and the hourglass off after success or failure, that each
 * failure leaves one message or none, and that preparing twice adds nothing.
 */
#include <gtest/gtest.h>

#include <map>

#include "engine/cfgdata.h"
#include "engine/msgs.h"
#include "engine/rundatastore.h"
#include "engine/rundisplay.h"
#include "engine/tests/url_records.h"
#include "engine/urlparse.h"
#include "platform/kernel/exception.h"

using namespace ot;

namespace ot {
// Lets gtest print an Exclusion, with its fields joined by '|', when an EXPECT_EQ on Exclusion
// values fails.
void PrintTo(const Exclusion& e, std::ostream* os) {
    *os << "{" << e.Service << "|" << e.Host << "|" << e.IP << "|" << e.Port << "|" << e.Path << "|"
        << e.WildCards << "|" << e.FromRobot << "}";
}
} // namespace ot

namespace {

// Keeps URLs, Site and Exclude rows in memory; a named operation can be made to fail.
class FakeStore : public IRunDataStore {
public:
    // Holds the UpdateSiteTable arguments as received, so tested and doTest show what InitProcData
    // passed in.
    struct SiteRow {
        int32_t page, ref;
        std::string refType, refURL, refDesc;
        bool tested, doTest;
    };
    // Maps each URL to its link number, counted from 1 in insertion order.
    std::map<std::string, int32_t> urls;
    std::vector<SiteRow> site;
    std::vector<Exclusion> excludes;
    // GetCount reads this with operator[], so a counter never set reads as 0.
    std::map<RunCounter, int32_t> counts;
    std::string state = "New";
    int32_t h = 0, m = 0, s = 0;
    // Holds the name of the operation to fail; when it is empty, nothing fails.
    std::string failOn;
    bool closed = false;

    // For example, the first call with "" gives link 1 and added true, and a repeat of that URL
    // gives link 1 and added false.
    bool UpdateRawURL(const std::string& url, int32_t& link, bool& added) override {
        if (failOn == "UpdateRawURL") return false;
        auto it = urls.find(url);
        added = it == urls.end();
        // urls.size() is evaluated before the insert, so an empty map gives link 1.
        if (added) it = urls.emplace(url, int32_t(urls.size()) + 1).first;
        link = it->second;
        return true;
    }
    bool UpdateSiteTable(int32_t page, const std::string& refType, const std::string& refURL, int32_t ref,
                         const std::string& refDesc, bool, int32_t& refCount, bool& tested,
                         bool& doTest) override {
        site.push_back({page, ref, refType, refURL, refDesc, tested, doTest});
        // Every Site row reports a reference count of 1.
        refCount = 1;
        return true;
    }
    bool InsertIntoExclude(const Exclusion& e) override {
        excludes.push_back(e);
        return true;
    }
    // Only reports success or failure; it removes nothing.
    bool DropUnfinishedPages() override { return failOn != "DropUnfinishedPages"; }
    bool GetCount(RunCounter c, int32_t& count) override {
        if (failOn == "GetCount") return false;
        count = counts[c];
        return true;
    }
    bool GetState(std::string& st) override {
        st = state;
        return true;
    }
    bool GetElapsedTime(int32_t& hh, int32_t& mm, int32_t& ss) override {
        // Throws instead of returning false, which exercises the path that turns an exception into
        // the module's error text.
        if (failOn == "GetElapsedTime") throw plat::EConvertError("'x' is not a valid integer value");
        hh = h;
        mm = m;
        ss = s;
        return true;
    }
    void CloseAndFree() override { closed = true; }
};

class InitProcDataTest : public ::testing::Test {
protected:
    TCFGDataModule data;
    FakeStore store;
    HeadlessRunDisplay display;
    RecordingMessageSink sink;
    // Declared after sink, so the scope is built after it and destroyed before it, and messages go
    // to sink for the whole test.
    ScopedMessageSink scope{&sink};

    bool Init() { return data.InitProcData(store, &display); }
};

} // namespace

TEST_F(InitProcDataTest, BuildsTablesRowsAndLoadsCounters) {
    // The second entry carries an ID and password after tabs, so it also yields Credentials[1].
    data.StartURLs = {"http://www.a.com/index.htm", "http://10.0.0.1:8080/app/\tuser\tc2VjcmV0"}; // "secret"
    data.IDPWURLs = {"http://www.a.com/private/\tbob\tcHc="};                                     // "pw"
    data.SkipURLs = {"HTTP://WWW.A.com/cgi-bin/x.pl", "http://*.ads.com/*", "www.b.com/page.htm#n",
                     "http://a/p?q=1"};
    // With the proxy on, ProxyID and ProxyPW become ProxyCredential.
    data.UseProxy = true;
    data.ProxyID = "pu";
    data.ProxyPW = "pp";
    store.counts[RunCounter::Unique] = 3;
    store.counts[RunCounter::Warnings] = 7;
    store.state = "Running";
    store.h = 1;
    store.m = 2;
    store.s = 3;
    ASSERT_TRUE(Init());
    EXPECT_TRUE(sink.Entries().empty());

    ASSERT_EQ(data.HomeSites.size(), 2u);
    EXPECT_EQ(data.HomeSites[0].Host, "www.a.com");
    EXPECT_EQ(data.HomeSites[0].File, "index.htm");
    EXPECT_EQ(data.HomeSites[1].IP, "10.0.0.1");
    EXPECT_EQ(data.HomeSites[1].Port, ":8080");
    EXPECT_EQ(data.HomeSites[1].Path, "/app/");

    // Credentials from IDPWURLs come first, followed by those from start URLs.
    ASSERT_EQ(data.Credentials.size(), 2u);
    EXPECT_EQ(data.Credentials[0].Path, "/private/");
    EXPECT_EQ(data.Credentials[0].PW, "pw");
    EXPECT_EQ(data.Credentials[0].Base64, MakeBasicCredential("bob", "pw"));
    EXPECT_EQ(data.Credentials[1].IP, "10.0.0.1");
    EXPECT_EQ(data.Credentials[1].Path, "/app/");
    EXPECT_EQ(data.Credentials[1].PW, "secret");
    EXPECT_EQ(data.ProxyCredential, MakeBasicCredential("pu", "pp"));

    // The referrer row first, then one row and one Site row per starting URL.
    ASSERT_EQ(store.urls.size(), 3u);
    // The referrer "" takes link 1, so both Site rows have page 1 and the start URLs take links 2
    // and 3.
    EXPECT_EQ(store.urls[""], 1);
    ASSERT_EQ(store.site.size(), 2u);
    EXPECT_EQ(store.site[0].page, 1);
    EXPECT_EQ(store.site[0].refType, "Start URL");
    EXPECT_EQ(store.site[0].refDesc, "Starting URL");
    EXPECT_EQ(store.site[1].refURL, "http://10.0.0.1:8080/app/");
    EXPECT_TRUE(store.site[1].doTest);
    EXPECT_FALSE(store.site[1].tested);

    // Skip entries: parsed into lower-case service and host; a pattern (a "?" included)
    // is kept whole; an entry without a scheme is still recorded.
    const auto ex = data.Exclusions();
    ASSERT_EQ(ex->size(), 4u);
    // The scheme and host are lower-cased and the path keeps its case.
    EXPECT_EQ((*ex)[0], (Exclusion{"http://", "www.a.com", "", "", "/cgi-bin/x.pl", false, false}));
    EXPECT_EQ((*ex)[1], (Exclusion{"", "", "", "", "http://*.ads.com/*", true, false}));
    EXPECT_EQ((*ex)[2].Service, "");
    EXPECT_EQ((*ex)[2].Path, "www.b.com/page.htm#n");
    EXPECT_EQ((*ex)[3], (Exclusion{"", "", "", "", "http://a/p?q=1", true, false}));
    // The rows written to the store match the in-memory list in content and order.
    EXPECT_EQ(store.excludes, *ex);

    EXPECT_EQ(data.Counter(RunCounter::Unique), 3);
    EXPECT_EQ(data.Counter(RunCounter::Warnings), 7);
    // The elapsed time is shown as H:MM:SS, so 1, 2, 3 becomes "1:02:03".
    EXPECT_EQ(data.GetElapsedTime(), "1:02:03");
    // A stored state of "Running" means the earlier run never finished, so the panel shows it as
    // aborted.
    EXPECT_EQ(display.StatusPanel(1), "Aborted test");
    EXPECT_EQ(display.StatusPanel(0), "");
    EXPECT_FALSE(display.Hourglass());
    EXPECT_TRUE(store.closed);
}

// The entry is matched as a prefix of the whole URL, fragment included: "#sec2" starts with
// "#sec", while "page.htm" and "#se" are shorter and do not match.
TEST_F(InitProcDataTest, ASkipEntryWithANameExcludesExactlyItsPrefix) {
    data.SkipURLs = {"http://h/page.htm#sec"};
    ASSERT_TRUE(Init());
    TobURLParse parser;
    URLRecord a = RecordFor("http://h/page.htm#sec2"), b = RecordFor("http://h/page.htm"),
              c = RecordFor("http://h/page.htm#se");
    EXPECT_TRUE(parser.CheckSkipURL(a, data));
    EXPECT_FALSE(parser.CheckSkipURL(b, data));
    EXPECT_FALSE(parser.CheckSkipURL(c, data));
}

TEST_F(InitProcDataTest, StatesShownInThePanel) {
    const std::pair<const char*, const char*> cases[] = {{"InProgress", "Test in progress"},
                                                         {"Running", "Aborted test"},
                                                         {"Finished", "Finished"},
                                                         {"New", "New"}};
    // Every case reuses the same module, store and display, so this also checks that the panel
    // changes on a repeated Init.
    for (const auto& [state, shown] : cases) {
        store.state = state;
        ASSERT_TRUE(Init());
        EXPECT_EQ(display.StatusPanel(1), shown);
    }
}

TEST_F(InitProcDataTest, ContinuedRunKeepsAddedEntriesOnce) {
    data.StartURLs = {"http://h/"};
    data.SkipURLs = {"http://h/x/"};
    // This exclusion equals the one parsed from SkipURLs and must be kept only once; the robots
    // exclusion below it keeps second place.
    data.AddExclusion(Exclusion{"http://", "h", "", "", "/x/", false, false}); // same as configured
    data.AddExclusion(Exclusion{"http://", "h", "", "", "/robots-only/", false, true});
    data.Credentials = {CredentialEntry{"http://", "h", "", "", "/a/", "id", "pw", "x\r\n"}};
    ASSERT_TRUE(Init());
    // On this call the fake reports the start URL as already present (added false), and only one
    // Site row results.
    ASSERT_TRUE(Init()); // a second preparation changes nothing
    const auto ex = data.Exclusions();
    ASSERT_EQ(ex->size(), 2u);
    EXPECT_TRUE((*ex)[1].FromRobot);
    ASSERT_EQ(data.Credentials.size(), 1u);
    EXPECT_EQ(store.site.size(), 1u); // the start URL's Site row is made once
}

TEST_F(InitProcDataTest, FailuresEndTheLoadWithAMessage) {
    // Each row gives the configured lists, the store operation to fail, and the one message
    // expected.
    const struct {
        std::vector<std::string> start, skip, idpw;
        std::string failOn;
        std::string message; // "" when the store reported it itself
    } cases[] = {
        {{"ftp://h/"},
         {},
         {},
         "",
         "Error setting up http starting URLs: Cannot check \"ftp:\" - not supported"},
        {{"http://@h/"},
         {},
         {},
         "",
         "Error setting up http starting URLs: The host portion of this URL is bad"},
        {{}, {""}, {}, "", "Error setting up http starting URLs: "},
        {{}, {}, {"http://h/"}, "", "Error setting up http starting URLs: http://h/"},
        {{}, {}, {"http://h/\tid"}, "", "Error setting up http starting URLs: http://h/"},
        {{}, {}, {"http://h/\t\tcHc="}, "", "Error setting up http starting URLs: http://h/"},
        {{},
         {},
         {"h/\tid\tcHc="},
         "",
         "Error setting up http starting URLs: Scheme (such as http://) not found in URL"},
        {{"http://h/"}, {}, {}, "UpdateRawURL", ""},
        {{"http://h/"}, {}, {}, "DropUnfinishedPages", ""},
        {{"http://h/"}, {}, {}, "GetCount", ""},
        {{"http://h/"},
         {},
         {},
         "GetElapsedTime",
         "An error occurred in the module CFGDataModule\r\nin function InitProcData\r\nThe error message "
         "is\r\n'x' "
         "is not a valid integer value\r\nThe attempted operation was terminated."},
    };
    // Each case gets a fresh module and store, and the sink is cleared, so no case sees what an
    // earlier one left.
    for (const auto& c : cases) {
        TCFGDataModule d;
        FakeStore st;
        d.StartURLs = c.start;
        d.SkipURLs = c.skip;
        d.IDPWURLs = c.idpw;
        st.failOn = c.failOn;
        sink.Clear();
        // c.message is streamed to identify the case when the expectation fails.
        EXPECT_FALSE(d.InitProcData(st, &display)) << c.message;
        EXPECT_TRUE(st.closed);
        EXPECT_FALSE(display.Hourglass());
        const auto entries = sink.Entries();
        // For a failure inside the store, InitProcData itself adds no message.
        if (c.message.empty()) {
            EXPECT_TRUE(entries.empty());
        } else {
            ASSERT_EQ(entries.size(), 1u) << c.message;
            EXPECT_EQ(entries[0].text, c.message);
        }
    }
}
