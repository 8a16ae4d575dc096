// The dialog tests need one QApplication for the run. When the test runner has not made
// one, this environment makes it before the first test and deletes it after the last, and
// turns Qt warnings into test failures.
#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "tests/support/tempfolder.h"

namespace {

// Any Qt warning (a widget touched from another thread, a bad size constraint, ...) fails
// the running test.
void FailOnWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    ADD_FAILURE() << "Qt message: " << message.toStdString();
}

class ApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (QApplication::instance()) return;
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        if (!std::getenv("XDG_RUNTIME_DIR")) {
            // Qt warns when it has no private runtime folder.
            runtimeDir_.emplace("ot-dialog-tests-");
            setenv("XDG_RUNTIME_DIR", runtimeDir_->Path().c_str(), 1);
        }
        app_ = std::make_unique<QApplication>(argc_, argv_);
        qInstallMessageHandler(FailOnWarnings);
    }
    void TearDown() override {
        qInstallMessageHandler(nullptr);
        app_.reset();
        runtimeDir_.reset();
    }

private:
    int argc_ = 1;
    char name_[13] = "ui_app_tests";
    char* argv_[2] = {name_, nullptr};
    std::optional<ot::testsupport::TempFolder> runtimeDir_;
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

} // namespace
