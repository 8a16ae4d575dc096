// Operator trees built by hand over fixture tables; every result is checked against a
// brute-force evaluation of the same question over the fixture's rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <thread>

#include "db/base/errors.h"
#include "db/base/typeconv.h"
#include "db/base/uniquename.h"
#include "db/sql/aogroupby.h"
#include "db/sql/aojoin.h"
#include "db/sql/aoprojection.h"
#include "db/sql/aotable.h"
#include "db/sql/aounion.h"
#include "db/sql/dbsession.h"
#include "db/sql/tests/dbtable_fixture.h"

namespace zdbtest {
namespace {

using Cell = std::optional<std::string>; // nullopt is NULL
using Rec = std::vector<Cell>;
const Cell N = std::nullopt;

// A NULL cell renders as the text "NULL", so expected rows and rows read back from an operator can
// be compared as plain strings.
std::string Show(const Cell& c) {
    return c ? *c : "NULL";
}
// Joins the cells with "|" and no leading separator. For example, {"1", N, "10"} gives
// "1|NULL|10", the same form Rows builds from operator output.
std::string Show(const Rec& r) {
    std::string s;
    for (size_t i = 0; i < r.size(); ++i)
        s += (i ? "|" : "") + Show(r[i]);
    return s;
}
// Takes its argument by value and returns a sorted copy. Tests use it wherever the operator does
// not fix the row order (joins, set operators, grouping), so the comparison ignores order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Fixture data: duplicate and NULL keys, strings that differ only in case.
const std::vector<Rec> kA = {{"1", "a", "10"}, {"1", "A", "20"}, {"2", "b", N},
                             {N, "c", "5"},    {"3", N, "30"},   {"2", "b", "40"}};
// Against kA's keys (1, 1, 2, NULL, 3, 2), B repeats key 1, holds a NULL key and has key 4, which
// A lacks. Joins therefore see multiple matches, NULLs that never meet, and unmatched rows on both
// sides.
const std::vector<Rec> kB = {{"1", "x"}, {"1", "y"}, {"2", "z"}, {N, "n"}, {"4", "w"}};

// An empty table name leaves the field unqualified, as in Fld("", "V"), and resolves it against
// whatever inputs the operator has.
std::unique_ptr<TZDBExprNode> Fld(const std::string& table, const std::string& field) {
    return std::make_unique<TZDBExprNodeField>(table, field);
}
// Wraps the integer in a variant, then in a constant node.
std::unique_ptr<TZDBExprNode> Int(int v) {
    TZDBVariant x;
    x.SetAsInteger(v);
    return std::make_unique<TZDBExprNodeConst>(x);
}
// Every comparison the tests build passes the same three fixed flags, so only the operator and the
// two operands vary between callers.
std::unique_ptr<TZDBExprNode> Cmp(uint8_t op, std::unique_ptr<TZDBExprNode> l,
                                  std::unique_ptr<TZDBExprNode> r) {
    return std::make_unique<TZDBExprNodeComparison>(op, false, false, true, std::move(l), std::move(r));
}
// Passing nullptr as arg adds no child, which is how COUNT(*) is built. The distinct flag defaults
// to false.
std::unique_ptr<TZDBExprNode> Agg(uint8_t op, std::unique_ptr<TZDBExprNode> arg, bool distinct = false) {
    auto n = std::make_unique<TZDBExprNodeAggregated>(op, distinct);
    if (arg) n->AddChild(std::move(arg));
    return n;
}
// The expression owns the node tree; its second argument is always null in these tests.
std::unique_ptr<TZDBExpression> Expr(std::unique_ptr<TZDBExprNode> root) {
    return std::make_unique<TZDBExpression>(std::move(root), nullptr);
}

// By default the item is unqualified and keeps its own name. The same item type serves as a select
// item, a join key and a GROUP BY entry.
TZDBFieldItem Item(const std::string& field, const std::string& table = "", const std::string& alias = "") {
    TZDBFieldItem i;
    i.FieldName = field;
    i.TableName = table;
    i.Alias = alias;
    return i;
}
// Expression items get their output name only from the alias, so every caller supplies one.
TZDBFieldItem ExprItem(std::unique_ptr<TZDBExprNode> root, const std::string& alias) {
    TZDBFieldItem i;
    i.IsExpression = 1;
    i.Expression = Expr(std::move(root));
    i.Alias = alias;
    return i;
}
// The fold adds the items in argument order, which fixes the column order. List() yields an empty
// list, which some tests then fill with Add.
template <class... Items> TZDBFields List(Items&&... items) {
    TZDBFields f;
    (f.Add(std::move(items)), ...);
    return f;
}

class OperatorsTest : public TableFixture {
protected:
    // A and B hold the kA and kB rows. E has A's shape but no rows, for the empty-input cases.
    void SetUp() override {
        TableFixture::SetUp();
        Fill("A",
             {{"K", plat::ftInteger, 0, false},
              {"S", plat::ftString, 20, false},
              {"V", plat::ftInteger, 0, false}},
             kA);
        Fill("B", {{"K", plat::ftInteger, 0, false}, {"T", plat::ftString, 20, false}}, kB);
        Fill("E",
             {{"K", plat::ftInteger, 0, false},
              {"S", plat::ftString, 20, false},
              {"V", plat::ftInteger, 0, false}},
             {});
    }

    // Cell i goes to field i by position. A nullopt cell is never assigned, so that field is left
    // as Append made it, which the tests read back as NULL.
    void Fill(const std::string& name, const std::vector<FieldSpec>& fields, const std::vector<Rec>& rows) {
        auto t = Make(name, fields, {});
        t->Open();
        for (const Rec& r : rows) {
            t->Append();
            for (size_t i = 0; i < r.size(); ++i) {
                // A field takes no "nan" text, so a NaN cell is written as the number itself.
                if (r[i] == "nan")
                    t->Fields(int(i)).SetAsFloat(std::nan(""));
                else if (r[i])
                    t->Fields(int(i)).SetAsString(*r[i]);
            }
            // Each row is posted before the next Append starts.
            t->Post();
        }
    }

    // Every leaf scans a table of the "Links" database. The alias lets one table enter a query
    // several times, as x, y and z do in the self joins.
    std::unique_ptr<TZDBAO> Leaf(const std::string& name, const std::string& alias = "") {
        return std::make_unique<TZDBAOTable>(name, "", false, false, "", "", "Links", alias);
    }

    // Runs the operator and reads its output rows in order.
    static std::vector<std::string> Rows(TZDBAO& op) {
        // Run must come before First. Only the columns listed by OutputFields are read, in that
        // order, so hidden ORDER BY columns never appear.
        op.Run(false);
        std::vector<std::string> out;
        std::vector<int32_t> cols = op.OutputFields();
        for (op.First(); !op.Eof(); op.Next()) {
            Rec r;
            for (int32_t c : cols) {
                TZDBVariant v;
                op.GetFieldValue(v, c, false);
                // NULL values become N, so the row is rendered exactly as Show renders an expected
                // Rec.
                r.push_back(v.IsNull() ? N : Cell(v.GetAsString()));
            }
            out.push_back(Show(r));
        }
        return out;
    }

    // Names the temporary tables get while this test runs; checked for removal at the end.
    std::string ProbeSequence() { return MakeUniqueName("probe"); }
    // Builds an unopened temporary table object only to ask whether a table of that name exists.
    bool TempTableExists(const std::string& name) {
        TZDBTable t;
        t.SetTemporary(true);
        t.SetTableName(name);
        return t.Exists();
    }
};

// NULL becomes nullopt. std::optional orders nullopt before every value, and the ORDER BY
// expectation below relies on that.
std::optional<int> AsInt(const Cell& c) {
    return c ? std::optional<int>(std::stoi(*c)) : std::nullopt;
}

// --- base: projection, filter, DISTINCT, ORDER BY, limits ---------------------------------------

TEST_F(OperatorsTest, ProjectionFilterDistinctAndOrder) {
    // SELECT DISTINCT K, S FROM A WHERE V > 5 ORDER BY K DESC, S
    auto op = std::make_unique<TZDBAOTableExpr>(Leaf("A"));
    // Only the K and S columns are selected and shown. DISTINCT applies to this pair, so (1,a) and
    // (1,A) stay separate rows.
    auto items = List(Item("K"), Item("S"));
    op->SetSelectList(items, true);
    // V > 5 drops the V = 5 row (strict comparison) and the NULL-V row. That leaves (1,a), (1,A),
    // (3,NULL) and (2,b).
    op->AddCondition(Expr(Cmp(opGreater, Fld("", "V"), Int(5))));
    // The first list names the sort keys and the second the descending ones, so K sorts descending
    // and S ascending.
    op->SetOrderBy("K;S", "K");

    std::vector<Rec> expected;
    for (const Rec& r : kA)
        if (AsInt(r[2]) && *AsInt(r[2]) > 5) {
            Rec p{r[0], r[1]};
            // Keeping only the first copy mirrors DISTINCT; here no pair repeats once the filter
            // has run.
            if (std::find(expected.begin(), expected.end(), p) == expected.end()) expected.push_back(p);
        }
    std::stable_sort(expected.begin(), expected.end(), [](const Rec& x, const Rec& y) {
        // Because nullopt compares below every value, a NULL K would come after all numbers when K
        // descends.
        if (x[0] != y[0]) return AsInt(x[0]) > AsInt(y[0]); // NULL last when descending
        // NULL first; strings in the engine's collation
        TZDBVariant a, b;
        if (x[1]) a.SetAsString(*x[1]);
        if (y[1]) b.SetAsString(*y[1]);
        // This comparator treats a Compare result of 1 as "a before b". With ties on K = 1, the
        // engine's own collation then decides between "a" and "A".
        return a.Compare(b, false, false, false) == 1;
    });
    std::vector<std::string> want;
    for (const Rec& r : expected)
        want.push_back(Show(r));
    // Compared without Sorted, because ORDER BY fixes the exact row sequence.
    EXPECT_EQ(Rows(*op), want);
    EXPECT_EQ(op->OutputNames(), (std::vector<std::string>{"K", "S"}));
}

// Enough rows that text keys with few distinct values are sorted by their values' ranks: texts
// equal but for case or accents, NULLs, keys ascending and descending, with and without case,
// before and after a key with a value per row; rows equal over every key keep their order.
TEST_F(OperatorsTest, OrderOverManyRowsOfRepeatedTextsFollowsTheCollation) {
    // Since 7 is coprime with 10, (i*7)%10 visits every host; likewise (i*3)%5 visits every path.
    // (i*37)%300 gives each of the 300 rows its own F. For example, row 1 gets hosts[7] "a b",
    // paths[3] "y" and "f37".
    const Cell hosts[] = {"a", "A", "b", N, "B", "\xe0", "\xc0", "a b", "ab", "A"};
    const Cell paths[] = {"x", "X", N, "y", "x"};
    std::vector<Rec> rows;
    for (int i = 0; i < 300; ++i)
        rows.push_back({std::to_string(i), hosts[(i * 7) % 10], paths[(i * 3) % 5],
                        "f" + std::to_string((i * 37) % 300)});
    Fill("R",
         {{"Seq", plat::ftInteger, 0, false},
          {"H", plat::ftString, 20, false},
          {"P", plat::ftString, 20, false},
          {"F", plat::ftString, 20, false}},
         rows);
    // Each member is a ';'-separated list of field names: the sort keys, those that descend, and
    // those compared without case.
    struct Order {
        const char *fields, *desc, *noCase;
    };
    // {"P;H", "H;P", "P;H"} sorts P then H, both descending and both case-insensitive. The orders
    // with F put a key with a distinct value per row first or last.
    const Order orders[] = {{"H;P", "", ""},  {"H;P;F", "P", "H"}, {"P;H", "H;P", "P;H"},
                            {"F;H", "", "H"}, {"H", "H", ""},      {"P;F", "", "P"}};
    // Maps a key name to its column in the Rec. Only H, P and F ever appear as keys.
    const std::vector<std::string> names = {"SEQ", "H", "P", "F"};
    for (const Order& o : orders) {
        SCOPED_TRACE(std::string(o.fields) + " desc " + o.desc + " no case " + o.noCase);
        auto op = std::make_unique<TZDBAOTableExpr>(Leaf("R"));
        auto items = List(Item("Seq"), Item("H"), Item("P"), Item("F"));
        op->SetSelectList(items, false);
        op->SetOrderBy(o.fields, o.desc, o.noCase);
        struct Key {
            size_t column;
            bool desc, noCase;
        };
        std::vector<Key> keys;
        // Wrapping both strings in ';' makes the match exact. For example, "P" is found in "H;P"
        // by searching ";P;" in ";H;P;", and it never matches inside a longer name.
        auto listed = [](std::string list, const std::string& name) {
            return (";" + list + ";").find(";" + name + ";") != std::string::npos;
        };
        std::string all = o.fields;
        // The bound at <= size picks up the last name after the final ';'. Then at = size + 1 ends
        // the loop, so "H;P;F" yields H, P, F.
        for (size_t at = 0; at <= all.size();) {
            size_t end = all.find(';', at);
            if (end == std::string::npos) end = all.size();
            const std::string name = all.substr(at, end - at);
            const size_t column = size_t(std::find(names.begin(), names.end(), name) - names.begin());
            keys.push_back({column, listed(o.desc, name), listed(o.noCase, name)});
            at = end + 1;
        }
        std::vector<Rec> expected = rows;
        // The first key whose values differ decides the order. stable_sort leaves rows equal on
        // every key in Seq order, and the engine must match that because the output is compared
        // exactly.
        std::stable_sort(expected.begin(), expected.end(), [&](const Rec& x, const Rec& y) {
            for (const Key& k : keys) {
                TZDBVariant a, b;
                if (x[k.column]) a.SetAsString(*x[k.column]);
                if (y[k.column]) b.SetAsString(*y[k.column]);
                const uint8_t r = a.Compare(b, false, false, k.noCase);
                if (r == 0) continue;
                // Here r is nonzero. An ascending key puts x first when r is 1; a descending key
                // flips that, putting x first for any other result.
                return (r == 1) != k.desc;
            }
            return false;
        });
        std::vector<std::string> want;
        for (const Rec& r : expected)
            want.push_back(Show(r));
        EXPECT_EQ(Rows(*op), want);
    }
}

TEST_F(OperatorsTest, EmptySelectListTakesEveryColumnAndRepeatedNamesAreMadeUnique) {
    // A three-way cross join of A with itself under the aliases x, y and z, so every column name
    // occurs three times.
    auto join =
        std::make_unique<TZDBAOJoin>(std::make_unique<TZDBAOJoin>(Leaf("A", "x"), Leaf("A", "y"), jkCross,
                                                                  false, nullptr, nullptr, nullptr),
                                     Leaf("A", "z"), jkCross, false, nullptr, nullptr, nullptr);
    TZDBFields none;
    join->SetSelectList(none, false);
    // Repeated names get suffixes in input order: the second copy gets _1 and the third _12.
    EXPECT_EQ(join->OutputNames(),
              (std::vector<std::string>{"K", "S", "V", "K_1", "S_1", "V_1", "K_12", "S_12", "V_12"}));
    // A cross join of three 6-row inputs gives 6 * 6 * 6 = 216 rows.
    EXPECT_EQ(Rows(*join).size(), kA.size() * kA.size() * kA.size());
}

TEST_F(OperatorsTest, OrderByColumnOutsideTheSelectListSortsWithoutShowing) {
    // T is shown, but the operator sorts on K descending. That gives 4 (w), 2 (z), then the two
    // key-1 rows in their stored order (x, y), and the NULL key last.
    auto op = std::make_unique<TZDBAOTableExpr>(Leaf("B"));
    auto items = List(Item("T"));
    op->SetSelectList(items, false);
    op->SetOrderBy("K", "K");
    EXPECT_EQ(Rows(*op), (std::vector<std::string>{"w", "z", "x", "y", "n"}));
    EXPECT_EQ(op->OutputNames(), std::vector<std::string>{"T"});
}

TEST_F(OperatorsTest, HiddenFieldAndOrderByNumberErrors) {
    auto leaf = Leaf("A");
    TZDBVariant v;
    // No select list has been set yet, so reading column 0 is expected to throw 10310.
    leaf->First();
    try {
        leaf->GetFieldValue(v, 0, false);
        FAIL();
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.NativeErrorCode, 10310);
    }
    auto items = List(Item("S"));
    leaf->SetSelectList(items, false);
    // Order-by positions count select items. Position 0 is S, and position 1 lies past the single
    // item, giving 20243.
    EXPECT_EQ(leaf->GetOrderByColumnName(0), "S");
    try {
        leaf->GetOrderByColumnName(1);
        FAIL();
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.NativeErrorCode, 20243);
    }
    // The qualifier names a table that is not this leaf's input.
    auto bad = List(Item("S", "Nope"));
    try {
        Leaf("A")->SetSelectList(bad, false);
        FAIL();
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.NativeErrorCode, 30327);
    }
}

TEST_F(OperatorsTest, DistinctOnALiveLeafIntoTargetAndTableLocks) {
    auto leaf = Leaf("A");
    auto items = List(Item("K"));
    leaf->SetSelectList(items, true);
    // DISTINCT straight on a scan keeps each K at its first appearance in kA: 1, 2, NULL, 3.
    EXPECT_EQ(Rows(*leaf), (std::vector<std::string>{"1", "2", "NULL", "3"}));

    {
        auto op = std::make_unique<TZDBAOTableExpr>(Leaf("B"));
        TZDBFields all;
        op->SetSelectList(all, false);
        // Rows go into the table R of "Links". LockTables must succeed before Run and UnlockTables
        // after it.
        op->SetIntoTable(false, false, "Links", "R");
        EXPECT_TRUE(op->LockTables());
        op->Run(false);
        EXPECT_TRUE(op->UnlockTables());
    }
    // By now op has left its scope, so R is opened only after the operator is gone.
    auto r = Table("R");
    r->Open();
    // Every row of B reached R.
    EXPECT_EQ(r->RecordCount(), int64_t(kB.size()));
}

// --- TOP ----------------------------------------------------------------------------------------

TEST_F(OperatorsTest, TopAppliesItsOffsetOnce) {
    // SELECT TOP 2, 3 V + 0 AS X FROM A ORDER BY V: rows 3 and 4 of the ordered input.
    std::vector<int> vs;
    // -1000 stands in for NULL and sorts below every real V. The sorted list is NULL, 5, 10, 20,
    // 30, 40.
    for (const Rec& r : kA)
        vs.push_back(r[2] ? std::stoi(*r[2]) : -1000);
    std::sort(vs.begin(), vs.end());
    auto show = [](int v) { return v == -1000 ? std::string("NULL") : std::to_string(v); };
    for (int limit : {0, 2}) {
        auto expr = std::make_unique<TZDBAOTableExpr>(Leaf("A"));
        // V + 0 makes each output row a computed expression rather than a plain field copy.
        auto sum = std::make_unique<TZDBExprNodeArithmetic>(opSum);
        sum->AddChild(Fld("", "V"));
        sum->AddChild(Int(0));
        auto select = List(ExprItem(std::move(sum), "X"));
        expr->SetSelectList(select, false);
        expr->SetOrderBy("V");
        auto top = std::make_unique<TZDBAOSQLTopRowCount>(std::move(expr));
        // The expectation takes limit rows starting at zero-based index 2 of the sorted values.
        // With limit 2 that gives 10 and 20; with limit 0 it gives no rows.
        top->SetTopRowCount(3, limit);
        std::vector<std::string> want;
        for (int i = 2; i < 2 + limit; ++i)
            want.push_back(show(vs[size_t(i)]));
        EXPECT_EQ(Rows(*top), want) << limit;
    }
}

// --- joins --------------------------------------------------------------------------------------

struct JoinCase {
    const char* name;
    uint8_t kind;
    // When false, no key lists are passed and only the ON condition links the rows.
    bool keys;      // A.K = B.K as join keys
    int onResidual; // 0 none, 1 A.V > 10 (with keys), 2 A.V < B.K * 10 without keys
};

TEST_F(OperatorsTest, JoinsAgreeWithBruteForce) {
    // Every outer kind appears with keys, and left, right and inner also appear keyless, with only
    // the residual condition.
    const JoinCase cases[] = {
        {"inner", jkInner, true, 0},          {"left", jkLeft, true, 0},
        {"right", jkRight, true, 0},          {"full", jkFull, true, 0},
        {"cross", jkCross, false, 0},         {"left residual", jkLeft, true, 1},
        {"full residual", jkFull, true, 1},   {"left keyless", jkLeft, false, 2},
        {"right keyless", jkRight, false, 2}, {"inner keyless", jkInner, false, 2},
    };
    for (const JoinCase& c : cases) {
        auto lk = List(Item("K", "A")), rk = List(Item("K", "B"));
        std::unique_ptr<TZDBExpression> on;
        if (c.onResidual == 1) on = Expr(Cmp(opGreater, Fld("A", "V"), Int(10)));
        if (c.onResidual == 2) {
            auto times = std::make_unique<TZDBExprNodeArithmetic>(opMultiply);
            times->AddChild(Fld("B", "K"));
            times->AddChild(Int(10));
            on = Expr(Cmp(opLess, Fld("A", "V"), std::move(times)));
        }
        // A null key list makes the join keyless. The ON expression is moved in and owned by the
        // join.
        TZDBAOJoin join(Leaf("A"), Leaf("B"), c.kind, false, c.keys ? &lk : nullptr, c.keys ? &rk : nullptr,
                        std::move(on));
        TZDBFields all;
        join.SetSelectList(all, false);

        // A NULL key never equals anything, and a residual with a NULL operand fails. So
        // (NULL,c,5) meets no B row, and in the keyless cases a NULL A.V meets none either.
        auto matches = [&](const Rec& a, const Rec& b) {
            if (c.keys && !(a[0] && b[0] && *a[0] == *b[0])) return false;
            if (c.onResidual == 1) return AsInt(a[2]) && *AsInt(a[2]) > 10;
            if (c.onResidual == 2) return AsInt(a[2]) && AsInt(b[0]) && *AsInt(a[2]) < *AsInt(b[0]) * 10;
            return true;
        };
        // For each A row the brute force lists its matches. Left and full joins pad a matchless
        // row with two NULLs. Right and full joins then add each B row no A row used, with three
        // NULLs in front.
        std::vector<std::string> want;
        std::vector<bool> bUsed(kB.size());
        for (const Rec& a : kA) {
            bool any = false;
            for (size_t j = 0; j < kB.size(); ++j)
                if (matches(a, kB[j])) {
                    // For example, A (1,a,10) matches B (1,x) and (1,y), giving two rows. A full
                    // join also emits B (4,w) and (NULL,n) padded on A's side.
                    any = bUsed[j] = true;
                    want.push_back(Show({a[0], a[1], a[2], kB[j][0], kB[j][1]}));
                }
            if (!any && (c.kind == jkLeft || c.kind == jkFull))
                want.push_back(Show({a[0], a[1], a[2], N, N}));
        }
        for (size_t j = 0; j < kB.size(); ++j)
            if (!bUsed[j] && (c.kind == jkRight || c.kind == jkFull))
                want.push_back(Show({N, N, N, kB[j][0], kB[j][1]}));
        // Join output order is not fixed here, so both sides are sorted before comparing.
        EXPECT_EQ(Sorted(Rows(join)), Sorted(want)) << c.name;
    }
}

TEST_F(OperatorsTest, SelfLeftJoinWithRepeatedKeysAndResidualKeepsEveryMatch) {
    // A x LEFT JOIN A y ON y.K = x.K AND y.V > x.V, in both orders of the driving rows.
    for (bool descending : {false, true}) {
        // The driving side is a sorted projection rather than a bare scan, so the join must keep
        // every match whichever way the x rows arrive.
        auto driving = std::make_unique<TZDBAOTableExpr>(Leaf("A", "x"));
        TZDBFields all;
        driving->SetSelectList(all, false);
        driving->SetOrderBy("V", descending ? "V" : "");
        auto lk = List(Item("K", "x")), rk = List(Item("K", "y"));
        TZDBAOJoin join(std::move(driving), Leaf("A", "y"), jkLeft, false, &lk, &rk,
                        Expr(Cmp(opGreater, Fld("y", "V"), Fld("x", "V"))));
        auto items = List(Item("V", "x"), Item("V", "y"));
        join.SetSelectList(items, false);
        std::vector<std::string> want;
        // For example, x (1,a,10) meets y (1,A,20) and gives "10|20". x (1,A,20) has no larger V
        // for its key and gives "20|NULL". x (2,b,NULL) cannot meet any row.
        for (const Rec& x : kA) {
            bool any = false;
            for (const Rec& y : kA)
                if (x[0] && y[0] && *x[0] == *y[0] && AsInt(x[2]) && AsInt(y[2]) &&
                    *AsInt(y[2]) > *AsInt(x[2])) {
                    any = true;
                    want.push_back(Show({x[2], y[2]}));
                }
            if (!any) want.push_back(Show({x[2], N}));
        }
        EXPECT_EQ(Sorted(Rows(join)), Sorted(want)) << descending;
    }
}

TEST_F(OperatorsTest, KeysOfDifferentTypesCompareInOneType) {
    // C.K is text and B.K an integer. "10" matches nothing in B, "2" matches z, "1" matches x and
    // y, and the NULL key matches nothing.
    Fill("C", {{"K", plat::ftString, 10, false}}, {{"2"}, {"10"}, {"1"}, {N}});
    auto lk = List(Item("K", "B")), rk = List(Item("K", "C"));
    TZDBAOJoin join(Leaf("B"), Leaf("C"), jkInner, false, &lk, &rk, nullptr);
    auto items = List(Item("T", "B"), Item("K", "C"));
    join.SetSelectList(items, false);
    EXPECT_EQ(Sorted(Rows(join)), Sorted({"x|1", "y|1", "z|2"}));
}

// Keys meet exactly when the value comparison finds them equal: in the numeric type that
// holds both (1 = 1.0, -0 = 0, a NaN equals every number), texts with case and trailing
// blanks significant, ANSI against wide text. The rows come in the driving rows' order and,
// for each, in the scanned rows' order, whichever side holds the NaN.
TEST_F(OperatorsTest, JoinKeysMeetExactlyWhenTheirValuesCompareEqual) {
    struct Case {
        const char* name;
        plat::TFieldType leftType, rightType;
        std::vector<Cell> left, right;
    };
    // A "nan" cell is written through Fill as a real NaN. The mirrored float-int and int-float
    // cases check that swapping the sides keeps the same pairs.
    const Case cases[] = {
        {"float-int",
         plat::ftFloat,
         plat::ftInteger,
         {"1", "1.5", "-0", "0", N, "2", "1"},
         {"0", "1", "2", "1", N, "3"}},
        {"int-float",
         plat::ftInteger,
         plat::ftFloat,
         {"0", "1", "2", "1", N, "3"},
         {"1", "1.5", "-0", "0", N, "2", "1"}},
        {"nan scanned", plat::ftInteger, plat::ftFloat, {"0", "1", N, "3"}, {"1", "nan", "-0", N, "7"}},
        {"nan driving", plat::ftFloat, plat::ftInteger, {"2", "nan", "-0", N}, {"0", "1", N, "2", "0"}},
        {"largeint-float",
         plat::ftLargeint,
         plat::ftFloat,
         {"9007199254740993", "-5", "4"},
         {"9007199254740992", "-5.0", "4.5"}},
        {"text",
         plat::ftString,
         plat::ftString,
         {"ab", "Ab", "ab ", "AB", N, "ab"},
         {"AB", "ab", " ab", "ab ", N, "aB", "ab"}},
        {"text-wide",
         plat::ftString,
         plat::ftWideString,
         {"ab", "Ab", "ab ", N},
         {"ab ", "ab", "AB", "Ab", N}},
        {"smallint-word",
         plat::ftSmallint,
         plat::ftWord,
         {"-1", "0", "300", N},
         {"65535", "0", "300", "300"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Rec> l, r;
        // Each row carries its position as its second column, so the join output reads as pairs of
        // row indices.
        for (size_t i = 0; i < c.left.size(); ++i)
            l.push_back({c.left[i], std::to_string(i)});
        for (size_t i = 0; i < c.right.size(); ++i)
            r.push_back({c.right[i], std::to_string(i)});
        Fill("L", {{"K", c.leftType, 10, false}, {"I", plat::ftInteger, 0, false}}, l);
        Fill("R", {{"K", c.rightType, 10, false}, {"J", plat::ftInteger, 0, false}}, r);
        // The keys as the tables hold them, compared pair by pair.
        auto keys = [&](const char* name) {
            std::vector<std::unique_ptr<TZDBVariant>> out;
            TZDBAOTable leaf(name, "", false, false, "", "", "Links", "");
            TZDBFields all;
            leaf.SetSelectList(all, false);
            leaf.Run(false);
            for (leaf.First(); !leaf.Eof(); leaf.Next()) {
                TZDBVariant v;
                leaf.GetFieldValue(v, 0, true);
                out.push_back(std::make_unique<TZDBVariant>());
                out.back()->Assign(v, true);
            }
            return out;
        };
        const auto lk = keys("L"), rk = keys("R");
        // Every row, including NULL-key rows, must be read back, or the index pairs would shift.
        ASSERT_EQ(lk.size(), l.size());
        ASSERT_EQ(rk.size(), r.size());
        std::vector<std::string> want;
        // Nesting the right side inside the left gives driving-row order, then scanned-row order
        // for each. The join output is compared exactly, without Sorted, to check that order.
        for (size_t i = 0; i < lk.size(); ++i)
            for (size_t j = 0; j < rk.size(); ++j)
                if (lk[i]->Compare(*rk[j], true, false, false) == cmpEqual)
                    want.push_back(std::to_string(i) + "|" + std::to_string(j));
        auto lItems = List(Item("K", "L")), rItems = List(Item("K", "R"));
        TZDBAOJoin join(Leaf("L"), Leaf("R"), jkInner, false, &lItems, &rItems, nullptr);
        auto items = List(Item("I", "L"), Item("J", "R"));
        join.SetSelectList(items, false);
        EXPECT_EQ(Rows(join), want);
        // L and R are deleted at the end of each case, before the next case fills them with other
        // key types.
        for (const char* name : {"L", "R"}) {
            TZDBTable t;
            t.SetDatabaseName("Links");
            t.SetTableName(name);
            t.DeleteTable();
        }
    }
}

TEST_F(OperatorsTest, JoinKeyErrors) {
    struct Case {
        TZDBFieldItem left, right;
        int code;
    };
    Case cases[] = {
        {Item("K"), Item("K", "B"), 10331},      // K is in both inputs
        {Item("K", "A"), Item("V", "A"), 10334}, // both from A
        {Item("Nope", "A"), Item("K", "B"), 10331},
    };
    for (Case& c : cases) {
        auto lk = List(), rk = List();
        // The items are moved out of the case array into fresh lists for each attempt.
        lk.Add(std::move(c.left));
        rk.Add(std::move(c.right));
        try {
            // The constructor itself must throw; ADD_FAILURE is reached only if it does not.
            TZDBAOJoin join(Leaf("A"), Leaf("B"), jkInner, false, &lk, &rk, nullptr);
            ADD_FAILURE() << c.code;
        } catch (const EZDBException& e) {
            EXPECT_EQ(e.NativeErrorCode, c.code);
        }
    }
}

// --- set operators ------------------------------------------------------------------------------

TEST_F(OperatorsTest, SetOperatorsKeepSetAndBagSemanticsWhateverTheInputOrder) {
    // SELECT K, S FROM A <op> SELECT K, T FROM B, the right input sorted descending; a second
    // copy of B's rows gives the right input duplicates.
    Fill("B2", {{"K", plat::ftInteger, 0, false}, {"T", plat::ftString, 20, false}},
         {{"1", "a"}, {"1", "a"}, {"2", "b"}, {N, "c"}, {"1", "A"}, {"9", "q"}});
    // left is A's K and S columns. right repeats B2's rows literally, including the two copies of
    // (1,a).
    std::vector<Rec> left, right;
    for (const Rec& r : kA)
        left.push_back({r[0], r[1]});
    for (const Rec& r :
         std::vector<Rec>{{"1", "a"}, {"1", "a"}, {"2", "b"}, {N, "c"}, {"1", "A"}, {"9", "q"}})
        right.push_back(r);
    auto count = [](const std::vector<Rec>& v, const Rec& r) { return std::count(v.begin(), v.end(), r); };
    for (uint8_t kind : {ukUnion, ukIntersect, ukExcept})
        for (bool distinct : {true, false}) {
            auto l = std::make_unique<TZDBAOTableExpr>(Leaf("A"));
            auto li = List(Item("K"), Item("S"));
            l->SetSelectList(li, false);
            auto r = std::make_unique<TZDBAOTableExpr>(Leaf("B2"));
            auto ri = List(Item("K"), Item("T"));
            r->SetSelectList(ri, false);
            // The right input is sorted descending on both columns, so the operator cannot rely on
            // the inputs arriving in the same order.
            r->SetOrderBy("K;T", "K;T");
            // Columns pair by position here, so A.S meets B2.T, and the output takes A's names.
            TZDBAOUnion op(std::move(l), std::move(r), kind, false, distinct, nullptr);

            std::vector<Rec> want;
            // Union draws from both inputs; intersect and except draw only from the left rows and
            // test them against right.
            std::vector<Rec> pool = left;
            if (kind == ukUnion) pool.insert(pool.end(), right.begin(), right.end());
            std::vector<Rec> usedRight;
            for (const Rec& row : pool) {
                // Rec equality treats two nullopt cells as equal, so (NULL,c) on both sides counts
                // as the same row, and the operator must agree.
                if (distinct && count(want, row)) continue;
                if (kind == ukIntersect) {
                    if (!count(right, row)) continue;
                    // In bag mode each copy on the right is used once. A has (1,a) once and B2 has
                    // it twice, so INTERSECT ALL keeps one copy.
                    if (!distinct && count(usedRight, row) >= count(right, row)) continue;
                    usedRight.push_back(row);
                }
                if (kind == ukExcept) {
                    if (distinct && count(right, row)) continue;
                    // Each right copy cancels one left copy. A holds (2,b) twice and B2 once, so
                    // EXCEPT ALL keeps one (2,b).
                    if (!distinct && count(usedRight, row) < count(right, row)) {
                        usedRight.push_back(row);
                        continue;
                    }
                }
                want.push_back(row);
            }
            std::vector<std::string> shown;
            for (const Rec& w : want)
                shown.push_back(Show(w));
            EXPECT_EQ(Sorted(Rows(op)), Sorted(shown)) << int(kind) << " distinct " << distinct;
            EXPECT_EQ(op.OutputNames(), (std::vector<std::string>{"K", "S"}));
        }
}

TEST_F(OperatorsTest, SetOperatorColumnErrors) {
    // Builds a projection of one table with the given select list, to be used as a set-operator
    // input.
    auto select = [&](const char* table, TZDBFields list) {
        auto op = std::make_unique<TZDBAOTableExpr>(Leaf(table));
        op->SetSelectList(list, false);
        return op;
    };
    // Only the constructor is inside the try, so the code checked is the one raised while building
    // the operator.
    auto expectCode = [](int code, auto&& build) {
        try {
            build();
            ADD_FAILURE() << code;
        } catch (const EZDBException& e) {
            EXPECT_EQ(e.NativeErrorCode, code);
        }
    };
    // The two inputs have different column counts, two against one.
    expectCode(10338, [&] {
        TZDBAOUnion u(select("A", List(Item("K"), Item("S"))), select("B", List(Item("K"))), ukUnion, false,
                      true, nullptr);
    });
    expectCode(10337, [&] {
        // The flag is set but the column list it gets is empty.
        TZDBFields empty;
        TZDBAOUnion u(select("A", List(Item("K"))), select("B", List(Item("K"))), ukUnion, true, true,
                      &empty);
    });
    // The list names a column found in neither input.
    expectCode(10339, [&] {
        auto by = List(Item("Nope"));
        TZDBAOUnion u(select("A", List(Item("S"))), select("B", List(Item("T"))), ukUnion, true, true, &by);
    });
    // CORRESPONDING pairs by name.
    TZDBAOUnion u(select("A", List(Item("S"), Item("K"))), select("B", List(Item("K"), Item("T"))), ukExcept,
                  true, true, nullptr);
    // Pairing by name leaves only K. A's keys {1, 2, NULL, 3} minus B's {1, 2, NULL, 4} leaves 3,
    // and the NULL keys cancel each other.
    EXPECT_EQ(Rows(u), std::vector<std::string>{"3"});

    // An ORDER BY over the whole union sorts its result.
    TZDBAOUnion sorted(select("A", List(Item("K"))), select("B", List(Item("K"))), ukUnion, false, true,
                       nullptr);
    sorted.SetOrderBy("K", "K");
    // The distinct union of K is {1, 2, NULL, 3, 4}. Sorted descending, it puts NULL last.
    EXPECT_EQ(Rows(sorted), (std::vector<std::string>{"4", "3", "2", "1", "NULL"}));
}

TEST_F(OperatorsTest, BlobColumnsAreLeftOutWhereRowsAreCompared) {
    // The blob cell is written with SetAsString like any other cell.
    Fill("M", {{"K", plat::ftInteger, 0, false}, {"Bl", plat::ftBlob, 0, false}}, {{"1", "xx"}, {"2", N}});
    for (bool all : {true, false}) {
        auto side = [&] {
            auto op = std::make_unique<TZDBAOTableExpr>(Leaf("M"));
            TZDBFields every;
            op->SetSelectList(every, false);
            return op;
        };
        // With all set, the operator is a UNION ALL that keeps the blob and every row twice.
        // Otherwise it is a distinct INTERSECT that drops Bl and compares on K alone.
        TZDBAOUnion u(side(), side(), all ? ukUnion : ukIntersect, false, !all, nullptr);
        EXPECT_EQ(u.OutputNames(),
                  all ? (std::vector<std::string>{"K", "Bl"}) : std::vector<std::string>{"K"});
        EXPECT_EQ(Sorted(Rows(u)), all ? Sorted({"1|xx", "2|NULL", "1|xx", "2|NULL"}) : Sorted({"1", "2"}));
    }
}

// --- grouping -----------------------------------------------------------------------------------

TEST_F(OperatorsTest, GroupByWithDistinctAggregatesAndHaving) {
    // SELECT K, COUNT(*) C, COUNT(DISTINCT S) D, SUM(V) T, MIN(S) M FROM A GROUP BY K HAVING COUNT(*) > 1
    auto select =
        List(Item("K"), ExprItem(Agg(opAggCountAll, nullptr), "C"),
             ExprItem(Agg(opAggCount, Fld("", "S"), true), "D"), ExprItem(Agg(opAggSum, Fld("", "V")), "T"),
             ExprItem(Agg(opAggMin, Fld("", "S")), "M"));
    auto group = List(Item("K"));
    // The group operator gets the select and GROUP BY lists at construction, and the select list
    // again through SetSelectList.
    TZDBAOGroupBy op(Leaf("A"), &select, &group);
    op.SetSelectList(select, false);
    // HAVING is added as a condition on the group operator and is tested per group, after
    // aggregation.
    op.AddCondition(Expr(Cmp(opGreater, Agg(opAggCountAll, nullptr), Int(1))));

    // Keying on Show puts every NULL K under "NULL", as one group. A then forms groups 1 and 2
    // with two rows each, and NULL and 3 with one each.
    std::map<std::string, std::vector<Rec>> groups; // NULL keys form one group
    for (const Rec& r : kA)
        groups[Show(r[0])].push_back(r);
    std::vector<std::string> want;
    for (auto& [key, rows] : groups) {
        // Mirrors HAVING COUNT(*) > 1, so only groups 1 and 2 remain.
        if (rows.size() <= 1) continue;
        std::vector<std::string> distinctS;
        std::optional<long> sum;
        Cell min;
        for (const Rec& r : rows) {
            if (r[1] && std::find(distinctS.begin(), distinctS.end(), *r[1]) == distinctS.end())
                distinctS.push_back(*r[1]);
            // SUM skips NULL values and stays NULL if a group has none. Group 2 (NULL, 40) sums to
            // 40.
            if (r[2]) sum = sum.value_or(0) + std::stol(*r[2]);
            // MIN compares without case, and the strict < keeps the first of equal values. Group 1
            // gives "a", yet COUNT(DISTINCT S) counts "a" and "A" as 2, giving 1|2|2|30|a.
            if (r[1] && (!min || plat::UpperCase(*r[1]) < plat::UpperCase(*min))) min = r[1];
        }
        want.push_back(Show({rows[0][0], std::to_string(rows.size()), std::to_string(distinctS.size()),
                             sum ? Cell(std::to_string(*sum)) : N, min}));
    }
    EXPECT_EQ(Sorted(Rows(op)), Sorted(want));
}

TEST_F(OperatorsTest, EmptyInputGivesNoGroupsButOneAggregateRow) {
    {
        auto select = List(Item("K"), ExprItem(Agg(opAggCountAll, nullptr), "C"));
        auto group = List(Item("K"));
        TZDBAOGroupBy op(Leaf("E"), &select, &group);
        op.SetSelectList(select, false);
        // With GROUP BY, an empty input gives no groups, so no rows.
        EXPECT_TRUE(Rows(op).empty());
    }
    auto select = List(ExprItem(Agg(opAggCountAll, nullptr), "C"), ExprItem(Agg(opAggSum, Fld("", "V")), "T"),
                       ExprItem(Agg(opAggCount, Fld("", "V"), true), "D"));
    TZDBAOGroupBy op(Leaf("E"), &select, nullptr);
    op.SetSelectList(select, false);
    // Without GROUP BY there is always one row. COUNT(*) is 0, SUM over no rows is NULL, and
    // COUNT(DISTINCT V) is 0.
    EXPECT_EQ(Rows(op), std::vector<std::string>{"0|NULL|0"});

    // HAVING without GROUP BY filters the one row.
    for (int bound : {5, 6}) {
        auto having = List(ExprItem(Agg(opAggCountAll, nullptr), "C"));
        TZDBAOGroupBy filtered(Leaf("A"), &having, nullptr);
        filtered.SetSelectList(having, false);
        filtered.AddCondition(Expr(Cmp(opGreater, Agg(opAggCountAll, nullptr), Int(bound))));
        // A has 6 rows, so COUNT(*) > 5 keeps the single row "6" and COUNT(*) > 6 removes it.
        EXPECT_EQ(Rows(filtered), bound < 6 ? std::vector<std::string>{"6"} : std::vector<std::string>{});
    }
}

TEST_F(OperatorsTest, GroupByResolutionErrors) {
    struct Case {
        std::vector<const char*> groupBy;
        const char* plain; // a plain select item
        int code;
    };
    // The cases are: S used outside the GROUP BY; an unknown group field; an empty group list with
    // a plain item beside an aggregate; and grouping by an aggregate's alias.
    for (const Case& c : {Case{{"K"}, "S", 10342}, Case{{"Nope"}, "K", 20245}, Case{{}, "K", 10342},
                          Case{{"C"}, "K", 20245} /* the alias of an aggregate */}) {
        try {
            auto select = List(Item(c.plain), ExprItem(Agg(opAggCountAll, nullptr), "C"));
            // The group list is passed even when empty. The third case shows that an empty list
            // still makes a plain item an error.
            auto group = List();
            for (const char* g : c.groupBy)
                group.Add(Item(g));
            TZDBAOGroupBy op(Leaf("A"), &select, &group);
            op.SetSelectList(select, false);
            ADD_FAILURE() << c.code;
        } catch (const EZDBException& e) {
            EXPECT_EQ(e.NativeErrorCode, c.code);
        }
    }
    // GROUP BY a select alias of a plain field.
    auto select = List(Item("K", "", "Key"), ExprItem(Agg(opAggCountAll, nullptr), "C"));
    auto group = List(Item("Key"));
    TZDBAOGroupBy op(Leaf("B"), &select, &group);
    op.SetSelectList(select, false);
    EXPECT_EQ(Sorted(Rows(op)), Sorted({"1|2", "2|1", "NULL|1", "4|1"}));
}

// --- temporary tables ---------------------------------------------------------------------------

TEST_F(OperatorsTest, TemporaryTablesGoAlsoWhenAnOperatorFailsPartWay) {
    // Fixing the start makes the names drawn by the two probes bracket every name drawn by the
    // operators in between.
    SetUniqueNameStart(7);
    std::string first = ProbeSequence();
    {
        // The join materialises, then the projection above it overflows.
        auto lk = List(Item("K", "A")), rk = List(Item("K", "B"));
        auto join = std::make_unique<TZDBAOJoin>(Leaf("A"), Leaf("B"), jkInner, false, &lk, &rk, nullptr);
        auto top = std::make_unique<TZDBAOTableExpr>(std::move(join));
        auto times = std::make_unique<TZDBExprNodeArithmetic>(opMultiply);
        times->AddChild(Fld("A", "V"));
        // The product exceeds 2147483647 for any joined V above 1, for example 10. The projection
        // therefore fails only after the join below it has run.
        times->AddChild(Int(2147483647));
        auto items = List(ExprItem(std::move(times), "X"));
        top->SetSelectList(items, false);
        EXPECT_THROW(top->Run(false), EZDBException);
    }
    {
        // A run that completes, so names are also drawn on the path without failure.
        auto op = std::make_unique<TZDBAOTableExpr>(Leaf("A"));
        TZDBFields all;
        op->SetSelectList(all, false);
        EXPECT_EQ(Rows(*op).size(), kA.size());
    }
    std::string last = ProbeSequence();
    SetUniqueNameStart(std::nullopt);
    // The names drawn between the two probes, one kUniqueNameStride after another.
    auto number = [](const std::string& name) { return std::stoi(name.substr(5)); };
    // Steps through the sequence by kUniqueNameStride, wrapping at 1000000.
    auto after = [](int n) { return (n + kUniqueNameStride) % 1000000; };
    int created = 0;
    // Each number between the probes is turned into the temporary table name it would give. The
    // 1000000 cap ends the walk even if last is never reached.
    for (int i = after(number(first)); i != number(last) && created < 1000000; i = after(i)) {
        std::string name = "TEMPORARY_TABLE_" + std::to_string(i);
        EXPECT_FALSE(TempTableExists(name)) << name;
        ++created;
    }
    // At least two names between the probes means the operators drew names, so the checks above
    // were not empty.
    EXPECT_GT(created, 1);
}

TEST_F(OperatorsTest, TwoThreadsRunOperatorsAtOnceWithoutSharingTemporaryTables) {
    // Both threads draw names from the same start; each sorts its own table many times through
    // temporary tables of the shared TEMP database.
    SetUniqueNameStart(5);
    auto work = [&](int id, std::vector<std::string>& results) {
        std::string name = "S" + std::to_string(id);
        // Each thread has its own session and database file, named after its id, so only the TEMP
        // database and the name counter are shared.
        TZDBSession own(context);
        own.SetSessionName(name);
        TZDBDatabase owndb(&own);
        owndb.SetDatabaseName("Db" + name);
        owndb.SetDatabaseFileName(folder.File(name + ".zdb"));
        // Applies the fixture's quick settings to each session this database opens.
        owndb.ConfigureSession = [this](TZDBLocalSession& s) { quick.Apply(s); };
        owndb.CreateDatabase();
        owndb.Connect();
        {
            TZDBTable t;
            t.SetSessionName(name);
            t.SetDatabaseName("Db" + name);
            t.SetTableName("T");
            t.FieldDefs().Add("V", plat::ftInteger);
            t.CreateTable();
            t.Open();
            // The values are stored out of order (3, 1, 2), times id, so only the ORDER BY puts
            // them in order.
            for (int v : {3, 1, 2}) {
                t.Append();
                t.Fields(0).SetAsInteger(v * id);
                t.Post();
            }
        }
        for (int i = 0; i < 20; ++i) {
            auto op = std::make_unique<TZDBAOTableExpr>(
                std::make_unique<TZDBAOTable>("T", "", false, false, name, "", "Db" + name, ""));
            TZDBFields all;
            op->SetSelectList(all, false);
            op->SetOrderBy("V");
            std::vector<std::string> rows = Rows(*op);
            std::string joined;
            for (const std::string& r : rows)
                joined += r + ",";
            results.push_back(joined);
        }
    };
    std::vector<std::string> r1, r2;
    // std::ref is needed because std::thread copies its arguments. Each thread appends only to its
    // own vector.
    std::thread a(work, 1, std::ref(r1)), b(work, 10, std::ref(r2));
    a.join();
    b.join();
    // The name start is reset only after both threads have joined.
    SetUniqueNameStart(std::nullopt);
    // Every one of the 20 runs in each thread must give its own sorted values: 1, 2, 3 for id 1
    // and 10, 20, 30 for id 10.
    EXPECT_EQ(r1, std::vector<std::string>(20, "1,2,3,"));
    EXPECT_EQ(r2, std::vector<std::string>(20, "10,20,30,"));
}

} // namespace
} // namespace zdbtest
