/*
 * The protected-mode part of the boot image.  Linked at base 0 (or at
 * pm_link_base, which the link check uses to prove position independence);
 * every symbol the entries and the image builder need is an offset from
 * _head, so the bytes do not depend on the base.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(pm_head_32)

SECTIONS
{
	. = DEFINED(pm_link_base) ? pm_link_base : 0;
	_head = .;

	/* The two entries at 0x000 and 0x200, then at once the payload. */
	.head.text : {
		KEEP(*(.head.text))
	}
	.payload : {
		KEEP(*(.payload))
	}
	compressed_offset = ABSOLUTE(ADDR(.payload) - _head);

	/* The link drops every section that nothing reaches from an entry.
	 * The entries themselves are reached only through the offsets below
	 * and the image builder, which the section collection does not see:
	 * an entry's section must be kept here, or the offset silently reads
	 * as 0. */
	.text : {
		KEEP(*(.text.head_tail))
		KEEP(*(.text.efi_entry .text.efi_handover .text.efi_mixed))
		*(.text.boot_idt)
		*(.text .text.*)
	}

	.rodata : {
		. = ALIGN(8);
		image_info_record = .;
		BYTE(0x5a) BYTE(0x6b) BYTE(0x57) BYTE(0x70)	/* "ZkWp" */
		LONG(0x10)					/* info_header_size */
		LONG(0x10)					/* info_total_size */
		LONG(0x80000009)				/* record_indirect | 9 */
		*(.rodata .rodata.*)
	}
	info_record_offset = ABSOLUTE(image_info_record - _head);

	/* Anything the code must not carry: no GOT, no dynamic relocations, no
	 * constructors.  Kept as sections so that the checks below see them. */
	.got : { *(.got) *(.igot) }
	.got.plt : { *(.got.plt) *(.igot.plt) }
	.rela.dyn : { *(.rela.*) }
	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
	.fini_array : { *(.fini_array .fini_array.* .dtors .dtors.*) }

	/* Initialised data on a page of its own: the image builder gives it
	 * its own PE section. */
	. = ALIGN(4096);
	.data : {
		data_start = .;
		KEEP(*(.data.head))
		*(.data .data.*)
		data_file_end = .;
	}
	data_offset = ABSOLUTE(data_start - _head);
	data_file_size = ABSOLUTE(data_file_end - data_start);

	/* Zero-initialised data, memory only.  The 64-bit entry copies
	 * everything before it. */
	. = ALIGN(4096);
	relocated_copy_size = ABSOLUTE(. - _head);
	.bss (NOLOAD) : {
		bss_start = .;
		KEEP(*(.bss.boot_stack))
		/* Page-aligned records straight after the stack, which ends on a
		 * page boundary: there they cost no padding. */
		*(.bss.page_aligned.*)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4096);
		bss_end = .;
	}
	boot_stack_top_offset = ABSOLUTE(boot_stack_end - _head);
	bss_clear_quads = ABSOLUTE((bss_end - bss_start) / 8);

	/* The table pool and the five-level exit's top-level table. */
	.page_tables (NOLOAD) : {
		boot_page_tables = .;
		. += boot_table_pool_bytes;
		five_level_top_table = .;
		. += 4096;
	}
	_image_end = .;
	boot_page_tables_offset = ABSOLUTE(boot_page_tables - _head);
	image_memory_size = ABSOLUTE(_image_end - _head);

	/* Offsets the entries and the builder read. */
	image_gdt_offset = ABSOLUTE(image_gdt - _head);
	long_mode_gdt_pointer_offset = ABSOLUTE(long_mode_gdt_pointer - _head);
	firmware_is_64bit_offset = ABSOLUTE(firmware_is_64bit - _head);
	relocated_head_tail_offset = ABSOLUTE(relocated_head_tail - _head);
	mixed_mode_resume_offset = DEFINED(mixed_mode_resume) ? ABSOLUTE(mixed_mode_resume - _head) : 0;
	firmware_handover_offset = DEFINED(handover_entry_32) ? ABSOLUTE(handover_entry_32 - _head) : 0;
	pe_entry_offset = DEFINED(pe_entry_64) ? ABSOLUTE(pe_entry_64 - _head) : 0;
	pe32_entry_offset = DEFINED(pe_entry_32) ? ABSOLUTE(pe_entry_32 - _head) : 0;

	/DISCARD/ : {
		*(.eh_frame .eh_frame_hdr .note .note.* .comment .interp .dynsym .dynstr .dynamic .hash .gnu.hash)
	}
}

ASSERT(pm_head_32 == _head, "pm_head_32 must be the part's first byte")
ASSERT(pm_head_64 - _head == 0x200, "pm_head_64 must be at offset 0x200")
ASSERT(SIZEOF(.head.text) <= 0x200 + 0x100, "the 64-bit entry's code has grown into the payload's place")
ASSERT(SIZEOF(.got) == 0, "the image must not use a GOT")
ASSERT(SIZEOF(.got.plt) == 0 || SIZEOF(.got.plt) == 0x18, "the image must not use PLT slots")
ASSERT(SIZEOF(.rela.dyn) == 0, "the image must carry no dynamic relocations")
ASSERT(SIZEOF(.init_array) == 0, "the image must have no global constructors")
ASSERT(SIZEOF(.fini_array) == 0, "the image must have no global destructors")
ASSERT(relocated_copy_size % 4096 == 0, "the copied part must end on a page")
ASSERT(boot_page_tables_offset % 4096 == 0, "the table pool must be page aligned")
ASSERT(image_gdt - long_mode_gdt_pointer == 0x10, "long_mode_gdt_pointer must lie 16 bytes before image_gdt")
/* An entry in a section the link dropped would read as offset 0. */
ASSERT(!DEFINED(pe_entry_64) || pe_entry_offset != 0, "the 64-bit PE entry was dropped by the link")
ASSERT(!DEFINED(pe_entry_32) || pe32_entry_offset != 0, "the 32-bit PE entry was dropped by the link")
ASSERT(!DEFINED(handover_entry_32) || firmware_handover_offset != 0, "the hand-over entry was dropped by the link")
ASSERT(!DEFINED(mixed_mode_resume) || mixed_mode_resume_offset != 0, "the mixed-mode resume was dropped by the link")
