// The few processor instructions and the physical memory that placement's
// deciding code reaches.  The image links machine.cpp (the instructions,
// identity-mapped memory); host tests link machine_host.cpp, which plays a
// scripted processor and a simulated low memory (see machine_host.h).
#pragma once

#include "image/lib/types.h"

namespace boot {

struct cpuid_registers {
  u32 eax, ebx, ecx, edx;
};

// CPUID with EAX = leaf and ECX = subleaf.
cpuid_registers cpu_cpuid(u32 leaf, u32 subleaf);
// Saves RFLAGS, writes RFLAGS XOR mask, reads it back, restores the saved
// value; true when any bit of mask changed.
bool cpu_eflags_toggles(u64 mask);
u64 cpu_read_cr0();
void cpu_write_cr0(u64 value);
// FNINIT, then the FPU status and control words.
void cpu_fpu_init_and_store(u16* status, u16* control);
// One RDRAND attempt; false when the processor had no value ready.
bool cpu_rdrand64(u64* value);
// The time-stamp counter (EDX:EAX of RDTSC).
u64 cpu_rdtsc();

// Where the bytes at a physical address can be read.  The image runs
// identity-mapped (what is not mapped yet is mapped on first touch).
const u8* physical_bytes(u64 address);
template <typename T>
inline const T* physical(u64 address) {
  return reinterpret_cast<const T*>(physical_bytes(address));
}

// Unaligned little-endian reads of physical memory.
u8 physical_read8(u64 address);
u16 physical_read16(u64 address);
u32 physical_read32(u64 address);
u64 physical_read64(u64 address);

}  // namespace boot
