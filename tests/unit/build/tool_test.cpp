// The make-image command itself: its one-line summary, its exit codes and
// --unchecked.
#include <gtest/gtest.h>

#include <algorithm>

#include "image/build/elf_file.h"
#include "tests/unit/build/fixture.h"

namespace boot::test {
namespace {

std::string tool_command(const std::string& dir, const std::string& kernel, const std::string& extra) {
  return std::string(MAKE_IMAGE_TOOL) + " --kernel " + kernel + " --out " + dir + "/image.bin --pm-link " +
         standin_link_list(dir) + " --work-dir " + dir + "/work " + extra + " 2>&1";
}

TEST(MakeImageTool, PrintsOneSummaryLine) {
  auto dir = fixture_dir("tool_summary");
  std::string out;
  ASSERT_EQ(run_shell(tool_command(dir, build_kernel(dir, {}), ""), &out), 0) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("work area 0x"), std::string::npos) << out;
  auto image = read_file(dir + "/image.bin");
  EXPECT_NE(out.find(std::to_string(image.size()) + " bytes"), std::string::npos) << out;
}

TEST(MakeImageTool, RefusesAMisalignedKernelUnlessUnchecked) {
  auto dir = fixture_dir("tool_unchecked");
  kernel_recipe r;
  r.max_page_size = "0x1000";
  auto kernel = build_kernel(dir, r);
  std::string out;
  EXPECT_EQ(run_shell(tool_command(dir, kernel, ""), &out), 1);
  EXPECT_NE(out.find("make-image: loadable segment 0"), std::string::npos) << out;
  EXPECT_NE(out.find("is not a multiple of 2 MiB"), std::string::npos) << out;
  EXPECT_EQ(run_shell(tool_command(dir, kernel, "--unchecked"), &out), 0) << out;
  EXPECT_NE(out.find("unchecked"), std::string::npos) << out;
}

TEST(MakeImageTool, AnswersUsageWithoutItsArguments) {
  std::string out;
  EXPECT_EQ(run_shell(std::string(MAKE_IMAGE_TOOL) + " --kernel x 2>&1", &out), 2);
  EXPECT_NE(out.find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace boot::test
