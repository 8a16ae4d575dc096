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

namespace zdb {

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
    // A key of up to 4 bytes is held in its slot itself; a longer one by 32 bits of its hash,
    // its bytes in bytes_. Id is the key's number + 1 (0: a free slot).
    struct Slot {
        uint32_t Tag = 0;
        uint32_t Id = 0;
    };
    bool keysInSlots() const { return width_ > 0 && width_ <= 4; }
    uint32_t tagOf(std::string_view key) const;
    size_t home(uint32_t tag) const { return size_t((uint64_t(tag) * 0x9E3779B97F4A7C15ull) >> shift_); }
    // The slot holding the key, or the free slot where it goes.
    size_t locate(std::string_view key, uint32_t tag) const;
    std::string_view keyAt(uint32_t k) const;
    void grow();
    size_t width_ = 0;
    unsigned shift_ = 60;          // 64 less the bits of the slot count
    std::vector<Slot> slots_;      // a power of two of them, at most half taken
    std::string bytes_;            // the keys longer than 4 bytes, one after another
    std::vector<uint64_t> ends_;   // where each key ends in bytes_ (keys of differing lengths)
    std::vector<uint32_t> runs_;   // building: rows per key; then where each key's run starts
    std::vector<uint32_t> rowKey_; // building: each row's key number (UINT32_MAX none)
    std::vector<uint32_t> positions_;
    size_t keys_ = 0;
};

} // namespace zdb
