#pragma once
// The effects of the windows on the desktop that tests replace: opening a document in
// its default program, the start-up wait, the file dialogs, modal dialogs and the clock.
// Message boxes go through the message sink of engine/msgs.h.
#include <exception>
#include <functional>
#include <string>

#include "engine/msgs.h"

class QDateTime;
class QDialog;

namespace ot::ui {

class UiServices {
public:
    virtual ~UiServices() = default;
    // Opens a file with the desktop's default program; false when nothing was started.
    virtual bool OpenDocument(const std::string& path) = 0;
    // Waits ms milliseconds while the windows keep painting (user input is held back).
    virtual void WaitMs(int ms) = 0;

    // The desktop's file dialogs; an empty name when cancelled. folder is the initial
    // folder, proposed the file name offered; filter in the form "Text (*.x);;Text (*)".
    // The save dialog asks nothing about an existing file.
    virtual std::string SaveFileName(const std::string& title, const std::string& folder,
                                     const std::string& proposed, const std::string& filter);
    virtual std::string OpenFileName(const std::string& title, const std::string& folder,
                                     const std::string& filter);
    // Shows a dialog modally and returns its result.
    virtual int RunDialog(QDialog& dialog);
    // The local date and time.
    virtual QDateTime Now();
};

// The desktop implementation.
UiServices& DesktopUiServices();

// One box with an OK button through the message sink.
void ShowBox(MsgKind kind, const std::string& text);

// Runs a window's command; an exception that escapes it is shown in an error box
// instead of leaving the event loop.
void Guarded(const std::function<void()>& command);

} // namespace ot::ui
