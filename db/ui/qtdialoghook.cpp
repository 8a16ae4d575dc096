/*
 * Implements the engine's dialog hook on Qt. Each request goes through OnGuiThread, which runs the
 * work directly on the hook's thread and otherwise makes a blocking queued call into it. Wait
 * windows are kept per engine form address: created on the first show, reused, then finished and
 * erased on hide. QPointer entries read as null once a window has been deleted.
 */
#include "db/ui/qtdialoghook.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QThread>

#include "db/ui/passdialog.h"

namespace zdb {

QtDialogHook::QtDialogHook(int showDelayMs, QObject* parent) : QObject(parent), showDelayMs_(showDelayMs) {}

QtDialogHook::~QtDialogHook() {
    // Clears the global hook only while it is still this one, so a hook registered after it stays
    // in place.
    if (GetDialogHook() == this) SetDialogHook(nullptr);
    for (auto& [form, window] : windows_)
        if (window) window->Finish();
}

bool QtDialogHook::OnGuiThread(const std::function<void()>& work) {
    if (QThread::currentThread() == thread()) {
        work();
        return true;
    }
    // Without an application, or while it is closing down, nothing can run the work. The caller
    // then keeps its default answer: false, an unchanged password, or No.
    if (!QCoreApplication::instance() || QCoreApplication::closingDown()) return false;
    // The blocking connection holds the calling thread until the GUI thread has run work, which
    // keeps the callers' by-reference captures valid. Calling it from the GUI thread would
    // deadlock, hence the direct branch above.
    return QMetaObject::invokeMethod(this, work, Qt::BlockingQueuedConnection);
}

void QtDialogHook::ShowWaitDialog(TfrmWait& form) {
    OnGuiThread([this, &form] {
        QPointer<TfrmWaitWindow>& window = windows_[&form];
        // operator[] inserts a null entry the first time. A window that has been deleted also
        // reads as null and is replaced.
        if (!window) window = new TfrmWaitWindow(form, showDelayMs_);
        window->Arm();
    });
}

void QtDialogHook::HideWaitDialog(TfrmWait& form) {
    OnGuiThread([this, &form] {
        auto it = windows_.find(&form);
        if (it == windows_.end()) return;
        if (it->second) it->second->Finish();
        windows_.erase(it);
    });
}

bool QtDialogHook::ShowPasswordDialog(const std::string& databaseName, std::string& password) {
    bool ok = false;
    std::string typed;
    OnGuiThread([&] {
        // The dialog writes into a local string, so a cancelled or unrun request never changes the
        // caller's password.
        TZDBPassDialog dialog(databaseName, typed);
        ok = dialog.exec() == QDialog::Accepted;
    });
    if (ok) password = typed;
    return ok;
}

bool QtDialogHook::AskRepairQuestion(const std::string& question) {
    bool yes = false;
    OnGuiThread([&] {
        yes = QMessageBox::question(nullptr, QCoreApplication::applicationName(),
                                    QString::fromStdString(question),
                                    QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    });
    return yes;
}

void QtDialogHook::ShowInformation(const std::string& text) {
    OnGuiThread([&] {
        QMessageBox::information(nullptr, QCoreApplication::applicationName(), QString::fromStdString(text));
    });
}

void QtDialogHook::ShowError(const std::string& text) {
    OnGuiThread([&] {
        QMessageBox::critical(nullptr, QCoreApplication::applicationName(), QString::fromStdString(text));
    });
}

void QtDialogHook::ProcessDialogMessages() {
    if (QThread::currentThread() == thread()) QCoreApplication::processEvents();
}

TfrmWaitWindow* QtDialogHook::WaitWindow(const TfrmWait& form) const {
    auto it = windows_.find(&form);
    return it == windows_.end() ? nullptr : it->second.data();
}

} // namespace zdb
