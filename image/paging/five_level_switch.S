/* The paging switch: entered as a function in 64-bit mode from a copy below
 * 4 GiB that both the current and the new tables identity-map, with RDI =
 * the new top-level table.  It drops to 32-bit compatibility mode, turns
 * paging off, loads CR3, makes sure long mode stays enabled, toggles
 * CR4.LA57, turns paging back on and returns in 64-bit mode.  The 32-bit
 * part uses no stack; the high half of RSP rides in RBX.
 *
 * The copier adds the copy's address to the far jump's 32-bit target, whose
 * offset in the code is stored in the u16 right behind the code.  The code
 * is only ever copied, so it lives in read-only data; every offset below is
 * fixed and checked by the assembler. */
#include "image/lib/cpu_bits.h"

	.section .rodata.paging_switch_code, "a", @progbits
	.balign 16
	.globl paging_switch_code
	.type paging_switch_code, @object
paging_switch_code:
	.code64
	pushq	%r15
	pushq	%r14
	pushq	%r13
	pushq	%r12
	pushq	%rbp
	pushq	%rbx
	movq	%rsp, %rbx
	shrq	$32, %rbx
	.if (. - paging_switch_code) - 0x11
	.error "far return not at 0x11"
	.endif
	pushq	$0x08
	leaq	.Lcompat(%rip), %rax
	pushq	%rax
	lretq
	.if (. - paging_switch_code) - 0x1d
	.error "re-entry not at 0x1d"
	.endif
.Lreentry:
	shlq	$32, %rbx
	orq	%rbx, %rsp
	popq	%rbx
	popq	%rbp
	popq	%r12
	popq	%r13
	popq	%r14
	popq	%r15
	ret

	.code32
	.if (. - paging_switch_code) - 0x2f
	.error "32-bit part not at 0x2f"
	.endif
.Lcompat:
	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	movl	%edi, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	.byte	0x72, 0x02	/* jc over the WRMSR: a fixed-size jump keeps the offsets constant */
	wrmsr
	.if (. - paging_switch_code) - 0x4b
	.error "CR4 step not at 0x4b"
	.endif
	movl	%cr4, %eax
	btcl	$CR4_LA57_BIT, %eax
	movl	%eax, %cr4
	movl	%cr0, %eax
	btsl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	.if (. - paging_switch_code) - 0x5f
	.error "far jump not at 0x5f"
	.endif
	.byte	0xea
.Ljump_target:
	.long	.Lreentry - paging_switch_code
	.word	0x10
	.if (. - paging_switch_code) - 0x66
	.error "code is not 0x66 bytes"
	.endif
	.word	.Ljump_target - paging_switch_code
	.balign	16, 0
	.fill	0xa0 - (. - paging_switch_code), 1, 0
	.size paging_switch_code, . - paging_switch_code
	.code64
	.section .note.GNU-stack, "", @progbits
