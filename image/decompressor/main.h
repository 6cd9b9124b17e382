// The decompressor's main routine on the roads through the protected-mode
// entries: prepare the page and the services, let placement choose, check
// the choice, unpack, and hand back the kernel proper's entry address.
#pragma once

#include "image/lib/records/boot_records.h"

namespace boot {

// Everything the routine takes from the running image, so the host tests can
// run it over memory of their own.
struct decompressor_inputs {
  const u8* payload;           // run-time address of the compressed payload
  u64 compressed_length;       // stream + trailer bytes
  u64 decompressed_size;       // decompressed_payload_size
  u64 kernel_memory_size;      // the kernel proper's span in memory
  u64 relocation_window;
  u64 heap_address;            // run-time address of the scratch heap
  u64 load_address;            // where the loader put the part, before the move
  u64 image_memory_size;       // the part's memory image: file, zero data, tables
};

// Called by the head tail with the page, the heads' output address and the
// address at which the loader put the part; returns the address to jump to.
// Never returns on failure.
extern "C" u64 decompressor_main(boot_param_page* page, u64 output, u64 load_address);

// The routine proper.
u64 decompressor_main_with(boot_param_page* page, u64 output, const decompressor_inputs& inputs);

// max(decompressed size, kernel memory size) rounded up to 2 MiB.
u64 decompressor_needed_size(u64 decompressed_size, u64 kernel_memory_size);

// Sets the mem_encryption_requested bit when the command line's
// last word on the matter asks for it.
void record_mem_encrypt_request(boot_param_page* page);

// The four checks of placement's choice, in order; each failure halts.
void check_placement_choice(u64 output, u64 virt_addr, u64 needed_size, u64 heap_address);

// True when the two ranges share a byte; an empty range shares none, and a
// range that reaches past the top of the address space ends there.
bool ranges_overlap(u64 a_start, u64 a_size, u64 b_start, u64 b_size);

// Halts with format (initial RAM disk first and last byte, then those of the
// range) when the initial RAM disk that the page names overlaps [start,
// start + size).
void check_initrd_clear_of(const boot_param_page* page, u64 start, u64 size, const char* format);

// Chooses text memory and CRT port from the page and takes its geometry.
void set_up_text_console_from(const boot_param_page* page);


inline constexpr char msg_phys_misaligned[] = "Destination physical address inappropriately aligned";
inline constexpr char msg_virt_misaligned[] = "Destination virtual address inappropriately aligned";
inline constexpr char msg_address_too_large[] = "Destination address too large";
inline constexpr char msg_virt_beyond_area[] = "Destination virtual address is beyond the kernel mapping area";
inline constexpr char msg_initrd_in_work_area[] = "Initial RAM disk 0x%llx-0x%llx overlaps the work area 0x%llx-0x%llx";
inline constexpr char msg_initrd_in_output[] = "Initial RAM disk 0x%llx-0x%llx overlaps the kernel area 0x%llx-0x%llx";

}  // namespace boot
