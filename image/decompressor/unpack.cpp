#include "image/decompressor/unpack.h"

#include "image/decompressor/build_constants.h"
#include "image/lib/console.h"
#include "image/lib/ground_state.h"
#include "image/lib/heap.h"
#include "image/lib/layout.h"
#include "image/lib/records/boot_records.h"
#include "image/lib/records/elf_records.h"
#include "image/lib/string.h"
#include "image/xz/crc32.h"
#include "image/xz/xz.h"

namespace boot {

namespace {

// ELF64 fields the unpacker reads, by offset.
constexpr u64 elf_header_bytes = sizeof(elf64_file_header);
// 0x7f "E" "L" "F", read as a little-endian word.
constexpr u32 elf_magic = u32{elf::magic[0]} | u32{elf::magic[1]} << 8 | u32{elf::magic[2]} << 16 |
                          u32{elf::magic[3]} << 24;
constexpr u64 elf_entry_offset = __builtin_offsetof(elf64_file_header, entry);
constexpr u64 elf_phoff_offset = __builtin_offsetof(elf64_file_header, phoff);
constexpr u64 elf_phnum_offset = __builtin_offsetof(elf64_file_header, phnum);
constexpr u64 elf_phdr_bytes = sizeof(elf64_program_header);
constexpr u64 phdr_type_offset = __builtin_offsetof(elf64_program_header, type);
constexpr u64 phdr_flags_offset = __builtin_offsetof(elf64_program_header, flags);
constexpr u64 phdr_offset_offset = __builtin_offsetof(elf64_program_header, offset);
constexpr u64 phdr_paddr_offset = __builtin_offsetof(elf64_program_header, paddr);
constexpr u64 phdr_filesz_offset = __builtin_offsetof(elf64_program_header, filesz);
constexpr u64 phdr_align_offset = __builtin_offsetof(elf64_program_header, align);
constexpr u64 segment_alignment_mask = kernel_alignment - 1;

// A relocation entry is the low 32 bits of a link-time virtual address in
// the kernel's mapping, which starts at the link base's virtual address;
// adding this constant to its sign-extended value gives the offset from the
// image's first byte.
constexpr u64 kernel_link_address = kernel_virtual_offset + kernel_link_base;
constexpr u64 relocation_entry_bias = 0 - kernel_link_address;
// Only an address that its sign-extended low 32 bits give back can be told
// by an entry.
static_assert(static_cast<u64>(static_cast<s64>(static_cast<s32>(kernel_link_address))) == kernel_link_address);
static_assert(relocation_entry_bias == 0x7f000000);

// Reads that do not assume alignment: the payload's words and the ELF
// fields sit at whatever offset the file gives them.
struct [[gnu::packed]] unaligned_u16 { u16 value; };
struct [[gnu::packed]] unaligned_u32 { u32 value; };
struct [[gnu::packed]] unaligned_u64 { u64 value; };

u16 load16(const u8* p) { return reinterpret_cast<const unaligned_u16*>(p)->value; }
u32 load32(const u8* p) { return reinterpret_cast<const unaligned_u32*>(p)->value; }
u64 load64(const u8* p) { return reinterpret_cast<const unaligned_u64*>(p)->value; }
void store32(u8* p, u32 v) { reinterpret_cast<unaligned_u32*>(p)->value = v; }
void store64(u8* p, u64 v) { reinterpret_cast<unaligned_u64*>(p)->value = v; }

enum class relocation_kind { add32, subtract32, add64 };

// Walks one zero-terminated list downwards from p and returns the address of
// its terminating zero word.
u64 relocate_list(u64 p, u64 output, u64 window, u64 area, u64 delta, relocation_kind kind, const char* outside) {
  const u64 width = kind == relocation_kind::add64 ? 8 : 4;
  for (;;) {
    s32 entry = static_cast<s32>(load32(reinterpret_cast<const u8*>(p)));
    if (entry == 0) return p;
    u64 target = output + relocation_entry_bias + static_cast<u64>(static_cast<s64>(entry));
    // Inclusive at both ends: the output area reaches beyond the window, so a
    // field exactly at its end still lies inside memory the kernel owns.  A
    // window wider than the area (file sizes above memory sizes) must not
    // carry a store past what the caller set aside.
    if (target < output || target - output > window || area < width || target - output > area - width)
      halt_with_message(outside);
    u8* field = reinterpret_cast<u8*>(target);
    switch (kind) {
      case relocation_kind::add32:
        store32(field, load32(field) + static_cast<u32>(delta));
        break;
      case relocation_kind::subtract32:
        store32(field, load32(field) - static_cast<u32>(delta));
        break;
      case relocation_kind::add64:
        store64(field, load64(field) + delta);
        break;
    }
    p -= 4;
  }
}

// Where the relocation table starts: found by the walk the relocation pass
// makes, from the payload's last word down past three zero words, which must
// stay inside the decoded bytes.
u64 relocation_table_start(const u8* output, u64 decompressed_size) {
  u64 p = decompressed_size;
  for (int zero_words = 0; zero_words < 3;) {
    if (p < 4) halt_with_message(msg_not_elf);
    p -= 4;
    if (load32(output + p) == 0) ++zero_words;
  }
  return p;
}

}  // namespace

// This file is built for speed for the relocation walk's sake.  The routines
// around the decoder and the walk run once per boot: marked cold, they are
// built for size like the rest of the image's once-run code.
[[gnu::cold]] const char* xz_result_message(int result) {
  switch (result) {
    case decode_done:
      return nullptr;
    case out_of_memory:
      return msg_xz_out_of_memory;
    case not_xz:
      return msg_xz_not_xz;
    case unsupported_options:
      return msg_xz_unsupported;
    case corrupt_data:
    case no_progress:
      return msg_xz_corrupt;
    default:
      return msg_xz_bug;
  }
}

[[gnu::cold]] bool decode_payload(const payload_description& payload, u8* output, unpack_error_callback error_fn) {
  // On the EFI roads nothing has set the heap up yet.
  if (ground_state.scratch_heap_start == 0) scratch_heap_set_up();
  crc32_table_setup();

  xz_decoder decoder = xz_decoder_create(xz_mode_one_shot, 0);
  if (decoder == nullptr) {
    error_fn(msg_xz_out_of_memory);
    return false;
  }
  xz_io_buffers buffers;
  buffers.input = payload.payload;
  buffers.input_used = 0;
  buffers.input_length = payload.compressed_length;
  buffers.output = output;
  buffers.output_used = 0;
  // The decoder must not write past the bytes the payload is built to
  // decode to: a damaged stream stops there instead of overrunning.
  buffers.output_limit = payload.decompressed_size;
  int result = xz_decoder_run(decoder, &buffers);
  // The decoder's records go back to the heap before the result is used, so a
  // caller that returns on failure leaves the heap balanced.
  xz_decoder_release(decoder);

  const char* message = xz_result_message(result);
  // A stream that ends early leaves the tail of the area as it was, and the
  // relocation walk starts reading at that tail.
  if (message == nullptr && buffers.output_used != payload.decompressed_size) message = msg_xz_corrupt;
  if (message != nullptr) {
    error_fn(message);
    return false;
  }
  return true;
}

u64 unpack_area_size(const payload_description& payload) {
  return payload.decompressed_size > payload.kernel_memory_size ? payload.decompressed_size
                                                                : payload.kernel_memory_size;
}

[[gnu::cold]] u64 place_kernel_segments(u8* output, const payload_description& payload) {
  const u64 decompressed_size = payload.decompressed_size;
  // Fewer decoded bytes than a header: the rest would come from memory the
  // payload never wrote.
  if (decompressed_size < elf_header_bytes) halt_with_message(msg_not_elf);
  u8 header[elf_header_bytes];
  memcpy(header, output, elf_header_bytes);
  if (load32(header) != elf_magic) halt_with_message(msg_not_elf);

  u64 entry = load64(header + elf_entry_offset);
  u64 phoff = load64(header + elf_phoff_offset);
  u64 phnum = load16(header + elf_phnum_offset);
  u64 table_bytes = phnum * elf_phdr_bytes;

  u8* phdrs = static_cast<u8*>(malloc(static_cast<int>(table_bytes)));
  if (phdrs == nullptr) halt_with_message(msg_phdrs_alloc);
  // A header table outside the decoded bytes would be read from memory the
  // payload never wrote.
  if (phoff > decompressed_size || table_bytes > decompressed_size - phoff) halt_with_message(msg_not_elf);
  memcpy(phdrs, output + phoff, table_bytes);
  const u64 relocations = relocation_table_start(output, decompressed_size);

  // Segments land inside the kernel's extent and inside the area the caller
  // sized from memory sizes; the two differ when a segment's file size
  // exceeds its memory size, and beyond the area lies the running image.
  const u64 area = unpack_area_size(payload);
  const u64 limit = payload.relocation_window < area ? payload.relocation_window : area;
  bool entry_in_code = false;
  for (u64 i = 0; i < phnum; ++i) {
    const u8* ph = phdrs + i * elf_phdr_bytes;
    if (load32(ph + phdr_type_offset) != elf::pt_load) continue;
    if (load64(ph + phdr_align_offset) & segment_alignment_mask) halt_with_message(msg_bad_segment_alignment);
    u64 offset = load64(ph + phdr_offset_offset);
    u64 paddr = load64(ph + phdr_paddr_offset);
    u64 destination = paddr - kernel_link_base;
    u64 size = load64(ph + phdr_filesz_offset);
    // Zero-initialised memory only: no source, nothing to move.
    if (size == 0) continue;
    // The segment must come from the decoded bytes and land inside the
    // kernel's extent; anything else would be a wild write below or beyond
    // the output area.
    if (offset > decompressed_size || size > decompressed_size - offset || destination > limit ||
        size > limit - destination)
      halt_with_message(msg_not_elf);
    // Segments are moved in header order: a move must not cover the
    // relocation table behind the executable, nor an earlier segment's
    // destination, and each destination must end below the file data of
    // every later segment (the rule the build checks).  An earlier move that
    // broke the rule stayed inside the area; its damage is caught here,
    // before anything runs.
    const u64 end = destination + size;
    if (destination < decompressed_size && end > relocations) halt_with_message(msg_not_elf);
    for (u64 j = 0; j < i; ++j) {
      const u8* earlier = phdrs + j * elf_phdr_bytes;
      u64 earlier_size = load64(earlier + phdr_filesz_offset);
      if (load32(earlier + phdr_type_offset) != elf::pt_load || earlier_size == 0) continue;
      u64 earlier_start = load64(earlier + phdr_paddr_offset) - kernel_link_base;
      u64 earlier_end = earlier_start + earlier_size;
      if (earlier_end > offset || (destination < earlier_end && earlier_start < end)) halt_with_message(msg_not_elf);
    }
    if ((load32(ph + phdr_flags_offset) & elf::pf_x) && entry >= paddr && entry - paddr < size)
      entry_in_code = true;
    memmove(output + destination, output + offset, size);
  }
  free(phdrs);
  // The jump goes to the entry: it must be code that was placed just now.
  if (!entry_in_code) halt_with_message(msg_not_elf);
  return entry - kernel_link_base;
}

void apply_relocation_table(u8* output, const payload_description& payload, u64 virt_addr) {
  u64 delta = virt_addr - kernel_link_base;
  if (delta == 0) return;
  const u64 window = payload.relocation_window;
  const u64 area = unpack_area_size(payload);
  u64 base = reinterpret_cast<uptr>(output);
  // The table is read from its end downwards: the 32-bit list, then the
  // inverse 32-bit list, then the 64-bit list, each closed by a zero word.
  u64 p = base + payload.decompressed_size - 4;
  p = relocate_list(p, base, window, area, delta, relocation_kind::add32, msg_reloc32_outside);
  p = relocate_list(p - 4, base, window, area, delta, relocation_kind::subtract32, msg_reloc32_inverse_outside);
  relocate_list(p - 4, base, window, area, delta, relocation_kind::add64, msg_reloc64_outside);
}

u64 unpack_payload(const payload_description& payload, u8* output, u64 virt_addr, unpack_error_callback error_fn) {
  if (!decode_payload(payload, output, error_fn)) return unpack_failed;
  u64 entry_offset = place_kernel_segments(output, payload);
  apply_relocation_table(output, payload, virt_addr);
  return entry_offset;
}

u64 unpack_kernel_image(u8* output, u64 virt_addr, unpack_error_callback error_fn) {
  payload_description payload;
  payload.payload = compressed_payload;
  payload.compressed_length = compressed_length;
  payload.decompressed_size = decompressed_payload_size;
  payload.relocation_window = relocation_window;
  payload.kernel_memory_size = kernel_memory_size;
  return unpack_payload(payload, output, virt_addr, error_fn);
}

}  // namespace boot
