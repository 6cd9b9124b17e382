// The .xz container: stream header, blocks (header, data, padding, check),
// index and stream footer of exactly one stream.

#include "image/lib/heap.h"
#include "image/lib/string.h"
#include "image/xz/crc32.h"
#include "image/xz/xz.h"

namespace boot {

namespace {

// Decodes one .xz stream as a resumable state machine working on the caller's buffers.
// xz_decoder_run enters run_states, which gathers headers and the footer in header_buffer before
// parsing them, hands block data to the LZMA2 or x86 filter layer, and folds each block's sizes
// into a summary that the index must reproduce. The record holds the current state, partial
// integers and CRCs, so a multi-call run continues where input ended, while a one-shot run starts
// afresh. vli_shift and running_crc serve several states in turn, and compare_crc_bytes zeroes
// both once a stored CRC has matched.
constexpr u8 stream_header_magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr u8 check_crc32 = 1;
constexpr u8 filter_x86 = 0x04;
constexpr u8 filter_lzma2 = 0x21;
constexpr u8 block_flags_reserved = 0x3E;
constexpr u8 block_flags_two_filters = 0x01;
constexpr u8 block_flags_compressed_size = 0x40;
constexpr u8 block_flags_uncompressed_size = 0x80;
// All ones lies above any decoded size, since a multibyte integer holds at most 63 bits. The
// "greater than declared" tests therefore never fire for a size the header left out.
constexpr u64 size_absent = ~0ull;

inline u32 load_le32(const u8 *p) {
  return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}

inline u64 min_u64(u64 a, u64 b) { return a < b ? a : b; }

// Leaves mode, the layer records and their buffers alone; parse_block_header prepares the layers
// for each block.
void stream_reset(xz_stream_record *s) {
  s->stream_state = read_stream_header;
  s->vli_shift = 0;
  s->vli_value = 0;
  s->stalled_once = false;
  s->running_crc = 0;
  s->check_id = 0;
  s->declared_compressed = 0;
  s->declared_uncompressed = 0;
  s->block_header_size = 0;
  s->block_compressed = 0;
  s->block_uncompressed = 0;
  s->block_count = 0;
  s->blocks_summary = size_summary{};
  s->index_field = 0;
  s->index_size = 0;
  s->index_records_left = 0;
  s->index_summary = size_summary{};
  s->header_buffer_pos = 0;
  s->header_buffer_size = xz_stream_header_bytes;
  s->bcj_in_chain = false;
  s->final_result = decode_ok;
}

// Sums first, then the CRC-32 of the whole record (old CRC and zero word
// included), continued from the old CRC: equal summaries mean the same
// sizes in the same order.
void summary_add_crc(size_summary *sum) {
  sum->summary_crc =
      crc32_continue(reinterpret_cast<const u8 *>(sum), sizeof(*sum), sum->summary_crc);
}

bool summaries_equal(const size_summary *a, const size_summary *b) {
  const u8 *x = reinterpret_cast<const u8 *>(a);
  const u8 *y = reinterpret_cast<const u8 *>(b);
  for (u32 i = 0; i < sizeof(size_summary); ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// Collects header_buffer_size bytes, over several calls if need be. With a 12-byte header arriving
// as 5 and then 7 bytes, the first call returns false at position 5; the second completes it,
// rewinds the position to 0 for the next header and returns true.
bool xz_fill_header_buffer(xz_stream_record *s, xz_io_buffers *b) {
  u64 n = min_u64(b->input_length - b->input_used, s->header_buffer_size - s->header_buffer_pos);
  memcpy(s->header_buffer + s->header_buffer_pos, b->input + b->input_used, n);
  s->header_buffer_pos += n;
  b->input_used += n;
  if (s->header_buffer_pos < s->header_buffer_size) return false;
  s->header_buffer_pos = 0;
  return true;
}

// Adds the bytes consumed since step_input_start to the index size and CRC. It must run before
// returning for more input, because the next run sets a new step_input_start, possibly in another
// buffer.
void xz_account_index_bytes(xz_stream_record *s, xz_io_buffers *b) {
  u64 n = b->input_used - s->step_input_start;
  s->index_size += n;
  s->running_crc = crc32_continue(b->input + s->step_input_start, n, s->running_crc);
}

// Compares the stored CRC-32 byte by byte, least significant first, so the
// comparison can stop and resume between calls.  0: input ran out.
int compare_crc_bytes(xz_stream_record *s, xz_io_buffers *b) {
  // vli_shift doubles as the bit position here, going 0, 8, 16, 24, so it must be 0 when a
  // comparison starts.
  while (s->vli_shift < 32) {
    if (b->input_used == b->input_length) return decode_ok;
    if (b->input[b->input_used++] != ((s->running_crc >> s->vli_shift) & 0xFF))
      return corrupt_data;
    s->vli_shift += 8;
  }
  s->running_crc = 0;
  s->vli_shift = 0;
  return decode_done;
}

int check_stream_header(xz_stream_record *s) {
  const u8 *h = s->header_buffer;
  for (u32 i = 0; i < sizeof(stream_header_magic); ++i)
    if (h[i] != stream_header_magic[i]) return not_xz;
  // The CRC covers the two flag bytes only. Testing it before the flags reports a damaged header
  // as corrupt rather than as unsupported.
  if (crc32_continue(h + 6, 2, 0) != load_le32(h + 8)) return corrupt_data;
  if (h[7] > 15) return unsupported_options;
  if (h[6] != 0) return unsupported_options;
  s->check_id = h[7];
  if (s->check_id > check_crc32) return unsupported_options;
  return decode_ok;
}

int parse_block_header(xz_stream_record *s) {
  const u8 *h = s->header_buffer;
  const u64 n = s->block_header_size;
  // The size byte is nonzero, so n is at least 8 and both the CRC position and h[1] lie inside the
  // header.
  if (crc32_continue(h, n - 4, 0) != load_le32(h + n - 4)) return corrupt_data;
  const u8 flags = h[1];
  // The reserved mask includes the upper bit of the filter count, so chains of three or four
  // filters are refused here.
  if (flags & block_flags_reserved) return unsupported_options;

  u64 pos = 2;
  const u64 size = n - 4;
  s->vli_shift = 0;
  if (flags & block_flags_compressed_size) {
    // The header is already complete, so an integer that merely runs out of bytes is an error too.
    // Its leftover shift is cleared so that it cannot leak into the next integer.
    if (xz_read_multibyte_integer(s, h, pos, size) != decode_done) {
      s->vli_shift = 0;
      return corrupt_data;
    }
    s->declared_compressed = s->vli_value;
  } else {
    s->declared_compressed = size_absent;
  }
  if (flags & block_flags_uncompressed_size) {
    if (xz_read_multibyte_integer(s, h, pos, size) != decode_done) {
      s->vli_shift = 0;
      return corrupt_data;
    }
    s->declared_uncompressed = s->vli_value;
  } else {
    s->declared_uncompressed = size_absent;
  }

  s->bcj_in_chain = (flags & block_flags_two_filters) != 0;
  if (s->bcj_in_chain) {
    if (size - pos < 2) return unsupported_options;
    u8 id = h[pos++];
    if (id != filter_x86) return unsupported_options;
    int r = bcj_begin_block(s->bcj_state, id);
    if (r != decode_ok) return r;
    // A start-offset property is not supported.
    if (h[pos++] != 0) return unsupported_options;
  }

  if (size - pos < 2) return corrupt_data;
  if (h[pos++] != filter_lzma2) return unsupported_options;
  if (h[pos++] != 1) return unsupported_options;
  // The check above guaranteed only the filter id and property size; the dictionary byte needs its
  // own bounds test.
  if (pos == size) return corrupt_data;
  int r = lzma2_begin_block(s->lzma2_state, h[pos++]);
  if (r != decode_ok) return r;

  while (pos < size)
    if (h[pos++] != 0) return unsupported_options;

  s->header_buffer_pos = 0;
  s->block_compressed = 0;
  s->block_uncompressed = 0;
  return decode_ok;
}

// Bytes 4 to 9 hold the backward size and stream flags, covered by the CRC in bytes 0 to 3. The
// stored size is the full index length divided by 4, minus 1: with index_size 8 the full length is
// 12, and 12/4 - 1 equals 8/4. The flags must repeat those of the stream header.
int check_stream_footer(xz_stream_record *s) {
  const u8 *h = s->header_buffer;
  if (h[10] != 'Y' || h[11] != 'Z') return corrupt_data;
  if (crc32_continue(h + 4, 6, 0) != load_le32(h)) return corrupt_data;
  // index_size leaves out the index CRC32, so /4 is the stored value.
  if (s->index_size / 4 != load_le32(h + 4)) return corrupt_data;
  if (h[8] != 0 || h[9] != s->check_id) return corrupt_data;
  return decode_done;
}

// The state loop: 0 when input (or block-layer space) ran out, 1 when the
// stream is complete, or an error code.
int run_states(xz_stream_record *s, xz_io_buffers *b) {
  for (;;) {
    switch (s->stream_state) {
      case read_stream_header: {
        if (!xz_fill_header_buffer(s, b)) return decode_ok;
        s->stream_state = block_or_index;
        int r = check_stream_header(s);
        if (r != decode_ok) return r;
        break;
      }

      case block_or_index: {
        if (b->input_used == b->input_length) return decode_ok;
        // Only a peek: a nonzero byte is the header's own size field, covered by the header CRC,
        // so it stays in the input for xz_fill_header_buffer to copy.
        u8 c = b->input[b->input_used];
        if (c == 0) {
          // Marked before the zero byte is consumed, so that this byte counts towards the index
          // size and CRC.
          s->step_input_start = b->input_used;
          ++b->input_used;
          s->stream_state = read_index;
          break;
        }
        // A size byte of 2 gives 12 bytes; the largest, 255, gives 1024, which exactly fills
        // header_buffer.
        s->block_header_size = (u32(c) + 1) * 4;
        s->header_buffer_size = s->block_header_size;
        s->header_buffer_pos = 0;
        s->stream_state = read_block_header;
        break;
      }

      case read_block_header: {
        if (!xz_fill_header_buffer(s, b)) return decode_ok;
        int r = parse_block_header(s);
        if (r != decode_ok) return r;
        s->stream_state = decode_block_data;
        break;
      }

      case decode_block_data: {
        s->step_input_start = b->input_used;
        s->step_output_start = b->output_used;
        int r = s->bcj_in_chain ? bcj_run_block(s->bcj_state, s->lzma2_state, b)
                                : lzma2_decode(s->lzma2_state, b);
        u64 produced = b->output_used - s->step_output_start;
        s->block_compressed += b->input_used - s->step_input_start;
        s->block_uncompressed += produced;
        if (s->block_compressed > s->declared_compressed ||
            s->block_uncompressed > s->declared_uncompressed)
          r = corrupt_data;
        // Hashes the output of this pass before any return, as the next call may bring another
        // buffer. The CRC covers the data after the x86 filter, when there is one.
        if (s->check_id == check_crc32)
          s->running_crc =
              crc32_continue(b->output + s->step_output_start, produced, s->running_crc);
        if (r != decode_done) return r;
        // Exceeding a declared size was caught above; at the end of the block a declared size must
        // match exactly.
        if ((s->declared_compressed != size_absent &&
             s->declared_compressed != s->block_compressed) ||
            (s->declared_uncompressed != size_absent &&
             s->declared_uncompressed != s->block_uncompressed))
          return corrupt_data;
        // Padding is left out, as in the index: a 12-byte header, 53 compressed bytes and a CRC32
        // count as 69.
        s->blocks_summary.unpadded_sum +=
            s->block_header_size + s->block_compressed + (s->check_id == check_crc32 ? 4 : 0);
        s->blocks_summary.uncompressed_sum += s->block_uncompressed;
        summary_add_crc(&s->blocks_summary);
        ++s->block_count;
        s->stream_state = skip_block_padding;
        break;
      }

      case skip_block_padding:
        // block_compressed now serves as the padding counter, which is harmless because its real
        // value is already in the summary. From 53 it takes three zero bytes to reach 56, and the
        // count survives a return for more input.
        while (s->block_compressed & 3) {
          if (b->input_used == b->input_length) return decode_ok;
          if (b->input[b->input_used++] != 0) return corrupt_data;
          ++s->block_compressed;
        }
        s->stream_state = verify_block_check;
        break;

      case verify_block_check:
        if (s->check_id == check_crc32) {
          int r = compare_crc_bytes(s, b);
          if (r != decode_done) return r;
        }
        s->stream_state = block_or_index;
        break;

      case read_index: {
        for (;;) {
          // Reads straight from the caller's input. If that ends inside an integer, the partial
          // value stays in vli_value and vli_shift, and index_field remembers which number was
          // being read.
          int r = xz_read_multibyte_integer(s, b->input, b->input_used, b->input_length);
          if (r != decode_done) {
            xz_account_index_bytes(s, b);
            return r;
          }
          switch (s->index_field) {
            case 0:
              s->index_records_left = s->vli_value;
              // Comparing the count at once limits the records read to the number of blocks
              // decoded.
              if (s->vli_value != s->block_count) return corrupt_data;
              s->index_field = 1;
              break;
            case 1:
              s->index_summary.unpadded_sum += s->vli_value;
              s->index_field = 2;
              break;
            default:
              s->index_summary.uncompressed_sum += s->vli_value;
              summary_add_crc(&s->index_summary);
              --s->index_records_left;
              s->index_field = 1;
              break;
          }
          // Leaves the inner loop, whereas the breaks above leave only the switch. An index with
          // no records ends right after its count.
          if (s->index_records_left == 0) break;
        }
        s->stream_state = skip_index_padding;
        break;
      }

      case skip_index_padding:
        // index_size lacks the bytes consumed since step_input_start, so they are added to find
        // the alignment.
        while ((s->index_size + b->input_used - s->step_input_start) & 3) {
          if (b->input_used == b->input_length) {
            xz_account_index_bytes(s, b);
            return decode_ok;
          }
          if (b->input[b->input_used++] != 0) return corrupt_data;
        }
        // Must come before verify_index_crc reads the stored CRC, whose bytes belong to neither
        // the index size nor the running CRC.
        xz_account_index_bytes(s, b);
        if (!summaries_equal(&s->blocks_summary, &s->index_summary)) return corrupt_data;
        s->stream_state = verify_index_crc;
        break;

      case verify_index_crc: {
        int r = compare_crc_bytes(s, b);
        if (r != decode_done) return r;
        // A block header may have left another size here.
        s->header_buffer_size = xz_stream_header_bytes;
        s->stream_state = read_stream_footer;
        break;
      }

      case read_stream_footer:
        if (!xz_fill_header_buffer(s, b)) return decode_ok;
        return check_stream_footer(s);

      default:
        return corrupt_data;
    }
  }
}

}  // namespace

// Takes seven bits per byte, lowest group first: 0x96 0x01 gives 22 + (1 << 7) = 150. A nonzero
// vli_shift on entry resumes an integer cut off by the end of input. A ninth byte with its
// continuation bit set is corrupt, which keeps values below 2^63.
int xz_read_multibyte_integer(xz_decoder s, const u8 *bytes, u64 &pos, u64 size) {
  if (s->vli_shift == 0) s->vli_value = 0;
  while (pos < size) {
    u8 byte = bytes[pos++];
    s->vli_value |= u64(byte & 0x7F) << s->vli_shift;
    if ((byte & 0x80) == 0) {
      // Not the shortest form.
      if (byte == 0 && s->vli_shift != 0) return corrupt_data;
      s->vli_shift = 0;
      return decode_done;
    }
    s->vli_shift += 7;
    if (s->vli_shift == 63) return corrupt_data;
  }
  return decode_ok;
}

xz_decoder xz_decoder_create(u32 mode, u32 max_dictionary_bytes) {
  if (mode > xz_mode_growing_dictionary || (!xz_multi_call && mode != xz_mode_one_shot)) return nullptr;
  auto *s = static_cast<xz_stream_record *>(malloc(sizeof(xz_stream_record)));
  if (!s) return nullptr;
  auto *bcj = static_cast<bcj_record *>(malloc(sizeof(bcj_record)));
  if (!bcj) {
    free(s);
    return nullptr;
  }
  auto *lz = static_cast<lzma2_record *>(malloc(sizeof(lzma2_record)));
  if (!lz) {
    free(bcj);
    free(s);
    return nullptr;
  }
  s->mode = mode;
  s->lzma2_state = lz;
  s->bcj_state = bcj;

  bcj->one_shot = mode == xz_mode_one_shot;
  bcj->filtered_count = 0;
  bcj->held_count = 0;

  lz->mode = mode;
  lz->max_dictionary_bytes = max_dictionary_bytes;
  lz->window = nullptr;
  lz->window_allocated = 0;
  lz->chunk_state = 0;
  lz->chunk_tail_size = 0;
  lz->dict_reset_needed = true;
  if (mode == xz_mode_fixed_dictionary) {
    // Nothing else provides a fixed window, so it is taken here, once.
    if (max_dictionary_bytes <= 0x7FFFFFFFu)
      lz->window = static_cast<u8 *>(malloc(static_cast<int>(max_dictionary_bytes)));
    // Also covers sizes above 0x7FFFFFFF, where the allocation was skipped because the int cast
    // could not represent them.
    if (!lz->window) {
      free(lz);
      free(bcj);
      free(s);
      return nullptr;
    }
    lz->window_allocated = max_dictionary_bytes;
  }
  stream_reset(s);
  return s;
}

xz_result xz_decoder_run(xz_decoder s, xz_io_buffers *b) {
  if (s->mode == xz_mode_one_shot) stream_reset(s);
  if (s->final_result != decode_ok) return static_cast<xz_result>(s->final_result);
  const u64 in_start = b->input_used;
  const u64 out_start = b->output_used;
  s->step_input_start = b->input_used;

  int r = run_states(s, b);

  if (s->mode == xz_mode_one_shot) {
    // In one-shot mode there is no later call. Having used all input means the stream is
    // truncated; stopping with input left, as when output space runs out, is reported as
    // no_progress.
    if (r == decode_ok) r = b->input_used == b->input_length ? corrupt_data : no_progress;
    // On failure the caller's positions are put back, though output bytes may already have been
    // written.
    if (r != decode_done) {
      b->input_used = in_start;
      b->output_used = out_start;
    }
    return static_cast<xz_result>(r);
  }

  // One call without any movement is tolerated; a second in a row becomes no_progress, which
  // final_result then makes permanent.
  if (r == decode_ok && b->input_used == in_start && b->output_used == out_start) {
    if (!s->stalled_once) {
      s->stalled_once = true;
      return decode_ok;
    }
    r = no_progress;
  }
  s->stalled_once = false;
  s->final_result = static_cast<u32>(r);
  return static_cast<xz_result>(r);
}

// In one-shot mode the window is the caller's output buffer, so it must not be freed here. The
// decoder must not be null.
void xz_decoder_release(xz_decoder s) {
  if (s->mode != xz_mode_one_shot && s->lzma2_state->window) free(s->lzma2_state->window);
  free(s->lzma2_state);
  free(s->bcj_state);
  free(s);
}

}  // namespace boot
