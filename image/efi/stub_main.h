// The stub's main path, from the firmware's hand-off to the jump into the
// kernel proper.
#pragma once

#include "image/lib/records/boot_records.h"
#include "image/lib/records/uefi_records.h"
#include "image/lib/types.h"

namespace boot {

// ---- Entries and main path ---------------------------------------------------
[[noreturn]] void efi_stub_entry(u64 image, u64 system_table, boot_param_page* page);
extern "C" [[noreturn]] void pe_entry_main(u64 image, u64 system_table);
// The 64-bit hand-over entry's C++ half (the zero-initialised data is
// already clear).
extern "C" [[noreturn]] void handover_main_64(u64 image, u64 system_table, boot_param_page* page);
// A failed step of the main path: the step's message (when it has one) and
// the closing one, then back to the firmware.
[[noreturn]] void efi_stub_fail(u64 image, efi_status status, const char* step_message);
void report_decompress_error(const char* message);
// The virtual address for a placement seed: only its high half counts.
u64 stub_virtual_address(u64 seed, u64 memory_size);
// Hdr.Revision at most 2.0 and the vendor "American Megatrends".
bool old_ami_firmware();

// Machine pieces of the stub (assembly in the image, fakes in host tests).
extern "C" [[noreturn]] void efi_enter_kernel(u64 entry, boot_param_page* page);
extern "C" [[noreturn]] void efi_halt_forever();
extern "C" void efi_load_gdt(u16 limit, u64 base);

}  // namespace boot
