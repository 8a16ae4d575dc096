#pragma once
// Named sessions and the session list. Every database component and every data set belongs
// to one session, found by its session name (an empty name is the default session); a
// session keeps the database components that name it and owns the temporary ones it made for
// data sets. Names compare with ASCII case folding.
//
// A public header of the database (db/sql/CMakeLists.txt lists them): it includes no storage
// header and no internal one of db/sql; what it names of the engine's internals it declares.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/sql/dbengine.h"
#include "platform/dataset/component.h"

namespace zdb {

class TZDBDatabase;
class TZDBLocalSession;

// Automatic session names: with AutoSessionName on, a session is named after its component
// name and a number that no other automatic session holds ("Session1_1"), and gives that name
// to every data set and database component of its owner (also to those added later). One
// owner may have only one session then.
class TZDBSession : public plat::TComponent {
public:
    // Database notifications: a database opened, closed, added to or removed from the session.
    enum DatabaseEvent : int { dbOpen = 0, dbClose = 1, dbAdd = 2, dbRemove = 3 };

    // Registers itself in the context's session list. owner is the form or module the session
    // belongs to (nullptr for none); it must have no session with AutoSessionName on.
    explicit TZDBSession(EngineContext& context = EngineContext::Current(),
                         plat::TComponent* owner = nullptr);
    explicit TZDBSession(plat::TComponent* owner) : TZDBSession(EngineContext::Current(), owner) {}
    // Deactivates, then leaves the list; the database components still naming it are left
    // without a session.
    ~TZDBSession() override;

    EngineContext& Context() const { return context_; }

    bool Active() const { return handle_ != nullptr; }
    // Under SessionsLock. Activating: OnStartup, "Session name missing" for an empty name,
    // the default session activated first, then the handle. Deactivating: every database,
    // last first, freed when temporary and disconnected otherwise, then the handle goes.
    // While loading from a component stream only the value is kept (see Loaded).
    void SetActive(bool active);
    const std::string& SessionName() const { return sessionName_; }
    // "Cannot modify SessionName while AutoSessionName is enabled"; "Cannot perform this
    // operation on an active session" when active; "Duplicate session name '%s'" when another
    // session has the name.
    void SetSessionName(const std::string& name);
    bool AutoSessionName() const { return autoSessionName_; }
    // On: the session must be inactive and alone on its owner; it takes the first free
    // session number and its automatic name. Off: the number is given back (the name stays).
    void SetAutoSessionName(bool value);
    // SessionName := component name + "_" + (session number + 1); then SetSessionNames.
    void UpdateAutoSessionName();
    // Every data set and database component of the owner takes this session's name.
    void SetSessionNames();
    // For every other session of owner: with allSessions "Cannot enable AutoSessionName
    // property with more than one session on a form or data-module"; otherwise, for one with
    // AutoSessionName on, "Cannot add a session to the form or data-module while session '%s'
    // has AutoSessionName enabled".
    void ValidateAutoSession(plat::TComponent* owner, bool allSessions) const;
    int32_t SessionNumber() const { return sessionNumber_; }
    // A new component name renames an automatic session.
    void SetName(const std::string& name) override;
    bool KeepConnections = true;
    std::function<void(TZDBSession&)> OnStartup;
    std::function<void(DatabaseEvent, TZDBDatabase&)> OnDatabaseEvent;

    // Streaming: Active (False), AutoSessionName (False), KeepConnections (True) and
    // SessionName, stored only while AutoSessionName is off.
    std::string ClassName() const override { return "TZDBSession"; }
    void GetProperties(plat::TPropertyList& properties) override;

    // Set for the first session added to the list (the default session).
    bool DefaultFlag() const { return defaultFlag_; }
    TZDBSessionComponentManager* Handle() const { return handle_; }

    // The database of that name (found, or made as a temporary database owned by the
    // session), connected and with its reference count raised; under the session lock.
    TZDBDatabase* OpenDatabase(const std::string& databaseName, const plat::TComponent* owner = nullptr);
    // Lowers the reference count; at 0 without KeepConnection a database is disconnected, or
    // freed when temporary.
    void CloseDatabase(TZDBDatabase* database);
    // With owner: first a HandleShared database of that owner and name; then the first
    // database with a non-empty name (or temporary) of that name; nullptr when none.
    TZDBDatabase* DoFindDatabase(const std::string& name, const plat::TComponent* owner = nullptr);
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

protected:
    // The end of loading: with AutoSessionName on, the owner's data sets and databases take
    // this session's name; then a streamed Active is applied.
    void Loaded() override;
    // With AutoSessionName on, a data set or database component joining the owner takes
    // this session.
    void Notification(plat::TComponent* component, plat::TOperation operation) override;

private:
    friend class TZDBSessionList;
    friend class TZDBDatabase;
    void releaseSessionNumber();
    void makeCurrent();
    void activate();
    void deactivate();
    // Frees a temporary database this session owns.
    void freeTemporary(TZDBDatabase* database);

    EngineContext& context_;
    std::string sessionName_;
    bool autoSessionName_ = false;
    bool updatingAutoName_ = false;
    int32_t sessionNumber_ = -1;
    TZDBSessionComponentManager* handle_ = nullptr;
    std::unique_ptr<TZDBSessionComponentManager> ownHandle_;
    bool defaultFlag_ = false;
    bool destroying_ = false;
    bool streamedActive_ = false;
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
    // The automatic session numbers (under the context's SessionsLock): the first free one,
    // now taken; and giving one back.
    int32_t TakeSessionNumber();
    void ReleaseSessionNumber(int32_t number);

private:
    friend class EngineContext;
    // Takes ownership of a session made by the context.
    void adopt(std::unique_ptr<TZDBSession> session);

    EngineContext& context_;
    mutable std::mutex lock_;
    std::vector<TZDBSession*> sessions_;
    std::vector<std::unique_ptr<TZDBSession>> owned_;
    std::vector<bool> sessionNumbers_; // true: taken
};

} // namespace zdb
