// The ACPI root pointer search over simulated low memory, the EFI table
// lookups, and the SRAT scan.
#include "fixture.h"
#include "image/lib/ground_state.h"
#include "image/placement/efi_tables.h"
#include "image/placement/placement_state.h"

namespace placement_test {
namespace {

// Maps a simulated physical address to the host byte behind it. There is no range check, so
// callers must stay inside the memory the fixture provides.
u8* low(u64 address) { return host_low_memory + address; }

// Copies bytes instead of storing through a typed pointer because some fields are unaligned: the
// first XSDT entry, a u64, sits at 0x11024.
template <typename T>
void put(u64 address, T value) {
  std::memcpy(low(address), &value, sizeof value);
}

// A root pointer at address: revision 0 (20 bytes) or 2 (36 bytes), with
// correct checksums unless asked otherwise.
void put_rsdp(u64 address, u8 revision, u32 rsdt, u64 xsdt, bool good_short = true, bool good_long = true) {
  u8* p = low(address);
  std::memset(p, 0, 36);
  std::memcpy(p, "RSD PTR ", 8);
  p[15] = revision;
  std::memcpy(p + 16, &rsdt, 4);
  if (revision >= 2) {
    std::memcpy(p + 24, &xsdt, 8);
    const u32 length = 36;
    std::memcpy(p + 20, &length, 4);
  }
  // Byte 8 is still zero from the memset, so storing the negated sum there brings the first 20
  // bytes to 0 modulo 256. Adding 1 leaves the total at 1, which breaks the checksum.
  u8 sum = 0;
  for (int i = 0; i < 20; ++i) sum = static_cast<u8>(sum + p[i]);
  p[8] = static_cast<u8>(-sum + (good_short ? 0 : 1));
  // This has to follow the store to byte 8, since the 36-byte sum covers that byte too. A
  // deliberately wrong short checksum therefore still allows a correct extended one, and each can
  // be broken alone.
  if (revision >= 2) {
    sum = 0;
    for (int i = 0; i < 36; ++i) sum = static_cast<u8>(sum + p[i]);
    p[32] = static_cast<u8>(-sum + (good_long ? 0 : 1));
  }
}

class Acpi : public PlacementFixture {};

// Nothing is written at 0x12345, yet that address comes back, so a preset value is returned
// without looking for a signature there. The good pointer at 0xE0000 is the decoy a scan would
// have found.
TEST_F(Acpi, PresetRootPointerWins) {
  page->acpi_root_pointer_address = 0x12345;
  put_rsdp(0xE0000, 0, 0, 0);
  EXPECT_EQ(find_acpi_root_pointer(), 0x12345u);
}

TEST_F(Acpi, BiosAreaScan) {
  struct row {
    const char* name;
    u16 ebda_segment;
    u64 valid_at;         // a good pointer, 0 for none
    u64 bad_at;           // one with a broken checksum, 0 for none
    bool bad_long_only;
    u64 expected;
  };
  const row rows[] = {
      {"nothing anywhere", 0x9FC0, 0, 0, false, 0},
      {"in the EBDA", 0x9FC0, 0x9FC20, 0, false, 0x9FC20},
      {"EBDA segment 0x40 is not scanned", 0x40, 0x400, 0, false, 0},
      {"ROM area", 0x40, 0xF5A00, 0, false, 0xF5A00},
      {"last ROM position", 0, 0xFFFF0, 0, false, 0xFFFF0},
      {"short checksum wrong", 0, 0xE0010, 0xE0000, false, 0xE0010},
      {"extended checksum wrong", 0, 0xE0010, 0xE0000, true, 0xE0010},
      {"EBDA beyond its first KiB", 0x9000, 0x90400, 0, false, 0},
  };
  // Each row needs the fresh state from SetUp(): the last one expects 0 and would otherwise find
  // the pointer that the row before left at 0xE0010.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    // The word at 0x40E is the EBDA's real-mode segment, so its address is the value times 16:
    // 0x9FC0 gives 0x9FC00. For 0x9000 the first KiB ends at 0x90400, which makes the pointer in
    // the last row the first position outside it.
    put<u16>(0x40E, r.ebda_segment);
    // The extended checksum is wrong in both kinds of bad row; bad_long_only decides whether the
    // short one is good. With it set, only a check over all 36 bytes can reject the pointer.
    if (r.bad_at) put_rsdp(r.bad_at, 2, 0x1000, 0x2000, !r.bad_long_only ? false : true, false);
    // Beside a bad pointer the good one also has revision 2, so it must pass both checksums to be
    // chosen.
    if (r.valid_at) put_rsdp(r.valid_at, r.bad_at ? 2 : 0, 0x1000, 0x2000);
    EXPECT_EQ(find_acpi_root_pointer(), r.expected);
  }
}

TEST_F(Acpi, EbdaComesBeforeTheRomArea) {
  put<u16>(0x40E, 0x9FC0);
  put_rsdp(0xE0000, 0, 0, 0);
  // 0x9FFF0 is the last 16-byte step in the KiB at 0x9FC00. The 20-byte structure runs on to
  // 0xA0004, so it is the start that has to lie inside the area, not the end.
  put_rsdp(0x9FFF0, 0, 0, 0);
  EXPECT_EQ(find_acpi_root_pointer(), 0x9FFF0u);
}

// ---- EFI tables.

constexpr efi_guid_t acpi20 = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr efi_guid_t acpi10 = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3c, 0xc1, 0x4d}};
// Matches neither ACPI GUID; it fills list entries that a lookup has to step over.
constexpr efi_guid_t other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

class EfiTables : public PlacementFixture {
 protected:
  // A 64-bit system table at 0x80000 whose configuration tables (24-byte
  // entries) are at 0x81000.
  void efi64(std::vector<std::pair<efi_guid_t, u64>> entries) {
    std::memcpy(page->firmware_info.fw_signature, "EL64", 4);
    page->firmware_info.fw_system_table_low = 0x80000;
    // The upper half of the 64-bit entry count is filled with ones, so code that used more than
    // the low 32 bits would see a huge count.
    put<u64>(0x80000 + 0x68, 0xffffffff00000000ull | entries.size());
    put<u64>(0x80000 + 0x70, 0x81000);
    for (size_t i = 0; i < entries.size(); ++i) {
      put(0x81000 + 24 * i, entries[i].first);
      put<u64>(0x81000 + 24 * i + 16, entries[i].second);
    }
  }
  // The 32-bit counterpart: count and list pointer are 4 bytes each at 0x40 and 0x44, and an entry
  // is a 16-byte GUID plus a 4-byte address, 20 bytes in all.
  void efi32(std::vector<std::pair<efi_guid_t, u32>> entries) {
    std::memcpy(page->firmware_info.fw_signature, "EL32", 4);
    page->firmware_info.fw_system_table_low = 0x80000;
    put<u32>(0x80000 + 0x40, static_cast<u32>(entries.size()));
    put<u32>(0x80000 + 0x44, 0x82000);
    for (size_t i = 0; i < entries.size(); ++i) {
      put(0x82000 + 20 * i, entries[i].first);
      put<u32>(0x82000 + 20 * i + 16, entries[i].second);
    }
  }
};

TEST_F(EfiTables, KindAndSystemTableAddress) {
  std::memcpy(page->firmware_info.fw_signature, "EL64", 4);
  page->firmware_info.fw_system_table_low = 0x7F000000;
  // The high half supplies bits 32 and up, so 0x1 and 0x7F000000 combine to 0x17F000000.
  page->firmware_info.fw_system_table_high = 0x1;
  EXPECT_EQ(efi_firmware_kind(page.get()), firmware_kind_efi64);
  EXPECT_EQ(efi_system_table_address(page.get()), 0x17F000000u);
  std::memcpy(page->firmware_info.fw_signature, "EL32", 4);
  EXPECT_EQ(efi_firmware_kind(page.get()), firmware_kind_efi32);
  std::memcpy(page->firmware_info.fw_signature, "EL16", 4);
  EXPECT_EQ(efi_firmware_kind(page.get()), firmware_kind_none);
  u64 tables = 0;
  u32 count = 0;
  // Without a known EFI signature the location call fails with -22, the value of -EINVAL on Linux,
  // while the GUID lookup reports the same condition as address 0.
  EXPECT_EQ(efi_config_table_location(page.get(), &tables, &count), -22);
  EXPECT_EQ(efi_lookup_table_by_guid(page.get(), 0x81000, 4, acpi20), 0u);
}

TEST_F(EfiTables, ThirtyTwoBitTablesStepByTwentyBytes) {
  std::vector<std::pair<efi_guid_t, u32>> entries(12, {other, 0x1111});
  // Entry 7 starts at 0x82000 + 7 * 20 = 0x8208C. A 24-byte step would look at 0x820A8 instead and
  // miss it.
  entries[7] = {acpi10, 0x7E5000};
  efi32(entries);
  // Only the reported location changes here. The lookups below are handed 0x82000 directly, where
  // efi32() put the entries.
  put<u32>(0x80000 + 0x44, 0x7E000000);
  u64 tables = 0;
  u32 count = 0;
  EXPECT_EQ(efi_config_table_location(page.get(), &tables, &count), 0);
  EXPECT_EQ(tables, 0x7E000000u);
  EXPECT_EQ(count, 12u);
  EXPECT_EQ(efi_lookup_table_by_guid(page.get(), 0x82000, 12, acpi10), 0x7E5000u);
  // A count of 7 covers entries 0 to 6, so the match at index 7 is just out of reach. With a count
  // of 0 even the matching entry 0 is not examined.
  EXPECT_EQ(efi_lookup_table_by_guid(page.get(), 0x82000, 7, acpi10), 0u);
  EXPECT_EQ(efi_lookup_table_by_guid(page.get(), 0x82000, 0, other), 0u);
}

TEST_F(EfiTables, FirmwareTablesRecordMovesTheList) {
  efi64({{other, 1}});
  // Packed so that the body directly follows the record head, with no padding between them.
  struct [[gnu::packed]] {
    record_header head;
    firmware_tables_body body;
  } first{}, second{};
  first.head.record_type = record_firmware_tables;
  first.head.body_length = sizeof(firmware_tables_body);
  first.body.config_table_address = 0x7D000000;
  // Copied before next_record is set, so the second record keeps a zero link and ends the chain.
  // Copying afterwards would make it point to itself.
  second = first;
  second.body.config_table_address = 0x7C000000;
  first.head.next_record = reinterpret_cast<uintptr_t>(&second);
  page->header.setup_record_head = reinterpret_cast<uintptr_t>(&first);
  u64 tables = 0;
  u32 count = 0;
  EXPECT_EQ(efi_config_table_location(page.get(), &tables, &count), 0);
  EXPECT_EQ(tables, 0x7D000000u);
  EXPECT_EQ(count, 1u);  // the low half of the 64-bit count
  // A first record holding 0 sends the lookup back to the system table.
  first.body.config_table_address = 0;
  // The result is the system table's 0x81000 and not the second record's 0x7C000000: the search
  // stops at the first record of this type even when it holds 0.
  EXPECT_EQ(efi_config_table_location(page.get(), &tables, &count), 0);
  EXPECT_EQ(tables, 0x81000u);
}

TEST_F(EfiTables, MissingPointersAreErrors) {
  efi64({});
  u64 tables = 0;
  u32 count = 0;
  // The firmware description is complete at this point, so the null output pointer alone causes
  // the error.
  EXPECT_EQ(efi_config_table_location(page.get(), &tables, nullptr), -22);
  EXPECT_EQ(efi_config_table_location(page.get(), nullptr, &count), -22);
  page->firmware_info.fw_system_table_low = 0;
  EXPECT_EQ(efi_config_table_location(page.get(), &tables, &count), -22);
}

TEST_F(EfiTables, RootPointerFromTheFirmware) {
  // The ACPI 2.0 entry wins although the 1.0 entry comes earlier in the list. No root pointer is
  // written at either address, so the table's value is returned as it stands.
  efi64({{other, 5}, {acpi10, 0xE1000}, {acpi20, 0xE2000}});
  EXPECT_EQ(find_acpi_root_pointer(), 0xE2000u);
  SetUp();
  efi64({{other, 5}, {acpi10, 0xE1000}});
  EXPECT_EQ(find_acpi_root_pointer(), 0xE1000u);
  // Neither table: the BIOS areas are scanned after all.
  SetUp();
  efi64({{other, 5}});
  put_rsdp(0xF0000, 0, 0, 0);
  EXPECT_EQ(find_acpi_root_pointer(), 0xF0000u);
}

// Once the signature announces EFI, a missing system table or configuration table list stops the
// boot with its own message; there is no fall back to the BIOS scan as there is when the list
// merely lacks an ACPI entry.
TEST_F(EfiTables, BrokenFirmwareDescriptionHalts) {
  efi64({});
  page->firmware_info.fw_system_table_low = 0;
  EXPECT_EQ(halt_message_of([] { find_acpi_root_pointer(); }), msg_efi_no_system_table);
  SetUp();
  efi64({});
  put<u64>(0x80000 + 0x70, 0);
  EXPECT_EQ(halt_message_of([] { find_acpi_root_pointer(); }), msg_efi_no_config_table);
}

// ---- SRAT.

class Srat : public PlacementFixture {
 protected:
  // The defaults describe a memory affinity subtable, type 1 and 40 bytes long, so most tests give
  // only base, length and flags. Bit 1 of flags marks hot-pluggable memory.
  struct affinity {
    u64 base, length;
    u32 flags;
    u8 type = 1;
    u8 struct_length = 40;
  };

  // RSDP at 0xE0000 (revision 2), RSDT at 0x10000 and XSDT at 0x11000
  // listing a dummy table and the SRAT at 0x20000.
  void build(const std::vector<affinity>& entries, u8 revision = 2) {
    put_rsdp(0xE0000, revision, 0x10000, 0x11000);
    page->acpi_root_pointer_address = 0xE0000;
    std::memcpy(low(0x12000), "APIC", 4);
    put<u32>(0x12000 + 4, 44);
    std::memcpy(low(0x10000), "RSDT", 4);
    // A 36-byte header and two 4-byte entries.
    put<u32>(0x10000 + 4, 36 + 8);
    put<u32>(0x10000 + 36, 0x12000);
    put<u32>(0x10000 + 40, 0x20000);
    std::memcpy(low(0x11000), "XSDT", 4);
    put<u32>(0x11000 + 4, 36 + 24);
    // The XSDT has three 8-byte entries, and the first is empty: the scan must pass over it to
    // reach the SRAT in the last one.
    put<u64>(0x11000 + 36, 0);
    put<u64>(0x11000 + 44, 0x12000);
    put<u64>(0x11000 + 52, 0x20000);
    std::memcpy(low(0x20000), "SRAT", 4);
    // Subtables start after the 36-byte table header and 12 reserved bytes.
    u64 p = 0x20000 + 48;
    for (const affinity& a : entries) {
      low(p)[0] = a.type;
      low(p)[1] = a.struct_length;
      // The flags field ends at offset 32, so a shorter subtable has no room for these fields and
      // writing them would spill into the next one.
      if (a.struct_length >= 32) {
        put<u64>(p + 8, a.base);
        put<u64>(p + 16, a.length);
        put<u32>(p + 28, a.flags);
      }
      // A subtable that claims length 0 still takes up 40 bytes here, so the entries after it do
      // not overwrite it.
      p += a.struct_length ? a.struct_length : 40;
    }
    // The length is known only after the last subtable: one default entry gives 48 + 40 = 88.
    put<u32>(0x20000 + 4, static_cast<u32>(p - 0x20000));
  }
};

TEST_F(Srat, HotPluggableAndEmptyRangesAreLeftOut) {
  // Of the three, the second has the hot-plug bit set (flags 3) and the third has length 0, which
  // leaves only the range at 4 GiB.
  build({{4 * GiB, 2 * GiB, 1}, {8 * GiB, 1 * GiB, 3}, {10 * GiB, 0, 1}});
  ASSERT_EQ(acpi_count_immovable_ranges(), 1);
  EXPECT_EQ(placement_state.immovable_ranges[0].start, 4 * GiB);
  EXPECT_EQ(placement_state.immovable_ranges[0].size, 2 * GiB);
}

TEST_F(Srat, OtherSubtablesAreSkipped) {
  // The scan has to advance by each subtable's own length: these start at offsets 48, 64, 104 and
  // 128. The last range has flags 0 and is counted just like one with flags 1.
  build({{0, 0, 0, 0, 16}, {1 * GiB, 1 * GiB, 1}, {0, 0, 0, 2, 24}, {3 * GiB, 1 * GiB, 0}});
  ASSERT_EQ(acpi_count_immovable_ranges(), 2);
  EXPECT_EQ(placement_state.immovable_ranges[1].start, 3 * GiB);
}

TEST_F(Srat, TooManyRangesMeanNoRestriction) {
  // All entries are identical, and the 127 case below shows that duplicates are counted one by
  // one, not merged. At 128 the result is 0 rather than a shortened list.
  std::vector<affinity> many(128, {4 * GiB, 1 * MiB, 1});
  build(many);
  EXPECT_EQ(acpi_count_immovable_ranges(), 0);
  many.pop_back();
  build(many);
  EXPECT_EQ(acpi_count_immovable_ranges(), 127);
}

TEST_F(Srat, ZeroLengthSubtableDiscardsEverything) {
  // A length of 0 gives the scan no way to move on. The valid range already seen before it is
  // dropped as well, so the result is 0 and not 1.
  build({{4 * GiB, 2 * GiB, 1}, {0, 0, 0, 3, 0}, {8 * GiB, 1 * GiB, 1}});
  EXPECT_EQ(acpi_count_immovable_ranges(), 0);
}

TEST_F(Srat, OptionsAndRootTables) {
  build({{4 * GiB, 2 * GiB, 1}});
  set_cmdline("acpi=off");
  EXPECT_EQ(acpi_count_immovable_ranges(), 0);
  // The option's whole value must match; a longer word that begins with "off" does not disable the
  // scan.
  set_cmdline("acpi=offline");
  EXPECT_EQ(acpi_count_immovable_ranges(), 1);
  // The RSDT route.
  set_cmdline("acpi=rsdt");
  EXPECT_EQ(acpi_count_immovable_ranges(), 1);
  std::memcpy(low(0x10000), "XXXX", 4);
  put<u32>(0x10000 + 40, 0);  // the RSDT no longer lists the SRAT
  EXPECT_EQ(acpi_count_immovable_ranges(), 0);
  set_cmdline("quiet");
  EXPECT_EQ(acpi_count_immovable_ranges(), 1);  // the XSDT still does
  // Revision 0: only the RSDT counts.
  build({{4 * GiB, 2 * GiB, 1}}, 0);
  put<u32>(0x10000 + 40, 0);
  EXPECT_EQ(acpi_count_immovable_ranges(), 0);
}

TEST_F(Srat, RootPointerFromTheCommandLine) {
  build({{4 * GiB, 2 * GiB, 1}});
  page->acpi_root_pointer_address = 0;
  // A good root pointer still lies at 0xE0000 in the ROM area, so this scan relies on the page's
  // field and does not search the BIOS areas itself.
  EXPECT_EQ(acpi_count_immovable_ranges(), 0);
  set_cmdline("acpi_rsdp=0xE0000");
  EXPECT_EQ(acpi_count_immovable_ranges(), 1);
  // The value is read as hexadecimal with or without the 0x prefix, but trailing characters that
  // are not digits spoil it.
  set_cmdline("acpi_rsdp=E0000");
  EXPECT_EQ(acpi_count_immovable_ranges(), 1);
  set_cmdline("acpi_rsdp=0xE0000z");
  EXPECT_EQ(acpi_count_immovable_ranges(), 0);
}

// Pointers that lead nowhere the image can read, or to no root pointer: the
// scan goes on without the SRAT.  The host reads every address beyond its
// simulated memory as its own, so a pointer that is followed crashes here.
TEST_F(Srat, PointersThatCannotBeFollowedMeanNoSrat) {
  constexpr u64 non_canonical = 0x8000000000000000ull;
  constexpr u64 upper_half = 0xffff800000000000ull;
  constexpr u64 beyond_36_bits = 0x7ffffffff000ull;
  struct row {
    const char* name;
    const char* cmdline;
    // A plain function pointer accepts only lambdas without captures, which is why one row reaches
    // the page through ground_state and not through the fixture's member.
    void (*damage)();  // applied to the tables build() made
    int expected;
  };
  // The rows count on a physical width of 36 bits. For example, 0xFFFFFFFE0 is 32 bytes below
  // 2^36, so a 36-byte root pointer there ends 4 bytes too far. Where the XSDT address is unusable
  // the RSDT still lists the SRAT, yet the result is 0: it is used only when acpi=rsdt asks for
  // it.
  const row rows[] = {
      {"good tables", "", [] {}, 1},
      {"acpi_rsdp non-canonical", "acpi_rsdp=8000000000000000", [] {}, 0},
      {"acpi_rsdp in the upper half", "acpi_rsdp=ffff800000000000", [] {}, 0},
      {"acpi_rsdp beyond the physical width", "acpi_rsdp=7ffffffff000", [] {}, 0},
      {"acpi_rsdp whose 36 bytes cross 2^36", "acpi_rsdp=fffffffe0", [] {}, 0},
      // The page's pointer is good, but the one asked for wins, and it is
      // not a root pointer.
      {"acpi_rsdp without a signature", "acpi_rsdp=0xF0000", [] {}, 0},
      {"acpi_rsdp with a broken checksum", "acpi_rsdp=0xF0000",
       [] { put_rsdp(0xF0000, 2, 0x10000, 0x11000, false); }, 0},
      {"acpi_rsdp with a broken extended checksum", "acpi_rsdp=0xF0000",
       [] { put_rsdp(0xF0000, 2, 0x10000, 0x11000, true, false); }, 0},
      {"acpi_rsdp to a good root pointer", "acpi_rsdp=0xF0000", [] { put_rsdp(0xF0000, 2, 0x10000, 0x11000); }, 1},
      {"loader's root pointer non-canonical", "",
       [] { ground_state.current_boot_param_page->acpi_root_pointer_address = non_canonical; }, 0},
      {"XSDT non-canonical", "", [] { put_rsdp(0xE0000, 2, 0x10000, non_canonical); }, 0},
      {"XSDT in the upper half", "", [] { put_rsdp(0xE0000, 2, 0x10000, upper_half); }, 0},
      {"XSDT non-canonical, the RSDT asked for", "acpi=rsdt", [] { put_rsdp(0xE0000, 2, 0x10000, non_canonical); }, 1},
      // Entries that cannot be read are passed over like empty ones.
      {"XSDT entries non-canonical and beyond the width", "",
       [] {
         put<u64>(0x11000 + 36, non_canonical);
         put<u64>(0x11000 + 44, beyond_36_bits);
       },
       1},
      {"XSDT header crossing the physical width", "", [] { put_rsdp(0xE0000, 2, 0x10000, 0xFFFFFFFF0ull); }, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    build({{4 * GiB, 2 * GiB, 1}});
    set_cmdline(r.cmdline);
    // Runs after build(), which would otherwise write the good tables over the damage.
    r.damage();
    EXPECT_EQ(acpi_count_immovable_ranges(), r.expected);
  }
}

// The physical width comes from CPUID when the processor reports it.
TEST_F(Srat, ThePhysicalWidthIsTheProcessors) {
  build({{4 * GiB, 2 * GiB, 1}});
  // Leaf 0x80000000 reports the highest extended leaf, which tells the code that 0x80000008 can be
  // queried. The low byte of that leaf's EAX is the physical width: 0x24 is 36.
  host_cpu.cpuid[{0x80000000, 0}] = {0x80000008, 0, 0, 0};
  host_cpu.cpuid[{0x80000008, 0}] = {0x3024, 0, 0, 0};  // 36 physical bits, 48 virtual
  // Exactly 2^36, the first address outside a 36-bit width.
  set_cmdline("acpi_rsdp=1000000000");
  EXPECT_EQ(acpi_count_immovable_ranges(), 0);
  host_cpu.cpuid[{0x80000008, 0}] = {0x3020, 0, 0, 0};  // 32 physical bits
  // With 32 bits, 0xFFFFFFE0 + 36 passes 2^32 by 4 bytes. It would fit in 36 bits, so the width
  // must be read again and not kept from the call above.
  set_cmdline("acpi_rsdp=ffffffe0");
  EXPECT_EQ(acpi_count_immovable_ranges(), 0);
  set_cmdline("acpi_rsdp=E0000");
  EXPECT_EQ(acpi_count_immovable_ranges(), 1);
}

TEST_F(Srat, ShortRootTablesGiveNothing) {
  build({{4 * GiB, 2 * GiB, 1}});
  // One byte less than a header and one entry need: 36 + 8 = 44 for the XSDT and 36 + 4 = 40 for
  // the RSDT.
  put<u32>(0x11000 + 4, 43);
  put<u32>(0x10000 + 4, 39);
  EXPECT_EQ(acpi_count_immovable_ranges(), 0);
}

TEST_F(Srat, ImmovableRangesSteerThePlacement) {
  build({{4 * GiB, 2 * GiB, 1}});
  add_memory(1 * GiB, 7 * GiB);
  give_rdrand({1});
  u64 output = 16 * MiB, virt = kernel_link_base;
  // The test never calls the SRAT scan itself; immovable_count being 1 shows that the placement
  // ran it. The starting output of 16 MiB lies below the allowed range, so the final bounds fail
  // unless a new address was picked.
  kaslr_pick_addresses(output, 0, &output, 64 * MiB, &virt);
  EXPECT_EQ(placement_state.immovable_count, 1);
  ASSERT_EQ(placement_state.slot_run_count, 1u);
  EXPECT_EQ(placement_state.slot_runs[0].start, 4 * GiB);
  // Starts are 2 MiB apart and the 64 MiB image must fit in the 2 GiB range: (2048 - 64) / 2 + 1 =
  // 993.
  EXPECT_EQ(placement_state.slot_runs[0].count, 993u);
  EXPECT_GE(output, 4 * GiB);
  EXPECT_LT(output, 6 * GiB);
}

}  // namespace
}  // namespace placement_test
