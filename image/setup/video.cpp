// The display step: record the text screen, apply the requested mode through
// the VGA driver, and put the saved screen back after a mode change.
#include "image/setup/setup.h"

namespace boot {

namespace {

struct video_mode_entry {
  u16 id, x, y, depth;
};

constexpr u16 mode_normal = 0xFFFF, mode_extended = 0xFFFE, mode_keep = 0x0F04;
constexpr u16 mode_vga_first = 0x0F00;
constexpr u16 bda_segment = 0;
constexpr u16 bda_columns = 0x44A, bda_rows_minus_one = 0x484, bda_char_height = 0x485;
constexpr u16 blank_cell = 0x0720;

enum adapter_kind : u32 { adapter_cga = 0, adapter_ega = 1, adapter_vga = 2 };

u16 text_segment;
u32 forced_columns, forced_rows;
u32 display_adapter_kind;
u32 video_mode_changed;
struct {
  u32 columns, rows, cursor_column, cursor_row;
  u32 saved_offset;
} screen_backup;

const video_mode_entry vga_modes[] = {
    {0x0F00, 80, 25, 0}, {0x0F01, 80, 50, 0}, {0x0F02, 80, 43, 0}, {0x0F03, 80, 28, 0},
    {0x0F05, 80, 30, 0}, {0x0F06, 80, 34, 0}, {0x0F07, 80, 60, 0},
};
// The EGA lists 80x43 as its extended mode.
const video_mode_entry ega_modes[] = {{0x0F00, 80, 25, 0}, {0x0F01, 80, 43, 0}};
const video_mode_entry* vga_list;
u32 vga_count;

const char msg_undefined_mode[] = "Undefined video mode number: %x\n";

void bios_video(u32 eax, u32 ebx = 0, u32 ecx = 0, rm_register_block* out = nullptr) {
  rm_register_block in;
  rm_regs_reset(&in);
  in.eax = eax;
  in.ebx = ebx;
  in.ecx = ecx;
  rm_bios_call(0x10, &in, out);
}

void text_cursor_capture() {
  rm_register_block out;
  bios_video(0x0300, 0, 0, &out);
  display_block& d = rm_boot_page.display;
  d.cursor_column = reg_low(out.edx);
  d.cursor_row = reg_high(out.edx);
  const u8 ch = reg_high(out.ecx), cl = reg_low(out.ecx);
  if ((ch & 0x20) || (cl & 0x1F) < (ch & 0x1F)) d.cursor_flags |= 1;  // cursor hidden
}

u32 vga_driver_probe() {
  rm_register_block out;
  bios_video(0x1200, 0x10, 0, &out);
  rm_boot_page.display.ega_info = reg_word(out.ebx);
  if (reg_low(out.ebx) == 0x10) {
    display_adapter_kind = adapter_cga;
    vga_list = vga_modes;  // its one mode, 80x25, is the first of the list
    vga_count = 1;
    return vga_count;
  }
  bios_video(0x1A00, 0, 0, &out);
  if (reg_low(out.eax) == 0x1A) {
    display_adapter_kind = adapter_vga;
    rm_boot_page.display.display_type = display_vga_text;
    vga_list = vga_modes;
    vga_count = sizeof vga_modes / sizeof vga_modes[0];
  } else {
    display_adapter_kind = adapter_ega;
    vga_list = ega_modes;
    vga_count = 2;
  }
  return vga_count;
}

u16 vga_crtc_port() { return (rm_port_hooks.in8(0x3CC) & 1) ? 0x3D4 : 0x3B4; }
void vga_reg_write(u8 value, u16 port, u8 index) { rm_port_hooks.out16(static_cast<u16>(value * 256 + index), port); }
u8 vga_reg_read(u16 port, u8 index) {
  rm_port_hooks.out8(index, port);
  return rm_port_hooks.in8(static_cast<u16>(port + 1));
}

void vga_font_8x8_load() {
  bios_video(0x1112, 0x00);
  bios_video(0x1200, 0x20);
  bios_video(0x1201, 0x34);
  bios_video(0x0100, 0, 0x0607);
}

void vga_font_8x14_load() {
  bios_video(0x1111, 0x00);
  bios_video(0x1201, 0x34);
  bios_video(0x0100, 0, 0x0B0C);
}

void vga_timing_480() {
  const u16 p = vga_crtc_port();
  const u8 regs[][2] = {{0x11, 0x0C}, {0x06, 0x0B}, {0x07, 0x3E}, {0x10, 0xEA}, {0x12, 0xDF}, {0x15, 0xE7}, {0x16, 0x04}};
  for (const auto& r : regs) vga_reg_write(r[1], p, r[0]);
  rm_port_hooks.out8(static_cast<u8>((rm_port_hooks.in8(0x3CC) & 0x0D) | 0xE2), 0x3C2);
}

void vga_display_end_set(u32 lines) {
  const u16 p = vga_crtc_port();
  vga_reg_write(0x3E, p, 0x07);
  vga_reg_write(static_cast<u8>((lines - 1) & 0xFF), p, 0x12);
}

int vga_driver_apply(const video_mode_entry& e) {
  rm_register_block out;
  bios_video(0x0F00, 0, 0, &out);
  bios_video(reg_low(out.eax) == 7 ? 0x0007 : 0x0003);
  video_mode_changed = 1;
  forced_columns = e.x;
  forced_rows = e.y;
  switch (e.id) {
    case 0x0F01: vga_font_8x8_load(); break;
    case 0x0F02:
      bios_video(0x1201, 0x30);
      bios_video(0x0003);
      vga_font_8x8_load();
      break;
    case 0x0F03: vga_font_8x14_load(); break;
    case 0x0F05: vga_timing_480(); vga_display_end_set(480); break;
    case 0x0F06: vga_timing_480(); vga_font_8x14_load(); vga_display_end_set(476); break;
    case 0x0F07: vga_timing_480(); vga_font_8x8_load(); vga_display_end_set(480); break;
    default: break;
  }
  return 0;
}

void screen_save() {
  const display_block& d = rm_boot_page.display;
  screen_backup.columns = d.text_columns;
  screen_backup.rows = d.text_rows;
  screen_backup.cursor_column = d.cursor_column;
  screen_backup.cursor_row = d.cursor_row;
  const u32 bytes = screen_backup.columns * screen_backup.rows * 2;
  if (static_cast<s32>(rm_heap_limit - rm_heap_top) < static_cast<s32>(bytes + 512)) return;
  const u32 at = (rm_heap_top + 1) & ~1u;
  rm_heap_top = at + bytes;
  screen_backup.saved_offset = at;
  far_segment_read(rm_segment_pointer(at), text_segment, 0, static_cast<u16>(bytes));
}

void screen_restore() {
  const display_block& d = rm_boot_page.display;
  const u32 newcols = d.text_columns, newrows = d.text_rows;
  const u32 oldcols = screen_backup.columns, oldrows = screen_backup.rows;
  const u16 blank = blank_cell;
  u32 dest = 0;
  for (u32 row = 0; row < newrows; ++row) {
    u32 col = 0;
    if (row < oldrows) {
      const u32 keep = oldcols < newcols ? oldcols : newcols;
      far_segment_write(text_segment, static_cast<u16>(dest),
                        rm_segment_pointer(screen_backup.saved_offset + row * oldcols * 2),
                        static_cast<u16>(keep * 2));
      dest += keep * 2;
      col = keep;
    }
    for (; col < newcols; ++col, dest += 2) far_segment_write(text_segment, static_cast<u16>(dest), &blank, 2);
  }
  u32 column = screen_backup.cursor_column, row = screen_backup.cursor_row;
  if (column >= newcols) column = newcols - 1;
  if (row >= newrows) row = newrows - 1;
  rm_register_block in;
  rm_regs_reset(&in);
  in.eax = 0x0200;
  in.ebx = 0;
  in.edx = row * 256 + column;
  rm_bios_call(0x10, &in, nullptr);
  text_cursor_capture();
}

}  // namespace

void text_mode_capture() {
  text_cursor_capture();
  rm_register_block out;
  bios_video(0x0F00, 0, 0, &out);
  display_block& d = rm_boot_page.display;
  d.text_mode_number = reg_low(out.eax) & 0x7F;
  d.text_page = reg_high(out.ebx);
  text_segment = d.text_mode_number == text_mode_monochrome ? 0xB000 : 0xB800;
  d.font_height = rm_far_read16(bda_segment, bda_char_height);
  u32 columns = forced_columns ? forced_columns : rm_far_read16(bda_segment, bda_columns);
  u32 rows = forced_rows;
  if (rows == 0)
    rows = (display_adapter_kind == adapter_ega || display_adapter_kind == adapter_vga)
               ? rm_far_read8(bda_segment, bda_rows_minus_one) + 1u
               : 25u;
  d.text_columns = static_cast<u8>(columns);
  d.text_rows = static_cast<u8>(rows);
}

int video_mode_apply(u16 mode) {
  if (mode == mode_keep) return 0;
  if (mode == mode_normal) mode = mode_vga_first;
  else if (mode == mode_extended) mode = mode_vga_first + 1;
  const u16 key = mode & 0x7FFF;
  const video_mode_entry* chosen = nullptr;
  u32 n = 0;
  for (u32 i = 0; i < vga_count && !chosen; ++i) {
    const video_mode_entry& e = vga_list[i];
    const bool listed = e.x != 0 && e.y != 0;
    if ((listed && n == key) || e.id == key || u32(e.y) * 256 + e.x == key) chosen = &e;
    else if (listed) ++n;
  }
  video_mode_entry temporary{key, 0, 0, 0};
  if (!chosen) {
    // Only the VGA driver is built; its id range is empty, so a mode that
    // no list holds is undefined.
    (void)temporary;
    return -1;
  }
  if (int r = vga_driver_apply(*chosen)) return r;
  if (mode & 0x8000) {
    const u32 h = rm_far_read8(bda_segment, bda_char_height);
    const u32 rows = forced_rows ? forced_rows : rm_far_read8(bda_segment, bda_rows_minus_one) + 1u;
    const u32 end = rows * h - 1;
    const u16 p = vga_crtc_port();
    vga_reg_write(vga_reg_read(p, 0x11) & 0x7F, p, 0x11);
    vga_reg_write(static_cast<u8>(end & 0xFF), p, 0x12);
    const u8 ovf = static_cast<u8>((vga_reg_read(p, 0x07) & 0xBD) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40));
    vga_reg_write(ovf, p, 0x07);
  }
  return 0;
}

void video_mode_select() {
  u16 mode = rm_boot_page.header.requested_video_mode;
  rm_heap_top = rm_setup_end;
  text_mode_capture();
  screen_save();
  vga_driver_probe();
  // The mode menu is not built; a request to ask keeps the current mode.
  if (mode == 0xFFFD) mode = mode_keep;
  if (video_mode_apply(mode) != 0) {
    printf(msg_undefined_mode, mode);
    mode = mode_keep;
  }
  rm_boot_page.header.requested_video_mode = mode;
  // The EDID fetch needs a VBE 2.0 BIOS, which only the VESA driver asks
  // for; without it the block keeps the "no EDID" filler.
  for (u32 i = 0; i < sizeof rm_boot_page.edid_block; ++i) rm_boot_page.edid_block[i] = 0x13;
  text_mode_capture();
  if (video_mode_changed && screen_backup.saved_offset) screen_restore();
}

}  // namespace boot
