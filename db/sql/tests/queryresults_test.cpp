// Query results checked row by row (order included where the statement fixes it) against
// SQLite holding the same rows, on the disk and MEMORY engines: result columns, ORDER BY over
// joins and set operations, the order of set operations, and joins of keys of different types.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>

#include "db/base/errors.h"
#include "db/sql/aojoin.h"
#include "db/sql/dbquery.h"
#include "db/sql/sqlprocessor.h"
#include "db/sql/sqlselect.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "db/sql/tests/sqlite_oracle.h"

namespace zdbtest {
namespace {

using Rows = std::vector<std::string>;

Rows Sorted(Rows v) {
    std::sort(v.begin(), v.end());
    return v;
}

using Lite = SqliteOracle;

std::string RowText(plat::TDataSet& ds) {
    std::string row;
    for (int c = 0; c < ds.FieldCount(); ++c) {
        plat::TField& f = ds.Fields(c);
        if (c) row += "|";
        row += f.IsNull() ? "NULL" : f.AsString();
    }
    return row;
}

// A table column: name, engine type, SQL type for SQLite.
struct Column {
    const char* name;
    plat::TFieldType type;
    int size;
};

// Each test runs on the disk database and on MEMORY.
class QueryResults : public TableFixture, public ::testing::WithParamInterface<std::string> {
protected:
    void TearDown() override {
        for (const std::string& name : made_) {
            TZDBTable t;
            t.SetDatabaseName(GetParam());
            t.SetTableName(name);
            if (t.Exists()) t.DeleteTable();
        }
    }

    // A table on both sides; rows as text values (nullopt: NULL), written in order.
    void Make(const std::string& name, const std::vector<Column>& columns,
              const std::vector<std::vector<std::optional<std::string>>>& rows) {
        made_.push_back(name);
        TZDBTable t;
        t.SetDatabaseName(GetParam());
        t.SetTableName(name);
        std::string create = "CREATE TABLE " + name + " (";
        for (size_t i = 0; i < columns.size(); ++i) {
            t.FieldDefs().Add(columns[i].name, columns[i].type, columns[i].size, false);
            const bool text = columns[i].type == plat::ftString || columns[i].type == plat::ftWideString;
            const bool real = columns[i].type == plat::ftFloat;
            create += std::string(i ? ", " : "") + columns[i].name +
                      (text   ? " TEXT"
                       : real ? " REAL"
                              : " INTEGER");
        }
        t.CreateTable();
        lite.Exec(create + ")");
        t.Open();
        // One transaction on each side, so that large tables fill quickly.
        const bool disk = GetParam() == db.DatabaseName();
        if (disk) db.StartTransaction();
        lite.Exec("BEGIN");
        for (const auto& r : rows) {
            t.Append();
            std::string values;
            for (size_t i = 0; i < r.size(); ++i) {
                if (r[i]) t.Fields(int(i)).SetAsString(*r[i]);
                const bool text = columns[i].type == plat::ftString || columns[i].type == plat::ftWideString;
                values += std::string(i ? ", " : "") + (!r[i] ? "NULL" : text ? "'" + *r[i] + "'" : *r[i]);
            }
            t.Post();
            lite.Exec("INSERT INTO " + name + " VALUES (" + values + ")");
        }
        lite.Exec("COMMIT");
        if (disk) db.Commit();
    }

    Rows Engine(const std::string& sql, std::vector<std::string>* names = nullptr) {
        TZDBQuery q;
        q.SetDatabaseName(GetParam());
        q.SQL().Add(sql);
        q.Open();
        if (names)
            for (int i = 0; i < q.FieldCount(); ++i)
                names->push_back(q.Fields(i).FieldName());
        Rows out;
        for (q.First(); !q.Eof(); q.Next())
            out.push_back(RowText(q));
        return out;
    }

    // p: 10,000 rows of fixed pseudo-random keys (k, some repeated), groups (g), words (s) and
    // values (v); q: 10,000 rows of keys, words (t) and values (w); u: each odd key below 6000
    // once, with a word. Some values are NULL. q and u are indexed on k.
    void MakeRandomTables() {
        constexpr int kRows = 10000;
        std::mt19937 random(20261213); // its sequence is fixed by the standard
        auto pick = [&](uint32_t n) { return random() % n; };
        auto maybe = [&](std::string v) -> std::optional<std::string> {
            if (pick(50) == 0) return std::nullopt;
            return v;
        };
        std::vector<std::vector<std::optional<std::string>>> p, q;
        for (int i = 0; i < kRows; ++i) {
            p.push_back({maybe(std::to_string(pick(6000))), std::to_string(pick(50)),
                         maybe("w" + std::to_string(pick(40))), maybe(std::to_string(pick(1000)))});
            q.push_back({maybe(std::to_string(pick(8000))), maybe("t" + std::to_string(pick(30))),
                         maybe(std::to_string(pick(1000)))});
        }
        Make("p",
             {{"k", plat::ftInteger, 0},
              {"g", plat::ftInteger, 0},
              {"s", plat::ftString, 10},
              {"v", plat::ftInteger, 0}},
             p);
        Make("q", {{"k", plat::ftInteger, 0}, {"t", plat::ftString, 10}, {"w", plat::ftInteger, 0}}, q);
        // u holds each odd key once
        std::vector<std::vector<std::optional<std::string>>> u;
        for (int i = 0; i < 3000; ++i)
            u.push_back({std::to_string(2 * i + 1), maybe("u" + std::to_string(pick(20)))});
        Make("u", {{"k", plat::ftInteger, 0}, {"t", plat::ftString, 10}}, u);
        // The subqueries find the rows of q and u through an index.
        TZDBQuery owner;
        owner.SetDatabaseName(GetParam());
        TZDBSQLProcessor processor(&owner);
        processor.SetSQLText("create index qk on q (k); create unique index uk on u (k)");
        processor.ExecSQL();
        lite.Exec("create index qk on q (k); create index pk on p (k); create unique index uk on u (k)");
    }

    struct Case {
        const char* sql;
        const char* sqlite = nullptr; // nullptr: the same text
        bool ordered = false;         // the rows' order is compared too
    };
    void ExpectSqliteRows(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.sql);
            Rows got;
            ASSERT_NO_THROW(got = Engine(c.sql));
            const Rows want = lite.Query(c.sqlite ? c.sqlite : c.sql);
            if (c.ordered)
                EXPECT_EQ(got, want);
            else
                EXPECT_EQ(Sorted(got), Sorted(want));
        }
    }

    // Statements holding subqueries: SQLite's rows (some, in any order), and the subquery plans
    // built for the whole statement.
    struct PlannedCase {
        const char* sql;
        const char* sqlite; // nullptr: the same text
        int64_t plans;
    };
    void ExpectPlannedSqliteRows(const std::vector<PlannedCase>& cases) {
        for (const PlannedCase& c : cases) {
            SCOPED_TRACE(c.sql);
            const int64_t before = TZDBSQLSubquery::PlansBuilt();
            Rows got;
            try {
                got = Engine(c.sql);
            } catch (const std::exception& ex) {
                ADD_FAILURE() << ex.what();
                continue;
            }
            EXPECT_EQ(TZDBSQLSubquery::PlansBuilt() - before, c.plans);
            const Rows want = lite.Query(c.sqlite ? c.sqlite : c.sql);
            EXPECT_FALSE(want.empty());
            EXPECT_EQ(Sorted(got), Sorted(want));
        }
    }

    Lite lite;
    std::vector<std::string> made_;
};

INSTANTIATE_TEST_SUITE_P(Engines, QueryResults, ::testing::Values("Links", "MEMORY"),
                         [](const auto& info) { return info.param == "Links" ? "Disk" : info.param; });

const std::vector<Column> kXY = {{"x", plat::ftInteger, 0}, {"y", plat::ftInteger, 0}};

// An ORDER BY column named by its table is found below joins that were materialised, and the
// numbered columns of a set operation in parentheses are its output columns.
TEST_P(QueryResults, OrderByFindsQualifiedColumnsAndNumberedColumnsOfSetOperations) {
    Make("a", kXY, {{"3", "1"}, {"1", "2"}, {"2", "3"}, {"2", "1"}});
    struct Case {
        const char* sql;
        const char* sqlite; // nullptr: the same text
    };
    const Case cases[] = {
        {"select t.x from a t, a u, a v order by t.x", nullptr},
        {"select t.x, v.y from a t, a u, a v where t.x = u.y order by v.y desc, t.x", nullptr},
        {"select u.y, t.x from a t join a u on t.x = u.x join a v on u.y = v.y order by u.y, t.x", nullptr},
        {"select t.x, count(*) from a t, a u, a v group by t.x order by t.x", nullptr},
        {"(select x from a) union all (select y from a) order by 1",
         "select x from a union all select y from a order by 1"},
        {"(select x, y from a) union (select y, x from a) order by 2, 1",
         "select x, y from a union select y, x from a order by 2, 1"},
        {"(select x, y from a) except (select y, x from a) order by 2 desc",
         "select x, y from a except select y, x from a order by 2 desc"},
        {"(select x, y from a) intersect (select x, y from a where x > 1) order by 2, 1",
         "select x, y from a intersect select x, y from a where x > 1 order by 2, 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        Rows got;
        ASSERT_NO_THROW(got = Engine(c.sql));
        EXPECT_EQ(got, lite.Query(c.sqlite ? c.sqlite : c.sql));
    }
}

// Each select item is a column of its own, also when two items name one field or an alias
// equals the name of a later item.
TEST_P(QueryResults, EachSelectItemIsAColumnOfItsOwn) {
    Make("n1", {{"a", plat::ftInteger, 0}, {"b", plat::ftString, 10}}, {{"1", "p"}, {"2", "q"}});
    Make("k", {{"K", plat::ftInteger, 0}, {"S", plat::ftString, 10}}, {{"7", "s8"}, {"8", "s7"}});
    struct Case {
        const char* sql;
        Rows rows; // in order when the statement orders them
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"select n1.a, a from n1", {"1|1", "2|2"}, {"a", "a_1"}},
        {"select x.a, a from n1 x", {"1|1", "2|2"}, {"a", "a_1"}},
        {"select a, n1.a, b from n1", {"1|1|p", "2|2|q"}, {"a", "a_1", "b"}},
        {"select K as S, S from k", {"7|s8", "8|s7"}, {"S", "S_1"}},
        {"select S as K, K from k", {"s7|8", "s8|7"}, {"K", "K_1"}},
        {"select K as S, S, K from k order by 2", {"8|s7|8", "7|s8|7"}, {"S", "S_1", "K_1"}},
        {"select K as S, S from k order by 1 desc", {"8|s7", "7|s8"}, {"S", "S_1"}},
        {"select n1.*, a from n1", {"1|p|1", "2|q|2"}, {"a", "b", "a_1"}},
        {"select a, n1.* from n1", {"1|1|p", "2|2|q"}, {"a", "a_1", "b"}},
        {"select n1.*, n1.* from n1", {"1|p|1|p", "2|q|2|q"}, {"a", "b", "a_1", "b_1"}},
        {"select n1.*, n1.*, n1.* from n1",
         {"1|p|1|p|1|p", "2|q|2|q|2|q"},
         {"a", "b", "a_1", "b_1", "a_2", "b_2"}},
        // the names a derived table shows are the names its rows are found by
        {"select d.b_1, d.a_1 from (select n1.*, n1.* from n1) d", {"p|1", "q|2"}, {"b_1", "a_1"}},
        {"select d.* from (select a, n1.* from n1) d where d.a_1 = 2", {"2|2|q"}, {"a", "a_1", "b"}},
        // each repetition takes the smallest number no earlier item holds, as name or alias
        {"select a, a, a as a_2, A, a from n1",
         {"1|1|1|1|1", "2|2|2|2|2"},
         {"a", "a_1", "a_2", "A_3", "a_4"}},
    };
    for (bool live : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.sql) + (live ? " (live)" : ""));
            TZDBQuery q;
            q.SetDatabaseName(GetParam());
            q.SetRequestLive(live);
            q.SQL().Add(c.sql);
            ASSERT_NO_THROW(q.Open());
            std::vector<std::string> names;
            for (int i = 0; i < q.FieldCount(); ++i)
                names.push_back(q.Fields(i).FieldName());
            EXPECT_EQ(names, c.names);
            Rows got;
            for (q.First(); !q.Eof(); q.Next())
                got.push_back(RowText(q));
            const bool ordered = std::string(c.sql).find("order by") != std::string::npos;
            EXPECT_EQ(ordered ? got : Sorted(got), c.rows);
        }
    }
}

// UNION without ALL, INTERSECT and EXCEPT give their rows in key order (their columns in
// turn, NULL first); UNION ALL keeps its inputs' order.
TEST_P(QueryResults, SetOperationsGiveTheirRowsInKeyOrder) {
    const std::vector<Column> ks = {{"K", plat::ftInteger, 0}, {"S", plat::ftString, 10}};
    Make("p", ks, {{"5", "e"}, {"1", "b"}, {std::nullopt, "z"}, {"3", "c"}, {"1", "a"}, {"5", "e"}});
    Make("q", ks, {{"4", "d"}, {"1", "b"}, {"2", std::nullopt}, {"9", "a"}});
    const std::pair<const char*, const char*> cases[] = {
        {"select K from p union select K from q", "select K from p union select K from q order by 1"},
        {"select S, K from q union select S, K from p",
         "select S, K from q union select S, K from p order by 1, 2"},
        {"select K, S from p intersect select K, S from q",
         "select K, S from p intersect select K, S from q order by 1, 2"},
        {"select K, S from p except select K, S from q",
         "select K, S from p except select K, S from q order by 1, 2"},
        {"select K from q union all select K from p", "select K from q union all select K from p"},
    };
    for (const auto& [sql, sqlite] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(Engine(sql), lite.Query(sqlite));
    }
}

// Keys of one numeric family join through the key look-up, whatever their widths: the join
// tries about one row pair per match, not every pair.
TEST_P(QueryResults, KeysOfOneNumericFamilyJoinByLookUp) {
    constexpr int kRows = 300;
    std::vector<std::vector<std::optional<std::string>>> narrow, wide;
    for (int i = 0; i < kRows; ++i) {
        narrow.push_back({std::to_string(i % 150), std::to_string(i)});
        wide.push_back({std::to_string((i * 7) % 200), "w" + std::to_string(i)});
    }
    narrow.push_back({std::nullopt, "-1"});
    wide.push_back({std::nullopt, "wnull"});
    Make("narrow", {{"k", plat::ftSmallint, 0}, {"v", plat::ftInteger, 0}}, narrow);
    Make("wide", {{"k", plat::ftLargeint, 0}, {"w", plat::ftString, 10}}, wide);
    Make("mid", {{"k", plat::ftInteger, 0}, {"m", plat::ftInteger, 0}}, narrow);
    const char* cases[] = {
        "select narrow.v, wide.w from narrow, wide where narrow.k = wide.k",
        "select narrow.v, wide.w from wide inner join narrow on wide.k = narrow.k",
        "select mid.m, wide.w from mid left join wide on mid.k = wide.k",
        "select narrow.v, mid.m from narrow, mid where mid.k = narrow.k and mid.m < 40",
    };
    for (const char* sql : cases) {
        SCOPED_TRACE(sql);
        TZDBQuery owner;
        owner.SetDatabaseName(GetParam());
        TZDBSQLProcessor processor(&owner);
        processor.SetSQLText(sql);
        processor.PrepareCommands();
        auto& select = dynamic_cast<TZDBSQLCursorCommand&>(*processor.Commands.at(0));
        std::unique_ptr<TZDBAO> plan = select.BuildPlan(&owner, false, false, nullptr, nullptr);
        TZDBAO* node = plan.get();
        while (node && !dynamic_cast<TZDBAOJoin*>(node))
            node = node->Left();
        ASSERT_NE(node, nullptr);
        auto* join = static_cast<TZDBAOJoin*>(node);
        RunPlanLocked(*plan, false, nullptr, nullptr, nullptr);
        const Rows want = lite.Query(sql);
        EXPECT_LE(join->PairsTried, int64_t(want.size()) + 2 * kRows + 2);
        EXPECT_EQ(Sorted(Engine(sql)), Sorted(want));
    }
}

// One column may key a join twice, on either side and in any kind of join: each of its
// equalities is a key pair of its own.
TEST_P(QueryResults, OneColumnKeysAJoinTwice) {
    Make("a", kXY, {{"1", "1"}, {"2", "2"}, {"3", "4"}, {std::nullopt, "5"}, {"6", std::nullopt}});
    ExpectSqliteRows({{"select x.x, y.y from a x join a y on x.x = y.x and x.x = y.y"},
                      {"select x.x, y.y from a x left join a y on x.x = y.x and x.y = y.x"},
                      {"select x.x, y.y from a x right join a y on x.x = y.x and x.x = y.y"},
                      {"select x.x, y.y from a x full outer join a y on x.y = y.x and x.x = y.x"},
                      {"select x.x, y.y from a x, a y where x.x = y.x and x.x = y.y"}});
}

// Signed and unsigned integer keys join on their values, in either order: -1 never meets
// 65535, nor -2 65534.
TEST_P(QueryResults, SignedAndUnsignedKeysJoinOnTheirValues) {
    std::vector<std::vector<std::optional<std::string>>> sg, un;
    for (int v : {-1, -2, 0, 5, 300, 32767})
        sg.push_back({std::to_string(v), "s" + std::to_string(v)});
    for (int v : {65535, 65534, 0, 5, 300, 32767, 40000})
        un.push_back({std::to_string(v), "u" + std::to_string(v)});
    Make("sg", {{"k", plat::ftSmallint, 0}, {"n", plat::ftString, 10}}, sg);
    Make("un", {{"k", plat::ftWord, 0}, {"n", plat::ftString, 10}}, un);
    for (const char* sql : {"select sg.n, un.n from sg, un where sg.k = un.k",
                            "select sg.n, un.n from un, sg where un.k = sg.k",
                            "select sg.n, un.n from sg inner join un on un.k = sg.k",
                            "select sg.n, un.n from un left join sg on sg.k = un.k",
                            "select sg.n, un.n from sg, un where sg.k < un.k and un.k < 6"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(Sorted(Engine(sql)), Sorted(lite.Query(sql)));
    }
}

// A result column holds every value its statement gives: sums and products of narrow integers
// and the union of integers of two widths take a wider type, and a value no column type can
// take is refused, never wrapped.
TEST_P(QueryResults, NarrowIntegersWidenInResultColumns) {
    made_.push_back("nb");
    for (const char* sql :
         {"create table nb (id INTEGER, b BYTE, t SHORTINT, s SMALLINT, w WORD, i INTEGER)",
          "insert into nb (id, b, t, s, w, i) values (1, 200, 100, 30000, 65000, 100000)",
          "insert into nb (id, b, t, s, w, i) values (2, 250, -100, -30000, 60000, -100000)"}) {
        TZDBQuery owner;
        owner.SetDatabaseName(GetParam());
        TZDBSQLProcessor processor(&owner);
        processor.SetSQLText(sql);
        processor.ExecSQL();
    }
    const std::pair<const char*, Rows> cases[] = {
        {"select w + w from nb order by id", {"130000", "120000"}},
        {"select b * b, t * t, s + s from nb order by id", {"40000|10000|60000", "62500|10000|-60000"}},
        {"select w + w + w, b + b + b from nb order by id", {"195000|600", "180000|750"}},
        {"select b from nb union all select i from nb", {"200", "250", "100000", "-100000"}},
        {"select b from nb union all select t from nb", {"200", "250", "100", "-100"}},
        {"select w from nb union all select s from nb", {"65000", "60000", "30000", "-30000"}},
        {"select s from nb union select i from nb", {"-100000", "-30000", "30000", "100000"}},
    };
    for (bool live : {false, true}) {
        for (const auto& [sql, want] : cases) {
            SCOPED_TRACE(std::string(sql) + (live ? " (live)" : ""));
            TZDBQuery q;
            q.SetDatabaseName(GetParam());
            q.SetRequestLive(live);
            q.SQL().Add(sql);
            ASSERT_NO_THROW(q.Open());
            Rows got;
            for (q.First(); !q.Eof(); q.Next())
                got.push_back(RowText(q));
            EXPECT_EQ(got, want);
        }
    }
    // A value beyond the column's type (the union keeps its left type for a float) is refused.
    TZDBQuery q;
    q.SetDatabaseName(GetParam());
    q.SQL().Add("select b from nb union all select i * 1.5 from nb");
    EXPECT_ANY_THROW(q.Open());
}

// A union keeps an integer column of its left side for fractions on its right: the values it
// stores there are whole, and UNION still gives each row once (2, 2.5 and 2.75 are one 2).
// Fractions on the left stay as they are; INTERSECT and EXCEPT compare the values as given.
TEST_P(QueryResults, UnionOfIntegersAndFractionsGivesEachStoredRowOnce) {
    Make("nf", {{"i", plat::ftInteger, 0}, {"f", plat::ftFloat, 0}},
         {{"2", "2"}, {"2", "2.5"}, {"-2", "2.75"}, {std::nullopt, "-2.5"}, {"3", std::nullopt}});
    const std::pair<const char*, Rows> cases[] = {
        {"select i from nf union select f from nf", {"NULL", "-2", "2", "3"}},
        {"select i from nf union all select f from nf",
         {"2", "2", "-2", "NULL", "3", "2", "2", "2", "-2", "NULL"}},
        {"select f from nf union select i from nf", {"NULL", "-2.5", "-2", "2", "2.5", "2.75", "3"}},
        {"select i from nf intersect select f from nf", {"NULL", "2"}},
        {"select i from nf except select f from nf", {"-2", "3"}},
    };
    for (const auto& [sql, want] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(Engine(sql), want);
    }
}

// A union of an ANSI and a wide text column is a wide column, in either order and for the
// fixed-length types too: the wide values keep their characters and stay distinct.
TEST_P(QueryResults, AnsiAndWideTextsUniteAsWideText) {
    made_.push_back("tw");
    {
        TZDBQuery owner;
        owner.SetDatabaseName(GetParam());
        TZDBSQLProcessor processor(&owner);
        processor.SetSQLText("create table tw (v VARCHAR(4), c CHAR(4), w WIDESTRING(8), wc WIDECHAR(8))");
        processor.ExecSQL();
    }
    TZDBTable t;
    t.SetDatabaseName(GetParam());
    t.SetTableName("tw");
    t.Open();
    for (const std::u16string& w :
         {std::u16string(u"\u03c3"), std::u16string(u"\u0436"), std::u16string(u"a")}) {
        t.Append();
        t.FieldByName("v").SetAsString("a");
        t.FieldByName("c").SetAsString("a");
        t.FieldByName("w").SetAsWideString(w);
        t.FieldByName("wc").SetAsWideString(w + u"\U0001F600");
        t.Post();
    }
    t.Close();
    using Wide = std::vector<std::u16string>;
    const std::pair<const char*, Wide> cases[] = {
        {"select v from tw union select w from tw", {u"a", u"\u03c3", u"\u0436"}},
        {"select w from tw union select v from tw", {u"a", u"\u03c3", u"\u0436"}},
        {"select c from tw union all select wc from tw",
         {u"a", u"a", u"a", u"\u03c3\U0001F600", u"\u0436\U0001F600", u"a\U0001F600"}},
        {"select v from tw union all select wc from tw",
         {u"a", u"a", u"a", u"\u03c3\U0001F600", u"\u0436\U0001F600", u"a\U0001F600"}},
        {"select c from tw union select w from tw", {u"a", u"\u03c3", u"\u0436"}},
    };
    for (const auto& [sql, want] : cases) {
        SCOPED_TRACE(sql);
        TZDBQuery q;
        q.SetDatabaseName(GetParam());
        q.SQL().Add(sql);
        ASSERT_NO_THROW(q.Open());
        EXPECT_EQ(q.Fields(0).DataType(), plat::ftWideString);
        Wide got;
        for (q.First(); !q.Eof(); q.Next())
            got.push_back(q.Fields(0).AsWideString());
        std::sort(got.begin(), got.end());
        Wide sorted = want;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(got, sorted);
    }
}

// UPPER of a word ending in the final sigma is the word in capitals, while a case-insensitive
// index keeps the final sigma's key apart from the other sigma's: a case-insensitive index
// on the column finds the rows a scan finds.
TEST_P(QueryResults, UpperOfWideTextFindsTheRowsOfAScanThroughACaseInsensitiveIndex) {
    const std::u16string words[] = {u"\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c2",
                                    u"\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3",
                                    u"\u03c2\u03b1",
                                    u"\u03c3\u03b2",
                                    u"\u03a3\u0391",
                                    u"\u03c4"};
    for (const char* sql : {"create table plain (id INTEGER, s WIDESTRING(20))",
                            "create table indexed (id INTEGER, s WIDESTRING(20))",
                            "create index indexed_s on indexed (s nocase)"}) {
        TZDBQuery owner;
        owner.SetDatabaseName(GetParam());
        TZDBSQLProcessor processor(&owner);
        processor.SetSQLText(sql);
        processor.ExecSQL();
    }
    for (const char* name : {"plain", "indexed"}) {
        made_.push_back(name);
        TZDBTable t;
        t.SetDatabaseName(GetParam());
        t.SetTableName(name);
        t.Open();
        for (size_t i = 0; i < std::size(words); ++i) {
            t.Append();
            t.FieldByName("id").SetAsInteger(int(i));
            t.FieldByName("s").SetAsWideString(words[i]);
            t.Post();
        }
    }
    auto ids = [&](const std::string& table, const std::string& op, const std::u16string& value) {
        TZDBQuery q;
        q.SetDatabaseName(GetParam());
        q.SQL().Add("select id from " + table + " where upper(s) " + op + " :v");
        q.ParamByName("v").SetValue(plat::Variant::FromWideString(value));
        q.Open();
        Rows out;
        for (q.First(); !q.Eof(); q.Next())
            out.push_back(q.Fields(0).AsString());
        return Sorted(out);
    };
    EXPECT_EQ(ids("plain", "=", words[1]), (Rows{"0", "1"}));
    for (const char* op : {"=", ">", ">=", "<", "<="})
        for (const std::u16string& value :
             {words[1], std::u16string(u"\u03a3\u0391"), std::u16string(u"\u03a3")}) {
            SCOPED_TRACE(std::string(op) + " word of " + std::to_string(value.size()));
            EXPECT_EQ(ids("indexed", op, value), ids("plain", op, value));
        }
}

// A statement that only counts the rows of one table takes the count from the table (under
// its conditions, with deleted rows gone), never reading the rows.
TEST_P(QueryResults, CountsOfOneTableAlone) {
    Make("c", kXY,
         {{"1", "1"}, {"2", std::nullopt}, {"3", "1"}, {"2", "2"}, {std::nullopt, "5"}, {"4", "4"}});
    Make("e", kXY, {});
    {
        TZDBQuery owner;
        owner.SetDatabaseName(GetParam());
        TZDBSQLProcessor processor(&owner);
        processor.SetSQLText("delete from c where y = 2");
        processor.ExecSQL();
        lite.Exec("delete from c where y = 2");
    }
    for (const char* sql :
         {"select count(*) from c", "select count(*) from c where x > 1",
          "select count(*) from c where y is null", "select count(*) + 1, count(*) * 2 from c where x <> 3",
          "select count(*) from c having count(*) > 2", "select count(*) from c having count(*) > 20",
          "select count(*) from c where x > 100", "select count(*) from e",
          "select count(*), count(y) from c"}) {
        SCOPED_TRACE(sql);
        Rows got;
        ASSERT_NO_THROW(got = Engine(sql));
        EXPECT_EQ(got, lite.Query(sql));
    }
}

// A table's star under GROUP BY stands for each of its fields: all of them grouped, it gives
// SQLite's rows; one of them not grouped is refused like a plain field, not shown from an
// arbitrary row of the group.
TEST_P(QueryResults, TableStarUnderGroupByNeedsEachFieldGrouped) {
    Make("c", kXY, {{"1", "1"}, {"1", "2"}, {"2", std::nullopt}, {"1", "1"}});
    Make("d", kXY, {{"1", "7"}, {"2", "8"}});
    for (const char* sql : {"select c.*, count(*) from c group by x, y",
                            "select d.*, count(c.y) from c join d on c.x = d.x group by d.x, d.y"}) {
        SCOPED_TRACE(sql);
        Rows got;
        ASSERT_NO_THROW(got = Engine(sql));
        EXPECT_EQ(Sorted(got), Sorted(lite.Query(sql)));
    }
    for (const char* sql : {"select c.*, count(*) from c group by x",
                            "select d.*, count(*) from c join d on c.x = d.x group by c.x, d.x"}) {
        SCOPED_TRACE(sql);
        try {
            Engine(sql);
            ADD_FAILURE() << "no error";
        } catch (const EZDBException& e) {
            EXPECT_EQ(e.NativeErrorCode, 10342) << e.what();
        }
    }
}

// Joins, set operations, grouping and subqueries over tables of 10,000 rows of fixed pseudo-random
// keys, values and words (some NULL) give SQLite's rows.
TEST_P(QueryResults, StatementsOverTenThousandRowsAgreeWithSQLite) {
    MakeRandomTables();
    const std::vector<Case> cases = {
        {"select p.v, q.w from p full outer join q on p.k = q.k where p.v < 100 or q.w < 100", nullptr},
        {"select p.s, q.t from p inner join q on p.k = q.k and q.w > p.v", nullptr},
        {"select x.k from (select k from p except select k from q where w < 500) x union "
         "select y.k from (select k from q intersect select k from p where v > 500) y",
         nullptr},
        {"select s, count(*), count(distinct g), sum(distinct v), min(v) from p group by s having count(*) > "
         "240",
         nullptr},
        {"select k, s from p where not exists (select * from q where q.k = p.k) or "
         "v in (select q.w from q where q.k = p.k and q.w is not null)",
         nullptr},
        {"select k, (select count(*) from q where q.k = p.k), (select max(q.w) from q where q.k = p.k) from "
         "p",
         nullptr},
        {"select k, (select count(*) from q join q r on q.t = r.t where q.k = p.k and r.k = p.k) from p",
         nullptr},
        {"select k, (select u.t from u where u.k = p.k) from p", nullptr},
        {"select k, v from p where exists (select * from u where p.k = u.k and u.t >= 'u3') and "
         "v in (select q.w from q where q.k = p.k + 1 and q.w is not null)",
         nullptr},
        // look-ups of a key under an operator
        {"select count(*), max(t) from u where k = 1235", nullptr},
        {"select p.v, u.t from p, u where u.k = 301 and p.k = u.k", nullptr},
        // a row limit and order in a subquery run again for each row
        {"select k, (select top 1 q.t from q where q.k = p.k order by q.t desc) from p",
         "select k, (select q.t from q where q.k = p.k order by q.t desc limit 1) from p"},
        // aggregates and groups read straight from a table's records, in index order, with
        // a subquery scanning its table again for each row
        {"select count(*), sum(v), min(s), max(s), count(s) from p where g < 25 and s > 'w3'", nullptr},
        {"select k, count(*), sum(w), min(t) from q group by k", nullptr},
        {"select k, (select max(u.t) from u where u.k > p.v and u.k < p.v + 40) from p where k < 30",
         nullptr},
        // duplicates told apart by an integer column (with NULLs in it), and sorts with NULLs
        {"select distinct v, g from p where k < 3000", nullptr},
        {"select distinct g, s from p", nullptr},
        {"select s, v, k, g from p where g < 10 order by s desc, v, k, g", nullptr, true},
    };
    ExpectSqliteRows(cases);
}

// Correlated subqueries holding set operations, with enclosing values in both operands (scalar,
// IN, EXISTS, quantified, in a derived table, inside another one), and set operations
// and grouping over the whole tables, give SQLite's rows.
TEST_P(QueryResults, SetOperationsAndCorrelatedSubqueriesOverTenThousandRowsAgreeWithSQLite) {
    MakeRandomTables();
    // The rows of a bag operation in SQLite: each value numbered among its equals.
    auto numbered = [](const std::string& select, const std::string& columns) {
        return select + ", row_number() over (partition by " + columns + ")";
    };
    const std::string intersectAll = "select k from (" + numbered("select k", "k") + " from p intersect " +
                                     numbered("select k", "k") + " from q)";
    const std::string exceptAll = "select k, s from (" + numbered("select k, s", "k, s") + " from p except " +
                                  numbered("select k, t", "k, t") + " from q)";
    const std::string exceptAllCount = "select k, (select count(*) from (" + numbered("select q.t", "q.t") +
                                       " from q where q.k = p.k except " + numbered("select u.t", "u.t") +
                                       " from u where u.k = p.k)) from p";
    const std::vector<Case> cases = {
        // scalar: one operand or the other gives the row
        {"select k, g, (select u.t from u where u.k = p.k and p.g < 25 union "
         "select u.t from u where u.k = p.k + 1 and p.g >= 25) from p"},
        // IN, EXISTS and NOT EXISTS
        {"select k, v from p where v in (select q.w from q where q.k = p.k and q.w is not null union "
         "select u.k from u where u.k = p.v)"},
        {"select k, s from p where exists (select q.t from q where q.k = p.k intersect "
         "select u.t from u where u.k = p.k)"},
        {"select k, v from p where g < 30 and not exists (select q.w from q where q.k = p.k except "
         "select q.w from q where q.k = p.k and q.w > p.v)"},
        // quantified comparisons (no NULL on either side)
        {"select k, v from p where v is not null and v > all (select q.w from q where q.k = p.k and "
         "q.w is not null union all select u.k from u where u.k = p.k)",
         "select k, v from p where v is not null and v > (select max(x) from (select q.w as x from q where "
         "q.k = p.k and q.w is not null union all select u.k from u where u.k = p.k))"},
        // bag and name-paired operations inside the subquery
        {"select k, (select count(*) from (select q.t from q where q.k = p.k except all "
         "select u.t from u where u.k = p.k) d) from p",
         exceptAllCount.c_str()},
        {"select k, (select count(*) from (select q.k, q.t from q where q.k = p.k union corresponding "
         "select u.t, u.k from u where u.k = p.k) d) from p",
         "select k, (select count(*) from (select q.k, q.t from q where q.k = p.k union "
         "select u.k, u.t from u where u.k = p.k)) from p"},
        // a subquery in the condition of one, reading that one's rows, found by key for each of them
        {"select k, (select count(*) from q where q.k = p.k and q.w in (select u.k from u where u.k = q.w "
         "union select r.w from q r where r.k = q.k + 1 and r.w is not null)) from p"},
        // set operations over the whole tables
        {"select k, s from p union all (select k, t from q) order by 1, 2",
         "select k, s from p union all select k, t from q order by 1, 2", true},
        {"select k, s from p union select k, t from q", nullptr},
        {"select k from p intersect all select k from q", intersectAll.c_str()},
        {"select k, s from p except all select k, t from q", exceptAll.c_str()},
        {"select k, s from p union corresponding select t, k from q",
         "select k from p union select k from q"},
        {"select s from p where g < 10 intersect select t from q except select t from u", nullptr},
        // grouping: of a set operation's rows, by two columns, HAVING with a subquery
        {"select d.k, count(*) from (select k from p union all select k from q) d group by d.k having "
         "count(*) > 3"},
        {"select g, s, count(*), count(v), sum(v), min(v), max(v) from p where k > 1000 group by g, s"},
        {"select g, count(*) from p group by g having sum(v) > (select sum(w) / 30 from q)"},
    };
    ExpectSqliteRows(cases);
}

// A subquery is planned once for the whole statement: a correlated one, set operations and
// subqueries inside it included, serves every enclosing row with that one plan; an uncorrelated
// one runs once wherever it stands.
TEST_P(QueryResults, SubqueriesArePlannedOncePerStatement) {
    std::vector<std::vector<std::optional<std::string>>> a, b;
    for (int i = 0; i < 40; ++i) {
        a.push_back({std::to_string(i),
                     i % 9 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(i % 7))});
        b.push_back({std::to_string(i / 2), std::to_string(i % 5)});
    }
    Make("a", {{"k", plat::ftInteger, 0}, {"v", plat::ftInteger, 0}}, a);
    Make("b", {{"k", plat::ftInteger, 0}, {"w", plat::ftInteger, 0}}, b);
    struct Planned {
        const char* sql;
        const char* sqlite; // nullptr: the same text
        int64_t plans;
    };
    const Planned cases[] = {
        // correlated, 40 enclosing rows
        {"select k, (select b.w from b where b.k = a.k and b.w = a.v union select b.w from b where b.k = a.k "
         "+ 40) "
         "from a",
         nullptr, 1},
        {"select k from a where v in (select w from b where b.k = a.k intersect select w from b where b.k = "
         "a.v)",
         nullptr, 1},
        {"select k from a where exists (select w from b where b.k = a.k except all select v from a c where "
         "c.k = a.v)",
         "select k from a where exists (select w from b where b.k = a.k except select v from a c where c.k = "
         "a.v)",
         1},
        {"select k from a where v > all (select w from b where b.k = a.k union all select w from b where b.k "
         "= a.v)",
         "select k from a where v > (select max(w) from (select w from b where b.k = a.k union all "
         "select w from b where b.k = a.v))",
         1},
        {"select k, (select count(*) from (select w from b where b.k = a.k union select k from b where b.w = "
         "a.v) d) "
         "from a",
         nullptr, 1},
        // the inner subquery reads the rows of the one around it
        {"select k, (select count(*) from b where b.k = a.k and exists (select * from a c where c.k = b.w "
         "union select * from a c where c.v = b.k)) from a",
         nullptr, 2},
        // uncorrelated: in the select list, HAVING, ON, and each operand of a set operation
        {"select k, (select max(w) from b) from a", nullptr, 1},
        {"select v, count(*) from a group by v having count(*) >= (select min(w) + 5 from b)", nullptr, 1},
        {"select a.k, b.w from a join b on a.k = b.k and b.w > (select min(v) from a)", nullptr, 1},
        {"select k from a where v > (select min(w) + 2 from b) union "
         "select k from b where w < (select max(v) - 3 from a)",
         nullptr, 2},
    };
    for (const Planned& c : cases) {
        SCOPED_TRACE(c.sql);
        const int64_t before = TZDBSQLSubquery::PlansBuilt();
        Rows got;
        ASSERT_NO_THROW(got = Engine(c.sql));
        EXPECT_EQ(TZDBSQLSubquery::PlansBuilt() - before, c.plans);
        EXPECT_EQ(Sorted(got), Sorted(lite.Query(c.sqlite ? c.sqlite : c.sql)));
    }
    // A kept plan raises what a plan made for each row raised: operands of different widths, and
    // a second row where one value is compared.
    const std::pair<const char*, int> faults[] = {
        {"select k, (select b.k, b.w from b where b.k = a.k union select b.k from b where b.k = a.v) from a",
         10338},
        {"select k from a where v = (select b.w from b where b.k = a.k union select b.w + 1 from b where b.k "
         "= a.k)",
         20247},
    };
    for (const auto& [sql, code] : faults) {
        SCOPED_TRACE(sql);
        try {
            Engine(sql);
            ADD_FAILURE() << "no error";
        } catch (const EZDBException& e) {
            EXPECT_EQ(e.NativeErrorCode, code) << e.what();
        }
    }
}

// Subqueries read the rows of every query around them, at any depth: two levels down in WHERE
// (EXISTS, IN, NOT EXISTS inside NOT EXISTS), in the select list, in HAVING and in ON (of the
// statement and of a subquery), three levels down; a name belongs to the innermost query that
// has it. Over 1,850 rows with repeated keys and NULLs (d, e; e indexed on k, f not),
// each subquery planned once for the whole statement.
TEST_P(QueryResults, SubqueriesReadEveryEnclosingQueryAgreeWithSQLite) {
    std::mt19937 random(20261216);
    auto pick = [&](uint32_t n) { return random() % n; };
    auto maybe = [&](uint32_t n) -> std::optional<std::string> {
        if (pick(30) == 0) return std::nullopt;
        return std::to_string(pick(n));
    };
    std::vector<std::vector<std::optional<std::string>>> d, e, f;
    for (int i = 0; i < 700; ++i)
        d.push_back({maybe(200), maybe(40)});
    for (int i = 0; i < 1000; ++i)
        e.push_back({maybe(200), maybe(40)});
    for (int i = 0; i < 150; ++i)
        f.push_back({maybe(40), maybe(40)});
    Make("d", {{"k", plat::ftInteger, 0}, {"n", plat::ftInteger, 0}}, d);
    Make("e", {{"k", plat::ftInteger, 0}, {"w", plat::ftInteger, 0}}, e);
    Make("f", {{"k", plat::ftInteger, 0}, {"w", plat::ftInteger, 0}}, f);
    {
        TZDBQuery owner;
        owner.SetDatabaseName(GetParam());
        TZDBSQLProcessor processor(&owner);
        processor.SetSQLText("create index ek on e (k)");
        processor.ExecSQL();
        lite.Exec("create index ek on e (k)");
    }
    const std::vector<PlannedCase> cases = {
        // two levels down in WHERE: EXISTS holding IN, IN holding EXISTS
        {"select n from d where exists (select * from e where e.k = d.k and e.w in "
         "(select c.w from e c where c.k = d.k and c.w > 15))",
         nullptr, 2},
        {"select k, n from d where exists (select * from e where e.k = d.k and e.w in "
         "(select c.w from e c where c.k = d.n and c.w is not null))",
         nullptr, 2},
        {"select k, n from d where n in (select e.w from e where e.k = d.k and exists "
         "(select * from f where f.k = d.n and f.w > e.w))",
         nullptr, 2},
        // NOT EXISTS inside NOT EXISTS
        {"select k, n from d where not exists (select * from e where e.k = d.k and not exists "
         "(select * from f where f.k = e.w and f.w = d.n))",
         nullptr, 2},
        // the select list: a scalar subquery whose IN reads the statement's row, and the select
        // list of a subquery reading the row two levels out
        {"select k, n, (select count(*) from e where e.k = d.k and e.w in "
         "(select c.w from e c where c.k = d.n and c.w is not null)) from d",
         nullptr, 2},
        {"select k, n, (select top 1 e.w + (select count(*) from f where f.k = d.n and f.w < e.w) from e "
         "where e.k = d.k and e.w is not null order by e.w desc) from d",
         "select k, n, (select e.w + (select count(*) from f where f.k = d.n and f.w < e.w) from e "
         "where e.k = d.k and e.w is not null order by e.w desc limit 1) from d",
         2},
        {"select k, n, (select max(e.w + d.n) from e where e.k = d.k) from d", nullptr, 1},
        // HAVING: of the statement, and of a subquery, reading the row two levels out
        {"select k, count(*) from d group by k having count(*) > (select count(*) from e where e.k = d.k and "
         "e.w in (select f.w from f where f.k = d.k - 160 and f.w is not null))",
         nullptr, 2},
        {"select k, n from d where exists (select e.w from e where e.k = d.k group by e.w having count(*) > "
         "(select count(*) from f where f.k = d.n and f.w = e.w))",
         nullptr, 2},
        // ON: of the statement, with a subquery reading the row two levels out, and of a join
        // inside a subquery reading the statement's row
        {"select d.k, d.n, e.w from d join e on d.k = e.k and exists (select * from f where f.k = e.w and "
         "f.w in (select c.w from f c where c.k = d.n and c.w is not null))",
         nullptr, 2},
        {"select k, n from d where exists (select * from e join f on e.w = f.k and f.w = d.n where e.k = "
         "d.k)",
         nullptr, 1},
        {"select k, n from d where exists (select * from e join f on e.w = f.k and f.w in "
         "(select c.w from f c where c.k = d.n and c.w is not null) where e.k = d.k)",
         nullptr, 2},
        {"select k, n from d where exists (select * from e left join f on e.w = f.k and f.w = d.n "
         "where e.k = d.k and f.k is null)",
         nullptr, 1},
        // three levels down, reading every level
        {"select k, n from d where exists (select * from e where e.k = d.k and exists (select * from f "
         "where f.k = e.w and exists (select * from e x where x.k = f.w and x.w = d.n)))",
         nullptr, 3},
        // the innermost query that has a name owns it: d inside is not the statement's d
        {"select k, n from d where k < 20 and exists (select * from e where e.k = d.k and exists "
         "(select * from f, d where f.k = e.w and d.k = f.w and f.w < d.n))",
         nullptr, 2},
        {"select k, n from d where exists (select * from e where e.k = d.k and e.w in "
         "(select d.n from d where d.k = e.w + 150))",
         nullptr, 2},
    };
    ExpectPlannedSqliteRows(cases);
}

// A derived table is called by its alias alone (without one, by no name): a table of the same
// name beside it (joined to it) or around it (the query enclosing the subquery that reads it)
// keeps its own columns, and no condition on that table or on a column named without its table
// goes inside the derived table, whose names are its own query's.
TEST_P(QueryResults, DerivedTablesOverTheSameTableAsTheQueryAroundThemAgreeWithSQLite) {
    const std::optional<std::string> none;
    Make("t", kXY,
         {{"1", "1"}, {"1", "3"}, {"2", "2"}, {"3", "1"}, {"3", "3"}, {"3", "3"}, {none, "2"}, {"4", none}});
    ExpectSqliteRows({
        {"select t.x, t.y from t join (select x, max(y) m from t group by x) d on t.x = d.x and t.y = d.m"},
        {"select t.x, t.y from t, (select x, max(y) m from t group by x) d where t.x = d.x and t.y = d.m"},
        {"select d.x, t.y from (select x from t) d, t where d.x = t.x and t.y < 3"},
        {"select x, y, (select count(*) from (select x from t) d where d.x = t.x) from t"},
        {"select x, y, (select count(*) from (select x from t where y > 1) d where t.y > 2) from t"},
        {"select x, y from t where exists (select * from (select x, y from t where y > 1) d "
         "where d.x = t.x and d.y <> t.y)"},
        {"select d.y from (select x as y from t) d where y > 2"},
        // without an alias the derived table is known by no name
        {"select x, y, (select count(*) from (select x from t) where x = t.x) from t"},
        {"select x, y from t where exists (select * from (select x, y from t) where y = t.y + 1)"},
    });
    // The table inside is not known outside the derived table.
    EXPECT_THROW(Engine("select t.x from (select x from t) d"), EZDBException);
    EXPECT_THROW(Engine("select t.x from (select x from t)"), EZDBException);
}

// A name that a subquery's own rows lack is a column of a query around it, written with its
// table or without: in EXISTS, NOT EXISTS, IN, NOT IN and scalar subqueries, in HAVING, two
// levels down, inside derived tables, set operations and grouping of the subquery, and beside
// a join of the statement. A name that the subquery's rows have stays theirs (j.b, not o.b).
TEST_P(QueryResults, EnclosingColumnsNamedWithoutTheirTableAgreeWithSQLite) {
    Make("o", {{"id", plat::ftInteger, 0}, {"a", plat::ftString, 10}, {"b", plat::ftString, 10}},
         {{"1", "x", "p"}, {"2", "y", "q"}});
    Make("i", {{"oid", plat::ftInteger, 0}, {"c", plat::ftString, 10}}, {{"1", "z"}, {"2", "w"}});
    Make("j", {{"oid", plat::ftInteger, 0}, {"b", plat::ftString, 10}}, {{"1", "q"}, {"2", "p"}});
    const std::vector<PlannedCase> cases = {
        {"select id from o where exists (select * from i where i.oid = o.id and b = 'p')", nullptr, 1},
        {"select id from o where not exists (select * from i where i.oid = o.id and b = 'p')", nullptr, 1},
        {"select id from o where exists (select * from i where b = 'p')", nullptr, 1},
        {"select id from o where not exists (select * from i where oid = id and c = 'z')", nullptr, 1},
        {"select id from o where id in (select oid from i where b = 'q')", nullptr, 1},
        {"select id from o where id not in (select oid from i where b = 'q')", nullptr, 1},
        {"select id from o where 'z' in (select c from i where oid = id)", nullptr, 1},
        {"select id from o where (select count(*) from i where oid = id and b = 'p') = 1", nullptr, 1},
        {"select id, (select c from i where oid = id and a = 'y') from o", nullptr, 1},
        // HAVING of the statement, and of a grouped subquery
        {"select b, count(*) from o group by b having exists (select * from i where c = 'z' and b = 'p')",
         nullptr, 1},
        {"select id from o where exists (select oid from i group by oid having oid = id and count(*) = 1)",
         nullptr, 1},
        {"select id from o where exists (select oid, count(*) from i where b = 'q' group by oid)", nullptr,
         1},
        // two levels down: the statement's column read by the innermost query
        {"select id from o where exists (select * from i where i.oid = o.id and exists "
         "(select * from i x where x.oid = i.oid and b = 'p'))",
         nullptr, 2},
        {"select id from o where (select count(*) from i where exists (select * from j where j.oid = i.oid "
         "and a = 'x' and j.b = 'p')) = 1",
         nullptr, 2},
        {"select id from o where id in (select oid from i where exists (select * from i x where b = 'q'))",
         nullptr, 2},
        // a derived table and a set operation inside the subquery
        {"select id from o where exists (select * from (select oid from i) d where d.oid = id and b = 'p')",
         nullptr, 1},
        {"select id from o where exists (select oid from i where oid = id and b = 'p' union "
         "select oid from i where oid = id and a = 'zz')",
         nullptr, 1},
        // beside a join of the statement: the condition goes where both tables' rows are
        {"select o.id, j.oid from o, j where exists (select * from i where a = 'x' and c = 'z')", nullptr, 1},
        {"select o.id from o join j on o.id = j.oid where exists (select * from i where i.oid = j.oid and "
         "a = 'y')",
         nullptr, 1},
        // the name both levels have is the subquery's own
        {"select id from o where exists (select * from j where j.oid = o.id and b = 'q')", nullptr, 1},
        {"select id from o where exists (select * from j where oid = id and b = 'q')", nullptr, 1},
        {"select id from o where b in (select b from j where oid = 2)", nullptr, 1},
    };
    ExpectPlannedSqliteRows(cases);
    // A subquery that finds every name in its own rows runs once for the statement; one that
    // reads the enclosing row runs again for each of its two rows.
    const std::pair<const char*, int64_t> runs[] = {
        {"select id from o where id in (select oid from i where c <> 'q')", 1},
        {"select id from o where exists (select * from j where b = 'q')", 1},
        {"select id, (select count(*) from i where oid > 1) from o", 1},
        {"select id from o where exists (select * from i where b = 'p')", 2},
        {"select id, (select c from i where oid = id) from o", 2},
    };
    for (const auto& [sql, count] : runs) {
        SCOPED_TRACE(sql);
        const int64_t before = TZDBSQLSubquery::PlansRun();
        Rows got;
        ASSERT_NO_THROW(got = Engine(sql));
        EXPECT_EQ(Sorted(got), Sorted(lite.Query(sql)));
        EXPECT_EQ(TZDBSQLSubquery::PlansRun() - before, count);
    }
    // A name that no query has is still an error.
    EXPECT_THROW(Engine("select id from o where exists (select * from i where nosuch = 1)"), EZDBException);
    // UPDATE and DELETE choose their rows the same way.
    for (const char* sql : {"update o set a = 'u' where exists (select * from i where oid = id and b = 'q')",
                            "delete from o where id in (select oid from i where b = 'p')"}) {
        SCOPED_TRACE(sql);
        TZDBQuery owner;
        owner.SetDatabaseName(GetParam());
        TZDBSQLProcessor processor(&owner);
        processor.SetSQLText(sql);
        ASSERT_NO_THROW(processor.ExecSQL());
        lite.Exec(sql);
        EXPECT_EQ(Sorted(Engine("select * from o")), Sorted(lite.Query("select * from o")));
    }
}

// A column of an enclosing query standing alone as a subquery's select item, with its table or
// without, under an alias, as a scalar value, in EXISTS and IN, in a union, over a join, with
// DISTINCT and grouping, and two levels down (the middle query's column or the statement's);
// and look-ups by a key equal to enclosing columns named without their table. Each subquery is
// planned once for the whole statement, with the subqueries' tables unindexed and then indexed
// on their keys.
TEST_P(QueryResults, EnclosingColumnsShownAloneBySubqueriesAgreeWithSQLite) {
    Make("o", {{"id", plat::ftInteger, 0}, {"a", plat::ftString, 10}},
         {{"1", "x"}, {"2", "y"}, {std::nullopt, "n"}});
    Make("i", {{"ref", plat::ftInteger, 0}, {"c", plat::ftString, 10}}, {{"1", "z"}, {"2", "w"}, {"3", "t"}});
    Make("j", {{"jref", plat::ftInteger, 0}, {"d", plat::ftString, 10}}, {{"1", "v"}, {"2", "u"}});
    const std::vector<PlannedCase> cases = {
        {"select id, (select a from i where i.ref = o.id) from o", nullptr, 1},
        {"select id, (select o.a from i where i.ref = o.id) from o", nullptr, 1},
        {"select id, (select a as aa from i where ref = id) from o", nullptr, 1},
        {"select id, (select o.a aa from i where ref = id and c = 'z') from o", nullptr, 1},
        {"select id from o where exists (select a from i where ref = id)", nullptr, 1},
        {"select id from o where exists (select o.a from i where ref = id and c = 'w')", nullptr, 1},
        {"select id from o where 'x' in (select a from i where ref = id)", nullptr, 1},
        {"select id from o where 'y' not in (select o.a from i where i.ref = o.id)", nullptr, 1},
        {"select id from o where 'w' in (select a from i where ref = id union select c from i where ref = "
         "id)",
         nullptr, 1},
        {"select id, (select a from i, j where i.ref = j.jref and ref = id) from o", nullptr, 1},
        {"select id, (select distinct a from i where ref > 0) from o", nullptr, 1},
        {"select id, (select a from i where ref = id group by ref) from o", nullptr, 1},
        {"select id, (select a || 'q' from i where ref = id group by ref) from o", nullptr, 1},
        // two levels down: the middle query's column, and the statement's
        {"select id, (select (select c from j where jref = ref) from i where ref = id) from o", nullptr, 2},
        {"select id, (select (select i.c from j where j.jref = i.ref) from i where i.ref = o.id) from o",
         nullptr, 2},
        {"select id, (select (select i.c || d from j where j.jref = i.ref) from i where i.ref = o.id) from o",
         nullptr, 2},
        {"select id from o where exists (select * from i where ref = id and 'z' in "
         "(select c from j where jref = ref))",
         nullptr, 2},
        {"select id, (select (select a from j where jref = ref) from i where ref = id) from o", nullptr, 2},
        {"select id from o where exists (select * from i where ref = id and 'y' in "
         "(select o.a from j where j.jref = i.ref))",
         nullptr, 2},
        // a key equal to enclosing columns named without their table
        {"select id, (select c from i where i.ref = id + 1) from o", nullptr, 1},
        {"select id from o where exists (select * from i where i.ref = id and exists "
         "(select * from j where j.jref = ref + id - id))",
         nullptr, 2},
        {"select id from o where not exists (select * from i where i.ref = id + 1 and exists "
         "(select * from j where jref = ref))",
         nullptr, 2},
    };
    ExpectPlannedSqliteRows(cases);
    TZDBQuery owner;
    owner.SetDatabaseName(GetParam());
    TZDBSQLProcessor processor(&owner);
    processor.SetSQLText("create unique index ik on i (ref); create unique index jk on j (jref)");
    processor.ExecSQL();
    ExpectPlannedSqliteRows(cases);
}

// A report's shape: a range of an indexed key with more conditions, a title looked up by key for
// each row (missing for some, NULL or filling its whole field for others), DISTINCT and ORDER BY,
// over 10,000 rows stored in an order other than their keys', before and after rows go.
TEST_P(QueryResults, KeyRangesWithALookedUpColumnAgreeWithSQLite) {
    constexpr int kRows = 10000;
    std::mt19937 random(20261214);
    std::vector<int> keys(kRows);
    for (int i = 0; i < kRows; ++i)
        keys[size_t(i)] = i + 1;
    std::shuffle(keys.begin(), keys.end(), random);
    std::vector<std::vector<std::optional<std::string>>> w, t;
    for (int k : keys) {
        w.push_back({std::to_string(k),
                     k % 13 == 0   ? "ftp://"
                     : k % 29 == 0 ? "HTTP://"
                                   : "http://",
                     "h" + std::to_string(k % 17), "/p" + std::to_string(k % 11) + "/",
                     k % 31 == 0 ? std::nullopt : std::optional<std::string>("f" + std::to_string(k % 900)),
                     k % 5 == 0 ? "image/png" : "text/html", std::to_string(k % 3 != 0),
                     std::to_string(k % 8)});
        if (k % 3 == 0) continue; // no title
        // a title of the field's whole width, a NULL one, or a short one
        t.push_back({std::to_string(k), k % 7 == 1
                                            ? std::optional<std::string>("T" + std::to_string(1000000000 + k))
                                        : k % 7 == 2 ? std::nullopt
                                                     : std::optional<std::string>("t" + std::to_string(k))});
    }
    Make("w",
         {{"k", plat::ftInteger, 0},
          {"s", plat::ftString, 10},
          {"h", plat::ftString, 10},
          {"p", plat::ftString, 10},
          {"f", plat::ftString, 10},
          {"d", plat::ftString, 10},
          {"home", plat::ftInteger, 0},
          {"r", plat::ftInteger, 0}},
         w);
    Make("t", {{"k", plat::ftInteger, 0}, {"title", plat::ftString, 11}}, t);
    TZDBQuery owner;
    owner.SetDatabaseName(GetParam());
    TZDBSQLProcessor processor(&owner);
    processor.SetSQLText("create unique index wk on w (k); create unique index tk on t (k)");
    processor.ExecSQL();
    lite.Exec("create unique index wk on w (k); create unique index tk on t (k)");
    const std::string title = "(select t.title from t where t.k = w.k)";
    struct Case {
        std::string sql;
        bool ordered;
    };
    const std::vector<Case> cases = {
        {"select distinct k, h, p, f, d, r, " + title +
             " as tt from w where (s = 'http://' or s = 'HTTP://') and home = 1 and d = 'text/html' and "
             "k <= 2000 order by h, p, k",
         true},
        {"select distinct h, d, " + title + " from w where k > 2500 and k < 7000 and r <> 3", false},
        {"select k, " + title + " from w where k >= 9000 and home = 0", false},
        {"select count(*), max(k) from w where k <= 5000 and d = 'image/png'", false},
        {"select k, " + title + " from w where k < 0", false},
    };
    auto compare = [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.sql);
            Rows got;
            ASSERT_NO_THROW(got = Engine(c.sql));
            const Rows want = lite.Query(c.sql);
            EXPECT_EQ(c.ordered ? got : Sorted(got), c.ordered ? want : Sorted(want));
        }
    };
    compare();
    // Rows and titles gone, titles changed: the range and the look-ups see the tables as they are now.
    const std::string changes =
        "delete from w where k between 1200 and 1500 or k in (4, 17, 1999, 2000, 9000); "
        "delete from t where k < 300 or k in (1600, 1601, 1604); "
        "update t set title = 'new' where k > 1700 and k < 1800";
    processor.SetSQLText(changes);
    processor.ExecSQL();
    lite.Exec(changes);
    compare();
}

// A correlated look-up by a unique key, found by the key alone, by the key and further
// conditions, or by its whole plan (a key given as a fraction, a text filling its field, NULL),
// row by row in one statement, answers as a value, EXISTS, IN and ANY.
TEST_P(QueryResults, LookUpsByAUniqueKeyAgreeWithSQLite) {
    Make("w", {{"k", plat::ftInteger, 0}, {"t", plat::ftString, 4}, {"f", plat::ftInteger, 0}},
         {{"1", "one", "15"},
          {"2", "full", "25"},
          {"3", std::nullopt, "35"},
          {"4", "four", std::nullopt},
          {"6", "six", "0"}});
    Make("o", {{"k", plat::ftInteger, 0}, {"x", plat::ftFloat, 0}},
         {{"1", "1"},
          {"2", "2.5"},
          {"3", "3"},
          {"4", "4"},
          {"5", "5"},
          {std::nullopt, "6"},
          {"6", std::nullopt}});
    TZDBQuery owner;
    owner.SetDatabaseName(GetParam());
    TZDBSQLProcessor processor(&owner);
    processor.SetSQLText("create unique index wk on w (k)");
    processor.ExecSQL();
    lite.Exec("create unique index wk on w (k)");
    ExpectSqliteRows({
        {"select k, (select w.t from w where w.k = o.k) from o"},
        {"select k, (select w.f from w where w.k = o.k and w.k < 4) from o"},
        {"select k, (select w.t from w where w.k = o.k + 4294967296) from o"},
        {"select k, (select w.t from w where w.k = o.x) from o"},
        {"select k, (select w.t from w where w.k = o.k), (select w.f from w where w.k = o.k - 1) from o"},
        {"select k from o where exists (select w.k from w where w.k = o.k)"},
        {"select k from o where not exists (select w.k from w where w.k = o.k and w.f > 20)"},
        {"select k from o where 'full' in (select w.t from w where w.k = o.k)"},
        {"select k from o where x is not null and x * 5 < any (select w.f from w where w.k = o.k)",
         "select k from o where x is not null and x * 5 < (select w.f from w where w.k = o.k)"},
    });
}

// Joins on keys the scanned side holds many times over 10,000 rows a side: every join kind, keys
// of two columns, texts differing only in case or a trailing blank (which never match), ANSI
// text against wide text, integers against floats (1 = 1.0, 0 = -0.0), NULL keys, and ON
// conditions with terms besides the keys give SQLite's rows; where SQLite's loop order is fixed
// (the left table outside, the right one's rows of a key in their stored order), the order too.
TEST_P(QueryResults, JoinsOnRepeatedKeysOverTenThousandRowsAgreeWithSQLite) {
    constexpr int kRows = 10000;
    std::mt19937 random(20261215);
    auto pick = [&](uint32_t n) { return random() % n; };
    auto maybe = [&](std::string v) -> std::optional<std::string> {
        if (pick(40) == 0) return std::nullopt;
        return v;
    };
    const char* const cases4[] = {"ab", "Ab", "AB", "ab "};
    auto word = [&] { return std::string(cases4[pick(4)]) + std::to_string(pick(600)); };
    std::vector<std::vector<std::optional<std::string>>> a, b;
    for (int i = 0; i < kRows; ++i) {
        a.push_back(
            {std::to_string(i), maybe(std::to_string(pick(4000))), std::to_string(pick(3)), maybe(word())});
        const uint32_t half = pick(8000);
        const std::string f = pick(100) == 0 ? "-0.0" : std::to_string(half / 2) + (half % 2 ? ".5" : ".0");
        const std::string w = word();
        b.push_back({std::to_string(i), maybe(std::to_string(pick(4000))), maybe(std::to_string(pick(3))),
                     maybe(w), maybe(f), maybe(w)});
    }
    Make("a",
         {{"id", plat::ftInteger, 0},
          {"k", plat::ftInteger, 0},
          {"k2", plat::ftSmallint, 0},
          {"s", plat::ftString, 10}},
         a);
    Make("b",
         {{"id", plat::ftInteger, 0},
          {"k", plat::ftInteger, 0},
          {"k2", plat::ftLargeint, 0},
          {"s", plat::ftString, 10},
          {"f", plat::ftFloat, 0},
          {"w", plat::ftWideString, 10}},
         b);
    // SQLite runs its outer joins through indexes; the engine has none to use.
    lite.Exec("create index ak on a (k); create index as_ on a (s); create index bk on b (k); "
              "create index bs on b (s); create index bf on b (f)");
    struct Case {
        const char* sql;
        const char* sqlite; // nullptr: the same text
        bool ordered = false;
    };
    const Case cases[] = {
        {"select a.id, b.id from a inner join b on a.k = b.k",
         "select a.id, b.id from a cross join b where a.k = b.k", true},
        {"select a.id, b.id from a left join b on a.k = b.k", nullptr},
        {"select a.id, b.id from a right join b on a.k = b.k", nullptr},
        {"select a.id, b.id, a.k2 from a full outer join b on a.k = b.k and a.k2 = b.k2", nullptr},
        {"select a.id, b.id from a left join b on b.k2 = a.k2 and a.k = b.k and b.id > a.id", nullptr},
        {"select a.id, b.id from a inner join b on a.s = b.s",
         "select a.id, b.id from a cross join b where a.s = b.s", true},
        {"select a.id, b.id from a full outer join b on a.s = b.s and a.k2 = b.k2", nullptr},
        {"select a.id, b.id from a inner join b on a.s = b.w", nullptr},
        {"select b.id, a.id from b left join a on b.w = a.s", nullptr},
        {"select a.id, b.id from a inner join b on a.k = b.f", nullptr},
        {"select b.id, a.id from b left join a on b.f = a.k where b.f < 200", nullptr},
        {"select a.id, b.id from a right join b on a.k = b.f and a.k2 = b.k2", nullptr},
        {"select a.k2, count(*), count(b.id) from a left join b on a.k = b.k group by a.k2", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        Rows got;
        ASSERT_NO_THROW(got = Engine(c.sql));
        const Rows want = lite.Query(c.sqlite ? c.sqlite : c.sql);
        EXPECT_FALSE(want.empty());
        if (c.ordered)
            EXPECT_EQ(got, want);
        else
            EXPECT_EQ(Sorted(got), Sorted(want));
    }
}

// An index keeps the first 20 bytes of a wide string: 10 characters. A range bound from an
// enclosing query's wide column of 10 characters or more reaches past that part, and the rows
// found do not depend on the index: "abcdefghij_c" > "ABCDEFGHIJ_b", though its kept part
// sorts before the bound's (lower case first).
TEST_P(QueryResults, WideBoundsPastTheKeptPartOfAnIndexFindEveryRow) {
    const std::vector<std::vector<std::optional<std::string>>> words = {
        {"1", "abcdefghij_c"}, {"2", "ABCDEFGHIJ_a"}, {"3", "abcdefghij_a"},
        {"4", "ABCDEFGHIJ_c"}, {"5", "abcdefghi"},    {"6", "abcdefghijk"}};
    for (const char* name : {"plain", "indexed"})
        Make(name, {{"id", plat::ftInteger, 0}, {"s", plat::ftWideString, 40}}, words);
    Make("o", {{"k", plat::ftWideString, 15}},
         {{"ABCDEFGHIJ_b"}, {"abcdefghij_b"}, {"abcdefghi"}, {"abcdefghij"}});
    TZDBQuery owner;
    owner.SetDatabaseName(GetParam());
    TZDBSQLProcessor processor(&owner);
    processor.SetSQLText("create index indexed_s on indexed (s)");
    processor.ExecSQL();
    for (const char* op : {">", ">=", "<", "<=", "="}) {
        auto text = [&](const std::string& table) {
            return "select o.k, (select count(*) from " + table + " where " + table + ".s " + op +
                   " o.k) from o";
        };
        SCOPED_TRACE(text("indexed"));
        EXPECT_EQ(Sorted(Engine(text("indexed"))), Sorted(Engine(text("plain"))));
    }
}

} // namespace
} // namespace zdbtest
