/* Offsets of the boot-parameter page that the entry heads read, and the
 * constants of the switch to long mode.  Included by the assembly heads; a
 * C++ file checks the page offsets against boot_records.h. */
#pragma once

#include "image/lib/cpu_bits.h"
#include "image/lib/layout.h"

#define PAGE_HEAD_STACK_TOP     0x1e8   /* head_scratch_word + 4: first stack top */
#define PAGE_LOAD_ALIGNMENT     0x230
#define PAGE_WORK_AREA_SIZE     0x260
#define PAGE_INITRD_ADDRESS     0x218   /* low halves in the header copy */
#define PAGE_INITRD_SIZE        0x21c
#define PAGE_INITRD_ADDRESS_HIGH 0x0c0  /* high halves, unless the page is stale */
#define PAGE_INITRD_SIZE_HIGH   0x0c4
#define PAGE_STALE_HEADER_MARKER 0x1ef

#define SEL_CODE32              0x08
#define SEL_CODE64              0x10
#define SEL_DATA                0x18
#define SEL_TSS                 0x20

#define PTE_TABLE_USER          0x7     /* present, writable, user */
#define PTE_LEAF_2M_GLOBAL      0x183   /* present, writable, 2 MiB page, global */
#define HEAD_TABLE_BYTES        0x6000  /* the six pages the 32-bit head fills */
#define FIVE_LEVEL_TOP_OFFSET   (LAYOUT_TABLE_POOL_PAGES * LAYOUT_PAGE_BYTES) /* the page behind the pool */

#define LONG_MODE_CPUID_EDX     0x07008161  /* x87 MSR PAE CX8 CMOV FXSR SSE SSE2 */
