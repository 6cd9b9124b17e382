#include "image/decompressor/main.h"

#include "image/decompressor/boot_page.h"
#include "image/decompressor/build_constants.h"
#include "image/decompressor/unpack.h"
#include "image/lib/cmdline.h"
#include "image/lib/console.h"
#include "image/lib/ground_state.h"
#include "image/lib/heap.h"
#include "image/paging/idt.h"
#include "image/paging/machine.h"
#include "image/placement/placement.h"

namespace boot {

u64 decompressor_needed_size(u64 decompressed_size, u64 kernel_memory_size) {
  u64 size = decompressed_size > kernel_memory_size ? decompressed_size : kernel_memory_size;
  return (size + (kernel_alignment - 1)) & ~(kernel_alignment - 1);
}

void record_mem_encrypt_request(boot_param_page* page) {
  // Positions of the first whole-word occurrences, 0 when absent and -1
  // without a command line: "on" wins only when it is there and "off" is
  // absent or comes first.
  int on = cmdline_has_flag("mem_encrypt=on");
  int off = cmdline_has_flag("mem_encrypt=off");
  if (on > off) page->header.capability_flags |= mem_encryption_requested;
}

void set_up_text_console_from(const boot_param_page* page) {
  if (page->display.text_mode_number == text_mode_monochrome) {
    ground_state.text_console_crtc_port = crtc_index_port_mono;
    ground_state.text_console_memory = text_memory_mono;
  } else {
    ground_state.text_console_crtc_port = crtc_index_port_colour;
    ground_state.text_console_memory = text_memory_colour;
  }
  ground_state.vga_lines = page->display.text_rows;
  ground_state.vga_cols = page->display.text_columns;
}

namespace {

// The last byte of [start, start + size), or the top of the address space
// when the range reaches past it.
u64 last_byte_of(u64 start, u64 size) { return size - 1 > ~0ull - start ? ~0ull : start + size - 1; }

}  // namespace

bool ranges_overlap(u64 a_start, u64 a_size, u64 b_start, u64 b_size) {
  if (a_size == 0 || b_size == 0) return false;
  return a_start <= last_byte_of(b_start, b_size) && b_start <= last_byte_of(a_start, a_size);
}

void check_initrd_clear_of(const boot_param_page* page, u64 start, u64 size, const char* format) {
  const u64 initrd = page_initrd_address(*page);
  const u64 initrd_size = page_initrd_size(*page);
  if (!ranges_overlap(initrd, initrd_size, start, size)) return;
  halt_with_format(format, initrd, last_byte_of(initrd, initrd_size), start, last_byte_of(start, size));
}

void check_placement_choice(u64 output, u64 virt_addr, u64 needed_size, u64 heap_address) {
  if (output & (kernel_alignment - 1)) halt_with_message(msg_phys_misaligned);
  if (virt_addr & (kernel_alignment - 1)) halt_with_message(msg_virt_misaligned);
  // The decompressor itself runs identity-mapped; at or above 64 TiB it
  // would be outside what the kernel proper's early mapping can reach.
  if (heap_address >> 46) halt_with_message(msg_address_too_large);
  if (virt_addr + needed_size > kernel_mapping_end) halt_with_message(msg_virt_beyond_area);
}

u64 decompressor_main_with(boot_param_page* page, u64 output, const decompressor_inputs& inputs) {
  page->header.header_flags &= static_cast<u8>(~placement_randomised);
  set_current_boot_param_page(page);
  u64 virt_addr = kernel_link_base;

  record_mem_encrypt_request(page);
  if (page->stale_header_marker != 0) sanitise_boot_param_page(page);

  set_up_text_console_from(page);
  port_access_table_set_up();

  // A loader may have put the initial RAM disk where the image unpacks and
  // moves itself.  The heads then kept the image in its loaded place and
  // touched nothing of the work area: stop here, before any of it is
  // written, rather than hand the kernel proper a damaged disk.
  check_initrd_clear_of(page, output, page->header.work_area_size, msg_initrd_in_work_area);
  // The loader may also have put it right behind the part's file contents,
  // in memory that the header gives it no way to know the image needs: the
  // heads wrote their stack and the page pointer there before the move, so
  // the disk is no longer the loader's.
  check_initrd_clear_of(page, inputs.load_address, inputs.image_memory_size, msg_initrd_in_work_area);

  // Stored even when nothing was found: a sanitised page must not keep a
  // loader's stale value.
  page->acpi_root_pointer_address = find_acpi_root_pointer();

  scratch_heap_set_up();

  u64 needed_size = decompressor_needed_size(inputs.decompressed_size, inputs.kernel_memory_size);
  kaslr_pick_addresses(reinterpret_cast<uptr>(inputs.payload), inputs.compressed_length, &output, needed_size,
                       &virt_addr);

  check_placement_choice(output, virt_addr, needed_size, inputs.heap_address);

  payload_description payload;
  payload.payload = inputs.payload;
  payload.compressed_length = inputs.compressed_length;
  payload.decompressed_size = inputs.decompressed_size;
  payload.relocation_window = inputs.relocation_window;
  payload.kernel_memory_size = inputs.kernel_memory_size;
  // Placement avoids the disk when it chooses; the heads' address, kept
  // when it does not, may still lead the decoding into it.
  check_initrd_clear_of(page, output, unpack_area_size(payload), msg_initrd_in_output);
  // With halt_with_message as the callback a decoding failure never returns.
  u64 kernel_entry_offset = unpack_payload(payload, reinterpret_cast<u8*>(output), virt_addr, halt_with_message);

  // The kernel proper must not inherit the decompressor's gates.
  drop_decompressor_idt();
  u64 kernel_proper_entry = output + kernel_entry_offset;
  return kernel_proper_entry;
}

extern "C" u64 decompressor_main(boot_param_page* page, u64 output, u64 load_address) {
  decompressor_inputs inputs;
  inputs.payload = compressed_payload;
  inputs.compressed_length = compressed_length;
  inputs.decompressed_size = decompressed_payload_size;
  inputs.kernel_memory_size = kernel_memory_size;
  inputs.relocation_window = relocation_window;
  inputs.heap_address = reinterpret_cast<uptr>(scratch_heap);
  inputs.load_address = load_address;
  inputs.image_memory_size = image_memory_end() - image_head_address();
  return decompressor_main_with(page, output, inputs);
}

}  // namespace boot
