// The shared random source: draws stay within their bounds and reach both ends, and threads
// drawing at once neither race nor repeat one another's numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "db/base/random.h"

using namespace zdb;

TEST(RandomTest, DrawsStayWithinTheirBoundsAndReachBothEnds) {
    std::set<int64_t> seen;
    for (int i = 0; i < 4000; ++i) {
        int64_t v = RandomBetween(-2, 2);
        ASSERT_GE(v, -2);
        ASSERT_LE(v, 2);
        seen.insert(v);
    }
    EXPECT_EQ(seen, (std::set<int64_t>{-2, -1, 0, 1, 2}));

    EXPECT_EQ(RandomBetween(7, 7), 7);
    EXPECT_EQ(RandomBetween(INT64_MIN, INT64_MIN), INT64_MIN);
    EXPECT_EQ(RandomBetween(INT64_MAX, INT64_MAX), INT64_MAX);

    EXPECT_EQ(RandomBelow(0), 0u);
    EXPECT_EQ(RandomBelow(1), 0u);
    std::set<uint32_t> below;
    for (int i = 0; i < 4000; ++i) {
        uint32_t v = RandomBelow(3);
        ASSERT_LT(v, 3u);
        below.insert(v);
    }
    EXPECT_EQ(below, (std::set<uint32_t>{0, 1, 2}));
    for (int i = 0; i < 1000; ++i)
        ASSERT_LT(RandomBelow(UINT32_MAX), UINT32_MAX);
}

TEST(RandomTest, ThreadsDrawingAtOnceGetSequencesOfTheirOwn) {
    constexpr int Threads = 8, Draws = 64;
    std::vector<std::vector<int64_t>> drawn(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < Draws; ++i)
                drawn[size_t(t)].push_back(RandomBetween(0, INT64_MAX));
        });
    for (std::thread& t : threads)
        t.join();
    // 64 draws of 63 bits each: two equal sequences mean two generators seeded alike.
    std::set<std::vector<int64_t>> distinct(drawn.begin(), drawn.end());
    EXPECT_EQ(distinct.size(), size_t(Threads));
}
