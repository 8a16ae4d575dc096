// Whole test runs against small sites served on loopback: what is requested, what is
// recorded, and the counters after the run.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/sql/dbtable.h"
#include "db/sql/tests/support/writefaults.h"
#include "engine/tests/support/run_fixture.h"
#include "tests/support/loopback_server.h"
#include "platform/kernel/strings.h"
#include "tests/support/otherprocess.h"

using namespace ot;
using namespace ot::testsupport;

namespace {

HttpResponse Html(const std::string& body) {
    return HttpResponse::Ok(body, "text/html");
}

HttpResponse Raw(const std::string& bytes) {
    HttpResponse r;
    r.Raw = bytes;
    return r;
}

// The methods and targets of a server's requests for one target, in order.
std::vector<std::string> MethodsFor(const ScriptedHttpServer& s, const std::string& target) {
    std::vector<std::string> out;
    for (const auto& r : s.Log())
        if (r.Target == target) out.push_back(r.Method);
    return out;
}

const SiteRecord* SiteRowOf(const StoredRows& rows, int32_t page, const std::string& refURL) {
    for (const auto& row : rows.SiteRows())
        if (row.URLLink == page && row.RefURL == refURL) return &row;
    return nullptr;
}

using Methods = std::vector<std::string>;

// Waits (bounded) until the server has been asked for target, then does what `meanwhile` says
// and stops the run; whether it was asked exactly once.
bool StopOnceAsked(TMasterThread& master, const ScriptedHttpServer& server, const std::string& target,
                   const std::function<void()>& meanwhile = {}) {
    for (int i = 0; i < 3000 && server.CountFor(target) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool once = server.CountFor(target) == 1;
    if (meanwhile) meanwhile();
    master.SetRunning(false);
    return once;
}

} // namespace

// A home site with good, broken, redirected, skipped, robots-excluded and name-anchored
// links, a frameset, an image map, a marked select list, a mail link and a foreign page.
TEST_P(StoredRunTest, SmallSiteIsCheckedAndRecorded) {
    ScriptedHttpServer home("127.0.0.1"), other("127.0.0.2");
    const std::string H = "http://home.test:" + std::to_string(home.Port());
    const std::string O = "http://other.test:" + std::to_string(other.Port());
    home.Route("/robots.txt", HttpResponse::Ok("User-agent: *\nDisallow: /private/\n", "text/plain"));
    home.Route("/index.htm", Html(Page("Home", R"(<a href="a.htm">A</a> <a href="a.htm">A</a>
<a href="missing.htm">gone</a> <a href="nohead.htm">no head</a> <a href="old.htm">old</a>
<a href="skip/x.htm">skipped</a> <a href="private/p.htm">private</a>
<a href="a.htm#sec">section</a> <a href="a.htm#nosuch">no such</a> <a href="doc.pdf#page=2">pdf</a>
<a href="frames.htm">frames</a> <a href="mailto:someone@example.com">mail</a>
<a href=")" + O + R"(/ext.htm">ext</a> <a href="err.htm">err</a>
<img src="logo.gif" alt="logo" usemap="#m"><map name="m"><area href="area.htm"></map>
<select name="TARNELnav"><option value="sel.htm">S</option></select>)")));
    home.Route("/a.htm", Html(Page("A", R"(<a name="sec">S</a> <a href="index.htm">back</a>)")));
    home.Route("/missing.htm", HttpResponse::Plain(404, "Not Found"));
    home.Route("/nohead.htm", HttpResponse::Plain(405, "Method Not Allowed"), "HEAD");
    home.Route("/nohead.htm", HttpResponse::Ok("plain", "text/plain"), "GET");
    home.Route("/old.htm", HttpResponse::Redirect(301, H + "/mid.htm"));
    home.Route("/mid.htm", HttpResponse::Redirect(302, "new.htm"));
    home.Route("/new.htm", Html(Page("New", "new")));
    home.Route("/doc.pdf", HttpResponse::Ok("%PDF", "application/pdf"));
    home.Route("/frames.htm", Html(R"(<html><head><title>F</title></head><frameset>
<frame src="left.htm"><frame src="right.htm"></frameset></html>)"));
    home.Route("/left.htm", Html(Page("L", "l")));
    home.Route("/right.htm", Html(Page("R", "r")));
    home.Route("/logo.gif", HttpResponse::Ok("GIF89a", "image/gif"));
    home.Route("/area.htm", Html(Page("Area", "area")));
    home.Route("/sel.htm", Html(Page("Sel", "sel")));
    home.Route("/err.htm", HttpResponse::Plain(500, "Internal Server Error"));
    other.Route("/ext.htm", Html(Page("Ext", "<a href=\"never.htm\">n</a>")));

    rd.StartURLs = {H + "/index.htm"};
    rd.SkipURLs = {H + "/skip/"};
    rd.SelectRelative = true;
    RunToEnd();

    struct Expect {
        std::string url;
        int32_t type;
        std::string code;
    };
    const Expect expected[] = {
        {H + "/index.htm", rtGood, "  200"},
        {H + "/a.htm", rtGood, "  200"},
        {H + "/missing.htm", rtBroken, "  404"},
        {H + "/nohead.htm", rtGood, "  200"},
        {H + "/old.htm", rtRedirected, "  301"},
        {H + "/mid.htm", rtRedirected, "  302"},
        {H + "/new.htm", rtGood, "  200"},
        {H + "/skip/x.htm", rtSkipped, " 2006"},
        {H + "/private/p.htm", rtSkipped, " 2007"},
        {H + "/a.htm#sec", rtGood, "  200"},
        {H + "/a.htm#nosuch", rtBroken, " 3001"},
        {H + "/doc.pdf#page=2", rtGood, "  200"},
        {H + "/doc.pdf", rtGood, "  200"},
        {H + "/frames.htm", rtGood, "  200"},
        {H + "/left.htm", rtGood, "  200"},
        {H + "/right.htm", rtGood, "  200"},
        {"mailto:someone@example.com", rtCantCheck, " 1007"},
        {O + "/ext.htm", rtGood, "  200"},
        {H + "/err.htm", rtBroken, "  500"},
        {H + "/logo.gif", rtGood, "  200"},
        {H + "/area.htm", rtGood, "  200"},
        {H + "/sel.htm", rtGood, "  200"},
    };
    for (const Expect& e : expected) {
        const URLRecord& row = Row(e.url);
        EXPECT_EQ(row.ResultType, e.type) << e.url;
        EXPECT_EQ(row.ResultCode, e.code) << e.url;
    }
    EXPECT_EQ(Row(H + "/old.htm").ResultMsg, "Moved Permanently(New location: " + H + "/mid.htm)");
    EXPECT_EQ(Row(H + "/a.htm#nosuch").ResultMsg, "Document found, but name anchor not found");
    EXPECT_EQ(Row(H + "/missing.htm").ResultMsg, "Not Found");
    EXPECT_EQ(Row(H + "/logo.gif").DocType, "image/gif");
    EXPECT_EQ(Stored().FindURL(O + "/never.htm"), 0) << "a foreign page is not read";

    // The redirect target is a reference of the redirecting URL itself.
    const SiteRecord* redirect = SiteRowOf(Stored(), Row(H + "/mid.htm").URLLink, "new.htm");
    ASSERT_NE(redirect, nullptr);
    EXPECT_EQ(redirect->RefType, "<A HREF");
    EXPECT_EQ(redirect->RefDesc, "Redirection of " + H + "/mid.htm");
    const SiteRecord* twice = SiteRowOf(Stored(), Row(H + "/index.htm").URLLink, "a.htm");
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(twice->RefCount, 2);
    EXPECT_TRUE(twice->Tested);

    // robots.txt first and once per host; pages of the home site read with GET after HEAD;
    // a refused HEAD and a failing page asked again with GET; foreign pages only HEAD.
    ASSERT_FALSE(home.Log().empty());
    EXPECT_EQ(home.Log().front().Target, "/robots.txt");
    EXPECT_EQ(MethodsFor(home, "/robots.txt"), Methods{"GET"});
    EXPECT_EQ(MethodsFor(other, "/robots.txt"), Methods{"GET"});
    EXPECT_EQ(MethodsFor(home, "/index.htm"), (Methods{"HEAD", "GET"}));
    EXPECT_EQ(MethodsFor(home, "/nohead.htm"), (Methods{"HEAD", "GET"}));
    EXPECT_EQ(MethodsFor(home, "/err.htm"), (Methods{"HEAD", "GET"}));
    EXPECT_EQ(MethodsFor(home, "/a.htm"), (Methods{"HEAD", "GET"}));
    EXPECT_EQ(MethodsFor(home, "/logo.gif"), Methods{"HEAD"});
    EXPECT_EQ(MethodsFor(home, "/doc.pdf"), Methods{"HEAD"});
    EXPECT_EQ(MethodsFor(other, "/ext.htm"), Methods{"HEAD"});
    EXPECT_TRUE(MethodsFor(home, "/private/p.htm").empty());
    EXPECT_TRUE(MethodsFor(home, "/skip/x.htm").empty());
    for (const auto& r : home.Log()) {
        EXPECT_EQ(r.Header("Host"), "home.test:" + std::to_string(home.Port()));
        EXPECT_EQ(r.Header("Connection"), "close");
        EXPECT_EQ(r.Header("User-Agent"), "OrbisTarnel/3.0 alpha 15");
        if (r.Target == "/a.htm") {
            EXPECT_EQ(r.Header("Referer"), H + "/index.htm");
        }
        if (r.Target == "/index.htm") {
            EXPECT_EQ(r.Header("Referer"), "");
        }
    }

    // The host learned that it answers HEAD.
    bool learned = false;
    for (const auto& h : Stored().HostRows())
        if (h.Host == "home.test") learned = h.Method == "HEAD" && h.CheckedRobot;
    EXPECT_TRUE(learned);

    EXPECT_EQ(Stored().Stats().at("State"), "Finished");
    EXPECT_FALSE(Stored().Stats().at("Stop").empty());
    EXPECT_TRUE(display.TestFinished.load());
    EXPECT_EQ(display.StatusPanel(1), "Finished");
    EXPECT_EQ(master->EndState(), 950);
    EXPECT_EQ(rd.Counter(RunCounter::Left), 0);
    EXPECT_GT(rd.Counter(RunCounter::Redirects), 0);
    ExpectCountersMatchRecount();
    EXPECT_TRUE(messages.Entries().empty());
    for (int slot = 0; slot < 4; ++slot)
        EXPECT_EQ(display.GridRow(slot), HeadlessRunDisplay::Row{}) << "grid row of slot " << slot;
}

// Statuses beyond the common ones, odd responses, references too long to check, and the
// home-site-only test type.
TEST_P(StoredRunTest, StatusesAreRecordedByTheirKind) {
    ScriptedHttpServer home("127.0.0.1"), other("127.0.0.2");
    const std::string H = "http://home.test:" + std::to_string(home.Port());
    const std::string O = "http://other.test:" + std::to_string(other.Port());
    struct Case {
        std::string file;
        HttpResponse response;
        int32_t type;
        std::string code;
        Methods methods;
    };
    const std::string longLink(1260, 'l'), longMove(1300, 'm');
    std::vector<Case> cases = {
        {"s201.txt",
         Raw("HTTP/1.0 201 Created\r\nContent-Type: text/plain\r\n\r\n"),
         rtGood,
         "  201",
         {"HEAD"}},
        {"s303.txt", HttpResponse::Redirect(303, "target.txt"), rtRedirected, "  303", {"HEAD"}},
        {"s307.txt", HttpResponse::Redirect(307, ""), rtBroken, " 2009", {"HEAD"}},
        {"s302.txt", HttpResponse::Redirect(302, ""), rtBroken, " 2009", {"HEAD"}},
        {"s401.txt", HttpResponse::Plain(401, "Unauthorized"), rtBroken, "  401", {"HEAD", "GET"}},
        {"s410.txt", HttpResponse::Plain(410, "Gone"), rtBroken, "  410", {"HEAD", "GET"}},
        {"s503.txt", HttpResponse::Plain(503, "Unavailable"), rtBroken, "  503", {"HEAD", "GET"}},
        {"s100.txt", Raw("HTTP/1.0 100 Continue\r\n\r\n"), rtBroken, "  100", {"HEAD"}},
        // An interim answer before the answer to the request: the latter is the result.
        {"s100ok.txt",
         Raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"),
         rtGood,
         "  200",
         {"HEAD"}},
        {"s103gone.txt",
         Raw("HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\n"),
         rtBroken,
         "  404",
         {"HEAD", "GET"}},
        {"s300.txt", Raw("HTTP/1.0 300 Multiple Choices\r\n\r\n"), rtBroken, "  300", {"HEAD"}},
        {"s304.txt", Raw("HTTP/1.0 304 Not Modified\r\n\r\n"), rtGood, "  304", {"HEAD"}},
        {"old.txt", Raw("<HTML><BODY>old server</BODY></HTML>"), rtCantCheck, " 2005", {"HEAD"}},
        {"junk.txt", Raw("junk\r\n\r\n"), rtBroken, " 2003", {"HEAD", "GET"}},
        // A link and a Location over 1275 characters once resolved: recorded as warnings,
        // never requested, and counted as checked.
        {"longlink.htm",
         Html(Page("Long", "<a href=\"" + longLink + "\">l</a>")),
         rtGood,
         "  200",
         {"HEAD", "GET"}},
        {"longmove.txt", HttpResponse::Redirect(301, longMove), rtRedirected, "  301", {"HEAD"}},
        {"empty.txt", HttpResponse{}, rtBroken, " 2003", {"HEAD", "HEAD"}},
    };
    cases.back().response.CloseWithoutAnswer = true;
    std::string links;
    for (const Case& c : cases) {
        home.Route("/" + c.file, c.response);
        links += "<a href=\"" + c.file + "\">x</a>\n";
    }
    home.Route("/target.txt", HttpResponse::Ok("t", "text/plain"));
    links += "<a href=\"" + O + "/ext.htm\">foreign</a>";
    home.Route("/index.htm", Html(Page("Statuses", links)));

    rd.StartURLs = {H + "/index.htm"};
    rd.TestType = TestTypeKind::Home;
    RunToEnd();

    for (const Case& c : cases) {
        const URLRecord& row = Row(H + "/" + c.file);
        EXPECT_EQ(row.ResultType, c.type) << c.file;
        EXPECT_EQ(row.ResultCode, c.code) << c.file;
        EXPECT_EQ(MethodsFor(home, "/" + c.file), c.methods) << c.file;
    }
    EXPECT_EQ(Row(H + "/target.txt").ResultType, rtGood);
    for (const std::string& longRef : {longLink, longMove}) {
        const URLRecord& row = Row((H + "/" + longRef).substr(0, 1272) + "...");
        EXPECT_EQ(row.ResultType, rtWarning);
        EXPECT_EQ(row.ResultCode, " 3014");
        EXPECT_EQ(home.CountFor("/" + longRef), 0u);
    }
    EXPECT_EQ(Row(O + "/ext.htm").ResultCode, " 2008");
    EXPECT_EQ(Row(O + "/ext.htm").ResultType, rtSkipped);
    EXPECT_EQ(other.RequestCount(), 0u);
    EXPECT_EQ(Stored().Stats().at("State"), "Finished");
    ExpectCountersMatchRecount();
}

// A starting URL over 1275 characters is recorded as a warning and never requested, as a
// link that long is; its reference is checked and nothing is left to check at the end.
TEST_P(StoredRunTest, StartingURLTooLongToCheckLeavesNothingToCheck) {
    ScriptedHttpServer home("127.0.0.1");
    const std::string H = "http://home.test:" + std::to_string(home.Port());
    const std::string longStart = H + "/" + std::string(1300, 's') + ".htm";
    home.Route("/index.htm", Html(Page("Home", "home")));
    rd.StartURLs = {longStart, H + "/index.htm"};
    RunToEnd();

    const URLRecord& row = Row(longStart.substr(0, 1272) + "...");
    EXPECT_EQ(row.ResultType, rtWarning);
    EXPECT_EQ(row.ResultCode, " 3014");
    EXPECT_EQ(home.RequestCount(), 3u) << "robots.txt, and HEAD and GET of the home page";
    EXPECT_EQ(Stored().Stats().at("State"), "Finished");
    EXPECT_EQ(rd.Counter(RunCounter::Left), 0);
    EXPECT_EQ(rd.Counter(RunCounter::Warnings), 1);
    EXPECT_EQ(rd.Counter(RunCounter::Checked), 2);
    ExpectCountersMatchRecount();
}

// Servers and pages that are easy to misjudge: a relative base, redirect loops, answers
// cut short, and a link whose bytes a request line cannot carry.
TEST_P(StoredRunTest, AwkwardServersAndPagesGetTheRightVerdicts) {
    ScriptedHttpServer home("127.0.0.1");
    const std::string H = "http://home.test:" + std::to_string(home.Port());
    // A value of only a tab or a line break is a blank reference (the page's folder).
    home.Route("/index.htm", Html(Page("Awkward", "<a href=\"\t\">tab</a> <img src=\"\r\n\" alt=\"nl\">"
                                                  R"(<a href="base.htm">base</a> <a href="self.htm">self</a>
<a href="loop1.htm">loop</a> <a href="short.htm">short</a> <a href="headcut.htm">cut</a>
<a href="caf)"
                                                  "\xE9"
                                                  R"( au lait.htm">cafe</a>)")));
    home.Route("/", Html(Page("Folder", "f")));
    home.Route("/base.htm", Html("<html><head><title>B</title><base href=\"/docs/sub/\"></head><body>"
                                 "<a href=\"r.htm\">r</a></body></html>"));
    home.Route("/docs/sub/r.htm", HttpResponse::Ok("r", "text/plain"));
    home.Route("/self.htm", HttpResponse::Redirect(301, "self.htm"));
    home.Route("/loop1.htm", HttpResponse::Redirect(302, "loop2.htm"));
    home.Route("/loop2.htm", HttpResponse::Redirect(302, H + "/loop1.htm"));
    home.Route("/short.htm",
               Raw("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\nshort"));
    home.Route("/headcut.htm", Raw("HTTP/1.0 200 OK\r\nContent-Ty"));
    // An undeclared page is Windows-1252; its URLs go out as UTF-8, as browsers send them.
    home.Route("/caf%C3%A9%20au%20lait.htm", HttpResponse::Ok("c", "text/plain"));

    rd.StartURLs = {H + "/index.htm"};
    rd.TestType = TestTypeKind::Home;
    RunToEnd();

    EXPECT_TRUE(messages.Entries().empty()) << Shown();
    EXPECT_EQ(Row(H + "/").ResultType, rtGood);
    EXPECT_EQ(Row(H + "/docs/sub/r.htm").ResultType, rtGood);
    EXPECT_EQ(home.CountFor("/r.htm"), 0u);
    EXPECT_EQ(Row(H + "/self.htm").ResultCode, " 2011");
    EXPECT_EQ(Row(H + "/self.htm").ResultType, rtBroken);
    // The loop is broken where it closes, at whichever end is tested last.
    const URLRecord& l1 = Row(H + "/loop1.htm");
    const URLRecord& l2 = Row(H + "/loop2.htm");
    EXPECT_EQ(int(l1.ResultCode == " 2011") + int(l2.ResultCode == " 2011"), 1)
        << l1.ResultCode << " " << l2.ResultCode;
    EXPECT_EQ(Row(H + "/short.htm").ResultCode, " 2010");
    EXPECT_EQ(Row(H + "/short.htm").ResultType, rtBroken);
    EXPECT_EQ(MethodsFor(home, "/short.htm"), (Methods{"HEAD", "GET", "GET"}));
    EXPECT_EQ(Row(H + "/headcut.htm").ResultCode, " 2003");
    EXPECT_EQ(Row(H + "/headcut.htm").ResultType, rtBroken);
    const URLRecord& cafe = Row(H + "/caf%C3%A9 au lait.htm");
    EXPECT_EQ(cafe.ResultType, rtGood) << cafe.ResultCode << " " << cafe.ResultMsg;
    ExpectCountersMatchRecount();
}

// A proxy with its own credentials, a user ID and password for a sub-folder, and a host
// reached directly through the no-proxy list.
TEST_P(StoredRunTest, ProxyAndCredentials) {
    ScriptedHttpServer home("127.0.0.1"), other("127.0.0.2"), proxy("127.0.0.4");
    const std::string H = "http://home.test:" + std::to_string(home.Port());
    const std::string O = "http://other.test:" + std::to_string(other.Port());
    proxy.Route(H + "/robots.txt", HttpResponse::Plain(404, "Not Found"));
    proxy.Route(H + "/index.htm",
                Html(Page("Home", "<a href=\"secret/s.htm\">s</a> <a href=\"" + O + "/o.txt\">o</a>")));
    const std::string expectedAuth = "Basic " + plat::Trim(MakeBasicCredential("id", "secret pw"));
    proxy.SetFallback([expectedAuth](const HttpRequest& r) {
        if (r.Header("Authorization") == expectedAuth) return HttpResponse::Ok("s", "text/plain");
        return HttpResponse::Plain(401, "Unauthorized");
    });
    other.Route("/o.txt", HttpResponse::Ok("o", "text/plain"));

    rd.StartURLs = {H + "/index.htm"};
    rd.IDPWURLs = {H + "/secret/\tid\t" + EncodeBase64("secret pw")};
    rd.UseProxy = true;
    rd.ProxyHost = "127.0.0.4";
    rd.ProxyPort = ":" + std::to_string(proxy.Port());
    rd.ProxyID = "proxyuser";
    rd.ProxyPW = "proxypw";
    rd.ProxyNo = {"other.test:" + std::to_string(other.Port())};
    RunToEnd();

    EXPECT_EQ(Row(H + "/secret/s.htm").ResultType, rtGood);
    EXPECT_EQ(Row(O + "/o.txt").ResultType, rtGood);
    EXPECT_EQ(home.RequestCount(), 0u);
    const auto log = proxy.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().Raw.substr(0, log.front().Raw.find("\r\n")), "GET " + H + "/robots.txt HTTP/1.0");
    const std::string proxyAuth = "Basic " + plat::Trim(MakeBasicCredential("proxyuser", "proxypw"));
    for (const auto& r : log) {
        EXPECT_EQ(r.Method, "GET") << r.Target;
        EXPECT_EQ(r.Header("Proxy-Authorization"), proxyAuth);
        EXPECT_EQ(r.Header("Proxy-Connection"), "close");
        EXPECT_EQ(r.Header("Host"), "home.test:" + std::to_string(home.Port()));
        // Credentials go only with the requests below their folder.
        EXPECT_EQ(r.Header("Authorization").empty(), r.Target.find("/secret/") == std::string::npos)
            << r.Target;
    }
    // Not through the proxy: robots.txt first, then the page.
    EXPECT_EQ(MethodsFor(other, "/robots.txt"), Methods{"GET"});
    EXPECT_EQ(MethodsFor(other, "/o.txt"), Methods{"HEAD"});
    for (const auto& r : other.Log())
        EXPECT_EQ(r.Header("Proxy-Authorization"), "");
    EXPECT_EQ(rd.ProxyIP, "127.0.0.4");
    ExpectCountersMatchRecount();
}

// A proxy that refuses connections, and one whose port never answers: the proxy is tried
// for the URLs the first workers hold, then recorded, and every URL it would carry is
// answered with a result naming it, without a request and without taking its site for
// down. Hosts on the no-proxy list are still checked directly.
TEST_P(StoredRunTest, DeadProxyIsRecordedOnceAndNamed) {
    for (bool refuses : {true, false}) {
        SCOPED_TRACE(refuses ? "refused" : "never answers");
        Fresh();
        ScriptedHttpServer other("127.0.0.2");
        const std::string O = "http://other.test:" + std::to_string(other.Port());
        other.Route("/o.htm", Html(Page("O", R"(<a href="p.txt">p</a>)")));
        other.Route("/p.txt", HttpResponse::Ok("p", "text/plain"));
        std::unique_ptr<RefusedPort> refused;
        std::unique_ptr<LoopbackServer> silent;
        if (refuses)
            refused = std::make_unique<RefusedPort>();
        else
            silent = std::make_unique<LoopbackServer>(Behaviour::FullBacklog);
        const std::string proxy = "127.0.0.1:" + std::to_string(refuses ? refused->Port() : silent->Port());

        // Each proxied URL on a host of its own, so that no host failure can answer for another.
        std::vector<std::string> proxied;
        for (int i = 1; i <= 6; ++i)
            proxied.push_back("http://h" + std::to_string(i) + ".test/x.htm");
        rd.StartURLs = proxied;
        rd.StartURLs.push_back(O + "/o.htm");
        rd.UseProxy = true;
        rd.ProxyHost = "127.0.0.1";
        rd.ProxyPort = proxy.substr(proxy.find(':') + 1); // as the dialog stores it
        rd.ProxyNo = {"other.test:" + std::to_string(other.Port())};
        rd.MaxConnections = 2;
        rd.MaxTries = 2;
        rd.MaxWaitConnect = 2;
        const int connectsBefore = display.Count("Try Connect");
        RunToEnd();

        const std::string reason = refuses ? "[10061] Connection refused" : "Cannot connect to host";
        for (const std::string& url : proxied) {
            const URLRecord& row = Row(url);
            EXPECT_EQ(row.ResultCode, " 2012") << url;
            EXPECT_EQ(row.ResultType, rtCantCheck) << url;
            EXPECT_EQ(row.ResultMsg, "Cannot connect to proxy server " + proxy + " (" + reason + ")") << url;
        }
        EXPECT_EQ(Row(O + "/o.htm").ResultType, rtGood);
        EXPECT_EQ(Row(O + "/p.txt").ResultType, rtGood);
        EXPECT_EQ(MethodsFor(other, "/robots.txt"), Methods{"GET"});
        // Bounded by the settings: the first workers' tries went to the proxy, no more.
        EXPECT_LE(display.Count("Try Connect") - connectsBefore,
                  rd.MaxConnections * rd.MaxTries + int(other.RequestCount()));
        for (const auto& h : Stored().HostRows())
            EXPECT_TRUE(h.Method == "-" || h.Method == "HEAD") << h.Host << " " << h.Method;
        EXPECT_EQ(rd.Counter(RunCounter::Cant), int32_t(proxied.size()));
        EXPECT_EQ(rd.Counter(RunCounter::Left), 0);
        ExpectCountersMatchRecount();
        master.reset();
        display.TestFinished = false;
    }
}

// Hosts that cannot be reached: every try fails with the countdown between tries, the
// host keeps the failure, and its other URLs are answered without a request. The message
// beside the error's code does not repeat it.
TEST_P(StoredRunTest, UnreachableHostsAreBroken) {
    ScriptedHttpServer probe("127.0.0.3");
    const uint16_t port = probe.Port();
    probe.Stop(); // nothing listens there any more
    const std::string D = "http://127.0.0.3:" + std::to_string(port);
    rd.StartURLs = {D + "/a.htm", D + "/b.htm", "http://nx.test/c.htm"};
    rd.MaxConnections = 1;
    RunToEnd();

    for (const std::string& url : {D + "/a.htm", D + "/b.htm"}) {
        EXPECT_EQ(Row(url).ResultType, rtBroken) << url;
        EXPECT_EQ(Row(url).ResultCode, "10061") << url;
        EXPECT_EQ(Row(url).ResultMsg, "Connection refused") << url;
    }
    EXPECT_EQ(Row("http://nx.test/c.htm").ResultCode, "11001");
    EXPECT_EQ(Row("http://nx.test/c.htm").ResultMsg, "Host not found");
    EXPECT_EQ(Row("http://nx.test/c.htm").ResultType, rtBroken);
    EXPECT_TRUE(display.Shown("Wait to retry(2)"));
    EXPECT_TRUE(display.Shown("Wait to retry(1)"));
    bool stored = false;
    for (const auto& h : Stored().HostRows())
        if (h.IP == "127.0.0.3") stored = h.Method == "10061,Connection refused";
    EXPECT_TRUE(stored);
    EXPECT_EQ(rd.Counter(RunCounter::Broken), 3);
    ExpectCountersMatchRecount();
}

// Stop while a worker waits for an answer, then continue the same test to its end.
TEST_P(StoredRunTest, StopLeavesUnfinishedReferencesForContinue) {
    ScriptedHttpServer home("127.0.0.1");
    const std::string H = "http://home.test:" + std::to_string(home.Port());
    home.Route("/index.htm", Html(Page("Home", R"(<a href="slow.txt">slow</a> <a href="fast.txt">f</a>)")));
    HttpResponse stall = HttpResponse::Ok("late", "text/plain");
    stall.NeverAnswer = true;
    home.Route("/slow.txt", stall);
    home.Route("/fast.txt", HttpResponse::Ok("fast", "text/plain"));
    rd.StartURLs = {H + "/index.htm"};
    Prepare();
    rd.SetElapsed(1, 2, 5); // the clock as the window's timer left it
    Start();
    ASSERT_TRUE(StopOnceAsked(*master, home, "/slow.txt"));
    ASSERT_TRUE(WaitForEnd());

    EXPECT_EQ(master->EndState(), 925);
    EXPECT_EQ(Stored().Stats().at("Elapsed"), "1:2:5") << "stored without leading zeros";
    EXPECT_EQ(Stored().Stats().at("State"), "InProgress");
    EXPECT_EQ(display.StatusPanel(1), "Stopped");
    EXPECT_TRUE(display.RunTimerStopped());
    EXPECT_FALSE(display.TestFinished.load());
    const URLRecord& slow = Row(H + "/slow.txt");
    EXPECT_EQ(slow.ResultType, rtNotTested);
    const SiteRecord* ref = SiteRowOf(Stored(), Row(H + "/index.htm").URLLink, "slow.txt");
    ASSERT_NE(ref, nullptr);
    EXPECT_TRUE(ref->DoTest);
    EXPECT_FALSE(ref->Tested);
    ExpectCountersMatchRecount();
    EXPECT_GE(rd.Counter(RunCounter::Left), 1);

    // Continue, as the window does after the program was started anew: the file is
    // connected again, the run data loaded from it, and the unfinished reference is tested.
    home.Route("/slow.txt", HttpResponse::Ok("now", "text/plain"));
    master.reset();
    Reopen();
    Prepare();
    EXPECT_GE(rd.Counter(RunCounter::Left), 1) << "the slow reference at least";
    EXPECT_EQ(display.StatusPanel(1), "Test in progress");
    Start();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(Row(H + "/slow.txt").ResultType, rtGood);
    EXPECT_EQ(Stored().Stats().at("State"), "Finished");
    EXPECT_EQ(rd.Counter(RunCounter::Left), 0);
    ExpectCountersMatchRecount();
}

// The clock is stored as the run ends, stopped or finished, whatever its seconds: a run of
// a few seconds is not left at 0:0:0 in the file and in the reports made from it. A run
// that its caller finishes stores its clock but leaves the state "Running" for the caller
// to finish; a stop is stored as ever.
TEST_P(StoredRunTest, ElapsedTimeIsStoredWhenTheRunEnds) {
    struct Case {
        bool stop, byCaller;
        int32_t h, m, s;
        const char* stored;
        const char* state;
    };
    for (const Case c :
         {Case{false, false, 0, 0, 3, "0:0:3", "Finished"}, Case{true, false, 0, 1, 7, "0:1:7", "InProgress"},
          Case{false, true, 0, 2, 9, "0:2:9", "Running"}, Case{true, true, 1, 0, 4, "1:0:4", "InProgress"}}) {
        SCOPED_TRACE(std::string(c.stop ? "stopped" : "finished") + (c.byCaller ? " by its caller" : ""));
        ScriptedHttpServer home("127.0.0.1");
        const std::string H = "http://home.test:" + std::to_string(home.Port());
        home.Route("/index.htm", Html(Page("Home", R"(<a href="slow.txt">slow</a>)")));
        HttpResponse slow = HttpResponse::Ok("late", "text/plain");
        slow.NeverAnswer = c.stop;
        home.Route("/slow.txt", slow);
        rd.StartURLs = {H + "/index.htm"};
        Prepare();
        rd.SetElapsed(c.h, c.m, c.s); // the clock as the window's timer left it
        Start(nullptr, c.byCaller);
        if (c.stop) {
            ASSERT_TRUE(StopOnceAsked(*master, home, "/slow.txt"));
        }
        ASSERT_TRUE(WaitForEnd());
        EXPECT_EQ(Stored().Stats().at("State"), c.state);
        EXPECT_EQ(Stored().Stats().at("Elapsed"), c.stored);
        EXPECT_EQ(display.TestFinished.load(), !c.stop);
        master.reset();
        display.TestFinished = false;
    }
}

// A failing table write ends the run at once, with every worker stopped first; the
// stored state stays "Running" (shown as an aborted test next time).
TEST_F(RunTest, FailingTableWriteEndsTheRun) {
    for (const char* failing : {"UpdateURLRecord", "UpdateSiteTable", "CheckHostRecord"}) {
        SCOPED_TRACE(failing);
        MemoryTestStore fresh(&display);
        ScriptedHttpServer home("127.0.0.1");
        const std::string H = "http://home.test:" + std::to_string(home.Port());
        std::string links;
        for (int i = 0; i < 12; ++i)
            links += "<a href=\"p" + std::to_string(i) + ".htm\">p</a>";
        home.Route("/index.htm", Html(Page("Home", links)));
        home.SetFallback([](const HttpRequest&) { return Html(Page("P", "p")); });
        rd.StartURLs = {H + "/index.htm"};
        ASSERT_TRUE(rd.InitProcData(fresh, &display));
        messages.Clear();
        fresh.FailOperation(failing);
        Start(&fresh);
        ASSERT_TRUE(WaitForEnd());
        EXPECT_EQ(master->EndState(), 900);
        EXPECT_EQ(fresh.Stats().at("State"), "Running");
        EXPECT_FALSE(display.TestFinished.load());
        ASSERT_FALSE(messages.Entries().empty());
        EXPECT_NE(messages.Entries().front().text.find(failing), std::string::npos);
        master.reset();
    }
}

// With a speed limit a worker starts only with a token of the bucket: the first start
// uses the initial one, each second's rate adds more.
TEST_P(StoredRunTest, SpeedLimitHoldsStartsUntilTheBucketFills) {
    ScriptedHttpServer home("127.0.0.1");
    const std::string H = "http://home.test:" + std::to_string(home.Port());
    home.Route("/index.htm", Html(Page("Home", R"(<a href="a.txt">a</a> <a href="b.txt">b</a>)")));
    home.Route("/a.txt", HttpResponse::Ok("a", "text/plain"));
    home.Route("/b.txt", HttpResponse::Ok("b", "text/plain"));
    rd.StartURLs = {H + "/index.htm"};
    rd.NoSpeedLimit = false;
    rd.SpeedLimit = "60";
    Prepare();
    Start();
    // The robots.txt fetch took the only token; the next start finds the bucket empty, and
    // so does the one after it: the page stays held while no second passes.
    const uint64_t refusedBefore = rd.BucketRefusals();
    for (int i = 0; i < 3000 && (home.RequestCount() == 0 || master->ActiveTests() != 0 ||
                                 rd.BucketRefusals() < refusedBefore + 2);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(rd.BucketRefusals(), refusedBefore + 2) << "the start of the page was held";
    EXPECT_EQ(home.RequestCount(), 1u) << "only the robots.txt fetch had a token";
    EXPECT_DOUBLE_EQ(rd.Rate(), 1.0);
    EXPECT_TRUE(master->IsActive());
    ASSERT_TRUE(WaitForEnd(/*tick=*/true));
    EXPECT_EQ(Row(H + "/b.txt").ResultType, rtGood);
    EXPECT_EQ(Stored().Stats().at("State"), "Finished");
    ExpectCountersMatchRecount();
}

// Every request sent takes a token of the speed limit, not only the start of a URL's test:
// a page costs robots.txt, a HEAD and a GET, and the server never sees more requests than
// the bucket has been given. Each round of the test is one second of the window's timer.
TEST_F(RunTest, SpeedLimitChargesEveryRequestSent) {
    ScriptedHttpServer home("127.0.0.1");
    const std::string H = "http://home.test:" + std::to_string(home.Port());
    std::string links;
    for (int i = 0; i < 6; ++i)
        links += "<a href=\"p" + std::to_string(i) + ".htm\">p</a> ";
    std::atomic<int> granted{1}; // the bucket's first token
    std::atomic<int> seen{0}, overruns{0};
    home.SetFallback([&](const HttpRequest& r) {
        if (++seen > granted.load()) ++overruns;
        if (r.Target == "/robots.txt") return HttpResponse::Plain(404, "Not Found");
        return Html(Page(r.Target == "/index.htm" ? "Home" : "P", r.Target == "/index.htm" ? links : "p"));
    });
    rd.StartURLs = {H + "/index.htm"};
    rd.NoSpeedLimit = false;
    rd.SpeedLimit = "120";
    Prepare();
    Start();
    for (int second = 0; second < 100 && master->IsActive(); ++second) {
        // The run uses what it has been given before the next second starts.
        for (int i = 0; i < 1000 && seen.load() < granted.load() && master->IsActive(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        granted += 2;
        rd.AddToBucket(rd.Rate());
    }
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(overruns.load(), 0) << "requests beyond the tokens given";
    EXPECT_EQ(seen.load(), 1 + 2 * 7) << "robots.txt, then HEAD and GET for each page";
    EXPECT_EQ(Stored().Stats().at("State"), "Finished");
}

// A robots.txt rule keeps the robot from every URL whose request would fall under it,
// however the rule and the page write the URL's bytes: a rule in UTF-8 or percent-encoded,
// a link with blanks, quotes or non-ASCII letters as the page wrote them, a character that
// needs no escape written escaped on either side or with its escape in small letters. An
// escaped "/" stays another character than the "/" between folders.
TEST_P(StoredRunTest, RobotsRulesMeetTheTargetsRequested) {
    ScriptedHttpServer home("127.0.0.1");
    const std::string H = "http://home.test:" + std::to_string(home.Port());
    home.Route("/robots.txt", HttpResponse::Ok("User-agent: *\nDisallow: /caf\xC3\xA9/\n"
                                               "Disallow: /search?q=a%20b\nDisallow: /say%22hi\n"
                                               "Disallow: /%7Ejoe/\nDisallow: /ann/\nDisallow: /x%2Fy\n",
                                               "text/plain"));
    struct Case {
        std::string link;   // as the page writes it (the page is Windows-1252)
        std::string target; // the request target it would be
        bool allowed;
    };
    const Case cases[] = {
        {"caf\xE9/a.htm", "/caf%C3%A9/a.htm", false},
        {"caf%C3%A9/b.htm", "/caf%C3%A9/b.htm", false},
        {"search?q=a b", "/search?q=a%20b", false},
        {"say&quot;hi.htm", "/say%22hi.htm", false},
        {"cafe/c.htm", "/cafe/c.htm", true},
        {"search?q=ab", "/search?q=ab", true},
        {"~joe/a.htm", "/~joe/a.htm", false},
        {"%7ejoe/b.htm", "/%7ejoe/b.htm", false},
        {"%61nn/c.htm", "/%61nn/c.htm", false},
        {"~joey.htm", "/~joey.htm", true},
        {"x/y.htm", "/x/y.htm", true},
    };
    std::string links;
    for (const Case& c : cases)
        links += "<a href=\"" + c.link + "\">x</a>\n";
    home.Route("/index.htm", Html(Page("Robots", links)));
    home.SetFallback([](const HttpRequest&) { return HttpResponse::Ok("p", "text/plain"); });
    rd.StartURLs = {H + "/index.htm"};
    RunToEnd();

    for (const Case& c : cases)
        EXPECT_EQ(home.CountFor(c.target), c.allowed ? 1u : 0u) << c.link;
    for (const auto& row : Stored().URLRows()) {
        if (row.ResultType != rtSkipped) continue;
        EXPECT_EQ(row.ResultCode, " 2007") << row.WholeURL();
    }
    EXPECT_EQ(rd.Counter(RunCounter::Skipped), 7);
    ExpectCountersMatchRecount();
}

// Bodies sent in chunks (to a HEAD request too) are read without their framing: a robots.txt
// rule and a link cut by chunk ends are read whole, the last chunk after a page's end is
// not taken for text, and a page whose last chunk never comes is cut short.
TEST_P(StoredRunTest, BodiesSentInChunksAreReadWithoutTheirFraming) {
    ScriptedHttpServer home("127.0.0.1");
    const std::string H = "http://home.test:" + std::to_string(home.Port());
    const auto chunked = [](const std::string& type, const std::string& body, std::vector<size_t> cuts,
                            bool last = true) {
        std::string wire =
            "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
        size_t from = 0;
        cuts.push_back(body.size());
        for (size_t cut : cuts) {
            char size[20];
            std::snprintf(size, sizeof size, "%zX;e=1\r\n", cut - from);
            wire += size + body.substr(from, cut - from) + "\r\n";
            from = cut;
        }
        if (last) wire += "0\r\nX-Trailer: t\r\n\r\n";
        return Raw(wire);
    };
    const std::string robots = "User-agent: *\nDisallow: /private/\n";
    home.Route("/robots.txt", chunked("text/plain", robots, {robots.find("vate")}));
    const std::string page =
        Page("Chunked", R"(<a href="print.htm">p</a> <a href="private/a.htm">q</a> <a href="cut.htm">c</a>)");
    home.Route("/index.htm", chunked("text/html", page, {page.find("int.htm"), page.find("private")}));
    home.Route("/cut.htm", chunked("text/html", Page("Cut", "c"), {10}, false));
    home.Route("/print.htm", HttpResponse::Ok("p", "text/plain"));
    rd.StartURLs = {H + "/index.htm"};
    RunToEnd();

    EXPECT_TRUE(messages.Entries().empty()) << Shown();
    EXPECT_EQ(Row(H + "/index.htm").ResultType, rtGood);
    EXPECT_TRUE(Stored().MiscErrRows().empty());
    EXPECT_EQ(Row(H + "/print.htm").ResultType, rtGood);
    EXPECT_EQ(Row(H + "/private/a.htm").ResultCode, " 2007");
    EXPECT_EQ(home.CountFor("/private/a.htm"), 0u);
    const URLRecord& cut = Row(H + "/cut.htm");
    EXPECT_EQ(cut.ResultCode, " 2010");
    EXPECT_EQ(cut.ResultType, rtBroken);
    EXPECT_EQ(MethodsFor(home, "/cut.htm"), (Methods{"HEAD", "GET", "GET"}));
    EXPECT_EQ(Stored().URLRows().size(), 5u) << "the starting page, its three links and the empty referrer";
    ExpectCountersMatchRecount();
}

// URLs by IP address with name anchors, and a non-HTML document with one: the run ends
// and the anchors are answered.
TEST_P(StoredRunTest, AddressedHostsAndAnchorsEnd) {
    ScriptedHttpServer home("127.0.0.1");
    const std::string D = "http://127.0.0.1:" + std::to_string(home.Port());
    home.Route("/ip.htm", Html(Page("IP", R"(<a href="b.htm#missing">m</a> <a href="b.htm#here">h</a>
<a href="doc.txt#p">d</a> <a href="gone.htm#x">g</a>)")));
    home.Route("/b.htm", Html(Page("B", R"(<a name="here">here</a>)")));
    home.Route("/doc.txt", HttpResponse::Ok("doc", "text/plain"));
    home.Route("/gone.htm", HttpResponse::Plain(404, "Not Found"));
    rd.StartURLs = {D + "/ip.htm"};
    rd.IgnoreRobots = true;
    RunToEnd();
    EXPECT_EQ(home.CountFor("/robots.txt"), 0u);

    EXPECT_EQ(Row(D + "/b.htm#missing").ResultCode, " 3001");
    EXPECT_EQ(Row(D + "/b.htm#here").ResultType, rtGood);
    EXPECT_EQ(Row(D + "/doc.txt#p").ResultType, rtGood);
    EXPECT_EQ(Row(D + "/gone.htm#x").ResultCode, "  404");
    EXPECT_EQ(Row(D + "/gone.htm#x").ResultType, rtBroken);
    for (const auto& r : home.Log())
        EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(home.Port()));
    EXPECT_EQ(home.CountFor("/b.htm"), 2u) << "one HEAD and one GET for both anchors";
    EXPECT_EQ(Stored().Stats().at("State"), "Finished");
    ExpectCountersMatchRecount();
}

// A link to a page's anchor written in another form of the page's URL (the scheme or host
// in capitals, a user ID before the host) finds the anchor the page holds, and so does a name
// part written percent-encoded (as browsers decode it); an anchor the page does not hold is
// missing whatever the form.
TEST_P(StoredRunTest, AnchorsAreFoundWhateverFormTheLinkGivesThePage) {
    ScriptedHttpServer home("127.0.0.1");
    const std::string P = std::to_string(home.Port());
    const std::string H = "http://home.test:" + P;
    const struct {
        std::string link;
        int32_t type;
    } cases[] = {
        {H + "/b.htm#here", rtGood},
        {"HTTP://home.test:" + P + "/b.htm#here", rtGood},
        {"http://HOME.Test:" + P + "/b.htm#here", rtGood},
        {"http://me:pw@home.test:" + P + "/b.htm#here", rtGood},
        {"HTTP://home.test:" + P + "/b.htm#gone", rtBroken},
        {"http://HOME.Test:" + P + "/c.htm#here", rtGood}, // the page read under this form only
        {H + "/d.htm#a%20b", rtGood},
        {H + "/d.htm#a b", rtGood},
        {H + "/d.htm#caf%c3%a9", rtGood},
        {H + "/d.htm#indexOf(String,%20int)", rtGood},
        {H + "/d.htm#100%", rtGood},
        {H + "/d.htm#a%20c", rtBroken},
    };
    std::string links;
    for (const auto& c : cases)
        links += "<a href=\"" + c.link + "\">x</a>\n";
    home.Route("/index.htm", Html(Page("Forms", links)));
    home.Route("/b.htm", Html(Page("B", R"(<a name="here">here</a>)")));
    home.Route("/c.htm", Html(Page("C", R"(<a name="here">here</a>)")));
    home.Route("/d.htm", Html(Page("D", R"x(<a name="a b">1</a> <h2 id="caf&eacute;">2</h2>
<a name="indexOf(String, int)">3</a> <a name="100%">4</a>)x")));
    rd.StartURLs = {H + "/index.htm"};
    rd.IgnoreRobots = true;
    RunToEnd();

    for (const auto& c : cases) {
        EXPECT_EQ(Row(c.link).ResultType, c.type) << c.link;
        if (c.type == rtBroken) EXPECT_EQ(Row(c.link).ResultCode, " 3001") << c.link;
    }
    EXPECT_EQ(Stored().Stats().at("State"), "Finished");
    ExpectCountersMatchRecount();
}

// A skip entry with a name part skips the link to that anchor whether the link is taken
// before the page that holds the anchor is read or after it: the page's result is not
// written onto the skipped anchor. A skipped document stays skipped, and is not asked for,
// when a link to one of its anchors is taken first. The counters agree with the stored rows.
TEST_P(StoredRunTest, SkipEntriesHoldForAnchorsAndTheirPagesInEitherOrder) {
    for (const bool anchorFirst : {true, false}) {
        SCOPED_TRACE(anchorFirst ? "anchor linked first" : "page linked first");
        Fresh();
        ScriptedHttpServer home("127.0.0.1");
        const std::string H = "http://home.test:" + std::to_string(home.Port());
        const std::string anchor = R"(<a href="page.htm#s1">s1</a> <a href="m.pdf#page=3">m3</a> )",
                          page = R"(<a href="page.htm">p</a> <a href="m.pdf">m</a> )";
        home.Route("/index.htm", Html(Page("Home", (anchorFirst ? anchor + page : page + anchor) +
                                                       R"(<a href="page.htm#s2">s2</a>)")));
        home.Route("/page.htm", Html(Page("P", R"(<a name="s1">1</a> <a name="s2">2</a>)")));
        rd.StartURLs = {H + "/index.htm"};
        home.Route("/m.pdf", HttpResponse::Ok("%PDF", "application/pdf"));
        rd.SkipURLs = {H + "/page.htm#s1", "*.pdf"};
        rd.IgnoreRobots = true;
        rd.MaxConnections = 1; // the links are taken in the page's order
        RunToEnd();

        EXPECT_EQ(Row(H + "/page.htm#s1").ResultCode, " 2006");
        EXPECT_EQ(Row(H + "/page.htm#s1").ResultType, rtSkipped);
        EXPECT_EQ(Row(H + "/page.htm#s2").ResultType, rtGood);
        EXPECT_EQ(Row(H + "/page.htm").ResultType, rtGood);
        EXPECT_EQ(Row(H + "/m.pdf").ResultCode, " 2006");
        EXPECT_EQ(Row(H + "/m.pdf#page=3").ResultCode, " 2006");
        EXPECT_EQ(home.CountFor("/m.pdf"), 0u);
        EXPECT_EQ(rd.Counter(RunCounter::Skipped), 3);
        EXPECT_EQ(Stored().Stats().at("State"), "Finished");
        ExpectCountersMatchRecount();
        master.reset();
        display.TestFinished = false;
    }
}

// Checking only the starting pages: every starting page of a host is read, the pages they
// link to are tested but not read.
TEST_P(StoredRunTest, StartingPagesOnlyReadsEveryStartingPage) {
    ScriptedHttpServer home("127.0.0.1");
    const std::string H = "http://home.test:" + std::to_string(home.Port());
    home.Route("/s1.htm", Html(Page("S1", R"(<a href="deep.htm">d</a>)")));
    home.Route("/s2.htm", Html(Page("S2", R"(<a href="deep2.htm">d</a>)")));
    home.Route("/deep.htm", Html(Page("D", R"(<a href="deeper.htm">d</a>)")));
    home.Route("/deep2.htm", Html(Page("D2", "d")));
    rd.StartURLs = {H + "/s1.htm", H + "/s2.htm"};
    rd.TestType = TestTypeKind::StartPages;
    RunToEnd();

    // The second page of the new host waited for the host's one robots.txt fetch.
    EXPECT_EQ(home.CountFor("/robots.txt"), 1u);
    EXPECT_EQ(home.Log().front().Target, "/robots.txt");

    EXPECT_EQ(MethodsFor(home, "/s1.htm"), (Methods{"HEAD", "GET"}));
    EXPECT_EQ(MethodsFor(home, "/s2.htm"), (Methods{"HEAD", "GET"}));
    EXPECT_EQ(MethodsFor(home, "/deep.htm"), Methods{"HEAD"});
    EXPECT_EQ(Row(H + "/deep2.htm").ResultType, rtGood);
    EXPECT_EQ(Stored().FindURL(H + "/deeper.htm"), 0);
    ExpectCountersMatchRecount();
}

// More slots than work, and more work than slots: every reference is tested once and
// never two slots at the same URL.
TEST_P(StoredRunTest, ManyLinksOverFewSlots) {
    for (int32_t connections : {1, 3, 0 /* clamped to 1 */}) {
        SCOPED_TRACE(connections);
        Fresh();
        ScriptedHttpServer home("127.0.0.1");
        const std::string H = "http://home.test:" + std::to_string(home.Port());
        std::string links;
        for (int i = 0; i < 30; ++i)
            links += "<a href=\"p" + std::to_string(i % 10) + ".txt\">p</a>";
        home.Route("/index.htm", Html(Page("Home", links)));
        home.SetFallback([](const HttpRequest&) { return HttpResponse::Ok("p", "text/plain"); });
        rd.StartURLs = {H + "/index.htm"};
        rd.MaxConnections = connections;
        rd.MaxTries = 0; // clamped to one try
        Prepare();
        Start();
        EXPECT_EQ(master->SlotCount(), connections == 0 ? 1 : connections);
        ASSERT_TRUE(WaitForEnd());
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(home.CountFor("/p" + std::to_string(i) + ".txt"), 1u) << i;
        EXPECT_EQ(Stored().Stats().at("State"), "Finished");
        int32_t good = 0;
        ASSERT_TRUE(LoadStore().GetCount(RunCounter::Good, good));
        EXPECT_EQ(good, 31);
        ExpectCountersMatchRecount();
        master.reset();
        display.TestFinished = false;
    }
}

// A stored connection count outside 1..200 gives the nearest count of worker slots; the
// workers start only when the run does, so no thread is made here.
TEST_F(RunTest, ConnectionCountIsClampedToTheSlotRange) {
    for (const auto& [stored, slots] : std::vector<std::pair<int32_t, int32_t>>{
             {-5, 1}, {0, 1}, {1, 1}, {200, 200}, {201, 200}, {100000, 200}}) {
        rd.MaxConnections = stored;
        TMasterThread m;
        m.Setup(rd, display, store, timing);
        EXPECT_EQ(m.SlotCount(), slots) << stored;
    }
}

// A generated site of 2,000 pages, each linking to two others and every hundredth to a
// missing page: every URL is stored once with its result.
TEST_P(StoredRunTest, GeneratedSiteOfTwoThousandPages) {
    constexpr int kPages = 2000;
    ScriptedHttpServer home("127.0.0.1");
    const std::string H = "http://home.test:" + std::to_string(home.Port());
    home.SetFallback([](const HttpRequest& r) {
        if (r.Target.rfind("/p", 0) != 0) return HttpResponse::Plain(404, "Not Found");
        const int i = std::stoi(r.Target.substr(2));
        std::string links = "<a href=\"p" + std::to_string((i + 1) % kPages) + ".htm\">n</a> <a href=\"p" +
                            std::to_string((i + 37) % kPages) + ".htm\">m</a>";
        if (i % 100 == 0) links += " <a href=\"gone" + std::to_string(i) + ".htm\">g</a>";
        return HttpResponse::Ok(Page("P" + std::to_string(i), links), "text/html");
    });
    rd.StartURLs = {H + "/p0.htm"};
    Prepare();
    Start();
    ASSERT_TRUE(WaitForEnd(false, 300000)) << "the run did not end";

    const StoredRows& rows = Stored();
    EXPECT_EQ(rows.URLRows().size(), size_t(1 + kPages + kPages / 100));
    std::map<std::string, int32_t> types;
    for (const URLRecord& u : rows.URLRows())
        types[u.WholeURL()] = u.ResultType;
    for (int i = 0; i < kPages; ++i)
        EXPECT_EQ(types[H + "/p" + std::to_string(i) + ".htm"], rtGood) << i;
    for (int i = 0; i < kPages; i += 100)
        EXPECT_EQ(types[H + "/gone" + std::to_string(i) + ".htm"], rtBroken) << i;
    EXPECT_EQ(rows.Stats().at("State"), "Finished");
    EXPECT_EQ(rd.Counter(RunCounter::Unique), kPages + kPages / 100);
    EXPECT_EQ(rd.Counter(RunCounter::Broken), kPages / 100);
    ExpectCountersMatchRecount();
}

// The tables in a test database file.
class DiskRunTest : public RunTest {
protected:
    DiskRunTest() : RunTest(StoreKind::File) {}

    // The site of the stop test on a given port: the slow reference answers only when told.
    static void Serve(ScriptedHttpServer& home, bool slowAnswers) {
        home.Route(
            "/index.htm",
            Html(Page("Home",
                      R"(<a href="slow.txt">slow</a> <a href="fast.txt">f</a> <a href="a.htm">a</a>)")));
        home.Route("/a.htm", Html(Page("A", R"(<a href="fast.txt">f</a> <a href="gone.htm">g</a>)")));
        HttpResponse slow = HttpResponse::Ok("late", "text/plain");
        slow.NeverAnswer = !slowAnswers;
        home.Route("/slow.txt", slow);
        home.Route("/fast.txt", HttpResponse::Ok("fast", "text/plain"));
    }
    // The rows by their texts: URLs with their results, Site rows with page, count and state.
    static std::set<std::string> Texts(const StoredRows& rows) {
        std::set<std::string> texts;
        std::map<int32_t, std::string> urls;
        for (const URLRecord& u : rows.URLRows()) {
            urls[u.URLLink] = u.WholeURL();
            texts.insert("URL " + u.WholeURL() + "|" + std::to_string(u.ResultType) + "|" + u.ResultCode);
        }
        for (const SiteRecord& r : rows.SiteRows())
            texts.insert("Site " + urls[r.URLLink] + "|" + r.RefURL + "|" + std::to_string(r.RefCount) + "|" +
                         std::to_string(r.Tested) + std::to_string(r.DoTest));
        return texts;
    }
};

// A run stopped in one process is continued from the file by another, and ends with the
// rows of a run that was never stopped.
TEST_F(DiskRunTest, StoppedRunIsContinuedByAnotherProcess) {
    uint16_t port = 0;
    {
        ScriptedHttpServer home("127.0.0.1");
        port = home.Port();
        Serve(home, false);
        rd.StartURLs = {"http://home.test:" + std::to_string(port) + "/index.htm"};
        Prepare();
        Start();
        ASSERT_TRUE(StopOnceAsked(*master, home, "/slow.txt"));
        ASSERT_TRUE(WaitForEnd());
        master.reset();
    }
    EXPECT_EQ(Stored().Stats().at("State"), "InProgress");
    db->Disconnect();

    const int otherEnded = ot::testsupport::RunInChild([&] {
        // The new process: the file is all it knows of the stopped run.
        int code = 0;
        {
            ScriptedHttpServer home("127.0.0.1", port);
            Serve(home, true);
            db->Connect(dbPath);
            if (!rd.InitProcData(db->LoadStore(), &display)) {
                code = 1;
            } else if (rd.Counter(RunCounter::Left) < 1) {
                code = 2;
            } else {
                Start();
                if (!WaitForEnd()) code = 3;
                master.reset();
            }
            db->Disconnect();
        }
        return code;
    });
    ASSERT_EQ(otherEnded, 0);

    db->Connect(dbPath);
    const StoredRows& continued = Stored();
    EXPECT_EQ(continued.Stats().at("State"), "Finished");
    ASSERT_TRUE(rd.InitProcData(db->LoadStore(), &display)) << Shown();
    EXPECT_EQ(rd.Counter(RunCounter::Left), 0);

    // The same site tested in one go.
    ScriptedHttpServer home("127.0.0.1", port);
    Serve(home, true);
    MemoryTestStore whole(&display);
    ASSERT_TRUE(rd.InitProcData(whole, &display));
    Start(&whole);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(Texts(continued), Texts(CopyRows(whole)));
    EXPECT_EQ(Row("http://home.test:" + std::to_string(port) + "/slow.txt").ResultType, rtGood);
}

// A reference marked tested and still to test, as another tool may leave the file, is put
// right when a continued run meets it: the run ends without fetching it again, with nothing
// left and the counters of the stored rows.
TEST_F(DiskRunTest, ReferenceMarkedTestedAndStillToTestLetsTheContinuedRunEnd) {
    ScriptedHttpServer home("127.0.0.1");
    Serve(home, true);
    rd.StartURLs = {"http://home.test:" + std::to_string(home.Port()) + "/index.htm"};
    RunToEnd();
    master.reset();
    {
        zdb::TZDBTable site;
        site.SetDatabaseName(Globals().DatabaseName);
        site.SetTableName("Site");
        site.Open();
        for (site.First(); !site.Eof(); site.Next()) {
            site.Edit();
            site.FieldByName("DoTest").SetAsBoolean(true);
            site.Post();
        }
        site.Close();
    }
    Reopen();
    Prepare();
    EXPECT_GT(rd.Counter(RunCounter::Left), 0);
    const size_t requests = home.RequestCount();
    Start();
    ASSERT_TRUE(WaitForEnd()) << "the run did not end";
    EXPECT_EQ(home.RequestCount(), requests);
    for (const SiteRecord& r : Stored().SiteRows())
        EXPECT_TRUE(r.Tested && !r.DoTest) << r.RefURL;
    EXPECT_EQ(rd.Counter(RunCounter::Left), 0);
    ExpectCountersMatchRecount();
}

// A test database cut short by another program during a run (a truncate, a copy over it): the
// run's next write fails and the run ends as failed, not as stopped or finished with pages it
// had committed lost from the file.
TEST_F(DiskRunTest, FileCutShortDuringARunFailsTheRun) {
    ScriptedHttpServer home("127.0.0.1");
    Serve(home, false);
    rd.StartURLs = {"http://home.test:" + std::to_string(home.Port()) + "/index.htm"};
    Prepare();
    messages.Clear();
    Start();
    ASSERT_TRUE(StopOnceAsked(*master, home, "/slow.txt", [&] {
        std::filesystem::resize_file(dbPath, std::filesystem::file_size(dbPath) / 2);
    }));
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(master->EndState(), 900);
    EXPECT_FALSE(display.TestFinished.load());
    EXPECT_NE(Shown().find("Cannot Read from"), std::string::npos) << Shown();
}

// The results a run holds back reach the file when the run ends. When they cannot be written
// there (a full disk), the run ends as a failed one, not as finished or stopped with its
// results lost; once the disk has room, continuing the test ends with the rows of a run that
// never failed.
TEST_F(DiskRunTest, ResultsThatCannotBeStoredAtTheEndFailTheRun) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "finished");
        std::atomic<bool> full{false};
        db->Disconnect();
        db->ConfigureSession = [&](zdb::TZDBLocalSession& s) {
            quick.Apply(s);
            zdbtest::FailWritesWhile([&] { return full.load(); })(s);
        };
        db->Connect(dbPath);
        Fresh();
        uint16_t port = 0;
        {
            ScriptedHttpServer home("127.0.0.1");
            port = home.Port();
            Serve(home, !stop);
            rd.StartURLs = {"http://home.test:" + std::to_string(port) + "/index.htm"};
            Prepare();
            // The whole run is held back until its end.
            auto& store = dynamic_cast<TDBProcessModule&>(RunStore());
            store.BatchAge = std::chrono::hours(1);
            store.BatchPosts = 100000;
            messages.Clear();
            Start();
            full = true;
            if (stop) {
                ASSERT_TRUE(StopOnceAsked(*master, home, "/slow.txt"));
            }
            ASSERT_TRUE(WaitForEnd());
            EXPECT_EQ(master->EndState(), 900);
            EXPECT_FALSE(display.TestFinished.load());
            EXPECT_NE(Shown().find("No space left on device"), std::string::npos) << Shown();
            master.reset();
        }
        full = false;
        Reopen();
        // Nothing of the run is in the file: the test is continued from its start.
        EXPECT_EQ(Stored().Stats().at("State"), "New");
        ScriptedHttpServer home("127.0.0.1", port);
        Serve(home, true);
        Prepare();
        Start();
        ASSERT_TRUE(WaitForEnd());
        EXPECT_EQ(master->EndState(), 950);
        master.reset();
        display.TestFinished = false;
        MemoryTestStore whole(&display);
        ASSERT_TRUE(rd.InitProcData(whole, &display));
        Start(&whole);
        ASSERT_TRUE(WaitForEnd());
        master.reset();
        display.TestFinished = false;
        EXPECT_EQ(Texts(Stored()), Texts(CopyRows(whole)));
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, StoredRunTest, ::testing::Values(StoreKind::Memory, StoreKind::File),
                         StoreKindName);
