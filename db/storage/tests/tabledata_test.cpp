// Database data and table data: sessions, table data found or made once, rollback and
// commit through the page manager, cursor lists across open and close, table-level DDL
// refusals and fresh object IDs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "db/base/tests/support/native_code.h"
#include "db/storage/pages.h"
#include "db/storage/tests/support/memory_page_store.h"
#include "db/storage/tests/support/storage_fakes.h"

using namespace zdb;
using zdbtest::codeOf;
using zdbtest::messageOf;

namespace {

// A table data that notes the rollbacks it is told about.
class RollbackTable : public zdbtest::FakeTableData {
public:
    using FakeTableData::FakeTableData;
    // Notes the session, then still runs the base reload.
    void ReloadAfterRollback(int32_t sessionID) override {
        Reloaded.push_back(sessionID);
        FakeTableData::ReloadAfterRollback(sessionID);
    }
    std::vector<int32_t> Reloaded;
};

// Same as FakeDatabaseData but makes RollbackTable objects, so tests can read their Reloaded
// lists.
class RollbackDatabase : public zdbtest::FakeDatabaseData {
public:
    TZDBTableData* CreateTableData(TZDBCursor& cursor) override {
        ++Created;
        return AddTableData(std::make_unique<RollbackTable>(this, cursor.TableName));
    }
};

// Fields A (integer), B (blob) and C (autoinc) are defined only when the table has none, so a
// second open of the same name shares the first definition. The cursor is registered, then loads
// the definitions, which must already be set.
zdbtest::FakeTableData& openTable(TZDBDatabaseData& db, zdbtest::TestCursor& cursor,
                                  const std::string& name) {
    cursor.TableName = name;
    auto& table = static_cast<zdbtest::FakeTableData&>(*db.GetTableData(cursor));
    if (table.GetFieldDefs().GetCount() == 0) {
        TZDBFieldDefs fields;
        fields.AddFieldDef("A", dtInteger);
        fields.AddFieldDef("B", dtBlob);
        fields.AddFieldDef("C", dtAutoInc);
        table.Define(fields);
    }
    table.AddCursor(&cursor);
    cursor.LoadFrom(table);
    return table;
}

// Session IDs are handed out from 0 in connect order. The object may be freed only once every
// session has disconnected.
TEST(DatabaseData, SessionsConnectAndTheObjectIsFreeOnlyWhenUnused) {
    zdbtest::FakeDatabaseData db;
    zdbtest::TestSession a, b;
    db.ConnectSession(&a);
    db.ConnectSession(&b);
    EXPECT_EQ(a.SessionID, 0);
    EXPECT_EQ(db.SessionCount(), 2);
    db.DisconnectSession(&a);
    EXPECT_FALSE(db.FreeIfUnused());
    db.DisconnectSession(&b);
    EXPECT_TRUE(db.FreeIfUnused());
}

// Lookup ignores case but keeps the first spelling in the list, and a freed table is no longer
// found.
TEST(DatabaseData, TablesAreFoundIgnoringCaseAndMadeOnce) {
    zdbtest::FakeDatabaseData db;
    zdbtest::TestSession s;
    zdbtest::TestCursor cursor(&s);
    cursor.TableName = "Orders";
    TZDBTableData* made = db.GetTableData(cursor);
    EXPECT_EQ(db.Created, 1);
    cursor.TableName = "ORDERS";
    EXPECT_EQ(db.FindTableData(cursor), made);
    EXPECT_EQ(db.GetTableData(cursor), made);
    EXPECT_EQ(db.Created, 1);
    cursor.TableName = "Other";
    EXPECT_EQ(db.FindTableData(cursor), nullptr);
    db.GetTableData(cursor);
    TZDBStringList names;
    db.GetTablesList(names);
    EXPECT_EQ(names, (TZDBStringList{"Orders", "Other"}));
    EXPECT_TRUE(db.TableExists("orders"));
    EXPECT_FALSE(db.TableExists("Order"));
    db.FreeTableData(made);
    EXPECT_EQ(db.TableDataCount(), 1);
    EXPECT_FALSE(db.TableExists("Orders"));
}

// Eight threads, half asking for "shared" and half for "SHARED", wait on go so they call
// GetTableData together. Exactly one object must be made and shared by all of them.
TEST(DatabaseData, ThreadsOpeningOneTableShareOneObject) {
    zdbtest::FakeDatabaseData db;
    std::vector<TZDBTableData*> seen(8);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            zdbtest::TestSession s;
            zdbtest::TestCursor cursor(&s);
            cursor.TableName = i % 2 ? "shared" : "SHARED";
            while (!go)
                std::this_thread::yield();
            seen[size_t(i)] = db.GetTableData(cursor);
        });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(db.Created, 1);
    for (TZDBTableData* t : seen)
        EXPECT_EQ(t, seen[0]);
}

// With no page manager, Rollback still reloads every table for the session, and Commit has nothing
// to do and must not throw.
TEST(DatabaseData, RollbackReloadsEveryTableEvenWithoutPages) {
    RollbackDatabase db;
    zdbtest::TestSession s;
    zdbtest::TestCursor c1(&s), c2(&s);
    c1.TableName = "A";
    c2.TableName = "B";
    auto* a = static_cast<RollbackTable*>(db.GetTableData(c1));
    auto* b = static_cast<RollbackTable*>(db.GetTableData(c2));
    db.Rollback(4);
    EXPECT_EQ(a->Reloaded, (std::vector<int32_t>{4}));
    EXPECT_EQ(b->Reloaded, (std::vector<int32_t>{4}));
    db.Commit(4, true); // nothing to commit, with or without the flush flag
    db.Commit(4, false);
}

// Each scope makes a page for session 1 and drops the reference. Commit writes it once, while
// rollback frees the new page without writing it and reloads the table.
TEST(DatabaseData, CommitAndRollbackGoThroughThePageManager) {
    RollbackDatabase db;
    zdbtest::MemoryPageStore store(256);
    TZDBPageManager pages(256, 0, &store);
    db.PageManager = &pages;
    zdbtest::TestSession s;
    zdbtest::TestCursor c(&s);
    c.TableName = "A";
    auto* a = static_cast<RollbackTable*>(db.GetTableData(c));

    { TZDBPageRef page = pages.AddPageRef(1, ptTableRecord); }
    EXPECT_EQ(store.Writes, 0);
    db.Commit(1, false);
    EXPECT_EQ(store.Writes, 1);

    { TZDBPageRef page = pages.AddPageRef(1, ptTableRecord); }
    int frees = store.Frees;
    db.Rollback(1);
    EXPECT_EQ(store.Writes, 1) << "rolled back pages are never written";
    EXPECT_EQ(store.Frees, frees + 1);
    EXPECT_EQ(a->Reloaded, (std::vector<int32_t>{1}));
}

// The same thread takes the lock three times (Lock, the guard, and GetTableData inside) without
// blocking. A second thread must wait until Unlock, and the yield loop gives it up to 100 chances
// to get in early.
TEST(DatabaseData, TheLockIsReentrantAndExclusive) {
    zdbtest::FakeDatabaseData db;
    db.Lock();
    {
        TZDBDatabaseLock inner(db); // the same thread enters again
        zdbtest::TestSession s;
        zdbtest::TestCursor cursor(&s);
        cursor.TableName = "T";
        db.GetTableData(cursor); // takes the lock once more inside
    }
    std::atomic<bool> entered{false};
    std::thread other([&] {
        TZDBDatabaseLock lock(db);
        entered = true;
    });
    for (int i = 0; i < 100 && !entered; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(entered) << "another thread waits while this one holds the lock";
    db.Unlock();
    other.join();
    EXPECT_TRUE(entered);
}

// Session ID 2 and table "Items" with fields A, B and C, open with one cursor.
struct TableFixture : ::testing::Test {
    zdbtest::FakeDatabaseData db;
    zdbtest::TestSession session;
    zdbtest::TestCursor cursor{&session};
    zdbtest::FakeTableData* table = nullptr;
    TableFixture() {
        session.SessionID = 2;
        table = &openTable(db, cursor, "Items");
    }
};

// Opening "ITEMS" returns the same object. Deleting or renaming is refused while another cursor is
// open, even after the caller's own cursor is removed, but passing true skips the check. With no
// cursors left, both succeed, and the new name is found ignoring case.
TEST_F(TableFixture, CursorListAcrossOpenAndClose) {
    zdbtest::TestSession other;
    zdbtest::TestCursor second(&other);
    EXPECT_EQ(&openTable(db, second, "ITEMS"), table);
    EXPECT_EQ(table->CursorCount(), 2);

    EXPECT_EQ(messageOf([&] { table->DeleteTable(&cursor, false); }),
              "Cannot delete table 'Items'. Table is open by another dataset - Native error: 20017");
    EXPECT_EQ(codeOf([&] { table->RenameTable("Goods"); }), 10150);
    table->RemoveCursor(&cursor);
    EXPECT_EQ(table->CursorCount(), 1);
    EXPECT_EQ(codeOf([&] { table->DeleteTable(&cursor, false); }), 20017);
    table->DeleteTable(&cursor, true); // skip: the engine's own deletion

    table->RemoveCursor(&second);
    table->RemoveCursor(&second); // absent: nothing happens
    EXPECT_EQ(table->CursorCount(), 0);
    table->DeleteTable(&cursor, false);
    table->RenameTable("Goods");
    EXPECT_EQ(table->TableName, "Goods");
    cursor.TableName = "goods";
    EXPECT_EQ(db.FindTableData(cursor), table);
}

// Field names compare ignoring case: "a" finds A, and renaming A to "a" counts as clashing with an
// existing field.
TEST_F(TableFixture, FieldRenamesAndTheirRefusals) {
    EXPECT_EQ(codeOf([&] { table->RenameField("Z", "Y"); }), 30343);
    EXPECT_EQ(messageOf([&] { table->RenameField("A", "a"); }),
              "Cannot rename field 'A'. Field 'a' already exists - Native error: 30344");
    EXPECT_EQ(codeOf([&] { table->RenameField("A", "B"); }), 30344);
    table->RenameField("a", "Amount");
    EXPECT_EQ(table->GetFieldDefs().GetFieldDef(0).Name, "Amount");
}

// Object IDs set in the definitions (500 here) are replaced. Each SetFieldDefs draws fresh IDs in
// field order, and the two index defs continue at next+4 and next+5. An empty field list makes
// both checks throw.
TEST_F(TableFixture, DefinitionsGetFreshObjectIDsInOrder) {
    TZDBFieldDefs fields;
    fields.AddFieldDef("X", dtInteger).ObjectID = 500;
    fields.AddFieldDef("Y", dtInteger).ObjectID = 500;
    int32_t next = db.NextObjectID;
    table->SetFieldDefs(fields);
    EXPECT_EQ(table->GetFieldDefs().GetFieldDef(0).ObjectID, next);
    EXPECT_EQ(table->GetFieldDefs().GetFieldDef(1).ObjectID, next + 1);
    table->SetFieldDefs(fields);
    EXPECT_EQ(table->GetFieldDefs().GetFieldDef(0).ObjectID, next + 2);
    EXPECT_EQ(table->GetFieldDefs().GetFieldDef(1).ObjectID, next + 3);

    TZDBIndexDefs indexes;
    indexes.AddIndexDef().Name = "I1";
    indexes.AddIndexDef().Name = "I2";
    table->SetIndexDefs(indexes);
    EXPECT_EQ(table->GetIndexDefs().GetIndexDef(1).ObjectID, next + 5);

    TZDBFieldDefs none;
    table->SetFieldDefs(none);
    EXPECT_EQ(codeOf([&] { table->CheckFieldsSpecified(); }), 10131);
    EXPECT_EQ(codeOf([&] { table->PrepareCursor(cursor); }), 10131);
}

// "ASC" matches an index declared with an empty direction. No index covers C then A, so one named
// with the temporary prefix is made and then found again. EmptyTable resets the autoinc value and
// empties all three indexes: ByA, ByC and the temporary one.
TEST_F(TableFixture, IndexesEmptiedDeletedAndFoundByFields) {
    TZDBIndexDef def;
    def.Name = "ByA";
    def.SetColumnsFromLists({"A"}, {""}, {""});
    table->AddIndex(def, &cursor);
    def.Name = "ByC";
    def.SetColumnsFromLists({"C"}, {""}, {""});
    table->AddIndex(def, nullptr);
    EXPECT_EQ(table->FindOrCreateIndex(cursor, {"A"}, {"ASC"}, {""}), "ByA");
    EXPECT_TRUE(table->IndexExists({"C"}, {""}, {""}, cursor));
    EXPECT_FALSE(table->IndexExists({"C", "A"}, {"", ""}, {"", ""}, cursor));
    std::string temp = table->FindOrCreateIndex(cursor, {"C", "A"}, {"", ""}, {"", ""});
    EXPECT_EQ(temp.rfind("TEMPORARY_INDEX_", 0), 0u);
    EXPECT_EQ(table->FindOrCreateIndex(cursor, {"C", "A"}, {"", ""}, {"", ""}), temp);

    table->Log.clear();
    table->FieldManager->AutoincValues[2] = 40;
    table->EmptyTable(&cursor);
    EXPECT_EQ(table->FieldManager->AutoincValues[2], 0);
    EXPECT_EQ(std::count_if(table->Log.begin(), table->Log.end(),
                            [](const std::string& s) { return s.ends_with(":empty"); }),
              3);
    table->DeleteAllIndexes(&cursor);
    EXPECT_EQ(table->GetIndexDefs().GetCount(), 0);
}

// Before any insert nothing clashes. Once stored, the current record clashes with its own copy,
// unless the old record is passed with the final flag set.
TEST_F(TableFixture, DuplicateKeysOnlyInATableWithRecords) {
    TZDBIndexDef def;
    def.Name = "U";
    def.Unique = FlagSet;
    def.SetColumnsFromLists({"A"}, {""}, {""});
    int32_t id = table->AddIndex(def, &cursor);
    TZDBVariant v;
    v.SetAsInteger(1);
    cursor.SetFieldValue(v, 0, true);
    EXPECT_FALSE(table->HasDuplicateKey(cursor.CurrentRecord, id, 2, nullptr, false));
    ASSERT_TRUE(table->InsertRecord(cursor));
    EXPECT_TRUE(table->HasDuplicateKey(cursor.CurrentRecord, id, 2, nullptr, false));
    std::vector<unsigned char> old(cursor.record);
    EXPECT_FALSE(table->HasDuplicateKey(cursor.CurrentRecord, id, 2, old.data(), true));
}

// Only cursors of session 2 have their cached index position reset to -1. The session 3 cursor
// keeps 9.
TEST_F(TableFixture, RollbackResetsOnlyTheSessionsCursorPositions) {
    zdbtest::TestSession other;
    other.SessionID = 3;
    zdbtest::TestCursor second(&other);
    openTable(db, second, "Items");
    for (zdbtest::TestCursor* c : {&cursor, &second}) {
        c->IndexPositionCache = std::make_unique<TZDBIndexPositionCache>(nullptr);
        c->IndexPositionCache->IndexObjectID = 9;
    }
    table->ReloadAfterRollback(2);
    EXPECT_EQ(cursor.IndexPositionCache->IndexObjectID, -1);
    EXPECT_EQ(second.IndexPositionCache->IndexObjectID, 9);
}

// Only field B, at index 1, is a blob, so exactly one FreeBlob call is logged.
TEST_F(TableFixture, BlobsAreFreedFieldByField) {
    table->FreeBlobs(cursor.CurrentRecord);
    EXPECT_EQ(table->Log, (std::vector<std::string>{"freeblob:1"}));
}

// The refused list names a field that does not exist. The stored list must stay as it was.
TEST_F(TableFixture, ConstraintKindsAreCheckedBeforeAnythingChanges) {
    TZDBConstraintDefs defs;
    defs.AddNotNull().TargetName = "A";
    table->SetConstraintDefs(defs);
    ASSERT_EQ(table->GetConstraintDefs().GetCount(), 1);
    TZDBConstraintDefs bad;
    bad.AddNotNull().TargetName = "Nope";
    EXPECT_EQ(codeOf([&] { table->SetConstraintDefs(bad); }), 30027);
    EXPECT_EQ(table->GetConstraintDefs().GetConstraintDef(0).TargetName, "A")
        << "a refused list changes nothing";
}

} // namespace

namespace {

// A table whose indexes are the engine's B-tree record indexes on pages in memory.
class BTreeTable : public zdbtest::FakeTableData {
public:
    // The page manager is set first, and the null factory makes the base index manager build its
    // own page-based indexes instead of FakeIndex.
    BTreeTable(TZDBDatabaseData* db, TZDBPageManager* pages) : FakeTableData(db, "Keys") {
        PageManager = pages;
        IndexManager = std::make_unique<TZDBBaseIndexManager>(this, pages, nullptr);
    }
};

// Keys 5, 3 and 9 land in slots 0, 1 and 2 before the unique index exists. The constraint list is
// emptied, then gets one constraint from that index. violates returns the thrown code, or 0 when
// the check passes.
TEST(TableWithBTreeIndexes, UniqueKeysFollowInsertsUpdatesAndDeletes) {
    zdbtest::FakeDatabaseData db;
    zdbtest::MemoryPageStore store(1024);
    TZDBPageManager pages(1024, 40, &store);
    BTreeTable table(&db, &pages);
    TZDBFieldDefs fields;
    fields.AddFieldDef("K", dtInteger);
    fields.AddFieldDef("V", dtString, 12);
    table.Define(fields);
    zdbtest::TestSession session;
    session.SessionID = 0;
    zdbtest::TestCursor cursor(&session);
    cursor.LoadFrom(table);
    auto setK = [&](int32_t k) {
        TZDBVariant v;
        v.SetAsInteger(k);
        cursor.SetFieldValue(v, 0, true);
    };
    for (int32_t k : {5, 3, 9}) {
        setK(k);
        ASSERT_TRUE(table.InsertRecord(cursor));
    }
    // Made on a table that already has records: filled from them.
    TZDBIndexDef def;
    def.Name = "ByK";
    def.Unique = FlagSet;
    def.SetColumnsFromLists({"K"}, {""}, {""});
    int32_t id = table.AddIndex(def, &cursor);
    EXPECT_NE(table.GetIndexDefs().GetIndexDef(0).RootPageNo, -1);
    TZDBConstraintDefs none;
    table.SetConstraintDefs(none);
    table.ConstraintManager->AddConstraintFromIndexDef(table.GetIndexDefs().GetIndexDef(0));

    auto violates = [&](int32_t k) {
        setK(k);
        return codeOf([&] {
            table.ConstraintManager->CheckConstraints(0, cursor.CurrentRecord, true, cursor.CurrentRecordID,
                                                      false, nullptr);
        });
    };
    EXPECT_EQ(violates(3), 30320);
    EXPECT_EQ(violates(4), 0);
    ASSERT_TRUE(table.InsertRecord(cursor)); // 4, record 3
    EXPECT_EQ(violates(4), 30320);

    // Update 4 -> 7: the old key is free again, the new one taken.
    std::vector<unsigned char> old(cursor.record);
    setK(7);
    ASSERT_TRUE(table.UpdateRecord(cursor));
    EXPECT_EQ(violates(4), 0);
    EXPECT_EQ(violates(7), 30320);

    // Loads the stored bytes of slot 1, so the index delete uses key 3.
    cursor.CurrentRecordID = {1, 0}; // the record with 3
    cursor.record = table.Records().Records[1];
    ASSERT_TRUE(table.DeleteRecord(cursor));
    EXPECT_EQ(violates(3), 0);
    EXPECT_EQ(table.IndexManager->GetIndex(id).GetRecNoByRecordID(0, TZDBRecordID{1, 0}, old.data()), -1);
    // Writes out the pages the index changed for session 0.
    pages.Commit(0);
}

} // namespace
