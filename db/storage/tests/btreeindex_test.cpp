// The B-tree record index: navigation, range scans, record numbers, uniqueness and estimates,
// and the answers on string keys cut to their indexed length.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "db/base/collation.h"
#include "db/base/containers.h"
#include "db/base/scanconditions.h"
#include "db/base/tests/support/native_code.h"
#include "db/storage/tests/btree_fixture.h"

using namespace zdb;
using zdbtest::codeOf;

namespace {

// Session number passed as the first argument of every index call in this file.
constexpr int32_t S1 = 1;

// Pairs an in-memory table with a record index on that table's page manager. The helpers put each
// record into t.Records and into the index, then read entries back by navigation (walk) or by
// ranged scans (scan).
class RecordIndexTest : public ::testing::Test {
protected:
    // index is built from t.pm and t, so t must be constructed first; declaring t before index
    // below guarantees that order.
    RecordIndexTest() : t(256), index(t.pm, t) {}

    void create(const std::vector<std::string>& cols, bool unique = false) {
        // A null record source means the index starts empty; entries then come only from add.
        index.CreateIndex(S1, *t.MakeIndexDef(cols, {}, unique), nullptr);
    }
    // IDs come from the counter next: next 0 gives {100,0}, next 9 gives {100,9}, next 10 gives
    // {101,0}, so they rise in insertion order. The record is stored in the table before its entry
    // goes in, so a read of that record by the index finds it.
    TZDBRecordID add(std::vector<uint8_t> r) {
        TZDBRecordID id{int32_t(100 + next / 10), uint16_t(next % 10)};
        ++next;
        t.Records[id] = r;
        index.InsertEntry(S1, id, r.data());
        return id;
    }
    TZDBRecordID addInt(int32_t v, bool null = false) {
        auto r = t.NewRecord();
        if (!null) t.SetInt(r, v);
        return add(r);
    }
    TZDBRecordID addStr(const std::string& s) {
        auto r = t.NewRecord();
        t.SetStr(r, s);
        return add(r);
    }
    // Starts before the first entry (Bof). It calls GetRecord again with the same request until
    // Result stops being grOK, which gives the IDs in index order.
    std::vector<TZDBRecordID> walk() {
        std::vector<TZDBRecordID> out;
        auto buf = t.NewRecord();
        TZDBNavigationRequest req;
        req.RecordBuffer = buf.data();
        req.Bof = true;
        for (index.GetRecord(S1, req, 0, nullptr); req.Result == grOK; index.GetRecord(S1, req, 0, nullptr))
            out.push_back(req.RecordID);
        return out;
    }
    // An index condition on the first column.
    std::unique_ptr<TZDBScanSearchCondition> cond(uint8_t type, std::vector<uint8_t> keyRecord) {
        // The key is a whole record buffer carrying the value in the first column; KeyFieldCount 1
        // limits the comparison to that column, and IndexObjectID ties the condition to this
        // index.
        auto c = std::make_unique<TZDBScanSearchCondition>();
        c->ComparisonType = type;
        c->SetKey(keyRecord.data(), int32_t(keyRecord.size()));
        c->KeyFieldCount = 1;
        c->IndexObjectID = index.IndexDef.ObjectID;
        return c;
    }
    std::unique_ptr<TZDBScanSearchCondition> intCond(uint8_t type, int32_t v) {
        auto r = t.NewRecord();
        t.SetInt(r, v);
        return cond(type, r);
    }
    std::unique_ptr<TZDBScanSearchCondition> strCond(uint8_t type, const std::string& s) {
        auto r = t.NewRecord();
        t.SetStr(r, s);
        return cond(type, r);
    }
    std::vector<TZDBRecordID> scan(const TZDBScanSearchCondition* start, const TZDBScanSearchCondition* end,
                                   bool forward) {
        // FindPosition takes the end bound before the start bound. The first call restarts the
        // position and later calls continue it. In a backward scan the start is the upper bound,
        // as in bcLess 20 with end bcGreaterEqual 10.
        std::vector<TZDBRecordID> out;
        auto pos = index.AllocPosition();
        TZDBRecordID id;
        for (bool restart = true;
             index.FindPosition(S1, restart, pos.get(), id, nullptr, end, start, forward); restart = false)
            out.push_back(id);
        return out;
    }

    zdbtest::MemoryIndexTable t;
    TZDBBTreeRecordIndex index;
    int next = 0;
};

// Longer than the indexed prefix, so values built on it tie on every indexed byte and differ only
// in bytes the key does not hold.
const std::string Long = "http://www.example.com/"; // longer than the indexed 20 bytes

TEST_F(RecordIndexTest, CutStringKeysNeverGiveFalseDuplicatesOrMatches) {
    create({"S"}, true);
    // The rest of the test only means something if S really is cut in the key.
    ASSERT_TRUE(index.KeyRef().HasTruncatedColumns());
    TZDBRecordID a = addStr(Long + "aaa");
    auto b = t.NewRecord();
    t.SetStr(b, Long + "bbb");
    EXPECT_TRUE(index.CheckUnique(S1, b.data())); // same first 20 bytes, different value
    TZDBRecordID bid = add(b);
    auto again = t.NewRecord();
    t.SetStr(again, Long + "aaa");
    // Equal whole value to a, so the prefix tie is this time a true duplicate.
    EXPECT_FALSE(index.CheckUnique(S1, again.data()));
    // Rewriting a with its own value is allowed: the record's own entry does not count against it.
    EXPECT_TRUE(index.CheckUniqueOnUpdate(S1, t.Records[a].data(), t.Records[a].data()));
    // Changing b to a's whole value is refused as a duplicate.
    EXPECT_FALSE(index.CheckUniqueOnUpdate(S1, b.data(), again.data()));
    // Two NULL keys are duplicates in a unique index.
    add(t.NewRecord());
    // Matches the all-NULL record added just before.
    EXPECT_FALSE(index.CheckUnique(S1, t.NewRecord().data()));

    // Seeks confirm a prefix match against the whole value.
    EXPECT_EQ(std::vector<TZDBRecordID>{bid}, scan(strCond(bcEqual, Long + "bbb").get(), nullptr, true));
    // a ties with the bound on the prefix, so only a whole-value comparison keeps it out; the NULL
    // entry lies before both.
    EXPECT_EQ(std::vector<TZDBRecordID>{bid}, scan(strCond(bcGreater, Long + "aaa").get(), nullptr, true));
    // Backward from below bbb down to Long+"a", which sorts before "aaa": a is inside, and the
    // NULL entry is cut off by the lower bound.
    EXPECT_EQ(std::vector<TZDBRecordID>{a},
              scan(strCond(bcLess, Long + "bbb").get(), strCond(bcGreaterEqual, Long + "a").get(), false));
    // ccc shares the prefix with both stored values but equals neither.
    EXPECT_TRUE(scan(strCond(bcEqual, Long + "ccc").get(), nullptr, true).empty());

    // Skipping to the next key does not jump over a value that only shares the prefix.
    TZDBNavigationRequest req;
    // A copy of a's record; SeekNextByKey takes the current key from this buffer.
    auto buf = t.Records[a];
    req.RecordBuffer = buf.data();
    req.RecordID = a;
    index.SeekNextByKey(S1, req, 0, nullptr);
    ASSERT_EQ(grOK, req.Result);
    EXPECT_EQ(bid, req.RecordID);
    // Telling a from b needs their whole values, so at least one record was read.
    EXPECT_GT(t.RecordReads, 0);
}

// Values sharing their indexed prefix are ordered by reading their records: one look-up reads
// each record at most once, and a record changed between look-ups is read afresh.
TEST_F(RecordIndexTest, CutKeyLookUpsReadEachRecordOnce) {
    create({"S"});
    std::vector<TZDBRecordID> ids;
    // All 300 values tie on the prefix (the numbers 1000 to 1299 fall after the cut), so ordering
    // them needs the records.
    for (int i = 0; i < 300; ++i)
        ids.push_back(addStr(Long + std::to_string(1000 + i)));
    // First, middle and last of the tied run.
    for (int i : {0, 137, 299}) {
        // Counts start fresh for each look-up.
        t.ReadsOf.clear();
        EXPECT_EQ(std::vector<TZDBRecordID>{ids[size_t(i)]},
                  scan(strCond(bcEqual, Long + std::to_string(1000 + i)).get(), nullptr, true));
        ASSERT_FALSE(t.ReadsOf.empty());
        for (const auto& [id, reads] : t.ReadsOf)
            EXPECT_EQ(reads, 1) << i;
    }
    const TZDBRecordID moved = ids[137];
    std::vector<uint8_t> old = t.Records[moved], changed = t.NewRecord();
    t.SetStr(changed, Long + "9999");
    // The old image is passed while the table still holds it, so the entry is found by its old
    // value. The table is updated only afterwards, and InsertEntry then sees the new value.
    index.DeleteEntry(S1, moved, old.data());
    t.Records[moved] = changed;
    index.InsertEntry(S1, moved, changed.data());
    // The record's old value now finds nothing.
    EXPECT_TRUE(scan(strCond(bcEqual, Long + "1137").get(), nullptr, true).empty());
    EXPECT_EQ(std::vector<TZDBRecordID>{moved}, scan(strCond(bcEqual, Long + "9999").get(), nullptr, true));
    // The move kept the entry count at 300.
    EXPECT_EQ(300, index.CheckIntegrity(S1));
}

// An equal look-up of a cut key among long runs of entries tied on the prefix, spread over many
// leaves, with the whole values read from the records or kept by the table: every record of the
// whole value in order, none of its neighbours, and nothing for a value between, before or
// after the stored ones.
TEST(RecordIndexCutKeys, EqualScansAmongTiedEntriesFindExactlyTheEqualRecords) {
    // kept false makes the index read whole values from records; kept true gives the table a
    // TZDBKeyValueCache through t.Cache.
    for (bool kept : {false, true}) {
        zdbtest::MemoryIndexTable t(256);
        TZDBKeyValueCache cache;
        if (kept) t.Cache = &cache;
        TZDBBTreeRecordIndex index(t.pm, t);
        index.CreateIndex(S1, *t.MakeIndexDef({"S"}), nullptr);
        std::map<std::string, std::vector<TZDBRecordID>> byValue;
        for (int i = 0; i < 240; ++i) {
            // 37 and 80 share no factor, so i*37 % 80 hits each residue 0..79 once per 80 values
            // of i, three times in all. For example, i 1 and i 81 both give 37, that is
            // Long+"174". The values are the even numbers 100..258.
            const std::string v = Long + std::to_string(100 + (i * 37) % 80 * 2); // 80 values, 3 each
            auto r = t.NewRecord();
            t.SetStr(r, v);
            // IDs rise with i, so each byValue list is already in ascending ID order, the order
            // equal keys are expected to come in.
            const TZDBRecordID id{int32_t(100 + i / 10), uint16_t(i % 10)}; // ascending: equal keys' order
            t.Records[id] = r;
            index.InsertEntry(S1, id, r.data());
            byValue[v].push_back(id);
        }
        auto scan = [&](const std::string& v, bool forward) {
            auto key = t.NewRecord();
            t.SetStr(key, v);
            TZDBScanSearchCondition c;
            c.ComparisonType = bcEqual;
            c.SetKey(key.data(), int32_t(key.size()));
            c.KeyFieldCount = 1;
            c.IndexObjectID = index.IndexDef.ObjectID;
            std::vector<TZDBRecordID> out;
            auto pos = index.AllocPosition();
            TZDBRecordID id;
            for (bool restart = true;
                 index.FindPosition(S1, restart, pos.get(), id, nullptr, nullptr, &c, forward);
                 restart = false)
                out.push_back(id);
            return out;
        };
        for (const std::string& v :
             {Long + "100", Long + "178", Long + "258", Long + "201", Long + "1", Long + "9"}) {
            const auto it = byValue.find(v);
            auto expected = it == byValue.end() ? std::vector<TZDBRecordID>{} : it->second;
            EXPECT_EQ(expected, scan(v, true)) << v << " kept " << kept;
            // A backward scan must give the same records in reverse.
            std::reverse(expected.begin(), expected.end());
            EXPECT_EQ(expected, scan(v, false)) << v << " kept " << kept;
        }
    }
}

TEST_F(RecordIndexTest, ExcludeDuplicateKeysComparesWholeValues) {
    create({"S"});
    TZDBRecordID a1 = addStr(Long + "aaa");
    TZDBRecordID b = addStr(Long + "bbb");
    TZDBRecordID a2 = addStr(Long + "aaa");
    TZDBRecordID c = addStr("short");
    // IdLess orders the IDs so they can sit in a std::set.
    std::set<TZDBRecordID, zdbtest::IdLess> set{a1, b, a2, c};
    // The first callback asks whether an ID is still wanted and the second removes it. Of the two
    // equal whole values only a2 goes; b ties with them on the prefix but stays.
    index.ExcludeDuplicateKeys(
        S1, [&](const TZDBRecordID& id) { return set.count(id) > 0; },
        [&](const TZDBRecordID& id) { set.erase(id); }, 1);
    EXPECT_EQ((std::set<TZDBRecordID, zdbtest::IdLess>{a1, b, c}), set);
    // Passing no callbacks is refused with code 20076.
    EXPECT_EQ(20076, codeOf([&] { index.ExcludeDuplicateKeys(S1, nullptr, nullptr, 1); }));
}

TEST_F(RecordIndexTest, NavigationRecordNumbersAndSkippingRunsOfEqualKeys) {
    create({"I"});
    std::vector<TZDBRecordID> ids;
    for (int i = 0; i < 300; ++i)
        ids.push_back(addInt(i / 100)); // three runs of 100, each over several leaves
    ASSERT_EQ(300, index.CheckIntegrity(S1));
    // Equal keys are ordered by ascending ID and IDs rise with insertion, so index order is
    // insertion order.
    ASSERT_EQ(ids, walk());

    auto buf = t.NewRecord();
    TZDBNavigationRequest req;
    req.RecordBuffer = buf.data();
    req.GetMode = gmCurrent;
    // A fresh request has no current position, so gmCurrent is refused.
    EXPECT_EQ(20053, codeOf([&] { index.GetRecord(S1, req, 0, nullptr); }));
    req.GetMode = gmPrior;
    // Stepping back from the end gives the last entry.
    req.Eof = true;
    index.GetRecord(S1, req, 0, nullptr);
    EXPECT_EQ(grOK, req.Result);
    EXPECT_EQ(ids.back(), req.RecordID);
    req = {};
    req.RecordBuffer = buf.data();
    req.GetMode = gmPrior;
    req.Bof = true;
    index.GetRecord(S1, req, 0, nullptr);
    // Stepping back from the start gives grBOF, not a record.
    EXPECT_EQ(grBOF, req.Result);

    // SeekNextByKey skips a whole run, both ways.
    req = {};
    // The buffer now holds key 0, the first run's value.
    std::memcpy(buf.data(), t.Records[ids[0]].data(), buf.size());
    req.RecordBuffer = buf.data();
    req.RecordID = ids[0];
    index.SeekNextByKey(S1, req, 0, nullptr);
    // Jumps over the 100 zeros to the first entry of value 1.
    EXPECT_EQ(ids[100], req.RecordID);
    req.GetMode = gmPrior;
    index.SeekNextByKey(S1, req, 0, nullptr);
    // Going back from ids[100] lands on the last entry of the run of zeros.
    EXPECT_EQ(ids[99], req.RecordID);
    // ids[250] lies in the last run, so nothing follows it.
    req.RecordID = ids[250];
    std::memcpy(buf.data(), t.Records[ids[250]].data(), buf.size());
    req.GetMode = gmNext;
    index.SeekNextByKey(S1, req, 0, nullptr);
    EXPECT_EQ(grEOF, req.Result);
    EXPECT_TRUE(req.Eof);

    // Record numbers.
    EXPECT_EQ(151, index.GetRecNoByRecordID(S1, ids[150], t.Records[ids[150]].data()));
    auto missing = t.NewRecord();
    t.SetInt(missing, 1);
    // The key value 1 exists, but no entry carries this ID.
    EXPECT_EQ(-1, index.GetRecNoByRecordID(S1, TZDBRecordID{9999, 1}, missing.data()));
    TZDBRecordID id;
    index.GetRecordByRecNo(S1, id, 300);
    EXPECT_EQ(ids[299], id);
    // Valid numbers are 1 to 300; both 0 and 301 are refused with code 20075.
    EXPECT_EQ(20075, codeOf([&] { index.GetRecordByRecNo(S1, id, 0); }));
    EXPECT_EQ(20075, codeOf([&] { index.GetRecordByRecNo(S1, id, 301); }));

    // Position numbers lead back to their record; impossible ones find nothing.
    TZDBKeyPath path;
    ASSERT_TRUE(index.FindRecordKeyPath(S1, ids[42], path, t.Records[ids[42]].data()));
    TZDBKeyPath rebuilt;
    // The key path is turned into an approximate position and back, using the entries per page,
    // and it must still lead to the same record.
    rebuilt.SetApproxPosition(path.GetApproxPosition(index.EntriesPerPage()), index.EntriesPerPage());
    ASSERT_TRUE(index.FollowKeyPath(S1, rebuilt, id));
    EXPECT_EQ(ids[42], id);
    // No leaf holds 5000 entries, so following this path finds nothing.
    rebuilt.Leaf().EntryNo = 5000;
    EXPECT_FALSE(index.FollowKeyPath(S1, rebuilt, id));
}

TEST_F(RecordIndexTest, PositionCacheIsUsedOnlyForTheSameIndexRecordAndStamp) {
    create({"I"});
    std::vector<TZDBRecordID> ids;
    // Values 0..49 in mixed insertion order, so index order differs from insertion order.
    for (int i = 0; i < 120; ++i)
        ids.push_back(addInt((i * 37) % 50));
    std::vector<TZDBRecordID> expected = walk();
    TZDBIndexPositionCache cache(index.CreateKeyPath());
    auto buf = t.NewRecord();
    TZDBNavigationRequest req;
    req.RecordBuffer = buf.data();
    req.Bof = true;
    std::vector<TZDBRecordID> got;
    // The cached path is followed: the record buffer's key is not even looked at.
    for (index.GetRecord(S1, req, 5, &cache); req.Result == grOK; index.GetRecord(S1, req, 5, &cache)) {
        got.push_back(req.RecordID);
        t.SetInt(buf, 9999);
    }
    // Following the cached path gave the same order as a plain walk.
    EXPECT_EQ(expected, got);
    // A cache from another stamp is ignored: the record's own key finds the position.
    req = {};
    req.RecordBuffer = buf.data();
    req.RecordID = expected[10];
    std::memcpy(buf.data(), t.Records[expected[10]].data(), buf.size());
    // A fresh key path and the stamp 6 leave nothing usable from the loop's cache.
    cache.KeyPath = index.CreateKeyPath();
    index.GetRecord(S1, req, 6, &cache);
    // expected[10]'s own key and ID place the request, and the next entry is expected[11].
    EXPECT_EQ(expected[11], req.RecordID);
}

TEST_F(RecordIndexTest, RangeScansMatchAFilterOfTheEntries) {
    create({"I"});
    std::vector<std::pair<int32_t, TZDBRecordID>> all; // value (INT32_MIN for NULL) and ID
    for (int i = 0; i < 400; ++i) {
        // i 0, 29, ..., 377 are NULL: 14 records.
        bool null = i % 29 == 0;
        // Values 0..36, each about eleven times.
        int32_t v = (i * 7) % 37;
        all.push_back({null ? INT32_MIN : v, addInt(v, null)});
    }
    // Sorted by value, then by ID: the order the index keeps. The NULLs, stored as INT32_MIN, come
    // first.
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first < y.first : CompareRecordIDs(x.second, y.second) < 0;
    });
    // Any other type, such as bcNone, matches everything.
    auto meets = [](int32_t v, uint8_t type, int32_t k) {
        switch (type) {
        case bcEqual:
            return v == k;
        case bcLess:
            return v < k;
        case bcGreater:
            return v > k;
        case bcLessEqual:
            return v <= k;
        case bcGreaterEqual:
            return v >= k;
        }
        return true;
    };
    struct Case {
        bool Forward;
        uint8_t StartType;
        int32_t Start;
        uint8_t EndType;
        int32_t End;
    };
    // The bounds include values outside 0..36 (-5, 40, 50). For {false, bcLess, 0} no value is
    // below 0, so only the 14 NULL entries qualify, in reverse order.
    const Case cases[] = {
        {true, bcEqual, 10, bcNone, 0},          {true, bcGreater, 10, bcNone, 0},
        {true, bcGreaterEqual, 10, bcLess, 20},  {true, bcGreater, 10, bcLessEqual, 20},
        {true, bcGreaterEqual, 36, bcNone, 0},   {true, bcGreater, 36, bcNone, 0},
        {true, bcGreaterEqual, -5, bcLess, 3},   {true, bcEqual, 40, bcNone, 0},
        {false, bcEqual, 10, bcNone, 0},         {false, bcLess, 20, bcGreaterEqual, 10},
        {false, bcLessEqual, 20, bcGreater, 10}, {false, bcLess, 0, bcNone, 0},
        {false, bcLessEqual, 5, bcNone, 0},      {false, bcLess, 50, bcGreater, 30},
    };
    for (const Case& c : cases) {
        auto start = intCond(c.StartType, c.Start);
        auto end = c.EndType ? intCond(c.EndType, c.End) : nullptr;
        std::vector<TZDBRecordID> expected;
        for (const auto& [v, id] : all) {
            // NULL sorts before every value.
            bool ok = meets(v, c.StartType, c.Start) && (!end || meets(v, c.EndType, c.End));
            if (c.StartType == bcEqual && !end) ok = v == c.Start;
            if (ok) expected.push_back(id);
        }
        // all is ascending, so a backward scan expects the filter reversed.
        if (!c.Forward) std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(expected, scan(start.get(), end.get(), c.Forward))
            << (c.Forward ? "forward " : "backward ") << int(c.StartType) << " " << c.Start << " "
            << int(c.EndType) << " " << c.End;
        // Estimates are checked only against the bounds 0 and the given total of 400.
        int64_t estimate = index.EstimateRecordCount(S1, start.get(), end.get(), 400);
        EXPECT_LE(estimate, 400);
        EXPECT_GE(estimate, 0);
    }
    // A scan continued from a record goes on after it, or from the start bound when the
    // record lies before that bound.
    auto ge10 = intCond(bcGreaterEqual, 10);
    // Position in all of the first entry with value at least v; NULLs never qualify.
    auto firstAtLeast = [&](int32_t v) {
        return size_t(std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.first >= v; }) -
                      all.begin());
    };
    // Value 20 has eleven entries, so the first start is the fourth of them, inside the bound.
    // Value 3 lies below 10, so the second start lies before the bound.
    for (size_t from : {firstAtLeast(20) + 3, firstAtLeast(3)}) {
        auto pos = index.AllocPosition();
        TZDBRecordID id = all[from].second;
        auto rec = t.Records[id];
        // A restart of false, with the record and its image, continues the scan from that record.
        ASSERT_TRUE(index.FindPosition(S1, false, pos.get(), id, rec.data(), nullptr, ge10.get(), true));
        size_t want = all[from].first >= 10 ? from + 1 : firstAtLeast(10);
        EXPECT_EQ(all[want].second, id);
    }
    // Without conditions a scan runs over every entry.
    EXPECT_EQ(400u, scan(nullptr, nullptr, true).size());
    auto pos = index.AllocPosition();
    TZDBRecordID id;
    // A restart with no conditions finds the first entry.
    ASSERT_TRUE(index.FindPosition(S1, true, pos.get(), id, nullptr, nullptr, nullptr, true));
    EXPECT_EQ(20078,
              codeOf([&] { index.FindPosition(S1, true, pos.get(), id, nullptr, nullptr, nullptr, true); }));
    EXPECT_EQ(20077,
              codeOf([&] { index.FindPosition(S1, true, nullptr, id, nullptr, nullptr, nullptr, true); }));
    // Estimates follow the share of the range.
    auto ge = intCond(bcGreaterEqual, 0), le = intCond(bcLessEqual, 17);
    // Values 0..17 are 18 of the 37: 400*18/37 is about 195, allowed within 40.
    int64_t half = index.EstimateRecordCount(S1, le.get(), ge.get(), 400);
    EXPECT_NEAR(double(half), 400.0 * 18 / 37, 40.0);
}

TEST_F(RecordIndexTest, MaintenanceCreateFromSourceUpdateAndDrop) {
    for (int i = 0; i < 50; ++i) {
        auto r = t.NewRecord();
        // ID {1,i} gets value 50-i, so {1,49} holds the smallest value, 1.
        t.SetInt(r, 50 - i);
        t.Records[TZDBRecordID{1, uint16_t(i)}] = r;
    }
    // Visits every record held in the table.
    TZDBRecordSource source = [&](int32_t, const TZDBRecordVisitor& visit) {
        for (const auto& [id, r] : t.Records)
            visit(id, r.data());
    };
    index.CreateIndex(S1, *t.MakeIndexDef({"I"}), &source);
    EXPECT_EQ(50, index.CheckIntegrity(S1));
    EXPECT_EQ((TZDBRecordID{1, 49}), walk().front());
    // Committing clears the pending changes, so the check after the next update sees only that
    // update's changes.
    t.pm.Commit(S1);

    // An update that keeps the key columns changes no page.
    TZDBRecordID id{1, 3};
    auto changed = t.Records[id];
    t.SetStr(changed, "other column");
    // Only a non-key column changed, so no page is touched.
    index.UpdateEntry(S1, id, t.Records[id].data(), changed.data(), false);
    EXPECT_FALSE(t.pm.HasPendingChanges(S1));
    // A changed key moves the entry.
    t.SetInt(changed, 1000);
    index.UpdateEntry(S1, id, t.Records[id].data(), changed.data(), false);
    // The table gets the new image only after the index has moved the entry.
    t.Records[id] = changed;
    EXPECT_EQ(id, walk().back());
    // An unknown ID is refused on delete (20027) and on update (20250).
    EXPECT_EQ(20027, codeOf([&] { index.DeleteEntry(S1, TZDBRecordID{7, 7}, changed.data()); }));
    EXPECT_EQ(20250, codeOf([&] {
                  index.UpdateEntry(S1, TZDBRecordID{7, 7}, changed.data(), t.NewRecord().data(), true);
              }));

    index.RebuildIndex(S1, &source);
    // Rebuilding from the same source gives the same 50 entries.
    EXPECT_EQ(50, index.CheckIntegrity(S1));
    index.DropIndex(S1);
    EXPECT_EQ(-1, index.IndexDef.RootPageNo);
    // A second drop is refused.
    EXPECT_EQ(20119, codeOf([&] { index.DropIndex(S1); }));
    int freesBefore = t.store.Frees;
    t.pm.Commit(S1);
    // The dropped pages reach the store's free count at the commit.
    EXPECT_GT(t.store.Frees, freesBefore);
}

// Records are ordered straight from their fields exactly as by their built full keys: NULLs,
// descending and wide columns, strings with bytes left after their end, and every leading
// column count.
TEST(RecordIndexKeys, RecordsCompareAsTheirFullKeys) {
    zdbtest::MemoryIndexTable t(256);
    TZDBBTreeRecordIndex index(t.pm, t);
    // Three key columns; W is the one column with a true flag.
    index.CreateIndex(S1, *t.MakeIndexDef({"S", "W", "I"}, {false, true, false}), nullptr);
    std::vector<std::vector<uint8_t>> records;
    // 4 strings × 3 wide values × 3 integers gives 36 records; the all-NULL one makes 37.
    for (const char* s : {"", "a", "ab", "b"})
        for (int w = 0; w < 3; ++w)
            for (int i = 0; i < 3; ++i) {
                auto r = t.NewRecord();
                // i 0 leaves I NULL; w 0 likewise leaves W NULL.
                if (i > 0) t.SetInt(r, i);
                // Bytes after the embedded NUL must not affect any comparison.
                t.SetStr(r, std::string(s) + '\0' + "left over");
                if (w == 1) t.SetWide(r, u"x");
                if (w == 2) t.SetWide(r, u"xy");
                records.push_back(r);
            }
    records.push_back(t.NewRecord()); // every column NULL
    const TZDBRecordKeyRef& ref = index.KeyRef();
    std::vector<uint8_t> a(size_t(ref.FullKeySize)), b(size_t(ref.FullKeySize));
    auto sign = [](int r) { return (r > 0) - (r < 0); };
    for (const auto& x : records)
        for (const auto& y : records)
            for (int32_t count : {1, 2, 3, -1}) {
                ref.BuildFullKey(x.data(), a.data());
                ref.BuildFullKey(y.data(), b.data());
                // Only the sign is compared, for each pair and each listed count: 37 × 37 × 4
                // cases.
                ASSERT_EQ(sign(ref.CompareFullKeys(a.data(), b.data(), count)),
                          sign(index.CompareRecordKeys(x.data(), y.data(), count)));
            }
}

// String key columns order as the collation orders the values up to their ends, in either
// case mode: bytes left after an end never count, a value that is another's start comes
// first, values as long as the column takes compare whole, and values equal but for case
// are equal when case is ignored.
TEST(RecordIndexKeys, StringColumnsOrderAsTheCollation) {
    zdbtest::MemoryIndexTable layout(256);
    // Sizes are read from the layout, not fixed: S holds one byte less than its memory size, and W
    // holds (size − 2) / 2 characters.
    const size_t width = size_t(layout.fields.GetFieldDef(1).MemoryDataSize - 1);
    const size_t wideWidth = size_t(layout.fields.GetFieldDef(2).MemoryDataSize - 2) / 2;
    // A value filling the whole S column.
    const std::string full(width, 'q');
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"", ""},
        {"", "a"},
        {"ab", "ab"},
        {"ab", "abc"},
        {"abc", "abd"},
        {"AB", "ab"},
        {"ab", std::string("ab\0x", 4)},
        {std::string("ab\0x", 4), std::string("ab\0y", 4)},
        {std::string("a\0zz", 4), std::string("ab\0y", 4)},
        {full, full},
        {full, full.substr(1)},
        {full.substr(1) + "r", full},
        {"Ab-c", "ab-C"},
    };
    auto sign = [](int r) { return (r > 0) - (r < 0); };
    // Cuts at the first NUL or at the column width, whichever comes first. For example, "ab\0x"
    // gives "ab", and full.substr(1)+"r" is exactly width long and stays whole.
    auto upToEnd = [&](const std::string& v) { return v.substr(0, std::min(v.find('\0'), width)); };
    for (const bool ignoreCase : {false, true}) {
        zdbtest::MemoryIndexTable t(256);
        TZDBBTreeRecordIndex index(t.pm, t);
        auto def = t.MakeIndexDef({"S", "W"});
        for (int32_t c = 0; c < 2; ++c)
            def->Columns[size_t(c)].CaseInsensitive = ignoreCase ? 255 : 0;
        index.CreateIndex(S1, *def, nullptr);
        const TZDBRecordKeyRef& ref = index.KeyRef();
        std::vector<uint8_t> ka(size_t(ref.FullKeySize)), kb(size_t(ref.FullKeySize));
        for (const auto& [x, y] : pairs)
            for (const bool wide : {false, true}) {
                auto a = t.NewRecord(), b = t.NewRecord();
                int expected;
                if (wide) {
                    // Wide values: as many characters as the column takes.
                    const std::u16string wx(x.begin(), x.begin() + std::min(x.size(), wideWidth)),
                        wy(y.begin(), y.begin() + std::min(y.size(), wideWidth));
                    t.SetWide(a, wx);
                    t.SetWide(b, wy);
                    expected =
                        CompareWide(wx.substr(0, wx.find(u'\0')), wy.substr(0, wy.find(u'\0')), ignoreCase);
                } else {
                    t.SetStr(a, x);
                    t.SetStr(b, y);
                    expected = CompareAnsi(upToEnd(x), upToEnd(y), ignoreCase);
                }
                ref.BuildFullKey(a.data(), ka.data());
                ref.BuildFullKey(b.data(), kb.data());
                // In the wide case S is NULL in both records, so only W can decide a two-column
                // comparison.
                const int32_t column = wide ? 2 : 1; // S alone, or S (both NULL) then W
                EXPECT_EQ(sign(expected), sign(ref.CompareFullKeys(ka.data(), kb.data(), column)))
                    << (wide ? "wide " : "") << (ignoreCase ? "ignoring case " : "") << x.size() << ":" << x
                    << " / " << y.size() << ":" << y;
                // Swapping the keys must flip the sign.
                EXPECT_EQ(-sign(expected), sign(ref.CompareFullKeys(kb.data(), ka.data(), column)));
            }
    }
}

TEST_F(RecordIndexTest, KeysOfUnknownOrBlobFieldsAreRefused) {
    // Naming a column the table lacks is refused with code 20043.
    EXPECT_EQ(20043, codeOf([&] { index.OpenIndex(*t.MakeIndexDef({"Missing"})); }));
    t.fields.AddFieldDef("B", dtBlob);
    // The layout is recomputed so the new blob field exists before the index is opened.
    t.fields.CalcRecordLayout();
    EXPECT_EQ(20295, codeOf([&] { index.OpenIndex(*t.MakeIndexDef({"B"})); }));
}

} // namespace
