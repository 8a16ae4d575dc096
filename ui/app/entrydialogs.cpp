/*
 * Shared helpers and the entry dialogs that add or edit list entries: URLs with an optional user
 * ID and password, no-proxy hosts, and the reports directory. TEntryDialog creates the OK and
 * Cancel buttons, connects them to its click handlers and centres the dialog on each show.
 * Subclasses build their fields, add ButtonRow() to their layout and fix their size. Each OK
 * handler trims its fields and writes them back, then validates in a fixed order and shows the
 * first failing message. It accepts only when every check passes and the stored form fits
 * kMaxStoredValue.
 */
#include "ui/app/entrydialogs.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/globals.h"
#include "engine/msgs.h"
#include "engine/cfgdata.h"
#include "platform/kernel/strings.h"

namespace ot::ui {

namespace fs = std::filesystem;

// The default DialogRunner: runs the dialog modally and returns its result code.
int ExecDialog(QDialog& dialog) {
    return dialog.exec();
}

// Does nothing when no message sink is installed, so callers need not check for one.
void ShowErrorBox(const std::string& text) {
    if (IMessageSink* sink = MessageSink()) sink->Show(MsgKind::Error, MsgButtons::Ok, text);
}

void SetFixedDialogFrame(QWidget& window) {
    window.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
}

// Earlier size limits are cleared first, so a second call (HideIDPW after the constructor) can
// shrink the dialog. Activating the layout makes sizeHint reflect the widgets that are currently
// visible. The final size is at least minimum in each direction.
void FixDialogSize(QWidget& window, QSize minimum) {
    window.setMinimumSize(0, 0);
    window.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (window.layout()) window.layout()->activate();
    window.setFixedSize(window.sizeHint().expandedTo(minimum));
}

namespace {

bool AllDigits(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only adjacent pairs are refused: "**", "*?" and "?*"; a single "*" or "?" passes.
bool HasBadWildcardPair(const std::string& s) {
    return s.find("**") != std::string::npos || s.find("*?") != std::string::npos ||
           s.find("?*") != std::string::npos;
}

// Trims a line edit's text, writes it back and returns it.
std::string TrimEdit(QLineEdit* edit) {
    const std::string text = plat::Trim(ToStd(edit->text()));
    edit->setText(ToQ(text));
    return text;
}

} // namespace

// Without a password the entry is the bare URL, even when a user ID was given; otherwise it is url
// TAB id TAB the base64 of the password.
std::string CredentialListEntry(const std::string& url, const std::string& userID, const std::string& pw) {
    if (pw.empty()) return url;
    return url + "\t" + userID + "\t" + EncodeBase64(pw);
}

// Inverse of CredentialListEntry as far as SplitListEntry splits on the tabs; the password comes
// back decoded from base64.
CredentialParts SplitCredentialListEntry(const std::string& entry) {
    ListEntry e = SplitListEntry(entry);
    return CredentialParts{std::move(e.url), std::move(e.userID), DecodeBase64(e.pw64)};
}

// Flags bytes below 0x20, TAB included, and DEL; bytes of 0x80 and above pass, so UTF-8 text is
// allowed.
bool HasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; });
}

// Empty text passes and means no port. Leading zeros are skipped before the range check: "0080"
// becomes "80" and passes, "000" leaves nothing and passes, and "65536" fails. Five-digit strings
// compare by character, which matches numeric order at equal length.
bool ValidPortText(const std::string& port) {
    if (!AllDigits(port)) return false;
    const std::string_view digits =
        std::string_view(port).substr(std::min(port.find_first_not_of('0'), port.size()));
    return digits.size() < 5 || (digits.size() == 5 && digits <= "65535");
}

// The parsed pieces are joined as stored, so each must already carry its own separators; user
// information, as "UserID:PW@", is added only when UserID is not empty.
std::string ReassembleURL(const ParsedURL& p) {
    std::string url = p.Service;
    if (!p.UserID.empty()) url += p.UserID + ":" + p.PW + "@";
    return url + p.Host + p.IP + p.Port + p.Path + p.File + p.Name + p.Query;
}

// ---------------------------------------------------------------------------------------

TEntryDialog::TEntryDialog(QWidget* owner, const char* okHint, const char* cancelHint) : QDialog(owner) {
    btnOK = new QPushButton("OK", this);
    btnCancel = new QPushButton("Cancel", this);
    // Neither button becomes default through focus; only OK is default, so Enter in any field
    // triggers OK.
    for (auto [button, hint] : {std::pair{btnOK, okHint}, std::pair{btnCancel, cancelHint}}) {
        button->setToolTip(hint);
        button->setAutoDefault(false);
    }
    btnOK->setDefault(true);
    connect(btnOK, &QPushButton::clicked, this, &TEntryDialog::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &TEntryDialog::btnCancelClick);
}

QLayout* TEntryDialog::ButtonRow() {
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(btnOK);
    row->addSpacing(btnOK->sizeHint().width() / 2);
    row->addWidget(btnCancel);
    row->addStretch();
    return row;
}

// Centres on every show, after the subclass has fixed its size.
void TEntryDialog::showEvent(QShowEvent* event) {
    CentreOnScreen(*this);
    QDialog::showEvent(event);
}

// ---------------------------------------------------------------------------------------

TfrmEnterURL::TfrmEnterURL(QWidget* owner) : TEntryDialog(owner, "Accept this entry", "Cancel this entry") {
    setWindowTitle("OrbisTarnel Link Test - URL Entry or Edit");
    SetFixedDialogFrame(*this);

    Label1 = new QLabel("Enter URL", this);
    edtURL = new QLineEdit(this);
    edtURL->setToolTip("Enter or modify the desired URL");
    edtURL->setMinimumWidth(340);
    lblID = new QLabel("ID", this);
    edtID = new QLineEdit(this);
    edtID->setToolTip("Enter the User ID required to access this URL, if required");
    lblPW = new QLabel("Password", this);
    edtPW = new QLineEdit(this);
    edtPW->setEchoMode(QLineEdit::Password);
    edtPW->setToolTip("Enter the Password required to access this URL, if required");
    auto* grid = new QGridLayout;
    grid->addWidget(Label1, 0, 0);
    grid->addWidget(lblID, 0, 1);
    grid->addWidget(lblPW, 0, 2);
    grid->addWidget(edtURL, 1, 0);
    grid->addWidget(edtID, 1, 1);
    grid->addWidget(edtPW, 1, 2);
    // Column 0 takes any extra width, so the URL field grows and the ID and password fields stay
    // at their natural width.
    grid->setColumnStretch(0, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(ButtonRow());
    FixDialogSize(*this, QSize(547, 78));
}

// For lists that take no credentials; the dialog shrinks to fit only the URL field and the
// buttons.
void TfrmEnterURL::HideIDPW() {
    for (QWidget* w : std::initializer_list<QWidget*>{lblID, edtID, lblPW, edtPW})
        w->hide();
    FixDialogSize(*this, QSize(350, 78));
}

void TfrmEnterURL::btnOKClick() {
    std::string url = TrimEdit(edtURL);
    const std::string id = TrimEdit(edtID);
    const std::string pw = TrimEdit(edtPW);

    // When credentials are required, missing ones are reported before an empty URL.
    if (RequireIDPW && (id.empty() || pw.empty())) return ShowErrorMsg(26);
    if (url.empty()) return ShowErrorMsg(6);
    // Pasted text may hold them; a TAB would split the stored entry in the wrong place.
    if (HasControlCharacter(url) || HasControlCharacter(id)) return ShowErrorBox(kEntryControlText);
    if (AllowWildcards && HasWildcards(url) && HasBadWildcardPair(url)) return ShowErrorMsg(27);

    const TobURLParse parser;
    ParsedURL parts;
    const int32_t rc = parser.CheckScheme(url, parts, AllowWildcards);
    // A URL whose host part failed its check comes back without host and user
    // information; it keeps the text as entered.
    if (rc < uePortNotNumeric || rc > ueHostCharacters) {
        url = ReassembleURL(parts);
        edtURL->setText(ToQ(url));
    }

    // The length check covers the whole stored entry, including the tabs and the base64 password.
    const auto acceptEntry = [&] {
        if (CredentialListEntry(url, id, pw).size() > kMaxStoredValue) return ShowErrorBox(kEntryTooLongText);
        accept();
    };
    // With wildcards allowed, a parse result from ueSchemeNotFound to ueBadEmail does not block
    // the entry; it skips the scheme and credential-pair checks below.
    if (AllowWildcards && rc >= ueSchemeNotFound && rc <= ueBadEmail) return acceptEntry();
    if (rc != 0) return ShowErrorBox(parts.Message);
    // Apart from that wildcard case, only http and https entries are accepted.
    if (parts.Service != "http://" && parts.Service != "https://") return ShowErrorMsg(25);
    // A user ID and a password must be given together, whether or not RequireIDPW is set.
    if (!id.empty() && pw.empty()) return ShowErrorMsg(7);
    if (id.empty() && !pw.empty()) return ShowErrorMsg(8);
    acceptEntry();
}

// ---------------------------------------------------------------------------------------

TfrmNoProxy::TfrmNoProxy(QWidget* owner) : TEntryDialog(owner, "Accept this entry", "Cancel this entry") {
    setWindowTitle("OrbisTarnel Link Test - No Proxy Host Entry or Edit");
    SetFixedDialogFrame(*this);

    auto* label1 = new QLabel("Enter Host in the form Name:Port (Port is optional)", this);
    auto* label2 = new QLabel("Wildcard characters (* or  ?) are allowed", this);
    edtNoProxy = new QLineEdit(this);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label1);
    layout->addWidget(label2);
    layout->addWidget(edtNoProxy);
    layout->addLayout(ButtonRow());
    FixDialogSize(*this, QSize(369, 100));
}

void TfrmNoProxy::btnOKClick() {
    const std::string text = TrimEdit(edtNoProxy);
    // An empty field keeps the dialog open with no message.
    if (text.empty()) return;
    const TobURLParse parser;
    std::string host, port;
    parser.SplitHostPort(text, host, port);
    host = plat::Trim(host);
    port = plat::Trim(port);
    if (host.empty()) return ShowErrorMsg(18);
    const int32_t rc = parser.CheckHostName(host);
    // Host-name results above hnIP are errors, and each one maps to the message numbered rc + 9.
    if (rc > hnIP) return ShowErrorMsg(rc + 9);
    if (!ValidPortText(port)) return ShowErrorMsg(17);
    // The length counted is that of the stored "host:port" form; the colon counts only when a port
    // is present.
    if (host.size() + (port.empty() ? 0 : 1 + port.size()) > kMaxStoredValue)
        return ShowErrorBox(kEntryTooLongText);
    // The trimmed host and port are kept for the caller to read after the dialog is accepted.
    host_ = host;
    port_ = port;
    accept();
}

// ---------------------------------------------------------------------------------------

TfrmReportsDir::TfrmReportsDir(QWidget* owner)
    : TEntryDialog(owner, "Use the selected directory", "Cancel the selection") {
    setWindowTitle("OrbisTarnel Link Test - Report Directory Selection");

    auto* title = new QLabel("Select or Create the Directory for the Reports", this);
    lstDirectory = new QListWidget(this);
    lstDirectory->setToolTip("Select the directory for the database");
    lstFile = new QListWidget(this);
    lstFile->setToolTip("Shows any files in selected directory");
    lstFile->setSelectionMode(QAbstractItemView::NoSelection);
    edtDirPath = new QLineEdit(this);
    edtDirPath->setReadOnly(true);
    edtDirPath->setToolTip("Shows the selected directory");
    edtNewDir = new QLineEdit(this);
    edtNewDir->setToolTip("Enter the name of a new directory to be created");
    btnCreate = new QPushButton("Create", this);
    btnCreate->setToolTip("Create the new directory");
    btnCreate->setAutoDefault(false);

    auto* lists = new QGridLayout;
    lists->addWidget(new QLabel("Directories:", this), 0, 0);
    lists->addWidget(new QLabel("Files:", this), 0, 1);
    lists->addWidget(lstDirectory, 1, 0);
    lists->addWidget(lstFile, 1, 1);
    lists->setColumnStretch(0, 3);
    lists->setColumnStretch(1, 2);
    auto* create = new QHBoxLayout;
    create->addWidget(edtNewDir, 1);
    create->addWidget(btnCreate);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title);
    layout->addLayout(lists, 1);
    layout->addWidget(new QLabel("Directory for the Reports", this));
    layout->addWidget(edtDirPath);
    layout->addWidget(new QLabel("Directory to Create:", this));
    layout->addLayout(create);
    layout->addLayout(ButtonRow());
    layout->activate(); // size constraints settled before the window exists
    resize(389, 314);

    connect(lstDirectory, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { SetDirectory(ToStd(item->data(Qt::UserRole).toString())); });
    connect(btnCreate, &QPushButton::clicked, this, &TfrmReportsDir::btnCreateClick);
    edtNewDir->installEventFilter(this);

    // Opens on the global reports folder; SetDirectory treats an empty setting as the current
    // working folder.
    SetDirectory(Globals().ReportsDir);
}

bool TfrmReportsDir::eventFilter(QObject* watched, QEvent* event) {
    // A name typed and confirmed with Enter is for "Create": pressing OK instead would close
    // the dialog on the folder above, without the new one.
    if (watched == edtNewDir && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !edtNewDir->text().trimmed().isEmpty()) {
            const std::string before = directory_;
            btnCreateClick();
            // Made and entered: the next Enter is for OK, not for a folder of the same name inside.
            if (directory_ != before) edtNewDir->clear();
            return true;
        }
    }
    // Every other event takes the default route, so Enter with an empty name still triggers OK.
    return TEntryDialog::eventFilter(watched, event);
}

void TfrmReportsDir::SetDirectory(const std::string& folder) {
    std::error_code ec;
    // Errors are collected in ec and never thrown. The path then climbs to the nearest existing
    // folder, stopping at the root: if "/a/b" exists, "/a/b/missing" becomes "/a/b".
    fs::path p = folder.empty() ? fs::current_path(ec) : fs::absolute(fs::path(folder), ec);
    p = p.lexically_normal();
    while (!fs::is_directory(p, ec) && p.has_relative_path())
        p = p.parent_path();
    std::string text = p.string();
    // Trailing slashes left by normalisation are removed, but a lone "/" is kept as the root.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    directory_ = text;
    Fill();
}

void TfrmReportsDir::Fill() {
    edtDirPath->setText(ToQ(directory_));
    lstDirectory->clear();
    lstFile->clear();

    // The folder's parents down to the folder itself, then its subfolders, indented by depth.
    const fs::path dir(directory_);
    std::vector<fs::path> chain;
    // Built root first by inserting at the front: "/a/b" gives "/", "/a", "/a/b" at depths 0, 1
    // and 2, and its subfolders are then listed at depth 3.
    for (fs::path p = dir;; p = p.parent_path()) {
        chain.insert(chain.begin(), p);
        if (!p.has_relative_path()) break;
    }
    int depth = 0;
    const auto addFolder = [this](const fs::path& p, int indent, const std::string& name) {
        auto* item = new QListWidgetItem(QString(indent * 2, ' ') + ToQ(name), lstDirectory);
        item->setData(Qt::UserRole, ToQ(p.string()));
        return item;
    };
    for (const fs::path& p : chain) {
        QListWidgetItem* item =
            addFolder(p, depth++, p.has_relative_path() ? p.filename().string() : p.string());
        if (p == dir) lstDirectory->setCurrentItem(item);
    }

    std::vector<std::string> folders, files;
    std::error_code ec;
    // A folder that cannot be read, or an error part way through, quietly ends the listing;
    // entries found so far are kept.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // An entry whose type cannot be read counts as a file, because is_directory then returns
        // false.
        std::error_code typeError;
        (it->is_directory(typeError) ? folders : files).push_back(it->path().filename().string());
    }
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
    for (const std::string& name : folders)
        addFolder(dir / name, depth, name);
    for (const std::string& name : files)
        lstFile->addItem(ToQ(name));
}

void TfrmReportsDir::btnCreateClick() {
    const std::string name = TrimEdit(edtNewDir);
    if (name.empty()) return;
    // Names holding path separators or wildcard characters are refused before any file-system
    // call.
    if (name.find_first_of("\\/:*?\"<>|") != std::string::npos) return ShowErrorMsg(1);
    // Built from the shown path, with no extra separator at the root, so no "//" appears.
    const std::string path = ToStd(edtDirPath->text()) + (directory_ == "/" ? "" : "/") + name;
    std::error_code ec;
    // create_directory also returns false when the folder already exists, so an existing name
    // gives the message and is not entered.
    if (!fs::create_directory(path, ec)) return ShowErrorMsg(2);
    // Entering the new folder changes directory_, which is what lets the event filter clear the
    // name field.
    SetDirectory(path);
}

void TfrmReportsDir::btnOKClick() {
    // The length is counted in bytes against kMaxStoredValue; the chosen folder reaches the
    // globals only on OK.
    if (directory_.size() > kMaxStoredValue) return ShowErrorBox(kEntryTooLongText);
    ModifyGlobals([this](GlobalSettings& g) { g.ReportsDir = directory_; });
    accept();
}

} // namespace ot::ui
