// The framebuffer of the firmware's graphics output device, described for
// the kernel proper.  The device keeps the mode the firmware set.
#include "image/efi/firmware.h"
#include "image/efi/graphics.h"
#include "image/efi/memory.h"
#include "image/efi/messages.h"
#include "image/efi/print.h"
#include "image/efi/stub_state.h"
#include "image/lib/number.h"
#include "image/lib/records/uefi_records.h"
#include "image/lib/string.h"

namespace boot {

namespace {
// Finds the framebuffer the kernel proper will draw on and fills in the page's display block.
// parse_gop_options stores the wish from the command line in stub_state.gop_request, so it has to
// run before describe_display for the wish to count. describe_display clears the block, then has
// configure_graphics_output pick a device, switch its mode if asked and describe the result; when
// that fails, describe_uga_framebuffer tries the older protocol. An unmet mode wish is not fatal:
// the choose functions fall back to the current mode.
constexpr u64 list_wait_us = 10000000;
constexpr u32 evt_timer = 0x80000000;
constexpr u32 timer_relative = 2;

// Accepts formats 0 to 2: rgb, bgr and bit mask. Format 3 offers block transfers only and has no
// linear framebuffer for the kernel to write to.
bool usable_format(u32 format) { return format <= pixel_bit_mask; }

bool has_prefix(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }
bool item_ends(const char* p) { return *p == 0 || *p == ','; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a 32-bit field of the device's mode record. The record opens with two 32-bit counters, so
// offsets 0 and 4 hold for 32-bit and 64-bit firmware alike. The record is read anew on each call,
// so a value fetched after SetMode is the new one.
u32 mode_field(u64 device, u32 offset) {
  u64 mode = efi_read_member(device, graphics_output::mode);
  u32 value;
  memcpy(&value, reinterpret_cast<const u8*>(static_cast<uptr>(mode)) + offset, 4);
  return value;
}
u32 max_mode(u64 device) { return mode_field(device, 0); }
u32 current_mode(u64 device) { return mode_field(device, 4); }

// QueryMode, with the record copied and released at once.
bool query_mode(u64 device, u32 number, graphics_mode_information* out) {
  u64 size = 0, info = 0;
  // On failure *out stays unwritten and there is no record to free, so callers must skip the mode
  // without looking at their copy.
  if (efi_failed(efi_protocol_call(device, graphics_output::query_mode, 0, number, addr(&size), addr(&info))))
    return false;
  memcpy(out, reinterpret_cast<const void*>(static_cast<uptr>(info)), sizeof *out);
  free_pool(info);
  return true;
}

u8 depth_of(const graphics_mode_information& m) {
  return mask_pixel_depth(m.pixel_format, m.red_mask, m.green_mask, m.blue_mask, m.reserved_mask);
}

// Width and height must be equal; a negative format or a depth of 0 in the request means that any
// will do. "800x600-32" therefore accepts each 800x600 mode whose depth_of is 32, whatever its
// colour order.
bool matches_request(const graphics_mode_information& m) {
  return m.horizontal_resolution == stub_state.gop_request.mode_or_width &&
         m.vertical_resolution == stub_state.gop_request.height &&
         (stub_state.gop_request.format < 0 || m.pixel_format == static_cast<u32>(stub_state.gop_request.format)) &&
         (stub_state.gop_request.depth == 0 || stub_state.gop_request.depth == depth_of(m));
}

// Points into the device's own record, not to a copy, so fetch it again after a mode change. Null
// when the device has no mode record, or when that record carries no information.
const graphics_mode_information* current_info(u64 device) {
  u64 mode = efi_read_member(device, graphics_output::mode);
  if (!mode) return nullptr;
  return reinterpret_cast<const graphics_mode_information*>(
      static_cast<uptr>(efi_read_member(mode, graphics_mode::info)));
}

// The address is 64 bits wide on 32-bit firmware too; only its offset moves with the pointer
// width, hence the choice of offset and the fixed 8-byte copy.
u64 frame_buffer_base(u64 device) {
  u64 mode = efi_read_member(device, graphics_output::mode);
  u64 base;
  memcpy(&base,
         reinterpret_cast<const u8*>(static_cast<uptr>(mode)) +
             (firmware_is_64bit ? graphics_mode::frame_buffer_base.offset64 : graphics_mode::frame_buffer_base.offset32),
         8);
  return base;
}

// Runs after any mode switch and reads the device again, so it describes the mode really in force,
// also when SetMode failed. It does not test info for null: configure_graphics_output only picks
// devices that had one. The capability bits are OR-ed in, which relies on the block having been
// cleared.
void describe_mode(display_block* d, u64 device) {
  const graphics_mode_information* info = current_info(device);
  u64 base = frame_buffer_base(device);
  d->display_type = display_efi_fb;
  d->fb_width = static_cast<u16>(info->horizontal_resolution);
  d->fb_height = static_cast<u16>(info->vertical_resolution);
  d->fb_base_low = static_cast<u32>(base);
  d->fb_base_high = static_cast<u32>(base >> 32);
  if (d->fb_base_high) d->display_capabilities |= display_cap_fb_base_high;
  d->fb_pages = 1;
  u32 line;
  if (info->pixel_format == pixel_bit_mask) {
    mask_position_size(info->red_mask, &d->red_field_position, &d->red_mask_size);
    mask_position_size(info->green_mask, &d->green_field_position, &d->green_mask_size);
    mask_position_size(info->blue_mask, &d->blue_field_position, &d->blue_mask_size);
    mask_position_size(info->reserved_mask, &d->rsvd_field_position, &d->rsvd_mask_size);
    d->fb_depth = static_cast<u16>(d->red_mask_size + d->green_mask_size + d->blue_mask_size + d->rsvd_mask_size);
    // pixels_per_scan_line may exceed the visible width because of padding, so the line length
    // comes from it and not from fb_width. At depth 16 and 1024 pixels per line this gives 16 *
    // 1024 / 8 = 2048 bytes.
    line = (static_cast<u32>(d->fb_depth) * info->pixels_per_scan_line) / 8;
  } else {
    bool rgb = info->pixel_format == pixel_rgb;
    d->red_mask_size = d->green_mask_size = d->blue_mask_size = d->rsvd_mask_size = 8;
    // Positions count from the lowest bit: rgb has red in the lowest byte, bgr has blue there.
    // Green and the reserved byte sit at 8 and 24 in both.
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
const graphics_mode_information* current_info(u64 device);

// Each refusal prints its reason and returns the current mode, which makes the caller skip
// SetMode. Valid numbers run from 0 to max_mode - 1.
u32 choose_mode_number(u64 device, u32 current) {
  u32 n = stub_state.gop_request.mode_or_width;
  if (n == current) return current;
  if (n >= max_mode(device)) {
    stub_print(msg_mode_invalid);
    return current;
  }
  graphics_mode_information m;
  if (!query_mode(device, n, &m)) {
    stub_print(msg_mode_info_failed);
    return current;
  }
  if (!usable_format(m.pixel_format)) {
    stub_print(msg_invalid_pixel_format);
    return current;
  }
  return n;
}

// The current mode wins if it matches, which avoids a needless switch; otherwise the
// lowest-numbered usable match is taken.
u32 choose_resolution(u64 device, u32 current) {
  if (matches_request(*current_info(device))) return current;
  u32 count = max_mode(device);
  for (u32 n = 0; n < count; ++n) {
    if (n == current) continue;
    graphics_mode_information m;
    if (!query_mode(device, n, &m) || !usable_format(m.pixel_format)) continue;
    if (matches_request(m)) return n;
  }
  stub_print(msg_mode_not_found);
  return current;
}

// Picks the largest area, and among equal areas the greatest depth. From 1024x768 (786432 pixels)
// a 1280x720 mode (921600) takes over even at a lower depth. Full ties keep the earlier choice, so
// the current mode is left only for a better one.
u32 choose_auto(u64 device, u32 current) {
  const graphics_mode_information* info = current_info(device);
  u32 best = current;
  u32 best_area = info->horizontal_resolution * info->vertical_resolution;
  u8 best_depth = depth_of(*info);
  u32 count = max_mode(device);
  for (u32 n = 0; n < count; ++n) {
    if (n == current) continue;
    graphics_mode_information m;
    if (!query_mode(device, n, &m) || !usable_format(m.pixel_format)) continue;
    u32 area = m.horizontal_resolution * m.vertical_resolution;
    u8 depth = depth_of(m);
    if (area < best_area) continue;
    if (area > best_area || depth > best_depth) {
      best = n;
      best_area = area;
      best_depth = depth;
    }
  }
  return best;
}

void list_modes(u64 device, u32 current) {
  u32 count = max_mode(device);
  stub_print(msg_modes_header, count - 1);
  stub_puts_utf8(msg_modes_legend);
  for (u32 n = 0; n < count; ++n) {
    graphics_mode_information m;
    if (!query_mode(device, n, &m)) continue;
    const char* label;
    // A '-' marks the modes that usable_format would refuse; they are listed all the same.
    char unusable = ' ';
    u8 depth = 0;
    switch (m.pixel_format) {
      case pixel_rgb: label = "rgb"; break;
      case pixel_bgr: label = "bgr"; break;
      case pixel_bit_mask: label = ""; depth = depth_of(m); break;
      case 3: label = "blt"; unusable = '-'; break;
      default: label = "xxx"; unusable = '-'; break;
    }
    stub_print(msg_mode_line, n, n == current ? '*' : ' ', unusable, m.horizontal_resolution,
               m.vertical_resolution, label, depth);
  }
  stub_puts_utf8(msg_press_key);
  efi_input_key key;
  efi_status status = wait_for_key_or_timeout(list_wait_us, &key);
  // Without a working key wait the list would scroll away at once, so a plain stall of the same 10
  // seconds takes its place. A timeout has already waited that long.
  if (status != efi_success && status != efi_timeout) {
    stub_print(msg_key_failed);
    efi_boot_call(boot_services::stall, 0, list_wait_us);
  }
}

u32 choose_target_mode(u64 device) {
  u32 current = current_mode(device);
  switch (stub_state.gop_request.kind) {
    case gop_mode_number: return choose_mode_number(device, current);
    case gop_resolution: return choose_resolution(device, current);
    case gop_auto: return choose_auto(device, current);
    case gop_list: list_modes(device, current); return current;
    default: return current;
  }
}
}  // namespace

// Counts the bits from the lowest to the highest one set in any mask, gaps included. Masks 0xf800,
// 0x7e0 and 0x1f join to 0xffff: 32 - 16 - 0 = 16. Formats other than the bit mask are 32 bits per
// pixel. All-zero masks return early because clz and ctz are undefined for 0.
u8 mask_pixel_depth(u32 pixel_format, u32 red, u32 green, u32 blue, u32 reserved) {
  if (pixel_format != pixel_bit_mask) return 32;
  u32 m = red | green | blue | reserved;
  if (m == 0) return 0;
  return static_cast<u8>(32 - __builtin_clz(m) - __builtin_ctz(m));
}

// Walks a comma-separated list. An item is stored only once it has parsed up to its comma or the
// end, and the last valid one decides the kind: "1024x768,auto" ends as auto. p does not move
// while an item is being tried, so a malformed one reaches the skip loop below from its start.
void parse_gop_options(char* option) {
  char* p = option;
  while (*p) {
    char* end;
    if (has_prefix(p, "mode=")) {
      u64 n = parse_u64(p + 5, &end, 0);
      if (item_ends(end)) {
        stub_state.gop_request.kind = gop_mode_number;
        stub_state.gop_request.mode_or_width = static_cast<u32>(n);
        p = *end ? end + 1 : end;
        continue;
      }
    } else if (is_digit(*p)) {
      u64 width = parse_u64(p, &end, 10);
      if (*end == 'x' && is_digit(end[1])) {
        u64 height = parse_u64(end + 1, &end, 10);
        // -1 and 0 are the "any" values that matches_request looks for; a suffix such as "-bgr" or
        // "-32" replaces one of them, never both.
        s32 format = -1;
        u8 depth = 0;
        bool ok = true;
        if (*end == '-') {
          ++end;
          if (has_prefix(end, "rgb")) {
            format = 0;
            end += 3;
          } else if (has_prefix(end, "bgr")) {
            format = 1;
            end += 3;
          } else if (is_digit(*end)) {
            depth = static_cast<u8>(parse_u64(end, &end, 10));
          } else {
            ok = false;
          }
        }
        if (ok && item_ends(end)) {
          stub_state.gop_request.kind = gop_resolution;
          stub_state.gop_request.mode_or_width = static_cast<u32>(width);
          stub_state.gop_request.height = static_cast<u32>(height);
          stub_state.gop_request.format = format;
          stub_state.gop_request.depth = depth;
          p = *end ? end + 1 : end;
          continue;
        }
      }
    } else if (has_prefix(p, "auto") && item_ends(p + 4)) {
      stub_state.gop_request.kind = gop_auto;
      p += 4;
      if (*p) ++p;
      continue;
    } else if (has_prefix(p, "list") && item_ends(p + 4)) {
      stub_state.gop_request.kind = gop_list;
      p += 4;
      if (*p) ++p;
      continue;
    }
    // Not recognised: skip the item and its comma.
    while (*p && *p != ',') ++p;
    if (*p) ++p;
  }
}

// Returns success with *key filled, efi_timeout when the time ran out first, or an error; *key is
// written only by a key read. With no console input it gives efi_unsupported without waiting.
efi_status wait_for_key_or_timeout(u64 timeout_us, efi_input_key* key) {
  u64 con_in = efi_read_member(stub_state.firmware_system_table, system_table::con_in);
  if (!con_in) return efi_unsupported;
  u64 timer = 0;
  efi_status status = efi_boot_call(boot_services::create_event, 0, evt_timer, 0, 0, 0, addr(&timer));
  if (efi_failed(status)) return status;
  // SetTimer counts in units of 100 ns, hence the factor 10. Bit 2 of the mask corresponds to the
  // third argument, the trigger time, which UEFI defines as 64 bits on 32-bit firmware too.
  status = efi_boot_call(boot_services::set_timer, 0b100, timer, timer_relative, timeout_us * 10);
  if (!efi_failed(status)) {
    u64 events[2] = {efi_read_member(con_in, text_input::wait_for_key), timer};
    u64 index = 0;
    if (!firmware_is_64bit) {
      // The firmware reads an array of 32-bit event handles.
      u32 narrow[2] = {static_cast<u32>(events[0]), static_cast<u32>(events[1])};
      // Both narrow handles together fill the 8 bytes of events[0], so the same address can be
      // passed for either width.
      memcpy(events, narrow, sizeof narrow);
    }
    status = efi_boot_call(boot_services::wait_for_event, 0, 2, addr(events), addr(&index));
    if (!efi_failed(status)) {
      // The index follows the order of the events array: 0 is the key, 1 the timer.
      if (index == 0)
        status = efi_protocol_call(con_in, text_input::read_key_stroke, 0, addr(key));
      else
        status = efi_timeout;
    }
  }
  // Reached on each path once the event exists, so that the timer does not outlive the call.
  efi_boot_call(boot_services::close_event, 0, timer);
  return status;
}

// Gives the lowest set bit and the width up to the highest. For 0x7e0 the bits run from 5 to 10:
// position 5, size 6. An empty mask yields 0 and 0, as the bit counts are undefined for it.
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

// handle_bytes is the size the caller's probe returned. An error means page->display was not
// touched, so the caller can still try UGA.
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
  // Uses the byte count LocateHandle wrote back, not the size allocated. Handles are as wide as
  // the firmware's pointers, so on 32-bit firmware 12 bytes hold 3.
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
    // A device that also serves the console output ends the search, as it is likely the screen in
    // use; failing that, the first usable device found stays chosen.
    if (!efi_failed(efi_boot_call(boot_services::handle_protocol, 0, handle, addr(&console_out_device_guid),
                                  addr(&console)))) {
      chosen = device;
      break;
    }
    if (!chosen) chosen = device;
  }
  free_pool(buffer);
  if (!chosen) return efi_not_found;
  u32 target = choose_target_mode(chosen);
  if (target != current_mode(chosen) &&
      efi_failed(efi_protocol_call(chosen, graphics_output::set_mode, 0, target)))
    stub_print(msg_set_mode_failed);
  describe_mode(&page->display, chosen);
  return efi_success;
}

// The first probe passes no buffer, so "buffer too small" is the answer that means devices exist.
// If none reports a mode, the display block is left as it was.
void describe_uga_framebuffer(boot_param_page* page) {
  u64 size = 0;
  if (efi_boot_call(boot_services::locate_handle, 0, efi_locate_by_protocol, addr(&uga_draw_protocol_guid), 0,
                    addr(&size), 0) != efi_buffer_too_small)
    return;
  u64 handles = 0;
  if (efi_failed(allocate_pool(efi_loader_data, size, &handles))) return;
  if (efi_failed(efi_boot_call(boot_services::locate_handle, 0, efi_locate_by_protocol, addr(&uga_draw_protocol_guid),
                               0, addr(&size), handles))) {
    free_pool(handles);
    return;
  }
  u32 width_bytes = firmware_is_64bit ? 8 : 4;
  u32 width = 0, height = 0;
  bool fallback = false;
  for (u64 i = 0; i < size / width_bytes; ++i) {
    u64 handle = 0;
    memcpy(&handle, reinterpret_cast<const u8*>(static_cast<uptr>(handles)) + i * width_bytes, width_bytes);
    u64 uga = 0;
    if (efi_failed(efi_boot_call(boot_services::handle_protocol, 0, handle, addr(&uga_draw_protocol_guid), addr(&uga))))
      continue;
    u64 pci = 0;
    efi_boot_call(boot_services::handle_protocol, 0, handle, addr(&pci_io_protocol_guid), addr(&pci));
    u32 w = 0, h = 0, depth = 0, refresh = 0;
    if (efi_failed(efi_protocol_call(uga, uga_draw::get_mode, 0, addr(&w), addr(&h), addr(&depth), addr(&refresh))))
      continue;
    // A device without PCI I/O is only a fallback: its size is kept, but the first later device
    // that has PCI I/O replaces it and ends the search.
    if (fallback) {
      if (!pci) continue;
      width = w;
      height = h;
      break;
    }
    width = w;
    height = h;
    if (pci) break;
    fallback = true;
  }
  if (width || height) {
    display_block* d = &page->display;
    d->display_type = display_efi_fb;
    d->fb_width = static_cast<u16>(width);
    d->fb_height = static_cast<u16>(height);
    // GetMode reports no colour layout, so 32-bit pixels with blue lowest are assumed, the same
    // layout as the bgr case of describe_mode.
    d->fb_depth = 32;
    d->red_mask_size = 8;
    d->red_field_position = 16;
    d->green_mask_size = 8;
    d->green_field_position = 8;
    d->blue_mask_size = 8;
    d->blue_field_position = 0;
    d->rsvd_mask_size = 8;
    d->rsvd_field_position = 24;
  }
  free_pool(handles);
}

void describe_display(boot_param_page* page) {
  // Must come first: describe_mode only adds capability bits, and the UGA path leaves many fields
  // unset, so old contents would show through.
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
