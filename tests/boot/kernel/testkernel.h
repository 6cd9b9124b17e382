// Shared declarations of the test kernel: the symbols its linker script and
// entry define, and the page-table helper used before it runs at its
// virtual address.
#pragma once

#include "image/lib/records/boot_records.h"

#define TESTKERNEL_HIDDEN __attribute__((visibility("hidden")))

namespace boot::testkernel {

inline constexpr u64 linked_virtual_base = 0xffffffff81000000ull;
inline constexpr u64 linked_physical_base = 0x1000000;
inline constexpr u64 absolute_probe_value = 0xffffffff80a5a000ull;  // kernel.ld
inline constexpr u64 identity_map_limit = 0x100000000ull;           // 4 GiB
inline constexpr unsigned table_pool_pages = 16;

extern "C" {
// Hidden so that the position-independent code reaches them directly, not
// through a global offset table that this kernel does not have.
TESTKERNEL_HIDDEN extern u8 testkernel_table_pool[table_pool_pages * 4096];
TESTKERNEL_HIDDEN extern u8 testkernel_early_tables_ok;
TESTKERNEL_HIDDEN extern u64 testkernel_boot_page;
TESTKERNEL_HIDDEN extern u64 testkernel_physical_address;
TESTKERNEL_HIDDEN extern u64 testkernel_virtual_address;
TESTKERNEL_HIDDEN extern u64 testkernel_high_rip;
TESTKERNEL_HIDDEN extern u64 testkernel_entry_cs;
TESTKERNEL_HIDDEN extern u64 testkernel_entry_cr3;
// Limit (u16) and base (u64) as the processor stores them.
TESTKERNEL_HIDDEN extern u8 testkernel_entry_gdt[10];

u64 testkernel_build_tables(u64 physical, u64 virtual_base, u64 span, u64 five_level);
}

}  // namespace boot::testkernel
