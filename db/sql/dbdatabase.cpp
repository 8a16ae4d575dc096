/*
 * Implements TZDBDatabase, the component that names a database within a session and owns or
 * borrows the TZDBLocalSession handle that opens it. Properties set while loading are only stored,
 * and Loaded applies them. Connect resolves the session and then either borrows a shared handle or
 * builds and activates a new one, retrying passwords and offering repair on the way. Disconnect
 * closes the registered data sets, then the databases borrowing this handle, then the handle
 * itself. Connect, Disconnect and the data set list run under the context's SessionsLock, and
 * ClosingScope postpones a deletion requested through Free until closing has ended.
 */
#include "db/sql/dbdatabase.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <utility>

#include "db/base/dialoghook.h"
#include "db/base/errors.h"
#include "db/sql/dbfileops.h"
#include "db/sql/localsession.h"
#include "db/storage/diskdatabase.h"
#include "platform/dataset/properties.h"
#include "platform/kernel/application.h"
#include "platform/kernel/strings.h"
#include "platform/kernel/valuescope.h"

namespace zdb {

namespace {

// Native error code that activateHandle treats as a refused password; it asks for a new password
// and retries.
constexpr int errWrongPassword = 30445;

constexpr const char* oldFormatNotice =
    "Database file you are opening is of old format. It will be converted to the current Zuzodari "
    "Database format now. It is recommended to make a backup of the database before continuing.";
constexpr const char* repairQuestion =
    "Database file was not correctly closed last time. Do you want to repair it?";

// A local session's memory and temporary databases have no file, so Connect skips the file check
// for these names, which are compared case-insensitively.
bool isBuiltInName(const std::string& name) {
    return plat::SameText(name, TZDBLocalSession::MemoryDatabaseName) ||
           plat::SameText(name, TZDBLocalSession::TemporaryDatabaseName);
}

} // namespace

namespace {

// An explicit session wins; otherwise the owner is used when it is itself a session, and the
// result is null otherwise.
TZDBSession* sessionOf(TZDBSession* session, plat::TComponent* owner) {
    if (session) return session;
    return dynamic_cast<TZDBSession*>(owner);
}

} // namespace

TZDBDatabase::TZDBDatabase(TZDBSession* session, plat::TComponent* owner)
    : plat::TComponent(owner),
      context_(sessionOf(session, owner) ? sessionOf(session, owner)->Context() : EngineContext::Current()) {
    // With no session from either source, the database joins the context's default session.
    session_ = sessionOf(session, owner) ? sessionOf(session, owner) : &context_.DefaultSession();
    sessionName_ = session_->SessionName();
    session_->AddDatabase(this);
    // A database placed in a designer switches the whole engine context into design mode, which
    // later suppresses the repair prompt.
    if (Designing()) context_.DesignMode = true;
    AnnounceInsert();
}

TZDBDatabase::~TZDBDatabase() {
    Destroying();
    // Marks the database as going away, so a session rename during teardown does not move it into
    // another session.
    destroying_ = true;
    // A failing Disconnect is reported to the application instead of escaping the destructor.
    try {
        Disconnect();
    } catch (...) {
        plat::ApplicationHandleException(std::current_exception());
    }
    {
        // The list is cleared under the same lock that AddDataSet and RemoveDataSet take.
        std::lock_guard guard(context_.SessionsLock);
        dataSets_.clear();
    }
    if (session_) session_->RemoveDatabase(this);
}

// --- properties ------------------------------------------------------------------------

void TZDBDatabase::SetConnected(bool connected) {
    if (Loading()) {
        // While streaming, the value is only remembered; Loaded connects afterwards.
        streamedConnected_ = connected;
        return;
    }
    if (connected == Connected()) return;
    if (connected)
        Connect();
    else
        Disconnect();
}

void TZDBDatabase::SetDatabaseName(const std::string& name) {
    if (Loading()) {
        // Loading skips the connection check and the duplicate check; Loaded performs the
        // duplicate check once the final session is known.
        databaseName_ = name;
        return;
    }
    if (name == databaseName_) return;
    CheckNotConnected();
    CheckDuplicateName(name);
    databaseName_ = name;
}

void TZDBDatabase::SetDatabaseFileName(const std::string& fileName) {
    if (Loading()) {
        databaseFileName_ = fileName;
        return;
    }
    if (fileName == databaseFileName_) return;
    // Changing the file closes any open connection first, whereas changing the name raises on an
    // open database.
    SetConnected(false);
    databaseFileName_ = fileName;
}

void TZDBDatabase::SetSessionName(const std::string& name) {
    if (Loading()) {
        sessionName_ = name;
        return;
    }
    // This check comes before the equality test, so setting even the same name on an open database
    // raises, or disconnects it in a designer.
    CheckNotConnected();
    if (name == sessionName_) return;
    sessionName_ = name;
    // During destruction only the name changes; the database is not moved into the new session.
    if (!destroying_) SetSession(false);
}

void TZDBDatabase::SetKeepConnection(bool keep) {
    if (keep == keepConnection_) return;
    keepConnection_ = keep;
    // Turning KeepConnection off disconnects at once when no one holds a reference.
    if (!keep && refCount_ == 0) Disconnect();
}

void TZDBDatabase::GetProperties(plat::TPropertyList& properties) {
    // While loading, Connected reports the pending streamed value, because nothing has been
    // connected yet.
    properties.AddBoolean(
        "Connected", [this] { return Loading() ? streamedConnected_ : Connected(); },
        [this](bool v) { SetConnected(v); }, false);
    properties.AddString(
        "DatabaseFileName", [this] { return databaseFileName_; },
        [this](const std::string& v) { SetDatabaseFileName(v); });
    properties.AddString(
        "DatabaseName", [this] { return databaseName_; },
        [this](const std::string& v) { SetDatabaseName(v); });
    properties.AddBoolean(
        "Exclusive", [this] { return Exclusive; }, [this](bool v) { Exclusive = v; }, std::nullopt);
    properties.AddString(
        "Password", [this] { return Password; }, [this](const std::string& v) { Password = v; });
    properties.AddBoolean(
        "ReadOnly", [this] { return ReadOnly; }, [this](bool v) { ReadOnly = v; }, false);
    properties.AddBoolean(
        "HandleShared", [this] { return HandleShared; }, [this](bool v) { HandleShared = v; }, false);
    properties.AddBoolean(
        "KeepConnection", [this] { return keepConnection_; }, [this](bool v) { SetKeepConnection(v); }, true);
    properties.AddInteger(
        "MaxConnections", [this] { return MaxConnections; },
        [this](int64_t v) {
            // The property list carries 64-bit integers, so values outside the int32 range are
            // rejected rather than truncated.
            if (v < INT32_MIN || v > INT32_MAX) throw plat::EFilerError("Invalid property value");
            MaxConnections = int32_t(v);
        },
        std::nullopt);
    properties.AddBoolean(
        "MultiUser", [this] { return MultiUser; }, [this](bool v) { MultiUser = v; }, std::nullopt);
    properties.AddString(
        "SessionName", [this] { return sessionName_; }, [this](const std::string& v) { SetSessionName(v); });
    properties.AddBoolean(
        "SilentMode", [this] { return SilentMode; }, [this](bool v) { SilentMode = v; }, false);
    properties.AddBoolean(
        "DisableTempFiles", [this] { return DisableTempFiles; }, [this](bool v) { DisableTempFiles = v; },
        false);
}

void TZDBDatabase::Loaded() {
    plat::TComponent::Loaded();
    // The name was stored unchecked while loading: checked here against the session the
    // database ends up in (SetSession checks it when it moves the database).
    TZDBSession* before = session_;
    SetSession(false);
    if (session_ == before) CheckDuplicateName(databaseName_);
    // std::exchange clears the pending flag before Connect runs, so the flag is not left set
    // whatever Connect does.
    if (std::exchange(streamedConnected_, false)) Connect();
}

void TZDBDatabase::Notification(plat::TComponent* component, plat::TOperation operation) {
    // Only the removal of this database's own session matters here.
    if (operation != plat::TOperation::opRemove || !session_ || component != session_) return;
    // The default session is never detached. When any other session goes away, the database is
    // disconnected (close errors are ignored) and left without a session.
    if (session_ == &context_.DefaultSession()) return;
    try {
        Disconnect();
    } catch (...) {
    }
    session_ = nullptr;
    sessionName_.clear();
}

// --- checks ----------------------------------------------------------------------------

void TZDBDatabase::CheckDatabaseName() const {
    // A temporary database may have no name.
    if (databaseName_.empty() && !temporary_) plat::DatabaseError("Database name missing");
}

void TZDBDatabase::CheckNotOpen() const {
    if (Connected()) plat::DatabaseError("Cannot perform this operation on an open database");
}

void TZDBDatabase::CheckActive() const {
    if (!Connected()) plat::DatabaseError("Cannot perform this operation on a closed database");
}

void TZDBDatabase::CheckNotConnected() {
    // A form designer closes the connection instead.
    if (Designing() && Connected()) return Disconnect();
    CheckNotOpen();
}

// When required, the session is found with GetSessionByName and then activated. Otherwise
// FindSession is used, and a name with no matching session leaves the database where it is.
void TZDBDatabase::SetSession(bool required) {
    TZDBSessionList& sessions = context_.Sessions();
    TZDBSession* session =
        required ? sessions.GetSessionByName(sessionName_) : sessions.FindSession(sessionName_);
    if (session && session != session_) {
        if (session_) session_->RemoveDatabase(this);
        session_ = session;
        session_->AddDatabase(this);
        // The name must also be unique in the session the database moved into.
        CheckDuplicateName(databaseName_);
    }
    if (required && session) session->SetActive(true);
}

// Unlike SetSessionName, this works on a connected database as long as no data set uses it, and an
// unknown session name is ignored silently.
void TZDBDatabase::MoveToSession(const std::string& sessionName) {
    std::lock_guard guard(context_.SessionsLock);
    TZDBSession* session = context_.Sessions().FindSession(sessionName);
    if (!session) return;
    // Its data sets found the database in the session it is in, and go on using it from there:
    // moved, it would no longer close with that session, and they could not find it again.
    if (session != session_ && !dataSets_.empty())
        plat::DatabaseError("Cannot perform this operation on an open database");
    sessionName_ = sessionName;
    SetSession(false);
}

void TZDBDatabase::CheckDuplicateName(const std::string& name) {
    // An empty name, or having no session, cannot clash.
    if (name.empty() || !session_) return;
    std::lock_guard guard(context_.SessionsLock);
    std::vector<TZDBDatabase*> unused;
    for (int i = 0; i < session_->DatabaseCount(); ++i) {
        TZDBDatabase* other = session_->Databases(i);
        if (other == this || !plat::SameText(other->DatabaseName(), name)) continue;
        // Two databases that both set HandleShared may carry the same name.
        if (HandleShared && other->HandleShared) continue;
        // An unreferenced temporary database with the same name gives way. It is freed after the
        // scan, so the session's list is not changed while it is being walked.
        if (other->Temporary() && other->RefCount() == 0) {
            unused.push_back(other);
            continue;
        }
        plat::DatabaseError(plat::Format("Duplicate database name '%s'", {name}));
    }
    for (TZDBDatabase* other : unused)
        session_->freeTemporary(other);
}

// --- the handle ------------------------------------------------------------------------

std::unique_ptr<TZDBLocalSession> TZDBDatabase::CreateLocalSession() {
    // The handle copies the component's settings; ConfigureSession can adjust them before ReadOnly
    // is applied on top.
    auto handle = std::make_unique<TZDBLocalSession>();
    handle->DatabaseName = databaseName_;
    handle->DatabaseFileName = databaseFileName_;
    handle->Password = TZDBPassword{Password, CryptoAlgorithm};
    handle->PageSize = PageSize;
    handle->PagesPerExtent = PagesPerExtent;
    handle->MaxConnections = MaxConnections;
    handle->MultiUser = MultiUser ? 1 : 0;
    handle->Exclusive = Exclusive ? 1 : 0;
    if (ConfigureSession) ConfigureSession(*handle);
    if (ReadOnly) {
        // ReadOnly wraps whatever configure callback the handle already holds, including one set
        // by ConfigureSession. That callback runs first and the data is then forced read-only, so
        // the callback cannot switch read-only off.
        auto configure = std::move(handle->ConfigureDatabase);
        handle->ConfigureDatabase = [configure](TZDBDiskDatabaseData& data) {
            if (configure) configure(data);
            data.ReadOnly = 1;
        };
    }
    return handle;
}

void TZDBDatabase::activateHandle(std::unique_ptr<TZDBLocalSession>& handle) {
    // Loops until activation succeeds; any error other than a wrong password propagates at once.
    for (;;) {
        try {
            handle->SetActive(true);
            return;
        } catch (const EZDBException& e) {
            if (e.NativeErrorCode != errWrongPassword) throw;
            // Asked again only while a different password is given.
            const std::string refused = handle->Password.Password;
            // If GetPassword returns false (cancelled, or SilentMode with no OnPassword), the
            // password error is rethrown.
            if (!GetPassword() || Password == refused) throw;
            handle->Password.Password = Password;
        }
    }
}

void TZDBDatabase::handleNeedRepair(std::unique_ptr<TZDBLocalSession>& handle) {
    auto* disk = dynamic_cast<TZDBDiskDatabaseData*>(handle->DatabaseData);
    // Asked once, by the session that opened the file.
    if (!disk || !disk->NeedRepair || disk->SessionCount() != 1) return;
    // No prompt appears in silent mode, during a repair already under way, or in design mode; the
    // file then opens unrepaired.
    if (SilentMode || inRepair_ || context_.DesignMode) return;
    // A header version below OldFormatVersion means conversion without asking: only the notice is
    // shown, and repair is forced.
    const bool oldFormat =
        disk->DiskPageManager() && disk->DiskPageManager()->GetHeader().Version < OldFormatVersion;
    bool repair = false;
    if (oldFormat) {
        ShowInformation(oldFormatNotice);
        repair = true;
    } else if (OnNeedRepair) {
        // OnNeedRepair decides by setting repair, which starts as false.
        OnNeedRepair(*this, repair);
    } else {
        repair = AskRepairQuestion(repairQuestion);
    }
    if (!repair) return;

    // This session's handle is released before repairing. Afterwards a fresh handle is built and
    // activated, and it goes through the password retry again.
    handle.reset();
    {
        // inRepair_ stays set during the repair, so a nested open does not prompt again. Repair
        // errors are shown rather than thrown.
        plat::ValueScope<bool> scope(inRepair_, true);
        std::string errorText;
        RepairDatabase(errorText);
        if (!errorText.empty()) ShowError(errorText);
    }
    handle = CreateLocalSession();
    if (!handle) plat::DatabaseError("Database open error");
    activateHandle(handle);
}

void TZDBDatabase::beginLongOperation(const TZDBNotifyEvent& before, const std::string& message) {
    // Caller events take the place of the built-in wait indicator's Begin and Step;
    // endLongOperation always ends the indicator and then fires After.
    if (before)
        before(*this);
    else
        wait_.Begin(message, SilentMode);
}

void TZDBDatabase::longOperationProgress(const TZDBDatabaseProgressEvent& progress, int percent,
                                         bool& proceed) {
    if (progress)
        progress(*this, percent, proceed);
    else
        wait_.Step(percent, proceed);
}

void TZDBDatabase::endLongOperation(const TZDBNotifyEvent& after) {
    wait_.End();
    if (after) after(*this);
}

bool TZDBDatabase::RepairDatabase(std::string& errorText) {
    beginLongOperation(BeforeRepair, "Repairing Database...");
    bool repaired = false;
    // After fires on failure too, and then the exception propagates.
    try {
        repaired = RepairDatabaseFile(*this, errorText, [this](int percent, bool& proceed) {
            longOperationProgress(OnRepairProgress, percent, proceed);
        });
    } catch (...) {
        endLongOperation(AfterRepair);
        throw;
    }
    endLongOperation(AfterRepair);
    return repaired;
}

bool TZDBDatabase::CopyDatabase(const std::string& targetFileName, std::string& log,
                                const TZDBNotifyEvent& after, const TZDBDatabaseProgressEvent& progress,
                                const TZDBNotifyEvent& before, const TZDBCopyTargetSettings& settings,
                                bool repairMode) {
    // Copying needs a named, closed database whose session has been activated.
    CheckDatabaseName();
    SetSession(true);
    CheckNotOpen();
    if (before) before(*this);
    bool result = false;
    try {
        result = zdb::CopyDatabase(
            *this, targetFileName, log, repairMode,
            [&](int percent, bool& proceed) {
                if (progress) progress(*this, percent, proceed);
            },
            &settings);
    } catch (...) {
        if (after) after(*this);
        throw;
    }
    if (after) after(*this);
    return result;
}

void TZDBDatabase::readBackSettings() {
    // Only disk-backed data reports settings; the handle's actual values overwrite the component's
    // properties.
    auto* disk = dynamic_cast<TZDBDiskDatabaseData*>(handle_->DatabaseData);
    if (!disk) return;
    // In a designer, ReadOnly keeps the value that was set.
    if (!Designing()) ReadOnly = disk->ReadOnly != 0;
    CryptoAlgorithm = handle_->Password.CipherId;
    PageSize = handle_->PageSize;
    PagesPerExtent = handle_->PagesPerExtent;
    MaxConnections = handle_->MaxConnections;
}

void TZDBDatabase::notify(TZDBSession::DatabaseEvent event) {
    if (session_ && session_->OnDatabaseEvent) session_->OnDatabaseEvent(event, *this);
}

void TZDBDatabase::freeHandle() {
    // The pointers are cleared before deactivating, so the database counts as disconnected even if
    // SetActive(false) throws. A borrowed handle (ownHandle_ empty) is never deactivated here.
    std::unique_ptr<TZDBLocalSession> handle = std::move(ownHandle_);
    handle_ = nullptr;
    usesSharedHandle_ = false;
    if (handle) handle->SetActive(false);
}

// --- operations ------------------------------------------------------------------------

void TZDBDatabase::CreateDatabase() {
    CheckDatabaseName();
    SetSession(true);
    CheckNotOpen();
    // The session stays locked while the file is created.
    TZDBSessionLock lock(*session_);
    std::unique_ptr<TZDBLocalSession> handle = CreateLocalSession();
    if (!handle) plat::DatabaseError("Cannot create database");
    handle->CreateDatabase();
}

void TZDBDatabase::Connect() {
    std::lock_guard guard(context_.SessionsLock);
    if (Connected()) return;
    CheckDatabaseName();
    SetSession(true);
    TZDBSessionLock lock(*session_);
    // A shared handle of the same name in the session is borrowed without the file check,
    // activation, readBackSettings or the open notification.
    if (HandleShared) {
        if (TZDBLocalSession* shared = session_->FindSharedHandle(databaseName_)) {
            handle_ = shared;
            usesSharedHandle_ = true;
            return;
        }
    }
    // A database a session made for a data set has no file: no database of the data set's name
    // was found in its session.
    if (temporary_ && !isBuiltInName(databaseName_))
        plat::DatabaseError(plat::Format("Cannot find database '%s' in session '%s'",
                                         {databaseName_, session_->SessionName()}));
    if (!isBuiltInName(databaseName_)) {
        // The error_code overload keeps exists from throwing, so an unreadable path gives the same
        // "does not exist" message.
        std::error_code ec;
        if (databaseFileName_.empty() || !std::filesystem::exists(databaseFileName_, ec))
            plat::DatabaseError(plat::Format("Database file '%s' does not exist", {databaseFileName_}));
    }
    // Until the handle is kept, a failure frees it with everything it connected.
    std::unique_ptr<TZDBLocalSession> handle = CreateLocalSession();
    if (!handle) plat::DatabaseError("Database open error");
    activateHandle(handle);
    handleNeedRepair(handle);
    // handleNeedRepair may have replaced the handle, so the handle kept is the one it left behind.
    ownHandle_ = std::move(handle);
    handle_ = ownHandle_.get();
    usesSharedHandle_ = false;
    readBackSettings();
    notify(TZDBSession::dbOpen);
}

// Counts a Disconnect or closeDataSets running; the last to end frees the database when its
// owner let go of it meanwhile (declared before any scope that touches the database's members,
// so that it ends after them).
struct TZDBDatabase::ClosingScope {
    explicit ClosingScope(TZDBDatabase& database) : database_(database) { ++database_.closing_; }
    ~ClosingScope() {
        // The last scope to end deletes the database if Free deferred the deletion; nothing of the
        // database may be touched after that.
        if (--database_.closing_ == 0 && std::exchange(database_.freeWhenClosed_, false)) delete &database_;
    }
    ClosingScope(const ClosingScope&) = delete;
    ClosingScope& operator=(const ClosingScope&) = delete;

private:
    TZDBDatabase& database_;
};

// Deletes the database now. While a Disconnect or closeDataSets is still on the stack, ownership
// passes to the running ClosingScope instead.
void TZDBDatabase::Free(std::unique_ptr<TZDBDatabase> database) {
    if (!database) return;
    std::lock_guard guard(database->context_.SessionsLock);
    if (database->closing_ > 0)
        database.release()->freeWhenClosed_ = true;
    else
        database.reset();
}

void TZDBDatabase::Disconnect() {
    std::lock_guard guard(context_.SessionsLock);
    // disconnecting_ blocks re-entry when a data set or a borrowing database calls Disconnect
    // again during the close.
    if (!Connected() || disconnecting_) return;
    ClosingScope closing(*this);
    plat::ValueScope<bool> scope(disconnecting_, true);
    notify(TZDBSession::dbClose);
    // Every step runs even after an earlier one fails; the first exception is kept and rethrown at
    // the end.
    std::exception_ptr failure;
    try {
        CloseDataSets();
    } catch (...) {
        failure = std::current_exception();
    }
    // Databases that borrowed this handle go first: it is about to be freed.
    if (!usesSharedHandle_ && session_) {
        for (int i = session_->DatabaseCount(); i-- > 0;) {
            TZDBDatabase* other = session_->Databases(i);
            // Only databases that borrow exactly this handle are disconnected.
            if (other == this || other->Handle() != handle_ || !other->UsesSharedHandle()) continue;
            try {
                other->Disconnect();
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
    }
    try {
        freeHandle();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    // The reference count resets along with the connection.
    refCount_ = 0;
    if (failure) std::rethrow_exception(failure);
}

void TZDBDatabase::CloseDataSets() {
    closeDataSets(false);
}

void TZDBDatabase::CloseQueries() {
    closeDataSets(true);
}

bool TZDBDatabase::HasQueries() const {
    std::lock_guard guard(context_.SessionsLock);
    return std::any_of(dataSets_.begin(), dataSets_.end(), [](auto* d) { return d->IsQuery(); });
}

void TZDBDatabase::closeDataSets(bool queriesOnly) {
    // Disconnect calls this while already holding SessionsLock, so the same thread takes that lock
    // again here.
    std::lock_guard guard(context_.SessionsLock);
    ClosingScope closing(*this);
    std::exception_ptr failure;
    // Every round takes one data set off the list, whatever its close does.
    auto closeOne = [&](IZDBDatabaseUser* dataSet) {
        try {
            dataSet->CloseDataSet();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        // Erasing a pointer that CloseDataSet already removed through RemoveDataSet does nothing.
        std::erase(dataSets_, dataSet);
    };
    for (;;) {
        // Queries close first and are searched again each round, because a close may change the
        // list.
        auto query = std::find_if(dataSets_.begin(), dataSets_.end(), [](auto* d) { return d->IsQuery(); });
        if (query == dataSets_.end()) break;
        closeOne(*query);
    }
    // Unless queriesOnly is set, the remaining data sets close from the most recently registered
    // backwards.
    while (!queriesOnly && !dataSets_.empty())
        closeOne(dataSets_.back());
    if (failure) std::rethrow_exception(failure);
}

void TZDBDatabase::StartTransaction() {
    CheckActive();
    // Nested transactions are refused.
    if (InTransaction()) plat::DatabaseError("Database already in transaction");
    handle_->StartTransaction();
}

void TZDBDatabase::Commit(bool forceFlush) {
    CheckActive();
    handle_->Commit(forceFlush);
}

void TZDBDatabase::Rollback() {
    CheckActive();
    handle_->Rollback();
}

bool TZDBDatabase::InTransaction() const {
    // A disconnected database is never in a transaction.
    return handle_ && handle_->InTransaction != 0;
}

void TZDBDatabase::FlushBuffers() {
    // Does nothing when disconnected.
    if (handle_ && handle_->DatabaseData) handle_->DatabaseData->FlushBuffers();
}

bool TZDBDatabase::GetPassword() {
    // When OnPassword is set, it alone decides, even in SilentMode; activateHandle then retries
    // with whatever Password holds.
    if (OnPassword) {
        bool proceed = false;
        OnPassword(*this, proceed);
        return proceed;
    }
    if (SilentMode) return false;
    return ShowPasswordDialog(databaseName_, Password);
}

void TZDBDatabase::GetTableNames(plat::TStringList& list) {
    // Connects temporarily when needed and disconnects again afterwards, even on failure, before
    // rethrowing.
    const bool wasConnected = Connected();
    if (!wasConnected) Connect();
    std::exception_ptr failure;
    try {
        TZDBStringList names;
        handle_->GetDatabaseData()->GetTablesList(names);
        list.BeginUpdate();
        list.Clear();
        for (const std::string& name : names)
            list.Add(name);
        list.EndUpdate();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!wasConnected) Disconnect();
    if (failure) std::rethrow_exception(failure);
}

bool TZDBDatabase::TableExists(const std::string& tableName) {
    // Unlike GetTableNames, this leaves the connection it made open.
    if (!Connected()) Connect();
    return handle_->TableExists(tableName);
}

// --- data sets -------------------------------------------------------------------------

void TZDBDatabase::AddDataSet(IZDBDatabaseUser* dataSet) {
    std::lock_guard guard(context_.SessionsLock);
    // Adding the same data set twice registers it only once.
    if (std::find(dataSets_.begin(), dataSets_.end(), dataSet) == dataSets_.end())
        dataSets_.push_back(dataSet);
}

void TZDBDatabase::RemoveDataSet(IZDBDatabaseUser* dataSet) {
    std::lock_guard guard(context_.SessionsLock);
    std::erase(dataSets_, dataSet);
}

} // namespace zdb
