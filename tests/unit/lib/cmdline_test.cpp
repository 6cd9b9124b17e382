/*
 * Checks the command-line readers, the character class table, option lists and the argument
 * splitter against fixed texts and expected positions. The fixture gives the readers that take a
 * window a heap block of their own and passes it to the check functions in boot::test. One test
 * goes through the current boot-parameter page instead, so it sets that global before reading and
 * clears it at the end. The splitter tests work on mutable copies, because parameter and value
 * come back as terminated strings inside the text; one test checks single steps, the last chains
 * them over a whole line.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>
#include <string>

#include "image/lib/cmdline.h"
#include "image/lib/console.h"
#include "image/lib/ground_state.h"
#include "image/lib/records/boot_records.h"
#include "tests/unit/lib/cmdline_cases.h"

namespace {

boot::u64 address_of(const std::string& s) { return reinterpret_cast<boot::u64>(s.c_str()); }

// The image's readers on a window of their own, exactly 64 KiB long, so that
// ASan would see any read past it.
class CmdlineWords : public ::testing::Test {
 protected:
  static constexpr size_t window = 0x10000;
  void SetUp() override {
    // The size is a multiple of the alignment, as aligned_alloc expects. If it returns null, the
    // assertion ends SetUp, the test body is skipped, and TearDown passes null to free, which does
    // nothing.
    base_ = static_cast<boot::u8*>(std::aligned_alloc(16, window));
    ASSERT_NE(base_, nullptr);
    user_.window = base_;
    user_.address = reinterpret_cast<boot::u64>(base_);
  }
  void TearDown() override { std::free(base_); }
  boot::u8* base_ = nullptr;
  boot::test::cmdline_user user_{nullptr, 0, boot::cmdline_lookup_in, boot::cmdline_has_flag_in};
};

TEST_F(CmdlineWords, Lookups) { boot::test::check_cmdline_lookups(user_); }
TEST_F(CmdlineWords, Flags) { boot::test::check_cmdline_flags(user_); }
TEST_F(CmdlineWords, NoCommandLine) { boot::test::check_no_cmdline(user_); }
TEST_F(CmdlineWords, UnterminatedTextEndsAtTheWindow) { boot::test::check_cmdline_window_end(user_); }

TEST(CmdlineFronts, ReadThroughTheCurrentPage) {
  auto page = std::make_unique<boot::boot_param_page>();
  std::string cmdline = "console=ttyS0 nokaslr";
  // The page keeps just this address, split into two 32-bit halves, so the string must stay alive
  // and unmodified while the readers use it.
  boot::u64 address = address_of(cmdline);
  page->cmdline_addr_high = static_cast<boot::u32>(address >> 32);
  page->header.cmdline_addr_low = static_cast<boot::u32>(address);
  boot::set_current_boot_param_page(page.get());
  EXPECT_EQ(boot::cmdline_address(), address);
  // The position counts from 1: "console=ttyS0 " fills indexes 0 to 13, so the flag at index 14
  // gives 15. A missing flag gives -1.
  EXPECT_EQ(boot::cmdline_has_flag("nokaslr"), 15);
  char buf[16];
  EXPECT_EQ(boot::cmdline_lookup("console", buf, sizeof(buf)), 5);
  EXPECT_STREQ(buf, "ttyS0");
  page->cmdline_addr_high = 0;
  page->header.cmdline_addr_low = 0;
  EXPECT_EQ(boot::cmdline_has_flag("nokaslr"), -1);
  // Having no page must read like a page with address 0. This also keeps the global from pointing
  // at the page once the test has freed it.
  boot::set_current_boot_param_page(nullptr);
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
  // A hex escape swallows every hex digit after it, so \xa0 ends here only because x is not one.
  // Before a letter such as b the literal has to be split in two.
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
  // An empty word needs an empty item between commas: "a,,b" has one, while "a,b" and the empty
  // list do not.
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
    // A non-null start value shows that the call itself stores null when the argument has no
    // value.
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
  // Each call returns the start of the next argument with the blanks already passed, so only the
  // first one needs skip_whitespace. The loop ends when that pointer reaches the terminator.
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
