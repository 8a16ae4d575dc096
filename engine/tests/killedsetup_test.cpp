// A New Test on a finished test, or the window's New (the file made, then its tables), killed
// before any one of its page writes (the file's and the journal's) leaves a file that the
// window opens: connected, its state read, its configuration loaded, a new test emptied and the
// run data loaded for its start URL, with either the old test as it was or the new empty one,
// and the configuration unchanged. A New that had no file to replace may leave none.
//
// CI kills a sample of the writes; ZDB_KILL_SWEEP=all kills before every one of them
// (scripts/killsweep.sh).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "db/base/crc32.h"
#include "db/sql/dbengine.h"
#include "db/sql/tests/support/localcursor_fixture.h"
#include "db/storage/journal.h"
#include "engine/configitems.h"
#include "engine/dbtablemodule.h"
#include "engine/dbtestdatabase.h"
#include "engine/globals.h"
#include "engine/msgs.h"
#include "engine/resultcodes.h"
#include "platform/kernel/files.h"
#include "tests/support/otherprocess.h"

using namespace ot;
using ot::testsupport::ChildProcess;
using ot::testsupport::RunInChild;

namespace {

constexpr const char* kName = "OrbisTarnelDB";
constexpr int kPages = 30;
constexpr int kLinksPerPage = 10; // 300 URLs and more

// Each table's rows walked along each of its indexes: row count and a checksum of the rows
// in that order, a line per index.
std::string Dump() {
    std::string out;
    for (const SchemaTable& schema : TestDatabaseSchema()) {
        for (const SchemaIndex& index : schema.indexes) {
            zdb::TZDBTable t;
            t.SetDatabaseName(kName);
            t.SetTableName(schema.name);
            t.SetIndexName(index.name);
            t.Open();
            uint32_t crc = 0;
            int64_t rows = 0;
            for (t.First(); !t.Eof(); t.Next(), ++rows) {
                std::string row;
                for (int i = 0; i < t.FieldCount(); ++i)
                    row += t.Fields(i).AsString() + "|";
                crc = zdb::CRC32Update(crc, row.data(), int64_t(row.size()));
            }
            t.Close();
            out += std::string(schema.name) + "/" + index.name + ": " + std::to_string(rows) + " " +
                   std::to_string(crc) + "\n";
        }
    }
    return out;
}

ConfigItems TestConfig() {
    TCFGDataModule c;
    c.StartURLs = {"http://127.0.0.1:9/index.htm"};
    c.SkipURLs = {"http://127.0.0.1:9/private/"};
    c.Title = "Kept title";
    return ConfigToItems(c);
}

// Config rows by key.
std::map<std::string, std::string> ByKey(const ConfigItems& items) {
    return {items.Items().begin(), items.Items().end()};
}

// What opening a file as the window does found and left.
struct Opened {
    std::string state;                         // read first
    std::map<std::string, std::string> config; // loaded
    std::string tables;                        // at once after the state was read
    std::string after;                         // after a new test was emptied and the run data loaded
    std::vector<std::string> errors;
    std::vector<std::string> notes; // information messages (what was made again)
};

class KilledSetup : public ::testing::Test {
protected:
    KilledSetup() : previousName_(Globals().DatabaseName) {
        ModifyGlobals([](GlobalSettings& g) { g.DatabaseName = kName; });
    }
    ~KilledSetup() override {
        ModifyGlobals([this](GlobalSettings& g) { g.DatabaseName = previousName_; });
    }

    // Counts the page writes of the database's sessions while counting is on; the process
    // dies before write killAt.
    void Hook(DBTestDatabase& db, int64_t killAt) {
        db.ConfigureSession = [this, killAt](zdb::TZDBLocalSession& s) {
            s.ConfigureDatabase = [this, killAt](zdb::TZDBDiskDatabaseData& data) {
                data.ConfigurePageManager = [this, killAt](zdb::TZDBDiskPageManager& m) {
                    m.BeforeWrite = [this, killAt](bool, int64_t, const uint8_t*, int64_t) {
                        if (counting_ && ++writes_ == killAt) raise(SIGKILL);
                    };
                };
            };
        };
    }

    // Runs step with its writes counted (writes_).
    bool Counted(const std::function<bool()>& step) {
        writes_ = 0;
        counting_ = true;
        const bool ok = step();
        counting_ = false;
        return ok;
    }

    // A finished test of kPages pages with their references, titles, warnings, servers and
    // exclusions, in the file at path.
    void MakeFinishedTest(const std::string& path) {
        DBTestDatabase db;
        db.CreateDatabase(path);
        ASSERT_TRUE(db.CreateTables());
        ASSERT_TRUE(db.CreateNewConfig(TestConfig()));
        ASSERT_TRUE(db.UpdateState("New"));
        ASSERT_TRUE(db.ClearProcessingTables());
        TCFGDataModule run;
        LoadConfigItems(TestConfig(), run);
        ASSERT_TRUE(run.InitProcData(db.LoadStore(), nullptr));
        ITestStore& store = db.RunStore();
        int32_t site = 1; // the start URL's row
        auto reference = [&](int32_t page, const std::string& url, int32_t type) {
            int32_t link = 0, count = 0;
            bool added = false, tested = false, doTest = true;
            ASSERT_TRUE(store.UpdateRawURL(url, link, added));
            ASSERT_TRUE(
                store.UpdateSiteTable(page, "<A HREF", url, link, "text", false, count, tested, doTest));
            if (added) {
                URLRecord rec;
                ASSERT_TRUE(store.GetURLRecord(page, link, rec));
                rec.Service = "http://";
                rec.Host = "127.0.0.1";
                rec.Port = ":9";
                rec.Path1 = "/";
                rec.File = url.substr(url.rfind('/') + 1);
                rec.DocType = "text/html";
                rec.ResultType = type;
                rec.ResultCode = type == rtGood ? "  200" : "  404";
                rec.ResultMsg = "message";
                ASSERT_TRUE(store.UpdateURLRecord(rec));
                ASSERT_TRUE(store.CheckHostRecord(rec, true));
            }
            SiteRecord done;
            done.RecNumber = ++site;
            ASSERT_TRUE(store.SiteRecTested(done));
        };
        for (int p = 0; p < kPages; ++p) {
            const int32_t page = p + 2; // the start URL is row 2
            ASSERT_TRUE(store.UpdatePageTitle(page, "Page " + std::to_string(p)));
            for (int l = 0; l < kLinksPerPage; ++l)
                reference(page, "http://127.0.0.1:9/p" + std::to_string(p * kLinksPerPage + l) + ".htm",
                          l % 7 == 3 ? rtBroken : rtGood);
            bool added = false;
            ASSERT_TRUE(store.UpdateMiscErrTable(page, "<IMG", "x.gif", " 3004", rtWarning, "no ALT", added));
        }
        ASSERT_TRUE(store.InsertIntoExclude({"http://", "127.0.0.1", "", ":9", "/robots/", false, true}));
        ASSERT_TRUE(store.SetStartStopTime("Start"));
        ASSERT_TRUE(store.SetStartStopTime("Stop"));
        ASSERT_TRUE(store.UpdateTime("0:5:7"));
        ASSERT_TRUE(store.UpdateState("Finished"));
        db.Disconnect();
    }

    // New Test on the file: the tables emptied and the run data loaded for the start URL.
    bool NewTest(DBTestDatabase& db) {
        ConfigItems items;
        if (!db.LoadExistingConfig(items)) return false;
        TCFGDataModule run;
        LoadConfigItems(items, run);
        return Counted(
            [&] { return db.ClearProcessingTables() && run.InitProcData(db.LoadStore(), nullptr); });
    }

    // Opens the file as the window does: connect, state, configuration, a new test emptied
    // (a new database configured first), the run data loaded.
    Opened OpenAsTheWindow(const std::string& path) {
        messages.Clear();
        Opened o;
        {
            DBTestDatabase db;
            try {
                db.Connect(path);
            } catch (const std::exception& e) {
                o.errors.push_back(e.what());
                return o;
            }
            o.state = db.CheckExistingState();
            o.tables = Dump();
            ConfigItems items;
            if (!db.LoadExistingConfig(items)) return Collect(o);
            o.config = ByKey(items);
            TCFGDataModule run;
            if (o.state == "Empty") {
                if (!db.CreateNewConfig(TestConfig()) || !db.UpdateState("New")) return Collect(o);
                LoadConfigItems(TestConfig(), run);
            } else {
                LoadConfigItems(items, run);
            }
            if ((o.state == "New" || o.state == "Empty") && !db.ClearProcessingTables()) return Collect(o);
            if (!run.InitProcData(db.LoadStore(), nullptr)) return Collect(o);
            o.after = Dump();
        }
        return Collect(o);
    }

    Opened& Collect(Opened& o) {
        for (const auto& e : messages.Entries())
            (e.kind == MsgKind::Information ? o.notes : o.errors).push_back(e.text);
        return o;
    }

    // Runs work in a child on a fresh copy of start at path (no file when start is empty),
    // killed before write killAt; false when the child did not die that way.
    bool Killed(const std::string& path, const std::vector<uint8_t>& start, int64_t killAt,
                const std::function<bool(DBTestDatabase&)>& work) {
        if (start.empty())
            std::filesystem::remove(path);
        else
            zdbtest::WriteAll(path, start);
        std::filesystem::remove(zdb::TZDBJournal::PathFor(path));
        return RunInChild([&] {
                   zdb::EngineContext own;
                   DBTestDatabase db;
                   Hook(db, killAt);
                   return work(db) ? 0 : 1;
               }) == ChildProcess::kKilled;
    }

    std::string Shown() const {
        std::string text;
        for (const auto& e : messages.Entries())
            text += e.text + "\n";
        return text;
    }

    zdb::EngineContext context;
    zdbtest::TempFolder folder;
    RecordingMessageSink messages;
    ScopedMessageSink sink_{&messages};
    bool counting_ = false;
    int64_t writes_ = 0;

private:
    std::string previousName_;
};

// Every write with ZDB_KILL_SWEEP=all, else `sample` of them spread over all, the first
// and the last among them.
std::vector<int64_t> KillPoints(int64_t total, int64_t sample) {
    const char* sweep = std::getenv("ZDB_KILL_SWEEP");
    const bool all = sweep && std::string(sweep) == "all";
    std::vector<int64_t> points;
    if (all || total <= sample) {
        for (int64_t k = 1; k <= total; ++k)
            points.push_back(k);
        return points;
    }
    for (int64_t i = 0; i < sample; ++i)
        points.push_back(1 + i * (total - 1) / (sample - 1));
    return points;
}

std::string Lines(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts)
        out += t + "\n";
    return out;
}

TEST_F(KilledSetup, NewTestOnAFinishedTestLeavesTheOldTestOrTheNewOne) {
    const std::string path = folder.File("finished.zdb");
    MakeFinishedTest(path);
    const std::vector<uint8_t> start = zdbtest::ReadAll(path);

    // The two outcomes: the finished test opened as it is, and the file after a whole New Test.
    const Opened old = OpenAsTheWindow(path);
    ASSERT_EQ(old.state, "Finished") << Lines(old.errors);
    ASSERT_TRUE(old.errors.empty() && old.notes.empty()) << Lines(old.errors) << Lines(old.notes);
    ASSERT_EQ(old.config, ByKey(TestConfig()));
    zdbtest::WriteAll(path, start);
    int64_t total = 0;
    {
        DBTestDatabase db;
        Hook(db, -1);
        db.Connect(path);
        ASSERT_TRUE(NewTest(db)) << Shown();
        total = writes_;
    }
    const Opened fresh = OpenAsTheWindow(path);
    ASSERT_EQ(fresh.state, "New");
    ASSERT_TRUE(fresh.errors.empty() && fresh.notes.empty()) << Lines(fresh.errors) << Lines(fresh.notes);
    ASSERT_NE(fresh.after, old.after);
    ASSERT_GT(total, 20);

    int oldKept = 0, newMade = 0, repaired = 0;
    for (int64_t killAt : KillPoints(total, 8)) {
        SCOPED_TRACE("killed before write " + std::to_string(killAt) + " of " + std::to_string(total));
        ASSERT_TRUE(Killed(path, start, killAt, [&](DBTestDatabase& db) {
            db.Connect(path);
            return NewTest(db);
        }));
        const Opened o = OpenAsTheWindow(path);
        ASSERT_TRUE(o.errors.empty()) << Lines(o.errors);
        EXPECT_EQ(o.config, ByKey(TestConfig())) << "the configuration";
        if (o.state == "Finished") {
            EXPECT_EQ(o.tables, old.tables) << "the old test";
            EXPECT_TRUE(o.notes.empty()) << Lines(o.notes);
            ++oldKept;
        } else {
            ASSERT_EQ(o.state, "New");
            EXPECT_EQ(o.after, fresh.after) << "the new test";
            ++newMade;
        }
        if (!o.notes.empty()) ++repaired;
    }
    std::printf("New Test killed before %d of its %d writes: %d times the old test, %d times the new one "
                "(%d with tables made again)\n",
                oldKept + newMade, int(total), oldKept, newMade, repaired);
}

// Every file in the folder but the test database and its journal: what a New cut short left.
std::vector<std::string> LeftBeside(const std::string& path) {
    std::vector<std::string> names;
    const std::filesystem::path p(path);
    for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name != p.filename().string() && name != p.filename().string() + "-journal")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(KilledSetup, NewDatabaseCutShortLeavesTheOldFileOrTheNewOne) {
    const std::string path = folder.File("test.zdb");
    MakeFinishedTest(path);
    const std::vector<uint8_t> finished = zdbtest::ReadAll(path);
    const Opened old = OpenAsTheWindow(path);
    ASSERT_EQ(old.state, "Finished") << Lines(old.errors);
    ASSERT_TRUE(old.errors.empty() && old.notes.empty()) << Lines(old.errors) << Lines(old.notes);

    // The window makes the file and its tables in one command.
    int64_t made = 0; // the writes of the file's making, before the tables'
    auto makeNew = [&](DBTestDatabase& db) {
        return Counted([&] {
            db.CreateDatabase(path);
            made = writes_;
            return db.CreateTables();
        });
    };
    int64_t total = 0;
    {
        DBTestDatabase db;
        Hook(db, -1);
        ASSERT_TRUE(makeNew(db)) << Shown();
        total = writes_;
    }
    const Opened whole = OpenAsTheWindow(path);
    ASSERT_EQ(whole.state, "Empty");
    ASSERT_TRUE(whole.errors.empty() && whole.notes.empty()) << Lines(whole.errors) << Lines(whole.notes);
    ASSERT_TRUE(LeftBeside(path).empty());
    ASSERT_GT(made, 6);
    ASSERT_GT(total, made + 8);

    // The sample takes in the file's making as well as the tables'.
    std::vector<int64_t> points = KillPoints(made, 4);
    for (int64_t k : KillPoints(total, 6))
        points.push_back(k);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());

    const struct {
        const char* name;
        const std::vector<uint8_t> start;
    } starts[] = {{"over a finished test", finished}, {"where there was no file", {}}};
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        int oldKept = 0, newMade = 0, none = 0;
        for (int64_t killAt : points) {
            SCOPED_TRACE("killed before write " + std::to_string(killAt) + " of " + std::to_string(total));
            ASSERT_TRUE(Killed(path, start.start, killAt, makeNew));
            // What the making left is no test database, and the next New clears it: one file
            // and its journal at most.
            const std::vector<std::string> left = LeftBeside(path);
            EXPECT_LE(left.size(), 2u) << Lines(left);
            for (const std::string& name : left)
                EXPECT_TRUE(name[0] == '.' && !name.ends_with(".zdb")) << name;
            if (!std::filesystem::exists(path)) {
                EXPECT_TRUE(start.start.empty()) << "the old file is gone";
                ++none;
                continue;
            }
            const Opened o = OpenAsTheWindow(path);
            ASSERT_TRUE(o.errors.empty()) << Lines(o.errors);
            if (o.state == "Finished") {
                EXPECT_FALSE(start.start.empty());
                EXPECT_EQ(o.tables, old.tables) << "the old test";
                EXPECT_EQ(o.config, ByKey(TestConfig())) << "the configuration";
                EXPECT_TRUE(o.notes.empty()) << Lines(o.notes);
                ++oldKept;
            } else {
                ASSERT_EQ(o.state, "Empty");
                EXPECT_TRUE(o.config.empty());
                EXPECT_EQ(o.tables, whole.tables) << "the new database";
                EXPECT_EQ(o.after, whole.after);
                ++newMade;
            }
        }
        std::printf("New %s killed before %d of its %d writes (%d making the file): %d times the old "
                    "file, %d times no file, %d times the new one\n",
                    start.name, int(points.size()), int(total), int(made), oldKept, none, newMade);
    }

    // A New that runs to its end clears what the others left.
    DBTestDatabase db;
    db.CreateDatabase(path);
    EXPECT_TRUE(LeftBeside(path).empty()) << Lines(LeftBeside(path));
}

// Putting a new file in its place (the window's New) killed before each of its steps, over an old test whose
// last commit was left unfinished (its hot journal beside it), over a clean old test, where there was no
// file, and there on a volume that renames only by replacing and makes no links: the old test as its journal
// restores it, no file where there was none, or the new one, which opens whole; a stale journal beside it is
// not applied. What the killed New left beside the file goes when it is opened.
TEST_F(KilledSetup, PlacingTheNewFileKilledAtEachStepLeavesTheOldTestOrTheNewOne) {
    const std::string path = folder.File("placed.zdb");
    const std::string journal = zdb::TZDBJournal::PathFor(path);
    MakeFinishedTest(path);
    const std::vector<uint8_t> clean = zdbtest::ReadAll(path);
    const Opened old = OpenAsTheWindow(path);
    ASSERT_EQ(old.state, "Finished") << Lines(old.errors);

    // The old test with a commit cut short as the new test's tables were emptied: killed at a
    // write to the file after the journal's, the first that leaves half a commit there (the
    // file read without its journal is not the old test).
    std::vector<uint8_t> hot, hotJournal;
    for (int cutAt = 2; hot.empty(); ++cutAt) {
        ASSERT_LT(cutAt, 60) << "no write leaves half a commit";
        zdbtest::WriteAll(path, clean);
        std::filesystem::remove(journal);
        const int ended = RunInChild([&] {
            zdb::EngineContext own;
            DBTestDatabase db;
            bool journalled = false;
            int written = 0;
            db.ConfigureSession = [&](zdb::TZDBLocalSession& s) {
                s.ConfigureDatabase = [&](zdb::TZDBDiskDatabaseData& data) {
                    data.ConfigurePageManager = [&](zdb::TZDBDiskPageManager& m) {
                        m.BeforeWrite = [&](bool toJournal, int64_t, const uint8_t*, int64_t) {
                            journalled |= toJournal;
                            if (journalled && !toJournal && ++written == cutAt) raise(SIGKILL);
                        };
                    };
                };
            };
            db.Connect(path);
            db.ClearProcessingTables();
            return 0;
        });
        ASSERT_LT(ended, 0);
        ASSERT_TRUE(std::filesystem::exists(journal));
        zdbtest::TempFolder aside;
        zdbtest::WriteAll(aside.File("half.zdb"), zdbtest::ReadAll(path));
        const Opened half = OpenAsTheWindow(aside.File("half.zdb"));
        if (half.tables != old.tables || !half.errors.empty()) {
            hot = zdbtest::ReadAll(path);
            hotJournal = zdbtest::ReadAll(journal);
        }
    }
    zdbtest::WriteAll(journal, hotJournal);
    const Opened restored = OpenAsTheWindow(path);
    ASSERT_EQ(restored.state, "Finished") << Lines(restored.errors);
    ASSERT_EQ(restored.tables, old.tables);

    std::filesystem::remove(path);
    std::filesystem::remove(journal);
    {
        DBTestDatabase db;
        db.CreateDatabase(path);
        ASSERT_TRUE(db.CreateTables());
    }
    const Opened whole = OpenAsTheWindow(path);
    ASSERT_EQ(whole.state, "Empty") << Lines(whole.errors);

    const struct {
        const char* name;
        const std::vector<uint8_t> file, journal;
        unsigned refused; // what the volume refuses
    } starts[] = {
        {"over an old test with a hot journal", hot, hotJournal, 0},
        {"over a clean old test", clean, {}, 0},
        {"where there was no file", {}, {}, 0},
        {"where there was no file, on a volume without no-replace renames or links",
         {},
         {},
         plat::RefuseNoReplaceRename | plat::RefuseLink},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        int oldKept = 0, none = 0, newMade = 0;
        for (int killAt = 1;; ++killAt) {
            SCOPED_TRACE("killed before step " + std::to_string(killAt));
            std::filesystem::remove(path);
            std::filesystem::remove(journal);
            if (!start.file.empty()) zdbtest::WriteAll(path, start.file);
            if (!start.journal.empty()) zdbtest::WriteAll(journal, start.journal);
            const int ended = RunInChild([&] {
                plat::SimulateFileSystemRefusals(start.refused);
                zdb::EngineContext own;
                DBTestDatabase db;
                int steps = 0;
                db.BeforePlacingStep = [&] {
                    if (++steps == killAt) raise(SIGKILL);
                };
                db.CreateDatabase(path);
                return db.CreateTables() ? 0 : 1;
            });
            const bool killed = ended == ChildProcess::kKilled;
            ASSERT_TRUE(killed || ended == 0) << ended;
            if (!std::filesystem::exists(path)) {
                EXPECT_TRUE(start.file.empty()) << "the old test is gone";
                ++none;
            } else {
                const Opened o = OpenAsTheWindow(path);
                ASSERT_TRUE(o.errors.empty()) << Lines(o.errors);
                if (o.state == "Finished") {
                    EXPECT_FALSE(start.file.empty());
                    EXPECT_EQ(o.tables, old.tables) << "the old test as its journal restores it";
                    ++oldKept;
                } else {
                    EXPECT_EQ(o.state, "Empty");
                    EXPECT_EQ(o.tables, whole.tables) << "the new file (its tables made as it opens)";
                    ++newMade;
                }
                EXPECT_TRUE(LeftBeside(path).empty()) << Lines(LeftBeside(path));
            }
            if (!killed) break;
        }
        EXPECT_GT(oldKept + none, 0);
        EXPECT_GT(newMade, 1);
        std::printf("Placing a new file %s killed before each step: %d times the old test, %d times no "
                    "file, %d times the new one\n",
                    start.name, oldKept, none, newMade);
    }
}

} // namespace
