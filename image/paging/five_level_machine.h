// What the five-level exit reaches beyond machine.h: low memory and the call
// into the copied switch code.  The image links five_level_machine.cpp; host
// tests link five_level_host.cpp (see machine_host.h of this folder for the
// registers).
#pragma once

#include "image/lib/types.h"

namespace boot {

// Writable bytes at a physical address (identity-mapped in the image).
u8* five_level_memory(u64 address);
// Makes sure low memory (the BIOS data area and the area below 640 KiB) is
// mapped in the tables in force before it is touched: no fault handler
// exists this early, and a loader's tables may cover only the image.
void make_low_memory_reachable();
// Calls the copied switch code at code_address with RDI = new_top.
void run_paging_switch(u64 code_address, u64 new_top);

}  // namespace boot
