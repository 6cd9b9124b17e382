// libFuzzer target for the XZ decoder.
//
// Each input is decoded in one-shot mode from a buffer of exactly its size
// into a buffer of exactly the output limit (ASan reports any access past
// either).  Where liblzma (lzma_stream_buffer_decode) accepts the same input
// too, both outputs must be identical and both must stop at the same input
// byte.  Both must also agree on accepting or refusing every stream of the
// decoder's profile (LZMA2 alone or behind the x86 filter without a start
// offset, Check None or CRC32, a dictionary byte up to 39): a stream that
// only liblzma accepts must lie outside the profile, and one that only ours
// accepts must be one that liblzma refuses for the first range-coder byte of
// an LZMA chunk alone (our decoder does not require it to be 0), with the
// same output once those bytes are 0.  A successful one-shot decode is
// repeated in growing-dictionary mode with the input offered in small
// pieces, which must give the same output.
// Every input, valid or not, is also decoded in a multi-call mode from tiny
// input pieces into tiny output pieces, each in a buffer of its own exact
// size, and run again after its final result, which must change nothing.

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "image/lib/ground_state.h"
#include "image/lib/heap.h"
#include "image/xz/crc32.h"
#include "image/xz/xz.h"

namespace {

constexpr size_t output_limit = 256 << 10;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "xz_fuzzer: %s\n", what);
  __builtin_trap();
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
  if (boot::ground_state.scratch_heap_live_blocks != 0) fail("heap not balanced");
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

uint32_t input_hash(const uint8_t *data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

// Total output this check follows before it gives up on an input.
constexpr size_t pieces_output_cap = 64 << 10;

// One multi-call run: the next input bytes and the output room, each in a
// fresh buffer of exactly its size and offered from index 0, so that ASan
// reports any access outside them.  Returns the result and appends what was
// delivered.
int run_piece(boot::xz_decoder d, const uint8_t *data, size_t size, size_t *in_pos,
              size_t in_step, size_t out_step, std::vector<uint8_t> *out) {
  size_t in_n = std::min(in_step, size - *in_pos);
  std::unique_ptr<uint8_t[]> in(new uint8_t[in_n]);
  if (in_n) std::memcpy(in.get(), data + *in_pos, in_n);
  std::unique_ptr<uint8_t[]> room(new uint8_t[out_step]);
  std::memset(room.get(), 0xA5, out_step);
  boot::xz_io_buffers b{in.get(), 0, in_n, room.get(), 0, out_step};
  int r = boot::xz_decoder_run(d, &b);
  if (b.input_used > in_n || b.output_used > out_step) fail("piece positions out of range");
  *in_pos += b.input_used;
  out->insert(out->end(), room.get(), room.get() + b.output_used);
  return r;
}

// Tiny pieces of input and output (sizes picked by the input's hash, so
// they change with every mutation) in either multi-call mode.  Once a run
// returns anything but 0, later runs return the same and consume, produce
// and write nothing.  A stream completed here is the one the one-shot
// decoder completed, with the same output and the same end.
void check_multi_call_pieces(const uint8_t *data, size_t size, const outcome &one_shot) {
  uint32_t h = input_hash(data, size);
  size_t in_step = 1 + h % 23;          // around the 21-byte input margin
  size_t out_step = 1 + (h >> 8) % 37;  // around the 16 bytes the filter holds
  uint32_t mode = (h >> 16) & 1 ? boot::xz_mode_growing_dictionary : boot::xz_mode_fixed_dictionary;

  boot::scratch_heap_set_up();
  boot::xz_decoder d = boot::xz_decoder_create(mode, 32 << 10);
  if (!d) fail("create pieces");
  std::vector<uint8_t> out;
  size_t in_pos = 0;
  int r = boot::decode_ok;
  while (r == boot::decode_ok && out.size() <= pieces_output_cap)
    r = run_piece(d, data, size, &in_pos, in_step, out_step, &out);
  if (r == boot::decode_ok) {
    boot::xz_decoder_release(d);
    return;
  }

  for (size_t room : {out_step, size_t(1)}) {
    size_t in_n = std::min(in_step, size - in_pos);
    std::unique_ptr<uint8_t[]> in(new uint8_t[in_n]);
    if (in_n) std::memcpy(in.get(), data + in_pos, in_n);
    std::unique_ptr<uint8_t[]> out_room(new uint8_t[room]);
    std::memset(out_room.get(), 0xA5, room);
    boot::xz_io_buffers b{in.get(), 0, in_n, out_room.get(), 0, room};
    if (boot::xz_decoder_run(d, &b) != r) fail("a rerun changed the final result");
    if (b.input_used != 0 || b.output_used != 0) fail("a rerun moved a position");
    for (size_t i = 0; i < room; ++i)
      if (out_room[i] != 0xA5) fail("a rerun wrote output");
  }
  boot::xz_decoder_release(d);
  if (boot::ground_state.scratch_heap_live_blocks != 0) fail("heap not balanced (pieces)");

  if (r == boot::memory_limit || r == boot::out_of_memory) return;
  if (r == boot::decode_done) {
    if (one_shot.result != boot::decode_done) fail("pieces complete what one-shot refuses");
    if (in_pos != one_shot.input_used || out != one_shot.output)
      fail("pieces output differs from one-shot");
  } else if (one_shot.result == boot::decode_done) {
    fail("pieces refuse what one-shot completes");
  }
}

// Whether a stream that liblzma accepted (ending at `end`) lies inside our
// profile: its check, and every block's filter chain, the blocks found
// through the index.
bool in_profile(const uint8_t *data, size_t end) {
  lzma_stream_flags header, footer;
  if (lzma_stream_header_decode(&header, data) != LZMA_OK ||
      lzma_stream_footer_decode(&footer, data + end - LZMA_STREAM_HEADER_SIZE) != LZMA_OK)
    fail("liblzma accepted a stream whose header or footer it cannot read");
  if (header.check != LZMA_CHECK_NONE && header.check != LZMA_CHECK_CRC32) return false;

  lzma_index *index = nullptr;
  uint64_t memlimit = UINT64_MAX;
  size_t index_pos = end - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, data, &index_pos,
                               end - LZMA_STREAM_HEADER_SIZE) != LZMA_OK)
    fail("liblzma accepted a stream whose index it cannot read");
  bool inside = true;
  lzma_index_iter iter;
  lzma_index_iter_init(&iter, index);
  while (inside && !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
    const uint8_t *h = data + iter.block.compressed_file_offset;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 0;
    block.check = header.check;
    block.header_size = lzma_block_header_size_decode(h[0]);
    block.filters = filters;
    if (lzma_block_header_decode(&block, nullptr, h) != LZMA_OK)
      fail("liblzma accepted a block header it cannot read");
    size_t n = 0;
    while (filters[n].id != LZMA_VLI_UNKNOWN) ++n;
    const lzma_filter &last = filters[n - 1];
    inside = last.id == LZMA_FILTER_LZMA2 &&
             static_cast<const lzma_options_lzma *>(last.options)->dict_size != UINT32_MAX &&
             (n == 1 || (n == 2 && filters[0].id == LZMA_FILTER_X86 && filters[0].options == nullptr));
    for (size_t i = 0; i < n; ++i) free(filters[i].options);
  }
  lzma_index_end(index, nullptr);
  return inside;
}

// The blocks of a stream that ours accepted, walked as ours walked them: a
// copy with the first range-coder byte of every LZMA chunk set to 0.
std::vector<uint8_t> with_zero_start_bytes(const uint8_t *data, size_t size) {
  std::vector<uint8_t> s(data, data + size);
  size_t pos = 12;
  const bool crc32 = size > 7 && data[7] == 1;
  while (pos < size && s[pos] != 0) {
    const size_t block_start = pos;
    pos += (size_t(s[pos]) + 1) * 4;
    while (pos < size) {
      const uint8_t c = s[pos++];
      if (c == 0x00) break;
      if (c < 0x80) {
        if (pos + 2 > size) return s;
        pos += 2 + ((size_t(s[pos]) << 8 | s[pos + 1]) + 1);
        continue;
      }
      if (pos + 4 > size) return s;
      const size_t packed = (size_t(s[pos + 2]) << 8 | s[pos + 3]) + 1;
      pos += 4 + (c >= 0xC0 ? 1 : 0);
      if (pos < size) s[pos] = 0;
      pos += packed;
    }
    pos = block_start + ((pos - block_start + 3) & ~size_t(3)) + (crc32 ? 4 : 0);
  }
  return s;
}

void check_raw_block(const uint8_t *data, size_t size) {
  bool x86 = data[0] & 1;
  uint8_t dict_byte = data[1] % 24;  // 4 KiB to 12 MiB
  const uint8_t *raw = data + 2;
  size_t raw_size = size - 2;

  std::unique_ptr<uint8_t[]> in(new uint8_t[raw_size ? raw_size : 1]);
  if (raw_size) std::memcpy(in.get(), raw, raw_size);
  std::unique_ptr<uint8_t[]> out(new uint8_t[output_limit]);
  auto lz = std::make_unique<boot::lzma2_record>();
  auto bcj = std::make_unique<boot::bcj_record>();
  lz->mode = boot::xz_mode_one_shot;
  bcj->one_shot = true;
  if (boot::lzma2_begin_block(lz.get(), dict_byte) != 0) fail("begin block");
  if (x86) boot::bcj_begin_block(bcj.get(), 0x04);
  boot::xz_io_buffers b{in.get(), 0, raw_size, out.get(), 0, output_limit};
  int r = x86 ? boot::bcj_run_block(bcj.get(), lz.get(), &b) : boot::lzma2_decode(lz.get(), &b);
  if (r != 0 && r != 1 && r != 7) fail("impossible block result");
  if (b.input_used > raw_size || b.output_used > output_limit) fail("positions out of range");
  if (r != 1) return;

  lzma_options_lzma opt{};
  opt.dict_size = lz->dictionary_size;
  lzma_filter filters[3];
  int n = 0;
  if (x86) filters[n++] = {LZMA_FILTER_X86, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &opt};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
  std::vector<uint8_t> ref(output_limit);
  size_t in_pos = 0, out_pos = 0;
  if (lzma_raw_buffer_decode(filters, nullptr, raw, &in_pos, raw_size, ref.data(), &out_pos,
                             ref.size()) != LZMA_OK)
    return;
  if (in_pos != b.input_used) fail("raw block end differs from liblzma");
  if (out_pos != b.output_used || (out_pos && std::memcmp(ref.data(), out.get(), out_pos) != 0))
    fail("raw block output differs from liblzma");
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
  } else if (lr == LZMA_OK) {
    if (in_profile(data, in_pos)) fail("ours refuses a stream of its profile that liblzma accepts");
  } else if (ours.result == boot::decode_done && lr != LZMA_MEMLIMIT_ERROR && lr != LZMA_MEM_ERROR) {
    std::vector<uint8_t> zeroed = with_zero_start_bytes(data, size);
    memlimit = 256u << 20;
    in_pos = out_pos = 0;
    if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, zeroed.data(), &in_pos, zeroed.size(),
                                  ref.data(), &out_pos, ref.size()) != LZMA_OK)
      fail("liblzma refuses a stream ours accepts, not only for a first range-coder byte");
    if (in_pos != ours.input_used || out_pos != ours.output.size() ||
        (out_pos && std::memcmp(ref.data(), ours.output.data(), out_pos) != 0))
      fail("output or stream end differs from liblzma's once the first range-coder bytes are 0");
  }

  if (ours.result == boot::decode_done && ours.output.size() <= (256u << 10)) {
    check_multi_call(data, size, ours, 1 + (size % 13));
  }

  check_multi_call_pieces(data, size, ours);

  if (size >= 2 && data[0] != 0xFD) check_raw_block(data, size);
  return 0;
}
