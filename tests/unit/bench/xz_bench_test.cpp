// The decoder benchmark on streams whose index claims more output than any
// payload has: a message and exit status 2, not an allocation failure.
#include <gtest/gtest.h>
#include <lzma.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Stream header, an index with one block record claiming `claimed` bytes of
// output, and the footer; the block itself is left out, since the benchmark
// sizes its buffers from the index before decoding anything.
std::vector<uint8_t> stream_claiming(uint64_t claimed) {
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = LZMA_CHECK_CRC32;
  std::vector<uint8_t> out(LZMA_STREAM_HEADER_SIZE);
  EXPECT_EQ(lzma_stream_header_encode(&flags, out.data()), LZMA_OK);

  lzma_index* index = lzma_index_init(nullptr);
  EXPECT_EQ(lzma_index_append(index, nullptr, 64, claimed), LZMA_OK);
  std::vector<uint8_t> encoded(lzma_index_size(index));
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

int run(const std::string& command, std::string* output) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HugeClaim : public ::testing::TestWithParam<uint64_t> {};

TEST_P(HugeClaim, IsRefusedWithAMessage) {
  std::string path = std::string(XZ_BENCH_WORK_DIR) + "/claim-" + std::to_string(GetParam()) + "." +
                     std::to_string(getpid()) + ".xz";
  auto bytes = stream_claiming(GetParam());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string output;
  int status = run(std::string(XZ_BENCH_TOOL) + " " + path + " 1 2>&1", &output);
  std::remove(path.c_str());
  EXPECT_EQ(status, 2) << output;
  EXPECT_EQ(output, "xz_bench: the stream's index claims " + std::to_string(GetParam()) +
                        " bytes, more than the 4294967295 a payload decodes to\n");
}

INSTANTIATE_TEST_SUITE_P(Claims, HugeClaim,
                         ::testing::Values(uint64_t(1) << 32, uint64_t(1) << 62, LZMA_VLI_MAX - 64));

}  // namespace
