/*
 * Builds the main window in code and connects its commands, sets up the program's working folders
 * when the window is created, and carries out the run display's writes to the counters, grid and
 * status bar. The constructor runs in a fixed order: controls, menus, then the run display, which
 * writes into those controls and is handed to the database, then the command connections, then
 * FormCreate, which resets the run state through that display. The window keeps its own
 * host-information component and database when none are passed in. The run data (runData_) is
 * shared by the display, the menu titles and the report view.
 */
#include "ui/app/mainwindow.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "engine/globals.h"
#include "engine/msgs.h"
#include "ui/app/appinfo.h"
#include "ui/app/programfolders.h"
#include "ui/app/splash.h"
#include "ui/app/uiservices.h"
#include "ui/app/winsockinfo.h"

namespace ot::ui {

namespace {

// Shown by NotImplementedClick for commands that have no action yet.
constexpr const char* kNotImplemented = "This function has not yet been implemented!";

// widest: the longest caption the button will carry, when not its first one.
QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, const char* hint,
                        bool enabled, const char* widest = nullptr) {
    // Width is the wider of 59 and the text width plus 12. If widest is 50 px wide, the button is
    // 62 px wide; if it is 40 px, the button stays at 59. Height is the wider of 21 and the font
    // height plus 8, so a 13 px font gives 21.
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(name);
    button->setToolTip(hint);
    // The designed 59 x 21, wider only where the caption needs it.
    const int textWidth = button->fontMetrics().horizontalAdvance(widest ? widest : caption) + 12;
    button->setFixedSize(std::max(59, textWidth), std::max(21, button->fontMetrics().height() + 8));
    button->setEnabled(enabled);
    return button;
}

// The buttons sit in one tightly spaced row inside a titled box; the layout makes the box their
// parent.
QGroupBox* ButtonGroup(QWidget* parent, const char* title, std::initializer_list<QPushButton*> buttons) {
    auto* group = new QGroupBox(title, parent);
    auto* layout = new QHBoxLayout(group);
    layout->setContentsMargins(4, 2, 4, 4);
    layout->setSpacing(2);
    for (QPushButton* b : buttons)
        layout->addWidget(b);
    return group;
}

// The object name lets code find the entry by name. The enabled flag is only the starting state.
QAction* MakeAction(QMenu* menu, const char* name, const char* caption, bool enabled) {
    QAction* action = menu->addAction(caption);
    action->setObjectName(name);
    action->setEnabled(enabled);
    return action;
}

// A sunken white box with its caption above it.
QLabel* AddCounter(QGridLayout* grid, int column, const char* caption, const char* name) {
    // The caption goes in row 0 and the value box in row 1 of the given grid column.
    auto* title = new QLabel(caption);
    title->setAlignment(Qt::AlignCenter);
    auto* box = new QLabel;
    box->setObjectName(name);
    box->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    box->setAlignment(Qt::AlignCenter);
    // Without auto-fill the palette's white Window colour would not be painted behind the label.
    box->setAutoFillBackground(true);
    QPalette pal = box->palette();
    pal.setColor(QPalette::Window, Qt::white);
    box->setPalette(pal);
    box->setMinimumWidth(40);
    grid->addWidget(title, 0, column);
    grid->addWidget(box, 1, column);
    return box;
}

// Holds one strip of group boxes at its natural width: at the left, or centred. A window
// narrower than the strip cuts it off (at the right, or on both sides) rather than
// squeezing its boxes.
class StripHolder : public QWidget {
public:
    // The strip becomes this widget's child. An Ignored horizontal policy lets the layout give the
    // holder less width than the strip wants; the vertical policy keeps it at the strip's height.
    StripHolder(QWidget* parent, QWidget* strip, bool centred)
        : QWidget(parent), strip_(strip), centred_(centred) {
        strip_->setParent(this);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return strip_->sizeHint(); }
    // A minimum width of 0 is what lets the window shrink below the strip's width.
    QSize minimumSizeHint() const override { return QSize(0, strip_->sizeHint().height()); }

protected:
    void resizeEvent(QResizeEvent*) override {
        const QSize natural = strip_->sizeHint();
        // With a natural width of 600 and a holder 500 wide, a centred strip starts at -50 and
        // loses 50 px on each side; an uncentred one starts at 0 and loses 100 px at the right.
        // With a holder 800 wide, a centred strip starts at 100.
        const int left = centred_ ? (width() - natural.width()) / 2 : 0;
        strip_->setGeometry(left, 0, natural.width(), height());
    }

private:
    QWidget* strip_;
    bool centred_;
};

} // namespace

TfrmMain::TfrmMain(const MainWindowOptions& options, QWidget* parent)
    : QMainWindow(parent), services_(options.services ? *options.services : DesktopUiServices()),
      winsock_(options.winsock), db_(options.database), timing_(options.timing) {
    setObjectName("frmMain");
    // If no component or database is passed in, the window creates one and owns it; the pointer
    // member is used either way.
    if (!winsock_) {
        ownWinsock_ = std::make_unique<IPInfoWinsock>();
        winsock_ = ownWinsock_.get();
    }
    if (!db_) {
        ownDatabase_ = MakeTestDatabase();
        db_ = ownDatabase_.get();
    }
    BuildControls();
    BuildMenus();
    // The display writes into the controls, so it can only exist after BuildControls. The database
    // gets it before ConnectCommands and FormCreate use it.
    runDisplay_ = std::make_unique<QtRunDisplay>(*this);
    db_->SetRunDisplay(runDisplay_.get());
    ConnectCommands();
    // An empty programDir means the executable's folder.
    FormCreate(options.programDir.empty() ? ExecutableFolder() : options.programDir);
}

TfrmMain::~TfrmMain() {
    // No run outlives the window: its scheduler uses the display, run data and database.
    if (MasterThread) MasterThread->Shutdown();
    MasterThread.reset();
    // A database passed in through the options can outlive the window, so it must stop pointing at
    // the display, which is freed with the window.
    db_->SetRunDisplay(nullptr);
}

void TfrmMain::BuildControls() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    // The window is designed for an 8 point font.
    QFont designFont = central->font();
    designFont.setPointSize(8);
    central->setFont(designFont);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(2, 0, 2, 2);

    Panel1 = new QFrame(central);
    Panel1->setObjectName("Panel1");
    Panel1->setFrameStyle(QFrame::HLine | QFrame::Sunken);
    Panel1->setFixedHeight(2);
    column->addWidget(Panel1);

    // The command strip.
    btnNew = MakeButton(central, "btnNew", "New", "Create a new test database", true);
    btnOpen = MakeButton(central, "btnOpen", "Open", "Open an  existing test database", true);
    btnClose = MakeButton(central, "btnClose", "Close", "Close an open test database", false);
    // Sized for "Continue" so that the button keeps one width as its caption changes between
    // Start, Stop and Continue.
    btnStartStop = MakeButton(central, "btnStartStop", "Start", "Start/Stop a test", false, "Continue");
    btnNewTest = MakeButton(central, "btnNewTest", "New Test", "Start a new test", false);
    btnRecheck = MakeButton(central, "btnRecheck", "Recheck", "Recheck using data from previous test", false);
    btnSelect = MakeButton(central, "btnSelect", "Select", "Select a report to produce", false);
    btnNews = MakeButton(central, "btnNews", "News", "Get the latest OrbisTarnel news", true);
    btnWinsock = MakeButton(central, "btnWinsock", "Winsock", "Get Winsock information", true);
    auto* stripWidget = new QWidget;
    auto* strip = new QHBoxLayout(stripWidget);
    strip->setContentsMargins(0, 0, 0, 0);
    strip->setSpacing(2);
    QGroupBox* grpDatabase = ButtonGroup(central, "Database File", {btnNew, btnOpen});
    grpDatabase->layout()->addWidget(btnClose);
    strip->addWidget(grpDatabase);
    strip->addWidget(ButtonGroup(central, "Control", {btnStartStop, btnNewTest, btnRecheck}));
    strip->addWidget(ButtonGroup(central, "Reports", {btnSelect}));
    strip->addWidget(ButtonGroup(central, "Miscellaneous", {btnNews, btnWinsock}));
    // Left-aligned, so a narrow window cuts the strip off at the right.
    column->addWidget(new StripHolder(central, stripWidget, false));

    // The worker grid.
    grpTestStates = new QGroupBox("URL Test States", central);
    grpTestStates->setObjectName("grpTestStates");
    auto* gridBox = new QVBoxLayout(grpTestStates);
    // The grid starts with no rows. ShowGridCell drops writes to rows that do not exist.
    strgTestStates = new QTableWidget(0, kGridCellCount, grpTestStates);
    strgTestStates->setObjectName("strgTestStates");
    strgTestStates->verticalHeader()->hide();
    strgTestStates->verticalHeader()->setDefaultSectionSize(17);
    strgTestStates->setShowGrid(true);
    strgTestStates->setSelectionMode(QAbstractItemView::ContiguousSelection);
    strgTestStates->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView* header = strgTestStates->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    // The URL column takes any spare width. The other columns start at the widths below and can be
    // resized by the user.
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    strgTestStates->setColumnWidth(0, 35);
    strgTestStates->setColumnWidth(2, 30);
    strgTestStates->setColumnWidth(3, 90);
    strgTestStates->setColumnWidth(4, 50);
    gridBox->addWidget(strgTestStates);
    // Stretch factor 1: the grid gets whatever height the fixed strips leave.
    column->addWidget(grpTestStates, 1);

    // The counter strip, centred.
    grpCounters = new QGroupBox("URL Counters", central);
    grpCounters->setObjectName("grpCounters");
    auto* counters = new QGridLayout(grpCounters);
    counters->setContentsMargins(6, 4, 6, 6);
    counters->setHorizontalSpacing(4);
    counters->setVerticalSpacing(2);
    stLeftCounter = AddCounter(counters, 0, "Left", "stLeftCounter");
    stCheckedCounter = AddCounter(counters, 1, "Checked", "stCheckedCounter");
    stUniqueCounter = AddCounter(counters, 2, "Unique", "stUniqueCounter");
    stSkippedCounter = AddCounter(counters, 3, "Skipped", "stSkippedCounter");
    stGoodCounter = AddCounter(counters, 4, "Good", "stGoodCounter");
    stRedirCounter = AddCounter(counters, 5, "Redirects", "stRedirCounter");
    stBrokenCounter = AddCounter(counters, 6, "Broken", "stBrokenCounter");
    stCantCounter = AddCounter(counters, 7, "Can't", "stCantCounter");
    stWarningsCounter = AddCounter(counters, 8, "Warnings", "stWarningsCounter");
    grpActive = new QGroupBox(central);
    grpActive->setObjectName("grpActive");
    auto* active = new QGridLayout(grpActive);
    active->setContentsMargins(6, 4, 6, 6);
    active->setHorizontalSpacing(4);
    active->setVerticalSpacing(2);
    // This box is in a separate group, but CounterBox still reaches it as a run counter.
    stActiveTests = AddCounter(active, 0, "Active Tests", "stActiveTests");
    stElapsedTime = AddCounter(active, 1, "Elapsed Time", "stElapsedTime");
    auto* bottomWidget = new QWidget;
    auto* bottom = new QHBoxLayout(bottomWidget);
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->setSpacing(0);
    bottom->addWidget(grpCounters);
    bottom->addWidget(grpActive);
    column->addWidget(new StripHolder(central, bottomWidget, true));

    // Status bar: the database step, the run status, the report title.
    const int widths[3] = {250, 130, 50};
    for (int i = 0; i < 3; ++i) {
        auto* panel = new QLabel(statusBar());
        panel->setObjectName(QString("StatusPanel%1").arg(i));
        // The panels show texts as they are written (a report title, a stored state): never
        // read as markup, which would hide parts of them or load the files a tag names.
        panel->setTextFormat(Qt::PlainText);
        panel->setAlignment(Qt::AlignCenter);
        panel->setMinimumWidth(widths[i]);
        statusBar()->addWidget(panel, i == 2 ? 1 : 0);
        // The index here is the panel number that ShowStatusText takes.
        StatusPanels[size_t(i)] = panel;
    }
    statusBar()->setObjectName("StatusBar1");
    statusBar()->setSizeGripEnabled(false);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    // A precise timer keeps the one-second run tick close to real seconds. Timer2's interval is
    // not set here.
    Timer1->setTimerType(Qt::PreciseTimer);
    Timer1->setInterval(1000);
    Timer2 = new QTimer(this);
    Timer2->setObjectName("Timer2");
    Timer2->setTimerType(Qt::PreciseTimer);

    // Through Command, anything these handlers throw ends in an error box and the window keeps
    // running.
    Command(btnNews, &QPushButton::clicked, &TfrmMain::NotImplementedClick);
    Command(btnRecheck, &QPushButton::clicked, &TfrmMain::NotImplementedClick);
    Command(btnWinsock, &QPushButton::clicked, &TfrmMain::mnuWinsockClick);

    // This floor stops the window shrinking so far that the strips and grid are cut off.
    setMinimumSize(400, 325);
}

void TfrmMain::BuildMenus() {
    QMenuBar* bar = menuBar();
    mnuFile = bar->addMenu("&File");
    mnuFile->setObjectName("mnuFile");
    mnuNew = MakeAction(mnuFile, "mnuNew", "&New Test Database", true);
    mnuOpen = MakeAction(mnuFile, "mnuOpen", "&Open Test Database", true);
    mnuDelayed = MakeAction(mnuFile, "mnuDelayed", "Delayed Test Setup", true);
    mnuFile->addSeparator();
    mnuClose = MakeAction(mnuFile, "mnuClose", "&Close Database", false);
    mnuFile->addSeparator();
    mnuExit = MakeAction(mnuFile, "mnuExit", "&Exit", true);

    mnuControl = bar->addMenu("&Control");
    mnuControl->setObjectName("mnuControl");
    mnuStart = MakeAction(mnuControl, "mnuStart", "&Start", false);
    mnuStop = MakeAction(mnuControl, "mnuStop", "S&top", false);
    mnuControl->addSeparator();
    mnuNewTest = MakeAction(mnuControl, "mnuNewTest", "&New Test of Site", false);
    mnuRecheck = MakeAction(mnuControl, "mnuRecheck", "&Recheck of Site", false);

    mnuReports = bar->addMenu("&Reports");
    mnuReports->setObjectName("mnuReports");
    mnuSelect = MakeAction(mnuReports, "mnuSelect", "&Select", false);
    mnuView = MakeAction(mnuReports, "mnuView", "View in Browser", true);
    mnuManage = MakeAction(mnuReports, "mnuManage", "&Report Manager", false);

    mnuMiscellaneous = bar->addMenu("&Miscellaneous");
    mnuMiscellaneous->setObjectName("mnuMiscellaneous");
    mnuNews = MakeAction(mnuMiscellaneous, "mnuNews", "&News", true);
    mnuWinsock = MakeAction(mnuMiscellaneous, "mnuWinsock", "&Winsock", true);
    mnuWinToDefault = MakeAction(mnuMiscellaneous, "mnuWinToDefault", "Window to &Default Size", true);

    mnuHelp = bar->addMenu("&Help");
    mnuHelp->setObjectName("mnuHelp");
    mnuHelpContents = MakeAction(mnuHelp, "mnuHelpContents", "&Help", true);
    mnuHelpAbout = MakeAction(mnuHelp, "mnuHelpAbout", "Help &About", true);

    // When any entry's enabled state changes, its menu title is re-evaluated. The direct call
    // below sets the titles for the entries' starting states.
    for (QMenu* menu : {mnuFile, mnuControl, mnuReports})
        for (QAction* entry : menu->actions())
            connect(entry, &QAction::changed, this, &TfrmMain::UpdateMenuTitles);
    UpdateMenuTitles();

    Command(mnuExit, &QAction::triggered, &TfrmMain::mnuExitClick);
    Command(mnuView, &QAction::triggered, &TfrmMain::mnuViewClick);
    Command(mnuNews, &QAction::triggered, &TfrmMain::NotImplementedClick);
    Command(mnuRecheck, &QAction::triggered, &TfrmMain::NotImplementedClick);
    Command(mnuHelpContents, &QAction::triggered, &TfrmMain::NotImplementedClick);
    Command(mnuWinsock, &QAction::triggered, &TfrmMain::mnuWinsockClick);
    Command(mnuWinToDefault, &QAction::triggered, &TfrmMain::mnuWinToDefaultClick);
    Command(mnuHelpAbout, &QAction::triggered, &TfrmMain::mnuHelpAboutClick);
}

// Puts the window in its no-run state: the timer is stopped, no test is running or finished, the
// counters are empty and no delayed start is set. It then sets up the program folders and sizes
// and places the window.
void TfrmMain::FormCreate(const std::string& programDir) {
    Timer1->stop();
    TestRunning = false;
    runDisplay_->TestFinished.store(false);
    setWindowTitle(kMainCaption);
    // This clears every run counter box, including Active Tests, through CounterBox.
    for (int c = 0; c < kRunCounterCount; ++c)
        CounterBox(RunCounter(c))->clear();
    stElapsedTime->clear();
    strgTestStates->setHorizontalHeaderLabels({"Test", "URL", "Try #", "Status", "Bytes"});
    ModifyGlobals([](GlobalSettings& g) {
        g.DelayedStartSet = false;
        g.DelayedStartKey.clear();
    });
    SetUpProgramFolders(ResolveProgramDir(programDir));

    // The 618 x 392 central area is kept, and the menu and status bar heights are added so they do
    // not take space from it. The window is then centred on the primary screen's available area.
    resize(618, 392 + menuBar()->sizeHint().height() + statusBar()->sizeHint().height());
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.x() + (area.width() - frameGeometry().width()) / 2,
             area.y() + (area.height() - frameGeometry().height()) / 2);
    }
}

void TfrmMain::SetRunDataModule(std::unique_ptr<TCFGDataModule> runData) {
    // The display is switched to the new module before runData_ takes ownership of it. The old
    // module is freed only then, so the display never points to a freed module. Passing null
    // leaves the window with no run data.
    runDisplay_->SetRunData(runData.get());
    runData_ = std::move(runData);
    UpdateMenuTitles();
}

// The File menu's title is enabled while any of its non-separator entries is. Control and Reports
// also need run data.
void TfrmMain::UpdateMenuTitles() {
    for (QMenu* menu : {mnuFile, mnuControl, mnuReports}) {
        bool offered = false;
        for (const QAction* entry : menu->actions())
            offered = offered || (!entry->isSeparator() && entry->isEnabled());
        // The Control and Reports menus act on the open test.
        if (menu != mnuFile && !runData_) offered = false;
        menu->menuAction()->setEnabled(offered);
    }
}

// The array order must follow RunCounter's order, with Active Tests last, because the counter's
// value is used as the index.
QLabel* TfrmMain::CounterBox(RunCounter counter) const {
    QLabel* const boxes[kRunCounterCount] = {
        stLeftCounter,  stCheckedCounter, stUniqueCounter, stSkippedCounter,  stGoodCounter,
        stRedirCounter, stBrokenCounter,  stCantCounter,   stWarningsCounter, stActiveTests};
    return boxes[int(counter)];
}

void TfrmMain::ShowCounterText(RunCounter counter, const QString& text) {
    CounterBox(counter)->setText(text);
}

void TfrmMain::ShowElapsedText(const QString& text) {
    stElapsedTime->setText(text);
}

// The slot is the grid row and the cell's value is the column. The first write to a cell creates
// its item; later writes only change its text.
void TfrmMain::ShowGridCell(int slot, GridCell cell, const QString& text) {
    // Only the rows of the configured workers exist.
    if (slot < 0 || slot >= strgTestStates->rowCount()) return;
    const int column = int(cell);
    if (QTableWidgetItem* item = strgTestStates->item(slot, column))
        item->setText(text);
    else
        strgTestStates->setItem(slot, column, new QTableWidgetItem(text));
}

void TfrmMain::ShowStatusText(int panel, const QString& text) {
    // Panel numbers outside 0 to 2 are ignored.
    if (panel >= 0 && panel < int(StatusPanels.size())) StatusPanels[size_t(panel)]->setText(text);
}

void TfrmMain::StopRunTimerNow() {
    Timer1->stop();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    // While a run is under way, the close is refused and an error message is shown instead.
    if (TestRunning) {
        ShowErrorMsg(30);
        event->ignore();
        return;
    }
    event->accept();
}

void TfrmMain::mnuExitClick() {
    close();
}

void TfrmMain::mnuWinToDefaultClick() {
    // The frame is the window's outer size minus its client size. With an outer size of 635 x 470
    // and a client size of 619 x 409, the frame is 16 x 61, and the client is resized to 609 x
    // 379, so the whole window becomes 625 x 440.
    const QSize frame = frameGeometry().size() - size();
    resize(kDefaultWidth - frame.width(), kDefaultHeight - frame.height());
}

void TfrmMain::mnuViewClick() {
    Guarded([&] {
        // With no open database, or an empty folder setting, the user gets the no-report-folder
        // box.
        const std::string folder = runData_ ? runData_->ReportsDir : std::string();
        if (folder.empty()) {
            ShowBox(MsgKind::Error, kNoReportFolderText);
            return;
        }
        const std::string index = folder + "/index.html";
        // The error_code overload means an unreadable path counts as a missing index instead of
        // throwing.
        std::error_code ec;
        if (!std::filesystem::exists(index, ec)) {
            ShowBox(MsgKind::Error,
                    "The report directory (" + folder +
                        ") was found, \r\n"
                        "but it does not contain an \"index.html\" file.\r\n"
                        "This would indicate that the directory does not contain any reports!\r\n"
                        "Please prepare at least one report before attempting to use this "
                        "function.");
            return;
        }
        // Nothing may be there to open it (no browser, no desktop): the user learns where
        // the reports are.
        if (!services_.OpenDocument(index))
            ShowBox(MsgKind::Error, "No browser could be started to show the reports.\r\n"
                                    "They are in the report directory; open this file in a browser:\r\n" +
                                        index);
    });
}

void TfrmMain::mnuWinsockClick() {
    // Any exception from the Winsock information window is shown in an error box.
    Guarded([&] { ShowWinsockInfo(*winsock_); });
}

void TfrmMain::mnuHelpAboutClick() {
    Guarded([&] {
        // The splash window is reused modally as the About box.
        TfrmSplash about(SplashPicturePath());
        about.Setup(true);
        about.exec();
    });
}

void TfrmMain::NotImplementedClick() {
    ShowBox(MsgKind::Information, kNotImplemented);
}

} // namespace ot::ui
