#pragma once
// What the scheduler, its workers and the run data's loading show in the main window:
// the counter boxes and the run clock, the worker grid and the status panels, plus the
// two mutexes and the end-of-run flag that the run shares with the window. No window
// code here: the program's window layer implements the Show* members.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "engine/cfgdata.h"
#include "platform/kernel/threads.h"

namespace ot {

// The cells of a worker-grid row; row slot + 1 belongs to worker slot `slot`.
enum class GridCell : int { Scheme = 0, URL = 1, Try = 2, Status = 3, Bytes = 4 };
inline constexpr int kGridCellCount = 5;

class IRunDisplay {
public:
    virtual ~IRunDisplay() = default;

    // The run data whose counters and clock the operations change; may be null while no
    // database is open. Must outlive its use here.
    void SetRunData(TCFGDataModule* runData) { runData_.store(runData); }
    TCFGDataModule* RunData() const { return runData_.load(); }

    // Counter operations: add delta (0 only shows the value), show the new value, then let
    // pending messages be processed.
    void UpdateCounter(RunCounter counter, int32_t delta);
    void UpdateLeftCounter(int32_t delta) { UpdateCounter(RunCounter::Left, delta); }
    void UpdateCheckedCounter(int32_t delta) { UpdateCounter(RunCounter::Checked, delta); }
    void UpdateUniqueCounter(int32_t delta) { UpdateCounter(RunCounter::Unique, delta); }
    void UpdateSkippedCounter(int32_t delta) { UpdateCounter(RunCounter::Skipped, delta); }
    void UpdateGoodCounter(int32_t delta) { UpdateCounter(RunCounter::Good, delta); }
    void UpdateRedirCounter(int32_t delta) { UpdateCounter(RunCounter::Redirects, delta); }
    void UpdateBrokenCounter(int32_t delta) { UpdateCounter(RunCounter::Broken, delta); }
    void UpdateCantCounter(int32_t delta) { UpdateCounter(RunCounter::Cant, delta); }
    void UpdateWarningsCounter(int32_t delta) { UpdateCounter(RunCounter::Warnings, delta); }
    void UpdateActiveTests(int32_t delta) { UpdateCounter(RunCounter::ActiveTests, delta); }
    // Adds count to the counters a result of this ResultType raises: Good (2 and 7),
    // Redirects (7), Skipped (3), Broken (4), Can't (5), Warnings (6), and Checked for every
    // one of them but 6. Types 0 and 1 raise nothing.
    void CountResult(int32_t resultType, int32_t count);
    // Adds count references that have been tested: CountResult, and Checked for a URL left
    // without a result (types 0 and 1) and for a warning URL (6), so that every tested
    // reference counts as checked.
    void CountTested(int32_t resultType, int32_t count);
    // Adds seconds to the run clock and shows the elapsed-time text; processes no messages.
    void UpdateElapsedTime(int32_t seconds);
    // Shows every counter and the clock again (each operation with 0, the clock last).
    void RefreshCounters();
    // Sets the nine counters, the active tests and the clock to 0 (shows nothing).
    void ClearRunCounters();

    // Worker grid.
    virtual void SetGridCell(int slot, GridCell cell, const std::string& text) = 0;
    void SetGridTry(int slot, int64_t tries) { SetGridCell(slot, GridCell::Try, CountText(tries)); }
    void SetGridBytes(int slot, int64_t bytes) { SetGridCell(slot, GridCell::Bytes, CountText(bytes)); }
    void ClearGridRow(int slot);
    // The text of a try or byte count cell: empty for 0.
    static std::string CountText(int64_t n) { return n == 0 ? std::string() : std::to_string(n); }

    // Status bar: panel 0 names the current step, panel 1 the run status.
    virtual void SetStatusPanel(int panel, const std::string& text) = 0;
    // The busy cursor while a long step runs on the window's thread.
    virtual void SetHourglass(bool on) = 0;
    // Lets the calling thread's pending messages be processed.
    virtual void ProcessMessages() = 0;
    // Switches the window's one-second run timer off (the scheduler does when a run stops).
    virtual void StopRunTimer() = 0;

    // Set by the scheduler when the run has finished; read and cleared by the window's timer.
    std::atomic<bool> TestFinished{false};

    // The two mutexes the scheduler creates for a run: taken before the grid, a counter
    // box or the status bar is written, and before the test database is touched.
    void SetMutexes(std::shared_ptr<plat::Mutex> display, std::shared_ptr<plat::Mutex> database);
    std::shared_ptr<plat::Mutex> DisplayMutex() const;
    std::shared_ptr<plat::Mutex> DatabaseMutex() const;

protected:
    virtual void ShowCounter(RunCounter counter, const std::string& text) = 0;
    virtual void ShowElapsedTime(const std::string& text) = 0;

private:
    std::atomic<TCFGDataModule*> runData_{nullptr};
    mutable std::shared_mutex mutexesLock_; // read on every lock of a run: readers share it
    std::shared_ptr<plat::Mutex> displayMutex_, databaseMutex_;
};

// Keeps what would be shown, for tests and for running without a window.
class HeadlessRunDisplay : public IRunDisplay {
public:
    using Row = std::array<std::string, kGridCellCount>;

    void SetGridCell(int slot, GridCell cell, const std::string& text) override;
    void SetStatusPanel(int panel, const std::string& text) override;
    void SetHourglass(bool on) override;
    void ProcessMessages() override;
    void StopRunTimer() override;

    std::string CounterText(RunCounter counter) const; // text of the counter's box
    std::string ElapsedText() const;
    Row GridRow(int slot) const; // empty cells for a row never written
    std::string StatusPanel(int panel) const;
    bool Hourglass() const;
    int ProcessMessagesCalls() const;
    bool RunTimerStopped() const;

protected:
    void ShowCounter(RunCounter counter, const std::string& text) override;
    void ShowElapsedTime(const std::string& text) override;

private:
    mutable plat::AdaptiveMutex m_; // every worker writes its row through it
    std::array<std::string, kRunCounterCount> counters_;
    std::string elapsed_;
    std::map<int, Row> rows_;
    std::map<int, std::string> panels_;
    bool hourglass_ = false;
    int processCalls_ = 0;
    bool timerStopped_ = false;
};

} // namespace ot
