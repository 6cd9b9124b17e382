// Shared set-up of the placement tests: a zeroed boot-parameter page that is
// the current one, a command line in a zeroed 64 KiB window, a text screen
// the warnings land on, a timer that reports a valid count at once, the
// scratch heap, a fresh scripted processor, and the ground's and placement's
// run states reset.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/lib/console.h"
#include "image/lib/ground_state.h"
#include "image/lib/heap.h"
#include "image/lib/ports_host.h"
#include "image/lib/records/boot_records.h"
#include "image/placement/acpi.h"
#include "image/placement/cpu.h"
#include "image/placement/machine_host.h"
#include "image/placement/placement.h"
#include "image/placement/placement_state.h"
#include "tests/unit/decompressor/boot_page_fixture.h"

namespace placement_test {

using namespace boot;

constexpr u64 KiB = 1ull << 10;
constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

// Port reads a test may script; by default every read gives 0 (a timer
// with a valid count).
inline std::vector<u8> port_reads;
inline int port_writes = 0;
inline u8 fake_in8(u16) {
  if (port_reads.empty()) return 0;
  u8 v = port_reads.front();
  port_reads.erase(port_reads.begin());
  return v;
}
inline void fake_out8(u8, u16) { ++port_writes; }
inline void fake_out16(u16, u16) {}

// A setup record's header as a plain member (the record type itself ends in
// its flexible body).
struct [[gnu::packed]] record_header {
  u64 next_record;
  u32 record_type;
  u32 body_length;
};
static_assert(sizeof(record_header) == sizeof(setup_record));

class PlacementFixture : public boot_test::boot_page_test {
 protected:
  static constexpr int cols = 80, lines = 50;

  void SetUp() override {
    host_machine_reset();
    placement_state_reset();
    ground_state_reset();
    set_up_page();
    screen.assign(cols * lines, 0x0720);
    ground_state.text_console_memory = reinterpret_cast<uintptr_t>(screen.data());
    ground_state.text_console_crtc_port = crtc_index_port_colour;
    ground_state.vga_cols = cols;
    ground_state.vga_lines = lines;
    port_reads.clear();
    port_writes = 0;
    ground_state.port_access_table = {fake_in8, fake_out8, fake_out16};
    scratch_heap_set_up();
  }

  void TearDown() override {
    ground_state_reset();
    host_machine_reset();
  }

  void add_memory(u64 base, u64 length, u32 type = memory_usable) {
    page->memory_table[page->memory_table_count++] = {base, length, type};
  }

  // Everything on the screen, rows joined by '|', trailing blanks dropped.
  std::string screen_text() const {
    std::string all;
    for (int y = 0; y < lines; ++y) {
      std::string row;
      for (int x = 0; x < cols; ++x) row += static_cast<char>(screen[y * cols + x] & 0xff);
      all += row.substr(0, row.find_last_not_of(' ') + 1) + "|";
    }
    return all;
  }

  // A processor with RDRAND (answering the given values) and a TSC.
  void give_rdrand(std::vector<u64> values, u64 tsc = 0x1234) {
    host_cpu.cpuid[{0, 0}] = {1, 0, 0, 0};
    host_cpu.cpuid[{1, 0}] = {0, 0, 1u << 30, 1u << 4};
    host_cpu.rdrand_values = std::move(values);
    host_cpu.tsc = tsc;
  }

  std::vector<u16> screen;
};

}  // namespace placement_test
