// The application's counter and report statements, run through the query component over a
// filled test database, against counts taken by walking the same rows in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "db/base/variant.h"
#include "db/sql/dbquery.h"
#include "db/sql/tests/dbtable_fixture.h"

namespace zdbtest {
namespace {

// One generated URLs row; link runs from 1 to 40 and is the index UrlOf uses, so urls_ must stay
// in link order.
struct Url {
    int link;
    std::string part1, part2, host, path1, file, name, docType, code, msg;
    int docSize, type;
    bool homeSite;
};
// One Site row: page is the link of the page holding the reference, target the link of the URL it
// points to, and count is what the counters sum.
struct Ref {
    int page, target, count;
    std::string type, url;
    bool fromBase, tested, doTest;
};
// One MiscErr row, an HTML warning of type 4 or 6 on a page, counted by RefCount like a reference.
struct Warning {
    int page, count, type;
    std::string url, code, msg;
    bool tested;
};

class AppQueriesTest : public TableFixture {
protected:
    // Generate must run first: the three vectors it fills are both the rows written to URLs, Site
    // and MiscErr here and the expected values every test recomputes.
    void SetUp() override {
        TableFixture::SetUp();
        Generate();
        // Part3 to Part5, IP and Path2 to Path5 are declared but never written below, so queries
        // that read them see unset values.
        auto urls = Make(
            "URLs", {{"URLLink", plat::ftInteger, 0, true},     {"Part1", plat::ftString, 255, false},
                     {"Part2", plat::ftString, 255, false},     {"Part3", plat::ftString, 255, false},
                     {"Part4", plat::ftString, 255, false},     {"Part5", plat::ftString, 255, false},
                     {"Host", plat::ftString, 255, false},      {"IP", plat::ftString, 15, false},
                     {"Port", plat::ftString, 80, false},       {"Path1", plat::ftString, 255, false},
                     {"Path2", plat::ftString, 255, false},     {"Path3", plat::ftString, 255, false},
                     {"Path4", plat::ftString, 255, false},     {"Path5", plat::ftString, 255, false},
                     {"File", plat::ftString, 255, false},      {"Name", plat::ftString, 255, false},
                     {"DocType", plat::ftString, 80, false},    {"DocSize", plat::ftInteger, 0, false},
                     {"HomeSite", plat::ftBoolean, 0, false},   {"ResultCode", plat::ftString, 5, false},
                     {"ResultType", plat::ftInteger, 0, false}, {"ResultMsg", plat::ftString, 255, false}},
            {{"Primary", "URLLink", plat::ixPrimary}, {"LongKey", "Part1;Part2;Part3;Part4;Part5", 0}});
        // Each table is opened before appending; every Append is closed by its Post, which stores
        // the row.
        urls->Open();
        for (const Url& u : urls_) {
            urls->Append();
            urls->FieldByName("URLLink").SetAsInteger(u.link);
            urls->FieldByName("Part1").SetAsString(u.part1);
            urls->FieldByName("Part2").SetAsString(u.part2);
            urls->FieldByName("Host").SetAsString(u.host);
            urls->FieldByName("Port").SetAsString("80");
            urls->FieldByName("Path1").SetAsString(u.path1);
            urls->FieldByName("File").SetAsString(u.file);
            urls->FieldByName("Name").SetAsString(u.name);
            urls->FieldByName("DocType").SetAsString(u.docType);
            urls->FieldByName("DocSize").SetAsInteger(u.docSize);
            urls->FieldByName("HomeSite").SetAsBoolean(u.homeSite);
            urls->FieldByName("ResultCode").SetAsString(u.code);
            urls->FieldByName("ResultType").SetAsInteger(u.type);
            urls->FieldByName("ResultMsg").SetAsString(u.msg);
            urls->Post();
        }
        // RefURL is unique per reference ("r" plus its index), so the five-column primary key
        // never collides even when two references share page, type and target.
        auto site = Make("Site",
                         {{"RecNumber", plat::ftInteger, 0, true},
                          {"URLLink", plat::ftInteger, 0, true},
                          {"RefType", plat::ftString, 40, true},
                          {"RefURL", plat::ftString, 255, true},
                          {"RefURLLink", plat::ftInteger, 0, true},
                          {"RefDesc", plat::ftString, 80, false},
                          {"FromBase", plat::ftBoolean, 0, true},
                          {"RefCount", plat::ftInteger, 0, true},
                          {"Tested", plat::ftBoolean, 0, true},
                          {"DoTest", plat::ftBoolean, 0, true}},
                         {{"Primary", "URLLink;RefType;RefURL;RefURLLink;RefDesc", plat::ixPrimary},
                          {"RefURLLink", "RefURLLink", 0}});
        site->Open();
        int n = 0;
        for (const Ref& r : refs_) {
            site->Append();
            // RecNumber counts rows from 1 in generation order.
            site->FieldByName("RecNumber").SetAsInteger(++n);
            site->FieldByName("URLLink").SetAsInteger(r.page);
            site->FieldByName("RefType").SetAsString(r.type);
            site->FieldByName("RefURL").SetAsString(r.url);
            site->FieldByName("RefURLLink").SetAsInteger(r.target);
            site->FieldByName("RefDesc").SetAsString("d");
            site->FieldByName("FromBase").SetAsBoolean(r.fromBase);
            site->FieldByName("RefCount").SetAsInteger(r.count);
            site->FieldByName("Tested").SetAsBoolean(r.tested);
            site->FieldByName("DoTest").SetAsBoolean(r.doTest);
            site->Post();
        }
        auto misc = Make("MiscErr",
                         {{"RecNumber", plat::ftInteger, 0, true},
                          {"URLLink", plat::ftInteger, 0, true},
                          {"RefType", plat::ftString, 40, true},
                          {"RefURL", plat::ftString, 255, false},
                          {"RefCount", plat::ftInteger, 0, true},
                          {"ResultCode", plat::ftString, 5, true},
                          {"ResultType", plat::ftInteger, 0, true},
                          {"ResultMsg", plat::ftString, 255, true},
                          {"Tested", plat::ftBoolean, 0, true}},
                         {{"Primary", "RecNumber", plat::ixPrimary}});
        misc->Open();
        // The counter is reset so MiscErr numbers its own rows from 1.
        n = 0;
        for (const Warning& w : warnings_) {
            misc->Append();
            misc->FieldByName("RecNumber").SetAsInteger(++n);
            misc->FieldByName("URLLink").SetAsInteger(w.page);
            misc->FieldByName("RefType").SetAsString("html");
            misc->FieldByName("RefURL").SetAsString(w.url);
            misc->FieldByName("RefCount").SetAsInteger(w.count);
            misc->FieldByName("ResultCode").SetAsString(w.code);
            misc->FieldByName("ResultType").SetAsInteger(w.type);
            misc->FieldByName("ResultMsg").SetAsString(w.msg);
            misc->FieldByName("Tested").SetAsBoolean(w.tested);
            misc->Post();
        }
    }

    // Rows with every result type, repeated references, untested and still-to-test ones.
    void Generate() {
        // A fixed seed makes the linear congruential sequence, and so every generated row, the
        // same on each run.
        uint32_t seed = 12345;
        // next(n) takes the upper bits of the new seed and returns a value from 0 to n-1; each
        // call advances the shared seed, so reordering calls changes all later rows.
        auto next = [&seed](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) % n;
        };
        // Indexed by result type 0 to 7; types 0 and 1 get an empty code, and with it an empty
        // message.
        static const char* kCodes[] = {"", "", " 200", " 2006", " 404", " 999", " 3004", " 301"};
        for (int i = 1; i <= 40; ++i) {
            Url u;
            u.link = i;
            // Link 1 alone has type 0, and its Part1 is empty as well; the other links draw a type
            // from 1 to 7.
            u.type = i == 1 ? 0 : int(1 + next(7));
            u.part1 = i == 1 ? "" : "http://h" + std::to_string(i % 5) + "/";
            // Every third link has an empty Part2, so its whole URL is Part1 alone.
            u.part2 = i % 3 == 0 ? "" : "p" + std::to_string(i);
            u.host = "h" + std::to_string(i % 5);
            u.path1 = "/d" + std::to_string(i % 3);
            u.file = "f" + std::to_string(i) + ".html";
            // Multiples of 7 get a name, which keeps them out of the page count.
            u.name = i % 7 == 0 ? "a" : "";
            // Links 4, 8, 12 and so on are images, links 1, 5, 9 and so on are HTML, the rest
            // plain text; the image lookup test relies on this.
            u.docType = i % 4 == 0 ? "image/png" : i % 4 == 1 ? "text/html" : "text/plain";
            u.docSize = i * 10;
            u.homeSite = i % 2 == 0;
            u.code = kCodes[u.type];
            u.msg = u.code.empty() ? "" : "msg" + u.code;
            urls_.push_back(u);
        }
        for (int i = 0; i < 150; ++i) {
            Ref r;
            // Pages run from 1 to 40, but targets from 2 to 40 (2 plus 0..38), so UrlOf(target) is
            // always in range and no reference points at the type-0 link 1.
            r.page = int(1 + next(40));
            r.target = int(2 + next(39));
            r.count = int(1 + next(3));
            r.type = next(3) == 0 ? "img" : "a";
            r.url = "r" + std::to_string(i);
            r.fromBase = next(2) == 0;
            r.tested = next(3) != 0;
            // DoTest is set only on untested references, so the to-test and tested counters never
            // share a row.
            r.doTest = !r.tested && next(2) == 0;
            refs_.push_back(r);
        }
        for (int i = 0; i < 15; ++i) {
            Warning w;
            w.page = int(1 + next(40));
            w.count = int(1 + next(2));
            // About one warning in three is type 4 (code " 3005"), the rest type 6 (code " 3004"),
            // so both kinds appear.
            w.type = next(3) == 0 ? 4 : 6;
            w.url = "e" + std::to_string(i);
            w.code = w.type == 6 ? " 3004" : " 3005";
            w.msg = w.type == 6 ? "bad html" : "broken html";
            w.tested = next(4) != 0;
            warnings_.push_back(w);
        }
    }

    // Valid only for links 1 to 40; any other link indexes outside urls_.
    const Url& UrlOf(int link) const { return urls_[size_t(link - 1)]; }

    // Sum of RefCount over the references (and, with warnings, the HTML warnings) that pass.
    template <class P> int SiteSum(P pass) const {
        // Only references are walked here; callers add warning counts themselves. The predicate
        // receives each reference with the URL row of its target, as the join on RefURLLink pairs
        // them.
        int sum = 0;
        for (const Ref& r : refs_)
            if (pass(r, UrlOf(r.target))) sum += r.count;
        return sum;
    }

    // Opens the statement on a fresh query and reads one integer column of its first row.
    int Count(TZDBQuery& q, const std::string& sql, const char* column) {
        // Closing first releases the previous statement run on the same query, and clearing the
        // SQL keeps the new text from being appended to the old.
        q.Close();
        q.SetDatabaseName("Links");
        q.SQL().Clear();
        q.SQL().Add(sql);
        q.Open();
        // The value is read before Close; for a sum over no rows the tests expect 0 here.
        int n = q.FieldByName(column).AsInteger();
        q.Close();
        return n;
    }

    std::vector<Url> urls_;
    std::vector<Ref> refs_;
    std::vector<Warning> warnings_;
};

// The trailing " where " is either followed by a condition or cut off again: substr(0, size - 7)
// removes exactly those seven characters.
const std::string kJoin = "from URLs inner join Site on URLs.URLLink = Site.RefURLLink where ";

TEST_F(AppQueriesTest, RunCountersAgreeWithCountsOfTheRows) {
    TZDBQuery q;
    // ofType sums the counts of tested references whose target has one of the given result types,
    // matching the join's URLs.ResultType filter with Site.Tested = true.
    auto tested = [](const Ref& r) { return r.tested; };
    auto ofType = [&](std::set<int> types) {
        return SiteSum([&](const Ref& r, const Url& u) { return tested(r) && types.count(u.type); });
    };
    EXPECT_EQ(Count(q, "select sum(RefCount) as ToTestCount from Site where DoTest = true", "ToTestCount"),
              SiteSum([](const Ref& r, const Url&) { return r.doTest; }));
    EXPECT_EQ(Count(q, "select sum(RefCount) as TestedCount from Site where tested = true", "TestedCount"),
              SiteSum([&](const Ref& r, const Url&) { return tested(r); }));
    EXPECT_EQ(Count(q,
                    "select sum(RefCount) as GoodCount " + kJoin +
                        "(URLs.ResultType = 2 or URLs.ResultType = 7) and Site.Tested = true",
                    "GoodCount"),
              ofType({2, 7}));
    // Each of these counters selects a single result type through the same join and filter.
    const std::pair<const char*, int> single[] = {
        {"RedirectCount", 7}, {"SkipCount", 3}, {"BrokenCount", 4}, {"CantCount", 5}};
    for (const auto& [column, type] : single)
        EXPECT_EQ(Count(q,
                        std::string("select sum(RefCount) as ") + column + " " + kJoin +
                            "URLs.ResultType = " + std::to_string(type) + " and Site.Tested = true",
                        column),
                  ofType({type}))
            << column;
    // The warning counter is two statements added together: tested references to type-6 URLs plus
    // tested type-6 rows of MiscErr.
    int warnings = Count(
        q, "select sum(RefCount) as WarningsCount " + kJoin + "(URLs.ResultType = 6) and Site.Tested = true",
        "WarningsCount");
    warnings +=
        Count(q, "select sum(RefCount) as WarningsCount from MiscErr where ResultType = 6 and Tested = true",
              "WarningsCount");
    int want = ofType({6});
    // The expected value mirrors the second statement by adding the tested type-6 warnings to the
    // reference sum.
    for (const Warning& w : warnings_)
        if (w.type == 6 && w.tested) want += w.count;
    EXPECT_EQ(warnings, want);
    EXPECT_GT(ofType({6}), 0); // the fixture has warnings of both kinds
    // A sum over no rows reads as 0.
    EXPECT_EQ(Count(q, "select sum(RefCount) as MyCount from MiscErr where ResultType = 99", "MyCount"), 0);

    int pages = 0;
    // Each bool adds 1 when the row passes and 0 when it does not, mirroring Count(*) with the
    // same three conditions.
    for (const Url& u : urls_)
        pages += u.homeSite && u.name.empty() && u.docType == "text/html";
    EXPECT_EQ(
        Count(q,
              "select Count(*) as PageCount from URLs where HomeSite = true and Name = \"\" and DocType = "
              "\"text/html\"",
              "PageCount"),
        pages);
}

TEST_F(AppQueriesTest, ReportCountsAndRowsAgreeWithTheRows) {
    TZDBQuery q;
    // The count pass of a broken-links group and of the together mode.
    const std::string base = " where Tested = true";
    // Cutting " where " off kJoin and appending base gives "...on URLs.URLLink = Site.RefURLLink
    // where Tested = true and ResultCode = \" 404\"".
    EXPECT_EQ(Count(q,
                    "select sum(Site.RefCount) as MyCount " + kJoin.substr(0, kJoin.size() - 7) + base +
                        " and ResultCode = \" 404\"",
                    "MyCount"),
              SiteSum([](const Ref& r, const Url& u) { return r.tested && u.code == " 404"; }));
    // Only tested type-6 warnings carry code " 3004", so this is the MiscErr half of that code's
    // group.
    int misc = 0;
    for (const Warning& w : warnings_)
        misc += w.tested && w.code == " 3004" ? w.count : 0;
    EXPECT_EQ(Count(q, "select sum(RefCount) as MyCount from MiscErr" + base + " and ResultCode = \" 3004\"",
                    "MyCount"),
              misc);

    // The detail rows of the together mode, sorted by page.
    const std::string cond = base + " and ResultType <> 0 and ResultType <> 2";
    // The MiscErr half has no target URL or description, so it fills FullRefURL and RefDesc with "
    // "; both halves must list the same columns in the same order for the union.
    const std::string sql =
        "(select Site.URLLink, (select URLs.Part1 + URLs.Part2 + URLs.Part3 + URLs.Part4 + URLs.Part5 from "
        "URLs "
        "where URLs.URLLink = Site.URLLink) as PageURL, Site.RefType, Site.RefURL, (select URLs.Part1 + "
        "URLs.Part2 + URLs.Part3 + URLs.Part4 + URLs.Part5 from URLs where URLs.URLLink = Site.RefURLLink) "
        "as "
        "FullRefURL, Site.RefDesc, Site.RefCount, Site.FromBase, Site.Tested, URLs.ResultCode, "
        "URLs.ResultType, "
        "URLs.ResultMsg from URLs inner join Site on URLs.URLLink = Site.RefURLLink" +
        cond +
        ") union (select MiscErr.URLLink, (select URLs.Part1 + URLs.Part2 + URLs.Part3 + URLs.Part4 + "
        "URLs.Part5 "
        "from URLs where URLs.URLLink = MiscErr.URLLink) as PageURL, MiscErr.RefType, MiscErr.RefURL, \" \" "
        "as "
        "FullRefURL, \" \" as RefDesc, MiscErr.RefCount, \"FALSE\" as FromBase, MiscErr.Tested, "
        "MiscErr.ResultCode, MiscErr.ResultType, MiscErr.ResultMsg from MiscErr" +
        cond + ") order by PageURL, FullRefURL";
    // Mirrors the five-part concatenation the subqueries build, with only Part1 and Part2 written
    // by SetUp.
    auto whole = [&](int link) { return UrlOf(link).part1 + UrlOf(link).part2; };
    std::multiset<std::string> want;
    for (const Ref& r : refs_) {
        const Url& u = UrlOf(r.target);
        // Mirrors cond on the reference side: the type is the target's, because the join pairs a
        // reference with its target URL row.
        if (r.tested && u.type != 0 && u.type != 2)
            want.insert(r.url + "|" + whole(r.page) + "|" + whole(r.target) + "|" + std::to_string(r.count) +
                        "|" + u.code);
    }
    for (const Warning& w : warnings_)
        if (w.tested)
            want.insert(w.url + "|" + whole(w.page) + "| |" + std::to_string(w.count) + "|" + w.code);

    // Guards against a generator change leaving too few rows for the comparison to mean much.
    ASSERT_GT(want.size(), 60u);
    q.SetDatabaseName("Links");
    q.SQL().Clear();
    q.SQL().Add(sql);
    q.Open();
    std::multiset<std::string> got;
    // Starts as an unset variant; a null PageURL also leaves page unset, so such rows are compared
    // as unset values.
    TZDBVariant previous;
    for (q.First(); !q.Eof(); q.Next()) {
        got.insert(q.FieldByName("RefURL").AsString() + "|" + q.FieldByName("PageURL").AsString() + "|" +
                   q.FieldByName("FullRefURL").AsString() + "|" + q.FieldByName("RefCount").AsString() + "|" +
                   q.FieldByName("ResultCode").AsString());
        TZDBVariant page;
        if (!q.FieldByName("PageURL").IsNull()) page.SetAsString(q.FieldByName("PageURL").AsString());
        // Order is checked row by row here because the multiset comparison below ignores order.
        EXPECT_NE(page.Compare(previous, false, false, false), 1) << "rows out of page order";
        previous = std::move(page);
    }
    EXPECT_EQ(got, want);
    // RecordCount must equal the number of expected rows, not just the set of keys read.
    EXPECT_EQ(q.RecordCount(), int64_t(want.size()));
}

TEST_F(AppQueriesTest, ErrorCodesAndImageLookupsAgreeWithTheRows) {
    TZDBQuery q;
    q.SetDatabaseName("Links");
    // Both halves skip types 0 and 1, whose codes and messages are empty.
    q.SQL().Add(
        "select distinct ResultCode, ResultType, ResultMsg from URLs where ResultType <> 0 and ResultType "
        "<> 1 union select distinct ResultCode, ResultType, ResultMsg from MiscErr where ResultType <> 0 "
        "and ResultType <> 1 order by ResultCode");
    q.Open();
    std::set<std::string> got, want;
    // insert reports false for a repeated key, so the test also checks that the distinct union
    // yields each code, type and message once.
    for (q.First(); !q.Eof(); q.Next())
        EXPECT_TRUE(got.insert(q.FieldByName("ResultCode").AsString() + "|" +
                               std::to_string(q.FieldByName("ResultType").AsInteger()) + "|" +
                               q.FieldByName("ResultMsg").AsString())
                        .second);
    // The set collapses repeated triples as the query's distinct does.
    for (const Url& u : urls_)
        if (u.type != 0 && u.type != 1) want.insert(u.code + "|" + std::to_string(u.type) + "|" + u.msg);
    // Warnings are only of types 4 and 6, so none needs the type filter.
    for (const Warning& w : warnings_)
        want.insert(w.code + "|" + std::to_string(w.type) + "|" + w.msg);
    EXPECT_EQ(got, want);
    q.Close();

    // The per-reference lookup of a page's images.
    for (int link : {4, 5, 8}) {
        q.SQL().Clear();
        q.SQL().Add("select Host, IP, Port, Path1, Path2, Path3, Path4, Path5, File, DocSize from URLs where "
                    "URLLink = " +
                    std::to_string(link) + " and DocType like \"image%\"");
        q.Open();
        const Url& u = UrlOf(link);
        // The result must be empty exactly when the row's DocType does not start with "image".
        ASSERT_EQ(q.Eof(), u.docType.rfind("image", 0) != 0) << link;
        if (!q.Eof()) {
            // IP is never written, so the concatenation is compared with the host alone.
            EXPECT_EQ(q.FieldByName("Host").AsString() + q.FieldByName("IP").AsString(), u.host);
            EXPECT_EQ(q.FieldByName("File").AsString(), u.file);
            EXPECT_EQ(q.FieldByName("DocSize").AsInteger(), u.docSize);
        }
        q.Close();
    }
}

} // namespace
} // namespace zdbtest
