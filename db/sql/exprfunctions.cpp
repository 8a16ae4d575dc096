/*
 * Computes the values of the function nodes in an expression tree: string functions, date-time
 * functions, numeric functions, CAST, MIMETOBIN and the ROWNUM and LASTAUTOINC system values. Each
 * GetValue pulls its children's values, writes the result into the node's own Value and returns a
 * reference to it, so the result is only valid until that node is evaluated again. Most functions
 * turn a NULL argument into a NULL of the type that the node's GetDataType reports. Clone copies
 * the children through cloneChildrenInto and then the node's own settings. Failures are raised as
 * EZDBException with a code specific to each function family.
 */
#include "db/sql/exprfunctions.h"

#include <cmath>
#include <cstring>

#include "db/base/collation.h"
#include "db/base/errors.h"
#include "db/base/random.h"
#include "db/base/strformat.h"
#include "db/base/typeconv.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// The code is passed in because each function family reports an unknown operator under its own
// number (30131 strings, 30130 and 30287 dates, 30121 math, 30338 system).
[[noreturn]] void raiseUnknown(int code, uint8_t op) {
    throw EZDBException::CreateFmt(code, "Unknown operator: '%s'", {std::string(OperatorName(op))});
}

[[noreturn]] void raiseMath(const char* text) {
    throw EZDBException::CreateFmt(30128, "Division error: %s", {std::string(text)});
}

// A value that already has type t and is not a reference is nulled in place; any other value is
// cleared to type t, so the NULL result always carries the expected type.
void setNullOf(TZDBVariant& v, TZDBBaseDataType t) {
    if (v.DataType() == t && !v.IsReference())
        v.SetNull();
    else
        v.Clear(t);
}

// The first argument as an ANSI or wide string value of `out` (NULL stays NULL).
void stringArgument(const TZDBVariant& in, TZDBVariant& out) {
    // String types are kept as they are, a wide memo becomes a wide string, and every other type
    // is cast to an ANSI string, so later code only has to tell ANSI from wide.
    out.Assign(in, true);
    if (out.IsNull()) return;
    TZDBBaseDataType t = out.DataType();
    if (t == bdtWideMemo)
        out.Cast(bdtWideString);
    else if (!IsStringBaseType(t))
        out.Cast(bdtString);
}

// String function result types: a memo reads as STRING, a wide memo as WIDESTRING, a
// non-string argument (cast to an ANSI string) as STRING.
TZDBDataType stringResultType(TZDBDataType argType) {
    if (argType == dtWideMemo) return dtWideString;
    if (IsStringDataType(argType)) return argType;
    return dtString;
}

// The class library's Copy: a start below 1 counts as 1; a count of 0 or less, or a start past
// the end, gives an empty string.
template <class S> S copyOf(const S& s, int64_t start, int64_t count) {
    // Worked example: for "abcdef", start 0 and count 3 clamp to start 1 and give "abc"; start 5
    // and count 10 take min(10, 6 - 5 + 1) = 2 characters, giving "ef"; start 7 gives "".
    if (start < 1) start = 1;
    if (count <= 0 || start > int64_t(s.size())) return S();
    return s.substr(size_t(start - 1), size_t(std::min<int64_t>(count, int64_t(s.size()) - start + 1)));
}

void setString(TZDBVariant& v, bool wide, const std::string& a, const std::u16string& w, TZDBBaseDataType t) {
    v.Clear(t);
    if (wide)
        v.SetAsWideString(w);
    else
        v.SetAsString(a);
    // The setter may pick its own string type, so the result is retyped to t, the argument's type,
    // whenever it is not NULL.
    if (!v.IsNull() && v.DataType() != t) v.SetDataType(t);
}

int64_t integerOf(TZDBVariant& v) {
    // NULL reads as 0; the callers below test for NULL first and return NULL instead.
    return v.IsNull() ? 0 : v.GetAsLargeInt();
}

int32_t checkedInt32(double x) {
    // The test is written negated so that NaN, for which every comparison is false, is refused
    // along with values outside the 32-bit range.
    if (!(x >= -2147483648.0 && x <= 2147483647.0))
        throw EZDBException::CreateFmt(30051, "Cannot cast from '%s' to '%s'",
                                       {std::string("DOUBLE"), std::string("INTEGER")});
    return int32_t(x);
}

} // namespace

// --- string functions -----------------------------------------------------------------------

std::unique_ptr<TZDBExprNode> TZDBExprNodeStringFunction::Clone() const {
    auto c = std::make_unique<TZDBExprNodeStringFunction>(Operator);
    cloneChildrenInto(*c);
    return c;
}

TZDBVariant& TZDBExprNodeStringFunction::GetValue() {
    if (Children.empty()) raiseUnknown(30131, Operator);
    stringArgument(Children[0]->GetValue(), arg_);
    // Length counts the units of the string: bytes for an ANSI string, UTF-16 units for a wide
    // one. A NULL argument gives 0 here, not NULL.
    if (Operator == opLength) {
        int32_t n = 0;
        if (!arg_.IsNull())
            n = arg_.IsWideString() ? int32_t(arg_.GetAsWideString().size())
                                    : int32_t(arg_.GetAsString().size());
        Value.Clear(bdtInt32);
        Value.SetAsInteger(n);
        return Value;
    }
    // The first argument is searched for inside the second, and the result is 1-based with 0
    // meaning not found: searching for "c" in "abc" finds it at index 2 and gives 3. If either
    // side is wide, both are compared as wide strings.
    if (Operator == opPos) {
        TZDBVariant hay;
        stringArgument(Children.at(1)->GetValue(), hay);
        if (arg_.IsNull() || hay.IsNull()) {
            setNullOf(Value, bdtInt32);
            return Value;
        }
        size_t p;
        if (arg_.IsWideString() || hay.IsWideString())
            p = hay.GetAsWideString().find(arg_.GetAsWideString());
        else
            p = hay.GetAsString().find(arg_.GetAsString());
        Value.Clear(bdtInt32);
        Value.SetAsInteger(p == std::string::npos ? 0 : int32_t(p + 1));
        return Value;
    }
    // The result keeps the argument's string type; it is taken before the switch because the cases
    // below only work on the copies a and w.
    const TZDBBaseDataType resultType = arg_.IsNull() ? TZDBBaseDataType(bdtString) : arg_.DataType();
    if (arg_.IsNull()) {
        setNullOf(Value, DataTypeToBaseType(GetDataType()));
        return Value;
    }
    const bool wide = arg_.IsWideString();
    std::string a = wide ? std::string() : arg_.GetAsString();
    std::u16string w = wide ? arg_.GetAsWideString() : std::u16string();
    switch (Operator) {
    case opUpper:
        if (wide)
            w = EngineWideUpperCase(w);
        else
            a = plat::AnsiUpperCase(a);
        break;
    case opLower:
        if (wide)
            w = EngineWideLowerCase(w);
        else
            a = plat::AnsiLowerCase(a);
        break;
    case opTrim:
    case opLTrim:
    case opRTrim: {
        // The character is made unsigned first so that high bytes such as 0xE9 are not read as
        // negative and taken for blanks; every code up to 0x20 (the controls and space) counts as
        // blank.
        auto blank = [](auto c) { return uint32_t(std::make_unsigned_t<decltype(c)>(c)) <= 0x20; };
        auto trim = [&](auto& s) {
            // TRIM cuts both ends, LTRIM only the start and RTRIM only the end, because each loop
            // is skipped for the other one-sided operator.
            size_t b = 0, e = s.size();
            if (Operator != opRTrim)
                while (b < e && blank(s[b]))
                    ++b;
            if (Operator != opLTrim)
                while (e > b && blank(s[e - 1]))
                    --e;
            s = s.substr(b, e - b);
        };
        if (wide)
            trim(w);
        else
            trim(a);
        break;
    }
    case opSubstring: {
        // A NULL start or a NULL count gives NULL. Without a third argument the count is the whole
        // length, so the substring runs to the end; for example "hello" with start 2 and count 3
        // gives "ell".
        TZDBVariant& startV = Children.at(1)->GetValue();
        if (startV.IsNull()) {
            setNullOf(Value, resultType);
            return Value;
        }
        int64_t start = integerOf(startV);
        int64_t count = wide ? int64_t(w.size()) : int64_t(a.size());
        if (Children.size() > 2) {
            TZDBVariant& countV = Children[2]->GetValue();
            if (countV.IsNull()) {
                setNullOf(Value, resultType);
                return Value;
            }
            count = integerOf(countV);
        }
        if (wide)
            w = copyOf(w, start, count);
        else
            a = copyOf(a, start, count);
        break;
    }
    default:
        raiseUnknown(30131, Operator);
    }
    setString(Value, wide, a, w, resultType);
    return Value;
}

TZDBDataType TZDBExprNodeStringFunction::GetDataType() {
    if (Operator == opLength || Operator == opPos) return dtInteger;
    if (Children.empty()) throw EZDBException(30283, "Cannot determine expression type");
    return stringResultType(Children[0]->GetDataType());
}

int32_t TZDBExprNodeStringFunction::GetDataSize() {
    if (Operator == opLength || Operator == opPos || Children.empty()) return 0;
    TZDBDataType t = Children[0]->GetDataType();
    // A string argument keeps its declared size, while any other type is sized as its text form.
    int32_t size =
        IsStringDataType(t) ? Children[0]->GetDataSize() : TextSizeOfType(t, Children[0]->GetDataSize());
    // A substring of unknown size gets 4096, or a constant count clamped to 0..4096: a constant
    // count of 10 gives size 10, and a count of -5 gives 0.
    if (Operator == opSubstring && size == 0) {
        size = 4096;
        if (Children.size() > 2) {
            if (auto* c = dynamic_cast<TZDBExprNodeConst*>(Children[2].get()); c && !c->Value.IsNull())
                size = int32_t(std::clamp<int64_t>(c->Value.GetAsLargeInt(), 0, 4096));
        }
    }
    return size;
}

// --- date-time functions --------------------------------------------------------------------

std::function<plat::TDateTime()> TZDBExprNodeDateFunction::Clock = [] { return plat::Now(); };

std::unique_ptr<TZDBExprNode> TZDBExprNodeDateFunction::Clone() const {
    auto c = std::make_unique<TZDBExprNodeDateFunction>(Operator);
    cloneChildrenInto(*c);
    c->Format = Format;
    // The formatter is built again from Format rather than shared, because each node owns its own
    // through a unique_ptr.
    if (Formater) c->Formater = std::make_unique<TDateFormater>(Format);
    c->Unit = Unit;
    return c;
}

TZDBVariant& TZDBExprNodeDateFunction::GetValue() {
    switch (Operator) {
    case opSysDate:
        Value.Clear(bdtTimeStamp);
        Value.SetAsTimeStamp(Clock());
        return Value;
    case opCurrentDate:
        Value.Clear(bdtDate);
        // A date-time is a day number plus a fraction of a day, so floor keeps the date and now -
        // floor keeps the time of day: 45000.75 gives day 45000 and a time of 0.75, which is
        // 18:00.
        Value.SetAsDate(std::floor(Clock()));
        return Value;
    case opCurrentTime: {
        plat::TDateTime now = Clock();
        Value.Clear(bdtTime);
        Value.SetAsTime(now - std::floor(now));
        return Value;
    }
    case opToString: {
        TZDBVariant& v = Children.at(0)->GetValue();
        if (v.IsNull()) {
            setNullOf(Value, bdtString);
            return Value;
        }
        // A time alone (a TIME, or a date-time without its date) formats on day 0, not on the
        // no-date marker day.
        std::string text =
            Formater->DateTimeToStr(TimeStampToDateTime(OnHostDayZero(v.GetAsTimeStampRecord())));
        Value.Clear(bdtString);
        Value.SetAsString(text);
        return Value;
    }
    case opToDate: {
        TZDBVariant& v = Children.at(0)->GetValue();
        const TZDBBaseDataType rt = DataTypeToBaseType(GetDataType());
        if (v.IsNull()) {
            setNullOf(Value, rt);
            return Value;
        }
        // Unless the format yields only a time, a whole-number result becomes a DATE and one with
        // a fraction becomes a TIMESTAMP: 45000.0 gives a date and 45000.5 a timestamp.
        plat::TDateTime dt = Formater->StrToDateTime(v.GetAsString());
        // The format says whether there is a date: day 0 (1899-12-30) is a date like any other.
        if (rt == bdtTime) {
            Value.Clear(bdtTime);
            Value.SetAsTime(dt);
        } else if (dt == std::floor(dt)) {
            Value.Clear(bdtDate);
            Value.SetAsDate(dt);
        } else {
            Value.Clear(bdtTimeStamp);
            Value.SetAsTimeStamp(dt);
        }
        return Value;
    }
    case opExtract: {
        TZDBVariant& v = Children.at(0)->GetValue();
        if (v.IsNull()) {
            setNullOf(Value, bdtUInt16);
            return Value;
        }
        TZDBVariant x;
        x.Assign(v, true);
        // Only the parts the source type carries are set. A TIME leaves dayNo at 0, so year, month
        // and day come out as 0 rather than being decoded from day 0.
        int32_t dayNo = 0, ms = 0;
        if (x.DataType() == bdtDate) {
            dayNo = x.GetAsDateNumber();
        } else if (x.DataType() == bdtTime) {
            ms = x.GetAsTimeNumber();
        } else {
            TZDBTimeStamp ts = x.GetAsTimeStampRecord();
            dayNo = ts.Date, ms = ts.Time;
        }
        // Unit 0 to 2 picks year, month or day, 3 and 4 pick hours and minutes, and any higher
        // unit picks seconds. Example: 3,723,000 ms is 3723 s, which gives hour 1, minute 62 % 60
        // = 2 and second 3.
        int part = 0;
        if (Unit <= 2) {
            int y = 0, m = 0, d = 0;
            if (dayNo != 0) plat::DecodeDate(TimeStampDateToDateTime(dayNo), y, m, d);
            part = Unit == 0 ? y : Unit == 1 ? m : d;
        } else {
            int32_t s = ms / 1000;
            part = Unit == 3 ? s / 3600 : Unit == 4 ? s / 60 % 60 : s % 60;
        }
        Value.Clear(bdtUInt16);
        Value.SetAsWord(uint16_t(part));
        return Value;
    }
    default:
        raiseUnknown(30130, Operator);
    }
}

TZDBDataType TZDBExprNodeDateFunction::GetDataType() {
    switch (Operator) {
    case opSysDate:
        return dtDateTime;
    case opCurrentDate:
        return dtDate;
    case opCurrentTime:
        return dtTime;
    case opToDate:
        return Formater ? Formater->GetResultDataType() : TZDBDataType(dtDateTime);
    case opToString:
        return dtString;
    case opExtract:
        return dtWord;
    default:
        raiseUnknown(30287, Operator);
    }
}

int32_t TZDBExprNodeDateFunction::GetDataSize() {
    // Only TO_STRING with a formatter has a known size, the formatter's longest output; every
    // other result reports 0.
    return Operator == opToString && Formater ? Formater->GetMaxLength() : 0;
}

// --- numeric functions ----------------------------------------------------------------------

std::unique_ptr<TZDBExprNode> TZDBExprNodeMathFunction::Clone() const {
    auto c = std::make_unique<TZDBExprNodeMathFunction>(Operator);
    cloneChildrenInto(*c);
    return c;
}

TZDBVariant& TZDBExprNodeMathFunction::GetValue() {
    if (Children.empty()) raiseUnknown(30121, Operator);
    TZDBVariant& v = Children[0]->GetValue();
    const TZDBBaseDataType rt = DataTypeToBaseType(GetDataType());
    // The NULL check runs before the switch, so every function here, RAND and POWER's base
    // included, returns NULL for a NULL first argument.
    if (v.IsNull()) {
        setNullOf(Value, rt);
        return Value;
    }
    switch (Operator) {
    case opZez: {
        // The argument keeps its own type, and a negative value is negated. Negating the minimum
        // of a signed type overflows, which is why it is refused first: for an 8-bit -128, x = 128
        // is greater than 127 and raises 30128.
        if (Value.IsReference()) Value.Clear(0);
        CopyValue(Value, v);
        TZDBBaseDataType t = v.DataType();
        bool negative = IsNumericBaseType(t) ? v.GetAsDouble() < 0 : false;
        if (negative) {
            if (t == bdtInt64 && v.GetAsLargeInt() == INT64_MIN) raiseMath("Integer overflow");
            if (t == bdtInt32 || t == bdtInt16 || t == bdtInt8) {
                int64_t x = -v.GetAsLargeInt();
                int64_t hi = t == bdtInt32 ? INT32_MAX : t == bdtInt16 ? INT16_MAX : INT8_MAX;
                if (x > hi) raiseMath("Integer overflow");
            }
            Value.Negate();
        }
        return Value;
    }
    case opSqr:
        // The argument is copied and multiplied by itself through CombineValues, so the result has
        // the argument's type, as GetDataType reports for opSqr.
        if (Value.IsReference()) Value.Clear(0);
        CopyValue(Value, v);
        CombineValues(Value, v, '*');
        return Value;
    case opRand: {
        // A non-positive bound gives 0. Otherwise the bound is capped at INT32_MAX and
        // RandomBetween is called with 0 and bound - 1, so an argument of 10 asks for a value
        // between 0 and 9.
        int64_t n = v.GetAsLargeInt();
        int32_t r = 0;
        if (n > 0) r = int32_t(RandomBetween(0, std::min<int64_t>(n, INT32_MAX) - 1));
        Value.Clear(bdtInt32);
        Value.SetAsInteger(r);
        return Value;
    }
    default:
        break;
    }
    const double x = v.GetAsDouble();
    // A NaN argument is refused before any function sees it, so every later NaN comes from the
    // operation itself.
    if (std::isnan(x)) raiseMath("Invalid floating point operation");
    double r = 0;
    switch (Operator) {
    case opCeil:
    case opFloor:
    case opRound:
    case opSign: {
        // Every result is checked to fit 32 bits. nearbyint rounds in the current floating-point
        // mode, which by default is to nearest with ties to even, so 2.5 gives 2 and 3.5 gives 4.
        int32_t i = Operator == opCeil    ? checkedInt32(std::ceil(x))
                    : Operator == opFloor ? checkedInt32(std::floor(x))
                    : Operator == opRound ? checkedInt32(std::nearbyint(x))
                                          : (x > 0   ? 1
                                             : x < 0 ? -1
                                                     : 0);
        Value.Clear(bdtInt32);
        Value.SetAsInteger(i);
        return Value;
    }
    case opAcos:
    case opAsin:
        if (x < -1 || x > 1) raiseMath("Invalid floating point operation");
        r = Operator == opAcos ? std::acos(x) : std::asin(x);
        break;
    case opAtan:
        // atan2(x, 1) is the same as atan(x).
        r = std::atan2(x, 1.0);
        break;
    case opCos:
        r = std::cos(x);
        break;
    case opSin:
        r = std::sin(x);
        break;
    case opExp:
        r = std::exp(x);
        break;
    case opLog:
        // Zero is reported as a division by zero and a negative argument as an invalid operation,
        // both before log is called.
        if (x == 0) raiseMath("Floating point division by zero");
        if (x < 0) raiseMath("Invalid floating point operation");
        r = std::log(x);
        break;
    case opSqrt:
        if (x < 0) raiseMath("Invalid floating point operation");
        r = std::sqrt(x);
        break;
    case opPower: {
        TZDBVariant& e = Children.at(1)->GetValue();
        if (e.IsNull()) {
            setNullOf(Value, rt);
            return Value;
        }
        const double y = e.GetAsDouble();
        // Zero raised to a negative power is a division by zero. A NaN produced from a non-NaN
        // exponent, such as pow(-8, 0.5), is an invalid operation.
        if (x == 0 && y < 0) raiseMath("Floating point division by zero");
        r = std::pow(x, y);
        if (std::isnan(r) && !std::isnan(y)) raiseMath("Invalid floating point operation");
        break;
    }
    default:
        raiseUnknown(30121, Operator);
    }
    // An infinity is only accepted when the argument was already infinite, so exp(1000) raises an
    // overflow while exp of an infinite value passes through.
    if (std::isinf(r) && std::isfinite(x)) raiseMath("Floating point overflow");
    if (std::isnan(r)) raiseMath("Invalid floating point operation");
    Value.Clear(bdtDouble);
    Value.SetAsDouble(r);
    return Value;
}

TZDBDataType TZDBExprNodeMathFunction::GetDataType() {
    switch (Operator) {
    case opZez:
    case opSqr:
        if (Children.empty()) throw EZDBException(30283, "Cannot determine expression type");
        return Children[0]->GetDataType();
    case opCeil:
    case opFloor:
    case opRand:
    case opRound:
    case opSign:
        return dtInteger;
    default:
        return dtFloat;
    }
}

// --- CAST -----------------------------------------------------------------------------------

std::unique_ptr<TZDBExprNode> TZDBExprNodeCast::Clone() const {
    auto c = std::make_unique<TZDBExprNodeCast>(Target);
    cloneChildrenInto(*c);
    return c;
}

int32_t TZDBExprNodeCast::sizeArgument() {
    // Returns -1 when there is no length argument or it is NULL; larger lengths are capped at
    // INT32_MAX so they fit the result.
    if (Children.size() < 2) return -1;
    TZDBVariant& s = Children[1]->GetValue();
    if (s.IsNull()) return -1;
    const int64_t size = s.GetAsLargeInt();
    // A negative length names no type a value can be cast to.
    if (size < 0)
        throw EZDBException::CreateFmt(30051, "Cannot cast from '%s' to '%s'",
                                       {DataTypeToName(Children[0]->GetDataType()),
                                        DataTypeToName(Target) + "(" + std::to_string(size) + ")"});
    return int32_t(std::min<int64_t>(size, INT32_MAX));
}

// A value cast to a narrow integer type must keep its integer value there: the conversion
// alone would wrap it into the type's range.
void TZDBExprNodeCast::refuseWrapped(const TZDBVariant& from, TZDBBaseDataType bt) {
    // Only integer, float and string sources are checked. The original is widened to 64 bits and
    // compared with the narrowed result, so 300 cast to an 8-bit type, which would wrap, fails the
    // comparison and raises 30051.
    const TZDBBaseDataType source = from.DataType();
    if (!IsIntegerBaseType(source) && !IsFloatBaseType(source) && !IsStringBaseType(source)) return;
    wide_.Assign(from, true);
    if (source != bdtInt64) wide_.Cast(bdtInt64);
    if (LoadStoredInteger(wide_.Data(), bdtInt64) != LoadStoredInteger(Value.Data(), bt))
        throw EZDBException::CreateFmt(30051, "Cannot cast from '%s' to '%s'",
                                       {BaseTypeToName(source), BaseTypeToName(bt)});
}

TZDBVariant& TZDBExprNodeCast::GetValue() {
    const TZDBBaseDataType bt = DataTypeToBaseType(Target);
    TZDBVariant& v = Children.at(0)->GetValue();
    if (v.IsNull()) {
        setNullOf(Value, bt);
        return Value;
    }
    // The value is only cast when its type differs from the target, so the range checks run only
    // on a real conversion.
    Value.Assign(v, true);
    if (Value.DataType() != bt) {
        Value.Cast(bt);
        if (IsIntegerBaseType(bt) && bt != bdtInt64) refuseWrapped(v, bt);
        // a number read as a day number or milliseconds must name a date or time of day
        if (!Value.IsNull()) CheckDateTimeInRange(Value.Data(), bt, v.DataType());
    }
    // A string result is cut to the length argument, or to 4096 without one: a length of 3 turns
    // "abcdef" into "abc". It is then retyped to the target so the cut does not change its type.
    if (IsStringBaseType(bt) && !Value.IsNull()) {
        int32_t max = sizeArgument();
        if (max < 0) max = 4096;
        if (IsWideStringBaseType(bt)) {
            std::u16string w = Value.GetAsWideString();
            if (int32_t(w.size()) > max) {
                w.resize(size_t(max));
                Value.Clear(bt);
                Value.SetAsWideString(w);
                if (!Value.IsNull()) Value.SetDataType(bt);
            }
        } else {
            std::string a = Value.GetAsString();
            if (int32_t(a.size()) > max) {
                a.resize(size_t(max));
                Value.Clear(bt);
                Value.SetAsString(a);
                if (!Value.IsNull()) Value.SetDataType(bt);
            }
        }
    }
    return Value;
}

int32_t TZDBExprNodeCast::GetDataSize() {
    int32_t s = sizeArgument();
    // An explicit length wins. A non-string target reports 0, and a string target takes the text
    // size of the source type.
    if (s >= 0) return s;
    if (!IsStringDataType(Target)) return 0;
    TZDBDataType t = Children.at(0)->GetDataType();
    int32_t size = TextSizeOfType(t, Children[0]->GetDataSize());
    // A size of 0 is only allowed for types whose length is open (strings, byte strings, BLOB and
    // graphic); any other type cannot be sized as text and raises 30466.
    if (size == 0 && !IsStringDataType(t) && !IsBytesDataType(t) && t != dtBlob && t != dtGraphic)
        throw EZDBException::CreateFmt(30466, "Unsupported data type '%s'", {DataTypeToName(t)});
    return size;
}

// --- MIMETOBIN ------------------------------------------------------------------------------

TZDBExprNodeBlob::TZDBExprNodeBlob(const std::string& mimeText) : TZDBExprNode(opMimeToBin) {
    std::string bytes;
    try {
        bytes = ConvertStringFrom(mimeText.data(), int(mimeText.size()), fmtMIME64);
    } catch (const plat::Exception&) {
        throw EZDBException::CreateFmt(
            30480,
            "String argument expected for function '%s', but '%s' found at line %d, "
            "column %d",
            {std::string("MimeToBin()"), mimeText, 0, 0});
    }
    if (bytes.empty()) {
        Value.Clear(bdtString);
        return;
    }
    // The decoded bytes are stored with a terminating zero byte added, and the size passed
    // includes that byte.
    std::string data = bytes;
    data.push_back('\0');
    Value.SetData(data.data(), int32_t(data.size()), 1, bdtString);
}

std::unique_ptr<TZDBExprNode> TZDBExprNodeBlob::Clone() const {
    auto c = std::make_unique<TZDBExprNodeBlob>();
    cloneChildrenInto(*c);
    // The clone copies the decoded value instead of decoding the text again.
    c->Value.Assign(Value, true);
    return c;
}

// --- LASTAUTOINC and ROWNUM -----------------------------------------------------------------

std::unique_ptr<TZDBExprNode> TZDBExprNodeSystem::Clone() const {
    auto c = std::make_unique<TZDBExprNodeSystem>(Operator);
    cloneChildrenInto(*c);
    c->DatabaseName = DatabaseName;
    c->TableName = TableName;
    c->FieldName = FieldName;
    c->InMemory = InMemory;
    c->Provider = Provider;
    c->FieldType = FieldType;
    return c;
}

TZDBVariant& TZDBExprNodeSystem::GetValue() {
    switch (Operator) {
    case opRowNum:
        Value.Clear(bdtInt32);
        // The counter is raised before it is read, so the first evaluation gives 1 and each later
        // evaluation one more.
        Value.SetAsInteger(++RowNum);
        return Value;
    case opLastAutoinc: {
        if (!Provider) throw EZDBException::CreateFmt(30337, "Field '%s' not found", {FieldName});
        int64_t last = Provider->GetLastAutoinc(DatabaseName, TableName, InMemory, FieldName);
        Value.Clear(bdtInt64);
        Value.SetAsLargeInt(last);
        // in the field's own type, as GetDataType reports it
        if (TZDBBaseDataType t = DataTypeToBaseType(FieldType); t != 0 && t != bdtInt64) Value.Cast(t);
        return Value;
    }
    default:
        raiseUnknown(30338, Operator);
    }
}

} // namespace zdb
