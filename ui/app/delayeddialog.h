#pragma once
// The delayed start: the dialog that takes the start time of day, and the keys that the
// main window's minute timer compares.
#include <QDateTime>
#include <QDialog>
#include <functional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ot::ui {

// An armed start: the minute as "yyyymmddhhnn", the date "yyyy/mm/dd", the time "hh:mm",
// and the first wait of the minute timer (the rest of the current minute).
struct DelayedStart {
    std::string Key, Date, Time;
    int FirstIntervalMs = 60000;
};

// Checks a start time "hh:mm" (24-hour clock) against the clock and computes the start:
// today when the minute is still ahead or is the current one, else tomorrow; midnight is
// always tomorrow's. A bad time shows its message and gives false.
bool ComputeDelayedStart(const std::string& text, const QDateTime& now, DelayedStart& start);

// The key of the clock's minute, in the form of DelayedStart::Key.
std::string MinuteKey(const QDateTime& now);

class TfrmDelayed : public QDialog {
    Q_OBJECT
public:
    explicit TfrmDelayed(std::function<QDateTime()> clock, QWidget* owner = nullptr);

    // What OK armed (valid after the dialog was accepted).
    const DelayedStart& Start() const { return start_; }

    QLabel* lblNote;
    QLineEdit* edtDelayedTime;
    QPushButton* btnOK;
    QPushButton* btnCancel;

public slots:
    // Validates the time, arms the delayed-start settings and accepts the dialog; a bad
    // time keeps it open.
    void btnOKClick();

private:
    std::function<QDateTime()> clock_;
    DelayedStart start_;
};

} // namespace ot::ui
