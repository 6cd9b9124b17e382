/*
 * Finds firmware configuration tables from what the loader left in the boot parameter page. The
 * signature there decides between 64-bit and 32-bit layouts, and every later read depends on that
 * choice. A caller first gets the list's address and count from efi_config_table_location, then
 * passes both to efi_lookup_table_by_guid with the same page.
 */
#include "image/placement/efi_tables.h"

#include "image/lib/string.h"
#include "image/placement/machine.h"

namespace boot {

int efi_firmware_kind(const boot_param_page* page) {
  if (memcmp(page->firmware_info.fw_signature, firmware_signature_64, 4) == 0) return firmware_kind_efi64;
  if (memcmp(page->firmware_info.fw_signature, firmware_signature_32, 4) == 0) return firmware_kind_efi32;
  return firmware_kind_none;
}

u64 efi_system_table_address(const boot_param_page* page) {
  return (u64(page->firmware_info.fw_system_table_high) << 32) | page->firmware_info.fw_system_table_low;
}

// On error neither output is written. Success can still leave *tables at 0 when the system table
// holds no list, so callers must check it.
int efi_config_table_location(const boot_param_page* page, u64* tables, u32* count) {
  if (tables == nullptr || count == nullptr) return efi_table_error;
  u64 system_table = efi_system_table_address(page);
  if (system_table == 0) return efi_table_error;
  switch (efi_firmware_kind(page)) {
    case firmware_kind_efi64: {
      // A loader may have moved the table list; its firmware-tables record
      // then says where.  Only the first such record counts.
      u64 from_record = 0;
      // Setup records form a linked list: the next address is at offset 0, the type at 8 and the
      // payload at 16. An address of 0 ends it.
      for (u64 at = page->header.setup_record_head; at != 0; at = physical_read64(at)) {
        if (physical_read32(at + 8) != record_firmware_tables) continue;
        // Only the address comes from the record; the count is still read from the system table.
        from_record = physical_read64(at + 16 + firmware_tables_config_table_offset);
        break;
      }
      *tables = from_record != 0 ? from_record
                                 : physical_read64(system_table + system_table::configuration_table.offset64);
      *count = physical_read32(system_table + system_table::number_of_table_entries.offset64);
      return 0;
    }
    // Pointers are 4 bytes here and are zero-extended; setup records are not consulted.
    case firmware_kind_efi32:
      *tables = physical_read32(system_table + system_table::configuration_table.offset32);
      *count = physical_read32(system_table + system_table::number_of_table_entries.offset32);
      return 0;
    default:
      return efi_table_error;
  }
}

u64 efi_lookup_table_by_guid(const boot_param_page* page, u64 tables, u32 count, const efi_guid_t& wanted) {
  int kind = efi_firmware_kind(page);
  if (kind == firmware_kind_none) return 0;
  const bool wide = kind == firmware_kind_efi64;
  const u64 entry_size = wide ? configuration_table_entry::size64 : configuration_table_entry::size32;
  for (u32 i = 0; i < count; ++i) {
    u64 entry = tables + i * entry_size;
    // The GUID is the entry's first field and is compared as raw bytes. The first match wins, and
    // a match with a null table pointer looks the same as no match.
    if (memcmp(physical_bytes(entry), &wanted, sizeof wanted) != 0) continue;
    return wide ? physical_read64(entry + configuration_table_entry::vendor_table.offset64)
              : physical_read32(entry + configuration_table_entry::vendor_table.offset32);
  }
  return 0;
}

}  // namespace boot
