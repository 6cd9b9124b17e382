// The display for the kernel proper: the graphics output device (and the
// older UGA draw protocol) described in the boot-parameter page, and what
// "video=efifb:..." asks of it.
#pragma once

#include "image/lib/records/boot_records.h"
#include "image/lib/records/uefi_records.h"
#include "image/lib/types.h"

namespace boot {

void parse_gop_options(char* option);

u8 mask_pixel_depth(u32 pixel_format, u32 red, u32 green, u32 blue, u32 reserved);
efi_status wait_for_key_or_timeout(u64 timeout_us, efi_input_key* key);

void describe_display(boot_param_page* page);
efi_status configure_graphics_output(boot_param_page* page, const efi_guid_t& protocol, u64 handle_bytes);
void describe_uga_framebuffer(boot_param_page* page);
void mask_position_size(u32 mask, u8* position, u8* size);

}  // namespace boot
