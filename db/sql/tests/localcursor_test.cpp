// The local cursor over the disk, memory and temporary engines: one suite on all three, then
// what only a disk table shared between sessions and processes does.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "db/sql/localblobstream.h"
#include "db/sql/tests/support/localcursor_fixture.h"
#include "db/storage/memorytables.h"
#include "tests/support/otherprocess.h"

using namespace zdb;
using namespace zdbtest;
using ot::testsupport::Channel;
using ot::testsupport::ChildProcess;

namespace {

// Columns of the test table.
enum : int32_t { fId, fName, fQty, fData, fNote };

void DefineTable(TZDBLocalCursor& c, const std::string& name) {
    c.TableName = name;
    c.TableFieldDefs.AddFieldDef("Id", dtAutoIncInteger);
    c.TableFieldDefs.AddFieldDef("Name", dtString, 20);
    c.TableFieldDefs.AddFieldDef("Qty", dtInteger).DefaultValue.SetAsInteger(42);
    c.TableFieldDefs.AddFieldDef("Data", dtBlob);
    c.TableFieldDefs.AddFieldDef("Note", dtMemo);
    TZDBIndexDef& byQty = c.IndexDefs.AddIndexDef();
    byQty.Name = "ByQty";
    byQty.SetColumnsFromLists({"Qty"}, {""}, {""});
    c.ConstraintDefs.AddNotNull().TargetName = "Name";
}

std::string ReadAllOf(plat::TStream& s) {
    s.Seek(0, plat::soFromBeginning);
    std::string out(size_t(s.GetSize()), '\0');
    s.ReadBuffer(out.data(), int64_t(out.size()));
    return out;
}

class LocalCursorOnEveryEngine : public ::testing::TestWithParam<std::string> {
protected:
    TempFolder folder;
    QuickLocks quick;
    TZDBLocalSession session;
    std::string table;

    bool disk() const { return GetParam() == "Disk"; }
    bool temporary() const { return GetParam() == "TEMP"; }

    void SetUp() override {
        static int counter = 0;
        table = "T" + std::to_string(++counter); // the built-in databases are shared
        if (disk()) {
            session.DatabaseName = "Links";
            session.DatabaseFileName = folder.File("links.zdb");
            quick.Apply(session);
            session.CreateDatabase();
        } else {
            session.DatabaseName = GetParam();
        }
        session.SetActive(true);
        TZDBLocalCursor creator(&session);
        DefineTable(creator, table);
        creator.CreateTable();
    }
    void TearDown() override {
        TZDBLocalCursor dropper(&session);
        dropper.TableName = table;
        dropper.DeleteTable();
        session.SetActive(false);
    }

    // Rows (Name "n<i>", Qty i % 7) appended through a cursor of their own.
    void Fill(int count) {
        OpenCursor c(session, table);
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(c.Append([&] {
                c.Set(fName, "n" + std::to_string(i));
                c.Set(fQty, i % 7);
            }),
                      0);
    }
};

TEST_P(LocalCursorOnEveryEngine, InsertsTakeAutoincValuesAndNavigateBothWays) {
    OpenCursor c(session, table);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(c.Append([&] { c.Set(fName, "row" + std::to_string(i)); }), 0);
        // The data-set layer finds the new record through the bookmark.
        EXPECT_EQ(c.Buffer[size_t(c.Cursor.BookmarkOffset) + 6], 3);
        EXPECT_EQ(c.Cursor.GetBookmark(c.Buffer.data()), c.Cursor.CurrentRecordID);
    }
    EXPECT_EQ(c.Cursor.GetLastAutoincValue(fId), 5);
    EXPECT_EQ(c.Int(fQty), 42) << "the default";
    c.Cursor.ReadOnly = 1;
    c.Cursor.InitRecord(c.Cursor.CurrentRecord, true);
    EXPECT_EQ(c.Int(fQty), std::nullopt) << "no defaults for a read-only cursor";
    EXPECT_EQ(c.Cursor.GetRecordCount(), 5);
    EXPECT_EQ(c.Ids(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(c.Ids(false), (std::vector<int32_t>{5, 4, 3, 2, 1}));
    c.Cursor.SetRecNo(3);
    ASSERT_EQ(c.Cursor.GetRecord(gmCurrent), grOK);
    EXPECT_EQ(c.Int(fId), 3);
    EXPECT_EQ(c.Cursor.GetRecNo(), 3);
    EXPECT_EQ(c.Str(fName), "row2");

    // A second cursor sees the rows; the index orders them.
    OpenCursor other(session, table);
    other.Cursor.SwitchToIndex("ByQty");
    EXPECT_EQ(other.Cursor.IndexObjectID, other.Cursor.GetIndexDefs().GetIndexDefByName("ByQty")->ObjectID);
    EXPECT_EQ(other.Ids().size(), 5u);
}

TEST_P(LocalCursorOnEveryEngine, AFailedConstraintKeepsTheRecordForACorrectedPost) {
    OpenCursor c(session, table);
    c.Cursor.InitRecord(c.Cursor.CurrentRecord, true);
    c.Set(fQty, 1); // no Name
    if (temporary()) {
        // Result tables are not checked.
        EXPECT_EQ(c.Post(true), 0);
        return;
    }
    EXPECT_FALSE(c.Cursor.CheckConstraints(true));
    EXPECT_EQ(c.Post(true), -8);
    EXPECT_NE(c.Cursor.LastErrorText.find("cannot be null"), std::string::npos) << c.Cursor.LastErrorText;
    EXPECT_EQ(c.Cursor.GetRecordCount(), 0);
    c.Set(fName, "fixed");
    EXPECT_EQ(c.Post(true), 0);
    EXPECT_EQ(c.Ids().size(), 1u);
    EXPECT_EQ(c.Str(fName), "fixed");
}

TEST_P(LocalCursorOnEveryEngine, EditCyclesLeaveTableAndCursorConsistent) {
    Fill(4);
    OpenCursor c(session, table), other(session, table);
    ASSERT_TRUE(c.Find(2));
    if (temporary()) {
        EXPECT_EQ(c.Edit(), -9);
        EXPECT_EQ(c.Post(false), -9);
        EXPECT_EQ(c.Delete(), -10);
        EXPECT_EQ(c.Cursor.GetRecordCount(), 4);
        return;
    }
    // A plain update.
    ASSERT_EQ(c.Edit(), 0);
    c.Set(fQty, 100);
    ASSERT_EQ(c.Post(false), 0);
    ASSERT_TRUE(other.Find(2));
    EXPECT_EQ(other.Int(fQty), 100);

    // The other cursor changes the record while this one edits it: the post is refused, the
    // stored record stays the other's and the caller keeps its values.
    ASSERT_EQ(c.Edit(), 0);
    ASSERT_EQ(other.Edit(), 0);
    other.Set(fQty, 200);
    ASSERT_EQ(other.Post(false), 0);
    c.Set(fQty, 300);
    EXPECT_EQ(c.Post(false), -4);
    EXPECT_EQ(c.Int(fQty), 300);
    c.Cursor.Cancel(false);
    ASSERT_TRUE(other.Find(2));
    EXPECT_EQ(other.Int(fQty), 200);

    // Deleting a record that changed since it was read, then one that is gone.
    ASSERT_TRUE(c.Find(3));
    ASSERT_TRUE(other.Find(3));
    ASSERT_EQ(other.Edit(), 0);
    other.Set(fName, "changed");
    ASSERT_EQ(other.Post(false), 0);
    EXPECT_EQ(c.Delete(), -5);
    ASSERT_TRUE(other.Find(3));
    EXPECT_EQ(other.Delete(), 0);
    EXPECT_EQ(c.Delete(), -7);
    // An update of a record that is gone.
    ASSERT_TRUE(c.Find(4));
    ASSERT_TRUE(other.Find(4));
    ASSERT_EQ(c.Edit(), 0);
    ASSERT_EQ(other.Delete(), 0);
    EXPECT_EQ(c.Post(false), -6);
    c.Cursor.Cancel(false);

    EXPECT_EQ(c.Ids(), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(other.Cursor.GetRecordCount(), 2);
    // Each cursor still walks the table after the failures.
    EXPECT_EQ(other.Ids(false), (std::vector<int32_t>{2, 1}));
}

TEST_P(LocalCursorOnEveryEngine, FiltersRangesAndSearchesAgreeWithAPlainEvaluation) {
    std::mt19937 rng(7);
    struct Row {
        int32_t id;
        std::optional<int32_t> qty;
        std::string name;
    };
    std::vector<Row> rows;
    {
        OpenCursor c(session, table);
        for (int32_t i = 1; i <= 300; ++i) {
            Row r{i, {}, "n" + std::to_string(rng() % 40)};
            if (rng() % 10) r.qty = int32_t(rng() % 50);
            rows.push_back(r);
            ASSERT_EQ(c.Append([&] {
                c.Set(fName, r.name);
                c.Set(fQty, r.qty);
            }),
                      0);
        }
    }
    struct Case {
        std::string filter;
        std::function<bool(const Row&)> holds;
    };
    const std::vector<Case> cases = {
        {"Qty > 20", [](const Row& r) { return r.qty && *r.qty > 20; }},
        {"Qty <= 5 or Name = 'n3'", [](const Row& r) { return (r.qty && *r.qty <= 5) || r.name == "n3"; }},
        {"Qty is null", [](const Row& r) { return !r.qty; }},
        {"(Qty >= 10) and (Qty < 12) and Id > 100",
         [](const Row& r) { return r.qty && *r.qty >= 10 && *r.qty < 12 && r.id > 100; }},
    };
    OpenCursor c(session, table);
    for (const char* index : {"", "ByQty"}) {
        c.Cursor.SwitchToIndex(index);
        for (const Case& k : cases) {
            c.Cursor.SetFilter(k.filter, false, false);
            std::multiset<int32_t> expect, got;
            for (const Row& r : rows)
                if (k.holds(r)) expect.insert(r.id);
            for (int32_t id : c.Ids())
                got.insert(id);
            EXPECT_EQ(got, expect) << k.filter << " index '" << index << "'";
            EXPECT_EQ(c.Cursor.GetRecordCount(), int64_t(expect.size())) << k.filter;
        }
    }
    // A text that does not parse whole is refused and the filter in force stays.
    EXPECT_EQ(CodeOf([&] { c.Cursor.SetFilter("Qty > 20 Id", false, false); }), 30064);
    EXPECT_EQ(c.Cursor.GetRecordCount(), int64_t(std::count_if(rows.begin(), rows.end(), cases[3].holds)));
    c.Cursor.DropFilter();
    EXPECT_EQ(c.Cursor.GetRecordCount(), 300);

    // A range of the index: 10 <= Qty <= 12.
    c.Cursor.SwitchToIndex("ByQty");
    std::vector<uint8_t> from(size_t(c.Cursor.RecordSize)), to(from.size());
    for (auto [key, value] : {std::pair{&from, 10}, std::pair{&to, 12}}) {
        InitRecord(c.Cursor.TableFieldDefs, key->data());
        TZDBVariant v;
        v.SetAsInteger(value);
        c.Cursor.SetFieldValue(v, fQty, true, key->data());
    }
    c.Cursor.SetRange(from.data(), to.data(), false, false, 1, 1);
    std::vector<int32_t> inRange = c.Ids();
    std::vector<int32_t> expectRange;
    for (const Row& r : rows)
        if (r.qty && *r.qty >= 10 && *r.qty <= 12) expectRange.push_back(r.id);
    std::sort(inRange.begin(), inRange.end());
    EXPECT_EQ(inRange, expectRange);
    c.Cursor.CancelRange();

    // A key search on the active index: the first record with Qty = 11, or none for 50.
    c.Cursor.KeyBuffer = from.data();
    c.Cursor.KeyFieldCount = 1;
    TZDBVariant key;
    key.SetAsInteger(11);
    c.Cursor.SetFieldValue(key, fQty, true, from.data());
    ASSERT_EQ(c.Cursor.FindKey(sctEqual), !expectRange.empty());
    ASSERT_EQ(c.Cursor.GetRecord(gmCurrent), grOK);
    EXPECT_EQ(c.Int(fQty), 11);
    key.SetAsInteger(50);
    c.Cursor.SetFieldValue(key, fQty, true, from.data());
    EXPECT_FALSE(c.Cursor.FindKey(sctEqual));
    c.Cursor.KeyBuffer = nullptr;

    // Locate, Locate by comparison and a key search stand on a record that matches.
    const Row& wanted = *std::find_if(rows.begin() + 137, rows.end(), [](const Row& r) { return r.qty; });
    ASSERT_TRUE(c.Cursor.Locate(
        {"Name", "Qty"},
        {plat::Variant::FromString(wanted.name), plat::Variant::FromInt(plat::varInteger, *wanted.qty)}, 0));
    EXPECT_EQ(c.Str(fName), wanted.name);
    EXPECT_EQ(c.Int(fQty), wanted.qty);
    EXPECT_FALSE(c.Cursor.Locate({"Name"}, {plat::Variant::FromString("absent")}, 0));
    TZDBVariant fifty;
    fifty.SetAsInteger(49);
    const bool anyAbove =
        std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.qty && *r.qty >= 49; });
    EXPECT_EQ(c.Cursor.LocateByComparison(fQty, 5 /* >= */, fifty), anyAbove);
    if (anyAbove) {
        EXPECT_GE(*c.Int(fQty), 49);
    }
}

TEST_P(LocalCursorOnEveryEngine, BlobStreamsInEachMode) {
    OpenCursor c(session, table);
    c.Cursor.InitRecord(c.Cursor.CurrentRecord, true);
    c.Set(fName, "blob");
    {
        auto w = c.Cursor.OpenBlob(fData, bmWrite);
        w->WriteBuffer("hello", 5);
        // A second writer, or a reader beside a writer, is refused.
        EXPECT_EQ(CodeOf([&] { c.Cursor.OpenBlob(fData, bmWrite); }), 10115);
        EXPECT_EQ(CodeOf([&] { c.Cursor.OpenBlob(fData, bmRead); }), 10115);
        EXPECT_EQ(CodeOf([&] { c.Cursor.OpenBlob(fQty, bmRead); }), 10110);
        auto memo = c.Cursor.OpenBlob(fNote, bmWrite);
        memo->WriteBuffer("a note", 6);
        c.Cursor.CloseBlob(fNote); // written back; the caller's stream is let go
        EXPECT_EQ(CodeOf([&] { memo->Write("x", 1); }), 10113);
        // The post writes the still open stream back first.
        ASSERT_EQ(c.Post(true), 0);
        EXPECT_FALSE(static_cast<TZDBLocalBLOBStream&>(*w).IsAttached());
    }
    EXPECT_EQ(c.Cursor.OpenBlobCount(), 0);

    ASSERT_TRUE(c.Find(1));
    {
        auto r1 = c.Cursor.OpenBlob(fData, bmRead);
        auto r2 = c.Cursor.OpenBlob(fData, bmRead); // readers share
        EXPECT_EQ(ReadAllOf(*r1), "hello");
        r2->Seek(1, plat::soFromBeginning);
        char ch = 0;
        EXPECT_EQ(r2->Read(&ch, 1), 1);
        EXPECT_EQ(ch, 'e');
        EXPECT_EQ(CodeOf([&] { r1->Write("x", 1); }), 10115);
        EXPECT_EQ(CodeOf([&] { r1->SetSize(0); }), 10116);
        EXPECT_EQ(ReadAllOf(*r1), "hello");
        auto note = c.Cursor.OpenBlob(fNote, bmRead);
        EXPECT_EQ(ReadAllOf(*note), "a note");
    }
    if (temporary()) return; // stored records do not change

    // Read-write: the value is there to extend; the edit is posted.
    ASSERT_EQ(c.Edit(), 0);
    {
        auto rw = c.Cursor.OpenBlob(fData, bmReadWrite);
        EXPECT_EQ(ReadAllOf(*rw), "hello");
        rw->Seek(0, plat::soFromEnd);
        rw->WriteBuffer(" world", 6);
        c.Cursor.CloseBlob(fData);
    }
    ASSERT_EQ(c.Post(false), 0);
    // A cancelled edit discards what a writer wrote, also when it is still open.
    ASSERT_TRUE(c.Find(1));
    ASSERT_EQ(c.Edit(), 0);
    auto discarded = c.Cursor.OpenBlob(fData, bmWrite);
    discarded->WriteBuffer("gone", 4);
    c.Cursor.Cancel(false);
    EXPECT_EQ(CodeOf([&] { discarded->Read(nullptr, 0); }), 10113);
    discarded.reset();

    // A delete after a reader fetched the value is not mistaken for a changed record.
    ASSERT_TRUE(c.Find(1));
    {
        auto r = c.Cursor.OpenBlob(fData, bmRead);
        EXPECT_EQ(ReadAllOf(*r), "hello world");
    }
    EXPECT_EQ(c.Delete(), 0);
    EXPECT_EQ(c.Cursor.GetRecordCount(), 0);
}

TEST_P(LocalCursorOnEveryEngine, ReadFieldCopiesValuesBetweenCursors) {
    Fill(1);
    OpenCursor src(session, table), dst(session, table);
    ASSERT_TRUE(src.Find(1));
    if (!temporary()) {
        ASSERT_EQ(src.Edit(), 0);
        auto w = src.Cursor.OpenBlob(fData, bmWrite);
        w->WriteBuffer("payload", 7);
        src.Cursor.CloseBlob(fData);
        ASSERT_EQ(src.Post(false), 0);
        ASSERT_TRUE(src.Find(1));
    }
    dst.Cursor.InitRecord(dst.Cursor.CurrentRecord, false);
    const struct {
        int32_t from, to;
    } copies[] = {{fName, fName}, {fQty, fQty}, {fId, fQty} /* through a value */, {fNote, fNote}};
    for (auto k : copies)
        dst.Cursor.ReadField(k.to, true, src.Cursor, k.from);
    EXPECT_EQ(dst.Str(fName), "n0");
    EXPECT_EQ(dst.Int(fQty), 1) << "the Id, cast";
    EXPECT_TRUE(IsFieldNull(dst.Cursor.CurrentRecord, fNote)); // a NULL source
    if (!temporary()) {
        dst.Cursor.ReadField(fData, true, src.Cursor, fData);
        dst.Set(fName, "copy");
        ASSERT_EQ(dst.Post(true), 0);
        ASSERT_TRUE(dst.Find(2));
        auto r = dst.Cursor.OpenBlob(fData, bmRead);
        EXPECT_EQ(ReadAllOf(*r), "payload");
    }
    EXPECT_EQ(CodeOf([&] { dst.Cursor.ReadField(9, true, src.Cursor, 0); }), 10000);
    EXPECT_EQ(CodeOf([&] { dst.Cursor.ReadField(0, true, src.Cursor, -1); }), 10000);
    EXPECT_EQ(CodeOf([&] { dst.Cursor.ReadField(fData, true, src.Cursor, fName); }), 10002);
}

TEST_P(LocalCursorOnEveryEngine, TableDefinitionOperations) {
    Fill(3);
    TZDBLocalCursor c(&session);
    c.TableName = "Missing" + table;
    EXPECT_EQ(CodeOf([&] { c.OpenTable(); }), 10028);
    EXPECT_EQ(CodeOf([&] { c.DeleteTable(); }), 20132);
    EXPECT_EQ(CodeOf([&] { c.EmptyTable(); }), 20133);
    EXPECT_EQ(CodeOf([&] { c.RenameTable("Other" + table); }), 20134);
    EXPECT_EQ(c.TableData, nullptr);

    c.TableName = table;
    EXPECT_EQ(CodeOf([&] { c.RenameTable(table); }), 30452);
    c.LoadFieldDefs(); // of a table the cursor does not have open
    EXPECT_EQ(c.TableFieldDefs.GetCount(), 5);
    EXPECT_EQ(c.RecordBufferSize, c.RecordSize + 7);
    {
        TZDBLocalCursor second(&session);
        DefineTable(second, "Second" + table);
        second.CreateTable();
        EXPECT_EQ(CodeOf([&] { c.RenameTable("SECOND" + table); }), 30451);
        second.DeleteTable();
    }
    c.RenameTable("Renamed" + table);
    EXPECT_FALSE(session.TableExists(table));
    c.OpenTable();
    EXPECT_EQ(c.GetRecordCount(), 3);
    c.CloseTable();
    c.EmptyTable();
    c.OpenTable();
    EXPECT_EQ(c.GetRecordCount(), 0);
    c.CloseTable();
    // Creating a table of a taken name replaces it.
    TZDBLocalCursor again(&session);
    DefineTable(again, "Renamed" + table);
    again.TableFieldDefs.AddFieldDef("Extra", dtInteger);
    again.CreateTable();
    again.OpenTable();
    EXPECT_EQ(again.TableFieldDefs.GetCount(), 6);
    again.CloseTable();
    again.RenameTable(table); // TearDown drops it
}

INSTANTIATE_TEST_SUITE_P(Engines, LocalCursorOnEveryEngine, ::testing::Values("Disk", "MEMORY", "TEMP"),
                         [](const auto& info) {
                             return info.param == "Disk" ? std::string("Disk") : info.param;
                         });

// A single-user session writes the file alone: its tables stay open after their last cursor,
// and what the next cursor finds is still what was committed.
TEST(SoleWriterDiskTable, TheNextCursorSeesCommitsAndNotRollbacks) {
    TempFolder folder;
    QuickLocks quick;
    TZDBLocalSession session;
    session.DatabaseName = "Links";
    session.DatabaseFileName = folder.File("sole.zdb");
    quick.Apply(session);
    session.CreateDatabase();
    session.SetActive(true);
    {
        TZDBLocalCursor creator(&session);
        DefineTable(creator, "T");
        creator.CreateTable();
    }
    const auto append = [&](const std::string& name) {
        OpenCursor c(session, "T");
        ASSERT_EQ(c.Append([&] { c.Set(fName, name); }), 0);
    };
    const auto names = [&] {
        OpenCursor c(session, "T");
        std::vector<std::string> seen;
        c.Rewind();
        while (c.Next())
            seen.push_back(c.Str(fName));
        EXPECT_EQ(c.Cursor.GetRecordCount(), int64_t(seen.size()));
        return seen;
    };
    append("a");
    EXPECT_EQ(names(), (std::vector<std::string>{"a"}));
    ASSERT_EQ(session.DatabaseData->TableDataCount(), 1);
    EXPECT_EQ(session.DatabaseData->GetTableDataAt(0)->CursorCount(), 0) << "kept open without cursors";

    session.StartTransaction();
    append("gone");
    session.Rollback();
    EXPECT_EQ(names(), (std::vector<std::string>{"a"}));
    session.StartTransaction();
    append("b");
    session.Commit(false);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
    session.SetActive(false);
}

// --- a disk table shared between sessions and processes --------------------------------

class SharedDiskTable : public ::testing::Test {
protected:
    TempFolder folder;
    QuickLocks quick;
    TZDBLocalSession a, b;

    void SetUp() override {
        for (TZDBLocalSession* s : {&a, &b}) {
            s->DatabaseName = "Links";
            s->DatabaseFileName = folder.File("shared.zdb");
            s->MultiUser = 1;
            quick.Apply(*s);
        }
        a.CreateDatabase();
        TZDBLocalCursor creator(&a);
        DefineTable(creator, "T");
        creator.CreateTable();
        OpenCursor c(a, "T");
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(c.Append([&] { c.Set(fName, "n" + std::to_string(i)); }), 0);
    }
    // Lock entries of a type the session holds.
    static int Held(TZDBLocalSession& s, TZDBLockType type) {
        auto* db = static_cast<TZDBDiskDatabaseData*>(s.DatabaseData);
        auto locks = db->TableLockManager->SessionLocks(s.SessionID).Entries;
        return int(std::count_if(locks.begin(), locks.end(), [&](const auto& e) { return e.Type == type; }));
    }
    static void Quick(OpenCursor& c) {
        c.Cursor.RecordLockTries = 2;
        c.Cursor.EditLockTries = 2;
        c.Cursor.PostLockAttempts = 3;
        c.Cursor.DeleteLockAttempts = 3;
    }
};

TEST_F(SharedDiskTable, RecordLocksKeepTwoSessionsOffOneRecord) {
    b.SetActive(true);
    ASSERT_EQ(a.DatabaseData, b.DatabaseData);
    ASSERT_NE(a.SessionID, b.SessionID);
    OpenCursor ca(a, "T"), cb(b, "T");
    Quick(cb);
    ASSERT_TRUE(ca.Find(1));
    ASSERT_EQ(ca.Edit(), 0);
    EXPECT_EQ(Held(a, ltRecord), 1);
    ASSERT_TRUE(cb.Find(1));
    EXPECT_EQ(cb.Edit(), -12);
    EXPECT_EQ(Held(b, ltEdit), 0) << "the refused edit gives its table lock back";
    ASSERT_TRUE(cb.Find(2));
    EXPECT_EQ(cb.Edit(), 0);
    cb.Cursor.Cancel(false);
    EXPECT_EQ(Held(b, ltRecord) + Held(b, ltEdit), 0);

    ca.Set(fQty, 5);
    ASSERT_EQ(ca.Post(false), 0);
    EXPECT_EQ(Held(a, ltRecord) + Held(a, ltEdit) + Held(a, ltWrite), 0);
    ASSERT_TRUE(cb.Find(1));
    EXPECT_EQ(cb.Int(fQty), 5);
    EXPECT_EQ(cb.Edit(), 0);
    cb.Cursor.Cancel(false);

    // A constraint failure keeps the record and edit locks for the corrected post.
    ASSERT_TRUE(ca.Find(2));
    ASSERT_EQ(ca.Edit(), 0);
    ca.Cursor.SetFieldValue(TZDBVariant(bdtString), fName, true);
    EXPECT_EQ(ca.Post(false), -8);
    EXPECT_EQ(Held(a, ltRecord), 1);
    EXPECT_EQ(Held(a, ltEdit), 1);
    EXPECT_EQ(Held(a, ltWrite), 0);
    ca.Set(fName, "again");
    EXPECT_EQ(ca.Post(false), 0);
    EXPECT_EQ(Held(a, ltRecord) + Held(a, ltEdit), 0);
    // A cancel after a refused post does not fail on locks already given back.
    ASSERT_TRUE(ca.Find(3));
    ASSERT_EQ(ca.Edit(), 0);
    ASSERT_TRUE(cb.Find(3));
    ASSERT_EQ(cb.Delete(), -12);
}

TEST_F(SharedDiskTable, ATransactionKeepsItsWriteLockUntilCommit) {
    b.SetActive(true);
    OpenCursor ca(a, "T"), cb(b, "T");
    Quick(cb);
    a.StartTransaction();
    ca.Cursor.BeginStatement();
    EXPECT_EQ(ca.Cursor.StatementActive, 0);
    for (const char* name : {"x", "y"})
        ASSERT_EQ(ca.Append([&] { ca.Set(fName, name); }), 0);
    ca.Cursor.CommitStatement(); // nothing inside a transaction
    EXPECT_EQ(Held(a, ltTransactionWrite), 1);

    // The other session waits for the write lock and gives up.
    quick.sleeps->clear();
    EXPECT_EQ(cb.Append([&] { cb.Set(fName, "z"); }), -13);
    EXPECT_EQ(*quick.sleeps, (std::vector<uint32_t>{40, 40}));
    ASSERT_TRUE(cb.Find(1));
    quick.sleeps->clear();
    EXPECT_EQ(cb.Delete(), -13);
    EXPECT_EQ(*quick.sleeps, (std::vector<uint32_t>{100, 100}));
    EXPECT_EQ(Held(b, ltWrite), 0);

    a.Commit(false);
    EXPECT_EQ(Held(a, ltTransactionWrite), 0);
    EXPECT_EQ(CodeOf([&] { a.Commit(false); }), 20229);
    EXPECT_EQ(cb.Append([&] { cb.Set(fName, "z"); }), 0);
    EXPECT_EQ(cb.Cursor.GetRecordCount(), 6);

    // A rolled back transaction leaves nothing behind.
    a.StartTransaction();
    ASSERT_EQ(ca.Append([&] { ca.Set(fName, "gone"); }), 0);
    a.Rollback();
    EXPECT_EQ(cb.Cursor.GetRecordCount(), 6);
    EXPECT_EQ(Held(a, ltTransactionWrite), 0);
}

// An edit cancelled inside a transaction that it did not start in gives its edit lock back:
// begun before the transaction, or carried through the commit of an earlier one.
TEST_F(SharedDiskTable, AnEditCancelledInATransactionLeavesNoEditLock) {
    OpenCursor c(a, "T");
    Quick(c);
    auto editAgain = [&] {
        ASSERT_TRUE(c.Find(2));
        ASSERT_EQ(c.Edit(), 0) << "the next edit of the table";
        c.Cursor.Cancel(false);
    };

    ASSERT_TRUE(c.Find(1));
    ASSERT_EQ(c.Edit(), 0);
    a.StartTransaction();
    c.Cursor.Cancel(false);
    EXPECT_EQ(Held(a, ltEdit) + Held(a, ltRecord), 0);
    a.Commit(false);
    editAgain();

    ASSERT_TRUE(c.Find(1));
    a.StartTransaction();
    ASSERT_EQ(c.Edit(), 0);
    a.Commit(false); // the record stays locked, under an edit lock
    EXPECT_EQ(Held(a, ltEdit), 1);
    a.StartTransaction();
    c.Cursor.Cancel(false);
    a.Rollback();
    EXPECT_EQ(Held(a, ltEdit) + Held(a, ltRecord), 0);
    editAgain();
    EXPECT_EQ(Held(a, ltEdit) + Held(a, ltRecord), 0);
}

TEST_F(SharedDiskTable, ARefusedOpenKeepsNoLockAndNoReference) {
    b.SetActive(true);
    auto shared = std::make_unique<OpenCursor>(b, "T");
    TZDBLocalCursor exclusive(&a);
    exclusive.TableName = "T";
    exclusive.Exclusive = 1;
    EXPECT_EQ(CodeOf([&] { exclusive.OpenTable(); }), 20242);
    EXPECT_EQ(exclusive.TableData, nullptr);
    EXPECT_EQ(Held(a, ltOpen) + Held(a, ltExclusive), 0);
    ASSERT_EQ(a.DatabaseData->TableDataCount(), 1);
    EXPECT_EQ(a.DatabaseData->GetTableDataAt(0)->CursorCount(), 1);
    shared.reset();
    EXPECT_EQ(a.DatabaseData->TableDataCount(), 0) << "the last cursor frees the disk table data";
    exclusive.OpenTable();
    EXPECT_EQ(Held(a, ltExclusive), 1);
    exclusive.CloseTable();
    EXPECT_EQ(Held(a, ltExclusive), 0);
}

// Two threads open and close cursors of one table through sessions of their own: whichever
// closes the last cursor frees the table data, and the other never uses it afterwards.
TEST_F(SharedDiskTable, TwoThreadsOpenAndCloseOneTable) {
    b.SetActive(true);
    auto run = [](TZDBLocalSession& s) {
        for (int i = 0; i < 400; ++i) {
            TZDBLocalCursor c(&s);
            c.TableName = "T";
            c.OpenTable();
            c.CloseTable();
        }
    };
    std::thread other([&] { run(b); });
    run(a);
    other.join();
    EXPECT_EQ(a.DatabaseData->TableDataCount(), 0);
    OpenCursor c(a, "T");
    EXPECT_EQ(c.Ids().size(), 3u);
}

// A second process edits a record of the shared file; this one finds it locked until the
// other cancels. The child reports each step as one byte.
TEST_F(SharedDiskTable, AnotherProcessHoldsARecordLock) {
    a.SetActive(false);
    ASSERT_EQ(LocalDiskDatabaseCount(), 0) << "the child must not inherit open files";
    ChildProcess other([&](Channel& test) {
        TZDBLocalSession child;
        child.DatabaseName = "Links";
        child.DatabaseFileName = a.DatabaseFileName;
        child.MultiUser = 1;
        child.SetActive(true);
        OpenCursor c(child, "T");
        char step = char(c.Find(1) ? c.Edit() : 98);
        if (!test.Send(step) || !test.Receive(step)) return 3;
        c.Cursor.Cancel(false);
        step = 'c';
        if (!test.Send(step) || !test.Receive(step)) return 3;
        return 0;
    });
    auto receive = [&] {
        char c = -1;
        return other.Talk().Receive(c, 20000) ? c : char(-1);
    };
    auto proceed = [&] { return other.Talk().Send('g'); };
    EXPECT_EQ(receive(), 0) << "the child's edit";
    {
        OpenCursor c(a, "T");
        Quick(c);
        ASSERT_TRUE(c.Find(1));
        EXPECT_EQ(c.Edit(), -12);
        ASSERT_TRUE(proceed());
        EXPECT_EQ(receive(), 'c');
        ASSERT_EQ(c.Edit(), 0);
        c.Set(fQty, 9);
        EXPECT_EQ(c.Post(false), 0);
        ASSERT_TRUE(proceed());
    }
    EXPECT_EQ(other.Wait(), 0);
}

} // namespace
