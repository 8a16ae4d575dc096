#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <netdb.h>
#include <thread>

#include "platform/sockets/winsock.h"
#include "tests/support/loopback_server.h"

using namespace plat;
using namespace plat::ws;
using ot::testsupport::Behaviour;
using ot::testsupport::LoopbackServer;
using ot::testsupport::RefusedPort;
using ot::testsupport::Watchdog;

namespace {

constexpr std::uint32_t kSockMsg = WM_USER + 0x65;
constexpr long kAll = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;

struct Event {
    SOCKET s;
    int event;
    int error;
};

// A hidden window that records the socket notifications it receives.
struct Notifier {
    std::vector<Event> events;
    HWND hwnd = CreateHiddenWindow([this](const MSG& m) {
        if (m.message != kSockMsg) return false;
        events.push_back(Event{SOCKET(m.wParam), WSAGETSELECTEVENT(m.lParam), WSAGETSELECTERROR(m.lParam)});
        return true;
    });
    ~Notifier() { DestroyWindow(hwnd); }

    // Pumps this thread until pred holds; bounded by a number of waits.
    template <class Pred> bool PumpUntil(Pred pred, int waits = 400) {
        for (int i = 0; i < waits && !pred(); ++i) {
            MsgWaitForInput(25);
            ProcessMessages();
        }
        return pred();
    }
    const Event* Find(SOCKET s, int event) const {
        for (const Event& e : events)
            if (e.s == s && e.event == event) return &e;
        return nullptr;
    }
    int Count(SOCKET s, int event) const {
        int n = 0;
        for (const Event& e : events)
            n += e.s == s && e.event == event;
        return n;
    }
    const Event* WaitFor(SOCKET s, int event) {
        PumpUntil([&] { return Find(s, event) != nullptr; });
        return Find(s, event);
    }
    void PumpAFew(int n = 4) {
        for (int i = 0; i < n; ++i) {
            MsgWaitForInput(20);
            ProcessMessages();
        }
    }
};

SockAddrIn Loopback(std::uint16_t port) {
    return SockAddrIn{AF_INET, HostToNet16(port), HostToNet32(0x7F000001)};
}

SocketApi& Api() {
    return BsdApi();
}

SOCKET OpenAsync(Notifier& n, long mask = kAll) {
    SOCKET s = Api().socket(AF_INET, ws::SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(Api().WSAAsyncSelect(s, n.hwnd, kSockMsg, mask), 0);
    return s;
}

// Starts a connect and checks that it reports through FD_CONNECT.
void StartConnect(SOCKET s, std::uint16_t port) {
    EXPECT_EQ(Api().connect(s, Loopback(port)), SOCKET_ERROR);
    EXPECT_EQ(Api().WSAGetLastError(), WSAEWOULDBLOCK);
}

std::string RecvAll(SOCKET s) {
    std::string got;
    char buf[4096];
    for (;;) {
        int n = Api().recv(s, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, std::size_t(n));
    }
}

} // namespace

TEST(WinsockLayer, ConnectReportsThroughFdConnectThenFdWriteAndEchoes) {
    Watchdog wd(15000);
    LoopbackServer server(Behaviour::Echo);
    Notifier n;
    SOCKET s = OpenAsync(n);
    EXPECT_GE(s, 1000);
    StartConnect(s, server.Port());
    const Event* c = n.WaitFor(s, FD_CONNECT);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->error, 0);
    ASSERT_NE(n.WaitFor(s, FD_WRITE), nullptr);
    EXPECT_EQ(n.events.front().event, FD_CONNECT);
    EXPECT_EQ(Api().connect(s, Loopback(server.Port())), SOCKET_ERROR);
    EXPECT_EQ(Api().WSAGetLastError(), WSAEISCONN);

    EXPECT_EQ(Api().send(s, "hello", 5, 0), 5);
    ASSERT_NE(n.WaitFor(s, FD_READ), nullptr);
    char buf[16];
    EXPECT_EQ(Api().recv(s, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(Api().recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(Api().WSAGetLastError(), WSAEWOULDBLOCK);

    SockAddrIn local, peer;
    EXPECT_EQ(Api().getsockname(s, local), 0);
    EXPECT_EQ(Api().getpeername(s, peer), 0);
    EXPECT_EQ(NetToHost16(peer.port), server.Port());
    EXPECT_EQ(Api().inet_ntoa(peer.addr), "127.0.0.1");
    EXPECT_EQ(Api().closesocket(s), 0);
}

TEST(WinsockLayer, RefusedConnectArrivesAsFdConnect10061Only) {
    Watchdog wd(15000);
    RefusedPort port;
    Notifier n;
    SOCKET s = OpenAsync(n);
    StartConnect(s, port.Port());
    const Event* c = n.WaitFor(s, FD_CONNECT);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->error, WSAECONNREFUSED);
    n.PumpAFew();
    EXPECT_EQ(n.events.size(), 1u); // no FD_WRITE, no FD_CLOSE
    EXPECT_EQ(Api().closesocket(s), 0);
}

TEST(WinsockLayer, ConnectToAFullBacklogStaysPendingWithoutSpinning) {
    Watchdog wd(15000);
    LoopbackServer server(Behaviour::FullBacklog);
    Notifier n;
    SOCKET s = OpenAsync(n);
    StartConnect(s, server.Port());
    EXPECT_EQ(MsgWaitForInput(50), WaitResult::Timeout);
    n.PumpAFew();
    EXPECT_TRUE(n.events.empty());
    EXPECT_EQ(Api().connect(s, Loopback(server.Port())), SOCKET_ERROR);
    EXPECT_EQ(Api().WSAGetLastError(), WSAEALREADY);
    EXPECT_EQ(Api().closesocket(s), 0);
}

TEST(WinsockLayer, PartialSendIsFollowedByFdWriteOnceTheBufferDrains) {
    Watchdog wd(15000);
    LoopbackServer server(Behaviour::SlowReader);
    Notifier n;
    SOCKET s = OpenAsync(n);
    int small = 2048;
    Api().setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    StartConnect(s, server.Port());
    ASSERT_NE(n.WaitFor(s, FD_WRITE), nullptr);
    n.events.clear();

    std::string big(400000, 'x');
    std::size_t sent = 0;
    int r = Api().send(s, big.data(), int(big.size()), 0);
    ASSERT_GT(r, 0);
    ASSERT_LT(r, int(big.size())); // the socket took only part
    sent += std::size_t(r);
    auto fill = [&] {
        while ((r = Api().send(s, big.data() + sent, int(big.size() - sent), 0)) > 0)
            sent += std::size_t(r);
        EXPECT_EQ(r, SOCKET_ERROR);
        EXPECT_EQ(Api().WSAGetLastError(), WSAEWOULDBLOCK);
    };
    fill();
    // The kernel may still move some bytes on; FD_WRITE then says so. Once the peer's buffer
    // is full too, no FD_WRITE comes while the peer does not read.
    for (int round = 0; round < 50; ++round) {
        n.events.clear();
        n.PumpAFew();
        if (n.Count(s, FD_WRITE) == 0) break;
        EXPECT_EQ(n.Count(s, FD_WRITE), 1);
        fill();
    }
    EXPECT_EQ(n.Count(s, FD_WRITE), 0);
    ASSERT_LT(sent, big.size());

    server.ReleaseReader();
    ASSERT_NE(n.WaitFor(s, FD_WRITE), nullptr);
    EXPECT_EQ(n.Count(s, FD_WRITE), 1);
    while (sent < big.size()) {
        r = Api().send(s, big.data() + sent, int(big.size() - sent), 0);
        if (r > 0) {
            sent += std::size_t(r);
            continue;
        }
        ASSERT_EQ(Api().WSAGetLastError(), WSAEWOULDBLOCK);
        n.events.clear();
        ASSERT_NE(n.WaitFor(s, FD_WRITE), nullptr);
    }
    EXPECT_EQ(Api().shutdown(s, SD_SEND), 0);
    EXPECT_EQ(Api().send(s, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(Api().WSAGetLastError(), WSAESHUTDOWN);
    ASSERT_TRUE(server.WaitFinished(1, 10000));
    EXPECT_EQ(server.Received().size(), big.size());
    Api().closesocket(s);
}

TEST(WinsockLayer, OrderlyCloseAfterDataGivesFdReadThenFdCloseWithoutError) {
    Watchdog wd(15000);
    LoopbackServer server(Behaviour::SendThenClose, "payload");
    Notifier n;
    SOCKET s = OpenAsync(n);
    StartConnect(s, server.Port());
    const Event* c = n.WaitFor(s, FD_CLOSE);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->error, 0);
    ASSERT_NE(n.Find(s, FD_READ), nullptr);
    EXPECT_LT(n.Find(s, FD_READ) - n.events.data(), c - n.events.data());
    EXPECT_EQ(RecvAll(s), "payload");
    n.PumpAFew();
    EXPECT_EQ(n.Count(s, FD_CLOSE), 1);
    EXPECT_EQ(Api().closesocket(s), 0);
}

TEST(WinsockLayer, ResetByThePeerGivesFdClose10054) {
    Watchdog wd(15000);
    LoopbackServer server(Behaviour::SendThenReset, "x");
    Notifier n;
    SOCKET s = OpenAsync(n);
    StartConnect(s, server.Port());
    const Event* c = n.WaitFor(s, FD_CLOSE);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->error, WSAECONNRESET);
    // Sends to the dead connection fail with a code; none of them ends the process (SIGPIPE).
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Api().send(s, "y", 1, 0), SOCKET_ERROR);
        int e = Api().WSAGetLastError();
        EXPECT_TRUE(e == WSAECONNRESET || e == WSAECONNABORTED) << e;
    }
    Api().closesocket(s);
}

TEST(WinsockLayer, AClosedHandleIsStaleAndNeverHandedOutAgain) {
    Watchdog wd(15000);
    LoopbackServer server(Behaviour::SendThenClose, "data");
    Notifier n;
    SOCKET a = OpenAsync(n);
    StartConnect(a, server.Port());
    ASSERT_NE(n.WaitFor(a, FD_CONNECT), nullptr);
    EXPECT_EQ(Api().closesocket(a), 0);
    std::size_t seenForA = n.events.size();

    SOCKET b = OpenAsync(n); // very likely the same descriptor number underneath
    EXPECT_GT(b, a);
    StartConnect(b, server.Port());
    ASSERT_NE(n.WaitFor(b, FD_CLOSE), nullptr);
    for (std::size_t i = seenForA; i < n.events.size(); ++i)
        EXPECT_EQ(n.events[i].s, b);
    EXPECT_EQ(RecvAll(b), "data");

    char buf[4];
    EXPECT_EQ(Api().recv(a, buf, 4, 0), SOCKET_ERROR);
    EXPECT_EQ(Api().WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(Api().send(a, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(Api().closesocket(a), SOCKET_ERROR);
    EXPECT_EQ(Api().WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(Api().WSAAsyncSelect(a, n.hwnd, kSockMsg, kAll), SOCKET_ERROR);
    Api().closesocket(b);
}

TEST(WinsockLayer, FdReadIsPostedAgainOnlyAfterARecv) {
    Watchdog wd(15000);
    LoopbackServer server(Behaviour::Echo);
    Notifier n;
    SOCKET s = OpenAsync(n);
    StartConnect(s, server.Port());
    ASSERT_NE(n.WaitFor(s, FD_WRITE), nullptr);
    ASSERT_EQ(Api().send(s, "0123456789", 10, 0), 10);
    ASSERT_NE(n.WaitFor(s, FD_READ), nullptr);
    // Unread data neither repeats FD_READ nor keeps the wait from blocking.
    EXPECT_EQ(MsgWaitForInput(50), WaitResult::Timeout);
    n.PumpAFew();
    EXPECT_EQ(n.Count(s, FD_READ), 1);
    std::uint32_t avail = 0;
    EXPECT_EQ(Api().ioctlsocket(s, FIONREAD, &avail), 0);
    EXPECT_EQ(avail, 10u);
    char buf[4];
    EXPECT_EQ(Api().recv(s, buf, 4, 0), 4);
    n.PumpUntil([&] { return n.Count(s, FD_READ) == 2; });
    EXPECT_EQ(n.Count(s, FD_READ), 2);
    EXPECT_EQ(RecvAll(s), "456789");
    Api().closesocket(s);
}

TEST(WinsockLayer, NotificationsGoToTheThreadThatOwnsTheWindow) {
    Watchdog wd(15000);
    LoopbackServer server(Behaviour::Echo);
    std::mutex m;
    std::condition_variable cv;
    HWND hwnd = 0;
    std::atomic<bool> stop{false};
    std::vector<int> seen; // events, recorded on the worker thread
    std::thread worker([&] {
        HWND h = CreateHiddenWindow([&](const MSG& msg) {
            std::lock_guard<std::mutex> g(m);
            seen.push_back(WSAGETSELECTEVENT(msg.lParam));
            cv.notify_all();
            return true;
        });
        {
            std::lock_guard<std::mutex> g(m);
            hwnd = h;
        }
        cv.notify_all();
        while (!stop.load()) {
            MsgWaitForInput(INFINITE_WAIT);
            ProcessMessages();
        }
        DestroyWindow(h);
    });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return hwnd != 0; });
    }
    // Registered and connected from this thread; the worker is already blocked in its wait.
    SOCKET s = Api().socket(AF_INET, ws::SOCK_STREAM, 0);
    ASSERT_EQ(Api().WSAAsyncSelect(s, hwnd, kSockMsg, kAll), 0);
    StartConnect(s, server.Port());
    {
        std::unique_lock<std::mutex> g(m);
        EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return seen.size() >= 2; }));
        EXPECT_EQ(seen.at(0), FD_CONNECT);
        EXPECT_EQ(seen.at(1), FD_WRITE);
    }
    stop = true;
    PostMessage(hwnd, WM_USER, 0, 0);
    worker.join();
    Api().closesocket(s);
}

TEST(WinsockLayer, LoopbackGuardRefusesOtherAddresses) {
    bool was = LoopbackOnly();
    SetLoopbackOnly(true);
    Notifier n;
    SOCKET s = OpenAsync(n);
    SockAddrIn outside{AF_INET, HostToNet16(80), Api().inet_addr("192.0.2.1")};
    EXPECT_EQ(Api().connect(s, outside), SOCKET_ERROR);
    EXPECT_EQ(Api().WSAGetLastError(), WSAENETUNREACH);
    n.PumpAFew(2);
    EXPECT_TRUE(n.events.empty());
    Api().closesocket(s);

    auto table = std::make_shared<StaticResolver>();
    table->AddHost("outside.test", "192.0.2.1");
    table->AddHost("mixed.test", {Api().inet_addr("192.0.2.7"), Api().inet_addr("127.0.0.2")}, {"m.test"});
    SetResolver(table);
    EXPECT_EQ(Api().gethostbyname("outside.test"), nullptr);
    EXPECT_EQ(Api().WSAGetLastError(), WSAHOST_NOT_FOUND);
    const HostEnt* h = Api().gethostbyname("M.TEST");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->addrs.size(), 1u);
    EXPECT_EQ(Api().inet_ntoa(h->addrs[0]), "127.0.0.2");
    EXPECT_EQ(Api().gethostbyaddr(Api().inet_addr("192.0.2.7")), nullptr);

    SetLoopbackOnly(false);
    h = Api().gethostbyname("outside.test");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Api().inet_ntoa(h->addrs.at(0)), "192.0.2.1");
    SetResolver(nullptr);
    SetLoopbackOnly(was);
}

TEST(WinsockLayer, StaticResolverAnswersAndFails) {
    StaticResolver r;
    r.AddHost("site-a.test", "127.0.0.2");
    r.AddService("http", 80, "tcp", {"www"});
    r.AddFailure("later.test", WSATRY_AGAIN);
    HostEnt h;
    ServEnt sv;
    EXPECT_EQ(r.HostByName("SITE-A.test", h), 0);
    EXPECT_EQ(r.HostByName("127.0.0.9", h), 0);
    EXPECT_EQ(r.HostByName("nowhere.test", h), WSAHOST_NOT_FOUND);
    EXPECT_EQ(r.HostByName("later.test", h), WSATRY_AGAIN);
    EXPECT_EQ(r.HostByAddr(HostToNet32(0x7F000002), h), 0);
    EXPECT_EQ(h.name, "site-a.test");
    EXPECT_EQ(r.ServByName("www", "", sv), 0);
    EXPECT_EQ(NetToHost16(sv.port), 80);
    EXPECT_EQ(r.ServByName("http", "udp", sv), WSANO_DATA);
    EXPECT_EQ(r.ServByPort(HostToNet16(80), "tcp", sv), 0);
    EXPECT_EQ(sv.name, "http");
}

namespace {
// Holds every host look-up until opened.
class GateResolver : public StaticResolver {
public:
    int HostByName(const std::string& name, HostEnt& out) override {
        {
            std::unique_lock<std::mutex> g(m_);
            ++waiting_;
            cv_.notify_all();
            cv_.wait(g, [&] { return open_; });
        }
        return StaticResolver::HostByName(name, out);
    }
    void WaitForWaiting(int n) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return waiting_ >= n; });
    }
    void Open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};
} // namespace

TEST(WinsockLayer, AsynchronousLookupsCompleteAsMessagesAndCanBeCancelled) {
    Watchdog wd(15000);
    auto table = std::make_shared<StaticResolver>();
    table->AddHost("site-a.test", "127.0.0.2");
    table->AddHost("long.test", std::vector<std::uint32_t>(300, HostToNet32(0x7F000001)));
    SetResolver(table);
    Notifier n; // collects look-up completions through the same message number
    auto slot = std::make_shared<LookupResult>();
    HANDLE h = Api().WSAAsyncGetHostByName(n.hwnd, kSockMsg, "site-a.test", slot, 1024);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(n.PumpUntil([&] { return !n.events.empty(); }));
    EXPECT_EQ(n.events[0].s, SOCKET(h));
    EXPECT_EQ(n.events[0].error, 0);
    EXPECT_EQ(slot->host.name, "site-a.test");
    EXPECT_EQ(Api().inet_ntoa(slot->host.addrs.at(0)), "127.0.0.2");

    struct Case {
        const char* name;
        int bufLen;
        int error;
    } cases[] = {{"nowhere.test", 1024, WSAHOST_NOT_FOUND}, {"long.test", 1024, WSAENOBUFS}};
    for (const Case& c : cases) {
        n.events.clear();
        h = Api().WSAAsyncGetHostByName(n.hwnd, kSockMsg, c.name, std::make_shared<LookupResult>(), c.bufLen);
        ASSERT_TRUE(n.PumpUntil([&] { return !n.events.empty(); })) << c.name;
        EXPECT_EQ(n.events[0].error, c.error) << c.name;
    }

    // A completion already queued is taken back by the cancel.
    n.events.clear();
    h = Api().WSAAsyncGetServByPort(n.hwnd, kSockMsg, HostToNet16(80), "tcp",
                                    std::make_shared<LookupResult>(), 1024);
    ASSERT_NE(h, 0u);
    for (int i = 0; i < 400 && MsgWaitForInput(25) == WaitResult::Timeout; ++i) {
    }
    EXPECT_EQ(Api().WSACancelAsyncRequest(h), 0);
    n.PumpAFew(2);
    EXPECT_TRUE(n.events.empty());
    EXPECT_EQ(Api().WSACancelAsyncRequest(h), SOCKET_ERROR);
    EXPECT_EQ(Api().WSACancelAsyncRequest(999999), SOCKET_ERROR);
    EXPECT_EQ(Api().WSAGetLastError(), WSAEINVAL);

    // Requests still waiting or running are dropped without a message.
    auto gate = std::make_shared<GateResolver>();
    gate->AddHost("a.test", "127.0.0.3");
    SetResolver(gate);
    std::vector<HANDLE> hs;
    for (int i = 0; i < 4; ++i)
        hs.push_back(
            Api().WSAAsyncGetHostByName(n.hwnd, kSockMsg, "a.test", std::make_shared<LookupResult>(), 1024));
    gate->WaitForWaiting(1);
    for (HANDLE x : hs)
        EXPECT_EQ(Api().WSACancelAsyncRequest(x), 0);
    HANDLE last =
        Api().WSAAsyncGetHostByName(n.hwnd, kSockMsg, "a.test", std::make_shared<LookupResult>(), 1024);
    gate->Open();
    ASSERT_TRUE(n.PumpUntil([&] { return !n.events.empty(); }));
    n.PumpAFew(2);
    ASSERT_EQ(n.events.size(), 1u);
    EXPECT_EQ(n.events[0].s, SOCKET(last));
    SetResolver(nullptr);
}

namespace {
class VersionTwo : public SocketApi {
public:
    int WSAStartup(std::uint16_t, WSAData& d) override {
        d.wVersion = 0x0202;
        return 0;
    }
};
} // namespace

TEST(WinsockLayer, ProvidersAreFoundByNameAndMissingEntriesKeepTheirStubs) {
    EXPECT_EQ(LoadProvider("wsock32.dll"), &BsdApi());
    EXPECT_EQ(LoadProvider("nosuch.dll"), nullptr);
    int made = 0;
    RegisterProvider("v2.dll", [&] {
        ++made;
        return std::make_shared<VersionTwo>();
    });
    SocketApi* p = LoadProvider("V2.DLL");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(LoadProvider("v2.dll"), p);
    EXPECT_EQ(made, 1);
    WSAData d;
    EXPECT_EQ(p->WSAStartup(0x0101, d), 0);
    EXPECT_EQ(d.wVersion, 0x0202);
    EXPECT_EQ(p->socket(AF_INET, ws::SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(p->WSAGetLastError(), WSANOTINITIALISED);
    UnregisterProvider("v2.dll");
    EXPECT_EQ(LoadProvider("v2.dll"), nullptr);

    SocketApi& stub = StubApi();
    EXPECT_EQ(stub.WSAStartup(0x0101, d), WSASYSNOTREADY);
    EXPECT_EQ(stub.connect(1000, Loopback(1)), SOCKET_ERROR);
    EXPECT_EQ(stub.gethostbyname("localhost"), nullptr);
    EXPECT_EQ(stub.send(1000, "x", 1, 0), 0);
    EXPECT_EQ(stub.inet_addr("127.0.0.1"), 0u);

    WSAData real;
    EXPECT_EQ(BsdApi().WSAStartup(0x0101, real), 0);
    EXPECT_EQ(real.wVersion, 0x0101);
    EXPECT_EQ(real.szSystemStatus, "Running");
    EXPECT_GT(real.iMaxSockets, 0);
    EXPECT_EQ(BsdApi().WSAStartup(0x0000, real), WSAVERNOTSUPPORTED);
}

// EPIPE is what a connection shows once the peer has reset it after closing its side (a
// server that closes at once and resets the request it did not read): a reset.
TEST(WinsockLayer, SystemErrorsMapToWinsockNumbers) {
    struct Case {
        int err, code;
    } errnos[] = {{ECONNREFUSED, 10061}, {ECONNRESET, 10054},   {ETIMEDOUT, 10060},   {EAGAIN, 10035},
                  {ENOTCONN, 10057},     {EHOSTUNREACH, 10065}, {ENETUNREACH, 10051}, {EADDRINUSE, 10048},
                  {ECONNABORTED, 10053}, {ENOTSOCK, 10038},     {EINPROGRESS, 10036}, {EMFILE, 10024},
                  {EPIPE, 10054}};
    for (const Case& c : errnos)
        EXPECT_EQ(WinsockErrorFromErrno(c.err), c.code) << c.err;
    EXPECT_EQ(WinsockErrorFromEai(EAI_NONAME), 11001);
    EXPECT_EQ(WinsockErrorFromEai(EAI_AGAIN), 11002);
    EXPECT_EQ(WinsockErrorFromEai(EAI_FAIL), 11003);
    EXPECT_EQ(WinsockErrorFromHerrno(HOST_NOT_FOUND), 11001);
    EXPECT_EQ(WinsockErrorFromHerrno(NO_DATA), 11004);
    EXPECT_EQ(Api().inet_addr("255.255.255.255"), INADDR_NONE);
    EXPECT_EQ(Api().inet_addr("abc"), INADDR_NONE);
    EXPECT_EQ(Api().inet_addr("127.0.0.1"), HostToNet32(0x7F000001));
}

TEST(WinsockLayer, OptionsUseWinsockNumbers) {
    SOCKET s = Api().socket(AF_INET, ws::SOCK_STREAM, 0);
    int on = 1, v = 0, len = sizeof v;
    EXPECT_EQ(Api().setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on), 0);
    EXPECT_EQ(Api().getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(Api().setsockopt(s, SOL_SOCKET, SO_DONTLINGER, &on, sizeof on), 0);
    EXPECT_EQ(Api().getsockopt(s, SOL_SOCKET, SO_DONTLINGER, &v, &len), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(Api().setsockopt(s, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on), 0);
    EXPECT_EQ(Api().setsockopt(s, SOL_SOCKET, 0x7777, &on, sizeof on), SOCKET_ERROR);
    EXPECT_EQ(Api().WSAGetLastError(), WSAENOPROTOOPT);
    EXPECT_EQ(Api().setsockopt(s, SOL_SOCKET, SO_RCVBUF, &on, 1), SOCKET_ERROR);
    EXPECT_EQ(Api().WSAGetLastError(), WSAEFAULT);
    std::string host;
    EXPECT_EQ(Api().gethostname(host), 0);
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(Api().send(s, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(Api().WSAGetLastError(), WSAENOTCONN);
    EXPECT_EQ(Api().closesocket(s), 0);
}

// Options a new socket already has are not set again, so every change must still reach
// the socket itself (getsockopt reads the socket).
TEST(WinsockLayer, OptionChangesReachTheSocketWhateverWasSetBefore) {
    SOCKET s = Api().socket(AF_INET, ws::SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    auto get = [&](int name) {
        int v = -1, len = sizeof v;
        EXPECT_EQ(Api().getsockopt(s, SOL_SOCKET, name, &v, &len), 0);
        return v;
    };
    const struct {
        int name, value, expected;
    } steps[] = {
        {SO_KEEPALIVE, 0, 0}, {SO_KEEPALIVE, 1, 1}, {SO_KEEPALIVE, 1, 1}, {SO_KEEPALIVE, 0, 0},
        {SO_OOBINLINE, 1, 1}, {SO_OOBINLINE, 5, 1}, {SO_OOBINLINE, 0, 0}, {SO_OOBINLINE, 0, 0},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(Api().setsockopt(s, SOL_SOCKET, step.name, &step.value, sizeof step.value), 0);
        EXPECT_EQ(get(step.name), step.expected) << step.name << " " << step.value;
    }
    // A linger time set, then "don't linger": the close must not linger any more.
    Linger l{1, 5}, got{};
    int len = sizeof got, on = 1;
    EXPECT_EQ(Api().setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    EXPECT_EQ(Api().setsockopt(s, SOL_SOCKET, SO_DONTLINGER, &on, sizeof on), 0);
    EXPECT_EQ(Api().getsockopt(s, SOL_SOCKET, SO_LINGER, &got, &len), 0);
    EXPECT_EQ(got.l_onoff, 0);
    // Sizes: the same size twice, then another.
    int size = 8192, other = 16384, v = 0;
    len = sizeof v;
    EXPECT_EQ(Api().setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    EXPECT_EQ(Api().setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    EXPECT_EQ(Api().getsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, &len), 0);
    const int first = v;
    EXPECT_EQ(Api().setsockopt(s, SOL_SOCKET, SO_RCVBUF, &other, sizeof other), 0);
    EXPECT_EQ(Api().getsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, &len), 0);
    EXPECT_GT(v, first);
    EXPECT_EQ(Api().closesocket(s), 0);
}

TEST(WinsockLayer, WithoutFdCloseTheEndShowsAsAReadOfNothing) {
    Watchdog wd(15000);
    LoopbackServer server(Behaviour::SendThenClose, "abc");
    Notifier n;
    SOCKET s = OpenAsync(n, FD_READ | FD_CONNECT);
    StartConnect(s, server.Port());
    std::string got;
    bool ended = false;
    char buf[16];
    // Every FD_READ is answered by reads until one would block or returns 0 (the end).
    n.PumpUntil([&] {
        while (n.Count(s, FD_READ) > 0 && !ended) {
            int r = Api().recv(s, buf, sizeof buf, 0);
            if (r > 0) got.append(buf, std::size_t(r));
            if (r == 0) ended = true;
            if (r <= 0) break;
        }
        return ended;
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, "abc");
    n.PumpAFew();
    EXPECT_EQ(MsgWaitForInput(50), WaitResult::Timeout); // nothing keeps the wait awake
    EXPECT_EQ(n.Count(s, FD_CLOSE), 0);
    Api().closesocket(s);
}

TEST(WinsockLayer, ServersThatCloseAtOnceOrFollowAScript) {
    Watchdog wd(15000);
    {
        LoopbackServer server(Behaviour::CloseAtOnce);
        Notifier n;
        SOCKET s = OpenAsync(n);
        StartConnect(s, server.Port());
        const Event* c = n.WaitFor(s, FD_CLOSE);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->error, 0);
        EXPECT_EQ(n.Find(s, FD_CONNECT)->error, 0);
        char b;
        EXPECT_EQ(Api().recv(s, &b, 1, 0), 0);
        Api().closesocket(s);
    }
    {
        ot::testsupport::ServerOptions opts;
        opts.behaviour = Behaviour::Custom;
        opts.handler = [](ot::testsupport::Connection& c) {
            if (c.ReadUntil("\n") == "ping\n") c.SendAll("pong\n");
            c.CloseOrderly();
        };
        LoopbackServer server(opts);
        Notifier n;
        SOCKET s = OpenAsync(n);
        StartConnect(s, server.Port());
        ASSERT_NE(n.WaitFor(s, FD_WRITE), nullptr);
        EXPECT_EQ(Api().send(s, "ping\n", 5, 0), 5);
        ASSERT_NE(n.WaitFor(s, FD_CLOSE), nullptr);
        EXPECT_EQ(RecvAll(s), "pong\n");
        Api().closesocket(s);
        EXPECT_TRUE(server.WaitFinished(1, 10000));
        EXPECT_EQ(server.Received(), "ping\n");
    }
}

TEST(WinsockLayer, SystemResolverReadsTheHostsAndServicesFiles) {
    SystemResolver r;
    HostEnt h;
    ASSERT_EQ(r.HostByName("localhost", h), 0);
    bool loop = false;
    for (std::uint32_t a : h.addrs)
        loop = loop || a == HostToNet32(0x7F000001);
    EXPECT_TRUE(loop);
    ServEnt sv;
    ASSERT_EQ(r.ServByName("http", "tcp", sv), 0);
    EXPECT_EQ(NetToHost16(sv.port), 80);
    ASSERT_EQ(r.ServByPort(HostToNet16(25), "tcp", sv), 0);
    EXPECT_EQ(sv.name, "smtp");
    EXPECT_EQ(r.ServByName("no-such-service", "", sv), WSANO_DATA);
}
