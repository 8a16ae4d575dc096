/*
 * Checks ScriptedHttpServer from the client's side: each test routes scripted answers, fetches
 * them over a plain TCP socket with Fetch, and compares the bytes received with the server's
 * request log and counts.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/http_server.h"

using namespace ot::testsupport;

namespace {
// A plain blocking client: sends the request, reads until the peer closes (or 3 s).
std::string Fetch(const ScriptedHttpServer& s, const std::string& request, int* pieces = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(s.Port());
    inet_pton(AF_INET, s.Ip().c_str(), &sa.sin_addr);
    // A failed connect gives a marker text rather than "", so a test that expects "" from a closed
    // connection can tell it apart from a refused one.
    if (::connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
        ::close(fd);
        return "<connect failed>";
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    int n = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Each wait lasts up to 3000 ms, so a server that stalls yields whatever arrived before
        // the timeout.
        if (::poll(&p, 1, 3000) <= 0) break;
        char buf[4096];
        ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        // 0 is an orderly close by the peer; a negative result, such as after a reset, also ends
        // the reply.
        if (k <= 0) break;
        out.append(buf, size_t(k));
        // n counts reads, so pieces tells in how many parts the reply arrived.
        ++n;
    }
    ::close(fd);
    if (pieces) *pieces = n;
    return out;
}
} // namespace

TEST(ScriptedHttpServer, RoutesByMethodAndTargetAndLogsRequests) {
    ScriptedHttpServer s("127.0.0.2");
    s.Route("/a.html", HttpResponse::Ok("<p>hello</p>"));
    HttpResponse head = HttpResponse::Plain(405, "Method Not Allowed");
    // The same target is routed once per method; the request's method picks the answer.
    s.Route("/only-get", head, "HEAD");
    s.Route("/only-get", HttpResponse::Ok("got"), "GET");

    std::string r = Fetch(s, "GET /a.html HTTP/1.0\r\nHost: x\r\n\r\n");
    // "HTTP/1.0 200 OK" is exactly 15 characters.
    EXPECT_EQ(r.substr(0, 15), "HTTP/1.0 200 OK");
    EXPECT_NE(r.find("\r\n\r\n<p>hello</p>"), std::string::npos);

    r = Fetch(s, "HEAD /a.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.find("<p>"), std::string::npos) << "HEAD answers carry no body";
    EXPECT_NE(Fetch(s, "HEAD /only-get HTTP/1.0\r\n\r\n").find(" 405 "), std::string::npos);
    EXPECT_NE(Fetch(s, "GET /only-get HTTP/1.0\r\n\r\n").find("got"), std::string::npos);
    EXPECT_NE(Fetch(s, "GET /missing HTTP/1.0\r\n\r\n").find(" 404 "), std::string::npos);

    auto log = s.Log();
    // Every fetch above is logged, including the HEAD requests and the 404.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].Method, "GET");
    EXPECT_EQ(log[0].Target, "/a.html");
    EXPECT_EQ(log[0].Version, "HTTP/1.0");
    EXPECT_EQ(log[0].Header("host"), "x");
    // Both the HEAD and the GET for /only-get count.
    EXPECT_EQ(s.CountFor("/only-get"), 2u);
}

TEST(ScriptedHttpServer, ProxyStyleAbsoluteTargetsAndRawChunkedDelivery) {
    ScriptedHttpServer s;
    HttpResponse raw;
    raw.Raw = "HTTP/1.0 200 OK\nContent-Type: text/html\n\nline1\r\nline2\n";
    // The answer is sent in parts with pauses between them; the client must still get Raw byte for
    // byte, bare \n line ends included.
    raw.Splits = {10, 31};
    raw.ChunkPauseMs = 30;
    s.Route("http://far.example/page", raw);
    int pieces = 0;
    std::string r = Fetch(s, "GET http://far.example/page HTTP/1.0\r\n\r\n", &pieces);
    EXPECT_EQ(r, raw.Raw);
    EXPECT_GE(pieces, 2);
}

TEST(ScriptedHttpServer, CloseWithoutAnswerAndResetAndStallEndAtStop) {
    ScriptedHttpServer s;
    HttpResponse close;
    close.CloseWithoutAnswer = true;
    s.Route("/close", close);
    // The server accepts and then closes, so Fetch returns "" rather than the connect-failed
    // marker.
    EXPECT_EQ(Fetch(s, "GET /close HTTP/1.0\r\n\r\n"), "");

    HttpResponse reset = HttpResponse::Ok("data");
    reset.ResetAfterSend = true;
    s.Route("/reset", reset);
    Fetch(s, "GET /reset HTTP/1.0\r\n\r\n"); // must not hang or crash

    HttpResponse stall = HttpResponse::Ok("partial");
    stall.StallAfterSend = true;
    s.Route("/stall", stall);
    // The stalled answer never ends by itself, so the fetch runs on its own thread until Stop ends
    // it.
    std::thread t([&] { Fetch(s, "GET /stall HTTP/1.0\r\n\r\n"); });
    // The request is seen within 3 s (the client's own limit), or the stop ends it anyway.
    for (int waited = 0; s.CountFor("/stall") == 0 && waited < 3000; waited += 5)
        usleep(5000);
    EXPECT_EQ(s.CountFor("/stall"), 1u);
    s.Stop(); // ends the stall at once
    t.join();
    SUCCEED();
}

TEST(ScriptedHttpServer, RefusesAddressesOutsideLoopback) {
    EXPECT_THROW(ScriptedHttpServer("10.0.0.1"), std::runtime_error);
}
