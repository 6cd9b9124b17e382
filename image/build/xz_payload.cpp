/*
 * Packs a buffer into one XZ stream with a length trailer, decodes such a stream again, and
 * measures how far the output runs ahead of the input. All of this goes through liblzma, whose
 * failures become build_error. The two decoding functions need the decoded length from their
 * caller because it sets the size of their output buffer.
 */
#include "image/build/xz_payload.h"

#include <lzma.h>

#include <algorithm>
#include <string>

#include "image/build/elf_file.h"

namespace boot {

namespace {

// Frees the decoder's memory on the throwing paths too; the initialiser makes lzma_end valid even
// if set-up failed.
struct stream_guard {
  lzma_stream s = LZMA_STREAM_INIT;
  ~stream_guard() { lzma_end(&s); }
};

}  // namespace

std::vector<uint8_t> compress_payload(std::span<const uint8_t> decoded) {
  // The trailer has only 32 bits for the length.
  if (decoded.size() > 0xffffffffu) throw build_error("payload exceeds 4 GiB");
  lzma_options_lzma lz{};
  if (lzma_lzma_preset(&lz, 9 | LZMA_PRESET_EXTREME)) throw build_error("liblzma rejects preset 9e");
  // A dictionary larger than the input buys nothing; the decoder in the image
  // works in one-shot mode and ignores the size anyway.
  lz.dict_size = static_cast<uint32_t>(
      std::clamp<uint64_t>(decoded.size(), LZMA_DICT_SIZE_MIN, payload_max_dictionary));
  // Filters run in this order when encoding; LZMA2 has to be the last one, and the unknown id ends
  // the list.
  lzma_filter filters[] = {
      {LZMA_FILTER_X86, nullptr},
      {LZMA_FILTER_LZMA2, &lz},
      {LZMA_VLI_UNKNOWN, nullptr},
  };
  std::vector<uint8_t> out(lzma_stream_buffer_bound(decoded.size()) + 4);
  size_t pos = 0;
  lzma_ret ret = lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, decoded.data(), decoded.size(),
                                           out.data(), &pos, out.size() - 4);
  if (ret != LZMA_OK) throw build_error("XZ compression failed (liblzma error " + std::to_string(ret) + ")");
  uint32_t n = static_cast<uint32_t>(decoded.size());
  // Lowest byte first: a length of 0x00012345 is stored as 45 23 01 00.
  for (int i = 0; i < 4; ++i) out[pos++] = static_cast<uint8_t>(n >> (8 * i));
  out.resize(pos);
  return out;
}

std::vector<uint8_t> decode_payload_stream(std::span<const uint8_t> stream, uint64_t expected_size) {
  // The spare byte lets a stream that is one byte too long show up as a larger result; one longer
  // still fails for lack of room.
  std::vector<uint8_t> out(expected_size + 1);
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream.data(), &in_pos, stream.size(),
                                           out.data(), &out_pos, out.size());
  if (ret != LZMA_OK) throw build_error("payload stream does not decode (liblzma error " + std::to_string(ret) + ")");
  out.resize(out_pos);
  return out;
}

uint64_t measure_decoder_lead(std::span<const uint8_t> stream, uint64_t decoded_size, size_t step) {
  stream_guard g;
  if (lzma_stream_decoder(&g.s, UINT64_MAX, 0) != LZMA_OK) throw build_error("liblzma decoder set-up failed");
  std::vector<uint8_t> out(decoded_size + 1);
  g.s.next_out = out.data();
  g.s.avail_out = out.size();
  uint64_t lead = 0;
  size_t fed = 0;
  for (;;) {
    uint64_t read_before = g.s.total_in;
    size_t chunk = std::min(step, stream.size() - fed);
    g.s.next_in = stream.data() + fed;
    g.s.avail_in = chunk;
    // When no input is left, LZMA_FINISH tells the decoder that no more will come.
    lzma_ret ret = lzma_code(&g.s, chunk ? LZMA_RUN : LZMA_FINISH);
    fed += chunk - g.s.avail_in;
    // If 640 bytes had been read before the call and 1000 are written after it, the lead is 360,
    // whatever the call itself read.
    if (g.s.total_out > read_before) lead = std::max<uint64_t>(lead, g.s.total_out - read_before);
    if (ret == LZMA_STREAM_END) break;
    // Having nothing left to feed without reaching the end means the stream is cut short.
    if (ret != LZMA_OK || (chunk == 0 && fed == stream.size()))
      throw build_error("payload stream does not decode while measuring the in-place margin");
  }
  if (g.s.total_out != decoded_size) throw build_error("payload stream decodes to an unexpected length");
  return lead;
}

}  // namespace boot
