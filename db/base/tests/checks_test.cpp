#include "db/base/checks.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace zdb {
namespace {

TEST(OwnedMutex, KnowsWhetherTheCallingThreadHoldsIt) {
    if (!ChecksEnabled) GTEST_SKIP() << "owners are recorded in checked builds only";
    TZDBOwnedMutex lock;
    EXPECT_FALSE(lock.HeldByThisThread());
    {
        std::lock_guard outer(lock);
        std::lock_guard inner(lock);
        EXPECT_TRUE(lock.HeldByThisThread());
        EXPECT_EQ(lock.Depth(), 2);
        // Another thread neither holds it nor can take it while this one does.
        auto other = std::async(std::launch::async, [&] {
            const bool held = lock.HeldByThisThread();
            const bool taken = lock.try_lock();
            if (taken) lock.unlock();
            return std::pair{held, taken};
        });
        EXPECT_EQ(other.get(), std::pair(false, false));
    }
    // Given back by its last holder: nobody holds it, and another thread takes it and then
    // holds it there only.
    EXPECT_FALSE(lock.HeldByThisThread());
    EXPECT_EQ(lock.Depth(), 0);
    std::promise<void> taken, release;
    std::thread holder([&] {
        std::lock_guard guard(lock);
        taken.set_value();
        release.get_future().wait();
    });
    taken.get_future().wait();
    EXPECT_FALSE(lock.HeldByThisThread());
    EXPECT_FALSE(lock.try_lock());
    release.set_value();
    holder.join();
    EXPECT_TRUE(lock.try_lock());
    EXPECT_TRUE(lock.HeldByThisThread());
    lock.unlock();
}

TEST(ChecksDeathTest, AFailedCheckNamesFileLineAndConditionAndAborts) {
    if (!ChecksEnabled) GTEST_SKIP() << "checks are compiled out";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ZDB_CHECK(sizeof(int) == 0), "checks_test\\.cpp:[0-9]+: check failed: sizeof\\(int\\) == 0");
    TZDBOwnedMutex lock;
    EXPECT_DEATH(ZDB_CHECK_HELD(lock), "check failed: ::zdb::HeldOrNone\\(lock\\)");
    EXPECT_DEATH(lock.unlock(), "check failed: unlock by a thread that does not hold the lock");
    // Held, or no lock named: nothing happens.
    std::lock_guard guard(lock);
    ZDB_CHECK_HELD(lock);
    ZDB_CHECK_HELD(static_cast<const TZDBOwnedMutex*>(nullptr));
}

TEST(Checks, ConditionIsNotEvaluatedWhenChecksAreOff) {
    int evaluated = 0;
    ZDB_CHECK(++evaluated > 0);
    EXPECT_EQ(evaluated, ChecksEnabled ? 1 : 0);
}

} // namespace
} // namespace zdb
