// CRC-32, buffer compression (NONE, ZLIB, BZIP, PPM) and the PPM coder's framing.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/base/compress.h"
#include "db/base/crc32.h"
#include "db/base/ppm.h"
#include "tests/support/userlocale.h"

using namespace zdb;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = std::uint8_t(rng());
    return b;
}

// Word salad with some structure, so every coder finds something to model.
Bytes Prose(std::size_t n, unsigned seed) {
    static const char* words[] = {"the",  "link",  "checker", "page",   "reference", "host", "robots",
                                  "test", "table", "result",  "report", "of",        "and",  "<a href=\"",
                                  "\">",  "</a>",  "\n",      "a",      "broken",    "good"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += words[rng() % (sizeof words / sizeof *words)];
        s += ' ';
    }
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

Bytes Compress(TZDBCompressionAlgorithm alg, int mode, const Bytes& in) {
    int outSize = -1;
    HeapBlock out;
    const bool ok = CompressBuffer(alg, std::uint8_t(mode), in.data(), outSize, out, int(in.size()));
    EXPECT_TRUE(ok) << "alg " << int(alg) << " mode " << mode << " size " << in.size();
    if (!ok) return {};
    EXPECT_GT(outSize, 0);
    return Bytes(out.get(), out.get() + outSize);
}

// Decompresses with the given expected size; an empty result means failure.
Bytes Decompress(TZDBCompressionAlgorithm alg, const Bytes& in, int expected) {
    int outSize = expected;
    HeapBlock out;
    if (!DecompressBuffer(alg, in.data(), int(in.size()), outSize, out)) {
        EXPECT_EQ(outSize, 0);
        EXPECT_EQ(out, nullptr);
        return {};
    }
    return Bytes(out.get(), out.get() + outSize);
}

} // namespace

TEST(EngineCrc32, KnownAnswersStartFromZeroWithoutInversion) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    const struct {
        std::string data;
        std::uint32_t crc;
    } cases[] = {
        {"123456789", 0x2DFD2D88u}, {"abc", 0xCA6598D0u},        {"a", 0x3AB551CEu},
        {all, 0x2493092Bu},         {std::string(32, '\0'), 0u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CRC32Update(0, c.data.data(), std::int64_t(c.data.size())), c.crc) << c.data.size();
        // Feeding the bytes in two pieces continues the same register.
        const std::size_t half = c.data.size() / 2;
        const std::uint32_t first = CRC32Update(0, c.data.data(), std::int64_t(half));
        EXPECT_EQ(CRC32Update(first, c.data.data() + half, std::int64_t(c.data.size() - half)), c.crc);
    }
    EXPECT_EQ(CRC32Update(0x1234, nullptr, 5), 0x1234u);
    EXPECT_EQ(CRC32Update(0x1234, "abc", 0), 0x1234u);
    EXPECT_EQ(CRC32Update(0x1234, "abc", -1), 0x1234u);
}

TEST(Compression, AlgorithmNamesAndDefaultBlockSizes) {
    EXPECT_EQ(StrToCompressionAlgorithm("zlib"), caZlib);
    EXPECT_EQ(StrToCompressionAlgorithm("BZip"), caBzip);
    EXPECT_EQ(StrToCompressionAlgorithm("ppm"), caPPM);
    EXPECT_EQ(StrToCompressionAlgorithm("NONE"), caNone);
    EXPECT_EQ(StrToCompressionAlgorithm("gzip"), caNone);
    EXPECT_EQ(StrToCompressionAlgorithm(""), caNone);
    const std::uint32_t sizes[10] = {102400,  524288,  524288,  524288,  1048576,
                                     1048576, 1048576, 1572864, 1572864, 1572864};
    for (int mode = 0; mode <= 9; ++mode)
        EXPECT_EQ(DefaultCompressionBlockSize(std::uint8_t(mode)), sizes[mode]) << mode;
}

// A Turkish user's locale upper-cases "i" to a dotted capital (or leaves it as it is): the names
// are read the same under every locale.
TEST(Compression, AlgorithmNamesWhateverTheLocale) {
    for (const char* charmap : {"ISO-8859-9", "UTF-8"}) {
        ot::testsupport::ScopedUserLocale turkish("tr_TR", charmap);
        if (!turkish.Active()) GTEST_SKIP() << "no Turkish locale can be made";
        EXPECT_EQ(StrToCompressionAlgorithm("zlib"), caZlib) << charmap;
        EXPECT_EQ(StrToCompressionAlgorithm("bzip"), caBzip) << charmap;
        EXPECT_EQ(StrToCompressionAlgorithm("Ppm"), caPPM) << charmap;
    }
}

TEST(Compression, RoundTripsEveryAlgorithmAndMode) {
    const std::vector<Bytes> inputs = {
        Bytes{'x'},         Bytes{'x', 'x'},     Bytes{0, 255, 0}, RandomBytes(70000, 1),
        Bytes(300000, 'z'), Bytes(1 << 17, 'q'), Prose(120000, 2),
    };
    for (TZDBCompressionAlgorithm alg : {caZlib, caBzip, caPPM}) {
        for (int mode = alg == caZlib ? 0 : 1; mode <= 9; ++mode) {
            for (const Bytes& in : inputs) {
                const Bytes packed = Compress(alg, mode, in);
                EXPECT_EQ(Decompress(alg, packed, int(in.size())), in)
                    << "alg " << int(alg) << " mode " << mode << " size " << in.size();
            }
        }
    }
}

TEST(Compression, RepetitiveInputShrinksAndFormatsAreTheLibraries) {
    const Bytes zeros(1 << 20, 0);
    for (TZDBCompressionAlgorithm alg : {caZlib, caBzip, caPPM})
        EXPECT_LT(Compress(alg, 5, zeros).size(), 5000u) << int(alg);
    const Bytes z = Compress(caZlib, 9, Prose(1000, 3));
    ASSERT_GE(z.size(), 2u);
    EXPECT_EQ(z[0], 0x78); // zlib stream header, deflate with a 32 KiB window
    EXPECT_EQ((z[0] * 256 + z[1]) % 31, 0);
    const Bytes b = Compress(caBzip, 7, Prose(1000, 3));
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "BZh7");
}

TEST(Compression, RefusesNoneEmptyAndInvalidModes) {
    const Bytes in = Prose(100, 4);
    const struct {
        TZDBCompressionAlgorithm alg;
        int mode;
        int size;
    } refused[] = {
        {caNone, 5, 100},  {caZlib, 5, 0},   {caBzip, 0, 100},  {caPPM, 0, 100},
        {caBzip, 10, 100}, {caPPM, 10, 100}, {caZlib, 10, 100}, {7, 5, 100},
    };
    for (const auto& r : refused) {
        int outSize = 123;
        HeapBlock out;
        EXPECT_FALSE(CompressBuffer(r.alg, std::uint8_t(r.mode), in.data(), outSize, out, r.size))
            << int(r.alg) << " " << r.mode;
        EXPECT_EQ(outSize, 0);
        EXPECT_EQ(out, nullptr);
    }
    const Bytes packed = Compress(caZlib, 5, in);
    int outSize = 100;
    HeapBlock out;
    EXPECT_FALSE(DecompressBuffer(caNone, packed.data(), int(packed.size()), outSize, out));
    outSize = 100;
    EXPECT_FALSE(DecompressBuffer(caZlib, packed.data(), 0, outSize, out));
    outSize = 0; // no expected size: no bound, so refused
    EXPECT_FALSE(DecompressBuffer(caZlib, packed.data(), int(packed.size()), outSize, out));
}

// Damaged, truncated or oversized data is refused (or decodes to something the block check
// catches) without reading or writing outside the buffers; ASan watches the accesses.
TEST(Compression, DamagedDataIsRefusedWithinBounds) {
    const Bytes text = Prose(50000, 5);
    for (TZDBCompressionAlgorithm alg : {caZlib, caBzip, caPPM}) {
        const Bytes packed = Compress(alg, 3, text);
        // More output than expected is refused rather than grown.
        EXPECT_TRUE(Decompress(alg, packed, int(text.size()) - 1).size() < text.size() - 1 || alg == caPPM)
            << int(alg);
        // Truncated input.
        const Bytes cut(packed.begin(), packed.begin() + std::ptrdiff_t(packed.size() / 2));
        EXPECT_NE(Decompress(alg, cut, int(text.size())), text) << int(alg);
        // Flipped bytes throughout.
        std::mt19937 rng(9);
        for (int trial = 0; trial < 20; ++trial) {
            Bytes bad = packed;
            bad[4 + rng() % (bad.size() - 4)] ^= std::uint8_t(1 + rng() % 255);
            const Bytes out = Decompress(alg, bad, int(text.size()));
            EXPECT_LE(out.size(), text.size());
        }
        // Garbage.
        EXPECT_LE(Decompress(alg, RandomBytes(3000, 11), 5000).size(), 5000u);
    }
    // The PPM decoder stops at the expected size: the caller sees a short or exact count, never
    // an overrun.
    const Bytes ppm = Compress(caPPM, 4, text);
    EXPECT_EQ(Decompress(caPPM, ppm, 1000), Bytes(text.begin(), text.begin() + 1000));
}

TEST(PPMCoder, ModeTableAndHeaderWords) {
    const std::uint32_t words[9] = {0x6011, 0x6022, 0x6063, 0x60F4, 0x6156, 0x6187, 0x6279, 0x663C, 0x663F};
    for (int mode = 1; mode <= 9; ++mode) {
        const PPMModeParams p = PPMModeParameters(mode);
        EXPECT_EQ(PPMHeaderWord(p.MaxOrder, p.MemoryMB), words[mode - 1]) << mode;
        const Bytes packed = Compress(caPPM, mode, Bytes{'q'});
        ASSERT_GE(packed.size(), 5u);
        std::uint32_t w;
        std::memcpy(&w, packed.data(), 4);
        EXPECT_EQ(w, words[mode - 1]);
        EXPECT_LE(packed.size(), 1u + 0 + 50); // the bound for one byte
    }
    EXPECT_EQ(PPMModeParameters(0).MaxOrder, 0);
    EXPECT_EQ(PPMModeParameters(10).MaxOrder, 0);
}

TEST(PPMCoder, RefusesForeignHeadersAndRespectsTheOutputBound) {
    const Bytes text = Prose(2000, 6);
    Bytes packed = Compress(caPPM, 2, text);
    Bytes out(text.size());
    EXPECT_EQ(PPMDecompress(packed.data(), int(packed.size()), out.data(), int(out.size())),
              int(text.size()));
    for (std::uint8_t variant : {0x00, 0x50, 0x70, 0xF0}) {
        Bytes bad = packed;
        bad[1] = std::uint8_t((bad[1] & 0x0F) | variant);
        EXPECT_EQ(PPMDecompress(bad.data(), int(bad.size()), out.data(), int(out.size())), 0);
    }
    EXPECT_EQ(PPMDecompress(packed.data(), 3, out.data(), int(out.size())), 0);
    // Only the order and memory of a compression mode, with nothing in the unused bits: a
    // damaged word cannot ask for more model memory than the largest mode.
    for (std::uint32_t word : {0x6FFFu, 0x6021u, 0x6010u, 0x10006011u}) {
        Bytes bad = packed;
        std::memcpy(bad.data(), &word, 4);
        EXPECT_EQ(PPMDecompress(bad.data(), int(bad.size()), out.data(), int(out.size())), 0) << word;
    }
    EXPECT_EQ(PPMCompress(text.data(), int(text.size()), out.data(), int(out.size()), 5, 17), 0);

    // Incompressible input does not fit a buffer of its own size: failure, not an overrun.
    const Bytes noise = RandomBytes(4000, 7);
    std::vector<std::uint8_t> small(noise.size() + 8, 0xEE);
    EXPECT_EQ(PPMCompress(noise.data(), int(noise.size()), small.data(), int(noise.size()), 5, 16), 0);
    for (std::size_t i = noise.size(); i < small.size(); ++i)
        EXPECT_EQ(small[i], 0xEE);
    // With the bound CompressBuffer gives (InSize + InSize div 20 + 50) it fits.
    const Bytes packedNoise = Compress(caPPM, 4, noise);
    EXPECT_LE(packedNoise.size(), noise.size() + noise.size() / 20 + 50);
    EXPECT_EQ(Decompress(caPPM, packedNoise, int(noise.size())), noise);
}

TEST(PPMCoder, SmallModelsRestartWhenMemoryRunsOut) {
    // 2 MiB at order 2 and 7 MiB at order 4 fill up over a few MiB of varied input; the model
    // starts afresh and the round trip still holds.
    Bytes mixed = Prose(1500000, 8);
    const Bytes noise = RandomBytes(1500000, 9);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    for (int mode : {1, 3}) {
        const Bytes packed = Compress(caPPM, mode, mixed);
        EXPECT_EQ(Decompress(caPPM, packed, int(mixed.size())), mixed) << mode;
    }
}

TEST(PPMCoder, TwoThreadsCompressAtOnce) {
    const Bytes a = Prose(400000, 10), b = RandomBytes(200000, 11);
    Bytes pa, pb, ra, rb;
    const Bytes expectA = Compress(caPPM, 5, a), expectB = Compress(caPPM, 5, b);
    std::thread t1([&] {
        pa = Compress(caPPM, 5, a);
        ra = Decompress(caPPM, pa, int(a.size()));
    });
    std::thread t2([&] {
        pb = Compress(caPPM, 5, b);
        rb = Decompress(caPPM, pb, int(b.size()));
    });
    t1.join();
    t2.join();
    EXPECT_EQ(pa, expectA);
    EXPECT_EQ(pb, expectB);
    EXPECT_EQ(ra, a);
    EXPECT_EQ(rb, b);
}
