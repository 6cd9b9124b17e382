/*
 * The protected-mode entries of the image and its self-relocation.
 *
 * pm_head_32 (offset 0x000) and pm_head_64 (offset 0x200) are entered by
 * loaders at fixed offsets of the protected-mode part.  Everything here is
 * position-independent: the run address is found at run time, and the
 * offsets inside the part are absolute symbols of the linker script
 * (image/head/pm.ld), so the code is the same wherever the part is linked.
 */
#include "image/head/head_layout.h"

	.section .head.text, "ax", @progbits
	.code32
	.globl pm_head_32
	.type pm_head_32, @function
pm_head_32:
	cld
	cli
	/* The page's scratch word holds the return address of this first call,
	 * which tells the run address P of the part's first byte. */
	leal	PAGE_HEAD_STACK_TOP(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - pm_head_32), %ebp

	/* Slot 0 of image_gdt is the pointer to the table itself. */
	leal	image_gdt_offset(%ebp), %eax
	movl	%eax, (image_gdt_offset + 2)(%ebp)
	lgdt	image_gdt_offset(%ebp)
	movl	$SEL_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	boot_stack_top_offset(%ebp), %esp
	pushl	$SEL_CODE32
	leal	(2f - pm_head_32)(%ebp), %eax
	pushl	%eax
	lretl
2:
	call	check_cpu_long_mode
	testl	%eax, %eax
	jnz	head_halt_loop

	/* output := P rounded up to load_alignment, at least 16 MiB. */
	movl	PAGE_LOAD_ALIGNMENT(%esi), %eax
	leal	-1(%ebp, %eax), %ebx
	negl	%eax
	andl	%eax, %ebx
	cmpl	$LAYOUT_KERNEL_LINK_BASE, %ebx
	jae	3f
	movl	$LAYOUT_KERNEL_LINK_BASE, %ebx
3:
	/* relocation_target := output + work_area_size - image_memory_size,
	 * unless the loader put the initial RAM disk inside the work area: then
	 * the image stays where it is (its own pool takes the tables) and the
	 * decompressor stops with a message before anything is unpacked. */
	movl	%ebx, %eax
	call	initrd_meets_work_area_32
	testl	%eax, %eax
	jz	8f
	movl	%ebp, %ebx
	jmp	9f
8:	addl	PAGE_WORK_AREA_SIZE(%esi), %ebx
	subl	$image_memory_size, %ebx
9:

	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	/* The tables go into the relocated copy's pool.  On the 32-bit EFI
	 * roads nothing is copied and the firmware may have loaded the image
	 * below 16 MiB, where the output arithmetic points outside the image:
	 * there the image's own pool is used. */
	leal	boot_page_tables_offset(%ebx), %edi
	cmpb	$1, firmware_is_64bit_offset(%ebp)
	je	4f
	leal	boot_page_tables_offset(%ebp), %edi
4:
	movl	%edi, %edx
	xorl	%eax, %eax
	movl	$(HEAD_TABLE_BYTES / 4), %ecx
	rep stosl
	movl	%edx, %edi

	/* Top level: entry 0 -> the level-3 table. */
	leal	(0x1000 + PTE_TABLE_USER)(%edi), %eax
	movl	%eax, (%edi)
	/* Level 3: entries 0-3 -> the four level-2 tables. */
	leal	(0x2000 + PTE_TABLE_USER)(%edi), %eax
	leal	0x1000(%edi), %edx
	movl	$4, %ecx
5:	movl	%eax, (%edx)
	addl	$0x1000, %eax
	addl	$8, %edx
	decl	%ecx
	jnz	5b
	/* Level 2: 2048 leaves of 2 MiB map 0-4 GiB one to one. */
	leal	0x2000(%edi), %edx
	movl	$PTE_LEAF_2M_GLOBAL, %eax
	movl	$2048, %ecx
6:	movl	%eax, (%edx)
	addl	$0x200000, %eax
	addl	$8, %edx
	decl	%ecx
	jnz	6b

	movl	%edi, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
	movl	$SEL_TSS, %eax
	ltr	%ax

	/* Continue in 64-bit mode at pm_head_64, or, after a 32-bit EFI entry,
	 * at the stub's mixed-mode resume point (offset 0 while the stub is not
	 * linked in: nothing could continue, so stop). */
	leal	(pm_head_64 - pm_head_32)(%ebp), %eax
	cmpb	$1, firmware_is_64bit_offset(%ebp)
	je	7f
	movl	$mixed_mode_resume_offset, %eax
	testl	%eax, %eax
	jz	head_halt_loop
	addl	%ebp, %eax
7:
	pushl	$SEL_CODE64
	pushl	%eax
	movl	$CR0_LONG_MODE, %eax
	movl	%eax, %cr0
	lretl
	.size pm_head_32, . - pm_head_32

	.org 0x200
	.code64
	.globl pm_head_64
	.type pm_head_64, @function
pm_head_64:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	/* r12 := P, r14 := output, r13 := relocation_target, r15 := page. */
	leaq	pm_head_32(%rip), %r12
	movl	PAGE_LOAD_ALIGNMENT(%rsi), %eax
	leaq	-1(%r12, %rax), %r14
	negq	%rax
	andq	%rax, %r14
	movl	$LAYOUT_KERNEL_LINK_BASE, %eax
	cmpq	%rax, %r14
	jae	1f
	movq	%rax, %r14
1:
	movl	PAGE_WORK_AREA_SIZE(%rsi), %eax
	subl	$image_memory_size, %eax	/* the difference in 32 bits */
	leaq	(%r14, %rax), %r13

	/* An initial RAM disk inside the work area keeps the image in place
	 * (the test lies out of line: this entry's room is small). */
	jmp	pm_head_64_initrd_test
pm_head_64_initrd_tested:

	/* The copy's stack: the copy step below does not reach it. */
	leaq	boot_stack_top_offset(%r13), %rsp

	leaq	long_mode_gdt_pointer(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	pushq	$SEL_CODE64
	leaq	2f(%rip), %rax
	pushq	%rax
	lretq
2:
	movq	%rsi, %r15
	call	load_empty_decompressor_idt
	movq	%r15, %rdi
	leaq	(boot_page_tables_offset + FIVE_LEVEL_TOP_OFFSET)(%r13), %rsi
	call	leave_five_level_paging

	pushq	$0
	popfq

	/* Copy the part's file contents up to the relocation target, last word
	 * first: the destination lies above the source and may overlap it.
	 * An image kept in place has nothing to copy. */
	cmpq	%r12, %r13
	je	3f
	movq	$relocated_copy_size, %rcx
	shrq	$3, %rcx
	leaq	-8(%r12, %rcx, 8), %rsi
	leaq	-8(%r13, %rcx, 8), %rdi
	std
	rep movsq
	cld
3:

	leaq	image_gdt_offset(%r13), %rax
	movq	%rax, (long_mode_gdt_pointer_offset + 2)(%r13)
	lgdt	long_mode_gdt_pointer_offset(%r13)

	leaq	relocated_head_tail_offset(%r13), %rax
	jmp	*%rax
	.size pm_head_64, . - pm_head_64

/* ------------------------------------------------------------------------ */
	.section .text.head_tail, "ax", @progbits
	.code64
	.globl relocated_head_tail
	.type relocated_head_tail, @function
relocated_head_tail:
	/* From pm_head_64: R12 = the part's loaded place, R14 = output, R15 =
	 * the page; the calls below keep them.
	 * Clear the zero-initialised data up to the table pool; the tables that
	 * pm_head_32 built lie behind it and stay in force. */
	leaq	_head(%rip), %rbx
	leaq	relocated_copy_size(%rbx), %rdi
	movq	$bss_clear_quads, %rcx
	xorl	%eax, %eax
	rep stosq

	call	install_decompressor_idt
	movq	%r15, %rdi
	call	build_identity_map
	movq	%r15, %rdi
	movq	%r14, %rsi
	movq	%r12, %rdx
	call	decompressor_main
	movq	%r15, %rsi
	jmp	*%rax
	.size relocated_head_tail, . - relocated_head_tail

/*
 * Out-of-line part of pm_head_64, before it has a stack: an initial RAM disk
 * that shares a byte with the work area [output (R14), output +
 * work_area_size) would be overwritten by the copy, so the relocation target
 * (R13) becomes the run address (R12) and nothing is copied; the
 * decompressor then stops with a message.  The same test as
 * initrd_meets_work_area_32, in 64 bits.  Uses RAX, RCX and RDX.
 */
	.code64
pm_head_64_initrd_test:
	movl	PAGE_INITRD_SIZE(%rsi), %eax
	movl	PAGE_INITRD_ADDRESS(%rsi), %edx
	cmpb	$0, PAGE_STALE_HEADER_MARKER(%rsi)
	jne	1f
	movl	PAGE_INITRD_SIZE_HIGH(%rsi), %ecx
	shlq	$32, %rcx
	orq	%rcx, %rax
	movl	PAGE_INITRD_ADDRESS_HIGH(%rsi), %ecx
	shlq	$32, %rcx
	orq	%rcx, %rdx
1:	testq	%rax, %rax
	jz	2f
	addq	%rdx, %rax			/* the disk's end, at most 2^64 - 1 */
	jnc	3f
	movq	$-1, %rax
3:	cmpq	%r14, %rax
	jbe	2f
	movl	PAGE_WORK_AREA_SIZE(%rsi), %ecx
	addq	%r14, %rcx
	cmpq	%rcx, %rdx
	jae	2f
	movq	%r12, %r13
2:	jmp	pm_head_64_initrd_tested

/*
 * initrd_meets_work_area_32: EAX = output on entry, ESI = the page; returns
 * EAX = 1 when the initial RAM disk that the page names shares a byte with
 * [output, output + work_area_size), else 0.  The high halves count only in
 * a page that is not stale (the decompressor clears them in a stale one).
 * 64-bit arithmetic in register pairs; keeps every other register.
 */
	.code32
	.type initrd_meets_work_area_32, @function
initrd_meets_work_area_32:
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	%edi
	pushl	%ebp
	movl	%eax, %ebx			/* output, high half 0 */
	movl	PAGE_INITRD_SIZE(%esi), %ecx	/* size: EDX:ECX */
	xorl	%edx, %edx
	movl	PAGE_INITRD_ADDRESS(%esi), %ebp	/* start: EDI:EBP */
	xorl	%edi, %edi
	cmpb	$0, PAGE_STALE_HEADER_MARKER(%esi)
	jne	1f
	movl	PAGE_INITRD_SIZE_HIGH(%esi), %edx
	movl	PAGE_INITRD_ADDRESS_HIGH(%esi), %edi
1:	movl	%ecx, %eax
	orl	%edx, %eax
	jz	.Linitrd_clear
	addl	%ebp, %ecx			/* end: EDX:ECX, at most 2^64 - 1 */
	adcl	%edi, %edx
	jnc	2f
	movl	$-1, %ecx
	movl	$-1, %edx
2:	testl	%edx, %edx			/* end <= output: clear */
	jnz	3f
	cmpl	%ebx, %ecx
	jbe	.Linitrd_clear
3:	movl	PAGE_WORK_AREA_SIZE(%esi), %ecx	/* work end: EDX:ECX */
	xorl	%edx, %edx
	addl	%ebx, %ecx
	adcl	$0, %edx
	cmpl	%ecx, %ebp			/* start >= work end: clear */
	movl	%edi, %eax
	sbbl	%edx, %eax
	jae	.Linitrd_clear
	movl	$1, %eax
	jmp	4f
.Linitrd_clear:
	xorl	%eax, %eax
4:	popl	%ebp
	popl	%edi
	popl	%edx
	popl	%ecx
	popl	%ebx
	ret
	.size initrd_meets_work_area_32, . - initrd_meets_work_area_32

	.code64
	.globl head_halt_loop
	.type head_halt_loop, @function
head_halt_loop:
	hlt
	jmp	head_halt_loop
	.size head_halt_loop, . - head_halt_loop

/*
 * check_cpu_long_mode: 0 when the processor can run the image, 1 when it
 * cannot.  32-bit code; keeps every register but EAX, and EFLAGS.
 */
	.code32
	.globl check_cpu_long_mode
	.type check_cpu_long_mode, @function
check_cpu_long_mode:
	pushfl
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	%edi
	pushl	$0
	popfl

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lcpu_unsuitable

	/* "GenuineIntel" in EBX, EDX, ECX. */
	cmpl	$0x756e6547, %ebx
	jne	.Lcpu_features
	cmpl	$0x49656e69, %edx
	jne	.Lcpu_features
	cmpl	$0x6c65746e, %ecx
	jne	.Lcpu_features

	/* Some firmware hides the execute-disable feature (and so long mode's
	 * NX) through IA32_MISC_ENABLE on family 6 model 0xd and later. */
	movl	$1, %eax
	cpuid
	movl	%eax, %edx		/* family value: bits 8-11 + bits 20-27 x 0x1000 */
	shrl	$8, %edx
	andl	$0xf, %edx
	movl	%eax, %ecx
	shrl	$20, %ecx
	andl	$0xff, %ecx
	shll	$12, %ecx
	addl	%ecx, %edx
	movl	%eax, %ecx		/* model value: bits 4-7 + bits 16-19 x 0x1000 */
	shrl	$4, %ecx
	andl	$0xf, %ecx
	movl	%eax, %edi
	shrl	$16, %edi
	andl	$0xf, %edi
	shll	$12, %edi
	addl	%edi, %ecx
	cmpl	$6, %edx
	ja	1f
	jb	.Lcpu_features
	cmpl	$0xd, %ecx
	jb	.Lcpu_features
1:	movl	$MSR_MISC_ENABLE, %ecx
	rdmsr
	btrl	$MISC_ENABLE_XD_DISABLE_HIGH_BIT, %edx
	jnc	.Lcpu_features
	wrmsr

.Lcpu_features:
	movl	$1, %eax
	cpuid
	andl	$LONG_MODE_CPUID_EDX, %edx
	cmpl	$LONG_MODE_CPUID_EDX, %edx
	jne	.Lcpu_unsuitable
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lcpu_unsuitable
	movl	$0x80000001, %eax
	cpuid
	btl	$CPUID_EXT_EDX_LM_BIT, %edx
	jnc	.Lcpu_unsuitable
	xorl	%eax, %eax
	jmp	1f
.Lcpu_unsuitable:
	movl	$1, %eax
1:	popl	%edi
	popl	%edx
	popl	%ecx
	popl	%ebx
	popfl
	ret
	.size check_cpu_long_mode, . - check_cpu_long_mode

/* ------------------------------------------------------------------------ */
	.section .data.head, "aw", @progbits
	.balign 16
	/* Base stored as the distance to image_gdt; pm_head_64 adds the
	 * pointer's own run-time address before loading it. */
	.globl long_mode_gdt_pointer
long_mode_gdt_pointer:
	.word	0x2f
	.quad	image_gdt - long_mode_gdt_pointer
	.fill	6, 1, 0

	.globl image_gdt
image_gdt:
	.word	0x2f			/* 0x00: the pointer pm_head_32 loads */
	.long	0
	.word	0
	.quad	LAYOUT_GDT_ENTRY(0xc09a, 0, 0xfffff)	/* 0x08: flat 32-bit code */
	.quad	LAYOUT_GDT_ENTRY(0xa09a, 0, 0xfffff)	/* 0x10: 64-bit code */
	.quad	LAYOUT_GDT_ENTRY(0xc092, 0, 0xfffff)	/* 0x18: flat data */
	.quad	LAYOUT_GDT_ENTRY(0x8089, 0, 0)		/* 0x20: available 64-bit TSS, base 0 */
	.quad	0

	.globl decompressor_idt
decompressor_idt:
	.word	0x1ff
	.quad	0
	.fill	6, 1, 0
	.fill	32 * 16, 1, 0

	.globl firmware_is_64bit
firmware_is_64bit:
	.byte	1

/* ------------------------------------------------------------------------ */
	.section .bss.boot_stack, "aw", @nobits
	.balign 4096
	.globl boot_stack
boot_stack:
	.skip	16384
	.globl boot_stack_end
boot_stack_end:

/* The table pool's size for the linker script, from its one definition. */
	.globl boot_table_pool_bytes
	.set	boot_table_pool_bytes, LAYOUT_TABLE_POOL_PAGES * LAYOUT_PAGE_BYTES

	.section .note.GNU-stack, "", @progbits
