// The decompressor's main routine: command-line driven flags, sanitising,
// console choice, the placement checks and a whole run over a small payload.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/decompressor/boot_page.h"
#include "image/decompressor/main.h"
#include "image/decompressor/unpack.h"
#include "image/lib/console.h"
#include "image/lib/ground_state.h"
#include "image/lib/heap.h"
#include "image/lib/ports_host.h"
#include "image/paging/machine_host.h"
#include "payload_builder.h"
#include "tests/unit/decompressor/boot_page_fixture.h"

namespace {

using namespace boot;
using namespace boot_test;

// The reset comes before the page is installed because the pointer to the current page is itself a
// field of ground_state; in the other order the reset could drop it again. Tests call SetUp
// themselves to get a fresh page between table rows.
class MainRoutine : public boot_page_test {
 protected:
  void SetUp() override {
    ground_state_reset();
    set_up_page();
    host_machine = host_machine_state{};
  }
};

TEST_F(MainRoutine, MemEncryptRequestFollowsTheLastWord) {
  struct row {
    const char* cmdline;  // null: no command line
    bool requested;
  };
  // When the option is repeated, the last one decides: off followed by on requests encryption, on
  // followed by off does not. The rows with a stray x before or after the option show that only a
  // whole word matches.
  const row rows[] = {
      {"mem_encrypt=on", true},
      {"quiet mem_encrypt=on", true},
      {"mem_encrypt=off mem_encrypt=on", true},
      {"mem_encrypt=on mem_encrypt=off", false},
      {"mem_encrypt=onx", false},
      {"xmem_encrypt=on", false},
      {"mem_encrypt=off", false},
      {"", false},
      {nullptr, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cmdline ? r.cmdline : "(none)");
    // Each row needs a zeroed page: the capability flag set by an earlier row would otherwise
    // still be there, and the null row relies on the command-line address being zero.
    SetUp();
    if (r.cmdline) set_cmdline(r.cmdline);
    record_mem_encrypt_request(page.get());
    EXPECT_EQ((page->header.capability_flags & mem_encryption_requested) != 0, r.requested);
  }
}

TEST_F(MainRoutine, TextConsoleFollowsTheModeNumber) {
  struct row {
    u8 mode;
    u64 memory;
    u16 port;
  };
  // Only mode 7 selects the memory at 0xb0000 with port 0x3b4. Mode 0x87 is 7 with the top bit set
  // and gets the other pair, so the whole byte is compared and no bit is masked off.
  const row rows[] = {{7, 0xb0000, 0x3b4}, {0, 0xb8000, 0x3d4}, {3, 0xb8000, 0x3d4}, {0x87, 0xb8000, 0x3d4}};
  for (const row& r : rows) {
    page->display.text_mode_number = r.mode;
    page->display.text_rows = 25;
    page->display.text_columns = 80;
    set_up_text_console_from(page.get());
    EXPECT_EQ(ground_state.text_console_memory, r.memory) << int(r.mode);
    EXPECT_EQ(ground_state.text_console_crtc_port, r.port) << int(r.mode);
    EXPECT_EQ(ground_state.vga_lines, 25);
    EXPECT_EQ(ground_state.vga_cols, 80);
  }
  // The console settings now name memory such as 0xb8000, which a host process does not normally
  // have mapped, so they must not outlive this test.
  ground_state_reset();
}

TEST_F(MainRoutine, SanitisingKeepsOnlyTheListedRanges) {
  u8* bytes = reinterpret_cast<u8*>(page.get());
  // The final OR makes each byte odd and therefore nonzero, so a cleared byte can't be mistaken
  // for a kept one. Byte 1, for example, gets 8 | 1 = 9.
  for (size_t i = 0; i < sizeof(boot_param_page); ++i) bytes[i] = static_cast<u8>(i * 7 + 1) | 1;
  std::vector<u8> before(bytes, bytes + sizeof(boot_param_page));
  // The expectation comes from sanitise_table itself: a byte counts as kept when at least one
  // range covers it.
  std::vector<bool> kept(sizeof(boot_param_page), false);
  for (const sanitise_range& r : sanitise_table)
    for (u32 i = 0; i < r.length; ++i) kept[r.offset + i] = true;

  sanitise_boot_param_page(page.get());
  for (size_t i = 0; i < sizeof(boot_param_page); ++i)
    ASSERT_EQ(bytes[i], kept[i] ? before[i] : 0) << "offset 0x" << std::hex << i;
  // The loop above follows whatever the table says and would accept a wrong entry. These fields
  // are named one by one, so adding one of them to the table fails here.
  EXPECT_EQ(page->stale_header_marker, 0);
  EXPECT_EQ(page->acpi_root_pointer_address, 0u);
  EXPECT_EQ(page->initrd_address_high, 0u);
  EXPECT_EQ(page->cmdline_addr_high, 0u);
  EXPECT_EQ(page->keyboard_shift_flags, 0);
}

TEST_F(MainRoutine, PlacementChecksInOrder) {
  constexpr u64 size = 0x2200000;
  constexpr u64 low_heap = 0x100000;
  struct row {
    const char* name;
    u64 output, virt, heap;
    const char* halt;
  };
  // Rows with two faults fix the order of the checks. The limits are inclusive or exclusive as the
  // neighbouring rows show: 0x3de00000 + 0x2200000 is exactly 0x40000000 (1 GiB) and passes, while
  // the next 2 MiB step ends at 0x40200000 and halts. A heap at 1 << 46 is refused, one page lower
  // is accepted.
  const row rows[] = {
      {"all fine", 0x1000000, 0x1000000, low_heap, nullptr},
      {"output 0x1100000", 0x1100000, 0x1000000, low_heap, msg_phys_misaligned},
      {"virtual misaligned", 0x1000000, 0x1100000, low_heap, msg_virt_misaligned},
      {"both misaligned: physical first", 0x1100000, 0x1100000, low_heap, msg_phys_misaligned},
      {"heap at 64 TiB", 0x1000000, 0x1000000, 1ull << 46, msg_address_too_large},
      {"heap just below 64 TiB", 0x1000000, 0x1000000, (1ull << 46) - 0x1000, nullptr},
      {"virtual end exactly 1 GiB", 0x1000000, 0x3de00000, low_heap, nullptr},
      {"virtual end beyond 1 GiB", 0x1000000, 0x3e000000, low_heap, msg_virt_beyond_area},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // halt_message_of gives an empty string when the call returns without halting, so a null halt
    // column is compared as "".
    EXPECT_EQ(halt_message_of([&] { check_placement_choice(r.output, r.virt, size, r.heap); }),
              r.halt ? r.halt : "");
  }
}

TEST_F(MainRoutine, NeededSizeIsTheLargerRoundedTo2MiB) {
  // The larger value wins whichever argument it is, and is then rounded up: 0x205b73c becomes
  // 0x2200000, and 0x1e2c000 becomes 0x2000000. A size that is already a multiple of 2 MiB stays
  // as it is.
  EXPECT_EQ(decompressor_needed_size(0x205b73c, 0x1e2c000), 0x2200000u);
  EXPECT_EQ(decompressor_needed_size(0x1000, 0x1e2c000), 0x2000000u);
  EXPECT_EQ(decompressor_needed_size(0x200000, 0x200000), 0x200000u);
}

TEST_F(MainRoutine, RangesOverlapOnlyWhenTheyShareAByte) {
  struct row {
    const char* name;
    u64 a, a_size, b, b_size;
    bool overlap;
  };
  // Ranges include their start but not their end, and an empty one overlaps nothing. The rows at
  // the top catch sums that wrap: 0xffffffffffff0000 + 0x100000 wraps to 0xf0000, yet the range
  // must still cover addresses near the top and must not reach round to 0x1000. In the last row
  // both starts have the low half 0x1000000, so a comparison cut to 32 bits would report an
  // overlap.
  const row rows[] = {
      {"b ends where a starts", 0x1000, 0x1000, 0x800, 0x800, false},
      {"b's last byte is a's first", 0x1000, 0x1000, 0x800, 0x801, true},
      {"b starts at a's last byte", 0x1000, 0x1000, 0x1fff, 0x10, true},
      {"b starts where a ends", 0x1000, 0x1000, 0x2000, 0x10, false},
      {"b inside a", 0x1000, 0x1000, 0x1400, 0x10, true},
      {"a inside b", 0x1400, 0x10, 0x1000, 0x1000, true},
      {"empty b inside a", 0x1000, 0x1000, 0x1400, 0, false},
      {"empty a", 0x1000, 0, 0x0, 0x10000, false},
      {"b reaches past the top", 0xfffffffffffff000ull, 0x1000, 0xffffffffffff0000ull, 0x100000, true},
      {"b past the top, a below it", 0x1000, 0x1000, 0xffffffffffff0000ull, 0x100000, false},
      {"b at the top, 4 GiB high halves", 0x1000000, 0x869000, 0x101000000ull, 0x1000, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Overlap is symmetric, so each row is also run with the arguments exchanged; this covers the
    // mirrored cases without rows of their own.
    EXPECT_EQ(ranges_overlap(r.a, r.a_size, r.b, r.b_size), r.overlap);
    EXPECT_EQ(ranges_overlap(r.b, r.b_size, r.a, r.a_size), r.overlap);
  }
}

TEST_F(MainRoutine, InitrdCheckNamesTheDiskAndTheRange) {
  page->header.initrd_address_low = 0x15e0000;
  page->header.initrd_size_low = 0xa00000;
  // The message gives inclusive ends: 0x15e0000 + 0xa00000 - 1 is 0x1fdffff. The second call
  // shortens the area to 0x5e0000 bytes, so that it ends at 0x15dffff, right before the disk, and
  // passes.
  EXPECT_EQ(halt_message_of([&] { check_initrd_clear_of(page.get(), 0x1000000, 0x869000, msg_initrd_in_work_area); }),
            "Initial RAM disk 0x15e0000-0x1fdffff overlaps the work area 0x1000000-0x1868fff");
  EXPECT_EQ(halt_message_of([&] { check_initrd_clear_of(page.get(), 0x1000000, 0x5e0000, msg_initrd_in_work_area); }),
            "");
  // The high halves count.
  page->initrd_address_high = 1;
  EXPECT_EQ(halt_message_of([&] { check_initrd_clear_of(page.get(), 0x1000000, 0x869000, msg_initrd_in_work_area); }),
            "");
  // With the high size half at 2 the disk is 0x200a00000 bytes long and reaches 0x201fdffff,
  // across the area at 4 GiB. Its low half alone would end far below that area.
  page->initrd_size_high = 2;
  page->initrd_address_high = 0;
  EXPECT_EQ(halt_message_of([&] { check_initrd_clear_of(page.get(), 0x100000000ull, 0x1000, msg_initrd_in_output); }),
            "Initial RAM disk 0x15e0000-0x201fdffff overlaps the kernel area 0x100000000-0x100000fff");
  // No disk.
  page->initrd_size_high = 0;
  // A total size of zero means no disk, even though the address left in the page still lies inside
  // the work area.
  page->header.initrd_size_low = 0;
  EXPECT_EQ(halt_message_of([&] { check_initrd_clear_of(page.get(), 0x1000000, 0x869000, msg_initrd_in_work_area); }),
            "");
}

// A whole run over a small payload at a 2 MiB-aligned output.
class MainRun : public MainRoutine {
 protected:
  // The stream and the decoded bytes are members because inputs keeps a bare pointer into the
  // stream, which must stay valid and must not be reallocated until the run is over. The decoded
  // payload has 0x2118 bytes, more than the memory size of 0x1000, so the decoded size determines
  // the kernel area.
  void SetUp() override {
    MainRoutine::SetUp();
    sample = make_sample_kernel();
    decoded = build_decoded_payload(sample.kernel);
    stream = xz_with_trailer(decoded, static_cast<uint32_t>(decoded.size()));
    inputs.payload = stream.data();
    inputs.compressed_length = stream.size();
    inputs.decompressed_size = decoded.size();
    inputs.kernel_memory_size = 0x1000;
    inputs.relocation_window = sample.window;
    inputs.heap_address = 0x100000;
    // The alignment satisfies the physical placement check, and aligned_alloc wants a size that is
    // a multiple of it. TearDown releases the block with free.
    output = static_cast<u8*>(std::aligned_alloc(0x200000, 0x200000));
  }
  void TearDown() override { std::free(output); }

  sample_kernel sample;
  std::vector<uint8_t> decoded, stream;
  decompressor_inputs inputs{};
  u8* output = nullptr;
};

TEST_F(MainRun, ReturnsTheEntryAndDropsTheInterruptTable) {
  page->header.header_flags = placement_randomised | protected_part_high;
  page->acpi_root_pointer_address = 0xf0000;
  // With nokaslr the output stays at the address handed in, which the checks below depend on. The
  // entry is then output + 0x80, since the sample's entry 0x1000080 lies 0x80 above its link base.
  set_cmdline("nokaslr console=ttyS0");
  host_machine.idt_limit = 0x1ff;
  u64 entry = decompressor_main_with(page.get(), reinterpret_cast<uintptr_t>(output), inputs);
  EXPECT_EQ(entry, reinterpret_cast<uintptr_t>(output) + 0x80);
  // Placement did not randomise in this boot, whatever the loader passed.
  EXPECT_EQ(page->header.header_flags, protected_part_high);
  EXPECT_EQ(ground_state.current_boot_param_page, page.get());
  // A loader's root pointer in a page that needs no sanitising is kept.
  EXPECT_EQ(page->acpi_root_pointer_address, 0xf0000u);
  EXPECT_EQ(host_machine.idt_limit, 0);
  EXPECT_EQ(host_machine.idt_base, 0u);
  EXPECT_GE(host_machine.idt_loads, 1);
  // No relocation at the link address: the field is as linked.
  uint32_t field;
  std::memcpy(&field, output + sample.field32, 4);
  EXPECT_EQ(field, sample.value32);
  EXPECT_NE(ground_state.port_access_table.in8, nullptr);
  // The scratch heap starts at the image's own array, not at inputs.heap_address, whose 0x100000
  // is not memory the host provides.
  EXPECT_EQ(ground_state.scratch_heap_start, reinterpret_cast<uintptr_t>(scratch_heap));
}

TEST_F(MainRun, StalePageIsSanitisedAndLosesItsRootPointer) {
  page->stale_header_marker = 0xff;
  page->acpi_root_pointer_address = 0xf0000;
  page->edid_block[5] = 0x13;
  page->header.work_area_size = 0x1234000;
  decompressor_main_with(page.get(), reinterpret_cast<uintptr_t>(output), inputs);
  EXPECT_EQ(page->stale_header_marker, 0);
  EXPECT_EQ(page->acpi_root_pointer_address, 0u);
  EXPECT_EQ(page->edid_block[5], 0);
  EXPECT_EQ(page->header.work_area_size, 0x1234000u);
}

TEST_F(MainRun, PageWithoutMarkerIsLeftAsTheLoaderBuiltIt) {
  u8* bytes = reinterpret_cast<u8*>(page.get());
  // Some of these bytes may be zero, which does no harm here: the page is compared with a snapshot
  // and not with zero.
  for (size_t i = 0; i < sizeof(boot_param_page); ++i) bytes[i] = static_cast<u8>(i * 13 + 5);
  page->stale_header_marker = 0;
  page->display.text_rows = 0;  // a silent console
  set_cmdline("nokaslr");  // placement would set its flag
  // The snapshot must follow the edits to the marker, the text rows and the command line, or they
  // would count as changes made by the run.
  std::vector<u8> before(bytes, bytes + sizeof(boot_param_page));
  decompressor_main_with(page.get(), reinterpret_cast<uintptr_t>(output), inputs);
  // Only the fields the image writes itself may differ: the header flags
  // (placement_randomised cleared), the capability flags and the
  // root pointer (which the lookup returns unchanged here).
  auto written = [](size_t i) { return i == 0x211 || i == 0x236 || i == 0x237 || (i >= 0x70 && i < 0x78); };
  for (size_t i = 0; i < sizeof(boot_param_page); ++i)
    if (!written(i)) { ASSERT_EQ(bytes[i], before[i]) << "offset 0x" << std::hex << i; }
  EXPECT_EQ(page->header.header_flags, before[0x211] & ~placement_randomised);
  u64 preset;
  std::memcpy(&preset, &before[0x70], 8);
  EXPECT_EQ(page->acpi_root_pointer_address, preset);
}

TEST_F(MainRun, MisalignedOutputHaltsBeforeUnpacking) {
  std::memset(output, 0xee, 0x101000);
  // One MiB into the 2 MiB block, so the address is misaligned but still owned by the test: a
  // wrongly started decode would show up as changed bytes, not as a crash.
  u64 misaligned = reinterpret_cast<uintptr_t>(output) + 0x100000;
  EXPECT_EQ(halt_message_of([&] { decompressor_main_with(page.get(), misaligned, inputs); }), msg_phys_misaligned);
  // Nothing was decoded at the refused address.
  EXPECT_EQ(output[0x100000], 0xee);
  EXPECT_EQ(output[0x100001], 0xee);
}

// A loader put the initial RAM disk where the image works: the routine stops
// before it decodes anything, naming the disk.
TEST_F(MainRun, InitrdInTheWorkAreaOrTheKernelAreaHaltsBeforeUnpacking) {
  const u64 out = reinterpret_cast<uintptr_t>(output);
  // The kernel area is the larger of the decoded size and the memory size, here 0x2118 bytes. This
  // is the extent expected in messages about the output.
  const u64 area = std::max<u64>(decoded.size(), inputs.kernel_memory_size);
  struct row {
    const char* name;
    u64 at;  // the output address handed in
    u32 work_area_size;
    u64 initrd, initrd_size;
    u32 initrd_high;  // written to initrd_address_high
    u8 stale;
    const char* format;  // null: the run completes
    u64 named_initrd;    // the disk's first byte in the message
    // Where the loader put the part and its memory image's size; a message
    // about them names that range rather than the work area.
    u64 load_address = 0, image_memory_size = 0;
  };
  // The stale row halts before anything is written, so it may hand in an
  // address below 4 GiB that the host does not own: a stale page loses the
  // high halves, as the heads ignore them there.
  const row rows[] = {
      {"disk at the work area's end", out, 0x100000, out + 0xff000, 0x2000, 0, 0, msg_initrd_in_work_area,
       out + 0xff000},
      {"disk right behind the work area", out, 0x100000, out + 0x100000, 0x2000, 0, 0, nullptr, 0},
      {"small work area, disk in the kernel area", out, 0x100, out + 0x1000, 0x10, 0, 0, msg_initrd_in_output,
       out + 0x1000},
      {"small work area, disk behind the kernel area", out, 0x100, out + area, 0x10, 0, 0, nullptr, 0},
      {"stale page, high half set", 0x1000000, 0x100000, 0x1001000, 0x10, 1, 0xff, msg_initrd_in_work_area,
       0x1001000},
      // The part loaded at 1 MiB: its file ends at 0x114400, its memory
      // image at 0x152000.
      {"disk behind the part's file, in its memory", out, 0x100000, 0x114400, 0x2000, 0, 0, msg_initrd_in_work_area,
       0x114400, 0x100000, 0x52000},
      {"disk over the part's last byte", out, 0x100000, 0x151fff, 0x2000, 0, 0, msg_initrd_in_work_area, 0x151fff,
       0x100000, 0x52000},
      {"disk behind the part's memory", out, 0x100000, 0x152000, 0x2000, 0, 0, nullptr, 0, 0x100000, 0x52000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The base version is named on purpose: MainRun::SetUp would allocate a second output and lose
    // the first.
    MainRoutine::SetUp();  // a fresh page; the payload and the output stay
    // Rows that complete leave a kernel in the output, so the fill is renewed for the check that
    // nothing was decoded.
    std::memset(output, 0xee, 0x200000);
    set_cmdline("nokaslr");
    page->header.work_area_size = r.work_area_size;
    page->header.initrd_address_low = static_cast<u32>(r.initrd);
    // The output may lie above 4 GiB on the host, so the high half of the real address is needed
    // as well. The stale row adds 1 to it, which sanitising must remove for the disk to overlap.
    page->initrd_address_high = static_cast<u32>(r.initrd >> 32) + r.initrd_high;
    page->header.initrd_size_low = static_cast<u32>(r.initrd_size);
    page->stale_header_marker = r.stale;
    // Inputs persist from row to row, so both values are written each time, zeros included.
    inputs.load_address = r.load_address;
    inputs.image_memory_size = r.image_memory_size;
    std::string halted = halt_message_of([&] { decompressor_main_with(page.get(), r.at, inputs); });
    if (r.format == nullptr) {
      EXPECT_EQ(halted, "");
      continue;
    }
    // Selects the range the message must name: the loaded part when the row gives it a size,
    // otherwise the work area or kernel area starting at the output address. A part at 0x100000
    // with 0x52000 bytes is printed as 0x100000-0x151fff.
    const u64 range = r.image_memory_size != 0 ? r.load_address : r.at;
    const u64 range_size = r.image_memory_size != 0          ? r.image_memory_size
                           : r.format == msg_initrd_in_work_area ? r.work_area_size
                                                                 : area;
    char expected[200];
    std::snprintf(expected, sizeof expected, r.format, static_cast<unsigned long long>(r.named_initrd),
                  static_cast<unsigned long long>(r.named_initrd + r.initrd_size - 1),
                  static_cast<unsigned long long>(range), static_cast<unsigned long long>(range + range_size - 1));
    EXPECT_EQ(halted, expected);
    EXPECT_EQ(output[0], 0xee) << "decoded into the area";
  }
}

TEST_F(MainRun, DecodingFailureHalts) {
  // Flipping one bit of the first byte breaks the stream's magic. The change is made in place, so
  // inputs.payload still points at the damaged stream.
  stream[0] ^= 1;
  EXPECT_EQ(halt_message_of([&] { decompressor_main_with(page.get(), reinterpret_cast<uintptr_t>(output), inputs); }),
            msg_xz_not_xz);
}

}  // namespace
