// The worker's requests and the scheduler's pure rules: header sets, the request text,
// the home-site rule, and one URL handled by a worker alone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/masterthread.h"
#include "engine/tests/support/run_fixture.h"
#include "engine/testthread.h"

using namespace ot;
using namespace ot::testsupport;

namespace {

URLRecord Url(const std::string& host, const std::string& ip, const std::string& port,
              const std::string& path, const std::string& file, const std::string& query = "") {
    URLRecord u;
    u.Service = "http://";
    u.Host = host;
    u.IP = ip;
    u.Port = port;
    u.Path1 = path;
    u.File = file;
    u.Query = query;
    u.CheckedRobot = true;
    u.Method = "-";
    return u;
}

class WorkerTest : public RunTest {
protected:
    std::string Request(const URLRecord& u) {
        slot.URL = u;
        std::string h1, h2;
        MakeHeaderSets(rd, h1, h2);
        worker.Setup(&slot, h1, &store, &rd, h2, &display, timing);
        worker.Reset();
        const std::string rest = worker.BuildRequest();
        return worker.Method() + rest;
    }

    // Runs the slot's URL on a worker and waits until it is done.
    void Test(TTestThread& w) {
        std::string h1, h2;
        MakeHeaderSets(rd, h1, h2);
        display.SetMutexes(std::make_shared<plat::Mutex>(), std::make_shared<plat::Mutex>());
        w.Setup(&slot, h1, &store, &rd, h2, &display, timing);
        w.Reset();
        slot.Done = false;
        w.Go();
        for (int i = 0; i < 6000 && !slot.Done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(slot.Done.load());
        w.End();
    }
    void Test() { Test(worker); }

    // Tests base + path of a server on 127.0.0.1 on a worker of its own and stores the
    // result as the scheduler would.
    URLRecord TestStored(const ScriptedHttpServer& server, const std::string& path, const std::string& file) {
        const std::string port = ":" + std::to_string(server.Port());
        slot.URL = Url("", "127.0.0.1", port, path, file);
        slot.URL.Part1 = "http://127.0.0.1" + port + path + file;
        bool added = false;
        EXPECT_TRUE(store.UpdateRawURL(slot.URL.Part1, slot.URL.URLLink, added));
        TTestThread w;
        Test(w);
        EXPECT_TRUE(store.UpdateURLRecord(slot.URL));
        return slot.URL;
    }

    TSlot slot;
    TTestThread worker;
};

} // namespace

TEST(HeaderSets, EachRequestFormatHasItsTwoBlocks) {
    TCFGDataModule rd;
    std::string h1, h2;
    rd.EmailHeader = "me@example.com";
    MakeHeaderSets(rd, h1, h2);
    EXPECT_EQ(h1, "Accept: */*\r\n");
    EXPECT_EQ(h2, "User-Agent: OrbisTarnel/3.0 alpha 15 (me@example.com)\r\n\r\n");
    rd.Anonymous = true;
    MakeHeaderSets(rd, h1, h2);
    EXPECT_EQ(h2, "User-Agent: OrbisTarnel/3.0 alpha 15\r\n\r\n");
    rd.RequestFormat = RequestFormatKind::IE;
    MakeHeaderSets(rd, h1, h2);
    EXPECT_EQ(h1,
              "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
              "*/*\r\nAccept-Language: en-us\r\n");
    EXPECT_EQ(h2, "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)\r\n\r\n");
    rd.RequestFormat = RequestFormatKind::Netscape;
    MakeHeaderSets(rd, h1, h2);
    EXPECT_EQ(h1, "User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.7.2) Gecko/20040804 "
                  "Netscape/7.2 (ax)\r\n");
    EXPECT_EQ(h2, "Accept: text/xml,application/xml,application/xhtml+xml,text/html;q=0.9,text/plain;q=0.8,"
                  "image/png,*/*;q=0.5\r\nAccept-Language: en-us,en;q=0.5\r\nAccept-Charset: "
                  "ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n\r\n");
}

TEST_F(WorkerTest, RequestTexts) {
    struct Case {
        const char* what;
        URLRecord url;
        std::string referrer;
        std::string expected;
    } cases[] = {
        {"port 80 is left out of the Host header, blanks of the query go out encoded, no anchor",
         Url("h.test", "", ":80", "/a/", "b.htm", "?q=a b#frag"), "http://h.test/",
         "HEAD /a/b.htm?q=a%20b HTTP/1.0\r\nAccept: */*\r\nHost: h.test\r\nReferer: http://h.test/\r\n"
         "Connection: close\r\nUser-Agent: OrbisTarnel/3.0 alpha 15\r\n\r\n"},
        {"another port is written; an address without a name names itself",
         Url("", "10.1.2.3", ":8080", "/", ""), " ",
         "HEAD / HTTP/1.0\r\nAccept: */*\r\nHost: 10.1.2.3:8080\r\nConnection: close\r\n"
         "User-Agent: OrbisTarnel/3.0 alpha 15\r\n\r\n"},
        {"the user ID and password of the referring page's URL never go out (a password may hold "
         "'@'), an '@' after the host stays",
         Url("o.test", "", "", "/", "x.htm"), "http://id:p@ss@h.test:81/a@b/?c@d",
         "HEAD /x.htm HTTP/1.0\r\nAccept: */*\r\nHost: o.test\r\nReferer: http://h.test:81/a@b/?c@d\r\n"
         "Connection: close\r\nUser-Agent: OrbisTarnel/3.0 alpha 15\r\n\r\n"},
        {"nor those of a referrer without a path", Url("o.test", "", "", "/", "x.htm"), "http://id:pw@h.test",
         "HEAD /x.htm HTTP/1.0\r\nAccept: */*\r\nHost: o.test\r\nReferer: http://h.test\r\n"
         "Connection: close\r\nUser-Agent: OrbisTarnel/3.0 alpha 15\r\n\r\n"},
    };
    rd.Anonymous = true;
    for (auto& c : cases) {
        c.url.Referrer = c.referrer;
        EXPECT_EQ(Request(c.url), c.expected) << c.what;
    }

    // A host known to answer only GET is asked with GET; a host not checked yet is asked
    // for its robots.txt.
    URLRecord get = Url("h.test", "", "", "/", "x.htm");
    get.Method = "GET";
    EXPECT_EQ(Request(get).rfind("GET /x.htm HTTP/1.0\r\n", 0), 0u);
    URLRecord robots = Url("h.test", "", "", "/", "x.htm");
    robots.CheckedRobot = false;
    EXPECT_EQ(Request(robots).rfind("GET /robots.txt HTTP/1.0\r\n", 0), 0u);
}

// A URL written with a user ID and password ("http://id:p:w@h.test/x.htm") is asked with
// them, unless a configured entry is for it; its robots.txt request goes without.
TEST_F(WorkerTest, UserIDAndPasswordOfTheURLItself) {
    rd.Anonymous = true;
    URLRecord own = Url("h.test", "", "", "/", "x.htm");
    own.UserID = "id";
    own.PW = "p:w";
    const std::string ownLine = "Authorization: Basic aWQ6cDp3\r\n"; // id:p:w
    EXPECT_EQ(Request(own), "HEAD /x.htm HTTP/1.0\r\nAccept: */*\r\nHost: h.test\r\n" + ownLine +
                                "Connection: close\r\nUser-Agent: OrbisTarnel/3.0 alpha 15\r\n\r\n");

    URLRecord robots = own;
    robots.CheckedRobot = false;
    EXPECT_EQ(Request(robots).find("Authorization"), std::string::npos);

    rd.Credentials = {
        CredentialEntry{"http://", "h.test", "", "", "/", "cfg", "pw", MakeBasicCredential("cfg", "pw")}};
    const std::string withConfigured = Request(own);
    EXPECT_NE(withConfigured.find("Authorization: Basic " + MakeBasicCredential("cfg", "pw")),
              std::string::npos);
    EXPECT_EQ(withConfigured.find(ownLine), std::string::npos);
}

TEST_F(WorkerTest, RequestsThroughTheProxy) {
    rd.Anonymous = true;
    rd.UseProxy = true;
    rd.ProxyHost = "proxy.test";
    rd.ProxyPort = ":3128";
    rd.ProxyID = "u";
    rd.ProxyPW = "p";
    rd.MakeProxyCredential();
    rd.ProxyNo = {"direct.test"};
    URLRecord robots = Url("h.test", "", ":81", "/", "x.htm");
    robots.CheckedRobot = false;
    EXPECT_EQ(Request(robots),
              "GET http://h.test:81/robots.txt HTTP/1.0\r\nAccept: */*\r\nHost: h.test:81\r\n"
              "Proxy-Authorization: Basic dTpw\r\nProxy-Connection: close\r\n"
              "User-Agent: OrbisTarnel/3.0 alpha 15\r\n\r\n");
    EXPECT_TRUE(worker.UsesProxy());
    EXPECT_EQ(
        Request(Url("", "10.0.0.9", "", "/d/", "x.htm")).rfind("GET http://10.0.0.9/d/x.htm HTTP/1.0\r\n", 0),
        0u);
    EXPECT_EQ(Request(Url("direct.test", "", "", "/", "x.htm")).rfind("HEAD /x.htm HTTP/1.0\r\n", 0), 0u);
    EXPECT_FALSE(worker.UsesProxy());
}

TEST(HomeSite, RuleOfEachTestType) {
    TCFGDataModule rd;
    rd.HomeSites = {{"h.test", "", "", "/site/", "index.htm", "", ""},
                    {"h.test", "", "", "/site/", "second.htm", "", ""},
                    {"", "10.0.0.1", ":8080", "/", "", "", ""}};
    struct Case {
        URLRecord url;
        bool normal, startPages;
    } cases[] = {
        {Url("h.test", "", "", "/site/", "index.htm"), true, true},
        {Url("h.test", "", ":80", "/site/", "second.htm"), true, true},
        {Url("h.test", "", "", "/site/sub/", "x.htm"), true, false},
        {Url("h.test", "", "", "/", "x.htm"), false, false},
        {Url("h.test", "", ":81", "/site/", "index.htm"), false, false},
        {Url("other.test", "", "", "/site/", "index.htm"), false, false},
        {Url("", "10.0.0.1", ":8080", "/", "y.htm"), true, false},
        {Url("", "10.0.0.2", ":8080", "/", "y.htm"), false, false},
    };
    for (const Case& c : cases) {
        rd.TestType = TestTypeKind::Normal;
        EXPECT_EQ(CheckHomeSite(c.url, rd), c.normal) << c.url.Host << c.url.IP << c.url.Path1 << c.url.File;
        rd.TestType = TestTypeKind::StartPages;
        EXPECT_EQ(CheckHomeSite(c.url, rd), c.startPages)
            << c.url.Host << c.url.IP << c.url.Path1 << c.url.File;
    }
    URLRecord ftp = Url("h.test", "", "", "/site/", "index.htm");
    ftp.Service = "ftp://";
    EXPECT_FALSE(CheckHomeSite(ftp, rd));
}

// A failure stored for the host answers the URL without a request, with its code padded.
TEST_F(WorkerTest, StoredHostFailureIsBrokenWithoutRequest) {
    ScriptedHttpServer home("127.0.0.1");
    slot.URL = Url("", "127.0.0.1", ":" + std::to_string(home.Port()), "/", "a.htm");
    slot.URL.Method = "2001,Cannot connect to host";
    Test();
    EXPECT_EQ(slot.URL.ResultCode, " 2001");
    EXPECT_EQ(slot.URL.ResultMsg, "Cannot connect to host");
    EXPECT_EQ(slot.URL.ResultType, rtBroken);
    EXPECT_EQ(home.RequestCount(), 0u);
    EXPECT_EQ(display.GridRow(0)[int(GridCell::Status)], "Broken");
}

// Bytes a request line cannot carry, and those browsers encode (in the path '"', '<', '>',
// '`', '{', '}'; in the query '"', '<', '>', "'"), go out percent-encoded, an existing %XX as
// it is; the URL keeps them as found.
TEST_F(WorkerTest, UnsafeBytesOfTheURLAreEncodedOnTheWire) {
    ScriptedHttpServer home("127.0.0.1");
    const std::string wire = "/caf%E9%20d/%22%3Ca%3E%60%7Bb%7D/x%01y.htm?q=%FC%09%7F%25%22%3C%3E%27`{}";
    home.Route(wire, HttpResponse::Ok("x", "image/gif"));
    slot.URL = Url("", "127.0.0.1", ":" + std::to_string(home.Port()), "/caf\xE9 d/\"<a>`{b}/", "x\x01y.htm",
                   "?q=\xFC\t\x7F%25\"<>'`{}#ab\xE9");
    slot.URL.Referrer = "http://127.0.0.1/\xE9\r\nX: y";
    Test();
    EXPECT_EQ(slot.URL.ResultType, rtGood) << slot.URL.ResultCode << slot.URL.ResultMsg;
    ASSERT_EQ(home.RequestCount(), 1u);
    const HttpRequest sent = home.Log()[0];
    EXPECT_EQ(sent.Target, wire);
    EXPECT_EQ(sent.Header("Referer"), "http://127.0.0.1/%E9%0D%0AX:%20y");
    EXPECT_EQ(sent.Header("X"), "");
    EXPECT_EQ(slot.URL.Path1, "/caf\xE9 d/\"<a>`{b}/");
    EXPECT_EQ(slot.URL.Query, "?q=\xFC\t\x7F%25\"<>'`{}#ab\xE9");
}

// A redirect stores its target as a reference of the redirecting URL, resolved against it.
TEST_F(WorkerTest, RedirectBecomesAReferenceOfItsURL) {
    ScriptedHttpServer home("127.0.0.1");
    home.Route("/dir/old.htm", HttpResponse::Redirect(302, "../new.htm"));
    const std::string base = "http://127.0.0.1:" + std::to_string(home.Port());
    int32_t link = 0;
    bool added = false;
    ASSERT_TRUE(store.UpdateRawURL(base + "/dir/old.htm", link, added));
    slot.URL = Url("", "127.0.0.1", ":" + std::to_string(home.Port()), "/dir/", "old.htm");
    slot.URL.URLLink = link;
    slot.Site.RefType = "<IMG SRC";
    Test();
    EXPECT_EQ(slot.URL.ResultType, rtRedirected);
    EXPECT_EQ(slot.URL.ResultMsg, "Found(New location: ../new.htm)");
    ASSERT_NE(store.FindURL(base + "/new.htm"), 0);
    bool found = false;
    for (const auto& row : store.SiteRows())
        if (row.URLLink == link && row.RefURL == "../new.htm") {
            found = true;
            EXPECT_EQ(row.RefType, "<IMG SRC");
            EXPECT_EQ(row.RefDesc, ("Redirection of " + base + "/dir/old.htm").substr(0, 80));
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(rd.Counter(RunCounter::Left), 1);
}

// A redirect back into its own chain is broken with a code of its own, whatever URL of
// the chain is tested last; a chain that ends elsewhere stays a chain of redirects.
TEST_F(WorkerTest, RedirectLoopIsBroken) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> hops; // file -> location, tested in order
        bool loop;                                             // the last test closes a loop
    };
    const Case cases[] = {
        {"to itself", {{"a.htm", "a.htm"}}, true},
        {"there and back", {{"a.htm", "/d/b.htm"}, {"b.htm", "a.htm"}}, true},
        {"three steps", {{"a.htm", "b.htm"}, {"b.htm", "c.htm"}, {"c.htm", "/d/a.htm"}}, true},
        {"tested from the middle", {{"b.htm", "c.htm"}, {"a.htm", "b.htm"}, {"c.htm", "a.htm"}}, true},
        {"a chain without a loop", {{"a.htm", "b.htm"}, {"b.htm", "c.htm"}}, false},
    };
    for (const Case& c : cases) {
        store = MemoryTestStore(&display);
        ScriptedHttpServer home("127.0.0.1");
        for (const auto& [file, location] : c.hops)
            home.Route("/d/" + file, HttpResponse::Redirect(302, location));
        for (size_t i = 0; i < c.hops.size(); ++i) {
            const size_t sites = store.SiteRows().size();
            const URLRecord u = TestStored(home, "/d/", c.hops[i].first);
            const bool closes = c.loop && i + 1 == c.hops.size();
            EXPECT_EQ(u.ResultType, closes ? rtBroken : rtRedirected) << c.what << " " << i;
            if (closes) {
                EXPECT_EQ(u.ResultCode, " 2011") << c.what;
                EXPECT_EQ(u.ResultMsg,
                          "Redirect loop - the new location leads back to a URL of its own redirects"
                          "(New location: " +
                              c.hops[i].second + ")")
                    << c.what;
                EXPECT_EQ(store.SiteRows().size(), sites) << c.what; // no reference into the loop
            } else {
                EXPECT_EQ(u.ResultCode, "  302") << c.what << " " << i;
                EXPECT_EQ(store.SiteRows().size(), sites + 1) << c.what << " " << i;
            }
        }
    }
}

// Asked to stop while it waits for an answer, the worker gives the URL up.
TEST_F(WorkerTest, StopRequestGivesUp) {
    ScriptedHttpServer home("127.0.0.1");
    HttpResponse stall = HttpResponse::Ok("x");
    stall.NeverAnswer = true;
    home.Route("/a.htm", stall);
    slot.URL = Url("", "127.0.0.1", ":" + std::to_string(home.Port()), "/", "a.htm");
    std::thread stopper([&] {
        for (int i = 0; i < 3000 && home.RequestCount() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        slot.StopRequest = true;
    });
    Test();
    stopper.join();
    EXPECT_EQ(slot.URL.ResultCode, "NOT DONE");
    EXPECT_EQ(display.GridRow(0)[int(GridCell::Status)], "Not done");
}

// A status that is not three digits followed by a blank is not a status: the URL is broken
// as an unidentified response, after its HEAD is repeated as GET, never good or redirected.
TEST_F(WorkerTest, MalformedStatusNumberIsAnUnidentifiedResponse) {
    for (const char* status : {"2000", "200x", "200.5", "$C8", "+200", "3020"}) {
        store = MemoryTestStore(&display);
        ScriptedHttpServer home("127.0.0.1");
        HttpResponse r;
        r.Raw = "HTTP/1.1 " + std::string(status) + " OK\r\nLocation: /b.htm\r\n\r\n";
        home.Route("/d/a.htm", r);
        const URLRecord u = TestStored(home, "/d/", "a.htm");
        EXPECT_EQ(u.ResultType, rtBroken) << status;
        EXPECT_EQ(u.ResultCode, " 2003") << status;
        EXPECT_EQ(u.ResultMsg, "Cannot identify response from server or no data returned") << status;
        EXPECT_EQ(home.Log().size(), 2u) << status;
        EXPECT_EQ(store.SiteRows().size(), 0u) << status; // no redirect reference
    }
}
