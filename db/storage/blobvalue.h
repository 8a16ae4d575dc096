#pragma once
// BLOB values handed between tables of any engine (record copies): the stored form of a value
// (the compressed BLOB stream's block count and uncompressed size, and its stored bytes) in a
// variant of the BLOB type.
#include <cstdint>
#include <vector>

#include "db/base/variant.h"

namespace zdb {

// A BLOB value as the engines keep it: the compressed BLOB stream's block count and
// uncompressed size, and its stored bytes.
struct TZDBStoredBlob {
    uint32_t BlockCount = 0;
    int64_t UncompressedSize = 0;
    std::vector<uint8_t> Data;
};

// A BLOB value handed between tables in a variant of the BLOB type: u32 block count, i64
// uncompressed size, then the stored bytes. An empty value is a NULL variant.
void PutBlobValue(TZDBVariant& value, const TZDBStoredBlob& blob);
// False for a NULL variant; a variant not in this form raises 20248 "Invalid blob field size".
bool TakeBlobValue(const TZDBVariant& value, TZDBStoredBlob& blob);

} // namespace zdb
