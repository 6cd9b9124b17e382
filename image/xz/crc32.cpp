#include "image/xz/crc32.h"

namespace boot {

// A section of its own so the protected-mode link can place the table after
// the scratch heap; it is zero-initialised like the rest of .bss.
__attribute__((section(".bss.crc32_lookup_table"), aligned(8))) u32 crc32_lookup_table[256];
__attribute__((section(".bss.crc32_lookup_table"), aligned(8))) u32 crc32_slice_tables[7][256];

namespace {

// Every table is linear in its index (entry i xor j is entry i xor entry j),
// so only the entries of the eight single bits are computed; the entries
// from `bit` to 2 * bit - 1 are then entry `bit` xor the entries below it,
// a contiguous run filled two entries per 64-bit step.  That keeps the
// set-up small next to the decode of a small stream.
void fill_from_single_bits(u32 *t) {
  t[0] = 0;
  for (u32 bit = 2; bit < 256; bit <<= 1) {
    u64 both = u64(t[bit]) << 32 | t[bit];
    for (u32 j = 0; j < bit; j += 2) {
      u64 pair;
      __builtin_memcpy(&pair, t + j, 8);
      pair ^= both;
      __builtin_memcpy(t + bit + j, &pair, 8);
    }
  }
}

}  // namespace

void crc32_table_setup() {
  u32 *t0 = crc32_lookup_table;
  u32 r = crc32_polynomial;  // entry 0x80: eight rounds leave only the last one's XOR
  for (u32 bit = 0x80; bit != 0; bit >>= 1) {
    t0[bit] = r;
    r = (r >> 1) ^ ((r & 1) ? crc32_polynomial : 0);
  }
  fill_from_single_bits(t0);
  const u32 *previous = t0;
  for (int k = 0; k < 7; ++k) {
    u32 *t = crc32_slice_tables[k];
    for (u32 bit = 1; bit < 256; bit <<= 1) t[bit] = (previous[bit] >> 8) ^ t0[previous[bit] & 0xFF];
    fill_from_single_bits(t);
    previous = t;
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
