// Command-line lookups through the real-mode window, the old command-line
// protocol and the heap rule.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/lib/cmdline_cases.h"
#include "tests/unit/setup/bios_standin.h"

namespace boot::test {
namespace {

class SetupCmdline : public ::testing::Test {
 protected:
  void SetUp() override { reset_setup_state(m); }
  // Places the text and points the loaded header at it; the default address is segment 0x2000,
  // offset 0.
  void line(const std::string& text, u32 at = 0x20000) {
    m.put_string(at, text);
    rm_boot_page.header.cmdline_addr_low = at;
  }
  machine_standin m;
};

// The setup program's readers on the window of segment 0x2000, with word
// bytes behind it, which a read past its end would take in.
class SetupCmdlineWords : public SetupCmdline {
 protected:
  void SetUp() override {
    SetupCmdline::SetUp();
    // The window covers 0x20000 to 0x2FFFF, so these bytes are the first ones past its end.
    std::memset(&m.low_memory[0x30000], 'd', 0x10);
  }
  // The shared cases write through this pointer and read through the two lambdas. The base class's
  // m is constructed before user_, and its memory must not be resized while the pointer is in use.
  cmdline_user user_{
      &m.low_memory[0x20000], 0x20000,
      [](u64 address, const char* option, char* buf, int bufsize) {
        return rm_option_value(static_cast<u32>(address), option, buf, bufsize);
      },
      [](u64 address, const char* option) { return rm_option_flag(static_cast<u32>(address), option); }};
};

TEST_F(SetupCmdlineWords, Lookups) { check_cmdline_lookups(user_); }
TEST_F(SetupCmdlineWords, Flags) { check_cmdline_flags(user_); }
TEST_F(SetupCmdlineWords, NoCommandLine) { check_no_cmdline(user_); }
TEST_F(SetupCmdlineWords, WindowEndsAtTheSegmentsEnd) { check_cmdline_window_end(user_); }

TEST_F(SetupCmdline, LineAboveOneMegabyteCountsFlagsAsPresentAndValuesAsAbsent) {
  // 0x100000 is the first address past the 1 MiB limit. The -1 is nonzero, so a caller testing a
  // flag for truth takes it as set, while a caller looking for a value's length sees a negative
  // number.
  rm_boot_page.header.cmdline_addr_low = 0x100000;
  EXPECT_EQ(rm_cmdline_flag("quiet"), -1);
  char buf[8] = "x";
  EXPECT_EQ(rm_cmdline_value("edd", buf, 8), -1);
  EXPECT_STREQ(buf, "x") << "no lookup is made";
  rm_boot_page.header.cmdline_addr_low = 0;
  EXPECT_EQ(rm_cmdline_flag("quiet"), -1) << "no command line at all";
}

// The address the loader passed, the old protocol's magic and offset, and the address that should
// end up in the header.
struct legacy_case {
  u32 cmdline_addr;
  u16 magic, offset;
  u32 expected;
};

TEST_F(SetupCmdline, OldCommandLineProtocol) {
  const legacy_case cases[] = {
      {0, 0xA33F, 0x7FFF, 0x10000 + 0x7FFF},  // travels with the setup segment
      {0, 0xA33F, 0x8000, 0x98000},           // at segment 0x9000
      {0, 0x1234, 0x7FFF, 0},                 // no magic: no command line
      {0x20000, 0xA33F, 0x100, 0x20000},      // a loader's address wins
  };
  for (const auto& c : cases) {
    // A minimal setup image: magic at 0x20, offset at 0x22, loader header at 0x1F1. An offset
    // below the relocation size of 0x8000 is based at segment 0x1000, one at or above it at
    // 0x9000, so 0x8000 becomes 0x90000 + 0x8000 = 0x98000.
    std::vector<u8> image(0x400, 0);
    loader_header h{};
    h.setup_relocation_size = 0x8000;
    h.cmdline_addr_low = c.cmdline_addr;
    std::memcpy(&image[0x1F1], &h, sizeof h);
    std::memcpy(&image[0x20], &c.magic, 2);
    std::memcpy(&image[0x22], &c.offset, 2);
    // Cleared on each round, or an address left by the previous case could pass for this one's
    // result.
    std::memset(&rm_boot_page, 0, sizeof rm_boot_page);
    rm_copy_loader_header(image.data(), 0x1000);
    EXPECT_EQ(rm_boot_page.header.cmdline_addr_low, c.expected) << std::hex << c.offset;
    EXPECT_EQ(rm_boot_page.header.setup_relocation_size, 0x8000) << "the header is copied";
  }
}

TEST_F(SetupCmdline, HeapEndsBelowTheStackOrAtTheLoadersOffer) {
  rm_setup_end = rm_heap_limit = rm_heap_top = 0x5800;
  rm_boot_page.header.header_flags = heap_usable;
  rm_boot_page.header.heap_limit_offset = 0xFE00;
  rm_heap_setup(0xFFF0);
  // The stack bound wins here: 0xFFF0 - 0x400 = 0xFBF0 is below the loader's offer of 0xFE00 +
  // 0x200 = 0x10000.
  EXPECT_EQ(rm_heap_limit, 0xFFF0u - 0x400);
  // Now the stack bound is 0x10100, above the offer, so the limit is the offer, 0x10000.
  rm_heap_setup(0x10000 + 0x400 + 0x100);
  EXPECT_EQ(rm_heap_limit, 0x10000u);
  EXPECT_EQ(m.screen, "");
  rm_boot_page.header.header_flags = 0;
  // Set back to the setup end, so that an unchanged limit can be told from the one computed above.
  rm_heap_limit = 0x5800;
  rm_heap_setup(0xFFF0);
  EXPECT_EQ(rm_heap_limit, 0x5800u) << "an old loader offers no heap";
  EXPECT_EQ(m.screen, "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
}

}  // namespace
}  // namespace boot::test
