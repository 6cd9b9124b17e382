// What the payload carries of the kernel file, and the figures that follow
// from the kernel: the executable without symbols, string tables, debug or
// relocation sections, the code size, the room placement needs and the reach
// of inverse fields.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "image/build/elf_file.h"
#include "image/build/kernel_elf.h"
#include "tests/unit/build/fixture.h"

namespace boot::test {
namespace {

std::vector<uint8_t> fixture_file(const std::string& name, const kernel_recipe& recipe = {}) {
  return read_file(build_kernel(fixture_dir(name), recipe));
}

TEST(Executable, LeavesDebugInformationOut) {
  kernel_recipe with_debug;
  with_debug.debug_info = true;
  auto plain = fixture_file("executable_plain");
  auto debug = fixture_file("executable_debug", with_debug);
  elf_file debug_elf(debug);
  bool has_debug = false;
  for (size_t i = 0; i < debug_elf.sections().size(); ++i)
    has_debug |= debug_elf.section_name(i).rfind(".debug_", 0) == 0;
  ASSERT_TRUE(has_debug) << "the fixture carries no debug sections";
  ASSERT_NE(plain.size(), debug.size());
  // The same loadable contents give the same executable and table.
  EXPECT_EQ(executable_image(elf_file(plain)), executable_image(debug_elf));
  auto a = relocations_of(plain), b = relocations_of(debug);
  EXPECT_EQ(a.add64, b.add64);
  EXPECT_EQ(a.inverse32, b.inverse32);
  EXPECT_EQ(a.add32, b.add32);
}

TEST(Executable, EndsWithTheLastFileDataOrTheLastDestination) {
  struct row {
    const char* name;
    uint64_t data_phys;
    bool bss_segment;
    uint64_t size;
  };
  // Code: 0x20 bytes at file 0x200000 for 0x1000000; data: 0x20 bytes at
  // file 0x400000.
  const row rows[] = {
      {"data at its file offset's place", 0, false, 0x400020},
      {"zero-initialised memory in a segment of its own", 0, true, 0x400020},
      {"data moving up to 0x600000", 0x1600000, false, 0x600020},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    kernel_recipe recipe;
    recipe.data_phys = r.data_phys;
    recipe.bss_segment = r.bss_segment;
    auto file = fixture_file("executable_size", recipe);
    elf_file elf(file);
    ASSERT_NO_THROW(check_kernel_conformance(elf, file.size()));
    EXPECT_EQ(executable_size(elf), r.size);
    auto image = executable_image(elf);
    ASSERT_EQ(image.size(), r.size);
    elf64_file_header h;
    std::memcpy(&h, image.data(), sizeof h);
    EXPECT_EQ(h.shoff, 0u);
    EXPECT_EQ(h.shnum, 0u);
    EXPECT_EQ(h.shstrndx, 0u);
  }
}

TEST(KernelFacts, CodeSizeComesFromTheExecutableSegmentsWithinTheMemory) {
  struct row {
    const char* name;
    void (*edit)(std::vector<uint8_t>& file);
    uint64_t code_size;
  };
  const row rows[] = {
      {"as built", [](std::vector<uint8_t>&) {}, 0x200000},
      // Not part of what is loaded: no reason to unprotect 2 GiB.
      {"code section header far outside every segment",
       [](std::vector<uint8_t>& f) {
         elf_file elf(f);
         elf64_section_header s = elf.sections()[1];
         ASSERT_TRUE(s.flags & elf::shf_execinstr);
         s.addr += 0x80000000;
         std::memcpy(f.data() + elf.header().shoff + sizeof s, &s, sizeof s);
       },
       0x200000},
      // The last segment executable: its 2 MiB step reaches past the
      // memory, 0x203020 bytes.
      {"data segment executable",
       [](std::vector<uint8_t>& f) {
         elf_file elf(f);
         elf64_program_header p = elf.program_headers()[1];
         p.flags |= elf::pf_x;
         std::memcpy(f.data() + elf.header().phoff + sizeof p, &p, sizeof p);
       },
       0x203020},
  };
  auto built = fixture_file("code_size");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto file = built;
    r.edit(file);
    auto facts = describe_kernel(elf_file(file), file.size());
    EXPECT_EQ(facts.memory_size, 0x203020u);
    EXPECT_EQ(facts.code_size, r.code_size);
  }
}

TEST(KernelFacts, UnpackSizeWithinWhatPlacementHolds) {
  struct row {
    uint64_t decoded, memory;
    bool refused;
  };
  const row rows[] = {
      {0x3f000000, 0x1000, false},
      {0x3f000001, 0x1000, true},
      {0x3ee00001, 0x3ee00000, false},
      {0x1000, 0x3f000000, false},
      {0x1000, 0x3f000001, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.decoded << " " << r.memory);
    if (r.refused) {
      EXPECT_THROW(check_unpack_size(r.decoded, r.memory), build_error);
    } else {
      EXPECT_NO_THROW(check_unpack_size(r.decoded, r.memory));
    }
  }
}

TEST(KernelFacts, LargestVirtualOffsetLeavesRoomForTheKernel) {
  EXPECT_EQ(largest_virtual_offset(0x203020), 0x3ec00000u);
  EXPECT_EQ(largest_virtual_offset(0x200000), 0x3ee00000u);
  EXPECT_EQ(largest_virtual_offset(0x3f000000), 0u);
  EXPECT_EQ(largest_virtual_offset(0x40000000), 0u);
}

// The fixture's inverse field at .data + 0x10, given the value that the
// largest offset brings exactly to -2^31, or one less.
TEST(RelocationTable, InverseFieldMustReachItsSymbolAtEveryOffset) {
  auto built = fixture_file("inverse_reach");
  const uint64_t largest = 0x3ec00000;
  for (int64_t below : {0, 1}) {
    SCOPED_TRACE(below);
    auto file = built;
    elf_file elf(file);
    const auto& data = elf.sections()[3];
    ASSERT_EQ(elf.section_name(3), ".data");
    int32_t value = static_cast<int32_t>(INT32_MIN + static_cast<int64_t>(largest) - below);
    std::memcpy(file.data() + data.offset + 0x10, &value, sizeof value);
    if (below) {
      EXPECT_THROW(collect_relocations(elf_file(file), largest), build_error);
    } else {
      EXPECT_NO_THROW(collect_relocations(elf_file(file), largest));
    }
  }
}

}  // namespace
}  // namespace boot::test
