// The switch page for leaving the firmware's five-level paging: set up
// before boot services end, run right before the jump into the kernel
// proper.
#pragma once

#include "image/lib/records/uefi_records.h"

namespace boot {

efi_status efi_setup_5level_paging();
void switch_to_4level_paging();

}  // namespace boot
