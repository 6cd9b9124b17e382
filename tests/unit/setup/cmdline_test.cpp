// Command-line lookups through the real-mode window, the old command-line
// protocol and the heap rule.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/setup/bios_standin.h"

namespace boot::test {
namespace {

class SetupCmdline : public ::testing::Test {
 protected:
  void SetUp() override { reset_setup_state(m); }
  void line(const std::string& text, u32 at = 0x20000) {
    m.put_string(at, text);
    rm_boot_page.header.cmdline_addr_low = at;
  }
  machine_standin m;
};

TEST_F(SetupCmdline, ValueOfTheLastWord) {
  line("a=1 b=2 a=33");
  char buf[8];
  EXPECT_EQ(rm_option_value(0x20000, "a", buf, 8), 2);
  EXPECT_STREQ(buf, "33");
  EXPECT_EQ(rm_option_value(0x20000, "a", buf, 2), 2);
  EXPECT_STREQ(buf, "3");
  EXPECT_EQ(rm_option_value(0x20000, "c", buf, 8), -1);
  EXPECT_STREQ(buf, "");
}

TEST_F(SetupCmdline, WholeWordsOnly) {
  struct {
    const char* text;
    const char* word;
    int expected;
  } cases[] = {
      {"x quiet quiet", "quiet", 3}, {"quietly", "quiet", 0}, {"quiet=1", "quiet", 0},
      {"", "quiet", 0},              {"a\tdebug", "debug", 3}, {"debug", "", 0},
  };
  for (const auto& c : cases) {
    line(c.text);
    EXPECT_EQ(rm_option_flag(0x20000, c.word), c.expected) << c.text;
  }
  EXPECT_EQ(rm_option_flag(0, "quiet"), -1);
}

TEST_F(SetupCmdline, WindowEndsAtTheSegmentsEnd) {
  // A line at 0x2FFF5 (segment 0x2FFF, offset 5) can be read up to
  // 0x3FFF0; a word running into that end is not known to be whole.
  const u32 at = 0x2FFF5;
  std::string text(0x3FFF0 - at - 5, ' ');
  text += "quiet";
  m.put_string(at, text);
  m.low_memory[0x3FFF0] = ' ';
  EXPECT_EQ(rm_option_flag(at, "quiet"), 0);
  std::memset(&m.low_memory[0x3FFE0], ' ', 0x10);
  std::memcpy(&m.low_memory[0x3FFE9], "edd=abc", 7);
  m.low_memory[0x3FFF0] = 'd';  // beyond the window
  char buf[8];
  EXPECT_EQ(rm_option_value(at, "edd", buf, 8), 3) << "a value that runs into the end stops there";
  EXPECT_STREQ(buf, "abc");
}

TEST_F(SetupCmdline, LineAboveOneMegabyteCountsFlagsAsPresentAndValuesAsAbsent) {
  rm_boot_page.header.cmdline_addr_low = 0x100000;
  EXPECT_EQ(rm_cmdline_flag("quiet"), -1);
  char buf[8] = "x";
  EXPECT_EQ(rm_cmdline_value("edd", buf, 8), -1);
  EXPECT_STREQ(buf, "x") << "no lookup is made";
  rm_boot_page.header.cmdline_addr_low = 0;
  EXPECT_EQ(rm_cmdline_flag("quiet"), -1) << "no command line at all";
}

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
    std::vector<u8> image(0x400, 0);
    loader_header h{};
    h.setup_relocation_size = 0x8000;
    h.cmdline_addr_low = c.cmdline_addr;
    std::memcpy(&image[0x1F1], &h, sizeof h);
    std::memcpy(&image[0x20], &c.magic, 2);
    std::memcpy(&image[0x22], &c.offset, 2);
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
  EXPECT_EQ(rm_heap_limit, 0xFFF0u - 0x400);
  rm_heap_setup(0x10000 + 0x400 + 0x100);
  EXPECT_EQ(rm_heap_limit, 0x10000u);
  EXPECT_EQ(m.screen, "");
  rm_boot_page.header.header_flags = 0;
  rm_heap_limit = 0x5800;
  rm_heap_setup(0xFFF0);
  EXPECT_EQ(rm_heap_limit, 0x5800u) << "an old loader offers no heap";
  EXPECT_EQ(m.screen, "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
}

}  // namespace
}  // namespace boot::test
