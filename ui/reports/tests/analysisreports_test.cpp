// Site analysis reports: site file structure, site map and page size analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/msgs.h"
#include "engine/tests/support/memreportreaders.h"
#include "ui/reports/reportsmodule.h"
#include "ui/reports/tests/support/report_test_support.h"

namespace ot {
namespace {

using test::FileLines;
using test::FolderFiles;
using test::ReadFile;
using test::ReportFolder;

// A written page in its parts: the header template filled in, the comment lines the report
// index reads back, the report's body, and the footer template filled in.
struct PageParts {
    // The four parts in the order they stand in the file.
    std::vector<std::string> head, comments, body, footer;
};

// Every comment line the module writes starts with this text; rfind(prefix, 0) == 0 tests a line
// for that start.
const std::string kCommentPrefix = "<!-- **OrbisTarnel** - ";

// Splits a page at its comment lines and at the footer's first line (the last such line, so
// a body line of the same text is not taken for it); a part that is missing stays empty.
PageParts SplitPage(const std::vector<std::string>& lines) {
    auto isComment = [](const std::string& l) { return l.rfind(kCommentPrefix, 0) == 0; };
    // comments points to the first comment line and body to the first line after that run. With no
    // comment line, both are the end, so every line counts as head.
    const auto comments = std::find_if(lines.begin(), lines.end(), isComment);
    const auto body = std::find_if_not(comments, lines.end(), isComment);
    // Searched from the back. base() points one past the found line, so footer - 1 is the line
    // itself; when nothing is found, base() is lines.begin().
    const auto footer = std::find(lines.rbegin(), lines.rend(), test::kDefaultFooter.front()).base();
    PageParts p;
    p.head.assign(lines.begin(), comments);
    p.comments.assign(comments, body);
    // Body and footer are filled only when a footer line was found at or after the body's start;
    // otherwise both stay empty.
    if (footer != lines.begin() && footer - 1 >= body) {
        p.body.assign(body, footer - 1);
        p.footer.assign(footer - 1, lines.end());
    }
    return p;
}

// The comment line of the page that begins with "<!-- **OrbisTarnel** - <name>: "; empty when
// there is none.
std::string Comment(const PageParts& page, const std::string& name) {
    // The name must be followed by ": ", so "Title" does not match a line for a longer name that
    // begins with it.
    for (const auto& l : page.comments)
        if (l.rfind(kCommentPrefix + name + ": ", 0) == 0) return l;
    return "";
}

// The lines of a site structure or site map body after its legend: the tree itself.
std::vector<std::string> Tree(const std::vector<std::string>& body) {
    // The legend ends at "</table></center>". A body with no legend gives an empty tree, so a test
    // compares against nothing.
    const auto legendEnd = std::find(body.begin(), body.end(), "</table></center>");
    return legendEnd == body.end() ? std::vector<std::string>{}
                                   : std::vector<std::string>(legendEnd + 1, body.end());
}

// The fixture's rows are keyed by query text, so these strings must equal, character for
// character, the queries the module sends.
const std::string kStructureSQL =
    "select distinct URLLink, Host, IP, Port, Path1, Path2, Path3, Path4, "
    "Path5, File, Query, DocType, ResultType, (select "
    "PGTitle.Title from PGTitle where PGTitle.URLLink = URLs.URLLink) as "
    "PageTitle from URLs where (URLs.Service = "
    "\"http://\" or URLs.Service = \"HTTP://\") and URLs.HomeSite = true and "
    "URLs.Name = \"\" order by URLs.Host, URLs.IP, URLs.Port, "
    "URLs.Path1, URLs.Path2, URLs.Path3, URLs.Path4, URLs.Path5, URLs.File, URLs.Query";
// Unlike the structure query, this one adds the DocType = "text/html" test, so the site map lists
// pages only.
const std::string kSiteMapSQL =
    "select distinct URLLink, Host, IP, Port, Path1, Path2, Path3, Path4, Path5, File, Query, DocType, "
    "ResultType, "
    "(select "
    "PGTitle.Title from PGTitle where PGTitle.URLLink = URLs.URLLink) as PageTitle from URLs where "
    "(URLs.Service = "
    "\"http://\" or URLs.Service = \"HTTP://\") and URLs.HomeSite = true and URLs.Name = \"\" and "
    "URLs.DocType = \"text/html\" order by "
    "URLs.Host, URLs.IP, URLs.Port, URLs.Path1, URLs.Path2, URLs.Path3, URLs.Path4, URLs.Path5, URLs.File, "
    "URLs.Query";
// Only good (ResultType 2) HTML pages of the home site, with their sizes. The two blanks before
// "where" are part of the key text.
const std::string kPagesSQL = "select URLLink, Service, Host, IP, Port, Path1, Path2, Path3, Path4, Path5, "
                              "File, Query, DocSize, (select PGTitle.Title "
                              "from PGTitle where PGTitle.URLLink = URLs.URLLink) as PageTitle from URLs  "
                              "where Name = \"\" and DocType = "
                              "\"text/html\" and HomeSite = true and ResultType = 2 order by Host, IP, Port, "
                              "Path1, Path2, Path3, Path4, "
                              "Path5, File, Query";

// One indent step. A tree line's depth shows as repeated copies of I.
const std::string I = "&nbsp;&nbsp;&nbsp;&nbsp;";
// The icons end in a blank, which separates them from the link in Item; FolderLine strips it.
const std::string kFolder = "<img src=\"folder.gif\" alt=\"Folder image\"> ";
const std::string kHtml = "<img src=\"htmlpage.gif\" alt=\"HTML page image\"> ";
const std::string kImage = "<img src=\"images.gif\" alt=\"Images image\"> ";
const std::string kBroken = "<img src=\"broke.gif\" alt=\"Broken image\"> ";
const std::string kSkipped = "<img src=\"skipped.gif\" alt=\"Skipped image\"> ";
const std::string kQuestion = "<img src=\"question.gif\" alt=\"Question mark image\"> ";

// Only the first path part is set. The result type defaults to 2, which the tests show with the
// HTML icon, and the title to empty.
URLSource Url(const std::string& host, const std::string& port, const std::string& path,
              const std::string& file, const std::string& docType, int32_t type = 2,
              const std::string& title = "") {
    URLSource u;
    u.Host = host;
    u.Port = port;
    u.Path[0] = path;
    u.File = file;
    u.DocType = docType;
    u.ResultType = type;
    u.PageTitle = title;
    return u;
}

std::string Item(const std::string& indent, const std::string& icon, const std::string& link,
                 const std::string& file, const std::string& title = "") {
    return indent + I + icon + "<a href=\"" + link + "\">" + file + "</a>" +
           (title.empty() ? "<br>" : "<i> (" + title + ")</i><br>");
}

std::string FolderLine(const std::string& indent, const std::string& name) {
    // The folder icon without its trailing blank, then a blank and the bold name inside a
    // paragraph.
    return "<p>" + indent + kFolder.substr(0, kFolder.size() - 1) + " <b>" + name + "</b></p>";
}

class AnalysisReportsTest : public ::testing::Test {
protected:
    // The body of the page: the lines between the comment lines and the footer. The page has
    // every part: the whole header, the three comments and the whole footer.
    std::vector<std::string> Produce(bool structure, bool map, bool sizes) {
        AnalysisReportChoice c;
        c.Title = "Fixture <Site>";
        c.SiteFileStructure = structure;
        c.SiteMap = map;
        c.PageSizeAnalysis = sizes;
        c.Folder = folder.reports.string();
        // The readers answer queries from the fixture and append each query text to log.
        TReportsModule m(state, MemoryReportReaders::Factory(fixture, &log), &display);
        m.TemplatesDir = folder.templates.string();
        // A fixed clock keeps the written pages the same from run to run.
        m.Clock = ReportFolder::FixedClock;
        m.SetAnalysisReportOptions(c);
        m.ProduceAnalysisReport();
        page = SplitPage(FileLines(folder.reports / ("index" + state.ReportSetNumber + ".html")));
        EXPECT_FALSE(page.head.empty());
        if (!page.head.empty()) {
            EXPECT_EQ(page.head.front(), test::kDefaultHeader.front());
            EXPECT_EQ(page.head.back(), test::kDefaultHeader.back());
        }
        // Exactly three comment lines are expected; the tests read Title and Grouping.
        EXPECT_EQ(page.comments.size(), 3u);
        EXPECT_EQ(page.footer.size(), test::kDefaultFooter.size());
        if (!page.footer.empty()) {
            EXPECT_EQ(page.footer.back(), "</html>");
        }
        // Unless checkPages is off, every HTML file in the folder must be well formed and have
        // links that resolve, not only the page just written.
        for (const auto& name : FolderFiles(folder.reports)) {
            if (name.find(".html") == std::string::npos || !checkPages) continue;
            EXPECT_TRUE(test::WellFormed(ReadFile(folder.reports / name),
                                         name == "index.html" ? std::set<std::string>{"center"}
                                                              : std::set<std::string>{}))
                << name;
            EXPECT_TRUE(test::LinksResolve(folder.reports / name)) << name;
        }
        return page.body;
    }

    ReportFolder folder;
    ReportFixture fixture;
    std::vector<std::string> log;
    HeadlessRunDisplay display;
    // Declared before sink, so the sink is built after the recorder it points to and destroyed
    // before it.
    RecordingMessageSink messages;
    ScopedMessageSink sink{&messages};
    ReportState state;
    bool checkPages = true;
    // Set by Produce, which lets tests read the head and comments after the body is returned.
    PageParts page; // the page Produce wrote last
};

TEST_F(AnalysisReportsTest, SiteFileStructureTree) {
    // Each result type and doc type gets its icon: "TEXT/HTML" shows as an HTML page, type 4 as
    // broken, type 3 as skipped, image/gif as an image and text/plain as unknown.
    fixture.Structure[kStructureSQL] = {
        Url("site.test", "", "/", "index.html", "text/html", 2, "Home"),
        Url("site.test", "", "/a/", "x.html", "TEXT/HTML"),
        Url("site.test", "", "/a/", "dead.html", "text/html", 4),
        Url("site.test", "", "/a/b/", "y.gif", "image/gif"),
        Url("site.test", "", "/c/", "z.txt", "text/plain"),
        Url("site.test", "", "/c/", "private.html", "text/html", 3),
    };
    const auto body = Produce(true, false, false);
    // A run with rows reports no message.
    EXPECT_TRUE(messages.Entries().empty());
    const std::vector<std::string> expected = {
        "This report maps 6 files",
        "<p><center><b>Legend</b><table>",
        "<tr><td><img src=\"folder.gif\" alt=\"Folder image\"></td><td>Directory or Folder</td>",
        "<td><img src=\"skipped.gif\" alt=\"Skipped image\"></td><td>Skipped item</td></tr>",
        "<tr><td><img src=\"htmlpage.gif\" alt=\"HTML page image\"></td><td>HTML page</td>",
        "<td><img src=\"question.gif\" alt=\"Question mark image\"></td><td>Unknown item type</td></tr>",
        "<tr><td><img src=\"images.gif\" alt=\"Images image\"></td><td>Image</td>",
        "<td><img src=\"broke.gif\" alt=\"Broken image\"></td><td>Broken link</td></tr>",
        "</table></center>",
        FolderLine(I, "site.test"),
        Item(I, kHtml, "http://site.test/index.html", "index.html", "Home"),
        FolderLine(I + I, "a"),
        Item(I + I, kHtml, "http://site.test/a/x.html", "x.html"),
        Item(I + I, kBroken, "http://site.test/a/dead.html", "dead.html"),
        FolderLine(I + I + I, "b"),
        Item(I + I + I, kImage, "http://site.test/a/b/y.gif", "y.gif"),
        FolderLine(I + I, "c"),
        Item(I + I, kQuestion, "http://site.test/c/z.txt", "z.txt"),
        Item(I + I, kSkipped, "http://site.test/c/private.html", "private.html"),
    };
    EXPECT_EQ(body, expected);
    auto inHead = [&](const std::string& line) {
        return std::find(page.head.begin(), page.head.end(), line) != page.head.end();
    };
    // The title "<Site>" is escaped in the page title and in the comments alike.
    EXPECT_TRUE(
        inHead("<title>OrbisTarnel Link Test/Fixture &lt;Site&gt; - Site File Structure</title></head>"));
    EXPECT_TRUE(inHead("<a href=\"index.html\">[Index]</a>"));
    EXPECT_EQ(Comment(page, "Title"), "<!-- **OrbisTarnel** - Title: Fixture &lt;Site&gt; -->");
    EXPECT_EQ(Comment(page, "Grouping"), "<!-- **OrbisTarnel** - Grouping: Site File Structure -->");
    // The report index lists the set under its escaped title with its grouping.
    EXPECT_TRUE(test::ReadFile(folder.reports / "index.html")
                    .find(">Fixture &lt;Site&gt;</a></td><td>Site File Structure<") != std::string::npos);
    // The status is cleared once the run ends.
    EXPECT_EQ(display.StatusPanel(0), "");
}

// Each site line names its site as the site's URLs do: "one.test:8080", "two.test".
TEST_F(AnalysisReportsTest, EverySiteShowsItsOwnFolders) {
    // A host with the port ":8080" is named "one.test:8080". An entry with no host is named by its
    // IP with the blanks trimmed.
    fixture.Structure[kStructureSQL] = {
        Url("one.test", ":8080", "/docs/", "a.html", "text/html"),
        Url("two.test", "", "/docs/", "b.html", "text/html"),
        Url("", "10.0.0.1", "/docs/deep/", "c.html", "text/html"),
    };
    // The third entry passed its IP as the port; these lines move it to IP, with blanks around it,
    // and clear the port and host.
    fixture.Structure[kStructureSQL][2].IP = " 10.0.0.1 ";
    fixture.Structure[kStructureSQL][2].Port = "";
    fixture.Structure[kStructureSQL][2].Host = "";
    const auto tree = Tree(Produce(true, false, false));
    const std::vector<std::string> expected = {
        FolderLine(I, "one.test:8080"),
        FolderLine(I + I, "docs"),
        Item(I + I, kHtml, "http://one.test:8080/docs/a.html", "a.html"),
        FolderLine(I, "two.test"),
        FolderLine(I + I, "docs"),
        Item(I + I, kHtml, "http://two.test/docs/b.html", "b.html"),
        FolderLine(I, "10.0.0.1"),
        FolderLine(I + I, "docs"),
        FolderLine(I + I + I, "deep"),
        Item(I + I + I, kHtml, "http://10.0.0.1/docs/deep/c.html", "c.html"),
    };
    EXPECT_EQ(tree, expected);
}

TEST_F(AnalysisReportsTest, FolderNamesAreDecodedOnceAndEscaped) {
    // Folder names are decoded once: "%2541" shows as "%41", not "A". A "%" with no valid hex
    // after it stays as written, and decoded text is then escaped for HTML. Links keep the raw
    // path, and the file "<e>.html" is percent-encoded in its link.
    fixture.Structure[kStructureSQL] = {
        Url("site.test", "", "/my%20docs/", "a.html", "text/html"),
        Url("site.test", "", "/%2541/", "b.html", "text/html"),
        Url("site.test", "", "/%3Cscript%3E/", "c.html", "text/html", 2, "<script>t</script>"),
        Url("site.test", "", "/100%/x%z/", "d.html", "text/html"),
        Url("site.test", "", "/%", "<e>.html", "text/html"),
    };
    const auto tree = Tree(Produce(true, false, false));
    const std::vector<std::string> expected = {
        FolderLine(I, "site.test"),
        FolderLine(I + I, "my docs"),
        Item(I + I, kHtml, "http://site.test/my%20docs/a.html", "a.html"),
        FolderLine(I + I, "%41"),
        Item(I + I, kHtml, "http://site.test/%2541/b.html", "b.html"),
        FolderLine(I + I, "&lt;script&gt;"),
        Item(I + I, kHtml, "http://site.test/%3Cscript%3E/c.html", "c.html",
             "&lt;script&gt;t&lt;/script&gt;"),
        FolderLine(I + I, "100%"),
        FolderLine(I + I + I, "x%z"),
        Item(I + I + I, kHtml, "http://site.test/100%/x%z/d.html", "d.html"),
        FolderLine(I + I, "%"),
        Item(I + I, kHtml, "http://site.test/%%3Ce%3E.html", "&lt;e&gt;.html"),
    };
    EXPECT_EQ(tree, expected);
    // Hex digits of either case decode, and a trailing "%" stays.
    EXPECT_EQ(PercentDecode("%41%4a%4B%"), "AJK%");
    EXPECT_EQ(PercentDecode("%%41"), "%A");
}

// Escapes of control characters in a crawled URL ("%00", "%0D%0A", "%1B", "%7F") are shown
// as written: decoded, they would put bytes into the page that HTML cannot hold, and a line
// break into a line.
TEST_F(AnalysisReportsTest, EscapesOfControlCharactersStayAsWritten) {
    URLSource query = Url("site.test", "", "/", "q.html", "text/html");
    // The query is appended to the shown name and decoded, except for the control-character
    // escapes "%0D%0A".
    query.Query = "?a=%0D%0A%41";
    fixture.Structure[kStructureSQL] = {
        query,
        Url("site.test", "", "/a%00b/", "%1B[31m.html", "text/html"),
        Url("site.test", "", "/%7F/", "c%09d.html", "text/html"),
    };
    const auto lines = Produce(true, false, false);
    const std::vector<std::string> expected = {
        FolderLine(I, "site.test"), Item(I, kHtml, "http://site.test/q.html?a=%0D%0A%41", "q.html?a=%0D%0AA"),
        FolderLine(I + I, "a%00b"), Item(I + I, kHtml, "http://site.test/a%00b/%1B[31m.html", "%1B[31m.html"),
        FolderLine(I + I, "%7F"),   Item(I + I, kHtml, "http://site.test/%7F/c%09d.html", "c%09d.html"),
    };
    EXPECT_EQ(Tree(lines), expected);
    for (const auto& name : FolderFiles(folder.reports)) {
        const std::string text = ReadFile(folder.reports / name);
        // No written file may hold a control byte other than CR or LF.
        EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) {
            return (uint8_t(c) < 0x20 && c != '\r' && c != '\n') || c == 0x7F;
        })) << name;
    }
    // Lowercase "%7f" also stays as written, while "%7E" becomes "~" and "%20" a blank.
    EXPECT_EQ(PercentDecode("%00%41%7f%7E%1f%20"), "%00A%7f~%1f ");
}

TEST_F(AnalysisReportsTest, ItemsWithoutAFileNameShowTheirPath) {
    // A path with no trailing slash, such as "/err500", gives a folder of that name with the item
    // inside it, shown by its whole path. The redirect type 7 still shows the HTML icon, and the
    // UTF-8 escapes "%C3%A9" show as "&#233;".
    fixture.Structure[kStructureSQL] = {
        Url("site.test", "", "/", "", "text/html", 2, "Home"),
        Url("site.test", "", "/err500", "", "text/html", 4),
        Url("site.test", "", "/go/7", "", "text/html", 7),
        Url("site.test", "", "/t%C3%A9/", "caf%C3%A9.html", "text/html"),
    };
    const auto tree = Tree(Produce(true, false, false));
    const std::vector<std::string> expected = {
        FolderLine(I, "site.test"),
        Item(I, kHtml, "http://site.test/", "/", "Home"),
        FolderLine(I + I, "err500"),
        Item(I + I, kBroken, "http://site.test/err500", "/err500"),
        FolderLine(I + I, "go"),
        FolderLine(I + I + I, "7"),
        Item(I + I + I, kHtml, "http://site.test/go/7", "/go/7"),
        FolderLine(I + I, "t&#233;"),
        Item(I + I, kHtml, "http://site.test/t%C3%A9/caf%C3%A9.html", "caf&#233;.html"),
    };
    EXPECT_EQ(tree, expected);
}

TEST_F(AnalysisReportsTest, SiteMapLegendAndNoRows) {
    fixture.Structure[kSiteMapSQL] = {Url("site.test", "", "/", "index.html", "text/html")};
    // The site map legend has three rows: folder, HTML page and broken link.
    auto body = Produce(false, true, false);
    EXPECT_EQ(
        body,
        (std::vector<std::string>{
            "This report maps 1 files",
            "<p><center><b>Legend</b><table>",
            "<tr><td><img src=\"folder.gif\" alt=\"Folder image\"></td><td>Directory or Folder</td></tr>",
            "<tr><td><img src=\"htmlpage.gif\" alt=\"HTML page image\"></td><td>HTML page</td></tr>",
            "<tr><td><img src=\"broke.gif\" alt=\"Broken image\"></td><td>Broken link</td></tr>",
            "</table></center>",
            FolderLine(I, "site.test"),
            Item(I, kHtml, "http://site.test/index.html", "index.html"),
        }));
    EXPECT_EQ(Comment(page, "Grouping"), "<!-- **OrbisTarnel** - Grouping: Site Map -->");

    // A second set, without rows: the message, and a set with no body.
    fixture.Structure[kSiteMapSQL].clear();
    body = Produce(false, true, false);
    EXPECT_EQ(state.ReportSetNumber, "02");
    EXPECT_TRUE(body.empty());
    ASSERT_EQ(messages.Entries().size(), 1u);
    EXPECT_EQ(messages.Entries()[0].text, "There are no records selected for a site map report.");
    EXPECT_EQ(messages.Entries()[0].kind, MsgKind::Warning);
    const std::string index = ReadFile(folder.reports / "index.html");
    EXPECT_NE(index.find("<a href=\"index01.html\">"), std::string::npos);
    EXPECT_NE(index.find("<a href=\"index02.html\">"), std::string::npos);

    // A structure report with no rows raises its own message, with the text as written.
    fixture.Structure[kStructureSQL] = {};
    Produce(true, false, false);
    EXPECT_EQ(messages.Entries().back().text,
              "There are no records selected for a site file struture report.");
}

// A good HTML page with its link number and size, for the page size analysis.
URLSource Page(int64_t link, const std::string& path, const std::string& file, int64_t size,
               const std::string& title) {
    URLSource u = Url("site.test", "", path, file, "text/html", 2, title);
    u.URLLink = link;
    u.DocSize = size;
    return u;
}

TEST_F(AnalysisReportsTest, PageSizes) {
    // Each page's references map a link to its count; only links found in Images become image
    // rows. The image size is DocSize times RefCount: 700*3=2100 and 50*2=100, so the total is
    // 1000+2100+100=3200. The third page totals 3000000000+3000000000*2=9000000000, which needs
    // 64-bit arithmetic. A page with no references has no image rows.
    fixture.Pages[kPagesSQL] = {Page(1, "/", "index.html", 1000, "Home & <away>"),
                                Page(2, "/a/", "plain.html", 500, ""),
                                Page(3, "/b/", "big.html", 3000000000, "Big & \u201cBold\u201d \u00e9")};
    fixture.PageContent["select RefURLLink, RefCount from Site where URLLink = 1"] = {
        {20, 1}, {10, 3}, {11, 2}};
    fixture.PageContent["select RefURLLink, RefCount from Site where URLLink = 2"] = {};
    fixture.PageContent["select RefURLLink, RefCount from Site where URLLink = 3"] = {{12, 1}, {13, 2}};
    URLSource image = Url("site.test", "", "/img/", "logo.gif", "image/gif");
    image.DocSize = 700;
    fixture.Images[10] = image;
    image.File = "b.jpg";
    image.DocSize = 50;
    fixture.Images[11] = image;
    image.File = "huge.png";
    image.DocSize = 3000000000;
    fixture.Images[13] = image;
    const auto body = Produce(false, false, true);
    EXPECT_TRUE(messages.Entries().empty());
    const std::string table =
        "<p ALIGN=\"center\"><table BORDER width=\"90%\" CELLSPACING=\"3\" CELLPADDING=\"3\">";
    const std::string first = "<tr><td width=\"20%\" align=\"left\">Images</td><td align=\"right\">";
    const std::string next = "<tr><td>&nbsp;</td><td align=\"right\">";
    const std::vector<std::string> expected = {
        "This report analyzes 3 files",
        table,
        "<tr><td colspan=\"3\"><a "
        "HREF=\"http://site.test/index.html\"><b>http://site.test/index.html</b></a></td></tr>",
        "<tr><td colspan=\"3\"><b>Page Title: </b>Home &amp; &lt;away&gt;</td></tr>",
        "<tr><td width=\"20%\" align=\"left\">HTML page</td><td width=\"20%\" "
        "align=\"right\">1000</td><td>&nbsp;</td></tr>",
        // the first reference is no image: the first image's row carries the "Images" cell
        first + "2100</td><td><a HREF=\"http://site.test/img/logo.gif\">http://site.test/img/logo.gif</a> (3 "
                "times)</td></tr>",
        next + "100</td><td><a HREF=\"http://site.test/img/b.jpg\">http://site.test/img/b.jpg</a> (2 "
               "times)</td></tr>",
        "<tr><td align=\"left\"><b>Total</b></td><td "
        "align=\"right\"><b>3200</b></td><td>bytes</td></tr></table></p>",
        table,
        "<tr><td colspan=\"3\"><a "
        "HREF=\"http://site.test/a/plain.html\"><b>http://site.test/a/plain.html</b></a></td></tr>",
        "<tr><td colspan=\"3\"><b>Page Title: </b></td></tr>",
        "<tr><td width=\"20%\" align=\"left\">HTML page</td><td width=\"20%\" "
        "align=\"right\">500</td><td>&nbsp;</td></tr>",
        "<tr><td align=\"left\"><b>Total</b></td><td "
        "align=\"right\"><b>500</b></td><td>bytes</td></tr></table></p>",
        table,
        "<tr><td colspan=\"3\"><a "
        "HREF=\"http://site.test/b/big.html\"><b>http://site.test/b/big.html</b></a></td></tr>",
        // characters outside ASCII as numeric references
        "<tr><td colspan=\"3\"><b>Page Title: </b>Big &amp; &#8220;Bold&#8221; &#233;</td></tr>",
        "<tr><td width=\"20%\" align=\"left\">HTML page</td><td width=\"20%\" "
        "align=\"right\">3000000000</td><td>&nbsp;</td></tr>",
        first +
            "6000000000</td><td><a "
            "HREF=\"http://site.test/img/huge.png\">http://site.test/img/huge.png</a> (2 times)</td></tr>",
        "<tr><td align=\"left\"><b>Total</b></td><td "
        "align=\"right\"><b>9000000000</b></td><td>bytes</td></tr></table></p>",
    };
    EXPECT_EQ(body, expected);
    // The lookup is still sent for link 20, though it finds no image.
    EXPECT_NE(std::find(log.begin(), log.end(), PageContentLookupSQL(20)), log.end());
    EXPECT_EQ(PageContentLookupSQL(20),
              "select Host, IP, Port, Path1, Path2, Path3, Path4, Path5, File, Query, DocSize from "
              "URLs where URLLink = 20 and DocType like \"image%\"");

    // The first reference an image: the first row carries the "Images" cell.
    fixture.Pages[kPagesSQL] = {Page(1, "/", "index.html", 1000, "")};
    fixture.PageContent["select RefURLLink, RefCount from Site where URLLink = 1"] = {{11, 1}, {10, 1}};
    const auto second = Produce(false, false, true);
    const auto images = std::find_if(second.begin(), second.end(),
                                     [&](const std::string& l) { return l.rfind(first, 0) == 0; });
    // Makes sure images[1] exists before it is read.
    ASSERT_LT(images + 1, second.end());
    EXPECT_EQ(
        images[0],
        first + "50</td><td><a HREF=\"http://site.test/img/b.jpg\">http://site.test/img/b.jpg</a></td></tr>");
    EXPECT_EQ(images[1],
              next + "700</td><td><a "
                     "HREF=\"http://site.test/img/logo.gif\">http://site.test/img/logo.gif</a></td></tr>");
}

TEST_F(AnalysisReportsTest, PageSizesWithoutRowsOrWithAFailedRead) {
    fixture.Pages[kPagesSQL] = {};
    EXPECT_TRUE(Produce(false, false, true).empty());
    ASSERT_EQ(messages.Entries().size(), 1u);
    // This message has no final period, unlike the site map's.
    EXPECT_EQ(messages.Entries()[0].text, "There are no records selected for a page size analysis report");

    // The references of the page cannot be read: the body ends, the set is finished.
    messages.Clear();
    // This test sets no page contents, and the run reports a failure in GetPageContent on the
    // first page.
    checkPages = false; // the page's table stays open where the read failed
    fixture.Pages[kPagesSQL] = {Page(1, "/", "index.html", 1000, ""), Page(2, "/", "two.html", 10, "")};
    const auto body = Produce(false, false, true);
    ASSERT_EQ(messages.Entries().size(), 1u);
    EXPECT_NE(messages.Entries()[0].text.find("in function GetPageContent"), std::string::npos);
    // The first page's rows up to its own size, then nothing: no images, no total, no second page.
    const std::vector<std::string> expected = {
        "This report analyzes 2 files",
        "<p ALIGN=\"center\"><table BORDER width=\"90%\" CELLSPACING=\"3\" CELLPADDING=\"3\">",
        "<tr><td colspan=\"3\"><a "
        "HREF=\"http://site.test/index.html\"><b>http://site.test/index.html</b></a></td></tr>",
        "<tr><td colspan=\"3\"><b>Page Title: </b></td></tr>",
        "<tr><td width=\"20%\" align=\"left\">HTML page</td><td width=\"20%\" "
        "align=\"right\">1000</td><td>&nbsp;</td></tr>",
    };
    EXPECT_EQ(body, expected);
}

TEST_F(AnalysisReportsTest, NoChoiceWritesNothing) {
    // No analysis options are set on the module, so the run writes no index and sends no query.
    TReportsModule m(state, MemoryReportReaders::Factory(fixture, &log), &display);
    m.TemplatesDir = folder.templates.string();
    state.Options.ReportsFolder = folder.reports.string();
    m.ProduceAnalysisReport();
    EXPECT_EQ(FolderFiles(folder.reports).count("index.html"), 0u);
    EXPECT_TRUE(log.empty());
}

} // namespace
} // namespace ot
