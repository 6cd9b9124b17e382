// The image's own XZ decoder, run in place the way the image runs it: the
// payload at relocation offset + compressed_offset inside one buffer, the
// output at the buffer's start.  Should the work area be too small, the
// output would overwrite unread input and the stream's checks would fail.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "image/build/elf_file.h"
#include "image/build/kernel_elf.h"
#include "image/lib/heap.h"
#include "image/xz/crc32.h"
#include "image/xz/xz.h"
#include "tests/unit/build/fixture.h"

namespace boot::test {
namespace {

void expect_in_place_decode(const std::string& kernel_path, const std::vector<uint8_t>& image, const pack_result& r) {
  uint64_t relocation_offset = le32(image, 0x260) - r.image_memory_size;
  uint64_t copy_payload = relocation_offset + r.compressed_offset;
  std::vector<uint8_t> area(copy_payload + r.compressed_length, 0xcc);
  std::memcpy(area.data() + copy_payload, &image[0x5000 + r.compressed_offset], r.compressed_length);

  scratch_heap_set_up();
  crc32_table_setup();
  xz_decoder d = xz_decoder_create(xz_mode_one_shot, 0);
  ASSERT_NE(d, nullptr);
  xz_io_buffers b{area.data() + copy_payload, 0, r.compressed_length, area.data(), 0, r.decompressed_size};
  xz_result result = xz_decoder_run(d, &b);
  xz_decoder_release(d);
  ASSERT_EQ(result, decode_done);
  ASSERT_EQ(b.output_used, r.decompressed_size);

  auto executable = executable_image(elf_file(read_file(kernel_path)));
  EXPECT_TRUE(std::equal(executable.begin(), executable.end(), area.begin()))
      << "kernel bytes differ after in-place decode";
}

TEST(InPlaceDecode, FixtureKernels) {
  for (const char* kind : {"mostly_zeros", "incompressible"}) {
    SCOPED_TRACE(kind);
    auto dir = fixture_dir(std::string("in_place_") + kind);
    kernel_recipe recipe;
    if (std::string(kind) == "incompressible") {
      std::mt19937 gen(7);
      std::vector<uint8_t> random(0x40000);
      for (auto& x : random) x = static_cast<uint8_t>(gen());
      write_file(dir + "/random.bin", random);
      recipe.extra_data = "\t.incbin \"" + dir + "/random.bin\"\n";
    }
    auto kernel = build_kernel(dir, recipe);
    std::vector<uint8_t> image;
    auto r = pack_with_standin(dir, kernel, false, &image);
    expect_in_place_decode(kernel, image, r);
  }
}

TEST(InPlaceDecode, TestKernelOfTheBootRig) {
  std::string kernel = BUILDER_TEST_KERNEL;
  if (!std::filesystem::exists(kernel)) GTEST_SKIP() << "no test kernel built at " << kernel;
  auto dir = fixture_dir("in_place_test_kernel");
  std::vector<uint8_t> image;
  auto r = pack_with_standin(dir, kernel, false, &image);
  expect_in_place_decode(kernel, image, r);
}

}  // namespace
}  // namespace boot::test
