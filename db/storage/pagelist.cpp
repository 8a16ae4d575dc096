// The sorted page list: binary search or the page-number hash, and the use order.
#include "db/storage/pagelist.h"

#include <algorithm>

#include "db/base/checks.h"
#include "db/base/errors.h"
#include "db/storage/pages.h"

namespace zdb {

// Position of the first entry whose key is not below PageNo, so an insert there keeps ascending
// order. For example, with keys 3, 7 and 9, PageNo 8 gives 2. It is used only by unhashed lists.
size_t TZDBSortedPageList::lowerBound(int32_t pageNo) const {
    return size_t(std::lower_bound(items_.begin(), items_.end(), pageNo,
                                   [](const Item& it, int32_t key) { return it.Key < key; }) -
                  items_.begin());
}

void TZDBSortedPageList::Add(TZDBPage* page) {
    // The exception is built only when a duplicate turns up, on either path.
    auto duplicate = [&] {
        return EZDBException::CreateFmt(20084, "TSortedPageList.Add - element already exists, key = %d",
                                        {page->PageNo});
    };
    // A page is in at most one list.
    ZDB_CHECK(page->OwnerList == nullptr);
    // Hashed: the hash insert rejects a duplicate before anything is appended, so items_ and
    // positions_ stay in step. The page's listIndex_ records its slot for IndexOf and Delete.
    if (hashed_) {
        if (!positions_.Insert(page->PageNo, page)) throw duplicate();
        page->listIndex_ = uint32_t(items_.size());
        items_.push_back(Item{page->PageNo, page});
    } else {
        size_t i = lowerBound(page->PageNo);
        if (i < items_.size() && items_[i].Key == page->PageNo) throw duplicate();
        items_.insert(items_.begin() + std::ptrdiff_t(i), Item{page->PageNo, page});
    }
    page->OwnerList = this;
    // The page joins its class's use order at the tail, as the most recently used.
    if (trackUse_) linkUseTail(page);
    ZDB_CHECK(useCountsMatch());
}

TZDBPage* TZDBSortedPageList::Find(int32_t pageNo) const {
    if (hashed_) {
        TZDBPage* const* found = positions_.Find(pageNo);
        return found ? *found : nullptr;
    }
    const int i = IndexOf(pageNo);
    return i >= 0 ? items_[size_t(i)].Page : nullptr;
}

int TZDBSortedPageList::IndexOf(int32_t pageNo) const {
    if (hashed_) {
        TZDBPage* const* found = positions_.Find(pageNo);
        // A hashed list answers with the page's slot in items_, which follows insertion order, not
        // a sorted rank.
        return found ? int((*found)->listIndex_) : -1;
    }
    size_t i = lowerBound(pageNo);
    return i < items_.size() && items_[i].Key == pageNo ? int(i) : -1;
}

void TZDBSortedPageList::Touch(TZDBPage* page) {
    // The list must hold this very object under its number, not only be named by its OwnerList.
    if (!page || page->OwnerList != this || Find(page->PageNo) != page)
        throw EZDBException(20167, "Page not found");
    if (trackUse_) {
        // linkUseTail takes the retention class afresh, so a touched page may move to another
        // class's order.
        unlinkUse(page);
        linkUseTail(page);
    }
}

void TZDBSortedPageList::Delete(int32_t pageNo) {
    if (items_.empty()) throw EZDBException(20165, "TSortedPageList.Delete - no elements in array!");
    const int found = IndexOf(pageNo);
    if (found < 0)
        throw EZDBException::CreateFmt(20166,
                                       "TSortedPageList.Delete - element not found, key = %d, itemCount = %d",
                                       {pageNo, int(items_.size())});
    const size_t i = size_t(found);
    TZDBPage* page = items_[i].Page;
    ZDB_CHECK(page->OwnerList == this);
    // The entry is removed by swap-and-pop, which changes the order of items_. The moved entry's
    // listIndex_ is set to its new slot. When the deleted entry is the last one, nothing moves.
    if (hashed_) {
        // The last entry takes the place of the deleted one.
        positions_.Erase(pageNo);
        if (i + 1 != items_.size()) {
            items_[i] = items_.back();
            items_[i].Page->listIndex_ = uint32_t(i);
        }
        items_.pop_back();
    } else {
        items_.erase(items_.begin() + std::ptrdiff_t(i));
    }
    if (trackUse_) unlinkUse(page);
    page->OwnerList = nullptr;
    ZDB_CHECK(useCountsMatch());
}

bool TZDBSortedPageList::useCountsMatch() const {
    if (!trackUse_) return true;
    int64_t sum = 0;
    for (int32_t n : useCount_)
        sum += n;
    return sum == int64_t(items_.size());
}

void TZDBSortedPageList::DeleteFirst(int count) {
    // A negative count removes nothing; a count above Count() removes every entry.
    count = std::clamp(count, 0, Count());
    for (int i = 0; i < count; ++i) {
        TZDBPage* page = items_[size_t(i)].Page;
        if (trackUse_) unlinkUse(page);
        if (page->OwnerList == this) page->OwnerList = nullptr;
        if (hashed_) positions_.Erase(page->PageNo);
    }
    items_.erase(items_.begin(), items_.begin() + count);
    // Each page left behind shifts down by the number removed. For example, deleting the first 2
    // of 5 moves slot 4 to slot 2.
    if (hashed_)
        for (size_t i = 0; i < items_.size(); ++i)
            items_[i].Page->listIndex_ = uint32_t(i);
    if (items_.empty()) items_.shrink_to_fit();
}

void TZDBSortedPageList::Clear() {
    DeleteFirst(Count());
}

void TZDBSortedPageList::unlinkUse(TZDBPage* page) {
    // This uses the class saved at link time, since the page's current class may differ. When the
    // page is at an end of its order, the head or tail of that class moves.
    const int c = page->useClass_;
    (page->usePrev_ ? page->usePrev_->useNext_ : useHead_[c]) = page->useNext_;
    (page->useNext_ ? page->useNext_->usePrev_ : useTail_[c]) = page->usePrev_;
    page->usePrev_ = page->useNext_ = nullptr;
    --useCount_[c];
}

void TZDBSortedPageList::linkUseTail(TZDBPage* page) {
    const int c = int(RetentionClassOf(*page));
    page->useClass_ = uint8_t(c);
    page->usePrev_ = useTail_[c];
    page->useNext_ = nullptr;
    (useTail_[c] ? useTail_[c]->useNext_ : useHead_[c]) = page;
    useTail_[c] = page;
    ++useCount_[c];
}

TZDBPage* TZDBSortedPageList::FindLeastRecentlyUsed() const {
    // Scanned pages go first; after that, the lowest class index that has any page.
    if (TZDBPage* head = useHead_[int(TZDBRetentionClass::Scanned)]) return head;
    for (TZDBPage* head : useHead_)
        if (head) return head;
    return nullptr;
}

// The next newer page of the same class, or null at the tail.
TZDBPage* TZDBSortedPageList::FindNewer(const TZDBPage* page) {
    return page->useNext_;
}

} // namespace zdb
