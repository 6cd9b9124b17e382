/*
 * Entries of the decompressor's NMI and page-fault gates.  Both leave the
 * same frame for the C++ handlers: 15 saved registers (R15 lowest), the
 * error code, then the processor's frame.
 */
	.section .text.boot_idt, "ax", @progbits
	.code64

.macro SAVE_AND_CALL handler
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rdi
	movq	15*8(%rsp), %rsi
	cld
	/* The processor aligned the stack before its frame; 16 words since. */
	subq	$8, %rsp
	call	\handler
	addq	$8, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp
	iretq
.endm

	.globl page_fault_entry_stub
	.type page_fault_entry_stub, @function
page_fault_entry_stub:
	SAVE_AND_CALL handle_boot_page_fault
	.size page_fault_entry_stub, . - page_fault_entry_stub

	.globl nmi_entry_stub
	.type nmi_entry_stub, @function
nmi_entry_stub:
	pushq	$0
	SAVE_AND_CALL handle_boot_nmi
	.size nmi_entry_stub, . - nmi_entry_stub

	.section .note.GNU-stack, "", @progbits
