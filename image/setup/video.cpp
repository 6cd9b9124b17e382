// The display step and its three drivers: record the text screen, offer the
// modes of the VGA, VESA and (after "scan") BIOS drivers, apply the mode the
// loader or the user asked for, put the saved screen back and fetch EDID.
#include "image/setup/video.h"

namespace boot {

// State shared by the drivers and the capture and restore code. A driver's apply leaves its
// geometry in forced_columns and forced_rows, where 0 means "read it from the BIOS data area", and
// raises mode_changed or graphics_active. video_mode_select then uses these to decide whether to
// recapture the text screen and put the saved one back. A saved_offset of 0 means that no copy was
// kept.
video_state rm_video;
video_driver video_drivers[video_driver_count];
// Filled by vbe_driver_probe and read again later: vbe_driver_apply takes the memory size and DAC
// capability from it, and vbe_edid_fetch the version. The probe therefore has to run before either
// of them.
vbe_info_block vbe_controller_info;
// Scratch block, cleared and refilled for each mode queried, so it describes the last mode asked
// about.
vbe_info_block vbe_mode_info;

namespace {

// The BIOS data area is addressed from segment 0, so the offsets below are also linear addresses.
constexpr u16 bda_segment = 0;
constexpr u16 bda_columns = 0x44A, bda_rows_minus_one = 0x484, bda_char_height = 0x485;
constexpr u16 blank_cell = 0x0720;  // a space in attribute 7
// s=28, c=12, a=10, n=23: ((28*16+12)*16+10)*16+23 = 117943 = 0x1CCB7. This needs 17 bits, so
// ask_for_mode has to compare it before narrowing the typed value to u16.
constexpr u32 scan_value = 0x1CCB7;  // "scan" folded as base-36 digits into base 16
constexpr u16 vbe_ok = 0x004F;

// The order matters: the menu numbers the entries by position, and video_mode_apply accepts that
// position as a mode number.
const video_mode_entry vga_modes[] = {
    {0x0F00, 80, 25, 0}, {0x0F01, 80, 50, 0}, {0x0F02, 80, 43, 0}, {0x0F03, 80, 28, 0},
    {0x0F05, 80, 30, 0}, {0x0F06, 80, 34, 0}, {0x0F07, 80, 60, 0},
};
// Id 0x0F01 is 43 rows here but 50 on VGA: the same 8-line font on 350 scan lines instead of 400.
// Both tables go through vga_driver_apply.
const video_mode_entry ega_modes[] = {{0x0F00, 80, 25, 0}, {0x0F01, 80, 43, 0}};
const video_mode_entry cga_modes[] = {{0x0F00, 80, 25, 0}};

const char name_cga[] = "CGA/MDA/HGC";
const char name_ega[] = "EGA";
const char name_vga[] = "VGA";
const char name_vesa[] = "VESA";
const char name_bios[] = "BIOS";

const char msg_undefined_mode[] = "Undefined video mode number: %x\n";
const char msg_prompt[] = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n";
const char msg_menu_header[] = "Mode: Resolution:  Type: ";
const char msg_menu_line[] = "%c %03X %4dx%-7s %-6s";
const char msg_enter_mode[] = "Enter a video mode or \"scan\" to scan for additional modes: ";

rm_register_block video_call(u32 eax, u32 ebx = 0, u32 ecx = 0, u32 edx = 0) {
  rm_register_block out;
  rm_bios(0x10, eax, ebx, ecx, edx, &out);
  return out;
}

// Needed beside video_call because VBE functions take a buffer in ES:DI, which rm_bios has no
// arguments for. The registers not set here keep their reset values, so EDX is 0.
rm_register_block vbe_call(u32 eax, u32 ebx, u32 ecx, u16 es, u32 edi) {
  rm_register_block in, out;
  rm_regs_reset(&in);
  in.eax = eax;
  in.ebx = ebx;
  in.ecx = ecx;
  in.es = es;
  in.edi = edi;
  rm_bios_call(0x10, &in, &out);
  return out;
}

// Joins two little-endian bytes, so a field may lie at an odd offset, as the ones in the mode
// block from 25 on do.
u16 vbe_u16(const vbe_info_block& b, u32 at) { return static_cast<u16>(b.bytes[at] | b.bytes[at + 1] << 8); }
u32 vbe_u32(const vbe_info_block& b, u32 at) { return vbe_u16(b, at) | u32(vbe_u16(b, at + 2)) << 16; }

// Field offsets of the VBE blocks.
constexpr u32 vbe_version = 4, vbe_capabilities = 10, vbe_mode_list = 14, vbe_total_memory = 18;
constexpr u32 mode_attributes = 0, bytes_per_line = 16, x_resolution = 18, y_resolution = 20, planes = 24,
              bits_per_pixel = 25, memory_model = 27, image_pages = 29, red_mask_size = 31, phys_base = 40;

// Bits 0 and 2 set and bit 4 clear: supported, with BIOS text output, and not a graphics mode. For
// example 0x0F & 0x15 = 0x05 passes, while 0x1F gives 0x15 and fails.
bool text_attributes(u16 a) { return (a & 0x15) == 0x05; }
// Bits 0, 3, 4 and 7 must all be set: supported, colour, graphics and linear framebuffer.
bool graphics_attributes(u16 a) { return (a & 0x99) == 0x99; }

// Appends an entry to the list that starts at the aligned heap top; false
// when the heap cannot take another.
bool heap_room_for_entry() { return static_cast<s32>(rm_heap_limit - rm_heap_top) > 7; }
// Does not check for space itself; the callers ask heap_room_for_entry first. A driver indexes its
// list as an array, so nothing else may take heap between heap_list_start and the last append.
void heap_append(const video_mode_entry& e) {
  rm_heap_top = (rm_heap_top + 1) & ~1u;
  memcpy(rm_segment_pointer(rm_heap_top), &e, sizeof e);
  rm_heap_top += sizeof e;
}
// Aligns the heap top and returns it without reserving anything, so a probe that finds no modes
// uses no heap beyond the alignment byte.
video_mode_entry* heap_list_start() {
  rm_heap_top = (rm_heap_top + 1) & ~1u;
  return static_cast<video_mode_entry*>(rm_segment_pointer(rm_heap_top));
}

void text_cursor_capture() {
  const rm_register_block out = video_call(0x0300);
  display_block& d = rm_boot_page.display;
  d.cursor_column = reg_low(out.edx);
  d.cursor_row = reg_high(out.edx);
  const u8 ch = reg_high(out.ecx), cl = reg_low(out.ecx);
  // Either bit 5 of the start line or an end line above the start line hides the cursor. With
  // 0x0607 the start is 6 and the end 7, so it counts as visible.
  if ((ch & 0x20) || (cl & 0x1F) < (ch & 0x1F)) d.cursor_flags |= 1;  // cursor hidden
}

// ---------------------------------------------------------------------------
// VGA driver.
void vga_font_8x8_load() {
  video_call(0x1112, 0x00);
  video_call(0x1200, 0x20);
  // Cursor emulation goes off first so that the BIOS takes the shape set next as literal scan
  // lines, 6 and 7 of the 8-line cell.
  video_call(0x1201, 0x34);
  video_call(0x0100, 0, 0x0607);
}

void vga_font_8x14_load() {
  video_call(0x1111, 0x00);
  video_call(0x1201, 0x34);
  video_call(0x0100, 0, 0x0B0C);
}

void vga_timing_480() {
  // Register 0x11 comes first because its bit 7 write-protects CRTC registers 0 to 7; writing 0x0C
  // clears that bit, and without it the writes to 6 and 7 would be lost.
  const u16 p = vga_crtc_port();
  const u8 regs[][2] = {{0x11, 0x0C}, {0x06, 0x0B}, {0x07, 0x3E}, {0x10, 0xEA},
                        {0x12, 0xDF}, {0x15, 0xE7}, {0x16, 0x04}};
  for (const auto& r : regs) vga_reg_write(r[1], p, r[0]);
  // The miscellaneous output register is read at 0x3CC but written at 0x3C2. Bit 0 is kept, so the
  // CRTC stays at the port the earlier writes used.
  rm_port_hooks.out8(static_cast<u8>((rm_port_hooks.in8(0x3CC) & 0x0D) | 0xE2), 0x3C2);
}

void vga_display_end_set(u32 lines) {
  const u16 p = vga_crtc_port();
  // The overflow value 0x3E carries bit 8 of the display end as 1 and bit 9 as 0, so this works
  // for 257 to 512 lines. For 480 the end is 479 = 0x1DF and the low byte 0xDF; for 476 it is
  // 0x1DB and 0xDB.
  vga_reg_write(0x3E, p, 0x07);
  vga_reg_write(static_cast<u8>((lines - 1) & 0xFF), p, 0x12);
}

// ---------------------------------------------------------------------------
// Keyboard and clock.
int kbd_key_pending() {
  rm_register_block out;
  rm_bios(0x16, 0x0100, 0, 0, 0, &out);
  // The BIOS sets the zero flag when no key is waiting. This call leaves the key in the buffer;
  // kbd_read_key removes it.
  return (out.eflags & eflags_zero) ? 0 : 1;
}

int kbd_read_key() {
  rm_register_block out;
  rm_bios(0x16, 0x0000, 0, 0, 0, &out);
  return reg_low(out.eax);
}

void kbd_discard_pending() {
  while (kbd_key_pending()) kbd_read_key();
}

u8 rtc_seconds_read() {
  rm_register_block out;
  rm_bios(0x1A, 0x0200, 0, 0, 0, &out);
  // The seconds arrive in DH as BCD. That does no harm, since the caller just checks whether the
  // value has changed.
  return reg_high(out.edx);
}

int kbd_read_key_timed() {
  // Counts 30 changes of the clock's seconds rather than measuring time, so the first, partial
  // second counts as a whole one. A timeout returns 0, as does a key without an ASCII code.
  u8 t = rtc_seconds_read();
  int budget = 30;
  for (;;) {
    if (kbd_key_pending()) return kbd_read_key();
    const u8 now = rtc_seconds_read();
    if (now != t) {
      if (--budget == 0) return 0;
      t = now;
    }
  }
}

// ---------------------------------------------------------------------------
// Screen save and restore around a mode change.
void screen_save() {
  video_state& v = rm_video;
  const display_block& d = rm_boot_page.display;
  v.saved_columns = d.text_columns;
  v.saved_rows = d.text_rows;
  v.saved_cursor_column = d.cursor_column;
  v.saved_cursor_row = d.cursor_row;
  const u32 bytes = v.saved_columns * v.saved_rows * 2;
  // Asks for 512 bytes beyond the copy so that the probes still have room for their mode lists:
  // 80x25 takes 4000 bytes and needs 4512 free. The signed comparison also refuses when the heap
  // top is already past the limit. Returning here leaves saved_offset at 0, and video_mode_select
  // then skips the restore.
  if (static_cast<s32>(rm_heap_limit - rm_heap_top) < static_cast<s32>(bytes + 512)) return;
  const u32 at = (rm_heap_top + 1) & ~1u;
  rm_heap_top = at + bytes;
  v.saved_offset = at;
  far_segment_read(rm_segment_pointer(at), v.text_segment, 0, static_cast<u16>(bytes));
}

void screen_restore() {
  const video_state& v = rm_video;
  const display_block& d = rm_boot_page.display;
  const u32 newcols = d.text_columns, newrows = d.text_rows;
  const u32 oldcols = v.saved_columns, oldrows = v.saved_rows;
  const u16 blank = blank_cell;
  u32 dest = 0;
  // Fits the old screen into the new size: surplus columns and rows are dropped and new cells are
  // blanked. Going from 80x25 to 80x50, rows 0 to 24 are copied and 25 to 49 blanked. The source
  // advances by the old row width and the destination by the new one. The new size must already
  // have been taken by text_mode_capture.
  for (u32 row = 0; row < newrows; ++row) {
    u32 col = 0;
    if (row < oldrows) {
      const u32 keep = oldcols < newcols ? oldcols : newcols;
      far_segment_write(v.text_segment, static_cast<u16>(dest), rm_segment_pointer(v.saved_offset + row * oldcols * 2),
                        static_cast<u16>(keep * 2));
      dest += keep * 2;
      col = keep;
    }
    for (; col < newcols; ++col, dest += 2) far_segment_write(v.text_segment, static_cast<u16>(dest), &blank, 2);
  }
  // The cursor is clamped into the new screen, so a cursor in row 49 ends up in row 24 of a 25-row
  // mode. The capture afterwards makes the boot page agree with the position just set.
  u32 column = v.saved_cursor_column, row = v.saved_cursor_row;
  if (newcols != 0 && column >= newcols) column = newcols - 1;
  if (newrows != 0 && row >= newrows) row = newrows - 1;
  video_call(0x0200, 0, 0, row * 256 + column);
  text_cursor_capture();
}

// ---------------------------------------------------------------------------
// The menu.
char next_key_character(char c) {
  if (c >= '0' && c <= '8') return static_cast<char>(c + 1);
  if (c == '9') return 'a';
  if (c >= 'a' && c <= 'y') return static_cast<char>(c + 1);
  return ' ';
}

void menu_show() {
  u32 total = 0;
  for (const video_driver& d : video_drivers) total += d.count;
  const u32 columns = total > 19 ? 3 : 1;
  for (u32 i = 0; i < columns; ++i) rm_put_string(msg_menu_header);
  rm_put_char('\n');
  char key = '0';
  u32 in_row = 0;
  for (const video_driver& d : video_drivers) {
    for (u32 i = 0; i < d.count; ++i) {
      const video_mode_entry& e = d.modes[i];
      // video_mode_apply counts positions with this same test. If the two differed, a label would
      // select another entry than the one it stands beside.
      if (e.x == 0 || e.y == 0) continue;
      // An entry without an id is shown by its size, rows in the high byte: 80x25 gives 25*256+80
      // = 0x1950, which video_mode_apply also accepts.
      const u32 mode_id = e.id ? e.id : u32(e.y) * 256 + e.x;
      char rest[32];
      if (e.depth) sprintf(rest, "%dx%d", e.y, e.depth);
      else sprintf(rest, "%d", e.y);
      printf(msg_menu_line, key, mode_id, e.x, rest, d.name);
      if (++in_row == columns) {
        rm_put_char('\n');
        in_row = 0;
      }
      key = next_key_character(key);
    }
  }
  if (in_row) rm_put_char('\n');
  rm_put_string(msg_enter_mode);
}

bool mode_character(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The typed mode: -1 when nothing was typed, else the folded value.
s32 menu_read_mode() {
  char typed[4];
  u32 n = 0;
  for (;;) {
    const int c = kbd_read_key();
    if (c == '\r') {
      rm_put_char('\n');
      break;
    }
    if (c == '\b') {
      if (n) {
        --n;
        rm_put_string("\b \b");
      }
    } else if (mode_character(c) && n < 4) {
      typed[n++] = static_cast<char>(c);
      rm_put_char(c);
    }
  }
  if (n == 0) return -1;
  u32 value = 0;
  for (u32 i = 0; i < n; ++i) {
    const char c = typed[i];
    const u32 d = (c >= '0' && c <= '9') ? u32(c - '0') : u32((c | 0x20) - 'a' + 10);
    // Letters past f keep their base-36 value and carry into the next digit. That lets a single
    // label such as "g" give 16, its menu position, while "f05" still reads as hexadecimal 0xF05.
    value = value * 16 + d;
  }
  return static_cast<s32>(value);
}

// The prompt and the menu until a mode is chosen.
u16 ask_for_mode() {
  rm_put_string(msg_prompt);
  kbd_discard_pending();
  for (;;) {
    // Each call starts a new 30-second wait, so a wrong key, answered with a beep, also restarts
    // the timeout.
    const int key = kbd_read_key_timed();
    if (key == 0 || key == ' ') return video_mode_keep;
    if (key == '\r') break;
    rm_put_char(0x07);
  }
  for (;;) {
    menu_show();
    const s32 value = menu_read_mode();
    if (value < 0) return video_mode_keep;
    if (static_cast<u32>(value) != scan_value) return static_cast<u16>(value);
    // Adds the modes of the scanning driver, then the loop shows the longer menu. A second "scan"
    // finds the probe already done and just redraws.
    video_drivers_probe(1);
  }
}

// Must run before any probe or apply. The id ranges let video_mode_apply hand an unlisted number
// to a driver, for example 0x0114 to the BIOS driver without a scan. The VGA driver gets no range
// here, so its modes are reached through its table, and its name is set by its probe.
void drivers_setup() {
  video_driver& vga = video_drivers[0];
  vga.apply = vga_driver_apply;
  vga.probe = vga_driver_probe;
  video_driver& vesa = video_drivers[1];
  vesa.name = name_vesa;
  vesa.apply = vbe_driver_apply;
  vesa.probe = vbe_driver_probe;
  vesa.first_id = 0x0200;
  vesa.id_count = 0x0200;
  video_driver& bios = video_drivers[2];
  bios.name = name_bios;
  bios.apply = bios_driver_apply;
  bios.probe = bios_driver_probe;
  bios.needs_scan = 1;
  bios.first_id = 0x0100;
  bios.id_count = 0x0080;
}

}  // namespace

// ---------------------------------------------------------------------------
u16 vga_crtc_port() { return (rm_port_hooks.in8(0x3CC) & 1) ? 0x3D4 : 0x3B4; }
// One 16-bit write puts the index at the port and the value at port + 1: value 0x3E for index 7
// goes out as 0x3E07.
void vga_reg_write(u8 value, u16 port, u8 index) { rm_port_hooks.out16(static_cast<u16>(value * 256 + index), port); }
u8 vga_reg_read(u16 port, u8 index) {
  rm_port_hooks.out8(index, port);
  return rm_port_hooks.in8(static_cast<u16>(port + 1));
}

u32 vga_driver_probe() {
  video_driver& vga = video_drivers[0];
  rm_register_block out = video_call(0x1200, 0x10);
  rm_boot_page.display.ega_info = reg_word(out.ebx);
  // A BIOS without this EGA call leaves BL as it was passed, 0x10, which marks an older adapter.
  if (reg_low(out.ebx) == 0x10) {
    rm_video.adapter = adapter_cga;
    vga.name = name_cga;
    vga.modes = cga_modes;
    return 1;
  }
  out = video_call(0x1A00);
  if (reg_low(out.eax) == 0x1A) {
    rm_video.adapter = adapter_vga;
    rm_boot_page.display.display_type = display_vga_text;
    vga.name = name_vga;
    vga.modes = vga_modes;
    return sizeof vga_modes / sizeof vga_modes[0];
  }
  rm_video.adapter = adapter_ega;
  vga.name = name_ega;
  vga.modes = ega_modes;
  return sizeof ega_modes / sizeof ega_modes[0];
}

int vga_driver_apply(const video_mode_entry* e) {
  const rm_register_block out = video_call(0x0F00);
  // Setting a base mode first gives each case below a known font and line count to start from;
  // mode 7 is kept for monochrome displays.
  video_call(reg_low(out.eax) == 7 ? 0x0007 : 0x0003);
  rm_video.mode_changed = 1;
  rm_video.forced_columns = e->x;
  rm_video.forced_rows = e->y;
  switch (e->id) {
    case 0x0F01:
      vga_font_8x8_load();
      break;
    case 0x0F02:
      // The choice of 350 scan lines takes effect at the next mode set, hence the second mode 3
      // call. The 8-line font then gives 350/8 = 43 rows.
      video_call(0x1201, 0x30);
      video_call(0x0003);
      vga_font_8x8_load();
      break;
    case 0x0F03:
      vga_font_8x14_load();
      break;
    case 0x0F05:
      vga_timing_480();
      // 480 lines with the 16-line font left by the mode set give 30 rows. The cases below use
      // 34*14 = 476 and 60*8 = 480.
      vga_display_end_set(480);
      break;
    case 0x0F06:
      vga_timing_480();
      vga_font_8x14_load();
      vga_display_end_set(476);
      break;
    case 0x0F07:
      vga_timing_480();
      vga_font_8x8_load();
      vga_display_end_set(480);
      break;
    default:
      break;
  }
  return 0;
}

u32 vbe_driver_probe() {
  video_driver& vesa = video_drivers[1];
  vesa.modes = heap_list_start();
  u32 count = 0;
  memset(&vbe_controller_info, 0, sizeof vbe_controller_info);
  const u16 segment = rm_setup_segment();
  rm_register_block out = vbe_call(0x4F00, 0, 0, segment, rm_offset_of(&vbe_controller_info));
  if (reg_word(out.eax) != vbe_ok || memcmp4(vbe_controller_info.bytes, "VESA") ||
      vbe_u16(vbe_controller_info, vbe_version) <= 0x0101)
    return 0;
  const u16 list_offset = vbe_u16(vbe_controller_info, vbe_mode_list);
  const u16 list_segment = vbe_u16(vbe_controller_info, vbe_mode_list + 2);
  for (u16 at = list_offset;; at = static_cast<u16>(at + 2)) {
    // The list lies wherever the BIOS keeps it, so it is read through its far pointer up to the
    // 0xFFFF terminator.
    const u16 mode = rm_far_read16(list_segment, at);
    if (mode == 0xFFFF) break;
    if (!heap_room_for_entry()) break;
    // Larger numbers would not fit the driver's id range of 0x0200 to 0x03FF. Mode 0x118 is listed
    // as 0x318, and vbe_driver_apply subtracts the 0x200 again.
    if (mode > 0x1FF) continue;
    memset(&vbe_mode_info, 0, sizeof vbe_mode_info);
    out = vbe_call(0x4F01, 0, mode, segment, rm_offset_of(&vbe_mode_info));
    if (reg_word(out.eax) != vbe_ok) continue;
    const u16 attributes = vbe_u16(vbe_mode_info, mode_attributes);
    const u16 x = vbe_u16(vbe_mode_info, x_resolution), y = vbe_u16(vbe_mode_info, y_resolution);
    if (text_attributes(attributes)) {
      heap_append({static_cast<u16>(mode + 0x200), x, y, 0});
    } else if (graphics_attributes(attributes) && (vbe_mode_info.bytes[memory_model] & ~2) == 4 &&
               vbe_mode_info.bytes[planes] == 1) {
      heap_append({static_cast<u16>(mode + 0x200), x, y, vbe_mode_info.bytes[bits_per_pixel]});
    } else {
      continue;
    }
    ++count;
  }
  return count;
}

int vbe_driver_apply(const video_mode_entry* e) {
  u32 mode = static_cast<u16>(e->id - 0x200);
  const u16 segment = rm_setup_segment();
  memset(&vbe_mode_info, 0, sizeof vbe_mode_info);
  rm_register_block out = vbe_call(0x4F01, 0, mode, segment, rm_offset_of(&vbe_mode_info));
  if (reg_word(out.eax) != vbe_ok) return -1;
  const u16 attributes = vbe_u16(vbe_mode_info, mode_attributes);
  u32 graphics;
  if (text_attributes(attributes)) {
    graphics = 0;
  } else if (graphics_attributes(attributes)) {
    graphics = 1;
    mode |= 0x4000;  // linear framebuffer
  } else {
    return -1;
  }
  out = vbe_call(0x4F02, mode, 0, segment, 0);
  if (reg_word(out.eax) != vbe_ok) return -1;
  rm_video.graphics_active = graphics;
  if (!graphics) {
    // A mode reached by number without a list entry has sizes of 0 here, so text_mode_capture
    // falls back to the BIOS data area.
    rm_video.forced_columns = e->x;
    rm_video.forced_rows = e->y;
    rm_video.mode_changed = 1;
    return 0;
  }
  display_block& d = rm_boot_page.display;
  d.display_type = display_vesa_lfb;
  d.vbe_mode_attributes = attributes;
  d.fb_line_bytes = vbe_u16(vbe_mode_info, bytes_per_line);
  d.fb_width = vbe_u16(vbe_mode_info, x_resolution);
  d.fb_height = vbe_u16(vbe_mode_info, y_resolution);
  d.fb_depth = vbe_mode_info.bytes[bits_per_pixel];
  d.fb_pages = vbe_mode_info.bytes[image_pages];
  d.fb_base_low = vbe_u32(vbe_mode_info, phys_base);
  // Copies the size and position bytes of red, green, blue and reserved in one go, which relies on
  // the eight fields of the display block lying in the same order.
  memcpy(&d.red_mask_size, &vbe_mode_info.bytes[red_mask_size], 8);
  // Total video memory in units of 64 KiB, from the controller block rather than the mode block.
  d.fb_size = vbe_u16(vbe_controller_info, vbe_total_memory);
  if (d.fb_depth <= 8) {
    // Palette modes: the DAC width stands for every channel.
    u8 width = 6;
    // Capability bit 0 says the DAC can be switched to 8 bits. The call returns the width actually
    // in effect; when it fails, 6 stands.
    if (vbe_controller_info.bytes[vbe_capabilities] & 1) {
      out = vbe_call(0x4F08, 0x0800, 0, segment, 0);
      if (reg_word(out.eax) == vbe_ok) width = reg_high(out.ebx);
    }
    d.red_mask_size = d.green_mask_size = d.blue_mask_size = d.rsvd_mask_size = width;
    d.red_field_position = d.green_field_position = d.blue_field_position = d.rsvd_field_position = 0;
  }
  out = vbe_call(0x4F0A, 0, 0, segment, 0);
  if (reg_word(out.eax) == vbe_ok) {
    d.vbe_pm_segment = out.es;
    d.vbe_pm_offset = reg_word(out.edi);
  }
  return 0;
}

int bios_mode_try(u8 mode) {
  // Success is judged by reading the mode back, not by the call. A mode other than both the
  // requested and the recorded text mode is undone by setting the recorded one again. mode_changed
  // is raised even on failure, because the attempt may have wiped the screen.
  video_call(mode);  // AH=00h: set mode
  const rm_register_block out = video_call(0x0F00);
  rm_video.mode_changed = 1;
  const u8 now = reg_low(out.eax) & 0x7F;
  if (now == mode) return 0;
  if (now != rm_boot_page.display.text_mode_number) video_call(rm_boot_page.display.text_mode_number);
  return -1;
}

int bios_driver_apply(const video_mode_entry* e) { return bios_mode_try(static_cast<u8>(e->id)); }

u32 bios_driver_probe() {
  if (rm_video.adapter != adapter_ega && rm_video.adapter != adapter_vga) return 0;
  video_driver& bios = video_drivers[2];
  const u8 saved = rm_boot_page.display.text_mode_number;
  const u16 p = vga_crtc_port();
  bios.modes = heap_list_start();
  u32 count = 0;
  for (u16 id = 0x114; id <= 0x17F; ++id) {
    if (!heap_room_for_entry()) break;
    // Skips ids already offered, so a mode does not appear twice in the menu.
    if (video_mode_listed(id)) continue;
    if (bios_mode_try(static_cast<u8>(id - 0x100)) != 0) continue;
    // A graphics mode shows in the attribute and graphics controllers, a
    // text mode with a cursor start of 0 in the CRTC.
    if ((vga_reg_read(0x3C0, 0x10) & 1) || (vga_reg_read(0x3CE, 6) & 1) || vga_reg_read(p, 0x0F) != 0) continue;
    heap_append({id, rm_far_read16(bda_segment, bda_columns),
                 static_cast<u16>(rm_far_read8(bda_segment, bda_rows_minus_one) + 1u), 0});
    ++count;
  }
  // The trials leave the display in whatever mode came last, so the original one is set again
  // before the menu is printed.
  bios_mode_try(saved);
  return count;
}

void vbe_edid_fetch() {
  // The fill stays in place when the VBE version is too old or the DDC query fails. The result of
  // the final read is not checked.
  memset(rm_boot_page.edid_block, 0x13, sizeof rm_boot_page.edid_block);
  if (vbe_u16(vbe_controller_info, vbe_version) < 0x0200) return;
  rm_register_block out = vbe_call(0x4F15, 0, 0, 0, 0);
  if (reg_word(out.eax) != vbe_ok) return;
  rm_register_block in;
  rm_regs_reset(&in);
  in.eax = 0x4F15;
  in.ebx = 1;
  in.ecx = 0;
  in.edx = 0;
  in.edi = rm_offset_of(rm_boot_page.edid_block);
  rm_bios_call(0x10, &in, nullptr);
}

void video_drivers_probe(u32 needs_scan) {
  if (rm_video.drivers_probed[needs_scan]) return;
  // Marked before probing, so each group is probed once and its lists are not built on the heap
  // again. The argument is also the array index: 0 for the ordinary drivers, 1 for the scanning
  // one.
  rm_video.drivers_probed[needs_scan] = 1;
  for (video_driver& d : video_drivers)
    if (d.needs_scan == needs_scan) d.count = d.probe ? d.probe() : 0;
}

int video_mode_listed(u16 id) {
  for (const video_driver& d : video_drivers)
    for (u32 i = 0; i < d.count; ++i)
      if (d.modes[i].id == id) return 1;
  return 0;
}

void text_mode_capture() {
  video_state& v = rm_video;
  text_cursor_capture();
  const rm_register_block out = video_call(0x0F00);
  display_block& d = rm_boot_page.display;
  d.text_mode_number = reg_low(out.eax) & 0x7F;
  d.text_page = reg_high(out.ebx);
  v.text_segment = d.text_mode_number == text_mode_monochrome ? 0xB000 : 0xB800;
  d.font_height = rm_far_read16(bda_segment, bda_char_height);
  // Forced sizes win because modes built by writing CRTC registers, such as the 480-line ones, are
  // unknown to the BIOS, whose data area would still give the old row count.
  const u32 columns = v.forced_columns ? v.forced_columns : rm_far_read16(bda_segment, bda_columns);
  u32 rows = v.forced_rows;
  if (rows == 0)
    rows = (v.adapter == adapter_ega || v.adapter == adapter_vga) ? rm_far_read8(bda_segment, bda_rows_minus_one) + 1u
                                                                   : 25u;
  d.text_columns = static_cast<u8>(columns);
  d.text_rows = static_cast<u8>(rows);
}

int video_mode_apply(u16 mode) {
  if (mode == video_mode_keep) return 0;
  if (mode == video_mode_normal) mode = 0x0F00;
  else if (mode == video_mode_extended) mode = 0x0F01;
  const u16 key = mode & 0x7FFF;
  const video_driver* driver = nullptr;
  const video_mode_entry* chosen = nullptr;
  u32 n = 0;
  for (const video_driver& d : video_drivers) {
    for (u32 i = 0; i < d.count && !chosen; ++i) {
      const video_mode_entry& e = d.modes[i];
      const bool listed = e.x != 0 && e.y != 0;
      // One mode can be named by menu position, id or size: on VGA, 1, 0x0F01 and 0x3250
      // (50*256+80) all choose 80x50. The first match in driver order wins.
      if ((listed && n == key) || e.id == key || u32(e.y) * 256 + e.x == key) {
        chosen = &e;
        driver = &d;
      } else if (listed) {
        ++n;
      }
    }
    if (chosen) break;
  }
  // Stands in for a list entry when the number just falls in a driver's range; the zero sizes mark
  // the geometry as unknown.
  video_mode_entry temporary{key, 0, 0, 0};
  if (!chosen) {
    for (const video_driver& d : video_drivers) {
      if (d.id_count && key >= d.first_id && key < d.first_id + d.id_count) {
        chosen = &temporary;
        driver = &d;
        break;
      }
    }
    if (!chosen) return -1;
  }
  if (int r = driver->apply(chosen)) return r;
  if (mode & 0x8000) {
    // Recompute the vertical display end from the row count.
    const u32 h = rm_far_read8(bda_segment, bda_char_height);
    const u32 rows = rm_video.forced_rows ? rm_video.forced_rows : rm_far_read8(bda_segment, bda_rows_minus_one) + 1u;
    // For 50 rows of 8 lines the end is 399 = 0x18F: 0x8F goes to register 0x12, bit 8 to bit 1 of
    // the overflow register and bit 9, here 0, to bit 6. Mask 0xBD clears those two bits first.
    const u32 end = rows * h - 1;
    const u16 p = vga_crtc_port();
    // Clears the write protection of CRTC registers 0 to 7, without which the overflow write below
    // would be ignored.
    vga_reg_write(vga_reg_read(p, 0x11) & 0x7F, p, 0x11);
    vga_reg_write(static_cast<u8>(end & 0xFF), p, 0x12);
    const u8 overflow = static_cast<u8>((vga_reg_read(p, 0x07) & 0xBD) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40));
    vga_reg_write(overflow, p, 0x07);
  }
  return 0;
}

void video_mode_select() {
  drivers_setup();
  u16 mode = rm_boot_page.header.requested_video_mode;
  rm_heap_top = rm_setup_end;
  if (!rm_video.graphics_active) text_mode_capture();
  // Must follow the capture, which supplies the size and segment, and come before the probes and
  // the mode change, which can wipe the screen and also use the heap.
  screen_save();
  video_drivers_probe(0);
  bool ask = mode == video_mode_ask;
  for (;;) {
    if (ask) mode = ask_for_mode();
    // A mode that fails leads to the menu, and the loop goes on until one succeeds. Keeping the
    // current mode returns 0, so a space or the timeout ends it.
    if (video_mode_apply(mode) == 0) break;
    printf(msg_undefined_mode, mode);
    ask = true;
  }
  rm_boot_page.header.requested_video_mode = mode;
  vbe_edid_fetch();
  // The geometry is taken again because the mode may have changed, and screen_restore works from
  // it. In graphics mode both steps are skipped, since the display block then describes the
  // framebuffer.
  if (!rm_video.graphics_active) text_mode_capture();
  if (rm_video.mode_changed && !rm_video.graphics_active && rm_video.saved_offset) screen_restore();
}

}  // namespace boot
