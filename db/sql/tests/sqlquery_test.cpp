// Queries run through the query component over fixture tables. Where the dialect agrees with
// SQLite, the same statement runs in an SQLite database holding the same rows and the results
// must match; where the dialect differs on purpose the expected rows are written out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "db/base/errors.h"
#include "db/sql/dbquery.h"
#include "db/sql/sqloperators.h"
#include "db/sql/sqlprocessor.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "db/sql/tests/sqlite_oracle.h"
#include "db/sql/tests/support/secondconnection.h"

namespace zdbtest {
namespace {

using Cell = std::optional<std::string>; // nullopt is NULL
using Rec = std::vector<Cell>;
const Cell N = std::nullopt;
using Rows = std::vector<std::string>;

Rows Sorted(Rows v) {
    std::sort(v.begin(), v.end());
    return v;
}

using Lite = SqliteOracle;
const auto FormatFloat = SqliteOracle::FormatFloat;

std::string Literal(const Cell& c, plat::TFieldType type) {
    if (!c) return "NULL";
    if (type == plat::ftString) return "'" + *c + "'";
    if (type == plat::ftBoolean) return *c == "True" ? "1" : "0";
    return *c;
}

// A result row as text: NULL, integers and strings as they are, floats with four decimals,
// logical values as 1 / 0 (as SQLite stores them).
std::string RowText(plat::TDataSet& ds) {
    std::string row;
    for (int c = 0; c < ds.FieldCount(); ++c) {
        plat::TField& f = ds.Fields(c);
        if (c) row += "|";
        if (f.IsNull())
            row += "NULL";
        else if (f.DataType() == plat::ftFloat || f.DataType() == plat::ftCurrency)
            row += FormatFloat(f.AsFloat());
        else if (f.DataType() == plat::ftBoolean)
            row += f.AsBoolean() ? "1" : "0";
        else
            row += f.AsString();
    }
    return row;
}

class QueryTest : public TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        Fill("A",
             {{"K", plat::ftInteger, 0, false},
              {"S", plat::ftString, 20, false},
              {"V", plat::ftInteger, 0, false}},
             {{"ByK", "K", 0}},
             {{"1", "a", "10"},
              {"1", "b", "20"},
              {"2", "b", N},
              {N, "c", "5"},
              {"3", N, "30"},
              {"2", "b", "40"},
              {"4", "d", "10"}});
        Fill("B", {{"K", plat::ftInteger, 0, false}, {"T", plat::ftString, 20, false}}, {{"ByK", "K", 0}},
             {{"1", "x"}, {"1", "y"}, {"2", "z"}, {N, "n"}, {"5", "w"}});
    }

    void Fill(const std::string& name, const std::vector<FieldSpec>& fields,
              const std::vector<IndexSpec>& indexes, const std::vector<Rec>& rows) {
        auto t = Make(name, fields, indexes);
        std::string create = "CREATE TABLE " + name + " (";
        for (size_t i = 0; i < fields.size(); ++i)
            create += std::string(i ? ", " : "") + fields[i].name +
                      (fields[i].type == plat::ftString ? " TEXT" : " INTEGER");
        lite.Exec(create + ")");
        t->Open();
        for (const Rec& r : rows) {
            t->Append();
            std::string values;
            for (size_t i = 0; i < r.size(); ++i) {
                if (r[i]) t->Fields(int(i)).SetAsString(*r[i]);
                values += std::string(i ? ", " : "") + Literal(r[i], fields[i].type);
            }
            t->Post();
            lite.Exec("INSERT INTO " + name + " VALUES (" + values + ")");
        }
    }

    Rows Engine(const std::string& sql, bool live = false) {
        TZDBQuery q;
        q.SetDatabaseName("Links");
        q.SetRequestLive(live);
        q.SQL().Add(sql);
        q.Open();
        Rows out;
        for (q.First(); !q.Eof(); q.Next())
            out.push_back(RowText(q));
        return out;
    }

    Lite lite;
};

// Statements the dialect runs as SQLite does. sqlite: SQLite's spelling when it differs (TOP);
// ordered: the statement's ORDER BY fixes the row order completely.
struct SameAsSQLite {
    const char* sql;
    const char* sqlite;
    bool ordered;
};

const SameAsSQLite kSameAsSQLite[] = {
    {"select * from A", nullptr, false},
    {"select K, S from A where V > 10", nullptr, false},
    {"select all S from A where K = 2", nullptr, false},
    {"select distinct K from A", nullptr, false},
    {"select distinct S, K from A where V > 5 or V is null", nullptr, false},
    {"select K, V + 1 as W, V * 2 - K from A where K >= 2", nullptr, false},
    {"select K, V / 3 from A where V is not null", nullptr, false},
    {"select K, V from A order by V desc, K", nullptr, true},
    {"select K, V from A order by 2, 1 desc", nullptr, true},
    {"select A.* from A where S like 'b%' and V between 10 and 30", nullptr, false},
    {"select S from A where K in (1, 3, 4) and not (V > 25)", nullptr, false},
    {"select K, case when V > 15 then 'big' when V > 6 then 'mid' else 'small' end from A", nullptr, false},
    {"select K, coalesce(V, -1) from A", nullptr, false},
    // grouping
    {"select S, count(*), sum(V), min(V), max(V) from A group by S", nullptr, false},
    {"select K, count(V), avg(V) from A group by K", nullptr, false},
    {"select K, count(*) as N from A group by K having count(*) > 1", nullptr, false},
    {"select K, sum(V) from A where V > 5 group by K having sum(V) >= 20 order by K", nullptr, true},
    {"select K, count(*) from A group by K order by 2, 1", nullptr, true},
    {"select count(*), sum(V), min(K), max(S) from A", nullptr, false},
    {"select count(*), sum(V) from A where K = 99", nullptr, false},
    {"select count(distinct S), sum(distinct V) from A", nullptr, false},
    // joins
    {"select A.K, S, T from A, B where A.K = B.K", nullptr, false},
    {"select A.K, S, T from A, B where A.K = B.K and V > 15", nullptr, false},
    {"select A.S, B.T from A, B where A.V < B.K * 10", nullptr, false},
    {"select count(*) from A, B", nullptr, false},
    {"select A.K, S, T from A inner join B on A.K = B.K where V > 5", nullptr, false},
    {"select A.K, S, T from A join B on A.K = B.K and B.T <> 'y'", nullptr, false},
    {"select x.S, y.S from A x, A y where x.K = y.K and x.V < y.V", nullptr, false},
    {"select A.S, B.T from A left join B on A.K = B.K", nullptr, false},
    {"select A.S, B.T from A left outer join B on A.K = B.K and B.T <> 'x'", nullptr, false},
    {"select A.S, B.T from A left join B on A.K = B.K where B.T is null", nullptr, false},
    {"select A.S, B.T from A right join B on A.K = B.K", nullptr, false},
    {"select A.S, B.T from A full outer join B on A.K = B.K", nullptr, false},
    {"select B.T, count(*) from A inner join B on A.K = B.K group by B.T", nullptr, false},
    {"select A.S, B.T from A join B using (K)", nullptr, false},
    {"select S, T from A natural join B", nullptr, false},
    {"select count(*) from A cross join B where A.V > 10", nullptr, false},
    {"select A.S, B.T, C.S from A join B on A.K = B.K left join A C on B.K = C.V", nullptr, false},
    // computed columns under grouping
    {"select K * 2 as D, count(*) from A group by D", nullptr, false},
    {"select S, sum(V) * 2 + 1, count(*) - 1 from A group by S", nullptr, false},
    {"select upper(S), count(*) from A where S is not null group by S", nullptr, false},
    // set operations
    {"select K from A union select K from B", nullptr, false},
    {"select K from A union all select K from B", nullptr, false},
    {"select K from A intersect select K from B", nullptr, false},
    {"select K from A except select K from B", nullptr, false},
    {"select K, S from A where V > 10 union select K, T from B", nullptr, false},
    // subqueries
    {"select S from A where K in (select K from B where K is not null)", nullptr, false},
    {"select S from A where exists (select * from B where B.K = A.K)", nullptr, false},
    {"select S from A where not exists (select * from B where B.K = A.K)", nullptr, false},
    {"select S, (select count(*) from B where B.K = A.K) as C from A", nullptr, false},
    {"select K, V from A where V > (select min(V) from A) and V < (select max(V) from A)", nullptr, false},
    {"select x.K, x.N from (select K, count(*) as N from A group by K) x where x.N > 1", nullptr, false},
    {"select d.S from (select distinct S from A where S is not null) d", nullptr, false},
    // DISTINCT over the result columns, whatever their titles (here the names of other columns)
    {"select distinct S as K, K as S from A", nullptr, false},
    {"select distinct V as K, K as V from A", nullptr, false},
    {"select distinct S as K, K as S, count(*) from A group by K, S", nullptr, false},
    {"select u.K from (select K from A union select K from B) u where u.K > 1", nullptr, false},
    {"select S from A where K = (select max(K) from B where K < 5)", nullptr, false},
    {"select S from A where V in (select x.V from A x where x.K = A.K and x.V > 10)", nullptr, false},
    {"select S from A where V > (select min(x.V) from A x where x.K = A.K)", nullptr, false},
    {"select y.S from A y where y.V > (select min(A.V) from A where A.K = y.K)", nullptr, false},
    {"select K, count(*) from A group by K having count(*) > (select count(*) from B where B.K = 2)", nullptr,
     false},
    // row limits
    {"select top 3 K, V from A order by V, K", "select K, V from A order by V, K limit 3", true},
    {"select top 2, 3 K, V from A order by V, K", "select K, V from A order by V, K limit 2 offset 2", true},
    {"select distinct top 2 S from A order by S", "select distinct S from A order by S limit 2", true},
};

TEST_F(QueryTest, StatementsAgreeWithSQLite) {
    for (const SameAsSQLite& c : kSameAsSQLite) {
        SCOPED_TRACE(c.sql);
        Rows want = lite.Query(c.sqlite ? c.sqlite : c.sql);
        Rows got;
        try {
            got = Engine(c.sql);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        if (c.ordered)
            EXPECT_EQ(got, want);
        else
            EXPECT_EQ(Sorted(got), Sorted(want));
    }
}

// Sorting a single table's rows (by a column left out of the result, qualified names, column
// numbers, text descending, a result column's title before a column of the table read, in
// plain and grouped statements), DISTINCT before ORDER BY, and set operations over filtered
// inputs.
TEST_F(QueryTest, OrderedRowsAgreeWithSQLite) {
    const SameAsSQLite cases[] = {
        {"select S from A where K is not null order by V desc, K", nullptr, true},
        {"select K from A where V > 5 order by A.S, A.V", nullptr, true},
        {"select V, K from A order by 2 desc, 1", nullptr, true},
        {"select distinct S from A where V is not null order by S desc", nullptr, true},
        {"select K, S from A where K > 1 union select K, T from B where K < 2 order by 1, 2", nullptr, true},
        {"select S as K, V from A order by K, V", nullptr, true},
        {"select K, -V as V from A order by V, K", nullptr, true},
        {"select K, sum(V) as V from A group by K order by V desc, K", nullptr, true},
        {"select K, count(*) as S from A group by K order by s, K", nullptr, true},
        {"select K as V, V as K from A order by K desc, V", nullptr, true},
    };
    for (const SameAsSQLite& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(Engine(c.sql), lite.Query(c.sqlite ? c.sqlite : c.sql));
    }
}

// A long chain of OR runs as a long chain of AND does, however many terms a generated
// statement joins.
TEST_F(QueryTest, LongChainsOfOrAndAndRun) {
    for (const char* join : {" or ", " and "}) {
        SCOPED_TRACE(join);
        std::string sql = "select count(*) from A where K = 2";
        for (int i = 0; i < 50000; ++i)
            sql += join + std::string(i % 2 ? "K = 2" : "S = 'b'");
        Rows got;
        ASSERT_NO_THROW(got = Engine(sql));
        EXPECT_EQ(got, Rows{std::string(join) == " or " ? "3" : "2"});
    }
}

// Where the dialect differs from SQLite on purpose: the rows it gives, unordered.
struct OwnRows {
    const char* sql;
    Rows rows;
};

const OwnRows kDialect[] = {
    // a NULL finds a NULL in a subquery's rows, so NOT IN is never unknown
    {"select S from A where K in (select K from B)", {"a", "b", "b", "b", "c"}},
    {"select S from A where K not in (select K from B where K is not null)", {"NULL", "c", "d"}},
    // against a string or NULL constant, NULL is the lowest value and equals NULL
    {"select K from A where S = NULL", {"3"}},
    {"select K from A where S <> 'b'", {"1", "3", "4", "NULL"}},
    {"select K from A where S < 'b'", {"1", "3"}},
    // '' is NULL; "..." is a string
    {"select K from A where V = ''", {"2"}},
    {"select count(*) from A where S = \"b\"", {"3"}},
    // concatenation skips NULL; IN lists ignore case
    {"select K, S || 'x' from A where K >= 3", {"3|x", "4|dx"}},
    {"select K from A where S in ('A', 'D')", {"1", "4"}},
    // a trailing ORDER BY belongs to the last select of a union
    {"select K from B where K = 5 union select K from A where K < 3 order by K", {"1", "2", "5"}},
};

TEST_F(QueryTest, DialectDifferencesGiveTheirOwnRows) {
    for (const OwnRows& c : kDialect) {
        SCOPED_TRACE(c.sql);
        try {
            EXPECT_EQ(Sorted(Engine(c.sql)), Sorted(c.rows));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

int CodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EZDBException& e) {
        return e.NativeErrorCode;
    } catch (const std::exception&) {
        return -1;
    }
    return 0;
}

TEST_F(QueryTest, ErrorsOfTheTextAndThePlanKeepTheirCodesAndLeaveTheQueryClosed) {
    const std::pair<const char*, int> cases[] = {
        {"x", 30142},
        {"select K from A x y", 20260},
        {"select K from Nowhere", 10028}, // the table's own open error, not "locked"
        {"select K from A order by Z", 30195},
        {"select K from A order by 3", 20243},
        {"select K from A order by 0", 20243},
        {"select K from A order by 99999999999999999999", 20243},
        {"select K from A union select K from B order by 4294967297", 20243},
        {"select K from A having K > 1", 20244},
        {"select top :n K from A", 30158},
        {"select K from A where Z = 1", 30144},
        {"select S, (select T from B where B.K = Z.K) from A", 30144},
    };
    for (const auto& [sql, code] : cases) {
        TZDBQuery q;
        q.SetDatabaseName("Links");
        q.SQL().Add(sql);
        if (q.Params().Count()) q.ParamByName("n").SetValue(plat::Variant(-1));
        EXPECT_EQ(CodeOf([&] { q.Open(); }), code) << sql;
        EXPECT_FALSE(q.Active()) << sql;
        EXPECT_FALSE(q.Prepared()) << sql;
    }
    TZDBQuery empty;
    empty.SetDatabaseName("Links");
    EXPECT_EQ(CodeOf([&] { empty.Open(); }), 20034);
    // Nothing stays attached to the database: it disconnects, and a good statement runs.
    EXPECT_EQ(Attached(), 0);
    EXPECT_EQ(Engine("select count(*) from A"), Rows{"7"});
}

TEST_F(QueryTest, ParametersComeFromMarksOutsideLiterals) {
    TZDBQuery q;
    q.SetDatabaseName("Links");
    q.SQL().Add("select S from A where K = :k and S <> \":\" and S <> 'http://x' and S <> \"a:b\"");
    ASSERT_EQ(q.Params().Count(), 1);
    EXPECT_EQ(q.Params().Items(0).Name, "k");
    q.ParamByName("k").SetValue(plat::Variant(2));
    q.Open();
    Rows got;
    for (; !q.Eof(); q.Next())
        got.push_back(q.Fields(0).AsString());
    EXPECT_EQ(got, (Rows{"b", "b"}));
    // A new text keeps the value of a parameter of the same name.
    // A name marked twice takes its value at both marks.
    q.SQL().SetText("select count(*) as N from A where K = :K or K + 1 = :K");
    EXPECT_FALSE(q.Active());
    q.Open();
    EXPECT_EQ(q.FieldByName("N").AsInteger(), 4);
    q.Close();
    q.ParamByName("K").SetValue(plat::Variant(4));
    q.Open();
    EXPECT_EQ(q.FieldByName("N").AsInteger(), 2);
}

// Comments and bracketed names hide colons from the parameters as they hide them from the
// statement: each value goes to the mark it was given for.
TEST_F(QueryTest, ParametersSkipCommentsAndBracketedNames) {
    const char* texts[] = {
        "select S from A -- don't\nwhere K = :k and V > :v",
        "select S from A /* it's K = :x */ where K = :k and V > :v",
        "select S from A -- K = :x\nwhere K = :k and V > :v",
        "select [S] as [a:b] from A where K = :k and V > :v",
        "select S from A where K = :[k] and V > :v",
    };
    for (const char* sql : texts) {
        SCOPED_TRACE(sql);
        TZDBQuery q;
        q.SetDatabaseName("Links");
        q.SQL().Add(sql);
        ASSERT_EQ(q.Params().Count(), 2);
        q.ParamByName("k").SetValue(plat::Variant(2));
        q.ParamByName("v").SetValue(plat::Variant(5));
        q.Open();
        Rows got;
        for (; !q.Eof(); q.Next())
            got.push_back(q.Fields(0).AsString());
        EXPECT_EQ(got, Rows{"b"});
    }
}

// A parameter's value reaches the table as it was given, written by INSERT and found again
// by a WHERE comparing the column with the same parameter.
TEST_F(QueryTest, TypedParametersReachTheTableUnchanged) {
    Make("Typed",
         {{"Id", plat::ftInteger, 0, true},
          {"S", plat::ftString, 30, false},
          {"L", plat::ftLargeint, 0, false},
          {"F", plat::ftFloat, 0, false},
          {"D", plat::ftDateTime, 0, false},
          {"Bl", plat::ftBlob, 0, false}},
         {{"Primary", "Id", plat::ixPrimary}});
    struct Case {
        const char* column;
        plat::TFieldType type;
        plat::Variant value;
    };
    const plat::TDateTime when = plat::EncodeDate(2020, 2, 29) + 0.75;
    const Case cases[] = {
        {"S", plat::ftString, plat::Variant("it's \"q\" :x")},
        {"L", plat::ftLargeint, plat::Variant(int64_t(-9223372036854775807LL))},
        {"L", plat::ftUnknown, plat::Variant(int64_t(5000000000LL))},
        {"L", plat::ftLargeint, plat::Variant::FromInt(plat::varLongWord, 4294967295LL)},
        {"F", plat::ftFloat, plat::Variant(-1.25e300)},
        {"D", plat::ftDateTime, plat::Variant::FromDate(when)},
        {"Bl", plat::ftBlob, plat::Variant(std::string("\x01\0\x02zz\0", 6))},
        {"Bl", plat::ftGraphic, plat::Variant(std::string("\0\xff", 2))},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " " + std::to_string(++id));
        TZDBQuery insert;
        insert.SetDatabaseName("Links");
        insert.SQL().Add(std::string("insert into Typed (Id, ") + c.column + ") values (:id, :v)");
        insert.ParamByName("id").SetValue(plat::Variant(id));
        insert.ParamByName("v").DataType = c.type;
        insert.ParamByName("v").SetValue(c.value);
        EXPECT_NE(MessageOf([&] { insert.Open(); }).find("20001"), std::string::npos) << "no rows to show";
        EXPECT_EQ(insert.RowsAffected(), 1);

        auto t = Table("Typed");
        t->Open();
        ASSERT_TRUE(t->Locate("Id", id));
        EXPECT_EQ(t->FieldByName(c.column).AsString(), c.value.AsString());
        t->Close();

        if (c.type == plat::ftBlob || c.type == plat::ftGraphic) continue; // BLOBs do not compare
        TZDBQuery find;
        find.SetDatabaseName("Links");
        find.SQL().Add(std::string("select Id from Typed where ") + c.column + " = :v");
        find.ParamByName("v").DataType = c.type;
        find.ParamByName("v").SetValue(c.value);
        find.Open();
        EXPECT_EQ(find.RecordCount(), 1);
        EXPECT_EQ(find.FieldByName("Id").AsInteger(), id);
    }
}

TEST_F(QueryTest, LiveResultsEditTheTableAndReadOnlyResultsRefreshByRunningAgain) {
    TZDBQuery live;
    live.SetDatabaseName("Links");
    live.SetRequestLive(true);
    live.SQL().Add("select * from B");
    live.Open();
    ASSERT_TRUE(live.CanModify());
    live.Edit();
    live.FieldByName("T").SetAsString("changed");
    live.Post();
    EXPECT_EQ(Engine("select count(*) from B where T = 'changed'"), Rows{"1"});
    live.Close();

    // A live request over a filter edits the filtered rows of the table; over a computed
    // column or DISTINCT it still gives a read-only result.
    {
        TZDBQuery q;
        q.SetDatabaseName("Links");
        q.SetRequestLive(true);
        q.SQL().Add("select * from B where K > 1");
        q.Open();
        EXPECT_TRUE(q.CanModify());
        EXPECT_EQ(q.RecordCount(), 2);
    }
    for (const char* sql :
         {"select K, T || 'x' from B", "select distinct K from B", "select K from B order by T"}) {
        TZDBQuery q;
        q.SetDatabaseName("Links");
        q.SetRequestLive(true);
        q.SQL().Add(sql);
        q.Open();
        EXPECT_FALSE(q.CanModify()) << sql;
    }

    TZDBQuery counter;
    counter.SetDatabaseName("Links");
    counter.SQL().Add("select count(*) as N from B");
    counter.Open();
    EXPECT_FALSE(counter.CanModify());
    EXPECT_EQ(counter.FieldByName("N").AsInteger(), 5);
    auto b = Table("B");
    b->Open();
    b->Append();
    b->FieldByName("K").SetAsInteger(9);
    b->Post();
    counter.Refresh();
    EXPECT_EQ(counter.FieldByName("N").AsInteger(), 6);
}

TEST_F(QueryTest, ScriptsGiveTheLastStatementsRowsAndIntoCopiesTheResult) {
    EXPECT_EQ(Sorted(Engine("select K from B; select S from A where V > 25")), (Rows{"NULL", "b"}));
    EXPECT_EQ(Engine("select * into R1 from B where K = 1"), (Rows{"1|x", "1|y"}));
    EXPECT_EQ(Sorted(Engine("select K, V * 2 as W into R2 from A where V > 20")), (Rows{"2|80", "3|60"}));
    EXPECT_EQ(Sorted(Engine("select * from R1")), (Rows{"1|x", "1|y"}));
    EXPECT_EQ(Sorted(Engine("select W from R2")), (Rows{"60", "80"}));
    // INTO an existing table replaces it.
    EXPECT_EQ(Engine("select count(*) into R1 from B"), Rows{"5"});
    EXPECT_EQ(Engine("select * from R1"), Rows{"5"});
}

TEST_F(QueryTest, ASourceTableHeldByAnotherSessionIsWaitedForThenLocked) {
    db.Disconnect();
    db.MultiUser = true;
    db.Connect();
    SecondConnection other("Other", db);
    TZDBTable& holder = other.Table("B");

    TZDBQuery owner;
    owner.SetDatabaseName("Links");
    TZDBSQLProcessor processor(&owner);
    processor.SetSQLText("select A.S from A, B where A.K = B.K");
    for (int freeAfter : {3, -1}) {
        SCOPED_TRACE(freeAfter);
        processor.PrepareCommands();
        auto& select = dynamic_cast<TZDBSQLCursorCommand&>(*processor.Commands.at(0));
        std::unique_ptr<TZDBAO> plan = select.BuildPlan(&owner, false, false, nullptr, nullptr);
        // The tables are open; now another session writes B.
        ASSERT_TRUE(holder.Handle()->LockTable(4, 1, true, 0));
        std::vector<uint32_t> sleeps;
        auto sleeper = [&](uint32_t ms) {
            sleeps.push_back(ms);
            if (int(sleeps.size()) == freeAfter) {
                ASSERT_TRUE(holder.Handle()->UnlockTable(4));
            }
        };
        if (freeAfter > 0) {
            RunPlanLocked(*plan, false, nullptr, nullptr, sleeper);
            EXPECT_EQ(sleeps.size(), size_t(freeAfter));
            EXPECT_EQ(plan->GetRecordCount(), 6);
        } else {
            EXPECT_EQ(CodeOf([&] { RunPlanLocked(*plan, false, nullptr, nullptr, sleeper); }), 20225);
            EXPECT_EQ(sleeps.size(), 899u);
            ASSERT_TRUE(holder.Handle()->UnlockTable(4));
        }
        EXPECT_EQ(sleeps.front(), 100u);
        // Nothing of the statement stays locked: the other session can write at once.
        ASSERT_TRUE(holder.Handle()->LockTable(4, 1, true, 0));
        ASSERT_TRUE(holder.Handle()->UnlockTable(4));
    }
}

TEST_F(QueryTest, SimpleSelectOpensAndReadsByFieldName) {
    TZDBQuery q;
    q.SetDatabaseName("Links");
    q.SQL().Clear();
    q.SQL().Add("select K, S as Name from A where V >= 20");
    q.Open();
    EXPECT_EQ(q.RecordCount(), 3);
    Rows names;
    for (q.First(); !q.Eof(); q.Next())
        names.push_back(q.FieldByName("Name").AsString() + std::to_string(q.FieldByName("K").AsInteger()));
    EXPECT_EQ(Sorted(names), (Rows{"3", "b1", "b2"}));
    EXPECT_FALSE(q.CanModify());
}

// A column keeps its select item's name, also when a join below gave it a unique name and a
// union above takes it over.
TEST_F(QueryTest, ColumnsAreNamedByTheirSelectItemsThroughJoinsAndUnions) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"select B.K from A inner join B on A.K = B.K", "K,"},
        {"(select B.K from A inner join B on A.K = B.K) union (select A.K from A)", "K,"},
        {"(select B.K, A.K from A inner join B on A.K = B.K) union (select K, V from A)", "K,K_1,"},
        {"select B.K, A.S from A inner join B on A.K = B.K", "K,S,"}};
    for (const auto& [sql, expected] : cases) {
        TZDBQuery q;
        q.SetDatabaseName("Links");
        q.SQL().Add(sql);
        q.Open();
        std::string names;
        for (int i = 0; i < q.FieldCount(); ++i)
            names += q.Fields(i).FieldName() + ",";
        EXPECT_EQ(names, expected) << sql;
    }
}

// A wide field made through the data set (a fixed-length wide text) meets a wide value as a
// wide text: characters outside Windows-1252 take part in the comparison, in a statement and
// in Locate, with and without an index, and a stored '?' is not their match.
TEST_F(QueryTest, WideValuesOutsideWindows1252FindTheirOwnRows) {
    const std::vector<std::u16string> words = {
        u"?",     u"??", u"\u03c3\u03bf\u03c6", u"\u4e2d\u6587", u"x\U0001F600y", u"x??y", u"\u00e9t\u00e9",
        u"\u0416"};
    for (const char* index : {"", "ByW"}) {
        SCOPED_TRACE(index);
        const std::string name = std::string("Wide") + index;
        auto t = Make(name, {{"Id", plat::ftInteger, 0, false}, {"W", plat::ftWideString, 20, false}},
                      *index ? std::vector<IndexSpec>{{index, "W", 0}} : std::vector<IndexSpec>{});
        t->Open();
        for (size_t i = 0; i < words.size(); ++i) {
            t->Append();
            t->FieldByName("Id").SetAsInteger(int(i));
            t->FieldByName("W").SetAsWideString(words[i]);
            t->Post();
        }
        for (size_t i = 0; i < words.size(); ++i) {
            const plat::Variant value = plat::Variant::FromWideString(words[i]);
            TZDBQuery q;
            q.SetDatabaseName("Links");
            q.SQL().Add("select Id from " + name + " where W = :v");
            q.ParamByName("v").SetValue(value);
            q.Open();
            Rows ids;
            for (q.First(); !q.Eof(); q.Next())
                ids.push_back(q.Fields(0).AsString());
            EXPECT_EQ(ids, Rows{std::to_string(i)}) << "where, word " << i;
            ASSERT_TRUE(t->Locate("W", value)) << "word " << i;
            EXPECT_EQ(t->FieldByName("Id").AsInteger(), int(i)) << "Locate, word " << i;
        }
    }
}

} // namespace
} // namespace zdbtest
