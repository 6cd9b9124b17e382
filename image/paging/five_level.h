// Leaving 5-level paging before the image relocates itself, and the paging
// switch code that the EFI stub copies too.
#pragma once

#include "image/lib/records/boot_records.h"

namespace boot {

// Records the page; returns at once when 5-level paging is off.  Otherwise
// switches to 4-level paging through a copy of paging_switch_code in low
// memory (whose contents are put back afterwards) and leaves CR3 = new_top.
// Called by the 64-bit entry head with the page and the page behind the
// relocated copy's table pool (the new top-level table).
extern "C" void leave_five_level_paging(boot_param_page* page, u64 new_top);

// The switch code (see five_level_switch.S): paging_switch_code_bytes of
// code, then the u16 offset of the far jump's 32-bit target, then zeros up
// to paging_switch_copy_bytes.  The copy's address is added to that target.
extern "C" const u8 paging_switch_code[];
inline constexpr u32 paging_switch_code_bytes = 0x66;
inline constexpr u32 paging_switch_copy_bytes = 0xA0;
inline constexpr u32 paging_switch_patch_offset = 0x60;
inline constexpr u32 paging_switch_reentry = 0x1D;

// The 8 KiB borrowed for the switch: the new top-level table in its first
// page, the code in its second.
inline constexpr u64 trampoline_bytes = 0x2000;
inline constexpr u64 trampoline_code_offset = 0x1000;
extern u64 trampoline_area;
extern u8 low_memory_backup[trampoline_bytes];

// The highest end of the trampoline area: below the EBDA and the top of
// conventional memory the BIOS data area reports, or below 0x9F000 on EFI
// machines and when the BIOS data area is implausible.
u64 trampoline_area_limit(const boot_param_page* page);
// The highest 8 KiB of usable memory below limit, by the memory table.
u64 trampoline_area_below(const boot_param_page* page, u64 limit);

inline constexpr u64 bios_base_memory_kib_word = 0x413;
inline constexpr u64 bios_ebda_segment_word_address = 0x40E;
inline constexpr u64 conventional_memory_top = 0x9F000;
inline constexpr u64 conventional_memory_floor = 0x20000;

}  // namespace boot
