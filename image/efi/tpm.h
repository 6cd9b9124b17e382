// Measurements into the TPM, and its event log handed on to the kernel
// proper.
#pragma once

#include "image/lib/records/uefi_records.h"
#include "image/lib/types.h"

namespace boot {

// Event indexes of measure_into_pcr.
inline constexpr u32 measured_initrd = 0;
inline constexpr u32 measured_load_options = 1;
efi_status measure_into_pcr(u64 address, u64 size, u32 event_index);
void install_tpm_event_log();
// Bytes of the crypto-agile event at event judged against the log's first
// event header; 0 when it cannot be sized.
u64 crypto_agile_event_size(const u8* event, const u8* header);

}  // namespace boot
