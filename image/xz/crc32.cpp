#include "image/xz/crc32.h"

namespace boot {

// A section of its own so the protected-mode link can place the table after
// the scratch heap; it is zero-initialised like the rest of .bss.
__attribute__((section(".bss.crc32_lookup_table"))) u32 crc32_lookup_table[256];
__attribute__((section(".bss.crc32_lookup_table"))) u32 crc32_slice_tables[7][256];

void crc32_table_setup() {
  for (u32 i = 0; i < 256; ++i) {
    u32 r = i;
    for (int round = 0; round < 8; ++round)
      r = (r >> 1) ^ ((r & 1) ? crc32_polynomial : 0);
    crc32_lookup_table[i] = r;
  }
  for (u32 i = 0; i < 256; ++i) {
    u32 r = crc32_lookup_table[i];
    for (int k = 0; k < 7; ++k) {
      r = (r >> 8) ^ crc32_lookup_table[r & 0xFF];
      crc32_slice_tables[k][i] = r;
    }
  }
}

u32 crc32_continue(const u8 *bytes, u64 count, u32 previous) {
  const u32 *t0 = crc32_lookup_table;
  const u32(*t)[256] = crc32_slice_tables;
  u32 reg = ~previous;
  // Eight bytes per step: the result is the byte-at-a-time one, but the
  // eight lookups are independent instead of one long dependency chain.
  while (count >= 8) {
    u32 lo = (u32(bytes[0]) | u32(bytes[1]) << 8 | u32(bytes[2]) << 16 | u32(bytes[3]) << 24) ^ reg;
    u32 hi = u32(bytes[4]) | u32(bytes[5]) << 8 | u32(bytes[6]) << 16 | u32(bytes[7]) << 24;
    reg = t[6][lo & 0xFF] ^ t[5][(lo >> 8) & 0xFF] ^ t[4][(lo >> 16) & 0xFF] ^ t[3][lo >> 24] ^
          t[2][hi & 0xFF] ^ t[1][(hi >> 8) & 0xFF] ^ t[0][(hi >> 16) & 0xFF] ^ t0[hi >> 24];
    bytes += 8;
    count -= 8;
  }
  while (count-- != 0) reg = t0[(reg ^ *bytes++) & 0xFF] ^ (reg >> 8);
  return ~reg;
}

}  // namespace boot
