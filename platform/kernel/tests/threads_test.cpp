/*
 * Exercises the plat threading layer through LambdaThread, a TThread whose Execute runs a stored
 * callable and whose destructor terminates and joins it. Tests cover Mutex timeouts, reentrancy
 * and owner-only release, ParkGate parking and early opening, and the Resume/Terminate/WaitFor
 * lifecycle with ReturnValue, OnTerminate and FatalException. Process services are checked too:
 * tick count, memory figures and pinning all threads to one processor. Cross-thread progress is
 * observed by polling with Eventually rather than by fixed sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>
#include <stdexcept>

#include "platform/kernel/threads.h"

using namespace plat;

namespace {

// Waits (bounded) until the condition holds; the bound only guards against a hang.
template <class F> bool Eventually(F f) {
    // The bound is 5000 polls with Sleep(1) between them; the final check after the loop catches a
    // condition that became true during the last sleep.
    for (int i = 0; i < 5000; ++i) {
        if (f()) return true;
        Sleep(1);
    }
    return f();
}

class LambdaThread : public TThread {
public:
    explicit LambdaThread(std::function<void(LambdaThread&)> body) : body_(std::move(body)) {}
    // Terminate then WaitFor, so a test that fails early never destroys a thread whose body still
    // runs on its captured references.
    ~LambdaThread() override {
        Terminate();
        WaitFor();
    }
    using TThread::Terminated;

protected:
    void Execute() override { body_(*this); }

private:
    std::function<void(LambdaThread&)> body_;
};

TEST(Threads, MutexWaitTimesOutWhileAnotherThreadOwnsIt) {
    Mutex m;
    ParkGate release;
    std::atomic<bool> owned{false};
    LambdaThread owner([&](LambdaThread&) {
        m.Wait(Mutex::Infinite);
        owned = true;
        release.Park();
        EXPECT_TRUE(m.Release());
    });
    owner.Resume();
    ASSERT_TRUE(Eventually([&] { return owned.load(); }));
    // While the other thread owns the mutex, both a timed and a zero wait fail rather than block.
    EXPECT_FALSE(m.Wait(20));
    EXPECT_FALSE(m.Wait(0));
    EXPECT_FALSE(m.OwnedByCaller());
    EXPECT_FALSE(m.Release()) << "only the owner releases";
    EXPECT_FALSE(m.Wait(0)) << "and a refused release frees nothing";
    // Opening the gate lets the owner release, after which the main thread can take the mutex.
    release.Open();
    EXPECT_TRUE(m.Wait(Mutex::Infinite));
    EXPECT_TRUE(m.Release());
    owner.WaitFor();
}

TEST(Threads, MutexIsReentrantAndReleasedLevelByLevel) {
    Mutex m;
    ASSERT_TRUE(m.Wait(0));
    ASSERT_TRUE(m.Wait(20));
    EXPECT_TRUE(m.OwnedByCaller());
    std::atomic<int> got{-1};
    // The probe runs on a fresh thread, since the owner itself would succeed through reentrancy.
    auto tryFromOther = [&] {
        LambdaThread other([&](LambdaThread&) {
            got = m.Wait(0) ? 1 : 0;
            if (got) m.Release();
        });
        other.Resume();
        other.WaitFor();
        return got.load();
    };
    EXPECT_TRUE(m.Release());
    EXPECT_EQ(tryFromOther(), 0) << "one level is still held";
    EXPECT_TRUE(m.Release());
    // A third release has no level left to free and fails.
    EXPECT_FALSE(m.Release());
    EXPECT_EQ(tryFromOther(), 1);
}

TEST(Threads, ParkedThreadIsResumedAndJoined) {
    ParkGate gate;
    std::atomic<int> jobs{0};
    LambdaThread worker([&](LambdaThread& self) {
        for (;;) {
            gate.Park();
            if (self.Terminated()) break;
            ++jobs;
        }
        self.ReturnValue = 7;
    });
    EXPECT_FALSE(worker.Started());
    worker.Resume();
    ASSERT_TRUE(Eventually([&] { return gate.IsParked(); }));
    gate.Open();
    // Waiting until the worker parks again ensures the job count has settled before Terminate.
    ASSERT_TRUE(Eventually([&] { return jobs.load() == 1 && gate.IsParked(); }));
    worker.Terminate();
    // Terminate alone does not wake a parked worker, so the gate is opened once more for it to see
    // Terminated and leave.
    gate.Open();
    EXPECT_EQ(worker.WaitFor(), 7);
    EXPECT_TRUE(worker.Finished());
    EXPECT_EQ(jobs.load(), 1);

    ParkGate early;
    early.Open(); // an opening that comes first lets the next park through
    EXPECT_TRUE(early.ParkFor(0));
    // The stored opening is used up by the first park, so the next one times out.
    EXPECT_FALSE(early.ParkFor(20));
}

TEST(Threads, TerminateEndsExecuteAndWaitForJoins) {
    std::atomic<int> loops{0};
    std::atomic<bool> onTerminate{false};
    LambdaThread t([&](LambdaThread& self) {
        while (!self.Terminated()) {
            ++loops;
            Sleep(1);
        }
        self.ReturnValue = 3;
    });
    t.OnTerminate = [&] { onTerminate = true; };
    EXPECT_FALSE(t.Started()) << "created idle: no thread runs before Resume";
    EXPECT_EQ(loops.load(), 0);
    t.Resume();
    t.Resume();
    ASSERT_TRUE(Eventually([&] { return loops.load() > 0; }));
    t.Terminate();
    EXPECT_EQ(t.WaitFor(), 3);
    EXPECT_TRUE(onTerminate.load());
    EXPECT_EQ(t.WaitFor(), 3) << "a second WaitFor returns at once";

    LambdaThread failing([](LambdaThread&) { throw std::runtime_error("boom"); });
    failing.Resume();
    failing.WaitFor();
    EXPECT_TRUE(failing.Finished());
    // An exception escaping Execute ends the thread and is kept in FatalException; WaitFor does
    // not rethrow it.
    EXPECT_TRUE(failing.FatalException != nullptr);
}

TEST(Threads, ProcessServices) {
    uint64_t a = GetTickCount64(), b = GetTickCount64();
    EXPECT_LE(a, b);
    EXPECT_GT(AvailablePhysicalMemory(), 0u);
    EXPECT_LE(AvailablePhysicalMemory(), TotalPhysicalMemory());

    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int lowest = 0;
    // Finds the lowest CPU in the original affinity mask, which the pinned mask must contain.
    while (!CPU_ISSET(lowest, &saved))
        ++lowest;
    ParkGate done;
    std::atomic<bool> running{false};
    std::atomic<int> earlierCount{0};
    LambdaThread earlier([&](LambdaThread&) {
        running = true;
        done.Park();
        cpu_set_t s;
        sched_getaffinity(0, sizeof s, &s);
        earlierCount = CPU_COUNT(&s);
    });
    earlier.Resume();
    ASSERT_TRUE(Eventually([&] { return running.load(); }));
    // The earlier thread is already running and parked when the pin is applied, so pinning must
    // reach existing threads, not only the caller.
    ASSERT_TRUE(PinToOneProcessor());
    cpu_set_t now;
    ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 1);
    EXPECT_TRUE(CPU_ISSET(lowest, &now));
    std::atomic<int> otherCount{0};
    LambdaThread later([&](LambdaThread&) {
        cpu_set_t s;
        sched_getaffinity(0, sizeof s, &s);
        otherCount = CPU_COUNT(&s);
    });
    later.Resume();
    later.WaitFor();
    EXPECT_EQ(otherCount.load(), 1) << "threads started later inherit the mask";
    done.Open();
    earlier.WaitFor();
    EXPECT_EQ(earlierCount.load(), 1) << "a thread that was already running is pinned too";
    // Restores the original mask on the calling thread so later tests are not confined to one CPU.
    sched_setaffinity(0, sizeof saved, &saved);
}

} // namespace
