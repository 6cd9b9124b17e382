/* Entry of the test kernel and the references whose relocation it checks.
 *
 * The image enters at the physical entry point in 64-bit mode with an
 * identity map in force and RSI = the boot-parameter page.  Until the kernel
 * runs on its own page tables at its virtual address it may only use
 * instruction-pointer-relative addressing; the C++ helper it calls for the
 * tables is compiled position-independent for that reason. */

#define KERNEL_CODE_SELECTOR 0x08
#define KERNEL_DATA_SELECTOR 0x10

    .section .text.entry, "ax"
    .code64
    /* A recognisable signature in front of the entry, so the entry offset
     * that the image must take from the ELF header is not zero. */
    .ascii "TESTKERNEL image, entry follows at offset 0x40\0"
    .balign 0x40, 0
    .global testkernel_entry
testkernel_entry:
    cli
    cld
    mov %rsi, %r15                          /* boot-parameter page */
    lea testkernel_start(%rip), %r14        /* physical run address */

    /* The image does not clear the bytes between a segment's file size and
     * its memory size: clear our own zero-initialised data. */
    lea testkernel_bss_start(%rip), %rdi
    lea testkernel_bss_end(%rip), %rcx
    sub %rdi, %rcx
    xor %eax, %eax
    rep stosb

    lea testkernel_boot_stack_top(%rip), %rsp
    mov %r15, testkernel_boot_page(%rip)
    mov %r14, testkernel_physical_address(%rip)
    /* The code segment, descriptor table and top-level table the image
     * left in force, before our own replace them. */
    mov %cs, %eax
    mov %rax, testkernel_entry_cs(%rip)
    mov %cr3, %rax
    mov %rax, testkernel_entry_cr3(%rip)
    sgdt testkernel_entry_gdt(%rip)

    /* Where to map ourselves: the relocated value of a 64-bit pointer to our
     * first byte, i.e. the link address plus the image's virtual offset. */
    mov testkernel_relocated_start(%rip), %rsi
    mov %rsi, testkernel_virtual_address(%rip)
    lea testkernel_start(%rip), %rdx
    lea testkernel_end(%rip), %rax
    sub %rdx, %rax
    mov %rax, %rdx                          /* span in memory */
    mov %r14, %rdi
    mov %cr4, %rcx
    shr $12, %rcx
    and $1, %ecx                            /* five-level paging still on? */
    call testkernel_build_tables
    mov %rax, %cr3

    movabs $testkernel_high_entry, %rax
    jmp *%rax

    .text
testkernel_high_entry:
    /* From here on the kernel runs at its virtual address. */
    movq $testkernel_boot_stack_top, %rsp
    lgdt testkernel_gdt_pointer(%rip)
    pushq $KERNEL_CODE_SELECTOR
    lea 1f(%rip), %rax
    pushq %rax
    lretq
1:  mov $KERNEL_DATA_SELECTOR, %eax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %ss
    xor %eax, %eax
    mov %eax, %fs
    mov %eax, %gs
    lea 2f(%rip), %rax
    mov %rax, testkernel_high_rip(%rip)
2:  mov %r15, %rdi
    call testkernel_main
3:  cli
    hlt
    jmp 3b

/* --- Probes in the first segment ---------------------------------------- */
    .global probe_text_movq_data
probe_text_movq_data:                       /* R_X86_64_32S into .data */
    movq $testkernel_data_marker, %rax
    ret
    .global probe_text_movq_rodata
probe_text_movq_rodata:                     /* R_X86_64_32S into .rodata */
    movq $testkernel_rodata_marker, %rax
    ret
    .global probe_text_movq_far
probe_text_movq_far:                        /* R_X86_64_32S into .fartext */
    movq $testkernel_far_marker, %rax
    ret
    .global probe_text_lea_absolute
probe_text_lea_absolute:                    /* PC32 against an absolute symbol */
    lea testkernel_absolute_probe(%rip), %rax
    ret
    .global probe_text_movabs_data
probe_text_movabs_data:                     /* R_X86_64_64 in code */
    movabs $testkernel_data_marker, %rax
    ret
    .global probe_text_lea_data
probe_text_lea_data:                        /* run address, no relocation */
    lea testkernel_data_marker(%rip), %rax
    ret
    .global probe_text_lea_rodata
probe_text_lea_rodata:
    lea testkernel_rodata_marker(%rip), %rax
    ret
    .global probe_text_lea_far
probe_text_lea_far:
    lea testkernel_far_marker(%rip), %rax
    ret
    .global probe_text_lea_text
probe_text_lea_text:
    lea testkernel_text_marker(%rip), %rax
    ret
    .global testkernel_text_marker
    .balign 16
testkernel_text_marker:
    .ascii "text-marker\0"

/* --- Probes in the second code segment ---------------------------------- */
    .section .far.text, "ax"
    .global testkernel_far_marker
testkernel_far_marker:
    .ascii "far-marker\0"
    .balign 16
    .global probe_far_movq_text
probe_far_movq_text:                        /* R_X86_64_32S back into .text */
    movq $testkernel_text_marker, %rax
    ret
    .global probe_far_movq_data
probe_far_movq_data:
    movq $testkernel_data_marker, %rax
    ret
    .global probe_far_lea_absolute
probe_far_lea_absolute:
    lea testkernel_absolute_probe(%rip), %rax
    ret

/* --- Probes in read-only data ------------------------------------------- */
    .section .rodata.probe, "a"
    .balign 8
    .global testkernel_relocated_start
testkernel_relocated_start:
    .quad testkernel_start
    .global testkernel_rodata_quads
testkernel_rodata_quads:                    /* R_X86_64_64 into each segment */
    .quad testkernel_text_marker
    .quad testkernel_far_marker
    .quad testkernel_rodata_marker
    .quad testkernel_data_marker
    .global testkernel_rodata_pcrel_absolute
testkernel_rodata_pcrel_absolute:           /* PC32 against an absolute symbol, in data */
    .long testkernel_absolute_probe - .
    .long 0
    .global testkernel_rodata_marker
testkernel_rodata_marker:
    .ascii "rodata-marker\0"

/* --- Probes in writable data -------------------------------------------- */
    .section .data.probe, "aw"
    .balign 8
    .global testkernel_data_quads
testkernel_data_quads:
    .quad testkernel_text_marker
    .quad testkernel_far_marker
    .quad testkernel_rodata_marker
    .quad testkernel_data_marker
    .global testkernel_data_pcrel_absolute
testkernel_data_pcrel_absolute:
    .long testkernel_absolute_probe - .
    .long 0
    .global testkernel_data_marker
testkernel_data_marker:
    .ascii "data-marker\0"
    .balign 8
testkernel_gdt:
    .quad 0
    .quad 0x00af9a000000ffff                /* 0x08: 64-bit code */
    .quad 0x00cf92000000ffff                /* 0x10: flat data */
testkernel_gdt_end:
testkernel_gdt_pointer:
    .word testkernel_gdt_end - testkernel_gdt - 1
    .quad testkernel_gdt                    /* relocated: lgdt proves it */

/* --- Exception stubs: vector in the frame, then C++ ---------------------- */
    .text
    .balign 16
    .global testkernel_exception_stubs
testkernel_exception_stubs:
    .set vector, 0
    .rept 32
    .balign 16
    /* Vectors 8, 10-14, 17, 21, 29, 30 push an error code themselves. */
    .if (vector == 8) || ((vector >= 10) && (vector <= 14)) || (vector == 17) || (vector == 21) || (vector == 29) || (vector == 30)
    pushq $vector
    .else
    pushq $0
    pushq $vector
    .endif
    jmp testkernel_exception_common
    .set vector, vector + 1
    .endr

testkernel_exception_common:
    mov %rsp, %rdi                          /* vector, error, rip, cs, rflags, rsp, ss */
    and $-16, %rsp
    call testkernel_exception
4:  cli
    hlt
    jmp 4b

    .bss
    .balign 16
testkernel_boot_stack:
    .skip 16384
    .global testkernel_boot_stack_top
testkernel_boot_stack_top:

    .section .note.GNU-stack, "", @progbits
