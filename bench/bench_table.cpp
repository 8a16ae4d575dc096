// The table component on the disk engine against SQLite, on the link checker's URL table: 10^5
// inserts (each its own commit) with the table's three indexes, then 10^5 key look-ups on the
// URL text index in random order, then as many on the integer primary key (idlookup). The engine
// runs once with the file opened single-user (as the program opens it) and once multi-user,
// each beside its own SQLite database in the same process. The counters give per operation the
// wall and CPU microseconds of each, their ratios engine / SQLite (mu_ for multi-user), and the
// system calls of each (-1 without the kernel's trace point, see KernelCounter).
//
// The two sides take turns in batches of rows (the same rows, in the same order, on both), the
// side that goes first alternating: the machine's load drifts over seconds, and a side measured
// a minute after the other saw another machine. The _ratio counters divide the sides' means
// over the whole phase; the _ratio_med counters are the medians of the ratios of the batches
// measured side by side. OT_BENCH_SEQUENTIAL runs each side's phase whole, the engine's first,
// as this benchmark used to (its ratios against the turn-taking ones show the drift).
//
// SQLite runs with its journal in write-ahead mode and synchronous=OFF: each insert is its own
// transaction written to the operating system, not forced to the disk, as the engine does.
//
// OT_BENCH_ROWS sets another number of rows and OT_BENCH_SINGLE_ONLY leaves the multi-user run
// out (a quick look or a profile while working on the engine).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "db/sql/dbdatabase.h"
#include "db/sql/dbengine.h"
#include "db/sql/dbtable.h"

using namespace zdb;
using benchsupport::KernelCounter;
using benchsupport::TempDir;

namespace {

int RowCount() {
    const char* rows = std::getenv("OT_BENCH_ROWS");
    const int n = rows ? std::atoi(rows) : 0;
    return n > 0 ? n : 100000;
}
const int Rows = RowCount();

struct Url {
    std::string text, host, path, file;
};

std::vector<Url> MakeUrls() {
    std::vector<Url> urls;
    urls.reserve(Rows);
    for (int i = 0; i < Rows; ++i) {
        Url u;
        u.host = "www.site" + std::to_string(i % 500) + ".example.org";
        u.path = "/section" + std::to_string(i % 37) + "/";
        u.file = "page" + std::to_string(i) + ".html";
        u.text = "http://" + u.host + u.path + u.file;
        urls.push_back(std::move(u));
    }
    return urls;
}

std::vector<int> Shuffled() {
    std::vector<int> order(Rows);
    for (int i = 0; i < Rows; ++i)
        order[size_t(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    return order;
}

using Clock = std::chrono::steady_clock;

// Rows of one batch: long enough that a batch is not lost in the clock's and the counters' own
// cost (a few milliseconds), short enough that both sides of a pair see the same machine.
constexpr int BatchRows = 1000;

// One side's measure of a batch or a phase: wall and CPU seconds, system calls.
struct Spent {
    double wall = 0, cpu = 0;
    int64_t calls = 0;
    bool callsKnown = true;
    void Add(const Spent& o) {
        wall += o.wall;
        cpu += o.cpu;
        calls += o.calls;
        callsKnown = callsKnown && o.callsKnown;
    }
};

// Measures what runs on the calling thread between its construction and Done.
class Meter {
public:
    explicit Meter(const KernelCounter& syscalls) : syscalls_(syscalls) {
        calls0_ = syscalls_.Read();
        cpu0_ = benchsupport::ThreadCpuSeconds();
        wall0_ = Clock::now();
    }
    // ownCalls: the system calls of measuring itself (the counter's and the CPU clock's reads).
    Spent Done(int64_t ownCalls = 0) const {
        Spent s;
        s.wall = std::chrono::duration<double>(Clock::now() - wall0_).count();
        s.cpu = benchsupport::ThreadCpuSeconds() - cpu0_;
        const int64_t calls = syscalls_.Read();
        s.callsKnown = calls0_ >= 0 && calls >= 0;
        if (s.callsKnown) s.calls = calls - calls0_ - ownCalls;
        return s;
    }

private:
    const KernelCounter& syscalls_;
    int64_t calls0_ = -1;
    double cpu0_ = 0;
    Clock::time_point wall0_;
};

// Per operation over a phase of one side; for the engine's side also the medians of the ratios
// of its batches to SQLite's.
struct Phase {
    double wallUs = 0, cpuUs = 0, syscalls = -1;
    double medianRatio = 0, medianCpuRatio = 0;
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rows [0, n) of an operation on both sides, op(side, row): batch by batch in turns, or each
// side's rows whole, the engine's first (sequential).
template <class Op> std::array<Phase, 2> RunPhase(int n, bool sequential, Op op) {
    const KernelCounter syscalls = KernelCounter::ThreadSyscalls();
    const int64_t ownCalls = Meter(syscalls).Done().calls;
    std::array<Spent, 2> total;
    std::vector<double> ratios, cpuRatios;
    auto run = [&](int side, int from, int to) {
        Meter meter(syscalls);
        for (int row = from; row < to; ++row)
            op(side, row);
        return meter.Done(ownCalls);
    };
    if (sequential) {
        for (int side = 0; side < 2; ++side)
            total[size_t(side)] = run(side, 0, n);
    } else {
        for (int from = 0, batch = 0; from < n; from += BatchRows, ++batch) {
            const int to = std::min(n, from + BatchRows);
            std::array<Spent, 2> spent;
            const int first = batch % 2;
            spent[size_t(first)] = run(first, from, to);
            spent[size_t(1 - first)] = run(1 - first, from, to);
            for (int side = 0; side < 2; ++side)
                total[size_t(side)].Add(spent[size_t(side)]);
            if (spent[1].wall > 0) ratios.push_back(spent[0].wall / spent[1].wall);
            if (spent[1].cpu > 0) cpuRatios.push_back(spent[0].cpu / spent[1].cpu);
        }
    }
    std::array<Phase, 2> phases;
    for (int side = 0; side < 2; ++side) {
        const Spent& t = total[size_t(side)];
        Phase& p = phases[size_t(side)];
        p.wallUs = t.wall * 1e6 / n;
        p.cpuUs = t.cpu * 1e6 / n;
        if (t.callsKnown) p.syscalls = double(t.calls) / n;
    }
    phases[0].medianRatio = Median(ratios);
    phases[0].medianCpuRatio = Median(cpuRatios);
    return phases;
}

// The URL table on the engine, its file in dir.
class EngineTable {
public:
    EngineTable(const TempDir& dir, bool multiUser) {
        db_.SetDatabaseName("Bench");
        db_.SetDatabaseFileName(dir.File(multiUser ? "bench-mu.zdb" : "bench.zdb"));
        db_.PageSize = 8192;
        db_.CreateDatabase();
        db_.MultiUser = multiUser;
        db_.Connect();
        t_.SetDatabaseName("Bench");
        t_.SetTableName("URLs");
        plat::TFieldDefs& f = t_.FieldDefs();
        f.Add("URLLink", plat::ftAutoInc, 0, true);
        for (const char* n : {"Part1", "Part2", "Part3", "Part4", "Part5"})
            f.Add(n, plat::ftString, 255);
        f.Add("Service", plat::ftString, 15);
        f.Add("Host", plat::ftString, 255);
        f.Add("IP", plat::ftString, 15);
        f.Add("Port", plat::ftString, 80);
        for (const char* n : {"Path1", "Path2", "Path3", "Path4", "Path5", "File", "Name", "Query"})
            f.Add(n, plat::ftString, 255);
        f.Add("ResultCode", plat::ftString, 5);
        f.Add("ResultType", plat::ftInteger);
        t_.IndexDefs().Add("Primary", "URLLink", plat::ixPrimary);
        t_.IndexDefs().Add("LongKey", "Part1;Part2;Part3;Part4;Part5", 0);
        t_.IndexDefs().Add("URLKey", "Service;Host;IP;Port;Path1;Path2;Path3;Path4;Path5;File;Name;Query", 0);
        t_.CreateTable();
        t_.Open();
        part1_ = &t_.FieldByName("Part1");
        service_ = &t_.FieldByName("Service");
        host_ = &t_.FieldByName("Host");
        port_ = &t_.FieldByName("Port");
        path_ = &t_.FieldByName("Path1");
        file_ = &t_.FieldByName("File");
        type_ = &t_.FieldByName("ResultType");
    }
    void Insert(const Url& u) {
        t_.Append();
        part1_->SetAsString(u.text);
        service_->SetAsString("http");
        host_->SetAsString(u.host);
        port_->SetAsString("80");
        path_->SetAsString(u.path);
        file_->SetAsString(u.file);
        type_->SetAsInteger(0);
        t_.Post();
    }
    void UseIndex(const char* name) { t_.SetIndexName(name); }
    void Find(const Url& u) {
        if (!t_.FindKey({u.text})) throw std::runtime_error("engine look-up missed");
    }
    void FindId(int id) {
        if (!t_.FindKey({plat::Variant(id)})) throw std::runtime_error("engine key look-up missed");
    }

private:
    EngineContext context_;
    TZDBDatabase db_;
    TZDBTable t_;
    plat::TField *part1_ = nullptr, *service_ = nullptr, *host_ = nullptr, *port_ = nullptr, *path_ = nullptr,
                 *file_ = nullptr, *type_ = nullptr;
};

// The same table in SQLite, its file in dir.
class SqliteTable {
public:
    SqliteTable(const TempDir& dir, const char* name) {
        benchsupport::CheckSqlite(sqlite3_open(dir.File(name).c_str(), &db_), db_);
        std::string columns = "URLLink INTEGER PRIMARY KEY AUTOINCREMENT";
        for (const char* n : {"Part1", "Part2", "Part3", "Part4", "Part5"})
            columns += std::string(", ") + n + " VARCHAR(255)";
        columns += ", Service VARCHAR(15), Host VARCHAR(255), IP VARCHAR(15), Port VARCHAR(80)";
        for (const char* n : {"Path1", "Path2", "Path3", "Path4", "Path5", "File", "Name", "Query"})
            columns += std::string(", ") + n + " VARCHAR(255)";
        columns += ", ResultCode VARCHAR(5), ResultType INTEGER";
        const std::string setup =
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; CREATE TABLE URLs (" + columns +
            "); CREATE INDEX LongKey ON URLs(Part1, Part2, Part3, Part4, Part5);"
            " CREATE INDEX URLKey ON URLs(Service, Host, IP, Port, Path1, Path2, Path3, Path4,"
            " Path5, File, Name, Query);";
        benchsupport::CheckSqlite(sqlite3_exec(db_, setup.c_str(), nullptr, nullptr, nullptr), db_);
        insert_ = prepare("INSERT INTO URLs (Part1, Service, Host, Port, Path1, File, ResultType)"
                          " VALUES (?, 'http', ?, '80', ?, ?, 0)");
        find_ = prepare("SELECT URLLink FROM URLs WHERE Part1 = ?");
        findId_ = prepare("SELECT Part1 FROM URLs WHERE URLLink = ?");
    }
    ~SqliteTable() {
        for (sqlite3_stmt* s : {insert_, find_, findId_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    SqliteTable(const SqliteTable&) = delete;
    SqliteTable& operator=(const SqliteTable&) = delete;

    void Insert(const Url& u) {
        sqlite3_bind_text(insert_, 1, u.text.c_str(), int(u.text.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert_, 2, u.host.c_str(), int(u.host.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert_, 3, u.path.c_str(), int(u.path.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert_, 4, u.file.c_str(), int(u.file.size()), SQLITE_STATIC);
        benchsupport::CheckSqlite(sqlite3_step(insert_), db_);
        sqlite3_reset(insert_);
    }
    void Find(const Url& u) {
        sqlite3_bind_text(find_, 1, u.text.c_str(), int(u.text.size()), SQLITE_STATIC);
        if (sqlite3_step(find_) != SQLITE_ROW) throw std::runtime_error("sqlite look-up missed");
        sqlite3_reset(find_);
    }
    void FindId(int id) {
        sqlite3_bind_int(findId_, 1, id);
        if (sqlite3_step(findId_) != SQLITE_ROW) throw std::runtime_error("sqlite key look-up missed");
        sqlite3_reset(findId_);
    }

private:
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        benchsupport::CheckSqlite(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr), db_);
        return s;
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr, *find_ = nullptr, *findId_ = nullptr;
};

struct Timing {
    std::array<Phase, 2> insert, lookup, idLookup; // the engine's, SQLite's
};

// The engine's table (side 0) beside SQLite's (side 1), phase by phase.
Timing RunPair(const std::vector<Url>& urls, const std::vector<int>& order, const TempDir& dir,
               bool multiUser, bool sequential) {
    EngineTable engine(dir, multiUser);
    SqliteTable sqlite(dir, multiUser ? "bench-mu.sqlite" : "bench.sqlite");
    Timing timing;
    timing.insert = RunPhase(Rows, sequential, [&](int side, int row) {
        const Url& u = urls[size_t(row)];
        if (side == 0)
            engine.Insert(u);
        else
            sqlite.Insert(u);
    });
    engine.UseIndex("LongKey");
    timing.lookup = RunPhase(Rows, sequential, [&](int side, int row) {
        const Url& u = urls[size_t(order[size_t(row)])];
        if (side == 0)
            engine.Find(u);
        else
            sqlite.Find(u);
    });
    engine.UseIndex("Primary");
    timing.idLookup = RunPhase(Rows, sequential, [&](int side, int row) {
        const int id = order[size_t(row)] + 1;
        if (side == 0)
            engine.FindId(id);
        else
            sqlite.FindId(id);
    });
    return timing;
}

void BM_UrlTableAgainstSqlite(benchmark::State& state) {
    const std::vector<Url> urls = MakeUrls();
    const std::vector<int> order = Shuffled();
    // OT_BENCH_SINGLE_ONLY leaves the multi-user run out (a profile of the program's mode).
    const bool both = std::getenv("OT_BENCH_SINGLE_ONLY") == nullptr;
    const bool sequential = std::getenv("OT_BENCH_SEQUENTIAL") != nullptr;
    for (auto _ : state) {
        TempDir dir;
        const auto start = Clock::now();
        const Timing single = RunPair(urls, order, dir, false, sequential);
        const Timing multi = both ? RunPair(urls, order, dir, true, sequential) : Timing{};
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        auto report = [&](const std::string& prefix, const char* op, const std::array<Phase, 2>& p) {
            const Phase &e = p[0], &s = p[1];
            state.counters[prefix + "engine_" + op + "_us"] = e.wallUs;
            state.counters[prefix + op + "_ratio"] = s.wallUs > 0 ? e.wallUs / s.wallUs : 0;
            state.counters[prefix + op + "_cpu_ratio"] = s.cpuUs > 0 ? e.cpuUs / s.cpuUs : 0;
            state.counters[prefix + op + "_ratio_med"] = e.medianRatio;
            state.counters[prefix + op + "_cpu_ratio_med"] = e.medianCpuRatio;
            state.counters[prefix + "engine_" + op + "_sys"] = e.syscalls;
        };
        report("", "insert", single.insert);
        report("", "lookup", single.lookup);
        report("", "idlookup", single.idLookup);
        report("mu_", "insert", multi.insert);
        report("mu_", "lookup", multi.lookup);
        report("mu_", "idlookup", multi.idLookup);
        state.counters["sqlite_insert_us"] = single.insert[1].wallUs;
        state.counters["sqlite_lookup_us"] = single.lookup[1].wallUs;
        state.counters["sqlite_idlookup_us"] = single.idLookup[1].wallUs;
        state.counters["sqlite_insert_sys"] = single.insert[1].syscalls;
        state.counters["sqlite_lookup_sys"] = single.lookup[1].syscalls;
        state.counters["sqlite_idlookup_sys"] = single.idLookup[1].syscalls;
    }
}
BENCHMARK(BM_UrlTableAgainstSqlite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
