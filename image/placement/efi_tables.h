// The firmware's tables read straight from memory after boot services are
// gone: what the boot-parameter page says about EFI, and the configuration
// table lookups by GUID.
#pragma once

#include "image/decompressor/boot_records.h"

namespace boot {

struct [[gnu::packed]] efi_guid {
  u32 data1;
  u16 data2;
  u16 data3;
  u8 data4[8];
};
static_assert(sizeof(efi_guid) == 16);

inline constexpr int firmware_kind_efi64 = 0;
inline constexpr int firmware_kind_efi32 = 1;
inline constexpr int firmware_kind_none = 2;

inline constexpr int efi_table_error = -22;

// Layout of the system table and configuration-table entries, per firmware
// width.
inline constexpr u32 efi64_system_table_entry_count = 0x68;
inline constexpr u32 efi64_system_table_config_table = 0x70;
inline constexpr u32 efi64_config_entry_size = 24;
inline constexpr u32 efi32_system_table_entry_count = 0x40;
inline constexpr u32 efi32_system_table_config_table = 0x44;
inline constexpr u32 efi32_config_entry_size = 20;

int efi_firmware_kind(const boot_param_page* page);
u64 efi_system_table_address(const boot_param_page* page);
int efi_config_table_location(const boot_param_page* page, u64* tables, u32* count);
u64 efi_lookup_table_by_guid(const boot_param_page* page, u64 tables, u32 count, const efi_guid& wanted);

}  // namespace boot
