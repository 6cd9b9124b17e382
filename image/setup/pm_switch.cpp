// Leaving real mode: quiet the machine, open A20, reset the coprocessor,
// mask the interrupt controllers and jump to the protected-mode entry.
#include "image/setup/setup.h"

namespace boot {

namespace {

constexpr u8 kbc_status_output_full = 0x01, kbc_status_input_full = 0x02;
constexpr u16 kbc_data = 0x60, kbc_command = 0x64;
constexpr u32 kbc_absent_reads = 32;
constexpr u32 kbc_iterations = 100000;
constexpr u32 a20_passes = 255;

}  // namespace

u32 a20_wrap_probe(u32 loops) {
  // 0000:0200 and FFFF:0210 are the same byte when the address wraps.
  const u32 saved = rm_far_read32(0x0000, 0x0200);
  u32 v = saved;
  u32 result = 0;
  while (loops--) {
    ++v;
    rm_far_write32(0x0000, 0x0200, v);
    rm_port_pause();
    const u32 high = rm_far_read32(0xFFFF, 0x0210);
    if (high != v) {
      result = high ^ v;
      break;
    }
  }
  rm_far_write32(0x0000, 0x0200, saved);
  return result;
}

int kbc_drain_wait() {
  u32 all_ones = 0;
  for (u32 i = 0; i < kbc_iterations; ++i) {
    rm_port_pause();
    const u8 status = rm_port_hooks.in8(kbc_command);
    if (status == 0xFF && ++all_ones == kbc_absent_reads) return -1;
    if (status == 0xFF || (status & kbc_status_output_full)) {
      rm_port_pause();
      rm_port_hooks.in8(kbc_data);
      continue;
    }
    if (!(status & kbc_status_input_full)) return 0;
  }
  return -1;
}

int a20_gate_open() {
  for (u32 pass = 0; pass < a20_passes; ++pass) {
    if (a20_wrap_probe(32)) return 0;

    rm_bios(0x15, 0x2401, 0, 0, 0, nullptr);  // enable A20
    if (a20_wrap_probe(32)) return 0;

    const int controller = kbc_drain_wait();
    if (a20_wrap_probe(32)) return 0;

    if (controller == 0) {
      kbc_drain_wait();
      rm_port_hooks.out8(0xD1, kbc_command);  // write the output port
      kbc_drain_wait();
      rm_port_hooks.out8(0xDF, kbc_data);     // A20 on
      kbc_drain_wait();
      rm_port_hooks.out8(0xFF, kbc_command);  // null command
      kbc_drain_wait();
      if (a20_wrap_probe(0x200000)) return 0;
    }

    // Fast gate: set A20, never the reset bit.
    const u8 v = rm_port_hooks.in8(0x92);
    rm_port_hooks.out8(static_cast<u8>((v & 0xFE) | 0x02), 0x92);
    if (a20_wrap_probe(0x200000)) return 0;
  }
  return -1;
}

}  // namespace boot
