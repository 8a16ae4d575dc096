#pragma once
// Page indexes: B-trees of a disk table's own pages (key: i32 page number, ascending) with a
// 16-bit counter per page. The record page index counts the records on each record page and
// serves physical record numbers (page-number order); the BLOB page index counts the bytes
// taken on each BLOB page and finds a page with room.
#include <cstdint>

#include "db/storage/btree.h"

namespace zdb {

// Where a walk over the listed pages stands: the page it reached, that page's entry, and what
// tells whether the index may have changed since (its root, its entry changes, the page
// manager's change epoch, and the leaf's version, which another process's change of the leaf
// moves on).
struct TZDBPageIndexMark {
    int32_t SessionID = -1, PageNo = -1, LeafPageNo = -1, EntryNo = -1, RootPageNo = -1;
    uint32_t LeafVersion = 0;
    uint64_t EntryChanges = 0, ChangeEpoch = 0;
};

class TZDBBTreePageIndex {
public:
    explicit TZDBBTreePageIndex(TZDBPageManager& pageManager);
    virtual ~TZDBBTreePageIndex() = default;
    TZDBBTreePageIndex(const TZDBBTreePageIndex&) = delete;
    TZDBBTreePageIndex& operator=(const TZDBBTreePageIndex&) = delete;

    int32_t RootPageNo = -1;
    int32_t TableID = -1; // written into new index pages

    void SetRootPageNo(int32_t pageNo) {
        RootPageNo = pageNo;
        ++entryChanges_;
    }
    // Whether a page whose counter is Counter takes Amount more.
    bool HasRoom(int32_t counter, int32_t amount) const { return counter <= MostWithRoom(amount); }
    // The highest counter of a page that still takes Amount more.
    virtual int32_t MostWithRoom(int32_t amount) const = 0;

    void CreateIndex(int32_t sessionID);
    void DropIndex(int32_t sessionID);
    void EmptyIndex(int32_t sessionID);

    // Paths over the listed pages (20115/20116 without root; 20099/20101 for an empty path).
    bool First(int32_t sessionID, TZDBKeyPath& path);
    bool Last(int32_t sessionID, TZDBKeyPath& path);
    bool Next(int32_t sessionID, TZDBKeyPath& path);
    bool Prior(int32_t sessionID, TZDBKeyPath& path);
    // Exact seek (20117 without root).
    bool FindPage(int32_t sessionID, int32_t pageNo, TZDBKeyPath& path);
    int32_t GetCounter(int32_t sessionID, const TZDBKeyPath& path);
    void SetCounter(int32_t sessionID, const TZDBKeyPath& path, int32_t value);
    int32_t GetPageNo(int32_t sessionID, const TZDBKeyPath& path);
    // The mark of the entry path names, for the session.
    void SetMark(int32_t sessionID, const TZDBKeyPath& path, TZDBPageIndexMark& mark);
    // The listed page after the marked one, read from the marked leaf alone, and the mark moved
    // on to it. False, the mark left as it is, unless nothing changed the index since the mark
    // was set (but counters), the leaf lists the marked page at the marked entry and holds an
    // entry after it: the caller then searches.
    bool NextAfterMark(int32_t sessionID, TZDBPageIndexMark& mark, int32_t& next);
    // The listed page's counter; -1 when the page is not listed.
    int32_t CounterOf(int32_t sessionID, int32_t pageNo);

    // From the last entry backwards, then from the first forwards, each over at most the
    // entries of one leaf page: the first page with room for Amount. Found (optional) takes
    // the path of its entry, for AddToCounter while the index has not changed since.
    bool FindPageWithRoom(int32_t sessionID, int32_t amount, int32_t& pageNo, TZDBKeyPath* found = nullptr);
    // Adds to a listed page's counter (20106 when it has no room) or lists the page. Path
    // (optional): where FindPageWithRoom found the page, which spares the search for it.
    void AddToCounter(int32_t sessionID, int32_t pageNo, int32_t amount, const TZDBKeyPath* path = nullptr);
    // NewValue < 0: counter - Amount (20112 when that would go below 0); else NewValue. A
    // counter reaching 0 removes the page.
    void SubtractFromCounter(int32_t sessionID, int32_t pageNo, int32_t amount, int32_t newValue);

    int64_t CheckIntegrity(int32_t sessionID);
    TZDBPageKeyRef& KeyRef() { return keyRef_; }

protected:
    TZDBBTree tree();
    void needRoot(int code) const;
    void readPath(int32_t sessionID, const TZDBKeyPath& path, int32_t& pageNo, int32_t& counter, int code);
    // The entries of the path's leaf from its position to the leaf's start (or end, forward),
    // read in place: the first whose counter is at most Most; the path then names it.
    bool leafEntryAtMost(int32_t sessionID, TZDBKeyPath& path, bool forward, int32_t most, int32_t& pageNo);

    TZDBPageManager& pageManager_;
    TZDBPageKeyRef keyRef_;
    uint64_t entryChanges_ = 0; // entries added or removed, roots set (by any session)
};

class TZDBBTreeRecordPageIndex : public TZDBBTreePageIndex {
public:
    using TZDBBTreePageIndex::TZDBBTreePageIndex;
    int32_t RecordsPerPage = 0;

    // Counter < RecordsPerPage for one record; never more records than a page holds.
    int32_t MostWithRoom(int32_t amount) const override { return RecordsPerPage - (amount < 1 ? 1 : amount); }
    bool FindPageWithRoom(int32_t sessionID, int32_t& pageNo, TZDBKeyPath* found = nullptr) {
        return TZDBBTreePageIndex::FindPageWithRoom(sessionID, 1, pageNo, found);
    }
    void IncRecordCount(int32_t sessionID, int32_t pageNo, int32_t n, const TZDBKeyPath* path = nullptr) {
        AddToCounter(sessionID, pageNo, n, path);
    }
    void DecRecordCount(int32_t sessionID, int32_t pageNo, int32_t newCount) {
        SubtractFromCounter(sessionID, pageNo, 1, newCount);
    }
    bool FirstPage(int32_t sessionID, int32_t& pageNo);
    bool LastPage(int32_t sessionID, int32_t& pageNo);
    // The listed page after / before PageNo (20104 / 20105 when PageNo is not listed).
    bool NextPage(int32_t sessionID, int32_t pageNo, int32_t& next);
    bool PriorPage(int32_t sessionID, int32_t pageNo, int32_t& prior);
    // 20113 past the last record (or for RecNo < 1).
    void GetPageByRecNo(int32_t sessionID, int64_t recNo, int32_t& pageNo, int32_t& recNoInPage);
    // 20114 when the page is not listed.
    int64_t GetRecNoOfPage(int32_t sessionID, int32_t pageNo, int32_t recNoInPage);
    int64_t GetRecordCount(int32_t sessionID);
    // 20292 when the counters do not add up to Expected.
    void CheckRecordCount(int32_t sessionID, int64_t expected);
};

class TZDBBTreeBlobPageIndex : public TZDBBTreePageIndex {
public:
    using TZDBBTreePageIndex::TZDBBTreePageIndex;
    // A BLOB page holds DataSize - 2 bytes of blocks: counter + amount < DataSize - 2.
    int32_t MostWithRoom(int32_t amount) const override { return pageManager_.PageDataSize - 3 - amount; }
    void AddUsedSpace(int32_t sessionID, int32_t pageNo, int32_t n) { AddToCounter(sessionID, pageNo, n); }
    void SubtractUsedSpace(int32_t sessionID, int32_t pageNo, int32_t n) {
        SubtractFromCounter(sessionID, pageNo, n, -1);
    }
    // -1 when the page is not listed.
    int32_t GetUsedSpace(int32_t sessionID, int32_t pageNo) { return CounterOf(sessionID, pageNo); }
};

} // namespace zdb
