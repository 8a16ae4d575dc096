// B-tree pages and key paths: randomised workloads against a model with the integrity check
// after every step, structural cases of splits and merges, and damaged pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "db/base/collation.h"
#include "db/base/scanconditions.h"
#include "db/base/tests/support/native_code.h"
#include "db/storage/btree.h"
#include "db/storage/tests/btree_fixture.h"

using namespace zdb;
using zdbtest::codeOf;

namespace {

constexpr int32_t S1 = 1; // the session of every test

// --- randomised workloads -----------------------------------------------------------------

struct WorkloadCase {
    const char* Name;
    int32_t PageSize;
    std::vector<std::string> Columns;
    std::vector<bool> Descending;
    bool Unique;
    uint32_t Seed;
    int Steps;
    int MinDepth;
    // Strings from this many hosts whose URLs share their first 20 bytes (runs of ties a few
    // leaves long), instead of a handful of short and long texts.
    int Hosts = 0;
};
void PrintTo(const WorkloadCase& c, std::ostream* os) {
    *os << c.Name;
}

class IndexModel {
public:
    // Holds references to the table and the case, so both must outlive the model.
    IndexModel(zdbtest::MemoryIndexTable& t, const WorkloadCase& c) : t_(t), c_(c) {}

    // Expected order, computed from the values without the key reference: NULL first, cut
    // strings by their indexed prefix and then their whole value, descending columns inverted,
    // then record ID.
    bool Less(const TZDBRecordID& a, const TZDBRecordID& b) const {
        // `at` throws for an ID that is not stored, so only live records can be compared.
        const auto& ra = t_.Records.at(a);
        const auto& rb = t_.Records.at(b);
        for (size_t i = 0; i < c_.Columns.size(); ++i) {
            // A cut column: its prefix first, then its whole value.
            int32_t f = t_.fields.IndexOfName(c_.Columns[i]);
            int r = compareField(ra, rb, f, true);
            if (r == 0) r = compareField(ra, rb, f, false);
            // The sign is flipped only after both the cut and the whole comparison, so a
            // descending column reverses its full order. The record-ID tie-break below is never
            // reversed.
            if (i < c_.Descending.size() && c_.Descending[i]) r = -r;
            if (r != 0) return r < 0;
        }
        return CompareRecordIDs(a, b) < 0;
    }
    // Whole values of the first column equal.
    bool SameFirst(const std::vector<uint8_t>& ra, const std::vector<uint8_t>& rb) const {
        // Compares whole values only, never the cut prefix, matching what an equality seek on the
        // first column should return.
        return compareField(ra, rb, t_.fields.IndexOfName(c_.Columns[0]), false) == 0;
    }
    // Whole values equal on every column (NULL equals NULL).
    bool SameKey(const std::vector<uint8_t>& ra, const std::vector<uint8_t>& rb) const {
        for (const auto& name : c_.Columns)
            if (compareField(ra, rb, t_.fields.IndexOfName(name), false) != 0) return false;
        return true;
    }

private:
    // Returns -1, 0 or 1 from the raw memory record. The default branch handles the wide field,
    // the only one of the four fields that is not a 32-bit integer, a 64-bit integer or a string.
    int compareField(const std::vector<uint8_t>& ra, const std::vector<uint8_t>& rb, int32_t f,
                     bool cut = true) const {
        bool na = IsFieldNull(ra.data(), f), nb = IsFieldNull(rb.data(), f);
        // NULL sorts before any value, and two NULLs are equal: with `na` true and `nb` false the
        // result is -1.
        if (na || nb) return na && nb ? 0 : (na ? -1 : 1);
        const auto& fd = t_.fields.GetFieldDef(f);
        const uint8_t* pa = ra.data() + fd.MemoryOffset;
        const uint8_t* pb = rb.data() + fd.MemoryOffset;
        switch (fd.BaseDataType) {
        case bdtInt32: {
            int32_t x, y;
            std::memcpy(&x, pa, 4);
            std::memcpy(&y, pb, 4);
            // Three-way result without overflow: 3 vs 5 gives -1, 5 vs 3 gives `true`, which
            // converts to 1, and equal values give 0.
            return x < y ? -1 : x > y;
        }
        case bdtInt64: {
            int64_t x, y;
            std::memcpy(&x, pa, 8);
            std::memcpy(&y, pb, 8);
            return x < y ? -1 : x > y;
        }
        case bdtString: {
            std::string x(reinterpret_cast<const char*>(pa)), y(reinterpret_cast<const char*>(pb));
            if (cut) x = x.substr(0, 20), y = y.substr(0, 20);
            return CompareAnsi(x, y, false);
        }
        default: { // wide: 20 bytes = 10 characters when cut
            std::u16string x, y;
            // Decodes little-endian 16-bit units up to the first zero unit.
            for (int i = 0; pa[2 * i] | pa[2 * i + 1]; ++i)
                x.push_back(char16_t(pa[2 * i] | (pa[2 * i + 1] << 8)));
            for (int i = 0; pb[2 * i] | pb[2 * i + 1]; ++i)
                y.push_back(char16_t(pb[2 * i] | (pb[2 * i + 1] << 8)));
            if (cut) x = x.substr(0, 10), y = y.substr(0, 10);
            return CompareWide(x, y, false);
        }
        }
    }
    zdbtest::MemoryIndexTable& t_;
    const WorkloadCase& c_;
};

class BTreeWorkload : public ::testing::TestWithParam<WorkloadCase> {};

// Both `example.com` prefixes are 23 bytes and share their first 20, so their entries tie on the
// cut prefix. The other prefixes give short texts, including the empty string. From 0 to 3
// characters are appended.
std::string randomText(std::mt19937& rng) {
    static const char* prefixes[] = {"http://www.example.com/", "http://www.example.com/a", "b", "", "Zeta"};
    std::string s = prefixes[rng() % 5];
    int n = int(rng() % 4);
    for (int i = 0; i < n; ++i)
        s.push_back("aAbB-0"[rng() % 6]);
    return s;
}

std::string hostText(std::mt19937& rng, int hosts) {
    // Gives host numbers 100 to 99+`hosts`. It is only called with `hosts > 0`, which the modulo
    // needs.
    std::string s = "http://host" + std::to_string(100 + rng() % unsigned(hosts)) + ".example/";
    int n = int(rng() % 4);
    for (int i = 0; i < n; ++i)
        s.push_back("aAbB-0"[rng() % 6]);
    return s;
}

// Each field is written with probability 7/8. On a fresh record a skipped field stays NULL, but on
// the update path `r` is a copy of the old record, so a skipped field keeps its old value.
void fillRandom(zdbtest::MemoryIndexTable& t, std::vector<uint8_t>& r, std::mt19937& rng, int hosts) {
    if (rng() % 8) t.SetInt(r, int32_t(rng() % 40) - 10);
    // The values lie between -30000000000000 and about 7e13 in steps of 1000000007, well inside
    // int64, and collide far less often than the integers -10..29 set above.
    if (rng() % 8) t.SetLarge(r, int64_t(rng() % 100000) * 1000000007LL - 30000000000000LL);
    if (rng() % 8) t.SetStr(r, hosts > 0 ? hostText(rng, hosts) : randomText(rng));
    if (rng() % 8) {
        std::u16string w = u"abcdefghij";
        // The base is either 10 characters, so any suffix tips it past the 10-character cut, or 3
        // characters. Then 0 to 2 characters are appended.
        if (rng() % 2) w = u"\u00e9\u0416x";
        int n = int(rng() % 3);
        for (int i = 0; i < n; ++i)
            w.push_back(u"xXy\u0436"[rng() % 4]);
        t.SetWide(r, w);
    }
}

// Runs `Steps` random inserts, deletes and moving updates against the model. After every step the
// entry count from `CheckIntegrity` must equal the live count. A full verification runs every 97
// steps and at the end.
TEST_P(BTreeWorkload, MatchesModelWithIntegrityAfterEveryStep) {
    const WorkloadCase& c = GetParam();
    zdbtest::MemoryIndexTable t(c.PageSize);
    TZDBBTreeRecordIndex index(t.pm, t);
    index.CreateIndex(S1, *t.MakeIndexDef(c.Columns, c.Descending, c.Unique), nullptr);
    // Splits and collapses must never move the root, which is checked after the loop.
    const int32_t root = index.IndexDef.RootPageNo;
    IndexModel model(t, c);
    std::mt19937 rng(c.Seed);
    std::vector<TZDBRecordID> live;
    // IDs are handed out sequentially, 50 slots per page starting at page 1, and are never reused
    // after a delete.
    uint16_t nextSlot = 0;
    int32_t nextPage = 1;
    int maxDepthSeen = 0;

    // Sorts the live IDs by the model, then requires the same sequence from a forward scan from
    // Bof and a reversed backward scan from Eof. It then samples entries for record-number lookups
    // both ways, key paths and first-column equality seeks.
    auto verify = [&] {
        std::vector<TZDBRecordID> expected = live;
        std::sort(expected.begin(), expected.end(),
                  [&](const TZDBRecordID& a, const TZDBRecordID& b) { return model.Less(a, b); });
        std::vector<TZDBRecordID> forward, backward;
        auto buf = t.NewRecord();
        TZDBNavigationRequest req;
        req.RecordBuffer = buf.data();
        req.Bof = true;
        for (index.GetRecord(S1, req, 0, nullptr); req.Result == grOK; index.GetRecord(S1, req, 0, nullptr))
            forward.push_back(req.RecordID);
        // The request is reset so that no state left by the forward scan leaks into the backward
        // one.
        req = {};
        req.RecordBuffer = buf.data();
        req.Eof = true;
        req.GetMode = gmPrior;
        for (index.GetRecord(S1, req, 0, nullptr); req.Result == grOK; index.GetRecord(S1, req, 0, nullptr))
            backward.push_back(req.RecordID);
        std::reverse(backward.begin(), backward.end());
        ASSERT_EQ(expected, forward);
        ASSERT_EQ(expected, backward);
        // The stride is `1 + size/7`: with 20 entries it is 3, giving i = 0, 3, …, 18. Record
        // numbers are 1-based.
        for (size_t i = 0; i < expected.size(); i += 1 + expected.size() / 7) {
            ASSERT_EQ(int64_t(i) + 1,
                      index.GetRecNoByRecordID(S1, expected[i], t.Records[expected[i]].data()));
            TZDBRecordID id;
            index.GetRecordByRecNo(S1, id, int64_t(i) + 1);
            ASSERT_EQ(expected[i], id);
            TZDBKeyPath path;
            ASSERT_TRUE(index.FindRecordKeyPath(S1, expected[i], path, t.Records[expected[i]].data()));
            maxDepthSeen = std::max(maxDepthSeen, int(path.Count));
            // A seek for the whole value of the first column finds exactly the records that
            // hold it, in index order.
            const std::vector<uint8_t>& rec = t.Records[expected[i]];
            // A NULL first column is skipped, because `SameFirst` treats NULLs as equal.
            if (IsFieldNull(rec.data(), t.fields.IndexOfName(c.Columns[0]))) continue;
            std::vector<TZDBRecordID> same, found;
            for (const TZDBRecordID& e : expected)
                if (model.SameFirst(t.Records[e], rec)) same.push_back(e);
            TZDBScanSearchCondition cond;
            cond.ComparisonType = bcEqual;
            // The key is the whole memory record, and `KeyFieldCount` limits the match to the
            // first index column.
            cond.SetKey(rec.data(), int32_t(rec.size()));
            cond.KeyFieldCount = 1;
            cond.IndexObjectID = index.IndexDef.ObjectID;
            auto pos = index.AllocPosition();
            TZDBRecordID at;
            for (bool restart = true;
                 index.FindPosition(S1, restart, pos.get(), at, nullptr, nullptr, &cond, true);
                 restart = false)
                found.push_back(at);
            ASSERT_EQ(same, found) << "seek of entry " << i;
        }
    };

    for (int step = 0; step < c.Steps; ++step) {
        // Phases: grow, shrink to nothing, grow again.
        int phase = step * 3 / c.Steps;
        // Phases 0 and 2 insert with probability 3/4, and phase 1 with probability 1/4; an empty
        // index always inserts. For example, with 1500 steps, step 600 gives phase 1.
        bool insert = live.empty() || (phase == 1 ? rng() % 4 == 0 : rng() % 4 != 0);
        if (insert) {
            auto r = t.NewRecord();
            fillRandom(t, r, rng, c.Hosts);
            bool dup = std::any_of(live.begin(), live.end(),
                                   [&](const TZDBRecordID& id) { return model.SameKey(t.Records[id], r); });
            // `CheckUnique` must refuse a key exactly when the index is unique and a live record
            // already holds the whole key. A refused record uses no ID.
            ASSERT_EQ(!(c.Unique && dup), index.CheckUnique(S1, r.data())) << "step " << step;
            if (c.Unique && dup) continue;
            TZDBRecordID id{nextPage, nextSlot};
            if (++nextSlot == 50) nextSlot = 0, ++nextPage;
            t.Records[id] = r;
            index.InsertEntry(S1, id, r.data());
            live.push_back(id);
        } else {
            size_t k = rng() % live.size();
            TZDBRecordID id = live[k];
            // One removal in five becomes an update instead. Its duplicate test skips the record
            // itself, and an update that is refused changes neither the table nor the index.
            if (rng() % 5 == 0) { // an update that moves the entry
                auto r = t.Records[id];
                fillRandom(t, r, rng, c.Hosts);
                bool dup = std::any_of(live.begin(), live.end(), [&](const TZDBRecordID& o) {
                    return !(o == id) && model.SameKey(t.Records[o], r);
                });
                if (!(c.Unique && dup)) {
                    // The old values are passed while the table still holds them, and the table is
                    // overwritten only afterwards.
                    index.UpdateEntry(S1, id, t.Records[id].data(), r.data(), false);
                    t.Records[id] = r;
                }
            } else {
                // The entry is deleted using the record's values before the record leaves the
                // table.
                index.DeleteEntry(S1, id, t.Records[id].data());
                t.Records.erase(id);
                live.erase(live.begin() + std::ptrdiff_t(k));
            }
        }
        ASSERT_EQ(int64_t(live.size()), index.CheckIntegrity(S1)) << "step " << step;
        if (step % 97 == 0) verify();
        // Step 0 is a multiple of both 97 and 301, so the first step already verifies and commits.
        if (step % 301 == 0) t.pm.Commit(S1);
    }
    verify();
    EXPECT_EQ(root, index.IndexDef.RootPageNo);
    EXPECT_GE(maxDepthSeen, c.MinDepth) << "the workload should build a deeper tree";
}

// Each case's `Name` becomes its test name through the lambda below. The last two cases draw
// strings from 24 and 6 hosts, which gives long runs of equal cut prefixes.
INSTANTIATE_TEST_SUITE_P(
    Cases, BTreeWorkload,
    ::testing::Values(WorkloadCase{"IntDuplicates256", 256, {"I"}, {}, false, 11, 1500, 3},
                      WorkloadCase{"IntDescUnique256", 256, {"N"}, {true}, true, 12, 2000, 3},
                      WorkloadCase{"CutStringUnique256", 256, {"S"}, {}, true, 13, 1200, 3},
                      WorkloadCase{"CutStringDesc512", 512, {"S"}, {true}, false, 14, 1500, 3},
                      WorkloadCase{"WideThenInt256", 256, {"W", "I"}, {}, false, 15, 1200, 3},
                      WorkloadCase{
                          "StringDescIntUnique512", 512, {"S", "I"}, {true, false}, true, 16, 2000, 3},
                      WorkloadCase{"LargeInt4096", 4096, {"N", "I"}, {}, false, 17, 2500, 2},
                      WorkloadCase{"CutHostRuns256", 256, {"S"}, {}, false, 18, 1500, 3, 24},
                      WorkloadCase{"CutHostRunsUnique256", 256, {"S", "I"}, {}, true, 19, 1500, 3, 6}),
    [](const auto& info) { return std::string(info.param.Name); });

// --- structural cases on a tree of page numbers ------------------------------------------

class PageTree : public ::testing::Test {
protected:
    // Pages default to 250 bytes. `tree` is declared after `pm` and `keyRef`, which it is built
    // on, and it gets its root before any test runs.
    explicit PageTree(int32_t pageSize = 250) : store(pageSize), pm(pageSize, 40, &store), tree(pm, keyRef) {
        tree.CreateRoot(S1);
    }
    // The key is the 4 raw bytes of `n` in host order. Every entry carries the same 2-byte value
    // {1, 0}.
    static void key(int32_t n, uint8_t* k) { std::memcpy(k, &n, 4); }
    void insert(int32_t n) {
        uint8_t k[4], v[2] = {1, 0};
        key(n, k);
        tree.Insert(S1, k, v);
    }
    // Returns `Delete`'s result, which a test below expects to be false for a key that was never
    // inserted.
    bool remove(int32_t n) {
        uint8_t k[4], v[2] = {1, 0};
        key(n, k);
        return tree.Delete(S1, k, v);
    }
    // Collects the keys in order, starting from `First` and following `Next` across leaves. An
    // empty tree gives an empty vector.
    std::vector<int32_t> walk() {
        std::vector<int32_t> out;
        TZDBKeyPath p;
        if (!tree.First(S1, p)) return out;
        do {
            uint8_t k[4];
            tree.GetEntry(S1, p, k, nullptr);
            int32_t n;
            std::memcpy(&n, k, 4);
            out.push_back(n);
        } while (tree.Next(S1, p));
        return out;
    }
    // Wraps the page that `ref` holds, so the reference must stay held while the view is used.
    TZDBBTreePage view(TZDBPageRef& ref) { return TZDBBTreePage(ref.Get(), keyRef); }

    zdbtest::MemoryPageStore store;
    TZDBPageManager pm;
    TZDBPageKeyRef keyRef;
    TZDBBTree tree;
};

TEST_F(PageTree, RootSplitKeepsRootPageAndLeftHalfIsCountDivTwo) {
    // 250-byte pages: 192 bytes of 6-byte entries, 32 to a page.
    const int32_t root = tree.RootPageNo;
    EXPECT_TRUE(tree.IsEmpty(S1));
    TZDBKeyPath p;
    EXPECT_FALSE(tree.First(S1, p));
    // The 33rd entry overflows a full leaf. The split leaves 33/2 = 16 entries on the left and 17
    // on the right, while the root page becomes an interior node with two children.
    for (int32_t i = 0; i < 33; ++i)
        insert(i * 10);
    EXPECT_EQ(root, tree.RootPageNo);
    TZDBPageRef r = tree.LoadPage(S1, root);
    TZDBBTreePage rp = view(r);
    ASSERT_FALSE(rp.IsLeaf());
    ASSERT_EQ(2, rp.GetEntryCount());
    TZDBPageRef left = tree.LoadPage(S1, rp.GetChildPageNo(0)),
                right = tree.LoadPage(S1, rp.GetChildPageNo(1));
    EXPECT_EQ(16, view(left).GetEntryCount());
    EXPECT_EQ(17, view(right).GetEntryCount());
    r.Release();
    left.Release();
    right.Release();
    EXPECT_EQ(33, tree.CheckIntegrity(S1));
    // Deleting everything collapses the tree back into an empty root leaf.
    for (int32_t i = 0; i < 33; ++i)
        ASSERT_TRUE(remove(i * 10));
    // Key 5 was never inserted, so the delete reports failure.
    EXPECT_FALSE(remove(5));
    EXPECT_EQ(root, tree.RootPageNo);
    EXPECT_TRUE(tree.IsEmpty(S1));
    EXPECT_EQ(0, tree.CheckIntegrity(S1));
}

TEST_F(PageTree, PageEmptiedBetweenFullSiblingsLeavesTheTree) {
    for (int32_t i = 0; i < 64; ++i)
        insert(i * 100); // ascending: leaves of 16, the last one fuller
    // Find three neighbouring leaves and fill the outer two completely.
    TZDBKeyPath p;
    ASSERT_TRUE(tree.First(S1, p));
    int32_t leaves[3];
    leaves[0] = p.Leaf().PageNo;
    for (int i = 1; i < 3; ++i) {
        // Neighbours are reached by each leaf's next-page link, and -1 means there is none.
        TZDBPageRef ref = tree.LoadPage(S1, leaves[i - 1]);
        leaves[i] = view(ref).GetNextPageNo();
        ASSERT_NE(-1, leaves[i]);
    }
    auto keysOf = [&](int32_t pageNo) {
        std::vector<int32_t> out;
        TZDBPageRef ref = tree.LoadPage(S1, pageNo);
        TZDBBTreePage pg = view(ref);
        for (int32_t i = 0; i < pg.GetEntryCount(); ++i) {
            int32_t n;
            std::memcpy(&n, pg.EntryPtr(i), 4);
            out.push_back(n);
        }
        return out;
    };
    for (int side : {0, 2}) {
        auto k = keysOf(leaves[side]);
        // New keys go just above the leaf's first key, inside the gap of 100 before its second
        // key, so they land in that leaf. The loop re-reads the leaf until it holds 32 entries.
        for (int32_t extra = 1; int32_t(keysOf(leaves[side]).size()) < 32; ++extra)
            insert(k.front() + extra);
    }
    ASSERT_EQ(32u, keysOf(leaves[0]).size());
    ASSERT_EQ(32u, keysOf(leaves[2]).size());
    std::vector<int32_t> all = walk();
    auto middle = keysOf(leaves[1]);
    // Both neighbours are full, so the emptied middle leaf cannot merge into either. After every
    // removal, the count and the walk must still match.
    for (int32_t n : middle) {
        ASSERT_TRUE(remove(n));
        all.erase(std::find(all.begin(), all.end(), n));
        ASSERT_EQ(int64_t(all.size()), tree.CheckIntegrity(S1));
        ASSERT_EQ(all, walk());
    }
}

TEST_F(PageTree, DamagedPagesRaiseInsteadOfReadingOutside) {
    for (int32_t i = 0; i < 100; ++i)
        insert(i);
    TZDBKeyPath p;
    ASSERT_TRUE(tree.First(S1, p));
    const int32_t leaf = p.Leaf().PageNo;
    {
        TZDBPageRef ref = tree.LoadPage(S1, leaf);
        // A count of 5000 is far more than a 250-byte page can hold, so reading that many entries
        // would run past the page. Both the check and the walk must raise code 20028 instead.
        view(ref).SetEntryCount(5000);
        ref->Modified = true;
    }
    EXPECT_EQ(20028, codeOf([&] { tree.CheckIntegrity(S1); }));
    EXPECT_EQ(20028, codeOf([&] { walk(); }));
    {
        // Sets a count that fits the page again, so the next case fails on the cycle and not on
        // the count.
        TZDBPageRef ref = pm.GetPageRef(S1, leaf, true, ptTableIndex);
        TZDBBTreePage(ref.Get(), keyRef).SetEntryCount(10);
    }
    // A node whose child is the root: a cycle.
    {
        TZDBPageRef ref = tree.LoadPage(S1, tree.RootPageNo);
        TZDBBTreePage pg = view(ref);
        ASSERT_FALSE(pg.IsLeaf());
        // Child 1 of the root now points back to the root.
        pg.SetChildPageNo(1, tree.RootPageNo);
        ref->Modified = true;
    }
    EXPECT_EQ(20032, codeOf([&] { tree.CheckIntegrity(S1); }));
    EXPECT_EQ(20032, codeOf([&] {
                  for (int32_t i = 0; i < 100; ++i)
                      insert(i);
              }));
}

// Equal keys ordered by their values across two leaves: two entries swapped over the leaf
// boundary keep each page in order and within its separators, yet one of them can no longer
// be found. The check compares the entries on either side of every leaf boundary.
TEST_F(PageTree, EntriesOutOfOrderAcrossALeafBoundaryFailTheCheck) {
    // Every entry has key 7 and a value byte from 1 to 100, so the entries are ordered by value
    // alone, and that order spans several leaves.
    auto entry = [&](uint8_t v, uint8_t* k, uint8_t* val) {
        key(7, k);
        val[0] = v;
        val[1] = 0;
    };
    for (int v = 1; v <= 100; ++v) {
        uint8_t k[4], val[2];
        entry(uint8_t(v), k, val);
        tree.Insert(S1, k, val);
    }
    ASSERT_EQ(100, tree.CheckIntegrity(S1));
    TZDBKeyPath p;
    ASSERT_TRUE(tree.First(S1, p));
    {
        TZDBPageRef left = tree.LoadPage(S1, p.Leaf().PageNo);
        TZDBPageRef right = tree.LoadPage(S1, view(left).GetNextPageNo());
        TZDBBTreePage l = view(left), r = view(right);
        // Swaps the value of the first leaf's last entry with that of the second leaf's first
        // entry.
        std::swap(l.ValuePtr(l.GetEntryCount() - 1)[0], r.ValuePtr(0)[0]);
        left->Modified = right->Modified = true;
    }
    int missing = 0;
    for (int v = 1; v <= 100; ++v) {
        uint8_t k[4], val[2];
        entry(uint8_t(v), k, val);
        TZDBKeyPath q;
        missing += tree.FindEntry(S1, k, val, q) ? 0 : 1;
    }
    EXPECT_GT(missing, 0);
    EXPECT_EQ(20028, codeOf([&] { tree.CheckIntegrity(S1); }));
}

TEST(KeyPath, CompareRelativeAndApproxPositions) {
    TZDBKeyPath a, b;
    a.Push(5, 1, 4);
    a.Push(9, 2, 10);
    b.Push(5, 1, 4);
    b.Push(9, 7, 10);
    EXPECT_EQ(-1, a.Compare(b));
    EXPECT_EQ(1, b.Compare(a));
    // 0.3 fits (1 + 2/10) / 4, using entry 1 of 4 at the top level and entry 2 of 10 below it.
    EXPECT_NEAR(0.3, a.GetRelativePosition(), 1e-9);
    TZDBKeyPath c;
    c.Push(5, 2, 4);
    c.Push(11, 0, 10);
    // The paths already differ at the top level (entry 1 against entry 2), so the lower levels are
    // never compared.
    EXPECT_EQ(-1, a.Compare(c)); // different leaves below different entries
    TZDBKeyPath shallow;
    shallow.Push(5, 1, 4);
    EXPECT_EQ(20051, codeOf([&] { a.Compare(shallow); }));
    int64_t n = a.GetApproxPosition(20);
    TZDBKeyPath back;
    // Converting to an approximate position with 20 and back must give the same depth and the same
    // entry numbers.
    back.SetApproxPosition(n, 20);
    ASSERT_EQ(2, back.Count);
    EXPECT_EQ(1, back.Levels[0].EntryNo);
    EXPECT_EQ(2, back.Levels[1].EntryNo);
    TZDBKeyPath full;
    // Fills every level, so one more `Push` must raise code 20032.
    for (int i = 0; i < MaxKeyPathLevels; ++i)
        full.Push(i, 0, 1);
    EXPECT_EQ(20032, codeOf([&] { full.Push(99, 0, 1); }));
}

} // namespace
