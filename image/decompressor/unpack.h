// Turning the payload into a runnable kernel proper: decode the XZ stream
// into the output area, move the ELF executable's loadable segments into
// place and apply the relocation table carried behind the executable.
#pragma once

#include "image/lib/types.h"

namespace boot {

// Receives one message text; may return (EFI roads) or never return (halt).
using unpack_error_callback = void (*)(const char* message);

// The value unpack_kernel_image returns after error_fn reported a decoding
// failure.
inline constexpr u64 unpack_failed = ~0ull;

// Where the payload is and what the build says about it.  unpack_kernel_image
// fills it from the build constants; tests describe payloads of their own.
struct payload_description {
  const u8* payload;           // XZ stream followed by its u32 size trailer
  u64 compressed_length;       // stream + trailer bytes
  u64 decompressed_size;       // bytes the stream decodes to
  u64 relocation_window;       // see build_constants.h
  u64 kernel_memory_size;      // the kernel proper's span in memory
};

// Bytes from the output address that the caller sized and mapped for the
// unpacking: max(decompressed size, kernel memory size).  Nothing is written
// at or beyond output + this size, whatever the payload's headers say.
u64 unpack_area_size(const payload_description& payload);

// Decodes, places and relocates the image's own payload at output for the
// virtual offset virt_addr; returns e_entry - kernel_link_base, or
// unpack_failed after error_fn was called for a decoding failure.  ELF and
// relocation failures halt directly, whatever error_fn is.
u64 unpack_kernel_image(u8* output, u64 virt_addr, unpack_error_callback error_fn);

// The same for any payload.
u64 unpack_payload(const payload_description& payload, u8* output, u64 virt_addr,
                   unpack_error_callback error_fn);

// The stages, each usable on its own.
// Decodes into output, never writing at or beyond output + decompressed_size;
// false after error_fn was called, also when the stream ends short of
// decompressed_size.
bool decode_payload(const payload_description& payload, u8* output, unpack_error_callback error_fn);
// The message for an XZ result code, or null for decode_done.
const char* xz_result_message(int result);
// Checks the ELF header and moves the loadable segments; returns the entry
// offset.  Halts on a bad file: fewer decoded bytes than an ELF header, a
// segment from outside the decoded bytes or onto anything beyond the window
// or the unpack area, a move onto an earlier segment's destination, a later
// segment's file data or the relocation table, or an entry point outside the
// executable segments.
u64 place_kernel_segments(u8* output, const payload_description& payload);
// Walks the relocation table that ends at output + decompressed_size and
// patches every field by virt_addr - kernel_link_base.  Halts on a target
// outside [output, output + relocation_window] or a field that would reach
// past the unpack area.
void apply_relocation_table(u8* output, const payload_description& payload, u64 virt_addr);

// The system's messages.
inline constexpr char msg_xz_out_of_memory[] = "XZ decompressor ran out of memory";
inline constexpr char msg_xz_not_xz[] = "Input is not in the XZ format (wrong magic bytes)";
inline constexpr char msg_xz_unsupported[] =
    "Input was encoded with settings that are not supported by this XZ decoder";
inline constexpr char msg_xz_corrupt[] = "XZ-compressed data is corrupt";
inline constexpr char msg_xz_bug[] = "Bug in the XZ decompressor";
inline constexpr char msg_not_elf[] = "Kernel is not a valid ELF file";
inline constexpr char msg_phdrs_alloc[] = "Failed to allocate space for phdrs";
inline constexpr char msg_bad_segment_alignment[] = "Alignment of LOAD segment isn't multiple of 2MB";
inline constexpr char msg_reloc32_outside[] = "32-bit relocation outside of kernel!\n";
inline constexpr char msg_reloc32_inverse_outside[] = "inverse 32-bit relocation outside of kernel!\n";
inline constexpr char msg_reloc64_outside[] = "64-bit relocation outside of kernel!\n";

}  // namespace boot
