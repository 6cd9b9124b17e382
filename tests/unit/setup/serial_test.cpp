// Choosing and programming the early serial port from the command line.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "tests/unit/setup/bios_standin.h"

namespace boot::test {
namespace {

struct serial_case {
  const char* line;
  u32 port;
  int divisor;  // -1: the port is not programmed
};

class EarlySerial : public ::testing::TestWithParam<serial_case> {
 protected:
  void SetUp() override { reset_setup_state(m); }
  // The divisor written with the latch open, or -1.
  int written_divisor(u32 port) const {
    int low = -1, high = -1;
    bool latch = false;
    // Replays the writes in order, because port and port + 1 take the divisor only while bit 7 of
    // port + 3 is set; writes made with the latch closed are ignored. Low 12 and high 0 give 0 *
    // 256 + 12 = 12.
    for (const auto& w : m.port_writes) {
      if (w.port == port + 3) latch = (w.value & 0x80) != 0;
      else if (latch && w.port == port) low = int(w.value);
      else if (latch && w.port == port + 1) high = int(w.value);
    }
    return low < 0 || high < 0 ? -1 : high * 256 + low;
  }
  machine_standin m;
};

TEST_P(EarlySerial, PortAndRate) {
  const auto& c = GetParam();
  m.put_string(0x20000, c.line);
  rm_boot_page.header.cmdline_addr_low = 0x20000;
  // A UART whose divisor latch holds 12 (9600 baud).
  m.port_read = [](u16 port) -> u8 { return (port & 7) == 0 ? 12 : 0; };
  early_serial_select();
  EXPECT_EQ(early_serial_port, c.port) << c.line;
  if (c.port) EXPECT_EQ(written_divisor(c.port), c.divisor) << c.line;
  else EXPECT_TRUE(m.port_writes.empty()) << c.line;
}

// Divisors are 115200 / rate, so 38400 gives 3 and 57600 gives 2. The rows also fix precedence:
// earlyprintk wins over console=uart, and the last of two console=uart options counts.
INSTANTIATE_TEST_SUITE_P(
    Lines, EarlySerial,
    ::testing::Values(serial_case{"earlyprintk=serial", 0x3F8, 12},
                      serial_case{"earlyprintk=serial,ttyS1,115200", 0x2F8, 1},
                      serial_case{"earlyprintk=ttyS1", 0x2F8, 12},
                      serial_case{"earlyprintk=,ttyS0", 0x3F8, 12},
                      serial_case{"earlyprintk=serial,0x2e8,38400", 0x2E8, 3},
                      serial_case{"earlyprintk=serial,0x0,38400", 0x3F8, 12},
                      serial_case{"earlyprintk=vga", 0, -1},
                      serial_case{"console=uart8250,io,0x3f8,57600n8", 0x3F8, 2},
                      serial_case{"console=uart,io,0x2f8", 0x2F8, 12},
                      serial_case{"console=uart,io,0x2f8,0", 0x2F8, 12},
                      serial_case{"console=ttyS0,115200", 0, -1},
                      serial_case{"earlyprintk=ttyS1 console=uart,io,0x3f8,115200", 0x2F8, 12},
                      serial_case{"console=uart,io,0x3f8,300 console=uart,io,0x2f8,115200", 0x2F8, 1},
                      serial_case{"", 0, -1}));

TEST(EarlySerialAbove1M, NoPortWhateverTheOptionsSay) {
  machine_standin m;
  reset_setup_state(m);
  // The same option selects 0x3F8 in the table above; here the line's address, exactly 1 MiB, is
  // what rules it out.
  m.put_string(0x100000, "earlyprintk=serial");
  rm_boot_page.header.cmdline_addr_low = 0x100000;
  early_serial_select();
  EXPECT_EQ(early_serial_port, 0u);
  EXPECT_TRUE(m.port_writes.empty());
}

// A value that ends right after "ttyS": what lies behind its NUL (here a
// rate left from an earlier use of the buffer) is never read.  The value sits
// at the very end of its allocation, so a read past it also trips the address
// sanitizer.
struct stale_case {
  const char* value;
  const char* stale;  // bytes after the value's NUL
  u32 port;
  int divisor;
};

class EarlySerialValueEnd : public ::testing::TestWithParam<stale_case> {};

TEST_P(EarlySerialValueEnd, StopsAtTheEndOfTheValue) {
  const auto& c = GetParam();
  machine_standin m;
  reset_setup_state(m);
  // A divisor read back from these ports would be 0x0303, so the expected 12 cannot come from the
  // latch.
  m.port_read = [](u16) -> u8 { return 0x03; };
  const std::string value = c.value;
  const std::string stale = c.stale;
  std::string bytes = value + '\0' + stale;
  // With no stale bytes the allocation ends at the value's own NUL. With them, an overrun shows up
  // as a wrong rate: reading on into "57600" would give 2, not 12.
  if (!stale.empty()) bytes += '\0';
  const auto buffer = std::make_unique<char[]>(bytes.size());
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  select_from_earlyprintk(buffer.get());
  EXPECT_EQ(early_serial_port, c.port) << c.value;
  int low = -1, high = -1;
  // Takes the two writes right after the latch opens as low and high byte. If none is found, the
  // sum is -257, which matches no row.
  for (size_t i = 0; i + 2 < m.port_writes.size(); ++i) {
    if (m.port_writes[i].port == c.port + 3 && (m.port_writes[i].value & 0x80)) {
      low = int(m.port_writes[i + 1].value);
      high = int(m.port_writes[i + 2].value);
    }
  }
  EXPECT_EQ(high * 256 + low, c.divisor) << c.value;
}

INSTANTIATE_TEST_SUITE_P(Values, EarlySerialValueEnd,
                         ::testing::Values(stale_case{"ttyS", "", 0x3F8, 12},
                                           stale_case{"ttyS", "57600", 0x3F8, 12},
                                           stale_case{"serial,ttyS", ",115200", 0x3F8, 12},
                                           stale_case{",ttyS", ",38400", 0x3F8, 12},
                                           stale_case{"ttyS1", "", 0x2F8, 12}));

TEST(EarlySerialProgram, LineSettingsThenDivisorThenLatchClosed) {
  machine_standin m;
  reset_setup_state(m);
  m.port_read = [](u16) -> u8 { return 0x03; };
  uart_program(0x3F8, 9600);
  // 0x3F9 is written twice: first as interrupt enable, then, with the latch open, as the divisor's
  // high byte. Order therefore matters as much as the values.
  const std::vector<std::pair<u16, u32>> expected = {
      {0x3FB, 0x03}, {0x3F9, 0x00}, {0x3FA, 0x00}, {0x3FC, 0x03},
      {0x3FB, 0x83}, {0x3F8, 12},   {0x3F9, 0},    {0x3FB, 0x03}};
  ASSERT_EQ(m.port_writes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(m.port_writes[i].port, expected[i].first) << i;
    EXPECT_EQ(m.port_writes[i].value, expected[i].second) << i;
  }
  EXPECT_EQ(early_serial_port, 0x3F8u);
}

}  // namespace
}  // namespace boot::test
