#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/msgs.h"
#include "engine/tests/support/memtestdatabase.h"
#include "platform/kernel/exception.h"
#include "tests/support/tempfolder.h"

using namespace ot;

namespace {

class MemoryDatabaseTest : public ::testing::Test {
protected:
    MemoryDatabaseTest() : sink_(&messages) {}

    std::string Create(const std::string& name) {
        const std::string path = folder + "/" + name;
        db.CreateDatabase(path);
        EXPECT_TRUE(db.CreateTables());
        return path;
    }

    // A tested page with one reference of each given result, recorded as a run does.
    void AddReference(int32_t page, const std::string& url, int32_t type, const std::string& code,
                      bool markTested = true) {
        MemoryTestStore& store = *db.Store();
        int32_t link = 0, count = 0;
        bool added = false, tested = false, doTest = false;
        ASSERT_TRUE(store.UpdateRawURL(url, link, added));
        URLRecord rec;
        ASSERT_TRUE(store.GetURLRecord(page, link, rec));
        rec.ResultType = type;
        rec.ResultCode = code;
        rec.ResultMsg = "message " + code;
        ASSERT_TRUE(store.UpdateURLRecord(rec));
        ASSERT_TRUE(store.UpdateSiteTable(page, "<A HREF", url, link, "", false, count, tested, doTest));
        SiteRecord site;
        site.RecNumber = int32_t(store.SiteRows().size());
        if (markTested) {
            ASSERT_TRUE(store.SiteRecTested(site));
        }
    }

    ot::testsupport::TempFolder own{"ot_memdb_"};
    std::string folder = own.Path();
    RecordingMessageSink messages;
    ScopedMessageSink sink_;
    MemoryTestDatabase db;
};

TEST_F(MemoryDatabaseTest, FilesKeepTheirTablesAndForeignFilesAreRefused) {
    const std::string path = Create("a.zdb");
    ASSERT_TRUE(db.UpdateState("Finished"));
    EXPECT_THROW(db.CreateDatabase(path), plat::Exception) << "the connected file";
    db.Disconnect();
    EXPECT_EQ(db.FileName(), path);
    db.Connect(path);
    EXPECT_EQ(db.CheckExistingState(), "Finished");

    struct Case {
        const char* name;
        const char* content; // null: no file
        const char* message;
    };
    const Case cases[] = {
        {"text.zdb", "some text\n", "is not a test database"},
        {"old.zdb", "OrbisTarnel test database (held in memory)\n", "no longer available"},
        {"missing.zdb", nullptr, "not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder + "/" + c.name;
        if (c.content) std::ofstream(file) << c.content;
        try {
            db.Connect(file);
            ADD_FAILURE() << "connected";
        } catch (const plat::Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(db.Connected());
    }
}

TEST_F(MemoryDatabaseTest, StateAndConfigurationRows) {
    Create("b.zdb");
    EXPECT_EQ(db.CheckExistingState(), "Empty");
    ConfigItems items;
    items.Add("StartURL0", "0");
    ASSERT_TRUE(db.CreateNewConfig(items));
    ConfigItems back;
    ASSERT_TRUE(db.LoadExistingConfig(back));
    EXPECT_EQ(back.Items(), items.Items());

    ASSERT_TRUE(db.SetStartStopTime("Start"));
    ASSERT_TRUE(db.UpdateState("New"));
    const auto& stats = db.Store()->Stats();
    EXPECT_EQ(stats.at("Start"), "");
    EXPECT_EQ(stats.at("Elapsed"), "0:0:0");

    db.Disconnect();
    EXPECT_EQ(db.CheckExistingState(), "");
    ASSERT_EQ(messages.Entries().size(), 1u);
    EXPECT_FALSE(db.UpdateState("New"));
}

// A continued run gets back what the stopped one learned, each distinct entry once.
TEST_F(MemoryDatabaseTest, AddedExclusionsAndUserIDsAreLoadedOnce) {
    Create("c.zdb");
    MemoryTestStore& store = *db.Store();
    Exclusion robot{"http://", "Site.Test", "", ":80", "/private/", false, true};
    Exclusion ip{"http://", "", "10.0.0.1", ":80", "/x/", false, true};
    ASSERT_TRUE(store.InsertIntoExclude(robot));
    ASSERT_TRUE(store.InsertIntoExclude(ip));
    int32_t link = 0;
    bool added = false;
    ASSERT_TRUE(store.UpdateRawURL("http://site.test/a/b.htm", link, added));
    URLRecord rec;
    ASSERT_TRUE(store.GetURLRecord(0, link, rec));
    rec.Service = "http://";
    rec.Host = "site.test";
    rec.Port = ":80";
    rec.Path1 = "/a/";
    rec.UserID = "me";
    rec.PW = "secret";
    ASSERT_TRUE(store.UpdateURLRecord(rec));

    TCFGDataModule runData;
    Exclusion known = ip;
    runData.SetExclusions({known});
    ASSERT_TRUE(db.LoadAddedExcludes(runData));
    ASSERT_TRUE(db.LoadAddedIDPW(runData));
    ASSERT_TRUE(db.LoadAddedIDPW(runData));
    const auto exclusions = runData.Exclusions();
    ASSERT_EQ(exclusions->size(), 2u);
    EXPECT_EQ((*exclusions)[1].Host, "site.test");
    EXPECT_TRUE((*exclusions)[1].FromRobot);
    ASSERT_EQ(runData.Credentials.size(), 1u);
    EXPECT_EQ(runData.Credentials[0].Path, "/a/");
    EXPECT_EQ(runData.Credentials[0].Base64, MakeBasicCredential("me", "secret"));
}

TEST_F(MemoryDatabaseTest, ReportReadersAnswerTheResultStatementsFromTheTables) {
    Create("d.zdb");
    MemoryTestStore& store = *db.Store();
    int32_t page = 0;
    bool added = false;
    ASSERT_TRUE(store.UpdateRawURL("http://h/index.htm", page, added));
    AddReference(page, "http://h/z.htm", 2, "  200");
    AddReference(page, "http://h/gone.htm", 4, "  404");
    AddReference(page, "http://h/skip.htm", 3, " 2006");
    AddReference(page, "http://h/later.htm", 4, "  500", false);
    bool warning = false;
    ASSERT_TRUE(store.UpdateMiscErrTable(page, "<IMG", "x.gif", " 3004", 6, "no ALT", warning));
    auto readers = db.ReportReaders()();

    const std::string join =
        "select sum(Site.RefCount) as MyCount from URLs inner join Site on URLs.URLLink = Site.RefURLLink";
    struct Count {
        std::string sql;
        int64_t expected;
    };
    const Count counts[] = {
        {join + " where Tested = true", 3},
        {join + " where Tested = true and ResultType <> 0 and ResultType <> 2", 2},
        {join + " where Tested = true and ResultType <> 0 and ResultType <> 2 and ResultCode <> \" 2006\"",
         1},
        {join + " where Tested = true and (ResultCode = \"  200\" or ResultCode = \"  404\")", 2},
        {"select sum(RefCount) as MyCount from MiscErr where Tested = true and ResultType = 6", 1},
        {"select sum(RefCount) as MyCount from MiscErr where Tested = true and ResultType = 4", 0},
    };
    for (const Count& c : counts) {
        int64_t n = -1;
        ASSERT_TRUE(readers->GetASpecialCount(c.sql, n)) << c.sql;
        EXPECT_EQ(n, c.expected) << c.sql;
    }

    const std::string where = " where Tested = true and ResultType <> 0 and ResultType <> 2";
    const std::string query =
        "(select Site.URLLink, x from URLs inner join Site on URLs.URLLink = Site.RefURLLink" + where +
        ") union (select MiscErr.URLLink, y from MiscErr" + where + ") order by ResultCode, PageURL";
    std::vector<std::string> seen;
    ReportRecord row;
    for (;;) {
        ASSERT_TRUE(readers->GetReportRecords(query, row));
        if (row.PageURL == kReportRecordsDone) break;
        seen.push_back(row.ResultCode + " " + row.FullRefURL + " " + row.PageURL);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"  404 http://h/gone.htm http://h/index.htm",
                                              " 2006 http://h/skip.htm http://h/index.htm",
                                              " 3004   http://h/index.htm"}));

    UniqueErrorCode code;
    std::vector<std::string> codes;
    while (readers->GetUniqueErrorCodes(code) == 1)
        codes.push_back(code.ResultCode);
    EXPECT_EQ(codes, (std::vector<std::string>{"  200", "  404", "  500", " 2006", " 3004"}));

    int64_t n = 0;
    EXPECT_FALSE(readers->GetASpecialCount("select count(*) as MyCount from Host", n));
    EXPECT_EQ(messages.Entries().size(), 1u) << "an unknown statement fails as an SQL error";
}

} // namespace
