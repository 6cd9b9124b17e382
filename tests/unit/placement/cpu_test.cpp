// Processor probe over a scripted CPUID table, and the entropy source.
#include "fixture.h"

#include "image/lib/ground_state.h"
#include "image/placement/placement_state.h"

namespace placement_test {
namespace {

// Scripts host_cpu and the port table, then runs one of two paths. Probe tests call
// probe_cpu_features or cpu_feature_present and read placement_state.cpu_probe_record. Entropy
// tests call kaslr_random_u64 and compare the result with expected_value, which repeats the mix
// over the same page. Scripts go in after SetUp, which resets the processor, the ports and the
// placement state; loops over rows call SetUp again so that each row probes afresh.
class Cpu : public PlacementFixture {};

TEST_F(Cpu, ProbeFillsTheRecordFromTheScriptedLeaves) {
  // Values stand in the order eax, ebx, ecx, edx, but the vendor text is ebx, edx, ecx: "Genu",
  // "ineI", "ntel".
  host_cpu.cpuid[{0, 0}] = {7, 0x756e6547, 0x6c65746e, 0x49656e69};  // "GenuineIntel"
  // Family 6, model 0xE, extended model 0x9: model 0x9E.
  host_cpu.cpuid[{1, 0}] = {0x000906E0, 0, 0x7ffafbff, 0xbfebfbff};
  host_cpu.cpuid[{7, 0}] = {0, 0, 0x00400004, 0};
  // Eax names the highest extended leaf, which puts 0x80000001 within reach; its edx lands in word
  // 1 and its ecx in word 6.
  host_cpu.cpuid[{0x80000000, 0}] = {0x80000008, 0, 0, 0};
  host_cpu.cpuid[{0x80000001, 0}] = {0, 0, 0x121, 0x2c100800};
  probe_cpu_features();
  EXPECT_EQ(std::string(placement_state.cpu_probe_record.vendor, 12), "GenuineIntel");
  EXPECT_EQ(placement_state.cpu_probe_record.base_family, 6u);
  EXPECT_EQ(placement_state.cpu_probe_record.family, 6u);
  EXPECT_EQ(placement_state.cpu_probe_record.model, 0x9Eu);
  EXPECT_EQ(placement_state.cpu_probe_record.feature_words[0], 0xbfebfbffu);
  EXPECT_EQ(placement_state.cpu_probe_record.feature_words[1], 0x2c100800u);
  EXPECT_EQ(placement_state.cpu_probe_record.feature_words[4], 0x7ffafbffu);
  EXPECT_EQ(placement_state.cpu_probe_record.feature_words[6], 0x121u);
  EXPECT_EQ(placement_state.cpu_probe_record.feature_words[16], 0x00400004u);
  for (u32 w : {2u, 3u, 5u, 7u, 15u, 17u, 21u}) EXPECT_EQ(placement_state.cpu_probe_record.feature_words[w], 0u) << w;
  EXPECT_TRUE(cpu_feature_present(cpu_feature_rdrand));
  EXPECT_TRUE(cpu_feature_present(cpu_feature_tsc));
}

TEST_F(Cpu, FamilyFiveKeepsTheBaseModel) {
  host_cpu.cpuid[{0, 0}] = {1, 0, 0, 0};
  // The base model is 8 and the extended model 0xF. The extended part must be ignored for family
  // 5, or the model would read 0xF8.
  host_cpu.cpuid[{1, 0}] = {0x000F0580, 0, 0, 0};
  probe_cpu_features();
  EXPECT_EQ(placement_state.cpu_probe_record.family, 5u);
  EXPECT_EQ(placement_state.cpu_probe_record.model, 8u);
}

TEST_F(Cpu, LeafLimitsDecideWhichWordsAreFilled) {
  struct row {
    const char* name;
    bool has_cpuid;
    // Leaf 1 is read for limits from 1 to 0xFFFF, so 0x10000 leaves word 0 as the x87 probe set
    // it. Leaf 7 has just the lower bound, so the same row still fills word 16. Reading leaf 1
    // replaces word 0 whole: 0x10, without the x87 bit.
    u32 highest;
    u32 word0, word4, word16;
  };
  // The x87 probe sets bit 0 of word 0 first (a coprocessor is present).
  const row rows[] = {
      {"no CPUID", false, 7, 1, 0, 0},
      {"highest leaf 0", true, 0, 1, 0, 0},
      {"highest leaf above 0xFFFF", true, 0x10000, 1, 0, 0x55},
      {"highest leaf 6", true, 6, 0x10, 0x20, 0},
      {"highest leaf 7", true, 7, 0x10, 0x20, 0x55},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    host_cpu.has_cpuid = r.has_cpuid;
    host_cpu.cpuid[{0, 0}] = {r.highest, 0, 0, 0};
    host_cpu.cpuid[{1, 0}] = {0, 0, 0x20, 0x10};
    host_cpu.cpuid[{7, 0}] = {0, 0, 0x55, 0};
    probe_cpu_features();
    EXPECT_EQ(placement_state.cpu_probe_record.feature_words[0], r.word0);
    EXPECT_EQ(placement_state.cpu_probe_record.feature_words[4], r.word4);
    EXPECT_EQ(placement_state.cpu_probe_record.feature_words[16], r.word16);
    if (!r.has_cpuid) { EXPECT_EQ(host_cpu.cpuid_calls, 0); }
  }
}

TEST_F(Cpu, X87ProbeClearsEmulationOnlyWhenSet) {
  struct row {
    u64 cr0;
    // A coprocessor counts as present when the status reads 0 and the control word has its low six
    // bits set with bit 12 clear, as in 0x037f. The last row gives 0x107f, which fails on bit 12
    // alone.
    u16 status, control;
    int writes;
    bool fpu;
  };
  const row rows[] = {
      {0x80000011, 0, 0x037f, 0, true},
      {0x80000011 | 4, 0, 0x037f, 1, true},
      {0x80000011 | 8, 0, 0x037f, 1, true},
      {0x80000011, 1, 0x037f, 0, false},        // a pending exception
      {0x80000011, 0, 0xffff, 0, false},        // nothing answered
      {0x80000011, 0, 0x103f | 0x40, 0, false}, // bit 12 set
  };
  for (const row& r : rows) {
    SetUp();
    // Without CPUID the fpu bit can come from the x87 probe alone, not from leaf 1.
    host_cpu.has_cpuid = false;
    host_cpu.cr0 = r.cr0;
    host_cpu.fpu_status = r.status;
    host_cpu.fpu_control = r.control;
    probe_cpu_features();
    EXPECT_EQ(host_cpu.cr0_writes, r.writes) << std::hex << r.cr0;
    // Mask 0xC covers bits 2 and 3 of CR0, emulation and task-switched; either one set costs a
    // single write.
    EXPECT_EQ(host_cpu.cr0 & 0xC, 0u);
    EXPECT_EQ(cpu_feature_present(cpu_feature_fpu), r.fpu) << std::hex << r.control;
  }
}

TEST_F(Cpu, SecondQueryProbesNothing) {
  give_rdrand({});
  // The first query runs the probe itself, as no test line has called it; later queries must
  // answer from the record.
  EXPECT_TRUE(cpu_feature_present(cpu_feature_tsc));
  const int cpuid_calls = host_cpu.cpuid_calls, fninit_calls = host_cpu.fninit_calls;
  EXPECT_TRUE(cpu_feature_present(cpu_feature_rdrand));
  EXPECT_FALSE(cpu_feature_present(5));
  EXPECT_EQ(host_cpu.cpuid_calls, cpuid_calls);
  EXPECT_EQ(host_cpu.fninit_calls, fninit_calls);
  EXPECT_FALSE(cpu_feature_present(cpu_feature_word_count * 32 + 3));  // beyond the record
}

TEST_F(Cpu, ReleaseBannerIsOneLineOf171Characters) {
  // The mix takes 21 whole words, 168 bytes, so the last three characters and the terminator stay
  // out of it. A banner of another length would change what is mixed.
  EXPECT_EQ(std::strlen(release_banner), 171u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(release_banner) % 8, 0u);
  EXPECT_EQ(std::strchr(release_banner, '\n'), nullptr);
}

// The value the source must produce for a given final mix input, computed
// here from the definition: banner words, page words, the extra value, then
// the folded 128-bit product.
u64 expected_value(const boot_param_page* page, u64 extra) {
  u64 h = 0;
  // Rotates right by 7 before the XOR, so the same words in another order give another value.
  auto mix = [&](u64 w) { h = ((h >> 7) | (h << 57)) ^ w; };
  for (int i = 0; i < 21; ++i) {
    u64 w;
    std::memcpy(&w, release_banner + 8 * i, 8);
    mix(w);
  }
  for (int i = 0; i < 512; ++i) {
    u64 w;
    std::memcpy(&w, reinterpret_cast<const u8*>(page) + 8 * i, 8);
    mix(w);
  }
  // The extra value goes in without a rotation, so two sources can be passed as their XOR.
  h ^= extra;
  // The high half is added to the low half modulo 2^64; a carry out of the sum is dropped.
  unsigned __int128 p = static_cast<unsigned __int128>(h) * 0x5D6008CBF3848DD3ull;
  return static_cast<u64>(p) + static_cast<u64>(p >> 64);
}

TEST_F(Cpu, RdrandAndTscAreMixedAndTheTimerIsLeftAlone) {
  give_rdrand({0xfeedface12345678ull}, 0x1111222233334444ull);
  // A non-zero entry makes the page words count; in a zeroed page they would add nothing but
  // rotations.
  page->memory_table[3].base = 0xabcdef;
  EXPECT_EQ(kaslr_random_u64("Physical"), expected_value(page.get(), 0xfeedface12345678ull ^ 0x1111222233334444ull));
  EXPECT_EQ(port_writes, 0);
  EXPECT_EQ(host_cpu.rdrand_calls, 1);
}

TEST_F(Cpu, RdrandWithoutTscNeverFallsBackToTheTimer) {
  give_rdrand({42});
  // Replaces the leaf from give_rdrand, so it has to follow that call: bit 30 of ecx keeps RDRAND,
  // and edx 0 takes the TSC away.
  host_cpu.cpuid[{1, 0}] = {0, 0, 1u << 30, 0};
  EXPECT_EQ(kaslr_random_u64("Virtual"), expected_value(page.get(), 42));
  EXPECT_EQ(port_writes, 0);
  EXPECT_EQ(host_cpu.rdtsc_calls, 0);
}

TEST_F(Cpu, RdrandTriesTenTimesThenUsesTheTscOnly) {
  give_rdrand({7}, 0x5555);
  host_cpu.rdrand_failures = 9;  // the tenth try succeeds
  EXPECT_EQ(kaslr_random_u64("Physical"), expected_value(page.get(), 7 ^ 0x5555));
  EXPECT_EQ(host_cpu.rdrand_calls, 10);

  give_rdrand({7}, 0x5555);
  // give_rdrand leaves the call counter alone, so the ten calls of the first half are cleared by
  // hand.
  host_cpu.rdrand_calls = 0;
  host_cpu.rdrand_failures = 10;
  EXPECT_EQ(kaslr_random_u64("Physical"), expected_value(page.get(), 0x5555));
  EXPECT_EQ(host_cpu.rdrand_calls, 10);
  EXPECT_EQ(port_writes, 0);
}

TEST_F(Cpu, TimerIsReadBackWhileTheCountIsNull) {
  host_cpu.has_cpuid = false;
  // Two attempts with the null-count bit, then a valid count 0x1234; only
  // the last count is mixed.
  port_reads = {0x40, 0x99, 0x88, 0x40, 0x77, 0x66, 0x00, 0x34, 0x12};
  // Each attempt writes one read-back command and reads status, low byte and high byte: three
  // writes, nine reads. Status bit 6 marks a null count. The last attempt gives 0x34 and 0x12,
  // hence 0x1234.
  EXPECT_EQ(kaslr_random_u64("Physical"), expected_value(page.get(), 0x1234));
  EXPECT_EQ(port_writes, 3);
  EXPECT_TRUE(port_reads.empty());
}

TEST_F(Cpu, PurposeLabelNeverChangesTheValue) {
  host_cpu.has_cpuid = false;
  // With the port script empty the timer reads 0, so the banner and the page alone decide the
  // value.
  const u64 a = kaslr_random_u64("Physical");
  const u64 b = kaslr_random_u64("Virtual");
  const u64 c = kaslr_random_u64("EFI");
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, c);
  // The page is part of the mix.
  page->header.loader_id = 0x11;
  EXPECT_NE(kaslr_random_u64("Physical"), a);
}

TEST_F(Cpu, TimerThatNeverAnswersDoesNotHang) {
  host_cpu.has_cpuid = false;
  // 0xff keeps the null-count bit set, so only the attempt limit ends the loop, with one port
  // write per attempt.
  ground_state.port_access_table.in8 = [](u16) -> u8 { return 0xff; };
  kaslr_random_u64("Physical");
  EXPECT_EQ(port_writes, timer_read_attempts);
}

TEST_F(Cpu, WithoutPortTableOnlyBannerAndPageAreMixed) {
  host_cpu.has_cpuid = false;
  // Clears the port function pointers. The timer has to be skipped rather than called through
  // them, which leaves 0 as the extra value.
  ground_state.port_access_table = {};
  EXPECT_EQ(kaslr_random_u64("EFI"), expected_value(page.get(), 0));
}

}  // namespace
}  // namespace placement_test
