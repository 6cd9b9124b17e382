// The decoder benchmark decodes every stream once with each decoder first: a
// stream that either refuses is reported once with both results and not
// timed, and a stream whose index claims more than a payload decodes to is
// still decoded, into a bounded room, so that both results are reported.
#include <gtest/gtest.h>
#include <lzma.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Stream header, an index with one block record claiming `claimed` bytes of
// output, and the footer; the block itself is left out, so both decoders
// refuse the index.
bytes stream_claiming(uint64_t claimed) {
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = LZMA_CHECK_CRC32;
  bytes out(LZMA_STREAM_HEADER_SIZE);
  EXPECT_EQ(lzma_stream_header_encode(&flags, out.data()), LZMA_OK);

  lzma_index* index = lzma_index_init(nullptr);
  EXPECT_EQ(lzma_index_append(index, nullptr, 64, claimed), LZMA_OK);
  bytes encoded(lzma_index_size(index));
  size_t pos = 0;
  EXPECT_EQ(lzma_index_buffer_encode(index, encoded.data(), &pos, encoded.size()), LZMA_OK);
  flags.backward_size = lzma_index_size(index);
  lzma_index_end(index, nullptr);
  out.insert(out.end(), encoded.begin(), encoded.end());

  uint8_t footer[LZMA_STREAM_HEADER_SIZE];
  EXPECT_EQ(lzma_stream_footer_encode(&flags, footer), LZMA_OK);
  out.insert(out.end(), footer, footer + sizeof footer);
  return out;
}

bytes plain_text(size_t n) {
  bytes out;
  for (size_t i = 0; out.size() < n; ++i) {
    std::string line = "line " + std::to_string(i * 7919 % 1000) + " of the benchmark's text\n";
    out.insert(out.end(), line.begin(), line.end());
  }
  out.resize(n);
  return out;
}

// One stream of `plain` through the given filters (LZMA2 last), CRC32 check.
bytes encode(const bytes& plain, bool delta_first) {
  lzma_options_lzma lz;
  lzma_lzma_preset(&lz, 6);
  lzma_options_delta delta{};
  delta.type = LZMA_DELTA_TYPE_BYTE;
  delta.dist = 1;
  std::vector<lzma_filter> filters;
  if (delta_first) filters.push_back({LZMA_FILTER_DELTA, &delta});
  filters.push_back({LZMA_FILTER_LZMA2, &lz});
  filters.push_back({LZMA_VLI_UNKNOWN, nullptr});
  bytes out(lzma_stream_buffer_bound(plain.size()));
  size_t pos = 0;
  EXPECT_EQ(lzma_stream_buffer_encode(filters.data(), LZMA_CHECK_CRC32, nullptr, plain.data(),
                                      plain.size(), out.data(), &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  return out;
}

struct run_result {
  int status;
  std::string out, err;
};

run_result run_bench(const bytes& stream, const std::string& name) {
  std::string base = std::string(XZ_BENCH_WORK_DIR) + "/" + name + "." + std::to_string(getpid());
  std::ofstream(base + ".xz", std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()), stream.size());
  std::string command =
      std::string(XZ_BENCH_TOOL) + " " + base + ".xz 3 2>" + base + ".err";
  run_result r{-1, {}, {}};
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::ifstream err(base + ".err");
  r.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  std::remove((base + ".xz").c_str());
  std::remove((base + ".err").c_str());
  return r;
}

constexpr uint64_t room = 64ull << 20;

struct refusal_case {
  const char* name;
  std::function<bytes()> make;
  std::string stdout_line;
  std::string stderr_text;
};

std::string claim_note(uint64_t claimed) {
  return "xz_bench: the stream's index claims " + std::to_string(claimed) +
         " bytes, more than the 4294967295 a payload decodes to; both decoders get " +
         std::to_string(room) + " bytes of output room\n";
}

std::vector<refusal_case> refusal_cases() {
  const bytes text = plain_text(100000);
  return {
      // Ours refuses the filter at its block header; liblzma decodes it all.
      {"delta_filter", [=] { return encode(text, true); },
       "result=unsupported_options liblzma_result=LZMA_OK identical=no size=100000\n", ""},
      // Both refuse a flipped byte in the middle of the data.
      {"damaged_data",
       [=] {
         bytes s = encode(text, false);
         s[s.size() / 2] ^= 0x40;
         return s;
       },
       "result=corrupt_data liblzma_result=LZMA_DATA_ERROR identical=no size=100000\n", ""},
      {"claims_4_gib", [] { return stream_claiming(uint64_t(1) << 32); },
       "result=corrupt_data liblzma_result=LZMA_DATA_ERROR identical=no size=" +
           std::to_string(room) + "\n",
       claim_note(uint64_t(1) << 32)},
      {"claims_2_to_the_62", [] { return stream_claiming(uint64_t(1) << 62); },
       "result=corrupt_data liblzma_result=LZMA_DATA_ERROR identical=no size=" +
           std::to_string(room) + "\n",
       claim_note(uint64_t(1) << 62)},
      {"claims_the_largest_size", [] { return stream_claiming(LZMA_VLI_MAX - 64); },
       "result=corrupt_data liblzma_result=LZMA_DATA_ERROR identical=no size=" +
           std::to_string(room) + "\n",
       claim_note(LZMA_VLI_MAX - 64)},
  };
}

class Refusal : public ::testing::TestWithParam<refusal_case> {};

// One line with both results, no timing, exit status 1, and at once: the
// decoder that accepts is not timed against the one that refuses.
TEST_P(Refusal, IsReportedOnceWithBothResultsAndNoTiming) {
  bytes stream = GetParam().make();
  auto start = std::chrono::steady_clock::now();
  run_result r = run_bench(stream, GetParam().name);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, GetParam().stdout_line);
  EXPECT_EQ(r.err, GetParam().stderr_text);
  EXPECT_LT(seconds, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Streams, Refusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream both accept is timed: one line with both results and the figures.
TEST(Accepted, IsTimedWithBothResults) {
  run_result r = run_bench(encode(plain_text(100000), false), "accepted");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("result=decode_done liblzma_result=LZMA_OK ours_mbps=", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" identical=yes ratio_min="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" size=100000 runs=3 "), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
