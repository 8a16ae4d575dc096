#pragma once
// Shared pieces of the dialog tests: recorded message boxes,
// scripted entry dialogs, a temporary folder and the application settings put back.
#include <QDialog>
#include <deque>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/globals.h"
#include "engine/msgs.h"
#include "tests/support/tempfolder.h"

namespace ot::ui::dialog_testing {

inline std::string ErrorText(int number) {
    MsgKind kind;
    std::string text;
    ErrorMsgText(number, kind, text);
    return text;
}

using ot::testsupport::TempFolder;

// Base of the dialog tests: boxes are recorded, the settings restored afterwards.
class DialogTest : public ::testing::Test {
protected:
    DialogTest() : scoped_(&sink_), savedGlobals_(Globals()) {}
    ~DialogTest() override { SetGlobals(savedGlobals_); }

    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& e : sink_.Entries())
            texts.push_back(e.text);
        return texts;
    }

    // Entry dialogs shown through the runner below take their steps from this script in
    // turn: each step fills the dialog and presses its buttons; the dialog's result is
    // returned to the caller (Rejected unless OK accepted it).
    std::deque<std::function<void(QDialog&)>> script_;
    int dialogsShown_ = 0;
    int RunScripted(QDialog& dialog) {
        ++dialogsShown_;
        if (script_.empty()) {
            ADD_FAILURE() << "an entry dialog was shown without a script step";
            return QDialog::Rejected;
        }
        auto step = std::move(script_.front());
        script_.pop_front();
        step(dialog);
        return dialog.result();
    }

    RecordingMessageSink sink_;
    ScopedMessageSink scoped_;
    GlobalSettings savedGlobals_;
    TempFolder temp_;
};

} // namespace ot::ui::dialog_testing
