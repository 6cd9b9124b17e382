// Setup records from what the firmware knows: PCI option ROMs and Apple
// device properties.
#include "image/efi/firmware.h"
#include "image/efi/firmware_records.h"
#include "image/efi/memory.h"
#include "image/efi/messages.h"
#include "image/efi/print.h"
#include "image/efi/stub_state.h"
#include "image/lib/records/uefi_records.h"
#include "image/lib/string.h"

namespace boot {

namespace {
// "Apple" in UTF-16 with its terminating 0 unit.
constexpr u16 apple_vendor[] = {'A', 'p', 'p', 'l', 'e', 0};

setup_record* record_at(u64 address) { return reinterpret_cast<setup_record*>(static_cast<uptr>(address)); }

// Walks from the head kept in the boot page to the record whose next_record is 0, and returns null
// for an empty chain. The walk ends only if the last record carries a 0 link.
setup_record* chain_tail(boot_param_page* page) {
  if (!page->header.setup_record_head) return nullptr;
  setup_record* r = record_at(page->header.setup_record_head);
  while (r->next_record) r = record_at(r->next_record);
  return r;
}

// One ROM record for the device behind handle, or nothing.
setup_record* rom_record(u64 handle) {
  // Starts at 0 because 32-bit firmware stores only a four-byte pointer here, which leaves the
  // upper half untouched.
  u64 pci = 0;
  if (efi_failed(efi_boot_call(boot_services::handle_protocol, 0, handle, addr(&pci_io_protocol_guid), addr(&pci))) ||
      !pci)
    return nullptr;
  const u8* protocol = reinterpret_cast<const u8*>(static_cast<uptr>(pci));
  u64 rom_size;
  // The size is a UINT64 in both layouts, so it is copied whole; efi_read_member would take only
  // four bytes of it on 32-bit firmware.
  memcpy(&rom_size, protocol + (firmware_is_64bit ? pci_io::rom_size.offset64 : pci_io::rom_size.offset32), 8);
  u64 image = efi_read_member(pci, pci_io::rom_image);
  // The limit is inclusive: 0x1000000 bytes pass, one more is refused. It also keeps the later
  // narrowing of body_length to 32 bits lossless.
  if (rom_size == 0 || rom_size > pci_rom_size_limit || !image) return nullptr;
  u64 block = 0;
  if (efi_failed(allocate_pool(efi_loader_data, rom_size + 64, &block))) {
    stub_print(msg_rom_alloc_failed);
    return nullptr;
  }
  setup_record* rom = record_at(block);
  // Clears the part in front of the image, which leaves next_record at 0 so that the record can
  // become the tail of the chain.
  memset(rom, 0, 64);
  rom->record_type = record_pci_rom;
  rom->body_length = static_cast<u32>(rom_size + sizeof(pci_rom_body));
  auto* body = reinterpret_cast<pci_rom_body*>(rom->body);
  body->rom_length = rom_size;
  // Configuration offsets 0 and 2 hold the vendor and device IDs. Each is read as one 16-bit unit
  // straight into the same offset of the body. From here on, every failure must free the block,
  // since the caller learns of it only through a non-null return.
  if (efi_failed(efi_protocol_call(pci, pci_io::pci_read, 0, pci_io_width_uint16, 0, 1, addr(rom->body + 0)))) {
    stub_print(msg_rom_vendor_failed);
    free_pool(block);
    return nullptr;
  }
  if (efi_failed(efi_protocol_call(pci, pci_io::pci_read, 0, pci_io_width_uint16, 2, 1, addr(rom->body + 2)))) {
    stub_print(msg_rom_devid_failed);
    free_pool(block);
    return nullptr;
  }
  // Zeroed first: 32-bit firmware writes only the low four bytes.
  u64 segment = 0, bus = 0, device = 0, function = 0;
  if (efi_failed(efi_protocol_call(pci, pci_io::get_location, 0, addr(&segment), addr(&bus), addr(&device),
                                   addr(&function)))) {
    free_pool(block);
    return nullptr;
  }
  body->segment_number = segment;
  body->bus_number = bus;
  body->device_number = device;
  body->function_number = function;
  memcpy(body->rom_image, reinterpret_cast<const void*>(static_cast<uptr>(image)), rom_size);
  return rom;
}
}  // namespace

// Links the record behind those already in the chain, or makes it the head. It doesn't touch the
// record's own next_record, so the caller must have zeroed that, and the record's memory must stay
// allocated afterwards.
void append_setup_record(boot_param_page* page, setup_record* record) {
  setup_record* tail = chain_tail(page);
  if (tail)
    tail->next_record = addr(record);
  else
    page->header.setup_record_head = addr(record);
}

// Adds one record for each PCI handle that yields a usable ROM. Failures are not reported to the
// caller: a device without a ROM is skipped, and a failed handle lookup leaves the chain as it
// was.
void collect_pci_option_roms(boot_param_page* page) {
  u64 size = 0;
  u64 handles = 0;
  // A call with size 0 and no buffer only asks for the space needed. The expected answer is
  // efi_buffer_too_small with size filled in; the second call then fetches the handles.
  efi_status status =
      efi_boot_call(boot_services::locate_handle, 0, efi_locate_by_protocol, addr(&pci_io_protocol_guid), 0, addr(&size), 0);
  if (status == efi_success) return;
  if (status != efi_buffer_too_small) return;
  if (efi_failed(allocate_pool(efi_loader_data, size, &handles))) {
    stub_print(msg_pci_handle_alloc_failed);
    return;
  }
  status = efi_boot_call(boot_services::locate_handle, 0, efi_locate_by_protocol, addr(&pci_io_protocol_guid), 0,
                         addr(&size), handles);
  if (efi_failed(status)) {
    free_pool(handles);
    return;
  }
  u32 width = firmware_is_64bit ? 8 : 4;
  // The size is in bytes and handles have the firmware's width: 40 bytes are 5 handles on 64-bit
  // firmware and 10 on 32-bit.
  for (u64 i = 0; i < size / width; ++i) {
    u64 handle = 0;
    memcpy(&handle, reinterpret_cast<const u8*>(static_cast<uptr>(handles)) + i * width, width);
    setup_record* rom = rom_record(handle);
    if (rom) append_setup_record(page, rom);
  }
  // Only the handle list is released; the ROM records now belong to the chain.
  free_pool(handles);
}

namespace {
constexpr u32 pci_command = 0x04;
// A 16-bit read here gets the subclass in the low byte and the base class in the high byte, so
// 0x0604 is base class 6, subclass 4.
constexpr u32 pci_class = 0x0a;
constexpr u16 pci_bus_master = 0x0004;
constexpr u16 class_vga = 0x0300;
constexpr u16 class_pci_bridge = 0x0604;

bool read_config_word(u64 pci, u32 offset, u16* value) {
  return !efi_failed(efi_protocol_call(pci, pci_io::pci_read, 0, pci_io_width_uint16, offset, 1, addr(value)));
}
}  // namespace

// Works in two passes over one handle list: drivers are detached first, then bridges lose bus
// mastering, so drivers are asked to stop before the path to memory above their devices is cut.
// Only failures to obtain the list are returned; trouble with a single device doesn't stop the
// rest.
efi_status stop_early_pci_dma() {
  u64 size = 0;
  efi_status status =
      efi_boot_call(boot_services::locate_handle, 0, efi_locate_by_protocol, addr(&pci_io_protocol_guid), 0, addr(&size), 0);
  // Having no PCI handles counts as success, as there is nothing to stop.
  if (status == efi_success || status == efi_not_found) return efi_success;
  if (status != efi_buffer_too_small) {
    stub_print(msg_pci_handles_failed);
    return status;
  }
  u64 handles = 0;
  status = allocate_pool(efi_loader_data, size, &handles);
  if (efi_failed(status)) {
    stub_print(msg_pci_handle_alloc_failed);
    return status;
  }
  status = efi_boot_call(boot_services::locate_handle, 0, efi_locate_by_protocol, addr(&pci_io_protocol_guid), 0,
                         addr(&size), handles);
  if (efi_failed(status)) {
    stub_print(msg_pci_handles_failed);
    free_pool(handles);
    return status;
  }
  u32 width = firmware_is_64bit ? 8 : 4;
  u64 count = size / width;
  // Copies one handle of the firmware's width into a zeroed u64, so a 32-bit handle comes out
  // zero-extended.
  auto handle_at = [&](u64 i) {
    u64 handle = 0;
    memcpy(&handle, reinterpret_cast<const u8*>(static_cast<uptr>(handles)) + i * width, width);
    return handle;
  };
  // Detach the drivers of devices behind bridges, the VGA display excepted.
  for (u64 i = 0; i < count; ++i) {
    u64 handle = handle_at(i);
    u64 pci = 0;
    if (efi_failed(efi_boot_call(boot_services::handle_protocol, 0, handle, addr(&pci_io_protocol_guid), addr(&pci))))
      continue;
    u64 segment = 0, bus = 0, device = 0, function = 0;
    // Devices on bus 0 are passed over, whatever their segment. A null instance ends here too,
    // because efi_protocol_call returns efi_unsupported for it.
    if (efi_failed(efi_protocol_call(pci, pci_io::get_location, 0, addr(&segment), addr(&bus), addr(&device),
                                     addr(&function))) ||
        bus == 0)
      continue;
    u16 class_word = 0;
    // A device whose class can't be read is left connected, since it might be the display.
    if (!read_config_word(pci, pci_class, &class_word) || class_word == class_vga) continue;
    // The two zero arguments name no particular driver or child, which asks for all drivers of the
    // handle to be disconnected. The result is ignored.
    efi_boot_call(boot_services::disconnect_controller, 0, handle, 0, 0);
  }
  // Then stop every PCI-to-PCI bridge from mastering the bus.
  for (u64 i = 0; i < count; ++i) {
    u64 handle = handle_at(i);
    u64 pci = 0;
    if (efi_failed(efi_boot_call(boot_services::handle_protocol, 0, handle, addr(&pci_io_protocol_guid), addr(&pci))) ||
        !pci)
      continue;
    u16 class_word = 0, command = 0;
    if (!read_config_word(pci, pci_class, &class_word) || class_word != class_pci_bridge) continue;
    if (!read_config_word(pci, pci_command, &command) || !(command & pci_bus_master)) continue;
    // Clears one bit and writes the others back as read: 0x0107 becomes 0x0103.
    command = static_cast<u16>(command & ~pci_bus_master);
    if (efi_failed(efi_protocol_call(pci, pci_io::pci_write, 0, pci_io_width_uint16, pci_command, 1, addr(&command))))
      stub_print(msg_busmaster_failed);
  }
  free_pool(handles);
  return efi_success;
}

void collect_apple_properties(boot_param_page* page) {
  u64 vendor = efi_read_member(stub_state.firmware_system_table, system_table::firmware_vendor);
  // The comparison spans 12 bytes including the terminator, so a longer vendor name that merely
  // starts with these letters doesn't match.
  if (!vendor || memcmp(reinterpret_cast<const void*>(static_cast<uptr>(vendor)), apple_vendor, sizeof apple_vendor))
    return;
  u64 protocol = 0;
  if (efi_failed(efi_boot_call(boot_services::locate_protocol, 0, addr(&apple_properties_protocol_guid), 0,
                               addr(&protocol))))
    return;
  if (efi_read_member(protocol, apple_properties::version) != apple_properties_version) {
    stub_print(msg_properties_version);
    return;
  }
  u32 size = 0;
  // Asks for the size only; the status is ignored because a size still at 0 is what means there is
  // nothing to collect.
  efi_protocol_call(protocol, apple_properties::get_all, 0, 0, addr(&size));
  if (size == 0) return;
  setup_record* record;
  u32 room;
  for (;;) {
    u64 block = 0;
    // Remembers the capacity of this block, because the call below may overwrite size.
    room = size;
    // The extra 16 bytes are for the record header in front of the body. Widening before the
    // addition keeps a size near the 32-bit maximum from wrapping to a tiny allocation.
    if (efi_failed(allocate_pool(efi_loader_data, static_cast<u64>(size) + 16, &block))) {
      stub_print(msg_properties_alloc_failed);
      return;
    }
    record = record_at(block);
    efi_status status = efi_protocol_call(protocol, apple_properties::get_all, 0, addr(record->body), addr(&size));
    // If the properties grew since the size was asked for, size now holds the new need, and the
    // loop retries with a larger block. Any other status ends the loop.
    if (status != efi_buffer_too_small) break;
    free_pool(block);
  }
  // Pool memory isn't cleared, so the link must be zeroed before the record joins the chain.
  record->next_record = 0;
  record->record_type = record_apple_properties;
  // A failed copy may report any size: never describe more than the record holds.
  record->body_length = size < room ? size : room;
  append_setup_record(page, record);
}

}  // namespace boot
