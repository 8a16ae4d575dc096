// Configuration storage on a real test database file: every setting round-trips through the
// Config rows, a new configuration replaces the old one whole or not at all, and the State,
// Exclude and user-ID rows of a stopped run come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include "engine/dbconfigmodule.h"
#include "engine/dbprocessmodule.h"
#include "engine/tests/testdb_fixture.h"
#include "tests/support/loopback_server.h"

using namespace ot;

namespace {

class ConfigStorageTest : public ::testing::Test {
protected:
    void SetUp() override { file.MakeTestTables(); }

    // Every setting away from its default; the proxy on and the own request format, so that
    // every key is stored.
    static void FillEverything(TCFGDataModule& c) {
        c.StartURLs = {"http://h/", "http://g/x/\tid\tcHc=\r\n"};
        c.TestType = TestTypeKind::Home;
        c.SkipURLs = {"http://h/x/*", "http://h/cgi-bin/"};
        c.IDPWURLs = {"http://h/private/\tuser\tc2VjcmV0\r\n"};
        c.MaxConnections = 7;
        c.MaxWaitConnect = 11;
        c.MaxWaitResponse = 12;
        c.MaxTries = 5;
        c.SelectAbsolute = c.SelectRelative = c.SelectIgnoreEmpty = true;
        c.UseProxy = true;
        c.ProxyHost = "proxy.example";
        c.ProxyPort = "3128";
        c.ProxyID = "pid";
        c.ProxyPW = "ppw";
        c.ProxyNo = {"intra", "*.lan"};
        c.RequestFormat = RequestFormatKind::OwnAgent;
        c.EmailHeader = "me@example.com";
        c.Anonymous = true;
        c.NoSpeedLimit = false;
        c.SpeedLimit = "60";
        c.IgnoreRobots = true;
        c.Title = "Site check";
        c.HTMLReports = false;
        c.PrintedReports = true;
        c.ReportsDir = "/tmp/reports";
        c.MultipleReports = true;
        c.SortBy = SortByKind::Reference;
        c.Groups = GroupsKind::Together;
        c.NoCant = c.NoSkippedConfig = c.NoSkippedRobots = c.NoBadHTML = true;
    }
    std::vector<ConfigItems::Item> Stored() {
        ConfigItems items;
        for (const std::string& row : file.Rows("Config")) {
            const size_t bar = row.find('|');
            items.Add(row.substr(0, bar), row.substr(bar + 1));
        }
        return items.Items();
    }

    TestDatabaseFile file;
    ShownMessages shown;
};

TEST_F(ConfigStorageTest, EverySettingRoundTripsThroughTheFile) {
    TCFGDataModule full;
    FillEverything(full);
    TCFGDataModule other; // proxy off, a browser request format, no speed limit, empty lists
    other.RequestFormat = RequestFormatKind::IE;
    other.NoSpeedLimit = true;
    other.SortBy = SortByKind::Result;
    for (TCFGDataModule* config : {&full, &other}) {
        ASSERT_TRUE(TDBConfigModule().CreateNewConfig(*config));
        file.Reopen();
        EXPECT_EQ(Stored(), ConfigToItems(*config).Items()) << "the rows in their stored order";
        TCFGDataModule loaded;
        ASSERT_TRUE(TDBConfigModule().LoadExistingConfig(loaded));
        EXPECT_EQ(ConfigToItems(loaded).Items(), ConfigToItems(*config).Items());
        EXPECT_TRUE(loaded.CompareConfig(*config));
    }
    EXPECT_TRUE(shown.Texts().empty());
}

TEST_F(ConfigStorageTest, NewConfigurationIsWrittenWholeOrNotAtAll) {
    TCFGDataModule saved;
    FillEverything(saved);
    ASSERT_TRUE(TDBConfigModule().CreateNewConfig(saved));
    const auto before = Stored();

    // A value longer than the field is refused before anything is written.
    TCFGDataModule tooLong;
    tooLong.StartURLs = {"http://h/" + std::string(250, 'p')};
    EXPECT_FALSE(TDBConfigModule().CreateNewConfig(tooLong));
    ASSERT_EQ(shown.Texts().size(), 1u);
    EXPECT_NE(shown.Texts()[0].find("in function CreateNewConfig"), std::string::npos);
    EXPECT_NE(shown.Texts()[0].find(
                  "The value of the \"StartURL1\" setting is too long to be stored (more than 255 bytes)!"),
              std::string::npos);
    EXPECT_EQ(Stored(), before);

    // A failure part-way (a key written twice) rolls the old rows back.
    ConfigItems broken = ConfigToItems(tooLong);
    broken.Add("Title", "again");
    shown.sink.Clear();
    EXPECT_FALSE(TDBConfigModule().CreateNewConfig(broken));
    EXPECT_EQ(shown.Texts().size(), 1u);
    file.Reopen();
    EXPECT_EQ(Stored(), before);
    TCFGDataModule loaded;
    EXPECT_TRUE(TDBConfigModule().LoadExistingConfig(loaded));
    EXPECT_TRUE(loaded.CompareConfig(saved));
}

TEST_F(ConfigStorageTest, LoadingAMissingOrMalformedRowIsReported) {
    TCFGDataModule saved;
    ASSERT_TRUE(TDBConfigModule().CreateNewConfig(saved));
    auto config = file.Table("Config");
    config->SetIndexName("Primary");
    config->Open();
    ASSERT_TRUE(config->FindKey({"MaxTries"}));
    config->Edit();
    config->FieldByName("ItemValue").SetAsString("abc");
    config->Post();
    ASSERT_TRUE(config->FindKey({"TestType"}));
    config->Delete();
    config->Close();

    TCFGDataModule loaded;
    EXPECT_FALSE(TDBConfigModule().LoadExistingConfig(loaded));
    ASSERT_EQ(shown.Texts().size(), 1u);
    EXPECT_NE(shown.Texts()[0].find("in function LoadExistingConfig"), std::string::npos);
    EXPECT_NE(shown.Texts()[0].find("The Config table is missing the \"TestType\" record!"),
              std::string::npos);

    config->Open();
    config->Append();
    config->FieldByName("ItemKey").SetAsString("TestType");
    config->FieldByName("ItemValue").SetAsString("Normal");
    config->Post();
    config->Close();
    EXPECT_FALSE(TDBConfigModule().LoadExistingConfig(loaded));
    ASSERT_EQ(shown.Texts().size(), 2u);
    EXPECT_NE(shown.Texts()[1].find("'abc' is not a valid integer value"), std::string::npos)
        << shown.Texts()[1];
}

TEST_F(ConfigStorageTest, StateRow) {
    TDBConfigModule module;
    EXPECT_EQ(module.CheckExistingState(), "New");
    ASSERT_TRUE(module.UpdateState("Changed"));
    EXPECT_EQ(module.CheckExistingState(), "Changed");

    // "New" puts back the time rows that are missing.
    auto stats = file.Table("Stats");
    stats->SetIndexName("Primary");
    stats->Open();
    for (const char* key : {"Start", "Elapsed"}) {
        ASSERT_TRUE(stats->FindKey({key}));
        stats->Delete();
    }
    ASSERT_TRUE(stats->FindKey({"Stop"}));
    stats->Edit();
    stats->FieldByName("ItemValue").SetAsString("yesterday");
    stats->Post();
    stats->Close();
    ASSERT_TRUE(module.UpdateState("New"));
    auto rows = file.Rows("Stats");
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"Elapsed|0:0:0", "Start|", "State|New", "Stop|"}));

    // A State row without a value, as another tool may leave it, is refused with a word:
    // the window gives up on an empty state.
    for (const char* value : std::initializer_list<const char*>{"", nullptr}) {
        stats->Open();
        ASSERT_TRUE(stats->FindKey({"State"}));
        stats->Edit();
        if (value)
            stats->FieldByName("ItemValue").SetAsString(value);
        else
            stats->FieldByName("ItemValue").Clear();
        stats->Post();
        stats->Close();
        EXPECT_EQ(module.CheckExistingState(), "");
        ASSERT_EQ(shown.Texts().size(), 1u);
        EXPECT_NE(
            shown.Texts()[0].find(
                "Problem with database format\r\nThe \"State\" record of the Stats table holds no value!"),
            std::string::npos)
            << shown.Texts()[0];
        shown.sink.Clear();
    }

    file.Table("Stats")->EmptyTable();
    EXPECT_EQ(module.CheckExistingState(), "");
    ASSERT_EQ(shown.Texts().size(), 1u);
    EXPECT_NE(
        shown.Texts()[0].find("Problem with database format\r\nStats table is missing the \"State\" record!"),
        std::string::npos);
}

TEST_F(ConfigStorageTest, ExclusionsOfAStoppedRunComeBackOnce) {
    TDBProcessModule run;
    const Exclusion robots{"http://", "www.example.com", "", "", "/private/", false, true};
    const Exclusion byAddress{"http://", "", "127.0.0.1", "8080", "/cgi-bin/", false, true};
    const Exclusion wildcard{"", "", "", "", "http://*.example.com/*", true, false};
    const std::string longPath = "/" + std::string(600, 'd') + "/";
    const Exclusion deep{"http://", "www.example.com", "", "", longPath, false, true};
    // A rule an earlier version recorded as the robots.txt wrote it comes back as the
    // request target it names, the form links are matched in.
    const Exclusion raw{"http://", "www.example.com", "", "", "/caf\xC3\xA9 x/", false, true};
    Exclusion encoded = raw;
    encoded.Path = "/caf%C3%A9%20x/";
    for (const Exclusion& e : {robots, byAddress, wildcard, deep, robots, raw})
        ASSERT_TRUE(run.InsertIntoExclude(e));
    run.CloseAndFree();
    EXPECT_EQ(file.Rows("Exclude").size(), 5u);

    TCFGDataModule config;
    config.AddExclusion(wildcard); // configured already
    TDBConfigModule module;
    ASSERT_TRUE(module.LoadAddedExcludes(config));
    ASSERT_TRUE(module.LoadAddedExcludes(config)); // a second load adds nothing
    EXPECT_EQ(*config.Exclusions(), (std::vector<Exclusion>{wildcard, robots, byAddress, deep, encoded}));
    EXPECT_TRUE(shown.Texts().empty());
}

// A stopped run that read a robots.txt of tens of thousands of rules is continued without a
// wait: each recorded rule is not looked for in, and copied with, all the rules before it.
TEST_F(ConfigStorageTest, ManyRecordedExclusionsComeBackInOnePass) {
    testsupport::Watchdog watchdog{120000, "many recorded exclusions"};
    constexpr int kRules = 20000;
    TDBProcessModule run;
    for (int i = 0; i < kRules; ++i)
        ASSERT_TRUE(run.InsertIntoExclude(
            {"http://", "www.example.com", "", "", "/p" + std::to_string(i) + "/", false, true}));
    run.CloseAndFree();

    TCFGDataModule config;
    TDBConfigModule module;
    ASSERT_TRUE(module.LoadAddedExcludes(config));
    ASSERT_TRUE(module.LoadAddedExcludes(config)); // a second load adds nothing
    const auto loaded = config.Exclusions();
    ASSERT_EQ(loaded->size(), size_t(kRules));
    std::vector<std::string> paths;
    for (const Exclusion& e : *loaded)
        paths.push_back(e.Path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
}

// The user IDs a stopped run recorded on its URLs rows come back once per location, with
// the folders joined and their Basic credential made.
TEST_F(ConfigStorageTest, RecordedUserIDsComeBackOncePerLocation) {
    TDBProcessModule run;
    auto record = [&](const std::string& url, const std::string& host, const std::string& ip,
                      const std::string& user) {
        int32_t link = 0;
        bool added = false;
        ASSERT_TRUE(run.UpdateRawURL(url, link, added));
        URLRecord rec;
        ASSERT_TRUE(run.GetURLRecord(0, link, rec));
        rec.Service = "HTTP://";
        rec.Host = host;
        rec.IP = ip;
        rec.Port = ":80";
        rec.Path1 = "/a/";
        rec.Path2 = "b/";
        rec.UserID = user;
        rec.PW = user.empty() ? "" : "pw";
        ASSERT_TRUE(run.UpdateURLRecord(rec));
    };
    record("http://Site.Test/a/b/1.htm", "Site.Test", "", "me");
    record("http://site.test/a/b/2.htm", "site.test", "", "me"); // the same location again
    record("http://10.0.0.1/a/b/", "", "10.0.0.1", "you");
    record("http://site.test/a/b/3.htm", "site.test", "", ""); // no user ID
    run.CloseAndFree();

    TCFGDataModule config;
    TDBConfigModule module;
    ASSERT_TRUE(module.LoadAddedIDPW(config));
    ASSERT_TRUE(module.LoadAddedIDPW(config)); // a second load adds nothing
    ASSERT_EQ(config.Credentials.size(), 2u);
    const CredentialEntry* named = nullptr;
    const CredentialEntry* addressed = nullptr;
    for (const CredentialEntry& c : config.Credentials)
        (c.IP.empty() ? named : addressed) = &c;
    ASSERT_TRUE(named && addressed);
    EXPECT_EQ(named->Service, "http://");
    EXPECT_EQ(named->Host, "site.test");
    EXPECT_EQ(named->Path, "/a/b/");
    EXPECT_EQ(named->UserID, "me");
    EXPECT_EQ(named->Base64, MakeBasicCredential("me", "pw"));
    EXPECT_EQ(addressed->Host, "") << "the stored blank host of an address";
    EXPECT_EQ(addressed->IP, "10.0.0.1");
    EXPECT_EQ(addressed->UserID, "you");
    EXPECT_TRUE(shown.Texts().empty());
}

} // namespace
