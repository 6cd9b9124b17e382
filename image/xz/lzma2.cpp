// LZMA2 chunk layer, LZMA symbol decoder and range decoder.
//
// The symbol loop is the hot path of the boot: it keeps the range decoder,
// the window position and the LZMA state in locals for a whole run and
// reads the input without bounds tests, relying on the margin that the
// chunk layer guarantees beyond rc_input_limit.

#include "image/lib/heap.h"
#include "image/lib/string.h"
#include "image/xz/xz.h"

#define XZ_ALWAYS_INLINE inline __attribute__((always_inline))
#define XZ_UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace boot {

namespace {

constexpr u32 rc_top_value = 1u << 24;
constexpr u32 rc_bit_model_total = 1u << 11;
constexpr u32 rc_move_bits = 5;
constexpr u16 probability_start = rc_bit_model_total / 2;
constexpr u32 literal_states = 7;  // states 0..6 follow a literal
constexpr u32 end_pos_model_index = 14;
constexpr u32 align_bits = 4;
constexpr u32 match_len_min = 2;

// The range decoder as it lives in registers during a run.
struct range_decoder {
  u32 range;
  u32 code;
  const u8 *in;
};

XZ_ALWAYS_INLINE void rc_normalise(range_decoder &rc) {
  if (rc.range < rc_top_value) {
    rc.range <<= 8;
    rc.code = (rc.code << 8) | *rc.in++;
  }
}

XZ_ALWAYS_INLINE u32 rc_decode_bit(range_decoder &rc, u16 *p) {
  rc_normalise(rc);
  u32 prob = *p;
  u32 bound = (rc.range >> 11) * prob;
  if (rc.code < bound) {
    rc.range = bound;
    *p = static_cast<u16>(prob + ((rc_bit_model_total - prob) >> rc_move_bits));
    return 0;
  }
  rc.range -= bound;
  rc.code -= bound;
  *p = static_cast<u16>(prob - (prob >> rc_move_bits));
  return 1;
}

// The decision of rc_decode_bit without a branch on the bit, whose value is
// close to random: the normalisation, the bound, both outcomes of the range,
// the code and the probability are computed, and conditional moves take
// one.  The next input byte may always be read (the chunk layer guarantees
// the margin).  One block of assembly, because the compiler turns the same
// selections written in C++ into jumps and needs more instructions for the
// rest.
// - Probability update: after a 0, p += (2048 - p) >> 5, after a 1,
//   p -= p >> 5; both are p -= (p - t) >> 5 with an arithmetic shift and
//   t = 2017 after a 0 (2048 - 31 turns the floor of the negative difference
//   into the floor of the positive one) and t = 0 after a 1.
// - The subtraction code - bound is also the comparison: its carry is set
//   for a 0.  `picks` are conditional moves on that carry (for a 1), and
//   `mask` turns it into the all-ones mask of a 0 (sbb), before the update
//   shift clobbers the flags; `after` stores the probability and steps on.
// prob comes in loaded and leaves updated.
#define XZ_RC_BIT_ASM(before, picks, mask, after)                                \
  before                                                                         \
  "movl %[range], %[t1]\n\t"                                                    \
  "shll $8, %[t1]\n\t"                                                          \
  "movl %[code], %[t2]\n\t"                                                     \
  "shll $8, %[t2]\n\t"                                                          \
  "movzbl (%[in]), %[bound]\n\t"                                                \
  "orl %[bound], %[t2]\n\t"                                                     \
  "cmpl $0x1000000, %[range]\n\t"                                               \
  "cmovbl %[t1], %[range]\n\t"                                                  \
  "cmovbl %[t2], %[code]\n\t"                                                   \
  "adcq $0, %[in]\n\t"                                                          \
  "movl %[range], %[bound]\n\t"                                                 \
  "shrl $11, %[bound]\n\t"                                                      \
  "imull %[prob], %[bound]\n\t"                                                 \
  "leal -2017(%q[prob]), %[t1]\n\t"                                             \
  "movl %[code], %[t2]\n\t"                                                     \
  "subl %[bound], %[range]\n\t"                                                 \
  "subl %[bound], %[t2]\n\t"                                                    \
  "cmovbl %[bound], %[range]\n\t"                                               \
  "cmovael %[t2], %[code]\n\t"                                                  \
  "cmovael %[prob], %[t1]\n\t"                                                  \
  picks                                                                          \
  mask                                                                           \
  "sarl $5, %[t1]\n\t"                                                          \
  "subl %[t1], %[prob]\n\t"                                                     \
  after
#define XZ_RC_OPERANDS                                                           \
  [range] "+&r"(rc.range), [code] "+&r"(rc.code), [in] "+&r"(rc.in), [prob] "+&r"(prob), \
      [bound] "=&r"(bound), [t1] "=&r"(t1), [t2] "=&r"(t2)

// Decodes one bit with the probability probs[index]; returns symbol * 2 +
// bit.  64-bit symbols, so that they index without a zero extension.  With
// `zero`, also gives the all-ones mask of a 0 there.
XZ_ALWAYS_INLINE u64 rc_bit_branchless(range_decoder &rc, u16 *probs, u64 index, u64 symbol,
                                       u64 *zero = nullptr) {
  u32 prob = probs[index], bound, t1, t2;
  u64 mask;
  asm(XZ_RC_BIT_ASM("", "", "sbbq %[mask], %[mask]\n\t",
                    "movw %w[prob], (%[probs],%[index],2)")
      : XZ_RC_OPERANDS, [mask] "=&r"(mask)
      : [probs] "r"(probs), [index] "r"(index)
      : "cc", "memory");
  if (zero) *zero = mask;
  return 2 * symbol + 1 + mask;
}

// One bit of a bit tree, node `node` with its probability `prob` already
// loaded.  The probabilities of both children of the node (adjacent, so one
// 32-bit load) are loaded before the bit is known, and the bit picks one of
// them: the load is then no longer part of the chain from one bit to the
// next.  Afterwards node is the child the bit leads to and prob that
// child's probability.
XZ_ALWAYS_INLINE void rc_tree_bit_ahead(range_decoder &rc, u16 *probs, u64 &node, u32 &prob) {
  u32 pair, child, bound, t1, t2;
  asm(XZ_RC_BIT_ASM("movl (%[probs],%[node],4), %[pair]\n\t"
                    "movzwl %w[pair], %[child]\n\t"
                    "shrl $16, %[pair]\n\t",
                    "cmovael %[pair], %[child]\n\t", "sbbl %k[t2], %k[t2]\n\t",
                    "movw %w[prob], (%[probs],%[node],2)\n\t"
                    "leal 1(%q[t2],%q[node],2), %k[node]")
      : XZ_RC_OPERANDS, [node] "+&r"(node), [pair] "=&r"(pair), [child] "=&r"(child)
      : [probs] "r"(probs)
      : "cc", "memory");
  prob = child;
}

// The last bit of a tree: no children to load.
XZ_ALWAYS_INLINE void rc_tree_bit_last(range_decoder &rc, u16 *probs, u64 &node, u32 prob) {
  u32 bound, t1, t2;
  asm(XZ_RC_BIT_ASM("", "", "sbbl %k[t2], %k[t2]\n\t",
                    "movw %w[prob], (%[probs],%[node],2)\n\t"
                    "leal 1(%q[t2],%q[node],2), %k[node]")
      : XZ_RC_OPERANDS, [node] "+&r"(node)
      : [probs] "r"(probs)
      : "cc", "memory");
}

// Most significant bit first; returns the value without the leading 1.
// Every node of the tree is below 1 << bits, so the children loaded ahead
// stay inside the tree.
template <u32 bits>
XZ_ALWAYS_INLINE u32 rc_decode_tree(range_decoder &rc, u16 *probs) {
  u64 node = 1;
  u32 prob = probs[1];
#pragma GCC unroll 8
  for (u32 i = 0; i + 1 < bits; ++i) rc_tree_bit_ahead(rc, probs, node, prob);
  rc_tree_bit_last(rc, probs, node, prob);
  return static_cast<u32>(node) - (1u << bits);
}

// Least significant bit first; adds the decoded bits to *target.  Node
// `symbol` (numbered from 1) uses probs[symbol - 1].
XZ_ALWAYS_INLINE void rc_decode_reverse_tree(range_decoder &rc, u16 *probs, u32 bits,
                                             u32 *target) {
  u64 symbol = 1;
  for (u32 i = 0; i < bits; ++i) {
    symbol = rc_bit_branchless(rc, probs, symbol - 1, symbol);
    *target += static_cast<u32>(symbol & 1) << i;
  }
}

XZ_ALWAYS_INLINE u32 rc_decode_direct(range_decoder &rc, u32 bits, u32 value) {
  do {
    rc_normalise(rc);
    rc.range >>= 1;
    rc.code -= rc.range;
    // All ones when the subtraction went negative (the bit is 0).
    u32 borrow = 0u - (rc.code >> 31);
    rc.code += rc.range & borrow;
    value = (value << 1) + (borrow + 1);
  } while (--bits != 0);
  return value;
}

XZ_ALWAYS_INLINE u32 decode_match_length(range_decoder &rc, lzma_length_probabilities &l,
                                         u32 pos_state) {
  if (!rc_decode_bit(rc, &l.choice))
    return match_len_min + rc_decode_tree<3>(rc, l.low[pos_state]);
  if (!rc_decode_bit(rc, &l.choice2))
    return match_len_min + 8 + rc_decode_tree<3>(rc, l.mid[pos_state]);
  return match_len_min + 16 + rc_decode_tree<8>(rc, l.high);
}

XZ_ALWAYS_INLINE u64 max_u64(u64 a, u64 b) { return a > b ? a : b; }
XZ_ALWAYS_INLINE u64 min_u64(u64 a, u64 b) { return a < b ? a : b; }

XZ_ALWAYS_INLINE void copy8(u8 *dst, const u8 *src) {
  u64 w;
  __builtin_memcpy(&w, src, 8);
  __builtin_memcpy(dst, &w, 8);
}

// Copies n bytes from distance dist (>= 1) behind dst, forwards, so that an
// overlapping match repeats its last dist bytes.  Only dst[0..n) is written.
XZ_ALWAYS_INLINE void copy_match_linear(u8 *dst, u64 dist, u64 n) {
  const u8 *src = dst - dist;
  if (dist >= 8) {
    // Every word read lies wholly in bytes that exist before it is read, so
    // words may be used, and a length that is no multiple of 8 ends with
    // one word that overlaps the previous one.
    if (n >= 8) {
      u64 done = 0;
      do {
        copy8(dst + done, src + done);
        done += 8;
      } while (done + 8 <= n);
      if (done < n) copy8(dst + n - 8, src + n - 8);
      return;
    }
    if (n >= 4) {
      u32 head, tail;
      __builtin_memcpy(&head, src, 4);
      __builtin_memcpy(&tail, src + n - 4, 4);
      __builtin_memcpy(dst, &head, 4);
      __builtin_memcpy(dst + n - 4, &tail, 4);
      return;
    }
    if (n >= 2) {
      u16 head, tail;
      __builtin_memcpy(&head, src, 2);
      __builtin_memcpy(&tail, src + n - 2, 2);
      __builtin_memcpy(dst, &head, 2);
      __builtin_memcpy(dst + n - 2, &tail, 2);
      return;
    }
    if (n == 1) dst[0] = src[0];
    return;
  }
  if (n >= 16) {
    // The copied bytes repeat with period dist, so once wide - dist of them
    // exist, any multiple `wide` of dist is an equally valid distance; a
    // distance of a full word lets the rest move a word at a time.
    u64 wide = dist;
    while (wide < 8) wide += dist;
    for (u64 i = 0; i < wide - dist; ++i) dst[i] = src[i];
    dst += wide - dist;
    n -= wide - dist;
    src = dst - wide;
    while (n >= 8) {
      copy8(dst, src);
      src += 8;
      dst += 8;
      n -= 8;
    }
  }
  while (n != 0) {
    *dst++ = *src++;
    --n;
  }
}

// The symbol loop.  `linear` is one-shot mode: the window is the output
// buffer and write_pos never wraps, so no index needs wrapping.
template <bool linear>
bool decode_symbols(lzma2_record *s) {
  range_decoder rc{s->rc_range, s->rc_code, s->rc_input + s->rc_input_pos};
  const u8 *const in_limit = s->rc_input + s->rc_input_limit;
  u8 *const win = s->window;
  u64 wp = s->write_pos;
  const u64 wl = s->write_limit;
  const u64 wend = s->window_end;
  const u64 filled0 = s->filled;
  const u32 dict_size = s->dictionary_size;
  u32 state = s->symbol_state;
  u32 rep0 = s->rep0, rep1 = s->rep1, rep2 = s->rep2, rep3 = s->rep3;
  u32 len = s->pending_length;
  const u32 pb_mask = s->pb_mask;
  const u32 literal_mask = ((s->lp_mask + 1) << 8) - (0x100u >> s->lc);
  const u32 literal_shift = 8 - s->lc;
  lzma_probabilities &p = s->probabilities;
  bool ok = true;

  // Copies as much of the pending match at distance rep0 + 1 as the write
  // limit allows.  False when the distance reaches outside the dictionary.
  auto copy_match = [&]() __attribute__((always_inline)) -> bool {
    // In one-shot mode the window never wraps, so what is filled ends at wp.
    u64 filled = linear ? wp : max_u64(filled0, wp);
    if (XZ_UNLIKELY(rep0 >= filled || rep0 >= dict_size)) return false;
    u64 n = min_u64(wl - wp, len);
    len -= static_cast<u32>(n);
    if (linear) {
      copy_match_linear(win + wp, u64(rep0) + 1, n);
      wp += n;
    } else {
      u64 src = wp - rep0 - 1;
      if (rep0 >= wp) src += wend;
      while (n != 0) {
        win[wp++] = win[src++];
        if (src == wend) src = 0;
        --n;
      }
    }
    return true;
  };

  if (wp < wl && len > 0) copy_match();

  while (wp < wl && rc.in <= in_limit) {
    u32 pos_state = static_cast<u32>(wp) & pb_mask;
    if (!rc_decode_bit(rc, &p.is_match[state][pos_state])) {
      // Literal.
      u32 prev = 0;
      if (wp > 0)
        prev = win[wp - 1];
      else if (!linear && filled0 > 0)
        prev = win[wend - 1];
      // The coder number is the top lc bits of prev below the low lp bits
      // of wp: one mask and one shift over wp and prev side by side.
      u16 *coder = p.literal[((static_cast<u32>(wp) << 8 | prev) & literal_mask) >> literal_shift];
      u64 symbol = 1;
      if (state < literal_states) {
        // Always eight bits: unrolled, and without branches on the bits.
        symbol = rc_decode_tree<8>(rc, coder) + 0x100;
        state = state < 4 ? 0 : state - 3;
      } else {
        u32 match_byte;
        if (linear) {
          match_byte = win[wp - rep0 - 1];
        } else {
          u64 src = wp - rep0 - 1;
          if (rep0 >= wp) src += wend;
          match_byte = rep0 < max_u64(filled0, wp) ? win[src] : 0;
        }
        u64 offset = 0x100;
        u64 match = u64(match_byte) << 1;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
          u64 match_bit = match & offset;
          match <<= 1;
          u64 zero;
          symbol = rc_bit_branchless(rc, coder, offset + match_bit + symbol, symbol, &zero);
          // offset := match_bit after a 1, offset & ~match_bit after a 0
          // (match_bit is 0 or offset).
          offset &= match_bit ^ zero;
        }
        state = state < 10 ? state - 3 : state - 6;
      }
      win[wp++] = static_cast<u8>(symbol);
      continue;
    }

    // A match with a new distance, a repeated match at one of the four
    // distances, or a short repeat (one byte at rep0 + 1).  Both kinds of
    // match share one length decoder in the code, with their own
    // probabilities.
    const bool new_distance = !rc_decode_bit(rc, &p.is_rep[state]);
    bool short_repeat = false;
    if (new_distance) {
      state = state < literal_states ? 7 : 10;
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
    } else if (!rc_decode_bit(rc, &p.is_rep_g0[state])) {
      short_repeat = !rc_decode_bit(rc, &p.is_rep0_long[state][pos_state]);
      state = state < literal_states ? (short_repeat ? 9 : 8) : 11;
    } else {
      u32 dist;
      if (!rc_decode_bit(rc, &p.is_rep_g1[state])) {
        dist = rep1;
      } else {
        if (!rc_decode_bit(rc, &p.is_rep_g2[state])) {
          dist = rep2;
        } else {
          dist = rep3;
          rep3 = rep2;
        }
        rep2 = rep1;
      }
      rep1 = rep0;
      rep0 = dist;
      state = state < literal_states ? 8 : 11;
    }

    if (short_repeat) {
      len = 1;
    } else {
      len = decode_match_length(rc, new_distance ? p.match_length : p.rep_length, pos_state);
      if (new_distance) {
        u32 dist_state = len < 6 ? len - match_len_min : 3;
        u32 slot = rc_decode_tree<6>(rc, p.pos_slot[dist_state]);
        if (slot < 4) {
          rep0 = slot;
        } else {
          u32 extra = (slot >> 1) - 1;
          u32 dist = (2 | (slot & 1)) << extra;
          if (slot < end_pos_model_index) {
            rc_decode_reverse_tree(rc, p.spec_pos + (dist - slot), extra, &dist);
          } else {
            dist = rc_decode_direct(rc, extra - align_bits, 2 | (slot & 1)) << align_bits;
            // A far match source is likely out of the cache; its 16
            // possible first bytes are known before the four align bits.
            // A prefetch never faults, whatever the distance.
            if (linear) {
              __builtin_prefetch(win + wp - dist - 16);
              __builtin_prefetch(win + wp - dist - 1);
            }
            rc_decode_reverse_tree(rc, p.align + 1, align_bits, &dist);
          }
          rep0 = dist;
        }
      }
    }

    if (!copy_match()) {
      ok = false;
      break;
    }
  }
  if (ok) rc_normalise(rc);

  s->rc_range = rc.range;
  s->rc_code = rc.code;
  s->rc_input_pos = static_cast<u64>(rc.in - s->rc_input);
  s->write_pos = wp;
  s->filled = max_u64(filled0, wp);
  s->symbol_state = state;
  s->rep0 = rep0;
  s->rep1 = rep1;
  s->rep2 = rep2;
  s->rep3 = rep3;
  s->pending_length = len;
  return ok;
}

bool lzma_decode_symbols(lzma2_record *s) {
  if (!xz_multi_call || s->mode == xz_mode_one_shot) return decode_symbols<true>(s);
  return decode_symbols<false>(s);
}

void rc_reset(lzma2_record *s) {
  s->rc_range = 0xFFFFFFFFu;
  s->rc_code = 0;
  s->rc_init_left = 5;
}

bool rc_start(lzma2_record *s, xz_io_buffers *b) {
  while (s->rc_init_left > 0) {
    if (b->input_used == b->input_length) return false;
    s->rc_code = (s->rc_code << 8) | b->input[b->input_used++];
    --s->rc_init_left;
  }
  return true;
}

void window_reset(lzma2_record *s, xz_io_buffers *b) {
  if (s->mode == xz_mode_one_shot) {
    s->window = b->output + b->output_used;
    s->window_end = b->output_limit - b->output_used;
  }
  s->flush_start = 0;
  s->write_pos = 0;
  s->write_limit = 0;
  s->filled = 0;
}

void window_set_limit(lzma2_record *s, u64 n) {
  if (s->window_end - s->write_pos <= n)
    s->write_limit = s->window_end;
  else
    s->write_limit = s->write_pos + n;
}

u64 window_flush(lzma2_record *s, xz_io_buffers *b) {
  u64 n = s->write_pos - s->flush_start;
  if (s->mode != xz_mode_one_shot) {
    memcpy(b->output + b->output_used, s->window + s->flush_start, n);
    if (s->write_pos == s->window_end) s->write_pos = 0;
  }
  s->flush_start = s->write_pos;
  b->output_used += n;
  return n;
}

bool lzma2_feed_chunk(lzma2_record *s, xz_io_buffers *b) {
  u64 in_left = b->input_length - b->input_used;

  if (s->chunk_tail_size > 0 || s->chunk_packed_left == 0) {
    u64 tail = s->chunk_tail_size;
    u64 k = min_u64(min_u64(2 * lzma_input_margin - tail, s->chunk_packed_left - tail), in_left);
    memcpy(s->chunk_tail + tail, b->input + b->input_used, k);
    if (tail + k == s->chunk_packed_left) {
      for (u64 i = tail + k; i < sizeof(s->chunk_tail); ++i) s->chunk_tail[i] = 0;
      s->rc_input_limit = tail + k;
    } else if (tail + k < lzma_input_margin) {
      s->chunk_tail_size = static_cast<u32>(tail + k);
      b->input_used += k;
      return true;
    } else {
      s->rc_input_limit = tail + k - lzma_input_margin;
    }
    s->rc_input = s->chunk_tail;
    s->rc_input_pos = 0;
    if (!lzma_decode_symbols(s) || s->rc_input_pos > tail + k) return false;
    s->chunk_packed_left -= static_cast<u32>(s->rc_input_pos);
    if (s->rc_input_pos < tail) {
      s->chunk_tail_size = static_cast<u32>(tail - s->rc_input_pos);
      memmove(s->chunk_tail, s->chunk_tail + s->rc_input_pos, s->chunk_tail_size);
      return true;
    }
    b->input_used += s->rc_input_pos - tail;
    s->chunk_tail_size = 0;
    in_left = b->input_length - b->input_used;
  }

  if (in_left >= lzma_input_margin) {
    s->rc_input = b->input;
    s->rc_input_pos = b->input_used;
    if (in_left >= u64(s->chunk_packed_left) + lzma_input_margin)
      s->rc_input_limit = b->input_used + s->chunk_packed_left;
    else
      s->rc_input_limit = b->input_length - lzma_input_margin;
    if (!lzma_decode_symbols(s)) return false;
    u64 consumed = s->rc_input_pos - b->input_used;
    if (consumed > s->chunk_packed_left) return false;
    s->chunk_packed_left -= static_cast<u32>(consumed);
    b->input_used = s->rc_input_pos;
    in_left = b->input_length - b->input_used;
  }

  if (in_left < lzma_input_margin) {
    u64 k = min_u64(in_left, s->chunk_packed_left);
    memcpy(s->chunk_tail, b->input + b->input_used, k);
    s->chunk_tail_size = static_cast<u32>(k);
    b->input_used += k;
  }
  return true;
}

enum : u32 {
  chunk_control = 0,
  unpacked_size_mid = 1,
  unpacked_size_low = 2,
  packed_size_high = 3,
  packed_size_low = 4,
  chunk_properties = 5,
  range_coder_start = 6,
  lzma_chunk_data = 7,
  stored_chunk_data = 8,
};

}  // namespace

void lzma_model_reset(lzma2_record *s) {
  s->symbol_state = 0;
  s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
  s->pending_length = 0;
  // The sweep is a fixed cost of every stream, which matters for small
  // ones: four probabilities per store, and of the literal coders only the
  // 1 << (lc + lp) that the literal coder number can select (the others are
  // never read until a reset with other properties sweeps them too).
  constexpr u64 four = 0x0001000100010001ull * probability_start;
  const u32 coders = (s->lp_mask + 1) << s->lc;
  u8 *p = reinterpret_cast<u8 *>(&s->probabilities);
  u8 *const end = reinterpret_cast<u8 *>(s->probabilities.literal + coders);
  for (; end - p >= 32; p += 32) {
    __builtin_memcpy(p, &four, 8);
    __builtin_memcpy(p + 8, &four, 8);
    __builtin_memcpy(p + 16, &four, 8);
    __builtin_memcpy(p + 24, &four, 8);
  }
  for (; end - p >= 8; p += 8) __builtin_memcpy(p, &four, 8);
  for (; p < end; p += 2) __builtin_memcpy(p, &four, 2);
  rc_reset(s);
}

bool lzma_set_properties(lzma2_record *s, u8 properties) {
  if (properties > 224) return false;
  u32 p = properties;
  u32 pb = p / 45;
  p %= 45;
  u32 lp = p / 9;
  u32 lc = p % 9;
  if (lc + lp > 4) return false;
  s->pb_mask = (1u << pb) - 1;
  s->lp_mask = (1u << lp) - 1;
  s->lc = lc;
  lzma_model_reset(s);
  return true;
}

int lzma2_begin_block(lzma2_record *s, u8 dictionary_byte) {
  if (dictionary_byte > 39) return unsupported_options;
  s->dictionary_size = (2u + (dictionary_byte & 1u)) << (dictionary_byte / 2 + 11);
  if (s->mode != xz_mode_one_shot) {
    if (s->dictionary_size > s->max_dictionary_bytes) return memory_limit;
    s->window_end = s->dictionary_size;
    if (s->mode == xz_mode_growing_dictionary && s->window_allocated < s->dictionary_size) {
      s->window_allocated = s->dictionary_size;
      if (s->window) free(s->window);
      s->window = nullptr;
      if (s->dictionary_size <= 0x7FFFFFFFu)
        s->window = static_cast<u8 *>(malloc(static_cast<int>(s->dictionary_size)));
      if (!s->window) {
        s->window_allocated = 0;
        return out_of_memory;
      }
    }
  }
  s->chunk_state = chunk_control;
  s->dict_reset_needed = true;
  s->chunk_tail_size = 0;
  return decode_ok;
}

int lzma2_decode(lzma2_record *s, xz_io_buffers *b) {
  while (b->input_used < b->input_length || s->chunk_state == lzma_chunk_data) {
    switch (s->chunk_state) {
      case chunk_control: {
        u32 c = b->input[b->input_used++];
        if (c == 0x00) return decode_done;
        if (c >= 0xE0 || c == 0x01) {
          s->props_needed = true;
          s->dict_reset_needed = false;
          window_reset(s, b);
        } else if (s->dict_reset_needed) {
          return corrupt_data;
        }
        if (c >= 0x80) {
          s->chunk_unpacked_left = (c & 0x1F) << 16;
          s->chunk_state = unpacked_size_mid;
          if (c >= 0xC0) {
            s->props_needed = false;
            s->state_after_sizes = chunk_properties;
          } else if (s->props_needed) {
            return corrupt_data;
          } else {
            s->state_after_sizes = range_coder_start;
            if (c >= 0xA0) lzma_model_reset(s);
          }
        } else {
          if (c > 0x02) return corrupt_data;
          s->chunk_state = packed_size_high;
          s->state_after_sizes = stored_chunk_data;
        }
        break;
      }
      case unpacked_size_mid:
        s->chunk_unpacked_left += u32(b->input[b->input_used++]) << 8;
        s->chunk_state = unpacked_size_low;
        break;
      case unpacked_size_low:
        s->chunk_unpacked_left += u32(b->input[b->input_used++]) + 1;
        s->chunk_state = packed_size_high;
        break;
      case packed_size_high:
        s->chunk_packed_left = u32(b->input[b->input_used++]) << 8;
        s->chunk_state = packed_size_low;
        break;
      case packed_size_low:
        s->chunk_packed_left += u32(b->input[b->input_used++]) + 1;
        s->chunk_state = s->state_after_sizes;
        break;
      case chunk_properties:
        if (!lzma_set_properties(s, b->input[b->input_used++])) return corrupt_data;
        s->chunk_state = range_coder_start;
        [[fallthrough]];
      case range_coder_start:
        if (s->chunk_packed_left < 5) return corrupt_data;
        if (!rc_start(s, b)) return decode_ok;
        s->chunk_packed_left -= 5;
        s->chunk_state = lzma_chunk_data;
        [[fallthrough]];
      case lzma_chunk_data: {
        window_set_limit(s, min_u64(b->output_limit - b->output_used, s->chunk_unpacked_left));
        if (!lzma2_feed_chunk(s, b)) return corrupt_data;
        s->chunk_unpacked_left -= static_cast<u32>(window_flush(s, b));
        if (s->chunk_unpacked_left == 0) {
          if (s->chunk_packed_left != 0 || s->pending_length != 0 || s->rc_code != 0)
            return corrupt_data;
          rc_reset(s);
          s->chunk_state = chunk_control;
        } else if (b->output_used == b->output_limit ||
                   (b->input_used == b->input_length &&
                    s->chunk_tail_size < s->chunk_packed_left)) {
          return decode_ok;
        }
        break;
      }
      case stored_chunk_data: {
        while (s->chunk_packed_left > 0 && b->input_used < b->input_length &&
               b->output_used < b->output_limit) {
          u64 n = min_u64(b->input_length - b->input_used, b->output_limit - b->output_used);
          n = min_u64(n, s->window_end - s->write_pos);
          n = min_u64(n, s->chunk_packed_left);
          s->chunk_packed_left -= static_cast<u32>(n);
          memmove(s->window + s->write_pos, b->input + b->input_used, n);
          s->write_pos += n;
          s->filled = max_u64(s->filled, s->write_pos);
          if (s->mode != xz_mode_one_shot) {
            if (s->write_pos == s->window_end) s->write_pos = 0;
            memmove(b->output + b->output_used, b->input + b->input_used, n);
          }
          s->flush_start = s->write_pos;
          b->output_used += n;
          b->input_used += n;
        }
        if (s->chunk_packed_left > 0) return decode_ok;
        s->chunk_state = chunk_control;
        break;
      }
      default:
        return corrupt_data;
    }
  }
  return decode_ok;
}

}  // namespace boot
