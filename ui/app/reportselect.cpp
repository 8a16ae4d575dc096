#include "ui/app/reportselect.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>
#include <memory>
#include <set>

#include "engine/globals.h"
#include "ui/app/uiservices.h"

namespace ot::ui {

namespace {

std::string PadLeft(std::string s, size_t width) {
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    return s;
}

const char* TypeWord(int32_t resultType) {
    switch (resultType) {
    case 2:
        return "Good       ";
    case 3:
        return "Skipped    ";
    case 4:
        return "Broken     ";
    case 5:
        return "Can't Check";
    case 6:
        return "Warning    ";
    case 7:
        return "Redirect   ";
    default:
        return "??Unknown??";
    }
}

// The descriptions the selection shows in place of the stored ones.
const char* StandardDescription(const std::string& code) {
    static const std::pair<const char*, const char*> kTexts[] = {
        {"  200", "OK"},          {"  301", "Moved Permanently"}, {"  302", "Moved Temporarily"},
        {"  400", "Bad Request"}, {"  403", "Forbidden"},         {"  404", "Not Found"}};
    for (const auto& [c, text] : kTexts)
        if (code == c) return text;
    return nullptr;
}

QRadioButton* Radio(const char* text, QWidget* parent, QLayout* layout) {
    auto* r = new QRadioButton(text, parent);
    layout->addWidget(r);
    return r;
}

QCheckBox* Check(const char* text, QWidget* parent, QLayout* layout) {
    auto* c = new QCheckBox(text, parent);
    layout->addWidget(c);
    return c;
}

} // namespace

std::string CustomSelectionLine(const UniqueErrorCode& code) {
    const std::string code5 = PadLeft(code.ResultCode, 5);
    const char* standard = StandardDescription(code5);
    return code5 + "  " + TypeWord(code.ResultType) + "  " + (standard ? standard : code.ResultMsg);
}

// --- Custom selection ------------------------------------------------------------------------

TfrmCustomSelect::TfrmCustomSelect(ReportReadersFactory readers, QWidget* owner)
    : QDialog(owner), readers_(std::move(readers)) {
    setWindowTitle("OrbisTarnel Link Test - Custom Report Selection");
    SetFixedDialogFrame(*this);
    Label1 = new QLabel("Check codes to use for custom reporting", this);
    auto* header = new QLabel("Code   Type           Description", this);
    ChkLstBxSelections = new QListWidget(this);
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    header->setFont(fixed);
    ChkLstBxSelections->setFont(fixed);
    btnOK = new QPushButton("OK", this);
    btnCancel = new QPushButton("Cancel", this);
    // The designed 77 x 21 at the least, larger where the font needs it.
    for (QPushButton* b : {btnOK, btnCancel})
        b->setMinimumSize(77, 21);
    btnOK->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addSpacing(77);
    buttons->addWidget(btnCancel);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(header);
    layout->addWidget(ChkLstBxSelections, 1);
    layout->addLayout(buttons);
    resize(599, 406);

    connect(btnOK, &QPushButton::clicked, this, &TfrmCustomSelect::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmCustomSelect::btnCancelClick);
}

int TfrmCustomSelect::Populate() {
    std::unique_ptr<IReportReaders> db = readers_ ? readers_() : nullptr;
    if (!db) return -1;
    std::set<std::string> seen;
    UniqueErrorCode row;
    int result = db->GetUniqueErrorCodes(row);
    if (result < 0) return -1;
    // The rows come ordered by code; only the first row of each code is listed.
    for (; result > 0; result = db->GetUniqueErrorCodes(row)) {
        if (!seen.insert(row.ResultCode).second) continue;
        auto* item = new QListWidgetItem(ToQ(CustomSelectionLine(row)), ChkLstBxSelections);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        item->setCheckState(Qt::Unchecked);
    }
    return 0;
}

void TfrmCustomSelect::btnOKClick() {
    std::vector<std::string> lines;
    for (int i = 0; i < ChkLstBxSelections->count(); ++i) {
        const QListWidgetItem* item = ChkLstBxSelections->item(i);
        if (item->checkState() == Qt::Checked) lines.push_back(ToStd(item->text()));
    }
    ModifyGlobals([&](GlobalSettings& g) { g.CustomSelections = std::move(lines); });
    accept();
}

void TfrmCustomSelect::btnCancelClick() {
    ModifyGlobals([](GlobalSettings& g) { g.CustomSelections.clear(); });
    reject();
}

void TfrmCustomSelect::showEvent(QShowEvent* event) {
    CentreOnScreen(*this);
    QDialog::showEvent(event);
}

// --- Report selection ------------------------------------------------------------------------

TfrmReportSelect::TfrmReportSelect(ReportState& state, ReportReadersFactory readers, IRunDisplay* display,
                                   QWidget* owner)
    : QDialog(owner), state_(state), readers_(std::move(readers)), display_(display) {
    setWindowTitle("OrbisTarnel Link Test - Report Selection");
    SetFixedDialogFrame(*this);

    Label2 = new QLabel("Title for Reports:", this);
    edtReportTitle = new QLineEdit("OrbisTarnel Link Test Report", this);
    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(Label2);
    titleRow->addWidget(edtReportTitle, 1);

    PageControl1 = new QTabWidget(this);
    ResultsTab = BuildResultsTab();
    AnalysisTab = BuildAnalysisTab();
    PageControl1->addTab(ResultsTab, "Result Reports");
    PageControl1->addTab(AnalysisTab, "Analysis Reports");

    auto* produce = new QGroupBox("Produce", this);
    auto* produceLayout = new QVBoxLayout(produce);
    chkHTMLReports = Check("HTML Reports", produce, produceLayout);
    chkPrintedReports = Check("Printed Reports", produce, produceLayout);
    chkHTMLReports->setChecked(true);
    chkPrintedReports->setEnabled(false);

    auto* folder = new QGroupBox("HTML Report Directory", this);
    auto* folderLayout = new QGridLayout(folder);
    edtReportDir = new QLineEdit(folder);
    edtReportDir->setReadOnly(true);
    btnBrowse = new QPushButton("Browse", folder);
    chkMultipleReports = new QCheckBox("Allow multiple report sets in directory", folder);
    chkMultipleReports->setChecked(true);
    folderLayout->addWidget(edtReportDir, 0, 0);
    folderLayout->addWidget(btnBrowse, 0, 1);
    folderLayout->addWidget(chkMultipleReports, 1, 0, 1, 2);

    btnDoReports1 = new QPushButton("Do Reports", this);
    btnClose1 = new QPushButton("Close", this);
    auto* lower = new QHBoxLayout;
    lower->addWidget(produce);
    lower->addWidget(folder, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnDoReports1);
    buttons->addWidget(btnClose1);
    buttons->addStretch();

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(titleRow);
    layout->addWidget(PageControl1);
    layout->addLayout(lower);
    layout->addLayout(buttons);

    // The cross-reference and what's-new reports are not available.
    PageControl1->setCurrentWidget(ResultsTab);
    EnableCrossRefOptions(false);
    EnableWhatsNewOptions(false);
    for (QWidget* w : std::initializer_list<QWidget*>{rdoPageLinks, rdoLinksPage, rdoPageItems, rdoItemsPage,
                                                      rdoNew, rdoOld, rdoUnknown, chkHTMLItemsOnly,
                                                      chkHREFItemsOnly, chkHomeSiteOnly, chkNonHomeSiteOnly})
        w->setEnabled(false);

    connect(btnBrowse, &QPushButton::clicked, this, &TfrmReportSelect::btnBrowseClick);
    connect(chkUseCustom, &QCheckBox::clicked, this, &TfrmReportSelect::chkUseCustomClick);
    connect(btnSelection, &QPushButton::clicked, this, &TfrmReportSelect::btnSelectionClick);
    connect(btnDoReports1, &QPushButton::clicked, this, &TfrmReportSelect::btnDoReports1Click);
    connect(btnClose1, &QPushButton::clicked, this, &TfrmReportSelect::btnCloseClick);
    for (QRadioButton* r : {rdoSiteFileStructure, rdoSiteMap, rdoPageSizeAnalysis})
        connect(r, &QRadioButton::clicked, this, &TfrmReportSelect::rdoStructureClick);
    for (QRadioButton* r : {rdoPageLinks, rdoLinksPage})
        connect(r, &QRadioButton::clicked, this, &TfrmReportSelect::rdoCrossRefClick);
    for (QRadioButton* r : {rdoPageItems, rdoItemsPage})
        connect(r, &QRadioButton::clicked, this, &TfrmReportSelect::rdoWhatsNewClick);
}

QWidget* TfrmReportSelect::BuildResultsTab() {
    auto* tab = new QWidget;
    auto* sort = new QGroupBox("Sort by", tab);
    auto* sortLayout = new QVBoxLayout(sort);
    rdoSortPage = Radio("Page URL, showing referenced links", sort, sortLayout);
    rdoSortReference = Radio("Referenced links, showing page URL", sort, sortLayout);
    rdoSortResult = Radio("Result code", sort, sortLayout);
    rdoSortPage->setChecked(true);

    auto* grouping = new QGroupBox("Report Grouping", tab);
    auto* groupingLayout = new QVBoxLayout(grouping);
    rdoSeparateGroups = Radio("Separate reports for Broken, Skipped, etc.", grouping, groupingLayout);
    rdoTogether = Radio("All items on one report", grouping, groupingLayout);
    rdoSeparateGroups->setChecked(true);

    GroupBox16 = new QGroupBox("Filters - No messages for:", tab);
    auto* filterLayout = new QVBoxLayout(GroupBox16);
    chkCantCheckURLs = Check("Can't Check URLs", GroupBox16, filterLayout);
    chkSkippedConfig = Check("skipped URLs per configuration", GroupBox16, filterLayout);
    chkSkippedRobots = Check("skipped URLs because of 'robots.txt' exclusion", GroupBox16, filterLayout);
    chkBadHTML = Check("missing, misplaced, or incorrect HTML tags", GroupBox16, filterLayout);

    auto* custom = new QGroupBox("Custom Selection", tab);
    auto* customLayout = new QVBoxLayout(custom);
    chkUseCustom = Check("Use Custom Selection", custom, customLayout);
    btnSelection = new QPushButton("Make Selection", custom);
    btnSelection->setEnabled(false);
    customLayout->addWidget(btnSelection);

    // The groups keep their own height: what the page has over stays below them.
    auto* layout = new QGridLayout(tab);
    layout->addWidget(sort, 0, 0);
    layout->addWidget(grouping, 0, 1);
    layout->addWidget(GroupBox16, 1, 0);
    layout->addWidget(custom, 1, 1, Qt::AlignTop);
    layout->setRowStretch(2, 1);
    return tab;
}

QWidget* TfrmReportSelect::BuildAnalysisTab() {
    auto* tab = new QWidget;
    auto* choose = new QGroupBox("Choose Report", tab);
    auto* chooseLayout = new QVBoxLayout(choose);
    rdoSiteFileStructure = Radio("Site File Structure", choose, chooseLayout);
    rdoSiteMap = Radio("Site Map", choose, chooseLayout);
    rdoPageSizeAnalysis = Radio("Page Size Analysis", choose, chooseLayout);
    rdoSiteFileStructure->setChecked(true);

    auto* crossRef = new QGroupBox("Cross Reference Reports", choose);
    auto* crossLayout = new QVBoxLayout(crossRef);
    rdoPageLinks = Radio("By page showing links", crossRef, crossLayout);
    rdoLinksPage = Radio("By links showing pages", crossRef, crossLayout);
    chkHTMLLinksOnly = Check("HTML links only", crossRef, crossLayout);
    chkSuppressResult = Check("Suppress result messages", crossRef, crossLayout);
    chkHREFLinksOnly = Check("HREF links only", crossRef, crossLayout);

    // Its choices in two columns: the report kinds and their status at the left, the
    // filters at the right.
    auto* whatsNew = new QGroupBox("What's New, What's Old Reports", choose);
    auto* newKinds = new QVBoxLayout;
    rdoPageItems = Radio("By page showing items", whatsNew, newKinds);
    rdoItemsPage = Radio("By items showing pages", whatsNew, newKinds);
    auto* status = new QGroupBox("select New, Old, or Unknown", whatsNew);
    auto* statusLayout = new QVBoxLayout(status);
    rdoNew = Radio("New or Changed items", status, statusLayout);
    rdoOld = Radio("Old or Unchanged items", status, statusLayout);
    rdoUnknown = Radio("Unknown Status items", status, statusLayout);
    newKinds->addWidget(status);
    auto* newFilters = new QVBoxLayout;
    chkHTMLItemsOnly = Check("HTML items only", whatsNew, newFilters);
    chkHREFItemsOnly = Check("HREF items only", whatsNew, newFilters);
    chkHomeSiteOnly = Check("'Home' site only", whatsNew, newFilters);
    chkNonHomeSiteOnly = Check("'Non-home' site only", whatsNew, newFilters);
    newFilters->addStretch();
    auto* newLayout = new QHBoxLayout(whatsNew);
    newLayout->addLayout(newKinds);
    newLayout->addLayout(newFilters);

    // The two groups of reports side by side under the three kinds.
    auto* groups = new QHBoxLayout;
    groups->addWidget(crossRef, 0, Qt::AlignTop);
    groups->addWidget(whatsNew, 0, Qt::AlignTop);
    chooseLayout->addLayout(groups);

    // One choice among every report kind of the group, nested groups included.
    auto* kinds = new QButtonGroup(tab);
    for (QRadioButton* r : {rdoSiteFileStructure, rdoSiteMap, rdoPageSizeAnalysis, rdoPageLinks, rdoLinksPage,
                            rdoPageItems, rdoItemsPage})
        kinds->addButton(r);

    auto* layout = new QVBoxLayout(tab);
    layout->addWidget(choose);
    layout->addStretch();
    return tab;
}

void TfrmReportSelect::showEvent(QShowEvent* event) {
    CentreOnScreen(*this, 25);
    QDialog::showEvent(event);
}

void TfrmReportSelect::Setup(const TCFGDataModule& runData) {
    runData_ = &runData;
    edtReportTitle->setText(ToQ(runData.Title));
    chkHTMLReports->setChecked(runData.HTMLReports);
    chkPrintedReports->setChecked(runData.PrintedReports);
    edtReportDir->setText(ToQ(runData.ReportsDir));
    chkMultipleReports->setChecked(runData.MultipleReports);
    switch (runData.SortBy) {
    case SortByKind::Page:
        rdoSortPage->setChecked(true);
        break;
    case SortByKind::Reference:
        rdoSortReference->setChecked(true);
        break;
    case SortByKind::Result:
        rdoSortResult->setChecked(true);
        break;
    }
    (runData.Groups == GroupsKind::Separate ? rdoSeparateGroups : rdoTogether)->setChecked(true);
    chkCantCheckURLs->setChecked(runData.NoCant);
    chkSkippedConfig->setChecked(runData.NoSkippedConfig);
    chkSkippedRobots->setChecked(runData.NoSkippedRobots);
    chkBadHTML->setChecked(runData.NoBadHTML);
    rdoSiteFileStructure->setChecked(true);
}

void TfrmReportSelect::btnBrowseClick() {
    const std::string folder = ToStd(edtReportDir->text());
    ModifyGlobals([&](GlobalSettings& g) { g.ReportsDir = folder; });
    TfrmReportsDir dialog(this);
    if (RunDialog(dialog) == QDialog::Accepted) edtReportDir->setText(ToQ(Globals().ReportsDir));
}

void TfrmReportSelect::chkUseCustomClick() {
    const bool custom = chkUseCustom->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{GroupBox16, chkCantCheckURLs, chkSkippedConfig,
                                                      chkSkippedRobots, chkBadHTML})
        w->setEnabled(!custom);
    btnSelection->setEnabled(custom);
}

void TfrmReportSelect::btnSelectionClick() {
    TfrmCustomSelect dialog(readers_, this);
    if (dialog.Populate() != -1) RunDialog(dialog);
}

void TfrmReportSelect::Produce() {
    TReportsModule module(state_, readers_, display_);
    if (runData_) module.LoadOptionsFromConfig(*runData_);
    const std::string title = ToStd(edtReportTitle->text());
    const std::string folder = ToStd(edtReportDir->text());
    if (PageControl1->currentWidget() == ResultsTab) {
        ResultReportChoice c;
        c.Title = title;
        c.HTML = chkHTMLReports->isChecked();
        c.Custom = chkUseCustom->isChecked();
        c.NoBadHTML = chkBadHTML->isChecked();
        c.NoSkippedRobots = chkSkippedRobots->isChecked();
        c.NoSkippedConfig = chkSkippedConfig->isChecked();
        c.NoCantCheck = chkCantCheckURLs->isChecked();
        c.Together = rdoTogether->isChecked();
        c.Separate = rdoSeparateGroups->isChecked();
        c.SortResultCode = rdoSortResult->isChecked();
        c.SortReference = rdoSortReference->isChecked();
        c.SortPage = rdoSortPage->isChecked();
        c.Multiple = chkMultipleReports->isChecked();
        c.Folder = folder;
        c.Printed = chkPrintedReports->isChecked();
        module.SetResultReportOptions(c);
        module.ProduceReports();
    } else {
        AnalysisReportChoice c;
        c.Title = title;
        c.HTML = chkHTMLReports->isChecked();
        c.SiteFileStructure = rdoSiteFileStructure->isChecked();
        c.SiteMap = rdoSiteMap->isChecked();
        c.PageSizeAnalysis = rdoPageSizeAnalysis->isChecked();
        c.CrossReference = rdoPageLinks->isChecked() || rdoLinksPage->isChecked();
        c.WhatsNew = rdoPageItems->isChecked() || rdoItemsPage->isChecked();
        c.Multiple = chkMultipleReports->isChecked();
        c.Folder = folder;
        c.Printed = chkPrintedReports->isChecked();
        module.SetAnalysisReportOptions(c);
        module.ProduceAnalysisReport();
    }
}

void TfrmReportSelect::btnDoReports1Click() {
    btnDoReports1->setEnabled(false);
    btnClose1->setEnabled(false);
    // A report file that cannot be written is shown in an error box; the dialog closes
    // all the same.
    Guarded([this] { Produce(); });
    btnDoReports1->setEnabled(true);
    btnClose1->setEnabled(true);
    done(QDialog::Accepted);
}

void TfrmReportSelect::btnCloseClick() {
    done(QDialog::Accepted);
}

void TfrmReportSelect::rdoStructureClick() {
    EnableCrossRefOptions(false);
    EnableWhatsNewOptions(false);
}

void TfrmReportSelect::rdoCrossRefClick() {
    EnableCrossRefOptions(true);
    EnableWhatsNewOptions(false);
}

void TfrmReportSelect::rdoWhatsNewClick() {
    EnableCrossRefOptions(false);
    EnableWhatsNewOptions(true);
}

void TfrmReportSelect::EnableCrossRefOptions(bool enable) {
    for (QCheckBox* c : {chkHTMLLinksOnly, chkSuppressResult, chkHREFLinksOnly})
        c->setEnabled(enable);
}

void TfrmReportSelect::EnableWhatsNewOptions(bool enable) {
    for (QWidget* w : std::initializer_list<QWidget*>{rdoNew, rdoOld, rdoUnknown, chkHTMLItemsOnly,
                                                      chkHREFItemsOnly, chkHomeSiteOnly, chkNonHomeSiteOnly})
        w->setEnabled(enable);
}

bool ExecuteReportSelection(const TCFGDataModule& runData, ReportState& state, ReportReadersFactory readers,
                            IRunDisplay* display, QWidget* owner) {
    TfrmReportSelect dialog(state, std::move(readers), display, owner);
    dialog.Setup(runData);
    return dialog.exec() == QDialog::Accepted;
}

} // namespace ot::ui
