/*
 * Converts text one character at a time between the engine's single-byte strings and Qt's UTF-16
 * strings, using the collation module's AnsiToWideChar and WideToAnsiChar, and places a window in
 * the centre of its screen's free area.
 */
#include "db/ui/formsupport.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

#include "db/base/collation.h"

namespace zdb {

QString AnsiToQString(const std::string& text) {
    QString out;
    out.reserve(qsizetype(text.size()));
    // Each byte maps to exactly one QChar, so the result has as many characters as the input has
    // bytes.
    for (unsigned char c : text)
        out.append(QChar(AnsiToWideChar(c)));
    return out;
}

std::string QStringToAnsi(const QString& text) {
    std::string out;
    out.reserve(size_t(text.size()));
    for (QChar c : text) {
        unsigned char b = '?';
        // A failed conversion leaves '?', so the output always has one byte per UTF-16 unit. A
        // character stored as two units is converted unit by unit.
        if (!WideToAnsiChar(char16_t(c.unicode()), b)) b = '?';
        out.push_back(char(b));
    }
    return out;
}

void CentreOnScreen(QWidget& window, int up) {
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    QRect frame = window.frameGeometry();
    frame.moveCenter(area.center());
    // The raise is applied before clamping, so a large `up` still cannot push the top above the
    // area.
    frame.translate(0, -up);
    // Within the free area, its title bar first when the window is larger.
    frame.moveLeft(std::max(area.left(), std::min(frame.left(), area.right() - frame.width() + 1)));
    // The inner min keeps the bottom inside the area, and the outer max wins when the window is
    // taller. For example, with area top 0, bottom 767 and a frame 900 high, min gives -132 and
    // max gives 0.
    frame.moveTop(std::max(area.top(), std::min(frame.top(), area.bottom() - frame.height() + 1)));
    window.move(frame.topLeft());
}

} // namespace zdb
