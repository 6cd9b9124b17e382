/* The setup sectors: file offsets 0x200-0x4fff, linked at their offsets in
   the setup segment.  The loader header (0x1f1-0x26b), the compatibility
   table (0x4000) and the release string (0x44c0) belong to the image
   builder; this script keeps the program's bytes clear of them. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(rm_setup_start)

SECTIONS
{
	setup_image_start = 0;
	. = 0x200;
	.entry_jump : { KEEP(*(.entry_jump)) }
	. = 0x26c;
	.text : {
		KEEP(*(.text.rm_setup_start))
		*(.text .text.*)
	}
	ASSERT(rm_setup_start == 0x26c, "the setup entry must sit at 0x26c")
	ASSERT(setup_first_sector_end <= 0x400,
	       "the signature check and its message must lie in the first setup sector")
	ASSERT(. <= 0x4000, "setup code runs into the compatibility table")
	/* Read-only data fills the room between the compatibility table and
	   the release string, and (the main sequence's messages and descriptor
	   table) the room between the release string and the signature.
	   The tail is named first so that it claims its input sections. */
	.rodata_tail 0x4521 : {
		*early_steps.cpp.o(.rodata .rodata.*)
		*main_sequence.cpp.o(.rodata .rodata.*)
	}
	ASSERT(. <= 0x4658, "setup read-only data runs into the end signature")
	.rodata 0x4010 : {
		*(.rodata .rodata.*)
	}
	.data : { *(.data .data.*) }
	ASSERT(. <= 0x44c0, "setup read-only data runs into the release string")
	.signature 0x4658 : {
		setup_end_signature = .;
		LONG(0x5A5AAA55)
	}
	. = 0x4660;
	setup_bss_start = .;
	.bss (NOLOAD) : { *(.bss .bss.* COMMON) }
	. = ALIGN(16);
	setup_bss_end = .;
	ASSERT(setup_bss_end <= 0x8000, "setup program and its page pass 32 KiB")
	/DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.got*) *(.rel.*) *(.dynamic) }
}
