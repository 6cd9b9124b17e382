// Opening the A20 gate: the wrap-around probe, the keyboard controller and
// the fast gate, against a scripted machine.
#include <gtest/gtest.h>

#include "tests/unit/setup/bios_standin.h"

namespace boot::test {
namespace {

class SetupA20 : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_setup_state(m);
    m.low_memory[0x200] = 0x5A;
  }
  size_t writes_to(u16 port) const {
    size_t n = 0;
    for (const auto& w : m.port_writes) n += w.port == port;
    return n;
  }
  machine_standin m;
};

TEST_F(SetupA20, AlreadyOpenTouchesNothing) {
  m.a20 = true;
  EXPECT_EQ(a20_gate_open(), 0);
  EXPECT_TRUE(m.calls.empty());
  EXPECT_EQ(writes_to(0x64) + writes_to(0x60) + writes_to(0x92), 0u);
  EXPECT_EQ(m.low_memory[0x200], 0x5A) << "the probed word is put back";
}

// With a20 off, linear() keeps 20 address bits: FFFF:0210 is 0x100200 and lands on 0x200, the
// planted byte.
TEST_F(SetupA20, ProbeRestoresTheWordWhenWrapped) {
  m.a20 = false;
  EXPECT_EQ(a20_wrap_probe(32), 0u);
  EXPECT_EQ(m.low_memory[0x200], 0x5A);
}

TEST_F(SetupA20, BiosCallOpensIt) {
  m.a20 = false;
  // The handler leaves the returned registers alone, so the opened gate shows in memory that no
  // longer wraps, not in the BIOS's answer.
  m.bios = [this](u8 n, const rm_register_block& in, rm_register_block&) {
    if (n == 0x15 && in.eax == 0x2401) m.a20 = true;
  };
  EXPECT_EQ(a20_gate_open(), 0);
  EXPECT_EQ(writes_to(0x92), 0u);
}

TEST_F(SetupA20, AbsentControllerFallsBackToTheFastGate) {
  m.a20 = false;
  m.port_read = [](u16 port) -> u8 { return port == 0x64 ? 0xFF : 0x00; };
  auto out8 = rm_port_hooks.out8;
  // The hook lambda captures nothing, so it finds the machine through a static pointer, set anew
  // on each run because m dies with the fixture.
  static machine_standin* self;
  self = &m;
  rm_port_hooks.out8 = [](u8 v, u16 port) {
    // Forwarding first keeps the write in port_writes, which the checks below count.
    rm_port_out8(v, port);
    if (port == 0x92 && (v & 2)) self->a20 = true;
  };
  EXPECT_EQ(a20_gate_open(), 0);
  // Put back before the checks, so that no later port write runs a lambda whose pointer outlives
  // its machine.
  rm_port_hooks.out8 = out8;
  EXPECT_EQ(writes_to(0x64), 0u) << "no command to an absent controller";
  size_t status_reads = 0;
  for (u16 p : m.port_reads) status_reads += p == 0x64;
  // A status of 0xFF is what an empty bus reads, and it takes 32 such reads in a row before the
  // controller counts as absent.
  EXPECT_EQ(status_reads, 32u);
  ASSERT_FALSE(m.port_writes.empty());
  // Port 0x92: A20 set, reset bit clear.
  for (const auto& w : m.port_writes)
    if (w.port == 0x92) { EXPECT_EQ(w.value, 0x02u); }
}

TEST_F(SetupA20, ControllerCommandsWhenPresent) {
  m.a20 = false;
  m.port_read = [](u16) -> u8 { return 0x00; };  // ready, nothing to read
  static machine_standin* self;
  self = &m;
  auto out8 = rm_port_hooks.out8;
  rm_port_hooks.out8 = [](u8 v, u16 port) {
    rm_port_out8(v, port);
    if (port == 0x60 && v == 0xDF) self->a20 = true;
  };
  EXPECT_EQ(a20_gate_open(), 0);
  rm_port_hooks.out8 = out8;
  std::vector<std::pair<u16, u32>> commands;
  for (const auto& w : m.port_writes)
    if (w.port == 0x60 || w.port == 0x64) commands.push_back({w.port, w.value});
  // The order matters: 0xD1 directs the next data byte to the controller's output port, and 0xDF
  // has bit 1 (A20) and bit 0 (no reset) set.
  const std::vector<std::pair<u16, u32>> expected = {{0x64, 0xD1}, {0x60, 0xDF}, {0x64, 0xFF}};
  EXPECT_EQ(commands, expected);
  EXPECT_EQ(writes_to(0x92), 0u);
}

TEST_F(SetupA20, NeverOpeningGivesUpAfter255Passes) {
  m.a20 = false;
  m.port_read = [](u16 port) -> u8 { return port == 0x64 ? 0xFF : 0x00; };
  EXPECT_EQ(a20_gate_open(), -1);
  // One BIOS request and one fast-gate write per pass make 255 of each before the -1.
  EXPECT_EQ(m.count_calls(0x15, 0x2401), 255u);
  EXPECT_EQ(writes_to(0x92), 255u);
  EXPECT_EQ(m.low_memory[0x200], 0x5A);
}

}  // namespace
}  // namespace boot::test
