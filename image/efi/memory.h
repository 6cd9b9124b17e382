// Memory from the firmware: pool and page allocations, the memory map, and
// the end of boot services with the map converted for the kernel proper.
#pragma once

#include "image/lib/records/boot_records.h"
#include "image/lib/records/uefi_records.h"
#include "image/lib/types.h"

namespace boot {

// Pool memory; *out is written only on success.
efi_status allocate_pool(u32 memory_type, u64 size, u64* out);
void free_pool(u64 block);
efi_status fetch_memory_map(memory_map_record** map, u8 install);
efi_status allocate_pages_below(u64 size, u64* address, u64 highest);
void release_pages(u64 size, u64 address);

struct exit_boot_context {
  boot_param_page* page;
  firmware_info_block* info_block;
};
using exit_boot_callback = efi_status (*)(memory_map_record* map, exit_boot_context* context);
efi_status exit_boot_services_with_retry(u64 image, exit_boot_context* context, exit_boot_callback callback);
efi_status record_final_memory_map(memory_map_record* map, exit_boot_context* context);
efi_status exit_boot(boot_param_page* page, u64 image);
// The conversion after boot services ended (step of exit_boot), on its own.
efi_status convert_memory_map(boot_param_page* page, setup_record* extension, u64 extension_size);
// The memory_table type of an EFI memory type, 0 for types left out.
u32 memory_table_type_of(u32 efi_type);

}  // namespace boot
