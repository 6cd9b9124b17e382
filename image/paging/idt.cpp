/*
 * Builds and loads the decompressor's interrupt table and answers its two exceptions. The load and
 * install functions write the table's current address into the descriptor before LIDT, so they
 * must run again once the image has moved. On a page fault, decide_page_fault chooses between
 * adding the missing 2 MiB mapping, after which the access is retried, and printing the fault and
 * halting. Mapping needs identity_map_info and identity_top_table to be set up first.
 */
#include "image/paging/idt.h"

#include "image/lib/console.h"
#include "image/lib/string.h"
#include "image/paging/ident_map.h"
#include "image/paging/machine.h"

namespace boot {

namespace {

// Splits the handler address over three fields: 0x123456789A gives low 0x789A, middle 0x3456 and
// high 0x12.
void set_gate(u32 vector, void (*handler)()) {
  u64 address = reinterpret_cast<uptr>(handler);
  idt_gate gate;
  memset(&gate, 0, sizeof(gate));
  gate.handler_low = static_cast<u16>(address);
  gate.selector = gate_selector_code64;
  gate.ist = 0;
  gate.type_attributes = gate_present_trap64;
  gate.handler_middle = static_cast<u16>(address >> 16);
  gate.handler_high = static_cast<u32>(address >> 32);
  memcpy(&decompressor_idt.gates[vector], &gate, sizeof(gate));
}

u64 gates_address() { return reinterpret_cast<uptr>(&decompressor_idt.gates[0]); }

}  // namespace

extern "C" void load_empty_decompressor_idt() {
  decompressor_idt.descriptor.base = gates_address();
  load_idt(&decompressor_idt.descriptor);
}

extern "C" void install_decompressor_idt() {
  decompressor_idt.descriptor.base = gates_address();
  set_gate(vector_page_fault, page_fault_entry_stub);
  set_gate(vector_nmi, nmi_entry_stub);
  load_idt(&decompressor_idt.descriptor);
}

extern "C" void drop_decompressor_idt() {
  decompressor_idt.descriptor.base = 0;
  // With limit 0 no vector has a complete gate, so an exception from here on ends in a triple
  // fault. install_decompressor_idt sets only the base and would not bring the limit back.
  decompressor_idt.descriptor.limit = 0;
  load_idt(&decompressor_idt.descriptor);
}

page_fault_action decide_page_fault(u64 fault_address, u64 error_code) {
  // Error code 2, a write to an absent page, passes; 3 has the protection bit as well and is
  // reported.
  if (error_code & page_fault_unexpected_bits) return page_fault_action::report;
  // The highest 2 MiB of the address space cannot be identity-mapped (its
  // end wraps to 0, and no physical address is that high): mapping nothing
  // and returning would fault again at once, for ever.
  if ((fault_address & ~(size_2m - 1)) + size_2m == 0) return page_fault_action::report;
  return page_fault_action::map;
}

extern "C" void handle_boot_page_fault(boot_interrupt_frame* frame, u64 error_code) {
  // CR2 is read first because a nested fault would overwrite it. The rounding also shows in the
  // report: 0x12345678 prints as 0x12200000.
  u64 address = read_cr2() & ~(size_2m - 1);
  if (decide_page_fault(address, error_code) == page_fault_action::report) {
    text_console_write(msg_unexpected_page_fault);
    text_console_write(msg_fault_error_code);
    text_console_write_hex(error_code);
    text_console_write(msg_fault_cr2);
    text_console_write_hex(address);
    text_console_write(msg_fault_rip);
    // An offset from the image head can be matched to the linked image wherever it was running.
    text_console_write_hex(frame->rip - image_head_address());
    text_console_write(msg_fault_end);
    halt_with_message(msg_fault_stopping);
  }
  // Only entries that were not present are written, so no flush is needed.
  if (kernel_ident_mapping_init(&identity_map_info, reinterpret_cast<u64*>(static_cast<uptr>(identity_top_table)),
                                address, address + size_2m) != 0)
    halt_with_message(msg_ident_mapping_failed);
}

extern "C" void handle_boot_nmi(boot_interrupt_frame*, u64) {}

}  // namespace boot
