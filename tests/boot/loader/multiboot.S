/* Multiboot entry of the test loader and the two ways it leaves: into the
 * image's 32-bit entry in flat protected mode, or into its 64-bit entry in
 * long mode. */
#define MULTIBOOT_MAGIC 0x1BADB002
#define MULTIBOOT_FLAGS 0x00000003      /* page-aligned modules, memory info */

#define CODE64_SELECTOR 0x08
#define CODE32_SELECTOR 0x10
#define DATA_SELECTOR 0x18

#define CR0_PE 0x00000001
#define CR0_PG 0x80000000
#define CR4_PAE 0x00000020
#define CR4_LA57 0x00001000
#define MSR_EFER 0xC0000080
#define EFER_LME 0x00000100

    .section .multiboot, "a"
    .balign 4
    .long MULTIBOOT_MAGIC, MULTIBOOT_FLAGS, -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

    .text
    .code32
    .global loader_start
loader_start:
    cli
    cld
    mov $loader_stack_top, %esp
    push %ebx                           /* multiboot information */
    push %eax                           /* multiboot magic */
    call loader_main
1:  cli
    hlt
    jmp 1b

/* Loads our own flat GDT and reloads every segment register. */
load_loader_gdt:
    lgdt loader_gdt_pointer
    ljmp $CODE32_SELECTOR, $2f
2:  mov $DATA_SELECTOR, %eax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %fs
    mov %eax, %gs
    mov %eax, %ss
    ret

/* void loader_enter_32(u32 entry, u32 page): the state a setup program hands
 * over: flat CS 0x10 and data 0x18, ESI = page, the other general registers
 * 0, interrupts off, paging off. */
    .global loader_enter_32
loader_enter_32:
    cli
    call load_loader_gdt
    mov 4(%esp), %eax
    mov 8(%esp), %esi
    xor %ebx, %ebx
    xor %ecx, %ecx
    xor %edx, %edx
    xor %ebp, %ebp
    xor %edi, %edi
    jmp *%eax

/* void loader_enter_64(u32 entry, u32 page, u32 top_table, u32 five_level):
 * long mode on the loader's own identity map (five-level when asked; the
 * processor takes CR4.LA57 only while paging is off), then a jump with
 * RSI = page. */
    .global loader_enter_64
loader_enter_64:
    cli
    call load_loader_gdt
    mov 4(%esp), %ebx
    mov 8(%esp), %esi
    mov 12(%esp), %edi
    mov %cr4, %eax
    or $CR4_PAE, %eax
    cmpl $0, 16(%esp)
    je 3f
    or $CR4_LA57, %eax
3:  mov %eax, %cr4
    mov %edi, %cr3
    mov $MSR_EFER, %ecx
    rdmsr
    or $EFER_LME, %eax
    wrmsr
    mov %cr0, %eax
    or $(CR0_PG | CR0_PE), %eax
    mov %eax, %cr0
    mov %ebx, %eax
    ljmp $CODE64_SELECTOR, $long_mode
long_mode:
    /* 64-bit code, written as bytes because this object is 32-bit ELF: each
     * 32-bit register move zero-extends into the full 64-bit register. */
    .byte 0x89, 0xc0                    /* mov %eax, %eax: RAX = entry */
    .byte 0x89, 0xf6                    /* mov %esi, %esi: RSI = page */
    .byte 0xff, 0xe0                    /* jmp *%rax */

    .section .rodata
    .balign 8
loader_gdt:
    .quad 0
    .quad 0x00af9a000000ffff            /* 0x08: 64-bit code */
    .quad 0x00cf9a000000ffff            /* 0x10: flat 32-bit code */
    .quad 0x00cf92000000ffff            /* 0x18: flat data */
loader_gdt_end:
    .balign 4
loader_gdt_pointer:
    .word loader_gdt_end - loader_gdt - 1
    .long loader_gdt

    .bss
    .balign 16
    .skip 16384
loader_stack_top:

    .section .note.GNU-stack, "", @progbits
