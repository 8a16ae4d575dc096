#include "engine/dbtestdatabase.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "engine/dbconfigmodule.h"
#include "engine/dbreportreaders.h"
#include "engine/dbtablemodule.h"
#include "engine/globals.h"
#include "engine/msgs.h"
#include "platform/kernel/exception.h"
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

// Why the connected test database at path cannot be changed here, in the user's words;
// empty when it can. engineReadOnly: the engine opened the file read-only.
std::string WriteRefusal(const std::string& path, bool engineReadOnly) {
    const std::string notHere = ", so it cannot be opened here.\r\n";
    if (!MayWrite(path))
        return "You have no permission to write the test database \"" + path + "\"" + notHere +
               "Ask for permission to write it, or copy it into a folder of your own and open the copy.";
    // Every change writes a journal file beside the database.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (!MayWrite(folder))
        return "You have no permission to write in the folder \"" + folder + "\" of the test database \"" +
               path + "\"" + notHere +
               "Ask for permission to write there, or copy the file into a folder of your own and open the "
               "copy.";
    if (engineReadOnly)
        return "The test database \"" + path +
               "\" is in use by another program (another copy of OrbisTarnel Link Test, for example)" +
               notHere + "Close it there, or end that program, and open it again.";
    return {};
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
    std::error_code ec;
    TakeDatabaseName();
    std::filesystem::remove(full, ec);
    if (ec) throw plat::Exception("Cannot create file \"" + full + "\": " + ec.message());
    db_.SetDatabaseFileName(full);
    // Both are read back from every file connected, so they are set for each new one.
    db_.PageSize = kTestDatabasePageSize;
    db_.MaxConnections = kTestDatabaseConnections;
    db_.CreateDatabase();
    path_ = full;
    db_.Connect();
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
