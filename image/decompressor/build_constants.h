// Values the image builder writes next to the payload (payload.o).  The
// protected-mode part reads them from its read-only data; host unit tests
// define them themselves.
#pragma once

#include "image/lib/types.h"

// Hidden so that the position-independent code reaches them PC-relative,
// never through a GOT entry.
#define BOOT_HIDDEN __attribute__((visibility("hidden")))

extern "C" {
// First byte of the payload: the XZ stream, then its u32 size trailer.
BOOT_HIDDEN extern const boot::u8 compressed_payload[];
// Stream bytes plus the 4-byte trailer.
BOOT_HIDDEN extern const boot::u32 compressed_length;
// Bytes the stream decodes to: the kernel's ELF file and its relocation table.
BOOT_HIDDEN extern const boot::u32 decompressed_payload_size;
// The kernel proper's span in memory, first loadable byte to last.
BOOT_HIDDEN extern const boot::u64 kernel_memory_size;
// Length from the output address whose memory protection the EFI stub adjusts.
BOOT_HIDDEN extern const boot::u64 kernel_code_size;
// From the kernel's first byte to the end of its last segment's file data;
// every relocation target lies within [output, output + relocation_window].
BOOT_HIDDEN extern const boot::u64 relocation_window;
}
