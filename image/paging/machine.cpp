// Image-only: privileged instructions and the linker script's symbols.
#include "image/paging/machine.h"

// Hidden symbols can be addressed relative to the instruction pointer instead of through a global
// offset table, so they give run-time addresses.
#define BOOT_HIDDEN __attribute__((visibility("hidden")))

extern "C" {
BOOT_HIDDEN extern boot::u8 _head[];
BOOT_HIDDEN extern boot::u8 _image_end[];
BOOT_HIDDEN extern boot::u8 boot_page_tables[];
}

namespace boot {

u64 read_cr2() {
  u64 value;
  asm volatile("mov %%cr2, %0" : "=r"(value));
  return value;
}

u64 read_cr3() {
  u64 value;
  asm volatile("mov %%cr3, %0" : "=r"(value));
  return value;
}

// The memory clobber keeps the compiler from moving loads and stores across the switch of tables.
void write_cr3(u64 value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }

u64 read_cr4() {
  u64 value;
  asm volatile("mov %%cr4, %0" : "=r"(value));
  return value;
}

// The clobber forces pending writes to the descriptor and gates out before LIDT reads them.
void load_idt(const void* descriptor) { asm volatile("lidt (%0)" : : "r"(descriptor) : "memory"); }

u64 image_head_address() { return reinterpret_cast<uptr>(_head); }
u64 image_memory_end() { return reinterpret_cast<uptr>(_image_end); }
u64 boot_page_tables_address() { return reinterpret_cast<uptr>(boot_page_tables); }

}  // namespace boot
