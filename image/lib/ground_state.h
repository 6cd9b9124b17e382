// What one run of the image sets up in its ground, in one place with one
// reset: the boot-parameter page in use, the port table, the text console
// and the scratch heap's bounds.  The image starts with all of it zero (the
// record lives in the zero-initialised data); the protected-mode roads fill
// it in the decompressor's main routine, the EFI roads leave most of it
// zero.  Host tests start each case from ground_state_reset().
#pragma once

#include "image/lib/console.h"
#include "image/lib/records/boot_records.h"
#include "image/lib/types.h"

namespace boot {

struct ground_run_state {
  // The image's one pointer to the boot-parameter page in use (null at
  // start), set by whichever main path or entry owns the page.  The console
  // keeps its cursor there, the command-line readers find the command line
  // through it, and placement and the entropy source read it.
  boot_param_page* current_boot_param_page;

  // Null until the decompressor's main routine fills it.
  port_access_ops port_access_table;

  // Address of the text memory: one 16-bit cell (character, attribute) per
  // position, row after row.
  u64 text_console_memory;
  // CRT controller index port; the data port is the next one.
  u16 text_console_crtc_port;
  // Screen geometry; both must be non-zero for any output.
  int vga_cols;
  int vga_lines;

  // First byte of the heap area; 0 until the heap is set up.
  u64 scratch_heap_start;
  // First byte after the area; 0 means no limit is enforced.
  u64 scratch_heap_end;
  // Next free byte; 0 means the heap is unused (allocation starts at the start).
  u64 scratch_heap_top;
  // Allocations not yet released.
  int scratch_heap_live_blocks;
};

extern ground_run_state ground_state;

// The one way the page in use changes.
inline void set_current_boot_param_page(boot_param_page* page) { ground_state.current_boot_param_page = page; }

// Everything back to zero, as the image starts.
void ground_state_reset();

}  // namespace boot
