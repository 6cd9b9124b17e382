// Host build of five_level_machine.h: low memory is a buffer, and the switch
// is played by the test's hook (then CR3 and CR4 change as the code would
// change them).
#include "image/paging/five_level_host.h"

#include "image/paging/machine.h"
#include "image/paging/machine_host.h"

namespace boot {

alignas(4096) u8 host_paging_low_memory[host_paging_low_memory_size];
host_five_level_state host_five_level;

u8* five_level_memory(u64 address) {
  if (address < host_paging_low_memory_size) return host_paging_low_memory + address;
  return reinterpret_cast<u8*>(static_cast<uptr>(address));
}

void make_low_memory_reachable() { ++host_five_level.low_memory_mappings; }

void run_paging_switch(u64 code_address, u64 new_top) {
  ++host_five_level.switches;
  host_five_level.code_address = code_address;
  host_five_level.new_top = new_top;
  if (host_five_level.on_switch) host_five_level.on_switch(code_address, new_top);
  host_machine.cr3 = new_top;
  host_machine.cr4 ^= cr4_la57;
}

}  // namespace boot
