#pragma once
// Threads, re-entrant timed mutexes, the tick clock and a few process services.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace plat {

// Milliseconds from a fixed point, monotonic, 64-bit: never wraps.
uint64_t GetTickCount64();
void Sleep(uint32_t ms);

// A thread in the class library's manner: created idle, started by Resume, asked to end
// by Terminate (a flag its Execute polls), joined by WaitFor. An exception that escapes
// Execute ends the thread and is kept in FatalException.
// The owner of a derived thread must Terminate and WaitFor it before the derived part
// is destroyed: the base destructor joins only as a last resort, when Execute may
// already be running on a half-destroyed object.
class TThread {
public:
    TThread();
    virtual ~TThread(); // terminates and joins a running thread
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Resume(); // starts the thread the first time; later calls do nothing
    void Terminate() { terminated_.store(true); }
    bool Terminated() const { return terminated_.load(); }
    int WaitFor(); // joins; returns ReturnValue
    bool Started() const { return started_; }
    bool Finished() const { return finished_.load(); }
    std::function<void()> OnTerminate; // called on the thread after Execute returns
    int ReturnValue = 0;
    std::exception_ptr FatalException; // read it after WaitFor

protected:
    virtual void Execute() = 0;

private:
    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    bool started_ = false;
};

// A gate a worker parks on until it is given its next job (or told to end).
class ParkGate {
public:
    void Open();               // wakes one Park, or lets the next one through at once
    void Park();               // waits until opened
    bool ParkFor(uint32_t ms); // false on time-out
    bool IsParked() const { return parked_.load(); }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    std::atomic<bool> parked_{false};
};

// A mutex whose waiters spin for a moment before they sleep: for locks that many threads
// take, each for a short while. Usable with std::lock_guard.
class AdaptiveMutex {
public:
    AdaptiveMutex();
    ~AdaptiveMutex();
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
    void lock();
    void unlock();
    bool try_lock();
    bool try_lock_for(uint32_t ms); // false when not acquired within ms

private:
    pthread_mutex_t m_;
};

// A Win32 mutex: re-entrant, waited on with a time-out, released only by its owner.
class Mutex {
public:
    static constexpr uint32_t Infinite = 0xFFFFFFFFu;
    bool Wait(uint32_t ms); // true when acquired (again) within ms
    // Releases one level; false when the calling thread does not own it.
    bool Release();
    bool OwnedByCaller() const;

private:
    AdaptiveMutex m_;                      // held while some thread owns the mutex
    std::atomic<std::thread::id> owner_{}; // the owning thread, none when free
    int depth_ = 0;                        // levels held; touched by the owner only
};

// A critical section: re-entrant, no time-out.
class CriticalSection {
public:
    void Enter() { m_.lock(); }
    void Leave() { m_.unlock(); }
    bool TryEnter() { return m_.try_lock(); }
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }

private:
    std::recursive_mutex m_;
};

// Pins the process (every thread it has, and so those they start later) to one
// processor: when the allowed set can be read and holds more than one, it becomes the
// lowest allowed one. Returns false when it could not be read or set.
bool PinToOneProcessor();
// Physical memory available to the process, in bytes (64-bit); the figure is at most 50 ms old.
uint64_t AvailablePhysicalMemory();
uint64_t TotalPhysicalMemory();

} // namespace plat
