#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <utility>
#include <vector>

#include "net/socket_object.h"
#include "tests/support/loopback_server.h"

using namespace net;
namespace ws = plat::ws;
using ot::testsupport::Behaviour;
using ot::testsupport::LoopbackServer;
using ot::testsupport::Watchdog;

namespace {

constexpr std::uint32_t kSockMsg = 0x465;

// A core object that records the messages its window receives.
class Probe : public SocketObject {
public:
    explicit Probe(WinsockState& s) : SocketObject(s) {}
    std::vector<plat::MSG> seen;
    std::function<void(const plat::MSG&)> onMessage;

protected:
    bool HandleMessage(const plat::MSG& m) override {
        if (m.message == plat::WM_CLOSE) return false;
        seen.push_back(m);
        if (onMessage) onMessage(m);
        return true;
    }
};

void DrainQueue() {
    plat::MSG m;
    while (plat::PeekMessage(m)) {
    }
}

// A provider whose start-up and clean-up are scripted and counted.
class FakeApi : public ws::SocketApi {
public:
    int startupResult = 0;
    std::uint16_t version = 0x0101;
    std::atomic<int> startups{0}, cleanups{0};
    int WSAStartup(std::uint16_t, ws::WSAData& d) override {
        ++startups;
        d.wVersion = version;
        d.szDescription = "fake layer";
        d.szSystemStatus = "Running";
        d.iMaxSockets = 100;
        d.iMaxUdpDg = 512;
        return startupResult;
    }
    int WSACleanup() override {
        ++cleanups;
        return 0;
    }
};

struct FakeLibrary {
    std::string name;
    std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
    explicit FakeLibrary(std::string n) : name(std::move(n)) {
        auto a = api;
        ws::RegisterProvider(name, [a] { return a; });
    }
    ~FakeLibrary() { ws::UnregisterProvider(name); }
};

} // namespace

TEST(NetPump, QuitEndsTheWaitWith301AndStaysPosted) {
    WinsockState state;
    Probe p(state);
    DrainQueue();
    plat::PostQuitMessage(3);
    EXPECT_EQ(p.PumpUntil([] { return false; }), kInterrupted);
    EXPECT_EQ(p.ResultText(kInterrupted), kInterrupted);
    EXPECT_EQ(p.LastErrorText(), "Interrupted.");
    plat::MSG m;
    ASSERT_TRUE(plat::PeekMessage(m));
    EXPECT_EQ(m.message, plat::WM_QUIT);
    EXPECT_EQ(m.wParam, 3u);
}

TEST(NetPump, CloseOrALostWindowEndsTheWait) {
    WinsockState state;
    Probe p(state);
    DrainQueue();
    plat::PostMessage(p.Window(), plat::WM_CLOSE, 0, 0);
    EXPECT_EQ(p.PumpUntil([] { return false; }), kInterrupted);

    int n = 0;
    p.onMessage = [&](const plat::MSG&) {
        if (++n == 2) plat::DestroyWindow(p.Window());
    };
    plat::PostMessage(p.Window(), plat::WM_USER, 0, 0);
    plat::PostMessage(p.Window(), plat::WM_USER, 0, 0);
    EXPECT_EQ(p.PumpUntil([] { return false; }), kInterrupted);
    EXPECT_EQ(n, 2);
}

TEST(NetPump, AHandlerThatFreesItsObjectEndsTheWaitSafely) {
    WinsockState state;
    auto* p = new Probe(state);
    DrainQueue();
    p->onMessage = [p](const plat::MSG&) { delete p; };
    SocketObject::AliveToken token = p->Token();
    plat::PostMessage(p->Window(), plat::WM_USER, 0, 0);
    EXPECT_EQ(p->PumpOnce(10), PumpResult::Gone);
    EXPECT_FALSE(SocketObject::IsAlive(token));
    EXPECT_EQ(state.LoadCount(), 0u);
}

TEST(NetPump, ADeadlineEndsTheWaitAsInterrupted) {
    WinsockState state;
    Probe p(state);
    DrainQueue();
    p.SetTimeoutSeconds(0);
    p.StartDeadline();
    EXPECT_EQ(p.Deadline(), 0u);
    p.SetTimeoutMs(30);
    p.StartDeadline();
    EXPECT_NE(p.Deadline(), 0u);
    EXPECT_EQ(p.PumpUntil([] { return false; }), kInterrupted);
    EXPECT_EQ(p.LastErrorText(), "Timeout.");
    EXPECT_EQ(p.ResultText(kInterrupted), kInterrupted);
    EXPECT_EQ(p.LastErrorText(), "Interrupted.");
}

TEST(NetPump, TimeoutIsStoredInMillisecondsAndClamped) {
    WinsockState state;
    Probe p(state);
    p.SetTimeoutSeconds(5);
    EXPECT_EQ(p.TimeoutMs(), 5000u);
    EXPECT_EQ(p.TimeoutSeconds(), 5);
    p.SetTimeoutSeconds(3000000);
    EXPECT_EQ(p.TimeoutMs(), 2147483647u);
    EXPECT_EQ(p.TimeoutSeconds(), 2147483);
    p.SetTimeoutSeconds(-1);
    EXPECT_EQ(p.TimeoutMs(), 0u);
}

TEST(NetPump, APostFromAnotherThreadEndsABlockingWait) {
    Watchdog wd(15000);
    WinsockState state;
    Probe p(state);
    DrainQueue();
    bool done = false;
    p.onMessage = [&](const plat::MSG& m) { done = m.message == plat::WM_USER + 9; };
    std::thread t([h = p.Window()] { plat::PostMessage(h, plat::WM_USER + 9, 0, 0); });
    EXPECT_EQ(p.PumpUntil([&] { return done; }), 0);
    t.join();
    p.seen.clear();
    plat::SetTimer(p.Window(), 4, 10);
    EXPECT_EQ(p.PumpUntil([&] { return p.seen.size() >= 2; }), 0);
    EXPECT_EQ(p.seen[0].message, plat::WM_TIMER);
    plat::KillTimer(p.Window(), 4);
}

TEST(NetPump, DoEventsDeliversSocketNotificationsWithoutAnyOtherThread) {
    Watchdog wd(15000);
    LoopbackServer server(Behaviour::Echo);
    WinsockState state;
    Probe p(state);
    DrainQueue();
    ws::SocketApi& api = p.Api();
    ws::SOCKET s = api.socket(ws::AF_INET, ws::SOCK_STREAM, 0);
    ASSERT_EQ(api.WSAAsyncSelect(s, p.Window(), kSockMsg, 0x33), 0);
    ws::SockAddrIn to{ws::AF_INET, ws::HostToNet16(server.Port()), server.AddressNetOrder()};
    EXPECT_EQ(api.connect(s, to), ws::SOCKET_ERROR);
    for (int i = 0; i < 400 && p.seen.empty(); ++i)
        EXPECT_EQ(p.DoEvents(), 0);
    ASSERT_FALSE(p.seen.empty());
    EXPECT_EQ(p.seen[0].wParam, std::uintptr_t(s));
    EXPECT_EQ(ws::WSAGETSELECTEVENT(p.seen[0].lParam), ws::FD_CONNECT);
    EXPECT_EQ(ws::WSAGETSELECTERROR(p.seen[0].lParam), 0);
    api.closesocket(s);
}

TEST(NetPump, AConnectThatNeverCompletesTimesOut) {
    Watchdog wd(15000);
    LoopbackServer server(Behaviour::FullBacklog);
    WinsockState state;
    Probe p(state);
    DrainQueue();
    ws::SocketApi& api = p.Api();
    ws::SOCKET s = api.socket(ws::AF_INET, ws::SOCK_STREAM, 0);
    ASSERT_EQ(api.WSAAsyncSelect(s, p.Window(), kSockMsg, 0x33), 0);
    ws::SockAddrIn to{ws::AF_INET, ws::HostToNet16(server.Port()), server.AddressNetOrder()};
    EXPECT_EQ(api.connect(s, to), ws::SOCKET_ERROR);
    EXPECT_EQ(api.WSAGetLastError(), ws::WSAEWOULDBLOCK);
    p.SetTimeoutMs(100);
    p.StartDeadline();
    EXPECT_EQ(p.PumpUntil([&] { return !p.seen.empty(); }), kInterrupted);
    EXPECT_EQ(p.LastErrorText(), "Timeout.");
    EXPECT_TRUE(p.seen.empty());
    api.closesocket(s);
}

TEST(NetWinsock, LoadsAreCountedAndTheLastUnloadResetsTheState) {
    WinsockState state;
    EXPECT_EQ(state.SystemStatus(), "Down");
    EXPECT_EQ(state.LibraryPath(), "WSOCK32.DLL");
    FakeLibrary lib("counting.dll");
    state.SetLibraryName("counting.dll");
    {
        Probe a(state);
        EXPECT_TRUE(a.WinsockLoaded());
        EXPECT_EQ(state.LoadCount(), 1u);
        EXPECT_EQ(&a.Api(), lib.api.get());
        {
            Probe b(state);
            EXPECT_EQ(state.LoadCount(), 2u);
            EXPECT_EQ(b.WinsockInfo(), "fake layer");
            EXPECT_EQ(b.MaxSockets(), 100u);
            EXPECT_EQ(b.MaxDatagram(), 512u);
            EXPECT_EQ(b.LibraryPath(), "counting.dll");
            b.SetWinsockLoaded(true); // already held: no second count
            EXPECT_EQ(state.LoadCount(), 2u);
        }
        // Another object still holds it: nothing is reset yet.
        EXPECT_EQ(state.LoadCount(), 1u);
        EXPECT_EQ(a.WinsockStatus(), "Running");
        EXPECT_EQ(a.WinsockInfo(), "fake layer");
        EXPECT_EQ(a.SetWinsockLoaded(false), 0);
        EXPECT_FALSE(a.WinsockLoaded());
        EXPECT_EQ(a.WinsockInfo(), "");
        EXPECT_EQ(a.WinsockStatus(), "Down");
        EXPECT_EQ(a.MaxSockets(), 0u);
        EXPECT_EQ(&a.Api(), &ws::StubApi());
        EXPECT_EQ(a.Api().WSAGetLastError(), ws::WSANOTINITIALISED);
        a.SetWinsockLoaded(true);
        EXPECT_EQ(state.LoadCount(), 1u);
    }
    EXPECT_EQ(state.LoadCount(), 0u);
    EXPECT_EQ(lib.api->startups.load(), 3);
    EXPECT_EQ(lib.api->cleanups.load(), 3);
}

// A component's Winsock attributes, read by its own numbers, give the object's values, each
// of its kind; other numbers are left to the component.
TEST(NetWinsock, AttributesReadByTheComponentsNumbers) {
    WinsockState state;
    FakeLibrary lib("attributes.dll");
    state.SetLibraryName("attributes.dll");
    Probe p(state);
    ASSERT_TRUE(p.WinsockLoaded());
    const WinsockAttributeIds ids{31, 7, 19, 4, 23, 12};
    const std::pair<int, CoreValue> expected[] = {
        {31, std::string("fake layer")},
        {7, int64_t(1)},
        {19, int64_t(512)},
        {4, int64_t(100)},
        {23, std::string("attributes.dll")},
        {12, std::string("Running")},
    };
    for (const auto& [id, value] : expected) {
        CoreValue out = std::string("untouched");
        EXPECT_TRUE(p.ReadWinsockAttribute(ids, id, out)) << id;
        EXPECT_EQ(out, value) << id;
    }
    for (int other : {0, 1, 30, 32}) {
        CoreValue out = std::string("untouched");
        EXPECT_FALSE(p.ReadWinsockAttribute(ids, other, out)) << other;
        EXPECT_EQ(out, CoreValue(std::string("untouched"))) << other;
    }
    // After the unload the same numbers read the emptied state.
    p.SetWinsockLoaded(false);
    CoreValue out;
    ASSERT_TRUE(p.ReadWinsockAttribute(ids, 7, out));
    EXPECT_EQ(out, CoreValue(int64_t(0)));
    ASSERT_TRUE(p.ReadWinsockAttribute(ids, 12, out));
    EXPECT_EQ(out, CoreValue(std::string("Down")));
    ASSERT_TRUE(p.ReadWinsockAttribute(ids, 4, out));
    EXPECT_EQ(out, CoreValue(int64_t(0)));
}

TEST(NetWinsock, FailedLoadsSayWhy) {
    struct Case {
        const char* name;
        int startup;
        std::uint16_t version;
        const char* info;
        std::uint16_t countAfter;
    } cases[] = {
        {"notready.dll", ws::WSASYSNOTREADY, 0x0101, "Network subsystem not ready.", 0},
        {"oldver.dll", ws::WSAVERNOTSUPPORTED, 0x0101, "Version not supported.", 2},
        {"badarg.dll", ws::WSAEINVAL, 0x0101, "Version not supported.", 2},
        {"newver.dll", 0, 0x0202, "Incompatible Winsock version.", 0},
    };
    for (const Case& c : cases) {
        WinsockState state;
        FakeLibrary lib(c.name);
        lib.api->startupResult = c.startup;
        lib.api->version = c.version;
        state.SetLibraryName(c.name);
        Probe p(state);
        EXPECT_FALSE(p.WinsockLoaded()) << c.name;
        EXPECT_EQ(p.SetWinsockLoaded(true), 0) << c.name;
        EXPECT_EQ(p.WinsockInfo(), c.info) << c.name;
        // A refused version keeps its count, one per attempt; the others give theirs back.
        EXPECT_EQ(state.LoadCount(), c.countAfter) << c.name;
    }
    WinsockState state;
    state.SetLibraryName("missing.dll");
    Probe p(state);
    EXPECT_FALSE(p.WinsockLoaded());
    EXPECT_EQ(p.WinsockInfo(), "Could not load Winsock DLL.");
    EXPECT_EQ(p.LibraryPath(), "missing.dll");
    p.SetLibraryPath("");
    EXPECT_EQ(p.LibraryPath(), "WSOCK32.DLL");
    p.SetWinsockLoaded(true);
    EXPECT_TRUE(p.WinsockLoaded());
    EXPECT_EQ(p.WinsockStatus(), "Running");
}

TEST(NetWinsock, LoadsFromManyThreadsStayConsistent) {
    WinsockState state;
    FakeLibrary lib("threads.dll");
    state.SetLibraryName("threads.dll");
    Probe keeper(state);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                Probe p(state);
                EXPECT_TRUE(p.WinsockLoaded());
                EXPECT_EQ(p.WinsockStatus(), "Running");
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(state.LoadCount(), 1u);
    EXPECT_EQ(lib.api->startups.load(), lib.api->cleanups.load() + 1);
    keeper.SetWinsockLoaded(false);
    EXPECT_EQ(state.LoadCount(), 0u);
    EXPECT_EQ(state.SystemStatus(), "Down");
}

TEST(NetRuntime, TextsAndAllocationFailures) {
    EXPECT_EQ(CutText("abcdef", 3), "abc");
    EXPECT_EQ(CutText("ab", 3), "ab");
    EXPECT_EQ(GuardAlloc([]() -> int { throw std::bad_alloc(); }), kOutOfMemory);
    EXPECT_EQ(GuardAlloc([] { return 7; }), 7);
    WinsockState state;
    Probe p(state);
    p.SetErrorTextF("socket error in recv: %d", {10022});
    EXPECT_EQ(p.LastErrorText(), "socket error in recv: 10022");
    EXPECT_EQ(p.ResultText(10022), 10022); // a text already set is kept
    EXPECT_EQ(p.LastErrorText(), "socket error in recv: 10022");
    p.ClearErrorText();
    EXPECT_EQ(p.ResultText(10061), 10061);
    EXPECT_EQ(p.LastErrorText(), "[10061] Connection refused");
    EXPECT_FALSE(p.LocalHostName().empty());
    EXPECT_LE(p.LocalHostName().size(), 99u);
}
