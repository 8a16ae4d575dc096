#pragma once
// The page-image cache of a sole writer: the exact bytes the database file holds for pages the
// disk page manager wrote last, or read and is about to change in its cache, so that the next
// commit's journal copies what it overwrites instead of reading it back from the file (a system
// call a page).
//
// Images are kept in two groups, each dropping the image kept longest ago when it is full.
// Pages written for the first time (a new record page, say) go to a small group of
// MaxStoredImages: the images serve the pages the last few commits wrote, and few enough stay
// in the processor's caches. Pages written over again (index leaves, a table's header pages,
// map pages) are the ones later commits journal once more: their images go to a larger group,
// an eighth of the shared cache's pages, so that the journal copies them rather than reading
// them back when a tree's leaves change in random order; so do the images of pages about to
// change. A page once in the larger group stays there.
//
// The cache only remembers: the manager (diskpagemanager.h) decides when an image is valid, keeps one
// only while it writes the file alone and forgets the images of every byte range it writes
// otherwise or cuts off. Not thread-safe: used under the manager's database lock, which checked
// builds check at the entry of every operation.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/base/checks.h"

namespace zdb {

class TZDBStoredImages {
public:
    // Guard: where the owning manager keeps the lock its callers hold (its Guard, which the
    // database sets after the manager is made); nullptr for a cache used on its own.
    explicit TZDBStoredImages(const TZDBOwnedMutex* const* guard = nullptr) : guard_(guard) {}

    static constexpr size_t MaxStoredImages = 64;
    // The images a group holds at most, for a shared cache of CacheLimit pages.
    static size_t MaxImages(bool rewritten, int32_t cacheLimit) {
        return rewritten ? std::max<size_t>(MaxStoredImages, size_t(std::max(cacheLimit, 0) / 8))
                         : MaxStoredImages;
    }

    bool Empty() const {
        ZDB_CHECK_HELD(heldLock());
        return images_.empty();
    }
    // The kept image of the page; nullptr when none.
    const uint8_t* Find(int32_t pageNo) const;
    // Keeps Size bytes of Image as the page's stored bytes. Rewritten: the page held something
    // the commit overwrote, or it is a map page (the larger group).
    void Keep(int32_t pageNo, const uint8_t* image, size_t size, bool rewritten, int32_t cacheLimit);
    // Forgets the images of pages First..Last.
    void ForgetPages(int64_t first, int64_t last);
    // Forgets the images of page PageNo and every page after it.
    void ForgetFrom(int32_t pageNo);
    // Forgets every image.
    void Clear();

private:
    struct Image {
        std::vector<uint8_t> Bytes;
        uint64_t Stamp = 0; // when it was kept: its entry in order_
        bool Rewritten = false;
    };
    using Images = std::unordered_map<int32_t, Image>;
    void drop(Images::iterator it);
    const TZDBOwnedMutex* heldLock() const { return guard_ ? *guard_ : nullptr; }

    const TZDBOwnedMutex* const* guard_;

    Images images_;
    // Per group, page numbers in the order their images were kept, with the stamp they were
    // kept under; an entry whose stamp no longer matches its page's image is stale and skipped
    // (forgetting an image leaves its entry behind, so that no write searches these lists).
    std::array<std::deque<std::pair<int32_t, uint64_t>>, 2> order_;
    std::array<size_t, 2> count_{}; // images kept per group
    uint64_t stamp_ = 0;
    // Buffers of forgotten images, for the next images kept (a page written is forgotten and
    // kept again at every commit).
    std::vector<std::vector<uint8_t>> spare_;
};

} // namespace zdb
