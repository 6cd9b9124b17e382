// Memory protection: the ranges the kernel proper is unpacked into made
// writable and executable, and the image's own regions protected.
#pragma once

#include "image/lib/records/uefi_records.h"
#include "image/lib/types.h"

namespace boot {

efi_status unprotect_memory_range(u64 start, u64 size);
void protect_image_region(u64 base, u32 size, u64 code_size);

}  // namespace boot
