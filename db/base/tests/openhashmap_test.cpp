// The open-addressing map against std::unordered_map as an oracle: every key stays reachable
// through heavy churn (erasing moves entries back along their run), with the keys spread, with
// every key in one run, and with that run wrapping past the end of the array; growth keeps
// entries and the half-full bound; several entries of one code, recognised by the caller.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/base/openhashmap.h"

using namespace zdb;

namespace {

// The code whose home slot is the last one of any array: its product with the golden ratio has
// every bit set.
constexpr uint64_t lastSlotCode() {
    constexpr uint64_t g = 0x9E3779B97F4A7C15ull;
    uint64_t inverse = g; // Newton's steps double the correct low bits: 3, 6, ..., 96
    for (int i = 0; i < 5; ++i)
        inverse *= 2 - g * inverse;
    return ~uint64_t(0) * inverse;
}
static_assert(lastSlotCode() * 0x9E3779B97F4A7C15ull == ~uint64_t(0));

using SpreadKey = TZDBIntHashKey<int32_t, INT32_MIN>;
// Four codes for every key: long runs that share slots with each other.
struct FourHomes {
    static constexpr int32_t Empty = INT32_MIN;
    static uint64_t Code(int32_t key) { return uint64_t(key & 3); }
};
// One code whose home is the last slot: every key in one run that wraps to the front.
struct OneHomeAtTheEnd {
    static constexpr int32_t Empty = INT32_MIN;
    static uint64_t Code(int32_t) { return lastSlotCode(); }
};

// A key table's slot: a tag of the key and the key's number + 1 (0 marks a free slot).
struct Entry {
    uint32_t Tag = 0;
    uint32_t Id = 0;
    bool operator==(const Entry&) const = default;
};
struct EntryKey {
    static constexpr Entry Empty{};
    static uint64_t Code(const Entry& e) { return e.Tag; }
};

template <class Map>
void expectSameAs(const Map& map, const std::unordered_map<int32_t, std::string>& oracle) {
    ASSERT_EQ(map.Size(), oracle.size());
    for (const auto& [key, value] : oracle) {
        const std::string* found = map.Find(key);
        ASSERT_NE(found, nullptr) << key;
        ASSERT_EQ(*found, value) << key;
    }
    size_t seen = 0;
    map.ForEach([&](const auto& slot) {
        ++seen;
        auto it = oracle.find(slot.Key);
        ASSERT_NE(it, oracle.end()) << slot.Key;
        ASSERT_EQ(slot.Value, it->second) << slot.Key;
    });
    ASSERT_EQ(seen, oracle.size());
}

// Random inserts, overwrites, look-ups and erases over a small key range (so that erases hit),
// checked against the oracle after every step and in full every so often.
template <class Traits> void churn(int steps, int keyRange, unsigned seed) {
    TZDBOpenHashMap<int32_t, std::string, Traits> map;
    std::unordered_map<int32_t, std::string> oracle;
    std::mt19937 rng(seed);
    for (int step = 0; step < steps; ++step) {
        const int32_t key = int32_t(rng() % unsigned(keyRange)) - keyRange / 2;
        const std::string value = "v" + std::to_string(step) + std::string(step % 40, 'x');
        switch (rng() % 4) {
        case 0: {
            const bool added = map.Insert(key, value);
            ASSERT_EQ(added, oracle.emplace(key, value).second) << step;
            break;
        }
        case 1: {
            bool added = false;
            map.Obtain(key, added) = value;
            ASSERT_EQ(added, !oracle.count(key)) << step;
            oracle[key] = value;
            break;
        }
        default:
            ASSERT_EQ(map.Erase(key), oracle.erase(key) == 1) << step;
            ASSERT_EQ(map.Find(key), nullptr) << step;
        }
        ASSERT_LE(2 * map.Size(), map.SlotCount()) << step;
        if (step % 97 == 0) expectSameAs(map, oracle);
    }
    expectSameAs(map, oracle);
    // Emptied by erases alone, the map finds nothing and takes keys again.
    for (const auto& [key, value] : oracle)
        ASSERT_TRUE(map.Erase(key));
    EXPECT_TRUE(map.Empty());
    EXPECT_EQ(map.Find(0), nullptr);
    EXPECT_TRUE(map.Insert(5, "again"));
    EXPECT_EQ(*map.Find(5), "again");
}

} // namespace

TEST(OpenHashMapTest, AgreesWithAnOracleThroughChurn) {
    churn<SpreadKey>(20000, 300, 1);
    churn<SpreadKey>(5000, 20, 2); // few keys, a small array: runs wrap often
}

TEST(OpenHashMapTest, ErasingKeepsCollidingRunsReachable) {
    churn<FourHomes>(6000, 200, 3);
    churn<OneHomeAtTheEnd>(4000, 60, 4);
}

TEST(OpenHashMapTest, GrowthKeepsEveryEntryAndClearAndReleaseEmptyIt) {
    TZDBOpenHashMap<uint64_t, uint64_t, TZDBIntHashKey<uint64_t, ~uint64_t(0)>> map;
    EXPECT_EQ(map.SlotCount(), 0u);
    EXPECT_EQ(map.Find(1), nullptr);
    EXPECT_FALSE(map.Erase(1));
    std::vector<size_t> slotCounts;
    for (uint64_t k = 0; k < 1000; ++k) {
        ASSERT_TRUE(map.Insert(k << 20, k)); // record-key-like codes: low bits all zero
        if (slotCounts.empty() || slotCounts.back() != map.SlotCount()) slotCounts.push_back(map.SlotCount());
    }
    EXPECT_EQ(slotCounts, (std::vector<size_t>{64, 128, 256, 512, 1024, 2048}));
    for (uint64_t k = 0; k < 1000; ++k)
        ASSERT_EQ(*map.Find(k << 20), k);
    EXPECT_FALSE(map.Insert(0, 99));
    EXPECT_EQ(*map.Find(0), 0u);

    map.Clear();
    EXPECT_TRUE(map.Empty());
    EXPECT_EQ(map.SlotCount(), 2048u); // kept for the entries to come
    EXPECT_EQ(map.Find(1u << 20), nullptr);
    EXPECT_TRUE(map.Insert(7, 70));
    EXPECT_EQ(*map.Find(7), 70u);

    map.Release();
    EXPECT_EQ(map.SlotBytes(), 0u);
    EXPECT_EQ(map.Find(7), nullptr);
    EXPECT_TRUE(map.Insert(7, 71));
    EXPECT_EQ(map.SlotCount(), 64u);
    EXPECT_EQ(*map.Find(7), 71u);
}

// Byte keys kept outside the map, the way a key table uses it: the slot holds a tag of the key
// (a poor one here, so that many keys share it) and the key's number; the predicate compares
// the key's bytes. Each key gets one number, found again by its bytes.
TEST(OpenHashMapTest, SeveralEntriesOfOneCodeAreToldApartByTheCaller) {
    TZDBOpenHashMap<Entry, TZDBNoValue, EntryKey, 16> table;
    static_assert(sizeof(TZDBOpenHashMap<Entry, TZDBNoValue, EntryKey, 16>::Slot) == sizeof(Entry));
    std::vector<std::string> keys;
    auto tagOf = [](const std::string& k) { return uint32_t(k.size() % 3); };
    auto lookFor = [&](const std::string& k) {
        return [&keys, &k, tag = tagOf(k)](const auto& slot) {
            return slot.Key.Tag == tag && keys[slot.Key.Id - 1] == k;
        };
    };
    auto add = [&](const std::string& k) {
        bool added = false;
        const auto& slot =
            table.ObtainIf(tagOf(k), lookFor(k), Entry{tagOf(k), uint32_t(keys.size() + 1)}, added);
        if (added) keys.push_back(k);
        return slot.Key.Id - 1;
    };

    std::unordered_map<std::string, uint32_t> oracle;
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i) {
        const std::string k = std::string(rng() % 9, 'a') + std::to_string(rng() % 150);
        const size_t before = keys.size();
        const uint32_t id = add(k);
        const auto [it, fresh] = oracle.emplace(k, id);
        ASSERT_EQ(it->second, id) << k;
        ASSERT_EQ(fresh, keys.size() == before + 1) << k;
    }
    ASSERT_EQ(table.Size(), oracle.size());
    for (const auto& [k, id] : oracle) {
        const auto* slot = table.FindIf(tagOf(k), lookFor(k));
        ASSERT_NE(slot, nullptr) << k;
        ASSERT_EQ(slot->Key.Id - 1, id) << k;
    }
    const std::string absent = "never added";
    EXPECT_EQ(table.FindIf(tagOf(absent), lookFor(absent)), nullptr);
}
