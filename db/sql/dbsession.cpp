/*
 * Keeps the sessions of an engine context and what each session holds. A TZDBSession enters the
 * context's TZDBSessionList when it is built. While active it takes the engine's handle (the
 * default session) or owns a component manager. It lists the database components that name it and
 * owns the temporary databases that OpenDatabase makes. Activation, database lookup and list
 * changes run under the context's SessionsLock, which LockSession holds across calls and which
 * nested calls here take again on the same thread. The list guards its own vectors with its own
 * mutex, hands out the numbers used for automatic names, and CloseAll frees or deactivates every
 * session, last first.
 */
#include "db/sql/dbsession.h"

#include <algorithm>
#include <utility>

#include "db/base/errors.h"
#include "db/sql/dbdataset.h"
#include "db/sql/dbdatabase.h"
#include "platform/kernel/scopeexit.h"
#include "platform/dataset/properties.h"
#include "platform/kernel/strings.h"

namespace zdb {

// --- TZDBSession -----------------------------------------------------------------------

TZDBSession::TZDBSession(EngineContext& context, plat::TComponent* owner)
    : plat::TComponent(owner), context_(context) {
    // The check runs before the session joins the list, so a session that is refused never gets
    // registered.
    ValidateAutoSession(owner, false);
    // The first session added to an empty list becomes the default one, because AddSession sets
    // defaultFlag_ then.
    context_.Sessions().AddSession(this);
    AnnounceInsert();
}

TZDBSession::~TZDBSession() {
    Destroying();
    destroying_ = true;
    try {
        // Errors from deactivating are swallowed: a destructor must not throw, and the steps after
        // it still have to take the session out of the list.
        SetActive(false);
    } catch (...) {
    }
    // Any automatic session number goes back to the list, so a later automatic session can take
    // it.
    releaseSessionNumber();
    context_.Sessions().RemoveSession(this);
    std::lock_guard guard(context_.SessionsLock);
    while (!temporaries_.empty()) {
        // Each temporary leaves the vector before it is destroyed, so a freeTemporary reached from
        // its destructor finds nothing to free, and the loop never meets an entry that is already
        // gone.
        std::unique_ptr<TZDBDatabase> database = std::move(temporaries_.back());
        temporaries_.pop_back();
        database.reset();
    }
    // The database components of the program outlive their session: they are left without one.
    for (TZDBDatabase* database : databases_) {
        database->session_ = nullptr;
        // A default session's databases keep their session name; the others lose the name that
        // pointed at this session.
        if (!defaultFlag_) database->sessionName_.clear();
    }
    databases_.clear();
}

void TZDBSession::SetSessionName(const std::string& name) {
    // Only UpdateAutoSessionName sets updatingAutoName_, and that is how the automatic name gets
    // past this check.
    if (autoSessionName_ && !updatingAutoName_)
        plat::DatabaseError("Cannot modify SessionName while AutoSessionName is enabled");
    CheckInactive();
    if (!name.empty()) {
        // An empty name skips the search, since FindSession maps it to the default session. Names
        // compare with case folding, so "session1" clashes with another session's "Session1";
        // renaming a session to its own name passes because other is this.
        TZDBSession* other = context_.Sessions().FindSession(name);
        if (other && other != this) plat::DatabaseError(plat::Format("Duplicate session name '%s'", {name}));
    }
    sessionName_ = name;
}

void TZDBSession::SetAutoSessionName(bool value) {
    if (value == autoSessionName_) return;
    if (value) {
        CheckInactive();
        // Passing allSessions makes any other session on the owner a reason to refuse, automatic
        // name or not.
        ValidateAutoSession(Owner(), true);
        {
            std::lock_guard guard(context_.SessionsLock);
            // The number is taken while SessionsLock is held, as TakeSessionNumber requires.
            sessionNumber_ = context_.Sessions().TakeSessionNumber();
        }
        autoSessionName_ = true;
        // If naming fails (for example a duplicate name or an active session), the flag and the
        // number are rolled back before the error goes on.
        try {
            UpdateAutoSessionName();
        } catch (...) {
            autoSessionName_ = false;
            releaseSessionNumber();
            throw;
        }
        return;
    }
    // Turning the flag off keeps sessionName_ as it is; only the number is given back.
    autoSessionName_ = false;
    releaseSessionNumber();
}

void TZDBSession::releaseSessionNumber() {
    std::lock_guard guard(context_.SessionsLock);
    // -1 marks "no number held", so a second call gives nothing back twice.
    if (sessionNumber_ >= 0) context_.Sessions().ReleaseSessionNumber(sessionNumber_);
    sessionNumber_ = -1;
}

void TZDBSession::UpdateAutoSessionName() {
    {
        updatingAutoName_ = true;
        // ScopeExit clears the flag even when SetSessionName throws, so a failed rename does not
        // leave later manual renames let through.
        plat::ScopeExit done([this] { updatingAutoName_ = false; });
        // Example: a component named "Session1" holding number 0 gets "Session1_1"; holding number
        // 2 it gets "Session1_3".
        SetSessionName(plat::Format("%s_%d", {Name(), sessionNumber_ + 1}));
    }
    // This runs after the flag is cleared, and the owner's data sets and databases take the new
    // name.
    SetSessionNames();
}

void TZDBSession::SetSessionNames() {
    plat::TComponent* owner = Owner();
    if (!owner) return;
    for (int i = 0; i < owner->ComponentCount(); ++i) {
        plat::TComponent* c = owner->Components(i);
        if (auto* ds = dynamic_cast<TZDBDataSet*>(c)) {
            // The name is set only when it differs under case folding, so a component already
            // naming "session1_1" is left alone.
            if (!plat::SameText(ds->SessionName(), sessionName_)) ds->SetSessionName(sessionName_);
        } else if (auto* db = dynamic_cast<TZDBDatabase*>(c)) {
            if (!plat::SameText(db->SessionName(), sessionName_)) db->SetSessionName(sessionName_);
        }
    }
}

void TZDBSession::ValidateAutoSession(plat::TComponent* owner, bool allSessions) const {
    if (!owner) return;
    for (int i = 0; i < owner->ComponentCount(); ++i) {
        auto* other = dynamic_cast<TZDBSession*>(owner->Components(i));
        if (!other || other == this) continue;
        if (allSessions)
            plat::DatabaseError(
                "Cannot enable AutoSessionName property with more than one session on a form or "
                "data-module");
        if (other->AutoSessionName())
            plat::DatabaseError(plat::Format("Cannot add a session to the form or data-module while session "
                                             "'%s' has AutoSessionName enabled",
                                             {other->Name()}));
    }
}

void TZDBSession::SetName(const std::string& name) {
    // The component name is set first, because UpdateAutoSessionName builds the session name from
    // Name().
    plat::TComponent::SetName(name);
    if (autoSessionName_) UpdateAutoSessionName();
}

void TZDBSession::Notification(plat::TComponent* component, plat::TOperation operation) {
    // Only components being inserted are renamed, and only while the automatic name is on;
    // removals are ignored.
    if (!autoSessionName_ || operation != plat::TOperation::opInsert) return;
    if (auto* ds = dynamic_cast<TZDBDataSet*>(component))
        ds->AssignSessionName(sessionName_);
    else if (auto* db = dynamic_cast<TZDBDatabase*>(component))
        db->SetSessionName(sessionName_);
}

void TZDBSession::GetProperties(plat::TPropertyList& properties) {
    // While loading, Active reads back the streamed value, since the session stays inactive until
    // Loaded.
    properties.AddBoolean(
        "Active", [this] { return Loading() ? streamedActive_ : Active(); }, [this](bool v) { SetActive(v); },
        false);
    properties.AddBoolean(
        "AutoSessionName", [this] { return autoSessionName_; }, [this](bool v) { SetAutoSessionName(v); },
        false);
    properties.AddBoolean(
        "KeepConnections", [this] { return KeepConnections; }, [this](bool v) { KeepConnections = v; }, true);
    properties.AddString(
        "SessionName", [this] { return sessionName_; }, [this](const std::string& v) { SetSessionName(v); },
        [this] { return !autoSessionName_; });
}

void TZDBSession::Loaded() {
    plat::TComponent::Loaded();
    // The owner's components take the automatic name before the session goes active.
    if (autoSessionName_) SetSessionNames();
    // std::exchange clears streamedActive_ as it reads it, so the streamed value is applied once.
    if (std::exchange(streamedActive_, false)) SetActive(true);
}

void TZDBSession::CheckInactive() const {
    if (Active()) plat::DatabaseError("Cannot perform this operation on an active session");
}

void TZDBSession::SetActive(bool active) {
    // During loading the value is only remembered, whatever the current state is.
    if (Loading()) {
        streamedActive_ = active;
        return;
    }
    std::lock_guard guard(context_.SessionsLock);
    // The state is compared under the lock, so two threads cannot both activate the session.
    if (active == Active()) return;
    if (active)
        activate();
    else
        deactivate();
}

void TZDBSession::activate() {
    ZDB_CHECK_HELD(context_.SessionsLock);
    // OnStartup runs before the name check, so a handler can still set the session name.
    if (OnStartup) OnStartup(*this);
    if (sessionName_.empty()) plat::DatabaseError("Session name missing");
    TZDBSession& defaultSession = context_.DefaultSession();
    // The default session goes active first; its own SetActive takes the same lock again on this
    // thread.
    if (&defaultSession != this) defaultSession.SetActive(true);
    // handle_ is set last in both branches: Active() reads it, so a failure before this point
    // leaves the session inactive.
    if (defaultFlag_) {
        context_.InitEngine();
        handle_ = context_.GetEngine();
    } else {
        ownHandle_ = std::make_unique<TZDBSessionComponentManager>();
        handle_ = ownHandle_.get();
    }
}

void TZDBSession::deactivate() {
    ZDB_CHECK_HELD(context_.SessionsLock);
    // This session's handle becomes the current one while its databases are being closed.
    context_.CurrentSessionHandle = handle_;
    std::exception_ptr failure;
    // Queries go first, whichever database lists them: a query reads its result from another
    // database of the session (the temporary one), and the databases its statements opened for
    // files its text names go when it closes. Each round leaves one database without queries.
    for (;;) {
        auto listing = std::find_if(databases_.begin(), databases_.end(),
                                    [](TZDBDatabase* database) { return database->HasQueries(); });
        if (listing == databases_.end()) break;
        try {
            (*listing)->CloseQueries();
        } catch (...) {
            // Only the first failure is kept. The remaining databases are still closed and the
            // handle still released, and that failure is rethrown at the end.
            if (!failure) failure = std::current_exception();
        }
    }
    // Last first; freeing or disconnecting one may change the list.
    for (size_t i = databases_.size(); i-- > 0;) {
        // Freeing or disconnecting may remove more than one entry, so an index past the shrunken
        // list is skipped. Example: with size 3, freeing index 2 removes two entries, and i = 1 is
        // then skipped because the size is 1.
        if (i >= databases_.size()) continue;
        TZDBDatabase* database = databases_[i];
        try {
            if (database->Temporary())
                freeTemporary(database);
            else
                database->Disconnect();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (!defaultFlag_) {
        ownHandle_.reset();
        TZDBSession& defaultSession = context_.DefaultSession();
        // The current handle falls back to the default session's handle, or to none when this
        // session is the default.
        context_.CurrentSessionHandle = &defaultSession != this ? defaultSession.handle_ : nullptr;
    } else {
        context_.FreeEngine();
    }
    handle_ = nullptr;
    if (failure) std::rethrow_exception(failure);
}

void TZDBSession::makeCurrent() {
    ZDB_CHECK_HELD(context_.SessionsLock);
    // An inactive session is activated; an active one only becomes current.
    if (!Active())
        SetActive(true);
    else
        context_.CurrentSessionHandle = handle_;
}

void TZDBSession::LockSession() {
    // The lock is taken before the count changes, so lockCount_ is only touched while the lock is
    // held.
    context_.SessionsLock.lock();
    // Only the outermost LockSession on a thread makes the session current; nested calls just
    // count.
    if (++lockCount_ == 1) {
        try {
            makeCurrent();
        } catch (...) {
            // On failure the count and the lock are given back, so a LockSession that throws
            // leaves nothing for UnlockSession to undo.
            --lockCount_;
            context_.SessionsLock.unlock();
            throw;
        }
    }
}

void TZDBSession::UnlockSession() {
    ZDB_CHECK_HELD(context_.SessionsLock);
    ZDB_CHECK(lockCount_ > 0);
    --lockCount_;
    context_.SessionsLock.unlock();
}

TZDBDatabase* TZDBSession::OpenDatabase(const std::string& databaseName, const plat::TComponent* owner) {
    // The guard makes the session current, activating it if needed, and holds the lock until
    // return.
    TZDBSessionLock lock(*this);
    TZDBDatabase* database = DoFindDatabase(databaseName, owner);
    TZDBDatabase* made = nullptr;
    if (!database) {
        // The session is both the new database's session and its owner; temporaries_ holds the
        // only owning pointer.
        auto temporary = std::make_unique<TZDBDatabase>(this, this);
        temporary->temporary_ = true;
        temporary->SetDatabaseName(databaseName);
        // The temporary takes the session's KeepConnections, which CloseDatabase later reads
        // through KeepConnection().
        temporary->keepConnection_ = KeepConnections;
        temporary->SilentMode = true;
        made = database = temporary.get();
        temporaries_.push_back(std::move(temporary));
    }
    try {
        database->Connect();
    } catch (...) {
        // A database made for this call does not stay behind half connected.
        if (made) freeTemporary(made);
        throw;
    }
    // The count rises only after Connect succeeds, so a failed open needs no CloseDatabase.
    ++database->refCount_;
    return database;
}

void TZDBSession::CloseDatabase(TZDBDatabase* database) {
    if (!database) return;
    std::lock_guard guard(context_.SessionsLock);
    // The count stays at 0 rather than going negative when CloseDatabase is called more times than
    // OpenDatabase.
    if (database->refCount_ > 0) --database->refCount_;
    // A database already on its way out (disconnecting or being freed) is left to finish.
    if (database->refCount_ != 0 || database->KeepConnection() || database->disconnecting_ ||
        database->destroying_)
        return;
    if (!database->Temporary())
        database->Disconnect();
    else
        freeTemporary(database);
}

TZDBDatabase* TZDBSession::DoFindDatabase(const std::string& name, const plat::TComponent* owner) {
    std::lock_guard guard(context_.SessionsLock);
    // With an owner, a HandleShared database of that same owner wins over any other database of
    // that name.
    if (owner) {
        for (TZDBDatabase* database : databases_)
            if (database->Owner() == owner && database->HandleShared &&
                plat::SameText(database->DatabaseName(), name))
                return database;
    }
    // A database with an empty name matches only when it is temporary. Example: searching "" finds
    // an unnamed temporary but never an unnamed ordinary component.
    for (TZDBDatabase* database : databases_)
        if ((!database->DatabaseName().empty() || database->Temporary()) &&
            plat::SameText(database->DatabaseName(), name))
            return database;
    return nullptr;
}

TZDBLocalSession* TZDBSession::FindSharedHandle(const std::string& name) {
    std::lock_guard guard(context_.SessionsLock);
    for (TZDBDatabase* database : databases_)
        if (database->Connected() && database->HandleShared && plat::SameText(database->DatabaseName(), name))
            return database->Handle();
    return nullptr;
}

void TZDBSession::AddDatabase(TZDBDatabase* database) {
    {
        std::lock_guard guard(context_.SessionsLock);
        databases_.push_back(database);
    }
    // The event fires after the lock's scope has ended, with the database already in the list.
    if (OnDatabaseEvent) OnDatabaseEvent(dbAdd, *database);
}

void TZDBSession::RemoveDatabase(TZDBDatabase* database) {
    {
        std::lock_guard guard(context_.SessionsLock);
        std::erase(databases_, database);
    }
    if (OnDatabaseEvent) OnDatabaseEvent(dbRemove, *database);
}

int TZDBSession::DatabaseCount() const {
    std::lock_guard guard(context_.SessionsLock);
    return int(databases_.size());
}

TZDBDatabase* TZDBSession::Databases(int i) const {
    std::lock_guard guard(context_.SessionsLock);
    // at() throws std::out_of_range for an index outside 0..DatabaseCount()-1.
    return databases_.at(size_t(i));
}

void TZDBSession::freeTemporary(TZDBDatabase* database) {
    std::lock_guard guard(context_.SessionsLock);
    auto it = std::find_if(temporaries_.begin(), temporaries_.end(),
                           [&](const auto& owned) { return owned.get() == database; });
    // A database this session does not own is left alone.
    if (it == temporaries_.end()) return;
    // The entry is moved out and erased first, so the database's destructor no longer finds it in
    // temporaries_.
    std::unique_ptr<TZDBDatabase> owned = std::move(*it);
    temporaries_.erase(it);
    owned.reset();
}

// --- TZDBSessionList -------------------------------------------------------------------

TZDBSessionList::~TZDBSessionList() {
    // Owned sessions are freed here; sessions that the program owns are only deactivated.
    CloseAll();
}

void TZDBSessionList::AddSession(TZDBSession* session) {
    std::lock_guard guard(lock_);
    // defaultFlag_ goes to whichever session arrives while the list is empty, including one added
    // after every session has been removed.
    if (sessions_.empty()) session->defaultFlag_ = true;
    sessions_.push_back(session);
}

void TZDBSessionList::RemoveSession(TZDBSession* session) {
    std::lock_guard guard(lock_);
    std::erase(sessions_, session);
}

void TZDBSessionList::adopt(std::unique_ptr<TZDBSession> session) {
    std::lock_guard guard(lock_);
    owned_.push_back(std::move(session));
}

TZDBSession* TZDBSessionList::FindSession(const std::string& name) {
    // This answer needs no lock, because the default session comes from the context.
    if (name.empty()) return &context_.DefaultSession();
    std::lock_guard guard(lock_);
    for (TZDBSession* session : sessions_)
        if (plat::SameText(session->SessionName(), name)) return session;
    return nullptr;
}

TZDBSession* TZDBSessionList::GetSessionByName(const std::string& name) {
    TZDBSession* session = FindSession(name);
    if (!session) throw EZDBException::CreateFmt(20002, "Invalid session name '%s'", {name});
    return session;
}

void TZDBSessionList::CloseAll() {
    std::vector<TZDBSession*> sessions;
    {
        std::lock_guard guard(lock_);
        // The loop works on a copy, because freeing a session calls RemoveSession, which changes
        // sessions_.
        sessions = sessions_;
    }
    for (size_t i = sessions.size(); i-- > 0;) {
        std::unique_ptr<TZDBSession> owned;
        {
            std::lock_guard guard(lock_);
            auto it = std::find_if(owned_.begin(), owned_.end(),
                                   [&](const auto& s) { return s.get() == sessions[i]; });
            if (it != owned_.end()) {
                owned = std::move(*it);
                owned_.erase(it);
            }
        }
        // The owned session is destroyed outside lock_, since its destructor calls RemoveSession,
        // which takes lock_.
        if (owned) {
            owned.reset();
            continue;
        }
        try {
            // A session the program owns stays listed; errors from deactivating it are ignored so
            // the rest still close.
            sessions[i]->SetActive(false);
        } catch (...) {
        }
    }
}

int32_t TZDBSessionList::TakeSessionNumber() {
    std::lock_guard guard(lock_);
    // Example: with numbers {taken, free, taken} this returns 1; with all three taken, 3 is
    // appended and returned.
    for (size_t i = 0; i < sessionNumbers_.size(); ++i)
        if (!sessionNumbers_[i]) {
            sessionNumbers_[i] = true;
            return int32_t(i);
        }
    sessionNumbers_.push_back(true);
    return int32_t(sessionNumbers_.size() - 1);
}

void TZDBSessionList::ReleaseSessionNumber(int32_t number) {
    std::lock_guard guard(lock_);
    // Numbers outside the table, -1 included, are ignored.
    if (number >= 0 && size_t(number) < sessionNumbers_.size()) sessionNumbers_[size_t(number)] = false;
}

int TZDBSessionList::Count() const {
    std::lock_guard guard(lock_);
    return int(sessions_.size());
}

TZDBSession* TZDBSessionList::Sessions(int i) const {
    std::lock_guard guard(lock_);
    return sessions_.at(size_t(i));
}

} // namespace zdb
