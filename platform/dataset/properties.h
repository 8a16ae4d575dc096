#pragma once
// What a component keeps of itself in a component stream (see streaming.h): its stored
// properties, each with a reader and a writer, a stored default and a "stored only when"
// rule, and the properties of its own it defines for the stream (a property read and written
// by its own procedures, or a block of bytes).
//
// A property is stored when its rule holds (no rule: always) and its value differs from the
// stored default (no default: any value), or, when the stream is written against an ancestor
// (a component the stream's reader starts from), when its value differs from the ancestor's.
// References to other components are kept by name and set when the whole stream is read.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/kernel/stream.h"
#include "platform/kernel/variant.h"

namespace plat {

class TComponent;
class TStringList;

// A component stream that cannot be written or read: a malformed or truncated stream, an
// unknown class or property, a value of the wrong kind, a reference that names no component.
class EFilerError : public Exception {
public:
    using Exception::Exception;
};

class TReader;
class TWriter;
class TPropItem;

// One value of a component stream.
class TPropValue {
public:
    enum class Kind : std::uint8_t {
        Null, // no value (a variant's Null)
        Boolean,
        Integer,    // 64-bit
        Float,      // double
        Date,       // a date-time (days since 1899-12-30)
        String,     // ANSI text
        WideString, // UTF-16 text
        Binary,     // bytes
        Ident,      // a name: a component reference, a set member, an enumeration value
        List,       // values in order (the lines of a string list, the members of a set)
        Collection, // items, each with properties of its own (definitions, parameters)
    };

    TPropValue() = default; // Null
    static TPropValue Boolean(bool v);
    static TPropValue Integer(std::int64_t v);
    static TPropValue Float(double v);
    static TPropValue Date(double v);
    static TPropValue String(std::string v);
    static TPropValue WideString(std::u16string v);
    static TPropValue Binary(std::string v);
    static TPropValue Ident(std::string v);
    static TPropValue List(std::vector<TPropValue> v);
    static TPropValue Collection(std::vector<TPropItem> v);
    // The lines of a string list; and back.
    static TPropValue Strings(const TStringList& lines);
    void ToStrings(TStringList& lines) const;
    // A variant of a simple type (Empty and Null: Null; integers, doubles and currency,
    // dates, booleans, strings, wide strings); "Invalid property value" for arrays. AsVariant
    // gives a Null value as Null, Integer as a 32-bit integer when it fits, else a 64-bit one.
    static TPropValue FromVariant(const Variant& v);
    Variant AsVariant() const;

    Kind GetKind() const { return kind_; }
    bool IsNull() const { return kind_ == Kind::Null; }
    // Each raises EFilerError "Invalid property value" for a value of another kind.
    bool AsBoolean() const;
    std::int64_t AsInteger() const;
    double AsFloat() const;              // Float, Date or Integer
    const std::string& AsString() const; // String, Ident or Binary
    const std::u16string& AsWideString() const;
    const std::vector<TPropValue>& Items() const;  // List
    const std::vector<TPropItem>& ItemsOf() const; // Collection

    bool operator==(const TPropValue& o) const;

private:
    using Data = std::variant<std::monostate, bool, std::int64_t, double, std::string, std::u16string,
                              std::vector<TPropValue>, std::vector<TPropItem>>;
    TPropValue(Kind kind, Data data);
    Kind kind_ = Kind::Null;
    Data data_;
};

// One item of a collection: its properties in order.
class TPropItem {
public:
    std::vector<std::pair<std::string, TPropValue>> Props;
    void Add(std::string name, TPropValue value) { Props.emplace_back(std::move(name), std::move(value)); }
    // The value of the property of that name (ASCII case folding), or nullptr.
    const TPropValue* Find(std::string_view name) const;
    bool operator==(const TPropItem& o) const { return Props == o.Props; }
};

// Defined once TPropItem is complete: building the value's variant needs every alternative's
// type whole.
inline TPropValue TPropValue::Boolean(bool v) {
    return TPropValue(Kind::Boolean, v);
}
inline TPropValue TPropValue::Integer(std::int64_t v) {
    return TPropValue(Kind::Integer, v);
}
inline TPropValue TPropValue::Float(double v) {
    return TPropValue(Kind::Float, v);
}
inline TPropValue TPropValue::Date(double v) {
    return TPropValue(Kind::Date, v);
}
inline TPropValue TPropValue::String(std::string v) {
    return TPropValue(Kind::String, std::move(v));
}
inline TPropValue TPropValue::WideString(std::u16string v) {
    return TPropValue(Kind::WideString, std::move(v));
}
inline TPropValue TPropValue::Binary(std::string v) {
    return TPropValue(Kind::Binary, std::move(v));
}
inline TPropValue TPropValue::Ident(std::string v) {
    return TPropValue(Kind::Ident, std::move(v));
}

// The stored properties of a component, in the order they are written.
struct TPropertyInfo {
    std::string Name;
    std::function<TPropValue()> Get;
    // Sets a value read from a stream (raises for a value of the wrong kind).
    std::function<void(const TPropValue&)> Set;
    std::optional<TPropValue> Default; // the stored default; none: every value is stored
    std::function<bool()> Stored;      // "stored only when"; empty: always
    // A reference: Get gives the name of the component referred to (Null for none), and
    // SetReference receives the component of that name once the stream is read.
    std::function<void(TComponent*)> SetReference;
};

class TPropertyList {
public:
    void Add(TPropertyInfo info) { items_.push_back(std::move(info)); }
    void AddBoolean(std::string name, std::function<bool()> get, std::function<void(bool)> set,
                    std::optional<bool> def, std::function<bool()> stored = {});
    void AddInteger(std::string name, std::function<std::int64_t()> get,
                    std::function<void(std::int64_t)> set, std::optional<std::int64_t> def,
                    std::function<bool()> stored = {});
    // Stored default: the empty string.
    void AddString(std::string name, std::function<std::string()> get,
                   std::function<void(const std::string&)> set, std::function<bool()> stored = {});
    // Stored when it has lines.
    void AddStrings(std::string name, std::function<const TStringList&()> get,
                    std::function<void(const TStringList&)> set);
    // Stored when it refers to a component; the component is written by its name.
    void AddReference(std::string name, std::function<TComponent*()> get,
                      std::function<void(TComponent*)> set);

    const std::vector<TPropertyInfo>& Items() const { return items_; }
    const TPropertyInfo* Find(std::string_view name) const; // ASCII case folding

private:
    std::vector<TPropertyInfo> items_;
};

// What a component's DefineProperties is given: a reader or a writer of the stream.
class TFiler {
public:
    virtual ~TFiler() = default;
    // The component the stream is written against (nullptr: none); always nullptr when read.
    TComponent* Ancestor() const { return ancestor_; }
    // A property of the component's own: the writer calls writeProc when hasData; the reader
    // calls readProc when the stream holds the property.
    virtual void DefineProperty(const std::string& name, std::function<void(TReader&)> readProc,
                                std::function<void(TWriter&)> writeProc, bool hasData) = 0;
    // A block of bytes: writeProc writes it into a stream; readProc reads it from one that
    // holds just the block.
    virtual void DefineBinaryProperty(const std::string& name, std::function<void(TStream&)> readProc,
                                      std::function<void(TStream&)> writeProc, bool hasData) = 0;

protected:
    TComponent* ancestor_ = nullptr;
};

} // namespace plat
