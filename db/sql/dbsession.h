#pragma once
// Named sessions and the session list. Every database component and every data set belongs
// to one session, found by its session name (an empty name is the default session); a
// session keeps the database components that name it and owns the temporary ones it made for
// data sets. Names compare with ASCII case folding.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/sql/dbengine.h"

namespace zdb {

class TZDBDatabase;
class TZDBLocalSession;

class TZDBSession {
public:
    // Database notifications: a database opened, closed, added to or removed from the session.
    enum DatabaseEvent : int { dbOpen = 0, dbClose = 1, dbAdd = 2, dbRemove = 3 };

    // Registers itself in the context's session list. owner identifies the form or module the
    // session belongs to (nullptr for none).
    explicit TZDBSession(EngineContext& context = EngineContext::Current(), const void* owner = nullptr);
    // Deactivates, then leaves the list; the database components still naming it are left
    // without a session.
    ~TZDBSession();
    TZDBSession(const TZDBSession&) = delete;
    TZDBSession& operator=(const TZDBSession&) = delete;

    EngineContext& Context() const { return context_; }
    const void* Owner() const { return owner_; }

    bool Active() const { return handle_ != nullptr; }
    // Under SessionsLock. Activating: OnStartup, "Session name missing" for an empty name,
    // the default session activated first, then the handle. Deactivating: every database,
    // last first, freed when temporary and disconnected otherwise, then the handle goes.
    void SetActive(bool active);
    const std::string& SessionName() const { return sessionName_; }
    // "Cannot perform this operation on an active session" when active; "Duplicate session
    // name '%s'" when another session has the name.
    void SetSessionName(const std::string& name);
    bool KeepConnections = true;
    std::function<void(TZDBSession&)> OnStartup;
    std::function<void(DatabaseEvent, TZDBDatabase&)> OnDatabaseEvent;

    // Set for the first session added to the list (the default session).
    bool DefaultFlag() const { return defaultFlag_; }
    TZDBSessionComponentManager* Handle() const { return handle_; }

    // The database of that name (found, or made as a temporary database owned by the
    // session), connected and with its reference count raised; under the session lock.
    TZDBDatabase* OpenDatabase(const std::string& databaseName, const void* owner = nullptr);
    // Lowers the reference count; at 0 without KeepConnection a database is disconnected, or
    // freed when temporary.
    void CloseDatabase(TZDBDatabase* database);
    // With owner: first a HandleShared database of that owner and name; then the first
    // database with a non-empty name (or temporary) of that name; nullptr when none.
    TZDBDatabase* DoFindDatabase(const std::string& name, const void* owner = nullptr);
    // The handle of the first connected HandleShared database of that name; nullptr when none.
    TZDBLocalSession* FindSharedHandle(const std::string& name);
    void AddDatabase(TZDBDatabase* database);
    void RemoveDatabase(TZDBDatabase* database);
    int DatabaseCount() const;
    TZDBDatabase* Databases(int i) const;

    // Takes SessionsLock and, at the first level, makes this session current (activating it
    // when inactive). Every LockSession needs one UnlockSession on the same thread; use
    // TZDBSessionLock.
    void LockSession();
    void UnlockSession();
    void CheckInactive() const;

private:
    friend class TZDBSessionList;
    friend class TZDBDatabase;
    void makeCurrent();
    void activate();
    void deactivate();
    // Frees a temporary database this session owns.
    void freeTemporary(TZDBDatabase* database);

    EngineContext& context_;
    const void* owner_;
    std::string sessionName_;
    TZDBSessionComponentManager* handle_ = nullptr;
    std::unique_ptr<TZDBSessionComponentManager> ownHandle_;
    bool defaultFlag_ = false;
    bool destroying_ = false;
    int32_t lockCount_ = 0; // touched only under SessionsLock
    std::vector<TZDBDatabase*> databases_;
    std::vector<std::unique_ptr<TZDBDatabase>> temporaries_;
};

// Holds a session's lock for a scope.
class TZDBSessionLock {
public:
    explicit TZDBSessionLock(TZDBSession& session) : session_(session) { session_.LockSession(); }
    ~TZDBSessionLock() { session_.UnlockSession(); }
    TZDBSessionLock(const TZDBSessionLock&) = delete;
    TZDBSessionLock& operator=(const TZDBSessionLock&) = delete;

private:
    TZDBSession& session_;
};

// The sessions of one context (thread-safe). Owns them: a session made with new and added
// is freed with the list; a session object of the program's own is only listed.
class TZDBSessionList {
public:
    explicit TZDBSessionList(EngineContext& context) : context_(context) {}
    ~TZDBSessionList();

    // The first session added gets DefaultFlag.
    void AddSession(TZDBSession* session);
    void RemoveSession(TZDBSession* session);
    // An empty name gives the default session; otherwise the session of that name (ASCII
    // case folding), or nullptr.
    TZDBSession* FindSession(const std::string& name);
    // 20002 "Invalid session name '%s'" when there is none.
    TZDBSession* GetSessionByName(const std::string& name);
    // Frees every owned session, last first, and deactivates the others.
    void CloseAll();
    int Count() const;
    TZDBSession* Sessions(int i) const;

private:
    friend class EngineContext;
    // Takes ownership of a session made by the context.
    void adopt(std::unique_ptr<TZDBSession> session);

    EngineContext& context_;
    mutable std::mutex lock_;
    std::vector<TZDBSession*> sessions_;
    std::vector<std::unique_ptr<TZDBSession>> owned_;
};

} // namespace zdb
