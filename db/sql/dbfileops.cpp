#include "db/sql/dbfileops.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <utility>
#include <vector>

#include "db/base/errors.h"
#include "db/base/uniquename.h"
#include "db/sql/dbtable.h"
#include "db/sql/localcursor.h"
#include "db/sql/localsession.h"
#include "db/storage/diskdatabase.h"
#include "db/storage/diskpagemanager.h"
#include "db/storage/disktabledata.h"
#include "db/storage/journal.h"
#include "platform/kernel/files.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// Puts a database's Exclusive and SilentMode settings back when it goes.
class DatabaseModeGuard {
public:
    explicit DatabaseModeGuard(TZDBDatabase& db)
        : db_(db), exclusive_(db.Exclusive), silent_(db.SilentMode) {}
    ~DatabaseModeGuard() {
        db_.Exclusive = exclusive_;
        db_.SilentMode = silent_;
    }
    DatabaseModeGuard(const DatabaseModeGuard&) = delete;
    DatabaseModeGuard& operator=(const DatabaseModeGuard&) = delete;

private:
    TZDBDatabase& db_;
    bool exclusive_;
    bool silent_;
};

void prepareWholeDatabase(TZDBDatabase& database) {
    database.CheckDatabaseName();
    database.SetSession(true);
    database.CheckNotOpen();
}

const char* const OpenDatabaseRefusal = "Cannot perform this operation on an open database";

// Whether somebody else (another process, or another connection of this one) has the file at
// path open. When nobody has, hold gets the file opened unshared: nobody opens it while it is held.
bool heldElsewhere(const std::string& path, std::unique_ptr<plat::File>* hold = nullptr) {
    int error = 0;
    auto file =
        plat::File::TryOpen(path, plat::AccessRead, plat::ShareNone, plat::FileCreate::OpenExisting, error);
    if (hold) *hold = std::move(file);
    return error == plat::ErrorSharingViolation;
}

TZDBDiskDatabaseData* diskData(TZDBDatabase& database) {
    return database.Handle() ? dynamic_cast<TZDBDiskDatabaseData*>(database.Handle()->DatabaseData) : nullptr;
}

// What the repairing opens of tables noted since the last call; Lost is set when they lost
// records.
std::string takeRepairLog(TZDBDatabase& database, bool& lost) {
    TZDBDiskDatabaseData* data = diskData(database);
    if (!data) return {};
    TZDBDatabaseLock lock(*data);
    lost = std::exchange(data->RepairLostRecords, false) || lost;
    return std::exchange(data->RepairLog, std::string());
}

// Every row of the table found on its readable record pages, without the record page index:
// the bookmarks of the rows a repair copies one by one when the table cannot be copied whole.
std::vector<plat::Bookmark> readableRows(TZDBTable& table, std::string& log) {
    std::vector<plat::Bookmark> rows;
    TZDBLocalCursor* cursor = table.Handle();
    auto* data = cursor ? dynamic_cast<TZDBDiskTableData*>(cursor->TableData) : nullptr;
    if (!data) return rows;
    TZDBTableDataLock lock(*data);
    TZDBDiskRecordManager& records = data->Records();
    for (const TZDBRecordID& id : records.ScanRecords(cursor->SessionID()))
        rows.push_back(plat::Bookmark{uint32_t(id.PageNo), id.Slot});
    for (const std::string& note : records.RepairNotes)
        log += plat::Format("Table '%s': %s; its records are lost\r\n", {table.TableName(), note});
    return rows;
}

// The name of the copy a repair makes of file: beside it, under its name with ".tmp" added. Where
// that name with a journal's suffix would be longer than the folder lets a name be, the file's
// name is cut (at a character) and marked with '~' so that it fits and is not the file's own.
std::string repairCopyName(const std::string& file) {
    const std::string plain = file + ".tmp";
    const std::filesystem::path path(file);
    const std::string name = path.filename().string();
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    const size_t suffixes = std::strlen(".tmp") + TZDBJournal::PathFor("").size();
    if (longest <= 0 || name.size() + suffixes <= size_t(longest) || size_t(longest) <= suffixes + 1)
        return plain;
    size_t keep = size_t(longest) - suffixes - 1;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    std::string cut = name.substr(0, keep) + "~.tmp";
    if (cut == name) cut[keep] = '_';
    return (path.parent_path() / cut).string();
}

} // namespace

bool CopyDatabase(TZDBDatabase& database, const std::string& targetFileName, std::string& log,
                  bool repairMode, const TZDBDatabaseProgress& progress,
                  const TZDBCopyTargetSettings* targetSettings, bool* rowsLost) {
    prepareWholeDatabase(database);
    bool lost = false;
    if (rowsLost) *rowsLost = false;
    log.clear();
    DatabaseModeGuard modes(database);
    database.Exclusive = true;
    database.SilentMode = true;
    database.Connect();
    // Without settings of its own the copy is made as the file is: what connecting read back of
    // it, and its password only where the file is enciphered.
    TZDBCopyTargetSettings own;
    if (!targetSettings) {
        own.MaxConnections = database.MaxConnections;
        own.PagesPerExtent = database.PagesPerExtent;
        own.PageSize = database.PageSize;
        own.CryptoAlgorithm = database.CryptoAlgorithm;
        TZDBDiskDatabaseData* data = diskData(database);
        if (data && data->DiskPageManager() && data->DiskPageManager()->IsEncrypted())
            own.Password = database.Password;
        targetSettings = &own;
    }
    TZDBDatabase target(database.Session());
    target.SetDatabaseName(MakeUniqueName("TempDatabase"));
    target.SetDatabaseFileName(targetFileName);
    target.Password = targetSettings->Password;
    target.CryptoAlgorithm = targetSettings->CryptoAlgorithm;
    target.PageSize = targetSettings->PageSize;
    target.PagesPerExtent = targetSettings->PagesPerExtent;
    target.MaxConnections = targetSettings->MaxConnections;
    target.ConfigureSession = database.ConfigureSession;
    target.SilentMode = true;
    try {
        target.CreateDatabase();
        target.Connect();
    } catch (const std::exception& e) {
        database.Disconnect();
        const std::string text = plat::Format("Create database error: '%s'", {std::string(e.what())});
        log += text;
        if (!repairMode) throw EZDBException(30449, text);
        return false;
    }

    // A plain copy that fails or is stopped takes its file away: what was written of it opens
    // as a database of its own, and would pass for a whole copy. (A repair removes its own.)
    const auto dropTarget = [&] {
        if (repairMode) return;
        try {
            target.Disconnect();
        } catch (...) {
        }
        std::error_code ec;
        std::filesystem::remove(targetFileName, ec);
        std::filesystem::remove(JournalPathFor(targetFileName), ec);
    };

    database.Handle()->SetSkipPageCheck(true);
    bool stopped = false;
    // Whether a write of the copy failed (a full disk, a file size limit): the rows that went
    // missing then are missing from the copy only, and the copy goes no further.
    const auto targetFailed = [&] {
        TZDBDiskDatabaseData* data = diskData(target);
        if (!data) return false;
        TZDBDatabaseLock lock(*data);
        return data->DiskPageManager() && data->DiskPageManager()->WriteFailures() > 0;
    };
    // A table that cannot be copied whole: every row its readable pages hold, one by one.
    const auto salvage = [&](TZDBTable& table, const std::string& name) {
        try {
            if (table.Active()) table.Close();
            try {
                table.CheckTable();
            } catch (const std::exception&) {
                // The rows are read without the table's own bookkeeping.
            }
            takeRepairLog(database, lost);
            table.Open();
            std::string tableLog;
            const std::vector<plat::Bookmark> rows = readableRows(table, tableLog);
            if (!tableLog.empty()) lost = true;
            if (!table.copyTableTo(&target, name, tableLog, true, &rows) && !stopped) lost = true;
            table.Close();
            log += plat::Format("Table '%s' was recovered row by row: %d rows found\r\n",
                                {name, int64_t(rows.size())}) +
                   tableLog;
        } catch (const std::exception& e) {
            lost = true;
            log += plat::Format("Table '%s' could not be recovered: '%s'\r\n", {name, std::string(e.what())});
        }
    };
    try {
        plat::TStringList names;
        database.GetTableNames(names);
        const int n = names.Count();
        for (int i = 0; i < n && !stopped && !targetFailed(); ++i) {
            TZDBTable table;
            table.SetSessionName(database.SessionName());
            table.SetDatabaseName(database.DatabaseName());
            table.SetTableName(names[i]);
            const int from = i * 100 / n, to = (i + 1) * 100 / n;
            // The copy's own routines report; the table shows nothing of its own.
            table.BeforeCopy = [](TZDBTable&) {};
            table.AfterCopy = [](TZDBTable&) {};
            table.OnCopyProgress = [&](TZDBTable&, int percent, bool& proceed) {
                if (progress) progress(from + (to - from) * percent / 100, proceed);
                if (!proceed) stopped = true;
            };
            try {
                if (repairMode) table.CheckTable();
                table.Open();
                table.Close();
                std::string tableLog;
                if (!table.copyTableTo(&target, names[i], tableLog, false) && !stopped) lost = true;
                log += takeRepairLog(database, lost) + tableLog;
                if (!repairMode && !tableLog.empty())
                    throw EZDBException(20199, TZDBTable::LogExcerpt(tableLog));
            } catch (const std::exception& e) {
                const std::string text = plat::Format("Problem occured while copying table '%s': '%s'",
                                                      {names[i], std::string(e.what())});
                log += takeRepairLog(database, lost) + text + "\r\n";
                if (!repairMode) throw EZDBException(20199, text);
                if (!stopped) salvage(table, names[i]);
            }
        }
    } catch (...) {
        try {
            database.Handle()->SetSkipPageCheck(false);
            database.Disconnect();
        } catch (...) {
        }
        dropTarget();
        throw;
    }
    database.Handle()->SetSkipPageCheck(false);
    database.Disconnect();
    if (stopped) {
        dropTarget();
        return false;
    }
    if (targetFailed()) {
        // Never a copy to take the original's place, nor one to be taken for whole.
        const std::string text = plat::Format("Cannot write the copy '%s' whole", {targetFileName});
        log = text + "\r\n" + TZDBTable::LogExcerpt(log);
        dropTarget();
        if (!repairMode) throw EZDBException(20199, text);
        return false;
    }
    bool proceed = true;
    if (progress) progress(100, proceed);
    target.Disconnect();
    TruncateDatabase(target);
    if (rowsLost) *rowsLost = lost;
    return repairMode || log.empty();
}

bool RepairDatabaseFile(TZDBDatabase& database, std::string& errorText,
                        const TZDBDatabaseProgress& progress) {
    errorText.clear();
    const std::string file = database.DatabaseFileName();
    const std::string temporary = repairCopyName(file);
    // The file is replaced: not while anybody else has it open, who would go on writing into the
    // backup. Asked before the copy too, which would miss what is written meanwhile.
    if (heldElsewhere(file)) {
        errorText = OpenDatabaseRefusal;
        return false;
    }
    std::error_code ec;
    std::filesystem::remove(temporary, ec);
    std::string log;
    bool copied = false, lost = false;
    try {
        copied = CopyDatabase(database, temporary, log, true, progress, nullptr, &lost);
    } catch (const std::exception& e) {
        errorText = e.what();
    }
    if (!copied) {
        if (errorText.empty()) errorText = log.empty() ? "Unknown error" : log;
        std::filesystem::remove(temporary, ec);
        return false;
    }
    std::unique_ptr<plat::File> held;
    if (heldElsewhere(file, &held)) {
        errorText = OpenDatabaseRefusal;
        std::filesystem::remove(temporary, ec);
        return false;
    }
    // Whatever the copy could not keep is told, also when it went through.
    errorText = log;
    // The original stays as the backup until the copy has its name; a crash in between leaves
    // one of the two under a name the user finds.
    if (std::rename(file.c_str(), (file + ".bak").c_str()) != 0 ||
        std::rename(temporary.c_str(), file.c_str()) != 0) {
        errorText = "Cannot replace the database file '" + file + "' by its repaired copy";
        if (!std::filesystem::exists(file, ec)) std::rename((file + ".bak").c_str(), file.c_str());
        // With the original back under its name the copy is of no more use.
        if (std::filesystem::exists(file, ec)) std::filesystem::remove(temporary, ec);
        return false;
    }
    // A journal beside the name belongs to the original (kept as the backup); it must not be
    // taken for one of the copy's.
    std::filesystem::remove(TZDBJournal::PathFor(file), ec);
    // The copy is the best there is, but a repair that lost rows did not succeed.
    return !lost;
}

void TruncateDatabase(TZDBDatabase& database) {
    prepareWholeDatabase(database);
    DatabaseModeGuard modes(database);
    database.Exclusive = true;
    database.Connect();
    try {
        database.Handle()->TruncateFile();
    } catch (...) {
        database.Disconnect();
        throw;
    }
    database.Disconnect();
}

std::string JournalPathFor(const std::string& databaseFileName) {
    return TZDBJournal::PathFor(databaseFileName);
}

bool EmptyOrDatabaseFile(const std::string& path) {
    constexpr size_t SignatureSize = sizeof DatabaseSignature - 1;
    char head[SignatureSize] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    return n == 0 || (n == ssize_t(sizeof head) && std::memcmp(head, DatabaseSignature, sizeof head) == 0);
}

bool DeleteDatabase(TZDBDatabase& database) {
    prepareWholeDatabase(database);
    std::error_code ec;
    if (!std::filesystem::exists(database.DatabaseFileName(), ec)) return false;
    bool shared = false;
    {
        // Another connection of this process shares the file's database data.
        DatabaseModeGuard modes(database);
        database.Exclusive = true;
        database.SilentMode = true;
        try {
            database.Connect();
            shared = database.Handle()->DatabaseData->SessionCount() > 1;
        } catch (const std::exception&) {
            // A file that does not open (enciphered with a password not given, damaged, no
            // database at all) is not therefore open elsewhere: whether anybody holds it is
            // for the file itself to tell, below.
        }
        database.Disconnect();
    }
    // Another process that has the file open is no connection of the database (an exclusive
    // connection beside it is a read-only one): the file itself tells.
    std::unique_ptr<plat::File> held;
    if (shared || heldElsewhere(database.DatabaseFileName(), &held)) plat::DatabaseError(OpenDatabaseRefusal);
    const bool removed = std::filesystem::remove(database.DatabaseFileName(), ec);
    if (removed) std::filesystem::remove(TZDBJournal::PathFor(database.DatabaseFileName()), ec);
    return removed;
}

} // namespace zdb
