// The container format of our stand-in 842 library.
//
// This is not the 842 format: it is a simple reversible format of our own
// that keeps the library's calling contract (lengths in and out, -28 when
// the output does not fit, -22 for corrupt input).
//
//   header   2 bytes magic 0x84 0x2A, u32 original length, u32 CRC-32 of
//            the original bytes (little-endian)
//   tokens   t < 0x80: t + 1 literal bytes follow (1..128)
//            t >= 0x80: one byte follows, repeated t - 0x80 + 3 times (3..130)
//
// The tokens must produce exactly the original length and nothing may
// follow them.
#ifndef PLATFORM_SW842_SW842_FORMAT_H
#define PLATFORM_SW842_SW842_FORMAT_H

#include "platform/kernel/module_abi.h"

constexpr u8 sw842_magic0 = 0x84;
constexpr u8 sw842_magic1 = 0x2a;
constexpr unsigned int sw842_header_size = 10;
constexpr unsigned int sw842_max_literal = 128;
constexpr unsigned int sw842_min_run = 3;
constexpr unsigned int sw842_max_run = 130;
constexpr u8 sw842_run_token = 0x80;

inline u32 sw842_crc32(const u8 *p, unsigned int n)
{
    u32 crc = 0xffffffffu;
    for (unsigned int i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void sw842_put32(u8 *p, u32 v)
{
    p[0] = u8(v);
    p[1] = u8(v >> 8);
    p[2] = u8(v >> 16);
    p[3] = u8(v >> 24);
}

inline u32 sw842_get32(const u8 *p)
{
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

#endif
