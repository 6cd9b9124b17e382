// The make-image command itself: its one-line summary, its exit codes and
// --unchecked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "image/build/elf_file.h"
#include "tests/unit/build/fixture.h"

namespace boot::test {
namespace {

// Runs the packing tool as a shell command on fixture kernels and checks its exit status, its text
// and the image it writes. The tests that pack first build a kernel in a fixture directory of
// their own, then name the output there. Standard error is folded into standard output, so one
// captured string holds both summaries and refusals. Exit status 0 goes with an image, 1 with a
// refused kernel and 2 with missing arguments.
std::string tool_command(const std::string& dir, const std::string& kernel, const std::string& extra) {
  return std::string(MAKE_IMAGE_TOOL) + " --kernel " + kernel + " --out " + dir + "/image.bin --pm-link " +
         standin_link_list(dir) + " --work-dir " + dir + "/work " + extra + " 2>&1";
}

TEST(MakeImageTool, PrintsOneSummaryLine) {
  auto dir = fixture_dir("tool_summary");
  std::string out;
  ASSERT_EQ(run_shell(tool_command(dir, build_kernel(dir, {}), ""), &out), 0) << out;
  // Since standard error is captured too, a stray warning would add a second newline and fail this
  // count.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("work area 0x"), std::string::npos) << out;
  auto image = read_file(dir + "/image.bin");
  EXPECT_NE(out.find(std::to_string(image.size()) + " bytes"), std::string::npos) << out;
}

TEST(MakeImageTool, RefusesAMisalignedKernelUnlessUnchecked) {
  auto dir = fixture_dir("tool_unchecked");
  kernel_recipe r;
  // 0x1000 is 4 KiB, so loadable segment 0 misses the 2 MiB multiple the tool demands.
  r.max_page_size = "0x1000";
  auto kernel = build_kernel(dir, r);
  std::string out;
  EXPECT_EQ(run_shell(tool_command(dir, kernel, ""), &out), 1);
  EXPECT_NE(out.find("make-image: loadable segment 0"), std::string::npos) << out;
  EXPECT_NE(out.find("is not a multiple of 2 MiB"), std::string::npos) << out;
  // The same kernel file is packed again, so the option alone accounts for the change from status
  // 1 to 0.
  EXPECT_EQ(run_shell(tool_command(dir, kernel, "--unchecked"), &out), 0) << out;
  EXPECT_NE(out.find("unchecked"), std::string::npos) << out;
}

// The release text takes the build account, host and date from the
// environment: two people packing the same kernel on different machines, in
// different directories, get the same image.
TEST(MakeImageTool, IsReproducibleForAnyone) {
  auto dir = fixture_dir("tool_reproducible");
  auto kernel = build_kernel(dir, {});
  // The trailing space separates the last assignment from the tool's path when the command is put
  // together.
  const std::string fixed =
      "SOURCE_DATE_EPOCH=86400 BOOTIMAGE_BUILD_ACCOUNT=alice BOOTIMAGE_BUILD_HOST=lab.example ";
  std::vector<std::vector<uint8_t>> images;
  for (const char* who : {"bob", "carol"}) {
    std::string sub = dir + "/" + who;
    std::filesystem::create_directories(sub + "/tmp");
    // USER, TMPDIR, the output path and the link list differ between the two packs, while the
    // kernel and the fixed settings are shared.
    std::string command = "env USER=" + std::string(who) + " TMPDIR=" + sub + "/tmp " + fixed + MAKE_IMAGE_TOOL +
                          " --kernel " + kernel + " --out " + sub + "/image.bin --pm-link " + standin_link_list(sub) +
                          " 2>&1";
    std::string out;
    ASSERT_EQ(run_shell(command, &out), 0) << out;
    images.push_back(read_file(sub + "/image.bin"));
  }
  EXPECT_TRUE(images[0] == images[1]) << "two packs of the same kernel differ";
  // The text is read straight from the image at offset 0x44c0. An epoch of 86400 seconds is
  // exactly one day, hence midnight on Jan 2 1970.
  std::string release(images[0].begin() + 0x44c0, images[0].begin() + 0x44c0 + 96);
  EXPECT_EQ(release.rfind("0.1.0-bootimage (alice@lab.example) #1 SMP PREEMPT Fri Jan  2 00:00:00 UTC 1970", 0), 0u)
      << release;
}

TEST(MakeImageTool, AnswersUsageWithoutItsArguments) {
  std::string out;
  // Without --out the tool must stop at its usage text, so the kernel name x need not exist.
  EXPECT_EQ(run_shell(std::string(MAKE_IMAGE_TOOL) + " --kernel x 2>&1", &out), 2);
  EXPECT_NE(out.find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace boot::test
