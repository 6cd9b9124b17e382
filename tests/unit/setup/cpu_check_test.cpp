// The processor check's decisions on scripted processors.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/setup/bios_standin.h"

namespace boot::test {
namespace {

// Bits 0, 5, 6, 8, 15, 24, 25 and 26 of CPUID leaf 1's EDX: fpu, msr, pae, cx8, cmov, fxsr, sse
// and sse2. Tests clear single bits of this to make a feature missing.
constexpr u32 all_required_word0 = 0x07008161;
constexpr u32 long_mode = 1u << 29;
constexpr u32 bit(u32 b) { return 1u << b; }

// The defaults describe a processor that passes, so each test changes just the property it is
// about.
struct processor {
  const char* vendor = "GenuineIntel";
  u32 family = 6, model = 0xf, extended_model = 0;
  u32 word0 = all_required_word0;
  u32 ext_edx = long_mode;
  bool cpuid = true;
};

class SetupCpuCheck : public ::testing::Test {
 protected:
  void SetUp() override { reset_setup_state(m); }
  // Turns the description into CPUID answers. The vendor must have 12 characters, which leaf 0
  // returns in the order EBX, EDX, ECX.
  void install(const processor& p) {
    m.eflags_toggle[eflags_id] = p.cpuid;
    rm_cpuid_result leaf0{1, 0, 0, 0};
    std::memcpy(&leaf0.ebx, p.vendor, 4);
    std::memcpy(&leaf0.edx, p.vendor + 4, 4);
    std::memcpy(&leaf0.ecx, p.vendor + 8, 4);
    m.cpuid[0] = leaf0;
    // Family goes to bits 8 to 11, model to bits 4 to 7, extended model from bit 16: the defaults
    // give 0x6F0. The family must stay at 15 or below to fit its field.
    m.cpuid[1] = {p.family << 8 | p.model << 4 | p.extended_model << 16, 0, 0, p.word0};
    // The highest extended leaf has to reach 0x80000001, or a reader that checks the range first
    // would not look for long mode there.
    m.cpuid[0x80000000] = {0x80000008, 0, 0, 0};
    m.cpuid[0x80000001] = {0, 0, 0, p.ext_edx};
  }
  machine_standin m;
};

TEST_F(SetupCpuCheck, SuitableProcessorPassesSilently) {
  install({});
  EXPECT_EQ(rm_cpu_verdict(), 0);
  EXPECT_EQ(m.screen, "");
  EXPECT_EQ(rm_cpu_record.level, 64u);
  EXPECT_EQ(rm_cpu_record.family, 6u);
  EXPECT_EQ(std::string(rm_cpu_record.vendor, 12), "GenuineIntel");
}

TEST_F(SetupCpuCheck, WithoutCpuidOrAlignmentFlagIsAn386) {
  // With neither the ID flag nor the alignment-check flag toggling, the processor level stays at
  // 3, which the message prints as i386.
  m.eflags_toggle[eflags_id] = false;
  m.eflags_toggle[eflags_alignment_check] = false;
  m.x87 = false;
  EXPECT_EQ(rm_cpu_verdict(), -1);
  EXPECT_EQ(m.screen, "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\r\n");
}

TEST_F(SetupCpuCheck, FamilyFifteenWithoutLongModeIsAn686) {
  processor p;
  // Family 15 is still reported as i686, so the level doesn't simply follow the family number.
  p.family = 15;
  p.ext_edx = 0;
  install(p);
  EXPECT_EQ(rm_cpu_verdict(), -1);
  EXPECT_EQ(m.screen, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n")
      << "the level message alone, without the feature list";
}

TEST_F(SetupCpuCheck, MissingFeaturesAreListedByName) {
  processor p;
  p.word0 = all_required_word0 & ~bit(26);
  install(p);
  EXPECT_EQ(rm_cpu_verdict(), -1);
  EXPECT_EQ(m.screen, "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n");
}

TEST_F(SetupCpuCheck, FeaturesWithoutANameAreListedAsWordAndBit) {
  processor p;
  // Two bits missing from the same word come out on one line, lowest bit first.
  p.word0 = all_required_word0 & ~(bit(0) | bit(15));
  install(p);
  EXPECT_EQ(rm_cpu_verdict(), -1);
  EXPECT_EQ(m.screen, "This kernel requires the following features not present on the CPU:\r\nfpu cmov \r\n");
}

TEST_F(SetupCpuCheck, AmdWithHiddenSseIsProbedAgainAfterTheMsrWrite) {
  processor p;
  p.vendor = "AuthenticAMD";
  p.word0 = all_required_word0 & ~(bit(25) | bit(26));
  install(p);
  m.msr[0xC0010015] = 0x8000 | 0x10;
  // Makes the features appear in leaf 1 once the register is written, so the verdict can be 0 only
  // if CPUID is read again afterwards.
  m.on_msr_write = [this](u32 msr, u64) {
    if (msr == 0xC0010015) m.cpuid[1].edx = all_required_word0;
  };
  EXPECT_EQ(rm_cpu_verdict(), 0);
  ASSERT_EQ(m.msr_writes.size(), 1u);
  EXPECT_EQ(m.msr_writes[0].second, 0x10u) << "bit 15 cleared, the rest kept";
}

TEST_F(SetupCpuCheck, NoWorkAroundWhenAnotherWordLacksBitsToo) {
  processor p;
  p.vendor = "AuthenticAMD";
  p.word0 = all_required_word0 & ~bit(26);
  // Without long mode a second feature word lacks a bit too, and the register must then stay
  // untouched even though the vendor matches.
  p.ext_edx = 0;
  install(p);
  EXPECT_EQ(rm_cpu_verdict(), -1);
  EXPECT_TRUE(m.msr_writes.empty());
}

TEST_F(SetupCpuCheck, CentaurGetsCx8FromItsFeatureRegister) {
  processor p;
  p.vendor = "CentaurHauls";
  p.word0 = all_required_word0 & ~bit(8);
  install(p);
  m.msr[0x1107] = 0x100000001ull;
  EXPECT_EQ(rm_cpu_verdict(), 0);
  ASSERT_EQ(m.msr_writes.size(), 1u);
  // The write sets bits 1 and 7 (0x82) and keeps the rest: 0x100000001 becomes 0x100000083. Leaf 1
  // still lacks cx8 in this script, so passing shows that the work-around records the feature
  // itself.
  EXPECT_EQ(m.msr_writes[0].second, 0x100000083ull);
}

TEST_F(SetupCpuCheck, TransmetaMaskRegisterIsRestored) {
  processor p;
  p.vendor = "GenuineTMx86";
  p.word0 = all_required_word0 & ~bit(15);
  install(p);
  m.msr[0x80860004] = 0x1234567800ff00ffull;
  // The cmov bit is visible only while the mask's low half is all ones, so CPUID has to be read
  // between the two writes. The high half, 0x12345678, must survive both.
  m.on_msr_write = [this](u32, u64 v) {
    m.cpuid[1].edx = (u32(v) == 0xffffffffu) ? all_required_word0 : (all_required_word0 & ~bit(15));
  };
  EXPECT_EQ(rm_cpu_verdict(), 0);
  ASSERT_EQ(m.msr_writes.size(), 2u);
  EXPECT_EQ(m.msr_writes[0].second, 0x12345678ffffffffull);
  EXPECT_EQ(m.msr_writes[1].second, 0x1234567800ff00ffull);
}

// The PAE work-around asks for level 6 with only word-0 bits missing, but
// level 6 means long mode is absent, which is itself a missing bit of word
// 1: on a 64-bit processor the work-around never applies and PAE is listed.
TEST_F(SetupCpuCheck, PentiumMStylePaeIsNotForcedOnALongModeProcessor) {
  processor p;
  p.model = 13;
  p.word0 = all_required_word0 & ~bit(6);
  install(p);
  m.put_string(0x20000, "forcepae");
  rm_boot_page.header.cmdline_addr_low = 0x20000;
  EXPECT_EQ(rm_cpu_verdict(), -1);
  EXPECT_EQ(m.screen, "This kernel requires the following features not present on the CPU:\r\npae \r\n");
}

TEST_F(SetupCpuCheck, PentiumMWithoutLongModeFailsTheLevelTest) {
  processor p;
  p.model = 9;
  p.word0 = all_required_word0 & ~bit(6);
  // The level is judged before the missing features, so pae isn't mentioned in the message.
  p.ext_edx = 0;
  install(p);
  EXPECT_EQ(rm_cpu_verdict(), -1);
  EXPECT_EQ(m.screen, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n");
}

TEST_F(SetupCpuCheck, ProbeRunsOnce) {
  install({});
  rm_probe_cpu_features();
  // The count is taken after the first probe; an equal count after the second proves that no CPUID
  // instruction ran again.
  const int calls = m.cpuid_calls;
  rm_probe_cpu_features();
  EXPECT_EQ(m.cpuid_calls, calls);
}

}  // namespace
}  // namespace boot::test
