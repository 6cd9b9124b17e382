#include "image/decompressor/boot_page.h"

#include "image/lib/string.h"

namespace boot {

const sanitise_range sanitise_table[sanitise_range_count] = {
    {0x000, 0x40},  {0x040, 0x14}, {0x058, 0x08}, {0x060, 0x10}, {0x080, 0x10},
    {0x090, 0x10},  {0x0a0, 0x10}, {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x04},
    {0x1e4, 0x04},  {0x1e8, 0x01}, {0x1e9, 0x01}, {0x1ea, 0x01}, {0x290, 0x40},
    {0x1ec, 0x01},  {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x04},
};

namespace {
// The page is built here and copied back whole, so the loader's page is
// never seen half cleared.
boot_param_page sanitise_scratch_page;
}  // namespace

void sanitise_boot_param_page(boot_param_page* page) {
  u8* scratch = reinterpret_cast<u8*>(&sanitise_scratch_page);
  const u8* source = reinterpret_cast<const u8*>(page);
  memset(scratch, 0, sizeof(boot_param_page));
  for (const sanitise_range& range : sanitise_table) memcpy(scratch + range.offset, source + range.offset, range.length);
  memcpy(page, scratch, sizeof(boot_param_page));
}

}  // namespace boot
