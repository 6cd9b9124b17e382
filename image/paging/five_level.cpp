#include "image/paging/five_level.h"

#include "image/decompressor/console.h"
#include "image/lib/string.h"
#include "image/paging/ident_map.h"
#include "image/paging/machine.h"

namespace boot {

namespace {

// The loader's five-level tables map the image, the page and the work area,
// but not necessarily the text screen, and no fault handler is installed
// this early.  Map the screen's 2 MiB into the lowest 256 TiB of those
// tables (top-level entry 0) from this image's own table pool, which nothing
// uses while the image stops here, so that the message can be shown.
void map_text_memory_in_five_level_tables() {
  u64* top5 = reinterpret_cast<u64*>(static_cast<uptr>(read_cr3() & pte_address_mask));
  if (!(top5[0] & pte_present)) return;
  u64* top4 = reinterpret_cast<u64*>(static_cast<uptr>(top5[0] & pte_address_mask));
  identity_map_info.alloc = take_table_page;
  identity_map_info.context = &table_page_pool;
  identity_map_info.leaf_flags = identity_leaf_flags;
  identity_map_info.offset = 0;
  identity_map_info.use_1g_pages = false;
  identity_map_info.table_flags = identity_table_flags;
  table_page_pool.base = boot_page_tables_address();
  table_page_pool.size = boot_page_table_count * table_page_bytes;
  table_page_pool.used = 0;
  memset(reinterpret_cast<void*>(static_cast<uptr>(table_page_pool.base)), 0, table_page_pool.size);
  u64 start = text_console_memory & ~(size_2m - 1);
  if (kernel_ident_mapping_init(&identity_map_info, top4, start, start + size_2m) == 0) write_cr3(read_cr3());
}

}  // namespace

extern "C" void leave_five_level_paging(boot_param_page* page, u64) {
  current_boot_param_page = page;
  if (!(read_cr4() & cr4_la57)) return;
  // The switch back to 4-level paging is not built yet.  Stop with a message
  // rather than run the decompressor under tables it does not understand;
  // the console is not set up this early, so take its geometry from the page.
  bool mono = page->display.text_mode_number == text_mode_monochrome;
  text_console_crtc_port = mono ? crtc_index_port_mono : crtc_index_port_colour;
  text_console_memory = mono ? text_memory_mono : text_memory_colour;
  vga_lines = page->display.text_rows;
  vga_cols = page->display.text_columns;
  port_access_table_set_up();
  map_text_memory_in_five_level_tables();
  halt_with_message(msg_five_level_unsupported);
}

}  // namespace boot
