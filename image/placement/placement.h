// Where the kernel proper goes, and the ACPI root pointer handed on to it.
#pragma once

#include "image/lib/types.h"

namespace boot {

// Chooses the physical (*output) and virtual (*virt_addr) addresses of the
// kernel proper.  input is the compressed payload's address, output_size the
// memory the kernel needs from its start (a multiple of 2 MiB).  Leaves both
// unchanged when it cannot or may not randomise.
void kaslr_pick_addresses(u64 input, u64 input_size, u64* output, u64 output_size, u64* virt_addr);

// Physical address of the ACPI root pointer, or 0 when none is known.
u64 find_acpi_root_pointer();

}  // namespace boot
