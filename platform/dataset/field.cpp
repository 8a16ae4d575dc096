/*
 * Reads and writes a field's value in the current record through its data set: raw and store hand
 * the Variant to readField and writeField. Each accessor first maps the field type to a storage
 * Kind, raises an access error for kinds it cannot serve, and treats Null and Empty variants as no
 * value. Bad text and out-of-range numbers raise EConvertError or the range error. GetData and
 * SetData pack values into a fixed per-type buffer layout sized by DataSize, and leave wide-string
 * and date layouts to the data set's DataConvert.
 */
#include "platform/dataset/field.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "platform/dataset/dataset.h"
#include "platform/kernel/strings.h"

namespace plat {

namespace {

// How a field type holds its value.
enum class Kind { Text, Wide, Int, Bool, Float, Date, Bytes, None };

// ftUnknown, ftCursor and any other ordinal map to None, which every accessor rejects. Memo and
// FmtMemo count as text, while Blob and Graphic count as bytes.
Kind kindOf(TFieldType t) {
    switch (t) {
    case ftString:
    case ftFixedChar:
    case ftMemo:
    case ftFmtMemo:
    case ftGuid:
        return Kind::Text;
    case ftWideString:
        return Kind::Wide;
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint:
        return Kind::Int;
    case ftBoolean:
        return Kind::Bool;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
        return Kind::Float;
    case ftDate:
    case ftTime:
    case ftDateTime:
        return Kind::Date;
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
        return Kind::Bytes;
    default:
        return Kind::None;
    }
}

struct IntRange {
    int64_t lo, hi;
    VarType vtype;
};

// Only consulted for Int-kind fields, so ftInteger and ftAutoInc take the 32-bit default.
IntRange rangeOf(TFieldType t) {
    switch (t) {
    case ftSmallint:
        return {INT16_MIN, INT16_MAX, varSmallint};
    case ftWord:
        return {0, UINT16_MAX, varWord};
    case ftLargeint:
        return {INT64_MIN, INT64_MAX, varInt64};
    default:
        return {INT32_MIN, INT32_MAX, varInteger};
    }
}

bool isSpace(char c) {
    // Every control character counts as a blank, not just the space.
    return (unsigned char)c <= 0x20;
}

// Optional leading blanks, an optional sign and decimal digits, nothing after them.
bool parseDecimal(std::string_view s, int64_t& out) {
    size_t i = 0;
    while (i < s.size() && isSpace(s[i]))
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    // An empty or all-blank string, or a lone sign, is rejected. Trailing blanks are also rejected
    // because the loop below accepts only digits.
    if (i == s.size()) return false;
    uint64_t v = 0;
    // A negative number may reach magnitude 2^63, one more than a positive one.
    const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        unsigned d = unsigned(s[i] - '0');
        // The test runs before multiplying so v never exceeds limit. "9223372036854775808" fails
        // at its last digit, because v is 922337203685477580 and (limit-8)/10 is
        // 922337203685477579. With a leading '-' the same digits pass.
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    // Negation is done in unsigned arithmetic, so a magnitude of 2^63 yields INT64_MIN.
    out = neg ? int64_t(0 - v) : int64_t(v);
    return true;
}

// Raised as EConvertError, not EDatabaseError.
[[noreturn]] void invalidInteger(std::string_view s) {
    throw EConvertError(Format(dbmsg::InvalidIntegerValue, {s}));
}

// Half to even, as the class library's Round.
int64_t roundChecked(double d) {
    double r = std::nearbyint(d);
    // NaN fails both comparisons, so NaN, infinities and values outside int64 raise. The upper
    // bound is exclusive because 2^63 itself does not fit.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) invalidInteger(FloatToStr(d));
    return int64_t(r);
}

} // namespace

// Returns the longest prefix length up to maxBytes that does not split a well-formed UTF-8
// sequence. Example: "a" followed by the two bytes C3 A9, cut at 2, steps back to the lead at 1,
// sees a 2-byte sequence ending past 2, and returns 1.
std::size_t Utf8CutPoint(std::string_view s, std::size_t maxBytes) {
    if (s.size() <= maxBytes) return s.size();
    if (maxBytes == 0) return 0;
    // start of the sequence the cut falls into: up to three continuation bytes back
    size_t j = maxBytes;
    while (j > 0 && maxBytes - j < 3 && ((unsigned char)s[j] & 0xC0) == 0x80)
        --j;
    if (j == maxBytes) return maxBytes; // the cut falls between sequences
    unsigned char lead = (unsigned char)s[j];
    size_t len = lead >= 0xF0 && lead <= 0xF4   ? 4
                 : lead >= 0xE0 && lead <= 0xEF ? 3
                 : lead >= 0xC2 && lead <= 0xDF ? 2
                                                : 0;
    // The cut stays at maxBytes in three cases: an invalid lead byte, a sequence that already ends
    // before the cut (so the byte at the cut is a stray continuation), or a sequence truncated by
    // the end of the string.
    if (len == 0 || j + len <= maxBytes || j + len > s.size()) return maxBytes;
    for (size_t k = j + 1; k < j + len; ++k)
        if (((unsigned char)s[k] & 0xC0) != 0x80) return maxBytes; // not UTF-8: cut anywhere
    return j;
}

bool TField::IsIndexField() const {
    return ds_->GetIsIndexField(*this);
}

// Every read and write in this file goes through raw and store, so the data set sees each value
// only in its stored Variant form.
Variant TField::raw() const {
    return ds_->readField(*this);
}

void TField::store(const Variant& v) {
    ds_->writeField(*this, v);
}

void TField::accessError(const char* typeName) const {
    DatabaseError(Format(dbmsg::FieldAccessError, {def_.Name, typeName}));
}

bool TField::IsNull() const {
    Variant v = raw();
    return v.IsNull() || v.IsEmpty();
}

void TField::Clear() {
    store(Variant::Null());
}

// ---- reads -------------------------------------------------------------------------------

std::string TField::AsString() const {
    // Kinds are checked before the value is read, so an unsupported type raises even when the
    // field is null.
    Kind k = kindOf(def_.DataType);
    if (k == Kind::None) accessError("String");
    Variant v = raw();
    if (v.IsNull() || v.IsEmpty()) return {};
    switch (k) {
    case Kind::Bool:
        return v.AsBoolean() ? "True" : "False";
    case Kind::Float:
        return FloatToStr(v.AsDouble());
    case Kind::Date:
        if (def_.DataType == ftDate) return DateToStr(v.AsDateTime());
        if (def_.DataType == ftTime) return TimeToStr(v.AsDateTime());
        return DateTimeToStr(v.AsDateTime());
    default:
        return v.AsString(); // text, wide text, bytes, integers
    }
}

std::u16string TField::AsWideString() const {
    // For non-wide fields, any access or conversion error comes from AsString.
    if (kindOf(def_.DataType) != Kind::Wide) return AnsiToWide(AsString());
    Variant v = raw();
    return v.IsNull() || v.IsEmpty() ? std::u16string() : v.AsWideString();
}

std::int64_t TField::AsLargeInt() const {
    Kind k = kindOf(def_.DataType);
    // Bool and Date fields raise here. Float values are rounded half to even (2.5 gives 2, 3.5
    // gives 4). Text is parsed by parseDecimal, so " 42" works but "42 " raises.
    if (k != Kind::Int && k != Kind::Float && k != Kind::Text && k != Kind::Wide) accessError("LargeInt");
    Variant v = raw();
    if (v.IsNull() || v.IsEmpty()) return 0;
    if (k == Kind::Int) return v.AsInt64();
    if (k == Kind::Float) return roundChecked(v.AsDouble());
    std::string s = v.AsString();
    int64_t r = 0;
    if (!parseDecimal(s, r)) invalidInteger(s);
    return r;
}

std::int32_t TField::AsInteger() const {
    Kind k = kindOf(def_.DataType);
    // The kind check is repeated so that the error names "Integer" rather than "LargeInt". Text
    // "3000000000" parses but is then rejected by the 32-bit check.
    if (k != Kind::Int && k != Kind::Float && k != Kind::Text && k != Kind::Wide) accessError("Integer");
    int64_t r = AsLargeInt();
    if (r < INT32_MIN || r > INT32_MAX) invalidInteger(IntToStr(r));
    return int32_t(r);
}

double TField::AsFloat() const {
    Kind k = kindOf(def_.DataType);
    // Date kinds return their stored date-time number unchanged.
    if (k != Kind::Int && k != Kind::Float && k != Kind::Date && k != Kind::Text && k != Kind::Wide)
        accessError("Float");
    Variant v = raw();
    if (v.IsNull() || v.IsEmpty()) return 0;
    if (k == Kind::Text || k == Kind::Wide) {
        std::string s = v.AsString();
        double d = 0;
        if (!TryStrToFloat(s, d)) throw EConvertError(Format(dbmsg::InvalidFloatValue, {s}));
        return d;
    }
    return v.AsDouble();
}

bool TField::AsBoolean() const {
    Kind k = kindOf(def_.DataType);
    if (k != Kind::Bool && k != Kind::Text && k != Kind::Wide) accessError("Boolean");
    Variant v = raw();
    if (v.IsNull() || v.IsEmpty()) return false;
    if (k == Kind::Bool) return v.AsBoolean();
    std::string s = v.AsString();
    // Only the first character decides, so "yes" and "Trouble" give true, and "0" raises. A stored
    // empty string is not null and gives false.
    switch (s.empty() ? '\0' : s[0]) {
    case '\0':
    case 'N':
    case 'n':
    case 'F':
    case 'f':
        return false;
    case 'Y':
    case 'y':
    case 'T':
    case 't':
        return true;
    default:
        throw EConvertError(Format(dbmsg::InvalidBoolValue, {s}));
    }
}

TDateTime TField::AsDateTime() const {
    if (kindOf(def_.DataType) != Kind::Date) accessError("DateTime");
    Variant v = raw();
    return v.IsNull() || v.IsEmpty() ? 0 : v.AsDateTime();
}

// Normalises the stored variant to the field type. Integers are tagged with rangeOf's variant
// type, so ftWord yields varWord, while bytes and text come back as strings.
Variant TField::Value() const {
    Kind k = kindOf(def_.DataType);
    if (k == Kind::None) accessError("Variant");
    Variant v = raw();
    if (v.IsNull() || v.IsEmpty()) return Variant::Null();
    switch (k) {
    case Kind::Wide:
        return Variant::FromWideString(v.AsWideString());
    case Kind::Int:
        return Variant::FromInt(rangeOf(def_.DataType).vtype, v.AsInt64());
    case Kind::Bool:
        return Variant::FromBoolean(v.AsBoolean());
    case Kind::Float:
        return Variant::FromDouble(v.AsDouble());
    case Kind::Date:
        return Variant::FromDate(v.AsDateTime());
    default:
        return Variant::FromString(v.AsString());
    }
}

// ---- writes ------------------------------------------------------------------------------

void TField::SetAsString(std::string_view s) {
    Kind k = kindOf(def_.DataType);
    if (k == Kind::Wide) return SetAsWideString(AnsiToWide(s));
    // Date fields accept no text at all. An empty string clears every accepting kind, so "" is
    // never stored as a value.
    if (k == Kind::None || k == Kind::Date) accessError("String");
    if (s.empty()) return Clear();
    switch (k) {
    case Kind::Text:
        // Text is cut at Size bytes without splitting a UTF-8 sequence. Blob text is not cut.
        // Bytes below are cut at the exact byte count.
        if (def_.Size > 0 && !IsBlob()) s = s.substr(0, Utf8CutPoint(s, size_t(def_.Size)));
        return store(Variant::FromString(std::string(s)));
    case Kind::Bytes:
        if (def_.Size > 0 && !IsBlob()) s = s.substr(0, size_t(def_.Size));
        return store(Variant::FromString(std::string(s)));
    case Kind::Int: {
        int64_t v = 0;
        if (!parseDecimal(s, v)) invalidInteger(s);
        // setInteger applies the type's range, so "70000" written to an ftSmallint raises the
        // range error.
        return setInteger(v, "String");
    }
    case Kind::Float: {
        // Only a finite number: "nan" and "inf" spell no value a float field is meant to hold.
        double d = 0;
        if (!TryStrToFloat(s, d) || !std::isfinite(d))
            throw EConvertError(Format(dbmsg::InvalidFloatValue, {s}));
        return store(Variant::FromDouble(d));
    }
    default: { // Bool: a leading part of "True" or "False", in any case
        // Any leading part of either word matches, in any case: "f" and "FAL" give false, "t" and
        // "TRUE" give true. False is tested first.
        if (s.size() <= 5 && SameText(s, std::string_view("False").substr(0, s.size())))
            return store(Variant::FromBoolean(false));
        if (s.size() <= 4 && SameText(s, std::string_view("True").substr(0, s.size())))
            return store(Variant::FromBoolean(true));
        throw EConvertError(Format(dbmsg::InvalidBoolValue, {s}));
    }
    }
}

void TField::SetAsWideString(std::u16string_view s) {
    if (kindOf(def_.DataType) != Kind::Wide) return SetAsString(WideToAnsi(s));
    if (s.empty()) return Clear();
    // Size counts UTF-16 units. If the last kept unit is a high surrogate it is dropped: with Size
    // 3, "ab" followed by a surrogate pair keeps only "ab".
    if (def_.Size > 0 && s.size() > size_t(def_.Size)) {
        size_t n = size_t(def_.Size);
        if (s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) --n; // keep a surrogate pair whole
        s = s.substr(0, n);
    }
    store(Variant::FromWideString(std::u16string(s)));
}

// typeName is used only in the access error, so the message names the setter that was called.
void TField::setInteger(std::int64_t v, const char* typeName) {
    switch (kindOf(def_.DataType)) {
    case Kind::Int: {
        IntRange r = rangeOf(def_.DataType);
        // Example: -1 written to an ftWord field raises the range error with bounds 0 and 65535.
        if (v < r.lo || v > r.hi) DatabaseError(Format(dbmsg::FieldRangeError, {v, def_.Name, r.lo, r.hi}));
        return store(Variant::FromInt(r.vtype, v));
    }
    case Kind::Float:
        return store(Variant::FromDouble(double(v)));
    case Kind::Text:
    case Kind::Wide:
        // Goes through SetAsString, so a short Size can cut the digits.
        return SetAsString(IntToStr(v));
    default:
        accessError(typeName);
    }
}

void TField::SetAsInteger(std::int32_t v) {
    setInteger(v, "Integer");
}

void TField::SetAsLargeInt(std::int64_t v) {
    setInteger(v, "LargeInt");
}

void TField::SetAsFloat(double v) {
    switch (kindOf(def_.DataType)) {
    case Kind::Float:
        // Float fields store v as given. Int fields round half to even and then range-check, and a
        // NaN raises inside roundChecked.
        return store(Variant::FromDouble(v));
    case Kind::Int:
        return setInteger(roundChecked(v), "Float");
    case Kind::Date:
        return SetAsDateTime(v);
    case Kind::Text:
    case Kind::Wide:
        return SetAsString(FloatToStr(v));
    default:
        accessError("Float");
    }
}

void TField::SetAsBoolean(bool v) {
    switch (kindOf(def_.DataType)) {
    case Kind::Bool:
        return store(Variant::FromBoolean(v));
    case Kind::Text:
    case Kind::Wide:
        return SetAsString(v ? "True" : "False");
    default:
        accessError("Boolean");
    }
}

void TField::SetAsDateTime(TDateTime v) {
    switch (kindOf(def_.DataType)) {
    case Kind::Date:
        // ftDate drops the fraction, truncating toward zero. ftTime keeps only the size of the
        // fraction, so -1.25 becomes 0.25.
        if (def_.DataType == ftDate) v = std::trunc(v);
        if (def_.DataType == ftTime) v = std::fabs(v - std::trunc(v));
        return store(Variant::FromDate(v));
    case Kind::Float:
        return store(Variant::FromDouble(v));
    case Kind::Text:
    case Kind::Wide:
        return SetAsString(DateTimeToStr(v));
    default:
        accessError("DateTime");
    }
}

void TField::SetValue(const Variant& v) {
    if (v.IsEmpty() || v.IsNull()) return Clear();
    // Dispatches on the variant's own type, not the field's. Integer variants fall through to
    // SetAsLargeInt, and arrays raise.
    switch (v.VType()) {
    case varString:
        return SetAsString(v.StrValue());
    case varOleStr:
        return SetAsWideString(v.WideValue());
    case varBoolean:
        return SetAsBoolean(v.BoolValue());
    case varDate:
        return SetAsDateTime(v.DoubleValue());
    case varSingle:
    case varDouble:
    case varCurrency:
        return SetAsFloat(v.AsDouble());
    default:
        if (v.IsArray()) accessError("Variant");
        return SetAsLargeInt(v.AsInt64());
    }
}

// ---- buffer forms ----------------------------------------------------------------------------

std::size_t TField::DataSize() const {
    const auto size = std::size_t(std::max<std::int32_t>(def_.Size, 0));
    switch (def_.DataType) {
    case ftString:
    case ftFixedChar:
    case ftGuid:
        return size + 1;
    case ftWideString:
        return (size + 1) * sizeof(char16_t);
    case ftSmallint:
    case ftWord:
    case ftBoolean:
        return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime:
        return 4;
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftDateTime:
        return 8;
    case ftBytes:
        return size;
    case ftVarBytes:
        return size + 2;
    default:
        return 0;
    }
}

namespace {
// memcpy lets the caller's buffer be unaligned.
template <class T> void put(void* buffer, T value) {
    std::memcpy(buffer, &value, sizeof value);
}
template <class T> T take(const void* buffer) {
    T value;
    std::memcpy(&value, buffer, sizeof value);
    return value;
}
} // namespace

bool TField::GetData(void* buffer) const {
    if (DataSize() == 0) accessError("Buffer");
    // A null value returns false and leaves the buffer untouched. Otherwise the buffer must hold
    // DataSize bytes.
    if (IsNull()) return false;
    const auto size = std::size_t(std::max<std::int32_t>(def_.Size, 0));
    switch (def_.DataType) {
    case ftString:
    case ftFixedChar:
    case ftGuid: {
        const std::string s = AsString();
        // n is at most Size, so the terminator at index n stays within the Size+1 bytes.
        const std::size_t n = Utf8CutPoint(s, size);
        std::memcpy(buffer, s.data(), n);
        static_cast<char*>(buffer)[n] = '\0';
        return true;
    }
    case ftWideString: {
        const std::u16string s = AsWideString();
        // The layout is left to the data set. GetData passes true as the last argument and SetData
        // passes false.
        ds_->DataConvert(*this, &s, buffer, true);
        return true;
    }
    case ftDate:
    case ftTime:
    case ftDateTime: {
        const TDateTime d = AsDateTime();
        ds_->DataConvert(*this, &d, buffer, true);
        return true;
    }
    case ftSmallint:
        put(buffer, std::int16_t(AsInteger()));
        return true;
    case ftWord:
        put(buffer, std::uint16_t(AsInteger()));
        return true;
    case ftBoolean:
        put(buffer, std::uint16_t(AsBoolean() ? 1 : 0));
        return true;
    case ftInteger:
    case ftAutoInc:
        put(buffer, AsInteger());
        return true;
    case ftLargeint:
        put(buffer, AsLargeInt());
        return true;
    case ftBytes:
    case ftVarBytes: {
        // Bytes are read raw rather than through AsString. Shorter values are zero-padded to Size,
        // and VarBytes puts the kept length in the first two bytes.
        const std::string bytes = raw().AsString();
        const std::size_t n = std::min(bytes.size(), size);
        auto* out = static_cast<std::byte*>(buffer);
        if (def_.DataType == ftVarBytes) {
            put(buffer, std::uint16_t(n));
            out += 2;
        }
        std::memcpy(out, bytes.data(), n);
        std::memset(out + n, 0, size - n);
        return true;
    }
    // Float, Currency and BCD are written as an 8-byte double.
    default: // the floating types
        put(buffer, AsFloat());
        return true;
    }
}

void TField::SetData(const void* buffer) {
    if (DataSize() == 0) accessError("Buffer");
    // A null buffer clears the field. Other values go through the typed setters, so their range
    // checks and truncation apply.
    if (!buffer) return Clear();
    const auto size = std::size_t(std::max<std::int32_t>(def_.Size, 0));
    switch (def_.DataType) {
    case ftString:
    case ftFixedChar:
    case ftGuid: {
        const auto* text = static_cast<const char*>(buffer);
        // The text ends at the first NUL or after Size bytes, whichever comes first.
        return SetAsString(std::string_view(text, strnlen(text, size)));
    }
    case ftWideString: {
        std::u16string s;
        ds_->DataConvert(*this, buffer, &s, false);
        return SetAsWideString(s);
    }
    case ftDate:
    case ftTime:
    case ftDateTime: {
        TDateTime d = 0;
        ds_->DataConvert(*this, buffer, &d, false);
        return SetAsDateTime(d);
    }
    case ftSmallint:
        return SetAsInteger(take<std::int16_t>(buffer));
    case ftWord:
        return SetAsInteger(take<std::uint16_t>(buffer));
    case ftBoolean:
        return SetAsBoolean(take<std::uint16_t>(buffer) != 0);
    case ftInteger:
    case ftAutoInc:
        return SetAsInteger(take<std::int32_t>(buffer));
    case ftLargeint:
        return SetAsLargeInt(take<std::int64_t>(buffer));
    case ftBytes:
        // Exactly Size bytes are taken, trailing zeros included.
        return store(Variant::FromString(std::string(static_cast<const char*>(buffer), size)));
    case ftVarBytes: {
        // The stored length prefix is capped at Size, so a larger prefix never reads past the
        // data.
        const std::size_t n = std::min<std::size_t>(take<std::uint16_t>(buffer), size);
        return store(Variant::FromString(std::string(static_cast<const char*>(buffer) + 2, n)));
    }
    default:
        return SetAsFloat(take<double>(buffer));
    }
}

} // namespace plat
