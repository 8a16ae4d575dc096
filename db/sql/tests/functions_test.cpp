// Built-in functions: results, result types, NULL arguments, domain errors and parse errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "db/base/errors.h"
#include "db/sql/expression.h"
#include "db/storage/record.h"

using namespace zdb;

namespace {

// One record: Num 5, Name 'Smith', Spaced (TAB ' a ' LF), Long (5000 'x'), Small -3 (SMALLINT),
// W 'Wide' (WIDESTRING); NullNum and NullName are NULL.
struct Row {
    // Field definitions for the eight columns. It is declared before source, so it is built first,
    // as source's initializer takes it.
    TZDBFieldDefs defs;
    std::vector<unsigned char> record;
    // Reads field values for bound expressions. Its Record pointer is set only at the end of the
    // constructor, once every field has been written.
    TZDBFieldDefsSource source{defs};

    Row() {
        defs.AddFieldDef("Num", dtInteger);
        defs.AddFieldDef("Name", dtString, 20);
        defs.AddFieldDef("Spaced", dtString, 10);
        defs.AddFieldDef("Long", dtString, 6000);
        defs.AddFieldDef("Small", dtSmallInt);
        defs.AddFieldDef("W", dtWideString, 10);
        defs.AddFieldDef("NullNum", dtInteger);
        defs.AddFieldDef("NullName", dtString, 20);
        // The layout must be computed before GetMemoryRecordSize, which the next line uses to size
        // the buffer.
        defs.CalcRecordLayout();
        record.assign(size_t(defs.GetMemoryRecordSize()), 0);
        // The buffer is zeroed and then initialised by InitRecord. NullNum and NullName are never
        // written afterwards, which is how they keep the state InitRecord gave them.
        InitRecord(defs, record.data());
        TZDBVariant v;
        v.SetAsInteger(5);
        put("Num", v);
        // Resets the variant between values, so each put sees only the value just set.
        v.Clear(0);
        v.SetAsString("Smith");
        put("Name", v);
        v.Clear(0);
        v.SetAsString("\t a \n");
        put("Spaced", v);
        v.Clear(0);
        // 5000 characters fit the 6000-character Long field; the cast tests read it back cut to
        // 4096.
        v.SetAsString(std::string(5000, 'x'));
        put("Long", v);
        v.Clear(0);
        v.SetAsSmallInt(-3);
        put("Small", v);
        v.Clear(0);
        v.SetAsWideString(u"Wide");
        put("W", v);
        // Points into the vector's storage, so record must not be resized after this line or the
        // pointer no longer names the buffer.
        source.Record = record.data();
    }
    void put(const char* name, const TZDBVariant& v) {
        // Looks the column up by name and writes the variant into the record buffer.
        SetFieldValue(defs, defs.IndexOfName(name), record.data(), v, 10000);
    }
};

// Turns a variant into the text the cases compare. NULL of any type is checked first, and booleans
// print TRUE or FALSE. Wide strings get a "W:" prefix and each UTF-16 unit is narrowed to one
// char, so u"Wide" becomes "W:Wide". Everything else goes through GetAsString.
std::string show(const TZDBVariant& v) {
    if (v.IsNull()) return "NULL";
    if (v.DataType() == bdtBoolean) return v.GetAsBoolean() ? "TRUE" : "FALSE";
    if (v.IsWideString()) {
        std::u16string w = v.GetAsWideString();
        return "W:" + std::string(w.begin(), w.end());
    }
    return v.GetAsString();
}

// The value of an expression over the row, with its type name, or "error NNNNN".
std::string eval(Row& row, const std::string& text, TZDBExpression* keep = nullptr) {
    // Lexes, parses, binds to the row and evaluates once. Any EZDBException, from parsing or from
    // evaluation, becomes "error" followed by its native code. With keep, the parsed expression
    // outlives the call, so callers can evaluate it again or read its size.
    try {
        TZDBLexer lexer(text, nullptr);
        lexer.NextCommand();
        TZDBExpression local;
        TZDBExpression& e = keep ? *keep : local;
        // A false return without an exception is reported apart from thrown parse errors.
        if (!e.ParseForValueExpression(nullptr, lexer)) return "<no parse>";
        TToken rest;
        // A parse that stops before the end of the text leaves a token behind. That token is
        // reported instead of a value, so a partial parse never passes as a result.
        if (lexer.GetCurrentToken(rest)) return "<trailing " + rest.Text + ">";
        // Column names resolve against the row only through Bind, so it must come before GetValue.
        e.Bind(&row.source);
        TZDBVariant* v = e.GetValue(true);
        return show(*v) + " " + DataTypeToName(e.GetDataType());
    } catch (const EZDBException& ex) {
        return "error " + std::to_string(ex.NativeErrorCode);
    }
}

// One expression text and the exact string eval must return for it: value, a space, then the type
// name.
struct Case {
    const char* text;
    const char* expected;
};

// All cases of one list share one Row and run in order; SCOPED_TRACE puts the failing text into
// the report.
void run(std::initializer_list<Case> cases) {
    Row row;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(eval(row, c.text), c.expected);
    }
}

// LENGTH of NULL is 0 rather than NULL. In SUBSTRING, a start below 1 is moved to 1 with its
// length kept: SUBSTRING('abcdef', -5, 3) gives 'abc', as start 0 does.
TEST(Functions, StringFunctions) {
    run({
        {"UPPER('abc')", "ABC STRING"},
        {"LOWER(Name)", "smith STRING"},
        {"UPPER(NULL)", "NULL STRING"},
        {"UPPER(NullName)", "NULL STRING"},
        {"UPPER('\xe4"
         "b')",
         "\xc4"
         "B STRING"},
        {"UPPER(W)", "W:WIDE WIDESTRING"},
        {"UPPER(5)", "5 STRING"},
        {"TRIM(Spaced)", "a STRING"},
        {"LTRIM('  a  ') || '|'", "a  | STRING"},
        {"RTRIM('  a  ') || '|'", "  a| STRING"},
        {"LENGTH(NULL)", "0 INTEGER"},
        {"LENGTH(NullName)", "0 INTEGER"},
        {"LENGTH('abc')", "3 INTEGER"},
        {"LENGTH(12345)", "5 INTEGER"},
        {"LENGTH(W)", "4 INTEGER"},
        {"LENGTH(Name) + 1", "6 INTEGER"},
        {"POSITION('c' IN 'abc')", "3 INTEGER"},
        {"POS('x', 'abc')", "0 INTEGER"},
        {"POS(NULL, 'abc')", "NULL INTEGER"},
        {"SUBSTRING('abcdef' FROM 3)", "cdef STRING"},
        {"SUBSTRING('abcdef' FROM 2 FOR 3)", "bcd STRING"},
        {"SUBSTRING('abcdef', 2, 3)", "bcd STRING"},
        {"SUBSTRING('abcdef', 0, 3)", "abc STRING"},
        {"SUBSTRING('abcdef', -5, 3)", "abc STRING"},
        {"SUBSTRING('abcdef', 9, 3)", "NULL STRING"}, // an empty string is NULL
        {"SUBSTRING('abcdef', 2, -1)", "NULL STRING"},
        {"SUBSTRING(NullName, 1, 2)", "NULL STRING"},
        {"SUBSTRING('abc', NULL)", "NULL STRING"},
    });
}

// ROUND takes halves to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2.
// SQR(3037000500) must fail because its square, about 9.2237e18, is above the largest 64-bit
// integer. Rounded results that do not fit an INTEGER give 30051 instead of 30128.
TEST(Functions, NumericFunctions) {
    run({
        {"ZEZ(-5)", "5 INTEGER"},
        {"ZEZ(Small)", "3 SMALLINT"},
        {"ZEZ(-2.5)", "2.5 FLOAT"},
        {"ZEZ(NullNum)", "NULL INTEGER"},
        {"ROUND(2.5)", "2 INTEGER"},
        {"ROUND(3.5)", "4 INTEGER"},
        {"ROUND(-2.5)", "-2 INTEGER"},
        {"CEIL(-1.2)", "-1 INTEGER"},
        {"FLOOR(-1.2)", "-2 INTEGER"},
        {"SIGN(-0.0)", "0 INTEGER"},
        {"SIGN(-7)", "-1 INTEGER"},
        {"SIGN(NullNum)", "NULL INTEGER"},
        {"POWER(2, 10)", "1024 FLOAT"},
        {"SQRT(4)", "2 FLOAT"},
        {"LOG(1)", "0 FLOAT"},
        {"SQR(-3)", "9 INTEGER"},
        {"SQR(Small)", "9 SMALLINT"},
        {"RAND(1)", "0 INTEGER"},
        {"RAND(0)", "0 INTEGER"},
        {"SQRT(NULL)", "NULL FLOAT"},
        {"POWER(2, NULL)", "NULL FLOAT"},
        {"ROUND(LENGTH(Name) / 2)", "2 INTEGER"},
        // domain errors and overflows are engine errors, never NaN, infinity or NULL
        {"LOG(0)", "error 30128"},
        {"LOG(-1)", "error 30128"},
        {"SQRT(-1)", "error 30128"},
        {"ACOS(2)", "error 30128"},
        {"ASIN(-1.5)", "error 30128"},
        {"POWER(0, -1)", "error 30128"},
        {"POWER(-8, 0.5)", "error 30128"},
        {"EXP(1000)", "error 30128"},
        {"SQR(3037000500)", "error 30128"},
        {"ROUND(10000000000.0)", "error 30051"},
        {"CEIL(-3000000000.5)", "error 30051"},
    });
    Row row;
    TZDBExpression e;
    // Parses into the shared expression through eval, ignoring the text it returns. It then
    // evaluates the expression a second time to read the result as a double.
    auto number = [&](const char* text) {
        eval(row, text, &e);
        return e.GetValue(true)->GetAsDouble();
    };
    EXPECT_DOUBLE_EQ(number("SQRT(2)"), 1.4142135623730951);
    EXPECT_DOUBLE_EQ(number("ATAN(1)"), 0.7853981633974483);
    EXPECT_DOUBLE_EQ(number("LOG(EXP(1))"), 1.0);
    EXPECT_DOUBLE_EQ(number("COS(0) + SIN(0)"), 1.0);
    // Fifty draws, each of which must be a whole number from 0 to 9.
    for (int i = 0; i < 50; ++i) {
        double r = number("RAND(10)");
        EXPECT_TRUE(r >= 0 && r < 10 && r == std::floor(r)) << r;
    }
}

// EXTRACT gives a WORD, which widens to INTEGER once 1 is added.
TEST(Functions, DateFunctions) {
    run({
        {"EXTRACT(HOUR FROM TIMESTAMP '2005-01-02 10:20:30')", "10 WORD"},
        {"EXTRACT(MINUTE FROM TIMESTAMP '2005-01-02 10:20:30')", "20 WORD"},
        {"EXTRACT(SECOND FROM TIME '10:20:30')", "30 WORD"},
        {"EXTRACT(YEAR FROM DATE '2005-01-02')", "2005 WORD"},
        {"EXTRACT(MONTH FROM DATE '2005-01-02')", "1 WORD"},
        {"EXTRACT(DAY FROM DATE '2005-01-02')", "2 WORD"},
        {"EXTRACT(DAY FROM NULL)", "NULL WORD"},
        {"EXTRACT(YEAR FROM DATE '2005-01-02') + 1", "2006 INTEGER"},
        {"TOSTRING(DATE '2005-12-31', 'yyyy/mm/dd')", "2005/12/31 STRING"},
        {"TOSTRING(TIMESTAMP '2005-12-31 08:09:10' FROM 'hh24:nn')", "08:09 STRING"},
        {"TOSTRING(NULL, 'yyyy')", "NULL STRING"},
        // a date-time holding a time alone formats on day 0, as a time does
        {"TOSTRING(CAST(TIME '10:20:30' AS TIMESTAMP), 'hh24:nn:ss yyyy')", "10:20:30 1899 STRING"},
        {"TOSTRING(COALESCE(TIME '10:20:30', DATE '2005-01-02'), 'hh24:nn')", "10:20 STRING"},
        {"TODATE('31.12.2005', 'dd.mm.yyyy')", "2005-12-31 DATE"},
        {"TODATE('10:20', 'hh24:nn')", "10:20:00 TIME"},
        // 1899-12-30 is a day like any other, not the absence of one.
        {"TODATE('30.12.1899', 'dd.mm.yyyy')", "1899-12-30 DATE"},
        {"TODATE('30.12.1899 10:20', 'dd.mm.yyyy hh24:nn')", "1899-12-30 10:20:00 DATETIME"},
        {"TODATE('29.12.1899 06:00', 'dd.mm.yyyy hh24:nn')", "1899-12-29 06:00:00 DATETIME"},
        {"TODATE(NULL, 'dd.mm.yyyy')", "NULL DATE"},
    });
    // The integer part of the day number is the date and the half day is noon. The four cases
    // below expect exactly this fixed moment rather than the real time.
    TZDBExprNodeDateFunction::Clock = [] { return plat::TDateTime(38354.5); }; // 2005-01-02 12:00
    run({
        {"SYSDATE", "2005-01-02 12:00:00 DATETIME"},
        {"NOW", "2005-01-02 12:00:00 DATETIME"},
        {"CURRENT_DATE", "2005-01-02 DATE"},
        {"CURRENT_TIME", "12:00:00 TIME"},
    });
    // Puts the real clock back. EXPECT_EQ failures do not leave the test early, so this line runs
    // after a failing case too.
    TZDBExprNodeDateFunction::Clock = [] { return plat::Now(); };
}

// CHAR(3) cuts 12345 to '123', and casts to INTEGER drop the fraction toward zero. An unsized
// VARCHAR cuts the 5000-character Long to 4096.
TEST(Functions, CastCaseMimeAndRowNum) {
    run({
        {"CAST(12345 AS CHAR(3))", "123 CHAR"},
        {"CAST(2.9 AS INTEGER)", "2 INTEGER"},
        {"CAST(-2.9 AS INTEGER)", "-2 INTEGER"},
        {"CAST('1' AS BOOLEAN)", "TRUE LOGICAL"},
        {"CAST(TRUE AS VARCHAR)", "True STRING"},
        {"CAST(1.0 AS VARCHAR)", "1 STRING"},
        {"CAST(NULL AS INTEGER)", "NULL INTEGER"},
        {"CAST('abc' AS INTEGER)", "error 30051"},
        {"CAST(Num, VARCHAR)", "5 STRING"},
        {"CAST(Num AS NOSUCHTYPE)", "error 30077"},
        {"CAST(Num AS VARCHAR(-1))", "error 30051"},
        {"CAST('ab' AS CHAR(-5))", "error 30051"},
        {"CAST('ab' AS WIDESTRING(1 - 2))", "error 30051"},
        {"LENGTH(CAST(Long AS VARCHAR))", "4096 INTEGER"},
        {"CASE NULL WHEN NULL THEN 1 END", "1 INTEGER"},
        {"COALESCE(NULL, 2)", "2 INTEGER"},
        {"COALESCE()", "error 20276"},
        {"MIMETOBIN('QUJD')", "ABC STRING"},
        {"LASTAUTOINC(T, F)", "error 30337"},
    });
    Row row;
    TZDBExpression e;
    // ROWNUM counts up on each evaluation of the same expression: eval's call gives 1, and the
    // next two give 2 and 3.
    EXPECT_EQ(eval(row, "ROWNUM", &e), "1 INTEGER");
    EXPECT_EQ(show(*e.GetValue(true)), "2");
    EXPECT_EQ(show(*e.GetValue(true)), "3");
}

// A cast to an integer type takes the values of that type's range; any other value is refused,
// never wrapped into the range.
TEST(Functions, CastToAnIntegerTypeRefusesValuesOutsideItsRange) {
    // Fractions are dropped before the range check, so 2147483647.9 is accepted. Num * 10000 is
    // 50000, above SMALLINT's 32767, and Small's -3 is refused by WORD.
    run({
        {"CAST(2147483647 AS INTEGER)", "2147483647 INTEGER"},
        {"CAST(-2147483648 AS INTEGER)", "-2147483648 INTEGER"},
        {"CAST(2147483648 AS INTEGER)", "error 30051"},
        {"CAST(-3000000000 AS INTEGER)", "error 30051"},
        {"CAST(1e12 AS INTEGER)", "error 30051"},
        {"CAST(2147483647.9 AS INTEGER)", "2147483647 INTEGER"},
        {"CAST(32767 AS SMALLINT)", "32767 SMALLINT"},
        {"CAST(Num * 10000 AS SMALLINT)", "error 30051"},
        {"CAST('40000' AS SMALLINT)", "error 30051"},
        {"CAST(Small AS WORD)", "error 30051"},
        {"CAST(255 AS BYTE)", "255 BYTE"},
        {"CAST(300 AS BYTE)", "error 30051"},
        {"CAST(-1 AS BYTE)", "error 30051"},
        {"CAST(Small AS SHORTINT)", "-3 SHORTINT"},
        {"CAST(1e12 AS LARGEINT)", "1000000000000 LARGEINT"},
    });
}

// A number cast to a date or time is a day number or milliseconds: one that names no date of
// 0001-01-01 .. 9999-12-31 or no time of day is refused, never kept as a value no date reads from.
TEST(Functions, CastToADateOrTimeRefusesValuesOutsideItsRange) {
    // Day 1 is 0001-01-01 and day 3652059 is 9999-12-31. A time is milliseconds, so 86399999 is
    // the last millisecond of a day, and 86400000, a whole day, is refused.
    run({
        {"CAST(1 AS DATE)", "0001-01-01 DATE"},
        {"CAST(3652059 AS DATE)", "9999-12-31 DATE"},
        {"CAST(3652060 AS DATE)", "error 30051"},
        {"CAST(99999999 AS DATE)", "error 30051"},
        {"CAST(0 AS DATE)", "error 30051"},
        {"CAST(-5 AS DATE)", "error 30051"},
        {"CAST(1e7 AS DATE)", "error 30051"},
        {"CAST(86399999 AS TIME)", "23:59:59 TIME"},
        {"CAST(86400000 AS TIME)", "error 30051"},
        {"CAST(-1 AS TIME)", "error 30051"},
        {"CAST(99999999 AS TIMESTAMP)", "error 30051"},
        {"CAST(TIME '10:00:00' AS TIMESTAMP)", "10:00:00 TIMESTAMP"},
        {"CAST(NullNum AS DATE)", "NULL DATE"},
    });
}

// Fake provider that knows only the field ID: any other name throws 30337. Each successful lookup
// records its database, table and memory flag in seen.
struct Autoinc : IZDBAutoincProvider {
    std::string seen;
    TZDBDataType GetFieldDataType(const std::string& db, const std::string& table, bool inMemory,
                                  const std::string& field) override {
        if (field != "ID") throw EZDBException::CreateFmt(30337, "Field '%s' not found", {field});
        // Overwritten on every call, so each check of seen must follow the parse it belongs to.
        seen = db + "/" + table + (inMemory ? "/memory" : "");
        return dtAutoInc;
    }
    // Returns 41 whatever table or field is asked for.
    int64_t GetLastAutoinc(const std::string&, const std::string&, bool, const std::string&) override {
        return 41;
    }
};

TEST(Functions, LastAutoinc) {
    Row row;
    Autoinc provider;
    // Unlike eval, it catches nothing, so the provider's exception reaches the try block below.
    // The provider and database name are set before parsing.
    auto parse = [&](const char* text) {
        TZDBLexer lexer(text, nullptr);
        lexer.NextCommand();
        TZDBExpression e;
        e.AutoincProvider = &provider;
        e.DatabaseName = "DB";
        e.ParseForValueExpression(nullptr, lexer);
        e.Bind(&row.source);
        return show(*e.GetValue(true)) + " " + DataTypeToName(e.GetDataType());
    };
    // 41 from the provider plus 1 gives 42, and the sum keeps the AUTOINC type.
    EXPECT_EQ(parse("LASTAUTOINC(T MEMORY, ID) + 1"), "42 AUTOINC");
    EXPECT_EQ(provider.seen, "DB/T/memory");
    EXPECT_EQ(parse("LASTAUTOINC(T, ID)"), "41 AUTOINC");
    EXPECT_EQ(provider.seen, "DB/T");
    try {
        parse("LASTAUTOINC(T, Other)");
        ADD_FAILURE();
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.NativeErrorCode, 30337);
    }
}

// Reads the result size the parsed expression reports, through an expression kept alive past eval.
TEST(Functions, CastSizes) {
    Row row;
    auto size = [&](const char* text) {
        TZDBExpression e;
        eval(row, text, &e);
        return e.GetDataSize();
    };
    // An unsized VARCHAR from INTEGER is 11 wide, room for -2147483648, and from SMALLINT it is 6,
    // room for -32768. An explicit size, a string's declared size or SUBSTRING's length sets the
    // others, and a non-string result has size 0.
    EXPECT_EQ(size("CAST(Num AS VARCHAR)"), 11);
    EXPECT_EQ(size("CAST(Small AS VARCHAR)"), 6);
    EXPECT_EQ(size("CAST(Num AS VARCHAR(7))"), 7);
    EXPECT_EQ(size("CAST(Name AS VARCHAR)"), 20);
    EXPECT_EQ(size("CAST(Name AS INTEGER)"), 0);
    EXPECT_EQ(size("UPPER(Name)"), 20);
    EXPECT_EQ(size("SUBSTRING('' , 1, 7)"), 7);
    EXPECT_EQ(size("TOSTRING(DATE '2005-01-01', 'yyyy-mm-dd')"), 10);
}

// Every malformed call has its own native code, which eval turns into text.
TEST(Functions, ParseErrors) {
    run({
        {"UPPER 'a'", "error 30090"},
        {"UPPER()", "error 30092"},
        {"UPPER('a' 'b')", "error 30091"},
        {"LENGTH 'a'", "error 30083"},
        {"LENGTH('a' 'b')", "error 30084"},
        {"POS('a' 'b')", "error 30080"},
        {"SUBSTRING('a')", "error 30100"},
        {"SUBSTRING('a' FROM )", "error 30101"},
        {"SUBSTRING('a', 1, 2 3)", "error 30104"},
        {"TODATE('a' 'b')", "error 30108"},
        {"TODATE('a', Num)", "error 30109"},
        {"TOSTRING(Num, 'yyyy' 'x')", "error 30097"},
        {"EXTRACT(WEEK FROM Num)", "error 20278"},
        {"EXTRACT(SELECT FROM Num)", "error 20279"},
        {"EXTRACT(YEAR Num)", "error 20280"},
        {"SQRT 4", "error 20261"},
        {"SQRT()", "error 20262"},
        {"SQRT(4 5)", "error 20263"},
        {"POWER(2 3)", "error 20267"},
        {"POWER(2, )", "error 20268"},
        {"MIMETOBIN(Num)", "error 30480"},
        {"COUNT(* 5)", "error 30073"},
        {"SUM Num", "error 30074"},
        {"SUM(Num 5)", "error 30075"},
        {"SUM()", "error 30102"},
    });
}

} // namespace
