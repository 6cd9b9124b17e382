// The decompressor's own interrupt table: 32 gates, of which only the NMI
// and page-fault gates are ever set, installed after the image moved and
// dropped just before the kernel proper is entered.
#pragma once

#include "image/lib/types.h"

namespace boot {

struct [[gnu::packed]] idt_descriptor {
  u16 limit;
  u64 base;
};
static_assert(sizeof(idt_descriptor) == 10);

struct [[gnu::packed]] idt_gate {
  u16 handler_low;       // bits 0-15
  u16 selector;
  u8 ist;
  u8 type_attributes;
  u16 handler_middle;    // bits 16-31
  u32 handler_high;      // bits 32-63
  u32 reserved;
};
static_assert(sizeof(idt_gate) == 16);
static_assert(__builtin_offsetof(idt_gate, selector) == 2);
static_assert(__builtin_offsetof(idt_gate, ist) == 4);
static_assert(__builtin_offsetof(idt_gate, type_attributes) == 5);
static_assert(__builtin_offsetof(idt_gate, handler_middle) == 6);
static_assert(__builtin_offsetof(idt_gate, handler_high) == 8);

inline constexpr u32 decompressor_idt_gates = 32;
inline constexpr u16 decompressor_idt_limit = decompressor_idt_gates * sizeof(idt_gate) - 1;
static_assert(decompressor_idt_limit == 0x1ff);

// In the image's initialised data (head assembly): the descriptor, padding
// to 16 bytes, then the gates.
struct [[gnu::packed]] decompressor_idt_block {
  idt_descriptor descriptor;
  u8 padding[6];
  idt_gate gates[decompressor_idt_gates];
};
static_assert(sizeof(decompressor_idt_block) == 16 + 512);
static_assert(__builtin_offsetof(decompressor_idt_block, gates) == 16);

inline constexpr u16 gate_selector_code64 = 0x10;       // image GDT's 64-bit code
inline constexpr u8 gate_present_trap64 = 0x8F;         // present, DPL 0, 64-bit trap gate
inline constexpr u32 vector_nmi = 2;
inline constexpr u32 vector_page_fault = 14;

// Registers as the entry stubs leave them, lowest address first.
struct boot_interrupt_frame {
  u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
  u64 error_code;
  u64 rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(boot_interrupt_frame) == 21 * 8);

extern "C" {
extern decompressor_idt_block decompressor_idt;
// Gate entries in assembly.
void page_fault_entry_stub();
void nmi_entry_stub();

void load_empty_decompressor_idt();
void install_decompressor_idt();
void drop_decompressor_idt();

void handle_boot_page_fault(boot_interrupt_frame* frame, u64 error_code);
void handle_boot_nmi(boot_interrupt_frame* frame, u64 error_code);
}

// The handler's decision, apart from the machine.
enum class page_fault_action { map, report };
// Page-fault error-code bits that mean the fault is not a missing mapping:
// protection violation on a present page, user-mode access, reserved bit.
inline constexpr u64 page_fault_unexpected_bits = 0x0D;
page_fault_action decide_page_fault(u64 fault_address, u64 error_code);

inline constexpr char msg_unexpected_page_fault[] = "Unexpected page-fault:";
inline constexpr char msg_fault_error_code[] = "\nError Code: ";
inline constexpr char msg_fault_cr2[] = "\nCR2: 0x";
inline constexpr char msg_fault_rip[] = "\nRIP relative to _head: 0x";
inline constexpr char msg_fault_end[] = "\n";
inline constexpr char msg_fault_stopping[] = "Stopping.\n";

}  // namespace boot
