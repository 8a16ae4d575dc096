// Page get/put throughput of the page manager: from the shared cache, from the store, with
// the multi-user checks, and the commit of changed pages. Pages of 8192 bytes over a store
// in memory, so the figures are those of the manager itself.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "db/storage/pagecachepolicy.h"
#include "db/storage/pages.h"
#include "db/storage/tests/support/memory_page_store.h"

using namespace zdb;

namespace {

constexpr int32_t PageSize = 8192;
constexpr int32_t Session = 0;
constexpr TZDBTableKey Table = 7;

struct Setup {
    explicit Setup(int pages, int cacheLimit, bool multiUser = false)
        : store(PageSize), pm(PageSize, 40, &store) {
        for (int n = 0; n < pages; ++n)
            store.Put(n, ptTableRecord, uint8_t(n));
        pm.CacheLimit = cacheLimit;
        pm.MultiUser = multiUser;
        store.KeepLog = false;
    }
    void getPut(int32_t pageNo) {
        TZDBPage* p = pm.GetPage(Session, pageNo, true, ptTableRecord);
        benchmark::DoNotOptimize(p->GetData()[0]);
        pm.PutPage(p);
    }
    zdbtest::MemoryPageStore store;
    TZDBPageManager pm;
};

// Every page in the shared cache (single-user: no checks).
void BM_GetPutCached(benchmark::State& state) {
    const int pages = int(state.range(0));
    Setup s(pages, 1000);
    for (int n = 0; n < pages; ++n)
        s.getPut(n);
    int32_t n = 0;
    for (auto _ : state) {
        s.getPut(n);
        n = n + 1 == pages ? 0 : n + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPutCached)->Arg(16)->Arg(1000);

// Multi-user, inside a read bracket: the page is trusted under the table's stamp.
void BM_GetPutCachedValidated(benchmark::State& state) {
    const int pages = 1000;
    Setup s(pages, 1000, true);
    auto& policy = s.pm.PagesCacheManager();
    policy.IncReadLocks(Session, Table);
    policy.SetStamp(Session, Table, 1);
    TZDBCurrentTableScope scope(policy, Session, Table);
    for (int n = 0; n < pages; ++n)
        s.getPut(n);
    int32_t n = 0;
    for (auto _ : state) {
        s.getPut(n);
        n = n + 1 == pages ? 0 : n + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPutCachedValidated);

// Multi-user without a table lock: every use compares the stored version.
void BM_GetPutCachedVersionCheck(benchmark::State& state) {
    const int pages = 1000;
    Setup s(pages, 1000, true);
    for (int n = 0; n < pages; ++n)
        s.getPut(n);
    int32_t n = 0;
    for (auto _ : state) {
        s.getPut(n);
        n = n + 1 == pages ? 0 : n + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPutCachedVersionCheck);

// Every get misses: the page is read from the store and the least recently used page
// leaves the full cache.
void BM_GetPutFromStore(benchmark::State& state) {
    const int pages = 4096;
    const int limit = int(state.range(0));
    Setup s(pages, limit);
    int32_t n = 0;
    for (auto _ : state) {
        s.getPut(n);
        n = n + 1 == pages ? 0 : n + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * PageSize);
}
BENCHMARK(BM_GetPutFromStore)->Arg(64)->Arg(1000);

// A statement changing Range(0) cached pages, then its commit (written in page order and
// handed back to the shared cache).
void BM_ChangeAndCommit(benchmark::State& state) {
    const int pages = int(state.range(0));
    Setup s(pages, 1000);
    for (int n = 0; n < pages; ++n)
        s.getPut(n);
    uint8_t mark = 0;
    for (auto _ : state) {
        ++mark;
        for (int32_t n = 0; n < pages; ++n) {
            TZDBPageRef p = s.pm.GetPageRef(Session, n, true, ptTableRecord);
            p->GetData()[1] = mark;
            p->Modified = true;
        }
        s.pm.Commit(Session);
    }
    state.SetItemsProcessed(state.iterations() * pages);
}
BENCHMARK(BM_ChangeAndCommit)->Arg(10)->Arg(500);

// New pages added by a statement and committed, then given back in the next one.
void BM_AddCommitFree(benchmark::State& state) {
    const int pages = int(state.range(0));
    Setup s(0, 1000);
    std::vector<int32_t> numbers(static_cast<size_t>(pages));
    for (auto _ : state) {
        for (int i = 0; i < pages; ++i)
            numbers[size_t(i)] = s.pm.AddPageRef(Session, ptTableIndex)->PageNo;
        s.pm.Commit(Session);
        for (int32_t n : numbers)
            s.pm.AddSessionPageNo(Session, n);
        s.pm.Commit(Session);
    }
    state.SetItemsProcessed(state.iterations() * pages);
}
BENCHMARK(BM_AddCommitFree)->Arg(100);

} // namespace
