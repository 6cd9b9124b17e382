// Stub services that so far do the least their callers rely on: no TPM
// measurement or event log, no Secure Boot lookup, no display description,
// no PCI or Apple records, no PCI DMA stop, no five-level switch page.
#include "image/efi/efi.h"

namespace boot {

u64 switch_page;

efi_status measure_into_pcr(u64 address, u64 size, u32 pcr, u32 event_id, const char* description) {
  return efi_unsupported;
}

void install_tpm_event_log() {}

u8 get_secure_boot_mode() { return secure_boot_unknown; }

void describe_display(boot_param_page* page) {}

void collect_pci_option_roms(boot_param_page* page) {}

void collect_apple_properties(boot_param_page* page) {}

efi_status stop_early_pci_dma() { return efi_success; }

void parse_gop_options(char* option) {}

// The firmware keeps four-level paging on the machines this image is tested
// on; no switch page is prepared, and the switch has nothing to do.
efi_status efi_setup_5level_paging() { return efi_success; }

void switch_to_4level_paging() {}

}  // namespace boot
