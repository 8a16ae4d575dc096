/*
 * Tests the HTTP exchange code in two parts: a line-break normaliser fed a response piece by
 * piece, and whole exchanges run by THTTPModule::DoRequest against scripted loopback servers. The
 * normaliser writes every line break as CR LF, reports when the final answer's header block has
 * arrived, and strips chunked framing. Each fixture test starts from the THTTPRequest built in
 * SetUp, points it at a server with Target, and calls Run, which collects the byte count, error
 * code and text and reads the temp file back. RecordingDisplay keeps every status word shown and
 * can run a callback mid-exchange, which tests use to set the stop flag or inject socket events. A
 * socket library wrapper at the end hands out endless filler bytes to show that a stop ends a
 * response that never pauses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/httpmodule.h"
#include "engine/rundisplay.h"
#include "net/ipport.h"
#include "platform/kernel/threads.h"
#include "platform/sockets/resolver.h"
#include "tests/support/userlocale.h"
#include "platform/sockets/winsock.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback_server.h"

using namespace ot;
using namespace ot::testsupport;

namespace {

// Grid slot the requests report into; the first exchange test reads the byte count back from this
// slot's Bytes cell.
constexpr int kSlot = 2;
// Default request for every exchange; the first exchange test checks that the server logged
// exactly these bytes.
const std::string kGet = "GET / HTTP/1.0\r\nConnection: close\r\n\r\n";

// Records every status word the exchange shows and lets a test act when one appears.
class RecordingDisplay : public HeadlessRunDisplay {
public:
    // The base display is updated first so that GridRow still reflects every cell; only Status
    // cells are recorded. The callback runs inside this call, so whatever a test does in it
    // happens while the exchange is in the phase just shown.
    void SetGridCell(int slot, GridCell cell, const std::string& text) override {
        HeadlessRunDisplay::SetGridCell(slot, cell, text);
        if (cell != GridCell::Status) return;
        words.push_back(text);
        if (onStatus) onStatus(text);
    }
    // Exact match, for whole words such as "Connect Dropped".
    bool Shown(const std::string& word) const {
        for (const auto& w : words)
            if (w == word) return true;
        return false;
    }
    // rfind at position 0 is a starts-with test, for words that carry extra text after an open
    // parenthesis, such as "Wait Response(".
    bool ShownPrefix(const std::string& prefix) const {
        for (const auto& w : words)
            if (w.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // Every status word in the order shown; tests that loop over cases on one fixture clear it
    // before each case.
    std::vector<std::string> words;
    std::function<void(const std::string&)> onStatus;
};

// The -1 defaults tell a field DoRequest never set apart from the 0 it returns on success or
// failure.
struct Outcome {
    int64_t bytes = -1;
    int32_t code = -1;
    std::string text;
    std::string file;
};

// A file that cannot be opened reads as an empty string, which tests use to check that nothing was
// written.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class HttpModuleTest : public ::testing::Test {
protected:
    // The display needs both mutexes set before the module shows anything through it.
    void SetUp() override {
        display.SetMutexes(std::make_shared<plat::Mutex>(), std::make_shared<plat::Mutex>());
        module.Timing.MsPerSecond =
            250; // a "second" of the waits lasts 250 ms: short, yet ample for loopback on a loaded machine
        module.Timing.DroppedWaitMs = 20;
        // The name holds the process id and the test name so that parallel runs and separate tests
        // never share a file; TearDown removes it.
        tempFile = (std::filesystem::temp_directory_path() /
                    ("ot_http_" + std::to_string(::getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".tmp"))
                       .string();
        request.IP = "127.0.0.1";
        request.Request = kGet;
        request.TempFile = tempFile;
        request.SlotIndex = kSlot;
        // With 250 ms per "second", each of these waits lasts 2 × 250 = 500 ms.
        request.MaxWaitConnect = 2;
        request.MaxWaitResponse = 2;
        // The fixture's own flag; tests set it from a status callback or from the socket library
        // wrapper to stop an exchange.
        request.StopRequest = &stop;
    }
    void TearDown() override {
        // Clears any StaticResolver a test installed so that later tests resolve names normally.
        plat::ws::SetResolver(nullptr);
        std::filesystem::remove(tempFile);
    }

    // Port text takes the form ":<number>", the form whose variants PortTextSelectsThePort tests.
    void Target(const ScriptedHttpServer& server) { request.Port = ":" + std::to_string(server.Port()); }

    // The temp file is read even after a failure, so tests can check what, if anything, was
    // written before the error.
    Outcome Run() {
        Outcome o;
        o.bytes = module.DoRequest(request, o.text, o.code);
        o.file = ReadFile(tempFile);
        return o;
    }

    Watchdog watchdog{30000, "http exchange test"};
    RecordingDisplay display;
    // One module serves every Run of a test; TheSameModuleServesAnotherThread depends on this.
    THTTPModule module{&display};
    THTTPRequest request;
    std::atomic<bool> stop{false};
    std::string tempFile;
};

// The server sends raw as it stands; splits are byte offsets where it cuts the response into
// separate deliveries, pausing pauseMs between them.
HttpResponse RawResponse(std::string raw, std::vector<size_t> splits = {}, int pauseMs = 20) {
    HttpResponse r;
    r.Raw = std::move(raw);
    r.Splits = std::move(splits);
    r.ChunkPauseMs = pauseMs;
    return r;
}

// ---- line breaks -----------------------------------------------------------------------

TEST(LineBreakNormaliser, WritesEveryLineBreakAsCrLfAcrossPieces) {
    struct Case {
        std::vector<std::string> pieces;
        std::string expected;
    };
    // A CR at the end of one piece must be remembered until the next non-empty piece shows whether
    // an LF follows. Otherwise "a\r" then "\nb" would give two line breaks instead of one, while
    // "a\r" then "\r\nb" really holds two.
    const Case cases[] = {
        {{"a\nb\n"}, "a\r\nb\r\n"},       {{"a\r\nb\r\n"}, "a\r\nb\r\n"}, {{"a\rb\r"}, "a\r\nb\r\n"},
        {{"a\r", "\nb"}, "a\r\nb"},       // CR LF split between two pieces: one line break
        {{"a\r", "\r\nb"}, "a\r\n\r\nb"}, // CR, then CR LF: two
        {{"a\r", "", "\nb"}, "a\r\nb"},   // an empty piece between
        {{"a\n", "\rb"}, "a\r\n\r\nb"},   // LF CR is two line breaks
        {{"\n\n", "x"}, "\r\n\r\nx"},
    };
    for (const Case& c : cases) {
        // A fresh normaliser for each case, since Feed keeps state from one call to the next.
        TLineBreakNormaliser n;
        std::string out;
        for (const auto& p : c.pieces)
            out += n.Feed(p);
        EXPECT_EQ(out, c.expected) << ::testing::PrintToString(c.pieces);
    }
}

TEST(LineBreakNormaliser, TellsWhenTheHeaderBlockHasArrived) {
    struct Case {
        std::vector<std::string> pieces;
        bool complete;
    };
    // Complete means the empty line closing the header block of a final answer has been fed. A
    // line holding only a blank, blank lines before any status line, or the end of a 1xx interim
    // answer's block does not count.
    const Case cases[] = {
        {{"HTTP/1.0 200 OK\r\nA: b\r\n"}, false},
        {{"HTTP/1.0 200 OK\r\nA: b\r\n\r\n"}, true},
        {{"HTTP/1.0 200 OK\nA: b\n", "\n"}, true},
        {{"HTTP/1.0 200 OK\r\nA: b\r", "\n\r", "\n"}, true},
        {{"HTTP/1.0 200 OK\r\n \r\n"}, false},        // a line holding a blank is not empty
        {{"\r\n\r\n\r\nHTTP/1.0 200 OK\r\n"}, false}, // blank lines before the status line
        // An interim answer's block is not the answer's.
        {{"HTTP/1.1 100 Continue\r\n\r\n"}, false},
        {{"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"}, true},
        {{"HTTP/1.1 103 Early Hints\nLink: <a>\n\n\nHTTP/1.1 200 OK\n"}, false},
    };
    for (const Case& c : cases) {
        TLineBreakNormaliser n;
        for (const auto& p : c.pieces)
            n.Feed(p);
        EXPECT_EQ(n.HeaderBlockComplete(), c.complete) << ::testing::PrintToString(c.pieces);
    }
}

TEST(LineBreakNormaliser, WritesABodySentInChunksWithoutItsFraming) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> pieces; // after the header block, unless it is the first
        std::string body;                // as written after the header block
        bool outstanding;
    };
    // Sizes are hex: "1A" is 26, the 26 letters, then "3 ; x" gives the 3 bytes "123" and "000" is
    // the last chunk. When a size is no number, or a chunk is not followed by its line break
    // ("okay" after size 2), everything from that point passes through unchanged.
    const std::vector<Case> cases = {
        {"chunks and the last chunk", {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}, "hello world", false},
        {"sizes in upper case with extensions and blanks",
         {"1A;name=\"v\"\r\nabcdefghijklmnopqrstuvwxyz\r\n3 ; x\r\n123\r\n000\r\n\r\n"},
         "abcdefghijklmnopqrstuvwxyz123",
         false},
        {"trailer lines, then bytes that are not the response's",
         {"2\r\nok\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"},
         "ok",
         false},
        {"bare LF framing", {"2\nok\n0\n\n"}, "ok", false},
        // A tag and a line break cut by chunk ends and by deliveries come out whole.
        {"framing split across deliveries",
         {"A\r\n<a hr", "ef=\"x\r", "\n4\r", "\n.h\"\r\r\n1", "\r\n\n\r\n0\r", "\n\r\n"},
         "<a href=\"x.h\"\r\n",
         false},
        {"last chunk missing", {"5\r\nhello\r\n"}, "hello", true},
        {"inside a chunk", {"a\r\nhello"}, "hello", true},
        {"trailer not ended", {"0\r\nX: y\r\n"}, "", true},
        // Framing that cannot be read is written as it came from there on.
        {"no framing at all", {"<html>x</html>"}, "<html>x</html>", false},
        {"a size that is no number", {"2\r\nok\r\nzz\r\n"}, "okzz\r\n", false},
        {"a chunk longer than its size", {"2\r\nokay\r\n0\r\n\r\n"}, "okay\r\n0\r\n\r\n", false},
        // The header block ends in a bare CR: the next byte is the body's.
        {"header ended by bare CRs",
         {"HTTP/1.1 200 OK\rTransfer-Encoding: chunked\r\r", "1\r\nx\r\n0\r\n\r\n"},
         "x",
         false},
    };
    // Each case is fed to a fresh normaliser. A chunked header block is fed first unless the first
    // piece brings its own status line. The body is whatever follows the first CR LF CR LF of the
    // output.
    for (const Case& c : cases) {
        TLineBreakNormaliser n;
        std::string out;
        bool first = true;
        for (const auto& p : c.pieces) {
            if (first && p.rfind("HTTP/", 0) != 0) out += n.Feed(head);
            first = false;
            out += n.Feed(p);
        }
        const size_t end = out.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.name;
        EXPECT_EQ(out.substr(end + 4), c.body) << c.name;
        // Outstanding means the body stopped before its last chunk, inside a chunk, or before the
        // empty line ending the trailer.
        EXPECT_EQ(n.ChunksOutstanding(), c.outstanding) << c.name;
    }
    // Only a body whose last coding is "chunked" is unframed; an interim answer's header
    // block does not count.
    const std::pair<std::string, bool> heads[] = {
        {"HTTP/1.1 200 OK\r\ntransfer-encoding:  Chunked \r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedx\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n", false},
        {"HTTP/1.1 100 Continue\r\nTransfer-Encoding: chunked\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false},
    };
    // The body is searched after the header block of the last status line, so that in the
    // interim-answer case the 200 answer, which has no Transfer-Encoding, decides, and the body
    // keeps its framing.
    for (const auto& [h, chunked] : heads) {
        TLineBreakNormaliser n;
        const std::string out = n.Feed(h + "2\r\nok\r\n0\r\n\r\n");
        EXPECT_EQ(out.substr(out.find("\r\n\r\n", out.rfind("HTTP/")) + 4),
                  chunked ? "ok" : "2\r\nok\r\n0\r\n\r\n")
            << h;
    }
}

// A Turkish user's locale upper-cases "i" to a dotted capital (or leaves it as it is): the
// header names are matched the same under it, and a chunked body is still unframed.
TEST(LineBreakNormaliser, ReadsTheHeaderBlockTheSameUnderATurkishLocale) {
    // The locale is set in a single-byte and a UTF-8 charmap, and the case is skipped where the
    // system cannot make it. Each spelling of the header name must still switch on unframing.
    for (const char* charmap : {"ISO-8859-9", "UTF-8"}) {
        testsupport::ScopedUserLocale turkish("tr_TR", charmap);
        if (!turkish.Active()) GTEST_SKIP() << "no Turkish locale can be made";
        for (const char* name : {"Transfer-Encoding", "transfer-encoding", "TRANSFER-ENCODING"}) {
            TLineBreakNormaliser n;
            const std::string out = n.Feed("HTTP/1.1 200 OK\r\n" + std::string(name) +
                                           ": chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
            EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "hello") << charmap << " " << name;
        }
    }
}

// ---- whole exchanges -------------------------------------------------------------------

TEST_F(HttpModuleTest, FetchesALargeLfOnlyResponseIntoTheTempFile) {
    // About 100000 bytes of LF-ended lines. expected is the same text with CR LF, which makes the
    // file longer than what was received.
    std::string body, expected;
    for (int i = 0; body.size() < 100000; ++i) {
        body += "line " + std::to_string(i) + "\n";
        expected += "line " + std::to_string(i) + "\r\n";
    }
    const std::string head = "HTTP/1.0 200 OK\nContent-Type: text/plain\n\n";
    ScriptedHttpServer server;
    server.Route("/", RawResponse(head + body));
    Target(server);

    Outcome o = Run();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.text, "");
    // The returned count is the raw bytes received, head plus body, not the length of the
    // normalised file.
    EXPECT_EQ(o.bytes, int64_t(head.size() + body.size()));
    EXPECT_TRUE(o.file == "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + expected);

    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Log()[0].Raw, kGet);
    // The phases in order, and the byte count in the grid row.
    std::vector<std::string> phases;
    // Words holding '(' are left out, leaving the bare phase words in the order they were shown.
    for (const auto& w : display.words)
        if (w.find('(') == std::string::npos) phases.push_back(w);
    EXPECT_EQ(phases, (std::vector<std::string>{"Try Connect", "Wait Connect", "Wait RTS", "Wait Response",
                                                "Disconnected"}));
    EXPECT_EQ(display.GridRow(kSlot)[int(GridCell::Bytes)], std::to_string(o.bytes));
    EXPECT_EQ(module.StatusWord(), "Disconnected");
}

TEST_F(HttpModuleTest, LineBreaksSplitAcrossDeliveriesStayOneLineBreak) {
    const std::string raw = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>a\r\nb\rc\n";
    // cr+1 cuts between the CR and LF of the status line; end+1 and end+3 cut inside both CR LF
    // pairs that close the header block. Each piece arrives 40 ms after the one before, so every
    // cut is a separate delivery. The body's lone CR and lone LF come out as CR LF too.
    const size_t cr = raw.find("\r\n");
    const size_t end = raw.find("\r\n\r\n");
    ScriptedHttpServer server;
    // Cuts between CR and LF in the status line and in the empty line closing the headers.
    server.Route("/", RawResponse(raw, {cr + 1, end + 1, end + 3}, 40));
    Target(server);

    Outcome o = Run();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.bytes, int64_t(raw.size()));
    EXPECT_EQ(o.file, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>a\r\nb\r\nc\r\n");
}

TEST_F(HttpModuleTest, PortTextSelectsThePort) {
    ScriptedHttpServer server;
    server.Route("/", HttpResponse::Ok("x"));
    module.DefaultPort = server.Port(); // stands for 80
    // An empty port text and a bare ":" both fall back to DefaultPort.
    for (const char* port : {"", ":"}) {
        request.Port = port;
        Outcome o = Run();
        EXPECT_EQ(o.code, 0) << port;
        EXPECT_GT(o.bytes, 0) << port;
    }
    EXPECT_EQ(server.RequestCount(), 2u);
    // Leading zeros, which a URL's port may have, leave the number as it is.
    request.Port = ":0000" + std::to_string(server.Port());
    const Outcome zeros = Run();
    EXPECT_EQ(zeros.code, 0) << zeros.text;
    EXPECT_EQ(server.RequestCount(), 3u);

    std::unique_ptr<ScriptedHttpServer> on8080;
    try {
        // The scripted server throws runtime_error when it cannot bind, and then the rest of the
        // test is skipped.
        on8080 = std::make_unique<ScriptedHttpServer>("127.0.31.80", 8080);
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "port 8080 of 127.0.31.80 is taken";
    }
    on8080->Route("/", HttpResponse::Ok("x"));
    request.IP = "127.0.31.80";
    request.Port = ":8080";
    Outcome o = Run();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(on8080->RequestCount(), 1u);
}

TEST_F(HttpModuleTest, HostNameIsUsedWhenNoAddressIsGiven) {
    auto resolver = std::make_shared<plat::ws::StaticResolver>();
    resolver->AddHost("site.test", "127.0.0.1");
    plat::ws::SetResolver(resolver);
    ScriptedHttpServer server;
    server.Route("/", HttpResponse::Ok("x"));
    Target(server);
    // With IP empty, the module resolves Host through the installed StaticResolver.
    request.IP = "";
    request.Host = "site.test";
    Outcome o = Run();
    EXPECT_EQ(o.code, 0);
    EXPECT_GT(o.bytes, 0);

    request.Host = "nowhere.test"; // unknown to the resolver
    o = Run();
    // An unknown name fails before any connection, so the server's count stays at one.
    EXPECT_EQ(o.bytes, 0);
    EXPECT_EQ(o.code, 11001);
    EXPECT_EQ(o.text, "[11001] Host not found");
    EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(HttpModuleTest, ServerFailuresGiveTheirCodes) {
    struct Case {
        const char* name;
        HttpResponse response;
        int32_t code;
        const char* text;
        const char* word; // a status word that must have been shown
    };
    // closeAtOnce accepts the connection and closes it without answering; silent accepts and never
    // answers, so the response wait runs out.
    HttpResponse closeAtOnce, silent;
    closeAtOnce.CloseWithoutAnswer = true;
    silent.NeverAnswer = true;
    const Case cases[] = {
        {"accept then close", closeAtOnce, 2003, "Cannot identify response from server or no data returned",
         "Disconnected"},
        {"no answer", silent, 2001, "Cannot connect to host", "Wait Response("},
    };
    for (const Case& c : cases) {
        ScriptedHttpServer server;
        server.Route("/", c.response);
        Target(server);
        // The fixture's display is shared by the cases, so its words are cleared to test each case
        // on its own.
        display.words.clear();
        Outcome o = Run();
        EXPECT_EQ(o.bytes, 0) << c.name;
        EXPECT_EQ(o.code, c.code) << c.name;
        EXPECT_EQ(o.text, c.text) << c.name;
        EXPECT_EQ(o.file, "") << c.name;
        EXPECT_TRUE(display.ShownPrefix(c.word)) << c.name;
        EXPECT_EQ(server.RequestCount(), 1u) << c.name;
    }
}

TEST_F(HttpModuleTest, RefusedConnectionGivesTheEventCode) {
    // RefusedPort provides a port where connecting is refused, which is expected to give 10061
    // with the message text.
    RefusedPort refused;
    request.Port = ":" + std::to_string(refused.Port());
    Outcome o = Run();
    EXPECT_EQ(o.bytes, 0);
    EXPECT_EQ(o.code, 10061);
    EXPECT_EQ(o.text, "[10061] Connection refused");
}

TEST_F(HttpModuleTest, ConnectThatNeverCompletesTimesOut) {
    // With the server's backlog full, the connect never completes; the exchange must time out
    // while waiting to connect and never reach Wait RTS.
    LoopbackServer server(Behaviour::FullBacklog);
    request.Port = ":" + std::to_string(server.Port());
    Outcome o = Run();
    EXPECT_EQ(o.bytes, 0);
    EXPECT_EQ(o.code, 2001);
    EXPECT_EQ(o.text, "Cannot connect to host");
    EXPECT_TRUE(display.ShownPrefix("Wait Connect("));
    EXPECT_FALSE(display.ShownPrefix("Wait RTS"));
}

TEST_F(HttpModuleTest, ConnectTimeOutEventIsIgnoredWhileTheExchangeWaitsToConnect) {
    ScriptedHttpServer server;
    server.Route("/", HttpResponse::Ok("fine"));
    Target(server);
    // A timed-out connect event is injected the moment "Wait Connect" is shown; the exchange still
    // succeeds, so that event is ignored in this phase.
    display.onStatus = [&](const std::string& word) {
        if (word == "Wait Connect") module.netIPPort1Connected(10060, "[10060] Connection timed out");
    };
    Outcome o = Run();
    EXPECT_EQ(o.code, 0);
    EXPECT_GT(o.bytes, 0);
}

TEST_F(HttpModuleTest, ComponentRefusalsAreReportedNotRaised) {
    ScriptedHttpServer server;
    Target(server);
    struct Case {
        std::string ip, port;
        int32_t code;
    };
    // Each bad port is expected as a code and a non-empty text in the Outcome, not as an
    // exception, and no connection reaches the server.
    const Case cases[] = {
        {"127.0.0.1", ":0", 116},                      // port 0
        {"127.0.0.1", ":99999", 10022},                // beyond 65535
        {"127.0.0.1", ":99999999999999999999", 10022}, // far beyond
        {"127.0.0.1", ":8x", 116},                     // not a number
    };
    for (const Case& c : cases) {
        request.IP = c.ip;
        request.Port = c.port;
        Outcome o = Run();
        EXPECT_EQ(o.bytes, 0) << c.ip << c.port;
        EXPECT_EQ(o.code, c.code) << c.ip << c.port << " " << o.text;
        EXPECT_FALSE(o.text.empty());
    }
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(HttpModuleTest, StalledResponseEndsWithNoResponse) {
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
    struct Case {
        const char* name;
        std::string sent;
        bool keep; // the bytes are returned
    };
    // The server sends and then holds the connection open. Each case ends with 2002 and "No
    // response from host". Bytes are returned only when the header block was complete, yet the
    // file always holds what arrived; it is unchanged here because the input is already CR LF.
    const Case cases[] = {
        {"inside the header block", "HTTP/1.0 200 OK\r\nContent-Ty", false},
        {"after the header block", head + "<html><body>part", true},
        {"after a complete HEAD answer", head, true},
    };
    for (const Case& c : cases) {
        ScriptedHttpServer server;
        HttpResponse r = RawResponse(c.sent);
        r.StallAfterSend = true;
        server.Route("/", r);
        Target(server);
        display.words.clear();
        Outcome o = Run();
        EXPECT_EQ(o.code, 2002) << c.name;
        EXPECT_EQ(o.text, "No response from host") << c.name;
        EXPECT_EQ(o.bytes, c.keep ? int64_t(c.sent.size()) : 0) << c.name;
        EXPECT_EQ(o.file, c.sent) << c.name;
        // "Receiving(" shows that bytes had arrived before the wait ran out.
        EXPECT_TRUE(display.ShownPrefix("Receiving(")) << c.name;
    }
}

TEST_F(HttpModuleTest, ResponsesCutShortOfWhatTheyAnnounceFail) {
    const std::string lengthHead = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n";
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    enum End { Close, Stall, Reset };
    struct Case {
        const char* name;
        std::string sent;
        End end;
        int32_t code; // 0: the response is kept whole, without an error
        const char* method = "GET";
        std::vector<size_t> splits = {};
        bool kept = false; // the bytes are returned with the error
    };
    // Code 0 means the response counts as whole. In "body of its length" the offset 37 falls
    // between the CR and LF of the empty line after the 36-byte status and length lines, and the
    // body "a\r\nb\nc" is 6 raw bytes, matching Content-Length 6 although it normalises to 7.
    const Case cases[] = {
        {"closed inside the header block", "HTTP/1.0 200 OK\r\nContent-Ty", Close, 2003},
        {"closed inside the body", lengthHead + "short", Close, 2010},
        {"stalled inside the body", lengthHead + "short", Stall, 2002},
        {"reset inside the body", lengthHead + "short", Reset, 10054},
        {"header closes as the body ends", lengthHead, Close, 2010, "GET", {lengthHead.size() - 1}},
        // Whole responses: the raw bytes count, a CR LF split between deliveries included.
        {"body of its length",
         "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\na\r\nb\nc",
         Close,
         0,
         "GET",
         {37}},
        {"HEAD answer without its body", lengthHead, Close, 0, "HEAD"},
        {"304 without a body", "HTTP/1.0 304 Not Modified\r\nContent-Length: 100\r\n\r\n", Close, 0},
        {"304 after a tab", "HTTP/1.0 \t304 Not Modified\r\nContent-Length: 100\r\n\r\n", Close, 0},
        {"no length", "HTTP/1.0 200 OK\r\n\r\nanything", Close, 0},
        // A length too long for 64 bits is still a length.
        {"length beyond 64 bits", "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nshort",
         Close, 2010},
        {"long zero-padded length",
         "HTTP/1.0 200 OK\r\nContent-Length: 000000000000000000000100\r\n\r\nshort", Close, 2010},
        {"long zero-padded length met",
         "HTTP/1.0 200 OK\r\nContent-Length: 000000000000000000000005\r\n\r\nshort", Close, 0},
        {"not a status line", "<HTML>an old server", Close, 0},
        // The answer after an interim one is held to its own length.
        {"closed inside the body after an interim answer",
         "HTTP/1.1 100 Continue\r\n\r\n" + lengthHead + "short", Close, 2010},
        {"closed inside the header after an interim answer",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nContent-Ty", Close, 2003},
        {"body of its length after an interim answer",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nab", Close, 0},
        {"interim answer alone", "HTTP/1.1 100 Continue\r\n\r\n", Close, 0},
        // A body in chunks is whole with its last chunk, whatever a Content-Length says.
        {"closed before the last chunk", chunkedHead + "5\r\nshort\r\n", Close, 2010},
        {"stalled before the last chunk", chunkedHead + "5\r\nshort\r\n", Stall, 2002},
        {"closed before the trailer ends", chunkedHead + "5\r\nshort\r\n0\r\nX: y\r\n", Close, 2010},
        {"chunks to the last", chunkedHead + "5\r\nshort\r\n0\r\n\r\n", Close, 0},
        {"chunks to the last, kept open",
         chunkedHead + "5\r\nshort\r\n0\r\n\r\n",
         Stall,
         2002,
         "GET",
         {},
         true},
        {"chunks beside a length",
         lengthHead.substr(0, lengthHead.size() - 2) + "Transfer-Encoding: chunked\r\n\r\n" +
             "5\r\nshort\r\n0\r\n\r\n",
         Close, 0},
        {"HEAD answer in chunks", chunkedHead, Close, 0, "HEAD"},
    };
    for (const Case& c : cases) {
        ScriptedHttpServer server;
        HttpResponse r = RawResponse(c.sent, c.splits);
        // Close is neither flag: the server just closes after sending.
        r.StallAfterSend = c.end == Stall;
        r.ResetAfterSend = c.end == Reset;
        server.Route("/", r);
        Target(server);
        // Only the method varies, so HEAD answers can be tested that are not held to their
        // Content-Length or chunks.
        request.Request = std::string(c.method) + " / HTTP/1.0\r\n\r\n";
        Outcome o = Run();
        EXPECT_EQ(o.code, c.code) << c.name << ": " << o.text;
        // The full sent size is expected whenever the response is whole, or when the case keeps
        // its bytes with the error; otherwise 0.
        EXPECT_EQ(o.bytes, c.code == 0 || c.kept ? int64_t(c.sent.size()) : 0) << c.name;
    }
}

TEST_F(HttpModuleTest, EveryChunkRenewsTheResponseDeadline) {
    // MaxWaitResponse of 2 at 200 ms per "second" gives 400 ms of silence before the exchange
    // ends.
    module.Timing.MsPerSecond = 200; // 400 ms of silence end the exchange
    std::string raw = "HTTP/1.0 200 OK\r\n\r\n";
    std::vector<size_t> splits;
    // Fifteen pieces, 40 ms apart, take 600 ms in all, longer than the 400 ms wait, so the test
    // passes only if each arriving piece restarts the wait. The last split equals raw.size().
    for (int i = 0; i < 15; ++i) {
        raw += "chunk " + std::to_string(i) + "\r\n";
        splits.push_back(raw.size());
    }
    ScriptedHttpServer server;
    server.Route("/", RawResponse(raw, splits, 40)); // 600 ms in all
    Target(server);
    Outcome o = Run();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.bytes, int64_t(raw.size()));
    EXPECT_EQ(o.file, raw);
}

TEST_F(HttpModuleTest, ResetAfterAFullResponseKeepsTheResponse) {
    ScriptedHttpServer server;
    HttpResponse r = HttpResponse::Ok("<html>done</html>");
    r.ResetAfterSend = true;
    server.Route("/", r);
    Target(server);
    Outcome o = Run();
    // The expectation is r.Wire(false), the bytes the response sends, so the reset after it must
    // not discard any of them.
    const std::string wire = r.Wire(false);
    EXPECT_EQ(o.bytes, int64_t(wire.size()));
    EXPECT_EQ(o.file, wire);
}

TEST_F(HttpModuleTest, LongRequestIsSentWholeAcrossPartialSends) {
    // A 400000-byte header pad. MaxRequestBytes just above its size lets the server take all of
    // it, and the logged request must equal it byte for byte, proving that partial sends were
    // continued.
    std::string request = "GET / HTTP/1.0\r\nX-Pad: " + std::string(400000, 'p') + "\r\n\r\n";
    ScriptedHttpServer server;
    server.MaxRequestBytes = request.size() + 1;
    server.Route("/", HttpResponse::Ok("got it"));
    Target(server);
    // 1000 ms per "second" gives each wait 2 s.
    module.Timing.MsPerSecond = 1000; // the server takes its time to read it all (slow builds)
    // this-> is needed because the local string shadows the member.
    this->request.Request = request;
    Outcome o = Run();
    EXPECT_EQ(o.code, 0) << o.text;
    EXPECT_GT(o.bytes, 0);
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_TRUE(server.Log()[0].Raw == request) << server.Log()[0].Raw.size();
}

TEST_F(HttpModuleTest, StopIsHonouredInEveryPhase) {
    struct Case {
        const char* word; // the stop flag is set when this status word is shown
        bool dropped;     // "Connect Dropped" follows
    };
    // In every case the stop gives 2001, "Cannot connect to host" and no bytes; only a stop while
    // waiting to send is followed by "Connect Dropped".
    const Case cases[] = {
        {"Wait Connect", false},
        {"Wait RTS", true},
        {"Wait Response", false},
        {"Receiving(", false},
    };
    for (const Case& c : cases) {
        ScriptedHttpServer server;
        HttpResponse r = RawResponse("HTTP/1.0 200 OK\r\n");
        r.StallAfterSend = true;
        // For the first three cases the server never answers, so the exchange stays in the phase
        // where the stop lands. For "Receiving(" it sends a partial status line and stalls.
        if (std::string(c.word) != "Receiving(") r.NeverAnswer = true;
        server.Route("/", r);
        Target(server);
        // At 5000 ms per "second" each wait lasts 10 s, so only the stop can end the exchange.
        module.Timing.MsPerSecond = 5000; // no deadline passes here
        stop = false;
        display.words.clear();
        display.onStatus = [&](const std::string& word) {
            if (word.rfind(c.word, 0) == 0) stop = true;
        };
        Outcome o = Run();
        EXPECT_EQ(o.bytes, 0) << c.word;
        EXPECT_EQ(o.code, 2001) << c.word;
        EXPECT_EQ(o.text, "Cannot connect to host") << c.word;
        EXPECT_EQ(display.Shown("Connect Dropped"), c.dropped) << c.word;
    }
}

// A temp file in a missing folder must fail with 2004 and a message that goes past the fixed
// prefix, before any connection, so the server count stays 0.
TEST_F(HttpModuleTest, TempFileThatCannotBeCreatedEndsBeforeConnecting) {
    ScriptedHttpServer server;
    Target(server);
    request.TempFile = "/nonexistent-folder/x/temp0.tmp";
    Outcome o = Run();
    EXPECT_EQ(o.bytes, 0);
    EXPECT_EQ(o.code, 2004);
    EXPECT_EQ(o.text.rfind("Error reading temp file for parsing: ", 0), 0u) << o.text;
    EXPECT_GT(o.text.size(), std::string("Error reading temp file for parsing: ").size());
    EXPECT_EQ(server.RequestCount(), 0u);
}

// A response within the memory limit never touches the temp file (a stale one is removed);
// a larger one goes to the file whole, also the part that arrived before the limit was
// reached; and a spill that cannot create the file fails as the file mode does.
TEST_F(HttpModuleTest, ResponsesWithinTheMemoryLimitStayInMemory) {
    // Raw is 16 + 25 + 1 + 3000 + 1 = 3043 bytes; written is 17 + 26 + 2 + 3000 + 2 = 3047. The
    // limit is compared with the normalised size: 3047 fits exactly, 3046 spills. The count
    // returned is 3043 either way.
    const std::string raw = "HTTP/1.0 200 OK\nContent-Type: text/plain\n\n" + std::string(3000, 'x') + "\n";
    const std::string written =
        "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(3000, 'x') + "\r\n";
    ScriptedHttpServer server;
    // In pieces, so that the limit is crossed in the middle of the response.
    server.Route("/", RawResponse(raw, {10, 1000, 2000}, 5));
    Target(server);
    module.MemoryLimit = written.size();

    // A stale file that the in-memory result must remove.
    std::ofstream(tempFile) << "left from an earlier response";
    Outcome o = Run();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.bytes, int64_t(raw.size()));
    ASSERT_NE(module.InMemory(), nullptr);
    EXPECT_TRUE(*module.InMemory() == written);
    EXPECT_FALSE(std::filesystem::exists(tempFile));

    module.MemoryLimit = written.size() - 1;
    o = Run();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.bytes, int64_t(raw.size()));
    EXPECT_EQ(module.InMemory(), nullptr);
    EXPECT_TRUE(o.file == written);

    // The limit is still one byte short, so the response must spill, and the spill fails like the
    // file mode does.
    request.TempFile = "/nonexistent-folder/x/temp0.tmp";
    o = Run();
    EXPECT_EQ(o.bytes, 0);
    EXPECT_EQ(o.code, 2004);
    EXPECT_EQ(o.text.rfind("Error reading temp file for parsing: ", 0), 0u) << o.text;
}

TEST_F(HttpModuleTest, TheSameModuleServesAnotherThread) {
    ScriptedHttpServer server;
    server.Route("/", HttpResponse::Ok("x"));
    Target(server);
    // One exchange on the test thread, one on a new thread, then one more on the test thread, all
    // through the same module; each reaches the server.
    EXPECT_GT(Run().bytes, 0);
    Outcome o;
    std::thread t([&] { o = Run(); });
    t.join();
    EXPECT_EQ(o.code, 0);
    EXPECT_GT(o.bytes, 0);
    EXPECT_GT(Run().bytes, 0);
    EXPECT_EQ(server.RequestCount(), 3u);
}

// A socket library over the real one whose connections, once their server has sent
// something, never run dry: where the real recv would block it hands over filler bytes, as
// a server that sends faster than the client reads would. It sets the stop flag once
// StopAfter filler bytes have gone out, and runs dry for good after Limit of them.
class NeverDryApi : public plat::ws::SocketApi {
public:
    // The name under which Instance registers this provider; SelectLibrary passes it to pick it.
    static constexpr const char* kName = "NEVERDRY-TEST.DLL";
    static NeverDryApi& Instance() {
        // A function-local static, so the provider is registered only once, on the first call; the
        // registered factory always returns this same shared instance.
        static const std::shared_ptr<NeverDryApi> api = [] {
            auto a = std::make_shared<NeverDryApi>();
            plat::ws::RegisterProvider(kName, [a] { return a; });
            return a;
        }();
        return *api;
    }
    // The next TCP component that loads the socket library on this process loads name.
    static void SelectLibrary(const std::string& name) {
        net::TnetIPPort port;
        port.Core().SetAttribute(net::ipportid::attWinsockPath, name);
    }

    // Must be set before any connection delivers data, since recv dereferences it once it starts
    // handing out filler.
    std::atomic<bool>* Stop = nullptr;
    // StopAfter is the filler total at which the stop flag is set; Limit is the total after which
    // filler ends and the real result is returned again.
    size_t StopAfter = 0, Limit = 0;
    // filler counts every filler byte handed out; fillerAtStop keeps the total at the moment this
    // wrapper set the flag.
    std::atomic<size_t> filler{0}, fillerAtStop{0};

    // Calls the real recv first and returns its result unless it failed with WSAEWOULDBLOCK, the
    // server's own bytes have been seen, and Limit has not been reached. In that case the whole
    // buffer is filled with 'x' and reported as received.
    int recv(plat::ws::SOCKET s, char* buf, int len, int flags) override {
        const int n = real.recv(s, buf, len, flags);
        // Filler starts only after real data, so the response begins with the server's header
        // block.
        if (n > 0) sawData.store(true);
        if (n != plat::ws::SOCKET_ERROR || real.WSAGetLastError() != plat::ws::WSAEWOULDBLOCK || !sawData ||
            filler >= Limit)
            return n;
        std::memset(buf, 'x', size_t(len));
        filler += size_t(len);
        // exchange returns the old value, so fillerAtStop is recorded only by the call that first
        // sets the flag.
        if (filler >= StopAfter && !Stop->exchange(true)) fillerAtStop.store(filler);
        return len;
    }

    // Everything else is the real library's.
    int WSAStartup(std::uint16_t v, plat::ws::WSAData& d) override { return real.WSAStartup(v, d); }
    int WSACleanup() override { return real.WSACleanup(); }
    int WSAGetLastError() override { return real.WSAGetLastError(); }
    void WSASetLastError(int e) override { real.WSASetLastError(e); }
    int WSAAsyncSelect(plat::ws::SOCKET s, plat::HWND w, std::uint32_t m, long e) override {
        return real.WSAAsyncSelect(s, w, m, e);
    }
    plat::ws::SOCKET socket(int af, int type, int protocol) override {
        return real.socket(af, type, protocol);
    }
    int bind(plat::ws::SOCKET s, const plat::ws::SockAddrIn& a) override { return real.bind(s, a); }
    int connect(plat::ws::SOCKET s, const plat::ws::SockAddrIn& a) override { return real.connect(s, a); }
    int send(plat::ws::SOCKET s, const char* b, int l, int f) override { return real.send(s, b, l, f); }
    int closesocket(plat::ws::SOCKET s) override { return real.closesocket(s); }
    int shutdown(plat::ws::SOCKET s, int how) override { return real.shutdown(s, how); }
    int setsockopt(plat::ws::SOCKET s, int lv, int o, const void* v, int l) override {
        return real.setsockopt(s, lv, o, v, l);
    }
    int getsockopt(plat::ws::SOCKET s, int lv, int o, void* v, int* l) override {
        return real.getsockopt(s, lv, o, v, l);
    }
    int getsockname(plat::ws::SOCKET s, plat::ws::SockAddrIn& a) override { return real.getsockname(s, a); }
    int getpeername(plat::ws::SOCKET s, plat::ws::SockAddrIn& a) override { return real.getpeername(s, a); }
    int ioctlsocket(plat::ws::SOCKET s, long c, std::uint32_t* a) override {
        return real.ioctlsocket(s, c, a);
    }
    const plat::ws::HostEnt* gethostbyname(const std::string& n) override { return real.gethostbyname(n); }
    std::uint32_t inet_addr(const std::string& t) override { return real.inet_addr(t); }
    std::string inet_ntoa(std::uint32_t a) override { return real.inet_ntoa(a); }

private:
    // Every call not changed here goes to the platform's BSD socket library.
    plat::ws::SocketApi& real = plat::ws::BsdApi();
    std::atomic<bool> sawData{false};
};

TEST_F(HttpModuleTest, StopEndsAResponseThatNeverPauses) {
    NeverDryApi& api = NeverDryApi::Instance();
    api.Stop = &stop;
    // The stop is set after 256 KiB of filler. The 16 MiB limit only ends the flow if the stop is
    // not honoured, and the 64 KiB memory limit sends the response to the temp file.
    api.StopAfter = 256 * 1024;
    api.Limit = 16 * 1024 * 1024; // without a stop in the delivery, the flow ends here
    NeverDryApi::SelectLibrary(NeverDryApi::kName);
    // The destructor puts back the default library even when an ASSERT leaves the test early.
    struct Restore {
        ~Restore() { NeverDryApi::SelectLibrary(""); }
    } restore;

    ScriptedHttpServer server;
    HttpResponse r = RawResponse("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>");
    r.StallAfterSend = true;
    server.Route("/", r);
    Target(server);
    module.Timing.MsPerSecond = 5000; // no deadline passes here
    module.MemoryLimit = 64 * 1024;
    Outcome o = Run();
    // A zero fillerAtStop means the wrapper never set the stop, so the rest would test nothing.
    ASSERT_GT(api.fillerAtStop.load(), 0u) << "the test's socket library was not used";
    EXPECT_EQ(o.bytes, 0);
    EXPECT_EQ(o.code, 2001);
    EXPECT_EQ(o.text, "Cannot connect to host");
    // The stop ends the reading at the next delivery.
    EXPECT_LT(api.filler - api.fillerAtStop, 64u * 1024) << api.filler;
}

} // namespace
