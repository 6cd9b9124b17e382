// A test base shared by the decompressor and placement tests: a zeroed
// boot-parameter page made the current one, and a command line placed in the
// middle of a zeroed window, since the command-line readers may look at the
// whole 64 KiB around the line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/lib/console.h"
#include "image/lib/ground_state.h"
#include "image/lib/records/boot_records.h"

namespace boot_test {

class boot_page_test : public ::testing::Test {
 protected:
  static constexpr std::size_t cmdline_offset = 0x10000;

  void set_up_page() {
    page = std::make_unique<boot::boot_param_page>();
    std::memset(page.get(), 0, sizeof(boot::boot_param_page));
    cmdline_area.assign(2 * cmdline_offset, 0);
    boot::set_current_boot_param_page(page.get());
  }

  void set_cmdline(const std::string& text) {
    char* line = reinterpret_cast<char*>(cmdline_area.data()) + cmdline_offset;
    std::memcpy(line, text.c_str(), text.size() + 1);
    boot::u64 address = reinterpret_cast<std::uintptr_t>(line);
    page->header.cmdline_addr_low = static_cast<boot::u32>(address);
    page->cmdline_addr_high = static_cast<boot::u32>(address >> 32);
  }

  std::unique_ptr<boot::boot_param_page> page;
  std::vector<std::uint8_t> cmdline_area;
};

}  // namespace boot_test
