// The decoder as the image builds it (one-shot only): it still decodes every
// kind of stream in one shot, and it refuses the multi-call modes, whose
// symbol loop it leaves out, instead of running them through the one-shot
// loop.

#include <gtest/gtest.h>

#include "image/lib/ground_state.h"
#include "tests/unit/xz/xz_test_util.h"

using namespace xztest;

namespace {

static_assert(!boot::xz_multi_call, "this test must be built as the image builds the decoder");

struct image_case {
  const char *name;
  bytes plain;
  encode_options opt;
};

encode_options opts(bool x86, uint32_t dict, uint64_t block_size = 0) {
  encode_options o;
  o.x86 = x86;
  o.check = LZMA_CHECK_CRC32;
  o.dict_size = dict;
  o.block_size = block_size;
  return o;
}

TEST(XzImageBuild, DecodesInOneShot) {
  const image_case cases[] = {
      {"code_x86", code_bytes(400000, 3), opts(true, 1 << 20)},
      {"text_blocks", text_bytes(300000, 5), opts(false, 64 << 10, 70000)},
      {"stored_chunks", random_bytes(200000, 9), opts(false, 1 << 20)},
      {"long_matches", bytes(500000, 0), opts(true, 4096)},
  };
  for (const auto &c : cases) {
    bytes stream = xz_encode(c.plain, c.opt);
    auto o = decode_one_shot(stream, c.plain.size());
    EXPECT_EQ(o.result, boot::decode_done) << c.name;
    EXPECT_EQ(o.input_used, stream.size()) << c.name;
    EXPECT_TRUE(o.output == c.plain) << c.name;
    EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 0) << c.name;
  }
}

TEST(XzImageBuild, RefusesTheMultiCallModes) {
  for (uint32_t mode : {boot::xz_mode_fixed_dictionary, boot::xz_mode_growing_dictionary}) {
    prepare_decoder_environment();
    EXPECT_EQ(boot::xz_decoder_create(mode, 1 << 20), nullptr) << mode;
    EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 0) << mode;
  }
}

}  // namespace
