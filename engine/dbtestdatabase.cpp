#include "engine/dbtestdatabase.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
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
// The name is hidden, is no .zdb, and names the file (as much of its name as leaves room for
// the passing file's journal) and the process that makes it: ".NAME-new-NUMBER".
// The journal beside a file is named by the database; its suffix is the journal name of "".
const std::string kJournalSuffix = zdb::JournalPathFor("");
const std::string kPassingMark = "-new-";

// The longest name a file of the folder may have.
size_t LongestName(const std::string& folder) {
    const long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
    return longest > 0 ? size_t(longest) : 255;
}

std::string PassingName(const std::string& full) {
    const std::filesystem::path p(full);
    const std::string folder = p.parent_path().string();
    const std::string maker = kPassingMark + std::to_string(getpid());
    const size_t longest = LongestName(folder), taken = kJournalSuffix.size() + 1 + maker.size();
    const size_t room = longest > taken + 1 ? longest - taken : 1;
    return (p.parent_path() / ("." + std::string(plat::CutUTF8(p.filename().string(), room)) + maker))
        .string();
}

// The number of the process that makes the passing file (or its journal) named name; 0 when
// the name is none of a passing file's.
pid_t PassingMaker(std::string name) {
    if (name.ends_with(kJournalSuffix)) name.resize(name.size() - kJournalSuffix.size());
    const size_t mark = name.rfind(kPassingMark);
    if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark < 2) return 0;
    const std::string number = name.substr(mark + kPassingMark.size());
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return pid_t(std::stol(number));
}

// While a process makes a file under a passing name it holds a read lock on the byte of its
// number in the folder (a lock of the folder's own, on no file): a passing file whose number
// has no such lock was left by a maker that has ended, whoever has that number now.
class MakerMark {
public:
    // Marks this process as a maker in folder; where the folder takes no locks nothing is marked.
    explicit MakerMark(const std::string& folder) : dir_(OpenFolder(folder)) {
        struct flock mark = Byte(F_RDLCK, getpid());
        if (dir_ >= 0 && fcntl(dir_, F_OFD_SETLK, &mark) != 0) {
            ::close(dir_);
            dir_ = -1;
        }
    }
    ~MakerMark() {
        if (dir_ >= 0) ::close(dir_); // the lock goes with it
    }
    MakerMark(const MakerMark&) = delete;
    MakerMark& operator=(const MakerMark&) = delete;

    // Whether the maker of number pid is still making a file in the folder: its mark is held
    // (this process's own is not seen through its own mark), or where the folder's locks cannot
    // be read, a process of that number lives.
    static bool Running(int dir, pid_t pid) {
        struct flock held = Byte(F_WRLCK, pid);
        if (dir >= 0 && fcntl(dir, F_OFD_GETLK, &held) == 0) return held.l_type != F_UNLCK;
        return pid != getpid() && (kill(pid, 0) == 0 || errno == EPERM);
    }
    int Folder() const { return dir_; }

    static int OpenFolder(const std::string& folder) {
        return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }

private:
    static struct flock Byte(short type, pid_t pid) {
        struct flock range {};
        range.l_type = type;
        range.l_whence = SEEK_SET;
        range.l_start = off_t(pid);
        range.l_len = 1;
        return range;
    }
    int dir_;
};

// Deletes a passing file (unless somebody has it open) and then its journal.
void DeletePassing(const std::string& made) {
    std::error_code ec;
    if (plat::DeleteFile(made) || !std::filesystem::exists(made, ec))
        std::filesystem::remove(zdb::JournalPathFor(made), ec);
}

// Deletes what a New cut short left in folder: the passing files and their journals of makers
// that have ended, whatever the file they made. One that a running maker is still making is
// its own. dir: the folder open as the maker's mark holds it, or -1.
void DeleteLeftPassingFiles(const std::filesystem::path& folder, int dir) {
    const int own = dir;
    if (dir < 0) dir = MakerMark::OpenFolder(folder.string());
    std::vector<std::string> left;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const pid_t maker = PassingMaker(name);
        if (maker > 0 && !MakerMark::Running(dir, maker)) left.push_back((folder / name).string());
    }
    if (dir >= 0 && dir != own) ::close(dir);
    for (const std::string& path : left) {
        if (path.ends_with(kJournalSuffix)) {
            // A journal goes with its file, or alone when that file is gone.
            const std::string made = path.substr(0, path.size() - kJournalSuffix.size());
            if (!std::filesystem::exists(made, ec)) std::filesystem::remove(path, ec);
        } else if (zdb::EmptyOrDatabaseFile(path)) {
            // Anything else under a passing file's name is not this program's and is left alone.
            DeletePassing(path);
        }
    }
}

// The text of a failed New with the passing file it made named as the file the user chose.
std::string NamingTheChosenFile(const std::string& text, const std::string& made, const std::string& full) {
    const std::string said = plat::StringReplaceAll(text, made, full);
    return plat::StringReplaceAll(said, std::filesystem::path(made).filename().string(),
                                  std::filesystem::path(full).filename().string());
}

// Puts the whole file made at made in the place of full. A file there is replaced only while
// this process has it alone (with its journal, which belongs to it); raises the refusal when
// another program holds it. before: called before each step (tests stop the process there).
void PutInPlace(const std::string& made, const std::string& full, const std::function<void()>& before) {
    auto step = [&] {
        if (before) before();
    };
    for (int tries = 0; tries < 3; ++tries) {
        step();
        bool inUse = false;
        const std::unique_ptr<plat::File> old = HoldAlone(full, inUse);
        if (inUse) throw plat::Exception(WriteRefusal(full, true));
        step();
        if (old) {
            // The new file takes the old one's place before the old one's journal goes: until
            // then a commit that the old file's last writer left unfinished is put back from it,
            // and beside the new file it matches nothing and is not applied.
            if (::rename(made.c_str(), full.c_str()) != 0)
                throw plat::Exception("Cannot create file \"" + full + "\": " + std::strerror(errno));
            step();
            std::error_code ec;
            std::filesystem::remove(zdb::JournalPathFor(full), ec);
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
    const std::filesystem::path folder = std::filesystem::path(full).parent_path();
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec))
        throw plat::Exception("Cannot create file \"" + full + "\": the folder \"" + folder.string() +
                              "\" does not exist.");
    // Every change writes a journal beside the file, named after it.
    if (std::filesystem::path(full).filename().string().size() + kJournalSuffix.size() >
        LongestName(folder.string()))
        throw plat::Exception("Cannot create file \"" + full + "\": " + plat::SysErrorMessage(206));
    // Nothing is replaced that may not be written here or that another program holds.
    if (const std::string refusal = WriteRefusal(full, false); !refusal.empty())
        throw plat::Exception(refusal);
    bool inUse = false;
    HoldAlone(full, inUse);
    if (inUse) throw plat::Exception(WriteRefusal(full, true));
    const MakerMark mark(folder.string());
    DeleteLeftPassingFiles(folder, mark.Folder());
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
        PutInPlace(made, full, BeforePlacingStep);
    } catch (const std::exception& e) {
        DeletePassing(made);
        // The user knows the file by the name chosen.
        throw plat::Exception(NamingTheChosenFile(e.what(), made, full));
    } catch (...) {
        DeletePassing(made);
        throw;
    }
    db_.SetDatabaseFileName(full);
    path_ = full;
    if (BeforePlacingStep) BeforePlacingStep();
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
        // What a New cut short left beside it goes now.
        DeleteLeftPassingFiles(std::filesystem::path(full).parent_path(), -1);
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
