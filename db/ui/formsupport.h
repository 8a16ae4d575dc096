#pragma once
// What the engine's windows share: text conversion and placement.
#include <QString>
#include <string>

class QWidget;

namespace zdb {

// The engine's texts are Windows-1252 bytes; the windows show and take UTF-16.
QString AnsiToQString(const std::string& text);
// A character that Windows-1252 cannot hold becomes '?'.
std::string QStringToAnsi(const QString& text);

// Puts the window in the middle of its screen's free area, raised by `up` pixels, and
// never past the area's edges (a window larger than the area keeps its top left corner,
// title bar included, on it).
void CentreOnScreen(QWidget& window, int up = 0);

} // namespace zdb
