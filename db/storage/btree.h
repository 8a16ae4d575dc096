#pragma once
// B+ trees on index pages (page type 12).
//
// Page layout (data area of a page, little-endian, unaligned):
//    0 u8  IsRoot            1 u8  IsLeaf
//    2 i32 PriorPageNo       6 i32 NextPageNo        (-1 none; neighbours on the same level)
//   10 u8  CreatedAsRoot    11 u8  ExtraRecordID (0) 12 u16 KeySize
//   14 u16 EntryCount       16 u16 ExtraHeaderSize (0)
//   18 entries: KeySize key bytes, then the value (leaf: the tree's ValueSize; node: i32 child
//      page number). Entries are sorted by (key, value).
// A node entry's key is a separator: every entry below child i-1 is <= it and every entry below
// child i is >= it (separators may lag behind deletions, never run ahead). Entry 0's key of a
// node is not used. The root keeps its page number for the life of the tree.
//
// Record-index keys: per index column a null byte (1 = NULL) and the value bytes copied from the
// memory record; a string column cut to IndexedLength bytes takes IndexedLength + 3 bytes.
// Entries of cut keys are ordered by the cut key: callers that need full values confirm a match
// against the record (TZDBBTreeRecordIndex does).
//
// Every page read is checked (header fields, entry count against the page) and a damaged page
// raises 20028 instead of being read out of bounds.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "db/base/containers.h"
#include "db/storage/keyvaluecache.h"
#include "db/storage/metadata.h"
#include "db/storage/pages.h"

namespace zdb {

constexpr int32_t BTreeHeaderSize = 18;
constexpr int32_t MaxKeyPathLevels = 32;

// Comparison types of seeks (same numbers as the scan conditions).
enum : uint8_t { bcNone = 0, bcEqual = 1, bcLess = 2, bcGreater = 3, bcLessEqual = 4, bcGreaterEqual = 5 };

struct TZDBKeyColumn {
    int32_t KeyOffset = 0;     // in the stored key
    int32_t FullKeyOffset = 0; // in the full key
    int32_t RecordOffset = 0;  // field memory offset in the record buffer
    int32_t FieldNo = -1;
    int32_t SegmentSize = 0;     // stored bytes (null byte included)
    int32_t FullSegmentSize = 0; // untruncated bytes (null byte included)
    uint8_t Truncation = 0;      // 2 for a cut string column
    uint8_t BaseType = 0;
    uint8_t Descending = 0;
    uint8_t CaseInsensitive = 0;
    bool HasNullByte = true;
};

// How the keys of one tree are laid out and compared.
class TZDBBTreeKeyRef {
public:
    virtual ~TZDBBTreeKeyRef() = default;

    int32_t KeySize = 0;
    int32_t FullKeySize = 0;
    uint16_t ValueSize = 0;
    std::vector<TZDBKeyColumn> Columns;
    // Seeks only: value bytes compared per column (-1 whole value), the number of leading
    // columns compared (-1 all).
    std::vector<int32_t> CompareLengths;
    int32_t CompareColumnCount = -1;

    virtual void SetColumnCount(int32_t count);
    int32_t GetColumnCount() const { return int32_t(Columns.size()); }
    bool HasTruncatedColumns() const { return KeySize != FullKeySize; }
    // True when one of the first count columns is cut.
    bool TruncatedWithin(int32_t count) const;

    // Order of whole stored keys (every column, whole segments): -1, 0, 1.
    int CompareStoredKeys(const uint8_t* a, const uint8_t* b) const;
    // Seek order: the first CompareColumnCount columns over CompareLengths.
    int CompareSearchKeys(const uint8_t* a, const uint8_t* b) const;
    // Full keys (BuildFullKey) over the first columnCount columns (-1 all).
    int CompareFullKeys(const uint8_t* a, const uint8_t* b, int32_t columnCount = -1) const;
    // Order of two leaf values: record IDs for 6-byte values, unsigned bytes otherwise.
    int CompareValues(const uint8_t* a, const uint8_t* b) const;
    // Entry order: stored key, then value.
    int CompareEntries(const uint8_t* keyA, const uint8_t* valueA, const uint8_t* keyB,
                       const uint8_t* valueB) const;

    // Cut columns: the full key of the record an entry value names (false when it cannot be
    // read). When set, a cut column is ordered by its prefix and, on a tie, by its whole value
    // (read from the record), so a whole value is found without scanning its prefix run.
    std::function<bool(const uint8_t* value, uint8_t* fullKey)> FullKeyOf;
    // When set (with FullKeyOf), the whole value of one field of the record an entry value
    // names, in place of its whole key: false when the record cannot be read (20170).
    std::function<bool(const uint8_t* value, int32_t fieldNo, TZDBWholeValue& whole)> WholeValueOf;
    bool ExactTies() const { return HasTruncatedColumns() && bool(FullKeyOf); }
    // An entry against a probe: stored keys, then (exact ties) full keys, then values when
    // both are given. Search compares use the seek settings; an entry naming the probe's own
    // record counts as an equal key.
    int CompareToProbe(const uint8_t* key, const uint8_t* value, const uint8_t* probeKey,
                       const uint8_t* probeValue, const uint8_t* probeFullKey, bool search) const;
    // A node separator against a probe; Undecided when a cut column ties (the separator has no
    // whole value): the child's first entry then decides.
    int CompareSeparator(const uint8_t* separator, const uint8_t* probeKey, const uint8_t* probeFullKey,
                         bool search, bool& undecided) const;
    // Stored keys over the leading columns up to the first cut one: the order every tree
    // order refines (integrity bounds).
    int32_t BoundColumns() const;
    int CompareBoundKeys(const uint8_t* a, const uint8_t* b) const {
        return compareColumns(a, b, BoundColumns(), false, false);
    }
    // Adjacent entries in tree order (exact ties resolved): -1, 0, 1.
    int CompareEntriesExact(const uint8_t* keyA, const uint8_t* valueA, const uint8_t* keyB,
                            const uint8_t* valueB) const;

    // Saves and restores the seek settings.
    struct SearchSettings {
        std::vector<int32_t> CompareLengths;
        int32_t CompareColumnCount;
    };
    SearchSettings SaveSearchSettings() const { return {CompareLengths, CompareColumnCount}; }
    void RestoreSearchSettings(const SearchSettings& s) {
        CompareLengths = s.CompareLengths;
        CompareColumnCount = s.CompareColumnCount;
    }

protected:
    // One side of a comparison: stored key, and the full key or the value to read it by.
    struct Side {
        const uint8_t* Key;
        const uint8_t* Full;
        const uint8_t* Value;
    };
    int compareColumn(int32_t i, const uint8_t* a, const uint8_t* b, bool full, bool useLengths) const;
    int compareColumns(const uint8_t* a, const uint8_t* b, int32_t count, bool full, bool useLengths) const;
    // Column by column; with FullKeyOf set a cut column that ties on its prefix is compared by
    // its whole value (Unresolved when a side has neither full key nor value).
    int compareSides(const Side& a, const Side& b, int32_t count, bool useLengths, bool* unresolved) const;
    // A cut column whose stored prefixes tie: whether the prefixes already decide (both NULL,
    // both values ending inside their prefix, or a seek comparing no more than the prefix).
    bool prefixDecides(int32_t i, const uint8_t* a, const uint8_t* b, bool useLengths) const;
    // The whole value of cut column i of a side: from its full key, else through WholeValueOf
    // (false when the side has neither).
    bool wholeValue(int32_t i, const Side& side, TZDBWholeValue& whole) const;
    int compareWhole(int32_t i, const TZDBWholeValue& a, const TZDBWholeValue& b, bool useLengths) const;
};

// Keys of a record index, built from an index definition and the table's fields.
class TZDBRecordKeyRef : public TZDBBTreeKeyRef {
public:
    // Raises 20044 without field definitions, 20043 "Cannot find index field '%s'", 20295 for a
    // BLOB column.
    void SetIndexColumns(const TZDBIndexDef& indexDef, const TZDBFieldDefs* fieldDefs);
    // The stored key of a memory record (KeySize bytes, cut columns cut).
    void BuildKey(const void* record, uint8_t* key) const;
    // The full key (FullKeySize bytes).
    void BuildFullKey(const void* record, uint8_t* key) const;
    // Two memory records in the order of their full keys over the first columnCount columns
    // (-1 all), read straight from the records.
    int CompareRecords(const void* recordA, const void* recordB, int32_t columnCount = -1) const;
    // For a prefix seek: compare lengths from the string values of a key buffer (a memory
    // record) over the first count columns; other columns compare whole.
    void SetPartialLengths(const void* keyBuffer, int32_t count);
};

// The key of a page index: the i32 page number, ascending; 2-byte counter values.
class TZDBPageKeyRef : public TZDBBTreeKeyRef {
public:
    TZDBPageKeyRef();
};

// The position of an entry as its path from the root.
class TZDBKeyPath : public TZDBKeyPathBase {
public:
    struct Level {
        int32_t PageNo = -1;
        int32_t EntryNo = 0;
        int32_t EntryCount = 0;
    };
    Level Levels[MaxKeyPathLevels];
    int32_t Count = 0;
    int32_t Current = 0;
    // Copied with the path: the record the path was found for (position caches).
    int32_t Extra1 = -1;
    int32_t Extra2 = -1;

    void Clear() {
        Count = 0;
        Current = 0;
    }
    void Assign(const TZDBKeyPath& source);
    // Raises 20032 when all levels are in use.
    void Push(int32_t pageNo, int32_t entryNo, int32_t entryCount);
    void Pop();
    bool IsEmpty() const { return Count == 0; }
    Level& Leaf() { return Levels[Count - 1]; }
    const Level& Leaf() const { return Levels[Count - 1]; }
    bool ContainsPage(int32_t pageNo) const;
    // Same depth (20051) and pages (20052) required; the first different EntryNo decides.
    int Compare(const TZDBKeyPath& other) const;
    // Fraction in [0, 1) of the entries before this position.
    double GetRelativePosition() const;
    // The levels as digits of base F + 1 (EntryNo + 1), root first; -1 when it overflows.
    int64_t GetApproxPosition(int32_t f) const;
    // Rebuilds EntryNo values from a position number (PageNo -1, EntryCount 0).
    void SetApproxPosition(int64_t number, int32_t f);
};

// A view of one B-tree page.
class TZDBBTreePage {
public:
    TZDBBTreePage(TZDBPage* page, const TZDBBTreeKeyRef& keyRef);

    TZDBPage* Page;
    const TZDBBTreeKeyRef& KeyRef;
    uint8_t* Data;
    int32_t DataSize;

    bool IsRoot() const { return Data[0] != 0; }
    void SetIsRoot(bool v) { Data[0] = v ? 1 : 0; }
    bool IsLeaf() const { return Data[1] != 0; }
    void SetIsLeaf(bool v) { Data[1] = v ? 1 : 0; }
    int32_t GetPriorPageNo() const;
    void SetPriorPageNo(int32_t n);
    int32_t GetNextPageNo() const;
    void SetNextPageNo(int32_t n);
    uint16_t GetKeySize() const;
    int32_t GetEntryCount() const;
    void SetEntryCount(int32_t n);
    int32_t HeaderSize() const;
    int32_t ValueSize() const { return IsLeaf() ? KeyRef.ValueSize : 4; }
    int32_t EntrySize() const { return KeyRef.KeySize + ValueSize(); }
    int32_t Capacity() const { return (DataSize - HeaderSize()) / EntrySize(); }
    bool CanInsert() const { return (GetEntryCount() + 1) * EntrySize() + HeaderSize() <= DataSize; }
    // Less than half of the entry area in use.
    bool IsUnderflow() const { return (DataSize - HeaderSize()) / 2 > GetEntryCount() * EntrySize(); }
    uint8_t* EntryPtr(int32_t i) { return Data + HeaderSize() + i * EntrySize(); }
    uint8_t* ValuePtr(int32_t i) { return EntryPtr(i) + KeyRef.KeySize; }
    int32_t GetChildPageNo(int32_t i);
    void SetChildPageNo(int32_t i, int32_t pageNo);

    // All header fields 0, links -1, KeySize of the tree.
    void InitPage(bool leaf);
    void InitRoot();
    void InsertAt(int32_t i, const uint8_t* key, const uint8_t* value);
    void DeleteAt(int32_t i);
    // Raises 20028 when the header or entry count does not fit this tree and page.
    void Validate() const;
};

// The operations of one tree. The owner keeps the key reference and the root page number.
class TZDBBTree {
public:
    TZDBBTree(TZDBPageManager& pageManager, TZDBBTreeKeyRef& keyRef, int32_t rootPageNo = -1)
        : PageManager(pageManager), KeyRef(keyRef), RootPageNo(rootPageNo) {}

    TZDBPageManager& PageManager;
    TZDBBTreeKeyRef& KeyRef;
    int32_t RootPageNo;
    // Table ID written into the header of every new page (-1 none).
    int32_t TableID = -1;

    // A new root page (an empty leaf); returns and keeps its number.
    int32_t CreateRoot(int32_t sessionID);
    // Makes the root an empty leaf.
    void InitRoot(int32_t sessionID);
    // Frees every page below the root, and the root unless keepRoot.
    void FreePages(int32_t sessionID, bool keepRoot);

    // FullKey (optional): the probe's full key, used when the key reference orders cut ties
    // exactly.
    void Insert(int32_t sessionID, const uint8_t* key, const uint8_t* value,
                const uint8_t* fullKey = nullptr);
    // False when no entry has this key and value.
    bool Delete(int32_t sessionID, const uint8_t* key, const uint8_t* value,
                const uint8_t* fullKey = nullptr);
    // The path of the entry with this key and value.
    bool FindEntry(int32_t sessionID, const uint8_t* key, const uint8_t* value, TZDBKeyPath& path,
                   const uint8_t* fullKey = nullptr);
    bool First(int32_t sessionID, TZDBKeyPath& path);
    bool Last(int32_t sessionID, TZDBKeyPath& path);
    // One entry on in key order; false at the end (the path then stays where it was).
    bool Next(int32_t sessionID, TZDBKeyPath& path);
    bool Prior(int32_t sessionID, TZDBKeyPath& path);
    // Visits at most limit leaf entries in key order (backwards unless forward), starting at
    // the path's entry, each leaf page loaded once. Visit returns true to stop: the result is
    // then true and the path names that entry. False when the limit or the end comes first.
    bool VisitEntries(int32_t sessionID, TZDBKeyPath& path, bool forward, int32_t limit,
                      const std::function<bool(const uint8_t* key, const uint8_t* value)>& visit);
    // The first (forward) or last (backward) entry meeting "entry <condition> key" in the seek
    // order of the key reference.
    bool Seek(int32_t sessionID, bool forward, TZDBKeyPath& path, uint8_t condition, const uint8_t* key,
              const uint8_t* fullKey = nullptr);
    // Key and value of the leaf entry at the path (either may be nullptr). An empty path raises
    // 20068, a path outside the page 20028.
    void GetEntry(int32_t sessionID, const TZDBKeyPath& path, uint8_t* key, uint8_t* value);
    void SetEntryValue(int32_t sessionID, const TZDBKeyPath& path, const uint8_t* value);
    bool IsEmpty(int32_t sessionID);

    // Walks the whole tree: entry order on every page and across every two neighbouring leaves,
    // separators against the entries below them, links on every level, one depth for all
    // leaves, no empty page but the root.
    // Raises 20028-20034 / 20194 on the first violation; returns the number of leaf entries.
    int64_t CheckIntegrity(int32_t sessionID);
    // Leaf entries through the leaf chain.
    int64_t CountEntries(int32_t sessionID);

    TZDBPageRef LoadPage(int32_t sessionID, int32_t pageNo);
    // Raises the index integrity error (20028 and kin) for a page and entry.
    [[noreturn]] static void Damaged(int code, int32_t pageNo, int32_t entryNo);

private:
    enum class Mode { Entry, LowerBound, UpperBound, First, Last };
    // Separators that tie with a target (a cut column equal on its prefix, or an equal key
    // whose record IDs decide) say nothing of where in their run the target lies. A run of at
    // most MaxTiedSeparators is passed by descending to its leftmost child and walking at
    // most MaxTieLeaves leaves along the leaf chain; a longer run, or a longer walk (the
    // descent then starts again, exact), bisects the run by the first entry below each child.
    static constexpr int32_t MaxTiedSeparators = 2;
    static constexpr int32_t MaxTieLeaves = 4;
    // Descends to the leaf; path levels hold the child positions and, at the leaf, the
    // position found (may equal the entry count). Returns whether an exact entry was found
    // (Mode::Entry). Its steps, per level: the page read; a node searched for the child to go
    // down to (childPosition), a leaf for the target's position (leafPosition); the level kept
    // in the path; after a short run of tied separators, the walk along the leaf chain
    // (walkLeaves).
    bool descend(int32_t sessionID, Mode mode, const uint8_t* key, const uint8_t* value,
                 const uint8_t* fullKey, TZDBKeyPath& path, bool exact = false);
    struct Probe;
    // A leaf entry is "before" the target: the position sought is the first entry that is not.
    bool entryBefore(const Probe& probe, TZDBBTreePage& p, int32_t i);
    int32_t leafPosition(const Probe& probe, TZDBBTreePage& p);
    // The entry at pos is the target itself (Mode::Entry).
    bool isEntry(const Probe& probe, TZDBBTreePage& p, int32_t pos);
    // From the end of the leaf the path names, along the leaf chain (at most MaxTieLeaves
    // leaves, then the descent again, exact).
    bool walkLeaves(int32_t sessionID, const Probe& probe, TZDBKeyPath& path);
    // Separators against the target: Before (the child's subtree starts at or before it), Tie
    // (a cut column ties, whose whole value the separator lacks, or an equal key whose record
    // ID decides), After.
    enum class Order { Before, Tie, After };
    Order separatorOrder(const Probe& probe, TZDBBTreePage& p, int32_t i);
    // The child of a node to go down to (depth: the node's level); sets Walk when it is the
    // leftmost child of a short run of ties.
    int32_t childPosition(int32_t sessionID, const Probe& probe, TZDBBTreePage& p, int32_t depth, bool exact,
                          bool& walk);
    // A long run of ties [lo, hi) bisected by the first entry below each child.
    int32_t bisectTies(int32_t sessionID, const Probe& probe, TZDBBTreePage& p, int32_t lo, int32_t hi,
                       int32_t depth);
    // Next and Prior: the deepest level that can move one entry in the direction moves, and
    // the levels below it go to the first (forward) or last entry of their pages.
    bool stepEntry(int32_t sessionID, TZDBKeyPath& path, bool forward);
    void firstEntryBelow(int32_t sessionID, int32_t pageNo, uint8_t* key, uint8_t* value, int depth);
    // Path at a bound position (position may be past a leaf's end): moves to a real entry.
    bool settle(int32_t sessionID, TZDBKeyPath& path);
    void insertIntoLevel(int32_t sessionID, TZDBKeyPath& path, int32_t level, const uint8_t* key,
                         const uint8_t* value);
    void rebalance(int32_t sessionID, TZDBKeyPath& path, int32_t level);
    void removeChildEntry(int32_t sessionID, TZDBKeyPath& path, int32_t parentLevel);
    // Whether the root changed (took its only child's entries, or became an empty leaf).
    bool collapseRoot(int32_t sessionID);
    void freePage(int32_t sessionID, int32_t pageNo);
    TZDBPageRef newPage(int32_t sessionID);
    int64_t checkPage(int32_t sessionID, int32_t pageNo, TZDBKeyPath& path, const uint8_t* lo,
                      const uint8_t* hi, int32_t& leafDepth, std::vector<std::vector<int32_t>>& levels);

    // --- checked builds (ZDB_CHECK): the tree's invariants after every change ---
    // Pages whose entries moved (split, merge, the root grown or collapsed) or whose children
    // changed, in the Insert or Delete running; Height counts the levels above the leaves (-1:
    // the root, whose height the check finds).
    struct Reshaped {
        int32_t PageNo;
        int32_t Height;
    };
    std::vector<Reshaped> reshaped_;
    // A tree of at most this many pages is checked whole after a split or merge; a larger one
    // around the pages reshaped.
    static constexpr int32_t WholeCheckPages = 32;
    void reshaped(int32_t pageNo, int32_t height);
    // Entry i of a before entry j of b, stored keys alone (no record is read).
    bool entriesInOrder(TZDBBTreePage& a, int32_t i, TZDBBTreePage& b, int32_t j);
    // A page after a change: its header fields, root flag, leaf flag for its height (-1 not
    // known), entry count, and the entries [from, to) in order with their neighbours.
    void verifyPage(TZDBBTreePage& p, int32_t height, int32_t from, int32_t to);
    // Child i of a node within the separators around it: every entry (Whole), else its ends.
    void verifyChild(TZDBBTreePage& node, int32_t i, TZDBBTreePage& child, bool whole);
    // The neighbours on the page's level link back to it.
    void verifyLinks(int32_t sessionID, TZDBBTreePage& page);
    // A node and its children: the node whole; each child a page of the level below, linked to
    // its siblings, its keys in order with theirs and within the node's separators; a reshaped
    // child (every child when Whole) checked whole. Children lists the children's numbers.
    void verifyNode(int32_t sessionID, int32_t pageNo, int32_t height, bool whole,
                    std::vector<int32_t>* children);
    int32_t treeHeight(int32_t sessionID);
    // Whether the tree has at most Limit pages (node pages read level by level, each level's
    // pages counted by the entries of the level above, until the count passes the limit).
    bool treeWithin(int32_t sessionID, int32_t limit);
    // After an Insert or Delete that reshaped pages: the whole tree while it is small, else each
    // reshaped node with its children; then forgets the reshaped pages.
    void verifyShape(int32_t sessionID);
};

} // namespace zdb
