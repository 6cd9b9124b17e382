// The firmware's random numbers: the seed handed on to the kernel proper,
// and the random slot the kernel proper is placed at.
#pragma once

#include "image/lib/records/uefi_records.h"
#include "image/lib/types.h"

namespace boot {

efi_status firmware_random_bytes(u64 size, void* buffer);
efi_status install_random_seed();
efi_status allocate_at_random_slot(u64 size, u64 alignment, u64* address, u32 random, u32 memory_type,
                                   u64 lowest_start, u64 highest_address);

}  // namespace boot
