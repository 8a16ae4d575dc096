#pragma once
// Reports on demand: the report selection dialog (result reports with their sort, grouping,
// filters and custom selection, or one site analysis report) and the custom selection of
// result codes. Both work on the program's report state through the readers of the open
// test database.
#include <QDialog>
#include <string>
#include <vector>

#include "engine/cfgdata.h"
#include "engine/reportreaders.h"
#include "engine/rundisplay.h"
#include "ui/app/entrydialogs.h"
#include "ui/reports/reportsmodule.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QWidget;

namespace ot::ui {

// One line of the custom selection: the result code right-aligned in 5 characters, two
// blanks, the type word in 11, two blanks and the description.
std::string CustomSelectionLine(const UniqueErrorCode& code);

class TfrmCustomSelect : public QDialog {
    Q_OBJECT
public:
    explicit TfrmCustomSelect(ReportReadersFactory readers, QWidget* owner = nullptr);

    // Fills the check list with the result codes of the test, each code once and unchecked;
    // -1 when the codes cannot be read, else 0.
    int Populate();

    QLabel* Label1;
    QListWidget* ChkLstBxSelections;
    QPushButton* btnOK;
    QPushButton* btnCancel;

public slots:
    void btnOKClick();
    void btnCancelClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    ReportReadersFactory readers_;
};

class TfrmReportSelect : public QDialog {
    Q_OBJECT
public:
    // The reports are written into `state` (the program's report state) from the readers
    // of `readers`; `display` (may be null) shows the status text and the busy cursor.
    TfrmReportSelect(ReportState& state, ReportReadersFactory readers, IRunDisplay* display = nullptr,
                     QWidget* owner = nullptr);

    // Keeps the run data (which must outlive the dialog) and fills the controls from it.
    void Setup(const TCFGDataModule& runData);

    // How the folder chooser and the custom selection are shown; tests replace it.
    DialogRunner RunDialog = ExecDialog;

    QLabel* Label2;
    QLineEdit* edtReportTitle;
    QTabWidget* PageControl1;
    QWidget* ResultsTab;
    QWidget* AnalysisTab;
    // Result reports
    QRadioButton *rdoSortPage, *rdoSortReference, *rdoSortResult;
    QRadioButton *rdoSeparateGroups, *rdoTogether;
    QGroupBox* GroupBox16;
    QCheckBox *chkCantCheckURLs, *chkSkippedConfig, *chkSkippedRobots, *chkBadHTML;
    QCheckBox* chkUseCustom;
    QPushButton* btnSelection;
    // Analysis reports
    QRadioButton *rdoSiteFileStructure, *rdoSiteMap, *rdoPageSizeAnalysis;
    QRadioButton *rdoPageLinks, *rdoLinksPage;
    QCheckBox *chkHTMLLinksOnly, *chkSuppressResult, *chkHREFLinksOnly;
    QRadioButton *rdoPageItems, *rdoItemsPage;
    QRadioButton *rdoNew, *rdoOld, *rdoUnknown;
    QCheckBox *chkHTMLItemsOnly, *chkHREFItemsOnly, *chkHomeSiteOnly, *chkNonHomeSiteOnly;
    // Produce and folder
    QCheckBox *chkHTMLReports, *chkPrintedReports;
    QLineEdit* edtReportDir;
    QPushButton* btnBrowse;
    QCheckBox* chkMultipleReports;
    QPushButton* btnDoReports1;
    QPushButton* btnClose1;

public slots:
    void btnBrowseClick();
    void chkUseCustomClick();
    void btnSelectionClick();
    void btnDoReports1Click();
    void btnCloseClick();
    void rdoStructureClick();
    void rdoCrossRefClick();
    void rdoWhatsNewClick();
    void EnableCrossRefOptions(bool enable);
    void EnableWhatsNewOptions(bool enable);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* BuildResultsTab();
    QWidget* BuildAnalysisTab();
    void Produce();

    ReportState& state_;
    ReportReadersFactory readers_;
    IRunDisplay* display_;
    const TCFGDataModule* runData_ = nullptr;
};

// Shows the report selection for the run data modally; the chosen reports are written
// into the report folder the dialog shows. Both of its buttons close it with OK, so the
// result is true unless the window was closed otherwise.
bool ExecuteReportSelection(const TCFGDataModule& runData, ReportState& state, ReportReadersFactory readers,
                            IRunDisplay* display = nullptr, QWidget* owner = nullptr);

} // namespace ot::ui
