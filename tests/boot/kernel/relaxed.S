/* References through the global offset table, for the test kernel that
 * clang and ld.lld build.
 *
 * In a fixed-address link ld.lld turns each of them into a direct
 * instruction and leaves the global offset table empty, but keeps the kinds
 * R_X86_64_GOTPCRELX and R_X86_64_REX_GOTPCRELX in the kept relocations: a
 * load becomes lea (PC-relative), a call or jump through the table a direct
 * one (PC-relative), and arithmetic and test with the loaded address an
 * instruction with the address as its immediate (absolute, sign-extended).
 * The kernel checks that every one of them still says what it said at link
 * time wherever it runs.  (ld.lld keeps a real table entry for a reference
 * to an absolute symbol, which the image cannot relocate: there is none.) */

#define CALLEE_VALUE 0x4445454c4c4143  /* "CALLEED" */

/* --- lea, from loads ------------------------------------------------------ */
    .text
    .global probe_got_lea_data
probe_got_lea_data:
    movq testkernel_data_marker@GOTPCREL(%rip), %rax
    ret
    .global probe_got_lea_rodata
probe_got_lea_rodata:                       /* through a register with REX.R */
    movq testkernel_rodata_marker@GOTPCREL(%rip), %r9
    mov %r9, %rax
    ret

/* --- Direct calls and jumps, from calls and jumps through the table ------- */
    .global probe_got_call
probe_got_call:                             /* addr32 call */
    call *probe_got_callee@GOTPCREL(%rip)
    ret
    .global probe_got_jmp
probe_got_jmp:                              /* jmp; nop */
    jmp *probe_got_callee@GOTPCREL(%rip)
probe_got_callee:
    movabs $CALLEE_VALUE, %rax
    ret
    .global probe_got_callee_value
probe_got_callee_value:
    movabs $CALLEE_VALUE, %rax
    ret

/* --- Immediates, from arithmetic with the loaded address (81 /n) ---------- */
/* Returns what the instruction op makes of 0 (with the carry clear) and the
 * symbol's address; sub and sbb take it away from 0, so the result is
 * negated back. */
.macro arithmetic_probe name, op, symbol, negate=0
    .global \name
\name:
    xor %eax, %eax
    \op \symbol@GOTPCREL(%rip), %rax
    .if \negate
    neg %rax
    .endif
    ret
.endm
    .text
    arithmetic_probe probe_got_add_text, addq, testkernel_text_marker
    arithmetic_probe probe_got_or_data, orq, testkernel_data_marker
    arithmetic_probe probe_got_adc_rodata, adcq, testkernel_rodata_marker
    arithmetic_probe probe_got_sbb_far, sbbq, testkernel_far_marker, 1
    arithmetic_probe probe_got_sub_text, subq, testkernel_text_marker, 1
    arithmetic_probe probe_got_xor_far, xorq, testkernel_far_marker
    .global probe_got_and_data
probe_got_and_data:                         /* through a register with REX.B */
    mov $-1, %r10
    andq testkernel_data_marker@GOTPCREL(%rip), %r10
    mov %r10, %rax
    ret
    .global probe_got_cmp_data
probe_got_cmp_data:                         /* the argument when it is the immediate, else 0 */
    xor %eax, %eax
    cmpq testkernel_data_marker@GOTPCREL(%rip), %rdi
    cmove %rdi, %rax
    ret

/* --- test, from test with the loaded address (f7 /0) ---------------------- */
    .global probe_got_test_rodata
probe_got_test_rodata:                      /* 1 when the immediate has a bit of the argument */
    xor %eax, %eax
    testq %rdi, testkernel_rodata_marker@GOTPCREL(%rip)
    setnz %al
    ret

/* --- The same in the second code segment ---------------------------------- */
    .section .far.text, "ax"
    .global probe_far_got_lea_text
probe_far_got_lea_text:
    movq testkernel_text_marker@GOTPCREL(%rip), %rax
    ret
    .global probe_far_got_cmp_text
probe_far_got_cmp_text:
    xor %eax, %eax
    cmpq testkernel_text_marker@GOTPCREL(%rip), %rdi
    cmove %rdi, %rax
    ret

    .section .note.GNU-stack, "", @progbits
