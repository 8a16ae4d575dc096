/*
 * Converts between calendar dates, times of day and TDateTime values, and formats values through a
 * small pattern language. Encoding counts days from 0001-01-01 and subtracts DateDelta. Decoding
 * first splits a value with SplitMSecs into a day number and milliseconds of the day.
 * FormatDateTime walks a pattern field by field and takes its separators and regional patterns
 * from one shared FormatSettings, which is read from the user's LC_TIME on first use unless a
 * caller set it first. Fields such as ddddd, c and t expand those regional patterns recursively,
 * to a bounded depth.
 */
#include "platform/kernel/datetime.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <clocale>
#include <cmath>
#include <ctime>
#include <langinfo.h>
#include <mutex>

#include "platform/kernel/exception.h"

namespace plat {

namespace {
// Row 1 is for leap years; it is indexed by IsLeapYear's result.
const int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                               {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
const char* kShortMonth[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* kLongMonth[12] = {"January", "February", "March",     "April",   "May",      "June",
                              "July",    "August",   "September", "October", "November", "December"};
const char* kShortDay[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* kLongDay[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Day number and milliseconds of the day, the class library's way: the integral part
// is the day (negative values count back from 1899-12-30) and the magnitude of the
// fraction is the time of that day, so -1.25 is 1899-12-29 06:00. A time that rounds
// to a whole day moves to the next calendar day. A value that is not finite, or too large
// to count its days, gives a day beyond the calendar at midnight.
void SplitMSecs(TDateTime dt, int64_t& day, int64_t& msOfDay) {
    // Written as a negated comparison so that NaN, for which every comparison is false, also takes
    // this branch.
    if (!(std::fabs(dt) < 1e18)) {
        day = INT32_MAX;
        msOfDay = 0;
        return;
    }
    double whole = std::trunc(dt);
    day = int64_t(whole);
    msOfDay = int64_t(std::llround(std::fabs(dt - whole) * double(MSecsPerDay)));
    if (msOfDay >= MSecsPerDay) {
        msOfDay -= MSecsPerDay;
        day += 1;
    }
}

} // namespace

// Each conversion becomes the matching field, letters outside conversions are quoted so the
// formatter copies them, and unknown conversions are dropped. E.g. "%d.%m.%Y" gives "dd.mm.yyyy"
// and "%-d/%-m/%y" gives "d/m/yy".
std::string PatternOfLocaleFormat(const char* fmt, bool date) {
    std::string out;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            // letters of the locale's text are literal, not pattern fields
            if (std::isalpha((unsigned char)*p))
                out += std::string("\"") + *p + '"';
            else
                out += *p;
            continue;
        }
        ++p;
        // GNU flags and a width: "-" and "_" drop the zeros of a number ("%-d" is 7, "%_d" " 7")
        bool unpadded = false;
        // Only "-" and "_" change the result; "0", "^", "#" and a field width are skipped.
        for (; *p == '-' || *p == '_' || *p == '0' || *p == '^' || *p == '#'; ++p)
            unpadded = unpadded || *p == '-' || *p == '_';
        while (*p >= '0' && *p <= '9')
            ++p;
        if (*p == 'E' || *p == 'O') ++p;
        switch (*p) {
        case 'd':
            out += unpadded ? "d" : "dd";
            break;
        // %e pads with a blank, which no field of the pattern language does, so it becomes
        // unpadded.
        case 'e':
            out += "d";
            break;
        case 'm':
            out += unpadded ? "m" : "mm";
            break;
        case 'y':
            out += "yy";
            break;
        case 'Y':
            out += "yyyy";
            break;
        case 'b':
        case 'h':
            out += "mmm";
            break;
        case 'B':
            out += "mmmm";
            break;
        case 'a':
            out += "ddd";
            break;
        case 'A':
            out += "dddd";
            break;
        case 'H':
        case 'I':
            out += unpadded ? "h" : "hh";
            break;
        case 'k': // hours padded with a blank
        case 'l':
            out += "h";
            break;
        case 'M':
            out += unpadded ? "n" : "nn";
            break;
        case 'S':
            out += unpadded ? "s" : "ss";
            break;
        case 'p':
            out += "AM/PM";
            break;
        case 'D':
            out += "mm/dd/yy";
            break;
        case 'T':
            out += "hh:nn:ss";
            break;
        case 'R':
            out += "hh:nn";
            break;
        case 'F':
            out += "yyyy-mm-dd";
            break;
        case 'r':
            out += "hh:nn:ss AM/PM";
            break;
        case '%':
            out += '%';
            break;
        // The format ended right after "%" or its flags; returning here keeps the loop's ++p from
        // stepping past the terminating zero.
        case 0:
            return out.empty() ? (date ? "yyyy-mm-dd" : "hh:nn:ss") : out;
        default:
            break;
        }
    }
    return out.empty() ? (date ? "yyyy-mm-dd" : "hh:nn:ss") : out;
}

namespace {
std::mutex gSettingsLock;
FormatSettings* gSettings = nullptr;

// Only ShortDateFormat and LongTimeFormat come from the locale; the long date and short time
// patterns are fixed.
FormatSettings LoadRegional() {
    FormatSettings s;
    // Read the user's LC_TIME without disturbing the process locale.
    locale_t loc = newlocale(LC_TIME_MASK, "", (locale_t)0);
    // If the user's locale cannot be loaded, the C locale is tried; if that fails too, the formats
    // below are used.
    if (loc == (locale_t)0) loc = newlocale(LC_TIME_MASK, "C", (locale_t)0);
    const char* dfmt = loc ? nl_langinfo_l(D_FMT, loc) : "%m/%d/%y";
    const char* tfmt = loc ? nl_langinfo_l(T_FMT, loc) : "%H:%M:%S";
    s.ShortDateFormat = PatternOfLocaleFormat(dfmt, true);
    s.LongTimeFormat = PatternOfLocaleFormat(tfmt, false);
    s.LongDateFormat = "dddd, mmmm d, yyyy";
    s.ShortTimeFormat = "hh:nn";
    // The first separator character in the short date pattern becomes DateSeparator, e.g. "." for
    // "dd.mm.yyyy"; without one, the default stays.
    for (char c : s.ShortDateFormat)
        if (c == '/' || c == '.' || c == '-') {
            s.DateSeparator = c;
            break;
        }
    if (loc) freelocale(loc);
    return s;
}

// Pads with leading zeros only; a longer number is kept whole, so Pad(12345, 4) is "12345".
std::string Pad(int v, int w) {
    std::string r = std::to_string(v);
    while ((int)r.size() < w)
        r.insert(0, 1, '0');
    return r;
}

void FormatInto(std::string& out, std::string_view p, TDateTime dt, int depth);
} // namespace

bool IsLeapYear(int y) {
    return (y % 4 == 0) && ((y % 100 != 0) || (y % 400 == 0));
}

int DaysInMonth(int y, int m) {
    return (m < 1 || m > 12) ? 0 : kMonthDays[IsLeapYear(y)][m - 1];
}

// Counts days with 0001-01-01 as day 1: the day of the month, the earlier months, and 365 per
// earlier year plus its leap days. E.g. for 1899-12-30, 1898 years give 692770 + 474 - 18 + 4,
// January to November give 334, and the day gives 30. The total is 693594, so the result is 0.
bool TryEncodeDate(int y, int m, int d, TDateTime& out) {
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return false;
    int64_t days = d;
    for (int i = 1; i < m; ++i)
        days += kMonthDays[IsLeapYear(y)][i - 1];
    int64_t py = y - 1;
    days += py * 365 + py / 4 - py / 100 + py / 400;
    out = double(days - DateDelta);
    return true;
}

TDateTime EncodeDate(int y, int m, int d) {
    TDateTime r;
    if (!TryEncodeDate(y, m, d, r)) throw EConvertError("Invalid argument to date encode");
    return r;
}

bool TryEncodeTime(int h, int n, int s, int ms, TDateTime& out) {
    if (h < 0 || h > 23 || n < 0 || n > 59 || s < 0 || s > 59 || ms < 0 || ms > 999) return false;
    // The fraction of a day: 12:00 gives 0.5.
    out = double((int64_t(h) * 3600000 + int64_t(n) * 60000 + int64_t(s) * 1000 + ms)) / double(MSecsPerDay);
    return true;
}

TDateTime EncodeTime(int h, int n, int s, int ms) {
    TDateTime r;
    if (!TryEncodeTime(h, n, s, ms, r)) throw EConvertError("Invalid argument to time encode");
    return r;
}

void DecodeDate(TDateTime dt, int& year, int& month, int& day) {
    int64_t dayNo, ms;
    SplitMSecs(dt, dayNo, ms);
    int64_t t = dayNo + DateDelta; // day 1 = 0001-01-01
    // 3652059 is the count for 9999-12-31, the last date TryEncodeDate accepts. Anything outside
    // decodes to 0/0/0, including the far day that SplitMSecs gives to huge or non-finite values.
    if (t <= 0 || t > 3652059) {
        year = month = day = 0;
        return;
    }
    --t;
    int64_t y = 1;
    const int64_t D400 = 146097, D100 = 36524, D4 = 1461;
    // After the decrement t is 0-based. It peels off 400-year cycles of 146097 days, then
    // centuries, 4-year blocks and single years.
    y += (t / D400) * 400;
    t %= D400;
    int64_t i = t / D100;
    // Only the last day of a 400-year cycle gives 4 centuries; it is December 31 of that cycle's
    // final leap year, so it stays in the fourth century. The year step does the same: t 1460
    // gives 4, clamped to 3, leaving 365, the leap year's December 31.
    if (i == 4) i = 3;
    y += i * 100;
    t -= i * D100;
    y += (t / D4) * 4;
    t %= D4;
    i = t / 365;
    if (i == 4) i = 3;
    y += i;
    t -= i * 365;
    int leap = IsLeapYear(int(y));
    int m = 0;
    while (t >= kMonthDays[leap][m])
        t -= kMonthDays[leap][m++];
    year = int(y);
    month = m + 1;
    day = int(t) + 1;
}

void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec) {
    int64_t dayNo, ms;
    SplitMSecs(dt, dayNo, ms);
    // E.g. 0.75 is 64800000 ms, 18:00:00.000; -1.25 uses the magnitude of its fraction, 06:00.
    hour = int(ms / 3600000);
    min = int(ms / 60000 % 60);
    sec = int(ms / 1000 % 60);
    msec = int(ms % 1000);
}

int DayOfWeek(TDateTime dt) {
    int64_t dayNo, ms;
    SplitMSecs(dt, dayNo, ms);
    // 1899-12-30 was a Saturday (7)
    int64_t w = ((dayNo % 7) + 7 + 6) % 7; // 0 = Sunday
    return int(w) + 1;
}

TDateTime Now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    // std::tm has no milliseconds, so they come from the clock's epoch count.
    int ms = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    return EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) +
           EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

TDateTime Date() {
    return std::floor(Now());
}

TDateTime Time() {
    TDateTime n = Now();
    return n - std::floor(n);
}

TDateTime IncDay(TDateTime dt, int days) {
    return dt + days;
}

FormatSettings RegionalSettings() {
    std::lock_guard<std::mutex> g(gSettingsLock);
    // The locale is read only on the first call; later calls copy the stored settings under the
    // lock.
    if (!gSettings) gSettings = new FormatSettings(LoadRegional());
    return *gSettings;
}

void SetRegionalSettings(const FormatSettings& s) {
    std::lock_guard<std::mutex> g(gSettingsLock);
    // If this runs before any read, the locale is never consulted.
    if (!gSettings)
        gSettings = new FormatSettings(s);
    else
        *gSettings = s;
}

namespace {
bool StartsNoCase(std::string_view p, size_t i, std::string_view what) {
    if (p.size() - i < what.size()) return false;
    for (size_t k = 0; k < what.size(); ++k)
        if (std::tolower((unsigned char)p[i + k]) != std::tolower((unsigned char)what[k])) return false;
    return true;
}

// Whether the hour field that ends at i is a 12-hour one: the next "a" outside quotes,
// before any further hour field, starts an am/pm marker.
bool TwelveHourAt(std::string_view p, size_t i) {
    char quote = 0;
    for (; i < p.size(); ++i) {
        char c = p[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == 'h' || c == 'H') {
            return false;
        } else if (c == 'a' || c == 'A') {
            return StartsNoCase(p, i, "am/pm") || StartsNoCase(p, i, "a/p") || StartsNoCase(p, i, "ampm");
        }
    }
    return false;
}

void FormatInto(std::string& out, std::string_view p, TDateTime dt, int depth) {
    // Bounds the nesting of regional patterns, so one that names itself, such as a short date
    // pattern containing ddddd, still ends.
    if (depth > 2) return;
    int y, mo, d, h, n, s, ms;
    DecodeDate(dt, y, mo, d);
    DecodeTime(dt, h, n, s, ms);
    const FormatSettings rs = RegionalSettings();
    char lastField = 0; // the last letter field, so that "m" after an hour means minutes
    size_t i = 0;
    while (i < p.size()) {
        char c = p[i];
        // An unclosed quote copies the rest of the pattern and ends the loop.
        if (c == '"' || c == '\'') {
            size_t e = p.find(c, i + 1);
            if (e == std::string_view::npos) e = p.size();
            out.append(p.substr(i + 1, e - i - 1));
            i = e + 1;
            continue;
        }
        if (!std::isalpha((unsigned char)c)) {
            // Only "/" and ":" are regional: with DateSeparator ".", "dd/mm" gives "07.03".
            if (c == '/')
                out += rs.DateSeparator;
            else if (c == ':')
                out += rs.TimeSeparator;
            else
                out += c;
            ++i;
            continue;
        }
        char field = char(std::tolower((unsigned char)c));
        // Runs are case-insensitive, so "Mmm" is a three-letter month field.
        size_t run = 1;
        while (i + run < p.size() && std::tolower((unsigned char)p[i + run]) == field)
            ++run;
        // lastField changes only on letter fields, so "hh:mm" and "h 'x' m" give minutes, while
        // "hh dd mm" gives the month.
        if (field == 'm' && lastField == 'h') field = 'n';
        lastField = field;
        switch (field) {
        case 'a':
            // the marker keeps the pattern's own letters: "am/pm" gives "pm", "A/P" gives "P"
            if (StartsNoCase(p, i, "am/pm")) {
                out.append(p.substr(h < 12 ? i : i + 3, 2));
                i += 5;
            } else if (StartsNoCase(p, i, "a/p")) {
                out += p[h < 12 ? i : i + 2];
                i += 3;
            } else if (StartsNoCase(p, i, "ampm")) {
                out += h < 12 ? "AM" : "PM";
                i += 4;
            } else {
                // An "a" that starts none of the markers is copied as it stands, one letter at a
                // time.
                out += c;
                ++i;
            }
            // The marker branches advanced i themselves, so the run step at the end of the loop is
            // skipped.
            continue;
        case 'y':
            // Runs of one or two give two digits, longer runs four; e.g. 2024 gives "24" or
            // "2024".
            out += run <= 2 ? Pad(y % 100, 2) : Pad(y, 4);
            break;
        case 'm':
            if (run == 1)
                out += std::to_string(mo);
            else if (run == 2)
                out += Pad(mo, 2);
            else if (mo >= 1)
                out += run == 3 ? kShortMonth[mo - 1] : kLongMonth[mo - 1];
            break;
        case 'd':
            if (run == 1)
                out += std::to_string(d);
            else if (run == 2)
                out += Pad(d, 2);
            else if (run == 3)
                out += kShortDay[DayOfWeek(dt) - 1];
            else if (run == 4)
                out += kLongDay[DayOfWeek(dt) - 1];
            else
                FormatInto(out, run == 5 ? rs.ShortDateFormat : rs.LongDateFormat, dt, depth + 1);
            break;
        case 'h': {
            // The 12-hour test starts after this run; hours 0 and 12 both show as 12, and 13 as 1.
            int hh = TwelveHourAt(p, i + run) ? (h % 12 == 0 ? 12 : h % 12) : h;
            out += run == 1 ? std::to_string(hh) : Pad(hh, 2);
            break;
        }
        case 'n':
            out += run == 1 ? std::to_string(n) : Pad(n, 2);
            break;
        case 's':
            out += run == 1 ? std::to_string(s) : Pad(s, 2);
            break;
        case 'z':
            out += run == 1 ? std::to_string(ms) : Pad(ms, 3);
            break;
        case 'c':
            FormatInto(out, rs.ShortDateFormat, dt, depth + 1);
            // Milliseconds are ignored here: a value whose hours, minutes and seconds are all zero
            // shows the date alone.
            if (h || n || s) {
                out += ' ';
                FormatInto(out, rs.LongTimeFormat, dt, depth + 1);
            }
            break;
        case 't':
            FormatInto(out, run == 1 ? rs.ShortTimeFormat : rs.LongTimeFormat, dt, depth + 1);
            break;
        default:
            // Other letters, such as "x", are copied as they stand, the whole run at once.
            out.append(p.substr(i, run));
            break;
        }
        i += run;
    }
}
} // namespace

std::string FormatDateTime(std::string_view pattern, TDateTime dt) {
    std::string out;
    // An empty pattern means "c": the short date, with the time when there is one.
    FormatInto(out, pattern.empty() ? std::string_view("c") : pattern, dt, 0);
    return out;
}

std::string DateToStr(TDateTime dt) {
    return FormatDateTime(RegionalSettings().ShortDateFormat, dt);
}
std::string TimeToStr(TDateTime dt) {
    return FormatDateTime(RegionalSettings().LongTimeFormat, dt);
}
std::string DateTimeToStr(TDateTime dt) {
    return FormatDateTime("c", dt);
}

} // namespace plat
