// work_area_size: the decoder's output never overtakes payload bytes it has
// not read, and the decoded payload and the kernel's memory image end below
// the live part of the image copy.
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <random>

#include "image/build/elf_file.h"
#include "image/build/image_file.h"
#include "tests/unit/build/fixture.h"

namespace boot::test {
namespace {

struct area_case {
  const char* name;
  std::string extra_data;  // what makes the payload compress well or badly
};

class WorkArea : public ::testing::TestWithParam<area_case> {};

TEST_P(WorkArea, CoversInPlaceDecoding) {
  const auto& c = GetParam();
  auto dir = fixture_dir(std::string("work_area_") + c.name);
  kernel_recipe recipe;
  recipe.extra_data = c.extra_data;
  if (c.extra_data.find("random.bin") != std::string::npos) {
    std::mt19937 gen(42);
    std::vector<uint8_t> random(0x60000);
    for (auto& b : random) b = static_cast<uint8_t>(gen());
    write_file(dir + "/random.bin", random);
    recipe.extra_data = "\t.incbin \"" + dir + "/random.bin\"\n";
  }
  std::vector<uint8_t> image;
  auto r = pack_with_standin(dir, build_kernel(dir, recipe), false, &image);

  uint64_t work = le32(image, 0x260);
  ASSERT_GE(work, r.image_memory_size);
  uint64_t relocation_offset = work - r.image_memory_size;
  EXPECT_EQ(relocation_offset % 4096, 0u) << "the copy's page tables must stay page aligned";

  // Condition 1.
  expect_output_never_overtakes_input(image, relocation_offset + r.compressed_offset);
  // Condition 2: the decoded payload and the kernel's memory image end at or
  // below the end of the payload in the copy, where its live data begins.
  uint64_t copy_payload_end = relocation_offset + r.compressed_offset + r.compressed_length;
  EXPECT_LE(r.decompressed_size, copy_payload_end);
  EXPECT_LE(r.kernel.memory_size, copy_payload_end);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, WorkArea,
    ::testing::Values(area_case{"mostly_zeros", ""},
                      area_case{"incompressible", "random.bin"},
                      area_case{"large_memory_image", "\t.section .bss\n\t.skip 0x3000000\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct plan_case {
  const char* name;
  pm_link_facts link;
  payload_facts payload;
  uint64_t relocation_offset;
};

pm_link_facts link_with(uint64_t compressed_offset, uint64_t image_memory_size) {
  pm_link_facts l;
  l.compressed_offset = compressed_offset;
  l.image_memory_size = image_memory_size;
  return l;
}

class WorkAreaPlan : public ::testing::TestWithParam<plan_case> {};

TEST_P(WorkAreaPlan, IsTheSmallestPageMultipleMeetingBothConditions) {
  const auto& c = GetParam();
  auto plan = plan_work_area(c.link, c.payload);
  EXPECT_EQ(plan.relocation_offset, c.relocation_offset);
  EXPECT_EQ(plan.size, c.relocation_offset + c.link.image_memory_size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkAreaPlan,
    ::testing::Values(
        // The decoder's lead binds: lead + slack - offset, rounded up to a page.
        plan_case{"lead_binds", link_with(0x2b9, 0x6ec000), {0x1000, 0x100000, 0x200000, 0x1000}, 0x210000},
        // The kernel's memory image binds: it must end below the copy's code.
        plan_case{"memory_image_binds", link_with(0x2b9, 0x6ec000), {0x6a0370, 0x205b73c, 0x10000, 0x3000000},
                  0x2960000},
        // The decoded length binds.
        plan_case{"decoded_length_binds", link_with(0x2b9, 0x6ec000), {0x6a0370, 0x205b73c, 0x10000, 0x1e2c000},
                  0x19bc000},
        // A payload far into the part needs no distance at all.
        plan_case{"nothing_needed", link_with(0x200000, 0x300000), {0x100, 0x200, 0x100, 0x100}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WorkAreaPlanLimits, RefusesAWorkAreaBeyondTheHeaderField) {
  EXPECT_THROW(plan_work_area(link_with(0x2b9, 0x6ec000), {0x1000, 0xfff00000u, 0xfff00000u, 0x1000}),
               build_error);
}

}  // namespace
}  // namespace boot::test
