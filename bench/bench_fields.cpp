// Finding a data set's fields by name, on a data set as wide as the test database's widest
// table (URLs: 33 columns, named as there), each name in turn: by FindField, with the name
// as written and in another case, and at a place remembered from an earlier look-up (the
// field at that place, its name checked), which is what a caller that keeps places pays.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/dataset/tests/support/fake_driver.h"
#include "platform/kernel/strings.h"

namespace {

using namespace plat;
using plat::testing::FakeDataSet;
using plat::testing::FakeTable;

const char* const kURLsColumns[] = {
    "URLLink",     "Part1",    "Part2",    "Part3",       "Part4",      "Part5",      "Service",
    "Host",        "IP",       "Port",     "Path1",       "Path2",      "Path3",      "Path4",
    "Path5",       "File",     "Name",     "Query",       "DocType",    "DocSize",    "HomeSite",
    "NameAnchors", "UserID",   "PW",       "LastModDate", "ResultCode", "ResultType", "ResultMsg",
    "SaveDate",    "SaveCode", "SaveType", "SaveMsg",     "ReTested",
};

struct WideDataSet {
    FakeTable table;
    FakeDataSet dataSet{table};
    WideDataSet() {
        for (const char* name : kURLsColumns)
            table.defs.Add(name, ftString, 80);
        dataSet.Open();
    }
};

// Argument: 1 to ask in upper case.
void BM_FindField(benchmark::State& state) {
    WideDataSet w;
    std::vector<std::string> names;
    for (const char* name : kURLsColumns)
        names.push_back(state.range(0) ? UpperCase(name) : std::string(name));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.dataSet.FindField(names[i]));
        if (++i == names.size()) i = 0;
    }
}
BENCHMARK(BM_FindField)->ArgName("upper")->Arg(0)->Arg(1);

void BM_FieldAtRememberedPlace(benchmark::State& state) {
    WideDataSet w;
    struct Place {
        const char* name;
        size_t size;
        int index;
    };
    std::vector<Place> places;
    for (int i = 0; i < w.dataSet.FieldCount(); ++i)
        places.push_back({kURLsColumns[i], std::strlen(kURLsColumns[i]), i});
    size_t i = 0;
    for (auto _ : state) {
        const Place& p = places[i];
        TField& f = w.dataSet.Fields(p.index);
        const std::string& stored = f.FieldName();
        const bool same = stored.size() == p.size && std::memcmp(stored.data(), p.name, p.size) == 0;
        benchmark::DoNotOptimize(same ? &f : nullptr);
        if (++i == places.size()) i = 0;
    }
}
BENCHMARK(BM_FieldAtRememberedPlace);

} // namespace
