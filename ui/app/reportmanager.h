#pragma once
// The report manager: lists the report sets of the report folder with the title, date and
// grouping their index pages give, opens a set, changes the title a set gives and deletes
// sets, keeping index.html in step with the sets that remain.
#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "engine/cfgdata.h"
#include "ui/reports/reportsmodule.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace ot::ui {

class UiServices;

class TfrmReportManager : public QDialog {
    Q_OBJECT
public:
    // index.html is written through `state` (the program's report state); sets are opened
    // through `services`.
    TfrmReportManager(ReportState& state, UiServices& services, QWidget* owner = nullptr);

    // Keeps the run data (which must outlive the window), shows its report folder and
    // lists the sets.
    void Setup(const TCFGDataModule& runData);
    // Lists the sets of the report folder; with rebuild, index.html is written again.
    void LoadFileList(bool rebuild);

    // Asks for a set's new title, given the current one; false when the user cancels.
    // Tests replace it.
    std::function<bool(std::string& title)> AskTitle;

    // One entry per listed set: the path of its index page, its title, prepared and
    // grouping texts.
    std::vector<std::string> FileList, TitleList, PreparedList, GroupingList;

    QLabel* Label1;
    QLineEdit* edtReportDir;
    QTableWidget* strgReportList;
    QPushButton* btnOpen;
    QPushButton* btnRename;
    QPushButton* btnDelete;
    QPushButton* btnClose;

public slots:
    void btnOpenClick();
    void btnRenameClick();
    void btnDeleteClick();
    void btnCloseClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ClearList();
    // The listed sets of the selected rows, top to bottom.
    std::vector<size_t> SelectedEntries() const;

    ReportState& state_;
    UiServices& services_;
    const TCFGDataModule* runData_ = nullptr;
};

// Shows the report manager for the run data's report folder modally; true when it closed
// with OK.
bool ExecuteReportManager(const TCFGDataModule& runData, ReportState& state, UiServices& services,
                          QWidget* owner = nullptr);

} // namespace ot::ui
