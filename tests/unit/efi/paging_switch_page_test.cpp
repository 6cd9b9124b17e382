// The five-level switch page: prepared only where the processor can run
// five-level paging, used only when it is on.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "image/efi/firmware.h"
#include "image/efi/messages.h"
#include "image/efi/paging_switch_page.h"
#include "image/efi/stub_state.h"
#include "image/lib/records/uefi_records.h"
#include "image/paging/five_level.h"
#include "image/paging/five_level_host.h"
#include "image/paging/machine_host.h"
#include "image/placement/machine_host.h"
#include "tests/unit/efi/fake_firmware.h"

namespace {

using boot::u32;
using boot::u64;
// Tests the area that lets the stub leave five-level paging, using a fake processor, fake control
// registers and a fake firmware. The order is fixed: describe the processor with cpu(), let
// efi_setup_5level_paging allocate and fill the area, set CR3 and CR4, then call
// switch_to_4level_paging. The address of the area passes between the two functions in
// stub_state.switch_page, where 0 means there is none. Whether a switch took place, and with which
// top table, is read from host_five_level. The constant is the CR4 bit that is set while
// five-level paging is on.
constexpr u64 la57 = 1ull << 12;

struct PagingSwitchPageTest : ::testing::Test {
  fake::firmware fw;
  void SetUp() override {
    fw.attach();
    // The host models are globals that outlive a test, so processor, registers and switch count
    // are emptied before each one.
    boot::host_cpu = {};
    boot::host_machine = {};
    boot::host_five_level = {};
  }
  // One test turns this to 0; the tests after it expect 64-bit firmware.
  void TearDown() override { boot::firmware_is_64bit = 1; }
  // CPUID leaf 0 reports the highest leaf in EAX, and leaf 7 reports five-level support in bit 16
  // of ECX. The two are set separately so that leaf 7 can claim support while the highest leaf
  // says it does not exist.
  void cpu(u32 max_leaf, bool la57_supported) {
    boot::host_cpu.cpuid[{0, 0}] = {max_leaf, 0, 0, 0};
    boot::host_cpu.cpuid[{7, 0}] = {0, 0, la57_supported ? 1u << 16 : 0u, 0};
  }
};

// Each row fails one condition: 32-bit firmware, a highest leaf of 6 although leaf 7 holds the
// bit, and leaf 7 without the bit. None of them is an error, so setup returns success without an
// area.
TEST_F(PagingSwitchPageTest, NoAreaWithoutFiveLevelSupport) {
  struct Case {
    boot::u8 is64;
    u32 max_leaf;
    bool la57;
  } cases[] = {{0, 7, true}, {1, 6, true}, {1, 7, false}};
  for (const auto& c : cases) {
    fw.attach();
    boot::firmware_is_64bit = c.is64;
    cpu(c.max_leaf, c.la57);
    EXPECT_EQ(boot::efi_setup_5level_paging(), boot::efi_success);
    EXPECT_EQ(boot::stub_state.switch_page, 0u);
    EXPECT_EQ(fw.count("AllocatePages"), 0);
    // Even with five-level paging on, the switch does nothing when no area was prepared.
    boot::host_machine.cr4 = la57;
    boot::switch_to_4level_paging();
    EXPECT_EQ(boot::host_five_level.switches, 0);
  }
}

TEST_F(PagingSwitchPageTest, AreaHoldsThePatchedCode) {
  cpu(7, true);
  fw.has_memory_attribute = true;
  boot::stub_state.memory_attribute_protocol = fake::a(fw.memory_attribute);
  ASSERT_EQ(boot::efi_setup_5level_paging(), boot::efi_success);
  ASSERT_NE(boot::stub_state.switch_page, 0u);
  // Two pages: the first takes the code, the second is room for a copy of a page table.
  EXPECT_EQ(fw.last("AllocatePages")->args[2], 2u);
  // The upper address limit keeps the area below 4 GiB, so that its addresses fit in 32 bits.
  EXPECT_EQ(fw.last("AllocatePages")->args[3], 0xffffffffu);
  const boot::u8* page = reinterpret_cast<const boot::u8*>(boot::stub_state.switch_page);
  // Compared only up to the patch offset, because the four bytes there differ from the template
  // once they are patched.
  EXPECT_EQ(std::memcmp(page, boot::paging_switch_code, boot::paging_switch_patch_offset), 0);
  u32 target;
  std::memcpy(&target, page + boot::paging_switch_patch_offset, 4);
  // The patched word is an absolute address: the offset of the re-entry point plus the address of
  // the page. The narrowing loses nothing, as the page lies below 4 GiB.
  EXPECT_EQ(target, boot::paging_switch_reentry + static_cast<u32>(boot::stub_state.switch_page));
  // The rest of the page behind the code is filled with 0x90, the one-byte x86 no-operation
  // instruction.
  for (u32 i = boot::paging_switch_code_bytes; i < 0x1000; ++i) ASSERT_EQ(page[i], 0x90) << i;
  EXPECT_EQ(fw.last("SetMemoryAttributes")->args[0], boot::stub_state.switch_page);
  // Only the code page has its protection changed, though two pages were allocated.
  EXPECT_EQ(fw.last("SetMemoryAttributes")->args[1], 0x1000u);

  // Four-level paging in force: nothing to do.
  boot::host_machine.cr4 = 0;
  boot::switch_to_4level_paging();
  EXPECT_EQ(boot::host_five_level.switches, 0);
}

// The firmware's status comes back unchanged and the area's address stays 0, which the switch
// reads as no area.
TEST_F(PagingSwitchPageTest, FailedAllocationIsReported) {
  cpu(7, true);
  fw.scripted["AllocatePages"] = {boot::efi_out_of_resources};
  EXPECT_EQ(boot::efi_setup_5level_paging(), boot::efi_out_of_resources);
  EXPECT_EQ(boot::stub_state.switch_page, 0u);
}

// The new top table has to lie below 4 GiB. The level-4 table in this test lies above, so its
// contents are copied to the second page of the area and the copy is used.
TEST_F(PagingSwitchPageTest, TableAbove4GiBIsCopiedIntoTheArea) {
  cpu(7, true);
  ASSERT_EQ(boot::efi_setup_5level_paging(), boot::efi_success);
  alignas(4096) static u64 top[512];
  alignas(4096) static u64 level4[512];
  // A marker in one entry, looked up again in the copy at the end.
  level4[3] = 0xabcdef;
  // The entry carries flag bits and the no-execute bit besides the address.
  top[0] = fake::a(level4) | 0x8000000000000063ull;
  // CR3 carries flags in its low bits too; they must be masked off before the value is used as a
  // table address.
  boot::host_machine.cr3 = fake::a(top) | 0x18;
  boot::host_machine.cr4 = la57;
  ASSERT_GT(fake::a(level4), 0xffffffffull) << "host data is expected above 4 GiB";
  boot::switch_to_4level_paging();
  ASSERT_EQ(boot::host_five_level.switches, 1);
  EXPECT_EQ(boot::host_five_level.code_address, boot::stub_state.switch_page);
  EXPECT_EQ(boot::host_five_level.new_top, boot::stub_state.switch_page + 0x1000);
  EXPECT_EQ(reinterpret_cast<const u64*>(boot::stub_state.switch_page + 0x1000)[3], 0xabcdefu);
}

// A level-4 table that can already be reached with 32 bits becomes the new top as it stands,
// without a copy.
TEST_F(PagingSwitchPageTest, TableBelow4GiBIsUsedInPlace) {
  cpu(7, true);
  ASSERT_EQ(boot::efi_setup_5level_paging(), boot::efi_success);
  // MAP_32BIT gives an address in the low 2 GiB. The first page serves as the five-level top
  // table, the second as the level-4 table.
  void* low = mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(low, MAP_FAILED);
  u64* top = static_cast<u64*>(low);
  u64 level4 = fake::a(low) + 0x1000;
  top[0] = level4 | 0x63;
  boot::host_machine.cr3 = fake::a(top);
  boot::host_machine.cr4 = la57;
  boot::switch_to_4level_paging();
  EXPECT_EQ(boot::host_five_level.new_top, level4);
  munmap(low, 0x2000);
}

}  // namespace
