// The setup program's display step: mode numbers, driver records and the
// state the VGA, VESA and BIOS drivers share.
#pragma once

#include "image/setup/setup.h"

namespace boot {

// The markers 0xFFFD to 0xFFFF share the u16 range with mode ids, so a listed mode with one of
// these ids could not be told from its marker.
inline constexpr u16 video_mode_normal = 0xFFFF;
inline constexpr u16 video_mode_extended = 0xFFFE;
inline constexpr u16 video_mode_ask = 0xFFFD;
inline constexpr u16 video_mode_keep = 0x0F04;

// Packing removes no padding from four u16 fields, but lowers the alignment to 1, so an entry may
// start at an odd address.
struct [[gnu::packed]] video_mode_entry {
  u16 id, x, y, depth;  // depth 0: a text mode
};
static_assert(sizeof(video_mode_entry) == 8);

struct video_driver {
  const char* name;
  int (*apply)(const video_mode_entry* e);
  u32 (*probe)();
  const video_mode_entry* modes;
  u32 count;
  u32 needs_scan;  // 1: probed only after "scan"
  u16 first_id, id_count;
};
// An initialiser with fewer records than this still compiles and leaves null apply and probe
// pointers in the rest.
inline constexpr u32 video_driver_count = 3;  // VGA, VESA, BIOS
extern video_driver video_drivers[video_driver_count];

enum video_adapter : u32 { adapter_cga = 0, adapter_ega = 1, adapter_vga = 2 };

struct video_state {
  u8 drivers_probed[2];
  u32 saved_columns, saved_rows, saved_cursor_column, saved_cursor_row;
  u32 saved_offset;  // 0: nothing saved
  u16 text_segment;
  u32 forced_columns, forced_rows;
  u32 adapter;
  u32 mode_changed;
  u32 graphics_active;
};
extern video_state rm_video;

struct vbe_info_block {
  u8 bytes[256];
};
extern vbe_info_block vbe_controller_info;
extern vbe_info_block vbe_mode_info;

// True means different, as with memcmp: "VESA" against "VESA" gives false. The u8 casts keep bytes
// from 0x80 up comparable where char is signed.
inline bool memcmp4(const u8* a, const char* b) {
  return a[0] != u8(b[0]) || a[1] != u8(b[1]) || a[2] != u8(b[2]) || a[3] != u8(b[3]);
}

void video_drivers_probe(u32 needs_scan);
int video_mode_listed(u16 id);
u32 vga_driver_probe();
int vga_driver_apply(const video_mode_entry* e);
u32 vbe_driver_probe();
int vbe_driver_apply(const video_mode_entry* e);
u32 bios_driver_probe();
int bios_driver_apply(const video_mode_entry* e);
int bios_mode_try(u8 mode);
void vbe_edid_fetch();
u16 vga_crtc_port();
u8 vga_reg_read(u16 port, u8 index);
// The value comes before the port; swapped arguments still convert silently, cutting port 0x3D4 to
// 0xD4.
void vga_reg_write(u8 value, u16 port, u8 index);

}  // namespace boot
