#pragma once
// Checked invariants and a lock that knows its owner.
//
// ZDB_CHECK(condition) states something the code relies on. In checked builds (Debug builds
// and any build with ZDB_CHECKED defined; the sanitizer test build is one) a false condition
// prints "file:line: check failed: condition" to stderr and aborts. In other builds (NDEBUG
// without ZDB_CHECKED) the condition is not even evaluated: it costs nothing.
//
// TZDBOwnedMutex is a re-entrant mutex that, in checked builds, records the thread holding it
// and how deep, so that a function whose callers must hold it can say ZDB_CHECK_HELD(lock).
// In other builds it is the plain re-entrant mutex: no owner is written or read.
#include <atomic>
#include <mutex>
#include <thread>

#if !defined(NDEBUG) && !defined(ZDB_CHECKED)
#define ZDB_CHECKED 1
#endif

namespace zdb {

#if defined(ZDB_CHECKED)
inline constexpr bool ChecksEnabled = true;
#else
inline constexpr bool ChecksEnabled = false;
#endif

// Prints "file:line: check failed: condition" and aborts.
[[noreturn]] void CheckFailed(const char* file, int line, const char* condition);

class TZDBOwnedMutex {
public:
    TZDBOwnedMutex() = default;
    TZDBOwnedMutex(const TZDBOwnedMutex&) = delete;
    TZDBOwnedMutex& operator=(const TZDBOwnedMutex&) = delete;

    void lock() {
        mutex_.lock();
        if constexpr (ChecksEnabled) taken();
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        if constexpr (ChecksEnabled) taken();
        return true;
    }
    void unlock() {
        if constexpr (ChecksEnabled) {
            if (!HeldByThisThread())
                CheckFailed(__FILE__, __LINE__, "unlock by a thread that does not hold the lock");
            if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
        }
        mutex_.unlock();
    }

    // Checked builds: whether the calling thread holds the lock. Always true in other builds,
    // where the owner is not recorded.
    bool HeldByThisThread() const {
        if constexpr (ChecksEnabled)
            return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
        else
            return true;
    }
    // Checked builds: how many times the holding thread has taken the lock (0 when the
    // calling thread does not hold it). Always 0 in other builds.
    int Depth() const { return HeldByThisThread() && ChecksEnabled ? depth_ : 0; }

private:
    void taken() {
        // Only the holder writes the owner; a thread reading another's id or none while it
        // does not hold the lock is never misled into seeing its own.
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        ++depth_;
    }

    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0; // touched only by the holder
};

} // namespace zdb

#if defined(ZDB_CHECKED)
#define ZDB_CHECK(condition)                                                                                 \
    ((condition) ? static_cast<void>(0) : ::zdb::CheckFailed(__FILE__, __LINE__, #condition))
#else
#define ZDB_CHECK(condition) static_cast<void>(0)
#endif

// The calling thread holds the lock (a TZDBOwnedMutex, or a pointer to one: nullptr passes).
#define ZDB_CHECK_HELD(lock) ZDB_CHECK(::zdb::HeldOrNone(lock))

namespace zdb {
inline bool HeldOrNone(const TZDBOwnedMutex& lock) {
    return lock.HeldByThisThread();
}
inline bool HeldOrNone(const TZDBOwnedMutex* lock) {
    return !lock || lock->HeldByThisThread();
}
} // namespace zdb
