/*
 * The EFI stub's machine entries: the PE entry point for 64-bit firmware
 * and the jump into the kernel proper.
 */
	.section .text.efi_entry, "ax", @progbits
	.code64

/*
 * pe_entry_64 (RCX = image handle, RDX = system table; UEFI x64 convention).
 * Clears the zero-initialised data on 64-bit firmware (on 32-bit firmware the
 * image loader provides it zeroed and the 32-bit road has already written
 * there), then continues in C++ on the firmware's stack.
 */
	.globl pe_entry_64
	.type pe_entry_64, @function
pe_entry_64:
	cld
	movq	%rcx, %r8
	movq	%rdx, %r9
	cmpb	$0, firmware_is_64bit(%rip)
	je	1f
	leaq	bss_start(%rip), %rdi
	movq	$bss_clear_quads, %rcx
	xorl	%eax, %eax
	rep stosq
1:
	movq	%r8, %rdi
	movq	%r9, %rsi
	/* 16-byte aligned at the call, as the System V convention wants. */
	andq	$~15, %rsp
	call	pe_entry_main
	ud2
	.size pe_entry_64, . - pe_entry_64

/*
 * The hand-over entries for loaders that run under UEFI themselves.  The
 * 64-bit one lies exactly 0x200 bytes after the 32-bit one: loaders find it
 * by adding 0x200 to the header's hand-over offset.
 *
 * handover_entry_32: 32-bit protected mode, stack: return address, image
 * handle, system table, the loader's boot-parameter page.  Clears the
 * zero-initialised data, keeps the page for the mixed-mode resume and joins
 * the 32-bit firmware road.  Does not return.
 */
	.section .text.efi_handover, "ax", @progbits
	.code32
	.balign 16
	.globl handover_entry_32
	.type handover_entry_32, @function
handover_entry_32:
	cld
	call	1f
1:	popl	%ebx
	leal	(bss_start - 1b)(%ebx), %edi
	movl	$bss_clear_quads, %ecx
	shll	$1, %ecx
	xorl	%eax, %eax
	rep stosl
	popl	%eax			/* the return address: never used */
	popl	%ecx
	popl	%edx
	popl	%eax
	movl	%eax, (mixed_boot_page - 1b)(%ebx)
	jmp	entry_32_common
	.size handover_entry_32, . - handover_entry_32
	.fill (handover_entry_32 + 0x200) - ., 1, 0xcc

/*
 * handover_entry_64: RDI = image handle, RSI = system table, RDX = the
 * loader's boot-parameter page; long mode with the firmware's identity map.
 * Clears the zero-initialised data, then runs the main path on the loader's
 * stack.
 */
	.code64
	.globl handover_entry_64
	.type handover_entry_64, @function
handover_entry_64:
	cld
	movq	%rdi, %r8
	movq	%rsi, %r9
	movq	%rdx, %r10
	leaq	bss_start(%rip), %rdi
	movq	$bss_clear_quads, %rcx
	xorl	%eax, %eax
	rep stosq
	movq	%r8, %rdi
	movq	%r9, %rsi
	movq	%r10, %rdx
	andq	$~15, %rsp
	call	handover_main_64
	ud2
	.size handover_entry_64, . - handover_entry_64

	.section .text.efi_entry, "ax", @progbits
	.code64
/* efi_enter_kernel(entry, page): jumps with the page in RSI. */
	.globl efi_enter_kernel
	.type efi_enter_kernel, @function
efi_enter_kernel:
	movq	%rdi, %rax
	xorl	%edi, %edi
	jmp	*%rax
	.size efi_enter_kernel, . - efi_enter_kernel

/* efi_load_gdt(limit, base) */
	.globl efi_load_gdt
	.type efi_load_gdt, @function
efi_load_gdt:
	subq	$16, %rsp
	movw	%di, (%rsp)
	movq	%rsi, 2(%rsp)
	lgdt	(%rsp)
	addq	$16, %rsp
	ret
	.size efi_load_gdt, . - efi_load_gdt

	.globl efi_halt_forever
	.type efi_halt_forever, @function
efi_halt_forever:
	hlt
	jmp	efi_halt_forever
	.size efi_halt_forever, . - efi_halt_forever

	.section .note.GNU-stack, "", @progbits
