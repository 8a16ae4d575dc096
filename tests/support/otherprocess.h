#pragma once
// A second process standing for another program in a test (another copy of the program, say):
// a fork of the test that runs its steps one at a time, each when the test asks for it, and
// ends when the test lets it go. Steps keep their state in objects the test declared before
// the fork (the child's copies of them):
//
//     std::optional<DBTestDatabase> holder;
//     OtherProcess other({[&] { holder.emplace(); holder->Connect(path); return true; },
//                         [&] { holder.reset(); return true; }});
//     ASSERT_TRUE(other.Step()); // it holds the file now
//     ...
//     EXPECT_TRUE(other.Step()); // it has let the file go
//     EXPECT_TRUE(other.End());
#include <functional>
#include <sys/types.h>
#include <vector>

namespace ot::testsupport {

class OtherProcess {
public:
    // Starts the process; it waits for the first request. Raises when it cannot be started.
    explicit OtherProcess(std::vector<std::function<bool()>> steps);
    ~OtherProcess(); // ends it, as End
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

    // Runs the next step there and waits for it: whether it went as the step says (false also
    // when it raised, or the process is gone).
    bool Step();
    // Lets the process end (steps not asked for do not run) and waits for it: whether it ended
    // normally.
    bool End();

private:
    pid_t pid_ = -1;
    int request_ = -1, answer_ = -1; // this side's ends of the two pipes
    bool ended_ = false, endedWell_ = false;
};

} // namespace ot::testsupport
