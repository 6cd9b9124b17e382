// A stand-in for the protected-mode part, for the builder's tests only: the
// two entries at their fixed offsets, an image_info_record, some initialised
// data and the zero-initialised areas, with none of the real code.
	.section .head32,"ax",@progbits
	.code32
	.globl pm_head_32
pm_head_32:
	cli
1:	hlt
	jmp 1b

	.section .head64,"ax",@progbits
	.code64
	.globl pm_head_64
pm_head_64:
	cli
1:	hlt
	jmp 1b
	// Make the payload start at an odd offset, as it may in the real part.
	.fill 0xb5, 1, 0x90

	.text
	.globl relocated_head_tail
relocated_head_tail:
	leaq compressed_payload(%rip), %rax
	movl compressed_length(%rip), %ecx
	movq kernel_memory_size(%rip), %rdx
	ret

	// Stand-ins for the firmware entries, so that the headers point somewhere.
	.globl handover_entry_32, pe_entry_64, pe_entry_32
	.balign 16
handover_entry_32:
	ud2
	.balign 16
pe_entry_64:
	ud2
	.balign 16
pe_entry_32:
	ud2

	.section .rodata.info,"a",@progbits
	.balign 4
	.globl image_info_record
image_info_record:
	.ascii "ZkWp"
	.long 0x10, 0x10, 0x80000009

	.data
	.globl image_gdt
image_gdt:
	.quad 0, 0x00cf9a000000ffff, 0x00af9a000000ffff, 0x00cf92000000ffff
	.fill 0x40, 1, 0xa5

	.section .bss.boot_stack,"aw",@nobits
	.balign 4096
boot_stack:
	.skip 0x4000
	.bss
	.skip 0x10000
	.section .note.GNU-stack,"",@progbits
