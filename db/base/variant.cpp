/*
 * Implements TZDBVariant, a typed value whose bytes are either a block it owns from MemoryManager
 * or a block it only refers to (reference_), plus a separate null flag. Setters go through
 * SetAsType, which overwrites an owned fixed-size block in place, or frees the old data and builds
 * a new block, converting when the variant already has another type. Getters go through GetAsType,
 * which copies same-type data directly and otherwise converts with ConvertValueTo. Add, Multiply
 * and Divide go through binaryOp, which picks a result type, casts this value to it and stores the
 * result with SetAsType. LoadFromStream reads back the layout that SaveToStream writes.
 */
#include "db/base/variant.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>

#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/base/memory.h"
#include "db/base/routines.h"
#include "db/base/streams.h"
#include "db/base/typeconv.h"

namespace zdb {

namespace {

// Types whose values are set and read as std::string: ANSI text and BLOBs.
inline bool isAnsiKind(uint8_t t) {
    return IsAnsiTextBaseType(t) || t == bdtBlob;
}
// Types whose values have the one fixed size of GetDataTypeSize: numbers, dates and times,
// logical values. They are also the types arithmetic works on.
inline bool isFixedScalar(uint8_t t) {
    return IsNumericBaseType(t) || IsDateTimeBaseType(t) || t == bdtBoolean;
}

// Stops at the first zero byte or after size bytes, whichever comes first; a negative size gives
// an empty view.
inline std::string_view ansiChars(const void* p, int32_t size) {
    const char* c = static_cast<const char*>(p);
    return std::string_view(c, strnlen(c, size_t(std::max(size, 0))));
}
// Reads whole 16-bit units only, and the first zero unit ends the text: for size 5, units at bytes
// 0 and 2 are read and byte 4 is skipped.
std::u16string wideChars(const void* p, int32_t size) {
    std::u16string w;
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (int32_t i = 0; i + 2 <= size; i += 2) {
        char16_t c = LoadUnaligned<char16_t>(b + i);
        if (c == 0) break;
        w.push_back(c);
    }
    return w;
}

// A new owned block of count bytes of `bytes` followed by `zeros` zero bytes.
void* newBlock(const void* bytes, size_t count, size_t zeros, int32_t& size) {
    // A block larger than INT32_MAX cannot be described by the int32_t size, so it fails with the
    // memory-limit error before anything is allocated.
    if (count + zeros > size_t(INT32_MAX))
        throw EZDBException::CreateFmt(30004, "Memory limit exceeded (Limit = %d bytes)",
                                       {MemoryManager.Limit.load()});
    size = int32_t(count + zeros);
    unsigned char* b = static_cast<unsigned char*>(MemoryManager.GetMem(size));
    if (count) std::memcpy(b, bytes, count);
    std::memset(b + count, 0, zeros);
    return b;
}

[[noreturn]] void raiseNull() {
    throw EZDBException(30016, "Value is Null");
}
[[noreturn]] void raiseDivision(const char* text) {
    throw EZDBException::CreateFmt(30128, "Division error: %s", {text});
}

// Normalises a date-time so that its milliseconds lie in 0..86399999 (whole days carried).
TZDBTimeStamp carry(int64_t days, int64_t ms) {
    // C++ division truncates toward zero, so a negative remainder borrows a day: ms = -1 gives d =
    // 0 and r = -1, which becomes r = 86399999 and d = -1.
    int64_t d = ms / MSecsPerDay, r = ms % MSecsPerDay;
    if (r < 0) {
        r += MSecsPerDay;
        --d;
    }
    // The day total is cut to its low 32 bits, so it wraps rather than failing.
    return TZDBTimeStamp{int32_t(uint32_t(uint64_t(days + d))), int32_t(r)};
}

// Integer arithmetic in the width of type t: sums and products wrap; quotients truncate.
int64_t intOp(int64_t a, int64_t b, char op, uint8_t t) {
    switch (op) {
    case '+':
        // Adding and multiplying as unsigned wraps instead of overflowing; callers keep only the
        // low bytes for narrower types.
        return int64_t(uint64_t(a) + uint64_t(b));
    case '*':
        return int64_t(uint64_t(a) * uint64_t(b));
    default:
        if (b == 0) raiseDivision("Division by zero");
        // Only the 64-bit minimum for Int64, or the 32-bit minimum for Int32, Date and Time,
        // overflows on -1: INT32_MIN / -1 is 2147483648, which does not fit.
        if (b == -1 && ((t == bdtInt64 && a == INT64_MIN) ||
                        ((t == bdtInt32 || t == bdtDate || t == bdtTime) && a == INT32_MIN)))
            raiseDivision("Integer overflow");
        if (b == -1) return int64_t(0 - uint64_t(a));
        return a / b;
    }
}

// Float arithmetic, the result narrowed to T; a quotient too large for T fails.
template <class T> T floatOp(long double a, long double b, char op) {
    switch (op) {
    case '+':
        return T(a + b);
    case '*':
        return T(a * b);
    default: {
        // 0/0 and NaN/0 report an invalid operation; any other dividend over zero reports division
        // by zero.
        if (b == 0)
            raiseDivision(a == 0 || std::isnan(a) ? "Invalid floating point operation"
                                                  : "Floating point division by zero");
        T r = T(a / b);
        // Overflow is reported only when a finite dividend gives infinity after narrowing to T; an
        // infinite dividend may still give infinity.
        if (std::isinf(r) && std::isfinite(a)) raiseDivision("Floating point overflow");
        return r;
    }
    }
}

// Every type except Single and Extended, Currency included, is read as an eight-byte double.
long double loadFloat(const void* p, uint8_t t) {
    switch (t) {
    case bdtSingle:
        return LoadUnaligned<float>(p);
    case bdtExtended:
        return LoadExtended(p);
    default:
        return LoadUnaligned<double>(p);
    }
}

} // namespace

// Only an owned block is freed; a reference leaves its target to its owner.
TZDBVariant::~TZDBVariant() {
    if (data_ && !reference_) {
        try {
            MemoryManager.FreeMem(data_);
        } catch (...) { // a destructor must not raise; the manager has released the block
        }
    }
}

// The source is left NULL, untyped and empty, so its destructor frees nothing.
TZDBVariant::TZDBVariant(TZDBVariant&& o) noexcept
    : type_(o.type_), size_(o.size_), data_(o.data_), reference_(o.reference_), null_(o.null_) {
    o.type_ = 0;
    o.size_ = 0;
    o.data_ = nullptr;
    o.reference_ = 0;
    o.null_ = 1;
}

TZDBVariant& TZDBVariant::operator=(TZDBVariant&& o) noexcept {
    if (this != &o) {
        if (data_ && !reference_) {
            try {
                MemoryManager.FreeMem(data_);
            } catch (...) { // a damaged block is reported when it is freed elsewhere
            }
        }
        type_ = o.type_;
        size_ = o.size_;
        data_ = o.data_;
        reference_ = o.reference_;
        null_ = o.null_;
        o.type_ = 0;
        o.size_ = 0;
        o.data_ = nullptr;
        o.reference_ = 0;
        o.null_ = 1;
    }
    return *this;
}

// Fields are reset before FreeMem, so a throwing FreeMem leaves no pointer to the released block.
void TZDBVariant::freeData() {
    void* p = data_;
    bool owned = !reference_;
    data_ = nullptr;
    size_ = 0;
    reference_ = 0;
    if (p && owned) MemoryManager.FreeMem(p);
}

// freeData clears reference_, so this variant owns the new block and will free it.
void TZDBVariant::adopt(void* block, int32_t size) {
    freeData();
    data_ = block;
    size_ = size;
}

void TZDBVariant::Clear(TZDBBaseDataType newDataType) {
    freeData();
    type_ = newDataType;
    null_ = 1;
}

// A non-NULL value is converted; a NULL value that still holds a block has it released while
// taking the new type.
void TZDBVariant::SetDataType(TZDBBaseDataType newType) {
    if (!IsNull())
        Cast(newType);
    else if (data_)
        Clear(newType);
    else
        type_ = newType;
}

void TZDBVariant::CheckNotNull() const {
    if (IsNull()) raiseNull();
}

// With copy, this variant gets an owned duplicate of the source's bytes; without copy, it refers
// to the source's block without owning it, so the source must outlive it. A source with no data,
// or a size of zero or less when copying, leaves this one empty, but type, size and null flag are
// taken from the source in every case.
void TZDBVariant::Assign(const TZDBVariant& source, bool copy) {
    if (&source == this) return;
    if (copy && source.data_ && source.size_ > 0) {
        int32_t size;
        void* block = newBlock(source.data_, size_t(source.size_), 0, size);
        adopt(block, size);
    } else if (copy || !source.data_) {
        freeData();
    } else {
        freeData();
        data_ = source.data_;
        reference_ = 1;
    }
    type_ = source.type_;
    size_ = source.size_;
    null_ = source.null_;
}

// copyMode 0 refers to buffer without owning it; any other mode copies, reusing the owned block
// when the sizes match exactly. The value ends up non-NULL even with no buffer.
void TZDBVariant::SetData(const void* buffer, int32_t size, int copyMode, TZDBBaseDataType dataType) {
    if (copyMode == 0) {
        freeData();
        data_ = const_cast<void*>(buffer);
        reference_ = data_ ? 1 : 0;
        size_ = size;
    } else if (data_ && !reference_ && size_ == size && size > 0) {
        std::memmove(data_, buffer, size_t(size));
    } else if (buffer && size > 0) {
        int32_t n;
        void* block = newBlock(buffer, size_t(size), 0, n);
        adopt(block, n);
    } else {
        freeData();
    }
    type_ = dataType;
    null_ = 0;
}

// A bufferSize of -1 skips the size check. String data shorter than two bytes returns false
// without copying, as NULL does.
bool TZDBVariant::GetData(void* buffer, int32_t bufferSize) const {
    if (IsNull()) return false;
    if (bufferSize != -1 && size_ > bufferSize) throw EZDBException(20056, "Buffer size exceeded");
    if (IsStringBaseType(type_) && size_ < 2) return false;
    std::memcpy(buffer, data_, size_t(std::max(size_, 0)));
    return true;
}

void TZDBVariant::SetAsType(const void* value, TZDBBaseDataType t) {
    // 1. Same fixed-size type over an owned block: overwrite in place.
    if (type_ == t && data_ && !reference_ && isFixedScalar(t) && size_ == GetDataTypeSize(t, 0)) {
        std::memcpy(data_, value, size_t(size_));
        null_ = 0;
        return;
    }
    // 2. The old data goes; an untyped value takes t.
    freeData();
    null_ = 1;
    // Because an untyped value takes t here, a bdtNone variant never goes down the conversion path
    // below.
    if (type_ == bdtNone) type_ = t;
    // 3. An empty text makes the value NULL.
    const void* src = value;
    int32_t srcSize = 0;
    if (isAnsiKind(t)) {
        const std::string& s = *static_cast<const std::string*>(value);
        // A leading zero byte counts as empty, because the stored text ends at its first zero.
        if (s.empty() || s[0] == '\0') return;
        src = s.c_str();
        // srcSize counts the terminator for ConvertValue: "abc" gives 4, and a wide "ab" gives 6.
        srcSize = int32_t(std::min<size_t>(s.size() + 1, INT32_MAX));
    } else if (IsWideTextBaseType(t)) {
        const std::u16string& w = *static_cast<const std::u16string*>(value);
        if (w.empty()) return;
        src = w.c_str();
        srcSize = int32_t(std::min<size_t>((w.size() + 1) * 2, INT32_MAX));
    } else {
        srcSize = GetDataTypeSize(t, 0);
    }
    int32_t size;
    void* block;
    if (type_ != t) {
        // 4. Converted into the value's own type.
        block = ConvertValue(src, srcSize, t, size, type_);
    } else if (isAnsiKind(t)) {
        // 5. Same type: strings and BLOBs keep their terminator, a memo holds its characters.
        const std::string& s = *static_cast<const std::string*>(value);
        block = newBlock(s.data(), s.size(), t == bdtMemo ? 0 : 1, size);
    } else if (IsWideTextBaseType(t)) {
        const std::u16string& w = *static_cast<const std::u16string*>(value);
        block = newBlock(w.data(), w.size() * 2, t == bdtWideMemo ? 0 : 2, size);
    } else {
        CopyValueToNewBlock(t, value, block, size);
    }
    data_ = block;
    size_ = size;
    null_ = 0;
}

void TZDBVariant::GetAsType(void* value, TZDBBaseDataType t) const {
    // A NULL read as text gives an empty string; reading it as any other type raises.
    if (IsNull()) {
        if (isAnsiKind(t))
            static_cast<std::string*>(value)->clear();
        else if (IsWideTextBaseType(t))
            static_cast<std::u16string*>(value)->clear();
        else
            raiseNull();
        return;
    }
    if (type_ == t || (type_ == bdtBlob && IsAnsiStringBaseType(t))) {
        if (type_ == bdtBlob) {
            // A BLOB read as text: all its bytes but the last (its terminator).
            static_cast<std::string*>(value)->assign(static_cast<const char*>(data_),
                                                     size_t(std::max(size_ - 1, 0)));
        } else if (isAnsiKind(t)) {
            *static_cast<std::string*>(value) = ansiChars(data_, size_);
        } else if (IsWideTextBaseType(t)) {
            *static_cast<std::u16string*>(value) = wideChars(data_, size_);
        } else {
            // Variable byte types copy all their bytes; fixed types copy their type size, or less
            // if the stored block is shorter.
            int32_t n = std::min(size_, t == bdtBytes || t == bdtVarBytes ? size_ : GetDataTypeSize(t, 0));
            std::memcpy(value, data_, size_t(std::max(n, 0)));
        }
        return;
    }
    // Other type pairs are converted. c.Form tells whether the result is fixed bytes, ANSI text or
    // wide text, and value must point at the matching C++ type.
    TZDBConverted c;
    ConvertValueTo(data_, size_, type_, t, c);
    switch (c.Form) {
    case TZDBConverted::kFixed:
        std::memcpy(value, c.Fixed, size_t(c.FixedSize));
        break;
    case TZDBConverted::kAnsi:
        *static_cast<std::string*>(value) = std::move(c.Text);
        break;
    case TZDBConverted::kWide:
        *static_cast<std::u16string*>(value) = std::move(c.WideText);
        break;
    }
}

std::string TZDBVariant::GetAsString() const {
    std::string s;
    GetAsType(&s, bdtString);
    return s;
}

std::u16string TZDBVariant::GetAsWideString() const {
    std::u16string s;
    GetAsType(&s, bdtWideString);
    return s;
}

long double TZDBVariant::GetAsExtended() const {
    long double v = 0;
    GetAsType(&v, bdtExtended);
    return v;
}

void TZDBVariant::SetAsExtended(long double v) {
    SetAsType(&v, bdtExtended);
}

plat::Variant TZDBVariant::GetAsVariant() const {
    if (IsNull()) return plat::Variant::Null();
    switch (type_) {
    case bdtFixedChar:
    case bdtString:
    case bdtBlob:
        return plat::Variant::FromString(GetAsString());
    case bdtFixedWideChar:
    case bdtWideString:
        return plat::Variant::FromWideString(GetAsWideString());
    case bdtInt8:
    case bdtInt16:
    case bdtInt32:
    case bdtUInt8:
    case bdtUInt16:
    case bdtUInt32:
        // Integer types up to 32 bits are cut to 32 bits, so UInt32 4294967295 comes out as -1.
        return plat::Variant::FromInt(plat::varInteger, int32_t(uint32_t(LoadStoredInteger(data_, type_))));
    case bdtSingle:
    case bdtDouble:
    case bdtExtended:
    case bdtCurrency:
        return plat::Variant::FromDouble(double(loadFloat(data_, type_)));
    case bdtDate:
        return plat::Variant::FromDouble(GetAsDate());
    case bdtTime:
        return plat::Variant::FromDouble(GetAsTime());
    case bdtTimeStamp:
        return plat::Variant::FromDate(GetAsTimeStamp());
    case bdtBoolean:
        return plat::Variant::FromBoolean(GetAsBoolean());
    default:
        throw EZDBException::CreateFmt(30114, "Unsupported Variant Type %s", {BaseTypeToName(type_)});
    }
}

void TZDBVariant::SetAsVariant(const plat::Variant& v) {
    uint16_t vt = v.VType();
    switch (vt) {
    case plat::varEmpty:
    case plat::varNull:
        // Empty and null variants make this value NULL but keep its type.
        Clear(type_);
        return;
    case plat::varSmallint:
        SetAsSmallInt(int16_t(v.IntValue()));
        return;
    case plat::varInteger:
        SetAsInteger(int32_t(v.IntValue()));
        return;
    case plat::varSingle:
        SetAsSingle(float(v.DoubleValue()));
        return;
    case plat::varDouble:
        SetAsDouble(v.DoubleValue());
        return;
    case plat::varCurrency:
        // The currency's integer value is scaled down by 10000, so 12345 becomes 1.2345.
        SetAsCurrency(double(v.IntValue()) / 10000.0);
        return;
    case plat::varDate:
        SetAsTimeStamp(v.DoubleValue());
        return;
    case plat::varOleStr:
        SetAsWideString(v.WideValue());
        return;
    case plat::varBoolean:
        SetAsBoolean(v.BoolValue());
        return;
    case plat::varByte:
        SetAsByte(uint8_t(v.IntValue()));
        return;
    case plat::varString:
        SetAsString(v.StrValue());
        return;
    default:
        throw EZDBException::CreateFmt(30113, "Unsupported Variant Type %s", {std::to_string(vt)});
    }
}

void TZDBVariant::Cast(TZDBBaseDataType newType) {
    if (type_ == newType) return;
    if (IsNull()) {
        Clear(newType);
        return;
    }
    int32_t size;
    void* block;
    if (type_ == bdtMemo && newType == bdtString) {
        // A memo becomes a string by gaining its terminator.
        std::string_view chars = ansiChars(data_, size_);
        block = newBlock(chars.data(), chars.size(), 1, size);
    } else {
        // adopt frees the old data only after the conversion has read it.
        block = ConvertValue(data_, size_, type_, size, newType);
    }
    adopt(block, size);
    type_ = newType;
    null_ = 0;
}

// Sizes include the terminator, so an ANSI "abc" of size 4 gives 3 and a wide "ab" of size 6 gives
// 2. NULL values and non-strings give -1.
int32_t TZDBVariant::GetStringLength() const {
    if (IsNull() || !IsStringBaseType(type_)) return -1;
    return IsWideStringBaseType(type_) ? size_ / 2 - 1 : size_ - 1;
}

uint8_t TZDBVariant::Compare(const TZDBVariant& other, bool rawResult, bool partial,
                             bool caseInsensitive) const {
    // A partial comparison limits both sides to the shorter string length; if either side is not a
    // string, the minimum is -1.
    int32_t length = partial ? std::min(GetStringLength(), other.GetStringLength()) : -1;
    uint8_t r = CompareValuesSized(data_, size_, type_, IsNull(), other.data_, other.size_, other.type_,
                                   other.IsNull(), caseInsensitive, length);
    return rawResult ? r : NullsFirstOrder(r);
}

void TZDBVariant::Negate() {
    if (IsNull()) return;
    switch (type_) {
    case bdtInt8:
    case bdtUInt8: {
        // Integers negate in their own width and wrap around: Int8 -128 stays -128, and UInt8 1
        // becomes 255.
        uint8_t v = uint8_t(0u - LoadUnaligned<uint8_t>(data_));
        SetAsType(&v, type_);
        return;
    }
    case bdtInt16:
    case bdtUInt16: {
        uint16_t v = uint16_t(0u - LoadUnaligned<uint16_t>(data_));
        SetAsType(&v, type_);
        return;
    }
    case bdtInt32:
    case bdtUInt32:
    case bdtDate: {
        uint32_t v = 0u - LoadUnaligned<uint32_t>(data_);
        SetAsType(&v, type_);
        return;
    }
    case bdtInt64: {
        uint64_t v = uint64_t(0) - LoadUnaligned<uint64_t>(data_);
        SetAsType(&v, type_);
        return;
    }
    case bdtSingle: {
        float v = -LoadUnaligned<float>(data_);
        SetAsType(&v, type_);
        return;
    }
    case bdtDouble:
    case bdtCurrency: {
        double v = -LoadUnaligned<double>(data_);
        SetAsType(&v, type_);
        return;
    }
    case bdtExtended: {
        long double v = -LoadExtended(data_);
        SetAsType(&v, type_);
        return;
    }
    case bdtBoolean: {
        // Negating a logical value inverts it: any nonzero word becomes 0, and zero becomes
        // 0xFFFF.
        uint16_t v = LoadUnaligned<uint16_t>(data_) != 0 ? 0 : 0xFFFF;
        SetAsType(&v, type_);
        return;
    }
    default:
        throw EZDBException::CreateFmt(30123, "Cannot invert value with not numeric type '%s'",
                                       {BaseTypeToName(type_)});
    }
}

void TZDBVariant::Add(const TZDBVariant& other) {
    // A NULL right operand makes a non-string NULL but leaves a string unchanged. A NULL string
    // takes a copy of the right operand, and a NULL non-string stays NULL. So NULL acts as empty
    // text in concatenation but spreads through arithmetic.
    if (other.IsNull()) {
        if (!IsString()) Clear(type_);
        return;
    }
    if (IsNull()) {
        if (IsString()) Assign(other, true);
        return;
    }
    binaryOp(other, '+');
}

void TZDBVariant::Multiply(const TZDBVariant& other) {
    if (IsNull() || other.IsNull()) {
        Clear(type_);
        return;
    }
    binaryOp(other, '*');
}

void TZDBVariant::Divide(const TZDBVariant& other) {
    if (IsNull() || other.IsNull()) {
        Clear(type_);
        return;
    }
    binaryOp(other, '/');
}

void TZDBVariant::binaryOp(const TZDBVariant& other, char op) {
    // Only fixed-size numeric, date, time and logical results are computed, and '+' also
    // concatenates strings; any other result type raises with a per-operator code.
    TZDBBaseDataType r = GetResultDataType(type_, other.type_, false);
    const bool supported = isFixedScalar(r) || (op == '+' && IsStringBaseType(r));
    if (!supported) {
        int code = op == '+' ? 30124 : op == '*' ? 30126 : 30127;
        char opText[2] = {op, 0};
        throw EZDBException::CreateFmt(code, "Not numeric argument in numeric operator '%s'", {opText});
    }
    // The right operand in the result type, read before this value changes (it may be the
    // same object).
    TZDBConverted rc;
    const void* rp = other.data_;
    int32_t rsize = other.size_;
    bool rightConverted = other.type_ != r;
    // Text already of the result's width is used as it stands, so only numbers and text of the
    // other width are converted.
    if (rightConverted && !(IsAnsiStringBaseType(r) && IsAnsiStringBaseType(other.type_)) &&
        !(IsWideStringBaseType(r) && IsWideStringBaseType(other.type_))) {
        ConvertValueTo(other.data_, other.size_, other.type_, r, rc);
        // Only a fixed-size conversion replaces the pointer; a text result is taken from rc.Text
        // or rc.WideText below.
        if (rc.Form == TZDBConverted::kFixed) {
            rp = rc.Fixed;
            rsize = rc.FixedSize;
        }
    } else {
        rightConverted = false;
    }
    if (IsStringBaseType(r)) {
        bool wide = IsWideStringBaseType(r);
        if (!wide) {
            std::string rs = rightConverted ? rc.Text : std::string(ansiChars(rp, rsize));
            Cast(r);
            std::string_view ls = ansiChars(data_, size_);
            std::string all;
            all.reserve(ls.size() + rs.size());
            all.append(ls).append(rs);
            int32_t size;
            // The joined text gets a one-byte terminator: "ab" + "cd" is stored as "abcd" and a
            // zero, size 5.
            void* block = newBlock(all.data(), all.size(), 1, size);
            adopt(block, size);
        } else {
            std::u16string rs = rightConverted ? rc.WideText : wideChars(rp, rsize);
            Cast(r);
            std::u16string all = wideChars(data_, size_) + rs;
            int32_t size;
            // Wide results get a two-byte terminator, so "ab" + "cd" takes 10 bytes.
            void* block = newBlock(all.data(), all.size() * 2, 2, size);
            adopt(block, size);
        }
        null_ = 0;
        return;
    }
    // Fixed-size result types: the right value is copied before this one is cast.
    unsigned char right[16] = {};
    // At most 16 bytes are kept; the zero-filled rest serves smaller types.
    std::memcpy(right, rp, size_t(std::min<int32_t>(std::max(rsize, 0), 16)));
    Cast(r);
    switch (r) {
    case bdtInt8:
    case bdtInt16:
    case bdtInt32:
    case bdtInt64:
    case bdtUInt8:
    case bdtUInt16:
    case bdtUInt32:
    case bdtDate:
    case bdtTime: {
        int64_t a = LoadStoredInteger(data_, r), b = LoadStoredInteger(right, r);
        // Narrow signed types divide in 32 bits, so -128 / -1 wraps instead of failing.
        int64_t v = intOp(a, b, op, r);
        unsigned char out[8];
        std::memcpy(out, &v, 8); // little-endian: the low bytes are the value in its width
        // SetAsType reads out in r's width, so an Int16 sum of 40000 is stored as -25536.
        SetAsType(out, r);
        return;
    }
    case bdtSingle: {
        float v = floatOp<float>(loadFloat(data_, r), loadFloat(right, r), op);
        SetAsType(&v, r);
        return;
    }
    case bdtDouble:
    case bdtCurrency: {
        double v = floatOp<double>(loadFloat(data_, r), loadFloat(right, r), op);
        SetAsType(&v, r);
        return;
    }
    case bdtExtended: {
        long double v = floatOp<long double>(LoadExtended(data_), LoadExtended(right), op);
        SetAsType(&v, r);
        return;
    }
    case bdtTimeStamp: {
        TZDBTimeStamp a = LoadUnaligned<TZDBTimeStamp>(data_), b = LoadUnaligned<TZDBTimeStamp>(right);
        TZDBTimeStamp v;
        // Day and millisecond parts are combined separately: {1, 86000000} + {0, 1000000} gives 1
        // day and 87000000 ms, carried to {2, 600000}.
        if (op == '+')
            v = carry(int64_t(a.Date) + b.Date, int64_t(a.Time) + b.Time);
        else if (op == '*')
            v = carry(int64_t(a.Date) * b.Date, int64_t(a.Time) * b.Time);
        else
            v = TZDBTimeStamp{int32_t(intOp(a.Date, b.Date, '/', bdtInt32)),
                              int32_t(intOp(a.Time, b.Time, '/', bdtInt32))};
        SetAsType(&v, r);
        return;
    }
    case bdtBoolean: {
        // Every operator on logical values gives OR: the result is true if either side is nonzero.
        uint16_t v =
            (LoadUnaligned<uint16_t>(data_) != 0 || LoadUnaligned<uint16_t>(right) != 0) ? 0xFFFF : 0;
        SetAsType(&v, r);
        return;
    }
    default:
        return;
    }
}

void TZDBVariant::SaveToStream(plat::TStream& stream) const {
    // The layout is a type byte and a null byte; a non-NULL value adds a four-byte little-endian
    // size and that many data bytes.
    uint8_t type = type_;
    WriteStreamChecked(&type, 1, stream, 10179);
    uint8_t isNull = IsNull() ? 1 : 0;
    WriteStreamChecked(&isNull, 1, stream, 10180);
    if (isNull) return;
    unsigned char size[4];
    for (int i = 0; i < 4; ++i)
        size[i] = uint8_t(uint32_t(size_) >> (8 * i));
    WriteStreamChecked(size, 4, stream, 10181);
    WriteStreamChecked(data_, size_, stream, 10182);
}

void TZDBVariant::LoadFromStream(plat::TStream& stream) {
    // Clearing first means a failed read leaves this value NULL and empty rather than holding its
    // old data.
    Clear(bdtNone);
    uint8_t type = bdtNone, isNull = 0;
    ReadStreamChecked(&type, 1, stream, 10183);
    // The type is kept even when the stored value is NULL.
    type_ = type;
    ReadStreamChecked(&isNull, 1, stream, 10184);
    if (isNull) return;
    unsigned char sizeBytes[4];
    ReadStreamChecked(sizeBytes, 4, stream, 10185);
    int32_t size = int32_t(uint32_t(sizeBytes[0]) | uint32_t(sizeBytes[1]) << 8 |
                           uint32_t(sizeBytes[2]) << 16 | uint32_t(sizeBytes[3]) << 24);
    // A size that the stream cannot hold is refused before any memory is taken for it.
    int64_t pos = stream.GetPosition(), total = stream.GetSize();
    if (size < 0 || int64_t(size) > total - pos)
        throw EZDBException::CreateFmt(
            10186,
            "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d",
            {pos, total, int64_t(size), 0});
    // A fixed-size type with another size would be read beyond its data later.
    if (isFixedScalar(type) && size != GetDataTypeSize(type, 0))
        throw EZDBException::CreateFmt(10185, "Invalid data size = %d for DataType '%s'",
                                       {size, BaseTypeToName(type)});
    null_ = 0;
    // A zero size loads as a non-NULL value with no data block.
    if (size == 0) return;
    void* block = MemoryManager.GetMem(size);
    // If the read fails, the block is freed here, because it is not yet attached to this variant.
    try {
        ReadStreamChecked(block, size, stream, 10186);
    } catch (...) {
        MemoryManager.FreeMem(block);
        throw;
    }
    data_ = block;
    size_ = size;
}

} // namespace zdb
