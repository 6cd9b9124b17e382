// The stub's main path: placement values, the old-AMI rule and the failure
// path of a payload that does not decode.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "image/efi/messages.h"
#include "image/efi/stub_main.h"
#include "image/efi/stub_state.h"
#include "image/lib/records/uefi_records.h"
#include "tests/unit/efi/fake_firmware.h"

namespace {

using boot::u64;

// Checks the stub's entry points from the outside: the virtual address derived from a seed, the
// vendor rule, the reset of the global state, and two ways a start can fail. The fake firmware
// records each service call, and its Exit throws std::runtime_error, which lets a test regain
// control where the real call would not return. The entry tests then read the recorded calls and
// the global stub_state.
TEST(VirtualAddress, HighHalfOfTheSeed) {
  struct Case {
    u64 seed;
    u64 expected;
  } cases[] = {
      {0, 0x1000000},
      {0x80000000ull << 32, 0x1f800000},
      {0xffffffffull << 32, 0x3e000000},
      {0xffffffffull, 0x1000000},  // the low half (physical slot) does not count
  };
  // The results are multiples of 2 MiB from 0x1000000 upwards. The largest, 0x3e000000, plus the
  // image size 0x1e2c000 ends at 0x3fe2c000, below 1 GiB; one step of 2 MiB more would end at
  // 0x4002c000, above it.
  for (const auto& c : cases) EXPECT_EQ(boot::stub_virtual_address(c.seed, 0x1e2c000), c.expected) << c.seed;
}

struct MainPathTest : ::testing::Test {
  fake::firmware fw;
  std::unique_ptr<boot::boot_param_page> page{new boot::boot_param_page{}};
  std::u16string vendor;
  void SetUp() override { fw.attach(); }
  void set_vendor(const std::u16string& text, boot::u32 revision) {
    // The system table gets just the address of the text, so the string is kept in a member that
    // outlives this call.
    vendor = text + char16_t(0);
    u64 address = fake::a(vendor.data());
    std::memcpy(fw.system_table + 0x18, &address, 8);
    std::memcpy(fw.system_table + 8, &revision, 4);
  }
};

// Both conditions must hold: the revision 0x20000 and the whole vendor string. A longer name that
// merely starts the same way does not match.
TEST_F(MainPathTest, AmiRule) {
  set_vendor(u"American Megatrends", 0x20000);
  EXPECT_TRUE(boot::old_ami_firmware());
  set_vendor(u"American Megatrends", 0x20001);
  EXPECT_FALSE(boot::old_ami_firmware());
  set_vendor(u"American Megatrends Inc.", 0x20000);
  EXPECT_FALSE(boot::old_ami_firmware());
}

TEST(StubState, ResetLeavesOnlyTheDefaults) {
  // The 0xa5 pattern makes a field that the reset forgets show up. The comparison is bytewise, so
  // padding has to be cleared as well.
  std::memset(&boot::stub_state, 0xa5, sizeof boot::stub_state);
  boot::efi_stub_state_reset();
  boot::efi_stub_state expected;
  std::memset(&expected, 0, sizeof expected);
  expected.stub_loglevel = boot::default_stub_loglevel;
  EXPECT_EQ(std::memcmp(&boot::stub_state, &expected, sizeof expected), 0);
}

TEST_F(MainPathTest, BothEntriesStartFromTheResetState) {
  struct Case {
    const char* entry;
    void (*run)(u64 system_table, boot::boot_param_page* page);
  } cases[] = {
      {"PE", [](u64 system_table, boot::boot_param_page*) { boot::pe_entry_main(0x99, system_table); }},
      {"hand-over",
       [](u64 system_table, boot::boot_param_page* page) { boot::handover_main_64(0x99, system_table, page); }},
  };
  fw.system_table[7] ^= 0x40;  // the entries stop at the signature, right after the reset
  for (const auto& c : cases) {
    // Each entry starts from values that differ from the defaults, so a skipped reset cannot pass
    // unnoticed, not even for the second entry.
    boot::stub_state.gop_request = {boot::gop_list, 3, 4, 1, 32};
    boot::stub_state.stub_nokaslr = 1;
    boot::stub_state.stub_loglevel = 10;
    boot::stub_state.boot_services_ended = 1;
    boot::stub_state.switch_page = 0x5000;
    EXPECT_THROW(c.run(fake::a(fw.system_table), page.get()), std::runtime_error) << c.entry;
    EXPECT_EQ(fw.last("Exit")->args[1], boot::efi_invalid_parameter) << c.entry;
    EXPECT_EQ(boot::stub_state.gop_request.kind, boot::gop_keep) << c.entry;
    EXPECT_EQ(boot::stub_state.stub_nokaslr, 0) << c.entry;
    EXPECT_EQ(boot::stub_state.stub_loglevel, boot::default_stub_loglevel) << c.entry;
    EXPECT_EQ(boot::stub_state.boot_services_ended, 0) << c.entry;
    EXPECT_EQ(boot::stub_state.switch_page, 0u) << c.entry;
  }
}

TEST_F(MainPathTest, WrongSignatureExitsBeforeAnything) {
  fw.system_table[7] ^= 0x40;
  EXPECT_THROW(boot::efi_stub_entry(0x99, fake::a(fw.system_table), page.get()), std::runtime_error);
  // A single recorded call means that no console output or allocation was tried through a table
  // with a wrong signature.
  ASSERT_EQ(fw.calls.size(), 1u);
  EXPECT_EQ(fw.calls[0].name, "Exit");
  EXPECT_EQ(fw.calls[0].args[1], boot::efi_invalid_parameter);
}

TEST_F(MainPathTest, PayloadThatDoesNotDecodeIsReportedAndReleased) {
  // The test build's payload is empty: the decoder refuses it at once.
  fw.memory_map = {[] {
    boot::efi_memory_descriptor d{};
    d.type = 7;
    d.physical_start = 0x1000000;
    d.number_of_pages = 0x10000;
    return d;
  }()};
  fw.install_dxe(0x1234);  // wrong signature: ignored with a warning
  // The page holds only the address of this text, in two 32-bit halves, so the array must live
  // until the entry has returned or thrown.
  const char cmdline[] = "nokaslr";
  page->header.cmdline_addr_low = static_cast<boot::u32>(fake::a(cmdline));
  page->cmdline_addr_high = static_cast<boot::u32>(fake::a(cmdline) >> 32);
  EXPECT_THROW(boot::efi_stub_entry(0x99, fake::a(fw.system_table), page.get()), std::runtime_error);
  std::string out = fw.console_ascii();
  EXPECT_EQ(out.find("EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n"), 0u) << out;
  EXPECT_NE(out.find("EFI stub: WARNING: Decompression failed: "), std::string::npos) << out;
  EXPECT_NE(out.find("EFI stub: ERROR: Failed to decompress kernel\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(fw.count("LocateProtocol"), 1) << "no random bytes under nokaslr";
  // 0x1e2c000 rounds up to 16 units of 2 MiB, which is 0x2000000 bytes or 0x2000 pages. The
  // failure path must free exactly this range before Exit.
  ASSERT_EQ(fw.fixed_allocations.size(), 1u);
  EXPECT_EQ(fw.fixed_allocations[0].first, 0x1000000u);
  EXPECT_EQ(fw.fixed_allocations[0].second, 0x2000u);  // the kernel's 0x1e2c000 bytes in 2 MiB units
  ASSERT_EQ(fw.freed_pages.size(), 1u);
  EXPECT_EQ(fw.freed_pages[0].first, 0x1000000u);
  EXPECT_EQ(fw.freed_pages[0].second, 0x2000u);
  EXPECT_EQ(fw.last("Exit")->args[1], boot::efi_load_error);
  EXPECT_EQ(boot::stub_state.dxe_services_table, 0u);
}

}  // namespace
