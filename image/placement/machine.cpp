// Image-only: the instructions behind machine.h.
#include "image/placement/machine.h"

#include "image/lib/string.h"

namespace boot {

cpuid_registers cpu_cpuid(u32 leaf, u32 subleaf) {
  cpuid_registers r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

bool cpu_eflags_toggles(u64 mask) {
  u64 saved, changed;
  asm volatile(
      "pushfq\n\t"
      "popq %0\n\t"
      "movq %0, %1\n\t"
      "xorq %2, %1\n\t"
      "pushq %1\n\t"
      "popfq\n\t"
      "pushfq\n\t"
      "popq %1\n\t"
      "pushq %0\n\t"
      "popfq"
      : "=&r"(saved), "=&r"(changed)
      : "r"(mask)
      : "cc", "memory");
  return ((saved ^ changed) & mask) != 0;
}

u64 cpu_read_cr0() {
  u64 value;
  asm volatile("mov %%cr0, %0" : "=r"(value));
  return value;
}

void cpu_write_cr0(u64 value) { asm volatile("mov %0, %%cr0" : : "r"(value) : "memory"); }

void cpu_fpu_init_and_store(u16* status, u16* control) {
  asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control) : : "memory");
}

bool cpu_rdrand64(u64* value) {
  bool ok;
  asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
  return ok;
}

u64 cpu_rdtsc() {
  u32 low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return (u64(high) << 32) | low;
}

const u8* physical_bytes(u64 address) {
  // Hide the constant from the compiler: a small fixed address is a real
  // location here (the BIOS data area), not a null-pointer offset.
  asm("" : "+r"(address));
  return reinterpret_cast<const u8*>(static_cast<uptr>(address));
}

}  // namespace boot
