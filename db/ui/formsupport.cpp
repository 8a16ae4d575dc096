#include "db/ui/formsupport.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "db/base/collation.h"

namespace zdb {

QString AnsiToQString(const std::string& text) {
    QString out;
    out.reserve(qsizetype(text.size()));
    for (unsigned char c : text)
        out.append(QChar(AnsiToWideChar(c)));
    return out;
}

std::string QStringToAnsi(const QString& text) {
    std::string out;
    out.reserve(size_t(text.size()));
    for (QChar c : text) {
        unsigned char b = '?';
        if (!WideToAnsiChar(char16_t(c.unicode()), b)) b = '?';
        out.push_back(char(b));
    }
    return out;
}

void CentreOnScreen(QWidget& window) {
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect frame = window.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
}

} // namespace zdb
