// Record access on a memory-engine table of 10^5 rows: key lookups (Locate by "=" on a unique
// and on a non-unique indexed column, GotoKey on the unique index) and filtered scans counted
// through the cursor (a 1% range on an indexed column, the same on a column without index, and
// the indexed range walked in another index's order).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/sql/cursorexpression.h"
#include "db/storage/memorytables.h"
#include "db/storage/record.h"
#include "db/storage/tests/storage_fakes.h"

using namespace zdb;

namespace {

constexpr int32_t Rows = 100000;

// Columns Id (unique index), A (index, 0..999), D (no index, 0..999).
struct BenchTable {
    zdbtest::FakeDatabaseData db;
    zdbtest::TestSession session;
    std::unique_ptr<TZDBTableData> table;
    std::unique_ptr<zdbtest::TestCursor> cursor;
    int32_t byId = -1;

    BenchTable() {
        session.SessionID = 0;
        table = std::make_unique<TZDBMemoryTableData>(&db, "T");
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

BenchTable& shared() {
    static BenchTable t;
    return t;
}

void locate(benchmark::State& state, const char* column) {
    BenchTable& t = shared();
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

void BM_LocateUniqueKey(benchmark::State& state) {
    locate(state, "Id");
}
BENCHMARK(BM_LocateUniqueKey);

void BM_LocateIndexedValue(benchmark::State& state) {
    locate(state, "A");
}
BENCHMARK(BM_LocateIndexedValue);

void BM_GotoKeyUnique(benchmark::State& state) {
    BenchTable& t = shared();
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
BENCHMARK(BM_GotoKeyUnique);

// Rows of a 1% range filter counted by walking the filtered cursor (the subset is found
// again on every pass).
void filteredWalk(benchmark::State& state, const char* text, int32_t activeIndex = -1) {
    BenchTable& t = shared();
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

void BM_FilteredScanIndexedRange(benchmark::State& state) {
    filteredWalk(state, "A >= 100 AND A < 110");
}
BENCHMARK(BM_FilteredScanIndexedRange);

void BM_FilteredScanUnindexedRange(benchmark::State& state) {
    filteredWalk(state, "D >= 100 AND D < 110");
}
BENCHMARK(BM_FilteredScanUnindexedRange);

// The indexed range walked in the order of the unique index.
void BM_FilteredScanIndexedRangeInIndexOrder(benchmark::State& state) {
    filteredWalk(state, "A >= 100 AND A < 110", shared().byId);
}
BENCHMARK(BM_FilteredScanIndexedRangeInIndexOrder);

} // namespace
