// The engine's wait and password windows: what they show, the show delay, Abort and the
// background mode, the password's OK and Cancel paths, and requests from worker threads
// answered on the GUI thread.
#include <QApplication>
#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

#include "db/base/errors.h"
#include "db/sql/dbdatabase.h"
#include "db/sql/dbtable.h"
#include "db/storage/tests/support/diskpagemanager_fixture.h"
#include "db/ui/passdialog.h"
#include "db/ui/qtdialoghook.h"

using namespace zdb;

namespace {

// Kept short so the tests run quickly. The tests pump events for three times this value to be sure
// a window's show timer has had its chance.
constexpr int kShowDelayMs = 40;

// Runs the GUI thread's events until pred holds or five seconds pass.
bool WaitUntil(const std::function<bool()>& pred) {
    // The five-second deadline turns a hang into a failed expectation instead of a stuck test run.
    QDeadlineTimer deadline(5000);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        // Events are taken in slices of at most 5 ms with a 1 ms sleep between them. A worker
        // blocked in the hook's queued call is therefore served while pred is polled.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void RunEventsFor(int ms) {
    QDeadlineTimer deadline(ms);
    // Keeps the event loop running for the whole period, so timers such as a wait window's show
    // delay either fire or are seen not to.
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

void DeleteClosedWindows() {
    // Windows closed with deleteLater are destroyed only when deferred deletes are delivered.
    // Sending them here lets QPointer checks see those windows gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Returns the first visible top-level widget of type W, or nullptr when none is visible.
template <class W> W* VisibleTopLevel() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* typed = qobject_cast<W*>(w); typed && typed->isVisible()) return typed;
    return nullptr;
}

void PressEscape(QWidget* w) {
    // The key press goes straight to the widget, as if the user had pressed Escape in it.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
}

// Counts the wait windows that were ever shown.
class ShowCounter : public QObject {
public:
    // Installed on the application so it sees Show events of every object, including wait windows
    // created later. The filter returns false, so it never swallows an event.
    ShowCounter() { qApp->installEventFilter(this); }
    ~ShowCounter() override { qApp->removeEventFilter(this); }
    int shows = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Only Show events count, so a window that was created but hidden before its delay ran out
        // adds nothing.
        if (event->type() == QEvent::Show && qobject_cast<TfrmWaitWindow*>(watched)) ++shows;
        return false;
    }
};

// Answers password dialogs as a user would, one scripted answer per dialog, and records
// what each dialog showed when it came up.
class PasswordUser : public QObject {
public:
    // typed is the text put in the edit; ok chooses OK when true and Cancel when false.
    struct Answer {
        QString typed;
        bool ok;
    };
    // passAtStart reveals whether the edit was prefilled. onGuiThread requires both the dialog's
    // thread and the thread running Look to be the application thread.
    struct Seen {
        QString name, passAtStart;
        bool onGuiThread, modal;
    };

    explicit PasswordUser(std::deque<Answer> answers) : answers_(std::move(answers)) {
        connect(&poll_, &QTimer::timeout, this, &PasswordUser::Look);
        // The timer runs on the GUI thread and keeps firing inside the nested event loop of a
        // modal exec, which is how a dialog gets answered while it blocks.
        poll_.start(2);
    }
    std::vector<Seen> seen;

private:
    void Look() {
        auto* dialog = VisibleTopLevel<TZDBPassDialog>();
        if (!dialog) return;
        seen.push_back({dialog->lbName->text(), dialog->Pass->text(),
                        dialog->thread() == qApp->thread() && QThread::currentThread() == qApp->thread(),
                        dialog->isModal()});
        // A dialog without a scripted answer is cancelled, so the test fails instead of waiting
        // forever in exec.
        if (answers_.empty()) {
            ADD_FAILURE() << "a password dialog without a scripted answer";
            dialog->cbCancel->click();
            return;
        }
        const Answer answer = answers_.front();
        answers_.pop_front();
        // The text is set before the click, because the OK handler reads it at that moment.
        dialog->Pass->setText(answer.typed);
        (answer.ok ? dialog->cbOk : dialog->cbCancel)->click();
    }

    std::deque<Answer> answers_;
    QTimer poll_;
};

class EngineDialogs : public ::testing::Test {
protected:
    // Every test of this fixture runs with this hook registered. The destructor unregisters it and
    // flushes deferred deletes, so no closed window lingers into the next test.
    EngineDialogs() { SetDialogHook(&hook_); }
    ~EngineDialogs() override {
        SetDialogHook(nullptr);
        DeleteClosedWindows();
    }

    QtDialogHook hook_{kShowDelayMs};
};

// Runs fn on a worker thread while the GUI thread keeps taking its events.
void OnWorker(const std::function<void()>& fn) {
    // The GUI thread keeps pumping events while fn runs, which is what lets the hook's blocking
    // calls from the worker run on it.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fn();
        done = true;
    });
    // If fn hangs past five seconds the test fails here, but join still waits for the worker.
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
    worker.join();
}

} // namespace

// The name asked about is shown as it is written: a file name holding markup keeps its tags
// and entities, and its line breaks stay line breaks.
TEST_F(EngineDialogs, PasswordDialogShowsTheNameAsWritten) {
    std::string password;
    // Holds tags, an entity and an image reference. A label reading markup would display different
    // text from this string.
    const std::string name = "/tmp/<b>links</b> &amp; <img src=\"missing.png\">.otdb";
    TZDBPassDialog dialog(name, password);
    // Selection is turned on only so the label's text can be read back through selectedText.
    dialog.lbName->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QKeyEvent selectAll(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
    QApplication::sendEvent(dialog.lbName, &selectAll);
    EXPECT_EQ(dialog.lbName->selectedText().toStdString(), name);
}

TEST_F(EngineDialogs, PasswordDialogLooksAsTheEngineAsksIt) {
    std::string password = "kept";
    TZDBPassDialog dialog("LINKS", password);
    EXPECT_EQ(dialog.windowTitle(), "Database authentication");
    // The dialog is fixed to the class's width and height constants.
    EXPECT_EQ(dialog.size(), QSize(TZDBPassDialog::ClientWidth, TZDBPassDialog::ClientHeight));
    EXPECT_EQ(dialog.Label1->text(), "Password:");
    EXPECT_EQ(dialog.lbName->text(), "LINKS");
    EXPECT_TRUE(dialog.lbName->alignment() & Qt::AlignHCenter);
    EXPECT_TRUE(dialog.Pass->text().isEmpty());
    EXPECT_EQ(dialog.Pass->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.cbOk->text(), "OK");
    EXPECT_TRUE(dialog.cbOk->isDefault());
    EXPECT_EQ(dialog.cbCancel->text(), "Cancel");
}

TEST_F(EngineDialogs, PasswordOkStoresTheTypedTextAndCancelKeepsTheOld) {
    // The euro sign is a Windows-1252 character (0x80); one that 1252 lacks becomes '?'.
    PasswordUser user({{QString::fromUtf8("Geheim\u20ac\u0101"), true}, {"typed, then cancelled", false}});
    std::string password = "old";
    // Called on the GUI thread, so the hook runs the dialog directly, and PasswordUser answers it
    // from exec's nested loop.
    EXPECT_TRUE(zdb::ShowPasswordDialog("LINKS", password));
    // The euro sign becomes byte 0x80 and the character Windows-1252 lacks becomes '?'. The Cancel
    // that follows keeps this value.
    EXPECT_EQ(password, "Geheim\x80?");
    EXPECT_FALSE(zdb::ShowPasswordDialog("LINKS", password));
    EXPECT_EQ(password, "Geheim\x80?");
    ASSERT_EQ(user.seen.size(), 2u);
    for (const auto& seen : user.seen) {
        EXPECT_EQ(seen.name, "LINKS");
        EXPECT_TRUE(seen.passAtStart.isEmpty());
        EXPECT_TRUE(seen.modal);
    }
}

// Opening an encrypted file asks until the password fits or the user cancels.
TEST_F(EngineDialogs, WrongPasswordIsAskedAgainAndCancelLeavesTheFileClosedAndUnchanged) {
    zdbtest::TempFolder dir;
    const std::string path = dir.File("links.zdb");
    {
        auto manager = zdbtest::NewManager();
        // Created with a password. Opening with any other password throws, as the loop below
        // expects.
        manager->CreateDatabaseFile(path, {"Secret", 3}, 8, 4096);
        manager->CloseDatabaseFile();
    }
    // A byte snapshot, compared at the end to show that neither the wrong attempt nor the cancel
    // wrote to the file.
    const std::vector<uint8_t> before = zdbtest::ReadAll(path);

    // Each call starts from an empty string and loops until a Cancel or the first open that does
    // not throw.
    auto openAsking = [&](int& asks) -> std::optional<zdbtest::OpenResult> {
        std::string password;
        while (zdb::ShowPasswordDialog("LINKS", password)) {
            ++asks;
            try {
                return zdbtest::OpenDatabase(path, {password, 0});
            } catch (const EZDBException& e) {
                // Any other error fails the test, but the loop still asks again.
                EXPECT_EQ(e.NativeErrorCode, 30445);
            }
        }
        return std::nullopt;
    };

    {
        // The first answer differs only in case, so it must fail; the second fits. That makes two
        // asks.
        PasswordUser user({{"secret", true}, {"Secret", true}});
        int asks = 0;
        auto opened = openAsking(asks);
        ASSERT_TRUE(opened);
        EXPECT_EQ(asks, 2);
        EXPECT_TRUE(opened->Manager->IsOpen());
        ASSERT_EQ(user.seen.size(), 2u);
        EXPECT_TRUE(user.seen[1].passAtStart.isEmpty()); // asked afresh, not prefilled
    }
    {
        // The wrong password counts as one ask. The cancelled second dialog makes the call return
        // false before the counter moves.
        PasswordUser user({{"wrong", true}, {"Secret", false}});
        int asks = 0;
        EXPECT_FALSE(openAsking(asks));
        EXPECT_EQ(asks, 1);
    }
    EXPECT_EQ(zdbtest::ReadAll(path), before);
    // Nobody holds the file: an exclusive open succeeds.
    EXPECT_TRUE(zdbtest::OpenDatabase(path, {"Secret", 0}, false, true).Manager->IsOpen());
}

TEST_F(EngineDialogs, WorkerAsksForThePasswordOnTheGuiThread) {
    PasswordUser user({{"Secret", true}});
    bool ok = false;
    std::string password;
    // The worker's call crosses to the GUI thread through the hook's blocking call; OnWorker keeps
    // the GUI loop running so that call can be served.
    OnWorker([&] { ok = zdb::ShowPasswordDialog("LINKS", password); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(password, "Secret");
    ASSERT_EQ(user.seen.size(), 1u);
    EXPECT_TRUE(user.seen[0].onGuiThread);
}

TEST_F(EngineDialogs, WaitWindowAppearsOnlyForLongOperationsAtMostHalfDone) {
    ShowCounter counter;
    {
        TfrmWait quick;
        // Showing and hiding within the delay stops the window before its timer fires, so no Show
        // event is counted.
        zdb::ShowWaitDialog(quick, "Copy Table...");
        zdb::HideWaitDialog(quick);
        RunEventsFor(3 * kShowDelayMs);
    }
    EXPECT_EQ(counter.shows, 0) << "an operation ended within the delay";

    TfrmWait pastHalf;
    // A bar past half when the delay runs out means the window is never shown for this operation.
    pastHalf.Position = 51;
    zdb::ShowWaitDialog(pastHalf, "Import Table...");
    RunEventsFor(3 * kShowDelayMs);
    EXPECT_EQ(counter.shows, 0) << "the bar stood above 50 when the delay ended";
    zdb::HideWaitDialog(pastHalf);

    TfrmWait slow;
    // 50 is the highest position at which the window still appears.
    slow.Position = 50;
    zdb::ShowWaitDialog(slow, "Restructure Table...");
    // The window exists as soon as ShowWaitDialog returns but stays hidden until the delay has
    // passed.
    QPointer<TfrmWaitWindow> window = hook_.WaitWindow(slow);
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
    EXPECT_EQ(window->windowTitle(), "Please Wait...");
    EXPECT_EQ(window->lMessage->text(), "Restructure Table...");
    EXPECT_EQ(window->pb->value(), 50);
    EXPECT_EQ(window->btnCancel->text(), "Abort");
    EXPECT_EQ(window->btnBgMode->text(), "Background Mode");
    EXPECT_EQ(window->windowModality(), Qt::ApplicationModal);
    slow.Position = 80; // the bar follows the operation
    // The window picks up the form's Position on its own refresh rather than through a call, so
    // the test waits for it.
    EXPECT_TRUE(WaitUntil([&] { return window->pb->value() == 80; }));
    zdb::HideWaitDialog(slow);
    DeleteClosedWindows();
    // Hide finishes the window, and the deferred-delete flush destroys it, which nulls the
    // QPointer.
    EXPECT_FALSE(window);

    TfrmWait defaultDelay;
    // Outside this fixture's short delay, the default show delay is 500 ms.
    EXPECT_EQ(TfrmWaitWindow(defaultDelay, TfrmWaitWindow::DefaultShowDelayMs).ShowTimer->interval(), 500);
}

TEST_F(EngineDialogs, AbortAndEscapeMarkTheOperationAbortedAndShowingAgainClearsIt) {
    TfrmWait form;
    zdb::ShowWaitDialog(form, "Copy Table...");
    QPointer<TfrmWaitWindow> window = hook_.WaitWindow(form);
    ASSERT_TRUE(WaitUntil([&] { return window && window->isVisible(); }));
    // The Abort click marks the form as aborted but leaves the window up.
    window->btnCancel->click();
    EXPECT_TRUE(form.Aborted);

    // Showing the same form again reuses its window, replaces the message and clears Aborted.
    zdb::ShowWaitDialog(form, "Copying rows...");
    EXPECT_FALSE(form.Aborted);
    EXPECT_EQ(window->lMessage->text(), "Copying rows...");
    PressEscape(window);
    EXPECT_TRUE(form.Aborted);
    EXPECT_TRUE(window->isVisible()) << "Escape aborts; only the operation closes the window";
    zdb::HideWaitDialog(form);
}

TEST_F(EngineDialogs, GuiThreadOperationShowsItsWindowWhilePumpingMessages) {
    TfrmWait form;
    zdb::ShowWaitDialog(form, "Repairing Database...");
    QPointer<TfrmWaitWindow> window = hook_.WaitWindow(form);
    // This single shot can fire only because ProcessDialogMessages pumps this thread's events in
    // the loop below. If the window is not visible by then, nothing is clicked and the loop runs
    // to its deadline, which fails the check.
    QTimer::singleShot(2 * kShowDelayMs, [&] {
        if (window && window->isVisible()) window->btnCancel->click();
    });
    // The operation's own loop: steps, messages, and a look at Aborted.
    QDeadlineTimer deadline(5000);
    int steps = 0;
    while (!form.Aborted && !deadline.hasExpired()) {
        // Position rises by one every ten steps and stops at 50, so the window is still allowed to
        // show.
        form.Position = std::min(++steps / 10, 50);
        zdb::ProcessDialogMessages();
        QThread::msleep(1);
    }
    EXPECT_TRUE(form.Aborted);
    zdb::HideWaitDialog(form);
}

TEST_F(EngineDialogs, WorkerOperationWindowLivesOnTheGuiThreadAndTakesAbort) {
    std::atomic<bool> sawAbort{false};
    std::atomic<bool> done{false};
    // The form lives on the worker, while the hook creates its window on the GUI thread. Aborted
    // is set there and read here.
    std::thread worker([&] {
        TfrmWait form;
        zdb::ShowWaitDialog(form, "Copy Table...");
        // At most 5000 steps of 1 ms each, so a missed abort ends the loop after about five
        // seconds instead of hanging.
        for (int step = 0; step < 5000 && !form.Aborted; ++step) {
            form.Position = step % 50;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sawAbort = form.Aborted.load();
        zdb::HideWaitDialog(form);
        done = true;
    });
    QPointer<TfrmWaitWindow> window;
    // Assigning inside the predicate keeps the window that was found for the checks below.
    EXPECT_TRUE(WaitUntil([&] { return (window = VisibleTopLevel<TfrmWaitWindow>()) != nullptr; }));
    if (window) {
        EXPECT_EQ(window->thread(), qApp->thread());
        EXPECT_EQ(window->lMessage->text(), "Copy Table...");
        window->btnCancel->click();
    }
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(sawAbort);
    DeleteClosedWindows();
    EXPECT_FALSE(window);
}

TEST_F(EngineDialogs, BackgroundModeMinimisesTheProgramUntilItIsRestored) {
    QWidget mainWindow;
    mainWindow.show();
    TfrmWait form;
    zdb::ShowWaitDialog(form, "Copy Table...");
    QPointer<TfrmWaitWindow> window = hook_.WaitWindow(form);
    ASSERT_TRUE(WaitUntil([&] { return window && window->isVisible(); }));

    // Background mode hides the wait window and minimises the program's top-level window.
    window->btnBgMode->click();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(mainWindow.isMinimized());
    // Showing the form again while in the background updates the text but leaves the window
    // hidden.
    zdb::ShowWaitDialog(form, "Copying rows..."); // new text while in the background
    RunEventsFor(3 * kShowDelayMs);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->lMessage->text(), "Copying rows...");

    // Set by hand to check that restoring the program clears it, just as showing the form again
    // does.
    form.Aborted = true;
    // Restoring the main window brings the wait window back.
    mainWindow.showNormal();
    EXPECT_FALSE(form.Aborted);
    EXPECT_TRUE(WaitUntil([&] { return window->isVisible(); }));

    // Ending while in the background puts the program back.
    window->btnBgMode->click();
    ASSERT_TRUE(mainWindow.isMinimized());
    // Ending the operation while still in the background restores the main window.
    zdb::HideWaitDialog(form);
    EXPECT_FALSE(mainWindow.isMinimized());
    DeleteClosedWindows();
    EXPECT_FALSE(window);
}

TEST_F(EngineDialogs, FormDroppedWhileItsWindowIsUpClosesTheWindow) {
    QPointer<TfrmWaitWindow> window;
    {
        TfrmWait form; // an operation left by an exception never hides its window
        zdb::ShowWaitDialog(form, "Copy Table...");
        window = hook_.WaitWindow(form);
        ASSERT_TRUE(WaitUntil([&] { return window && window->isVisible(); }));
    }
    // Three refresh periods give the window's timer time to run after the form is gone. The window
    // has to close itself, since HideWaitDialog was never called.
    RunEventsFor(3 * TfrmWaitWindow::RefreshMs); // the window must not read the gone form
    DeleteClosedWindows();
    EXPECT_FALSE(window);
}

namespace {

// The repair question from a worker is a Yes/No box on the GUI thread; the information and
// error boxes come and go with OK.
QtMessageHandler g_previousHandler = nullptr;

// The offscreen platform cannot resize a message box to its hints; any other message still
// fails the test.
void IgnoreSizeHintNotice(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains("propagateSizeHints")) return;
    // Every other message goes to the handler installed before, so it keeps its effect on the
    // test.
    g_previousHandler(type, context, message);
}

TEST_F(EngineDialogs, MessageBoxesOfAWorkerAreAnsweredOnTheGuiThread) {
    // Installed for this test only. Restore puts the earlier handler back on every exit, including
    // an ASSERT that returns early.
    g_previousHandler = qInstallMessageHandler(IgnoreSizeHintNotice);
    struct Restore {
        ~Restore() { qInstallMessageHandler(g_previousHandler); }
    } restore;
    std::vector<QString> texts;
    std::vector<bool> onGuiThread;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = VisibleTopLevel<QMessageBox>();
        if (!box) return;
        texts.push_back(box->text());
        onGuiThread.push_back(QThread::currentThread() == qApp->thread());
        // The question has Yes; the information and error boxes have only OK.
        QAbstractButton* button = box->button(QMessageBox::Yes);
        if (!button) button = box->button(QMessageBox::Ok);
        // An ASSERT failing here returns only from this lambda, not from the test.
        ASSERT_TRUE(button);
        button->click();
    });
    poll.start(2);
    bool repair = false;
    OnWorker([&] {
        repair = zdb::AskRepairQuestion("Repair it?");
        zdb::ShowInformation("Old file");
        zdb::ShowError("Broken");
    });
    EXPECT_TRUE(repair);
    EXPECT_EQ(texts, (std::vector<QString>{"Repair it?", "Old file", "Broken"}));
    // Each box was answered on the GUI thread, one after another, in the order the worker asked.
    EXPECT_EQ(onGuiThread, (std::vector<bool>{true, true, true}));
}

// ---- the database operations that show the wait window --------------------------------------

// A database file with a table of `rows` rows (OT_WAIT_DIALOG_ROWS, 1000 unless set; the
// script scripts/wait_dialog_100k.sh runs these tests with 100,000).
class LongOperations : public EngineDialogs {
protected:
    LongOperations() {
        const char* env = std::getenv("OT_WAIT_DIALOG_ROWS");
        // At least 200 rows, even when the variable is too small or not a number: atoi gives 0 for
        // text, so the result is 200.
        rows = env ? std::max(200, std::atoi(env)) : 1000;
        db.SetDatabaseName("Links");
        db.SetDatabaseFileName(folder.File("links.zdb"));
        db.CreateDatabase();
        db.Connect();
        zdb::TZDBTable t;
        t.SetDatabaseName("Links");
        t.SetTableName("Rows");
        t.FieldDefs().Add("Id", plat::ftInteger, 0, true);
        t.FieldDefs().Add("Text", plat::ftString, 40);
        t.IndexDefs().Add("Primary", "Id", plat::ixPrimary);
        t.CreateTable();
        t.Open();
        // All rows are appended inside one transaction, committed once at the end.
        db.StartTransaction();
        for (int i = 1; i <= rows; ++i)
            t.AppendRecord({i, "row " + std::to_string(i)});
        db.Commit();
        t.Close();
    }
    ~LongOperations() override { db.Disconnect(); }
    // Opens the named table on its own and returns its record count.
    int64_t Count(const char* table) {
        zdb::TZDBTable t;
        t.SetDatabaseName("Links");
        t.SetTableName(table);
        t.Open();
        return t.RecordCount();
    }

    // Members are destroyed in reverse order, so db goes first (after the destructor disconnects),
    // then folder, then context.
    zdb::EngineContext context;
    zdbtest::TempFolder folder;
    zdb::TZDBDatabase db;
    int rows = 0;
};

// The copy runs on the GUI thread, as the program runs it; the window shows the copy's
// progress and its "Abort" stops the copy with the source whole.
TEST_F(LongOperations, CopyingATableShowsItsProgressAndAbortStopsIt) {
    zdb::TZDBTable source;
    source.SetDatabaseName("Links");
    source.SetTableName("Rows");
    std::vector<int> seen;
    int scrolls = 0;
    bool clicked = false;
    // Each record read waits until the window's bar shows what the copy reported so far.
    source.AfterScroll = [&](plat::TDataSet&) {
        // Counts the reads past the first three as a percentage of rows. For example, with 1000
        // rows the 103rd read gives 100 * 100 / 1000 = 10.
        const int reported = std::max(0, (++scrolls - 3)) * 100 / rows;
        // Once Abort has been clicked, or while nothing has been reported yet, the read goes on
        // without waiting.
        if (clicked || reported == 0) return;
        TfrmWaitWindow* window = nullptr;
        // The copy runs on this thread, so WaitUntil's event processing is the only thing that
        // lets the window show and its bar catch up.
        ASSERT_TRUE(WaitUntil([&] {
            window = VisibleTopLevel<TfrmWaitWindow>();
            return window && window->pb->value() >= reported;
        }));
        EXPECT_EQ(window->lMessage->text(), "Copy Table...");
        if (seen.empty() || seen.back() != window->pb->value()) seen.push_back(window->pb->value());
        // Abort is clicked once 10 percent has been reported, at the 103rd read with 1000 rows.
        if (reported >= 10) {
            window->btnCancel->click();
            clicked = true;
        }
    };
    std::string log;
    // CopyTable reports failure, and its log carries the message that the user ended it.
    EXPECT_FALSE(source.CopyTable("Copy", log));
    EXPECT_NE(log.find("Terminated by User."), std::string::npos);
    EXPECT_TRUE(clicked);
    ASSERT_GE(seen.size(), 2u) << "the bar moved";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The target holds only the rows copied before the abort.
    EXPECT_LT(Count("Copy"), rows);
    EXPECT_EQ(Count("Rows"), rows) << "the source is whole";
    EXPECT_TRUE(WaitUntil([] { return VisibleTopLevel<TfrmWaitWindow>() == nullptr; }));
}

// The program's repair question, answered Yes, leads to the wait window of the repair.
TEST_F(LongOperations, TheRepairQuestionLeadsToTheRepairsWaitWindow) {
    // Disconnects first, so the byte is patched in a closed file and the next Connect sees it.
    db.Disconnect();
    zdbtest::Patch(db.DatabaseFileName(), 42, {1}); // a commit cut short
    QtDialogHook hook(0);                           // the window shows at the repair's first step
    SetDialogHook(&hook);
    g_previousHandler = qInstallMessageHandler(IgnoreSizeHintNotice);
    // Restore is destroyed before the local hook, so the fixture's hook is registered again first
    // and the local hook's destructor then leaves it in place.
    struct Restore {
        QtDialogHook* previous;
        ~Restore() {
            qInstallMessageHandler(g_previousHandler);
            SetDialogHook(previous);
        }
    } restore{&hook_};
    ShowCounter counter;
    std::vector<QString> questions;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = VisibleTopLevel<QMessageBox>()) {
            questions.push_back(box->text());
            QAbstractButton* button = box->button(QMessageBox::Yes);
            (button ? button : box->button(QMessageBox::Ok))->click();
        }
    });
    poll.start(2);
    // As the expectations below check, Connect asks the question through the hook and, after Yes,
    // runs the repair with its wait window, all on this thread.
    db.Connect();
    EXPECT_EQ(questions, (std::vector<QString>{
                             "Database file was not correctly closed last time. Do you want to repair it?"}));
    // With a zero delay, the repair's wait window is shown exactly once.
    EXPECT_EQ(counter.shows, 1);
    EXPECT_TRUE(WaitUntil([] { return VisibleTopLevel<TfrmWaitWindow>() == nullptr; }));
    EXPECT_EQ(Count("Rows"), rows);
    // The repair leaves a .bak file next to the database file.
    EXPECT_TRUE(std::filesystem::exists(db.DatabaseFileName() + ".bak"));
}

} // namespace
