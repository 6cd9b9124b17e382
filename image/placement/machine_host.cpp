// Host build of machine.h (see machine_host.h).
#include "image/placement/machine_host.h"

#include <cstring>

#include "image/lib/cpu_bits.h"

namespace boot {

u8 host_low_memory[host_low_memory_size];
host_cpu_state host_cpu;
std::vector<host_physical_window> host_physical_windows;

void host_machine_reset() {
  host_cpu = host_cpu_state{};
  std::memset(host_low_memory, 0, sizeof host_low_memory);
  host_physical_windows.clear();
}

cpuid_registers cpu_cpuid(u32 leaf, u32 subleaf) {
  ++host_cpu.cpuid_calls;
  // The subleaf must match exactly: a leaf scripted under subleaf 0 answers zeros when asked for
  // subleaf 1.
  auto it = host_cpu.cpuid.find({leaf, subleaf});
  return it != host_cpu.cpuid.end() ? it->second : cpuid_registers{0, 0, 0, 0};
}

// Models the ID bit alone, so a mask without it reports no change whatever has_cpuid says.
bool cpu_eflags_toggles(u64 mask) { return (mask & eflags_id) != 0 && host_cpu.has_cpuid; }

u64 cpu_read_cr0() { return host_cpu.cr0; }
void cpu_write_cr0(u64 value) {
  host_cpu.cr0 = value;
  ++host_cpu.cr0_writes;
}

void cpu_fpu_init_and_store(u16* status, u16* control) {
  ++host_cpu.fninit_calls;
  *status = host_cpu.fpu_status;
  *control = host_cpu.fpu_control;
}

bool cpu_rdrand64(u64* value) {
  ++host_cpu.rdrand_calls;
  // Scripted failures are used up first. With rdrand_failures at 2 and one value, the third call
  // succeeds and the fourth fails.
  if (host_cpu.rdrand_failures > 0) {
    --host_cpu.rdrand_failures;
    return false;
  }
  if (host_cpu.rdrand_values.empty()) return false;
  *value = host_cpu.rdrand_values.front();
  host_cpu.rdrand_values.erase(host_cpu.rdrand_values.begin());
  return true;
}

u64 cpu_rdtsc() {
  ++host_cpu.rdtsc_calls;
  // The counter stands still between reads unless the test changes tsc.
  return host_cpu.tsc;
}

const u8* physical_bytes(u64 address) {
  // The first window containing the address wins. Comparing the offset with the size avoids a sum
  // that could wrap.
  for (const host_physical_window& w : host_physical_windows)
    if (address >= w.physical && address - w.physical < w.size) return w.bytes + (address - w.physical);
  if (address < host_low_memory_size) return host_low_memory + address;
  return reinterpret_cast<const u8*>(static_cast<uptr>(address));
}

}  // namespace boot
