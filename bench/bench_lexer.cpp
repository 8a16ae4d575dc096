// SQL lexer and date formats: every statement the engine runs goes through the lexer once.
#include <benchmark/benchmark.h>

#include <string>

#include "db/base/dateformat.h"
#include "db/base/lexer.h"

namespace {

const char* const kStatement =
    "select distinct ResultCode, ResultType, ResultMsg from URLs where ResultType <> 0 and ResultType <> 1 "
    "and Path1 like 'docs/%' and URLLink = :Link /* reference check */ order by ResultCode; ";

void BM_LexStatement(benchmark::State& state) {
    zdb::TZDBSQLParams params;
    auto& p = params.Add();
    p.Name = "Link";
    p.SetAsInteger(42);
    std::string text;
    for (int64_t i = 0; i < state.range(0); ++i)
        text += kStatement;
    for (auto _ : state) {
        zdb::TZDBLexer lexer(text, &params);
        benchmark::DoNotOptimize(lexer.CommandCount());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_LexStatement)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// The parser's walk: one token copy per step into a reused token.
void BM_WalkTokens(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += "select a, b, c from t where x = 1 and y = 'two';";
    zdb::TZDBLexer lexer(text, nullptr);
    zdb::TToken token;
    int64_t tokens = 0;
    for (auto _ : state) {
        lexer.SetCurrentCommandNo(0);
        do {
            lexer.SetCurrentTokenNo(0);
            for (bool more = lexer.GetCurrentToken(token); more; more = lexer.GetNextToken(token))
                ++tokens;
        } while (lexer.NextCommand());
    }
    state.SetItemsProcessed(tokens);
}
BENCHMARK(BM_WalkTokens);

void BM_DateToString(benchmark::State& state) {
    const zdb::TDateFormater f("YYYY-MM-DD HH24:NN:SS DAY");
    double when = 45356.587;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.DateTimeToStr(when));
}
BENCHMARK(BM_DateToString);

void BM_StringToDate(benchmark::State& state) {
    const zdb::TDateFormater f("YYYY-MM-DD HH24:NN:SS");
    for (auto _ : state)
        benchmark::DoNotOptimize(f.StrToDateTime("2024-03-05 14:07:09"));
}
BENCHMARK(BM_StringToDate);

} // namespace
