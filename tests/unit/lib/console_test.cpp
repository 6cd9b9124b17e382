/*
 * Drives the text console and the halting reports against a screen in host memory, then compares
 * rows, cursor, port writes and guard bytes. Each fake_screen installs its page, text memory,
 * geometry and port table in the global ground state and resets that state when destroyed, so a
 * test has to construct it before it writes or changes a setting. Halts arrive as exceptions,
 * which halted_with turns into the message they carry. The last test uses no screen and therefore
 * clears the port table itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "image/lib/console.h"
#include "image/lib/ground_state.h"
#include "image/lib/ports_host.h"
#include "tests/unit/lib/fake_screen.h"

using boot_test::fake_screen;

namespace {

// Runs a halting call and returns the message the processor stopped with.
template <typename F>
std::string halted_with(F&& f) {
  // On the host a halt throws processor_stopped. Returning normally is recorded as a failure, and
  // the empty string then lets the calling test carry on.
  try {
    f();
  } catch (const boot::processor_stopped& stop) {
    return stop.message;
  }
  ADD_FAILURE() << "the call returned instead of halting";
  return {};
}

TEST(TextConsole, WritesCharactersAndMovesTheHardwareCursor) {
  fake_screen screen(80, 25, 3, 2);
  boot::text_console_write("hi");
  EXPECT_EQ(screen.row(2), "   hi");
  EXPECT_EQ(screen.cursor_column(), 5);
  EXPECT_EQ(screen.cursor_row(), 2);
  // The hardware takes one linear cell number, here 2 * 80 + 5 = 165, sent as a high byte of 0 and
  // a low byte of 165.
  const int pos = 2 * 80 + 5;
  using W = std::pair<boot::u16, boot::u16>;
  // Order matters: each write to 0x3d4 selects a cursor register, and the following write to 0x3d5
  // fills it.
  EXPECT_EQ(screen.port_writes, (std::vector<W>{{0x3d4, 0x0e}, {0x3d5, pos >> 8}, {0x3d4, 0x0f}, {0x3d5, pos & 0xff}}));
  EXPECT_EQ(screen.port_reads, 0);
}

TEST(TextConsole, MonochromeIndexPortIsUsedAsConfigured) {
  fake_screen screen(80, 25);
  boot::ground_state.text_console_crtc_port = boot::crtc_index_port_mono;
  boot::text_console_write("x");
  // The size is asserted because the next lines index into the vector. The data port follows the
  // index port, so 0x3b4 leads to 0x3b5.
  ASSERT_EQ(screen.port_writes.size(), 4u);
  EXPECT_EQ(screen.port_writes[0].first, 0x3b4);
  EXPECT_EQ(screen.port_writes[1].first, 0x3b5);
}

TEST(TextConsole, ControlBytesOtherThanNewlineAreStored) {
  fake_screen screen(10, 3);
  boot::text_console_write("a\tb\rc");
  EXPECT_EQ(screen.row(0), "a\tb\rc");
  EXPECT_EQ(screen.cursor_column(), 5);
}

TEST(TextConsole, FullRowMovesTheCursorToTheNextRow) {
  fake_screen screen(80, 25);
  // The cursor moves on as soon as column 79 is filled, without waiting for an 81st character.
  boot::text_console_write(std::string(80, 'x').c_str());
  EXPECT_EQ(screen.row(0), std::string(80, 'x'));
  EXPECT_EQ(screen.cursor_column(), 0);
  EXPECT_EQ(screen.cursor_row(), 1);
}

TEST(TextConsole, FullLastRowScrollsFirst) {
  fake_screen screen(80, 25, 0, 24);
  boot::text_console_write("top");
  // Moving the cursor in the page redirects the next write, since the console takes its position
  // from there. "first" is placed on row 0 so that the scroll has something visible to push out.
  screen.page().display.cursor_row = 0;
  screen.page().display.cursor_column = 0;
  boot::text_console_write("first");
  screen.page().display.cursor_row = 24;
  screen.page().display.cursor_column = 0;
  // These 80 characters overwrite "top" on row 24 and then fill the row, which scrolls them up to
  // row 23.
  boot::text_console_write(std::string(80, 'y').c_str());
  EXPECT_EQ(screen.row(23), std::string(80, 'y'));
  EXPECT_EQ(screen.row(24), "");
  EXPECT_EQ(screen.row(0), "");  // the first row ("first") scrolled away
  EXPECT_EQ(screen.cursor_column(), 0);
  EXPECT_EQ(screen.cursor_row(), 24);
  EXPECT_TRUE(screen.guards_intact());
}

TEST(TextConsole, NewlineOnLastRowScrollsAndKeepsAttributes) {
  fake_screen screen(20, 4, 5, 3);
  // Different attributes on the two rows show where each came from: after one scroll row 2 must
  // carry 0x4f from row 3, not its own 0x1e.
  for (int x = 0; x < 20; ++x) {
    screen.set_attribute(x, 2, 0x1e);
    screen.set_attribute(x, 3, 0x4f);
  }
  boot::text_console_write("tail\n");
  // Cells move up whole (character and attribute); the last row's characters
  // are blanked and its attributes left as they were.
  EXPECT_EQ(screen.row(2), "     tail");
  EXPECT_EQ(screen.row(3), "");
  EXPECT_EQ(screen.attribute(0, 2), 0x4f);
  EXPECT_EQ(screen.attribute(0, 3), 0x4f);
  EXPECT_EQ(screen.cursor_column(), 0);
  EXPECT_EQ(screen.cursor_row(), 3);
}

TEST(TextConsole, ManyLinesScrollOneRowEach) {
  fake_screen screen(8, 3);
  // The first two newlines only move down to row 2. The third and fourth each scroll once, which
  // leaves 3, 4 and 5.
  boot::text_console_write("1\n2\n3\n4\n5");
  EXPECT_EQ(screen.screen(), "3|4|5|");
  EXPECT_EQ(screen.cursor_column(), 1);
  EXPECT_EQ(screen.cursor_row(), 2);
  EXPECT_TRUE(screen.guards_intact());
}

// The cursor found in the page, then the cursor and the bottom row expected after writing "AB".
struct cursor_case {
  int column, row;     // from the page
  int out_column, out_row;
  const char* last_row;
};

class CursorOffScreen : public ::testing::TestWithParam<cursor_case> {};

// A loader may leave any cursor in the page; the console pulls it onto the
// screen instead of writing past the end of text memory.
TEST_P(CursorOffScreen, IsClampedBeforeUse) {
  const cursor_case& c = GetParam();
  fake_screen screen(80, 25, c.column, c.row);
  // Two characters make the clamp visible. From column 200 on row 24, A lands in column 79 and
  // fills the row, the screen scrolls, and B starts the new last row, leaving the cursor at column
  // 1.
  boot::text_console_write("AB");
  EXPECT_TRUE(screen.guards_intact());
  EXPECT_EQ(screen.cursor_column(), c.out_column);
  EXPECT_EQ(screen.cursor_row(), c.out_row);
  EXPECT_EQ(screen.row(24), c.last_row);
}

INSTANTIATE_TEST_SUITE_P(Table, CursorOffScreen,
                         ::testing::Values(
                             // Column past the right edge: last column of the row.
                             cursor_case{200, 24, 1, 24, "B"},
                             // Row past the bottom: last row, column kept.
                             cursor_case{10, 100, 12, 24, "          AB"},
                             // Both at the maximum a byte can hold.
                             cursor_case{255, 255, 1, 24, "B"},
                             // Exactly one past each edge.
                             cursor_case{80, 25, 1, 24, "B"}));

// The page's geometry is not checked against the text memory either: a
// screen of 255 x 255 cells would reach far past the 32 KiB window.  The
// console keeps to the rows that fit (64 rows of 255 columns).
TEST(TextConsole, GeometryLargerThanTheTextWindowKeepsToTheWindow) {
  fake_screen screen(255, 64, 3, 200);
  // The memory holds just the 64 rows that fit: 64 * 255 * 2 = 32640 bytes, and one more row of
  // 510 would pass 32768. Raising vga_lines afterwards makes the console see 255 rows, so a write
  // below row 63 would hit the guard bytes.
  boot::ground_state.vga_lines = 255;
  std::string text;
  for (int i = 0; i < 70; ++i) text += "line\n";
  boot::text_console_write(text.c_str());
  EXPECT_TRUE(screen.guards_intact());
  EXPECT_EQ(screen.cursor_row(), 63);
  EXPECT_EQ(screen.cursor_column(), 0);
  EXPECT_EQ(screen.row(62), "line");
  EXPECT_EQ(screen.row(63), "");
  // A real text mode is used whole.
  fake_screen large(132, 60, 0, 59);
  // The second screen has taken over the global state, so this goes to it. Its 132 * 60 * 2 =
  // 15840 bytes fit the window, so row 59 stays usable.
  boot::text_console_write("x\n");
  EXPECT_TRUE(large.guards_intact());
  EXPECT_EQ(large.cursor_row(), 59);
  EXPECT_EQ(large.row(58), "x");
}

TEST(TextConsole, WithoutGeometryNothingIsWritten) {
  for (auto [cols, lines] : {std::pair{0, 25}, std::pair{80, 0}, std::pair{0, 0}}) {
    fake_screen screen(80, 25);
    // The geometry changes after construction, because the screen needs real dimensions to size
    // its memory.
    boot::ground_state.vga_cols = cols;
    boot::ground_state.vga_lines = lines;
    boot::text_console_write("text");
    boot::text_console_write_hex(0x1234);
    boot::warn_message("warning");
    // The halt must still stop with its message when there is nowhere to show it.
    EXPECT_EQ(halted_with([] { boot::halt_with_message("fatal"); }), "fatal");
    boot::ground_state.vga_cols = 80;
    boot::ground_state.vga_lines = 25;
    EXPECT_EQ(screen.screen(), std::string(25, '|'));
    EXPECT_TRUE(screen.port_writes.empty());
    EXPECT_EQ(screen.cursor_column(), 0);
  }
}

TEST(TextConsole, WithoutPageNothingIsWritten) {
  fake_screen screen(80, 25);
  // The geometry and text memory stay installed, so the missing page alone has to stop the output.
  boot::set_current_boot_param_page(nullptr);
  boot::text_console_write("text");
  EXPECT_EQ(screen.screen(), std::string(25, '|'));
  EXPECT_TRUE(screen.port_writes.empty());
}

TEST(TextConsole, HexIsSixteenLowercaseDigits) {
  fake_screen screen(80, 25);
  boot::text_console_write_hex(0x1f);
  EXPECT_EQ(screen.row(0), "000000000000001f");
  // Sixteen digits do not fill the row, so going back to column 0 makes the second value overwrite
  // the first completely.
  screen.page().display.cursor_column = 0;
  boot::text_console_write_hex(0xfedcba9876543210ull);
  EXPECT_EQ(screen.row(0), "fedcba9876543210");
}

TEST(Reports, WarningStandsBetweenBlankLines) {
  // Starting at column 4 shows that the leading newline leaves a partly used row: two newlines
  // come before the text and two after it, which ends on row 4.
  fake_screen screen(40, 8, 4, 0);
  boot::warn_message("careful");
  EXPECT_EQ(screen.screen(), "||careful||||||");
  EXPECT_EQ(screen.cursor_row(), 4);
  EXPECT_EQ(screen.cursor_column(), 0);
}

TEST(Reports, HaltAddsTheSuffixAndStops) {
  fake_screen screen(40, 8);
  EXPECT_EQ(halted_with([] { boot::halt_with_message("Kernel is not a valid ELF file"); }),
            "Kernel is not a valid ELF file");
  // The message stands on row 2 and the suffix on row 4. The exception carries the message without
  // the suffix.
  EXPECT_EQ(screen.screen(), "||Kernel is not a valid ELF file|| -- System halted||||");
}

TEST(Reports, BufferOverflowHalt) {
  fake_screen screen(40, 8);
  EXPECT_EQ(halted_with([] { boot::buffer_overflow_halt(); }), "detected buffer overflow");
  EXPECT_EQ(screen.row(2), "detected buffer overflow");
  EXPECT_EQ(screen.row(4), " -- System halted");
}

struct format_case {
  std::string text;      // the formatted text
  std::string expected;  // what the halt carries
};

class HaltWithFormat : public ::testing::TestWithParam<format_case> {};

TEST_P(HaltWithFormat, DropsOnlyAFinalNewline) {
  const format_case& c = GetParam();
  fake_screen screen(80, 25);
  // The text is passed through %s, so its own characters are not read as a format.
  EXPECT_EQ(halted_with([&] { boot::halt_with_format("%s", c.text.c_str()); }), c.expected);
}

// The cut comes before the newline is dropped. With 1022 x and "\nyy" the cut leaves the newline
// as the last byte, and it goes too; with 1023 x the cut itself has already removed it.
INSTANTIATE_TEST_SUITE_P(Table, HaltWithFormat,
                         ::testing::Values(format_case{"plain", "plain"}, format_case{"line\n", "line"},
                                           format_case{"two\n\n", "two\n"}, format_case{"a\nb", "a\nb"},
                                           format_case{"\n", ""}, format_case{"", ""},
                                           // Longer than the buffer: the first 1023 bytes.
                                           format_case{std::string(1023, 'x') + "\n", std::string(1023, 'x')},
                                           format_case{std::string(1022, 'x') + "\nyy", std::string(1022, 'x')},
                                           format_case{std::string(2000, 'z'), std::string(1023, 'z')}));

TEST(Reports, HaltWithFormatFormats) {
  fake_screen screen(80, 25);
  EXPECT_EQ(halted_with([] { boot::halt_with_format("error %d at %#x\n", -5, 0x1000); }), "error -5 at 0x1000");
  EXPECT_EQ(screen.row(2), "error -5 at 0x1000");
}

TEST(Ports, HostTableDefaultsAreHarmless) {
  boot::ground_state.port_access_table = {};
  boot::port_access_table_set_up();
  // Calling through a null entry would crash the whole run, so a missing table ends the test here.
  ASSERT_NE(boot::ground_state.port_access_table.in8, nullptr);
  EXPECT_EQ(boot::ground_state.port_access_table.in8(0x60), 0xff);
  boot::ground_state.port_access_table.out8(1, 0x80);
  boot::ground_state.port_access_table.out16(1, 0x80);
  boot::ground_state.port_access_table = {};
}

}  // namespace
