#pragma once
// Square block cipher: 128-bit block, 128-bit key, eight rounds.
#include <cstdint>

#include "db/base/cipher.h"

namespace zdb {

class SquareBlock {
public:
    static constexpr int BlockSize = 16;
    static constexpr int MaxKeySize = 16;
    // Bytes of key schedule: nine encryption and nine decryption round keys.
    static constexpr int ScheduleSize = 2 * 9 * 16;

    // Builds the round keys from Size bytes of Key, zero-filled to 16 bytes (a longer key is
    // cut, a negative size taken as 0).
    void SetKey(const void* key, int size);
    void EncodeBlock(const void* src, void* dst) const;
    void DecodeBlock(const void* src, void* dst) const;

private:
    // Round keys as four row words each, byte j of a row in bits 8j..8j+7.
    std::uint32_t E[9][4];
    std::uint32_t D[9][4];
};

// Square cipher of the database encryption (block 16, key 16 bytes).
class TCipher_Square : public TScheduledCipher<SquareBlock> {
public:
    explicit TCipher_Square(std::shared_ptr<TProtection> protection = nullptr)
        : TScheduledCipher(std::move(protection)) {}
    const char* ClassName() const override { return "TCipher_Square"; }
};

} // namespace zdb
