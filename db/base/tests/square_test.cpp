#include <gtest/gtest.h>

#include "db/base/square.h"
#include "db/base/strformat.h"
#include "db/base/tests/cipher_test_util.h"

using namespace zdb;

namespace {

// Published validation values.
const cipher_test::BlockVector Vectors[] = {
    {"00000000000000000000000000000000", "00000000000000000000000000000000",
     "3C00428F8ABBC0B84F057CC19C26F8CF"},
    {"000102030405060708090A0B0C0D0E0F", "000102030405060708090A0B0C0D0E0F",
     "7C3491D94994E70F0EC2E7A5CCB5A14F"},
    {"80000000000000000000000000000000", "0F1E2D3C4B5A69788796A5B4C3D2E1F0",
     "FFD90E8A92A1B025108168714F7923F7"},
};

} // namespace

TEST(Square, PublishedVectorsEncodeAndDecode) {
    cipher_test::CheckBlockVectors<SquareBlock>(Vectors, 16);
}

TEST(Square, RoundTripsVariedBlocksAndShortKeys) {
    for (int keyLen : {0, 5, 16, 20}) {
        std::string key(std::size_t(keyLen), '\0');
        for (int i = 0; i < keyLen; ++i)
            key[std::size_t(i)] = char(i * 37 + 11);
        SquareBlock sq;
        sq.SetKey(key.data(), keyLen);
        std::uint32_t seed = 7u + unsigned(keyLen);
        for (int n = 0; n < 50; ++n) {
            unsigned char p[16] = {0}, c[16], d[16];
            RndXORBuffer(seed, p, 16);
            sq.EncodeBlock(p, c);
            EXPECT_NE(0, CompareBuffers(p, c, 16));
            sq.DecodeBlock(c, d);
            ASSERT_EQ(0, CompareBuffers(p, d, 16)) << keyLen << " " << n;
        }
    }
}
