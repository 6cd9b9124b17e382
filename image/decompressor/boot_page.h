// Work on the boot-parameter page that the decompressor does itself.
#pragma once

#include "image/lib/records/boot_records.h"

namespace boot {

// Ranges of the page that survive sanitising, in stored order.
extern const sanitise_range sanitise_table[sanitise_range_count];

// Keeps only the sanitise_table ranges of page and zeroes everything else
// (the stale-header marker included).
void sanitise_boot_param_page(boot_param_page* page);

}  // namespace boot
