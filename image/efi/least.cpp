// Stub services that so far do the least their callers rely on: no TPM
// measurement or event log, no UGA framebuffer.
#include "image/efi/efi.h"

namespace boot {

efi_status measure_into_pcr(u64 address, u64 size, u32 pcr, u32 event_id, const char* description) {
  return efi_unsupported;
}

void install_tpm_event_log() {}

void describe_uga_framebuffer(boot_param_page* page) {}


}  // namespace boot
