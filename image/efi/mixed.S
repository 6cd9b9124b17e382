/*
 * Running the 64-bit stub under 32-bit UEFI firmware.
 *
 * The 32-bit entries save the firmware's descriptor tables, segments and
 * stack, mark the firmware as 32-bit and run the image's own 32-bit
 * protected-mode entry, which builds an identity map of the first 4 GiB in
 * the image's pool, enters long mode where the image lies and continues at
 * mixed_mode_resume.  From then on every firmware call goes through
 * call_32bit_firmware, which drops back to the firmware's 32-bit world for
 * the length of the call.
 *
 * Everything here is position-independent: 32-bit code finds its data
 * through the address of a local label (the differences to other sections
 * become PC-relative relocations), 64-bit code through RIP.
 */
#include "image/head/head_layout.h"

#define STATUS32_UNSUPPORTED	0x80000003

/* ------------------------------------------------------------------------ */
	.section .text.efi_mixed, "ax", @progbits
	.code32

/*
 * pe_entry_32 (IA-32 image entry: ImageHandle, SystemTable on the stack).
 * Returns to the firmware only when the processor cannot run the stub.
 */
	.globl pe_entry_32
	.type pe_entry_32, @function
pe_entry_32:
	pushl	%ebp
	pushl	%ebx
	pushl	%edi
	call	check_cpu_long_mode
	testl	%eax, %eax
	jnz	1f
	/* Above the three saved registers: return address, then the arguments. */
	movl	16(%esp), %ecx
	movl	20(%esp), %edx
	jmp	entry_32_common
1:	popl	%edi
	popl	%ebx
	popl	%ebp
	movl	$STATUS32_UNSUPPORTED, %eax
	ret
	.size pe_entry_32, . - pe_entry_32

/*
 * entry_32_common: ECX = image handle, EDX = system table, the firmware's
 * flat segments and stack in force.  Does not return.
 */
	.globl entry_32_common
	.type entry_32_common, @function
entry_32_common:
	cld
	call	1f
1:	popl	%ebp
	sgdtl	(firmware_gdt - 1b)(%ebp)
	sidtl	(firmware_idt - 1b)(%ebp)
	movw	%cs, (firmware_cs - 1b)(%ebp)
	movw	%ds, (firmware_ds - 1b)(%ebp)
	movl	%esp, (firmware_esp - 1b)(%ebp)
	movl	%ecx, (mixed_handle - 1b)(%ebp)
	movl	%edx, (mixed_system_table - 1b)(%ebp)
	movb	$0, (firmware_is_64bit - 1b)(%ebp)

	/* The scratch boot page below the saved stack pointer: with this
	 * alignment and a work area exactly the image's size the 32-bit head
	 * runs the image where the firmware put it. */
	subl	$4096, %esp
	movl	%esp, %esi
	movl	$0x1000, PAGE_LOAD_ALIGNMENT(%esi)
	movl	$image_memory_size, PAGE_WORK_AREA_SIZE(%esi)

	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	jmp	pm_head_32
	.size entry_32_common, . - entry_32_common

/* ------------------------------------------------------------------------ */
	.code64
/*
 * mixed_mode_resume: reached from the 32-bit head in long mode, on the
 * image's boot stack, with the image's GDT loaded and interrupts off.
 */
	.globl mixed_mode_resume
	.type mixed_mode_resume, @function
mixed_mode_resume:
	cld
	movl	mixed_handle(%rip), %edi
	movl	mixed_system_table(%rip), %esi
	movl	mixed_boot_page(%rip), %edx

	/* The stub runs on the firmware's stack from here on. */
	movl	firmware_esp(%rip), %eax
	andq	$~15, %rax
	movq	%rax, %rsp

	/* Every firmware call of the stub now goes through the thunk. */
	movq	%rdi, %r12
	movq	%rsi, %r13
	movq	%rdx, %r14
	call	mixed_install_thunk
	movq	%r12, %rdi
	movq	%r13, %rsi
	movq	%r14, %rdx

	testl	%edx, %edx
	jz	mixed_mode_to_pe_entry
	/* Hand-over road: the loader's page.  A System V callee expects the
	 * stack 8 bytes off 16 at its first instruction. */
	subq	$8, %rsp
	jmp	handover_main_64

	.globl mixed_mode_to_pe_entry
mixed_mode_to_pe_entry:
	/* As 64-bit firmware enters the PE entry: shadow space and the slot of
	 * a return address. */
	movq	%rdi, %rcx
	movq	%rsi, %rdx
	subq	$40, %rsp
	jmp	pe_entry_64
	.size mixed_mode_resume, . - mixed_mode_resume

/*
 * call_32bit_firmware (function, up to eight arguments; System V: RDI, then
 * RSI, RDX, RCX, R8, R9 and three stack slots).  Each argument goes to the
 * 32-bit function as one word, its low half.  Returns the function's EAX.
 * Keeps RBX, RBP, DS, ES and SS; FS and GS are 0 on return.  The code and
 * the stack must lie below 4 GiB.  R12 to R15 are out of 32-bit code's
 * reach, but the processor does not promise to keep them across a stay
 * outside long mode, so they are saved too.
 */
	.globl call_32bit_firmware
	.type call_32bit_firmware, @function
call_32bit_firmware:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movl	%ds, %eax
	pushq	%rax
	movl	%es, %eax
	pushq	%rax
	movl	%ss, %eax
	pushq	%rax
	/* The frame: eight argument words, then room for SGDT and SIDT. */
	subq	$64, %rsp
	movl	%esi, 0(%rsp)
	movl	%edx, 4(%rsp)
	movl	%ecx, 8(%rsp)
	movl	%r8d, 12(%rsp)
	movl	%r9d, 16(%rsp)
	/* Caller's stack arguments: above the frame, nine pushes and the
	 * return address. */
	movl	(64 + 80)(%rsp), %eax
	movl	%eax, 20(%rsp)
	movl	(64 + 88)(%rsp), %eax
	movl	%eax, 24(%rsp)
	movl	(64 + 96)(%rsp), %eax
	movl	%eax, 28(%rsp)
	sgdt	32(%rsp)
	sidt	48(%rsp)

	/* EBX and EBP survive the IA-32 call. */
	leaq	32(%rsp), %rbx
	leaq	2f(%rip), %rbp

	lidt	firmware_idt(%rip)
	lgdt	firmware_gdt(%rip)
	movzwl	firmware_ds(%rip), %ecx
	movzwl	firmware_cs(%rip), %eax
	pushq	%rax
	leaq	1f(%rip), %rax
	pushq	%rax
	lretq

	.code32
1:	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	movl	%cr3, %eax
	movl	%eax, %cr3
	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	movl	$MSR_EFER, %ecx
	rdmsr
	btrl	$EFER_LME_BIT, %eax
	wrmsr

	call	*%edi
	/* The firmware may have enabled interrupts; the 64-bit side has no
	 * interrupt table of its own. */
	cli
	movl	%eax, %esi

	lidtl	16(%ebx)
	lgdtl	(%ebx)
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4
	movl	%cr3, %eax
	movl	%eax, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
	movl	%cr0, %eax
	btsl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	pushl	$SEL_CODE64
	pushl	%ebp
	lretl

	.code64
	/* The stack lies below 4 GiB: make sure nothing stale sits above. */
2:	movl	%esp, %esp
	movl	%esi, %eax
	addq	$64, %rsp
	popq	%rcx
	movl	%ecx, %ss
	popq	%rcx
	movl	%ecx, %es
	popq	%rcx
	movl	%ecx, %ds
	xorl	%ecx, %ecx
	movl	%ecx, %fs
	movl	%ecx, %gs
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size call_32bit_firmware, . - call_32bit_firmware

/* ------------------------------------------------------------------------ */
/*
 * The firmware's state at the 32-bit entry.  In the initialised data, so
 * that the hand-over entry's clearing of the zero-initialised data does
 * not reach it.
 */
	.section .data.efi_mixed, "aw", @progbits
	.balign 8
	.globl mixed_mode_save_area
mixed_mode_save_area:
	.globl firmware_gdt
firmware_gdt:
	.word	0
	.quad	0
	.globl firmware_idt
firmware_idt:
	.word	0
	.quad	0
	.globl firmware_cs
firmware_cs:
	.word	0
	.globl firmware_ds
firmware_ds:
	.word	0
	.globl firmware_esp
firmware_esp:
	.long	0
	.globl mixed_handle
mixed_handle:
	.long	0
	.globl mixed_system_table
mixed_system_table:
	.long	0
	.globl mixed_boot_page
mixed_boot_page:
	.long	0
	.size mixed_mode_save_area, . - mixed_mode_save_area

	.section .note.GNU-stack, "", @progbits
