#pragma once
// The engine's wait and password dialogs, seen from the engine. The windows themselves
// belong to the program, which registers a hook that shows them; with no hook registered
// the engine is silent (no wait window, no password asked).
#include <atomic>
#include <memory>
#include <string>

namespace zdb {

// The state of one wait dialog, shared between a long operation and the window that shows
// it. The operation sets Position (0-100) and reads Aborted between its steps, letting the
// window take its events with ProcessDialogMessages. A form dropped while its window is
// still up (an operation left by an exception) closes the window first.
class TfrmWait {
public:
    TfrmWait() = default;
    ~TfrmWait();
    TfrmWait(const TfrmWait&) = delete;
    TfrmWait& operator=(const TfrmWait&) = delete;

    std::string Message = "Wait...";
    std::atomic<int> Position{0};
    std::atomic<bool> Aborted{false}; // set by the window's "Abort" button
    std::atomic<bool> Closed{false};
    // Set while the form is armed (from ShowWaitDialog to HideWaitDialog).
    std::atomic<bool> Armed{false};
};

class IZDBDialogHook {
public:
    virtual ~IZDBDialogHook() = default;
    // Arms the window: it appears only when the operation lasts past the show delay, and
    // stays hidden when Position is above 50 by then.
    virtual void ShowWaitDialog(TfrmWait& form) = 0;
    virtual void HideWaitDialog(TfrmWait& form) = 0;
    // The modal "Database authentication" dialog for databaseName, opened with an empty
    // password; true with the typed text in password when closed with OK.
    virtual bool ShowPasswordDialog(const std::string& databaseName, std::string& password) = 0;
    // Lets the windows take their pending events (paint, the "Abort" click) while a long
    // operation runs on the thread that shows them.
    virtual void ProcessDialogMessages() {}
    // The Yes/No question whether a database file that was not closed cleanly is repaired;
    // true for Yes. The default answers No: the file is opened as it is.
    virtual bool AskRepairQuestion(const std::string& question) {
        (void)question;
        return false;
    }
    // An information box with an OK button (the notice before an old-format file is
    // converted). The default shows nothing.
    virtual void ShowInformation(const std::string& text) { (void)text; }
    // An error box with an OK button. The default shows nothing.
    virtual void ShowError(const std::string& text) { (void)text; }
};

// The engine's user interface: the dialog hook a program registers.
using EngineUi = IZDBDialogHook;

// The wait dialog of one long operation: Begin shows it (unless silent), Step moves it, End
// (or the object going) closes it.
class TZDBWaitDialog {
public:
    void Begin(const std::string& message, bool silent);
    // The position becomes percent, the window takes its events, and proceed becomes false
    // once "Abort" was pressed; nothing without a dialog.
    void Step(int percent, bool& proceed);
    void End();

private:
    std::unique_ptr<TfrmWait> form_;
};

// The hook (not owned; nullptr removes it). The program keeps it alive while it is set.
void SetDialogHook(IZDBDialogHook* hook);
IZDBDialogHook* GetDialogHook();

// Sets the message, clears Aborted and Closed, and lets the hook arm the window.
void ShowWaitDialog(TfrmWait& form, const std::string& message);
// Sets Closed and lets the hook close the window.
void HideWaitDialog(TfrmWait& form);
// One step of a long operation shown in a wait dialog: the dialog's position becomes percent,
// its window takes its events, and proceed becomes false once "Abort" was pressed.
void WaitDialogProgress(TfrmWait& form, int percent, bool& proceed);
// True when the user gave a password with OK: only then is password replaced. False
// without a hook.
bool ShowPasswordDialog(const std::string& databaseName, std::string& password);
// Called by a long operation between its steps; nothing without a hook.
void ProcessDialogMessages();
// The hook's answer to the repair question; false (No) without a hook.
bool AskRepairQuestion(const std::string& question);
// The hook's information and error boxes; nothing without a hook.
void ShowInformation(const std::string& text);
void ShowError(const std::string& text);

} // namespace zdb
