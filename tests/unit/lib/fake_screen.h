// A text screen in host memory for the console tests: text memory with guard
// bytes on both sides, a boot-parameter page holding the cursor, and a port
// table that records every write.  Installing it sets the console's part of
// the ground's run state; destroying it resets that state.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "image/lib/console.h"
#include "image/lib/ground_state.h"
#include "image/lib/records/boot_records.h"

namespace boot_test {

class fake_screen {
 public:
  static constexpr int guard_bytes = 64;
  static constexpr boot::u8 guard_value = 0xa5;
  static constexpr boot::u8 default_attribute = 0x07;

  fake_screen(int cols, int lines, int cursor_column = 0, int cursor_row = 0)
      : cols_(cols), lines_(lines), memory_(guard_bytes * 2 + 2 * cols * lines, guard_value) {
    for (int i = 0; i < cols * lines; ++i) {
      cells()[2 * i] = ' ';
      cells()[2 * i + 1] = default_attribute;
    }
    page_.display.cursor_column = static_cast<boot::u8>(cursor_column);
    page_.display.cursor_row = static_cast<boot::u8>(cursor_row);
    active_ = this;
    boot::set_current_boot_param_page(&page_);
    boot::ground_state.text_console_memory = reinterpret_cast<boot::u64>(cells());
    boot::ground_state.text_console_crtc_port = boot::crtc_index_port_colour;
    boot::ground_state.vga_cols = cols;
    boot::ground_state.vga_lines = lines;
    boot::ground_state.port_access_table = {record_in8, record_out8, record_out16};
  }

  ~fake_screen() {
    active_ = nullptr;
    boot::ground_state_reset();
  }

  fake_screen(const fake_screen&) = delete;
  fake_screen& operator=(const fake_screen&) = delete;

  boot::u8* cells() { return memory_.data() + guard_bytes; }
  char at(int x, int y) { return static_cast<char>(cells()[2 * (y * cols_ + x)]); }
  boot::u8 attribute(int x, int y) { return cells()[2 * (y * cols_ + x) + 1]; }
  void set_attribute(int x, int y, boot::u8 a) { cells()[2 * (y * cols_ + x) + 1] = a; }

  // One row's characters with trailing blanks removed.
  std::string row(int y) {
    std::string s;
    for (int x = 0; x < cols_; ++x) s += at(x, y);
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }
  // All rows, each ended by '|'.
  std::string screen() {
    std::string s;
    for (int y = 0; y < lines_; ++y) s += row(y) + "|";
    return s;
  }

  bool guards_intact() const {
    for (int i = 0; i < guard_bytes; ++i) {
      if (memory_[i] != guard_value || memory_[memory_.size() - 1 - i] != guard_value) return false;
    }
    return true;
  }

  int cursor_column() const { return page_.display.cursor_column; }
  int cursor_row() const { return page_.display.cursor_row; }
  boot::boot_param_page& page() { return page_; }

  // Port writes as (port, value) pairs in order.
  std::vector<std::pair<boot::u16, boot::u16>> port_writes;
  int port_reads = 0;

 private:
  static boot::u8 record_in8(boot::u16) {
    ++active_->port_reads;
    return 0xff;
  }
  static void record_out8(boot::u8 value, boot::u16 port) { active_->port_writes.emplace_back(port, value); }
  static void record_out16(boot::u16 value, boot::u16 port) { active_->port_writes.emplace_back(port, value); }

  static inline fake_screen* active_ = nullptr;
  int cols_;
  int lines_;
  std::vector<boot::u8> memory_;
  boot::boot_param_page page_{};
};

}  // namespace boot_test
