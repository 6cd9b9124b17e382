// Leaving the firmware's five-level paging before the kernel proper runs:
// a copy of the image's paging switch code below 4 GiB, prepared while boot
// services can allocate, used after they have ended.
#include "image/efi/firmware.h"
#include "image/efi/memory.h"
#include "image/efi/messages.h"
#include "image/efi/paging_switch_page.h"
#include "image/efi/protect.h"
#include "image/efi/stub_main.h"
#include "image/efi/stub_state.h"
#include "image/lib/cpu_bits.h"
#include "image/lib/records/uefi_records.h"
#include "image/lib/string.h"
#include "image/paging/five_level.h"
#include "image/paging/five_level_machine.h"
#include "image/paging/machine.h"
#include "image/placement/machine.h"

namespace boot {

namespace {
constexpr u64 switch_area_bytes = 0x2000;
constexpr u64 below_4g = 0xffffffffull;

// 0x08 flat 32-bit code, 0x10 64-bit code: the selectors the switch code uses.
alignas(8) const u64 switch_gdt[3] = {0, gdt_entry(0xc09b, 0, 0xfffff), gdt_entry(0xa09b, 0, 0xfffff)};
}  // namespace

efi_status efi_setup_5level_paging() {
  if (!firmware_is_64bit) return efi_success;
  if (cpu_cpuid(0, 0).eax < 7) return efi_success;
  if (!(cpu_cpuid(7, 0).ecx & cpuid_7_ecx_la57)) return efi_success;
  u64 address = 0;
  efi_status status = allocate_pages_below(switch_area_bytes, &address, below_4g);
  if (efi_failed(status)) return status;
  u8* page = reinterpret_cast<u8*>(static_cast<uptr>(address));
  memcpy(page, paging_switch_code, paging_switch_code_bytes);
  memset(page + paging_switch_code_bytes, 0x90, efi_page_size - paging_switch_code_bytes);
  stub_state.switch_page = address;
  u32 target;
  memcpy(&target, page + paging_switch_patch_offset, 4);
  target += static_cast<u32>(address);
  memcpy(page + paging_switch_patch_offset, &target, 4);
  unprotect_memory_range(stub_state.switch_page, efi_page_size);
  return efi_success;
}

void switch_to_4level_paging() {
  if (!(read_cr4() & cr4_la57) || !stub_state.switch_page) return;
  // The first top-level entry maps the lowest 256 TiB, where this code,
  // the switch area and the kernel proper lie.
  const u64* top = reinterpret_cast<const u64*>(static_cast<uptr>(read_cr3() & pte_address_mask));
  u64 table = top[0] & pte_address_mask;
  if (table > below_4g) {
    memcpy(reinterpret_cast<void*>(static_cast<uptr>(stub_state.switch_page + efi_page_size)),
           reinterpret_cast<const void*>(static_cast<uptr>(table)), efi_page_size);
    table = stub_state.switch_page + efi_page_size;
  }
  efi_load_gdt(0x17, addr(switch_gdt));
  run_paging_switch(stub_state.switch_page, table);
}

}  // namespace boot
