/*
 * Emulates a Win32-style message loop for each thread. Each thread gets a Queue on first use,
 * holding posted messages, timers, a quit request and an eventfd that wakes it. Process-wide
 * tables, under one shared_mutex, map window handles to their owning queue and procedure, and
 * queue ids to queues. Posting appends under the queue's mutex and signals the eventfd.
 * PeekMessage and MsgWaitForInput take input in a fixed order and, through an optional PollSource,
 * poll outside descriptors and hand them over on the queue's own thread. When a thread ends, its
 * queue and windows are unregistered.
 */
#include "platform/messages/messages.h"

#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <poll.h>
#include <shared_mutex>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/kernel/threads.h"

namespace plat {

namespace {

// Shorter intervals passed to SetTimer are raised to this.
constexpr std::uint32_t kMinTimerMs = 10;

struct Timer {
    HWND hwnd;
    std::uintptr_t id;
    std::uint32_t interval;
    // The absolute tick, on the GetTickCount64 clock, at which the timer next fires.
    std::uint64_t due;
};

struct Queue {
    // If eventfd fails, efd is negative and the destructor skips close.
    explicit Queue(QueueId qid) : id(qid), efd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Queue() {
        if (efd >= 0) close(efd);
    }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Makes the wake descriptor readable (once until drained).
    void Signal() {
        // The flag makes repeated Signals cost one write until DrainLocked resets it, so one read
        // always empties the counter.
        if (!signalled.exchange(true)) {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = write(efd, &one, sizeof one);
        }
    }
    // Called with m held, when nothing is posted.
    void DrainLocked() {
        // Read before clearing the flag: a Signal racing with this leaves either a readable
        // descriptor or a cleared flag, never a set flag over an empty descriptor.
        if (signalled.load()) {
            std::uint64_t v;
            [[maybe_unused]] ssize_t n = read(efd, &v, sizeof v);
            signalled.store(false);
        }
    }
    bool HasInputLocked(std::uint64_t now) const {
        // A pending quit counts as input even when nothing is posted.
        if (!posted.empty() || quit) return true;
        for (const Timer& t : timers)
            if (t.due <= now) return true;
        return false;
    }

    const QueueId id;
    const int efd;
    AdaptiveMutex m;
    std::deque<MSG> posted;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    std::atomic<bool> signalled{false};
};

struct Window {
    std::weak_ptr<Queue> queue;
    QueueId qid;
    std::shared_ptr<WndProc> proc;
};

// Process-wide tables. Intentionally never destroyed: threads may still post while the
// process ends.
struct Tables {
    std::shared_mutex m; // looked up on every post and dispatch: readers share it
    std::unordered_map<HWND, Window> windows;
    std::unordered_map<QueueId, std::weak_ptr<Queue>> queues;
    HWND nextHwnd = 1;
    QueueId nextQueue = 1;
};
Tables& T() {
    // Allocated once and never deleted, so the tables outlive the thread_local holders that
    // release queues at thread exit.
    static Tables* t = new Tables;
    return *t;
}

std::atomic<PollSource*> gSource{nullptr};

void ReleaseQueue(Queue& q) {
    Tables& t = T();
    std::unique_lock<std::shared_mutex> g(t.m);
    // Every window bound to this queue goes with it, so their handles stop resolving.
    for (auto it = t.windows.begin(); it != t.windows.end();) {
        if (it->second.qid == q.id)
            it = t.windows.erase(it);
        else
            ++it;
    }
    t.queues.erase(q.id);
}

struct QueueHolder {
    std::shared_ptr<Queue> q;
    ~QueueHolder() {
        if (q) ReleaseQueue(*q);
    }
};
// Its destructor runs at thread exit and unregisters the queue; the Queue object itself lives on
// while other shared_ptr holders remain.
thread_local QueueHolder tlsQueue;
// The thread is in a readiness sweep of its own queue: what the sweep posts there is taken
// before the thread waits, so it needs no wake-up.
thread_local bool tlsSweeping = false;

Queue& Current() {
    if (!tlsQueue.q) {
        Tables& t = T();
        std::unique_lock<std::shared_mutex> g(t.m);
        // Ids start at 1 and are never reused, so the 0 that WindowQueueId returns for an unknown
        // window names no queue.
        tlsQueue.q = std::make_shared<Queue>(t.nextQueue++);
        t.queues[tlsQueue.q->id] = tlsQueue.q;
    }
    return *tlsQueue.q;
}

std::shared_ptr<Queue> QueueOfWindow(HWND hwnd) {
    Tables& t = T();
    std::shared_lock<std::shared_mutex> g(t.m);
    auto it = t.windows.find(hwnd);
    // A window whose thread has ended yields null through the expired weak_ptr.
    return it == t.windows.end() ? nullptr : it->second.queue.lock();
}

bool TakePosted(Queue& q, MSG& out) {
    std::lock_guard<AdaptiveMutex> g(q.m);
    if (q.posted.empty()) return false;
    out = q.posted.front();
    q.posted.pop_front();
    return true;
}

// One poll() over the wake descriptor (when waiting) and the poll source's descriptors.
// Returns poll's result.
int PollOnce(Queue& q, int timeoutMs, bool withWakeFd) {
    // Kept per thread: a sweep runs many times a second and needs no allocation.
    thread_local std::vector<pollfd> fds, ready;
    thread_local std::vector<std::uint64_t> keys, readyKeys;
    fds.clear();
    keys.clear();
    if (withWakeFd) {
        // Key 0 marks the wake descriptor, which is never handed to the poll source.
        fds.push_back(pollfd{q.efd, POLLIN, 0});
        keys.push_back(0);
    }
    std::size_t first = fds.size();
    PollSource* src = gSource.load();
    tlsSweeping = true;
    // Collect may post to this queue; tlsSweeping keeps those posts from signalling the wake
    // descriptor.
    if (src) src->Collect(q.id, fds, keys);
    tlsSweeping = false;
    // With no descriptor at all there is nothing to wait on, so the call returns at once without
    // sleeping.
    if (fds.empty()) return 0;
    if (timeoutMs != 0) {
        std::lock_guard<AdaptiveMutex> g(q.m);
        // Without this, a message that Collect posted without a signal would sit unseen until the
        // time-out.
        if (!q.posted.empty() || q.quit) timeoutMs = 0; // Collect posted something
    }
    int r = poll(fds.data(), fds.size(), timeoutMs);
    if (r > 0 && src && fds.size() > first) {
        std::size_t n = 0;
        // Only hand over what became ready.
        ready.clear();
        readyKeys.clear();
        for (std::size_t i = first; i < fds.size(); ++i)
            if (fds[i].revents) {
                ready.push_back(fds[i]);
                readyKeys.push_back(keys[i]);
                ++n;
            }
        tlsSweeping = true;
        // ready and readyKeys are parallel arrays; only descriptors with revents set reach
        // Deliver.
        if (n) src->Deliver(q.id, ready.data(), readyKeys.data(), n);
        tlsSweeping = false;
    }
    return r;
}

} // namespace

HWND CreateHiddenWindow(WndProc proc) {
    Queue& q = Current();
    Tables& t = T();
    std::unique_lock<std::shared_mutex> g(t.m);
    HWND h = t.nextHwnd++;
    // The window belongs to the calling thread's queue, so its messages are taken only on that
    // thread.
    t.windows[h] = Window{tlsQueue.q, q.id, std::make_shared<WndProc>(std::move(proc))};
    return h;
}

bool DestroyWindow(HWND hwnd) {
    std::shared_ptr<Queue> q;
    std::shared_ptr<WndProc> proc; // released outside the lock
    {
        Tables& t = T();
        std::unique_lock<std::shared_mutex> g(t.m);
        auto it = t.windows.find(hwnd);
        if (it == t.windows.end()) return false;
        q = it->second.queue.lock();
        // The procedure is moved out so that it is destroyed after the table lock is released.
        proc = std::move(it->second.proc);
        t.windows.erase(it);
    }
    if (q) {
        std::lock_guard<AdaptiveMutex> g(q->m);
        // The destroyed window's pending messages and timers are dropped, so none of them is
        // returned later.
        std::erase_if(q->posted, [&](const MSG& m) { return m.hwnd == hwnd; });
        std::erase_if(q->timers, [&](const Timer& tm) { return tm.hwnd == hwnd; });
    }
    return true;
}

bool IsWindow(HWND hwnd) {
    if (hwnd == 0) return false;
    Tables& t = T();
    std::shared_lock<std::shared_mutex> g(t.m);
    return t.windows.count(hwnd) != 0;
}

bool PostMessage(HWND hwnd, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    std::shared_ptr<Queue> q;
    if (hwnd == 0) {
        Current();
        // Handle 0 posts to the caller's own queue; DispatchMessage later returns false for such a
        // message.
        q = tlsQueue.q;
    } else {
        q = QueueOfWindow(hwnd);
    }
    if (!q) return false;
    {
        std::lock_guard<AdaptiveMutex> g(q->m);
        q->posted.push_back(MSG{hwnd, message, wParam, lParam});
    }
    // The signal is skipped only for a post to the caller's own queue during its sweep, which
    // PollOnce checks before it waits.
    if (!(tlsSweeping && q == tlsQueue.q)) q->Signal();
    return true;
}

void PostQuitMessage(int code) {
    Queue& q = Current();
    {
        std::lock_guard<AdaptiveMutex> g(q.m);
        q.quit = true;
        q.quitCode = code;
    }
    // Quit is a single flag: a second call before it is taken only replaces the code.
    q.Signal();
}

bool PeekMessage(MSG& msg) {
    Queue& q = Current();
    // Input is taken in this order: posted messages, then a sweep of the poll source without
    // waiting, then anything it posted, then the quit request, then due timers.
    if (TakePosted(q, msg)) return true;
    PollOnce(q, 0, false);
    std::lock_guard<AdaptiveMutex> g(q.m);
    if (!q.posted.empty()) {
        msg = q.posted.front();
        q.posted.pop_front();
        return true;
    }
    if (q.quit) {
        q.quit = false;
        msg = MSG{0, WM_QUIT, std::uintptr_t(q.quitCode), 0};
        return true;
    }
    if (!q.timers.empty()) {
        std::uint64_t now = GetTickCount64();
        Timer* best = nullptr;
        for (Timer& t : q.timers)
            if (t.due <= now && (!best || t.due < best->due)) best = &t;
        if (best) {
            // Rescheduled from now rather than from the old due time, so ticks missed while busy
            // collapse into one WM_TIMER.
            best->due = now + best->interval;
            msg = MSG{best->hwnd, WM_TIMER, best->id, 0};
            return true;
        }
    }
    // The wake descriptor is drained only when nothing is pending, so a later post signals it
    // again.
    q.DrainLocked();
    return false;
}

void TranslateMessage(const MSG&) {}

bool DispatchMessage(const MSG& msg) {
    if (msg.hwnd == 0) return false;
    std::shared_ptr<WndProc> proc;
    {
        Tables& t = T();
        std::shared_lock<std::shared_mutex> g(t.m);
        auto it = t.windows.find(msg.hwnd);
        if (it == t.windows.end()) return false;
        // The procedure is copied out and called without the lock held, so it can create or
        // destroy windows, which takes the lock exclusively.
        proc = it->second.proc;
    }
    return proc && *proc && (*proc)(msg);
}

WaitResult MsgWaitForInput(std::uint32_t ms) {
    Queue& q = Current();
    int timeout;
    {
        std::lock_guard<AdaptiveMutex> g(q.m);
        std::uint64_t now = GetTickCount64();
        if (q.HasInputLocked(now)) return WaitResult::Input;
        q.DrainLocked();
        // INFINITE_WAIT maps to poll's -1; other values are clamped to int.
        timeout = ms == INFINITE_WAIT ? -1 : int(std::min<std::uint32_t>(ms, 0x7FFFFFFF));
        for (const Timer& t : q.timers) {
            // HasInputLocked returned false, so every timer falls due after now and the difference
            // cannot wrap. For example, ms 1000 with a timer due in 40 ms waits 40 ms.
            int left = int(std::min<std::uint64_t>(t.due - now, 0x7FFFFFFF));
            if (timeout < 0 || left < timeout) timeout = left;
        }
    }
    int r = PollOnce(q, timeout, true);
    std::lock_guard<AdaptiveMutex> g(q.m);
    if (q.HasInputLocked(GetTickCount64())) return WaitResult::Input;
    // An interrupted poll counts as input, so the caller loops and looks again.
    return r > 0 || (r < 0 && errno == EINTR) ? WaitResult::Input : WaitResult::Timeout;
}

std::uintptr_t SetTimer(HWND hwnd, std::uintptr_t id, std::uint32_t ms) {
    std::shared_ptr<Queue> q = QueueOfWindow(hwnd);
    if (!q) return 0;
    ms = std::max(ms, kMinTimerMs);
    {
        std::lock_guard<AdaptiveMutex> g(q->m);
        std::uint64_t due = GetTickCount64() + ms;
        bool found = false;
        for (Timer& t : q->timers)
            if (t.hwnd == hwnd && t.id == id) {
                t.interval = ms;
                t.due = due;
                found = true;
            }
        if (!found) q->timers.push_back(Timer{hwnd, id, ms, due});
    }
    q->Signal(); // a waiting owner recomputes its time-out
    return id;
}

bool KillTimer(HWND hwnd, std::uintptr_t id) {
    std::shared_ptr<Queue> q = QueueOfWindow(hwnd);
    if (!q) return false;
    std::lock_guard<AdaptiveMutex> g(q->m);
    return std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }) != 0;
}

void ProcessMessages() {
    MSG m;
    while (PeekMessage(m)) {
        if (m.message == WM_QUIT) {
            // The quit is posted again so that an outer loop waiting for WM_QUIT still sees it.
            PostQuitMessage(int(m.wParam));
            return;
        }
        TranslateMessage(m);
        DispatchMessage(m);
    }
}

int WakeFd() {
    // Lets another event loop watch this thread's wake descriptor.
    return Current().efd;
}

std::size_t RemovePosted(HWND hwnd, std::uint32_t message, std::uintptr_t wParam) {
    std::shared_ptr<Queue> q = QueueOfWindow(hwnd);
    if (!q) return 0;
    std::lock_guard<AdaptiveMutex> g(q->m);
    return std::erase_if(q->posted, [&](const MSG& m) {
        // Returns how many messages were removed; lParam is not compared.
        return m.hwnd == hwnd && m.message == message && m.wParam == wParam;
    });
}

QueueId CurrentQueueId() {
    return Current().id;
}

QueueId WindowQueueId(HWND hwnd) {
    Tables& t = T();
    std::shared_lock<std::shared_mutex> g(t.m);
    auto it = t.windows.find(hwnd);
    return it == t.windows.end() ? 0 : it->second.qid;
}

void WakeQueue(QueueId queue) {
    std::shared_ptr<Queue> q;
    {
        Tables& t = T();
        std::shared_lock<std::shared_mutex> g(t.m);
        auto it = t.queues.find(queue);
        // A queue whose thread has ended is skipped through the expired weak_ptr.
        if (it != t.queues.end()) q = it->second.lock();
    }
    if (q) q->Signal();
}

void SetPollSource(PollSource* source) {
    // Every queue's sweep uses this one source; PollOnce loads it once per sweep.
    gSource.store(source);
}

} // namespace plat
