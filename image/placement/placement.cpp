#include "image/placement/placement.h"

#include "image/decompressor/boot_records.h"
#include "image/decompressor/console.h"

namespace boot {

// Without randomisation the kernel proper is unpacked where the entry heads
// put the output and runs at the virtual address it was linked for.
void kaslr_pick_addresses(u64, u64, u64*, u64, u64*) {}

u64 find_acpi_root_pointer() {
  // A loader (or an earlier step) that supplied the address wins; the table
  // scans come later.
  const boot_param_page* page = current_boot_param_page;
  if (page != nullptr && page->acpi_root_pointer_address != 0) return page->acpi_root_pointer_address;
  return 0;
}

}  // namespace boot
