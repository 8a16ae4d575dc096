// The cursor's base operations: projection, field access by table and visible number,
// index name, rename, position, range and filter state.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "db/base/tests/support/native_code.h"
#include "db/storage/tests/support/storage_fakes.h"

using namespace zdb;
using zdbtest::codeOf;

namespace {

// A filter expression that remembers what it was bound to.
class StubExpression : public ICursorExpression {
public:
    void CollectScanConditions(TZDBScanSearchConditionArray&, const IScanIndexDefs&,
                               TZDBBaseSession*) override {}
    bool ExtendScanCondition(TZDBScanSearchCondition&, const IScanIndexDef&, TZDBBaseSession*) override {
        return false;
    }
    void RemoveScanConditionNodes(TZDBScanSearchConditionArray&, int32_t, int32_t) override {}
    void AddOperand(TZDBExprNode*) override {}
    void BindToCursor(TZDBCursor* cursor) override { Bound = cursor; }
    void SetRecordBuffer(const void*, bool) override {}
    bool GetBooleanValue() override { return true; }
    bool IsEmptyCondition() const override { return false; }
    TZDBCursor* Bound = nullptr;
};

struct CursorFixture : ::testing::Test {
    zdbtest::FakeDatabaseData db;
    zdbtest::FakeTableData table{&db, "T"};
    zdbtest::TestSession session;
    zdbtest::TestCursor cursor{&session};

    CursorFixture() {
        TZDBFieldDefs fields;
        fields.AddFieldDef("ID", dtInteger);
        fields.AddFieldDef("NAME", dtString, 8);
        fields.AddFieldDef("WIDE", dtWideString, 4);
        fields.AddFieldDef("CODE", dtString, 6);
        table.Define(fields);
        TZDBIndexDefs indexes;
        TZDBIndexDef& def = indexes.AddIndexDef();
        def.Name = "ByName";
        def.SetColumnsFromLists({"NAME"}, {""}, {""});
        table.SetIndexDefs(indexes);
        cursor.LoadFrom(table);
    }
    std::string visibleNames() {
        std::string s;
        for (int32_t i = 0; i < cursor.FieldDefs.GetCount(); ++i)
            s += (i ? "," : "") + cursor.FieldDefs.GetFieldDef(i).Name;
        return s;
    }
};

TEST_F(CursorFixture, ProjectionNamesAndChecks) {
    cursor.SetProjection({"NAME", "NAME", "id"}, {"NAME", "NAME", ""});
    EXPECT_EQ(visibleNames(), "NAME,NAME_1,ID");
    EXPECT_EQ(cursor.FieldDefs.GetFieldDef(1).TableFieldNo, 1);
    EXPECT_EQ(cursor.FieldDefs.GetFieldDef(2).TableFieldNo, 0);
    // The copies keep the table's offsets.
    EXPECT_EQ(cursor.FieldDefs.GetFieldDef(1).MemoryOffset,
              cursor.TableFieldDefs.GetFieldDef(1).MemoryOffset);
    cursor.SetProjection({"CODE", "NAME", "ID"}, {"X", "X", "X"});
    EXPECT_EQ(visibleNames(), "X,X_1,X_2");

    EXPECT_EQ(codeOf([&] { cursor.SetProjection({"ID"}, {}); }), 10321);
    EXPECT_EQ(codeOf([&] { cursor.SetProjection({}, {}); }), 10322);
    EXPECT_EQ(codeOf([&] { cursor.SetProjection({"ID", "NOPE"}, {"", ""}); }), 10323);
    EXPECT_EQ(visibleNames(), "X,X_1,X_2") << "a refused projection keeps the old one";
}

TEST_F(CursorFixture, FieldValuesByTableAndVisibleNumber) {
    cursor.SetProjection({"CODE", "ID"}, {"", ""});
    TZDBVariant v;
    v.SetAsString("007");
    cursor.SetFieldValue(v, 1, true);  // NAME by table number
    cursor.SetFieldValue(v, 1, false); // visible 1 is ID: cast to an integer
    EXPECT_EQ(v.GetAsString(), "007") << "the caller's value is not converted";
    EXPECT_EQ(v.DataType(), 3);

    TZDBVariant got;
    ASSERT_TRUE(cursor.GetFieldValue(got, 0, true));
    EXPECT_EQ(got.GetAsInteger(), 7);
    ASSERT_TRUE(cursor.GetFieldValue(got, 1, false));
    EXPECT_EQ(got.GetAsInteger(), 7);
    ASSERT_TRUE(cursor.GetFieldValue(got, 1, true));
    EXPECT_EQ(got.GetAsString(), "007");
    EXPECT_FALSE(cursor.GetFieldValue(got, 0, false)) << "CODE is still NULL";
    EXPECT_TRUE(got.IsNull());

    // A NULL value sets the flag and leaves the bytes.
    const TZDBFieldDef& name = cursor.TableFieldDefs.GetFieldDef(1);
    std::string before(static_cast<char*>(cursor.CurrentRecord) + name.MemoryOffset,
                       size_t(name.MemoryDataSize));
    cursor.SetFieldValue(TZDBVariant(3), 1, true);
    EXPECT_TRUE(IsFieldNull(cursor.CurrentRecord, 1));
    EXPECT_EQ(std::string(static_cast<char*>(cursor.CurrentRecord) + name.MemoryOffset,
                          size_t(name.MemoryDataSize)),
              before);

    // Into another record than the current one.
    std::vector<unsigned char> other(size_t(cursor.RecordSize));
    cursor.InitRecord(other.data(), false);
    v.SetAsString("abc");
    cursor.SetFieldValue(v, 0, false, other.data());
    EXPECT_FALSE(IsFieldNull(other.data(), 3));
    EXPECT_TRUE(IsFieldNull(cursor.CurrentRecord, 3));

    struct Bad {
        std::function<void()> call;
        int code;
    } bad[] = {
        {[&] { cursor.GetFieldValue(got, 4, true); }, 20191},
        {[&] { cursor.GetFieldValue(got, 2, false); }, 10317},
        {[&] { cursor.SetFieldValue(v, -1, true); }, 20192},
        {[&] { cursor.SetFieldValue(v, 2, false); }, 20193},
        {[&] { cursor.GetFieldData(2, nullptr, cursor.CurrentRecord); }, 10005},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(codeOf(b.call), b.code);
    v.SetAsString("much too long");
    EXPECT_EQ(codeOf([&] { cursor.SetFieldValue(v, 1, true); }), 20056);
}

TEST_F(CursorFixture, FieldDataGoesThroughTheVisibleMapping) {
    cursor.SetProjection({"ID"}, {"Key"});
    int32_t in = 42, out = 0;
    cursor.SetFieldData(0, &in, cursor.CurrentRecord);
    ASSERT_TRUE(cursor.GetFieldData(0, &out, cursor.CurrentRecord));
    EXPECT_EQ(out, 42);
    TZDBVariant got;
    cursor.GetFieldValue(got, 0, true);
    EXPECT_EQ(got.GetAsInteger(), 42);
}

TEST_F(CursorFixture, StringTailsAreCleared) {
    const TZDBFieldDef& name = cursor.TableFieldDefs.GetFieldDef(1);
    const TZDBFieldDef& wide = cursor.TableFieldDefs.GetFieldDef(2);
    auto* rec = static_cast<unsigned char*>(cursor.CurrentRecord);
    std::memset(rec + name.MemoryOffset, 'x', size_t(name.MemoryDataSize));
    std::memcpy(rec + name.MemoryOffset, "ab", 3);
    SetFieldNull(rec, 1, false);
    std::memset(rec + wide.MemoryOffset, 'y', size_t(wide.MemoryDataSize));
    std::memcpy(rec + wide.MemoryOffset, u"q", 4);
    SetFieldNull(rec, 2, false);
    const TZDBFieldDef& code = cursor.TableFieldDefs.GetFieldDef(3);
    std::memset(rec + code.MemoryOffset, 'z', size_t(code.MemoryDataSize)); // NULL field
    cursor.ClearStringFieldTails(rec);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec) + name.MemoryOffset, size_t(name.MemoryDataSize)),
              std::string("ab") + std::string(size_t(name.MemoryDataSize) - 2, '\0'));
    EXPECT_EQ(rec[wide.MemoryOffset], 'q');
    for (int32_t i = 2; i < wide.MemoryDataSize; ++i)
        EXPECT_EQ(rec[wide.MemoryOffset + i], 0) << i;
    for (int32_t i = 0; i < code.MemoryDataSize; ++i)
        EXPECT_EQ(rec[code.MemoryOffset + i], 0) << i;
}

TEST_F(CursorFixture, IndexNameRenameAndDefinitions) {
    cursor.SetIndexName("byname");
    EXPECT_EQ(cursor.IndexObjectID, table.GetIndexDefs().GetIndexDef(0).ObjectID);
    EXPECT_TRUE(cursor.IsIndexSet());
    cursor.SetIndexName("Unknown");
    EXPECT_EQ(cursor.IndexObjectID, -1);
    EXPECT_FALSE(cursor.IsIndexSet());
    EXPECT_EQ(&cursor.GetIndexDefs(), &cursor.IndexDefs);

    cursor.RenameField("name", "Title");
    EXPECT_EQ(cursor.FieldDefs.GetFieldDef(1).Name, "Title");
    EXPECT_EQ(codeOf([&] { cursor.RenameField("name", "X"); }), 30345);
    EXPECT_EQ(codeOf([&] { cursor.RenameField("Title", "id"); }), 30346);
}

TEST_F(CursorFixture, RecordBuffersAndPositions) {
    cursor.RecordBufferSize = cursor.RecordSize + 20;
    void* rec = cursor.AllocRecord();
    void* buf = cursor.AllocRecordBuffer();
    for (int32_t i = 0; i < cursor.RecordSize; ++i)
        EXPECT_EQ(static_cast<unsigned char*>(rec)[i], 0);
    cursor.InitRecordBuffer(buf);
    EXPECT_TRUE(IsFieldNull(buf, 0));
    EXPECT_EQ(static_cast<unsigned char*>(buf)[cursor.RecordBufferSize - 1], 0);
    cursor.FreeRecordBuffer(rec);
    cursor.FreeRecordBuffer(buf);
    EXPECT_EQ(rec, nullptr);

    cursor.Position = {0, 1, {123456, 7}};
    TZDBCursorPosition saved = cursor.SavePosition();
    cursor.Position = {};
    cursor.RestorePosition(saved);
    EXPECT_EQ(cursor.Position.Bof, 0);
    EXPECT_EQ(cursor.Position.Eof, 1);
    EXPECT_EQ(cursor.Position.RecordID, (TZDBRecordID{123456, 7}));
}

TEST_F(CursorFixture, RangeFilterAndTheRecordBitmap) {
    cursor.RecordBitmap = std::make_unique<TZDBRecordBitmap>(&table);
    auto fill = [&] {
        cursor.RecordBitmap->IncludeRecord(3);
        cursor.RecordBitmap->Built = 1;
    };
    EXPECT_FALSE(cursor.NeedsRecordBitmap());

    fill();
    std::vector<unsigned char> key(size_t(cursor.RecordSize), 0x5A);
    cursor.SetRange(key.data(), nullptr, true, false, 1, 0);
    EXPECT_TRUE(cursor.IsRanged());
    EXPECT_TRUE(cursor.NeedsRecordBitmap());
    EXPECT_EQ(cursor.RecordBitmap->GetIncludedCount(), 0);
    key[0] = 0; // the range holds its own copy
    EXPECT_EQ(static_cast<unsigned char*>(cursor.RangeStart)[0], 0x5A);
    EXPECT_EQ(cursor.RangeEnd, nullptr);
    fill();
    cursor.CancelRange();
    EXPECT_FALSE(cursor.IsRanged());
    EXPECT_EQ(cursor.RecordBitmap->Built, 0);

    StubExpression filter;
    fill();
    cursor.SetFilterExpression(&filter);
    EXPECT_EQ(filter.Bound, &cursor);
    EXPECT_TRUE(cursor.IsFiltered());
    EXPECT_EQ(cursor.RecordBitmap->GetIncludedCount(), 0);
    cursor.SetFilterExpression(nullptr);
    EXPECT_FALSE(cursor.IsFiltered());
    cursor.OnFilterRecord = [](TZDBCursor&) { return true; };
    EXPECT_TRUE(cursor.IsFiltered());
    cursor.OnFilterRecord = nullptr;
    cursor.DistinctCount = 1;
    EXPECT_TRUE(cursor.NeedsRecordBitmap());
}

TEST(SessionNamedObjects, ReplacedByIDOrByName) {
    zdbtest::TestSession s;
    EXPECT_EQ(s.SessionID, -1);
    s.AddNamedObject(std::make_unique<TZDBSessionNamedObjectSequenceValue>(5, 10));
    s.AddNamedObject(std::make_unique<TZDBSessionNamedObjectSequenceValue>(6, 20));
    s.AddNamedObject(std::make_unique<TZDBSessionNamedObjectSequenceValue>(5, 11));
    ASSERT_EQ(s.NamedObjectCount(), 2);
    EXPECT_EQ(static_cast<TZDBSessionNamedObjectSequenceValue*>(s.GetNamedObjectByID(5))->Value, 11);
    s.AddNamedObject(std::make_unique<TZDBSessionNamedObject>(-1, "seq"));
    s.AddNamedObject(std::make_unique<TZDBSessionNamedObject>(-1, "SEQ"));
    EXPECT_EQ(s.NamedObjectCount(), 3);
    EXPECT_EQ(s.FindNamedObject("Seq")->Name, "SEQ");
    EXPECT_EQ(s.GetNamedObjectByID(99), nullptr);
}

} // namespace
