#pragma once
// Little-endian integers in byte buffers, whatever the host's byte order or alignment.
// Every structure the engine stores or streams is encoded field by field with these.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zdb {

// On a little-endian host each is one unaligned move (a byte loop is not always seen as one).
namespace lebytes {
template <class T> inline void putLE(void* p, T v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        auto* b = static_cast<unsigned char*>(p);
        for (size_t i = 0; i < sizeof v; ++i)
            b[i] = uint8_t(uint64_t(v) >> (8 * i));
    }
}
template <class T> inline T getLE(const void* p) {
    if constexpr (std::endian::native == std::endian::little) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        auto* b = static_cast<const unsigned char*>(p);
        uint64_t v = 0;
        for (size_t i = sizeof(T); i-- > 0;)
            v = (v << 8) | b[i];
        return T(v);
    }
}

} // namespace lebytes

inline void PutLE16(void* p, uint16_t v) {
    lebytes::putLE(p, v);
}
inline void PutLE32(void* p, uint32_t v) {
    lebytes::putLE(p, v);
}
inline void PutLE64(void* p, uint64_t v) {
    lebytes::putLE(p, v);
}
inline uint16_t GetLE16(const void* p) {
    return lebytes::getLE<uint16_t>(p);
}
inline uint32_t GetLE32(const void* p) {
    return lebytes::getLE<uint32_t>(p);
}
inline uint64_t GetLE64(const void* p) {
    return lebytes::getLE<uint64_t>(p);
}

// An integer of 1, 2, 4 or 8 bytes, sign- or zero-extended to 64 bits.
inline int64_t GetLEInt(const void* p, int size, bool isSigned) {
    switch (size) {
    case 1: {
        uint8_t v = *static_cast<const unsigned char*>(p);
        return isSigned ? int64_t(int8_t(v)) : int64_t(v);
    }
    case 2: {
        uint16_t v = GetLE16(p);
        return isSigned ? int64_t(int16_t(v)) : int64_t(v);
    }
    case 4: {
        uint32_t v = GetLE32(p);
        return isSigned ? int64_t(int32_t(v)) : int64_t(v);
    }
    default:
        return int64_t(GetLE64(p));
    }
}
// The low `size` bytes (1, 2, 4 or 8) of v.
inline void PutLEInt(void* p, int size, int64_t v) {
    auto* b = static_cast<unsigned char*>(p);
    for (int i = 0; i < size && i < 8; ++i)
        b[i] = uint8_t(uint64_t(v) >> (8 * i));
}

// A value of type T stored in the host's own byte order at any address (record buffers are
// unaligned).
template <class T> inline T LoadUnaligned(const void* p) {
    T v{};
    std::memcpy(&v, p, sizeof v);
    return v;
}
// A 10-byte extended float as stored in records and converted values.
inline long double LoadExtended(const void* p) {
    long double v = 0;
    std::memcpy(&v, p, 10);
    return v;
}

} // namespace zdb
