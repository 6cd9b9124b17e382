// Memory map copies, page allocations and the way out of boot services.
#include "image/efi/firmware.h"
#include "image/efi/firmware_records.h"
#include "image/efi/memory.h"
#include "image/efi/messages.h"
#include "image/efi/stub_state.h"
#include "image/lib/records/uefi_records.h"
#include "image/lib/string.h"

namespace boot {

namespace {
// Wraps the firmware's pool, page and memory map services, ends boot services, and turns the last
// memory map into the boot page's memory_table. exit_boot reads a first map only to size an
// overflow record, because nothing can be allocated later. exit_boot_services_with_retry then
// reads the final map, and record_final_memory_map leaves its address and sizes in the page's
// firmware_info, where convert_memory_map picks them up once boot services are gone.
// ExitBootServices needs a fresh map key, so allocations and table installs come before the read.
constexpr u32 spare_descriptors = 8;
constexpr u32 page_table_room = memory_table_capacity - spare_descriptors;  // 120
constexpr u32 extra_ranges_record_type = 1;
constexpr u32 efi_type_last = 14;

u64 pages_for(u64 size) { return (size + efi_page_size - 1) / efi_page_size; }

efi_status get_memory_map_into(memory_map_record* map) {
  return efi_boot_call(boot_services::get_memory_map, 0, addr(&map->memory_map_size),
                       addr(memory_map_descriptors(map)), addr(&map->map_key), addr(&map->descriptor_size),
                       addr(&map->descriptor_version));
}

// On 32-bit firmware the UINTN out-parameters receive only their low word.
void clear_wide_outputs(memory_map_record* map) {
  if (firmware_is_64bit) return;
  map->descriptor_size &= 0xffffffff;
  map->map_key &= 0xffffffff;
  map->memory_map_size &= 0xffffffff;
}
}  // namespace

efi_status allocate_pool(u32 memory_type, u64 size, u64* out) {
  u64 block = 0;
  efi_status status = efi_boot_call(boot_services::allocate_pool, 0, memory_type, size, addr(&block));
  if (!efi_failed(status)) *out = block;
  return status;
}

void free_pool(u64 block) { efi_boot_call(boot_services::free_pool, 0, block); }

// Loader and boot services memory counts as usable because the conversion runs after boot services
// end; runtime services code and data stay reserved since the firmware keeps using them.
u32 memory_table_type_of(u32 efi_type) {
  switch (efi_type) {
    case 1: case 2: case 3: case 4: case 7:
      return memory_usable;
    case 0: case 5: case 6: case 11: case 12: case 13:
      return memory_reserved;
    case 8:
      return memory_unusable;
    case 9:
      return memory_acpi_reclaimable;
    case 10:
      return memory_acpi_nvs;
    case 14:
      return memory_persistent;
    default:
      return 0;
  }
}

efi_status fetch_memory_map(memory_map_record** map_out, u8 install) {
  // An installed map outlives the stub, so it goes into memory that convert_memory_map reports as
  // ACPI reclaimable instead of usable.
  u32 type = install ? efi_acpi_reclaim_memory : efi_loader_data;
  u64 size = 0, key = 0, descriptor_size = 0;
  u32 version = 0;
  efi_status status =
      efi_boot_call(boot_services::get_memory_map, 0, addr(&size), 0, addr(&key), addr(&descriptor_size), addr(&version));
  // A null buffer of size 0 is meant to fail with the needed size; even success counts as an error
  // here.
  if (status != efi_buffer_too_small) return efi_load_error;
  // The pool allocation below can itself split map entries, hence the headroom. With 48-byte
  // descriptors and a reported 4800 bytes, capacity is 4800 + 8 * 48 = 5184.
  u64 capacity = size + spare_descriptors * descriptor_size;
  u64 block = 0;
  status = allocate_pool(type, sizeof(memory_map_record) + capacity, &block);
  if (efi_failed(status)) return status;
  auto* map = reinterpret_cast<memory_map_record*>(static_cast<uptr>(block));
  // Installed before the map is read, since the installation may itself change the map and make an
  // earlier key stale.
  if (install) {
    status = efi_boot_call(boot_services::install_configuration_table, 0, addr(&memory_map_table_guid), block);
    if (efi_failed(status)) {
      free_pool(block);
      return status;
    }
  }
  map->memory_map_size = capacity;
  map->buffer_size = capacity;
  map->descriptor_size = 0;
  map->map_key = 0;
  status = get_memory_map_into(map);
  clear_wide_outputs(map);
  if (efi_failed(status)) {
    if (install) efi_boot_call(boot_services::install_configuration_table, 0, addr(&memory_map_table_guid), 0);
    free_pool(block);
    return status;
  }
  *map_out = map;
  return efi_success;
}

efi_status allocate_pages_below(u64 size, u64* address, u64 highest) {
  // A size whose page count wraps, or does not fit the 32-bit firmware's
  // UINTN, would allocate far less than the caller then writes.
  if (size > ~0ull - (efi_page_size - 1)) return efi_out_of_resources;
  u64 pages = pages_for(size);
  if (!firmware_is_64bit && pages > 0xffffffffull) return efi_out_of_resources;
  if (!firmware_is_64bit && highest > 0xffffffffull) highest = 0xffffffffull;
  // highest is inclusive. The limit becomes the last byte of a whole page: 0x12345 gives 0x11fff,
  // while all ones wraps to 0 and back and stays all ones.
  u64 limit = ((highest + 1) & ~(efi_page_size - 1)) - 1;
  efi_status status =
      efi_boot_call(boot_services::allocate_pages, 0, efi_allocate_max_address, efi_loader_data, pages, addr(&limit));
  if (!efi_failed(status)) *address = limit;
  return status;
}

// size must be the byte count given to allocate_pages_below, so that both round to the same number
// of pages.
void release_pages(u64 size, u64 address) {
  if (size == 0) return;
  efi_boot_call(boot_services::free_pages, 1, address, pages_for(size));
}

// Makes no firmware call, so it can also run between the second GetMemoryMap and ExitBootServices.
// It stores the address of the descriptors, not a copy, so the map block must stay in place until
// convert_memory_map has read it.
efi_status record_final_memory_map(memory_map_record* map, exit_boot_context* context) {
  firmware_info_block* info = context->info_block;
  const char* signature = firmware_is_64bit ? "EL64" : "EL32";
  memcpy(info->fw_signature, signature, 4);
  info->fw_system_table_low = static_cast<u32>(stub_state.firmware_system_table);
  info->fw_system_table_high = static_cast<u32>(stub_state.firmware_system_table >> 32);
  info->fw_descriptor_size = static_cast<u32>(map->descriptor_size);
  info->fw_descriptor_version = map->descriptor_version;
  u64 descriptors = addr(memory_map_descriptors(map));
  info->fw_memory_map_low = static_cast<u32>(descriptors);
  info->fw_memory_map_high = static_cast<u32>(descriptors >> 32);
  info->fw_memory_map_bytes = static_cast<u32>(map->memory_map_size);
  return efi_success;
}

efi_status exit_boot_services_with_retry(u64 image, exit_boot_context* context, exit_boot_callback callback) {
  if (stub_state.stub_disable_early_pci_dma) stop_early_pci_dma();
  memory_map_record* map = nullptr;
  efi_status status = fetch_memory_map(&map, 1);
  if (efi_failed(status)) return status;
  status = callback(map, context);
  if (efi_failed(status)) {
    free_pool(addr(map));
    return status;
  }
  status = efi_boot_call(boot_services::exit_boot_services, 0, image, map->map_key);
  if (status != efi_invalid_parameter) return status;

  // The map changed since it was read.  After a failed ExitBootServices only
  // GetMemoryMap and ExitBootServices may be called, so the same record is
  // filled again and nothing is allocated or freed.
  map->memory_map_size = map->buffer_size;
  map->descriptor_size = 0;
  map->map_key = 0;
  status = get_memory_map_into(map);
  clear_wide_outputs(map);
  if (efi_failed(status)) return status;
  // The callback runs a second time because the map's size, and so the recorded byte count, may
  // differ; it must overwrite its earlier results and not call the firmware.
  status = callback(map, context);
  if (efi_failed(status)) return status;
  return efi_boot_call(boot_services::exit_boot_services, 0, image, map->map_key);
}

efi_status convert_memory_map(boot_param_page* page, setup_record* extension, u64 extension_size) {
  const firmware_info_block& info = page->firmware_info;
  u32 descriptor_size = info.fw_descriptor_size;
  u32 n = descriptor_size ? info.fw_memory_map_bytes / descriptor_size : 0;
  u64 map = (static_cast<u64>(info.fw_memory_map_high) << 32) | info.fw_memory_map_low;
  u32 count = 0;
  address_range_descriptor* out = page->memory_table;
  address_range_descriptor* last = nullptr;
  for (u32 i = 0; i < n; ++i) {
    const auto* d = reinterpret_cast<const efi_memory_descriptor*>(static_cast<uptr>(map + static_cast<u64>(i) * descriptor_size));
    if (d->type > efi_type_last) continue;
    u32 type = memory_table_type_of(d->type);
    u64 bytes = d->number_of_pages * efi_page_size;
    // Neighbours that touch and map to the same type become one entry: loader data at 0x1000 of
    // 0x2000 bytes followed by free memory at 0x3000 of 0x1000 bytes gives a single usable range
    // of 0x3000 bytes.
    if (last && last->type == type && last->base + last->length == d->physical_start) {
      last->length += bytes;
      continue;
    }
    // Entered just once, as the next entry takes count from 128 to 129. The n - i descriptors left
    // are the most that can still need an entry, so one size check covers them all.
    if (count == memory_table_capacity) {
      if (!extension || extension_size < 16 + 20ull * (n - i)) return efi_buffer_too_small;
      out = reinterpret_cast<address_range_descriptor*>(reinterpret_cast<u8*>(extension) + 16);
    }
    out->base = d->physical_start;
    out->length = bytes;
    out->type = type;
    last = out;
    ++out;
    ++count;
  }
  // The entries past 128 were written behind the record's 16-byte header; here the header is
  // filled in and the record appended to the end of the chain, keeping records already there.
  if (count > memory_table_capacity) {
    extension->next_record = 0;
    extension->record_type = extra_ranges_record_type;
    extension->body_length = 20 * (count - memory_table_capacity);
    if (page->header.setup_record_head == 0) {
      page->header.setup_record_head = addr(extension);
    } else {
      auto* r = reinterpret_cast<setup_record*>(static_cast<uptr>(page->header.setup_record_head));
      while (r->next_record) r = reinterpret_cast<setup_record*>(static_cast<uptr>(r->next_record));
      r->next_record = addr(extension);
    }
    count = memory_table_capacity;
  }
  page->memory_table_count = static_cast<u8>(count);
  return efi_success;
}

efi_status exit_boot(boot_param_page* page, u64 image) {
  memory_map_record* map = nullptr;
  efi_status status = fetch_memory_map(&map, 0);
  if (efi_failed(status)) return status;
  // A firmware that reports no descriptor size gives no descriptors.
  u32 n = map->descriptor_size ? static_cast<u32>(map->memory_map_size / map->descriptor_size) : 0;
  u64 extension = 0, extension_size = 0;
  efi_status allocation = efi_success;
  // Up to 120 descriptors, eight more in the final map still fit the page. With 130 the record
  // takes 16 + 20 * 10 = 216 bytes, enough for the ten that overflow if the final map grows to
  // 138.
  if (n > page_table_room) {
    u64 size = 16 + 20ull * (n - page_table_room);
    allocation = allocate_pool(efi_loader_data, size, &extension);
    if (!efi_failed(allocation)) extension_size = size;
  }
  free_pool(addr(map));
  if (efi_failed(allocation)) return allocation;

  exit_boot_context context{page, &page->firmware_info};
  status = exit_boot_services_with_retry(image, &context, record_final_memory_map);
  if (efi_failed(status)) return status;
  stub_state.boot_services_ended = 1;
  // Boot services have ended: no firmware service may be called from here.
  page->e801_memory_kib = 0x8000;
  return convert_memory_map(page, reinterpret_cast<setup_record*>(static_cast<uptr>(extension)), extension_size);
}

}  // namespace boot
