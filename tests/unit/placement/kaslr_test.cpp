// Randomised placement: slot runs from the memory maps, the avoided ranges,
// the choice and its checks.
#include <random>
#include <set>

#include "fixture.h"

#include "image/lib/records/uefi_records.h"
#include "image/placement/placement_state.h"

namespace placement_test {
namespace {

// Offers memory through the page's memory table or an EFI map, adds ranges to avoid, then lets
// kaslr_pick_addresses choose. The results are read from placement_state, where the slot runs pile
// up, and from output and virt, which the call rewrites. A second pick in one test therefore needs
// placement_state_reset, and output set back when it may have moved. A slot is a start address on
// a 2 MiB step, so a free piece of S MiB holds (S - image) / 2 + 1 of them, rounded down.
class Kaslr : public PlacementFixture {
 protected:
  // The running image at 16 MiB with an empty work area: nothing it avoids
  // reaches the memory the tests offer above 4 GiB.
  u64 output = 16 * MiB;
  u64 virt = kernel_link_base;

  // Output serves as the input address and as the place for the answer, and it also sets the
  // lowest address allowed. The input size is 0, so with no work area the image's own range is
  // empty.
  void pick(u64 size) { kaslr_pick_addresses(output, 0, &output, size, &virt); }

  // Keeps the order in which runs were stored, which follows the memory map and need not be
  // ascending.
  std::vector<std::pair<u64, u64>> runs() const {
    std::vector<std::pair<u64, u64>> r;
    for (u32 i = 0; i < placement_state.slot_run_count; ++i) {
      const slot_run& run = placement_state.slot_runs[i];
      r.push_back({run.start, run.count});
    }
    return r;
  }

  bool in_runs(u64 address) const {
    for (u32 i = 0; i < placement_state.slot_run_count; ++i) {
      const slot_run& run = placement_state.slot_runs[i];
      // The lower bound is tested first because the unsigned subtraction would wrap for an address
      // below the run.
      if (address >= run.start && (address - run.start) % kernel_alignment == 0 &&
          (address - run.start) / kernel_alignment < run.count)
        return true;
    }
    return false;
  }
};

using Runs = std::vector<std::pair<u64, u64>>;

TEST_F(Kaslr, OneUsableRegionGivesOneRunAndTheChoiceLiesInIt) {
  add_memory(4 * GiB, 4 * GiB);
  std::set<u64> seen;
  for (u64 v = 1; v <= 64; ++v) {
    placement_state_reset();
    // Two values, as a full pick draws once for the physical and once for the virtual address. The
    // multiplication spreads the small v over all 64 bits.
    give_rdrand({v * 0x9E3779B97F4A7C15ull, v});
    output = 16 * MiB;
    pick(64 * MiB);
    // 4096 MiB less the 64 MiB image leaves 4032 MiB, or 2016 steps, plus the first position:
    // 2017.
    ASSERT_EQ(runs(), (Runs{{0x100000000, 2017}}));
    EXPECT_TRUE(in_runs(output)) << std::hex << output;
    seen.insert(output);
    EXPECT_EQ(virt % kernel_alignment, 0u);
    EXPECT_GE(virt, kernel_link_base);
    // The end of the image, not just its start, has to stay within the first GiB of the virtual
    // range.
    EXPECT_LE(virt + 64 * MiB, 1 * GiB);
  }
  // A choice that ignored the drawn value would leave a single address in the set; 64 draws over
  // 2017 slots should rarely meet.
  EXPECT_GT(seen.size(), 32u);
  EXPECT_NE(page->header.header_flags & placement_randomised, 0);
  EXPECT_EQ(screen_text().find("KASLR"), std::string::npos);
}

TEST_F(Kaslr, SetupRecordSplitsTheRegion) {
  // A record at 5 GiB with 48 body bytes, backed by test memory.
  std::vector<u8> record(64, 0);
  const u32 type = 1, length = 48;
  // The type lies at offset 8 and the body length at 12, after the 8-byte link. The link stays 0
  // and ends the chain.
  std::memcpy(record.data() + 8, &type, 4);
  std::memcpy(record.data() + 12, &length, 4);
  // Lets reads at 5 GiB reach the buffer; the test process has no such physical memory.
  host_physical_windows.push_back({5 * GiB, record.size(), record.data()});
  page->header.setup_record_head = 5 * GiB;
  add_memory(4 * GiB, 4 * GiB);
  give_rdrand({1});
  pick(64 * MiB);
  // Below the record 1024 MiB are free: (1024 - 64) / 2 + 1 = 481. The record takes 16 + 48 bytes,
  // so the next slot starts 2 MiB further on, and the 3070 MiB left give 1504.
  EXPECT_EQ(runs(), (Runs{{0x100000000, 481}, {0x140200000, 1504}}));
}

TEST_F(Kaslr, IndirectRecordKeepsItsTargetClear) {
  struct [[gnu::packed]] {
    record_header head;
    indirect_record_body body;
  } indirect{};
  indirect.head.record_type = record_indirect;
  indirect.head.body_length = sizeof(indirect_record_body);
  indirect.body.target_type = 1;
  indirect.body.target_address = 6 * GiB;
  indirect.body.target_length = 1 * GiB;
  // The record is reached by its own host address, so no physical window is needed; its target at
  // 6 GiB is only a range and is not backed by memory.
  page->header.setup_record_head = reinterpret_cast<uintptr_t>(&indirect);
  add_memory(4 * GiB, 4 * GiB);
  give_rdrand({1});
  pick(64 * MiB);
  // The target takes 6 to 7 GiB: 2048 MiB below it give 993 slots and 1024 MiB above it give 481.
  EXPECT_EQ(runs(), (Runs{{4 * GiB, 993}, {7 * GiB, 481}}));

  // A target that is itself indirect is not a range.
  placement_state_reset();
  output = 16 * MiB;
  // The address and length stay as they were, so the type alone decides that the whole region is
  // free again.
  indirect.body.target_type = record_indirect;
  pick(64 * MiB);
  EXPECT_EQ(runs(), (Runs{{4 * GiB, 2017}}));
}

TEST_F(Kaslr, AvoidedRangesAreSkipped) {
  // The initial RAM disk and the command line inside usable memory.
  add_memory(1 * MiB, 1 * GiB);
  page->header.initrd_address_low = 0x10000000;  // 256 MiB
  page->header.initrd_size_low = 0x100000;
  give_rdrand({1});
  pick(64 * MiB);
  // [16 MiB, 256 MiB) and [258 MiB, 1 GiB + 1 MiB) rounded to 2 MiB.
  EXPECT_EQ(runs(), (Runs{{16 * MiB, 89}, {258 * MiB, 352}}));
  // The table has fixed places: 0 for the image and its work area, 1 for the initial RAM disk, 2
  // for the command line and 3 for the boot page. A place with size 0 avoids nothing.
  EXPECT_EQ(placement_state.avoid_table[1].start, 0x10000000u);
  EXPECT_EQ(placement_state.avoid_table[1].size, 0x100000u);
  EXPECT_EQ(placement_state.avoid_table[3].start, reinterpret_cast<uintptr_t>(page.get()));
  EXPECT_EQ(placement_state.avoid_table[3].size, 4096u);
  EXPECT_EQ(placement_state.avoid_table[2].size, 0u);  // no command line
}

TEST_F(Kaslr, ImageAndWorkAreaAreAvoided) {
  add_memory(1 * MiB, 1 * GiB);
  page->header.work_area_size = 0x4000000;  // 64 MiB from the output
  give_rdrand({1});
  output = 32 * MiB;
  // The avoided range runs from the input at 40 MiB to the end of the work area, 32 + 64 = 96 MiB,
  // so 56 MiB in all. The 8 MiB from the minimum at 32 MiB up to the input are too few for the
  // image.
  kaslr_pick_addresses(40 * MiB, 0, &output, 64 * MiB, &virt);
  EXPECT_EQ(placement_state.avoid_table[0].start, 40 * MiB);
  EXPECT_EQ(placement_state.avoid_table[0].size, 32 * MiB + 64 * MiB - 40 * MiB);
  EXPECT_EQ(runs(), (Runs{{96 * MiB, ((1 * GiB + 1 * MiB - 96 * MiB - 64 * MiB) >> 21) + 1}}));
}

TEST_F(Kaslr, GigantPagesAreLeftWhole) {
  // Set by hand because the test enters at the storing step, without the pick that reads the
  // options.
  placement_state.placement_limit = initial_placement_limit;
  placement_state.gb_pages_to_skip = 2;
  // The piece runs from 1022 MiB to 5 GiB + 4 MiB. The 2 MiB below 1 GiB are too small for the
  // image, and the pages at 1 and 2 GiB are left whole. From 3 GiB on 2052 MiB remain: (2052 - 64)
  // / 2 + 1 = 995.
  placement_range piece{1 * GiB - 2 * MiB, 4 * GiB + 6 * MiB};
  kaslr_store_region_slots(&piece, 64 * MiB);
  EXPECT_EQ(runs(), (Runs{{3 * GiB, 995}}));
  // The count drops as pages are passed over, so a later piece would not skip them again.
  EXPECT_EQ(placement_state.gb_pages_to_skip, 0u);
}

TEST_F(Kaslr, GigantPagesFromTheCommandLine) {
  set_cmdline("hugepagesz=1G hugepages=2");
  // The same piece as in the test before, now offered as a memory table entry, so both ways must
  // give the same run.
  add_memory(1 * GiB - 2 * MiB, 4 * GiB + 6 * MiB);
  give_rdrand({1});
  pick(64 * MiB);
  EXPECT_EQ(runs(), (Runs{{3 * GiB, 995}}));
}

// A free piece exactly the image's size holds one slot wherever it is met:
// a whole region, the room below an avoided range, and the room below or
// above 1 GiB pages left whole.  With that single slot the kernel moves there.
TEST_F(Kaslr, PieceOfExactlyTheImageSizeHoldsOneSlot) {
  constexpr u64 image = 64 * MiB;
  struct row {
    const char* name;
    u64 base, length;     // the one usable region
    const char* cmdline;  // nullptr: none
    u64 record_at;        // a setup record of 48 body bytes there; 0: none
    Runs expected;
  };
  // For an exact fit the formula gives (64 - 64) / 2 + 1 = 1. A check that asked for more room
  // than the image needs would lose the slot in these rows.
  const row rows[] = {
      {"whole region", 4 * GiB, image, nullptr, 0, {{4 * GiB, 1}}},
      // Behind the record only 2 MiB less 64 bytes remain.
      {"below a setup record", 4 * GiB, image + 2 * MiB, nullptr, 4 * GiB + image, {{4 * GiB, 1}}},
      {"below a 1 GiB page left whole", 1 * GiB - image, image + 1 * GiB, "hugepagesz=1G hugepages=1", 0,
       {{1 * GiB - image, 1}}},
      {"above a 1 GiB page left whole", 1 * GiB, 1 * GiB + image, "hugepagesz=1G hugepages=1", 0,
       {{2 * GiB, 1}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Comes before the row's own set-up, since it renews the page, the command line and the
    // scripted processor.
    SetUp();
    std::vector<u8> record(64, 0);
    if (r.record_at) {
      const u32 type = 1, length = 48;
      std::memcpy(record.data() + 8, &type, 4);
      std::memcpy(record.data() + 12, &length, 4);
      host_physical_windows.push_back({r.record_at, record.size(), record.data()});
      page->header.setup_record_head = r.record_at;
    }
    if (r.cmdline) set_cmdline(r.cmdline);
    add_memory(r.base, r.length);
    give_rdrand({7});
    // SetUp belongs to the base fixture and does not touch output, which still holds the previous
    // row's choice.
    output = 16 * MiB;
    pick(image);
    EXPECT_EQ(runs(), r.expected);
    // With one slot the drawn value cannot matter, so the address can be compared exactly.
    EXPECT_EQ(output, r.expected[0].first) << std::hex << output;
    EXPECT_EQ(screen_text().find("KASLR"), std::string::npos) << screen_text();
  }
}

TEST_F(Kaslr, MoreReliableEfiMemoryExcludesTheRest) {
  // Takes 48 bytes where the record has 40. The scan has to step by the size the firmware states,
  // or it would read the second descriptor 8 bytes too early.
  struct [[gnu::packed]] descriptor {
    u32 type;
    u32 pad;
    u64 physical_start;
    u64 virtual_start;
    u64 pages;
    u64 attribute;
    u64 extra;  // firmware descriptors may be larger than the fields
  };
  // Type 7 is conventional memory and attribute bit 0x10000 marks more reliable memory. Once a
  // conventional descriptor has the mark, the unmarked one at 8 GiB drops out, although it comes
  // first.
  std::vector<descriptor> map = {
      {7, 0, 8 * GiB, 0, (8 * GiB) >> 12, 0xf, 0},
      {4, 0, 2 * GiB, 0, 0x1000, 0x10000, 0},  // reliable, but not conventional
      {7, 0, 4 * GiB, 0, (1 * GiB) >> 12, 0x1000f, 0},
  };
  auto use_map = [&](const char* signature) {
    std::memcpy(page->firmware_info.fw_signature, signature, 4);
    // The page holds the map's address as two 32-bit halves. The map vector must stay alive and
    // unmoved until the pick is done.
    u64 address = reinterpret_cast<uintptr_t>(map.data());
    page->firmware_info.fw_memory_map_low = static_cast<u32>(address);
    page->firmware_info.fw_memory_map_high = static_cast<u32>(address >> 32);
    page->firmware_info.fw_descriptor_size = sizeof(descriptor);
    page->firmware_info.fw_memory_map_bytes = static_cast<u32>(map.size() * sizeof(descriptor));
  };
  add_memory(16 * GiB, 1 * GiB);  // the memory table is not read on EFI
  use_map("EL64");
  give_rdrand({1});
  pick(64 * MiB);
  EXPECT_EQ(runs(), (Runs{{4 * GiB, 481}}));

  // Without any mark every conventional descriptor counts, in map order.
  placement_state_reset();
  output = 16 * MiB;
  map[1].attribute = 0;
  map[2].attribute = 0xf;
  use_map("EL32");
  pick(64 * MiB);
  // 8 GiB hold (8192 - 64) / 2 + 1 = 4065 slots. That run comes first because the map lists it
  // first.
  EXPECT_EQ(runs(), (Runs{{8 * GiB, 4065}, {4 * GiB, 481}}));
}

TEST_F(Kaslr, EfiMapNeedsDescriptorsOfAtLeastTheRecordSize) {
  std::memcpy(page->firmware_info.fw_signature, "EL64", 4);
  std::vector<u8> map(400, 0xff);
  page->firmware_info.fw_memory_map_low = static_cast<u32>(reinterpret_cast<uintptr_t>(map.data()));
  page->firmware_info.fw_memory_map_high = static_cast<u32>(reinterpret_cast<uintptr_t>(map.data()) >> 32);
  page->firmware_info.fw_memory_map_bytes = 400;
  // 39 is one byte short of the record, and a size of 0 could not step through the map at all. The
  // memory table is empty, so no other source can supply a run.
  for (u32 size : {0u, 8u, 39u}) {
    placement_state_reset();
    page->firmware_info.fw_descriptor_size = size;
    const u64 before = output;
    pick(64 * MiB);
    EXPECT_EQ(placement_state.slot_run_count, 0u) << size;
    EXPECT_EQ(output, before);
  }

  // Descriptors of exactly the record's own 40 bytes are a map: one
  // conventional descriptor, then reserved ones.
  std::fill(map.begin(), map.end(), 0);
  efi_memory_descriptor conventional{};
  // The other nine of the ten descriptors are zero, and type 0 is reserved, so one run remains.
  conventional.type = 7;
  conventional.physical_start = 4 * GiB;
  conventional.number_of_pages = (1 * GiB) >> 12;
  std::memcpy(map.data(), &conventional, sizeof conventional);
  placement_state_reset();
  page->firmware_info.fw_descriptor_size = 40;
  give_rdrand({1});
  pick(64 * MiB);
  EXPECT_EQ(runs(), (Runs{{4 * GiB, 481}}));
  EXPECT_TRUE(in_runs(output)) << std::hex << output;
}

TEST_F(Kaslr, ImmovableRangesAloneYieldCandidates) {
  placement_state.placement_limit = initial_placement_limit;
  placement_state.immovable_count = 1;
  // Start and size: the region from 1 to 8 GiB is cut down to the part from 4 to 6 GiB, and 2048
  // MiB give 993 slots.
  placement_state.immovable_ranges[0] = {4 * GiB, 2 * GiB};
  placement_range region{1 * GiB, 7 * GiB};
  EXPECT_FALSE(kaslr_scan_region_immovable(&region, 16 * MiB, 64 * MiB));
  EXPECT_EQ(runs(), (Runs{{4 * GiB, 993}}));
}

TEST_F(Kaslr, MemoryLimitBoundsTheChoice) {
  set_cmdline("mem=512M");
  add_memory(1 * MiB, 4 * GiB);
  for (u64 v = 1; v <= 32; ++v) {
    // Clears the runs and the limit of the previous pass; the command line stays in the page, and
    // each pick reads the limit from it again.
    placement_state_reset();
    give_rdrand({v * 0x9E3779B97F4A7C15ull});
    output = 16 * MiB;
    pick(64 * MiB);
    // From the minimum at 16 MiB to the limit at 512 MiB there are 496 MiB: (496 - 64) / 2 + 1 =
    // 217.
    EXPECT_EQ(runs(), (Runs{{16 * MiB, 217}}));
    EXPECT_GE(output, 16 * MiB);
    EXPECT_LE(output, 512 * MiB - 64 * MiB);
  }
}

TEST_F(Kaslr, MinimumIsCappedAt512MiB) {
  add_memory(1 * MiB, 4 * GiB);
  // The output normally sets the lowest slot. One at 2 GiB would rule out the memory below it, so
  // the minimum stops at 512 MiB.
  output = 2 * GiB;
  give_rdrand({1});
  pick(64 * MiB);
  ASSERT_GE(placement_state.slot_run_count, 1u);
  EXPECT_EQ(placement_state.slot_runs[0].start, 512 * MiB);
}

TEST_F(Kaslr, NoUsableMemoryKeepsTheOutputAndStillMovesTheVirtualAddress) {
  add_memory(1 * MiB, 4 * GiB, memory_reserved);
  std::set<u64> virts;
  for (u64 v = 1; v <= 16; ++v) {
    placement_state_reset();
    give_rdrand({v * 0x9E3779B97F4A7C15ull});
    output = 16 * MiB;
    pick(64 * MiB);
    EXPECT_EQ(output, 16 * MiB);
    virts.insert(virt);
  }
  // The physical and the virtual choice are separate: with no slot to take, the virtual address
  // still varies with the drawn value.
  EXPECT_GT(virts.size(), 1u);
  const std::string text = screen_text();
  const size_t invalid = text.find("Invalid physical address chosen!");
  ASSERT_NE(invalid, std::string::npos);
  // The search starts at the first message, so the order counts: the invalid choice is reported
  // before the missing region.
  EXPECT_NE(text.find(msg_no_region, invalid), std::string::npos);
}

TEST_F(Kaslr, LargestKernelHasOneVirtualPosition) {
  add_memory(1 * MiB, 4 * GiB);
  for (u64 v = 1; v <= 8; ++v) {
    placement_state_reset();
    give_rdrand({v * 0x9E3779B97F4A7C15ull, v * 77});
    // Starts at 0 so that the check proves the address was written. An image as large as the whole
    // span fits at a single position, whatever is drawn.
    virt = 0;
    pick(kernel_virtual_span);
    EXPECT_EQ(virt, 0x1000000u);
  }
}

TEST_F(Kaslr, NokaslrChangesNothing) {
  set_cmdline("quiet nokaslr");
  add_memory(1 * MiB, 4 * GiB);
  give_rdrand({5, 6});
  virt = 0x1000000;
  pick(64 * MiB);
  EXPECT_EQ(output, 16 * MiB);
  EXPECT_EQ(virt, 0x1000000u);
  EXPECT_EQ(page->header.header_flags & placement_randomised, 0);
  // The option has to be seen before any entropy is drawn, so the processor is not asked for a
  // value.
  EXPECT_EQ(host_cpu.rdrand_calls, 0);
  EXPECT_NE(screen_text().find(msg_kaslr_disabled), std::string::npos);
  // A word that only contains it does not count.
  placement_state_reset();
  set_cmdline("nokaslrx");
  pick(64 * MiB);
  EXPECT_NE(page->header.header_flags & placement_randomised, 0);
}

TEST_F(Kaslr, TooManyUserRangesSkipThePhysicalChoice) {
  // Five ranges, one more than the table takes. Since the fifth could not be avoided, no physical
  // slot may be chosen at all, though usable memory exists.
  set_cmdline("memmap=1M$0x100000000,1M$0x200000000,1M$0x300000000,1M$0x400000000,1M$0x500000000");
  add_memory(1 * MiB, 4 * GiB);
  give_rdrand({3, 4, 5});
  pick(64 * MiB);
  EXPECT_EQ(output, 16 * MiB);
  EXPECT_EQ(placement_state.slot_run_count, 0u);
  // Only the virtual choice drew a value.
  EXPECT_EQ(host_cpu.rdrand_calls, 1);
  EXPECT_NE(screen_text().find(msg_no_region), std::string::npos);
  // The physical choice was skipped, not made and refused, so the warning about an invalid address
  // must not appear.
  EXPECT_EQ(screen_text().find("Invalid physical"), std::string::npos);
}

TEST_F(Kaslr, UserRangeIsAvoided) {
  set_cmdline("memmap=64M$0x100000000");
  add_memory(4 * GiB, 4 * GiB);
  give_rdrand({1});
  pick(64 * MiB);
  // The first 64 MiB are avoided, which moves the start up by 32 steps of 2 MiB and takes 32 slots
  // away.
  EXPECT_EQ(runs(), (Runs{{4 * GiB + 64 * MiB, 2017 - 32}}));
}

TEST_F(Kaslr, MemoryTableCountBeyondTheTableIsBounded) {
  // Every entry reserved; a count of 255 must not read past the page.
  for (u32 i = 0; i < memory_table_capacity; ++i) page->memory_table[i] = {0, 0, memory_reserved};
  page->memory_table_count = 255;
  give_rdrand({1});
  pick(64 * MiB);
  EXPECT_EQ(placement_state.slot_run_count, 0u);
}

TEST_F(Kaslr, RunsStopAtOneHundred) {
  // 120 separate usable regions of 4 MiB above 4 GiB.
  for (u32 i = 0; i < 120; ++i) add_memory(4 * GiB + i * 8 * MiB, 4 * MiB);
  give_rdrand({1});
  pick(2 * MiB);
  EXPECT_EQ(placement_state.slot_run_count, slot_run_capacity);
  // Each region holds (4 - 2) / 2 + 1 = 2 slots, so 100 stored runs make 200. The 20 regions left
  // over must add neither runs nor slots to the total.
  EXPECT_EQ(placement_state.slot_total, 200u);
  EXPECT_EQ(placement_state.slot_runs[99].start, 4 * GiB + 99 * 8 * MiB);
}

// The memory table SeaBIOS reports for a 4 GiB guest, with the test
// loader's image at 48 MiB and an initial RAM disk below 3 GiB.
TEST_F(Kaslr, SeaBiosMemoryTable) {
  const address_range_descriptor seabios_4g[] = {
      {0x0, 0x9fc00, 1},           {0x9fc00, 0x400, 2},         {0xf0000, 0x10000, 2},
      {0x100000, 0xbfee0000, 1},   {0xbffe0000, 0x20000, 2},    {0xfffc0000, 0x40000, 2},
      {0x100000000, 0x40000000, 1}, {0xfd00000000, 0x300000000, 2},
  };
  for (const auto& e : seabios_4g) add_memory(e.base, e.length, e.type);
  page->header.work_area_size = 0x85e000;
  page->header.initrd_address_low = 0xbfd00000;
  page->header.initrd_size_low = 300001;
  set_cmdline("console=ttyS0");
  give_rdrand({1});
  output = 0x3000000;
  // The work area ends at 0x385e000, which rounds up to 0x3a00000. From there to the disk at
  // 0xbfd00000 are 3011 MiB: (3011 - 8) / 2 + 1 = 1502, rounded down. Behind the disk less than 2
  // MiB remain before the reserved entry.
  kaslr_pick_addresses(0x3758400, 0, &output, 0x800000, &virt);
  // Below the image's work area 7.4 MiB are too few; above it up to the
  // initial RAM disk, then the whole GiB above 4 GiB.
  EXPECT_EQ(runs(), (Runs{{0x3a00000, 1502}, {0x100000000, 509}}));
  EXPECT_TRUE(in_runs(output));
}

// Random memory tables, avoided ranges and setup records: every slot stored
// lies inside one usable entry, above the minimum, and clear of everything
// avoided.
TEST_F(Kaslr, EverySlotIsUsableAndClear) {
  // The fixed seed makes a failing iteration come back with the same data on the next run.
  std::mt19937_64 rng(20261217);
  // A bound of 0 gives 0 instead of a division by zero.
  auto below = [&](u64 n) { return n ? rng() % n : 0; };
  for (int iteration = 0; iteration < 400; ++iteration) {
    SCOPED_TRACE(iteration);
    SetUp();
    struct range {
      u64 start, end;
    };
    std::vector<range> usable;
    const int regions = 1 + static_cast<int>(below(6));
    for (int i = 0; i < regions; ++i) {
      const u64 base = below(16 * GiB) & ~0xFFFull;
      const u64 length = (below(2 * GiB) + 0x1000) & ~0xFFFull;
      const u32 type = below(4) == 0 ? memory_reserved : memory_usable;
      add_memory(base, length, type);
      if (type == memory_usable) usable.push_back({base, base + length});
    }
    std::vector<range> avoided;
    page->header.initrd_address_low = static_cast<u32>(below(4 * GiB));
    page->header.initrd_size_low = static_cast<u32>(below(512 * MiB));
    // Widened before the addition, because a disk near 4 GiB would wrap a 32-bit sum.
    avoided.push_back({page->header.initrd_address_low,
                       u64(page->header.initrd_address_low) + page->header.initrd_size_low});
    std::string line = "quiet";
    for (int i = static_cast<int>(below(3)); i > 0; --i) {
      // The start is at least 0x1000 because an item that starts at 0 lowers the memory limit
      // instead of naming a range to avoid. Two items at most stay below the four the table takes.
      const u64 start = 0x1000 + (below(16 * GiB) & ~0xFFFull), size = 0x1000 + below(1 * GiB);
      line += " memmap=" + std::to_string(size) + "$" + std::to_string(start);
      avoided.push_back({start, start + size});
    }
    set_cmdline(line);
    std::vector<std::vector<u8>> records(below(4));
    u64 previous = 0;
    for (auto& r : records) {
      r.assign(64, 0);
      const u64 at = 4 * GiB + (below(12 * GiB) & ~0xFFFull);
      // Below 48, so that header and body together fit the 64-byte buffer.
      const u32 type = 1, length = static_cast<u32>(below(48));
      // The chain is built back to front: each record links to the one made before it, the first
      // links to 0, and the last becomes the head.
      std::memcpy(r.data(), &previous, 8);
      std::memcpy(r.data() + 8, &type, 4);
      std::memcpy(r.data() + 12, &length, 4);
      host_physical_windows.push_back({at, r.size(), r.data()});
      avoided.push_back({at, at + 16 + length});
      previous = at;
    }
    page->header.setup_record_head = previous;
    output = (16 * MiB + below(1 * GiB)) & ~(kernel_alignment - 1);
    page->header.work_area_size = static_cast<u32>(below(256 * MiB));
    // The + 1 lets the input lie exactly at the end of the work area, which makes the image's
    // avoided range empty.
    const u64 input = output + below(page->header.work_area_size + 1);
    avoided.push_back({input, output + page->header.work_area_size});
    const u64 image_size = (1 + below(128)) * kernel_alignment;
    // Worked out before the pick, which overwrites output; it repeats the 512 MiB cap on the
    // minimum.
    const u64 minimum = std::min<u64>(output, 512 * MiB);
    give_rdrand({rng()});

    kaslr_pick_addresses(input, 0, &output, image_size, &virt);

    auto check_slot = [&](u64 slot) {
      const u64 end = slot + image_size;
      EXPECT_EQ(slot % kernel_alignment, 0u);
      EXPECT_GE(slot, minimum);
      bool inside = false;
      for (const range& u : usable) inside |= u.start <= slot && end <= u.end;
      EXPECT_TRUE(inside) << std::hex << slot;
      for (const range& a : avoided)
        if (a.end > a.start) { EXPECT_FALSE(slot < a.end && a.start < end) << std::hex << slot << " " << a.start; }
    };
    for (u32 i = 0; i < placement_state.slot_run_count; ++i) {
      const slot_run& run = placement_state.slot_runs[i];
      check_slot(run.start);
      // A run of count slots ends count - 1 steps behind its start; for a count of 1 this is the
      // first slot again.
      check_slot(run.start + (run.count - 1) * kernel_alignment);
    }
    // Without a slot, output keeps its old place, which need not be usable or clear.
    if (placement_state.slot_total != 0) check_slot(output);
  }
}

}  // namespace
}  // namespace placement_test
