// The privileged instructions behind the port table and the final stop.  Only
// the image links this file; the host build has ports_host.cpp instead.
#include "image/lib/console.h"
#include "image/lib/ground_state.h"

namespace boot {

u8 port_in8(u16 port) {
  u8 value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void port_out8(u8 value, u16 port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void port_out16(u16 value, u16 port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

void port_access_table_set_up() {
  ground_state.port_access_table.in8 = port_in8;
  ground_state.port_access_table.out8 = port_out8;
  ground_state.port_access_table.out16 = port_out16;
}

void stop_processor(const char*) {
  // HLT alone would resume after an NMI; looping keeps the processor parked.
  for (;;) asm volatile("cli; hlt" ::: "memory");
}

}  // namespace boot
