#pragma once
// Helpers shared by the benchmark programs.
#include <linux/perf_event.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace benchsupport {

// A private folder under the system's temporary directory, removed with its files.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ot-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const char* name) const { return (std::filesystem::path(path_) / name).string(); }

private:
    std::string path_;
};

// Raises SQLite's message for a result code that is no success.
inline void CheckSqlite(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// A kernel counter of the calling thread, with the threads it starts from now on (inherit)
// or alone. Reads -1 when the kernel does not let it be opened.
class KernelCounter {
public:
    KernelCounter(uint32_t type, uint64_t config, bool inherit) {
        perf_event_attr a{};
        a.size = sizeof a;
        a.type = type;
        a.config = config;
        a.inherit = inherit ? 1 : 0;
        a.exclude_hv = 1;
        a.disabled = 0;
        fd_ = int(::syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    ~KernelCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    KernelCounter(const KernelCounter&) = delete;
    KernelCounter& operator=(const KernelCounter&) = delete;
    int64_t Read() const {
        uint64_t v = 0;
        if (fd_ < 0 || ::read(fd_, &v, sizeof v) != ssize_t(sizeof v)) return -1;
        return int64_t(v);
    }

    // The trace point id of raw_syscalls:sys_enter, or -1. Needs tracefs (as root:
    // mount -t tracefs nodev /sys/kernel/tracing) and the right to open trace points.
    static int64_t SyscallEnterId() {
        for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
            std::ifstream f(std::string(dir) + "/events/raw_syscalls/sys_enter/id");
            int64_t id = -1;
            if (f >> id) return id;
        }
        return -1;
    }
    // System calls of the calling thread alone; reads -1 without the trace point.
    static KernelCounter ThreadSyscalls() {
        const int64_t id = SyscallEnterId();
        return KernelCounter(PERF_TYPE_TRACEPOINT, uint64_t(id < 0 ? 0 : id), false, id >= 0);
    }
    KernelCounter(KernelCounter&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

private:
    KernelCounter(uint32_t type, uint64_t config, bool inherit, bool open)
        : KernelCounter(open ? KernelCounter(type, config, inherit) : KernelCounter()) {}
    KernelCounter() = default;
    int fd_ = -1;
};

// CPU time of the calling thread, in seconds.
inline double ThreadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

} // namespace benchsupport
