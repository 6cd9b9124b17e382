/* Stand-in link of the protected-mode part for the builder's tests. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(pm_head_32)
SECTIONS
{
  . = 0;
  .head : { KEEP(*(.head32)) . = 0x200; KEEP(*(.head64)) }
  .payload : { KEEP(*(.payload)) }
  /* Nothing in the stand-in is reached from its entry: all of it is kept. */
  .text : ALIGN(16) { KEEP(*(.text .text.*)) }
  .rodata : { KEEP(*(.rodata .rodata.*)) }
  . = ALIGN(4096);
  .data : { KEEP(*(.data .data.*)) }
  data_offset = ABSOLUTE(ADDR(.data));
  data_file_size = ABSOLUTE(SIZEOF(.data));
  . = ALIGN(4096);
  relocated_copy_size = ABSOLUTE(.);
  .bss (NOLOAD) : { *(.bss.boot_stack) boot_stack_top = .; *(.bss .bss.*) *(COMMON) }
  . = ALIGN(4096);
  .pgtable (NOLOAD) : { boot_page_tables = .; . += 33 * 4096; }
  image_memory_size = ABSOLUTE(.);
  compressed_offset = ABSOLUTE(compressed_payload);
  info_record_offset = ABSOLUTE(image_info_record);
  boot_stack_top_offset = ABSOLUTE(boot_stack_top);
  boot_page_tables_offset = ABSOLUTE(boot_page_tables);
  firmware_handover_offset = ABSOLUTE(handover_entry_32);
  pe_entry_offset = ABSOLUTE(pe_entry_64);
  pe32_entry_offset = ABSOLUTE(pe_entry_32);
  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) }
  ASSERT(pm_head_32 == 0, "pm_head_32 must be at 0")
  ASSERT(pm_head_64 == 0x200, "pm_head_64 must be at 0x200")
}
