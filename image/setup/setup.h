// The 16-bit setup program: what a BIOS boot loader enters.  It builds a
// boot_param_page in its own zero-initialised data, fills it from BIOS
// services, checks the processor, settles the display and enters the 32-bit
// protected-mode entry.
//
// Everything lives in one real-mode segment (the setup segment): setup
// offset 0 is the first byte of the image file.  The deciding code below is
// compiled both as 16-bit image code and for the host; the machine is
// reached only through rm_bios_call, rm_port_hooks, the far-memory accessors
// and the processor primitives, which the image implements in assembly or
// inline assembly and the host tests replace with scripted stand-ins.
#pragma once

#include "image/lib/cpu_bits.h"
#include "image/lib/records/boot_records.h"
#include "image/lib/types.h"

namespace boot {

// ---------------------------------------------------------------------------
// Register image of one BIOS call.  The first 32 bytes are in the order of
// the processor's PUSHAD, which the trampoline relies on.
struct [[gnu::packed]] rm_register_block {
  u32 edi, esi, ebp, esp_slot, ebx, edx, ecx, eax;
  u16 gs, fs, es, ds;
  u32 eflags;
};
static_assert(sizeof(rm_register_block) == 44);
static_assert(BOOT_RECORD_OFFSET(rm_register_block, eax) == 28);
static_assert(BOOT_RECORD_OFFSET(rm_register_block, gs) == 32);
static_assert(BOOT_RECORD_OFFSET(rm_register_block, eflags) == 40);

// Byte registers are the bytes of the 32-bit fields.
inline u8 reg_low(u32 r) { return static_cast<u8>(r); }
inline u8 reg_high(u32 r) { return static_cast<u8>(r >> 8); }
inline u16 reg_word(u32 r) { return static_cast<u16>(r); }

// The setup program's C++ code passes arguments in registers (-mregparm=3);
// the assembly routines take theirs on the stack.
#if defined(__i386__) && !defined(BOOT_HOSTED)
#define RM_STACK_ARGS [[gnu::regparm(0)]]
#else
#define RM_STACK_ARGS
#endif

// ---------------------------------------------------------------------------
// Machine access.  The image provides these in its 16-bit assembly and
// machine file; host tests define them.
extern "C" {
// Issues software interrupt `interrupt` with *in loaded; *out (when not null)
// receives every register and the flags as they are after it.
RM_STACK_ARGS void rm_bios_call(u8 interrupt, const rm_register_block* in, rm_register_block* out);
}

// Port operations with the shape of the decompressor's port table.
struct rm_port_table {
  u8 (*in8)(u16 port);
  void (*out8)(u8 value, u16 port);
  void (*out16)(u16 value, u16 port);
};
extern rm_port_table rm_port_hooks;
u8 rm_port_in8(u16 port);
void rm_port_out8(u8 value, u16 port);
void rm_port_out16(u16 value, u16 port);
void rm_port_pause();

// Memory outside the setup segment, reached through a segment:offset pair
// (FS or GS in the image).
u8 rm_far_read8(u16 segment, u16 offset);
u16 rm_far_read16(u16 segment, u16 offset);
u32 rm_far_read32(u16 segment, u16 offset);
void rm_far_write32(u16 segment, u16 offset, u32 value);
// memcpy with the source or destination in `segment`.
void far_segment_read(void* dest, u16 segment, u16 src_offset, u16 n);
void far_segment_write(u16 segment, u16 dest_offset, const void* src, u16 n);

// The setup segment itself (DS); linear address of a setup-segment pointer.
u16 rm_setup_segment();
u16 rm_read_fs();
// A setup-segment offset as a pointer the code can use, and the offset of
// a setup-segment object as the BIOS sees it (for ES:DI and DS:SI).
void* rm_segment_pointer(u32 offset);
u16 rm_offset_of(const void* p);
u16 rm_read_gs();
inline u32 rm_linear(const void* p, u16 segment) {
  return u32(segment) * 16 + static_cast<u32>(reinterpret_cast<uptr>(p));
}

// Processor primitives of the processor check.
struct rm_cpuid_result {
  u32 eax, ebx, ecx, edx;
};
bool rm_eflags_bit_toggles(u32 mask);
void rm_cpuid(u32 leaf, u32 subleaf, rm_cpuid_result* out);
// The x87 probe (CR0.EM/TS cleared when set, FNINIT): true when a
// coprocessor answered with a clean status and the reset control word.
bool rm_x87_present();
u64 rm_read_msr(u32 msr);
void rm_write_msr(u32 msr, u64 value);

[[noreturn]] void rm_halt_forever();

// ---------------------------------------------------------------------------
// Setup-segment layout and state.
inline constexpr u32 setup_end_signature_value = 0x5A5AAA55;
inline constexpr u16 legacy_cmdline_magic = 0xA33F;
inline constexpr u32 legacy_cmdline_magic_offset = 0x20;
inline constexpr u32 legacy_cmdline_offset_offset = 0x22;
inline constexpr u16 legacy_cmdline_high_segment = 0x9000;
inline constexpr u32 real_mode_limit = 0x100000;  // command lines at or above are unreadable

extern boot_param_page rm_boot_page;
extern u32 rm_heap_limit;
extern u32 rm_heap_top;
extern u32 rm_setup_end;          // first offset after the zero-initialised area
extern u32 early_serial_port;

// Messages of the setup program (the entry keeps the no-signature message).
extern const char msg_no_signature[];
extern const char msg_early_console[];
extern const char msg_ancient_loader[];
extern const char msg_unsuitable_cpu[];
extern const char msg_a20_failed[];
extern const char msg_memory_short[];

// ---------------------------------------------------------------------------
// Main sequence.
extern "C" [[noreturn]] void rm_setup_main();
// Steps 2 and 3: the header copy and the old command-line protocol.
// `image` is the setup segment's first bytes (the loaded header).
void rm_copy_loader_header(const u8* image, u16 setup_segment);
// Step 6: the heap end from the loader's offer and the stack pointer.
void rm_heap_setup(u32 stack_pointer);

// Console and formatted print.
void rm_put_char(int ch);
void rm_put_string(const char* s);
int printf(const char* fmt, ...);
int sprintf(char* buf, const char* fmt, ...);
int vsprintf(char* buf, const char* fmt, __builtin_va_list args);

// Command-line lookups through a real-mode window (address below 1 MiB).
int rm_option_value(u32 address, const char* option, char* buf, int size);
int rm_option_flag(u32 address, const char* word);
// The lookups as the callers make them: unreadable (at or above 1 MiB)
// command lines count a flag as present (-1) and a value as absent (-1).
int rm_cmdline_flag(const char* word);
int rm_cmdline_value(const char* option, char* buf, int size);

// Library.
void memcpy(void* dest, const void* src, u16 n);
void memset(void* dest, int c, u16 n);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, usize n);
usize strnlen(const char* s, usize max);
int isxdigit(int ch);
u64 rm_parse_u64(const char* s, char** end, u32 base);

// Early serial console.
inline constexpr u32 serial_port_table[2] = {0x3F8, 0x2F8};
void early_serial_select();
// The "earlyprintk" route on the option's value (a NUL-terminated string).
// Local to its file in the image, where its one caller takes it inline;
// the host tests reach it directly.
#ifdef BOOT_HOSTED
#define SETUP_FILE_LOCAL
void select_from_earlyprintk(const char* value);
#else
#define SETUP_FILE_LOCAL static
#endif
void uart_program(u32 port, u32 baud);

// Processor check.
struct [[gnu::packed]] rm_cpu_record_t {
  char vendor[12];
  u32 level;
  u32 family;
  u32 model;
  u32 feature_words[22];
};
extern rm_cpu_record_t rm_cpu_record;
extern u8 rm_cpu_probed;
extern u32 rm_missing_words[22];
inline constexpr u32 required_cpu_level = 64;
void rm_probe_cpu_features();
void rm_probe_cpu_features_again();
u32 rm_missing_feature_words();
int rm_cpu_requirements_check(int* cpu_level, int* req_level, u32** missing);
int rm_cpu_verdict();

// Firmware queries.
void firmware_notice();
void memory_size_probe();
// Stops the boot with a message when the memory map (or, without one, the
// older memory sizes) has no RAM for the protected-mode part's work area, or
// when the initial RAM disk lies inside it.
void work_area_check();
void keyboard_setup();
void speedstep_query();
void disk_extension_probe();

// Video.
void video_mode_select();
int video_mode_apply(u16 mode);
void text_mode_capture();

// Switch to protected mode.
int a20_gate_open();
u32 a20_wrap_probe(u32 loops);
int kbc_drain_wait();
[[noreturn]] void rm_leave_real_mode();

// Machine steps of the switch (image assembly).
extern "C" {
RM_STACK_ARGS void rm_call_real_mode_hook(u32 far_pointer);
RM_STACK_ARGS void rm_load_descriptor_tables(u32 gdt_linear);
[[noreturn]] RM_STACK_ARGS void rm_pe_far_jump(u32 page_linear, u32 entry);
RM_STACK_ARGS void rm_interrupts_off();
}

// Prepares a BIOS register block: all zero, carry set, DS = ES = the setup
// segment.
void rm_regs_reset(rm_register_block* r);
// One BIOS call from a reset block with EAX, EBX, ECX and EDX set; *out
// (when not null) receives the registers after it.
void rm_bios(u8 interrupt, u32 eax, u32 ebx, u32 ecx, u32 edx, rm_register_block* out);

}  // namespace boot
