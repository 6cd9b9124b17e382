/* Per-processor data of the per-processor test kernel and the references
 * that reach it.
 *
 * The linker script of that kernel puts .percpu in a loadable segment
 * of its own linked at virtual 0, so that its symbols are offsets from a
 * per-processor base, while its physical address follows the read-only
 * data.  The kernel points the GS base at the copy the image placed, and
 * checks that every reference below still says what it said at link time:
 * offsets stay offsets wherever the kernel runs, pointers to the kernel move
 * with it. */

#define PERCPU_FIRST_VALUE  0x3130555043524550  /* "PERCPU01" */
#define PERCPU_SECOND_VALUE 0x3230555043524550  /* "PERCPU02" */

    .section .percpu, "aw"
    .balign 8
    .global testkernel_percpu_first
testkernel_percpu_first:                    /* offset 0 */
    .quad PERCPU_FIRST_VALUE
    .global testkernel_percpu_second
testkernel_percpu_second:
    .quad PERCPU_SECOND_VALUE
    .global testkernel_percpu_text_pointer
testkernel_percpu_text_pointer:             /* R_X86_64_64 to the kernel, inside the segment */
    .quad testkernel_text_marker
    .global testkernel_percpu_text_pointer32
testkernel_percpu_text_pointer32:           /* R_X86_64_32S to the kernel, inside the segment */
    .reloc ., R_X86_64_32S, testkernel_text_marker
    .long 0
    .long 0
    .global testkernel_percpu_self
testkernel_percpu_self:                     /* R_X86_64_64 to an offset, inside the segment */
    .quad testkernel_percpu_second

/* --- Probes in the first code segment ------------------------------------ */
    .text
    .global probe_percpu_expected_second
probe_percpu_expected_second:               /* the offset as the assembler knows it */
    mov $(testkernel_percpu_second - testkernel_percpu_first), %eax
    ret
    .global probe_percpu_movq_offset
probe_percpu_movq_offset:                   /* R_X86_64_32S to an offset */
    movq $testkernel_percpu_second, %rax
    ret
    .global probe_percpu_movl_offset
probe_percpu_movl_offset:                   /* R_X86_64_32 to an offset */
    xor %eax, %eax
    movl $testkernel_percpu_second, %eax
    ret
    .global probe_percpu_movabs_offset
probe_percpu_movabs_offset:                 /* R_X86_64_64 in code to an offset */
    movabs $testkernel_percpu_second, %rax
    ret
    .global probe_percpu_lea_offset
probe_percpu_lea_offset:                    /* PC32 from code to an offset */
    lea testkernel_percpu_second(%rip), %rax
    ret
    .global probe_percpu_gs_pcrel
probe_percpu_gs_pcrel:                      /* PC32 through the per-processor base */
    movq %gs:testkernel_percpu_second(%rip), %rax
    ret
    .global probe_percpu_gs_absolute
probe_percpu_gs_absolute:                   /* R_X86_64_32S through the per-processor base */
    movq %gs:testkernel_percpu_first, %rax
    ret
    .global probe_percpu_gs_text_pointer
probe_percpu_gs_text_pointer:
    movq %gs:testkernel_percpu_text_pointer(%rip), %rax
    ret
    .global probe_percpu_gs_text_pointer32
probe_percpu_gs_text_pointer32:
    movslq %gs:testkernel_percpu_text_pointer32(%rip), %rax
    ret
    .global probe_percpu_gs_self
probe_percpu_gs_self:
    movq %gs:testkernel_percpu_self(%rip), %rax
    ret
    .global probe_percpu_first_value
probe_percpu_first_value:
    movabs $PERCPU_FIRST_VALUE, %rax
    ret
    .global probe_percpu_second_value
probe_percpu_second_value:
    movabs $PERCPU_SECOND_VALUE, %rax
    ret
    .global probe_percpu_load_offset
probe_percpu_load_offset:                   /* R_X86_64_32 to an absolute symbol */
    mov $testkernel_percpu_load_offset, %eax
    ret

/* --- Probes in the second code segment ----------------------------------- */
    .section .far.text, "ax"
    .global probe_far_percpu_lea_offset
probe_far_percpu_lea_offset:
    lea testkernel_percpu_second(%rip), %rax
    ret

/* --- Probes in read-only and writable data -------------------------------- */
    .section .rodata.probe, "a"
    .balign 8
    .global testkernel_rodata_percpu_quad
testkernel_rodata_percpu_quad:              /* R_X86_64_64 to an offset */
    .quad testkernel_percpu_second
    .global testkernel_rodata_percpu_long
testkernel_rodata_percpu_long:              /* R_X86_64_32 to an offset */
    .long testkernel_percpu_second
    .global testkernel_rodata_percpu_pcrel
testkernel_rodata_percpu_pcrel:             /* PC32 from data to an offset */
    .long testkernel_percpu_second - .

    .section .data.probe, "aw"
    .balign 8
    .global testkernel_data_percpu_quad
testkernel_data_percpu_quad:
    .quad testkernel_percpu_second
    .global testkernel_data_percpu_pcrel
testkernel_data_percpu_pcrel:
    .long testkernel_percpu_second - .
    .long 0

    .section .note.GNU-stack, "", @progbits
