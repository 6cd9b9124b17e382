// The initial RAM disk: from the loader's device path, or from the files
// the command line names.
#pragma once

#include "image/lib/records/uefi_records.h"
#include "image/lib/types.h"

namespace boot {

efi_status obtain_initrd(u64 image, u64 soft_limit, u64 hard_limit, initrd_table** table);
efi_status load_cmdline_files(u64 image, const u16* option, u32 option_bytes, u64 soft_limit, u64 hard_limit,
                              u64* address, u64* size);
extern const u8 initrd_media_device_path[24];

}  // namespace boot
