/*
 * Maps each row's join key to the rows that hold it, using an open hash map of small slots plus
 * flat arrays. Start fixes the key width. Each Add finds or inserts the key's slot, so key numbers
 * follow the order of first appearance, counts the row against its key in runs_ and records the
 * row's key number in rowKey_. Finish turns the counts into start offsets and lays the row
 * positions into positions_ grouped by key, a counting sort. Find then hashes a key and returns
 * its slice of positions_. Keys of 1 to 4 fixed bytes live in the slot's tag itself; every other
 * key is appended to bytes_, and ends_ marks key ends when widths vary.
 */
#include "db/sql/joinkeytable.h"

#include <cstring>
#include <functional>

namespace zdb {

void TZDBJoinKeyTable::Start(size_t fixedWidth) {
    // Clear resets width_ to 0, so the width is set only after clearing.
    Clear();
    width_ = fixedWidth;
}

void TZDBJoinKeyTable::Clear() {
    width_ = 0;
    slots_.Release();
    // Swapping with an empty object gives the memory back, which clear() would keep.
    std::string().swap(bytes_);
    std::vector<uint64_t>().swap(ends_);
    std::vector<uint32_t>().swap(runs_);
    std::vector<uint32_t>().swap(rowKey_);
    std::vector<uint32_t>().swap(positions_);
}

uint32_t TZDBJoinKeyTable::tagOf(std::string_view key) const {
    if (!keysInSlots()) {
        // The 64-bit hash is folded into the 32-bit tag by xoring its high half into its low half.
        const uint64_t h = std::hash<std::string_view>{}(key);
        return uint32_t(h ^ (h >> 32));
    }
    uint32_t v = 0;
    // Only width_ bytes (1 to 4) are copied into a zeroed word, so two keys get equal tags exactly
    // when their bytes are equal, and holds needs no byte comparison; the key must have at least
    // width_ bytes.
    std::memcpy(&v, key.data(), width_);
    return v;
}

std::string_view TZDBJoinKeyTable::keyAt(uint32_t k) const {
    // Fixed width: key k starts at k * width_, e.g. width 8 and k = 3 give bytes 24 to 31.
    if (width_) return std::string_view(bytes_.data() + size_t(k) * width_, width_);
    // Varying widths: key k runs from the end of key k - 1 (0 for the first key) to ends_[k].
    const size_t begin = k == 0 ? 0 : size_t(ends_[k - 1]);
    return std::string_view(bytes_.data() + begin, size_t(ends_[k]) - begin);
}

void TZDBJoinKeyTable::AddNone() {
    // The row still takes a row index, so later rows keep their positions, but Finish puts it in
    // no run and no key finds it.
    rowKey_.push_back(UINT32_MAX);
}

void TZDBJoinKeyTable::Add(std::string_view key) {
    const uint32_t tag = tagOf(key);
    const auto matches = [&](const auto& s) { return holds(s.Key, key, tag); };
    bool added = false;
    // An existing slot matches on tag and bytes; otherwise the new slot gets Id = count + 1, so
    // key numbers are dense from 0 in order of first appearance.
    const Slot& slot = slots_.ObtainIf(tag, matches, Slot{tag, uint32_t(slots_.Size() + 1)}, added).Key;
    if (added) {
        // A new key's count starts at 0 and its bytes are stored only now, after the lookup
        // compared against existing keys alone; ends_ is kept only for varying widths.
        runs_.push_back(0);
        if (!keysInSlots()) {
            bytes_.append(key);
            if (!width_) ends_.push_back(bytes_.size());
        }
    }
    const uint32_t k = slot.Id - 1;
    // During building runs_[k] counts the rows holding key k.
    ++runs_[k];
    rowKey_.push_back(k);
}

void TZDBJoinKeyTable::Finish() {
    // Each key's run starts where the runs of the keys before it end; the rows are laid into
    // their runs in row order.
    uint32_t start = 0;
    // Counts become starts: counts [2, 1, 3] become [0, 2, 3] with a total of 6.
    for (uint32_t& r : runs_) {
        const uint32_t count = r;
        r = start;
        start += count;
    }
    // A closing entry makes runs_[k + 1] the end of run k for every key, the last included.
    runs_.push_back(start);
    positions_.resize(start);
    // Each row goes to its run's next free place and that start advances, leaving runs_ at [2, 3,
    // 6, 6] in the example, each start now at its run's end.
    for (size_t i = 0; i < rowKey_.size(); ++i)
        if (rowKey_[i] != UINT32_MAX) positions_[runs_[rowKey_[i]]++] = uint32_t(i);
    // Each start moved to its run's end, which is where the next run starts.
    for (size_t k = slots_.Size(); k > 0; --k)
        runs_[k] = runs_[k - 1];
    // The shift gives [0, 2, 3, 6]: run k spans runs_[k] to runs_[k + 1].
    runs_[0] = 0;
    // Row key numbers are no longer needed once positions_ is filled and their memory is given
    // back.
    std::vector<uint32_t>().swap(rowKey_);
}

std::pair<const uint32_t*, const uint32_t*> TZDBJoinKeyTable::Find(std::string_view key) const {
    const uint32_t tag = tagOf(key);
    const auto* slot = slots_.FindIf(tag, [&](const auto& s) { return holds(s.Key, key, tag); });
    // An unknown key yields an empty range of two nulls, so a loop from begin to end visits
    // nothing.
    if (!slot) return {nullptr, nullptr};
    const uint32_t id = slot->Key.Id;
    // Id - 1 is the key number; the closing entry added in Finish makes runs_[id] its end.
    return {positions_.data() + runs_[id - 1], positions_.data() + runs_[id]};
}

} // namespace zdb
