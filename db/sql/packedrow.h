#pragma once
// The byte layout of a row in a TZDBRowStore, and the inline reads of it. Internal to the
// operators: the row store writes and reads rows in this layout, and TZDBAO's sort reads the
// sort values in place. A row is its column count (4 bytes) followed by its values.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "db/base/datatypes.h"
#include "db/base/variant.h"

namespace zdb::packedrow {

// A packed value: a 4-byte head (base type, null flag, size; a size of 0xFFFF or more follows
// in 4 more bytes), then the bytes, aligned for the reads of their type.
inline constexpr uint16_t kLongSize = 0xFFFF;

inline size_t alignUp(size_t n, size_t to) {
    return (n + to - 1) & ~(to - 1);
}

inline size_t dataAlignment(TZDBBaseDataType type) {
    switch (type) {
    case bdtFixedChar:
    case bdtString:
        return 1;
    case bdtFixedWideChar:
    case bdtWideString:
        return 2;
    default:
        return 8;
    }
}

// The value reads below run for every value a sort or DISTINCT comparison reads: kept inline.

// Where the value at offset `at` of a row ends (head and bytes), its bytes' offset and size.
[[gnu::always_inline]] inline size_t packedExtent(TZDBBaseDataType type, bool null, int32_t size, size_t at,
                                                  size_t& dataAt) {
    size_t head = at + 4 + (size >= kLongSize ? 4 : 0);
    if (null) {
        dataAt = head;
        return head;
    }
    dataAt = alignUp(head, dataAlignment(type));
    return dataAt + size_t(size);
}

// The head of the value at offset `at` of row.
struct PackedValue {
    uint8_t type = 0, null = 0;
    int32_t size = 0; // 0 when null
    size_t dataAt = 0;
};

// Decodes the value at offset `at` of row into v; the offset after it.
[[gnu::always_inline]] inline size_t decodePacked(const std::byte* row, size_t at, PackedValue& v) {
    uint16_t small = 0;
    std::memcpy(&v.type, row + at, 1);
    std::memcpy(&v.null, row + at + 1, 1);
    std::memcpy(&small, row + at + 2, 2);
    int32_t size = small;
    if (small == kLongSize) std::memcpy(&size, row + at + 4, 4);
    v.size = v.null ? 0 : size;
    return packedExtent(v.type, v.null != 0, v.size, at, v.dataAt);
}

// The value at offset `at` of row (referred to when out is given); the offset after it.
[[gnu::always_inline]] inline size_t readPacked(const std::byte* row, size_t at, TZDBVariant* out) {
    PackedValue v;
    const size_t end = decodePacked(row, at, v);
    if (out) {
        if (v.null)
            out->Clear(v.type);
        else
            out->SetData(row + v.dataAt, v.size, 0, v.type);
    }
    return end;
}

inline uint32_t packedCount(const std::byte* row) {
    uint32_t count;
    std::memcpy(&count, row, 4);
    return count;
}

} // namespace zdb::packedrow
