// Memory tables inside a transaction: a rollback puts back every row, index entry, count and
// autoinc value the transaction changed; a commit keeps them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/storage/memorytables.h"
#include "db/storage/tests/support/storage_fakes.h"

using namespace zdb;

namespace {

constexpr int32_t fID = 0, fK = 1, fV = 2;

// What a reader sees of the table: the rows in physical order and in each index's order,
// the record count and the last autoinc value.
struct TableView {
    std::vector<std::string> Physical, ByK, ByV;
    int64_t Count = 0;
    int64_t LastID = 0;
    bool operator==(const TableView&) const = default;
};

void PrintTo(const TableView& v, std::ostream* os) {
    *os << "count " << v.Count << ", last id " << v.LastID << ", rows";
    for (const auto& r : v.Physical)
        *os << " " << r;
}

class MemoryTransaction : public ::testing::Test {
public:
    TZDBMemoryDatabaseData db;
    zdbtest::TestSession session;
    zdbtest::TestCursor cursor{&session};
    TZDBMemoryTableData* table = nullptr;

    void SetUp() override {
        db.ConnectSession(&session);
        cursor.TableName = "T";
        cursor.TableFieldDefs.AddFieldDef("ID", dtAutoIncInteger);
        cursor.TableFieldDefs.AddFieldDef("K", dtInteger);
        cursor.TableFieldDefs.AddFieldDef("V", dtString, 40);
        TZDBIndexDef& byK = cursor.IndexDefs.AddIndexDef();
        byK.Name = "ByK";
        byK.Unique = FlagSet;
        byK.SetColumnsFromLists({"K"}, {""}, {""});
        TZDBIndexDef& byV = cursor.IndexDefs.AddIndexDef();
        byV.Name = "ByV";
        byV.SetColumnsFromLists({"V"}, {""}, {""});
        table = static_cast<TZDBMemoryTableData*>(db.GetTableData(cursor));
        table->CreateTable(&cursor);
        cursor.LoadFrom(*table);
        for (int32_t k = 1; k <= 5; ++k)
            insert(k * 10, "row " + std::to_string(k));
    }
    void TearDown() override { db.DisconnectSession(&session); }

    void set(int32_t fieldNo, const std::string& text) {
        TZDBVariant v;
        v.SetAsString(text);
        cursor.SetFieldValue(v, fieldNo, true);
    }
    void insert(int32_t k, const std::string& v) {
        cursor.InitRecord(cursor.CurrentRecord, false);
        set(fK, std::to_string(k));
        set(fV, v);
        table->FieldManager->SetAutoincValues(&session, cursor.CurrentRecord);
        ASSERT_TRUE(table->InsertRecord(cursor));
    }
    // Moves the cursor to the row whose K is k (physical order).
    void seek(int32_t k) {
        for (cursor.SetIndexName(""), cursor.Position = {}; table->GetRecord(cursor, gmNext) == grOK;)
            if (field(fK) == std::to_string(k)) {
                cursor.CurrentRecordID = cursor.Position.RecordID;
                return;
            }
        FAIL() << "no row " << k;
    }
    std::string field(int32_t fieldNo) {
        TZDBVariant v;
        cursor.GetFieldValue(v, fieldNo, true);
        return v.IsNull() ? "-" : v.GetAsString();
    }
    std::vector<std::string> walk(const std::string& indexName) {
        std::vector<std::string> rows;
        cursor.SetIndexName(indexName);
        cursor.Position = {};
        while (table->GetRecord(cursor, gmNext) == grOK)
            rows.push_back(field(fID) + ":" + field(fK) + ":" + field(fV));
        cursor.SetIndexName("");
        return rows;
    }
    TableView view() {
        return TableView{walk(""), walk("ByK"), walk("ByV"), table->GetRecordCount(nullptr),
                         table->GetLastAutoincValue(fID, 0)};
    }
};

// Enough rows to split index pages, so that the transaction allocates pages of its own.
void insertMany(MemoryTransaction& t, int32_t from, int32_t count);

TEST_F(MemoryTransaction, RollbackRestoresEveryKindOfChange) {
    struct Case {
        const char* name;
        std::function<void(MemoryTransaction&)> change;
    };
    const std::vector<Case> cases = {
        {"insert", [](MemoryTransaction& t) { t.insert(60, "row 6"); }},
        {"insert many", [](MemoryTransaction& t) { insertMany(t, 100, 400); }},
        {"update",
         [](MemoryTransaction& t) {
             t.seek(20);
             t.set(fK, "25");
             t.set(fV, "changed");
             ASSERT_TRUE(t.table->UpdateRecord(t.cursor));
         }},
        {"delete last",
         [](MemoryTransaction& t) {
             t.seek(50);
             ASSERT_TRUE(t.table->DeleteRecord(t.cursor));
         }},
        {"delete first",
         [](MemoryTransaction& t) {
             t.seek(10);
             ASSERT_TRUE(t.table->DeleteRecord(t.cursor));
         }},
        {"empty", [](MemoryTransaction& t) { t.table->EmptyTable(&t.cursor); }},
        {"all of them",
         [](MemoryTransaction& t) {
             insertMany(t, 100, 300);
             t.seek(30);
             ASSERT_TRUE(t.table->DeleteRecord(t.cursor));
             t.seek(40);
             t.set(fV, "row 0");
             ASSERT_TRUE(t.table->UpdateRecord(t.cursor));
             t.insert(30, "again");
         }},
    };
    const TableView before = view();
    ASSERT_EQ(before.Count, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.StartTransaction();
        c.change(*this);
        ASSERT_NE(view(), before);
        session.Rollback();
        db.Rollback(session.SessionID);
        EXPECT_EQ(view(), before);
        EXPECT_FALSE(table->HoldsTransactionState());
        EXPECT_EQ(table->MemoryPages.SessionPages(session.SessionID)->Count(), 0);
    }
    // The table still takes changes after the rollbacks, and the unique index still holds.
    insert(60, "row 6");
    EXPECT_EQ(table->GetRecordCount(nullptr), 6);
    EXPECT_EQ(view().LastID, 6);
}

void insertMany(MemoryTransaction& t, int32_t from, int32_t count) {
    for (int32_t k = from; k < from + count; ++k)
        t.insert(k, "many " + std::string(20, char('a' + k % 26)) + std::to_string(k));
}

TEST_F(MemoryTransaction, CommitKeepsTheChangesAndEndsWhatARollbackUndoes) {
    session.StartTransaction();
    insertMany(*this, 100, 300);
    seek(10);
    ASSERT_TRUE(table->DeleteRecord(cursor));
    const TableView changed = view();
    session.Commit(false);
    db.Commit(session.SessionID, false);
    EXPECT_EQ(view(), changed);
    EXPECT_FALSE(table->HoldsTransactionState());

    // A later transaction rolls back to the committed state, not to the one before.
    session.StartTransaction();
    seek(20);
    ASSERT_TRUE(table->DeleteRecord(cursor));
    session.Rollback();
    db.Rollback(session.SessionID);
    EXPECT_EQ(view(), changed);

    // Changes outside a transaction keep no state: a rollback of the session changes nothing.
    seek(30);
    ASSERT_TRUE(table->DeleteRecord(cursor));
    EXPECT_FALSE(table->HoldsTransactionState());
    const TableView after = view();
    db.Rollback(session.SessionID);
    EXPECT_EQ(view(), after);
}

TEST_F(MemoryTransaction, AnIndexMadeInsideTheTransactionKeepsWhatCameBefore) {
    // The structure changed under the kept state: putting its pages back would take the new
    // index's pages away. What came before the index stays; what came after rolls back, and
    // every index holds every remaining row.
    session.StartTransaction();
    insertMany(*this, 100, 200);
    TZDBIndexDef byID;
    byID.Name = "ByID";
    byID.SetColumnsFromLists({"ID"}, {""}, {""});
    table->AddIndex(byID, &cursor);
    cursor.IndexDefs.Assign(table->GetIndexDefs());
    const TableView withIndex = view();
    insert(60, "row 6");
    session.Rollback();
    db.Rollback(session.SessionID);
    EXPECT_EQ(view(), withIndex);
    EXPECT_EQ(withIndex.Count, 205);
    EXPECT_EQ(withIndex.ByK.size(), 205u);
    EXPECT_EQ(walk("ByID").size(), 205u);
}

TEST_F(MemoryTransaction, ATableMadeInsideTheTransactionRollsBackToEmpty) {
    zdbtest::TestCursor made(&session);
    made.TableName = "N";
    made.TableFieldDefs.AddFieldDef("ID", dtAutoIncInteger);
    made.TableFieldDefs.AddFieldDef("K", dtInteger);
    session.StartTransaction();
    auto* n = static_cast<TZDBMemoryTableData*>(db.GetTableData(made));
    n->CreateTable(&made);
    made.LoadFrom(*n);
    for (int i = 0; i < 3; ++i) {
        made.InitRecord(made.CurrentRecord, false);
        n->FieldManager->SetAutoincValues(&session, made.CurrentRecord);
        ASSERT_TRUE(n->InsertRecord(made));
    }
    session.Rollback();
    db.Rollback(session.SessionID);
    EXPECT_EQ(n->GetRecordCount(nullptr), 0);
    EXPECT_EQ(n->GetLastAutoincValue(0, 0), 0);
    made.InitRecord(made.CurrentRecord, false);
    n->FieldManager->SetAutoincValues(&session, made.CurrentRecord);
    ASSERT_TRUE(n->InsertRecord(made));
    EXPECT_EQ(n->GetLastAutoincValue(0, 0), 1);
}

TEST_F(MemoryTransaction, RolledBackBlobValuesAreThoseOfBefore) {
    // A table with a memo field: an update in the transaction replaces the value, a delete
    // drops it; after the rollback the stored value reads as before.
    zdbtest::TestCursor memo(&session);
    memo.TableName = "M";
    memo.TableFieldDefs.AddFieldDef("K", dtInteger);
    memo.TableFieldDefs.AddFieldDef("R", dtMemo);
    auto* m = static_cast<TZDBMemoryTableData*>(db.GetTableData(memo));
    m->CreateTable(&memo);
    memo.LoadFrom(*m);
    auto setMemo = [&](const std::string& text) {
        auto stream = m->GetBlobStream(memo, 1, bmWrite);
        stream->SetSize(0);
        stream->WriteBuffer(text.data(), int64_t(text.size()));
        m->WriteBlobStream(memo, 1, *stream);
    };
    auto readMemo = [&] {
        memo.Position = {};
        EXPECT_EQ(m->GetRecord(memo, gmNext), grOK);
        memo.CurrentRecordID = memo.Position.RecordID;
        auto stream = m->GetBlobStream(memo, 1, bmRead);
        std::string text(size_t(stream->GetSize()), '\0');
        stream->SetPosition(0);
        if (!text.empty()) stream->ReadBuffer(text.data(), int64_t(text.size()));
        return text;
    };
    memo.InitRecord(memo.CurrentRecord, false);
    setMemo("first value");
    ASSERT_TRUE(m->InsertRecord(memo));
    const int32_t blobs = m->BlobCount();

    session.StartTransaction();
    ASSERT_EQ(readMemo(), "first value");
    setMemo("second value");
    ASSERT_TRUE(m->UpdateRecord(memo));
    ASSERT_EQ(readMemo(), "second value");
    ASSERT_TRUE(m->DeleteRecord(memo));
    session.Rollback();
    db.Rollback(session.SessionID);
    EXPECT_EQ(m->GetRecordCount(nullptr), 1);
    EXPECT_EQ(readMemo(), "first value");
    EXPECT_EQ(m->BlobCount(), blobs);

    // Records inserted in the transaction go with their values. The value a buffer held
    // when the transaction began is the buffer's again; a value made since is gone, and the
    // buffer of a cursor on the table that referred to it forgets it.
    m->AddCursor(&memo);
    session.StartTransaction();
    memo.InitRecord(memo.CurrentRecord, false);
    setMemo("inserted");
    ASSERT_TRUE(m->InsertRecord(memo));
    session.Rollback();
    db.Rollback(session.SessionID);
    TZDBStoredBlob value;
    ASSERT_TRUE(m->ReadBlobData(memo.CurrentRecord, 1, value, 10112));
    m->FreeBlob(memo.CurrentRecord, 1);
    EXPECT_EQ(m->BlobCount(), blobs);

    session.StartTransaction();
    setMemo("first insert");
    ASSERT_TRUE(m->InsertRecord(memo));
    setMemo("second insert");
    ASSERT_TRUE(m->InsertRecord(memo));
    session.Rollback();
    db.Rollback(session.SessionID);
    EXPECT_FALSE(m->ReadBlobData(memo.CurrentRecord, 1, value, 10112));
    EXPECT_EQ(m->GetRecordCount(nullptr), 1);
    EXPECT_EQ(readMemo(), "first value");
    m->RemoveCursor(&memo);
}

} // namespace
