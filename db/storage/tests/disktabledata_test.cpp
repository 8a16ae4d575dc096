// Disk tables: structure, records, BLOB values, DDL and reopening, in a database file of the
// test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "db/base/lebytes.h"
#include "db/base/streams.h"
#include "db/base/tests/support/native_code.h"
#include "db/storage/btreeindex.h"
#include "db/storage/memorytables.h"
#include "db/storage/record.h"
#include "db/storage/recordbitmap.h"
#include "db/storage/tests/support/disk_table_fixture.h"
#include "db/storage/tests/support/diskpagemanager_fixture.h"

using namespace zdb;
using zdbtest::codeOf;

namespace {

// A Locate expression over the integer field it is given.
class IntEquals : public zdbtest::RecordPredicate {
public:
    IntEquals(const TZDBFieldDefs& fields, int32_t fieldNo, int32_t value)
        : RecordPredicate(
              [offset = fields.GetFieldDef(fieldNo).MemoryOffset, fieldNo, value](const uint8_t* record) {
                  return !IsFieldNull(record, fieldNo) && IntAt(record, offset) == value;
              }) {}
};

std::vector<uint8_t> pattern(size_t size, uint32_t seed, bool compressible) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = compressible ? uint8_t('a' + (i / 7 + seed) % 5) : uint8_t(x >> 24);
    }
    return bytes;
}

// Field numbers of the shop table.
enum { fID, fName, fPrice, fNote, fData };

struct DiskTableTest : ::testing::Test {
    zdbtest::DiskTableFixture disk;
    zdbtest::TestCursor cursor{&disk.Session};
    TZDBTableData* table = nullptr;

    // Tables close while the cursors open on them still exist.
    void TearDown() override { disk.Disconnect(); }

    // The table opened for a cursor of another opener's session, as the cursor opens it.
    static TZDBDiskTableData& openFor(TZDBDiskDatabaseData& database, zdbtest::TestCursor& c,
                                      const std::string& name) {
        c.TableName = name;
        auto& t = static_cast<TZDBDiskTableData&>(*database.GetTableData(c));
        t.AddCursor(&c);
        c.LoadFrom(t);
        return t;
    }
    static void setName(zdbtest::TestCursor& c, const std::string& name) {
        TZDBVariant v(3);
        v.SetAsString(name);
        c.SetFieldValue(v, fName, true);
    }
    // A Shop row named n, as a cursor posts it: the header brought up to date, the autoinc
    // value drawn.
    static void insertNamed(TZDBDiskTableData& t, zdbtest::TestCursor& c, TZDBBaseSession* session,
                            const std::string& n) {
        c.InitRecord(c.CurrentRecord, false);
        setName(c, n);
        t.RefreshTableHeader(c.SessionID());
        t.FieldManager->SetAutoincValues(session, c.CurrentRecord);
        ASSERT_TRUE(t.InsertRecord(c));
    }

    // ID autoinc (primary key), Name (indexed, not null), Price, Note (memo), Data (BLOB,
    // compressed).
    static void defineShop(zdbtest::TestCursor& c, const std::string& name = "Shop") {
        c.TableName = name;
        c.TableFieldDefs.Clear();
        c.TableFieldDefs.AddFieldDef("ID", dtAutoIncInteger);
        c.TableFieldDefs.AddFieldDef("Name", dtString, 30);
        c.TableFieldDefs.AddFieldDef("Price", dtFloat);
        c.TableFieldDefs.AddFieldDef("Note", dtMemo);
        TZDBFieldDef& data = c.TableFieldDefs.AddFieldDef("Data", dtBlob);
        data.BlobCompressionAlgorithm = caZlib;
        data.BlobCompressionMode = 6;
        data.BlobBlockSize = 8192;
        c.IndexDefs.Clear();
        TZDBIndexDef& pk = c.IndexDefs.AddIndexDef();
        pk.Name = "PK";
        pk.Primary = pk.Unique = FlagSet;
        pk.SetColumnsFromLists({"ID"}, {""}, {""});
        TZDBIndexDef& byName = c.IndexDefs.AddIndexDef();
        byName.Name = "ByName";
        byName.SetColumnsFromLists({"Name"}, {""}, {""});
        c.ConstraintDefs.Clear();
        TZDBConstraintDefPrimary& key = c.ConstraintDefs.AddPrimary();
        key.Name = "PK_Shop";
        key.TargetName = "PK";
        key.Columns = {{"ID", 0}};
        c.ConstraintDefs.AddNotNull().TargetName = "Name";
    }

    void createShop() {
        defineShop(cursor);
        table = disk.CreateTable(cursor);
    }

    void setInt(int32_t field, std::optional<int32_t> v, zdbtest::TestCursor* c = nullptr) {
        TZDBVariant value(7);
        if (v) value.SetAsInteger(*v);
        (c ? *c : cursor).SetFieldValue(value, field, true);
    }
    void setString(int32_t field, std::optional<std::string> v, zdbtest::TestCursor* c = nullptr) {
        TZDBVariant value(3);
        if (v) value.SetAsString(*v);
        (c ? *c : cursor).SetFieldValue(value, field, true);
    }
    void setDouble(int32_t field, std::optional<double> v) {
        TZDBVariant value(13);
        if (v) value.SetAsDouble(*v);
        cursor.SetFieldValue(value, field, true);
    }
    std::optional<std::string> getString(int32_t field, zdbtest::TestCursor* c = nullptr) {
        TZDBVariant v;
        (c ? *c : cursor).GetFieldValue(v, field, true);
        if (v.IsNull()) return std::nullopt;
        return v.GetAsString();
    }
    std::optional<int64_t> getInt(int32_t field) {
        TZDBVariant v;
        cursor.GetFieldValue(v, field, true);
        if (v.IsNull()) return std::nullopt;
        return v.GetAsLargeInt();
    }

    // The field's value written through a BLOB stream, as a data set writes it.
    static void writeBlob(TZDBTableData& t, zdbtest::TestCursor& c, int32_t field,
                          const std::vector<uint8_t>& bytes) {
        auto stream = t.GetBlobStream(c, field, bmWrite);
        stream->WriteBuffer(bytes.data(), int64_t(bytes.size()));
        t.WriteBlobStream(c, field, *stream);
    }
    static std::vector<uint8_t> readBlob(TZDBTableData& t, zdbtest::TestCursor& c, int32_t field) {
        auto stream = t.GetBlobStream(c, field, bmRead);
        std::vector<uint8_t> bytes(size_t(stream->GetSize()));
        stream->SetPosition(0);
        stream->ReadBuffer(bytes.data(), int64_t(bytes.size()));
        return bytes;
    }

    void newRecord(zdbtest::TestCursor& c) { c.InitRecord(c.CurrentRecord, false); }

    // A row as a data set posts it: autoinc filled, then inserted.
    void insertRow(const std::optional<std::string>& name, std::optional<double> price,
                   const std::vector<uint8_t>& data = {}) {
        newRecord(cursor);
        setString(fName, name);
        setDouble(fPrice, price);
        if (!data.empty()) writeBlob(*table, cursor, fData, data);
        table->FieldManager->SetAutoincValues(&disk.Session, cursor.CurrentRecord);
        ASSERT_TRUE(table->InsertRecord(cursor));
    }

    // Every record of the cursor's order, read through the table data.
    std::vector<std::string> walk(TZDBTableData& t, zdbtest::TestCursor& c, uint8_t mode = gmNext) {
        std::vector<std::string> out;
        c.Position = {};
        if (mode == gmPrior) c.Position.Bof = 0, c.Position.Eof = 1;
        while (t.GetRecord(c, mode) == grOK) {
            TZDBVariant id, name;
            c.GetFieldValue(id, fID, true);
            c.GetFieldValue(name, fName, true);
            out.push_back(std::to_string(id.GetAsInteger()) + ":" +
                          (name.IsNull() ? "-" : name.GetAsString()));
        }
        return out;
    }
};

// Each record's memory image and BLOB bytes, in physical order, and the definitions' stream
// forms: what must survive closing and reopening.
struct TableImage {
    std::vector<std::vector<uint8_t>> Records;
    std::vector<std::vector<uint8_t>> Blobs;
    std::vector<uint8_t> Definitions;
    std::vector<int32_t> IndexOrder;
    bool operator==(const TableImage&) const = default;
};

TableImage imageOf(TZDBTableData& t, zdbtest::TestCursor& c, int32_t indexID) {
    TableImage image;
    TZDBMemoryStream defs;
    t.GetFieldDefs().SaveToStream(defs);
    t.GetIndexDefs().SaveToStream(defs);
    t.GetConstraintDefs().SaveToStream(defs);
    auto* p = static_cast<const uint8_t*>(defs.Memory());
    image.Definitions.assign(p, p + defs.Size());
    c.IndexObjectID = -1;
    c.Position = {};
    while (t.GetRecord(c, gmNext) == grOK) {
        auto* r = static_cast<const uint8_t*>(c.CurrentRecord);
        image.Records.emplace_back(r, r + c.RecordSize);
        for (int32_t f = 0; f < t.GetFieldDefs().GetCount(); ++f)
            if (t.GetFieldDefs().GetFieldDef(f).IsBlob())
                image.Blobs.push_back(DiskTableTest::readBlob(t, c, f));
    }
    c.IndexObjectID = indexID;
    c.Position = {};
    while (t.GetRecord(c, gmNext) == grOK) {
        TZDBVariant v;
        c.GetFieldValue(v, 0, true);
        image.IndexOrder.push_back(v.IsNull() ? -1 : v.GetAsInteger());
    }
    c.IndexObjectID = -1;
    return image;
}

TEST_F(DiskTableTest, RecordsChangeAndReadBackInPhysicalAndIndexOrder) {
    createShop();
    EXPECT_EQ(codeOf([&] {
                  zdbtest::DiskCursor none(disk, "Empty");
                  disk.Database->GetTableData(none)->CreateTable(&none);
              }),
              20128);
    const std::vector<std::string> names{"pear", "apple", "fig", "kiwi", "date"};
    for (size_t i = 0; i < names.size(); ++i)
        insertRow(names[i], i % 2 ? std::nullopt : std::optional<double>(1.5 * double(i)));
    EXPECT_EQ(table->GetRecordCount(&cursor), 5);
    EXPECT_EQ(table->GetLastAutoincValue(fID, 0), 5);
    EXPECT_EQ(walk(*table, cursor),
              (std::vector<std::string>{"1:pear", "2:apple", "3:fig", "4:kiwi", "5:date"}));
    EXPECT_EQ(walk(*table, cursor, gmPrior),
              (std::vector<std::string>{"5:date", "4:kiwi", "3:fig", "2:apple", "1:pear"}));

    const int32_t byName = table->GetIndexDefs().GetIndexDef(1).ObjectID;
    cursor.IndexObjectID = byName;
    EXPECT_EQ(walk(*table, cursor),
              (std::vector<std::string>{"2:apple", "5:date", "3:fig", "4:kiwi", "1:pear"}));

    // Locate and GotoKey through the shared record access.
    cursor.IndexObjectID = -1;
    IntEquals idIs3(table->GetFieldDefs(), fID, 3);
    ASSERT_TRUE(table->Locate(cursor, &idIs3));
    EXPECT_EQ(getString(fName), "fig");
    std::vector<uint8_t> key(size_t(cursor.RecordSize), 0);
    InitRecord(cursor.TableFieldDefs, key.data());
    {
        TZDBVariant v(3);
        v.SetAsString("kiwi");
        cursor.SetFieldValue(v, fName, true, key.data());
    }
    cursor.KeyBuffer = key.data();
    cursor.KeyFieldCount = 1;
    cursor.IndexObjectID = byName;
    ASSERT_TRUE(table->GotoKey(cursor, sctEqual));
    ASSERT_EQ(table->GetRecord(cursor, gmCurrent), grOK);
    EXPECT_EQ(getInt(fID), 4);

    // Update moves the record in the name order; NULLs survive.
    cursor.CurrentRecordID = cursor.Position.RecordID;
    setString(fName, "banana");
    ASSERT_TRUE(table->UpdateRecord(cursor));
    EXPECT_EQ(walk(*table, cursor),
              (std::vector<std::string>{"2:apple", "4:banana", "5:date", "3:fig", "1:pear"}));
    cursor.IndexObjectID = -1;
    table->SetPhysicalRecNo(cursor, 2);
    ASSERT_EQ(table->GetRecord(cursor, gmCurrent), grOK);
    EXPECT_EQ(getString(fName), "apple");
    EXPECT_EQ(table->GetPhysicalRecNo(cursor), 2);
    EXPECT_EQ(table->GetRecNo(cursor), 2);
    TZDBVariant price;
    cursor.GetFieldValue(price, fPrice, true);
    EXPECT_TRUE(price.IsNull());

    // Deleting the middle record leaves the cursor between its neighbours; deleting the last
    // one leaves it on the record before.
    cursor.CurrentRecordID = cursor.Position.RecordID;
    ASSERT_TRUE(table->DeleteRecord(cursor));
    EXPECT_EQ(cursor.Position.Bof, 1);
    table->SetPhysicalRecNo(cursor, 4);
    ASSERT_EQ(table->GetRecord(cursor, gmCurrent), grOK);
    ASSERT_EQ(getString(fName), "date");
    cursor.CurrentRecordID = cursor.Position.RecordID;
    ASSERT_TRUE(table->DeleteRecord(cursor));
    EXPECT_EQ(cursor.Position.Bof, 0);
    ASSERT_EQ(table->GetRecord(cursor, gmCurrent), grOK);
    EXPECT_EQ(getString(fName), "banana");
    EXPECT_EQ(walk(*table, cursor), (std::vector<std::string>{"1:pear", "3:fig", "4:banana"}));
    EXPECT_EQ(table->GetRecordCount(&cursor), 3);

    // The constraints came with the table: a duplicate key is refused.
    newRecord(cursor);
    setInt(fID, 3);
    setString(fName, "plum");
    EXPECT_NE(codeOf([&] {
                  TZDBTableDataLock held(*table);
                  table->ConstraintManager->CheckConstraints(0, cursor.CurrentRecord, true, TZDBRecordID{},
                                                             false, nullptr);
              }),
              0);
}

TEST_F(DiskTableTest, BlobValuesOfEverySizeRoundTrip) {
    createShop();
    const int32_t d = disk.Database->PageSize - 40;
    struct Case {
        size_t size;
        bool compressible;
    };
    const std::vector<Case> cases{{1, false},         {100, false},           {size_t(d - 100), false},
                                  {size_t(d), false}, {size_t(3 * d), false}, {200000, true},
                                  {70000, false}};
    for (size_t i = 0; i < cases.size(); ++i)
        insertRow("row" + std::to_string(i), 1.0, pattern(cases[i].size, uint32_t(i), cases[i].compressible));
    insertRow("none", 1.0); // NULL BLOB

    auto check = [&](TZDBTableData& t, zdbtest::TestCursor& c) {
        c.Position = {};
        for (size_t i = 0; i <= cases.size(); ++i) {
            ASSERT_EQ(t.GetRecord(c, gmNext), grOK);
            if (i == cases.size()) {
                EXPECT_TRUE(IsFieldNull(c.CurrentRecord, fData));
                EXPECT_TRUE(readBlob(t, c, fData).empty());
                continue;
            }
            EXPECT_TRUE(readBlob(t, c, fData) == pattern(cases[i].size, uint32_t(i), cases[i].compressible))
                << cases[i].size;
        }
    };
    check(*table, cursor);
    // The compressed value takes far fewer bytes than its size.
    {
        cursor.Position = {};
        for (int i = 0; i < 6; ++i)
            table->GetRecord(cursor, gmNext);
        TZDBBlobData stored;
        ASSERT_NE(static_cast<TZDBDiskTableData*>(table)->GetBlobData(cursor, fData, stored), nullptr);
        EXPECT_EQ(stored.UncompressedSize, 200000);
        EXPECT_LT(stored.StoredSize, 20000);
        table->FreeBlobData(cursor, fData);
    }
    // The value slots hand over the stored form: the second record's value copied onto the
    // sixth replaces a large compressed value with a small plain one.
    {
        TZDBVariant large;
        table->GetBlobData(cursor, fData, large);
        TZDBStoredBlob stored;
        ASSERT_TRUE(TakeBlobValue(large, stored));
        EXPECT_EQ(stored.UncompressedSize, 200000);
        cursor.Position = {};
        table->GetRecord(cursor, gmNext);
        ASSERT_EQ(table->GetRecord(cursor, gmNext), grOK);
        TZDBVariant small;
        table->GetBlobData(cursor, fData, small);
        for (int i = 0; i < 4; ++i)
            table->GetRecord(cursor, gmNext);
        table->SetBlobData(cursor, fData, small);
        cursor.CurrentRecordID = cursor.Position.RecordID;
        ASSERT_TRUE(table->UpdateRecord(cursor));
        ASSERT_EQ(table->GetRecord(cursor, gmCurrent), grOK);
        EXPECT_TRUE(readBlob(*table, cursor, fData) == pattern(100, 1, false));
        insertRow("again", 1.0, pattern(200000, 5, true));
    }

    disk.Disconnect();
    disk.Connect();
    zdbtest::DiskCursor reopened(disk, "Shop");
    TZDBTableData* t = disk.OpenTable(reopened);
    reopened.Position = {};
    for (size_t i = 0; i < 5; ++i) {
        ASSERT_EQ(t->GetRecord(reopened, gmNext), grOK);
        EXPECT_TRUE(readBlob(*t, reopened, fData) ==
                    pattern(cases[i].size, uint32_t(i), cases[i].compressible));
    }
    ASSERT_EQ(t->GetRecord(reopened, gmNext), grOK);
    EXPECT_TRUE(readBlob(*t, reopened, fData) == pattern(100, 1, false));
    t->GetRecord(reopened, gmNext);
    t->GetRecord(reopened, gmNext);
    ASSERT_EQ(t->GetRecord(reopened, gmNext), grOK);
    EXPECT_TRUE(readBlob(*t, reopened, fData) == pattern(200000, 5, true));
    // Cached values are released as the streams are read.
    EXPECT_EQ(static_cast<TZDBDiskTableData*>(t)->BlobManager->CachedItemCount(), 0);
}

// A BLOB value copied between a disk table and a memory table, both ways, keeps its bytes.
TEST_F(DiskTableTest, BlobValuesCopyToAndFromAMemoryTable) {
    createShop();
    const std::vector<uint8_t> bytes = pattern(50000, 11, true);
    insertRow("one", 1.0, bytes);
    cursor.Position = {};
    ASSERT_EQ(table->GetRecord(cursor, gmNext), grOK);

    zdbtest::FakeDatabaseData memoryDb;
    zdbtest::TestSession memorySession;
    zdbtest::TestCursor memoryCursor(&memorySession);
    memoryCursor.TableName = "Copy";
    memoryCursor.TableFieldDefs.Assign(cursor.TableFieldDefs);
    TZDBMemoryTableData memory(&memoryDb, "Copy");
    memory.CreateTable(&memoryCursor);
    memoryCursor.LoadFrom(memory);

    TZDBVariant value;
    table->GetBlobData(cursor, fData, value);
    memory.SetBlobData(memoryCursor, fData, value);
    ASSERT_TRUE(memory.InsertRecord(memoryCursor));
    memoryCursor.Position.Bof = memoryCursor.Position.Eof = 0;
    ASSERT_EQ(memory.GetRecord(memoryCursor, gmCurrent), grOK);
    EXPECT_TRUE(readBlob(memory, memoryCursor, fData) == bytes);

    // And back onto a new disk record.
    TZDBVariant back;
    memory.GetBlobData(memoryCursor, fData, back);
    memory.FreeBlobData(memoryCursor, fData);
    newRecord(cursor);
    setString(fName, "two");
    table->SetBlobData(cursor, fData, back);
    ASSERT_TRUE(table->InsertRecord(cursor));
    cursor.Position.RecordID = cursor.CurrentRecordID;
    cursor.Position.Bof = cursor.Position.Eof = 0;
    ASSERT_EQ(table->GetRecord(cursor, gmCurrent), grOK);
    EXPECT_EQ(getString(fName), "two");
    EXPECT_TRUE(readBlob(*table, cursor, fData) == bytes);
}

TEST_F(DiskTableTest, EmptyTableHandsBackItsPagesAndSavesTheHeader) {
    createShop();
    auto fill = [&] {
        for (int i = 0; i < 200; ++i)
            insertRow("n" + std::to_string(i), i,
                      i % 10 == 0 ? pattern(9000, uint32_t(i), false) : std::vector<uint8_t>{});
    };
    fill();
    const int32_t pagesWhenFull = disk.Database->DiskPageManager()->GetTotalPageCount();
    disk.CloseTable(cursor);
    zdbtest::DiskCursor emptier(disk, "Shop");
    TZDBTableData* t = disk.Database->GetTableData(emptier);
    t->EmptyTable(&emptier);
    EXPECT_TRUE(t->Cursors.empty());
    disk.Database->FreeTableData(t);

    table = disk.OpenTable(cursor);
    EXPECT_EQ(table->GetRecordCount(&cursor), 0);
    EXPECT_EQ(walk(*table, cursor), std::vector<std::string>{});
    // The pages came back: filling the table again does not grow the file.
    fill();
    EXPECT_EQ(disk.Database->DiskPageManager()->GetTotalPageCount(), pagesWhenFull);
    EXPECT_EQ(table->GetRecordCount(&cursor), 200);
    // The autoinc sequence started again.
    EXPECT_EQ(table->GetLastAutoincValue(fID, 0), 200);
}

TEST_F(DiskTableTest, RenameAndDeleteChangeTheTableList) {
    createShop();
    for (int i = 0; i < 50; ++i)
        insertRow("n" + std::to_string(i), i, pattern(6000, uint32_t(i), false));
    const int32_t pages = disk.Database->DiskPageManager()->GetTotalPageCount();

    zdbtest::DiskCursor other(disk, "Shop");
    TZDBTableData* t = disk.Database->GetTableData(other);
    ASSERT_EQ(t, table);
    // Open by another cursor: renaming is refused and nothing changes.
    EXPECT_EQ(codeOf([&] { t->RenameTable("Store", &other); }), 20242);
    disk.CloseTable(cursor);
    t = disk.Database->GetTableData(other);
    t->RenameTable("Store", &other);
    EXPECT_EQ(t->TableName, "Store");
    disk.Database->FreeTableData(t);
    TZDBStringList names;
    disk.Database->GetTablesList(names);
    EXPECT_EQ(names, (TZDBStringList{"Store"}));

    zdbtest::DiskCursor store(disk, "Store");
    t = disk.OpenTable(store);
    EXPECT_EQ(t->GetRecordCount(&store), 50);
    disk.CloseTable(store);

    t = disk.Database->GetTableData(store);
    t->DeleteTable(&store, false);
    disk.Database->FreeTableData(t);
    names.clear();
    disk.Database->GetTablesList(names);
    EXPECT_TRUE(names.empty());
    EXPECT_NE(codeOf([&] { disk.OpenTable(store); }), 0);

    // The pages came back: the same table again does not grow the file.
    zdbtest::DiskCursor again(disk, "Shop");
    defineShop(again);
    table = disk.CreateTable(again);
    for (int i = 0; i < 50; ++i) {
        newRecord(again);
        setString(fName, "n", &again);
        writeBlob(*table, again, fData, pattern(6000, uint32_t(i), false));
        ASSERT_TRUE(table->InsertRecord(again));
    }
    EXPECT_EQ(disk.Database->DiskPageManager()->GetTotalPageCount(), pages);
}

// Restructuring as the table component does it: a new table with the changed structure, the
// records copied field by field (by name), the old table deleted and the new one renamed.
void restructure(zdbtest::DiskTableFixture& disk, const std::string& name,
                 const std::function<void(zdbtest::TestCursor&)>& define) {
    zdbtest::DiskCursor from(disk, name), to(disk, name + "_new");
    TZDBTableData* source = disk.OpenTable(from);
    define(to);
    to.TableName = name + "_new";
    TZDBTableData* target = disk.CreateTable(to);
    from.Position = {};
    while (source->GetRecord(from, gmNext) == grOK) {
        to.InitRecord(to.CurrentRecord, false);
        for (int32_t f = 0; f < to.TableFieldDefs.GetCount(); ++f) {
            const TZDBFieldDef& field = to.TableFieldDefs.GetFieldDef(f);
            const int32_t old = from.TableFieldDefs.IndexOfName(field.Name);
            if (old < 0) continue;
            if (field.IsBlob()) {
                if (!IsFieldNull(from.CurrentRecord, old))
                    DiskTableTest::writeBlob(*target, to, f, DiskTableTest::readBlob(*source, from, old));
                continue;
            }
            TZDBVariant v;
            from.GetFieldValue(v, old, true);
            to.SetFieldValue(v, f, true);
        }
        ASSERT_TRUE(target->InsertRecord(to));
    }
    disk.CloseTable(from);
    disk.CloseTable(to);
    TZDBTableData* old = disk.Database->GetTableData(from);
    old->DeleteTable(&from, false);
    disk.Database->FreeTableData(old);
    TZDBTableData* renamed = disk.Database->GetTableData(to);
    renamed->RenameTable(name, &to);
    disk.Database->FreeTableData(renamed);
}

TEST_F(DiskTableTest, RestructuringKeepsEveryValue) {
    createShop();
    for (int i = 0; i < 60; ++i)
        insertRow("name" + std::to_string(i), i % 3 ? std::optional<double>(i * 0.25) : std::nullopt,
                  i % 4 ? pattern(size_t(500 * i), uint32_t(i), i % 2 == 0) : std::vector<uint8_t>{});
    disk.CloseTable(cursor);

    // Price goes, Stock comes, Name gets longer, the name index becomes descending.
    restructure(disk, "Shop", [](zdbtest::TestCursor& c) {
        defineShop(c);
        TZDBFieldDefs fields;
        for (int32_t f = 0; f < c.TableFieldDefs.GetCount(); ++f) {
            const TZDBFieldDef& old = c.TableFieldDefs.GetFieldDef(f);
            if (old.Name == "Price") continue;
            TZDBFieldDef& nf = fields.AddFieldDef(old.Name, old.DataType, old.Name == "Name" ? 60 : old.Size);
            nf.BlobCompressionAlgorithm = old.BlobCompressionAlgorithm;
            nf.BlobCompressionMode = old.BlobCompressionMode;
            nf.BlobBlockSize = old.BlobBlockSize;
        }
        fields.AddFieldDef("Stock", dtInteger);
        c.TableFieldDefs.Assign(fields);
        c.IndexDefs.GetIndexDef(1).SetColumnsFromLists({"Name"}, {"DESC"}, {""});
    });

    TZDBStringList names;
    disk.Database->GetTablesList(names);
    EXPECT_EQ(names, (TZDBStringList{"Shop"}));
    zdbtest::DiskCursor c(disk, "Shop");
    TZDBTableData* t = disk.OpenTable(c);
    EXPECT_EQ(t->GetFieldDefs().IndexOfName("Price"), -1);
    const int32_t stock = t->GetFieldDefs().IndexOfName("Stock");
    const int32_t data = t->GetFieldDefs().IndexOfName("Data");
    int i = 0;
    c.Position = {};
    while (t->GetRecord(c, gmNext) == grOK) {
        TZDBVariant id, name, st;
        c.GetFieldValue(id, 0, true);
        c.GetFieldValue(name, 1, true);
        c.GetFieldValue(st, stock, true);
        EXPECT_EQ(id.GetAsInteger(), i + 1);
        EXPECT_EQ(name.GetAsString(), "name" + std::to_string(i));
        EXPECT_TRUE(st.IsNull());
        const std::vector<uint8_t> expected =
            i % 4 ? pattern(size_t(500 * i), uint32_t(i), i % 2 == 0) : std::vector<uint8_t>{};
        EXPECT_TRUE(readBlob(*t, c, data) == expected) << i;
        ++i;
    }
    EXPECT_EQ(i, 60);
    c.IndexObjectID = t->GetIndexDefs().GetIndexDef(1).ObjectID;
    c.Position = {};
    ASSERT_EQ(t->GetRecord(c, gmNext), grOK);
    EXPECT_EQ(getString(1, &c), "name9"); // descending
}

TEST_F(DiskTableTest, ATableSurvivesCloseAndReopenByteIdentical) {
    createShop();
    for (int i = 0; i < 120; ++i)
        insertRow(i % 7 ? std::optional<std::string>("n" + std::to_string((i * 37) % 120)) : "same",
                  i % 5 ? std::optional<double>(i / 3.0) : std::nullopt,
                  i % 3 ? pattern(size_t(i * 97), uint32_t(i), i % 2 == 0) : std::vector<uint8_t>{});
    // Some holes in the pages.
    for (int32_t id : {3, 40, 41, 77}) {
        IntEquals match(table->GetFieldDefs(), fID, id);
        ASSERT_TRUE(table->Locate(cursor, &match));
        cursor.CurrentRecordID = cursor.Position.RecordID;
        ASSERT_TRUE(table->DeleteRecord(cursor));
    }
    const int32_t byName = table->GetIndexDefs().GetIndexDef(1).ObjectID;
    const TableImage before = imageOf(*table, cursor, byName);
    ASSERT_EQ(before.Records.size(), 116u);

    disk.Disconnect();
    disk.Connect();
    zdbtest::DiskCursor reopened(disk, "Shop");
    TZDBTableData* t = disk.OpenTable(reopened);
    EXPECT_TRUE(imageOf(*t, reopened, byName) == before);
    EXPECT_EQ(t->GetLastAutoincValue(fID, 0), 120);
    EXPECT_EQ(t->GetRecordCount(&reopened), 116);
}

TEST_F(DiskTableTest, ExclusiveOpenAgainstOtherCursorsAndSessions) {
    createShop();
    zdbtest::DiskCursor second(disk, "Shop");
    second.Exclusive = 1;
    TZDBTableData* t = disk.Database->GetTableData(second);
    EXPECT_EQ(codeOf([&] { t->AddCursor(&second); }), 20242);
    EXPECT_EQ(t->Cursors.size(), 1u); // the refused cursor is not listed
    // The open is refused, not left half done: the database-tables lock is free again.
    disk.Database->LockDatabaseTables();
    disk.Database->UnlockDatabaseTables();
    second.Exclusive = 0;
    t->AddCursor(&second);
    EXPECT_EQ(t->Cursors.size(), 2u);
    t->RemoveCursor(&second);
}

TEST_F(DiskTableTest, TheFilesOnlyWriterKeepsATableOpenUntilTheFileCloses) {
    createShop();
    auto& shop = static_cast<TZDBDiskTableData&>(*table);
    newRecord(cursor);
    setString(fName, "mine");
    ASSERT_TRUE(table->InsertRecord(cursor));
    table->RemoveCursor(&cursor);
    EXPECT_TRUE(shop.IsOpen()) << "kept for the next cursor";
    EXPECT_FALSE(shop.FreeDisposableInstance());
    // An exclusive cursor opens the table afresh, and it closes with that cursor.
    cursor.Exclusive = 1;
    table->AddCursor(&cursor);
    table->RemoveCursor(&cursor);
    EXPECT_FALSE(shop.IsOpen());
    cursor.Exclusive = 0;
    table->AddCursor(&cursor);
    table->RemoveCursor(&cursor);
    ASSERT_TRUE(shop.IsOpen());

    // The file closes with its last session; another writer adds a record before it opens again.
    disk.Database->DisconnectSession(&disk.Session);
    EXPECT_FALSE(shop.IsOpen());
    {
        auto other = disk.NewDatabase();
        zdbtest::TestSession session;
        other->ConnectSession(&session);
        zdbtest::TestCursor c(&session);
        c.TableName = "Shop";
        TZDBTableData* t = other->GetTableData(c);
        t->AddCursor(&c);
        c.LoadFrom(*t);
        newRecord(c);
        setString(fName, "theirs", &c);
        ASSERT_TRUE(t->InsertRecord(c));
        t->RemoveCursor(&c);
        other->DisconnectSession(&session);
    }
    disk.Connect();
    table->AddCursor(&cursor);
    EXPECT_EQ(table->GetRecordCount(&cursor), 2);
}

TEST(DiskTableMultiUser, SessionsOfTwoOpenersSeeEachOthersChangesAndExclusiveOpensAreRefused) {
    zdbtest::DiskTableFixture a(true);
    ASSERT_TRUE(a.Session.MultiUser);
    zdbtest::DiskCursor ca(a, "Shop");
    DiskTableTest::defineShop(ca);
    TZDBTableData* ta = a.CreateTable(ca);

    // A second opener of the same file behaves as another process.
    auto other = a.NewDatabase();
    zdbtest::TestSession sb;
    sb.MultiUser = 1;
    other->ConnectSession(&sb);
    ASSERT_NE(sb.SessionID, a.Session.SessionID);
    zdbtest::TestCursor cb(&sb);
    cb.TableName = "Shop";
    cb.Exclusive = 1;
    TZDBTableData* tb = other->GetTableData(cb);
    EXPECT_EQ(codeOf([&] { tb->AddCursor(&cb); }), 20208);
    EXPECT_TRUE(tb->Cursors.empty());
    // The refused open gave the database-tables lock back: the first opener can take it.
    a.Database->LockDatabaseTables();
    a.Database->UnlockDatabaseTables();
    cb.Exclusive = 0;
    tb->AddCursor(&cb);
    cb.LoadFrom(*tb);
    EXPECT_EQ(tb->GetRecordCount(&cb), 0);

    // A inserts; B's next read sees the record and its BLOB value.
    ca.InitRecord(ca.CurrentRecord, false);
    TZDBVariant name(3);
    name.SetAsString("shared");
    ca.SetFieldValue(name, fName, true);
    DiskTableTest::writeBlob(*ta, ca, fData, pattern(5000, 1, false));
    ASSERT_TRUE(ta->InsertRecord(ca));
    EXPECT_EQ(tb->GetRecordCount(&cb), 1);
    cb.Position = {};
    ASSERT_EQ(tb->GetRecord(cb, gmNext), grOK);
    TZDBVariant got;
    cb.GetFieldValue(got, fName, true);
    EXPECT_EQ(got.GetAsString(), "shared");
    EXPECT_TRUE(DiskTableTest::readBlob(*tb, cb, fData) == pattern(5000, 1, false));

    // Record locks are held against the other opener until they are given back. Each is taken
    // and given back under its opener's database lock, as a cursor does.
    auto& da = static_cast<TZDBDiskTableData&>(*ta);
    auto& db = static_cast<TZDBDiskTableData&>(*tb);
    const auto lockRecord = [&](TZDBDiskTableData& t, int32_t sessionID) {
        TZDBTableDataLock held(t);
        return t.LockRecord(sessionID, ca.CurrentRecordID, 10, 2);
    };
    const auto unlockRecord = [&](TZDBDiskTableData& t, int32_t sessionID) {
        TZDBTableDataLock held(t);
        return t.UnlockRecord(sessionID, ca.CurrentRecordID);
    };
    ASSERT_TRUE(lockRecord(da, a.Session.SessionID));
    EXPECT_FALSE(lockRecord(db, sb.SessionID));
    ASSERT_TRUE(unlockRecord(da, a.Session.SessionID));
    EXPECT_TRUE(lockRecord(db, sb.SessionID));
    EXPECT_TRUE(unlockRecord(db, sb.SessionID));

    tb->RemoveCursor(&cb);
    other->FreeTableData(tb);
    other->DisconnectSession(&sb);
}

// A multi-user insert as a cursor posts it: the header reloaded, the autoinc values drawn,
// then the record inserted. Every record gets its own value.
TEST(DiskTableMultiUser, InsertsKeepTheAutoincValuesDrawnForThem) {
    zdbtest::DiskTableFixture disk(true);
    zdbtest::DiskCursor c(disk, "Shop");
    DiskTableTest::defineShop(c);
    auto& t = static_cast<TZDBDiskTableData&>(*disk.CreateTable(c));
    std::vector<int32_t> ids;
    for (int i = 0; i < 3; ++i) {
        c.InitRecord(c.CurrentRecord, false);
        TZDBVariant name(3);
        name.SetAsString("n" + std::to_string(i));
        c.SetFieldValue(name, fName, true);
        t.ReloadTableHeader(c.SessionID());
        t.FieldManager->SetAutoincValues(&disk.Session, c.CurrentRecord);
        ASSERT_TRUE(t.InsertRecord(c));
        ASSERT_EQ(t.GetRecord(c, gmCurrent), grOK);
        TZDBVariant id;
        c.GetFieldValue(id, fID, true);
        ids.push_back(id.GetAsInteger());
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
    t.ReloadTableHeader(c.SessionID());
    EXPECT_EQ(t.GetLastAutoincValue(fID, c.SessionID()), 3);
}

// Two openers of one multi-user file, each as another process to the other. A commit of either
// is seen at the other's next read at once: its record count, its rows in physical and in name
// order, a key looked up, and the autoinc values it drew. Reads that find the file as it was
// left come between the changes, and so do commits of the reader's own.
TEST(DiskTableMultiUser, EveryCommitOfTheOtherOpenerIsSeenAtTheNextRead) {
    zdbtest::DiskTableFixture a(true);
    zdbtest::DiskCursor ca(a, "Shop");
    DiskTableTest::defineShop(ca);
    auto& ta = static_cast<TZDBDiskTableData&>(*a.CreateTable(ca));
    auto other = a.NewDatabase();
    zdbtest::TestSession sb;
    sb.MultiUser = 1;
    other->ConnectSession(&sb);
    zdbtest::TestCursor cb(&sb);
    TZDBDiskTableData& tb = DiskTableTest::openFor(*other, cb, "Shop");
    const int32_t byName = ta.GetIndexDefs().GetIndexDef(1).ObjectID;

    const auto setName = DiskTableTest::setName;
    auto name = [](zdbtest::TestCursor& c) {
        TZDBVariant v;
        c.GetFieldValue(v, fName, true);
        return v.GetAsString();
    };
    const auto insert = DiskTableTest::insertNamed;
    // The cursor on the row of that name, through the name index.
    auto find = [&](TZDBDiskTableData& t, zdbtest::TestCursor& c, const std::string& n) {
        std::vector<uint8_t> key(size_t(c.RecordSize), 0);
        InitRecord(c.TableFieldDefs, key.data());
        TZDBVariant v(3);
        v.SetAsString(n);
        c.SetFieldValue(v, fName, true, key.data());
        c.KeyBuffer = key.data();
        c.KeyFieldCount = 1;
        c.IndexObjectID = byName;
        const bool found = t.GotoKey(c, sctEqual) && t.GetRecord(c, gmCurrent) == grOK && name(c) == n;
        c.KeyBuffer = nullptr;
        c.IndexObjectID = -1;
        c.CurrentRecordID = c.Position.RecordID;
        return found;
    };
    // Every row as "id:name", in the index's order; physical order sorted (a freed slot is
    // used again).
    auto rows = [&](TZDBDiskTableData& t, zdbtest::TestCursor& c, int32_t index) {
        std::vector<std::string> out;
        c.IndexObjectID = index;
        c.Position = {};
        while (t.GetRecord(c, gmNext) == grOK) {
            TZDBVariant id;
            c.GetFieldValue(id, fID, true);
            out.push_back(std::to_string(id.GetAsInteger()) + ":" + name(c));
        }
        c.IndexObjectID = -1;
        if (index < 0) std::sort(out.begin(), out.end());
        return out;
    };

    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> physical, byNameOrder;
        const char* present;
        const char* gone;
    };
    const Step steps[] = {
        {"A inserts", [&] { insert(ta, ca, &a.Session, "kiwi"); }, {"1:kiwi"}, {"1:kiwi"}, "kiwi", "fig"},
        {"nothing changes", [] {}, {"1:kiwi"}, {"1:kiwi"}, "kiwi", "fig"},
        {"B inserts",
         [&] { insert(tb, cb, &sb, "fig"); },
         {"1:kiwi", "2:fig"},
         {"2:fig", "1:kiwi"},
         "fig",
         "date"},
        {"A inserts, then B",
         [&] {
             insert(ta, ca, &a.Session, "date");
             insert(tb, cb, &sb, "apple");
         },
         {"1:kiwi", "2:fig", "3:date", "4:apple"},
         {"4:apple", "3:date", "2:fig", "1:kiwi"},
         "apple",
         "pear"},
        {"B renames a row",
         [&] {
             ASSERT_TRUE(find(tb, cb, "kiwi"));
             setName(cb, "pear");
             ASSERT_TRUE(tb.UpdateRecord(cb));
         },
         {"1:pear", "2:fig", "3:date", "4:apple"},
         {"4:apple", "3:date", "2:fig", "1:pear"},
         "pear",
         "kiwi"},
        {"B deletes a row",
         [&] {
             ASSERT_TRUE(find(tb, cb, "fig"));
             ASSERT_TRUE(tb.DeleteRecord(cb));
         },
         {"1:pear", "3:date", "4:apple"},
         {"4:apple", "3:date", "1:pear"},
         "date",
         "fig"},
        {"A renames, B inserts",
         [&] {
             ASSERT_TRUE(find(ta, ca, "date"));
             setName(ca, "plum");
             ASSERT_TRUE(ta.UpdateRecord(ca));
             insert(tb, cb, &sb, "lime");
         },
         {"1:pear", "3:plum", "4:apple", "5:lime"},
         {"4:apple", "5:lime", "1:pear", "3:plum"},
         "lime",
         "date"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // Each opener reads twice: the second read finds the file as the first left it.
        for (int pass = 0; pass < 2; ++pass)
            for (auto [t, c] : {std::pair<TZDBDiskTableData*, zdbtest::TestCursor*>{&ta, &ca}, {&tb, &cb}}) {
                EXPECT_EQ(t->GetRecordCount(c), int64_t(step.physical.size()));
                EXPECT_EQ(rows(*t, *c, -1), step.physical);
                EXPECT_EQ(rows(*t, *c, byName), step.byNameOrder);
                EXPECT_TRUE(find(*t, *c, step.present));
                EXPECT_FALSE(find(*t, *c, step.gone));
            }
    }
    // The autoinc values went on from whatever the other drew last.
    insert(ta, ca, &a.Session, "cherry");
    EXPECT_TRUE(find(tb, cb, "cherry"));
    TZDBVariant id;
    cb.GetFieldValue(id, fID, true);
    EXPECT_EQ(id.GetAsInteger(), 6);

    tb.RemoveCursor(&cb);
    other->FreeTableData(&tb);
    other->DisconnectSession(&sb);
}

// A writer killed in a commit leaves the file marked, its pages half written and the journal
// that puts them back. While another process holds the database lock (putting that journal
// back, say), a reader of the table the dead writer changed must not read the file as it is
// left: it waits for the lock and reads the file as it was before that commit.
TEST(DiskTableMultiUser, AReaderWaitsForThePutBackOfAKilledWritersCommit) {
    zdbtest::DiskTableFixture a(true);
    zdbtest::DiskCursor ca(a, "Shop");
    DiskTableTest::defineShop(ca);
    auto& ta = static_cast<TZDBDiskTableData&>(*a.CreateTable(ca));
    DiskTableTest::insertNamed(ta, ca, &a.Session, "kiwi");

    // The reader, another process to the writer, has read the table once.
    auto reader = a.NewDatabase();
    zdbtest::TestSession sr;
    sr.MultiUser = 1;
    reader->ConnectSession(&sr);
    zdbtest::TestCursor cr(&sr);
    TZDBDiskTableData& tr = DiskTableTest::openFor(*reader, cr, "Shop");
    ASSERT_EQ(tr.GetRecordCount(&cr), 1);
    // A third process that will hold the database lock.
    auto holder = a.NewDatabase();
    zdbtest::TestSession sh;
    sh.MultiUser = 1;
    holder->ConnectSession(&sh);
    TZDBDiskPageManager& hm = *holder->DiskPageManager();

    // The writer's commit of a second row, as a kill just before its last header write leaves
    // the file and the journal.
    TZDBDiskPageManager& wm = *a.Database->DiskPageManager();
    std::vector<uint8_t> torn, journal;
    wm.BeforeWrite = [&](bool isJournal, int64_t offset, const uint8_t* data, int64_t size) {
        if (!isJournal && offset == wm.DatabaseOffset() && size == TZDBDatabaseFileHeader::Size &&
            data[42] == TZDBDatabaseFileHeader::StateClean && torn.empty()) {
            torn = zdbtest::ReadAll(a.Path);
            journal = zdbtest::ReadAll(wm.JournalPath());
        }
    };
    DiskTableTest::insertNamed(ta, ca, &a.Session, "fig");
    wm.BeforeWrite = nullptr;
    ASSERT_FALSE(torn.empty());
    ASSERT_EQ(torn[size_t(wm.DatabaseOffset()) + 42], TZDBDatabaseFileHeader::StateCommitting);
    zdbtest::WriteAll(a.Path, torn);
    zdbtest::WriteAll(wm.JournalPath(), journal);

    {
        std::lock_guard held(holder->GetLock());
        hm.LockDatabase(20230);
    }
    TZDBDiskPageManager& rm = *reader->DiskPageManager();
    int waits = 0;
    rm.Sleep = [&](uint32_t) {
        if (waits++ > 0) return;
        std::lock_guard held(holder->GetLock());
        hm.UnlockDatabase();
    };
    std::string seen;
    try {
        seen = std::to_string(tr.GetRecordCount(&cr));
    } catch (const EZDBException& e) {
        seen = e.what();
    }
    EXPECT_EQ(seen, "1");
    EXPECT_EQ(rm.JournalsRestored(), 1);
    EXPECT_EQ(zdbtest::ReadAll(a.Path)[size_t(wm.DatabaseOffset()) + 42], TZDBDatabaseFileHeader::StateClean);
    EXPECT_EQ(tr.GetRecordCount(&cr), 1);

    tr.RemoveCursor(&cr);
    reader->FreeTableData(&tr);
    reader->DisconnectSession(&sr);
    holder->DisconnectSession(&sh);
}

TEST_F(DiskTableTest, LinearRecordNumbersFollowPagesAndSlots) {
    cursor.TableName = "Numbers";
    cursor.TableFieldDefs.AddFieldDef("B", dtBytes, 99);
    table = disk.CreateTable(cursor);
    auto& dt = static_cast<TZDBDiskTableData&>(*table);
    ASSERT_EQ(dt.Records().GetRecordsPerPage(), 40) << "stored record size " << dt.GetRecordSize();
    EXPECT_EQ(table->GetRecordNoBound(), 1); // no record pages
    EXPECT_EQ(table->RecordIDToRecNo(TZDBRecordID{7, 3}), 283);
    EXPECT_EQ(table->RecNoToRecordID(283), (TZDBRecordID{7, 3}));
    EXPECT_EQ(table->RecNoToRecordID(320), (TZDBRecordID{8, 0}));

    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(table->InsertRecord(cursor));
    int32_t last = -1;
    {
        TZDBTableDataLock held(dt);
        ASSERT_TRUE(dt.Records().RecordPageIndex().LastPage(0, last));
    }
    EXPECT_EQ(table->GetRecordNoBound(), (int64_t(last) + 1) * 40);
    EXPECT_EQ(table->RecordIDToRecNo(cursor.CurrentRecordID),
              int64_t(cursor.CurrentRecordID.PageNo) * 40 + cursor.CurrentRecordID.Slot);
    EXPECT_LT(table->RecordIDToRecNo(cursor.CurrentRecordID), table->GetRecordNoBound());
}

TEST_F(DiskTableTest, RepairingOpenRebuildsADisagreeingRecordPageIndex) {
    createShop();
    for (int i = 0; i < 30; ++i)
        insertRow("n", i);
    // The header claims more records than the pages hold.
    auto& dt = static_cast<TZDBDiskTableData&>(*table);
    dt.Records().RecordCount = 999;
    dt.SaveTableHeader(0);
    dt.Commit(0, false);
    disk.Disconnect();
    disk.Connect();

    table = disk.OpenTable(cursor);
    EXPECT_EQ(table->GetRecordCount(&cursor), 999); // an ordinary open trusts the header
    disk.CloseTable(cursor);
    cursor.RepairFlag = 1;
    table = disk.OpenTable(cursor);
    cursor.RepairFlag = 0;
    EXPECT_EQ(table->GetRecordCount(&cursor), 30);
    disk.CloseTable(cursor);
    table = disk.OpenTable(cursor); // the repair was saved
    EXPECT_EQ(table->GetRecordCount(&cursor), 30);
    EXPECT_EQ(walk(*table, cursor).size(), 30u);
}

// A writer stopped inside a commit can leave the record page index naming a page that never
// reached the file, or counting a row its page does not hold; the counts still agree with the
// header. The repairing open finds the pages as they are.
TEST_F(DiskTableTest, RepairingOpenRebuildsAnIndexThatNamesUnwrittenRows) {
    struct Case {
        const char* what;
        bool secondPage; // which page is put back: the second as never written, else the
                         // first as it was before its last row
    };
    for (const Case& c : {Case{"a new page never written", true}, Case{"a row missing on its page", false}}) {
        SCOPED_TRACE(c.what);
        disk.Disconnect();
        std::remove(disk.Path.c_str());
        disk.Database = disk.NewDatabase();
        disk.Database->PageSize = 4096;
        disk.Database->MaxConnections = 4;
        disk.Database->CreateDatabase();
        disk.Connect();
        createShop();
        auto* file = disk.Database->DiskPageManager();
        const auto readPage = [&](int32_t pageNo) {
            std::vector<uint8_t> bytes(size_t(file->PageSize));
            file->DatabaseFile().ReadBuffer(bytes.data(), file->GetPageOffset(pageNo), file->PageSize);
            return bytes;
        };
        int32_t first = -1;
        std::vector<std::vector<uint8_t>> firstImages; // the first page before each insert
        std::vector<std::string> expected;
        for (int i = 0;; ++i) {
            if (first >= 0) firstImages.push_back(readPage(first));
            insertRow("n" + std::to_string(i), 1.0);
            table->Commit(cursor.SessionID(), false);
            expected.push_back(std::to_string(i + 1) + ":n" + std::to_string(i));
            if (first < 0) first = cursor.CurrentRecordID.PageNo;
            if (cursor.CurrentRecordID.PageNo != first) break;
        }
        const int32_t second = cursor.CurrentRecordID.PageNo;
        ASSERT_GE(firstImages.size(), 2u);
        const int64_t offset = file->GetPageOffset(c.secondPage ? second : first);
        std::vector<uint8_t> image(size_t(file->PageSize), 0);
        if (c.secondPage)
            expected.pop_back();
        else {
            image = firstImages[firstImages.size() - 2];
            expected.erase(expected.end() - 2);
        }
        disk.CloseTable(cursor);
        disk.Disconnect();
        {
            std::FILE* f = std::fopen(disk.Path.c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            std::fseek(f, long(offset), SEEK_SET);
            std::fwrite(image.data(), 1, image.size(), f);
            std::fclose(f);
        }
        disk.Connect();
        defineShop(cursor);
        cursor.RepairFlag = 1;
        table = disk.OpenTable(cursor);
        cursor.RepairFlag = 0;
        EXPECT_EQ(walk(*table, cursor), expected);
        EXPECT_EQ(table->GetRecordCount(&cursor), int64_t(expected.size()));
        disk.CloseTable(cursor);
    }
}

// A distinct record set shows one record per key; when that record goes, another of its
// key takes its place.
TEST_F(DiskTableTest, DeletingTheShownRecordOfADistinctKeyShowsAnotherOfIt) {
    createShop();
    for (const char* name : {"b", "a", "b", "c"})
        insertRow(name, 1.0);
    cursor.IndexObjectID = table->GetIndexDefs().GetIndexDef(1).ObjectID;
    cursor.DistinctCount = 1;
    const std::vector<std::string> before = walk(*table, cursor);
    ASSERT_EQ(before.size(), 3u);
    ASSERT_EQ(before[1].substr(before[1].find(':')), ":b");

    cursor.Position = {};
    table->GetRecord(cursor, gmNext);
    ASSERT_EQ(table->GetRecord(cursor, gmNext), grOK);
    cursor.CurrentRecordID = cursor.Position.RecordID;
    ASSERT_TRUE(table->DeleteRecord(cursor));
    const std::vector<std::string> after = walk(*table, cursor);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1].substr(after[1].find(':')), ":b");
    EXPECT_NE(after[1], before[1]);
}

TEST_F(DiskTableTest, DeletingATemporaryIndexLeavesTheFileAlone) {
    createShop();
    for (int i = 0; i < 20; ++i)
        insertRow("n" + std::to_string(i % 4), i);
    const std::string name = table->FindOrCreateIndex(cursor, {"Price"}, {""}, {""});
    const int32_t tempID =
        table->GetIndexDefs().GetIndexDef(table->GetIndexDefs().IndexOfName(name)).ObjectID;
    ASSERT_TRUE(table->GetIndexDefs().GetIndexDef(table->GetIndexDefs().IndexOfName(name)).IsTemporary());
    const std::vector<uint8_t> file = zdbtest::ReadAll(disk.Path);
    table->DeleteIndex(tempID, &cursor);
    EXPECT_TRUE(zdbtest::ReadAll(disk.Path) == file);
    EXPECT_EQ(table->GetIndexDefs().IndexOfName(name), -1);
    // A stored index is another matter.
    table->DeleteIndex(table->GetIndexDefs().GetIndexDef(1).ObjectID, &cursor);
    EXPECT_FALSE(zdbtest::ReadAll(disk.Path) == file);
    disk.Disconnect();
    disk.Connect();
    table = disk.OpenTable(cursor);
    EXPECT_EQ(table->GetIndexDefs().GetCount(), 1);
}

TEST_F(DiskTableTest, AFailedCreateLeavesTheFileAsItWas) {
    createShop();
    insertRow("kept", 1.0);
    disk.CloseTable(cursor);
    const std::vector<uint8_t> file = zdbtest::ReadAll(disk.Path);
    // The object ID counter is written straight to the file; everything else must stay.
    TZDBDiskPageManager& pages = *disk.Database->DiskPageManager();
    const int64_t dataStart = pages.DatabaseOffset() + pages.DataOffset();
    auto withoutObjectIDs = [&](std::vector<uint8_t> bytes) {
        const int64_t at = dataStart - 4;
        std::fill(bytes.begin() + at, bytes.begin() + at + 4, 0);
        return bytes;
    };

    // A record that fits no page is refused before anything is allocated; a taken name only
    // when the table's files exist already; an index key that fits no three node entries to a
    // page when its tree is made.
    struct Case {
        std::string name;
        int32_t textSize;
        int code;
        bool indexed = false;
    };
    for (const Case& c : {Case{"Big", 5000, 20174}, Case{"Shop", 10, 30395},
                          Case{"LongKey", 2014, 20028, true}, Case{"TwoToAPage", 1341, 20028, true}}) {
        zdbtest::DiskCursor creator(disk, c.name);
        creator.TableFieldDefs.AddFieldDef("K", dtInteger);
        creator.TableFieldDefs.AddFieldDef("Text", dtString, c.textSize);
        if (c.indexed) {
            TZDBIndexDef& index = creator.IndexDefs.AddIndexDef();
            index.Name = "ByText";
            index.SetColumnsFromLists({"Text"}, {""}, {""});
            index.Columns[0].IndexedLength = 0; // the whole value
        }
        TZDBTableData* t = disk.Database->CreateTableData(creator);
        EXPECT_EQ(codeOf([&] { t->CreateTable(&creator); }), c.code);
        disk.Database->FreeTableData(t);
        EXPECT_FALSE(disk.Database->DiskPageManager()->HasPendingChanges(SystemSessionID));
        const std::vector<uint8_t> after = withoutObjectIDs(zdbtest::ReadAll(disk.Path));
        const std::vector<uint8_t> expected = withoutObjectIDs(file);
        ASSERT_EQ(after.size(), expected.size()) << c.name;
        for (size_t i = 0; i < after.size(); ++i)
            if (after[i] != expected[i]) {
                // Only page versions move: the free-space maps are written as pages are taken
                // and given back, and a page given back is stamped unused.
                const int64_t inPage = (int64_t(i) - dataStart) % disk.Database->PageSize;
                EXPECT_TRUE(int64_t(i) >= dataStart && inPage >= 4 && inPage < 8) << c.name << " at " << i;
            }
    }
    table = disk.OpenTable(cursor);
    EXPECT_EQ(walk(*table, cursor), (std::vector<std::string>{"1:kept"}));
    TZDBStringList names;
    disk.Database->GetTablesList(names);
    EXPECT_EQ(names, (TZDBStringList{"Shop"}));
    // The database-tables lock was given back.
    disk.Database->LockDatabaseTables();
    disk.Database->UnlockDatabaseTables();
}

// The longest index key whose node entries still fit three to a page makes a tree of any size,
// also of long runs of equal keys; an index with a longer key is refused when it is added, and
// the table stays as it was. (Nodes of two entries split into one and two, and a tree of them
// grew a level every few rows: a few hundred rows reached the deepest path a descent keeps,
// and every later insert failed.)
TEST_F(DiskTableTest, TheLongestIndexKeyThatFitsAPageMakesATree) {
    constexpr int32_t TextSize = 1340; // segment 1342: 18 + 3 * (1342 + 4) = 4056 = 4096 - 40
    constexpr int32_t Rows = 1000, Keys = 40;
    cursor.TableName = "Long";
    cursor.TableFieldDefs.AddFieldDef("ID", dtInteger);
    cursor.TableFieldDefs.AddFieldDef("Text", dtString, TextSize);
    TZDBIndexDef& byText = cursor.IndexDefs.AddIndexDef();
    byText.Name = "ByText";
    byText.SetColumnsFromLists({"Text"}, {""}, {""});
    byText.Columns[0].IndexedLength = 0; // the whole value
    table = disk.CreateTable(cursor);
    const int32_t byTextID = table->GetIndexDefs().GetIndexDef(0).ObjectID;
    TZDBIndexDef wider;
    wider.Name = "ByTextAndID";
    wider.SetColumnsFromLists({"Text", "ID"}, {"", ""}, {"", ""});
    wider.Columns[0].IndexedLength = 0;
    EXPECT_EQ(codeOf([&] { table->AddIndex(wider, &cursor); }), 20028);
    EXPECT_EQ(table->GetIndexDefs().GetCount(), 1);
    auto rankOf = [](int32_t i) { return (i * 7) % Keys; };
    for (int32_t i = 0; i < Rows; ++i) {
        const int rank = rankOf(i);
        newRecord(cursor);
        setInt(0, i);
        setString(1, std::string(TextSize - 2, 'k') + char('a' + rank / 26) + char('a' + rank % 26));
        ASSERT_TRUE(table->InsertRecord(cursor)) << i;
    }

    disk.Disconnect();
    disk.Connect();
    table = disk.OpenTable(cursor);
    ASSERT_EQ(table->GetIndexDefs().GetCount(), 1);
    {
        TZDBTableDataLock held(*table);
        auto& index = dynamic_cast<TZDBBTreeRecordIndex&>(table->IndexManager->GetIndex(byTextID));
        EXPECT_EQ(index.CheckIntegrity(cursor.SessionID()), Rows);
    }
    std::vector<int32_t> order;
    cursor.IndexObjectID = byTextID;
    cursor.Position = {};
    while (table->GetRecord(cursor, gmNext) == grOK)
        order.push_back(int32_t(*getInt(0)));
    std::vector<int32_t> sorted(Rows);
    for (int32_t i = 0; i < Rows; ++i)
        sorted[size_t(i)] = i;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](int32_t a, int32_t b) { return rankOf(a) < rankOf(b); });
    EXPECT_EQ(order, sorted);
}

// A float index holding NaN (a text such as 'NaN' converts to it) keeps one order: the NaN rows
// after every number, the tree sound, every value found by its key, across many pages.
TEST_F(DiskTableTest, AFloatIndexHoldingNaNKeepsItsOrder) {
    cursor.TableName = "Floats";
    cursor.TableFieldDefs.AddFieldDef("ID", dtInteger);
    cursor.TableFieldDefs.AddFieldDef("F", dtFloat);
    TZDBIndexDef& byF = cursor.IndexDefs.AddIndexDef();
    byF.Name = "ByF";
    byF.SetColumnsFromLists({"F"}, {""}, {""});
    table = disk.CreateTable(cursor);
    const int32_t byFID = table->GetIndexDefs().GetIndexDef(0).ObjectID;
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    const double values[] = {nan, 1.0, -inf, 0.0, inf, -2.5, nan, 3.0};
    constexpr int32_t Rows = 2000;
    for (int32_t i = 0; i < Rows; ++i) {
        newRecord(cursor);
        setInt(0, i);
        setDouble(1, values[(i * 5) % 8]);
        ASSERT_TRUE(table->InsertRecord(cursor)) << i;
    }
    {
        TZDBTableDataLock held(*table);
        auto& index = dynamic_cast<TZDBBTreeRecordIndex&>(table->IndexManager->GetIndex(byFID));
        EXPECT_EQ(index.CheckIntegrity(cursor.SessionID()), Rows);
    }
    // Ascending with NaN last, each run of equal keys in insertion order.
    auto rank = [](double v) { return std::pair(std::isnan(v), std::isnan(v) ? 0.0 : v); };
    std::vector<int32_t> want(Rows);
    for (int32_t i = 0; i < Rows; ++i)
        want[size_t(i)] = i;
    std::stable_sort(want.begin(), want.end(), [&](int32_t a, int32_t b) {
        return rank(values[(a * 5) % 8]) < rank(values[(b * 5) % 8]);
    });
    std::vector<int32_t> order;
    cursor.IndexObjectID = byFID;
    cursor.Position = {};
    while (table->GetRecord(cursor, gmNext) == grOK)
        order.push_back(int32_t(*getInt(0)));
    EXPECT_EQ(order, want);
}

// A sole writer's commits journal the record and index pages it changed in its cache without
// reading them back: through inserts that split index pages, updates that move rows in an index
// and deletes that empty, merge and free pages, every journal holds exactly the file's bytes of
// its moment.
TEST_F(DiskTableTest, EveryJournalOfRowChangesHoldsTheFilesBytes) {
    createShop();
    // The name row ID gets first (IDs count from 1).
    const auto name = [](int32_t id) { return std::string(20, 'n') + std::to_string((id * 7919) % 1000); };
    constexpr int32_t Rows = 300;
    int journals = 0;
    // Every journal of the database's page manager (made again at each connection) is checked.
    const auto checkJournals = [&] {
        TZDBDiskPageManager* pages = disk.Database->DiskPageManager();
        ASSERT_TRUE(pages->SoleWriter());
        pages->BeforeWrite = [this, pages, &journals](bool journal, int64_t offset, const uint8_t* data,
                                                      int64_t size) {
            if (!journal || offset != 0 || size < TZDBJournal::HeaderSize) return;
            ++journals;
            EXPECT_EQ("", zdbtest::JournalMismatch(*pages, data, zdbtest::ReadAll(disk.Path)))
                << "journal " << journals;
        };
    };
    checkJournals();
    for (int32_t id = 1; id <= Rows; ++id)
        insertRow(name(id), 1.0);
    // Opened again, the writer has kept no page of its own writes: it changes pages it read.
    disk.Disconnect();
    disk.Connect();
    table = disk.OpenTable(cursor);
    checkJournals();
    const auto change = [&](int32_t id, bool remove) {
        IntEquals match(table->GetFieldDefs(), fID, id);
        ASSERT_TRUE(table->Locate(cursor, &match)) << id;
        cursor.CurrentRecordID = cursor.Position.RecordID;
        if (remove) {
            ASSERT_TRUE(table->DeleteRecord(cursor)) << id;
            return;
        }
        setString(fName, "m" + name(id));
        ASSERT_TRUE(table->UpdateRecord(cursor)) << id;
    };
    for (int32_t id = 1; id <= Rows; id += 3)
        change(id, false);
    for (int32_t id = 1; id <= Rows; ++id)
        if (id % 5) change(id, true);
    disk.Database->DiskPageManager()->BeforeWrite = {};
    EXPECT_GT(journals, 2 * Rows);
    disk.Disconnect();
    disk.Connect();
    table = disk.OpenTable(cursor);
    cursor.IndexObjectID = table->GetIndexDefs().GetIndexDef(1).ObjectID;
    std::vector<std::string> expected;
    for (int32_t id = 5; id <= Rows; id += 5)
        expected.push_back(std::to_string(id) + ":" + (id % 3 == 1 ? "m" : "") + name(id));
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find(':')) < b.substr(b.find(':'));
    });
    EXPECT_EQ(walk(*table, cursor), expected);
}

TEST_F(DiskTableTest, AFailedInsertLeavesNothingPending) {
    cursor.TableName = "Pending";
    cursor.TableFieldDefs.AddFieldDef("B", dtBytes, 99);
    cursor.TableFieldDefs.AddFieldDef("Data", dtBlob);
    table = disk.CreateTable(cursor);
    const int32_t perPage = static_cast<TZDBDiskTableData*>(table)->Records().GetRecordsPerPage();
    for (int i = 0; i < perPage; ++i) { // one full record page, small values on one BLOB page
        newRecord(cursor);
        writeBlob(*table, cursor, 1, pattern(20, uint32_t(i), false));
        ASSERT_TRUE(table->InsertRecord(cursor));
    }
    TZDBDiskPageManager& pages = *disk.Database->DiskPageManager();
    // The next record needs a new page, which cannot be had (the disk is full); its BLOB value
    // was already written into the BLOB page.
    pages.BeforeWrite = [](bool, int64_t, const uint8_t*, int64_t) {
        throw EZDBException(10469, "No space left on device");
    };
    newRecord(cursor);
    writeBlob(*table, cursor, 1, pattern(20, 99, false));
    EXPECT_EQ(10469, codeOf([&] { table->InsertRecord(cursor); }));
    EXPECT_FALSE(pages.HasPendingChanges(0));
    pages.BeforeWrite = {};
    EXPECT_EQ(table->GetRecordCount(&cursor), perPage);
    // The next successful change commits only itself.
    newRecord(cursor);
    writeBlob(*table, cursor, 1, pattern(20, 100, false));
    ASSERT_TRUE(table->InsertRecord(cursor));
    disk.Disconnect();
    disk.Connect();
    table = disk.OpenTable(cursor);
    EXPECT_EQ(table->GetRecordCount(&cursor), perPage + 1);
    cursor.Position = {};
    int n = 0;
    for (; table->GetRecord(cursor, gmNext) == grOK; ++n)
        EXPECT_TRUE(readBlob(*table, cursor, 1) == pattern(20, uint32_t(n < perPage ? n : 100), false)) << n;
    EXPECT_EQ(n, perPage + 1);
}

// A table whose deletion fails (here the disk fills up when the table list is written, in the
// commit that gives back the table's pages) stays as it was: its rows, its indexes and its key.
TEST_F(DiskTableTest, AFailedDeleteKeepsTheTableWhole) {
    createShop();
    for (int i = 0; i < 40; ++i)
        insertRow("n" + std::to_string((i * 7) % 40), i, pattern(3000, uint32_t(i), false));
    cursor.IndexObjectID = table->GetIndexDefs().GetIndexDef(1).ObjectID;
    const std::vector<std::string> byName = walk(*table, cursor);
    const int32_t constraints = table->GetConstraintDefs().GetCount();
    disk.CloseTable(cursor);

    TZDBDiskPageManager& pages = *disk.Database->DiskPageManager();
    pages.BeforeWrite = [](bool journal, int64_t, const uint8_t* data, int64_t size) {
        if (!journal && size >= TZDBPageHeader::Size &&
            GetLE16(data + TZDBPageHeader::OffPageType) == ptTableList)
            throw EZDBException(10469, "No space left on device");
    };
    TZDBTableData* t = disk.Database->GetTableData(cursor);
    EXPECT_EQ(10469, codeOf([&] { t->DeleteTable(&cursor, false); }));
    pages.BeforeWrite = {};
    disk.Database->FreeTableData(t);

    disk.Disconnect();
    disk.Connect();
    table = disk.OpenTable(cursor);
    ASSERT_EQ(table->GetIndexDefs().GetCount(), 2);
    EXPECT_EQ(table->GetConstraintDefs().GetCount(), constraints);
    EXPECT_EQ(table->GetRecordCount(&cursor), 40);
    cursor.IndexObjectID = table->GetIndexDefs().GetIndexDef(1).ObjectID;
    EXPECT_EQ(walk(*table, cursor), byName);
    cursor.IndexObjectID = table->GetIndexDefs().GetIndexDef(0).ObjectID;
    EXPECT_EQ(walk(*table, cursor).size(), 40u);
}

// A statement's changes stay the session's until it ends; taken back, they leave the table as
// the file has it: the count, the autoinc values and the index walks, also for the next write.
TEST_F(DiskTableTest, AStatementTakenBackLeavesTheTableAsStored) {
    createShop();
    insertRow("pear", 1);
    insertRow("apple", 2);
    disk.Session.Flag = 1; // the statement: its inserts commit nothing
    insertRow("fig", 3);
    insertRow("kiwi", 4);
    EXPECT_EQ(table->GetRecordCount(&cursor), 4);
    table->Rollback(cursor.SessionID(), false);
    disk.Session.Flag = 0;
    EXPECT_FALSE(disk.Database->DiskPageManager()->HasPendingChanges(cursor.SessionID()));
    EXPECT_EQ(table->GetRecordCount(&cursor), 2);
    EXPECT_EQ(table->GetLastAutoincValue(fID, 0), 2);
    cursor.IndexObjectID = table->GetIndexDefs().GetIndexDef(1).ObjectID;
    EXPECT_EQ(walk(*table, cursor), (std::vector<std::string>{"2:apple", "1:pear"}));
    cursor.IndexObjectID = -1;
    insertRow("date", 5);
    disk.Disconnect();
    disk.Connect();
    table = disk.OpenTable(cursor);
    EXPECT_EQ(table->GetRecordCount(&cursor), 3);
    EXPECT_EQ(walk(*table, cursor), (std::vector<std::string>{"1:pear", "2:apple", "3:date"}));
}

TEST_F(DiskTableTest, RenamesAndCreatesOfTwoThreadsDoNotMix) {
    createShop();
    disk.CloseTable(cursor);
    std::thread creator([&] {
        for (int i = 0; i < 10; ++i) {
            zdbtest::DiskCursor c(disk, "C" + std::to_string(i));
            c.TableFieldDefs.AddFieldDef("K", dtInteger);
            TZDBTableData* t = disk.Database->CreateTableData(c);
            t->CreateTable(&c);
            disk.Database->FreeTableData(t);
        }
    });
    std::string name = "Shop";
    for (int i = 0; i < 10; ++i) {
        zdbtest::DiskCursor c(disk, name);
        TZDBTableData* t = disk.Database->GetTableData(c);
        name = i % 2 ? "Shop" : "Store";
        t->RenameTable(name, &c);
        disk.Database->FreeTableData(t);
    }
    creator.join();
    EXPECT_FALSE(disk.Database->DiskPageManager()->HasPendingChanges(SystemSessionID));
    disk.Disconnect();
    disk.Connect();
    TZDBStringList names;
    disk.Database->GetTablesList(names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (TZDBStringList{"C0", "C1", "C2", "C3", "C4", "C5", "C6", "C7", "C8", "C9", "Shop"}));
    for (const std::string& n : names) {
        zdbtest::DiskCursor c(disk, n);
        EXPECT_EQ(disk.OpenTable(c)->GetRecordCount(&c), 0) << n;
    }
}

TEST(DiskTableFixture, OwnedTablesBehaveAsOtherEnginesTables) {
    zdbtest::DiskTableFixture disk;
    zdbtest::TestCursor cursor(&disk.Session);
    cursor.TableName = "T";
    cursor.TableFieldDefs.AddFieldDef("K", dtInteger);
    std::unique_ptr<TZDBTableData> table = disk.MakeTable("T");
    table->CreateTable(&cursor);
    cursor.LoadFrom(*table);
    for (int32_t k : {5, 3}) {
        TZDBVariant v;
        v.SetAsInteger(k);
        cursor.SetFieldValue(v, 0, true);
        ASSERT_TRUE(table->InsertRecord(cursor));
    }
    EXPECT_EQ(table->GetRecordCount(nullptr), 2);
    table->EmptyTable(&cursor);
    EXPECT_EQ(table->GetRecordCount(nullptr), 0);
    EXPECT_EQ(table->CursorCount(), 1);
}

} // namespace
