// The PE entry's C++ half and the stub's main path: from the firmware's
// hand-off to the jump into the kernel proper.
#include "image/decompressor/build_constants.h"
#include "image/decompressor/unpack.h"
#include "image/efi/firmware.h"
#include "image/efi/firmware_records.h"
#include "image/efi/graphics.h"
#include "image/efi/initrd.h"
#include "image/efi/memory.h"
#include "image/efi/messages.h"
#include "image/efi/options.h"
#include "image/efi/paging_switch_page.h"
#include "image/efi/print.h"
#include "image/efi/protect.h"
#include "image/efi/random.h"
#include "image/efi/secure_boot.h"
#include "image/efi/stub_main.h"
#include "image/efi/stub_state.h"
#include "image/efi/tpm.h"
#include "image/lib/console.h"
#include "image/lib/ground_state.h"
#include "image/lib/heap.h"
#include "image/lib/layout.h"
#include "image/lib/records/uefi_records.h"
#include "image/lib/string.h"
#include "image/placement/cpu.h"

namespace boot {

namespace {
// Carries the boot from the firmware's call to the jump into the unpacked kernel. Both entries
// reset stub_state and end in efi_stub_entry; the PE entry first builds a boot-parameter page,
// while the hand-over entry receives one. The main path reads the options, chooses addresses,
// unpacks the kernel, gathers the initrd and firmware data into the page or configuration tables,
// then ends boot services. Steps that use the console, pools or protocols must stay ahead of
// exit_boot. Nothing here returns to its caller on failure: it goes back to the firmware, or halts
// once boot services are gone.
constexpr u32 ami_revision_limit = 0x20000;
// "American Megatrends" in UTF-16 with its terminating 0 unit.
constexpr u16 ami_vendor[] = {'A', 'm', 'e', 'r', 'i', 'c', 'a', 'n', ' ', 'M', 'e', 'g', 'a', 't',
                              'r', 'e', 'n', 'd', 's', 0};
// 19 characters and the terminator, 2 bytes each. Comparing the terminator too keeps a longer
// vendor name with the same beginning from matching.
static_assert(sizeof ami_vendor == 40);

bool system_table_valid(u64 table) {
  return reinterpret_cast<const efi_table_header*>(static_cast<uptr>(table))->signature ==
         efi_system_table_signature;
}
}  // namespace

void efi_stub_fail(u64 image, efi_status status, const char* step_message) {
  // After ExitBootServices neither the console nor Exit may be used: the
  // processor stops without a word.
  if (stub_state.boot_services_ended) efi_halt_forever();
  if (step_message) stub_print(step_message);
  stub_print(msg_stub_failed);
  exit_to_firmware(image, status);
}

bool old_ami_firmware() {
  auto* header = reinterpret_cast<const efi_table_header*>(static_cast<uptr>(stub_state.firmware_system_table));
  // The major version sits in the upper 16 bits, so 0x20000 is 2.0 and 2.1 (0x2000a) is already
  // too new.
  if (header->revision > ami_revision_limit) return false;
  u64 vendor = efi_read_member(stub_state.firmware_system_table, system_table::firmware_vendor);
  return vendor && memcmp(reinterpret_cast<const void*>(static_cast<uptr>(vendor)), ami_vendor, sizeof ami_vendor) == 0;
}

void report_decompress_error(const char* message) { stub_print(msg_decompression_warning, message); }

// Scales the seed's high half over the room left in the span: 0x80000000 gives an offset of half
// that room, before rounding down to the alignment. memory_size must not exceed
// kernel_virtual_span, or the subtraction wraps.
u64 stub_virtual_address(u64 seed, u64 memory_size) {
  u64 offset = ((kernel_virtual_span - memory_size) * (seed >> 32)) >> 32;
  return (kernel_link_base + offset) & ~(kernel_alignment - 1);
}

void efi_stub_entry(u64 image, u64 system_table, boot_param_page* page) {
  set_current_boot_param_page(page);
  stub_state.firmware_system_table = system_table;
  // The signature is checked before the table is used to look anything up.
  if (!system_table_valid(system_table)) exit_to_firmware(image, efi_invalid_parameter);

  stub_state.dxe_services_table = find_config_table(dxe_services_table_guid);
  if (stub_state.dxe_services_table &&
      reinterpret_cast<const efi_table_header*>(static_cast<uptr>(stub_state.dxe_services_table))->signature !=
          dxe_services_signature) {
    stub_print(msg_bad_dxe);
    // Clearing the pointer makes unprotect_memory_range skip its walk instead of calling through a
    // bad table.
    stub_state.dxe_services_table = 0;
  }
  stub_state.memory_attribute_protocol = 0;
  // The protocol is optional, so the status is ignored; a 0 here sends unprotect_memory_range to
  // the DXE services.
  efi_boot_call(boot_services::locate_protocol, 0, addr(&memory_attribute_protocol_guid), 0,
                addr(&stub_state.memory_attribute_protocol));

  efi_status status = efi_setup_5level_paging();
  if (efi_failed(status)) efi_stub_fail(image, status, msg_5level_failed);

  // The options must be parsed before the memory encryption and KASLR choices below are read.
  status = parse_stub_options(reinterpret_cast<const char*>(static_cast<uptr>(page_cmdline_address(*page))));
  if (efi_failed(status)) efi_stub_fail(image, status, msg_parse_options_failed);

  if (stub_state.mem_encrypt_choice > 0) page->header.capability_flags |= mem_encryption_requested;

  // The unpack routine needs the scratch heap, and the entropy source and
  // the halt path the port table.
  port_access_table_set_up();
  scratch_heap_set_up();

  // The block must hold the larger of the unpacked payload and the kernel's memory size, rounded
  // up to whole alignment units.
  u64 size = decompressed_payload_size > kernel_memory_size ? decompressed_payload_size : kernel_memory_size;
  size = (size + kernel_alignment - 1) & ~(kernel_alignment - 1);
  u64 virt_addr = kernel_link_base;
  u64 seed = 0;
  // With KASLR off the seed stays 0, which selects the first counted slot and leaves the virtual
  // address at the link base.
  if (!stub_state.stub_nokaslr) {
    // A failure is tolerated because the second source is mixed in by XOR either way.
    firmware_random_bytes(sizeof seed, &seed);
    seed ^= kaslr_random_u64("EFI");
    if (old_ami_firmware()) {
      stub_print(msg_ami_detected);
      // The low half picks the physical slot and the high half the virtual offset. Clearing the
      // low half fixes the kernel to the first slot while its virtual address stays random.
      seed &= ~0xffffffffull;
    }
    virt_addr = stub_virtual_address(seed, kernel_memory_size);
  }
  // 32-bit firmware cannot address memory above 4 GiB, so the slot must end below it.
  u64 highest = firmware_is_64bit ? ~0ull : 0xffffffffull;
  u64 physical = 0;
  status = allocate_at_random_slot(size, kernel_alignment, &physical, static_cast<u32>(seed), efi_loader_code,
                                   kernel_link_base, highest);
  if (efi_failed(status)) efi_stub_fail(image, status, msg_decompress_failed);
  u64 entry_offset = unpack_kernel_image(reinterpret_cast<u8*>(static_cast<uptr>(physical)), virt_addr,
                                         report_decompress_error);
  if (entry_offset == unpack_failed) {
    release_pages(size, physical);
    efi_stub_fail(image, efi_load_error, msg_decompress_failed);
  }
  // This has to follow unpacking, since the range may become read-only here. Only the code part is
  // changed.
  status = unprotect_memory_range(physical, kernel_code_size);
  if (efi_failed(status)) efi_stub_fail(image, status, msg_decompress_failed);

  initrd_table* initrd = nullptr;
  status = obtain_initrd(stub_state.loaded_image, page->header.initrd_address_limit, ~0ull, &initrd);
  if (efi_failed(status)) efi_stub_fail(image, status, nullptr);
  // Without an initrd, or with an empty one, the page keeps its fields. Otherwise each 64-bit
  // value is split: base 0x123456000 becomes low 0x23456000 and high 1.
  if (initrd && initrd->size) {
    page->header.initrd_address_low = static_cast<u32>(initrd->base);
    page->initrd_address_high = static_cast<u32>(initrd->base >> 32);
    page->header.initrd_size_low = static_cast<u32>(initrd->size);
    page->initrd_size_high = static_cast<u32>(initrd->size >> 32);
  }

  // A mode already present in the page is kept; 0 means it still has to be determined.
  if (page->secure_boot_mode == 0) page->secure_boot_mode = get_secure_boot_mode();
  // The results of this step and the event log are not checked, so the boot goes on without a seed
  // or a log.
  install_random_seed();
  install_tpm_event_log();
  describe_display(page);
  collect_pci_option_roms(page);
  collect_apple_properties(page);

  // If this fails after boot services have ended, efi_stub_fail halts instead of printing.
  status = exit_boot(page, image);
  if (efi_failed(status)) efi_stub_fail(image, status, msg_exit_boot_failed);

  switch_to_4level_paging();
  efi_enter_kernel(physical + entry_offset, page);
}

// The reset leaves stub_state.loaded_image at 0 on this path, and the caller's page is used
// instead of the one in stub_state.
extern "C" void handover_main_64(u64 image, u64 system_table, boot_param_page* page) {
  efi_stub_state_reset();
  efi_stub_entry(image, system_table, page);
}

extern "C" void pe_entry_main(u64 image, u64 system_table) {
  efi_stub_state_reset();
  stub_state.firmware_system_table = system_table;
  // Checked here as well as in efi_stub_entry, because the handle_protocol call below already goes
  // through the table.
  if (!system_table_valid(system_table)) exit_to_firmware(image, efi_invalid_parameter);
  // 32-bit firmware writes only the low half of the interface pointer; the
  // reset above cleared the high half.
  efi_status status = efi_boot_call(boot_services::handle_protocol, 0, image, addr(&loaded_image_protocol_guid),
                                    addr(&stub_state.loaded_image));
  if (efi_failed(status)) {
    stub_print(msg_no_loaded_image);
    exit_to_firmware(image, status);
  }
  // The reset has zeroed this page, so only fields that must differ from 0 are filled in.
  boot_param_page* page = &stub_state.stub_boot_param_page;
  page->header.root_mount_flags = 1;
  page->header.requested_video_mode = 0xffff;
  page->header.loader_id = 0x21;
  page->header.initrd_address_limit = initrd_highest_address;
  u32 size = 0;
  char* cmdline = load_options_to_cmdline(stub_state.loaded_image, &size);
  if (!cmdline) exit_to_firmware(image, efi_out_of_resources);
  page->header.cmdline_addr_low = static_cast<u32>(addr(cmdline));
  page->cmdline_addr_high = static_cast<u32>(addr(cmdline) >> 32);
  efi_stub_entry(image, system_table, page);
}

}  // namespace boot
