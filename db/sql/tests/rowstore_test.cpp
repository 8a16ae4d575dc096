// The row store's DISTINCT, against a brute-force pass over the same rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "db/sql/rowstore.h"

namespace zdbtest {
namespace {

using namespace zdb;

// Duplicates are dropped as rows come, over the distinct columns only: a value stored in
// another type or width yet equal in the engine's comparison is a duplicate too, and the first
// row of each set of equal rows stays, in arrival order; with few or with many distinct rows,
// distinct from the first row or from a later one.
TEST(RowStore, DistinctKeepsTheFirstOfEqualRowsHoweverTheirValuesAreStored) {
    for (int values : {61, 1500}) {
        std::vector<TZDBAORow> input;
        for (int i = 0; i < 4000; ++i) {
            TZDBAORow row(3);
            const int n = (i * 7919) % values;
            switch ((i / values + i) % 5) {
            case 0:
                row[0].SetAsInteger(n);
                break;
            case 1:
                row[0].SetAsLargeInt(n);
                break;
            case 2:
                row[0].SetAsDouble(n);
                break;
            case 3:
                row[0].SetAsSmallInt(int16_t(n));
                break;
            default:
                row[0].Clear(7);
                break;
            }
            row[1].SetAsInteger(i); // not a distinct column
            if (n % 7 == 0)
                row[2].Clear(3);
            else
                row[2].SetAsString(std::string(size_t(n % 3), 'x') + (n % 2 ? "b" : "a"));
            input.push_back(std::move(row));
        }
        const std::vector<int32_t> columns = {2, 0};
        auto equal = [&](const TZDBAORow& x, const TZDBAORow& y) {
            for (int32_t c : columns) {
                const uint8_t r = x[size_t(c)].Compare(y[size_t(c)], false, false, false);
                if (r == 1 || r == 2) return false;
            }
            return true;
        };
        std::vector<int> expected;
        for (int i = 0; i < int(input.size()); ++i)
            if (std::none_of(expected.begin(), expected.end(),
                             [&](int k) { return equal(input[size_t(k)], input[size_t(i)]); }))
                expected.push_back(i);
        for (size_t before : {size_t(0), size_t(1000)}) {
            TZDBRowStore store;
            for (size_t i = 0; i < input.size(); ++i) {
                if (i == before) store.KeepDistinct(true, columns);
                store.push_back(input[i]);
            }
            std::vector<int> kept;
            TZDBVariant v;
            for (const std::byte* row : store.Rows()) {
                TZDBRowStore::Value(row, 1, v);
                kept.push_back(v.GetAsInteger());
            }
            EXPECT_EQ(kept, expected) << values << " values, distinct from row " << before;
        }
    }
}

} // namespace
} // namespace zdbtest
