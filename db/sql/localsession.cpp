/*
 * Keeps the process's database data objects and connects local sessions to them. The built-in
 * memory and temporary databases are made lazily and kept, while disk databases are looked up by
 * canonical file path, so every session naming one file shares one object. A disk database leaves
 * the list once FreeIfUnused reports it free. SetActive and CreateDatabase hold the list's mutex
 * for their whole run, so lookup, creation, connection and removal happen as one step.
 */
#include "db/sql/localsession.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "db/base/errors.h"
#include "db/storage/memorytables.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// The process's database data objects. The built-in ones are made on first use and kept
// until the process ends; disk ones live while a session is connected to them.
struct DatabaseList {
    std::mutex lock;
    std::unique_ptr<TZDBDatabaseData> memory;
    std::unique_ptr<TZDBDatabaseData> temporary;
    std::vector<std::unique_ptr<TZDBDiskDatabaseData>> disks;

    // An exact string match, so callers must pass the form CanonicalFileName produces; two
    // spellings of one file would otherwise get two objects.
    TZDBDiskDatabaseData* findDisk(const std::string& canonicalPath) {
        for (const auto& db : disks)
            if (db->DatabaseFileName == canonicalPath) return db.get();
        return nullptr;
    }
    void removeDisk(TZDBDatabaseData* db) {
        std::erase_if(disks, [&](const auto& d) { return d.get() == db; });
    }
    // Runs under the caller's lock; the flag picks the slot, so each built-in kind is made at most
    // once.
    TZDBDatabaseData& builtIn(bool memoryDatabase) {
        auto& slot = memoryDatabase ? memory : temporary;
        if (!slot) {
            if (memoryDatabase)
                slot = std::make_unique<TZDBMemoryDatabaseData>();
            else
                slot = std::make_unique<TZDBTemporaryDatabaseData>();
        }
        return *slot;
    }
};

DatabaseList& databases() {
    // Never destroyed: sessions of static objects may still leave at process exit.
    static auto* list = new DatabaseList;
    return *list;
}

// Only the name is upper-cased, so builtInName must already be upper-case to ever match.
bool namedAs(const std::string& name, const char* builtInName) {
    return plat::UpperCase(name) == builtInName;
}

} // namespace

TZDBDatabaseData& LocalMemoryDatabase() {
    std::lock_guard guard(databases().lock);
    return databases().builtIn(true);
}

TZDBDatabaseData& LocalTemporaryDatabase() {
    std::lock_guard guard(databases().lock);
    return databases().builtIn(false);
}

int32_t LocalDiskDatabaseCount() {
    std::lock_guard guard(databases().lock);
    return int32_t(databases().disks.size());
}

// Exceptions from disconnecting are swallowed because a destructor must not throw.
TZDBLocalSession::~TZDBLocalSession() {
    try {
        SetActive(false);
    } catch (...) {
    }
}

bool TZDBLocalSession::IsMemoryDatabase() const {
    return namedAs(DatabaseName, MemoryDatabaseName);
}

bool TZDBLocalSession::IsTemporaryDatabase() const {
    return namedAs(DatabaseName, TemporaryDatabaseName);
}

std::string TZDBLocalSession::CanonicalFileName() const {
    // The folder of a file that does not exist yet is resolved and the name appended.
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(DatabaseFileName, ec);
    // If the absolute path cannot be formed, the name is used unchanged.
    if (ec) return DatabaseFileName;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    // If weakly_canonical fails, lexical normalization is the fallback, so links are then left
    // unresolved.
    return ec ? path.lexically_normal().string() : canonical.string();
}

TZDBDiskDatabaseData* TZDBLocalSession::disk() const {
    return dynamic_cast<TZDBDiskDatabaseData*>(DatabaseData);
}

void TZDBLocalSession::SetActive(bool active) {
    DatabaseList& list = databases();
    std::lock_guard guard(list.lock);
    // Returns at once when the state already matches, so repeated calls change nothing.
    if (active == IsActive()) return;
    if (!active) {
        TZDBDatabaseData* db = DatabaseData;
        // The failure is kept so the session is detached and the disk entry released even when
        // rollback or disconnect throws; it is rethrown afterwards.
        std::exception_ptr failure;
        try {
            // A disk database rolls an open transaction back through this session; the
            // others are rolled back here.
            if (InTransaction && !disk()) Rollback();
            db->DisconnectSession(this);
        } catch (...) {
            failure = std::current_exception();
        }
        DatabaseData = nullptr;
        InTransaction = 0;
        // Only disk databases are removed; the built-in ones stay for the process.
        if (dynamic_cast<TZDBDiskDatabaseData*>(db) && db->FreeIfUnused()) list.removeDisk(db);
        if (failure) std::rethrow_exception(failure);
        return;
    }

    TZDBDatabaseData* db = nullptr;
    // Marks an object created by this call, so a failed connect always removes it from the list.
    bool made = false;
    if (IsMemoryDatabase() || IsTemporaryDatabase()) {
        db = &list.builtIn(IsMemoryDatabase());
    } else {
        const std::string path = CanonicalFileName();
        db = list.findDisk(path);
        if (!db) {
            auto created = std::make_unique<TZDBDiskDatabaseData>();
            created->DatabaseFileName = path;
            created->Password = Password;
            if (ConfigureDatabase) ConfigureDatabase(*created);
            db = created.get();
            list.disks.push_back(std::move(created));
            made = true;
        }
    }
    try {
        // The file already open here is not shared with whoever does not know its password:
        // a connection of its own would have been refused.
        if (auto* d = dynamic_cast<TZDBDiskDatabaseData*>(db); d && !made) {
            // The database lock is held while the open state and password are read.
            TZDBDatabaseLock lock(*d);
            if (d->IsOpen() && d->DiskPageManager()->IsEncrypted() &&
                d->GetPassword().Password != Password.Password)
                throw EZDBException(30445, "Cannot open database because incorrect password");
        }
        db->ConnectSession(this);
    } catch (...) {
        // Nothing of a failed connection stays in the list.
        if (made || (dynamic_cast<TZDBDiskDatabaseData*>(db) && db->FreeIfUnused())) list.removeDisk(db);
        throw;
    }
    // Set only after ConnectSession has returned.
    DatabaseData = db;
    // The session's own settings are overwritten by those of the shared disk database, so a later
    // session takes the settings the database was opened with.
    if (TZDBDiskDatabaseData* d = disk()) {
        MultiUser = d->MultiUser;
        Password = d->Password;
        MaxConnections = d->MaxConnections;
        PageSize = d->PageSize;
        PagesPerExtent = d->PagesPerExtent;
    } else {
        MultiUser = db->MultiUser;
    }
}

bool TZDBLocalSession::GetSkipPageCheck() const {
    TZDBDiskDatabaseData* d = disk();
    return d && d->GetSkipPageCheck();
}

void TZDBLocalSession::SetSkipPageCheck(bool skip) {
    if (TZDBDiskDatabaseData* d = disk()) d->SetSkipPageCheck(skip);
}

void TZDBLocalSession::CreateDatabase() {
    DatabaseList& list = databases();
    std::lock_guard guard(list.lock);
    // Memory and temporary names are always refused here, and so is a disk file that is already in
    // the list.
    const bool open = IsMemoryDatabase() || IsTemporaryDatabase() || list.findDisk(CanonicalFileName());
    if (open) throw EZDBException(20092, "Cannot create database. Database is already open");
    // A local object outside the list; it only creates the file and is destroyed on return.
    TZDBDiskDatabaseData db;
    db.DatabaseFileName = CanonicalFileName();
    db.Password = Password;
    db.MaxConnections = MaxConnections;
    db.PageSize = PageSize;
    db.PagesPerExtent = PagesPerExtent;
    if (ConfigureDatabase) ConfigureDatabase(db);
    db.CreateDatabase();
}

TZDBDatabaseData* TZDBLocalSession::GetDatabaseData() {
    // Connects on first use, so a database call can raise connection errors.
    if (!IsActive()) SetActive(true);
    return DatabaseData;
}

bool TZDBLocalSession::TableExists(const std::string& tableName) {
    return GetDatabaseData()->TableExists(tableName);
}

void TZDBLocalSession::checkInTransaction() const {
    if (!InTransaction)
        throw EZDBException(20229, "Database is not in transaction. Cannot perform operation");
}

void TZDBLocalSession::Commit(bool flushAfterCommit) {
    checkInTransaction();
    GetDatabaseData()->Commit(SessionID, flushAfterCommit);
    // Cleared only after the commit returns; if it throws, the session is still in its
    // transaction.
    InTransaction = 0;
}

void TZDBLocalSession::Rollback() {
    checkInTransaction();
    // Cleared first: a disk database rolls a leaving session back through this call.
    InTransaction = 0;
    GetDatabaseData()->Rollback(SessionID);
}

void TZDBLocalSession::TruncateFile() {
    // Does nothing for the memory and temporary databases.
    if (TZDBDiskDatabaseData* d = disk()) d->TruncateFile();
}

} // namespace zdb
