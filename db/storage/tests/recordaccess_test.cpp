// Record access of table data on every storage engine: navigation in index and physical
// order, filtered and ranged cursors, Locate, GotoKey and record numbers, over B-tree indexes.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>

#include "db/base/tests/support/native_code.h"
#include "db/storage/memorytables.h"
#include "db/storage/pages.h"
#include "db/storage/recordbitmap.h"
#include "db/storage/tests/support/disk_table_fixture.h"
#include "db/storage/tests/support/memory_page_store.h"
#include "db/storage/tests/support/storage_fakes.h"

using namespace zdb;

namespace {

// The fake table with the shared record access of the base class, over pages of its own.
class AccessTable : public zdbtest::FakeTableData {
public:
    explicit AccessTable(TZDBDatabaseData* db) : FakeTableData(db, "Rows") {
        PageManager = &pages_;
        IndexManager = std::make_unique<TZDBBaseIndexManager>(this, &pages_, nullptr);
    }
    ~AccessTable() override {
        pages_.Commit(0);
        IndexManager.reset(); // before the pages it uses
    }
    TZDBGetResult GetRecord(TZDBCursor& c, uint8_t m) override { return TZDBTableData::GetRecord(c, m); }
    bool Locate(TZDBCursor& c, ICursorExpression* e) override { return TZDBTableData::Locate(c, e); }
    bool GotoKey(TZDBCursor& c, uint8_t t) override { return TZDBTableData::GotoKey(c, t); }
    void SetRecNo(TZDBCursor& c, int64_t n) override { TZDBTableData::SetRecNo(c, n); }
    int64_t GetRecNo(TZDBCursor& c) override { return TZDBTableData::GetRecNo(c); }
    int64_t GetCursorRecordCount(TZDBCursor& c) override { return TZDBTableData::GetCursorRecordCount(c); }
    void SetPhysicalRecNo(TZDBCursor& c, int64_t n) override {
        int64_t seen = 0;
        for (size_t i = 0; i < Records().Records.size(); ++i)
            if (!Records().Records[i].empty() && ++seen == n) c.Position.RecordID = {int32_t(i), 0};
    }
    int64_t GetPhysicalRecNo(TZDBCursor& c) override {
        int64_t seen = 0;
        for (int32_t i = 0; i <= c.Position.RecordID.PageNo; ++i)
            if (!Records().Records[size_t(i)].empty()) ++seen;
        return seen;
    }

private:
    zdbtest::MemoryPageStore store_{1024};
    TZDBPageManager pages_{1024, 40, &store_};
};

// A filter given as a predicate over (A, B) of the record it is bound to.
class PredicateExpression : public zdbtest::RecordPredicate {
public:
    PredicateExpression(const TZDBFieldDefs& fields, std::function<bool(int32_t, int32_t)> test)
        : RecordPredicate([a = fields.GetFieldDef(0).MemoryOffset, b = fields.GetFieldDef(1).MemoryOffset,
                           test = std::move(test)](const uint8_t* record) {
              return test(IntAt(record, a), IntAt(record, b));
          }) {}
};

// One storage engine: makes the table data of the cursor's table (its name and field
// definitions) in the database given. Further engines are further cases.
struct TableEngine {
    std::string name;
    // Makes the table for the cursor; what the table lives on (a database file) may be left in
    // state, which goes after the table.
    std::function<std::unique_ptr<TZDBTableData>(zdbtest::FakeDatabaseData&, zdbtest::TestCursor&,
                                                 std::shared_ptr<void>& state)>
        make;
    bool deletes = true; // DeleteRecord is supported
};
void PrintTo(const TableEngine& engine, std::ostream* os) {
    *os << engine.name;
}

struct TableAccess : ::testing::TestWithParam<TableEngine> {
    zdbtest::FakeDatabaseData db;
    zdbtest::TestSession session;
    std::unique_ptr<zdbtest::TestCursor> cursor;
    std::shared_ptr<void> engineState;
    std::unique_ptr<TZDBTableData> table;
    int32_t byA = -1, byB = -1;

    void SetUp() override {
        session.SessionID = 0;
        cursor = std::make_unique<zdbtest::TestCursor>(&session);
        cursor->TableName = "Rows";
        cursor->TableFieldDefs.AddFieldDef("A", dtInteger);
        cursor->TableFieldDefs.AddFieldDef("B", dtInteger);
        table = GetParam().make(db, *cursor, engineState);
        cursor->LoadFrom(*table);
    }
    void TearDown() override {
        cursor->RecordBitmap.reset();
        table.reset();
        engineState.reset();
    }
    void set(int32_t fieldNo, int32_t value, void* record = nullptr) {
        TZDBVariant v;
        v.SetAsInteger(value);
        cursor->SetFieldValue(v, fieldNo, true, record);
    }
    int32_t get(int32_t fieldNo) {
        TZDBVariant v;
        cursor->GetFieldValue(v, fieldNo, true);
        return v.GetAsInteger();
    }
    void insert(int32_t a, int32_t b) {
        set(0, a);
        set(1, b);
        ASSERT_TRUE(table->InsertRecord(*cursor));
    }
    int32_t addIndex(const char* name, const char* column) {
        TZDBIndexDef def;
        def.Name = name;
        def.SetColumnsFromLists({column}, {""}, {""});
        cursor->EngineInternal = 1;
        return table->AddIndex(def, cursor.get());
    }
    void useIndex(int32_t id) {
        cursor->IndexObjectID = id;
        cursor->Position = {};
    }
    // Every record of the cursor, in its order, as (A, B).
    std::vector<std::pair<int32_t, int32_t>> walk(bool forward = true) {
        std::vector<std::pair<int32_t, int32_t>> rows;
        cursor->Position = {};
        cursor->Position.Bof = forward;
        cursor->Position.Eof = !forward;
        while (table->GetRecord(*cursor, forward ? gmNext : gmPrior) == grOK)
            rows.emplace_back(get(0), get(1));
        return rows;
    }
};

TEST_P(TableAccess, EmptyTableAnswersEofInEveryMode) {
    for (uint8_t mode : {gmCurrent, gmNext, gmPrior})
        EXPECT_EQ(table->GetRecord(*cursor, mode), grEOF);
    EXPECT_EQ(table->GetRecNo(*cursor), -1);
    EXPECT_EQ(table->GetCursorRecordCount(*cursor), 0);
}

// A cursor without a record buffer gets an error from every move, and the table is unchanged.
TEST_P(TableAccess, ACursorWithoutARecordBufferIsRefused) {
    insert(1, 1);
    insert(2, 2);
    void* buffer = cursor->CurrentRecord;
    cursor->CurrentRecord = nullptr;
    cursor->Position = {};
    for (uint8_t mode : {gmCurrent, gmNext, gmPrior})
        EXPECT_EQ(zdbtest::codeOf([&] { table->GetRecord(*cursor, mode); }), 10016) << int(mode);
    cursor->CurrentRecord = buffer;
    EXPECT_EQ(table->GetRecordCount(nullptr), 2);
    EXPECT_EQ(walk().size(), 2u);
}

TEST_P(TableAccess, NavigationFollowsTheActiveIndexAndFilters) {
    for (auto [a, b] : std::vector<std::pair<int, int>>{{5, 1}, {3, 2}, {9, 3}, {1, 4}, {7, 5}})
        insert(a, b);
    byA = addIndex("ByA", "A");
    EXPECT_EQ(walk().size(), 5u);
    useIndex(byA);
    std::vector<std::pair<int32_t, int32_t>> ordered{{1, 4}, {3, 2}, {5, 1}, {7, 5}, {9, 3}};
    EXPECT_EQ(walk(), ordered);
    auto reversed = ordered;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(walk(false), reversed);

    PredicateExpression odd(table->GetFieldDefs(), [](int32_t, int32_t b) { return b % 2 == 1; });
    cursor->FilterExpression2 = &odd;
    EXPECT_EQ(walk(), (std::vector<std::pair<int32_t, int32_t>>{{5, 1}, {7, 5}, {9, 3}}));
    EXPECT_EQ(table->GetCursorRecordCount(*cursor), 3);
    table->SetRecNo(*cursor, 2);
    ASSERT_EQ(table->GetRecord(*cursor, gmCurrent), grOK);
    EXPECT_EQ(get(0), 7);
    EXPECT_EQ(table->GetRecNo(*cursor), 2);
    table->SetRecNo(*cursor, 99); // clamped to the last
    ASSERT_EQ(table->GetRecord(*cursor, gmCurrent), grOK);
    EXPECT_EQ(get(0), 9);

    // Physical order through the bitmap.
    useIndex(-1);
    EXPECT_EQ(walk(), (std::vector<std::pair<int32_t, int32_t>>{{5, 1}, {9, 3}, {7, 5}}));
    table->SetRecNo(*cursor, 2);
    EXPECT_EQ(table->GetRecNo(*cursor), 2);
    cursor->FilterExpression2 = nullptr;
}

TEST_P(TableAccess, LocateGotoKeyAndRanges) {
    for (int i = 0; i < 20; ++i)
        insert((i * 7) % 20, i);
    byA = addIndex("ByA", "A");
    PredicateExpression bIs(table->GetFieldDefs(), [](int32_t, int32_t b) { return b == 13; });
    ASSERT_TRUE(table->Locate(*cursor, &bIs));
    EXPECT_EQ(get(1), 13);
    EXPECT_EQ(get(0), (13 * 7) % 20);
    PredicateExpression none(table->GetFieldDefs(), [](int32_t, int32_t) { return false; });
    TZDBCursorPosition before = cursor->Position;
    EXPECT_FALSE(table->Locate(*cursor, &none));
    EXPECT_EQ(cursor->Position.RecordID.PageNo, before.RecordID.PageNo);
    EXPECT_EQ(zdbtest::codeOf([&] { table->Locate(*cursor, nullptr); }), 10272);

    std::vector<uint8_t> key(size_t(cursor->RecordSize), 0);
    set(0, 11, key.data());
    cursor->KeyBuffer = key.data();
    cursor->KeyFieldCount = 1;
    EXPECT_EQ(zdbtest::codeOf([&] { table->GotoKey(*cursor, sctEqual); }), 20258);
    useIndex(byA);
    ASSERT_TRUE(table->GotoKey(*cursor, sctEqual));
    ASSERT_EQ(table->GetRecord(*cursor, gmCurrent), grOK);
    EXPECT_EQ(get(0), 11);
    set(0, 100, key.data());
    EXPECT_FALSE(table->GotoKey(*cursor, sctEqual));
    set(0, 15, key.data());
    ASSERT_TRUE(table->GotoKey(*cursor, sctGreater));
    ASSERT_EQ(table->GetRecord(*cursor, gmCurrent), grOK);
    EXPECT_EQ(get(0), 16);

    std::vector<uint8_t> lo(size_t(cursor->RecordSize), 0), hi(size_t(cursor->RecordSize), 0);
    set(0, 4, lo.data());
    set(0, 8, hi.data());
    cursor->SetRange(lo.data(), hi.data(), true, false, 1, 1);
    auto rows = walk();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.front().first, 5);
    EXPECT_EQ(rows.back().first, 8);
    EXPECT_EQ(table->GetCursorRecordCount(*cursor), 4);
    cursor->CancelRange();
}

TEST_P(TableAccess, FilteredCursorMovesOnFromADeletedRecord) {
    if (!GetParam().deletes) GTEST_SKIP() << "the engine keeps every record";
    for (int i = 0; i < 5; ++i)
        insert(i, i);
    PredicateExpression odd(table->GetFieldDefs(), [](int32_t a, int32_t) { return a % 2 == 1; });
    cursor->FilterExpression2 = &odd;
    cursor->Position = {};
    ASSERT_EQ(table->GetRecord(*cursor, gmNext), grOK);
    ASSERT_EQ(get(0), 1);
    // The record goes as if another cursor deleted it: this one moves on from where it was.
    const TZDBCursorPosition where = cursor->Position;
    cursor->CurrentRecordID = cursor->Position.RecordID;
    ASSERT_TRUE(table->DeleteRecord(*cursor));
    cursor->Position = where;
    ASSERT_EQ(table->GetRecord(*cursor, gmNext), grOK);
    EXPECT_EQ(get(0), 3);
    cursor->Position = where;
    EXPECT_EQ(table->GetRecord(*cursor, gmPrior), grBOF);
    cursor->FilterExpression2 = nullptr;
}

// After deletions (the first, the last, runs across bitmap bytes) every order, record number
// and count sees exactly the records left.
TEST_P(TableAccess, RecordNumbersAndCountsSkipDeletedRecords) {
    if (!GetParam().deletes) GTEST_SKIP() << "the engine keeps every record";
    std::vector<TZDBRecordID> ids;
    for (int i = 0; i < 40; ++i) {
        insert(i, i % 3);
        ids.push_back(cursor->CurrentRecordID);
    }
    byA = addIndex("ByA", "A");
    std::vector<std::pair<int32_t, int32_t>> left;
    for (int i = 0; i < 40; ++i) {
        bool gone = i == 0 || i == 39 || (i >= 7 && i <= 17) || i % 5 == 4;
        if (!gone) {
            left.emplace_back(i, i % 3);
            continue;
        }
        cursor->CurrentRecordID = ids[size_t(i)];
        cursor->Position.RecordID = ids[size_t(i)];
        cursor->Position.Bof = cursor->Position.Eof = 0;
        ASSERT_EQ(table->GetRecord(*cursor, gmCurrent), grOK);
        ASSERT_TRUE(table->DeleteRecord(*cursor)) << i;
    }
    // Every record left has a number below the bound the record bitmaps are sized to.
    for (auto row : left)
        EXPECT_LT(table->RecordIDToRecNo(ids[size_t(row.first)]), table->GetRecordNoBound());
    for (int32_t index : {-1, byA}) {
        useIndex(index);
        EXPECT_EQ(walk(), left) << index;
        auto reversed = left;
        std::reverse(reversed.begin(), reversed.end());
        EXPECT_EQ(walk(false), reversed) << index;
        EXPECT_EQ(table->GetCursorRecordCount(*cursor), int64_t(left.size()));
        for (int64_t n = 1; n <= int64_t(left.size()); ++n) {
            table->SetRecNo(*cursor, n);
            ASSERT_EQ(table->GetRecord(*cursor, gmCurrent), grOK) << n;
            EXPECT_EQ(get(0), left[size_t(n - 1)].first) << n;
            EXPECT_EQ(table->GetRecNo(*cursor), n);
        }
    }
    // The same through a filter, which numbers through the record bitmap.
    PredicateExpression zeroB(table->GetFieldDefs(), [](int32_t, int32_t b) { return b == 0; });
    cursor->FilterExpression2 = &zeroB;
    std::vector<std::pair<int32_t, int32_t>> zeros;
    for (auto r : left)
        if (r.second == 0) zeros.push_back(r);
    for (int32_t index : {-1, byA}) {
        useIndex(index);
        EXPECT_EQ(walk(), zeros) << index;
        EXPECT_EQ(table->GetCursorRecordCount(*cursor), int64_t(zeros.size()));
        table->SetRecNo(*cursor, 3);
        ASSERT_EQ(table->GetRecord(*cursor, gmCurrent), grOK);
        EXPECT_EQ(get(0), zeros[2].first);
        EXPECT_EQ(table->GetRecNo(*cursor), 3);
    }
    cursor->FilterExpression2 = nullptr;
    EXPECT_EQ(table->GetRecordCount(nullptr), int64_t(left.size()));
}

// A filtered cursor in physical order tests the records it passes over apart from its own: at
// the end its record is still the last one it took, and its filters read that record again.
// Records added after it started are met when it goes on.
TEST_P(TableAccess, FilteredPhysicalStepsKeepTheCursorsRecordAtTheEnd) {
    for (int i = 0; i < 6; ++i)
        insert(i, i % 2);
    PredicateExpression odd(table->GetFieldDefs(), [](int32_t, int32_t b) { return b == 1; });
    cursor->FilterExpression2 = &odd;
    cursor->Position = {};
    cursor->Position.Bof = 1;
    ASSERT_EQ(table->GetRecord(*cursor, gmNext), grOK);
    EXPECT_EQ(get(0), 1);
    insert(7, 1);
    insert(8, 0);
    cursor->Position = {};
    cursor->Position.Bof = 1;
    std::vector<int32_t> seen;
    while (table->GetRecord(*cursor, gmNext) == grOK)
        seen.push_back(get(0));
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 3, 5, 7}));
    EXPECT_EQ(get(0), 7);               // not the record passed over on the way to the end
    EXPECT_TRUE(odd.GetBooleanValue()); // the filter reads the cursor's record (7, 1)
    for (int32_t a : {7, 5}) {          // back from the end
        EXPECT_EQ(table->GetRecord(*cursor, gmPrior), grOK);
        EXPECT_EQ(get(0), a);
    }
    cursor->FilterExpression2 = nullptr;
}

// Random filters over a fixed-seed table give the rows a brute-force evaluation gives, in the
// order of the active index, whichever index is active.
TEST_P(TableAccess, RandomFiltersMatchBruteForceWithAndWithoutIndexes) {
    std::mt19937 rng(20261212);
    std::vector<std::pair<int32_t, int32_t>> rows;
    for (int i = 0; i < 300; ++i) {
        rows.emplace_back(int32_t(rng() % 50), int32_t(rng() % 50));
        insert(rows.back().first, rows.back().second);
    }
    byA = addIndex("ByA", "A");
    byB = addIndex("ByB", "B");
    for (int round = 0; round < 200; ++round) {
        int32_t lo = int32_t(rng() % 50), hi = int32_t(rng() % 50), c = int32_t(rng() % 50);
        int kind = int(rng() % 4);
        auto test = [=](int32_t a, int32_t b) {
            switch (kind) {
            case 0:
                return a >= lo && a <= hi;
            case 1:
                return a == c || b == c;
            case 2:
                return b < lo && a > hi;
            default:
                return (a + b) % 7 == c % 7 && b != hi;
            }
        };
        PredicateExpression filter(table->GetFieldDefs(), test);
        cursor->FilterExpression2 = &filter;
        cursor->ClearRecordBitmap();
        for (int32_t index : {-1, byA, byB}) {
            std::vector<std::pair<int32_t, int32_t>> expected;
            for (auto r : rows)
                if (test(r.first, r.second)) expected.push_back(r);
            if (index != -1) {
                int field = index == byA ? 0 : 1;
                std::stable_sort(expected.begin(), expected.end(), [&](auto& x, auto& y) {
                    return (field == 0 ? x.first : x.second) < (field == 0 ? y.first : y.second);
                });
            }
            useIndex(index);
            auto got = walk();
            if (index == -1) {
                ASSERT_EQ(got, expected) << "round " << round;
            } else {
                // Equal keys may come in any order: compare the key sequence and the row multiset.
                ASSERT_EQ(got.size(), expected.size()) << "round " << round;
                auto sortedGot = got, sortedExpected = expected;
                std::sort(sortedGot.begin(), sortedGot.end());
                std::sort(sortedExpected.begin(), sortedExpected.end());
                ASSERT_EQ(sortedGot, sortedExpected) << "round " << round;
                for (size_t i = 1; i < got.size(); ++i)
                    ASSERT_LE(index == byA ? got[i - 1].first : got[i - 1].second,
                              index == byA ? got[i].first : got[i].second);
            }
            ASSERT_EQ(table->GetCursorRecordCount(*cursor), int64_t(expected.size()));
        }
    }
    cursor->FilterExpression2 = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Engines, TableAccess,
    ::testing::Values(
        TableEngine{"Fake",
                    [](zdbtest::FakeDatabaseData& db, zdbtest::TestCursor& c, std::shared_ptr<void>&) {
                        auto t = std::make_unique<AccessTable>(&db);
                        t->Define(c.TableFieldDefs);
                        return t;
                    }},
        TableEngine{"Memory",
                    [](zdbtest::FakeDatabaseData& db, zdbtest::TestCursor& c, std::shared_ptr<void>&) {
                        // A small growth step: the record array grows several times.
                        auto t = std::make_unique<TZDBMemoryTableData>(&db, c.TableName, 64);
                        t->CreateTable(&c);
                        return t;
                    }},
        // Small memory limits: most records and index pages live in the temporary files.
        TableEngine{"Temporary",
                    [](zdbtest::FakeDatabaseData& db, zdbtest::TestCursor& c, std::shared_ptr<void>&) {
                        auto t = std::make_unique<TZDBTemporaryTableData>(&db, c.TableName, 16, 4);
                        t->RecordMemoryLimit = 40;
                        t->PageMemoryLimit = 2;
                        t->CreateTable(&c);
                        return t;
                    },
                    false},
        // A database file of its own for every test.
        TableEngine{"Disk",
                    [](zdbtest::FakeDatabaseData&, zdbtest::TestCursor& c, std::shared_ptr<void>& state) {
                        auto disk = std::make_shared<zdbtest::DiskTableFixture>();
                        state = disk;
                        auto t = disk->MakeTable(c.TableName);
                        t->CreateTable(&c);
                        return t;
                    }}),
    [](const ::testing::TestParamInfo<TableEngine>& info) { return info.param.name; });

} // namespace
