#include "engine/rundisplay.h"

#include "engine/resultcodes.h"

namespace ot {

void IRunDisplay::UpdateCounter(RunCounter counter, int32_t delta) {
    TCFGDataModule* data = RunData();
    const int32_t value = data ? data->AddToCounter(counter, delta) : 0;
    ShowCounter(counter, std::to_string(value));
    ProcessMessages();
}

void IRunDisplay::CountResult(int32_t resultType, int32_t count) {
    switch (resultType) {
    case rtGood:
        UpdateGoodCounter(count);
        break;
    case rtRedirected:
        UpdateGoodCounter(count);
        UpdateRedirCounter(count);
        break;
    case rtSkipped:
        UpdateSkippedCounter(count);
        break;
    case rtBroken:
        UpdateBrokenCounter(count);
        break;
    case rtCantCheck:
        UpdateCantCounter(count);
        break;
    case rtWarning:
        UpdateWarningsCounter(count);
        return;
    default:
        return;
    }
    UpdateCheckedCounter(count);
}

void IRunDisplay::CountTested(int32_t resultType, int32_t count) {
    CountResult(resultType, count);
    if (resultType == rtReferrer || resultType == rtNotTested || resultType == rtWarning)
        UpdateCheckedCounter(count);
}

void IRunDisplay::UpdateElapsedTime(int32_t seconds) {
    TCFGDataModule* data = RunData();
    if (data == nullptr) return;
    data->AddElapsedSeconds(seconds);
    ShowElapsedTime(data->GetElapsedTime());
}

void IRunDisplay::RefreshCounters() {
    for (int c = 0; c < kRunCounterCount; ++c)
        UpdateCounter(RunCounter(c), 0);
    UpdateElapsedTime(0);
}

void IRunDisplay::ClearRunCounters() {
    if (TCFGDataModule* data = RunData()) data->ClearRunCounters();
}

void IRunDisplay::ClearGridRow(int slot) {
    for (int c = 0; c < kGridCellCount; ++c)
        SetGridCell(slot, GridCell(c), std::string());
}

void IRunDisplay::SetMutexes(std::shared_ptr<plat::Mutex> display, std::shared_ptr<plat::Mutex> database) {
    std::unique_lock<std::shared_mutex> lock(mutexesLock_);
    displayMutex_ = std::move(display);
    databaseMutex_ = std::move(database);
}

std::shared_ptr<plat::Mutex> IRunDisplay::DisplayMutex() const {
    std::shared_lock<std::shared_mutex> lock(mutexesLock_);
    return displayMutex_;
}

std::shared_ptr<plat::Mutex> IRunDisplay::DatabaseMutex() const {
    std::shared_lock<std::shared_mutex> lock(mutexesLock_);
    return databaseMutex_;
}

void HeadlessRunDisplay::SetGridCell(int slot, GridCell cell, const std::string& text) {
    std::lock_guard<plat::AdaptiveMutex> lock(m_);
    rows_[slot][size_t(cell)] = text;
}

void HeadlessRunDisplay::SetStatusPanel(int panel, const std::string& text) {
    std::lock_guard<plat::AdaptiveMutex> lock(m_);
    panels_[panel] = text;
}

void HeadlessRunDisplay::SetHourglass(bool on) {
    std::lock_guard<plat::AdaptiveMutex> lock(m_);
    hourglass_ = on;
}

void HeadlessRunDisplay::ProcessMessages() {
    std::lock_guard<plat::AdaptiveMutex> lock(m_);
    ++processCalls_;
}

void HeadlessRunDisplay::StopRunTimer() {
    std::lock_guard<plat::AdaptiveMutex> lock(m_);
    timerStopped_ = true;
}

void HeadlessRunDisplay::ShowCounter(RunCounter counter, const std::string& text) {
    std::lock_guard<plat::AdaptiveMutex> lock(m_);
    counters_[size_t(counter)] = text;
}

void HeadlessRunDisplay::ShowElapsedTime(const std::string& text) {
    std::lock_guard<plat::AdaptiveMutex> lock(m_);
    elapsed_ = text;
}

std::string HeadlessRunDisplay::CounterText(RunCounter counter) const {
    std::lock_guard<plat::AdaptiveMutex> lock(m_);
    return counters_[size_t(counter)];
}

std::string HeadlessRunDisplay::ElapsedText() const {
    std::lock_guard<plat::AdaptiveMutex> lock(m_);
    return elapsed_;
}

HeadlessRunDisplay::Row HeadlessRunDisplay::GridRow(int slot) const {
    std::lock_guard<plat::AdaptiveMutex> lock(m_);
    auto it = rows_.find(slot);
    return it == rows_.end() ? Row{} : it->second;
}

std::string HeadlessRunDisplay::StatusPanel(int panel) const {
    std::lock_guard<plat::AdaptiveMutex> lock(m_);
    auto it = panels_.find(panel);
    return it == panels_.end() ? std::string() : it->second;
}

bool HeadlessRunDisplay::Hourglass() const {
    std::lock_guard<plat::AdaptiveMutex> lock(m_);
    return hourglass_;
}

int HeadlessRunDisplay::ProcessMessagesCalls() const {
    std::lock_guard<plat::AdaptiveMutex> lock(m_);
    return processCalls_;
}

bool HeadlessRunDisplay::RunTimerStopped() const {
    std::lock_guard<plat::AdaptiveMutex> lock(m_);
    return timerStopped_;
}

} // namespace ot
