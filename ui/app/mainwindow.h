#pragma once
// The main window: the command buttons and menus, the worker grid, the counter boxes and
// the status bar, and the program's working tree set up when the window is created.
#include <QDateTime>
#include <QMainWindow>
#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "engine/cfgdata.h"
#include "engine/masterthread.h"
#include "engine/testdatabase.h"
#include "ui/app/qtrundisplay.h"
#include "ui/app/uiservices.h"
#include "ui/reports/reportsmodule.h"

class QAction;
class QFrame;
class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;
class QTableWidget;
class QTimer;

namespace ot::ui {

class IWinsockInfo;
class TfrmConfig;
class UiServices;

struct MainWindowOptions {
    MainWindowOptions(std::string programDir = {}, UiServices* services = nullptr,
                      IWinsockInfo* winsock = nullptr)
        : programDir(std::move(programDir)), services(services), winsock(winsock) {}

    std::string programDir;            // empty: the executable's folder
    UiServices* services = nullptr;    // null: the desktop's
    IWinsockInfo* winsock = nullptr;   // null: the window's own host-information component
    ITestDatabase* database = nullptr; // null: the window's own (MakeTestDatabase)
    TRunTiming timing;                 // the waits of the runs' workers
};

// The caption a control gets, or none to leave it as it is.
struct ControlSetting {
    QObject* control; // a button or a menu item
    bool enabled;
    const char* caption = nullptr;
};
// Applies one row of a control table.
void ApplyControls(std::initializer_list<ControlSetting> settings);

class TfrmMain : public QMainWindow, public RunDisplayTarget {
    Q_OBJECT
public:
    explicit TfrmMain(const MainWindowOptions& options = {}, QWidget* parent = nullptr);
    ~TfrmMain() override;

    // The surface the scheduler, its workers and the run data's loading write to.
    QtRunDisplay& RunDisplay() { return *runDisplay_; }

    // The run data of the open test database (none while no database is open); the run
    // display's counters follow it.
    TCFGDataModule* RunDataModule() const { return runData_.get(); }
    void SetRunDataModule(std::unique_ptr<TCFGDataModule> runData);

    // A run is under way: closing the window is refused.
    bool TestRunning = false;
    // The scheduler of the current run (none between runs).
    std::unique_ptr<TMasterThread> MasterThread;

    ITestDatabase& Database() { return *db_; }

    // Prepares the connected database: the configuration dialog (not for a delayed
    // start), the stored configuration and state, the run data and the controls of the
    // state. False when the preparation failed or was cancelled.
    bool OpenTestDatabase(bool isNew);
    // Empties the test tables and reloads the run data for a new test.
    bool PrepareNewTest();

    // RunDisplayTarget
    void ShowCounterText(RunCounter counter, const QString& text) override;
    void ShowElapsedText(const QString& text) override;
    void ShowGridCell(int slot, GridCell cell, const QString& text) override;
    void ShowStatusText(int panel, const QString& text) override;
    void StopRunTimerNow() override;

    // Controls.
    QPushButton *btnNew, *btnOpen, *btnClose, *btnStartStop, *btnNewTest, *btnRecheck, *btnSelect, *btnNews,
        *btnWinsock;
    QFrame* Panel1;
    QGroupBox *grpTestStates, *grpCounters, *grpActive;
    QTableWidget* strgTestStates;
    QLabel *stLeftCounter, *stCheckedCounter, *stUniqueCounter, *stSkippedCounter, *stGoodCounter,
        *stRedirCounter, *stBrokenCounter, *stCantCounter, *stWarningsCounter, *stActiveTests, *stElapsedTime;
    std::array<QLabel*, 3> StatusPanels;
    QTimer *Timer1, *Timer2;

    // Menus.
    QMenu *mnuFile, *mnuControl, *mnuReports, *mnuMiscellaneous, *mnuHelp;
    QAction *mnuNew, *mnuOpen, *mnuDelayed, *mnuClose, *mnuExit;
    QAction *mnuStart, *mnuStop, *mnuNewTest, *mnuRecheck;
    QAction *mnuSelect, *mnuView, *mnuManage;
    QAction *mnuNews, *mnuWinsock, *mnuWinToDefault;
    QAction *mnuHelpContents, *mnuHelpAbout;

    static constexpr int kDefaultWidth = 625, kDefaultHeight = 440;

public slots:
    void mnuExitClick();
    void mnuWinToDefaultClick();
    void mnuViewClick();
    void mnuWinsockClick();
    void mnuHelpAboutClick();
    void NotImplementedClick();

    void mnuNewClick();
    void mnuOpenClick();
    void btnCloseClick();
    void btnStartStopClick();
    void btnNewTestClick();
    void mnuDelayedClick();
    void btnSelectClick();
    void mnuManageClick();
    // The one-second run tick, and the minute tick of the delayed start.
    void Timer1Timer();
    void Timer2Timer();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildControls();
    void BuildMenus();
    void FormCreate(const std::string& programDir);
    QLabel* CounterBox(RunCounter counter) const;
    void ConnectCommands();
    // Connects a control's signal to a command; whatever the command raises is shown in an
    // error box and the window goes on.
    template <typename Sender, typename Signal>
    void Command(Sender* sender, Signal signal, void (TfrmMain::*slot)()) {
        connect(sender, signal, this, [this, slot] { Guarded([this, slot] { (this->*slot)(); }); });
    }
    // Empties the status panels of the run and of the report title (no database is open).
    void ClearDatabaseStatus();

    // The run: started by Start, Continue and New Test; ended by Stop, by the scheduler's
    // finish, or by its failure.
    void StartScheduler();
    void EndScheduler();
    void FinishRun();
    void AbortedRun();
    // The controls after a stop (Continue offered) and after a finish.
    void StoppedControls();
    void FinishedControls();
    // The controls with no database open.
    void ClosedControls();
    // Lets the database go: nothing of it is offered, the counters show zero.
    void CloseDatabase();
    // A menu's title follows its entries: it is enabled while one of them is, so that it
    // never opens onto greyed entries only; the Control and Reports menus, which act on
    // the open test, only while a test database is open.
    void UpdateMenuTitles();
    // The controls of an open database by the state read from it.
    void StateControls(const std::string& state);
    // Connects the database file again on this thread; false (after an error box) when
    // it cannot be connected, or when the file held here is no longer at its name.
    bool Reconnect();
    // Which file the name of the connected database names now ("" when none can be read).
    std::string FileAtName() const;
    // Lets the file of a stopped test go, noting how the test stands in it.
    void LetGo();
    // How the test stands in the file: its state, configuration rows, counts and elapsed
    // time; empty when that cannot be read.
    std::string TestInFile();
    // Asks to give up an armed delayed start; false when the user keeps it.
    bool AbortDelayedStart();
    void DisarmDelayedStart();
    // The steps of OpenTestDatabase, and the way out of a failed one.
    bool PrepareDatabase(bool isNew);
    bool FailPreparation();
    // The stored configuration into the dialog and run data; false after a module error.
    bool LoadConfig(TfrmConfig& dialog, TCFGDataModule& runData);
    QDateTime Now();

    UiServices& services_;
    std::unique_ptr<IWinsockInfo> ownWinsock_;
    IWinsockInfo* winsock_;
    std::unique_ptr<ITestDatabase> ownDatabase_;
    ITestDatabase* db_;
    TRunTiming timing_;
    ReportState reportState_;
    bool waiting_ = false; // a command waits for the scheduler
    // The report selection or the report manager is open on the run data (a new test
    // offers them during its run): the run's end waits until it has closed.
    bool reportDialogOpen_ = false;
    std::unique_ptr<TCFGDataModule> runData_;
    std::unique_ptr<QtRunDisplay> runDisplay_;
    // How the test stood in the file when this window let it go (empty when it holds the
    // file, or that could not be read).
    std::string leftAs_;
    // The file the window took up under the database's name (its device and node), so that
    // a file deleted, moved away or replaced behind the window's back is noticed.
    std::string heldFile_;
};

} // namespace ot::ui
