// Early serial console: the port named by "earlyprintk" or by an 8250
// "console" option, programmed before anything else prints.
#include "image/setup/setup.h"

namespace boot {

namespace {

constexpr u32 uart_clock_rate = 115200;
constexpr u32 default_baud = 9600;
// UART registers, from the port base.
constexpr u16 uart_data = 0, uart_interrupt_enable = 1, uart_fifo = 2, uart_line_control = 3, uart_modem_control = 4;
constexpr u8 line_control_8n1 = 0x03, divisor_latch = 0x80, modem_dtr_rts = 0x03;

bool starts_with(const char* s, const char* prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

u16 port_at(u32 port, u16 reg) { return static_cast<u16>(port + reg); }

}  // namespace

SETUP_FILE_LOCAL void select_from_earlyprintk(const char* arg) {
  u32 port = 0;
  int pos = 0;
  if (starts_with(arg, "serial")) {
    port = serial_port_table[0];
    pos = 6;
    if (arg[6] == ',') {
      pos = 7;
      if (starts_with(arg + 7, "0x")) {
        char* end;
        const u32 parsed = static_cast<u32>(rm_parse_u64(arg + 7, &end, 16));
        if (parsed != 0) {
          port = parsed;
          pos = static_cast<int>(end - arg);
        }
      }
    }
  } else if (arg[0] == ',') {
    pos = 1;
  }
  if (starts_with(arg + pos, "ttyS")) {
    // The unit digit is skipped only when there is one: a value that ends
    // at "ttyS" must not be read past its end.
    const char unit = arg[pos + 4];
    port = serial_port_table[unit == '1'];
    pos += unit ? 5 : 4;
  }
  if (arg[pos] == ',') ++pos;
  char* end;
  u32 baud = static_cast<u32>(rm_parse_u64(arg + pos, &end, 0));
  if (baud == 0 || end == arg + pos) baud = default_baud;
  if (port != 0) uart_program(port, baud);
}

namespace {

void select_from_console(const char* arg) {
  const char* p;
  if (starts_with(arg, "uart8250,io,")) p = arg + 12;
  else if (starts_with(arg, "uart,io,")) p = arg + 8;
  else return;
  char* end;
  const u32 port = static_cast<u32>(rm_parse_u64(p, &end, 0));
  u32 baud;
  if (*end == ',') {
    baud = static_cast<u32>(rm_parse_u64(end + 1, nullptr, 0));
  } else {
    // Keep the rate the firmware set: read it back from the divisor latch.
    const u8 lcr = rm_port_hooks.in8(port_at(port, uart_line_control));
    rm_port_hooks.out8(static_cast<u8>(lcr | divisor_latch), port_at(port, uart_line_control));
    const u8 low = rm_port_hooks.in8(port_at(port, uart_data));
    const u8 high = rm_port_hooks.in8(port_at(port, uart_interrupt_enable));
    rm_port_hooks.out8(lcr, port_at(port, uart_line_control));
    const u32 divisor = u32(high) * 256 + low;
    baud = divisor != 0 ? uart_clock_rate / divisor : 0;
  }
  // A rate of 0 has no divisor; the console then runs at the default rate,
  // as the "earlyprintk" route does.
  if (baud == 0) baud = default_baud;
  if (port != 0) uart_program(port, baud);
}

}  // namespace

void uart_program(u32 port, u32 baud) {
  rm_port_hooks.out8(line_control_8n1, port_at(port, uart_line_control));
  rm_port_hooks.out8(0x00, port_at(port, uart_interrupt_enable));
  rm_port_hooks.out8(0x00, port_at(port, uart_fifo));
  rm_port_hooks.out8(modem_dtr_rts, port_at(port, uart_modem_control));
  const s32 divisor = static_cast<s32>(uart_clock_rate) / static_cast<s32>(baud);
  const u8 lcr = rm_port_hooks.in8(port_at(port, uart_line_control));
  rm_port_hooks.out8(static_cast<u8>(lcr | divisor_latch), port_at(port, uart_line_control));
  rm_port_hooks.out8(static_cast<u8>(divisor & 0xff), port_at(port, uart_data));
  rm_port_hooks.out8(static_cast<u8>((divisor >> 8) & 0xff), port_at(port, uart_interrupt_enable));
  rm_port_hooks.out8(static_cast<u8>(lcr & 0x7f), port_at(port, uart_line_control));
  early_serial_port = port;
}

void early_serial_select() {
  char arg[64];
  arg[0] = 0;
  if (rm_cmdline_value("earlyprintk", arg, 32) > 0) select_from_earlyprintk(arg);
  if (early_serial_port != 0) return;
  arg[0] = 0;
  if (rm_cmdline_value("console", arg, 64) > 0) select_from_console(arg);
}

}  // namespace boot
