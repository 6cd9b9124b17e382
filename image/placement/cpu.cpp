/*
 * Probes the processor through CPUID and condenses what entropy the machine offers into one 64-bit
 * value. The probe result is cached in placement_state, and cpu_feature_present starts the probe
 * itself, so callers need no set-up. kaslr_random_u64 hashes the banner and the boot parameter
 * page, XORs in the hardware sources that the feature bits allow, and ends with a multiplication
 * that spreads the bits.
 */
#include "image/placement/cpu.h"

#include "image/lib/console.h"
#include "image/lib/cpu_bits.h"
#include "image/lib/ground_state.h"
#include "image/lib/records/boot_records.h"
#include "image/lib/string.h"
#include "image/placement/machine.h"
#include "image/placement/placement_state.h"

namespace boot {

alignas(8) const char release_banner[release_banner_bytes] =
    "Boot image release 6.6.66-drel (build@image-builder) (c++ (freestanding) 13.3.0, linker 2.42) "
    "#1 SMP PREEMPT_DYNAMIC Thu Dec 17 00:00:00 UTC 2026 x86_64 decompressor parts";
static_assert(sizeof(release_banner) == 172);

namespace {

constexpr u64 entropy_multiplier = 0x5D6008CBF3848DD3ull;
constexpr int rdrand_attempts = 10;

constexpr u16 pit_command_port = 0x43;
constexpr u16 pit_channel0_port = 0x40;
constexpr u8 pit_read_back_channel0 = 0xC2;
constexpr u8 pit_null_count = 0x40;

void set_feature_word(u32 word, u32 value) { placement_state.cpu_probe_record.feature_words[word] = value; }

}  // namespace

int eflags_bit_toggles(u64 mask) { return cpu_eflags_toggles(mask) ? 1 : 0; }

void cpuid_query(u32 leaf, u32 subleaf, u32* eax_out, u32* ebx_out, u32* ecx_out, u32* edx_out) {
  cpuid_registers r = cpu_cpuid(leaf, subleaf);
  *eax_out = r.eax;
  *ebx_out = r.ebx;
  *ecx_out = r.ecx;
  *edx_out = r.edx;
}

void probe_cpu_features() {
  if (placement_state.cpu_probed) return;
  placement_state.cpu_probed = 1;
  cpu_probe_record_type& record = placement_state.cpu_probe_record;

  // x87: a coprocessor that initialises to the documented state.
  u16 status = 0xFFFF, control = 0xFFFF;
  u64 cr0 = cpu_read_cr0();
  // With EM or TS set, the x87 instructions would raise an exception instead of running.
  if (cr0 & (cr0_em | cr0_ts)) cpu_write_cr0(cr0 & ~u64{cr0_em | cr0_ts});
  cpu_fpu_init_and_store(&status, &control);
  // An initialised x87 has control word 0x037F, and 0x037F & 0x103F is 0x003F. The 0xFFFF starting
  // values fail the test if nothing is stored.
  if (status == 0 && (control & 0x103F) == 0x003F) record.feature_words[0] |= 1;

  // Without CPUID only the x87 bit can be set; the vendor, family and model stay unfilled.
  if (!cpu_eflags_toggles(eflags_id)) return;

  cpuid_registers leaf0 = cpu_cpuid(0, 0);
  u32 highest = leaf0.eax;
  memcpy(record.vendor, &leaf0.ebx, 4);
  memcpy(record.vendor + 4, &leaf0.edx, 4);
  memcpy(record.vendor + 8, &leaf0.ecx, 4);

  if (highest >= 1 && highest <= 0xFFFF) {
    cpuid_registers leaf1 = cpu_cpuid(1, 0);
    // Replaces the whole word, so the x87 bit found above gives way to CPUID's own.
    set_feature_word(0, leaf1.edx);
    set_feature_word(4, leaf1.ecx);
    u32 family = (leaf1.eax >> 8) & 0xF;
    record.base_family = family;
    record.family = family;
    u32 model = (leaf1.eax >> 4) & 0xF;
    // The extended model becomes the high digit: EAX 0x906EA has family 6, model 0xE and extended
    // model 9, giving 0x9E.
    if (family > 5) model += (leaf1.eax >> 12) & 0xF0;
    record.model = model;
  }
  if (highest > 6) set_feature_word(16, cpu_cpuid(7, 0).ecx);

  u32 highest_extended = cpu_cpuid(0x80000000, 0).eax;
  // A processor without extended leaves may answer with unrelated data, which the range check
  // rejects.
  if (highest_extended >= 0x80000001 && highest_extended <= 0x8000FFFF) {
    cpuid_registers ext = cpu_cpuid(0x80000001, 0);
    set_feature_word(6, ext.ecx);
    set_feature_word(1, ext.edx);
  }
}

bool cpu_feature_present(u32 bit) {
  probe_cpu_features();
  if (bit >= cpu_feature_word_count * 32) return false;
  return (placement_state.cpu_probe_record.feature_words[bit / 32] >> (bit % 32)) & 1;
}

u64 kaslr_random_u64(const char*) {
  u64 h = 0;
  auto mix = [&h](u64 word) {
    // Rotating right by 7 before each XOR makes the order of words count and keeps two equal
    // neighbours from cancelling.
    h = (h >> 7) | (h << 57);
    h ^= word;
  };
  // Takes 21 whole words, 168 of the 172 bytes; the last four are not mixed.
  for (u32 i = 0; i + 8 <= release_banner_bytes; i += 8) {
    u64 word;
    memcpy(&word, release_banner + i, 8);
    mix(word);
  }
  if (ground_state.current_boot_param_page != nullptr) {
    const u8* page = reinterpret_cast<const u8*>(ground_state.current_boot_param_page);
    // There is no tail check, so the page size must be a multiple of 8.
    for (u32 i = 0; i < sizeof(boot_param_page); i += 8) {
      u64 word;
      memcpy(&word, page + i, 8);
      mix(word);
    }
  }

  bool have_random = false;
  if (cpu_feature_present(cpu_feature_rdrand)) {
    u64 value = 0;
    // RDRAND can fail for a moment, so it is retried; value is used only after a success.
    for (int i = 0; i < rdrand_attempts && !have_random; ++i) have_random = cpu_rdrand64(&value);
    if (have_random) h ^= value;
  }
  const port_access_ops& ports = ground_state.port_access_table;
  if (cpu_feature_present(cpu_feature_tsc)) {
    h ^= cpu_rdtsc();
  } else if (!have_random && ports.in8 != nullptr && ports.out8 != nullptr) {
    // The EFI roads fill no port table; there the banner and page are all
    // that is mixed.  A timer that never reports a valid count (no timer
    // behind the ports) ends the wait after a bounded number of reads.
    u8 status, low = 0, high = 0;
    int attempts = 0;
    do {
      // The read-back command latches status and count together. The port then yields status, low
      // byte and high byte in that order, so all three reads are needed even when the count is not
      // yet valid.
      ports.out8(pit_read_back_channel0, pit_command_port);
      status = ports.in8(pit_channel0_port);
      low = ports.in8(pit_channel0_port);
      high = ports.in8(pit_channel0_port);
    } while ((status & pit_null_count) && ++attempts < timer_read_attempts);
    h ^= static_cast<u16>((u16(high) << 8) | low);
  }

  // In the low half of the product, a high bit of h reaches only equally high bits. Adding the
  // high half carries its influence down to the low ones.
  unsigned __int128 product = static_cast<unsigned __int128>(h) * entropy_multiplier;
  return static_cast<u64>(product) + static_cast<u64>(product >> 64);
}

}  // namespace boot
