// The table component on the disk engine against SQLite, on the link checker's URL table: 10^5
// inserts (each its own commit) with the table's three indexes, then 10^5 key look-ups on the
// URL text index in random order, then as many on the integer primary key (idlookup). The engine runs once with the file opened single-user (as
// the program opens it) and once multi-user; SQLite runs in the same iteration on the same
// machine. The counters give per operation the wall and CPU microseconds of each, their ratios
// engine / SQLite (mu_ for multi-user), and the system calls of each (-1 without the kernel's
// trace point, see KernelCounter).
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
double Micros(Clock::duration d, int n) {
    return std::chrono::duration<double, std::micro>(d).count() / n;
}

// Wall and CPU time and system calls of one phase, per operation.
struct Phase {
    double wallUs = 0, cpuUs = 0, syscalls = -1;
};

class PhaseMeter {
public:
    PhaseMeter() : syscalls_(KernelCounter::ThreadSyscalls()) {
        calls0_ = syscalls_.Read();
        cpu0_ = benchsupport::ThreadCpuSeconds();
        wall0_ = Clock::now();
    }
    Phase Done(int n) const {
        Phase p;
        p.wallUs = Micros(Clock::now() - wall0_, n);
        p.cpuUs = (benchsupport::ThreadCpuSeconds() - cpu0_) * 1e6 / n;
        const int64_t calls = syscalls_.Read();
        if (calls0_ >= 0 && calls >= 0) p.syscalls = double(calls - calls0_) / n;
        return p;
    }

private:
    KernelCounter syscalls_;
    int64_t calls0_ = -1;
    double cpu0_ = 0;
    Clock::time_point wall0_;
};

struct Timing {
    Phase insert, lookup, idLookup;
};

Timing RunEngine(const std::vector<Url>& urls, const std::vector<int>& order, const TempDir& dir,
                 bool multiUser) {
    EngineContext context;
    TZDBDatabase db;
    db.SetDatabaseName("Bench");
    db.SetDatabaseFileName(dir.File(multiUser ? "bench-mu.zdb" : "bench.zdb"));
    db.PageSize = 8192;
    db.CreateDatabase();
    db.MultiUser = multiUser;
    db.Connect();
    TZDBTable t;
    t.SetDatabaseName("Bench");
    t.SetTableName("URLs");
    plat::TFieldDefs& f = t.FieldDefs();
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
    t.IndexDefs().Add("Primary", "URLLink", plat::ixPrimary);
    t.IndexDefs().Add("LongKey", "Part1;Part2;Part3;Part4;Part5", 0);
    t.IndexDefs().Add("URLKey", "Service;Host;IP;Port;Path1;Path2;Path3;Path4;Path5;File;Name;Query", 0);
    t.CreateTable();
    t.Open();
    plat::TField &part1 = t.FieldByName("Part1"), &service = t.FieldByName("Service"),
                 &host = t.FieldByName("Host"), &port = t.FieldByName("Port"), &path = t.FieldByName("Path1"),
                 &file = t.FieldByName("File"), &type = t.FieldByName("ResultType");
    Timing timing;
    {
        PhaseMeter meter;
        for (const Url& u : urls) {
            t.Append();
            part1.SetAsString(u.text);
            service.SetAsString("http");
            host.SetAsString(u.host);
            port.SetAsString("80");
            path.SetAsString(u.path);
            file.SetAsString(u.file);
            type.SetAsInteger(0);
            t.Post();
        }
        timing.insert = meter.Done(Rows);
    }
    t.SetIndexName("LongKey");
    {
        PhaseMeter meter;
        for (int i : order)
            if (!t.FindKey({urls[size_t(i)].text})) throw std::runtime_error("engine look-up missed");
        timing.lookup = meter.Done(Rows);
    }
    t.SetIndexName("Primary");
    PhaseMeter meter;
    for (int i : order)
        if (!t.FindKey({plat::Variant(i + 1)})) throw std::runtime_error("engine key look-up missed");
    timing.idLookup = meter.Done(Rows);
    return timing;
}

Timing RunSqlite(const std::vector<Url>& urls, const std::vector<int>& order, const TempDir& dir) {
    sqlite3* db = nullptr;
    benchsupport::CheckSqlite(sqlite3_open(dir.File("bench.sqlite").c_str(), &db), db);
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
    benchsupport::CheckSqlite(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    benchsupport::CheckSqlite(
        sqlite3_prepare_v2(db,
                           "INSERT INTO URLs (Part1, Service, Host, Port, Path1, File, ResultType)"
                           " VALUES (?, 'http', ?, '80', ?, ?, 0)",
                           -1, &insert, nullptr),
        db);
    Timing timing;
    {
        PhaseMeter meter;
        for (const Url& u : urls) {
            sqlite3_bind_text(insert, 1, u.text.c_str(), int(u.text.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, u.host.c_str(), int(u.host.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, u.path.c_str(), int(u.path.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 4, u.file.c_str(), int(u.file.size()), SQLITE_STATIC);
            benchsupport::CheckSqlite(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
        timing.insert = meter.Done(Rows);
    }
    sqlite3_finalize(insert);
    sqlite3_stmt* find = nullptr;
    benchsupport::CheckSqlite(
        sqlite3_prepare_v2(db, "SELECT URLLink FROM URLs WHERE Part1 = ?", -1, &find, nullptr), db);
    {
        PhaseMeter meter;
        for (int i : order) {
            const std::string& text = urls[size_t(i)].text;
            sqlite3_bind_text(find, 1, text.c_str(), int(text.size()), SQLITE_STATIC);
            if (sqlite3_step(find) != SQLITE_ROW) throw std::runtime_error("sqlite look-up missed");
            sqlite3_reset(find);
        }
        timing.lookup = meter.Done(Rows);
    }
    sqlite3_finalize(find);
    benchsupport::CheckSqlite(
        sqlite3_prepare_v2(db, "SELECT Part1 FROM URLs WHERE URLLink = ?", -1, &find, nullptr), db);
    PhaseMeter meter;
    for (int i : order) {
        sqlite3_bind_int(find, 1, i + 1);
        if (sqlite3_step(find) != SQLITE_ROW) throw std::runtime_error("sqlite key look-up missed");
        sqlite3_reset(find);
    }
    timing.idLookup = meter.Done(Rows);
    sqlite3_finalize(find);
    sqlite3_close(db);
    return timing;
}

void BM_UrlTableAgainstSqlite(benchmark::State& state) {
    const std::vector<Url> urls = MakeUrls();
    const std::vector<int> order = Shuffled();
    for (auto _ : state) {
        TempDir dir;
        const auto start = Clock::now();
        // OT_BENCH_SINGLE_ONLY leaves the multi-user run out (a profile of the program's mode).
        const bool both = std::getenv("OT_BENCH_SINGLE_ONLY") == nullptr;
        const Timing engine = RunEngine(urls, order, dir, false);
        const Timing multi = both ? RunEngine(urls, order, dir, true) : Timing{};
        const Timing sqlite = RunSqlite(urls, order, dir);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        auto report = [&](const std::string& prefix, const char* op, const Phase& e, const Phase& s) {
            state.counters[prefix + "engine_" + op + "_us"] = e.wallUs;
            state.counters[prefix + op + "_ratio"] = e.wallUs / s.wallUs;
            state.counters[prefix + op + "_cpu_ratio"] = e.cpuUs / s.cpuUs;
            state.counters[prefix + "engine_" + op + "_sys"] = e.syscalls;
        };
        report("", "insert", engine.insert, sqlite.insert);
        report("", "lookup", engine.lookup, sqlite.lookup);
        report("mu_", "insert", multi.insert, sqlite.insert);
        report("mu_", "lookup", multi.lookup, sqlite.lookup);
        report("", "idlookup", engine.idLookup, sqlite.idLookup);
        report("mu_", "idlookup", multi.idLookup, sqlite.idLookup);
        state.counters["sqlite_insert_us"] = sqlite.insert.wallUs;
        state.counters["sqlite_lookup_us"] = sqlite.lookup.wallUs;
        state.counters["sqlite_idlookup_us"] = sqlite.idLookup.wallUs;
        state.counters["sqlite_insert_sys"] = sqlite.insert.syscalls;
        state.counters["sqlite_lookup_sys"] = sqlite.lookup.syscalls;
        state.counters["sqlite_idlookup_sys"] = sqlite.idLookup.syscalls;
    }
}
BENCHMARK(BM_UrlTableAgainstSqlite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
