// The test database file as the main window uses it: creating and connecting files, the
// stores over its tables, and the report readers over its rows.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "db/sql/dbengine.h"
#include "db/sql/dbtable.h"
#include "db/sql/tests/support/filecopy.h"
#include "db/sql/tests/support/quicklocks.h"
#include "db/sql/tests/support/secondconnection.h"
#include "db/sql/tests/support/writefaults.h"
#include "engine/dbtestdatabase.h"
#include "engine/globals.h"
#include "engine/msgs.h"
#include "engine/resultcodes.h"
#include "engine/tests/support/memtestdatabase.h"
#include "engine/tests/support/othercopy.h"
#include "platform/kernel/exception.h"
#include "platform/kernel/files.h"
#include "tests/support/otherprocess.h"
#include "tests/support/tempfolder.h"
#include "tests/support/unprivileged.h"

using namespace ot;
using ot::testsupport::Channel;
using ot::testsupport::ChildProcess;

namespace {

class FileDatabaseTest : public ::testing::Test {
protected:
    FileDatabaseTest() : sink_(&messages), previousName_(Globals().DatabaseName) {
        ModifyGlobals([](GlobalSettings& g) { g.DatabaseName = "OrbisTarnelDB"; });
        db = std::make_unique<DBTestDatabase>();
        db->ConfigureSession = [this](zdb::TZDBLocalSession& s) { quick.Apply(s); };
    }
    ~FileDatabaseTest() override {
        db.reset();
        ModifyGlobals([this](GlobalSettings& g) { g.DatabaseName = previousName_; });
    }

    std::string Create(const std::string& name) {
        const std::string path = folder.File(name);
        db->CreateDatabase(path);
        EXPECT_TRUE(db->CreateTables());
        return path;
    }
    std::string Shown() const {
        std::string text;
        for (const auto& e : messages.Entries())
            text += e.text + "\n";
        return text;
    }

    // A reference of the page with the given result, tested unless told otherwise.
    int32_t AddReference(int32_t page, const std::string& url, int32_t type, const std::string& code,
                         const std::string& docType = "", bool markTested = true) {
        ITestStore& store = db->RunStore();
        int32_t link = 0, count = 0;
        bool added = false, tested = false, doTest = true;
        EXPECT_TRUE(store.UpdateRawURL(url, link, added));
        URLRecord rec;
        EXPECT_TRUE(store.GetURLRecord(page, link, rec));
        rec.Service = "http://";
        rec.Host = "h";
        rec.Port = ":80";
        rec.Path1 = "/";
        rec.File = url.substr(url.rfind('/') + 1);
        rec.DocType = docType;
        rec.DocSize = 100 + link;
        rec.HomeSite = true;
        rec.ResultType = type;
        rec.ResultCode = code;
        rec.ResultMsg = "message " + code;
        EXPECT_TRUE(store.UpdateURLRecord(rec));
        EXPECT_TRUE(store.UpdateSiteTable(page, "<A HREF", url, link, "", false, count, tested, doTest));
        if (markTested) {
            SiteRecord site;
            site.RecNumber = ++sites_;
            EXPECT_TRUE(store.SiteRecTested(site));
        } else {
            ++sites_;
        }
        return link;
    }

    zdb::EngineContext context;
    ot::testsupport::TempFolder folder;
    zdbtest::QuickLocks quick;
    RecordingMessageSink messages;
    ScopedMessageSink sink_;
    std::string previousName_;
    std::unique_ptr<DBTestDatabase> db;
    int32_t sites_ = 0;
};

TEST_F(FileDatabaseTest, FilesKeepTheirTablesAndForeignFilesAreRefused) {
    const std::string path = Create("a.zdb");
    EXPECT_EQ(db->CheckExistingState(), "Empty");
    ASSERT_TRUE(db->UpdateState("Finished"));
    EXPECT_THROW(db->CreateDatabase(path), plat::Exception) << "the connected file";
    db->Disconnect();
    EXPECT_FALSE(db->Connected());
    EXPECT_EQ(db->FileName(), path);
    EXPECT_EQ(db->CheckExistingState(), "") << "nothing connected";
    EXPECT_EQ(messages.Entries().size(), 1u);
    db->Connect(path);
    EXPECT_EQ(db->CheckExistingState(), "Finished");

    // A database file holding other tables only, a text file and a missing file.
    db->CreateDatabase(folder.File("other.zdb"));
    {
        zdb::TZDBTable t;
        t.SetDatabaseName("OrbisTarnelDB");
        t.SetTableName("Orders");
        t.FieldDefs().Add("Id", plat::ftInteger, 0, true);
        t.CreateTable();
    }
    db->Disconnect();
    std::ofstream(folder.File("text.zdb")) << "some text\n";
    for (const char* name : {"other.zdb", "text.zdb", "missing.zdb"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(db->Connect(folder.File(name)), std::exception);
        EXPECT_FALSE(db->Connected());
    }
    db->Connect(path);
    EXPECT_EQ(db->CheckExistingState(), "Finished");

    // A database file without any table is a new one whose tables were never made.
    db->CreateDatabase(folder.File("bare.zdb"));
    db->Disconnect();
    messages.Clear();
    db->Connect(folder.File("bare.zdb"));
    EXPECT_EQ(db->CheckExistingState(), "Empty");
    ConfigItems none;
    EXPECT_TRUE(db->LoadExistingConfig(none));
    EXPECT_TRUE(none.Items().empty());
    ASSERT_EQ(messages.Entries().size(), 1u);
    EXPECT_EQ(messages.Entries()[0].kind, MsgKind::Information);
    EXPECT_NE(messages.Entries()[0].text.find("The table \"MiscErr\" was missing and has been made (empty)."),
              std::string::npos)
        << Shown();
}

// What the step raised, or empty.
std::string Refusal(const std::function<void()>& step) {
    try {
        step();
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string ConnectRefusal(DBTestDatabase& db, const std::string& path) {
    return Refusal([&] { db.Connect(path); });
}

// What a new file at path (New) raised, or empty.
std::string CreateRefusal(DBTestDatabase& db, const std::string& path) {
    return Refusal([&] { db.CreateDatabase(path); });
}

// A test database held by a second running process is refused at Connect with the reason,
// before anything could offer to change it, and a new file in its place is refused in the same
// words, leaving it as it was; once that process has let it go it opens.
TEST_F(FileDatabaseTest, FileHeldByAnotherProcessIsRefusedAsInUse) {
    const std::string path = Create("held.zdb");
    db->Disconnect();
    OtherCopy other(path, {[](DBTestDatabase& holder) { return holder.CheckExistingState() == "Empty"; }});
    ASSERT_TRUE(other.Step());
    const std::string refusal = ConnectRefusal(*db, path);
    EXPECT_NE(refusal.find("\"" + path + "\" is in use by another program"), std::string::npos) << refusal;
    EXPECT_FALSE(db->Connected());
    const std::vector<uint8_t> held = zdbtest::CopyOfDatabaseFile(path);
    EXPECT_EQ(CreateRefusal(*db, path), refusal);
    EXPECT_FALSE(db->Connected());
    EXPECT_TRUE(zdbtest::CopyOfDatabaseFile(path) == held);
    // Refused, it does not leave the next new file elsewhere to be opened as though held.
    Create("fresh.zdb");
    EXPECT_TRUE(db->UpdateState("New")) << Shown();
    EXPECT_TRUE(other.End());
    EXPECT_EQ(ConnectRefusal(*db, path), "");
    EXPECT_TRUE(db->UpdateState("New")) << Shown();
}

// A read-only file, or a file in a folder the user may not write (every change writes a
// journal beside it), is refused at Connect naming what may not be written, and a new file in
// its place in the same words, leaving it as it was. Permission bits do not bind root: then
// each case runs in a child that has become an unprivileged user, so the engine's own
// read-only open and the check meet real permissions.
TEST_F(FileDatabaseTest, FileTheUserMayNotWriteIsRefusedAsNoPermission) {
    const std::string path = Create("locked.zdb");
    db->Disconnect();
    const std::string dir = std::filesystem::path(path).parent_path().string();
    struct Case {
        mode_t file, folder;
        std::string said;
    } const cases[] = {
        {0444, 0777, "You have no permission to write the test database \"" + path + "\""},
        {0666, 0555, "You have no permission to write in the folder \"" + dir + "\" of the test database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        ASSERT_EQ(chmod(path.c_str(), c.file), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.folder), 0);
        auto body = [&] {
            zdb::EngineContext own;
            DBTestDatabase user;
            const std::string refusal = ConnectRefusal(user, path);
            EXPECT_NE(refusal.find(c.said), std::string::npos) << refusal;
            EXPECT_FALSE(user.Connected());
            const std::vector<uint8_t> before = zdbtest::CopyOfDatabaseFile(path);
            EXPECT_EQ(CreateRefusal(user, path), refusal);
            EXPECT_TRUE(zdbtest::CopyOfDatabaseFile(path) == before);
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1)
                << "nothing made beside it";
        };
        ot::testsupport::RunWherePermissionsBind(body);
    }
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(ConnectRefusal(*db, path), "") << "the owner may write both again";
}

// The hidden files in the folder of path, sorted.
std::vector<std::string> HiddenBeside(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        if (e.path().filename().string()[0] == '.') names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A New of the test database at path in a process of its own, which ends as it is about to put
// its whole file in place: killed there, or held until it is let go.
class OtherNew {
public:
    OtherNew(const std::string& path, bool killed)
        : process_([&](Channel& test) {
              zdb::EngineContext own;
              DBTestDatabase maker;
              bool paused = false;
              maker.BeforePlacingStep = [&] {
                  if (killed) raise(SIGKILL);
                  char c = 'p';
                  if (!paused && (!test.Send(c) || !test.Receive(c))) _exit(3);
                  paused = true;
              };
              maker.CreateDatabase(path);
              return 0;
          }) {
        char c = 0;
        if (killed)
            process_.Wait();
        else if (!process_.Talk().Receive(c))
            throw std::runtime_error("not paused");
    }
    ~OtherNew() { Finish(); }
    pid_t Pid() const { return process_.Pid(); }
    // Lets a held New go on to its end: whether it ended well.
    bool Finish() {
        process_.Talk().Send('g');
        return process_.Wait() == 0;
    }

private:
    ChildProcess process_;
};

// The passing file a New by process pid makes of name.
std::string Passing(const std::string& folder, const std::string& name, pid_t pid) {
    return folder + "/." + name + "-new-" + std::to_string(pid);
}

// What a New cut short left (its passing file and journal) goes with the next New or Open in
// the folder, whatever file that is, once its maker has ended, also where another process has
// its number now (process 1, say). The file that a running New is making is kept, and so is a
// file of a passing file's name that is no database file.
TEST_F(FileDatabaseTest, WhatAnEndedNewLeftGoesWithTheNextNewOrOpenInTheFolder) {
    const std::string opened = Create("opened.zdb");
    db->Disconnect();
    const std::string dir = std::filesystem::path(opened).parent_path().string();
    const struct {
        const char* next;
        std::function<void()> run;
    } nexts[] = {
        {"New of another file", [&] { db->CreateDatabase(folder.File("other.zdb")); }},
        {"Open of another file", [&] { db->Connect(opened); }},
    };
    for (const auto& next : nexts) {
        SCOPED_TRACE(next.next);
        pid_t ended = 0;
        {
            OtherNew killed(folder.File("ended.zdb"), true);
            ended = killed.Pid();
        }
        const std::string left = Passing(dir, "ended.zdb", ended);
        ASSERT_TRUE(std::filesystem::exists(left));
        std::ofstream(left + "-journal") << "journal";
        std::filesystem::copy_file(left, Passing(dir, "reused.zdb", 1));
        std::ofstream(Passing(dir, "notes", 7)) << "notes of the user's own\n";
        OtherNew running(folder.File("running.zdb"), false);
        const std::string making = Passing(dir, "running.zdb", running.Pid());
        ASSERT_TRUE(std::filesystem::exists(making));

        next.run();
        db->Disconnect();
        EXPECT_EQ(
            HiddenBeside(opened),
            (std::vector<std::string>{".notes-new-7", std::filesystem::path(making).filename().string()}));
        EXPECT_TRUE(running.Finish());
        EXPECT_EQ(HiddenBeside(opened), std::vector<std::string>{".notes-new-7"});
        db->Connect(folder.File("running.zdb"));
        EXPECT_EQ(db->CheckExistingState(), "Empty") << "a new file, whole";
        db->Disconnect();
        for (const char* name : {"running.zdb", "other.zdb", ".notes-new-7"})
            std::filesystem::remove(folder.File(name));
    }
}

// New takes every name that a test and its journal can have (the journal's name the longest
// the folder takes), whatever the name's characters: the test is made, commits and opens
// again. A longer name is refused as too long, naming the file, and nothing is made.
TEST_F(FileDatabaseTest, NewTakesEveryNameATestAndItsJournalCanHave) {
    const std::string e = "\xC3\xA9"; // two bytes
    std::string accented = "a";
    while (accented.size() + e.size() + 4 <= 247)
        accented += e;
    accented += ".zdb";
    for (const std::string& name : {std::string(230, 't') + ".zdb", std::string(236, 't') + ".zdb",
                                    std::string(243, 't') + ".zdb", accented}) {
        SCOPED_TRACE(std::to_string(name.size()) + " bytes");
        const std::string path = folder.File(name);
        ASSERT_EQ(CreateRefusal(*db, path), "");
        ASSERT_TRUE(db->CreateTables()) << Shown();
        ASSERT_TRUE(db->UpdateState("New")) << Shown();
        db->Disconnect();
        db->Connect(path);
        EXPECT_EQ(db->CheckExistingState(), "New");
        db->Disconnect();
        EXPECT_TRUE(HiddenBeside(path).empty()) << HiddenBeside(path).front();
        std::filesystem::remove(path);
    }
    const std::string tooLong = folder.File(std::string(244, 't') + ".zdb");
    EXPECT_EQ(CreateRefusal(*db, tooLong),
              "Cannot create file \"" + tooLong + "\": The filename or extension is too long.");
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(tooLong).parent_path()));
    EXPECT_TRUE(messages.Entries().empty()) << Shown();
}

// A failed New names the file the user chose, never the passing file it was making (here a
// folder stands in the way of the one this process would make), and says so when the folder
// is gone; nothing is left.
TEST_F(FileDatabaseTest, AFailedNewNamesTheChosenFile) {
    const std::string gone = folder.File("gone"), taken = folder.File("taken.zdb");
    const std::string inTheWay =
        Passing(std::filesystem::path(taken).parent_path().string(), "taken.zdb", getpid());
    ASSERT_TRUE(std::filesystem::create_directory(inTheWay));
    const struct {
        const char* how;
        std::string path;
        std::string said; // in the text
        bool full;        // every write fails, as on a full disk
    } cases[] = {
        {"on a full disk", folder.File("full.zdb"), "No space left on device", true},
        {"where the file cannot be made", taken, "Cannot create file: '" + taken + "'", false},
        {"in a folder that is gone", gone + "/x.zdb",
         "Cannot create file \"" + gone + "/x.zdb\": the folder \"" + gone + "\" does not exist.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        DBTestDatabase failing;
        if (c.full) failing.ConfigureSession = zdbtest::FailWritesWhile([] { return true; });
        const std::string text = CreateRefusal(failing, c.path);
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        EXPECT_EQ(text.find("-new-"), std::string::npos) << text;
        EXPECT_FALSE(failing.Connected());
    }
    std::filesystem::remove(inTheWay);
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(gone).parent_path()));
}

// New places its file also where the volume renames only by replacing and makes no links (an
// exFAT volume through FUSE), or makes links but no renames that do not replace: a new name,
// and over a test there, which opens as the new one.
TEST_F(FileDatabaseTest, NewPlacesItsFileWhereTheVolumeRefusesRenamesThatDoNotReplace) {
    const struct {
        const char* volume;
        unsigned refused;
    } volumes[] = {{"no no-replace renames", plat::RefuseNoReplaceRename},
                   {"neither no-replace renames nor links", plat::RefuseNoReplaceRename | plat::RefuseLink}};
    for (const auto& volume : volumes) {
        SCOPED_TRACE(volume.volume);
        plat::SimulateFileSystemRefusals(volume.refused);
        const std::string text = CreateRefusal(*db, folder.File("t.zdb"));
        const bool tables = text.empty() && db->CreateTables() && db->UpdateState("Finished");
        db->Disconnect();
        const std::string over = CreateRefusal(*db, folder.File("t.zdb"));
        plat::SimulateFileSystemRefusals(0);
        EXPECT_EQ(text, "");
        EXPECT_TRUE(tables) << Shown();
        EXPECT_EQ(over, "");
        EXPECT_TRUE(db->CreateTables());
        EXPECT_EQ(db->CheckExistingState(), "Empty");
        db->Disconnect();
        EXPECT_TRUE(HiddenBeside(folder.File("t.zdb")).empty());
        std::filesystem::remove(folder.File("t.zdb"));
    }
}

// The in-memory database answers as the file does where a new file lacks a row and where a
// setting is too long for its row.
TEST_F(FileDatabaseTest, TheInMemoryDatabaseAgreesWithTheFile) {
    MemoryTestDatabase memory;
    struct Kind {
        const char* name;
        ITestDatabase* db;
    };
    for (const Kind& kind : {Kind{"file", db.get()}, Kind{"memory", &memory}}) {
        SCOPED_TRACE(kind.name);
        ITestDatabase& d = *kind.db;
        messages.Clear();
        d.CreateDatabase(folder.File(std::string(kind.name) + ".zdb"));
        ASSERT_TRUE(d.CreateTables());

        // A new file holds the State row alone: no elapsed time, no start time yet.
        int32_t h = -1, m = -1, s = -1;
        EXPECT_FALSE(d.LoadStore().GetElapsedTime(h, m, s));
        ASSERT_EQ(messages.Entries().size(), 1u);
        EXPECT_NE(messages.Entries()[0].text.find("Unable to load current \"Elapsed Time\" - not in table"),
                  std::string::npos);
        std::string value;
        ASSERT_TRUE(d.ReportReaders()()->GetStartStopTime("Start", value));
        EXPECT_EQ(value, "Unknown???");

        // A value of 256 bytes is refused and the stored rows stay; 255 bytes are stored.
        ConfigItems items, back;
        items.Add("Title", std::string(255, 't'));
        ASSERT_TRUE(d.CreateNewConfig(items));
        ConfigItems tooLong;
        tooLong.Add("Title", std::string(256, 't'));
        messages.Clear();
        EXPECT_FALSE(d.CreateNewConfig(tooLong));
        ASSERT_EQ(messages.Entries().size(), 1u);
        EXPECT_NE(messages.Entries()[0].text.find(
                      "The value of the \"Title\" setting is too long to be stored (more than 255 bytes)!"),
                  std::string::npos);
        ASSERT_TRUE(d.LoadExistingConfig(back));
        EXPECT_EQ(back.Items(), items.Items());

        // Emptying for a test writes the time rows.
        ASSERT_TRUE(d.ClearProcessingTables());
        ASSERT_TRUE(d.LoadStore().GetElapsedTime(h, m, s));
        EXPECT_EQ(std::tie(h, m, s), std::make_tuple(0, 0, 0));
        d.Disconnect();
    }
}

// A new file has the test database's pages and connection slots.
TEST_F(FileDatabaseTest, NewFileHasLargePagesAndTwoConnectionSlots) {
    db->ConfigureSession = nullptr; // the quick locks give sessions slots of their own
    const std::string path = Create("new.zdb");
    db->Disconnect();
    zdbtest::SecondConnection probe("Probe", path);
    EXPECT_EQ(probe.Database.PageSize, 8192);
    EXPECT_EQ(probe.Database.MaxConnections, 2);
}

// Configuration rows, state rows and what a stopped run recorded, through the file.
TEST_F(FileDatabaseTest, ConfigurationStateAndRecordedEntries) {
    Create("b.zdb");
    ConfigItems items;
    items.Add("StartURL0", "1");
    items.Add("StartURL1", "http://h/");
    ASSERT_TRUE(db->CreateNewConfig(items));
    ConfigItems back;
    ASSERT_TRUE(db->LoadExistingConfig(back));
    EXPECT_EQ(back.Items(), items.Items());

    ASSERT_TRUE(db->ClearProcessingTables());
    ASSERT_TRUE(db->SetStartStopTime("Start"));
    auto readers = db->ReportReaders()();
    std::string value;
    ASSERT_TRUE(readers->GetStartStopTime("Start", value));
    EXPECT_FALSE(value.empty());
    ASSERT_TRUE(db->UpdateState("New"));
    ASSERT_TRUE(readers->GetStartStopTime("Start", value));
    EXPECT_EQ(value, "");
    ASSERT_TRUE(readers->GetState(value));
    EXPECT_EQ(value, "New");

    ASSERT_TRUE(
        db->RunStore().InsertIntoExclude({"http://", "Site.Test", "", ":80", "/private/", false, true}));
    AddReference(0, "http://h/secret.htm", rtGood, "  200");
    URLRecord rec;
    ASSERT_TRUE(db->RunStore().GetURLRecord(0, 1, rec));
    rec.UserID = "me";
    rec.PW = "pw";
    ASSERT_TRUE(db->RunStore().UpdateURLRecord(rec));
    TCFGDataModule runData;
    ASSERT_TRUE(db->LoadAddedExcludes(runData));
    ASSERT_TRUE(db->LoadAddedIDPW(runData));
    ASSERT_EQ(runData.Exclusions()->size(), 1u);
    EXPECT_EQ((*runData.Exclusions())[0].Host, "site.test");
    ASSERT_EQ(runData.Credentials.size(), 1u);
    EXPECT_EQ(runData.Credentials[0].UserID, "me");
    EXPECT_TRUE(messages.Entries().empty()) << Shown();
}

// Emptying the tables gives fresh stores; the rows of the old ones are gone.
TEST_F(FileDatabaseTest, EmptiedTablesGiveFreshStores) {
    Create("c.zdb");
    ASSERT_TRUE(db->ClearProcessingTables());
    AddReference(0, "http://h/a.htm", rtGood, "  200");
    int32_t count = 0;
    ASSERT_TRUE(db->LoadStore().GetCount(RunCounter::Unique, count));
    EXPECT_EQ(count, 0) << "one row: the referrer row of the starting URLs is not there";
    ASSERT_TRUE(db->ClearProcessingTables());
    EXPECT_EQ(db->CheckExistingState(), "New");
    ASSERT_TRUE(db->LoadStore().GetCount(RunCounter::Checked, count));
    EXPECT_EQ(count, 0);
    SiteRecord rec;
    int32_t found = 1;
    ASSERT_TRUE(db->RunStore().GetNextToTest(rec, found));
    EXPECT_EQ(found, 0);
    EXPECT_TRUE(messages.Entries().empty()) << Shown();
}

// The readers' row protocol and their fixed statements, over rows a run stored.
TEST_F(FileDatabaseTest, ReportReadersReadTheStoredRows) {
    Create("d.zdb");
    ASSERT_TRUE(db->ClearProcessingTables());
    auto readers = db->ReportReaders()();
    UniqueErrorCode code;
    EXPECT_EQ(readers->GetUniqueErrorCodes(code), 0) << "a fresh database has no results";

    ITestStore& store = db->RunStore();
    int32_t referrer = 0, page = 0;
    bool added = false;
    ASSERT_TRUE(store.UpdateRawURL("", referrer, added));
    page = AddReference(referrer, "http://h/index.htm", rtGood, "  200", "text/html");
    ASSERT_TRUE(store.UpdatePageTitle(page, "Home"));
    AddReference(page, "http://h/logo.gif", rtGood, "  200", "image/gif");
    AddReference(page, "http://h/gone.htm", rtBroken, "  404");
    AddReference(page, "http://h/skip.htm", rtSkipped, " 2006");
    AddReference(page, "http://h/later.htm", rtBroken, "  500", "", false);
    ASSERT_TRUE(store.UpdateMiscErrTable(page, "<IMG", "x.gif", " 3004", rtWarning, "no ALT", added));

    // Counts, a sum over no rows included.
    const std::string join =
        "select sum(Site.RefCount) as MyCount from URLs inner join Site on URLs.URLLink = Site.RefURLLink";
    const struct {
        std::string sql;
        int64_t expected;
    } counts[] = {
        {join + " where Tested = true", 4},
        {join + " where Tested = true and ResultType <> 0 and ResultType <> 2", 2},
        {join + " where Tested = true and (ResultCode = \"  200\" or ResultCode = \"  404\")", 3},
        {"select sum(RefCount) as MyCount from MiscErr where Tested = true and ResultType = 6", 1},
        {"select sum(RefCount) as MyCount from MiscErr where Tested = true and ResultType = 4", 0},
    };
    for (const auto& c : counts) {
        int64_t n = -1;
        ASSERT_TRUE(readers->GetASpecialCount(c.sql, n)) << c.sql << Shown();
        EXPECT_EQ(n, c.expected) << c.sql;
    }
    int64_t pages = 0;
    ASSERT_TRUE(readers->GetHTMLPageCount(pages)) << Shown();
    EXPECT_EQ(pages, 1);

    // Result rows of the union, with the page title looked up.
    const std::string where = " where Tested = true and ResultType <> 0 and ResultType <> 2";
    const std::string part =
        "(select URLs.Part1 + URLs.Part2 + URLs.Part3 + URLs.Part4 + URLs.Part5 from URLs "
        "where URLs.URLLink = ";
    auto detail = [&](const std::string& where) {
        return "(select Site.URLLink, " + part + "Site.URLLink) as PageURL, Site.RefType, Site.RefURL, " +
               part +
               "Site.RefURLLink) as FullRefURL, Site.RefDesc, Site.RefCount, Site.FromBase, Site.Tested, "
               "URLs.ResultCode, URLs.ResultType, URLs.ResultMsg from URLs inner join Site on URLs.URLLink = "
               "Site.RefURLLink" +
               where + ") union (select MiscErr.URLLink, " + part +
               "MiscErr.URLLink) as PageURL, MiscErr.RefType, MiscErr.RefURL, \" \" as FullRefURL, \" \" as "
               "RefDesc, MiscErr.RefCount, \"FALSE\" as FromBase, MiscErr.Tested, MiscErr.ResultCode, "
               "MiscErr.ResultType, MiscErr.ResultMsg from MiscErr" +
               where + ") order by ResultCode, PageURL";
    };
    std::vector<std::string> seen;
    ReportRecord row;
    for (int i = 0; i < 10; ++i) {
        if (!readers->GetReportRecords(detail(where), row)) {
            ADD_FAILURE() << Shown();
            break;
        }
        if (row.PageURL == kReportRecordsDone) break;
        seen.push_back(row.ResultCode + "|" + row.FullRefURL + "|" + row.PageURL + "|" + row.PageTitle);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"  404|http://h/gone.htm|http://h/index.htm|Home",
                                              " 2006|http://h/skip.htm|http://h/index.htm|Home",
                                              " 3004| |http://h/index.htm|Home"}));
    ASSERT_TRUE(readers->GetReportRecords(detail(" where ResultType = 99"), row)) << Shown();
    EXPECT_EQ(row.PageURL, "") << "a statement without rows";
    EXPECT_TRUE(row.End);
    // A statement left open ends when the reader is given another one.
    ASSERT_TRUE(readers->GetReportRecords(detail(where), row)) << Shown();
    ASSERT_TRUE(readers->GetReportRecords(detail(where + " and ResultType = 3"), row)) << Shown();
    EXPECT_EQ(row.ResultCode, " 2006");
    ASSERT_TRUE(readers->GetReportRecords(detail(where + " and ResultType = 3"), row)) << Shown();
    EXPECT_TRUE(row.End);

    // Structure rows: the count of rows first, then 1, then 0 at the end.
    const std::string structure = "select Host, IP, Port, Path1, Path2, Path3, Path4, Path5, File, DocType, "
                                  "ResultType, \"t\" as PageTitle from URLs where HomeSite = true and "
                                  "ResultType = 2";
    std::vector<int64_t> structureCounts;
    StructureRow srow;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(readers->GetStructure(structure, srow)) << Shown();
        structureCounts.push_back(srow.Count);
        if (srow.Count == 0) break;
        EXPECT_EQ(srow.HostIP, "h");
        EXPECT_EQ(srow.Path, "/");
    }
    EXPECT_EQ(structureCounts, (std::vector<int64_t>{2, 1, 0}));

    // The references of the page: images give their location, others -1.
    const std::string content =
        "select RefCount, RefURLLink from Site where URLLink = " + std::to_string(page) +
        " and Tested = true";
    std::vector<int32_t> statuses;
    PageContentRow crow;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(readers->GetPageContent(content, crow)) << Shown();
        statuses.push_back(crow.Status);
        if (crow.Status == 0) break;
        if (crow.Status == 1) {
            EXPECT_EQ(crow.File, "logo.gif");
        }
    }
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int32_t>{-1, -1, 0, 1}));

    std::vector<std::string> codes;
    while (readers->GetUniqueErrorCodes(code) == 1)
        codes.push_back(code.ResultCode);
    // UNION gives its rows in key order (the engine's collation).
    EXPECT_EQ(codes, (std::vector<std::string>{"  200", "  404", "  500", " 2006", " 3004"}));
    EXPECT_TRUE(messages.Entries().empty()) << Shown();

    // A faulty statement is reported with the reader's name; the next call starts afresh.
    EXPECT_FALSE(readers->GetStructure("select nonsense from", srow));
    int64_t n = 0;
    EXPECT_FALSE(readers->GetASpecialCount("select count(*) as Other from Host", n));
    ASSERT_EQ(messages.Entries().size(), 2u);
    EXPECT_NE(messages.Entries()[0].text.find("in function GetStructure"), std::string::npos);
    EXPECT_NE(messages.Entries()[1].text.find("in function GetASpecialCount"), std::string::npos);
    ASSERT_TRUE(readers->GetStructure(structure, srow));
    EXPECT_EQ(srow.Count, 2);
}

// A reader that fails reports it once, under its own name, and gives its failure value; its
// statement is closed, so the same readers read normally once the tables are there.
TEST_F(FileDatabaseTest, FailingReadersReportUnderTheirOwnNamesAndStartAfresh) {
    db->CreateDatabase(folder.File("bare.zdb")); // no tables yet
    auto readers = db->ReportReaders()();
    const std::string structure = "select Host, IP, Port, Path1, Path2, Path3, Path4, Path5, File, DocType, "
                                  "ResultType, \"t\" as PageTitle from URLs";
    const std::string pages = "select URLLink, DocSize, Host, IP, Port, Path1, Path2, Path3, Path4, Path5, "
                              "File, \"t\" as PageTitle from URLs";
    const std::string content = "select RefCount, RefURLLink from Site";
    const std::string count = "select count(*) as MyCount from URLs";
    ReportRecord rec;
    StructureRow srow;
    PageRow prow;
    PageContentRow crow;
    UniqueErrorCode code;
    int64_t n = 0;
    const struct {
        const char* function;
        std::function<bool()> failed;
    } cases[] = {
        {"GetReportRecords", [&] { return !readers->GetReportRecords(content, rec); }},
        {"GetStructure", [&] { return !readers->GetStructure(structure, srow); }},
        {"GetPages", [&] { return !readers->GetPages(pages, prow); }},
        {"GetPageContent", [&] { return !readers->GetPageContent(content, crow); }},
        {"GetUniqueErrorCodes", [&] { return readers->GetUniqueErrorCodes(code) == -1; }},
        {"GetASpecialCount", [&] { return !readers->GetASpecialCount(count, n); }},
        {"GetHTMLPageCount - Site", [&] { return !readers->GetHTMLPageCount(n); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        messages.Clear();
        EXPECT_TRUE(c.failed());
        const auto shown = messages.Entries();
        ASSERT_EQ(shown.size(), 1u) << Shown();
        EXPECT_NE(shown[0].text.find(std::string("in function ") + c.function + "\r\n"), std::string::npos)
            << shown[0].text;
    }

    messages.Clear();
    ASSERT_TRUE(db->CreateTables());
    EXPECT_EQ(readers->GetUniqueErrorCodes(code), 0);
    ASSERT_TRUE(readers->GetStructure(structure, srow));
    EXPECT_EQ(srow.Count, 0);
    ASSERT_TRUE(readers->GetPageContent(content, crow));
    EXPECT_EQ(crow.Status, 0);
    ASSERT_TRUE(readers->GetASpecialCount(count, n));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(messages.Entries().empty()) << Shown();
}

} // namespace
