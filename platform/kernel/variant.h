#pragma once
// The host variant: one value of a dynamically chosen type, tagged with the class library's
// variant type code, plus arrays of such values (bounds per dimension).
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/kernel/exception.h"

namespace plat {

// A value that cannot be converted to the asked type:
// "Could not convert variant of type (%s) into type (%s)".
class EVariantError : public Exception {
public:
    using Exception::Exception;
};

// The class library's variant type codes.
enum VarType : uint16_t {
    varEmpty = 0x0000,
    varNull = 0x0001,
    varSmallint = 0x0002,
    varInteger = 0x0003,
    varSingle = 0x0004,
    varDouble = 0x0005,
    varCurrency = 0x0006, // 64-bit integer scaled by 10000
    varDate = 0x0007,     // TDateTime
    varOleStr = 0x0008,   // wide string
    varBoolean = 0x000B,
    varVariant = 0x000C, // element type of arrays of variants
    varShortInt = 0x0010,
    varByte = 0x0011,
    varWord = 0x0012,
    varLongWord = 0x0013,
    varInt64 = 0x0014,
    varString = 0x0100, // ANSI string
    varArray = 0x2000,  // or-ed with the element type
};

class Variant {
public:
    struct Bound {
        int Low;
        int High;
    };

    Variant() = default; // empty
    // Plain values convert implicitly, so that lists of key values read naturally
    // ({"host", 80}): varInteger, varInt64, varDouble, varBoolean, varString, varOleStr.
    Variant(int32_t v) : vtype_(varInteger), v_(int64_t(v)) {}
    Variant(int64_t v) : vtype_(varInt64), v_(v) {}
    Variant(double v) : vtype_(varDouble), v_(v) {}
    Variant(bool v) : vtype_(varBoolean), v_(v) {}
    Variant(const char* v) : vtype_(varString), v_(std::string(v)) {}
    Variant(std::string v) : vtype_(varString), v_(std::move(v)) {}
    Variant(std::u16string v) : vtype_(varOleStr), v_(std::move(v)) {}
    Variant(const void*) = delete; // no pointer becomes a boolean
    Variant(const Variant& o);
    Variant& operator=(const Variant& o);
    Variant(Variant&&) noexcept = default;
    Variant& operator=(Variant&&) noexcept = default;

    static Variant Null();
    // Integer kinds: varSmallint, varInteger, varShortInt, varByte, varWord, varLongWord, varInt64.
    static Variant FromInt(VarType type, int64_t v);
    static Variant FromSingle(float v);
    static Variant FromDouble(double v);
    static Variant FromCurrency(int64_t scaledBy10000);
    static Variant FromDate(double dateTime);
    static Variant FromBoolean(bool v);
    static Variant FromString(std::string v);
    static Variant FromWideString(std::u16string v);
    // An array with the given bounds per dimension; every element starts empty (element type
    // varVariant) or as a zero/empty value of the element type.
    static Variant CreateArray(const std::vector<Bound>& bounds, VarType elementType);
    // A one-dimensional array of variants with bounds 0..size-1 (the class library's VarArrayOf).
    static Variant ArrayOf(std::vector<Variant> items);

    uint16_t VType() const { return vtype_; }
    bool IsEmpty() const { return vtype_ == varEmpty; }
    bool IsNull() const { return vtype_ == varNull; }
    bool IsArray() const { return (vtype_ & varArray) != 0; }

    int64_t IntValue() const;                // integer kinds, varCurrency (scaled) and varBoolean (-1/0)
    double DoubleValue() const;              // varSingle, varDouble, varDate
    bool BoolValue() const;                  // varBoolean
    const std::string& StrValue() const;     // varString
    const std::u16string& WideValue() const; // varOleStr

    // Conversions with the class library's rules. Empty converts to 0, "", false; Null and
    // arrays raise EVariantError. Integers read as decimal text, booleans as "True"/"False"
    // (-1/0 as numbers), floating point with "." as separator, dates through DateTimeToStr.
    // Text converts to numbers by a whole-text parse; a floating point value converts to an
    // integer by rounding half to even; a value out of the target's range raises EVariantError.
    std::string AsString() const;
    std::u16string AsWideString() const; // Windows-1252 text widened
    int64_t AsInt64() const;
    int32_t AsInteger() const;
    double AsDouble() const; // varCurrency unscaled
    bool AsBoolean() const;  // text "True"/"False" in any case, else a number, nonzero is true
    double AsDateTime() const;

    // The class library's name of a variant type ("Integer", "String", "Array Variant").
    static std::string TypeName(uint16_t vtype);

    // Arrays. Indices are checked by the caller through DimCount and the bounds.
    int DimCount() const;
    Bound DimBound(int dim) const; // dim 0-based
    // nullptr when the index count or an index does not fit the array.
    const Variant* Element(const std::vector<int>& indices) const;
    Variant* Element(const std::vector<int>& indices);

    bool operator==(const Variant& o) const;

private:
    struct ArrayData {
        std::vector<Bound> bounds;
        std::vector<Variant> items;
    };
    uint16_t vtype_ = varEmpty;
    std::variant<std::monostate, int64_t, double, bool, std::string, std::u16string,
                 std::unique_ptr<ArrayData>>
        v_;
};

} // namespace plat
