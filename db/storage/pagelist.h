#pragma once
// The sorted page list: the pages of one cache, found by page number.
//
// The page manager keeps two kinds: each session's private pages (a few, kept in ascending
// page-number order, found by binary search; commits walk them in that order) and the shared
// cache of clean pages (thousands), which hashes the page number instead (TZDBOpenHashMap) and
// keeps the order of use, least recently used first, per retention class (cacheretention.h), so
// that eviction finds its victims without a search. The list owns no page: it links them (OwnerList, the
// use-order links and the hashed index are kept in the page) and the manager frees them.
//
// Not thread-safe: the manager's callers hold the database lock.
#include <climits>
#include <cstdint>
#include <vector>

#include "db/base/openhashmap.h"
#include "db/storage/cacheretention.h"

namespace zdb {

class TZDBPage;

// Pages in ascending page-number order (binary search). A list that tracks use also keeps
// the order of use, least recently used first, for eviction. A hashed list (the shared
// cache, thousands of pages) finds a page by hashing its number and keeps no page order:
// Items and IndexOf then follow the order of insertion, changed by deletions. A page is in
// at most one list; the list keeps the page's OwnerList.
class TZDBSortedPageList {
public:
    explicit TZDBSortedPageList(bool trackUse = false, bool hashed = false)
        : trackUse_(trackUse), hashed_(hashed) {}
    TZDBSortedPageList(const TZDBSortedPageList&) = delete;
    TZDBSortedPageList& operator=(const TZDBSortedPageList&) = delete;

    // Inserts at its sorted place as the most recently used; a page number already
    // present raises 20084.
    void Add(TZDBPage* page);
    TZDBPage* Find(int32_t pageNo) const;
    int IndexOf(int32_t pageNo) const; // -1 when absent
    // Makes the page the most recently used; 20167 when it is not in the list.
    void Touch(TZDBPage* page);
    // Removes the entry (the page is not freed): 20165 on an empty list, 20166 when absent.
    void Delete(int32_t pageNo);
    // Removes the first Count entries.
    void DeleteFirst(int count);
    void Clear();
    int Count() const { return int(items_.size()); }
    TZDBPage* Items(int index) const { return items_[size_t(index)].Page; }

    // Use order (lists that track use), per retention class (taken from the page when it joins
    // and when it is touched): the least recently used page of the class, then the next newer.
    TZDBPage* FindLeastRecentlyUsed(TZDBRetentionClass c) const { return useHead_[int(c)]; }
    // The least recently used page of the first class that has one, in the order the cache lets
    // go of them (passing, leaf, path).
    TZDBPage* FindLeastRecentlyUsed() const;
    static TZDBPage* FindNewer(const TZDBPage* page);
    // Pages of the class (lists that track use).
    int32_t ClassCount(TZDBRetentionClass c) const { return useCount_[int(c)]; }

private:
    struct Item {
        int32_t Key;
        TZDBPage* Page;
    };
    size_t lowerBound(int32_t pageNo) const;
    void unlinkUse(TZDBPage* page);
    void linkUseTail(TZDBPage* page);
    // Lists that track use: the pages of the use orders are the pages of the list.
    bool useCountsMatch() const;

    std::vector<Item> items_;
    bool trackUse_;
    bool hashed_;
    // Hashed: page number -> page, in one array, so that a look-up reads one slot; the page
    // keeps its index in items_.
    TZDBOpenHashMap<int32_t, TZDBPage*, TZDBIntHashKey<int32_t, INT32_MIN>> positions_;
    TZDBPage* useHead_[RetentionClassCount] = {};
    TZDBPage* useTail_[RetentionClassCount] = {};
    int32_t useCount_[RetentionClassCount] = {};
};

} // namespace zdb
