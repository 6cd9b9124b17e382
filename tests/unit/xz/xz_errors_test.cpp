// Every result code with its real cause, on hand-made streams and on
// damaged liblzma streams.  One-shot decodes run with the input and the
// output each ending at a guard page.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/unit/xz/xz_test_util.h"

using namespace xztest;

namespace {

const bytes &plain_text() {
  static const bytes p = text_bytes(3000, 21);
  return p;
}
const bytes &raw_text() {
  static const bytes r = lzma2_raw(plain_text());
  return r;
}

// One block of hand-built header fields around the liblzma data.
bytes stream_with_block_header(const bytes &header, uint8_t check_id = 1) {
  bytes s = stream_header(check_id);
  auto rec = append_block(s, header, raw_text(), plain_text(), check_id);
  bytes idx = make_index({rec});
  s.insert(s.end(), idx.begin(), idx.end());
  bytes f = stream_footer(idx.size(), check_id);
  s.insert(s.end(), f.begin(), f.end());
  return s;
}

// A stream whose block data are the given LZMA2 bytes.
bytes stream_with_lzma2(const bytes &raw, const bytes &plain) {
  return single_block_stream(raw, plain, 1, lzma2_filter_flags(0x10));
}

bytes fields(std::initializer_list<bytes> parts) {
  bytes out;
  for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Offsets inside single_block_stream(raw_text()) for targeted damage.
struct layout {
  size_t header_end = 12;
  size_t block_header_size;
  size_t data_start;
  size_t data_end;
  size_t check_start;  // after padding
  size_t index_start;
  size_t footer_start;
};
layout layout_of(const bytes &s, size_t header_bytes, size_t data_bytes) {
  layout l;
  l.block_header_size = header_bytes;
  l.data_start = 12 + header_bytes;
  l.data_end = l.data_start + data_bytes;
  l.check_start = (l.data_end + 3) & ~size_t(3);
  l.index_start = l.check_start + 4;
  l.footer_start = s.size() - 12;
  return l;
}

void refresh_index_crc_and_footer(bytes &s, size_t index_start) {
  size_t index_crc_at = s.size() - 12 - 4;
  put_le32(s, index_crc_at, crc32_of(s.data() + index_start, index_crc_at - index_start));
}

struct error_case {
  const char *name;
  std::function<bytes()> make;
  int expected;
};

std::vector<error_case> error_cases() {
  const bytes lz = lzma2_filter_flags(0x10);
  std::vector<error_case> v = {
      {"hand_built_stream_is_valid", [] { return stream_with_lzma2(raw_text(), plain_text()); },
       boot::decode_done},
      {"wrong_magic_first_byte",
       [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         s[0] = 0xFE;
         return s;
       },
       boot::not_xz},
      {"wrong_magic_last_byte",
       [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         s[5] = 0x01;
         return s;
       },
       boot::not_xz},
      {"empty_input", [] { return bytes{}; }, boot::corrupt_data},
      {"stream_flags_crc", [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         s[8] ^= 1;
         return s;
       }, boot::corrupt_data},
      {"stream_flags_first_byte_nonzero",
       [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         bytes h = stream_header(1, 0x01);
         std::copy(h.begin(), h.end(), s.begin());
         return s;
       },
       boot::unsupported_options},
      {"check_crc64", [] { return single_block_stream(raw_text(), plain_text(), 4); },
       boot::unsupported_options},
      {"check_sha256", [] { return single_block_stream(raw_text(), plain_text(), 10); },
       boot::unsupported_options},
      {"check_reserved_bits", [] { return single_block_stream(raw_text(), plain_text(), 0x11); },
       boot::unsupported_options},
      {"check_none_valid", [] { return single_block_stream(raw_text(), plain_text(), 0); },
       boot::decode_done},
      {"block_header_1024_bytes", [lz] { return stream_with_block_header(block_header(0, lz, 1024)); },
       boot::decode_done},
      {"block_flags_reserved_bit", [lz] { return stream_with_block_header(block_header(0x04, lz)); },
       boot::unsupported_options},
      {"three_filters",
       [lz] {
         return stream_with_block_header(
             block_header(0x02, fields({x86_filter_flags(), x86_filter_flags(), lz})));
       },
       boot::unsupported_options},
      {"x86_start_offset",
       [lz] {
         return stream_with_block_header(
             block_header(0x01, fields({{0x04, 0x04, 0x00, 0x10, 0x00, 0x00}, lz})));
       },
       boot::unsupported_options},
      {"first_filter_delta",
       [lz] { return stream_with_block_header(block_header(0x01, fields({{0x03, 0x01, 0x00}, lz}))); },
       boot::unsupported_options},
      {"last_filter_not_lzma2",
       [] { return stream_with_block_header(block_header(0x00, {0x22, 0x01, 0x10})); },
       boot::unsupported_options},
      {"lzma2_two_property_bytes",
       [] { return stream_with_block_header(block_header(0x00, {0x21, 0x02, 0x10, 0x00})); },
       boot::unsupported_options},
      {"dictionary_byte_40",
       [] { return stream_with_block_header(block_header(0x00, lzma2_filter_flags(40))); },
       boot::unsupported_options},
      {"dictionary_byte_39_accepted",
       [] { return stream_with_block_header(block_header(0x00, lzma2_filter_flags(39))); },
       boot::decode_done},
      {"header_padding_nonzero",
       [lz] { return stream_with_block_header(block_header(0x00, fields({lz, {0x00, 0x07}}))); },
       boot::unsupported_options},
      {"lzma2_flags_without_property",
       [] { return stream_with_block_header(block_header(0x00, {0x21, 0x01}, 8)); },
       boot::corrupt_data},
      {"block_header_crc",
       [lz] {
         bytes h = block_header(0x00, lz);
         h[h.size() - 1] ^= 0x80;
         return stream_with_block_header(h);
       },
       boot::corrupt_data},
      {"sizes_declared_correctly",
       [lz] {
         bytes f;
         append_vli(f, raw_text().size());
         append_vli(f, plain_text().size());
         return stream_with_block_header(block_header(0xC0, fields({f, lz})));
       },
       boot::decode_done},
      {"compressed_size_not_shortest",
       [lz] { return stream_with_block_header(block_header(0x40, fields({{0x80, 0x00}, lz}))); },
       boot::corrupt_data},
      {"compressed_size_too_small",
       [lz] {
         bytes f;
         append_vli(f, raw_text().size() - 1);
         return stream_with_block_header(block_header(0x40, fields({f, lz})));
       },
       boot::corrupt_data},
      {"uncompressed_size_too_large",
       [lz] {
         bytes f;
         append_vli(f, plain_text().size() + 1);
         return stream_with_block_header(block_header(0x80, fields({f, lz})));
       },
       boot::corrupt_data},
      {"size_field_longer_than_nine_bytes",
       [lz] { return stream_with_block_header(block_header(0x40, fields({bytes(10, 0xFF), lz}))); },
       boot::corrupt_data},
      {"block_check_wrong",
       [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         auto l = layout_of(s, block_header(0, lzma2_filter_flags(0x10)).size(), raw_text().size());
         s[l.check_start + 2] ^= 0x10;
         return s;
       },
       boot::corrupt_data},
      {"block_padding_nonzero",
       [] {
         // Data of a length that needs padding.
         bytes plain = text_bytes(1001, 3);
         bytes raw = lzma2_raw(plain);
         while (raw.size() % 4 == 0) {
           plain.push_back('x');
           raw = lzma2_raw(plain);
         }
         bytes s = single_block_stream(raw, plain);
         auto l = layout_of(s, block_header(0, lzma2_filter_flags(0x10)).size(), raw.size());
         s[l.data_end] = 0x01;
         return s;
       },
       boot::corrupt_data},
      {"index_record_count_wrong",
       [] {
         bytes s = stream_header(1);
         auto rec = append_block(s, block_header(0, lzma2_filter_flags(0x10)), raw_text(),
                                 plain_text(), 1);
         bytes idx = make_index({rec, rec});
         s.insert(s.end(), idx.begin(), idx.end());
         bytes f = stream_footer(idx.size(), 1);
         s.insert(s.end(), f.begin(), f.end());
         return s;
       },
       boot::corrupt_data},
      {"index_uncompressed_size_wrong",
       [] {
         bytes s = stream_header(1);
         auto rec = append_block(s, block_header(0, lzma2_filter_flags(0x10)), raw_text(),
                                 plain_text(), 1);
         rec.uncompressed += 1;
         bytes idx = make_index({rec});
         s.insert(s.end(), idx.begin(), idx.end());
         bytes f = stream_footer(idx.size(), 1);
         s.insert(s.end(), f.begin(), f.end());
         return s;
       },
       boot::corrupt_data},
      {"index_sizes_in_other_order",
       [] {
         bytes s = stream_header(1);
         bytes plain2 = text_bytes(5000, 99);
         auto r1 = append_block(s, block_header(0, lzma2_filter_flags(0x10)), raw_text(),
                                plain_text(), 1);
         auto r2 = append_block(s, block_header(0, lzma2_filter_flags(0x10)), lzma2_raw(plain2),
                                plain2, 1);
         bytes idx = make_index({r2, r1});
         s.insert(s.end(), idx.begin(), idx.end());
         bytes f = stream_footer(idx.size(), 1);
         s.insert(s.end(), f.begin(), f.end());
         return s;
       },
       boot::corrupt_data},
      {"index_padding_nonzero",
       [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         auto l = layout_of(s, block_header(0, lzma2_filter_flags(0x10)).size(), raw_text().size());
         // Indicator, count, two sizes: the padding follows.
         size_t pad = l.index_start + 1 + 1;
         bytes tmp;
         append_vli(tmp, raw_text().size() + 12 + 4);
         append_vli(tmp, plain_text().size());
         pad += tmp.size();
         if (pad % 4 == 0) throw std::logic_error("no index padding to damage");
         s[pad] = 0x01;
         refresh_index_crc_and_footer(s, l.index_start);
         return s;
       },
       boot::corrupt_data},
      {"index_crc_wrong",
       [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         s[s.size() - 13] ^= 0x01;
         return s;
       },
       boot::corrupt_data},
      {"footer_magic", [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         s[s.size() - 1] = 'X';
         return s;
       }, boot::corrupt_data},
      {"footer_crc", [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         s[s.size() - 12] ^= 0x01;
         return s;
       }, boot::corrupt_data},
      {"footer_backward_size",
       [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         size_t f = s.size() - 12;
         put_le32(s, f + 4, 7);
         put_le32(s, f, crc32_of(s.data() + f + 4, 6));
         return s;
       },
       boot::corrupt_data},
      {"footer_check_differs",
       [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         size_t f = s.size() - 12;
         s[f + 9] = 0;
         put_le32(s, f, crc32_of(s.data() + f + 4, 6));
         return s;
       },
       boot::corrupt_data},
      {"zero_blocks",
       [] {
         bytes s = stream_header(1);
         bytes idx = make_index({});
         s.insert(s.end(), idx.begin(), idx.end());
         bytes f = stream_footer(idx.size(), 1);
         s.insert(s.end(), f.begin(), f.end());
         return s;
       },
       boot::decode_done},
      {"block_of_only_end_marker", [] { return stream_with_lzma2({0x00}, {}); }, boot::decode_done},
  };

  // LZMA2 chunk sequences.  raw_text() starts with an 0xE0 chunk: unpacked
  // size (3 bytes with the control byte), packed size (2), properties (1).
  auto with_first_control = [](uint8_t c) {
    bytes raw = raw_text();
    raw[0] = static_cast<uint8_t>((raw[0] & 0x1F) | c);
    return raw;
  };
  v.push_back({"first_chunk_stored_no_reset",
               [] { return stream_with_lzma2({0x02, 0x00, 0x00, 'a', 0x00}, {'a'}); },
               boot::corrupt_data});
  v.push_back({"first_stored_chunk_with_reset",
               [] { return stream_with_lzma2({0x01, 0x00, 0x00, 'a', 0x00}, {'a'}); },
               boot::decode_done});
  for (uint8_t c : {0x80, 0xA0, 0xC0}) {
    v.push_back({c == 0x80 ? "first_chunk_0x80" : c == 0xA0 ? "first_chunk_0xA0" : "first_chunk_0xC0",
                 [=] { return stream_with_lzma2(with_first_control(c), plain_text()); },
                 boot::corrupt_data});
  }
  v.push_back({"control_byte_0x03",
               [] { return stream_with_lzma2({0x03, 0x00, 0x00, 'a', 0x00}, {'a'}); },
               boot::corrupt_data});
  // A stored chunk of 16 bytes (a whole number of position states) and
  // then liblzma's first chunk as 0xC0 (new properties, no dictionary reset).
  v.push_back({"stored_reset_then_properties_chunk",
               [=] {
                 bytes raw = {0x01, 0x00, 0x0F};
                 bytes plain(16, 0x00);  // the first literal's previous byte stays 0
                 raw.insert(raw.end(), plain.begin(), plain.end());
                 bytes lzma = with_first_control(0xC0);
                 raw.insert(raw.end(), lzma.begin(), lzma.end());
                 plain.insert(plain.end(), plain_text().begin(), plain_text().end());
                 return stream_with_lzma2(raw, plain);
               },
               boot::decode_done});
  v.push_back({"stored_reset_then_chunk_without_properties",
               [=] {
                 bytes raw = {0x01, 0x00, 0x00, 'q'};
                 bytes lzma = with_first_control(0xA0);
                 lzma.erase(lzma.begin() + 5);  // no properties byte
                 raw.insert(raw.end(), lzma.begin(), lzma.end());
                 return stream_with_lzma2(raw, plain_text());
               },
               boot::corrupt_data});
  // The first range-coder start byte is shifted out unread.
  v.push_back({"range_coder_first_byte_ff",
               [] {
                 bytes raw = raw_text();
                 raw[6] = 0xFF;
                 return stream_with_lzma2(raw, plain_text());
               },
               boot::decode_done});
  v.push_back({"properties_224",
               [] {
                 bytes raw = raw_text();
                 raw[5] = 224;
                 return stream_with_lzma2(raw, plain_text());
               },
               boot::corrupt_data});
  v.push_back({"properties_lc4_lp1",
               [] {
                 bytes raw = raw_text();
                 raw[5] = (2 * 5 + 1) * 9 + 4;
                 return stream_with_lzma2(raw, plain_text());
               },
               boot::corrupt_data});
  v.push_back({"packed_size_4",
               [] { return stream_with_lzma2({0xE0, 0x00, 0x00, 0x00, 0x03, 0x5D, 0, 0, 0, 0, 0x00}, {'a'}); },
               boot::corrupt_data});
  v.push_back({"compressed_byte_left_over",
               [] {
                 bytes raw = raw_text();
                 uint32_t packed = (uint32_t(raw[3]) << 8 | raw[4]) + 1;
                 // Only the first chunk; grow it by one byte before its end.
                 size_t chunk_end = 6 + packed - 1;
                 raw.insert(raw.begin() + chunk_end, 0x00);
                 raw[3] = static_cast<uint8_t>(packed >> 8);
                 raw[4] = static_cast<uint8_t>(packed);
                 return stream_with_lzma2(raw, plain_text());
               },
               boot::corrupt_data});
  v.push_back({"unpacked_size_one_short",
               [] {
                 bytes raw = raw_text();
                 uint32_t unpacked = ((uint32_t(raw[0] & 0x1F) << 16) | (uint32_t(raw[1]) << 8) | raw[2]);
                 unpacked -= 1;
                 raw[0] = static_cast<uint8_t>((raw[0] & 0xE0) | (unpacked >> 16));
                 raw[1] = static_cast<uint8_t>(unpacked >> 8);
                 raw[2] = static_cast<uint8_t>(unpacked);
                 bytes plain = plain_text();
                 plain.pop_back();
                 return stream_with_lzma2(raw, plain);
               },
               boot::corrupt_data});
  return v;
}

class XzErrors : public ::testing::TestWithParam<error_case> {};

TEST_P(XzErrors, ResultCodeAndPositions) {
  bytes s = GetParam().make();
  // Ample output space: the result must come from the cause, not the limit.
  auto o = decode_one_shot(s, plain_text().size() + (1 << 16));
  EXPECT_EQ(o.result, GetParam().expected);
  if (o.result != boot::decode_done) {
    EXPECT_EQ(o.input_used, 0u);
    EXPECT_EQ(o.output_used, 0u);
  } else {
    EXPECT_EQ(o.input_used, s.size());
  }
  EXPECT_EQ(boot::scratch_heap_live_blocks, 0);
}

INSTANTIATE_TEST_SUITE_P(Causes, XzErrors, ::testing::ValuesIn(error_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The stored-then-0xC0 stream decodes to the stored bytes and the text.
TEST(XzErrorsCheck, StoredChunkThenPropertiesChunkOutput) {
  for (auto &c : error_cases()) {
    if (std::string(c.name) != "stored_reset_then_properties_chunk") continue;
    auto o = decode_one_shot(c.make(), 16 + plain_text().size());
    ASSERT_EQ(o.result, boot::decode_done);
    EXPECT_EQ(o.output.size(), 16 + plain_text().size());
    EXPECT_TRUE(std::equal(plain_text().begin(), plain_text().end(), o.output.begin() + 16));
  }
}

// --- Damage anywhere ---------------------------------------------------------

bytes small_x86_stream(bytes *plain_out) {
  bytes plain = code_bytes(600, 4);
  encode_options o;
  o.x86 = true;
  o.dict_size = 4096;
  *plain_out = plain;
  return xz_encode(plain, o);
}

// Every single-bit flip is caught: 5 inside the magic, 7 everywhere else.
// The exception is a flip the data cannot notice: the first range-coder
// start byte is shifted out unread, and the low bits of the others can
// vanish without changing any decision.  The output is then the original.
TEST(XzDamage, EveryFlippedBitIsReported) {
  bytes plain;
  bytes stream = small_x86_stream(&plain);
  int harmless = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      bytes s = stream;
      s[i] ^= static_cast<uint8_t>(1u << bit);
      // Room for a damaged chunk header's 2 MiB, so the limit is not the cause.
      auto o = decode_one_shot(s, (2u << 20) + plain.size());
      bytes ref(plain.size() + 16);
      uint64_t memlimit = UINT64_MAX;
      size_t in_pos = 0, out_pos = 0;
      bool reference_accepts =
          lzma_stream_buffer_decode(&memlimit, 0, nullptr, s.data(), &in_pos, s.size(),
                                    ref.data(), &out_pos, ref.size()) == LZMA_OK;
      if (o.result == boot::decode_done) {
        // Never silently wrong output.
        ++harmless;
        ASSERT_TRUE(o.output == plain) << "byte " << i << " bit " << bit;
        continue;
      }
      ASSERT_FALSE(reference_accepts) << "byte " << i << " bit " << bit;
      int expected = i < 6 ? boot::not_xz : boot::corrupt_data;
      ASSERT_EQ(o.result, expected) << "byte " << i << " bit " << bit;
      ASSERT_EQ(o.input_used, 0u);
      ASSERT_EQ(o.output_used, 0u);
    }
  }
  // The first start byte alone accounts for 8.
  EXPECT_LE(harmless, 8);
}

// Input cut anywhere inside the stream: 7 with the positions unchanged; the
// input ends at a guard page, so no byte beyond the cut is read.
TEST(XzDamage, TruncationAnywhereIsCorrupt) {
  bytes plain;
  bytes stream = small_x86_stream(&plain);
  for (size_t len = 0; len < stream.size(); ++len) {
    bytes s(stream.begin(), stream.begin() + len);
    auto o = decode_one_shot(s, plain.size());
    ASSERT_EQ(o.result, boot::corrupt_data) << "length " << len;
    ASSERT_EQ(o.input_used, 0u);
    ASSERT_EQ(o.output_used, 0u);
  }
}

// An output buffer one byte short gives 8 and never writes past its end
// (the buffer ends at a guard page).
struct short_output_case {
  const char *name;
  char kind;
  bool x86;
  uint64_t block_size;
};
class XzShortOutput : public ::testing::TestWithParam<short_output_case> {};

TEST_P(XzShortOutput, OneByteShortIsNoProgress) {
  const auto &c = GetParam();
  bytes plain = c.kind == 'r' ? random_bytes(100000, 8) : code_bytes(100000, 8);
  encode_options o;
  o.x86 = c.x86;
  o.block_size = c.block_size;
  bytes stream = xz_encode(plain, o);
  auto out = decode_one_shot(stream, plain.size() - 1);
  EXPECT_EQ(out.result, boot::no_progress);
  EXPECT_EQ(out.input_used, 0u);
  EXPECT_EQ(out.output_used, 0u);
  auto zero = decode_one_shot(stream, 0);
  EXPECT_EQ(zero.result, boot::no_progress);
}

const short_output_case short_output_cases[] = {
    {"lzma_chunks", 'c', false, 0},
    {"x86", 'c', true, 0},
    {"stored_chunks", 'r', false, 0},
    {"several_blocks", 'c', true, 30000},
};
INSTANTIATE_TEST_SUITE_P(Streams, XzShortOutput, ::testing::ValuesIn(short_output_cases),
                         [](const auto &info) { return std::string(info.param.name); });


// --- Multi-call runs after a final result --------------------------------------

// Once a multi-call run has returned anything but 0, every later run returns
// the same result and touches neither buffer: the records may be left in the
// middle of a symbol, a chunk or a filter pass, and resuming from there
// would flush window bytes the caller never made room for.
struct rerun_case {
  const char *name;
  std::function<bytes()> make;
  int expected;
};

// Random bytes, text, then the random bytes again: one LZMA chunk whose last
// match reaches 5000 bytes back, packed for a 64 KiB dictionary but declared
// with 4 KiB, so the match fails after part of the window is decoded but not
// yet delivered.
bytes far_match_stream(bool x86) {
  bytes far = random_bytes(3000, 77);
  bytes plain = far;
  bytes text = text_bytes(2000, 78);
  plain.insert(plain.end(), text.begin(), text.end());
  plain.insert(plain.end(), far.begin(), far.end());
  bytes raw = lzma2_raw(plain, 64 << 10);
  if (x86)
    return single_block_stream(raw, plain, 1, fields({x86_filter_flags(), lzma2_filter_flags(0)}),
                               0x01);
  return single_block_stream(raw, plain, 1, lzma2_filter_flags(0));
}

std::vector<rerun_case> rerun_cases() {
  return {
      {"match_beyond_dictionary", [] { return far_match_stream(false); }, boot::corrupt_data},
      {"match_beyond_dictionary_x86", [] { return far_match_stream(true); }, boot::corrupt_data},
      {"block_check_mismatch",
       [] {
         bytes s = single_block_stream(raw_text(), plain_text(), 1, lzma2_filter_flags(0));
         auto l = layout_of(s, block_header(0, lzma2_filter_flags(0)).size(), raw_text().size());
         s[l.check_start] ^= 0x01;
         return s;
       },
       boot::corrupt_data},
      {"dictionary_above_maximum",
       [] { return single_block_stream(raw_text(), plain_text(), 1, lzma2_filter_flags(20)); },
       boot::memory_limit},
      {"not_xz", [] { return bytes(64, 0x42); }, boot::not_xz},
      {"done",
       [] { return single_block_stream(raw_text(), plain_text(), 1, lzma2_filter_flags(0)); },
       boot::decode_done},
  };
}

class XzRerun : public ::testing::TestWithParam<rerun_case> {};

TEST_P(XzRerun, FinalResultIsStickyAndTouchesNoBuffer) {
  bytes s = GetParam().make();
  // Spare input behind the stream, so a rerun would have something to read.
  s.resize(s.size() + 64, 0);
  prepare_decoder_environment();
  boot::xz_decoder d = boot::xz_decoder_create(boot::xz_mode_growing_dictionary, 16 << 10);
  ASSERT_NE(d, nullptr);
  guarded_buffer in(s);
  guarded_buffer first_out(16 << 10);
  boot::xz_io_buffers b{in.data(), 0, s.size(), first_out.data(), 0, first_out.size()};
  ASSERT_EQ(boot::xz_decoder_run(d, &b), GetParam().expected);
  const uint64_t in_after = b.input_used;

  // Reruns get a fresh output buffer with only a few bytes of room; the rest
  // of it, up to its guard page, must stay as it was.
  for (uint64_t room : {16u, 1u, 0u}) {
    guarded_buffer out(4096);
    std::memset(out.data(), 0xCC, out.size());
    b.output = out.data();
    b.output_used = 0;
    b.output_limit = room;
    EXPECT_EQ(boot::xz_decoder_run(d, &b), GetParam().expected) << "room " << room;
    EXPECT_EQ(b.input_used, in_after);
    EXPECT_EQ(b.output_used, 0u);
    bytes after = out.contents();
    EXPECT_EQ(std::count(after.begin(), after.end(), 0xCC), 4096) << "room " << room;
  }
  boot::xz_decoder_release(d);
  EXPECT_EQ(boot::scratch_heap_live_blocks, 0);
}

INSTANTIATE_TEST_SUITE_P(Results, XzRerun, ::testing::ValuesIn(rerun_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
