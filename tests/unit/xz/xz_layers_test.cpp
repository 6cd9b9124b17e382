// The layers under the container: CRC-32, multibyte integers, the x86
// filter and the LZMA2 chunk layer driven directly.

#include <gtest/gtest.h>

#include <memory>

#include "tests/unit/xz/xz_test_util.h"

using namespace xztest;

namespace {

// --- CRC-32 -----------------------------------------------------------------

TEST(Crc32, TableAndCheckValue) {
  // Stale contents must not survive the set-up.
  std::memset(boot::crc32_lookup_table, 0xA5, sizeof boot::crc32_lookup_table);
  std::memset(boot::crc32_slice_tables, 0x5A, sizeof boot::crc32_slice_tables);
  boot::crc32_table_setup();
  EXPECT_EQ(boot::crc32_lookup_table[0], 0u);
  EXPECT_EQ(boot::crc32_lookup_table[1], 0x77073096u);
  EXPECT_EQ(boot::crc32_lookup_table[255], 0x2D02EF8Du);
  // Every entry is eight rounds of the reflected polynomial over its index.
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int round = 0; round < 8; ++round) r = (r >> 1) ^ (r & 1 ? 0xEDB88320u : 0);
    ASSERT_EQ(boot::crc32_lookup_table[i], r) << "entry " << i;
  }
  const char *check = "123456789";
  EXPECT_EQ(boot::crc32_continue(reinterpret_cast<const uint8_t *>(check), 9, 0), 0xCBF43926u);
}

TEST(Crc32, ContinuesAcrossPiecesAndIgnoresEmptyPieces) {
  boot::crc32_table_setup();
  bytes data = random_bytes(1000, 1);
  uint32_t whole = boot::crc32_continue(data.data(), data.size(), 0);
  EXPECT_EQ(whole, lzma_crc32(data.data(), data.size(), 0));
  for (size_t cut : {0, 1, 7, 500, 999, 1000}) {
    uint32_t first = boot::crc32_continue(data.data(), cut, 0);
    EXPECT_EQ(boot::crc32_continue(data.data() + cut, data.size() - cut, first), whole);
  }
  EXPECT_EQ(boot::crc32_continue(data.data(), 0, 0x12345678u), 0x12345678u);
  // Every length around the eight-byte steps, from every start modulo 8.
  for (size_t start = 0; start < 8; ++start)
    for (size_t n = 0; n <= 40; ++n)
      ASSERT_EQ(boot::crc32_continue(data.data() + start, n, 0x9E3779B9u),
                lzma_crc32(data.data() + start, n, 0x9E3779B9u))
          << "start " << start << " length " << n;
}

// --- Multibyte integers -----------------------------------------------------

struct vli_case {
  bytes in;
  int result;
  uint64_t value;
  uint64_t consumed;
};

TEST(MultibyteInteger, Forms) {
  const vli_case cases[] = {
      {{0x00}, 1, 0, 1},
      {{0x7F}, 1, 127, 1},
      {{0x80, 0x01}, 1, 128, 2},
      {{0x80, 0x00}, 7, 0, 2},  // not the shortest form
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 1, 0x7FFFFFFFFFFFFFFFull, 9},
      {bytes(9, 0xFF), 7, 0, 9},  // a ninth byte with its high bit set
      {{0x80, 0x80}, 0, 0, 2},    // ran out: resumable
  };
  for (const auto &c : cases) {
    boot::xz_stream_record rec{};
    boot::u64 pos = 0;
    int r = boot::xz_read_multibyte_integer(&rec, c.in.data(), pos, c.in.size());
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(pos, c.consumed);
    if (r == 1) { EXPECT_EQ(rec.vli_value, c.value); }
  }
}

TEST(MultibyteInteger, ResumesAcrossCalls) {
  boot::xz_stream_record rec{};
  const uint8_t a[] = {0xE5, 0x8E};
  const uint8_t b[] = {0x26};
  boot::u64 pos = 0;
  EXPECT_EQ(boot::xz_read_multibyte_integer(&rec, a, pos, 2), 0);
  pos = 0;
  EXPECT_EQ(boot::xz_read_multibyte_integer(&rec, b, pos, 1), 1);
  EXPECT_EQ(rec.vli_value, 624485u);
}

// --- x86 filter ---------------------------------------------------------------

bytes bcj_one_pass(bytes in) {
  boot::bcj_record s{};
  boot::bcj_begin_block(&s, 0x04);
  boot::bcj_x86_decode(&s, in.data(), in.size());
  return in;
}

TEST(BcjX86, PublishedExamples) {
  struct {
    bytes in, out;
  } cases[] = {
      {{0xE8, 0x00, 0x00, 0x00, 0x00}, {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}},
      {{0xE8, 0x12, 0x34, 0x56, 0x78}, {0xE8, 0x12, 0x34, 0x56, 0x78}},
      {{0xE8, 0xE8, 0x11, 0x22, 0x33, 0x00, 0x00}, {0xE8, 0xE8, 0x0B, 0x22, 0x33, 0x00, 0x00}},
      {{0xE8, 0xE8, 0xE8, 0x11, 0x22, 0x33, 0x00, 0x00, 0x00},
       {0xE8, 0xE8, 0xE8, 0x11, 0x22, 0x33, 0x00, 0x00, 0x00}},
      {{0xE8, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       {0xE8, 0xE3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {{0xE9, 0x00, 0x00, 0x00, 0x00}, {0xE9, 0xFB, 0xFF, 0xFF, 0xFF}},
      {{0xEA, 0x00, 0x00, 0x00, 0x00}, {0xEA, 0x00, 0x00, 0x00, 0x00}},
      // Four bytes or fewer, and an opcode among the last four: unchanged.
      {{0xE8, 0x00, 0x00, 0x00}, {0xE8, 0x00, 0x00, 0x00}},
      {{0x90, 0xE8, 0x00, 0x00, 0x00}, {0x90, 0xE8, 0x00, 0x00, 0x00}},
      // Five from the end is still converted (0 - (1 + 5)).
      {{0x90, 0xE8, 0x00, 0x00, 0x00, 0x00}, {0x90, 0xE8, 0xFA, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto &c : cases) EXPECT_EQ(bcj_one_pass(c.in), c.out);
}

// Cutting the bytes into passes anywhere gives the one-pass result, with
// opcodes dense (the mask matters) and sparse (the word-wise skip matters).
TEST(BcjX86, PassesCutAnywhereMatchOnePass) {
  for (int density : {3, 0}) {
    bytes data = code_bytes(4000, 9);
    if (density)
      for (size_t i = 0; i < data.size(); i += density) data[i] = 0xE8;
    bytes expected = bcj_one_pass(data);
    std::mt19937 rng(3);
    for (int trial = 0; trial < 50; ++trial) {
      bytes buf = data;
      boot::bcj_record s{};
      boot::bcj_begin_block(&s, 0x04);
      size_t pos = 0, end = 0;
      while (end < buf.size()) {
        end = std::min(buf.size(), end + 1 + rng() % 40);
        uint64_t k = boot::bcj_x86_decode(&s, buf.data() + pos, end - pos);
        ASSERT_LE(k, end - pos);
        s.stream_offset += static_cast<uint32_t>(k);
        pos += k;
      }
      ASSERT_EQ(buf, expected) << "density " << density << " trial " << trial;
    }
  }
}

// The word-wise skip never passes a candidate: an E8 at every position of
// a run of filler bytes is found and converted.
TEST(BcjX86, OpcodeAtEveryOffsetOfAWord) {
  for (size_t at = 0; at < 24; ++at) {
    bytes in(32, 0x90);
    in[at] = 0xE8;
    for (int k = 1; k <= 4; ++k) in[at + k] = 0x00;
    bytes out = bcj_one_pass(in);
    uint32_t expected = 0u - static_cast<uint32_t>(at + 5);
    bytes want = in;
    for (int k = 0; k < 4; ++k) want[at + 1 + k] = static_cast<uint8_t>(expected >> (8 * k));
    ASSERT_EQ(out, want) << "offset " << at;
  }
}

TEST(BcjX86, OnlyFilterId4) {
  boot::bcj_record s{};
  EXPECT_EQ(boot::bcj_begin_block(&s, 0x05), boot::unsupported_options);
  EXPECT_EQ(boot::bcj_begin_block(&s, 0x04), boot::decode_ok);
  EXPECT_EQ(s.filter_id, 4u);
}

// --- LZMA2 chunk layer ----------------------------------------------------------

struct lzma2_fixture {
  std::unique_ptr<boot::lzma2_record> rec = std::make_unique<boot::lzma2_record>();
  lzma2_fixture() {
    rec->mode = boot::xz_mode_one_shot;
    rec->window = nullptr;
  }
  int decode(const bytes &raw, bytes &out, uint8_t dict_byte = 0x10) {
    EXPECT_EQ(boot::lzma2_begin_block(rec.get(), dict_byte), 0);
    guarded_buffer in(raw);
    boot::xz_io_buffers b{in.data(), 0, raw.size(), out.data(), 0, out.size()};
    int r = boot::lzma2_decode(rec.get(), &b);
    out.resize(b.output_used);
    input_used = b.input_used;
    return r;
  }
  uint64_t input_used = 0;
};

TEST(Lzma2, DictionarySizes) {
  lzma2_fixture f;
  const struct {
    uint8_t byte;
    uint32_t size;
  } sizes[] = {{0, 4096}, {1, 6144}, {18, 2u << 20}, {19, 3u << 20}, {39, 3u << 30}};
  for (auto s : sizes) {
    ASSERT_EQ(boot::lzma2_begin_block(f.rec.get(), s.byte), 0);
    EXPECT_EQ(f.rec->dictionary_size, s.size);
  }
  EXPECT_EQ(boot::lzma2_begin_block(f.rec.get(), 40), boot::unsupported_options);
}

TEST(Lzma2, PropertiesBytes) {
  lzma2_fixture f;
  EXPECT_TRUE(boot::lzma_set_properties(f.rec.get(), 93));  // lc 3, lp 0, pb 2
  EXPECT_EQ(f.rec->lc, 3u);
  EXPECT_EQ(f.rec->lp_mask, 0u);
  EXPECT_EQ(f.rec->pb_mask, 3u);
  EXPECT_TRUE(boot::lzma_set_properties(f.rec.get(), (4 * 5 + 4) * 9 + 0));  // lc 0 lp 4 pb 4
  EXPECT_FALSE(boot::lzma_set_properties(f.rec.get(), 224));
  EXPECT_FALSE(boot::lzma_set_properties(f.rec.get(), 225));
}

// A stored chunk of the largest size and an LZMA chunk of (nearly) the
// largest unpacked size are accepted.
TEST(Lzma2, LargestChunks) {
  bytes stored = {0x01, 0xFF, 0xFF};
  bytes data = random_bytes(65536, 2);
  stored.insert(stored.end(), data.begin(), data.end());
  stored.push_back(0x00);
  lzma2_fixture f;
  bytes out(65536);
  EXPECT_EQ(f.decode(stored, out), boot::decode_done);
  EXPECT_EQ(out, data);

  bytes zeros(2u << 20, 0);
  bytes raw = lzma2_raw(zeros, 1 << 20);
  // liblzma stops its chunks a little short of 2 MiB.
  uint32_t first_chunk = ((raw[0] & 0x1Fu) << 16 | raw[1] << 8 | raw[2]) + 1;
  ASSERT_GT(first_chunk, (2u << 20) - 4096);
  lzma2_fixture g;
  bytes out2(zeros.size());
  EXPECT_EQ(g.decode(raw, out2), boot::decode_done);
  EXPECT_EQ(out2, zeros);
}

// An output buffer that ends inside a chunk: 0 with input left.
TEST(Lzma2, OutputEndingInsideAChunk) {
  bytes plain = text_bytes(10000, 5);
  bytes raw = lzma2_raw(plain);
  lzma2_fixture f;
  bytes out(5000);
  EXPECT_EQ(f.decode(raw, out), boot::decode_ok);
  EXPECT_EQ(out.size(), 5000u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin()));
}

// Stored chunks move with an overlap-safe copy: the input may lie inside the
// output buffer ahead of the write position.
TEST(Lzma2, StoredChunkFromInsideTheOutput) {
  bytes data = random_bytes(3000, 4);
  bytes raw = {0x01, 0x0B, 0xB7};  // 3000 bytes
  raw.insert(raw.end(), data.begin(), data.end());
  raw.push_back(0x00);
  bytes buf(4000);
  std::copy(raw.begin(), raw.end(), buf.begin() + 2);  // input 2 bytes ahead
  lzma2_fixture f;
  ASSERT_EQ(boot::lzma2_begin_block(f.rec.get(), 0x10), 0);
  boot::xz_io_buffers b{buf.data() + 2, 0, raw.size(), buf.data(), 0, 3000};
  EXPECT_EQ(boot::lzma2_decode(f.rec.get(), &b), boot::decode_done);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
}

// A chunk whose symbols take 3 bytes more than it declares, with the input
// ending where the chunk says it ends (at a guard page): its last bytes go
// through the staged tail, the symbol decoder runs past them into the
// tail's zero padding, and the chunk is refused with the staged bytes read
// and not one byte more.
TEST(Lzma2, SymbolsBeyondPackedSizeInTheStagedTail) {
  bytes plain = text_bytes(3000, 21);
  bytes raw = lzma2_raw(plain);
  uint32_t packed = (uint32_t(raw[3]) << 8 | raw[4]) + 1;
  raw[3] = static_cast<uint8_t>((packed - 4) >> 8);
  raw[4] = static_cast<uint8_t>(packed - 4);
  raw.resize(6 + packed - 3);
  lzma2_fixture f;
  bytes out(plain.size());
  EXPECT_EQ(f.decode(raw, out), boot::corrupt_data);
  EXPECT_EQ(f.input_used, raw.size());
}

// In one-shot mode a distance not below the dictionary size is refused even
// when the output already holds that much: liblzma encodes with a 64 KiB
// dictionary, the block header claims 4 KiB.
TEST(Lzma2, DistanceBeyondDictionaryIsCorrupt) {
  bytes block = text_bytes(20000, 6);
  bytes plain = block;
  plain.insert(plain.end(), block.begin(), block.end());  // repeats 20000 back
  bytes raw = lzma2_raw(plain, 1 << 16);
  lzma2_fixture f;
  bytes out(plain.size());
  EXPECT_EQ(f.decode(raw, out, 0), boot::corrupt_data);
  lzma2_fixture g;
  bytes out2(plain.size());
  EXPECT_EQ(g.decode(raw, out2, 8), boot::decode_done);
}

}  // namespace
