#pragma once
// The small entry dialogs of the configuration dialog: one URL with an optional or required
// user ID and password, one host reached without the proxy, and the folder for the HTML
// reports. Each checks its input on OK and stays open, with a message, until it passes.
#include <QDialog>
#include <QSize>
#include <QString>
#include <functional>
#include <string>

#include "db/ui/formsupport.h"
#include "engine/urlparse.h"

class QLabel;
class QLayout;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace ot::ui {

// Longest value a Config row holds, in bytes of its UTF-8 text; a list entry, folder or
// field whose stored form is longer is refused by the dialog that produces it.
inline constexpr size_t kMaxStoredValue = 255;
inline constexpr const char* kEntryTooLongText =
    "The entry is too long to be stored (more than 255 bytes; an accented or other non-ASCII "
    "character takes 2 to 4 bytes)!";
// A list entry keeps its URL, user ID and password apart with TABs, on one line.
inline constexpr const char* kEntryControlText =
    "The URL and the ID cannot contain a tab, a line break or another control character!";

// Shows a dialog modally and returns its result; tests replace it to fill and accept.
using DialogRunner = std::function<int(QDialog&)>;
int ExecDialog(QDialog& dialog);

// An error box with an OK button through the message sink.
void ShowErrorBox(const std::string& text);
// Moves a top-level window to the centre of its screen.
using zdb::CentreOnScreen;
// Fixed single border without border icons.
void SetFixedDialogFrame(QWidget& window);
// Fixes a dialog at its layout's size, at least minimum (before it is first shown).
void FixDialogSize(QWidget& window, QSize minimum);

inline std::string ToStd(const QString& s) {
    return s.toUtf8().toStdString();
}
inline QString ToQ(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// A start or ID/PW list entry: the URL alone, or, when a password is given, URL TAB user ID
// TAB the Base64 form of the password (which ends with CR LF).
std::string CredentialListEntry(const std::string& url, const std::string& userID, const std::string& pw);
struct CredentialParts {
    std::string url, userID, pw;
};
// Splits an entry at its first TAB into the URL and the rest, and the rest at its first TAB
// into the user ID and the Base64 password, which is decoded. Without TAB only the URL is set.
CredentialParts SplitCredentialListEntry(const std::string& entry);

// Whether text holds a TAB, a line break or another control character.
bool HasControlCharacter(const std::string& text);

// Whether text entered as a port number is one: empty (no port) or digits up to 65535.
bool ValidPortText(const std::string& port);

// The URL text from the parts CheckScheme returns, in URL order; user ID and password are
// written with their ":" and "@".
std::string ReassembleURL(const ParsedURL& parts);

// The frame the entry dialogs share: "OK" checks the input and accepts it (Enter presses it),
// "Cancel" closes with Cancel; the window opens centred on its screen.
class TEntryDialog : public QDialog {
    Q_OBJECT
public:
    QPushButton* btnOK;
    QPushButton* btnCancel;

public slots:
    virtual void btnOKClick() = 0;
    void btnCancelClick() { reject(); }

protected:
    TEntryDialog(QWidget* owner, const char* okHint, const char* cancelHint);
    // OK and Cancel centred in a row.
    QLayout* ButtonRow();
    void showEvent(QShowEvent* event) override;
};

class TfrmEnterURL : public TEntryDialog {
    Q_OBJECT
public:
    explicit TfrmEnterURL(QWidget* owner = nullptr);

    // Mode flags, set before the dialog is shown.
    bool AllowWildcards = false; // "*" and "?" allowed; URL errors 1002-1022 accepted
    bool RequireIDPW = false;    // user ID and password both required

    // Hides the user ID and password (entries that carry none).
    void HideIDPW();

    QLabel* Label1;
    QLineEdit* edtURL;
    QLabel* lblID;
    QLineEdit* edtID;
    QLabel* lblPW;
    QLineEdit* edtPW;

public slots:
    void btnOKClick() override;
};

class TfrmNoProxy : public TEntryDialog {
    Q_OBJECT
public:
    explicit TfrmNoProxy(QWidget* owner = nullptr);

    // After OK: the host and the port (the port may be empty).
    const std::string& Host() const { return host_; }
    const std::string& Port() const { return port_; }

    QLineEdit* edtNoProxy;

public slots:
    void btnOKClick() override;

private:
    std::string host_, port_;
};

// Picks or creates the report folder. It takes the folder from the application setting
// ReportsDir when created and writes the chosen one back there on OK.
class TfrmReportsDir : public TEntryDialog {
    Q_OBJECT
public:
    explicit TfrmReportsDir(QWidget* owner = nullptr);

    // The directory list's folder.
    const std::string& Directory() const { return directory_; }
    // Moves the directory list to a folder (to its nearest existing parent when it is
    // missing) and shows its subfolders and files.
    void SetDirectory(const std::string& folder);

    QListWidget* lstDirectory; // the folder's parents, the folder, its subfolders
    QListWidget* lstFile;      // the files of the folder
    QLineEdit* edtDirPath;
    QLineEdit* edtNewDir;
    QPushButton* btnCreate;

public slots:
    void btnCreateClick();
    void btnOKClick() override;

protected:
    // Enter in the new-folder field with a name in it creates the folder, as "Create" does.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Fill();

    std::string directory_;
};

} // namespace ot::ui
