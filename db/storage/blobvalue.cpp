/*
 * Packs a stored BLOB (block count, uncompressed size, stored bytes) into one BLOB-typed variant
 * and unpacks it again. The layout is a 12-byte little-endian header followed by the bytes. An
 * empty blob is written as a cleared variant, and TakeBlobValue reads that back as false.
 */
#include "db/storage/blobvalue.h"

#include <algorithm>
#include <climits>

#include "db/base/errors.h"
#include "db/base/lebytes.h"

namespace zdb {

namespace {

constexpr int32_t BlobValueHeaderSize = 12; // u32 block count, i64 uncompressed size

} // namespace

void PutBlobValue(TZDBVariant& value, const TZDBStoredBlob& blob) {
    value.Clear(bdtBlob);
    if (blob.Data.empty()) return;
    // The limit keeps header plus data within INT32_MAX, so the int32_t size given to SetData
    // cannot overflow.
    if (blob.Data.size() > size_t(INT32_MAX - BlobValueHeaderSize))
        throw EZDBException(20248, "Invalid blob field size");
    std::vector<uint8_t> bytes(BlobValueHeaderSize + blob.Data.size());
    PutLE32(bytes.data(), blob.BlockCount);
    PutLE64(bytes.data() + 4, uint64_t(blob.UncompressedSize));
    std::copy(blob.Data.begin(), blob.Data.end(), bytes.begin() + BlobValueHeaderSize);
    value.SetData(bytes.data(), int32_t(bytes.size()), 1, bdtBlob);
}

bool TakeBlobValue(const TZDBVariant& value, TZDBStoredBlob& blob) {
    blob = TZDBStoredBlob{};
    if (value.IsNull()) return false;
    if (!value.IsBlob() || value.DataSize() < BlobValueHeaderSize)
        throw EZDBException(20248, "Invalid blob field size");
    const auto* p = static_cast<const uint8_t*>(value.Data());
    blob.BlockCount = GetLE32(p);
    blob.UncompressedSize = int64_t(GetLE64(p + 4));
    blob.Data.assign(p + BlobValueHeaderSize, p + value.DataSize());
    // A header with no bytes after it also reads as false, like an empty blob.
    return !blob.Data.empty();
}

} // namespace zdb
