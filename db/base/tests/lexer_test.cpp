/*
 * Tests the SQL lexer, which does all its work in the constructor. The constructor splits the text
 * into commands at semicolons and each command into tokens, binding :name and ? parameters from a
 * TZDBSQLParams list as it goes. The tests read the result back through the command and token
 * cursor methods and compare it with compact dumps. Malformed text must raise an EZDBException
 * whose message gives the native code and, where there is one, the line and column. A seeded
 * random run checks that any text is either tokenized or refused with one of those codes.
 */
#include "db/base/lexer.h"

#include <gtest/gtest.h>

#include <string>

#include "db/base/errors.h"
#include "db/base/tests/support/native_code.h"

using namespace zdb;

namespace {

// A compact form of one token: kind letter, reserved-word number where it has one, text.
std::string dumpToken(const TToken& t) {
    // A tktString whose ReservedWord is rwAny prints as n:, which the cases show for back-quoted
    // names. Bare words, operators and ABSOLUTE carry some other value and print as w:.
    switch (t.TokenType) {
    case tktString:
        return (t.ReservedWord == rwAny ? "n:" : "w:") + t.Text;
    case tktQuotedString:
        return "q:" + t.Text;
    case tktBracketedString:
        return "b:" + t.Text;
    case tktInt:
        return "i:" + t.Text;
    case tktFloat:
        return "f:" + t.Text;
    // The number is printed so that each case also checks the word's position in the reserved-word
    // table, e.g. r179:SELECT.
    case tktReservedWord:
        return "r" + std::to_string(t.ReservedWord) + ":" + t.Text;
    case tktParameter:
        return "p:" + t.Text;
    case tktLeftParenthesis:
        return "(";
    case tktRightParenthesis:
        return ")";
    case tktComma:
        return ",";
    case tktDot:
        return ".";
    // An unexpected kind still shows up in the dump as "?" rather than vanishing from it.
    default:
        return "?";
    }
}

// Every command's tokens, walked through the cursor API; commands are separated by " | ".
std::string dump(std::string_view sql, const TZDBSQLParams* params = nullptr) {
    // Lexing and parameter binding happen here, so an error is raised before any cursor call.
    TZDBLexer lx(sql, params);
    std::string out;
    // CurrentCommandNo starts at -1, so the first call selects command 0. The call returns false
    // once the last command has been passed.
    while (lx.NextCommand()) {
        if (!out.empty()) out += " | ";
        TToken t;
        // A command without tokens makes this false, so it adds nothing to the dump.
        bool more = lx.GetCurrentToken(t);
        bool first = true;
        while (more) {
            if (!first) out += ' ';
            out += dumpToken(t);
            first = false;
            // Returns false once the cursor moves past the last token, which ends this command's
            // loop.
            more = lx.GetNextToken(t);
        }
    }
    return out;
}

// One case: the SQL text and the dump that dump() must produce for it.
struct LexCase {
    const char* sql;
    const char* tokens;
};

// The cases show these rules. A dot followed by a digit starts a float even straight after a name
// ("t.5"), while a lone dot is its own token. Minus and plus are operator words, never signs of
// the number after them. Adjacent quoted strings stay separate tokens. A doubled quote, bracket or
// backquote stands for one character, and a backslash is dropped from a back-quoted name. Reserved
// words match in any case, but END-EXEC splits into END, "-" and EXEC. "!" sticks to the word
// before it.
const LexCase kLexCases[] = {
    {"SELECT 1; SELECT 2", "r179:SELECT i:1 | r179:SELECT i:2"},
    {"SELECT 1;", "r179:SELECT i:1"},
    {";;  ;", ""},
    {"", ""},
    {"-- nothing but a comment", ""},
    {"a.b", "w:a . w:b"},
    {"t.5", "w:t f:.5"},
    {".5 1.5e+3 2E-4 7", "f:.5 f:1.5e+3 f:2E-4 i:7"},
    {"x-1+y", "w:x w:- i:1 w:+ w:y"},
    {"3-2", "i:3 w:- i:2"},
    {"1.", "f:1."},
    {"a..b", "w:a . . w:b"},
    {"'it''s' \"\" ''", "q:it's q: q:"},
    {"'a;b' \"x -- y\" '/*'", "q:a;b q:x -- y q:/*"},
    {"[my col] [a]]b]", "b:my col b:a]b"},
    {"`sel``ect` `a\\b` `a\\`", "n:sel`ect n:ab n:a"},
    {"'ab'cd'ef'", "q:ab w:cd q:ef"},
    {"-- line comment\nSELECT", "r179:SELECT"},
    {"a /* one\ntwo */ b/**/c", "w:a w:b w:c"},
    {"a<=b<>c>=d||e<f>g|h*i/j=k",
     "w:a w:<= w:b w:<> w:c w:>= w:d w:|| w:e w:< w:f w:> w:g w:| w:h w:* w:i w:/ w:j w:= w:k"},
    {"f(x,y)", "w:f ( w:x , w:y )"},
    {"absolute Absolute", "w:absolute w:Absolute"},
    {"select Sqrt END-EXEC", "r179:select r282:Sqrt r73:END w:- r78:EXEC"},
    {"a!=b caf\xE9", "w:a! w:= w:b w:caf\xE9"},
    {"\tSELECT\r\n*\r\nFROM\tt", "r179:SELECT w:* r90:FROM w:t"},
    {"select Count(*) as PageCount from URLs where HomeSite = true and Name = \"\" and DocType = "
     "\"text/html\"",
     "r179:select r44:Count ( w:* ) r9:as w:PageCount r90:from w:URLs r224:where w:HomeSite w:= r208:true "
     "r6:and "
     "w:Name w:= q: r6:and w:DocType w:= q:text/html"},
    {"(a); (b)", "( w:a ) | ( w:b )"},
};

// The SQL is streamed after a mismatch so the failing case can be found in the table.
TEST(Lexer, TokenStreams) {
    for (const LexCase& c : kLexCases)
        EXPECT_EQ(dump(c.sql), c.tokens) << "SQL: " << c.sql;
}

struct ErrorCase {
    const char* sql;
    const char* message;
};

// The column points at the offending character, the unclosed opening parenthesis, or the opening
// quote or comment mark. For ":'abc" that is column 6, the quote after the colon. A lone colon
// binds a parameter with an empty name, and the first "?" is named Param1.
const ErrorCase kErrorCases[] = {
    {"SELECT 12ab", "Invalid numeric symbol 'a' at line 1, column 10 - Native error: 30062"},
    {"SELECT 1.5x", "Invalid numeric symbol 'x' at line 1, column 11 - Native error: 30062"},
    {"SELECT (1", "Missing symbol ')' at line 1, column 8 - Native error: 30059"},
    {"SELECT (1; SELECT 1)", "Missing symbol ')' at line 1, column 8 - Native error: 30059"},
    {"SELECT 1)", "Unexpected symbol ')' found at line 1, column 9 - Native error: 30060"},
    // Balanced in number but not in order.
    {"a) (b", "Unexpected symbol ')' found at line 1, column 2 - Native error: 30060"},
    {"SELECT 'abc", "Unterminated string at line 1, column 8 - Native error: 30061"},
    {"x\n  [abc", "Unterminated string at line 2, column 3 - Native error: 30061"},
    {"`abc\\", "Unterminated string at line 1, column 1 - Native error: 30061"},
    {"'it''", "Unterminated string at line 1, column 1 - Native error: 30061"},
    {"x = :'abc", "Unterminated string at line 1, column 6 - Native error: 30061"},
    {"DELETE FROM t /* WHERE id = 1", "Unterminated comment at line 1, column 15 - Native error: 30061"},
    {"a /*/", "Unterminated comment at line 1, column 3 - Native error: 30061"},
    {"SELECT :x", "Value for parameter 'x' not found - Native error: 30358"},
    {"SELECT ?", "Value for parameter 'Param1' not found - Native error: 30358"},
    {"a : b", "Value for parameter '' not found - Native error: 30358"},
};

// The lambda only constructs the lexer, so each message must come from construction alone.
TEST(Lexer, MalformedTextRaisesWithPosition) {
    for (const ErrorCase& c : kErrorCases)
        EXPECT_EQ(zdbtest::messageOf([&] { TZDBLexer lx(c.sql, nullptr); }), c.message) << "SQL: " << c.sql;
}

// Each reserved word must map back to its own number through FindReservedWord. All the words,
// joined by spaces and lexed as one command, must then come back as reserved-word tokens, except
// ABSOLUTE, which lexes as a plain word.
TEST(Lexer, EveryReservedWordHasItsNumber) {
    std::string text;
    for (uint16_t i = 0; i < ReservedWordCount; ++i) {
        EXPECT_EQ(FindReservedWord(ReservedWordText(i)), i);
        // END-EXEC is left out because it lexes as three tokens, which would break the
        // one-token-per-word count checked below.
        if (ReservedWordText(i) != "END-EXEC") (text += ReservedWordText(i)) += ' ';
    }
    EXPECT_EQ(ReservedWordText(0), "ABSOLUTE");
    EXPECT_EQ(ReservedWordText(179), "SELECT");
    EXPECT_EQ(ReservedWordText(230), "PASSWORD");
    EXPECT_EQ(ReservedWordText(282), "SQRT");
    EXPECT_EQ(FindReservedWord("select"), -1); // the lookup takes upper case
    EXPECT_EQ(FindReservedWord("SELECTS"), -1);

    // Every word appears once, so there is one command of ReservedWordCount - 1 tokens.
    TZDBLexer lx(text, nullptr);
    ASSERT_TRUE(lx.NextCommand());
    ASSERT_EQ(lx.TokenCount(), ReservedWordCount - 1);
    TToken t;
    for (int32_t k = 0; k < lx.TokenCount(); ++k) {
        ASSERT_TRUE(lx.GotoToken(k, t));
        if (t.Text == "ABSOLUTE") {
            EXPECT_EQ(t.TokenType, tktString);
        } else {
            EXPECT_EQ(t.TokenType, tktReservedWord) << t.Text;
            EXPECT_EQ(ReservedWordText(t.ReservedWord), t.Text);
        }
    }
}

TEST(Lexer, PositionsCountLineFeedsButNotCarriageReturns) {
    // The list is static, and "p" is added only when the list is empty, so running the lambda
    // again never adds a second "p".
    TZDBLexer lx("SELECT\r\n  a,\n\t'b'\n-- c\n/* d\n*/ :p", [] {
        static TZDBSQLParams params;
        if (params.Count() == 0) params.Add().Name = "p";
        return &params;
    }());
    ASSERT_TRUE(lx.NextCommand());
    const int32_t expected[][2] = {{1, 1}, {2, 3}, {2, 4}, {3, 2}, {6, 4}};
    ASSERT_EQ(lx.TokenCount(), 5);
    TToken t;
    for (int32_t k = 0; k < 5; ++k) {
        lx.GotoToken(k, t);
        EXPECT_EQ(t.Line, expected[k][0]) << k;
        EXPECT_EQ(t.Column, expected[k][1]) << k;
    }
}

TEST(Lexer, CursorWalk) {
    TZDBLexer lx("SELECT a FROM t; DELETE", nullptr);
    TToken t;
    // Both commands are known right after construction, before any NextCommand.
    EXPECT_EQ(lx.CommandCount(), 2);
    EXPECT_EQ(lx.CurrentCommandNo(), -1);
    EXPECT_FALSE(lx.GetCurrentToken(t)); // no command chosen yet
    EXPECT_EQ(t.TokenType, tktNone);

    ASSERT_TRUE(lx.NextCommand());
    EXPECT_EQ(lx.TokenCount(), 4);
    ASSERT_TRUE(lx.GetCurrentToken(t));
    EXPECT_TRUE(TZDBLexer::IsReservedWord(t, rwSELECT));
    ASSERT_TRUE(lx.LookNextToken(t));
    EXPECT_EQ(t.Text, "a");
    EXPECT_EQ(lx.GetCurrentTokenNo(), 0); // looking does not move
    ASSERT_TRUE(lx.GetNextToken(t));
    ASSERT_TRUE(lx.GetNextToken(t));
    ASSERT_TRUE(lx.GetNextToken(t));
    EXPECT_EQ(t.Text, "t");
    EXPECT_EQ(lx.GetCurrentTokenNo(), 3);
    EXPECT_EQ(lx.CurrentToken()->Text, "t");

    // Past the end: GetNextToken still moves; GetCurrentToken keeps the last position.
    EXPECT_FALSE(lx.GetNextToken(t));
    EXPECT_EQ(t.TokenType, tktNone);
    EXPECT_EQ(t.Text, "");
    EXPECT_EQ(lx.GetCurrentTokenNo(), 4);
    EXPECT_EQ(lx.CurrentToken(), nullptr);
    lx.GotoToken(3, t);
    EXPECT_FALSE(lx.GetNextToken(t));
    EXPECT_FALSE(lx.GetCurrentToken(t));
    EXPECT_EQ(t.TokenType, tktNone);
    EXPECT_EQ(t.Column, 15); // of the last token read

    // Only 0 to TokenCount() - 1 are accepted; 4 equals the count and is refused.
    EXPECT_TRUE(lx.SetCurrentTokenNo(1));
    EXPECT_FALSE(lx.SetCurrentTokenNo(4));
    EXPECT_FALSE(lx.SetCurrentTokenNo(-1));
    EXPECT_FALSE(lx.GotoToken(-1, t));
    ASSERT_TRUE(lx.GotoToken(2, t));
    EXPECT_TRUE(TZDBLexer::IsReservedWord(t, rwFROM));

    ASSERT_TRUE(lx.NextCommand());
    EXPECT_EQ(lx.GetCurrentTokenNo(), 0);
    // DELETE is a one-token command, so there is nothing to look ahead to.
    EXPECT_FALSE(lx.LookNextToken(t));
    // Passing the last command leaves none current: further calls stay false and TokenCount reads
    // 0.
    EXPECT_FALSE(lx.NextCommand());
    EXPECT_FALSE(lx.NextCommand());
    EXPECT_EQ(lx.TokenCount(), 0);
    EXPECT_FALSE(lx.GetCurrentToken(t));

    // Back to a saved command: its cursor was kept.
    ASSERT_TRUE(lx.SetCurrentCommandNo(0));
    // 2 is where GotoToken left this command's cursor before the switch.
    EXPECT_EQ(lx.GetCurrentTokenNo(), 2);
    // Only commands 0 and 1 exist.
    EXPECT_FALSE(lx.SetCurrentCommandNo(2));
}

TEST(Lexer, IsReservedWord) {
    // Only the bare words count as reserved, in any case. The back-quoted and bracketed forms stay
    // names with rwAny, and the single-quoted form is a string.
    TZDBLexer lx("FROM `FROM` [FROM] 'FROM' From", nullptr);
    ASSERT_TRUE(lx.NextCommand());
    TToken t;
    const bool anyWord[] = {true, false, false, false, true};
    for (int32_t k = 0; k < 5; ++k) {
        lx.GotoToken(k, t);
        EXPECT_EQ(TZDBLexer::IsReservedWord(t, rwAny), anyWord[k]) << k;
        EXPECT_EQ(TZDBLexer::IsReservedWord(t, rwFROM), anyWord[k]) << k;
        EXPECT_FALSE(TZDBLexer::IsReservedWord(t, rwSELECT)) << k;
    }
    lx.GotoToken(1, t);
    EXPECT_EQ(t.TokenType, tktString);
    EXPECT_EQ(t.ReservedWord, rwAny);
    lx.GotoToken(2, t);
    EXPECT_EQ(t.ReservedWord, rwAny);
}

TEST(Lexer, AddCommandAndAddToken) {
    TZDBLexer lx("SELECT 1", nullptr);
    TToken t;
    t.TokenType = tktInt;
    t.Text = "2";
    // The opened command comes after the one lexed from the text, and the added token becomes
    // current.
    lx.AddToken(t); // no command current yet: a new one is opened
    EXPECT_EQ(lx.CommandCount(), 2);
    EXPECT_EQ(lx.CurrentCommandNo(), 1);
    t.Text = "3";
    lx.AddToken(t);
    EXPECT_EQ(lx.TokenCount(), 2);
    EXPECT_EQ(lx.GetCurrentTokenNo(), 1);
    TToken got;
    ASSERT_TRUE(lx.GetCurrentToken(got));
    EXPECT_EQ(got.Text, "3");

    // AddCommand appends an empty command and makes it current, so no command follows it.
    lx.AddCommand();
    EXPECT_EQ(lx.CommandCount(), 3);
    EXPECT_EQ(lx.CurrentCommandNo(), 2);
    EXPECT_EQ(lx.TokenCount(), 0);
    EXPECT_FALSE(lx.NextCommand());
}

class LexerParams : public ::testing::Test {
protected:
    // Three parameters: Id = 5, "my name" = "x", and "empty", which is never set.
    void SetUp() override {
        auto& id = params.Add();
        id.Name = "Id";
        id.SetAsInteger(5);
        auto& name = params.Add();
        name.Name = "my name";
        name.SetAsString("x");
        params.Add().Name = "empty"; // stays NULL
    }
    TZDBSQLParams params;
};

TEST_F(LexerParams, NamedParametersBindCopies) {
    // Names match in any case and may be quoted with '', [] or "" to hold a space. A token's Text
    // keeps the name as written, and its Column is that of the colon (8 for ":ID"). Parameters sit
    // at odd token indexes because commas fall between them.
    TZDBLexer lx("SELECT :ID, :'MY NAME', :[my name], :\"My Name\", :empty", &params);
    ASSERT_TRUE(lx.NextCommand());
    ASSERT_EQ(lx.TokenCount(), 10);
    TToken t;
    lx.GotoToken(1, t);
    EXPECT_EQ(t.TokenType, tktParameter);
    EXPECT_EQ(t.Text, "ID");
    EXPECT_EQ(t.Column, 8);
    ASSERT_TRUE(t.ParamValue);
    EXPECT_EQ(t.ParamValue->GetAsInteger(), 5);
    for (int32_t k : {3, 5, 7}) {
        lx.GotoToken(k, t);
        EXPECT_EQ(t.TokenType, tktParameter) << k;
        EXPECT_EQ(t.ParamValue->GetAsString(), "x") << k;
    }
    lx.GotoToken(3, t);
    EXPECT_EQ(t.Text, "MY NAME");
    lx.GotoToken(9, t);
    ASSERT_TRUE(t.ParamValue);
    EXPECT_TRUE(t.ParamValue->IsNull());

    // The tokens hold copies: later changes and the freed list don't reach them.
    params.Items(0).SetAsInteger(9);
    params.Clear();
    lx.GotoToken(1, t);
    EXPECT_EQ(t.ParamValue->GetAsInteger(), 5);
    // With the list cleared, text without parameters still lexes.
    EXPECT_EQ(TZDBLexer("SELECT 1", &params).CommandCount(), 1);
}

TEST_F(LexerParams, QuestionMarksBindByPositionAcrossTheBatch) {
    // "?" marks are numbered Param1, Param2, ... across the whole batch and bound by position in
    // the list. "?id" takes Param2, the second entry "x", not the parameter named Id.
    TZDBLexer lx("SELECT ? + ?id; SELECT ?", &params);
    TToken t;
    ASSERT_TRUE(lx.NextCommand());
    lx.GotoToken(1, t);
    EXPECT_EQ(t.Text, "Param1");
    EXPECT_EQ(t.ParamValue->GetAsInteger(), 5);
    lx.GotoToken(3, t);
    EXPECT_EQ(t.Text, "Param2");
    EXPECT_EQ(t.ParamValue->GetAsString(), "x");
    ASSERT_TRUE(lx.NextCommand());
    lx.GotoToken(1, t);
    EXPECT_EQ(t.Text, "Param3");
    EXPECT_TRUE(t.ParamValue->IsNull());

    // Three parameters cover only three marks, so the fourth, Param4, fails.
    EXPECT_EQ(zdbtest::messageOf([&] { TZDBLexer("? ? ? ?", &params); }),
              "Value for parameter 'Param4' not found - Native error: 30358");
    EXPECT_EQ(zdbtest::codeOf([&] { TZDBLexer(":nope", &params); }), 30358);
}

TEST(SQLParams, FindParamIgnoresCase) {
    // A new parameter is NULL with DataType 0. A name that is only a prefix does not match.
    TZDBSQLParams params;
    EXPECT_EQ(params.FindParam("a"), nullptr);
    TZDBSQLParam& a = params.Add();
    EXPECT_TRUE(a.IsNull());
    EXPECT_EQ(a.DataType(), 0);
    a.Name = "Na\xEFve";
    TZDBSQLParam& b = params.Add();
    b.Name = "NA\xCFVE"; // the same name in upper case: the first one wins
    EXPECT_EQ(params.Count(), 2);
    EXPECT_EQ(params.FindParam("na\xEFvE"), &a);
    EXPECT_EQ(params.FindParam("na\xEFv"), nullptr);
    params.Clear();
    EXPECT_EQ(params.Count(), 0);
}

} // namespace

namespace {

// Random texts over the characters that steer the lexer: each is either tokenized or refused
// with an engine error, and every token found has a position inside the text.
TEST(Lexer, RandomTextIsTokenizedOrRefused) {
    // The characters that open numbers, strings, comments, parameters and operators, plus
    // separators and whitespace. Parameter "a" exists so that ":a" can bind.
    const std::string alphabet = "a1.eE+-;'\"[]`\\:?()*/<>=|, \n\r\t";
    TZDBSQLParams params;
    params.Add().Name = "a";
    // A fixed seed makes every failing text reproducible. The top bits are returned because the
    // low bits of this linear congruential step repeat with short periods.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        // Lengths from 0 to 39 characters.
        std::string text(next() % 40, ' ');
        for (char& c : text)
            c = alphabet[next() % alphabet.size()];
        try {
            TZDBLexer lx(text, &params);
            ++accepted;
            while (lx.NextCommand()) {
                for (int32_t k = 0; k < lx.TokenCount(); ++k) {
                    TToken t;
                    ASSERT_TRUE(lx.GotoToken(k, t));
                    ASSERT_NE(t.TokenType, tktNone) << text;
                    ASSERT_GE(t.Line, 1) << text;
                    ASSERT_GE(t.Column, 1) << text;
                    // Only parameter tokens carry a value, and each of them must carry one.
                    ASSERT_EQ(t.TokenType == tktParameter, t.ParamValue != nullptr) << text;
                }
            }
        } catch (const EZDBException& e) {
            const int code = e.NativeErrorCode;
            // These are the codes the error table shows for the lexer.
            ASSERT_TRUE(code == 30059 || code == 30060 || code == 30061 || code == 30062 || code == 30358)
                << code << " for " << text;
        }
    }
    EXPECT_GT(accepted, 300); // enough texts get through to check the tokens
}

} // namespace
