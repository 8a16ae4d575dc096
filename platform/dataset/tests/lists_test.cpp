// String lists, SQL parameters and the definition lists.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/dataset/dbcommon.h"
#include "platform/dataset/params.h"
#include "platform/dataset/stringlist.h"

namespace plat {
namespace {

// Returns the message of an EDatabaseError thrown by f, or "no error". Any other exception type
// passes through.
template <class F> std::string errorOf(F f) {
    try {
        f();
    } catch (const EDatabaseError& e) {
        return e.Message;
    }
    return "no error";
}

TEST(StringList, ChangeNotifications) {
    TStringList sql;
    int changes = 0;
    sql.OnChange = [&] { ++changes; };
    // Clearing an empty list raises no notification.
    sql.Clear(); // empty already: no change
    EXPECT_EQ(changes, 0);
    sql.Add("select *");
    sql.Add("from t");
    EXPECT_EQ(changes, 2);
    // BeginUpdate nests. Changes made inside are held, and only the outermost EndUpdate fires,
    // once for the Clear and both Adds. That is why changes moves from 2 to 3 and no further.
    sql.BeginUpdate();
    sql.Clear();
    sql.Add("a");
    sql.BeginUpdate();
    sql.Add("b");
    sql.EndUpdate();
    EXPECT_EQ(changes, 2);
    sql.EndUpdate();
    EXPECT_EQ(changes, 3);
    // Text ends every line with CRLF, the last one included.
    EXPECT_EQ(sql.Text(), "a\r\nb\r\n");
    TStringList copy;
    copy = sql;
    EXPECT_EQ(copy.Count(), 2);
    // An index out of range raises a message carrying the index. errorOf catches it as an
    // EDatabaseError.
    EXPECT_EQ(errorOf([&] { sql.Strings(2); }), "List index out of bounds (2)");
    // IndexOf ignores case, so "B" finds "b" at index 1.
    EXPECT_EQ(sql.IndexOf("B"), 1);
}

TEST(StringList, TextSplitsOnEveryLineBreak) {
    TStringList l;
    // CR LF, a lone LF and a lone CR each end a line, and the final text with no break is still a
    // line.
    l.SetText("a\r\nb\nc\rd");
    ASSERT_EQ(l.Count(), 4);
    EXPECT_EQ(l[3], "d");
    // The trailing break adds no extra line, but the empty line between the two breaks is kept, so
    // the count is 2.
    l.SetText("a\r\n\r\n");
    EXPECT_EQ(l.Count(), 2);
    EXPECT_EQ(l[1], "");
}

TEST(Params, ParseSQLSkipsLiteralsAndMarksParameters) {
    struct Case {
        std::string sql, parsed;
        std::vector<std::string> names;
    };
    // Each parameter becomes ? and its name is recorded in order, duplicates included. Text inside
    // quotes, brackets, back quotes and comments is left alone. ':=', '::', a lone ':' and a ':'
    // at the end are not parameters. An unterminated literal, quoted name or comment leaves the
    // rest of the text unchanged.
    const Case cases[] = {
        {"select * from t where a = :p and b=:q2", "select * from t where a = ? and b=?", {"p", "q2"}},
        {"where URLs.Service = \"http://\" and x = ':y'",
         "where URLs.Service = \"http://\" and x = ':y'",
         {}},
        {"a = \":\" or b = :_x", "a = \":\" or b = ?", {"_x"}},
        {"it''s :a", "it''s ?", {"a"}},
        {"x := 1 :: 2 : 3", "x := 1 :: 2 : 3", {}},
        {"v = :\"my name\" + :'other one'", "v = ? + ?", {"my name", "other one"}},
        {"v = :p, :p", "v = ?, ?", {"p", "p"}},
        {"unterminated 'literal :x", "unterminated 'literal :x", {}},
        {"v = :\"open", "v = :\"open", {}},
        {"end:", "end:", {}},
        // comments and bracketed or back-quoted names, read as the engine's lexer reads them
        {"a = 1 -- don't\nand b = :b", "a = 1 -- don't\nand b = ?", {"b"}},
        {"a = :a -- or :x\nand b = :b /* :y, it's */ + 1",
         "a = ? -- or :x\nand b = ? /* :y, it's */ + 1",
         {"a", "b"}},
        {"[a:b] = :c and `x:y` = 1 and [p]]:q] = `r\\`:s`",
         "[a:b] = ? and `x:y` = 1 and [p]]:q] = `r\\`:s`",
         {"c"}},
        {"v = :[my name] - 1", "v = ? - 1", {"my name"}},
        // a closer written twice inside a quoted name stands for one, as in a literal
        {"v = :\"a\"\"b\" + :[x]]y] + :'it''s'", "v = ? + ? + ?", {"a\"b", "x]y", "it's"}},
        {"v = :'open''", "v = :'open''", {}},
        {"unterminated /* :x", "unterminated /* :x", {}},
    };
    for (const Case& c : cases) {
        TParams ps;
        // true asks ParseSQL to create the parameters as well as rewrite the text.
        EXPECT_EQ(ps.ParseSQL(c.sql, true), c.parsed) << c.sql;
        std::vector<std::string> names;
        for (int i = 0; i < ps.Count(); ++i)
            names.push_back(ps.Items(i).Name);
        EXPECT_EQ(names, c.names) << c.sql;
    }
    TParams none;
    // With false the text is still parsed, but no parameter is created.
    none.ParseSQL("a = :p", false);
    EXPECT_EQ(none.Count(), 0);
}

TEST(Params, ValuesByName) {
    TParams old, now;
    // old names its parameter "P" and now names it "p". AssignValues matches them regardless of
    // case, copies the value and marks it Bound. q has no match and stays NULL.
    old.CreateParam(ftInteger, "P").SetValue(Variant::FromInt(varInteger, 5));
    now.ParseSQL("a = :p and b = :q", true);
    now.AssignValues(old);
    EXPECT_EQ(now.ParamByName("p").Value.IntValue(), 5);
    EXPECT_TRUE(now.ParamByName("p").Bound);
    EXPECT_TRUE(now.ParamByName("q").IsNull());
    EXPECT_EQ(errorOf([&] { now.ParamByName("r"); }), "Parameter 'r' not found");
}

TEST(Definitions, IndexForFields) {
    TIndexDefs ix;
    ix.Add("byDesc", "Host", ixDescending);
    ix.Add("long", "Host;Path;Query", 0);
    ix.Add("pk", "Host;Path", ixPrimary);
    ix.Add("ci", "Name", ixCaseInsensitive);
    // The match ignores case, and an index whose field list matches exactly is preferred over one
    // whose leading fields match.
    EXPECT_EQ(ix.GetIndexForFields("host;path")->Name, "pk"); // exact before leading
    // byDesc is skipped as descending, so "long" wins because its first field is Host.
    EXPECT_EQ(ix.GetIndexForFields("Host")->Name, "long");    // descending ones are skipped
    // Pa is not a whole field name, so nothing matches.
    EXPECT_EQ(ix.GetIndexForFields("Host;Pa"), nullptr);      // whole names only
    EXPECT_EQ(ix.GetIndexForFields(""), nullptr);
    // true asks for a case-insensitive index, and only ci is one.
    EXPECT_EQ(ix.GetIndexForFields("Host", true), nullptr);
    EXPECT_EQ(ix.GetIndexForFields("Name", true)->Name, "ci");
    EXPECT_EQ(errorOf([&] { ix.FindIndexForFields("Query"); }), "No index for fields 'Query'");
    EXPECT_EQ(errorOf([&] { ix.Find("nope"); }), "Index 'nope' not found");
    // Find ignores case as well.
    EXPECT_EQ(ix.Find("PK").Fields, "Host;Path");

    TFieldDefs fd;
    fd.Add("ID", ftAutoInc);
    fd.Add("Name", ftString, 20, true);
    // FieldNo counts from 1 in the order of Add.
    EXPECT_EQ(fd.Find("name").FieldNo, 2);
    EXPECT_EQ(errorOf([&] { fd.Find("x"); }), "Field 'x' not found");
    EXPECT_EQ(errorOf([&] { fd.Items(-1); }), "List index out of bounds (-1)");
}

// Add, Clear and assignment tell the list's own handler, once each; a copy or an assignment
// never takes the other list's handler; assigning a list to itself changes nothing.
template <class Defs> void checkChangeHandler(const std::function<void(Defs&)>& add) {
    Defs a, b;
    int changesA = 0, changesB = 0;
    a.OnChange = [&] { ++changesA; };
    b.OnChange = [&] { ++changesB; };
    add(a);
    add(a);
    EXPECT_EQ(changesA, 2);
    // Updated is set so the assignment below can be seen to carry it across.
    a.Updated = true;
    // Assigning into b notifies b once and leaves a's handler untouched.
    b = a;
    EXPECT_EQ(changesB, 1);
    EXPECT_EQ(changesA, 2);
    EXPECT_EQ(b.Count(), 2);
    EXPECT_TRUE(b.Updated);
    // The copy takes a's items but no handler, so clearing it does not reach changesA.
    Defs copy(a);
    copy.Clear();
    EXPECT_EQ(copy.Count(), 0);
    EXPECT_EQ(changesA, 2) << "a copy has no handler";
    const Defs& self = a;
    a = self;
    EXPECT_EQ(changesA, 2);
    // Clearing a list that has items notifies once.
    a.Clear();
    EXPECT_EQ(changesA, 3);
    // b keeps its own items, so clearing a leaves b's two in place.
    EXPECT_EQ(b.Count(), 2);
}

TEST(Definitions, ChangeNotifications) {
    // Each added item is named after the current count, so names never repeat.
    checkChangeHandler<TFieldDefs>([](TFieldDefs& d) { d.Add("F" + std::to_string(d.Count()), ftInteger); });
    checkChangeHandler<TIndexDefs>([](TIndexDefs& d) { d.Add("I" + std::to_string(d.Count()), "F0", 0); });
}

} // namespace
} // namespace plat
