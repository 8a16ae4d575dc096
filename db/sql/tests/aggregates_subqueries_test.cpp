// Aggregates over groups of records, and subquery operands through a scripted statement layer.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "db/base/errors.h"
#include "db/base/typeconv.h"
#include "db/sql/expression.h"
#include "db/storage/record.h"

using namespace zdb;

namespace {

// Records of I (INTEGER), Sm (SMALLINT), F (FLOAT) and S (VARCHAR); NULL where a value is absent.
struct Group {
    TZDBFieldDefs defs;
    std::vector<unsigned char> record;
    // Declared after defs, so the reference it takes refers to an already constructed member.
    TZDBFieldDefsSource source{defs};

    // The field order fixes the indices 0 to 3 used by load. The layout is computed before the
    // record size is read, and the buffer is never resized afterwards, so source.Record stays
    // valid.
    Group() {
        defs.AddFieldDef("I", dtInteger);
        defs.AddFieldDef("Sm", dtSmallInt);
        defs.AddFieldDef("F", dtFloat);
        defs.AddFieldDef("S", dtString, 10);
        defs.CalcRecordLayout();
        record.assign(size_t(defs.GetMemoryRecordSize()), 0);
        source.Record = record.data();
    }
    struct Rec {
        std::optional<int32_t> i;
        std::optional<double> f;
        std::optional<std::string> s;
    };
    void load(const Rec& r) {
        InitRecord(defs, record.data());
        TZDBVariant v;
        if (r.i) {
            v.SetAsInteger(*r.i);
            SetFieldValue(defs, 0, record.data(), v, 10000);
            v.Clear(0);
            v.SetAsSmallInt(int16_t(*r.i));
            SetFieldValue(defs, 1, record.data(), v, 10000);
        }
        if (r.f) {
            v.Clear(0);
            v.SetAsDouble(*r.f);
            SetFieldValue(defs, 2, record.data(), v, 10000);
        }
        if (r.s) {
            v.Clear(0);
            v.SetAsString(*r.s);
            SetFieldValue(defs, 3, record.data(), v, 10000);
        }
    }
};

// Booleans are spelled TRUE/FALSE, NULL is spelled out, and everything else uses its string form.
std::string show(const TZDBVariant& v) {
    if (v.IsNull()) return "NULL";
    if (v.DataType() == bdtBoolean) return v.GetAsBoolean() ? "TRUE" : "FALSE";
    return v.GetAsString();
}

// The aggregate's value and type after accumulating the records, or "error NNNNN".
std::string aggregate(const std::string& text, const std::vector<Group::Rec>& rows) {
    // A fresh record per call. Parse, bind, reset, accumulate each row, then read the value and
    // its type. Any EZDBException along the way becomes "error" plus its code, so cases can list
    // expected codes.
    Group g;
    try {
        TZDBLexer lexer(text, nullptr);
        lexer.NextCommand();
        TZDBExpression e;
        if (!e.ParseForValueExpression(nullptr, lexer)) return "<no parse>";
        e.Bind(&g.source);
        EXPECT_TRUE(e.IsAggregated());
        e.ResetAggregate();
        for (const auto& r : rows) {
            g.load(r);
            e.Accumulate();
        }
        return show(*e.GetValue(true)) + " " + DataTypeToName(e.GetDataType());
    } catch (const EZDBException& ex) {
        return "error " + std::to_string(ex.NativeErrorCode);
    }
}

TEST(Aggregates, EmptyNullOnlyAndMixedInputs) {
    const std::vector<Group::Rec> empty, nulls{{}, {}, {}},
        mixed{{1, 1.5, "b"}, {}, {2, 2.5, "A"}, {2, std::nullopt, "a"}};
    struct Case {
        const char* text;
        const std::vector<Group::Rec>* rows;
        const char* expected;
    } cases[] = {
        {"COUNT(*)", &empty, "0 INTEGER"},
        {"COUNT(I)", &empty, "0 INTEGER"},
        {"SUM(I)", &empty, "NULL LARGEINT"},
        {"AVG(I)", &empty, "NULL FLOAT"},
        {"MIN(I)", &empty, "NULL INTEGER"},
        {"COUNT(*)", &nulls, "3 INTEGER"},
        {"COUNT(I)", &nulls, "0 INTEGER"},
        {"SUM(I)", &nulls, "NULL LARGEINT"},
        {"AVG(F)", &nulls, "NULL FLOAT"},
        {"MAX(S)", &nulls, "NULL STRING"},
        {"COUNT(*)", &mixed, "4 INTEGER"},
        {"COUNT(I)", &mixed, "3 INTEGER"},
        {"COUNT(DISTINCT I)", &mixed, "2 INTEGER"},
        {"SUM(I)", &mixed, "5 LARGEINT"},
        {"SUM(DISTINCT I)", &mixed, "3 LARGEINT"},
        {"SUM(Sm)", &mixed, "5 LARGEINT"},
        {"SUM(F)", &mixed, "4 FLOAT"},
        {"AVG(I)", &mixed, "1.66666666666667 FLOAT"},
        {"AVG(DISTINCT I)", &mixed, "1.5 FLOAT"},
        {"AVG(F)", &mixed, "2 FLOAT"},
        {"MIN(I)", &mixed, "1 INTEGER"},
        {"MAX(I)", &mixed, "2 INTEGER"},
        {"MIN(S)", &mixed, "A STRING"}, // case-insensitive: 'A' and 'a' tie, the first stays
        {"MAX(S)", &mixed, "b STRING"},
        {"COUNT(DISTINCT S)", &mixed, "3 INTEGER"}, // DISTINCT tells 'A' from 'a'
        {"SUM(I) * 2 + COUNT(*)", &mixed, "14 LARGEINT"},
        {"SUM(S)", &mixed, "error 30132"},
        {"AVG(S)", &mixed, "error 30133"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(aggregate(c.text, *c.rows), c.expected);
    }
}

TEST(Aggregates, SumOfLargeIntegersDoesNotWrap) {
    // Three times 2000000000 is 6000000000, beyond 32 bits, so the sum must come out as LARGEINT.
    std::vector<Group::Rec> rows(3, Group::Rec{2000000000, std::nullopt, std::nullopt});
    EXPECT_EQ(aggregate("SUM(I)", rows), "6000000000 LARGEINT");
    EXPECT_EQ(aggregate("AVG(I)", rows), "2000000000 FLOAT");
    // beyond the 64-bit range the sum is an error, not a wrapped value
    Group g;
    // The multiplier is 2^62. One record with I=1 adds 2^62, and a second addition would reach
    // 2^63, one past the largest 64-bit value, so it must raise 30128.
    TZDBLexer lexer("SUM(I * 4611686018427387904)", nullptr);
    lexer.NextCommand();
    TZDBExpression e;
    ASSERT_TRUE(e.ParseForValueExpression(nullptr, lexer));
    e.Bind(&g.source);
    e.ResetAggregate();
    g.load({1, std::nullopt, std::nullopt});
    e.Accumulate();
    EXPECT_EQ(show(*e.GetValue(true)), "4611686018427387904");
    try {
        e.Accumulate();
        ADD_FAILURE() << "no overflow error";
    } catch (const EZDBException& ex) {
        EXPECT_EQ(ex.NativeErrorCode, 30128);
    }
}

TEST(Aggregates, ResetStartsAFreshGroup) {
    Group g;
    TZDBLexer lexer("COUNT(DISTINCT I)", nullptr);
    lexer.NextCommand();
    TZDBExpression e;
    ASSERT_TRUE(e.ParseForValueExpression(nullptr, lexer));
    e.Bind(&g.source);
    // The same value twice per group counts once. Each group shows 1 again, so ResetAggregate must
    // clear the distinct values seen.
    for (int group = 0; group < 2; ++group) {
        e.ResetAggregate();
        g.load({7, std::nullopt, std::nullopt});
        e.Accumulate();
        e.Accumulate();
        EXPECT_EQ(show(*e.GetValue(true)), "1");
    }
}

// --- subqueries through a scripted statement layer -------------------------------------------

using Rows = std::vector<std::vector<std::optional<int32_t>>>;

// Canned rows for a subquery result; comparisons look only at each row's first column. When again
// is set, CanRunAgain reports true and RunAgain replaces the rows with a fresh call.
struct ScriptedResult : IZDBSubqueryResult {
    Rows rows;
    int32_t fields;
    // Set: the result runs again by producing its rows anew.
    std::function<Rows()> again;
    ScriptedResult(Rows r, int32_t f) : rows(std::move(r)), fields(f) {}
    bool CanRunAgain() const override { return bool(again); }
    void RunAgain() override { rows = again(); }
    // Clears to an integer-typed NULL first, so an absent value stays NULL with its type.
    static void put(TZDBVariant& v, const std::optional<int32_t>& x) {
        v.Clear(bdtInt32);
        if (x) v.SetAsInteger(*x);
    }
    int32_t GetFieldCount() override { return fields; }
    int64_t GetRecordCount() override { return int64_t(rows.size()); }
    void GetFirstValue(TZDBVariant& v) override {
        if (rows.empty())
            v.Clear(bdtInt32);
        else
            put(v, rows[0][0]);
    }
    bool Locate(const TZDBVariant& value) override { return LocateByComparison(opEqual, value); }
    // True as soon as any row's first value stands in relation op to value. Each of the named
    // operators maps to a compare result, and every other op falls into the last test, which is
    // true unless the row compares less.
    bool LocateByComparison(uint8_t op, const TZDBVariant& value) override {
        for (const auto& r : rows) {
            TZDBVariant f;
            put(f, r[0]);
            uint8_t c = CompareNodeValues(f, value, false, false);
            bool ok = op == opEqual       ? c == cmpEqual
                      : op == opNotEqual  ? c != cmpEqual
                      : op == opLess      ? c == cmpLess
                      : op == opGreater   ? c == cmpGreater
                      : op == opLessEqual ? c != cmpGreater
                                          : c != cmpLess;
            if (ok) return true;
        }
        return false;
    }
};

// runs counts Execute calls, reruns counts RunAgain calls, and parses counts how often the factory
// hands the statement out. CanBindOuter is true only for uncorrelated statements.
struct ScriptedStatement : IZDBSubqueryStatement {
    std::function<Rows(IZDBExprFieldSource*, const void*)> produce;
    int32_t fields = 1;
    bool correlated = false;
    bool runsAgain = false; // its results run again
    int runs = 0;
    int reruns = 0;
    int parses = 0;
    bool IsCorrelated() override { return correlated; }
    bool CanBindOuter(const IZDBExprFieldSource*, const IZDBExprFieldSource*) override { return !correlated; }
    TZDBDataType GetDataType() override { return dtInteger; }
    int32_t GetDataSize() override { return 0; }
    std::unique_ptr<IZDBSubqueryResult> Execute(IZDBExprFieldSource* outer, const void* record) override {
        ++runs;
        auto r = std::make_unique<ScriptedResult>(produce(outer, record), fields);
        // The rerun lambda captures this, so the statement must outlive its results; the factory's
        // shared pointer keeps it alive.
        if (runsAgain)
            r->again = [this, outer, record] {
                ++reruns;
                return produce(outer, record);
            };
        return r;
    }
};

// "SELECT <name>" parses to the statement registered under name; the lexer stops at ")".
struct ScriptedFactory : IZDBSubqueryFactory {
    std::map<std::string, std::shared_ptr<ScriptedStatement>> statements;
    // Reads the name token after SELECT, then one more token so the caller resumes after it. An
    // unknown name raises 30064. The same shared statement is returned on every parse, so its
    // counters add up across expressions.
    std::shared_ptr<IZDBSubqueryStatement> ParseSubquery(TZDBLexer& lexer, void*) override {
        TToken t;
        lexer.GetNextToken(t);
        auto it = statements.find(t.Text);
        if (it == statements.end()) throw EZDBException(30064, "unknown scripted subquery");
        lexer.GetNextToken(t);
        ++it->second->parses;
        return it->second;
    }
    // Each produce call returns a copy of rows and ignores the outer record. The returned
    // reference stays valid while the map holds the object.
    ScriptedStatement& add(const std::string& name, Rows rows, int32_t fields = 1) {
        auto s = std::make_shared<ScriptedStatement>();
        s->produce = [rows](IZDBExprFieldSource*, const void*) { return rows; };
        s->fields = fields;
        statements[name] = s;
        return *s;
    }
};

struct SubqueryFixture : ::testing::Test {
    Group g;
    ScriptedFactory factory;
    void SetUp() override {
        factory.add("Empty", {});
        factory.add("One", {{7}});
        factory.add("Two", {{1}, {2}});
        factory.add("WithNull", {{1}, {std::nullopt}});
        factory.add("Pair", {{1, 2}}, 2);
        // Every fixture case sees I=5 with F and S NULL.
        g.load({5, std::nullopt, std::nullopt});
    }
    // Parses the text as a filter over g with the scripted factory and evaluates it once on the
    // loaded record.
    std::string condition(const std::string& text) {
        try {
            TZDBExpression e;
            e.SubqueryFactory = &factory;
            e.ParseForFilter(&g.source, text, false, false);
            return show(*e.GetValue(true));
        } catch (const EZDBException& ex) {
            return "error " + std::to_string(ex.NativeErrorCode);
        }
    }
};

// With I=5: 5+2 equals One's 7. Two rows raise 20247, no row raises 20249, and two columns raise
// 20246. ((SELECT One)) compares 5 with 7. 5 is above both 1 and 2, so > ALL holds.
TEST_F(SubqueryFixture, ScalarInExistsAndQuantifiedComparisons) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"I + 2 = (SELECT One)", "TRUE"},
        {"I = (SELECT Two)", "error 20247"},
        {"I = (SELECT Empty)", "error 20249"},
        {"I = (SELECT Pair)", "error 20246"},
        {"I = ((SELECT One))", "FALSE"},
        {"(SELECT Empty) IS NULL", "TRUE"}, // a value primary: no row is NULL
        {"I + (SELECT Empty) IS NULL", "TRUE"},
        {"I IN (SELECT Two)", "FALSE"},
        {"2 IN (SELECT Two)", "TRUE"},
        {"2 NOT IN (SELECT Two)", "FALSE"},
        {"NULL IN (SELECT WithNull)", "TRUE"},
        {"I IN (SELECT Pair)", "error 20246"},
        {"EXISTS (SELECT Two)", "TRUE"},
        {"EXISTS ((SELECT Empty))", "FALSE"},
        {"NOT EXISTS (SELECT Empty)", "TRUE"},
        {"EXISTS (SELECT Pair)", "TRUE"},
        {"I > ALL (SELECT Two)", "TRUE"},
        {"I > ALL (SELECT WithNull)", "TRUE"}, // NULL sorts first
        {"1 > ANY (SELECT Two)", "FALSE"},
        {"2 > SOME (SELECT Two)", "TRUE"},
        {"1 >= ALL (SELECT Two)", "FALSE"},
        {"2 = ANY (SELECT Two)", "TRUE"},
        {"2 <> ALL (SELECT Two)", "FALSE"},
        {"I > ALL (SELECT Empty)", "FALSE"},
        {"I > ANY (SELECT Empty)", "FALSE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(condition(c.text), c.expected);
    }
}

TEST_F(SubqueryFixture, MissingParenthesisAndNoFactory) {
    // A second operand inside the subquery parentheses raises 30492. Without SubqueryFactory the
    // same kind of text cannot parse at all.
    EXPECT_EQ(condition("EXISTS ((SELECT One) AND (TRUE))"), "error 30492");
    TZDBExpression e;
    EXPECT_THROW(e.ParseForFilter(&g.source, "EXISTS (SELECT One)", false, false), EZDBException);
}

TEST_F(SubqueryFixture, UncorrelatedRunsOnceCorrelatedOncePerRow) {
    ScriptedStatement& plain = factory.add("Plain", {{3}, {4}});
    ScriptedStatement& outerDependent = factory.add("PerRow", {});
    outerDependent.correlated = true;
    // the rows of PerRow: the outer row's I times 10
    outerDependent.produce = [](IZDBExprFieldSource* outer, const void* record) {
        TZDBExprFieldInfo info;
        EXPECT_TRUE(outer && outer->FindField("", "I", info));
        const void* r = record ? record : outer->GetRecordBuffer();
        TZDBVariant v;
        GetFieldValue(static_cast<TZDBFieldDefsSource*>(outer)->FieldDefs, info.FieldNo, r, v, 10000);
        return Rows{{v.GetAsInteger() * 10}};
    };
    TZDBExpression e;
    e.SubqueryFactory = &factory;
    e.ParseForFilter(&g.source, "I IN (SELECT Plain) OR I * 10 = (SELECT PerRow)", false, false);
    // Rows 3 and 4 satisfy IN Plain, and OR stops there. Rows 1, 2 and 5 go on to PerRow, where
    // I*10 always equals the produced value, so every row is true.
    for (int i = 1; i <= 5; ++i) {
        g.load({i, std::nullopt, std::nullopt});
        EXPECT_EQ(e.GetBooleanValue(), true) << i; // 3, 4 by Plain; every row by PerRow
    }
    EXPECT_EQ(plain.runs, 1);
    EXPECT_EQ(plain.parses, 1);        // backtracking does not parse a SELECT again
    EXPECT_EQ(outerDependent.runs, 3); // rows 1, 2 and 5 reach the second operand

    // A correlated result that can run again is made once and run again for the later rows.
    outerDependent.runs = 0;
    outerDependent.runsAgain = true;
    TZDBExpression kept;
    kept.SubqueryFactory = &factory;
    kept.ParseForFilter(&g.source, "I * 10 = (SELECT PerRow) AND I + 1 > ALL (SELECT PerRow)", false, false);
    // The first operand is always true, so AND evaluates both operands on each of the four rows.
    // That is 8 evaluations: 2 Execute calls on the first row and 6 reruns afterwards.
    for (int i = 1; i <= 4; ++i) {
        g.load({i, std::nullopt, std::nullopt});
        EXPECT_EQ(kept.GetBooleanValue(), false) << i; // I + 1 is not above I * 10
    }
    EXPECT_EQ(outerDependent.runs, 2); // one result per operand
    EXPECT_EQ(outerDependent.reruns, 6);

    // a term with a correlated subquery moves only where the subquery's outer fields are found
    TZDBExpression where;
    where.SubqueryFactory = &factory;
    where.ParseForFilter(&g.source, "I > 0 AND EXISTS (SELECT PerRow) AND I IN (SELECT Plain)", false, false);
    // Of the three AND terms, two move into the returned condition and one stays in where.
    std::unique_ptr<TZDBExpression> taken = where.TakeConditionsFor(&g.source);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->Root->Children.size(), 2u);
    EXPECT_EQ(where.Root->Children.size(), 1u);
}

} // namespace
