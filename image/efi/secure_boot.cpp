// Whether UEFI Secure Boot was in force, from the firmware's variables.
#include "image/efi/firmware.h"
#include "image/efi/messages.h"
#include "image/efi/print.h"
#include "image/efi/secure_boot.h"
#include "image/lib/records/boot_records.h"
#include "image/lib/records/uefi_records.h"

namespace boot {

namespace {
// Reduces three firmware variables to one Secure Boot mode for the boot-parameter page. SecureBoot
// and SetupMode decide first, and MokSBStateRT can then still turn the answer to disabled.
constexpr u16 secure_boot_name[] = {'S', 'e', 'c', 'u', 'r', 'e', 'B', 'o', 'o', 't', 0};
constexpr u16 setup_mode_name[] = {'S', 'e', 't', 'u', 'p', 'M', 'o', 'd', 'e', 0};
constexpr u16 mok_state_name[] = {'M', 'o', 'k', 'S', 'B', 'S', 't', 'a', 't', 'e', 'R', 'T', 0};
constexpr u32 variable_non_volatile = 1;
}  // namespace

efi_status get_variable(const u16* name, const efi_guid_t& vendor, u32* attributes, u64* size, void* data) {
  return efi_runtime_call(runtime_services::get_variable, 0, addr(name), addr(&vendor), addr(attributes), addr(size),
                          addr(data));
}

u8 get_secure_boot_mode() {
  u8 secure_boot = 0;
  u64 size = 1;
  efi_status status = get_variable(secure_boot_name, global_variable_guid, nullptr, &size, &secure_boot);
  // A missing variable means disabled, while any other read error means unknown.
  if (status == efi_not_found) return secure_boot_disabled;
  if (efi_failed(status)) {
    stub_print(msg_secure_boot_unknown);
    return secure_boot_unknown;
  }
  u8 setup_mode = 0;
  size = 1;
  // The status is ignored: without the variable, setup_mode keeps its 0 and does not disable
  // anything.
  get_variable(setup_mode_name, global_variable_guid, nullptr, &size, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return secure_boot_disabled;
  u8 mok_state = 0;
  u32 attributes = 0;
  size = 1;
  status = get_variable(mok_state_name, mok_vendor_guid, &attributes, &size, &mok_state);
  // The value counts only if the variable is volatile. One kept in non-volatile storage is
  // ignored, and the mode stays enabled.
  if (!efi_failed(status) && !(attributes & variable_non_volatile) && mok_state == 1) return secure_boot_disabled;
  stub_print(msg_secure_boot_enabled);
  return secure_boot_enabled;
}

}  // namespace boot
