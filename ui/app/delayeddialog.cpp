/*
 * Turns a typed "hh:mm" into an armed delayed start and stores it in the global settings.
 * ComputeDelayedStart checks the text in a fixed order, shows the message of the first failing
 * check, and derives the key, date, time and first timer wait from the clock it is given. The
 * dialog's OK handler trims the field and calls it with the injected clock. Only on success does
 * it record the result in start_ and in the globals, then accept. MinuteKey builds the same
 * "yyyymmddhhnn" form from a clock value, so the two can be compared as plain strings.
 */
#include "ui/app/delayeddialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "engine/globals.h"
#include "engine/msgs.h"
#include "platform/kernel/exception.h"
#include "platform/kernel/strings.h"
#include "ui/app/entrydialogs.h"

namespace ot::ui {

namespace {

// Pads only below 10, so 7 gives "07" and 12 gives "12"; larger numbers such as a four-digit year
// pass through unchanged.
std::string TwoDigits(int n) {
    return (n < 10 ? "0" : "") + std::to_string(n);
}

// A part of the time as a number; false when it does not convert.
bool ToNumber(const std::string& text, int& value) {
    // Any std::exception from the conversion counts as a failure; value is then left as it was.
    try {
        value = plat::StrToInt(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// An empty text passes, but ComputeDelayedStart cannot pass one, because its colon checks reject
// empty hours and minutes first.
bool AllDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// Seconds are dropped, so every call within the same minute gives the same key, built with the
// same padding as DelayedStart::Key.
std::string MinuteKey(const QDateTime& now) {
    const QDate d = now.date();
    const QTime t = now.time();
    return std::to_string(d.year()) + TwoDigits(d.month()) + TwoDigits(d.day()) + TwoDigits(t.hour()) +
           TwoDigits(t.minute());
}

bool ComputeDelayedStart(const std::string& text, const QDateTime& now, DelayedStart& start) {
    const size_t p = text.find(':');
    // Rejects a missing colon and a colon in the first or last place (":30", "12:"); only the
    // first colon splits, so any later colon stays in the minutes text for the number checks.
    if (p == std::string::npos || p == 0 || p + 1 == text.size()) {
        ShowErrorMsg(32);
        return false;
    }
    const std::string hoursText = text.substr(0, p), minutesText = text.substr(p + 1);
    int hours = 0, minutes = 0;
    if (!ToNumber(hoursText, hours)) {
        ShowErrorMsgText(3, "\"hours\"");
        return false;
    }
    if (!ToNumber(minutesText, minutes)) {
        ShowErrorMsgText(3, "\"minutes\"");
        return false;
    }
    // A sign converts, but is no time of day.
    if (!AllDigits(hoursText) || !AllDigits(minutesText)) {
        ShowErrorMsg(32);
        return false;
    }
    // Negative values cannot reach this point, because the digit check above has already refused
    // any sign.
    if (hours > 23) {
        ShowRangeErrorMsg(1, "\"hours\"", "23");
        return false;
    }
    if (minutes > 59) {
        ShowRangeErrorMsg(1, "\"minutes\"", "59");
        return false;
    }
    QDate date = now.date();
    const int clockMinute = now.time().hour() * 60 + now.time().minute();
    // At 14:30 (870 minutes), "09:15" is 555 minutes, which is earlier, so the start moves to
    // tomorrow; "14:30" equals the clock minute and stays today; "00:00" always moves to the next
    // day.
    if ((hours == 0 && minutes == 0) || clockMinute > hours * 60 + minutes) date = date.addDays(1);
    start.Key = std::to_string(date.year()) + TwoDigits(date.month()) + TwoDigits(date.day()) +
                TwoDigits(hours) + TwoDigits(minutes);
    start.Date = std::to_string(date.year()) + "/" + TwoDigits(date.month()) + "/" + TwoDigits(date.day());
    start.Time = TwoDigits(hours) + ":" + TwoDigits(minutes);
    // At 10:20:45 this gives 60000 - 45000 = 15000 ms, so the first tick falls on the next minute
    // boundary; milliseconds are ignored.
    start.FirstIntervalMs = 60000 - now.time().second() * 1000;
    return true;
}

TfrmDelayed::TfrmDelayed(std::function<QDateTime()> clock, QWidget* owner)
    : QDialog(owner), clock_(std::move(clock)) {
    setObjectName("frmDelayed");
    setWindowTitle("Delayed Start Setup");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    auto* column = new QVBoxLayout(this);
    lblNote =
        new QLabel("Set the Start Time for the delayed start.  The time must be based on the 24 hour clock "
                   "system and midnight would be 00:00.",
                   this);
    lblNote->setObjectName("lblNote");
    lblNote->setWordWrap(true);
    lblNote->setAlignment(Qt::AlignCenter);
    lblNote->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    column->addWidget(lblNote);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel("Start time (hh:mm)", this));
    edtDelayedTime = new QLineEdit(this);
    edtDelayedTime->setObjectName("edtDelayedTime");
    row->addWidget(edtDelayedTime);
    column->addLayout(row);
    auto* buttons = new QHBoxLayout;
    btnOK = new QPushButton("Ok", this);
    btnOK->setObjectName("btnOK");
    btnOK->setDefault(true);
    btnCancel = new QPushButton("Cancel", this);
    btnCancel->setObjectName("btnCancel");
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    buttons->addStretch();
    column->addLayout(buttons);
    connect(btnOK, &QPushButton::clicked, this, &TfrmDelayed::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Keeps at least the given size but grows to the layout's size hint whenever that is larger.
    resize(std::max(271, sizeHint().width()), std::max(158 - 30, sizeHint().height()));
    CentreOnScreen(*this);
}

void TfrmDelayed::btnOKClick() {
    // The trimmed text is written back, so the field shows exactly what was checked.
    const std::string text = plat::Trim(edtDelayedTime->text().toStdString());
    edtDelayedTime->setText(QString::fromStdString(text));
    DelayedStart start;
    // On a bad time the message has already been shown; the dialog stays open and start_ and the
    // globals are unchanged.
    if (!ComputeDelayedStart(text, clock_(), start)) return;
    start_ = start;
    ModifyGlobals([&](GlobalSettings& g) {
        g.DelayedStartKey = start.Key;
        g.DelayedStartDate = start.Date;
        g.DelayedStartTime = start.Time;
        g.DelayedStartSet = true;
    });
    accept();
}

} // namespace ot::ui
