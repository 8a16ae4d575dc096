// Record access on a table of 10^5 rows, in memory and in a database file: key lookups (Locate by "=" on a
// unique and on a non-unique indexed column, GotoKey on the unique index) and filtered scans counted through
// the cursor (a 1% range on an indexed column, the same on a column without index, and the indexed range
// walked in another index's order).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/sql/cursorexpression.h"
#include "db/storage/memorytables.h"
#include "db/storage/record.h"
#include "db/storage/tests/support/disk_table_fixture.h"
#include "db/storage/tests/support/storage_fakes.h"

using namespace zdb;

namespace {

constexpr int32_t Rows = 100000;

// Columns Id (unique index), A (index, 0..999), D (no index, 0..999).
struct BenchTable {
    zdbtest::FakeDatabaseData db;
    zdbtest::TestSession session;
    std::unique_ptr<zdbtest::DiskTableFixture> disk;
    std::unique_ptr<zdbtest::TestCursor> cursor;
    std::unique_ptr<TZDBTableData> table; // goes before its cursor and its file
    int32_t byId = -1;

    explicit BenchTable(bool onDisk) {
        session.SessionID = 0;
        if (onDisk) {
            disk = std::make_unique<zdbtest::DiskTableFixture>();
            table = disk->MakeTable("T");
        } else {
            table = std::make_unique<TZDBMemoryTableData>(&db, "T");
        }
        cursor = std::make_unique<zdbtest::TestCursor>(&session);
        zdbtest::TestCursor& c = *cursor;
        c.TableName = std::string("T");
        c.TableFieldDefs.AddFieldDef("Id", dtInteger);
        c.TableFieldDefs.AddFieldDef("A", dtInteger);
        c.TableFieldDefs.AddFieldDef("D", dtInteger);
        table->CreateTable(&c);
        c.LoadFrom(*table);
        c.EngineInternal = 1;
        auto add = [&](const char* name, const char* column, bool unique) {
            TZDBIndexDef def;
            def.Name = name;
            def.SetColumnsFromLists({column}, {""}, {""});
            if (unique) def.Unique = FlagSet;
            return table->AddIndex(def, &c);
        };
        byId = add("ById", "Id", true);
        add("ByA", "A", false);
        std::mt19937 rng(11);
        for (int32_t i = 0; i < Rows; ++i) {
            c.InitRecord(c.CurrentRecord, false);
            set(0, i + 1);
            set(1, int32_t(rng() % 1000));
            set(2, int32_t(rng() % 1000));
            table->InsertRecord(c);
        }
    }
    void set(int32_t field, int32_t value, void* record = nullptr) {
        TZDBVariant v;
        v.SetAsInteger(value);
        cursor->SetFieldValue(v, field, true, record);
    }
};

BenchTable& shared(bool onDisk) {
    if (onDisk) {
        static BenchTable t(true);
        return t;
    }
    static BenchTable t(false);
    return t;
}

void locate(benchmark::State& state, bool onDisk, const char* column) {
    BenchTable& t = shared(onDisk);
    zdbtest::TestCursor& c = *t.cursor;
    c.IndexObjectID = -1;
    std::mt19937 rng(3);
    std::vector<std::unique_ptr<TZDBCursorExpression>> filters;
    for (int i = 0; i < 256; ++i) {
        filters.push_back(std::make_unique<TZDBCursorExpression>(c.TableFieldDefs));
        filters.back()->Parse(std::string(column) + " = " + std::to_string(rng() % 1000 + 1));
    }
    size_t i = 0;
    for (auto _ : state) {
        bool found = t.table->Locate(c, filters[i++ % filters.size()].get());
        benchmark::DoNotOptimize(found);
    }
}

void BM_LocateUniqueKey(benchmark::State& state, bool onDisk) {
    locate(state, onDisk, "Id");
}
BENCHMARK_CAPTURE(BM_LocateUniqueKey, memory, false);
BENCHMARK_CAPTURE(BM_LocateUniqueKey, disk, true);

void BM_LocateIndexedValue(benchmark::State& state, bool onDisk) {
    locate(state, onDisk, "A");
}
BENCHMARK_CAPTURE(BM_LocateIndexedValue, memory, false);
BENCHMARK_CAPTURE(BM_LocateIndexedValue, disk, true);

void BM_GotoKeyUnique(benchmark::State& state, bool onDisk) {
    BenchTable& t = shared(onDisk);
    zdbtest::TestCursor& c = *t.cursor;
    c.IndexObjectID = t.byId;
    std::vector<uint8_t> key(size_t(c.RecordSize));
    InitRecord(c.TableFieldDefs, key.data());
    c.KeyBuffer = key.data();
    c.KeyFieldCount = 1;
    std::mt19937 rng(5);
    for (auto _ : state) {
        t.set(0, int32_t(rng() % Rows) + 1, key.data());
        bool found = t.table->GotoKey(c, sctEqual);
        benchmark::DoNotOptimize(found);
    }
    c.KeyBuffer = nullptr;
    c.IndexObjectID = -1;
}
BENCHMARK_CAPTURE(BM_GotoKeyUnique, memory, false);
BENCHMARK_CAPTURE(BM_GotoKeyUnique, disk, true);

// Rows of a 1% range filter counted by walking the filtered cursor (the subset is found
// again on every pass).
void filteredWalk(benchmark::State& state, bool onDisk, const char* text, bool inIdOrder = false) {
    BenchTable& t = shared(onDisk);
    const int32_t activeIndex = inIdOrder ? t.byId : -1;
    zdbtest::TestCursor& c = *t.cursor;
    c.IndexObjectID = activeIndex;
    TZDBCursorExpression filter(c.TableFieldDefs);
    filter.Parse(text);
    c.SetFilterExpression(&filter);
    int64_t rows = 0;
    for (auto _ : state) {
        c.ClearRecordBitmap();
        c.Position = {};
        rows = 0;
        while (t.table->GetRecord(c, gmNext) == grOK)
            ++rows;
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = double(rows);
    c.SetFilterExpression(nullptr);
    c.IndexObjectID = -1;
}

void BM_FilteredScanIndexedRange(benchmark::State& state, bool onDisk) {
    filteredWalk(state, onDisk, "A >= 100 AND A < 110");
}
BENCHMARK_CAPTURE(BM_FilteredScanIndexedRange, memory, false);
BENCHMARK_CAPTURE(BM_FilteredScanIndexedRange, disk, true);

void BM_FilteredScanUnindexedRange(benchmark::State& state, bool onDisk) {
    filteredWalk(state, onDisk, "D >= 100 AND D < 110");
}
BENCHMARK_CAPTURE(BM_FilteredScanUnindexedRange, memory, false);
BENCHMARK_CAPTURE(BM_FilteredScanUnindexedRange, disk, true);

// The indexed range walked in the order of the unique index.
void BM_FilteredScanIndexedRangeInIndexOrder(benchmark::State& state, bool onDisk) {
    filteredWalk(state, onDisk, "A >= 100 AND A < 110", true);
}
BENCHMARK_CAPTURE(BM_FilteredScanIndexedRangeInIndexOrder, memory, false);
BENCHMARK_CAPTURE(BM_FilteredScanIndexedRangeInIndexOrder, disk, true);

} // namespace
