// Port operations, the VGA text console, and the warning and halt reports of
// the decompressor.  Everything here runs on one processor without locking.
#pragma once

#include "image/lib/types.h"

namespace boot {

// ---- Port operations -------------------------------------------------------

// The three I/O-port operations, reached through a table so that the deciding
// code never executes a privileged instruction itself (host tests install a
// recording table).  The table itself, port_access_table, is part of the
// ground's run state (ground_state.h).
struct port_access_ops {
  u8 (*in8)(u16 port);
  void (*out8)(u8 value, u16 port);
  void (*out16)(u16 value, u16 port);
};

// The real operations that fill the table in the image (image-only file).
u8 port_in8(u16 port);
void port_out8(u8 value, u16 port);
void port_out16(u16 value, u16 port);

// Fills port_access_table with port_in8, port_out8 and port_out16.  The table
// is filled at run time because the image may hold no pointers in static data.
void port_access_table_set_up();

// ---- Text console ----------------------------------------------------------

inline constexpr u64 text_memory_colour = 0xb8000;
inline constexpr u64 text_memory_mono = 0xb0000;
inline constexpr u16 crtc_index_port_colour = 0x3d4;
inline constexpr u16 crtc_index_port_mono = 0x3b4;

// The console's memory, port and geometry are part of the ground's run state
// (ground_state.h).

// Writes s through vga_write_string when the console has a geometry.
void text_console_write(const char* s);
// Writes 16 lowercase hexadecimal digits, most significant first, no prefix.
void text_console_write_hex(u64 value);
// The writer itself: the cursor is read from and stored back into the
// boot-parameter page, then the hardware cursor follows it.
void vga_write_string(const char* s);
// Moves the screen up one row and blanks the last row's characters.
void vga_scroll_up();

// ---- Reports ---------------------------------------------------------------

// "\n\n", msg, "\n\n" on the text console; returns.
void warn_message(const char* msg);
// The warning, then " -- System halted", then the processor stops for good.
// Also the error callback the main routine hands to the unpack routine.
[[noreturn]] void halt_with_message(const char* msg);
// Formats into a 1024-byte buffer, drops one trailing newline, then halts.
[[noreturn]] void halt_with_format(const char* format, ...);
// halt_with_message("detected buffer overflow").
[[noreturn]] void buffer_overflow_halt();

// The final stop of every halt.  In the image: interrupts off and HLT in an
// endless loop (an NMI must not resume into undefined code).  The host build
// provides its own version that reports the halt to the test instead; message
// is the text that was halted with, for that purpose only.
[[noreturn]] void stop_processor(const char* message);

}  // namespace boot
