#pragma once
// Buffer compression of BLOB blocks: NONE, ZLIB (zlib stream format), BZIP (bzip2) and the
// engine's PPM coder, with a mode 0-9 per field.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace zdb {

using TZDBCompressionAlgorithm = std::uint8_t;
inline constexpr TZDBCompressionAlgorithm caNone = 0;
inline constexpr TZDBCompressionAlgorithm caZlib = 1;
inline constexpr TZDBCompressionAlgorithm caBzip = 2;
inline constexpr TZDBCompressionAlgorithm caPPM = 3;

// A block of the general heap (malloc/free) handed to the caller.
struct HeapFree {
    void operator()(void* p) const noexcept { std::free(p); }
};
using HeapBlock = std::unique_ptr<std::uint8_t[], HeapFree>;

// The name upper-cased and compared with "NONE", "ZLIB", "BZIP", "PPM"; any other name gives 0.
TZDBCompressionAlgorithm StrToCompressionAlgorithm(std::string_view name);

// Uncompressed bytes per block of a new compressed BLOB whose block size is 0.
std::uint32_t DefaultCompressionBlockSize(std::uint8_t mode);

// Compresses InSize bytes. True when compressed bytes were produced: OutBuf then holds OutSize
// bytes. False (OutSize 0, OutBuf empty) for NONE, an empty input, an unknown algorithm, an
// invalid mode, or any failure inside. Never throws.
bool CompressBuffer(TZDBCompressionAlgorithm algorithm, std::uint8_t mode, const void* inBuf, int& outSize,
                    HeapBlock& outBuf, int inSize);

// Decompresses InSize bytes; OutSize holds the expected uncompressed size on entry. The output
// never grows beyond the expected size: ZLIB or BZIP data that would produce more is refused,
// PPM decoding stops there. The memory taken follows what the data decodes to, not the expected
// size, so a damaged size costs nothing. True when output was produced (OutSize > 0). Never
// throws.
bool DecompressBuffer(TZDBCompressionAlgorithm algorithm, const void* inBuf, int inSize, int& outSize,
                      HeapBlock& outBuf);

} // namespace zdb
