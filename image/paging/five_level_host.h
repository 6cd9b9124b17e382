// Host stand-ins for five_level_machine.h.  Physical addresses below
// host_paging_low_memory_size are bytes of host_paging_low_memory; any
// other address is a host pointer.
#pragma once

#include <functional>

#include "image/lib/types.h"
#include "image/paging/five_level_machine.h"

namespace boot {

inline constexpr u64 host_paging_low_memory_size = 0x110000;
extern u8 host_paging_low_memory[host_paging_low_memory_size];

struct host_five_level_state {
  int low_memory_mappings = 0;
  int switches = 0;
  u64 code_address = 0;
  u64 new_top = 0;
  // Runs in place of the switch code, before CR3 and CR4 change.
  std::function<void(u64 code_address, u64 new_top)> on_switch;
};
extern host_five_level_state host_five_level;

}  // namespace boot
