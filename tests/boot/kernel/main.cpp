// The test kernel proper: proves where and how the image placed and
// relocated it, then reports what the boot-parameter page hands over.  Every
// line goes to COM1 and to the debug console and starts with "TESTKERNEL: ";
// the run ends with "TESTKERNEL: PASS" and exit code 0x10, or with
// "TESTKERNEL: FAIL <reason>" and 0x11, through isa-debug-exit.
#include "tests/boot/kernel/testkernel.h"

extern "C" {
// The compiler may emit calls to these for structure copies.
void* memcpy(void* dst, const void* src, unsigned long n) {
  // Bytes move upward one at a time and n of zero copies nothing. Overlapping ranges are not
  // supported: with dst just above src, early writes would overwrite source bytes not yet read.
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  while (n--) *d++ = *s++;
  return dst;
}
// Just the low eight bits of value are stored, as the C library does it, so 0x1ff fills with 0xff.
void* memset(void* dst, int value, unsigned long n) {
  auto* d = static_cast<unsigned char*>(dst);
  while (n--) *d++ = static_cast<unsigned char>(value);
  return dst;
}
}

namespace boot::testkernel {

extern "C" {
// Page-table pages must start on a 4 KiB boundary because an entry has no room for the low 12
// address bits. The pool is 16 * 4096 = 65536 bytes.
alignas(4096) u8 testkernel_table_pool[table_pool_pages * 4096];
// Starts as zero, so a flag that was never set counts as a failure when testkernel_main checks it.
u8 testkernel_early_tables_ok;
u64 testkernel_boot_page;
u64 testkernel_physical_address;
u64 testkernel_virtual_address;
u64 testkernel_high_rip;
u64 testkernel_entry_cs;
u64 testkernel_entry_cr3;
u8 testkernel_entry_gdt[10];

// Declared as arrays so that the bare name yields the symbol's address. testkernel_end -
// testkernel_start gives the span used in the placement and overlap checks.
extern const u8 testkernel_start[];
extern const u8 testkernel_end[];
extern const u8 testkernel_text_marker[];
extern const u8 testkernel_far_marker[];
extern const u8 testkernel_rodata_marker[];
extern u8 testkernel_data_marker[];
extern const u64 testkernel_rodata_quads[4];
extern u64 testkernel_data_quads[4];
// This holds a signed 32-bit distance, not an address. The target is the field's own address plus
// the sign-extended value, so it depends on where the field itself lies.
extern const s32 testkernel_rodata_pcrel_absolute;
extern s32 testkernel_data_pcrel_absolute;
extern const u8 testkernel_exception_stubs[];

// Results of these probes are compared in report_relocations with addresses formed by the lea
// probes for text, far, rodata and data.
u64 probe_text_movq_data();
u64 probe_text_movq_rodata();
u64 probe_text_movq_far();
u64 probe_text_lea_absolute();
u64 probe_text_movabs_data();
u64 probe_text_lea_data();
u64 probe_text_lea_rodata();
u64 probe_text_lea_far();
u64 probe_text_lea_text();
u64 probe_far_movq_text();
u64 probe_far_movq_data();
u64 probe_far_lea_absolute();
#ifdef TESTKERNEL_GOT_RELAXED
// The variant built by clang and ld.lld (relaxed.S): references through the
// global offset table that the linker turned into direct instructions.
u64 probe_got_lea_data();
u64 probe_got_lea_rodata();
u64 probe_far_got_lea_text();
u64 probe_got_call();
u64 probe_got_jmp();
u64 probe_got_callee_value();
u64 probe_got_add_text();
u64 probe_got_or_data();
u64 probe_got_adc_rodata();
u64 probe_got_sbb_far();
u64 probe_got_and_data();
u64 probe_got_sub_text();
u64 probe_got_xor_far();
// A compare instruction leaves nothing but flags, so the caller supplies the value to try.
// report_relocations passes the run address and expects the same address back.
u64 probe_got_cmp_data(u64 candidate);
u64 probe_far_got_cmp_text(u64 candidate);
u64 probe_got_test_rodata(u64 bits);
#endif

[[noreturn]] void testkernel_main(boot_param_page* page);
[[noreturn]] void testkernel_exception(const u64* frame);
}

namespace {

// ---------------------------------------------------------------------------
// Ports and output.
constexpr u16 com1 = 0x3f8;
constexpr u16 debug_console = 0xe9;
// The isa-debug-exit device ends QEMU with status value * 2 + 1, so 0x10 becomes 33 and 0x11
// becomes 35. A passing run therefore never has exit status 0.
constexpr u16 debug_exit_port = 0xf4;
constexpr u32 exit_pass = 0x10;  // QEMU exits with 33
constexpr u32 exit_fail = 0x11;  // QEMU exits with 35

// The "Nd" constraint lets a constant port below 256 go into the instruction and puts any other
// port in dx. volatile keeps the compiler from dropping or merging the accesses.
inline void out8(u16 port, u8 value) { asm volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }
inline void out32(u16 port, u32 value) { asm volatile("outl %0, %1" ::"a"(value), "Nd"(port)); }
inline u8 in8(u16 port) {
  u8 value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

// The order matters: offsets 0 and 1 address the baud divisor while bit 7 of the line control
// register is set, and the data and interrupt registers otherwise.
void serial_init() {
  out8(com1 + 1, 0x00);  // no interrupts
  out8(com1 + 3, 0x80);  // divisor latch
  // The divisor is 0x0001, low byte here and high byte on the next line; 115200 / 1 gives the full
  // rate.
  out8(com1 + 0, 0x01);  // 115200 baud
  out8(com1 + 1, 0x00);
  // Writing 0x03 also clears the divisor latch bit. Without that, put_char would overwrite the
  // divisor instead of sending data.
  out8(com1 + 3, 0x03);  // 8 bits, no parity, one stop bit
  out8(com1 + 2, 0xc7);  // FIFO on and cleared
  // Raises the DTR and RTS modem lines, telling the other end that this side is ready.
  out8(com1 + 4, 0x03);
}

// Bit 5 of the line status register says that the transmit register can take a byte. After 100000
// polls the byte is written anyway, and the debug console gets it without a wait.
void put_char(char c) {
  // A bounded wait: a missing UART must not hang the report.
  for (int spin = 0; spin < 100000 && !(in8(com1 + 5) & 0x20); ++spin) {
  }
  out8(com1, static_cast<u8>(c));
  out8(debug_console, static_cast<u8>(c));
}

void put(const char* s) {
  while (*s) put_char(*s++);
}

// Digits are collected lowest first and printed in reverse, without leading zeros: 0x1f is stored
// as 'f', '1' and printed as 0x1f. The do-while makes zero print as 0x0, and 16 digits are enough
// for 64 bits.
void put_hex(u64 value) {
  put("0x");
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value);
  while (n) put_char(digits[--n]);
}

void put_dec(u64 value) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits. No terminator is stored
  // because the digits are printed by index.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) put_char(digits[--n]);
}

// Opens a report line but does not finish it; callers append fields with the put functions and
// must call end_line before the next line starts.
void line(const char* text) {
  put("TESTKERNEL: ");
  put(text);
}
void end_line() { put_char('\n'); }

[[noreturn]] void leave_qemu(u32 code) {
  // On a machine without the exit device this write has no effect, so the loop below keeps the
  // processor halted. It is a loop because a non-maskable interrupt can wake hlt even with
  // interrupts off.
  out32(debug_exit_port, code);
  for (;;) asm volatile("cli; hlt");
}

// ---------------------------------------------------------------------------
// CRC-32 (reflected 0xEDB88320, initial and final complement): the checksum
// the boot tests compute over the initial RAM disk file.
constexpr u32 crc32_update(u32 crc, const u8* data, u64 length) {
  // Works bit by bit without crc32_table, so it can run at compile time. The caller does both
  // complements, as pattern_crc shows.
  for (u64 i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
  }
  return crc;
}

u32 crc32_table[256];
// Must run before crc32_fast or crc32_continue, which would otherwise look up zeros. An entry is
// the effect of eight bit steps on one byte: for i = 128, seven shifts give 1 and the eighth gives
// 0xEDB88320.
void crc32_init() {
  for (u32 i = 0; i < 256; ++i) {
    u32 r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ ((r & 1) ? 0xEDB88320u : 0u);
    crc32_table[i] = r;
  }
}
// Takes one table step per byte and gives the same result as ~crc32_update(0xffffffff, data,
// length). A length of zero returns 0.
u32 crc32_fast(const u8* data, u64 length) {
  u32 crc = 0xffffffffu;
  for (u64 i = 0; i < length; ++i) crc = (crc >> 8) ^ crc32_table[(crc ^ data[i]) & 0xff];
  return ~crc;
}

// ---------------------------------------------------------------------------
// Known contents in three segments: proves the image moved every segment's
// file data to its place unchanged.
struct pattern_block {
  u8 bytes[4096];
};
// A linear congruential sequence modulo 2^32. Bits 16 to 23 are used because the lowest bits of
// such a sequence repeat quickly. For seed 0x11 the first x is 1579902326, whose bits 16 to 23
// give the byte 0x2b.
constexpr pattern_block make_pattern(u32 seed) {
  pattern_block block{};
  u32 x = seed;
  for (auto& b : block.bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<u8>(x >> 16);
  }
  return block;
}
// Evaluated at compile time for the constants below, so the expected checksums do not come from
// the pattern bytes that the running kernel reads.
constexpr u32 pattern_crc(u32 seed) {
  pattern_block block = make_pattern(seed);
  return ~crc32_update(0xffffffffu, block.bytes, sizeof block.bytes);
}

// The three blocks use different seeds, so a segment placed where another belongs gives a wrong
// checksum too. The used attribute keeps the compiler from dropping the block.
[[gnu::section(".far.data"), gnu::used]] const pattern_block far_pattern = make_pattern(0x11);
[[gnu::used]] const pattern_block rodata_pattern = make_pattern(0x22);
// Not const, unlike the other two, so that it lands in writable data and covers that segment.
[[gnu::used]] pattern_block data_pattern = make_pattern(0x33);
constexpr u32 far_pattern_crc = pattern_crc(0x11);
constexpr u32 rodata_pattern_crc = pattern_crc(0x22);
constexpr u32 data_pattern_crc = pattern_crc(0x33);

// ---------------------------------------------------------------------------
// Verdict: every check reports; the first failure names the run's reason.
const char* first_failure = nullptr;

// Keeps the first reason and ignores later ones, while the run goes on reporting. The pointer is
// stored, not the text, so reason must outlive the call; a string literal does. The returned flag
// lets callers guard the reads that depend on the check.
bool check(bool ok, const char* reason) {
  if (!ok && !first_failure) first_failure = reason;
  return ok;
}

// Just picks the word to print and records nothing; a failed condition reaches the final result
// through check alone.
const char* verdict(bool ok) { return ok ? "ok" : "FAILED"; }

// ---------------------------------------------------------------------------
// Interrupt table: an unexpected exception ends the run with a report.
struct [[gnu::packed]] idt_gate {
  u16 offset_low;
  u16 selector;
  u8 ist;
  u8 type_attributes;
  u16 offset_middle;
  u32 offset_high;
  u32 reserved;
};
static_assert(sizeof(idt_gate) == 16);
// Selects the second descriptor of the global table at privilege level 0. The processor loads it
// into cs on an exception, so it must name a 64-bit code segment in the table then active.
constexpr u16 kernel_code_selector = 0x08;
// Present, privilege level 0, type 14: an interrupt gate, which turns maskable interrupts off
// while the handler runs.
constexpr u8 interrupt_gate_present = 0x8e;
// The stubs must be laid out exactly this far apart, since their addresses are computed: vector 14
// enters at testkernel_exception_stubs + 224.
constexpr unsigned exception_stub_stride = 16;

// Covers vectors 0 to 31, the range the processor reserves for exceptions. Vectors from 32 up lie
// beyond the table's limit.
alignas(16) idt_gate interrupt_table[32];

void install_interrupt_table() {
  for (unsigned v = 0; v < 32; ++v) {
    u64 stub = reinterpret_cast<u64>(testkernel_exception_stubs) + v * exception_stub_stride;
    interrupt_table[v] = idt_gate{static_cast<u16>(stub), kernel_code_selector, 0,
                                  interrupt_gate_present, static_cast<u16>(stub >> 16),
                                  static_cast<u32>(stub >> 32), 0};
  }
  // lidt reads a 2-byte limit followed at once by the 8-byte base; without packing, the base would
  // sit at offset 8. The limit is the last valid offset, 32 * 16 - 1 = 511.
  struct [[gnu::packed]] {
    u16 limit;
    u64 base;
  } pointer{sizeof interrupt_table - 1, reinterpret_cast<u64>(interrupt_table)};
  // The processor copies limit and base into its own register, so the local operand may go away.
  // interrupt_table itself must stay in place.
  asm volatile("lidt %0" ::"m"(pointer));
}

// ---------------------------------------------------------------------------
struct range {
  u64 start;
  u64 end;  // exclusive
};
// Ranges that merely touch do not overlap: 0x1000-0x2000 and 0x2000-0x3000 give false, because the
// ends are exclusive.
bool overlaps(range a, range b) { return a.start < b.end && b.start < a.end; }

// The second comparison catches a start + length that wrapped past 2^64, which leaves end below
// start. A range ending exactly at 4 GiB still passes.
bool identity_mapped(range r) { return r.end <= identity_map_limit && r.start <= r.end; }

// The report of the command line: printable bytes as they are, the rest (and
// the quote and backslash) escaped, so the test can compare exactly.
void put_quoted(const u8* text, u64 length) {
  put_char('"');
  for (u64 i = 0; i < length; ++i) {
    u8 c = text[i];
    if (c == '"' || c == '\\') {
      put_char('\\');
      put_char(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      put_char(static_cast<char>(c));
    } else {
      put("\\x");
      put_char("0123456789abcdef"[c >> 4]);
      put_char("0123456789abcdef"[c & 15]);
    }
  }
  put_char('"');
}

// The values are plain numbers, so a table of cases runs its probes while it is being built,
// before report_mismatches prints anything from it.
struct relocation_case {
  const char* name;
  u64 value;     // what the kernel finds in the field
  u64 expected;  // what it must be at the run address
};

// One line for each field that does not hold what it must; true when all do.
bool report_mismatches(const char* kind, const relocation_case* cases, unsigned count) {
  bool all = true;
  for (unsigned i = 0; i < count; ++i) {
    const relocation_case& c = cases[i];
    if (c.value == c.expected) continue;
    all = false;
    line("relocation ");
    put(kind);
    put(" ");
    put(c.name);
    put(" value=");
    put_hex(c.value);
    put(" expected=");
    put_hex(c.expected);
    end_line();
  }
  return all;
}

#ifdef TESTKERNEL_GOT_RELAXED
// The immediate of a test instruction, one bit at a time: the probe says
// whether the immediate has any of the bits it is given.
u64 tested_immediate(u64 (*probe)(u64 bits)) {
  u64 value = 0;
  for (unsigned bit = 0; bit < 64; ++bit)
    if (probe(1ull << bit)) value |= 1ull << bit;
  return value;
}
#endif

void report_relocations(u64 virt) {
  // Run addresses, taken instruction-pointer-relative: the truth for
  // relocated absolute values while the kernel runs at its virtual address.
  const u64 text = probe_text_lea_text();
  const u64 far = probe_text_lea_far();
  const u64 rodata = probe_text_lea_rodata();
  const u64 data = probe_text_lea_data();
  const relocation_case quads[] = {
      {"rodata->text", testkernel_rodata_quads[0], text},
      {"rodata->far", testkernel_rodata_quads[1], far},
      {"rodata->rodata", testkernel_rodata_quads[2], rodata},
      {"rodata->data", testkernel_rodata_quads[3], data},
      {"data->text", testkernel_data_quads[0], text},
      {"data->far", testkernel_data_quads[1], far},
      {"data->rodata", testkernel_data_quads[2], rodata},
      {"data->data", testkernel_data_quads[3], data},
      {"text->data(movabs)", probe_text_movabs_data(), data},
  };
  // These instructions hold 32 bits that the processor sign-extends, so 0x81000000 becomes
  // 0xffffffff81000000. That works only for addresses in the top 2 GiB.
  const relocation_case sign_extended[] = {
      {"text->data", probe_text_movq_data(), data},
      {"text->rodata", probe_text_movq_rodata(), rodata},
      {"text->far", probe_text_movq_far(), far},
      {"far->text", probe_far_movq_text(), text},
      {"far->data", probe_far_movq_data(), data},
  };
  const u64 rodata_field = reinterpret_cast<u64>(&testkernel_rodata_pcrel_absolute);
  const u64 data_field = reinterpret_cast<u64>(&testkernel_data_pcrel_absolute);
  // The target stays fixed while the kernel moves, so the stored distance has to change the
  // opposite way: a kernel running 0x200000 higher needs a distance 0x200000 smaller to reach
  // absolute_probe_value.
  const relocation_case inverse[] = {
      {"text", probe_text_lea_absolute(), absolute_probe_value},
      {"far", probe_far_lea_absolute(), absolute_probe_value},
      {"rodata", rodata_field + static_cast<u64>(static_cast<s64>(testkernel_rodata_pcrel_absolute)),
       absolute_probe_value},
      {"data", data_field + static_cast<u64>(static_cast<s64>(testkernel_data_pcrel_absolute)),
       absolute_probe_value},
  };
#ifdef TESTKERNEL_GOT_RELAXED
  // lea and direct calls and jumps are PC-relative, the immediates absolute.
  const relocation_case got_relaxed[] = {
      {"lea->data", probe_got_lea_data(), data},
      {"lea->rodata", probe_got_lea_rodata(), rodata},
      {"far:lea->text", probe_far_got_lea_text(), text},
      {"call", probe_got_call(), probe_got_callee_value()},
      {"jmp", probe_got_jmp(), probe_got_callee_value()},
      {"add->text", probe_got_add_text(), text},
      {"or->data", probe_got_or_data(), data},
      {"adc->rodata", probe_got_adc_rodata(), rodata},
      {"sbb->far", probe_got_sbb_far(), far},
      {"and->data", probe_got_and_data(), data},
      {"sub->text", probe_got_sub_text(), text},
      {"xor->far", probe_got_xor_far(), far},
      {"cmp->data", probe_got_cmp_data(data), data},
      {"far:cmp->text", probe_far_got_cmp_text(text), text},
      {"test->rodata", tested_immediate(probe_got_test_rodata), rodata},
  };
#endif
  struct group {
    const char* kind;
    const relocation_case* cases;
    unsigned count;
  } groups[] = {
      {"64-bit", quads, sizeof quads / sizeof quads[0]},
      {"sign-extended-32", sign_extended, sizeof sign_extended / sizeof sign_extended[0]},
      {"pc-relative-absolute", inverse, sizeof inverse / sizeof inverse[0]},
#ifdef TESTKERNEL_GOT_RELAXED
      {"got-relaxed", got_relaxed, sizeof got_relaxed / sizeof got_relaxed[0]},
#endif
  };
  for (const group& g : groups) {
    // Mismatch lines come out during this call, ahead of the summary line for their kind.
    const bool all = report_mismatches(g.kind, g.cases, g.count);
    line("relocation kind=");
    put(g.kind);
    put(" fields=");
    put_dec(g.count);
    put(" ");
    put(verdict(all));
    end_line();
    check(all, "relocated references do not match the run address");
  }
  // The kernel really runs at the address it mapped for itself.
  const bool running_high = testkernel_high_rip - virt < 0x200000 && text - virt < 0x200000;
  // The differences are unsigned, so an address below virt wraps to a huge number and fails as
  // well. Both the recorded rip and the text marker must lie in the first 2 MiB from virt.
  line("running rip=");
  put_hex(testkernel_high_rip);
  put(" ");
  put(verdict(running_high));
  end_line();
  check(running_high, "not running at the linked virtual range");
}

void report_contents() {
  struct {
    const char* name;
    const u8* bytes;
    u32 expected;
  } blocks[] = {
      {"far", far_pattern.bytes, far_pattern_crc},
      {"rodata", rodata_pattern.bytes, rodata_pattern_crc},
      {"data", data_pattern.bytes, data_pattern_crc},
  };
  bool all = true;
  // The &= form computes all three checksums even after one differs, though the single verdict
  // does not tell which block was damaged.
  for (const auto& b : blocks) all &= crc32_fast(b.bytes, sizeof(pattern_block)) == b.expected;
  // The one-byte markers tie the linker symbols to their segments: a symbol pointing to the wrong
  // place would most likely not find its letter.
  const bool markers = testkernel_text_marker[0] == 't' && testkernel_far_marker[0] == 'f' &&
                       testkernel_rodata_marker[0] == 'r' && testkernel_data_marker[0] == 'd';
  line("segments contents=");
  put(verdict(all && markers));
  end_line();
  check(all && markers, "segment contents damaged");
}

#ifdef TESTKERNEL_PERCPU
// The per-processor variant (percpu.S): its per-processor data is linked at
// virtual 0, so its symbols are offsets from the GS base, which points at the
// copy the image placed behind the read-only data.
extern "C" {
extern const u64 testkernel_rodata_percpu_quad;
extern const u32 testkernel_rodata_percpu_long;
extern const s32 testkernel_rodata_percpu_pcrel;
extern u64 testkernel_data_percpu_quad;
extern s32 testkernel_data_percpu_pcrel;
u64 probe_percpu_expected_second();
u64 probe_percpu_first_value();
u64 probe_percpu_second_value();
u64 probe_percpu_load_offset();
u64 probe_percpu_movq_offset();
u64 probe_percpu_movl_offset();
u64 probe_percpu_movabs_offset();
u64 probe_percpu_lea_offset();
u64 probe_far_percpu_lea_offset();
u64 probe_percpu_gs_pcrel();
u64 probe_percpu_gs_absolute();
u64 probe_percpu_gs_text_pointer();
u64 probe_percpu_gs_text_pointer32();
u64 probe_percpu_gs_self();
}

constexpr u32 msr_gs_base = 0xc0000101;

// The GS base: the run address of the per-processor segment, the kernel's
// run address plus the segment's place behind the link base.
void set_percpu_base(u64 virt) {
  const u64 base = virt + probe_percpu_load_offset();
  // wrmsr takes the register number in ecx and the value split across edx and eax, hence the two
  // 32-bit halves.
  asm volatile("wrmsr" ::"c"(msr_gs_base), "a"(static_cast<u32>(base)), "d"(static_cast<u32>(base >> 32)));
  line("percpu base=");
  put_hex(base);
  put(" offset=");
  put_hex(probe_percpu_load_offset());
  end_line();
}

// Sign extension and wrapping addition let a field in the high kernel range reach an offset near
// zero: 0xffffffff81000000 + 0x7f000010 wraps to 0x10.
u64 pcrel_target(const s32* field) {
  return reinterpret_cast<u64>(field) + static_cast<u64>(static_cast<s64>(*field));
}

void report_percpu() {
  const u64 second = probe_percpu_expected_second();
  const u64 text = probe_text_lea_text();
  // The offsets themselves first: a wrong one would make the reads through
  // the GS base below fault before anything is reported.
  const relocation_case offsets[] = {
      {"text->offset(32S)", probe_percpu_movq_offset(), second},
      {"text->offset(32)", probe_percpu_movl_offset(), second},
      {"text->offset(64)", probe_percpu_movabs_offset(), second},
      {"text->offset(pc32)", probe_percpu_lea_offset(), second},
      {"far->offset(pc32)", probe_far_percpu_lea_offset(), second},
      {"rodata->offset(64)", testkernel_rodata_percpu_quad, second},
      {"rodata->offset(32)", testkernel_rodata_percpu_long, second},
      {"rodata->offset(pc32)", pcrel_target(&testkernel_rodata_percpu_pcrel), second},
      {"data->offset(64)", testkernel_data_percpu_quad, second},
      {"data->offset(pc32)", pcrel_target(&testkernel_data_percpu_pcrel), second},
  };
  // A zero offset is refused because zeroed fields would then match without proving anything. In
  // that case the && skips the comparison, so no mismatch lines appear.
  bool all = second != 0 && report_mismatches("per-processor", offsets, sizeof offsets / sizeof offsets[0]);
  // Through the GS base: the data the image placed, and the pointers in it.
  const relocation_case through_base[] = {
      {"gs:offset(pc32)", probe_percpu_gs_pcrel(), probe_percpu_second_value()},
      {"gs:offset(32S)", probe_percpu_gs_absolute(), probe_percpu_first_value()},
      {"percpu->text(64)", probe_percpu_gs_text_pointer(), text},
      {"percpu->text(32S)", probe_percpu_gs_text_pointer32(), text},
      {"percpu->offset(64)", probe_percpu_gs_self(), second},
  };
  // report_mismatches stands on the right of &=, so it runs and prints even when the offsets
  // already failed.
  all &= report_mismatches("per-processor", through_base, sizeof through_base / sizeof through_base[0]);
  line("relocation kind=per-processor fields=");
  // Ten offset fields and five read through the base make 15.
  put_dec(sizeof offsets / sizeof offsets[0] + sizeof through_base / sizeof through_base[0]);
  put(" ");
  put(verdict(all));
  end_line();
  check(all, "per-processor references do not match");
}
#endif

#ifdef TESTKERNEL_PADDED
// The padded variant's filler segment (make-padding.py): a sampled CRC-32
// over its bytes proves that the image unpacked and placed all of it.
extern "C" {
extern const u8 testkernel_padding_start[];
extern const u8 testkernel_padding_end[];
extern const u64 testkernel_padding_length;
extern const u32 testkernel_padding_crc;
extern const u32 testkernel_padding_sample_stride;
extern const u32 testkernel_padding_sample_bytes;
}

u32 crc32_continue(u32 crc, const u8* data, u64 length) {
  // Undoes the final complement of the previous call so that pieces chain into one checksum.
  // Starting from 0 gives the same as crc32_fast over the first piece.
  crc = ~crc;
  for (u64 i = 0; i < length; ++i) crc = (crc >> 8) ^ crc32_table[(crc ^ data[i]) & 0xff];
  return ~crc;
}

void report_padding() {
  const u64 length = static_cast<u64>(testkernel_padding_end - testkernel_padding_start);
  const u64 stride = testkernel_padding_sample_stride;
  const u64 sample = testkernel_padding_sample_bytes;
  // These conditions protect the reads below: a zero stride would never end the loop, and a length
  // below sample would put the tail sample before the segment's start. If one fails, the CRC is
  // reported as 0x0.
  bool ok = length == testkernel_padding_length && length >= sample && stride != 0;
  u32 crc = 0;
  if (ok) {
    // Samples near the end are cut short. With length 10, stride 4 and sample 3, the pieces are
    // bytes 0-2, 4-6 and 8-9.
    for (u64 offset = 0; offset < length; offset += stride)
      crc = crc32_continue(crc, testkernel_padding_start + offset,
                           length - offset < sample ? length - offset : sample);
    // The last sample bytes are added once more, so the tail is covered wherever the stride
    // landed. In the example above that is bytes 7-9, with 8 and 9 counted twice; the expected CRC
    // must be built in the same way.
    crc = crc32_continue(crc, testkernel_padding_end - sample, sample);
    ok = crc == testkernel_padding_crc;
  }
  line("padding bytes=");
  put_dec(length);
  put(" crc32=");
  put_hex(crc);
  put(" ");
  put(verdict(ok));
  end_line();
  check(ok, "padding segment damaged");
}
#endif

}  // namespace

// ---------------------------------------------------------------------------
extern "C" [[noreturn]] void testkernel_exception(const u64* frame) {
  // The stubs must pass a frame that starts with vector, error code and rip in this order. Nothing
  // here returns to the interrupted code, so no registers need restoring.
  line("exception vector=");
  put_dec(frame[0]);
  put(" error=");
  put_hex(frame[1]);
  put(" rip=");
  put_hex(frame[2]);
  // cr2 holds the faulting address of a page fault, vector 14. For other vectors it is whatever an
  // earlier fault left there.
  u64 cr2;
  asm volatile("mov %%cr2, %0" : "=r"(cr2));
  put(" cr2=");
  put_hex(cr2);
  end_line();
  line("FAIL unexpected exception");
  end_line();
  leave_qemu(exit_fail);
}

extern "C" [[noreturn]] void testkernel_main(boot_param_page* page) {
  // The port comes first so that an exception can be reported, then the interrupt table so that
  // later faults are caught, then the CRC table that the content checks rely on.
  serial_init();
  install_interrupt_table();
  crc32_init();

  const u64 phys = testkernel_physical_address;
  const u64 virt = testkernel_virtual_address;
  const u64 span = static_cast<u64>(testkernel_end - testkernel_start);
  // Expresses the virtual placement as an offset in the kernel mapping: virt 0xffffffff81200000
  // gives 0x1200000, and an unmoved kernel gives 0x1000000.
  const u64 virt_addr = virt - linked_virtual_base + linked_physical_base;
  const range kernel{phys, phys + span};

  line("start");
  end_line();
  line("physical=");
  put_hex(phys);
  put(" virtual=");
  put_hex(virt);
  put(" virt_addr=");
  put_hex(virt_addr);
  put(" span=");
  put_hex(span);
  end_line();

  u64 cr4;
  asm volatile("mov %%cr4, %0" : "=r"(cr4));
  // Bit 12 of CR4 is LA57, which selects five-level paging in 64-bit mode.
  const bool five_level = (cr4 >> 12) & 1;
  line("paging levels=");
  put_dec(five_level ? 5 : 4);
  put(" entry_cs=");
  put_hex(testkernel_entry_cs);
  put(" entry_cr3=");
  put_hex(testkernel_entry_cr3);
  u16 gdt_limit;
  u64 gdt_base;
  // The base starts at offset 2, which is not aligned for a u64, so both parts are copied out
  // instead of being read through a cast pointer.
  __builtin_memcpy(&gdt_limit, testkernel_entry_gdt, 2);
  __builtin_memcpy(&gdt_base, testkernel_entry_gdt + 2, 8);
  put(" entry_gdt=");
  put_hex(gdt_base);
  put("/");
  put_hex(gdt_limit);
  end_line();
  check(!five_level, "entered with five-level paging on");
  check(testkernel_early_tables_ok, "own page tables incomplete");

  // The mask covers the low 21 bits, which must be zero for a 2 MiB boundary.
  const bool phys_aligned = (phys & 0x1fffff) == 0;
  const bool virt_aligned = ((virt - linked_virtual_base) & 0x1fffff) == 0;
  // The whole span must end within the first 1 GiB of the mapping. The lower-bound test comes
  // first because a smaller virt would make the offset arithmetic misleading.
  const bool virt_in_area = virt >= linked_virtual_base && virt_addr + span <= 0x40000000;
  line("placement physical-aligned=");
  put(verdict(phys_aligned));
  put(" virtual-aligned=");
  put(verdict(virt_aligned));
  put(" virtual-in-area=");
  put(verdict(virt_in_area));
  put(" relocated=");
  // This looks at the virtual address alone; a kernel placed elsewhere in physical memory but at
  // its linked virtual address reports "no".
  put(virt_addr == linked_physical_base ? "no" : "yes");
  end_line();
  check(phys_aligned, "physical address not 2 MiB aligned");
  check(virt_aligned, "virtual offset not 2 MiB aligned");
  check(virt_in_area, "virtual range outside the kernel mapping area");

  report_relocations(virt);
#ifdef TESTKERNEL_PERCPU
  set_percpu_base(virt);
  report_percpu();
#endif
  report_contents();
#ifdef TESTKERNEL_PADDED
  report_padding();
#endif

  // ---- The boot-parameter page.
  const u64 page_address = reinterpret_cast<u64>(page);
  line("page address=");
  put_hex(page_address);
  end_line();
  if (!check(page != nullptr && identity_mapped({page_address, page_address + 4096}),
             "no usable boot parameter page")) {
    // Stops here instead of going on like the other checks, because everything below reads through
    // page. The reason printed may be an earlier failure, since first_failure keeps the first.
    line("FAIL ");
    put(first_failure);
    end_line();
    leave_qemu(exit_fail);
  }
  check(!overlaps(kernel, {page_address, page_address + 4096}), "kernel overlaps the boot parameter page");
  const loader_header& hdr = page->header;
  line("loader id=");
  put_hex(hdr.loader_id);
  put(" protocol=");
  put_hex(hdr.protocol_version);
  put(" header_flags=");
  put_hex(hdr.header_flags);
  put(" capability_flags=");
  put_hex(hdr.capability_flags);
  put(" randomised=");
  put((hdr.header_flags & placement_randomised) ? "yes" : "no");
  end_line();

  // ---- Command line.
  const u64 cmdline = (u64(page->cmdline_addr_high) << 32 | page->header.cmdline_addr_low);
  // A zero pointer means that no command line was passed, which is reported but is not a failure.
  if (cmdline == 0) {
    line("cmdline none");
    end_line();
  } else if (!check(identity_mapped({cmdline, cmdline + 4096}), "command line above 4 GiB")) {
    line("cmdline address=");
    put_hex(cmdline);
    end_line();
  } else {
    const u8* text = reinterpret_cast<const u8*>(cmdline);
    // The scan stops at 4096 bytes, the size just checked against the identity map, so a missing
    // terminator cannot lead it further. Reaching 4096 is how that case is recognised below.
    u64 length = 0;
    while (length < 4096 && text[length]) ++length;
    line("cmdline address=");
    put_hex(cmdline);
    put(" length=");
    put_dec(length);
    end_line();
    line("cmdline=");
    put_quoted(text, length);
    end_line();
    check(length < 4096, "command line not terminated");
    // The added byte is the terminator, which the kernel must not cover either.
    check(!overlaps(kernel, {cmdline, cmdline + length + 1}), "kernel overlaps the command line");
  }

  // ---- Memory table.
  const unsigned count = page->memory_table_count;
  line("memory count=");
  put_dec(count);
  end_line();
  check(count <= memory_table_capacity, "memory table count above 128");
  // With an empty table there is nothing to compare against, so the placement check passes by
  // default.
  bool kernel_in_ram = count == 0;
  // The second bound keeps reads inside the table when the reported count is too large; that count
  // has already failed the check above.
  for (unsigned i = 0; i < count && i < memory_table_capacity; ++i) {
    const address_range_descriptor& e = page->memory_table[i];
    line("memory index=");
    put_dec(i);
    put(" base=");
    put_hex(e.base);
    put(" length=");
    put_hex(e.length);
    put(" type=");
    put_dec(e.type);
    end_line();
    // One usable entry must hold the kernel from start to end; neighbouring entries are not
    // joined.
    if (e.type == memory_usable && e.base <= kernel.start && kernel.end <= e.base + e.length)
      kernel_in_ram = true;
  }
  line("memory kernel-in-usable-ram=");
  put(verdict(kernel_in_ram));
  end_line();
  check(kernel_in_ram, "kernel outside usable RAM");

  // ---- Initial RAM disk.
  const u64 initrd = (u64(page->initrd_address_high) << 32 | page->header.initrd_address_low);
  const u64 initrd_bytes = (u64(page->initrd_size_high) << 32 | page->header.initrd_size_low);
  line("initrd address=");
  put_hex(initrd);
  put(" size=");
  put_dec(initrd_bytes);
  // Size alone decides whether there is a disk. The address check runs before the checksum because
  // the bytes are read through the identity map.
  if (initrd_bytes != 0 && check(identity_mapped({initrd, initrd + initrd_bytes}), "initrd above 4 GiB")) {
    put(" crc32=");
    // The kernel has no expected value for this checksum; it is printed for comparison with the
    // file's own.
    put_hex(crc32_fast(reinterpret_cast<const u8*>(initrd), initrd_bytes));
    check(!overlaps(kernel, {initrd, initrd + initrd_bytes}), "kernel overlaps the initrd");
  }
  end_line();

  // ---- ACPI root pointer.
  const u64 rsdp = page->acpi_root_pointer_address;
  line("acpi rsdp=");
  put_hex(rsdp);
  // An address outside the identity map is printed but neither read nor counted as a failure.
  if (rsdp != 0 && identity_mapped({rsdp, rsdp + 8})) {
    const char* sig = reinterpret_cast<const char*>(rsdp);
    // The signature is eight bytes including the trailing space. The array also holds a
    // terminator, which the loop does not compare.
    const char want[] = "RSD PTR ";
    bool ok = true;
    for (int i = 0; i < 8; ++i) ok &= sig[i] == want[i];
    put(" signature=");
    put(verdict(ok));
    check(ok, "ACPI root pointer without its signature");
  }
  end_line();

  // ---- Firmware.
  const firmware_info_block& fw = page->firmware_info;
  line("firmware kind=");
  bool efi = false;
  if (fw.fw_signature[0] == 'E' && fw.fw_signature[1] == 'L' && fw.fw_signature[2] == '6' &&
      fw.fw_signature[3] == '4') {
    put("EL64");
    efi = true;
  } else if (fw.fw_signature[0] == 'E' && fw.fw_signature[1] == 'L' && fw.fw_signature[2] == '3' &&
             fw.fw_signature[3] == '2') {
    put("EL32");
    efi = true;
  } else {
    put("none");
  }
  if (efi) {
    put(" system_table=");
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    put_hex((u64(fw.fw_system_table_high) << 32) | fw.fw_system_table_low);
    put(" memory_map=");
    put_hex((u64(fw.fw_memory_map_high) << 32) | fw.fw_memory_map_low);
    put(" memory_map_bytes=");
    put_dec(fw.fw_memory_map_bytes);
    put(" descriptor_size=");
    put_dec(fw.fw_descriptor_size);
  }
  put(" secure_boot=");
  put_dec(page->secure_boot_mode);
  end_line();

  // ---- Display.
  const display_block& d = page->display;
  // The display fields are reported without checks, so they cannot change the verdict.
  line("display type=");
  put_hex(d.display_type);
  put(" mode=");
  put_hex(d.text_mode_number);
  put(" columns=");
  put_dec(d.text_columns);
  put(" rows=");
  put_dec(d.text_rows);
  put(" cursor=");
  put_dec(d.cursor_column);
  put(",");
  put_dec(d.cursor_row);
  put(" fb=");
  put_hex((u64(d.fb_base_high) << 32) | d.fb_base_low);
  put(" fb_size=");
  put_hex(d.fb_size);
  put(" geometry=");
  put_dec(d.fb_width);
  put("x");
  put_dec(d.fb_height);
  put("x");
  put_dec(d.fb_depth);
  put(" line_bytes=");
  put_dec(d.fb_line_bytes);
  end_line();

  // ---- Setup records.
  u64 record = hdr.setup_record_head;
  unsigned records = 0;
  bool records_ok = true;
  // Bounds the walk so that a list linked back to itself still ends. Exactly 64 records pass if
  // the last one links to zero.
  constexpr unsigned record_limit = 64;
  while (record != 0 && records < record_limit) {
    // The header must be reachable before its fields are read. Leaving the loop here keeps record
    // non-zero, so the end-of-list check fails as well.
    if (!identity_mapped({record, record + sizeof(setup_record)})) {
      records_ok = false;
      break;
    }
    const setup_record* r = reinterpret_cast<const setup_record*>(record);
    line("setup-record address=");
    put_hex(record);
    put(" type=");
    put_hex(r->record_type);
    put(" length=");
    put_dec(r->body_length);
    // The body is tested separately because its length is known only after reading the header. At
    // most 64 bytes are printed, while the length field shows the full size.
    if (identity_mapped({record, record + sizeof(setup_record) + r->body_length})) {
      put(" body=");
      put_quoted(r->body, r->body_length < 64 ? r->body_length : 64);
    }
    end_line();
    records_ok &= !overlaps(kernel, {record, record + sizeof(setup_record) + r->body_length});
    // Stored before the count goes up, so after the loop a zero here means that the list ended by
    // itself.
    record = r->next_record;
    ++records;
  }
  line("setup-records count=");
  put_dec(records);
  put(" ");
  put(verdict(records_ok && record == 0));
  end_line();
  check(records_ok, "setup record overlaps the kernel or lies above 4 GiB");
  check(record == 0, "setup record list does not end");

  // first_failure is the sole record of the checks, so any failed check since the start leads
  // here, however many passed after it.
  if (first_failure) {
    line("FAIL ");
    put(first_failure);
    end_line();
    leave_qemu(exit_fail);
  }
  line("PASS");
  end_line();
  leave_qemu(exit_pass);
}

}  // namespace boot::testkernel
