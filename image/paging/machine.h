// The few privileged operations the paging code needs, and where the running
// image lies.  The image links machine.cpp (the instructions and the linker
// script's symbols); host tests link machine_host.cpp, which simulates them.
#pragma once

#include "image/lib/cpu_bits.h"
#include "image/lib/layout.h"
#include "image/lib/types.h"

namespace boot {

u64 read_cr2();
u64 read_cr3();
void write_cr3(u64 value);
u64 read_cr4();
// LIDT from a {u16 limit, u64 base} descriptor.
void load_idt(const void* descriptor);

// Run-time address of the protected-mode part's first byte (_head).
u64 image_head_address();
// First byte after the part's memory image, the five-level exit's extra
// page included.
u64 image_memory_end();
// First page of the table pool (table_pool_pages pages).
u64 boot_page_tables_address();

}  // namespace boot
