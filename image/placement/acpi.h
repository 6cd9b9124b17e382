// The ACPI root pointer for the kernel proper, and the memory ranges the
// firmware's affinity table marks as not hot-pluggable.
#pragma once

#include "image/lib/types.h"
#include "image/placement/placement.h"

namespace boot {

inline constexpr u32 immovable_range_capacity = 128;

// Fills placement_state.immovable_ranges from the SRAT; the number of entries, 0 when no
// range restricts placement (no tables, malformed tables, too many ranges).
int acpi_count_immovable_ranges();

// The first valid root pointer in [start, end) at 16-byte steps, or 0.
u64 acpi_scan_for_root_pointer(u64 start, u64 end);
// Signature and checksums of a root pointer candidate.
bool acpi_root_pointer_valid(u64 address);

inline constexpr u16 bios_ebda_segment_word = 0x40E;
inline constexpr u64 bios_rom_area_start = 0xE0000;
inline constexpr u64 bios_rom_area_end = 0x100000;
inline constexpr u64 ebda_scan_bytes = 0x400;

inline constexpr char msg_efi_no_system_table[] = "EFI support advertised, but unable to locate system table.";
inline constexpr char msg_efi_no_config_table[] = "EFI config table not found.";

}  // namespace boot
