#include "engine/dbtestdatabase.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "db/sql/dbfileops.h"
#include "engine/dbconfigmodule.h"
#include "engine/dbreportreaders.h"
#include "engine/dbtablemodule.h"
#include "engine/globals.h"
#include "engine/msgs.h"
#include "platform/kernel/exception.h"
#include "platform/kernel/files.h"
#include "platform/kernel/strings.h"

namespace ot {

namespace {

const char* const kConfigModule = "DBConfigModule";
const char* const kTableModule = "DBTableModule";

// The page size and the connection slots of a new test database file.
constexpr int32_t kTestDatabasePageSize = 8192;
constexpr int32_t kTestDatabaseConnections = 2;

std::string FullPath(const std::string& path) {
    std::error_code ec;
    const auto full = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    return ec ? path : full.string();
}

// Whether this process may write the file or folder (its effective user; a read-only
// file system counts as no permission).
bool MayWrite(const std::string& path) {
    return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// Why the test database at path cannot be written here, in the user's words; empty when it
// can. inUse: another program holds it (the engine opened it read-only, or it could not be
// had alone).
std::string WriteRefusal(const std::string& path, bool inUse) {
    const std::string notHere = ", so it cannot be opened here.\r\n";
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && !MayWrite(path))
        return "You have no permission to write the test database \"" + path + "\"" + notHere +
               "Ask for permission to write it, or copy it into a folder of your own and open the copy.";
    // Every change writes a journal file beside the database.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (std::filesystem::is_directory(folder, ec) && !MayWrite(folder))
        return "You have no permission to write in the folder \"" + folder + "\" of the test database \"" +
               path + "\"" + notHere +
               "Ask for permission to write there, or copy the file into a folder of your own and open the "
               "copy.";
    if (inUse)
        return "The test database \"" + path +
               "\" is in use by another program (another copy of OrbisTarnel Link Test, for example)" +
               notHere + "Close it there, or end that program, and open it again.";
    return {};
}

// The file at path opened for this process alone, so that nobody opens it while it is
// replaced; null when there is none, or when another program (or another connection of this
// one) has it open: then inUse is set. Raises when it cannot be opened otherwise (a folder).
std::unique_ptr<plat::File> HoldAlone(const std::string& path, bool& inUse) {
    inUse = false;
    int error = 0;
    auto file =
        plat::File::TryOpen(path, plat::AccessRead, plat::ShareNone, plat::FileCreate::OpenExisting, error);
    if (file || error == plat::ErrorFileNotFound || error == plat::ErrorPathNotFound) return file;
    if (error == plat::ErrorSharingViolation) {
        inUse = true;
        return nullptr;
    }
    throw plat::Exception("Cannot create file \"" + path + "\": " + plat::SysErrorMessage(error));
}

// A new database file is made under a passing name beside its place and put in place when it
// is whole, so that a New cut short leaves the old file or the new one, never half of one.
// The name is hidden, is no .zdb and names the process that makes the file.
// The journal beside a file is named by the database; its suffix is the journal name of "".
const std::string kJournalSuffix = zdb::JournalPathFor("");

std::string PassingPrefix(const std::string& full) {
    const std::filesystem::path p(full);
    return "." + p.filename().string() + "-new-";
}

std::string PassingName(const std::string& full) {
    return (std::filesystem::path(full).parent_path() / PassingPrefix(full)).string() +
           std::to_string(getpid());
}

// Deletes a passing file (unless somebody has it open) and then its journal.
void DeletePassing(const std::string& made) {
    std::error_code ec;
    if (plat::DeleteFile(made) || !std::filesystem::exists(made, ec))
        std::filesystem::remove(zdb::JournalPathFor(made), ec);
}

// Deletes what a New of the file at full cut short left beside it: the passing files and their
// journals of processes that have ended. One that a running process is still making is its own.
void DeleteLeftPassingFiles(const std::string& full) {
    const std::filesystem::path folder = std::filesystem::path(full).parent_path();
    const std::string prefix = PassingPrefix(full);
    std::vector<std::string> left;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string maker = name.substr(prefix.size());
        if (maker.ends_with(kJournalSuffix)) maker.resize(maker.size() - kJournalSuffix.size());
        if (maker.empty() || maker.size() > 9 || maker.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = pid_t(std::stol(maker));
        if (pid != getpid() && (kill(pid, 0) == 0 || errno == EPERM)) continue;
        left.push_back((folder / name).string());
    }
    for (std::string made : left) {
        if (made.ends_with(kJournalSuffix)) made.resize(made.size() - kJournalSuffix.size());
        DeletePassing(made);
    }
}

// Puts the whole file made at made in the place of full. A file there is replaced only while
// this process has it alone (with its journal, which belongs to it); raises the refusal when
// another program holds it.
void PutInPlace(const std::string& made, const std::string& full) {
    for (int tries = 0; tries < 3; ++tries) {
        bool inUse = false;
        const std::unique_ptr<plat::File> old = HoldAlone(full, inUse);
        if (inUse) throw plat::Exception(WriteRefusal(full, true));
        if (old) {
            std::error_code ec;
            std::filesystem::remove(zdb::JournalPathFor(full), ec);
            if (::rename(made.c_str(), full.c_str()) != 0)
                throw plat::Exception("Cannot create file \"" + full + "\": " + std::strerror(errno));
            return;
        }
        if (plat::RenameFile(made, full)) return;
        // Another file took the place meanwhile: it is replaced as above, or refused.
        if (plat::GetLastError() != plat::ErrorAlreadyExists)
            throw plat::Exception("Cannot create file \"" + full +
                                  "\": " + plat::SysErrorMessage(plat::GetLastError()));
    }
    throw plat::Exception(WriteRefusal(full, true));
}

} // namespace

DBTestDatabase::DBTestDatabase() {
    db_.ConfigureSession = [this](zdb::TZDBLocalSession& s) {
        if (ConfigureSession) ConfigureSession(s);
    };
}

DBTestDatabase::~DBTestDatabase() {
    Disconnect();
}

void DBTestDatabase::TakeDatabaseName() {
    // The setting is read when a file is taken up, so that it may change while no file is
    // connected (the program directory is known only after start-up).
    db_.SetDatabaseName(Globals().DatabaseName);
}

void DBTestDatabase::FreeModules() {
    if (store_) store_->CloseAndFree();
    store_.reset();
}

void DBTestDatabase::CreateDatabase(const std::string& path) {
    const std::string full = FullPath(path);
    if (Connected() && full == path_)
        throw plat::Exception("Cannot perform this operation on an open database");
    Disconnect();
    TakeDatabaseName();
    // Nothing is replaced that may not be written here or that another program holds.
    if (const std::string refusal = WriteRefusal(full, false); !refusal.empty())
        throw plat::Exception(refusal);
    bool inUse = false;
    HoldAlone(full, inUse);
    if (inUse) throw plat::Exception(WriteRefusal(full, true));
    DeleteLeftPassingFiles(full);
    const std::string made = PassingName(full);
    db_.SetDatabaseFileName(made);
    // These are read back from every file connected, so they are set for each new one: a file
    // last opened read-only (held elsewhere) would otherwise have the new one made and opened
    // read-only too.
    db_.PageSize = kTestDatabasePageSize;
    db_.MaxConnections = kTestDatabaseConnections;
    db_.ReadOnly = false;
    try {
        db_.CreateDatabase();
        PutInPlace(made, full);
    } catch (...) {
        DeletePassing(made);
        throw;
    }
    db_.SetDatabaseFileName(full);
    path_ = full;
    db_.Connect();
}

void DBTestDatabase::DeleteDatabase() {
    Disconnect();
    if (path_.empty()) return;
    std::error_code ec;
    if (!plat::DeleteFile(path_) && std::filesystem::exists(path_, ec))
        throw plat::Exception("Cannot delete file \"" + path_ +
                              "\": " + plat::SysErrorMessage(plat::GetLastError()));
    std::filesystem::remove(zdb::JournalPathFor(path_), ec);
}

void DBTestDatabase::Connect(const std::string& path) {
    const std::string full = FullPath(path);
    if (!Connected() || full != path_) {
        Disconnect();
        std::error_code ec;
        if (!std::filesystem::is_regular_file(full, ec))
            throw plat::Exception("Database file \"" + full + "\" not found");
        TakeDatabaseName();
        db_.SetDatabaseFileName(full);
        path_ = full;
        // Asked for writing every time: the component keeps how the engine opened the last file.
        db_.ReadOnly = false;
        try {
            db_.Connect();
        } catch (const std::exception& e) {
            // A file the engine cannot read as a database at all (a text file, a truncated one).
            throw plat::Exception("The file \"" + full +
                                  "\" is not a test database or cannot be opened:\r\n" + e.what());
        }
    }
    if (!HoldsTestTables()) {
        db_.Disconnect();
        throw plat::Exception("The file \"" + full + "\" is not a test database");
    }
    // Nothing is offered on a file whose every change would fail.
    if (const std::string refusal = WriteRefusal(full, db_.ReadOnly); !refusal.empty()) {
        db_.Disconnect();
        throw plat::Exception(refusal);
    }
    // What a new test or a new database cut short left out is made now, also for the file
    // already connected: an emptying that failed in this session leaves the same.
    FreeModules();
    std::vector<std::string> done;
    try {
        done = TDBTableModule().CompleteTables(db_.DatabaseName());
    } catch (const std::exception& e) {
        db_.Disconnect();
        throw plat::Exception("The test database \"" + full +
                              "\" is incomplete and could not be repaired:\r\n" + e.what());
    }
    if (done.empty()) return;
    std::string text = "The test database \"" + full +
                       "\" was incomplete, as a new test or a new database that was cut short leaves it, "
                       "and has been repaired:";
    for (const std::string& line : done)
        text += "\r\n" + line;
    text += "\r\nThe configuration rows were kept as they were.";
    ShowErrorMsgText(4, text);
}

bool DBTestDatabase::HoldsTestTables() {
    // A database with none of the test tables is one: a new database cut short before its
    // first table was made.
    plat::TStringList names;
    try {
        db_.GetTableNames(names);
    } catch (const std::exception&) {
        return false;
    }
    if (names.Count() == 0) return true;
    for (int i = 0; i < names.Count(); ++i)
        for (const SchemaTable& table : TestDatabaseSchema())
            if (plat::SameText(names[i], table.name)) return true;
    return false;
}

void DBTestDatabase::Disconnect() {
    FreeModules();
    if (db_.Connected()) db_.Disconnect();
}

void DBTestDatabase::CheckConnected(const char* function) const {
    if (!Connected()) throw plat::Exception(std::string("No database is connected (") + function + ")");
}

TDBProcessModule& DBTestDatabase::Store(const char* function) {
    CheckConnected(function);
    if (!store_) store_ = std::make_unique<TDBProcessModule>(display_, db_.DatabaseName());
    return *store_;
}

bool DBTestDatabase::CreateTables() {
    FreeModules();
    return Reachable(kTableModule, "CreateTables") && TDBTableModule().CreateTables(db_.DatabaseName());
}

bool DBTestDatabase::ClearProcessingTables() {
    FreeModules();
    return Reachable(kTableModule, "ClearProcessingTables") && TDBTableModule().ClearProcessingTables();
}

bool DBTestDatabase::Reachable(const char* module, const char* function) const {
    // A data set would connect the component again by itself; nothing is read or written
    // once the file is let go.
    if (Connected()) {
        // Another module is about to read or write: the run's posts are committed first.
        if (store_) store_->CommitPosts();
        return true;
    }
    ShowModuleError(0, "No database is connected", module, function);
    return false;
}

std::string DBTestDatabase::CheckExistingState() {
    if (!Reachable(kConfigModule, "CheckExistingState")) return {};
    return TDBConfigModule(db_.DatabaseName()).CheckExistingState();
}

bool DBTestDatabase::LoadExistingConfig(ConfigItems& items) {
    return Reachable(kConfigModule, "LoadExistingConfig") &&
           TDBConfigModule(db_.DatabaseName()).LoadExistingConfig(items);
}

bool DBTestDatabase::CreateNewConfig(const ConfigItems& items) {
    return Reachable(kConfigModule, "CreateNewConfig") &&
           TDBConfigModule(db_.DatabaseName()).CreateNewConfig(items);
}

bool DBTestDatabase::UpdateState(const std::string& state) {
    return Reachable(kConfigModule, "UpdateState") && TDBConfigModule(db_.DatabaseName()).UpdateState(state);
}

bool DBTestDatabase::LoadAddedExcludes(TCFGDataModule& runData) {
    return Reachable(kConfigModule, "LoadAddedExcludes") &&
           TDBConfigModule(db_.DatabaseName()).LoadAddedExcludes(runData);
}

bool DBTestDatabase::LoadAddedIDPW(TCFGDataModule& runData) {
    return Reachable(kConfigModule, "LoadAddedIDPW") &&
           TDBConfigModule(db_.DatabaseName()).LoadAddedIDPW(runData);
}

bool DBTestDatabase::SetStartStopTime(const std::string& key) {
    return Reachable("DBProcessModule", "SetStartStopTime") &&
           Store("SetStartStopTime").SetStartStopTime(key);
}

void DBTestDatabase::SetRunDisplay(IRunDisplay* display) {
    display_ = display;
    if (store_) store_->SetDisplay(display);
}

ITestStore& DBTestDatabase::RunStore() {
    return Store("RunStore");
}

IRunDataStore& DBTestDatabase::LoadStore() {
    return Store("LoadStore");
}

ReportReadersFactory DBTestDatabase::ReportReaders() {
    CheckConnected("ReportReaders");
    if (store_) store_->CommitPosts();
    const std::string name = db_.DatabaseName();
    return [name]() -> std::unique_ptr<IReportReaders> { return std::make_unique<TDBReportReaders>(name); };
}

} // namespace ot
