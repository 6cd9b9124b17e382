#pragma once
// CRC-32 of the .xz format (reflected polynomial 0xEDB88320).
//
// The table lives in the image's zero-initialised data and is rebuilt by the
// unpack routine before every decode; the decoder only reads it.

#include "image/lib/types.h"

namespace boot {

inline constexpr u32 crc32_polynomial = 0xEDB88320u;

// 256 entries: entry i is the CRC register after shifting i through eight
// rounds of the reflected polynomial.
extern u32 crc32_lookup_table[256];

// Derived tables for eight bytes per step: entry i of table k is the
// register after entry i of the table above it is shifted through one more
// zero byte.  Built together with crc32_lookup_table, next to it.
extern u32 crc32_slice_tables[7][256];

// Fills crc32_lookup_table and crc32_slice_tables.  Cheap enough to run on
// every decode.
void crc32_table_setup();

// CRC-32 of `count` bytes continued from `previous` (the CRC-32 of what came
// before them; 0 to start).  A count of 0 gives `previous` unchanged.
u32 crc32_continue(const u8 *bytes, u64 count, u32 previous);

}  // namespace boot
