// The main window's test commands through its real widgets: test databases created,
// opened and closed, runs against sites served on loopback, the controls after each
// command, and the delayed start with an injected clock. Each test runs on the test
// database in memory and on the database file the program uses.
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
#include <memory>
#include <functional>
#include <set>
#include <gtest/gtest.h>

#include "db/sql/dbengine.h"
#include "engine/tests/support/othercopy.h"
#include "engine/configitems.h"
#include "engine/globals.h"
#include "ui/app/configdialog.h"
#include "ui/app/delayeddialog.h"
#include "ui/app/mainwindow.h"
#include "ui/app/reportmanager.h"
#include "ui/app/reportselect.h"
#include "ui/app/tests/ui_fixtures.h"
#include "ui/app/tests/window_database.h"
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

// Runs act on the modal dialog of type D that the next command opens, once it is up; the flag
// returned says, after the command, whether such a dialog came.
template <class D> std::shared_ptr<bool> WhenModal(std::function<void(D&)> act) {
    auto shown = std::make_shared<bool>(false);
    QTimer::singleShot(0, [shown, act] {
        if (auto* d = qobject_cast<D*>(QApplication::activeModalWidget())) {
            *shown = true;
            act(*d);
        }
    });
    return shown;
}

// A home page with a good and a missing link; its URL.
std::string ServeSmallSite(ScriptedHttpServer& site) {
    site.Route("/index.htm", HttpResponse::Ok(Page(
                                 "Home", R"(<a href="good.htm">good</a> <a href="missing.htm">gone</a>)")));
    site.Route("/good.htm", HttpResponse::Ok(Page("Good", "fine")));
    return site.Base() + "/index.htm";
}

// A home page whose one link is never answered, so that a run lasts until it is stopped; its URL.
std::string ServeSiteThatNeverEnds(ScriptedHttpServer& site) {
    site.Route("/index.htm", HttpResponse::Ok(Page("Home", R"(<a href="slow.htm">slow</a>)")));
    HttpResponse slow = HttpResponse::Ok(Page("Slow", "late"));
    slow.NeverAnswer = true;
    site.Route("/slow.htm", slow);
    return site.Base() + "/index.htm";
}

// A control line with one setting changed.
std::string With(std::string controls, const std::string& from, const std::string& to) {
    const size_t at = controls.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? controls : controls.replace(at, from.size(), to);
}

class WindowTest : public ::testing::Test {
protected:
    explicit WindowTest(DatabaseKind kind) : db(std::make_unique<WindowDatabase>(kind)) {
        PlaceReportImages(dir.Path());
        NewWindow();
        databaseFile = dir / "Database/site.zdb";
    }
    ~WindowTest() override {
        window.reset();
        db.reset();
    }

    // A window made afresh on the test database, as when the program starts.
    void NewWindow() {
        window.reset();
        MainWindowOptions options;
        options.programDir = dir.Path();
        options.services = &services;
        options.database = db.get();
        options.timing = FastTiming();
        window = std::make_unique<TfrmMain>(options);
    }

    // A configuration that runs quickly against loopback.
    ConfigItems QuickConfig(const std::string& startURL, int32_t tries = 1) const {
        TCFGDataModule config;
        if (!startURL.empty()) config.StartURLs = {startURL};
        config.MaxConnections = 2;
        config.MaxTries = tries;
        config.Anonymous = true;
        config.NoSpeedLimit = true;
        config.Title = "Loopback site";
        config.ReportsDir = reportsDir;
        return ConfigToItems(config);
    }

    // A database file in a state, with the configuration unless "Empty", left unconnected;
    // written while the window has no database open. As in the program, a state comes after
    // "New", which writes the times.
    void WriteDatabase(const std::string& file, const std::string& state, const ConfigItems& config) {
        db->CreateDatabase(file);
        ASSERT_TRUE(db->CreateTables());
        if (state != "Empty") {
            ASSERT_TRUE(db->CreateNewConfig(config));
            ASSERT_TRUE(db->UpdateState("New"));
            ASSERT_TRUE(db->UpdateState(state));
        }
        db->Disconnect();
    }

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
    std::string Panel(int i) const { return window->StatusPanels[size_t(i)]->text().toStdString(); }
    std::map<std::string, std::string> Stats() { return db->Stats(); }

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

    // Where the menus and the buttons disagree (empty when they agree): each command's menu
    // entry as a user reaches it (its menu enabled as well) against its button, the Control
    // menu's Start or Stop against the button's caption, and a menu title enabled over
    // entries that are all greyed.
    std::string MenusAgainstButtons() const {
        TfrmMain& w = *window;
        std::string out;
        auto differ = [&](const std::string& what) { out += (out.empty() ? "" : "; ") + what; };
        auto reached = [](QMenu* menu, QAction* entry) {
            return menu->menuAction()->isEnabled() && entry->isEnabled();
        };
        auto side = [](bool button) { return button ? " button only" : " menu only"; };
        const struct {
            const char* command;
            QPushButton* button;
            QMenu* menu;
            QAction* entry;
        } pairs[] = {{"New", w.btnNew, w.mnuFile, w.mnuNew},
                     {"Open", w.btnOpen, w.mnuFile, w.mnuOpen},
                     {"Close", w.btnClose, w.mnuFile, w.mnuClose},
                     {"New Test", w.btnNewTest, w.mnuControl, w.mnuNewTest},
                     {"Recheck", w.btnRecheck, w.mnuControl, w.mnuRecheck},
                     {"Select", w.btnSelect, w.mnuReports, w.mnuSelect}};
        for (const auto& p : pairs)
            if (p.button->isEnabled() != reached(p.menu, p.entry))
                differ(std::string(p.command) + side(p.button->isEnabled()));
        const QString caption = w.btnStartStop->text();
        const bool stop = caption == "Stop";
        QAction* entry = stop ? w.mnuStop : w.mnuStart;
        QAction* other = stop ? w.mnuStart : w.mnuStop;
        if (w.btnStartStop->isEnabled() != reached(w.mnuControl, entry))
            differ(caption.toStdString() + side(w.btnStartStop->isEnabled()));
        if (reached(w.mnuControl, other))
            differ(other->text().toStdString() + " offered beside " + caption.toStdString());
        if (!stop && w.mnuStart->text() != "&" + caption)
            differ(w.mnuStart->text().toStdString() + " beside " + caption.toStdString());
        for (QMenu* menu : {w.mnuFile, w.mnuControl, w.mnuReports, w.mnuMiscellaneous, w.mnuHelp}) {
            bool any = false;
            for (const QAction* a : menu->actions())
                any = any || (!a->isSeparator() && a->isEnabled());
            if (menu->menuAction()->isEnabled() && !any)
                differ(menu->title().toStdString() + " enabled over greyed entries");
        }
        return out;
    }

    TempFolder dir;
    RecordingMessageSink sink;
    ScopedMessageSink scoped{&sink};
    FakeUiServices services;
    std::unique_ptr<WindowDatabase> db;
    std::unique_ptr<TfrmMain> window;
    std::string databaseFile;
    std::string reportsDir = dir / "Reports";
    int configShown = 0;
};

class TestControlTest : public WindowTest, public ::testing::WithParamInterface<DatabaseKind> {
protected:
    TestControlTest() : WindowTest(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Databases, TestControlTest,
                         ::testing::Values(DatabaseKind::Memory, DatabaseKind::File), DatabaseKindName);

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

TEST_P(TestControlTest, WholeRunCountsRecordsAndWritesTheReportSet) {
    ScriptedHttpServer site;
    const std::string home = ServeSmallSite(site);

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

    // With nothing to show it, the user learns where the reports are.
    services.openSucceeds = false;
    window->mnuView->trigger();
    ASSERT_EQ(sink.Entries().size(), 1u);
    EXPECT_NE(sink.Entries()[0].text.find(reportsDir + "/index.html"), std::string::npos);
    sink.Clear();
    services.openSucceeds = true;
    window->mnuView->trigger();
    ASSERT_EQ(services.opened.size(), 2u);
    EXPECT_EQ(services.opened[1], reportsDir + "/index.html");
    EXPECT_TRUE(sink.Entries().empty());

    // Reports on demand: the manager lists the set just written; the selection opens on it.
    int managerRows = -1;
    WhenModal<TfrmReportManager>([&](TfrmReportManager& d) {
        managerRows = d.strgReportList->rowCount();
        d.reject();
    });
    window->mnuManage->trigger();
    EXPECT_EQ(managerRows, 1);
    QString selectionFolder;
    WhenModal<TfrmReportSelect>([&](TfrmReportSelect& d) {
        selectionFolder = d.edtReportDir->text();
        d.btnClose1->click();
    });
    window->btnSelect->click();
    EXPECT_EQ(selectionFolder.toStdString(), reportsDir);

    EXPECT_EQ(Panel(1), "Finished");
    window->btnClose->click();
    EXPECT_EQ(Controls(), kClosed);
    EXPECT_EQ(Counter(window->stGoodCounter), "0");
    EXPECT_EQ(Panel(1), "") << "no run to report on";
    EXPECT_EQ(Panel(2), "");
    EXPECT_FALSE(db->Connected());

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

// A stopped test: the file is let go; Select reports on it all the same (connecting the
// file for the while, and letting it go again); Continue goes on without a new start time.
TEST_P(TestControlTest, StoppedRunReportsAndContinuesWithoutANewStartTime) {
    ScriptedHttpServer site;
    std::atomic<int> slowRequests{0};
    site.SetFallback([&](const HttpRequest& r) {
        if (r.Target != "/slow.htm") return HttpResponse::Plain(404, "Not Found");
        HttpResponse answer = HttpResponse::Ok(Page("Slow", "at last"));
        if (slowRequests++ == 0) answer.NeverAnswer = true; // held until the run gives up
        return answer;
    });
    site.Route("/index.htm", HttpResponse::Ok(Page(
                                 "Home", R"(<a href="slow.htm">slow</a> <a href="missing.htm">gone</a>)")));
    NewDatabase(site.Base() + "/index.htm");
    window->btnStartStop->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return slowRequests.load() > 0 && Counter(window->stBrokenCounter) == "1"; }, 20000));

    window->btnStartStop->click(); // Stop
    EXPECT_EQ(Controls(), kStopped);
    EXPECT_EQ(Panel(1), "Stopped");
    EXPECT_FALSE(window->MasterThread);
    EXPECT_FALSE(db->Connected());
    EXPECT_EQ(Stats().at("State"), "InProgress");

    const auto shown = WhenModal<TfrmReportSelect>([](TfrmReportSelect& d) { d.btnDoReports1->click(); });
    window->btnSelect->click();
    EXPECT_TRUE(*shown);
    EXPECT_TRUE(sink.Entries().empty()) << Texts(sink).front();
    bool brokenListed = false;
    for (const auto& name : FilesStartingWith(reportsDir, "broke"))
        if (name != "broke.gif")
            brokenListed = ReadFile(reportsDir + "/" + name).find("missing.htm") != std::string::npos;
    EXPECT_TRUE(brokenListed);
    EXPECT_FALSE(db->Connected()) << "let go again, as Stop left it";
    EXPECT_EQ(Controls(), kStopped);

    db->SetStat("Start", "started once");
    EXPECT_TRUE(window->close()) << "allowed after Stop";
    window->btnStartStop->click(); // Continue
    EXPECT_TRUE(db->Connected()) << "connected on the window's thread before the run";
    EXPECT_EQ(Controls(), With(kRunning, "&Start", "&Continue"));
    WaitForRunEnd();
    EXPECT_EQ(Stats().at("State"), "Finished");
    EXPECT_EQ(Stats().at("Start"), "started once");
    EXPECT_EQ(Counter(window->stGoodCounter), "2");
    EXPECT_EQ(Controls(), kFinished);
}

TEST_P(TestControlTest, UnreachableStartURLEndsTheRunWithItsResult) {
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
TEST_P(TestControlTest, RunWithoutStartingURLsEnds) {
    NewDatabase("");
    ASSERT_EQ(Controls(), kOpenNew);
    window->btnStartStop->click();
    WaitForRunEnd();
    EXPECT_EQ(Controls(), kFinished);
    EXPECT_EQ(Stats().at("State"), "Finished");
}

TEST_P(TestControlTest, FailingEndOfRunReportLeavesTheWindowUsable) {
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

TEST_P(TestControlTest, RunThatFailsIsShownAsAbortedAndCanBeContinued) {
    ScriptedHttpServer site;
    site.Route("/index.htm", HttpResponse::Ok(Page("Home", "none")));
    NewDatabase(site.Base() + "/index.htm");
    db->FailOperation("GetNextToTest");
    window->btnStartStop->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->MasterThread->IsActive(); }, 20000));
    window->Timer1Timer();
    EXPECT_EQ(window->StatusPanels[1]->text().toStdString(), "Aborted test");
    EXPECT_FALSE(window->MasterThread);
    EXPECT_FALSE(window->TestRunning);
    EXPECT_EQ(Controls(), kStopped);
    EXPECT_EQ(Stats().at("State"), "Running");
    ASSERT_EQ(sink.Entries().size(), 1u) << "the failure itself";

    db->FailOperation("");
    window->btnStartStop->click(); // Continue
    WaitForRunEnd();
    EXPECT_EQ(Stats().at("State"), "Finished");
    EXPECT_EQ(Counter(window->stGoodCounter), "1");
}

// A run that fails after its worker stored a page's references: Continue reads the page
// again and counts each of them once, as a run that never failed does.
TEST_P(TestControlTest, RunThatFailsAfterReadingAPageCountsItsReferencesOnceWhenContinued) {
    ScriptedHttpServer site;
    NewDatabase(ServeSmallSite(site));
    db->FailOperation("UpdateURLRecord"); // the home page's own result, after its references
    window->btnStartStop->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->MasterThread->IsActive(); }, 20000));
    window->Timer1Timer();
    EXPECT_EQ(Panel(1), "Aborted test");
    EXPECT_EQ(Controls(), kStopped);
    EXPECT_EQ(Counter(window->stLeftCounter), "1") << "the home page is still to test";
    EXPECT_EQ(Counter(window->stCheckedCounter), "0");

    db->FailOperation("");
    window->btnStartStop->click(); // Continue
    WaitForRunEnd();
    EXPECT_EQ(Stats().at("State"), "Finished");
    EXPECT_EQ(Counter(window->stGoodCounter), "2");
    EXPECT_EQ(Counter(window->stBrokenCounter), "1");
    EXPECT_EQ(Counter(window->stCheckedCounter), "3");
    EXPECT_EQ(Counter(window->stLeftCounter), "0");
    EXPECT_EQ(Counter(window->stUniqueCounter), "3");
}

// A run that fails while Stop waits for it ends as a failed run: shown aborted, its state
// left "Running", and continued to its end.
TEST_P(TestControlTest, RunThatFailsWhileStoppingIsShownAsAborted) {
    ScriptedHttpServer site;
    site.Route("/index.htm", HttpResponse::Ok(Page("Home", R"(<a href="a.htm">a</a>)")));
    HttpResponse held = HttpResponse::Ok(Page("A", "later"));
    held.NeverAnswer = true;
    site.Route("/a.htm", held);
    NewDatabase(site.Base() + "/index.htm");
    window->btnStartStop->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return site.CountFor("/a.htm") > 0; }, 20000));
    // The clock's next multiple of five seconds is stored, and that write fails.
    db->FailOperation("UpdateTime");
    window->RunDataModule()->SetElapsed(0, 0, 5);
    window->btnStartStop->click(); // Stop
    EXPECT_EQ(Panel(1), "Aborted test");
    EXPECT_EQ(Controls(), kStopped);
    EXPECT_EQ(Stats().at("State"), "Running");
    EXPECT_FALSE(db->Connected());

    db->FailOperation("");
    site.Route("/a.htm", HttpResponse::Ok(Page("A", "now")));
    sink.Clear();
    window->btnStartStop->click(); // Continue
    WaitForRunEnd();
    EXPECT_EQ(Stats().at("State"), "Finished");
    EXPECT_EQ(Counter(window->stGoodCounter), "2");
    EXPECT_EQ(Counter(window->stCheckedCounter), "2");
}

// Stop pressed in the second between the end of the run and the tick that sees it: the
// tick comes while Stop is still telling the scheduler, and the run ends once, finished.
TEST_P(TestControlTest, StopAsTheRunEndsFinishesItOnce) {
    ScriptedHttpServer site;
    NewDatabase(ServeSmallSite(site));
    window->btnStartStop->click();
    window->Timer1->stop(); // the tick is held back until Stop is pressed
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->MasterThread->IsActive(); }, 20000));
    ASSERT_EQ(window->btnStartStop->text(), "Stop");
    window->Timer1->start(0);
    window->btnStartStop->click(); // Stop
    EXPECT_FALSE(window->MasterThread);
    EXPECT_FALSE(window->TestRunning);
    EXPECT_EQ(Stats().at("State"), "Finished");
    EXPECT_EQ(Controls(), kFinished);
    EXPECT_EQ(Counter(window->stCheckedCounter), "3");
    EXPECT_TRUE(sink.Entries().empty()) << Texts(sink).front();
}

// A new test offers the report selection and the report manager during its run. The run
// ending while one of them is open (the tick coming while the selection produces its reports,
// or while the manager lists the sets) is seen once the dialog has closed: the reports the
// user chose are written as chosen, and the run ends once, with its own report set.
TEST_P(TestControlTest, RunEndingWhileAReportDialogIsOpenEndsOnceItCloses) {
    ScriptedHttpServer site;
    NewDatabase(ServeSmallSite(site));
    window->btnStartStop->click();
    WaitForRunEnd();
    ASSERT_EQ(Controls(), kFinished);

    for (const bool manager : {false, true}) {
        SCOPED_TRACE(manager ? "report manager" : "report selection");
        window->btnNewTest->click();
        window->Timer1->stop(); // the tick is held back until the dialog is open
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->MasterThread->IsActive(); }, 20000));
        ASSERT_TRUE(window->btnSelect->isEnabled() && window->mnuManage->isEnabled());

        std::string indexInDialog;
        bool runInDialog = false, shown = false;
        QTimer::singleShot(0, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            window->Timer1->start(0); // due at once: it comes at the dialog's first pause
            if (auto* select = qobject_cast<TfrmReportSelect*>(modal)) {
                shown = true;
                select->edtReportTitle->setText("Chosen title");
                select->btnDoReports1->click();
            } else if (auto* list = qobject_cast<TfrmReportManager*>(modal)) {
                shown = true;
                QTest::qWait(50); // the ticks come while the manager is open
                list->reject();
            }
            indexInDialog = ReadFile(reportsDir + "/index.html");
            runInDialog = window->MasterThread != nullptr;
        });
        if (manager)
            window->mnuManage->trigger();
        else
            window->btnSelect->click();
        ASSERT_TRUE(shown);
        EXPECT_TRUE(runInDialog) << "the run was ended under the dialog";
        if (!manager) EXPECT_NE(indexInDialog.find("Chosen title"), std::string::npos) << indexInDialog;

        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->MasterThread; }, 20000));
        EXPECT_EQ(Stats().at("State"), "Finished");
        EXPECT_EQ(Controls(), kFinished);
        EXPECT_EQ(Counter(window->stCheckedCounter), "3");
        EXPECT_NE(ReadFile(reportsDir + "/index.html").find("Loopback site"), std::string::npos);
        EXPECT_TRUE(sink.Entries().empty()) << Texts(sink).front();
    }
}

// A test whose run ended without Stop (the program was killed; its state stays "Running")
// is opened and continued with the exclusions the run read from robots.txt: a page under
// an excluded path is skipped, never requested.
TEST_P(TestControlTest, RunLeftRunningIsContinuedWithTheExclusionsOfItsRobotsFile) {
    ScriptedHttpServer site;
    site.Route("/robots.txt", HttpResponse::Ok("User-agent: *\nDisallow: /private/\n", "text/plain"));
    site.Route("/index.htm", HttpResponse::Ok(Page("Home", R"(<a href="a.htm">a</a>
        <a href="private/secret.htm">secret</a>)")));
    HttpResponse held = HttpResponse::Ok(Page("A", "later"));
    held.NeverAnswer = true;
    site.Route("/a.htm", held);
    NewDatabase(site.Base() + "/index.htm");
    window->btnStartStop->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return site.CountFor("/a.htm") > 0; }, 20000));
    window->btnStartStop->click(); // Stop, with a.htm unanswered
    ASSERT_EQ(Stats().at("State"), "InProgress");
    window->btnClose->click();
    // What the file holds after a kill at this point: the state the run started with.
    db->SetStat("State", "Running");

    site.Route("/a.htm", HttpResponse::Ok(Page("A", R"(<a href="private/other.htm">other</a>)")));
    services.openAnswer = databaseFile;
    AcceptConfig("");
    window->btnOpen->click();
    EXPECT_EQ(Panel(1), "Aborted test");
    ASSERT_EQ(window->btnStartStop->text(), "Continue");
    window->btnStartStop->click();
    WaitForRunEnd();
    EXPECT_EQ(Stats().at("State"), "Finished");
    std::vector<std::string> excluded;
    for (const HttpRequest& r : site.Log())
        if (r.Target.rfind("/private/", 0) == 0) excluded.push_back(r.Method + " " + r.Target);
    EXPECT_TRUE(excluded.empty()) << excluded.front();
    EXPECT_EQ(site.CountFor("/robots.txt"), 1u);
    EXPECT_EQ(Counter(window->stSkippedCounter), "2");
    EXPECT_EQ(Counter(window->stGoodCounter), "2");
    EXPECT_EQ(Counter(window->stCheckedCounter), "4");
    EXPECT_TRUE(sink.Entries().empty()) << Texts(sink).front();
}

// New Test tests the site as it is now: the exclusions the earlier test read from the
// site's robots.txt go with its results, and the file is read again for the new test.
TEST_P(TestControlTest, NewTestFollowsTheRobotsFileAsItIsNow) {
    ScriptedHttpServer site;
    site.Route("/robots.txt", HttpResponse::Ok("User-agent: *\nDisallow: /private/\n", "text/plain"));
    site.Route("/index.htm", HttpResponse::Ok(Page("Home", R"(<a href="private/p.htm">p</a>)")));
    site.Route("/private/p.htm", HttpResponse::Ok(Page("P", "open now")));
    NewDatabase(site.Base() + "/index.htm");
    window->btnStartStop->click();
    WaitForRunEnd();
    ASSERT_EQ(Controls(), kFinished);
    EXPECT_EQ(Counter(window->stSkippedCounter), "1");
    EXPECT_EQ(site.CountFor("/private/p.htm"), 0u);

    site.Route("/robots.txt", HttpResponse::Ok("User-agent: *\nDisallow:\n", "text/plain"));
    window->btnNewTest->click();
    WaitForRunEnd();
    EXPECT_EQ(Stats().at("State"), "Finished");
    EXPECT_EQ(site.CountFor("/robots.txt"), 2u);
    EXPECT_NE(site.CountFor("/private/p.htm"), 0u);
    EXPECT_EQ(Counter(window->stSkippedCounter), "0");
    EXPECT_EQ(Counter(window->stGoodCounter), "2");
    EXPECT_TRUE(sink.Entries().empty()) << Texts(sink).front();
}

// The run timer's tick between runs: the clock moves, and the bucket fills only under a
// speed limit.
TEST_P(TestControlTest, TickAddsASecondAndRefillsTheBucketUnderASpeedLimit) {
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

TEST_P(TestControlTest, FileThatIsNoTestDatabaseIsRefusedAndTheProgramGoesOn) {
    WriteFile(dir / "Database/notes.zdb", "just some text\n");
    services.openAnswer = dir / "Database/notes.zdb";
    window->btnOpen->click();
    ASSERT_EQ(sink.Entries().size(), 1u);
    EXPECT_NE(
        sink.Entries()[0].text.find("The file \"" + dir / "Database/notes.zdb" + "\" is not a test database"),
        std::string::npos)
        << sink.Entries()[0].text;
    EXPECT_EQ(services.titles.back(), "OrbisTarnel Link Test - Open Existing Database");
    // As the window started, less the delayed set-up.
    EXPECT_EQ(Controls(), With(With(kClosed, "mnuDelayed+", "mnuDelayed-"), "mnuView-", "mnuView+"));
    EXPECT_FALSE(window->RunDataModule());

    NewDatabase("http://127.0.0.1:1/");
    EXPECT_EQ(Controls(), kOpenNew);
}

// A database written in each state, then opened with the configuration accepted as it is.
TEST_P(TestControlTest, OpenOffersTheCommandsOfTheStoredState) {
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
         " mnuStart+&Continue mnuStop- mnuNewTest+ mnuRecheck- mnuSelect+"},
    };
    const ConfigItems config = QuickConfig("http://127.0.0.1:1/", 3);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        const std::string file = dir / (std::string(row.state) + ".zdb");
        WriteDatabase(file, row.state, config);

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
    EXPECT_TRUE(sink.Entries().empty()) << Texts(sink).front();
}

// A preparation that fails after the commands of the state were offered takes them back:
// no run can start on run data that was not prepared.
TEST_P(TestControlTest, FailedPreparationOffersNothingOfTheDatabase) {
    TCFGDataModule config;
    config.Anonymous = true;
    WriteDatabase(databaseFile, "Finished", ConfigToItems(config));
    db->SetStat("Elapsed", "x:1:2");

    services.openAnswer = databaseFile;
    AcceptConfig("http://127.0.0.1:1/");
    window->btnOpen->click();
    EXPECT_FALSE(sink.Entries().empty());
    EXPECT_EQ(Controls(), With(kClosed, "mnuDelayed+", "mnuDelayed-"));
    EXPECT_FALSE(window->RunDataModule());
    EXPECT_EQ(Panel(1), "") << "the state read before the failure is not the window's";
    EXPECT_EQ(Panel(2), "");
    EXPECT_FALSE(db->Connected()) << "nor is the file held";
}

TEST_P(TestControlTest, CancelledConfigurationLeavesTheNewFileEmpty) {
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
    void WriteStated(const std::string& state) {
        WriteDatabase(databaseFile, state, QuickConfig("http://127.0.0.1:1/index.htm"));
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

INSTANTIATE_TEST_SUITE_P(Databases, DelayedWindowTest,
                         ::testing::Values(DatabaseKind::Memory, DatabaseKind::File), DatabaseKindName);

TEST_P(DelayedWindowTest, ArmedStartFiresAtItsMinuteAndCannotBeAbortedByClosing) {
    WriteStated("Finished");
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

TEST_P(DelayedWindowTest, DatabaseThatCannotBePreparedLeavesNothingArmed) {
    WriteStated("Empty");
    ArmDelayedStart("12:30");
    ASSERT_EQ(sink.Entries().size(), 1u);
    EXPECT_EQ(sink.Entries()[0].text.rfind("There is a problem with the selected database.", 0), 0u);
    EXPECT_FALSE(Globals().DelayedStartSet);
    EXPECT_TRUE(Globals().DelayedStartKey.empty());
    EXPECT_FALSE(window->Timer2->isActive());
    EXPECT_TRUE(window->StatusPanels[0]->text().isEmpty());
    EXPECT_TRUE(window->btnOpen->isEnabled());
}

// The set-up shows no configuration dialog, so it refuses the stored limits that the
// dialog would: a speed limit of no requests would hold the run after its first request
// for ever, and a wait of no seconds would time every request out.
TEST_P(DelayedWindowTest, StoredLimitsARunCannotGoByAreRefused) {
    const struct {
        const char* speedLimit; // nullptr: no speed limit
        int32_t waitConnect, waitResponse;
        bool armed;
    } cases[] = {
        {"0", 30, 30, false},    {"", 30, 30, false},
        {"many", 30, 30, false}, {"-5", 30, 30, false},
        {nullptr, 0, 30, false}, {nullptr, 30, -1, false},
        {" 1 ", 1, 1, true},     {"2147483647", 2147483647, 2147483647, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.speedLimit ? c.speedLimit : "none") + " " + std::to_string(c.waitConnect) +
                     " " + std::to_string(c.waitResponse));
        TCFGDataModule config;
        LoadConfigItems(QuickConfig("http://127.0.0.1:1/index.htm"), config);
        config.NoSpeedLimit = c.speedLimit == nullptr;
        config.SpeedLimit = c.speedLimit ? c.speedLimit : "";
        config.MaxWaitConnect = c.waitConnect;
        config.MaxWaitResponse = c.waitResponse;
        WriteDatabase(databaseFile, "Finished", ConfigToItems(config));
        sink.Clear();
        ArmDelayedStart("12:30");
        EXPECT_EQ(Globals().DelayedStartSet, c.armed);
        EXPECT_EQ(window->Timer2->isActive(), c.armed);
        if (c.armed) {
            EXPECT_TRUE(sink.Entries().empty()) << Texts(sink).front();
            sink.ScriptAnswers({MsgResult::Yes});
            services.openAnswer.clear();
            window->btnOpen->click(); // gives the start up and lets the file go
            NewWindow();              // which offers the set-up again
        } else {
            ASSERT_EQ(sink.Entries().size(), 1u);
            EXPECT_EQ(sink.Entries()[0].text.rfind("There is a problem with the selected database.", 0), 0u);
            EXPECT_FALSE(db->Connected());
        }
        ASSERT_FALSE(Globals().DelayedStartSet);
    }
}

TEST_P(DelayedWindowTest, NewOrOpenAsksBeforeGivingTheArmedStartUp) {
    WriteStated("Finished");
    ArmDelayedStart("13:00");
    ASSERT_TRUE(Globals().DelayedStartSet);

    sink.ScriptAnswers({MsgResult::No});
    window->btnOpen->click();
    EXPECT_TRUE(Globals().DelayedStartSet);
    EXPECT_TRUE(window->Timer2->isActive());
    EXPECT_TRUE(db->Connected());

    sink.ScriptAnswers({MsgResult::Yes});
    services.openAnswer.clear(); // the open dialog cancelled after the abort
    window->btnOpen->click();
    EXPECT_FALSE(Globals().DelayedStartSet);
    EXPECT_FALSE(window->Timer2->isActive());
    EXPECT_FALSE(db->Connected());
    EXPECT_TRUE(window->StatusPanels[0]->text().isEmpty());
    const auto entries = sink.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text.rfind("OrbisTarnel has been set up for a delayed run.", 0), 0u);
}

// A sink whose question is still open when the delayed start's minute comes: the minute timer
// fires before the answer is given.
class MinuteDuringQuestionSink : public RecordingMessageSink {
public:
    explicit MinuteDuringQuestionSink(std::function<void()> minute) : minute_(std::move(minute)) {}
    MsgResult Show(MsgKind kind, MsgButtons buttons, const std::string& text) override {
        if (buttons != MsgButtons::Ok && minute_) std::exchange(minute_, nullptr)();
        return RecordingMessageSink::Show(kind, buttons, text);
    }

private:
    std::function<void()> minute_;
};

// New or Open asks whether to give the armed start up; when its minute comes while the
// question is open, the test has started by the answer: it is no longer given up, and no
// database is chosen or opened under the run.
TEST_P(DelayedWindowTest, StartThatBeginsWhileNewOrOpenAsksGoesOn) {
    for (const bool viaNew : {true, false}) {
        SCOPED_TRACE(viaNew ? "New" : "Open");
        if (window->RunDataModule()) window->btnClose->click();
        WriteStated("Finished");
        services.now = QDateTime(QDate(2026, 5, 10), QTime(22, 16, 30));
        ArmDelayedStart("22:17");
        ASSERT_TRUE(Globals().DelayedStartSet);
        const size_t fileDialogs = services.titles.size();
        services.saveAnswer = dir / "Database/other.zdb";
        services.openAnswer = databaseFile;

        MinuteDuringQuestionSink answering([this] {
            services.now = services.now.addSecs(30); // 22:17
            window->Timer2Timer();
        });
        ScopedMessageSink scopedAnswering(&answering);
        (viaNew ? window->btnNew : window->btnOpen)->click(); // answered Yes

        ASSERT_EQ(answering.Entries().size(), 1u);
        EXPECT_EQ(answering.Entries()[0].text.rfind("OrbisTarnel has been set up for a delayed run.", 0), 0u);
        EXPECT_TRUE(window->TestRunning);
        EXPECT_EQ(services.titles.size(), fileDialogs); // nothing chosen
        EXPECT_FALSE(window->btnClose->isEnabled());
        EXPECT_FALSE(window->mnuClose->isEnabled());
        EXPECT_EQ(MenusAgainstButtons(), "");
        WaitForRunEnd();
        EXPECT_EQ(Stats().at("State"), "Finished");
        EXPECT_FALSE(fs::exists(dir / "Database/other.zdb"));
    }
}

// --- On the database file only.

class FileWindowTest : public WindowTest {
protected:
    FileWindowTest() : WindowTest(DatabaseKind::File) {}
};

// The run is kept in the file: the program started anew (a new window on a new database
// component) opens it with its counters and its configuration.
TEST_F(FileWindowTest, RunComesBackAfterARestartOfTheProgram) {
    ScriptedHttpServer site;
    const std::string home = ServeSmallSite(site);
    NewDatabase(home);
    window->btnStartStop->click();
    WaitForRunEnd();
    window->btnClose->click();
    window.reset();
    db.reset();

    db = std::make_unique<WindowDatabase>(DatabaseKind::File);
    NewWindow();
    services.openAnswer = databaseFile;
    AcceptConfig("");
    window->btnOpen->click();
    EXPECT_EQ(Counter(window->stGoodCounter), "2");
    EXPECT_EQ(Counter(window->stBrokenCounter), "1");
    EXPECT_EQ(Counter(window->stCheckedCounter), "3");
    EXPECT_EQ(window->RunDataModule()->StartURLs, std::vector<std::string>{home});
    EXPECT_TRUE(sink.Entries().empty()) << Texts(sink).front();
}

// A test database that a second running copy of the program holds is refused at Open with
// the reason, before the configuration dialog, and opens as usual once that copy has let it
// go.
TEST_F(FileWindowTest, DatabaseHeldByAnotherCopyIsRefusedAtOpen) {
    WriteDatabase(databaseFile, "Finished", QuickConfig("http://127.0.0.1:1/index.htm"));
    OtherCopy other(databaseFile,
                    {[](DBTestDatabase& copy) { return copy.CheckExistingState() == "Finished"; }});
    ASSERT_TRUE(other.Step());

    AcceptConfig("");
    services.openAnswer = databaseFile;
    window->btnOpen->click();
    EXPECT_EQ(configShown, 0) << "no configuration to edit";
    ASSERT_EQ(sink.Entries().size(), 1u);
    EXPECT_NE(sink.Entries()[0].text.find("\" is in use by another program"), std::string::npos)
        << sink.Entries()[0].text;
    EXPECT_FALSE(window->RunDataModule());
    EXPECT_FALSE(db->Connected());
    EXPECT_TRUE(window->btnOpen->isEnabled());
    EXPECT_FALSE(window->btnClose->isEnabled());

    EXPECT_TRUE(other.End());
    window->btnOpen->click();
    EXPECT_EQ(configShown, 1);
    EXPECT_TRUE(window->RunDataModule());
    EXPECT_EQ(sink.Entries().size(), 1u);
}

// New over a test database that a second running copy of the program holds is refused in the
// words of Open before anything is replaced: the file and its journal stay as they were, and
// the other copy goes on writing and reading its test, which is there once it has let it go.
TEST_F(FileWindowTest, NewOverADatabaseAnotherCopyHoldsIsRefused) {
    WriteDatabase(databaseFile, "Finished", QuickConfig("http://127.0.0.1:1/index.htm"));
    const std::string journal = databaseFile + "-journal";
    // The other copy's first change leaves the journal beside the file.
    OtherCopy other(databaseFile, {[](DBTestDatabase& copy) { return copy.UpdateState("Changed"); },
                                   [](DBTestDatabase& copy) {
                                       ConfigItems items;
                                       return copy.UpdateState("InProgress") &&
                                              copy.CheckExistingState() == "InProgress" &&
                                              copy.LoadExistingConfig(items) && !items.Items().empty();
                                   }});
    ASSERT_TRUE(other.Step());
    ASSERT_TRUE(fs::exists(journal));
    const std::string file = ReadFile(databaseFile), fileJournal = ReadFile(journal);

    const std::string controls = Controls();
    sink.ScriptAnswers({MsgResult::Yes}); // overwrite
    NewDatabase("http://127.0.0.1:1/index.htm");
    const auto entries = sink.Entries();
    ASSERT_EQ(entries.size(), 2u) << Texts(sink).back();
    EXPECT_EQ(entries[0].buttons, MsgButtons::YesNo);
    EXPECT_NE(entries[1].text.find("The test database \"" + databaseFile +
                                   "\" is in use by another program (another copy of OrbisTarnel Link "
                                   "Test, for example), so it cannot be opened here."),
              std::string::npos)
        << entries[1].text;
    EXPECT_EQ(configShown, 0);
    EXPECT_TRUE(ReadFile(databaseFile) == file) << "the file is as the other copy has it";
    EXPECT_TRUE(ReadFile(journal) == fileJournal) << "and so is its journal";
    EXPECT_EQ(Controls(), controls) << "as before";
    EXPECT_EQ(Panel(0), "");
    EXPECT_FALSE(db->Connected());

    EXPECT_TRUE(other.Step()) << "the other copy writes and reads its test";
    EXPECT_TRUE(other.End());
    EXPECT_EQ(Stats().at("State"), "InProgress");
}

// A stopped test lets its file go, and a second copy of the program may open it meanwhile.
// What that copy only reads leaves Continue as it was; once it has changed the test (another
// configuration, or a new test with other counts), the window's run data no longer is the
// file's: a command that connects the file again says so and closes the test here, so that no
// run goes on (and no report counts) from the run data of a test that is no longer there.
TEST_F(FileWindowTest, TestChangedByAnotherCopyWhileLetGoIsClosedNotContinued) {
    struct Case {
        const char* name;
        OtherCopy::Action change;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"read only", [](DBTestDatabase& copy) { return copy.CheckExistingState() == "InProgress"; }, false},
        {"configuration changed", [](DBTestDatabase& copy) { return copy.UpdateState("Changed"); }, true},
        {"new test",
         [](DBTestDatabase& copy) { return copy.ClearProcessingTables() && copy.UpdateState("New"); }, true},
    };
    ScriptedHttpServer site;
    const std::string home = ServeSiteThatNeverEnds(site);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(databaseFile);
        NewDatabase(home);
        const size_t before = site.CountFor("/slow.htm");
        window->btnStartStop->click(); // Start
        ASSERT_TRUE(QTest::qWaitFor([&] { return site.CountFor("/slow.htm") > before; }, 20000));
        window->btnStartStop->click(); // Stop
        ASSERT_EQ(Controls(), kStopped);
        ASSERT_FALSE(db->Connected());

        OtherCopy other(databaseFile, {c.change});
        ASSERT_TRUE(other.Step());
        ASSERT_TRUE(other.End());

        sink.Clear();
        window->btnStartStop->click(); // Continue
        if (c.changed) {
            EXPECT_EQ(sink.Entries().size(), 1u);
            const std::string shown = sink.Entries().empty() ? "" : sink.Entries()[0].text;
            EXPECT_NE(shown.find("\" was changed by another program"), std::string::npos) << shown;
            EXPECT_FALSE(window->TestRunning);
            EXPECT_FALSE(window->RunDataModule());
            EXPECT_FALSE(db->Connected());
            EXPECT_TRUE(window->btnOpen->isEnabled());
        } else {
            EXPECT_TRUE(sink.Entries().empty()) << Texts(sink).front();
            EXPECT_TRUE(window->TestRunning);
        }
        if (window->TestRunning) window->btnStartStop->click(); // Stop
        if (window->btnClose->isEnabled()) window->btnClose->click();
    }
}

// The files under folder that this process has open, as its descriptor list shows them.
std::vector<std::string> OpenFilesUnder(const std::string& folder) {
    const std::string prefix = fs::canonical(folder).string() + "/";
    std::vector<std::string> open;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.rfind(prefix, 0) == 0) open.push_back(target);
    }
    return open;
}

// A New over a finished test whose configuration is cancelled, or that fails at any step,
// leaves nothing of its file open, so that another copy of the program may open it, and the
// status bar names no step. The new file stays in state "Empty" once its tables are made; a
// file that could not be made leaves the old one as it was, and one short of its tables is
// not left behind. A failure names the file chosen.
TEST_F(FileWindowTest, NewGivenUpOrFailedLetsItsFileGo) {
    const std::string folder = dir / "Database";
    const struct {
        const char* how;
        const char* failing; // the operation whose writes fail, if any
        bool accepted;       // the configuration dialog
        const char* left;    // the state of the file left, none when empty
    } cases[] = {
        {"configuration cancelled", "", false, "Empty"},
        {"configuration not stored", "CreateNewConfig", true, "Empty"},
        {"tables not made", "CreateTables", true, ""},
        {"file not made", "CreateDatabase", true, "Finished"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        WriteDatabase(databaseFile, "Finished", QuickConfig("http://127.0.0.1:1/"));
        sink.Clear();
        sink.ScriptAnswers({MsgResult::Yes}); // overwrite
        db->FailWritesIn(c.failing);
        if (c.accepted)
            AcceptConfig("http://127.0.0.1:1/");
        else
            services.onDialog = nullptr;
        services.saveAnswer = databaseFile;
        window->btnNew->click();
        db->FailWritesIn("");

        const std::vector<std::string> open = OpenFilesUnder(folder);
        EXPECT_TRUE(open.empty()) << open.front();
        EXPECT_EQ(Panel(0), "");
        EXPECT_FALSE(window->RunDataModule());
        EXPECT_FALSE(window->btnClose->isEnabled());
        EXPECT_TRUE(window->btnNew->isEnabled());
        const auto shown = sink.Entries();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.size(), *c.failing ? 2u : 1u)
            << Texts(sink).back() << "the question, and the failure";
        // The failure names no file but the one chosen.
        EXPECT_EQ(shown.back().text.find("-new-"), std::string::npos) << shown.back().text;
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(folder))
            files.push_back(e.path().filename().string());
        if (*c.left) {
            EXPECT_EQ(files, std::vector<std::string>{"site.zdb"});
            EXPECT_EQ(Stats().at("State"), c.left);
        } else {
            EXPECT_TRUE(files.empty()) << files.front();
        }
    }
}

// A file whose New Test was cut short while its tables were dropped and made again opens
// with the missing pieces made, says what was made, and offers the new test with the
// stored configuration.
TEST_F(FileWindowTest, NewTestCutShortOpensAsTheNewTestWithItsConfiguration) {
    WriteDatabase(databaseFile, "Finished", QuickConfig("http://127.0.0.1:1/", 3));
    db->Connect(databaseFile);
    {
        zdb::TZDBTable t;
        t.SetDatabaseName(Globals().DatabaseName);
        t.SetTableName("URLs");
        t.DeleteTable();
        t.SetTableName("Site");
        t.DeleteIndex("Primary");
    }
    db->Disconnect();

    services.openAnswer = databaseFile;
    AcceptConfig("");
    window->btnOpen->click();
    const auto entries = sink.Entries();
    ASSERT_EQ(entries.size(), 1u) << Texts(sink).back();
    EXPECT_EQ(entries[0].kind, MsgKind::Information);
    for (const char* made :
         {"The table \"URLs\" was missing", "The table \"Site\" lacked its index \"Primary\"",
          "The test state has been set to \"New\"."})
        EXPECT_NE(entries[0].text.find(made), std::string::npos) << entries[0].text;
    EXPECT_EQ(configShown, 1);
    EXPECT_EQ(Controls(), kOpenNew);
    EXPECT_EQ(Stats().at("State"), "New");
    ASSERT_TRUE(window->RunDataModule());
    EXPECT_EQ(window->RunDataModule()->StartURLs, std::vector<std::string>{"http://127.0.0.1:1/"});
}

// A stopped test lets its file go; a command that starts a run connects it again. When that
// fails (the file moved away meanwhile), the error is shown and the stopped test's commands
// stay offered, so that the command can be given again once the file is back.
TEST_F(FileWindowTest, RunThatCannotConnectItsFileAgainLeavesTheStoppedTestsCommands) {
    ScriptedHttpServer site;
    NewDatabase(ServeSiteThatNeverEnds(site));
    const std::string away = databaseFile + ".away";
    // The run reaches the page that never comes, and is stopped there.
    auto runAndStop = [&](QPushButton* command) {
        const size_t before = site.CountFor("/slow.htm");
        command->click();
        ASSERT_TRUE(window->TestRunning);
        ASSERT_TRUE(QTest::qWaitFor([&] { return site.CountFor("/slow.htm") > before; }, 20000));
        window->btnStartStop->click(); // Stop
    };
    runAndStop(window->btnStartStop); // Start
    for (QPushButton* command : {window->btnStartStop, window->btnNewTest}) {
        SCOPED_TRACE(command->objectName().toStdString());
        ASSERT_EQ(Controls(), kStopped);
        ASSERT_FALSE(db->Connected());

        sink.Clear();
        fs::rename(databaseFile, away);
        command->click();
        ASSERT_EQ(sink.Entries().size(), 1u);
        EXPECT_NE(sink.Entries()[0].text.find("not found"), std::string::npos) << sink.Entries()[0].text;
        EXPECT_FALSE(window->TestRunning);
        EXPECT_EQ(Controls(), kStopped);

        fs::rename(away, databaseFile);
        runAndStop(command);
        EXPECT_EQ(Controls(), kStopped);
    }
}

// A new test offers the report selection during its run. When the file has been moved away
// meanwhile, the selection reads the file the run holds: the test is not closed under the
// run, which goes on and stops as usual.
TEST_F(FileWindowTest, SelectDuringARunWhoseFileWasMovedLeavesTheRunGoing) {
    ScriptedHttpServer site;
    const std::string home = ServeSiteThatNeverEnds(site);
    WriteDatabase(databaseFile, "Finished", QuickConfig(home));
    AcceptConfig(home);
    services.openAnswer = databaseFile;
    window->btnOpen->click();
    window->btnNewTest->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return site.CountFor("/slow.htm") > 0; }, 20000));
    const std::string away = databaseFile + ".away";
    fs::rename(databaseFile, away);

    const auto shown = WhenModal<TfrmReportSelect>([](TfrmReportSelect& d) { d.btnClose1->click(); });
    window->btnSelect->click();
    EXPECT_TRUE(*shown);
    EXPECT_TRUE(sink.Entries().empty()) << Texts(sink).front();
    EXPECT_TRUE(window->TestRunning);
    ASSERT_TRUE(window->MasterThread);
    EXPECT_TRUE(window->RunDataModule());
    EXPECT_TRUE(db->Connected());

    window->btnStartStop->click(); // Stop
    EXPECT_FALSE(window->MasterThread);
    EXPECT_EQ(Panel(1), "Stopped");
    fs::rename(away, databaseFile);
    EXPECT_EQ(Stats().at("State"), "InProgress");
}

// A finished test holds its file. When another program deletes it, moves it away or puts
// another file in its place meanwhile, New Test would run into a file nobody can open again
// (lost when it is let go); instead the window says so and closes the test, and the file now
// at the name (if any) is left as it is.
TEST_F(FileWindowTest, FileDeletedMovedOrReplacedWhileOpenIsClosedNotRunInto) {
    ScriptedHttpServer site;
    const std::string home = ServeSmallSite(site);
    const std::string other = dir / "Database/other.zdb", away = dir / "Database/away.zdb";
    const struct {
        const char* how;
        std::function<void()> act;
    } cases[] = {
        {"deleted",
         [&] {
             fs::remove(databaseFile);
             fs::remove(databaseFile + "-journal");
         }},
        {"moved away", [&] { fs::rename(databaseFile, away); }},
        {"replaced", [&] { fs::rename(other, databaseFile); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        for (const std::string& file : {databaseFile, other, away})
            for (const std::string side : {"", "-journal"})
                fs::remove(file + side);
        WriteDatabase(other, "Finished", QuickConfig("http://127.0.0.1:1/other"));
        NewDatabase(home);
        window->btnStartStop->click();
        WaitForRunEnd();
        ASSERT_EQ(Controls(), kFinished);
        ASSERT_TRUE(db->Connected());
        c.act();
        const bool there = fs::exists(databaseFile);
        const std::string atName = there ? ReadFile(databaseFile) : "";
        const size_t requests = site.RequestCount();

        sink.Clear();
        window->btnNewTest->click();
        ASSERT_EQ(sink.Entries().size(), 1u);
        EXPECT_NE(sink.Entries()[0].text.find("\" was deleted, moved or replaced by another program"),
                  std::string::npos)
            << sink.Entries()[0].text;
        EXPECT_FALSE(window->TestRunning);
        EXPECT_EQ(site.RequestCount(), requests);
        EXPECT_FALSE(window->RunDataModule());
        EXPECT_FALSE(db->Connected());
        EXPECT_EQ(Controls(), kClosed);
        EXPECT_EQ(fs::exists(databaseFile), there);
        if (there) EXPECT_TRUE(ReadFile(databaseFile) == atName);
    }
}

// The same at a delayed start's minute: the file armed for it was moved away while the window
// waited. The start says so and closes the test; nothing of it stays offered, Close neither.
TEST_F(FileWindowTest, DelayedStartOnAFileMovedAwayMeanwhileOffersNothingOfIt) {
    WriteDatabase(databaseFile, "Finished", QuickConfig("http://127.0.0.1:1/index.htm"));
    services.now = QDateTime(QDate(2026, 5, 10), QTime(22, 16, 30));
    services.openAnswer = databaseFile;
    services.onDialog = [](QDialog& d) {
        auto* delayed = qobject_cast<TfrmDelayed*>(&d);
        if (!delayed) return int(QDialog::Rejected);
        delayed->edtDelayedTime->setText("22:17");
        delayed->btnOK->click();
        return delayed->result();
    };
    window->mnuDelayed->trigger();
    ASSERT_TRUE(Globals().DelayedStartSet);
    fs::rename(databaseFile, databaseFile + ".away");

    services.now = services.now.addSecs(30); // 22:17
    window->Timer2Timer();
    EXPECT_FALSE(window->TestRunning);
    ASSERT_EQ(sink.Entries().size(), 1u);
    EXPECT_NE(sink.Entries()[0].text.find("\" was deleted, moved or replaced by another program"),
              std::string::npos)
        << sink.Entries()[0].text;
    EXPECT_FALSE(window->RunDataModule());
    EXPECT_EQ(Controls(), kClosed);
    EXPECT_EQ(MenusAgainstButtons(), "");
    EXPECT_FALSE(Globals().DelayedStartSet);
    ModifyGlobals([](GlobalSettings& g) { g.DelayedStartKey.clear(); });
}

// A run cut short by a kill after its scheduler has ended and before the window has written
// the run's report set (the file is copied at that instant, as the kill leaves it) opens as a
// test to continue, never as a finished test without its reports; continuing it tests
// nothing again and ends with the run's report set.
TEST_F(FileWindowTest, RunKilledBeforeItsReportSetOpensToBeContinuedToIt) {
    ScriptedHttpServer site;
    NewDatabase(ServeSmallSite(site));
    window->btnStartStop->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->MasterThread->IsActive(); }, 30000));
    const std::string killed = dir / "Database/killed.zdb";
    for (const std::string side : {"", "-journal"})
        if (fs::exists(databaseFile + side)) fs::copy_file(databaseFile + side, killed + side);
    // The program that was not killed writes the set, then the test is finished.
    WaitForRunEnd();
    EXPECT_EQ(Stats().at("State"), "Finished");
    EXPECT_TRUE(fs::exists(reportsDir + "/index01.html"));
    window->btnClose->click();
    for (const std::string& name : FilesStartingWith(reportsDir, ""))
        if (name.size() > 5 && name.substr(name.size() - 5) == ".html") fs::remove(reportsDir + "/" + name);
    const size_t requests = site.RequestCount();

    services.openAnswer = killed;
    AcceptConfig("");
    window->btnOpen->click();
    EXPECT_EQ(Stats().at("State"), "Running");
    EXPECT_EQ(Panel(1), "Aborted test");
    EXPECT_EQ(window->btnStartStop->text(), "Continue");
    EXPECT_TRUE(window->btnStartStop->isEnabled());
    EXPECT_TRUE(FilesStartingWith(reportsDir, "index").empty());

    window->btnStartStop->click(); // Continue
    WaitForRunEnd();
    EXPECT_EQ(Stats().at("State"), "Finished");
    EXPECT_EQ(Controls(), kFinished);
    EXPECT_EQ(site.RequestCount(), requests) << "nothing is tested again";
    EXPECT_EQ(Counter(window->stGoodCounter), "2");
    EXPECT_EQ(Counter(window->stBrokenCounter), "1");
    EXPECT_NE(ReadFile(reportsDir + "/index.html").find("Loopback site"), std::string::npos);
    bool brokenListed = false;
    for (const auto& name : FilesStartingWith(reportsDir, "broke"))
        if (name != "broke.gif")
            brokenListed = ReadFile(reportsDir + "/" + name).find("missing.htm") != std::string::npos;
    EXPECT_TRUE(brokenListed);
    EXPECT_TRUE(sink.Entries().empty()) << Texts(sink).front();
}

// The status bar shows the stored report title as it was typed: markup in it is neither
// applied nor dropped (an image tag would have the file it names read, a device for ever).
TEST_F(FileWindowTest, StatusBarShowsTheReportTitleAsTyped) {
    const std::string title = "<b>Acme</b> &amp; <i>Sons</i> links";
    TCFGDataModule config;
    LoadConfigItems(QuickConfig("http://127.0.0.1:1/index.htm"), config);
    config.Title = title;
    WriteDatabase(databaseFile, "Finished", ConfigToItems(config));
    services.onDialog = [](QDialog& d) {
        auto* cfg = qobject_cast<TfrmConfig*>(&d);
        if (!cfg) return int(QDialog::Rejected);
        cfg->btnOKClick(); // the stored configuration as it is
        return cfg->result();
    };
    services.openAnswer = databaseFile;
    window->btnOpen->click();
    ASSERT_TRUE(window->RunDataModule()) << (sink.Entries().empty() ? "" : Texts(sink).front());

    // What the panel shows, read back as a user selecting it would.
    QLabel* panel = window->StatusPanels[2];
    panel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QTest::keyClick(panel, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(panel->selectedText().toStdString(), title);
}

// In every state of the window the menus offer what the buttons offer, under the same
// captions, and no menu opens onto greyed entries only: no database, Close, a New given up,
// a database opened in each stored state, a run started, continued or started anew, stopped,
// finished or failed, a new test whose tables could not be emptied, and an armed delayed
// start.
TEST_F(FileWindowTest, MenusAgreeWithTheButtonsInEveryState) {
    ScriptedHttpServer site, quick;
    const std::string home = ServeSiteThatNeverEnds(site), quickHome = ServeSmallSite(quick);
    for (const std::string state : {"Empty", "New", "InProgress", "Changed", "Finished", "Running"})
        WriteDatabase(dir / ("Database/" + state + ".zdb"), state, QuickConfig(home));
    const std::string file = dir / "Database/open.zdb";
    auto open = [&](const std::string& stored, const std::string& startURL) {
        fs::copy_file(dir / ("Database/" + stored + ".zdb"), file, fs::copy_options::overwrite_existing);
        AcceptConfig(startURL);
        services.openAnswer = file;
        window->btnOpen->click();
    };
    auto run = [&](QPushButton* command) {
        const size_t before = site.CountFor("/slow.htm");
        command->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return site.CountFor("/slow.htm") > before; }, 20000));
    };

    const std::string none = "New+ Open+ Close- StartStop-Start NewTest-New Test Recheck- Select-",
                      toStart = "New- Open- Close+ StartStop+Start NewTest-New Test Recheck- Select-",
                      toContinue = "New- Open- Close+ StartStop+Continue NewTest+New Test Recheck+ Select+",
                      tested = "New- Open- Close+ StartStop-Start NewTest+New Test Recheck+ Select+",
                      running = "New- Open- Close- StartStop+Stop NewTest-New Test Recheck- Select-";
    const struct {
        const char* state;
        std::function<void()> enter;
        std::string buttons;
    } rows[] = {
        {"no database", [] {}, none},
        {"closed",
         [&] {
             open("Finished", home);
             window->btnClose->click();
         },
         none},
        {"New given up",
         [&] {
             services.onDialog = nullptr;
             services.saveAnswer = dir / "Database/given-up.zdb";
             window->btnNew->click();
         },
         none},
        {"opened Empty", [&] { open("Empty", home); }, toStart},
        {"opened New", [&] { open("New", home); }, toStart},
        {"opened InProgress", [&] { open("InProgress", home); }, toContinue},
        {"opened Changed", [&] { open("Changed", home); }, tested},
        {"opened Finished", [&] { open("Finished", home); }, tested},
        {"opened Running", [&] { open("Running", home); },
         "New- Open- Close+ StartStop+Continue NewTest+New Test Recheck- Select+"},
        {"started",
         [&] {
             open("New", home);
             run(window->btnStartStop);
         },
         running},
        {"continued",
         [&] {
             open("InProgress", home);
             run(window->btnStartStop);
         },
         running},
        {"new test",
         [&] {
             open("Finished", home);
             run(window->btnNewTest);
         },
         "New- Open- Close- StartStop+Stop NewTest-New Test Recheck- Select+"},
        {"stopped",
         [&] {
             open("New", home);
             run(window->btnStartStop);
             window->btnStartStop->click();
         },
         toContinue},
        {"finished",
         [&] {
             open("New", quickHome);
             window->btnStartStop->click();
             WaitForRunEnd();
         },
         tested},
        {"failed",
         [&] {
             open("New", home);
             db->FailOperation("GetNextToTest");
             window->btnStartStop->click();
             ASSERT_TRUE(QTest::qWaitFor([&] { return !window->MasterThread->IsActive(); }, 20000));
             window->Timer1Timer();
             db->FailOperation("");
         },
         toContinue},
        {"new test not prepared",
         [&] {
             open("Finished", home);
             db->FailWritesIn("ClearProcessingTables");
             window->btnNewTest->click();
             db->FailWritesIn("");
         },
         "New- Open- Close- StartStop-Start NewTest-New Test Recheck- Select+"},
        {"delayed start armed",
         [&] {
             fs::copy_file(dir / "Database/Finished.zdb", file, fs::copy_options::overwrite_existing);
             services.openAnswer = file;
             services.onDialog = [](QDialog& d) {
                 auto* delayed = qobject_cast<TfrmDelayed*>(&d);
                 if (!delayed) return int(QDialog::Rejected);
                 delayed->edtDelayedTime->setText("13:00");
                 delayed->btnOK->click();
                 return delayed->result();
             };
             window->mnuDelayed->trigger();
             EXPECT_TRUE(Globals().DelayedStartSet);
         },
         none},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        if (window->MasterThread) {
            window->btnStartStop->click(); // Stop
            if (window->MasterThread) WaitForRunEnd();
        }
        NewWindow();
        db->Disconnect();
        row.enter();
        EXPECT_EQ(Controls().substr(0, row.buttons.size()), row.buttons);
        EXPECT_EQ(MenusAgainstButtons(), "");
    }
    ModifyGlobals([](GlobalSettings& g) {
        g.DelayedStartSet = false;
        g.DelayedStartKey.clear();
    });
}

// Every command a user can reach (an enabled button, or an enabled entry of an enabled
// menu), in every state a database opens in and in the states of a run: none ends the
// program or fails with an error box, and the window can be brought to the next state
// afterwards. Exit is left out: ending the program is what it is for.
TEST_F(FileWindowTest, EveryCommandInEveryStateLeavesTheWindowUsable) {
    ScriptedHttpServer site;
    const std::string home = ServeSiteThatNeverEnds(site);
    const ConfigItems config = QuickConfig(home);
    AcceptConfig(home);
    // One file per stored state, copied to the file a state is opened from.
    const std::vector<std::string> storedStates = {"Empty",   "New",      "InProgress",
                                                   "Changed", "Finished", "Running"};
    for (const std::string& state : storedStates)
        WriteDatabase(dir / ("Database/" + state + ".zdb"), state, config);
    const std::string stored = dir / "Database/walk.zdb";
    fs::copy_file(dir / "Database/Finished.zdb", stored);
    services.openAnswer = stored;

    // A modal window a command opens is closed at once; the report selection produces its
    // reports from the file first.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* select = qobject_cast<TfrmReportSelect*>(modal))
            select->btnDoReports1->click();
        else if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
    });
    closer.start(5);

    // Ends a run a command left: stopped when it can be, else waited for.
    auto quiesce = [&] {
        if (!window->MasterThread) return;
        if (window->btnStartStop->text() == "Stop" && window->btnStartStop->isEnabled())
            window->btnStartStop->click();
        if (window->MasterThread) WaitForRunEnd();
    };
    // A window made afresh with the database in the state: none open, a state stored in the
    // file, a run going on, or a run stopped.
    auto enter = [&](const std::string& state) {
        quiesce();
        NewWindow();
        db->Disconnect();
        if (state == "none") return;
        const bool run = state == "running" || state == "stopped";
        fs::copy_file(dir / ("Database/" + (run ? std::string("New") : state) + ".zdb"), stored,
                      fs::copy_options::overwrite_existing);
        window->btnOpen->click();
        if (!run) return;
        const size_t before = site.CountFor("/slow.htm");
        window->btnStartStop->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return site.CountFor("/slow.htm") > before; }, 20000));
        if (state == "stopped") window->btnStartStop->click();
    };
    auto commands = [&] {
        std::vector<QObject*> reachable;
        for (QPushButton* b : window->findChildren<QPushButton*>())
            if (b->isEnabled()) reachable.push_back(b);
        for (QMenu* menu : {window->mnuFile, window->mnuControl, window->mnuReports, window->mnuMiscellaneous,
                            window->mnuHelp}) {
            if (!menu->menuAction()->isEnabled()) continue;
            for (QAction* a : menu->actions())
                if (!a->isSeparator() && a->isEnabled() && a != window->mnuExit) reachable.push_back(a);
        }
        // A button and the menu entries that run the same command are tried once.
        static const std::map<std::string, std::string> same = {
            {"mnuNew", "btnNew"},         {"mnuOpen", "btnOpen"},       {"mnuClose", "btnClose"},
            {"mnuStart", "btnStartStop"}, {"mnuStop", "btnStartStop"},  {"mnuNewTest", "btnNewTest"},
            {"mnuSelect", "btnSelect"},   {"mnuWinsock", "btnWinsock"}, {"mnuNews", "btnNews"},
            {"mnuRecheck", "btnNews"},    {"btnRecheck", "btnNews"},    {"mnuHelpContents", "btnNews"}};
        std::vector<std::string> names;
        std::set<std::string> tried;
        for (QObject* o : reachable) {
            const std::string name = o->objectName().toStdString();
            const auto it = same.find(name);
            if (tried.insert(it == same.end() ? name : it->second).second) names.push_back(name);
        }
        return names;
    };

    // What a command may have changed: the controls, the run, the database.
    auto situation = [&] {
        return Controls() + (window->TestRunning ? " running" : "") +
               (window->RunDataModule() ? " open" : "") + (db->Connected() ? " connected" : "");
    };
    int files = 0;
    for (const std::string state :
         {"none", "Empty", "New", "InProgress", "Changed", "Finished", "Running", "running", "stopped"}) {
        SCOPED_TRACE(state);
        enter(state);
        ASSERT_TRUE(sink.Entries().empty()) << Texts(sink).front();
        const std::string before = situation();
        const bool running = window->TestRunning;
        for (const std::string& name : commands()) {
            SCOPED_TRACE(name);
            if (situation() != before) enter(state);
            sink.Clear();
            QObject* command = window->findChild<QObject*>(QString::fromStdString(name));
            ASSERT_NE(command, nullptr);
            services.saveAnswer = dir / ("Database/new" + std::to_string(++files) + ".zdb");
            if (auto* button = qobject_cast<QPushButton*>(command))
                button->click();
            else
                qobject_cast<QAction*>(command)->trigger();
            if (!running) quiesce();
            for (const auto& e : sink.Entries())
                EXPECT_TRUE(e.kind != MsgKind::Error ||
                            e.text.find("does not contain an \"index.html\" file") != std::string::npos)
                    << e.text;
        }
    }
    quiesce();
}

} // namespace
} // namespace ot::ui
