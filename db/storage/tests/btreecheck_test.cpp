// Checked builds: a change to a B-tree whose pages were damaged stops the program at once and
// names the broken invariant, where without the checks the damage is only found (or not) by a
// later read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "db/base/checks.h"
#include "db/storage/btree.h"
#include "db/storage/memoryengine.h"

using namespace zdb;

namespace {

constexpr int32_t Session = 1;

// A tree of page numbers (4-byte keys, 2-byte counters) on 4096-byte memory pages, holding the
// first Count even numbers: a root over leaves of 340 entries each, the last one fuller.
class NumberTree {
public:
    explicit NumberTree(int32_t count) : tree(pages, keyRef) {
        tree.CreateRoot(Session);
        for (int32_t n = 0; n < 2 * count; n += 2)
            Insert(n);
    }
    void Insert(int32_t n) {
        uint8_t k[4], v[2] = {1, 0};
        std::memcpy(k, &n, 4);
        tree.Insert(Session, k, v);
    }
    int32_t RootEntries() {
        TZDBPageRef ref = tree.LoadPage(Session, tree.RootPageNo);
        return TZDBBTreePage(ref.Get(), keyRef).GetEntryCount();
    }
    // Changes child i of the root in place, as damage on the disk would.
    void Damage(int32_t child, const std::function<void(TZDBBTreePage&)>& change) {
        TZDBPageRef root = tree.LoadPage(Session, tree.RootPageNo);
        const int32_t pageNo =
            child < 0 ? tree.RootPageNo : TZDBBTreePage(root.Get(), keyRef).GetChildPageNo(child);
        root.Release();
        TZDBPageRef ref = tree.LoadPage(Session, pageNo);
        TZDBBTreePage page(ref.Get(), keyRef);
        change(page);
        ref->Modified = true;
    }
    // Odd numbers into the first leaf until it splits; how many.
    int32_t SplitFirstLeaf() {
        const int32_t before = RootEntries();
        int32_t n = 1;
        for (; RootEntries() == before && n < 4000; n += 2)
            Insert(n);
        return n / 2;
    }

    TZDBMemoryPageManager pages;
    TZDBPageKeyRef keyRef;
    TZDBBTree tree;
};

void setKey(TZDBBTreePage& page, int32_t i, int32_t n) {
    std::memcpy(page.EntryPtr(i), &n, 4);
}

struct DamageCase {
    const char* Name;
    int32_t Child; // child of the root damaged (-1 the root)
    std::function<void(TZDBBTreePage&)> Change;
    const char* Message;
};

// Trees of 4 pages (checked whole after a split) and of some 70 (checked around the split).
constexpr int32_t TreeSizes[] = {1200, 16000};

TEST(BTreeChecksDeathTest, ASplitNearADamagedPageStopsACheckedBuild) {
    if (!ChecksEnabled) GTEST_SKIP() << "checks are compiled out";
    for (int32_t count : TreeSizes) {
        // The sound tree splits and stays whole.
        NumberTree sound(count);
        const int32_t before = sound.RootEntries();
        ASSERT_GE(before, 3);
        const int32_t added = sound.SplitFirstLeaf();
        EXPECT_EQ(before + 1, sound.RootEntries());
        EXPECT_EQ(count + added, sound.tree.CheckIntegrity(Session));
    }
    const DamageCase cases[] = {
        {"two keys of a leaf swapped", 0,
         [](TZDBBTreePage& p) {
             setKey(p, 10, 22);
             setKey(p, 11, 20);
         },
         "check failed: entriesInOrder\\(.*\\) \\(B-tree page [0-9]+, entry [0-9]+\\)"},
        {"a separator above keys of the child right of it", -1, [](TZDBBTreePage& p) { setKey(p, 1, 1000); },
         "check failed: withinSeparators"},
        {"a leaf link cut", 1, [](TZDBBTreePage& p) { p.SetNextPageNo(-1); },
         "check failed: prior.GetNextPageNo\\(\\) == childNo"},
    };
    for (int32_t count : TreeSizes)
        for (const DamageCase& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + " in a tree of " + std::to_string(count));
            NumberTree damaged(count);
            damaged.Damage(c.Child, c.Change);
            EXPECT_DEATH(damaged.SplitFirstLeaf(), c.Message);
        }
}

} // namespace
