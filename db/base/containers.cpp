#include "db/base/containers.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/base/memory.h"
#include "db/base/streams.h"

namespace zdb {

namespace {

// Set bits in n bytes, eight bytes at a time.
int32_t popcountBytes(const unsigned char* p, int64_t n) {
    int64_t count = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        count += std::popcount(w);
    }
    for (; i < n; ++i)
        count += std::popcount(unsigned(p[i]));
    return int32_t(count);
}

[[noreturn]] void raiseItemNo(int64_t itemNo, int64_t count) {
    throw EZDBException::CreateFmt(10413, "Invalid item number - ItemNo = %d, ItemCount = %d",
                                   {itemNo, count});
}

} // namespace

// ---- growth rule ----

int64_t TZDBGrowthSteps::NewCapacity(int64_t count, int64_t capacity, int64_t newCount) {
    if (newCount <= 0) return 0;
    if (newCount > capacity) {
        grow = std::min(grow * 2, maxDelta);
        return capacity + grow > newCount ? capacity + grow : newCount;
    }
    if (newCount < count && capacity - newCount > shrink) {
        shrink = std::min(shrink * 2, maxDelta);
        return newCount;
    }
    return capacity;
}

// ---- TZDBIntegerArray ----

TZDBIntegerArray::TZDBIntegerArray(int32_t size, int32_t maxDelta, int32_t firstDelta)
    : steps_{firstDelta, firstDelta, maxDelta} {
    SetSize(size);
}

void TZDBIntegerArray::SetSize(int32_t newCount) {
    if (newCount <= 0) {
        items_.clear();
        items_.shrink_to_fit();
        count_ = 0;
        return;
    }
    int64_t cap = steps_.NewCapacity(count_, int64_t(items_.size()), newCount);
    if (cap != int64_t(items_.size())) {
        items_.resize(size_t(cap));
        items_.shrink_to_fit();
    }
    count_ = newCount;
}

void TZDBIntegerArray::Delete(int32_t index) {
    if (index < 0 || index >= count_) raiseItemNo(index, count_);
    std::copy(items_.begin() + index + 1, items_.begin() + count_, items_.begin() + index);
    SetSize(count_ - 1);
}

bool TZDBIntegerArray::Contains(int32_t value) const {
    return std::find(items_.begin(), items_.begin() + count_, value) != items_.begin() + count_;
}

// ---- compressed block headers ----

void TZDBCompressedBlockHeader::Encode(unsigned char out[StoredSize]) const {
    PutLE32(out, CompressedSize);
    PutLE32(out + 4, UncompressedSize);
    PutLE32(out + 8, Crc32);
    PutLE64(out + 12, uint64_t(NextOffset));
}

TZDBCompressedBlockHeader TZDBCompressedBlockHeader::Decode(const unsigned char in[StoredSize]) {
    TZDBCompressedBlockHeader h;
    h.CompressedSize = GetLE32(in);
    h.UncompressedSize = GetLE32(in + 4);
    h.Crc32 = GetLE32(in + 8);
    h.NextOffset = int64_t(GetLE64(in + 12));
    return h;
}

void TZDBCompressedStreamBlockHeadersArray::SetSize(int64_t newCount) {
    int64_t cap = steps_.NewCapacity(count_, int64_t(headers_.size()), newCount);
    if (cap != int64_t(headers_.size())) {
        headers_.resize(size_t(cap));
        positions_.resize(size_t(cap));
        headers_.shrink_to_fit();
        positions_.shrink_to_fit();
    }
    count_ = newCount < 0 ? 0 : newCount;
}

void TZDBCompressedStreamBlockHeadersArray::AppendHeader(const TZDBCompressedBlockHeader& header,
                                                         int64_t storagePosition) {
    SetSize(count_ + 1);
    headers_[size_t(count_ - 1)] = header;
    positions_[size_t(count_ - 1)] = storagePosition;
}

int64_t TZDBCompressedStreamBlockHeadersArray::FindBlock(int64_t position) const {
    if (count_ == 0) return 0;
    auto end = positions_.begin() + count_;
    auto it = std::upper_bound(positions_.begin(), end, position); // first storage position above
    int64_t i = int64_t(it - positions_.begin()) - 1;
    return std::clamp<int64_t>(i, 0, count_ - 1);
}

// ---- bits ----

bool GetBit(int64_t bitNo, const void* buffer) {
    return (static_cast<const unsigned char*>(buffer)[bitNo / 8] >> (bitNo % 8)) & 1;
}

void SetBit(bool value, int64_t bitNo, void* buffer) {
    unsigned char& b = static_cast<unsigned char*>(buffer)[bitNo / 8];
    unsigned char mask = uint8_t(1u << (bitNo % 8));
    b = value ? uint8_t(b | mask) : uint8_t(b & ~mask);
}

TZDBBitsArray::~TZDBBitsArray() {
    if (buffer_) {
        try {
            MemoryManager.FreeMem(buffer_);
        } catch (...) {
        }
    }
}

void TZDBBitsArray::clearPadding() {
    if (buffer_ && bits_ % 8 != 0) buffer_[bits_ / 8] &= uint8_t((1u << (bits_ % 8)) - 1);
}

int32_t TZDBBitsArray::countSetBits() const {
    return buffer_ ? popcountBytes(buffer_, byteCount()) : 0;
}

void TZDBBitsArray::SetSize(int32_t bits) {
    if (bits <= 0) {
        if (buffer_) MemoryManager.FreeMem(buffer_);
        bits_ = setCount_ = capacity_ = 0;
        return;
    }
    int32_t oldBits = bits_;
    int32_t oldBytes = byteCount();
    int32_t newBytes = int32_t((int64_t(bits) + 7) / 8);
    if (newBytes > capacity_) {
        int32_t capacity =
            int32_t(std::min<int64_t>(std::max<int64_t>(newBytes, int64_t(capacity_) * 2), INT32_MAX));
        if (!buffer_)
            buffer_ = static_cast<unsigned char*>(MemoryManager.AllocMem(capacity));
        else
            MemoryManager.ReallocMemZeroed(buffer_, capacity);
        capacity_ = capacity;
    }
    bits_ = bits;
    if (bits < oldBits) {
        // Bytes no longer in use go back to 0, so growing again finds its new bits clear.
        if (newBytes < oldBytes) std::memset(buffer_ + newBytes, 0, size_t(oldBytes - newBytes));
        clearPadding();
        setCount_ = countSetBits();
    }
}

bool TZDBBitsArray::GetBit(int32_t bitNo) const {
    if (bitNo < 0 || bitNo >= bits_)
        throw EZDBException::CreateFmt(10394, "Invalid bit no = %d, number of bits = %d", {bitNo, bits_});
    return zdb::GetBit(bitNo, buffer_);
}

void TZDBBitsArray::SetBit(int32_t bitNo, bool value) {
    if (bitNo < 0 || bitNo >= bits_)
        throw EZDBException::CreateFmt(10395, "Invalid bit no = %d, number of bits = %d", {bitNo, bits_});
    if (zdb::GetBit(bitNo, buffer_) == value) return;
    zdb::SetBit(value, bitNo, buffer_);
    setCount_ += value ? 1 : -1;
}

void TZDBBitsArray::SetAll() {
    if (!buffer_) return;
    std::memset(buffer_, 0xFF, size_t(byteCount()));
    clearPadding();
    setCount_ = bits_;
}

bool TZDBBitsArray::FindFirst(bool value, int32_t& bitNo) const {
    unsigned char skip = value ? 0x00 : 0xFF;
    for (int32_t i = 0; i < bits_;) {
        if (i % 8 == 0 && i + 8 <= bits_ && buffer_[i / 8] == skip) {
            i += 8;
            continue;
        }
        if (zdb::GetBit(i, buffer_) == value) {
            bitNo = i;
            return true;
        }
        ++i;
    }
    return false;
}

bool TZDBBitsArray::FindNext(bool fromEnd, bool forward, int32_t& bitNo, int32_t startBitNo) const {
    int64_t pos = fromEnd ? (forward ? 0 : int64_t(bits_) - 1) : int64_t(startBitNo) + (forward ? 1 : -1);
    while (pos >= 0 && pos < bits_) {
        if (buffer_[pos / 8] == 0) { // nothing set in this byte: jump past it
            if (forward) {
                // and past the empty 8-byte runs after it (sparse search results)
                int64_t byte = pos / 8 + 1;
                const int64_t bytes = byteCount();
                for (uint64_t w; byte + 8 <= bytes; byte += 8) {
                    std::memcpy(&w, buffer_ + byte, 8);
                    if (w != 0) break;
                }
                pos = byte * 8;
            } else
                pos = pos / 8 * 8 - 1;
            continue;
        }
        if (zdb::GetBit(pos, buffer_)) {
            bitNo = int32_t(pos);
            return true;
        }
        pos += forward ? 1 : -1;
    }
    return false;
}

int32_t TZDBBitsArray::GetBitNoBySetBitNo(int32_t n) const {
    if (n < 0 || n >= setCount_)
        throw EZDBException::CreateFmt(10428, "Invalid bit no = %d, number of bits = %d", {n, bits_});
    if (setCount_ == bits_) return n;
    int32_t remaining = n, byte = 0;
    for (int32_t bytes = byteCount(); byte + 8 <= bytes; byte += 8) { // whole words first
        uint64_t w;
        std::memcpy(&w, buffer_ + byte, 8);
        int c = std::popcount(w);
        if (c > remaining) break;
        remaining -= c;
    }
    for (int c; (c = std::popcount(unsigned(buffer_[byte]))) <= remaining; ++byte)
        remaining -= c;
    for (int32_t bit = byte * 8;; ++bit)
        if (zdb::GetBit(bit, buffer_) && remaining-- == 0) return bit;
}

int32_t TZDBBitsArray::GetSetBitNoByBitNo(int32_t bitNo) const {
    if (bitNo < 0 || bitNo >= bits_)
        throw EZDBException::CreateFmt(10429, "Invalid bit no = %d, number of bits = %d", {bitNo, bits_});
    if (setCount_ == bits_) return bitNo;
    int32_t n = popcountBytes(buffer_, bitNo / 8);
    unsigned last = buffer_[bitNo / 8] & ((2u << (bitNo % 8)) - 1);
    return n + std::popcount(last) - 1;
}

void TZDBBitsArray::SaveToStream(plat::TStream& stream) const {
    unsigned char word[4];
    PutLE32(word, uint32_t(bits_));
    WriteStreamChecked(word, 4, stream, 10398);
    PutLE32(word, uint32_t(setCount_));
    WriteStreamChecked(word, 4, stream, 10427);
    if (bits_ > 0) {
        if (!buffer_) throw EZDBException(10399, "Nil pointer occured");
        WriteStreamChecked(buffer_, byteCount(), stream, 10400);
    }
}

void TZDBBitsArray::LoadFromStream(plat::TStream& stream) {
    unsigned char word[4];
    ReadStreamChecked(word, 4, stream, 10401);
    int32_t bits = int32_t(GetLE32(word));
    ReadStreamChecked(word, 4, stream, 10426);
    if (bits < 0) throw EZDBException::CreateFmt(10401, "Invalid number of bits = %d", {bits});
    SetSize(0);
    SetSize(bits);
    if (bits > 0) {
        ReadStreamChecked(buffer_, byteCount(), stream, 10402);
        clearPadding();
    }
    setCount_ = countSetBits(); // the stored count is not trusted
}

} // namespace zdb
