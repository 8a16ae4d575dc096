#include "db/base/rijndael.h"

#include <cstring>

#include "db/base/strformat.h"

namespace zdb {

namespace {

struct Tables {
    uint8_t S[256], Si[256];
    uint32_t Te[4][256], Td[4][256];

    static uint8_t mul(uint8_t a, uint8_t b) {
        uint8_t p = 0;
        while (b) {
            if (b & 1) p ^= a;
            a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
            b >>= 1;
        }
        return p;
    }

    static uint32_t ror8(uint32_t x) { return (x >> 8) | (x << 24); }

    Tables() {
        // S-box: multiplicative inverse in GF(2^8) followed by the affine map.
        for (int x = 0; x < 256; ++x) {
            uint8_t inv = 0;
            if (x)
                for (int y = 1; y < 256; ++y)
                    if (mul(uint8_t(x), uint8_t(y)) == 1) {
                        inv = uint8_t(y);
                        break;
                    }
            uint8_t s = inv;
            for (int i = 1; i < 5; ++i)
                s ^= uint8_t((inv << i) | (inv >> (8 - i)));
            S[x] = uint8_t(s ^ 0x63);
            Si[S[x]] = uint8_t(x);
        }
        for (int x = 0; x < 256; ++x) {
            const uint8_t s = S[x], si = Si[x];
            Te[0][x] = uint32_t(mul(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | mul(s, 3);
            Td[0][x] = uint32_t(mul(si, 14)) << 24 | uint32_t(mul(si, 9)) << 16 | uint32_t(mul(si, 13)) << 8 |
                       mul(si, 11);
            for (int t = 1; t < 4; ++t) {
                Te[t][x] = ror8(Te[t - 1][x]);
                Td[t][x] = ror8(Td[t - 1][x]);
            }
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

inline uint32_t subWord(const Tables& T, uint32_t w) {
    return uint32_t(T.S[w >> 24]) << 24 | uint32_t(T.S[(w >> 16) & 0xFF]) << 16 |
           uint32_t(T.S[(w >> 8) & 0xFF]) << 8 | T.S[w & 0xFF];
}

constexpr int kDecOffset = 60; // words: the decryption schedule follows the encryption one

// One block through the rounds of one direction: its four round tables, the S-box of its last
// round and its round keys. Row r of output column c comes from state column c + r forwards
// and c - r for the inverse cipher, which makes the inverse the same rounds over the state
// with columns 1 and 3 swapped (their bytes in the block and their round keys with them).
template <bool Inverse>
void cryptBlock(const uint32_t (&table)[4][256], const uint8_t* sbox, const uint32_t* rk, int rounds,
                uint8_t* block) {
    constexpr int c1 = Inverse ? 3 : 1, c3 = Inverse ? 1 : 3;
    auto round = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return table[0][a >> 24] ^ table[1][(b >> 16) & 0xFF] ^ table[2][(c >> 8) & 0xFF] ^
               table[3][d & 0xFF] ^ k;
    };
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return (uint32_t(sbox[a >> 24]) << 24 | uint32_t(sbox[(b >> 16) & 0xFF]) << 16 |
                uint32_t(sbox[(c >> 8) & 0xFF]) << 8 | sbox[d & 0xFF]) ^
               k;
    };
    uint32_t s0 = LoadBE32(block) ^ rk[0], s1 = LoadBE32(block + 4 * c1) ^ rk[c1];
    uint32_t s2 = LoadBE32(block + 8) ^ rk[2], s3 = LoadBE32(block + 4 * c3) ^ rk[c3];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        const uint32_t t0 = round(s0, s1, s2, s3, rk[0]), t1 = round(s1, s2, s3, s0, rk[c1]);
        const uint32_t t2 = round(s2, s3, s0, s1, rk[2]), t3 = round(s3, s0, s1, s2, rk[c3]);
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    StoreBE32(block, last(s0, s1, s2, s3, rk[0]));
    StoreBE32(block + 4 * c1, last(s1, s2, s3, s0, rk[c1]));
    StoreBE32(block + 8, last(s2, s3, s0, s1, rk[2]));
    StoreBE32(block + 4 * c3, last(s3, s0, s1, s2, rk[c3]));
}

} // namespace

void TCipher_Rijndael::SetupKey(const uint8_t* key, size_t size) {
    const Tables& T = tables();
    uint8_t k[32] = {};
    std::memcpy(k, key, size);
    const int nk = size <= 16 ? 4 : size <= 24 ? 6 : 8;
    rounds_ = nk + 6;
    const int total = 4 * (rounds_ + 1);
    uint32_t* ek = UserWords();
    uint32_t* dk = ek + kDecOffset;
    for (int i = 0; i < nk; ++i)
        ek[i] = LoadBE32(k + 4 * i);
    uint8_t rcon = 1;
    for (int i = nk; i < total; ++i) {
        uint32_t t = ek[i - 1];
        if (i % nk == 0) {
            t = subWord(T, (t << 8) | (t >> 24)) ^ (uint32_t(rcon) << 24);
            rcon = Tables::mul(rcon, 2);
        } else if (nk > 6 && i % nk == 4) {
            t = subWord(T, t);
        }
        ek[i] = ek[i - nk] ^ t;
    }
    // Equivalent inverse cipher: round keys in reverse order, inner ones through InvMixColumns.
    for (int r = 0; r <= rounds_; ++r)
        for (int c = 0; c < 4; ++c) {
            uint32_t w = ek[4 * (rounds_ - r) + c];
            if (r > 0 && r < rounds_)
                w = T.Td[0][T.S[w >> 24]] ^ T.Td[1][T.S[(w >> 16) & 0xFF]] ^ T.Td[2][T.S[(w >> 8) & 0xFF]] ^
                    T.Td[3][T.S[w & 0xFF]];
            dk[4 * r + c] = w;
        }
    std::memset(k, 0, sizeof k);
}

void TCipher_Rijndael::EncodeBlock(uint8_t* block) {
    const Tables& T = tables();
    cryptBlock<false>(T.Te, T.S, UserWords(), rounds_, block);
}

void TCipher_Rijndael::DecodeBlock(uint8_t* block) {
    const Tables& T = tables();
    cryptBlock<true>(T.Td, T.Si, UserWords() + kDecOffset, rounds_, block);
}

} // namespace zdb
