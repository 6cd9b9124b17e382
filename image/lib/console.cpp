#include "image/lib/console.h"

#include <stdarg.h>

#include "image/lib/print.h"
#include "image/lib/ground_state.h"
#include "image/lib/records/boot_records.h"
#include "image/lib/string.h"

namespace boot {

namespace {

constexpr char halt_suffix[] = " -- System halted";
constexpr char buffer_overflow_text[] = "detected buffer overflow";

// CRT controller registers that hold the cursor location, high byte first.
constexpr u8 crtc_cursor_location_high = 0x0e;
constexpr u8 crtc_cursor_location_low = 0x0f;

// Text memory is a 32 KiB window at 0xb8000 (or 0xb0000).
constexpr u64 text_window_bytes = 0x8000;

char halt_format_buffer[1024];

bool console_has_geometry() { return ground_state.vga_cols != 0 && ground_state.vga_lines != 0; }

// The rows the console uses.  A geometry from the page that needs more cells
// than the text window holds is cut to the rows that fit, so that no store
// lands beyond the window; every real text mode fits whole.
int screen_lines() {
  if (ground_state.vga_cols <= 0 || ground_state.vga_lines <= 0) return 0;
  u64 fit = text_window_bytes / (2 * static_cast<u64>(ground_state.vga_cols));
  return static_cast<u64>(ground_state.vga_lines) > fit ? static_cast<int>(fit) : ground_state.vga_lines;
}

u8* character_cell(int x, int y) {
  const u64 cell = static_cast<u64>(y) * ground_state.vga_cols + x;
  return reinterpret_cast<u8*>(ground_state.text_console_memory) + 2 * cell;
}

void move_hardware_cursor(int pos) {
  const port_access_ops& ports = ground_state.port_access_table;
  if (ports.out8 == nullptr) return;
  u16 index = ground_state.text_console_crtc_port;
  u16 data = static_cast<u16>(index + 1);
  ports.out8(crtc_cursor_location_high, index);
  ports.out8(static_cast<u8>(pos >> 8), data);
  ports.out8(crtc_cursor_location_low, index);
  ports.out8(static_cast<u8>(pos & 0xff), data);
}

}  // namespace

void vga_scroll_up() {
  int lines = screen_lines();
  if (lines == 0) return;
  u8* memory = reinterpret_cast<u8*>(ground_state.text_console_memory);
  u64 row_bytes = 2 * static_cast<u64>(ground_state.vga_cols);
  memmove(memory, memory + row_bytes, static_cast<u64>(lines - 1) * row_bytes);
  for (int x = 0; x < ground_state.vga_cols; ++x) *character_cell(x, lines - 1) = ' ';
}

void vga_write_string(const char* s) {
  boot_param_page* page = ground_state.current_boot_param_page;
  if (page == nullptr || !console_has_geometry()) return;
  int lines = screen_lines();
  if (lines == 0) return;

  // The page's cursor comes from a loader or the setup program; a position
  // off the screen would make every store below land outside text memory, so
  // it is pulled back onto the screen first.
  int x = page->display.cursor_column;
  int y = page->display.cursor_row;
  if (x >= ground_state.vga_cols) x = ground_state.vga_cols - 1;
  if (y >= lines) y = lines - 1;

  for (; *s != '\0'; ++s) {
    bool new_line = true;
    if (*s != '\n') {
      *character_cell(x, y) = static_cast<u8>(*s);
      new_line = ++x == ground_state.vga_cols;
    }
    if (new_line) {
      x = 0;
      if (y + 1 < lines) {
        ++y;
      } else {
        vga_scroll_up();
      }
    }
  }

  page->display.cursor_column = static_cast<u8>(x);
  page->display.cursor_row = static_cast<u8>(y);
  move_hardware_cursor(y * ground_state.vga_cols + x);
}

void text_console_write(const char* s) {
  if (console_has_geometry()) vga_write_string(s);
}

void text_console_write_hex(u64 value) {
  for (int shift = 60; shift >= 0; shift -= 4) {
    unsigned d = (value >> shift) & 0xf;
    char digit[2] = {static_cast<char>(d <= 9 ? '0' + d : 'a' + d - 10), '\0'};
    text_console_write(digit);
  }
}

void warn_message(const char* msg) {
  text_console_write("\n\n");
  text_console_write(msg);
  text_console_write("\n\n");
}

void halt_with_message(const char* msg) {
  warn_message(msg);
  text_console_write(halt_suffix);
  stop_processor(msg);
}

void halt_with_format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(halt_format_buffer, sizeof(halt_format_buffer), format, ap);
  va_end(ap);
  u64 len = strlen(halt_format_buffer);
  if (len != 0 && halt_format_buffer[len - 1] == '\n') halt_format_buffer[len - 1] = '\0';
  halt_with_message(halt_format_buffer);
}

void buffer_overflow_halt() { halt_with_message(buffer_overflow_text); }

}  // namespace boot
