// The firmware call layer: every firmware member the stub uses is read and
// called here, in the layout of the firmware's width; and the lookup of the
// firmware's configuration tables.
#include "image/efi/firmware.h"
#include "image/efi/stub_main.h"
#include "image/efi/stub_state.h"
#include "image/lib/records/uefi_records.h"
#include "image/lib/string.h"

namespace boot {

efi_thunk32_fn efi_thunk32;

namespace {

// The UEFI x64 convention; extra arguments beyond a function's own are
// harmless there, since the caller owns and releases the argument area.
using native_function = u64 (__attribute__((ms_abi)) *)(u64, u64, u64, u64, u64, u64);

efi_status call_function(u64 function, u32 wide_args, const u64* args, u32 count, bool widen = true) {
  if (firmware_is_64bit) {
    auto fn = reinterpret_cast<native_function>(static_cast<uptr>(function));
    return fn(args[0], args[1], args[2], args[3], args[4], args[5]);
  }
  // IA-32: pointers, handles and UINTN narrow to one word, 64-bit values
  // by value take two words, low half first.
  u32 words[8];
  u32 n = 0;
  for (u32 i = 0; i < count && n < 8; ++i) {
    words[n++] = static_cast<u32>(args[i]);
    if ((wide_args >> i) & 1) {
      if (n < 8) words[n++] = static_cast<u32>(args[i] >> 32);
    }
  }
  if (!efi_thunk32) return efi_unsupported;
  u32 result = efi_thunk32(static_cast<u32>(function), words, n);
  return widen ? efi_widen_status(result) : result;
}

}  // namespace

u64 efi_widen_status(u32 status) {
  return (static_cast<u64>(status) & 0x7fffffff) | (static_cast<u64>(status >> 31) << 63);
}

u32 efi_narrow_status(u64 status) { return static_cast<u32>(status) | static_cast<u32>(status >> 32); }

u64 efi_read_member(u64 table, efi_member member) {
  if (table == 0) return 0;
  const u8* base = reinterpret_cast<const u8*>(static_cast<uptr>(table));
  if (firmware_is_64bit) {
    u64 value;
    __builtin_memcpy(&value, base + member.offset64, 8);
    return value;
  }
  u32 value;
  __builtin_memcpy(&value, base + member.offset32, 4);
  return value;
}

efi_status efi_call(u64 table, efi_member member, u32 wide_args, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5,
                    u64 a6) {
  u64 args[6] = {a1, a2, a3, a4, a5, a6};
  u64 function = efi_read_member(table, member);
  if (function == 0) return efi_unsupported;
  // All six slots are passed (a NULL pointer argument is real); the callee
  // reads only its own.
  return call_function(function, wide_args, args, 6);
}

efi_status efi_boot_call(efi_member member, u32 wide_args, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
  u64 services = efi_read_member(stub_state.firmware_system_table, system_table::boot_services);
  return efi_call(services, member, wide_args, a1, a2, a3, a4, a5);
}

efi_status efi_runtime_call(efi_member member, u32 wide_args, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
  u64 services = efi_read_member(stub_state.firmware_system_table, system_table::runtime_services);
  return efi_call(services, member, wide_args, a1, a2, a3, a4, a5);
}

efi_status efi_protocol_call(u64 instance, efi_member member, u32 wide_args, u64 a1, u64 a2, u64 a3, u64 a4,
                             u64 a5) {
  // The instance is argument 0, so the caller's wide-argument bits move up.
  return efi_call(instance, member, wide_args << 1, instance, a1, a2, a3, a4, a5);
}

u64 efi_call_pointer(u64 table, efi_member member, u64 a1) {
  u64 function = efi_read_member(table, member);
  if (function == 0) return 0;
  u64 args[6] = {a1, 0, 0, 0, 0, 0};
  return call_function(function, 0, args, 1, false);
}

u64 find_config_table(const efi_guid_t& guid) {
  u64 tables = efi_read_member(stub_state.firmware_system_table, system_table::configuration_table);
  s32 count =
      static_cast<s32>(efi_read_member(stub_state.firmware_system_table, system_table::number_of_table_entries));
  u32 entry_size = firmware_is_64bit ? configuration_table_entry::size64 : configuration_table_entry::size32;
  for (s32 i = 0; i < count; ++i) {
    const u8* entry = reinterpret_cast<const u8*>(static_cast<uptr>(tables + static_cast<u64>(i) * entry_size));
    if (memcmp(entry, &guid, sizeof guid) != 0) continue;
    if (firmware_is_64bit) {
      u64 table;
      __builtin_memcpy(&table, entry + configuration_table_entry::vendor_table.offset64, 8);
      return table;
    }
    u32 table;
    __builtin_memcpy(&table, entry + configuration_table_entry::vendor_table.offset32, 4);
    return table;
  }
  return 0;
}

void exit_to_firmware(u64 handle, efi_status status) {
  u64 passed = firmware_is_64bit ? status : efi_narrow_status(status);
  efi_boot_call(boot_services::exit, 0, handle, passed, 0, 0);
  efi_halt_forever();
}

}  // namespace boot
