// The overhead report: rooms from object paths, bytes from the link map, and
// the summary whose parts add up to the image's size less its payload.
#include <gtest/gtest.h>

#include <regex>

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

// The summary's overhead: its parts add up to its total, which is the file's
// size less the payload stream and its trailer.
TEST(SizeReport, SummaryPartsAddUpToTheFileLessThePayload) {
  auto dir = fixture_dir("size_report_summary");
  std::string out;
  std::string command = std::string(MAKE_IMAGE_TOOL) + " --kernel " + build_kernel(dir, {}) + " --out " + dir +
                        "/image.bin --pm-link " + standin_link_list(dir) + " --work-dir " + dir + "/work 2>&1";
  ASSERT_EQ(run_shell(command, &out), 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(payload (\d+) bytes from)"))) << out;
  uint64_t payload = std::stoull(m[1]);
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(overhead (\d+) bytes \(([^)]*)\))"))) << out;
  uint64_t total = std::stoull(m[1]);
  EXPECT_EQ(total, read_file(dir + "/image.bin").size() - payload);
  std::string parts = m[2];
  uint64_t sum = 0;
  std::set<std::string> names;
  std::regex part(R"((?:^|, )([a-z_][a-z_ ]*) (\d+))");
  for (std::sregex_iterator i(parts.begin(), parts.end(), part), end; i != end; ++i) {
    names.insert((*i)[1]);
    sum += std::stoull((*i)[2]);
  }
  EXPECT_EQ(sum, total) << out;
  EXPECT_TRUE(names.count("setup sectors")) << out;
  EXPECT_TRUE(names.count("pm_standin")) << out;
  EXPECT_TRUE(names.count("data page padding")) << out;
}

}  // namespace
}  // namespace boot::test
