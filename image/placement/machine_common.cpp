// Little-endian reads of physical memory, for both builds.
#include "image/lib/string.h"
#include "image/placement/machine.h"

namespace boot {

u8 physical_read8(u64 address) { return *physical_bytes(address); }

u16 physical_read16(u64 address) {
  u16 v;
  memcpy(&v, physical_bytes(address), sizeof v);
  return v;
}

u32 physical_read32(u64 address) {
  u32 v;
  memcpy(&v, physical_bytes(address), sizeof v);
  return v;
}

u64 physical_read64(u64 address) {
  u64 v;
  memcpy(&v, physical_bytes(address), sizeof v);
  return v;
}

}  // namespace boot
