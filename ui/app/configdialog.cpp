#include "ui/app/configdialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFocusEvent>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <utility>

#include "engine/globals.h"
#include "engine/msgs.h"
#include "engine/urlparse.h"
#include "platform/kernel/scopeexit.h"
#include "platform/kernel/strings.h"

namespace ot::ui {

namespace {

constexpr int kMaxThreads = 200;
const char* const kDefaultTitle = "OrbisTarnel Link Test Report";
constexpr int kEntryRole = Qt::UserRole;

QPushButton* MakeButton(const char* caption, QWidget* parent) {
    auto* b = new QPushButton(caption, parent);
    b->setAutoDefault(false);
    return b;
}

// No length limit: a value longer than its Config row is refused at OK with a message,
// where a limit would silently cut a pasted password or address.
QLineEdit* MakeEdit(QWidget* parent) {
    return new QLineEdit(parent);
}

QLineEdit* MakeNumberEdit(QWidget* parent) {
    auto* e = MakeEdit(parent);
    e->setMaximumWidth(80);
    return e;
}

// The list shows an entry without its TAB separators and line end; the item keeps the
// entry's exact bytes.
QString DisplayText(const std::string& entry) {
    std::string shown = entry;
    while (!shown.empty() && (shown.back() == '\r' || shown.back() == '\n'))
        shown.pop_back();
    std::string out;
    for (char c : shown)
        out += c == '\t' ? std::string("    ") : std::string(1, c);
    return ToQ(out);
}

std::string EntryOf(const QListWidgetItem* item) {
    return item->data(kEntryRole).toByteArray().toStdString();
}

void SetEntry(QListWidgetItem* item, const std::string& entry) {
    item->setText(DisplayText(entry));
    item->setData(kEntryRole, QByteArray(entry.data(), qsizetype(entry.size())));
}

// The message of a proxy host that is neither a host name nor an address; 0 for one, or none.
int ProxyHostMessage(const std::string& host) {
    if (host.empty()) return 0;
    // The proxy is one host: wildcards are invalid characters here.
    const int32_t rc = HasWildcards(host) ? int32_t(hnBadCharacter) : TobURLParse().CheckHostName(host);
    return rc <= hnIP ? 0 : rc + 9;
}

void AddEntry(QListWidget* list, const std::string& entry) {
    SetEntry(new QListWidgetItem(list), entry);
}

void SetEntries(QListWidget* list, const std::vector<std::string>& entries) {
    list->clear();
    for (const std::string& e : entries)
        AddEntry(list, e);
}

// The first selected row (the lowest), or -1.
int FirstSelectedRow(const QListWidget* list) {
    int row = -1;
    for (const QListWidgetItem* item : list->selectedItems()) {
        const int r = list->row(item);
        if (row < 0 || r < row) row = r;
    }
    return row;
}

// The row of an equal entry other than exceptRow, or -1.
int FindEntry(const QListWidget* list, const std::string& entry, int exceptRow) {
    for (int r = 0; r < list->count(); ++r)
        if (r != exceptRow && EntryOf(list->item(r)) == entry) return r;
    return -1;
}

std::string Text(const QLineEdit* edit) {
    return ToStd(edit->text());
}

std::string TrimEdit(QLineEdit* edit) {
    const std::string text = plat::Trim(Text(edit));
    edit->setText(ToQ(text));
    return text;
}

// A list in its group with New, Edit and Delete centred below it.
QGroupBox* ListGroup(const char* caption, QListWidget*& list, QPushButton*& btnNew, QPushButton*& btnEdit,
                     QPushButton*& btnDelete, QWidget* parent) {
    auto* group = new QGroupBox(caption, parent);
    list = new QListWidget(group);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    btnNew = MakeButton("New", group);
    btnEdit = MakeButton("Edit", group);
    btnDelete = MakeButton("Delete", group);
    auto* buttons = new QHBoxLayout;
    const int gap = btnNew->sizeHint().width() / 2;
    buttons->addStretch();
    buttons->addWidget(btnNew);
    buttons->addSpacing(gap);
    buttons->addWidget(btnEdit);
    buttons->addSpacing(gap);
    buttons->addWidget(btnDelete);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(group);
    layout->addWidget(list, 1);
    layout->addLayout(buttons);
    return group;
}

QRadioButton* AddRadio(const char* caption, QButtonGroup* buttons, QLayout* layout, QWidget* parent) {
    auto* r = new QRadioButton(caption, parent);
    buttons->addButton(r);
    layout->addWidget(r);
    return r;
}

QCheckBox* AddCheck(const char* caption, QLayout* layout, QWidget* parent) {
    auto* c = new QCheckBox(caption, parent);
    layout->addWidget(c);
    return c;
}

} // namespace

TfrmConfig::TfrmConfig(QWidget* owner) : QDialog(owner), Beep([] { QApplication::beep(); }) {
    setWindowTitle("OrbisTarnel Link Test - Test Configuration");
    SetFixedDialogFrame(*this);

    PageControl = new QTabWidget(this);
    BuildStartTab();
    BuildSkipTab();
    BuildIDPWTab();
    BuildTestTab();
    BuildProxyTab();
    BuildNetiquetteTab();
    BuildReportsTab();

    btnOK = MakeButton("OK", this);
    btnOK->setDefault(true); // Enter in any field presses OK
    btnDefaults = MakeButton("Tab Defaults", this);
    btnCancel = MakeButton("Cancel", this);
    auto* buttons = new QHBoxLayout;
    const int gap = btnDefaults->sizeHint().width();
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addSpacing(gap);
    buttons->addWidget(btnDefaults);
    buttons->addSpacing(gap);
    buttons->addWidget(btnCancel);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(PageControl, 1);
    layout->addLayout(buttons);
    FixDialogSize(*this, QSize(586, 384));

    connect(PageControl, &QTabWidget::currentChanged, this, &TfrmConfig::TabShow);
    connect(btnOK, &QPushButton::clicked, this, &TfrmConfig::btnOKClick);
    connect(btnDefaults, &QPushButton::clicked, this, &TfrmConfig::btnDefaultsClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmConfig::btnCancelClick);

    ApplyProxyRule();
    ApplyRequestFormatRule();
    ApplySpeedLimitRule();
    ApplyHTMLReportsRule();
    PageControl->setCurrentIndex(tabStart);
    StartTabShow();
}

void TfrmConfig::BuildStartTab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(
        ListGroup("Starting URLs", lstStartURLs, btnNewStart, btnEditStart, btnDeleteStart, page), 1);
    auto* typeGroup = new QButtonGroup(page);
    auto* types = new QHBoxLayout;
    rdoNormal = AddRadio("Normal Test", typeGroup, types, page);
    rdoHome = AddRadio("Check only 'Home' site", typeGroup, types, page);
    rdoStarting = AddRadio("Check only URLs in Starting Pages", typeGroup, types, page);
    rdoNormal->setChecked(true);
    layout->addLayout(types);
    PageControl->addTab(page, "Start URLs");

    connect(btnNewStart, &QPushButton::clicked, this, &TfrmConfig::btnNewStartClick);
    connect(btnEditStart, &QPushButton::clicked, this, &TfrmConfig::btnEditStartClick);
    connect(btnDeleteStart, &QPushButton::clicked, this, &TfrmConfig::btnDeleteStartClick);
    connect(lstStartURLs, &QListWidget::itemDoubleClicked, this, &TfrmConfig::btnEditStartClick);
}

void TfrmConfig::BuildSkipTab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(ListGroup("URLs to Skip", lstSkipURLs, btnNewSkip, btnEditSkip, btnDeleteSkip, page));
    PageControl->addTab(page, "Skip URLs");

    connect(btnNewSkip, &QPushButton::clicked, this, &TfrmConfig::btnNewSkipClick);
    connect(btnEditSkip, &QPushButton::clicked, this, &TfrmConfig::btnEditSkipClick);
    connect(btnDeleteSkip, &QPushButton::clicked, this, &TfrmConfig::btnDeleteSkipClick);
    connect(lstSkipURLs, &QListWidget::itemDoubleClicked, this, &TfrmConfig::btnEditSkipClick);
}

void TfrmConfig::BuildIDPWTab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(ListGroup("URLs Requiring User IDs and Passwords", lstIDPWURLs, btnNewIDPW, btnEditIDPW,
                                btnDeleteIDPW, page));
    PageControl->addTab(page, "ID/PW URLs");

    connect(btnNewIDPW, &QPushButton::clicked, this, &TfrmConfig::btnNewIDPWClick);
    connect(btnEditIDPW, &QPushButton::clicked, this, &TfrmConfig::btnEditIDPWClick);
    connect(btnDeleteIDPW, &QPushButton::clicked, this, &TfrmConfig::btnDeleteIDPWClick);
    connect(lstIDPWURLs, &QListWidget::itemDoubleClicked, this, &TfrmConfig::btnEditIDPWClick);
}

void TfrmConfig::BuildTestTab() {
    auto* page = new QWidget;
    auto* form = new QFormLayout;
    lblMaxConnections =
        new QLabel(ToQ("Maximum number of threads to use (1 - " + std::to_string(kMaxThreads) + ")"), page);
    edtMaxConnections = MakeNumberEdit(page);
    edtMaxWaitConnect = MakeNumberEdit(page);
    edtMaxWaitResponse = MakeNumberEdit(page);
    edtMaxTries = MakeNumberEdit(page);
    form->addRow(lblMaxConnections, edtMaxConnections);
    form->addRow("Maximum time to wait for a connection (seconds):", edtMaxWaitConnect);
    form->addRow("Maximum time to wait for a response (seconds):", edtMaxWaitResponse);
    form->addRow("Maximum  number of times to try testing a URL:", edtMaxTries);
    edtMaxConnections->setText("4");
    edtMaxWaitConnect->setText("30");
    edtMaxWaitResponse->setText("30");
    edtMaxTries->setText("3");
    for (QLineEdit* e : {edtMaxConnections, edtMaxWaitConnect, edtMaxWaitResponse, edtMaxTries})
        e->installEventFilter(this);

    auto* layout = new QVBoxLayout(page);
    layout->addLayout(form);
    chkSelectAbsolute = AddCheck("Check for Full URLs (in the form http://...)", layout, page);
    chkSelectRelative =
        AddCheck("Check for Relative URLs (<SELECT name must start with 'TARNEL')", layout, page);
    chkIgnoreEmptyOpts = AddCheck("Ignore empty VALUES in OPTIONS", layout, page);
    layout->addStretch();
    PageControl->addTab(page, "Test Options");
}

void TfrmConfig::BuildProxyTab() {
    auto* page = new QWidget;
    chkUseProxy = new QCheckBox("Use Proxy", page);
    lblProxyServer = new QLabel("Proxy Host Name or IP Address:", page);
    lblProxyPort = new QLabel("Proxy Port:", page);
    lblProxyID = new QLabel("User ID for Proxy Access:", page);
    lblProxyPW = new QLabel("Password:", page);
    edtProxyServer = MakeEdit(page);
    edtProxyPort = MakeEdit(page);
    edtProxyID = MakeEdit(page);
    edtProxyPW = MakeEdit(page);
    edtProxyPW->setEchoMode(QLineEdit::Password);
    edtProxyServer->installEventFilter(this);
    edtProxyPort->installEventFilter(this);
    auto* form = new QFormLayout;
    form->addRow(lblProxyServer, edtProxyServer);
    form->addRow(lblProxyPort, edtProxyPort);
    form->addRow(lblProxyID, edtProxyID);
    form->addRow(lblProxyPW, edtProxyPW);

    auto* left = new QVBoxLayout;
    left->addWidget(chkUseProxy);
    left->addLayout(form);
    left->addStretch();
    auto* layout = new QHBoxLayout(page);
    layout->addLayout(left, 1);
    layout->addWidget(ListGroup("No Proxy for these Hosts:", lstNoProxyHost, btnNewNoProxy, btnEditNoProxy,
                                btnDeleteNoProxy, page),
                      1);
    PageControl->addTab(page, "Set Proxy");

    connect(chkUseProxy, &QCheckBox::toggled, this, &TfrmConfig::chkUseProxyClick);
    connect(btnNewNoProxy, &QPushButton::clicked, this, &TfrmConfig::btnNewNoProxyClick);
    connect(btnEditNoProxy, &QPushButton::clicked, this, &TfrmConfig::btnEditNoProxyClick);
    connect(btnDeleteNoProxy, &QPushButton::clicked, this, &TfrmConfig::btnDeleteNoProxyClick);
}

void TfrmConfig::BuildNetiquetteTab() {
    auto* page = new QWidget;
    grpRequestFormat = new QGroupBox("Request Format (cloaking)", page);
    auto* formats = new QVBoxLayout(grpRequestFormat);
    auto* formatGroup = new QButtonGroup(page);
    rdoNormalRequests = AddRadio("Normal OrbisTarnel Requests", formatGroup, formats, grpRequestFormat);
    rdoIE5Requests = AddRadio("IE 6.0 Requests", formatGroup, formats, grpRequestFormat);
    rdoNetscapeRequests = AddRadio("Netscape 7.2 Requests", formatGroup, formats, grpRequestFormat);
    rdoNormalRequests->setChecked(true);

    grpServerLog = new QGroupBox(
        "Server Log Info (so WebMasters can contact you if OrbisTarnel causes any problems)", page);
    lblLogEmail = new QLabel("Email Address:", grpServerLog);
    edtLogEmail = MakeEdit(grpServerLog);
    chkAnonymous = new QCheckBox("Remain anonymous", grpServerLog);
    auto* log = new QHBoxLayout(grpServerLog);
    log->addWidget(lblLogEmail);
    log->addWidget(edtLogEmail, 1);
    log->addWidget(chkAnonymous);

    auto* speed =
        new QGroupBox("Speed Limit Control (So OrbisTarnel does not overload any WWW Server)", page);
    chkNoSpeedLimit = new QCheckBox("No Speed Limit", speed);
    chkNoSpeedLimit->setChecked(true);
    lblMaxReqPerMinute = new QLabel("Maximum number of requests per minute:", speed);
    edtMaxReqPerMinute = MakeNumberEdit(speed);
    edtMaxReqPerMinute->installEventFilter(this);
    auto* speedLayout = new QHBoxLayout(speed);
    speedLayout->addWidget(chkNoSpeedLimit);
    speedLayout->addWidget(lblMaxReqPerMinute);
    speedLayout->addWidget(edtMaxReqPerMinute);
    speedLayout->addStretch();

    auto* robots = new QGroupBox("'Robots.txt' override control", page);
    chkIgnoreRobots = new QCheckBox("Ignore 'robots.txt' exclusions", robots);
    (new QVBoxLayout(robots))->addWidget(chkIgnoreRobots);

    auto* note = new QLabel("These items are used to help ensure that\nOrbisTarnel Link Test\n"
                            "is a well behaved WWW Robot.\nSee Help for details.",
                            page);
    note->setAlignment(Qt::AlignCenter);
    note->setFrameStyle(QFrame::Panel | QFrame::Sunken);

    auto* top = new QHBoxLayout;
    top->addWidget(grpRequestFormat, 1);
    top->addWidget(note, 1);
    auto* layout = new QVBoxLayout(page);
    layout->addLayout(top);
    layout->addWidget(grpServerLog);
    layout->addWidget(speed);
    layout->addWidget(robots);
    layout->addStretch();
    PageControl->addTab(page, "Netiquette");

    connect(rdoNormalRequests, &QRadioButton::toggled, this, &TfrmConfig::rdoNormalRequestsClick);
    connect(rdoIE5Requests, &QRadioButton::toggled, this, &TfrmConfig::rdoIE5RequestsClick);
    connect(rdoNetscapeRequests, &QRadioButton::toggled, this, &TfrmConfig::rdoNetscapeRequestsClick);
    connect(chkNoSpeedLimit, &QCheckBox::toggled, this, &TfrmConfig::chkNoSpeedLimitClick);
}

void TfrmConfig::BuildReportsTab() {
    auto* page = new QWidget;
    edtReportTitle = MakeEdit(page);
    edtReportTitle->setText(kDefaultTitle);
    auto* title = new QFormLayout;
    title->addRow("Title for Reports:", edtReportTitle);

    auto* kinds = new QGroupBox("On completion, automatically produce:", page);
    auto* kindsLayout = new QVBoxLayout(kinds);
    chkHTMLReports = AddCheck("HTML Reports", kindsLayout, kinds);
    chkPrintedReports = AddCheck("Printed Reports", kindsLayout, kinds);
    chkHTMLReports->setChecked(true);
    chkPrintedReports->setEnabled(false);

    grpReportDir = new QGroupBox("HTML Report Directory", page);
    edtReportDir = new QLineEdit(grpReportDir);
    edtReportDir->setReadOnly(true);
    btnBrowse = MakeButton("Browse", grpReportDir);
    chkMultipleReports = new QCheckBox("Allow multiple report sets in directory", grpReportDir);
    chkMultipleReports->setChecked(true);
    auto* dirRow = new QHBoxLayout;
    dirRow->addWidget(edtReportDir, 1);
    dirRow->addWidget(btnBrowse);
    auto* dirLayout = new QVBoxLayout(grpReportDir);
    dirLayout->addLayout(dirRow);
    dirLayout->addWidget(chkMultipleReports);

    auto* sortBy = new QGroupBox("Sort by", page);
    auto* sortLayout = new QVBoxLayout(sortBy);
    auto* sortGroup = new QButtonGroup(page);
    rdoSortPage = AddRadio("Page URL, showing referenced links", sortGroup, sortLayout, sortBy);
    rdoSortReference = AddRadio("Referenced links, showing page URL", sortGroup, sortLayout, sortBy);
    rdoSortResult = AddRadio("Result code", sortGroup, sortLayout, sortBy);
    rdoSortPage->setChecked(true);

    auto* grouping = new QGroupBox("Report Grouping", page);
    auto* groupingLayout = new QVBoxLayout(grouping);
    auto* groupingGroup = new QButtonGroup(page);
    rdoSeparateGroups =
        AddRadio("Separate reports for Broken, Skipped, etc.", groupingGroup, groupingLayout, grouping);
    rdoTogether = AddRadio("All items on one report", groupingGroup, groupingLayout, grouping);
    rdoSeparateGroups->setChecked(true);

    auto* filters = new QGroupBox("Filters - No messages for:", page);
    auto* filterLayout = new QVBoxLayout(filters);
    chkCantCheckURLs = AddCheck("Can't Check URLs", filterLayout, filters);
    chkSkippedConfig = AddCheck("skipped URLs per configuration", filterLayout, filters);
    chkSkippedRobots = AddCheck("skipped URLs because of 'robots.txt' exclusion", filterLayout, filters);
    chkBadHTML = AddCheck("missing, misplaced, or incorrect HTML tags", filterLayout, filters);

    auto* left = new QVBoxLayout;
    left->addLayout(title);
    auto* kindsAndDir = new QHBoxLayout;
    kindsAndDir->addWidget(kinds);
    kindsAndDir->addWidget(grpReportDir, 1);
    left->addLayout(kindsAndDir);
    left->addWidget(filters);
    left->addStretch();
    auto* right = new QVBoxLayout;
    right->addWidget(sortBy);
    right->addWidget(grouping);
    right->addStretch();
    auto* layout = new QHBoxLayout(page);
    layout->addLayout(left, 3);
    layout->addLayout(right, 2);
    PageControl->addTab(page, "Reports");

    connect(chkHTMLReports, &QCheckBox::toggled, this, &TfrmConfig::chkHTMLReportsClick);
    connect(btnBrowse, &QPushButton::clicked, this, &TfrmConfig::btnBrowseClick);
}

void TfrmConfig::showEvent(QShowEvent* event) {
    CentreOnScreen(*this);
    QDialog::showEvent(event);
    TabShow(PageControl->currentIndex());
}

// --- Tabs and enabling rules ------------------------------------------------------------

void TfrmConfig::TabShow(int index) {
    switch (index) {
    case tabStart:
        return StartTabShow();
    case tabSkip:
        return SkipTabShow();
    case tabIDPW:
        return IDPWTabShow();
    case tabTest:
        return TestTabShow();
    case tabProxy:
        return ProxyTabShow();
    case tabNetiquette:
        return NetiquetteTabShow();
    case tabReports:
        return ReportsTabShow();
    default:
        return;
    }
}

void TfrmConfig::StartTabShow() {
    lstStartURLs->setFocus();
    btnDefaults->setEnabled(false);
}

void TfrmConfig::SkipTabShow() {
    lstSkipURLs->setFocus();
    btnDefaults->setEnabled(false);
}

void TfrmConfig::IDPWTabShow() {
    lstIDPWURLs->setFocus();
    btnDefaults->setEnabled(false);
}

void TfrmConfig::TestTabShow() {
    edtMaxConnections->setFocus();
    btnDefaults->setEnabled(true);
}

void TfrmConfig::ProxyTabShow() {
    chkUseProxy->setFocus();
    btnDefaults->setEnabled(true);
    ApplyProxyRule();
}

void TfrmConfig::NetiquetteTabShow() {
    for (QRadioButton* r : {rdoNormalRequests, rdoIE5Requests, rdoNetscapeRequests})
        if (r->isChecked()) r->setFocus();
    btnDefaults->setEnabled(true);
    ApplyRequestFormatRule();
    ApplySpeedLimitRule();
}

void TfrmConfig::ReportsTabShow() {
    edtReportTitle->setFocus();
    btnDefaults->setEnabled(true);
}

void TfrmConfig::ApplyProxyRule() {
    const bool on = chkUseProxy->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{
             lblProxyServer, lblProxyPort, lblProxyID, lblProxyPW, edtProxyServer, edtProxyPort, edtProxyID,
             edtProxyPW, lstNoProxyHost, btnNewNoProxy, btnEditNoProxy, btnDeleteNoProxy})
        w->setEnabled(on);
}

void TfrmConfig::ApplyRequestFormatRule() {
    const bool normal = rdoNormalRequests->isChecked();
    grpServerLog->setVisible(normal);
    lblLogEmail->setEnabled(normal);
    edtLogEmail->setEnabled(normal);
    chkAnonymous->setEnabled(normal);
}

void TfrmConfig::ApplySpeedLimitRule() {
    const bool limited = !chkNoSpeedLimit->isChecked();
    lblMaxReqPerMinute->setEnabled(limited);
    edtMaxReqPerMinute->setEnabled(limited);
}

void TfrmConfig::ApplyHTMLReportsRule() {
    grpReportDir->setVisible(chkHTMLReports->isChecked());
}

void TfrmConfig::chkUseProxyClick() {
    ApplyProxyRule();
}
void TfrmConfig::rdoNormalRequestsClick() {
    ApplyRequestFormatRule();
}
void TfrmConfig::rdoIE5RequestsClick() {
    ApplyRequestFormatRule();
}
void TfrmConfig::rdoNetscapeRequestsClick() {
    ApplyRequestFormatRule();
}
void TfrmConfig::chkHTMLReportsClick() {
    ApplyHTMLReportsRule();
}
void TfrmConfig::chkNoSpeedLimitClick() {
    ApplySpeedLimitRule();
}

// --- Key filter and the checks on leaving the proxy fields --------------------------------

bool TfrmConfig::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress &&
        (watched == edtMaxConnections || watched == edtMaxWaitConnect || watched == edtMaxWaitResponse ||
         watched == edtMaxTries || watched == edtMaxReqPerMinute)) {
        // Character keys other than digits, backspace and tab are refused; keys that type
        // nothing (arrows, Home, Delete, Enter, Escape) keep their work.
        const auto* key = static_cast<QKeyEvent*>(event);
        // The clipboard and undo shortcuts keep their work; what they paste is checked at OK.
        for (QKeySequence::StandardKey k : {QKeySequence::Copy, QKeySequence::Cut, QKeySequence::Paste,
                                            QKeySequence::SelectAll, QKeySequence::Undo, QKeySequence::Redo})
            if (key->matches(k)) return false;
        const QString text = key->text();
        if (text.isEmpty()) return false;
        const char16_t c = text.at(0).unicode();
        const bool passes = (c >= u'0' && c <= u'9') || c == 8 || c == 9 || c == 13 || c == 27 || c == 127;
        if (passes) return false;
        if (Beep) Beep();
        return true;
    }
    if (event->type() == QEvent::FocusOut && (watched == edtProxyServer || watched == edtProxyPort)) {
        // A message box or menu taking the focus is not leaving the field.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason && !inExitCheck_) {
            auto* edit = static_cast<QLineEdit*>(watched);
            // Checked once the focus has settled; not after the dialog has closed.
            QTimer::singleShot(0, this, [this, edit] {
                if (isVisible()) ExitCheck(edit);
            });
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TfrmConfig::ExitCheck(QLineEdit* edit) {
    if (inExitCheck_) return;
    inExitCheck_ = true;
    const bool ok = edit == edtProxyServer ? ExitCheckHost() : ExitCheckPort();
    if (!ok) edit->setFocus();
    inExitCheck_ = false;
}

void TfrmConfig::edtProxyServerExit() {
    ExitCheck(edtProxyServer);
}

void TfrmConfig::edtProxyPortExit() {
    ExitCheck(edtProxyPort);
}

bool TfrmConfig::ExitCheckHost() {
    const int message = ProxyHostMessage(TrimEdit(edtProxyServer));
    if (message == 0) return true;
    ShowErrorMsg(message);
    return false;
}

bool TfrmConfig::ExitCheckPort() {
    if (ValidPortText(TrimEdit(edtProxyPort))) return true;
    ShowErrorMsg(17);
    return false;
}

// --- List commands -----------------------------------------------------------------------

QListWidget* TfrmConfig::List(ListKind kind) const {
    switch (kind) {
    case ListKind::Start:
        return lstStartURLs;
    case ListKind::Skip:
        return lstSkipURLs;
    case ListKind::IDPW:
        return lstIDPWURLs;
    default:
        return lstNoProxyHost;
    }
}

std::vector<std::string> TfrmConfig::ListEntries(const QListWidget* list) {
    std::vector<std::string> entries;
    for (int r = 0; r < list->count(); ++r)
        entries.push_back(EntryOf(list->item(r)));
    return entries;
}

bool TfrmConfig::RunEntryDialog(ListKind kind, const std::string& current, std::string& entry) {
    if (kind == ListKind::NoProxy) {
        TfrmNoProxy dialog(this);
        dialog.edtNoProxy->setText(ToQ(current));
        if (RunDialog(dialog) != QDialog::Accepted) return false;
        entry = dialog.Host() + (dialog.Port().empty() ? "" : ":" + dialog.Port());
        return true;
    }
    TfrmEnterURL dialog(this);
    if (kind == ListKind::Skip) {
        dialog.AllowWildcards = true;
        dialog.Label1->setText("Enter URL: Wildcard characters (* or ?) are allowed");
        dialog.HideIDPW();
        dialog.edtURL->setText(ToQ(current));
    } else {
        dialog.RequireIDPW = kind == ListKind::IDPW;
        // The edit fields get the URL, the user ID and the decoded password.
        const CredentialParts parts = SplitCredentialListEntry(current);
        dialog.edtURL->setText(ToQ(parts.url));
        dialog.edtID->setText(ToQ(parts.userID));
        dialog.edtPW->setText(ToQ(parts.pw));
    }
    if (RunDialog(dialog) != QDialog::Accepted) return false;
    const std::string url = Text(dialog.edtURL);
    if (kind == ListKind::Skip) {
        entry = url;
    } else {
        entry = CredentialListEntry(url, Text(dialog.edtID), Text(dialog.edtPW));
    }
    return true;
}

void TfrmConfig::NewEntry(ListKind kind) {
    std::string entry;
    if (!RunEntryDialog(kind, "", entry)) return;
    QListWidget* list = List(kind);
    if (kind != ListKind::NoProxy && FindEntry(list, entry, -1) >= 0) return ShowErrorMsg(28);
    AddEntry(list, entry);
}

void TfrmConfig::EditEntry(ListKind kind) {
    QListWidget* list = List(kind);
    const int row = FirstSelectedRow(list);
    if (row < 0) return ShowErrorMsg(9);
    std::string entry;
    if (!RunEntryDialog(kind, EntryOf(list->item(row)), entry)) return;
    if (kind != ListKind::NoProxy && FindEntry(list, entry, row) >= 0) return ShowErrorMsg(28);
    SetEntry(list->item(row), entry);
}

void TfrmConfig::DeleteEntry(ListKind kind) {
    QListWidget* list = List(kind);
    const int row = FirstSelectedRow(list);
    if (row < 0) return ShowErrorMsg(10);
    if (AskConfirmation(1) == MsgResult::Yes) delete list->takeItem(row);
}

void TfrmConfig::btnNewStartClick() {
    NewEntry(ListKind::Start);
}
void TfrmConfig::btnEditStartClick() {
    EditEntry(ListKind::Start);
}
void TfrmConfig::btnDeleteStartClick() {
    DeleteEntry(ListKind::Start);
}
void TfrmConfig::btnNewSkipClick() {
    NewEntry(ListKind::Skip);
}
void TfrmConfig::btnEditSkipClick() {
    EditEntry(ListKind::Skip);
}
void TfrmConfig::btnDeleteSkipClick() {
    DeleteEntry(ListKind::Skip);
}
void TfrmConfig::btnNewIDPWClick() {
    NewEntry(ListKind::IDPW);
}
void TfrmConfig::btnEditIDPWClick() {
    EditEntry(ListKind::IDPW);
}
void TfrmConfig::btnDeleteIDPWClick() {
    DeleteEntry(ListKind::IDPW);
}
void TfrmConfig::btnNewNoProxyClick() {
    NewEntry(ListKind::NoProxy);
}
void TfrmConfig::btnEditNoProxyClick() {
    EditEntry(ListKind::NoProxy);
}
void TfrmConfig::btnDeleteNoProxyClick() {
    DeleteEntry(ListKind::NoProxy);
}

// --- Tab Defaults, Browse, OK and Cancel ---------------------------------------------------

void TfrmConfig::btnDefaultsClick() {
    switch (PageControl->currentIndex()) {
    case tabTest:
        edtMaxConnections->setText("4");
        edtMaxWaitConnect->setText("30");
        edtMaxWaitResponse->setText("30");
        edtMaxTries->setText("3");
        chkSelectAbsolute->setChecked(false);
        chkSelectRelative->setChecked(false);
        chkIgnoreEmptyOpts->setChecked(false);
        break;
    case tabProxy:
        chkUseProxy->setChecked(false);
        ApplyProxyRule();
        break;
    case tabNetiquette:
        rdoNormalRequests->setChecked(true);
        edtLogEmail->clear();
        chkAnonymous->setChecked(false);
        chkNoSpeedLimit->setChecked(true);
        edtMaxReqPerMinute->clear();
        chkIgnoreRobots->setChecked(false);
        break;
    case tabReports:
        edtReportTitle->setText(kDefaultTitle);
        chkHTMLReports->setChecked(true);
        chkPrintedReports->setChecked(false);
        edtReportDir->setText(ToQ(Globals().ProgramDir + "/Reports"));
        chkMultipleReports->setChecked(true);
        rdoSortPage->setChecked(true);
        rdoSeparateGroups->setChecked(true);
        for (QCheckBox* c : {chkCantCheckURLs, chkSkippedConfig, chkSkippedRobots, chkBadHTML})
            c->setChecked(false);
        break;
    default:
        break;
    }
}

void TfrmConfig::btnBrowseClick() {
    const std::string folder = Text(edtReportDir);
    ModifyGlobals([&](GlobalSettings& g) { g.ReportsDir = folder; });
    TfrmReportsDir dialog(this);
    if (RunDialog(dialog) == QDialog::Accepted) edtReportDir->setText(ToQ(Globals().ReportsDir));
}

void TfrmConfig::FocusField(Tab tab, QWidget* field) {
    PageControl->setCurrentIndex(tab);
    field->setFocus();
    QCoreApplication::processEvents();
}

bool TfrmConfig::ReadNumber(Tab tab, QLineEdit* edit, int& value, bool& empty) {
    const std::string text = TrimEdit(edit);
    empty = text.empty();
    value = 0;
    if (empty) return true;
    try {
        value = plat::StrToInt(text);
        return true;
    } catch (const plat::EConvertError& e) {
        FocusField(tab, edit);
        ShowErrorBox(e.Message);
        return false;
    }
}

bool TfrmConfig::StoredValuesFit() {
    const struct {
        const char* key; // a list's rows: its name and any number
        Tab tab;
        QWidget* field;
    } fields[] = {
        {"StartURL", tabStart, lstStartURLs},        {"SkipURL", tabSkip, lstSkipURLs},
        {"IDPWURL", tabIDPW, lstIDPWURLs},           {"ProxyHost", tabProxy, edtProxyServer},
        {"ProxyPort", tabProxy, edtProxyPort},       {"ProxyID", tabProxy, edtProxyID},
        {"ProxyPW", tabProxy, edtProxyPW},           {"ProxyNo", tabProxy, lstNoProxyHost},
        {"EmailHeader", tabNetiquette, edtLogEmail}, {"SpeedLimit", tabNetiquette, edtMaxReqPerMinute},
        {"Title", tabReports, edtReportTitle},       {"ReportsDir", tabReports, edtReportDir},
    };
    const ConfigItems items = Items();
    for (const auto& [key, value] : items.Items()) {
        if (value.size() <= kMaxStoredValue) continue;
        for (const auto& f : fields)
            if (key.rfind(f.key, 0) == 0) {
                FocusField(f.tab, f.field);
                break;
            }
        ShowErrorBox(kEntryTooLongText);
        return false;
    }
    return true;
}

void TfrmConfig::btnOKClick() {
    // OK checks the proxy fields itself: leaving one for OK does not check it a second time.
    const bool wasChecking = std::exchange(inExitCheck_, true);
    plat::ScopeExit endChecks([this, wasChecking] { inExitCheck_ = wasChecking; });

    if (lstStartURLs->count() == 0 && AskConfirmation(2) != MsgResult::Yes) return;

    int value = 0;
    bool empty = false;
    if (!ReadNumber(tabTest, edtMaxConnections, value, empty)) return;
    if (empty || value < 1 || value > kMaxThreads) {
        FocusField(tabTest, edtMaxConnections);
        return ShowRangeErrorMsg(0, "1", std::to_string(kMaxThreads));
    }
    for (QLineEdit* edit : {edtMaxWaitConnect, edtMaxWaitResponse, edtMaxTries}) {
        if (!ReadNumber(tabTest, edit, value, empty)) return;
        if (empty || value < 1) {
            FocusField(tabTest, edit);
            return ShowErrorMsgText(1, "0");
        }
    }

    if (chkUseProxy->isChecked()) {
        if (plat::Trim(Text(edtProxyServer)).empty()) {
            FocusField(tabProxy, edtProxyServer);
            return ShowErrorMsg(19);
        }
        // A host or port that never lost the focus has not been checked yet.
        if (const int message = ProxyHostMessage(TrimEdit(edtProxyServer))) {
            FocusField(tabProxy, edtProxyServer);
            return ShowErrorMsg(message);
        }
        const bool hasID = !plat::Trim(Text(edtProxyID)).empty();
        const bool hasPW = !plat::Trim(Text(edtProxyPW)).empty();
        if (hasID && !hasPW) {
            FocusField(tabProxy, edtProxyPW);
            return ShowErrorMsg(7);
        }
        if (hasPW && !hasID) {
            FocusField(tabProxy, edtProxyID);
            return ShowErrorMsg(8);
        }
        if (!ValidPortText(TrimEdit(edtProxyPort))) {
            FocusField(tabProxy, edtProxyPort);
            return ShowErrorMsg(17);
        }
    }

    if (rdoNormalRequests->isChecked() && !chkAnonymous->isChecked()) {
        const std::string email = TrimEdit(edtLogEmail);
        if (email.empty()) {
            FocusField(tabNetiquette, edtLogEmail);
            return ShowErrorMsg(20);
        }
        // The address goes into a request header: one line.
        if (!TobURLParse().CheckEmailAddress(email) || HasControlCharacter(email)) {
            FocusField(tabNetiquette, edtLogEmail);
            return ShowErrorMsg(21);
        }
    }

    if (!chkNoSpeedLimit->isChecked()) {
        if (!ReadNumber(tabNetiquette, edtMaxReqPerMinute, value, empty)) return;
        // A rate below one request a minute would never let a request start.
        if (empty || value < 1) {
            FocusField(tabNetiquette, edtMaxReqPerMinute);
            return ShowErrorMsg(22);
        }
    }

    // The checks above leave every number readable.
    if (!chkHTMLReports->isChecked() && !chkPrintedReports->isChecked()) {
        if (StoredValuesFit()) accept();
        return;
    }

    if (TrimEdit(edtReportTitle).empty()) {
        FocusField(tabReports, edtReportTitle);
        return ShowErrorMsg(23);
    }
    if (chkHTMLReports->isChecked()) {
        std::error_code ec;
        // The folder as Browse chose it: a name may end in a blank.
        if (!std::filesystem::is_directory(Text(edtReportDir), ec)) {
            FocusField(tabReports, edtReportDir);
            return ShowErrorMsg(24);
        }
    }
    if (StoredValuesFit()) accept();
}

void TfrmConfig::btnCancelClick() {
    reject();
}

// --- Configuration values ------------------------------------------------------------------

namespace {

// Every value but the four limits, which need a conversion.
void GetConfigTexts(const TfrmConfig& d, TCFGDataModule& c) {
    c.StartURLs = TfrmConfig::ListEntries(d.lstStartURLs);
    c.TestType = d.rdoNormal->isChecked() ? TestTypeKind::Normal
                 : d.rdoHome->isChecked() ? TestTypeKind::Home
                                          : TestTypeKind::StartPages;
    c.SkipURLs = TfrmConfig::ListEntries(d.lstSkipURLs);
    c.IDPWURLs = TfrmConfig::ListEntries(d.lstIDPWURLs);
    c.SelectAbsolute = d.chkSelectAbsolute->isChecked();
    c.SelectRelative = d.chkSelectRelative->isChecked();
    c.SelectIgnoreEmpty = d.chkIgnoreEmptyOpts->isChecked();
    c.UseProxy = d.chkUseProxy->isChecked();
    c.ProxyHost = Text(d.edtProxyServer);
    c.ProxyPort = Text(d.edtProxyPort);
    c.ProxyID = Text(d.edtProxyID);
    c.ProxyPW = Text(d.edtProxyPW);
    c.ProxyNo = TfrmConfig::ListEntries(d.lstNoProxyHost);
    c.RequestFormat = d.rdoNormalRequests->isChecked() ? RequestFormatKind::OwnAgent
                      : d.rdoIE5Requests->isChecked()  ? RequestFormatKind::IE
                                                       : RequestFormatKind::Netscape;
    c.EmailHeader = Text(d.edtLogEmail);
    c.Anonymous = d.chkAnonymous->isChecked();
    c.NoSpeedLimit = d.chkNoSpeedLimit->isChecked();
    c.SpeedLimit = Text(d.edtMaxReqPerMinute);
    c.IgnoreRobots = d.chkIgnoreRobots->isChecked();
    c.Title = Text(d.edtReportTitle);
    c.HTMLReports = d.chkHTMLReports->isChecked();
    c.PrintedReports = d.chkPrintedReports->isChecked();
    c.ReportsDir = Text(d.edtReportDir);
    c.MultipleReports = d.chkMultipleReports->isChecked();
    c.SortBy = d.rdoSortPage->isChecked()        ? SortByKind::Page
               : d.rdoSortReference->isChecked() ? SortByKind::Reference
                                                 : SortByKind::Result;
    c.Groups = d.rdoSeparateGroups->isChecked() ? GroupsKind::Separate : GroupsKind::Together;
    c.NoCant = d.chkCantCheckURLs->isChecked();
    c.NoSkippedConfig = d.chkSkippedConfig->isChecked();
    c.NoSkippedRobots = d.chkSkippedRobots->isChecked();
    c.NoBadHTML = d.chkBadHTML->isChecked();
}

} // namespace

void TfrmConfig::GetConfig(TCFGDataModule& c) const {
    GetConfigTexts(*this, c);
    c.MaxConnections = plat::StrToInt(Text(edtMaxConnections));
    c.MaxWaitConnect = plat::StrToInt(Text(edtMaxWaitConnect));
    c.MaxWaitResponse = plat::StrToInt(Text(edtMaxWaitResponse));
    c.MaxTries = plat::StrToInt(Text(edtMaxTries));
}

void TfrmConfig::SetConfig(const TCFGDataModule& c) {
    SetEntries(lstStartURLs, c.StartURLs);
    (c.TestType == TestTypeKind::Normal ? rdoNormal
     : c.TestType == TestTypeKind::Home ? rdoHome
                                        : rdoStarting)
        ->setChecked(true);
    SetEntries(lstSkipURLs, c.SkipURLs);
    SetEntries(lstIDPWURLs, c.IDPWURLs);
    edtMaxConnections->setText(ToQ(std::to_string(c.MaxConnections)));
    edtMaxWaitConnect->setText(ToQ(std::to_string(c.MaxWaitConnect)));
    edtMaxWaitResponse->setText(ToQ(std::to_string(c.MaxWaitResponse)));
    edtMaxTries->setText(ToQ(std::to_string(c.MaxTries)));
    chkSelectAbsolute->setChecked(c.SelectAbsolute);
    chkSelectRelative->setChecked(c.SelectRelative);
    chkIgnoreEmptyOpts->setChecked(c.SelectIgnoreEmpty);
    chkUseProxy->setChecked(c.UseProxy);
    edtProxyServer->setText(ToQ(c.ProxyHost));
    edtProxyPort->setText(ToQ(c.ProxyPort));
    edtProxyID->setText(ToQ(c.ProxyID));
    edtProxyPW->setText(ToQ(c.ProxyPW));
    SetEntries(lstNoProxyHost, c.ProxyNo);
    (c.RequestFormat == RequestFormatKind::OwnAgent ? rdoNormalRequests
     : c.RequestFormat == RequestFormatKind::IE     ? rdoIE5Requests
                                                    : rdoNetscapeRequests)
        ->setChecked(true);
    edtLogEmail->setText(ToQ(c.EmailHeader));
    chkAnonymous->setChecked(c.Anonymous);
    chkNoSpeedLimit->setChecked(c.NoSpeedLimit);
    edtMaxReqPerMinute->setText(ToQ(c.SpeedLimit));
    chkIgnoreRobots->setChecked(c.IgnoreRobots);
    edtReportTitle->setText(ToQ(c.Title));
    chkHTMLReports->setChecked(c.HTMLReports);
    chkPrintedReports->setChecked(c.PrintedReports);
    edtReportDir->setText(ToQ(c.ReportsDir));
    chkMultipleReports->setChecked(c.MultipleReports);
    (c.SortBy == SortByKind::Page        ? rdoSortPage
     : c.SortBy == SortByKind::Reference ? rdoSortReference
                                         : rdoSortResult)
        ->setChecked(true);
    (c.Groups == GroupsKind::Separate ? rdoSeparateGroups : rdoTogether)->setChecked(true);
    chkCantCheckURLs->setChecked(c.NoCant);
    chkSkippedConfig->setChecked(c.NoSkippedConfig);
    chkSkippedRobots->setChecked(c.NoSkippedRobots);
    chkBadHTML->setChecked(c.NoBadHTML);
    ApplyProxyRule();
    ApplyRequestFormatRule();
    ApplySpeedLimitRule();
    ApplyHTMLReportsRule();
}

void TfrmConfig::LoadItems(const ConfigItems& items) {
    // Values the rows leave unread keep what the controls hold.
    TCFGDataModule config;
    GetConfigTexts(*this, config);
    LoadConfigItems(items, config);
    SetConfig(config);
    PageControl->setCurrentIndex(tabStart);
}

ConfigItems TfrmConfig::Items() const {
    TCFGDataModule config;
    GetConfig(config);
    return ConfigToItems(config);
}

} // namespace ot::ui
