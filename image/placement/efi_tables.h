// The firmware's tables read straight from memory after boot services are
// gone: what the boot-parameter page says about EFI, and the configuration
// table lookups by GUID.
#pragma once

#include "image/lib/records/boot_records.h"
#include "image/lib/records/uefi_records.h"

namespace boot {

inline constexpr int firmware_kind_efi64 = 0;
inline constexpr int firmware_kind_efi32 = 1;
inline constexpr int firmware_kind_none = 2;

inline constexpr int efi_table_error = -22;

int efi_firmware_kind(const boot_param_page* page);
u64 efi_system_table_address(const boot_param_page* page);
int efi_config_table_location(const boot_param_page* page, u64* tables, u32* count);
u64 efi_lookup_table_by_guid(const boot_param_page* page, u64 tables, u32 count, const efi_guid_t& wanted);

}  // namespace boot
