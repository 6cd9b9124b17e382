// x86 branch-call-jump filter, decode direction, start offset 0.
//
// The encoder replaced the relative displacement after E8 (CALL) and E9
// (JMP) by an absolute one; this converts it back on the decoded bytes.

#include "image/lib/string.h"
#include "image/xz/xz.h"

namespace boot {

namespace {

constexpr u8 mask_allows_conversion[8] = {1, 1, 1, 0, 1, 0, 0, 0};
constexpr u8 mask_operand_byte[8] = {0, 1, 2, 2, 3, 3, 3, 3};

inline bool is_00_or_ff(u32 b) { return b == 0x00 || b == 0xFF; }

inline u64 min_u64(u64 a, u64 b) { return a < b ? a : b; }

inline u32 load_le32(const u8 *p) {
  return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}

inline void store_le32(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}

// Filters [*start, end) of buf and advances *start past the final bytes.
void bcj_apply(bcj_record *s, u8 *buf, u64 *start, u64 end) {
  u64 k = bcj_x86_decode(s, buf + *start, end - *start);
  s->stream_offset += static_cast<u32>(k);
  *start += k;
}

void bcj_flush_filtered(bcj_record *s, xz_io_buffers *b) {
  u64 n = min_u64(s->filtered_count, b->output_limit - b->output_used);
  memcpy(b->output + b->output_used, s->held_bytes, n);
  b->output_used += n;
  s->filtered_count -= n;
  s->held_count -= n;
  memmove(s->held_bytes, s->held_bytes + n, s->held_count);
}

}  // namespace

u64 bcj_x86_decode(bcj_record *s, u8 *buf, u64 size) {
  if (size <= 4) return 0;
  const u64 end = size - 4;
  u64 last = ~0ull;  // "none": one position before the buffer
  u32 mask = s->recent_e8_mask;
  u64 i = 0;
  while (i < end) {
    // Most bytes are not E8/E9: skip them eight at a time.  A byte of the
    // word equals E8/E9 exactly when it becomes zero below; the lowest flag
    // of the zero-byte test is always exact (only flags above a true zero
    // can be false), so it gives the first candidate.
    while (i + 8 <= size) {
      u64 w;
      __builtin_memcpy(&w, buf + i, 8);
      u64 x = (w ^ 0xE8E8E8E8E8E8E8E8ull) & 0xFEFEFEFEFEFEFEFEull;
      u64 zero = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
      if (zero != 0) {
        i += static_cast<u64>(__builtin_ctzll(zero)) / 8;
        break;
      }
      i += 8;
    }
    if (i >= end) {
      // Bytes from end on are scanned again in the next pass.
      i = end;
      break;
    }
    if ((buf[i] & 0xFE) != 0xE8) {
      ++i;
      continue;
    }
    u64 d = i - last;
    if (d > 3) {
      mask = 0;
    } else {
      mask = (mask << (d - 1)) & 7;
      if (mask != 0) {
        u32 b = buf[i + 4 - mask_operand_byte[mask]];
        if (!mask_allows_conversion[mask] || is_00_or_ff(b)) {
          last = i;
          mask = (mask << 1) | 1;
          ++i;
          continue;
        }
      }
    }
    last = i;
    if (is_00_or_ff(buf[i + 4])) {
      u32 src = load_le32(buf + i + 1);
      u32 dest;
      for (;;) {
        dest = src - (s->stream_offset + static_cast<u32>(i) + 5);
        if (mask == 0) break;
        u32 j = mask_operand_byte[mask] * 8u;
        if (!is_00_or_ff((dest >> (24 - j)) & 0xFF)) break;
        src = dest ^ ((1u << (32 - j)) - 1);
      }
      dest &= 0x01FFFFFF;
      dest |= 0u - (dest & 0x01000000);
      store_le32(buf + i + 1, dest);
      i += 5;
    } else {
      mask = (mask << 1) | 1;
      ++i;
    }
  }
  u64 d = i - last;
  s->recent_e8_mask = d > 3 ? 0 : mask << (d - 1);
  return i;
}

int bcj_begin_block(bcj_record *s, u8 filter_id) {
  if (filter_id != 0x04) return unsupported_options;
  s->filter_id = 4;
  s->last_result = decode_ok;
  s->stream_offset = 0;
  s->recent_e8_mask = 0;
  s->filtered_count = 0;
  s->held_count = 0;
  return decode_ok;
}

int bcj_run_block(bcj_record *s, lzma2_record *lzma2, xz_io_buffers *b) {
  if (s->filtered_count > 0) {
    bcj_flush_filtered(s, b);
    if (s->filtered_count > 0) return decode_ok;
    if (s->last_result == decode_done) return decode_done;
  }

  if (s->held_count < b->output_limit - b->output_used || s->held_count == 0) {
    u64 start = b->output_used;
    memcpy(b->output + b->output_used, s->held_bytes, s->held_count);
    b->output_used += s->held_count;

    int r = lzma2_decode(lzma2, b);
    s->last_result = static_cast<u32>(r);
    if (r > decode_done) return r;
    // In one-shot mode the block is filtered only once it is complete.
    if (r == decode_ok && s->one_shot) return decode_ok;

    bcj_apply(s, b->output, &start, b->output_used);
    // The last few bytes of a block stay as decoded: the filter could not
    // see a whole operand behind them.
    if (r == decode_done) return decode_done;

    s->held_count = b->output_used - start;
    b->output_used -= s->held_count;
    memcpy(s->held_bytes, b->output + b->output_used, s->held_count);
    if (b->output_used + s->held_count < b->output_limit) return decode_ok;
  }

  if (b->output_used < b->output_limit) {
    s->saved_output = b->output;
    s->saved_output_used = b->output_used;
    s->saved_output_limit = b->output_limit;
    b->output = s->held_bytes;
    b->output_used = s->held_count;
    b->output_limit = sizeof(s->held_bytes);

    int r = lzma2_decode(lzma2, b);
    s->last_result = static_cast<u32>(r);

    s->held_count = b->output_used;
    b->output = s->saved_output;
    b->output_used = s->saved_output_used;
    b->output_limit = s->saved_output_limit;
    if (r > decode_done) return r;

    bcj_apply(s, s->held_bytes, &s->filtered_count, s->held_count);
    if (r == decode_done) s->filtered_count = s->held_count;

    bcj_flush_filtered(s, b);
    if (s->filtered_count > 0) return decode_ok;
  }
  return static_cast<int>(s->last_result);
}

}  // namespace boot
