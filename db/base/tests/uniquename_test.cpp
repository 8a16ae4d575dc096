// Unique names: prefix + at most six digits, never the same name twice in a process, however
// many threads draw at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "db/base/uniquename.h"

using namespace zdb;

namespace {

// Every name drawn by `threads` threads of `each` names, all at once, sorted.
std::vector<std::string> drawAtOnce(int threads, int each, const std::string& prefix) {
    std::vector<std::vector<std::string>> drawn(static_cast<size_t>(threads));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&drawn, t, each, &prefix] {
            for (int i = 0; i < each; ++i)
                drawn[size_t(t)].push_back(MakeUniqueName(prefix));
        });
    for (std::thread& t : running)
        t.join();
    std::vector<std::string> all;
    for (auto& names : drawn)
        all.insert(all.end(), names.begin(), names.end());
    std::sort(all.begin(), all.end());
    return all;
}

// The number of a name made with prefix; -1 unless the rest is 1 to 6 digits without
// leading zeros.
int numberOf(const std::string& name, const std::string& prefix) {
    if (name.rfind(prefix, 0) != 0) return -1;
    const std::string digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0'))
        return -1;
    return std::stoi(digits);
}

} // namespace

TEST(UniqueNameTest, ManyThreadsDrawingAtOnceNeverGetTheSameName) {
    // 40,000 names: six random digits alone would meet themselves about 800 times.
    const std::vector<std::string> all = drawAtOnce(8, 5000, "TEMPORARY_TABLE_");
    auto twice = std::adjacent_find(all.begin(), all.end());
    EXPECT_EQ(twice, all.end()) << *twice << " made twice";
    for (const std::string& name : all)
        ASSERT_GE(numberOf(name, "TEMPORARY_TABLE_"), 0) << name;
}

TEST(UniqueNameTest, ThreadsDrawingFromTheSameStartGetTheWalkBetweenThem) {
    // Two threads from one known start share out the walk's first 400 numbers: none twice,
    // none left out.
    SetUniqueNameStart(42);
    const std::vector<std::string> all = drawAtOnce(2, 200, "TEMPORARY_TABLE_");
    SetUniqueNameStart(std::nullopt);
    std::vector<std::string> walk;
    for (int64_t k = 0, n = 42; k < 400; ++k, n = (n + kUniqueNameStride) % 1000000)
        walk.push_back("TEMPORARY_TABLE_" + std::to_string(n));
    std::sort(walk.begin(), walk.end());
    EXPECT_EQ(all, walk);
}

TEST(UniqueNameTest, TheWalkPassesEveryNumberOnceAndGoesOnWhereItWasLeft) {
    const int before = numberOf(MakeUniqueName("T"), "T");
    ASSERT_GE(before, 0);
    SetUniqueNameStart(999999);
    std::vector<bool> seen(1000000);
    for (int i = 0; i < 1000000; ++i) {
        const int n = numberOf(MakeUniqueName("T"), "T");
        ASSERT_GE(n, 0);
        ASSERT_FALSE(seen[size_t(n)]) << n << " came twice, after " << i << " names";
        seen[size_t(n)] = true;
    }
    EXPECT_EQ(MakeUniqueName("T"), "T999999") << "a full walk comes back to its start";
    // The process's own walk takes up after the last name drawn before the start was set.
    SetUniqueNameStart(std::nullopt);
    EXPECT_EQ(numberOf(MakeUniqueName("T"), "T"), (before + kUniqueNameStride) % 1000000);
}
