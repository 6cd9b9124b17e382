// The firmware's Secure Boot state, from its variables.
#pragma once

#include "image/lib/records/uefi_records.h"
#include "image/lib/types.h"

namespace boot {

u8 get_secure_boot_mode();
efi_status get_variable(const u16* name, const efi_guid_t& vendor, u32* attributes, u64* size, void* data);

}  // namespace boot
