// A host stand-in for the machine the setup program talks to: a BIOS whose
// interrupts answer from scripted handlers, recording port hooks, low memory
// reached by segment and offset, and a scripted processor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "image/setup/setup.h"

namespace boot::test {

struct bios_call {
  u8 interrupt;
  rm_register_block in;
};

struct port_write {
  u16 port;
  u32 value;
  int width;
};

struct machine_standin {
  // A BIOS function answers by filling out; the default leaves the
  // registers as they came in (carry still set: unsupported).
  std::function<void(u8, const rm_register_block&, rm_register_block&)> bios;
  std::vector<bios_call> calls;

  std::function<u8(u16)> port_read = [](u16) -> u8 { return 0xFF; };
  std::vector<port_write> port_writes;
  std::vector<u16> port_reads;
  u64 pauses = 0;

  // 1 MiB + 64 KiB of memory; with a20 off the top 64 KiB wraps to 0.
  std::vector<u8> low_memory = std::vector<u8>(0x110000, 0);
  bool a20 = true;
  // The setup segment's own bytes, for buffers given by offset.
  std::vector<u8> setup_segment = std::vector<u8>(0x10000, 0);

  bool x87 = true;
  std::map<u32, bool> eflags_toggle = {{eflags_id, true}, {eflags_alignment_check, true}};
  std::map<u32, rm_cpuid_result> cpuid;
  std::map<u32, u64> msr;
  std::vector<std::pair<u32, u64>> msr_writes;
  // Called on each MSR write, so a test can change what CPUID answers next.
  std::function<void(u32, u64)> on_msr_write;
  int cpuid_calls = 0;

  std::string screen;  // characters written with int 10h AH=0Eh
  std::string serial;  // bytes written to the early serial port's data register

  u32 linear(u16 segment, u16 offset) const {
    u32 a = u32(segment) * 16 + offset;
    return a20 ? a : a & 0xFFFFF;
  }
  void put_string(u32 address, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) low_memory[address + i] = static_cast<u8>(s[i]);
    low_memory[address + s.size()] = 0;
  }
  std::vector<void*> objects;  // host objects handed to the BIOS by offset
  u8* resolve(u16 offset);
  size_t count_calls(u8 interrupt, u32 ax) const;
};

extern machine_standin* machine;

// Resets every piece of setup state and installs a fresh machine.
void reset_setup_state(machine_standin& m);

}  // namespace boot::test
