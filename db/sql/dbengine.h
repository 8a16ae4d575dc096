#pragma once
// The process-wide state of the data-set components: the engine error raised when a cursor
// operation reports a failure, the engine handle, and the context that owns the session
// list, the default session and the lock that serialises session activation and database
// connection.
//
// A public header of the database (db/sql/CMakeLists.txt lists them): it includes no storage
// header and no internal one of db/sql; what it names of the engine's internals it declares.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/base/checks.h"
#include "platform/dataset/dbcommon.h"

namespace zdb {

class TZDBSession;
class TZDBSessionList;

// Heap cells holding the wide-string values of calculated and lookup fields: a data set takes
// one per field and record buffer the first time it keeps such a value there, and gives it
// back with the buffer. The cells left when the context goes are freed with it.
class TZDBVariantCellList {
public:
    std::u16string* Add();
    void Remove(std::u16string* cell) noexcept;
    int Count() const;

private:
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<std::u16string>> cells_;
};

// A record-level failure reported back through a cursor. The message is
// "Zuzodari Engine Error # <code> <text>", the text fixed by the code (-1..-13); the text
// given is used only for code -8, and any other code has an empty text.
class EZDBEngineError : public plat::EDatabaseError {
public:
    EZDBEngineError(int32_t errorCode, const std::string& text);
    int32_t ErrorCode;
    std::string ErrorMessage;

    // The fixed text of a code ("" for -8 and for codes outside -13..-1).
    static std::string CodeText(int32_t errorCode);
};

[[noreturn]] void RaiseEngineError(int32_t errorCode, const std::string& text);
// Raises when errorCode is not 0.
void CheckEngineError(int32_t errorCode, const std::string& text);

// The handle of an active session: an identity, nothing more.
class TZDBSessionComponentManager {};

// The engine version text the components show ("5.02 ").
std::string EngineVersionText();

// The state every session, database component and data set of the program shares. A program
// makes one in main() (and a test one per fixture); making one installs it as the current
// context until it is destroyed, when the one installed before it comes back. Without one,
// Current() makes a process-wide context on first use.
//
// Construction makes sure the built-in MEMORY and TEMP database data exist, then makes the
// session list and the default session ("Default"). Destruction frees every session, last
// first, each deactivated (its temporary databases freed, the others disconnected). The
// program's own sessions and database components go before their context.
class EngineContext {
public:
    EngineContext();
    ~EngineContext();
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;

    static EngineContext& Current();

    TZDBSessionList& Sessions() { return *sessions_; }
    TZDBSession& DefaultSession() { return *defaultSession_; }

    // Serialises session activation and deactivation, session numbers and the sessions'
    // database opening (held from a session's first LockSession to its last UnlockSession).
    TZDBOwnedMutex SessionsLock;

    // The shared engine handle (used by the default session). The three run under
    // SessionsLock.
    void InitEngine();
    void FreeEngine();
    // 20007 "Database Engine is not initialized" before InitEngine.
    TZDBSessionComponentManager* GetEngine();
    bool EngineInitialized() const { return engine_ != nullptr; }
    // The handle of the session made current by the latest LockSession (read under
    // SessionsLock only).
    TZDBSessionComponentManager* CurrentSessionHandle = nullptr;

    // Set once a data set or database component is made while designing (in a form
    // designer); cleared when the context is made. Data sets pass it to their cursors, and a
    // database opens a file that needs repair without asking while it is set.
    std::atomic<bool> DesignMode{false};

    TZDBVariantCellList VariantCellList;

private:
    friend class TZDBSession;
    std::unique_ptr<TZDBSessionComponentManager> engine_;
    std::unique_ptr<TZDBSessionList> sessions_;
    TZDBSession* defaultSession_ = nullptr; // owned by the list
    EngineContext* previous_ = nullptr;
};

} // namespace zdb
