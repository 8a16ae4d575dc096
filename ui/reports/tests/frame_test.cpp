// The machinery every report page shares: escaping, template markers, set numbering,
// comment lines, navigation lines, purge and the index page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>

#include "engine/tests/support/memreportreaders.h"
#include "platform/kernel/scopeexit.h"
#include "tests/support/unprivileged.h"
#include "ui/reports/reportsmodule.h"
#include "ui/reports/tests/support/report_test_support.h"

namespace ot {
namespace {

namespace fs = std::filesystem;
using test::FileLines;
using test::FileSizeLimit;
using test::ReportFolder;
using test::WriteLines;

TEST(EscapeHTMLTest, EscapesTheFourCharactersAndBack) {
    EXPECT_EQ(EscapeHTML("a<b & \"c\">"), "a&lt;b &amp; &quot;c&quot;&gt;");
    EXPECT_EQ(EscapeHTML(""), "");
    EXPECT_EQ(EscapeHTML("plain text, it's fine"), "plain text, it's fine");
    EXPECT_EQ(EscapeHTML("&amp;"), "&amp;amp;");
    for (const char* text : {"a<b & \"c\">", "&amp;lt;", "&", "&&gt", ""})
        EXPECT_EQ(UnescapeHTML(EscapeHTML(text)), text);
}

ReportState MarkerState() {
    ReportState s;
    s.Options.ReportTitle = "My Site";
    s.PrepTime = "2:05:09 PM";
    s.ShortDate = "3/7/2026";
    s.LongDate = "Saturday, March 7, 2026";
    s.PageSubHead = "Test Summary";
    s.NavigationLinks = "<a href=\"index.html\">[Index]</a>";
    return s;
}

TEST(TemplateMarkerTest, EveryMarkerInAnyCase) {
    const ReportState s = MarkerState();
    struct Case {
        const char* line;
        const char* expected;
    } cases[] = {
        {"<*!*ProgTitle*!*>", "OrbisTarnel Link Test"},
        {"<*!*PROGVERSION*!*>", "3.0 alpha 15"},
        {"<*!*ReportTitle*!*>", "My Site"},
        {"<*!*preptime*!*>", "2:05:09 PM"},
        {"<*!*ShortDate*!*>", "3/7/2026"},
        {"<*!*LongDate*!*>", "Saturday, March 7, 2026"},
        {"<*!*PageSubHead*!*>", "Test Summary"},
        {"<*!*TevoSoftwareLink*!*>", "http://www.orbistarnel.example/"},
        {"<*!*NavigationLinks*!*>", "<a href=\"index.html\">[Index]</a>"},
        // text around the marker stays, byte for byte
        {"before <*!*ReportTitle*!*> after", "before My Site after"},
        {"<b><*!*ReportTitle*!*>", "<b>My Site"},
        {"<*!*ReportTitle*!*></b>  ", "My Site</b>  "},
        {"<*!*ProgTitle*!*>/<*!*ReportTitle*!*>", "OrbisTarnel Link Test/My Site"},
        {"<*!*Nonsense*!*>", "!!Bad Template Item: Nonsense!!"},
        {"no markers <here>", "no markers <here>"},
        // unterminated or reversed delimiters are written unchanged
        {"x <*!*ReportTitle", "x <*!*ReportTitle"},
        {"*!*> <*!*ReportTitle", "*!*> <*!*ReportTitle"},
        {"*!*> <*!*ReportTitle*!*>", "*!*> My Site"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExpandTemplateLine(s, c.line), c.expected) << c.line;
}

TEST(TemplateMarkerTest, ValuesHoldingMarkersAlwaysEnd) {
    ReportState s = MarkerState();
    // A title holding its own marker is escaped and so written literally.
    s.Options.ReportTitle = "<*!*ReportTitle*!*>";
    EXPECT_EQ(ExpandTemplateLine(s, "<*!*ReportTitle*!*>"), "&lt;*!*ReportTitle*!*&gt;");
    // The navigation line is markup of the program's own and is expanded in turn; one that
    // refers to itself stops after a bounded number of replacements.
    s.NavigationLinks = "x<*!*NavigationLinks*!*>";
    auto done =
        std::async(std::launch::async, [&] { return ExpandTemplateLine(s, "<*!*NavigationLinks*!*>"); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(done.get(), std::string(64, 'x') + "<*!*NavigationLinks*!*>");
    // A bad item whose name holds the opening delimiter ends as well.
    EXPECT_EQ(ExpandTemplateLine(s, "<*!*a<*!*b*!*>"), "!!Bad Template Item: a<*!*b!!");
    s.NavigationLinks = "<*!*ProgVersion*!*>";
    EXPECT_EQ(ExpandTemplateLine(s, "[<*!*NavigationLinks*!*>]"), "[3.0 alpha 15]");
}

TEST(TemplateMarkerTest, CopyTemplateCreatesOrAppends) {
    ReportFolder f;
    ReportState s = MarkerState();
    TReportsModule m(s, nullptr);
    m.TemplatesDir = f.templates.string();
    WriteLines(f.templates / "t.txt", {"<*!*ReportTitle*!*>", "", "x<*!*LongDate*!*>y"});
    // A template saved with LF ends reads the same, and so does one saved with a byte order
    // mark, which would otherwise go out as a character before the page's first tag.
    std::ofstream(f.templates / "lf.txt", std::ios::binary) << "a\n<*!*ShortDate*!*>\n";
    std::ofstream(f.templates / "bom.txt", std::ios::binary)
        << "\xEF\xBB\xBF<!DOCTYPE html>\r\n\xEF\xBB\xBF\r\n";
    const std::string target = (f.reports / "page.html").string();
    m.CopyTemplate((f.templates / "t.txt").string(), target, true);
    m.CopyTemplate((f.templates / "lf.txt").string(), target, false);
    EXPECT_EQ(test::ReadFile(target), "My Site\r\n\r\nxSaturday, March 7, 2026y\r\na\r\n3/7/2026\r\n");
    m.CopyTemplate((f.templates / "bom.txt").string(), target, true);
    EXPECT_EQ(test::ReadFile(target), "<!DOCTYPE html>\r\n&#65279;\r\n");
    m.CopyTemplate((f.templates / "lf.txt").string(), target, true);
    EXPECT_EQ(test::ReadFile(target), "a\r\n3/7/2026\r\n");
    EXPECT_THROW(m.CopyTemplate((f.templates / "missing.txt").string(), target, true), EReportFileError);
}

TEST(ReportSetTest, NextNumberIsTheSmallestFree) {
    struct Case {
        std::vector<std::string> files;
        const char* expected;
    } cases[] = {
        {{}, "01"},
        {{"index01.html", "index03.html", "index.html"}, "02"},
        {{"INDEX01.HTML", "Index.Html"}, "02"},
        {{"index7.html"}, "01"},
        {{"index1.html", "index02.html", "index4.html"}, "03"},
        // names whose middle is not a number are listed but take no number
        {{"index-old.html", "indexA.html", "index01.html", "index.backup.html"}, "02"},
        {{"index99999999999999999999.html", "index01.html"}, "02"},
        {{"index01.htm", "other01.html"}, "01"},
    };
    for (const auto& c : cases) {
        ReportFolder f;
        for (const auto& name : c.files)
            WriteLines(f.reports / name, {"x"});
        ReportState s;
        s.Options.ReportsFolder = f.reports.string();
        TReportsModule m(s, nullptr);
        m.FindNextReportSet();
        EXPECT_EQ(s.ReportSetNumber, c.expected) << ::testing::PrintToString(c.files);
    }
    ReportFolder f;
    for (int i = 1; i <= 99; ++i)
        WriteLines(f.reports / ("index" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".html"),
                   {"x"});
    ReportState s;
    s.Options.ReportsFolder = f.reports.string();
    TReportsModule m(s, nullptr);
    m.FindNextReportSet();
    EXPECT_EQ(s.ReportSetNumber, "100");
    ASSERT_EQ(s.ReportSetList.size(), 99u);
    EXPECT_EQ(s.ReportSetList.front().FileName, "index01.html");
}

TEST(ReportSetTest, ListIsInUpperCasedNameOrderWithComments) {
    ReportFolder f;
    WriteLines(f.reports / "index10.html", {"<!-- **OrbisTarnel** - Title: Ten -->"});
    WriteLines(f.reports / "index100.html", {});
    WriteLines(f.reports / "index01.html", {"<html>", "<!-- **OrbisTarnel** - Title: One -->",
                                            "<!-- **OrbisTarnel** - Prepared: 1/2/2026 3:04:05 AM -->",
                                            "<!-- **OrbisTarnel** - Grouping: G1 -->"});
    WriteLines(f.reports / "index11.html", {});
    ReportState s;
    s.Options.ReportsFolder = f.reports.string();
    TReportsModule m(s, nullptr);
    m.FindNextReportSet();
    std::vector<std::string> names;
    for (const auto& e : s.ReportSetList)
        names.push_back(e.FileName);
    EXPECT_EQ(names,
              (std::vector<std::string>{"index01.html", "index10.html", "index100.html", "index11.html"}));
    EXPECT_EQ(s.ReportSetList[0].Title, "One");
    EXPECT_EQ(s.ReportSetList[0].Prepared, "1/2/2026 3:04:05 AM");
    EXPECT_EQ(s.ReportSetList[0].Grouping, "G1");
    EXPECT_EQ(s.ReportSetList[1].Title, "Ten");
    EXPECT_EQ(s.ReportSetList[1].Grouping, "");
    EXPECT_EQ(s.ReportSetNumber, "02");
}

// A page is retitled in full or not at all: when the new page cannot be written (here each
// write past the old page's size fails, as on a full disk) the old one is left as it was.
TEST(ReportCommentsTest, ARetitleThatCannotBeWrittenLeavesThePage) {
    ReportFolder f;
    const fs::path page = f.reports / "index01.html";
    WriteLines(page, {"<html>", "<!-- **OrbisTarnel** - Title: Old -->", std::string(3000, 'a'), "</html>"});
    const std::string before = test::ReadFile(page);
    const std::set<std::string> files = test::FolderFiles(f.reports);
    {
        const FileSizeLimit full(before.size());
        try {
            SetReportTitleComment(page.string(), "A title longer than the old one");
            ADD_FAILURE() << "no error";
        } catch (const EReportFileError& e) {
            EXPECT_EQ(e.Path, page.string());
            // The message names the file and the system's reason.
            EXPECT_EQ(std::string(e.what()), "Cannot write file \"" + page.string() +
                                                 "\": " + std::generic_category().message(EFBIG));
        }
    }
    EXPECT_EQ(test::ReadFile(page), before);
    EXPECT_EQ(test::FolderFiles(f.reports), files);
}

// A set page whose name is as long as the file system allows is retitled like any other,
// and nothing else is left in the folder.
TEST(ReportCommentsTest, ARetitleOfAPageWithTheLongestNameIsWritten) {
    ReportFolder f;
    const long longest = pathconf(f.reports.c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 11);
    const fs::path page = f.reports / ("index" + std::string(size_t(longest) - 10, '7') + ".html");
    WriteLines(page, {"<html>", "<!-- **OrbisTarnel** - Title: Old -->", "</html>"});
    const std::set<std::string> files = test::FolderFiles(f.reports);
    SetReportTitleComment(page.string(), "New");
    std::string title, grouping, prepared;
    ReadReportComments(page.string(), title, grouping, prepared);
    EXPECT_EQ(title, "New");
    EXPECT_EQ(test::FolderFiles(f.reports), files);
}

TEST(ReportCommentsTest, ReadsTheThreeLines) {
    ReportFolder f;
    struct Case {
        std::vector<std::string> lines;
        const char *title, *prepared, *grouping;
    } cases[] = {
        {{"<!-- **OrbisTarnel** - Title: T -->", "<!-- **OrbisTarnel** - Prepared: P -->",
          "<!-- **OrbisTarnel** - Grouping: G -->"},
         "T",
         "P",
         "G"},
        {{"<html>", "<p>nothing here"}, "", "", ""},
        {{"<!-- **OrbisTarnel** - Title: Only -->"}, "Only", "", ""},
        {{"<!-- **OrbisTarnel** - Title: a --> b -->"}, "a", "", ""},
        // reading stops at the Grouping line
        {{"<!-- **OrbisTarnel** - Grouping: G -->", "<!-- **OrbisTarnel** - Title: Late -->"}, "", "", "G"},
        {{"  <!-- **OrbisTarnel** - Title: indented -->"}, "", "", ""},
        // the texts are stored escaped
        {{"<!-- **OrbisTarnel** - Title: a &amp;lt; &lt;b&gt; &quot;q&quot; &nbsp; -->"},
         "a &lt; <b> \"q\" &nbsp;",
         "",
         ""},
    };
    for (const auto& c : cases) {
        WriteLines(f.reports / "index05.html", c.lines);
        std::string title = "x", grouping = "x", prepared = "x";
        ReadReportComments((f.reports / "index05.html").string(), title, grouping, prepared);
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(prepared, c.prepared);
        EXPECT_EQ(grouping, c.grouping);
    }
    std::string title = "x", grouping, prepared;
    ReadReportComments((f.reports / "missing.html").string(), title, grouping, prepared);
    EXPECT_EQ(title, "");
}

// A set in a folder where its files cannot be removed: the deletion says so, naming the first
// file that stays, and leaves the set whole.
TEST(ReportSetTest, DeletionThatCannotRemoveAFileRaises) {
    ReportFolder f;
    const std::vector<std::string> pages = {"index07.html", "all07.html", "broke07.html"};
    for (const auto& name : pages)
        WriteLines(f.reports / name, {"x"});
    // The unprivileged user reaches the folder, but may not change it.
    std::filesystem::permissions(f.root, std::filesystem::perms(0755));
    std::filesystem::permissions(f.reports, std::filesystem::perms(0555));
    testsupport::RunWherePermissionsBind([&] {
        try {
            DeleteReportSet(f.reports.string(), "index07.html");
            ADD_FAILURE() << "no error";
        } catch (const EReportFileError& e) {
            EXPECT_EQ(e.Path, (f.reports / "all07.html").string());
            EXPECT_EQ(std::string(e.what()), "Cannot delete file \"" + e.Path + "\"");
        }
        for (const auto& name : pages)
            EXPECT_TRUE(std::filesystem::exists(f.reports / name)) << name;
    });
    std::filesystem::permissions(f.reports, std::filesystem::perms(0755));
    EXPECT_TRUE(DeleteReportSet(f.reports.string(), "index07.html"));
    for (const auto& name : pages)
        EXPECT_FALSE(std::filesystem::exists(f.reports / name)) << name;
}

TEST(NavigationTest, SeparateMode) {
    ReportState s;
    s.Options.SeparateGroups = true;
    s.Options.Together = false;
    s.ReportSetNumber = "04";
    s.GroupTotals[rgBroken] = 3;
    s.GroupTotals[rgCant] = 1;
    BuildNavigationLinks(s);
    EXPECT_EQ(s.SummaryNavigation,
              "<a href=\"index.html\">[Index]</a> [Summary] <a href=\"broke04.html\">[Broken]</a> "
              "<a href=\"cant04.html\">[Can't Check]</a> ");
    EXPECT_EQ(s.GroupNavigation[rgBroken],
              "<a href=\"index04.html\">[Summary]</a> [Broken] <a href=\"cant04.html\">[Can't Check]</a> ");
    EXPECT_EQ(s.GroupNavigation[rgCant],
              "<a href=\"index04.html\">[Summary]</a> <a href=\"broke04.html\">[Broken]</a> [Can't Check] ");
    EXPECT_EQ(s.GroupNavigation[rgGood], "");
    EXPECT_EQ(s.GroupNavigation[rgWarnings], "");

    s.GroupTotals.fill(1);
    BuildNavigationLinks(s);
    EXPECT_EQ(
        s.GroupNavigation[rgRedirected],
        "<a href=\"index04.html\">[Summary]</a> <a href=\"good04.html\">[Good]</a> "
        "<a href=\"broke04.html\">[Broken]</a> <a href=\"skip04.html\">[Skipped]</a> "
        "<a href=\"cant04.html\">[Can't Check]</a> <a href=\"warn04.html\">[Warnings]</a> [Redirects] ");
}

TEST(NavigationTest, TogetherMode) {
    ReportState s;
    s.ReportSetNumber = "12";
    s.GroupTotals[rgAll] = 5;
    s.GroupNavigation[rgBroken] = "stale";
    BuildNavigationLinks(s);
    EXPECT_EQ(s.SummaryNavigation,
              "<a href=\"index.html\">[Index]</a> [Summary] <a href=\"all12.html\">[Detail]</a>");
    EXPECT_EQ(s.GroupNavigation[rgAll], "<a href=\"index12.html\">[Summary]</a> [Detail]");
    EXPECT_EQ(s.GroupNavigation[rgBroken], "");
    s.GroupTotals[rgAll] = 0;
    BuildNavigationLinks(s);
    EXPECT_EQ(s.SummaryNavigation, "<a href=\"index.html\">[index]</a> [Summary]");
    EXPECT_EQ(s.GroupNavigation[rgAll], "");
}

TEST(PurgeTest, DeletesHtmlFilesOnly) {
    ReportFolder f;
    for (const char* name : {"index01.html", "ALL01.HTML", "index.html", "notes.htm", "keep.txt"})
        WriteLines(f.reports / name, {"x"});
    DeleteReportFiles(f.reports.string());
    std::set<std::string> expected = {"notes.htm", "keep.txt"};
    for (const char* image : test::kImages)
        expected.insert(image);
    EXPECT_EQ(test::FolderFiles(f.reports), expected);
}

// With no report folder chosen a production is refused before it writes anything: its pages
// would otherwise land wherever the program happens to run.
TEST(PurgeTest, NoFolderWritesNothing) {
    ReportFolder f;
    const fs::path kept = fs::current_path();
    fs::current_path(f.root);
    plat::ScopeExit back([&] { fs::current_path(kept); });
    const struct {
        const char* said;
        std::function<void(TReportsModule&)> produce;
    } cases[] = {{"result set", [](TReportsModule& m) { m.ProduceReports(); }},
                 {"analysis", [](TReportsModule& m) { m.ProduceAnalysisReport(); }},
                 {"index", [](TReportsModule& m) { m.WriteReportIndex(); }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        ReportState s;
        s.Options.HTMLReports = true;
        s.Options.MultipleReports = false;
        s.Options.SiteMap = true;
        TReportsModule m(s, nullptr);
        m.TemplatesDir = f.templates.string();
        try {
            c.produce(m);
            ADD_FAILURE() << "no error";
        } catch (const EReportFileError& e) {
            EXPECT_STREQ(e.what(), kNoReportFolderText);
        }
        EXPECT_EQ(test::FolderFiles(f.root), (std::set<std::string>{"Reports", "Templates"}));
    }
}

TEST(ReportIndexTest, ExactRowsInListOrder) {
    ReportFolder f;
    ReportState s;
    s.Options.ReportsFolder = f.reports.string();
    s.Options.ReportTitle = "Kept";
    // Before any production the date and time markers are empty.
    s.ReportSetList = {
        {"index01.html", "First & best", "3/7/2026 2:05:09 PM", "All Types Together - Sorted by ResultCode"},
        {"index02.html", "", "", ""}};
    TReportsModule m(s, nullptr);
    m.TemplatesDir = f.templates.string();
    WriteLines(f.reports / "index.html", {"old"});
    m.WriteReportIndex();
    EXPECT_EQ(s.Options.ReportTitle, "Kept");
    auto lines = FileLines(f.reports / "index.html");
    ASSERT_EQ(lines.size(), 13u + 5u + 5u);
    EXPECT_EQ(lines[2], "<title>OrbisTarnel Link Test/OrbisTarnel Link Test - Report Index</title></head>");
    EXPECT_EQ(lines[11], "");
    EXPECT_EQ(lines[13], "<center><table BORDER cellpadding=5>");
    EXPECT_EQ(lines[14],
              "<tr><td align=center><b>Prepared</b></td><td align=center><b>Test Title</b></td><td "
              "align=center><b>Grouping and Sort Options</b></td></tr>");
    EXPECT_EQ(lines[15],
              "<tr><td align=center>3/7/2026 2:05:09 PM</td><td align=center><a href=\"index01.html\">"
              "First &amp; best</a></td><td>All Types Together - Sorted by ResultCode</td></tr>");
    EXPECT_EQ(lines[16],
              "<tr><td align=center></td><td align=center><a href=\"index02.html\"></a></td><td></td></tr>");
    EXPECT_EQ(lines[17], "</table>");
    EXPECT_EQ(lines[20], "<p align=right><font size=-1><b>Prepared: </b> </font></p>");
    EXPECT_TRUE(test::WellFormed(test::ReadFile(f.reports / "index.html"), {"center"}));
}

// A set whose page has an odd name (a copy the user made, a file from elsewhere) is linked
// from the index so that the link opens that very page: the name is percent-encoded, and
// each link decodes back to a file of the folder.
TEST(ReportIndexTest, LinksOpenTheirOwnPagesWhateverTheNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"index01.html", "index01.html"},
        {"index 2.html", "index%202.html"},
        {"index#3.html", "index%233.html"},
        {"index?4.html", "index%3F4.html"},
        {"index%41.html", "index%2541.html"},
        {"indexA.html", "indexA.html"},
        {"index:5.html", "index%3A5.html"},
        {"index&amp;\"'<>.html", "index%26amp%3B%22%27%3C%3E.html"},
        {"index\xC3\xA9.html", "index%C3%A9.html"},
        {"index\xE9.html", "index%E9.html"},
        {"index\r\n6.html", "index%0D%0A6.html"},
    };
    ReportFolder f;
    for (const auto& [name, href] : cases)
        WriteLines(f.reports / name, {"<!-- **OrbisTarnel** - Title: " + href + " -->"});
    ReportState s;
    s.Options.ReportsFolder = f.reports.string();
    TReportsModule m(s, nullptr);
    m.TemplatesDir = f.templates.string();
    m.FindNextReportSet();
    m.WriteReportIndex();
    std::map<std::string, std::string> links; // target by title
    for (const auto& line : FileLines(f.reports / "index.html")) {
        const size_t at = line.find("<a href=\"");
        if (at == std::string::npos || line.rfind("<tr>", 0) != 0) continue;
        const size_t end = line.find('"', at + 9);
        links[line.substr(end + 2, line.find("</a>", end) - end - 2)] = line.substr(at + 9, end - at - 9);
    }
    ASSERT_EQ(links.size(), std::size(cases));
    for (const auto& [name, href] : cases) {
        EXPECT_EQ(links[href], href) << name;
        std::string file;
        for (size_t i = 0; i < href.size(); ++i) {
            if (href[i] == '%') {
                file += char(std::stoi(href.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                file += href[i];
            }
        }
        EXPECT_EQ(file, name);
    }
    EXPECT_TRUE(test::WellFormed(test::ReadFile(f.reports / "index.html"), {"center"}));
}

// The index is written whole or not at all: when the new one cannot be written (here each
// write past the old index's size fails, as on a full disk) the old one is left as it was,
// and nothing of the new one stays in the folder.
TEST(ReportIndexTest, AnIndexThatCannotBeWrittenLeavesTheOldOne) {
    ReportFolder f;
    ReportState s;
    s.Options.ReportsFolder = f.reports.string();
    TReportsModule m(s, nullptr);
    m.TemplatesDir = f.templates.string();
    m.WriteReportIndex();
    const std::string before = test::ReadFile(f.reports / "index.html");
    const std::set<std::string> files = test::FolderFiles(f.reports);
    for (int i = 1; i <= 50; ++i)
        s.ReportSetList.push_back({"index" + std::to_string(i + 10) + ".html", "Set", "", ""});
    {
        const FileSizeLimit full(before.size());
        try {
            m.WriteReportIndex();
            ADD_FAILURE() << "no error";
        } catch (const EReportFileError& e) {
            // The message names the index, not the name it is written under, and the reason.
            const std::string index = (f.reports / "index.html").string();
            EXPECT_EQ(std::string(e.what()),
                      "Cannot write file \"" + index + "\": " + std::generic_category().message(EFBIG));
        }
    }
    EXPECT_EQ(test::ReadFile(f.reports / "index.html"), before);
    EXPECT_EQ(test::FolderFiles(f.reports), files);
}

// The sets an index page links to, in its order.
std::vector<std::string> IndexedSets(const fs::path& index) {
    std::vector<std::string> sets;
    for (const auto& line : FileLines(index)) {
        const size_t at = line.find("<a href=\"index");
        if (at != std::string::npos) sets.push_back(line.substr(at + 9, line.find('"', at + 9) - at - 9));
    }
    return sets;
}

// Another copy of the program may write or delete sets in the same report folder while a
// production runs here: the index written at its end lists the sets the folder holds then,
// the set just written last, and none that is gone.
TEST(ReportIndexTest, FollowsTheSetsAnotherCopyWroteOrDeletedMeanwhile) {
    ReportFolder f;
    WriteLines(f.reports / "index01.html", {"<!-- **OrbisTarnel** - Title: Deleted there -->"});
    WriteLines(f.reports / "index02.html", {"<!-- **OrbisTarnel** - Title: Kept -->"});
    ReportState s;
    s.Options.ReportsFolder = f.reports.string();
    s.Options.ReportTitle = "Here";
    s.Options.SiteMap = true;
    // The readers are made once the set's page has been begun; meanwhile the other copy works.
    TReportsModule m(s, [&]() -> std::unique_ptr<IReportReaders> {
        fs::remove(f.reports / "index01.html");
        WriteLines(f.reports / "index04.html", {"<!-- **OrbisTarnel** - Title: Written there -->"});
        return nullptr;
    });
    m.TemplatesDir = f.templates.string();
    m.ProduceAnalysisReport();
    EXPECT_EQ(s.ReportSetNumber, "03");
    EXPECT_EQ(IndexedSets(f.reports / "index.html"),
              (std::vector<std::string>{"index02.html", "index04.html", "index03.html"}));
    const std::string index = test::ReadFile(f.reports / "index.html");
    EXPECT_NE(index.find(">Written there</a>"), std::string::npos);
    EXPECT_NE(index.find(">Here</a>"), std::string::npos);
    EXPECT_EQ(index.find("Deleted there"), std::string::npos);
}

// An analysis page that cannot be written whole (here each write past 100 bytes of a file
// fails, as on a full disk) raises and leaves nothing of its set: the folder keeps the sets it
// held, and the set list does not name the one cut short.
TEST(ReportSetTest, AnAnalysisPageThatCannotBeWrittenWholeLeavesNothingOfItsSet) {
    ReportFolder f;
    WriteLines(f.reports / "index01.html", {"<!-- **OrbisTarnel** - Title: Kept -->"});
    const std::set<std::string> files = test::FolderFiles(f.reports);
    ReportState s;
    s.Options.ReportsFolder = f.reports.string();
    s.Options.SiteMap = true;
    TReportsModule m(s, nullptr);
    m.TemplatesDir = f.templates.string();
    {
        const FileSizeLimit full(100);
        EXPECT_THROW(m.ProduceAnalysisReport(), EReportFileError);
    }
    EXPECT_EQ(test::FolderFiles(f.reports), files);
    for (const ReportSetEntry& e : s.ReportSetList)
        EXPECT_EQ(e.FileName, "index01.html");
}

// Two copies of the program writing sets into one folder at once may both read the folder
// before either has made its page, and find the same free number. The page is made only
// where none stands, so the copy that comes second takes the next free number instead of
// writing over the other's set. (The folder entry that is no page, index02.html here, stands
// for the page the other copy made after this one read the folder.) A production that makes
// no page leaves none behind.
TEST(ReportSetTest, ANumberTakenSinceTheFolderWasReadIsNotWrittenOver) {
    ReportFolder f;
    WriteLines(f.reports / "index01.html", {"<!-- **OrbisTarnel** - Title: First -->"});
    fs::create_directory(f.reports / "index02.html");
    ReportState s;
    s.Options.ReportsFolder = f.reports.string();
    s.Options.ReportTitle = "Here";
    s.Options.SiteMap = true;
    TReportsModule m(s, nullptr);
    m.TemplatesDir = f.templates.string();
    m.ProduceAnalysisReport();
    EXPECT_EQ(s.ReportSetNumber, "03");
    EXPECT_NE(test::ReadFile(f.reports / "index03.html").find("Title: Here"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(f.reports / "index02.html"));

    fs::remove(f.templates / "htmlheader.txt");
    EXPECT_THROW(m.ProduceAnalysisReport(), EReportFileError);
    EXPECT_FALSE(fs::exists(f.reports / "index04.html"));
}

TEST(ReportOptionsTest, LoadedFromRunDataAndDialog) {
    TCFGDataModule cfg;
    cfg.Title = "Site";
    cfg.HTMLReports = true;
    cfg.ReportsDir = "/r";
    cfg.SortBy = SortByKind::Reference;
    cfg.Groups = GroupsKind::Separate;
    cfg.NoSkippedRobots = true;
    cfg.TestType = TestTypeKind::Home;
    cfg.SetElapsed(1, 5, 9);
    cfg.SetCounter(RunCounter::Broken, 7);
    ReportState s;
    s.Options.CustomMode = true;
    s.Options.SiteMap = true;
    TReportsModule m(s, nullptr);
    m.LoadOptionsFromConfig(cfg);
    EXPECT_EQ(s.Options.ReportTitle, "Site");
    EXPECT_TRUE(s.Options.SortByReference);
    EXPECT_FALSE(s.Options.SortByPage || s.Options.SortByResultCode);
    EXPECT_TRUE(s.Options.SeparateGroups);
    EXPECT_FALSE(s.Options.Together);
    EXPECT_TRUE(s.Options.NoSkippedRobots);
    EXPECT_TRUE(s.Options.CustomMode); // left as it was
    EXPECT_TRUE(s.Options.SiteMap);
    EXPECT_EQ(s.Run.ElapsedTime, "1:05:09");
    EXPECT_EQ(s.Run.Broken, 7);
    EXPECT_TRUE(s.Run.HomeSiteOnly);

    ResultReportChoice c;
    c.Title = "T";
    c.Custom = true;
    c.NoBadHTML = c.NoCantCheck = true;
    m.SetResultReportOptions(c);
    EXPECT_EQ(s.Options.ReportTitle, "T (Custom Selection)");
    EXPECT_FALSE(s.Options.NoBadHTML || s.Options.NoCantCheck || s.Options.NoSkippedRobots);
    c.Custom = false;
    m.SetResultReportOptions(c);
    EXPECT_EQ(s.Options.ReportTitle, "T");
    EXPECT_TRUE(s.Options.NoBadHTML && s.Options.NoCantCheck);
    EXPECT_FALSE(s.Options.CustomMode);
}

} // namespace
} // namespace ot
