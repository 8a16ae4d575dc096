#include "db/base/dateformat.h"

#include <algorithm>
#include <cstdio>

#include "db/base/errors.h"
#include "platform/kernel/exception.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// The words in the order they are tried at each length.
constexpr std::string_view kWords[dfLiteral] = {
    "YYYY", "YY", "YEAR", "Q",    "MONTH", "MON", "MM",  "M", "RM", "DDD", "DD", "DAY", "DY",
    "DW",   "D",  "HH12", "HH24", "HH",    "H12", "H24", "H", "NN", "N",   "SS", "S",   "AMPM",
};
constexpr size_t kLongestWord = 5;

constexpr const char* kLongMonths[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
constexpr const char* kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kRomanMonths[12] = {"I",   "II",   "III", "IV", "V",  "VI",
                                          "VII", "VIII", "IX",  "X",  "XI", "XII"};
// Monday first, as the day of the week counts.
constexpr const char* kLongDays[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                      "Friday", "Saturday", "Sunday"};
constexpr const char* kShortDays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

bool isDateWord(TDateFormatType t) {
    return t <= dfD;
}
bool isTimeWord(TDateFormatType t) {
    return t >= dfHH12 && t <= dfAMPM;
}

[[noreturn]] void unknownType() {
    throw plat::Exception("Unknown DateFormatType");
}

void appendNumber(std::string& out, int v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.*d", width, v);
    out += buf;
}

} // namespace

TDateFormater::TDateFormater(std::string_view f) {
    std::string literal;
    auto flushLiteral = [&] {
        if (!literal.empty()) tokens_.push_back({dfLiteral, std::move(literal)});
        literal.clear();
    };
    size_t i = 0;
    while (i < f.size()) {
        const char c = f[i];
        if (c == '\'' || c == '"') {
            flushLiteral();
            size_t close = f.find(c, i + 1);
            if (close == std::string_view::npos) close = f.size();
            literal.assign(f.substr(i + 1, close - i - 1));
            flushLiteral();
            i = close + 1;
            continue;
        }
        bool matched = false;
        for (size_t len = std::min(kLongestWord, f.size() - i); len >= 1 && !matched; --len) {
            const std::string piece = plat::UpperCase(f.substr(i, len));
            for (int w = 0; w < dfLiteral; ++w) {
                if (kWords[w] == piece) {
                    flushLiteral();
                    tokens_.push_back({TDateFormatType(w), std::string(f.substr(i, len))});
                    i += len;
                    matched = true;
                    break;
                }
            }
        }
        if (!matched) literal += f[i++];
    }
    flushLiteral();
}

std::string TDateFormater::DateTimeToStr(plat::TDateTime dateTime) const {
    // Through the engine's time stamp, so that the time is rounded to the millisecond once and
    // a rounded full day carries into the date.
    const TZDBTimeStamp ts = DateTimeToTimeStamp(dateTime);
    int year, month, day;
    plat::DecodeDate(TimeStampDateToDateTime(ts.Date), year, month, day);
    if (month < 1) // outside 0001-01-01 .. 9999-12-31: no calendar date to show
        throw plat::EConvertError("'" + plat::FloatToStr(dateTime) + "' is not a valid date and time");
    const int hour = ts.Time / 3600000;
    const int minute = ts.Time / 60000 % 60;
    const int second = ts.Time / 1000 % 60;
    const int weekDay = int(((int64_t(ts.Date) - 1) % 7 + 7) % 7); // 0 = Monday
    int dayOfYear = day;
    for (int m = 1; m < month; ++m)
        dayOfYear += plat::DaysInMonth(year, m);

    std::string out;
    for (const TDateFormatToken& t : tokens_) {
        switch (t.FormatType) {
        case dfYYYY:
        case dfYEAR:
            appendNumber(out, year, 4);
            break;
        case dfYY:
            appendNumber(out, year % 100, 2);
            break;
        case dfQ:
            appendNumber(out, (month - 1) / 3 + 1, 1);
            break;
        case dfMONTH:
            out += kLongMonths[month - 1];
            break;
        case dfMON:
            out += kShortMonths[month - 1];
            break;
        case dfMM:
            appendNumber(out, month, 2);
            break;
        case dfM:
            appendNumber(out, month, 1);
            break;
        case dfRM:
            out += kRomanMonths[month - 1];
            break;
        case dfDDD:
            out += kShortDays[weekDay];
            break;
        case dfDD:
            appendNumber(out, day, 2);
            break;
        case dfDAY:
            out += kLongDays[weekDay];
            break;
        case dfDY:
            appendNumber(out, dayOfYear, 1);
            break;
        case dfDW:
            appendNumber(out, weekDay + 1, 1);
            break;
        case dfD:
            appendNumber(out, day, 1);
            break;
        case dfHH12:
        case dfHH:
            appendNumber(out, hour % 12, 2);
            break;
        case dfHH24:
            appendNumber(out, hour, 2);
            break;
        case dfH12:
        case dfH:
            appendNumber(out, hour % 12, 1);
            break;
        case dfH24:
            appendNumber(out, hour, 1);
            break;
        case dfNN:
            appendNumber(out, minute, 2);
            break;
        case dfN:
            appendNumber(out, minute, 1);
            break;
        case dfSS:
            appendNumber(out, second, 2);
            break;
        case dfS:
            appendNumber(out, second, 1);
            break;
        case dfAMPM:
            out += hour < 12 ? "AM" : "PM";
            break;
        case dfLiteral:
            out += t.Text;
            break;
        default:
            unknownType();
        }
    }
    return out;
}

plat::TDateTime TDateFormater::StrToDateTime(std::string_view text) const {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool hasYear = false, hasMonth = false, hasDay = false, hasAmPm = false, pm = false;
    size_t pos = 0;
    // The next count characters (fewer at the end of the text) as a number: decimal digits,
    // blanks before them allowed. A sign or a hexadecimal prefix names no field of a date
    // ("-5" as a two-digit year would be 1995).
    auto fixed = [&](size_t count) {
        const std::string_view digits = pos < text.size() ? text.substr(pos, count) : std::string_view();
        pos += count;
        const size_t first = digits.find_first_not_of(' ');
        if (first != std::string_view::npos &&
            digits.find_first_not_of("0123456789", first) != std::string_view::npos)
            throw plat::EConvertError("'" + std::string(digits) + "' is not a valid integer value");
        return plat::StrToInt(digits);
    };
    // One digit, or two when the character after the first is a digit.
    auto oneOrTwo = [&] {
        const bool two = pos + 1 < text.size() && text[pos + 1] >= '0' && text[pos + 1] <= '9';
        return fixed(two ? 2 : 1);
    };
    for (const TDateFormatToken& t : tokens_) {
        switch (t.FormatType) {
        case dfYYYY:
        case dfYEAR:
            year = fixed(4);
            hasYear = true;
            break;
        case dfYY: {
            const int v = fixed(2);
            year = v < 30 ? 2000 + v : 1900 + v;
            hasYear = true;
            break;
        }
        case dfQ:
            month = (fixed(1) - 1) * 3 + 1;
            hasMonth = true;
            break; // the quarter's first month
        case dfMM:
            month = fixed(2);
            hasMonth = true;
            break;
        case dfM:
            month = oneOrTwo();
            hasMonth = true;
            break;
        case dfDD:
            day = fixed(2);
            hasDay = true;
            break;
        case dfD:
            day = oneOrTwo();
            hasDay = true;
            break;
        case dfHH12:
        case dfHH24:
        case dfHH:
            hour = fixed(2);
            break;
        case dfH12:
        case dfH24:
        case dfH:
            hour = oneOrTwo();
            break;
        case dfNN:
            minute = fixed(2);
            break;
        case dfN:
            minute = oneOrTwo();
            break;
        case dfSS:
            second = fixed(2);
            break;
        case dfS:
            second = oneOrTwo();
            break;
        case dfAMPM: {
            const std::string word =
                plat::UpperCase(pos < text.size() ? text.substr(pos, 2) : std::string_view());
            pos += 2;
            if (word != "AM" && word != "PM")
                throw EZDBException::CreateFmt(30129, "AM/PM word expected, but '%s' found", {word});
            hasAmPm = true;
            pm = word == "PM";
            break;
        }
        default:
            pos += t.Text.size();
            break; // names and literal text
        }
    }
    // The hour may come after the AM/PM word; twelve o'clock counts as hour 0 of its half.
    if (hasAmPm) hour = (hour == 12 ? 0 : hour) + (pm ? 12 : 0);
    // A format without a year, month or day gives no date (1899-12-30); with all three, the
    // text must name a day of the calendar.
    const plat::TDateTime date = hasYear && hasMonth && hasDay ? plat::EncodeDate(year, month, day) : 0.0;
    const plat::TDateTime time = plat::EncodeTime(hour, minute, second, 0);
    // Before 1899-12-30 the time of day counts away from zero.
    return date < 0 ? date - time : date + time;
}

int32_t TDateFormater::GetMaxLength() const {
    int32_t n = 0;
    for (const TDateFormatToken& t : tokens_) {
        switch (t.FormatType) {
        case dfYYYY:
        case dfYEAR:
        case dfRM:
            n += 4;
            break; // VIII
        case dfQ:
            n += 1;
            break;
        case dfMONTH:
            n += 9;
            break;
        case dfMON:
        case dfDDD:
        case dfDY:
            n += 3;
            break; // day 366
        case dfDAY:
            n += 12;
            break;
        case dfLiteral:
            n += int32_t(t.Text.size());
            break;
        default:
            if (t.FormatType > dfLiteral) unknownType();
            n += 2;
            break;
        }
    }
    return n;
}

TZDBDataType TDateFormater::GetResultDataType() const {
    bool hasDate = false, hasTime = false;
    for (const TDateFormatToken& t : tokens_) {
        hasDate = hasDate || isDateWord(t.FormatType);
        hasTime = hasTime || isTimeWord(t.FormatType);
    }
    if (hasDate && !hasTime) return dtDate;
    if (hasTime && !hasDate) return dtTime;
    return dtDateTime;
}

} // namespace zdb
