// Firewall traversal of the TCP component against scripted tunnel and SOCKS servers on
// loopback. Every reply is sent in pieces, so that it reaches the component split across
// several deliveries.
#include <gtest/gtest.h>

#include <memory>

#include "net/firewall.h"
#include "net/ipport.h"
#include "net/netcode.h"
#include "net/tests/ipport_helpers.h"
#include "net/tests/raised.h"
#include "platform/sockets/resolver.h"
#include "platform/sockets/winsock.h"
#include "tests/support/firewall_server.h"

using namespace net;
using namespace net::testing;
using ot::testsupport::Bytes;
using ot::testsupport::FirewallAfter;
using ot::testsupport::FirewallRead;
using ot::testsupport::FirewallScript;
using ot::testsupport::FirewallStep;
using ot::testsupport::ScriptedFirewall;
using ot::testsupport::Watchdog;

namespace {

const std::string kFailed118 = "connected 118 [118] (no description available)";

// A component that goes through a scripted firewall to 127.0.0.2:8080 (or the given target).
struct Traversal {
    ScriptedFirewall fw;
    TnetIPPort p;
    EventLog log;
    bool connectedEarly = false; // Connected read True before OnConnected

    Traversal(FirewallScript script, TnetipportFirewallTypes type, std::string remote = "127.0.0.2")
        : fw(std::move(script)) {
        log.Attach(p);
        p.SetFirewallType(type);
        p.SetFirewallHost("127.0.0.1");
        p.SetFirewallPort(fw.Port());
        p.SetRemoteHost(remote);
        p.SetRemotePort(8080);
    }

    // Connects and pumps until OnConnected, watching Connected on the way.
    void Run() {
        p.SetConnected(true);
        ASSERT_TRUE(PumpUntil([&] {
            if (log.connected < 0 && p.Connected()) connectedEarly = true;
            return log.connected >= 0;
        }));
        EXPECT_FALSE(connectedEarly);
    }

    // After a failed negotiation: the connection is gone and the firewall saw it close.
    void ExpectFailure(const std::string& reason) {
        ASSERT_TRUE(PumpUntil([&] { return log.disconnected >= 0; }));
        EXPECT_EQ(log.events,
                  (std::vector<std::string>{"error 118 " + reason, kFailed118, "disconnected 0 "}));
        EXPECT_FALSE(p.Connected());
        EXPECT_EQ(ReadInt(p, ipportid::attSocket), -1);
        EXPECT_TRUE(log.data.empty());
        EXPECT_TRUE(fw.WaitDone(5000));
    }

    // After a successful negotiation: the tunnel carries data both ways.
    void ExpectEcho() {
        EXPECT_TRUE(p.Connected());
        ASSERT_TRUE(PumpUntil([&] { return log.readies > 0; }));
        const std::size_t before = log.data.size();
        p.SetDataToSend("ping");
        ASSERT_TRUE(PumpUntil([&] { return log.data.size() >= before + 4; }));
        EXPECT_EQ(log.data.substr(before), "ping");
        p.SetConnected(false);
        EXPECT_EQ(log.events.back(), "disconnected 0 ");
    }
};

std::string Port8080() {
    return Bytes({0x1F, 0x90});
}

} // namespace

// ---- HTTP tunnel -----------------------------------------------------------------------

struct TunnelCase {
    const char* name;
    std::string user, password;
    std::vector<std::string> reply;
    std::string surplus; // bytes the reply carried after its empty line
};

TEST(FirewallTunnel, AgreedTunnels) {
    Watchdog w(20000);
    const std::string longUser = "a-user-name-long-enough-for-a-line-break";
    const std::string longPassword = "and-a-password-that-is-longer-still-0123456789";
    const TunnelCase cases[] = {
        {"plain", "", "", {"HTTP/1.0 200 Conn", "ection established\r\n", "\r", "\n"}, ""},
        {"credentials on one line", longUser, longPassword, {"HTTP/1.0 200 OK\r\nVia: x\r\n\r\n"}, ""},
        {"user only", "bob", "", {"HTTP/1.1 200 OK\r\n\r\n"}, ""},
        {"bare line feeds", "", "", {"HTTP/1.1   200 OK\n", "\n"}, ""},
        {"data with the reply", "", "", {"HTTP/1.0 200 OK\r\n\r\n220 greeting\r\n"}, "220 greeting\r\n"},
    };
    for (const TunnelCase& c : cases) {
        SCOPED_TRACE(c.name);
        FirewallScript s{{{FirewallRead::HttpHead, c.reply}}, FirewallAfter::Echo};
        Traversal t(s, fwTunnel);
        t.p.SetFirewallUser(c.user);
        t.p.SetFirewallPassword(c.password);
        t.Run();
        EXPECT_EQ(t.log.connected, 0);

        std::string expected = "CONNECT 127.0.0.2:8080 HTTP/1.0\r\n";
        if (!c.user.empty() || !c.password.empty())
            expected += "Proxy-authorization: Basic " + Base64EncodeLine(c.user + ":" + c.password) + "\r\n";
        expected += "\r\n";
        ASSERT_EQ(t.fw.Requests().size(), 1u);
        EXPECT_EQ(t.fw.Requests()[0], expected);

        if (!c.surplus.empty()) {
            ASSERT_TRUE(PumpUntil([&] { return t.log.data.size() >= c.surplus.size(); }));
            EXPECT_EQ(t.log.chunks.front(), std::make_pair(c.surplus, false));
        }
        t.ExpectEcho();
        EXPECT_EQ(t.log.events[0], "connected 0 ");
        EXPECT_EQ(t.log.events[1], "ready");
    }
}

TEST(FirewallTunnel, RefusedTunnelIsClosed) {
    Watchdog w(10000);
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"HTTP/1.0 407 Proxy Authentication Required\r\n", "Proxy-Authenticate: Basic\r\n\r\nbody"},
         "HTTP/1.0 407 Proxy Authentication Required"},
        {{"HTTP/1.0", "\r\n\r\n"}, "HTTP/1.0"},
    };
    for (auto& [reply, reason] : cases) {
        SCOPED_TRACE(reason);
        FirewallScript s{{{FirewallRead::HttpHead, reply}}, FirewallAfter::Wait};
        Traversal t(s, fwTunnel);
        t.Run();
        t.ExpectFailure(reason);
    }
}

// A remote host text that would break the request line (a line break, a blank or another
// control byte) is refused before anything is sent.
TEST(FirewallTunnel, HostTextThatBreaksTheRequestLineIsRefused) {
    Watchdog w(20000);
    for (const char* host :
         {"a.test\r\nX-Injected: 1\r\n\r\nGET /", "a.test HTTP/1.0", "a.test\tb", "a.test\x7f"}) {
        SCOPED_TRACE(host);
        FirewallScript s{{{FirewallRead::HttpHead, {"HTTP/1.0 200 OK\r\n\r\n"}}}, FirewallAfter::Wait};
        Traversal t(s, fwTunnel, host);
        t.Run();
        t.ExpectFailure("invalid host name");
        EXPECT_TRUE(t.fw.Requests().empty());
    }
}

// ---- SOCKS 4 ---------------------------------------------------------------------------

TEST(FirewallSocks4, GrantedWithDataAfterTheReply) {
    Watchdog w(10000);
    FirewallScript s{
        {{FirewallRead::Socks4Request, {Bytes({0}), Bytes({90, 0, 0, 0, 0, 0}), Bytes({0}) + "xyz"}}},
        FirewallAfter::Echo};
    Traversal t(s, fwSOCKS4);
    EXPECT_EQ(t.p.FirewallPort(), t.fw.Port());
    t.p.SetFirewallUser("alice");
    t.Run();
    EXPECT_EQ(t.log.connected, 0);
    ASSERT_EQ(t.fw.Requests().size(), 1u);
    EXPECT_EQ(t.fw.Requests()[0], Bytes({4, 1}) + Port8080() + Bytes({127, 0, 0, 2}) + "alice" + Bytes({0}));
    ASSERT_TRUE(PumpUntil([&] { return t.log.data.size() >= 3; }));
    EXPECT_EQ(t.log.chunks.front(), std::make_pair(std::string("xyz"), false));
    t.ExpectEcho();
}

TEST(FirewallSocks4, RefusalsCloseTheConnection) {
    Watchdog w(20000);
    const std::pair<int, std::string> cases[] = {
        {91, "firewall request rejected or failed"},
        {92, "firewall request rejected because identd is not available"},
        {93, "firewall request rejected because identd reports different user"},
        {99, "unknown firewall error: 99"},
    };
    for (auto& [code, reason] : cases) {
        SCOPED_TRACE(code);
        FirewallScript s{{{FirewallRead::Socks4Request, {Bytes({0, code, 0, 0}), Bytes({0, 0, 0, 0})}}},
                         FirewallAfter::Wait};
        Traversal t(s, fwSOCKS4);
        t.Run();
        t.ExpectFailure(reason);
    }
}

TEST(FirewallSocks4, UnresolvableTargetFailsBeforeAsking) {
    Watchdog w(10000);
    plat::ws::SetResolver(std::make_shared<plat::ws::StaticResolver>());
    FirewallScript s{{{FirewallRead::Socks4Request, {Bytes({0, 90, 0, 0, 0, 0, 0, 0})}}},
                     FirewallAfter::Wait};
    Traversal t(s, fwSOCKS4, "nowhere.test");
    t.Run();
    t.ExpectFailure("[11001] Host not found");
    EXPECT_TRUE(t.fw.Requests().empty());
    plat::ws::SetResolver(nullptr);
}

// ---- SOCKS 5 ---------------------------------------------------------------------------

TEST(FirewallSocks5, WithoutCredentialsByAddress) {
    Watchdog w(10000);
    FirewallScript s{
        {{FirewallRead::Socks5Greeting, {Bytes({5}), Bytes({0})}},
         {FirewallRead::Socks5Connect, {Bytes({5, 0, 0}), Bytes({1, 127, 0, 0, 1}), Bytes({0x30, 0x39})}}},
        FirewallAfter::Echo};
    Traversal t(s, fwSOCKS5);
    EXPECT_EQ(t.p.FirewallPort(), t.fw.Port());
    t.p.SetFirewallUser("only-a-user"); // credentials are offered only with both parts
    t.Run();
    EXPECT_EQ(t.log.connected, 0);
    EXPECT_EQ(t.fw.Requests(),
              (std::vector<std::string>{Bytes({5, 1, 0}), Bytes({5, 1, 0, 1, 127, 0, 0, 2}) + Port8080()}));
    t.ExpectEcho();
    EXPECT_TRUE(t.log.chunks.size() == 1);
}

TEST(FirewallSocks5, CredentialsAndNameWithEveryReplyAddressType) {
    Watchdog w(20000);
    const std::string v4 = Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0, 80});
    const std::string name = Bytes({5, 0, 0, 3, 13}) + "proxy.example" + Bytes({0, 80});
    const std::string v6 = Bytes({5, 0, 0, 4}) + std::string(16, '\x01') + Bytes({0, 80});
    for (const std::string& reply : {v4, name, v6}) {
        SCOPED_TRACE(reply.size());
        // The reply comes in two pieces, its last byte together with the far end's first data.
        FirewallScript s{{{FirewallRead::Socks5Greeting, {Bytes({5, 2})}},
                          {FirewallRead::Socks5Auth, {Bytes({1}), Bytes({0})}},
                          {FirewallRead::Socks5Connect,
                           {reply.substr(0, reply.size() - 1), reply.substr(reply.size() - 1) + "hello"}}},
                         FirewallAfter::Echo};
        Traversal t(s, fwSOCKS5, "*far.example");
        t.p.SetFirewallUser("alice");
        t.p.SetFirewallPassword("secret");
        t.Run();
        EXPECT_EQ(t.log.connected, 0);
        EXPECT_EQ(t.fw.Requests(), (std::vector<std::string>{
                                       Bytes({5, 2, 0, 2}), Bytes({1, 5}) + "alice" + Bytes({6}) + "secret",
                                       Bytes({5, 1, 0, 3, 11}) + "far.example" + Port8080()}));
        ASSERT_TRUE(PumpUntil([&] { return t.log.data.size() >= 5; }));
        EXPECT_EQ(t.log.chunks.front(), std::make_pair(std::string("hello"), false));
        t.ExpectEcho();
    }
}

TEST(FirewallSocks5, AuthenticationAskedWithoutUserSendsEmptyCredentials) {
    Watchdog w(10000);
    FirewallScript s{{{FirewallRead::Socks5Greeting, {Bytes({5, 2})}},
                      {FirewallRead::Socks5Auth, {Bytes({1, 0})}},
                      {FirewallRead::Socks5Connect, {Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 1})}}},
                     FirewallAfter::Echo};
    Traversal t(s, fwSOCKS5);
    t.Run();
    EXPECT_EQ(t.log.connected, 0);
    ASSERT_EQ(t.fw.Requests().size(), 3u);
    EXPECT_EQ(t.fw.Requests()[0], Bytes({5, 1, 0}));
    EXPECT_EQ(t.fw.Requests()[1], Bytes({1, 0, 0}));
    t.ExpectEcho();
}

TEST(FirewallSocks5, FailureReplies) {
    Watchdog w(60000);
    struct Case {
        std::vector<FirewallStep> steps;
        std::string reason;
    };
    auto connectReply = [](int status) {
        return std::vector<FirewallStep>{{FirewallRead::Socks5Greeting, {Bytes({5, 0})}},
                                         {FirewallRead::Socks5Connect, {Bytes({5, status}), Bytes({0, 1})}}};
    };
    std::vector<Case> cases = {
        {{{FirewallRead::Socks5Greeting, {Bytes({5}), Bytes({255})}}},
         "no acceptable firewall authentication methods"},
        {{{FirewallRead::Socks5Greeting, {Bytes({5, 7})}}}, "unknown firewall authentication method"},
        {{{FirewallRead::Socks5Greeting, {Bytes({5, 2})}},
          {FirewallRead::Socks5Auth, {Bytes({1}), Bytes({1})}}},
         "firewall authentication failed: 1"},
        {connectReply(9), "unknown firewall error: 9"},
        {{{FirewallRead::Socks5Greeting, {Bytes({5, 0})}},
          {FirewallRead::Socks5Connect, {Bytes({5, 0, 0, 9, 0, 0})}}},
         "unknown firewall address type: 9"},
    };
    const char* texts[] = {"general SOCKS server failure", "connection not allowed by ruleset",
                           "network unreachable",          "host unreachable",
                           "connection refused",           "TTL expired",
                           "command not supported",        "address type not supported"};
    for (int status = 1; status <= 8; ++status)
        cases.push_back({connectReply(status), texts[status - 1]});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        Traversal t(FirewallScript{c.steps, FirewallAfter::Wait}, fwSOCKS5);
        t.Run();
        t.ExpectFailure(c.reason);
    }
}

TEST(FirewallSocks5, HostNameOver255BytesFailsWithoutAsking) {
    Watchdog w(10000);
    FirewallScript s{{{FirewallRead::Socks5Greeting, {Bytes({5, 0})}}}, FirewallAfter::Wait};
    Traversal t(s, fwSOCKS5, "*" + std::string(256, 'a'));
    t.Run();
    t.ExpectFailure("host name too long");
    EXPECT_EQ(t.fw.Requests().size(), 1u); // the greeting only
}

TEST(FirewallSocks5, NameOf255BytesIsPassedOn) {
    Watchdog w(10000);
    const std::string host(255, 'b');
    FirewallScript s{{{FirewallRead::Socks5Greeting, {Bytes({5, 0})}},
                      {FirewallRead::Socks5Connect, {Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 1})}}},
                     FirewallAfter::Echo};
    Traversal t(s, fwSOCKS5, "*" + host);
    t.Run();
    EXPECT_EQ(t.log.connected, 0);
    ASSERT_EQ(t.fw.Requests().size(), 2u);
    EXPECT_EQ(t.fw.Requests()[1], Bytes({5, 1, 0, 3, 255}) + host + Port8080());
}

TEST(FirewallSocks5, FirewallClosingMidwayEndsTheNegotiation) {
    Watchdog w(10000);
    FirewallScript s{{{FirewallRead::Socks5Greeting, {Bytes({5})}}}, FirewallAfter::Close};
    Traversal t(s, fwSOCKS5);
    t.Run();
    t.ExpectFailure("the firewall closed the connection");
}

TEST(FirewallSocks5, BlockingConnectNegotiates) {
    Watchdog w(10000);
    FirewallScript s{{{FirewallRead::Socks5Greeting, {Bytes({5, 0})}},
                      {FirewallRead::Socks5Connect, {Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 1}) + "welcome"}}},
                     FirewallAfter::Echo};
    Traversal t(s, fwSOCKS5);
    t.p.SetTimeout(5);
    t.p.SetConnected(true);
    EXPECT_TRUE(t.p.Connected());
    EXPECT_EQ(t.log.connected, 0);
    ASSERT_TRUE(PumpUntil([&] { return t.log.data.size() >= 7; }));
    EXPECT_EQ(t.log.data, "welcome");
    t.p.SetDataToSend("ping");
    ASSERT_TRUE(PumpUntil([&] { return t.log.data.size() >= 11; }));
    EXPECT_EQ(t.log.data, "welcomeping");
}

TEST(FirewallSocks5, BlockingConnectRaisesTheFailure) {
    Watchdog w(10000);
    FirewallScript s{{{FirewallRead::Socks5Greeting, {Bytes({5, 255})}}}, FirewallAfter::Wait};
    Traversal t(s, fwSOCKS5);
    t.p.SetTimeout(5);
    EnetIPPort e = Raised<EnetIPPort>([&] { t.p.SetConnected(true); });
    EXPECT_EQ(e.Code, 118);
    EXPECT_FALSE(t.p.Connected());
    EXPECT_EQ(t.log.events.front(), "error 118 no acceptable firewall authentication methods");
}

// ---- the negotiation on its own --------------------------------------------------------

namespace {

// A connection that records what the negotiation sends and reports.
struct RecordingLink : FirewallLink {
    std::string target = "127.0.0.2";
    std::vector<std::string> sent;
    std::vector<std::string> reports; // "error <text>", "failed", "agreed <rest>"

    const std::string& FirewallTargetText() const override { return target; }
    std::uint16_t FirewallTargetPort() const override { return 8080; }
    int FirewallSendBytes(const std::string& bytes) override {
        sent.push_back(bytes);
        return 0;
    }
    int FirewallResolve(std::string_view text, std::uint32_t& addr) override {
        if (text != "127.0.0.2") return plat::ws::WSAHOST_NOT_FOUND;
        addr = 0x0200007F; // network order
        return 0;
    }
    void FirewallError(const std::string& text) override { reports.push_back("error " + text); }
    void FirewallFailed() override { reports.push_back("failed"); }
    void FirewallAgreed(std::string rest) override { reports.push_back("agreed " + rest); }
};

} // namespace

// Every kind of reply fed one byte at a time ends the negotiation once, at its last byte, with
// the bytes that came with that byte handed on; nothing after the end reaches the connection.
TEST(FirewallNegotiation, RepliesByteByByteEndItOnce) {
    struct Case {
        const char* name;
        TnetipportFirewallTypes type;
        std::string reply;
        std::size_t requests;
    } cases[] = {
        {"tunnel", fwTunnel, "HTTP/1.0 200 OK\r\nVia: x\r\n\r\n", 1},
        {"socks4", fwSOCKS4, Bytes({0, 90, 0, 0, 0, 0, 0, 0}), 1},
        {"socks5", fwSOCKS5, Bytes({5, 2, 1, 0, 5, 0, 0, 3, 2}) + "ab" + Bytes({0, 80}), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLink link;
        FirewallNegotiation fw(link);
        fw.settings.type = c.type;
        fw.settings.user = "u";
        fw.settings.password = "p";
        ASSERT_TRUE(fw.Start());
        EXPECT_TRUE(fw.Negotiating());
        for (std::size_t i = 0; i + 1 < c.reply.size(); ++i)
            fw.Receive(c.reply.substr(i, 1));
        EXPECT_TRUE(link.reports.empty());
        fw.Receive(c.reply.substr(c.reply.size() - 1) + "rest"); // the last byte with the first data
        EXPECT_FALSE(fw.Negotiating());
        EXPECT_EQ(link.reports, (std::vector<std::string>{"agreed rest"}));
        EXPECT_EQ(link.sent.size(), c.requests);
        fw.Fail("too late");
        fw.Receive("more");
        EXPECT_EQ(link.reports, (std::vector<std::string>{"agreed rest"}));
    }
}

// FirewallType written while a negotiation runs (the property may be written while connected)
// leaves that negotiation to end by the kind it began with.
TEST(FirewallNegotiation, ATypeWrittenMidwayLeavesTheRunningOneAlone) {
    const std::pair<TnetipportFirewallTypes, std::string> replies[] = {
        {fwTunnel, "HTTP/1.0 200 OK\r\n\r\n"},
        {fwSOCKS4, Bytes({0, 90, 0, 0, 0, 0, 0, 0})},
        {fwSOCKS5, Bytes({5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0, 80})},
    };
    for (const auto& [type, reply] : replies)
        for (TnetipportFirewallTypes written : {fwNone, fwTunnel, fwSOCKS4, fwSOCKS5}) {
            if (written == type) continue;
            SCOPED_TRACE(std::to_string(int(type)) + " then " + std::to_string(int(written)));
            RecordingLink link;
            FirewallNegotiation fw(link);
            fw.settings.type = type;
            ASSERT_TRUE(fw.Start());
            fw.settings.type = written;
            fw.Receive(reply + "rest");
            EXPECT_FALSE(fw.Negotiating());
            EXPECT_EQ(link.reports, (std::vector<std::string>{"agreed rest"}));
        }
}

// A failure reports the error while still negotiating, then the end; a second one nothing.
// Without a firewall there is nothing to negotiate and nothing is sent.
TEST(FirewallNegotiation, FailsOnceAndNoneIsThroughAtOnce) {
    RecordingLink link;
    FirewallNegotiation fw(link);
    fw.settings.type = fwSOCKS4;
    link.target = "not-an-address";
    ASSERT_TRUE(fw.Start());
    ASSERT_EQ(link.reports.size(), 2u);
    EXPECT_EQ(link.reports[0].rfind("error ", 0), 0u);
    EXPECT_EQ(link.reports[1], "failed");
    EXPECT_TRUE(link.sent.empty());
    fw.Fail("again");
    EXPECT_EQ(link.reports.size(), 2u);

    RecordingLink direct;
    FirewallNegotiation none(direct);
    EXPECT_FALSE(none.Start());
    EXPECT_FALSE(none.Negotiating());
    EXPECT_TRUE(direct.sent.empty());
    EXPECT_TRUE(direct.reports.empty());
}
