// The link checker's run counters and report count statements through the query component,
// against SQLite running the same statements on the same rows in the same program: a test
// database of 10^5 URLs and 4 * 10^5 references. Counters give milliseconds per statement for
// each side and the ratio engine / SQLite, per statement and for the whole set.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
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

struct UrlRow {
    int type;
    bool homeSite;
    const char* docType;
    std::string name;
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

// The statements, as the application writes them and in SQLite's spelling of string literals.
struct Statement {
    const char* name;
    std::string engine, sqlite;
};

std::vector<Statement> Statements() {
    const std::string join = " from URLs inner join Site on URLs.URLLink = Site.RefURLLink where ";
    std::vector<Statement> s = {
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
        {"ReportCount", "select sum(Site.RefCount) as C" + join + "Tested = true and ResultCode = \" 404\"",
         "select sum(Site.RefCount) as C" + join + "Tested = 1 and ResultCode = ' 404'"},
    };
    for (Statement& st : s)
        if (st.sqlite.empty()) st.sqlite = st.engine;
    return s;
}

using Clock = std::chrono::steady_clock;
double Millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void FillEngine(TZDBDatabase& db) {
    TZDBTable urls;
    urls.SetDatabaseName(db.DatabaseName());
    urls.SetTableName("URLs");
    urls.FieldDefs().Add("URLLink", plat::ftInteger, 0, true);
    urls.FieldDefs().Add("Name", plat::ftString, 255);
    urls.FieldDefs().Add("DocType", plat::ftString, 80);
    urls.FieldDefs().Add("HomeSite", plat::ftBoolean);
    urls.FieldDefs().Add("ResultCode", plat::ftString, 5);
    urls.FieldDefs().Add("ResultType", plat::ftInteger);
    urls.IndexDefs().Add("Primary", "URLLink", plat::ixPrimary);
    urls.CreateTable();
    urls.Open();
    for (int i = 1; i <= Urls; ++i) {
        const UrlRow u = MakeUrl(i);
        urls.Append();
        urls.Fields(0).SetAsInteger(i);
        urls.Fields(1).SetAsString(u.name);
        urls.Fields(2).SetAsString(u.docType);
        urls.Fields(3).SetAsBoolean(u.homeSite);
        urls.Fields(4).SetAsString(u.type == 4 ? " 404" : " 200");
        urls.Fields(5).SetAsInteger(u.type);
        urls.Post();
    }
    TZDBTable site;
    site.SetDatabaseName(db.DatabaseName());
    site.SetTableName("Site");
    site.FieldDefs().Add("RecNumber", plat::ftInteger, 0, true);
    site.FieldDefs().Add("URLLink", plat::ftInteger, 0, true);
    site.FieldDefs().Add("RefURLLink", plat::ftInteger, 0, true);
    site.FieldDefs().Add("RefCount", plat::ftInteger, 0, true);
    site.FieldDefs().Add("Tested", plat::ftBoolean, 0, true);
    site.FieldDefs().Add("DoTest", plat::ftBoolean, 0, true);
    site.IndexDefs().Add("Primary", "RecNumber", plat::ixPrimary);
    site.IndexDefs().Add("RefURLLink", "RefURLLink", 0);
    site.CreateTable();
    site.Open();
    db.StartTransaction();
    for (int i = 0; i < Refs; ++i) {
        const RefRow r = MakeRef(i);
        site.Append();
        site.Fields(0).SetAsInteger(i + 1);
        site.Fields(1).SetAsInteger(r.page);
        site.Fields(2).SetAsInteger(r.target);
        site.Fields(3).SetAsInteger(r.count);
        site.Fields(4).SetAsBoolean(r.tested);
        site.Fields(5).SetAsBoolean(r.doTest);
        site.Post();
    }
    db.Commit();
}

void FillSqlite(sqlite3* db) {
    benchsupport::CheckSqlite(
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
                     "CREATE TABLE URLs (URLLink INTEGER PRIMARY KEY, Name VARCHAR(255), DocType VARCHAR(80),"
                     " HomeSite INTEGER, ResultCode VARCHAR(5), ResultType INTEGER);"
                     "CREATE TABLE Site (RecNumber INTEGER PRIMARY KEY, URLLink INTEGER, RefURLLink INTEGER,"
                     " RefCount INTEGER, Tested INTEGER, DoTest INTEGER);"
                     "CREATE INDEX RefURLLink ON Site(RefURLLink); BEGIN;",
                     nullptr, nullptr, nullptr),
        db);
    sqlite3_stmt* st = nullptr;
    benchsupport::CheckSqlite(
        sqlite3_prepare_v2(db, "INSERT INTO URLs VALUES (?, ?, ?, ?, ?, ?)", -1, &st, nullptr), db);
    for (int i = 1; i <= Urls; ++i) {
        const UrlRow u = MakeUrl(i);
        sqlite3_bind_int(st, 1, i);
        if (u.name.empty())
            sqlite3_bind_null(st, 2);
        else
            sqlite3_bind_text(st, 2, u.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, u.docType, -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 4, u.homeSite);
        sqlite3_bind_text(st, 5, u.type == 4 ? " 404" : " 200", -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 6, u.type);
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
    benchsupport::CheckSqlite(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db);
}

int64_t SqliteCount(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    benchsupport::CheckSqlite(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db);
    benchsupport::CheckSqlite(sqlite3_step(st), db);
    const int64_t n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

void BM_CountersAgainstSqlite(benchmark::State& state) {
    const std::vector<Statement> statements = Statements();
    for (auto _ : state) {
        TempDir dir;
        EngineContext context;
        TZDBDatabase db;
        db.SetDatabaseName("Bench");
        db.SetDatabaseFileName(dir.File("bench.zdb"));
        db.PageSize = 8192;
        db.CreateDatabase();
        db.Connect();
        FillEngine(db);
        sqlite3* lite = nullptr;
        benchsupport::CheckSqlite(sqlite3_open(dir.File("bench.sqlite").c_str(), &lite), lite);
        FillSqlite(lite);

        const auto start = Clock::now();
        double engineTotal = 0, sqliteTotal = 0;
        TZDBQuery q;
        q.SetDatabaseName("Bench");
        for (const Statement& s : statements) {
            auto t0 = Clock::now();
            q.Close();
            q.SQL().Clear();
            q.SQL().Add(s.engine);
            q.Open();
            const int64_t engineCount = q.FieldByName("C").AsLargeInt();
            q.Close();
            const double engineMs = Millis(Clock::now() - t0);
            t0 = Clock::now();
            const int64_t sqliteCount = SqliteCount(lite, s.sqlite);
            const double sqliteMs = Millis(Clock::now() - t0);
            if (engineCount != sqliteCount)
                state.SkipWithError((std::string("different counts for ") + s.name).c_str());
            state.counters[std::string(s.name) + "_engine_ms"] = engineMs;
            state.counters[std::string(s.name) + "_ratio"] = engineMs / sqliteMs;
            engineTotal += engineMs;
            sqliteTotal += sqliteMs;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["total_engine_ms"] = engineTotal;
        state.counters["total_sqlite_ms"] = sqliteTotal;
        state.counters["total_ratio"] = engineTotal / sqliteTotal;
        sqlite3_close(lite);
    }
}
BENCHMARK(BM_CountersAgainstSqlite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
