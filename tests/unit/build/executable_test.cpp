// What the payload carries of the kernel file: the executable without
// symbols, string tables, debug or relocation sections.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace boot::test
