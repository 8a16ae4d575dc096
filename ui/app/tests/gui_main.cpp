// Test runner for the window tests: one QApplication for the whole run, and a message
// handler that fails the running test on any Qt warning (a widget touched from another
// thread, a timer stopped from another thread, ...).
#include <QApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kScreenWidth = 1280, kScreenHeight = 720;

void FailOnWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    // The offscreen platform cannot pass a fixed-size window's hints on; nothing is wrong.
    if (message.contains("does not support propagateSizeHints")) return;
    ADD_FAILURE() << "Qt message: " << message.toStdString();
}

} // namespace

int main(int argc, char** argv) {
    setenv("OT_LOOPBACK_ONLY", "1", 1); // no test reaches beyond 127.0.0.0/8
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        // Qt warns when it has no private runtime folder; one per user serves every run.
        const std::string dir = "/tmp/ot-ui-tests-" + std::to_string(getuid());
        mkdir(dir.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    std::string config;
    if (std::string(std::getenv("QT_QPA_PLATFORM")) == "offscreen") {
        // The smallest screen the windows are made for: a 1366 x 768 laptop less its task
        // bar, at 96 dots per inch. Test processes run side by side: each has a file of its
        // own, so that none depends on another's writes, and removes it when done.
        config = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/offscreen-1280x720." +
                 std::to_string(getpid()) + ".json";
        std::ofstream out(config, std::ios::trunc);
        out << R"({"screens": [{"name": "Screen", "x": 0, "y": 0, "width": )" << kScreenWidth
            << R"(, "height": )" << kScreenHeight
            << R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
        out.close();
        if (!out) {
            std::fprintf(stderr, "cannot write the screen configuration %s: %s\n", config.c_str(),
                         std::strerror(errno));
            return 1;
        }
        setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
    }
    QApplication app(argc, argv);
    qInstallMessageHandler(FailOnWarnings);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (!config.empty()) std::remove(config.c_str());
    return result;
}
