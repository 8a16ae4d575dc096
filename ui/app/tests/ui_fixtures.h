#pragma once
// Shared pieces of the window tests: a temporary program folder, fake desktop services
// and the window's own message recording.
#include <QDateTime>
#include <QDialog>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "engine/msgs.h"
#include "tests/support/tempfolder.h"
#include "ui/app/programfolders.h"
#include "ui/app/uiservices.h"

namespace ot::ui::testing {

using ot::testsupport::TempFolder;

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts the seven report images beside a fake executable, each holding its own name.
inline void PlaceReportImages(const std::string& programDir) {
    for (const char* image : kReportImages)
        WriteFile(programDir + "/" + image, std::string("image ") + image);
}

class FakeUiServices : public UiServices {
public:
    // Records the path; false (nothing started) unless openSucceeds.
    bool OpenDocument(const std::string& path) override {
        opened.push_back(path);
        return openSucceeds;
    }
    void WaitMs(int ms) override {
        waits.push_back(ms);
        if (onWait) onWait();
    }
    std::string SaveFileName(const std::string& title, const std::string&, const std::string&,
                             const std::string&) override {
        titles.push_back(title);
        return saveAnswer;
    }
    std::string OpenFileName(const std::string& title, const std::string&, const std::string&) override {
        titles.push_back(title);
        return openAnswer;
    }
    // Dialogs are answered by onDialog (Cancel without one).
    int RunDialog(QDialog& dialog) override { return onDialog ? onDialog(dialog) : int(QDialog::Rejected); }
    QDateTime Now() override { return now; }

    std::vector<std::string> opened;
    bool openSucceeds = true;
    std::vector<int> waits;
    std::function<void()> onWait;
    std::vector<std::string> titles; // of the file dialogs shown
    std::string saveAnswer, openAnswer;
    std::function<int(QDialog&)> onDialog;
    QDateTime now = QDateTime(QDate(2026, 3, 14), QTime(12, 0, 30));
};

// The texts of the recorded boxes.
inline std::vector<std::string> Texts(const RecordingMessageSink& sink) {
    std::vector<std::string> texts;
    for (const auto& e : sink.Entries())
        texts.push_back(e.text);
    return texts;
}

} // namespace ot::ui::testing
