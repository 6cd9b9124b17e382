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

}  // namespace
}  // namespace boot::test
