// The stub's console output: formatted, leveled messages through the
// firmware's text output.
#pragma once

#include "image/lib/records/uefi_records.h"
#include "image/lib/types.h"

namespace boot {

int stub_print(const char* format, ...);
void stub_puts_utf8(const char* text);
efi_status stub_puts_utf16(const u16* text);

}  // namespace boot
