// The whole values of cut key columns a table keeps by record ID: what each session sees
// while changes are pending, committed or rolled back, and when somebody else changed the
// table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/base/datatypes.h"
#include "db/storage/keyvaluecache.h"
#include "db/storage/metadata.h"
#include "db/storage/record.h"

using namespace zdb;

namespace {

constexpr int32_t A = 1, B = 2;

class KeyValueCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        fields.AddFieldDef("I", dtInteger);
        fields.AddFieldDef("S", dtString, 60);
        fields.AddFieldDef("W", dtWideString, 12);
        fields.CalcRecordLayout();
        cache.KeepField(fields, 1);
        cache.SessionHasChanges = [this](int32_t s) { return withChanges.count(s) > 0; };
    }
    std::vector<uint8_t> record(const std::string& s, bool null = false) {
        std::vector<uint8_t> r(size_t(fields.GetMemoryRecordSize()));
        InitRecord(fields, r.data());
        if (!null) {
            std::memcpy(r.data() + fields.GetFieldDef(1).MemoryOffset, s.data(), s.size());
            SetFieldNull(r.data(), 1, false);
        }
        return r;
    }
    // The value session s sees of record id, "?" when the cache does not know it.
    std::string seen(int32_t s, const TZDBRecordID& id) {
        TZDBKeyValueEntry e = cache.Find(s, id);
        if (!e) return "?";
        TZDBWholeValue v = cache.Value(e, 1);
        return v.Null ? "NULL" : std::string(reinterpret_cast<const char*>(v.Bytes), size_t(v.Length));
    }
    void remember(int32_t s, const TZDBRecordID& id, const std::string& value) {
        auto r = record(value);
        cache.Remember(s, id, r.data());
    }
    void change(int32_t s, const TZDBRecordID& id, const std::string& value) {
        auto r = record(value);
        withChanges.insert(s);
        cache.NoteChange(s, id, r.data());
    }

    TZDBFieldDefs fields;
    TZDBKeyValueCache cache;
    std::set<int32_t> withChanges;
    const TZDBRecordID r1{3, 0}, r2{3, 1}, r3{70000, 2};
};

// Values read without pending changes are shared; a change is the changing session's own
// until it is committed, and a rollback brings the committed value back.
TEST_F(KeyValueCacheTest, ChangesAreTheSessionsOwnUntilCommitted) {
    remember(A, r1, "http://www.example.com/a");
    auto nulls = record("", true);
    cache.Remember(A, r3, nulls.data());
    EXPECT_EQ(seen(B, r1), "http://www.example.com/a");
    EXPECT_EQ(seen(B, r3), "NULL");
    EXPECT_EQ(seen(B, r2), "?");

    change(A, r1, "http://www.example.com/z");
    cache.NoteChange(A, r2, nullptr); // removed: nothing to know of it
    EXPECT_EQ(seen(A, r1), "http://www.example.com/z");
    EXPECT_EQ(seen(B, r1), "http://www.example.com/a");
    // What the changing session reads meanwhile stays its own.
    remember(A, r3, "http://www.example.com/read");
    EXPECT_EQ(seen(B, r3), "NULL");
    EXPECT_EQ(seen(A, r2), "?");

    cache.SessionRolledBack(A);
    withChanges.clear();
    EXPECT_EQ(seen(A, r1), "http://www.example.com/a");
    EXPECT_EQ(seen(A, r3), "NULL");

    change(A, r1, "http://www.example.com/z");
    remember(B, r1, "http://www.example.com/a"); // B reads the stored row meanwhile
    cache.SessionCommitted(A, 7);
    withChanges.clear();
    EXPECT_EQ(seen(B, r1), "http://www.example.com/z");
    EXPECT_EQ(seen(A, r1), "http://www.example.com/z");
}

// A session with changes of other tables pending (its page manager knows them) keeps what
// it reads to itself until they are committed.
TEST_F(KeyValueCacheTest, ReadsOfASessionWithPendingPagesAreNotShared) {
    withChanges.insert(A);
    remember(A, r1, "uncommitted view");
    EXPECT_EQ(seen(A, r1), "uncommitted view");
    EXPECT_EQ(seen(B, r1), "?");
    cache.SessionRolledBack(A);
    withChanges.clear();
    EXPECT_EQ(seen(A, r1), "?");
}

// The table's change counter moving without a commit of this process drops what was read;
// a session's own pending changes stay.
TEST_F(KeyValueCacheTest, AnotherWritersChangeDropsTheValuesRead) {
    cache.CheckChangeCounter(A, 5);
    remember(A, r1, "one");
    cache.CheckChangeCounter(B, 5);
    EXPECT_EQ(seen(B, r1), "one");
    change(A, r2, "mine");
    cache.CheckChangeCounter(A, 99); // A sees its own counter
    EXPECT_EQ(seen(B, r1), "one");
    cache.CheckChangeCounter(B, 6); // somebody else wrote
    EXPECT_EQ(seen(B, r1), "?");
    EXPECT_EQ(seen(A, r2), "mine");
    cache.SessionCommitted(A, 7);
    withChanges.clear();
    remember(B, r1, "two");
    cache.CheckChangeCounter(B, 7); // this process's own commit
    EXPECT_EQ(seen(B, r1), "two");
    EXPECT_EQ(seen(B, r2), "mine");
}

// A newly kept field makes known values incomplete; pending changes keep shadowing the
// committed ones without a value. Over the limit the committed values go.
TEST_F(KeyValueCacheTest, NewFieldsAndTheLimitForgetValues) {
    remember(B, r1, "old");
    change(A, r1, "new");
    cache.KeepField(fields, 2);
    EXPECT_EQ(seen(B, r1), "?");
    EXPECT_EQ(seen(A, r1), "?");
    remember(B, r1, "old");
    EXPECT_EQ(seen(A, r1), "?"); // never the committed value for the session that changed it
    cache.SessionRolledBack(A);
    withChanges.clear();

    cache.Limit = 1000;
    for (uint16_t i = 0; i < 20; ++i)
        remember(B, TZDBRecordID{9, i}, std::string(40, 'x'));
    EXPECT_LT(cache.CommittedCount(), 20u);
    EXPECT_EQ(seen(B, TZDBRecordID{9, 19}), std::string(40, 'x'));
}

// However many records are read or committed, the committed values with the table's slots stay
// within the limit, and the value met last is kept.
TEST_F(KeyValueCacheTest, CommittedValuesWithTheirSlotsStayWithinTheLimit) {
    cache.Limit = 64 << 10;
    size_t most = 0;
    for (int32_t page = 0; page < 400; ++page) {
        for (uint16_t slot = 0; slot < 50; ++slot) {
            const TZDBRecordID id{page, slot};
            if (page % 2 == 0) {
                remember(B, id, "read " + std::to_string(page) + "/" + std::to_string(slot));
            } else {
                change(A, id, "written " + std::to_string(page) + "/" + std::to_string(slot));
            }
            ASSERT_LE(cache.CommittedBytes(), cache.Limit) << page << "/" << slot;
            most = std::max(most, cache.CommittedCount());
        }
        if (page % 2 == 1) {
            cache.SessionCommitted(A, uint32_t(page));
            withChanges.clear();
        }
        ASSERT_LE(cache.CommittedBytes(), cache.Limit) << page;
    }
    EXPECT_GT(most, 100u); // not dropped at every value
    EXPECT_EQ(seen(B, TZDBRecordID{399, 49}), "written 399/49");
}

// Many records, of few pages and of pages far apart, removed in commits of every size among
// them: each one left is found with its own value, each one removed is not (the table keeps
// its entries in one array, and a removal moves later entries of a run back).
TEST_F(KeyValueCacheTest, ManyRecordsAddedAndRemovedAreFoundExactly) {
    std::map<std::pair<int32_t, uint16_t>, std::string> model;
    auto idOf = [](const std::pair<int32_t, uint16_t>& k) { return TZDBRecordID{k.first, k.second}; };
    for (int32_t page : {1, 2, 3, 4096, 65536, 1 << 20})
        for (uint16_t slot = 0; slot < 700; ++slot) {
            const std::string value = "v" + std::to_string(page) + "/" + std::to_string(slot);
            remember(A, idOf({page, slot}), value);
            model[{page, slot}] = value;
        }
    uint32_t counter = 0;
    for (int step : {7, 3, 2}) {
        int i = 0;
        for (auto it = model.begin(); it != model.end();) {
            if (++i % step != 0) {
                ++it;
                continue;
            }
            withChanges.insert(A);
            cache.NoteChange(A, idOf(it->first), nullptr);
            it = model.erase(it);
        }
        withChanges.erase(A);
        cache.SessionCommitted(A, ++counter);
        ASSERT_EQ(model.size(), cache.CommittedCount());
        for (int32_t page : {1, 2, 3, 4096, 65536, 1 << 20})
            for (uint16_t slot = 0; slot < 700; ++slot) {
                auto m = model.find({page, slot});
                ASSERT_EQ(seen(B, idOf({page, slot})), m == model.end() ? "?" : m->second)
                    << "record " << page << "/" << slot << " after removing every " << step << "th";
            }
    }
}

// Every value of a record comes back byte for byte whatever its length (lengths below 253 take
// one byte, longer ones three) and whatever the lengths of the values kept before it; NULL
// and empty values stay apart.
TEST(KeyValueCacheEntries, ValuesOfEveryLengthComeBackExactly) {
    TZDBFieldDefs fields;
    fields.AddFieldDef("L", dtString, 400);
    fields.AddFieldDef("S", dtString, 30);
    fields.AddFieldDef("W", dtWideString, 200);
    fields.CalcRecordLayout();
    TZDBKeyValueCache cache;
    for (int32_t f = 0; f < 3; ++f)
        cache.KeepField(fields, f);
    // The lengths of L and of S in bytes (-1 NULL), and the characters of W.
    const int32_t cases[][3] = {{0, 0, 0},      {1, -1, 1},    {252, 29, 126}, {253, 5, 127},
                                {254, -1, 199}, {400, 30, -1}, {-1, 3, 150},   {399, 0, 200}};
    uint16_t slot = 0;
    std::vector<std::vector<uint8_t>> records;
    for (const auto& c : cases) {
        std::vector<uint8_t> r(size_t(fields.GetMemoryRecordSize()));
        InitRecord(fields, r.data());
        for (int32_t f = 0; f < 3; ++f) {
            if (c[f] < 0) continue;
            const TZDBFieldDef& def = fields.GetFieldDef(f);
            const int32_t bytes = f == 2 ? c[f] * 2 : c[f];
            for (int32_t i = 0; i < bytes && i < def.MemoryDataSize; ++i)
                r[size_t(def.MemoryOffset + i)] = uint8_t('a' + (i + f + slot) % 26);
            SetFieldNull(r.data(), f, false);
        }
        cache.Remember(A, TZDBRecordID{5, slot++}, r.data());
        records.push_back(std::move(r));
    }
    for (uint16_t i = 0; i < slot; ++i) {
        TZDBKeyValueEntry e = cache.Find(B, TZDBRecordID{5, i});
        ASSERT_TRUE(e) << i;
        for (int32_t f = 0; f < 3; ++f) {
            const TZDBWholeValue v = cache.Value(e, f);
            const int32_t want = cases[i][f];
            ASSERT_EQ(v.Null, want < 0) << "case " << i << " field " << f;
            if (want < 0) continue;
            const int32_t bytes = std::min(f == 2 ? want * 2 : want, fields.GetFieldDef(f).MemoryDataSize);
            ASSERT_EQ(v.Length, bytes) << "case " << i << " field " << f;
            ASSERT_EQ(
                std::memcmp(v.Bytes, records[i].data() + fields.GetFieldDef(f).MemoryOffset, size_t(bytes)),
                0)
                << "case " << i << " field " << f;
        }
    }
}

} // namespace
