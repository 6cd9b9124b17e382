// The stub's command line: the loaded image's load options turned into the
// kernel's command line, and the options the stub reads from it.
#pragma once

#include "image/lib/records/uefi_records.h"
#include "image/lib/types.h"

namespace boot {

efi_status parse_stub_options(const char* cmdline);
char* load_options_to_cmdline(u64 image, u32* size_out);
void unwrap_load_option(u64* options, u32* size);
// LoadOptions and LoadOptionsSize of the loaded image, in the firmware's
// layout.
void read_load_options(u64 image, u64* options, u32* size);

}  // namespace boot
