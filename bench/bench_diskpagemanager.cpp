// Page reads and writes through the page cache of a database file, plain and enciphered.
//
// A file of 4096 pages of 8192 bytes (32 MB, in the system's file cache after the first
// pass). Reads: the shared cache holds 64 pages, so nearly every read goes to the file
// (and, encrypted, through the cipher and the CRC check); "Cached" reads stay in a cache
// large enough for the pages read. Writes: one changed page per iteration, committed in
// batches of 64 pages (two header writes per batch, no flush).
// Argument: 0 plain, 1 Rijndael-128, 4 Blowfish (as algorithm number + 1 = 1 or 5).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "db/storage/diskpagemanager.h"
#include "db/storage/freespace.h"
#include "platform/kernel/files.h"

using namespace zdb;

namespace {

constexpr int32_t PageSize = 8192;
constexpr int32_t Pages = 4096;
constexpr int32_t Session = 0;
constexpr int32_t Batch = 64;

TZDBPassword passwordFor(int64_t arg) {
    return arg == 0 ? TZDBPassword{} : TZDBPassword{"bench password", uint8_t(arg - 1)};
}

// One database file per password setting, built on first use and removed at exit.
const std::string& databaseFile(int64_t arg) {
    static std::string folder = [] {
        std::string t = plat::TempFolder() + "zdbbenchXXXXXX";
        if (!mkdtemp(t.data())) std::abort();
        return t;
    }();
    static const bool cleanup = std::atexit([] {
                                    std::error_code ec;
                                    std::filesystem::remove_all(folder, ec);
                                }) == 0;
    (void)cleanup;
    static std::string paths[8];
    std::string& path = paths[arg];
    if (path.empty()) {
        path = folder + "/bench" + std::to_string(arg) + ".zdb";
        TZDBDiskPageManager m;
        m.CreateDatabaseFile(path, passwordFor(arg), 8, PageSize);
        for (int32_t i = 0; i < Pages; ++i) {
            TZDBPageRef p = m.AddPageRef(Session, ptTableRecord);
            for (int32_t k = 0; k < m.PageDataSize; k += 64)
                p->GetData()[k] = uint8_t(i + k);
            if (i % 256 == 255) {
                p.Release();
                m.Commit(Session);
            }
        }
        m.Commit(Session);
        m.CloseDatabaseFile();
    }
    return path;
}

struct Open {
    explicit Open(int64_t arg, int32_t cacheLimit) {
        bool multiUser = false, needRepair = false, readOnly = false;
        pm.OpenDatabaseFile(databaseFile(arg), passwordFor(arg), multiUser, false, needRepair, readOnly);
        pm.CacheLimit = cacheLimit;
        // Pages in use, skipping the map pages at the front.
        first = 2;
        last = pm.GetHeader().LastUsedPage;
    }
    int32_t pageAt(uint64_t i) const { return first + int32_t(i % uint64_t(last - first + 1)); }
    TZDBDiskPageManager pm;
    int32_t first, last;
};

void read(Open& o, int32_t pageNo) {
    TZDBPage* p = o.pm.GetPage(Session, pageNo, true, ptTableRecord);
    benchmark::DoNotOptimize(p->GetData()[100]);
    o.pm.PutPage(p);
}

void write(Open& o, int32_t pageNo, int64_t& pending) {
    {
        TZDBPageRef p = o.pm.GetPageRef(Session, pageNo, true, ptTableRecord);
        p->GetData()[7] ^= 1;
        p->Modified = true;
    }
    if (++pending == Batch) {
        o.pm.Commit(Session);
        pending = 0;
    }
}

void BM_ReadSequential(benchmark::State& state) {
    Open o(state.range(0), 64);
    uint64_t i = 0;
    for (auto _ : state)
        read(o, o.pageAt(i++));
    state.SetBytesProcessed(int64_t(state.iterations()) * PageSize);
}

void BM_ReadRandom(benchmark::State& state) {
    Open o(state.range(0), 64);
    std::mt19937_64 rng(1);
    for (auto _ : state)
        read(o, o.pageAt(rng()));
    state.SetBytesProcessed(int64_t(state.iterations()) * PageSize);
}

void BM_ReadRandomCached(benchmark::State& state) {
    Open o(state.range(0), 1000);
    std::mt19937_64 rng(1);
    for (auto _ : state)
        read(o, o.first + int32_t(rng() % 500));
    state.SetBytesProcessed(int64_t(state.iterations()) * PageSize);
}

void BM_WriteSequential(benchmark::State& state) {
    Open o(state.range(0), 64);
    uint64_t i = 0;
    int64_t pending = 0;
    for (auto _ : state)
        write(o, o.pageAt(i++), pending);
    o.pm.Commit(Session);
    state.SetBytesProcessed(int64_t(state.iterations()) * PageSize);
}

void BM_WriteRandom(benchmark::State& state) {
    Open o(state.range(0), 64);
    std::mt19937_64 rng(2);
    int64_t pending = 0;
    for (auto _ : state)
        write(o, o.pageAt(rng()), pending);
    o.pm.Commit(Session);
    state.SetBytesProcessed(int64_t(state.iterations()) * PageSize);
}

// Allocating and freeing pages through the free-space maps (each a locked header and map
// update straight to the file).
void BM_AllocateFree(benchmark::State& state) {
    Open o(0, 64);
    for (auto _ : state) {
        const int32_t p = o.pm.FreeSpaceManager().AllocatePage();
        o.pm.FreePage(p);
    }
}

} // namespace

BENCHMARK(BM_ReadSequential)->Arg(0)->Arg(1)->Arg(5);
BENCHMARK(BM_ReadRandom)->Arg(0)->Arg(1)->Arg(5);
BENCHMARK(BM_ReadRandomCached)->Arg(0)->Arg(1);
BENCHMARK(BM_WriteSequential)->Arg(0)->Arg(1)->Arg(5);
BENCHMARK(BM_WriteRandom)->Arg(0)->Arg(1)->Arg(5);
BENCHMARK(BM_AllocateFree);
