// The call layer's 32-bit narrowing, random placement and seed, memory
// protection, the initial RAM disk and the PE entry's checks.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/efi/firmware.h"
#include "image/efi/initrd.h"
#include "image/efi/memory.h"
#include "image/efi/protect.h"
#include "image/efi/random.h"
#include "image/efi/stub_main.h"
#include "image/efi/stub_state.h"
#include "image/lib/records/uefi_records.h"
#include "tests/unit/efi/fake_firmware.h"

namespace {

using boot::u32;
using boot::u64;
// Covers the stub's firmware services by running them against the fake firmware and examining the
// calls it logged. Most tests follow one pattern: set up what the fake offers, script a status for
// a service that should fail, call one stub function, then compare its status, the console text
// and the memory still allocated. A scripted status is used up by one call, after which the fake
// answers normally. Tests that loop over cases clear the logs and tables they count, since these
// carry over from one case to the next.
constexpr u64 MiB = 0x100000;

// Pages are 4 KiB, so 256 of them make 1 MiB. In the types used below, 7 is free conventional
// memory and 2 is memory taken by loader data.
boot::efi_memory_descriptor desc(u32 type, u64 start, u64 pages, u64 attribute = 0) {
  boot::efi_memory_descriptor d{};
  d.type = type;
  d.physical_start = start;
  d.number_of_pages = pages;
  d.attribute = attribute;
  return d;
}

struct ServicesTest : ::testing::Test {
  fake::firmware fw;
  void SetUp() override { fw.attach(); }
  // The 32-bit test changes both globals. Left in place, they would send the calls of later tests
  // through the recording function.
  void TearDown() override {
    boot::firmware_is_64bit = 1;
    boot::efi_thunk32 = nullptr;
  }
};

// ---- 32-bit firmware --------------------------------------------------------
std::vector<u32> thunk_words;
u32 thunk_function;
u32 thunk_result;
// Takes the place of the call into 32-bit firmware. It copies the argument words, because the
// array belongs to the caller, and returns a status chosen by the test.
u32 recording_thunk(u32 function, const u32* words, u32 n) {
  thunk_function = function;
  thunk_words.assign(words, words + n);
  return thunk_result;
}

// The error flag is the top bit of a status, bit 31 in 32-bit firmware and bit 63 here. Widening
// moves it: 0x80000005 becomes 0x8000000000000005. A value without the flag, such as 4, stays the
// same.
TEST(StatusWidth, WideningAndNarrowing) {
  EXPECT_EQ(boot::efi_widen_status(0x80000005), 0x8000000000000005ull);
  EXPECT_EQ(boot::efi_widen_status(0), 0u);
  EXPECT_EQ(boot::efi_widen_status(0x00000004), 4u);
  EXPECT_EQ(boot::efi_narrow_status(0x8000000000000002ull), 0x80000002u);
}

TEST_F(ServicesTest, ThirtyTwoBitCallsNarrowArguments) {
  // IA-32 boot services table: FreePages at 24 + 4 * 3.
  // The IA-32 tables must lie below 4 GiB, as 32-bit firmware's do.
  void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(low, MAP_FAILED);
  u32* services32 = static_cast<u32*>(low);
  // The system table shares the page with the services table, 1024 bytes behind it.
  u32* system32 = services32 + 256;
  // Byte offset 36 is word 9 of the table.
  services32[(24 + 4 * 3) / 4] = 0xabc0;
  // 0x3c is the offset of the boot services pointer in the IA-32 system table, where pointers take
  // four bytes.
  system32[0x3c / 4] = static_cast<u32>(fake::a(services32));
  boot::firmware_is_64bit = 0;
  boot::stub_state.firmware_system_table = fake::a(system32);
  boot::efi_thunk32 = recording_thunk;
  thunk_result = 0x80000002;
  // FreePages takes a 64-bit physical address even on IA-32, so this argument fills two words, low
  // half first: 0x23456000, then 1. The page count moves to the third word.
  boot::efi_status status = boot::efi_boot_call(boot::boot_services::free_pages, 1, 0x123456000ull, 3);
  // The 32-bit status 0x80000002 arrives widened, so callers compare against the same constants
  // for either kind of firmware.
  EXPECT_EQ(status, boot::efi_invalid_parameter);
  EXPECT_EQ(thunk_function, 0xabc0u);
  ASSERT_GE(thunk_words.size(), 3u);
  EXPECT_EQ(thunk_words[0], 0x23456000u);
  EXPECT_EQ(thunk_words[1], 0x1u);
  EXPECT_EQ(thunk_words[2], 3u);
  munmap(low, 4096);
}

// Exit does not come back on real firmware, but the fake's does. The stub must then halt rather
// than run on, and in the host build that shows as the exception.
TEST_F(ServicesTest, ExitToFirmwareHaltsWhenExitReturns) {
  EXPECT_THROW(boot::exit_to_firmware(0x55, boot::efi_load_error), std::runtime_error);
  ASSERT_EQ(fw.count("Exit"), 1);
  EXPECT_EQ(fw.last("Exit")->args[0], 0x55u);
  EXPECT_EQ(fw.last("Exit")->args[1], boot::efi_load_error);
}

// ---- Random slot ----------------------------------------------------------------
TEST_F(ServicesTest, RandomSlot) {
  // The image is 2 MiB, aligned to 2 MiB. In the first rows 1024 pages at 16 MiB give two slots,
  // 16 and 18 MiB; random value 0 takes the first and 0xffffffff the last. Starting at 15 MiB with
  // a lowest address of 16 MiB, only one slot fits, as 18 MiB would run past the end at 19. A
  // region of 256 pages is too small, and type 2 is not free.
  struct Case {
    std::vector<boot::efi_memory_descriptor> map;
    u32 random;
    u64 lowest;
    // Inclusive limit for the image's last byte. A slot at 0xffe00000 ends exactly at 0xffffffff
    // and is allowed; from 0xfff00000 the next aligned address is already 4 GiB, so nothing fits.
    u64 highest;
    boot::efi_status status;
    u64 address;
  } cases[] = {
      {{desc(7, 16 * MiB, 1024)}, 0, 0, ~0ull, boot::efi_success, 16 * MiB},
      {{desc(7, 16 * MiB, 1024)}, 0xffffffff, 0, ~0ull, boot::efi_success, 18 * MiB},
      {{desc(7, 15 * MiB, 1024)}, 0xffffffff, 16 * MiB, ~0ull, boot::efi_success, 16 * MiB},
      {{desc(7, 16 * MiB, 256)}, 0, 0, ~0ull, boot::efi_out_of_resources, 0},
      {{desc(2, 16 * MiB, 4096)}, 0, 0, ~0ull, boot::efi_out_of_resources, 0},
      // The more-reliable region wins whatever the random value.
      {{desc(7, 16 * MiB, 4096), desc(7, 64 * MiB, 512, boot::efi_memory_more_reliable)}, 0, 0, ~0ull,
       boot::efi_success, 64 * MiB},
      {{desc(7, 16 * MiB, 4096), desc(7, 64 * MiB, 512, boot::efi_memory_more_reliable)}, 0xffffffff, 0, ~0ull,
       boot::efi_success, 64 * MiB},
      // The highest address keeps the last byte at or below it.
      {{desc(7, 0xff000000ull, 0x2000)}, 0xffffffff, 0, 0xffffffffull, boot::efi_success, 0xffe00000ull},
      {{desc(7, 0xfe000000ull, 0x4000)}, 0xffffffff, 0, 0xffffffffull, boot::efi_success, 0xffe00000ull},
      {{desc(7, 0xfff00000ull, 0x4000)}, 0xffffffff, 0, 0xffffffffull, boot::efi_out_of_resources, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    fw.attach();
    fw.memory_map = c.map;
    fw.fixed_allocations.clear();
    u64 address = 0;
    EXPECT_EQ(boot::allocate_at_random_slot(2 * MiB, 2 * MiB, &address, c.random, boot::efi_loader_code, c.lowest,
                                            c.highest),
              c.status)
        << i;
    // On failure the address must still be the 0 it was set to.
    EXPECT_EQ(address, c.address) << i;
    if (c.status == boot::efi_success) {
      ASSERT_EQ(fw.fixed_allocations.size(), 1u) << i;
      // 2 MiB is 512 pages.
      EXPECT_EQ(fw.fixed_allocations[0].second, 512u) << i;
    } else {
      EXPECT_TRUE(fw.fixed_allocations.empty()) << i;
    }
    // Checked for failing rows too: the copy of the memory map has to be freed on every way out.
    EXPECT_TRUE(fw.pool.empty()) << "map copy released, case " << i;
  }
}

TEST_F(ServicesTest, RandomSlotRefusesDescriptorsTooShortForTheirFields) {
  // One conventional region with room for 512 slots; only descriptors of at
  // least 40 bytes can be read (and take the slot count).
  struct Case {
    // The step from one descriptor to the next, as the firmware reports it. The fields read take
    // 40 bytes, so 39 is one short, and a step of 0 would never move on to the next descriptor.
    u64 descriptor_size;
    boot::efi_status status;
  } cases[] = {{0, boot::efi_out_of_resources}, {8, boot::efi_out_of_resources},
               {24, boot::efi_out_of_resources}, {39, boot::efi_out_of_resources}, {40, boot::efi_success}};
  for (const auto& c : cases) {
    fw.attach();
    // Each region is 1 GiB, enough for 512 slots, so a refusal cannot come from lack of space.
    fw.memory_map = {desc(7, 16 * MiB, 0x40000), desc(7, 0x100000000ull, 0x40000)};
    fw.descriptor_size = c.descriptor_size;
    fw.fixed_allocations.clear();
    u64 address = 0;
    EXPECT_EQ(boot::allocate_at_random_slot(2 * MiB, 2 * MiB, &address, 0x80000000u, boot::efi_loader_code, 0,
                                            ~0ull),
              c.status)
        << c.descriptor_size;
    EXPECT_EQ(fw.fixed_allocations.size(), c.status == boot::efi_success ? 1u : 0u) << c.descriptor_size;
    EXPECT_TRUE(fw.pool.empty()) << "map copy released, descriptor size " << c.descriptor_size;
  }
}

// ---- Random seed ----------------------------------------------------------------
std::u16string random_seed_name = u"RandomSeed";

// Adds a lookup of the seed record through the configuration tables, the way a later reader would
// find it. The result is null when no such table exists.
struct SeedTest : ServicesTest {
  const boot::random_seed_record* installed() {
    return reinterpret_cast<const boot::random_seed_record*>(
        static_cast<uintptr_t>(boot::find_config_table(boot::random_seed_table_guid)));
  }
};

// The first GetRNG call asks for the raw algorithm and is refused, the second succeeds. The record
// then holds 32 bytes from the protocol and 64 from the variable, 96 in all. The variable is
// deleted so that the same seed is not used again on another boot.
TEST_F(SeedTest, RawUnsupportedFallsBackAndVariableIsConsumed) {
  fw.has_rng = true;
  fw.scripted["GetRNG"] = {boot::efi_unsupported};
  fw.variables[random_seed_name] = std::vector<boot::u8>(64, 0x77);
  ASSERT_EQ(boot::install_random_seed(), boot::efi_success);
  ASSERT_NE(installed(), nullptr);
  EXPECT_EQ(installed()->size, 96u);
  EXPECT_EQ(fw.variables.count(random_seed_name), 0u);
  EXPECT_EQ(fw.last("GetRNG")->args[1], 0u);  // the default algorithm on the retry
}

// A seed that cannot be deleted would come back on the next boot, so it is not counted: the size
// stays at 32.
TEST_F(SeedTest, UndeletableVariableContributesNothing) {
  fw.has_rng = true;
  fw.variables[random_seed_name] = std::vector<boot::u8>(16, 0x77);
  fw.scripted["SetVariable"] = {boot::efi_unsupported};
  ASSERT_EQ(boot::install_random_seed(), boot::efi_success);
  EXPECT_EQ(installed()->size, 32u);
  // Skips the record's 32-bit size field to reach the seed bytes.
  const boot::u8* seed = reinterpret_cast<const boot::u8*>(installed()) + 4;
  // The 16 bytes read from the variable would follow the protocol's 32; they must have been wiped,
  // not just left out of the size.
  for (int i = 32; i < 48; ++i) EXPECT_EQ(seed[i], 0) << i;
}

TEST_F(SeedTest, LoaderTableMergedUpTo512Bytes) {
  // The largest size that is merged and the first that is not.
  for (u32 n : {512u, 513u}) {
    fw.attach();
    fw.calls.clear();
    fw.has_rng = true;
    fw.config_tables.clear();
    std::vector<boot::u8> loader(4 + n, 0x99);
    std::memcpy(loader.data(), &n, 4);
    // The loader's table lives in pool memory it allocated.
    boot::u64 block = 0;
    // Taken from the fake's pool rather than from a local array, so that the pool shows whether
    // the stub freed the block.
    ASSERT_EQ(boot::allocate_pool(boot::efi_acpi_reclaim_memory, loader.size(), &block), boot::efi_success);
    std::memcpy(reinterpret_cast<void*>(block), loader.data(), loader.size());
    fw.config_tables.push_back({boot::random_seed_table_guid, block});
    fw.sync_config_tables();
    ASSERT_EQ(boot::install_random_seed(), boot::efi_success);
    if (n == 512) {
      EXPECT_EQ(installed()->size, 32u + 512);
      EXPECT_EQ(fw.pool.count(block), 0u) << "merged table released";
    } else {
      // Only the protocol's 32 bytes are in the new record; the loader's seed is neither merged
      // nor freed.
      EXPECT_EQ(installed()->size, 32u);
      EXPECT_EQ(fw.pool.count(block), 1u) << "large table left alone";
      EXPECT_EQ(reinterpret_cast<boot::u8*>(block)[4], 0x99);
    }
  }
}

// With no protocol and no variable there is nothing to add. The stub reports not found without a
// message, and the loader's table stays the installed one.
TEST_F(SeedTest, NoSourcesLeaveTheLoadersTable) {
  alignas(8) static boot::u8 loader[8] = {4, 0, 0, 0, 1, 2, 3, 4};
  fw.config_tables.push_back({boot::random_seed_table_guid, fake::a(loader)});
  fw.sync_config_tables();
  EXPECT_EQ(boot::install_random_seed(), boot::efi_not_found);
  EXPECT_EQ(boot::find_config_table(boot::random_seed_table_guid), fake::a(loader));
  EXPECT_EQ(fw.console_ascii(), "");
}

TEST_F(SeedTest, FailingProtocolWithoutVariable) {
  fw.has_rng = true;
  // One refusal for the raw algorithm and one for the default, so the retry fails as well. Unlike
  // a missing protocol, this is worth a warning.
  fw.scripted["GetRNG"] = {boot::efi_unsupported, boot::efi_unsupported};
  alignas(8) static boot::u8 loader[8] = {4, 0, 0, 0, 1, 2, 3, 4};
  fw.config_tables.push_back({boot::random_seed_table_guid, fake::a(loader)});
  fw.sync_config_tables();
  EXPECT_EQ(boot::install_random_seed(), boot::efi_unsupported);
  EXPECT_EQ(fw.console_ascii(),
            "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n"
            "EFI stub: WARNING: Retaining bootloader-supplied seed only");
  // The buffer allocated for the new record is freed on this path.
  EXPECT_EQ(fw.pool.size(), 0u);
}

// ---- Memory protection ------------------------------------------------------------
TEST_F(ServicesTest, MemoryAttributeProtocolCoversWholePages) {
  fw.has_memory_attribute = true;
  boot::stub_state.memory_attribute_protocol = fake::a(fw.memory_attribute);
  // The range runs from 0x100800 to 0x101800. Rounded outwards to whole pages it is 0x100000 to
  // 0x102000, which gives the size 0x2000 in both calls.
  ASSERT_EQ(boot::unprotect_memory_range(0x100800, 0x1000), boot::efi_success);
  auto* set = fw.last("SetMemoryAttributes");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->args, (std::vector<u64>{0x100000, 0x2000, boot::efi_memory_ro}));
  // Read-only is set and no-execute is cleared over the same range, which leaves the code
  // executable but not writable.
  EXPECT_EQ(fw.last("ClearMemoryAttributes")->args, (std::vector<u64>{0x100000, 0x2000, boot::efi_memory_xp}));

  fw.calls.clear();
  fw.scripted["SetMemoryAttributes"] = {boot::efi_unsupported};
  // When setting read-only fails, the status is returned at once and no-execute is left as it was.
  EXPECT_EQ(boot::unprotect_memory_range(0x100000, 0x1000), boot::efi_unsupported);
  EXPECT_EQ(fw.count("ClearMemoryAttributes"), 0);
  EXPECT_NE(fw.console_ascii().find("Failed to set EFI_MEMORY_RO attribute"), std::string::npos);
}

TEST_F(ServicesTest, DxeWalkChangesOnlyProtectedSystemMemory) {
  fw.install_dxe();
  boot::stub_state.dxe_services_table = fake::a(fw.dxe);
  boot::gcd_memory_descriptor blocks[3] = {};
  // The rounded range is 0x100000 to 0x104000 and touches all three blocks. The first is system
  // memory with no-execute set, the second is of another type, and the third has no protection to
  // remove.
  blocks[0] = {0x000000, 0x101000, 0, boot::efi_memory_xp, boot::gcd_system_memory, 0, 0, 0};
  blocks[1] = {0x101000, 0x1000, 0, boot::efi_memory_xp, 1, 0, 0, 0};
  blocks[2] = {0x102000, 0x10000, 0, 0, boot::gcd_system_memory, 0, 0, 0};
  fw.gcd_map.assign(blocks, blocks + 3);
  ASSERT_EQ(boot::unprotect_memory_range(0x100800, 0x3000), boot::efi_success);
  ASSERT_EQ(fw.count("SetMemorySpaceAttributes"), 1);
  // Only the part of the first block inside the range is changed: 0x1000 bytes from 0x100000, not
  // the whole block from 0.
  EXPECT_EQ(fw.last("SetMemorySpaceAttributes")->args, (std::vector<u64>{0x100000, 0x1000, boot::efi_memory_wb}));

  fw.calls.clear();
  fw.scripted["GetMemorySpaceDescriptor"] = {boot::efi_not_found};
  // A failed descriptor lookup ends the walk quietly and still counts as success.
  EXPECT_EQ(boot::unprotect_memory_range(0x100000, 0x1000), boot::efi_success);
  EXPECT_EQ(fw.count("SetMemorySpaceAttributes"), 0);
  EXPECT_EQ(fw.console_ascii(), "");
}

// The walk goes on from the end of the block it has just read. With length 0 that is the same
// address again, so without a stop it would loop forever.
TEST_F(ServicesTest, DxeWalkStopsOnADescriptorThatDoesNotAdvance) {
  boot::stub_state.dxe_services_table = fake::a(fw.dxe);
  boot::gcd_memory_descriptor empty{0x100000, 0, 0, 0, boot::gcd_system_memory, 0, 0, 0};
  fw.gcd_map.assign(1, empty);
  EXPECT_EQ(boot::unprotect_memory_range(0x100000, 0x1000), boot::efi_success);
  EXPECT_EQ(fw.count("GetMemorySpaceDescriptor"), 1);
}

// ---- Initial RAM disk ------------------------------------------------------------
TEST_F(ServicesTest, InitrdFromTheLoadFile2Provider) {
  fw.has_load_file2 = true;
  fw.initrd_data.assign(5000, 0x3c);
  boot::initrd_table* table = nullptr;
  // The two numbers are a preferred and a hard address limit for the pages.
  ASSERT_EQ(boot::obtain_initrd(fake::a(fw.loaded_image), 0x7fffffff, ~0ull, &table), boot::efi_success);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size, 5000u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(table->base), fw.initrd_data.data(), 5000), 0);
  EXPECT_EQ(boot::find_config_table(boot::initrd_media_guid), fake::a(table));
  // The first call only asks for the size, the second reads the data into the allocated pages.
  EXPECT_EQ(fw.count("LoadFile"), 2);
  EXPECT_EQ(fw.console_ascii(), "EFI stub: Loaded initrd from QUORM_EFI_INITRD_MEDIA_GUID device path\r\n");
}

// Pages are allocated for the size announced by the probe, while the table and the measurement use
// the size actually loaded. An announced size of 0 means there is no initial RAM disk, which is
// not an error.
TEST_F(ServicesTest, ProviderAnswers) {
  const std::string loaded =
      "EFI stub: Loaded initrd from QUORM_EFI_INITRD_MEDIA_GUID device path\r\n"
      "EFI stub: Measured initrd data into PCR 9\r\n";
  struct Case {
    const char* what;
    u64 announced;  // the size probe's answer
    size_t delivered;
    bool table;  // with the loaded size, measured as such
    std::string console;
  } cases[] = {
      {"as announced", 5000, 5000, true, loaded},
      {"less than announced: the loaded size is handed on", 10000, 5000, true, loaded},
      {"nothing to give: no initial RAM disk, and no pages asked for", 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    fw.attach();
    fw.calls.clear();
    fw.console_pieces.clear();
    fw.measured_events.clear();
    fw.config_tables.clear();
    fw.sync_config_tables();
    fw.has_load_file2 = true;
    fw.has_tcg2 = true;
    fw.initrd_data.assign(c.delivered, 0x3c);
    fw.load_file_announced = c.announced;
    boot::initrd_table* table = nullptr;
    ASSERT_EQ(boot::obtain_initrd(fake::a(fw.loaded_image), 0x7fffffff, ~0ull, &table), boot::efi_success) << c.what;
    EXPECT_EQ(fw.console_ascii(), c.console) << c.what;
    if (!c.table) {
      EXPECT_EQ(table, nullptr) << c.what;
      EXPECT_EQ(fw.count("AllocatePages"), 0) << c.what;
      EXPECT_EQ(fw.count("LoadFile"), 1) << c.what << ": only the size probe";
      EXPECT_EQ(fw.count("InstallConfigurationTable"), 0) << c.what;
      EXPECT_TRUE(fw.measured_events.empty()) << c.what;
      // Nothing was loaded in this row, so the checks on the table below do not apply.
      continue;
    }
    ASSERT_NE(table, nullptr) << c.what;
    EXPECT_EQ(table->size, c.delivered) << c.what;
    // Rounded up to whole pages: 10000 announced bytes need 3 pages, though the 5000 delivered
    // would fit in 2.
    EXPECT_EQ(fw.last("AllocatePages")->args[2], (c.announced + 4095) / 4096) << c.what;
    EXPECT_EQ(fw.last("AllocatePages")->args[3], ~0ull) << c.what << ": below the hard limit only";
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(table->base), fw.initrd_data.data(), c.delivered), 0) << c.what;
    ASSERT_EQ(fw.measured_events.size(), 1u) << c.what;
    EXPECT_EQ(fw.last("HashLogExtendEvent")->args[1], table->base) << c.what;
    // The measurement must cover the loaded bytes only, not the unused rest of the pages.
    EXPECT_EQ(fw.last("HashLogExtendEvent")->args[2], c.delivered) << c.what;
  }
}

TEST_F(ServicesTest, ProviderSizeWhosePageCountWrapsIsRefused) {
  // Rounding up adds 4095. The second value, 2^64 - 4095, is the smallest for which the sum wraps:
  // it becomes 0 and would ask for 0 pages. The first wraps to 4094, which is 0 pages as well.
  for (u64 announced : {~0ull, ~0ull - 4094}) {
    fw.attach();
    fw.calls.clear();
    fw.console_pieces.clear();
    fw.has_load_file2 = true;
    fw.initrd_data.assign(100, 1);
    fw.load_file_announced = announced;
    boot::initrd_table* table = nullptr;
    EXPECT_EQ(boot::obtain_initrd(fake::a(fw.loaded_image), 0x7fffffff, ~0ull, &table), boot::efi_out_of_resources)
        << announced;
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(fw.count("AllocatePages"), 0) << announced;
    EXPECT_EQ(fw.count("LoadFile"), 1) << "only the size probe";
    EXPECT_EQ(fw.console_ascii(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\r\n");
  }
}

// The option is looked at before the search for a provider, so even an existing one is not
// located.
TEST_F(ServicesTest, NoinitrdCallsNoProvider) {
  fw.has_load_file2 = true;
  boot::stub_state.stub_noinitrd = 1;
  boot::initrd_table* table = nullptr;
  EXPECT_EQ(boot::obtain_initrd(fake::a(fw.loaded_image), 0x7fffffff, ~0ull, &table), boot::efi_success);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(fw.count("LocateDevicePath"), 0);
}

// The loaded image argument is 0 here. Finding no initial RAM disk is still success, with a null
// table and nothing installed.
TEST_F(ServicesTest, NoProviderOnTheHandOverRoad) {
  boot::initrd_table* table = nullptr;
  EXPECT_EQ(boot::obtain_initrd(0, 0x7fffffff, ~0ull, &table), boot::efi_success);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(fw.count("InstallConfigurationTable"), 0);
}

// A size probe passes no buffer, so a provider with data has to answer that the buffer is too
// small. Plain success tells no size and is turned into a load error before any pages are
// allocated.
TEST_F(ServicesTest, ProviderAnsweringTheProbeWithSuccessFails) {
  fw.has_load_file2 = true;
  fw.scripted["LoadFile"] = {boot::efi_success};
  boot::initrd_table* table = nullptr;
  EXPECT_EQ(boot::obtain_initrd(fake::a(fw.loaded_image), 0x7fffffff, ~0ull, &table), boot::efi_load_error);
  EXPECT_EQ(fw.console_ascii(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
  EXPECT_TRUE(fw.pages.empty());
}

// A failure once the pages are allocated leaves none of them, nor the
// table's pool block, allocated.
TEST_F(ServicesTest, FailuresAfterTheLoadReleaseThePages) {
  const boot::efi_status device_error = boot::efi_error_bit | 7;
  struct Case {
    const char* what;
    // Applied to the reading call only; the size probe before it still succeeds, so the pages are
    // already allocated when the failure comes.
    boot::efi_status read_status;  // of the LoadFile call that reads
    std::map<std::string, std::deque<boot::efi_status>> scripted;
    boot::efi_status status;
  } cases[] = {
      {"the provider cannot read", device_error, {}, boot::efi_load_error},
      {"no pool for the table", boot::efi_success, {{"AllocatePool", {boot::efi_out_of_resources}}},
       boot::efi_out_of_resources},
      {"the table cannot be installed", boot::efi_success,
       {{"InstallConfigurationTable", {boot::efi_out_of_resources}}}, boot::efi_out_of_resources},
  };
  for (const auto& c : cases) {
    fw.attach();
    fw.calls.clear();
    fw.has_load_file2 = true;
    fw.initrd_data.assign(5000, 1);
    fw.load_file_data_status = c.read_status;
    // Replaces the whole script, so no status is left over from the row before.
    fw.scripted = c.scripted;
    boot::initrd_table* table = nullptr;
    // The provider's device error is reported as a load error, while the other two failures come
    // back with their own status.
    EXPECT_EQ(boot::obtain_initrd(fake::a(fw.loaded_image), 0x7fffffff, ~0ull, &table), c.status) << c.what;
    EXPECT_EQ(table, nullptr) << c.what;
    // Shows that the failure came after the allocation; otherwise the empty page list below would
    // prove nothing.
    ASSERT_EQ(fw.count("AllocatePages"), 1) << c.what;
    EXPECT_TRUE(fw.pages.empty()) << c.what;
    EXPECT_TRUE(fw.pool.empty()) << c.what;
  }
}

// ---- PE entry ------------------------------------------------------------------------
TEST_F(ServicesTest, WrongSystemTableSignatureExitsSilently) {
  // One changed bit is enough for the signature not to match.
  fw.system_table[0] ^= 1;
  EXPECT_THROW(boot::pe_entry_main(0x99, fake::a(fw.system_table)), std::runtime_error);
  ASSERT_EQ(fw.count("Exit"), 1);
  EXPECT_EQ(fw.last("Exit")->args[1], boot::efi_invalid_parameter);
  // The console is reached through the system table, which is not used once its signature is
  // wrong. The status passed to Exit is the only report.
  EXPECT_EQ(fw.console_ascii(), "");
  // Still 0, so the boot parameters were not filled in before the check.
  EXPECT_EQ(boot::stub_state.stub_boot_param_page.header.loader_id, 0);
}

// The system table is valid here, so the failure can be printed, and the firmware's own status is
// passed on to Exit.
TEST_F(ServicesTest, LoadedImageLookupFailure) {
  fw.scripted["HandleProtocol"] = {boot::efi_unsupported};
  EXPECT_THROW(boot::pe_entry_main(0x99, fake::a(fw.system_table)), std::runtime_error);
  EXPECT_EQ(fw.last("Exit")->args[1], boot::efi_unsupported);
  EXPECT_EQ(fw.console_ascii(), "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n");
}

}  // namespace
