#pragma once
// Blowfish block cipher: 64-bit block, keys of 1 to 56 bytes, halves read big-endian.
#include <cstddef>
#include <cstdint>

#include "db/base/cipher.h"

namespace zdb {

extern const std::uint32_t BlowfishInitP[18];
extern const std::uint32_t BlowfishInitS[4][256];

class BlowfishBlock {
public:
    static constexpr int BlockSize = 8;
    static constexpr int MaxKeySize = 56;
    // Bytes of key schedule: the P-array and the four S-boxes.
    static constexpr int ScheduleSize = (18 + 4 * 256) * 4;

    // Builds the key schedule from Size bytes of Key; a longer key is cut to MaxKeySize, an
    // empty or negative size takes one zero byte.
    void SetKey(const void* key, int size);
    void EncodeBlock(const void* src, void* dst) const;
    void DecodeBlock(const void* src, void* dst) const;

private:
    std::uint32_t F(std::uint32_t x) const {
        return ((S[0][x >> 24] + S[1][(x >> 16) & 0xFF]) ^ S[2][(x >> 8) & 0xFF]) + S[3][x & 0xFF];
    }
    void Encode(std::uint32_t& l, std::uint32_t& r) const;

    std::uint32_t P[18];
    std::uint32_t S[4][256];
};

// Blowfish cipher of the database encryption (block 8, key up to 56 bytes).
class TCipher_Blowfish : public TScheduledCipher<BlowfishBlock> {
public:
    explicit TCipher_Blowfish(std::shared_ptr<TProtection> protection = nullptr)
        : TScheduledCipher(std::move(protection)) {}
    const char* ClassName() const override { return "TCipher_Blowfish"; }
};

} // namespace zdb
