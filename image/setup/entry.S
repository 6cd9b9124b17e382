/*
 * The setup program's real-mode entry, its BIOS-call trampoline and the jump
 * into protected mode.  Offsets are from the setup segment's base, which is
 * the first byte of the image file.
 */
#include "image/lib/cpu_bits.h"

	.code16

	.section .entry_jump, "ax"
	.globl	setup_entry_jump
setup_entry_jump:
	/* The loader enters at offset 0x200: a short jump over the header to
	   the entry at 0x26c (the script checks where that lands). */
	.byte	0xeb, 0x6a

	.section .text.rm_setup_start, "ax"
	.globl	rm_setup_start
rm_setup_start:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/* Stack: the loader's when it already shares our segment, else just
	   above the heap the loader offered (or above setup end). */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f
	movw	$setup_bss_end, %dx
	testb	$0x80, 0x211		/* heap_usable */
	jz	1f
	movw	0x224, %dx		/* heap_limit_offset */
1:	addw	$0x400, %dx
	jnc	2f
	xorw	%dx, %dx
2:	andw	$0xfffc, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	/* Code, data and stack in one segment from here on. */
	pushw	%ds
	pushw	$4f
	lretw
4:
	cmpl	$0x5a5aaa55, setup_end_signature
	jne	5f

	movw	$setup_bss_start, %di
	movw	$setup_bss_end, %cx
	subw	%di, %cx
	xorb	%al, %al
	rep	stosb

	calll	rm_setup_main

	/* A loader that loaded fewer sectors than the header asks for leaves
	   the signature unloaded.  What reports it must then lie in the first
	   setup sector, which every loader loads: this loop, its message and
	   the halt (the link script checks), BIOS teletype output only. */
5:	movw	$_ZN4boot16msg_no_signatureE, %si
7:	lodsb
	testb	%al, %al
	jz	6f
	cmpb	$'\n', %al
	jne	8f
	movw	$0x0e0d, %ax		/* a line feed is preceded by a return */
	movw	$7, %bx
	int	$0x10
	movb	$'\n', %al
8:	movb	$0x0e, %ah		/* teletype, page 0, attribute 7 */
	movw	$7, %bx
	int	$0x10
	jmp	7b
6:	hlt
	jmp	6b

	.globl	_ZN4boot16msg_no_signatureE
_ZN4boot16msg_no_signatureE:
	.asciz	"\007No setup signature found...\n"
	.globl	setup_first_sector_end
setup_first_sector_end:

/*
 * void rm_bios_call(u8 interrupt, const rm_register_block *in,
 *                   rm_register_block *out)
 */
	.section .text.rm_bios_call, "ax"
	.globl	rm_bios_call
rm_bios_call:
	movb	4(%esp), %al
	cmpb	%al, 3f
	je	1f
	movb	%al, 3f
	jmp	1f			/* execute the rewritten instruction */
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	/* Load the caller's register image from a copy on the stack. */
	subl	$44, %esp
	movl	92(%esp), %esi		/* in */
	movw	%sp, %di
	movl	$11, %ecx
	rep	movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.byte	0xcd			/* int $n */
3:	.byte	0

	/* Capture every register and the flags as the BIOS left them. */
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	cld
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	movl	96(%esp), %edi		/* out */
	andl	%edi, %edi
	jz	4f
	movw	%sp, %si
	movl	$11, %ecx
	rep	movsl
4:	addl	$44, %esp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl

	.section .text.rm_machine, "ax"
	.globl	rm_interrupts_off
rm_interrupts_off:
	cli
	retl

/* void rm_call_real_mode_hook(u32 far_pointer) */
	.globl	rm_call_real_mode_hook
rm_call_real_mode_hook:
	pushal
	lcallw	*36(%esp)
	popal
	retl

/* void rm_load_descriptor_tables(u32 gdt_linear) */
	.globl	rm_load_descriptor_tables
rm_load_descriptor_tables:
	movl	4(%esp), %eax
	movl	%eax, gdt_pointer + 2
	movw	$0x27, gdt_pointer
	lidtl	empty_idt_pointer
	lgdtl	gdt_pointer
	retl

/* void rm_pe_far_jump(u32 page_linear, u32 entry) */
	.globl	rm_pe_far_jump
rm_pe_far_jump:
	movl	4(%esp), %esi
	movl	8(%esp), %eax
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, 2f
	jmp	1f			/* execute the rewritten far jump */
1:	movl	$0x18, %ecx
	movl	$0x20, %edi
	movl	%cr0, %edx
	orb	$(1 << CR0_PE_BIT), %dl
	movl	%edx, %cr0
	.byte	0x66, 0xea		/* ljmpl $0x10, $pm_landing_32 */
2:	.long	pm_landing_32
	.word	0x10

	.code32
pm_landing_32:
	mov	%ecx, %ds
	mov	%ecx, %es
	mov	%ecx, %fs
	mov	%ecx, %gs
	mov	%ecx, %ss
	addl	%ebx, %esp
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmp	*%eax

	.code16
	.section .rodata.rm_machine, "a"
	.balign	4
empty_idt_pointer:
	.word	0
	.long	0

	.section .bss.rm_machine, "aw", @nobits
	.balign	4
gdt_pointer:
	.word	0
	.long	0
