// The display step against a scripted video BIOS: adapter classes, mode
// resolution, the VESA list and framebuffer, the menu and its input, the
// screen save and restore.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "image/setup/video.h"
#include "tests/unit/setup/bios_standin.h"

namespace boot::test {
namespace {

struct vbe_mode {
  u16 number;
  u16 attributes;
  u16 x, y;
  u8 planes, bpp, memory_model;
};

// A PC with a VGA (or EGA/CGA) adapter, a VBE BIOS, a keyboard and a clock.
class video_bios {
 public:
  explicit video_bios(machine_standin& m) : m_(m) {
    set_geometry(80, 25, 16);
    // The handler captures this, so the object must stay in place for as long as the machine may
    // raise an interrupt.
    m_.bios = [this](u8 n, const rm_register_block& in, rm_register_block& out) { answer(n, in, out); };
  }
  u32 adapter = adapter_vga;
  u8 mode = 3;
  // 0 stands for a BIOS without VBE: function 4F00h then returns without its 004Fh success code.
  u16 vbe_version = 0x0300;
  bool dac_switchable = false;
  std::vector<vbe_mode> vbe_modes;
  // Each entry becomes the whole of EAX on a key read, so a plain character arrives with scan code
  // 0.
  std::deque<int> keys;
  u8 seconds = 0;
  std::vector<u16> vbe_set;  // modes set through 4F02h
  bool typing = false;
  std::vector<u8> bios_text_modes = {3, 7};  // modes AH=00h accepts
  std::vector<u8> modes_set;

  void set_geometry(u16 columns, u8 rows, u8 height) {
    m_.low_memory[0x44A] = u8(columns);
    m_.low_memory[0x44B] = u8(columns >> 8);
    // The BIOS data area holds the last row's number, not the count: 25 rows are stored as 24.
    m_.low_memory[0x484] = u8(rows - 1);
    m_.low_memory[0x485] = height;
  }

 private:
  void answer(u8 n, const rm_register_block& in, rm_register_block& out) {
    const u16 ax = reg_word(in.eax);
    if (n == 0x16) {
      // Keys are typed once the prompt waits on the clock, not before.
      const bool waiting = typing && !keys.empty();
      // A set zero flag means that no key is waiting. This call leaves the key queued; function
      // 00h below removes it.
      if (reg_high(ax) == 0x01) out.eflags = waiting ? (out.eflags & ~eflags_zero) : (out.eflags | eflags_zero);
      if (reg_high(ax) == 0x00 && !keys.empty()) {
        out.eax = u32(keys.front());
        keys.pop_front();
      }
      return;
    }
    if (n == 0x1A) {
      typing = true;
      // The seconds go into DH. Because they advance on each read, a loop that waits for the clock
      // to change ends quickly.
      out.edx = u32(seconds++) << 8;  // every read sees the next second
      return;
    }
    if (n != 0x10) return;
    if (reg_high(ax) == 0x0F) out.eax = mode, out.ebx = 0;
    else if (reg_high(ax) == 0x00) {
      modes_set.push_back(reg_low(ax));
      // A mode missing from the list is still recorded in modes_set, but the current mode and
      // geometry stay as they were, and that is the sole sign of refusal.
      for (u8 accepted : bios_text_modes)
        if (accepted == reg_low(ax)) {
          mode = reg_low(ax);
          // Any accepted mode other than 3 reports 132x43, which is the size the scan test expects
          // for mode 0x20.
          set_geometry(mode == 3 ? 80 : 132, mode == 3 ? 25 : 43, 16);
        }
    } else if (reg_high(ax) == 0x03) {
      // Puts the cursor at row 7, column 0, with the row in DH; cursor_row is checked against it.
      out.edx = 7 << 8 | 0, out.ecx = 0x0607;
    } else if (ax == 0x1200 && reg_low(in.ebx) == 0x10) {
      // A CGA leaves EBX untouched, so the caller finds its own 0x10 still in BL and knows that
      // there is no EGA BIOS.
      if (adapter != adapter_cga) out.ebx = 0x0003;
    } else if (ax == 0x1A00) {
      // 1Ah in AL identifies a VGA. An EGA answers the call above but not this one.
      if (adapter == adapter_vga) out.eax = 0x1A;
    } else if (ax == 0x1112) {
      // The 8-line font yields 400 / 8 = 50 rows on a VGA and 350 / 8 = 43 on an EGA.
      set_geometry(80, adapter == adapter_vga ? 50 : 43, 8);
    } else if (ax == 0x1111) {
      set_geometry(80, 28, 14);
    } else if (ax == 0x4F00) {
      if (!vbe_version) return;
      u8* b = m_.resolve(static_cast<u16>(in.edi));
      std::memcpy(b, "VESA", 4);
      std::memcpy(b + 4, &vbe_version, 2);
      b[10] = dac_switchable ? 1 : 0;
      // The far pointer C000:0100 is linear address 0xC0100, where the list is written below; the
      // two must agree.
      const u16 list_offset = 0x100, list_segment = 0xC000;
      std::memcpy(b + 14, &list_offset, 2);
      std::memcpy(b + 16, &list_segment, 2);
      // Counted in 64 KiB units, so 0x100 is 16 MiB. The framebuffer test expects the same number
      // in fb_size.
      const u16 memory = 0x100;
      std::memcpy(b + 18, &memory, 2);
      u32 at = 0xC0100;
      for (const auto& v : vbe_modes) {
        m_.low_memory[at++] = u8(v.number);
        m_.low_memory[at++] = u8(v.number >> 8);
      }
      // The word 0xFFFF ends the mode list.
      m_.low_memory[at++] = 0xFF;
      m_.low_memory[at++] = 0xFF;
      out.eax = 0x004F;
    } else if (ax == 0x4F01) {
      for (const auto& v : vbe_modes) {
        if (v.number != reg_word(in.ecx)) continue;
        u8* b = m_.resolve(static_cast<u16>(in.edi));
        std::memcpy(b, &v.attributes, 2);
        // Bits per pixel are rounded up to whole bytes: 1024 pixels at 24 bits give 1024 * 3 =
        // 3072 bytes a line.
        const u16 line = static_cast<u16>(v.x * ((v.bpp + 7) / 8));
        std::memcpy(b + 16, &line, 2);
        std::memcpy(b + 18, &v.x, 2);
        std::memcpy(b + 20, &v.y, 2);
        b[24] = v.planes;
        b[25] = v.bpp;
        b[27] = v.memory_model;
        b[29] = 2;
        // Pairs of size and position: red 8 bits at 16, green 8 at 8, blue 8 at 0, reserved none.
        // Palette modes report them too, so the tested code has to replace them there.
        const u8 masks[8] = {8, 16, 8, 8, 8, 0, 0, 0};
        std::memcpy(b + 31, masks, 8);
        const u32 base = 0xFD000000;
        std::memcpy(b + 40, &base, 4);
        out.eax = 0x004F;
      }
    } else if (ax == 0x4F02) {
      vbe_set.push_back(reg_word(in.ebx));
      out.eax = 0x004F;
    } else if (ax == 0x4F15) {
      // Reports success for both the DDC check and the EDID read, but writes no EDID bytes.
      out.eax = 0x004F;
    } else if (ax == 0x4F08) {
      // BH returns the new DAC width of 8 bits. A fixed DAC leaves the call unanswered, and the
      // palette test then expects 6.
      if (dac_switchable) out.eax = 0x004F, out.ebx = 0x0800;
    }
  }
  machine_standin& m_;
};

class SetupVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_setup_state(m);
    // The heap starts out empty, with 0xE000 - 0x5A00 = 0x8600 bytes of room.
    rm_setup_end = rm_heap_top = 0x5A00;
    rm_heap_limit = 0xE000;
    rm_boot_page.header.requested_video_mode = 0xFFFF;
  }
  std::string text_row(u32 row, u32 columns = 80) const {
    std::string s;
    // Each cell is a character byte followed by an attribute byte, so the offset is doubled and
    // attributes are skipped. Row 1 of 80 columns starts at 0xB80A0.
    for (u32 c = 0; c < columns; ++c) s += static_cast<char>(m.low_memory[0xB8000 + (row * columns + c) * 2]);
    return s;
  }
  // Must be declared before bios, whose constructor already writes to this machine's memory.
  machine_standin m;
  video_bios bios{m};
};

TEST_F(SetupVideo, AdapterClassesNameTheirModes) {
  struct {
    u32 adapter;
    const char* name;
    u32 count;
    u8 display_type;
  } cases[] = {{adapter_vga, "VGA", 7, 1}, {adapter_ega, "EGA", 2, 0}, {adapter_cga, "CGA/MDA/HGC", 1, 0}};
  for (const auto& c : cases) {
    // Each pass starts afresh; the request and heap marks are set after the reset, as in SetUp.
    reset_setup_state(m);
    bios.adapter = c.adapter;
    bios.vbe_version = 0;
    rm_boot_page.header.requested_video_mode = 0xFFFF;
    rm_setup_end = rm_heap_top = 0x5A00;
    rm_heap_limit = 0xE000;
    video_mode_select();
    EXPECT_STREQ(video_drivers[0].name, c.name);
    EXPECT_EQ(video_drivers[0].count, c.count) << c.name;
    EXPECT_EQ(rm_boot_page.display.display_type, c.display_type) << c.name;
    EXPECT_EQ(rm_video.adapter, c.adapter);
  }
}

TEST_F(SetupVideo, NormalRequestKeepsItsWordAndTheScreen) {
  const char hello[] = "hello from the BIOS";
  for (size_t i = 0; i < sizeof hello - 1; ++i) {
    m.low_memory[0xB8000 + 80 * 2 * 3 + i * 2] = static_cast<u8>(hello[i]);
    m.low_memory[0xB8000 + 80 * 2 * 3 + i * 2 + 1] = 0x07;
  }
  bios.mode = 3;
  video_mode_select();
  EXPECT_EQ(rm_boot_page.header.requested_video_mode, 0xFFFF);
  EXPECT_EQ(m.count_calls(0x10, 0x0003), 1u) << "the VGA driver sets mode 3";
  EXPECT_EQ(rm_boot_page.display.text_columns, 80);
  EXPECT_EQ(rm_boot_page.display.text_rows, 25);
  EXPECT_EQ(rm_boot_page.display.text_mode_number, 3);
  EXPECT_EQ(rm_boot_page.display.cursor_row, 7);
  EXPECT_EQ(text_row(3).substr(0, sizeof hello - 1), hello) << "the saved screen is put back";
  for (u8 b : rm_boot_page.edid_block) EXPECT_EQ(b, 0x13) << "no EDID without DDC";
}

TEST_F(SetupVideo, ExtendedRequestLoadsTheSmallFont) {
  rm_boot_page.header.requested_video_mode = 0xFFFE;
  video_mode_select();
  EXPECT_EQ(m.count_calls(0x10, 0x1112), 1u);
  EXPECT_EQ(rm_boot_page.display.text_rows, 50);
  EXPECT_EQ(rm_boot_page.header.requested_video_mode, 0xFFFE);
}

TEST_F(SetupVideo, ModesByPositionIdAndGeometry) {
  bios.vbe_version = 0;
  // A request can be a menu position (1, 6), a mode ID (0x0F02) or a geometry with rows in the
  // high byte and columns in the low one: 0x3250 is 50 rows by 80 columns.
  struct {
    u16 request;
    u32 rows;
  } cases[] = {{1, 50}, {0x0F02, 43}, {0x3250, 50}, {6, 60}, {0x1C50, 28}};
  for (const auto& c : cases) {
    reset_setup_state(m);
    rm_setup_end = rm_heap_top = 0x5A00;
    rm_heap_limit = 0xE000;
    rm_boot_page.header.requested_video_mode = c.request;
    video_mode_select();
    EXPECT_EQ(rm_video.forced_rows, c.rows) << std::hex << c.request;
    EXPECT_EQ(rm_boot_page.header.requested_video_mode, c.request);
  }
}

TEST_F(SetupVideo, VesaListKeepsTextAndLinearDirectModes) {
  bios.vbe_modes = {
      {0x108, 0x0F, 80, 60, 1, 4, 0},           // text
      {0x118, 0x9B, 1024, 768, 1, 24, 6},       // direct colour, linear
      {0x102, 0x9B, 800, 600, 4, 4, 3},         // planar 16 colours
      {0x205, 0x9B, 1024, 768, 1, 8, 4},        // number above 0x1FF
  };
  rm_boot_page.header.requested_video_mode = 0x0F04;
  video_mode_select();
  ASSERT_EQ(video_drivers[1].count, 2u);
  const video_mode_entry* e = video_drivers[1].modes;
  // VESA entries get the BIOS number plus 0x200, so 0x108 becomes 0x308.
  EXPECT_EQ(e[0].id, 0x308);
  EXPECT_EQ(e[0].x, 80);
  EXPECT_EQ(e[0].y, 60);
  // Depth 0 marks a text mode, although the BIOS reported 4 bits per pixel.
  EXPECT_EQ(e[0].depth, 0);
  EXPECT_EQ(e[1].id, 0x318);
  EXPECT_EQ(e[1].depth, 24);
  EXPECT_EQ(m.count_calls(0x10, 0x0003), 0u) << "keep-current changes nothing";
}

TEST_F(SetupVideo, VesaGraphicsModeDescribesTheFramebuffer) {
  bios.vbe_modes = {{0x118, 0x9B, 1024, 768, 1, 24, 6}};
  rm_boot_page.header.requested_video_mode = 0x318;
  video_mode_select();
  ASSERT_EQ(bios.vbe_set.size(), 1u);
  // 0x318 loses its 0x200 offset and gains bit 14: 0x118 | 0x4000 = 0x4118.
  EXPECT_EQ(bios.vbe_set[0], 0x4118) << "with the linear-framebuffer bit";
  const display_block& d = rm_boot_page.display;
  EXPECT_EQ(d.display_type, 0x23);
  EXPECT_EQ(d.fb_width, 1024);
  EXPECT_EQ(d.fb_height, 768);
  EXPECT_EQ(d.fb_depth, 24);
  EXPECT_EQ(d.fb_line_bytes, 3072);
  EXPECT_EQ(d.fb_base_low, 0xFD000000u);
  EXPECT_EQ(d.fb_size, 0x100u);
  EXPECT_EQ(d.red_mask_size, 8);
  EXPECT_EQ(d.red_field_position, 16);
  EXPECT_EQ(rm_video.graphics_active, 1u);
  EXPECT_EQ(m.count_calls(0x10, 0x4F08), 0u) << "no DAC change above 8 bits";
  EXPECT_EQ(m.count_calls(0x10, 0x4F15), 2u) << "DDC check and EDID read";
}

TEST_F(SetupVideo, PaletteModeTakesTheDacWidth) {
  for (bool switchable : {true, false}) {
    reset_setup_state(m);
    rm_setup_end = rm_heap_top = 0x5A00;
    rm_heap_limit = 0xE000;
    bios.dac_switchable = switchable;
    bios.vbe_modes = {{0x105, 0x9B, 1024, 768, 1, 8, 4}};
    rm_boot_page.header.requested_video_mode = 0x305;
    video_mode_select();
    const display_block& d = rm_boot_page.display;
    EXPECT_EQ(d.red_mask_size, switchable ? 8 : 6);
    EXPECT_EQ(d.rsvd_mask_size, switchable ? 8 : 6);
    // The BIOS reported red at bit 16; a palette entry has no bit fields, so the position must
    // come out as 0.
    EXPECT_EQ(d.red_field_position, 0);
  }
}

TEST_F(SetupVideo, AskTimesOutToTheCurrentMode) {
  bios.vbe_version = 0;
  rm_boot_page.header.requested_video_mode = 0xFFFD;
  video_mode_select();
  // With no key queued the prompt runs out, and the request is replaced by 0x0F04, the ID for
  // keeping the current mode.
  EXPECT_EQ(rm_boot_page.header.requested_video_mode, 0x0F04);
  EXPECT_NE(m.screen.find("Press <ENTER> to see video modes available"), std::string::npos);
  EXPECT_EQ(m.count_calls(0x10, 0x0003), 0u);
}

TEST_F(SetupVideo, MenuListsModesAndTakesATypedOne) {
  bios.vbe_version = 0;
  // The 'x' is refused with a beep, Enter opens the menu, then "1" and Enter choose the 80x50
  // entry.
  bios.keys = {'x', '\r', '1', '\r'};
  rm_boot_page.header.requested_video_mode = 0xFFFD;
  video_mode_select();
  EXPECT_EQ(rm_boot_page.header.requested_video_mode, 1);
  EXPECT_EQ(rm_boot_page.display.text_rows, 50);
  EXPECT_NE(m.screen.find("\a"), std::string::npos) << "a wrong key at the prompt beeps";
  EXPECT_NE(m.screen.find("Mode: Resolution:  Type: \r\n0 F00   80x25      VGA   \r\n1 F01   80x50      VGA   \r\n"),
            std::string::npos)
      << m.screen;
  EXPECT_NE(m.screen.find("Enter a video mode or \"scan\" to scan for additional modes: 1\r\n"), std::string::npos);
}

TEST_F(SetupVideo, UndefinedModeAsksAgain) {
  bios.vbe_version = 0;
  bios.keys = {' '};
  rm_boot_page.header.requested_video_mode = 0x0E00;
  video_mode_select();
  EXPECT_NE(m.screen.find("Undefined video mode number: e00\r\n"), std::string::npos) << m.screen;
  EXPECT_EQ(rm_boot_page.header.requested_video_mode, 0x0F04);
}

TEST_F(SetupVideo, TypedBackspaceAndScan) {
  bios.vbe_version = 0;
  // Enter, "sx<BS>can" = scan (probes the BIOS driver), then Enter with
  // nothing typed keeps the mode.
  bios.keys = {'\r', 's', 'x', '\b', 'c', 'a', 'n', '\r', '\r'};
  rm_boot_page.header.requested_video_mode = 0xFFFD;
  video_mode_select();
  EXPECT_EQ(rm_video.drivers_probed[1], 1);
  // A backspace is echoed as back, space, back, which wipes the 'x' from the screen.
  EXPECT_NE(m.screen.find("sx\b \bcan\r\n"), std::string::npos);
  EXPECT_EQ(rm_boot_page.header.requested_video_mode, 0x0F04);
}

TEST_F(SetupVideo, DisplayEndFromRowsWithBit15) {
  bios.vbe_version = 0;
  // Bit 0 of port 0x3CC selects the colour CRTC at 0x3D4. The other ports read all ones, so
  // overflow bits that should be clear must be cleared explicitly.
  m.port_read = [](u16 port) -> u8 { return port == 0x3CC ? 1 : 0xFF; };
  rm_boot_page.header.requested_video_mode = 0x8F01;  // 80x50 in 8-line characters
  video_mode_select();
  std::vector<u32> crtc;
  // A 16-bit write carries the register index in its low byte and the value in its high byte. 50 *
  // 8 - 1 = 399 = 0x18F, so register 0x12 receives 0x8F.
  for (const auto& w : m.port_writes)
    if (w.port == 0x3D4 && w.width == 16) crtc.push_back(w.value);
  ASSERT_GE(crtc.size(), 3u);
  EXPECT_EQ(crtc[crtc.size() - 2], 0x8F12u) << "rows x height - 1 = 399, low byte";
  EXPECT_EQ(crtc.back() & 0xFF, 0x07u);
  EXPECT_EQ((crtc.back() >> 8) & 0x42, 0x02u) << "bit 8 of 399 into bit 1, bit 9 clear";
}

TEST_F(SetupVideo, ScanKeepsTheBiosTextModesItCanSet) {
  bios.vbe_version = 0;
  bios.bios_text_modes = {3, 0x20, 0x55};
  m.port_read = [](u16 port) -> u8 { return port == 0x3CC ? 1 : 0; };  // colour, text registers
  bios.keys = {'\r', 's', 'c', 'a', 'n', '\r', '\r'};
  rm_boot_page.header.requested_video_mode = 0xFFFD;
  video_mode_select();
  ASSERT_EQ(video_drivers[2].count, 2u);
  const video_mode_entry* e = video_drivers[2].modes;
  // Scanned modes get the BIOS number plus 0x100. Mode 3 is accepted as well but adds no entry,
  // hence the count of 2.
  EXPECT_EQ(e[0].id, 0x120);
  EXPECT_EQ(e[0].x, 132);
  EXPECT_EQ(e[0].y, 43);
  EXPECT_EQ(e[1].id, 0x155);
  EXPECT_EQ(bios.mode, 3) << "the saved mode is set again after the scan";
  EXPECT_EQ(bios.modes_set.back(), 3);
  EXPECT_NE(m.screen.find("BIOS"), std::string::npos) << "the menu lists the new entries";
  EXPECT_EQ(rm_boot_page.header.requested_video_mode, 0x0F04);
}

TEST_F(SetupVideo, ScanSkipsGraphicsModes) {
  bios.vbe_version = 0;
  bios.bios_text_modes = {3, 0x20};
  // The attribute controller reports graphics for every mode.
  m.port_read = [](u16 port) -> u8 { return port == 0x3CC ? 1 : port == 0x3C1 ? 1 : 0; };
  bios.keys = {'\r', 's', 'c', 'a', 'n', '\r', '\r'};
  rm_boot_page.header.requested_video_mode = 0xFFFD;
  video_mode_select();
  // Mode 0x20 was listed in the previous test; here the attribute controller's reading alone keeps
  // it out.
  EXPECT_EQ(video_drivers[2].count, 0u);
}

}  // namespace
}  // namespace boot::test
