// "video=efifb:" requests: parsing and the choice of the device's mode.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "image/efi/firmware.h"
#include "image/efi/graphics.h"
#include "image/efi/stub_state.h"
#include "image/lib/records/uefi_records.h"
#include "tests/unit/efi/fake_firmware.h"

namespace {

using boot::u32;
using boot::u64;

// Feeds "video=efifb:" strings to parse_gop_options and checks the request it leaves in
// stub_state, then what describe_display makes of that request on the fake firmware. The request
// travels through the global stub_state, so parsing has to come before describing and old values
// must be cleared between independent cases. The outcome is read from the recorded SetMode calls,
// the console text and the display block of the page.
boot::graphics_mode_information mode(u32 w, u32 h, u32 format, u32 r = 0, u32 g = 0, u32 b = 0) {
  return {0, w, h, format, r, g, b, 0, w};
}

void parse(const char* text) {
  std::string copy = text;
  boot::parse_gop_options(copy.data());
}

// Numbers follow the C prefixes: "0x10" is 16, "010" is 8, and an empty number counts as mode 0.
// Trailing text, as in "5x" or "autox", voids the option. A resolution without a suffix leaves
// format at -1. Unknown options are skipped, and for two known ones the order decides the kind.
TEST(GopOptions, Parsing) {
  struct Case {
    const char* text;
    u32 kind, mode_or_width, height;
    boot::s32 format;
    boot::u8 depth;
  } cases[] = {
      {"mode=0x10", 1, 16, 0, 0, 0},
      {"mode=010", 1, 8, 0, 0, 0},
      {"mode=", 1, 0, 0, 0, 0},
      {"mode=5x", 0, 0, 0, 0, 0},
      {"1024x768", 2, 1024, 768, -1, 0},
      {"1024x768-bgr", 2, 1024, 768, 1, 0},
      {"1024x768-32", 2, 1024, 768, -1, 32},
      {"1024x768-rgbx", 0, 0, 0, 0, 0},
      {"1024x", 0, 0, 0, 0, 0},
      {"1024", 0, 0, 0, 0, 0},
      {"foo,1280x1024", 2, 1280, 1024, -1, 0},
      {"list,auto", 3, 0, 0, 0, 0},
      {"auto,list", 4, 0, 0, 0, 0},
      {"autox", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Refused texts expect an all-zero request, which holds only if the previous row's values are
    // wiped first.
    boot::efi_stub_state_reset();
    parse(c.text);
    EXPECT_EQ(boot::stub_state.gop_request.kind, c.kind) << c.text;
    EXPECT_EQ(boot::stub_state.gop_request.mode_or_width, c.mode_or_width) << c.text;
    EXPECT_EQ(boot::stub_state.gop_request.height, c.height) << c.text;
    EXPECT_EQ(boot::stub_state.gop_request.format, c.format) << c.text;
    EXPECT_EQ(boot::stub_state.gop_request.depth, c.depth) << c.text;
  }
}

// The first argument is the pixel format: 0 gives 32 even with empty masks, while 2 takes the
// depth from the combined masks. The union of 0xf800, 0x07e0 and 0x1f is 0xffff, hence 16.
TEST(GopOptions, MaskPixelDepth) {
  EXPECT_EQ(boot::mask_pixel_depth(0, 0, 0, 0, 0), 32);
  EXPECT_EQ(boot::mask_pixel_depth(2, 0xf800, 0x07e0, 0x1f, 0), 16);
  EXPECT_EQ(boot::mask_pixel_depth(2, 0xff0000, 0xff00, 0xff, 0), 24);
  EXPECT_EQ(boot::mask_pixel_depth(2, 0, 0, 0, 0), 0);
  EXPECT_EQ(boot::mask_pixel_depth(2, 0xff000000, 0, 0xff, 0), 32);  // the gap counts
}

struct GopModesTest : ::testing::Test {
  fake::firmware fw;
  std::unique_ptr<boot::boot_param_page> page{new boot::boot_param_page{}};
  void SetUp() override {
    fw.attach();
    fw.gop_devices.reserve(4);
  }
  void TearDown() override { boot::efi_stub_state_reset(); }
  void run(const char* request) {
    parse(request);
    boot::describe_display(page.get());
  }
};

const std::vector<boot::graphics_mode_information> modes = {
    mode(640, 480, 0),                                   // 0
    mode(800, 600, 1),                                   // 1
    mode(1024, 768, 2, 0xff0000, 0xff00, 0xff),          // 2: bit mask spanning 24 bits
    mode(1024, 768, 0),                                  // 3
    mode(1024, 768, 3),                                  // 4: blit only
};

// Mode 1 is the current one here, so asking for it needs no SetMode and prints nothing. Mode 5 is
// one past the last number.
TEST_F(GopModesTest, ModeNumberRequests) {
  struct Case {
    const char* request;
    int set;  // -1: no SetMode
    const char* message;
  } cases[] = {
      {"mode=1", -1, ""},
      {"mode=5", -1, "EFI stub: ERROR: Requested mode is invalid\r\n"},
      {"mode=4", -1, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
      {"mode=3", 3, ""},
  };
  for (const auto& c : cases) {
    fw.attach();
    fw.gop_devices.clear();
    fw.console_pieces.clear();
    fw.calls.clear();
    fw.add_gop_modes(0x10, modes, 1);
    run(c.request);
    if (c.set < 0)
      EXPECT_EQ(fw.count("SetMode"), 0) << c.request;
    else
      EXPECT_EQ(fw.last("SetMode")->args[0], static_cast<u64>(c.set)) << c.request;
    EXPECT_EQ(fw.console_ascii(), c.message) << c.request;
    EXPECT_EQ(page->display.display_type, 0x70) << "the framebuffer is described all the same";
  }
  // The calls are cleared for each row, so this counts the queries of the last row, "mode=3".
  EXPECT_EQ(fw.count("QueryMode"), 1) << "only the requested mode is queried";
}

// Modes 2 and 3 both fit, and the lower number wins although mode 3 is deeper.
TEST_F(GopModesTest, ResolutionTakesTheLowestMatchingMode) {
  fw.add_gop_modes(0x10, modes, 0);
  run("1024x768");
  EXPECT_EQ(fw.last("SetMode")->args[0], 2u);
  EXPECT_EQ(page->display.fb_width, 1024);
  EXPECT_EQ(page->display.fb_depth, 24);
}

// A suffix narrows the match: "-rgb" passes over mode 2, and "-32" also lands on mode 3 because
// RGB counts as 32 bits. BGR exists only at 800x600, so "1024x768-bgr" finds nothing and the
// current mode stays.
TEST_F(GopModesTest, ResolutionWithFormatOrDepth) {
  struct Case {
    const char* request;
    int set;
  } cases[] = {{"1024x768-rgb", 3}, {"1024x768-24", 2}, {"1024x768-32", 3}, {"1024x768-bgr", -1}, {"800x600", 1}};
  for (const auto& c : cases) {
    fw.attach();
    fw.gop_devices.clear();
    fw.console_pieces.clear();
    fw.calls.clear();
    fw.add_gop_modes(0x10, modes, 0);
    run(c.request);
    if (c.set < 0) {
      EXPECT_EQ(fw.count("SetMode"), 0) << c.request;
      EXPECT_EQ(fw.console_ascii(), "EFI stub: ERROR: Couldn't find requested mode\r\n");
    } else {
      EXPECT_EQ(fw.last("SetMode")->args[0], static_cast<u64>(c.set)) << c.request;
    }
  }
}

// 1024x768 is 786432 pixels against 480000 for 800x600, so area leaves modes 2 to 4. Mode 4 is
// blit only and drops out.
TEST_F(GopModesTest, AutoPrefersAreaThenDepth) {
  fw.add_gop_modes(0x10, modes, 1);
  run("auto");
  EXPECT_EQ(fw.last("SetMode")->args[0], 3u);  // 1024x768 RGB (32) beats the 24-bit mask mode
  EXPECT_TRUE(fw.pool.empty()) << "every mode record released";
}

TEST_F(GopModesTest, FailedSetModeStillDescribesTheMode) {
  fw.add_gop_modes(0x10, modes, 0);
  fw.scripted["SetMode"] = {boot::efi_unsupported};
  run("mode=1");
  EXPECT_EQ(fw.console_ascii(), "EFI stub: ERROR: Failed to set requested mode\r\n");
  // 640 is the width of mode 0, still current after the refusal; the requested mode 1 would give
  // 800.
  EXPECT_EQ(page->display.fb_width, 640);
}

TEST_F(GopModesTest, ListPrintsEveryModeAndWaits) {
  fw.add_gop_modes(0x10, modes, 1);
  run("list");
  EXPECT_EQ(fw.console_ascii(),
            "Available graphics modes are 0-4\r\n"
            "  * = current mode\r\n  - = unusable mode\r\n"
            "Mode   0   : Resolution 640x480-rgb\r\n"
            "Mode   1 * : Resolution 800x600-bgr\r\n"
            "Mode   2   : Resolution 1024x768-24\r\n"
            "Mode   3   : Resolution 1024x768-rgb\r\n"
            "Mode   4  -: Resolution 1024x768-blt\r\n"
            "\r\nPress any key to continue (or wait 10 seconds)\r\n");
  // SetTimer counts in units of 100 ns, so 100000000 is the 10 seconds the text promises.
  EXPECT_EQ(fw.last("SetTimer")->args[2], 100000000u);
  EXPECT_EQ(fw.last("WaitForEvent")->args[1], 0xcafeu);
  EXPECT_EQ(fw.count("CloseEvent"), 1);
  EXPECT_EQ(fw.count("Stall"), 0);
  EXPECT_EQ(fw.count("SetMode"), 0);
}

TEST_F(GopModesTest, ListWithoutConsoleInputStalls) {
  // A null ConIn pointer leaves no key event to wait for, so the pause falls back to Stall, which
  // takes microseconds.
  std::memset(fw.system_table + boot::system_table::con_in.offset64, 0, 8);
  fw.add_gop_modes(0x10, modes, 1);
  run("list");
  EXPECT_NE(fw.console_ascii().find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"),
            std::string::npos);
  EXPECT_EQ(fw.last("Stall")->args[0], 10000000u);
}

TEST_F(GopModesTest, KeyEndsTheWait) {
  // The index names the event that fired: 0 is the key, 1 the timer. Both outcomes must close the
  // timer event, hence two CloseEvent calls.
  fw.wait_index = 0;
  boot::efi_input_key key{};
  EXPECT_EQ(boot::wait_for_key_or_timeout(1000, &key), boot::efi_success);
  EXPECT_EQ(key.unicode_char, 'y');
  fw.wait_index = 1;
  EXPECT_EQ(boot::wait_for_key_or_timeout(1000, &key), boot::efi_timeout);
  EXPECT_EQ(fw.count("CloseEvent"), 2);
}

}  // namespace
