#include "ui/app/uiservices.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>

namespace ot::ui {

namespace {

class DesktopServices final : public UiServices {
public:
    bool OpenDocument(const std::string& path) override {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
    }
    void WaitMs(int ms) override {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
};

} // namespace

std::string UiServices::SaveFileName(const std::string& title, const std::string& folder,
                                     const std::string& proposed, const std::string& filter) {
    const QString start = QString::fromStdString(folder.empty() ? proposed : folder + "/" + proposed);
    return QFileDialog::getSaveFileName(nullptr, QString::fromStdString(title), start,
                                        QString::fromStdString(filter), nullptr,
                                        QFileDialog::DontConfirmOverwrite)
        .toStdString();
}

std::string UiServices::OpenFileName(const std::string& title, const std::string& folder,
                                     const std::string& filter) {
    return QFileDialog::getOpenFileName(nullptr, QString::fromStdString(title),
                                        QString::fromStdString(folder), QString::fromStdString(filter))
        .toStdString();
}

int UiServices::RunDialog(QDialog& dialog) {
    return dialog.exec();
}

QDateTime UiServices::Now() {
    return QDateTime::currentDateTime();
}

UiServices& DesktopUiServices() {
    static DesktopServices services;
    return services;
}

void ShowBox(MsgKind kind, const std::string& text) {
    if (IMessageSink* sink = MessageSink()) sink->Show(kind, MsgButtons::Ok, text);
}

void Guarded(const std::function<void()>& command) {
    try {
        command();
    } catch (const std::exception& e) {
        ShowBox(MsgKind::Error, e.what());
    } catch (...) {
        ShowBox(MsgKind::Error, "Unknown error");
    }
}

} // namespace ot::ui
