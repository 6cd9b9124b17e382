// Host stand-ins for machine.h: a processor played from a script and a
// simulated low memory.
//
// Physical addresses below host_low_memory_size are bytes of
// host_low_memory (the BIOS areas, tables a test puts below 4 GiB), those in
// a registered window are the window's bytes, and every other address is
// taken as a host pointer, so tests can hand over records they own.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "image/lib/types.h"
#include "image/placement/machine.h"

namespace boot {

inline constexpr u64 host_low_memory_size = 0x110000;  // 1 MiB and the 64 KiB above it
extern u8 host_low_memory[host_low_memory_size];

struct host_cpu_state {
  // Whether the ID bit of RFLAGS can be toggled (CPUID available).
  bool has_cpuid = true;
  // CPUID results by {leaf, subleaf}; missing leaves answer all zero.
  std::map<std::pair<u32, u32>, cpuid_registers> cpuid;
  u64 cr0 = 0x80000011;
  u16 fpu_status = 0;
  u16 fpu_control = 0x037f;
  // RDRAND answers in order; when used up, every attempt fails.
  std::vector<u64> rdrand_values;
  // Attempts that fail before the values above are handed out.
  int rdrand_failures = 0;
  u64 tsc = 0;

  // What the code did.
  int cpuid_calls = 0;
  int fninit_calls = 0;
  int cr0_writes = 0;
  int rdrand_calls = 0;
  int rdtsc_calls = 0;
};
extern host_cpu_state host_cpu;

// Extra physical ranges a test backs with its own memory (records "at
// 5 GiB" and the like); looked up before the rules above.
struct host_physical_window {
  u64 physical;
  u64 size;
  u8* bytes;
};
extern std::vector<host_physical_window> host_physical_windows;

// A fresh processor with no CPUID leaves, cleared low memory, no windows.
void host_machine_reset();

}  // namespace boot
