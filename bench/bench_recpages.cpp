// Records and BLOB values of a disk table over pages of 4096 bytes in memory: inserts, a
// physical scan, record numbers, and storing and reading BLOB values of several sizes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "db/storage/blobpages.h"
#include "db/storage/fieldmanager.h"
#include "db/storage/record.h"
#include "db/storage/recordpages.h"
#include "db/storage/tests/support/memory_page_store.h"

using namespace zdb;

namespace {

// The session number passed to every record, BLOB and commit call in these benchmarks; only the
// table's setup commit uses another value (-2).
constexpr int32_t Session = 1;

// Members are built in the order they are declared, so store exists before pm, and pm and fm exist
// before rm and bm take references to them; reordering the fields would hand those managers
// objects not yet built.
struct Table {
    Table() : store(4096), pm(4096, 40, &store), rm(pm, fm, 5), bm(pm, rm, fm, 5) {
        TZDBFieldDefs defs;
        defs.AddFieldDef("ID", dtInteger);
        defs.AddFieldDef("PAD", dtBytes, 95);
        defs.AddFieldDef("B", dtBlob);
        // The field definitions must be set first: the layout below takes its sizes from fm, and
        // the index pages are created only after that.
        fm.SetFieldDefs(defs);
        rm.SetRecordLayout(fm.GetMemoryRecordSize(), fm.GetRecordSize(), 3);
        rm.CreateRecordPageIndex();
        bm.CreateBlobPageIndex();
        pm.Commit(-2);
        store.KeepLog = false;
        // One zeroed, initialised memory record is reused for every insert and BLOB call, so every
        // stored record holds the same bytes.
        record.assign(size_t(fm.GetMemoryRecordSize()), 0);
        InitRecord(fm.FieldDefs, record.data());
    }
    zdbtest::MemoryPageStore store;
    TZDBPageManager pm;
    TZDBBaseFieldManager fm;
    TZDBDiskRecordManager rm;
    TZDBDiskBlobManager bm;
    std::vector<uint8_t> record;
};

// Inserts of 100-byte stored records, committed every 1000.
void BM_InsertRecords(benchmark::State& state) {
    Table t;
    TZDBRecordID id;
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.rm.InsertRecord(Session, t.record.data(), id));
        // Commits every 1000 inserts; the commit after the loop also writes out the inserts after
        // the last full thousand.
        if (++n % 1000 == 0) t.pm.Commit(Session);
    }
    t.pm.Commit(Session);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertRecords);

// A physical scan over 100 000 records, each read into a memory record.
void BM_ScanRecords(benchmark::State& state) {
    Table t;
    TZDBRecordID id;
    for (int i = 0; i < 100000; ++i)
        t.rm.InsertRecord(Session, t.record.data(), id);
    t.pm.Commit(Session);
    std::vector<uint8_t> buf(t.record.size());
    for (auto _ : state) {
        // The request is rebuilt on every pass, so each scan starts again with Bof set, and
        // GetRecord on the same request keeps moving forward until Result is no longer grOK.
        TZDBNavigationRequest r;
        r.Bof = true;
        r.RecordBuffer = buf.data();
        int64_t count = 0;
        for (t.rm.GetRecord(Session, r); r.Result == grOK; t.rm.GetRecord(Session, r))
            ++count;
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ScanRecords)->Unit(benchmark::kMillisecond);

// Record number to record ID over 100 000 records.
void BM_RecNoToRecordID(benchmark::State& state) {
    Table t;
    TZDBRecordID id;
    for (int i = 0; i < 100000; ++i)
        t.rm.InsertRecord(Session, t.record.data(), id);
    t.pm.Commit(Session);
    int64_t recNo = 1;
    for (auto _ : state) {
        t.rm.RecNoToRecordID(Session, id, recNo);
        // Steps by 7919 while staying within 1..100000: 1 becomes 7920, 99000 becomes 106919 and
        // then 6919, and 100000 becomes 7919.
        recNo = recNo % 100000 + 7919;
        if (recNo > 100000) recNo -= 100000;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecNoToRecordID);

// Storing, reading and freeing one value of the given size.
void BM_BlobRoundTrip(benchmark::State& state) {
    Table t;
    std::vector<uint8_t> bytes(size_t(state.range(0)), 'x');
    for (auto _ : state) {
        TZDBBlobData d{1, int64_t(bytes.size()), int64_t(bytes.size())};
        // Index 2 is field B, the third definition. Each pass stores, flushes, reads and then
        // frees both the memory copy and the stored copy before committing, so every pass starts
        // again from no value.
        t.bm.SetBlobData(Session, t.record.data(), bytes.data(), d, 2);
        t.bm.FlushBlob(Session, t.record.data(), 2);
        const uint8_t* p = t.bm.GetBlobData(Session, t.record.data(), d, 2);
        benchmark::DoNotOptimize(p);
        t.bm.FreeBlob(t.record.data(), 2, true);
        t.bm.FreeStoredBlob(Session, t.record.data(), 2);
        t.pm.Commit(Session);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 100 bytes fit in one 4096-byte page, while 4 << 20 is 4194304 bytes, the size of 1024 pages.
BENCHMARK(BM_BlobRoundTrip)->Arg(100)->Arg(100000)->Arg(4 << 20);

} // namespace
