// The link checker's statements through the query component, against SQLite running the same
// statements on the same rows in the same program.
//
// BM_CountersAgainstSqlite: the run counters and the report statements over a test database of
// 10^5 URLs and 4 * 10^5 references (filled once per program run). Counters give milliseconds
// per statement for each side and the ratio engine / SQLite, per statement and for the whole
// set; run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true for medians.
// OT_BENCH_STATEMENT=<name> runs that one statement alone.
//
// BM_SmallQueriesAgainstSqlite: the kinds of statement the SQL tests compare with SQLite, over
// two tables of 7 and 5 rows, each run many times on both sides.
//
// BM_CorrelatedLookUps: subqueries that find a row by a unique key equal to the enclosing
// query's columns, two and three levels down, the columns named with their table and without;
// the two forms take turns, and the ratio of their medians should stay near 1.
//
// BM_SortAndJoinMemory: the peak resident memory an ORDER BY and a join over 10^6 rows take,
// as a multiple of the bytes of the rows they hold (the records' data without the pages around
// them).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "db/sql/dbdatabase.h"
#include "db/sql/dbengine.h"
#include "db/sql/dbquery.h"
#include "db/sql/dbtable.h"

using namespace zdb;
using benchsupport::TempDir;

namespace {

constexpr int Urls = 100000;
constexpr int Refs = 400000;
constexpr int MiscErrors = 5000;

struct UrlRow {
    int type;
    bool homeSite;
    const char* docType;
    std::string name;
    std::string service, host, path, file, part1, code, msg;
    int size;
};
struct RefRow {
    int page, target, count;
    bool tested, doTest;
};

UrlRow MakeUrl(int i) {
    UrlRow u;
    u.type = i == 1 ? 0 : 1 + (i * 37) % 7;
    u.homeSite = i % 3 != 0;
    u.docType = i % 5 == 0 ? "image/png" : "text/html";
    u.name = i % 11 == 0 ? "anchor" : "";
    u.service = i % 13 == 0 ? "ftp://" : "http://";
    u.host = "www.site" + std::to_string(i % 50) + ".example.org";
    u.path = "/section" + std::to_string(i % 37) + "/";
    u.file = "page" + std::to_string(i) + (i % 5 == 0 ? ".png" : ".html");
    u.part1 = u.service + u.host + u.path + u.file;
    u.code = u.type == 4 ? "  404" : u.type == 3 ? " 2006" : u.type == 5 ? " 2001" : "  200";
    u.msg = u.type == 4 ? "Not Found" : u.type == 3 ? "Skipped" : u.type == 5 ? "No connection" : "OK";
    u.size = 1000 + i % 5000;
    return u;
}
RefRow MakeRef(int i) {
    RefRow r;
    r.page = 1 + i % Urls;
    r.target = 2 + int((int64_t(i) * 7919) % (Urls - 1));
    r.count = 1 + i % 3;
    r.tested = i % 4 != 0;
    r.doTest = !r.tested && i % 2 == 0;
    return r;
}
bool HasTitle(int i) {
    return i % 3 != 0 && i % 5 != 0 && i % 7 != 3;
}

// A statement as the application writes it, and in SQLite's spelling where that differs.
struct Statement {
    const char* name;
    std::string engine, sqlite;
    int repeat = 1; // runs per measurement (for quick look-ups)
};

std::vector<Statement> Statements() {
    const std::string join = " from URLs inner join Site on URLs.URLLink = Site.RefURLLink where ";
    const std::string title = "(select PGTitle.Title from PGTitle where PGTitle.URLLink = URLs.URLLink)";
    const std::string page = "(select URLs.Part1 from URLs where URLs.URLLink = ";
    std::vector<Statement> s = {
        // the run counters
        {"ToTest", "select sum(RefCount) as C from Site where DoTest = true", ""},
        {"Tested", "select sum(RefCount) as C from Site where tested = true", ""},
        {"Good",
         "select sum(RefCount) as C" + join +
             "(URLs.ResultType = 2 or URLs.ResultType = 7) and Site.Tested = true",
         ""},
        {"Redirect", "select sum(RefCount) as C" + join + "URLs.ResultType = 7 and Site.Tested = true", ""},
        {"Broken", "select sum(RefCount) as C" + join + "URLs.ResultType = 4 and Site.Tested = true", ""},
        {"Warnings", "select sum(RefCount) as C" + join + "(URLs.ResultType = 6) and Site.Tested = true", ""},
        {"HTMLPages",
         "select Count(*) as C from URLs where HomeSite = true and Name = \"\" and DocType = \"text/html\"",
         "select count(*) as C from URLs where HomeSite = 1 and Name is null and DocType = 'text/html'"},
        {"ReportCount", "select sum(Site.RefCount) as C" + join + "Tested = true and ResultCode = \"  404\"",
         "select sum(Site.RefCount) as C" + join + "Tested = 1 and ResultCode = '  404'"},
        // the reports
        {"Codes",
         "select distinct ResultCode, ResultType, ResultMsg from URLs where ResultType <> 0 and ResultType "
         "<> 1 "
         "union select distinct ResultCode, ResultType, ResultMsg from MiscErr where ResultType <> 0 and "
         "ResultType <> 1 order by ResultCode",
         ""},
        {"Structure",
         "select distinct URLLink, Host, Path1, File, DocType, ResultType, " + title +
             " as PageTitle from URLs where (URLs.Service = \"http://\" or URLs.Service = \"HTTP://\") and "
             "URLs.HomeSite = true and URLs.DocType = \"text/html\" and URLs.URLLink <= 20000 order by "
             "URLs.Host, URLs.Path1, URLs.File",
         "select distinct URLLink, Host, Path1, File, DocType, ResultType, " + title +
             " as PageTitle from URLs where (URLs.Service = 'http://' or URLs.Service = 'HTTP://') and "
             "URLs.HomeSite = 1 and URLs.DocType = 'text/html' and URLs.URLLink <= 20000 order by "
             "URLs.Host, URLs.Path1, URLs.File"},
        {"PageSize",
         "select URLLink, Service, Host, Path1, File, DocSize, " + title +
             " as PageTitle from URLs where Name = \"\" and DocType = \"text/html\" and HomeSite = true and "
             "ResultType = 2 order by Host, Path1, File",
         "select URLLink, Service, Host, Path1, File, DocSize, " + title +
             " as PageTitle from URLs where Name is null and DocType = 'text/html' and HomeSite = 1 and "
             "ResultType = 2 order by Host, Path1, File"},
        {"Detail",
         "(select Site.URLLink, " + page +
             "Site.URLLink) as PageURL, Site.RefCount, Site.Tested, URLs.ResultCode, URLs.ResultType, "
             "URLs.ResultMsg" +
             join +
             "Tested = true and ResultType = 4 and Site.URLLink <= 10000) union (select MiscErr.URLLink, " +
             page +
             "MiscErr.URLLink) as PageURL, MiscErr.RefCount, MiscErr.Tested, MiscErr.ResultCode, "
             "MiscErr.ResultType, MiscErr.ResultMsg from MiscErr where Tested = true and ResultType = 4) "
             "order by ResultCode, PageURL",
         "select Site.URLLink, " + page +
             "Site.URLLink) as PageURL, Site.RefCount, Site.Tested, URLs.ResultCode, URLs.ResultType, "
             "URLs.ResultMsg" +
             join + "Tested = 1 and ResultType = 4 and Site.URLLink <= 10000 union select MiscErr.URLLink, " +
             page +
             "MiscErr.URLLink) as PageURL, MiscErr.RefCount, MiscErr.Tested, MiscErr.ResultCode, "
             "MiscErr.ResultType, MiscErr.ResultMsg from MiscErr where Tested = 1 and ResultType = 4 "
             "order by ResultCode, PageURL"},
        {"PageContent", "select RefURLLink, RefCount from Site where URLLink = ", "", 200},
    };
    // SQLite keeps logical values as 1 and 0.
    for (Statement& st : s) {
        if (st.sqlite.empty()) st.sqlite = st.engine;
        for (size_t at; (at = st.sqlite.find(" = true")) != std::string::npos;)
            st.sqlite.replace(at, 7, " = 1");
    }
    return s;
}

// Statements are timed by the CPU time of the running thread (user and system), so that other
// programs on a busy machine do not count; both sides run on this one thread.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Clock, duration>;
    static time_point now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
    }
};
double Millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A database component named name over a new file.
void CreateDatabase(TZDBDatabase& db, const std::string& name, const std::string& file) {
    db.SetDatabaseName(name);
    db.SetDatabaseFileName(file);
    db.PageSize = 8192;
    db.CreateDatabase();
    db.Connect();
}

std::unique_ptr<TZDBTable> NewTable(TZDBDatabase& db, const char* name) {
    auto t = std::make_unique<TZDBTable>();
    t->SetDatabaseName(db.DatabaseName());
    t->SetTableName(name);
    return t;
}

void FillEngine(TZDBDatabase& db) {
    auto urls = NewTable(db, "URLs");
    plat::TFieldDefs& f = urls->FieldDefs();
    f.Add("URLLink", plat::ftInteger, 0, true);
    f.Add("Part1", plat::ftString, 255);
    f.Add("Service", plat::ftString, 15);
    f.Add("Host", plat::ftString, 80);
    f.Add("Path1", plat::ftString, 80);
    f.Add("File", plat::ftString, 80);
    f.Add("Name", plat::ftString, 255);
    f.Add("DocType", plat::ftString, 80);
    f.Add("DocSize", plat::ftInteger);
    f.Add("HomeSite", plat::ftBoolean);
    f.Add("ResultCode", plat::ftString, 5);
    f.Add("ResultType", plat::ftInteger);
    f.Add("ResultMsg", plat::ftString, 80);
    urls->IndexDefs().Add("Primary", "URLLink", plat::ixPrimary);
    urls->CreateTable();
    urls->Open();
    db.StartTransaction();
    for (int i = 1; i <= Urls; ++i) {
        const UrlRow u = MakeUrl(i);
        urls->Append();
        urls->Fields(0).SetAsInteger(i);
        urls->Fields(1).SetAsString(u.part1);
        urls->Fields(2).SetAsString(u.service);
        urls->Fields(3).SetAsString(u.host);
        urls->Fields(4).SetAsString(u.path);
        urls->Fields(5).SetAsString(u.file);
        urls->Fields(6).SetAsString(u.name);
        urls->Fields(7).SetAsString(u.docType);
        urls->Fields(8).SetAsInteger(u.size);
        urls->Fields(9).SetAsBoolean(u.homeSite);
        urls->Fields(10).SetAsString(u.code);
        urls->Fields(11).SetAsInteger(u.type);
        urls->Fields(12).SetAsString(u.msg);
        urls->Post();
    }
    db.Commit();
    auto site = NewTable(db, "Site");
    site->FieldDefs().Add("RecNumber", plat::ftInteger, 0, true);
    site->FieldDefs().Add("URLLink", plat::ftInteger, 0, true);
    site->FieldDefs().Add("RefURLLink", plat::ftInteger, 0, true);
    site->FieldDefs().Add("RefCount", plat::ftInteger, 0, true);
    site->FieldDefs().Add("Tested", plat::ftBoolean, 0, true);
    site->FieldDefs().Add("DoTest", plat::ftBoolean, 0, true);
    site->IndexDefs().Add("Primary", "RecNumber", plat::ixPrimary);
    site->IndexDefs().Add("RefURLLink", "RefURLLink", 0);
    site->IndexDefs().Add("ByURLLink", "URLLink", 0);
    site->CreateTable();
    site->Open();
    db.StartTransaction();
    for (int i = 0; i < Refs; ++i) {
        const RefRow r = MakeRef(i);
        site->Append();
        site->Fields(0).SetAsInteger(i + 1);
        site->Fields(1).SetAsInteger(r.page);
        site->Fields(2).SetAsInteger(r.target);
        site->Fields(3).SetAsInteger(r.count);
        site->Fields(4).SetAsBoolean(r.tested);
        site->Fields(5).SetAsBoolean(r.doTest);
        site->Post();
    }
    db.Commit();
    auto titles = NewTable(db, "PGTitle");
    titles->FieldDefs().Add("URLLink", plat::ftInteger, 0, true);
    titles->FieldDefs().Add("Title", plat::ftString, 255, true);
    titles->IndexDefs().Add("Primary", "URLLink", plat::ixPrimary);
    titles->CreateTable();
    titles->Open();
    db.StartTransaction();
    for (int i = 1; i <= Urls; ++i) {
        if (!HasTitle(i)) continue;
        titles->Append();
        titles->Fields(0).SetAsInteger(i);
        titles->Fields(1).SetAsString("Title of page " + std::to_string(i));
        titles->Post();
    }
    db.Commit();
    auto misc = NewTable(db, "MiscErr");
    misc->FieldDefs().Add("URLLink", plat::ftInteger, 0, true);
    misc->FieldDefs().Add("RefCount", plat::ftInteger, 0, true);
    misc->FieldDefs().Add("ResultCode", plat::ftString, 5, true);
    misc->FieldDefs().Add("ResultType", plat::ftInteger, 0, true);
    misc->FieldDefs().Add("ResultMsg", plat::ftString, 80, true);
    misc->FieldDefs().Add("Tested", plat::ftBoolean, 0, true);
    misc->CreateTable();
    misc->Open();
    db.StartTransaction();
    for (int i = 0; i < MiscErrors; ++i) {
        misc->Append();
        misc->Fields(0).SetAsInteger(1 + i * 17 % Urls);
        misc->Fields(1).SetAsInteger(1 + i % 2);
        misc->Fields(2).SetAsString(i % 3 == 0 ? " 3004" : "  404");
        misc->Fields(3).SetAsInteger(i % 3 == 0 ? 6 : 4);
        misc->Fields(4).SetAsString(i % 3 == 0 ? "Bad HTML" : "Not Found");
        misc->Fields(5).SetAsBoolean(i % 5 != 0);
        misc->Post();
    }
    db.Commit();
}

void Exec(sqlite3* db, const std::string& sql) {
    benchsupport::CheckSqlite(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
}

void FillSqlite(sqlite3* db) {
    Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
             "CREATE TABLE URLs (URLLink INTEGER PRIMARY KEY, Part1 VARCHAR(255), Service VARCHAR(15),"
             " Host VARCHAR(80), Path1 VARCHAR(80), File VARCHAR(80), Name VARCHAR(255), DocType VARCHAR(80),"
             " DocSize INTEGER, HomeSite INTEGER, ResultCode VARCHAR(5), ResultType INTEGER,"
             " ResultMsg VARCHAR(80));"
             "CREATE TABLE Site (RecNumber INTEGER PRIMARY KEY, URLLink INTEGER, RefURLLink INTEGER,"
             " RefCount INTEGER, Tested INTEGER, DoTest INTEGER);"
             "CREATE INDEX RefURLLink ON Site(RefURLLink); CREATE INDEX ByURLLink ON Site(URLLink);"
             "CREATE TABLE PGTitle (URLLink INTEGER PRIMARY KEY, Title VARCHAR(255));"
             "CREATE TABLE MiscErr (URLLink INTEGER, RefCount INTEGER, ResultCode VARCHAR(5),"
             " ResultType INTEGER, ResultMsg VARCHAR(80), Tested INTEGER); BEGIN;");
    sqlite3_stmt* st = nullptr;
    auto text = [&](int column, const std::string& s) {
        if (s.empty())
            sqlite3_bind_null(st, column);
        else
            sqlite3_bind_text(st, column, s.c_str(), -1, SQLITE_TRANSIENT);
    };
    benchsupport::CheckSqlite(
        sqlite3_prepare_v2(db, "INSERT INTO URLs VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &st,
                           nullptr),
        db);
    for (int i = 1; i <= Urls; ++i) {
        const UrlRow u = MakeUrl(i);
        sqlite3_bind_int(st, 1, i);
        text(2, u.part1);
        text(3, u.service);
        text(4, u.host);
        text(5, u.path);
        text(6, u.file);
        text(7, u.name);
        text(8, u.docType);
        sqlite3_bind_int(st, 9, u.size);
        sqlite3_bind_int(st, 10, u.homeSite);
        text(11, u.code);
        sqlite3_bind_int(st, 12, u.type);
        text(13, u.msg);
        benchsupport::CheckSqlite(sqlite3_step(st), db);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    benchsupport::CheckSqlite(
        sqlite3_prepare_v2(db, "INSERT INTO Site VALUES (?, ?, ?, ?, ?, ?)", -1, &st, nullptr), db);
    for (int i = 0; i < Refs; ++i) {
        const RefRow r = MakeRef(i);
        const int values[] = {i + 1, r.page, r.target, r.count, r.tested, r.doTest};
        for (int c = 0; c < 6; ++c)
            sqlite3_bind_int(st, c + 1, values[c]);
        benchsupport::CheckSqlite(sqlite3_step(st), db);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    benchsupport::CheckSqlite(sqlite3_prepare_v2(db, "INSERT INTO PGTitle VALUES (?, ?)", -1, &st, nullptr),
                              db);
    for (int i = 1; i <= Urls; ++i) {
        if (!HasTitle(i)) continue;
        sqlite3_bind_int(st, 1, i);
        text(2, "Title of page " + std::to_string(i));
        benchsupport::CheckSqlite(sqlite3_step(st), db);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    benchsupport::CheckSqlite(
        sqlite3_prepare_v2(db, "INSERT INTO MiscErr VALUES (?, ?, ?, ?, ?, ?)", -1, &st, nullptr), db);
    for (int i = 0; i < MiscErrors; ++i) {
        sqlite3_bind_int(st, 1, 1 + i * 17 % Urls);
        sqlite3_bind_int(st, 2, 1 + i % 2);
        text(3, i % 3 == 0 ? " 3004" : "  404");
        sqlite3_bind_int(st, 4, i % 3 == 0 ? 6 : 4);
        text(5, i % 3 == 0 ? "Bad HTML" : "Not Found");
        sqlite3_bind_int(st, 6, i % 5 != 0);
        benchsupport::CheckSqlite(sqlite3_step(st), db);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Exec(db, "COMMIT; ANALYZE;");
}

// What a statement gave: its rows and the sum of its first column (integer or text length).
struct Outcome {
    int64_t rows = 0, sum = 0;
    bool operator!=(const Outcome& o) const { return rows != o.rows || sum != o.sum; }
};

Outcome RunEngine(TZDBQuery& q, const std::string& sql) {
    q.Close();
    q.SQL().Clear();
    q.SQL().Add(sql);
    q.Open();
    Outcome o;
    for (; !q.Eof(); q.Next()) {
        plat::TField& f = q.Fields(0);
        ++o.rows;
        o.sum += f.DataType() == plat::ftString ? int64_t(f.AsString().size()) : f.AsLargeInt();
    }
    q.Close();
    return o;
}

Outcome RunSqlite(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    benchsupport::CheckSqlite(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db);
    Outcome o;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        ++o.rows;
        o.sum += sqlite3_column_type(st, 0) == SQLITE_TEXT ? sqlite3_column_bytes(st, 0)
                                                           : sqlite3_column_int64(st, 0);
    }
    benchsupport::CheckSqlite(rc, db);
    sqlite3_finalize(st);
    return o;
}

// The test database of both sides, filled on first use and kept for the program's run. With
// OT_BENCH_DATA naming a folder, the files are kept there and reused by later runs.
struct BigData {
    TempDir dir;
    EngineContext context;
    TZDBDatabase db;
    sqlite3* lite = nullptr;
    BigData() {
        const char* keep = getenv("OT_BENCH_DATA");
        const std::string folder = keep ? keep : "";
        auto file = [&](const char* name) {
            return keep ? (std::filesystem::path(folder) / name).string() : dir.File(name);
        };
        const bool reuse = keep && std::filesystem::exists(file("bench.zdb")) &&
                           std::filesystem::exists(file("bench.sqlite"));
        if (keep && !reuse) {
            std::filesystem::create_directories(folder);
            std::filesystem::remove(file("bench.zdb"));
            std::filesystem::remove(file("bench.sqlite"));
        }
        if (reuse) {
            db.SetDatabaseName("Bench");
            db.SetDatabaseFileName(file("bench.zdb"));
            db.Connect();
        } else {
            CreateDatabase(db, "Bench", file("bench.zdb"));
            FillEngine(db);
        }
        benchsupport::CheckSqlite(sqlite3_open(file("bench.sqlite").c_str(), &lite), lite);
        if (!reuse) FillSqlite(lite);
    }
    ~BigData() {
        sqlite3_close(lite);
        db.Disconnect();
    }
};

BigData& Big() {
    static BigData data;
    return data;
}

void BM_CountersAgainstSqlite(benchmark::State& state) {
    BigData& big = Big();
    const std::vector<Statement> statements = Statements();
    for (auto _ : state) {
        const auto start = Clock::now();
        double engineTotal = 0, sqliteTotal = 0;
        TZDBQuery q;
        q.SetDatabaseName("Bench");
        const char* only = getenv("OT_BENCH_STATEMENT"); // one statement by name (for profiling)
        for (const Statement& s : statements) {
            if (only && std::string(only) != s.name) continue;
            Outcome mine, theirs;
            double engineMs = 0, sqliteMs = 0;
            for (int r = 0; r < s.repeat; ++r) {
                const std::string suffix = s.repeat > 1 ? std::to_string(1 + r * 97 % Urls) : "";
                auto t0 = Clock::now();
                const Outcome m = RunEngine(q, s.engine + suffix);
                engineMs += Millis(Clock::now() - t0);
                t0 = Clock::now();
                const Outcome t = RunSqlite(big.lite, s.sqlite + suffix);
                sqliteMs += Millis(Clock::now() - t0);
                mine.rows += m.rows, mine.sum += m.sum;
                theirs.rows += t.rows, theirs.sum += t.sum;
            }
            if (mine != theirs)
                state.SkipWithError((std::string("different results for ") + s.name + ": " +
                                     std::to_string(mine.rows) + "/" + std::to_string(mine.sum) +
                                     " against " + std::to_string(theirs.rows) + "/" +
                                     std::to_string(theirs.sum))
                                        .c_str());
            state.counters[std::string(s.name) + "_engine_ms"] = engineMs;
            state.counters[std::string(s.name) + "_ratio"] = engineMs / sqliteMs;
            engineTotal += engineMs;
            sqliteTotal += sqliteMs;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["total_engine_ms"] = engineTotal;
        state.counters["total_sqlite_ms"] = sqliteTotal;
        state.counters["total_ratio"] = engineTotal / sqliteTotal;
    }
}
BENCHMARK(BM_CountersAgainstSqlite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- small queries -------------------------------------------------------------------------------

struct SmallStatement {
    const char* engine;
    const char* sqlite; // nullptr: the same text
};

// The statements the SQL tests run against SQLite over the same two small tables.
const SmallStatement kSmall[] = {
    {"select * from A", nullptr},
    {"select K, S from A where V > 10", nullptr},
    {"select all S from A where K = 2", nullptr},
    {"select distinct K from A", nullptr},
    {"select distinct S, K from A where V > 5 or V is null", nullptr},
    {"select K, V + 1 as W, V * 2 - K from A where K >= 2", nullptr},
    {"select K, V / 3 from A where V is not null", nullptr},
    {"select K, V from A order by V desc, K", nullptr},
    {"select K, V from A order by 2, 1 desc", nullptr},
    {"select A.* from A where S like 'b%' and V between 10 and 30", nullptr},
    {"select S from A where K in (1, 3, 4) and not (V > 25)", nullptr},
    {"select K, case when V > 15 then 'big' when V > 6 then 'mid' else 'small' end from A", nullptr},
    {"select K, coalesce(V, -1) from A", nullptr},
    {"select S, count(*), sum(V), min(V), max(V) from A group by S", nullptr},
    {"select K, count(V), avg(V) from A group by K", nullptr},
    {"select K, count(*) as N from A group by K having count(*) > 1", nullptr},
    {"select K, sum(V) from A where V > 5 group by K having sum(V) >= 20 order by K", nullptr},
    {"select K, count(*) from A group by K order by 2, 1", nullptr},
    {"select count(*), sum(V), min(K), max(S) from A", nullptr},
    {"select count(*), sum(V) from A where K = 99", nullptr},
    {"select count(distinct S), sum(distinct V) from A", nullptr},
    {"select A.K, S, T from A, B where A.K = B.K", nullptr},
    {"select A.K, S, T from A, B where A.K = B.K and V > 15", nullptr},
    {"select A.S, B.T from A, B where A.V < B.K * 10", nullptr},
    {"select count(*) from A, B", nullptr},
    {"select A.K, S, T from A inner join B on A.K = B.K where V > 5", nullptr},
    {"select A.K, S, T from A join B on A.K = B.K and B.T <> 'y'", nullptr},
    {"select x.S, y.S from A x, A y where x.K = y.K and x.V < y.V", nullptr},
    {"select A.S, B.T from A left join B on A.K = B.K", nullptr},
    {"select A.S, B.T from A left outer join B on A.K = B.K and B.T <> 'x'", nullptr},
    {"select A.S, B.T from A left join B on A.K = B.K where B.T is null", nullptr},
    {"select A.S, B.T from A right join B on A.K = B.K", nullptr},
    {"select A.S, B.T from A full outer join B on A.K = B.K", nullptr},
    {"select B.T, count(*) from A inner join B on A.K = B.K group by B.T", nullptr},
    {"select A.S, B.T from A join B using (K)", nullptr},
    {"select S, T from A natural join B", nullptr},
    {"select count(*) from A cross join B where A.V > 10", nullptr},
    {"select A.S, B.T, C.S from A join B on A.K = B.K left join A C on B.K = C.V", nullptr},
    {"select K * 2 as D, count(*) from A group by D", nullptr},
    {"select S, sum(V) * 2 + 1, count(*) - 1 from A group by S", nullptr},
    {"select upper(S), count(*) from A where S is not null group by S", nullptr},
    {"select K from A union select K from B", nullptr},
    {"select K from A union all select K from B", nullptr},
    {"select K from A intersect select K from B", nullptr},
    {"select K from A except select K from B", nullptr},
    {"select K, S from A where V > 10 union select K, T from B", nullptr},
    {"select S from A where K in (select K from B where K is not null)", nullptr},
    {"select S from A where exists (select * from B where B.K = A.K)", nullptr},
    {"select S from A where not exists (select * from B where B.K = A.K)", nullptr},
    {"select S, (select count(*) from B where B.K = A.K) as C from A", nullptr},
    {"select K, V from A where V > (select min(V) from A) and V < (select max(V) from A)", nullptr},
    {"select x.K, x.N from (select K, count(*) as N from A group by K) x where x.N > 1", nullptr},
    {"select d.S from (select distinct S from A where S is not null) d", nullptr},
    {"select u.K from (select K from A union select K from B) u where u.K > 1", nullptr},
    {"select S from A where K = (select max(K) from B where K < 5)", nullptr},
    {"select S from A where V in (select x.V from A x where x.K = A.K and x.V > 10)", nullptr},
    {"select S from A where V > (select min(x.V) from A x where x.K = A.K)", nullptr},
    {"select y.S from A y where y.V > (select min(A.V) from A where A.K = y.K)", nullptr},
    {"select K, count(*) from A group by K having count(*) > (select count(*) from B where B.K = 2)",
     nullptr},
    {"select top 3 K, V from A order by V, K", "select K, V from A order by V, K limit 3"},
    {"select top 2, 3 K, V from A order by V, K", "select K, V from A order by V, K limit 2 offset 2"},
    {"select distinct top 2 S from A order by S", "select distinct S from A order by S limit 2"},
};

// A new database named name on both sides, in files named after it in a folder of their own.
struct PairedData {
    TempDir dir;
    EngineContext context;
    TZDBDatabase db;
    sqlite3* lite = nullptr;
    explicit PairedData(const std::string& name) {
        CreateDatabase(db, name, dir.File((name + ".zdb").c_str()));
        benchsupport::CheckSqlite(sqlite3_open(dir.File((name + ".sqlite").c_str()).c_str(), &lite), lite);
    }
    ~PairedData() {
        sqlite3_close(lite);
        db.Disconnect();
    }
    PairedData(const PairedData&) = delete;
    PairedData& operator=(const PairedData&) = delete;
};

struct SmallData : PairedData {
    SmallData() : PairedData("Small") {
        Exec(lite, "CREATE TABLE A (K INTEGER, S TEXT, V INTEGER); CREATE INDEX AByK ON A(K);"
                   "CREATE TABLE B (K INTEGER, T TEXT); CREATE INDEX BByK ON B(K);"
                   "INSERT INTO A VALUES (1, 'a', 10), (1, 'b', 20), (2, 'b', NULL), (NULL, 'c', 5),"
                   " (3, NULL, 30), (2, 'b', 40), (4, 'd', 10);"
                   "INSERT INTO B VALUES (1, 'x'), (1, 'y'), (2, 'z'), (NULL, 'n'), (5, 'w');");
        const char* n = nullptr;
        const std::vector<std::vector<const char*>> aRows = {
            {"1", "a", "10"}, {"1", "b", "20"}, {"2", "b", n},   {n, "c", "5"},
            {"3", n, "30"},   {"2", "b", "40"}, {"4", "d", "10"}};
        const std::vector<std::vector<const char*>> bRows = {
            {"1", "x"}, {"1", "y"}, {"2", "z"}, {n, "n"}, {"5", "w"}};
        for (const char* name : {"A", "B"}) {
            auto t = NewTable(db, name);
            const bool isA = name[0] == 'A';
            t->FieldDefs().Add("K", plat::ftInteger);
            t->FieldDefs().Add(isA ? "S" : "T", plat::ftString, 20);
            if (isA) t->FieldDefs().Add("V", plat::ftInteger);
            t->IndexDefs().Add("ByK", "K", 0);
            t->CreateTable();
            t->Open();
            for (const auto& row : isA ? aRows : bRows) {
                t->Append();
                for (size_t c = 0; c < row.size(); ++c)
                    if (row[c]) t->Fields(int(c)).SetAsString(row[c]);
                t->Post();
            }
        }
    }
};

// The C library's allocator gives freed memory at the top of its heap back to the system, and
// only stops doing so for small amounts once a large block has come and gone: until then
// SQLite's statements keep growing and shrinking the heap and run up to twice as slow as they
// do later in the same process. One large block freed here puts the allocator in the state a
// long-running program (or this program after its large statements) is in, so that the ratios
// no longer depend on which benchmarks ran first.
void SettleAllocator() {
    void* block = malloc(size_t(16) << 20);
    benchmark::DoNotOptimize(block);
    free(block);
}

void BM_SmallQueriesAgainstSqlite(benchmark::State& state) {
    static SmallData data;
    SettleAllocator();
    constexpr int kRounds = 50;
    for (auto _ : state) {
        const auto start = Clock::now();
        double engineTotal = 0, sqliteTotal = 0, worst = 0, logRatios = 0;
        TZDBQuery q;
        q.SetDatabaseName("Small");
        int n = 0;
        for (const SmallStatement& s : kSmall) {
            const std::string lite = s.sqlite ? s.sqlite : s.engine;
            Outcome mine, theirs;
            auto t0 = Clock::now();
            for (int r = 0; r < kRounds; ++r)
                mine = RunEngine(q, s.engine);
            const double engineMs = Millis(Clock::now() - t0);
            t0 = Clock::now();
            for (int r = 0; r < kRounds; ++r)
                theirs = RunSqlite(data.lite, lite);
            const double sqliteMs = Millis(Clock::now() - t0);
            if (mine.rows != theirs.rows)
                state.SkipWithError((std::string("different row counts for ") + s.engine).c_str());
            engineTotal += engineMs;
            sqliteTotal += sqliteMs;
            worst = std::max(worst, engineMs / sqliteMs);
            logRatios += std::log(engineMs / sqliteMs);
            if (state.range(0))
                state.counters[std::to_string(n).insert(0, 1, 'q').append("_ratio")] = engineMs / sqliteMs;
            ++n;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["statements"] = n;
        state.counters["engine_us_per_statement"] = engineTotal * 1000 / (n * kRounds);
        state.counters["sqlite_us_per_statement"] = sqliteTotal * 1000 / (n * kRounds);
        state.counters["total_ratio"] = engineTotal / sqliteTotal;
        state.counters["worst_ratio"] = worst;
        // The typical statement: a few statements whose SQLite side is slow weigh less here
        // than in the ratio of the totals.
        state.counters["geomean_ratio"] = std::exp(logRatios / n);
    }
}
// Argument 1 adds a ratio per statement (q<n>_ratio, n the statement's place in the list).
BENCHMARK(BM_SmallQueriesAgainstSqlite)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// --- correlated look-ups, enclosing columns named with and without their table ----------------------

// big: 1,000 rows (n, grp, ref); mid: 1,000 rows (mk, mv) unique on mk; uk: 1,000 rows (id, w)
// unique on id, the odd numbers up to 1999. Each statement counts the rows of big that find a
// row of uk by its key, two and three levels down, the enclosing columns named with their
// table (qualified) and without (bare). Row i (1-based) of a table:
std::vector<int> LookUpRow(const std::string& table, int i) {
    if (table == "big") return {i, i % 10 * 100, i};
    if (table == "mid") return {i, i * 3 % 997};
    return {2 * i - 1, i};
}

struct LookUpData : PairedData {
    LookUpData() : PairedData("LookUps") {
        Exec(lite, "CREATE TABLE big (n INTEGER, grp INTEGER, ref INTEGER);"
                   "CREATE TABLE mid (mk INTEGER, mv INTEGER); CREATE UNIQUE INDEX midk ON mid(mk);"
                   "CREATE TABLE uk (id INTEGER, w INTEGER); CREATE UNIQUE INDEX ukid ON uk(id); BEGIN");
        struct Table {
            const char* name;
            std::vector<const char*> columns;
            const char* key;
        };
        const Table tables[] = {
            {"big", {"n", "grp", "ref"}, nullptr}, {"mid", {"mk", "mv"}, "mk"}, {"uk", {"id", "w"}, "id"}};
        for (const Table& table : tables) {
            auto t = NewTable(db, table.name);
            for (const char* c : table.columns)
                t->FieldDefs().Add(c, plat::ftInteger);
            if (table.key) t->IndexDefs().Add(std::string(table.name) + "Key", table.key, plat::ixUnique);
            t->CreateTable();
            t->Open();
            db.StartTransaction();
            for (int i = 1; i <= 1000; ++i) {
                const std::vector<int> values = LookUpRow(table.name, i);
                t->Append();
                std::string sql = std::string("INSERT INTO ") + table.name + " VALUES (";
                for (size_t c = 0; c < values.size(); ++c) {
                    t->Fields(int(c)).SetAsInteger(values[c]);
                    sql += (c ? ", " : "") + std::to_string(values[c]);
                }
                t->Post();
                Exec(lite, sql + ")");
            }
            db.Commit();
        }
        Exec(lite, "COMMIT; ANALYZE;");
    }
};

// In each round the qualified and the bare statement run one after the other, the one going
// first alternating from round to round; SQLite runs the bare text once per round for scale.
// Counters per level: the medians of the rounds (ms), the least and most of the bare form, and
// the ratio of the medians bare / qualified.
void BM_CorrelatedLookUps(benchmark::State& state) {
    static LookUpData data;
    SettleAllocator();
    constexpr int kRounds = 101;
    struct Level {
        const char* name;
        const char* qualified;
        const char* bare;
    };
    const Level levels[] = {
        {"two", "select count(*) from big where exists (select * from uk where uk.id = big.grp + big.ref)",
         "select count(*) from big where exists (select * from uk where uk.id = grp + ref)"},
        {"three",
         "select count(*) from big where exists (select * from mid where mid.mk = big.ref and exists "
         "(select * from uk where uk.id = mid.mv + big.grp))",
         "select count(*) from big where exists (select * from mid where mk = ref and exists "
         "(select * from uk where uk.id = mv + grp))"},
    };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    for (auto _ : state) {
        const auto start = Clock::now();
        TZDBQuery q;
        q.SetDatabaseName("LookUps");
        for (const Level& level : levels) {
            std::vector<double> qualifiedMs, bareMs, sqliteMs;
            for (int r = 0; r < kRounds; ++r) {
                Outcome got[2];
                for (int side = 0; side < 2; ++side) {
                    const bool bare = (side + r) % 2 == 1;
                    const auto t0 = Clock::now();
                    got[bare ? 1 : 0] = RunEngine(q, bare ? level.bare : level.qualified);
                    (bare ? bareMs : qualifiedMs).push_back(Millis(Clock::now() - t0));
                }
                const auto t0 = Clock::now();
                const Outcome lite = RunSqlite(data.lite, level.bare);
                sqliteMs.push_back(Millis(Clock::now() - t0));
                if (got[0] != lite || got[1] != lite)
                    state.SkipWithError((std::string("different results at level ") + level.name).c_str());
            }
            const std::string name = level.name;
            state.counters[name + "_qualified_ms"] = median(qualifiedMs);
            state.counters[name + "_bare_ms"] = median(bareMs);
            state.counters[name + "_bare_least_ms"] = *std::min_element(bareMs.begin(), bareMs.end());
            state.counters[name + "_bare_most_ms"] = *std::max_element(bareMs.begin(), bareMs.end());
            state.counters[name + "_qualified_least_ms"] =
                *std::min_element(qualifiedMs.begin(), qualifiedMs.end());
            state.counters[name + "_qualified_most_ms"] =
                *std::max_element(qualifiedMs.begin(), qualifiedMs.end());
            state.counters[name + "_sqlite_ms"] = median(sqliteMs);
            state.counters[name + "_ratio"] = median(bareMs) / median(qualifiedMs);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_CorrelatedLookUps)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- memory of a sort and a join over 10^6 rows ----------------------------------------------------

// A size of the process's status in bytes: "VmRSS:" the resident set, "VmHWM:" its peak since
// the last reset.
int64_t StatusBytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size())) * 1024;
    return -1;
}
void ResetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_SortAndJoinMemory(benchmark::State& state) {
    constexpr int kRows = 1000000;
    // The bytes of one row's data: two integers, a 20-character string and the null flags.
    constexpr int64_t kRowBytes = 4 + 4 + 21 + 1;
    TempDir dir;
    EngineContext context;
    TZDBDatabase db;
    CreateDatabase(db, "SortJoin", dir.File("memory.zdb")); // ("MEMORY" names the in-memory database)
    for (const char* name : {"M", "N"}) {
        auto t = NewTable(db, name);
        t->FieldDefs().Add("K", plat::ftInteger);
        t->FieldDefs().Add("V", plat::ftInteger);
        t->FieldDefs().Add("S", plat::ftString, 20);
        t->CreateTable();
        t->Open();
        db.StartTransaction();
        for (int i = 0; i < kRows; ++i) {
            t->Append();
            t->Fields(0).SetAsInteger(int32_t((int64_t(i) * 7919) % kRows));
            t->Fields(1).SetAsInteger(i % 1000);
            t->Fields(2).SetAsString("row " + std::to_string(i));
            t->Post();
        }
        db.Commit();
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        struct Case {
            const char* name;
            const char* sql;
            int64_t heldRows;
        } cases[] = {
            {"sort", "select K, V, S from M order by V desc, S", kRows},
            {"join", "select sum(M.V + N.V) as C from M inner join N on M.K = N.K", kRows},
        };
        for (const Case& c : cases) {
            TZDBQuery q;
            q.SetDatabaseName("SortJoin");
            q.SQL().Add(c.sql);
            const int64_t before = StatusBytes("VmRSS:");
            ResetPeakResident();
            const auto t0 = Clock::now();
            q.Open();
            state.counters[std::string(c.name) + "_ms"] = Millis(Clock::now() - t0);
            const int64_t peak = StatusBytes("VmHWM:");
            q.Close();
            state.counters[std::string(c.name) + "_peak_mb"] = double(peak - before) / 1e6;
            state.counters[std::string(c.name) + "_peak_per_row_bytes"] =
                double(peak - before) / double(c.heldRows * kRowBytes);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_SortAndJoinMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
