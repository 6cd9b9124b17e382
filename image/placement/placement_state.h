// What one run of placement finds and decides, in one place with one reset:
// the avoided ranges and the slot runs of the choice, the immovable ranges
// of the ACPI scan, what the placement options asked for, and the
// processor's features that the entropy source reads.  The image starts
// with all of it zero (the record lives in the zero-initialised data);
// host tests start each case from placement_state_reset().
#pragma once

#include "image/lib/types.h"
#include "image/placement/acpi.h"
#include "image/placement/cpu.h"
#include "image/placement/placement.h"

namespace boot {

struct placement_run_state {
  slot_run slot_runs[slot_run_capacity];
  u32 slot_run_count;
  u64 slot_total;
  // Memory the firmware's affinity table marks as not hot-pluggable; a
  // count of 0 means no range restricts placement.
  placement_range immovable_ranges[immovable_range_capacity];
  int immovable_count;
  // Ranges no candidate may overlap: the image and its work area, the
  // initial RAM disk, the command line, the page, then the user ranges.
  placement_range avoid_table[avoid_table_size];

  // From the placement options: the highest end address, the user ranges
  // taken, whether a list held too many, and the gigantic pages to leave out.
  u64 placement_limit;
  u32 user_avoid_count;
  u8 too_many_avoid;
  u8 gb_page_size_set;
  u64 gb_pages_to_skip;

  cpu_probe_record_type cpu_probe_record;
  // Set once cpu_probe_record is filled.
  u8 cpu_probed;
};

extern placement_run_state placement_state;

// Everything back to zero, as the image starts.
void placement_state_reset();

}  // namespace boot
