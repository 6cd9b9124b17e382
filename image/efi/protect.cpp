// Making firmware-protected memory executable for the kernel proper's code.
#include "image/efi/firmware.h"
#include "image/efi/messages.h"
#include "image/efi/print.h"
#include "image/efi/protect.h"
#include "image/efi/stub_state.h"
#include "image/lib/records/uefi_records.h"

namespace boot {

namespace {
// RO or XP: what keeps code from running in a system-memory block.
constexpr u64 blocking_attributes = efi_memory_ro | efi_memory_xp;
}

// Makes the pages holding [start, start + size) executable, through the memory attribute protocol
// when there is one, otherwise through the DXE services' memory map. Both ends grow to whole
// pages: start 0x1234 and size 0x1000 give base 0x1000 and end 0x3000. The protocol path also
// leaves the range read-only, so its contents must be final before the call. With neither service
// nothing is changed and the result is success.
efi_status unprotect_memory_range(u64 start, u64 size) {
  u64 base = start & ~(efi_page_size - 1);
  u64 end = (start + size + efi_page_size - 1) & ~(efi_page_size - 1);
  if (stub_state.memory_attribute_protocol) {
    efi_status status = efi_protocol_call(stub_state.memory_attribute_protocol, memory_attribute::set_attributes, 0b111,
                                          base, end - base, efi_memory_ro);
    if (efi_failed(status)) {
      stub_print(msg_set_ro_failed);
      return status;
    }
    // XP is cleared only after RO is in place, so these two calls do not make pages executable
    // while they are still writable.
    status = efi_protocol_call(stub_state.memory_attribute_protocol, memory_attribute::clear_attributes, 0b111, base,
                               end - base, efi_memory_xp);
    if (efi_failed(status)) stub_print(msg_clear_xp_failed);
    return status;
  }
  if (!stub_state.dxe_services_table) return efi_success;
  u64 position = start;
  // Each round asks for the descriptor covering position and moves on to that descriptor's end. A
  // failed lookup or attribute change ends the walk, but the function still returns efi_success.
  while (position < start + size) {
    gcd_memory_descriptor d{};
    efi_status status =
        efi_call(stub_state.dxe_services_table, dxe_services::get_memory_space_descriptor, 0b1, position, addr(&d));
    if (efi_failed(status)) break;
    u64 next = d.base_address + d.length;
    if (d.gcd_memory_type == gcd_system_memory && (d.attributes & blocking_attributes)) {
      // A descriptor can reach past the range on either side, so the change is clipped to [base,
      // end). Passing write-back alone drops RO and XP.
      u64 s = d.base_address > base ? d.base_address : base;
      u64 e = next < end ? next : end;
      status = efi_call(stub_state.dxe_services_table, dxe_services::set_memory_space_attributes, 0b111, s, e - s,
                        efi_memory_wb);
      if (efi_failed(status)) {
        stub_print(msg_unprotect_failed, s, e, status);
        break;
      }
    }
    // A descriptor that does not move the walk forward would loop for ever.
    if (next <= position) break;
    position = next;
  }
  return efi_success;
}

// Without the protocol the image is left as it is. The attributes are read before anything
// changes, because they decide below which half still needs work.
void protect_image_region(u64 base, u32 size, u64 code_size) {
  u64 protocol = 0;
  if (efi_failed(efi_boot_call(boot_services::locate_protocol, 0, addr(&memory_attribute_protocol_guid), 0,
                               addr(&protocol))))
    return;
  u64 attributes = 0;
  efi_status status = efi_protocol_call(protocol, memory_attribute::get_attributes, 0b011, base, size, addr(&attributes));
  if (efi_failed(status)) {
    stub_print(msg_get_attributes_failed, status);
    return;
  }
  if (efi_failed(efi_protocol_call(protocol, memory_attribute::set_attributes, 0b111, base, code_size, efi_memory_ro))) {
    stub_print(msg_remap_ro_failed);
    return;
  }
  // If the whole image was non-executable, only the code needs opening and the rest already has
  // XP. Otherwise the code already runs, and the part after it gets XP.
  if (attributes & efi_memory_xp) {
    if (efi_failed(efi_protocol_call(protocol, memory_attribute::clear_attributes, 0b111, base, code_size,
                                     efi_memory_xp)))
      stub_print(msg_remap_x_failed);
    return;
  }
  if (efi_failed(efi_protocol_call(protocol, memory_attribute::set_attributes, 0b111, base + code_size,
                                   size - code_size, efi_memory_xp)))
    stub_print(msg_remap_nx_failed);
}

}  // namespace boot
