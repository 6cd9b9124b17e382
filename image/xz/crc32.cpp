#include "image/xz/crc32.h"

namespace boot {

// A section of its own so the protected-mode link can place the table after
// the scratch heap; it is zero-initialised like the rest of .bss.
__attribute__((section(".bss.crc32_lookup_table"))) u32 crc32_lookup_table[256];

void crc32_table_setup() {
  for (u32 i = 0; i < 256; ++i) {
    u32 r = i;
    for (int round = 0; round < 8; ++round)
      r = (r >> 1) ^ ((r & 1) ? crc32_polynomial : 0);
    crc32_lookup_table[i] = r;
  }
}

u32 crc32_continue(const u8 *bytes, u64 count, u32 previous) {
  u32 reg = ~previous;
  for (u64 i = 0; i < count; ++i)
    reg = crc32_lookup_table[(reg ^ bytes[i]) & 0xFF] ^ (reg >> 8);
  return ~reg;
}

}  // namespace boot
