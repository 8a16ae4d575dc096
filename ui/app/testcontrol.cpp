// The main window's test commands: creating, opening and closing a test database,
// starting, stopping and continuing a run, a new test, the run's one-second tick with the
// end-of-run reports, and the delayed start.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "engine/globals.h"
#include "engine/msgs.h"
#include "platform/kernel/scopeexit.h"
#include "platform/kernel/strings.h"
#include "ui/app/configdialog.h"
#include "ui/app/delayeddialog.h"
#include "ui/app/mainwindow.h"
#include "ui/app/programfolders.h"
#include "ui/app/reportmanager.h"
#include "ui/app/reportselect.h"
#include "ui/app/uiservices.h"

namespace ot::ui {

namespace {

constexpr const char* kDatabaseName = "OrbisTarnelDB";
constexpr const char* kDatabaseFilter = "Database files (*.zdb);;All files (*)";

// The initial folder of a file dialog: the last file's folder, or the folder itself.
std::string DialogFolder(const std::string& databaseDir) {
    std::error_code ec;
    if (databaseDir.empty() || std::filesystem::is_directory(databaseDir, ec)) return databaseDir;
    return std::filesystem::path(databaseDir).parent_path().string();
}

void ProcessGuiMessages() {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// Deletes every *.tmp file of the folder (any case); nothing without a folder.
void DeleteTempFiles(const std::string& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= 4 && plat::LowerCase(name.substr(name.size() - 4)) == ".tmp" &&
            !entry.is_directory(ec))
            std::filesystem::remove(entry.path(), ec);
    }
}

// A folder the report images can be copied into.
bool WritableFolder(const std::string& folder) {
    std::error_code ec;
    return !folder.empty() && std::filesystem::is_directory(folder, ec) && access(folder.c_str(), W_OK) == 0;
}

// Stored limits a run can go by, as the configuration dialog lets them through: a speed
// limit of no whole number of requests a minute above 0 would hold the run after its first
// request for ever, and a wait below one second would time every request out.
bool UsableRunLimits(const TCFGDataModule& c) {
    if (c.MaxWaitConnect < 1 || c.MaxWaitResponse < 1) return false;
    return c.NoSpeedLimit || plat::StrToIntDef(plat::Trim(c.SpeedLimit), 0) >= 1;
}

} // namespace

void ApplyControls(std::initializer_list<ControlSetting> settings) {
    for (const ControlSetting& s : settings) {
        if (auto* button = qobject_cast<QPushButton*>(s.control)) {
            button->setEnabled(s.enabled);
            if (s.caption) button->setText(s.caption);
        } else if (auto* action = qobject_cast<QAction*>(s.control)) {
            action->setEnabled(s.enabled);
            if (s.caption) action->setText(s.caption);
        }
    }
}

void TfrmMain::ConnectCommands() {
    Command(btnNew, &QPushButton::clicked, &TfrmMain::mnuNewClick);
    Command(mnuNew, &QAction::triggered, &TfrmMain::mnuNewClick);
    Command(btnOpen, &QPushButton::clicked, &TfrmMain::mnuOpenClick);
    Command(mnuOpen, &QAction::triggered, &TfrmMain::mnuOpenClick);
    Command(btnClose, &QPushButton::clicked, &TfrmMain::btnCloseClick);
    Command(mnuClose, &QAction::triggered, &TfrmMain::btnCloseClick);
    Command(btnStartStop, &QPushButton::clicked, &TfrmMain::btnStartStopClick);
    Command(mnuStart, &QAction::triggered, &TfrmMain::btnStartStopClick);
    Command(mnuStop, &QAction::triggered, &TfrmMain::btnStartStopClick);
    Command(btnNewTest, &QPushButton::clicked, &TfrmMain::btnNewTestClick);
    Command(mnuNewTest, &QAction::triggered, &TfrmMain::btnNewTestClick);
    Command(mnuDelayed, &QAction::triggered, &TfrmMain::mnuDelayedClick);
    Command(btnSelect, &QPushButton::clicked, &TfrmMain::btnSelectClick);
    Command(mnuSelect, &QAction::triggered, &TfrmMain::btnSelectClick);
    Command(mnuManage, &QAction::triggered, &TfrmMain::mnuManageClick);
    Command(Timer1, &QTimer::timeout, &TfrmMain::Timer1Timer);
    Timer2->setSingleShot(true);
    Command(Timer2, &QTimer::timeout, &TfrmMain::Timer2Timer);
}

QDateTime TfrmMain::Now() {
    return services_.Now();
}

// --- Control tables.

void TfrmMain::ClosedControls() {
    ApplyControls({{btnClose, false},
                   {mnuClose, false},
                   {btnStartStop, false, "Start"},
                   {btnNewTest, false},
                   {btnRecheck, false},
                   {mnuStart, false},
                   {mnuStop, false},
                   {mnuNewTest, false},
                   {mnuRecheck, false},
                   {btnNew, true},
                   {btnOpen, true},
                   {mnuNew, true},
                   {mnuOpen, true},
                   {mnuDelayed, true},
                   {mnuSelect, false},
                   {mnuManage, false},
                   {mnuView, false},
                   {btnSelect, false}});
}

void TfrmMain::StateControls(const std::string& state) {
    ApplyControls({{btnClose, true}, {mnuClose, true}, {mnuView, true}, {mnuManage, true}, {mnuStop, false}});
    if (state == "New")
        ApplyControls({{btnStartStop, true, "Start"},
                       {btnNewTest, false},
                       {btnRecheck, false},
                       {mnuStart, true, "&Start"},
                       {mnuNewTest, false},
                       {mnuRecheck, false},
                       {btnSelect, false},
                       {mnuSelect, false}});
    else if (state == "InProgress")
        ApplyControls({{btnStartStop, true, "Continue"},
                       {btnNewTest, true, "New Test"},
                       {btnRecheck, true, "Recheck"},
                       {mnuStart, true, "&Continue"},
                       {mnuNewTest, true},
                       {mnuRecheck, true},
                       {btnSelect, true},
                       {mnuSelect, true}});
    else if (state == "Running") // a run that ended without Stop
        ApplyControls({{btnStartStop, true, "Continue"},
                       {btnNewTest, true, "New Test"},
                       {btnRecheck, false, "Recheck"},
                       {mnuStart, true, "&Continue"},
                       {mnuNewTest, true},
                       {mnuRecheck, false},
                       {btnSelect, true},
                       {mnuSelect, true}});
    else // "Changed", "Finished"
        ApplyControls({{btnStartStop, false, "Start"},
                       {btnNewTest, true, "New Test"},
                       {btnRecheck, true, "Recheck"},
                       {mnuStart, false, "&Start"},
                       {mnuNewTest, true},
                       {mnuRecheck, true},
                       {btnSelect, true},
                       {mnuSelect, true}});
}

void TfrmMain::StoppedControls() {
    ApplyControls({{btnStartStop, true, "Continue"},
                   {btnNewTest, true},
                   {btnRecheck, true},
                   {btnClose, true},
                   {mnuClose, true},
                   {mnuStart, true, "&Continue"},
                   {mnuStop, false},
                   {mnuNewTest, true},
                   {mnuRecheck, true},
                   {mnuExit, true},
                   {mnuDelayed, true},
                   {mnuSelect, true},
                   {mnuManage, true},
                   {mnuView, true},
                   {btnSelect, true}});
}

void TfrmMain::FinishedControls() {
    ApplyControls({{btnStartStop, false, "Start"},
                   {mnuStop, false},
                   {btnNewTest, true},
                   {btnRecheck, true},
                   {mnuStart, false, "&Start"},
                   {mnuNewTest, true},
                   {mnuRecheck, true},
                   {btnClose, true},
                   {mnuClose, true},
                   {mnuExit, true},
                   {mnuDelayed, true},
                   {mnuSelect, true},
                   {mnuManage, true},
                   {mnuView, true},
                   {btnSelect, true}});
}

// --- Database handling.

bool TfrmMain::LoadConfig(TfrmConfig& dialog, TCFGDataModule& runData) {
    ConfigItems items;
    if (!db_->LoadExistingConfig(items)) return false;
    try {
        dialog.LoadItems(items);
        LoadConfigItems(items, runData);
        return true;
    } catch (const std::exception& e) {
        ShowModuleError(0, e.what(), "DBConfigModule", "LoadExistingConfig");
        return false;
    }
}

bool TfrmMain::OpenTestDatabase(bool isNew) {
    try {
        return PrepareDatabase(isNew);
    } catch (const std::exception& e) {
        ShowBox(MsgKind::Error, e.what());
        return FailPreparation();
    }
}

bool TfrmMain::FailPreparation() {
    // Nothing of the database is offered: no run can start on run data that was not
    // prepared. Nor is the file held: another copy of the program may open it.
    db_->Disconnect();
    leftAs_.clear();
    SetRunDataModule(nullptr);
    ClosedControls();
    ClearDatabaseStatus();
    return false;
}

void TfrmMain::ClearDatabaseStatus() {
    StatusPanels[1]->clear();
    StatusPanels[2]->clear();
}

bool TfrmMain::PrepareDatabase(bool isNew) {
    ProcessGuiMessages();
    leftAs_.clear();
    heldFile_ = FileAtName();
    SetRunDataModule(nullptr);
    bool newTest = isNew;
    ApplyControls(
        {{btnNew, false}, {btnOpen, false}, {mnuNew, false}, {mnuOpen, false}, {mnuDelayed, false}});

    TfrmConfig dialog(this);
    dialog.edtReportDir->setText(QString::fromStdString(Globals().ProgramDir + "/Reports"));
    std::unique_ptr<TCFGDataModule> compare, runData;
    std::string state = db_->CheckExistingState();
    if (!Globals().DelayedStartSet) {
        if (state.empty()) return FailPreparation();
        if (state == "Empty") {
            newTest = true;
        } else {
            compare = std::make_unique<TCFGDataModule>();
            if (!LoadConfig(dialog, *compare)) return FailPreparation();
        }
        if (services_.RunDialog(dialog) != QDialog::Accepted) return FailPreparation();
        repaint();
    } else {
        if (state.empty() || state == "Empty") {
            ShowErrorMsg(33);
            return FailPreparation();
        }
        runData = std::make_unique<TCFGDataModule>();
        if (!LoadConfig(dialog, *runData)) return FailPreparation();
        // No dialog checks the stored configuration here.
        if (!UsableRunLimits(*runData)) {
            ShowErrorMsg(33);
            return FailPreparation();
        }
    }
    if (newTest) state = "New";

    ConfigItems items;
    try {
        items = dialog.Items();
    } catch (const std::exception& e) {
        ShowModuleError(0, e.what(), "DBConfigModule", "CreateNewConfig");
        return FailPreparation();
    }
    if (!db_->CreateNewConfig(items)) return FailPreparation();
    runData = std::make_unique<TCFGDataModule>();
    if (!LoadConfig(dialog, *runData)) return FailPreparation();

    bool written = true;
    if (compare) {
        if (!runData->CompareConfig(*compare)) {
            if (state != "New") written = db_->UpdateState("Changed");
        } else if (newTest) {
            written = db_->UpdateState("New");
        }
    } else {
        written = db_->UpdateState(state);
    }
    if (!written) return FailPreparation();
    compare.reset();

    if (!LoadAddedEntries(*db_, state, *runData)) return FailPreparation();

    const int32_t connections = std::clamp(runData->MaxConnections, kMinConnections, kMaxConnections);
    SetRunDataModule(std::move(runData));
    ApplyControls({{btnClose, true}, {mnuClose, true}});
    mnuDelayed->setEnabled(true);
    strgTestStates->setRowCount(connections);
    if (state == "New" && !PrepareNewTest()) {
        // Nothing of the test is offered: the Control menu follows its greyed entries.
        mnuDelayed->setEnabled(false);
        return false;
    }
    StateControls(state);

    // The images go only into a report folder that is there to take them; a copy that
    // fails is shown and the preparation goes on.
    const std::string reports = runData_->ReportsDir;
    if (WritableFolder(reports)) CopyMissingReportImages(Globals().ProgramDir, reports);

    if (!runData_->InitProcData(db_->LoadStore(), runDisplay_.get())) return FailPreparation();
    runDisplay_->RefreshCounters();
    StatusPanels[2]->setText(QString::fromStdString(runData_->Title));
    return true;
}

bool TfrmMain::AbortDelayedStart() {
    if (!Globals().DelayedStartSet) return true;
    if (TestRunning) return false; // the delayed test is running: nothing to abort
    if (AskConfirmation(3) != MsgResult::Yes) return false;
    // The minute may have come while the question was open: the test has started (or
    // failed to) by now, and its database is not to be closed or replaced under it.
    if (!Globals().DelayedStartSet) return false;
    btnClose->setEnabled(true);
    btnCloseClick();
    StatusPanels[0]->clear();
    ModifyGlobals([](GlobalSettings& g) { g.DelayedStartSet = false; });
    Timer2->stop();
    return true;
}

void TfrmMain::DisarmDelayedStart() {
    ModifyGlobals([](GlobalSettings& g) {
        g.DelayedStartSet = false;
        g.DelayedStartKey.clear();
        g.DelayedStartDate.clear();
        g.DelayedStartTime.clear();
    });
    Timer2->stop();
    StatusPanels[0]->clear();
}

void TfrmMain::mnuNewClick() {
    Guarded([&] {
        if (!AbortDelayedStart()) return;
        const std::string file = services_.SaveFileName("OrbisTarnel Link Test - Create New Database",
                                                        DialogFolder(Globals().DatabaseDir),
                                                        "OrbisTarnelTest.zdb", kDatabaseFilter);
        if (file.empty()) return;
        std::error_code ec;
        if (std::filesystem::exists(file, ec) && AskOverwriteDatabase(file) != MsgResult::Yes) return;
        StatusPanels[0]->setText("Creating database");
        // However the command ends, the step is over.
        plat::ScopeExit endStep([this] { StatusPanels[0]->clear(); });
        ModifyGlobals([&](GlobalSettings& g) {
            g.DatabaseDir = file;
            g.DatabaseName = kDatabaseName;
        });
        db_->CreateDatabase(file); // an error is shown by the guard
        if (!db_->CreateTables()) {
            // A file short of its tables is no test database.
            db_->DeleteDatabase();
            return;
        }
        // A new database given up or failed is let go.
        if (!OpenTestDatabase(true)) CloseDatabase();
        mnuDelayed->setEnabled(false);
    });
}

void TfrmMain::mnuOpenClick() {
    Guarded([&] {
        if (!AbortDelayedStart()) return;
        const std::string file = services_.OpenFileName("OrbisTarnel Link Test - Open Existing Database",
                                                        DialogFolder(Globals().DatabaseDir), kDatabaseFilter);
        if (!file.empty()) {
            ModifyGlobals([&](GlobalSettings& g) {
                g.DatabaseDir = file;
                g.DatabaseName = kDatabaseName;
            });
            try {
                db_->Connect(file);
                StatusPanels[0]->setText("Opening database");
                OpenTestDatabase(false);
                StatusPanels[0]->clear();
            } catch (const std::exception& e) {
                ClearDatabaseStatus();
                ShowBox(MsgKind::Error, e.what());
            }
        }
        mnuDelayed->setEnabled(false);
    });
}

void TfrmMain::btnCloseClick() {
    Guarded([&] {
        if (!TestRunning) CloseDatabase();
    });
}

void TfrmMain::CloseDatabase() {
    db_->Disconnect();
    leftAs_.clear();
    ClosedControls();
    ClearDatabaseStatus();
    runDisplay_->ClearRunCounters();
    runDisplay_->RefreshCounters();
    SetRunDataModule(nullptr);
}

// --- Test control.

bool TfrmMain::PrepareNewTest() {
    if (!db_->ClearProcessingTables()) return false;
    runDisplay_->ClearRunCounters();
    runDisplay_->RefreshCounters();
    // The exclusions the earlier test held (its robots.txt rules, and what an opened test
    // recorded) go with its results: the new one starts from its configuration and reads
    // every robots.txt again.
    runData_->SetExclusions({});
    if (!runData_->InitProcData(db_->LoadStore(), runDisplay_.get())) return false;
    runDisplay_->RefreshCounters();
    return true;
}

std::string TfrmMain::FileAtName() const {
    struct stat st {};
    const std::string name = db_->FileName();
    if (name.empty() || ::stat(name.c_str(), &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool TfrmMain::Reconnect() {
    // A run holds the file (a new test offers its reports during the run): whatever became of
    // its name, the test is never closed under the run's threads.
    if (TestRunning && db_->Connected()) return true;
    if (db_->Connected()) {
        // The file held here may have been deleted, moved away or replaced by another program
        // meanwhile (the name then names another file, or none): a run would go into a file
        // that nobody can open again, and be lost without a word when it is let go.
        if (heldFile_.empty() || FileAtName() == heldFile_) return true;
        const std::string file = db_->FileName();
        CloseDatabase();
        ShowBox(MsgKind::Error,
                "The test database \"" + file +
                    "\" was deleted, moved or replaced by another program while it was open here, so it "
                    "has been closed here and nothing more is written into it.\r\n"
                    "Open the test database again where it now is.");
        return false;
    }
    try {
        db_->Connect(db_->FileName());
    } catch (const std::exception& e) {
        ShowBox(MsgKind::Error, e.what());
        return false;
    }
    heldFile_ = FileAtName();
    // While the file was let go, another copy of the program may have opened it and changed
    // the test (its configuration, a new test, a run of its own): the run data held here is
    // then no longer the file's, and nothing may go on from it.
    if (leftAs_.empty() || TestInFile() == leftAs_) return true;
    const std::string file = db_->FileName();
    CloseDatabase();
    ShowBox(MsgKind::Error, "The test database \"" + file +
                                "\" was changed by another program (another copy of OrbisTarnel Link Test, "
                                "for example) since it was let go here, so it has been closed here.\r\n"
                                "Open it again to go on with the test as it stands now.");
    return false;
}

void TfrmMain::LetGo() {
    leftAs_ = db_->Connected() && runData_ ? TestInFile() : std::string();
    db_->Disconnect();
}

std::string TfrmMain::TestInFile() {
    std::string text = db_->CheckExistingState();
    ConfigItems items;
    if (text.empty() || !db_->LoadExistingConfig(items)) return {};
    for (const auto& [key, value] : items.Items())
        text += "\n" + key + "=" + value;
    IRunDataStore& store = db_->LoadStore();
    bool read = true;
    for (const RunCounter counter :
         {RunCounter::Unique, RunCounter::Left, RunCounter::Checked, RunCounter::Good, RunCounter::Redirects,
          RunCounter::Skipped, RunCounter::Broken, RunCounter::Cant, RunCounter::Warnings}) {
        int32_t count = 0;
        read = read && store.GetCount(counter, count);
        text += "\n" + std::to_string(count);
    }
    int32_t h = 0, m = 0, s = 0;
    read = read && store.GetElapsedTime(h, m, s);
    store.CloseAndFree();
    if (!read) return {};
    return text + "\n" + std::to_string(h) + ":" + std::to_string(m) + ":" + std::to_string(s);
}

void TfrmMain::StartScheduler() {
    Timer1->setInterval(1000);
    Timer1->start();
    TestRunning = true;
    runDisplay_->BeginRun();
    MasterThread = std::make_unique<TMasterThread>();
    MasterThread->Setup(*runData_, *runDisplay_, db_->RunStore(), timing_);
    // The run is finished once its report set is written (FinishRun).
    MasterThread->FinishedByCaller();
    {
        // A run may also have ended already; the tick deals with that once this returns.
        waiting_ = true;
        plat::ScopeExit endWait([this] { waiting_ = false; });
        MasterThread->SetRunning(true);
        MasterThread->Resume();
        while (!MasterThread->IsActive() && MasterThread->EndState() == 0) {
            ProcessGuiMessages();
            std::this_thread::yield();
        }
    }
    ApplyControls({{btnStartStop, true, "Stop"}, {mnuStop, true}});
}

void TfrmMain::EndScheduler() {
    Timer1->stop();
    TestRunning = false;
    if (MasterThread) MasterThread->Shutdown();
    MasterThread.reset();
}

void TfrmMain::btnStartStopClick() {
    Guarded([&] {
        const QString caption = btnStartStop->text();
        if (caption == "Start" || caption == "Continue") {
            if (!runData_) return;
            // The database is connected here, on the window's thread, so that whatever
            // connecting asks of the user is never asked from a worker.
            if (!Reconnect()) return;
            ApplyControls({{btnStartStop, false},
                           {btnNewTest, false},
                           {btnRecheck, false},
                           {mnuStart, false},
                           {mnuNewTest, false},
                           {mnuRecheck, false},
                           {btnClose, false},
                           {mnuClose, false},
                           {mnuExit, false},
                           {mnuDelayed, false},
                           {btnSelect, false},
                           {mnuSelect, false},
                           {mnuManage, false},
                           {mnuView, false}});
            Timer1->setInterval(1000);
            StatusPanels[1]->setText("Starting");
            if (caption == "Start" && !db_->SetStartStopTime("Start")) return;
            StartScheduler();
        } else if (caption == "Stop") {
            if (!MasterThread) return;
            StatusPanels[1]->setText("Stopping .. please wait");
            ApplyControls({{btnStartStop, false}, {mnuStop, false}});
            {
                // Telling the scheduler already processes messages: a tick then must not
                // end the run (and free the scheduler) under this command.
                waiting_ = true;
                plat::ScopeExit endWait([this] { waiting_ = false; });
                MasterThread->SetRunning(false);
                while (MasterThread->IsActive()) {
                    ProcessGuiMessages();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ProcessGuiMessages(); // what the scheduler showed last
            }
            // The run may have reached its end while it was told to stop.
            if (runDisplay_->TestFinished.load()) {
                FinishRun();
                return;
            }
            // Or failed (its end state 900).
            if (MasterThread->EndState() == 900) {
                AbortedRun();
                LetGo();
                return;
            }
            EndScheduler();
            StoppedControls();
            LetGo();
        }
    });
}

void TfrmMain::btnNewTestClick() {
    Guarded([&] {
        if (!runData_) return;
        // Connected first, as Start connects: a file that cannot be connected leaves the
        // commands offered as they were.
        if (!Reconnect()) return;
        ApplyControls({{btnStartStop, false},
                       {mnuStart, false},
                       {mnuNewTest, false},
                       {mnuRecheck, false},
                       {btnNewTest, false},
                       {btnRecheck, false},
                       {btnClose, false},
                       {mnuClose, false}});
        if (!PrepareNewTest()) return;
        ApplyControls({{mnuExit, false}, {mnuDelayed, false}});
        Timer1->setInterval(1000);
        StatusPanels[1]->setText("Starting");
        if (!db_->SetStartStopTime("Start")) return;
        StartScheduler();
    });
}

void TfrmMain::Timer1Timer() {
    Guarded([&] {
        // The command waiting for the scheduler ends the run itself.
        if (waiting_) return;
        // Ending the run under an open report dialog would write the end-of-run set with the
        // report state that the dialog's own production is using, and may let go of the run
        // data it holds: the end is seen at the first tick after it has closed.
        const bool ended = runDisplay_->TestFinished.load() || (MasterThread && !MasterThread->IsActive());
        if (ended && reportDialogOpen_) return;
        if (runDisplay_->TestFinished.load()) {
            FinishRun();
            return;
        }
        if (MasterThread && !MasterThread->IsActive()) {
            // The scheduler gave up after a failure it has reported.
            AbortedRun();
            return;
        }
        runDisplay_->UpdateElapsedTime(1);
        ProcessGuiMessages();
        if (runData_ && !runData_->NoSpeedLimit) runData_->AddToBucket(runData_->Rate());
    });
}

void TfrmMain::AbortedRun() {
    EndScheduler();
    StoppedControls();
    // The failed run left what its workers were reading half stored, as a killed run does:
    // the run data is loaded again as opening the file loads it, so that Continue reads
    // those pages anew and counts each reference once. The clock goes on from where it
    // stood; a load that fails leaves nothing to continue.
    const int32_t h = runData_->Hours(), m = runData_->Minutes(), s = runData_->Seconds();
    if (!runData_->InitProcData(db_->LoadStore(), runDisplay_.get())) {
        FailPreparation();
    } else {
        runData_->SetElapsed(h, m, s);
        runDisplay_->RefreshCounters();
    }
    StatusPanels[1]->setText("Aborted test");
}

void TfrmMain::FinishRun() {
    EndScheduler();
    ProcessGuiMessages();
    std::this_thread::yield();
    DeleteTempFiles(Globals().WorkDir);
    // A report that cannot be written is shown; the window goes on either way.
    try {
        if (runData_) {
            TReportsModule reports(reportState_, db_->ReportReaders(), runDisplay_.get());
            reports.ProduceEndOfRunReports(*runData_);
        }
    } catch (const std::exception& e) {
        ShowBox(MsgKind::Error, e.what());
    }
    // Only now is the test finished: one cut short before this point is stored as still
    // running, so that it opens as a test to continue, and continuing it ends here with its
    // report set. A set that could not be written has been shown to the user.
    db_->UpdateState("Finished");
    FinishedControls();
    runDisplay_->TestFinished.store(false);
}

// --- Reports on demand.

void TfrmMain::btnSelectClick() {
    Guarded([&] {
        if (!runData_) return;
        // Stop lets the file go; the reports read it, so it is connected again as Start
        // does, and let go again afterwards.
        const bool wasConnected = db_->Connected();
        if (!Reconnect()) return;
        reportDialogOpen_ = true;
        plat::ScopeExit closed([this] { reportDialogOpen_ = false; });
        ExecuteReportSelection(*runData_, reportState_, db_->ReportReaders(), runDisplay_.get(), this);
        if (!wasConnected) db_->Disconnect();
    });
}

void TfrmMain::mnuManageClick() {
    Guarded([&] {
        if (!runData_) return;
        reportDialogOpen_ = true;
        plat::ScopeExit closed([this] { reportDialogOpen_ = false; });
        ExecuteReportManager(*runData_, reportState_, services_, this);
    });
}

// --- Delayed start.

void TfrmMain::mnuDelayedClick() {
    Guarded([&] {
        TfrmDelayed dialog([this] { return Now(); }, this);
        if (services_.RunDialog(dialog) != QDialog::Accepted) {
            DisarmDelayedStart();
            return;
        }
        const std::string file =
            services_.OpenFileName("OrbisTarnel Link Test - Open Existing Database for Delayed Test",
                                   DialogFolder(Globals().DatabaseDir), kDatabaseFilter);
        if (file.empty()) {
            ModifyGlobals([](GlobalSettings& g) {
                g.DelayedStartSet = false;
                g.DelayedStartKey.clear();
            });
            return;
        }
        ModifyGlobals([&](GlobalSettings& g) {
            g.DatabaseDir = file;
            g.DatabaseName = kDatabaseName;
        });
        bool prepared = false;
        try {
            db_->Connect(file);
            StatusPanels[0]->setText("Opening database");
            showMinimized();
            prepared = OpenTestDatabase(false);
        } catch (const std::exception& e) {
            ShowBox(MsgKind::Error, e.what());
        }
        StatusPanels[0]->clear();
        // A database that could not be prepared is never started later.
        if (!prepared) {
            DisarmDelayedStart();
            return;
        }
        const GlobalSettings g = Globals();
        StatusPanels[0]->setText(
            QString::fromStdString("Delay start set to " + g.DelayedStartDate + " at " + g.DelayedStartTime));
        // New and Open stay offered: they ask to give the delayed start up.
        ClosedControls();
        mnuDelayed->setEnabled(false);
        Timer2->start(dialog.Start().FirstIntervalMs);
    });
}

void TfrmMain::Timer2Timer() {
    Guarded([&] {
        Timer2->stop();
        if (MinuteKey(Now()) < Globals().DelayedStartKey) {
            Timer2->start(60000);
            return;
        }
        // The start is no longer armed, and the database can no longer be closed under
        // the run by giving it up.
        ModifyGlobals([](GlobalSettings& g) { g.DelayedStartSet = false; });
        StatusPanels[0]->clear();
        ApplyControls(
            {{btnNew, false}, {btnOpen, false}, {mnuNew, false}, {mnuOpen, false}, {btnNewTest, true}});
        btnNewTestClick();
        // A test that did not start can be closed; one the start closed itself (its file gone
        // from its name) has nothing left to close.
        if (!TestRunning && runData_) ApplyControls({{btnClose, true}, {mnuClose, true}});
    });
}

} // namespace ot::ui
