// What one run of the stub finds, is asked for and has done, in one place
// with one reset.  The firmware's width and the 32-bit call thunk are not
// part of it: the machine entries set them before the run begins.
#pragma once

#include "image/lib/records/boot_records.h"
#include "image/lib/types.h"

namespace boot {

// What "video=efifb:..." asks of the graphics output device.
enum gop_request_kind : u32 { gop_keep = 0, gop_mode_number = 1, gop_resolution = 2, gop_auto = 3, gop_list = 4 };
struct gop_request_record {
  u32 kind;
  u32 mode_or_width;
  u32 height;
  s32 format;
  u8 depth;
};

constexpr s32 default_stub_loglevel = 7;

struct efi_stub_state {
  // The page the PE entry fills for the kernel proper.  First, so that the
  // instance's page alignment is the page's without padding the record to
  // two pages.
  boot_param_page stub_boot_param_page;

  u64 firmware_system_table;
  u64 loaded_image;
  u64 dxe_services_table;
  u64 memory_attribute_protocol;
  // Found once by the first "initrd=" name and kept for the rest of the run.
  u64 device_path_from_text_protocol;
  // The five-level switch page below 4 GiB, 0 while there is none.
  u64 switch_page;

  // From the command line.
  gop_request_record gop_request;
  s32 stub_loglevel;
  s32 mem_encrypt_choice;
  u8 stub_nokaslr;
  u8 stub_noinitrd;
  u8 stub_nochunk;
  u8 stub_disable_early_pci_dma;

  // Set once the load-option warnings were printed (once per run).
  u8 load_option_warned;
  // Set once ExitBootServices succeeded: a later failure cannot go back to
  // the firmware.
  u8 boot_services_ended;
};

// In the zero-initialised data (no initialiser): the reset gives the
// non-zero defaults, at both C++ entries and between host test cases.
extern efi_stub_state stub_state;

void efi_stub_state_reset();

}  // namespace boot
