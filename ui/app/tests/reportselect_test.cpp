#include "ui/app/reportselect.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <memory>
#include <set>
#include <tuple>

#include "engine/tests/support/memreportreaders.h"
#include "ui/app/tests/dialog_fixtures.h"
#include "ui/reports/tests/support/filled_database.h"
#include "ui/reports/tests/support/report_test_support.h"
#include "ui/reports/tests/support/result_model.h"

namespace ot::ui {
namespace {

namespace fs = std::filesystem;
using dialog_testing::DialogTest;
using namespace test::results;

std::vector<std::string> ListLines(const QListWidget* list) {
    std::vector<std::string> lines;
    for (int i = 0; i < list->count(); ++i)
        lines.push_back(ToStd(list->item(i)->text()));
    return lines;
}

// Checks the list lines that start with one of the codes.
void CheckCodes(QListWidget* list, const std::set<std::string>& codes) {
    for (int i = 0; i < list->count(); ++i)
        if (codes.count(ToStd(list->item(i)->text()).substr(0, 5))) list->item(i)->setCheckState(Qt::Checked);
}

std::vector<std::string> ReportFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& name : test::FolderFiles(folder))
        if (name.size() > 5 && name.substr(name.size() - 5) == ".html") names.push_back(name);
    return names;
}

class ReportSelectTest : public DialogTest {
protected:
    ReportSelectTest() {
        ModifyGlobals([&](GlobalSettings& g) {
            g.TemplatesDir = folder.templates.string();
            g.CustomSelections.clear();
        });
        cfg.Title = "Fixture Site";
        cfg.HTMLReports = true;
        cfg.ReportsDir = folder.reports.string();
        cfg.SortBy = SortByKind::Result;
        cfg.Groups = GroupsKind::Separate;
        cfg.MultipleReports = false;
        fixture = BaseFixture();
        // The distinct results of the run, ordered by code as the database gives them.
        std::set<std::tuple<std::string, int32_t, std::string>> codes;
        for (const auto& r : Model())
            codes.insert({r.code, r.type, r.msg});
        for (const auto& [code, type, msg] : codes)
            fixture.UniqueCodes.push_back({code, msg, type});
    }

    TfrmReportSelect& Dialog() {
        dialog = std::make_unique<TfrmReportSelect>(state, MemoryReportReaders::Factory(fixture, &log));
        dialog->RunDialog = [this](QDialog& d) { return RunScripted(d); };
        dialog->Setup(cfg);
        return *dialog;
    }

    // Opens the custom selection and checks the lines of these codes before OK.
    void ChooseCodes(TfrmReportSelect& d, const std::set<std::string>& codes) {
        script_.push_back([codes](QDialog& shown) {
            auto& custom = dynamic_cast<TfrmCustomSelect&>(shown);
            CheckCodes(custom.ChkLstBxSelections, codes);
            custom.btnOK->click();
        });
        d.btnSelection->click();
    }

    test::ReportFolder folder;
    TCFGDataModule cfg;
    ReportFixture fixture;
    ReportState state;
    std::vector<std::string> log;
    std::unique_ptr<TfrmReportSelect> dialog;
};

TEST_F(ReportSelectTest, StartsWithTheResultTabAndTheUnavailableReportsDisabled) {
    TfrmReportSelect d(state, nullptr);
    EXPECT_EQ(d.windowTitle().toStdString(), "OrbisTarnel Link Test - Report Selection");
    EXPECT_EQ(ToStd(d.edtReportTitle->text()), "OrbisTarnel Link Test Report");
    EXPECT_EQ(d.PageControl1->currentWidget(), d.ResultsTab);
    EXPECT_TRUE(d.rdoSortPage->isChecked() && d.rdoSeparateGroups->isChecked() &&
                d.rdoSiteFileStructure->isChecked());
    EXPECT_TRUE(d.chkHTMLReports->isChecked() && d.chkMultipleReports->isChecked());
    EXPECT_TRUE(d.edtReportDir->isReadOnly());
    EXPECT_FALSE(d.btnSelection->isEnabled());
    EXPECT_FALSE(d.chkPrintedReports->isEnabled());
    for (QWidget* w : std::initializer_list<QWidget*>{
             d.rdoPageLinks, d.rdoLinksPage, d.chkHTMLLinksOnly, d.chkSuppressResult, d.chkHREFLinksOnly,
             d.rdoPageItems, d.rdoItemsPage, d.rdoNew, d.rdoOld, d.rdoUnknown, d.chkHTMLItemsOnly,
             d.chkHREFItemsOnly, d.chkHomeSiteOnly, d.chkNonHomeSiteOnly})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    // Choosing another analysis report keeps them disabled.
    d.rdoSiteMap->click();
    EXPECT_FALSE(d.chkHTMLLinksOnly->isEnabled());
    EXPECT_FALSE(d.rdoNew->isEnabled());

    d.chkUseCustom->click();
    EXPECT_TRUE(d.btnSelection->isEnabled());
    for (QWidget* w : std::initializer_list<QWidget*>{d.GroupBox16, d.chkCantCheckURLs, d.chkSkippedConfig,
                                                      d.chkSkippedRobots, d.chkBadHTML})
        EXPECT_FALSE(w->isEnabled());
    d.chkUseCustom->click();
    EXPECT_FALSE(d.btnSelection->isEnabled());
    EXPECT_TRUE(d.GroupBox16->isEnabled() && d.chkBadHTML->isEnabled());
}

TEST_F(ReportSelectTest, SetupFillsTheControlsFromTheRunData) {
    struct Case {
        SortByKind sort;
        GroupsKind groups;
        bool flags;
    };
    for (const Case& c : {Case{SortByKind::Page, GroupsKind::Together, true},
                          Case{SortByKind::Reference, GroupsKind::Separate, false},
                          Case{SortByKind::Result, GroupsKind::Together, true}}) {
        cfg.SortBy = c.sort;
        cfg.Groups = c.groups;
        cfg.Title = c.flags ? "Site A" : "Site B";
        cfg.HTMLReports = cfg.PrintedReports = cfg.MultipleReports = c.flags;
        cfg.NoCant = cfg.NoSkippedConfig = c.flags;
        cfg.NoSkippedRobots = cfg.NoBadHTML = !c.flags;
        TfrmReportSelect& d = Dialog();
        d.rdoSiteMap->setChecked(true);
        d.Setup(cfg);
        EXPECT_EQ(ToStd(d.edtReportTitle->text()), cfg.Title);
        EXPECT_EQ(ToStd(d.edtReportDir->text()), cfg.ReportsDir);
        EXPECT_EQ(d.rdoSortPage->isChecked(), c.sort == SortByKind::Page);
        EXPECT_EQ(d.rdoSortReference->isChecked(), c.sort == SortByKind::Reference);
        EXPECT_EQ(d.rdoSortResult->isChecked(), c.sort == SortByKind::Result);
        EXPECT_EQ(d.rdoSeparateGroups->isChecked(), c.groups == GroupsKind::Separate);
        EXPECT_EQ(d.rdoTogether->isChecked(), c.groups == GroupsKind::Together);
        EXPECT_EQ(d.chkHTMLReports->isChecked(), c.flags);
        EXPECT_EQ(d.chkPrintedReports->isChecked(), c.flags);
        EXPECT_EQ(d.chkMultipleReports->isChecked(), c.flags);
        EXPECT_EQ(d.chkCantCheckURLs->isChecked(), c.flags);
        EXPECT_EQ(d.chkSkippedConfig->isChecked(), c.flags);
        EXPECT_EQ(d.chkSkippedRobots->isChecked(), !c.flags);
        EXPECT_EQ(d.chkBadHTML->isChecked(), !c.flags);
        EXPECT_TRUE(d.rdoSiteFileStructure->isChecked());
    }
}

TEST_F(ReportSelectTest, CustomSelectionListsEachCodeOnceWithItsTypeAndDescription) {
    TfrmCustomSelect custom(MemoryReportReaders::Factory(fixture));
    ASSERT_EQ(custom.Populate(), 0);
    EXPECT_EQ(ListLines(custom.ChkLstBxSelections),
              (std::vector<std::string>{
                  "  200  Good         OK",
                  "  301  Redirect     Moved Permanently",
                  "  302  Redirect     Moved Temporarily",
                  "  404  Broken       Not Found",
                  "  500  Broken       Internal Server Error",
                  " 1004  Can't Check  Cannot check \"https:\" - not supported",
                  " 1007  Can't Check  Cannot check \"mail:\" - not supported",
                  " 1016  Broken       No host was found in the URL",
                  " 2001  Broken       Cannot connect to host",
                  " 2006  Skipped      URL skipped as selected in test configuration",
                  " 2007  Skipped      URL excluded by \"robots.txt\" file for this site",
                  " 2008  Skipped      Not a \"home\" site URL",
                  " 3001  Broken       Document found, but name anchor not found",
                  " 3002  Warning      End of document without finding end of tag",
                  " 3004  Warning      Data appears after the </html> tag - data ignored",
                  " 3010  Warning      HREF does not contain anything.",
              }));
    for (int i = 0; i < custom.ChkLstBxSelections->count(); ++i)
        EXPECT_EQ(custom.ChkLstBxSelections->item(i)->checkState(), Qt::Unchecked);

    // A code the readers give apart from its first row is still listed once; a type
    // without a word and a code shorter than five characters.
    fixture.UniqueCodes = {{"404", "x", 4}, {"  200", "Fine", 1}, {"404", "y", 4}};
    TfrmCustomSelect again(MemoryReportReaders::Factory(fixture));
    ASSERT_EQ(again.Populate(), 0);
    EXPECT_EQ(ListLines(again.ChkLstBxSelections),
              (std::vector<std::string>{"  404  Broken       Not Found", "  200  ??Unknown??  OK"}));
}

TEST_F(ReportSelectTest, CustomSelectionOkKeepsTheCheckedLinesAndCancelEmptiesThem) {
    TfrmReportSelect& d = Dialog();
    d.chkUseCustom->click();
    ChooseCodes(d, {" 3004", "  404"});
    EXPECT_EQ(
        Globals().CustomSelections,
        (std::vector<std::string>{"  404  Broken       Not Found",
                                  " 3004  Warning      Data appears after the </html> tag - data ignored"}));

    script_.push_back([](QDialog& shown) {
        auto& custom = dynamic_cast<TfrmCustomSelect&>(shown);
        EXPECT_EQ(custom.ChkLstBxSelections->item(0)->checkState(), Qt::Unchecked); // starts unchecked
        CheckCodes(custom.ChkLstBxSelections, {"  200"});
        custom.btnCancel->click();
        EXPECT_EQ(custom.result(), QDialog::Rejected);
    });
    d.btnSelection->click();
    EXPECT_TRUE(Globals().CustomSelections.empty());

    // With the selection cancelled, a custom set in separate mode is the summary alone.
    d.btnDoReports1->click();
    EXPECT_TRUE(Texts().empty()) << Texts().front();
    EXPECT_EQ(ReportFiles(folder.reports), (std::vector<std::string>{"index.html", "index01.html"}));
}

TEST_F(ReportSelectTest, UnreadableCodesShowNoSelectionAndKeepTheLastOne) {
    ModifyGlobals([](GlobalSettings& g) { g.CustomSelections = {"  404  Broken       Not Found"}; });
    fixture.UniqueCodes.clear();
    fixture.UniqueCodesFail = true;
    TfrmReportSelect& d = Dialog();
    d.chkUseCustom->click();
    d.btnSelection->click();
    EXPECT_EQ(dialogsShown_, 0);
    EXPECT_EQ(Texts().size(), 1u);
    EXPECT_EQ(Globals().CustomSelections, std::vector<std::string>{"  404  Broken       Not Found"});
}

TEST_F(ReportSelectTest, CustomSelectionProducesTheChosenGroupsWithoutFilters) {
    TfrmReportSelect& d = Dialog();
    d.chkBadHTML->setChecked(true); // filters do not apply to a custom selection
    d.chkUseCustom->click();
    ChooseCodes(d, {"  200", "  404", "  500"});
    Query q;
    q.custom = true;
    RegisterAll(fixture, q, Globals().CustomSelections);

    d.btnDoReports1->click();
    EXPECT_TRUE(Texts().empty()) << Texts().front();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(ReportFiles(folder.reports),
              (std::vector<std::string>{"broke01.html", "good01.html", "index.html", "index01.html"}));
    Query broken = q;
    broken.together = false;
    broken.groupCodes = {"  404", "  500"};
    EXPECT_EQ(ResultLines(folder.reports / "broke01.html"), Expected(broken));
    Query good = q;
    good.together = false;
    good.groupCodes = {"  200"};
    EXPECT_EQ(ResultLines(folder.reports / "good01.html"), Expected(good));
    std::string title, grouping, prepared;
    ReadReportComments((folder.reports / "index01.html").string(), title, grouping, prepared);
    EXPECT_EQ(title, "Fixture Site (Custom Selection)");
    EXPECT_EQ(grouping, "Broken, Warnings, etc. separated - Sorted by ResultCode");
}

// The same selection over the run stored in a test database file: the codes listed come from
// the file, and the pages from the reports' own statements on its tables.
TEST_F(ReportSelectTest, CustomSelectionOverATestDatabaseFile) {
    FilledDatabase filled;
    dialog = std::make_unique<TfrmReportSelect>(state, filled.db.ReportReaders());
    dialog->RunDialog = [this](QDialog& d) { return RunScripted(d); };
    dialog->Setup(cfg);
    TfrmReportSelect& d = *dialog;
    d.chkUseCustom->click();
    ChooseCodes(d, {"  200", "  404", "  500"});
    EXPECT_EQ(Globals().CustomSelections.size(), 3u);
    Query q;
    q.custom = true;

    d.btnDoReports1->click();
    EXPECT_TRUE(Texts().empty()) << Texts().front();
    EXPECT_EQ(ReportFiles(folder.reports),
              (std::vector<std::string>{"broke01.html", "good01.html", "index.html", "index01.html"}));
    Query broken = q;
    broken.together = false;
    broken.groupCodes = {"  404", "  500"};
    EXPECT_EQ(ResultLines(folder.reports / "broke01.html"), Expected(broken));
    Query good = q;
    good.together = false;
    good.groupCodes = {"  200"};
    EXPECT_EQ(ResultLines(folder.reports / "good01.html"), Expected(good));
}

TEST_F(ReportSelectTest, ResultReportsFollowTheChosenSortGroupingAndFilters) {
    ModifyGlobals([](GlobalSettings& g) { g.CustomSelections = {"  404  Broken       Not Found"}; });
    TfrmReportSelect& d = Dialog();
    const std::string title = "Site <b>\"A&B\"</b>";
    d.edtReportTitle->setText(ToQ(title));
    d.rdoTogether->setChecked(true);
    d.rdoSortPage->setChecked(true);
    d.chkCantCheckURLs->setChecked(true);
    d.chkBadHTML->setChecked(true);
    Query q;
    q.noCant = q.noBadHTML = true;
    q.sort = 0;
    RegisterAll(fixture, q);

    d.btnDoReports1->click();
    EXPECT_TRUE(Texts().empty()) << Texts().front();
    EXPECT_EQ(ReportFiles(folder.reports),
              (std::vector<std::string>{"all01.html", "index.html", "index01.html"}));
    const auto rows = ResultLines(folder.reports / "all01.html");
    EXPECT_EQ(rows, Expected(q));
    EXPECT_FALSE(rows.empty());
    // The user's title is written escaped wherever it stands.
    for (const char* page : {"index01.html", "all01.html"}) {
        const std::string html = test::ReadFile(folder.reports / page);
        EXPECT_NE(html.find(EscapeHTML(title)), std::string::npos) << page;
        EXPECT_EQ(html.find(title), std::string::npos) << page;
        EXPECT_TRUE(test::WellFormed(html)) << page;
    }
    // The run data is left as it was.
    EXPECT_EQ(cfg.Title, "Fixture Site");
    EXPECT_EQ(cfg.Groups, GroupsKind::Separate);
}

TEST_F(ReportSelectTest, AnalysisTabProducesTheAnalysisReportEvenWithHTMLReportsOff) {
    TfrmReportSelect& d = Dialog();
    d.PageControl1->setCurrentWidget(d.AnalysisTab);
    d.rdoSiteMap->click();
    d.chkHTMLReports->setChecked(false);
    // The fixture knows no site map statement: the read fails, the page is begun and the
    // failure is reported, and the dialog closes all the same.
    d.btnDoReports1->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    ASSERT_EQ(Texts().size(), 1u);
    EXPECT_NE(Texts()[0].find("Unknown statement: select distinct URLLink"), std::string::npos) << Texts()[0];
    std::string title, grouping, prepared;
    ReadReportComments((folder.reports / "index01.html").string(), title, grouping, prepared);
    EXPECT_EQ(grouping, "Site Map");
    EXPECT_TRUE(fs::exists(folder.reports / "index.html"));
}

TEST_F(ReportSelectTest, FileErrorIsShownAndTheDialogStillCloses) {
    cfg.ReportsDir = (folder.root / "missing").string();
    TfrmReportSelect& d = Dialog();
    Query q;
    RegisterAll(fixture, q);
    d.btnDoReports1->click();
    ASSERT_EQ(Texts().size(), 1u);
    EXPECT_NE(Texts()[0].find("Cannot open file"), std::string::npos) << Texts()[0];
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_TRUE(d.btnDoReports1->isEnabled());
    EXPECT_TRUE(d.btnClose1->isEnabled());
    EXPECT_FALSE(fs::exists(folder.root / "missing"));
}

TEST_F(ReportSelectTest, BrowseAndClose) {
    TfrmReportSelect& d = Dialog();
    fs::create_directory(folder.root / "Other");
    script_ = {[&](QDialog& shown) {
        auto& r = dynamic_cast<TfrmReportsDir&>(shown);
        EXPECT_EQ(r.Directory(), folder.reports.string());
        r.SetDirectory((folder.root / "Other").string());
        r.btnOK->click();
    }};
    d.btnBrowse->click();
    EXPECT_EQ(ToStd(d.edtReportDir->text()), (folder.root / "Other").string());

    d.btnClose1->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_TRUE(ReportFiles(folder.reports).empty());
}

} // namespace
} // namespace ot::ui
