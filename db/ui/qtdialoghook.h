#pragma once
// The program's windows for the engine's dialog hook. The windows live on the GUI thread
// (the thread that creates the hook); a request from another thread is handed to the GUI
// thread and waits for its answer there, so an engine worker gets the password the user
// typed and a wait window stays the GUI thread's. A request made on the GUI thread is
// answered at once.
#include <QObject>
#include <QPointer>
#include <functional>
#include <map>
#include <string>

#include "db/base/dialoghook.h"
#include "db/ui/waitform.h"

namespace zdb {

class QtDialogHook : public QObject, public IZDBDialogHook {
    Q_OBJECT
public:
    // Create it on the GUI thread; register it with SetDialogHook.
    explicit QtDialogHook(int showDelayMs = TfrmWaitWindow::DefaultShowDelayMs, QObject* parent = nullptr);
    // Unregisters itself when registered and closes the wait windows still up. Requests of
    // other threads still waiting are answered as cancelled.
    ~QtDialogHook() override;

    void ShowWaitDialog(TfrmWait& form) override;
    void HideWaitDialog(TfrmWait& form) override;
    bool ShowPasswordDialog(const std::string& databaseName, std::string& password) override;
    // Message boxes; off the GUI thread they are shown there and waited for (No / nothing
    // when that is not possible).
    bool AskRepairQuestion(const std::string& question) override;
    void ShowInformation(const std::string& text) override;
    void ShowError(const std::string& text) override;
    // On the GUI thread: its pending events; elsewhere nothing (the GUI thread runs its own).
    void ProcessDialogMessages() override;

    // The window of an armed form (GUI thread), or nullptr.
    TfrmWaitWindow* WaitWindow(const TfrmWait& form) const;

private:
    // Runs work on the GUI thread and waits for it; false when it could not run there.
    bool OnGuiThread(const std::function<void()>& work);

    int showDelayMs_;
    std::map<const TfrmWait*, QPointer<TfrmWaitWindow>> windows_;
};

} // namespace zdb
