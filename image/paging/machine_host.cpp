// Host build of machine.h, and the symbols the image gets from its assembly.
#include "image/paging/machine_host.h"

#include "image/paging/idt.h"
#include "image/paging/machine.h"

namespace boot {

host_machine_state host_machine;
// Page-aligned because table entries keep flags in the low 12 address bits.
alignas(4096) u8 host_boot_page_tables[(table_pool_pages + 1) * page_bytes];

u64 read_cr2() { return host_machine.cr2; }
u64 read_cr3() { return host_machine.cr3; }
void write_cr3(u64 value) {
  host_machine.cr3 = value;
  ++host_machine.cr3_writes;
  // The hook runs last, so it sees the new value and count already stored.
  if (host_machine.on_cr3_write != nullptr) host_machine.on_cr3_write(value);
}
u64 read_cr4() { return host_machine.cr4; }
void load_idt(const void* descriptor) {
  // The fields are copied at load time; later edits to the descriptor do not show until the next
  // load.
  const idt_descriptor* d = static_cast<const idt_descriptor*>(descriptor);
  host_machine.idt_limit = d->limit;
  host_machine.idt_base = d->base;
  ++host_machine.idt_loads;
}

u64 image_head_address() { return host_machine.image_start; }
u64 image_memory_end() { return host_machine.image_end; }
u64 boot_page_tables_address() { return reinterpret_cast<uptr>(host_boot_page_tables); }

extern "C" {
// The limit is preset because the load functions fill in only the base.
decompressor_idt_block decompressor_idt = {{decompressor_idt_limit, 0}, {}, {}};
// Empty bodies suffice: set_gate needs only their addresses.
void page_fault_entry_stub() {}
void nmi_entry_stub() {}
}

}  // namespace boot
