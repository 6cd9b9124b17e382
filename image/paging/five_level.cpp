#include "image/paging/five_level.h"

#include "image/decompressor/console.h"
#include "image/paging/machine.h"

namespace boot {

extern "C" void leave_five_level_paging(boot_param_page* page, u64) {
  current_boot_param_page = page;
  if (!(read_cr4() & cr4_la57)) return;
  // The switch back to 4-level paging is not built yet.  Stop with a message
  // rather than run the decompressor under tables it does not understand;
  // the console is not set up this early, so take its geometry from the page.
  text_console_crtc_port = page->display.text_mode_number == text_mode_monochrome ? crtc_index_port_mono
                                                                                   : crtc_index_port_colour;
  text_console_memory = page->display.text_mode_number == text_mode_monochrome ? text_memory_mono
                                                                                : text_memory_colour;
  vga_lines = page->display.text_rows;
  vga_cols = page->display.text_columns;
  port_access_table_set_up();
  halt_with_message(msg_five_level_unsupported);
}

}  // namespace boot
