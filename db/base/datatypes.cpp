#include "db/base/datatypes.h"

#include <cmath>
#include <vector>

#include "db/base/collation.h"
#include "db/base/errors.h"
#include "platform/kernel/exception.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

constexpr TZDBTypeRow kTypeTable[60] = {
    {"CHAR", 1, 1, ftFixedChar},
    {"FIXEDCHAR", 1, 1, ftFixedChar},
    {"STRING", 2, 3, ftString},
    {"VARCHAR", 2, 3, ftString},
    {"VARCHAR2", 2, 3, ftString},
    {"WIDECHAR", 3, 2, ftWideString},
    {"FIXEDWIDECHAR", 3, 2, ftWideString},
    {"WIDESTRING", 4, 4, ftWideString},
    {"WIDEVARCHAR", 4, 4, ftWideString},
    {"SMALLINT", 6, 6, ftSmallint},
    {"SIGNEDINT16", 6, 6, ftSmallint},
    {"SHORTINT", 5, 5, ftSmallint},
    {"SIGNEDINT8", 5, 5, ftSmallint},
    {"INTEGER", 7, 7, ftInteger},
    {"SIGNEDINT32", 7, 7, ftInteger},
    {"LARGEINT", 8, 8, ftLargeint},
    {"INT64", 8, 8, ftLargeint},
    {"SIGNEDINT64", 8, 8, ftLargeint},
    {"WORD", 10, 10, ftWord},
    {"UNSIGNEDINT16", 10, 10, ftWord},
    {"BYTE", 9, 9, ftWord},
    {"UNSIGNEDINT8", 9, 9, ftWord},
    {"CARDINAL", 11, 11, ftLargeint},
    {"UNSIGNEDINT32", 11, 11, ftLargeint},
    {"AUTOINC", 12, 7, ftAutoInc},
    {"AUTOINCSHORTINT", 13, 5, ftAutoInc},
    {"AUTOINCSMALLINT", 14, 6, ftAutoInc},
    {"AUTOINCINTEGER", 15, 7, ftAutoInc},
    {"AUTOINCLARGEINT", 16, 8, ftLargeint},
    {"AUTOINCBYTE", 17, 9, ftAutoInc},
    {"AUTOINCWORD", 18, 10, ftAutoInc},
    {"AUTOINCCARDINAL", 19, 11, ftAutoInc},
    {"FLOAT", 21, 13, ftFloat},
    {"FLOAT", 21, 13, ftBCD},
    {"SINGLE", 20, 12, ftFloat},
    {"DOUBLE", 21, 13, ftFloat},
    {"EXTENDED", 22, 14, ftFloat},
    {"LOGICAL", 23, 21, ftBoolean},
    {"BOOLEAN", 23, 21, ftBoolean},
    {"BOOL", 23, 21, ftBoolean},
    {"BIT", 23, 21, ftBoolean},
    {"CURRENCY", 24, 22, ftCurrency},
    {"MONEY", 24, 22, ftCurrency},
    {"DATE", 25, 15, ftDate},
    {"TIME", 26, 16, ftTime},
    {"DATETIME", 27, 17, ftDateTime},
    {"TIMESTAMP", 28, 17, ftUnknown},
    {"BYTES", 29, 23, ftBytes},
    {"VARBYTES", 30, 24, ftVarBytes},
    {"BLOB", 31, 18, ftBlob},
    {"BLOB", 31, 18, ftParadoxOle},
    {"BLOB", 31, 18, ftTypedBinary},
    {"BLOB", 31, 18, ftDBaseOle},
    {"GRAPHIC", 32, 18, ftGraphic},
    {"MEMO", 33, 19, ftMemo},
    {"CLOB", 33, 19, ftMemo},
    {"FORMATTEDMEMO", 34, 19, ftFmtMemo},
    {"WIDEMEMO", 35, 20, ftBlob},
    {"WIDECLOB", 35, 20, ftMemo},
    {"GUID", 36, 1, ftGuid},
};

template <class Pred> const TZDBTypeRow* findRow(Pred pred) {
    for (const TZDBTypeRow& r : kTypeTable)
        if (pred(r)) return &r;
    return nullptr;
}

[[noreturn]] void raiseOverflow() {
    throw plat::EIntOverflow("Integer overflow");
}

} // namespace

std::span<const TZDBTypeRow> TypeTable() {
    return kTypeTable;
}

TZDBBaseDataType DataTypeToBaseType(TZDBDataType dataType) {
    auto r = findRow([&](const TZDBTypeRow& x) { return x.DataType == dataType; });
    return r ? r->BaseType : TZDBBaseDataType(bdtNone);
}

TZDBDataType BaseTypeToDataType(TZDBBaseDataType baseType) {
    auto r = findRow([&](const TZDBTypeRow& x) { return x.BaseType == baseType; });
    return r ? r->DataType : TZDBDataType(dtNone);
}

TZDBDataType FieldTypeToDataType(TFieldType fieldType) {
    auto r = findRow([&](const TZDBTypeRow& x) { return x.FieldType == fieldType; });
    if (!r) throw EZDBException::CreateFmt(30289, "Unknown DataType: '%s'", {plat::IntToStr(int(fieldType))});
    return r->DataType;
}

TFieldType DataTypeToFieldType(TZDBDataType dataType) {
    auto r = findRow([&](const TZDBTypeRow& x) { return x.DataType == dataType; });
    return r ? r->FieldType : ftUnknown;
}

std::string DataTypeToName(TZDBDataType dataType) {
    auto r = findRow([&](const TZDBTypeRow& x) { return x.DataType == dataType; });
    return r ? r->Name : "Unknown";
}

std::string BaseTypeToName(TZDBBaseDataType baseType) {
    auto r = findRow([&](const TZDBTypeRow& x) { return x.BaseType == baseType; });
    return r ? r->Name : "Unknown";
}

TZDBDataType NameToDataType(std::string_view name) {
    std::string upper = plat::UpperCase(name);
    auto r = findRow([&](const TZDBTypeRow& x) { return upper == x.Name; });
    return r ? r->DataType : TZDBDataType(dtNone);
}

// ---- dates and times ----

plat::TDateTime TimeStampDateToDateTime(int32_t day) {
    return double(int64_t(day) - TimeStampDateDelta);
}

int32_t DateTimeToTimeStampDate(plat::TDateTime dt) {
    if (!std::isfinite(dt)) raiseOverflow();
    double day = std::trunc(dt) + TimeStampDateDelta;
    if (day < double(INT32_MIN) || day > double(INT32_MAX)) raiseOverflow();
    return int32_t(day);
}

plat::TDateTime MSecsToTimeFraction(int32_t ms) {
    double f = double(ms) / MSecsPerDay;
    return f - std::trunc(f);
}

namespace {
// Milliseconds of the day of a host date-time, 0..86400000 (a full day when rounding
// reaches the next midnight). Negative values count forward from their day's midnight.
int64_t roundedMSecs(plat::TDateTime dt) {
    double frac = std::fabs(dt - std::trunc(dt));
    return int64_t(std::nearbyint(frac * double(MSecsPerDay)));
}
} // namespace

int32_t TimeFractionToMSecs(plat::TDateTime dt) {
    if (!std::isfinite(dt)) raiseOverflow();
    int64_t ms = roundedMSecs(dt);
    return int32_t(ms >= MSecsPerDay ? ms - MSecsPerDay : ms);
}

plat::TDateTime TimeStampToDateTime(const TZDBTimeStamp& ts) {
    double days = TimeStampDateToDateTime(ts.Date);
    double frac = double(ts.Time) / MSecsPerDay;
    return ts.Date < TimeStampDateDelta ? days - frac : days + frac;
}

TZDBTimeStamp DateTimeToTimeStamp(plat::TDateTime dt) {
    TZDBTimeStamp ts;
    ts.Date = DateTimeToTimeStampDate(dt);
    int64_t ms = roundedMSecs(dt);
    if (ms >= MSecsPerDay) { // rounded up to the next midnight: the next calendar day
        ms -= MSecsPerDay;
        if (ts.Date == INT32_MAX) raiseOverflow();
        ++ts.Date;
    }
    ts.Time = int32_t(ms);
    return ts;
}

namespace {

// Reads one numeric field of `width` digits at the 0-based position and steps over the
// character after it. False unless exactly `width` digits were read.
bool readField(std::string_view text, size_t& pos, int width, int& value) {
    int digits = 0;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (digits < 9) value = value * 10 + (text[pos] - '0');
        ++digits;
        ++pos;
    }
    ++pos; // the separator, or past the end
    return digits == width;
}

bool readFields(std::string_view text, const int* widths, int count, int* values) {
    size_t pos = 0;
    for (int i = 0; i < count; ++i)
        if (!readField(text, pos, widths[i], values[i])) return false;
    return pos >= text.size();
}

} // namespace

bool ParseDateLiteral(std::string_view text, plat::TDateTime& out) {
    static const int widths[3] = {4, 2, 2};
    int v[3];
    if (!readFields(text, widths, 3, v)) return false;
    out = plat::EncodeDate(v[0], v[1], v[2]);
    return true;
}

bool ParseTimeLiteral(std::string_view text, plat::TDateTime& out) {
    static const int widths[3] = {2, 2, 2};
    int v[3];
    if (!readFields(text, widths, 3, v)) return false;
    out = plat::EncodeTime(v[0], v[1], v[2], 0);
    return true;
}

bool ParseTimeStampLiteral(std::string_view text, plat::TDateTime& out) {
    static const int widths[6] = {4, 2, 2, 2, 2, 2};
    int v[6];
    if (!readFields(text, widths, 6, v)) return false;
    double date = plat::EncodeDate(v[0], v[1], v[2]);
    double time = plat::EncodeTime(v[3], v[4], v[5], 0);
    out = date < 0 ? date - time : date + time;
    return true;
}

// ---- LIKE ----

namespace {

// The matcher works on pattern tokens: a literal character, "_" (one character) or "%" (a run).
// The rules say that a value that is used up matches a remaining pattern only when that
// pattern is exactly "%"; everywhere else "%" matches any run, the empty one included. The
// only place where that differs from plain LIKE is a trailing run of "%": one "%" at the end
// matches any rest, two or more need at least one character. So the trailing run is rewritten
// ("%%..." to "_%") and plain LIKE is matched without recursion, in time at most
// value length times pattern length and constant memory.
template <class Ch>
bool matchLike(std::basic_string_view<Ch> value, std::basic_string_view<Ch> pattern, bool useEscape,
               bool caseInsensitive, Ch escapeChar) {
    enum Kind : uint8_t { kLiteral, kOne, kRun };
    struct Token {
        Kind kind;
        Ch c;
    };
    std::vector<Token> toks;
    toks.reserve(pattern.size() + 1);
    for (size_t i = 0; i < pattern.size(); ++i) {
        Ch c = pattern[i];
        if (c == Ch('%'))
            toks.push_back({kRun, c});
        else if (c == Ch('_'))
            toks.push_back({kOne, c});
        else if (useEscape && c == escapeChar) {
            if (++i >= pattern.size()) return false; // nothing left to take literally: never matches
            toks.push_back({kLiteral, pattern[i]});
        } else
            toks.push_back({kLiteral, c});
    }
    size_t trailing = 0;
    while (trailing < toks.size() && toks[toks.size() - 1 - trailing].kind == kRun)
        ++trailing;
    if (trailing >= 2) {
        toks.resize(toks.size() - trailing);
        toks.push_back({kOne, Ch('_')});
        toks.push_back({kRun, Ch('%')});
    }
    auto equal = [caseInsensitive](Ch a, Ch b) {
        if constexpr (sizeof(Ch) == 1)
            return AnsiCharsEqual(a, b, caseInsensitive);
        else
            return WideCharsEqual(a, b, caseInsensitive);
    };
    const size_t n = toks.size(), none = size_t(-1);
    size_t v = 0, t = 0, runTok = none, runFrom = 0;
    while (v < value.size()) {
        if (t < n && (toks[t].kind == kOne || (toks[t].kind == kLiteral && equal(value[v], toks[t].c)))) {
            ++v;
            ++t;
        } else if (t < n && toks[t].kind == kRun) {
            runTok = t++;
            runFrom = v;
        } else if (runTok != none) { // let the last run take one more character
            t = runTok + 1;
            v = ++runFrom;
        } else {
            return false;
        }
    }
    while (t < n && toks[t].kind == kRun)
        ++t;
    return t == n;
}

} // namespace

bool MatchLikePattern(std::string_view value, std::string_view pattern, bool useEscape, bool caseInsensitive,
                      char escapeChar) {
    return matchLike<char>(value, pattern, useEscape, caseInsensitive, escapeChar);
}

bool MatchLikePatternWide(std::u16string_view value, std::u16string_view pattern, bool useEscape,
                          bool caseInsensitive, char16_t escapeChar) {
    return matchLike<char16_t>(value, pattern, useEscape, caseInsensitive, escapeChar);
}

} // namespace zdb
