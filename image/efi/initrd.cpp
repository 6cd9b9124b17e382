// The initial RAM disk: from a LoadFile2 provider on the vendor media device
// path, else from "initrd=" files named in the load options.
#include "image/efi/efi.h"

namespace boot {

alignas(8) const u8 initrd_media_device_path[24] = {
    4, 3, 20, 0,  // media device path, vendor, 20 bytes
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    0x7f, 0xff, 4, 0,  // end of the entire device path
};

namespace {
// "initrd=" as UTF-16.
constexpr u16 initrd_option[] = {'i', 'n', 'i', 't', 'r', 'd', '='};

// The device-path road.  *found_nothing is set when no provider exists.
efi_status load_from_device_path(u64 hard_limit, u64* base, u64* size) {
  u64 path = addr(initrd_media_device_path);
  u64 handle = 0;
  efi_status status =
      efi_boot_call(boot_services::locate_device_path, 0, addr(&load_file2_protocol_guid), addr(&path), addr(&handle));
  if (efi_failed(status)) return status;
  u64 load_file = 0;
  status = efi_boot_call(boot_services::handle_protocol, 0, handle, addr(&load_file2_protocol_guid), addr(&load_file));
  if (efi_failed(status)) return status;
  u64 bytes = 0;
  status = efi_protocol_call(load_file, load_file2::load_file, 0, path, 0, addr(&bytes), 0);
  if (status != efi_buffer_too_small) return efi_load_error;
  u64 address = 0;
  status = allocate_pages_below(bytes, &address, hard_limit);
  if (efi_failed(status)) return status;
  u64 loaded = bytes;
  status = efi_protocol_call(load_file, load_file2::load_file, 0, path, 0, addr(&loaded), address);
  if (efi_failed(status)) {
    release_pages(bytes, address);
    return efi_load_error;
  }
  // The provider may deliver less than it announced, never more than the
  // pages hold.
  *base = address;
  *size = loaded < bytes ? loaded : bytes;
  return efi_success;
}
}  // namespace

efi_status load_cmdline_files(u64 image, const u16* option, u32 option_bytes, u64 soft_limit, u64 hard_limit,
                              u64* address, u64* size) {
  if (!address || !size) return efi_invalid_parameter;
  // Files named in the load options are not read yet: nothing loaded.
  *address = 0;
  *size = 0;
  return efi_not_ready;
}

efi_status obtain_initrd(u64 image, u64 soft_limit, u64 hard_limit, initrd_table** table_out) {
  if (stub_noinitrd) return efi_success;
  u64 base = 0, size = 0;
  efi_status status = load_from_device_path(hard_limit, &base, &size);
  if (!efi_failed(status)) {
    stub_print(msg_initrd_from_device_path);
    if (size && measure_into_pcr(base, size, 9, 0, "Quorm initrd") == efi_success) stub_print(msg_initrd_measured);
  } else if (status == efi_not_found) {
    if (!image) return efi_success;
    status = load_cmdline_files(image, initrd_option, sizeof initrd_option, soft_limit, hard_limit, &base, &size);
    if (status == efi_unsupported || status == efi_not_ready) return efi_success;
    if (efi_failed(status)) {
      stub_print(msg_initrd_failed, status);
      return status;
    }
    stub_print(msg_initrd_from_cmdline);
  } else {
    stub_print(msg_initrd_failed, status);
    return status;
  }

  u64 block = 0;
  status = allocate_pool(efi_loader_data, sizeof(initrd_table), &block);
  if (!efi_failed(status)) {
    auto* table = reinterpret_cast<initrd_table*>(static_cast<uptr>(block));
    table->base = base;
    table->size = size;
    status = efi_boot_call(boot_services::install_configuration_table, 0, addr(&initrd_media_guid), block);
    if (!efi_failed(status)) {
      if (table_out) *table_out = table;
      return efi_success;
    }
    free_pool(block);
  }
  release_pages(size, base);
  stub_print(msg_initrd_failed, status);
  return status;
}

}  // namespace boot
