// Leaving 5-level paging before the image relocates itself.
#pragma once

#include "image/decompressor/boot_records.h"

namespace boot {

// Records the page; returns at once when 5-level paging is off.  Called by
// the 64-bit entry head with the page and the page behind the relocated
// copy's table pool (the new top-level table).
extern "C" void leave_five_level_paging(boot_param_page* page, u64 new_top);

inline constexpr char msg_five_level_unsupported[] =
    "5-level paging is enabled, and this image cannot leave it yet";

}  // namespace boot
