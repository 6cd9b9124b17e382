// The framebuffer of the firmware's graphics output device, described for
// the kernel proper.  The device keeps the mode the firmware set.
#include "image/efi/efi.h"
#include "image/lib/string.h"

namespace boot {

namespace {
bool usable_format(u32 format) { return format <= pixel_bit_mask; }

const graphics_mode_information* current_info(u64 device) {
  u64 mode = efi_read_member(device, graphics_output::mode);
  if (!mode) return nullptr;
  return reinterpret_cast<const graphics_mode_information*>(
      static_cast<uptr>(efi_read_member(mode, graphics_mode::info)));
}

u64 frame_buffer_base(u64 device) {
  u64 mode = efi_read_member(device, graphics_output::mode);
  u64 base;
  memcpy(&base,
         reinterpret_cast<const u8*>(static_cast<uptr>(mode)) +
             (firmware_is_64bit ? graphics_mode::frame_buffer_base.offset64 : graphics_mode::frame_buffer_base.offset32),
         8);
  return base;
}

void describe_mode(display_block* d, u64 device) {
  const graphics_mode_information* info = current_info(device);
  u64 base = frame_buffer_base(device);
  d->display_type = display_efi_fb;
  d->fb_width = static_cast<u16>(info->horizontal_resolution);
  d->fb_height = static_cast<u16>(info->vertical_resolution);
  d->fb_base_low = static_cast<u32>(base);
  d->fb_base_high = static_cast<u32>(base >> 32);
  if (d->fb_base_high) d->display_capabilities |= 1u << 1;
  d->fb_pages = 1;
  u32 line;
  if (info->pixel_format == pixel_bit_mask) {
    mask_position_size(info->red_mask, &d->red_field_position, &d->red_mask_size);
    mask_position_size(info->green_mask, &d->green_field_position, &d->green_mask_size);
    mask_position_size(info->blue_mask, &d->blue_field_position, &d->blue_mask_size);
    mask_position_size(info->reserved_mask, &d->rsvd_field_position, &d->rsvd_mask_size);
    d->fb_depth = static_cast<u16>(d->red_mask_size + d->green_mask_size + d->blue_mask_size + d->rsvd_mask_size);
    line = (static_cast<u32>(d->fb_depth) * info->pixels_per_scan_line) / 8;
  } else {
    bool rgb = info->pixel_format == pixel_rgb;
    d->red_mask_size = d->green_mask_size = d->blue_mask_size = d->rsvd_mask_size = 8;
    d->red_field_position = rgb ? 0 : 16;
    d->green_field_position = 8;
    d->blue_field_position = rgb ? 16 : 0;
    d->rsvd_field_position = 24;
    d->fb_depth = 32;
    line = info->pixels_per_scan_line * 4;
  }
  d->fb_line_bytes = static_cast<u16>(line);
  d->fb_size = static_cast<u32>(d->fb_line_bytes) * d->fb_height;
  d->display_capabilities |= display_cap_efi_graphics;
}
}  // namespace

void mask_position_size(u32 mask, u8* position, u8* size) {
  if (mask == 0) {
    *position = 0;
    *size = 0;
    return;
  }
  u32 low = static_cast<u32>(__builtin_ctz(mask));
  u32 high = 31 - static_cast<u32>(__builtin_clz(mask));
  *position = static_cast<u8>(low);
  *size = static_cast<u8>(high + 1 - low);
}

efi_status configure_graphics_output(boot_param_page* page, const efi_guid_t& protocol, u64 handle_bytes) {
  u64 buffer = 0;
  efi_status status = allocate_pool(efi_loader_data, handle_bytes, &buffer);
  if (efi_failed(status)) return status;
  u64 bytes = handle_bytes;
  status = efi_boot_call(boot_services::locate_handle, 0, efi_locate_by_protocol, addr(&protocol), 0, addr(&bytes),
                         buffer);
  if (efi_failed(status)) {
    free_pool(buffer);
    return status;
  }
  u32 width = firmware_is_64bit ? 8 : 4;
  u64 count = bytes / width;
  u64 chosen = 0;
  for (u64 i = 0; i < count; ++i) {
    u64 handle = 0;
    memcpy(&handle, reinterpret_cast<const u8*>(static_cast<uptr>(buffer)) + i * width, width);
    u64 device = 0;
    if (efi_failed(efi_boot_call(boot_services::handle_protocol, 0, handle, addr(&graphics_output_protocol_guid),
                                 addr(&device))))
      continue;
    const graphics_mode_information* info = current_info(device);
    if (!info || !usable_format(info->pixel_format)) continue;
    u64 console = 0;
    if (!efi_failed(efi_boot_call(boot_services::handle_protocol, 0, handle, addr(&console_out_device_guid),
                                  addr(&console)))) {
      chosen = device;
      break;
    }
    if (!chosen) chosen = device;
  }
  free_pool(buffer);
  if (!chosen) return efi_not_found;
  describe_mode(&page->display, chosen);
  return efi_success;
}

void describe_display(boot_param_page* page) {
  memset(&page->display, 0, sizeof page->display);
  u64 size = 0;
  efi_status status = efi_boot_call(boot_services::locate_handle, 0, efi_locate_by_protocol,
                                    addr(&graphics_output_protocol_guid), 0, addr(&size), 0);
  if (status == efi_success) return;
  if (status == efi_buffer_too_small &&
      !efi_failed(configure_graphics_output(page, graphics_output_protocol_guid, size)))
    return;
  describe_uga_framebuffer(page);
}

}  // namespace boot
