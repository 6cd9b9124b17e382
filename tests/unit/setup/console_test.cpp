// The setup program's formatter and its character output.
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/setup/bios_standin.h"

namespace boot::test {
namespace {

class SetupConsole : public ::testing::Test {
 protected:
  void SetUp() override { reset_setup_state(m); }
  machine_standin m;
};

// Formats into a fixed buffer, so results must stay below 256 characters, and checks on each call
// that the returned count equals the text's length. That check also means the text can't contain a
// zero byte.
template <typename... A>
std::string format(const char* fmt, A... args) {
  char buf[256];
  int n = boot::sprintf(buf, fmt, args...);
  EXPECT_EQ(n, static_cast<int>(std::string(buf).size())) << fmt;
  return buf;
}

TEST(SetupFormat, NumbersAsTheMessagesUseThem) {
  EXPECT_EQ(format("%5d|", -42), "  -42|");
  EXPECT_EQ(format("%-5x|", 255), "ff   |");
  EXPECT_EQ(format("%#x", 255), "0xff");
  EXPECT_EQ(format("%#X", 255), "0XFF");
  EXPECT_EQ(format("%#o", 8), "010");
  EXPECT_EQ(format("%p", reinterpret_cast<void*>(0x1234)), "00001234");
  // The h modifier keeps the low 16 bits: 0x1FFFF becomes 0xFFFF, which is -1 when signed and
  // 65535 when unsigned.
  EXPECT_EQ(format("%hd", 0x1FFFF), "-1");
  EXPECT_EQ(format("%hu", 0x1FFFF), "65535");
  EXPECT_EQ(format("%03X", 0x10F), "10F");
  // The sign counts toward the width, and the zeros go between it and the digits.
  EXPECT_EQ(format("%05d", -42), "-0042");
  EXPECT_EQ(format("%+d % d", 7, 7), "+7  7");
  EXPECT_EQ(format("%.4u", 12u), "0012");
  EXPECT_EQ(format("%u", 0xFFFFFFFFu), "4294967295");
  // The lowest int has no positive counterpart, so its digits can't be had by plain signed
  // negation.
  EXPECT_EQ(format("%d", static_cast<int>(0x80000000u)), "-2147483648");
  EXPECT_EQ(format("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |");
  // A negative width taken from the arguments means left alignment in its absolute value, here
  // four columns.
  EXPECT_EQ(format("%*d|", -4, 1), "1   |");
  EXPECT_EQ(format("%ld %Lx", 5, 0xabc), "5 abc");
}

TEST(SetupFormat, TextAndCharacters) {
  EXPECT_EQ(format("%4dx%-7s", 1024, "768x32"), "1024x768x32 ");
  EXPECT_EQ(format("%c %03X %4dx%-7s %-6s", '0', 0xF00, 80, "25", "VGA"), "0 F00   80x25      VGA   ");
  EXPECT_EQ(format("%.2s|%5s|", "abcdef", "ab"), "ab|   ab|");
  EXPECT_EQ(format("%3c|%-3c|", 'x', 'y'), "  x|y  |");
  EXPECT_EQ(format("i%d86", 6), "i686");
}

TEST(SetupFormat, UnknownConversionsAndPercent) {
  // An unknown conversion is printed as written, percent sign included, and a lone percent at the
  // end survives too.
  EXPECT_EQ(format("%y"), "%y");
  EXPECT_EQ(format("100%%"), "100%");
  EXPECT_EQ(format("end%"), "end%");
  int n = -1;
  EXPECT_EQ(format("abc%n", &n), "abc");
  // The count stored is that of the characters produced so far, and %n adds none itself.
  EXPECT_EQ(n, 3);
}

TEST_F(SetupConsole, NewlineGoesOutAsCarriageReturnAndLineFeed) {
  uart_program(0x3F8, 115200);
  // 0x3FD is the line status register, base + 5; bit 5 (0x20) reports an empty transmitter, so
  // each character goes out without waiting.
  m.port_read = [](u16 port) -> u8 { return port == 0x3FD ? 0x20 : 0; };
  // Bytes written to the base port while it was being programmed would otherwise count as output.
  m.serial.clear();
  rm_put_char('\n');
  EXPECT_EQ(m.screen, "\r\n");
  EXPECT_EQ(m.serial, "\r\n");
  // Teletype output on page 0, attribute 7, one character.
  ASSERT_EQ(m.calls.size(), 2u);
  // The second call carries the line feed: AH is 0x0E, AL is 0x0A. The carriage return went out in
  // the first.
  EXPECT_EQ(m.calls[1].in.eax, 0x0E0Au);
  EXPECT_EQ(m.calls[1].in.ebx, 0x0007u);
  EXPECT_EQ(m.calls[1].in.ecx, 1u);
}

TEST_F(SetupConsole, SilentSerialPortDoesNotBlockOutput) {
  early_serial_port = 0x2F8;
  m.port_read = [](u16) -> u8 { return 0; };  // transmitter never empty
  rm_put_char('x');
  // The wait is bounded at 65535 status reads, after which the character is written anyway.
  EXPECT_EQ(m.port_reads.size(), 65535u);
  ASSERT_FALSE(m.port_writes.empty());
  EXPECT_EQ(m.port_writes.back().port, 0x2F8);
  EXPECT_EQ(m.port_writes.back().value, u32('x'));
}

TEST_F(SetupConsole, ScreenOnlyWithoutSerialPort) {
  boot::printf("%s=%d\n", "a", 1);
  EXPECT_EQ(m.screen, "a=1\r\n");
  EXPECT_TRUE(m.port_writes.empty());
}

}  // namespace
}  // namespace boot::test
