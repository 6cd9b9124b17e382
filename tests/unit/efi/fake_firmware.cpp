/*
 * Builds, inside the test process, a UEFI firmware that the boot stub can run against: tables of
 * real function pointers whose services work on one shared firmware object, reached through
 * current. A call from the stub lands in a service, which records itself, may be answered by a
 * status the test has queued, and otherwise acts on the modelled state. Constructing the object
 * fills the tables; attach then points the stub's state at its system table, so it has to come
 * before stub code runs. Table entries are host addresses, which a and p convert to and from
 * integers. Destroying the object releases the memory still held.
 */
#include "tests/unit/efi/fake_firmware.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "image/decompressor/build_constants.h"
#include "image/efi/stub_main.h"

// What the image's assembly and link provide.
extern "C" {
// Not const, unlike the values below, so a test can change it; attach sets it back to 1.
boot::u8 firmware_is_64bit = 1;
const boot::u8 compressed_payload[16] = {};
const boot::u32 compressed_length = 0;
const boot::u32 decompressed_payload_size = 0;
const boot::u64 kernel_memory_size = 0x1e2c000;
const boot::u64 kernel_code_size = 0xe00000;
const boot::u64 relocation_window = 0;
}

namespace boot {
// The machine entries: tests see them as exceptions.
extern "C" void efi_enter_kernel(u64 entry, boot_param_page* page) { throw std::runtime_error("enter kernel"); }
extern "C" void efi_halt_forever() { throw std::runtime_error("halt"); }
extern "C" void efi_load_gdt(u16 limit, u64 base) {}
}  // namespace boot

namespace fake {

// The services are plain functions with no context argument, so this is their only way to the
// state. The constructor and attach both set it, and the latest of them wins.
firmware* current;

// UEFI on x86-64 uses the Microsoft calling convention. A service without this attribute would
// take its arguments from the wrong registers.
#define MS __attribute__((ms_abi))

namespace {

using boot::efi_success;

// Takes the next status queued under this name, one per call. False means that nothing is queued
// and the service should do its normal work. With two statuses queued, the third call is the first
// to behave normally.
bool scripted_status(const std::string& name, efi_status* status) {
  auto it = current->scripted.find(name);
  if (it == current->scripted.end() || it->second.empty()) return false;
  *status = it->second.front();
  it->second.pop_front();
  return true;
}

// The call is stored before the hook runs, so on_call already finds it in calls. Services record
// before they look for a scripted status or touch state, which lets the hook still queue a status
// or alter the model for this very call.
void record(const std::string& name, std::initializer_list<u64> args) {
  current->calls.push_back({name, args});
  if (current->on_call) current->on_call(name);
}

template <typename T>
T* p(u64 v) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(v));
}

// Returns from the enclosing service, so it belongs after record and ahead of any change to state.
// A scripted success also skips the body: the outputs stay unwritten although the caller is told
// that the call worked.
#define SCRIPTED(name)                                  \
  do {                                                  \
    efi_status s_;                                      \
    if (scripted_status(name, &s_)) return s_;          \
  } while (0)

MS u64 output_string(u64 self, u64 text) {
  record("OutputString", {self, text});
  std::u16string piece;
  for (const u16* t = p<const u16>(text); *t; ++t) piece.push_back(*t);
  current->console_pieces.push_back(piece);
  return efi_success;
}

// The highest run of count free pages of the modelled memory that ends at
// or below the limit (AllocateMaxAddress) or anywhere (AllocateAnyPages).
efi_status allocate_modelled_pages(u64 type, u64 count, u64 address) {
  // Works on page_used, one flag per 4096-byte page counted from memory_base. The chosen address
  // goes out through the same variable that brought the limit in.
  auto& used = current->page_used;
  u64 end = used.size();
  if (type == boot::efi_allocate_max_address) {
    u64 limit = *p<u64>(address);
    // The limit is the last byte that may be used, hence the + 1. With a base of 0x100000, a limit
    // of 0x103fff gives 0x4000 / 4096 = 4 pages, while 0x103ffe gives only 3. The test for a limit
    // under the base comes first because the subtraction is unsigned and would wrap.
    end = limit < current->memory_base ? 0 : std::min<u64>(end, (limit - current->memory_base + 1) / 4096);
  }
  u64 free_run = 0;
  // Walks down from the last allowed page and counts free neighbours; when the count is reached,
  // page is the lowest page of the run. With end 8, page 6 used and count 2, page 7 gives a run of
  // 1, page 6 resets it, and pages 5 and 4 are taken. A count of zero ends the loop at once and is
  // refused.
  for (u64 page = end; page-- > 0 && count;) {
    free_run = used[page] ? 0 : free_run + 1;
    if (free_run < count) continue;
    std::fill(used.begin() + page, used.begin() + page + count, true);
    u64 block = current->memory_base + page * 4096;
    // The fill is not zero, so code that expects cleared pages does not find them so here.
    std::memset(p<void>(block), 0xcc, count * 4096);
    *p<u64>(address) = block;
    current->pages[block] = count;
    return efi_success;
  }
  return boot::efi_out_of_resources;
}

// The base is compared first because the unsigned difference would wrap for lower addresses.
// Without model_memory the base is zero and the answer is false.
bool in_modelled_memory(u64 address) {
  return current->memory_base && address >= current->memory_base &&
         address - current->memory_base < current->page_used.size() * 4096;
}

MS u64 allocate_pages(u64 type, u64 memory_type, u64 count, u64 address) {
  record("AllocatePages", {type, memory_type, count, *p<u64>(address)});
  SCRIPTED("AllocatePages");
  // A request for a fixed address is only noted. No memory is set aside and page_used is not
  // consulted, so the model puts nothing behind that address.
  if (type == boot::efi_allocate_address) {
    current->fixed_allocations.push_back({*p<u64>(address), count});
    return efi_success;
  }
  // With modelled memory the limit in address is honoured. The host allocation below picks its own
  // place and does not look at the limit.
  if (current->memory_base) return allocate_modelled_pages(type, count, address);
  // More than the host can give is refused, as firmware refuses more than
  // it has.
  void* block = count && count <= (1ull << 20) ? std::aligned_alloc(4096, count * 4096) : nullptr;
  if (!block) return boot::efi_out_of_resources;
  std::memset(block, 0xcc, count * 4096);
  *p<u64>(address) = a(block);
  current->pages[a(block)] = count;
  return efi_success;
}

MS u64 free_pages(u64 address, u64 count) {
  record("FreePages", {address, count});
  // What the stub asked for is kept as given, also when the address is unknown, so a test can
  // compare the freed count with the allocated one.
  current->freed_pages.push_back({address, count});
  auto it = current->pages.find(address);
  if (it != current->pages.end()) {
    if (in_modelled_memory(address)) {
      u64 first = (address - current->memory_base) / 4096;
      // The whole block is released, using the length stored at allocation and not the count
      // passed in. The address must be the start of a block, since pages is keyed by it.
      std::fill(current->page_used.begin() + first, current->page_used.begin() + first + it->second, false);
    } else {
      std::free(p<void>(address));
    }
    // Dropping the entry keeps the destructor from freeing the block again, and makes a second
    // free of the same address a mere record.
    current->pages.erase(it);
  }
  return efi_success;
}

MS u64 get_memory_map(u64 size, u64 map, u64 key, u64 descriptor_size, u64 version) {
  record("GetMemoryMap", {*p<u64>(size), map});
  SCRIPTED("GetMemoryMap");
  // The descriptor size and version are written even when the buffer turns out too small, so a
  // first call with no buffer can learn them. The key is written only together with a map.
  u64 needed = current->memory_map.size() * current->descriptor_size;
  *p<u64>(descriptor_size) = current->descriptor_size;
  *p<u32>(version) = 1;
  if (*p<u64>(size) < needed || map == 0) {
    *p<u64>(size) = needed;
    return boot::efi_buffer_too_small;
  }
  u8* out = p<u8>(map);
  // Clears the gaps between entries. If descriptor_size is 48 and the structure takes 40 bytes,
  // entries start 48 apart and the last 8 bytes of each are zero.
  std::memset(out, 0, needed);
  // Each descriptor takes descriptor_size bytes, also when that is less
  // than the fields it should hold.
  size_t each = std::min<size_t>(current->descriptor_size, sizeof(boot::efi_memory_descriptor));
  for (size_t i = 0; i < current->memory_map.size(); ++i)
    std::memcpy(out + i * current->descriptor_size, &current->memory_map[i], each);
  *p<u64>(size) = needed;
  *p<u64>(key) = current->map_key;
  return efi_success;
}

MS u64 allocate_pool(u64 type, u64 size, u64 out) {
  record("AllocatePool", {type, size});
  SCRIPTED("AllocatePool");
  if (size > (1ull << 32)) return boot::efi_out_of_resources;
  // An empty request still gets one byte, so that it has an address of its own to return and to
  // free later.
  void* block = std::malloc(size ? size : 1);
  std::memset(block, 0xa5, size);
  // Membership in pool marks a block as live. free_pool frees only what it finds here, and the
  // destructor frees whatever remains.
  current->pool.insert(a(block));
  *p<u64>(out) = a(block);
  return efi_success;
}

MS u64 free_pool(u64 block) {
  record("FreePool", {block});
  current->freed_pool.push_back(block);
  // A block that is not in pool, or was already freed, is recorded and answered with success, but
  // the host heap is not touched.
  if (current->pool.erase(block)) std::free(p<void>(block));
  return efi_success;
}

bool guid_is(u64 guid, const boot::efi_guid_t& want) { return std::memcmp(p<void>(guid), &want, 16) == 0; }

// Bytes of a device path before its end node.
size_t device_path_bytes(const u8* path) {
  // Bytes 2 and 3 of a node are its length, low byte first, and include the 4-byte header, so
  // adding the length reaches the next node. The path needs an end node of type 0x7f and no node
  // of length zero, or the walk would not stop.
  size_t n = 0;
  while (path[n] != 0x7f) n += path[n + 2] | (path[n + 3] << 8);
  return n;
}

MS u64 handle_protocol(u64 handle, u64 guid, u64 out) {
  record("HandleProtocol", {handle, guid});
  SCRIPTED("HandleProtocol");
  // The handle is not checked for the loaded image or for LoadFile2. The device protocols below
  // are given only for the handle they were added under.
  if (guid_is(guid, boot::loaded_image_protocol_guid)) {
    *p<u64>(out) = a(current->loaded_image);
    return efi_success;
  }
  if (guid_is(guid, boot::load_file2_protocol_guid) && current->has_load_file2) {
    *p<u64>(out) = a(current->load_file2);
    return efi_success;
  }
  for (auto& d : current->uga_devices) {
    if (d.handle != handle) continue;
    if (guid_is(guid, boot::uga_draw_protocol_guid)) {
      *p<u64>(out) = a(d.protocol);
      return efi_success;
    }
    if (guid_is(guid, boot::pci_io_protocol_guid) && d.pci) {
      *p<u64>(out) = 0x9c19;
      return efi_success;
    }
  }
  for (auto& d : current->pci_devices) {
    if (d.handle == handle && guid_is(guid, boot::pci_io_protocol_guid)) {
      *p<u64>(out) = a(d.protocol);
      return efi_success;
    }
  }
  for (auto& d : current->gop_devices) {
    if (d.handle != handle) continue;
    if (guid_is(guid, boot::graphics_output_protocol_guid)) {
      *p<u64>(out) = a(d.protocol);
      return efi_success;
    }
    if (guid_is(guid, boot::console_out_device_guid) && d.console_out) {
      *p<u64>(out) = 1;
      return efi_success;
    }
  }
  for (auto& v : current->volumes) {
    if (v.handle == handle && guid_is(guid, boot::simple_file_system_protocol_guid)) {
      *p<u64>(out) = a(v.protocol);
      return efi_success;
    }
  }
  // The default file system sits on handle 0xd15c, the same value the constructor stores as the
  // loaded image's device. Volumes are looked at first, so one added under that handle takes
  // precedence.
  if (guid_is(guid, boot::simple_file_system_protocol_guid) && current->has_file_system && handle == 0xd15c) {
    *p<u64>(out) = a(current->file_system);
    return efi_success;
  }
  return boot::efi_unsupported;
}

MS u64 locate_handle(u64 type, u64 guid, u64 key, u64 size, u64 buffer) {
  record("LocateHandle", {type, *p<u64>(size), buffer});
  SCRIPTED("LocateHandle");
  // The search type is not used; the GUID alone picks the device list. Handles come out in the
  // order in which the test added them.
  std::vector<u64> handles;
  if (guid_is(guid, boot::graphics_output_protocol_guid))
    for (auto& d : current->gop_devices) handles.push_back(d.handle);
  if (guid_is(guid, boot::pci_io_protocol_guid))
    for (auto& d : current->pci_devices) handles.push_back(d.handle);
  if (guid_is(guid, boot::uga_draw_protocol_guid))
    for (auto& d : current->uga_devices) handles.push_back(d.handle);
  if (handles.empty()) return boot::efi_not_found;
  u64 needed = handles.size() * 8;
  // A missing or short buffer gets the needed size in bytes, so the caller can allocate and ask
  // again. Three handles need 24.
  if (*p<u64>(size) < needed || buffer == 0) {
    *p<u64>(size) = needed;
    return boot::efi_buffer_too_small;
  }
  for (size_t i = 0; i < handles.size(); ++i) p<u64>(buffer)[i] = handles[i];
  *p<u64>(size) = needed;
  return efi_success;
}

MS u64 locate_device_path(u64 guid, u64 path, u64 handle) {
  record("LocateDevicePath", {guid, *p<u64>(path)});
  SCRIPTED("LocateDevicePath");
  if (guid_is(guid, boot::load_file2_protocol_guid) && current->has_load_file2) {
    // The vendor node matches; the end node remains.
    *p<u64>(path) += 20;
    *p<u64>(handle) = 0x4a4a;
    return efi_success;
  }
  if (guid_is(guid, boot::simple_file_system_protocol_guid)) {
    // The volume whose path is the longest leading part of the given one.
    const u8* given = p<const u8>(*p<u64>(path));
    size_t given_bytes = device_path_bytes(given);
    const firmware::volume* best = nullptr;
    size_t best_bytes = 0;
    for (auto& v : current->volumes) {
      std::vector<u8> own = device_path_of_text(v.path);
      // Leaves out the 4-byte end node, since only the leading nodes have to match. A volume whose
      // text cannot be turned into a path yields an empty vector; the subtraction then wraps to a
      // huge number and the first test below rejects it.
      size_t n = own.size() - 4;
      // Of volumes at PciRoot(0), 6 bytes, and PciRoot(0)/Pci(1), 12 bytes, a file on the second
      // matches both and gets the longer. For equal lengths the one added later wins, because of
      // the >=.
      if (n <= given_bytes && n >= best_bytes && std::memcmp(own.data(), given, n) == 0) {
        best = &v;
        best_bytes = n;
      }
    }
    if (!best) return boot::efi_not_found;
    *p<u64>(path) += best_bytes;
    *p<u64>(handle) = best->handle;
    return efi_success;
  }
  return boot::efi_not_found;
}

MS u64 install_configuration_table(u64 guid, u64 table) {
  record("InstallConfigurationTable", {guid, table});
  SCRIPTED("InstallConfigurationTable");
  auto& t = current->config_tables;
  for (auto it = t.begin(); it != t.end(); ++it) {
    if (std::memcmp(&it->guid, p<void>(guid), 16) == 0) {
      // A known GUID with a table replaces the entry and with null removes it. Null for an unknown
      // GUID is reported as not found below.
      if (table)
        it->table = table;
      else
        t.erase(it);
      // The stub reads a packed copy and not config_tables, so each change has to be carried over
      // before returning.
      current->sync_config_tables();
      return efi_success;
    }
  }
  if (!table) return boot::efi_not_found;
  config_entry e;
  std::memcpy(&e.guid, p<void>(guid), 16);
  e.table = table;
  t.push_back(e);
  current->sync_config_tables();
  return efi_success;
}

MS u64 exit_service(u64 handle, u64 status, u64 size, u64 data) {
  record("Exit", {handle, status, size, data});
  return efi_success;  // a broken firmware that returns: the stub must halt
}

MS u64 exit_boot_services(u64 handle, u64 key) {
  record("ExitBootServices", {handle, key});
  SCRIPTED("ExitBootServices");
  // Models a memory map that changes during the first exit: the new descriptors raise map_key, so
  // the key the caller brought no longer matches and the call fails. The list is then empty, and a
  // retry with a fresh map succeeds. A scripted status returns earlier and leaves the additions
  // pending.
  auto& added = current->added_at_first_exit;
  if (!added.empty()) {
    current->memory_map.insert(current->memory_map.end(), added.begin(), added.end());
    added.clear();
    ++current->map_key;
  }
  if (key != current->map_key) return boot::efi_invalid_parameter;
  current->exit_boot_services_key = key;
  return efi_success;
}

MS u64 locate_protocol(u64 guid, u64 registration, u64 out) {
  record("LocateProtocol", {guid, registration});
  SCRIPTED("LocateProtocol");
  if (guid_is(guid, boot::rng_protocol_guid) && current->has_rng) {
    *p<u64>(out) = a(current->rng);
    return efi_success;
  }
  if (guid_is(guid, boot::tcg2_protocol_guid) && current->has_tcg2) {
    *p<u64>(out) = a(current->tcg2);
    return efi_success;
  }
  if (guid_is(guid, boot::device_path_from_text_protocol_guid) && current->has_device_path_from_text) {
    *p<u64>(out) = a(current->device_path_from_text);
    return efi_success;
  }
  if (guid_is(guid, boot::memory_attribute_protocol_guid) && current->has_memory_attribute) {
    *p<u64>(out) = a(current->memory_attribute);
    return efi_success;
  }
  return boot::efi_not_found;
}

MS u64 tcg2_get_event_log(u64 self, u64 format, u64 location, u64 last, u64 truncated) {
  record("GetEventLog", {format});
  SCRIPTED("GetEventLog");
  // The format is used as an index below, so only 0 to 2 may pass.
  if (format > 2) return boot::efi_invalid_parameter;
  *p<u64>(location) = current->log_location[format];
  *p<u64>(last) = current->log_last_entry[format];
  *p<u8>(truncated) = 0;
  return efi_success;
}

MS u64 tcg2_hash_log_extend_event(u64 self, u64 flags, u64 data, u64 length, u64 event) {
  record("HashLogExtendEvent", {flags, data, length});
  SCRIPTED("HashLogExtendEvent");
  // The event starts with its own total size in 4 bytes. That many bytes are copied, the size
  // field included, so the test can examine the event after the stub has freed it.
  u32 size;
  std::memcpy(&size, p<void>(event), 4);
  current->measured_events.emplace_back(p<u8>(event), p<u8>(event) + size);
  return efi_success;
}

MS u64 get_rng(u64 self, u64 algorithm, u64 size, u64 buffer) {
  record("GetRNG", {self, algorithm, size, buffer});
  SCRIPTED("GetRNG");
  // Predictable bytes: a request for 4 gives 40 41 42 43 in hex. The cast makes longer runs wrap
  // after 0xff.
  for (u64 i = 0; i < size; ++i) p<u8>(buffer)[i] = static_cast<u8>(0x40 + i);
  return efi_success;
}

MS u64 load_file(u64 self, u64 path, u64 boot_policy, u64 size, u64 buffer) {
  record("LoadFile", {self, path, boot_policy, *p<u64>(size), buffer});
  SCRIPTED("LoadFile");
  u64 have = current->initrd_data.size();
  if (buffer == 0 || *p<u64>(size) < have) {
    *p<u64>(size) = current->load_file_announced ? *current->load_file_announced : have;
    return boot::efi_buffer_too_small;
  }
  // This status applies only once the caller has brought a large enough buffer, so the size query
  // can succeed in its usual way and the data pass still fail.
  if (current->load_file_data_status) return current->load_file_data_status;
  std::memcpy(p<void>(buffer), current->initrd_data.data(), have);
  *p<u64>(size) = have;
  return efi_success;
}

std::u16string name_of(u64 text) {
  std::u16string s;
  for (const u16* t = p<const u16>(text); *t; ++t) s.push_back(*t);
  return s;
}

MS u64 get_variable(u64 name, u64 guid, u64 attributes, u64 size, u64 data) {
  record("GetVariable", {name, guid, attributes, *p<u64>(size), data});
  SCRIPTED("GetVariable");
  // Variables are found by name alone; the GUID is recorded but plays no part in the search.
  auto it = current->variables.find(name_of(name));
  if (it == current->variables.end()) return boot::efi_not_found;
  // Attributes are optional for the caller and are filled in even when the data buffer is too
  // small. A variable without an entry of its own reports 7.
  if (attributes) {
    auto at = current->variable_attributes.find(it->first);
    *p<u32>(attributes) = at == current->variable_attributes.end() ? 7 : at->second;
  }
  if (*p<u64>(size) < it->second.size() || data == 0) {
    *p<u64>(size) = it->second.size();
    return boot::efi_buffer_too_small;
  }
  std::memcpy(p<void>(data), it->second.data(), it->second.size());
  *p<u64>(size) = it->second.size();
  return efi_success;
}

MS u64 set_variable(u64 name, u64 guid, u64 attributes, u64 size, u64 data) {
  record("SetVariable", {name, guid, attributes, size, data});
  SCRIPTED("SetVariable");
  // Only deletion, a size of zero, changes the model. Other writes are visible in calls, and a
  // later GetVariable still gives the old data.
  if (size == 0) current->variables.erase(name_of(name));
  return efi_success;
}

MS u64 get_memory_attributes(u64 self, u64 base, u64 length, u64 out) {
  record("GetMemoryAttributes", {base, length});
  SCRIPTED("GetMemoryAttributes");
  *p<u64>(out) = boot::efi_memory_xp;
  return efi_success;
}
MS u64 set_memory_attributes(u64 self, u64 base, u64 length, u64 attributes) {
  record("SetMemoryAttributes", {base, length, attributes});
  SCRIPTED("SetMemoryAttributes");
  return efi_success;
}
MS u64 clear_memory_attributes(u64 self, u64 base, u64 length, u64 attributes) {
  record("ClearMemoryAttributes", {base, length, attributes});
  SCRIPTED("ClearMemoryAttributes");
  return efi_success;
}

MS u64 get_memory_space_descriptor(u64 base, u64 out) {
  record("GetMemorySpaceDescriptor", {base});
  SCRIPTED("GetMemorySpaceDescriptor");
  for (auto& d : current->gcd_map) {
    // The end is exclusive: a range at 0x1000 of length 0x1000 covers 0x1fff but not 0x2000. A
    // range of length zero could match nothing this way, so the next test accepts its exact base.
    bool inside = base >= d.base_address && base < d.base_address + d.length;
    if (inside || (d.length == 0 && base == d.base_address)) {
      std::memcpy(p<void>(out), &d, sizeof d);
      return efi_success;
    }
  }
  return boot::efi_not_found;
}
MS u64 set_memory_space_attributes(u64 base, u64 length, u64 attributes) {
  record("SetMemorySpaceAttributes", {base, length, attributes});
  SCRIPTED("SetMemorySpaceAttributes");
  return efi_success;
}

// A file protocol instance: the function table first, then the state.
struct fake_file {
  u64 revision;
  u64 functions[10];
  // Only a name opened through the root has its leading backslash removed.
  bool root;
  std::u16string name;
  // Grows only by the bytes read, so it stays within the file and the subtraction in file_read
  // does not wrap.
  u64 position;
  std::map<std::u16string, std::vector<u8>>* files;  // of the file's volume
};

MS u64 file_open(u64 self, u64 out, u64 name, u64 mode, u64 attributes);
MS u64 file_close(u64 self) {
  record("Close", {self});
  // Pairs with the increment in new_file; open_files back at zero means that each opened file and
  // volume root was closed.
  --current->open_files;
  delete p<fake_file>(self);
  return efi_success;
}
MS u64 file_read(u64 self, u64 size, u64 buffer) {
  record("Read", {*p<u64>(size)});
  // Kept before the scripted check, so requests that fail are listed as well.
  current->reads.push_back(*p<u64>(size));
  efi_status scripted;
  if (scripted_status("Read", &scripted)) {
    *p<u64>(size) = 0;  // a scripted answer delivers nothing
    return scripted;
  }
  auto* f = p<fake_file>(self);
  auto& data = (*f->files)[f->name];
  // At the end of the file this is zero, and the read succeeds with nothing delivered. For 10
  // bytes read in steps of 8, the counts are 8, 2 and 0.
  u64 n = std::min<u64>(*p<u64>(size), data.size() - f->position);
  std::memcpy(p<void>(buffer), data.data() + f->position, n);
  f->position += n;
  *p<u64>(size) = current->read_reports_extra ? *p<u64>(size) + current->read_reports_extra : n;
  return efi_success;
}
MS u64 file_get_info(u64 self, u64 guid, u64 size, u64 buffer) {
  record("GetInfo", {self, *p<u64>(size)});
  SCRIPTED("GetInfo");
  auto* f = p<fake_file>(self);
  std::memset(p<void>(buffer), 0, *p<u64>(size));
  u64 file_size = (*f->files)[f->name].size();
  auto reported = current->reported_file_sizes.find(f->name);
  if (reported != current->reported_file_sizes.end()) file_size = reported->second;
  // In the UEFI file information the file size follows the 8-byte structure size. That is the only
  // field filled in, and the caller's buffer must hold at least 16 bytes.
  std::memcpy(p<u8>(buffer) + 8, &file_size, 8);
  return efi_success;
}

fake_file* new_file(bool root, std::u16string name, std::map<std::u16string, std::vector<u8>>* files) {
  // Value initialisation leaves the unset function slots null. The indexes follow the order of the
  // UEFI file protocol after its revision field: open, close, read and get info are 0, 1, 3 and 7.
  auto* f = new fake_file{};
  f->files = files;
  f->functions[0] = reinterpret_cast<uintptr_t>(file_open);
  f->functions[1] = reinterpret_cast<uintptr_t>(file_close);
  f->functions[3] = reinterpret_cast<uintptr_t>(file_read);
  f->functions[7] = reinterpret_cast<uintptr_t>(file_get_info);
  f->root = root;
  f->name = std::move(name);
  ++current->open_files;
  return f;
}

MS u64 file_open(u64 self, u64 out, u64 name, u64 mode, u64 attributes) {
  std::u16string n;
  for (const u16* t = p<const u16>(name); *t; ++t) n.push_back(*t);
  record("Open", {self, mode, attributes});
  SCRIPTED("Open");
  // The volumes hold no directories of their own: a name is the file's
  // whole path, and from the root "\\x" is "x".
  if (p<fake_file>(self)->root && !n.empty() && n[0] == u'\\') n.erase(0, 1);
  // The new file shares the map of the file it was opened through, so it stays on the same volume.
  // Each open gives a separate object that starts at position zero.
  auto* files = p<fake_file>(self)->files;
  if (!files->count(n)) return boot::efi_not_found;
  *p<u64>(out) = reinterpret_cast<uintptr_t>(new_file(false, n, files));
  return efi_success;
}

MS u64 open_volume(u64 self, u64 out) {
  record("OpenVolume", {self});
  SCRIPTED("OpenVolume");
  // The protocol address tells which volume was meant. One that belongs to no added volume falls
  // back to the firmware's own files.
  auto* files = &current->files;
  for (auto& v : current->volumes)
    if (a(v.protocol) == self) files = &v.files;
  *p<u64>(out) = reinterpret_cast<uintptr_t>(new_file(true, u"", files));
  return efi_success;
}

MS u64 convert_text_to_device_path(u64 text) {
  std::u16string t;
  for (const u16* c = p<const u16>(text); *c; ++c) t.push_back(*c);
  record("ConvertTextToDevicePath", {text});
  current->converted_texts.push_back(t);
  std::vector<u8> path =
      device_path_of_text(current->converted_instead ? *current->converted_instead : t, !current->file_nodes_unterminated);
  // Null is the answer for a node name that is not known. Empty text is different: it gives a path
  // holding just the end node.
  if (path.empty()) return 0;
  void* block = std::malloc(path.size());
  std::memcpy(block, path.data(), path.size());
  // Registered as pool memory, so the caller can hand the path back through FreePool.
  current->pool.insert(a(block));
  return a(block);
}

firmware::gop_device* gop_of(u64 self) {
  // The self pointer is the address of a device's protocol array, which is enough to find the
  // device again.
  for (auto& d : current->gop_devices)
    if (a(d.protocol) == self) return &d;
  return nullptr;
}

MS u64 gop_query_mode(u64 self, u64 number, u64 size, u64 info) {
  record("QueryMode", {number});
  SCRIPTED("QueryMode");
  auto* d = gop_of(self);
  if (number >= d->modes.size()) return boot::efi_invalid_parameter;
  // The caller gets a pool copy that it has to free, not a pointer into modes.
  void* copy = std::malloc(sizeof(boot::graphics_mode_information));
  std::memcpy(copy, &d->modes[number], sizeof(boot::graphics_mode_information));
  current->pool.insert(a(copy));
  *p<u64>(size) = sizeof(boot::graphics_mode_information);
  *p<u64>(info) = a(copy);
  return efi_success;
}

MS u64 gop_set_mode(u64 self, u64 number) {
  record("SetMode", {number});
  SCRIPTED("SetMode");
  auto* d = gop_of(self);
  // Overwritten in place, because the mode block holds the address of d->info and must keep
  // showing the active mode. The number has to be a valid index into modes.
  d->info = d->modes[number];
  u32 n = static_cast<u32>(number);
  std::memcpy(d->mode + 4, &n, 4);
  return efi_success;
}

MS u64 create_event(u64 type, u64 tpl, u64 notify, u64 context, u64 event) {
  record("CreateEvent", {type, tpl});
  SCRIPTED("CreateEvent");
  *p<u64>(event) = 0xe7e7;
  return efi_success;
}
MS u64 set_timer(u64 event, u64 type, u64 time) {
  record("SetTimer", {event, type, time});
  SCRIPTED("SetTimer");
  return efi_success;
}
MS u64 wait_for_event(u64 count, u64 events, u64 index) {
  // Two events are read whatever the count, so the caller must pass an array of at least two.
  record("WaitForEvent", {count, p<u64>(events)[0], p<u64>(events)[1]});
  SCRIPTED("WaitForEvent");
  *p<u64>(index) = current->wait_index;
  return efi_success;
}
MS u64 close_event(u64 event) {
  record("CloseEvent", {event});
  return efi_success;
}
MS u64 stall(u64 us) {
  record("Stall", {us});
  return efi_success;
}
MS u64 read_key_stroke(u64 self, u64 key) {
  record("ReadKeyStroke", {});
  // Scan code zero with a character means an ordinary key, here y.
  p<u16>(key)[0] = 0;
  p<u16>(key)[1] = 'y';
  return efi_success;
}

MS u64 uga_get_mode(u64 self, u64 w, u64 h, u64 depth, u64 refresh) {
  record("UGA.GetMode", {self});
  for (auto& d : current->uga_devices) {
    if (a(d.protocol) != self) continue;
    if (d.mode_fails) return boot::efi_unsupported;
    *p<u32>(w) = d.width;
    *p<u32>(h) = d.height;
    *p<u32>(depth) = 32;
    *p<u32>(refresh) = 60;
    return efi_success;
  }
  return boot::efi_unsupported;
}

// A plain cast and no search, so protocol has to stay the first member of pci_device. If a member
// were put before it, the PCI services would read the wrong fields.
firmware::pci_device* pci_of(u64 self) { return reinterpret_cast<firmware::pci_device*>(static_cast<uintptr_t>(self)); }

MS u64 pci_read(u64 self, u64 width, u64 offset, u64 count, u64 buffer) {
  record("Pci.Read", {width, offset, count});
  SCRIPTED("Pci.Read");
  auto* d = pci_of(self);
  *p<u16>(buffer) = offset == 0 ? d->vendor : offset == 2 ? d->devid : offset == 0x0a ? d->class_word : d->command;
  return efi_success;
}

MS u64 pci_write(u64 self, u64 width, u64 offset, u64 count, u64 buffer) {
  record("Pci.Write", {self, offset, *p<u16>(buffer)});
  SCRIPTED("Pci.Write");
  // Offset 4 is the command register, the one value that a write can change and a later read can
  // show.
  if (offset == 4) pci_of(self)->command = *p<u16>(buffer);
  return efi_success;
}

MS u64 disconnect_controller(u64 handle, u64 driver, u64 child) {
  record("DisconnectController", {handle, driver, child});
  return efi_success;
}

MS u64 pci_get_location(u64 self, u64 segment, u64 bus, u64 device, u64 function) {
  record("GetLocation", {self});
  SCRIPTED("GetLocation");
  *p<u64>(segment) = pci_of(self)->segment;
  *p<u64>(bus) = pci_of(self)->bus;
  *p<u64>(device) = pci_of(self)->device;
  *p<u64>(function) = pci_of(self)->function;
  return efi_success;
}

template <typename F>
u64 fn(F* f) {
  return reinterpret_cast<uintptr_t>(f);
}

void put64(u8* base, u32 offset, u64 value) { std::memcpy(base + offset, &value, 8); }

}  // namespace

firmware::firmware() {
  current = this;
  u64 sig = boot::efi_system_table_signature;
  std::memcpy(system_table, &sig, 8);
  u32 revision = 0x20046;
  std::memcpy(system_table + 8, &revision, 4);
  put64(system_table, boot::system_table::con_out.offset64, a(con_out));
  put64(system_table, boot::system_table::boot_services.offset64, a(boot_services));
  put64(system_table, boot::system_table::runtime_services.offset64, a(runtime_services));
  con_out[1] = fn(output_string);
  // Converts a member's byte offset in the 64-bit table into an index of 8-byte slots: an offset
  // of 40 would be slot 5. Services that are not set here keep the slot's initial value.
  auto bs = [this](boot::efi_member m, u64 f) { boot_services[m.offset64 / 8] = f; };
  bs(boot::boot_services::allocate_pages, fn(allocate_pages));
  bs(boot::boot_services::free_pages, fn(free_pages));
  bs(boot::boot_services::get_memory_map, fn(get_memory_map));
  bs(boot::boot_services::allocate_pool, fn(allocate_pool));
  bs(boot::boot_services::free_pool, fn(free_pool));
  bs(boot::boot_services::handle_protocol, fn(handle_protocol));
  bs(boot::boot_services::locate_device_path, fn(locate_device_path));
  bs(boot::boot_services::locate_handle, fn(locate_handle));
  bs(boot::boot_services::create_event, fn(create_event));
  bs(boot::boot_services::set_timer, fn(set_timer));
  bs(boot::boot_services::wait_for_event, fn(wait_for_event));
  bs(boot::boot_services::close_event, fn(close_event));
  bs(boot::boot_services::stall, fn(stall));
  bs(boot::boot_services::disconnect_controller, fn(disconnect_controller));
  con_in[1] = fn(read_key_stroke);
  con_in[2] = 0xcafe;  // WaitForKey event
  put64(system_table, boot::system_table::con_in.offset64, a(con_in));
  bs(boot::boot_services::install_configuration_table, fn(install_configuration_table));
  bs(boot::boot_services::exit, fn(exit_service));
  bs(boot::boot_services::exit_boot_services, fn(exit_boot_services));
  bs(boot::boot_services::locate_protocol, fn(locate_protocol));
  runtime_services[boot::runtime_services::get_variable.offset64 / 8] = fn(get_variable);
  runtime_services[boot::runtime_services::set_variable.offset64 / 8] = fn(set_variable);
  rng[1] = fn(get_rng);
  tcg2[1] = fn(tcg2_get_event_log);
  tcg2[2] = fn(tcg2_hash_log_extend_event);
  // The index of the first function depends on whether the protocol begins with a revision or
  // similar field: the file system's starts at 1, while LoadFile2 and the memory attribute
  // protocol start at 0.
  file_system[1] = fn(open_volume);
  // ConvertTextToDeviceNode (not used) and ConvertTextToDevicePath.
  device_path_from_text[1] = fn(convert_text_to_device_path);
  put64(loaded_image, boot::loaded_image_members::device_handle.offset64, 0xd15c);
  load_file2[0] = fn(load_file);
  memory_attribute[0] = fn(get_memory_attributes);
  memory_attribute[1] = fn(set_memory_attributes);
  memory_attribute[2] = fn(clear_memory_attributes);
  dxe[boot::dxe_services::get_memory_space_descriptor.offset64 / 8] = fn(get_memory_space_descriptor);
  dxe[boot::dxe_services::set_memory_space_attributes.offset64 / 8] = fn(set_memory_space_attributes);
  u64 dxe_sig = boot::dxe_services_signature;
  std::memcpy(dxe, &dxe_sig, 8);
  // Gives the system table its entry count and address. The dxe table is filled above but is not
  // listed until install_dxe is called.
  sync_config_tables();
}

firmware::~firmware() {
  for (u64 b : pool) std::free(p<void>(b));
  // Modelled blocks are parts of the one allocation freed below and must not be freed singly. An
  // address under memory_base wraps to a large number and so counts as outside; without a model
  // page_used is empty and each block is freed here.
  for (auto& [address, count] : pages)
    if (address - memory_base >= page_used.size() * 4096) std::free(p<void>(address));
  std::free(p<void>(memory_base));
  if (current == this) current = nullptr;
  // The stub's state may still hold the address of this object's system table, which is about to
  // vanish.
  boot::efi_stub_state_reset();
}

void firmware::attach() {
  current = this;
  firmware_is_64bit = 1;
  // The reset comes before the table address is stored, so that the address is what remains.
  boot::efi_stub_state_reset();
  boot::stub_state.firmware_system_table = a(system_table);
}

void firmware::sync_config_tables() {
  // An entry is a 16-byte GUID and an 8-byte address. For two tables that is 49 bytes, with the
  // second address at 40. The extra byte keeps the buffer non-empty, so data() gives a real
  // address even with no tables. The assignment may move the buffer, which is why its address is
  // stored again below.
  config_area.assign(config_tables.size() * 24 + 1, 0);
  for (size_t i = 0; i < config_tables.size(); ++i) {
    std::memcpy(&config_area[i * 24], &config_tables[i].guid, 16);
    std::memcpy(&config_area[i * 24 + 16], &config_tables[i].table, 8);
  }
  put64(system_table, boot::system_table::number_of_table_entries.offset64, config_tables.size());
  put64(system_table, boot::system_table::configuration_table.offset64, a(config_area.data()));
}

void firmware::model_memory(u64 bytes) {
  // The size should be a multiple of 4096, as page_used counts whole pages: 0x10000 bytes give 16.
  memory_base = a(std::aligned_alloc(4096, bytes));
  page_used.assign(bytes / 4096, false);
}

void firmware::install_dxe(u64 signature) {
  // Replaces the signature from the constructor, so a test can present a table that the stub
  // should not accept.
  std::memcpy(dxe, &signature, 8);
  config_tables.push_back({boot::dxe_services_table_guid, a(dxe)});
  sync_config_tables();
}

void firmware::set_load_options(const std::vector<u8>& bytes) {
  // The firmware keeps its own copy, since the loaded image stores only an address. Empty options
  // are shown as size zero and a null pointer.
  load_options = bytes;
  u32 size = static_cast<u32>(bytes.size());
  std::memcpy(loaded_image + boot::loaded_image_members::load_options_size.offset64, &size, 4);
  put64(loaded_image, boot::loaded_image_members::load_options.offset64, bytes.empty() ? 0 : a(load_options.data()));
}

void firmware::add_gop(u64 handle, const boot::graphics_mode_information& info, u64 frame_buffer, bool console_out) {
  gop_devices.push_back({handle, info, frame_buffer, console_out, {}, {}, {}});
  // The tables point into the stored device: protocol to mode, and mode to info. The addresses
  // must therefore be taken after the push, and hold only while gop_devices keeps its elements in
  // place.
  auto& d = gop_devices.back();
  d.protocol[0] = fn(gop_query_mode);
  d.protocol[1] = fn(gop_set_mode);
  d.protocol[3] = a(d.mode);
  u64 info_address = a(&d.info);
  std::memcpy(d.mode + 8, &info_address, 8);
  std::memcpy(d.mode + 24, &frame_buffer, 8);
}

void firmware::add_pci(u64 handle, u16 vendor, u16 devid, u64 bus, u64 device, std::vector<u8> rom,
                       u64 rom_size_override) {
  pci_devices.push_back({});
  auto& d = pci_devices.back();
  d.handle = handle;
  d.vendor = vendor;
  d.devid = devid;
  d.bus = bus;
  d.device = device;
  d.rom = std::move(rom);
  d.protocol[6] = fn(pci_read);
  d.protocol[7] = fn(pci_write);
  d.protocol[14] = fn(pci_get_location);
  // All ones means that the size is not overridden. Any other value, zero included, is reported in
  // place of the real length, so size and image can disagree.
  d.protocol[18] = rom_size_override != ~0ull ? rom_size_override : d.rom.size();
  d.protocol[19] = d.rom.empty() ? 0 : a(d.rom.data());
}

void firmware::add_gop_modes(u64 handle, const std::vector<boot::graphics_mode_information>& modes, u32 current) {
  // Here current is the mode index and hides the global of that name. It must be within modes,
  // which may not be empty.
  add_gop(handle, modes[current], 0x80000000, true);
  auto& d = gop_devices.back();
  d.modes = modes;
  u32 max = static_cast<u32>(modes.size());
  std::memcpy(d.mode, &max, 4);
  std::memcpy(d.mode + 4, &current, 4);
}

void firmware::add_volume(u64 handle, const std::u16string& path) {
  // The volume starts without files; the test adds them to its map afterwards. Slot 1 is the open
  // function, after the revision.
  volumes.push_back({handle, path, {}, {0, fn(open_volume)}});
}

void firmware::add_uga(u64 handle, u32 width, u32 height, bool pci, bool mode_fails) {
  uga_devices.push_back({{fn(uga_get_mode), 0, 0}, handle, width, height, pci, mode_fails});
}

std::u16string firmware::console() const {
  std::u16string s;
  for (auto& piece : console_pieces) s += piece;
  return s;
}

std::string firmware::console_ascii() const {
  std::string s;
  for (u16 c : console()) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return s;
}

int firmware::count(const std::string& name) const {
  int n = 0;
  for (auto& c : calls) n += c.name == name;
  return n;
}

const call* firmware::last(const std::string& name) const {
  // Searches from the newest call back. The result points into calls and is not a copy; it is null
  // when the name was not called.
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->name == name) return &*it;
  return nullptr;
}

std::vector<u8> utf16_bytes(const std::u16string& s) {
  std::vector<u8> out;
  // Low byte first and without a terminator: the letter A becomes 41 00.
  for (u16 c : s) {
    out.push_back(static_cast<u8>(c));
    out.push_back(static_cast<u8>(c >> 8));
  }
  return out;
}

u64 a(const void* ptr) { return reinterpret_cast<uintptr_t>(ptr); }

// Turns text into nodes whose data is the UTF-16 text between the parentheses, not the binary
// fields of a real path, so the results suit comparison with each other. HD(1)/x gives a 6-byte
// node, an 8-byte file node with its terminator and the 4-byte end node, 18 bytes in all.
std::vector<u8> device_path_of_text(const std::u16string& text, bool terminate_file_paths) {
  // Type and subtype of the node names the fake knows.
  struct kind {
    std::u16string name;
    u8 type, subtype;
  };
  static const kind kinds[] = {
      {u"PciRoot", 2, 1}, {u"Pci", 1, 1}, {u"Sata", 3, 18}, {u"HD", 4, 1}, {u"VenHw", 1, 4},
  };
  std::vector<u8> path;
  auto node = [&path](u8 type, u8 subtype, const std::u16string& data) {
    std::vector<u8> body = utf16_bytes(data);
    u16 length = static_cast<u16>(4 + body.size());
    path.insert(path.end(), {type, subtype, static_cast<u8>(length), static_cast<u8>(length >> 8)});
    path.insert(path.end(), body.begin(), body.end());
  };
  size_t start = 0;
  // The last piece sets start to one past the text's size, which ends the loop. Empty pieces, as
  // from a doubled slash, add nothing.
  while (start <= text.size()) {
    size_t end = text.find(u'/', start);
    if (end == std::u16string::npos) end = text.size();
    std::u16string piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    size_t open = piece.find(u'(');
    // Anything not shaped like name(...) is taken as a file path. Without the terminator the
    // node's length is the only mark of where the name ends.
    if (open == std::u16string::npos || piece.back() != u')') {
      node(4, 4, terminate_file_paths ? piece + char16_t(0) : piece);  // a file path
      continue;
    }
    const kind* k = nullptr;
    for (auto& candidate : kinds)
      if (candidate.name == piece.substr(0, open)) k = &candidate;
    // One unknown node name discards the whole path. An empty result cannot be confused with a
    // valid one, which has at least the end node.
    if (!k) return {};
    // Drops the name and both parentheses: Pci(1,0) has 8 characters and its parenthesis at 3, so
    // 8 - 3 - 2 = 3 characters remain, 1,0.
    node(k->type, k->subtype, piece.substr(open + 1, piece.size() - open - 2));
  }
  path.insert(path.end(), {0x7f, 0xff, 4, 0});
  return path;
}

}  // namespace fake
