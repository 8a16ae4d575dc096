#include "net/ipport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include <unistd.h>

#include "net/tests/ipport_helpers.h"
#include "net/tests/raised.h"
#include "platform/sockets/winsock.h"
#include "tests/support/loopback_server.h"

using namespace net;
using namespace net::testing;
namespace ws = plat::ws;
using ot::testsupport::Behaviour;
using ot::testsupport::Connection;
using ot::testsupport::LoopbackServer;
using ot::testsupport::RefusedPort;
using ot::testsupport::ServerOptions;
using ot::testsupport::Watchdog;

namespace {

std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(g() & 0xFF);
    return s;
}

// A server that sends the pieces with a pause between them, then closes in order.
std::unique_ptr<LoopbackServer> PiecesThenClose(std::vector<std::string> pieces, std::uint32_t gapMs = 30) {
    ServerOptions o;
    o.behaviour = Behaviour::Custom;
    o.handler = [pieces, gapMs](Connection& c) {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
            c.SendAll(pieces[i]);
        }
        c.CloseOrderly();
    };
    return std::make_unique<LoopbackServer>(std::move(o));
}

void ConnectTo(TnetIPPort& p, EventLog& log, std::uint16_t port) {
    p.SetRemoteHost("127.0.0.1");
    p.SetRemotePort(port);
    p.SetConnected(true);
    ASSERT_TRUE(PumpUntil([&] { return log.connected >= 0; }));
    ASSERT_EQ(log.connected, 0);
}

class StaticNames : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = std::make_shared<ws::StaticResolver>();
        r->AddHost("site-a.test", "127.0.0.2");
        r->AddHost("localhost", "127.0.0.1");
        ws::SetResolver(r);
    }
    void TearDown() override { ws::SetResolver(nullptr); }
};

} // namespace

// ---- properties ------------------------------------------------------------------------

TEST(IPPortProperties, Defaults) {
    TnetIPPort p;
    EXPECT_FALSE(p.Connected());
    EXPECT_EQ(p.EOL(), "");
    EXPECT_EQ(p.FirewallHost(), "");
    EXPECT_EQ(p.FirewallType(), fwNone);
    EXPECT_EQ(p.FirewallPort(), 80);
    EXPECT_EQ(p.InBufferSize(), 2048);
    EXPECT_EQ(p.OutBufferSize(), 2048);
    EXPECT_FALSE(p.KeepAlive());
    EXPECT_TRUE(p.Linger());
    EXPECT_EQ(p.LocalPort(), 0);
    EXPECT_EQ(p.MaxLineLength(), 2048u);
    EXPECT_EQ(p.RemoteHost(), "");
    EXPECT_EQ(p.RemotePort(), 0);
    EXPECT_EQ(p.Timeout(), 0);
    EXPECT_TRUE(p.WinsockLoaded());
    EXPECT_EQ(p.WinsockStatus(), "Running");
    EXPECT_FALSE(p.WinsockInfo().empty());
    EXPECT_EQ(ReadInt(p, ipportid::attSocket), -1);
    EXPECT_EQ(ReadInt(p, ipportid::attReadEnable), 1);
}

TEST(IPPortProperties, FirewallTypeSetsThePort) {
    TnetIPPort p;
    const std::pair<TnetipportFirewallTypes, int> cases[] = {
        {fwSOCKS5, 1080}, {fwNone, 80}, {fwSOCKS4, 1080}, {fwTunnel, 80}};
    for (auto [type, port] : cases) {
        p.SetFirewallType(type);
        EXPECT_EQ(p.FirewallType(), type);
        EXPECT_EQ(p.FirewallPort(), port) << int(type);
    }
    p.SetFirewallPort(3128);
    EXPECT_EQ(p.FirewallPort(), 3128);
    EXPECT_EQ(Raised<EnetIPPort>([&] { p.SetFirewallType(TnetipportFirewallTypes(4)); }).Code, 10022);
}

TEST(IPPortProperties, PortsOutsideTheirRangeAreRefusedNotMasked) {
    TnetIPPort p;
    p.SetRemotePort(65535);
    EXPECT_EQ(p.RemotePort(), 65535);
    const std::function<void(int)> setters[] = {[&](int v) { p.SetRemotePort(v); },
                                                [&](int v) { p.SetLocalPort(v); },
                                                [&](int v) { p.SetFirewallPort(v); }};
    for (auto& set : setters)
        for (int bad : {65536, 70000, -1}) {
            EnetIPPort e = Raised<EnetIPPort>([&] { set(bad); });
            EXPECT_EQ(e.Code, 10022);
            EXPECT_NE(std::string(e.what()).find(std::to_string(bad)), std::string::npos) << e.what();
        }
    EXPECT_EQ(p.RemotePort(), 65535);
    EXPECT_EQ(p.LocalPort(), 0);
    EXPECT_EQ(p.FirewallPort(), 80);
}

TEST(IPPortProperties, MaxLineLengthStaysWithinOneAnd64K) {
    TnetIPPort p;
    const std::pair<unsigned, unsigned> cases[] = {
        {0, 1}, {1, 1}, {4096, 4096}, {65536, 65536}, {100000, 65536}};
    for (auto [in, out] : cases) {
        p.SetMaxLineLength(in);
        EXPECT_EQ(p.MaxLineLength(), out) << in;
    }
}

TEST(IPPortProperties, CredentialsAreCutTo255) {
    TnetIPPort p;
    p.SetFirewallUser(std::string(300, 'u'));
    p.SetFirewallPassword(std::string(256, 'p'));
    EXPECT_EQ(p.FirewallUser(), std::string(255, 'u'));
    EXPECT_EQ(p.FirewallPassword(), std::string(255, 'p'));
}

TEST(IPPortProperties, EolKeepsZeroBytes) {
    TnetIPPort p;
    p.SetEOL(std::string("\0\n", 2));
    EXPECT_EQ(p.EOL(), std::string("\0\n", 2));
}

TEST_F(StaticNames, HostsResolveToTheirDottedAddress) {
    TnetIPPort p;
    p.SetRemoteHost("localhost");
    EXPECT_EQ(p.RemoteHost(), "127.0.0.1");
    p.SetRemoteHost("site-a.test");
    EXPECT_EQ(p.RemoteHost(), "127.0.0.2");
    p.SetRemoteHost("127.0.0.9");
    EXPECT_EQ(p.RemoteHost(), "127.0.0.9");
    p.SetFirewallHost("site-a.test");
    EXPECT_EQ(p.FirewallHost(), "127.0.0.2");
    p.SetLocalHost("127.0.0.1");
    EXPECT_EQ(p.LocalHost(), "127.0.0.1");

    EnetIPPort e = Raised<EnetIPPort>([&] { p.SetRemoteHost("nowhere.test"); });
    EXPECT_EQ(e.Code, 11001);
    EXPECT_STREQ(e.what(), "11001: [11001] Host not found");
    EXPECT_EQ(p.RemoteHost(), "");

    // With a firewall the text is kept as it stands, to be passed on.
    p.SetFirewallType(fwSOCKS5);
    p.SetRemoteHost("*far.example");
    EXPECT_EQ(p.RemoteHost(), "*far.example");
}

TEST(IPPortProperties, LocalHostWithoutAddressIsTheMachineName) {
    TnetIPPort p;
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    EXPECT_EQ(p.LocalHost(), std::string(name).substr(0, 99));
}

// ---- connecting ------------------------------------------------------------------------

TEST(IPPortConnect, EchoRoundTripAndLocalClose) {
    Watchdog w(10000);
    LoopbackServer server(Behaviour::Echo);
    TnetIPPort p;
    EventLog log;
    log.Attach(p);
    p.SetLinger(false);
    p.SetConnected(false); // closing without a connection does nothing
    ConnectTo(p, log, server.Port());
    EXPECT_TRUE(p.Connected());
    ASSERT_TRUE(PumpUntil([&] { return log.readies > 0; }));
    EXPECT_NE(ReadInt(p, ipportid::attSocket), -1);
    EXPECT_EQ(p.LocalHost(), "127.0.0.1");
    EXPECT_NE(p.LocalPort(), 0);

    p.SetDataToSend("hello, loopback");
    EXPECT_EQ(ReadInt(p, ipportid::attBytesSent), 15);
    ASSERT_TRUE(PumpUntil([&] { return log.data.size() >= 15; }));
    EXPECT_EQ(log.data, "hello, loopback");
    EXPECT_TRUE(log.chunks.front().second); // raw chunks come with EOL True

    p.SetConnected(false);
    EXPECT_FALSE(p.Connected());
    EXPECT_EQ(log.events, (std::vector<std::string>{"connected 0 ", "ready", "disconnected 0 "}));
    EXPECT_EQ(ReadInt(p, ipportid::attSocket), -1);

    // The component connects again after a close.
    log = EventLog();
    log.Attach(p);
    p.SetConnected(true);
    ASSERT_TRUE(PumpUntil([&] { return log.connected >= 0; }));
    EXPECT_EQ(log.connected, 0);
}

TEST(IPPortConnect, RefusalArrivesAsOnConnectedOnly) {
    Watchdog w(10000);
    RefusedPort refused;
    TnetIPPort p;
    EventLog log;
    log.Attach(p);
    p.SetRemoteHost("127.0.0.1");
    p.SetRemotePort(refused.Port());
    p.SetConnected(true); // returns at once
    ASSERT_TRUE(PumpUntil([&] { return log.connected >= 0; }));
    PumpFor(30);
    EXPECT_EQ(log.events, (std::vector<std::string>{"connected 10061 [10061] Connection refused"}));
    EXPECT_FALSE(p.Connected());
    EXPECT_EQ(ReadInt(p, ipportid::attSocket), -1);
}

TEST(IPPortConnect, RefusedWritesRaiseTheirCodes) {
    Watchdog w(10000);
    LoopbackServer server(Behaviour::Stall);
    TnetIPPort p;
    EventLog log;
    log.Attach(p);

    auto connect = [&] { return std::string(Raised<EnetIPPort>([&] { p.SetConnected(true); }).what()); };
    EnetIPPort e = Raised<EnetIPPort>([&] { p.SetDataToSend("x"); });
    EXPECT_EQ(e.Code, 10057);
    EXPECT_STREQ(e.what(), "10057: [10057] Socket is not connected");

    EXPECT_EQ(connect(), "102: The RemoteHost address is invalid (0.0.0.0).");
    p.SetRemoteHost("127.0.0.1");
    EXPECT_EQ(connect(), "116: RemotePort can't be zero. Please specify a valid service port number.");
    p.SetFirewallType(fwTunnel);
    EXPECT_EQ(connect(), "102: The FirewallHost address is invalid (0.0.0.0).");
    p.SetFirewallHost("127.0.0.1");
    p.SetFirewallPort(0);
    EXPECT_EQ(connect(), "116: The FirewallPort is invalid (0).");
    p.SetFirewallType(fwNone);

    ConnectTo(p, log, server.Port());
    const std::pair<std::function<void()>, std::string> busy[] = {
        {[&] { p.SetConnected(true); },
         "104: Already connected. If you want to reconnect, close the current connection first."},
        {[&] { p.SetRemotePort(81); },
         "100: You cannot change the RemotePort at this time. A connection is in progress."},
        {[&] { p.SetRemoteHost("127.0.0.1"); },
         "101: You cannot change the RemoteHost at this time. A connection is in progress."},
        {[&] { p.SetLocalPort(5000); },
         "106: You cannot change the LocalPort at this time. A connection is in progress."},
        {[&] { p.SetMaxLineLength(10); },
         "112: You cannot change MaxLineSize at this time. A connection is in progress."},
    };
    for (auto& [write, message] : busy)
        EXPECT_STREQ(Raised<EnetIPPort>(write).what(), message.c_str());
    EXPECT_TRUE(p.Connected());

    // Options apply to the live socket.
    p.SetKeepAlive(true);
    EXPECT_TRUE(p.KeepAlive());
    p.SetInBufferSize(8192);
    EXPECT_EQ(p.InBufferSize(), 8192);
    p.SetLinger(false);
    EXPECT_FALSE(p.Linger());
}

TEST(IPPortConnect, ActionsConnectSendAndDisconnect) {
    Watchdog w(10000);
    LoopbackServer server(Behaviour::Echo);
    TnetIPPort p;
    EventLog log;
    log.Attach(p);
    p.Do(ipportid::actConnect, {std::string("127.0.0.1"), int64_t(server.Port())});
    ASSERT_TRUE(PumpUntil([&] { return log.connected == 0; }));
    p.Do(ipportid::actSend, {std::string("abcdef"), int64_t(3)});
    ASSERT_TRUE(PumpUntil([&] { return log.data.size() >= 3; }));
    EXPECT_EQ(log.data, "abc");
    p.Do(ipportid::actDoEvents);
    p.Do(ipportid::actDisconnect);
    EXPECT_EQ(log.disconnected, 0);
    EXPECT_EQ(p.Core().Do(99), kUnknownId);
}

TEST(IPPortConnect, LocalPortIsBoundOrItsFailureRaised) {
    Watchdog w(10000);
    LoopbackServer server(Behaviour::Echo);
    // A port that was free a moment ago (bound and closed without a connection).
    std::uint16_t freePort = 0;
    {
        int fd = ::socket(ws::AF_INET, ws::SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = ws::AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000001);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        freePort = ntohs(a.sin_port);
        ::close(fd);
    }
    TnetIPPort p;
    EventLog log;
    log.Attach(p);
    p.SetLocalPort(freePort);
    ConnectTo(p, log, server.Port());
    EXPECT_EQ(p.LocalPort(), freePort);
    p.SetConnected(false);

    // A local port held by another socket: the bind fails, nothing stays open.
    RefusedPort held;
    TnetIPPort q;
    q.SetRemoteHost("127.0.0.1");
    q.SetRemotePort(server.Port());
    q.SetLocalPort(held.Port());
    EnetIPPort e = Raised<EnetIPPort>([&] { q.SetConnected(true); });
    EXPECT_EQ(e.Code, 10048);
    EXPECT_STREQ(e.what(), "10048: [10048] Address already in use");
    EXPECT_FALSE(q.Connected());
    EXPECT_EQ(ReadInt(q, ipportid::attSocket), -1);
}

// ---- receiving -------------------------------------------------------------------------

TEST(IPPortReceive, LargeTransferInFull64KChunksLosesNothing) {
    Watchdog w(20000);
    const std::string payload = RandomBytes(600000, 7);
    LoopbackServer server(Behaviour::SendThenClose, payload);
    TnetIPPort p;
    EventLog log;
    log.Attach(p);
    p.SetMaxLineLength(65536);
    p.SetInBufferSize(1 << 20);
    ConnectTo(p, log, server.Port());
    ASSERT_TRUE(PumpUntil([&] { return log.disconnected >= 0; }, 15000));
    EXPECT_EQ(log.disconnected, 0);
    ASSERT_EQ(log.data.size(), payload.size());
    EXPECT_TRUE(log.data == payload);
    for (auto& [chunk, eol] : log.chunks) {
        EXPECT_FALSE(chunk.empty());
        EXPECT_LE(chunk.size(), 65535u);
    }
}

TEST(IPPortReceive, FullLineBufferWithoutLineEndIsSplitAndKept) {
    Watchdog w(10000);
    const std::string payload = std::string(65536 * 2 + 10, 'x') + "\r\nend";
    LoopbackServer server(Behaviour::SendThenClose, payload);
    TnetIPPort p;
    EventLog log;
    log.Attach(p);
    p.SetMaxLineLength(65536);
    p.SetEOL("\r\n");
    ConnectTo(p, log, server.Port());
    ASSERT_TRUE(PumpUntil([&] { return log.disconnected >= 0; }));
    std::string joined;
    for (auto& [chunk, eol] : log.chunks) {
        EXPECT_LE(chunk.size(), 65535u);
        joined += chunk;
    }
    EXPECT_EQ(joined, std::string(65536 * 2 + 10, 'x') + "end");
    ASSERT_GE(log.chunks.size(), 3u);
    EXPECT_EQ(log.chunks.back(), std::make_pair(std::string("end"), false));
    EXPECT_TRUE(log.chunks[log.chunks.size() - 2].second); // the end of the long line
}

struct LineCase {
    const char* name;
    std::string eol;
    unsigned maxLine;
    std::vector<std::string> pieces;
    std::vector<std::pair<std::string, bool>> expected;
};

TEST(IPPortReceive, LineModeTable) {
    Watchdog w(20000);
    const LineCase cases[] = {
        {"crlf", "\r\n", 2048, {"ab\r\ncd"}, {{"ab", true}, {"cd", false}}},
        {"single byte", "\n", 2048, {"x\ny\n\n"}, {{"x", true}, {"y", true}, {"", true}}},
        {"split line end", "\r\n", 2048, {"ab\r", "\ncd\r\n"}, {{"ab", true}, {"cd", true}}},
        {"zero byte end", std::string(1, '\0'), 2048, {std::string("a\0b\0", 4)}, {{"a", true}, {"b", true}}},
        {"end longer than the buffer",
         "<<END>>",
         4,
         {"abcdef<<END>>"},
         {{"abcd", false}, {"ef<<", false}, {"END>", false}, {">", false}}},
        {"buffer of one byte", "", 0, {"abc"}, {{"a", true}, {"b", true}, {"c", true}}},
        // A full buffer that ends in the first byte of the line end keeps that byte for the rest.
        {"line end across a full buffer",
         "\r\n",
         4,
         {"abc\r\nde\r\nf\r"},
         {{"abc", false}, {"", true}, {"de", true}, {"f\r", false}}},
        {"start of a longer line end at the tail",
         "<<END>>",
         8,
         {"abcdef<<END>>x"},
         {{"abcdef", false}, {"", true}, {"x", false}}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = PiecesThenClose(c.pieces);
        TnetIPPort p;
        EventLog log;
        log.Attach(p);
        p.SetEOL(c.eol);
        p.SetMaxLineLength(c.maxLine);
        ConnectTo(p, log, server->Port());
        ASSERT_TRUE(PumpUntil([&] { return log.disconnected >= 0; }));
        EXPECT_EQ(log.chunks, c.expected);
    }
}

TEST(IPPortReceive, RawChunksNeverExceedMaxLineLength) {
    Watchdog w(10000);
    const std::string payload = RandomBytes(5000, 3);
    LoopbackServer server(Behaviour::SendThenClose, payload);
    TnetIPPort p;
    EventLog log;
    log.Attach(p);
    ConnectTo(p, log, server.Port());
    ASSERT_TRUE(PumpUntil([&] { return log.disconnected >= 0; }));
    EXPECT_TRUE(log.data == payload);
    for (auto& [chunk, eol] : log.chunks) {
        EXPECT_LE(chunk.size(), 2048u);
        EXPECT_TRUE(eol);
    }
}

TEST(IPPortReceive, EolChangeWhileConnectedDeliversUnderTheNewRule) {
    Watchdog w(10000);
    ServerOptions o;
    o.behaviour = Behaviour::Custom;
    o.handler = [](Connection& c) {
        c.SendAll("one;two;");
        c.ReadToEnd();
    };
    LoopbackServer server(std::move(o));
    TnetIPPort p;
    EventLog log;
    log.Attach(p);
    p.SetEOL("\n");
    ConnectTo(p, log, server.Port());
    PumpFor(50);
    EXPECT_TRUE(log.chunks.empty());
    p.SetEOL(";");
    ASSERT_TRUE(PumpUntil([&] { return log.chunks.size() >= 2; }));
    EXPECT_EQ(log.chunks, (std::vector<std::pair<std::string, bool>>{{"one", true}, {"two", true}}));
}

TEST(IPPortReceive, PausedReadingHoldsDataUntilEnabled) {
    Watchdog w(10000);
    ServerOptions o;
    o.behaviour = Behaviour::Custom;
    o.handler = [](Connection& c) {
        c.SendAll("first\n");
        c.ReadSome(); // waits for the go
        c.SendAll("second\n");
        c.ReadToEnd();
    };
    LoopbackServer server(std::move(o));
    TnetIPPort p;
    EventLog log;
    log.Attach(p);
    p.SetEOL("\n");
    ConnectTo(p, log, server.Port());
    ASSERT_TRUE(PumpUntil([&] { return log.chunks.size() == 1; }));
    p.Core().SetAttribute(ipportid::attReadEnable, int64_t(0));
    p.SetDataToSend("go");
    PumpFor(60);
    EXPECT_EQ(log.chunks.size(), 1u);
    p.Core().SetAttribute(ipportid::attReadEnable, int64_t(1));
    ASSERT_TRUE(PumpUntil([&] { return log.chunks.size() == 2; }));
    EXPECT_EQ(log.chunks[1].first, "second");
}

// ---- closing ---------------------------------------------------------------------------

TEST(IPPortClose, PeerFinAndResetGiveTheirCodes) {
    Watchdog w(10000);
    const std::pair<Behaviour, int> cases[] = {{Behaviour::SendThenClose, 0},
                                               {Behaviour::SendThenReset, 10054}};
    for (auto [behaviour, code] : cases) {
        LoopbackServer server(behaviour, "bye");
        TnetIPPort p;
        EventLog log;
        log.Attach(p);
        ConnectTo(p, log, server.Port());
        ASSERT_TRUE(PumpUntil([&] { return log.disconnected >= 0; }));
        EXPECT_EQ(log.disconnected, code);
        if (code == 0) {
            EXPECT_EQ(log.data, "bye");
        }
        EXPECT_FALSE(p.Connected());
        EXPECT_EQ(ReadInt(p, ipportid::attSocket), -1);
    }
}

TEST(IPPortClose, CloseFromInsideOnDataInWaitsForTheHandler) {
    Watchdog w(10000);
    LoopbackServer server(Behaviour::Echo);
    TnetIPPort p;
    EventLog log;
    log.Attach(p);
    ConnectTo(p, log, server.Port());
    bool inHandler = false;
    std::vector<std::string> seenInHandler;
    log.onData = [&](const std::string&, bool) {
        if (inHandler) return;
        inHandler = true;
        p.SetConnected(false);
        seenInHandler = log.events; // the close waits for this handler
        EXPECT_TRUE(p.Connected());
        inHandler = false;
    };
    p.SetDataToSend("ping");
    ASSERT_TRUE(PumpUntil([&] { return log.disconnected >= 0; }));
    EXPECT_EQ(seenInHandler.back(), "ready");
    EXPECT_EQ(log.events.back(), "disconnected 0 ");
    EXPECT_FALSE(p.Connected());
}

// Other ways to end the connection from inside OnDataIn: each returns at once without raising,
// and the connection really ends (the server sees it) once the handler has returned.
TEST(IPPortClose, BlockingCloseAndUnloadInsideOnDataInEndTheConnection) {
    Watchdog w(20000);
    const std::pair<const char*, std::function<void(TnetIPPort&)>> cases[] = {
        {"blocking close",
         [](TnetIPPort& p) {
             p.SetTimeout(1);
             p.SetConnected(false);
         }},
        {"unload",
         [](TnetIPPort& p) {
             p.SetWinsockLoaded(false);
             EXPECT_FALSE(p.WinsockLoaded());
         }},
    };
    for (auto& [name, end] : cases) {
        SCOPED_TRACE(name);
        LoopbackServer server(Behaviour::Echo);
        TnetIPPort p;
        EventLog log;
        log.Attach(p);
        ConnectTo(p, log, server.Port());
        std::string raised = "none";
        std::vector<std::string> seenInHandler;
        log.onData = [&](const std::string&, bool) {
            if (log.chunks.size() != 1) return;
            try {
                end(p);
            } catch (const EnetIPPort& e) {
                raised = e.what();
            }
            seenInHandler = log.events;
        };
        p.SetDataToSend("ping");
        ASSERT_TRUE(PumpUntil([&] { return log.disconnected >= 0; }));
        EXPECT_EQ(raised, "none");
        EXPECT_EQ(seenInHandler.back(), "ready");
        EXPECT_EQ(log.events.back(), "disconnected 0 ");
        EXPECT_EQ(ReadInt(p, ipportid::attSocket), -1);
        EXPECT_TRUE(server.WaitFinished(1, 5000));
    }
}

TEST(IPPortClose, PeerCloseDuringOnDataInIsReportedAfterTheHandler) {
    Watchdog w(10000);
    auto server = PiecesThenClose({"first", "second"}, 20);
    TnetIPPort p;
    EventLog log;
    log.Attach(p);
    bool handlerDone = false;
    int disconnectedInside = -2;
    log.onData = [&](const std::string&, bool) {
        if (log.chunks.size() != 1) return;
        // The peer sends more and closes while this handler runs and pumps.
        PumpUntil([&] { return false; }, 120);
        disconnectedInside = log.disconnected;
        handlerDone = true;
    };
    ConnectTo(p, log, server->Port());
    ASSERT_TRUE(PumpUntil([&] { return log.disconnected >= 0; }));
    EXPECT_TRUE(handlerDone);
    EXPECT_EQ(disconnectedInside, -1);
    EXPECT_EQ(log.data, "firstsecond");
}

TEST(IPPortClose, FreeingTheComponentInAHandlerIsSafe) {
    Watchdog w(10000);
    LoopbackServer server(Behaviour::SendThenClose, "data");
    auto p = std::make_unique<TnetIPPort>();
    bool freed = false;
    p->OnDataIn = [&](const std::string&, bool) {
        p.reset();
        freed = true;
    };
    p->SetRemoteHost("127.0.0.1");
    p->SetRemotePort(server.Port());
    p->SetConnected(true);
    ASSERT_TRUE(PumpUntil([&] { return freed; }));
    PumpFor(30);
    EXPECT_TRUE(server.WaitFinished(1, 5000));
}

TEST(IPPortClose, WinsockUnloadClosesTheConnection) {
    Watchdog w(10000);
    LoopbackServer server(Behaviour::Echo);
    TnetIPPort p;
    EventLog log;
    log.Attach(p);
    ConnectTo(p, log, server.Port());
    p.SetWinsockLoaded(false);
    EXPECT_FALSE(p.WinsockLoaded());
    EXPECT_EQ(log.disconnected, 0);
    EXPECT_TRUE(server.WaitFinished(1, 5000));
    p.SetWinsockLoaded(true);
    EXPECT_TRUE(p.WinsockLoaded());
}

// ---- sending ---------------------------------------------------------------------------

TEST(IPPortSend, PartialSendIsResumedOnReadyToSend) {
    Watchdog w(20000);
    ServerOptions o;
    o.behaviour = Behaviour::SlowReader;
    LoopbackServer server(std::move(o));
    TnetIPPort p;
    EventLog log;
    log.Attach(p);
    ConnectTo(p, log, server.Port());
    ASSERT_TRUE(PumpUntil([&] { return log.readies > 0; }));

    const std::string payload = RandomBytes(100000, 11);
    EnetIPPort e = Raised<EnetIPPort>([&] { p.SetDataToSend(payload); });
    EXPECT_EQ(e.Code, 10035);
    EXPECT_STREQ(e.what(), "10035: [10035] Operation would block");
    std::size_t sent = std::size_t(ReadInt(p, ipportid::attBytesSent));
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, payload.size());

    server.ReleaseReader();
    int readies = log.readies;
    while (sent < payload.size()) {
        ASSERT_TRUE(PumpUntil([&] { return log.readies > readies; }));
        readies = log.readies;
        try {
            p.SetDataToSend(payload.substr(sent));
            sent = payload.size();
        } catch (const EnetIPPort& ex) {
            ASSERT_EQ(ex.Code, 10035);
            sent += std::size_t(ReadInt(p, ipportid::attBytesSent));
        }
    }
    p.SetConnected(false);
    ASSERT_TRUE(server.WaitFinished(1, 10000));
    EXPECT_TRUE(server.Received() == payload);
}

// ---- blocking use ----------------------------------------------------------------------

TEST(IPPortBlocking, ConnectSendAndCloseWait) {
    Watchdog w(20000);
    LoopbackServer server(Behaviour::Echo);
    TnetIPPort p;
    EventLog log;
    log.Attach(p);
    p.SetTimeout(5);
    EXPECT_EQ(p.Timeout(), 5);
    p.SetRemoteHost("127.0.0.1");
    p.SetRemotePort(server.Port());
    p.SetConnected(true);
    EXPECT_TRUE(p.Connected());
    EXPECT_EQ(log.connected, 0);
    p.SetConnected(true); // already connected: nothing to do

    // Far more than the socket buffers take: the write waits, and the echo is read meanwhile.
    const std::string payload = RandomBytes(400000, 5);
    p.SetDataToSend(payload);
    ASSERT_TRUE(PumpUntil([&] { return log.data.size() >= payload.size(); }, 10000));
    EXPECT_TRUE(log.data == payload);

    p.SetConnected(false);
    EXPECT_FALSE(p.Connected());
    EXPECT_EQ(log.disconnected, 0);
    p.SetConnected(false);
}

TEST(IPPortBlocking, RefusalRaisesItsCode) {
    Watchdog w(10000);
    RefusedPort refused;
    TnetIPPort p;
    p.SetTimeout(5);
    p.SetRemoteHost("127.0.0.1");
    p.SetRemotePort(refused.Port());
    EnetIPPort e = Raised<EnetIPPort>([&] { p.SetConnected(true); });
    EXPECT_EQ(e.Code, 10061);
    EXPECT_STREQ(e.what(), "10061: [10061] Connection refused");
    EXPECT_FALSE(p.Connected());
}

TEST(IPPortBlocking, ConnectTimeOutIsInterruptedAndReadingResumes) {
    Watchdog w(15000);
    LoopbackServer server(Behaviour::FullBacklog);
    TnetIPPort p;
    EventLog log;
    log.Attach(p);
    p.SetTimeout(1);
    p.SetRemoteHost("127.0.0.1");
    p.SetRemotePort(server.Port());
    EnetIPPort e = Raised<EnetIPPort>([&] { p.SetConnected(true); });
    EXPECT_EQ(e.Code, 301);
    EXPECT_STREQ(e.what(), "301: Interrupted.");
    EXPECT_FALSE(p.Connected());
    EXPECT_EQ(ReadInt(p, ipportid::attReadEnable), 1);
    EXPECT_NE(ReadInt(p, ipportid::attSocket), -1); // the attempt goes on
    p.SetTimeout(0);
    p.SetConnected(false);
    EXPECT_EQ(ReadInt(p, ipportid::attSocket), -1);
    EXPECT_EQ(log.disconnected, -1); // it never was connected
}

TEST(IPPortBlocking, QuitMessageEndsTheWait) {
    Watchdog w(10000);
    LoopbackServer server(Behaviour::FullBacklog);
    TnetIPPort p;
    p.SetTimeout(60);
    p.SetRemoteHost("127.0.0.1");
    p.SetRemotePort(server.Port());
    plat::PostQuitMessage(0);
    EXPECT_EQ(Raised<EnetIPPort>([&] { p.SetConnected(true); }).Code, 301);
    plat::MSG m;
    while (plat::PeekMessage(m)) {
    }
}

TEST(IPPortBlocking, SendThatCannotFinishIsInterrupted) {
    Watchdog w(10000);
    ServerOptions o;
    o.behaviour = Behaviour::SlowReader;
    LoopbackServer server(std::move(o));
    TnetIPPort p;
    p.SetTimeout(60);
    p.SetRemoteHost("127.0.0.1");
    p.SetRemotePort(server.Port());
    p.SetConnected(true);
    plat::PostQuitMessage(0);
    EnetIPPort e = Raised<EnetIPPort>([&] { p.SetDataToSend(std::string(1 << 20, 'z')); });
    EXPECT_EQ(e.Code, 301);
    EXPECT_STREQ(e.what(), "301: Interrupted.");
    EXPECT_TRUE(p.Connected());
    plat::MSG m;
    while (plat::PeekMessage(m)) {
    }
}

// ---- threads ---------------------------------------------------------------------------

TEST(IPPortThreads, EachWorkerThreadOwnsItsComponent) {
    Watchdog w(30000);
    LoopbackServer server(Behaviour::Echo);
    constexpr int kThreads = 4;
    std::vector<std::string> received(kThreads);
    std::vector<int> disconnected(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            const std::string payload = RandomBytes(50000, unsigned(100 + i));
            TnetIPPort p; // created on this thread: its events arrive here
            EventLog log;
            log.Attach(p);
            p.SetLinger(false);
            p.SetRemoteHost("127.0.0.1");
            p.SetRemotePort(server.Port());
            p.SetConnected(true);
            if (!PumpUntil([&] { return log.readies > 0; })) return;
            std::size_t sent = 0;
            while (sent < payload.size()) {
                try {
                    p.SetDataToSend(payload.substr(sent));
                    sent = payload.size();
                } catch (const EnetIPPort& e) {
                    if (e.Code != 10035) return;
                    sent += std::size_t(ReadInt(p, ipportid::attBytesSent));
                    int readies = log.readies;
                    if (!PumpUntil([&] { return log.readies > readies; })) return;
                }
            }
            PumpUntil([&] { return log.data.size() >= payload.size(); }, 10000);
            received[std::size_t(i)] = log.data == payload ? "ok" : "corrupt";
            p.SetConnected(false);
            disconnected[std::size_t(i)] = log.disconnected;
        });
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(received[std::size_t(i)], "ok") << i;
        EXPECT_EQ(disconnected[std::size_t(i)], 0) << i;
    }
}
