// SQL text: the lexer over every command, then the expression parser on the first one as a
// search condition and as a value expression.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "db/base/lexer.h"
#include "db/sql/expression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        zdb::TZDBLexer lexer(text, nullptr);
        while (lexer.NextCommand()) {
            zdb::TToken token;
            while (lexer.GetNextToken(token)) {
            }
        }
    } catch (const std::exception&) {
    }
    for (bool condition : {true, false}) {
        try {
            zdb::TZDBLexer lexer(text, nullptr);
            lexer.NextCommand();
            zdb::TZDBExpression e;
            if (condition)
                e.ParseForBooleanExpression(nullptr, lexer);
            else
                e.ParseForValueExpression(nullptr, lexer);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
