// Host stand-ins for the machine that machine.h reaches: registers are plain
// variables a test sets and reads, the table pool is an aligned array, and
// the image's place is whatever range the test says.
#pragma once

#include "image/lib/layout.h"
#include "image/lib/types.h"

namespace boot {

struct host_machine_state {
  u64 cr2 = 0;
  u64 cr3 = 0;
  u64 cr4 = 0;
  int cr3_writes = 0;
  // Called after every CR3 write, when set.
  void (*on_cr3_write)(u64 value) = nullptr;
  // The last descriptor given to LIDT.
  u16 idt_limit = 0;
  u64 idt_base = 0;
  int idt_loads = 0;
  u64 image_start = 0;
  u64 image_end = 0;
};
extern host_machine_state host_machine;

// Page-aligned pages: the pool and the page behind it.
extern u8 host_boot_page_tables[(table_pool_pages + 1) * page_bytes];

}  // namespace boot
