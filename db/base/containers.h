#pragma once
// Small shared containers of the engine: a list of names, a growable integer array, the
// block headers of a compressed BLOB stream, a bit set with a count of its set bits, bit
// routines on raw buffers and a cached index position.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/stream.h"

namespace zdb {

// A list of names (of fields, indexes, tables), in order.
using TZDBStringList = std::vector<std::string>;

// Capacity rule shared by the growable arrays: growing past the capacity doubles the grow
// step (at most maxDelta) and grows by it, or to the new count when that is not enough;
// shrinking by more than the shrink step doubles that step and cuts the capacity to the count.
struct TZDBGrowthSteps {
    int64_t grow, shrink, maxDelta;
    // The capacity after changing the count from `count` to newCount.
    int64_t NewCapacity(int64_t count, int64_t capacity, int64_t newCount);
};

class TZDBIntegerArray {
public:
    TZDBIntegerArray(int32_t size, int32_t maxDelta, int32_t firstDelta);
    // 0 (or less) releases everything.
    void SetSize(int32_t newCount);
    void Append(int32_t value) {
        SetSize(count_ + 1);
        items_[size_t(count_ - 1)] = value;
    }
    // Raises 10413 "Invalid item number - ItemNo = %d, ItemCount = %d" outside 0..Count-1.
    void Delete(int32_t index);
    bool Contains(int32_t value) const;

    int32_t Count() const { return count_; }
    int32_t Capacity() const { return int32_t(items_.size()); }
    int32_t& operator[](int32_t i) { return items_[size_t(i)]; }
    int32_t operator[](int32_t i) const { return items_[size_t(i)]; }
    int32_t* Items() { return items_.data(); }

private:
    std::vector<int32_t> items_; // size() is the capacity
    int32_t count_ = 0;
    TZDBGrowthSteps steps_;
};

// Header of one block of a compressed BLOB value (20 bytes little-endian when stored).
struct TZDBCompressedBlockHeader {
    uint32_t CompressedSize = 0;
    uint32_t UncompressedSize = 0;
    uint32_t Crc32 = 0;
    int64_t NextOffset = 0; // CompressedSize + 20
    static constexpr int StoredSize = 20;
    void Encode(unsigned char out[StoredSize]) const;
    static TZDBCompressedBlockHeader Decode(const unsigned char in[StoredSize]);
    bool operator==(const TZDBCompressedBlockHeader&) const = default;
};

class TZDBCompressedStreamBlockHeadersArray {
public:
    TZDBCompressedStreamBlockHeadersArray() = default;
    void SetSize(int64_t newCount);
    void AppendHeader(const TZDBCompressedBlockHeader& header, int64_t storagePosition);
    // Index of the last block whose storage position is at most position, clamped to
    // 0..Count-1; 0 for an empty array.
    int64_t FindBlock(int64_t position) const;

    int64_t Count() const { return count_; }
    int64_t Capacity() const { return int64_t(headers_.size()); }
    TZDBCompressedBlockHeader& Header(int64_t i) { return headers_[size_t(i)]; }
    const TZDBCompressedBlockHeader& Header(int64_t i) const { return headers_[size_t(i)]; }
    int64_t& StoragePosition(int64_t i) { return positions_[size_t(i)]; }
    int64_t StoragePosition(int64_t i) const { return positions_[size_t(i)]; }

private:
    std::vector<TZDBCompressedBlockHeader> headers_; // size() is the capacity
    std::vector<int64_t> positions_;
    int64_t count_ = 0;
    TZDBGrowthSteps steps_{10, 10, 10000};
};

// Bit n is bit (n mod 8) of byte (n div 8), least significant bit first.
bool GetBit(int64_t bitNo, const void* buffer);
void SetBit(bool value, int64_t bitNo, void* buffer);

// A bit set on a MemoryManager block with the number of its set bits. Bits at or beyond the
// size are always 0, so growing never brings back old bits.
class TZDBBitsArray {
public:
    TZDBBitsArray() = default;
    ~TZDBBitsArray();
    TZDBBitsArray(const TZDBBitsArray&) = delete;
    TZDBBitsArray& operator=(const TZDBBitsArray&) = delete;

    // New bits are 0; 0 (or less) frees the buffer.
    void SetSize(int32_t bits);
    // A bit number outside 0..bits-1 raises 10394 / 10395 "Invalid bit no = %d, number of bits = %d".
    bool GetBit(int32_t bitNo) const;
    void SetBit(int32_t bitNo, bool value);
    void SetAll();
    // The lowest bit equal to value.
    bool FindFirst(bool value, int32_t& bitNo) const;
    // The next set bit: from bit 0 (forward) or the last bit (backward) when fromEnd, else
    // from one step after startBitNo in the direction.
    bool FindNext(bool fromEnd, bool forward, int32_t& bitNo, int32_t startBitNo) const;
    // The bit number of the set bit with 0-based rank n; 10428 for n outside 0..SetCount-1.
    int32_t GetBitNoBySetBitNo(int32_t n) const;
    // Set bits in 0..bitNo, less one; 10429 for bitNo outside 0..bits-1.
    int32_t GetSetBitNoByBitNo(int32_t bitNo) const;
    // Stream form: i32 bits, i32 set bits, then ceil(bits / 8) bytes when bits > 0.
    // Write errors 10398, 10427, 10400 (10399 with bits but no buffer); read errors 10401,
    // 10426, 10402. Loading refuses a negative size (10401) and recounts the set bits.
    void SaveToStream(plat::TStream& stream) const;
    void LoadFromStream(plat::TStream& stream);

    // Names under which the storage engine knows the two rank operations.
    int32_t FindNextSetBit(int32_t n) const { return GetBitNoBySetBitNo(n); }
    int32_t FindPriorSetBit(int32_t bitNo) const { return GetSetBitNoByBitNo(bitNo); }

    int32_t Bits() const { return bits_; }
    int32_t SetCount() const { return setCount_; }
    const unsigned char* Buffer() const { return buffer_; }

private:
    int32_t byteCount() const { return int32_t((int64_t(bits_) + 7) / 8); }
    void clearPadding();
    int32_t countSetBits() const;
    unsigned char* buffer_ = nullptr;
    int32_t bits_ = 0;
    int32_t setCount_ = 0;
    // Bytes allocated; every byte past byteCount() is 0. Grows by doubling, so a set that
    // gains one bit at a time is not reallocated every eighth bit.
    int32_t capacity_ = 0;
};

// The B-tree key path of the storage engine is owned here through this base.
class TZDBKeyPathBase {
public:
    virtual ~TZDBKeyPathBase() = default;
};

// The last position a cursor reached in an index: valid while the index, the record and the
// caller's change stamp all match.
class TZDBIndexPositionCache {
public:
    explicit TZDBIndexPositionCache(std::unique_ptr<TZDBKeyPathBase> keyPath) : KeyPath(std::move(keyPath)) {}
    void Invalidate() {
        IndexObjectID = RecordID = -1;
        ChangeStamp = -1;
    }

    std::unique_ptr<TZDBKeyPathBase> KeyPath;
    int32_t IndexObjectID = -1;
    int32_t RecordID = -1;
    int64_t ChangeStamp = -1;
};

} // namespace zdb
