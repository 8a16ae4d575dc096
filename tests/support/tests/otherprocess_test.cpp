#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>

#include "tests/support/otherprocess.h"

using namespace ot::testsupport;

namespace {

// The steps run one at a time in another process, in order, each when asked, keeping what the
// earlier ones left; a step that raises answers false; the process ends when let go, whether
// or not every step was asked for.
TEST(OtherProcessTest, RunsItsStepsElsewhereOneAtATime) {
    const pid_t here = getpid();
    int count = 0;
    OtherProcess other({[&] { return getpid() != here && ++count == 1; }, [&] { return ++count == 2; },
                        []() -> bool { throw std::runtime_error("step failed"); },
                        [&] { return ++count == 3; }, [] { return false; }});
    EXPECT_TRUE(other.Step());
    EXPECT_TRUE(other.Step());
    EXPECT_EQ(count, 0) << "nothing ran here";
    EXPECT_FALSE(other.Step());
    EXPECT_TRUE(other.Step());
    EXPECT_TRUE(other.End());
    EXPECT_FALSE(other.Step()) << "gone";
    EXPECT_TRUE(other.End());
}

} // namespace
