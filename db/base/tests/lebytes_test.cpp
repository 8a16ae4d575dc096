// Little-endian integers in byte buffers: the stored bytes are the file format, so each width
// is checked against its exact bytes, at every alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "db/base/lebytes.h"

using namespace zdb;

TEST(LEBytes, EachWidthStoresItsLowByteFirstAtAnyAlignment) {
    const std::array<uint8_t, 8> bytes = {0x01, 0x82, 0x03, 0xF4, 0x05, 0x86, 0x07, 0xC8};
    for (size_t at = 0; at < 8; ++at) {
        SCOPED_TRACE("offset " + std::to_string(at));
        std::array<uint8_t, 24> buffer{};
        std::copy(bytes.begin(), bytes.end(), buffer.begin() + std::ptrdiff_t(at));
        const uint8_t* p = buffer.data() + at;
        EXPECT_EQ(0x8201u, GetLE16(p));
        EXPECT_EQ(0xF4038201u, GetLE32(p));
        EXPECT_EQ(0xC8078605F4038201ull, GetLE64(p));

        std::array<uint8_t, 24> written{};
        uint8_t* q = written.data() + at;
        PutLE64(q, 0xC8078605F4038201ull);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), q));
        written.fill(0);
        PutLE32(q, 0xF4038201u);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4, q));
        EXPECT_EQ(0, q[4]); // nothing past the width
        PutLE16(q, 0x0807);
        EXPECT_EQ(0x07, q[0]);
        EXPECT_EQ(0x08, q[1]);
        EXPECT_EQ(0x03, q[2]);
    }
}
