#pragma once
// Parameters of a query's SQL text: named, typed values, created by parsing the text.
#include <string>
#include <string_view>
#include <vector>

#include "platform/dataset/dbcommon.h"
#include "platform/kernel/variant.h"

namespace plat {

class TParam {
public:
    std::string Name;
    TFieldType DataType = ftUnknown;
    Variant Value;      // Empty until a value is set
    bool Bound = false; // a value was given (rather than taken from a master data set)

    bool IsNull() const { return Value.IsEmpty() || Value.IsNull(); }
    void SetValue(Variant v); // Bound := the value is not Empty
    void Clear();             // Null, unbound
    double AsDateTime() const { return IsNull() ? 0 : Value.AsDateTime(); }
};

class TParams {
public:
    int Count() const { return int(items_.size()); }
    TParam& Items(int i); // "List index out of bounds (%d)" outside 0..Count-1
    const TParam& Items(int i) const;
    TParam& CreateParam(TFieldType type, std::string name);
    void Clear() { items_.clear(); }
    // The first parameter of that name (ASCII case folding), or nullptr.
    TParam* FindParam(std::string_view name);
    TParam& ParamByName(std::string_view name); // "Parameter '%s' not found"
    // Each parameter here takes the type, value and bound flag of the first same-named one of
    // `from`.
    void AssignValues(const TParams& from);

    // Replaces each parameter mark of `sql` (":name", ":'name'", ":\"name\"" or ":[name]") by "?"
    // and, with doCreate, appends one parameter per mark in text order. Text between single or
    // double quotes, brackets or back quotes and comments ("-- ..." to the end of the line,
    // "/* ... */") are copied unchanged, as the engine's lexer skips them, so colons there
    // ("http://") make no parameter; a colon not followed by a name (":=", "::", a lone ':')
    // is also copied unchanged.
    std::string ParseSQL(std::string_view sql, bool doCreate);

private:
    std::vector<TParam> items_;
};

} // namespace plat
