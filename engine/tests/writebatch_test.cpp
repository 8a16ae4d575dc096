// The batch of writes on its own: a store of one table (PgTitle, keyed by URLLink, its titles
// made unique) whose writes post one row each. A write that fails takes its batch back, the
// batch's writes are made again one by one and the failing one last; a write that changed
// nothing is neither counted nor made again; a full or old batch is committed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/sql/dbtable.h"
#include "engine/dbaccess.h"
#include "engine/tests/testdb_fixture.h"
#include "engine/writebatch.h"

using namespace ot;

namespace {

class TitleStore : public TWriteBatch {
public:
    explicit TitleStore(zdb::TZDBDatabase& db) : TWriteBatch("TTitleStore"), db_(db) {}
    ~TitleStore() { Close(); }

    // Stores title for link; with change false the write only looks the row up.
    bool Put(int32_t link, const std::string& title, bool change = true) {
        return Write("Put", &t_, [this, link, title, change](bool replay) {
            calls.push_back((replay ? "again " : "") + std::to_string(link));
            OpenTable(t_, TestDatabaseFile::kName, "PgTitle", "Primary");
            TableOpened(t_.Database());
            if (!change) return t_.FindKey({link});
            t_.Append();
            t_.FieldByName("URLLink").SetAsInteger(link);
            t_.FieldByName("Title").SetAsString(title);
            t_.Post();
            Posted();
            return true;
        });
    }
    bool Commit() { return commitBatch("Commit"); }
    bool Close() {
        const bool committed = commitBatch("Close");
        CloseTables();
        return committed;
    }
    bool InBatch() const { return db_.InTransaction(); }

    std::vector<std::string> calls; // each write's link as its body ran, "again" when replayed

private:
    void CloseTables() override { CloseQuietly(t_); }

    zdb::TZDBDatabase& db_;
    zdb::TZDBTable t_;
};

class WriteBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        file.MakeTestTables();
        file.Table("PgTitle")->AddIndex("ByTitle", "Title", plat::TIndexOptions(plat::ixUnique));
        store.BatchAge = std::chrono::hours(1);
    }
    // The rows of PgTitle as the file holds them.
    std::vector<std::string> Stored() {
        EXPECT_TRUE(store.Close());
        file.Reopen();
        return file.Rows("PgTitle");
    }

    TestDatabaseFile file;
    ShownMessages shown;
    TitleStore store{file.db};
};

// A write that fails inside a batch takes the batch back; its other writes are made again in
// their order, each committed, and the failing one last, reported once under its operation.
// The store goes on batching after it.
TEST_F(WriteBatchTest, AFailedWriteIsReplayedAfterItsBatch) {
    store.BatchPosts = 10;
    ASSERT_TRUE(store.Put(1, "a"));
    ASSERT_TRUE(store.Put(2, "b"));
    ASSERT_TRUE(store.Put(1, "", false)) << "a look-up that found its row";
    EXPECT_TRUE(store.InBatch());
    EXPECT_FALSE(store.Put(4, "a"));
    EXPECT_EQ(store.calls, (std::vector<std::string>{"1", "2", "1", "4", "again 1", "again 2", "4"}))
        << "the look-up changed nothing and is not made again";
    ASSERT_EQ(shown.Texts().size(), 1u);
    EXPECT_NE(shown.Texts()[0].find("TTitleStore"), std::string::npos) << shown.Texts()[0];
    EXPECT_NE(shown.Texts()[0].find("Put"), std::string::npos) << shown.Texts()[0];
    EXPECT_FALSE(store.InBatch()) << "the replayed writes are committed each on its own";

    ASSERT_TRUE(store.Put(5, "e"));
    EXPECT_TRUE(store.InBatch()) << "batching goes on";
    EXPECT_EQ(Stored(), (std::vector<std::string>{"1|a", "2|b", "5|e"}));
}

// A write that fails with no batch open is reported as it is, and is not made again.
TEST_F(WriteBatchTest, AFailedFirstWriteIsReportedAlone) {
    ASSERT_TRUE(store.Put(1, "a"));
    ASSERT_TRUE(store.Commit());
    store.calls.clear();
    file.db.StartTransaction(); // somebody else's: the writes join it, no batch of the store's
    EXPECT_FALSE(store.Put(2, "a"));
    EXPECT_EQ(store.calls, std::vector<std::string>{"2"});
    EXPECT_EQ(shown.Texts().size(), 1u);
    file.db.Rollback();
    EXPECT_EQ(Stored(), std::vector<std::string>{"1|a"});
}

// A batch is committed as it fills (BatchPosts writes that changed a row) and, at the next
// write, once it is older than BatchAge.
TEST_F(WriteBatchTest, AFullOrOldBatchIsCommitted) {
    store.BatchPosts = 3;
    for (int32_t link : {1, 2}) {
        ASSERT_TRUE(store.Put(link, "t" + std::to_string(link)));
        ASSERT_TRUE(store.Put(link, "", false));
    }
    EXPECT_TRUE(store.InBatch()) << "two writes that changed rows";
    ASSERT_TRUE(store.Put(3, "t3"));
    EXPECT_FALSE(store.InBatch()) << "the third filled it";

    store.BatchAge = std::chrono::milliseconds(0);
    ASSERT_TRUE(store.Put(4, "t4"));
    ASSERT_TRUE(store.Put(5, "t5"));
    EXPECT_TRUE(store.InBatch()) << "the write of 5 opened the next";
    file.db.Rollback(); // takes back what came after the old batch: the write of 5
    EXPECT_EQ(Stored(), (std::vector<std::string>{"1|t1", "2|t2", "3|t3", "4|t4"}))
        << "the old batch went before the next write";
    EXPECT_TRUE(shown.Texts().empty());
}

} // namespace
