// Streams made by liblzma decode to the original bytes, in one-shot mode
// (input and output ending at guard pages) and in the multi-call modes.

#include <gtest/gtest.h>

#include "image/lib/ground_state.h"
#include "tests/unit/xz/xz_test_util.h"

using namespace xztest;

namespace {

// One row feeds both parameterized tests below. The name also becomes the test's suffix, so it has
// to be unique and made of letters, digits and underscores.
struct roundtrip_case {
  const char *name;
  char data_kind;  // 't' text, 'c' code, 'r' random, 'z' zeros
  size_t size;
  encode_options opt;
};

// Any letter without a case of its own falls through to zeros. The other kinds depend only on size
// and seed, so a failing row reproduces exactly.
bytes sample(char kind, size_t n, uint32_t seed) {
  switch (kind) {
    case 't':
      return text_bytes(n, seed);
    case 'c':
      return code_bytes(n, seed);
    case 'r':
      return random_bytes(n, seed);
    default:
      return bytes(n, 0);
  }
}

// Fields not passed here, such as the preset, keep their encode_options defaults. A nonzero
// block_size sends xz_encode down its multi-block path, which also writes the sizes into the block
// headers; 0 gives a single block.
encode_options opts(bool x86, lzma_check check, uint32_t dict, uint32_t lc = 3, uint32_t lp = 0,
                    uint32_t pb = 2, uint64_t block_size = 0) {
  encode_options o;
  o.x86 = x86;
  o.check = check;
  o.dict_size = dict;
  o.lc = lc;
  o.lp = lp;
  o.pb = pb;
  o.block_size = block_size;
  return o;
}

// LZMA2 allows lc + lp up to 4, so a new row must stay within that; 4+0, 0+4, 2+2 and 1+3 sit
// right at the limit. In the last three rows the data is cut into several blocks: 700000 by 100000
// gives 7, 500000 by 65536 gives 8 with a last one of 41248 bytes, and 300000 by 70000 gives 5
// with a last one of 20000.
const roundtrip_case roundtrip_cases[] = {
    {"x86_crc32_dict4k", 'c', 300000, opts(true, LZMA_CHECK_CRC32, 4096)},
    {"x86_crc32_dict64k", 'c', 300000, opts(true, LZMA_CHECK_CRC32, 64 << 10)},
    {"x86_none_dict1m", 'c', 500000, opts(true, LZMA_CHECK_NONE, 1 << 20)},
    {"x86_crc32_dict64m", 'c', 3000000, opts(true, LZMA_CHECK_CRC32, 64u << 20)},
    {"lzma2_crc32_dict4k", 't', 200000, opts(false, LZMA_CHECK_CRC32, 4096)},
    {"lzma2_none_dict6k", 't', 200000, opts(false, LZMA_CHECK_NONE, 6144)},
    {"lzma2_crc32_dict8m", 't', 2500000, opts(false, LZMA_CHECK_CRC32, 8u << 20)},
    {"lc4_lp0_pb0", 't', 200000, opts(false, LZMA_CHECK_CRC32, 1 << 20, 4, 0, 0)},
    {"lc0_lp4_pb4", 'c', 200000, opts(true, LZMA_CHECK_CRC32, 1 << 20, 0, 4, 4)},
    {"lc2_lp2_pb1", 't', 200000, opts(false, LZMA_CHECK_CRC32, 1 << 20, 2, 2, 1)},
    {"lc1_lp3_pb3", 'c', 200000, opts(false, LZMA_CHECK_NONE, 1 << 20, 1, 3, 3)},
    {"lc0_lp0_pb0", 't', 100000, opts(false, LZMA_CHECK_CRC32, 1 << 20, 0, 0, 0)},
    {"incompressible_stored_chunks", 'r', 300000, opts(false, LZMA_CHECK_CRC32, 1 << 20)},
    {"incompressible_x86", 'r', 150000, opts(true, LZMA_CHECK_NONE, 1 << 20)},
    {"zeros_long_matches", 'z', 1000000, opts(false, LZMA_CHECK_CRC32, 1 << 20)},
    {"empty", 'z', 0, opts(false, LZMA_CHECK_CRC32, 1 << 20)},
    {"empty_x86_none", 'z', 0, opts(true, LZMA_CHECK_NONE, 4096)},
    {"tiny_3_bytes_x86", 'c', 3, opts(true, LZMA_CHECK_CRC32, 4096)},
    {"blocks_x86_crc32", 'c', 700000, opts(true, LZMA_CHECK_CRC32, 1 << 20, 3, 0, 2, 100000)},
    {"blocks_lzma2_none", 't', 500000, opts(false, LZMA_CHECK_NONE, 64 << 10, 3, 0, 2, 65536)},
    {"blocks_random", 'r', 300000, opts(false, LZMA_CHECK_CRC32, 1 << 20, 3, 0, 2, 70000)},
};

class XzRoundTrip : public ::testing::TestWithParam<roundtrip_case> {};

// The output limit is exactly the plain size, so writing a single byte too many hits the guard
// page. For the empty rows the output pointer is the guard page itself, and any write at all
// faults.
TEST_P(XzRoundTrip, OneShotOutputIsIdentical) {
  const auto &c = GetParam();
  bytes plain = sample(c.data_kind, c.size, 7);
  bytes stream = xz_encode(plain, c.opt);

  auto o = decode_one_shot(stream, plain.size());
  ASSERT_EQ(o.result, boot::decode_done);
  EXPECT_EQ(o.input_used, stream.size());
  EXPECT_EQ(o.output_used, plain.size());
  EXPECT_TRUE(o.output == plain);
  EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 0);
}

// With xz_unbounded as the limit the caller gives no output size, so the end of the data has to
// come from the stream alone.
TEST_P(XzRoundTrip, OneShotWithUnboundedLimit) {
  const auto &c = GetParam();
  bytes plain = sample(c.data_kind, c.size, 11);
  bytes stream = xz_encode(plain, c.opt);
  prepare_decoder_environment();
  // The 64 extra bytes are slack behind the data and give the empty rows a real buffer to point
  // at.
  bytes out(plain.size() + 64);
  boot::xz_decoder d = boot::xz_decoder_create(boot::xz_mode_one_shot, 0);
  ASSERT_NE(d, nullptr);
  boot::xz_io_buffers b{stream.data(), 0, stream.size(), out.data(), 0, boot::xz_unbounded};
  ASSERT_EQ(boot::xz_decoder_run(d, &b), boot::decode_done);
  boot::xz_decoder_release(d);
  // The positions live in the caller's own struct, so they can still be read after the decoder is
  // released.
  EXPECT_EQ(b.output_used, plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
}

INSTANTIATE_TEST_SUITE_P(Streams, XzRoundTrip, ::testing::ValuesIn(roundtrip_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Matches of every short distance and many lengths (the copy has separate
// paths for distances below 8, lengths below 8 and long lengths): runs of a
// random pattern of period 1 to 20, each run of a different length, between
// random separators.
TEST(XzOneShot, PeriodicRunsOfEveryShortDistance) {
  std::mt19937 rng(12);
  bytes plain;
  for (int period = 1; period <= 20; ++period) {
    // The lengths lie on both sides of 8 and 16 and include 273, the longest match LZMA can code;
    // 300 and 1000 therefore need more than one match.
    for (int len : {2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 64, 273, 300, 1000}) {
      bytes pattern = random_bytes(period, rng());
      // The first period bytes introduce the pattern and the next len bytes repeat it from period
      // bytes back. With period 3 and len 5 this writes 8 bytes, the last 5 of them copies at
      // distance 3.
      for (int i = 0; i < len + period; ++i) plain.push_back(pattern[i % period]);
      // A separator of 3 to 7 random bytes keeps one run from blending into the next.
      bytes sep = random_bytes(3 + rng() % 5, rng());
      plain.insert(plain.end(), sep.begin(), sep.end());
    }
  }
  for (bool x86 : {false, true}) {
    // All the runs together stay below about 41000 bytes, so the 64 KiB dictionary covers the
    // whole input.
    bytes stream = xz_encode(plain, opts(x86, LZMA_CHECK_CRC32, 1 << 16));
    auto o = decode_one_shot(stream, plain.size());
    ASSERT_EQ(o.result, boot::decode_done);
    EXPECT_TRUE(o.output == plain);
  }
}

// Bytes after the stream footer are never read.
TEST(XzOneShot, StopsBehindTheFooter) {
  bytes plain = text_bytes(10000, 3);
  bytes stream = xz_encode(plain, opts(true, LZMA_CHECK_CRC32, 1 << 16));
  size_t len = stream.size();
  bytes padded = stream;
  // Four zeros and the first three bytes of the stream magic look like padding followed by another
  // stream, which tempts a decoder to carry on.
  padded.insert(padded.end(), {0, 0, 0, 0, 0xFD, 0x37, 0x7A});
  auto o = decode_one_shot(padded, plain.size());
  EXPECT_EQ(o.result, boot::decode_done);
  // The guard page lies behind the added bytes here, so reading them would not fault; the input
  // position is what shows where the decoder stopped.
  EXPECT_EQ(o.input_used, len);
}

// The same decoder object decodes several streams in a row in one-shot mode.
TEST(XzOneShot, DecoderIsReusedAcrossCalls) {
  // This must run before the create call and not again inside the loop, because it resets the heap
  // that holds the decoder's records.
  prepare_decoder_environment();
  boot::xz_decoder d = boot::xz_decoder_create(boot::xz_mode_one_shot, 0);
  ASSERT_NE(d, nullptr);
  for (uint32_t seed = 0; seed < 3; ++seed) {
    bytes plain = code_bytes(50000 + seed * 1000, seed);
    // The filter is on, off and on again, so nothing of the previous stream's filter chain may
    // carry over into the next.
    bytes stream = xz_encode(plain, opts(seed % 2 == 0, LZMA_CHECK_CRC32, 1 << 16));
    bytes out(plain.size());
    boot::xz_io_buffers b{stream.data(), 0, stream.size(), out.data(), 0, out.size()};
    ASSERT_EQ(boot::xz_decoder_run(d, &b), boot::decode_done);
    EXPECT_TRUE(out == plain);
  }
  boot::xz_decoder_release(d);
  EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 0);
}

// The three records fit the 64 KiB scratch heap with room to spare, and
// release gives every block back.
TEST(XzOneShot, RecordsFitTheScratchHeap) {
  size_t total = sizeof(boot::xz_stream_record) + sizeof(boot::bcj_record) +
                 sizeof(boot::lzma2_record);
  // Half of the heap stays free, which leaves room for the 16 KiB window the multi-call tests use.
  EXPECT_LT(total, 32u * 1024);
  prepare_decoder_environment();
  boot::xz_decoder d = boot::xz_decoder_create(boot::xz_mode_one_shot, 0);
  ASSERT_NE(d, nullptr);
  // Three blocks are the three records; a window would show up as a fourth, and one-shot mode has
  // none.
  EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 3);
  boot::xz_decoder_release(d);
  EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 0);
}

// --- Multi-call modes --------------------------------------------------------

struct multicall_case {
  const char *name;
  uint32_t mode;
  size_t in_step;   // input bytes offered per call
  size_t out_step;  // output space offered per call
  bool x86;
  uint64_t block_size;
};

// Steps of one byte split every multi-byte field across calls. A step of 1 << 20 is larger than
// the whole 120000-byte output, so that side is in effect unlimited. Block sizes of 30000 and
// 40000 cut the data into 4 and 3 blocks.
const multicall_case multicall_cases[] = {
    {"growing_byte_by_byte_input", boot::xz_mode_growing_dictionary, 1, 1 << 20, true, 0},
    {"growing_byte_by_byte_output", boot::xz_mode_growing_dictionary, 1 << 20, 1, true, 0},
    {"growing_both_small", boot::xz_mode_growing_dictionary, 7, 3, true, 30000},
    {"growing_lzma2_only", boot::xz_mode_growing_dictionary, 13, 17, false, 30000},
    {"fixed_odd_steps", boot::xz_mode_fixed_dictionary, 5, 11, true, 0},
    {"fixed_large_steps", boot::xz_mode_fixed_dictionary, 4096, 9000, false, 40000},
};

class XzMultiCall : public ::testing::TestWithParam<multicall_case> {};

TEST_P(XzMultiCall, SameOutputAsOneShot) {
  const auto &c = GetParam();
  bytes plain = code_bytes(120000, 5);
  // A dictionary that fits the scratch heap next to the records, and that
  // the data outgrow, so the window wraps.
  bytes stream = xz_encode(plain, opts(c.x86, LZMA_CHECK_CRC32, 16 << 10, 3, 0, 2, c.block_size));

  prepare_decoder_environment();
  boot::xz_decoder d = boot::xz_decoder_create(c.mode, 16 << 10);
  ASSERT_NE(d, nullptr);
  // The 100 spare bytes let the limit move past the end of the data, and output_used must still
  // stop at exactly 120000.
  bytes out(plain.size() + 100);
  boot::xz_io_buffers b{stream.data(), 0, 0, out.data(), 0, 0};
  int r = boot::decode_ok;
  int calls = 0;
  // The cap turns a decoder that keeps returning decode_ok into a failed check instead of a hang.
  // One byte of output per call already needs at least 120000 calls.
  while (r == boot::decode_ok && calls < 10000000) {
    // Both limits are absolute positions, not counts: with input_used at 10 and a step of 5 the
    // limit is 15. Bytes the last call left unread are offered again, not added to.
    b.input_length = std::min<uint64_t>(stream.size(), b.input_used + c.in_step);
    b.output_limit = std::min<uint64_t>(out.size(), b.output_used + c.out_step);
    r = boot::xz_decoder_run(d, &b);
    ++calls;
  }
  boot::xz_decoder_release(d);
  EXPECT_EQ(r, boot::decode_done);
  EXPECT_EQ(b.input_used, stream.size());
  ASSERT_EQ(b.output_used, plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
  EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, XzMultiCall, ::testing::ValuesIn(multicall_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Growing-dictionary mode keeps a window for the next block when it is big
// enough and replaces it when a block needs more.
TEST(XzMultiCall, WindowReusedOrReplacedPerBlock) {
  struct blk {
    // The size is (2 | low bit) << (byte / 2 + 11), so 4 gives 2 << 13 = 16384.
    uint8_t dict_byte;  // 0: 4 KiB, 4: 16 KiB
    // This must not exceed the size dict_byte declares, or the encoder could produce distances the
    // decoder refuses.
    uint32_t encoder_dict;
  } blocks[] = {{0, 4096}, {4, 16 << 10}, {0, 4096}};
  bytes s = stream_header(1);
  bytes plain_all;
  std::vector<block_record> recs;
  for (size_t i = 0; i < 3; ++i) {
    bytes plain = code_bytes(40000, 30 + i);
    bytes raw = lzma2_raw(plain, blocks[i].encoder_dict);
    // The records have to stay in block order, since the index is built from them and describes
    // the blocks one by one.
    recs.push_back(append_block(s, block_header(0, lzma2_filter_flags(blocks[i].dict_byte)), raw,
                                plain, 1));
    plain_all.insert(plain_all.end(), plain.begin(), plain.end());
  }
  bytes idx = make_index(recs);
  s.insert(s.end(), idx.begin(), idx.end());
  // The footer stores the size of the index, so the index must be complete first.
  bytes f = stream_footer(idx.size(), 1);
  s.insert(s.end(), f.begin(), f.end());

  prepare_decoder_environment();
  boot::xz_decoder d = boot::xz_decoder_create(boot::xz_mode_growing_dictionary, 16 << 10);
  ASSERT_NE(d, nullptr);
  bytes out(plain_all.size());
  boot::xz_io_buffers b{s.data(), 0, 0, out.data(), 0, 0};
  int r = boot::decode_ok;
  while (r == boot::decode_ok) {
    b.input_length = std::min<uint64_t>(s.size(), b.input_used + 1000);
    b.output_limit = std::min<uint64_t>(out.size(), b.output_used + 3000);
    r = boot::xz_decoder_run(d, &b);
  }
  EXPECT_EQ(r, boot::decode_done);
  // Read before the release, which gives the records back. The second block raised the window from
  // 4 to 16 KiB, and the third kept that window while using only 4 KiB of it.
  EXPECT_EQ(d->lzma2_state->window_allocated, 16u << 10);
  EXPECT_EQ(d->lzma2_state->dictionary_size, 4096u);
  boot::xz_decoder_release(d);
  EXPECT_TRUE(out == plain_all);
  EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 0);
}

// A call that can neither consume nor produce returns 0, the next one 8.
TEST(XzMultiCall, SecondCallWithoutProgressIsNoProgress) {
  bytes plain = text_bytes(5000, 1);
  bytes stream = xz_encode(plain, opts(false, LZMA_CHECK_CRC32, 4096));
  prepare_decoder_environment();
  boot::xz_decoder d = boot::xz_decoder_create(boot::xz_mode_growing_dictionary, 1 << 16);
  ASSERT_NE(d, nullptr);
  bytes out(plain.size());
  // The input length equals input_used, so there is nothing to read although 5000 bytes of output
  // space are open.
  boot::xz_io_buffers b{stream.data(), 0, 0, out.data(), 0, out.size()};
  EXPECT_EQ(boot::xz_decoder_run(d, &b), boot::decode_ok);
  EXPECT_EQ(boot::xz_decoder_run(d, &b), boot::no_progress);
  boot::xz_decoder_release(d);
}

// A block header asking for more than the maximum dictionary gives 4.
TEST(XzMultiCall, DictionaryAboveMaximumIsMemoryLimit) {
  bytes plain = text_bytes(5000, 1);
  // The data is only 5000 bytes long; what counts is the 64 KiB the block header declares, twice
  // the maximum given below.
  bytes stream = xz_encode(plain, opts(false, LZMA_CHECK_CRC32, 64 << 10));
  prepare_decoder_environment();
  boot::xz_decoder d = boot::xz_decoder_create(boot::xz_mode_growing_dictionary, 32 << 10);
  ASSERT_NE(d, nullptr);
  bytes out(plain.size());
  boot::xz_io_buffers b{stream.data(), 0, stream.size(), out.data(), 0, out.size()};
  EXPECT_EQ(boot::xz_decoder_run(d, &b), boot::memory_limit);
  boot::xz_decoder_release(d);
}

// A dictionary the scratch heap cannot hold gives 3 in growing mode.
TEST(XzMultiCall, UnallocatableDictionaryIsOutOfMemory) {
  bytes plain = text_bytes(5000, 1);
  bytes stream = xz_encode(plain, opts(false, LZMA_CHECK_CRC32, 1 << 20));
  prepare_decoder_environment();
  // The maximum of 16 MiB lets the 1 MiB dictionary pass the limit check, so the failure comes
  // from the allocation. Creating the decoder still succeeds because growing mode takes no window
  // until a block asks for one.
  boot::xz_decoder d = boot::xz_decoder_create(boot::xz_mode_growing_dictionary, 1 << 24);
  ASSERT_NE(d, nullptr);
  bytes out(plain.size());
  boot::xz_io_buffers b{stream.data(), 0, stream.size(), out.data(), 0, out.size()};
  EXPECT_EQ(boot::xz_decoder_run(d, &b), boot::out_of_memory);
  boot::xz_decoder_release(d);
  // The release after a failed allocation must still return the three records.
  EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 0);
}

}  // namespace
