// Where the kernel proper goes, and the ACPI root pointer handed on to it.
#pragma once

#include "image/lib/layout.h"
#include "image/lib/types.h"

namespace boot {

// Chooses the physical (*output) and virtual (*virt_addr) addresses of the
// kernel proper.  input is the compressed payload's address, output_size the
// memory the kernel needs from its start (a multiple of 2 MiB).  Leaves both
// unchanged under "nokaslr"; otherwise sets the page's
// placement_randomised flag, keeps *output when no suitable
// memory is found, and always chooses a virtual address.
void kaslr_pick_addresses(u64 input, u64 input_size, u64* output, u64 output_size, u64* virt_addr);

// Physical address of the ACPI root pointer, or 0 when none is known.
u64 find_acpi_root_pointer();

// ---- The parts of the choice, for the tests ------------------------------
struct placement_range {
  u64 start;
  u64 size;
};

struct slot_run {
  u64 start;
  u64 count;
};

inline constexpr u32 avoid_table_size = 8;
inline constexpr u32 avoid_user_first = 4;
inline constexpr u32 user_avoid_capacity = 4;
inline constexpr u32 slot_run_capacity = 100;

inline constexpr u64 minimum_cap = 0x20000000;
inline constexpr u64 initial_placement_limit = 0x400000000000;
inline constexpr u64 gigantic_page = 0x40000000;
inline constexpr u64 cmdline_scan_limit = 2047;

// The tables and counts these fill are placement's run state
// (placement_state.h).
bool kaslr_scan_region_immovable(const placement_range* region, u64 minimum, u64 image_size);
void kaslr_scan_region(u64 start, u64 size, u64 minimum, u64 image_size);
void kaslr_store_region_slots(const placement_range* piece, u64 image_size);

// Option parsing.
u64 parse_size_suffixed(const char* text, char** end);
inline constexpr int avoid_list_memmap = 0;
inline constexpr int avoid_list_efi_fake_mem = 1;
void kaslr_parse_avoid_list(int kind, char* list);
void scan_placement_options();

inline constexpr char msg_kaslr_disabled[] = "KASLR disabled: 'nokaslr' on cmdline.";
inline constexpr char msg_no_region[] = "Physical KASLR disabled: no suitable memory region!";
inline constexpr char msg_invalid_physical[] = "Invalid physical address chosen!\n";
inline constexpr char msg_no_tmp_cmdline[] = "Failed to allocate space for tmp_cmdline";
inline constexpr char msg_repeated_1g[] = "Repeatedly set hugeTLB page size of 1G!\n";

}  // namespace boot
