#pragma once
// XZ stream decoder: one stream of the .xz format, Check None or CRC32,
// LZMA2 alone or behind the x86 branch-call-jump filter.
//
// The decoder never prints: it reports through the result codes below and
// its caller turns them into messages.  Its three records come from the
// scratch heap (malloc/free); in one-shot mode the caller's output buffer is
// the LZMA2 dictionary, so nothing else is allocated.

#include "image/lib/types.h"

namespace boot {

// ---------------------------------------------------------------------------
// Modes and result codes.

enum : u32 {
  xz_mode_one_shot = 0,
  xz_mode_fixed_dictionary = 1,
  xz_mode_growing_dictionary = 2,
};

enum xz_result : int {
  decode_ok = 0,
  decode_done = 1,
  check_unsupported = 2,
  out_of_memory = 3,
  memory_limit = 4,
  not_xz = 5,
  unsupported_options = 6,
  corrupt_data = 7,
  no_progress = 8,
};

// The caller's buffers: six 64-bit fields in this order.
struct xz_io_buffers {
  const u8 *input;
  u64 input_used;
  u64 input_length;
  u8 *output;
  u64 output_used;
  u64 output_limit;  // all ones: unbounded
};
static_assert(sizeof(xz_io_buffers) == 48);
static_assert(__builtin_offsetof(xz_io_buffers, input) == 0);
static_assert(__builtin_offsetof(xz_io_buffers, input_used) == 8);
static_assert(__builtin_offsetof(xz_io_buffers, input_length) == 16);
static_assert(__builtin_offsetof(xz_io_buffers, output) == 24);
static_assert(__builtin_offsetof(xz_io_buffers, output_used) == 32);
static_assert(__builtin_offsetof(xz_io_buffers, output_limit) == 40);

inline constexpr u64 xz_unbounded = ~0ull;

// The image only ever decodes in one shot, so its build (BOOT_XZ_ONE_SHOT_ONLY)
// leaves the windowed symbol loop out and refuses the multi-call modes; the
// host build keeps every mode for the tests.
#ifdef BOOT_XZ_ONE_SHOT_ONLY
inline constexpr bool xz_multi_call = false;
#else
inline constexpr bool xz_multi_call = true;
#endif

// ---------------------------------------------------------------------------
// LZMA2 record: chunk layer, window and LZMA model.

inline constexpr u32 lzma_states = 12;
inline constexpr u32 lzma_position_states_max = 16;
inline constexpr u32 lzma_literal_coders = 16;
inline constexpr u32 lzma_literal_coder_size = 0x300;
// Margin of readable input beyond rc_input_limit: one symbol reads at most
// 20 bytes, and the final normalisation of a run one more.
inline constexpr u32 lzma_input_margin = 21;

struct lzma_length_probabilities {
  u16 choice;
  u16 choice2;
  u16 low[lzma_position_states_max][8];
  u16 mid[lzma_position_states_max][8];
  u16 high[256];
};

// Kept contiguous so that one sweep resets them; the literal coders come
// last, so the sweep can stop after the ones the properties select.
struct lzma_probabilities {
  u16 is_match[lzma_states][lzma_position_states_max];
  u16 is_rep[lzma_states];
  u16 is_rep_g0[lzma_states];
  u16 is_rep_g1[lzma_states];
  u16 is_rep_g2[lzma_states];
  u16 is_rep0_long[lzma_states][lzma_position_states_max];
  u16 pos_slot[4][64];
  u16 spec_pos[114];
  u16 align[16];
  lzma_length_probabilities match_length;
  lzma_length_probabilities rep_length;
  u16 literal[lzma_literal_coders][lzma_literal_coder_size];
};
inline constexpr u32 lzma_probability_count = 14134;
static_assert(sizeof(lzma_probabilities) == lzma_probability_count * sizeof(u16));

struct lzma2_record {
  // Range decoder.
  u32 rc_range;
  u32 rc_code;
  u32 rc_init_left;
  const u8 *rc_input;
  u64 rc_input_pos;
  u64 rc_input_limit;

  // Window (the LZMA dictionary).
  u8 *window;
  u64 flush_start;
  u64 write_pos;
  u64 filled;
  u64 write_limit;
  u64 window_end;
  u32 dictionary_size;
  u32 max_dictionary_bytes;
  u32 window_allocated;
  u32 mode;

  // Chunk layer.
  u32 chunk_state;
  u32 state_after_sizes;
  u32 chunk_unpacked_left;
  u32 chunk_packed_left;
  bool dict_reset_needed;
  bool props_needed;

  // LZMA decoder.
  u32 rep0, rep1, rep2, rep3;
  u32 symbol_state;
  u32 pending_length;
  u32 lc;
  u32 lp_mask;
  u32 pb_mask;
  lzma_probabilities probabilities;

  // Compressed bytes staged when fewer than the input margin are available.
  u32 chunk_tail_size;
  u8 chunk_tail[3 * lzma_input_margin];
};

// ---------------------------------------------------------------------------
// x86 BCJ record.

struct bcj_record {
  u32 filter_id;
  u32 last_result;
  bool one_shot;
  u32 stream_offset;
  u32 recent_e8_mask;
  u8 *saved_output;
  u64 saved_output_used;
  u64 saved_output_limit;
  u64 filtered_count;
  u64 held_count;
  u8 held_bytes[16];
};

// ---------------------------------------------------------------------------
// Stream record (the decoder handle).

// Compared byte for byte: the 4 trailing bytes must stay zero.
struct size_summary {
  u64 unpadded_sum;
  u64 uncompressed_sum;
  u32 summary_crc;
  u32 zero;
};
static_assert(sizeof(size_summary) == 24);
static_assert(__builtin_offsetof(size_summary, summary_crc) == 16);

inline constexpr u32 xz_header_buffer_bytes = 1024;
inline constexpr u32 xz_stream_header_bytes = 12;

enum : u32 {
  read_stream_header = 0,
  block_or_index = 1,
  read_block_header = 2,
  decode_block_data = 3,
  skip_block_padding = 4,
  verify_block_check = 5,
  read_index = 6,
  skip_index_padding = 7,
  verify_index_crc = 8,
  read_stream_footer = 9,
};

struct xz_stream_record {
  u32 stream_state;
  u32 vli_shift;
  u64 vli_value;
  u64 step_input_start;
  u64 step_output_start;
  u32 running_crc;
  u32 check_id;
  u32 mode;
  bool stalled_once;
  u64 declared_compressed;
  u64 declared_uncompressed;
  u32 block_header_size;
  u64 block_compressed;
  u64 block_uncompressed;
  u64 block_count;
  size_summary blocks_summary;
  u32 index_field;
  u64 index_size;
  u64 index_records_left;
  size_summary index_summary;
  u64 header_buffer_pos;
  u64 header_buffer_size;
  u8 header_buffer[xz_header_buffer_bytes];
  lzma2_record *lzma2_state;
  bcj_record *bcj_state;
  bool bcj_in_chain;
  // Multi-call modes: the first result other than decode_ok, returned again
  // by every later run.  After an error the records may stand in the middle
  // of a symbol, a chunk or a filter pass, and nothing may resume from there.
  u32 final_result;
};

using xz_decoder = xz_stream_record *;

// ---------------------------------------------------------------------------
// Decoder interface.

// Null when the scratch heap cannot hold the records, or for a multi-call
// mode in a one-shot-only build.  Mode 1 gets a window of
// max_dictionary_bytes at creation; max_dictionary_bytes is ignored in
// one-shot mode.
xz_decoder xz_decoder_create(u32 mode, u32 max_dictionary_bytes);
xz_result xz_decoder_run(xz_decoder decoder, xz_io_buffers *buffers);
void xz_decoder_release(xz_decoder decoder);

// ---------------------------------------------------------------------------
// Layers below the container, exposed for the unit tests.

// Chunk layer: 0, 3, 4 or 6.
int lzma2_begin_block(lzma2_record *s, u8 dictionary_byte);
// 0 (more input or output space needed), 1 (end of the block's LZMA2 data)
// or 7.
int lzma2_decode(lzma2_record *s, xz_io_buffers *b);
bool lzma_set_properties(lzma2_record *s, u8 properties);
void lzma_model_reset(lzma2_record *s);

// x86 BCJ filter.
int bcj_begin_block(bcj_record *s, u8 filter_id);
int bcj_run_block(bcj_record *s, lzma2_record *lzma2, xz_io_buffers *b);
u64 bcj_x86_decode(bcj_record *s, u8 *bytes, u64 size);

// Container helper: 0 (bytes ran out), 1 (integer complete) or 7.
int xz_read_multibyte_integer(xz_decoder d, const u8 *bytes, u64 &pos, u64 size);

}  // namespace boot
