#include "ui/app/qtmessagesink.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

namespace ot::ui {

QtMessageSink::QtMessageSink(QObject* parent) : QObject(parent), presenter_(&QtMessageSink::ShowMessageBox) {}

void QtMessageSink::SetPresenter(Presenter presenter) {
    presenter_ = presenter ? std::move(presenter) : Presenter(&QtMessageSink::ShowMessageBox);
}

MsgResult QtMessageSink::Show(MsgKind kind, MsgButtons buttons, const std::string& text) {
    const QString qtext = QString::fromStdString(text);
    if (QThread::currentThread() == thread()) return presenter_(kind, buttons, qtext);
    if (buttons != MsgButtons::Ok) return MsgResult::None;
    QMetaObject::invokeMethod(
        this, [this, kind, qtext] { presenter_(kind, MsgButtons::Ok, qtext); }, Qt::QueuedConnection);
    return MsgResult::Ok;
}

MsgResult QtMessageSink::ShowMessageBox(MsgKind kind, MsgButtons buttons, const QString& text) {
    QMessageBox::Icon icon = QMessageBox::Information;
    QString caption = "Information";
    switch (kind) {
    case MsgKind::Error:
        icon = QMessageBox::Critical;
        caption = "Error";
        break;
    case MsgKind::Warning:
        icon = QMessageBox::Warning;
        caption = "Warning";
        break;
    case MsgKind::Information:
        break;
    case MsgKind::Confirmation:
        icon = QMessageBox::Question;
        caption = "Confirm";
        break;
    }
    QString shown = text;
    shown.replace("\r\n", "\n");
    const QMessageBox::StandardButtons qbuttons =
        buttons == MsgButtons::YesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok;
    QMessageBox box(icon, caption, shown, qbuttons, QApplication::activeWindow());
    // Messages carry file names, URLs and stored texts: shown as they are, never as markup.
    box.setTextFormat(Qt::PlainText);
    switch (box.exec()) {
    case QMessageBox::Yes:
        return MsgResult::Yes;
    case QMessageBox::No:
        return MsgResult::No;
    case QMessageBox::Ok:
        return MsgResult::Ok;
    default:
        return buttons == MsgButtons::YesNo ? MsgResult::No : MsgResult::Ok;
    }
}

} // namespace ot::ui
