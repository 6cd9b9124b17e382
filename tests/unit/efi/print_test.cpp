// The stub's console output: levels, truncation, and the UTF-8 to UTF-16
// conversion in pieces.
#include <gtest/gtest.h>

#include <string>

#include "image/efi/print.h"
#include "image/efi/stub_state.h"
#include "tests/unit/efi/fake_firmware.h"

namespace {

// Tests what reaches the firmware console from stub_print, which formats and filters by level, and
// from stub_puts_utf8, which converts UTF-8 to UTF-16. The fake keeps the output in pieces, so a
// test can check the joined text as well as where it was split. The pieces add up over calls and
// are cleared between cases.
struct PrintTest : ::testing::Test {
  fake::firmware fw;
  void SetUp() override { fw.attach(); }
};

// A message appears when its level is below the log level: 6 passes at 7, 4 does not pass at 4.
// Text without a level gets no "EFI stub: " in front, "c" is dropped as a continuation mark, and
// "9" is no level, so both bytes are printed.
TEST_F(PrintTest, LevelsAgainstTheLogLevel) {
  struct Case {
    boot::s32 level;
    // The level byte is a literal of its own, because a hex escape would take a following digit as
    // part of its number.
    const char* text;
    const char* expected;
  } cases[] = {
      {7, "\x01" "6hello\n", "EFI stub: hello\r\n"},
      {7, "\x01" "7DEBUG: x\n", ""},
      {10, "\x01" "7DEBUG: x\n", "EFI stub: DEBUG: x\r\n"},
      {4, "\x01" "4WARNING: w\n", ""},
      {4, "\x01" "6info\n", ""},
      {4, "\x01" "3ERROR: e\n", "EFI stub: ERROR: e\r\n"},
      {7, "plain\n", "plain\r\n"},
      {7, "\x01" "cmore", "more"},
      {7, "\x01" "9odd", "\x01" "9odd"},
      {-1, "plain", ""},
  };
  for (const auto& c : cases) {
    fw.console_pieces.clear();
    boot::stub_state.stub_loglevel = c.level;
    boot::stub_print(c.text);
    EXPECT_EQ(fw.console_ascii(), c.expected) << "level " << c.level << " text " << c.text + 1;
  }
}

// At 255 bytes the return value is the length. At 256 it is -1, yet the first 255 bytes are still
// printed, followed by the notice.
TEST_F(PrintTest, MessageOf255BytesIsWholeAnd256IsCut) {
  std::string exact(255, 'x');
  EXPECT_EQ(boot::stub_print("%s", exact.c_str()), 255);
  EXPECT_EQ(fw.console_ascii(), exact);
  fw.console_pieces.clear();
  std::string over(256, 'y');
  EXPECT_EQ(boot::stub_print("%s", over.c_str()), -1);
  EXPECT_EQ(fw.console_ascii(), std::string(255, 'y') + "[Message truncated]\r\n");
}

// Bytes that form no valid sequence come out one by one as units of the same value. That covers a
// lead byte without its continuation, an overlong form, an encoded surrogate and a five-byte form.
TEST_F(PrintTest, Utf8Conversion) {
  struct Case {
    const char* bytes;
    std::u16string units;
  } cases[] = {
      {"a\nb", u"a\r\nb"},
      {"\xc3\xa9", u"\u00e9"},
      {"\xe9x", u"\u00e9x"},
      {"\xf0\x9f\x98\x80", std::u16string{0xd83d, 0xde00}},
      {"\xc0\x80", std::u16string{0x00c0, 0x0080}},
      {"\xed\xa0\x80", std::u16string{0x00ed, 0x00a0, 0x0080}},
      {"\xe2\x82", std::u16string{0x00e2, 0x0082}},  // cut short by the NUL
      {"\xf8\x88\x80\x80\x80", std::u16string{0xf8, 0x88, 0x80, 0x80, 0x80}},
  };
  for (const auto& c : cases) {
    fw.console_pieces.clear();
    boot::stub_puts_utf8(c.bytes);
    EXPECT_EQ(fw.console(), c.units) << c.bytes;
  }
}

TEST_F(PrintTest, LongTextGoesOutInPieces) {
  std::string text(300, 'a');
  boot::stub_puts_utf8(text.c_str());
  ASSERT_EQ(fw.console_pieces.size(), 3u);
  EXPECT_EQ(fw.console_pieces[0].size(), 126u);
  EXPECT_EQ(fw.console_pieces[1].size(), 126u);
  // 300 units split as 126 + 126 + 48.
  EXPECT_EQ(fw.console_pieces[2].size(), 48u);

  fw.console_pieces.clear();
  std::string line = std::string(125, 'b') + "\n";
  boot::stub_puts_utf8(line.c_str());
  ASSERT_EQ(fw.console_pieces.size(), 1u);
  // The newline comes after 125 units and adds two, carriage return and line feed. The pair is not
  // split, so this piece reaches 127.
  EXPECT_EQ(fw.console_pieces[0].size(), 127u);

  fw.console_pieces.clear();
  boot::stub_puts_utf8("");
  EXPECT_TRUE(fw.console_pieces.empty());
}

}  // namespace
