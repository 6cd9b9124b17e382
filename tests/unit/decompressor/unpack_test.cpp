// Payload unpacking: decoding through the real XZ decoder, ELF placement and
// the relocation walk, with payloads built in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/decompressor/unpack.h"
#include "image/lib/ground_state.h"
#include "image/lib/heap.h"
#include "image/lib/ports_host.h"
#include "image/lib/records/boot_records.h"
#include "payload_builder.h"

namespace {

using namespace boot;
using namespace boot_test;

std::vector<std::string> reported;
void record_error(const char* message) { reported.emplace_back(message); }

// Output areas get a guard region behind the bytes the payload may use.
constexpr size_t guard_bytes = 4096;
constexpr uint8_t guard_value = 0xcc;

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    reported.clear();
    ground_state_reset();
    scratch_heap_set_up();
  }

  struct prepared {
    std::vector<uint8_t> decoded;
    std::vector<uint8_t> stream;
    payload_description description{};
    std::vector<uint8_t> output;
  };

  static prepared prepare(const sample_kernel& s) {
    prepared p;
    p.decoded = build_decoded_payload(s.kernel);
    p.stream = xz_with_trailer(p.decoded, static_cast<uint32_t>(p.decoded.size()));
    p.description.payload = p.stream.data();
    p.description.compressed_length = p.stream.size();
    p.description.decompressed_size = p.decoded.size();
    p.description.relocation_window = s.window;
    p.description.kernel_memory_size = s.window;
    p.output.assign(std::max<size_t>(p.decoded.size(), s.window + 8) + guard_bytes, guard_value);
    return p;
  }

  // What place_kernel_segments and apply_relocation_table read of a payload.
  static payload_description layout(uint64_t decompressed_size, uint64_t window, uint64_t memory_size) {
    payload_description d{};
    d.decompressed_size = decompressed_size;
    d.relocation_window = window;
    d.kernel_memory_size = memory_size;
    return d;
  }

  template <typename T>
  static T read(const std::vector<uint8_t>& b, uint64_t at) {
    T v;
    std::memcpy(&v, &b[at], sizeof v);
    return v;
  }
};

TEST_F(Unpack, LinkAddressLeavesFieldsAndReturnsEntryOffset) {
  sample_kernel s = make_sample_kernel();
  prepared p = prepare(s);
  u64 entry = unpack_payload(p.description, p.output.data(), kernel_link_base, record_error);
  EXPECT_EQ(entry, 0x80u);
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(read<uint32_t>(p.output, s.field32), s.value32);
  EXPECT_EQ(read<uint32_t>(p.output, s.field_inverse), s.value_inverse);
  EXPECT_EQ(read<uint64_t>(p.output, s.field64), s.value64);
  // Both segments moved to their physical places.
  EXPECT_EQ(p.output[0x100], 0x90);
  EXPECT_EQ(p.output[0x7ff], 0x90);
  // The decoder's records and the header array went back to the heap.
  EXPECT_EQ(ground_state.scratch_heap_live_blocks, 0);
}

TEST_F(Unpack, OtherVirtualAddressPatchesEveryList) {
  sample_kernel s = make_sample_kernel();
  prepared p = prepare(s);
  u64 entry = unpack_payload(p.description, p.output.data(), 0x3000000, record_error);
  EXPECT_EQ(entry, 0x80u);
  EXPECT_EQ(read<uint32_t>(p.output, s.field32), s.value32 + 0x2000000);
  EXPECT_EQ(read<uint32_t>(p.output, s.field_inverse), s.value_inverse - 0x2000000);
  EXPECT_EQ(read<uint64_t>(p.output, s.field64), s.value64 + 0x2000000);
}

TEST_F(Unpack, DecodedOutputNeverPassesTheDeclaredSize) {
  sample_kernel s = make_sample_kernel();
  prepared p = prepare(s);
  // The build claims fewer bytes than the stream holds.
  p.description.decompressed_size = p.decoded.size() - 100;
  std::vector<uint8_t> out(p.decoded.size() + guard_bytes, guard_value);
  EXPECT_EQ(unpack_payload(p.description, out.data(), kernel_link_base, record_error), unpack_failed);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], msg_xz_corrupt);
  for (size_t i = p.description.decompressed_size; i < out.size(); ++i)
    ASSERT_EQ(out[i], guard_value) << "byte written at offset " << i;
  EXPECT_EQ(ground_state.scratch_heap_live_blocks, 0);
}

// The build claims more bytes than the stream holds: the walk would start
// in bytes the decoder never wrote, so the short stream counts as corrupt.
TEST_F(Unpack, StreamEndingShortOfTheDeclaredSizeIsCorrupt) {
  sample_kernel s = make_sample_kernel();
  prepared p = prepare(s);
  p.description.decompressed_size = p.decoded.size() + 100;
  std::vector<uint8_t> out(p.description.decompressed_size + guard_bytes, guard_value);
  std::string halted;
  u64 result = 0;
  halted = halt_message_of([&] { result = unpack_payload(p.description, out.data(), 0x3000000, record_error); });
  EXPECT_EQ(halted, "");
  EXPECT_EQ(result, unpack_failed);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], msg_xz_corrupt);
  EXPECT_EQ(ground_state.scratch_heap_live_blocks, 0);
}

TEST_F(Unpack, DecodingFailuresReachTheCallbackAndReturnAllOnes) {
  sample_kernel s = make_sample_kernel();
  struct damage {
    const char* name;
    size_t at;
    const char* message;
  };
  prepared p = prepare(s);
  const damage cases[] = {
      {"stream magic", 0, msg_xz_not_xz},
      {"data in the middle", p.stream.size() / 2, msg_xz_corrupt},
  };
  for (const damage& d : cases) {
    SCOPED_TRACE(d.name);
    reported.clear();
    prepared q = prepare(s);
    q.stream[d.at] ^= 0x40;
    EXPECT_EQ(unpack_payload(q.description, q.output.data(), kernel_link_base, record_error), unpack_failed);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], d.message);
    EXPECT_EQ(ground_state.scratch_heap_live_blocks, 0);
  }
}

TEST_F(Unpack, ResultCodesMapToMessages) {
  struct row {
    int result;
    const char* message;
  };
  const row rows[] = {
      {1, nullptr},
      {3, msg_xz_out_of_memory},
      {5, msg_xz_not_xz},
      {6, msg_xz_unsupported},
      {7, msg_xz_corrupt},
      {8, msg_xz_corrupt},
      {0, msg_xz_bug},
      {2, msg_xz_bug},
      {4, msg_xz_bug},
      {9, msg_xz_bug},
      {-1, msg_xz_bug},
  };
  for (const row& r : rows) EXPECT_EQ(xz_result_message(r.result), r.message) << r.result;
}

TEST_F(Unpack, DamagedElfMagicHaltsWhateverTheCallback) {
  sample_kernel s = make_sample_kernel();
  std::vector<uint8_t> decoded = build_decoded_payload(s.kernel);
  decoded[1] = 'e';
  std::vector<uint8_t> stream = xz_with_trailer(decoded, static_cast<uint32_t>(decoded.size()));
  payload_description d{stream.data(), stream.size(), decoded.size(), s.window, s.window};
  std::vector<uint8_t> out(decoded.size() + guard_bytes);
  EXPECT_EQ(halt_message_of([&] { unpack_payload(d, out.data(), kernel_link_base, record_error); }), msg_not_elf);
  EXPECT_TRUE(reported.empty());
}

// Fewer decoded bytes than an ELF header: nothing is read beyond them (the
// sanitizers see the buffer's end).
TEST_F(Unpack, PayloadShorterThanAnElfHeaderHalts) {
  sample_kernel s = make_sample_kernel();
  const std::vector<uint8_t> decoded = build_decoded_payload(s.kernel);
  for (size_t size : {size_t{1}, size_t{12}, size_t{63}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> out(decoded.begin(), decoded.begin() + size);
    EXPECT_EQ(halt_message_of([&] { place_kernel_segments(out.data(), layout(size, 0, 0)); }), msg_not_elf);
  }
}

// The program-header table must lie inside the decoded bytes.  The sample's
// headers stay where they are; e_phnum stretches the table over the bytes
// behind them (none of which is a loadable header) up to the payload's end,
// or one header beyond it into the guard, which holds no loadable header
// either: nothing but the bound tells the two apart.
TEST_F(Unpack, ProgramHeaderTableMustLieInTheDecodedBytes) {
  sample_kernel s = make_sample_kernel();
  // Relocation words (not applied here) pad the payload until whole
  // headers fill it from the table's start to its end.
  while ((build_decoded_payload(s.kernel).size() - 64) % 56 != 0) s.kernel.add32.push_back(s.kernel.add32[0]);
  const std::vector<uint8_t> decoded = build_decoded_payload(s.kernel);
  const uint64_t filling = (decoded.size() - 64) / 56;
  struct row {
    const char* name;
    uint64_t phoff;
    uint64_t phnum;
    bool halts;
  };
  const row rows[] = {
      {"table ending with the decoded bytes", 64, filling, false},
      {"table running one header past them", 64, filling + 1, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    std::vector<uint8_t> out(decoded);
    out.resize(decoded.size() + guard_bytes, guard_value);
    const uint16_t phnum = static_cast<uint16_t>(r.phnum);
    std::memcpy(&out[0x20], &r.phoff, 8);
    std::memcpy(&out[0x38], &phnum, 2);
    u64 entry = 0;
    std::string halted =
        halt_message_of([&] { entry = place_kernel_segments(out.data(), layout(decoded.size(), s.window, s.window)); });
    EXPECT_EQ(halted, r.halts ? msg_not_elf : "");
    if (!r.halts) {
      EXPECT_EQ(entry, s.kernel.entry - kernel_link_base);
    }
  }
}

TEST_F(Unpack, LoadSegmentAlignmentIsChecked) {
  struct row {
    const char* name;
    uint32_t type;
    uint64_t align;
    bool halts;
  };
  const row rows[] = {
      {"2 MiB", 1, 0x200000, false},
      {"zero", 1, 0, false},
      {"4 MiB", 1, 0x400000, false},
      {"4 KiB", 1, 0x1000, true},
      {"2 MiB + 4 KiB", 1, 0x201000, true},
      {"1 MiB: bit 20 alone", 1, 0x100000, true},
      {"not loadable, 4 KiB", 4, 0x1000, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    sample_kernel s = make_sample_kernel();
    s.kernel.segments[1].type = r.type;
    s.kernel.segments[1].align = r.align;
    std::vector<uint8_t> decoded = build_decoded_payload(s.kernel);
    decoded.resize(decoded.size() + guard_bytes);
    std::string halted = halt_message_of(
        [&] { place_kernel_segments(decoded.data(), layout(decoded.size(), s.window, s.window)); });
    EXPECT_EQ(halted, r.halts ? msg_bad_segment_alignment : "");
  }
}

TEST_F(Unpack, SegmentsOutsideTheDecodedBytesOrTheWindowAreRefused) {
  struct row {
    const char* name;
    uint64_t file_offset_shift;
    uint64_t paddr;
  };
  const row rows[] = {
      {"source beyond the decoded bytes", 0x100000, 0x1000800},
      {"destination below the output", 0, 0xfff000},
      {"destination beyond the window", 0, 0x1000900},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    sample_kernel s = make_sample_kernel();
    std::vector<uint8_t> decoded = build_decoded_payload(s.kernel);
    // Rewrite the second header's p_offset and p_paddr.
    uint64_t offset = 0x2000 + r.file_offset_shift;
    std::memcpy(&decoded[64 + 56 + 8], &offset, 8);
    std::memcpy(&decoded[64 + 56 + 0x18], &r.paddr, 8);
    std::vector<uint8_t> guarded(decoded);
    guarded.resize(decoded.size() + guard_bytes, guard_value);
    EXPECT_EQ(halt_message_of(
                  [&] { place_kernel_segments(guarded.data(), layout(decoded.size(), s.window, s.window)); }),
              msg_not_elf);
  }
}

// Kernels that make-image refuses but --unchecked packs: each must halt with
// the ELF message before anything lands outside the area the caller sized
// (max(decoded size, memory size)), and before a jump to a place that holds
// no code.
TEST_F(Unpack, DamagedElfImagesHaltBeforeAWildWriteOrJump) {
  struct row {
    const char* name;
    void (*damage)(test_kernel& k, uint64_t& window, uint64_t& memory_size);
    bool halts;
  };
  const row rows[] = {
      {"as built", [](test_kernel&, uint64_t&, uint64_t&) {}, false},
      // File size above memory size: the window (file sizes) reaches past
      // the area (memory sizes); the data segment's file bytes would land
      // beyond it, where the running image is.
      {"segment past the memory it was sized for",
       [](test_kernel& k, uint64_t& window, uint64_t& memory_size) {
         k.segments[1].paddr = 0x1003000;
         window = 0x3100;
         memory_size = 0x3000;
       },
       true},
      {"segment ending exactly at the area",
       [](test_kernel& k, uint64_t& window, uint64_t& memory_size) {
         k.segments[1].paddr = 0x1003000;
         window = 0x3100;
         memory_size = 0x3100;
       },
       false},
      {"entry in the data segment", [](test_kernel& k, uint64_t&, uint64_t&) { k.entry = 0x1000800; }, true},
      {"entry on the code's last byte", [](test_kernel& k, uint64_t&, uint64_t&) { k.entry = 0x10007ff; }, false},
      {"entry below the kernel", [](test_kernel& k, uint64_t&, uint64_t&) { k.entry = 0xfff000; }, true},
      {"entry far beyond", [](test_kernel& k, uint64_t&, uint64_t&) { k.entry = 0x40000000; }, true},
      {"no executable segment",
       [](test_kernel& k, uint64_t&, uint64_t&) { k.segments[0].flags = 4; }, true},
      {"entry in a segment that is not loadable",
       [](test_kernel& k, uint64_t&, uint64_t&) { k.segments[0].type = 4; }, true},
      // Segments are moved in header order; the sample's code goes from file
      // 0x1000 to 0, its data from file 0x2000 to 0x800, and the relocation
      // table starts at 0x2100.
      {"segment without file data, its offset beyond the payload",
       [](test_kernel& k, uint64_t&, uint64_t&) {
         test_segment bss;
         bss.file_offset = 0x10000000;
         bss.paddr = 0x1000900;
         bss.flags = 6;
         k.segments.push_back(bss);
       },
       false},
      {"destination ending where a later segment's file data starts",
       [](test_kernel& k, uint64_t& window, uint64_t& memory_size) {
         k.segments[0].paddr = 0x1001800;
         k.entry = 0x1001880;
         window = memory_size = 0x2000;
       },
       false},
      {"destination reaching one byte into a later segment's file data",
       [](test_kernel& k, uint64_t& window, uint64_t& memory_size) {
         k.segments[0].paddr = 0x1001801;
         k.entry = 0x1001881;
         window = memory_size = 0x2001;
       },
       true},
      {"destination over the last byte of an earlier destination",
       [](test_kernel& k, uint64_t&, uint64_t&) { k.segments[1].paddr = 0x10007ff; }, true},
      {"destination ending where the relocation table starts",
       [](test_kernel& k, uint64_t& window, uint64_t& memory_size) {
         k.segments[1].paddr = 0x1002000;
         window = memory_size = 0x2100;
       },
       false},
      {"destination over the relocation table's first byte",
       [](test_kernel& k, uint64_t& window, uint64_t& memory_size) {
         k.segments[1].paddr = 0x1002001;
         window = memory_size = 0x2101;
       },
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    sample_kernel s = make_sample_kernel();
    uint64_t window = s.window, memory_size = s.window;
    r.damage(s.kernel, window, memory_size);
    std::vector<uint8_t> decoded = build_decoded_payload(s.kernel);
    payload_description d = layout(decoded.size(), window, memory_size);
    const uint64_t area = std::max<uint64_t>(decoded.size(), memory_size);
    std::vector<uint8_t> out(area + guard_bytes, guard_value);
    std::memcpy(out.data(), decoded.data(), decoded.size());
    u64 entry = 0;
    std::string halted = halt_message_of([&] { entry = place_kernel_segments(out.data(), d); });
    EXPECT_EQ(halted, r.halts ? msg_not_elf : "");
    if (!r.halts) {
      EXPECT_EQ(entry, s.kernel.entry - kernel_link_base);
    }
    for (size_t i = area; i < out.size(); ++i) ASSERT_EQ(out[i], guard_value) << "byte written at offset " << i;
  }
}

// A window wider than the area: fields are patched only where the whole
// store stays inside the area.
TEST_F(Unpack, RelocationStoresStayInsideTheArea) {
  struct row {
    const char* name;
    int list;  // 0: 32-bit, 1: inverse, 2: 64-bit
    int64_t offset;
    const char* halt;
  };
  constexpr uint64_t area = 0x1000;
  constexpr uint64_t window = 0x1100;
  const row rows[] = {
      {"32-bit, last four bytes", 0, area - 4, nullptr},
      {"32-bit, one byte past", 0, area - 3, msg_reloc32_outside},
      {"inverse, last four bytes", 1, area - 4, nullptr},
      {"inverse, one byte past", 1, area - 3, msg_reloc32_inverse_outside},
      {"64-bit, last eight bytes", 2, area - 8, nullptr},
      {"64-bit, four bytes past", 2, area - 4, msg_reloc64_outside},
      {"64-bit, inside the window only", 2, window, msg_reloc64_outside},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    test_kernel k;
    std::vector<uint32_t>* lists[] = {&k.add32, &k.inverse32, &k.add64};
    lists[r.list]->push_back(relocation_entry_for(r.offset));
    std::vector<uint8_t> table = build_decoded_payload(k);
    // The table at the start of the area, the fields at its end.
    std::vector<uint8_t> out(area + guard_bytes, guard_value);
    std::memset(out.data(), 0, area);
    std::memcpy(out.data(), table.data(), table.size());
    std::string halted = halt_message_of(
        [&] { apply_relocation_table(out.data(), layout(table.size(), window, area), 0x3000000); });
    EXPECT_EQ(halted, r.halt ? r.halt : "");
    for (size_t i = area; i < out.size(); ++i) ASSERT_EQ(out[i], guard_value) << "byte written at offset " << i;
  }
}

TEST_F(Unpack, TooManyProgramHeadersForTheHeap) {
  sample_kernel s = make_sample_kernel();
  std::vector<uint8_t> decoded = build_decoded_payload(s.kernel);
  uint16_t many = 0xffff;  // 3.6 MB of headers: more than the 64 KiB heap
  std::memcpy(&decoded[0x38], &many, 2);
  scratch_heap_set_up();
  EXPECT_EQ(halt_message_of(
                [&] { place_kernel_segments(decoded.data(), layout(decoded.size(), s.window, s.window)); }),
            msg_phdrs_alloc);
}

// One list at a time: a single entry naming the field at `offset` from the
// output, checked against the inclusive window [output, output + window].
TEST_F(Unpack, RelocationWindowIsInclusiveAtBothEnds) {
  struct row {
    const char* name;
    int list;  // 0: 32-bit, 1: inverse, 2: 64-bit
    int64_t offset;
    const char* halt;
  };
  constexpr uint64_t window = 0x900;
  const row rows[] = {
      {"32-bit one byte below", 0, -1, msg_reloc32_outside},
      {"32-bit at the start", 0, 0, nullptr},
      {"32-bit at the end", 0, window, nullptr},
      {"32-bit one byte beyond", 0, window + 1, msg_reloc32_outside},
      {"inverse one byte below", 1, -1, msg_reloc32_inverse_outside},
      {"inverse at the end", 1, window, nullptr},
      {"inverse one byte beyond", 1, window + 1, msg_reloc32_inverse_outside},
      {"64-bit one byte below", 2, -1, msg_reloc64_outside},
      {"64-bit at the end", 2, window, nullptr},
      {"64-bit one byte beyond", 2, window + 1, msg_reloc64_outside},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    test_kernel k;
    std::vector<uint32_t>* lists[] = {&k.add32, &k.inverse32, &k.add64};
    lists[r.list]->push_back(relocation_entry_for(r.offset));
    std::vector<uint8_t> table = build_decoded_payload(k);  // an ELF header, then the table
    // The output area: room for fields up to window + 8, the table at its end.
    std::vector<uint8_t> area(16 + window + 8 + table.size(), 0);
    uint8_t* output = area.data() + 16;
    std::memcpy(output + window + 8, table.data(), table.size());
    uint64_t decoded_size = window + 8 + table.size();
    std::string halted =
        halt_message_of([&] { apply_relocation_table(output, layout(decoded_size, window, window), 0x3000000); });
    EXPECT_EQ(halted, r.halt ? r.halt : "");
    if (!r.halt) {
      uint32_t low;
      std::memcpy(&low, output + r.offset, 4);
      EXPECT_EQ(low, r.list == 1 ? static_cast<uint32_t>(-0x2000000) : 0x2000000u);
    }
    // Nothing outside the output's own bytes was touched.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(area[i], 0) << i;
  }
}

TEST_F(Unpack, EntriesBeforeAnOutOfWindowEntryStayApplied) {
  test_kernel k;
  // Read from the end: the last entry of the list is applied first.
  k.add32 = {relocation_entry_for(-1), relocation_entry_for(0x40)};
  std::vector<uint8_t> table = build_decoded_payload(k);
  std::vector<uint8_t> area(0x100 + table.size(), 0);
  std::memcpy(area.data() + 0x100, table.data(), table.size());
  EXPECT_EQ(halt_message_of([&] { apply_relocation_table(area.data(), layout(area.size(), 0x80, 0x80), 0x3000000); }),
            msg_reloc32_outside);
  uint32_t applied;
  std::memcpy(&applied, &area[0x40], 4);
  EXPECT_EQ(applied, 0x2000000u);
}

TEST_F(Unpack, LinkAddressReadsNoRelocationEntry) {
  // A table that would halt if it were read at all.
  test_kernel k;
  k.add32 = {relocation_entry_for(-4096)};
  std::vector<uint8_t> table = build_decoded_payload(k);
  EXPECT_EQ(halt_message_of(
                [&] { apply_relocation_table(table.data(), layout(table.size(), 0x10, 0x10), kernel_link_base); }),
            "");
}

}  // namespace
