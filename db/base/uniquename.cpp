/*
 * Hands out the numbers for MakeUniqueName from one process-wide atomic counter, advanced by a
 * compare-and-swap loop. SetUniqueNameStart moves that counter under a lock and keeps the walk's
 * position so it can be put back later.
 */
#include "db/base/uniquename.h"

#include <atomic>
#include <mutex>
#include <numeric>

#include "db/base/random.h"

namespace zdb {

namespace {

constexpr uint32_t kNumbers = 1000000;
static_assert(std::gcd(uint32_t(kUniqueNameStride), kNumbers) == 1, "the walk must pass every number");

// The number the next call takes.
std::atomic<uint32_t>& nextNumber() {
    static std::atomic<uint32_t> next{uint32_t(RandomBelow(kNumbers))};
    return next;
}

std::mutex g_startLock;
std::optional<uint32_t> g_ownWalk; // where the process's walk was left while a test set a start

} // namespace

std::string MakeUniqueName(const std::string& prefix) {
    std::atomic<uint32_t>& next = nextNumber();
    uint32_t n = next.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads n, so the loop retries with the current value; the
    // number returned is the one this call replaced.
    while (!next.compare_exchange_weak(n, (n + uint32_t(kUniqueNameStride)) % kNumbers,
                                       std::memory_order_relaxed)) {
    }
    return prefix + std::to_string(n);
}

void SetUniqueNameStart(std::optional<int32_t> start) {
    std::lock_guard<std::mutex> lock(g_startLock);
    std::atomic<uint32_t>& next = nextNumber();
    if (start) {
        if (!g_ownWalk) g_ownWalk = next.load();
        next.store(uint32_t(*start) % kNumbers);
    } else if (g_ownWalk) {
        next.store(*g_ownWalk);
        g_ownWalk.reset();
    }
}

} // namespace zdb
