// Result report sets produced from a fixture run holding every result type.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <tuple>

#include "engine/globals.h"
#include "engine/msgs.h"
#include "engine/tests/support/memreportreaders.h"
#include "ui/reports/reportsmodule.h"
#include "ui/reports/tests/support/filled_database.h"
#include "ui/reports/tests/support/report_test_support.h"
#include "ui/reports/tests/support/result_model.h"

namespace ot {
namespace {

using test::FileLines;
using test::FolderFiles;
using test::ReadFile;
using test::ReportFolder;
using namespace test::results;

// ---------------------------------------------------------------------------------------

class ResultReportsTest : public ::testing::Test {
protected:
    // Each test starts from one HTML set with all types together, sorted by result code, and
    // without multiple sets. The values set here reappear verbatim in the summary page the tests
    // check.
    void SetUp() override {
        cfg.Title = "Fixture Site";
        cfg.HTMLReports = true;
        cfg.ReportsDir = folder.reports.string();
        cfg.SortBy = SortByKind::Result;
        cfg.Groups = GroupsKind::Together;
        cfg.MultipleReports = false;
        // The second starting URL carries tab-separated extra fields. The summary test expects its
        // last field shown as asterisks and checks that its text appears in no written file.
        cfg.StartURLs = {"http://site.test/", "http://site.test/members/\tjoe\tc2VjcmV0"};
        cfg.SkipURLs = {"http://site.test/private/*"};
        cfg.MaxConnections = 4;
        cfg.SpeedLimit = "60";
        // SetElapsed(1, 5, 9) is shown in the summary as "1:05:09".
        cfg.SetElapsed(1, 5, 9);
        // Each counter is printed in the summary: for example Checked 33 gives "Total links
        // checked: 33" and Unique 40 gives "40 Unique URLs".
        const std::pair<RunCounter, int> counters[] = {
            {RunCounter::Left, 0},    {RunCounter::Checked, 33}, {RunCounter::Unique, 40},
            {RunCounter::Skipped, 5}, {RunCounter::Good, 9},     {RunCounter::Redirects, 3},
            {RunCounter::Broken, 10}, {RunCounter::Cant, 3},     {RunCounter::Warnings, 5}};
        for (const auto& [c, v] : counters)
            cfg.SetCounter(c, v);
        fixture = BaseFixture();
    }
    void TearDown() override {
        // CustomSelections live in the globals, not in the fixture, so a custom-mode test would
        // leave them set for the next test without this.
        ModifyGlobals([](GlobalSettings& g) { g.CustomSelections.clear(); });
    }

    void Produce(ReportState& state) {
        // Each call builds a new module, so only ReportState and the files in the folder carry
        // over between productions, for example the set number. The readers come from the test
        // database file when filled is set, otherwise from the in-memory fixture with statements
        // logged.
        TReportsModule m(state,
                         filled ? filled->db.ReportReaders() : MemoryReportReaders::Factory(fixture, &log),
                         &display);
        m.TemplatesDir = folder.templates.string();
        // The fixed clock makes the "Prepared" timestamps in the expected lines match.
        m.Clock = ReportFolder::FixedClock;
        m.LoadOptionsFromConfig(cfg);
        // The choice is applied after the configuration's options, so it overrides them.
        if (choice) m.SetResultReportOptions(*choice);
        m.ProduceReports();
        readFailed = m.ReadFailed();
    }
    void Produce() { Produce(state); }

    // Every expected folder listing is the given page names plus each image in test::kImages.
    std::set<std::string> Files(std::initializer_list<std::string> pages) {
        std::set<std::string> names(pages);
        for (const char* image : test::kImages)
            names.insert(image);
        return names;
    }

    // Every page of the set is well formed and its relative links resolve.
    void CheckPages() {
        for (const auto& name : FolderFiles(folder.reports)) {
            // The length guard keeps substr from being called with a start position past the end
            // of a short name.
            if (name.size() < 5 || name.substr(name.size() - 5) != ".html") continue;
            const auto path = folder.reports / name;
            // index.html is checked with the extra set {"center"} passed to WellFormed, and every
            // other page with an empty set.
            EXPECT_TRUE(test::WellFormed(ReadFile(path), name == "index.html"
                                                             ? std::set<std::string>{"center"}
                                                             : std::set<std::string>{}))
                << name;
            EXPECT_TRUE(test::LinksResolve(path)) << name;
        }
    }

    ReportFolder folder;
    TCFGDataModule cfg;
    ReportFixture fixture;
    std::vector<std::string> log;
    HeadlessRunDisplay display;
    RecordingMessageSink messages;
    // sink is declared after messages, so it is destroyed first and never points at a destroyed
    // sink.
    ScopedMessageSink sink{&messages};
    // One state serves all productions of a test, so set numbering continues from one Produce call
    // to the next.
    ReportState state;
    std::optional<ResultReportChoice> choice;
    bool readFailed = false;
    // The fixture run in a test database file, read by the file's readers when set.
    std::unique_ptr<FilledDatabase> filled;
};

// The tests whose fixture run is the model alone, over the in-memory readers and over a
// test database file holding the same run.
class ResultReportsOverTables : public ResultReportsTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ResultReportsTest::SetUp();
        // With the parameter true, the reports are read from a test database file holding the same
        // run. With it false, they are read from the in-memory fixture.
        if (GetParam()) filled = std::make_unique<FilledDatabase>();
    }
    void TearDown() override {
        // The database file goes before the base teardown runs.
        filled.reset();
        ResultReportsTest::TearDown();
    }
};

TEST_P(ResultReportsOverTables, TogetherSortedByResultCode) {
    // RegisterAll registers in the fixture each statement and its rows or count as the model
    // computes them for the query.
    RegisterAll(fixture, Query{});
    Produce();
    // The streamed text is evaluated only when the assertion fails, so Entries()[0] is read only
    // when an entry exists.
    ASSERT_TRUE(messages.Entries().empty()) << messages.Entries()[0].text;
    EXPECT_FALSE(readFailed);
    EXPECT_EQ(FolderFiles(folder.reports), Files({"index.html", "index01.html", "all01.html"}));

    const auto all = FileLines(folder.reports / "all01.html");
    EXPECT_EQ(all[2], "<title>OrbisTarnel Link Test/Fixture Site - All Types Together - Sorted by "
                      "ResultCode</title></head>");
    EXPECT_EQ(all[11], "<a href=\"index01.html\">[Summary]</a> [Detail]");
    EXPECT_EQ(all[13],
              "<center><b>This report contains " + std::to_string(Total(Query{})) + " items</b></center>");
    // The stated item count (31) differs from the number of listed result lines (26).
    EXPECT_EQ(Total(Query{}), 31);
    EXPECT_EQ(ResultLines(folder.reports / "all01.html"), Expected(Query{}));
    EXPECT_EQ(Expected(Query{}).size(), 26u); // every row but the good ones
    EXPECT_EQ(all.back(), "</html>");

    // The summary page, line by line after the header.
    const auto summary = FileLines(folder.reports / "index01.html");
    // Drops the 13 header lines and the last 5 footer lines, leaving the summary body.
    const std::vector<std::string> body(summary.begin() + 13, summary.end() - 5);
    const std::vector<std::string> expected = {
        "<!-- **OrbisTarnel** - Title: Fixture Site -->",
        "<!-- **OrbisTarnel** - Prepared: 3/7/2026 2:05:09 PM -->",
        "<!-- **OrbisTarnel** - Grouping: All Types Together - Sorted by ResultCode -->",
        "<center>",
        "<b>Test started:</b> 3/7/2026 1:00:00 PM<br>",
        "<b>Test finished:</b> 3/7/2026 2:00:00 PM<br>",
        "<b>Elapsed Time (h:mm:ss): </b>1:05:09<br>",
        "</center>",
        "<b>Settings</b><dl>",
        "<dd>Threads: 4",
        "<dd>Connect Wait Timeout: 30",
        "<dd>Response Wait Timeout: 30",
        "<dd>Number of tries testing a URL: 3",
        "<dd>Speed limit set to 60 requests per minute",
        "<dd>Set to observe &quot;robots.txt&quot; file rules",
        "</dl>",
        "<b>Starting URLs</b><dl>",
        "<dd>http://site.test/",
        "<dd>http://site.test/members/\tjoe\t********",
        "</dl>",
        "<b>Skipped URLs</b><dl>",
        "<dd>http://site.test/private/*",
        "</dl>",
        "<b>Total links checked: 33</b><dl>",
        "<dd>9 good links",
        "<dd>5 skipped links",
        "<dd>10 broken links",
        "<dd>3 links this program couldn't check",
        "</dl>",
        "<i>There are 5 warning messages</i><br><br>",
        "40 Unique URLs<br><br>",
        "The site contains 3 HTML pages<br>",
    };
    EXPECT_EQ(body, expected);
    // On its own page the summary is plain text between the Index and Detail links.
    EXPECT_EQ(summary[11],
              "<a href=\"index.html\">[Index]</a> [Summary] <a href=\"all01.html\">[Detail]</a>");
    EXPECT_EQ(summary[summary.size() - 3],
              "<p align=right><font size=-1><b>Prepared: </b>Saturday, March 7, 2026 2:05:09 PM</font></p>");
    // The password never reaches a report.
    for (const auto& name : FolderFiles(folder.reports))
        EXPECT_EQ(ReadFile(folder.reports / name).find("c2VjcmV0"), std::string::npos) << name;

    const auto index = FileLines(folder.reports / "index.html");
    EXPECT_EQ(index[15],
              "<tr><td align=center>3/7/2026 2:05:09 PM</td><td align=center><a href=\"index01.html\">"
              "Fixture Site</a></td><td>All Types Together - Sorted by ResultCode</td></tr>");
    CheckPages();
    // After production the status panel is empty and the hourglass is off.
    EXPECT_EQ(display.StatusPanel(0), "");
    EXPECT_FALSE(display.Hourglass());
}

TEST_P(ResultReportsOverTables, DetailRowsShowEveryItem) {
    RegisterAll(fixture, Query{});
    Produce();
    const auto all = FileLines(folder.reports / "all01.html");
    // A broken link with every item, one read through the base, and a warning.
    auto at = std::find(all.begin(), all.end(),
                        "<ul><li><input type=\"checkbox\"> Broken link: <i>  404 Not Found</i> "
                        "<b>(occurs 3 times)</b>");
    // ASSERT stops the test before neighbours of end() are dereferenced.
    ASSERT_NE(at, all.end());
    // The line before the first item is the page heading: the page URL as a link, then the page
    // title.
    EXPECT_EQ(*(at - 1), "<b><a href=\"http://site.test/\">http://site.test/</a> Home</b>");
    EXPECT_EQ(*(at + 1), "<ul><li>Reference type: <i>A HREF</i>");
    EXPECT_EQ(*(at + 2), "<li>Reference as contained in page: <i>gone.html</i>");
    EXPECT_EQ(*(at + 3), "<li>Link description/Alt tag: <i>Link to gone.html</i>");
    EXPECT_EQ(*(at + 4), "<li>Expanded to full URL: <a "
                         "href=\"http://site.test/gone.html\"><i>http://site.test/gone.html</a></i>");
    EXPECT_EQ(*(at + 5), "</ul></ul>");
    // A row read through the base gets "(from base)" inside the italic URL text.
    EXPECT_TRUE(Has(all, "<li>Expanded to full URL: <a href=\"http://site.test/gone3.html\"><i>"
                         "http://site.test/gone3.html</a> (from base)</i>"));
    at = std::find(all.begin(), all.end(),
                   "<ul><li><input type=\"checkbox\"> Warning message: <i> 3002 End of document "
                   "without finding end of tag</i>");
    ASSERT_NE(at, all.end());
    EXPECT_EQ(*(at + 1), "<ul><li>Reference type: <i>TAG</i>");
    EXPECT_EQ(*(at + 2), "</ul></ul>");
    // Crawled text is shown, never interpreted.
    EXPECT_TRUE(Has(all, "<b><a href=\"http://site.test/a/page.html\">http://site.test/a/page.html</a> "
                         "A &lt;page&gt; &amp; &quot;more&quot;</b>"));
    EXPECT_TRUE(
        Has(all, "<li>Reference as contained in page: <i>&lt;script&gt;alert(1)&lt;/script&gt;&quot;</i>"));
    EXPECT_TRUE(
        Has(all, "<li>Link description/Alt tag: <i>&lt;b onclick=&quot;x()&quot;&gt;desc&lt;/b&gt;</i>"));
    // The href keeps %22 as percent-encoding, while the text shows the decoded quote as &quot;,
    // and the & is escaped in both.
    EXPECT_TRUE(Has(all, "<li>Expanded to full URL: <a href=\"http://site.test/q?a=1&amp;b=%222%22\"><i>"
                         "http://site.test/q?a=1&amp;b=&quot;2&quot;</a></i>"));
    // Headings are written once per run of rows from the same page.
    int headings = 0;
    std::string last;
    // Neighbouring headings are compared, so a heading written twice in a row fails. More than 3
    // headings shows that rows of several pages were listed.
    for (const auto& line : all)
        if (line.rfind("<b><a href=", 0) == 0) {
            EXPECT_NE(line, last);
            last = line;
            ++headings;
        }
    EXPECT_GT(headings, 3);
}

// A detail page of the together set, sorted by result code, from rows given as the
// reader delivers them.
class DetailRowsTest : public ResultReportsTest {
protected:
    std::vector<std::string> DetailPage(const std::vector<ReportRecordSource>& rows) {
        // Registers the two count statements so the total equals the sum of the rows' RefCount,
        // with the MiscErr total at zero. It then registers the detail statement to return the
        // rows exactly as given, produces, and returns all01.html.
        const Query q;
        int64_t total = 0;
        for (const auto& r : rows)
            total += r.RefCount;
        // Where(q) appends the same filter clause the module builds for the query, so each key
        // matches the text of the statement the module runs.
        fixture.Counts["select sum(Site.RefCount) as MyCount from URLs inner join Site on URLs.URLLink = "
                       "Site.RefURLLink" +
                       Where(q)] = total;
        fixture.Counts["select sum(RefCount) as MyCount from MiscErr" + Where(q)] = 0;
        fixture.Records[DetailSQL(q)] = rows;
        Produce();
        EXPECT_TRUE(messages.Entries().empty());
        CheckPages(); // every link target a web URL or a page of the set
        return FileLines(folder.reports / "all01.html");
    }
    // A broken-link row on the page kPages[page], whose reference and full URL are both fullURL.
    // kPages.at throws for a page number the table lacks.
    static ReportRecordSource Row(int64_t page, std::string fullURL, std::string code = "  404",
                                  std::string desc = "") {
        ReportRecordSource r;
        r.URLLink = page;
        r.PageURL = kPages.at(page).first;
        r.RefType = "<A HREF";
        r.RefURL = fullURL;
        r.RefDesc = std::move(desc);
        r.FullRefURL = std::move(fullURL);
        r.ResultCode = std::move(code);
        r.ResultMsg = "Not Found";
        r.ResultType = 4;
        return r;
    }
};

TEST_F(DetailRowsTest, OnlyWebURLsBecomeLinks) {
    // The checks show javascript, data and mailto URLs as plain text, and http and https URLs, in
    // any letter case, as links.
    const std::vector<std::string> urls = {
        "javascript:alert(1)", "JavaScript:alert(2)", "data:text/html,<script>x()</script>",
        "vbscript:msgbox",     "mailto:me@site.test", "ftp://site.test/f",
        "HTTPS://site.test/s", "http://site.test/h"};
    std::vector<ReportRecordSource> rows;
    for (const auto& u : urls)
        rows.push_back(Row(1, u));
    const auto page = DetailPage(rows);
    // No href anywhere begins with "javascript".
    for (const auto& line : page)
        EXPECT_EQ(line.find("href=\"javascript"), std::string::npos) << line;
    EXPECT_TRUE(Has(page, "<li>Expanded to full URL: <i>javascript:alert(1)</i>"));
    EXPECT_TRUE(
        Has(page, "<li>Expanded to full URL: <i>data:text/html,&lt;script&gt;x()&lt;/script&gt;</i>"));
    EXPECT_TRUE(Has(page, "<li>Expanded to full URL: <i>mailto:me@site.test</i>"));
    EXPECT_TRUE(Has(
        page, "<li>Expanded to full URL: <a href=\"HTTPS://site.test/s\"><i>HTTPS://site.test/s</a></i>"));
    EXPECT_TRUE(
        Has(page, "<li>Expanded to full URL: <a href=\"http://site.test/h\"><i>http://site.test/h</a></i>"));

    // A page of the run whose URL is of another scheme is named, not linked.
    ReportRecordSource odd = Row(1, "http://site.test/x");
    // A heading whose page URL has another scheme is plain bold text, with no link.
    odd.PageURL = "javascript:void(0)";
    // Clears the first call's rows. Because MultipleReports is false, the second production
    // replaces all01.html.
    fixture.Records.clear();
    EXPECT_TRUE(Has(DetailPage({odd}), "<b>javascript:void(0) Home</b>"));
}

// A link's target is its URL percent-encoded as browsers encode it (path, query and
// fragment each its own way, an existing %XX as it is); its text is the URL as stored.
TEST_F(DetailRowsTest, LinksArePercentEncodedAsBrowsersEncodeThem) {
    // Spaces become %20 in the path, query and fragment, and the quotes in the query become %27.
    // The & stays a separator and is written as &amp; in both href and text.
    const auto page = DetailPage({Row(1, "http://site.test/with space.html?q=a b&c='d'#s t"),
                                  Row(1, "http://site.test/%22q%22/<i>{x}.html")});
    EXPECT_TRUE(Has(page,
                    "<li>Expanded to full URL: <a href=\"http://site.test/with%20space.html?"
                    "q=a%20b&amp;c=%27d%27#s%20t\"><i>http://site.test/with space.html?q=a b&amp;c='d'#s "
                    "t</a></i>"));
    // The existing %22 stays as it is, while <, >, { and } in the path are encoded. In the text
    // only < and > are escaped.
    EXPECT_TRUE(Has(page,
                    "<li>Expanded to full URL: <a href=\"http://site.test/%22q%22/%3Ci%3E%7Bx%7D.html\">"
                    "<i>http://site.test/%22q%22/&lt;i&gt;{x}.html</a></i>"));
}

// A browser reads a "\" before the query as a "/", and would follow a link to another host
// or page than the run read; the link's target has it as "%5C" there (the text keeps it).
TEST_F(DetailRowsTest, BackslashesLeadWhereTheRunReadTheURL) {
    // A backslash in the host or path becomes %5C. In the query and fragment it is kept, and the
    // fourth case, a backslash only in the fragment, keeps the URL unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"http://other.test\\@site.test/u.html", "http://other.test%5C@site.test/u.html"},
        {"http://site.test:80\\x.html", "http://site.test:80%5Cx.html"},
        {"http://site.test/a\\b.html?q=c\\d#e\\f", "http://site.test/a%5Cb.html?q=c\\d#e\\f"},
        {"http://site.test/a.html#\\x", "http://site.test/a.html#\\x"},
    };
    std::vector<ReportRecordSource> rows;
    for (const auto& [url, target] : cases)
        rows.push_back(Row(1, url));
    const auto page = DetailPage(rows);
    for (const auto& [url, target] : cases)
        EXPECT_TRUE(Has(page, "<li>Expanded to full URL: <a href=\"" + target + "\"><i>" + url + "</a></i>"))
            << url;
    // The heading's link to a page is written the same way.
    ReportRecordSource odd = Row(1, "http://site.test/x");
    // A page URL with a backslash before its path, shown in the heading.
    odd.PageURL = "http://other.test\\@site.test/";
    fixture.Records.clear();
    EXPECT_TRUE(
        Has(DetailPage({odd}),
            "<b><a href=\"http://other.test%5C@site.test/\">http://other.test\\@site.test/</a> Home</b>"));
}

TEST_F(DetailRowsTest, TextOutsideASCIIIsWrittenAsNumericReferences) {
    // Page texts are stored as UTF-8 with their character references resolved; a byte that
    // is not UTF-8 (text stored by an older version) is a Windows-1252 character.
    cfg.Title = "R\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC";
    // The stored "&amp;" is text and is escaped again to "&amp;amp;". A four-byte sequence becomes
    // one reference, and the bytes \x93 and \x94 come out as &#8220; and &#8221;.
    fixture.PageTitles[2] =
        "Caf\xC3\xA9 &amp; \xE2\x80\x9Cquoted\xE2\x80\x9D \xE4\xB8\xAD \xF0\x9F\x98\x80 \x93old\x94";
    ReportRecordSource encoded =
        Row(2, "http://site.test/t/caf%C3%A9.html", "  404", "D\xC3\xA9j\xC3\xA0 vu");
    encoded.RefURL = "/t/caf\xC3\xA9.html";
    // Raw UTF-8 in a URL is percent-encoded in the href and written as numeric references in the
    // text: "na\xC3\xAFve" gives "na%C3%AFve" and "na&#239;ve".
    const ReportRecordSource raw = Row(1, "http://site.test/t/na\xC3\xAFve.html?q=\xC3\xA9");
    const auto page = DetailPage({encoded, raw});
    EXPECT_TRUE(Has(page,
                    "<b><a href=\"http://site.test/a/page.html\">http://site.test/a/page.html</a> "
                    "Caf&#233; &amp;amp; &#8220;quoted&#8221; &#20013; &#128512; &#8220;old&#8221;</b>"));
    EXPECT_TRUE(Has(page, "<li>Reference as contained in page: <i>/t/caf&#233;.html</i>"));
    EXPECT_TRUE(Has(page, "<li>Link description/Alt tag: <i>D&#233;j&#224; vu</i>"));
    EXPECT_TRUE(Has(page, "<li>Expanded to full URL: <a href=\"http://site.test/t/caf%C3%A9.html\"><i>"
                          "http://site.test/t/caf%C3%A9.html</a></i>"));
    // A link is a percent-encoded UTF-8 URL, whatever form it was stored in.
    EXPECT_TRUE(Has(page,
                    "<li>Expanded to full URL: <a href=\"http://site.test/t/na%C3%AFve.html?q=%C3%A9\"><i>"
                    "http://site.test/t/na&#239;ve.html?q=&#233;</a></i>"));
    // Every byte of every written file is below 0x80.
    for (const auto& name : FolderFiles(folder.reports)) {
        const std::string text = ReadFile(folder.reports / name);
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return uint8_t(c) < 0x80; })) << name;
    }
    // The set's title comes back as it was given.
    std::string title, grouping, prepared;
    // ReadReportComments gives the title back as the original UTF-8 text, not as its references.
    ReadReportComments((folder.reports / "index01.html").string(), title, grouping, prepared);
    EXPECT_EQ(title, cfg.Title);
    EXPECT_TRUE(
        Has(FileLines(folder.reports / "index.html"),
            "<tr><td align=center>3/7/2026 2:05:09 PM</td><td align=center><a href=\"index01.html\">"
            "R&#233;sum&#233; &#8364;</a></td><td>All Types Together - Sorted by ResultCode</td></tr>"));
}

// A crawled page's character references to control characters ("&#1;", "&#127;") stay in
// the titles, descriptions and references stored from it; a report shows each as the
// replacement character, never as a raw byte or a reference to a control character.
TEST_F(DetailRowsTest, ControlCharactersAreWrittenAsTheReplacementCharacter) {
    using namespace std::string_literals;
    // The s suffix makes a std::string that keeps the embedded \0. The tab stays a raw tab, and
    // \xC2\x85, a C1 control, becomes a replacement reference.
    fixture.PageTitles[2] = "T\x7Fi\x01t\0le \xC2\x85 tab\there"s;
    // The escape byte is replaced, and the "[31m" after it stays as text.
    ReportRecordSource row = Row(2, "http://site.test/ent%01x.html", "  404", "d\x1B[31me\x7Fsc");
    row.RefURL = "/ent\x01x.html";
    // The literal is split so that "F" is not read as a further hex digit of the \x02 escape.
    row.ResultMsg = "Not\x02"
                    "Found";
    const auto page = DetailPage({row});
    EXPECT_TRUE(Has(page, "<b><a href=\"http://site.test/a/page.html\">http://site.test/a/page.html</a> "
                          "T&#65533;i&#65533;t&#65533;le &#65533; tab\there</b>"));
    EXPECT_TRUE(Has(page, "<ul><li><input type=\"checkbox\"> Broken link: <i>  404 Not&#65533;Found</i>"));
    EXPECT_TRUE(Has(page, "<li>Reference as contained in page: <i>/ent&#65533;x.html</i>"));
    EXPECT_TRUE(Has(page, "<li>Link description/Alt tag: <i>d&#65533;[31me&#65533;sc</i>"));
    for (const auto& name : FolderFiles(folder.reports)) {
        const std::string text = ReadFile(folder.reports / name);
        // No byte below 0x20 other than tab, CR and LF, and none at or above 0x7F, appears in any
        // file.
        EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) {
            return (uint8_t(c) < 0x20 && c != '\t' && c != '\r' && c != '\n') || uint8_t(c) >= 0x7F;
        })) << name;
    }
    // \0, \x1F, \x7F and \xC2\x9F each become &#65533;, and \xC2\xA0 becomes &#160;. The lone \x81
    // becomes &#65533;, while the lone \x80 becomes &#8364;.
    EXPECT_EQ(NumericReferences("a\0b\x1F\x7F\xC2\x9F\xC2\xA0\x81\x80"s),
              "a&#65533;b&#65533;&#65533;&#65533;&#160;&#65533;&#8364;");
}

TEST_F(DetailRowsTest, EveryRowIsListedWhateverTheFirstHolds) {
    // The starting URLs' rows have no page: as first row they end nothing.
    ReportRecordSource start = Row(1, "http://site.test/nothere.html");
    // URLLink 0 with an empty PageURL is a starting URL's row, listed under the "Starting URLs"
    // heading.
    start.URLLink = 0;
    start.PageURL = "";
    start.RefType = "Start URL";
    start.RefDesc = "Starting URL";
    ReportRecordSource anchored = Row(1, "http://site.test/x.html");
    anchored.PageURL = "http://site.test/#top"; // the page was read through a URL with a name part
    const auto page = DetailPage({start, start, anchored, Row(3, "http://site.test/y.html")});
    // Both starting rows are listed, together with the anchored row and the row of page 3.
    EXPECT_EQ(ResultLines(folder.reports / "all01.html").size(), 4u);
    std::vector<std::string> headings;
    for (const auto& line : page)
        if (line.rfind("<b>", 0) == 0 && line.find("This report") == std::string::npos)
            headings.push_back(line);
    // The anchored row comes under the Home heading, shown without its "#top".
    EXPECT_EQ(headings,
              (std::vector<std::string>{"<b>Starting URLs</b>",
                                        "<b><a href=\"http://site.test/\">http://site.test/</a> Home</b>",
                                        "<b><a href=\"http://site.test/b/\">http://site.test/b/</a> B</b>"}));
}

TEST_F(ResultReportsTest, EachGroupPageListsItsOwnRows) {
    // The broken page's statement starts with a starting URL's row; the skipped page's
    // statement is its own, never the rest of the broken one.
    cfg.Groups = GroupsKind::Separate;
    ReportRecordSource start;
    start.ResultCode = "  404";
    start.ResultMsg = "Not Found";
    start.ResultType = 4;
    start.RefType = "Start URL";
    start.RefURL = start.FullRefURL = "http://site.test/nothere.html";
    ReportRecordSource broken = start;
    broken.URLLink = 1;
    broken.PageURL = kPages.at(1).first;
    broken.RefURL = "gone.html";
    broken.FullRefURL = "http://site.test/gone.html";
    ReportRecordSource skipped = broken;
    skipped.ResultCode = " 2006";
    skipped.ResultType = 3;
    skipped.RefURL = skipped.FullRefURL = "http://site.test/private/";
    for (int type : {3, 4, 5, 6, 7}) {
        Query g;
        g.together = false;
        g.groupType = type;
        // The totals are 2 for broken and 1 for skipped, and 0 for the other types.
        fixture.Counts["select sum(Site.RefCount) as MyCount from URLs inner join Site on URLs.URLLink = "
                       "Site.RefURLLink" +
                       Where(g)] = type == 4   ? 2
                                   : type == 3 ? 1
                                               : 0;
        fixture.Counts["select sum(RefCount) as MyCount from MiscErr" + Where(g)] = 0;
        fixture.Records[DetailSQL(g)] = type == 4   ? std::vector<ReportRecordSource>{start, broken}
                                        : type == 3 ? std::vector<ReportRecordSource>{skipped}
                                                    : std::vector<ReportRecordSource>{};
    }
    Produce();
    ASSERT_TRUE(messages.Entries().empty()) << messages.Entries()[0].text;
    // Takes the text between "<i>" and "</a>" of each full-URL line, which is the stored URL as
    // written.
    auto fullURLs = [&](const char* name) {
        std::vector<std::string> urls;
        for (const auto& line : FileLines(folder.reports / name))
            if (line.rfind("<li>Expanded to full URL: ", 0) == 0)
                urls.push_back(line.substr(line.find("<i>") + 3, line.find("</a>") - line.find("<i>") - 3));
        return urls;
    };
    EXPECT_EQ(fullURLs("broke01.html"),
              (std::vector<std::string>{"http://site.test/nothere.html", "http://site.test/gone.html"}));
    EXPECT_EQ(fullURLs("skip01.html"), (std::vector<std::string>{"http://site.test/private/"}));
    CheckPages();
}

TEST_F(DetailRowsTest, ResultCodesComeInNumericOrder) {
    // Text order, as a reader sorting the codes as text gives them.
    const auto page =
        DetailPage({Row(1, "http://site.test/a", "  404"), Row(2, "http://site.test/b", " 2001"),
                    Row(1, "http://site.test/c", "1004"), Row(3, "http://site.test/d", "10061"),
                    Row(2, "http://site.test/e", " 2001"), Row(1, "http://site.test/f", "301")});
    // Each URL ends in its own letter, so the character before "</a>" names the row. The order f,
    // a, c, b, e, d is 301, 404, 1004, 2001, 2001, 10061, and the two 2001 rows keep the reader's
    // order.
    std::vector<std::string> order;
    for (const auto& line : page)
        if (line.rfind("<li>Expanded to full URL: ", 0) == 0)
            order.push_back(line.substr(line.find("</a>") - 1, 1));
    EXPECT_EQ(order, (std::vector<std::string>{"f", "a", "c", "b", "e", "d"}));
}

TEST_P(ResultReportsOverTables, SeparateSortedByPage) {
    cfg.Groups = GroupsKind::Separate;
    cfg.SortBy = SortByKind::Page;
    Query q;
    // sort 0 is the model query matching SortByKind::Page here, as sort 1 matches Reference in the
    // next test.
    q.sort = 0;
    RegisterAll(fixture, q);
    Produce();
    ASSERT_TRUE(messages.Entries().empty()) << messages.Entries()[0].text;
    // Good links never get a page outside custom mode.
    EXPECT_EQ(FolderFiles(folder.reports), Files({"index.html", "index01.html", "broke01.html", "skip01.html",
                                                  "cant01.html", "warn01.html", "redirect01.html"}));
    // Each group page and the group type whose rows it lists.
    const std::pair<const char*, int> pages[] = {{"broke01.html", 4},
                                                 {"skip01.html", 3},
                                                 {"cant01.html", 5},
                                                 {"warn01.html", 6},
                                                 {"redirect01.html", 7}};
    for (const auto& [name, type] : pages) {
        Query g = q;
        g.together = false;
        g.groupType = type;
        EXPECT_EQ(ResultLines(folder.reports / name), Expected(g)) << name;
        EXPECT_EQ(FileLines(folder.reports / name)[13],
                  "<center><b>This report contains " + std::to_string(Total(g)) + " items</b></center>");
    }
    EXPECT_EQ(
        FileLines(folder.reports / "skip01.html")[2],
        "<title>OrbisTarnel Link Test/Fixture Site - Skipped Links - Sorted by Page URL</title></head>");
    // The warnings page links to every other page and shows its own name as plain text. Each entry
    // ends with a space.
    EXPECT_EQ(FileLines(folder.reports / "warn01.html")[11],
              "<a href=\"index01.html\">[Summary]</a> <a href=\"broke01.html\">[Broken]</a> "
              "<a href=\"skip01.html\">[Skipped]</a> <a href=\"cant01.html\">[Can't Check]</a> [Warnings] "
              "<a href=\"redirect01.html\">[Redirects]</a> ");
    const auto summary = FileLines(folder.reports / "index01.html");
    EXPECT_TRUE(
        Has(summary,
            "<!-- **OrbisTarnel** - Grouping: Broken, Warnings, etc. separated - Sorted by Page URL -->"));
    // The summary notes the 3 redirects from the Redirects counter.
    EXPECT_TRUE(Has(summary, "<dd>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;(Includes 3 redirects)"));
    CheckPages();
}

TEST_P(ResultReportsOverTables, FiltersLeaveRowsOutOfPagesAndTotals) {
    cfg.Groups = GroupsKind::Separate;
    cfg.SortBy = SortByKind::Reference;
    cfg.NoSkippedRobots = true;
    cfg.NoBadHTML = true;
    cfg.NoCant = true;
    Query q;
    q.sort = 1;
    // The query flags mirror the configuration's filters, so the model leaves out the same rows
    // the module leaves out.
    q.noSkipRobots = q.noBadHTML = q.noCant = true;
    RegisterAll(fixture, q);
    Produce();
    ASSERT_TRUE(messages.Entries().empty()) << messages.Entries()[0].text;
    // Nothing can't-check is left: no page for it, no link to it.
    EXPECT_EQ(FolderFiles(folder.reports), Files({"index.html", "index01.html", "broke01.html", "skip01.html",
                                                  "warn01.html", "redirect01.html"}));
    for (const auto& name : FolderFiles(folder.reports)) {
        // The result codes of the filtered rows appear in no file, and no page links to the
        // missing can't-check page.
        const std::string text = ReadFile(folder.reports / name);
        EXPECT_EQ(text.find(" 2007 "), std::string::npos) << name;
        EXPECT_EQ(text.find(" 3004 "), std::string::npos) << name;
        EXPECT_EQ(text.find("cant01.html"), std::string::npos) << name;
    }
    Query skip = q;
    skip.together = false;
    skip.groupType = 3;
    EXPECT_EQ(Total(skip), 3);
    EXPECT_EQ(ResultLines(folder.reports / "skip01.html"), Expected(skip));
    // Sorted by reference, a page's heading comes again each time the page changes.
    Query broken = q;
    broken.together = false;
    broken.groupType = 4;
    std::vector<std::string> headings, expectedHeadings;
    for (const auto& line : FileLines(folder.reports / "broke01.html"))
        if (line.rfind("<b><a href=", 0) == 0) headings.push_back(line);
    // Selected gives the model's rows in report order. A heading is expected each time the page
    // changes from the previous row.
    for (const auto& r : Selected(broken)) {
        const auto& [url, title] = kPages.at(r.page);
        std::string h = "<b><a href=\"" + url + "\">" + url + "</a> " + EscapeHTML(title) + "</b>";
        if (expectedHeadings.empty() || expectedHeadings.back() != h) expectedHeadings.push_back(h);
    }
    EXPECT_EQ(headings, expectedHeadings);
    // More headings than pages shows that pages recur under this sort order.
    EXPECT_GT(headings.size(), kPages.size());
    const auto summary = FileLines(folder.reports / "index01.html");
    // The five lines before the five-line footer list the excluded kinds.
    const std::vector<std::string> tail(summary.end() - 5 - 5, summary.end() - 5);
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "<br><b>Detail reports exclude:</b><ul>", "<li>URLs this program can't check",
                        "<li>URLs excluded by \"robots.txt\" exclusions",
                        "<li>missing, misplaced, or incorrect HTML tag warnings", "</ul>"}));
    CheckPages();
}

TEST_F(ResultReportsTest, CustomSelectionSeparate) {
    // Each line is a code, a group word and a message. The group word places the code on a page:
    // Broken on broke01, Good on good01 and Warning on warn01.
    const std::vector<std::string> lines = {
        "  404  Broken       Not Found", "  500  Broken       Internal Server Error",
        "  200  Good         OK", " 3010  Warning      HREF does not contain anything."};
    ModifyGlobals([&](GlobalSettings& g) { g.CustomSelections = lines; });
    ResultReportChoice c;
    c.Title = "Fixture Site";
    c.Custom = true;
    c.Together = false;
    c.Separate = true;
    c.NoBadHTML = true; // ignored in custom mode
    c.Folder = folder.reports.string();
    choice = c;
    Query q;
    q.custom = true;
    RegisterAll(fixture, q, lines);
    Produce();
    ASSERT_TRUE(messages.Entries().empty()) << messages.Entries()[0].text;
    EXPECT_EQ(FolderFiles(folder.reports),
              Files({"index.html", "index01.html", "good01.html", "broke01.html", "warn01.html"}));
    Query broken;
    broken.custom = true;
    broken.together = false;
    // One broken page combines both Broken codes.
    broken.groupCodes = {"  404", "  500"};
    const auto brokeLines = ResultLines(folder.reports / "broke01.html");
    EXPECT_EQ(brokeLines, Expected(broken));
    EXPECT_EQ(brokeLines.size(), 7u);
    // Several codes of one group are joined with "or" in parentheses, and a single code uses a
    // plain equality.
    EXPECT_TRUE(Has(
        log, "select sum(RefCount) as MyCount from MiscErr where Tested = true and (ResultCode = \"  404\" "
             "or ResultCode = \"  500\")"));
    EXPECT_TRUE(Has(
        log, "select sum(RefCount) as MyCount from MiscErr where Tested = true and ResultCode = \"  200\""));
    EXPECT_EQ(FileLines(folder.reports / "good01.html")[2],
              "<title>OrbisTarnel Link Test/Fixture Site (Custom Selection) - Good Links - Sorted by "
              "ResultCode</title></head>");
    EXPECT_EQ(FileLines(folder.reports / "index01.html")[11],
              "<a href=\"index.html\">[Index]</a> [Summary] <a href=\"good01.html\">[Good]</a> "
              "<a href=\"broke01.html\">[Broken]</a> <a href=\"warn01.html\">[Warnings]</a> ");
    CheckPages();
}

// No code checked selects no row, whether the groups are separated or together.
TEST_F(ResultReportsTest, CustomSelectionWithNothingCheckedGivesTheSummaryOnly) {
    // Separate groups give a navigation line with a trailing space. Together gives a lowercase
    // "[index]" with none.
    const struct {
        bool separate;
        const char* navigation;
    } cases[] = {{true, "<a href=\"index.html\">[Index]</a> [Summary] "},
                 {false, "<a href=\"index.html\">[index]</a> [Summary]"}};
    // state and the folder carry over between the two cases. Because MultipleReports is false,
    // each production purges the folder first.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.separate ? "separate" : "together");
        ResultReportChoice c;
        c.Title = "Fixture Site";
        c.Custom = true;
        c.Together = !k.separate;
        c.Separate = k.separate;
        c.Folder = folder.reports.string();
        choice = c;
        // No selections are set in the globals, so no code is checked.
        Produce();
        ASSERT_TRUE(messages.Entries().empty()) << messages.Entries()[0].text;
        EXPECT_FALSE(readFailed);
        EXPECT_EQ(FolderFiles(folder.reports), Files({"index.html", "index01.html"}));
        EXPECT_EQ(FileLines(folder.reports / "index01.html")[11], k.navigation);
        CheckPages();
    }
}

TEST_P(ResultReportsOverTables, CustomSelectionTogether) {
    const std::vector<std::string> lines = {" 2007  Skipped      robots", "  302  Redirect     Found"};
    ModifyGlobals([&](GlobalSettings& g) { g.CustomSelections = lines; });
    ResultReportChoice c;
    c.Title = "Fixture Site";
    c.Custom = true;
    c.SortPage = true;
    c.SortResultCode = false;
    c.Folder = folder.reports.string();
    choice = c;
    Query q;
    q.custom = true;
    q.sort = 0;
    RegisterAll(fixture, q, lines);
    Produce();
    ASSERT_TRUE(messages.Entries().empty()) << messages.Entries()[0].text;
    EXPECT_EQ(FolderFiles(folder.reports), Files({"index.html", "index01.html", "all01.html"}));
    Query all = q;
    // baseCodes limits the model to the two selected codes, giving 4 lines.
    all.baseCodes = {" 2007", "  302"};
    EXPECT_EQ(ResultLines(folder.reports / "all01.html"), Expected(all));
    EXPECT_EQ(Expected(all).size(), 4u);
}

TEST_F(ResultReportsTest, EmptyTogetherSetHasNoDetailPage) {
    Query q;
    // Both totals are zero, so no detail page is written.
    fixture.Counts
        ["select sum(Site.RefCount) as MyCount from URLs inner join Site on URLs.URLLink = Site.RefURLLink" +
         Where(q)] = 0;
    fixture.Counts["select sum(RefCount) as MyCount from MiscErr" + Where(q)] = 0;
    Produce();
    ASSERT_TRUE(messages.Entries().empty()) << messages.Entries()[0].text;
    EXPECT_EQ(FolderFiles(folder.reports), Files({"index.html", "index01.html"}));
    // With no detail page, the navigation shows only Index and Summary.
    EXPECT_EQ(FileLines(folder.reports / "index01.html")[11], "<a href=\"index.html\">[index]</a> [Summary]");
}

// A title given over several lines stands on its comment line with blanks for its line
// breaks, and reads back, lists and renames as it stands there.
TEST_F(ResultReportsTest, TitleOverSeveralLinesKeepsItsCommentLineWhole) {
    const Query q;
    fixture.Counts
        ["select sum(Site.RefCount) as MyCount from URLs inner join Site on URLs.URLLink = Site.RefURLLink" +
         Where(q)] = 0;
    fixture.Counts["select sum(RefCount) as MyCount from MiscErr" + Where(q)] = 0;
    const struct {
        const char *title, *shown;
    } cases[] = {{"First\r\nSecond -->", "First  Second --&gt;"}, {"a\nb\rc", "a b c"}, {"\r\n", "  "}};
    for (const auto& c : cases) {
        cfg.Title = c.title;
        Produce();
        const std::filesystem::path set = folder.reports / "index01.html";
        const std::string comment = "<!-- **OrbisTarnel** - Title: " + std::string(c.shown) + " -->";
        EXPECT_TRUE(Has(FileLines(set), comment)) << c.shown;
        std::string title, grouping, prepared;
        ReadReportComments(set.string(), title, grouping, prepared);
        // The title read back is unescaped, and escaping it again gives the form on the comment
        // line.
        EXPECT_EQ(EscapeHTML(title), c.shown);
        EXPECT_EQ(grouping, "All Types Together - Sorted by ResultCode");
        EXPECT_TRUE(
            Has(FileLines(folder.reports / "index.html"),
                "<tr><td align=center>3/7/2026 2:05:09 PM</td><td align=center><a href=\"index01.html\">" +
                    std::string(c.shown) + "</a></td><td>" + grouping + "</td></tr>"));
        // A new title takes the place of the whole old one: no piece of it is left over.
        SetReportTitleComment(set.string(), "Renamed");
        const auto after = FileLines(set);
        const auto renamed =
            std::find(after.begin(), after.end(), "<!-- **OrbisTarnel** - Title: Renamed -->");
        ASSERT_LT(renamed + 1, after.end());
        // The line after the new title must be the Prepared comment, so no remaining piece of a
        // multiline title lies between them.
        EXPECT_EQ(renamed[1], "<!-- **OrbisTarnel** - Prepared: 3/7/2026 2:05:09 PM -->");
    }
}

TEST_P(ResultReportsOverTables, SetsAreNumberedOrPurged) {
    RegisterAll(fixture, Query{});
    // A stray page without the set's comments is listed in the index with empty cells.
    test::WriteLines(folder.reports / "index-old.html", {"<html><body>old</body></html>"});
    // With multiple sets, earlier sets stay and the next one is numbered 02.
    cfg.MultipleReports = true;
    Produce();
    cfg.Title = "Second & last";
    Produce();
    EXPECT_EQ(FolderFiles(folder.reports), Files({"index.html", "index-old.html", "index01.html",
                                                  "all01.html", "index02.html", "all02.html"}));
    auto index = FileLines(folder.reports / "index.html");
    EXPECT_TRUE(
        Has(index,
            "<tr><td align=center></td><td align=center><a href=\"index-old.html\"></a></td><td></td></tr>"));
    EXPECT_TRUE(Has(index,
                    "<tr><td align=center>3/7/2026 2:05:09 PM</td><td align=center><a href=\"index02.html\">"
                    "Second &amp; last</a></td><td>All Types Together - Sorted by ResultCode</td></tr>"));
    EXPECT_TRUE(Has(FileLines(folder.reports / "index02.html"),
                    "<!-- **OrbisTarnel** - Title: Second &amp; last -->"));
    CheckPages();

    // One set only: the folder is purged first, so the new set is 01 again.
    cfg.MultipleReports = false;
    Produce();
    EXPECT_EQ(FolderFiles(folder.reports), Files({"index.html", "index01.html", "all01.html"}));
    index = FileLines(folder.reports / "index.html");
    // Only one set link remains in the index.
    EXPECT_EQ(std::count_if(index.begin(), index.end(),
                            [](const std::string& l) {
                                return l.find("<td align=center><a href=\"index") != std::string::npos;
                            }),
              1);
}

// A set that cannot be written whole (here each write past the size of a summary page
// fails, as on a full disk, and a detail page is longer) raises and leaves nothing of itself:
// the earlier set and the index stay as they were, and the next production takes the number.
TEST_F(ResultReportsTest, ASetThatCannotBeWrittenWholeLeavesNothingOfItself) {
    RegisterAll(fixture, Query{});
    cfg.MultipleReports = true;
    cfg.Groups = GroupsKind::Separate;
    Produce();
    std::map<std::string, std::string> before;
    for (const auto& name : FolderFiles(folder.reports))
        before[name] = ReadFile(folder.reports / name);
    const size_t summary = before.at("index01.html").size();
    // The detail page must be longer than the summary, so the size limit lets the summary through
    // and fails the detail page.
    ASSERT_GT(before.at("broke01.html").size(), summary);
    {
        // The limit holds only within this scope: every write past the summary's size fails.
        const test::FileSizeLimit full(summary);
        EXPECT_THROW(Produce(), EReportFileError);
    }
    std::map<std::string, std::string> after;
    for (const auto& name : FolderFiles(folder.reports))
        after[name] = ReadFile(folder.reports / name);
    // The folder holds the same names with the same bytes as before the failed production.
    EXPECT_EQ(after, before);
    Produce();
    // The failed production did not use up number 02.
    EXPECT_EQ(state.ReportSetNumber, "02");
    CheckPages();
}

TEST_F(ResultReportsTest, SummaryOfAStoppedTest) {
    RegisterAll(fixture, Query{});
    // State "InProgress" marks the run as unfinished, and Left 7 gives the links-left line.
    fixture.State = "InProgress";
    cfg.SetCounter(RunCounter::Left, 7);
    cfg.NoSpeedLimit = true;
    cfg.IgnoreRobots = true;
    cfg.TestType = TestTypeKind::StartPages;
    Produce();
    const auto summary = FileLines(folder.reports / "index01.html");
    EXPECT_TRUE(Has(summary, "<b>***Test not  yet complete***</b><br>"));
    EXPECT_TRUE(Has(summary, "<b>Elapsed Time so far (h:mm:ss): </b>1:05:09<br>"));
    EXPECT_FALSE(Has(summary, "<b>Test finished:</b> 3/7/2026 2:00:00 PM<br>"));
    EXPECT_TRUE(Has(summary, "<dd>No speed limit set"));
    EXPECT_TRUE(Has(summary, "<dd>Set to ignore &quot;robots.txt&quot; file"));
    EXPECT_TRUE(Has(summary, "<dd>Testing only Starting URLs"));
    auto left = std::find(summary.begin(), summary.end(), "<dd>There are 7 links left to check");
    ASSERT_NE(left, summary.end());
    // The links-left line follows an empty "<dd>" line.
    EXPECT_EQ(*(left - 1), "<dd>");
}

TEST_F(ResultReportsTest, FailedCountEndsTheProductionButKeepsTheIndex) {
    // Without RegisterAll no count is registered, so production ends at the first count and writes
    // only the index.
    Produce(); // no statement is known: the first count fails
    EXPECT_TRUE(readFailed);
    ASSERT_EQ(messages.Entries().size(), 1u);
    EXPECT_NE(messages.Entries()[0].text.find("in function GetASpecialCount"), std::string::npos);
    EXPECT_EQ(FolderFiles(folder.reports), Files({"index.html"}));
    CheckPages();
}

TEST_F(ResultReportsTest, FailedStateReadLeavesTheSummaryWithoutFooter) {
    RegisterAll(fixture, Query{});
    // With no State, the summary is written only up to the grouping comment.
    fixture.State.reset();
    Produce();
    EXPECT_TRUE(readFailed);
    ASSERT_EQ(messages.Entries().size(), 1u);
    EXPECT_NE(messages.Entries()[0].text.find("Unable to load current \"State\" - not in table"),
              std::string::npos);
    EXPECT_EQ(FolderFiles(folder.reports), Files({"index.html", "index01.html"}));
    const auto summary = FileLines(folder.reports / "index01.html");
    EXPECT_EQ(summary.back(),
              "<!-- **OrbisTarnel** - Grouping: All Types Together - Sorted by ResultCode -->");
}

TEST_F(ResultReportsTest, FailedRowReadEndsThePageAndTheSet) {
    cfg.Groups = GroupsKind::Separate;
    Query q;
    RegisterAll(fixture, q);
    Query broken = q;
    broken.together = false;
    broken.groupType = 4;
    // Broken's statement fails after 2 rows. The page is still closed with "</ul></ul>", and the
    // summary still ends with "</html>".
    fixture.FailAfterRows[DetailSQL(broken)] = 2;
    Produce();
    EXPECT_TRUE(readFailed);
    ASSERT_EQ(messages.Entries().size(), 1u);
    EXPECT_NE(messages.Entries()[0].text.find("in function GetReportRecords"), std::string::npos);
    // Broken is the first group page: the later ones are not written.
    EXPECT_EQ(FolderFiles(folder.reports), Files({"index.html", "index01.html", "broke01.html"}));
    EXPECT_EQ(ResultLines(folder.reports / "broke01.html").size(), 2u);
    EXPECT_EQ(FileLines(folder.reports / "broke01.html").back(), "</ul></ul>");
    EXPECT_EQ(FileLines(folder.reports / "index01.html").back(), "</html>");
}

TEST_F(ResultReportsTest, StatementWithoutRowsEndsTheDetailPage) {
    // Totals that promise rows the statement does not hold.
    Query q;
    fixture.Counts
        ["select sum(Site.RefCount) as MyCount from URLs inner join Site on URLs.URLLink = Site.RefURLLink" +
         Where(q)] = 4;
    fixture.Counts["select sum(RefCount) as MyCount from MiscErr" + Where(q)] = 0;
    fixture.Records[DetailSQL(q)] = {};
    // The totals promise 4 rows but the statement returns none. Running production on another
    // thread with a 30-second wait turns a loop that waits for the promised rows into a failure
    // instead of a hang.
    auto done = std::async(std::launch::async, [&] { Produce(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    done.get();
    ASSERT_TRUE(messages.Entries().empty()) << messages.Entries()[0].text;
    const auto all = FileLines(folder.reports / "all01.html");
    EXPECT_TRUE(ResultLines(folder.reports / "all01.html").empty());
    EXPECT_EQ(all.back(), "</html>");
    CheckPages();
}

TEST_F(ResultReportsTest, StatementsAreTheReportsOwn) {
    RegisterAll(fixture, Query{});
    Produce();
    // The literal texts, as the database will receive them.
    EXPECT_TRUE(Has(log, "select sum(Site.RefCount) as MyCount from URLs inner join Site on URLs.URLLink = "
                         "Site.RefURLLink where Tested = true and ResultType <> 0 and ResultType <> 2"));
    EXPECT_TRUE(Has(
        log,
        "(select Site.URLLink, (select URLs.Part1 + URLs.Part2 + URLs.Part3 + URLs.Part4 + URLs.Part5 from "
        "URLs where "
        "URLs.URLLink = Site.URLLink) as PageURL, Site.RefType, Site.RefURL, (select URLs.Part1 + URLs.Part2 "
        "+ "
        "URLs.Part3 + URLs.Part4 + URLs.Part5 from URLs where URLs.URLLink = Site.RefURLLink) as FullRefURL, "
        "Site.RefDesc, Site.RefCount, Site.FromBase, Site.Tested, URLs.ResultCode, URLs.ResultType, "
        "URLs.ResultMsg "
        "from URLs inner join Site on URLs.URLLink = Site.RefURLLink where Tested = true and ResultType <> 0 "
        "and "
        "ResultType <> 2) union (select MiscErr.URLLink, (select URLs.Part1 + URLs.Part2 + URLs.Part3 + "
        "URLs.Part4 + "
        "URLs.Part5 from URLs where URLs.URLLink = MiscErr.URLLink) as PageURL, MiscErr.RefType, "
        "MiscErr.RefURL, \" \" "
        "as FullRefURL, \" \" as RefDesc, MiscErr.RefCount, \"FALSE\" as FromBase, MiscErr.Tested, "
        "MiscErr.ResultCode, MiscErr.ResultType, MiscErr.ResultMsg from MiscErr where Tested = true and "
        "ResultType <> "
        "0 and ResultType <> 2) order by ResultCode, PageURL"));
    // The module also runs kHTMLPageCountSQL.
    EXPECT_TRUE(Has(log, kHTMLPageCountSQL));
}

TEST_F(ResultReportsTest, NoHTMLReportsWritesNothing) {
    cfg.HTMLReports = false;
    cfg.PrintedReports = true;
    Produce();
    // Printed reports only: the folder holds just the image files, and the empty log shows no
    // statement was run.
    EXPECT_EQ(FolderFiles(folder.reports), Files({}));
    EXPECT_TRUE(log.empty());
}

TEST_F(ResultReportsTest, EndOfRunReportsIgnoreAnEarlierCustomSelection) {
    ModifyGlobals([](GlobalSettings& g) { g.CustomSelections = {"  404  Broken       Not Found"}; });
    // The earlier custom mode in the state and the selection in the globals should both be
    // ignored.
    state.Options.CustomMode = true;
    RegisterAll(fixture, Query{});
    TReportsModule m(state, MemoryReportReaders::Factory(fixture, &log), &display);
    m.TemplatesDir = folder.templates.string();
    m.Clock = ReportFolder::FixedClock;
    // Production from cfg at the end of a run turns custom mode off and lists every row of the
    // plain query.
    m.ProduceEndOfRunReports(cfg);
    ASSERT_TRUE(messages.Entries().empty()) << messages.Entries()[0].text;
    EXPECT_FALSE(state.Options.CustomMode);
    EXPECT_EQ(ResultLines(folder.reports / "all01.html"), Expected(Query{}));
}

TEST_F(ResultReportsTest, UnwritableFolderRaisesAndRestoresTheWindow) {
    RegisterAll(fixture, Query{});
    // The folder does not exist, so writing the set fails.
    cfg.ReportsDir = (folder.root / "missing").string();
    try {
        Produce();
        ADD_FAILURE() << "no error";
    } catch (const EReportFileError& e) {
        // The message names the system's reason.
        EXPECT_NE(std::string(e.what()).find(": " + std::generic_category().message(ENOENT)),
                  std::string::npos)
            << e.what();
    }
    // The window's status panel and hourglass are restored even though production raised.
    EXPECT_EQ(display.StatusPanel(0), "");
    EXPECT_FALSE(display.Hourglass());
}

// Names the two instances of each parameterised test by the readers they use.
INSTANTIATE_TEST_SUITE_P(Readers, ResultReportsOverTables, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "TestDatabaseFile" : "InMemory";
                         });

} // namespace
} // namespace ot
