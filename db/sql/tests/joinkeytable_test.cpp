/*
 * Tests TZDBJoinKeyTable: a build calls Start with a key width, then Add or AddNone once per row
 * so that row numbers advance either way, then Finish, after which Find returns a key's row
 * numbers as a range. The checks are that each key yields exactly its rows in ascending order,
 * that other keys yield nothing, that a new Start drops the previous build, and that Clear or an
 * unstarted table finds nothing.
 */
#include "db/sql/joinkeytable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace zdb {
namespace {

// Copies Find's begin/end range into a vector so it compares directly with the expected row list.
std::vector<uint32_t> found(const TZDBJoinKeyTable& table, const std::string& key) {
    const auto [begin, end] = table.Find(key);
    return std::vector<uint32_t>(begin, end);
}

// Keys of the given width (0: lengths 0..11), drawn from a small pool so that most keys come
// again; every fifth row has no key.
struct Case {
    const char* name;
    size_t width;
    size_t rows;
    size_t distinct;
};

class JoinKeyTableCases : public ::testing::TestWithParam<Case> {};

TEST_P(JoinKeyTableCases, FindsEveryRowOfAKeyInRowOrderAndNothingForOtherKeys) {
    const Case c = GetParam();
    // The seed depends only on the case, so draws repeat run to run; e.g. width 4 and 5000 rows
    // give 4*7919+5000 = 36676.
    std::mt19937 random(uint32_t(c.width * 7919 + c.rows));
    std::vector<std::string> pool;
    for (size_t i = 0; i < c.distinct; ++i) {
        const size_t length = c.width ? c.width : random() % 12;
        std::string key(length, '\0');
        for (char& ch : key)
            ch = char(random() % 4); // few byte values: many keys share hash tags and prefixes
        key += std::string(c.width ? 0 : 1, char(i)); // keys of differing lengths, all distinct
        if (c.width) key = key.substr(0, c.width);
        pool.push_back(key);
    }
    std::map<std::string, std::vector<uint32_t>> expected;

    TZDBJoinKeyTable table;
    for (int round = 0; round < 2; ++round) { // a second build after Start reuses nothing stale
        expected.clear();
        table.Start(c.width);
        for (uint32_t row = 0; row < c.rows; ++row) {
            // Rows 4, 9, 14, … are keyless; the row number is still used up, so expected lists
            // skip them.
            if (row % 5 == 4) {
                table.AddNone();
                continue;
            }
            const std::string& key = pool[random() % pool.size()];
            table.Add(key);
            expected[key].push_back(row);
        }
        table.Finish();
        for (const std::string& key : pool) {
            const auto it = expected.find(key);
            EXPECT_EQ(found(table, key), it == expected.end() ? std::vector<uint32_t>{} : it->second)
                << c.name << " round " << round;
        }
        // No drawn key matches: fixed-width bytes are 0..3, and with width 0 drawn keys are at
        // most 12 bytes, shorter than 13.
        const std::string absent(c.width ? c.width : 13, '\x7f');
        EXPECT_TRUE(found(table, absent).empty()) << c.name;
    }
    table.Clear();
    EXPECT_TRUE(found(table, pool[0]).empty());
}

INSTANTIATE_TEST_SUITE_P(Widths, JoinKeyTableCases,
                         ::testing::Values(Case{"KeysInSlots", 4, 5000, 300}, Case{"OneByte", 1, 300, 4},
                                           Case{"LongFixed", 9, 5000, 1500},
                                           Case{"DifferingLengths", 0, 5000, 200},
                                           Case{"AllDistinct", 8, 4000, 4000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JoinKeyTable, AnEmptyBuildFindsNothing) {
    TZDBJoinKeyTable table;
    // Find must give an empty range even before any Start.
    EXPECT_TRUE(found(table, "ab").empty()); // never started
    table.Start(2);
    table.AddNone();
    table.Finish();
    EXPECT_TRUE(found(table, "ab").empty());
}

} // namespace
} // namespace zdb
