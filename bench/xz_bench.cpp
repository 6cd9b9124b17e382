// XZ decoder throughput: our one-shot decoder (compiled with the image's
// flags) against liblzma's single-call, single-threaded decoder.
//
//   xz_bench FILE.xz [RUNS]
//
// Both decode FILE in one call into a pre-faulted output buffer sized from
// the stream's index.  First each decodes it once.  When either refuses it
// (or both accept it with different outputs), nothing is timed and one line
// gives both results:
//   result=<name> liblzma_result=<name> identical=no size=<bytes of room>
// Otherwise each of RUNS runs (default 7) times both, taking turns decode
// by decode; a run of a small stream repeats both as often as fill about
// 50 ms going by the two first decodes.  Times are the thread's processor time.
// Prints one line:
//   result=<name> liblzma_result=LZMA_OK ours_mbps=<x> liblzma_mbps=<y>
//   ratio=<ours/liblzma> identical=yes ratio_min=<r> ratio_max=<r>
//   size=<bytes out> runs=<n> reps=<decodes per sample>
//   ours_best_mbps=<x> liblzma_best_mbps=<y>
// with the median throughputs in megabytes (10^6 bytes) of output per second
// and the median, smallest and largest of the runs' own ratios, then the
// best throughputs (on a busy machine the least disturbed); exits 0 only
// for decode_done with output identical to liblzma's.
//
// A stream whose index claims more than a payload decodes to (or whose index
// cannot be read) is still decoded once by both, into a bounded room, so
// that their results are reported.
//
// bench/run-xz-bench makes the usual corpus and prints one table over it.

#include <lzma.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <vector>

#include "image/lib/heap.h"
#include "image/xz/crc32.h"
#include "image/xz/xz.h"

namespace {

constexpr uint64_t max_output = 0xffffffffu;

const char *result_name(int r) {
  switch (r) {
    case boot::decode_ok: return "decode_ok";
    case boot::decode_done: return "decode_done";
    case boot::check_unsupported: return "check_unsupported";
    case boot::out_of_memory: return "out_of_memory";
    case boot::memory_limit: return "memory_limit";
    case boot::not_xz: return "not_xz";
    case boot::unsupported_options: return "unsupported_options";
    case boot::corrupt_data: return "corrupt_data";
    case boot::no_progress: return "no_progress";
    default: return "unknown";
  }
}

const char *lzma_result_name(lzma_ret r) {
  switch (r) {
    case LZMA_OK: return "LZMA_OK";
    case LZMA_STREAM_END: return "LZMA_STREAM_END";
    case LZMA_NO_CHECK: return "LZMA_NO_CHECK";
    case LZMA_UNSUPPORTED_CHECK: return "LZMA_UNSUPPORTED_CHECK";
    case LZMA_GET_CHECK: return "LZMA_GET_CHECK";
    case LZMA_MEM_ERROR: return "LZMA_MEM_ERROR";
    case LZMA_MEMLIMIT_ERROR: return "LZMA_MEMLIMIT_ERROR";
    case LZMA_FORMAT_ERROR: return "LZMA_FORMAT_ERROR";
    case LZMA_OPTIONS_ERROR: return "LZMA_OPTIONS_ERROR";
    case LZMA_DATA_ERROR: return "LZMA_DATA_ERROR";
    case LZMA_BUF_ERROR: return "LZMA_BUF_ERROR";
    case LZMA_PROG_ERROR: return "LZMA_PROG_ERROR";
    default: return "unknown";
  }
}

// Decompressed size from the stream's index (footer, then index).
bool uncompressed_size(const std::vector<uint8_t> &in, uint64_t *size) {
  if (in.size() < 2 * LZMA_STREAM_HEADER_SIZE) return false;
  lzma_stream_flags footer;
  if (lzma_stream_footer_decode(&footer, in.data() + in.size() - LZMA_STREAM_HEADER_SIZE) !=
      LZMA_OK)
    return false;
  if (footer.backward_size > in.size() - LZMA_STREAM_HEADER_SIZE) return false;
  size_t index_start = in.size() - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
  lzma_index *index = nullptr;
  uint64_t memlimit = UINT64_MAX;
  size_t pos = index_start;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, in.data(), &pos,
                               in.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK)
    return false;
  *size = lzma_index_uncompressed_size(index);
  lzma_index_end(index, nullptr);
  return true;
}

// The thread's own processor time: on a busy machine the time the decoder
// is not running is not counted, whoever runs instead.
double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}


// Output room for a stream whose index gives no usable size.
constexpr uint64_t bounded_room = 64ull << 20;

struct decoders {
  const std::vector<uint8_t> &in;
  uint64_t out_size;
  std::vector<uint8_t> ours, ref;
  int result = -1;
  uint64_t ours_used = 0;
  lzma_ret ref_ret = LZMA_PROG_ERROR;
  size_t ref_used = 0;

  decoders(const std::vector<uint8_t> &input, uint64_t size) : in(input), out_size(size) {
    // Pre-faulted, so page faults are not part of either measurement.
    ours.assign(out_size + 1, 0x5A);
    ref.assign(out_size + 1, 0xA5);
  }

  // One decode by each; the thread time each took.
  double run_ours() {
    double t0 = thread_seconds();
    boot::crc32_table_setup();
    boot::xz_decoder d = boot::xz_decoder_create(boot::xz_mode_one_shot, 0);
    if (!d) {
      std::fprintf(stderr, "xz_bench: decoder records do not fit the scratch heap\n");
      std::exit(2);
    }
    boot::xz_io_buffers b{in.data(), 0, in.size(), ours.data(), 0, out_size};
    result = boot::xz_decoder_run(d, &b);
    boot::xz_decoder_release(d);
    ours_used = b.output_used;
    return thread_seconds() - t0;
  }
  double run_ref() {
    double t0 = thread_seconds();
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0;
    ref_used = 0;
    ref_ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos, in.size(),
                                        ref.data(), &ref_used, out_size);
    return thread_seconds() - t0;
  }

  bool both_accept_alike() const {
    return result == boot::decode_done && ref_ret == LZMA_OK && ours_used == ref_used &&
           std::memcmp(ours.data(), ref.data(), ref_used) == 0;
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.xz [RUNS]\n", argv[0]);
    return 2;
  }
  int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  if (runs < 1) runs = 1;
  std::ifstream f(argv[1], std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "xz_bench: cannot read %s\n", argv[1]);
    return 2;
  }
  std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

  uint64_t out_size = 0;
  if (!uncompressed_size(in, &out_size)) {
    std::fprintf(stderr, "xz_bench: the stream's index cannot be read; both decoders get %llu bytes of output room\n",
                 static_cast<unsigned long long>(bounded_room));
    out_size = bounded_room;
  } else if (out_size > max_output) {
    // A payload never decodes to more than its 32-bit size field holds.
    std::fprintf(stderr,
                 "xz_bench: the stream's index claims %llu bytes, more than the %llu a payload decodes to; "
                 "both decoders get %llu bytes of output room\n",
                 static_cast<unsigned long long>(out_size), static_cast<unsigned long long>(max_output),
                 static_cast<unsigned long long>(bounded_room));
    out_size = bounded_room;
  }
  std::optional<decoders> dec;
  try {
    dec.emplace(in, out_size);
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "xz_bench: cannot allocate two output buffers of %llu bytes\n",
                 static_cast<unsigned long long>(out_size + 1));
    return 2;
  }

  boot::scratch_heap_set_up();
  // Each decodes once first: a stream that either refuses is reported with
  // both results and not timed (a refusal takes no time, and timing the
  // other decoder's whole decode against it would only stall the run).
  double first = dec->run_ours() + dec->run_ref();
  if (!dec->both_accept_alike()) {
    std::printf("result=%s liblzma_result=%s identical=no size=%llu\n", result_name(dec->result),
                lzma_result_name(dec->ref_ret), static_cast<unsigned long long>(out_size));
    return 1;
  }

  // Decodes per run, so that a run of a small stream lasts long enough for
  // the clock: about 50 ms of both, judged by their first (cold) decodes.
  const int reps = std::max(1, static_cast<int>(0.05 / std::max(first, 1e-6)));
  std::vector<double> ours_times, ref_times, ratios;

  // Side by side: within a run the two decoders take turns decode by decode,
  // in alternating order, so that whatever disturbs the machine hits both
  // alike; each run gives one ratio.
  for (int i = 0; i < runs; ++i) {
    double t_ours = 0, t_ref = 0;
    for (int k = 0; k < reps; ++k) {
      if ((i + k) % 2 == 0) {
        t_ours += dec->run_ours();
        t_ref += dec->run_ref();
      } else {
        t_ref += dec->run_ref();
        t_ours += dec->run_ours();
      }
    }
    ours_times.push_back(t_ours / reps);
    ref_times.push_back(t_ref / reps);
    ratios.push_back(t_ref / t_ours);
  }

  const bool identical = dec->both_accept_alike();
  double ours_mbps = out_size / median(ours_times) / 1e6;
  double ref_mbps = out_size / median(ref_times) / 1e6;
  std::sort(ratios.begin(), ratios.end());
  std::printf(
      "result=%s liblzma_result=%s ours_mbps=%.1f liblzma_mbps=%.1f ratio=%.3f identical=%s "
      "ratio_min=%.3f ratio_max=%.3f size=%llu runs=%d reps=%d ours_best_mbps=%.1f "
      "liblzma_best_mbps=%.1f\n",
      result_name(dec->result), lzma_result_name(dec->ref_ret), ours_mbps, ref_mbps, median(ratios),
      identical ? "yes" : "no", ratios.front(), ratios.back(),
      static_cast<unsigned long long>(out_size), runs, reps,
      out_size / *std::min_element(ours_times.begin(), ours_times.end()) / 1e6,
      out_size / *std::min_element(ref_times.begin(), ref_times.end()) / 1e6);
  return identical ? 0 : 1;
}
