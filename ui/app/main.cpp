#include <QApplication>

#include "db/ui/qtdialoghook.h"
#include "engine/msgs.h"
#include "platform/kernel/application.h"
#include "platform/kernel/threads.h"
#include "ui/app/appinfo.h"
#include "ui/app/mainwindow.h"
#include "ui/app/qtmessagesink.h"
#include "ui/app/splash.h"
#include "ui/app/uiservices.h"

int main(int argc, char** argv) {
    // Before the GUI starts threads of its own, so that they inherit the processor.
    plat::PinToOneProcessor();
    QApplication app(argc, argv);
    QApplication::setApplicationName(ot::ui::kAppTitle);

    ot::ui::QtMessageSink messages;
    ot::ScopedMessageSink sink(&messages);
    // The database engine's wait and password windows; it outlives the main window.
    zdb::QtDialogHook engineDialogs;
    zdb::SetDialogHook(&engineDialogs);
    // Failures no caller can be told of (a component failing as it is freed) are shown.
    plat::SetApplicationExceptionHandler(
        [](const std::exception_ptr& e) { ot::ui::Guarded([&] { std::rethrow_exception(e); }); });

    ot::ui::ShowStartupSplash(ot::ui::DesktopUiServices(), ot::ui::kSplashMs);
    ot::ui::TfrmMain window;
    window.show();
    return app.exec();
}
