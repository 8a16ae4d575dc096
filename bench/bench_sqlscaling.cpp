// Statements whose cost should grow with their input as n or n log n, measured at several sizes
// so that a step to quadratic (or worse) shows as a time per item that grows with the size.
//
// BM_CountDistinct/n: COUNT(DISTINCT S) over n rows whose values arrive in no order; the
// counter us_per_row should stay nearly flat from 25,000 to 200,000 rows.
//
// BM_RepeatedSelectColumn/n: opening SELECT Id, Id, ... (the one column n times) over a table
// of one row; each repetition is a column of its own under a name of its own. The counter
// us_per_column should grow at most linearly with n.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_support.h"
#include "db/sql/dbdatabase.h"
#include "db/sql/dbengine.h"
#include "db/sql/dbquery.h"
#include "db/sql/dbtable.h"

using namespace zdb;
using benchsupport::TempDir;

namespace {

// A database "Scaling" over a new file with the table T (Id, S) of n rows; S is a text that
// follows no order of Id.
void MakeTable(TZDBDatabase& db, const std::string& file, int rows) {
    db.SetDatabaseName("Scaling");
    db.SetDatabaseFileName(file);
    db.PageSize = 8192;
    db.CreateDatabase();
    db.Connect();
    TZDBTable t;
    t.SetDatabaseName("Scaling");
    t.SetTableName("T");
    t.FieldDefs().Add("Id", plat::ftInteger, 0, true);
    t.FieldDefs().Add("S", plat::ftString, 40);
    t.CreateTable();
    t.Open();
    db.StartTransaction();
    for (int i = 0; i < rows; ++i) {
        t.Append();
        t.Fields(0).SetAsInteger(i);
        t.Fields(1).SetAsString("value " + std::to_string(uint32_t(i) * 2654435761u));
        t.Post();
    }
    db.Commit();
}

// Opens and closes the statement once; its CPU seconds.
double OpenOnce(const std::string& sql) {
    TZDBQuery q;
    q.SetDatabaseName("Scaling");
    q.SQL().Add(sql);
    const double start = benchsupport::ThreadCpuSeconds();
    q.Open();
    q.First();
    const double seconds = benchsupport::ThreadCpuSeconds() - start;
    q.Close();
    return seconds;
}

// Opens sql once an iteration, each timed as OpenOnce times it; the counter named counter gives
// the microseconds of one opening for each of its units.
void TimeOpenings(benchmark::State& state, const std::string& sql, int units, const char* counter) {
    double seconds = 0;
    for (auto _ : state) {
        const double s = OpenOnce(sql);
        state.SetIterationTime(s);
        seconds += s;
    }
    state.counters[counter] = seconds * 1e6 / double(state.iterations()) / units;
}

void BM_CountDistinct(benchmark::State& state) {
    const int rows = int(state.range(0));
    TempDir dir;
    EngineContext context;
    TZDBDatabase db;
    MakeTable(db, dir.File("distinct.zdb"), rows);
    TimeOpenings(state, "select count(distinct S) from T", rows, "us_per_row");
}
BENCHMARK(BM_CountDistinct)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RepeatedSelectColumn(benchmark::State& state) {
    const int columns = int(state.range(0));
    TempDir dir;
    EngineContext context;
    TZDBDatabase db;
    MakeTable(db, dir.File("columns.zdb"), 1);
    std::string sql = "select Id";
    for (int i = 1; i < columns; ++i)
        sql += ", Id";
    sql += " from T";
    TimeOpenings(state, sql, columns, "us_per_column");
}
BENCHMARK(BM_RepeatedSelectColumn)
    ->Arg(400)
    ->Arg(800)
    ->Arg(1600)
    ->Arg(3200)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
