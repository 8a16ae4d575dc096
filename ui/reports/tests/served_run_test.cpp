// Every report kind produced from a test database file filled by a real run of a small
// site served on loopback, each page read back against the stored rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "engine/pagetext.h"
#include "engine/tests/support/run_fixture.h"
#include "ui/reports/reportsmodule.h"
#include "ui/reports/tests/support/report_test_support.h"

namespace ot {
namespace {

using namespace ot::testsupport;
using test::FileLines;
using test::ReadFile;
using test::ReportFolder;

// Crawls scripted HTTP servers on loopback addresses to the end, then has the reports module write
// result and analysis reports into a fixture folder and checks each file against the rows the run
// stored. Produce builds a fresh module for each report set, notes which files are new, and
// returns the numbered index page first. ReadDetailPage turns a detail page into Item values, and
// Expected builds the same values from the stored site, URL and miscellaneous-error rows, so the
// two sorted vectors can be compared directly. Expected loads the rows and page titles once and
// reuses them, so it is only called after the run. The fixture's destructor clears the custom
// selections that the tests put into the global settings.
HttpResponse Html(const std::string& body, const std::string& contentType = "text/html") {
    return HttpResponse::Ok(body, contentType);
}

// One item of a detail page, or of the stored rows that a page must list.
struct Item {
    std::string page, title; // the heading's page (no name part; "" for the starting URLs)
    // Result type number: the label matched on the page line in ReadDetailPage, or the stored
    // row's type in Expected; it stays 0 when no label matches.
    int32_t type = 0;
    std::string code, refURL, fullURL;
    // Stays 1 when a page line has no "(occurs N times)" part, so a single reference and a stored
    // count of 1 compare equal.
    int32_t refCount = 1;
    // Fields are compared in declaration order, page first, so sorted vectors from the page and
    // from the rows line up and one EXPECT_EQ compares them.
    auto operator<=>(const Item&) const = default;
};

// Takes the text after the first open up to the next close. It runs to the end of the line when
// close is missing and gives "" when open is missing; e.g. Between("x (occurs 3 times)", "(occurs
// ", " times)") gives "3".
std::string Between(const std::string& line, const std::string& open, const std::string& close) {
    const size_t a = line.find(open);
    if (a == std::string::npos) return "";
    const size_t b = line.find(close, a + open.size());
    return line.substr(a + open.size(), b == std::string::npos ? std::string::npos : b - a - open.size());
}

// A detail page read back: its stated total and its items under their headings.
struct DetailPage {
    // Stays -1 when the page has no "This report contains N items" line, so it never equals the
    // sum of reference counts, which is never negative.
    int64_t total = -1;
    std::vector<Item> items;
    std::vector<std::string> headings; // in page order, each time one is written
};

// Reads lines in order. Only lines between <form> and </form> yield headings and items; each item
// takes the page and title of the latest heading, and the reference and full-URL lines that follow
// fill in the last item.
DetailPage ReadDetailPage(const test::fs::path& path) {
    // Each item line is tested against every label; a line that matches none keeps type 0.
    static const std::map<std::string, int32_t> kTypes = {{"Good link: ", 2},       {"Skipped link: ", 3},
                                                          {"Broken link: ", 4},     {"Can't check: ", 5},
                                                          {"Warning message: ", 6}, {"Redirect: ", 7}};
    DetailPage page;
    bool inForm = false;
    std::string heading, title;
    for (const std::string& line : FileLines(path)) {
        // The total line lies outside the form, so it is read before the form filter skips the
        // line.
        if (line.rfind("<center><b>This report contains ", 0) == 0)
            page.total = std::stoll(Between(line, "contains ", " items"));
        // The marker lines only toggle the flag; a "<form>" line then falls through and matches
        // none of the prefixes below.
        if (line == "<form>") inForm = true;
        if (line == "</form>") inForm = false;
        if (!inForm) continue;
        if (line.rfind("<b>", 0) == 0) {
            page.headings.push_back(line);
            // The Starting URLs heading has no link, so its page and title stay empty, the same as
            // Item holds for starting URLs.
            heading = line == "<b>Starting URLs</b>" ? "" : UnescapeHTML(Between(line, "<a href=\"", "\""));
            title = line == "<b>Starting URLs</b>" ? "" : UnescapeHTML(Between(line, "</a> ", "</b>"));
        } else if (line.rfind("<ul><li><input type=\"checkbox\"> ", 0) == 0) {
            Item item;
            item.page = heading;
            item.title = title;
            for (const auto& [label, type] : kTypes)
                if (line.find(label) != std::string::npos) item.type = type;
            // Only the first five characters of the italic text are kept as the code, the width of
            // stored codes such as "  404" and " 1015".
            item.code = UnescapeHTML(Between(line, "<i>", "</i>").substr(0, 5));
            const std::string occurs = Between(line, "(occurs ", " times)");
            if (!occurs.empty()) item.refCount = std::stoi(occurs);
            page.items.push_back(item);
        } else if (line.rfind("<li>Reference as contained in page: ", 0) == 0 && !page.items.empty()) {
            page.items.back().refURL = UnescapeHTML(Between(line, "<i>", "</i>"));
        } else if (line.rfind("<li>Expanded to full URL: ", 0) == 0 && !page.items.empty()) {
            // When the full URL is written as a link, the link target is taken rather than the
            // shown text.
            page.items.back().fullURL = line.find("<a href=\"") != std::string::npos
                                            ? UnescapeHTML(Between(line, "<a href=\"", "\""))
                                            : UnescapeHTML(Between(line, "<i>", "</i>"));
        }
    }
    return page;
}

// The custom selection line of a result code, as the selection dialog writes it.
std::string CustomLine(const std::string& code, int32_t type, const std::string& msg) {
    // Each word is padded to eleven characters so the columns line up; e.g. CustomLine("  200", 2,
    // "OK") gives "  200  Good" followed by nine blanks and "OK". A type outside 2 to 7 makes at()
    // throw std::out_of_range.
    static const std::map<int32_t, std::string> kWords = {{2, "Good       "}, {3, "Skipped    "},
                                                          {4, "Broken     "}, {5, "Can't Check"},
                                                          {6, "Warning    "}, {7, "Redirect   "}};
    return code + "  " + kWords.at(type) + "  " + msg;
}

class ServedRunReportsTest : public RunTest {
protected:
    // The run stores into a file, which Expected later opens again by the database name from the
    // global settings.
    ServedRunReportsTest() : RunTest(StoreKind::File) {
        rd.Title = "Served";
        rd.HTMLReports = true;
        rd.ReportsDir = folder.reports.string();
        // With multiple reports, each set gets numbered file names, which Produce tells apart from
        // earlier sets.
        rd.MultipleReports = true;
    }
    ~ServedRunReportsTest() override {
        // Custom selections live in global settings, so they are cleared here to keep one test's
        // list out of the next.
        ModifyGlobals([](GlobalSettings& g) { g.CustomSelections.clear(); });
    }

    // Runs every production the report selection offers for this choice; returns the
    // files of the new set, its index page first.
    std::vector<std::string> Produce(const ResultReportChoice* result, const AnalysisReportChoice* analysis) {
        // A snapshot of the folder taken before producing, so only files this call writes are
        // returned.
        const std::set<std::string> before = test::FolderFiles(folder.reports);
        TReportsModule m(state, db->ReportReaders(), &display);
        m.TemplatesDir = folder.templates.string();
        // A fixed clock makes the module's time-dependent output the same on every run.
        m.Clock = ReportFolder::FixedClock;
        // Options from the run's configuration load first, and the choice set next overrides them.
        m.LoadOptionsFromConfig(rd);
        if (result) {
            m.SetResultReportOptions(*result);
            m.ProduceReports();
        } else {
            m.SetAnalysisReportOptions(*analysis);
            m.ProduceAnalysisReport();
        }
        // A read failure is recorded, but the files are still returned so the checks that follow
        // show what was written.
        EXPECT_FALSE(m.ReadFailed()) << Shown();
        // The index name carries the set number the module stored in state; e.g. set number "3"
        // gives "index3.html". The unnumbered index.html is left out.
        std::vector<std::string> files = {"index" + state.ReportSetNumber + ".html"};
        for (const auto& name : test::FolderFiles(folder.reports))
            if (!before.count(name) && name != files[0] && name != "index.html") files.push_back(name);
        return files;
    }

    // The items a detail page must list: the tested references and warnings whose result
    // passes the test, with their pages' headings, read back from the stored rows.
    std::vector<Item> Expected(const std::function<bool(int32_t type, const std::string& code)>& in) {
        // Loaded on the first call and reused by later calls in the same test.
        if (!rows_) {
            // The run is over: its rows and titles are read once.
            rows_ = &Stored();
            // Titles are read through a separate handle opened by database name and closed again
            // after the loop.
            TDBProcessModule module(nullptr, Globals().DatabaseName);
            for (const URLRecord& u : rows_->URLRows())
                EXPECT_TRUE(module.GetPageTitle(u.URLLink, titles_[u.URLLink]));
            module.CloseAndFree();
        }
        const StoredRows& rows = *rows_;
        std::vector<Item> items;
        auto add = [&](bool tested, int32_t pageLink, int32_t type, const std::string& code,
                       const std::string& refURL, const std::string& fullURL, int32_t refCount) {
            // Untested rows never appear on a page, and the filter keeps only the types or codes
            // the report covers.
            if (!tested || !in(type, code)) return;
            // Links are 1-based indices into the URL rows; e.g. link 1 names the first row.
            const std::string url = rows.URLRows()[size_t(pageLink) - 1].WholeURL();
            // The name part after '#' is cut, so references from p.html#s1 and p.html#nope fall
            // under one p.html heading, just as ReadDetailPage reads headings without name parts.
            Item item{url.substr(0, url.find('#')), "", type, code, refURL, fullURL, refCount};
            // An empty page keeps an empty title, matching the Starting URLs heading.
            if (!item.page.empty()) item.title = titles_[pageLink];
            items.push_back(item);
        };
        // Each site row is one reference: URLLink is the page holding it, and the result comes
        // from the tested target's URL row at RefURLLink.
        for (const SiteRecord& s : rows.SiteRows()) {
            const URLRecord& u = rows.URLRows()[size_t(s.RefURLLink) - 1];
            add(s.Tested, s.URLLink, u.ResultType, u.ResultCode, s.RefURL, u.WholeURL(), s.RefCount);
        }
        // Miscellaneous error rows carry their own result and have no full URL.
        for (const auto& m : rows.MiscErrRows())
            add(m.Tested, m.URLLink, m.ResultType, m.ResultCode, m.RefURL, "", m.RefCount);
        // Sorting makes the comparison independent of the order the report writes items in.
        std::sort(items.begin(), items.end());
        return items;
    }

    // The page lists exactly the expected items under their pages' headings, and its
    // stated total is theirs; under page sort each page's heading comes once.
    void CheckDetailPage(const std::string& name, std::vector<Item> expected, bool byPage) {
        SCOPED_TRACE(name);
        DetailPage page = ReadDetailPage(folder.reports / name);
        std::sort(page.items.begin(), page.items.end());
        // The stated total counts references, not lines; e.g. one item shown with "(occurs 3
        // times)" adds 3.
        int64_t total = 0;
        for (const Item& i : expected)
            total += i.refCount;
        EXPECT_EQ(page.total, total);
        EXPECT_EQ(page.items, expected);
        // Guards against both sides being empty, where the equality above would hold with nothing
        // listed.
        EXPECT_FALSE(page.items.empty());
        // Under page sort each heading line must be written once, so the set of distinct headings
        // is as large as the list.
        if (byPage) {
            const std::set<std::string> distinct(page.headings.begin(), page.headings.end());
            EXPECT_EQ(distinct.size(), page.headings.size());
        }
        EXPECT_TRUE(test::WellFormed(ReadFile(folder.reports / name)));
    }

    ReportFolder folder;
    ReportState state;
    // Null until the first Expected call, then points at the rows Stored returns.
    const StoredRows* rows_ = nullptr;
    // Page titles keyed by URL row link, filled in the same first call as rows_.
    std::map<int32_t, std::string> titles_;
};

// A site with a good, a missing, a redirecting and an unreachable starting URL; a page
// reached only through URLs with name parts, items without a file name, references of
// other schemes and a page whose first reference is no image.
TEST_F(ServedRunReportsTest, EveryReportListsExactlyItsCountedItems) {
    ScriptedHttpServer home("127.0.0.1"), other("127.0.0.2");
    uint16_t closedPort = 0;
    {
        ScriptedHttpServer gone("127.0.0.1");
        closedPort = gone.Port();
    }
    const std::string H = "http://127.0.0.1:" + std::to_string(home.Port());
    const std::string O = "http://other.test:" + std::to_string(other.Port());
    // A network-path reference, with no scheme, back to the home server.
    const std::string hostPort = "//127.0.0.1:" + std::to_string(home.Port());
    home.Route("/",
               Html(Page("Home &amp; <b>garden</b>",
                         "<a href=\"good1.html\">one</a> <a href=\"missing.html\">gone</a> "
                         "<a href=\"old.html\">old</a> <a href=\"p.html#s1\">p</a> "
                         "<a href=\"p.html#nope\">nope</a> <a href=\"" +
                             hostPort +
                             "/good1.html\">net</a> "
                             "<a href=\"vbscript:msgbox(1)\">vb</a> <a href=\"java&#x09;script:x()\">js</a> "
                             "<a href=\"private/x.html\">private</a> <a href=\"err500\">err</a> "
                             "<a href=\"go/1\">go</a> <a href=\"" +
                             O +
                             "/ext.html\">ext</a> "
                             "<img src=\"logo.gif\" alt=\"logo\"> <a href=\"#\">top</a> "
                             "<a href=\"good1.html#\">hash</a>")));
    home.Route("/good1.html", Html(Page("Good one", "<a href=\"/\">home</a> <img src=\"logo.gif\">")));
    // The redirect from old.html and the one from /go/1 both lead to good1.html.
    home.Route("/old.html", HttpResponse::Redirect(301, H + "/good1.html"));
    home.Route("/moved", HttpResponse::Redirect(302, H + "/"));
    home.Route("/p.html", Html(Page("P", "<a name=\"s1\">s</a> <a href=\"sub/deep.html\">deep</a> "
                                         "<img src=\"logo.gif\"><img src=\"logo.gif\">")));
    home.Route("/sub/deep.html", Html(Page("Deep", "<a href=\"../p.html#s1\">back</a>")));
    home.Route("/logo.gif", HttpResponse::Ok(std::string(100, 'G'), "image/gif"));
    home.Route("/err500", HttpResponse::Plain(500, "Internal Server Error"));
    home.Route("/go/1", HttpResponse::Redirect(302, H + "/good1.html"));
    other.Route("/ext.html", Html(Page("Ext", "x")));

    // Good, missing, redirecting and unreachable starting URLs, in that order.
    rd.StartURLs = {H + "/", H + "/nothere.html", H + "/moved",
                    "http://127.0.0.1:" + std::to_string(closedPort) + "/"};
    rd.SkipURLs = {H + "/private/"};
    RunToEnd();
    ASSERT_TRUE(messages.Entries().empty()) << Shown();
    for (const char* never : {"script:", "/127.0.0.1"})
        for (const auto& r : home.Log())
            EXPECT_EQ(r.Target.find(never), std::string::npos) << r.Target;
    EXPECT_EQ(Row(H + "/").ResultCode, "  200");
    EXPECT_EQ(Row(H + "/nothere.html").ResultCode, "  404");
    EXPECT_EQ(Row(H + "/moved").ResultType, rtRedirected);
    EXPECT_EQ(Row("vbscript:msgbox(1)").ResultCode, " 1015");
    // The run stores the tab-split reference as "javascript:x()", with the character reference
    // removed.
    EXPECT_EQ(Row("javascript:x()").ResultCode, " 1014");

    // Result reports: each sort, each grouping, and a custom selection of every code.
    const std::pair<bool, bool> sorts[] = {{true, false}, {false, true}, {false, false}};
    for (bool separate : {false, true}) {
        for (const auto& [byPage, byReference] : sorts) {
            ResultReportChoice c;
            c.Title = "Served";
            c.Together = !separate;
            c.Separate = separate;
            c.SortPage = byPage;
            c.SortReference = byReference;
            c.SortResultCode = !byPage && !byReference;
            c.Multiple = true;
            c.Folder = folder.reports.string();
            const auto files = Produce(&c, nullptr);
            SCOPED_TRACE(files[0]);
            // Together: one detail page with every tested item except type 0 and good links (type
            // 2).
            if (!separate) {
                ASSERT_EQ(files.size(), 2u);
                CheckDetailPage(files[1],
                                Expected([](int32_t t, const std::string&) { return t != 0 && t != 2; }),
                                byPage);
                continue;
            }
            // Separate: one page per result type, named by stem and set number, and the new files
            // must be exactly these, so no good-links page is written.
            std::set<std::string> pages;
            for (const auto& [stem, type] : std::map<std::string, int32_t>{
                     {"broke", 4}, {"skip", 3}, {"cant", 5}, {"warn", 6}, {"redirect", 7}}) {
                const std::string name = stem + state.ReportSetNumber + ".html";
                pages.insert(name);
                CheckDetailPage(name, Expected([type](int32_t t, const std::string&) { return t == type; }),
                                byPage);
            }
            EXPECT_EQ(std::set<std::string>(files.begin() + 1, files.end()), pages);
        }
    }

    std::vector<std::string> lines;
    std::map<int32_t, std::set<std::string>> codesOfType;
    {
        const StoredRows& rows = Stored();
        // Ordered by code first, so all rows of a code sit next to each other and only the first
        // is turned into a line.
        std::set<std::tuple<std::string, int32_t, std::string>> codes;
        for (const URLRecord& u : rows.URLRows())
            if (u.ResultType > 1) codes.emplace(u.ResultCode, u.ResultType, u.ResultMsg);
        for (const auto& m : rows.MiscErrRows())
            codes.emplace(m.ResultCode, m.ResultType, m.ResultMsg);
        std::string last;
        for (const auto& [code, type, msg] : codes) {
            if (code == last) continue; // the first row of each code, as the dialog takes it
            last = code;
            lines.push_back(CustomLine(code, type, msg));
            codesOfType[type].insert(code);
        }
    }
    // Installed as the global custom selection; the destructor clears it again.
    ModifyGlobals([&](GlobalSettings& g) { g.CustomSelections = lines; });
    for (bool separate : {true, false}) {
        ResultReportChoice c;
        c.Title = "Served";
        c.Custom = true;
        c.Together = !separate;
        c.Separate = separate;
        c.SortPage = !separate;
        c.SortResultCode = separate;
        c.Multiple = true;
        c.Folder = folder.reports.string();
        const auto files = Produce(&c, nullptr);
        SCOPED_TRACE(files[0]);
        if (!separate) {
            ASSERT_EQ(files.size(), 2u);
            // With every code selected, the single page holds every tested item, good ones
            // included, checked under page sort.
            CheckDetailPage(files[1], Expected([](int32_t, const std::string&) { return true; }), true);
            continue;
        }
        for (const auto& [stem, type] : std::map<std::string, int32_t>{
                 {"good", 2}, {"broke", 4}, {"skip", 3}, {"cant", 5}, {"warn", 6}, {"redirect", 7}}) {
            // The filter matches on code only, so an item is expected on the page of the type its
            // code was first recorded with.
            const std::set<std::string> codes = codesOfType[type];
            CheckDetailPage(stem + state.ReportSetNumber + ".html",
                            Expected([&](int32_t, const std::string& code) { return codes.count(code) > 0; }),
                            false);
        }
    }

    // The analysis reports: one entry per document, each with a visible name; a page's
    // first image carries the "Images" label.
    const StoredRows& rows = Stored();
    // Counts home-site http documents without a name part; the site map covers only the HTML ones
    // and the page size analysis only the good HTML ones.
    size_t documents = 0, htmlDocuments = 0, goodPages = 0;
    for (const URLRecord& u : rows.URLRows()) {
        if (!u.HomeSite || u.Service != "http://" || !u.Name.empty()) continue;
        ++documents;
        if (u.DocType == "text/html") {
            ++htmlDocuments;
            if (u.ResultType == rtGood) ++goodPages;
        }
    }
    for (int kind = 0; kind < 3; ++kind) {
        AnalysisReportChoice c;
        c.Title = "Served";
        c.SiteFileStructure = kind == 0;
        c.SiteMap = kind == 1;
        c.PageSizeAnalysis = kind == 2;
        c.Multiple = true;
        c.Folder = folder.reports.string();
        const std::string name = Produce(nullptr, &c)[0];
        SCOPED_TRACE(name);
        const auto page = FileLines(folder.reports / name);
        EXPECT_TRUE(test::WellFormed(ReadFile(folder.reports / name)));
        if (kind < 2) {
            const size_t n = kind == 0 ? documents : htmlDocuments;
            EXPECT_TRUE(std::find(page.begin(), page.end(),
                                  "This report maps " + std::to_string(n) + " files") != page.end());
            std::set<std::string> links;
            size_t entries = 0;
            for (const auto& line : page) {
                const std::string link = Between(line, "<a href=\"", "\"");
                // Only lines with an http link and an image are entries, so bare link lines are
                // skipped.
                if (link.rfind("http://", 0) != 0 || line.find("<img src=") == std::string::npos) continue;
                ++entries;
                links.insert(link);
                // A link with no text would leave "\"></a>" on the line; each entry must show a
                // name.
                EXPECT_EQ(line.find("\"></a>"), std::string::npos) << line;
            }
            EXPECT_EQ(entries, n);
            // The equal counts mean each entry links to a different URL.
            EXPECT_EQ(links.size(), n);
            if (kind == 0) {
                // The error page and the redirecting /go/1 are documents too and must be listed in
                // the file structure.
                EXPECT_TRUE(links.count(H + "/err500") && links.count(H + "/go/1"));
            }
        } else {
            EXPECT_TRUE(std::find(page.begin(), page.end(),
                                  "This report analyzes " + std::to_string(goodPages) + " files") !=
                        page.end());
            // p.html: a link first, then one image twice.
            const auto at = std::find(page.begin(), page.end(),
                                      "<tr><td colspan=\"3\"><a HREF=\"" + H + "/p.html\"><b>" + H +
                                          "/p.html</b></a></td></tr>");
            ASSERT_NE(at, page.end());
            // The third row after the p.html row is the Images row: logo.gif counted twice, and
            // 200 is its 100 bytes taken twice.
            EXPECT_EQ(*(at + 3),
                      "<tr><td width=\"20%\" align=\"left\">Images</td><td align=\"right\">200</td><td>"
                      "<a HREF=\"" +
                          H + "/logo.gif\">" + H + "/logo.gif</a> (2 times)</td></tr>");
        }
    }
}

// Pages in UTF-8, Latin-1 and undeclared encodings, with non-ASCII URLs and titles full of
// references: the reports hold no byte outside ASCII, and their titles and links read back
// as the pages' own texts and URLs. References without their ";" read as browsers read them;
// a URL holding a blank, '"', '<' or '>' is requested and linked to percent-encoded and
// kept as the page wrote it.
TEST_F(ServedRunReportsTest, ReportsShowEveryPageInItsOwnCharacters) {
    ScriptedHttpServer home("127.0.0.1");
    const std::string H = "http://127.0.0.1:" + std::to_string(home.Port());
    // The out-of-range numeric reference reads back as U+FFFD, as the expected titles below show.
    home.Route("/", Html(Page("Caf\xC3\xA9 &amp; \xE2\x80\x9C"
                              "Cr\xC3\xA8me\xE2\x80\x9D &#x4E2D; &#99999999;",
                              "<a href=\"/t/caf\xC3\xA9.html\">Caf\xC3\xA9 &eacute;</a> "
                              "<a href=\"latin.html\">l</a> <a href=\"plain.html\">u</a> "
                              "<a href=\"meta.html\">m</a> <a href=\"na&iuml;ve.html\">n</a> "
                              "<a href=\"with space.html\">Fish &amp Chips &lt</a> "
                              "<a href=\"q&quot;&lt;x&gt;.html\">q</a>"),
                         "text/html; charset=utf-8"));
    // The charset comes from the Latin-1 header here, and the link holds a raw Latin-1 byte.
    home.Route("/latin.html", Html(Page("Caf\xE9 Latin", "<a href=\"caf\xE9.html\">\xE9t\xE9</a>"),
                                   "text/html; charset=ISO-8859-1"));
    // No charset is given; the structure report must show these quotes as the character references
    // checked at the end.
    home.Route("/plain.html", Html(Page("\x93Smart\x94 quotes", "x")));
    // The charset here is declared only by the meta tag, not by the header.
    home.Route("/meta.html", Html("<html><head><meta charset=\"utf-8\"><title>\xC3\x9Cn\xC3\xAF"
                                  "c\xC3\xB6"
                                  "d\xC3\xA9</title></head><body>m</body></html>"));
    // Routes are keyed by the percent-encoded form, so each match proves the request was encoded.
    home.Route("/t/caf%C3%A9.html", Html(Page("Caf\xC3\xA9 page", "c"), "text/html; charset=utf-8"));
    home.Route("/caf%C3%A9.html", Html(Page("Other caf\xC3\xA9", "c"), "text/html; charset=utf-8"));
    home.Route("/na%C3%AFve.html", Html(Page("Na\xC3\xAFve", "n"), "text/html; charset=utf-8"));
    home.Route("/with%20space.html", Html(Page("Tom &amp Jerry &lt", "<a href=\"plain.html\">p</a>")));
    home.Route("/q%22%3Cx%3E.html", Html(Page("Q", "q")));
    // Typed unencoded, this start URL only matches its route if the run encodes the request.
    rd.StartURLs = {H + "/", H + "/na\xC3\xAFve.html"}; // typed as the user reads it
    RunToEnd();
    ASSERT_TRUE(messages.Entries().empty()) << Shown();
    for (const char* target : {"/t/caf%C3%A9.html", "/caf%C3%A9.html", "/na%C3%AFve.html"})
        EXPECT_EQ(Row(H + target).ResultCode, "  200") << target;
    // The rows keep these URLs as written, blank and quote included, while the requests were
    // encoded.
    for (const char* url : {"/with space.html", "/q\"<x>.html"})
        EXPECT_EQ(Row(H + url).ResultCode, "  200") << url;

    ResultReportChoice r;
    r.Title = "Caf\xC3\xA9 run";
    r.Together = true;
    r.SortPage = true;
    r.SortResultCode = false;
    // The custom line for "  200" as Good puts the good links on the page; the other pages are not
    // read here.
    r.Custom = true; // every code: the good links too
    r.Multiple = true;
    r.Folder = folder.reports.string();
    ModifyGlobals([](GlobalSettings& g) { g.CustomSelections = {CustomLine("  200", 2, "OK")}; });
    const auto files = Produce(&r, nullptr);
    // The analysis reports are written too, so the ASCII check below covers them.
    for (int kind = 0; kind < 2; ++kind) {
        AnalysisReportChoice a;
        a.Title = r.Title;
        a.SiteFileStructure = kind == 0;
        a.PageSizeAnalysis = kind == 1;
        a.Folder = folder.reports.string();
        Produce(nullptr, &a);
    }
    for (const auto& name : test::FolderFiles(folder.reports)) {
        const std::string text = ReadFile(folder.reports / name);
        // Every byte of every file in the folder must be below 0x80.
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return uint8_t(c) < 0x80; })) << name;
    }

    // Each page's heading reads back as its own title and URL.
    const std::map<std::string, std::string> titles = {
        {H + "/", "Caf\u00e9 & \u201cCr\u00e8me\u201d \u4e2d \uFFFD"},
        {H + "/latin.html", "Caf\u00e9 Latin"},
        {H + "/with%20space.html", "Tom & Jerry <"},
    };
    std::map<std::string, std::string> shown;
    for (const Item& i : ReadDetailPage(folder.reports / files[1]).items)
        shown[i.page] = i.title;
    for (const auto& [url, title] : titles)
        EXPECT_EQ(shown[url], title) << url;
    // Links are percent-encoded UTF-8 URLs; the texts as the pages wrote them.
    std::map<std::string, std::string> refs; // full URL, decoded, by reference as written
    for (const Item& i : ReadDetailPage(folder.reports / files[1]).items)
        refs[i.refURL] = PercentDecode(i.fullURL);
    EXPECT_EQ(refs["/t/caf\u00e9.html"], H + "/t/caf\u00e9.html");
    EXPECT_EQ(refs["caf\u00e9.html"], H + "/caf\u00e9.html");
    EXPECT_EQ(refs["na\u00efve.html"], H + "/na\u00efve.html");
    EXPECT_EQ(refs["with space.html"], H + "/with space.html");
    const std::string all = ReadFile(folder.reports / files[1]);
    // The link target is percent-encoded UTF-8.
    EXPECT_NE(all.find("<a href=\"" + H + "/t/caf%C3%A9.html\">"), std::string::npos);
    // The target is encoded, while the shown text keeps the URL as written, with HTML escapes for
    // '"', '<' and '>'.
    EXPECT_NE(all.find("<a href=\"" + H + "/with%20space.html\"><i>" + H + "/with space.html</a>"),
              std::string::npos);
    EXPECT_NE(all.find("<a href=\"" + H + "/q%22%3Cx%3E.html\"><i>" + H + "/q&quot;&lt;x&gt;.html</a>"),
              std::string::npos);
    // The description is written with both references completed with ";".
    EXPECT_NE(all.find("<li>Link description/Alt tag: <i>Fish &amp; Chips &lt;</i>"), std::string::npos);
    // Non-ASCII text is written as numeric character references.
    EXPECT_NE(all.find("<li>Link description/Alt tag: <i>Caf&#233; &#233;</i>"), std::string::npos);
    EXPECT_NE(all.find("<li>Link description/Alt tag: <i>&#233;t&#233;</i>"), std::string::npos);
    // Produce's file names were not kept, so the structure report is found by its grouping line.
    std::string structure;
    for (const auto& name : test::FolderFiles(folder.reports))
        if (ReadFile(folder.reports / name).find("Grouping: Site File Structure") != std::string::npos)
            structure = ReadFile(folder.reports / name);
    EXPECT_NE(structure.find("(&#8220;Smart&#8221; quotes)"), std::string::npos);
    EXPECT_NE(structure.find("(&#220;n&#239;c&#246;d&#233;)"), std::string::npos);
    EXPECT_NE(structure.find(">caf&#233;.html</a>"), std::string::npos);
}

// Pages told apart by their queries only: each analysis entry shows and links to its own
// URL, query included, as the run tested it.
TEST_F(ServedRunReportsTest, AnalysisEntriesKeepTheirQueries) {
    ScriptedHttpServer home("127.0.0.1");
    const std::string H = "http://127.0.0.1:" + std::to_string(home.Port());
    home.Route("/", Html(Page("Home", "<a href=\"list?p=1\">1</a> <a href=\"list?p=2\">2</a>")));
    home.Route("/list?p=1", Html(Page("One", "<img src=\"pic.cgi?n=1\">")));
    home.Route("/list?p=2", Html(Page("Two", "two")));
    home.Route("/pic.cgi?n=1", HttpResponse::Ok(std::string(40, 'G'), "image/gif"));
    rd.StartURLs = {H + "/"};
    RunToEnd();
    ASSERT_TRUE(messages.Entries().empty()) << Shown();
    // The second query page must have been tested on its own, not merged with the first.
    ASSERT_EQ(Row(H + "/list?p=2").ResultType, rtGood);

    // The links each report must list, in page order; the site map leaves out the image.
    const struct {
        bool structure, map;
        std::vector<std::string> links;
    } cases[] = {
        {true, false, {H + "/", H + "/pic.cgi?n=1", H + "/list?p=1", H + "/list?p=2"}},
        {false, true, {H + "/", H + "/list?p=1", H + "/list?p=2"}},
        {false, false, {H + "/", H + "/list?p=1", H + "/pic.cgi?n=1", H + "/list?p=2"}},
    };
    for (const auto& k : cases) {
        AnalysisReportChoice c;
        c.Title = "Queries";
        c.SiteFileStructure = k.structure;
        c.SiteMap = k.map;
        c.PageSizeAnalysis = !k.structure && !k.map;
        c.Multiple = true;
        c.Folder = folder.reports.string();
        const std::string name = Produce(nullptr, &c)[0];
        SCOPED_TRACE(name);
        std::vector<std::string> links;
        for (const auto& line : FileLines(folder.reports / name)) {
            // The page size report writes HREF in capitals, so both spellings are looked for.
            size_t a = line.find("<a href=\"" + H);
            if (a == std::string::npos) a = line.find("<a HREF=\"" + H);
            if (a == std::string::npos) continue;
            // 9 is the length of `<a href="`, so the target starts at a + 9.
            const size_t quote = line.find('"', a + 9), close = line.find("</a>", quote);
            links.push_back(UnescapeHTML(line.substr(a + 9, quote - a - 9)));
            // The entry's text names the same URL, or its last part.
            std::string text = UnescapeHTML(line.substr(quote + 2, close - quote - 2));
            // A bold text loses its 3-character "<b>" and 4-character "</b>".
            if (text.rfind("<b>", 0) == 0) text = text.substr(3, text.size() - 7);
            const std::string& link = links.back();
            // The text must be the link's tail; e.g. a text of "list?p=1" is checked against the
            // last eight characters of the link to /list?p=1.
            EXPECT_EQ(link.substr(link.size() - std::min(link.size(), text.size())), text) << line;
        }
        // Compared as vectors, so the order of entries counts as well.
        EXPECT_EQ(links, k.links);
    }
}

} // namespace
} // namespace ot
