/*
 * Chooses a random physical and virtual address for the kernel proper. kaslr_pick_addresses first
 * fills the table of avoided ranges, then lets the command line and the ACPI scan narrow the
 * choice, and only then walks the memory map. Each usable region is clipped to the immovable
 * ranges, cut around whatever must be avoided, and kept as runs of aligned start addresses, from
 * which one is drawn at random. The steps share placement_state, which is not cleared here, so its
 * counts must be zero on entry. The virtual address is drawn separately and does not depend on the
 * physical one.
 */
#include "image/lib/cmdline.h"
#include "image/lib/console.h"
#include "image/lib/ground_state.h"
#include "image/lib/records/boot_records.h"
#include "image/lib/records/uefi_records.h"
#include "image/lib/string.h"
#include "image/placement/acpi.h"
#include "image/placement/cpu.h"
#include "image/placement/efi_tables.h"
#include "image/placement/machine.h"
#include "image/placement/placement.h"
#include "image/placement/placement_state.h"

namespace boot {

namespace {

// EFI memory descriptor fields.
constexpr u32 efi_descriptor_type = __builtin_offsetof(efi_memory_descriptor, type);
constexpr u32 efi_descriptor_physical_start = __builtin_offsetof(efi_memory_descriptor, physical_start);
constexpr u32 efi_descriptor_pages = __builtin_offsetof(efi_memory_descriptor, number_of_pages);
constexpr u32 efi_descriptor_attribute = __builtin_offsetof(efi_memory_descriptor, attribute);
// A lower bound only: the firmware's stride between descriptors may be larger, so walk_memory
// steps by the stride and not by this size.
constexpr u32 efi_descriptor_min_size = sizeof(efi_memory_descriptor);

constexpr u64 all_ones = ~0ull;

// unit must be a power of two. When the sum wraps, the result is the highest aligned address, so a
// cursor near the top cannot jump back to low memory.
u64 round_up(u64 value, u64 unit) {
  u64 rounded = (value + unit - 1) & ~(unit - 1);
  return rounded < value ? all_ones & ~(unit - 1) : rounded;
}

// start + size, held at the top of the address space instead of wrapping.
u64 range_end(u64 start, u64 size) { return start + size < start ? all_ones : start + size; }

void store_slots(u64 start, u64 size, u64 image_size) {
  // A piece too small for the image holds no candidate (the scan never
  // offers one; a direct caller might).
  placement_run_state& state = placement_state;
  // Once the array is full a run is dropped whole, which keeps slot_total equal to the sum of the
  // recorded counts that pick_slot relies on.
  if (state.slot_run_count >= slot_run_capacity || size < image_size) return;
  slot_run& run = state.slot_runs[state.slot_run_count];
  run.start = start;
  // Counts the aligned starts at which the whole image still fits. With a 2 MiB alignment, a 10
  // MiB piece and a 6 MiB image give (4 MiB >> 21) + 1 = 3 starts, at offsets 0, 2 and 4 MiB.
  run.count = ((size - image_size) >> kernel_alignment_shift) + 1;
  state.slot_total += run.count;
  ++state.slot_run_count;
}

// Lowers *best to the range when it overlaps [cur, end) and starts lower.
void consider(u64 start, u64 size, u64 cur, u64 end, placement_range* best) {
  // Unused table entries are {0, 0}; their end of 0 is not above any cur, so they drop out here
  // without a separate check.
  if (start < end && range_end(start, size) > cur && start < best->start) {
    best->start = start;
    best->size = size;
  }
}

// The lowest-starting avoided range or setup record that overlaps [cur,
// end); {end, 0} when none does.
placement_range lowest_overlap(u64 cur, u64 end) {
  placement_range best{end, 0};
  for (const placement_range& r : placement_state.avoid_table) consider(r.start, r.size, cur, end, &best);
  const boot_param_page* page = ground_state.current_boot_param_page;
  // The setup records form a linked list in physical memory: the next address at offset 0, the
  // type at 8, the length at 12. The length leaves out the record's own header, so that is added.
  // A next address of 0 ends the walk.
  for (u64 at = page->header.setup_record_head; at != 0; at = physical_read64(at)) {
    const u32 type = physical_read32(at + 8);
    consider(at, u64(physical_read32(at + 12)) + sizeof(setup_record), cur, end, &best);
    // An indirect record points at data stored elsewhere, so both the record and its target must
    // be avoided. A target that is itself marked indirect is not followed.
    if (type == record_indirect) {
      const u64 body = at + sizeof(setup_record);
      const u32 target_type = physical_read32(body + BOOT_RECORD_OFFSET(indirect_record_body, target_type));
      const u64 target_length = physical_read64(body + BOOT_RECORD_OFFSET(indirect_record_body, target_length));
      const u64 target_address = physical_read64(body + BOOT_RECORD_OFFSET(indirect_record_body, target_address));
      if (target_type != record_indirect) consider(target_address, target_length, cur, end, &best);
    }
  }
  return best;
}

bool efi_descriptor_counts(u64 descriptor, bool reliable_only) {
  return !reliable_only || (physical_read64(descriptor + efi_descriptor_attribute) & efi_memory_more_reliable) != 0;
}

// Offers every usable region of the firmware's or the loader's memory map,
// until the slot runs are full.
void walk_memory(const boot_param_page* page, u64 minimum, u64 image_size) {
  if (efi_firmware_kind(page) != firmware_kind_none) {
    const firmware_info_block& fw = page->firmware_info;
    const u64 map = (u64(fw.fw_memory_map_high) << 32) | fw.fw_memory_map_low;
    // A descriptor size that cannot hold a descriptor makes the map empty.
    const u32 size = fw.fw_descriptor_size;
    const u32 count = size >= efi_descriptor_min_size ? fw.fw_memory_map_bytes / size : 0;
    bool reliable_only = false;
    // The first pass only asks whether any descriptor carries the more-reliable attribute. If one
    // does, the second pass takes conventional memory with that attribute and ignores the rest.
    for (u32 i = 0; i < count && !reliable_only; ++i)
      reliable_only = efi_descriptor_counts(map + u64(i) * size, true);
    for (u32 i = 0; i < count; ++i) {
      const u64 d = map + u64(i) * size;
      if (physical_read32(d + efi_descriptor_type) != efi_conventional_memory_type) continue;
      if (!efi_descriptor_counts(d, reliable_only)) continue;
      // The firmware counts in 4 KiB pages, hence the shift by 12: 0x100 pages are 0x100000 bytes.
      placement_range region{physical_read64(d + efi_descriptor_physical_start),
                             physical_read64(d + efi_descriptor_pages) << 12};
      if (kaslr_scan_region_immovable(&region, minimum, image_size)) return;
    }
    // With EFI firmware its map is the only source; the loader's table is not consulted, even when
    // the EFI map gave nothing.
    return;
  }
  const u32 count = page->memory_table_count < memory_table_capacity ? page->memory_table_count : memory_table_capacity;
  for (u32 i = 0; i < count; ++i) {
    const address_range_descriptor& e = page->memory_table[i];
    if (e.type != memory_usable) continue;
    placement_range region{e.base, e.length};
    if (kaslr_scan_region_immovable(&region, minimum, image_size)) return;
  }
}

// Treats all runs as one long numbered list. With counts 3 and 5, r = 4 passes the first run,
// becomes 1 and selects the second start of the second run. Returns 0 when there are no slots,
// which also keeps the modulo from dividing by zero.
u64 pick_slot() {
  const placement_run_state& state = placement_state;
  if (state.slot_total == 0) return 0;
  u64 r = kaslr_random_u64("Physical") % state.slot_total;
  for (u32 i = 0; i < state.slot_run_count; ++i) {
    if (r < state.slot_runs[i].count) return state.slot_runs[i].start + r * kernel_alignment;
    r -= state.slot_runs[i].count;
  }
  return 0;
}

}  // namespace

// Keeps the first whole gigantic pages free for the hugepages option by storing only what lies
// before and after them. gb_pages_to_skip is used up across calls, so the order in which pieces
// arrive decides which pages are kept.
void kaslr_store_region_slots(const placement_range* piece, u64 image_size) {
  const u64 start = piece->start;
  const u64 end = range_end(piece->start, piece->size);
  if (placement_state.gb_pages_to_skip == 0) {
    store_slots(start, piece->size, image_size);
    return;
  }
  // For a piece from 0.5 to 4.5 GiB with 2 pages to skip, the whole pages span 1 to 4 GiB. The
  // head 0.5 to 1 GiB is offered if the image fits, the tail starts at 3 GiB, and nothing is left
  // to skip.
  const u64 gb_start = round_up(start, gigantic_page);
  const u64 gb_end = end & ~(gigantic_page - 1);
  if (gb_start >= gb_end) {
    store_slots(start, piece->size, image_size);
    return;
  }
  if (gb_start >= start + image_size) store_slots(start, gb_start - start, image_size);
  const u64 pages = (gb_end - gb_start) >> 30;
  u64 tail;
  if (placement_state.gb_pages_to_skip >= pages) {
    placement_state.gb_pages_to_skip -= pages;
    tail = gb_end;
  } else {
    tail = gb_start + placement_state.gb_pages_to_skip * gigantic_page;
    placement_state.gb_pages_to_skip = 0;
  }
  if (end >= tail && end - tail >= image_size) store_slots(tail, end - tail, image_size);
}

// Moves a cursor up through the region, storing the gap before each obstacle and continuing after
// it. The region is first cut to [minimum, placement_limit).
void kaslr_scan_region(u64 start, u64 size, u64 minimum, u64 image_size) {
  u64 cur = start > minimum ? start : minimum;
  const u64 region_end = range_end(start, size);
  const u64 end = region_end < placement_state.placement_limit ? region_end : placement_state.placement_limit;
  if (placement_state.slot_run_count >= slot_run_capacity) return;
  for (;;) {
    cur = round_up(cur, kernel_alignment);
    // The comparison must come before the subtraction, which would wrap when rounding has moved
    // cur past end.
    if (end < cur || end - cur < image_size) return;
    const placement_range overlap = lowest_overlap(cur, end);
    // {end, 0} can only mean that nothing overlaps, because consider accepts only ranges that
    // start below end.
    if (overlap.start == end && overlap.size == 0) {
      placement_range piece{cur, end - cur};
      kaslr_store_region_slots(&piece, image_size);
      return;
    }
    // An obstacle may begin below cur and reach over it; the first test then keeps the unsigned
    // gap from wrapping to a huge size.
    if (overlap.start >= cur && overlap.start - cur >= image_size) {
      placement_range piece{cur, overlap.start - cur};
      kaslr_store_region_slots(&piece, image_size);
    }
    if (placement_state.slot_run_count >= slot_run_capacity) return;
    const u64 next = range_end(overlap.start, overlap.size);
    if (next <= cur) return;  // cannot move on (a range ending at the top)
    cur = next;
  }
}

// Returns true when the slot runs are full, which tells walk_memory to stop. With immovable ranges
// known, only their intersections with the region are scanned: a region of 1 to 3 GiB and a range
// of 2 to 5 GiB leave 2 to 3 GiB.
bool kaslr_scan_region_immovable(const placement_range* region, u64 minimum, u64 image_size) {
  if (placement_state.immovable_count == 0) {
    kaslr_scan_region(region->start, region->size, minimum, image_size);
    return placement_state.slot_run_count >= slot_run_capacity;
  }
  const u64 region_end = range_end(region->start, region->size);
  for (int i = 0; i < placement_state.immovable_count; ++i) {
    const placement_range& r = placement_state.immovable_ranges[i];
    const u64 r_end = range_end(r.start, r.size);
    if (!(r.start < region_end && region->start < r_end)) continue;
    const u64 start = r.start > region->start ? r.start : region->start;
    const u64 end = r_end < region_end ? r_end : region_end;
    kaslr_scan_region(start, end - start, minimum, image_size);
    if (placement_state.slot_run_count >= slot_run_capacity) return true;
  }
  return false;
}

void kaslr_pick_addresses(u64 input, u64, u64* output, u64 output_size, u64* virt_addr) {
  if (cmdline_has_flag("nokaslr") > 0) {
    warn_message(msg_kaslr_disabled);
    return;
  }
  boot_param_page* page = ground_state.current_boot_param_page;
  placement_run_state& state = placement_state;
  // Must be set before the options are scanned, since they only ever lower the limit.
  state.placement_limit = initial_placement_limit;
  page->header.header_flags |= placement_randomised;

  const u64 cmdline = cmdline_address();
  // One range covers the compressed input up to the end of the work area. With input 0x3000000,
  // *output 0x1000000 and a work area of 0x4000000, the size is 0x2000000 and the end 0x5000000.
  state.avoid_table[0] = {input, *output + page->header.work_area_size - input};
  state.avoid_table[1] = {page_initrd_address(*page), page_initrd_size(*page)};
  if (cmdline != 0) {
    const char* line = reinterpret_cast<const char*>(physical_bytes(cmdline));
    state.avoid_table[2] = {cmdline, strnlen(line, cmdline_scan_limit) + 1};
  }
  state.avoid_table[3] = {reinterpret_cast<uptr>(page), sizeof(boot_param_page)};

  if (cmdline != 0) scan_placement_options();
  state.immovable_count = acpi_count_immovable_ranges();

  // The original output address is the floor, but capped at 512 MiB: an output at 1 GiB still lets
  // the kernel go as low as 512 MiB.
  const u64 minimum = round_up(*output < minimum_cap ? *output : minimum_cap, kernel_alignment);
  // When the user gave more ranges than the table holds, the table is incomplete, so no physical
  // address is drawn at all.
  if (minimum + output_size > state.placement_limit || state.too_many_avoid) {
    warn_message(msg_no_region);
  } else {
    walk_memory(page, minimum, output_size);
    const u64 phys = pick_slot();
    // pick_slot's 0 for "no slot" is below any non-zero minimum and is caught here, leaving
    // *output as it was.
    if (phys < minimum || phys + output_size > state.placement_limit) {
      warn_message(msg_invalid_physical);
      warn_message(msg_no_region);
    } else if (phys == 0) {
      warn_message(msg_no_region);
    } else {
      *output = phys;
    }
  }

  // A kernel larger than the whole span can only sit at its base.
  const u64 positions =
      output_size <= kernel_virtual_span ? ((kernel_virtual_span - output_size) >> kernel_alignment_shift) + 1 : 1;
  // Drawn even when the physical choice failed. The last of the positions still leaves output_size
  // bytes before the end of the span.
  const u64 r = kaslr_random_u64("Virtual");
  *virt_addr = kernel_link_base + (r % positions) * kernel_alignment;
}

}  // namespace boot
