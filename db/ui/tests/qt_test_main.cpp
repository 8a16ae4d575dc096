// Runner of the engine window tests: one QApplication for the run (offscreen unless the
// caller chose a platform), and any Qt warning fails the running test (a widget made or
// touched off the GUI thread, a timer stopped from another thread, ...).
#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void FailOnQtWarning(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) ADD_FAILURE() << "Qt: " << message.toStdString();
}

} // namespace

int main(int argc, char** argv) {
    setenv("OT_LOOPBACK_ONLY", "1", 1);
    setenv("QT_QPA_PLATFORM", std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "offscreen",
           1);
    const std::string runtime = "/tmp/ot-dbui-tests-" + std::to_string(getuid());
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 0);
    QApplication app(argc, argv);
    qInstallMessageHandler(FailOnQtWarning);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
