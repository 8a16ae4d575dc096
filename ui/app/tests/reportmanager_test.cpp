/*
 * Tests the report manager dialog. It lists the result sets in the reports folder, one row per
 * indexNN.html page, taking Prepared, Title and Grouping from the page's comment lines. From the
 * list the user can open, rename or delete sets. The fixture points the templates global at the
 * test folder, builds a fresh dialog through Manager() after the files are written, and records
 * opened paths through FakeUiServices instead of opening them. Deleting removes a set's index page
 * and its group pages of the same number, then rewrites index.html. Renaming rewrites the title
 * comment and the index.
 */
#include "ui/app/reportmanager.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <memory>
#include <pwd.h>
#include <unistd.h>

#include "tests/support/unprivileged.h"
#include "ui/app/entrydialogs.h"
#include "ui/app/tests/dialog_fixtures.h"
#include "ui/app/tests/ui_fixtures.h"
#include "ui/reports/tests/support/report_test_support.h"

namespace ot::ui {
namespace {

namespace fs = std::filesystem;
using dialog_testing::DialogTest;

// An index page as a production writes it: header, the three comment lines, a body.
void WriteSetPage(const fs::path& path, const std::string& title, const std::string& prepared,
                  const std::string& grouping) {
    test::WriteLines(path,
                     {"<html>", "<!-- **OrbisTarnel** - Title: " + EscapeHTML(title) + " -->",
                      "<!-- **OrbisTarnel** - Prepared: " + prepared + " -->",
                      "<!-- **OrbisTarnel** - Grouping: " + grouping + " -->", "<p>body</p>", "</html>"});
}

// A missing cell item reads as an empty string, so a blank row compares equal to three empty
// strings.
std::vector<std::string> Row(const QTableWidget* grid, int row) {
    std::vector<std::string> cells;
    for (int c = 0; c < grid->columnCount(); ++c)
        cells.push_back(grid->item(row, c) ? ToStd(grid->item(row, c)->text()) : std::string());
    return cells;
}

// The rows of index.html between its table heading and the end of the table.
std::vector<std::string> IndexRows(const fs::path& folder) {
    std::vector<std::string> rows;
    for (const auto& line : test::FileLines(folder / "index.html"))
        if (line.rfind("<tr><td align=center>", 0) == 0 && line.find("</a></td><td>") != std::string::npos)
            rows.push_back(line);
    return rows;
}

std::string IndexRow(const std::string& file, const std::string& title, const std::string& prepared,
                     const std::string& grouping) {
    // The expected index row: prepared date, then the title linked to the set's page, then the
    // grouping.
    return "<tr><td align=center>" + prepared + "</td><td align=center><a href=\"" + file + "\">" + title +
           "</a></td><td>" + grouping + "</td></tr>";
}

class ReportManagerTest : public DialogTest {
protected:
    ReportManagerTest() {
        ModifyGlobals([&](GlobalSettings& g) { g.TemplatesDir = folder.templates.string(); });
        cfg.ReportsDir = folder.reports.string();
    }

    // Each call replaces any earlier dialog with a new one, and Setup reads the folder as it is
    // now, so files must be written before calling it.
    TfrmReportManager& Manager() {
        manager = std::make_unique<TfrmReportManager>(state, services);
        manager->Setup(cfg);
        return *manager;
    }

    // Selects the grid rows first..last.
    void SelectRows(int first, int last) {
        QTableWidget* grid = manager->strgReportList;
        grid->clearSelection();
        // Selects whole rows across every column, from first to last inclusive.
        grid->setRangeSelected(QTableWidgetSelectionRange(first, 0, last, grid->columnCount() - 1), true);
    }

    // Four result sets with some of their group pages, and an analysis set.
    void FourSets() {
        // Sets 01 to 04, with group pages for sets 01, 02 and 04; notes.html matches no set's
        // name.
        const std::string sep = "Broken, Warnings, etc. separated - Sorted by Page URL";
        WriteSetPage(folder.reports / "index01.html", "One", "3/1/2026 1:00:00 PM", sep);
        WriteSetPage(folder.reports / "index02.html", "Two", "3/2/2026 1:00:00 PM", sep);
        WriteSetPage(folder.reports / "index03.html", "Three", "3/3/2026 1:00:00 PM", "Site Map");
        WriteSetPage(folder.reports / "index04.html", "Four", "3/4/2026 1:00:00 PM",
                     "All Types Together - Sorted by ResultCode");
        for (const char* page : {"broke01.html", "warn01.html", "good02.html", "broke02.html",
                                 "redirect02.html", "all04.html", "notes.html"})
            test::WriteLines(folder.reports / page, {"<html></html>"});
    }

    test::ReportFolder folder;
    TCFGDataModule cfg;
    ReportState state;
    testing::FakeUiServices services;
    std::unique_ptr<TfrmReportManager> manager;
};

// An empty folder still gives one blank row. Delete, Rename and Open on it do nothing: no
// index.html, no opened page, no box.
TEST_F(ReportManagerTest, EmptyFolderShowsOneEmptyRowAndDeleteDoesNothing) {
    TfrmReportManager& m = Manager();
    EXPECT_EQ(m.windowTitle().toStdString(), "OrbisTarnel Link Test Report Manager");
    EXPECT_EQ(ToStd(m.edtReportDir->text()), folder.reports.string());
    QTableWidget* grid = m.strgReportList;
    ASSERT_EQ(grid->columnCount(), 3);
    EXPECT_EQ(grid->horizontalHeaderItem(0)->text().toStdString(), "Prepared");
    EXPECT_EQ(grid->horizontalHeaderItem(1)->text().toStdString(), "Report Title");
    EXPECT_EQ(grid->horizontalHeaderItem(2)->text().toStdString(), "Grouping and Sort Options");
    EXPECT_EQ(grid->rowCount(), 1);
    EXPECT_EQ(Row(grid, 0), (std::vector<std::string>{"", "", ""}));
    SelectRows(0, 0);
    m.btnDelete->click();
    m.btnRename->click();
    m.btnOpen->click();
    EXPECT_FALSE(fs::exists(folder.reports / "index.html"));
    EXPECT_TRUE(services.opened.empty());
    EXPECT_TRUE(Texts().empty());
    m.btnClose->click();
    EXPECT_EQ(m.result(), QDialog::Accepted);
}

TEST_F(ReportManagerTest, ListsTheSetsWithTheirCommentLines) {
    FourSets();
    // An upper-case name is still listed, and the escaped title comment is shown unescaped in the
    // grid.
    WriteSetPage(folder.reports / "INDEX10.HTML", "Loud <b>&amp;</b>", "", "");
    test::WriteLines(folder.reports / "index05.html", {"<html>no comments</html>"});
    TfrmReportManager& m = Manager();
    QTableWidget* grid = m.strgReportList;
    // Rows follow the set numbers 01 to 05 and then 10. Set 05 has no comment lines and so shows a
    // blank row.
    ASSERT_EQ(grid->rowCount(), 6);
    EXPECT_EQ(Row(grid, 0),
              (std::vector<std::string>{"3/1/2026 1:00:00 PM", "One",
                                        "Broken, Warnings, etc. separated - Sorted by Page URL"}));
    EXPECT_EQ(Row(grid, 2), (std::vector<std::string>{"3/3/2026 1:00:00 PM", "Three", "Site Map"}));
    EXPECT_EQ(Row(grid, 4), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(Row(grid, 5), (std::vector<std::string>{"", "Loud <b>&amp;</b>", ""}));
    // FileList holds the full path of each row's page, in row order.
    EXPECT_EQ(m.FileList.back(), (folder.reports / "INDEX10.HTML").string());
    // Listing alone leaves index.html alone.
    EXPECT_FALSE(fs::exists(folder.reports / "index.html"));

    SelectRows(1, 1);
    m.btnOpen->click();
    // Row 1 opens index02.html.
    EXPECT_EQ(services.opened, std::vector<std::string>{(folder.reports / "index02.html").string()});
}

// Open says so when the set's page cannot be shown: the page went after the list was made,
// or nothing can open it.
TEST_F(ReportManagerTest, OpenShowsWhenThePageCannotBeShown) {
    const struct {
        const char* said;
        bool removed, openSucceeds;
    } cases[] = {{"removed by hand", true, true}, {"nothing to open it", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        FourSets();
        TfrmReportManager& m = Manager();
        const fs::path page = folder.reports / "index02.html";
        if (c.removed) fs::remove(page);
        services.openSucceeds = c.openSucceeds;
        services.opened.clear();
        // The sink is cleared each round, so only the box from this round's Open is checked.
        sink_.Clear();
        SelectRows(1, 1);
        m.btnOpen->click();
        EXPECT_EQ(Texts(), std::vector<std::string>{"Cannot open \"" + page.string() + "\""});
        EXPECT_EQ(services.opened.empty(), c.removed);
    }
}

TEST_F(ReportManagerTest, DeletingRowsRemovesThoseSetsFilesOnlyAndRewritesTheIndex) {
    FourSets();
    TfrmReportManager& m = Manager();
    // Rows 1 and 2 are sets 02 and 03.
    SelectRows(1, 2);
    m.btnDelete->click();
    EXPECT_TRUE(Texts().empty()) << Texts().front();

    std::vector<std::string> left;
    for (const auto& name : test::FolderFiles(folder.reports))
        if (name.find(".html") != std::string::npos) left.push_back(name);
    // Only the pages numbered 02 or 03 are gone; other sets' pages, notes.html and the new
    // index.html remain.
    EXPECT_EQ(left, (std::vector<std::string>{"all04.html", "broke01.html", "index.html", "index01.html",
                                              "index04.html", "notes.html", "warn01.html"}));
    // The report images in the folder are not deleted with the sets.
    for (const char* image : test::kImages)
        EXPECT_TRUE(fs::exists(folder.reports / image)) << image;

    ASSERT_EQ(m.strgReportList->rowCount(), 2);
    EXPECT_EQ(m.TitleList, (std::vector<std::string>{"One", "Four"}));
    EXPECT_EQ(IndexRows(folder.reports),
              (std::vector<std::string>{
                  IndexRow("index01.html", "One", "3/1/2026 1:00:00 PM",
                           "Broken, Warnings, etc. separated - Sorted by Page URL"),
                  IndexRow("index04.html", "Four", "3/4/2026 1:00:00 PM",
                           "All Types Together - Sorted by ResultCode"),
              }));
    EXPECT_TRUE(test::WellFormed(test::ReadFile(folder.reports / "index.html"), {"center"}));
    // The next set takes the smallest free number.
    EXPECT_EQ(state.ReportSetNumber, "02");
}

TEST_F(ReportManagerTest, RenamingATitleRewritesItsCommentAndTheIndex) {
    FourSets();
    TfrmReportManager& m = Manager();
    std::string asked;
    // Stands in for the title question. It receives the current title to edit in place and returns
    // false to cancel.
    m.AskTitle = [&](std::string& title) {
        asked = title;
        title = "New <i>\"title\"</i>\r\nsecond";
        return true;
    };
    SelectRows(3, 3);
    m.btnRename->click();
    EXPECT_TRUE(Texts().empty()) << Texts().front();
    EXPECT_EQ(asked, "Four");
    // The CR and LF each become a space; the tags stay literal in the grid, while the page comment
    // and the index row hold the escaped form.
    const std::string shown = "New <i>\"title\"</i>  second";
    EXPECT_EQ(Row(m.strgReportList, 3)[1], shown);
    const auto page = test::FileLines(folder.reports / "index04.html");
    // The page keeps its six lines: only the title comment changes and the body stays.
    ASSERT_EQ(page.size(), 6u);
    EXPECT_EQ(page[1], "<!-- **OrbisTarnel** - Title: " + EscapeHTML(shown) + " -->");
    EXPECT_EQ(page[4], "<p>body</p>");
    EXPECT_EQ(IndexRows(folder.reports).back(),
              IndexRow("index04.html", EscapeHTML(shown), "3/4/2026 1:00:00 PM",
                       "All Types Together - Sorted by ResultCode"));
    EXPECT_TRUE(test::WellFormed(test::ReadFile(folder.reports / "index.html"), {"center"}));

    // A cancelled question changes nothing; a page without comment lines gets a title.
    m.AskTitle = [](std::string&) { return false; };
    // Row 0 stays selected for both renames below.
    SelectRows(0, 0);
    m.btnRename->click();
    EXPECT_EQ(m.TitleList[0], "One");
    // With its comment lines gone, the page still takes the new title.
    test::WriteLines(folder.reports / "index01.html", {"<html></html>"});
    m.AskTitle = [](std::string& title) {
        title = "Named";
        return true;
    };
    m.btnRename->click();
    EXPECT_EQ(m.TitleList[0], "Named");
}

TEST_F(ReportManagerTest, DeletionNeverReachesOutsideTheReportFolder) {
    // A group page that is a link to a file elsewhere: the link goes, the file stays.
    const fs::path outside = folder.root / "keep.html";
    test::WriteLines(outside, {"keep"});
    WriteSetPage(folder.reports / "index07.html", "Seven", "", "Site Map");
    // Group page 07 is a symlink to a file outside the reports folder.
    fs::create_symlink(outside, folder.reports / "all07.html");
    // A same-named page in a neighbouring folder is not touched.
    fs::create_directories(folder.root / "Other");
    test::WriteLines(folder.root / "Other" / "broke07.html", {"other"});
    test::WriteLines(folder.reports / "broke07.html", {"mine"});

    TfrmReportManager& m = Manager();
    SelectRows(0, 0);
    m.btnDelete->click();
    // symlink_status checks the link itself: the link is removed but its target survives.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder.reports / "all07.html")));
    EXPECT_FALSE(fs::exists(folder.reports / "broke07.html"));
    EXPECT_FALSE(fs::exists(folder.reports / "index07.html"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(folder.root / "Other" / "broke07.html"));

    // Names that are not a set's index page in the folder delete nothing.
    test::WriteLines(folder.reports / "index08.html", {"x"});
    test::WriteLines(folder.reports / "all08.html", {"x"});
    // Rejected names: the index page itself, a relative path that leads back into the folder, a
    // group page name, and an empty name. An empty folder argument is also rejected.
    for (const std::string& name : {std::string("index.html"), std::string("../Reports/index08.html"),
                                    std::string("all08.html"), std::string()})
        EXPECT_FALSE(DeleteReportSet(folder.reports.string(), name)) << name;
    EXPECT_FALSE(DeleteReportSet("", "index08.html"));
    EXPECT_TRUE(fs::exists(folder.reports / "index08.html"));
    EXPECT_TRUE(fs::exists(folder.reports / "all08.html"));
    EXPECT_TRUE(fs::exists(folder.reports / "index.html"));
}

// Sets whose files cannot be removed are named in an error box; the other selected sets go,
// and the list and index.html follow what is left.
TEST_F(ReportManagerTest, SetsThatCannotBeDeletedAreShownAndTheOthersGo) {
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root, to give files to another user";
    const struct {
        const char* said;
        fs::perms folder;
        bool othersGo; // set 02 belongs to the unprivileged user, who may remove it
    } cases[] = {{"read-only folder", fs::perms(0555), false}, {"sticky folder", fs::perms(01777), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        // Undoes the previous round's permissions so the folder can be removed and rebuilt.
        fs::permissions(folder.reports, fs::perms(0755));
        fs::remove_all(folder.reports);
        fs::create_directories(folder.reports);
        WriteSetPage(folder.reports / "index01.html", "One", "", "Site Map");
        test::WriteLines(folder.reports / "all01.html", {"<html></html>"});
        WriteSetPage(folder.reports / "index02.html", "Two", "", "Site Map");
        test::WriteLines(folder.reports / "all02.html", {"<html></html>"});
        test::WriteLines(folder.reports / "index.html", {"old"});
        // In the read-only folder index.html cannot be written either: the deletion's failure
        // is the one shown.
        for (const char* name : {"index02.html", "all02.html", "index.html"})
            if (c.othersGo || std::string(name) != "index.html")
                ASSERT_EQ(chown((folder.reports / name).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        // Lets the unprivileged user reach the reports folder.
        fs::permissions(folder.root, fs::perms(0755));
        fs::permissions(folder.reports, c.folder);
        testsupport::RunWherePermissionsBind([&] {
            TfrmReportManager& m = Manager();
            SelectRows(0, 1);
            m.btnDelete->click();
            // In both cases the only box names set 01's group page.
            EXPECT_EQ(Texts(), std::vector<std::string>{"Cannot delete file \"" +
                                                        (folder.reports / "all01.html").string() + "\""});
            EXPECT_TRUE(fs::exists(folder.reports / "index01.html"));
            EXPECT_TRUE(fs::exists(folder.reports / "all01.html"));
            // Set 02 is gone only in the sticky folder, and the list shows just the sets still on
            // disk.
            EXPECT_EQ(fs::exists(folder.reports / "index02.html"), !c.othersGo);
            EXPECT_EQ(fs::exists(folder.reports / "all02.html"), !c.othersGo);
            const std::vector<std::string> left =
                c.othersGo ? std::vector<std::string>{"One"} : std::vector<std::string>{"One", "Two"};
            EXPECT_EQ(m.TitleList, left);
            // Only in the sticky case is index.html writable by its new owner and so rewritten.
            if (c.othersGo)
                EXPECT_EQ(IndexRows(folder.reports),
                          std::vector<std::string>{IndexRow("index01.html", "One", "", "Site Map")});
        });
    }
    // Restores write access so the fixture can remove the folder afterwards.
    fs::permissions(folder.reports, fs::perms(0755));
}

} // namespace
} // namespace ot::ui
