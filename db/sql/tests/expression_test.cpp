// SQL expressions: conditions and values evaluated over a record, the NULL and type rules,
// precedence, CASE, parse errors, and random token streams that must never crash.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "db/base/errors.h"
#include "db/base/memory.h"
#include "db/base/tests/support/native_code.h"
#include "db/sql/expression.h"
#include "db/storage/record.h"

using namespace zdb;

namespace {

// One record: Num 5, Name 'Smith', S '10', D 2005-01-02, L true, W 3 (WORD), C 'ab' (CHAR(5)),
// F 2.5; NullNum, NullName, NullD, A and B are NULL.
struct Table {
    // The field definitions every other member is built from; the layout is computed from them
    // once all fields are added, and only then is the record sized.
    TZDBFieldDefs defs;
    std::vector<unsigned char> record;
    // Declared after defs, so defs is already constructed when the source is built from it, since
    // members are initialised in declaration order. Its Record pointer is set only at the end of
    // the constructor.
    TZDBFieldDefsSource source{defs};

    Table() {
        defs.AddFieldDef("Num", dtInteger);
        defs.AddFieldDef("Name", dtString, 20);
        defs.AddFieldDef("S", dtString, 10);
        defs.AddFieldDef("D", dtDate);
        defs.AddFieldDef("L", dtLogical);
        defs.AddFieldDef("W", dtWord);
        defs.AddFieldDef("C", dtChar, 5);
        defs.AddFieldDef("F", dtFloat);
        defs.AddFieldDef("NullNum", dtInteger);
        defs.AddFieldDef("NullName", dtString, 20);
        defs.AddFieldDef("NullD", dtDate);
        defs.AddFieldDef("A", dtInteger);
        defs.AddFieldDef("B", dtInteger);
        // All thirteen fields are added before the layout is computed, and the record is sized
        // from that layout on the next line.
        defs.CalcRecordLayout();
        record.assign(size_t(defs.GetMemoryRecordSize()), 0);
        // The buffer is zero-filled and then passed through InitRecord. Fields that set() never
        // writes (NullNum, NullName, NullD, A, B) keep that initial state, and the cases below
        // read them as NULL.
        InitRecord(defs, record.data());
        set("Num", [](TZDBVariant& v) { v.SetAsInteger(5); });
        set("Name", [](TZDBVariant& v) { v.SetAsString("Smith"); });
        set("S", [](TZDBVariant& v) { v.SetAsString("10"); });
        set("D", [](TZDBVariant& v) { v.SetAsDate(plat::TDateTime(38354)); }); // 2005-01-02
        set("L", [](TZDBVariant& v) { v.SetAsBoolean(true); });
        set("W", [](TZDBVariant& v) { v.SetAsWord(3); });
        set("C", [](TZDBVariant& v) { v.SetAsString("ab"); });
        set("F", [](TZDBVariant& v) { v.SetAsDouble(2.5); });
        // Points the source at the vector's storage. set() writes into that same storage and
        // nothing resizes the vector afterwards, so later set() calls are seen by parsed
        // expressions without binding them again.
        source.Record = record.data();
    }
    // Builds a variant through the callback and writes it into the record by field index. The
    // partial-compare test also calls it to change Name between evaluations.
    template <class F> void set(const char* name, F fill) {
        TZDBVariant v;
        fill(v);
        SetFieldValue(defs, defs.IndexOfName(name), record.data(), v, 10000);
    }
};

std::string show(const TZDBVariant* v) {
    if (!v) return "<none>";
    if (v->IsNull()) return "NULL";
    if (v->DataType() == bdtBoolean) return v->GetAsBoolean() ? "TRUE" : "FALSE";
    return v->GetAsString();
}

using zdbtest::codeOf;

// A condition over the table's record; NULL kept.
std::string condition(Table& t, const std::string& text, bool partial = false, bool caseInsensitive = false) {
    // Each call parses into a new expression bound to the table's source, with the partial-compare
    // and case options passed straight through.
    TZDBExpression e;
    e.ParseForFilter(&t.source, text, partial, caseInsensitive);
    // GetValue(true) keeps NULL as NULL, so three-valued results such as "TRUE AND NullName LIKE
    // 'a'" show NULL rather than being folded to FALSE.
    const std::string shown = show(e.GetValue(true));
    // As a record's condition it holds only when TRUE (NULL and FALSE both refuse the record).
    if (shown == "TRUE" || shown == "FALSE" || shown == "NULL") {
        EXPECT_EQ(e.GetBooleanValue(), shown == "TRUE") << text;
    }
    return shown;
}

// A value expression's shown result together with its engine data type; the type is 0 when nothing
// was evaluated.
struct ValueResult {
    std::string text;
    TZDBDataType type;
};

// Parses a value expression from a lexer with no source, so field names are not resolved until
// Bind. A null parse result becomes "<no parse>", which is how "1 + NULL" is reported further
// down.
ValueResult value(Table& t, const std::string& text) {
    TZDBLexer lexer(text, nullptr);
    lexer.NextCommand();
    TZDBExpression e;
    if (!e.ParseForValueExpression(nullptr, lexer)) return {"<no parse>", 0};
    TToken rest;
    // A token still left after parsing means only a prefix of the text was an expression. It is
    // reported instead of being evaluated, so a prefix is never mistaken for the whole text.
    if (lexer.GetCurrentToken(rest)) return {"<trailing " + rest.Text + ">", 0};
    // Fields are looked up only at binding time. The API test shows GetValue on an unbound field
    // expression raising instead of answering.
    e.Bind(&t.source);
    TZDBVariant* v = e.GetValue(true);
    return {show(v), e.GetDataType()};
}

// One condition text with the exact text expected from condition(), or "error: " followed by the
// message.
struct CondCase {
    const char* text;
    const char* expected;
};

// Engine errors are caught and turned into "error: ..." text, so a case that raises fails with its
// message and the loop goes on to the remaining cases. SCOPED_TRACE names the condition in any
// failure.
void runConditions(Table& t, std::initializer_list<CondCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string got;
        try {
            got = condition(t, c.text);
        } catch (const EZDBException& e) {
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, c.expected);
    }
}

// Numeric fields compared with numbers never give NULL here: "NullNum = 5" and "NullNum <> 5" are
// both FALSE, so their NOT is TRUE. String and date constants instead put NULL first, so "NullName
// < 'abc'" holds. The empty string is NULL. "9 < '10'" is FALSE because the texts are compared,
// and '9' sorts after '1'.
TEST(ExpressionConditions, ComparisonsAgainstNullAndConstants) {
    Table t;
    runConditions(t, {
                         // every operator against a constant
                         {"Num = 5", "TRUE"},
                         {"Num <> 5", "FALSE"},
                         {"Num > 4", "TRUE"},
                         {"Num < 6", "TRUE"},
                         {"Num >= 5", "TRUE"},
                         {"Num <= 4", "FALSE"},
                         {"5 < Num", "FALSE"},
                         {"6 > Num", "TRUE"},
                         {"Name = 'Smith'", "TRUE"},
                         {"Name > 'Adam'", "TRUE"},
                         {"F = 2.5", "TRUE"},
                         {"D = DATE '2005-01-02'", "TRUE"},
                         {"D < DATE '2005-01-03'", "TRUE"},
                         {"L = TRUE", "TRUE"},
                         {"W = 3", "TRUE"},
                         // numbers against fields: raw NULL switch on, any NULL makes it false
                         {"NullNum = 5", "FALSE"},
                         {"NullNum <> 5", "FALSE"},
                         {"NullNum < 5", "FALSE"},
                         {"NullNum >= 5", "FALSE"},
                         {"NOT (NullNum = 5)", "TRUE"},
                         {"NOT (NullNum <> 5)", "TRUE"},
                         {"A = B", "FALSE"},
                         {"A <> B", "FALSE"},
                         // string and date constants: NULL sorts first
                         {"NullName = 'abc'", "FALSE"},
                         {"NullName <> 'abc'", "TRUE"},
                         {"NullName < 'abc'", "TRUE"},
                         {"NullName > 'abc'", "FALSE"},
                         {"NullD < DATE '2005-01-01'", "TRUE"},
                         // the NULL literal: NULL first, NULL equals NULL
                         {"NullNum = NULL", "TRUE"},
                         {"Num = NULL", "FALSE"},
                         {"Num <> NULL", "TRUE"},
                         {"Num > NULL", "TRUE"},
                         {"NULL = NULL", "TRUE"},
                         // '' is NULL
                         {"NullName = ''", "TRUE"},
                         {"Name = ''", "FALSE"},
                         {"Name <> ''", "TRUE"},
                         {"NullName <> ''", "FALSE"},
                         // types meet by the common-type table
                         {"'abc' = 'ABC'", "FALSE"},
                         {"9 < '10'", "FALSE"},
                         {"Num = '5'", "TRUE"},
                         {"C = 'ab'", "TRUE"},
                         {"C = 'ab '", "FALSE"},
                     });
}

// TRUE OR NULL is TRUE and FALSE AND NULL is FALSE, while the other mixes give NULL. A NULL inside
// an IN list does not make the answer NULL: "1 IN (2, NULL)" is FALSE. IN and BETWEEN on texts
// ignore case, as "'abc' IN ('ABC')" shows, though "=" does not. "(NullNum = 5) IS UNKNOWN" is
// FALSE because that comparison already gave FALSE.
TEST(ExpressionConditions, ThreeValuedLogicInBetweenLike) {
    Table t;
    runConditions(t, {
                         {"TRUE OR NullName LIKE 'a'", "TRUE"},
                         {"FALSE AND NullName LIKE 'a'", "FALSE"},
                         {"TRUE AND NullName LIKE 'a'", "NULL"},
                         {"FALSE OR NullName LIKE 'a'", "NULL"},
                         {"NOT (NullName LIKE 'a')", "NULL"},
                         {"1 IN (2, NULL)", "FALSE"},
                         {"1 NOT IN (2, NULL)", "TRUE"},
                         {"NULL IN (NULL)", "NULL"},
                         {"NullNum IN (1, 5)", "NULL"},
                         {"NullNum NOT IN (1)", "NULL"},
                         {"Num IN (1, 5)", "TRUE"},
                         {"Num IN (1, 2 + 3)", "TRUE"},
                         {"Num NOT IN (1, 5)", "FALSE"},
                         {"'abc' IN ('ABC')", "TRUE"},
                         {"5 BETWEEN 1 AND NULL", "NULL"},
                         {"5 NOT BETWEEN 6 AND NULL", "NULL"},
                         {"'B' BETWEEN 'a' AND 'b'", "TRUE"},
                         {"Num BETWEEN 5 AND 6", "TRUE"},
                         {"Num BETWEEN 6 AND 9", "FALSE"},
                         {"Num NOT BETWEEN 1 AND 4", "TRUE"},
                         {"'ABC' LIKE 'a%'", "FALSE"},
                         {"'abc' LIKE 'a_c'", "TRUE"},
                         {"'ac' LIKE 'a_c'", "FALSE"},
                         {"'a%b' LIKE 'a!%b' ESCAPE '!'", "TRUE"},
                         {"'axb' LIKE 'a!%b' ESCAPE '!'", "FALSE"},
                         {"NullName LIKE 'a%'", "NULL"},
                         {"NullName NOT LIKE 'a%'", "NULL"},
                         {"Name LIKE 'S%h'", "TRUE"},
                         {"Name NOT LIKE 'S%'", "FALSE"},
                         {"123 LIKE '1%'", "TRUE"},
                         {"Name LIKE NullName", "NULL"},
                         {"NullName IS NULL", "TRUE"},
                         {"Name IS NULL", "FALSE"},
                         {"Name IS NOT NULL", "TRUE"},
                         {"(NullName LIKE 'a%') IS NOT FALSE", "NULL"},
                         {"(NullName LIKE 'a%') IS UNKNOWN", "TRUE"},
                         {"(NullNum = 5) IS UNKNOWN", "FALSE"},
                         {"(Num = 5) IS TRUE", "TRUE"},
                         {"(Num = 5) IS NOT TRUE", "FALSE"},
                         {"(Num = 5) IS FALSE", "FALSE"},
                         {"(Num = 4) IS NOT FALSE", "FALSE"},
                     });
}

// AND binds tighter than OR: "Num = 1 OR Num = 5 AND Name = 'x'" is FALSE OR (TRUE AND FALSE),
// which is FALSE. NOT binds tighter than OR: (NOT TRUE) OR TRUE is TRUE. Subtraction and division
// group to the left: 20 / 2 / 5 is 10 / 5 = 2, not 20 / 0.4.
TEST(ExpressionConditions, PrecedenceAndParentheses) {
    Table t;
    runConditions(t, {
                         {"Num = 1 OR Num = 5 AND Name = 'x'", "FALSE"},
                         {"(Num = 1 OR Num = 5) AND Name = 'Smith'", "TRUE"},
                         {"Num = 5 OR Num = 1 AND Name = 'x'", "TRUE"},
                         {"NOT Num = 5 OR TRUE", "TRUE"},
                         {"NOT (Num = 5 OR TRUE)", "FALSE"},
                         {"Num + 1 * 2 = 7", "TRUE"},
                         {"(Num + 1) * 2 = 12", "TRUE"},
                         {"Num - 2 - 1 = 2", "TRUE"},
                         {"20 / 2 / 5 = 2", "TRUE"},
                         {"-Num * 2 = -10", "TRUE"},
                         {"((Num)) = 5", "TRUE"},
                         {"((((Num = 5))))", "TRUE"},
                         {"(Num + 1) = 6 AND (Name) = 'Smith'", "TRUE"},
                         // a closing ";" and a comment end the condition
                         {"Num = 5;", "TRUE"},
                         {"Num = 5; -- done", "TRUE"},
                     });
}

// Checks the parser's tree shape rather than its answers: chains of one operator become a single
// node with many children.
TEST(ExpressionConditions, TreeShape) {
    Table t;
    TZDBExpression e;
    e.ParseForFilter(&t.source, "Num = 1 OR Num = 2 OR Num = 3", false, false);
    // one n-ary OR: a long chain is a wide node, not a deep one
    ASSERT_EQ(e.Root->Operator, opOr);
    // Three ORed terms give three children under one OR node, not a nested pair.
    ASSERT_EQ(e.Root->Children.size(), 3u);
    EXPECT_EQ(e.Root->Child(0)->Operator, opEqual);
    // Parsing again into the same expression replaces its root. The parenthesised AND is merged
    // into the outer one, giving four children.
    e.ParseForFilter(&t.source, "Num = 1 AND (Num = 2 AND Num = 3) AND Num = 4", false, false);
    // one n-ary AND, nested ANDs flattened
    ASSERT_EQ(e.Root->Operator, opAnd);
    EXPECT_EQ(e.Root->Children.size(), 4u);

    // No source is given and nothing is bound, so a, b and c need not name real fields; only the
    // shape is read.
    TZDBLexer lexer("a - b - c", nullptr);
    lexer.NextCommand();
    TZDBExpression v;
    TZDBExprNode* root = v.ParseForValueExpression(nullptr, lexer);
    ASSERT_TRUE(root);
    // Subtraction is stored as a sum whose later terms are negated, so a - b - c becomes Sum(a,
    // Negate b, Negate c). This is where the left grouping checked above comes from.
    ASSERT_EQ(root->Operator, opSum);
    ASSERT_EQ(root->Children.size(), 3u);
    EXPECT_EQ(root->Child(1)->Operator, opNegate);
    EXPECT_EQ(root->Child(2)->Operator, opNegate);
}

// Integer division truncates toward zero: -7 / 2 gives -3, and a float operand gives 3.5. The
// literal 2147483646 is typed Integer while 2147483647 is already LargeInt, so "2147483647 + 1"
// widens to 2147483648 where "2147483646 + 2" raises. "+" with a text operand concatenates ('1' +
// 2 is "12"). In concatenation, one NULL side acts as empty, and only two NULLs give NULL.
TEST(ExpressionValues, ArithmeticStringsTypesAndCase) {
    Table t;
    struct Case {
        const char* text;
        const char* expected;
        // Zero both skips the type check and marks a result that value() did not evaluate.
        TZDBDataType type; // 0: not checked
    } cases[] = {
        {"1 + NullNum", "NULL", dtInteger},
        {"NullNum * 2", "NULL", dtInteger},
        {"1 + (NULL)", "NULL", 0},
        {"Num * 2 - 3", "7", dtInteger},
        {"7 / 2", "3", dtInteger},
        {"-7 / 2", "-3", dtInteger},
        {"7 / 2.0", "3.5", dtFloat},
        {"F * 2", "5", dtFloat},
        {"-Num", "-5", dtInteger},
        {"-W", "-3", dtInteger},
        {"2147483646", "2147483646", dtInteger},
        {"2147483647", "2147483647", dtLargeInt},
        {"-2147483647", "-2147483647", dtLargeInt},
        {"2147483647 + 1", "2147483648", dtLargeInt},
        {"'1' + 2", "12", dtString},
        {"1 + '2'", "12", 0},
        {"'abc' + 'def'", "abcdef", dtString},
        {"'abc' || 'def' || Name", "abcdefSmith", dtString},
        {"S + 1", "101", dtString},
        {"'abc' || NullName", "abc", dtString},
        {"NullName || 'abc'", "abc", dtString},
        {"NullName || NullName", "NULL", dtString},
        {"Num || 'x'", "5x", dtString},
        {"DATE '2005-01-31' + 1", "2005-02-01", dtDate},
        {"DATE '2005-01-02' + TIME '10:00:00'", "2005-01-02 10:00:00", 0},
        {"TIMESTAMP '2005-01-02 10:20:30'", "2005-01-02 10:20:30", 0},
        {"CASE NULL WHEN NULL THEN 1 END", "1", dtInteger},
        {"CASE 'a' WHEN 'A' THEN 1 END", "1", dtInteger},
        {"CASE Num WHEN 1 THEN 'one' WHEN 5 THEN 'five' ELSE 'other' END", "five", dtString},
        {"CASE Num WHEN 1 THEN 'one' END", "NULL", dtString},
        {"CASE WHEN Num > 3 THEN 'big' ELSE 'small' END", "big", dtString},
        {"CASE WHEN NullNum > 3 THEN 1 END", "NULL", dtInteger},
        {"CASE WHEN Num > 9 THEN 'x' ELSE 2 END", "2", dtString},
        {"CASE WHEN Num = 5 AND Name LIKE 'S%' THEN Num * 10 END", "50", dtInteger},
        {"COALESCE(NULL, 2)", "2", dtInteger},
        {"COALESCE(NullNum, Num, 7)", "5", dtInteger},
        {"COALESCE(NullName, 'z') || '!'", "z!", dtString},
        {"TRUE", "TRUE", dtLogical},
        {"NULL", "NULL", dtInteger},
    };
    // Errors are caught for each case, so a case that raises shows its message in the text
    // comparison instead of ending the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ValueResult r;
        try {
            r = value(t, c.text);
        } catch (const EZDBException& e) {
            r = {std::string("error: ") + e.what(), 0};
        }
        EXPECT_EQ(r.text, c.expected);
        if (c.type) {
            EXPECT_EQ(int(r.type), int(c.type));
        }
    }
}

// Each text must raise exactly the listed engine code. Integer overflow is refused even beyond 64
// bits: 2147483647 × 2147483647 × 4 is 18446744056529682436, above the 64-bit maximum
// 9223372036854775807. 1.0e308 × 10 passes the largest double.
TEST(ExpressionValues, ArithmeticErrors) {
    Table t;
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"7 / 0", 30128},
        {"7.0 / 0", 30128},
        {"Num / (Num - 5)", 30128},
        {"2147483646 + 2", 30128},
        {"Num * 1000000000", 30128},
        {"-2147483647 - 2147483647 - 2147483647 * 2147483647 * 4", 30128},
        {"1.0e308 * 10", 30128},
        // date arithmetic stays within 0001-01-01 .. 9999-12-31; a day count no date holds is
        // refused, never wrapped
        {"DATE '9999-12-31' + 1", 30128},
        {"DATE '0001-01-01' - 1", 30128},
        {"TIMESTAMP '9999-12-31 23:00:00' + 1", 30128},
        {"DATE '2005-01-02' + 4294967297", 30051},
        {"DATE '2005-01-02' - 3000000000", 30051},
    };
    // Each text gets its own trace line, so a wrong code names the expression that produced it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(codeOf([&] { value(t, c.text); }), c.code);
    }
}

// A floating number in a sum with a date or date-time counts days as an integer does, its
// fraction a part of a day; it is not taken as a host date-time whose day number is added.
TEST(ExpressionValues, FloatingDaysAddedToADateOrDateTime) {
    // Worked examples: 2005-01-31 - 0.5 is day 30.5 and gives the date 2005-01-30, since the
    // fraction is dropped for a date. A timestamp keeps it: 10:00 - 0.75 day (18 hours) is 16:00
    // the day before. F = 2.5 days back from 2005-01-31 10:00 reaches 2005-01-28 22:00.
    Table t;
    struct Case {
        const char* text;
        const char* expected;
        TZDBDataType type;
    } cases[] = {
        {"DATE '2005-01-31' + 1.0", "2005-02-01", dtDate},
        {"DATE '2005-01-31' + 1.5", "2005-02-01", dtDate},
        {"DATE '2005-01-31' - 0.5", "2005-01-30", dtDate},
        {"2.0 + D", "2005-01-04", dtDate},
        {"D + F", "2005-01-04", dtDate},
        {"TIMESTAMP '2005-01-31 10:00:00' + 0.5", "2005-01-31 22:00:00", dtDateTime},
        {"TIMESTAMP '2005-01-31 10:00:00' - 0.75", "2005-01-30 16:00:00", dtDateTime},
        {"TIMESTAMP '2005-01-31 10:00:00' - F", "2005-01-28 22:00:00", dtDateTime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ValueResult r = value(t, c.text);
        EXPECT_EQ(r.text, c.expected);
        EXPECT_EQ(int(r.type), int(c.type));
    }
    // Fractions still respect the date range limits, and 1e300 days is refused rather than
    // converted.
    EXPECT_EQ(codeOf([&] { value(t, "DATE '9999-12-31' + 1.0"); }), 30128);
    EXPECT_EQ(codeOf([&] { value(t, "TIMESTAMP '0001-01-01 06:00:00' - 0.5"); }), 30128);
    EXPECT_EQ(codeOf([&] { value(t, "D + 1e300"); }), 30128);
}

// Time arithmetic that passes midnight goes round the clock: the time compares as it shows.
TEST(ExpressionValues, TimeArithmeticWrapsRoundTheClock) {
    // A number added to a time counts milliseconds. Worked examples: 00:00:00 - 1 gives 86399999.
    // 10:00:00 - 86400001 is 36000000 - 86400001 = -50400001, plus one day of 86400000 gives
    // 35999999. 13:00 × 2 is 93600000, less one day gives 7200000.
    Table t;
    const std::pair<const char*, int32_t> sums[] = {
        {"TIME '23:00:00' + TIME '02:00:00'", 3600000},
        {"TIME '00:00:00' - 1", 86399999},
        {"TIME '10:00:00' - 86400001", 35999999},
        {"TIME '13:00:00' * 2", 7200000},
        {"TIME '10:00:00' + 1", 36000001},
    };
    for (const auto& [text, ms] : sums) {
        SCOPED_TRACE(text);
        TZDBLexer lexer(text, nullptr);
        lexer.NextCommand();
        TZDBExpression e;
        ASSERT_TRUE(e.ParseForValueExpression(nullptr, lexer));
        e.Bind(&t.source);
        TZDBVariant* v = e.GetValue(true);
        // The result must stay a time instead of becoming a number before its millisecond count is
        // read.
        ASSERT_EQ(v->DataType(), bdtTime);
        EXPECT_EQ(v->GetAsTimeNumber(), ms);
    }
    runConditions(t, {
                         {"TIME '23:00:00' + TIME '02:00:00' = TIME '01:00:00'", "TRUE"},
                         {"TIME '00:00:00' - 1 > TIME '23:00:00'", "TRUE"},
                     });
}

// A bare NULL is not accepted as an operand of + or ||, yet "1 + (NULL)" parses in the value cases
// above. As a value expression it gives no parse; inside a condition it raises.
TEST(ExpressionValues, BareNullIsNoOperand) {
    Table t;
    EXPECT_EQ(value(t, "1 + NULL").text, "<no parse>");
    EXPECT_EQ(value(t, "'abc' || NULL").text, "<no parse>");
    EXPECT_EQ(codeOf([&] { condition(t, "1 + NULL = 1"); }), 30066);
}

// Each malformed text must raise its listed code. A ";" ends the condition, so any text after it,
// even a second ";", is refused as trailing, while "Num = 5;" alone and a comment after it are
// accepted. "TRUE = FALSE" and "COALESCE(1, )" raise the same code as trailing text.
TEST(ExpressionErrors, MalformedConditions) {
    Table t;
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"", 30119},
        {"Num = 1 AND", 30069},
        {"Num = 1 OR", 30070},
        {"Num = 1 AND OR Num = 2", 30069},
        {"NOT NOT Num = 1", 30066},
        {"Num", 30066},
        {"= 5", 30066},
        {"(Num = 1", 30059},
        {"Num = 1)", 30060},
        {"(Num = 1 Name = 'x')", 30071},
        {"(Num = 1 2) OR Num = 5", 30071},
        {"Num = (1 2)", 30071},
        {"Num IS", 30066},
        {"(Num = 1) IS", 30063},
        {"(Num = 1) IS NOT", 30063},
        {"(Num = 1) IS MAYBE", 30067},
        {"Num = DATE 5", 20284},
        {"Num = DATE '2005-13-45'", 20283},
        {"Num = DATE 'x'", 20283},
        {"TIME 'x' = Num", 20285},
        {"TIMESTAMP 5 = Num", 20288},
        {"TIMESTAMP '2005' = Num", 20287},
        {"Name LIKE 'a' ESCAPE '!!'", 20294},
        {"Name LIKE 'a' ESCAPE ''", 20294},
        {"Name = 'x' Num = 5", 30064},
        {"Num = 1; Num = 2", 30064},
        {"Num = 1;; Name = 'x'", 30064},
        {"TRUE = FALSE", 30064},
        {"Nope = 1", 30115},
        {"T.Nope = 1", 30115},
        {"Num = 99999999999999999999", 30062},
        {"CASE WHEN THEN 1 END = 1", 30474},
        {"CASE WHEN Num = 5 1 END = 1", 30475},
        {"CASE WHEN Num = 5 THEN END = 1", 30476},
        {"CASE WHEN Num = 5 THEN 1 ELSE END = 1", 30477},
        {"CASE WHEN Num = 5 THEN 1 = 1", 30478},
        {"CASE THEN 1 END = 1", 30467},
        {"CASE Num THEN 1 END = 1", 30468},
        {"CASE Num WHEN THEN 1 END = 1", 30469},
        {"CASE Num WHEN 1 2 END = 1", 30470},
        {"CASE Num WHEN 1 THEN 2 ELSE END = 1", 30471},
        {"CASE Num WHEN 1 THEN 2 = 1", 30472},
        {"COALESCE 1 = 1", 20275},
        {"COALESCE() = 1", 20276},
        {"COALESCE(1, ) = 1", 30064},
        {"COALESCE(1 2) = 1", 30071},
        {"5 LIKE 5", 30120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(codeOf([&] { condition(t, c.text); }), c.code);
    }
}

TEST(ExpressionErrors, MessagesCarryTheTokenAndItsPosition) {
    Table t;
    try {
        condition(t, "Num = 1 AND\n  ) ");
        FAIL();
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.NativeErrorCode, 30060); // the lexer refuses the stray ")"
    }
    try {
        condition(t, "Num = 1 AND\n  + 3");
        FAIL();
    } catch (const EZDBException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Boolean expression expected, but '+' found at line 2, column 3 - Native error: 30069");
    }
    try {
        condition(t, "(Num = 1 Name = 'x')");
        FAIL();
    } catch (const EZDBException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Token ')' expected, but 'Name' found at line 1, column 10 - Native error: 30071");
    }
}

TEST(ExpressionOptions, PartialCompareAndCaseInsensitivity) {
    Table t;
    // Each call first rewrites Name in the shared record, then evaluates the filter again over it.
    auto matches = [&](const char* name, const std::string& filter, bool partial, bool ci) {
        t.set("Name", [&](TZDBVariant& v) { v.SetAsString(name); });
        return condition(t, filter, partial, ci);
    };
    // 'Sm*' means "begins with Sm" with the option on
    EXPECT_EQ(matches("Smith", "Name = 'Sm*'", true, false), "TRUE");
    // With the partial option, a trailing "*" means "begins with": "S" is shorter than the prefix
    // "Sm" and fails, "Sm" itself passes, and a lone "*" matches anything. Without the option the
    // "*" is literal, so only the text "Sm*" equals it.
    EXPECT_EQ(matches("S", "Name = 'Sm*'", true, false), "FALSE");
    EXPECT_EQ(matches("Sx", "Name = 'Sm*'", true, false), "FALSE");
    EXPECT_EQ(matches("Sm", "Name = 'Sm*'", true, false), "TRUE");
    EXPECT_EQ(matches("Smith", "Name = '*'", true, false), "TRUE");
    EXPECT_EQ(matches("Smith", "Name = 'Sm*'", false, false), "FALSE");
    EXPECT_EQ(matches("Sm*", "Name = 'Sm*'", false, false), "TRUE");
    // The case-insensitive option applies both to "=" and to LIKE patterns.
    EXPECT_EQ(matches("Smith", "Name = 'smith'", false, true), "TRUE");
    EXPECT_EQ(matches("Smith", "Name LIKE 's%'", false, true), "TRUE");
    EXPECT_EQ(matches("Smith", "Name LIKE 's%'", false, false), "FALSE");
}

TEST(ExpressionApi, LocateAndFieldComparison) {
    Table t;
    TZDBExpression e;
    TZDBVariant five, name, nothing;
    five.SetAsInteger(5);
    name.SetAsString("Smith");
    // Locate takes a ";"-separated field list, with names matched regardless of case and spaces
    // allowed, plus one value per field. Two fields give an AND root; fewer values than fields
    // raises.
    e.CreateLocateExpression(&t.source, "num; NAME", false, false, {&five, &name});
    EXPECT_TRUE(e.GetBooleanValue());
    ASSERT_EQ(e.Root->Operator, opAnd);
    // a NULL key finds NULL fields
    e.CreateLocateExpression(&t.source, "NullNum", false, false, {&nothing});
    EXPECT_TRUE(e.GetBooleanValue());
    EXPECT_EQ(codeOf([&] { e.CreateLocateExpression(&t.source, "Num;Name", false, false, {&five}); }), 30112);
    // a number given for a date field is a host date-time
    TZDBVariant day;
    day.SetAsDouble(38354);
    e.CreateLocateExpression(&t.source, "D", false, false, {&day});
    EXPECT_TRUE(e.GetBooleanValue());

    // Builds the same comparison without parsing text. A NULL field sorts before 5, so NullNum < 5
    // holds.
    e.CreateFieldComparison(&t.source, "Num", five, opGreaterEqual);
    EXPECT_TRUE(e.GetBooleanValue());
    e.CreateFieldComparison(&t.source, "NullNum", five, opLess);
    EXPECT_TRUE(e.GetBooleanValue()); // NULL first
}

TEST(ExpressionApi, ConditionsQuestionsAndRecords) {
    Table t;
    TZDBExpression a, b;
    a.ParseForFilter(&t.source, "Num = 5 AND Name = 'Smith'", false, false);
    b.ParseForFilter(&t.source, "W = 3 AND L = TRUE", false, false);
    // AddCondition moves b's tree into a, leaving b without a root. The two ANDs merge into one
    // node with 2 + 2 = 4 children.
    a.AddCondition(b);
    EXPECT_FALSE(b.Root);
    ASSERT_EQ(a.Root->Operator, opAnd);
    EXPECT_EQ(a.Root->Children.size(), 4u);
    EXPECT_TRUE(a.GetBooleanValue());
    // UsesOnlyFields matches names regardless of case and with spaces around them. The list must
    // cover every field used, so leaving out W and L gives false.
    EXPECT_TRUE(a.UsesOnlyFields("num;name; w ;L"));
    EXPECT_FALSE(a.UsesOnlyFields("Num;Name"));
    EXPECT_FALSE(a.IsEmptyCondition());

    // another record of the same layout, through SetRecordBuffer
    std::vector<unsigned char> other(t.record.size());
    InitRecord(t.defs, other.data());
    // The other record holds only InitRecord's state, so Num is not 5 and the condition fails.
    // Passing nullptr goes back to the source's own Record.
    a.SetRecordBuffer(other.data());
    EXPECT_FALSE(a.GetBooleanValue());
    a.SetRecordBuffer(nullptr);
    EXPECT_TRUE(a.GetBooleanValue());

    // An expression never parsed is an empty condition, and asking it for a truth value raises.
    TZDBExpression e;
    EXPECT_TRUE(e.IsEmptyCondition());
    EXPECT_EQ(codeOf([&] { e.GetBooleanValue(); }), 30110);
    // A qualified name parses as a bare field whose table part is kept apart. The data size of 20
    // after binding is the declared size of Name.
    TZDBLexer lexer("T.Name", nullptr);
    lexer.NextCommand();
    e.ParseForValueExpression(nullptr, lexer);
    ASSERT_TRUE(e.IsField());
    std::string field, table;
    e.GetFieldName(field, table);
    EXPECT_EQ(field, "Name");
    EXPECT_EQ(table, "T");
    EXPECT_EQ(codeOf([&] { e.GetValue(); }), 30196); // not bound yet
    e.Bind(&t.source);
    EXPECT_EQ(show(e.GetValue()), "Smith");
    EXPECT_EQ(e.GetDataSize(), 20);

    // Parsing again replaces the single-field tree, so GetFieldName now raises. The size is the
    // sum of the parts: 2 for 'ab', 20 for Name and 11 for the integer.
    TZDBLexer lexer2("'ab' || Name || 12", nullptr);
    lexer2.NextCommand();
    e.ParseForValueExpression(nullptr, lexer2);
    EXPECT_FALSE(e.IsField());
    EXPECT_EQ(codeOf([&] { e.GetFieldName(field, table); }), 30198);
    e.Bind(&t.source);
    EXPECT_EQ(e.GetDataType(), dtString);
    EXPECT_EQ(e.GetDataSize(), 2 + 20 + 11);
    EXPECT_EQ(codeOf([&] { e.Bind(nullptr); }), 30202);

    // a copy of a tree evaluates alike
    TZDBExpression copy(e.Root->Clone(), nullptr);
    copy.Bind(&t.source);
    EXPECT_EQ(show(copy.GetValue()), "abSmith12");
}

TEST(ExpressionApi, ConditionsForOperatorsAndJoinEqualities) {
    Table left;
    TZDBFieldDefs rdefs;
    rdefs.AddFieldDef("RefNum", dtInteger);
    rdefs.AddFieldDef("Title", dtString, 20);
    rdefs.CalcRecordLayout();
    TZDBFieldDefsSource right(rdefs);

    TZDBExpression e;
    // No source is given at parse time, so fields from both tables can appear in one condition and
    // are sorted out by the calls below.
    e.ParseForFilter(nullptr,
                     "Num = RefNum AND Num > 3 AND Title LIKE 'a%' AND RefNum = Num + 1 AND Name = Title",
                     false, false);
    std::vector<std::string> lf, rf;
    // Only equalities between a bare field of each side are removed: Num = RefNum and Name =
    // Title. RefNum = Num + 1 stays because one side is an expression. Field names come back in
    // matching order.
    std::vector<TZDBExprNodePtr> removed = e.ExtractJoinEqualities(&left.source, &right, lf, rf);
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_EQ(lf, (std::vector<std::string>{"Num", "Name"}));
    EXPECT_EQ(rf, (std::vector<std::string>{"RefNum", "Title"}));
    ASSERT_EQ(e.Root->Children.size(), 3u);

    // Takes out the conjuncts that use only one source's fields. A single taken condition becomes
    // the new root itself, with no AND around it.
    std::unique_ptr<TZDBExpression> leftOnly = e.TakeConditionsFor(&left.source);
    ASSERT_TRUE(leftOnly);
    EXPECT_EQ(leftOnly->Root->Operator, opGreater);
    std::unique_ptr<TZDBExpression> rightOnly = e.TakeConditionsFor(&right);
    ASSERT_TRUE(rightOnly);
    EXPECT_EQ(rightOnly->Root->Operator, opLike);
    EXPECT_EQ(e.Root->Children.size(), 1u); // RefNum = Num + 1 needs both
    // After both takes only the mixed condition is left, so a second take for the right side
    // returns nothing.
    EXPECT_FALSE(e.TakeConditionsFor(&right));

    TZDBExpression single;
    single.ParseForFilter(nullptr, "Num > 3", false, false);
    // A condition that uses no right-side field stays in place. Taking the whole of it for the
    // left leaves the expression empty.
    EXPECT_FALSE(single.TakeConditionsFor(&right));
    EXPECT_TRUE(single.TakeConditionsFor(&left.source));
    EXPECT_TRUE(single.IsEmptyCondition());
}

TEST(ExpressionApi, OuterReferences) {
    Table inner, outer;
    TZDBFieldDefs odefs;
    odefs.AddFieldDef("Limit", dtInteger);
    odefs.CalcRecordLayout();
    std::vector<unsigned char> orec(size_t(odefs.GetMemoryRecordSize()));
    InitRecord(odefs, orec.data());
    TZDBVariant four;
    four.SetAsInteger(4);
    SetFieldValue(odefs, 0, orec.data(), four, 10000);
    TZDBFieldDefsSource osource(odefs);
    osource.Record = orec.data();

    TZDBExpression e;
    e.ParseForFilter(nullptr, "Num > Limit", false, false);
    // Limit is not an inner field, so binding resolves it from the outer source given as the
    // second argument.
    e.Bind(&inner.source, &osource);
    EXPECT_TRUE(e.GetBooleanValue());
    // The same variant is reused to write 9 into a second outer record. The first record still
    // holds 4.
    four.SetAsInteger(9);
    std::vector<unsigned char> orec2(orec.size());
    InitRecord(odefs, orec2.data());
    SetFieldValue(odefs, 0, orec2.data(), four, 10000);
    // Now 5 > 9 is false. The inner record is unchanged, so the different answer comes only from
    // the outer record.
    e.SetRecordBuffer(orec2.data(), true); // only the outer reference moves
    EXPECT_FALSE(e.GetBooleanValue());
}

TEST(ExpressionValues, WideStringsAndMemoFields) {
    TZDBFieldDefs defs;
    defs.AddFieldDef("WName", dtWideString, 10);
    defs.AddFieldDef("Notes", dtMemo);
    defs.CalcRecordLayout();
    std::vector<unsigned char> rec(size_t(defs.GetMemoryRecordSize()));
    InitRecord(defs, rec.data());
    TZDBVariant w;
    w.SetAsWideString(u"Smith");
    SetFieldValue(defs, 0, rec.data(), w, 10000);
    // Clears the memo field's NULL flag, so evaluation tries to read its content instead of
    // treating it as NULL.
    SetFieldNull(rec.data(), 1, false);
    TZDBFieldDefsSource source(defs);
    source.Record = rec.data();
    auto run = [&](const char* text) {
        TZDBExpression e;
        e.ParseForFilter(&source, text, false, false);
        return show(e.GetValue(true));
    };
    EXPECT_EQ(run("WName = 'Smith'"), "TRUE");
    EXPECT_EQ(run("WName = 'smith'"), "FALSE");
    EXPECT_EQ(run("WName LIKE 'Sm%'"), "TRUE");
    EXPECT_EQ(run("WName || 'x' LIKE '%hx'"), "TRUE");
    EXPECT_EQ(run("WName > 'A'"), "TRUE");
    // an escape character of the text's upper half stands for its own wide character
    for (const auto& [value, match] : {std::pair{u"50%", "TRUE"}, std::pair{u"50\u20acx", "FALSE"}}) {
        w.SetAsWideString(value);
        SetFieldValue(defs, 0, rec.data(), w, 10000);
        EXPECT_EQ(run("WName LIKE '50\x80%' ESCAPE '\x80'"), match);
    }
    // memo fields are read through the source's BLOB reader
    EXPECT_EQ(codeOf([&] { run("Notes LIKE 'see%'"); }), 30196);
    source.ReadBlob = [](int32_t fieldNo, const void*, TZDBVariant& v) {
        EXPECT_EQ(fieldNo, 1);
        v.Clear(bdtMemo);
        v.SetData("see also", 8, 1, bdtMemo);
    };
    EXPECT_EQ(run("Notes LIKE 'see%'"), "TRUE");
    EXPECT_EQ(run("Notes = 'see also'"), "TRUE");
    EXPECT_EQ(run("Notes || '!' = 'see also!'"), "TRUE");
}

// The parameters are handed to the lexer and named without their colon. A string parameter cleared
// to NULL equals NullName but not Name, and ESCAPE also accepts a parameter.
TEST(ExpressionValues, Parameters) {
    Table t;
    TZDBSQLParams params;
    TZDBSQLParam& num = params.Add();
    num.Name = "n";
    num.SetAsInteger(5);
    TZDBSQLParam& name = params.Add();
    name.Name = "s";
    name.SetAsString("Smith");
    TZDBSQLParam& flag = params.Add();
    flag.Name = "b";
    flag.SetAsBoolean(true);
    TZDBSQLParam& none = params.Add();
    none.Name = "z";
    none.Clear(bdtString);
    TZDBSQLParam& day = params.Add();
    day.Name = "d";
    day.SetAsDate(plat::TDateTime(38354));
    TZDBSQLParam& esc = params.Add();
    esc.Name = "e";
    esc.SetAsString("!");
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"Num = :n", "TRUE"},   {"Num + :n = 10", "TRUE"}, {"Name = :s", "TRUE"},
        {":b", "TRUE"},         {"L = :b AND :b", "TRUE"}, {"NullName = :z", "TRUE"},
        {"Name = :z", "FALSE"}, {"D = :d", "TRUE"},        {"'a%' LIKE 'a!%' ESCAPE :e", "TRUE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TZDBLexer lexer(c.text, &params);
        lexer.NextCommand();
        TZDBExpression e;
        // Here the source is assigned before parsing instead of being bound afterwards, so fields
        // are resolved as the boolean expression is parsed.
        e.Source = &t.source;
        e.ParseForBooleanExpression(nullptr, lexer);
        EXPECT_EQ(show(e.GetValue(true)), c.expected);
    }
}

TEST(ExpressionEvaluation, NoEngineMemoryTrafficPerRecord) {
    Table t;
    TZDBExpression e;
    e.ParseForFilter(&t.source,
                     "Num * 2 + W - 1 > F AND D < DATE '2010-01-01' AND Num IN (1, 5) AND "
                     "Num BETWEEN 1 AND 9 AND Name = 'Smith' AND NOT (NullNum = 3) AND L = TRUE AND "
                     "NullNum IS NULL AND CASE WHEN Num > 3 THEN 1 ELSE 0 END = 1",
                     false, false);
    EXPECT_TRUE(e.GetBooleanValue());
    std::vector<unsigned char> second = t.record;
    // The engine's allocation count is read once the expression is parsed and evaluated. It must
    // end where it began after 100 evaluations that alternate between two records with the same
    // bytes.
    const int32_t before = MemoryManager.GetMemCount.load();
    for (int i = 0; i < 100; ++i) {
        e.SetRecordBuffer(i % 2 ? t.record.data() : second.data());
        EXPECT_TRUE(e.GetBooleanValue());
    }
    EXPECT_EQ(MemoryManager.GetMemCount.load(), before);
}

// 5000 nested parentheses must be refused with some engine error instead of exhausting the stack.
// Thirty levels must still evaluate, both compared directly and inside a concatenation.
TEST(ExpressionRobustness, DeepNestingIsRefusedOrLinear) {
    Table t;
    std::string deep(5000, '(');
    deep += "1";
    deep += std::string(5000, ')');
    EXPECT_NE(codeOf([&] { condition(t, deep + " = 1"); }), 0);
    // Thirty nested parentheses around a string: every level is parsed once.
    std::string nested = std::string(30, '(') + "'a'" + std::string(30, ')');
    EXPECT_EQ(condition(t, nested + " = 'a'"), "TRUE");
    EXPECT_EQ(condition(t, nested + " || 'b' = 'ab'"), "TRUE");
}

TEST(ExpressionRobustness, RandomTokensNeverCrash) {
    Table t;
    const char* pool[] = {"Num",   "Name",   "NullNum", "NullName", "D",       "L",          "W",
                          "C",     "F",      "(",       ")",        ",",       "=",          "<>",
                          "<",     ">=",     "+",       "-",        "*",       "/",          "||",
                          "AND",   "OR",     "NOT",     "IS",       "NULL",    "TRUE",       "FALSE",
                          "LIKE",  "ESCAPE", "'!'",     "BETWEEN",  "IN",      "CASE",       "WHEN",
                          "THEN",  "ELSE",   "END",     "COALESCE", "UNKNOWN", "DATE",       "'2005-01-02'",
                          "1",     "0",      "2.5",     "'a%'",     "''",      "2147483647", "[Num]",
                          "T.Num", "TIME",   "'x'",     ".",        "SELECT"};
    // The fixed seed gives the same 4000 token streams on every run, so any failure can be
    // repeated.
    std::mt19937 rng(20261212);
    std::uniform_int_distribution<size_t> pick(0, std::size(pool) - 1);
    std::uniform_int_distribution<int> len(1, 14);
    int parsed = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string text;
        for (int n = len(rng); n > 0; --n) {
            text += pool[pick(rng)];
            text += ' ';
        }
        SCOPED_TRACE(text);
        // Each stream is parsed as a filter with the partial and case options varied by index,
        // then as a value expression. Only engine exceptions are caught, so any other exception
        // fails the test.
        try {
            TZDBExpression e;
            e.ParseForFilter(&t.source, text, i % 2 == 0, i % 3 == 0);
            e.GetValue(true);
            e.GetDataType();
            ++parsed;
        } catch (const EZDBException&) {
            // a clear engine error is the expected answer to most of these
        }
        try {
            TZDBLexer lexer(text, nullptr);
            lexer.NextCommand();
            TZDBExpression e;
            if (e.ParseForValueExpression(nullptr, lexer)) {
                e.Bind(&t.source);
                e.GetValue(true);
                e.GetDataSize();
            }
        } catch (const EZDBException&) {
        }
    }
    // Requires at least one filter to parse and evaluate, so the loop exercises evaluation and not
    // only error paths.
    EXPECT_GT(parsed, 0);
}

// "field op constant" read from the source's record, and the same comparison with the field's
// value as a constant (the general value comparison): what each answers, or the error it raises.
std::pair<std::string, std::string> fromRecordAndGeneral(TZDBFieldDefsSource& source, int32_t fieldNo,
                                                         const std::string& fieldName,
                                                         const TZDBVariant& constant, uint8_t op,
                                                         bool caseInsensitive, bool fieldFirst) {
    // Turns a raised engine error into "error N", so the two ways can be compared even when they
    // raise.
    auto outcome = [](TZDBExpression& e) {
        try {
            return show(e.GetValue(true));
        } catch (const EZDBException& ex) {
            return "error " + std::to_string(ex.NativeErrorCode);
        }
    };
    // Puts the field on the left when fieldFirst is set and swaps the operands otherwise. Both
    // expressions pass the same flags.
    auto node = [&](TZDBExprNodePtr a, TZDBExprNodePtr b) {
        return std::make_unique<TZDBExprNodeComparison>(op, caseInsensitive, false, true,
                                                        fieldFirst ? std::move(a) : std::move(b),
                                                        fieldFirst ? std::move(b) : std::move(a));
    };
    TZDBVariant stored;
    // The field's current value is read from the record and then used as a plain constant in the
    // second expression.
    source.GetFieldValue(fieldNo, source.Record, stored);
    TZDBExpression read(node(std::make_unique<TZDBExprNodeField>("", fieldName),
                             std::make_unique<TZDBExprNodeConst>(constant)),
                        nullptr);
    read.Bind(&source);
    TZDBExpression general(
        node(std::make_unique<TZDBExprNodeConst>(stored), std::make_unique<TZDBExprNodeConst>(constant)),
        nullptr);
    general.Bind(&source);
    // The first expression reads the field through the source. The second compares two constants.
    // Their shown outcomes must match.
    return {outcome(read), outcome(general)};
}

} // namespace

// A field compared with a constant gives what the general value comparison gives for every
// pair of integer and logical types (negative values against unsigned types included), with
// the field on either side, for every operator, and for a NULL field.
TEST(ExpressionConditions, FieldAgainstConstantAgreesWithTheValueComparison) {
    struct Kind {
        TZDBDataType type;
        void (*set)(TZDBVariant&, int64_t);
    };
    // The setters narrow with C++ casts, so a value too wide for a type wraps. 200 as int8_t is
    // -56, 40000 as int16_t is -25536, -1 as uint8_t is 255, and 3000000000 as int32_t is
    // -1294967296.
    const Kind kinds[] = {
        {dtShortInt, [](TZDBVariant& v, int64_t x) { v.SetAsShortInt(int8_t(x)); }},
        {dtSmallInt, [](TZDBVariant& v, int64_t x) { v.SetAsSmallInt(int16_t(x)); }},
        {dtInteger, [](TZDBVariant& v, int64_t x) { v.SetAsInteger(int32_t(x)); }},
        {dtLargeInt, [](TZDBVariant& v, int64_t x) { v.SetAsLargeInt(x); }},
        {dtByte, [](TZDBVariant& v, int64_t x) { v.SetAsByte(uint8_t(x)); }},
        {dtWord, [](TZDBVariant& v, int64_t x) { v.SetAsWord(uint16_t(x)); }},
        {dtCardinal, [](TZDBVariant& v, int64_t x) { v.SetAsCardinal(uint32_t(x)); }},
        {dtLogical, [](TZDBVariant& v, int64_t x) { v.SetAsBoolean(x != 0); }},
    };
    const int64_t values[] = {-1, 0, 1, 200, 40000, -70000, 3000000000};
    TZDBFieldDefs defs;
    for (size_t k = 0; k < std::size(kinds); ++k)
        defs.AddFieldDef("F" + std::to_string(k), kinds[k].type);
    defs.CalcRecordLayout();
    std::vector<unsigned char> record(size_t(defs.GetMemoryRecordSize()));
    TZDBFieldDefsSource source(defs);
    source.Record = record.data();
    for (int64_t fieldValue : values) {
        InitRecord(defs, record.data());
        // The logical field is never written, so it is the NULL field of every round.
        for (size_t k = 0; k + 1 < std::size(kinds); ++k) { // the last field stays NULL
            TZDBVariant v;
            kinds[k].set(v, fieldValue);
            SetFieldValue(defs, int32_t(k), record.data(), v, 10000);
        }
        // Every field is compared with every constant type, each constant value, every operator
        // from opEqual through opLessEqual and both operand orders.
        for (size_t f = 0; f < std::size(kinds); ++f)
            for (const Kind& c : kinds)
                for (int64_t constantValue : {int64_t(-1), int64_t(0), int64_t(200), int64_t(3000000000)})
                    for (uint8_t op = opEqual; op <= opLessEqual; ++op)
                        for (bool fieldFirst : {true, false}) {
                            TZDBVariant constant;
                            c.set(constant, constantValue);
                            const auto [read, general] = fromRecordAndGeneral(
                                source, int32_t(f), "F" + std::to_string(f), constant, op, false, fieldFirst);
                            // ASSERT stops at the first difference. The message names the field,
                            // its value, the constant's type and value, the operator and whether
                            // the operands were swapped.
                            ASSERT_EQ(read, general) << "F" << f << " = " << fieldValue << ", constant type "
                                                     << int(c.type) << " = " << constantValue << ", operator "
                                                     << int(op) << (fieldFirst ? "" : " mirrored");
                        }
    }
}

// A text field compared with a text constant gives what the general value comparison gives:
// empty texts, texts that fill their field, constants longer than the field, letters that
// differ in case (with and without case-insensitive comparison), a NULL field, for every
// operator and with the field on either side.
TEST(ExpressionConditions, TextFieldAgainstConstantAgreesWithTheValueComparison) {
    TZDBFieldDefs defs;
    defs.AddFieldDef("S", dtString, 3);
    defs.AddFieldDef("C", dtChar, 3);
    defs.AddFieldDef("N", dtString, 3); // stays NULL
    defs.CalcRecordLayout();
    std::vector<unsigned char> record(size_t(defs.GetMemoryRecordSize()));
    TZDBFieldDefsSource source(defs);
    source.Record = record.data();
    // Field size 3 makes "abc" fill a field exactly. "abcd" is longer than any field can hold, and
    // "AB" differs from "ab" only in case.
    const char* texts[] = {"", "a", "ab", "abc", "abd", "AB", "abcd"};
    for (const char* fieldText : {"", "a", "ab", "abc", "AB"}) {
        InitRecord(defs, record.data());
        // Only S and C receive the text; N is left NULL.
        for (int32_t k = 0; k < 2; ++k) {
            TZDBVariant v;
            v.SetAsString(fieldText);
            SetFieldValue(defs, k, record.data(), v, 10000);
        }
        for (int32_t f = 0; f < 3; ++f)
            for (const char* constantText : texts)
                for (uint8_t op = opEqual; op <= opLessEqual; ++op)
                    for (bool caseInsensitive : {false, true})
                        for (bool fieldFirst : {true, false}) {
                            TZDBVariant constant;
                            constant.SetAsString(constantText);
                            const char* fieldName = f == 0 ? "S" : f == 1 ? "C" : "N";
                            const auto [read, general] = fromRecordAndGeneral(
                                source, f, fieldName, constant, op, caseInsensitive, fieldFirst);
                            ASSERT_EQ(read, general)
                                << fieldName << " = '" << fieldText << "' against '" << constantText
                                << "', operator " << int(op) << (caseInsensitive ? " ignoring case" : "")
                                << (fieldFirst ? "" : " mirrored");
                        }
    }
}
