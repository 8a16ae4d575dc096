/*
 * Wraps POSIX and standard-library primitives: a millisecond monotonic clock, a thread class that
 * runs Execute on a std::thread, a wake gate, a spinning pthread mutex with a deadline-based timed
 * lock, and a re-entrant timed Mutex built on that mutex. Mutex keeps its own owner id and depth
 * beside the AdaptiveMutex, which stays held from the first successful Wait to the matching last
 * Release. The process services read the scheduler affinity mask and /proc to pin threads and
 * report memory. The available-memory figure is cached in two static atomics.
 */
#include "platform/kernel/threads.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

namespace plat {

uint64_t GetTickCount64() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250,000,000 ns give 5250; the nanosecond part is truncated, not
    // rounded.
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void Sleep(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TThread::TThread() = default;

TThread::~TThread() {
    // The flag is set first so that an Execute that polls Terminated can return and the join below
    // can finish.
    Terminate();
    if (thread_.joinable()) thread_.join();
}

void TThread::Resume() {
    // A second call returns here, so a thread object runs Execute at most once.
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] {
        try {
            Execute();
        } catch (...) {
            // The exception is stored rather than rethrown, so it never reaches std::terminate,
            // and OnTerminate still runs.
            FatalException = std::current_exception();
        }
        if (OnTerminate) OnTerminate();
        // Set last, so Finished turns true only after OnTerminate has returned.
        finished_.store(true);
    });
}

int TThread::WaitFor() {
    // Joining from the thread itself would throw, so a WaitFor called from Execute or OnTerminate
    // skips the join and returns ReturnValue as it stands.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return ReturnValue;
}

void ParkGate::Open() {
    std::lock_guard<std::mutex> g(m_);
    // open_ is one flag, not a count: two Opens before any Park let only one Park through.
    open_ = true;
    cv_.notify_one();
}

void ParkGate::Park() {
    std::unique_lock<std::mutex> g(m_);
    parked_.store(true);
    cv_.wait(g, [&] { return open_; });
    // Consumes the opening, so the next Park waits again.
    open_ = false;
    parked_.store(false);
}

bool ParkGate::ParkFor(uint32_t ms) {
    std::unique_lock<std::mutex> g(m_);
    parked_.store(true);
    bool ok = cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return open_; });
    // On time-out open_ is left as it was; the predicate's result tells whether the gate opened in
    // time.
    if (ok) open_ = false;
    parked_.store(false);
    return ok;
}

AdaptiveMutex::AdaptiveMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
}

AdaptiveMutex::~AdaptiveMutex() {
    pthread_mutex_destroy(&m_);
}

void AdaptiveMutex::lock() {
    pthread_mutex_lock(&m_);
}

void AdaptiveMutex::unlock() {
    pthread_mutex_unlock(&m_);
}

bool AdaptiveMutex::try_lock() {
    return pthread_mutex_trylock(&m_) == 0;
}

bool AdaptiveMutex::try_lock_for(uint32_t ms) {
#if defined(__SANITIZE_THREAD__)
    // The thread checker sees the lock only through timedlock (wall clock).
    const clockid_t clock = CLOCK_REALTIME;
#else
    const clockid_t clock = CLOCK_MONOTONIC;
#endif
    timespec until{};
    clock_gettime(clock, &until);
    // The deadline is now plus ms. For example, now at 900,000,000 ns with ms 1250 gives sec+1 and
    // 1,150,000,000 ns, which the carry below turns into sec+2 and 150,000,000 ns.
    until.tv_sec += time_t(ms / 1000);
    until.tv_nsec += long(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
#if defined(__SANITIZE_THREAD__)
    return pthread_mutex_timedlock(&m_, &until) == 0;
#else
    // Waiting against the monotonic clock keeps the wait length unaffected by changes to the wall
    // clock.
    return pthread_mutex_clocklock(&m_, clock, &until) == 0;
#endif
}

bool Mutex::Wait(uint32_t ms) {
    const auto me = std::this_thread::get_id();
    // Only this thread ever stores its own id: seeing it means holding the mutex.
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return true;
    }
    // Infinite blocks, 0 only tries, and any other value waits up to ms.
    if (ms == Infinite)
        m_.lock();
    else if (!(ms == 0 ? m_.try_lock() : m_.try_lock_for(ms)))
        return false;
    // The owner is stored only once the lock is held, and depth_ restarts at 1 for the new owner.
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
    return true;
}

bool Mutex::Release() {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return false;
    if (--depth_ == 0) {
        // The id is cleared before unlocking, so the next owner's store cannot be overwritten by
        // this one.
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        m_.unlock();
    }
    return true;
}

bool Mutex::OwnedByCaller() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

bool PinToOneProcessor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    if (CPU_COUNT(&set) <= 1) return true;
    int cpu = 0;
    // More than one processor is allowed here, so the loop stops at the lowest allowed one.
    while (!CPU_ISSET(cpu, &set))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // The mask is per thread: set it on every thread the process has now.
    bool ok = sched_setaffinity(0, sizeof one, &one) == 0;
    // Each entry in /proc/self/task is a thread id; the first-character test skips "." and "..".
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* e = readdir(tasks))
            if (e->d_name[0] != '.') {
                // a thread that ended meanwhile needs nothing
                int rc = sched_setaffinity(pid_t(std::atoi(e->d_name)), sizeof one, &one);
                // A failure on any thread that still exists makes the result false, but the
                // remaining threads are still pinned.
                ok = (rc == 0 || errno == ESRCH) && ok;
            }
        closedir(tasks);
    }
    return ok;
}

namespace {

uint64_t readAvailablePhysicalMemory() {
    // MemAvailable counts reclaimable cache too, as the system's own figure does.
    if (FILE* f = std::fopen("/proc/meminfo", "re")) {
        char line[256];
        unsigned long long kb = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
                found = true;
                break;
            }
        std::fclose(f);
        // The figure is given in kB and scaled here to bytes.
        if (found) return uint64_t(kb) * 1024u;
    }
    struct sysinfo si {};
    // Used when the file or the line is missing: free RAM only, counted in mem_unit units, or 0
    // when both sources fail.
    if (sysinfo(&si) == 0) return uint64_t(si.freeram) * si.mem_unit;
    return 0;
}

} // namespace

uint64_t AvailablePhysicalMemory() {
    // Every table the engine opens asks; the figure is read again once it is 50 ms old.
    constexpr int64_t kFreshNs = 50'000'000;
    static std::atomic<uint64_t> cached{0};
    static std::atomic<int64_t> readAt{0};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ns = int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    const int64_t at = readAt.load(std::memory_order_acquire);
    // readAt 0 means never read. The acquire load pairs with the release store below, so a fresh
    // readAt comes with the value stored before it.
    if (at != 0 && ns - at < kFreshNs) return cached.load(std::memory_order_relaxed);
    const uint64_t bytes = readAvailablePhysicalMemory();
    cached.store(bytes, std::memory_order_relaxed);
    readAt.store(ns, std::memory_order_release);
    return bytes;
}

uint64_t TotalPhysicalMemory() {
    struct sysinfo si {};
    // totalram is counted in mem_unit units; the result is 0 when sysinfo fails.
    if (sysinfo(&si) == 0) return uint64_t(si.totalram) * si.mem_unit;
    return 0;
}

} // namespace plat
