#pragma once
// TMasterThread: the scheduler of one test run. It owns one slot and one worker per
// connection and visits the slots round-robin: it takes the next reference still to test,
// decides from the URL's row and the run data whether the URL is tested, skipped or
// answered without a request, lets the slot's worker test it, and records the outcome.
// It fetches each host's robots.txt once before the first real request to that host (one
// fetch per host at a time), throttles requests by the run data's bucket, keeps the
// Stats state and elapsed time, updates the counters and the worker grid, and stops or
// finishes the run.
//
// How the window drives a run:
//   auto m = std::make_unique<TMasterThread>();
//   m->Setup(runData, display, store);      // creates the run's two mutexes in display and
//                                           // hands the database mutex to the store
//   m->SetRunning(true);                    // State "Running", panel 1 "Running"
//   m->Resume();
//   ... every second: runData.AddToBucket(runData.Rate()) unless there is no speed limit,
//       and display.UpdateElapsedTime(1) ...
//   Stop:   m->SetRunning(false); poll IsActive() until false; m->Shutdown();
//   Finish: display.TestFinished turns true (and IsActive() false); m->Shutdown().
// A caller that does more at the end of a run (the window writes the report set) calls
// FinishedByCaller() before Resume() and stores State "Finished" itself once that is done.
// The run data, the display and the store must outlive the scheduler.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/testthread.h"
#include "engine/urlparse.h"
#include "platform/kernel/threads.h"

namespace ot {

class TCFGDataModule;
class ITestStore;
class IRunDisplay;

// The request header blocks of a request format: the first goes after the request line,
// the second ends the request with its empty line.
void MakeHeaderSets(const TCFGDataModule& runData, std::string& headerSet1, std::string& headerSet2);

// Whether a URL is on the home site of the run: the home-site rule of the test type.
bool CheckHomeSite(const URLRecord& url, const TCFGDataModule& runData);

// Bounds of the stored connection count.
inline constexpr int32_t kMinConnections = 1, kMaxConnections = 200;

class TMasterThread : public plat::TThread {
public:
    TMasterThread();
    ~TMasterThread() override; // Shutdown()

    // Prepares the run: header sets, slots and workers (one per connection, 1 to 200),
    // the proxy's address when its name is a dotted IP, and the two mutexes, which it
    // stores in the display.
    void Setup(TCFGDataModule& runData, IRunDisplay& display, ITestStore& store,
               const TRunTiming& timing = TRunTiming());
    // On: the run may take URLs; Stats State "Running". Off: the run stops taking URLs,
    // asks the workers to give up, and ends with State "InProgress".
    void SetRunning(bool flag);
    // A run that finishes stores its clock and its stop time but leaves State "Running":
    // the caller stores "Finished" once it has done what the end of the run asks of it, so
    // that a run cut short before that opens as one to continue, never as finished.
    void FinishedByCaller() { finishedByCaller_ = true; }
    // False once the run has stopped, finished or failed.
    bool IsActive() const { return active_.load(); }
    // Ends the thread (whatever state it is in), waits for it and its workers, and takes the
    // run's mutex back from the store.
    void Shutdown();

    // What the run is doing, for tests.
    int32_t ActiveTests() const { return activeTests_.load(); }
    int32_t SlotCount() const { return int32_t(slots_.size()); }
    const std::string& HeaderSet1() const { return headerSet1_; }
    const std::string& HeaderSet2() const { return headerSet2_; }
    // The scheduler's state when it went idle: 925 stopped, 950 finished, 900 failed.
    int32_t EndState() const { return endState_.load(); }

protected:
    void Execute() override;

private:
    enum State {
        sNextSlot = 0,
        sReadURL = 1,
        sRecord = 2,
        sDecide = 10,
        sStartWorker = 11,
        sCollect = 100,
        sAfterRobots = 101,
        sAfterTest = 102,
        sFailure = 900,
        sStopped = 925,
        sFinished = 950,
        sIdle = 999,
    };

    State NextSlot(TSlot& s);
    State ReadURL(TSlot& s);
    State Record(TSlot& s);
    State Decide(TSlot& s);
    State StartWorker(TSlot& s);
    State Collect(TSlot& s);
    State AfterRobots(TSlot& s);
    State AfterTest(TSlot& s);
    void EndRun(State how);
    void EndWorkers();
    void FreeSlot(TSlot& s);
    State Idle();             // a visit that changed nothing
    State PutBack(TSlot& s);  // the slot's reference waits for a later pass
    void ClearSlot(TSlot& s); // the slot and its grid row
    bool WriteElapsed();
    // Waits until a worker finishes, the run is told something, or the idle time passes.
    void WaitForChange(uint32_t ms);
    void Wake();
    bool OtherSlot(const TSlot& s, bool (*same)(const TSlot&, const TSlot&)) const;

    TCFGDataModule* runData_ = nullptr;
    IRunDisplay* display_ = nullptr;
    ITestStore* db_ = nullptr;
    TRunTiming timing_;
    TobURLParse urlParser_;
    std::string headerSet1_, headerSet2_;
    std::vector<std::unique_ptr<TSlot>> slots_;
    std::vector<std::unique_ptr<TTestThread>> workers_;
    TRedirectsInFlight redirectsInFlight_; // the workers', under the database mutex
    int current_ = -1;

    std::atomic<bool> running_{false};
    std::atomic<bool> active_{false};
    std::atomic<bool> failed_{false}; // a step outside the loop failed (SetRunning)
    std::atomic<int32_t> activeTests_{0};
    std::atomic<int32_t> endState_{0};
    int64_t lastElapsed_ = -1; // the run clock (in seconds) last written
    bool workersEnded_ = false;
    bool finishedByCaller_ = false;
    bool storeHasRunMutex_ = false; // from Setup until Shutdown
    int idleVisits_ = 0;

    std::mutex wakeMutex_;
    std::condition_variable wakeCv_;
    uint64_t wakeCount_ = 0;
    uint64_t seenWake_ = 0;
};

} // namespace ot
