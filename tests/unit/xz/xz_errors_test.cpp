// Every result code with its real cause, on hand-made streams and on
// damaged liblzma streams.  One-shot decodes run with the input and the
// output each ending at a guard page.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "image/lib/ground_state.h"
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

// Where the decoder stops on a stream: in a multi-call mode, which never
// sets the positions back, input_used after the run that returns its final
// result shows how far the decoder read before it refused.  The whole input
// comes in one piece with `room` bytes of output; a run that ends for want
// of input is the one-shot refusal of a stream cut short.  The heap is a
// large one of the test's own, so that the dictionary of the block header
// is not what stops the decoder.
struct stop {
  int result;
  uint64_t input_used, output_used;
};
stop multi_call_stop(const bytes &stream, uint64_t room) {
  static std::vector<uint8_t> heap(8u << 20);
  prepare_decoder_environment();
  boot::ground_state.scratch_heap_start = reinterpret_cast<boot::uptr>(heap.data());
  boot::ground_state.scratch_heap_end = boot::ground_state.scratch_heap_start + heap.size();
  boot::xz_decoder d = boot::xz_decoder_create(boot::xz_mode_growing_dictionary, 4u << 20);
  if (!d) throw std::runtime_error("xz_decoder_create");
  guarded_buffer in(stream);
  guarded_buffer out(room);
  boot::xz_io_buffers b{in.data(), 0, stream.size(), out.data(), 0, room};
  int r = boot::xz_decoder_run(d, &b);
  if (r == boot::decode_ok && b.input_used == stream.size()) r = boot::corrupt_data;
  boot::xz_decoder_release(d);
  prepare_decoder_environment();
  return {r, b.input_used, b.output_used};
}

// Output room that leaves the cause, not the limit, to stop a row.
uint64_t ample_room() { return plain_text().size() + (1 << 16); }

// Each row places its damage where only its own check can fire and says
// where the decoder stops: dropping the check then changes the result or
// the place (a later check refuses further on, or nothing does).
struct error_case {
  const char *name;
  std::function<bytes()> make;
  int expected;
  std::function<uint64_t(const bytes &)> at;  // input position of the stop
  uint64_t room = ample_room();
};

// Positions: a fixed one, the end of the stream, bytes into the first
// block's data (behind its header), and the end of the index (before its
// CRC-32, where the two size summaries are compared).
std::function<uint64_t(const bytes &)> at(uint64_t n) {
  return [n](const bytes &) { return n; };
}
uint64_t stream_end(const bytes &s) { return s.size(); }
std::function<uint64_t(const bytes &)> in_data(uint64_t k) {
  return [k](const bytes &s) { return 12 + (uint64_t(s[12]) + 1) * 4 + k; };
}
uint64_t index_padding_end(const bytes &s) { return s.size() - 12 - 4; }
uint64_t index_start(const bytes &s) {
  uint64_t backward = (uint64_t(s[s.size() - 8]) | uint64_t(s[s.size() - 7]) << 8 |
                       uint64_t(s[s.size() - 6]) << 16 | uint64_t(s[s.size() - 5]) << 24);
  return s.size() - 12 - (backward + 1) * 4;
}

// A stream of raw_text() whose footer has `b` at byte `at`, under a
// CRC-32 that matches again.
bytes with_footer_bytes(size_t at, std::initializer_list<uint8_t> b) {
  bytes s = stream_with_lzma2(raw_text(), plain_text());
  size_t f = s.size() - 12;
  std::copy(b.begin(), b.end(), s.begin() + f + at);
  put_le32(s, f, crc32_of(s.data() + f + 4, 6));
  return s;
}

// Data of a length that needs block padding, and where they end.
struct plain_and_raw {
  bytes plain, raw;
};
const plain_and_raw &padded_block() {
  static const plain_and_raw b = [] {
    plain_and_raw p{text_bytes(1001, 3), {}};
    for (p.raw = lzma2_raw(p.plain); p.raw.size() % 4 == 0; p.raw = lzma2_raw(p.plain))
      p.plain.push_back('x');
    return p;
  }();
  return b;
}
uint64_t padded_block_data_end() {
  return 12 + block_header(0, lzma2_filter_flags(0x10)).size() + padded_block().raw.size();
}

// The first index padding byte of a stream of raw_text(): behind the
// indicator, the count and the one record's two sizes.
uint64_t index_padding(const bytes &s) {
  bytes sizes;
  append_vli(sizes, raw_text().size() + block_header(0, lzma2_filter_flags(0x10)).size() + 4);
  append_vli(sizes, plain_text().size());
  uint64_t pad = index_start(s) + 2 + sizes.size();
  if (pad % 4 == 0) throw std::logic_error("no index padding to damage");
  return pad;
}

// The first chunk of raw_text() is 0xE0: unpacked size (3 bytes with the
// control byte), packed size (2), properties (1), then its packed bytes.
uint32_t first_chunk_packed(const bytes &raw) { return (uint32_t(raw[3]) << 8 | raw[4]) + 1; }
void set_first_chunk_packed(bytes &raw, uint32_t packed) {
  raw[3] = static_cast<uint8_t>((packed - 1) >> 8);
  raw[4] = static_cast<uint8_t>(packed - 1);
}

// Six literals, then a match of six bytes `distance` back, in a stream
// without a check, so that only the bound of the distance can refuse it
// (nothing would notice a wrong byte): 6 reaches back exactly to the first
// byte written, 7 one byte before the output.
const bytes &match_plain() {
  static const bytes p = {'k', 'e', 'r', 'n', 'e', 'l', 'k', 'e', 'r', 'n', 'e', 'l'};
  return p;
}
bytes match_stream(uint32_t distance) {
  lzma_symbol_writer w;
  for (size_t i = 0; i < 6; ++i) w.literal(match_plain()[i]);
  w.match(distance, 6);
  return single_block_stream(w.lzma2(), match_plain(), 0);
}

// Where an intact stream stands when `room` bytes of output are full: the
// place a damaged copy must stop when its damage is the size it declares.
uint64_t input_when_output_full(const bytes &intact, uint64_t room) {
  stop m = multi_call_stop(intact, room);
  if (m.result != boot::decode_ok || m.output_used != room) throw std::logic_error("output not full");
  return m.input_used;
}

std::vector<error_case> error_cases() {
  const bytes lz = lzma2_filter_flags(0x10);
  auto header_end = in_data(0);
  std::vector<error_case> v = {
      {"hand_built_stream_is_valid", [] { return stream_with_lzma2(raw_text(), plain_text()); },
       boot::decode_done, stream_end},
      {"wrong_magic_first_byte",
       [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         s[0] = 0xFE;
         return s;
       },
       boot::not_xz, at(12)},
      {"wrong_magic_last_byte",
       [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         s[5] = 0x01;
         return s;
       },
       boot::not_xz, at(12)},
      {"empty_input", [] { return bytes{}; }, boot::corrupt_data, at(0)},
      {"stream_flags_crc", [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         s[8] ^= 1;
         return s;
       }, boot::corrupt_data, at(12)},
      {"stream_flags_first_byte_nonzero",
       [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         bytes h = stream_header(1, 0x01);
         std::copy(h.begin(), h.end(), s.begin());
         return s;
       },
       boot::unsupported_options, at(12)},
      {"check_crc64", [] { return single_block_stream(raw_text(), plain_text(), 4); },
       boot::unsupported_options, at(12)},
      {"check_sha256", [] { return single_block_stream(raw_text(), plain_text(), 10); },
       boot::unsupported_options, at(12)},
      {"check_reserved_bits", [] { return single_block_stream(raw_text(), plain_text(), 0x11); },
       boot::unsupported_options, at(12)},
      {"check_none_valid", [] { return single_block_stream(raw_text(), plain_text(), 0); },
       boot::decode_done, stream_end},
      {"block_header_1024_bytes", [lz] { return stream_with_block_header(block_header(0, lz, 1024)); },
       boot::decode_done, stream_end},
      {"block_flags_reserved_bit", [lz] { return stream_with_block_header(block_header(0x04, lz)); },
       boot::unsupported_options, header_end},
      {"three_filters",
       [lz] {
         return stream_with_block_header(
             block_header(0x02, fields({x86_filter_flags(), x86_filter_flags(), lz})));
       },
       boot::unsupported_options, header_end},
      {"x86_start_offset",
       [lz] {
         return stream_with_block_header(
             block_header(0x01, fields({{0x04, 0x04, 0x00, 0x10, 0x00, 0x00}, lz})));
       },
       boot::unsupported_options, header_end},
      // A property of one byte, followed by what reads as LZMA2 filter flags:
      // a decoder that took the x86 filter without its properties would
      // accept the header.
      {"x86_property_size_1",
       [] { return stream_with_block_header(block_header(0x01, {0x04, 0x01, 0x21, 0x01, 0x10})); },
       boot::unsupported_options, header_end},
      // One field byte left for the x86 filter's two.  The header's CRC-32
      // (its size field is chosen for it) reads 00 21 01 0B: a decoder that
      // read on past the fields would find the x86 filter's property size 0
      // and a whole LZMA2 chain there.
      {"x86_filter_flags_short",
       [] {
         bytes f;
         append_vli(f, 621973346);
         f.push_back(0x04);
         bytes h = block_header(0x41, f);
         if (h.size() != 12 || h[8] != 0x00 || h[9] != 0x21 || h[10] != 0x01 || h[11] != 0x0B)
           throw std::logic_error("the header's CRC-32 is not the chosen one");
         return stream_with_block_header(h);
       },
       boot::unsupported_options, header_end},
      {"first_filter_delta",
       [lz] { return stream_with_block_header(block_header(0x01, fields({{0x03, 0x01, 0x00}, lz}))); },
       boot::unsupported_options, header_end},
      {"last_filter_not_lzma2",
       [] { return stream_with_block_header(block_header(0x00, {0x22, 0x01, 0x10})); },
       boot::unsupported_options, header_end},
      {"lzma2_two_property_bytes",
       [] { return stream_with_block_header(block_header(0x00, {0x21, 0x02, 0x10, 0x00})); },
       boot::unsupported_options, header_end},
      {"dictionary_byte_40",
       [] { return stream_with_block_header(block_header(0x00, lzma2_filter_flags(40))); },
       boot::unsupported_options, header_end},
      {"dictionary_byte_39_accepted",
       [] { return stream_with_block_header(block_header(0x00, lzma2_filter_flags(39))); },
       boot::decode_done, stream_end},
      {"header_padding_nonzero",
       [lz] { return stream_with_block_header(block_header(0x00, fields({lz, {0x00, 0x07}}))); },
       boot::unsupported_options, header_end},
      {"lzma2_flags_without_property",
       [] { return stream_with_block_header(block_header(0x00, {0x21, 0x01}, 8)); },
       boot::corrupt_data, header_end},
      // One field byte left for the LZMA2 filter's flags: a decoder that
      // read on would take the first byte of the CRC-32 (not 01) as the
      // property size and refuse with another code.
      {"lzma2_flags_short",
       [] {
         bytes h = block_header(0x40, {0x10, 0x21});
         if (h.size() != 8 || h[4] == 0x01) throw std::logic_error("the header's CRC-32 reads as a size");
         return stream_with_block_header(h);
       },
       boot::corrupt_data, header_end},
      {"block_header_crc",
       [lz] {
         bytes h = block_header(0x00, lz);
         h[h.size() - 1] ^= 0x80;
         return stream_with_block_header(h);
       },
       boot::corrupt_data, header_end},
      {"sizes_declared_correctly",
       [lz] {
         bytes f;
         append_vli(f, raw_text().size());
         append_vli(f, plain_text().size());
         return stream_with_block_header(block_header(0xC0, fields({f, lz})));
       },
       boot::decode_done, stream_end},
      {"compressed_size_not_shortest",
       [lz] { return stream_with_block_header(block_header(0x40, fields({{0x80, 0x00}, lz}))); },
       boot::corrupt_data, header_end},
      {"compressed_size_too_small",
       [lz] {
         bytes f;
         append_vli(f, raw_text().size() - 1);
         return stream_with_block_header(block_header(0x40, fields({f, lz})));
       },
       boot::corrupt_data, in_data(raw_text().size())},
      {"uncompressed_size_too_large",
       [lz] {
         bytes f;
         append_vli(f, plain_text().size() + 1);
         return stream_with_block_header(block_header(0x80, fields({f, lz})));
       },
       boot::corrupt_data, in_data(raw_text().size())},
      {"size_field_longer_than_nine_bytes",
       [lz] { return stream_with_block_header(block_header(0x40, fields({bytes(10, 0xFF), lz}))); },
       boot::corrupt_data, header_end},
      {"block_check_wrong",
       [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         auto l = layout_of(s, block_header(0, lzma2_filter_flags(0x10)).size(), raw_text().size());
         s[l.check_start + 2] ^= 0x10;
         return s;
       },
       boot::corrupt_data,
       [](const bytes &s) {
         return layout_of(s, block_header(0, lzma2_filter_flags(0x10)).size(), raw_text().size())
                    .check_start + 3;
       }},
      {"block_padding_nonzero",
       [] {
         bytes s = single_block_stream(padded_block().raw, padded_block().plain);
         s[padded_block_data_end()] = 0x01;
         return s;
       },
       boot::corrupt_data, at(padded_block_data_end() + 1)},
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
       // Refused at the count, not when the two records fail to match.
       boot::corrupt_data, [](const bytes &s) { return index_start(s) + 2; }},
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
       boot::corrupt_data, index_padding_end},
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
       boot::corrupt_data, index_padding_end},
      {"index_padding_nonzero",
       [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         s[index_padding(s)] = 0x01;
         refresh_index_crc_and_footer(s, index_start(s));
         return s;
       },
       boot::corrupt_data, [](const bytes &s) { return index_padding(s) + 1; }},
      {"index_crc_wrong",
       [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         s[s.size() - 13] ^= 0x01;
         return s;
       },
       boot::corrupt_data, [](const bytes &s) { return s.size() - 12; }},
      {"footer_magic", [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         s[s.size() - 1] = 'X';
         return s;
       }, boot::corrupt_data, stream_end},
      {"footer_crc", [] {
         bytes s = stream_with_lzma2(raw_text(), plain_text());
         s[s.size() - 12] ^= 0x01;
         return s;
       }, boot::corrupt_data, stream_end},
      {"footer_backward_size", [] { return with_footer_bytes(4, {7, 0, 0, 0}); }, boot::corrupt_data,
       stream_end},
      // The footer's flags byte that must be 0, with its check ID right.
      {"footer_flags_first_byte", [] { return with_footer_bytes(8, {0x01}); }, boot::corrupt_data,
       stream_end},
      {"footer_check_differs", [] { return with_footer_bytes(9, {0x00}); }, boot::corrupt_data,
       stream_end},
      {"zero_blocks",
       [] {
         bytes s = stream_header(1);
         bytes idx = make_index({});
         s.insert(s.end(), idx.begin(), idx.end());
         bytes f = stream_footer(idx.size(), 1);
         s.insert(s.end(), f.begin(), f.end());
         return s;
       },
       boot::decode_done, stream_end},
      {"block_of_only_end_marker", [] { return stream_with_lzma2({0x00}, {}); }, boot::decode_done,
       stream_end},
  };

  // A block that declares 100 bytes less output than its data hold, decoded
  // with room for 50 of those bytes more: refused as soon as the output
  // passes the declared size, where the room is full, not for want of room.
  {
    const uint64_t declared = plain_text().size() - 100;
    auto make = [=] {
      bytes f;
      append_vli(f, declared);
      return stream_with_block_header(block_header(0x80, fields({f, lzma2_filter_flags(0x10)})));
    };
    auto intact = [] { return stream_with_lzma2(raw_text(), plain_text()); };
    v.push_back({"more_output_than_declared", make, boot::corrupt_data,
                 [=](const bytes &) { return input_when_output_full(intact(), declared + 50); },
                 declared + 50});
  }

  // LZMA2 chunk sequences.
  auto with_first_control = [](uint8_t c) {
    bytes raw = raw_text();
    raw[0] = static_cast<uint8_t>((raw[0] & 0x1F) | c);
    return raw;
  };
  v.push_back({"first_chunk_stored_no_reset",
               [] { return stream_with_lzma2({0x02, 0x00, 0x00, 'a', 0x00}, {'a'}); },
               boot::corrupt_data, in_data(1)});
  v.push_back({"first_stored_chunk_with_reset",
               [] { return stream_with_lzma2({0x01, 0x00, 0x00, 'a', 0x00}, {'a'}); },
               boot::decode_done, stream_end});
  for (uint8_t c : {0x80, 0xA0, 0xC0}) {
    v.push_back({c == 0x80 ? "first_chunk_0x80" : c == 0xA0 ? "first_chunk_0xA0" : "first_chunk_0xC0",
                 [=] { return stream_with_lzma2(with_first_control(c), plain_text()); },
                 boot::corrupt_data, in_data(1)});
  }
  // Behind a first chunk that reset the dictionary, so that only the bound
  // of the control byte refuses it: read as a stored chunk, 0x03 would give
  // the stream's own output.
  v.push_back({"control_byte_0x03",
               [] {
                 return stream_with_lzma2({0x01, 0x00, 0x00, 'a', 0x03, 0x00, 0x00, 'b', 0x00},
                                          {'a', 'b'});
               },
               boot::corrupt_data, in_data(5)});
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
               boot::decode_done, stream_end});
  v.push_back({"stored_reset_then_chunk_without_properties",
               [=] {
                 bytes raw = {0x01, 0x00, 0x00, 'q'};
                 bytes lzma = with_first_control(0xA0);
                 lzma.erase(lzma.begin() + 5);  // no properties byte
                 raw.insert(raw.end(), lzma.begin(), lzma.end());
                 return stream_with_lzma2(raw, plain_text());
               },
               boot::corrupt_data, in_data(5)});
  // The first range-coder start byte is shifted out unread.
  v.push_back({"range_coder_first_byte_ff",
               [] {
                 bytes raw = raw_text();
                 raw[6] = 0xFF;
                 return stream_with_lzma2(raw, plain_text());
               },
               boot::decode_done, stream_end});
  // Properties are refused at their byte, before any data byte is read.
  v.push_back({"properties_224",
               [] {
                 bytes raw = raw_text();
                 raw[5] = 224;
                 return stream_with_lzma2(raw, plain_text());
               },
               boot::corrupt_data, in_data(6)});
  v.push_back({"properties_225",
               [] {
                 bytes raw = raw_text();
                 raw[5] = 225;  // pb 5, lc 0, lp 0: only the bound of the byte refuses it
                 return stream_with_lzma2(raw, plain_text());
               },
               boot::corrupt_data, in_data(6)});
  v.push_back({"properties_lc4_lp1",
               [] {
                 bytes raw = raw_text();
                 raw[5] = (2 * 5 + 1) * 9 + 4;
                 return stream_with_lzma2(raw, plain_text());
               },
               boot::corrupt_data, in_data(6)});
  // Refused at its size, before the range coder reads its start bytes.
  v.push_back({"packed_size_4",
               [] { return stream_with_lzma2({0xE0, 0x00, 0x00, 0x00, 0x03, 0x5D, 0, 0, 0, 0, 0x00}, {'a'}); },
               boot::corrupt_data, in_data(6)});
  // The chunk's last packed byte is left over once its output is complete:
  // refused at the end of the bytes the symbols took.
  v.push_back({"compressed_byte_left_over",
               [] {
                 bytes raw = raw_text();
                 uint32_t packed = first_chunk_packed(raw);
                 raw.insert(raw.begin() + 6 + packed - 1, 0x00);
                 set_first_chunk_packed(raw, packed + 1);
                 return stream_with_lzma2(raw, plain_text());
               },
               boot::corrupt_data, in_data(6 + first_chunk_packed(raw_text()))});
  // A chunk that declares 3 packed bytes fewer than its symbols take: the
  // symbol decoder runs past them and the chunk is refused before its
  // bytes count as read.
  v.push_back({"symbols_beyond_packed_size",
               [] {
                 bytes raw = raw_text();
                 set_first_chunk_packed(raw, first_chunk_packed(raw) - 3);
                 return stream_with_lzma2(raw, plain_text());
               },
               boot::corrupt_data, in_data(6 + 5)});
  v.push_back({"match_back_to_the_first_byte", [] { return match_stream(6); }, boot::decode_done, stream_end});
  // Refused at the match, before the chunk's bytes count as read.
  v.push_back({"match_before_the_first_byte", [] { return match_stream(7); }, boot::corrupt_data,
               in_data(6 + 5)});
  // The output is complete one byte early: refused where an intact copy
  // has decoded that much.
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
               boot::corrupt_data,
               [](const bytes &) {
                 return input_when_output_full(stream_with_lzma2(raw_text(), plain_text()),
                                               plain_text().size() - 1);
               }});
  return v;
}

class XzErrors : public ::testing::TestWithParam<error_case> {};

// The one-shot result with the positions left as they were (or behind the
// stream), then where the decoder stops, which tells the row's own check
// from a later one that would refuse the same stream.
TEST_P(XzErrors, ResultCodeAndPositions) {
  const error_case &c = GetParam();
  bytes s = c.make();
  auto o = decode_one_shot(s, c.room);
  EXPECT_EQ(o.result, c.expected);
  if (o.result != boot::decode_done) {
    EXPECT_EQ(o.input_used, 0u);
    EXPECT_EQ(o.output_used, 0u);
  } else {
    EXPECT_EQ(o.input_used, s.size());
  }
  EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 0);
  if (c.expected != boot::decode_done) {
    stop m = multi_call_stop(s, c.room);
    EXPECT_EQ(m.result, c.expected);
    EXPECT_EQ(m.input_used, c.at(s)) << "of " << s.size() << " bytes";
  } else {
    EXPECT_EQ(c.at(s), s.size());
  }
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

// The match that reaches back to the first byte repeats the six literals,
// and the reference decoder reads both hand-made streams as this one does.
TEST(XzErrorsCheck, MatchBackToTheFirstByteOutput) {
  auto o = decode_one_shot(match_stream(6), match_plain().size());
  ASSERT_EQ(o.result, boot::decode_done);
  EXPECT_EQ(o.output, match_plain());
  for (uint32_t distance : {6u, 7u}) {
    bytes s = match_stream(distance);
    bytes ref(match_plain().size());
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, s.data(), &in_pos, s.size(), ref.data(),
                                           &out_pos, ref.size());
    EXPECT_EQ(r, distance == 6 ? LZMA_OK : LZMA_DATA_ERROR) << "distance " << distance;
    if (distance == 6) { EXPECT_EQ(ref, match_plain()); }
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
  EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 0);
}

INSTANTIATE_TEST_SUITE_P(Results, XzRerun, ::testing::ValuesIn(rerun_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
