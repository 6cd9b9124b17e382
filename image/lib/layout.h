/* Where the kernel proper goes and how the image maps memory: the facts that
 * C++, the assembly and the linker script share, each written once.  Plain
 * macros, so that assembly files can include the header; the C++ names
 * follow below.  Where the linker script needs a value, the heads turn the
 * macro into an absolute symbol for it (image/head/head.S). */
#pragma once

/* Physical address for which the kernel proper is linked (16 MiB): an
 * output address below it is raised to it, and virtual offsets count from
 * it. */
#define LAYOUT_KERNEL_LINK_BASE       0x1000000
/* The kernel proper's alignment (2 MiB): its segments, the load alignment
 * the image asks loaders for, and every placement choice; the header gives
 * loaders its shift as well. */
#define LAYOUT_KERNEL_ALIGNMENT_SHIFT 21
#define LAYOUT_KERNEL_ALIGNMENT       (1 << LAYOUT_KERNEL_ALIGNMENT_SHIFT)
/* End of the kernel proper's virtual mapping (1 GiB): virtual offset plus
 * size stays at or below it. */
#define LAYOUT_KERNEL_MAPPING_END     0x40000000
/* The kernel proper is linked in the top 2 GiB of the address space: its
 * virtual addresses are its physical ones plus this offset. */
#define LAYOUT_KERNEL_VIRTUAL_OFFSET  0xffffffff80000000

/* Pages in the image's page-table pool; the five-level exit's top-level
 * table is the page right behind it. */
#define LAYOUT_TABLE_POOL_PAGES       32
#define LAYOUT_PAGE_BYTES             4096

/* Bits 12-51 of a page-table entry: the next table's or the page's address. */
#define LAYOUT_PTE_ADDRESS_MASK       0x000ffffffffff000

/* One GDT descriptor from its base, its 20-bit limit and its 12 bits of
 * access byte (low 8) and flags nibble (bits 12-15 of the argument), the way
 * the processor scatters them.  Assembly gets the value as an expression for
 * .quad; C++ the same through a u64. */
#define LAYOUT_GDT_ENTRY(flags, base, limit)                                              \
  ((((base) & 0xff000000) << 32) | ((((flags) & 0xf0ff)) << 40) |                       \
   (((limit) & 0xf0000) << 32) | (((base) & 0x00ffffff) << 16) | ((limit) & 0x0ffff))

#ifdef __cplusplus
#include "image/lib/types.h"

namespace boot {

inline constexpr u64 kernel_link_base = LAYOUT_KERNEL_LINK_BASE;
inline constexpr u32 kernel_alignment_shift = LAYOUT_KERNEL_ALIGNMENT_SHIFT;
inline constexpr u64 kernel_alignment = LAYOUT_KERNEL_ALIGNMENT;
inline constexpr u64 kernel_mapping_end = LAYOUT_KERNEL_MAPPING_END;
// Room for the kernel proper's virtual offset: from the link base to the
// mapping's end.
inline constexpr u64 kernel_virtual_span = kernel_mapping_end - kernel_link_base;
inline constexpr u64 kernel_virtual_offset = LAYOUT_KERNEL_VIRTUAL_OFFSET;

inline constexpr u64 table_pool_pages = LAYOUT_TABLE_POOL_PAGES;
inline constexpr u64 page_bytes = LAYOUT_PAGE_BYTES;
inline constexpr u64 pte_address_mask = LAYOUT_PTE_ADDRESS_MASK;

constexpr u64 gdt_entry(u64 flags, u64 base, u64 limit) { return LAYOUT_GDT_ENTRY(flags, base, limit); }

static_assert(gdt_entry(0xc09a, 0, 0xfffff) == 0x00cf9a000000ffffull);
static_assert(gdt_entry(0xa09a, 0, 0xfffff) == 0x00af9a000000ffffull);
static_assert(gdt_entry(0xc092, 0, 0xfffff) == 0x00cf92000000ffffull);
static_assert(gdt_entry(0x8089, 0, 0) == 0x0080890000000000ull);
static_assert(gdt_entry(0x0093, 0x12345678, 0xabcde) == 0x120a93345678bcdeull);

}  // namespace boot
#endif
