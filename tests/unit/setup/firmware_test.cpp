// Memory map and sizes, keyboard, SpeedStep and disk probing against a
// scripted BIOS.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/unit/setup/bios_standin.h"

namespace boot::test {
namespace {

constexpr u32 smap = 0x534D4150;

// A range as SeaBIOS reports the first ones on a 512 MiB machine.
const address_range_descriptor seabios_map[] = {
    {0x0, 0x9fc00, 1},       {0x9fc00, 0x400, 2},        {0xf0000, 0x10000, 2},
    {0x100000, 0x1fee0000, 1}, {0x1ffe0000, 0x20000, 2}, {0xfffc0000, 0x40000, 2},
};

class SetupFirmware : public ::testing::Test {
 protected:
  void SetUp() override { reset_setup_state(m); }

  // An E820 BIOS over `ranges`; the call numbered bad_signature_call (from
  // 0) answers without the signature, a call past the end sets carry.
  void e820_bios(std::vector<address_range_descriptor> ranges, int bad_signature_call = -1,
                 bool last_returns_zero = true) {
    auto calls = std::make_shared<int>(0);
    m.bios = [this, ranges, bad_signature_call, last_returns_zero, calls](u8 n, const rm_register_block& in,
                                                                          rm_register_block& out) {
      if (n != 0x15 || in.eax != 0xE820) return;
      const int call = (*calls)++;
      EXPECT_EQ(in.edx, smap);
      EXPECT_EQ(in.ecx, 20u);
      if (in.ebx >= ranges.size()) return;  // carry stays set
      std::memcpy(m.resolve(static_cast<u16>(in.edi)), &ranges[in.ebx], 20);
      out.eflags &= ~eflags_carry;
      out.eax = call == bad_signature_call ? 0 : smap;
      out.ebx = in.ebx + 1 == ranges.size() && last_returns_zero ? 0 : in.ebx + 1;
    };
  }
  machine_standin m;
};

TEST_F(SetupFirmware, E820RangesAreCopiedUntilTheContinuationEnds) {
  e820_bios({std::begin(seabios_map), std::end(seabios_map)});
  memory_size_probe();
  ASSERT_EQ(rm_boot_page.memory_table_count, 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(rm_boot_page.memory_table[i].base, seabios_map[i].base) << i;
    EXPECT_EQ(rm_boot_page.memory_table[i].length, seabios_map[i].length) << i;
    EXPECT_EQ(rm_boot_page.memory_table[i].type, seabios_map[i].type) << i;
  }
  EXPECT_EQ(m.count_calls(0x15, 0xE820), 6u);
}

TEST_F(SetupFirmware, E820CarryKeepsWhatCameBefore) {
  e820_bios({std::begin(seabios_map), std::begin(seabios_map) + 3}, -1, false);
  memory_size_probe();
  EXPECT_EQ(rm_boot_page.memory_table_count, 3);
}

TEST_F(SetupFirmware, E820WithoutSignatureDropsEveryRange) {
  e820_bios({std::begin(seabios_map), std::end(seabios_map)}, 2);
  memory_size_probe();
  EXPECT_EQ(rm_boot_page.memory_table_count, 0);
}

TEST_F(SetupFirmware, E820StopsAtTheTablesCapacity) {
  std::vector<address_range_descriptor> many;
  for (u64 i = 0; i < 200; ++i) many.push_back({i * 0x1000, 0x1000, 1});
  e820_bios(many);
  memory_size_probe();
  EXPECT_EQ(rm_boot_page.memory_table_count, 128);
  EXPECT_EQ(rm_boot_page.memory_table[127].base, 127u * 0x1000);
  EXPECT_EQ(m.count_calls(0x15, 0xE820), 128u) << "no call beyond the 128th range";
}

TEST_F(SetupFirmware, E820UnsupportedLeavesAnEmptyTable) {
  memory_size_probe();
  EXPECT_EQ(rm_boot_page.memory_table_count, 0);
  EXPECT_EQ(m.count_calls(0x15, 0xE820), 1u);
}

struct e801_case {
  bool carry;
  u32 ax, bx, cx, dx;
  u32 expected;
};

TEST_F(SetupFirmware, E801AndOldSize) {
  const e801_case cases[] = {
      {false, 0x3C00, 0x100, 0, 0, 0x7C00},  {false, 0x3C00, 0, 0x1000, 0, 0x1000},
      {false, 0x1000, 0, 0, 0, 0x1000},      {false, 0x3C01, 5, 0, 0, 0},
      {true, 0x3C00, 0x100, 0, 0, 0},
  };
  for (const auto& c : cases) {
    reset_setup_state(m);
    m.calls.clear();
    m.bios = [&c](u8 n, const rm_register_block& in, rm_register_block& out) {
      if (n == 0x15 && in.eax == 0xE801) {
        if (!c.carry) out.eflags &= ~eflags_carry;
        out.eax = c.ax;
        out.ebx = c.bx;
        out.ecx = c.cx;
        out.edx = c.dx;
      } else if (n == 0x15 && reg_high(in.eax) == 0x88) {
        out.eax = 0xFC00;  // carry left set: stored anyway
      }
    };
    memory_size_probe();
    EXPECT_EQ(rm_boot_page.e801_memory_kib, c.expected) << std::hex << c.ax << " " << c.bx << " " << c.cx;
    EXPECT_EQ(rm_boot_page.display.extended_memory_kib, 0xFC00);
  }
}

TEST_F(SetupFirmware, KeyboardAndSpeedStep) {
  m.bios = [](u8 n, const rm_register_block& in, rm_register_block& out) {
    if (n == 0x16 && in.eax == 0x0200) out.eax = 0x0212;
    if (n == 0x15 && in.eax == 0xE980) {
      EXPECT_EQ(in.edx, 0x47534943u);
      out.eax = 1;
      out.ebx = 2;
      out.ecx = 3;
      out.edx = 4;
    }
  };
  keyboard_setup();
  EXPECT_EQ(rm_boot_page.keyboard_shift_flags, 0x12);
  EXPECT_EQ(m.count_calls(0x16, 0x0305), 1u);
  rm_cpu_record.level = 5;
  speedstep_query();
  EXPECT_EQ(rm_boot_page.speedstep.speedstep_eax, 0u) << "no query below level 6";
  rm_cpu_record.level = 64;
  speedstep_query();
  EXPECT_EQ(rm_boot_page.speedstep.speedstep_eax, 1u);
  EXPECT_EQ(rm_boot_page.speedstep.speedstep_edx, 4u);
}

// Disks: drives 0x80..0x80+extended-1 have extensions; every drive in
// `marked` has a boot sector with the 0xAA55 mark.
class SetupDisks : public SetupFirmware {
 protected:
  void disks(u32 extended, std::vector<u8> readable, std::vector<u8> marked) {
    m.bios = [=, this](u8 n, const rm_register_block& in, rm_register_block& out) {
      if (n != 0x13) return;
      const u8 drive = reg_low(in.edx);
      const u8 ah = reg_high(in.eax);
      if (ah == 0x41 && drive < 0x80 + extended) {
        out.eflags &= ~eflags_carry;
        out.ebx = 0xAA55;
        out.eax = 0x3000;
        out.ecx = 0x7;
      } else if (ah == 0x48) {
        u8* buffer = m.resolve(static_cast<u16>(in.esi));
        u16 size;
        std::memcpy(&size, buffer, 2);
        EXPECT_EQ(size, 74);
        buffer[2] = drive;  // something of its own
      } else if (ah == 0x08 && drive < 0x80 + extended) {
        out.eflags &= ~eflags_carry;
        out.ecx = 0xFF << 8 | 0xFF;  // cylinder 0x3FF, 63 sectors
        out.edx = 0x0F << 8;
      } else if (in.eax == 0x0201) {
        if (std::find(readable.begin(), readable.end(), drive) == readable.end()) return;
        u8* sector = m.resolve(static_cast<u16>(in.ebx));
        const u32 signature = 0x11110000u | drive;
        std::memcpy(sector + 0x1B8, &signature, 4);
        if (std::find(marked.begin(), marked.end(), drive) != marked.end()) {
          sector[0x1FE] = 0x55;
          sector[0x1FF] = 0xAA;
        }
        out.eflags &= ~eflags_carry;
      }
    };
    rm_setup_end = 0x5800;
    rm_boot_page.header.header_flags = heap_usable;
    rm_boot_page.header.heap_limit_offset = 0xFE00;
  }
  void line(const char* text) {
    m.put_string(0x20000, text);
    rm_boot_page.header.cmdline_addr_low = 0x20000;
  }
};

TEST_F(SetupDisks, SixRecordsOfSevenAndSignaturesOfAllDrives) {
  disks(7, {0x80, 0x81, 0x82}, {0x80, 0x81});
  line("root=/dev/sda");
  disk_extension_probe();
  EXPECT_EQ(rm_boot_page.edd_record_count, 6);
  const edd_drive_record& r = rm_boot_page.edd_records[5];
  EXPECT_EQ(r.drive_number, 0x85);
  EXPECT_EQ(r.extension_version, 0x30);
  EXPECT_EQ(r.api_subset_bitmap, 7);
  EXPECT_EQ(r.chs_max_cylinder, 0x3FF);
  EXPECT_EQ(r.chs_max_head, 0x0F);
  EXPECT_EQ(r.chs_sectors, 63);
  EXPECT_EQ(r.drive_parameters[0], 74);
  EXPECT_EQ(r.drive_parameters[2], 0x85);
  EXPECT_EQ(rm_boot_page.disk_signature_count, 2);
  EXPECT_EQ(rm_boot_page.disk_signatures[2], 0x11110082u) << "stored though the sector is not marked";
  EXPECT_EQ(m.count_calls(0x13, 0x0201), 16u);
  EXPECT_EQ(m.screen, "Probing EDD (edd=off to disable)... ok\r\n");
}

TEST_F(SetupDisks, EddOffTouchesNoDisk) {
  disks(2, {0x80}, {0x80});
  line("edd=off");
  disk_extension_probe();
  EXPECT_TRUE(m.calls.empty());
  EXPECT_EQ(m.screen, "");
}

TEST_F(SetupDisks, SkipmbrReadsNoSectorsEvenWhenCut) {
  for (const char* text : {"edd=skipmbr", "edd=skip", "edd=skipmbrs"}) {
    reset_setup_state(m);
    disks(2, {0x80}, {0x80});
    line(text);
    disk_extension_probe();
    EXPECT_EQ(rm_boot_page.edd_record_count, 2) << text;
    EXPECT_EQ(m.count_calls(0x13, 0x0201), 0u) << text;
  }
}

TEST_F(SetupDisks, QuietProbesWithoutAMessage) {
  disks(1, {0x80}, {0x80});
  line("quiet");
  disk_extension_probe();
  EXPECT_EQ(rm_boot_page.edd_record_count, 1);
  EXPECT_EQ(rm_boot_page.disk_signature_count, 1);
  EXPECT_EQ(m.screen, "");
}

TEST_F(SetupDisks, NoHeapNoSignatures) {
  disks(1, {0x80}, {0x80});
  rm_boot_page.header.header_flags = 0;
  line("");
  disk_extension_probe();
  EXPECT_EQ(rm_boot_page.edd_record_count, 1);
  EXPECT_EQ(m.count_calls(0x13, 0x0201), 0u);
}

TEST_F(SetupDisks, SectorBufferMustEndWithinTheHeap) {
  disks(1, {0x80}, {0x80});
  rm_boot_page.header.heap_limit_offset = 0x5800 + 0x100;  // setup end is 0x5800, sector-aligned
  line("");
  disk_extension_probe();
  EXPECT_EQ(m.count_calls(0x13, 0x0201), 0u);
  rm_boot_page.header.heap_limit_offset = 0x5800 + 0x200;
  rm_boot_page.edd_record_count = 0;
  disk_extension_probe();
  EXPECT_EQ(m.count_calls(0x13, 0x0201), 16u);
}

// The protected-mode part's work area against the memory map: the loaded
// header's output rule (the part's address rounded up to its alignment, at
// least 16 MiB) and work area size, and the usable ranges of the table.
struct work_area_case {
  const char* name;
  std::vector<address_range_descriptor> map;
  u32 pm_entry;        // where the loader put the protected-mode part
  u32 work_area_size;
  int needed_mib;      // 0: the boot goes on; else the figure in the message
  // What E801 and AH=88h reported, for a BIOS whose E820 gave no map.
  u32 e801_kib = 0;
  u16 extended_kib = 0;
};

class WorkAreaCheck : public ::testing::TestWithParam<work_area_case> {};

// The memory table and the loaded header's fields that the check reads.
void load_work_area(const std::vector<address_range_descriptor>& map, u32 pm_entry, u32 work_area_size) {
  ASSERT_LE(map.size(), memory_table_capacity);
  for (size_t i = 0; i < map.size(); ++i) rm_boot_page.memory_table[i] = map[i];
  rm_boot_page.memory_table_count = static_cast<u8>(map.size());
  rm_boot_page.header.pm_entry_address = pm_entry;
  rm_boot_page.header.load_alignment = 0x200000;
  rm_boot_page.header.work_area_size = work_area_size;
}

TEST_P(WorkAreaCheck, RefusesOnlyWhenTheWorkAreaIsNotRam) {
  const auto& c = GetParam();
  machine_standin m;
  reset_setup_state(m);
  load_work_area(c.map, c.pm_entry, c.work_area_size);
  rm_boot_page.e801_memory_kib = c.e801_kib;
  rm_boot_page.display.extended_memory_kib = c.extended_kib;
  if (c.needed_mib == 0) {
    EXPECT_NO_THROW(work_area_check()) << c.name;
    EXPECT_EQ(m.screen, "") << c.name;
    return;
  }
  EXPECT_THROW(work_area_check(), std::runtime_error) << c.name;
  EXPECT_EQ(m.screen, "Not enough memory: the kernel needs RAM up to " + std::to_string(c.needed_mib) + " MiB.\r\n")
      << c.name;
}

// SeaBIOS's map on a machine of `mib` MiB: low memory, the ROM area, RAM
// from 1 MiB to 128 KiB below the top, the flash at the top of 4 GiB.
std::vector<address_range_descriptor> seabios_map_of(u32 mib) {
  const u64 top = u64(mib) << 20;
  return {{0x0, 0x9fc00, 1},           {0x9fc00, 0x400, 2},  {0xf0000, 0x10000, 2},
          {0x100000, top - 0x120000, 1}, {top - 0x20000, 0x20000, 2}, {0xfffc0000, 0x40000, 2}};
}

constexpr u32 mib = 0x100000;
// The test kernel's image: 16 MiB + 0x869000 ends inside the 25th MiB.
constexpr u32 small_work_area = 0x869000;

INSTANTIATE_TEST_SUITE_P(
    Maps, WorkAreaCheck,
    ::testing::Values(
        work_area_case{"16 MiB", seabios_map_of(16), 0x100000, small_work_area, 25},
        work_area_case{"24 MiB", seabios_map_of(24), 0x100000, small_work_area, 25},
        work_area_case{"25 MiB", seabios_map_of(25), 0x100000, small_work_area, 0},
        work_area_case{"512 MiB", seabios_map_of(512), 0x100000, small_work_area, 0},
        // A 33 MiB work area from 16 MiB reaches 49 MiB.
        work_area_case{"48 MiB, large image", seabios_map_of(48), 0x100000, 0x20e8000, 49},
        // A part loaded above 16 MiB is unpacked at its own aligned address.
        work_area_case{"part at 40 MiB + 1", seabios_map_of(48), 40 * mib + 1, small_work_area, 51},
        // RAM reported in touching pieces, in any order, counts as one.
        work_area_case{"pieces",
                       {{0x100000, 20 * mib - 0x100000, 1}, {20 * mib, 4 * mib, 1}, {24 * mib, 488 * mib, 1}},
                       0x100000, small_work_area, 0},
        work_area_case{"pieces out of order",
                       {{24 * mib, 488 * mib, 1}, {20 * mib, 4 * mib, 1}, {0x100000, 20 * mib - 0x100000, 1}},
                       0x100000, small_work_area, 0},
        // A hole, or reserved memory, inside the work area.
        work_area_case{"hole",
                       {{0x100000, 20 * mib - 0x100000, 1}, {20 * mib + 0x1000, 400 * mib, 1}},
                       0x100000, small_work_area, 25},
        work_area_case{"reserved inside",
                       {{0x100000, 20 * mib - 0x100000, 1}, {20 * mib, 0x1000, 2}, {20 * mib + 0x1000, 400 * mib, 1}},
                       0x100000, small_work_area, 25},
        // Usable memory only above 4 GiB does not help; a range that runs
        // past 4 GiB covers everything below it.
        work_area_case{"above 4 GiB only", {{0x100000, 15 * mib, 1}, {u64(1) << 32, u64(1) << 32, 1}},
                       0x100000, small_work_area, 25},
        work_area_case{"past 4 GiB", {{0x100000, u64(8) << 30, 1}}, 0x100000, small_work_area, 0},
        // Without a memory map the sizes from E801, else AH=88h, tell where
        // the RAM from 1 MiB ends; without them too nothing is known, and
        // nothing is refused.
        work_area_case{"no map", {}, 0x100000, small_work_area, 0},
        work_area_case{"no map, E801 20 MiB", {}, 0x100000, small_work_area, 25, 0x3C00 + 64 * 64},
        work_area_case{"no map, E801 25 MiB", {}, 0x100000, small_work_area, 0, 24 * 1024},
        // RAM up to the work area's last byte is enough; a KiB less is not.
        work_area_case{"no map, E801 to the end", {}, 0x100000, small_work_area, 0,
                       (16 * mib + small_work_area - mib) >> 10},
        work_area_case{"no map, E801 a KiB short", {}, 0x100000, small_work_area, 25,
                       ((16 * mib + small_work_area - mib) >> 10) - 1},
        work_area_case{"no map, E801 near 4 GiB", {}, 0x100000, 0x20e8000, 0, 0x3C00 + 0xFFFF * 64},
        work_area_case{"no map, E801 preferred to AH=88h", {}, 0x100000, small_work_area, 0, 24 * 1024, 19 * 1024},
        work_area_case{"no map, AH=88h 20 MiB", {}, 0x100000, small_work_area, 25, 0, 19 * 1024},
        work_area_case{"no map, AH=88h 64 MiB", {}, 0x100000, small_work_area, 0, 0, 0xFFFF},
        // A map, however short, outweighs the sizes.
        work_area_case{"map and E801", seabios_map_of(16), 0x100000, small_work_area, 25, 511 * 1024}),
    [](const ::testing::TestParamInfo<work_area_case>& info) {
      std::string name;
      for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// The initial RAM disk against the same work area, after the memory check:
// the decompressor's message, through the setup program's console.
TEST(WorkAreaInitrd, RefusesADiskThatSharesAByteWithTheWorkArea) {
  struct row {
    const char* name;
    u32 pm_entry, disk, disk_size;
    u32 output;  // the work area's first byte when the disk is refused, else 0
  };
  constexpr u32 last = 16 * mib + small_work_area - 1;
  const row rows[] = {
      {"no disk", 0x100000, 0, 0, 0},
      {"empty disk inside", 0x100000, 17 * mib, 0, 0},
      {"disk ending at the work area", 0x100000, 16 * mib - 0x1000, 0x1000, 0},
      {"disk's last byte the work area's first", 0x100000, 16 * mib - 0x1000, 0x1001, 16 * mib},
      {"disk at the work area's last byte", 0x100000, last, 0x10, 16 * mib},
      {"disk right behind the work area", 0x100000, last + 1, 0x1000, 0},
      {"disk around the work area", 0x100000, 8 * mib, 32 * mib, 16 * mib},
      // QEMU's loader puts the disk at the top of a 32 MiB machine.
      {"12 MiB disk at the top of 32 MiB", 0x100000, 20 * mib - 0x1000, 12 * mib, 16 * mib},
      {"part above 16 MiB", 40 * mib + 1, 41 * mib, 2 * mib, 42 * mib},
      // A disk that would end past 4 GiB does not come round to the start.
      {"disk past 4 GiB", 0x100000, 0xF0000000, 0x20000000, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    machine_standin m;
    reset_setup_state(m);
    load_work_area(seabios_map_of(512), r.pm_entry, small_work_area);
    rm_boot_page.header.initrd_address_low = r.disk;
    rm_boot_page.header.initrd_size_low = r.disk_size;
    if (r.output == 0) {
      EXPECT_NO_THROW(work_area_check());
      EXPECT_EQ(m.screen, "");
      continue;
    }
    EXPECT_THROW(work_area_check(), std::runtime_error);
    char expected[120];
    std::snprintf(expected, sizeof expected, "Initial RAM disk 0x%x-0x%x overlaps the work area 0x%x-0x%x\r\n", r.disk,
                  r.disk + r.disk_size - 1, r.output, r.output + small_work_area - 1);
    EXPECT_EQ(m.screen, expected);
  }
}

TEST(WorkAreaInitrd, ShortMemoryIsNamedFirst) {
  machine_standin m;
  reset_setup_state(m);
  load_work_area(seabios_map_of(16), 0x100000, small_work_area);
  rm_boot_page.header.initrd_address_low = 17 * mib;
  rm_boot_page.header.initrd_size_low = mib;
  EXPECT_THROW(work_area_check(), std::runtime_error);
  EXPECT_EQ(m.screen, "Not enough memory: the kernel needs RAM up to 25 MiB.\r\n");
}

}  // namespace
}  // namespace boot::test
