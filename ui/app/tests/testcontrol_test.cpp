// The main window's test commands through its real widgets: test databases created,
// opened and closed, runs against sites served on loopback, the controls after each
// command, and the delayed start with an injected clock.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>

#include "engine/configitems.h"
#include "engine/globals.h"
#include "engine/dbtestdatabase.h"
#include "engine/memtestdatabase.h"
#include "ui/app/configdialog.h"
#include "ui/app/delayeddialog.h"
#include "ui/app/mainwindow.h"
#include "ui/app/reportmanager.h"
#include "ui/app/reportselect.h"
#include "ui/app/tests/ui_fixtures.h"
#include "tests/support/http_server.h"

namespace ot::ui {
namespace {

using namespace ot::ui::testing;
using ot::testsupport::HttpRequest;
using ot::testsupport::HttpResponse;
using ot::testsupport::ScriptedHttpServer;
namespace fs = std::filesystem;

std::string Page(const std::string& title, const std::string& body) {
    return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

TRunTiming FastTiming() {
    TRunTiming t;
    t.HTTP.MsPerSecond = 100; // a second of the exchange's waits lasts 100 ms
    t.HTTP.DroppedWaitMs = 10;
    t.RetryStepMs = 10;
    t.RetryWait = 2;
    t.IdleWaitMs = 20;
    return t;
}

// Every file of a folder whose name starts with prefix.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

// A control line with one setting changed.
std::string With(std::string controls, const std::string& from, const std::string& to) {
    const size_t at = controls.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? controls : controls.replace(at, from.size(), to);
}

class TestControlTest : public ::testing::Test {
protected:
    TestControlTest() {
        PlaceReportImages(dir.Path());
        MainWindowOptions options;
        options.programDir = dir.Path();
        options.services = &services;
        options.database = &db;
        options.timing = FastTiming();
        window = std::make_unique<TfrmMain>(options);
        databaseFile = dir / "Database/site.zdb";
    }
    ~TestControlTest() override { window.reset(); }

    // The configuration dialog is filled and accepted; the last entry of `urls` for
    // every test that does not set its own.
    void AcceptConfig(const std::string& startURL, int connections = 2) {
        services.onDialog = [this, startURL, connections](QDialog& d) {
            auto* cfg = qobject_cast<TfrmConfig*>(&d);
            if (!cfg) return int(QDialog::Rejected);
            ++configShown;
            if (!startURL.empty()) {
                cfg->lstStartURLs->clear();
                // The list shows the entry and keeps its stored form in the item's data.
                auto* item = new QListWidgetItem(QString::fromStdString(startURL), cfg->lstStartURLs);
                item->setData(Qt::UserRole, QString::fromStdString(startURL));
            }
            cfg->edtMaxConnections->setText(QString::number(connections));
            cfg->edtMaxTries->setText("1");
            cfg->chkAnonymous->setChecked(true);
            cfg->chkNoSpeedLimit->setChecked(true);
            cfg->edtReportTitle->setText("Loopback site");
            cfg->chkHTMLReports->setChecked(true);
            cfg->edtReportDir->setText(QString::fromStdString(reportsDir));
            cfg->btnOKClick();
            return cfg->result();
        };
    }

    void NewDatabase(const std::string& startURL) {
        AcceptConfig(startURL);
        services.saveAnswer = databaseFile;
        window->btnNew->click();
    }

    // Waits (bounded) for the scheduler to end, then lets the run timer see it.
    void WaitForRunEnd() {
        ASSERT_TRUE(window->MasterThread);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !window->MasterThread || !window->MasterThread->IsActive(); }, 30000))
            << "the run did not end";
        if (window->MasterThread) window->Timer1Timer();
    }

    std::string Counter(QLabel* box) const { return box->text().toStdString(); }
    const std::map<std::string, std::string>& Stats() const { return db.Store()->Stats(); }

    // Enabled (+) or disabled (-) state of every command, with the captions that change.
    std::string Controls() const {
        TfrmMain& w = *window;
        std::string out;
        auto add = [&](const char* name, bool on, const QString* caption = nullptr) {
            out += std::string(out.empty() ? "" : " ") + name + (on ? "+" : "-");
            if (caption) out += caption->toStdString();
        };
        const QString startCaption = w.btnStartStop->text(), newTestCaption = w.btnNewTest->text(),
                      menuStartCaption = w.mnuStart->text();
        add("New", w.btnNew->isEnabled());
        add("Open", w.btnOpen->isEnabled());
        add("Close", w.btnClose->isEnabled());
        add("StartStop", w.btnStartStop->isEnabled(), &startCaption);
        add("NewTest", w.btnNewTest->isEnabled(), &newTestCaption);
        add("Recheck", w.btnRecheck->isEnabled());
        add("Select", w.btnSelect->isEnabled());
        add("mnuNew", w.mnuNew->isEnabled());
        add("mnuOpen", w.mnuOpen->isEnabled());
        add("mnuDelayed", w.mnuDelayed->isEnabled());
        add("mnuClose", w.mnuClose->isEnabled());
        add("mnuExit", w.mnuExit->isEnabled());
        add("mnuControl", w.mnuControl->menuAction()->isEnabled());
        add("mnuStart", w.mnuStart->isEnabled(), &menuStartCaption);
        add("mnuStop", w.mnuStop->isEnabled());
        add("mnuNewTest", w.mnuNewTest->isEnabled());
        add("mnuRecheck", w.mnuRecheck->isEnabled());
        add("mnuSelect", w.mnuSelect->isEnabled());
        add("mnuView", w.mnuView->isEnabled());
        add("mnuManage", w.mnuManage->isEnabled());
        return out;
    }

    TempFolder dir;
    RecordingMessageSink sink;
    ScopedMessageSink scoped{&sink};
    FakeUiServices services;
    MemoryTestDatabase db;
    std::unique_ptr<TfrmMain> window;
    std::string databaseFile;
    std::string reportsDir = dir / "Reports";
    int configShown = 0;
};

// The controls of an open database by its state, of a run, and of no database.
const char* const kClosed =
    "New+ Open+ Close- StartStop-Start NewTest-New Test Recheck- Select- mnuNew+ mnuOpen+ "
    "mnuDelayed+ mnuClose- mnuExit+ mnuControl- mnuStart-&Start mnuStop- mnuNewTest- "
    "mnuRecheck- mnuSelect- mnuView- mnuManage-";
const char* const kOpenNew =
    "New- Open- Close+ StartStop+Start NewTest-New Test Recheck- Select- mnuNew- mnuOpen- "
    "mnuDelayed- mnuClose+ mnuExit+ mnuControl+ mnuStart+&Start mnuStop- mnuNewTest- "
    "mnuRecheck- mnuSelect- mnuView+ mnuManage+";
const char* const kRunning =
    "New- Open- Close- StartStop+Stop NewTest-New Test Recheck- Select- mnuNew- mnuOpen- "
    "mnuDelayed- mnuClose- mnuExit- mnuControl+ mnuStart-&Start mnuStop+ mnuNewTest- "
    "mnuRecheck- mnuSelect- mnuView- mnuManage-";
const char* const kFinished =
    "New- Open- Close+ StartStop-Start NewTest+New Test Recheck+ Select+ mnuNew- mnuOpen- "
    "mnuDelayed+ mnuClose+ mnuExit+ mnuControl+ mnuStart-&Start mnuStop- mnuNewTest+ "
    "mnuRecheck+ mnuSelect+ mnuView+ mnuManage+";
const char* const kStopped =
    "New- Open- Close+ StartStop+Continue NewTest+New Test Recheck+ Select+ mnuNew- "
    "mnuOpen- mnuDelayed+ mnuClose+ mnuExit+ mnuControl+ mnuStart+&Continue mnuStop- "
    "mnuNewTest+ mnuRecheck+ mnuSelect+ mnuView+ mnuManage+";

TEST_F(TestControlTest, WholeRunCountsRecordsAndWritesTheReportSet) {
    ScriptedHttpServer site;
    site.Route("/index.htm", HttpResponse::Ok(Page(
                                 "Home", R"(<a href="good.htm">good</a> <a href="missing.htm">gone</a>)")));
    site.Route("/good.htm", HttpResponse::Ok(Page("Good", "fine")));
    const std::string home = site.Base() + "/index.htm";

    NewDatabase(home);
    EXPECT_EQ(configShown, 1);
    EXPECT_EQ(services.titles.back(), "OrbisTarnel Link Test - Create New Database");
    EXPECT_EQ(Controls(), kOpenNew);
    EXPECT_EQ(Stats().at("State"), "New");
    EXPECT_EQ(window->strgTestStates->rowCount(), 2);
    EXPECT_EQ(window->StatusPanels[2]->text().toStdString(), "Loopback site");
    EXPECT_EQ(Globals().DatabaseDir, databaseFile);

    WriteFile(dir / "WorkDir/left.TMP", "x"); // not the workers', deleted all the same
    window->btnStartStop->click();
    EXPECT_EQ(Controls(), kRunning);
    EXPECT_TRUE(window->TestRunning);
    EXPECT_FALSE(Stats().at("Start").empty());
    WaitForRunEnd();

    EXPECT_EQ(Controls(), kFinished);
    EXPECT_FALSE(window->TestRunning);
    EXPECT_EQ(Stats().at("State"), "Finished");
    EXPECT_EQ(Counter(window->stGoodCounter), "2");
    EXPECT_EQ(Counter(window->stBrokenCounter), "1");
    EXPECT_EQ(Counter(window->stCheckedCounter), "3");
    EXPECT_EQ(Counter(window->stLeftCounter), "0");
    EXPECT_FALSE(fs::exists(dir / "WorkDir/left.TMP"));
    const auto broken = FilesStartingWith(reportsDir, "broke");
    ASSERT_EQ(broken.size(), 2u) << "the image and one broken-links page";
    for (const auto& name : broken)
        if (name != "broke.gif") {
            EXPECT_NE(ReadFile(reportsDir + "/" + name).find("missing.htm"), std::string::npos);
        }
    EXPECT_NE(ReadFile(reportsDir + "/index.html").find("Loopback site"), std::string::npos);
    EXPECT_TRUE(sink.Entries().empty()) << Texts(sink).front();

    window->mnuView->trigger();
    ASSERT_EQ(services.opened.size(), 1u);
    EXPECT_EQ(services.opened[0], reportsDir + "/index.html");

    // Reports on demand: the manager lists the set just written; the selection opens on it.
    int managerRows = -1;
    QTimer::singleShot(0, [&] {
        if (auto* d = qobject_cast<TfrmReportManager*>(QApplication::activeModalWidget())) {
            managerRows = d->strgReportList->rowCount();
            d->reject();
        }
    });
    window->mnuManage->trigger();
    EXPECT_EQ(managerRows, 1);
    QString selectionFolder;
    QTimer::singleShot(0, [&] {
        if (auto* d = qobject_cast<TfrmReportSelect*>(QApplication::activeModalWidget())) {
            selectionFolder = d->edtReportDir->text();
            d->btnClose1->click();
        }
    });
    window->btnSelect->click();
    EXPECT_EQ(selectionFolder.toStdString(), reportsDir);

    window->btnClose->click();
    EXPECT_EQ(Controls(), kClosed);
    EXPECT_EQ(Counter(window->stGoodCounter), "0");
    EXPECT_TRUE(window->StatusPanels[2]->text().isEmpty());
    EXPECT_FALSE(db.Connected());

    // Opened again: the stored configuration in the dialog, the counters and the state back.
    services.openAnswer = databaseFile;
    AcceptConfig("");
    window->btnOpen->click();
    EXPECT_EQ(configShown, 2);
    EXPECT_EQ(Controls(), With(kFinished, "mnuDelayed+", "mnuDelayed-"));
    EXPECT_EQ(Counter(window->stGoodCounter), "2");
    EXPECT_EQ(Counter(window->stBrokenCounter), "1");
    EXPECT_EQ(window->RunDataModule()->StartURLs, std::vector<std::string>{home});
}

// The program's own test database: the run is stored in the file, and a window made afresh
// (as after a restart of the program) opens it with its counters and reports.
TEST_F(TestControlTest, RunStoredInATestDatabaseFileComesBackAfterARestart) {
    ScriptedHttpServer site;
    site.Route("/index.htm", HttpResponse::Ok(Page(
                                 "Home", R"(<a href="good.htm">good</a> <a href="missing.htm">gone</a>)")));
    site.Route("/good.htm", HttpResponse::Ok(Page("Good", "fine")));
    const std::string home = site.Base() + "/index.htm";
    auto windowOver = [this](ITestDatabase& database) {
        MainWindowOptions options;
        options.programDir = dir.Path();
        options.services = &services;
        options.database = &database;
        options.timing = FastTiming();
        window = std::make_unique<TfrmMain>(options);
    };
    window.reset();
    {
        DBTestDatabase file;
        windowOver(file);
        NewDatabase(home);
        window->btnStartStop->click();
        WaitForRunEnd();
        EXPECT_EQ(Counter(window->stGoodCounter), "2");
        EXPECT_EQ(Counter(window->stBrokenCounter), "1");
        EXPECT_EQ(Counter(window->stCheckedCounter), "3");
        bool brokenListed = false;
        for (const auto& name : FilesStartingWith(reportsDir, "broke"))
            if (name != "broke.gif")
                brokenListed = ReadFile(reportsDir + "/" + name).find("missing.htm") != std::string::npos;
        EXPECT_TRUE(brokenListed) << "the broken-links page comes from the file's rows";
        window->btnClose->click();
        window.reset();
    }
    EXPECT_TRUE(fs::exists(databaseFile));
    DBTestDatabase reopened;
    windowOver(reopened);
    services.openAnswer = databaseFile;
    AcceptConfig("");
    window->btnOpen->click();
    EXPECT_EQ(Counter(window->stGoodCounter), "2");
    EXPECT_EQ(Counter(window->stBrokenCounter), "1");
    EXPECT_EQ(window->RunDataModule()->StartURLs, std::vector<std::string>{home});
    EXPECT_TRUE(sink.Entries().empty()) << Texts(sink).front();
    window.reset();
}

TEST_F(TestControlTest, StoppedRunContinuesWithoutANewStartTime) {
    ScriptedHttpServer site;
    std::atomic<int> slowRequests{0};
    site.SetFallback([&](const HttpRequest& r) {
        if (r.Target != "/slow.htm") return HttpResponse::Plain(404, "Not Found");
        HttpResponse answer = HttpResponse::Ok(Page("Slow", "at last"));
        if (slowRequests++ == 0) answer.NeverAnswer = true; // held until the run gives up
        return answer;
    });
    site.Route("/index.htm", HttpResponse::Ok(Page("Home", R"(<a href="slow.htm">slow</a>)")));
    NewDatabase(site.Base() + "/index.htm");
    window->btnStartStop->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return slowRequests.load() > 0; }, 20000));

    window->btnStartStop->click(); // Stop
    EXPECT_EQ(Controls(), kStopped);
    EXPECT_EQ(window->StatusPanels[1]->text().toStdString(), "Stopped");
    EXPECT_FALSE(window->MasterThread);
    EXPECT_FALSE(db.Connected());
    EXPECT_EQ(Stats().at("State"), "InProgress");
    db.Store()->SetStat("Start", "started once");
    EXPECT_TRUE(window->close()) << "allowed after Stop";

    window->btnStartStop->click(); // Continue
    EXPECT_TRUE(db.Connected()) << "connected on the window's thread before the run";
    EXPECT_EQ(Controls(), With(kRunning, "&Start", "&Continue"));
    WaitForRunEnd();
    EXPECT_EQ(Stats().at("State"), "Finished");
    EXPECT_EQ(Stats().at("Start"), "started once");
    EXPECT_EQ(Counter(window->stGoodCounter), "2");
    EXPECT_EQ(Controls(), kFinished);
}

TEST_F(TestControlTest, UnreachableStartURLEndsTheRunWithItsResult) {
    uint16_t closedPort;
    {
        ScriptedHttpServer gone;
        closedPort = gone.Port();
    }
    NewDatabase("http://127.0.0.1:" + std::to_string(closedPort) + "/index.htm");
    window->btnStartStop->click();
    WaitForRunEnd();
    EXPECT_EQ(Controls(), kFinished);
    EXPECT_EQ(Counter(window->stCheckedCounter), "1");
    EXPECT_EQ(Counter(window->stGoodCounter), "0");
    EXPECT_EQ(std::stoi(Counter(window->stBrokenCounter)) + std::stoi(Counter(window->stCantCounter)), 1);
    EXPECT_TRUE(fs::exists(reportsDir + "/index.html"));
}

// A run with nothing to test may end before the window has seen it start.
TEST_F(TestControlTest, RunWithoutStartingURLsEnds) {
    NewDatabase("");
    ASSERT_EQ(Controls(), kOpenNew);
    window->btnStartStop->click();
    WaitForRunEnd();
    EXPECT_EQ(Controls(), kFinished);
    EXPECT_EQ(Stats().at("State"), "Finished");
}

TEST_F(TestControlTest, FailingEndOfRunReportLeavesTheWindowUsable) {
    NewDatabase("http://127.0.0.1:1/index.htm");
    window->btnStartStop->click();
    // A file where the report folder was: no report can be written.
    fs::remove_all(reportsDir);
    WriteFile(reportsDir, "not a folder");
    WaitForRunEnd();
    EXPECT_EQ(Controls(), kFinished);
    EXPECT_FALSE(window->MasterThread);
    EXPECT_FALSE(sink.Entries().empty()) << "the report failure is shown";
    window->btnNewTest->click(); // and the window goes on
    EXPECT_TRUE(window->TestRunning);
    WaitForRunEnd();
}

TEST_F(TestControlTest, RunThatFailsIsShownAsAbortedAndCanBeContinued) {
    ScriptedHttpServer site;
    site.Route("/index.htm", HttpResponse::Ok(Page("Home", "none")));
    NewDatabase(site.Base() + "/index.htm");
    db.Store()->FailOperation("GetNextToTest");
    window->btnStartStop->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->MasterThread->IsActive(); }, 20000));
    window->Timer1Timer();
    EXPECT_EQ(window->StatusPanels[1]->text().toStdString(), "Aborted test");
    EXPECT_FALSE(window->MasterThread);
    EXPECT_FALSE(window->TestRunning);
    EXPECT_EQ(Controls(), kStopped);
    EXPECT_EQ(Stats().at("State"), "Running");
    ASSERT_EQ(sink.Entries().size(), 1u) << "the failure itself";

    db.Store()->FailOperation("");
    window->btnStartStop->click(); // Continue
    WaitForRunEnd();
    EXPECT_EQ(Stats().at("State"), "Finished");
    EXPECT_EQ(Counter(window->stGoodCounter), "1");
}

// The run timer's tick between runs: the clock moves, and the bucket fills only under a
// speed limit.
TEST_F(TestControlTest, TickAddsASecondAndRefillsTheBucketUnderASpeedLimit) {
    NewDatabase("http://127.0.0.1:1/");
    TCFGDataModule& rd = *window->RunDataModule();
    rd.SetRate(2.5);
    rd.SetBucket(0);
    for (bool noLimit : {true, false}) {
        rd.NoSpeedLimit = noLimit;
        for (int i = 0; i < 3; ++i)
            window->Timer1Timer();
    }
    EXPECT_DOUBLE_EQ(rd.Bucket(), 7.5);
    EXPECT_EQ(window->stElapsedTime->text().toStdString(), "0:00:06");
}

TEST_F(TestControlTest, FileThatIsNoTestDatabaseIsRefusedAndTheProgramGoesOn) {
    WriteFile(dir / "Database/notes.zdb", "just some text\n");
    services.openAnswer = dir / "Database/notes.zdb";
    window->btnOpen->click();
    ASSERT_EQ(sink.Entries().size(), 1u);
    EXPECT_NE(sink.Entries()[0].text.find("is not a test database"), std::string::npos);
    EXPECT_EQ(services.titles.back(), "OrbisTarnel Link Test - Open Existing Database");
    // As the window started, less the delayed set-up.
    EXPECT_EQ(Controls(), With(With(kClosed, "mnuDelayed+", "mnuDelayed-"), "mnuView-", "mnuView+"));
    EXPECT_FALSE(window->RunDataModule());

    NewDatabase("http://127.0.0.1:1/");
    EXPECT_EQ(Controls(), kOpenNew);
}

// A database written in each state, then opened with the configuration accepted as it is.
TEST_F(TestControlTest, OpenOffersTheCommandsOfTheStoredState) {
    const std::string common = " mnuNew- mnuOpen- mnuDelayed- mnuClose+ mnuExit+ mnuControl+";
    struct Row {
        const char* state;
        const char* buttons;
        const char* menus;
    };
    const Row rows[] = {
        {"Empty", "StartStop+Start NewTest-New Test Recheck- Select-",
         " mnuStart+&Start mnuStop- mnuNewTest- mnuRecheck- mnuSelect-"},
        {"New", "StartStop+Start NewTest-New Test Recheck- Select-",
         " mnuStart+&Start mnuStop- mnuNewTest- mnuRecheck- mnuSelect-"},
        {"InProgress", "StartStop+Continue NewTest+New Test Recheck+ Select+",
         " mnuStart+&Continue mnuStop- mnuNewTest+ mnuRecheck+ mnuSelect+"},
        {"Changed", "StartStop-Start NewTest+New Test Recheck+ Select+",
         " mnuStart-&Start mnuStop- mnuNewTest+ mnuRecheck+ mnuSelect+"},
        {"Finished", "StartStop-Start NewTest+New Test Recheck+ Select+",
         " mnuStart-&Start mnuStop- mnuNewTest+ mnuRecheck+ mnuSelect+"},
        {"Running", "StartStop+Continue NewTest+New Test Recheck- Select+",
         " mnuStart-&Start mnuStop- mnuNewTest+ mnuRecheck- mnuSelect+"},
    };
    TCFGDataModule config;
    config.StartURLs = {"http://127.0.0.1:1/"};
    config.Anonymous = true;
    config.NoSpeedLimit = true;
    config.ReportsDir = reportsDir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        const std::string file = dir / (std::string(row.state) + ".zdb");
        MemoryTestDatabase writer;
        writer.CreateDatabase(file);
        ASSERT_TRUE(writer.CreateTables());
        if (std::string(row.state) != "Empty") {
            ASSERT_TRUE(writer.CreateNewConfig(ConfigToItems(config)));
            ASSERT_TRUE(writer.UpdateState(row.state));
        }
        writer.Disconnect();

        services.openAnswer = file;
        AcceptConfig("http://127.0.0.1:1/", 4);
        window->btnOpen->click();
        EXPECT_EQ(Controls(), std::string("New- Open- Close+ ") + row.buttons + common + row.menus +
                                  " mnuView+ mnuManage+");
        const std::string stored = Stats().at("State");
        if (std::string(row.state) == "Empty" || std::string(row.state) == "New")
            EXPECT_EQ(stored, "New");
        else
            EXPECT_EQ(stored, "Changed") << "one try instead of the stored three";
        window->btnClose->click();
    }
    EXPECT_TRUE(sink.Entries().empty());
}

// A preparation that fails after the commands of the state were offered takes them back:
// no run can start on run data that was not prepared.
TEST_F(TestControlTest, FailedPreparationOffersNothingOfTheDatabase) {
    MemoryTestDatabase writer;
    writer.CreateDatabase(databaseFile);
    ASSERT_TRUE(writer.CreateTables());
    TCFGDataModule config;
    config.Anonymous = true;
    ASSERT_TRUE(writer.CreateNewConfig(ConfigToItems(config)));
    ASSERT_TRUE(writer.UpdateState("Finished"));
    writer.Store()->SetStat("Elapsed", "x:1:2");
    writer.Disconnect();

    services.openAnswer = databaseFile;
    AcceptConfig("http://127.0.0.1:1/");
    window->btnOpen->click();
    EXPECT_FALSE(sink.Entries().empty());
    EXPECT_EQ(Controls(), With(kClosed, "mnuDelayed+", "mnuDelayed-"));
    EXPECT_FALSE(window->RunDataModule());
}

TEST_F(TestControlTest, CancelledConfigurationLeavesTheNewFileEmpty) {
    services.saveAnswer = databaseFile;
    window->btnNew->click(); // no dialog handler: Cancel
    EXPECT_EQ(Controls(), With(kClosed, "mnuDelayed+", "mnuDelayed-"));
    EXPECT_EQ(Stats().at("State"), "Empty");

    // Asked before the file is replaced; No changes nothing.
    sink.ScriptAnswers({MsgResult::No});
    AcceptConfig("http://127.0.0.1:1/");
    window->btnNew->click();
    ASSERT_EQ(sink.Entries().size(), 1u);
    EXPECT_EQ(sink.Entries()[0].buttons, MsgButtons::YesNo);
    EXPECT_EQ(configShown, 0);
}

// --- Delayed start.

struct DelayedCase {
    QDateTime now;
    const char* input;
    const char* key;  // empty: refused
    const char* date; // or the message when refused
    const char* time;
};

TEST(DelayedStartTest, StartTimeGivesTheMinuteOrItsMessage) {
    const QDateTime at2330(QDate(2026, 5, 10), QTime(23, 30, 15));
    const DelayedCase cases[] = {
        {at2330, "23:30", "202605102330", "2026/05/10", "23:30"},
        {at2330, "23:29", "202605112329", "2026/05/11", "23:29"},
        {QDateTime(QDate(2026, 5, 10), QTime(0, 0, 5)), "00:00", "202605110000", "2026/05/11", "00:00"},
        {QDateTime(QDate(2026, 12, 31), QTime(18, 0)), "7:5", "202701010705", "2027/01/01", "07:05"},
        {QDateTime(QDate(2024, 2, 28), QTime(18, 0)), "17:00", "202402291700", "2024/02/29", "17:00"},
        {QDateTime(QDate(2023, 2, 28), QTime(18, 0)), "17:00", "202303011700", "2023/03/01", "17:00"},
        {at2330, ":30", "", "Time format invalid - it must be in the form hh:mm", ""},
        {at2330, "12:", "", "Time format invalid - it must be in the form hh:mm", ""},
        {at2330, "1230", "", "Time format invalid - it must be in the form hh:mm", ""},
        {at2330, "-5:10", "", "Time format invalid - it must be in the form hh:mm", ""},
        {at2330, "5:+10", "", "Time format invalid - it must be in the form hh:mm", ""},
        {at2330, "a:10", "", "The value entered for \"hours\" is not numberic", ""},
        {at2330, "10:b", "", "The value entered for \"minutes\" is not numberic", ""},
        {at2330, "24:00", "", "The value entered for \"hours\" cannot be greater than 23!", ""},
        {at2330, "12:60", "", "The value entered for \"minutes\" cannot be greater than 59!", ""},
    };
    for (const DelayedCase& c : cases) {
        SCOPED_TRACE(c.input);
        RecordingMessageSink sink;
        ScopedMessageSink scoped(&sink);
        DelayedStart start;
        const bool ok = ComputeDelayedStart(c.input, c.now, start);
        if (*c.key) {
            ASSERT_TRUE(ok);
            EXPECT_EQ(start.Key, c.key);
            EXPECT_EQ(start.Date, c.date);
            EXPECT_EQ(start.Time, c.time);
            EXPECT_EQ(start.FirstIntervalMs, 60000 - c.now.time().second() * 1000);
        } else {
            EXPECT_FALSE(ok);
            ASSERT_EQ(sink.Entries().size(), 1u);
            EXPECT_EQ(sink.Entries()[0].text, c.date);
        }
    }
}

class DelayedWindowTest : public TestControlTest {
protected:
    // A database with a configuration and the given state, not connected.
    void WriteDatabase(const std::string& state) {
        MemoryTestDatabase writer;
        writer.CreateDatabase(databaseFile);
        ASSERT_TRUE(writer.CreateTables());
        if (state == "Empty") return;
        TCFGDataModule config;
        config.StartURLs = {"http://127.0.0.1:1/index.htm"};
        config.MaxConnections = 2;
        config.Anonymous = true;
        config.NoSpeedLimit = true;
        ASSERT_TRUE(writer.CreateNewConfig(ConfigToItems(config)));
        ASSERT_TRUE(writer.UpdateState(state));
    }
    // The set-up with a time typed into the dialog and the database chosen.
    void ArmDelayedStart(const std::string& time) {
        services.openAnswer = databaseFile;
        services.onDialog = [time](QDialog& d) {
            auto* delayed = qobject_cast<TfrmDelayed*>(&d);
            if (!delayed) return int(QDialog::Rejected); // a configuration dialog: never shown
            delayed->edtDelayedTime->setText(QString::fromStdString(time));
            delayed->btnOK->click();
            return delayed->result();
        };
        window->mnuDelayed->trigger();
    }
};

TEST_F(DelayedWindowTest, ArmedStartFiresAtItsMinuteAndCannotBeAbortedByClosing) {
    WriteDatabase("Finished");
    services.now = QDateTime(QDate(2026, 5, 10), QTime(22, 15, 20));
    ArmDelayedStart("22:17");
    EXPECT_EQ(window->StatusPanels[0]->text().toStdString(), "Delay start set to 2026/05/10 at 22:17");
    EXPECT_TRUE(window->Timer2->isActive());
    EXPECT_EQ(window->Timer2->interval(), 40000);
    EXPECT_EQ(Controls(), With(kClosed, "mnuDelayed+", "mnuDelayed-"));
    EXPECT_TRUE(Globals().DelayedStartSet);
    EXPECT_EQ(services.titles.back(), "OrbisTarnel Link Test - Open Existing Database for Delayed Test");

    services.now = services.now.addSecs(40); // 22:16
    window->Timer2Timer();
    EXPECT_FALSE(window->TestRunning);
    EXPECT_EQ(window->Timer2->interval(), 60000);
    EXPECT_TRUE(window->Timer2->isActive());

    services.now = services.now.addSecs(60); // 22:17
    window->Timer2Timer();
    EXPECT_TRUE(window->TestRunning);
    EXPECT_FALSE(window->Timer2->isActive());
    EXPECT_FALSE(Globals().DelayedStartSet);
    EXPECT_TRUE(window->StatusPanels[0]->text().isEmpty());
    EXPECT_FALSE(window->btnNew->isEnabled());
    EXPECT_FALSE(window->mnuOpen->isEnabled());
    EXPECT_EQ(Stats().at("State"), "Running");
    WaitForRunEnd();
    EXPECT_EQ(Stats().at("State"), "Finished");
}

TEST_F(DelayedWindowTest, DatabaseThatCannotBePreparedLeavesNothingArmed) {
    WriteDatabase("Empty");
    ArmDelayedStart("12:30");
    ASSERT_EQ(sink.Entries().size(), 1u);
    EXPECT_EQ(sink.Entries()[0].text.rfind("There is a problem with the selected database.", 0), 0u);
    EXPECT_FALSE(Globals().DelayedStartSet);
    EXPECT_TRUE(Globals().DelayedStartKey.empty());
    EXPECT_FALSE(window->Timer2->isActive());
    EXPECT_TRUE(window->StatusPanels[0]->text().isEmpty());
    EXPECT_TRUE(window->btnOpen->isEnabled());
}

TEST_F(DelayedWindowTest, NewOrOpenAsksBeforeGivingTheArmedStartUp) {
    WriteDatabase("Finished");
    ArmDelayedStart("13:00");
    ASSERT_TRUE(Globals().DelayedStartSet);

    sink.ScriptAnswers({MsgResult::No});
    window->btnOpen->click();
    EXPECT_TRUE(Globals().DelayedStartSet);
    EXPECT_TRUE(window->Timer2->isActive());
    EXPECT_TRUE(db.Connected());

    sink.ScriptAnswers({MsgResult::Yes});
    services.openAnswer.clear(); // the open dialog cancelled after the abort
    window->btnOpen->click();
    EXPECT_FALSE(Globals().DelayedStartSet);
    EXPECT_FALSE(window->Timer2->isActive());
    EXPECT_FALSE(db.Connected());
    EXPECT_TRUE(window->StatusPanels[0]->text().isEmpty());
    const auto entries = sink.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text.rfind("OrbisTarnel has been set up for a delayed run.", 0), 0u);
}

} // namespace
} // namespace ot::ui
