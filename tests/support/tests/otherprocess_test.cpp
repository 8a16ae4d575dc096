#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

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

// A child ends with what its function returns, kRaised when it raises, kKilled when killed;
// values and lines go both ways; a child that has gone reads as closed, and a write to it
// fails without ending this process.
TEST(ChildProcessTest, EndsAsItsFunctionSaysAndTalksBothWays) {
    const struct {
        const char* name;
        std::function<int(Channel&)> body;
        bool kill;
        int ended;
    } cases[] = {
        {"returns", [](Channel&) { return 7; }, false, 7},
        {"raises", [](Channel&) -> int { throw std::runtime_error("x"); }, false, ChildProcess::kRaised},
        {"killed while it waits",
         [](Channel& test) {
             char c;
             test.Receive(c);
             return 0;
         },
         true, ChildProcess::kKilled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child(c.body);
        EXPECT_EQ(c.kill ? child.Kill() : child.Wait(), c.ended);
        EXPECT_EQ(child.Wait(), c.ended) << "asked again";
        char byte = 0;
        EXPECT_FALSE(child.Talk().Receive(byte, 1000));
        EXPECT_FALSE(child.Talk().Send(std::string(100000, 'x').data(), 100000));
    }

    ChildProcess echo([](Channel& test) {
        int32_t n = 0;
        while (const auto line = test.ReceiveLine())
            if (!test.Receive(n) || !test.SendLine(*line + " " + std::to_string(n + 1))) return 1;
        return 0;
    });
    ASSERT_TRUE(echo.Talk().SendLine("first"));
    ASSERT_TRUE(echo.Talk().Send(int32_t(41)));
    EXPECT_EQ(echo.Talk().ReceiveLine(20000), "first 42");
    EXPECT_EQ(echo.Talk().Ask("second", 100), "no answer") << "it waits for the number";
    ASSERT_TRUE(echo.Talk().Send(int32_t(1)));
    EXPECT_EQ(echo.Talk().ReceiveLine(20000), "second 2");
    echo.Talk().CloseSending();
    EXPECT_EQ(echo.Wait(), 0);
}

// RunInChild: the function runs elsewhere, and its end is reported.
TEST(ChildProcessTest, RunInChildReportsTheEnd) {
    const pid_t here = getpid();
    int changed = 0;
    EXPECT_EQ(RunInChild([&] { return ++changed == 1 && getpid() != here ? 0 : 1; }), 0);
    EXPECT_EQ(changed, 0) << "nothing ran here";
    EXPECT_EQ(RunInChild([]() -> int {
                  raise(SIGKILL);
                  return 0;
              }),
              ChildProcess::kKilled);
}

} // namespace
