/* Control-register, flag and CPUID bits and model-specific register numbers
 * that the setup program, the heads, placement and the EFI stub use, each
 * named once.  Plain macros for the assembly; C++ names follow below. */
#pragma once

#define CR0_PE_BIT              0       /* protection enable */
#define CR0_MP_BIT              1       /* monitor coprocessor */
#define CR0_EM_BIT              2       /* x87 emulation */
#define CR0_TS_BIT              3       /* task switched */
#define CR0_PG_BIT              31      /* paging */
/* paging, alignment mask, write protect, numeric error, extension type,
 * monitor coprocessor, protection enable */
#define CR0_LONG_MODE           0x80050033

#define CR4_PAE_BIT             5
#define CR4_PAE                 (1 << CR4_PAE_BIT)
#define CR4_LA57_BIT            12      /* five-level paging */

#define EFLAGS_CF_BIT           0       /* carry */
#define EFLAGS_ZF_BIT           6       /* zero */
#define EFLAGS_AC_BIT           18      /* alignment check: settable from the 486 on */
#define EFLAGS_ID_BIT           21      /* settable when the processor has CPUID */

#define CPUID_EXT_EDX_LM_BIT    29      /* leaf 0x80000001 EDX: long mode */
#define CPUID_7_ECX_LA57_BIT    16      /* leaf 7 ECX: five-level paging */

#define MSR_EFER                0xC0000080
#define EFER_LME_BIT            8       /* long mode enable */
#define MSR_MISC_ENABLE         0x1a0
#define MISC_ENABLE_XD_DISABLE_HIGH_BIT 2   /* bit 34 = bit 2 of the high half */
#define MSR_AMD_HWCR            0xC0010015
#define AMD_HWCR_SSE_DISABLE_BIT 15
#define MSR_CENTAUR_FCR         0x1107
#define CENTAUR_FCR_CX8_BITS    0x82    /* reports CX8 (bit 1) and enables it (bit 7) */
#define MSR_TRANSMETA_FEATURE_MASK 0x80860004

#ifdef __cplusplus
#include "image/lib/types.h"

namespace boot {
inline constexpr u32 cr0_em = 1u << CR0_EM_BIT;
inline constexpr u32 cr0_ts = 1u << CR0_TS_BIT;
inline constexpr u64 cr4_la57 = 1ull << CR4_LA57_BIT;
inline constexpr u32 eflags_carry = 1u << EFLAGS_CF_BIT;
inline constexpr u32 eflags_zero = 1u << EFLAGS_ZF_BIT;
inline constexpr u32 eflags_alignment_check = 1u << EFLAGS_AC_BIT;
inline constexpr u32 eflags_id = 1u << EFLAGS_ID_BIT;
inline constexpr u32 cpuid_7_ecx_la57 = 1u << CPUID_7_ECX_LA57_BIT;
inline constexpr u32 msr_amd_hwcr = MSR_AMD_HWCR;
inline constexpr u32 msr_centaur_fcr = MSR_CENTAUR_FCR;
inline constexpr u32 msr_transmeta_feature_mask = MSR_TRANSMETA_FEATURE_MASK;
}  // namespace boot
#endif
