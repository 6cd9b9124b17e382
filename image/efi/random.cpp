// Randomness from the firmware: placement seed bytes, the seed handed to the
// kernel proper, and the allocation of the kernel's pages at a random slot.
#include "image/efi/firmware.h"
#include "image/efi/memory.h"
#include "image/efi/messages.h"
#include "image/efi/print.h"
#include "image/efi/random.h"
#include "image/efi/secure_boot.h"
#include "image/lib/records/uefi_records.h"
#include "image/lib/string.h"

namespace boot {

namespace {
// Gets random bytes from the firmware's RNG protocol, assembles a seed table for the kernel, and
// picks a random aligned address for its pages. The seed joins up to three sources in one pool
// block, which is then published as a configuration table. Slot choice edits a private copy of the
// memory map in two passes, one counting slots and one finding the chosen slot. Its random number
// comes from the caller. The public functions make boot-service calls, so they must run before
// ExitBootServices.
constexpr u64 protocol_seed_bytes = 32;
// A loader seed above this size is not copied; the loader's table is then neither wiped nor freed
// here.
constexpr u64 loader_seed_limit = 512;
// "RandomSeed" as UTF-16.
constexpr u16 random_seed_variable[] = {'R', 'a', 'n', 'd', 'o', 'm', 'S', 'e', 'e', 'd', 0};

// Writes *instance only on success, so a caller's initial 0 survives a failed lookup.
efi_status locate_protocol(const efi_guid_t& guid, u64* instance) {
  u64 found = 0;
  efi_status status = efi_boot_call(boot_services::locate_protocol, 0, addr(&guid), 0, addr(&found));
  if (!efi_failed(status)) *instance = found;
  return status;
}

// Both helpers mask with alignment - 1, so the alignment must be a power of two. Rounding up can
// wrap near the top of the address space, which the slot count checks for.
u64 round_up(u64 value, u64 alignment) { return (value + alignment - 1) & ~(alignment - 1); }
u64 round_down(u64 value, u64 alignment) { return value & ~(alignment - 1); }
}  // namespace

efi_status firmware_random_bytes(u64 size, void* buffer) {
  u64 rng = 0;
  efi_status status = locate_protocol(rng_protocol_guid, &rng);
  if (efi_failed(status)) return status;
  return efi_protocol_call(rng, rng_protocol::get_rng, 0, 0, size, addr(buffer));
}

// The sizes are r for the RNG protocol, v for the RandomSeed variable and l for the loader's
// table; f counts the bytes really gathered. At least one of the first two sources must deliver,
// since a loader seed alone is not republished.
efi_status install_random_seed() {
  u64 rng = 0;
  efi_status located = locate_protocol(rng_protocol_guid, &rng);
  u64 r = efi_failed(located) ? 0 : protocol_seed_bytes;
  u64 v = 0;
  // With no buffer and a size of 0, the call only reports the variable's size in v; v stays 0 when
  // there is no such variable. The status is not needed.
  efi_runtime_call(runtime_services::get_variable, 0, addr(random_seed_variable), addr(&random_seed_table_guid), 0,
                   addr(&v), 0);
  if (r == 0 && v == 0) return located;

  u64 loader_table = find_config_table(random_seed_table_guid);
  u64 l = 0;
  if (loader_table) {
    u32 n = reinterpret_cast<random_seed_record*>(static_cast<uptr>(loader_table))->size;
    if (n <= loader_seed_limit) l = n;
  }
  u64 sum = r + v + l;
  // The 4 extra bytes hold the record's size field: 32 + 32 + 32 seed bytes need a request of 100.
  // From 2 GiB on, the request becomes one no pool can meet, so the allocation error path takes
  // over.
  u64 request = sum >= (1ull << 31) ? ~0ull : 4 + sum;
  u64 block = 0;
  efi_status status = allocate_pool(efi_acpi_reclaim_memory, request, &block);
  if (efi_failed(status)) {
    stub_print(msg_seed_alloc_failed);
    if (loader_table) stub_print(msg_seed_retained);
    return status;
  }
  auto* record = reinterpret_cast<random_seed_record*>(static_cast<uptr>(block));
  u8* seed = reinterpret_cast<u8*>(record) + 4;
  u64 f = 0;
  bool failed = false;
  if (r) {
    status = efi_protocol_call(rng, rng_protocol::get_rng, 0, addr(&rng_algorithm_raw_guid), protocol_seed_bytes,
                               addr(seed));
    // Firmware without the raw algorithm is asked again with no algorithm named, which selects its
    // default.
    if (status == efi_unsupported)
      status = efi_protocol_call(rng, rng_protocol::get_rng, 0, 0, protocol_seed_bytes, addr(seed));
    if (!efi_failed(status))
      f = protocol_seed_bytes;
    else if (v == 0)
      failed = true;
  }
  // If the protocol failed, f is still 0 and the variable's bytes start the seed; otherwise they
  // follow the protocol's 32.
  if (!failed && v) {
    u64 got = v;
    status = efi_runtime_call(runtime_services::get_variable, 0, addr(random_seed_variable),
                              addr(&random_seed_table_guid), 0, addr(&got), addr(seed + f));
    // Setting the variable with size 0 deletes it. Its bytes count only if the deletion works too,
    // so one stored seed is not used for two boots; otherwise they are wiped from the block.
    if (!efi_failed(status))
      status = efi_runtime_call(runtime_services::set_variable, 0, addr(random_seed_variable),
                                addr(&random_seed_table_guid), 0, 0, 0);
    if (!efi_failed(status)) {
      // The firmware may report fewer bytes than it first said, never more
      // than there is room for.
      f += got < v ? got : v;
    } else {
      memset(seed + f, 0, v);
    }
    if (f == 0) failed = true;
  }
  if (!failed) {
    if (l) {
      memcpy(seed + f, reinterpret_cast<u8*>(static_cast<uptr>(loader_table)) + 4, l);
      f += l;
    }
    record->size = static_cast<u32>(f);
    // Installing under the same GUID replaces the loader's entry, so its block can be wiped and
    // freed only after this succeeds.
    status = efi_boot_call(boot_services::install_configuration_table, 0, addr(&random_seed_table_guid), block);
    if (!efi_failed(status)) {
      if (l) {
        memset(reinterpret_cast<u8*>(static_cast<uptr>(loader_table)) + 4, 0, l);
        free_pool(loader_table);
      }
      return efi_success;
    }
  }
  // Seed bytes must not linger in freed pool memory, so the whole block is cleared first.
  memset(record, 0, 4 + sum);
  free_pool(block);
  stub_print(msg_seed_failed);
  if (loader_table) stub_print(msg_seed_retained);
  return status;
}

efi_status allocate_at_random_slot(u64 size, u64 alignment, u64* address, u32 random, u32 memory_type,
                                   u64 lowest_start, u64 highest_address) {
  memory_map_record* map = nullptr;
  efi_status status = fetch_memory_map(&map, 0);
  if (efi_failed(status)) return status;
  u64 a = alignment < efi_page_size ? efi_page_size : alignment;
  // A request of no bytes still takes a page, so the slot arithmetic below
  // never wraps.
  u64 s = size ? round_up(size, efi_page_size) : efi_page_size;
  u8* descriptors = memory_map_descriptors(map);
  u64 step = map->descriptor_size;
  // Descriptors shorter than the fields read and written here (the slot
  // count goes into VirtualStart) offer no slot.
  u64 count = step >= sizeof(efi_memory_descriptor) ? map->memory_map_size / step : 0;

  // First pass: count the aligned starts in each free region. With s = 8 MiB and a = 2 MiB, a
  // region from 16 MiB to 64 MiB has starts from 16 to 56 MiB, which is 21 slots.
  u64 total = 0, reliable = 0;
  for (u64 i = 0; i < count; ++i) {
    auto* d = reinterpret_cast<efi_memory_descriptor*>(descriptors + i * step);
    u64 c = 0;
    if (d->type == efi_conventional_memory_type && d->number_of_pages) {
      u64 end = d->physical_start + d->number_of_pages * efi_page_size - 1;
      if (end > highest_address) end = highest_address;
      if (end >= s) {
        u64 start = d->physical_start > lowest_start ? d->physical_start : lowest_start;
        u64 first = round_up(start, a);
        u64 last = round_down(end - (s - 1), a);
        // A region that starts beyond its clipped end offers nothing.
        if (first >= start && last >= first) c = (last - first) / a + 1;
      }
    }
    d->virtual_start = c;
    total += c;
    if (d->attribute & efi_memory_more_reliable) reliable += c;
  }
  // If more-reliable memory offers even one slot, the other regions are left out of the draw.
  bool reliable_only = reliable != 0;
  if (reliable_only) total = reliable;
  // Scales the 32-bit number to 0..total - 1 without a division: random 0x80000000 with 21 slots
  // gives target 10.
  u64 target = (static_cast<u64>(random) * total) >> 32;

  status = efi_out_of_resources;
  for (u64 i = 0; i < count && total; ++i) {
    auto* d = reinterpret_cast<efi_memory_descriptor*>(descriptors + i * step);
    if (reliable_only && !(d->attribute & efi_memory_more_reliable)) continue;
    u64 c = d->virtual_start;
    // Second pass: target drops by each region's slot count until it falls inside one. Regions
    // with no slots are passed over here as well. In the 16 MiB example, target 10 gives address
    // 36 MiB.
    if (target >= c) {
      target -= c;
      continue;
    }
    u64 start = d->physical_start > lowest_start ? d->physical_start : lowest_start;
    u64 chosen = round_up(start, a) + target * a;
    // The exact address is requested once; a refusal is returned without trying another slot, and
    // *address stays untouched.
    status = efi_boot_call(boot_services::allocate_pages, 0, efi_allocate_address, memory_type, s / efi_page_size,
                           addr(&chosen));
    if (!efi_failed(status)) *address = chosen;
    break;
  }
  free_pool(addr(map));
  return status;
}

}  // namespace boot
