#include "net/ipinfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "net/tests/ipport_helpers.h"
#include "net/tests/raised.h"
#include "platform/sockets/winsock.h"
#include "tests/support/loopback_server.h"

namespace net {
namespace {

namespace ws = plat::ws;
using testing::PumpFor;
using testing::PumpUntil;

std::uint32_t Addr(const char* dotted) {
    in_addr a{};
    ::inet_pton(2 /* AF_INET of the system */, dotted, &a);
    return a.s_addr;
}

struct Completion {
    int id, status;
    std::string text;
};

class IPInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = std::make_shared<ws::StaticResolver>();
        r->AddHost("site-a.test", {Addr("127.0.0.2"), Addr("127.0.0.3"), Addr("127.0.0.4")},
                   {"www.site-a.test", "a.test"});
        r->AddHost("single.test", "127.0.0.9");
        r->AddFailure("flaky.test", ws::WSATRY_AGAIN);
        r->AddService("smtp", 25, "tcp", {"mail"});
        r->AddService("domain", 53, "udp", {"dns"});
        ws::SetResolver(r);
        info = std::make_unique<TnetIPInfo>();
        info->OnRequestComplete = [this](int id, int status, const std::string& text) {
            done.push_back({id, status, text});
        };
        info->OnError = [this](int code, const std::string& text) {
            errors.push_back(std::to_string(code) + " " + text);
        };
    }
    void TearDown() override {
        info.reset();
        ws::SetResolver(nullptr);
    }
    bool WaitDone(std::size_t n) {
        return PumpUntil([&] { return done.size() >= n; });
    }

    ot::testsupport::Watchdog dog{20000, "ipinfo test"};
    std::unique_ptr<TnetIPInfo> info;
    std::vector<Completion> done;
    std::vector<std::string> errors;
};

TEST_F(IPInfoTest, HostByNameFillsEveryResult) {
    info->SetHostName("site-a.test");
    const int id = info->RequestId();
    EXPECT_NE(id, 0);
    EXPECT_EQ(info->PendingRequests(), 1);
    ASSERT_TRUE(WaitDone(1));
    EXPECT_EQ(done[0].id, id);
    EXPECT_EQ(done[0].status, 0);
    EXPECT_EQ(done[0].text, "");
    EXPECT_EQ(info->HostAddress(), "127.0.0.2");
    EXPECT_EQ(info->HostName(), "site-a.test");
    EXPECT_EQ(info->HostAliases(), "www.site-a.test a.test");
    EXPECT_EQ(info->OtherAddresses(), "127.0.0.3 127.0.0.4");
    EXPECT_EQ(info->PendingRequests(), 0);
}

TEST_F(IPInfoTest, HostByAddressAndItsErrors) {
    info->SetHostAddress("127.0.0.9");
    ASSERT_TRUE(WaitDone(1));
    EXPECT_EQ(done[0].status, 0);
    EXPECT_EQ(info->HostName(), "single.test");
    EXPECT_EQ(info->OtherAddresses(), "");

    EnetIPInfo e = Raised<EnetIPInfo>([&] { info->SetHostAddress("abc"); });
    EXPECT_EQ(e.Code, 134);
    EXPECT_STREQ(e.what(), "134: Invalid address string.");
    EXPECT_EQ(info->PendingRequests(), 0);

    // An empty address starts nothing.
    info->SetHostAddress("");
    EXPECT_EQ(info->PendingRequests(), 0);

    // Look-ups that fail complete with the code and its text.
    info->SetHostName("nowhere.test");
    info->SetHostName("flaky.test");
    ASSERT_TRUE(WaitDone(3));
    EXPECT_EQ(done[1].status, 11001);
    EXPECT_EQ(done[1].text, "[11001] Host not found");
    EXPECT_EQ(done[2].status, 11002);
    EXPECT_TRUE(errors.empty());
}

// Names longer than the properties hold are looked up as written, not by their cut form,
// which may name another host or service.
TEST_F(IPInfoTest, LongNamesAreLookedUpWhole) {
    const std::string host = std::string(100, 'h') + ".test", service = std::string(30, 's');
    auto r = std::make_shared<ws::StaticResolver>();
    r->AddHost(host, "127.0.0.7");
    r->AddHost(host.substr(0, 96), "127.0.0.8");
    r->AddService(service, 4000, "tcp", {});
    r->AddService(service.substr(0, 24), 4001, "tcp", {});
    ws::SetResolver(r);

    info->SetHostName(host);
    EXPECT_EQ(info->HostName(), host.substr(0, 96));
    info->SetServiceName(service);
    EXPECT_EQ(info->ServiceName(), service.substr(0, 24));
    ASSERT_TRUE(WaitDone(2));
    EXPECT_EQ(done[0].status, 0);
    EXPECT_EQ(done[1].status, 0);
    EXPECT_EQ(info->HostAddress(), "127.0.0.7");
    EXPECT_EQ(info->HostName(), host.substr(0, 96));
    EXPECT_EQ(info->ServicePort(), 4000);
}

TEST_F(IPInfoTest, ServiceLookUps) {
    info->SetServiceName("smtp");
    ASSERT_TRUE(WaitDone(1));
    EXPECT_EQ(done[0].status, 0);
    EXPECT_EQ(info->ServicePort(), 25);
    EXPECT_EQ(info->ServiceName(), "smtp");
    EXPECT_EQ(info->ServiceAliases(), "mail");

    info->SetServiceProtocol("udp");
    info->SetServicePort(53);
    ASSERT_TRUE(WaitDone(2));
    EXPECT_EQ(done[1].status, 0);
    EXPECT_EQ(info->ServiceName(), "domain");
    EXPECT_EQ(info->ServiceAliases(), "dns");
    EXPECT_EQ(info->ServiceProtocol(), ""); // emptied by an answer

    // A failed look-up keeps the port asked for.
    info->SetServicePort(4711);
    ASSERT_TRUE(WaitDone(3));
    EXPECT_NE(done[2].status, 0);
    EXPECT_EQ(info->ServicePort(), 4711);

    // Port 0 and an empty name start nothing.
    info->SetServicePort(0);
    info->SetServiceName("");
    EXPECT_EQ(info->PendingRequests(), 0);
}

// Holds every look-up until released.
class BlockingResolver : public ws::StaticResolver {
public:
    int HostByName(const std::string& name, ws::HostEnt& out) override {
        ++entered;
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return released_; });
        g.unlock();
        ++answered;
        return StaticResolver::HostByName(name, out);
    }
    void Release() {
        std::lock_guard<std::mutex> g(m_);
        released_ = true;
        cv_.notify_all();
    }
    std::atomic<int> entered{0}; // look-ups that have begun
    std::atomic<int> answered{0};

    // Waits (without pumping, at most 5 s) until count has reached n.
    static void WaitUntil(const std::atomic<int>& count, int n) {
        const std::uint64_t until = plat::GetTickCount64() + 5000;
        while (count.load() < n && plat::GetTickCount64() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
};

TEST_F(IPInfoTest, QueueLimitAndCancelNeverDelivers) {
    auto r = std::make_shared<BlockingResolver>();
    r->AddHost("x.test", "127.0.0.5");
    ws::SetResolver(r);
    for (int i = 0; i < kMaxPendingRequests; ++i)
        info->SetHostName("x.test");
    EXPECT_EQ(info->PendingRequests(), kMaxPendingRequests);
    EnetIPInfo e = Raised<EnetIPInfo>([&] { info->SetHostName("x.test"); });
    EXPECT_EQ(e.Code, 131);
    EXPECT_STREQ(e.what(), "131: Request queue is full.");

    // Keep the first three, cancel the rest.
    info->SetPendingRequests(3);
    EXPECT_EQ(info->PendingRequests(), 3);
    r->Release();
    // Only the three kept ones are answered.
    ASSERT_TRUE(WaitDone(3));
    PumpFor(100);
    EXPECT_EQ(done.size(), 3u);
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(info->PendingRequests(), 0);
    EXPECT_EQ(info->HostAddress(), "127.0.0.5");
}

TEST_F(IPInfoTest, AnswerAlreadyQueuedIsTakenBackByCancel) {
    auto r = std::make_shared<BlockingResolver>();
    r->AddHost("x.test", "127.0.0.5");
    r->Release();
    ws::SetResolver(r);
    info->SetHostName("x.test");
    info->SetHostName("x.test");
    // Without pumping: wait until both answers are posted to this thread's queue.
    BlockingResolver::WaitUntil(r->answered, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    info->SetPendingRequests(0);
    PumpFor(100);
    EXPECT_TRUE(done.empty());
    EXPECT_TRUE(errors.empty()) << errors.front(); // no "Message for unknown request."
}

// Look-ups still running when the library is let go are cancelled all the same.
TEST_F(IPInfoTest, CancelAfterTheLibraryIsLetGoNeverDelivers) {
    auto r = std::make_shared<BlockingResolver>();
    r->AddHost("x.test", "127.0.0.5");
    ws::SetResolver(r);
    info->SetHostName("x.test");
    info->SetHostName("x.test");
    // Both running (the look-up threads are two), without pumping.
    BlockingResolver::WaitUntil(r->entered, 2);
    ASSERT_EQ(r->entered.load(), 2);
    info->SetWinsockLoaded(false);
    info->SetPendingRequests(0);
    EXPECT_EQ(info->PendingRequests(), 0);
    r->Release();
    ASSERT_TRUE(PumpUntil([&] { return r->answered.load() == 2; }));
    PumpFor(100);
    EXPECT_TRUE(done.empty());
    EXPECT_TRUE(errors.empty()) << errors.front(); // no "Message for unknown request."
}

TEST_F(IPInfoTest, HandlerMayFreeTheComponent) {
    info->OnRequestComplete = [this](int, int, const std::string&) { info.reset(); };
    info->SetHostName("single.test");
    ASSERT_TRUE(PumpUntil([&] { return info == nullptr; }));
}

TEST_F(IPInfoTest, WinsockInformationForTheAboutBox) {
    EXPECT_TRUE(info->WinsockLoaded());
    EXPECT_FALSE(info->WinsockInfo().empty());
    EXPECT_EQ(info->WinsockStatus(), "Running");
    EXPECT_FALSE(info->LocalHost().empty());
    EXPECT_GT(CoreInt(info->Core().GetAttribute(ipinfoid::attMaxSockets)), 0);

    info->SetWinsockLoaded(false);
    EXPECT_FALSE(info->WinsockLoaded());
    EXPECT_EQ(info->WinsockInfo(), "");
    EXPECT_EQ(info->WinsockStatus(), "Down");
    // Nothing can be looked up without the library.
    EnetIPInfo e = Raised<EnetIPInfo>([&] { info->SetHostName("single.test"); });
    EXPECT_EQ(e.Code, 10093);
    info->SetWinsockLoaded(true);
    EXPECT_EQ(info->WinsockStatus(), "Running");
}

TEST_F(IPInfoTest, ReadOnlyAttributesRefuseWrites) {
    EXPECT_EQ(info->Core().SetAttribute(ipinfoid::attHostAliases, std::string("x")), -1);
    EXPECT_EQ(info->Core().SetAttribute(ipinfoid::attRequestId, int64_t(3)), -1);
    EXPECT_EQ(info->Core().SetAttribute(99, int64_t(3)), -1);
}

TEST(IPInfoSystem, LocalhostThroughTheSystemResolver) {
    ot::testsupport::Watchdog dog(20000, "system resolver");
    ws::SetResolver(nullptr);
    TnetIPInfo info;
    int status = -1;
    info.OnRequestComplete = [&](int, int s, const std::string&) { status = s; };
    info.SetHostName("localhost");
    ASSERT_TRUE(PumpUntil([&] { return status != -1; }, 15000));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(info.HostAddress(), "127.0.0.1");
}

} // namespace
} // namespace net
