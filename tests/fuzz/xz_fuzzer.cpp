// libFuzzer target for the XZ decoder.
//
// Each input is decoded in one-shot mode from a buffer of exactly its size
// into a buffer of exactly the output limit (ASan reports any access past
// either).  Where liblzma (lzma_stream_buffer_decode) accepts the same input
// too, both outputs must be identical and both must stop at the same input
// byte.  A successful one-shot decode is repeated in growing-dictionary mode
// with the input offered in small pieces, which must give the same output.

#include <lzma.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "image/decompressor/heap.h"
#include "image/xz/crc32.h"
#include "image/xz/xz.h"

namespace {

constexpr size_t output_limit = 256 << 10;

[[noreturn]] void fail(const char *what) {
  __builtin_trap();
  (void)what;
}

struct outcome {
  int result;
  uint64_t input_used;
  std::vector<uint8_t> output;
};

outcome decode_ours(const uint8_t *data, size_t size) {
  boot::scratch_heap_set_up();
  boot::crc32_table_setup();
  std::unique_ptr<uint8_t[]> in(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(in.get(), data, size);
  std::unique_ptr<uint8_t[]> out(new uint8_t[output_limit]);

  boot::xz_decoder d = boot::xz_decoder_create(boot::xz_mode_one_shot, 0);
  if (!d) fail("create");
  boot::xz_io_buffers b{in.get(), 0, size, out.get(), 0, output_limit};
  int r = boot::xz_decoder_run(d, &b);
  boot::xz_decoder_release(d);
  if (boot::scratch_heap_live_blocks != 0) fail("heap not balanced");
  if (r < 1 || r > 8 || r == boot::check_unsupported || r == boot::out_of_memory ||
      r == boot::memory_limit)
    fail("impossible one-shot result");
  if (r != boot::decode_done && (b.input_used != 0 || b.output_used != 0))
    fail("positions not restored");
  return {r, b.input_used, std::vector<uint8_t>(out.get(), out.get() + b.output_used)};
}

// Growing-dictionary mode, input in pieces of `step` bytes.
void check_multi_call(const uint8_t *data, size_t size, const outcome &one_shot, size_t step) {
  boot::scratch_heap_set_up();
  boot::xz_decoder d = boot::xz_decoder_create(boot::xz_mode_growing_dictionary, 32 << 10);
  if (!d) fail("create multi");
  std::vector<uint8_t> out(one_shot.output.size() + 1);
  boot::xz_io_buffers b{data, 0, 0, out.data(), 0, out.size()};
  int r = boot::decode_ok;
  while (r == boot::decode_ok) {
    b.input_length = std::min<uint64_t>(size, b.input_used + step);
    r = boot::xz_decoder_run(d, &b);
  }
  boot::xz_decoder_release(d);
  // A dictionary above the limit the heap can hold is the only excuse.
  if (r == boot::memory_limit || r == boot::out_of_memory) return;
  if (r != boot::decode_done) fail("multi-call mode disagrees with one-shot mode");
  if (b.input_used != one_shot.input_used || b.output_used != one_shot.output.size() ||
      (!one_shot.output.empty() &&
       std::memcmp(out.data(), one_shot.output.data(), one_shot.output.size()) != 0))
    fail("multi-call output differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  outcome ours = decode_ours(data, size);

  std::vector<uint8_t> ref(output_limit);
  uint64_t memlimit = 256u << 20;
  size_t in_pos = 0, out_pos = 0;
  lzma_ret lr = lzma_stream_buffer_decode(&memlimit, 0, nullptr, data, &in_pos, size, ref.data(),
                                          &out_pos, ref.size());
  if (lr == LZMA_OK && ours.result == boot::decode_done) {
    if (out_pos != ours.output.size() || (out_pos && std::memcmp(ref.data(), ours.output.data(), out_pos) != 0))
      fail("output differs from liblzma");
    if (in_pos != ours.input_used) fail("stream end differs from liblzma");
  }

  if (ours.result == boot::decode_done && ours.output.size() <= (256u << 10)) {
    check_multi_call(data, size, ours, 1 + (size % 13));
  }
  return 0;
}
