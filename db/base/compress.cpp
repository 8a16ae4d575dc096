#include "db/base/compress.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "db/base/ppm.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

constexpr int kGrowStep = 256;

int RoundUp256(std::int64_t n) {
    return int((n + 255) / 256 * 256);
}

// Takes or resizes a general-heap block; false when the heap refuses.
bool Resize(HeapBlock& block, std::int64_t size) {
    void* p = std::realloc(block.get(), size_t(size));
    if (p == nullptr) return false;
    block.release();
    block.reset(static_cast<std::uint8_t*>(p));
    return true;
}

// Drives a deflate or bzip2 compressor with finish until the stream end, growing the output
// by 256 bytes whenever it fills. Returns the bytes produced or -1.
template <typename Stream, typename Step>
std::int64_t RunCompressor(Stream& s, HeapBlock& out, std::int64_t capacity, Step step) {
    std::int64_t produced = 0;
    for (;;) {
        s.next_out = reinterpret_cast<decltype(s.next_out)>(out.get() + produced);
        s.avail_out = unsigned(capacity - produced);
        const unsigned before = s.avail_out;
        const int r = step();
        produced += before - s.avail_out;
        if (r > 0) return produced; // the stream end
        if (r < 0) return -1;
        capacity += kGrowStep;
        if (!Resize(out, capacity)) return -1;
    }
}

// A damaged block header may claim far more than its data decodes to, so the output buffer
// starts at the expected size only up to a generous multiple of the input (most blocks then fit
// at once) and doubles, up to the expected size, only while the decoder keeps filling it. The
// memory taken follows what the data really decodes to.
constexpr std::int64_t kFirstOutputFloor = 64 * 1024;
constexpr std::int64_t kFirstOutputRatio = 8;

std::int64_t FirstOutputCapacity(int inSize, int expected) {
    return std::min<std::int64_t>(expected,
                                  std::max(kFirstOutputFloor, std::int64_t(inSize) * kFirstOutputRatio));
}

// Doubles a full output buffer, never beyond the expected size; false at the expected size or
// when the heap refuses.
bool GrowOutput(HeapBlock& out, std::int64_t& capacity, std::int64_t expected) {
    if (capacity >= expected) return false;
    const std::int64_t next = std::min(expected, capacity * 2);
    if (!Resize(out, next)) return false;
    capacity = next;
    return true;
}

// Drives an inflate or bzip2 decompressor into at most `expected` bytes, in `out` of
// `capacity` bytes that grows while it fills. Data that would produce more, ends early without
// its end mark, or is damaged gives -1; otherwise the bytes produced (possibly fewer than
// expected when the stream ends earlier).
template <typename Stream, typename Step>
std::int64_t RunDecompressor(Stream& s, HeapBlock& out, std::int64_t capacity, std::int64_t expected,
                             Step step) {
    unsigned char spare[1];
    bool onSpare = false;
    std::int64_t produced = 0;
    s.next_out = reinterpret_cast<decltype(s.next_out)>(out.get());
    s.avail_out = unsigned(capacity);
    for (;;) {
        const unsigned inBefore = s.avail_in, outBefore = s.avail_out;
        const int r = step();
        if (onSpare && s.avail_out == 0) return -1; // more data than expected
        if (!onSpare) produced = capacity - s.avail_out;
        if (r > 0) return produced;
        if (r < 0) return -1;
        if (s.avail_out == 0 && !onSpare) {
            if (GrowOutput(out, capacity, expected)) {
                s.next_out = reinterpret_cast<decltype(s.next_out)>(out.get() + produced);
                s.avail_out = unsigned(capacity - produced);
                continue;
            }
            if (capacity < expected) return -1; // the heap refused
            // Full at the expected size: only the end mark may follow. A one-byte spare buffer
            // tells the two apart.
            onSpare = true;
            s.next_out = reinterpret_cast<decltype(s.next_out)>(spare);
            s.avail_out = 1;
            continue;
        }
        if (s.avail_in == inBefore && s.avail_out == outBefore) return -1; // no progress: truncated input
    }
}

bool ZlibCompress(int level, const std::uint8_t* in, int inSize, HeapBlock& out, std::int64_t& produced) {
    z_stream z{};
    if (deflateInit(&z, level) != Z_OK) return false;
    const std::int64_t capacity = RoundUp256(std::int64_t(inSize) + inSize / 10 + 12);
    if (!Resize(out, capacity)) {
        deflateEnd(&z);
        return false;
    }
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = uInt(inSize);
    produced = RunCompressor(z, out, capacity, [&] {
        const int r = deflate(&z, Z_FINISH);
        return r == Z_STREAM_END ? 1 : (r == Z_OK || r == Z_BUF_ERROR) ? 0 : -1;
    });
    deflateEnd(&z);
    return produced > 0;
}

bool BzipCompress(int blockSize, const std::uint8_t* in, int inSize, HeapBlock& out, std::int64_t& produced) {
    bz_stream s{};
    if (BZ2_bzCompressInit(&s, blockSize, 0, 0) != BZ_OK) return false;
    const std::int64_t capacity = RoundUp256(std::int64_t(inSize) + inSize / 10 + 12);
    if (!Resize(out, capacity)) {
        BZ2_bzCompressEnd(&s);
        return false;
    }
    s.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in));
    s.avail_in = unsigned(inSize);
    produced = RunCompressor(s, out, capacity, [&] {
        const int r = BZ2_bzCompress(&s, BZ_FINISH);
        return r == BZ_STREAM_END ? 1 : r == BZ_FINISH_OK ? 0 : -1;
    });
    BZ2_bzCompressEnd(&s);
    return produced > 0;
}

std::int64_t ZlibDecompress(const std::uint8_t* in, int inSize, HeapBlock& out, std::int64_t capacity,
                            int expected) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return -1;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = uInt(inSize);
    const std::int64_t n = RunDecompressor(z, out, capacity, expected, [&] {
        const int r = inflate(&z, Z_NO_FLUSH);
        return r == Z_STREAM_END ? 1 : (r == Z_OK || r == Z_BUF_ERROR) ? 0 : -1;
    });
    inflateEnd(&z);
    return n;
}

std::int64_t BzipDecompress(const std::uint8_t* in, int inSize, HeapBlock& out, std::int64_t capacity,
                            int expected) {
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return -1;
    s.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in));
    s.avail_in = unsigned(inSize);
    const std::int64_t n = RunDecompressor(s, out, capacity, expected, [&] {
        const int r = BZ2_bzDecompress(&s);
        return r == BZ_STREAM_END ? 1 : r == BZ_OK ? 0 : -1;
    });
    BZ2_bzDecompressEnd(&s);
    return n;
}

// Decodes until the end marker or the expected size, whichever comes first.
std::int64_t PpmDecompress(const std::uint8_t* in, int inSize, HeapBlock& out, std::int64_t capacity,
                           int expected) {
    struct Growing final : PPMOutput {
        HeapBlock& Block;
        std::int64_t Expected;
        bool Failed = false;
        Growing(HeapBlock& block, std::int64_t capacity, std::int64_t expected)
            : Block(block), Expected(expected) {
            Out = block.get();
            Capacity = capacity;
        }
        bool Grow(std::int64_t) override {
            if (Capacity >= Expected) return false;
            Failed = !GrowOutput(Block, Capacity, Expected);
            Out = Block.get();
            return !Failed;
        }
    } output(out, capacity, expected);
    const std::int64_t produced = PPMDecode(in, inSize, output);
    return output.Failed ? -1 : produced;
}

} // namespace

TZDBCompressionAlgorithm StrToCompressionAlgorithm(std::string_view name) {
    const std::string upper = plat::UpperCase(name);
    if (upper == "ZLIB") return caZlib;
    if (upper == "BZIP") return caBzip;
    if (upper == "PPM") return caPPM;
    return caNone;
}

std::uint32_t DefaultCompressionBlockSize(std::uint8_t mode) {
    if (mode == 0) return 102400;
    if (mode <= 3) return 524288;
    if (mode <= 6) return 1048576;
    return 1572864;
}

namespace {

// The produced bytes become the result, or there is no result at all.
bool keepResult(bool ok, std::int64_t produced, HeapBlock& outBuf, int& outSize) {
    if (!ok || !Resize(outBuf, produced)) {
        outBuf.reset();
        outSize = 0;
        return false;
    }
    outSize = int(produced);
    return true;
}

} // namespace

bool CompressBuffer(TZDBCompressionAlgorithm algorithm, std::uint8_t mode, const void* inBuf, int& outSize,
                    HeapBlock& outBuf, int inSize) {
    outSize = 0;
    outBuf.reset();
    if (algorithm == caNone || inSize <= 0 || inBuf == nullptr) return false;
    try {
        const auto* in = static_cast<const std::uint8_t*>(inBuf);
        std::int64_t produced = 0;
        bool ok = false;
        switch (algorithm) {
        case caZlib:
            ok = mode <= 9 && ZlibCompress(mode, in, inSize, outBuf, produced);
            break;
        case caBzip:
            ok = mode >= 1 && mode <= 9 && BzipCompress(mode, in, inSize, outBuf, produced);
            break;
        case caPPM: {
            const PPMModeParams p = PPMModeParameters(mode);
            if (p.MaxOrder == 0) break;
            const std::int64_t capacity = std::int64_t(inSize) + inSize / 20 + 50;
            if (!Resize(outBuf, capacity)) break;
            produced = PPMCompress(in, inSize, outBuf.get(), int(capacity), p.MaxOrder, p.MemoryMB);
            ok = produced > 0;
            break;
        }
        default:
            break;
        }
        return keepResult(ok, produced, outBuf, outSize);
    } catch (...) {
        return keepResult(false, 0, outBuf, outSize);
    }
}

bool DecompressBuffer(TZDBCompressionAlgorithm algorithm, const void* inBuf, int inSize, int& outSize,
                      HeapBlock& outBuf) {
    const int expected = outSize;
    outSize = 0;
    outBuf.reset();
    if (algorithm == caNone || inSize <= 0 || inBuf == nullptr || expected <= 0) return false;
    try {
        const auto* in = static_cast<const std::uint8_t*>(inBuf);
        const std::int64_t capacity = FirstOutputCapacity(inSize, expected);
        if (!Resize(outBuf, capacity)) return false;
        std::int64_t produced = -1;
        switch (algorithm) {
        case caZlib:
            produced = ZlibDecompress(in, inSize, outBuf, capacity, expected);
            break;
        case caBzip:
            produced = BzipDecompress(in, inSize, outBuf, capacity, expected);
            break;
        case caPPM:
            produced = PpmDecompress(in, inSize, outBuf, capacity, expected);
            break;
        default:
            break;
        }
        return keepResult(produced > 0, produced, outBuf, outSize);
    } catch (...) {
        return keepResult(false, 0, outBuf, outSize);
    }
}

} // namespace zdb
