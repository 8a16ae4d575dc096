#pragma once
// The key table of a hash join: the scanned rows' join keys, each held once as bytes, mapped
// to the positions of the rows that hold it. TZDBAOJoin builds it once per run from its scanned
// input (Start, Add or AddNone per row, Finish) and then looks up each driving row's key
// (Find). It knows nothing of values: keys are equal exactly when their bytes are, which the
// join's key encoding makes the equality of the value comparison. One table belongs to one
// join; it is not shared between threads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/base/openhashmap.h"

namespace zdb {

// A slot of the key table: a key of up to 4 bytes is held in the slot itself; a longer one by 32
// bits of its hash, its bytes beside the table. Id is the key's number + 1 (a slot of Id 0 is
// free).
struct TZDBJoinKeySlot {
    uint32_t Tag = 0;
    uint32_t Id = 0;
    bool operator==(const TZDBJoinKeySlot&) const = default;
};
struct TZDBJoinKeySlotKey {
    static constexpr TZDBJoinKeySlot Empty{};
    static uint64_t Code(const TZDBJoinKeySlot& s) { return s.Tag; }
};

// The join keys of a join's scanned rows, each held once as bytes, hashed to the run of the
// positions of the rows that hold it (in the order the rows were added). A key is the bytes
// of its columns one after another, each in a form whose byte-equality is the equality of
// the value comparison (the join makes them so).
class TZDBJoinKeyTable {
public:
    // fixedWidth: the byte count of every key, or 0 when keys differ in length.
    void Start(size_t fixedWidth);
    // Building, in row order: the key of the next row, or none (a row no key finds).
    void Add(std::string_view key);
    void AddNone();
    // Ends building: the rows become runs, one per key.
    void Finish();
    // The positions of the rows holding the key, in the order they were added.
    std::pair<const uint32_t*, const uint32_t*> Find(std::string_view key) const;
    void Clear();

private:
    using Slot = TZDBJoinKeySlot;
    bool keysInSlots() const { return width_ > 0 && width_ <= 4; }
    uint32_t tagOf(std::string_view key) const;
    // Whether the slot holds the key of the tag.
    bool holds(const Slot& slot, std::string_view key, uint32_t tag) const {
        return slot.Tag == tag && (keysInSlots() || keyAt(slot.Id - 1) == key);
    }
    std::string_view keyAt(uint32_t k) const;
    size_t width_ = 0;
    TZDBOpenHashMap<Slot, TZDBNoValue, TZDBJoinKeySlotKey, 16> slots_;
    std::string bytes_;            // the keys longer than 4 bytes, one after another
    std::vector<uint64_t> ends_;   // where each key ends in bytes_ (keys of differing lengths)
    std::vector<uint32_t> runs_;   // building: rows per key; then where each key's run starts
    std::vector<uint32_t> rowKey_; // building: each row's key number (UINT32_MAX none)
    std::vector<uint32_t> positions_;
};

} // namespace zdb
