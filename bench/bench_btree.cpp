// B-tree record index: insert, point lookup and range scan over 10^6 integer keys and 10^5
// string keys of 40-200 bytes. Pages of 8192 bytes in a store in memory, the shared cache at
// 1000 pages (pages beyond it are read back from the store), records in a flat array.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "db/base/datatypes.h"
#include "db/base/scanconditions.h"
#include "db/storage/btreeindex.h"
#include "db/storage/record.h"
#include "db/storage/tests/support/memory_page_store.h"

using namespace zdb;

namespace {

constexpr int32_t PageSize = 8192;
constexpr int32_t Session = 1;
constexpr int32_t PerPage = 1000; // records per record ID page

class FlatTable : public IZDBIndexTable {
public:
    FlatTable(bool strings, int32_t count, int32_t indexedLength)
        : store(PageSize), pm(PageSize, 40, &store), strings_(strings) {
        store.KeepLog = false;
        pm.CacheLimit = 1000;
        if (strings)
            fields.AddFieldDef("S", dtString, 200);
        else
            fields.AddFieldDef("I", dtInteger);
        fields.CalcRecordLayout();
        size_ = fields.GetMemoryRecordSize();
        data.assign(size_t(count) * size_t(size_), 0);
        std::mt19937 rng(7);
        std::vector<int32_t> values(static_cast<size_t>(count));
        std::iota(values.begin(), values.end(), 0);
        std::shuffle(values.begin(), values.end(), rng);
        const auto& f = fields.GetFieldDef(0);
        for (int32_t i = 0; i < count; ++i) {
            uint8_t* r = record(i);
            InitRecord(fields, r);
            SetFieldNull(r, 0, false);
            if (strings) {
                // 40-200 bytes; a common prefix as in URLs, unique by the number.
                std::string s = "http://www.example.com/path/";
                s += std::to_string(values[size_t(i)]);
                s += '/';
                size_t len = 40 + rng() % 161;
                while (s.size() < len)
                    s.push_back(char('a' + rng() % 26));
                std::memcpy(r + f.MemoryOffset, s.data(), len);
            } else {
                std::memcpy(r + f.MemoryOffset, &values[size_t(i)], 4);
            }
        }
        def.Name = "IDX";
        def.ObjectID = 1;
        def.SetColumnCount(1);
        def.Columns[0].FieldName = strings ? "S" : "I";
        def.Columns[0].IndexedLength = indexedLength;
    }

    const TZDBFieldDefs& GetIndexFieldDefs() const override { return fields; }
    bool ReadIndexRecord(int32_t, const TZDBRecordID& id, void* buffer) override {
        int64_t i = int64_t(id.PageNo) * PerPage + id.Slot;
        if (id.PageNo < 0 || i >= int64_t(data.size() / size_t(size_))) return false;
        std::memcpy(buffer, record(int32_t(i)), size_t(size_));
        return true;
    }
    uint8_t* record(int32_t i) { return data.data() + size_t(i) * size_t(size_); }
    static TZDBRecordID idOf(int32_t i) { return TZDBRecordID{i / PerPage, uint16_t(i % PerPage)}; }
    int32_t count() const { return int32_t(data.size() / size_t(size_)); }

    void build(TZDBBTreeRecordIndex& index) {
        index.CreateIndex(Session, def, nullptr);
        for (int32_t i = 0; i < count(); ++i) {
            index.InsertEntry(Session, idOf(i), record(i));
            if (i % 20000 == 19999) pm.Commit(Session);
        }
        pm.Commit(Session);
    }

    zdbtest::MemoryPageStore store;
    TZDBPageManager pm;
    TZDBFieldDefs fields;
    TZDBIndexDef def;
    std::vector<uint8_t> data;

private:
    bool strings_;
    int32_t size_ = 0;
};

struct Built {
    Built(bool strings, int32_t count, int32_t indexedLength)
        : table(strings, count, indexedLength), index(table.pm, table) {
        table.build(index);
    }
    FlatTable table;
    TZDBBTreeRecordIndex index;
};

Built& built(bool strings, int32_t indexedLength) {
    static std::unique_ptr<Built> ints, full, cut;
    auto& slot = !strings ? ints : (indexedLength > 200 ? full : cut);
    if (!slot) slot = std::make_unique<Built>(strings, strings ? 100000 : 1000000, indexedLength);
    return *slot;
}

// state.range(0): 0 integer keys, 1 strings indexed whole, 2 strings cut to 20 bytes.
bool isString(const benchmark::State& s) {
    return s.range(0) != 0;
}
int32_t indexedLength(const benchmark::State& s) {
    return s.range(0) == 2 ? 20 : 255;
}

void BM_Insert(benchmark::State& state) {
    int64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto table = std::make_unique<FlatTable>(isString(state), isString(state) ? 100000 : 1000000,
                                                 indexedLength(state));
        auto index = std::make_unique<TZDBBTreeRecordIndex>(table->pm, *table);
        state.ResumeTiming();
        table->build(*index);
        n += table->count();
        state.PauseTiming();
        index.reset();
        table.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(n);
}

std::unique_ptr<TZDBScanSearchCondition> equalCondition(FlatTable& t, int32_t i) {
    auto c = std::make_unique<TZDBScanSearchCondition>();
    c->ComparisonType = sctEqual;
    c->SetKey(t.record(i), t.fields.GetMemoryRecordSize());
    c->KeyFieldCount = 1;
    return c;
}

void BM_PointLookup(benchmark::State& state) {
    Built& b = built(isString(state), indexedLength(state));
    std::mt19937 rng(3);
    std::vector<std::unique_ptr<TZDBScanSearchCondition>> keys;
    for (int i = 0; i < 4096; ++i)
        keys.push_back(equalCondition(b.table, int32_t(rng() % uint32_t(b.table.count()))));
    size_t k = 0;
    for (auto _ : state) {
        auto pos = b.index.AllocPosition();
        TZDBRecordID id;
        bool found =
            b.index.FindPosition(Session, true, pos.get(), id, nullptr, nullptr, keys[k].get(), true);
        if (!found) state.SkipWithError("key not found");
        benchmark::DoNotOptimize(id);
        k = (k + 1) % keys.size();
    }
    state.SetItemsProcessed(state.iterations());
}

// 1000 entries in key order from a random start.
void BM_RangeScan(benchmark::State& state) {
    Built& b = built(isString(state), indexedLength(state));
    std::mt19937 rng(4);
    int64_t n = 0;
    for (auto _ : state) {
        auto start = equalCondition(b.table, int32_t(rng() % uint32_t(b.table.count())));
        start->ComparisonType = sctGreaterEqual;
        auto pos = b.index.AllocPosition();
        TZDBRecordID id;
        bool restart = true;
        for (int i = 0; i < 1000; ++i, restart = false) {
            if (!b.index.FindPosition(Session, restart, pos.get(), id, nullptr, nullptr, start.get(), true))
                break;
            ++n;
        }
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(n);
}

} // namespace

BENCHMARK(BM_Insert)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointLookup)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_RangeScan)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
