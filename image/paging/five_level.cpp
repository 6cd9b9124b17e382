/*
 * When CR4 shows 5-level paging, the exit borrows 8 KiB of low memory, saves its contents, and
 * fills it with a top-level table and a patched copy of the switch code. That copy runs with the
 * borrowed table as its new top. The table then moves to its final page, and only afterwards do
 * the saved bytes return.
 */
#include "image/paging/five_level.h"

#include "image/lib/console.h"
#include "image/lib/ground_state.h"
#include "image/lib/string.h"
#include "image/paging/five_level_machine.h"
#include "image/paging/ident_map.h"
#include "image/paging/machine.h"

namespace boot {

// Kept with the initialised data so that it travels with the relocated copy.
__attribute__((section(".data"))) u64 trampoline_area = 0;
u8 low_memory_backup[trampoline_bytes];

namespace {

u16 read_low16(u64 address) {
  u16 value;
  // Copied bytewise because the word at 0x413 sits at an odd address.
  memcpy(&value, five_level_memory(address), sizeof value);
  return value;
}

void* at(u64 address) { return five_level_memory(address); }

}  // namespace

u64 trampoline_area_limit(const boot_param_page* page) {
  const char* signature = page->firmware_info.fw_signature;
  if (memcmp(signature, firmware_signature_64, 4) == 0 || memcmp(signature, firmware_signature_32, 4) == 0)
    return conventional_memory_top;
  u64 base = u64(read_low16(bios_base_memory_kib_word)) << 10;
  // 639 KiB gives 0x9FC00, above the ceiling, so 0x9F000 is used.
  if (base < conventional_memory_floor || base > conventional_memory_top) base = conventional_memory_top;
  const u64 ebda = u64(read_low16(bios_ebda_segment_word_address)) << 4;
  if (ebda > conventional_memory_floor && ebda < base) return ebda & ~0xFFFull;
  return base & ~0xFFFull;
}

u64 trampoline_area_below(const boot_param_page* page, u64 limit) {
  // A faulty loader's count beyond the table is held at the table's size.
  const u32 count = page->memory_table_count < memory_table_capacity ? page->memory_table_count : memory_table_capacity;
  // Walking from the last entry finds the highest area only if the table ascends.
  for (u32 i = count; i-- > 0;) {
    const address_range_descriptor& e = page->memory_table[i];
    if (e.base >= limit || e.type != memory_usable) continue;
    // A length that wraps past 64 bits counts as reaching the top.
    const u64 entry_end = e.base + e.length < e.base ? ~0ull : e.base + e.length;
    const u64 end = (entry_end < limit ? entry_end : limit) & ~0xFFFull;
    if (end < e.base + trampoline_bytes) continue;
    // Usable memory from 0 to 0x9FC00 with limit 0x9F000 yields 0x9D000.
    return end - trampoline_bytes;
  }
  // With no fitting entry, the area is taken directly under the limit regardless.
  return limit - trampoline_bytes;
}

extern "C" void leave_five_level_paging(boot_param_page* page, u64 new_top) {
  set_current_boot_param_page(page);
  if (!(read_cr4() & cr4_la57)) return;
  make_low_memory_reachable();

  const u64 area = trampoline_area_below(page, trampoline_area_limit(page));
  trampoline_area = area;
  memcpy(low_memory_backup, at(area), trampoline_bytes);
  memset(at(area), 0, trampoline_bytes);

  const u64 code = area + trampoline_code_offset;
  memcpy(at(code), paging_switch_code, paging_switch_copy_bytes);
  u16 patch_offset;
  memcpy(&patch_offset, paging_switch_code + paging_switch_code_bytes, sizeof patch_offset);
  u32 target;
  memcpy(&target, at(code + patch_offset), sizeof target);
  // The 32-bit sum cannot lose address bits, since the area lies below 0x9F000.
  target += static_cast<u32>(code);
  memcpy(at(code + patch_offset), &target, sizeof target);

  // The lowest 256 TiB of the 5-level tables become the whole 4-level map.
  const u64 top5 = read_cr3() & pte_address_mask;
  u64 first;
  memcpy(&first, at(top5), sizeof first);
  memcpy(at(area), at(first & pte_address_mask), page_bytes);

  run_paging_switch(code, area);

  // CR3 still points into the borrowed area, so restoring it before this copy and the reload would
  // overwrite the live top-level table.
  memcpy(at(new_top), at(area), page_bytes);
  write_cr3(new_top);
  memcpy(at(area), low_memory_backup, trampoline_bytes);
}

}  // namespace boot
