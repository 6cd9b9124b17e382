// Processor check: long mode and the required feature bits, with the
// work-arounds for processors that hide features they have.
#include "image/lib/cpu_bits.h"
#include "image/setup/setup.h"

namespace boot {

rm_cpu_record_t rm_cpu_record;
u8 rm_cpu_probed;
u32 rm_missing_words[22];

namespace {

constexpr u32 feature_word_count = 22;
// Word 0: fpu msr pae cx8 cmov fxsr sse sse2; word 1: lm.
constexpr u32 required_word0 = 0x07008161;
constexpr u32 required_word1 = 0x20000000;
constexpr u32 bit_pae = 6, bit_cx8 = 8, bit_sse = 25, bit_sse2 = 26, bit_long_mode = 29;

u32 required_word(u32 i) { return i == 0 ? required_word0 : i == 1 ? required_word1 : 0; }

// Packed {word, bit, name} entries in ascending order, ended by {21, 31, ""}.
const char feature_name_table[] =
    "\x00\x00" "fpu\0"
    "\x00\x05" "msr\0"
    "\x00\x06" "pae\0"
    "\x00\x08" "cx8\0"
    "\x00\x0f" "cmov\0"
    "\x00\x18" "fxsr\0"
    "\x00\x19" "sse\0"
    "\x00\x1a" "sse2\0"
    "\x01\x1d" "lm\0"
    "\x03\x14" "nopl\0"
    "\x15\x1f" "";

char cpu_name_buffer[32];

const char msg_level_required[] = "This kernel requires an %s CPU, ";
const char msg_level_detected[] = "but only detected an %s CPU.\n";
const char msg_missing_features[] = "This kernel requires the following features not present on the CPU:\n";
const char msg_forcing_pae[] = "WARNING: Forcing PAE in CPU flags\n";
const char msg_pae_disabled[] = "WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n";

bool vendor_is(const char* name) {
  for (int i = 0; i < 12; ++i)
    if (rm_cpu_record.vendor[i] != name[i]) return false;
  return true;
}

// Bits of m other than those in allowed.
bool only_bits(u32 m, u32 allowed) { return (m & ~allowed) == 0; }

void probe() {
  rm_cpu_record_t& c = rm_cpu_record;
  if (rm_x87_present()) c.feature_words[0] |= 1;
  if (!rm_eflags_bit_toggles(eflags_id)) return;
  rm_cpuid_result r;
  rm_cpuid(0, 0, &r);
  const u32 highest = r.eax;
  __builtin_memcpy(c.vendor, &r.ebx, 4);
  __builtin_memcpy(c.vendor + 4, &r.edx, 4);
  __builtin_memcpy(c.vendor + 8, &r.ecx, 4);
  if (highest >= 1 && highest <= 0xffff) {
    rm_cpuid(1, 0, &r);
    c.feature_words[0] = r.edx;
    c.feature_words[4] = r.ecx;
    c.family = (r.eax >> 8) & 0xf;
    c.level = c.family;
    c.model = (r.eax >> 4) & 0xf;
    if (c.family > 5) c.model += (r.eax >> 12) & 0xf0;
  }
  if (highest > 6) {
    rm_cpuid(7, 0, &r);
    c.feature_words[16] = r.ecx;
  }
  rm_cpuid(0x80000000, 0, &r);
  if (r.eax >= 0x80000001 && r.eax <= 0x8000ffff) {
    rm_cpuid(0x80000001, 0, &r);
    c.feature_words[6] = r.ecx;
    c.feature_words[1] = r.edx;
  }
}

const char* level_name(int level) {
  if (level == 64) return "x86-64";
  sprintf(cpu_name_buffer, "i%d86", level == 15 ? 6 : level);
  return cpu_name_buffer;
}

}  // namespace

void rm_probe_cpu_features() {
  if (rm_cpu_probed) return;
  rm_cpu_probed = 1;
  probe();
}

// The fresh probe after a work-around is about feature bits: the level
// already found (64 with long mode) must not fall back to the base family.
void rm_probe_cpu_features_again() {
  rm_cpu_probed = 1;
  const u32 level = rm_cpu_record.level;
  probe();
  rm_cpu_record.level = level;
}

u32 rm_missing_feature_words() {
  u32 mask = 0;
  for (u32 i = 0; i < feature_word_count; ++i) {
    rm_missing_words[i] = required_word(i) & ~rm_cpu_record.feature_words[i];
    if (rm_missing_words[i]) mask |= 1u << i;
  }
  return mask;
}

int rm_cpu_requirements_check(int* cpu_level, int* req_level, u32** missing) {
  rm_cpu_record_t& c = rm_cpu_record;
  for (u32 i = 0; i < feature_word_count; ++i) c.feature_words[i] = 0;
  c.level = rm_eflags_bit_toggles(eflags_alignment_check) ? 4 : 3;
  rm_probe_cpu_features();
  u32 mask = rm_missing_feature_words();
  if (c.feature_words[1] & (1u << bit_long_mode)) c.level = 64;

  if (mask == 1) {
    const u32 m = rm_missing_words[0];
    if (vendor_is("AuthenticAMD") && only_bits(m, (1u << bit_sse) | (1u << bit_sse2))) {
      // Some AMD processors hide SSE behind a bit of the hardware
      // configuration register.
      const u64 hwcr = rm_read_msr(msr_amd_hwcr);
      rm_write_msr(msr_amd_hwcr, hwcr & ~u64{1u << AMD_HWCR_SSE_DISABLE_BIT});
      rm_probe_cpu_features_again();
      mask = rm_missing_feature_words();
    } else if (vendor_is("CentaurHauls") && only_bits(m, 1u << bit_cx8) && c.model >= 6) {
      const u64 fcr = rm_read_msr(msr_centaur_fcr);
      rm_write_msr(msr_centaur_fcr, fcr | CENTAUR_FCR_CX8_BITS);
      c.feature_words[0] |= 1u << bit_cx8;
      mask = rm_missing_feature_words();
    } else if (vendor_is("GenuineTMx86")) {
      // The feature mask register hides bits from CPUID; open it for one
      // look and put it back.
      const u64 saved = rm_read_msr(msr_transmeta_feature_mask);
      rm_write_msr(msr_transmeta_feature_mask, (saved & 0xffffffff00000000ull) | 0xffffffffull);
      rm_cpuid_result r;
      rm_cpuid(1, 0, &r);
      c.feature_words[0] = r.edx;
      rm_write_msr(msr_transmeta_feature_mask, saved);
      mask = rm_missing_feature_words();
    } else if (vendor_is("GenuineIntel") && only_bits(m, 1u << bit_pae) && c.level == 6 &&
               (c.model & ~4u) == 9) {
      if (rm_cmdline_flag("forcepae") != 0) {
        rm_put_string(msg_forcing_pae);
        c.feature_words[0] |= 1u << bit_pae;
        mask = rm_missing_feature_words();
      } else {
        rm_put_string(msg_pae_disabled);
      }
    }
  }
  if (missing) *missing = mask ? rm_missing_words : nullptr;
  if (cpu_level) *cpu_level = static_cast<int>(c.level);
  if (req_level) *req_level = static_cast<int>(required_cpu_level);
  return (c.level < required_cpu_level || mask) ? -1 : 0;
}

int rm_cpu_verdict() {
  int cpu_level = 0, req_level = 0;
  u32* missing = nullptr;
  rm_cpu_requirements_check(&cpu_level, &req_level, &missing);
  if (cpu_level < req_level) {
    printf(msg_level_required, level_name(req_level));
    printf(msg_level_detected, level_name(cpu_level));
    return -1;
  }
  if (missing) {
    rm_put_string(msg_missing_features);
    const char* entry = feature_name_table;
    for (u32 i = 0; i < feature_word_count; ++i) {
      for (u32 b = 0; b < 32; ++b) {
        if (!(missing[i] & (1u << b))) continue;
        // The table and the walk both run in ascending (word, bit) order.
        while (u32(u8(entry[0])) * 32 + u8(entry[1]) < i * 32 + b) {
          entry += 2;
          while (*entry) ++entry;
          ++entry;
        }
        if (u8(entry[0]) == i && u8(entry[1]) == b && entry[2] != 0) printf("%s ", entry + 2);
        else printf("%d:%d ", i, b);
      }
    }
    rm_put_char('\n');
    return -1;
  }
  return 0;
}

}  // namespace boot
