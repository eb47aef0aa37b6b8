/* endian.h — little-endian loads and stores, independent of the host's byte
 * order. Every multi-byte number in a TARN file goes through these. */
#ifndef TARNLIB_CORE_ENDIAN_H
#define TARNLIB_CORE_ENDIAN_H

#include <cstdint>
#include <cstring>

namespace tarn {

inline uint16_t load_u16(const uint8_t *p)
{
    // Byte 0 is the low byte: bytes 0x34 0x12 load as 0x1234.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t load_u32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t load_u64(const uint8_t *p)
{
    // The low word comes from the first four bytes, the high word from the next four.
    return static_cast<uint64_t>(load_u32(p)) | (static_cast<uint64_t>(load_u32(p + 4)) << 32);
}

inline double load_f64(const uint8_t *p)
{
    uint64_t bits = load_u64(p);
    double value;
    // memcpy carries the raw bits into the double without any numeric conversion.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline void store_u16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void store_u32(uint8_t *p, uint32_t v)
{
    // Byte i gets bits 8i to 8i+7, lowest byte first, so load_u32 reads back the same value.
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void store_u64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void store_f64(uint8_t *p, double v)
{
    uint64_t bits;
    // The double's bits are stored exactly as held in memory, so load_f64 restores the same value.
    std::memcpy(&bits, &v, sizeof bits);
    store_u64(p, bits);
}

} // namespace tarn

#endif
