/*
 * Implements the setup program's hardware primitives on the host, by reading from and recording
 * into one scripted machine. Each primitive goes through the global machine pointer, so
 * reset_setup_state must run before any setup code is called. BIOS calls and port accesses are
 * logged first and then answered by the test's handlers, while far memory accesses go through
 * linear(), which applies the A20 wrap. Objects passed to the BIOS by offset are registered in a
 * table, from which a handler gets the host pointer back through resolve().
 */
#include "tests/unit/setup/bios_standin.h"

#include "image/setup/video.h"

#include <cstring>
#include <stdexcept>

namespace boot {

using test::machine;

// The result starts as a copy of the input, so a handler changes just the registers it answers
// with, and without a handler the carry flag comes back as it was sent. A null out discards the
// answer.
extern "C" void rm_bios_call(u8 interrupt, const rm_register_block* in, rm_register_block* out) {
  machine->calls.push_back({interrupt, *in});
  if (interrupt == 0x10 && reg_high(in->eax) == 0x0E) machine->screen += static_cast<char>(reg_low(in->eax));
  rm_register_block result = *in;
  if (machine->bios) machine->bios(interrupt, *in, result);
  if (out) *out = result;
}

u8 rm_port_in8(u16 port) {
  machine->port_reads.push_back(port);
  return machine->port_read(port);
}
void rm_port_out8(u8 value, u16 port) {
  machine->port_writes.push_back({port, value, 8});
  // Zero means no serial port. Writes to the port's other registers, at base + 1 and up, appear in
  // port_writes but not in the serial text.
  if (early_serial_port != 0 && port == early_serial_port) machine->serial += static_cast<char>(value);
}
void rm_port_out16(u16 value, u16 port) { machine->port_writes.push_back({port, value, 16}); }
// The I/O delay is counted, not recorded: the A20 probes pause millions of times.
void rm_port_pause() { ++machine->pauses; }

u16 rm_setup_segment() { return 0x1000; }
u16 rm_read_fs() { return 0; }
u16 rm_read_gs() { return 0; }
void* rm_segment_pointer(u32 offset) { return machine->setup_segment.data() + (offset & 0xFFFF); }
// Host objects get stand-in offsets from 0xF000 up; resolve() maps them back.
u16 rm_offset_of(const void* p) {
  // A pointer seen before keeps its offset. The third distinct object gets 0xF000 + 16 * 2 =
  // 0xF020, and the range up to 0xFFFF has room for 256 objects.
  auto& objects = machine->objects;
  for (size_t i = 0; i < objects.size(); ++i)
    if (objects[i] == p) return static_cast<u16>(0xF000 + 16 * i);
  objects.push_back(const_cast<void*>(p));
  return static_cast<u16>(0xF000 + 16 * (objects.size() - 1));
}

u8 rm_far_read8(u16 segment, u16 offset) { return machine->low_memory[machine->linear(segment, offset)]; }
u16 rm_far_read16(u16 segment, u16 offset) {
  // The cast wraps the offset inside its segment, so a word at offset 0xFFFF takes its high byte
  // from offset 0.
  return static_cast<u16>(rm_far_read8(segment, offset) | rm_far_read8(segment, static_cast<u16>(offset + 1)) << 8);
}
u32 rm_far_read32(u16 segment, u16 offset) {
  u32 v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | rm_far_read8(segment, static_cast<u16>(offset + i));
  return v;
}
void rm_far_write32(u16 segment, u16 offset, u32 value) {
  for (int i = 0; i < 4; ++i) machine->low_memory[machine->linear(segment, static_cast<u16>(offset + i))] = u8(value >> (8 * i));
}
void far_segment_read(void* dest, u16 segment, u16 src_offset, u16 n) {
  for (u16 i = 0; i < n; ++i) static_cast<u8*>(dest)[i] = rm_far_read8(segment, static_cast<u16>(src_offset + i));
}
void far_segment_write(u16 segment, u16 dest_offset, const void* src, u16 n) {
  for (u16 i = 0; i < n; ++i)
    machine->low_memory[machine->linear(segment, static_cast<u16>(dest_offset + i))] = static_cast<const u8*>(src)[i];
}

// A mask without an entry counts as a flag that can't be toggled.
bool rm_eflags_bit_toggles(u32 mask) {
  auto it = machine->eflags_toggle.find(mask);
  return it != machine->eflags_toggle.end() && it->second;
}
// The subleaf is ignored, and a leaf the test didn't script answers with zeros.
void rm_cpuid(u32 leaf, u32 subleaf, rm_cpuid_result* out) {
  ++machine->cpuid_calls;
  auto it = machine->cpuid.find(leaf);
  *out = it != machine->cpuid.end() ? it->second : rm_cpuid_result{0, 0, 0, 0};
}
bool rm_x87_present() { return machine->x87; }
u64 rm_read_msr(u32 msr) { return machine->msr[msr]; }
// The value is stored before the callback runs, so a callback that reads the register sees the new
// contents.
void rm_write_msr(u32 msr, u64 value) {
  machine->msr[msr] = value;
  machine->msr_writes.push_back({msr, value});
  if (machine->on_msr_write) machine->on_msr_write(msr, value);
}
// Throwing keeps the promise not to return and lets a test catch the halt.
void rm_halt_forever() { throw std::runtime_error("halted"); }

}  // namespace boot

namespace boot::test {

machine_standin* machine = nullptr;

u8* machine_standin::resolve(u16 offset) {
  // Any offset within an object's 16-byte slot gives the object's start; at() throws for a slot
  // that was never handed out.
  if (offset >= 0xF000) return static_cast<u8*>(objects.at((offset - 0xF000) / 16));
  return setup_segment.data() + offset;
}

size_t machine_standin::count_calls(u8 interrupt, u32 ax) const {
  size_t n = 0;
  for (const auto& c : calls)
    if (c.interrupt == interrupt && reg_word(c.in.eax) == ax) ++n;
  return n;
}

// Clears the setup program's globals but not m itself: a test that reuses its machine must clear
// calls, screen and the like on its own.
void reset_setup_state(machine_standin& m) {
  machine = &m;
  std::memset(&rm_boot_page, 0, sizeof rm_boot_page);
  std::memset(&rm_cpu_record, 0, sizeof rm_cpu_record);
  std::memset(rm_missing_words, 0, sizeof rm_missing_words);
  // The probe runs once per flag, so without this reset a test would see the previous test's
  // processor.
  rm_cpu_probed = 0;
  early_serial_port = 0;
  rm_heap_limit = rm_heap_top = rm_setup_end = 0;
  rm_port_hooks = {rm_port_in8, rm_port_out8, rm_port_out16};
  std::memset(&rm_video, 0, sizeof rm_video);
  std::memset(video_drivers, 0, sizeof video_drivers);
  std::memset(&vbe_controller_info, 0, sizeof vbe_controller_info);
  std::memset(&vbe_mode_info, 0, sizeof vbe_mode_info);
}

}  // namespace boot::test
