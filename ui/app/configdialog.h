#pragma once
// The test configuration dialog: starting URLs and test type, URLs to skip, URLs that need
// a user ID and password, thread count and time-outs, proxy, netiquette and report options.
// It fills from and writes to the Config rows of engine/configitems.h.
#include <QDialog>
#include <functional>
#include <string>

#include "engine/configitems.h"
#include "ui/app/entrydialogs.h"

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace ot::ui {

class TfrmConfig : public QDialog {
    Q_OBJECT
public:
    enum Tab { tabStart, tabSkip, tabIDPW, tabTest, tabProxy, tabNetiquette, tabReports };

    explicit TfrmConfig(QWidget* owner = nullptr);

    // Fills the controls from Config rows. Rows the configuration does not read (the proxy
    // rows with the proxy off, the e-mail rows for a browser request format) leave their
    // controls as they are. A missing row or a count that is not a number raises
    // plat::Exception, and the controls keep their values.
    void LoadItems(const ConfigItems& items);
    // The Config rows of the controls, in stored order. Raises plat::EConvertError when a
    // numeric field does not hold a number (never after OK accepted the dialog).
    ConfigItems Items() const;
    // Controls to and from run data (the lists, limits, flags and texts the rows hold).
    void SetConfig(const TCFGDataModule& config);
    void GetConfig(TCFGDataModule& config) const;

    // The list entries as stored, in list order.
    static std::vector<std::string> ListEntries(const QListWidget* list);

    // How entry dialogs are shown, and the sound of a refused key; tests replace them.
    DialogRunner RunDialog = ExecDialog;
    std::function<void()> Beep;

    QTabWidget* PageControl;
    QPushButton* btnOK;
    QPushButton* btnDefaults;
    QPushButton* btnCancel;

    // Start URLs
    QListWidget* lstStartURLs;
    QPushButton *btnNewStart, *btnEditStart, *btnDeleteStart;
    QRadioButton *rdoNormal, *rdoHome, *rdoStarting;
    // Skip URLs
    QListWidget* lstSkipURLs;
    QPushButton *btnNewSkip, *btnEditSkip, *btnDeleteSkip;
    // ID/PW URLs
    QListWidget* lstIDPWURLs;
    QPushButton *btnNewIDPW, *btnEditIDPW, *btnDeleteIDPW;
    // Test Options
    QLabel* lblMaxConnections;
    QLineEdit *edtMaxConnections, *edtMaxWaitConnect, *edtMaxWaitResponse, *edtMaxTries;
    QCheckBox *chkSelectAbsolute, *chkSelectRelative, *chkIgnoreEmptyOpts;
    // Set Proxy
    QCheckBox* chkUseProxy;
    QLabel *lblProxyServer, *lblProxyPort, *lblProxyID, *lblProxyPW;
    QLineEdit *edtProxyServer, *edtProxyPort, *edtProxyID, *edtProxyPW;
    QListWidget* lstNoProxyHost;
    QPushButton *btnNewNoProxy, *btnEditNoProxy, *btnDeleteNoProxy;
    // Netiquette
    QGroupBox* grpRequestFormat;
    QRadioButton *rdoNormalRequests, *rdoIE5Requests, *rdoNetscapeRequests;
    QGroupBox* grpServerLog;
    QLabel* lblLogEmail;
    QLineEdit* edtLogEmail;
    QCheckBox* chkAnonymous;
    QCheckBox* chkNoSpeedLimit;
    QLabel* lblMaxReqPerMinute;
    QLineEdit* edtMaxReqPerMinute;
    QCheckBox* chkIgnoreRobots;
    // Reports
    QLineEdit* edtReportTitle;
    QCheckBox *chkHTMLReports, *chkPrintedReports;
    QGroupBox* grpReportDir;
    QLineEdit* edtReportDir;
    QPushButton* btnBrowse;
    QCheckBox* chkMultipleReports;
    QRadioButton *rdoSortPage, *rdoSortReference, *rdoSortResult;
    QRadioButton *rdoSeparateGroups, *rdoTogether;
    QCheckBox *chkCantCheckURLs, *chkSkippedConfig, *chkSkippedRobots, *chkBadHTML;

public slots:
    void StartTabShow();
    void SkipTabShow();
    void IDPWTabShow();
    void TestTabShow();
    void ProxyTabShow();
    void NetiquetteTabShow();
    void ReportsTabShow();

    void btnNewStartClick();
    void btnEditStartClick();
    void btnDeleteStartClick();
    void btnNewSkipClick();
    void btnEditSkipClick();
    void btnDeleteSkipClick();
    void btnNewIDPWClick();
    void btnEditIDPWClick();
    void btnDeleteIDPWClick();
    void btnNewNoProxyClick();
    void btnEditNoProxyClick();
    void btnDeleteNoProxyClick();

    void btnDefaultsClick();
    void chkUseProxyClick();
    void edtProxyServerExit();
    void edtProxyPortExit();
    void btnBrowseClick();
    void rdoNormalRequestsClick();
    void rdoIE5RequestsClick();
    void rdoNetscapeRequestsClick();
    void chkHTMLReportsClick();
    void chkNoSpeedLimitClick();
    void btnOKClick();
    void btnCancelClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    enum class ListKind { Start, Skip, IDPW, NoProxy };

    void BuildStartTab();
    void BuildSkipTab();
    void BuildIDPWTab();
    void BuildTestTab();
    void BuildProxyTab();
    void BuildNetiquetteTab();
    void BuildReportsTab();
    void TabShow(int index);
    // The enabling and showing rules of the proxy, netiquette and report controls.
    void ApplyProxyRule();
    void ApplyRequestFormatRule();
    void ApplySpeedLimitRule();
    void ApplyHTMLReportsRule();

    QListWidget* List(ListKind kind) const;
    // Shows the list's entry dialog filled with an entry; the built entry on OK, else false.
    bool RunEntryDialog(ListKind kind, const std::string& current, std::string& entry);
    void NewEntry(ListKind kind);
    void EditEntry(ListKind kind);
    void DeleteEntry(ListKind kind);

    // Switches to the tab, focuses the field and lets pending events run before a check's
    // message is shown.
    void FocusField(Tab tab, QWidget* field);
    // Reads a numeric field, trimmed and written back; false (after the conversion error
    // box) when it does not hold a whole number. An empty field gives 0 and empty = true.
    bool ReadNumber(Tab tab, QLineEdit* edit, int& value, bool& empty);
    // Whether every value fits its Config row (counted in bytes, as the row stores them);
    // else the field of the first that does not is shown with the message.
    bool StoredValuesFit();
    bool ExitCheckHost();
    bool ExitCheckPort();
    void ExitCheck(QLineEdit* edit);

    bool inExitCheck_ = false;
};

} // namespace ot::ui
