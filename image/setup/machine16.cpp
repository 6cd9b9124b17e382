// The privileged lines of the setup program: port I/O, far memory through
// FS and GS, the processor probes and the halt.  Image only.
#include "image/lib/cpu_bits.h"
#include "image/setup/setup.h"

namespace boot {

u8 rm_port_in8(u16 port) {
  u8 v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void rm_port_out8(u8 value, u16 port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void rm_port_out16(u16 value, u16 port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
// The write goes through the hook table, so rm_setup_main must fill rm_port_hooks before anything
// pauses. The value written does not matter; the bus cycle to port 0x80 is the delay.
void rm_port_pause() { rm_port_hooks.out8(0, 0x80); }

u16 rm_setup_segment() {
  u16 s;
  asm volatile("movw %%ds, %0" : "=rm"(s));
  return s;
}
u16 rm_read_fs() {
  u16 s;
  asm volatile("movw %%fs, %0" : "=rm"(s));
  return s;
}
u16 rm_read_gs() {
  u16 s;
  asm volatile("movw %%gs, %0" : "=rm"(s));
  return s;
}
void* rm_segment_pointer(u32 offset) { return reinterpret_cast<void*>(static_cast<uptr>(offset)); }
// Keeps the low 16 bits only, which is what a BIOS register can carry, so the object must lie in
// the first 64 KiB of the setup segment.
u16 rm_offset_of(const void* p) { return static_cast<u16>(reinterpret_cast<uptr>(p)); }

namespace {
inline void set_fs(u16 s) { asm volatile("movw %0, %%fs" : : "rm"(s)); }
}  // namespace

// FS is reloaded on each call and left changed, so callers may alternate segments freely but must
// not expect FS to survive.
u8 rm_far_read8(u16 segment, u16 offset) {
  set_fs(segment);
  u8 v;
  asm volatile("movb %%fs:(%1), %0" : "=q"(v) : "r"(u32(offset)) : "memory");
  return v;
}
u16 rm_far_read16(u16 segment, u16 offset) {
  set_fs(segment);
  u16 v;
  asm volatile("movw %%fs:(%1), %0" : "=r"(v) : "r"(u32(offset)) : "memory");
  return v;
}
u32 rm_far_read32(u16 segment, u16 offset) {
  set_fs(segment);
  u32 v;
  asm volatile("movl %%fs:(%1), %0" : "=r"(v) : "r"(u32(offset)) : "memory");
  return v;
}
void rm_far_write32(u16 segment, u16 offset, u32 value) {
  set_fs(segment);
  asm volatile("movl %0, %%fs:(%1)" : : "r"(value), "r"(u32(offset)) : "memory");
}
// The source offset wraps inside its segment: after 0xFFFF comes 0x0000, not the next segment.
void far_segment_read(void* dest, u16 segment, u16 src_offset, u16 n) {
  u8* d = static_cast<u8*>(dest);
  for (u16 i = 0; i < n; ++i) d[i] = rm_far_read8(segment, static_cast<u16>(src_offset + i));
}
void far_segment_write(u16 segment, u16 dest_offset, const void* src, u16 n) {
  const u8* s = static_cast<const u8*>(src);
  set_fs(segment);
  for (u16 i = 0; i < n; ++i)
    asm volatile("movb %0, %%fs:(%1)" : : "q"(s[i]), "r"(u32(u16(dest_offset + i))) : "memory");
}

// The flags are pushed twice: one copy is flipped and tried, the other stays on the stack until
// the last popfl restores the original flags. A bit the processor holds fixed reads back
// unchanged, so the XOR leaves it zero and the result is false.
bool rm_eflags_bit_toggles(u32 mask) {
  u32 before, after;
  asm volatile(
      "pushfl\n\t"
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl %2, %1\n\t"
      "pushl %1\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %1\n\t"
      "popfl"
      : "=&r"(before), "=&r"(after)
      : "ri"(mask));
  return ((before ^ after) & mask) != 0;
}

void rm_cpuid(u32 leaf, u32 subleaf, rm_cpuid_result* out) {
  asm volatile("cpuid" : "=a"(out->eax), "=b"(out->ebx), "=c"(out->ecx), "=d"(out->edx) : "a"(leaf), "c"(subleaf));
}

// Both words start as 0xFFFF because without a coprocessor the stores leave memory untouched and
// the test fails. After fninit a real one gives status 0 and control 0x037F, and 0x037F & 0x103F
// is 0x003F. CR0 keeps EM and TS cleared afterwards.
bool rm_x87_present() {
  u16 status = 0xFFFF, control = 0xFFFF;
  u32 cr0;
  asm volatile("movl %%cr0, %0" : "=r"(cr0));
  if (cr0 & (cr0_em | cr0_ts)) {  // either would make the probe trap
    cr0 &= ~(cr0_em | cr0_ts);
    asm volatile("movl %0, %%cr0" : : "r"(cr0));
  }
  asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(status), "+m"(control));
  return status == 0 && (control & 0x103F) == 0x003F;
}

// RDMSR faults on a register the processor lacks, so callers match the vendor first.
u64 rm_read_msr(u32 msr) {
  u32 lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return (u64(hi) << 32) | lo;
}
void rm_write_msr(u32 msr, u64 value) {
  asm volatile("wrmsr" : : "c"(msr), "a"(u32(value)), "d"(u32(value >> 32)));
}

void rm_halt_forever() {
  // An interrupt can wake the processor from hlt, hence the loop.
  for (;;) asm volatile("hlt");
}

}  // namespace boot

// The compiler may emit calls to these for structure copies and clears.
extern "C" void* memcpy(void* d, const void* s, unsigned int n) {
  boot::u8* dd = static_cast<boot::u8*>(d);
  const boot::u8* ss = static_cast<const boot::u8*>(s);
  while (n--) *dd++ = *ss++;
  return d;
}
// C linkage and a 32-bit count set this apart from boot::memset, whose u16 count stops at 65535.
extern "C" void* memset(void* d, int c, unsigned int n) {
  boot::u8* dd = static_cast<boot::u8*>(d);
  while (n--) *dd++ = static_cast<boot::u8>(c);
  return d;
}
