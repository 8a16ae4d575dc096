#include <gtest/gtest.h>

#include "db/base/blowfish.h"
#include "db/base/strformat.h"
#include "db/base/tests/cipher_test_util.h"

using namespace zdb;

namespace {

// The published ECB set, including keys of 1 to 24 bytes.
const cipher_test::BlockVector Vectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
    {"F0E1", "FEDCBA9876543210", "E91D21C1D961A6D6"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
};

} // namespace

TEST(Blowfish, PublishedVectorsEncodeAndDecode) {
    cipher_test::CheckBlockVectors<BlowfishBlock>(Vectors, 8);
}

TEST(Blowfish, KeyBeyondMaximumIsCutAndEmptyKeyIsUsable) {
    std::string key56(56, '\x5A'), key70 = key56 + std::string(14, '\x11');
    BlowfishBlock a, b;
    a.SetKey(key56.data(), 56);
    b.SetKey(key70.data(), 70);
    unsigned char p[8] = {1, 2, 3, 4, 5, 6, 7, 8}, ca[8], cb[8];
    a.EncodeBlock(p, ca);
    b.EncodeBlock(p, cb);
    EXPECT_EQ(0, CompareBuffers(ca, cb, 8));

    BlowfishBlock e;
    e.SetKey(nullptr, -3);
    e.EncodeBlock(p, ca);
    e.DecodeBlock(ca, cb);
    EXPECT_EQ(0, CompareBuffers(p, cb, 8));
}
