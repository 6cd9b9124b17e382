// Leaving 5-level paging: the trampoline area, the copied switch code and the
// restored low memory, over simulated registers and low memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "image/lib/console.h"
#include "image/lib/ground_state.h"
#include "image/lib/records/boot_records.h"
#include "image/paging/five_level.h"
#include "image/paging/five_level_host.h"
#include "image/paging/ident_map.h"
#include "image/paging/machine.h"
#include "image/paging/machine_host.h"

namespace {

using namespace boot;

// Stores a value in the simulated low memory, where a physical address is simply an offset into
// host_paging_low_memory. The copy by bytes allows odd addresses such as 0x413; nothing checks the
// range, so address plus size must stay inside the array.
template <typename T>
void put_low(u64 address, T value) {
  std::memcpy(host_paging_low_memory + address, &value, sizeof value);
}

class FiveLevel : public ::testing::Test {
 protected:
  // Puts the page, low memory, registers and ground state back to a known start. The table-driven
  // tests call it again for each row, so it must undo everything a row can leave behind; pointers
  // into the old page are dead afterwards.
  void SetUp() override {
    page = std::make_unique<boot_param_page>();
    std::memset(page.get(), 0, sizeof(boot_param_page));
    std::memset(host_paging_low_memory, 0, sizeof host_paging_low_memory);
    host_machine = host_machine_state{};
    host_five_level = host_five_level_state{};
    ground_state_reset();
  }
  void TearDown() override { ground_state_reset(); }

  // Fills two words of the BIOS data area: the base memory size in KiB at 0x413 and the real-mode
  // segment of the extended BIOS data area at 0x40E. A segment counts 16-byte units, so 0x9FC0
  // means address 0x9FC00.
  void bios_data(u16 base_kib, u16 ebda_segment) {
    put_low<u16>(0x413, base_kib);
    put_low<u16>(0x40E, ebda_segment);
  }
  // Appends an entry at the current count. There is no check against memory_table_capacity, so
  // callers keep their tables short.
  void add_memory(u64 base, u64 length, u32 type = memory_usable) {
    page->memory_table[page->memory_table_count++] = {base, length, type};
  }

  std::unique_ptr<boot_param_page> page;
};

TEST_F(FiveLevel, SwitchCodeLayout) {
  const u8* code = paging_switch_code;
  EXPECT_EQ(code[0], 0x41);  // push r15
  EXPECT_EQ(code[0x2f], 0x0f);
  EXPECT_EQ(code[0x5f], 0xea);  // far jump
  u32 target;
  // A far jump is the opcode 0xea, a 4-byte offset and a 2-byte selector. With the opcode at 0x5f
  // the offset fills 0x60 to 0x63 and the selector starts at 0x64. As built, the offset is
  // relative to the code's start.
  std::memcpy(&target, code + paging_switch_patch_offset, 4);
  EXPECT_EQ(target, paging_switch_reentry);
  u16 selector, patch;
  std::memcpy(&selector, code + 0x64, 2);
  // The two bytes right after the code record where the jump's offset lies; what remains of the
  // copied block must be zero.
  std::memcpy(&patch, code + paging_switch_code_bytes, 2);
  EXPECT_EQ(selector, 0x10);
  EXPECT_EQ(patch, paging_switch_patch_offset);
  for (u32 i = paging_switch_code_bytes + 2; i < paging_switch_copy_bytes; ++i) EXPECT_EQ(code[i], 0) << i;
}

TEST_F(FiveLevel, NothingHappensWithoutLa57) {
  host_machine.cr4 = 0x20;
  // A non-zero fill makes a write anywhere in low memory visible, even one that stores zeros.
  std::memset(host_paging_low_memory, 0x5a, sizeof host_paging_low_memory);
  leave_five_level_paging(page.get(), 0x1234000);
  EXPECT_EQ(ground_state.current_boot_param_page, page.get());
  EXPECT_EQ(host_five_level.switches, 0);
  EXPECT_EQ(host_five_level.low_memory_mappings, 0);
  EXPECT_EQ(host_machine.cr3_writes, 0);
  for (u64 i = 0; i < host_paging_low_memory_size; ++i) ASSERT_EQ(host_paging_low_memory[i], 0x5a) << i;
}

TEST_F(FiveLevel, AreaLimitFromTheBiosDataArea) {
  struct row {
    const char* name;
    const char* signature;
    u16 base_kib, ebda_segment;
    u64 limit;
  };
  // The smaller of base memory and a plausible EBDA is taken, capped at 0x9F000 and rounded down
  // to 4 KiB. With 636 KiB (0x9F000) and segment 0x9E80 (0x9E800) the limit is 0x9E000. With 400
  // KiB the EBDA at 0x90000 lies above the base, so 0x64000 stands.
  const row rows[] = {
      {"EFI ignores the BIOS data area", "EL64", 100, 0x3000, 0x9F000},
      {"32-bit EFI too", "EL32", 100, 0x3000, 0x9F000},
      {"639 KiB and the EBDA above the bound", "", 639, 0x9FC0, 0x9F000},
      {"636 KiB and the EBDA below", "", 636, 0x9E80, 0x9E000},
      {"base word 0", "", 0, 0, 0x9F000},
      {"base 64 KiB", "", 0x40, 0, 0x9F000},
      {"EBDA at the floor is ignored", "", 600, 0x2000, 0x96000},
      {"EBDA above the base is ignored", "", 400, 0x9000, 0x64000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    std::memcpy(page->firmware_info.fw_signature, r.signature, std::strlen(r.signature));
    bios_data(r.base_kib, r.ebda_segment);
    EXPECT_EQ(trampoline_area_limit(page.get()), r.limit);
  }
}

TEST_F(FiveLevel, AreaFromTheMemoryTable) {
  struct row {
    const char* name;
    std::vector<address_range_descriptor> table;
    u64 area;
  };
  // The area is the top 8 KiB of the chosen entry after cutting it at the limit: 0x1000 + 0x9D000
  // ends at 0x9E000, less 0x2000 gives 0x9C000. If no entry serves, the area lies directly below
  // the limit, 0x9F000 - 0x2000 = 0x9D000.
  const row rows[] = {
      {"last usable entry below the limit", {{0, 0x1000, 2}, {0x1000, 0x9D000, 1}, {0xF0000, 0x10000, 2}}, 0x9C000},
      {"an entry ending above the limit is cut", {{0, 0xA0000, 1}}, 0x9D000},
      {"8 KiB do not fit above the last entry's base", {{0x1000, 0x80000, 1}, {0x9E000, 0x1000, 1}}, 0x7F000},
      {"reserved entries do not count", {{0x1000, 0x9E000, 2}}, 0x9D000},
      {"entries at or above the limit do not count", {{0x9F000, 0x100000, 1}}, 0x9D000},
      {"empty table", {}, 0x9D000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    for (const auto& e : r.table) add_memory(e.base, e.length, e.type);
    EXPECT_EQ(trampoline_area_below(page.get(), 0x9F000), r.area);
  }
}

TEST_F(FiveLevel, CountBeyondTheTableIsBounded) {
  for (u32 i = 0; i < memory_table_capacity; ++i) page->memory_table[i] = {0x100000, 0x1000, memory_reserved};
  page->memory_table[0] = {0x1000, 0x50000, memory_usable};
  // The count claims more entries than the array has, and the scan must stop at the capacity. Only
  // entry 0 is usable, ending at 0x51000, hence 0x4F000.
  page->memory_table_count = 255;
  EXPECT_EQ(trampoline_area_below(page.get(), 0x9F000), 0x4F000u);
}

TEST_F(FiveLevel, SwitchesThroughABorrowedAreaAndPutsItBack) {
  // The loader's 5-level tables: entry 0 of the top table leads to the
  // 4-level table that becomes the whole new map.
  alignas(4096) static u64 level5[512], level4[512], new_top[512];
  std::memset(level5, 0, sizeof level5);
  // Each entry gets a different non-zero value, so a partial or shifted copy of this table cannot
  // pass the comparisons below.
  for (int i = 0; i < 512; ++i) level4[i] = 0x100000ull * (i + 1) | 0x3;
  std::memset(new_top, 0, sizeof new_top);
  // An execute-disable bit in the entry is not part of the table's address.
  level5[0] = reinterpret_cast<uintptr_t>(level4) | 0x3 | (1ull << 63);
  host_machine.cr3 = reinterpret_cast<uintptr_t>(level5);
  host_machine.cr4 = 0x20 | cr4_la57;

  std::memcpy(page->firmware_info.fw_signature, "EL64", 4);
  add_memory(0x1000, 0x9D000);
  // The usable entry ends at 0x9E000, and the area takes its last 8 KiB.
  const u64 area = 0x9C000;
  // A pattern in the borrowed memory, saved in before, shows at the end whether each byte came
  // back.
  for (u64 i = 0; i < trampoline_bytes; ++i) host_paging_low_memory[area + i] = static_cast<u8>(i * 7 + 3);
  std::vector<u8> before(host_paging_low_memory + area, host_paging_low_memory + area + trampoline_bytes);

  bool checked = false;
  // The hook stands in for running the copied code. It is the one moment when the trampoline's
  // contents can be seen, since the area is restored before leave_five_level_paging returns.
  host_five_level.on_switch = [&](u64 code, u64 top) {
    checked = true;
    EXPECT_EQ(code, area + trampoline_code_offset);
    EXPECT_EQ(top, area);
    const u8* copy = host_paging_low_memory + code;
    // The code as built, with the far jump aimed at the copy's re-entry.
    for (u32 i = 0; i < paging_switch_copy_bytes; ++i)
      if (i < paging_switch_patch_offset || i >= paging_switch_patch_offset + 4) { ASSERT_EQ(copy[i], paging_switch_code[i]) << i; }
    u32 target;
    std::memcpy(&target, copy + paging_switch_patch_offset, 4);
    EXPECT_EQ(target, code + paging_switch_reentry);
    // The rest of the code page is cleared, and the first page holds the
    // lowest 256 TiB of the old map.
    for (u64 i = paging_switch_copy_bytes; i < 0x1000; ++i) ASSERT_EQ(copy[i], 0) << i;
    EXPECT_EQ(std::memcmp(host_paging_low_memory + area, level4, 4096), 0);
  };
  leave_five_level_paging(page.get(), reinterpret_cast<uintptr_t>(new_top));

  // Without this, a switch that never happened would skip all the checks inside the hook
  // unnoticed.
  EXPECT_TRUE(checked);
  EXPECT_EQ(host_five_level.switches, 1);
  EXPECT_EQ(host_five_level.low_memory_mappings, 1);
  EXPECT_EQ(host_machine.cr3, reinterpret_cast<uintptr_t>(new_top));
  EXPECT_EQ(host_machine.cr4 & cr4_la57, 0u);
  // The final map is a copy in the caller's table, so nothing depends on the borrowed area once it
  // is restored.
  EXPECT_EQ(std::memcmp(new_top, level4, 4096), 0);
  EXPECT_EQ(trampoline_area, area);
  EXPECT_EQ(std::memcmp(host_paging_low_memory + area, before.data(), trampoline_bytes), 0);
  EXPECT_EQ(ground_state.current_boot_param_page, page.get());
}

}  // namespace
