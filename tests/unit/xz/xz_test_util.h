// Helpers for the XZ decoder tests: streams made by liblzma on the fly,
// a small builder for hand-made streams and range-coded LZMA symbols, and
// buffers that end at a guard page so any access past them faults.
#pragma once

#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/lib/ground_state.h"
#include "image/lib/heap.h"
#include "image/xz/crc32.h"
#include "image/xz/xz.h"

namespace xztest {

using bytes = std::vector<uint8_t>;

// --- Sample data -----------------------------------------------------------

inline bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes out(n);
  for (auto &b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Text-like data with plenty of repeats at many distances.
inline bytes text_bytes(size_t n, uint32_t seed) {
  static const char *words[] = {"boot", "image", "kernel", "decoder", "stream", "block",
                                "index", "page", "the", "and", "of", "memory", "\n", ", "};
  std::mt19937 rng(seed);
  bytes out;
  out.reserve(n + 16);
  while (out.size() < n) {
    const char *w = words[rng() % (sizeof(words) / sizeof(words[0]))];
    out.insert(out.end(), w, w + strlen(w));
    out.push_back(' ');
  }
  out.resize(n);
  return out;
}

// Machine-code-like data: x86 calls and jumps with relative targets, runs of
// zeros and ascending tables, which exercise the x86 filter and long matches.
inline bytes code_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes out;
  out.reserve(n + 16);
  while (out.size() < n) {
    uint32_t kind = rng() % 8;
    if (kind < 3) {
      out.push_back(rng() % 2 ? 0xE8 : 0xE9);
      int32_t rel = static_cast<int32_t>(rng() % 0x40000) - 0x20000;
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(rel >> (8 * i)));
    } else if (kind == 3) {
      out.insert(out.end(), rng() % 300, 0);
    } else if (kind == 4) {
      static const uint8_t prologue[] = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20};
      out.insert(out.end(), prologue, prologue + sizeof(prologue));
    } else {
      out.push_back(static_cast<uint8_t>(rng() % 64));
    }
  }
  out.resize(n);
  return out;
}

// --- liblzma streams -------------------------------------------------------

struct encode_options {
  bool x86 = false;
  lzma_check check = LZMA_CHECK_CRC32;
  uint32_t dict_size = 1u << 20;
  uint32_t lc = 3, lp = 0, pb = 2;
  uint32_t preset = 6;
  uint64_t block_size = 0;  // 0: one block
};

inline bytes xz_encode(const bytes &data, const encode_options &o) {
  lzma_options_lzma lz;
  if (lzma_lzma_preset(&lz, o.preset)) throw std::runtime_error("preset");
  lz.dict_size = o.dict_size;
  lz.lc = o.lc;
  lz.lp = o.lp;
  lz.pb = o.pb;
  lzma_filter filters[3];
  int n = 0;
  if (o.x86) filters[n++] = {LZMA_FILTER_X86, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &lz};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};

  bytes out(lzma_stream_buffer_bound(data.size()) + 4096);
  size_t out_pos = 0;
  if (o.block_size == 0) {
    lzma_ret r = lzma_stream_buffer_encode(filters, o.check, nullptr, data.data(), data.size(),
                                           out.data(), &out_pos, out.size());
    if (r != LZMA_OK) throw std::runtime_error("lzma_stream_buffer_encode");
    out.resize(out_pos);
    return out;
  }
  // Several blocks, with sizes in their headers: the threaded encoder with
  // one thread.
  lzma_mt mt{};
  mt.threads = 1;
  mt.block_size = o.block_size;
  mt.filters = filters;
  mt.check = o.check;
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_encoder_mt(&strm, &mt) != LZMA_OK) throw std::runtime_error("encoder_mt");
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  lzma_ret r;
  do {
    r = lzma_code(&strm, LZMA_FINISH);
  } while (r == LZMA_OK);
  lzma_end(&strm);
  if (r != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
  out.resize(strm.total_out);
  return out;
}

// Raw LZMA2 data of one block (chunks and the end marker 0x00).
inline bytes lzma2_raw(const bytes &data, uint32_t dict_size = 1u << 16, uint32_t preset = 6) {
  lzma_options_lzma lz;
  lzma_lzma_preset(&lz, preset);
  lz.dict_size = dict_size;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
  bytes out(data.size() + data.size() / 16 + 1024);
  size_t pos = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &pos,
                             out.size()) != LZMA_OK)
    throw std::runtime_error("lzma_raw_buffer_encode");
  out.resize(pos);
  return out;
}

// --- Hand-made streams -----------------------------------------------------

inline void put_le32(bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void append_le32(bytes &b, uint32_t v) {
  b.resize(b.size() + 4);
  put_le32(b, b.size() - 4, v);
}
inline void append_vli(bytes &b, uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<uint8_t>(v));
}
inline uint32_t crc32_of(const uint8_t *p, size_t n) { return lzma_crc32(p, n, 0); }

inline bytes stream_header(uint8_t check_id, uint8_t flags0 = 0) {
  bytes h = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, flags0, check_id};
  append_le32(h, crc32_of(h.data() + 6, 2));
  return h;
}

// A block header from its flags byte and the field bytes (sizes, filter
// flags); padded with zeros to a multiple of 4 and closed with its CRC-32.
// size_override (bytes, multiple of 4) forces a larger header.
inline bytes block_header(uint8_t flags, const bytes &fields, size_t size_override = 0) {
  size_t n = (2 + fields.size() + 4 + 3) & ~size_t(3);
  if (size_override) n = size_override;
  bytes h(n - 4, 0);
  h[0] = static_cast<uint8_t>(n / 4 - 1);
  h[1] = flags;
  std::memcpy(h.data() + 2, fields.data(), fields.size());
  append_le32(h, crc32_of(h.data(), h.size()));
  return h;
}

// Filter flags of the usual chains.
inline bytes lzma2_filter_flags(uint8_t dict_byte) { return {0x21, 0x01, dict_byte}; }
inline bytes x86_filter_flags() { return {0x04, 0x00}; }

struct block_record {
  uint64_t unpadded;
  uint64_t uncompressed;
};

// Appends one block (header, data, padding, check) and returns its record.
inline block_record append_block(bytes &s, const bytes &header, const bytes &data,
                                 const bytes &plain, uint8_t check_id) {
  s.insert(s.end(), header.begin(), header.end());
  s.insert(s.end(), data.begin(), data.end());
  while (s.size() % 4 != 0) s.push_back(0);  // blocks start 4-aligned
  if (check_id == 1) append_le32(s, crc32_of(plain.data(), plain.size()));
  return {header.size() + data.size() + (check_id == 1 ? 4 : 0), plain.size()};
}

inline bytes make_index(const std::vector<block_record> &records) {
  bytes idx = {0x00};
  append_vli(idx, records.size());
  for (auto &r : records) {
    append_vli(idx, r.unpadded);
    append_vli(idx, r.uncompressed);
  }
  while (idx.size() % 4) idx.push_back(0);
  append_le32(idx, crc32_of(idx.data(), idx.size()));
  return idx;
}

inline bytes stream_footer(size_t index_bytes_with_crc, uint8_t check_id) {
  bytes f(4, 0);
  append_le32(f, static_cast<uint32_t>(index_bytes_with_crc / 4 - 1));
  f.push_back(0);
  f.push_back(check_id);
  put_le32(f, 0, crc32_of(f.data() + 4, 6));
  f.push_back('Y');
  f.push_back('Z');
  return f;
}

// A whole stream of one block of raw LZMA2 data with the usual header.
inline bytes single_block_stream(const bytes &raw, const bytes &plain, uint8_t check_id = 1,
                                 const bytes &filter_fields = lzma2_filter_flags(0x10),
                                 uint8_t flags = 0x00) {
  bytes s = stream_header(check_id);
  auto rec = append_block(s, block_header(flags, filter_fields), raw, plain, check_id);
  bytes idx = make_index({rec});
  s.insert(s.end(), idx.begin(), idx.end());
  bytes f = stream_footer(idx.size(), check_id);
  s.insert(s.end(), f.begin(), f.end());
  return s;
}

// --- Hand-made LZMA symbols ------------------------------------------------

// Literals and matches with a new distance, range-coded as LZMA codes them
// with lc = lp = pb = 0 (properties byte 0), so that a test can place a
// match at an exact distance.  Literals follow only literals (one after a
// match would be coded against the match byte), lengths are 2 to 9 and
// distances up to 128: what the rows need, and each refused otherwise.
class lzma_symbol_writer {
 public:
  lzma_symbol_writer() {
    fill(is_match_);
    fill(is_rep_);
    fill(literal_);
    fill(length_low_);
    fill(spec_pos_);
    for (auto &t : pos_slot_) fill(t);
    length_choice_ = probability_start;
  }

  void literal(uint8_t byte) {
    if (state_ >= 7) throw std::logic_error("a literal after a match");
    bit(is_match_[state_], 0);
    tree(literal_, 8, byte);
    state_ = state_ < 4 ? 0 : state_ - 3;
    ++unpacked_;
  }

  // A match distance bytes back (1: the byte before).
  void match(uint32_t distance, uint32_t length) {
    if (length < 2 || length > 9 || distance < 1 || distance > 128)
      throw std::logic_error("a match the writer does not code");
    bit(is_match_[state_], 1);
    bit(is_rep_[state_], 0);
    state_ = state_ < 7 ? 7 : 10;
    bit(length_choice_, 0);
    tree(length_low_, 3, length - 2);
    uint32_t rep0 = distance - 1;
    uint32_t slot = rep0;
    if (rep0 >= 4) {
      uint32_t top = 31 - static_cast<uint32_t>(__builtin_clz(rep0));
      slot = 2 * top + ((rep0 >> (top - 1)) & 1);
    }
    tree(pos_slot_[std::min<uint32_t>(length - 2, 3)], 6, slot);
    if (slot >= 4) {
      uint32_t extra = (slot >> 1) - 1;
      uint32_t base = (2 | (slot & 1)) << extra;
      uint32_t footer = rep0 - base;
      for (uint32_t i = 0, m = 1; i < extra; ++i) {
        uint32_t b = (footer >> i) & 1;
        bit(spec_pos_[base - slot - 1 + m], b);
        m = 2 * m + b;
      }
    }
    unpacked_ += length;
  }

  // One LZMA2 chunk that resets the dictionary and sets the properties,
  // holding the symbols, then the end marker.
  bytes lzma2() {
    for (int i = 0; i < 5; ++i) shift_low();
    uint32_t u = unpacked_ - 1, c = static_cast<uint32_t>(coded_.size()) - 1;
    bytes raw = {static_cast<uint8_t>(0xE0 | (u >> 16)), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u),
                 static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c), 0x00};
    raw.insert(raw.end(), coded_.begin(), coded_.end());
    raw.push_back(0x00);
    return raw;
  }

 private:
  static constexpr uint16_t probability_start = 1024;
  template <size_t n>
  static void fill(uint16_t (&probs)[n]) {
    std::fill(probs, probs + n, probability_start);
  }

  void shift_low() {
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      uint8_t carry = static_cast<uint8_t>(low_ >> 32);
      uint8_t pending = cache_;
      do {
        coded_.push_back(static_cast<uint8_t>(pending + carry));
        pending = 0xFF;
      } while (--cache_size_ != 0);
      cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFF) << 8;
  }
  void bit(uint16_t &prob, uint32_t b) {
    uint32_t bound = (range_ >> 11) * prob;
    if (b == 0) {
      range_ = bound;
      prob = static_cast<uint16_t>(prob + ((2048 - prob) >> 5));
    } else {
      low_ += bound;
      range_ -= bound;
      prob = static_cast<uint16_t>(prob - (prob >> 5));
    }
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      shift_low();
    }
  }
  // Most significant bit first, node m's probability at probs[m].
  void tree(uint16_t *probs, uint32_t bits, uint32_t value) {
    for (uint32_t m = 1; bits-- > 0;) {
      uint32_t b = (value >> bits) & 1;
      bit(probs[m], b);
      m = 2 * m + b;
    }
  }

  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t cache_size_ = 1;
  bytes coded_;
  uint32_t state_ = 0;
  uint32_t unpacked_ = 0;
  uint16_t is_match_[12], is_rep_[12], literal_[0x300], length_choice_, length_low_[8], pos_slot_[4][64],
      spec_pos_[114];
};

// --- Guarded buffers -------------------------------------------------------

// n bytes that end exactly at an inaccessible page; the bytes before the
// start (up to the page boundary) are accessible but belong to nobody.
class guarded_buffer {
 public:
  explicit guarded_buffer(size_t n) : n_(n) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t data_pages = (n + page_ - 1) / page_;
    total_ = (data_pages + 1) * page_;
    base_ = static_cast<uint8_t *>(
        mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) throw std::runtime_error("mmap");
    if (mprotect(base_ + data_pages * page_, page_, PROT_NONE) != 0)
      throw std::runtime_error("mprotect");
    data_ = base_ + data_pages * page_ - n;
  }
  guarded_buffer(const bytes &content) : guarded_buffer(content.size()) {
    if (!content.empty()) std::memcpy(data_, content.data(), content.size());
  }
  ~guarded_buffer() { munmap(base_, total_); }
  guarded_buffer(const guarded_buffer &) = delete;
  guarded_buffer &operator=(const guarded_buffer &) = delete;

  uint8_t *data() { return data_; }
  size_t size() const { return n_; }
  bytes contents() const { return bytes(data_, data_ + n_); }

 private:
  size_t n_, page_, total_;
  uint8_t *base_, *data_;
};

// --- Running the decoder ---------------------------------------------------

struct decode_outcome {
  int result;
  uint64_t input_used;
  uint64_t output_used;
  bytes output;
};

// Sets up the scratch heap and the CRC table as the unpack routine does.
// The heap starts empty, so one failed test does not starve the next.
inline void prepare_decoder_environment() {
  boot::ground_state_reset();
  boot::scratch_heap_set_up();
  boot::crc32_table_setup();
}

// One-shot decode with the input and output each ending at a guard page.
inline decode_outcome decode_one_shot(const bytes &stream, uint64_t output_limit) {
  prepare_decoder_environment();
  guarded_buffer in(stream);
  guarded_buffer out(output_limit);
  boot::xz_decoder d = boot::xz_decoder_create(boot::xz_mode_one_shot, 0);
  if (!d) throw std::runtime_error("xz_decoder_create");
  boot::xz_io_buffers b{in.data(), 0, stream.size(), out.data(), 0, output_limit};
  int r = boot::xz_decoder_run(d, &b);
  boot::xz_decoder_release(d);
  decode_outcome o{r, b.input_used, b.output_used, {}};
  o.output.assign(out.data(), out.data() + b.output_used);
  return o;
}

}  // namespace xztest
