// Image-only parts of the five-level exit.
#include "image/paging/five_level_machine.h"

#include "image/lib/string.h"
#include "image/paging/ident_map.h"
#include "image/paging/machine.h"

namespace boot {

u8* five_level_memory(u64 address) {
  // A small fixed address is real memory here (the BIOS data area).
  asm("" : "+r"(address));
  return reinterpret_cast<u8*>(static_cast<uptr>(address));
}

void make_low_memory_reachable() {
  // Map the lowest 2 MiB into the lowest 256 TiB of the current tables
  // (top-level entry 0) from this image's own table pool; nothing else uses
  // the pool of the unrelocated image, and the new 4-level table is a copy
  // of that same lowest part, so the mapping holds on both sides of the
  // switch.
  u64* top5 = reinterpret_cast<u64*>(static_cast<uptr>(read_cr3() & pte_address_mask));
  if (!(top5[0] & pte_present)) return;
  u64* top4 = reinterpret_cast<u64*>(static_cast<uptr>(top5[0] & pte_address_mask));
  // Already mapped (firmware maps everything, often with 1 GiB pages, which
  // the table filler would take for a table): leave the tables alone.
  if (top4[0] & pte_present) {
    const u64 level3 = reinterpret_cast<u64*>(static_cast<uptr>(top4[0] & pte_address_mask))[0];
    if (level3 & pte_present) {
      if (level3 & pte_large_page) return;
      if (reinterpret_cast<u64*>(static_cast<uptr>(level3 & pte_address_mask))[0] & pte_present) return;
    }
  }
  use_boot_table_pool();
  table_page_pool.base = boot_page_tables_address();
  table_page_pool.size = table_pool_pages * page_bytes;
  memset(reinterpret_cast<void*>(static_cast<uptr>(table_page_pool.base)), 0, table_page_pool.size);
  if (kernel_ident_mapping_init(&identity_map_info, top4, 0, size_2m) == 0) write_cr3(read_cr3());
}

void run_paging_switch(u64 code_address, u64 new_top) {
  // The copy keeps RBX, RBP, R12-R15 and RSP; it clobbers RAX, RCX, RDX
  // (all caller-saved) and needs nothing else.
  asm volatile("call *%0" : : "r"(code_address), "D"(new_top) : "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
}

}  // namespace boot
