// The initial RAM disk: from a LoadFile2 provider on the vendor media device
// path, else from "initrd=" files named in the load options.
#include "image/efi/firmware.h"
#include "image/efi/initrd.h"
#include "image/efi/memory.h"
#include "image/efi/messages.h"
#include "image/efi/options.h"
#include "image/efi/print.h"
#include "image/efi/stub_state.h"
#include "image/efi/tpm.h"
#include "image/lib/records/uefi_records.h"

namespace boot {

alignas(8) const u8 initrd_media_device_path[24] = {
    4, 3, 20, 0,  // media device path, vendor, 20 bytes
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    0x7f, 0xff, 4, 0,  // end of the entire device path
};

namespace {
// "initrd=" as UTF-16.
constexpr u16 initrd_option[] = {'i', 'n', 'i', 't', 'r', 'd', '='};

// The device-path road: EFI_NOT_FOUND when no provider exists, EFI_NOT_READY
// when the provider has nothing to give.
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
  // A size of 0 is no initial RAM disk; the firmware would refuse the
  // allocation of no pages and fail the boot with it.
  if (bytes == 0) return efi_not_ready;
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

namespace {
constexpr u64 file_chunk_bytes = 0x100000;
constexpr u32 file_info_fixed_bytes = 80;
constexpr u32 file_name_units = 256;
constexpr u32 file_info_bytes = file_info_fixed_bytes + 2 * file_name_units;  // 592
constexpr u64 file_mode_read = 1;
constexpr u32 file_size_offset = 8;

u64 round_pages(u64 bytes) { return (bytes + efi_page_size - 1) & ~(efi_page_size - 1); }

void close_file(u64 file) {
  if (file) efi_protocol_call(file, file_protocol::close, 0);
}

bool is_file_path_node(const u8* node) { return node[0] == 4 && node[1] == 4; }

// A file's path may be spread over consecutive file-path nodes, one piece
// in each (the firmware's text conversion makes a node of every piece
// between two '/'): the path is the pieces joined, with a separator between
// two of them unless one brings its own.  A piece ends at its first 0 unit.
// The path replaces the name, cut so that it keeps its terminator inside
// the field.
void join_file_path_nodes(const u8* node, u16* name) {
  constexpr u32 room = file_name_units - 1;
  auto separator = [](u16 c) { return c == '\\' || c == '/'; };
  u32 n = 0;
  while (is_file_path_node(node)) {
    u32 length = node[2] | (node[3] << 8);
    if (length < 4) break;  // a node that does not advance would hold the walk here
    const u8* text = node + 4;
    for (u32 i = 0; i < (length - 4) / 2 && n < room; ++i) {
      u16 c = static_cast<u16>(text[2 * i] | (text[2 * i + 1] << 8));
      if (c == 0) break;
      if (i == 0 && n && !separator(name[n - 1]) && !separator(c)) {
        name[n++] = '\\';
        if (n == room) break;
      }
      name[n++] = c;
    }
    node += length;
  }
  name[n] = 0;
}

// Looks the volume up that a converted device path leads to and opens it,
// replacing the name by the file path that remains.
efi_status open_volume_of_path(u64 path, u16* name, u64* root) {
  u64 handle = 0;
  if (efi_failed(efi_boot_call(boot_services::locate_device_path, 0, addr(&simple_file_system_protocol_guid),
                               addr(&path), addr(&handle))))
    return efi_success;
  u64 file_system = 0;
  if (efi_failed(efi_boot_call(boot_services::handle_protocol, 0, handle, addr(&simple_file_system_protocol_guid),
                               addr(&file_system))))
    return efi_success;
  const u8* node = reinterpret_cast<const u8*>(static_cast<uptr>(path));
  if (!is_file_path_node(node)) {
    stub_print(msg_unexpected_node, node[0], node[1]);
    return efi_load_error;
  }
  join_file_path_nodes(node, name);
  u64 volume = 0;
  efi_status status = efi_protocol_call(file_system, simple_file_system::open_volume, 0, addr(&volume));
  if (efi_failed(status)) {
    stub_print(msg_open_volume_failed);
    if (status == efi_unsupported || status == efi_not_found) return efi_success;
    return status;
  }
  *root = volume;
  return efi_success;
}

// Opens the volume that the name's device-path text names, replacing the
// name by the file path on that volume.  *root stays 0 when the name does
// not name a volume (or that volume cannot be opened for a reason that
// lets the image's own volume be tried).
efi_status open_named_volume(u16* name, u64* root) {
  if (!stub_state.device_path_from_text_protocol) {
    u64 found = 0;
    if (efi_failed(efi_boot_call(boot_services::locate_protocol, 0, addr(&device_path_from_text_protocol_guid), 0,
                                 addr(&found))))
      return efi_success;
    stub_state.device_path_from_text_protocol = found;
  }
  // The conversion takes only the text, no protocol instance, and returns
  // a path in pool memory that is ours to free.
  u64 path = efi_call_pointer(stub_state.device_path_from_text_protocol,
                              device_path_from_text::convert_text_to_device_path, addr(name));
  if (!path) return efi_success;
  efi_status status = open_volume_of_path(path, name, root);
  free_pool(path);
  return status;
}

efi_status allocate_file_buffer(u64 bytes, u64* address, u64 soft_limit, u64 hard_limit) {
  if (soft_limit < hard_limit) {
    efi_status status = allocate_pages_below(bytes, address, soft_limit);
    if (status != efi_out_of_resources) return status;
  }
  return allocate_pages_below(bytes, address, hard_limit);
}

// The load options that remain to be searched for the option's name.
struct option_scan {
  const u16* units;
  u64 remaining;
};

// The files read so far, back to back in one buffer of whole pages (none
// while the total is 0).
struct file_buffer {
  u64 address;
  u64 total;
};

// Copies the next file name that follows the option's name into the name
// field and moves the scan behind it; false when no further name follows.
bool next_file_name(option_scan* scan, const u16* option, u32 option_bytes, u16* name) {
  u64 name_units = option_bytes / 2;
  for (;;) {
    const u16* units = scan->units;
    u64 remaining = scan->remaining;
    // The next occurrence of the option name with at least one unit behind it.
    u64 found = ~0ull;
    for (u64 p = 0; p + name_units < remaining; ++p) {
      if (__builtin_memcmp(units + p, option, option_bytes) == 0) {
        found = p;
        break;
      }
    }
    if (found == ~0ull) return false;
    u64 pos = found + name_units;
    while (pos < remaining && (units[pos] == '/' || units[pos] == '\\')) ++pos;
    u32 n = 0;
    while (n < file_name_units - 1 && pos < remaining) {
      u16 c = units[pos];
      if (c == 0 || c == ' ' || c == '\n') break;
      name[n++] = c;
      ++pos;
    }
    name[n] = 0;
    if (pos < remaining && n < file_name_units - 1) ++pos;  // the unit that ended the name
    scan->units += pos;
    scan->remaining -= pos;
    // An empty value ("initrd=" before the options' closing 0 unit, say)
    // names no file.
    if (n) return true;
  }
}

// Opens the volume that the name leads to, else the image's own, into
// *root and the named file on it into *file; the caller closes both.
efi_status open_file(u64 image, u16* name, u64* root, u64* file) {
  efi_status status = open_named_volume(name, root);
  if (efi_failed(status)) return status;
  if (!*root) {
    u64 device = efi_read_member(image, loaded_image_members::device_handle);
    u64 file_system = 0;
    status = efi_boot_call(boot_services::handle_protocol, 0, device, addr(&simple_file_system_protocol_guid),
                           addr(&file_system));
    if (efi_failed(status)) {
      stub_print(msg_fs_proto_failed);
      return status;
    }
    u64 volume = 0;
    status = efi_protocol_call(file_system, simple_file_system::open_volume, 0, addr(&volume));
    if (efi_failed(status)) {
      stub_print(msg_open_volume_failed);
      return status;
    }
    *root = volume;
  }
  for (u16* c = name; *c; ++c)
    if (*c == '/') *c = '\\';
  u64 opened = 0;
  status = efi_protocol_call(*root, file_protocol::open, 0b1100, addr(&opened), addr(name), file_mode_read, 0);
  if (efi_failed(status)) {
    stub_print(msg_open_file_failed, name);
    return status;
  }
  *file = opened;
  return efi_success;
}

// Reads the file behind the bytes already in the buffer, growing the
// buffer when the file does not fit its pages.
efi_status read_one_file(u64 file, u8* info, file_buffer* buffer, u64 chunk, u64 soft_limit, u64 hard_limit) {
  u64 info_size = file_info_bytes;
  efi_status status =
      efi_protocol_call(file, file_protocol::get_info, 0, addr(&file_info_id_guid), addr(&info_size), addr(info));
  if (efi_failed(status)) {
    stub_print(msg_file_info_failed);
    return status;
  }
  u64 file_size;
  __builtin_memcpy(&file_size, info + file_size_offset, 8);
  u64 total = buffer->total;
  u64 new_total = total + file_size;
  // A size that wraps the total or its page rounding would pass for one
  // that fits the buffer and send the Read below or past it: it fails as
  // an allocation would.
  bool wraps = new_total < total || round_pages(new_total) < new_total;
  if (wraps || round_pages(new_total) > round_pages(total)) {
    u64 grown = 0;
    status = wraps ? efi_out_of_resources : allocate_file_buffer(new_total, &grown, soft_limit, hard_limit);
    if (efi_failed(status)) {
      stub_print(msg_file_alloc_failed);
      return status;
    }
    if (buffer->address) {
      __builtin_memcpy(reinterpret_cast<void*>(static_cast<uptr>(grown)),
                       reinterpret_cast<const void*>(static_cast<uptr>(buffer->address)), total);
      release_pages(total, buffer->address);
    }
    buffer->address = grown;
  }
  // The buffer's pages are the new total's from here on, also when a
  // read fails and the caller releases them.
  buffer->total = new_total;
  u64 done = 0;
  while (done < file_size) {
    u64 want = file_size - done < chunk ? file_size - done : chunk;
    u64 got = want;
    status = efi_protocol_call(file, file_protocol::read, 0, addr(&got), buffer->address + total + done);
    // A read that brings nothing would never finish the file.
    if (!efi_failed(status) && (got == 0 || got > want)) status = efi_load_error;
    if (efi_failed(status)) {
      stub_print(msg_read_file_failed);
      return status;
    }
    done += got;
  }
  return efi_success;
}
}  // namespace

efi_status load_cmdline_files(u64 image, const u16* option, u32 option_bytes, u64 soft_limit, u64 hard_limit,
                              u64* address, u64* size) {
  if (!address || !size) return efi_invalid_parameter;
  u64 options = 0;
  u32 options_size = 0;
  read_load_options(image, &options, &options_size);
  unwrap_load_option(&options, &options_size);
  option_scan scan{reinterpret_cast<const u16*>(static_cast<uptr>(options)), options ? options_size / 2 : 0};
  u64 chunk = stub_state.stub_nochunk ? ~0ull : file_chunk_bytes;
  file_buffer buffer{0, 0};
  alignas(8) u8 info[file_info_bytes];
  u16* name = reinterpret_cast<u16*>(info + file_info_fixed_bytes);

  efi_status status = efi_success;
  while (!efi_failed(status) && next_file_name(&scan, option, option_bytes, name)) {
    u64 root = 0, file = 0;
    status = open_file(image, name, &root, &file);
    if (!efi_failed(status)) status = read_one_file(file, info, &buffer, chunk, soft_limit, hard_limit);
    close_file(file);
    close_file(root);
  }
  if (efi_failed(status)) {
    // Nothing stays allocated after an error.
    if (buffer.address) release_pages(buffer.total, buffer.address);
    buffer = {0, 0};
  }
  *address = buffer.address;
  *size = buffer.total;
  if (efi_failed(status)) return status;
  return buffer.total ? efi_success : efi_not_ready;
}

efi_status obtain_initrd(u64 image, u64 soft_limit, u64 hard_limit, initrd_table** table_out) {
  if (stub_state.stub_noinitrd) return efi_success;
  u64 base = 0, size = 0;
  efi_status status = load_from_device_path(hard_limit, &base, &size);
  if (status == efi_not_ready) return efi_success;
  if (!efi_failed(status)) {
    stub_print(msg_initrd_from_device_path);
    if (size && measure_into_pcr(base, size, measured_initrd) == efi_success) stub_print(msg_initrd_measured);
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
