#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>
#include <string>

#include "image/decompressor/boot_records.h"
#include "image/decompressor/console.h"
#include "image/lib/cmdline.h"

namespace {

boot::u64 address_of(const std::string& s) { return reinterpret_cast<boot::u64>(s.c_str()); }

struct lookup_case {
  std::string cmdline;
  std::string option;
  int bufsize;
  int result;
  std::string stored;  // buf's string afterwards (when bufsize > 0)
};

TEST(CmdlineLookup, Table) {
  const lookup_case cases[] = {
      {"a=1 b=2 a=33", "a", 8, 2, "33"},
      {"a=1 b=2 a=33", "a", 2, 2, "3"},
      {"a=1 b=2 a=33", "b", 8, 1, "2"},
      {"a=333 a=1", "a", 8, 1, "1"},  // a later, shorter value leaves no trace
      {"ab=1", "a", 8, -1, ""},
      {"a", "a", 8, -1, ""},
      {"a=", "a", 8, 0, ""},
      {"a=b=c", "a", 8, 3, "b=c"},
      {"x =v =w y", "", 8, 1, "w"},  // empty option: last word beginning with '='
      {"ba=1", "a", 8, -1, ""},
      {"a=1\tb=2", "b", 8, 1, "2"},     // a tab separates words
      {"a=1\x01" "b=2", "b", 8, 1, "2"},  // so does any control byte
      {"a=1\xa0" "b=2", "a", 16, 5, "1\xa0" "b=2"},  // 0xA0 does not
      {"acpi=off acpi_rsdp=0x1000", "acpi", 16, 3, "off"},
      {"acpi_rsdp=0x1000 acpi=rsdt", "acpi_rsdp", 16, 6, "0x1000"},
      {"\"a=1\"", "a", 8, -1, ""},  // no quoting
      {"", "a", 8, -1, ""},
      {"a=longvalue", "a", 5, 9, "long"},
  };
  for (const auto& c : cases) {
    char buf[32];
    std::memset(buf, 'Q', sizeof(buf));
    EXPECT_EQ(boot::cmdline_lookup_in(address_of(c.cmdline), c.option.c_str(), buf, c.bufsize), c.result)
        << c.cmdline << " / " << c.option;
    EXPECT_EQ(std::string(buf), c.stored) << c.cmdline << " / " << c.option;
    // Nothing past the buffer's size.
    EXPECT_EQ(buf[c.bufsize], 'Q') << c.cmdline;
  }
}

TEST(CmdlineLookup, SizeZeroStoresNothing) {
  std::string cmdline = "a=1 b=2 a=33";
  char buf[4] = {'Q', 'Q', 'Q', 'Q'};
  EXPECT_EQ(boot::cmdline_lookup_in(address_of(cmdline), "a", buf, 0), 2);
  EXPECT_EQ(buf[0], 'Q');
}

// A negative size is no buffer at all: nothing is stored, and the length is
// still reported in full.
TEST(CmdlineLookup, NegativeSizeStoresNothing) {
  std::string cmdline = "a=1 b=2 a=33";
  for (int bufsize : {-1, -5, INT_MIN}) {
    char buf[4] = {'Q', 'Q', 'Q', 'Q'};
    EXPECT_EQ(boot::cmdline_lookup_in(address_of(cmdline), "a", buf, bufsize), 2) << bufsize;
    EXPECT_EQ(buf[0], 'Q') << bufsize;
  }
}

TEST(CmdlineLookup, NoCommandLine) {
  char buf[4] = {'Q', 'Q', 'Q', 'Q'};
  EXPECT_EQ(boot::cmdline_lookup_in(0, "a", buf, 4), -1);
  EXPECT_EQ(buf[0], 'Q');
  EXPECT_EQ(boot::cmdline_has_flag_in(0, "a"), -1);
}

struct flag_case {
  std::string cmdline;
  std::string option;
  int result;
};

TEST(CmdlineHasFlag, Table) {
  const flag_case cases[] = {
      {"x quiet quiet", "quiet", 3},
      {"quietly", "quiet", 0},
      {"quiet=1", "quiet", 0},
      {"", "quiet", 0},
      {"quiet", "quiet", 1},
      {"  quiet", "quiet", 3},
      {"noquiet quiet", "quiet", 9},
      {"qui et", "quiet", 0},
      {"a\tquiet\n", "quiet", 3},
      {"a\xa0quiet", "quiet", 0},  // 0xA0 is a word byte here
      {"mem_encrypt=on mem_encrypt=off", "mem_encrypt=off", 16},
      {"x y", "", 0},  // an empty option never matches
      {"a b", "a b", 0},  // words never hold a separator, whatever the option
      {"x a\tb", "a\tb", 0},
      {"quiet  x", "quiet ", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boot::cmdline_has_flag_in(address_of(c.cmdline), c.option.c_str()), c.result)
        << c.cmdline << " / " << c.option;
  }
}

// The lookups read no further than the 64 KiB window based at the command
// line's 16-byte-aligned start, even without a terminating NUL.  The buffer is
// exactly as long as the window, so ASan would see any read past it.
class CmdlineWindow : public ::testing::Test {
 protected:
  static constexpr size_t window = 0x10000;
  void SetUp() override {
    base_ = static_cast<char*>(std::aligned_alloc(16, window));
    ASSERT_NE(base_, nullptr);
    std::memset(base_, 'a', window);
  }
  void TearDown() override { std::free(base_); }
  char* base_ = nullptr;
};

TEST_F(CmdlineWindow, UnterminatedTextEndsAtTheWindow) {
  for (size_t offset : {0, 1, 8, 15}) {
    char* cmdline = base_ + offset;
    const char tail[] = " k=val quiet";
    std::memcpy(base_ + window - (sizeof(tail) - 1), tail, sizeof(tail) - 1);
    char buf[8];
    EXPECT_EQ(boot::cmdline_lookup_in(reinterpret_cast<boot::u64>(cmdline), "k", buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "val");
    // The word that runs into the window's end is not known to be whole.
    EXPECT_EQ(boot::cmdline_has_flag_in(reinterpret_cast<boot::u64>(cmdline), "quiet"), 0);
    base_[window - 1] = ' ';
    EXPECT_EQ(boot::cmdline_has_flag_in(reinterpret_cast<boot::u64>(cmdline), "quie"),
              static_cast<int>(window - 5 - offset + 1));
  }
}

TEST(CmdlineFronts, ReadThroughTheCurrentPage) {
  auto page = std::make_unique<boot::boot_param_page>();
  std::string cmdline = "console=ttyS0 nokaslr";
  boot::u64 address = address_of(cmdline);
  page->cmdline_addr_high = static_cast<boot::u32>(address >> 32);
  page->header.cmdline_addr_low = static_cast<boot::u32>(address);
  boot::current_boot_param_page = page.get();
  EXPECT_EQ(boot::cmdline_address(), address);
  EXPECT_EQ(boot::cmdline_has_flag("nokaslr"), 15);
  char buf[16];
  EXPECT_EQ(boot::cmdline_lookup("console", buf, sizeof(buf)), 5);
  EXPECT_STREQ(buf, "ttyS0");
  page->cmdline_addr_high = 0;
  page->header.cmdline_addr_low = 0;
  EXPECT_EQ(boot::cmdline_has_flag("nokaslr"), -1);
  boot::current_boot_param_page = nullptr;
  EXPECT_EQ(boot::cmdline_address(), 0u);
  EXPECT_EQ(boot::cmdline_has_flag("nokaslr"), -1);
}

TEST(CharClasses, SpaceAndOtherBits) {
  for (int c = 0; c < 256; ++c) {
    bool space = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
    EXPECT_EQ((boot::char_class_table[c] & boot::char_class_space) != 0, space) << c;
  }
  EXPECT_EQ(boot::char_class_table['A'], boot::char_class_upper | boot::char_class_hex_letter);
  EXPECT_EQ(boot::char_class_table['g'], boot::char_class_lower);
  EXPECT_EQ(boot::char_class_table['7'], boot::char_class_digit);
  EXPECT_EQ(boot::char_class_table['\t'], boot::char_class_control | boot::char_class_space);
  EXPECT_EQ(boot::char_class_table[' '], boot::char_class_space | boot::char_class_hard_space);
  EXPECT_EQ(boot::char_class_table[0xa0], boot::char_class_space | boot::char_class_hard_space);
  EXPECT_EQ(boot::char_class_table['~'], boot::char_class_punct);
  EXPECT_EQ(boot::char_class_table[0xd7], boot::char_class_punct);
  EXPECT_EQ(boot::char_class_table[0xdf], boot::char_class_lower);
  EXPECT_EQ(boot::char_class_table[0x80], 0);
  EXPECT_EQ(boot::char_class_table[0x7f], boot::char_class_control);
}

TEST(SkipWhitespace, StopsAtTheFirstNonSpace) {
  const char* s = " \t\n\xa0x";
  EXPECT_EQ(boot::skip_whitespace(s), s + 4);
  const char* spaces = "   ";
  EXPECT_EQ(boot::skip_whitespace(spaces), spaces + 3);
  const char* control = "\x01x";
  EXPECT_EQ(boot::skip_whitespace(control), control);
}

TEST(OptionList, WholeItemsOnly) {
  struct {
    const char *list, *word;
    bool result;
  } cases[] = {
      {"nochunk,debug", "debug", true}, {"nochunk", "no", false}, {"a,,b", "", true},
      {"", "", false},                  {"", "x", false},         {"debug", "debug", true},
      {"nochunk,debugx", "debug", false}, {"a,b", "", false},     {"novamap,nochunk", "nochunk", true},
  };
  for (const auto& c : cases) EXPECT_EQ(boot::option_list_has_word(c.list, c.word), c.result) << c.list << " / " << c.word;
}

struct argument_case {
  std::string args;
  std::string param;
  const char* val;  // null: no value
  int next;         // index where the next argument begins
};

TEST(NextArgument, Table) {
  const argument_case cases[] = {
      {"a=\"b c\" d", "a", "b c", 8},
      {"\"x=y z\" w", "x", "y z", 8},
      {"noinitrd", "noinitrd", nullptr, 8},
      {"=x", "=x", nullptr, 2},
      {"  ", "", nullptr, 2},
      {"", "", nullptr, 0},
      {"a=1 b=2", "a", "1", 4},
      {"a=1\xa0" "b", "a", "1", 4},  // 0xA0 separates arguments here
      {"k=v\t  \n next", "k", "v", 8},
      {"k=a\"b\"c rest", "k", "a\"b\"c", 8},  // inner quotes stay
      {"\"quoted word\" x", "quoted word", nullptr, 14},
      {"k=\"unterminated value", "k", "unterminated value", 21},
      {"a==b", "a", "=b", 4},
  };
  for (const auto& c : cases) {
    std::string text = c.args;
    char* param = nullptr;
    char* val = reinterpret_cast<char*>(1);
    char* next = boot::cmdline_next_argument(text.data(), &param, &val);
    EXPECT_EQ(std::string(param), c.param) << c.args;
    if (c.val == nullptr) {
      EXPECT_EQ(val, nullptr) << c.args;
    } else {
      ASSERT_NE(val, nullptr) << c.args;
      EXPECT_EQ(std::string(val), c.val) << c.args;
    }
    EXPECT_EQ(next - text.data(), c.next) << c.args;
  }
}

TEST(NextArgument, WalksAWholeLine) {
  std::string text = "root=/dev/sda1 quiet \"efi=debug,nochunk\" video=\"efifb:mode=1\" -- x";
  std::vector<std::pair<std::string, std::string>> seen;
  for (char* p = boot::skip_whitespace(text.data()); *p != '\0';) {
    char *param, *val;
    p = boot::cmdline_next_argument(p, &param, &val);
    seen.emplace_back(param, val != nullptr ? val : "<none>");
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"root", "/dev/sda1"}, {"quiet", "<none>"}, {"efi", "debug,nochunk"},
      {"video", "efifb:mode=1"}, {"--", "<none>"}, {"x", "<none>"}};
  EXPECT_EQ(seen, want);
}

}  // namespace
