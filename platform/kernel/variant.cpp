/*
 * Implements a tagged dynamic value: vtype_ holds the type code and v_ holds the payload in one of
 * a few storage kinds. All integer codes and currency share int64_t; single, double and date share
 * double; arrays own an ArrayData of bounds plus a flat element vector. Factories set the code and
 * normalise the payload, the typed accessors read a storage kind whatever the code, and the As
 * conversions dispatch on the code and raise EVariantError through castError. Copying clones
 * arrays in depth, since the unique_ptr alternative cannot be copied.
 */
#include "platform/kernel/variant.h"

#include <cmath>
#include <stdexcept>

#include "platform/kernel/datetime.h"
#include "platform/kernel/strings.h"

namespace plat {

Variant::Variant(const Variant& o) : vtype_(o.vtype_) {
    // An array is cloned through ArrayData's copy, which copies each nested Variant with this same
    // constructor.
    if (auto a = std::get_if<std::unique_ptr<ArrayData>>(&o.v_))
        v_ = std::make_unique<ArrayData>(**a);
    else
        std::visit(
            [this](const auto& x) {
                // Every other alternative is assigned as is; the constexpr guard keeps a copy
                // assignment of the unique_ptr alternative from being compiled.
                if constexpr (!std::is_same_v<std::decay_t<decltype(x)>, std::unique_ptr<ArrayData>>) v_ = x;
            },
            o.v_);
}

Variant& Variant::operator=(const Variant& o) {
    if (this != &o) {
        // Copy first, then move: if the copy throws, *this is left untouched.
        Variant copy(o);
        *this = std::move(copy);
    }
    return *this;
}

Variant Variant::Null() {
    Variant r;
    r.vtype_ = varNull;
    return r;
}

Variant Variant::FromInt(VarType type, int64_t v) {
    switch (type) {
    case varSmallint:
        // The value is cut to the type's width and stored widened again. For example, 300 as
        // varByte becomes 44, and 40000 as varSmallint becomes -25536.
        v = int16_t(v);
        break;
    case varInteger:
        v = int32_t(v);
        break;
    case varShortInt:
        v = int8_t(v);
        break;
    case varByte:
        v = uint8_t(v);
        break;
    case varWord:
        v = uint16_t(v);
        break;
    case varLongWord:
        v = uint32_t(v);
        break;
    case varInt64:
        break;
    default:
        // Codes that are not integers are rejected here; CreateArray relies on this for element
        // types it does not list.
        throw std::invalid_argument("Variant::FromInt: not an integer type");
    }
    Variant r;
    r.vtype_ = type;
    r.v_ = v;
    return r;
}

Variant Variant::FromSingle(float v) {
    Variant r;
    r.vtype_ = varSingle;
    // Stored as double, so Single shares storage with Double and Date; only the code tells them
    // apart.
    r.v_ = double(v);
    return r;
}

Variant Variant::FromDouble(double v) {
    Variant r;
    r.vtype_ = varDouble;
    r.v_ = v;
    return r;
}

Variant Variant::FromCurrency(int64_t scaledBy10000) {
    Variant r;
    r.vtype_ = varCurrency;
    // For example, 12.5 is passed as 125000.
    r.v_ = scaledBy10000;
    return r;
}

Variant Variant::FromDate(double dateTime) {
    Variant r;
    r.vtype_ = varDate;
    r.v_ = dateTime;
    return r;
}

Variant Variant::FromBoolean(bool v) {
    Variant r;
    r.vtype_ = varBoolean;
    r.v_ = v;
    return r;
}

Variant Variant::FromString(std::string v) {
    Variant r;
    r.vtype_ = varString;
    r.v_ = std::move(v);
    return r;
}

Variant Variant::FromWideString(std::u16string v) {
    Variant r;
    r.vtype_ = varOleStr;
    r.v_ = std::move(v);
    return r;
}

Variant Variant::CreateArray(const std::vector<Bound>& bounds, VarType elementType) {
    auto data = std::make_unique<ArrayData>();
    data->bounds = bounds;
    size_t count = 1;
    for (const Bound& b : bounds)
        count *= b.High >= b.Low ? size_t(int64_t(b.High) - b.Low + 1) : 0;
    Variant init;
    switch (elementType) {
    case varVariant:
        break;
    case varSingle:
        init = FromSingle(0);
        break;
    case varDouble:
        init = FromDouble(0);
        break;
    case varCurrency:
        init = FromCurrency(0);
        break;
    case varDate:
        init = FromDate(0);
        break;
    case varBoolean:
        init = FromBoolean(false);
        break;
    case varString:
        init = FromString({});
        break;
    case varOleStr:
        init = FromWideString({});
        break;
    default:
        // Integer element types get a typed zero; any code FromInt does not accept makes it throw
        // std::invalid_argument.
        init = FromInt(elementType, 0);
        break;
    }
    data->items.assign(count, init);
    Variant r;
    // The array flag is or-ed onto the element type; for example, varArray | varDouble gives
    // 0x2005.
    r.vtype_ = uint16_t(varArray | elementType);
    r.v_ = std::move(data);
    return r;
}

int64_t Variant::IntValue() const {
    // A boolean reads as -1 for true, the class library's numeric truth value.
    if (auto b = std::get_if<bool>(&v_)) return *b ? -1 : 0;
    if (auto i = std::get_if<int64_t>(&v_)) return *i;
    throw std::logic_error("Variant::IntValue: not an integer");
}

double Variant::DoubleValue() const {
    if (auto d = std::get_if<double>(&v_)) return *d;
    throw std::logic_error("Variant::DoubleValue: not a floating point value");
}

bool Variant::BoolValue() const {
    if (auto b = std::get_if<bool>(&v_)) return *b;
    throw std::logic_error("Variant::BoolValue: not a boolean");
}

const std::string& Variant::StrValue() const {
    if (auto s = std::get_if<std::string>(&v_)) return *s;
    throw std::logic_error("Variant::StrValue: not a string");
}

const std::u16string& Variant::WideValue() const {
    if (auto s = std::get_if<std::u16string>(&v_)) return *s;
    throw std::logic_error("Variant::WideValue: not a wide string");
}

Variant Variant::ArrayOf(std::vector<Variant> items) {
    auto data = std::make_unique<ArrayData>();
    // An empty list gets bounds 0..-1, for which Element finds no valid index.
    data->bounds = {{0, int(items.size()) - 1}};
    data->items = std::move(items);
    Variant r;
    r.vtype_ = uint16_t(varArray | varVariant);
    r.v_ = std::move(data);
    return r;
}

std::string Variant::TypeName(uint16_t vtype) {
    // The array flag is stripped and the rest is named recursively, so 0x200C reads "Array
    // Variant".
    if (vtype & varArray) return "Array " + TypeName(uint16_t(vtype & ~varArray));
    switch (vtype) {
    case varEmpty:
        return "Empty";
    case varNull:
        return "Null";
    case varSmallint:
        return "Smallint";
    case varInteger:
        return "Integer";
    case varSingle:
        return "Single";
    case varDouble:
        return "Double";
    case varCurrency:
        return "Currency";
    case varDate:
        return "Date";
    case varOleStr:
        return "OleStr";
    case varBoolean:
        return "Boolean";
    case varVariant:
        return "Variant";
    case varShortInt:
        return "ShortInt";
    case varByte:
        return "Byte";
    case varWord:
        return "Word";
    case varLongWord:
        return "LongWord";
    case varInt64:
        return "Int64";
    case varString:
        return "String";
    default:
        return "Unknown";
    }
}

namespace {

[[noreturn]] void castError(uint16_t from, uint16_t to) {
    throw EVariantError(Format("Could not convert variant of type (%s) into type (%s)",
                               {Variant::TypeName(from), Variant::TypeName(to)}));
}

bool isIntegerType(uint16_t t) {
    switch (t) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
        return true;
    default:
        return false;
    }
}

// Half to even, as the class library's Round; false when the result leaves int64.
bool roundToInt64(double d, int64_t& out) {
    // nearbyint follows the current rounding mode, which is to nearest even by default: 2.5 gives
    // 2 and 3.5 gives 4.
    double r = std::nearbyint(d);
    // NaN also fails this test, since every comparison with NaN is false. The upper end is
    // exclusive because 2^63 itself does not fit int64_t.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return false;
    out = int64_t(r);
    return true;
}

} // namespace

std::string Variant::AsString() const {
    if (vtype_ == varEmpty) return {};
    if (isIntegerType(vtype_)) return IntToStr(IntValue());
    switch (vtype_) {
    case varBoolean:
        return BoolValue() ? "True" : "False";
    case varSingle:
    case varDouble:
        return FloatToStr(DoubleValue());
    case varCurrency:
        // Currency is unscaled first, so 123450 prints as 12.345.
        return FloatToStr(double(IntValue()) / 10000.0);
    case varDate:
        return DateTimeToStr(DoubleValue());
    case varOleStr:
        return WideToAnsi(WideValue());
    case varString:
        return StrValue();
    default:
        // Null, arrays and unknown codes end up here.
        castError(vtype_, varString);
    }
}

std::u16string Variant::AsWideString() const {
    if (vtype_ == varOleStr) return WideValue();
    // Checked here so that the error names OleStr as the target, not the String of the AsString
    // call below.
    if (vtype_ == varNull || IsArray()) castError(vtype_, varOleStr);
    return AnsiToWide(AsString());
}

int64_t Variant::AsInt64() const {
    if (vtype_ == varEmpty) return 0;
    if (isIntegerType(vtype_) || vtype_ == varBoolean) return IntValue();
    int64_t r = 0;
    double d = 0;
    switch (vtype_) {
    case varSingle:
    case varDouble:
    case varDate:
        if (roundToInt64(DoubleValue(), r)) return r;
        break;
    case varCurrency:
        if (roundToInt64(double(IntValue()) / 10000.0, r)) return r;
        break;
    case varString:
    case varOleStr: {
        // The whole text is tried as an integer first, then as a float that is rounded, so "42"
        // gives 42 and "2.5" gives 2.
        std::string text = AsString();
        if (TryStrToInt64(text, r)) return r;
        if (TryStrToFloat(text, d) && roundToInt64(d, r)) return r;
        break;
    }
    default:
        break;
    }
    // Reached by Null, arrays, text that does not parse and floats outside the int64 range.
    castError(vtype_, varInt64);
}

int32_t Variant::AsInteger() const {
    int64_t v;
    try {
        v = AsInt64();
    } catch (const EVariantError&) {
        castError(vtype_, varInteger);
    }
    // For example, 3000000000 fits int64 but fails here.
    if (v < INT32_MIN || v > INT32_MAX) castError(vtype_, varInteger);
    return int32_t(v);
}

double Variant::AsDouble() const {
    if (vtype_ == varEmpty) return 0;
    if (isIntegerType(vtype_) || vtype_ == varBoolean) return double(IntValue());
    switch (vtype_) {
    case varSingle:
    case varDouble:
    case varDate:
        return DoubleValue();
    case varCurrency:
        return double(IntValue()) / 10000.0;
    case varString:
    case varOleStr: {
        double d = 0;
        // Only text that parses as a whole becomes a number; otherwise the error below names
        // Double.
        if (TryStrToFloat(AsString(), d)) return d;
        break;
    }
    default:
        break;
    }
    castError(vtype_, varDouble);
}

bool Variant::AsBoolean() const {
    if (vtype_ == varBoolean) return BoolValue();
    if (vtype_ == varString || vtype_ == varOleStr) {
        std::string text = AsString();
        if (SameText(text, "True")) return true;
        if (SameText(text, "False")) return false;
        double d = 0;
        // Numeric text is true when nonzero: "0.0" gives false and "-3" gives true.
        if (TryStrToFloat(text, d)) return d != 0;
        castError(vtype_, varBoolean);
    }
    if (vtype_ == varNull || IsArray()) castError(vtype_, varBoolean);
    // The remaining codes go through their numeric value, so Empty gives 0 and therefore false.
    return AsDouble() != 0;
}

double Variant::AsDateTime() const {
    // Text is not parsed as a date. Numbers, booleans and Empty pass through AsDouble, so Empty
    // gives 0.
    if (vtype_ == varString || vtype_ == varOleStr || vtype_ == varNull || IsArray())
        castError(vtype_, varDate);
    return AsDouble();
}

int Variant::DimCount() const {
    auto a = std::get_if<std::unique_ptr<ArrayData>>(&v_);
    // Scalars report 0 dimensions.
    return a ? int((*a)->bounds.size()) : 0;
}

Variant::Bound Variant::DimBound(int dim) const {
    auto a = std::get_if<std::unique_ptr<ArrayData>>(&v_);
    if (!a || dim < 0 || dim >= int((*a)->bounds.size())) throw std::out_of_range("Variant::DimBound");
    return (*a)->bounds[size_t(dim)];
}

const Variant* Variant::Element(const std::vector<int>& indices) const {
    auto a = std::get_if<std::unique_ptr<ArrayData>>(&v_);
    if (!a || indices.size() != (*a)->bounds.size()) return nullptr;
    const ArrayData& d = **a;
    size_t pos = 0;
    // For example, bounds 1..3 and 0..1 with indices 2,1 give pos = 0*3 + 1 = 1, then 1*2 + 1 = 3.
    for (size_t i = 0; i < indices.size(); ++i) { // first dimension varies slowest
        const Bound& b = d.bounds[i];
        if (indices[i] < b.Low || indices[i] > b.High) return nullptr;
        pos = pos * size_t(int64_t(b.High) - b.Low + 1) + size_t(int64_t(indices[i]) - b.Low);
    }
    return &d.items[pos];
}

Variant* Variant::Element(const std::vector<int>& indices) {
    // Shares the const lookup; casting the result back is sound because this object is itself
    // non-const.
    return const_cast<Variant*>(static_cast<const Variant*>(this)->Element(indices));
}

bool Variant::operator==(const Variant& o) const {
    // The same value under different codes is unequal, for example Integer 5 and Int64 5.
    if (vtype_ != o.vtype_ || v_.index() != o.v_.index()) return false;
    if (auto a = std::get_if<std::unique_ptr<ArrayData>>(&v_)) {
        const ArrayData& x = **a;
        const ArrayData& y = *std::get<std::unique_ptr<ArrayData>>(o.v_);
        if (x.bounds.size() != y.bounds.size()) return false;
        for (size_t i = 0; i < x.bounds.size(); ++i)
            if (x.bounds[i].Low != y.bounds[i].Low || x.bounds[i].High != y.bounds[i].High) return false;
        // Elements are compared with this same operator, recursively.
        return x.items == y.items;
    }
    // Arrays were handled above, so only scalar alternatives are compared here.
    return v_ == o.v_;
}

} // namespace plat
