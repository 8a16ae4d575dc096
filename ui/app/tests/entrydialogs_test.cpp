#include "ui/app/entrydialogs.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "engine/resultcodes.h"
#include "ui/app/tests/dialog_fixtures.h"

namespace ot::ui {
namespace {

namespace fs = std::filesystem;
using dialog_testing::DialogTest;
using dialog_testing::ErrorText;

// --- URL entry -----------------------------------------------------------------------------

struct UrlCase {
    const char* name;
    std::string url, id, pw;
    bool wildcards, requireIDPW;
    std::string message;  // expected box text; empty = accepted without a box
    std::string finalURL; // the URL edit afterwards
};
void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << c.name;
}

class EnterURLTest : public DialogTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(EnterURLTest, ChecksAndRewritesTheURL) {
    const UrlCase& c = GetParam();
    TfrmEnterURL dialog;
    dialog.AllowWildcards = c.wildcards;
    dialog.RequireIDPW = c.requireIDPW;
    dialog.edtURL->setText(ToQ(c.url));
    dialog.edtID->setText(ToQ(c.id));
    dialog.edtPW->setText(ToQ(c.pw));
    dialog.btnOK->click();

    if (c.message.empty()) {
        EXPECT_TRUE(Texts().empty()) << Texts().front();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    } else {
        EXPECT_EQ(Texts(), std::vector<std::string>{c.message});
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
    EXPECT_EQ(ToStd(dialog.edtURL->text()), c.finalURL);
}

const std::string kLong(230, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, EnterURLTest,
    ::testing::Values(UrlCase{"CapitalsRewritten", " HTTP://WWW.Example.COM/Dir/Index.html ", "", "", false,
                              false, "", "http://www.example.com/Dir/Index.html"},
                      UrlCase{"UserInfoKept", "http://user:secret@host.example.com:81/a/b.html?q#n", "", "",
                              false, false, "", "http://user:secret@host.example.com:81/a/b.html?q#n"},
                      UrlCase{"WithCredentials", "http://h.example.com/", " me ", " pw ", false, true, "",
                              "http://h.example.com/"},
                      UrlCase{"RequiredIDBeforeEmptyURL", "", "", "pw", false, true, ErrorText(26), ""},
                      UrlCase{"RequiredPassword", "http://h.example.com/", "me", "", false, true,
                              ErrorText(26), "http://h.example.com/"},
                      UrlCase{"Empty", "   ", "", "", false, false, ErrorText(6), ""},
                      UrlCase{"FtpRefused", "ftp://files.example.com/x", "", "", false, false,
                              ResultCodeText(ueFtp), "ftp://files.example.com/x"},
                      UrlCase{"HttpsRefused", "https://h.example.com/", "", "", false, false,
                              ResultCodeText(ueHttps), "https://h.example.com/"},
                      UrlCase{"BadPortKeepsHost", "http://h.example.com:8o/x", "", "", false, false,
                              ResultCodeText(uePortNotNumeric), "http://h.example.com:8o/x"},
                      UrlCase{"PortAbove65535", "http://h.example.com:65536/x", "", "", false, false,
                              ResultCodeText(uePortNotNumeric), "http://h.example.com:65536/x"},
                      UrlCase{"IDWithoutPassword", "http://h.example.com/", "me", "", false, false,
                              ErrorText(7), "http://h.example.com/"},
                      UrlCase{"PasswordWithoutID", "http://h.example.com/", "", "pw", false, false,
                              ErrorText(8), "http://h.example.com/"},
                      UrlCase{"WildcardHost", "http://*.example.com/*", "", "", true, false, "",
                              "http://*.example.com/*"},
                      UrlCase{"WildcardPair", "http://a**b.example.com/", "", "", true, false, ErrorText(27),
                              "http://a**b.example.com/"},
                      UrlCase{"WildcardNoScheme", "*.gif", "", "", true, false, "", "*.gif"},
                      UrlCase{"WildcardHttpsAccepted", "HTTPS://h.example.com/x", "", "", true, false, "",
                              "https://h.example.com/x"},
                      UrlCase{"WildcardBadUserInfoKept", "http://user@h.example.com/*", "", "", true, false,
                              "", "http://user@h.example.com/*"},
                      // Text pasted from a table or over several lines.
                      UrlCase{"TabInURL", "http://h.example.com/a.htm\tHome page", "", "", false, false,
                              kEntryControlText, "http://h.example.com/a.htm\tHome page"},
                      UrlCase{"LineBreakInURL", "http://h.example.com/a\r\nb", "", "", false, false,
                              kEntryControlText, "http://h.example.com/a\r\nb"},
                      UrlCase{"TabInID", "http://h.example.com/", "me\tyou", "pw", false, true,
                              kEntryControlText, "http://h.example.com/"},
                      UrlCase{"TabInWildcardURL", "http://*.example.com/\tx", "", "", true, false,
                              kEntryControlText, "http://*.example.com/\tx"},
                      UrlCase{"TabInPasswordKept", "http://h.example.com/", "me", "p\tw", false, true, "",
                              "http://h.example.com/"},
                      UrlCase{"TooLongToStore", "http://h.example.com/" + kLong, "me", "pw", false, false,
                              kEntryTooLongText, "http://h.example.com/" + kLong},
                      // Pasted past a row's length: refused whole, never cut to a shorter URL.
                      UrlCase{"PastedURLLongerThanARow", "http://h.example.com/" + kLong + kLong, "", "",
                              false, false, kEntryTooLongText, "http://h.example.com/" + kLong + kLong},
                      UrlCase{"PastedSkipURLLongerThanARow", "http://*.example.com/" + kLong + kLong, "", "",
                              true, false, kEntryTooLongText, "http://*.example.com/" + kLong + kLong}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

TEST_F(DialogTest, EntryWindowsShowAtLeastAtTheirDesignSize) {
    TfrmEnterURL url;
    url.show();
    EXPECT_EQ(url.windowTitle(), "OrbisTarnel Link Test - URL Entry or Edit");
    EXPECT_GE(url.width(), 547);
    EXPECT_EQ(url.minimumSize(), url.maximumSize());
    EXPECT_EQ(url.edtPW->echoMode(), QLineEdit::Password);

    TfrmEnterURL skip;
    skip.HideIDPW();
    skip.show();
    EXPECT_TRUE(skip.edtID->isHidden());
    EXPECT_TRUE(skip.edtPW->isHidden());
    EXPECT_LT(skip.width(), url.width());

    TfrmNoProxy noProxy;
    noProxy.show();
    EXPECT_EQ(noProxy.windowTitle(), "OrbisTarnel Link Test - No Proxy Host Entry or Edit");
    EXPECT_GE(noProxy.width(), 369);

    TfrmReportsDir dir;
    dir.show();
    EXPECT_EQ(dir.windowTitle(), "OrbisTarnel Link Test - Report Directory Selection");
    EXPECT_NE(dir.minimumSize(), dir.maximumSize()); // resizable
    EXPECT_TRUE(dir.edtDirPath->isReadOnly());
}

TEST(ReassembleURL, GivesTheSamePartsBack) {
    const TobURLParse parser;
    for (const char* url :
         {"http://u:p@h.example.com:8080/a/b/c.html?x=1#top", "http://10.1.2.3/", "http://h/a b/c d.htm"}) {
        ParsedURL first, second;
        const int32_t rc = parser.CheckScheme(url, first);
        const std::string again = ReassembleURL(first);
        EXPECT_EQ(parser.CheckScheme(again, second), rc) << url;
        EXPECT_EQ(ReassembleURL(second), again) << url;
        EXPECT_EQ(second.UserID, first.UserID);
        EXPECT_EQ(second.PW, first.PW);
    }
}

TEST(CredentialListEntry, PasswordInBase64AndBack) {
    EXPECT_EQ(CredentialListEntry("http://h/", "", ""), "http://h/");
    const std::string entry = CredentialListEntry("http://h/", "u", "pass");
    EXPECT_EQ(entry, "http://h/\tu\tcGFzcw==\r\n");
    const CredentialParts parts = SplitCredentialListEntry(entry);
    EXPECT_EQ(parts.url, "http://h/");
    EXPECT_EQ(parts.userID, "u");
    EXPECT_EQ(parts.pw, "pass");
    const CredentialParts plain = SplitCredentialListEntry("http://h/x");
    EXPECT_EQ(plain.url, "http://h/x");
    EXPECT_EQ(plain.userID, "");
    EXPECT_EQ(plain.pw, "");
}

// --- No-proxy host -------------------------------------------------------------------------

struct NoProxyCase {
    const char* name;
    std::string text;
    std::string message; // empty = accepted
    std::string host, port;
};
void PrintTo(const NoProxyCase& c, std::ostream* os) {
    *os << c.name;
}

class NoProxyTest : public DialogTest, public ::testing::WithParamInterface<NoProxyCase> {};

TEST_P(NoProxyTest, SplitsAndChecksTheHost) {
    const NoProxyCase& c = GetParam();
    TfrmNoProxy dialog;
    dialog.edtNoProxy->setText(ToQ(c.text));
    dialog.btnOK->click();
    if (c.message.empty()) {
        EXPECT_TRUE(Texts().empty());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.Host(), c.host);
        EXPECT_EQ(dialog.Port(), c.port);
    } else {
        EXPECT_EQ(Texts(), std::vector<std::string>{c.message});
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoProxyTest,
    ::testing::Values(NoProxyCase{"HostAndPortTrimmed", " intranet : 8080 ", "", "intranet", "8080"},
                      NoProxyCase{"WildcardHost", "*.example.com", "", "*.example.com", ""},
                      NoProxyCase{"IPAndPort", "10.0.0.1:81", "", "10.0.0.1", "81"},
                      NoProxyCase{"NoHost", ":80", ErrorText(18), "", ""},
                      NoProxyCase{"WildcardPair", "a**b:80", ErrorText(16), "", ""},
                      NoProxyCase{"BadCharacter", "a_b", ErrorText(12), "", ""},
                      NoProxyCase{"ThreeGroups", "1.2.3", ErrorText(14), "", ""},
                      NoProxyCase{"GroupAbove255", "1.2.3.256", ErrorText(15), "", ""},
                      NoProxyCase{"PortNotNumeric", "host:8o", ErrorText(17), "", ""},
                      NoProxyCase{"PortAbove65535", "host:65536", ErrorText(17), "", ""},
                      NoProxyCase{"PortHuge", "host:99999999999999999999", ErrorText(17), "", ""},
                      NoProxyCase{"Port65535", "host:0065535", "", "host", "0065535"},
                      NoProxyCase{"HostLongerThanARow", std::string(300, 'a'), ErrorText(11), "", ""}),
    [](const ::testing::TestParamInfo<NoProxyCase>& info) { return std::string(info.param.name); });

TEST_F(DialogTest, EnterInAFieldPressesOk) {
    TfrmNoProxy noProxy;
    noProxy.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&noProxy));
    noProxy.edtNoProxy->setText("intranet:81");
    noProxy.edtNoProxy->setFocus();
    QTest::keyClick(noProxy.edtNoProxy, Qt::Key_Return);
    EXPECT_EQ(noProxy.result(), QDialog::Accepted);

    TfrmEnterURL url;
    url.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&url));
    url.edtURL->setText("http://www.example.com/");
    url.edtID->setFocus();
    QTest::keyClick(url.edtID, Qt::Key_Enter);
    EXPECT_EQ(url.result(), QDialog::Accepted);
    EXPECT_TRUE(Texts().empty());
}

TEST_F(DialogTest, NoProxyEmptyEntryStaysOpenSilently) {
    TfrmNoProxy dialog;
    dialog.edtNoProxy->setText("   ");
    dialog.btnOK->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(dialog.edtNoProxy->text(), "");
}

// --- Report folder -------------------------------------------------------------------------

class ReportsDirTest : public DialogTest {
protected:
    ReportsDirTest() {
        fs::create_directory(temp_ / "sub");
        std::ofstream(temp_ / "file.txt") << "x";
        ModifyGlobals([&](GlobalSettings& g) { g.ReportsDir = temp_.Path(); });
    }

    static std::vector<std::string> Items(const QListWidget* list) {
        std::vector<std::string> items;
        for (int r = 0; r < list->count(); ++r)
            items.push_back(ToStd(list->item(r)->text().trimmed()));
        return items;
    }
};

TEST_F(ReportsDirTest, ShowsTheSettingsFolderItsSubfoldersAndFiles) {
    TfrmReportsDir dialog;
    EXPECT_EQ(ToStd(dialog.edtDirPath->text()), temp_.Path());
    EXPECT_EQ(Items(dialog.lstFile), std::vector<std::string>{"file.txt"});
    const auto dirs = Items(dialog.lstDirectory);
    ASSERT_GE(dirs.size(), 2u);
    EXPECT_EQ(dirs.front(), "/");
    EXPECT_EQ(dirs.back(), "sub");

    // Opening the subfolder moves the list there.
    dialog.lstDirectory->itemActivated(dialog.lstDirectory->item(dialog.lstDirectory->count() - 1));
    EXPECT_EQ(ToStd(dialog.edtDirPath->text()), temp_ / "sub");
    EXPECT_TRUE(Items(dialog.lstFile).empty());
}

TEST_F(ReportsDirTest, MissingFolderShowsItsNearestParent) {
    ModifyGlobals([&](GlobalSettings& g) { g.ReportsDir = temp_ / "gone/deeper"; });
    TfrmReportsDir dialog;
    EXPECT_EQ(dialog.Directory(), temp_.Path());
}

TEST_F(ReportsDirTest, CreateRefusesReservedCharactersAndMakesTheFolder) {
    TfrmReportsDir dialog;
    dialog.edtNewDir->setText("a?b");
    dialog.btnCreate->click();
    EXPECT_EQ(Texts(), std::vector<std::string>{ErrorText(1)});
    EXPECT_EQ(ErrorText(1), "A directory name cannot contain\r\nany of the following characters:\r\n         "
                            " \\ / : * ? \" < > |");
    EXPECT_FALSE(fs::exists(temp_ / "a?b"));

    sink_.Clear();
    dialog.edtNewDir->setText("  Reports2  ");
    dialog.btnCreate->click();
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(dialog.edtNewDir->text(), "Reports2");
    EXPECT_TRUE(fs::is_directory(temp_ / "Reports2"));
    EXPECT_EQ(ToStd(dialog.edtDirPath->text()), temp_ / "Reports2");

    // The same name again inside the new folder works; an existing one does not.
    dialog.SetDirectory(temp_.Path());
    dialog.btnCreate->click();
    EXPECT_EQ(Texts(), std::vector<std::string>{ErrorText(2)});
}

// Enter after a new folder's name creates it and stays open; the next Enter presses OK.
TEST_F(ReportsDirTest, EnterInTheNewFolderFieldCreatesTheFolder) {
    TfrmReportsDir dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    dialog.edtNewDir->setFocus();
    QTest::keyClicks(dialog.edtNewDir, "Reports");
    QTest::keyClick(dialog.edtNewDir, Qt::Key_Return);
    EXPECT_TRUE(fs::is_directory(temp_ / "Reports"));
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.Directory(), temp_ / "Reports");
    EXPECT_EQ(Globals().ReportsDir, temp_.Path());

    QTest::keyClick(dialog.edtNewDir, Qt::Key_Enter);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(Globals().ReportsDir, temp_ / "Reports");
    EXPECT_FALSE(fs::exists(temp_ / "Reports/Reports"));
    EXPECT_TRUE(Texts().empty());
}

TEST_F(ReportsDirTest, OkWritesTheSettingCancelLeavesIt) {
    {
        TfrmReportsDir dialog;
        dialog.SetDirectory(temp_ / "sub");
        dialog.btnCancel->click();
        EXPECT_EQ(Globals().ReportsDir, temp_.Path());
    }
    TfrmReportsDir dialog;
    dialog.SetDirectory(temp_ / "sub");
    dialog.btnOK->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(Globals().ReportsDir, temp_ / "sub");
}

TEST_F(ReportsDirTest, FolderTooLongToStoreIsRefused) {
    fs::path deep = temp_.Path();
    while (deep.string().size() <= kMaxStoredValue)
        deep /= std::string(60, 'd');
    fs::create_directories(deep);
    TfrmReportsDir dialog;
    dialog.SetDirectory(deep.string());
    ASSERT_EQ(dialog.Directory(), deep.string());
    dialog.btnOK->click();
    EXPECT_EQ(Texts(), std::vector<std::string>{kEntryTooLongText});
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(Globals().ReportsDir, temp_.Path());
}

} // namespace
} // namespace ot::ui
