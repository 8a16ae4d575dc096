/*
 * Converts, types and orders raw value buffers of the engine's base types. GetResultDataType and
 * GetComparisonDataType pick a common type from a fixed table. ConvertValueTo dispatches on the
 * source type in convertCore to fromText, fromInteger, fromFloat or a date/time branch, each
 * writing into a TZDBConverted through the put helpers, and ConvertValue copies that result into a
 * MemoryManager block. A pair without a path throws NoConversion, reported as 30052, while any
 * std::exception raised while converting a value becomes 30051. CompareValuesSized settles NULLs,
 * compares equal types in place and otherwise brings each side to the comparison type through
 * prepare before compareSame.
 */
#include "db/base/typeconv.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "db/base/collation.h"
#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/base/memory.h"
#include "db/base/routines.h"
#include "platform/kernel/exception.h"
#include "platform/kernel/strings.h"

namespace zdb {

// putFloat copies an extended value as the first 10 bytes of a long double, which is the whole
// value only in the 80-bit format.
static_assert(std::numeric_limits<long double>::digits == 64, "extended values need the 80-bit format");

namespace {

// Result types by left (rows) and right (columns) base type 1..22. The cells of a string
// (1-4) meeting a date, time or date-time (15-17) hold the string type; with the date/time
// flag set the date/time side wins instead (see GetResultDataType).
constexpr uint8_t ResultTable[22][22] = {
    {1, 2, 3, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 2, 1, 1},                // 1
    {2, 2, 2, 4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 2, 2, 2, 2},                // 2
    {3, 2, 3, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0, 3, 4, 3, 3},                // 3
    {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 0, 4, 4, 4, 4},                // 4
    {1, 2, 3, 4, 5, 6, 7, 8, 6, 10, 11, 12, 13, 14, 15, 16, 17, 0, 0, 0, 5, 22},       // 5
    {1, 2, 3, 4, 6, 6, 7, 8, 6, 10, 11, 12, 13, 14, 15, 16, 17, 0, 0, 0, 6, 22},       // 6
    {1, 2, 3, 4, 7, 7, 7, 8, 7, 7, 8, 12, 13, 14, 15, 16, 17, 0, 0, 0, 7, 22},         // 7
    {1, 2, 3, 4, 8, 8, 8, 8, 8, 8, 8, 12, 13, 14, 15, 16, 17, 0, 0, 0, 8, 22},         // 8
    {1, 2, 3, 4, 6, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 0, 0, 0, 9, 22},       // 9
    {1, 2, 3, 4, 7, 7, 7, 8, 10, 10, 11, 12, 13, 14, 15, 16, 17, 0, 0, 0, 10, 22},     // 10
    {1, 2, 3, 4, 8, 8, 8, 8, 11, 11, 11, 12, 13, 14, 15, 16, 17, 0, 0, 0, 11, 22},     // 11
    {1, 2, 3, 4, 12, 12, 12, 12, 12, 12, 12, 12, 13, 14, 15, 16, 17, 0, 0, 0, 12, 22}, // 12
    {1, 2, 3, 4, 13, 13, 13, 13, 13, 13, 13, 13, 13, 14, 15, 16, 17, 0, 0, 0, 13, 22}, // 13
    {1, 2, 3, 4, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 15, 16, 17, 0, 0, 0, 14, 22}, // 14
    {1, 2, 3, 4, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 17, 17, 0, 0, 0, 0, 0},   // 15
    {1, 2, 3, 4, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 0, 0, 0, 0, 0},   // 16
    {1, 2, 3, 4, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 0, 0, 0, 0, 0},   // 17
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},                // 18
    {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0},                // 19
    {2, 2, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0, 0},                // 20
    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0, 0, 0, 0, 0, 0, 21, 0},          // 21
    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0, 0, 0, 0, 0, 0, 0, 22},          // 22
};

// Thrown inside the conversion for a pair without one; turned into 30052.
struct NoConversion {};

// Every cast error carries both type names; only the code tells a missing conversion (30052) from
// a failed one (30051).
[[noreturn]] void raiseCast(int code, uint8_t from, uint8_t to) {
    throw EZDBException::CreateFmt(code, "Cannot cast from '%s' to '%s'",
                                   {BaseTypeToName(from), BaseTypeToName(to)});
}

// ANSI characters of a value: up to its terminator, and never beyond `size` bytes.
inline std::string_view ansiView(const void* p, int32_t size) {
    // A negative size stands for an unknown byte count. With a size, a value of exactly size
    // characters and no zero byte, as a memo is, ends at its bound; a leading zero byte gives an
    // empty view.
    const char* c = static_cast<const char*>(p);
    return size < 0 ? std::string_view(c) : std::string_view(c, strnlen(c, size_t(size)));
}

// Wide characters of a value (the data is unaligned, so it is copied unit by unit).
void readWide(const void* p, int32_t size, std::u16string& out) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    out.clear();
    // A unit is read only while both of its bytes lie within size: with size 5, two units are read
    // and the odd byte is ignored. A negative size reads until a zero unit.
    for (int64_t i = 0; size < 0 || i + 2 <= size; i += 2) {
        char16_t c = LoadUnaligned<char16_t>(b + i);
        if (c == 0) break;
        out.push_back(c);
    }
}

// Wide text is narrowed by the platform's ANSI conversion before the text parsers see it; widen
// does the reverse for wide targets.
std::string narrow(std::u16string_view w) {
    return plat::WideToAnsi(w);
}
std::u16string widen(std::string_view s) {
    return plat::AnsiToWide(s);
}

// --- results -----------------------------------------------------------------------------

template <class T> void putFixed(TZDBConverted& out, T v) {
    // Fixed results are the value's bytes in host order, at most the 16 bytes of Fixed; FixedSize
    // tells readers how many of them are valid.
    out.Form = TZDBConverted::kFixed;
    out.FixedSize = sizeof v;
    std::memcpy(out.Fixed, &v, sizeof v);
}

// Stores the low-order bytes of v at the target's width, with signed and unsigned types alike: -1
// to a 16-bit unsigned target gives 0xFFFF. Any other target gets all 8 bytes.
void putInt(TZDBConverted& out, uint8_t to, int64_t v) {
    switch (to) {
    case bdtInt8:
    case bdtUInt8:
        putFixed(out, uint8_t(v));
        break;
    case bdtInt16:
    case bdtUInt16:
        putFixed(out, uint16_t(v));
        break;
    case bdtInt32:
    case bdtUInt32:
        putFixed(out, uint32_t(v));
        break;
    default:
        putFixed(out, v);
        break;
    }
}

// A finite value too large for the target type fails, as a text that is no finite number
// does: neither infinity nor NaN is a value a float column or expression may receive.
void putFloat(TZDBConverted& out, uint8_t to, long double x) {
    // The largest finite value of the target type: single and double reject a value that narrowing
    // would turn into infinity, while no finite long double exceeds the extended limit.
    const long double limit = to == bdtSingle     ? std::numeric_limits<float>::max()
                              : to == bdtExtended ? std::numeric_limits<long double>::max()
                                                  : std::numeric_limits<double>::max();
    if (std::isfinite(x) && std::fabs(x) > limit) throw plat::EConvertError("Floating point overflow");
    switch (to) {
    case bdtSingle:
        putFixed(out, float(x));
        break;
    case bdtExtended:
        // Extended keeps the first 10 bytes of the long double, which is the whole 80-bit value;
        // currency falls to the default and is stored as a double.
        out.Form = TZDBConverted::kFixed;
        out.FixedSize = 10;
        std::memcpy(out.Fixed, &x, 10);
        break;
    default: // double, currency
        putFixed(out, double(x));
        break;
    }
}

void putBool(TZDBConverted& out, bool b) {
    // Logical true is stored as all bits set in two bytes and false as zero; readers treat any
    // nonzero value as true.
    putFixed(out, uint16_t(b ? 0xFFFF : 0));
}

void putDateTime(TZDBConverted& out, int32_t day, int32_t ms) {
    // A date-time is the day number followed by the milliseconds of the day, laid out as
    // TZDBTimeStamp.
    putFixed(out, TZDBTimeStamp{day, ms});
}

// A text result for a string or memo target.
void putText(TZDBConverted& out, uint8_t to, std::string s) {
    // The text is always built as ANSI and widened only for a wide target, so a wide result goes
    // through the platform conversion.
    if (IsWideTextBaseType(to)) {
        out.Form = TZDBConverted::kWide;
        out.WideText = widen(s);
    } else {
        out.Form = TZDBConverted::kAnsi;
        out.Text = std::move(s);
    }
}

// Outside the 64-bit range (or not a number) a float has no integer value.
int64_t truncToInt64(long double x) {
    // The accepted range is [-2^63, 2^63), with the upper bound excluded because 2^63 does not
    // fit. Written as a negation, the test also throws for NaN, which fails both comparisons. The
    // cast truncates toward zero, so -2.7 gives -2.
    if (!(x >= -9223372036854775808.0L && x < 9223372036854775808.0L))
        throw plat::EConvertError("Floating point value out of integer range");
    return int64_t(x);
}

// --- texts of dates and times ------------------------------------------------------------

constexpr int32_t UnixDayNumber = 719163; // 1970-01-01

// Turns an engine day number into a proleptic Gregorian year, month and day. The shift puts 0 on
// 0000-03-01, so years run from March to February and the leap day comes last. The count is then
// split into 400-year eras of 146097 days, a year of the era and a day of the year. Traced for
// 719163: z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1970-01-01.
void civilFromDay(int64_t dayNumber, int64_t& y, unsigned& m, unsigned& d) {
    int64_t z = dayNumber - UnixDayNumber + 719468;
    // Floor division: a negative z falls in era -1 or below instead of being rounded toward zero.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = unsigned(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t yy = int64_t(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yy + (m <= 2);
}

// A remainder that is never negative for a positive b: floorMod(-1000, 86400000) is 86399000,
// which MSecsToText writes as 23:59:59.
inline int64_t floorMod(int64_t a, int64_t b) {
    int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// --- text parsers of the fixed forms (the literal parsers are tried first) ---------------

bool readNum(std::string_view t, size_t& i, int maxDigits, int& out) {
    // Reads at most maxDigits decimal digits starting at i and moves i past them; false when no
    // digit is there, and i is then unchanged.
    int n = 0;
    out = 0;
    while (i < t.size() && n < maxDigits && t[i] >= '0' && t[i] <= '9') {
        out = out * 10 + (t[i++] - '0');
        ++n;
    }
    return n > 0;
}

// Reads year, month and day with one separator ('-', '/' or '.') used at both places, so
// 2024-01-05 and 2024/01/05 pass but 2024-01/05 fails. Month and day take one or two digits and go
// to EncodeDate as read, with no range test here.
bool scanDate(std::string_view t, size_t& i, plat::TDateTime& out) {
    int y, m, d;
    // The year has its four digits, as the short date form writes it: a shorter one ("24-01-05",
    // or the month of "01/05/24") would name a year of the first century.
    const size_t yearStart = i;
    if (!readNum(t, i, 4, y) || i - yearStart != 4 || i >= t.size()) return false;
    char sep = t[i];
    if (sep != '-' && sep != '/' && sep != '.') return false;
    ++i;
    if (!readNum(t, i, 2, m) || i >= t.size() || t[i] != sep) return false;
    ++i;
    if (!readNum(t, i, 2, d)) return false;
    out = plat::EncodeDate(y, m, d);
    return true;
}

// Hours and minutes are required, while seconds and a fraction of up to three digits are optional:
// 9:05 is 09:05:00.000. The fraction is scaled to milliseconds, so .5 gives 500 and .05 gives 50.
bool scanTime(std::string_view t, size_t& i, plat::TDateTime& out) {
    int h, n, s = 0, z = 0;
    if (!readNum(t, i, 2, h) || i >= t.size() || t[i] != ':') return false;
    ++i;
    if (!readNum(t, i, 2, n)) return false;
    if (i < t.size() && t[i] == ':') {
        ++i;
        if (!readNum(t, i, 2, s)) return false;
        if (i < t.size() && t[i] == '.') {
            ++i;
            size_t start = i;
            if (!readNum(t, i, 3, z)) return false;
            for (size_t k = i - start; k < 3; ++k)
                z *= 10;
        }
    }
    out = plat::EncodeTime(h, n, s, z);
    return true;
}

enum class TextKind { Date, Time, DateTime };

// Parses trimmed text in the fixed forms. A time target takes a time alone. A date target takes a
// date alone. A date-time target takes a date, optionally followed by spaces and a time, or a time
// alone. Any leftover character fails, and the error names the kind that was asked for.
plat::TDateTime parseHostDateTime(std::string_view text, TextKind kind) {
    std::string t = plat::Trim(text);
    std::string_view v(t);
    size_t i = 0;
    plat::TDateTime d = 0, tm = 0;
    bool ok = false;
    if (kind == TextKind::Time) {
        ok = scanTime(v, i, tm) && i == v.size();
    } else if (scanDate(v, i, d)) {
        if (i == v.size()) {
            ok = true;
        } else if (kind == TextKind::DateTime && v[i] == ' ') {
            while (i < v.size() && v[i] == ' ')
                ++i;
            ok = scanTime(v, i, tm) && i == v.size();
        }
    } else if (kind == TextKind::DateTime) {
        // The date scan left i after the digits it read before failing, so the time is scanned
        // again from the start.
        i = 0;
        ok = scanTime(v, i, tm) && i == v.size();
    }
    if (!ok) {
        const char* what = kind == TextKind::Date   ? "date"
                           : kind == TextKind::Time ? "time"
                                                    : "date and time";
        throw plat::EConvertError("'" + t + "' is not a valid " + what);
    }
    // Host date-times count days before the base date as negative while the fraction still counts
    // forward, so the time is subtracted: day -1 at 06:00 (0.25) gives -1.25.
    return d < 0 ? d - tm : d + tm;
}

// --- conversion by source group ----------------------------------------------------------

// From ANSI text (also narrowed wide text). `literals`: try the SQL literal parsers first;
// `memo`: the 64-bit integer target is read through the 32-bit routine.
void fromText(std::string_view t, uint8_t to, bool literals, bool memo, TZDBConverted& out) {
    plat::TDateTime dt;
    switch (to) {
    case bdtFixedChar:
    case bdtString:
    case bdtBlob:
    case bdtMemo:
    case bdtFixedWideChar:
    case bdtWideString:
    case bdtWideMemo:
        // Every text target takes the characters unchanged; putText widens them for the wide
        // targets.
        putText(out, to, std::string(t));
        break;
    case bdtInt8:
    case bdtInt16:
    case bdtInt32:
    case bdtUInt8:
    case bdtUInt16:
    case bdtUInt32:
        putInt(out, to, plat::StrToInt(t));
        break;
    case bdtInt64:
        // A memo source reads this target through the 32-bit routine, so it gets only what that
        // routine accepts.
        putInt(out, to, memo ? int64_t(plat::StrToInt(t)) : plat::StrToInt64(t));
        break;
    case bdtSingle:
    case bdtDouble:
    case bdtExtended: {
        // A text that parses to an infinity or a NaN is refused here, as putFloat's rule asks; the
        // parse is done in double precision even for an extended target.
        const double x = plat::StrToFloat(t);
        if (!std::isfinite(x))
            throw plat::EConvertError("'" + std::string(t) + "' is not a valid floating point value");
        putFloat(out, to, x);
        break;
    }
    case bdtCurrency:
        // Currency is brought to four decimals through its integer form scaled by 10000, then
        // divided back into the double that is stored.
        putFloat(out, to, double(FloatToCurrChecked(plat::StrToFloat(t))) / 10000.0);
        break;
    case bdtBoolean: {
        // Case is ignored; only TRUE and 1 give true, and every other text, including an empty
        // one, gives false without an error.
        std::string u = plat::AnsiUpperCase(t);
        putBool(out, u == "TRUE" || u == "1");
        break;
    }
    case bdtDate:
        // The literal parsers are tried only for string sources. A timestamp literal also serves a
        // date target, keeping only its day.
        if (!(literals && (ParseTimeStampLiteral(t, dt) || ParseDateLiteral(t, dt))))
            dt = parseHostDateTime(t, TextKind::Date);
        putFixed(out, DateTimeToTimeStampDate(dt));
        break;
    case bdtTime:
        // TimeFractionToMSecs keeps only the time of day of the parsed value.
        if (!(literals && ParseTimeLiteral(t, dt))) dt = parseHostDateTime(t, TextKind::Time);
        putFixed(out, TimeFractionToMSecs(dt));
        break;
    case bdtTimeStamp:
        if (!(literals && (ParseTimeStampLiteral(t, dt) || ParseDateLiteral(t, dt))))
            dt = parseHostDateTime(t, TextKind::DateTime);
        putFixed(out, DateTimeToTimeStamp(dt));
        break;
    default:
        throw NoConversion{};
    }
}

// From a number held as an integer (integer types, logical, date, time).
void fromInteger(int64_t v, uint8_t to, TZDBConverted& out) {
    // The order of the tests matters: the int32 range test for date targets has to come before the
    // int32 casts that follow it. An integer meets a date as a day number and a time as
    // milliseconds, and a date-time target takes it as that day at midnight.
    if (IsIntegerBaseType(to))
        putInt(out, to, v);
    else if (IsFloatBaseType(to))
        putFloat(out, to, (long double)v);
    else if ((to == bdtDate || to == bdtTime || to == bdtTimeStamp) && (v < INT32_MIN || v > INT32_MAX))
        throw plat::EConvertError("Integer value out of date range"); // never wrapped into it
    else if (to == bdtDate || to == bdtTime)
        putFixed(out, int32_t(v));
    else if (to == bdtTimeStamp)
        putDateTime(out, int32_t(v), 0);
    else if (to == bdtBoolean)
        putBool(out, v != 0);
    else if (IsTextBaseType(to))
        putText(out, to, plat::IntToStr(v));
    else
        throw NoConversion{};
}

// A float reaches an integer target by truncation, a date or time target as a host date-time (days
// plus a fraction), and a text target as currency text or plain float text, depending on the
// source type.
void fromFloat(long double x, uint8_t from, uint8_t to, TZDBConverted& out) {
    if (IsIntegerBaseType(to)) {
        putInt(out, to, truncToInt64(x));
    } else if (IsFloatBaseType(to)) {
        putFloat(out, to, x);
    } else if (to == bdtBoolean) {
        putBool(out, x != 0);
    } else if (IsTextBaseType(to)) {
        // Currency sources are written with at most four decimals; other floats go through
        // FloatToStr after narrowing to double.
        putText(out, to, from == bdtCurrency ? CurrencyToText(double(x)) : plat::FloatToStr(double(x)));
    } else if (to == bdtTime) {
        // Time of day of a host date-time, to the nearest millisecond as a date-time's time is
        // taken: cut off, 0.7 (a double a hair below 0.7) would be 16:47:59.999. Before
        // 1899-12-30 the fraction still counts forward from midnight, so a negative value gives
        // the same time as its magnitude; a time that rounds to the next midnight is midnight.
        if (!std::isfinite(x)) throw plat::EConvertError("Invalid floating point operation");
        putFixed(out, TimeFractionToMSecs(double(x)));
    } else if (to == bdtDate || to == bdtTimeStamp) {
        // A float meets a date as a host date-time.
        if (!std::isfinite(x)) throw plat::EConvertError("Invalid floating point operation");
        if (to == bdtDate)
            putFixed(out, DateTimeToTimeStampDate(double(x)));
        else
            putFixed(out, DateTimeToTimeStamp(double(x)));
    } else {
        throw NoConversion{};
    }
}

// Dispatches on the source type. Each stored value is read unaligned at its width and handed to
// its group converter. Dates, times, date-times and logicals handle some targets themselves before
// falling back to fromInteger. Every pair without a path throws NoConversion.
void convertCore(const void* src, int32_t size, uint8_t from, uint8_t to, TZDBConverted& out) {
    switch (from) {
    case bdtFixedChar:
    case bdtString:
        fromText(ansiView(src, size), to, true, false, out);
        return;
    case bdtMemo:
        fromText(ansiView(src, size), to, false, true, out);
        return;
    case bdtFixedWideChar:
    case bdtWideString:
    case bdtWideMemo: {
        // A wide memo never becomes a blob, whereas the wide fixed and string types become a blob
        // holding their wide text as it is.
        if (from == bdtWideMemo && IsBlobBaseType(to)) throw NoConversion{};
        std::u16string w;
        readWide(src, size, w);
        if (IsWideTextBaseType(to) || (to == bdtBlob && from != bdtWideMemo)) {
            out.Form = TZDBConverted::kWide;
            out.WideText = std::move(w);
            return;
        }
        // Wide sources are parsed after narrowing and without the literal parsers; a wide memo
        // reads a 64-bit integer as a memo does.
        fromText(narrow(w), to, false, from == bdtWideMemo, out);
        return;
    }
    case bdtInt8:
        fromInteger(LoadUnaligned<int8_t>(src), to, out);
        return;
    case bdtInt16:
        fromInteger(LoadUnaligned<int16_t>(src), to, out);
        return;
    case bdtInt32:
        fromInteger(LoadUnaligned<int32_t>(src), to, out);
        return;
    case bdtInt64:
        fromInteger(LoadUnaligned<int64_t>(src), to, out);
        return;
    case bdtUInt8:
        fromInteger(LoadUnaligned<uint8_t>(src), to, out);
        return;
    case bdtUInt16:
        fromInteger(LoadUnaligned<uint16_t>(src), to, out);
        return;
    case bdtUInt32:
        fromInteger(LoadUnaligned<uint32_t>(src), to, out);
        return;
    case bdtSingle:
        fromFloat(LoadUnaligned<float>(src), from, to, out);
        return;
    case bdtDouble:
    case bdtCurrency:
        // Currency is stored as a double and read the same way; only the text form and the parsing
        // of text tell the two apart.
        fromFloat(LoadUnaligned<double>(src), from, to, out);
        return;
    case bdtExtended:
        fromFloat(LoadExtended(src), from, to, out);
        return;
    case bdtDate: {
        int32_t day = LoadUnaligned<int32_t>(src);
        // A date meeting integer or float targets gives its day number, and a date-time target
        // takes it at midnight through fromInteger. A time target treats the day as milliseconds
        // wrapped into one day: 90000000 gives 3600000, which is 01:00. A logical is false only
        // for INT32_MIN, the no-date marker, so day 0 is true.
        if (to == bdtDate)
            putFixed(out, day);
        else if (to == bdtTime)
            // A date has no time of day; it is taken as a count of milliseconds, kept
            // within one day.
            putFixed(out, int32_t(floorMod(day, MSecsPerDay)));
        else if (to == bdtBoolean)
            putBool(out, day != INT32_MIN);
        else if (IsTextBaseType(to))
            putText(out, to, DayNumberToText(day));
        else
            fromInteger(day, to, out);
        return;
    }
    case bdtTime: {
        // A time has no date, so a date target is refused and a date-time target gets the no-date
        // marker INT32_MIN as its day. Integers get the millisecond count, and a logical is true
        // for any time after midnight.
        int32_t ms = LoadUnaligned<int32_t>(src);
        if (to == bdtDate) throw NoConversion{};
        if (to == bdtTimeStamp)
            putDateTime(out, INT32_MIN, ms); // the no-date marker
        else if (IsTextBaseType(to))
            putText(out, to, MSecsToText(ms));
        else
            fromInteger(ms, to, out);
        return;
    }
    case bdtTimeStamp: {
        // An integer target keeps only the day. A float target gets days plus the fraction of the
        // day, with the no-date marker counting as day 0, so day 2 at 12:00 gives 2.5. Currency
        // goes through the host date-time and is brought to four decimals.
        TZDBTimeStamp ts = LoadUnaligned<TZDBTimeStamp>(src);
        if (to == bdtTimeStamp)
            putFixed(out, ts);
        else if (to == bdtDate)
            putFixed(out, ts.Date);
        else if (to == bdtTime)
            putFixed(out, ts.Time);
        else if (IsIntegerBaseType(to))
            putInt(out, to, ts.Date);
        else if (to == bdtCurrency)
            putFloat(out, to, double(FloatToCurrChecked(TimeStampToDateTime(ts))) / 10000.0);
        else if (IsFloatBaseType(to))
            putFloat(out, to,
                     (ts.Date == INT32_MIN ? 0.0L : (long double)ts.Date) +
                         (long double)ts.Time / MSecsPerDay);
        else if (IsTextBaseType(to))
            putText(out, to, TimeStampToText(ts));
        else
            throw NoConversion{};
        return;
    }
    case bdtBoolean: {
        // The test against zero serves the other targets; a logical target copies the stored 16
        // bits unchanged.
        bool b = LoadUnaligned<uint16_t>(src) != 0;
        if (to == bdtBoolean)
            putFixed(out, LoadUnaligned<uint16_t>(src));
        else if (IsTextBaseType(to))
            putText(out, to, b ? "True" : "False");
        else if (IsIntegerBaseType(to) || IsFloatBaseType(to))
            fromInteger(b ? 1 : 0, to, out);
        else
            throw NoConversion{};
        return;
    }
    default: // none, BLOB, bytes and unknown types
        throw NoConversion{};
    }
}

// --- comparison --------------------------------------------------------------------------

inline uint8_t code(int r) {
    // Folds a three-way integer of either sign into the comparison codes.
    return r < 0 ? cmpLess : r > 0 ? cmpGreater : cmpEqual;
}
// The same folding for two numbers, with CompareNumbers giving NaN its fixed place after every
// number.
template <class T> inline uint8_t cmpNum(T a, T b) {
    const int r = CompareNumbers(a, b);
    return r < 0 ? cmpLess : r > 0 ? cmpGreater : cmpEqual;
}

// Wide text of a value in aligned storage; short texts stay on the stack.
class WideText {
public:
    // maxUnits is the smaller of the units that fit in size and length (when length >= 0), and
    // reading stops earlier at a zero unit. The first 64 units go to buf_; when the 65th arrives,
    // all of them are copied to heap_, and later units are appended there.
    WideText(const void* p, int32_t size, int32_t length) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        int64_t maxUnits = size < 0 ? INT64_MAX : size / 2;
        if (length >= 0 && length < maxUnits) maxUnits = length;
        for (int64_t i = 0; i < maxUnits; ++i) {
            char16_t c = LoadUnaligned<char16_t>(b + 2 * i);
            if (c == 0) break;
            if (n_ < Inline)
                buf_[n_] = c;
            else {
                if (n_ == Inline) heap_.assign(buf_, Inline);
                heap_.push_back(c);
            }
            ++n_;
        }
    }
    std::u16string_view view() const {
        // n_ decides which store holds the text. The view points into this object, so it is valid
        // only while the object lives.
        return n_ <= Inline ? std::u16string_view(buf_, n_) : std::u16string_view(heap_);
    }

private:
    static constexpr size_t Inline = 64;
    char16_t buf_[Inline];
    size_t n_ = 0;
    std::u16string heap_;
};

// Compares two values that are already of one type. ANSI strings are cut to length before the
// collation compares them, and wide strings are cut while they are read.
uint8_t compareSame(const void* p1, int32_t s1, const void* p2, int32_t s2, uint8_t type, bool ci,
                    int32_t length) {
    switch (type) {
    case bdtFixedChar:
    case bdtString: {
        std::string_view a = ansiView(p1, s1), b = ansiView(p2, s2);
        if (length >= 0) {
            a = a.substr(0, size_t(length));
            b = b.substr(0, size_t(length));
        }
        return code(CompareAnsi(a, b, ci));
    }
    case bdtFixedWideChar:
    case bdtWideString: {
        WideText a(p1, s1, length), b(p2, s2, length);
        return code(CompareWide(a.view(), b.view(), ci));
    }
    // Currency and extended are handled here because CompareStoredNumbers leaves them out; both go
    // through CompareNumbers, so NaN keeps its place.
    case bdtCurrency:
        return cmpNum(LoadUnaligned<double>(p1), LoadUnaligned<double>(p2));
    case bdtExtended:
        return cmpNum(LoadExtended(p1), LoadExtended(p2));
    case bdtTimeStamp: {
        TZDBTimeStamp a = LoadUnaligned<TZDBTimeStamp>(p1), b = LoadUnaligned<TZDBTimeStamp>(p2);
        // A date-time orders by day first and by time second; the no-date marker INT32_MIN sorts
        // before every date.
        uint8_t r = cmpNum(a.Date, b.Date);
        return r != cmpEqual ? r : cmpNum(a.Time, b.Time);
    }
    default: {
        int r = 0;
        // All other fixed-width numbers go through CompareStoredNumbers; a type it rejects ends in
        // 30047.
        if (CompareStoredNumbers(p1, p2, type, r)) return code(r);
        throw EZDBException::CreateFmt(30047, "Unknown DataType: '%s'", {BaseTypeToName(type)});
    }
    }
}

// One side of a comparison in the common type.
struct Operand {
    const void* p;
    int32_t size;
    // Holds the converted value when a side is not read in place; p then points into it.
    TZDBConverted conv;
};

// Same type, or ANSI text meeting an ANSI string type (and wide with wide), is read in place with
// its size. Otherwise the value is converted, and o.p and o.size point into o.conv, which must
// stay unmoved and unchanged until the comparison ends.
void prepare(Operand& o, const void* p, int32_t size, uint8_t type, uint8_t common) {
    o.p = p;
    o.size = size;
    if (type == common) return;
    // Texts of the same width are read as they are.
    if (IsAnsiStringBaseType(common) && IsAnsiTextBaseType(type)) return;
    if (IsWideStringBaseType(common) && IsWideTextBaseType(type)) return;
    ConvertValueTo(p, size, type, common, o.conv);
    o.p = o.conv.Bytes(o.size);
}

} // namespace

// --- public ------------------------------------------------------------------------------

TZDBBaseDataType GetResultDataType(TZDBBaseDataType left, TZDBBaseDataType right, bool dateTimeFlag) {
    // None, or any type past currency, gives none before the table is indexed, which keeps left -
    // 1 and right - 1 within 0..21.
    if (left == bdtNone || right == bdtNone || left > bdtCurrency || right > bdtCurrency) return bdtNone;
    if (dateTimeFlag) {
        // With the flag set, a string meeting a date, time or date-time takes the date/time side
        // in either order, in place of the table's string cell.
        if (IsStringBaseType(left) && IsDateTimeBaseType(right)) return right;
        if (IsDateTimeBaseType(left) && IsStringBaseType(right)) return left;
    }
    return ResultTable[left - 1][right - 1];
}

TZDBBaseDataType GetComparisonDataType(TZDBBaseDataType type1, TZDBBaseDataType type2) {
    const TZDBBaseDataType r = GetResultDataType(type1, type2, true);
    // The override applies only when both sides are integers and the two orders disagree; a
    // symmetric cell is returned as it is.
    if (!IsIntegerBaseType(type1) || !IsIntegerBaseType(type2) || r == GetResultDataType(type2, type1, true))
        return r;
    // The table gives the unsigned side's type in one order: only SHORTINT and SMALLINT meet
    // WORD and CARDINAL so. A signed type twice as wide as the unsigned one holds both.
    return type1 == bdtUInt32 || type2 == bdtUInt32 ? bdtInt64 : bdtInt32;
}

TZDBDataType GetResultAdvDataType(TZDBDataType left, TZDBDataType right, bool dateTimeFlag) {
    // Whichever side already has the result base type keeps its own engine type, the left side
    // first; only a type new to both goes through BaseTypeToDataType.
    TZDBBaseDataType lb = DataTypeToBaseType(left), rb = DataTypeToBaseType(right);
    TZDBBaseDataType r = GetResultDataType(lb, rb, dateTimeFlag);
    if (r == lb) return left;
    if (r == rb) return right;
    return BaseTypeToDataType(r);
}

// Texts count their terminator: 'abc' gives 4 bytes as ANSI and 8 as wide. Counts are capped at
// INT32_MAX, and the pointer is valid only while the object is unchanged.
const void* TZDBConverted::Bytes(int32_t& size) const {
    switch (Form) {
    case kFixed:
        size = FixedSize;
        return Fixed;
    case kAnsi:
        size = int32_t(std::min<size_t>(Text.size() + 1, INT32_MAX));
        return Text.c_str();
    default:
        size = int32_t(std::min<size_t>((WideText.size() + 1) * 2, INT32_MAX));
        return WideText.c_str();
    }
}

void ConvertValueTo(const void* source, int32_t sourceSize, TZDBBaseDataType fromType,
                    TZDBBaseDataType toType, TZDBConverted& out) {
    // The two catch clauses keep the cast codes apart: NoConversion means the pair has no path,
    // and a std::exception from parsing or range checks means this value failed.
    try {
        convertCore(source, sourceSize, fromType, toType, out);
    } catch (const NoConversion&) {
        raiseCast(30052, fromType, toType);
    } catch (const std::exception&) {
        raiseCast(30051, fromType, toType);
    }
}

void* ConvertValue(const void* source, int32_t sourceSize, TZDBBaseDataType fromType, int32_t& resultSize,
                   TZDBBaseDataType toType) {
    // Copies the converted bytes into a block the caller frees. 'abc' gives 4 bytes for a string
    // target and 3 for a memo; wide 'ab' gives 6 bytes for a wide string and 4 for a wide memo. An
    // empty memo still takes one zero byte (two for a wide memo), so the block is never empty.
    TZDBConverted c;
    ConvertValueTo(source, sourceSize, fromType, toType, c);
    const void* bytes;
    size_t count, zeros;
    if (c.Form == TZDBConverted::kFixed) {
        bytes = c.Fixed;
        count = size_t(c.FixedSize);
        zeros = 0;
    } else if (c.Form == TZDBConverted::kAnsi) {
        bytes = c.Text.data();
        count = c.Text.size();
        // A memo holds its characters alone; an empty one keeps one zero byte.
        zeros = toType == bdtMemo ? (count == 0 ? 1 : 0) : 1;
    } else {
        bytes = c.WideText.data();
        count = c.WideText.size() * 2;
        zeros = toType == bdtWideMemo ? (count == 0 ? 2 : 0) : 2;
    }
    // Checked before the allocation, so resultSize never wraps in the int32 cast.
    if (count + zeros > size_t(INT32_MAX)) raiseCast(30051, fromType, toType);
    resultSize = int32_t(count + zeros);
    unsigned char* block = static_cast<unsigned char*>(MemoryManager.GetMem(resultSize));
    std::memcpy(block, bytes, count);
    std::memset(block + count, 0, zeros);
    return block;
}

void* ConvertValue(const void* source, int32_t sourceSize, TZDBBaseDataType fromType,
                   TZDBBaseDataType toType) {
    // The byte count is dropped; callers of this form learn nothing of the result's length.
    int32_t size;
    return ConvertValue(source, sourceSize, fromType, size, toType);
}

uint8_t CompareValuesSized(const void* value1, int32_t size1, TZDBBaseDataType type1, bool value1IsNull,
                           const void* value2, int32_t size2, TZDBBaseDataType type2, bool value2IsNull,
                           bool caseInsensitive, int32_t length) {
    // NULLs are settled before any pointer is read, so a NULL side may pass a null pointer.
    if (value1IsNull || value2IsNull)
        return value1IsNull && value2IsNull ? cmpBothNull : value1IsNull ? cmpFirstNull : cmpSecondNull;
    // Equal memo types skip this path: their common type in the table is a string type, so they
    // meet through prepare, which passes each size on.
    if (type1 == type2 && type1 != bdtMemo && type1 != bdtWideMemo) {
        if (!value1 || !value2) throw EZDBException(30140, "Value is Null");
        return compareSame(value1, size1, value2, size2, type1, caseInsensitive, length);
    }
    const TZDBBaseDataType common = GetComparisonDataType(type1, type2);
    // The common type is checked before the pointers, so incompatible types report 30044 even when
    // data is missing.
    if (common == bdtNone)
        throw EZDBException::CreateFmt(30044, "Cannot compare Incompatible DataTypes: '%s' and '%s'",
                                       {BaseTypeToName(type1), BaseTypeToName(type2)});
    if (!value1 || !value2) throw EZDBException(30140, "Value is Null");
    Operand a, b;
    prepare(a, value1, size1, type1, common);
    prepare(b, value2, size2, type2, common);
    return compareSame(a.p, a.size, b.p, b.size, common, caseInsensitive, length);
}

uint8_t CompareValues(const void* value1, TZDBBaseDataType type1, bool value1IsNull, const void* value2,
                      TZDBBaseDataType type2, bool value2IsNull, int32_t /*locale*/, bool caseInsensitive,
                      int32_t length) {
    // Sizes of -1 make every string run to its terminator; the locale is not used.
    return CompareValuesSized(value1, -1, type1, value1IsNull, value2, -1, type2, value2IsNull,
                              caseInsensitive, length);
}

int CompareValuesAsInteger(const void* value1, TZDBBaseDataType type1, bool value1IsNull, const void* value2,
                           TZDBBaseDataType type2, bool value2IsNull, int32_t locale, bool caseInsensitive,
                           int32_t length) {
    return CompareCodeToInteger(CompareValues(value1, type1, value1IsNull, value2, type2, value2IsNull,
                                              locale, caseInsensitive, length));
}

void CheckDateTimeInRange(const void* data, TZDBBaseDataType type, TZDBBaseDataType from) {
    // A TIMESTAMP may carry INT32_MIN as its day, meaning a time alone; any other day must lie in
    // the DATE range. All types other than these three pass.
    auto day = [](int32_t d) { return d >= MinDayNumber && d <= MaxDayNumber; };
    auto time = [](int32_t ms) { return ms >= 0 && ms < MSecsPerDay; };
    bool held = true;
    switch (type) {
    case bdtDate:
        held = day(LoadUnaligned<int32_t>(data));
        break;
    case bdtTime:
        held = time(LoadUnaligned<int32_t>(data));
        break;
    case bdtTimeStamp: {
        const TZDBTimeStamp ts = LoadUnaligned<TZDBTimeStamp>(data);
        held = (ts.Date == INT32_MIN || day(ts.Date)) && time(ts.Time);
        break;
    }
    default:
        break;
    }
    if (!held) raiseCast(30051, from, type);
}

std::string DayNumberToText(int32_t day) {
    int64_t y;
    unsigned m, d;
    civilFromDay(day, y, m, d);
    char buf[40];
    // The year is 64-bit and the buffer has room for any width of it; day 719163 gives 1970-01-01.
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    return buf;
}

std::string MSecsToText(int32_t ms) {
    // Milliseconds below a second are dropped, and values outside one day wrap: 90061500 gives
    // 01:01:01.
    int64_t v = floorMod(ms, MSecsPerDay);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", int(v / 3600000), int(v / 60000 % 60),
                  int(v / 1000 % 60));
    return buf;
}

std::string TimeStampToText(const TZDBTimeStamp& ts) {
    // A time-only value prints the time alone and midnight prints the date alone, matching the
    // forms the parsers accept.
    if (ts.Date == INT32_MIN) return MSecsToText(ts.Time);
    if (ts.Time == 0) return DayNumberToText(ts.Date);
    return DayNumberToText(ts.Date) + " " + MSecsToText(ts.Time);
}

std::string CurrencyToText(double value) {
    // The currency is a count of ten-thousandths, and its magnitude is taken in unsigned
    // arithmetic so that the most negative count has one too. 12.5 gives 125000, printed as
    // 12.5000 and trimmed to 12.5; 3 trims to 3. and then to 3; the '.' stops the zero trim, so 0
    // stays 0.
    int64_t c = FloatToCurrChecked(value);
    uint64_t a = c < 0 ? uint64_t(0) - uint64_t(c) : uint64_t(c);
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%s%llu.%04u", c < 0 ? "-" : "",
                          static_cast<unsigned long long>(a / 10000), unsigned(a % 10000));
    while (buf[n - 1] == '0')
        --n;
    if (buf[n - 1] == '.') --n;
    return std::string(buf, size_t(n));
}

} // namespace zdb
