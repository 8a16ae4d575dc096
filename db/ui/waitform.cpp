/*
 * A dialog that stands for one long operation, read and flagged through the TfrmWait it is given
 * (Message, Position, Closed, Aborted). Arm starts the show timer; when it fires, ShowFormOnTimer
 * shows the window only if the operation is still open and at most half done, and while shown a
 * second timer copies Position into the bar. Background mode hides the dialog, minimises the other
 * top-level windows and watches them; restoring any one of them ends the mode and restarts the
 * show timer. Finish detaches the form and lets the close through, which deletes the window.
 */
#include "db/ui/waitform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "db/ui/formsupport.h"

namespace zdb {

TfrmWaitWindow::TfrmWaitWindow(TfrmWait& form, int showDelayMs)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint),
      form_(&form) {
    // The close in Finish therefore deletes the window.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal); // the other windows wait while this one is up
    setWindowTitle("Please Wait...");
    setCursor(Qt::WaitCursor);

    lMessage = new QLabel("Wait...", this);
    lMessage->setObjectName("lMessage");
    lMessage->setAlignment(Qt::AlignCenter);
    lMessage->setWordWrap(true);
    pb = new QProgressBar(this);
    pb->setObjectName("pb");
    pb->setRange(0, 100);
    pb->setValue(0);
    pb->setTextVisible(false);
    btnCancel = new QPushButton("Abort", this);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setDefault(true);
    btnBgMode = new QPushButton("Background Mode", this);
    btnBgMode->setObjectName("btnBgMode");
    btnBgMode->setAutoDefault(false);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmWaitWindow::btnCancelClick);
    connect(btnBgMode, &QPushButton::clicked, this, &TfrmWaitWindow::btnBgModeClick);

    ShowTimer = new QTimer(this);
    ShowTimer->setObjectName("ShowTimer");
    // The show timer repeats, so each handler that reacts to it stops it first.
    ShowTimer->setInterval(showDelayMs);
    connect(ShowTimer, &QTimer::timeout, this, &TfrmWaitWindow::ShowFormOnTimer);
    refreshTimer_ = new QTimer(this);
    refreshTimer_->setInterval(RefreshMs);
    connect(refreshTimer_, &QTimer::timeout, this, &TfrmWaitWindow::RefreshPosition);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnCancel);
    buttons->addWidget(btnBgMode);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lMessage, 1);
    layout->addWidget(pb);
    layout->addLayout(buttons);
    setFixedSize(Width, Height); // a dialog frame: the user does not size it
}

TfrmWaitWindow::~TfrmWaitWindow() {
    // False: windows still minimised at destruction stay minimised and are only unwatched.
    EndBackgroundMode(false);
}

void TfrmWaitWindow::Arm() {
    // After Finish form_ is null, so a late Arm does nothing.
    if (!form_) return;
    lMessage->setText(AnsiToQString(form_->Message));
    btnCancel->setFocus();
    // In the background mode the window comes back when the user restores the application.
    if (minimized_.empty()) ShowTimer->start();
}

void TfrmWaitWindow::Finish() {
    // Restores the minimised windows while form_ is still set, and sets closing_ before close so
    // closeEvent lets this close through.
    EndBackgroundMode(true);
    ShowTimer->stop();
    refreshTimer_->stop();
    form_ = nullptr;
    closing_ = true;
    hide();
    close();
}

void TfrmWaitWindow::RefreshPosition() {
    // Position is clamped for the bar: 130 shows as 100, and -5 as 0.
    if (form_) pb->setValue(std::clamp(form_->Position.load(), 0, 100));
}

void TfrmWaitWindow::ShowFormOnTimer() {
    ShowTimer->stop();
    if (!form_) return;
    RefreshPosition();
    // With the default delay, an operation at 40% after 500 ms gets the window; one at 70% leaves
    // it hidden. The isVisible test keeps an open window from being centred again.
    if (!form_->Closed && pb->value() <= 50 && !isVisible()) {
        show();
        CentreOnScreen(*this);
    }
}

void TfrmWaitWindow::showEvent(QShowEvent* event) {
    ShowTimer->stop();
    QWidget* active = QApplication::activeWindow();
    // The window that was active before this one, given focus back in hideEvent; never the dialog
    // itself.
    if (active != this) savedActive_ = active;
    // Marks that savedActive_ belongs to this show, so a hide without a show first restores
    // nothing.
    hooked_ = true;
    refreshTimer_->start();
    QDialog::showEvent(event);
}

void TfrmWaitWindow::hideEvent(QHideEvent* event) {
    ShowTimer->stop();
    refreshTimer_->stop();
    if (hooked_) {
        if (savedActive_ && !savedActive_->isMinimized()) savedActive_->activateWindow();
        savedActive_ = nullptr;
        hooked_ = false;
    }
    QDialog::hideEvent(event);
}

void TfrmWaitWindow::closeEvent(QCloseEvent* event) {
    // Only the operation that owns the window closes it.
    if (!closing_) {
        // The title-bar close and similar requests do nothing; Escape goes through reject instead.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TfrmWaitWindow::reject() {
    btnCancelClick();
}

void TfrmWaitWindow::btnCancelClick() {
    // Only raises the flag for the operation to see; the window stays until Finish.
    if (form_) form_->Aborted = true;
}

void TfrmWaitWindow::btnBgModeClick() {
    hide();
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // Skips the dialog, hidden or already minimised windows, popups and tooltips. Each window
        // minimised is watched, so restoring any one of them ends background mode.
        if (window == this || !window->isVisible() || window->isMinimized()) continue;
        if (window->windowType() == Qt::Popup || window->windowType() == Qt::ToolTip) continue;
        minimized_.emplace_back(window);
        window->installEventFilter(this);
        window->showMinimized();
    }
}

bool TfrmWaitWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::WindowStateChange && !minimized_.empty()) {
        auto* window = qobject_cast<QWidget*>(watched);
        if (window && !window->isMinimized()) {
            // The application is back: the window shows again after the delay, the
            // operation no longer counted as aborted.
            EndBackgroundMode(true);
            // After Finish there is no form, so nothing is shown again.
            if (form_) {
                form_->Aborted = false;
                ShowTimer->start();
            }
        }
    }
    // The event is not consumed: the watched window still handles its own state change.
    return QDialog::eventFilter(watched, event);
}

void TfrmWaitWindow::EndBackgroundMode(bool restoreWindows) {
    std::vector<QPointer<QWidget>> windows;
    // Emptying minimized_ before the loop makes eventFilter ignore state changes the loop itself
    // causes, and makes a second call a no-op.
    windows.swap(minimized_);
    for (const QPointer<QWidget>& window : windows) {
        // QPointer is null for a window deleted while minimised.
        if (!window) continue;
        window->removeEventFilter(this);
        // Clears only the minimised bit, so a maximised window comes back maximised.
        if (restoreWindows && window->isMinimized())
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    }
}

} // namespace zdb
