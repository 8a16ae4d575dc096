#pragma once
// Twofish block cipher: 128-bit block, keys of 128, 192 or 256 bits (shorter keys are
// zero-filled to the next of these lengths).
#include <cstdint>

#include "db/base/cipher.h"

namespace zdb {

class TwofishBlock {
public:
    static constexpr int BlockSize = 16;
    static constexpr int MaxKeySize = 32;
    // Bytes of key schedule: 40 round subkeys and the four key-dependent S-box tables.
    static constexpr int ScheduleSize = 40 * 4 + 4 * 256 * 4;

    // Builds the schedule from Size bytes of Key (a longer key is cut to MaxKeySize, a negative
    // size taken as 0).
    void SetKey(const void* key, int size);
    void EncodeBlock(const void* src, void* dst) const;
    void DecodeBlock(const void* src, void* dst) const;

private:
    std::uint32_t G0(std::uint32_t x) const {
        return M[0][x & 0xFF] ^ M[1][(x >> 8) & 0xFF] ^ M[2][(x >> 16) & 0xFF] ^ M[3][x >> 24];
    }
    std::uint32_t G1(std::uint32_t x) const {
        return M[0][x >> 24] ^ M[1][x & 0xFF] ^ M[2][(x >> 8) & 0xFF] ^ M[3][(x >> 16) & 0xFF];
    }

    std::uint32_t K[40];
    // The key-dependent S-boxes combined with the MDS matrix column of their byte position.
    std::uint32_t M[4][256];
};

// Twofish cipher of the database encryption (block 16, key up to 32 bytes).
class TCipher_Twofish : public TScheduledCipher<TwofishBlock> {
public:
    explicit TCipher_Twofish(std::shared_ptr<TProtection> protection = nullptr)
        : TScheduledCipher(std::move(protection)) {}
    const char* ClassName() const override { return "TCipher_Twofish"; }
};

} // namespace zdb
