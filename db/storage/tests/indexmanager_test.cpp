// The index manager: indexes kept in step with inserts, updates and deletes, temporary
// indexes per session and their refresh, metadata without temporary indexes, lookups.
#include <gtest/gtest.h>

#include "db/base/streams.h"
#include "db/base/tests/support/native_code.h"
#include "db/storage/pages.h"
#include "db/storage/tests/support/storage_fakes.h"

using namespace zdb;
using zdbtest::codeOf;

namespace {

// Each test starts from table T with an integer field A and a string field B of length 10, and two
// stored indexes: IA on A and IB on B. The indexes are created under session 3 before the cursor
// loads the table. The log is cleared last so that creation events never appear in a test's
// expectations.
struct IndexFixture : ::testing::Test {
    zdbtest::FakeDatabaseData db;
    zdbtest::FakeTableData* table;
    zdbtest::TestSession session;
    zdbtest::TestCursor cursor{&session};
    // Entries read as index name, action and record number: "IA:insert:0" is IA receiving record
    // 0.
    std::vector<std::string>& log() { return table->Log; }
    TZDBBaseIndexManager& im() { return *table->IndexManager; }

    IndexFixture() {
        session.SessionID = 3;
        cursor.TableName = "T";
        // GetTableData hands back the base type, and the cast reaches the fake's Log, Define,
        // Records and RenameField used below.
        table = static_cast<zdbtest::FakeTableData*>(db.GetTableData(cursor));
        TZDBFieldDefs fields;
        fields.AddFieldDef("A", dtInteger);
        fields.AddFieldDef("B", dtString, 10);
        table->Define(fields);
        TZDBIndexDefs indexes;
        addIndexDef(indexes, "IA", "A");
        addIndexDef(indexes, "IB", "B");
        table->SetIndexDefs(indexes);
        im().CreateAllIndexes(session.SessionID);
        cursor.LoadFrom(*table);
        log().clear();
    }
    static void addIndexDef(TZDBIndexDefs& defs, const std::string& name, const std::string& field) {
        TZDBIndexDef& def = defs.AddIndexDef();
        def.Name = name;
        def.SetColumnsFromLists({field}, {"ASC"}, {"CASE"});
    }
    int32_t idOf(const std::string& name) { return im().IndexDefs.GetIndexDefByName(name)->ObjectID; }
    uint32_t counterOf(const std::string& name) {
        return im().IndexDefs.GetIndexDefByName(name)->StateCounter;
    }
    void setA(int32_t a) {
        TZDBVariant v;
        v.SetAsInteger(a);
        cursor.SetFieldValue(v, 0, true);
    }
};

TEST_F(IndexFixture, CreatingTheIndexesStoresTheirRoots) {
    // In the fakes an index's root page is 100 plus its object ID, so an ID of 5 would give root
    // page 105.
    EXPECT_EQ(im().IndexDefs.GetIndexDefByName("IA")->RootPageNo, 100 + idOf("IA"));
    EXPECT_EQ(im().IndexDefs.GetIndexDefByName("IB")->RootPageNo, 100 + idOf("IB"));
    EXPECT_EQ(im().OpenIndexCount(), 0); // built and freed, opened on demand
}

TEST_F(IndexFixture, EveryIndexFollowsInsertUpdateAndDelete) {
    setA(1);
    ASSERT_TRUE(table->InsertRecord(cursor));
    // Nothing is open before the insert, so each index is opened on first use, in definition
    // order, just before it receives the record.
    EXPECT_EQ(log(), (std::vector<std::string>{"IA:open", "IA:insert:0", "IB:open", "IB:insert:0"}));
    EXPECT_EQ(counterOf("IA"), 1u);
    EXPECT_EQ(counterOf("IB"), 1u);

    log().clear();
    setA(2);
    ASSERT_TRUE(table->UpdateRecord(cursor));
    EXPECT_EQ(log(), (std::vector<std::string>{"IA:update:0", "IB:update:0"}));
    // StateCounter moves once per change: 1 after the insert, 2 after this update, 3 after the
    // delete below.
    EXPECT_EQ(counterOf("IA"), 2u);
    im().UpdateAllIndexes(session.SessionID, cursor.CurrentRecord, cursor.CurrentRecord,
                          cursor.CurrentRecordID, true);
    EXPECT_EQ(counterOf("IA"), 2u); // the flag keeps the counters

    log().clear();
    ASSERT_TRUE(table->DeleteRecord(cursor));
    EXPECT_EQ(log(), (std::vector<std::string>{"IA:delete:0", "IB:delete:0"}));
    EXPECT_EQ(counterOf("IB"), 3u);

    log().clear();
    im().DeleteFromAllIndexes(session.SessionID, cursor.CurrentRecord, cursor.CurrentRecordID);
    EXPECT_TRUE(log().empty()) << "a record the table no longer holds is left alone";
}

TEST_F(IndexFixture, GetIndexOpensOnceAndRefusesUnknownIDs) {
    TZDBIndex& a = im().GetIndex(idOf("IA"));
    EXPECT_EQ(&im().GetIndex(idOf("IA")), &a);
    EXPECT_EQ(log(), (std::vector<std::string>{"IA:open"}));
    // 999 names no index, so both the lookup and the delete raise native error 20018, which codeOf
    // returns.
    EXPECT_EQ(codeOf([&] { im().GetIndex(999); }), 20018);
    EXPECT_EQ(codeOf([&] { im().DeleteIndex(session.SessionID, 999); }), 20018);
}

TEST_F(IndexFixture, AddAndDeleteIndex) {
    TZDBIndexDef def;
    def.Name = "IAB";
    def.SetColumnsFromLists({"A", "B"}, {"ASC", "DESC"}, {"", ""});
    // The new index takes the database's next object ID.
    int32_t next = db.NextObjectID;
    int32_t id = im().AddIndex(session.SessionID, def);
    EXPECT_EQ(id, next);
    EXPECT_EQ(im().IndexDefs.GetCount(), 3);
    EXPECT_EQ(im().IndexDefs.GetIndexDefByName("IAB")->RootPageNo, 100 + id);
    log().clear();
    im().DeleteIndex(session.SessionID, id);
    // Dropping opens the index first. Afterwards its definition is gone and nothing is left open.
    EXPECT_EQ(log(), (std::vector<std::string>{"IAB:open", "IAB:drop"}));
    EXPECT_EQ(im().IndexDefs.GetIndexDefByName("IAB"), nullptr);
    EXPECT_EQ(im().OpenIndexCount(), 0);
}

TEST_F(IndexFixture, NewIndexesAreFilledWithEveryStoredRecord) {
    for (int32_t a : {1, 2, 3}) {
        setA(a);
        ASSERT_TRUE(table->InsertRecord(cursor));
    }
    // ID {1, 0} selects the second inserted record, so the fill below visits only records 0 and 2.
    cursor.CurrentRecordID = {1, 0};
    ASSERT_TRUE(table->DeleteRecord(cursor));
    log().clear();
    TZDBIndexDef def;
    def.Name = "IX";
    def.SetColumnsFromLists({"B"}, {""}, {""});
    im().AddIndex(session.SessionID, def);
    // The new index is created first and then filled from every record still stored.
    EXPECT_EQ(log(), (std::vector<std::string>{"IX:create", "IX:fill:0", "IX:fill:2"}));
}

TEST_F(IndexFixture, EmptyAllIndexesClosesThem) {
    im().GetIndex(idOf("IA"));
    log().clear();
    im().EmptyAllIndexes(session.SessionID);
    // IA, already open, is emptied at once. IB is opened before it is emptied, and both are closed
    // afterwards.
    EXPECT_EQ(log(), (std::vector<std::string>{"IA:empty", "IB:open", "IB:empty"}));
    EXPECT_EQ(im().OpenIndexCount(), 0);
}

TEST_F(IndexFixture, TemporaryIndexesPerSession) {
    bool created = false;
    // No index matches B then A for session 3, so a temporary one is made, tied to session 3 and
    // named with the TEMPORARY_INDEX_ prefix.
    int32_t first = im().FindOrCreateIndex(3, {"B", "A"}, {"ASC", "ASC"}, {"", ""}, created);
    EXPECT_TRUE(created);
    const TZDBIndexDef* def = static_cast<const TZDBIndexDef*>(im().IndexDefs.GetDefByObjectID(first));
    ASSERT_NE(def, nullptr);
    EXPECT_TRUE(def->IsTemporary());
    EXPECT_EQ(def->TemporarySessionID, 3);
    EXPECT_EQ(def->Name.rfind("TEMPORARY_INDEX_", 0), 0u);

    // The same session asking for the same columns gets the same index back. Session 4 gets a
    // separate one.
    EXPECT_EQ(im().FindOrCreateIndex(3, {"B", "A"}, {"ASC", "ASC"}, {"", ""}, created), first);
    EXPECT_FALSE(created);
    int32_t other = im().FindOrCreateIndex(4, {"B", "A"}, {"ASC", "ASC"}, {"", ""}, created);
    EXPECT_TRUE(created);
    EXPECT_NE(other, first);
    // An existing stored index serves every session.
    EXPECT_EQ(im().FindOrCreateIndex(4, {"A"}, {"ASC"}, {""}, created), idOf("IA"));
    EXPECT_FALSE(created);
}

TEST_F(IndexFixture, MetadataLeavesTemporaryIndexesOut) {
    bool created = false;
    im().FindOrCreateIndex(3, {"B"}, {"DESC"}, {""}, created);
    // The three definitions are IA, IB and the temporary index.
    ASSERT_EQ(im().IndexDefs.GetCount(), 3);
    TZDBMemoryStream stream;
    im().SaveMetadata(stream);
    stream.Seek(0, 0);
    // The manager here is given no page managers; it only reads the saved definitions back.
    TZDBBaseIndexManager loaded(table, nullptr, nullptr);
    loaded.LoadMetadata(stream);
    // Only IA and IB come back, in their saved order.
    ASSERT_EQ(loaded.IndexDefs.GetCount(), 2);
    EXPECT_EQ(loaded.IndexDefs.GetIndexDef(0).Name, "IA");
    EXPECT_EQ(loaded.IndexDefs.GetIndexDef(1).Name, "IB");
}

TEST_F(IndexFixture, StaleTemporaryIndexesAreRebuiltOnce) {
    bool created = false;
    int32_t temp = im().FindOrCreateIndex(3, {"B"}, {"DESC"}, {""}, created);
    std::string name = im().IndexDefs.GetDefByObjectID(temp)->Name;
    log().clear();
    EXPECT_FALSE(im().RefreshTemporaryIndexes(3)) << "nothing changed since it was made";

    // A change this process's indexes did not see (another process wrote the table): the
    // table's counter moves, the temporary index's does not.
    zdbtest::TestSession otherSession;
    otherSession.SessionID = 4;
    zdbtest::TestCursor other(&otherSession);
    other.LoadFrom(*table);
    // This insert goes through the table and its manager, so the temporary index's counter keeps
    // pace with the table's.
    ASSERT_TRUE(table->InsertRecord(other));
    EXPECT_FALSE(im().RefreshTemporaryIndexes(3)) << "changes made through the manager keep it current";
    // Raising the record counter directly leaves the table's counter ahead of the temporary
    // index's, as if another process had written the table.
    table->Records().Counter += 5;
    log().clear();
    EXPECT_TRUE(im().RefreshTemporaryIndexes(3));
    // The rebuild refills from the single stored record 0.
    EXPECT_EQ(log(), (std::vector<std::string>{name + ":rebuild", name + ":fill:0"}))
        << "rebuilt from the table's records; stored indexes are never rebuilt";
    // After the rebuild the counters agree, so there is nothing left to refresh.
    EXPECT_FALSE(im().RefreshTemporaryIndexes(3));
    // A nonzero Refreshing blocks the rebuild, even though the counter moved again below.
    im().Refreshing = 1;
    table->Records().Counter += 1;
    EXPECT_FALSE(im().RefreshTemporaryIndexes(3)) << "no rebuild inside a rebuild";
}

TEST_F(IndexFixture, PageManagerFollowsTheKindOfIndex) {
    // A separate page manager is passed for temporary indexes. GetPageManager returns it only when
    // the definition's Temporary flag is set, and the table's own page manager otherwise.
    TZDBPageManager temp(512, 0);
    TZDBBaseIndexManager manager(table, &temp, nullptr);
    TZDBIndexDef def;
    EXPECT_EQ(manager.GetPageManager(def), table->PageManager);
    def.Temporary = 1;
    EXPECT_EQ(manager.GetPageManager(def), &temp);
}

TEST_F(IndexFixture, RenamedFieldsAreRenamedInEveryIndex) {
    im().GetIndex(idOf("IB"));
    // The lowercase "b" still finds field B. The rename reaches both IB's definition and the copy
    // held by IB, which was opened above, while IA is left as it was.
    table->RenameField("b", "Bee");
    EXPECT_EQ(im().IndexDefs.GetIndexDefByName("IB")->GetColumn(0).FieldName, "Bee");
    EXPECT_EQ(im().IndexDefs.GetIndexDefByName("IA")->GetColumn(0).FieldName, "A");
    EXPECT_EQ(im().GetIndex(idOf("IB")).IndexDef.GetColumn(0).FieldName, "Bee");
}

} // namespace
