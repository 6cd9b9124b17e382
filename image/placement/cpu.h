// Processor features and the entropy source shared by placement and the EFI
// stub.
#pragma once

#include "image/lib/types.h"

namespace boot {

inline constexpr u32 cpu_feature_word_count = 22;

struct cpu_probe_record_type {
  char vendor[12];  // CPUID leaf 0 EBX, EDX, ECX
  u32 base_family;
  u32 family;
  u32 model;
  // Bit N of the array is bit N % 32 of word N / 32.
  u32 feature_words[cpu_feature_word_count];
};


// Feature bit numbers this system reads.
inline constexpr u32 cpu_feature_fpu = 0;       // word 0 bit 0
inline constexpr u32 cpu_feature_tsc = 4;       // word 0 bit 4
inline constexpr u32 cpu_feature_rdrand = 158;  // word 4 bit 30

// 1 when toggling mask in RFLAGS changed any of its bits.
int eflags_bit_toggles(u64 mask);
void cpuid_query(u32 leaf, u32 subleaf, u32* eax_out, u32* ebx_out, u32* ecx_out, u32* edx_out);
// Fills placement_state.cpu_probe_record once; later calls return at once.
void probe_cpu_features();
bool cpu_feature_present(u32 bit);

// One 64-bit value for placement and the EFI stub.  purpose only labels the
// call ("Physical", "Virtual", "EFI"); the value does not depend on it.
u64 kaslr_random_u64(const char* purpose);

// The image's release banner, mixed into every value (171 characters and
// the NUL).
inline constexpr u32 release_banner_bytes = 172;
extern const char release_banner[release_banner_bytes];

// The interval-timer fallback: channel 0 read back until its count is
// valid, at most this many times (a missing timer reads 0xff forever).
inline constexpr int timer_read_attempts = 1000;

}  // namespace boot
