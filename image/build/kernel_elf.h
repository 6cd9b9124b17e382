// What the builder learns from, and checks in, the kernel proper's ELF file
// before it becomes the payload, and the relocation table it carries behind
// the executable.
//
// The unpacker in the image trusts the payload: it reads only the ELF header's
// entry and program-header table, moves each loadable segment from its file
// offset to (physical address - kernel_link_base) in header order, and patches
// the fields that the relocation table names.  Everything it takes on trust is
// checked here, at build time, where a clear message is still possible.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/build/elf_file.h"
#include "image/lib/layout.h"
#include "image/lib/records/boot_records.h"

namespace boot {

// The kernel proper's virtual addresses are its physical ones plus
// kernel_virtual_offset (image/lib/layout.h), in the top 2 GiB of the address
// space.  Relocation entries keep only the low 32 bits of a field's virtual
// address, which identifies the field only in that range.  A segment may
// instead be linked wholly below the link address (per-processor data at
// virtual 0): its symbols are offsets that stay wherever the kernel runs, and
// its fields are named by the kernel address at which they are loaded.
//
// Largest program-header table the unpacker's scratch heap takes comfortably.
inline constexpr uint64_t kernel_phdr_table_limit = 0x8000;

// The build constants that follow from the kernel proper.
struct kernel_facts {
  uint64_t file_size = 0;
  uint64_t entry_offset = 0;       // e_entry - kernel_link_base
  uint64_t memory_size = 0;        // first segment's start to the last segment's memory end
  uint64_t code_size = 0;          // first byte to the end of the executable segments (2 MiB steps, at most memory_size)
  uint64_t relocation_window = 0;  // first byte to the end of the last segment's file data
};

// Fails with a message naming the first broken rule.
void check_kernel_conformance(const elf_file& kernel, uint64_t file_size);

// Computes the build constants; requires loadable segments to exist.
kernel_facts describe_kernel(const elf_file& kernel, uint64_t file_size);

// Refuses a payload whose unpacking needs more than placement can hold:
// max(decoded size, memory size), in 2 MiB steps, above 0x3f000000.
void check_unpack_size(uint64_t decoded_size, uint64_t memory_size);

// The largest virtual offset (virtual address - kernel_link_base) that
// placement may choose for a kernel of this memory size, on any road.
uint64_t largest_virtual_offset(uint64_t memory_size);

// The executable as the payload carries it: the ELF header (with no section
// headers), the program headers and the file data of the loadable segments at
// their file offsets, zeros between them; no symbols, string tables, debug or
// relocation sections.  It reaches at least to the end of every segment's
// destination, so that no move covers the relocation table behind it.  The
// segments' file data must lie inside the file.
uint64_t executable_size(const elf_file& kernel);
std::vector<uint8_t> executable_image(const elf_file& kernel);

// The three lists of the relocation table, each the low 32 bits of the
// link-time virtual addresses of fields to patch, in ascending order.
struct relocation_lists {
  std::vector<uint32_t> add64;      // u64 fields that move with the kernel
  std::vector<uint32_t> inverse32;  // u32 PC-relative fields that reach an absolute symbol or an offset
  std::vector<uint32_t> add32;      // u32 fields holding (sign-extended) kernel addresses
};

// Sorts every kept relocation of an allocated section into its list, or skips
// it when the field does not change with the kernel's virtual address; the
// relocations of debug data are not read.  Throws build_error for a
// relocation section aimed at a section it may not patch (the ELF reader's
// rule), for a kind the unpacker has no list for, for fields that overlap,
// and for an inverse field whose displacement cannot shrink by every virtual
// offset up to largest_offset.
relocation_lists collect_relocations(const elf_file& kernel, uint64_t largest_offset);

// The table as it follows the executable in the payload: a zero word, the
// 64-bit list, a zero word, the inverse list, a zero word, the 32-bit list.
std::vector<uint8_t> encode_relocation_table(const relocation_lists& lists);

// Name of an x86-64 relocation kind for messages ("R_X86_64_PC32").
std::string relocation_kind_name(uint32_t type);

}  // namespace boot
