// Records the firmware offers for the kernel proper, chained to the
// boot-parameter page: PCI option ROMs and device properties; and PCI bus
// mastering stopped early on request.
#pragma once

#include "image/lib/records/boot_records.h"
#include "image/lib/records/uefi_records.h"

namespace boot {

void collect_pci_option_roms(boot_param_page* page);
void collect_apple_properties(boot_param_page* page);
// Appends a record at the end of the page's setup-record chain.
void append_setup_record(boot_param_page* page, setup_record* record);
efi_status stop_early_pci_dma();

}  // namespace boot
