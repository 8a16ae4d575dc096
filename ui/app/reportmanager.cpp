#include "ui/app/reportmanager.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>

#include "ui/app/entrydialogs.h"
#include "ui/app/uiservices.h"

namespace ot::ui {

namespace fs = std::filesystem;

TfrmReportManager::TfrmReportManager(ReportState& state, UiServices& services, QWidget* owner)
    : QDialog(owner), state_(state), services_(services) {
    setWindowTitle("OrbisTarnel Link Test Report Manager");
    SetFixedDialogFrame(*this);

    Label1 = new QLabel("Current directory: ", this);
    edtReportDir = new QLineEdit(this);
    edtReportDir->setReadOnly(true);
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(Label1);
    folderRow->addWidget(edtReportDir, 1);

    strgReportList = new QTableWidget(1, 3, this);
    strgReportList->setHorizontalHeaderLabels({"Prepared", "Report Title", "Grouping and Sort Options"});
    strgReportList->verticalHeader()->hide();
    strgReportList->verticalHeader()->setDefaultSectionSize(20);
    strgReportList->setSelectionBehavior(QAbstractItemView::SelectRows);
    strgReportList->setSelectionMode(QAbstractItemView::ContiguousSelection);
    strgReportList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    strgReportList->setMinimumWidth(587);
    strgReportList->setColumnWidth(0, 125);
    strgReportList->setColumnWidth(1, 150);
    strgReportList->setColumnWidth(2, strgReportList->minimumWidth() - 290);
    strgReportList->horizontalHeader()->setStretchLastSection(true);

    btnOpen = new QPushButton("Open", this);
    btnRename = new QPushButton("Rename", this);
    btnDelete = new QPushButton("Delete", this);
    btnClose = new QPushButton("Close", this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    for (QPushButton* b : {btnOpen, btnRename, btnDelete, btnClose})
        buttons->addWidget(b);
    buttons->addStretch();

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(folderRow);
    layout->addWidget(strgReportList, 1);
    layout->addLayout(buttons);
    resize(617, 393);

    AskTitle = [this](std::string& title) {
        bool ok = false;
        const QString text =
            QInputDialog::getText(this, windowTitle(), "Report Title:", QLineEdit::Normal, ToQ(title), &ok);
        if (ok) title = ToStd(text);
        return ok;
    };

    connect(btnOpen, &QPushButton::clicked, this, &TfrmReportManager::btnOpenClick);
    connect(btnRename, &QPushButton::clicked, this, &TfrmReportManager::btnRenameClick);
    connect(btnDelete, &QPushButton::clicked, this, &TfrmReportManager::btnDeleteClick);
    connect(btnClose, &QPushButton::clicked, this, &TfrmReportManager::btnCloseClick);
    connect(strgReportList, &QTableWidget::cellDoubleClicked, this, &TfrmReportManager::btnOpenClick);
}

void TfrmReportManager::showEvent(QShowEvent* event) {
    CentreOnScreen(*this);
    QDialog::showEvent(event);
}

void TfrmReportManager::Setup(const TCFGDataModule& runData) {
    runData_ = &runData;
    edtReportDir->setText(ToQ(runData.ReportsDir));
    Guarded([this] { LoadFileList(false); });
}

void TfrmReportManager::ClearList() {
    FileList.clear();
    TitleList.clear();
    PreparedList.clear();
    GroupingList.clear();
    strgReportList->clearContents();
    strgReportList->setRowCount(1);
}

void TfrmReportManager::LoadFileList(bool rebuild) {
    ClearList();
    TReportsModule module(state_, nullptr);
    if (runData_)
        module.LoadOptionsFromConfig(*runData_);
    else
        state_.Options.ReportsFolder = ToStd(edtReportDir->text());
    const std::string folder = state_.Options.ReportsFolder;
    for (const auto& name : ListReportSetFiles(folder)) {
        std::string title, grouping, prepared;
        const std::string path = (fs::path(folder) / name).string();
        ReadReportComments(path, title, grouping, prepared);
        FileList.push_back(path);
        TitleList.push_back(title);
        PreparedList.push_back(prepared);
        GroupingList.push_back(grouping);
        const int row = int(FileList.size()) - 1;
        strgReportList->setRowCount(row + 1);
        int column = 0;
        for (const std::string* text : {&prepared, &title, &grouping})
            strgReportList->setItem(row, column++, new QTableWidgetItem(ToQ(*text)));
    }
    if (rebuild) {
        module.FindNextReportSet();
        module.WriteReportIndex();
    }
}

std::vector<size_t> TfrmReportManager::SelectedEntries() const {
    std::set<size_t> rows;
    for (const QModelIndex& index : strgReportList->selectionModel()->selectedRows())
        if (size_t(index.row()) < FileList.size()) rows.insert(size_t(index.row()));
    return {rows.begin(), rows.end()};
}

void TfrmReportManager::btnOpenClick() {
    const std::vector<size_t> rows = SelectedEntries();
    if (rows.empty()) return;
    const std::string& path = FileList[rows.front()];
    // A page removed since the list was made is not handed on to be opened: whatever opens
    // it in the background would fail without a word.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || !services_.OpenDocument(path))
        ShowBox(MsgKind::Error, "Cannot open \"" + path + "\"");
}

void TfrmReportManager::btnRenameClick() {
    const std::vector<size_t> rows = SelectedEntries();
    if (rows.empty()) return;
    const size_t entry = rows.front();
    std::string title = TitleList[entry];
    if (!AskTitle || !AskTitle(title)) return;
    Guarded([&] {
        SetReportTitleComment(FileList[entry], title);
        LoadFileList(true);
    });
}

void TfrmReportManager::btnDeleteClick() {
    if (FileList.empty()) return;
    const std::vector<size_t> rows = SelectedEntries();
    if (rows.empty()) return;
    Guarded([&] {
        // A set that cannot be deleted leaves the others to go; the list and index.html then
        // follow what is left, and the set's failure is the one shown.
        std::exception_ptr failed;
        for (size_t entry : rows) {
            const fs::path path(FileList[entry]);
            try {
                DeleteReportSet(path.parent_path().string(), path.filename().string());
            } catch (const EReportFileError&) {
                if (!failed) failed = std::current_exception();
            }
        }
        try {
            LoadFileList(true);
        } catch (const std::exception&) {
            if (!failed) throw;
        }
        if (failed) std::rethrow_exception(failed);
    });
}

void TfrmReportManager::btnCloseClick() {
    done(QDialog::Accepted);
}

bool ExecuteReportManager(const TCFGDataModule& runData, ReportState& state, UiServices& services,
                          QWidget* owner) {
    TfrmReportManager dialog(state, services, owner);
    dialog.Setup(runData);
    return dialog.exec() == QDialog::Accepted;
}

} // namespace ot::ui
