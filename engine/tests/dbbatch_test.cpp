// The database module's posts in batches: a failing post takes its batch back and is reported
// alone, a process killed in the middle of a batch leaves exactly the batches committed before,
// and the pass over the references to test skips what is settled.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db/sql/tests/support/secondconnection.h"
#include "engine/cfgdata.h"
#include "engine/dbprocessmodule.h"
#include "engine/rundisplay.h"
#include "engine/tests/testdb_fixture.h"
#include "engine/tests/url_records.h"
#include "tests/support/otherprocess.h"

using namespace ot;

namespace {

class BatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        file.MakeTestTables();
        display.SetRunData(&runData);
    }
    std::vector<std::string> Urls() {
        std::vector<std::string> out;
        for (const std::string& row : file.Rows("URLs"))
            out.push_back(row.substr(0, row.find('|', row.find('|') + 1)));
        return out;
    }

    TestDatabaseFile file;
    ShownMessages shown;
    TCFGDataModule runData;
    HeadlessRunDisplay display;
};

// A post that fails inside a batch takes the whole batch back; the batch's other posts are made
// again, one by one, and kept; the failure is reported once, by the operation it belongs to, and
// nothing the caller was told (links, counters) changes.
TEST_F(BatchTest, AFailingPostIsReportedAloneAndTheRestOfItsBatchIsKept) {
    {
        auto titles = file.Table("PgTitle");
        titles->AddIndex("ByTitle", "Title", plat::TIndexOptions(plat::ixUnique));
    }
    TDBProcessModule run(&display);
    int32_t a = 0, b = 0;
    bool added = false;
    ASSERT_TRUE(run.UpdateRawURL("http://h/a.htm", a, added));
    ASSERT_TRUE(run.UpdateRawURL("http://h/b.htm", b, added));
    ASSERT_TRUE(run.UpdatePageTitle(a, "Same"));
    EXPECT_FALSE(run.UpdatePageTitle(b, "Same"));
    ASSERT_EQ(shown.Texts().size(), 1u);
    EXPECT_NE(shown.Texts()[0].find("in function UpdatePageTitle\r\n"), std::string::npos)
        << shown.Texts()[0];
    EXPECT_EQ(runData.Counter(RunCounter::Unique), 2);

    // The module goes on, and what it said stays true.
    int32_t again = 0;
    ASSERT_TRUE(run.UpdateRawURL("http://h/a.htm", again, added));
    EXPECT_EQ(again, a);
    EXPECT_FALSE(added);
    ASSERT_TRUE(run.UpdatePageTitle(b, "Other"));
    run.CloseAndFree();
    file.Reopen();
    EXPECT_EQ(Urls(), (std::vector<std::string>{std::to_string(a) + "|http://h/a.htm",
                                                std::to_string(b) + "|http://h/b.htm"}));
    EXPECT_EQ(file.Rows("PgTitle"),
              (std::vector<std::string>{std::to_string(a) + "|Same", std::to_string(b) + "|Other"}));
}

// A writer killed while a batch is open: the file opens cleanly with every batch committed
// before and nothing of the open one.
TEST_F(BatchTest, AKilledWriterLosesOnlyItsOpenBatch) {
    constexpr int kPerBatch = 10, kKilledAt = 25;
    const std::string path = file.db.DatabaseFileName();
    file.db.Disconnect();
    ot::testsupport::ChildProcess writer([&](ot::testsupport::Channel& test) {
        zdb::EngineContext own;
        zdbtest::SecondConnection db(TestDatabaseFile::kName, path);
        TDBProcessModule run;
        run.BatchPosts = kPerBatch;
        run.BatchAge = std::chrono::hours(1);
        for (int i = 1;; ++i) {
            int32_t link = 0;
            bool added = false;
            if (!run.UpdateRawURL("http://h/" + std::to_string(i) + ".htm", link, added)) break;
            if (!test.Send(i)) break;
            char c;
            if (i == kKilledAt) test.Receive(c); // waits for the kill
        }
        return 1;
    });
    int last = 0, v = 0;
    while (last < kKilledAt && writer.Talk().Receive(v))
        last = v;
    EXPECT_EQ(writer.Kill(), ot::testsupport::ChildProcess::kKilled);
    ASSERT_EQ(last, kKilledAt);

    bool asked = false;
    file.db.OnNeedRepair = [&](zdb::TZDBDatabase&, bool& repair) {
        asked = true;
        repair = false;
    };
    file.db.Connect();
    EXPECT_FALSE(asked) << "the file was left between two commits";
    std::vector<std::string> expected;
    for (int i = 1; i <= kKilledAt / kPerBatch * kPerBatch; ++i)
        expected.push_back(std::to_string(i) + "|http://h/" + std::to_string(i) + ".htm");
    EXPECT_EQ(Urls(), expected);
}

// Only writes that change a row fill a batch: look-ups through a writing operation that find
// everything as it should be neither count nor close it.
TEST_F(BatchTest, WritesThatChangeNothingDoNotFillABatch) {
    TDBProcessModule run(&display);
    run.BatchPosts = 2;
    run.BatchAge = std::chrono::hours(1);
    URLRecord host = RecordFor("http://h/a.htm");
    ASSERT_TRUE(run.CheckHostRecord(host, false)); // a new Host row opens the batch
    ASSERT_TRUE(file.db.InTransaction());
    for (int i = 0; i < 3; ++i) {
        URLRecord again = RecordFor("http://h/b.htm");
        ASSERT_TRUE(run.CheckHostRecord(again, false));
        EXPECT_EQ(again.Method, "-");
    }
    EXPECT_TRUE(file.db.InTransaction()) << "a write that changed nothing filled the batch";
    int32_t link = 0;
    bool added = false;
    ASSERT_TRUE(run.UpdateRawURL("http://h/a.htm", link, added));
    EXPECT_FALSE(file.db.InTransaction()) << "the second change did not close the batch";
    run.CloseAndFree();
    file.Reopen();
    EXPECT_EQ(file.Rows("Host").size(), 1u);
    EXPECT_EQ(Urls(), (std::vector<std::string>{std::to_string(link) + "|http://h/a.htm"}));
    EXPECT_TRUE(shown.Texts().empty());
}

// Passes start after the references tested already, and still find one added after passes
// that found nothing, and one never to test is never given.
TEST_F(BatchTest, PassesSkipWhatIsTestedButFindWhatComesLater) {
    TDBProcessModule run;
    int32_t count = 0;
    auto addRef = [&](const std::string& url, bool doTest) {
        bool tested = false;
        ASSERT_TRUE(run.UpdateSiteTable(1, "<A HREF", url, 2, "", false, count, tested, doTest));
    };
    auto next = [&] {
        SiteRecord rec;
        int32_t found = -1;
        EXPECT_TRUE(run.GetNextToTest(rec, found));
        return found == 1 ? rec : SiteRecord{};
    };
    addRef("a", true);
    addRef("never", false);
    addRef("c", true);
    for (const char* url : {"a", "c"}) {
        SiteRecord rec = next();
        EXPECT_EQ(rec.RefURL, url);
        ASSERT_TRUE(run.SiteRecTested(rec));
    }
    EXPECT_EQ(next().RecNumber, 0);
    EXPECT_EQ(next().RecNumber, 0);
    addRef("d", true);
    EXPECT_EQ(next().RefURL, "d");
    EXPECT_EQ(next().RefURL, "d");
    EXPECT_TRUE(shown.Texts().empty());
}

} // namespace
