// The overhead report: rooms from object paths, bytes from the link map, and
// the summary whose parts add up to the image's size less its payload.
#include <gtest/gtest.h>


#include "image/build/size_report.h"
#include "tests/unit/build/fixture.h"

namespace boot::test {
namespace {

struct room_case {
  const char* object;
  const char* room;
};

TEST(SizeReport, NamesTheRoomOfTheSourceBehindEachObject) {
  const room_case cases[] = {
      {"/b/image/xz/CMakeFiles/boot_xz_fs.dir/./lzma2.cpp.o", "xz"},
      // Built by a target of another folder: the source's folder counts.
      {"/b/image/lib/CMakeFiles/boot_console_fs.dir/__/decompressor/console.cpp.o", "decompressor"},
      {"/b/image/head/CMakeFiles/boot_head_asm.dir/__/paging/idt_stubs.S.o", "paging"},
      // The build folder's own name does not count.
      {"/work/image/b/image/efi/CMakeFiles/boot_efi_fs.dir/entry.S.o", "efi"},
      {"image/build/default-image/payload.o", "build"},
      {"/tmp/fixture/pm_standin.o", "pm_standin"},
  };
  for (const auto& c : cases) EXPECT_EQ(room_of_object(c.object), c.room) << c.object;
}

// A map as GNU ld writes it: names that stand alone when they are long,
// fills, patterns, symbols, data statements, sections that are not counted.
constexpr char sample_map[] = R"(Memory Configuration

Name             Origin             Length             Attributes
*default*        0x0000000000000000 0xffffffffffffffff

Linker script and memory map

LOAD /b/image/xz/CMakeFiles/boot_xz_fs.dir/./lzma2.cpp.o
                0x0000000000000000                . = 0x0

.head.text      0x0000000000000000      0x2b6
 *(.head.text)
 .head.text     0x0000000000000000      0x2b6 /b/image/head/CMakeFiles/boot_head_asm.dir/./head.S.o
                0x0000000000000000                pm_head_32

.payload        0x00000000000002b6     0x5450
 .payload       0x00000000000002b6     0x5450 /w/payload.o

.text           0x0000000000005710     0x1000
 *(.text .text.*)
 .text          0x0000000000005710      0x800 /b/image/xz/CMakeFiles/boot_xz_fs.dir/./lzma2.cpp.o
                0x0000000000005710                boot::lzma2_decode
 *fill*         0x0000000000005f10        0x10 
 .text._ZN4boot27a_rather_long_function_nameEv
                0x0000000000005f20      0x100 /b/image/lib/CMakeFiles/boot_console_fs.dir/__/decompressor/console.cpp.o
 .text          0x0000000000006020       0x20 /b/image/xz/CMakeFiles/boot_xz_fs.dir/./bcj.cpp.o

.rodata         0x0000000000006040       0x30
                0x0000000000006040                . = ALIGN (0x8)
                0x0000000000006040        0x1 BYTE 0x5a
                0x0000000000006044        0x4 LONG 0x10
 .rodata.str1.1
                0x0000000000006048        0x8 /b/image/lib/CMakeFiles/boot_lib_fs.dir/./print.cpp.o

.bss            0x0000000000008000     0x2000
 .bss           0x0000000000008000     0x2000 /b/image/lib/CMakeFiles/boot_lib_fs.dir/./print.cpp.o

.debug_line_str
                0x0000000000000000      0x99d
 .debug_line_str
                0x0000000000000000      0x99d /b/image/xz/CMakeFiles/boot_xz_fs.dir/./lzma2.cpp.o
)";

TEST(SizeReport, ChargesEachInputSectionOfTheCountedOutputSections) {
  auto rooms = bytes_by_room(sample_map, {".head.text", ".text", ".rodata"}, "linker script");
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& r : rooms) got.emplace_back(r.room, r.bytes);
  std::vector<std::pair<std::string, uint64_t>> want = {
      {"xz", 0x820}, {"head", 0x2b6}, {"decompressor", 0x100}, {"lib", 8}, {"linker script", 5}};
  EXPECT_EQ(got, want);
}

// Finds the decimal number that stands right between `before` and `after` in
// the text; `end` (when given) receives the position just past `after`.
bool number_between(const std::string& text, const std::string& before, const std::string& after, uint64_t* value,
                    size_t* end) {
  for (size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
    size_t digits = at + before.size(), stop = digits;
    while (stop < text.size() && text[stop] >= '0' && text[stop] <= '9') ++stop;
    if (stop == digits || text.compare(stop, after.size(), after) != 0) continue;
    *value = std::stoull(text.substr(digits, stop - digits));
    if (end) *end = stop + after.size();
    return true;
  }
  return false;
}

// The summary's overhead: its parts add up to its total, which is the file's
// size less the payload stream and its trailer.
TEST(SizeReport, SummaryPartsAddUpToTheFileLessThePayload) {
  auto dir = fixture_dir("size_report_summary");
  std::string out;
  std::string command = std::string(MAKE_IMAGE_TOOL) + " --kernel " + build_kernel(dir, {}) + " --out " + dir +
                        "/image.bin --pm-link " + standin_link_list(dir) + " --work-dir " + dir + "/work 2>&1";
  ASSERT_EQ(run_shell(command, &out), 0) << out;
  uint64_t payload = 0, total = 0;
  size_t parts_start = 0;
  ASSERT_TRUE(number_between(out, "payload ", " bytes from", &payload, nullptr)) << out;
  ASSERT_TRUE(number_between(out, "overhead ", " bytes (", &total, &parts_start)) << out;
  EXPECT_EQ(total, read_file(dir + "/image.bin").size() - payload);
  size_t parts_end = out.find(')', parts_start);
  ASSERT_NE(parts_end, std::string::npos) << out;
  std::string parts = out.substr(parts_start, parts_end - parts_start);
  uint64_t sum = 0;
  std::set<std::string> names;
  // Each part is "<name> <bytes>", the parts separated by ", ".
  for (size_t at = 0; at <= parts.size();) {
    size_t next = parts.find(", ", at);
    if (next == std::string::npos) next = parts.size();
    std::string one = parts.substr(at, next - at);
    size_t space = one.rfind(' ');
    ASSERT_NE(space, std::string::npos) << one;
    names.insert(one.substr(0, space));
    sum += std::stoull(one.substr(space + 1));
    at = next + 2;
  }
  EXPECT_EQ(sum, total) << out;
  EXPECT_TRUE(names.count("setup sectors")) << out;
  EXPECT_TRUE(names.count("pm_standin")) << out;
  EXPECT_TRUE(names.count("data page padding")) << out;
}

}  // namespace
}  // namespace boot::test
