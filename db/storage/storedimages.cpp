// The page-image cache: two groups of images, each dropping its oldest when full.
#include "db/storage/storedimages.h"

#include <algorithm>

namespace zdb {

void TZDBStoredImages::Keep(int32_t pageNo, const uint8_t* image, size_t size, bool rewritten,
                            int32_t cacheLimit) {
    ZDB_CHECK_HELD(heldLock());
    auto it = images_.find(pageNo);
    // A page once written over stays in the larger group.
    if (it != images_.end()) rewritten = rewritten || it->second.Rewritten;
    const size_t group = rewritten ? 1 : 0;
    const size_t limit = MaxImages(rewritten, cacheLimit);
    if (it == images_.end() || it->second.Rewritten != rewritten) {
        // The image of the group kept longest ago makes room (stale entries are passed by).
        auto& order = order_[group];
        while (count_[group] >= limit && !order.empty()) {
            const auto [oldestNo, stamp] = order.front();
            order.pop_front();
            auto oldest = images_.find(oldestNo);
            if (oldest != images_.end() && oldest->second.Stamp == stamp) drop(oldest);
        }
        if (it == images_.end()) {
            Image fresh;
            if (!spare_.empty()) {
                fresh.Bytes = std::move(spare_.back());
                spare_.pop_back();
            }
            it = images_.emplace(pageNo, std::move(fresh)).first;
        } else {
            --count_[0]; // its entry in the small group's order goes stale below
        }
        it->second.Rewritten = rewritten;
        ++count_[group];
    }
    it->second.Bytes.assign(image, image + size);
    it->second.Stamp = ++stamp_;
    auto& order = order_[group];
    order.emplace_back(pageNo, stamp_);
    // Stale entries are dropped once they outnumber the images.
    if (order.size() > 2 * limit)
        std::erase_if(order, [this](const std::pair<int32_t, uint64_t>& e) {
            auto kept = images_.find(e.first);
            return kept == images_.end() || kept->second.Stamp != e.second;
        });
}

void TZDBStoredImages::drop(Images::iterator it) {
    constexpr size_t MaxSpareImages = 64;
    --count_[it->second.Rewritten ? 1 : 0];
    if (spare_.size() < MaxSpareImages) spare_.push_back(std::move(it->second.Bytes));
    images_.erase(it);
}

const uint8_t* TZDBStoredImages::Find(int32_t pageNo) const {
    ZDB_CHECK_HELD(heldLock());
    if (images_.empty()) return nullptr;
    auto it = images_.find(pageNo);
    return it == images_.end() ? nullptr : it->second.Bytes.data();
}

void TZDBStoredImages::ForgetPages(int64_t first, int64_t last) {
    ZDB_CHECK_HELD(heldLock());
    for (int64_t p = first; p <= last; ++p) {
        auto it = images_.find(int32_t(p));
        if (it != images_.end()) drop(it);
    }
}

void TZDBStoredImages::ForgetFrom(int32_t pageNo) {
    ZDB_CHECK_HELD(heldLock());
    if (images_.empty()) return;
    for (auto it = images_.begin(); it != images_.end();) {
        auto next = std::next(it);
        if (it->first >= pageNo) drop(it);
        it = next;
    }
    for (auto& order : order_)
        std::erase_if(order, [pageNo](const std::pair<int32_t, uint64_t>& e) { return e.first >= pageNo; });
}

void TZDBStoredImages::Clear() {
    ZDB_CHECK_HELD(heldLock());
    images_.clear();
    for (auto& order : order_)
        order.clear();
    count_ = {};
}

} // namespace zdb
