/* The padded test kernel: the test kernel's layout (kernel.ld) with one
 * more read-only loadable segment between the read-only data and the
 * writable data, filled with real executables at build time, so that the
 * image carries a payload the size of a large kernel.  The filler lies inside
 * the kernel's span, so the kernel maps it and can check it. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(testkernel_entry_physical)

testkernel_virtual_base = 0xffffffff81000000;
testkernel_physical_base = 0x1000000;

/* An absolute symbol near the kernel: PC-relative references to it must keep
 * their value wherever the kernel runs, so the image has to subtract the
 * virtual offset from them. */
testkernel_absolute_probe = 0xffffffff80a5a000;

PHDRS
{
  text PT_LOAD FLAGS(5);
  far PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
  padding PT_LOAD FLAGS(4);
  data PT_LOAD FLAGS(6);
}

SECTIONS
{
  . = testkernel_virtual_base;
  testkernel_start = .;

  .text : AT(ADDR(.text) - testkernel_virtual_base + testkernel_physical_base) {
    KEEP(*(.text.entry))
    *(.text .text.*)
  } :text

  . = ALIGN(0x200000);
  .fartext : AT(ADDR(.fartext) - testkernel_virtual_base + testkernel_physical_base) {
    testkernel_far_start = .;
    KEEP(*(.far.text))
    KEEP(*(.far.data))
    testkernel_far_end = .;
  } :far

  . = ALIGN(0x200000);
  .rodata : AT(ADDR(.rodata) - testkernel_virtual_base + testkernel_physical_base) {
    KEEP(*(.rodata.probe))
    *(.rodata .rodata.*)
  } :rodata

  . = ALIGN(0x200000);
  .padding : AT(ADDR(.padding) - testkernel_virtual_base + testkernel_physical_base) {
    KEEP(*(.padding))
  } :padding

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - testkernel_virtual_base + testkernel_physical_base) {
    KEEP(*(.data.probe))
    *(.data .data.*)
  } :data

  .bss (NOLOAD) : AT(ADDR(.bss) - testkernel_virtual_base + testkernel_physical_base) {
    testkernel_bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4096);
    testkernel_bss_end = .;
  } :data

  testkernel_end = .;
  testkernel_entry_physical = testkernel_entry - testkernel_virtual_base + testkernel_physical_base;

  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.got*) *(.plt*) }
}
