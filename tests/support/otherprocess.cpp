#include "tests/support/otherprocess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace ot::testsupport {

OtherProcess::OtherProcess(std::vector<std::function<bool()>> steps) {
    int request[2], answer[2];
    if (pipe(request) != 0) throw std::runtime_error("pipe");
    if (pipe(answer) != 0) {
        close(request[0]);
        close(request[1]);
        throw std::runtime_error("pipe");
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        close(request[1]);
        close(answer[0]);
        char c = 0;
        for (const auto& step : steps) {
            if (read(request[0], &c, 1) != 1) _exit(0);
            try {
                c = step() ? 'y' : 'n';
            } catch (...) {
                c = 'n';
            }
            if (write(answer[1], &c, 1) != 1) _exit(1);
        }
        while (read(request[0], &c, 1) == 1) { // until it is let go
        }
        _exit(0);
    }
    close(request[0]);
    close(answer[1]);
    request_ = request[1];
    answer_ = answer[0];
}

OtherProcess::~OtherProcess() {
    End();
}

bool OtherProcess::Step() {
    char c = 's';
    return !ended_ && write(request_, &c, 1) == 1 && read(answer_, &c, 1) == 1 && c == 'y';
}

bool OtherProcess::End() {
    if (ended_) return endedWell_;
    ended_ = true;
    close(request_);
    close(answer_);
    int status = 0;
    endedWell_ = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return endedWell_;
}

} // namespace ot::testsupport
