/*
 * Packs operator rows into bump-allocated blocks and, in distinct mode, filters each new row
 * against the kept ones in up to three stages. The stages are an open-addressed table of
 * byte-exact hashes, a bucket per integer key value, and an ordered set using the engine's value
 * comparison. push_back writes the row first and then asks keepIfNew, so every stage compares
 * packed bytes in place. A rejected row is popped, and its bytes are reclaimed when no new block
 * was started. KeepDistinct, Rewind and Clear reset the distinct state together, and because
 * written rows never move, the sets and tables hold bare pointers into the blocks.
 */
#include "db/sql/rowstore.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#include "db/base/datatypes.h"
#include "db/sql/packedrow.h"

namespace zdb {

using namespace packedrow;

namespace {

// Doubling stops at this size; a single row larger than it still gets a block of its own size (see
// the max below).
constexpr size_t kRowBlockBytes = size_t(1) << 20;

uint64_t mixHash(uint64_t h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
}

} // namespace

// Rounds every request up to 8 so the next row starts 8-aligned. Example: a first row of 100 bytes
// takes 104 bytes of a fresh 4096-byte block; later blocks are 8192, 16384 and so on up to 1 MiB.
std::byte* TZDBRowStore::allocate(size_t bytes) {
    bytes = alignUp(bytes, 8);
    // The old block's unused tail is abandoned, so a row never spans two blocks.
    if (capacity_ - used_ < bytes) {
        // Blocks grow from 4 KiB (most results are a few rows) to 1 MiB, uninitialised.
        const size_t next = blocks_.empty() ? size_t(4096) : std::min(capacity_ * 2, kRowBlockBytes);
        const size_t size = std::max(bytes, next);
        blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
        used_ = 0;
        capacity_ = size;
    }
    std::byte* p = blocks_.back().get() + used_;
    used_ += bytes;
    return p;
}

// Builds the mask over column numbers; negative column numbers stay in distinctColumns_ but get no
// mask entry. Example: columns {2, 0} give the mask {1, 0, 1}.
void TZDBRowStore::KeepDistinct(bool on, const std::vector<int32_t>& columns) {
    seen_.clear();
    resetKeyed();
    exact_.clear();
    exactCount_ = 0;
    distinct_ = on;
    hashing_ = true;
    exactHits_ = 0;
    distinctColumns_ = columns;
    distinctMask_.clear();
    for (int32_t c : columns)
        if (c >= 0) {
            if (size_t(c) >= distinctMask_.size()) distinctMask_.resize(size_t(c) + 1);
            distinctMask_[size_t(c)] = 1;
        }
    // Turning distinct off only clears the state; the rows held stay as they are.
    if (!on) return;
    // Rows already held are filtered again in their order, so the earliest of equal rows survives.
    std::vector<const std::byte*> kept;
    for (const std::byte* row : rows_)
        if (keepIfNew(row)) kept.push_back(row);
    rows_ = std::move(kept);
}

// Every column up to the last distinct one must be decoded to find the offsets, but only masked
// columns are mixed in: their head (type, null, size), then a hash of their bytes. Because the
// type is hashed, equal values stored in different types differ here and are left to the later
// stages.
uint64_t TZDBRowStore::hashDistinct(const std::byte* row) const {
    const uint32_t count = packedCount(row);
    uint64_t h = count;
    size_t at = 4;
    PackedValue v;
    for (uint32_t c = 0; c < count && c < distinctMask_.size(); ++c) {
        at = decodePacked(row, at, v);
        if (!distinctMask_[c]) continue;
        h = mixHash(h, uint64_t(v.type) | uint64_t(v.null) << 8 | uint64_t(uint32_t(v.size)) << 16);
        if (v.size > 0)
            h = mixHash(h, std::hash<std::string_view>{}(std::string_view(
                               reinterpret_cast<const char*>(row + v.dataAt), size_t(v.size))));
    }
    return h;
}

bool TZDBRowStore::sameDistinctBytes(const std::byte* x, const std::byte* y) const {
    const uint32_t count = packedCount(x);
    // Rows of different widths are never byte-equal; both rows are decoded in step because their
    // layouts may differ.
    if (packedCount(y) != count) return false;
    size_t atX = 4, atY = 4;
    PackedValue a, b;
    for (uint32_t c = 0; c < count && c < distinctMask_.size(); ++c) {
        atX = decodePacked(x, atX, a);
        atY = decodePacked(y, atY, b);
        if (!distinctMask_[c]) continue;
        if (a.type != b.type || a.null != b.null || a.size != b.size) return false;
        if (a.size > 0 && std::memcmp(x + a.dataAt, y + b.dataAt, size_t(a.size)) != 0) return false;
    }
    return true;
}

void TZDBRowStore::listExact(uint64_t hash, const std::byte* row) {
    // Keeps the load at most one half, so probing always reaches an empty slot. Example: at 16
    // slots the 8th row fits ((7+1)*2 = 16), and the 9th doubles the table to 32. Sizes stay
    // powers of two, so the mask works.
    if ((exactCount_ + 1) * 2 > exact_.size()) {
        std::vector<ExactEntry> old = std::move(exact_);
        exact_.assign(std::max<size_t>(16, old.size() * 2), ExactEntry{});
        // Reset because the re-inserting calls below count the entries again.
        exactCount_ = 0;
        for (const ExactEntry& e : old)
            if (e.row) listExact(e.hash, e.row);
    }
    const size_t mask = exact_.size() - 1;
    size_t i = size_t(hash) & mask;
    // Linear probing; entries are never removed, so an empty slot ends every search.
    while (exact_[i].row)
        i = (i + 1) & mask;
    exact_[i] = ExactEntry{hash, row};
    ++exactCount_;
}

// Unset makes the next row choose the key column again.
void TZDBRowStore::resetKeyed() {
    keyed_ = Keyed::Unset;
    keyColumn_ = -1;
    byKey_.clear();
    nullKeyed_.clear();
    keyedRows_.clear();
}

int TZDBRowStore::keepIfNewByKey(const std::byte* row) {
    TZDBVariant v;
    if (keyed_ == Keyed::Unset) {
        // The key column is the first distinct column, in list order, whose value in the first row
        // is a non-null integer. If there is none, the keyed stage stays Off until it is reset.
        for (int32_t c : distinctColumns_) {
            Value(row, c, v);
            if (!v.IsNull() && IsIntegerBaseType(v.DataType())) {
                keyColumn_ = c;
                break;
            }
        }
        keyed_ = keyColumn_ >= 0 ? Keyed::On : Keyed::Off;
        if (keyed_ == Keyed::Off) return -1;
    }
    Value(row, keyColumn_, v);
    if (v.IsNull()) {
        // Rows with NULL in the key column are compared only with each other, through their own
        // ordered set.
        if (!nullKeyed_.insert(row).second) return 0;
        keyedRows_.push_back(row);
        return 1;
    }
    // From now on every row is compared in the ordered set, which takes the rows kept so far
    // (all different): after a value of another type (it may equal an integer), or once some
    // integer holds too many kept rows to go through them one by one.
    auto giveUp = [&] {
        // The ordered set must hold every kept row before it takes over. The current row is not
        // added here: the -1 makes keepIfNew insert it into seen_.
        for (const std::byte* kept : keyedRows_)
            seen_.insert(kept);
        resetKeyed();
        keyed_ = Keyed::Off;
        return -1;
    };
    // A non-integer value here may still equal an integer key, so the buckets can no longer
    // separate rows.
    if (!IsIntegerBaseType(v.DataType())) return giveUp();
    // Integers of different widths but the same value land under one key.
    const int64_t key = v.GetAsLargeInt();
    const DistinctLess less{&distinctColumns_};
    int same = 0;
    for (auto [at, end] = byKey_.equal_range(key); at != end; ++at, ++same)
        if (!less(at->second, row) && !less(row, at->second)) return 0;
    // Example: when 8 different rows are already kept under key 5, a 9th different row with key 5
    // ends the keyed stage.
    if (same >= kMostRowsOfAKey) return giveUp();
    byKey_.emplace(key, row);
    keyedRows_.push_back(row);
    return 1;
}

bool TZDBRowStore::keepIfNew(const std::byte* row) {
    // Equal bytes are equal values; values equal in the comparison yet stored otherwise are
    // found among the rows of the same integer, or else by the ordered set, which every kept
    // row is in.
    uint64_t hash = 0;
    // The hash table can only find duplicates; a miss proves nothing, so the row goes on to the
    // next stage.
    if (hashing_) {
        hash = hashDistinct(row);
        if (!exact_.empty()) {
            const size_t mask = exact_.size() - 1;
            for (size_t i = size_t(hash) & mask; exact_[i].row; i = (i + 1) & mask)
                if (exact_[i].hash == hash && sameDistinctBytes(exact_[i].row, row)) {
                    ++exactHits_;
                    return false;
                }
        }
    }
    int kept = keyed_ != Keyed::Off ? keepIfNewByKey(row) : -1;
    // insert fails when the set already holds a row that DistinctLess ranks as equivalent.
    if (kept < 0) kept = seen_.insert(row).second ? 1 : 0;
    if (kept == 0) return false;
    if (!hashing_) return true;
    // Only rows proven new are listed, so the table holds only kept rows.
    listExact(hash, row);
    // Rows mostly distinct: the hash costs more than the duplicates it finds, and goes.
    if (exactCount_ >= 1024 && exactCount_ > exactHits_) {
        hashing_ = false;
        exact_ = {};
        exactCount_ = 0;
    }
    return true;
}

bool TZDBRowStore::DistinctLess::operator()(const std::byte* x, const std::byte* y) const {
    TZDBVariant a, b;
    for (int32_t c : *columns) {
        Value(x, c, a);
        Value(y, c, b);
        // A result of 1 is read as x before y and 2 as after; any other result treats the column
        // as equal and moves on. Value re-walks each row from its start for every column.
        uint8_t r = a.Compare(b, false, false, false);
        if (r == 1) return true;
        if (r == 2) return false;
    }
    return false;
}

void TZDBRowStore::push_back(const TZDBAORow& row) {
    // Rows start 8-byte aligned, so offsets within a row align the values.
    size_t bytes = 4, dataAt = 0;
    // The first pass sizes the row with the same packedExtent rule the write uses. Negative data
    // sizes count as 0.
    for (const TZDBVariant& v : row)
        bytes =
            packedExtent(v.DataType(), v.IsNull(), v.IsNull() ? 0 : std::max(v.DataSize(), 0), bytes, dataAt);
    // Saved so that a rejected row can be taken back.
    const size_t blocks = blocks_.size(), used = used_;
    std::byte* p = allocate(bytes);
    rows_.push_back(p);
    const uint32_t count = uint32_t(row.size());
    std::memcpy(p, &count, 4);
    size_t at = 4;
    for (const TZDBVariant& v : row) {
        const bool null = v.IsNull();
        const int32_t size = null ? 0 : std::max(v.DataSize(), 0);
        const uint8_t type = v.DataType(), flag = null ? 1 : 0;
        // Example: a size of 70000 writes 0xFFFF here and the real size in the next 4 bytes. A
        // size of exactly 0xFFFF takes the long form too, matching packedExtent.
        const uint16_t small = size >= kLongSize ? kLongSize : uint16_t(size);
        std::memcpy(p + at, &type, 1);
        std::memcpy(p + at + 1, &flag, 1);
        std::memcpy(p + at + 2, &small, 2);
        if (small == kLongSize) std::memcpy(p + at + 4, &size, 4);
        const size_t end = packedExtent(type, null, size, at, dataAt);
        if (size > 0) std::memcpy(p + dataAt, v.Data(), size_t(size));
        at = end;
    }
    // A rejected row was inserted into none of the distinct structures, so reclaiming its bytes
    // leaves no dangling pointer.
    if (!distinct_ || keepIfNew(p)) return;
    // A row seen before: taken back (its bytes too, unless they began a new block).
    rows_.pop_back();
    if (blocks_.size() == blocks) used_ = used;
}

void TZDBRowStore::Value(const std::byte* row, int32_t c, TZDBVariant& out) {
    uint32_t count;
    std::memcpy(&count, row, 4);
    // A negative column or one past the row's width yields a cleared value of type 0.
    if (c < 0 || uint32_t(c) >= count) {
        out.Clear(0);
        return;
    }
    size_t at = 4;
    // The preceding values are skipped by their heads only, with no variant filled.
    for (int32_t i = 0; i < c; ++i)
        at = readPacked(row, at, nullptr);
    readPacked(row, at, &out);
}

void TZDBRowStore::Unpack(const std::byte* row, TZDBAORow& out) {
    uint32_t count;
    std::memcpy(&count, row, 4);
    out.resize(size_t(count));
    size_t at = 4;
    for (size_t i = 0; i < count; ++i)
        at = readPacked(row, at, &out[i]);
}

void TZDBRowStore::Rewind() {
    seen_.clear();
    resetKeyed();
    exact_.clear();
    exactCount_ = 0;
    hashing_ = true;
    exactHits_ = 0;
    distinct_ = false;
    rows_.clear();
    // Only the last block is kept, and reuse starts from its beginning; capacity_ still describes
    // that block.
    if (blocks_.size() > 1) blocks_.erase(blocks_.begin(), blocks_.end() - 1);
    used_ = 0;
}

void TZDBRowStore::Clear() {
    seen_.clear();
    resetKeyed();
    // Unlike Rewind, this releases the hash table's storage as well as the rows and blocks.
    exact_ = {};
    exactCount_ = 0;
    hashing_ = true;
    exactHits_ = 0;
    distinct_ = false;
    rows_.clear();
    rows_.shrink_to_fit();
    blocks_.clear();
    used_ = capacity_ = 0;
}

} // namespace zdb
