/*
 * Drives the test-configuration dialog through its own controls and checks what it shows and what
 * it stores. Tests build Config rows with the helpers below, load them with LoadItems, then click,
 * type or move the focus, and compare Items() or the message texts the fixture's sink collected.
 * Covered are loading and reading back, tab focus and Defaults, click-driven enabling, the numeric
 * key filter, the order of OK's checks, and the Start, Skip, ID/PW and no-proxy list editors.
 * Child dialogs go to the fixture's RunScripted, fed from script_, so nothing waits for a user.
 * The fixture points ProgramDir at a temporary folder that holds a Reports subfolder.
 */
#include "ui/app/configdialog.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <filesystem>
#include <map>

#include "platform/kernel/exception.h"
#include "ui/app/tests/dialog_fixtures.h"

namespace ot::ui {
namespace {

namespace fs = std::filesystem;
using dialog_testing::ErrorText;
using Rows = std::vector<ConfigItems::Item>;

// Returns the rows in the order Items() yields them, so EXPECT_EQ compares every key, value and
// position.
Rows RowsOf(const ConfigItems& items) {
    return items.Items();
}

// Adds the rows one by one in the given order, so a dialog loaded from the result reads them in
// that order too.
ConfigItems ItemsOf(const Rows& rows) {
    ConfigItems items;
    for (const auto& [key, value] : rows)
        items.Add(key, value);
    return items;
}

// Rows with some values replaced and some rows left out.
Rows Changed(Rows rows, const std::map<std::string, std::string>& values,
             const std::vector<std::string>& drop = {}) {
    // Keeps the input order. A map key with no matching row is not added. For example,
    // Changed({{"A","1"},{"B","2"}}, {{"B","9"},{"C","3"}}, {"A"}) gives {{"B","9"}}.
    Rows out;
    for (auto& [key, value] : rows) {
        // Rows named in drop are skipped before any replacement is looked up, so a key that is
        // both dropped and replaced comes out dropped.
        if (std::find(drop.begin(), drop.end(), key) != drop.end()) continue;
        const auto it = values.find(key);
        out.emplace_back(key, it == values.end() ? value : it->second);
    }
    return out;
}

// The proxy rows in the order Items() writes them. ProxyNo0 holds the count of no-proxy entries
// and the next rows hold the entries. These rows are left out whenever UseProxy is false (see
// BrowserRows and the proxy case of the tab Defaults test).
const std::vector<std::string> kProxyRows = {"ProxyHost", "ProxyPort", "ProxyID", "ProxyPW",
                                             "ProxyNo0",  "ProxyNo1",  "ProxyNo2"};

// Fixture shared by every test here. Its member dialog is new for each test, and beeps and child
// dialogs are redirected so they can be counted and scripted.
class ConfigDialogTest : public dialog_testing::DialogTest {
protected:
    // dlg, as a member, is constructed before this body runs. Values that depend on ProgramDir,
    // such as the Reports-tab default folder, therefore have to be read later, at a click.
    ConfigDialogTest() {
        // ProgramDir is set to the temporary folder so that default paths end up under it.
        ModifyGlobals([&](GlobalSettings& g) { g.ProgramDir = temp_.Path(); });
        // The Reports subfolder must exist: the Reports tab's Defaults put it into ReportsDir
        // (expected as temp_ / "Reports").
        fs::create_directory(temp_ / "Reports");
        // Every child dialog (URL entry, no-proxy entry, folder chooser) is handed to RunScripted
        // instead of a modal loop, so the steps in script_ answer it.
        dlg.RunDialog = [this](QDialog& d) { return RunScripted(d); };
        // Beep only counts, so the key-filter test can check how many keys were refused.
        dlg.Beep = [this] { ++beeps_; };
    }

    // Every value away from its initial one: proxy on, own request format with an
    // address, a speed limit, HTML reports into an existing folder.
    Rows FullRows() const {
        // Same key order as Items() produces, because the round-trip test compares whole vectors.
        // A list takes a count row ("StartURL0" = "2") followed by one row per entry. An entry
        // with credentials is URL, TAB, ID, TAB, encoded password, CR LF. ReportsDir is the
        // existing temporary folder, so OK's folder check passes.
        return {
            {"StartURL0", "2"},
            {"StartURL1", "http://www.example.com/"},
            {"StartURL2", "http://www.example.com/private/\tme\tcGFzcw==\r\n"},
            {"TestType", "Home"},
            {"SkipURL0", "1"},
            {"SkipURL1", "http://*.example.com/cgi-bin/*"},
            {"IDPWURL0", "1"},
            {"IDPWURL1", "http://secure.example.com/\tuser\tc2VjcmV0\r\n"},
            {"MaxConnections", "12"},
            {"MaxWaitConnect", "45"},
            {"MaxWaitResponse", "60"},
            {"MaxTries", "5"},
            {"SelectAbsolute", "true"},
            {"SelectRelative", "true"},
            {"SelectIgnoreEmpty", "true"},
            {"UseProxy", "true"},
            {"ProxyHost", "proxy.example.com"},
            {"ProxyPort", "3128"},
            {"ProxyID", "pid"},
            {"ProxyPW", "ppw"},
            {"ProxyNo0", "2"},
            {"ProxyNo1", "intranet"},
            {"ProxyNo2", "*.local:8080"},
            {"RequestFormat", "OrbisTarnel"},
            {"EmailHeader", "me@example.com"},
            {"Anonymous", "true"},
            {"SpeedLimit", "60"},
            {"Ignorerobots.txt", "true"},
            {"Title", "My Site"},
            {"HTMLReports", "true"},
            {"PrintedReports", "false"},
            {"ReportsDir", temp_.Path()},
            {"MultipleReports", "false"},
            {"SortBy", "Reference"},
            {"Groups", "Together"},
            {"NoCant", "true"},
            {"NoSkippedConfig", "true"},
            {"NoSkippedRobots", "true"},
            {"NoBadHTML", "true"},
        };
    }

    // Proxy off, a browser request format, no speed limit, printed reports only.
    Rows BrowserRows(const char* format) const {
        // Derived through Changed, so the key order stays that of FullRows. Dropped removes the
        // proxy and e-mail rows: with the proxy off and a browser request format, Items() writes
        // neither set.
        return Changed(FullRows(),
                       {{"TestType", "StartPages"},
                        {"UseProxy", "false"},
                        {"RequestFormat", format},
                        {"SpeedLimit", "none"},
                        {"HTMLReports", "false"},
                        {"PrintedReports", "true"},
                        {"SortBy", "Result"},
                        {"Groups", "Separate"},
                        {"SelectRelative", "false"}},
                       Dropped());
    }

    // The proxy rows plus EmailHeader and Anonymous. Those two appear only with the own request
    // format, as the initial rows and BrowserRows show.
    static std::vector<std::string> Dropped() {
        std::vector<std::string> drop = kProxyRows;
        drop.push_back("EmailHeader");
        drop.push_back("Anonymous");
        return drop;
    }

    // Returns the entries as stored, with TAB and CR LF. The list widget itself shows them
    // differently (compare the displayed text in LoadedControlsShowTheValues).
    std::vector<std::string> Entries(const QListWidget* list) const { return TfrmConfig::ListEntries(list); }

    // The returned step casts the dialog by reference. A dialog of another type throws
    // std::bad_cast and fails the test, so a script out of order shows at once. An empty id or pw
    // clears that field before OK.
    static std::function<void(QDialog&)> EnterURL(std::string url, std::string id = "", std::string pw = "") {
        return [=](QDialog& d) {
            auto& e = dynamic_cast<TfrmEnterURL&>(d);
            e.edtURL->setText(ToQ(url));
            e.edtID->setText(ToQ(id));
            e.edtPW->setText(ToQ(pw));
            e.btnOK->click();
        };
    }
    // Same pattern for the no-proxy host dialog: set the text, then press OK.
    static std::function<void(QDialog&)> EnterHost(std::string text) {
        return [=](QDialog& d) {
            auto& e = dynamic_cast<TfrmNoProxy&>(d);
            e.edtNoProxy->setText(ToQ(text));
            e.btnOK->click();
        };
    }
    // Selection is cleared first, so exactly the listed rows end up selected. Each index must name
    // an existing row of the list.
    static void Select(QListWidget* list, std::initializer_list<int> rows) {
        list->clearSelection();
        for (int r : rows)
            list->item(r)->setSelected(true);
    }

    // Built once per test with the fixture. Tests that need a clean dialog per loop pass build a
    // local TfrmConfig instead.
    TfrmConfig dlg;
    // Counts Beep calls. Tests reset it where they count from zero.
    int beeps_ = 0;
};

// --- Initial state and values ------------------------------------------------------------------

TEST_F(ConfigDialogTest, FreshDialogHoldsTheInitialValues) {
    // Each expectation here pins an initial state that later tests change on purpose.
    EXPECT_EQ(dlg.windowTitle(), "OrbisTarnel Link Test - Test Configuration");
    std::vector<std::string> tabs;
    for (int i = 0; i < dlg.PageControl->count(); ++i)
        tabs.push_back(ToStd(dlg.PageControl->tabText(i)));
    EXPECT_EQ(tabs, (std::vector<std::string>{"Start URLs", "Skip URLs", "ID/PW URLs", "Test Options",
                                              "Set Proxy", "Netiquette", "Reports"}));
    // The dialog opens on the Start tab, where Defaults is disabled (see the tab table in
    // TabsFocusTheirFieldAndEnableTabDefaults).
    EXPECT_EQ(dlg.PageControl->currentIndex(), TfrmConfig::tabStart);
    EXPECT_EQ(dlg.lblMaxConnections->text(), "Maximum number of threads to use (1 - 200)");
    EXPECT_FALSE(dlg.btnDefaults->isEnabled());
    EXPECT_FALSE(dlg.chkPrintedReports->isEnabled());
    EXPECT_FALSE(dlg.edtProxyServer->isEnabled());
    EXPECT_FALSE(dlg.lstNoProxyHost->isEnabled());
    // The server-log group is visible because the initial request format is the own one; browser
    // formats hide it.
    EXPECT_FALSE(dlg.grpServerLog->isHidden());
    // Disabled because the initial SpeedLimit is "none", so the no-limit box starts checked.
    EXPECT_FALSE(dlg.edtMaxReqPerMinute->isEnabled());
    EXPECT_FALSE(dlg.grpReportDir->isHidden());
    EXPECT_TRUE(dlg.edtReportDir->isReadOnly());
    EXPECT_EQ(dlg.edtProxyPW->echoMode(), QLineEdit::Password);

    // A fresh dialog writes only a zero count for each list. It writes no proxy rows because
    // UseProxy is false, but it does write EmailHeader and Anonymous because the format is the own
    // one. ReportsDir starts empty, unlike the Reports tab's Defaults.
    const Rows expected = {
        {"StartURL0", "0"},
        {"TestType", "Normal"},
        {"SkipURL0", "0"},
        {"IDPWURL0", "0"},
        {"MaxConnections", "4"},
        {"MaxWaitConnect", "30"},
        {"MaxWaitResponse", "30"},
        {"MaxTries", "3"},
        {"SelectAbsolute", "false"},
        {"SelectRelative", "false"},
        {"SelectIgnoreEmpty", "false"},
        {"UseProxy", "false"},
        {"RequestFormat", "OrbisTarnel"},
        {"EmailHeader", ""},
        {"Anonymous", "false"},
        {"SpeedLimit", "none"},
        {"Ignorerobots.txt", "false"},
        {"Title", "OrbisTarnel Link Test Report"},
        {"HTMLReports", "true"},
        {"PrintedReports", "false"},
        {"ReportsDir", ""},
        {"MultipleReports", "true"},
        {"SortBy", "Page"},
        {"Groups", "Separate"},
        {"NoCant", "false"},
        {"NoSkippedConfig", "false"},
        {"NoSkippedRobots", "false"},
        {"NoBadHTML", "false"},
    };
    EXPECT_EQ(RowsOf(dlg.Items()), expected);
}

TEST_F(ConfigDialogTest, EveryValueMakesTheRoundTripThroughTheDialog) {
    // Three configurations: the own format with proxy and limits, then each browser format with
    // the proxy off.
    for (const Rows& rows : {FullRows(), BrowserRows("IE5"), BrowserRows("Netscape")}) {
        // A new dialog per pass, because LoadItems leaves controls untouched for rows it does not
        // read. An earlier pass would otherwise leak values into this one.
        TfrmConfig d;
        d.LoadItems(ItemsOf(rows));
        EXPECT_EQ(RowsOf(d.Items()), rows);
        // OK accepts the loaded configuration and changes none of it.
        d.btnOK->click();
        // On failure, the last message the dialog showed is printed to explain the refusal.
        EXPECT_EQ(d.result(), QDialog::Accepted) << (Texts().empty() ? "" : Texts().back());
        EXPECT_EQ(RowsOf(d.Items()), rows);
    }
    // No message may appear during any of the three loads and OKs.
    EXPECT_TRUE(Texts().empty());
}

TEST_F(ConfigDialogTest, LoadedControlsShowTheValues) {
    dlg.LoadItems(ItemsOf(FullRows()));
    // Two rows, as the StartURL0 count row says.
    EXPECT_EQ(dlg.lstStartURLs->count(), 2);
    // The list shows an entry without TABs and line end.
    EXPECT_EQ(dlg.lstStartURLs->item(1)->text(), "http://www.example.com/private/    me    cGFzcw==");
    EXPECT_TRUE(dlg.rdoHome->isChecked());
    EXPECT_EQ(dlg.edtMaxTries->text(), "5");
    EXPECT_TRUE(dlg.edtProxyServer->isEnabled());
    EXPECT_EQ(dlg.edtProxyPort->text(), "3128");
    EXPECT_TRUE(dlg.edtMaxReqPerMinute->isEnabled());
    EXPECT_EQ(dlg.edtMaxReqPerMinute->text(), "60");
    EXPECT_TRUE(dlg.rdoSortReference->isChecked());
    EXPECT_TRUE(dlg.rdoTogether->isChecked());

    // Loading IE5 rows turns the proxy off, hides the server log, and hides the folder group,
    // because HTML reports are off in these rows.
    dlg.LoadItems(ItemsOf(BrowserRows("IE5")));
    EXPECT_FALSE(dlg.edtProxyServer->isEnabled());
    EXPECT_TRUE(dlg.rdoIE5Requests->isChecked());
    EXPECT_TRUE(dlg.grpServerLog->isHidden());
    EXPECT_TRUE(dlg.chkNoSpeedLimit->isChecked());
    EXPECT_FALSE(dlg.edtMaxReqPerMinute->isEnabled());
    EXPECT_TRUE(dlg.grpReportDir->isHidden());
    EXPECT_TRUE(dlg.chkPrintedReports->isChecked());
}

// A second load with fewer rows shows that LoadItems changes only the controls whose rows it
// reads, while Items() still writes only the rows that apply now.
TEST_F(ConfigDialogTest, RowsNotReadKeepTheControlsAsTheyWere) {
    dlg.LoadItems(ItemsOf(FullRows()));
    dlg.LoadItems(ItemsOf(BrowserRows("Netscape")));
    // No proxy rows and no e-mail rows were read: their controls keep the earlier values.
    EXPECT_EQ(dlg.edtProxyServer->text(), "proxy.example.com");
    EXPECT_EQ(Entries(dlg.lstNoProxyHost), (std::vector<std::string>{"intranet", "*.local:8080"}));
    EXPECT_EQ(dlg.edtLogEmail->text(), "me@example.com");
    EXPECT_TRUE(dlg.chkAnonymous->isChecked());
    // With no speed limit the requests-per-minute field keeps its text too.
    EXPECT_EQ(dlg.edtMaxReqPerMinute->text(), "60");
    // The leftover field values do not leak into Items(), because proxy-off and browser-format
    // rows are written without them.
    EXPECT_EQ(RowsOf(dlg.Items()), BrowserRows("Netscape"));
}

TEST_F(ConfigDialogTest, MissingRowFailsTheLoadAndLeavesTheControls) {
    // An empty map with TestType dropped: every other row is present and unchanged.
    const Rows rows = Changed(FullRows(), {}, {"TestType"});
    try {
        dlg.LoadItems(ItemsOf(rows));
        FAIL() << "no exception";
    } catch (const plat::Exception& e) {
        // The message joins its two lines with CR LF.
        EXPECT_EQ(e.Message,
                  "Problem with database content\r\nThe Config table is missing the \"TestType\" record!");
    }
    // StartURL0 = "2" precedes the missing TestType row, yet the list stays empty and the thread
    // count keeps its initial 4. So every row is found before any control changes.
    EXPECT_EQ(dlg.lstStartURLs->count(), 0);
    EXPECT_EQ(dlg.edtMaxConnections->text(), "4");
}

// --- Tab show and click rules --------------------------------------------------------------------

TEST_F(ConfigDialogTest, TabsFocusTheirFieldAndEnableTabDefaults) {
    // Focus checks need a shown, active window; without it focusWidget would not follow the tab
    // changes.
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    // The table visits every tab and ends on Start. Since the dialog starts on Start, each
    // setCurrentIndex really changes the tab, and a change is what moves the focus.
    const struct {
        TfrmConfig::Tab tab;
        QWidget* focus;
        bool defaults;
    } cases[] = {
        {TfrmConfig::tabTest, dlg.edtMaxConnections, true},
        {TfrmConfig::tabSkip, dlg.lstSkipURLs, false},
        {TfrmConfig::tabProxy, dlg.chkUseProxy, true},
        {TfrmConfig::tabIDPW, dlg.lstIDPWURLs, false},
        {TfrmConfig::tabNetiquette, dlg.rdoNormalRequests, true},
        {TfrmConfig::tabReports, dlg.edtReportTitle, true},
        {TfrmConfig::tabStart, dlg.lstStartURLs, false},
    };
    for (const auto& c : cases) {
        dlg.PageControl->setCurrentIndex(c.tab);
        // The tab number is streamed so a failure names the tab.
        EXPECT_EQ(QApplication::focusWidget(), c.focus) << c.tab;
        EXPECT_EQ(dlg.btnDefaults->isEnabled(), c.defaults) << c.tab;
    }
}

TEST_F(ConfigDialogTest, ClickRulesEnableAndShowTheDependentControls) {
    // Each click toggles the box. The first one turns the proxy on and enables all of its fields
    // and buttons.
    dlg.chkUseProxy->click();
    for (QWidget* w : std::initializer_list<QWidget*>{dlg.edtProxyServer, dlg.edtProxyPort, dlg.edtProxyID,
                                                      dlg.edtProxyPW, dlg.lblProxyPW, dlg.lstNoProxyHost,
                                                      dlg.btnNewNoProxy, dlg.btnDeleteNoProxy})
        EXPECT_TRUE(w->isEnabled());
    dlg.chkUseProxy->click();
    EXPECT_FALSE(dlg.edtProxyID->isEnabled());
    // Edit for the no-proxy list follows the same switch as the other proxy controls.
    EXPECT_FALSE(dlg.btnEditNoProxy->isEnabled());

    // Any browser format hides the server-log group. Going back to the own format shows it again,
    // with both of its controls enabled.
    dlg.rdoNetscapeRequests->click();
    EXPECT_TRUE(dlg.grpServerLog->isHidden());
    dlg.rdoNormalRequests->click();
    EXPECT_FALSE(dlg.grpServerLog->isHidden());
    EXPECT_TRUE(dlg.edtLogEmail->isEnabled());
    EXPECT_TRUE(dlg.chkAnonymous->isEnabled());

    // The box starts checked (SpeedLimit "none"), so the first click unchecks it and enables the
    // field and its label.
    dlg.chkNoSpeedLimit->click();
    EXPECT_TRUE(dlg.edtMaxReqPerMinute->isEnabled());
    EXPECT_TRUE(dlg.lblMaxReqPerMinute->isEnabled());
    dlg.chkNoSpeedLimit->click();
    EXPECT_FALSE(dlg.edtMaxReqPerMinute->isEnabled());

    // HTML reports start on, so the first click hides the folder group and the second shows it.
    dlg.chkHTMLReports->click();
    EXPECT_TRUE(dlg.grpReportDir->isHidden());
    dlg.chkHTMLReports->click();
    EXPECT_FALSE(dlg.grpReportDir->isHidden());
}

TEST_F(ConfigDialogTest, NumericFieldsRefuseOtherCharactersWithABeep) {
    // The box must be off, or the requests-per-minute field would be disabled and ignore the keys.
    dlg.chkNoSpeedLimit->setChecked(false);
    for (QLineEdit* edit : {dlg.edtMaxConnections, dlg.edtMaxWaitConnect, dlg.edtMaxWaitResponse,
                            dlg.edtMaxTries, dlg.edtMaxReqPerMinute}) {
        beeps_ = 0;
        edit->clear();
        // Five keys: '1' and '2' are taken; 'a', the blank and '-' are refused with one beep each,
        // giving "12" and 3 beeps.
        QTest::keyClicks(edit, "1a2 -");
        EXPECT_EQ(edit->text(), "12");
        EXPECT_EQ(beeps_, 3);
        // Backspace removes the 2, then Home and Delete remove the 1. Editing keys are not
        // refused, so the count stays at 3.
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClick(edit, Qt::Key_Home);
        QTest::keyClick(edit, Qt::Key_Delete);
        EXPECT_EQ(edit->text(), "");
        EXPECT_EQ(beeps_, 3);
    }
    // Other fields take any character.
    QTest::keyClicks(dlg.edtReportTitle, "a");
    EXPECT_EQ(beeps_, 3);

    // The clipboard and undo shortcuts work; a letter with Shift is still refused.
    beeps_ = 0;
    QLineEdit* edit = dlg.edtMaxTries;
    edit->setText("123");
    // Ctrl+A selects all, Ctrl+C copies, and Ctrl+X cuts, leaving "". Two pastes give "123123",
    // and Ctrl+Z undoes the last paste, giving "123".
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), "");
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), "123123");
    QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), "123");
    // Shift+B and '+' are both refused: 2 beeps, text unchanged.
    QTest::keyClick(edit, Qt::Key_B, Qt::ShiftModifier);
    QTest::keyClick(edit, Qt::Key_Plus);
    EXPECT_EQ(edit->text(), "123");
    EXPECT_EQ(beeps_, 2);
}

TEST_F(ConfigDialogTest, EnterInAFieldPressesOk) {
    // FullRows passes every OK check, so Return can only be accepted if it reaches OK.
    dlg.LoadItems(ItemsOf(FullRows()));
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    dlg.PageControl->setCurrentIndex(TfrmConfig::tabTest);
    dlg.edtMaxTries->setFocus();
    // Return in a line edit presses the dialog's default button, here OK.
    QTest::keyClick(dlg.edtMaxTries, Qt::Key_Return);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(Texts().empty());
}

// --- Leaving the proxy fields --------------------------------------------------------------------

TEST_F(ConfigDialogTest, LeavingTheProxyHostChecksIt) {
    // The text is trimmed first and then checked; each case's message number is the one ErrorText
    // turns into the expected text. The blank case trims to "" with no message: emptiness is
    // checked only by OK (the ProxyHostEmpty case).
    const struct {
        const char* text;
        const char* trimmed;
        int message; // 0 = none
    } cases[] = {
        {" a_b ", "a_b", 12},
        {"*.example.com", "*.example.com", 12},
        {"1.2.3", "1.2.3", 14},
        {"10.1.2.999", "10.1.2.999", 15},
        {".5", ".5", 13},
        {" proxy.example.com ", "proxy.example.com", 0},
        {"10.0.0.1", "10.0.0.1", 0},
        {"  ", "", 0},
    };
    for (const auto& c : cases) {
        // Cleared per case, so Texts() holds only this case's messages.
        sink_.Clear();
        dlg.edtProxyServer->setText(c.text);
        // The exit handler is called directly, without focus events, so only the check itself is
        // tested.
        dlg.edtProxyServerExit();
        EXPECT_EQ(dlg.edtProxyServer->text(), c.trimmed);
        EXPECT_EQ(Texts(),
                  c.message ? std::vector<std::string>{ErrorText(c.message)} : std::vector<std::string>{})
            << c.text;
    }
}

TEST_F(ConfigDialogTest, LeavingTheProxyPortChecksItOnceAndKeepsTheFocus) {
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    dlg.PageControl->setCurrentIndex(TfrmConfig::tabProxy);
    dlg.chkUseProxy->setChecked(true);
    // With both fields bad, a refocus of the port must not fire the host's check in turn, and the
    // host's in turn the port's.
    dlg.edtProxyServer->setText("a_b"); // bad as well: leaving the port must not bounce between the two
    dlg.edtProxyPort->setText(" 8o ");
    // The port takes the focus and then loses it to the host, which triggers the port's exit
    // check.
    dlg.edtProxyPort->setFocus();
    dlg.edtProxyServer->setFocus();
    // Several passes, so the queued focus changes settle before the checks.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    // Exactly one message: the port's. The host never keeps the focus long enough to be checked.
    EXPECT_EQ(Texts(), std::vector<std::string>{ErrorText(17)});
    EXPECT_EQ(QApplication::focusWidget(), dlg.edtProxyPort);
    // Trimming is applied even though the value is refused.
    EXPECT_EQ(dlg.edtProxyPort->text(), "8o");

    sink_.Clear();
    // A valid port passes, and the focus is free to move on to the ID field.
    dlg.edtProxyPort->setText(" 8080 ");
    dlg.edtProxyID->setFocus();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(dlg.edtProxyPort->text(), "8080");
    EXPECT_EQ(QApplication::focusWidget(), dlg.edtProxyID);
}

// OK clicked with the mouse from a proxy field takes the focus from it: the field's check and
// OK's own check find the same fault, which is shown once, with the focus back in the field.
TEST_F(ConfigDialogTest, OkClickedFromAProxyFieldShowsItsFaultOnce) {
    const struct {
        // A pointer to member, so one case can name a field of whichever dialog it runs on.
        QLineEdit* TfrmConfig::*field;
        const char* text;
        int message;
    } cases[] = {
        {&TfrmConfig::edtProxyPort, "8o", 17},
        {&TfrmConfig::edtProxyServer, "a_b", 12},
    };
    dlg.LoadItems(ItemsOf(FullRows()));
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Reloaded so the bad text of the previous case is gone before this one.
        dlg.LoadItems(ItemsOf(FullRows()));
        dlg.PageControl->setCurrentIndex(TfrmConfig::tabProxy);
        QLineEdit* field = dlg.*c.field;
        field->setText(c.text);
        // The field must hold the focus when OK is clicked, so that the mouse click takes the
        // focus away and runs the field's own exit check as well.
        field->setFocus();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        sink_.Clear();
        // A real mouse click moves the focus to OK; click() would not.
        QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        // The dialog stays open after the refusal.
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(Texts(), std::vector<std::string>{ErrorText(c.message)});
        EXPECT_EQ(QApplication::focusWidget(), field);
    }
}

// --- OK ------------------------------------------------------------------------------------------

struct OkCase {
    const char* name;
    std::function<void(TfrmConfig&)> change;
    std::string message; // empty = accepted
    TfrmConfig::Tab tab;
    std::function<QWidget*(TfrmConfig&)> focus;
};
// Gives gtest the case name to print instead of the struct's raw bytes.
void PrintTo(const OkCase& c, std::ostream* os) {
    *os << c.name;
}

// Parameterized fixture: each case runs on a fresh ConfigDialogTest with its scripted dialogs and
// counters.
class ConfigOkTest : public ConfigDialogTest, public ::testing::WithParamInterface<OkCase> {};

TEST_P(ConfigOkTest, ChecksInOrderAndShowsTheField) {
    const OkCase& c = GetParam();
    // FullRows passes every check, so the case's change alone decides the outcome.
    dlg.LoadItems(ItemsOf(FullRows()));
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    c.change(dlg);
    dlg.btnOK->click();
    if (c.message.empty()) {
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        // gtest evaluates the streamed text only when the expectation fails, that is, when Texts()
        // is not empty, so front() has an element.
        EXPECT_TRUE(Texts().empty()) << Texts().front();
        return;
    }
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(Texts(), std::vector<std::string>{c.message});
    // On refusal, OK switches to the failing field's tab and puts the focus into the field.
    EXPECT_EQ(dlg.PageControl->currentIndex(), c.tab);
    EXPECT_EQ(QApplication::focusWidget(), c.focus(dlg));
}

// Returns the focus getter a refused case compares with focusWidget.
template <typename W> std::function<QWidget*(TfrmConfig&)> Field(W* TfrmConfig::*member) {
    return [member](TfrmConfig& d) -> QWidget* { return d.*member; };
}

// Returns a change step that sets one line edit's text.
std::function<void(TfrmConfig&)> SetText(QLineEdit* TfrmConfig::*member, const char* text) {
    return [=](TfrmConfig& d) { (d.*member)->setText(text); };
}

// A field's text made of one piece (UTF-8) repeated.
std::function<void(TfrmConfig&)> SetRepeated(QLineEdit* TfrmConfig::*member, const char* piece, int times) {
    // The piece "\xC3\xA9" is 2 bytes in UTF-8, so 127 repeats give 254 bytes, within 255, and 128
    // give 256, past it. The 3-byte piece repeated 90 times gives 270 bytes.
    return [=](TfrmConfig& d) { (d.*member)->setText(QString::fromUtf8(piece).repeated(times)); };
}

// Must match the dialog's texts exactly, because whole message strings are compared.
const std::string kRange = "The value for this field must be from 1 to 200!";
const std::string kAbove0 = "The value for this field must greater than 0";
using T = TfrmConfig;

// Case names are used as test names. Bounds shown: 200 threads with blanks is accepted and 201 is
// not; blank or 0 fails the range while "1x2" fails parsing; 99999999999 is beyond a 32-bit int;
// waits and tries must be above 0 with no upper bound; the port is accepted up to 65535.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigOkTest,
    ::testing::Values(
        OkCase{"Valid", [](T&) {}, "", T::tabStart, nullptr},
        OkCase{"Threads200", SetText(&T::edtMaxConnections, " 200 "), "", T::tabStart, nullptr},
        OkCase{"Threads201", SetText(&T::edtMaxConnections, "201"), kRange, T::tabTest,
               Field(&T::edtMaxConnections)},
        OkCase{"ThreadsEmpty", SetText(&T::edtMaxConnections, "  "), kRange, T::tabTest,
               Field(&T::edtMaxConnections)},
        OkCase{"ThreadsZero", SetText(&T::edtMaxConnections, "0"), kRange, T::tabTest,
               Field(&T::edtMaxConnections)},
        OkCase{"ThreadsPastedText", SetText(&T::edtMaxConnections, "1x2"), "'1x2' is not a valid integer value",
               T::tabTest, Field(&T::edtMaxConnections)},
        OkCase{"ThreadsTooLargeForAnInteger", SetText(&T::edtMaxConnections, "99999999999"),
               "'99999999999' is not a valid integer value", T::tabTest, Field(&T::edtMaxConnections)},
        OkCase{"ConnectWaitZero", SetText(&T::edtMaxWaitConnect, "0"), kAbove0, T::tabTest,
               Field(&T::edtMaxWaitConnect)},
        OkCase{"ResponseWaitEmpty", SetText(&T::edtMaxWaitResponse, ""), kAbove0, T::tabTest,
               Field(&T::edtMaxWaitResponse)},
        OkCase{"TriesZero", SetText(&T::edtMaxTries, "0"), kAbove0, T::tabTest, Field(&T::edtMaxTries)},
        OkCase{"LongWaitsAccepted", SetText(&T::edtMaxWaitResponse, "100000"), "", T::tabStart, nullptr},
        OkCase{"ProxyPortAbove65535", SetText(&T::edtProxyPort, " 65536 "), ErrorText(17), T::tabProxy,
               Field(&T::edtProxyPort)},
        OkCase{"ProxyPort65535", SetText(&T::edtProxyPort, "65535"), "", T::tabStart, nullptr},
        OkCase{"ProxyHostEmpty", SetText(&T::edtProxyServer, "  "), ErrorText(19), T::tabProxy,
               Field(&T::edtProxyServer)},
        // A host typed and confirmed with Enter or OK never lost the focus.
        OkCase{"ProxyHostInvalid", SetText(&T::edtProxyServer, " a_b "), ErrorText(12), T::tabProxy,
               Field(&T::edtProxyServer)},
        OkCase{"ProxyHostWithWildcards", SetText(&T::edtProxyServer, "*.example.com"), ErrorText(12), T::tabProxy,
               Field(&T::edtProxyServer)},
        OkCase{"ProxyHostBadAddress", SetText(&T::edtProxyServer, "10.1.2.999"), ErrorText(15), T::tabProxy,
               Field(&T::edtProxyServer)},
        OkCase{"ProxyHostAddress", SetText(&T::edtProxyServer, " 10.0.0.1 "), "", T::tabStart, nullptr},
        OkCase{"ProxyIDWithoutPassword", SetText(&T::edtProxyPW, " "), ErrorText(7), T::tabProxy,
               Field(&T::edtProxyPW)},
        OkCase{"ProxyPasswordWithoutID", SetText(&T::edtProxyID, ""), ErrorText(8), T::tabProxy,
               Field(&T::edtProxyID)},
        OkCase{"ProxyOffIsNotChecked",
               [](T& d) {
                   // With the proxy off the proxy fields are not checked, so even an empty host is
                   // accepted.
                   d.chkUseProxy->setChecked(false);
                   d.edtProxyServer->clear();
               },
               "", T::tabStart, nullptr},
        OkCase{"EmailEmpty",
               [](T& d) {
                   // Anonymous is unchecked, so the e-mail becomes required and is checked.
                   d.chkAnonymous->setChecked(false);
                   d.edtLogEmail->setText("  ");
               },
               ErrorText(20), T::tabNetiquette, Field(&T::edtLogEmail)},
        OkCase{"EmailInvalid",
               [](T& d) {
                   // Text without an at sign gets the same message as the two-line address below.
                   d.chkAnonymous->setChecked(false);
                   d.edtLogEmail->setText("me.example.com");
               },
               ErrorText(21), T::tabNetiquette, Field(&T::edtLogEmail)},
        // An address pasted with the line above it would break the header it is sent in.
        OkCase{"EmailOverTwoLines",
               [](T& d) {
                   // CR LF inside the field is refused with the invalid-address message, not
                   // accepted as two lines.
                   d.chkAnonymous->setChecked(false);
                   d.edtLogEmail->setText("Jo Smith\r\njo@example.com");
               },
               ErrorText(21), T::tabNetiquette, Field(&T::edtLogEmail)},
        OkCase{"EmailNotCheckedForBrowserFormat",
               [](T& d) {
                   // The e-mail is cleared, yet a browser request format skips the e-mail check
                   // altogether.
                   d.chkAnonymous->setChecked(false);
                   d.edtLogEmail->clear();
                   d.rdoIE5Requests->setChecked(true);
               },
               "", T::tabStart, nullptr},
        OkCase{"SpeedEmpty", SetText(&T::edtMaxReqPerMinute, ""), ErrorText(22), T::tabNetiquette,
               Field(&T::edtMaxReqPerMinute)},
        OkCase{"SpeedZero", SetText(&T::edtMaxReqPerMinute, "00"), ErrorText(22), T::tabNetiquette,
               Field(&T::edtMaxReqPerMinute)},
        OkCase{"TitleEmpty", SetText(&T::edtReportTitle, "   "), ErrorText(23), T::tabReports,
               Field(&T::edtReportTitle)},
        OkCase{"ReportFolderMissing", SetText(&T::edtReportDir, "/nonexistent/ot-reports"), ErrorText(24),
               T::tabReports, Field(&T::edtReportDir)},
        OkCase{"NoReportKindAcceptsAnEmptyTitle",
               [](T& d) {
                   // With no report kind on, neither the title nor the folder is checked for being
                   // empty or existing.
                   d.chkHTMLReports->setChecked(false);
                   d.edtReportTitle->clear();
                   d.edtReportDir->clear();
               },
               "", T::tabStart, nullptr},
        OkCase{"PrintedOnlyNeedsNoFolder",
               [](T& d) {
                   // Printed reports alone need no folder; only HTML reports do.
                   d.chkHTMLReports->setChecked(false);
                   d.chkPrintedReports->setChecked(true);
                   d.edtReportDir->clear();
               },
               "", T::tabStart, nullptr},
        // A Config row holds 255 bytes: 127 accented letters fit, 128 do not.
        OkCase{"Title127AccentedLettersFit", SetRepeated(&T::edtReportTitle, "\xC3\xA9", 127), "", T::tabStart,
               nullptr},
        OkCase{"Title128AccentedLettersAreTooLong", SetRepeated(&T::edtReportTitle, "\xC3\xA9", 128),
               kEntryTooLongText, T::tabReports, Field(&T::edtReportTitle)},
        OkCase{"ProxyIDTooLong", SetRepeated(&T::edtProxyID, "\xE2\x82\xAC", 90), kEntryTooLongText, T::tabProxy,
               Field(&T::edtProxyID)},
        // Pasted past a row's length: refused, never stored cut short.
        OkCase{"ProxyPasswordLongerThanARow", SetRepeated(&T::edtProxyPW, "p", 300), kEntryTooLongText,
               T::tabProxy, Field(&T::edtProxyPW)},
        OkCase{"TitleLongerThanARow", SetRepeated(&T::edtReportTitle, "t", 300), kEntryTooLongText,
               T::tabReports, Field(&T::edtReportTitle)},
        OkCase{"TitleTooLongWithoutReportKinds",
               [](T& d) {
                   // 200 two-byte letters make 400 bytes, which is refused even with no report
                   // kind on, so the length check runs where the empty-title check does not.
                   d.chkHTMLReports->setChecked(false);
                   d.edtReportTitle->setText(QString::fromUtf8("\xC3\xA9").repeated(200));
               },
               kEntryTooLongText, T::tabReports, Field(&T::edtReportTitle)},
        OkCase{"FirstFailingCheckWins",
               [](T& d) {
                   // Two faults at once: the tries field on the Test tab is checked before the
                   // title on the Reports tab, and only that first fault is shown.
                   d.edtMaxTries->setText("0");
                   d.edtReportTitle->clear();
               },
               kAbove0, T::tabTest, Field(&T::edtMaxTries)}),
    [](const ::testing::TestParamInfo<OkCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigDialogTest, OkWritesTheTrimmedFieldsBack) {
    // Every field is padded with blanks in a row that OK accepts, so the test can see what OK
    // stores.
    dlg.LoadItems(ItemsOf(FullRows()));
    dlg.edtMaxConnections->setText(" 8 ");
    dlg.edtLogEmail->setText(" you@example.com ");
    // Anonymous is off, so the e-mail field is in use and gets written back.
    dlg.chkAnonymous->setChecked(false);
    dlg.edtReportTitle->setText("  Title  ");
    dlg.edtProxyServer->setText(" proxy.example.com ");
    dlg.btnOK->click();
    ASSERT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.edtMaxConnections->text(), "8");
    EXPECT_EQ(dlg.edtLogEmail->text(), "you@example.com");
    EXPECT_EQ(dlg.edtReportTitle->text(), "Title");
    EXPECT_EQ(dlg.edtProxyServer->text(), "proxy.example.com");
    std::string host;
    // The stored ProxyHost is the trimmed text, not the padded one.
    ASSERT_TRUE(dlg.Items().Find("ProxyHost", host));
    EXPECT_EQ(host, "proxy.example.com") << "the host the run connects to";
}

TEST_F(ConfigDialogTest, EmptyStartListAsksFirst) {
    // A zero count, and both Start entries removed, give an empty list with all else valid.
    dlg.LoadItems(ItemsOf(Changed(FullRows(), {{"StartURL0", "0"}}, {"StartURL1", "StartURL2"})));
    dlg.PageControl->setCurrentIndex(TfrmConfig::tabReports);
    // No keeps the dialog open and leaves the current tab as it was, without jumping to Start.
    sink_.ScriptAnswers({MsgResult::No});
    dlg.btnOK->click();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(Texts(),
              std::vector<std::string>{"You have not entered any starting URLs to test\r\nAre you sure you "
                                       "are finished?"});
    // The question is asked with Yes and No buttons, not as an error.
    EXPECT_EQ(sink_.Entries().front().buttons, MsgButtons::YesNo);
    EXPECT_EQ(dlg.PageControl->currentIndex(), TfrmConfig::tabReports);

    sink_.Clear();
    // Yes accepts, and the one question is the only message.
    sink_.ScriptAnswers({MsgResult::Yes});
    dlg.btnOK->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(Texts().size(), 1u);
}

TEST_F(ConfigDialogTest, CancelRejects) {
    dlg.btnCancel->click();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_TRUE(Texts().empty());
}

// --- Tab Defaults ----------------------------------------------------------------------------------

TEST_F(ConfigDialogTest, TabDefaultsResetOnlyTheShownTab) {
    // Each case loads FullRows into a new dialog, presses Defaults on one tab, and expects only
    // that tab's rows to change.
    const Rows full = FullRows();
    const struct {
        TfrmConfig::Tab tab;
        std::map<std::string, std::string> values;
        std::vector<std::string> dropped;
    } cases[] = {
        {TfrmConfig::tabStart, {}, {}},
        {TfrmConfig::tabSkip, {}, {}},
        {TfrmConfig::tabIDPW, {}, {}},
        {TfrmConfig::tabTest,
         {{"MaxConnections", "4"},
          {"MaxWaitConnect", "30"},
          {"MaxWaitResponse", "30"},
          {"MaxTries", "3"},
          {"SelectAbsolute", "false"},
          {"SelectRelative", "false"},
          {"SelectIgnoreEmpty", "false"}},
         {}},
        {TfrmConfig::tabProxy, {{"UseProxy", "false"}}, kProxyRows},
        {TfrmConfig::tabNetiquette,
         {{"EmailHeader", ""}, {"Anonymous", "false"}, {"SpeedLimit", "none"}, {"Ignorerobots.txt", "false"}},
         {}},
        {TfrmConfig::tabReports,
         {{"Title", "OrbisTarnel Link Test Report"},
          {"HTMLReports", "true"},
          {"PrintedReports", "false"},
          {"ReportsDir", temp_ / "Reports"},
          {"MultipleReports", "true"},
          {"SortBy", "Page"},
          {"Groups", "Separate"},
          {"NoCant", "false"},
          {"NoSkippedConfig", "false"},
          {"NoSkippedRobots", "false"},
          {"NoBadHTML", "false"}},
         {}},
    };
    for (const auto& c : cases) {
        // A fresh dialog per case, so one tab's reset cannot show up in the next case.
        TfrmConfig d;
        d.LoadItems(ItemsOf(full));
        d.chkPrintedReports->setChecked(true);
        d.PageControl->setCurrentIndex(c.tab);
        // On Start, Skip and ID/PW, Defaults is disabled and click() does nothing, so those cases
        // expect the rows unchanged.
        d.btnDefaults->click();
        Rows expected = Changed(full, c.values, c.dropped);
        if (c.tab != TfrmConfig::tabReports) expected = Changed(expected, {{"PrintedReports", "true"}});
        EXPECT_EQ(RowsOf(d.Items()), expected) << c.tab;
        // Turning the proxy off drops its rows from Items(), but the fields keep their text.
        if (c.tab == TfrmConfig::tabProxy) {
            // The proxy fields and the list keep their contents, disabled.
            EXPECT_EQ(d.edtProxyServer->text(), "proxy.example.com");
            EXPECT_EQ(d.edtProxyPW->text(), "ppw");
            EXPECT_EQ(d.lstNoProxyHost->count(), 2);
            EXPECT_FALSE(d.edtProxyServer->isEnabled());
        }
        // Defaults empties the requests-per-minute field. A load with "none" keeps the field's
        // text instead (RowsNotReadKeepTheControlsAsTheyWere).
        if (c.tab == TfrmConfig::tabNetiquette) {
            EXPECT_TRUE(d.rdoNormalRequests->isChecked());
            EXPECT_FALSE(d.edtMaxReqPerMinute->isEnabled());
            EXPECT_EQ(d.edtMaxReqPerMinute->text(), "");
        }
    }
}

TEST_F(ConfigDialogTest, TabDefaultsShowTheServerLogAgain) {
    // IE5 rows hide the server log, and the HTML-off rows hide the folder group.
    dlg.LoadItems(ItemsOf(BrowserRows("IE5")));
    ASSERT_TRUE(dlg.grpServerLog->isHidden());
    dlg.PageControl->setCurrentIndex(TfrmConfig::tabNetiquette);
    // Netiquette Defaults restores the own format, so the group shows again. The Reports Defaults
    // that follow turn HTML reports back on and show the folder group.
    dlg.btnDefaults->click();
    EXPECT_FALSE(dlg.grpServerLog->isHidden());
    dlg.PageControl->setCurrentIndex(TfrmConfig::tabReports);
    dlg.btnDefaults->click();
    EXPECT_FALSE(dlg.grpReportDir->isHidden());
}

// --- Lists -------------------------------------------------------------------------------------------

TEST_F(ConfigDialogTest, StartListNewComparesWholeEntries) {
    // The first URL is stored trimmed, with the scheme and host in lower case. Adding an ID and
    // password makes a different entry, as does a different password. The fourth step repeats the
    // second entry and the fifth the first, so both are refused and three entries remain.
    script_ = {EnterURL(" HTTP://www.Example.com/a "), EnterURL("http://www.example.com/a", "me", "pass"),
               EnterURL("http://www.example.com/a", "me", "other"),
               EnterURL("http://www.example.com/a", "me", "pass"), EnterURL("http://www.example.com/a")};
    // Each click opens one URL dialog and uses up the next step.
    for (int i = 0; i < 5; ++i)
        dlg.btnNewStart->click();
    EXPECT_EQ(
        Entries(dlg.lstStartURLs),
        (std::vector<std::string>{"http://www.example.com/a", "http://www.example.com/a\tme\tcGFzcw==\r\n",
                                  "http://www.example.com/a\tme\tb3RoZXI=\r\n"}));
    EXPECT_EQ(Texts(), (std::vector<std::string>{ErrorText(28), ErrorText(28)}));
}

TEST_F(ConfigDialogTest, StartListEditSplitsTheEntryAndRefusesADuplicate) {
    dlg.LoadItems(ItemsOf(FullRows()));
    // A snapshot to show that the refused or unchanged edits leave the list as it was.
    const auto before = Entries(dlg.lstStartURLs);

    // Unchanged: its own row is no duplicate. The fields hold the URL, ID and decoded password.
    Select(dlg.lstStartURLs, {1});
    // The Start list allows no wildcards and does not require credentials. The editor opens with
    // the entry split into URL, ID and the password in plain text.
    script_ = {[](QDialog& d) {
        auto& e = dynamic_cast<TfrmEnterURL&>(d);
        EXPECT_FALSE(e.AllowWildcards);
        EXPECT_FALSE(e.RequireIDPW);
        EXPECT_EQ(e.edtURL->text(), "http://www.example.com/private/");
        EXPECT_EQ(e.edtID->text(), "me");
        EXPECT_EQ(e.edtPW->text(), "pass");
        e.btnOK->click();
    }};
    dlg.btnEditStart->click();
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(Entries(dlg.lstStartURLs), before);

    // Made equal to another row: refused and left.
    Select(dlg.lstStartURLs, {0});
    script_ = {EnterURL("http://www.example.com/private/", "me", "pass")};
    dlg.btnEditStart->click();
    EXPECT_EQ(Texts(), std::vector<std::string>{ErrorText(28)});
    EXPECT_EQ(Entries(dlg.lstStartURLs), before);

    // Of several selected rows the first is edited; a double-click edits too.
    Select(dlg.lstStartURLs, {1, 0});
    // Row 0 is the one edited, although row 1 was listed first in Select.
    script_ = {EnterURL("http://other.example.com/")};
    dlg.btnEditStart->click();
    script_ = {[](QDialog& d) {
        EXPECT_EQ(dynamic_cast<TfrmEnterURL&>(d).edtURL->text(), "http://www.example.com/private/");
        dynamic_cast<TfrmEnterURL&>(d).btnCancel->click();
    }};
    Select(dlg.lstStartURLs, {1}); // the double-click's first click selects the row
    // Emitting the signal directly stands in for the double-click; the editor opens on row 1 and
    // is cancelled.
    dlg.lstStartURLs->itemDoubleClicked(dlg.lstStartURLs->item(1));
    EXPECT_EQ(Entries(dlg.lstStartURLs), (std::vector<std::string>{"http://other.example.com/", before[1]}));
    // Four child dialogs: three Edit clicks and the double-click.
    EXPECT_EQ(dialogsShown_, 4);
}

TEST_F(ConfigDialogTest, EditAndDeleteNeedASelection) {
    // After loading, no row of any list is selected. FullRows has the proxy on, so the no-proxy
    // buttons are enabled and their clicks act.
    dlg.LoadItems(ItemsOf(FullRows()));
    const struct {
        QPushButton* button;
        int message;
    } cases[] = {
        {dlg.btnEditStart, 9}, {dlg.btnDeleteStart, 10}, {dlg.btnEditSkip, 9},    {dlg.btnDeleteSkip, 10},
        {dlg.btnEditIDPW, 9},  {dlg.btnDeleteIDPW, 10},  {dlg.btnEditNoProxy, 9}, {dlg.btnDeleteNoProxy, 10},
    };
    for (const auto& c : cases) {
        sink_.Clear();
        c.button->click();
        EXPECT_EQ(Texts(), std::vector<std::string>{ErrorText(c.message)});
    }
    // A refusal for a missing selection opens no child dialog.
    EXPECT_EQ(dialogsShown_, 0);
}

TEST_F(ConfigDialogTest, DeleteAsksAndRemovesOnYes) {
    dlg.LoadItems(ItemsOf(FullRows()));
    Select(dlg.lstStartURLs, {0});
    // No leaves the list with both rows.
    sink_.ScriptAnswers({MsgResult::No});
    dlg.btnDeleteStart->click();
    EXPECT_EQ(Texts(), std::vector<std::string>{"Are you sure you want to delete this item"});
    EXPECT_EQ(dlg.lstStartURLs->count(), 2);

    // Yes removes the selected row 0, leaving the entry with credentials.
    sink_.ScriptAnswers({MsgResult::Yes});
    dlg.btnDeleteStart->click();
    EXPECT_EQ(Entries(dlg.lstStartURLs),
              std::vector<std::string>{"http://www.example.com/private/\tme\tcGFzcw==\r\n"});

    // The no-proxy list deletes the same way; only "intranet" remains.
    Select(dlg.lstNoProxyHost, {1});
    sink_.ScriptAnswers({MsgResult::Yes});
    dlg.btnDeleteNoProxy->click();
    EXPECT_EQ(Entries(dlg.lstNoProxyHost), std::vector<std::string>{"intranet"});
}

TEST_F(ConfigDialogTest, SkipListTakesWildcardURLsWithoutCredentials) {
    // The Skip editor allows wildcards, says so in its label and hides the ID and password fields.
    script_ = {[](QDialog& d) {
                   auto& e = dynamic_cast<TfrmEnterURL&>(d);
                   EXPECT_TRUE(e.AllowWildcards);
                   EXPECT_FALSE(e.RequireIDPW);
                   EXPECT_EQ(e.Label1->text(), "Enter URL: Wildcard characters (* or ?) are allowed");
                   EXPECT_TRUE(e.edtID->isHidden());
                   EXPECT_TRUE(e.edtPW->isHidden());
                   EnterURL("http://*.example.com/cgi-bin/*")(d);
               },
               EnterURL("http://*.example.com/cgi-bin/*"), EnterURL("http://a**b/"),
               [](QDialog& d) { dynamic_cast<TfrmEnterURL&>(d).btnCancel->click(); }};
    dlg.btnNewSkip->click();
    dlg.btnNewSkip->click();
    dlg.btnNewSkip->click(); // refused by the dialog, then cancelled by the next step
    EXPECT_EQ(Entries(dlg.lstSkipURLs), std::vector<std::string>{"http://*.example.com/cgi-bin/*"});
    EXPECT_EQ(Texts(), (std::vector<std::string>{ErrorText(28), ErrorText(27)}));

    // Editing replaces the only entry with a bare pattern.
    Select(dlg.lstSkipURLs, {0});
    script_ = {[](QDialog& d) {
        auto& e = dynamic_cast<TfrmEnterURL&>(d);
        EXPECT_EQ(e.edtURL->text(), "http://*.example.com/cgi-bin/*");
        e.edtURL->setText("*.gif");
        e.btnOK->click();
    }};
    dlg.btnEditSkip->click();
    EXPECT_EQ(Entries(dlg.lstSkipURLs), std::vector<std::string>{"*.gif"});
}

TEST_F(ConfigDialogTest, IDPWListRequiresBoth) {
    // The ID/PW editor requires both. An empty password is refused inside it, and the step then
    // cancels, so nothing is added.
    script_ = {[](QDialog& d) {
                   auto& e = dynamic_cast<TfrmEnterURL&>(d);
                   EXPECT_TRUE(e.RequireIDPW);
                   EXPECT_FALSE(e.edtPW->isHidden());
                   EnterURL("http://secure.example.com/", "user", "")(d);
                   e.btnCancel->click();
               },
               EnterURL("http://secure.example.com/", "user", "secret")};
    dlg.btnNewIDPW->click();
    EXPECT_EQ(dlg.lstIDPWURLs->count(), 0);
    EXPECT_EQ(Texts(), std::vector<std::string>{ErrorText(26)});
    dlg.btnNewIDPW->click();
    EXPECT_EQ(Entries(dlg.lstIDPWURLs),
              std::vector<std::string>{"http://secure.example.com/\tuser\tc2VjcmV0\r\n"});
}

TEST_F(ConfigDialogTest, NoProxyListHasNoDuplicateCheck) {
    // The proxy must be on, or the no-proxy buttons are disabled and click() does nothing.
    dlg.chkUseProxy->setChecked(true);
    // The first host is stored with its blanks removed, also around the colon, so the second step
    // is the very same entry and is still accepted.
    script_ = {EnterHost(" intranet : 8080 "), EnterHost("intranet:8080"), EnterHost("*.local")};
    for (int i = 0; i < 3; ++i)
        dlg.btnNewNoProxy->click();
    EXPECT_EQ(Entries(dlg.lstNoProxyHost),
              (std::vector<std::string>{"intranet:8080", "intranet:8080", "*.local"}));

    // Editing the second of two equal entries changes only that one.
    Select(dlg.lstNoProxyHost, {1});
    script_ = {[](QDialog& d) {
        auto& e = dynamic_cast<TfrmNoProxy&>(d);
        EXPECT_EQ(e.edtNoProxy->text(), "intranet:8080");
        e.edtNoProxy->setText("intranet");
        e.btnOK->click();
    }};
    dlg.btnEditNoProxy->click();
    EXPECT_EQ(Entries(dlg.lstNoProxyHost),
              (std::vector<std::string>{"intranet:8080", "intranet", "*.local"}));
    EXPECT_TRUE(Texts().empty());
}

// --- Browse ----------------------------------------------------------------------------------------

TEST_F(ConfigDialogTest, BrowseSetsTheReportsSettingEvenWhenCancelled) {
    // The folder must exist for the chooser to start in it.
    fs::create_directory(temp_ / "sub");
    dlg.edtReportDir->setText(ToQ(temp_ / "sub"));
    // The chooser opens on the field's folder. Even when it is cancelled, the global ReportsDir is
    // set to that folder.
    script_ = {[&](QDialog& d) {
        auto& r = dynamic_cast<TfrmReportsDir&>(d);
        EXPECT_EQ(r.Directory(), temp_ / "sub");
        r.btnCancel->click();
    }};
    dlg.btnBrowse->click();
    EXPECT_EQ(Globals().ReportsDir, temp_ / "sub");
    EXPECT_EQ(ToStd(dlg.edtReportDir->text()), temp_ / "sub");

    // OK in the chooser puts its folder into both the field and the global setting.
    script_ = {[&](QDialog& d) {
        auto& r = dynamic_cast<TfrmReportsDir&>(d);
        r.SetDirectory(temp_ / "Reports");
        r.btnOK->click();
    }};
    dlg.btnBrowse->click();
    EXPECT_EQ(ToStd(dlg.edtReportDir->text()), temp_ / "Reports");
    EXPECT_EQ(Globals().ReportsDir, temp_ / "Reports");
}

// The folder is the one Browse chose, to the letter: a name may end in a blank, and the
// folder of the name without it is another folder, or none.
TEST_F(ConfigDialogTest, AReportFolderWhoseNameEndsInABlankIsKept) {
    // Runs twice. The chosen folder is already there in the second pass, and create_directory
    // returns false without throwing for an existing folder.
    for (const bool plainTwinToo : {false, true}) {
        SCOPED_TRACE(plainTwinToo ? "with a folder of the name without the blank" : "alone");
        const std::string chosen = temp_ / "Site reports ";
        fs::create_directory(chosen);
        // The twin without the trailing blank exists only in the second pass, to show that it is
        // not picked instead.
        if (plainTwinToo) fs::create_directory(temp_ / "Site reports");
        dlg.LoadItems(ItemsOf(FullRows()));
        dlg.edtReportDir->setText(ToQ(chosen));
        dlg.btnOK->click();
        // OK trims other fields but must not trim the folder, or the blank-ended name would point
        // to the twin or to nothing.
        EXPECT_TRUE(Texts().empty()) << Texts().front();
        ASSERT_EQ(dlg.result(), QDialog::Accepted);
        std::string stored;
        ASSERT_TRUE(dlg.Items().Find("ReportsDir", stored));
        // The stored row keeps the trailing blank.
        EXPECT_EQ(stored, chosen);
    }
}

} // namespace
} // namespace ot::ui
