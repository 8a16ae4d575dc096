// The decompressors: the first byte picks the algorithm, the next four give the expected
// plain size (kept below 1 MB), the rest is the compressed data.
#include <cstddef>
#include <cstdint>

#include "db/base/compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    static const zdb::TZDBCompressionAlgorithm algorithms[] = {zdb::caZlib, zdb::caBzip, zdb::caPPM};
    const zdb::TZDBCompressionAlgorithm algorithm = algorithms[data[0] % 3];
    int outSize = int((uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16) % (1u << 20));
    zdb::HeapBlock out;
    zdb::DecompressBuffer(algorithm, data + 4, int(size - 4), outSize, out);
    return 0;
}
