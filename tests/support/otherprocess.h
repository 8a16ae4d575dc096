#pragma once
// Other processes in a test: a fork of the test that stands for another program (another copy
// of the program, a writer killed at some point, a process without root's privileges).
//
// ChildProcess runs one function there and ends with the code it returns; the two talk through
// a Channel (bytes, values or lines each way). The test may wait for the end or kill it at a
// point of its choosing (as a crash would):
//
//     ChildProcess writer([&](Channel& up) {
//         ... connect, write, up.Send(i) after each commit ...
//         return 0;
//     });
//     int32_t i = 0;
//     while (writer.Talk().Receive(i) && i < 400) {}
//     EXPECT_EQ(writer.Kill(), ChildProcess::kKilled);
//
// OtherProcess runs its steps one at a time, each when the test asks for it, and ends when the
// test lets it go. Steps keep their state in objects the test declared before the fork (the
// child's copies of them):
//
//     std::optional<DBTestDatabase> holder;
//     OtherProcess other({[&] { holder.emplace(); holder->Connect(path); return true; },
//                         [&] { holder.reset(); return true; }});
//     ASSERT_TRUE(other.Step()); // it holds the file now
//     ...
//     EXPECT_TRUE(other.Step()); // it has let the file go
//     EXPECT_TRUE(other.End());
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ot::testsupport {

// One side of the two pipes between a test and its child. Reads wait at most timeoutMs
// (forever when negative).
class Channel {
public:
    Channel(int in, int out) : in_(in), out_(out) {}
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool Send(const void* data, size_t size);
    // Whether size bytes came: false when the other side closed its end, or on timeout.
    bool Receive(void* data, size_t size, int timeoutMs = -1);
    template <class T> bool Send(const T& value) { return Send(&value, sizeof value); }
    template <class T> bool Receive(T& value, int timeoutMs = -1) {
        return Receive(&value, sizeof value, timeoutMs);
    }
    // Lines, without their '\n'; none when the other side closed its end, or on timeout.
    bool SendLine(const std::string& line);
    std::optional<std::string> ReceiveLine(int timeoutMs = -1);
    // Sends a request line and waits for the one-line answer ("no answer" when none came).
    std::string Ask(const std::string& request, int timeoutMs);
    // Closes this side's sending end: the other side reads the end of its data.
    void CloseSending();
    int ReceivingEnd() const { return in_; }
    int SendingEnd() const { return out_; }

private:
    int in_, out_;
};

class ChildProcess {
public:
    static constexpr int kKilled = -SIGKILL; // as Wait reports a SIGKILL
    static constexpr int kRaised = 120;      // the exit code when the body raised

    // Starts the process, which runs body with its side of the channel and ends with the code
    // body returns (kRaised when it raises) without the test's exit handlers. Raises when it
    // cannot be started.
    explicit ChildProcess(const std::function<int(Channel&)>& body);
    ~ChildProcess(); // kills it when it still runs, and waits for it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    Channel& Talk() { return *channel_; } // this side
    pid_t Pid() const { return pid_; }
    // Waits for its end: its exit code, or minus the signal that ended it.
    int Wait();
    // Kills it at once (SIGKILL, nothing of it runs on) and waits: as Wait, kKilled unless it
    // had ended before.
    int Kill();

private:
    pid_t pid_ = -1;
    Channel* channel_ = nullptr;
    bool ended_ = false;
    int status_ = 0;
};

// Runs body in a ChildProcess and waits for it: as ChildProcess::Wait.
int RunInChild(const std::function<int()>& body);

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
    ChildProcess process_;
    bool ended_ = false, endedWell_ = false;
};

} // namespace ot::testsupport
