// Index look-ups over string keys cut to their indexed length, in a disk table: the whole
// values the table keeps to order cut ties must follow every change, rolled back or made by
// another opener of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "db/storage/record.h"
#include "db/storage/tests/support/disk_table_fixture.h"

using namespace zdb;

namespace {

// Names share their first 20 bytes, the indexed length of the Name column.
const std::string Prefix = "http://www.example.o";

struct Names {
    zdbtest::DiskTableFixture& disk;
    zdbtest::TestCursor& cursor;
    TZDBTableData* table;
    int32_t byName = -1;

    // ID (integer key), Name VARCHAR(40) indexed: the index keeps 20 bytes of it.
    static TZDBTableData* create(zdbtest::DiskTableFixture& disk, zdbtest::TestCursor& c) {
        c.TableName = "Names";
        c.TableFieldDefs.AddFieldDef("ID", dtInteger);
        c.TableFieldDefs.AddFieldDef("Name", dtString, 40);
        TZDBIndexDef& byId = c.IndexDefs.AddIndexDef();
        byId.Name = "ById";
        byId.SetColumnsFromLists({"ID"}, {""}, {""});
        TZDBIndexDef& byName = c.IndexDefs.AddIndexDef();
        byName.Name = "ByName";
        byName.SetColumnsFromLists({"Name"}, {""}, {""});
        return disk.CreateTable(c);
    }
    Names(zdbtest::DiskTableFixture& d, zdbtest::TestCursor& c, TZDBTableData* t)
        : disk(d), cursor(c), table(t) {
        byName = table->GetIndexDefs().GetIndexDef(1).ObjectID;
    }

    void set(int32_t id, const std::string& name) {
        TZDBVariant v(7);
        v.SetAsInteger(id);
        cursor.SetFieldValue(v, 0, true);
        TZDBVariant n(3);
        n.SetAsString(name);
        cursor.SetFieldValue(n, 1, true);
    }
    void insert(int32_t id, const std::string& name) {
        cursor.InitRecord(cursor.CurrentRecord, false);
        set(id, name);
        ASSERT_TRUE(table->InsertRecord(cursor));
    }
    // Positions the cursor on the record of the name; false when there is none.
    bool find(const std::string& name) {
        std::vector<uint8_t> key(size_t(cursor.RecordSize), 0);
        InitRecord(cursor.TableFieldDefs, key.data());
        TZDBVariant n(3);
        n.SetAsString(name);
        cursor.SetFieldValue(n, 1, true, key.data());
        cursor.KeyBuffer = key.data();
        cursor.KeyFieldCount = 1;
        cursor.IndexObjectID = byName;
        const bool found = table->GotoKey(cursor, sctEqual) && table->GetRecord(cursor, gmCurrent) == grOK;
        cursor.KeyBuffer = nullptr;
        if (!found) return false;
        TZDBVariant got;
        cursor.GetFieldValue(got, 1, true);
        return got.GetAsString() == name;
    }
    void rename(const std::string& from, const std::string& to) {
        ASSERT_TRUE(find(from)) << from;
        cursor.CurrentRecordID = cursor.Position.RecordID;
        TZDBVariant n(3);
        n.SetAsString(to);
        cursor.SetFieldValue(n, 1, true);
        ASSERT_TRUE(table->UpdateRecord(cursor));
    }
    // Every name in the index's order.
    std::vector<std::string> ordered() {
        std::vector<std::string> out;
        cursor.IndexObjectID = byName;
        cursor.Position = {};
        while (table->GetRecord(cursor, gmNext) == grOK) {
            TZDBVariant n;
            cursor.GetFieldValue(n, 1, true);
            out.push_back(n.GetAsString());
        }
        return out;
    }
};

std::string nameOf(int i) {
    return Prefix + std::to_string(100000 + i * 7919 % 100000);
}

// Changes inside a transaction are looked up by their new values while it lasts; after the
// rollback the old values are found again and the new ones are not, in index order too.
TEST(WholeKeyLookUps, ARolledBackTransactionLeavesNoValueBehind) {
    zdbtest::DiskTableFixture disk(false, 4096);
    zdbtest::DiskCursor c(disk, "Names");
    Names t(disk, c, Names::create(disk, c));
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) {
        names.push_back(nameOf(i));
        t.insert(i, names.back());
    }
    for (int i : {0, 133, 399}) // the values are known from here on
        ASSERT_TRUE(t.find(names[size_t(i)]));

    disk.Session.StartTransaction();
    std::map<std::string, std::string> renamed{
        {names[0], Prefix + "zzz"}, {names[133], Prefix + "0"}, {names[399], Prefix + "150000a"}};
    for (const auto& [from, to] : renamed)
        t.rename(from, to);
    t.insert(1000, Prefix + "150000");
    for (const auto& [from, to] : renamed) {
        EXPECT_TRUE(t.find(to)) << to;
        EXPECT_FALSE(t.find(from)) << from;
    }
    disk.Database->Rollback(disk.Session.SessionID);
    disk.Session.Rollback();

    for (const auto& [from, to] : renamed) {
        EXPECT_TRUE(t.find(from)) << from;
        EXPECT_FALSE(t.find(to)) << to;
    }
    EXPECT_FALSE(t.find(Prefix + "150000"));
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(t.ordered(), sorted);
}

// Another opener of the file renames a record: this opener's look-ups find it by its new
// value, however well it knew the old one.
TEST(WholeKeyLookUps, AnotherOpenersChangeIsFound) {
    zdbtest::DiskTableFixture a(true, 4096);
    zdbtest::DiskCursor ca(a, "Names");
    Names ta(a, ca, Names::create(a, ca));
    for (int i = 0; i < 200; ++i)
        ta.insert(i, nameOf(i));
    for (int i = 0; i < 200; i += 20)
        ASSERT_TRUE(ta.find(nameOf(i)));

    auto other = a.NewDatabase();
    zdbtest::TestSession sb;
    sb.MultiUser = 1;
    other->ConnectSession(&sb);
    {
        zdbtest::TestCursor cb(&sb);
        cb.TableName = "Names";
        TZDBTableData* tb = other->GetTableData(cb);
        tb->AddCursor(&cb);
        cb.LoadFrom(*tb);
        Names b(a, cb, tb);
        b.rename(nameOf(40), Prefix + "0");
        b.rename(nameOf(60), nameOf(40));
        tb->RemoveCursor(&cb);
        other->FreeTableData(tb);
    }
    other->DisconnectSession(&sb);

    EXPECT_TRUE(ta.find(Prefix + "0"));
    EXPECT_TRUE(ta.find(nameOf(40)));
    EXPECT_FALSE(ta.find(nameOf(60)));
    const std::vector<std::string> order = ta.ordered();
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(order.size(), 200u);
}

} // namespace
