/*
 * Implements the values and property lists that components use in a component stream. A TPropValue
 * pairs a kind tag with a variant whose alternatives several kinds share, and each accessor checks
 * the tag before reading, so a mismatch raises EFilerError "Invalid property value".
 * TPropertyList's helpers wrap typed getters and setters into TPropValue-based Get and Set
 * functions and attach the stored defaults that the writer compares against. Every name lookup
 * folds ASCII case and returns the first match.
 */
#include "platform/dataset/properties.h"

#include <climits>

#include "platform/dataset/component.h"
#include "platform/dataset/stringlist.h"
#include "platform/kernel/strings.h"

namespace plat {

namespace {

// Every accessor that meets the wrong kind raises through here; being [[noreturn]], it also lets
// AsVariant's default branch end without a return.
[[noreturn]] void invalidValue() {
    throw EFilerError("Invalid property value");
}

} // namespace

// The kind is kept beside the data because the variant alone cannot tell them apart: Float and
// Date both hold a double, and String, Ident and Binary all hold a std::string.
TPropValue::TPropValue(Kind kind, Data data) : kind_(kind), data_(std::move(data)) {}

TPropValue TPropValue::List(std::vector<TPropValue> v) {
    return TPropValue(Kind::List, std::move(v));
}

TPropValue TPropValue::Collection(std::vector<TPropItem> v) {
    return TPropValue(Kind::Collection, std::move(v));
}

// Each line becomes one String value; a list with no lines gives an empty List, which equals
// AddStrings's default, so it is not stored.
TPropValue TPropValue::Strings(const TStringList& lines) {
    std::vector<TPropValue> items;
    items.reserve(size_t(lines.Count()));
    for (int i = 0; i < lines.Count(); ++i)
        items.push_back(String(lines[i]));
    return List(std::move(items));
}

// Items() raises unless this is a List; lines go into a temporary first so that a non-String item
// raises before the caller's list is replaced.
void TPropValue::ToStrings(TStringList& lines) const {
    TStringList read;
    for (const TPropValue& v : Items()) {
        if (v.kind_ != Kind::String) invalidValue();
        read.Add(v.AsString());
    }
    lines = read;
}

// Arrays are refused before the type is looked at; any type code not listed, such as the smallint,
// word and 64-bit integer types, goes through AsInt64 and becomes an Integer.
TPropValue TPropValue::FromVariant(const Variant& v) {
    if (v.IsArray()) invalidValue();
    switch (v.VType()) {
    case varEmpty:
    case varNull:
        return TPropValue();
    case varBoolean:
        return Boolean(v.BoolValue());
    case varSingle:
    case varDouble:
    case varCurrency:
        return Float(v.AsDouble());
    case varDate:
        // The date's day count is taken as the raw double, so the value keeps its fraction of a
        // day.
        return Date(v.DoubleValue());
    case varOleStr:
        return WideString(v.WideValue());
    case varString:
        return String(v.StrValue());
    default:
        return Integer(v.AsInt64());
    }
}

// Binary, Ident, List and Collection have no variant form and reach the default branch, which
// raises.
Variant TPropValue::AsVariant() const {
    switch (kind_) {
    case Kind::Null:
        return Variant::Null();
    case Kind::Boolean:
        return Variant(AsBoolean());
    case Kind::Integer: {
        const std::int64_t i = AsInteger();
        // 5 gives a 32-bit variant; 3000000000 exceeds INT32_MAX and stays 64-bit.
        if (i >= INT32_MIN && i <= INT32_MAX) return Variant(std::int32_t(i));
        return Variant(i);
    }
    case Kind::Float:
        return Variant(AsFloat());
    case Kind::Date:
        // A Date goes back through FromDate so the variant is a date rather than a plain double;
        // AsFloat accepts the Date kind.
        return Variant::FromDate(AsFloat());
    case Kind::String:
        return Variant(AsString());
    case Kind::WideString:
        return Variant(AsWideString());
    default:
        invalidValue();
    }
}

bool TPropValue::AsBoolean() const {
    if (kind_ != Kind::Boolean) invalidValue();
    return std::get<bool>(data_);
}

std::int64_t TPropValue::AsInteger() const {
    if (kind_ != Kind::Integer) invalidValue();
    return std::get<std::int64_t>(data_);
}

double TPropValue::AsFloat() const {
    // An Integer widens to double, so an integer read from a stream can feed a float property;
    // Float and Date read the stored double.
    if (kind_ == Kind::Integer) return double(std::get<std::int64_t>(data_));
    if (kind_ != Kind::Float && kind_ != Kind::Date) invalidValue();
    return std::get<double>(data_);
}

const std::string& TPropValue::AsString() const {
    // Ident and Binary share the string alternative, so references and byte blocks are read
    // through AsString as well.
    if (kind_ != Kind::String && kind_ != Kind::Ident && kind_ != Kind::Binary) invalidValue();
    return std::get<std::string>(data_);
}

const std::u16string& TPropValue::AsWideString() const {
    if (kind_ != Kind::WideString) invalidValue();
    return std::get<std::u16string>(data_);
}

const std::vector<TPropValue>& TPropValue::Items() const {
    if (kind_ != Kind::List) invalidValue();
    return std::get<std::vector<TPropValue>>(data_);
}

const std::vector<TPropItem>& TPropValue::ItemsOf() const {
    if (kind_ != Kind::Collection) invalidValue();
    return std::get<std::vector<TPropItem>>(data_);
}

// Both the kind and the data must match: Float 1.0 and Date 1.0 hold equal doubles yet differ, and
// storedValue relies on this when comparing with a default or an ancestor.
bool TPropValue::operator==(const TPropValue& o) const {
    return kind_ == o.kind_ && data_ == o.data_;
}

const TPropValue* TPropItem::Find(std::string_view name) const {
    for (const auto& [n, v] : Props)
        if (SameText(n, name)) return &v;
    return nullptr;
}

// The typed getter and setter move into lambdas that wrap and unwrap TPropValue; Set goes through
// AsBoolean, so a stream value of another kind raises, and an empty def leaves Default unset so
// every value is stored.
void TPropertyList::AddBoolean(std::string name, std::function<bool()> get, std::function<void(bool)> set,
                               std::optional<bool> def, std::function<bool()> stored) {
    TPropertyInfo info;
    info.Name = std::move(name);
    info.Get = [get = std::move(get)] { return TPropValue::Boolean(get()); };
    info.Set = [set = std::move(set)](const TPropValue& v) { set(v.AsBoolean()); };
    if (def) info.Default = TPropValue::Boolean(*def);
    info.Stored = std::move(stored);
    Add(std::move(info));
}

void TPropertyList::AddInteger(std::string name, std::function<std::int64_t()> get,
                               std::function<void(std::int64_t)> set, std::optional<std::int64_t> def,
                               std::function<bool()> stored) {
    TPropertyInfo info;
    info.Name = std::move(name);
    info.Get = [get = std::move(get)] { return TPropValue::Integer(get()); };
    // AsInteger accepts only the Integer kind, so a Float read from the stream for this property
    // raises.
    info.Set = [set = std::move(set)](const TPropValue& v) { set(v.AsInteger()); };
    if (def) info.Default = TPropValue::Integer(*def);
    info.Stored = std::move(stored);
    Add(std::move(info));
}

void TPropertyList::AddString(std::string name, std::function<std::string()> get,
                              std::function<void(const std::string&)> set, std::function<bool()> stored) {
    TPropertyInfo info;
    info.Name = std::move(name);
    info.Get = [get = std::move(get)] { return TPropValue::String(get()); };
    info.Set = [set = std::move(set)](const TPropValue& v) {
        // The kind is checked here because AsString alone would also accept Ident and Binary
        // values.
        if (v.GetKind() != TPropValue::Kind::String) throw EFilerError("Invalid property value");
        set(v.AsString());
    };
    // With the empty string as default, an empty value is never written.
    info.Default = TPropValue::String("");
    info.Stored = std::move(stored);
    Add(std::move(info));
}

void TPropertyList::AddStrings(std::string name, std::function<const TStringList&()> get,
                               std::function<void(const TStringList&)> set) {
    TPropertyInfo info;
    info.Name = std::move(name);
    info.Get = [get] { return TPropValue::Strings(get()); };
    // The stream value is converted into a fresh list first, so the setter only ever receives a
    // complete list.
    info.Set = [set = std::move(set)](const TPropValue& v) {
        TStringList lines;
        v.ToStrings(lines);
        set(lines);
    };
    // An empty List default: a list without lines compares equal to it and is skipped.
    info.Default = TPropValue::List({});
    Add(std::move(info));
}

// No Set is given; the reader sees SetReference and defers the value as a fixup, and a null
// component gives Null, which equals the Null default and so is not stored.
void TPropertyList::AddReference(std::string name, std::function<TComponent*()> get,
                                 std::function<void(TComponent*)> set) {
    TPropertyInfo info;
    info.Name = std::move(name);
    info.Get = [get = std::move(get)] {
        TComponent* c = get();
        // A component is written by its name as an Ident; WriteComponent refuses an empty one.
        return c ? TPropValue::Ident(c->Name()) : TPropValue();
    };
    info.Default = TPropValue();
    info.SetReference = std::move(set);
    Add(std::move(info));
}

// Linear search; the first property of that name wins.
const TPropertyInfo* TPropertyList::Find(std::string_view name) const {
    for (const TPropertyInfo& info : items_)
        if (SameText(info.Name, name)) return &info;
    return nullptr;
}

} // namespace plat
