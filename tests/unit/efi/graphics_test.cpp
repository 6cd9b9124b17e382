// Choice of the graphics output device and the framebuffer description.
#include <gtest/gtest.h>

#include <memory>

#include "image/efi/firmware.h"
#include "image/efi/graphics.h"
#include "image/lib/records/uefi_records.h"
#include "tests/unit/efi/fake_firmware.h"

namespace {

using boot::u32;
using boot::u64;

// Checks which output device describe_display picks and how that device's mode becomes the display
// block of the boot page. Each test registers fake devices first, runs the code once per page,
// then compares the page fields. The graphics output devices come first in the file, then the UGA
// fallback used when there are none, and last the helper that turns a colour mask into a position
// and size.
boot::graphics_mode_information mode(u32 w, u32 h, u32 format, u32 stride, u32 r = 0, u32 g = 0, u32 b = 0,
                                     u32 x = 0) {
  // The reserved mask x comes before the stride in the record, the reverse of the parameter order.
  return {0, w, h, format, r, g, b, x, stride};
}

struct GraphicsTest : ::testing::Test {
  fake::firmware fw;
  std::unique_ptr<boot::boot_param_page> page{new boot::boot_param_page{}};
  void SetUp() override {
    fw.attach();
    // Reserving up front keeps the vector from reallocating, so the address of a device stays
    // valid while others are added.
    fw.gop_devices.reserve(8);
  }
};

TEST_F(GraphicsTest, RgbModeAboveFourGiB) {
  fw.add_gop(0x10, mode(1920, 1080, boot::pixel_rgb, 1920), 0x4000000000ull, true);
  boot::describe_display(page.get());
  const auto& d = page->display;
  EXPECT_EQ(d.display_type, 0x70);
  EXPECT_EQ(d.fb_width, 1920);
  EXPECT_EQ(d.fb_height, 1080);
  EXPECT_EQ(d.fb_depth, 32);
  // A line takes 1920 pixels of 4 bytes, which is 7680.
  EXPECT_EQ(d.fb_line_bytes, 7680);
  EXPECT_EQ(d.fb_size, 7680u * 1080);
  EXPECT_EQ(d.fb_base_low, 0u);
  // The base is split into 32-bit halves: 0x4000000000 is 64 << 32, so the low half is 0. The
  // capabilities of 3 go with this; the bit mask test, with its base below 4 GiB, expects 1.
  EXPECT_EQ(d.fb_base_high, 64u);
  EXPECT_EQ(d.display_capabilities, 3u);
  EXPECT_EQ(d.red_field_position, 0);
  EXPECT_EQ(d.blue_field_position, 16);
  EXPECT_EQ(d.fb_pages, 1);
}

// The stride of 1024 exceeds the width of 800, and the line length follows the stride: 1024 pixels
// of 2 bytes are 2048. Red's 0xf800 covers bits 11 to 15, hence position 11 and size 5.
TEST_F(GraphicsTest, BitMaskMode) {
  fw.add_gop(0x10, mode(800, 600, boot::pixel_bit_mask, 1024, 0xf800, 0x07e0, 0x001f, 0), 0xc0000000, false);
  boot::describe_display(page.get());
  const auto& d = page->display;
  EXPECT_EQ(d.red_mask_size, 5);
  EXPECT_EQ(d.red_field_position, 11);
  EXPECT_EQ(d.green_mask_size, 6);
  EXPECT_EQ(d.green_field_position, 5);
  EXPECT_EQ(d.blue_mask_size, 5);
  EXPECT_EQ(d.blue_field_position, 0);
  EXPECT_EQ(d.rsvd_mask_size, 0);
  EXPECT_EQ(d.fb_depth, 16);
  EXPECT_EQ(d.fb_line_bytes, 2048);
  EXPECT_EQ(d.display_capabilities, 1u);
}

// The first device is usable but not on the console, the second is on the console but has no
// framebuffer format, so the third wins despite coming last.
TEST_F(GraphicsTest, ConsoleDeviceWinsAndBltOnlyIsNeverChosen) {
  fw.add_gop(0x10, mode(640, 480, boot::pixel_rgb, 640), 0x1000000, false);
  fw.add_gop(0x20, mode(1024, 768, 3, 1024), 0x2000000, true);  // PixelBltOnly
  fw.add_gop(0x30, mode(800, 600, boot::pixel_bgr, 800), 0x3000000, true);
  boot::describe_display(page.get());
  EXPECT_EQ(page->display.fb_base_low, 0x3000000u);
  EXPECT_EQ(page->display.red_field_position, 16);
  EXPECT_TRUE(fw.pool.empty());
}

TEST_F(GraphicsTest, FirstUsableDeviceWithoutConsole) {
  fw.add_gop(0x20, mode(1024, 768, 3, 1024), 0x2000000, false);
  fw.add_gop(0x10, mode(640, 480, boot::pixel_rgb, 640), 0x1000000, false);
  fw.add_gop(0x30, mode(800, 600, boot::pixel_rgb, 800), 0x3000000, false);
  boot::describe_display(page.get());
  EXPECT_EQ(page->display.fb_base_low, 0x1000000u);
}

TEST_F(GraphicsTest, NothingUsableLeavesTheBlockClear) {
  page->display.display_type = 0x23;  // stale: cleared first
  fw.add_gop(0x20, mode(1024, 768, 3, 1024), 0x2000000, true);
  EXPECT_EQ(boot::configure_graphics_output(page.get(), boot::graphics_output_protocol_guid, 8), boot::efi_not_found);
  boot::describe_display(page.get());
  EXPECT_EQ(page->display.display_type, 0);
  EXPECT_EQ(page->display.fb_base_low, 0u);
}

// No graphics output device is registered, so the UGA path runs. A device with PCI I/O beats an
// earlier one without it, and among equals the first stays. A device whose mode query fails is
// passed over even if it has PCI I/O; when no other is left, the block stays clear.
TEST_F(GraphicsTest, UgaFallbackPrefersADeviceWithPciIo) {
  struct Case {
    std::vector<fake::firmware::uga_device> devices;
    boot::u16 width, height;
  } cases[] = {
      {{{{}, 1, 640, 480, false, false}, {{}, 2, 800, 600, true, false}}, 800, 600},
      {{{{}, 1, 640, 480, false, false}, {{}, 2, 800, 600, false, false}}, 640, 480},
      {{{{}, 1, 1024, 768, true, false}, {{}, 2, 800, 600, true, false}}, 1024, 768},
      {{{{}, 1, 1024, 768, true, true}, {{}, 2, 800, 600, false, false}}, 800, 600},
      {{{{}, 1, 1024, 768, true, true}}, 0, 0},
  };
  for (const auto& c : cases) {
    fw.attach();
    fw.uga_devices.clear();
    fw.uga_devices.reserve(4);
    for (const auto& d : c.devices) fw.add_uga(d.handle, d.width, d.height, d.pci, d.mode_fails);
    page.reset(new boot::boot_param_page{});
    boot::describe_display(page.get());
    EXPECT_EQ(page->display.fb_width, c.width);
    EXPECT_EQ(page->display.fb_height, c.height);
    EXPECT_EQ(page->display.display_type, c.width ? 0x70 : 0);
    if (c.width) {
      EXPECT_EQ(page->display.fb_depth, 32);
      EXPECT_EQ(page->display.red_field_position, 16);
      EXPECT_EQ(page->display.fb_base_low, 0u);
    }
    EXPECT_TRUE(fw.pool.empty());
  }
}

TEST(MaskPositionSize, Table) {
  struct Case {
    u32 mask;
    boot::u8 position, size;
  } cases[] = {{0, 0, 0}, {0xff, 0, 8}, {0xff0000, 16, 8}, {0x0500, 8, 3}, {0x80000000, 31, 1}};
  for (const auto& c : cases) {
    // Starting at 9 shows that both outputs are written even for a zero mask. In the table, 0x0500
    // has bits 8 and 10 set and size 3, so the hole at bit 9 counts.
    boot::u8 position = 9, size = 9;
    boot::mask_position_size(c.mask, &position, &size);
    EXPECT_EQ(position, c.position) << c.mask;
    EXPECT_EQ(size, c.size) << c.mask;
  }
}

}  // namespace
