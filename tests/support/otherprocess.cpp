#include "tests/support/otherprocess.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <vector>

namespace ot::testsupport {

namespace {

// The test's ends of the channels open: a child closes the copies it gets of them, so that
// another child sees its own channel close when the test closes it.
std::vector<int>& ChannelEnds() {
    static std::vector<int> ends;
    return ends;
}

void CloseEnd(int& fd) {
    if (fd < 0) return;
    std::erase(ChannelEnds(), fd);
    close(fd);
    fd = -1;
}

} // namespace

Channel::~Channel() {
    CloseEnd(in_);
    CloseEnd(out_);
}

bool Channel::Send(const void* data, size_t size) {
    // A write to a process that has gone fails here instead of ending this one with SIGPIPE.
    sigset_t brokenPipe, old;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, &old);
    const char* p = static_cast<const char*>(data);
    ssize_t n = 1;
    while (size > 0 && (n = out_ < 0 ? -1 : write(out_, p, size)) > 0) {
        p += n;
        size -= size_t(n);
    }
    if (n < 0 && errno == EPIPE) {
        const timespec now{};
        sigtimedwait(&brokenPipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return size == 0;
}

bool Channel::Receive(void* data, size_t size, int timeoutMs) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        pollfd wait{in_, POLLIN, 0};
        if (poll(&wait, 1, timeoutMs) <= 0) return false;
        const ssize_t n = read(in_, p, size);
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool Channel::SendLine(const std::string& line) {
    return Send(line.data(), line.size()) && Send('\n');
}

std::optional<std::string> Channel::ReceiveLine(int timeoutMs) {
    std::string line;
    for (char c = 0; Receive(c, timeoutMs);) {
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

std::string Channel::Ask(const std::string& request, int timeoutMs) {
    std::optional<std::string> answer;
    if (SendLine(request)) answer = ReceiveLine(timeoutMs);
    return answer ? *answer : "no answer";
}

void Channel::CloseSending() {
    CloseEnd(out_);
}

ChildProcess::ChildProcess(const std::function<int(Channel&)>& body) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(up, O_CLOEXEC) != 0) {
        close(down[0]);
        close(down[1]);
        throw std::runtime_error("pipe");
    }
    pid_ = fork();
    if (pid_ < 0) {
        for (int fd : {down[0], down[1], up[0], up[1]})
            close(fd);
        throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
        close(down[1]);
        close(up[0]);
        for (int fd : ChannelEnds())
            close(fd);
        ChannelEnds().clear();
        int code = kRaised;
        try {
            Channel there(down[0], up[1]);
            code = body(there);
        } catch (...) {
        }
        _exit(code);
    }
    close(down[0]);
    close(up[1]);
    channel_ = new Channel(up[0], down[1]);
    ChannelEnds().insert(ChannelEnds().end(), {up[0], down[1]});
}

ChildProcess::~ChildProcess() {
    if (!ended_) Kill();
    delete channel_;
}

int ChildProcess::Wait() {
    if (!ended_) {
        ended_ = true;
        if (waitpid(pid_, &status_, 0) != pid_) status_ = W_EXITCODE(255, 0);
    }
    return WIFSIGNALED(status_) ? -WTERMSIG(status_) : WEXITSTATUS(status_);
}

int ChildProcess::Kill() {
    if (!ended_) kill(pid_, SIGKILL);
    return Wait();
}

int RunInChild(const std::function<int()>& body) {
    ChildProcess child([&](Channel&) { return body(); });
    return child.Wait();
}

OtherProcess::OtherProcess(std::vector<std::function<bool()>> steps)
    : process_([&steps](Channel& test) {
          char c = 0;
          for (const auto& step : steps) {
              if (!test.Receive(c)) return 0;
              try {
                  c = step() ? 'y' : 'n';
              } catch (...) {
                  c = 'n';
              }
              if (!test.Send(c)) return 1;
          }
          while (test.Receive(c)) { // until it is let go
          }
          return 0;
      }) {}

OtherProcess::~OtherProcess() {
    End();
}

bool OtherProcess::Step() {
    char c = 's';
    return !ended_ && process_.Talk().Send(c) && process_.Talk().Receive(c) && c == 'y';
}

bool OtherProcess::End() {
    if (ended_) return endedWell_;
    ended_ = true;
    process_.Talk().CloseSending();
    endedWell_ = process_.Wait() == 0;
    return endedWell_;
}

} // namespace ot::testsupport
