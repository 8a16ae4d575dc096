// Database page coding with the Blowfish, Twofish and Square algorithms (numbers 4-7).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/base/blowfish.h"
#include "db/base/cipher.h"
#include "db/base/ripemd.h"
#include "db/base/square.h"
#include "db/base/strformat.h"
#include "db/base/twofish.h"

using namespace zdb;

namespace {

struct Algorithm {
    int number;
    const char* name;
    const char* className;
    size_t block;
    size_t maxKey;
};

const Algorithm Algorithms[] = {
    {4, "Blowfish", "TCipher_Blowfish", 8, 56},
    {5, "Twofish_128", "TCipher_Twofish", 16, 32},
    {6, "Twofish_256", "TCipher_Twofish", 16, 32},
    {7, "Square", "TCipher_Square", 16, 16},
};

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> v(size, 0);
    RndXORBuffer(seed, v.data(), int(size));
    return v;
}

} // namespace

TEST(BlowfishTwofishSquarePages, TableEntries) {
    for (const Algorithm& a : Algorithms) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(CipherAlgorithmName(a.number), a.name);
        std::unique_ptr<TCipher> c = MakeCipher(a.number, "secret");
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->ClassName(), a.className);
        EXPECT_EQ(c->BufSize(), a.block);
        EXPECT_EQ(c->MaxKeySize(), a.maxKey);
    }
}

TEST(BlowfishTwofishSquarePages, EveryPageSizeRoundTrips) {
    // Data areas of every page size (page size less the 40-byte header), the 256-byte check
    // block and lengths around the block sizes, so the partial last block is covered.
    std::vector<size_t> sizes = {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 256};
    for (size_t page = 512; page <= 65536; page *= 2)
        sizes.push_back(page - 40);
    for (const Algorithm& a : Algorithms)
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(a.name) + " " + std::to_string(size));
            const std::vector<uint8_t> plain = Pattern(size, uint32_t(size) + 1);
            std::vector<uint8_t> buf = plain;
            ASSERT_TRUE(EncryptBuffer(a.number, buf.data(), size, "page password"));
            if (size >= 4) {
                EXPECT_NE(buf, plain);
            }
            ASSERT_TRUE(DecryptBuffer(a.number, buf.data(), size, "page password"));
            ASSERT_EQ(buf, plain);
        }
}

TEST(BlowfishTwofishSquarePages, EqualPagesEncryptEquallyAndAlgorithmsDiffer) {
    const std::vector<uint8_t> page = Pattern(8152, 99);
    std::vector<std::vector<uint8_t>> images;
    for (const Algorithm& a : Algorithms) {
        std::vector<uint8_t> first = page, second = page;
        EncryptBuffer(a.number, first.data(), first.size(), "pw");
        EncryptBuffer(a.number, second.data(), second.size(), "pw");
        EXPECT_EQ(first, second) << a.name;
        images.push_back(first);
        // A wrong password does not restore the page.
        DecryptBuffer(a.number, first.data(), first.size(), "pW");
        EXPECT_NE(first, page) << a.name;
    }
    for (size_t i = 0; i < images.size(); ++i)
        for (size_t j = i + 1; j < images.size(); ++j)
            EXPECT_NE(images[i], images[j]) << i << " " << j;
}

namespace {

// One block of a page coded by hand from the primitives: key = the first KeyLen bytes of the
// algorithm's digest of the password, vector = the encryption of 0xFF bytes under the key from
// the RIPEMD-256 digest, and C = E(P xor vector).
template <class Block>
std::vector<uint8_t> FirstBlockByHand(const std::vector<uint8_t>& digest, size_t keyLen,
                                      const std::vector<uint8_t>& plain) {
    THash_RipeMD256 h256;
    const std::vector<uint8_t> d256 = h256.CalcBuffer("pw", 2);
    Block ivKey;
    ivKey.SetKey(d256.data(), int(std::min<size_t>(d256.size(), Block::MaxKeySize)));
    std::vector<uint8_t> iv(Block::BlockSize, 0xFF);
    ivKey.EncodeBlock(iv.data(), iv.data());
    Block key;
    key.SetKey(digest.data(), int(keyLen));
    std::vector<uint8_t> c(Block::BlockSize);
    XORBuffers(plain.data(), iv.data(), Block::BlockSize, c.data());
    key.EncodeBlock(c.data(), c.data());
    return c;
}

} // namespace

TEST(BlowfishTwofishSquarePages, KeysAndVectorFollowTheAlgorithmTable) {
    THash_RipeMD128 h128;
    THash_RipeMD256 h256;
    const std::vector<uint8_t> d128 = h128.CalcBuffer("pw", 2), d256 = h256.CalcBuffer("pw", 2);
    const std::vector<uint8_t> page = Pattern(16, 5);
    struct Row {
        int alg;
        std::vector<uint8_t> expected;
    };
    const Row rows[] = {
        {4, FirstBlockByHand<BlowfishBlock>(d256, 32, page)},
        {5, FirstBlockByHand<TwofishBlock>(d128, 16, page)},
        {6, FirstBlockByHand<TwofishBlock>(d256, 32, page)},
        {7, FirstBlockByHand<SquareBlock>(d128, 16, page)},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> buf = page;
        EncryptBuffer(r.alg, buf.data(), buf.size(), "pw");
        buf.resize(r.expected.size());
        EXPECT_EQ(buf, r.expected) << r.alg;
    }
}

TEST(BlowfishTwofishSquarePages, CodeStringWorksInTextFormats) {
    for (int format : {fmtCOPY, fmtHEX, fmtHEXL, fmtMIME64, fmtUU, fmtXX}) {
        SCOPED_TRACE(format);
        const std::string plain = "The quick brown fox jumps over the lazy dog";
        const std::string text = ConvertStringTo(plain.data(), int(plain.size()), format);
        std::unique_ptr<TCipher> enc = MakeCipher(7, "pw"), dec = MakeCipher(7, "pw");
        const std::string coded = enc->CodeString(text, paEncode, format);
        EXPECT_NE(coded, text);
        EXPECT_EQ(dec->CodeString(coded, paDecode, format), text);
    }
    std::unique_ptr<TCipher> c = MakeCipher(4, "pw");
    EXPECT_THROW(c->CodeString("zz", paEncode, fmtHEX), EStringFormat);
    EXPECT_THROW(c->CodeString("41", paEncode, 0), EStringFormat);
}
