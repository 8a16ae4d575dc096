/*
 * Checks that ScopeExit runs its action once on every way out of a scope, normal or thrown. It
 * also checks that an action which throws does not let the exception out of the destructor.
 */
#include "platform/kernel/scopeexit.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(ScopeExit, RunsOnEveryWayOutAndNotWhenReleased) {
    int runs = 0;
    {
        plat::ScopeExit count([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);

    EXPECT_THROW(
        {
            plat::ScopeExit count([&] { ++runs; });
            throw std::runtime_error("leaves the scope");
        },
        std::runtime_error);
    EXPECT_EQ(runs, 2);

    {
        plat::ScopeExit count([&] { ++runs; });
        count.Release();
    }
    // Release disarms the guard, so the count stays at the two runs from the earlier scopes.
    EXPECT_EQ(runs, 2);
}

TEST(ScopeExit, AFailingActionDoesNotEscapeTheDestructor) {
    bool reached = false;
    EXPECT_NO_THROW({
        plat::ScopeExit fail([&] {
            reached = true;
            throw std::runtime_error("unlock failed");
        });
    });
    EXPECT_TRUE(reached);
}

} // namespace
