// A query's SQL text as the parameter parser reads it: each parameter mark becomes "?" and
// names one parameter. The parsed text must parse again to itself with no marks left, and
// when the text has no "?" of its own the engine's lexer must find the same parameters: by
// name, in order, in the text as written, and as many positional ones in the parsed text.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/lexer.h"
#include "db/base/sqlparams.h"
#include "platform/dataset/params.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "sqlparams_fuzz: %s in [", what);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fprintf(stderr, "]\n");
    std::abort();
}

// The names of the parameter tokens the lexer binds, in order; false when it rejects the text.
bool lexedParameters(std::string_view text, const zdb::TZDBSQLParams& params,
                     std::vector<std::string>& names) {
    try {
        zdb::TZDBLexer lexer(text, &params);
        while (lexer.NextCommand()) {
            for (int32_t no = 0; no < lexer.TokenCount(); ++no) {
                zdb::TToken token;
                lexer.SetCurrentTokenNo(no);
                lexer.GetCurrentToken(token);
                if (token.TokenType == zdb::tktParameter) names.push_back(token.Text);
            }
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    plat::TParams marks;
    std::string parsed;
    try {
        parsed = marks.ParseSQL(text, true);
    } catch (const std::exception&) {
        return 0;
    }
    plat::TParams again;
    if (again.ParseSQL(parsed, true) != parsed || again.Count() != 0)
        fail("the parsed text parses again", text);
    plat::TParams none;
    if (none.ParseSQL(text, false) != parsed || none.Count() != 0)
        fail("parsing without creating differs", text);

    // The lexer reads a parameter's name on over characters no name of a query parameter
    // holds ("$", "@", controls...): texts with them, or with a "?" of their own, are left out.
    for (char c : text) {
        const auto b = uint8_t(c);
        const bool nameChar = std::isalnum(b) || c == '_' || b >= 0x80;
        if (!nameChar && std::string_view(" \t\r\n;-+/*=<>|(),.'\"[]`:").find(c) == std::string_view::npos)
            return 0;
    }
    std::vector<std::string> expected;
    zdb::TZDBSQLParams named, positional;
    for (int i = 0; i < marks.Count(); ++i) {
        // The lexer takes a lone ':' for a mark with an empty name: such a name tells nothing.
        if (marks.Items(i).Name.empty()) return 0;
        expected.push_back(marks.Items(i).Name);
        named.Add().Name = marks.Items(i).Name;
        positional.Add();
    }
    std::vector<std::string> byName, byPosition;
    const bool nameLexed = lexedParameters(text, named, byName);
    const bool positionLexed = lexedParameters(parsed, positional, byPosition);
    if (nameLexed && byName != expected) fail("the lexer finds other parameters", text);
    if (nameLexed && !positionLexed) fail("the parsed text no longer lexes", text);
    if (nameLexed && byPosition.size() != expected.size())
        fail("the lexer finds other positional parameters", text);
    return 0;
}
