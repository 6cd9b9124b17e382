// Memory map copies, page allocations, the exit from boot services and the
// conversion of the final map into the memory table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "image/efi/firmware.h"
#include "image/efi/memory.h"
#include "image/efi/messages.h"
#include "image/efi/stub_main.h"
#include "image/efi/stub_state.h"
#include "image/lib/records/uefi_records.h"
#include "tests/unit/efi/fake_firmware.h"

namespace {

using boot::u32;
using boot::u64;

// Follows the firmware's memory map from the first copy to the table handed on in the boot page.
// The early tests cover single steps: fetching the map, allocating and releasing pages, and
// looking up configuration tables. The later ones run exit_boot, which sizes an overflow record,
// reads the map, ends boot services, notes the map in firmware_info and converts it into
// memory_table. Tests shape the fake's memory_map, script failing statuses or hook calls, then
// inspect the page and the recorded calls.
boot::efi_memory_descriptor desc(u32 type, u64 start, u64 pages, u64 attribute = 0) {
  boot::efi_memory_descriptor d{};
  d.type = type;
  d.physical_start = start;
  d.number_of_pages = pages;
  d.attribute = attribute;
  return d;
}

struct MemoryTest : ::testing::Test {
  fake::firmware fw;
  std::unique_ptr<boot::boot_param_page> page{new boot::boot_param_page{}};
  void SetUp() override { fw.attach(); }
};

TEST_F(MemoryTest, FetchAddsRoomForEightDescriptors) {
  fw.memory_map = {desc(7, 0, 16), desc(2, 0x10000, 4)};
  boot::memory_map_record* map = nullptr;
  ASSERT_EQ(boot::fetch_memory_map(&map, 0), boot::efi_success);
  // Two descriptors of 48 bytes plus room for eight more give 480 bytes. The spare room lets the
  // map grow, for instance through this very allocation, without another one.
  EXPECT_EQ(map->buffer_size, 2 * 48u + 8 * 48u);
  EXPECT_EQ(map->memory_map_size, 2 * 48u);
  EXPECT_EQ(map->descriptor_size, 48u);
  EXPECT_EQ(map->map_key, fw.map_key);
  EXPECT_EQ(fw.last("AllocatePool")->args[0], boot::efi_loader_data);
  // The second argument of 0 keeps the copy private; a nonzero value also installs it as a
  // configuration table, as the next test shows.
  EXPECT_EQ(fw.count("InstallConfigurationTable"), 0);
}

TEST_F(MemoryTest, FetchFailures) {
  // A size probe that does not ask for a buffer is a load error.
  fw.scripted["GetMemoryMap"] = {boot::efi_success};
  boot::memory_map_record* map = nullptr;
  EXPECT_EQ(boot::fetch_memory_map(&map, 0), boot::efi_load_error);
  EXPECT_EQ(fw.count("AllocatePool"), 0);
  // The second read fails after installation: uninstalled and freed.
  fw.memory_map = {desc(7, 0, 16)};
  // The first status answers the size probe, the second the real read, by which time the record is
  // already installed.
  fw.scripted["GetMemoryMap"] = {boot::efi_buffer_too_small, boot::efi_unsupported};
  EXPECT_EQ(boot::fetch_memory_map(&map, 1), boot::efi_unsupported);
  // One call installs the record and one removes it: a null table pointer tells the firmware to
  // drop the entry. Without the removal the entry would point to freed memory.
  EXPECT_EQ(fw.count("InstallConfigurationTable"), 2);
  EXPECT_EQ(fw.last("InstallConfigurationTable")->args[1], 0u);
  EXPECT_TRUE(fw.config_tables.empty());
  EXPECT_TRUE(fw.pool.empty());
}

// The limit is the last byte that may be used, cut back to the end of a whole page: 0x12345678 + 1
// rounds down to 0x12345000, and one less is 0x12344fff. The value ~0 has to survive the wrap of
// that addition and stay ~0.
TEST_F(MemoryTest, AllocatePagesBelow) {
  struct Case {
    u64 highest;
    u64 limit;
  } cases[] = {
      {0xffffffff, 0xffffffff},
      {~0ull, ~0ull},
      {0x12345678, 0x12344fff},
  };
  for (const auto& c : cases) {
    // 7 is not page aligned, so it cannot be mistaken for an allocated address.
    u64 address = 7;
    ASSERT_EQ(boot::allocate_pages_below(0x2000, &address, c.highest), boot::efi_success);
    EXPECT_EQ(fw.last("AllocatePages")->args[0], boot::efi_allocate_max_address);
    EXPECT_EQ(fw.last("AllocatePages")->args[2], 2u);
    EXPECT_EQ(fw.last("AllocatePages")->args[3], c.limit);
    EXPECT_NE(address, 7u);
  }
  fw.scripted["AllocatePages"] = {boot::efi_out_of_resources};
  u64 address = 7;
  EXPECT_EQ(boot::allocate_pages_below(1, &address, ~0ull), boot::efi_out_of_resources);
  // A failed allocation leaves the caller's variable as it was.
  EXPECT_EQ(address, 7u);
}

// Rounding up adds 4095. For ~0 - 4094 the sum is exactly 2^64 and wraps to 0, which would ask for
// zero pages; ~0 - 4095 is already a whole number of pages and may go through.
TEST_F(MemoryTest, AllocatePagesBelowRefusesSizesWhosePageCountWraps) {
  struct Case {
    u64 size;
    bool asked;  // reaches AllocatePages
    u64 pages;
  } cases[] = {
      {~0ull, false, 0},
      {~0ull - 4094, false, 0},
      {~0ull - 4095, true, (1ull << 52) - 1},  // the largest size that rounds to whole pages
  };
  for (const auto& c : cases) {
    fw.calls.clear();
    // The scripted status equals the one for a refused size, so only the count of AllocatePages
    // calls tells the two cases apart.
    fw.scripted["AllocatePages"] = {boot::efi_out_of_resources};
    u64 address = 7;
    EXPECT_EQ(boot::allocate_pages_below(c.size, &address, ~0ull), boot::efi_out_of_resources) << c.size;
    EXPECT_EQ(address, 7u);
    ASSERT_EQ(fw.count("AllocatePages"), c.asked ? 1 : 0) << c.size;
    if (c.asked) { EXPECT_EQ(fw.last("AllocatePages")->args[2], c.pages); }
    fw.scripted.clear();
  }
}

TEST_F(MemoryTest, ReleasePages) {
  boot::release_pages(0, 0x100000);
  EXPECT_EQ(fw.count("FreePages"), 0);
  // The size comes first, then the address. 0x1001 bytes reach into a second page, so two pages
  // are freed.
  boot::release_pages(0x1001, 0x100000);
  ASSERT_EQ(fw.count("FreePages"), 1);
  EXPECT_EQ(fw.last("FreePages")->args[1], 2u);
}

TEST_F(MemoryTest, FindConfigTable) {
  EXPECT_EQ(boot::find_config_table(boot::random_seed_table_guid), 0u);
  fw.config_tables.push_back({boot::memory_map_table_guid, 0x1111});
  fw.config_tables.push_back({boot::random_seed_table_guid, 0x2222});
  fw.config_tables.push_back({boot::random_seed_table_guid, 0x3333});
  fw.sync_config_tables();
  // With two entries for one GUID the first is returned; a missing GUID gives 0, as does an empty
  // list.
  EXPECT_EQ(boot::find_config_table(boot::random_seed_table_guid), 0x2222u);
  EXPECT_EQ(boot::find_config_table(boot::initrd_media_guid), 0u);
}

// The final map goes through exit_boot: firmware_info_block, then the table.
struct ExitBootTest : MemoryTest {
  boot::efi_status exit() { return boot::exit_boot(page.get(), 0x77); }
  // Copies the entries held in the page itself; those in an extension record are not included.
  std::vector<boot::address_range_descriptor> table() const {
    return {page->memory_table, page->memory_table + page->memory_table_count};
  }
};

// An entry grows only if the next descriptor starts at its end and maps to the same table type.
// Type 15 yields no entry and does not break the run: 0x8000 with one page and 0x9000 with two
// become one entry of 0x3000 bytes.
TEST_F(ExitBootTest, MergesTouchingEntriesOfTheSameTableType) {
  fw.memory_map = {
      desc(3, 0x0, 1), desc(7, 0x1000, 1),          // both usable, touching: one entry
      desc(5, 0x2000, 1), desc(0, 0x3000, 1),       // both reserved: one entry
      desc(9, 0x4000, 1), desc(7, 0x5000, 1),       // ACPI reclaim then usable: two
      desc(7, 0x8000, 1),                           // gap: new entry
      desc(15, 0x9000, 1), desc(7, 0x9000, 2),      // left out; the next merges only by address
      desc(14, 0x20000, 1),
  };
  ASSERT_EQ(exit(), boot::efi_success);
  std::vector<boot::address_range_descriptor> expected = {
      {0x0, 0x2000, 1}, {0x2000, 0x2000, 2}, {0x4000, 0x1000, 3}, {0x5000, 0x1000, 1},
      {0x8000, 0x3000, 1}, {0x20000, 0x1000, 7},
  };
  auto got = table();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].base, expected[i].base) << i;
    EXPECT_EQ(got[i].length, expected[i].length) << i;
    EXPECT_EQ(got[i].type, expected[i].type) << i;
  }
  EXPECT_EQ(std::memcmp(page->firmware_info.fw_signature, "EL64", 4), 0);
  EXPECT_EQ(page->firmware_info.fw_descriptor_size, 48u);
  // The byte count covers the raw map, so the descriptor that was left out of the table is
  // included.
  EXPECT_EQ(page->firmware_info.fw_memory_map_bytes, 10u * 48);
  // This value does not follow from the map, whose highest range ends at 0x21000.
  EXPECT_EQ(page->e801_memory_kib, 0x8000u);
  EXPECT_EQ(fw.exit_boot_services_key, fw.map_key);
  // The final map is published and is the one the page points to.
  u64 record = boot::find_config_table(boot::memory_map_table_guid);
  ASSERT_NE(record, 0u);
  u64 descriptors = (u64(page->firmware_info.fw_memory_map_high) << 32) | page->firmware_info.fw_memory_map_low;
  // The descriptors start 40 bytes into the published record, behind its header. The record must
  // stay allocated, because both the page and the configuration table refer to it.
  EXPECT_EQ(descriptors, record + 40);
  EXPECT_EQ(fw.pool.count(record), 1u);
}

// The page holds 128 entries, so two of the 130 spill over. An entry is 20 bytes, hence a body
// length of 40.
TEST_F(ExitBootTest, OverflowGoesIntoAnExtensionRecord) {
  for (u32 i = 0; i < 130; ++i) fw.memory_map.push_back(desc(7, 0x10000ull * i, 1));  // gaps: no merging
  ASSERT_EQ(exit(), boot::efi_success);
  EXPECT_EQ(page->memory_table_count, 128u);
  ASSERT_NE(page->header.setup_record_head, 0u);
  auto* ext = reinterpret_cast<boot::setup_record*>(static_cast<uintptr_t>(page->header.setup_record_head));
  EXPECT_EQ(ext->record_type, 1u);
  EXPECT_EQ(ext->body_length, 40u);
  EXPECT_EQ(ext->next_record, 0u);
  auto* body = reinterpret_cast<boot::address_range_descriptor*>(ext->body);
  EXPECT_EQ(body[0].base, 0x10000ull * 128);
  EXPECT_EQ(body[1].base, 0x10000ull * 129);
  // The extension was sized from 130 descriptors before the exit.
  bool sized = false;
  // 216 is the 16-byte record header plus ten entries of 20 bytes: the two beyond 128 and eight
  // spare ones for a map that grows before the exit.
  for (auto& c : fw.calls) sized |= c.name == "AllocatePool" && c.args[1] == 216;
  EXPECT_TRUE(sized);
}

// The loader's chain stays whole: the extension goes behind its last record.
TEST_F(ExitBootTest, ExtensionIsAppendedBehindTheLoadersRecords) {
  for (u32 i = 0; i < 129; ++i) fw.memory_map.push_back(desc(7, 0x10000ull * i, 1));
  for (size_t records : {1, 2, 3}) {
    SCOPED_TRACE(records);
    fw.attach();
    page.reset(new boot::boot_param_page{});
    std::vector<boot::setup_record> chain(records);
    // The records start out zeroed, so the last one keeps next_record at 0, which marks the end of
    // the chain.
    for (size_t i = 0; i + 1 < records; ++i) chain[i].next_record = fake::a(&chain[i + 1]);
    page->header.setup_record_head = fake::a(&chain[0]);
    ASSERT_EQ(exit(), boot::efi_success);
    // The head must still name the loader's first record; replacing it would lose the records
    // behind it.
    EXPECT_EQ(page->header.setup_record_head, fake::a(&chain[0]));
    for (size_t i = 0; i + 1 < records; ++i) EXPECT_EQ(chain[i].next_record, fake::a(&chain[i + 1])) << i;
    ASSERT_NE(chain.back().next_record, 0u);
    auto* ext = reinterpret_cast<boot::setup_record*>(static_cast<uintptr_t>(chain.back().next_record));
    EXPECT_EQ(ext->record_type, 1u);
    EXPECT_EQ(ext->body_length, 20u);
    EXPECT_EQ(ext->next_record, 0u);
  }
}

// 120 descriptors plus the eight spare ones make 128, which just fits the page, so no overflow
// record is needed.
TEST_F(ExitBootTest, NoExtensionUpTo120Descriptors) {
  for (u32 i = 0; i < 120; ++i) fw.memory_map.push_back(desc(7, 0x10000ull * i, 1));
  ASSERT_EQ(exit(), boot::efi_success);
  EXPECT_EQ(page->memory_table_count, 120u);
  EXPECT_EQ(page->header.setup_record_head, 0u);
  // The map's own buffer is also loader data but takes more than 6000 bytes, so the bound of 1000
  // singles out an extension record.
  for (auto& c : fw.calls) EXPECT_FALSE(c.name == "AllocatePool" && c.args[0] == boot::efi_loader_data && c.args[1] < 1000);
}

TEST_F(ExitBootTest, MapThatOutgrowsTheExtensionIsRefused) {
  // 130 separate descriptors in the final map, room for only one more entry
  // (or none): the conversion refuses rather than writing past the record.
  std::vector<boot::efi_memory_descriptor> map;
  for (u32 i = 0; i < 130; ++i) map.push_back(desc(7, 0x10000ull * i, 1));
  // The conversion is called directly here, so the fields that the exit would fill in are set by
  // hand, with the address split into halves.
  page->firmware_info.fw_descriptor_size = sizeof(boot::efi_memory_descriptor);
  page->firmware_info.fw_memory_map_bytes = static_cast<u32>(map.size() * sizeof(boot::efi_memory_descriptor));
  page->firmware_info.fw_memory_map_low = static_cast<u32>(fake::a(map.data()));
  page->firmware_info.fw_memory_map_high = static_cast<u32>(fake::a(map.data()) >> 32);
  // Two entries overflow, but 16 + 20 bytes hold the header and just one. The later buffer of 16 +
  // 40 is the exact fit and must be accepted.
  alignas(8) boot::u8 small[16 + 20] = {};
  EXPECT_EQ(boot::convert_memory_map(page.get(), reinterpret_cast<boot::setup_record*>(small), sizeof small),
            boot::efi_buffer_too_small);
  EXPECT_EQ(boot::convert_memory_map(page.get(), nullptr, 0), boot::efi_buffer_too_small);
  alignas(8) boot::u8 enough[16 + 40] = {};
  EXPECT_EQ(boot::convert_memory_map(page.get(), reinterpret_cast<boot::setup_record*>(enough), sizeof enough),
            boot::efi_success);
}

TEST_F(ExitBootTest, ConversionFailureAfterTheExitStopsWithoutTheConsole) {
  // The map has 120 separate descriptors when the overflow room is sized,
  // 130 when it is read for the exit: the conversion finds no room after
  // boot services have ended.
  for (u32 i = 0; i < 120; ++i) fw.memory_map.push_back(desc(7, 0x10000ull * i, 1));
  fw.on_call = [this](const std::string& service) {
    // FreePool marks the moment a sizing copy of the map is released. The size check makes the
    // hook add its ten descriptors once, since the map has 130 afterwards.
    if (service == "FreePool" && fw.memory_map.size() == 120)
      for (u32 i = 120; i < 130; ++i) fw.memory_map.push_back(desc(7, 0x10000ull * i, 1));
  };
  boot::efi_status status = exit();
  ASSERT_EQ(status, boot::efi_buffer_too_small);
  // This flag tells the failure path that the firmware's services are gone; the calls recorded up
  // to here are the baseline for the check below.
  ASSERT_EQ(boot::stub_state.boot_services_ended, 1);
  size_t exited = fw.calls.size();
  try {
    boot::efi_stub_fail(0x77, status, boot::msg_exit_boot_failed);
    ADD_FAILURE() << "returned";
  } catch (const std::runtime_error& e) {
    // The stop shows up as an exception with the text "halt", which tells it apart from a call to
    // Exit.
    EXPECT_STREQ(e.what(), "halt");
  }
  // Nothing at all reached the firmware after the exit: no console output,
  // no Exit.
  for (size_t i = exited; i < fw.calls.size(); ++i) ADD_FAILURE() << "firmware call " << fw.calls[i].name;
  EXPECT_EQ(fw.console_ascii(), "");
}

TEST_F(ExitBootTest, RetriesOnceWhenTheMapChanged) {
  // The firmware allocates one more descriptor at the first exit: the map
  // no longer fits the size the first read returned, only the capacity.
  fw.memory_map = {desc(7, 0, 16)};
  fw.added_at_first_exit = {desc(4, 0x100000, 1)};
  ASSERT_EQ(exit(), boot::efi_success);
  EXPECT_EQ(fw.count("ExitBootServices"), 2);
  EXPECT_EQ(fw.exit_boot_services_key, fw.map_key);
  // The key moved on from its earlier value when the map changed, so the second attempt has to use
  // the key from the second read.
  EXPECT_EQ(fw.exit_boot_services_key, 0x1235u);
  EXPECT_EQ(page->firmware_info.fw_memory_map_bytes, 2u * 48);
  ASSERT_EQ(page->memory_table_count, 2u);
  EXPECT_EQ(page->memory_table[1].base, 0x100000u);
  // The retry reads into the same record without allocating.
  int allocations_after_first_exit = 0;
  // Counting starts at the first ExitBootServices: after a failed attempt the firmware may already
  // be partly shut down, so pool calls are no longer allowed.
  bool after = false;
  for (auto& c : fw.calls) {
    if (c.name == "ExitBootServices") after = true;
    else if (after && (c.name == "AllocatePool" || c.name == "FreePool")) ++allocations_after_first_exit;
  }
  EXPECT_EQ(allocations_after_first_exit, 0);

  fw.attach();
  fw.calls.clear();
  // Two refusals in a row end the attempts: the status goes back to the caller, and the flag stays
  // 0 because boot services are still running.
  fw.scripted["ExitBootServices"] = {boot::efi_invalid_parameter, boot::efi_invalid_parameter};
  page.reset(new boot::boot_param_page{});
  EXPECT_EQ(exit(), boot::efi_invalid_parameter);
  EXPECT_EQ(fw.count("ExitBootServices"), 2);
  EXPECT_EQ(boot::stub_state.boot_services_ended, 0);
}

TEST_F(ExitBootTest, FailedCallbackFreesTheMap) {
  fw.memory_map = {desc(7, 0, 16)};
  boot::exit_boot_context context{page.get(), &page->firmware_info};
  // The callback runs after the map is read and before the exit. Its failure must stop the
  // sequence, so ExitBootServices is not reached and the map is freed once.
  auto failing = [](boot::memory_map_record*, boot::exit_boot_context*) -> boot::efi_status {
    return boot::efi_unsupported;
  };
  EXPECT_EQ(boot::exit_boot_services_with_retry(0x77, &context, failing), boot::efi_unsupported);
  EXPECT_EQ(fw.count("ExitBootServices"), 0);
  EXPECT_EQ(fw.count("FreePool"), 1);
}

TEST(MemoryTableType, EveryEfiType) {
  // The index is the EFI type, so type 7 gives 1 and type 9 gives 3. The result 0, for 15 and 16,
  // means that no table entry is made.
  const u32 expected[] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7, 0, 0};
  for (u32 t = 0; t < sizeof expected / sizeof expected[0]; ++t) EXPECT_EQ(boot::memory_table_type_of(t), expected[t]) << t;
}

}  // namespace
