#include "platform/dataset/params.h"

#include <algorithm>

#include "platform/kernel/strings.h"

namespace plat {

void TParam::SetValue(Variant v) {
    Bound = !v.IsEmpty();
    Value = std::move(v);
}

void TParam::Clear() {
    Value = Variant::Null();
    Bound = false;
}

TParam& TParams::Items(int i) {
    if (i < 0 || i >= Count()) DatabaseError(Format(dbmsg::ListIndexError, {i}));
    return items_[size_t(i)];
}

const TParam& TParams::Items(int i) const {
    return const_cast<TParams*>(this)->Items(i);
}

TParam& TParams::CreateParam(TFieldType type, std::string name) {
    TParam& p = items_.emplace_back();
    p.Name = std::move(name);
    p.DataType = type;
    return p;
}

TParam* TParams::FindParam(std::string_view name) {
    for (TParam& p : items_)
        if (SameText(p.Name, name)) return &p;
    return nullptr;
}

TParam& TParams::ParamByName(std::string_view name) {
    TParam* p = FindParam(name);
    if (!p) DatabaseError(Format(dbmsg::ParameterNotFound, {name}));
    return *p;
}

void TParams::AssignValues(const TParams& from) {
    for (TParam& p : items_)
        for (const TParam& q : from.items_)
            if (SameText(p.Name, q.Name)) {
                p.DataType = q.DataType;
                p.Value = q.Value;
                p.Bound = q.Bound;
                break;
            }
}

namespace {
bool isNameChar(char c) {
    unsigned char u = (unsigned char)c;
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
           u >= 0x80;
}

// Where the text the engine's lexer reads whole from sql[i] ends: a literal, a quoted,
// bracketed or back-quoted identifier (a doubled closer stands for one; in back quotes a
// backslash takes the next character as it is), a "--" comment (to the end of the line) or a
// "/* */" one; the end of sql when it is not closed; i when none starts there.
size_t WholeRegionEnd(std::string_view sql, size_t i) {
    const char c = sql[i];
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    if (c == '-' && next == '-') return std::min(sql.find('\n', i), sql.size());
    if (c == '/' && next == '*') {
        const size_t e = sql.find("*/", i + 2);
        return e == std::string_view::npos ? sql.size() : e + 2;
    }
    if (c != '\'' && c != '"' && c != '[' && c != '`') return i;
    const char closer = c == '[' ? ']' : c;
    for (size_t e = i + 1; e < sql.size(); ++e) {
        if (c == '`' && sql[e] == '\\') { // the next character is taken as it is
            ++e;
            continue;
        }
        if (sql[e] != closer) continue;
        if (e + 1 < sql.size() && sql[e + 1] == closer) { // a doubled closer stands for one
            ++e;
            continue;
        }
        return e + 1;
    }
    return sql.size();
}
} // namespace

std::string TParams::ParseSQL(std::string_view sql, bool doCreate) {
    std::string out;
    out.reserve(sql.size());
    size_t i = 0;
    while (i < sql.size()) {
        char c = sql[i];
        // What the engine's lexer reads as a literal, a quoted or bracketed identifier or a
        // comment is copied whole: a colon there marks no parameter, and a mark made there
        // would take the value meant for the next real one.
        if (const size_t e = WholeRegionEnd(sql, i); e != i) {
            out.append(sql.substr(i, e - i));
            i = e;
            continue;
        }
        if (c != ':' || i + 1 >= sql.size()) {
            out += c;
            ++i;
            continue;
        }
        char n = sql[i + 1];
        std::string name;
        size_t e;
        if (n == '\'' || n == '"' || n == '[') {
            // As the engine's lexer reads it: the closer written twice stands for one.
            const char closer = n == '[' ? ']' : n;
            size_t q = i + 2;
            bool closed = false;
            for (; q < sql.size(); ++q) {
                if (sql[q] != closer) {
                    name += sql[q];
                } else if (q + 1 < sql.size() && sql[q + 1] == closer) {
                    name += closer;
                    ++q;
                } else {
                    closed = true;
                    break;
                }
            }
            if (!closed) { // an unterminated quoted name is plain text
                out.append(sql.substr(i));
                break;
            }
            e = q + 1;
        } else if (isNameChar(n)) {
            e = i + 1;
            while (e < sql.size() && isNameChar(sql[e]))
                ++e;
            name = std::string(sql.substr(i + 1, e - i - 1));
        } else {
            out += c;
            if (n == ':') out += sql[++i]; // "::" is not a mark followed by a name
            ++i;
            continue;
        }
        if (doCreate) CreateParam(ftUnknown, std::move(name));
        out += '?';
        i = e;
    }
    return out;
}

} // namespace plat
