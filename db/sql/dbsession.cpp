#include "db/sql/dbsession.h"

#include <algorithm>

#include "db/base/errors.h"
#include "db/sql/dbdatabase.h"
#include "platform/kernel/strings.h"

namespace zdb {

// --- TZDBSession -----------------------------------------------------------------------

TZDBSession::TZDBSession(EngineContext& context, const void* owner) : context_(context), owner_(owner) {
    context_.Sessions().AddSession(this);
}

TZDBSession::~TZDBSession() {
    destroying_ = true;
    try {
        SetActive(false);
    } catch (...) {
    }
    context_.Sessions().RemoveSession(this);
    std::lock_guard guard(context_.SessionsLock);
    while (!temporaries_.empty()) {
        std::unique_ptr<TZDBDatabase> database = std::move(temporaries_.back());
        temporaries_.pop_back();
        database.reset();
    }
    // The database components of the program outlive their session: they are left without one.
    for (TZDBDatabase* database : databases_) {
        database->session_ = nullptr;
        if (!defaultFlag_) database->sessionName_.clear();
    }
    databases_.clear();
}

void TZDBSession::SetSessionName(const std::string& name) {
    CheckInactive();
    if (!name.empty()) {
        TZDBSession* other = context_.Sessions().FindSession(name);
        if (other && other != this) plat::DatabaseError(plat::Format("Duplicate session name '%s'", {name}));
    }
    sessionName_ = name;
}

void TZDBSession::CheckInactive() const {
    if (Active()) plat::DatabaseError("Cannot perform this operation on an active session");
}

void TZDBSession::SetActive(bool active) {
    std::lock_guard guard(context_.SessionsLock);
    if (active == Active()) return;
    if (active)
        activate();
    else
        deactivate();
}

void TZDBSession::activate() {
    if (OnStartup) OnStartup(*this);
    if (sessionName_.empty()) plat::DatabaseError("Session name missing");
    TZDBSession& defaultSession = context_.DefaultSession();
    if (&defaultSession != this) defaultSession.SetActive(true);
    if (defaultFlag_) {
        context_.InitEngine();
        handle_ = context_.GetEngine();
    } else {
        ownHandle_ = std::make_unique<TZDBSessionComponentManager>();
        handle_ = ownHandle_.get();
    }
}

void TZDBSession::deactivate() {
    context_.CurrentSessionHandle = handle_;
    std::exception_ptr failure;
    // Last first; freeing or disconnecting one may change the list.
    for (size_t i = databases_.size(); i-- > 0;) {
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
        context_.CurrentSessionHandle = &defaultSession != this ? defaultSession.handle_ : nullptr;
    } else {
        context_.FreeEngine();
    }
    handle_ = nullptr;
    if (failure) std::rethrow_exception(failure);
}

void TZDBSession::makeCurrent() {
    if (!Active())
        SetActive(true);
    else
        context_.CurrentSessionHandle = handle_;
}

void TZDBSession::LockSession() {
    context_.SessionsLock.lock();
    if (++lockCount_ == 1) {
        try {
            makeCurrent();
        } catch (...) {
            --lockCount_;
            context_.SessionsLock.unlock();
            throw;
        }
    }
}

void TZDBSession::UnlockSession() {
    --lockCount_;
    context_.SessionsLock.unlock();
}

TZDBDatabase* TZDBSession::OpenDatabase(const std::string& databaseName, const void* owner) {
    TZDBSessionLock lock(*this);
    TZDBDatabase* database = DoFindDatabase(databaseName, owner);
    TZDBDatabase* made = nullptr;
    if (!database) {
        auto temporary = std::make_unique<TZDBDatabase>(this, this);
        temporary->temporary_ = true;
        temporary->SetDatabaseName(databaseName);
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
    ++database->refCount_;
    return database;
}

void TZDBSession::CloseDatabase(TZDBDatabase* database) {
    if (!database) return;
    std::lock_guard guard(context_.SessionsLock);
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

TZDBDatabase* TZDBSession::DoFindDatabase(const std::string& name, const void* owner) {
    std::lock_guard guard(context_.SessionsLock);
    if (owner) {
        for (TZDBDatabase* database : databases_)
            if (database->Owner() == owner && database->HandleShared &&
                plat::SameText(database->DatabaseName(), name))
                return database;
    }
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
    return databases_.at(size_t(i));
}

void TZDBSession::freeTemporary(TZDBDatabase* database) {
    std::lock_guard guard(context_.SessionsLock);
    auto it = std::find_if(temporaries_.begin(), temporaries_.end(),
                           [&](const auto& owned) { return owned.get() == database; });
    if (it == temporaries_.end()) return;
    std::unique_ptr<TZDBDatabase> owned = std::move(*it);
    temporaries_.erase(it);
    owned.reset();
}

// --- TZDBSessionList -------------------------------------------------------------------

TZDBSessionList::~TZDBSessionList() {
    CloseAll();
}

void TZDBSessionList::AddSession(TZDBSession* session) {
    std::lock_guard guard(lock_);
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
        if (owned) {
            owned.reset();
            continue;
        }
        try {
            sessions[i]->SetActive(false);
        } catch (...) {
        }
    }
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
