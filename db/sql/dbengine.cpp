/*
 * Builds engine error messages, keeps the wide-string cells, and runs the engine context's
 * lifetime. A context's constructor makes the built-in databases and the session list, installs
 * itself as current (remembering the one before) and then makes the default session. Its
 * destructor closes every session and restores the previous context only if it is still the
 * current one. The engine handle is made, freed and read under SessionsLock.
 */
#include "db/sql/dbengine.h"

#include "db/base/errors.h"
#include "db/sql/dbsession.h"
#include "db/sql/localsession.h"

namespace zdb {

namespace {

// Indexed by -code - 1, so code -1 is the first text and -13 the last; the empty entry belongs to
// code -8, whose text comes from the caller.
constexpr const char* engineErrorTexts[] = {
    "Error adding record",
    "Error updating record",
    "Error deleting record",
    "Error updating record - record was modified by other process",
    "Error deleting record - record was modified by other process",
    "Error updating record - record was deleted by other process",
    "Error deleting record - record was deleted by other process",
    "",
    "Cannot update record in temporary mode",
    "Cannot delete record in temporary mode",
    "Cannot cancel operation in temporary mode",
    "Record is locked",
    "Table is locked",
};

std::string engineErrorMessage(int32_t errorCode, const std::string& text) {
    // For example, -8 with "x" gives "x", and -3 gives "Error deleting record".
    return errorCode == -8 ? text : EZDBEngineError::CodeText(errorCode);
}

// Current() reads this without the lock on its fast path; writes happen under g_currentLock.
std::atomic<EngineContext*> g_current{nullptr};
std::mutex g_currentLock;

} // namespace

std::string EZDBEngineError::CodeText(int32_t errorCode) {
    // Codes 0 and above, or below -13, get an empty text, which keeps the index within the
    // thirteen entries.
    if (errorCode > -1 || errorCode < -13) return {};
    return engineErrorTexts[-errorCode - 1];
}

EZDBEngineError::EZDBEngineError(int32_t errorCode, const std::string& text)
    : plat::EDatabaseError("Zuzodari Engine Error # " + std::to_string(errorCode) + " " +
                           engineErrorMessage(errorCode, text)),
      ErrorCode(errorCode), ErrorMessage(engineErrorMessage(errorCode, text)) {}

void RaiseEngineError(int32_t errorCode, const std::string& text) {
    throw EZDBEngineError(errorCode, text);
}

void CheckEngineError(int32_t errorCode, const std::string& text) {
    if (errorCode != 0) RaiseEngineError(errorCode, text);
}

std::string EngineVersionText() {
    return "5.02 ";
}

std::u16string* TZDBVariantCellList::Add() {
    std::lock_guard guard(lock_);
    cells_.push_back(std::make_unique<std::u16string>());
    return cells_.back().get();
}

void TZDBVariantCellList::Remove(std::u16string* cell) noexcept {
    std::lock_guard guard(lock_);
    // A cell that is not in the list removes nothing.
    std::erase_if(cells_, [cell](const std::unique_ptr<std::u16string>& c) { return c.get() == cell; });
}

int TZDBVariantCellList::Count() const {
    std::lock_guard guard(lock_);
    return int(cells_.size());
}

EngineContext::EngineContext() {
    // The built-in databases are there from start-up.
    LocalMemoryDatabase();
    LocalTemporaryDatabase();
    sessions_ = std::make_unique<TZDBSessionList>(*this);
    {
        std::lock_guard guard(g_currentLock);
        previous_ = g_current.load();
        g_current.store(this);
    }
    auto session = std::make_unique<TZDBSession>(*this);
    defaultSession_ = session.get();
    sessions_->adopt(std::move(session));
    defaultSession_->SetSessionName("Default");
}

EngineContext::~EngineContext() {
    sessions_->CloseAll();
    sessions_.reset();
    std::lock_guard guard(g_currentLock);
    // If a later context is installed and still alive, the pointer is left alone.
    if (g_current.load() == this) g_current.store(previous_);
}

EngineContext& EngineContext::Current() {
    if (EngineContext* current = g_current.load()) return *current;
    static std::mutex making;
    std::lock_guard guard(making);
    // The program's context when it made none: it installs itself and is kept until the
    // process ends.
    if (!g_current.load()) new EngineContext;
    return *g_current.load();
}

void EngineContext::InitEngine() {
    std::lock_guard guard(SessionsLock);
    // Calling it again keeps the existing handle.
    if (engine_) return;
    engine_ = std::make_unique<TZDBSessionComponentManager>();
    CurrentSessionHandle = engine_.get();
}

void EngineContext::FreeEngine() {
    std::lock_guard guard(SessionsLock);
    if (!engine_) return;
    // Cleared so that it never points at the freed handle.
    if (CurrentSessionHandle == engine_.get()) CurrentSessionHandle = nullptr;
    engine_.reset();
}

TZDBSessionComponentManager* EngineContext::GetEngine() {
    std::lock_guard guard(SessionsLock);
    if (!engine_) throw EZDBException(20007, "Database Engine is not initialized");
    return engine_.get();
}

} // namespace zdb
