/*
 * A BIOS boot-sector loader for the boot tests.  The BIOS loads its first
 * sector at 0000:7C00 from a raw disk laid out as
 *
 *   sector 0        this boot sector
 *   sectors 1-7     the rest of the loader
 *   sector 8        the parameter sector the boot rig writes (layout below)
 *   sectors 9-      the boot image file, unchanged
 *   behind it       the initial RAM disk, when there is one
 *
 * It loads the image as real-mode loaders of the old kind do: the setup
 * sectors with INT 13h into a real-mode segment, the protected-mode part in
 * pieces through a low buffer and INT 15h AH=87h to where the header's
 * entry address says (1 MiB), fills the loader fields of the loaded header
 * and jumps to the setup entry.  The parameter sector chooses among the
 * habits the boot protocol allows loaders: the stack segment equal to the
 * setup segment or another one, a heap or none, the old command-line
 * protocol (magic at 0x20) or the command-line pointer, a real-mode hook,
 * the video mode request, how many setup sectors are loaded, and where the
 * initial RAM disk goes (also right behind the protected-mode part's file
 * contents, where some loaders start looking for its place).  It can also
 * play a BIOS without a working E820 memory map: its INT 15h handler then
 * answers AX=E820h with carry set and passes every other call on.
 *
 * A setup segment that would cover the loader itself (its code, its
 * parameter sector and the stack below them) or its bounce buffer is
 * refused: loading the setup sectors there would overwrite what still runs.
 *
 * Before the jump it can paint a range of the setup segment with 0xA5; its
 * real-mode hook, which the setup program calls just before it leaves real
 * mode, reports how much of that range stayed untouched, so a test can see
 * how deep the setup program's stack reached.
 *
 * Output goes to COM1 and the debug console, each line starting with
 * "BIOSLOADER: ".  A failure ends QEMU through isa-debug-exit with 0x13
 * (exit status 39).
 */
	.code16
	.text

	.set	PARAMS, 0x8c00		/* sector 8, read with the rest */
	.set	PARAM_MAGIC, 0x52444c42	/* "BLDR" */
	.set	P_MAGIC, PARAMS + 0
	.set	P_SECTORS, PARAMS + 4	/* setup sectors to load; 0: as the header says */
	.set	P_FLAGS, PARAMS + 6
	.set	P_HEAP_END, PARAMS + 8	/* heap_limit_offset when F_HEAP */
	.set	P_SP, PARAMS + 10	/* stack pointer when SS = the setup segment */
	.set	P_CMDLINE_AT, PARAMS + 12
	.set	P_VIDEO, PARAMS + 14
	.set	P_SEGMENT, PARAMS + 16	/* the setup segment */
	.set	P_PAINT_START, PARAMS + 18
	.set	P_PAINT_END, PARAMS + 20
	.set	P_INITRD_AT, PARAMS + 24	/* 0: right behind the part, on a page boundary */
	.set	P_INITRD_SIZE, PARAMS + 28	/* bytes in the sectors behind the image; 0: none */
	.set	P_CMDLINE, PARAMS + 32	/* NUL-terminated */

	.set	F_SS_OTHER, 1		/* enter with SS = 0, SP = 0x7C00 */
	.set	F_HEAP, 2
	.set	F_OLD_CMDLINE, 4	/* the 0xA33F magic at 0x20, offset at 0x22 */
	.set	F_HOOK, 8
	.set	F_NO_E820, 16		/* INT 15h AX=E820h answers with carry set */

	.set	IMAGE_LBA, 9
	.set	BOUNCE_SEGMENT, 0x2000	/* 0x20000: one piece of the protected-mode part */
	.set	PIECE_SECTORS, 64
	.set	BOUNCE_END, BOUNCE_SEGMENT * 16 + PIECE_SECTORS * 512
	.set	LOADER_LOW, 0x7800	/* the stack's KiB below the loader */
	.set	LOADER_END, PARAMS + 512
	.set	SETUP_SEGMENT_BYTES, 0x10000
	.set	COM1, 0x3f8
	.set	PAINT, 0xa5

	.globl	_start
_start:
	ljmp	$0, $1f
1:	cli
	xorw	%ax, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movw	$0x7c00, %sp
	sti
	cld
	movb	%dl, boot_drive
	/* The rest of the loader and the parameter sector. */
	movw	$8, dap_count
	movw	$0x7e00, dap_offset
	movl	$1, dap_lba
	call	disk_read
	jmp	stage2

/* Reads dap_count sectors from dap_lba to dap_segment:dap_offset. */
disk_read:
	pushw	%fs
	movw	$dap, %si
	movb	boot_drive, %dl
	movb	$0x42, %ah
	int	$0x13
	popw	%fs
	jc	fail
	ret

fail:
	movw	$0xf4, %dx
	movl	$0x13, %eax
	outl	%eax, %dx
2:	hlt
	jmp	2b

boot_drive:
	.byte	0
	.balign	4
dap:	.byte	16, 0
dap_count:
	.word	0
dap_offset:
	.word	0
dap_segment:
	.word	0
dap_lba:
	.quad	0

	.org	510
	.word	0xaa55

/* ------------------------------------------------------------------------ */
stage2:
	movw	$msg_start, %si
	call	puts
	cmpl	$PARAM_MAGIC, P_MAGIC
	jne	fail_params

	/* The setup segment, all 64 KiB of it (the setup program puts its
	   heap and stack there), must leave the loader and the bounce buffer
	   alone. */
	movzwl	P_SEGMENT, %eax
	shll	$4, %eax
	leal	SETUP_SEGMENT_BYTES(%eax), %edx
	cmpl	$LOADER_END, %eax
	jae	1f
	cmpl	$LOADER_LOW, %edx
	ja	fail_segment
1:	cmpl	$BOUNCE_END, %eax
	jae	2f
	cmpl	$BOUNCE_SEGMENT * 16, %edx
	ja	fail_segment
2:
	/* The first two sectors of the image, for its header. */
	movw	P_SEGMENT, %ax
	movw	%ax, %fs
	movw	%ax, dap_segment
	movw	$0, dap_offset
	movw	$2, dap_count
	movl	$IMAGE_LBA, dap_lba
	call	disk_read
	cmpl	$0x53726448, %fs:0x202	/* "HdrS" */
	jne	fail_header
	movzbw	%fs:0x1f1, %ax
	testw	%ax, %ax
	jnz	1f
	movw	$4, %ax			/* the old default */
1:	movw	%ax, setup_sectors

	/* The setup sectors: all the header names, or fewer when asked. */
	movw	P_SECTORS, %cx
	testw	%cx, %cx
	jnz	2f
	movw	%ax, %cx
2:	incw	%cx
	movw	%cx, dap_count
	call	disk_read
	movw	$msg_setup, %si
	call	puts
	movw	dap_count, %ax
	decw	%ax
	call	put_hex16
	call	newline

	/* The protected-mode part, to where its header says. */
	movl	%fs:0x1f4, %eax		/* protected_size_paras */
	addl	$31, %eax
	shrl	$5, %eax
	movl	%eax, sectors_left
	movzwl	setup_sectors, %eax
	addl	$IMAGE_LBA + 1, %eax
	movl	%eax, dap_lba
	movl	%fs:0x214, %eax		/* pm_entry_address */
	movl	%eax, copy_to
	call	copy_high
	movw	$msg_pm, %si
	call	puts
	movl	copy_to, %eax
	subl	%fs:0x214, %eax
	call	put_hex32
	call	newline

	/* The initial RAM disk from the sectors behind the image, where the
	   parameters say or on the first page boundary behind the part. */
	movl	P_INITRD_SIZE, %eax
	testl	%eax, %eax
	jz	3f
	movl	%eax, %fs:0x21c		/* initrd_size_low */
	addl	$511, %eax
	shrl	$9, %eax
	movl	%eax, sectors_left
	movl	P_INITRD_AT, %eax
	testl	%eax, %eax
	jnz	4f
	movl	copy_to, %eax
	addl	$0xfff, %eax
	andl	$0xfffff000, %eax
4:	movl	%eax, copy_to
	movl	%eax, %fs:0x218		/* initrd_address_low */
	call	copy_high
	movw	$msg_initrd, %si
	call	puts
	movl	%fs:0x218, %eax
	call	put_hex32
	call	newline
3:

	/* The loader fields of the loaded header. */
	movb	$0xff, %fs:0x210	/* loader_id: undefined loader */
	movw	P_VIDEO, %ax
	movw	%ax, %fs:0x1fa
	andb	$0x7f, %fs:0x211
	testw	$F_HEAP, P_FLAGS
	jz	6f
	orb	$0x80, %fs:0x211	/* heap_usable */
	movw	P_HEAP_END, %ax
	movw	%ax, %fs:0x224
6:	movl	$0, %fs:0x208
	testw	$F_HOOK, P_FLAGS
	jz	7f
	movw	$hook, %fs:0x208	/* offset; segment 0 */
7:
	/* The command line: in the setup segment, or under the old protocol
	   at segment 0x9000 when its offset is not below the setup
	   relocation size. */
	movw	P_CMDLINE_AT, %di
	movw	P_SEGMENT, %ax
	testw	$F_OLD_CMDLINE, P_FLAGS
	jz	8f
	movw	$0xa33f, %fs:0x20
	movw	%di, %fs:0x22
	movl	$0, %fs:0x228
	cmpw	%fs:0x212, %di
	jb	9f
	movw	$0x9000, %ax
	jmp	9f
8:	movzwl	%ax, %edx
	shll	$4, %edx
	movzwl	%di, %ecx
	addl	%ecx, %edx
	movl	%edx, %fs:0x228
9:	movw	%ax, %es
	movw	$P_CMDLINE, %si
10:	lodsb
	stosb
	testb	%al, %al
	jnz	10b

	/* Paint the range the hook reports on. */
	movw	P_PAINT_START, %di
	movw	P_PAINT_END, %cx
	subw	%di, %cx
	jbe	11f
	movw	P_SEGMENT, %ax
	movw	%ax, %es
	movb	$PAINT, %al
	rep	stosb
11:
	/* A BIOS without E820, from here on. */
	testw	$F_NO_E820, P_FLAGS
	jz	12f
	cli
	movl	0x15 * 4, %eax
	movl	%eax, old_int15
	movw	$int15_without_e820, 0x15 * 4
	movw	$0, 0x15 * 4 + 2
	sti
	movw	$msg_no_e820, %si
	call	puts
12:
	movw	$msg_enter, %si
	call	puts

	/* Enter the setup program at offset 0x200 of its segment. */
	cli
	movw	P_SEGMENT, %ax
	movw	P_SP, %bx
	testw	$F_SS_OTHER, P_FLAGS
	jz	13f
	xorw	%cx, %cx
	movw	%cx, %ss
	movw	$0x7c00, %sp
	jmp	14f
13:	movw	%ax, %ss
	movw	%bx, %sp
14:	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	addw	$0x20, %ax
	pushw	%ax
	pushw	$0
	lretw

fail_params:
	movw	$msg_no_params, %si
	jmp	fail_with
fail_header:
	movw	$msg_no_header, %si
	jmp	fail_with
fail_copy:
	movw	$msg_no_copy, %si
	jmp	fail_with
fail_segment:
	movw	$msg_bad_segment, %si
fail_with:
	call	puts
	jmp	fail

/*
 * The real-mode hook: a far call from the setup program, on its stack with
 * DS = its segment, in place of its own CLI and NMI mask.  It counts the
 * painted bytes from the paint start up to the first that was written.
 */
hook:
	cli
	movb	$0x80, %al
	outb	%al, $0x70		/* NMI off */
	movw	%cs:P_PAINT_START, %si
	movw	%cs:P_PAINT_END, %cx
1:	cmpw	%cx, %si
	jae	2f
	cmpb	$PAINT, (%si)
	jne	2f
	incw	%si
	jmp	1b
2:	movw	%si, %bx
	pushw	%ds
	pushw	%cs
	popw	%ds
	movw	$msg_hook, %si
	call	puts
	movw	%bx, %ax
	subw	P_PAINT_START, %ax
	call	put_hex16
	movw	$msg_hook_deepest, %si
	call	puts
	movw	%bx, %ax
	call	put_hex16
	call	newline
	popw	%ds
	lretw

/*
 * Reads sectors_left sectors from dap_lba on, a piece at a time through the
 * bounce buffer, and has the BIOS copy each piece up to copy_to (INT 15h
 * AH=87h); moves dap_lba and copy_to past them.  DS = 0, FS = the setup
 * segment.
 */
copy_high:
1:	movl	sectors_left, %ecx
	testl	%ecx, %ecx
	jz	3f
	cmpl	$PIECE_SECTORS, %ecx
	jbe	2f
	movl	$PIECE_SECTORS, %ecx
2:	movw	%cx, dap_count
	movw	$BOUNCE_SEGMENT, dap_segment
	movw	$0, dap_offset
	call	disk_read
	/* Source and destination descriptors in the table, CX words. */
	movl	$BOUNCE_SEGMENT * 16, %eax
	movw	%ax, gdt_source + 2
	shrl	$16, %eax
	movb	%al, gdt_source + 4
	movb	%ah, gdt_source + 7
	movl	copy_to, %eax
	movw	%ax, gdt_dest + 2
	shrl	$16, %eax
	movb	%al, gdt_dest + 4
	movb	%ah, gdt_dest + 7
	movw	dap_count, %cx
	shlw	$8, %cx
	pushw	%ds
	popw	%es
	movw	$move_gdt, %si
	movb	$0x87, %ah
	int	$0x15
	jc	fail_copy
	movzwl	dap_count, %eax
	addl	%eax, dap_lba
	subl	%eax, sectors_left
	shll	$9, %eax
	addl	%eax, copy_to
	jmp	1b
3:	ret

/*
 * INT 15h of a BIOS without E820: AX=E820h returns at once with carry set
 * in the caller's flags; every other call goes to the BIOS's own handler.
 */
int15_without_e820:
	cmpw	$0xe820, %ax
	je	1f
	ljmp	*%cs:old_int15
1:	pushw	%bp
	movw	%sp, %bp
	orb	$1, 6(%bp)		/* FLAGS behind BP, IP and CS */
	popw	%bp
	iret

/* Output to COM1 and the debug console; DS = 0. */
puts:
	lodsb
	testb	%al, %al
	jz	1f
	call	putc
	jmp	puts
1:	ret

putc:
	pushw	%dx
	pushw	%cx
	pushw	%ax
	movw	$COM1 + 5, %dx
	movw	$0xffff, %cx
1:	inb	%dx, %al
	testb	$0x20, %al
	jnz	2f
	loop	1b
2:	popw	%ax
	movw	$COM1, %dx
	outb	%al, %dx
	outb	%al, $0xe9
	popw	%cx
	popw	%dx
	ret

newline:
	movb	$'\n', %al
	jmp	putc

put_hex32:
	pushl	%eax
	shrl	$16, %eax
	call	put_hex16_digits
	popl	%eax
	jmp	put_hex16_digits
put_hex16:
	pushw	%ax
	movb	$'0', %al
	call	putc
	movb	$'x', %al
	call	putc
	popw	%ax
put_hex16_digits:
	movw	$4, %cx
1:	rolw	$4, %ax
	pushw	%ax
	andb	$0xf, %al
	addb	$'0', %al
	cmpb	$'9', %al
	jbe	2f
	addb	$'a' - '9' - 1, %al
2:	call	putc
	popw	%ax
	loop	1b
	ret

msg_start:	.asciz	"BIOSLOADER: started\n"
msg_setup:	.asciz	"BIOSLOADER: setup sectors loaded "
msg_pm:		.asciz	"BIOSLOADER: protected-mode part copied, bytes 0x"
msg_initrd:	.asciz	"BIOSLOADER: initial RAM disk at 0x"
msg_no_e820:	.asciz	"BIOSLOADER: INT 15h AX=E820h now fails\n"
msg_enter:	.asciz	"BIOSLOADER: entering the setup program\n"
msg_hook:	.asciz	"BIOSLOADER: real-mode hook called, untouched "
msg_hook_deepest: .asciz " deepest "
msg_no_params:	.asciz	"BIOSLOADER: FAIL no parameter sector\n"
msg_no_header:	.asciz	"BIOSLOADER: FAIL no HdrS header\n"
msg_no_copy:	.asciz	"BIOSLOADER: FAIL INT 15h AH=87h copy\n"
msg_bad_segment: .asciz	"BIOSLOADER: FAIL the setup segment overlaps the loader or its bounce buffer\n"

	.balign	8
/* The descriptor table of INT 15h AH=87h: two empty slots, the source and
   the destination (64 KiB limit, present, writable data), two slots the
   BIOS fills. */
move_gdt:
	.quad	0, 0
gdt_source:
	.word	0xffff, 0
	.byte	0, 0x93, 0, 0
gdt_dest:
	.word	0xffff, 0
	.byte	0, 0x93, 0, 0
	.quad	0, 0

	.balign	4
setup_sectors:
	.word	0
sectors_left:
	.long	0
copy_to:
	.long	0
old_int15:
	.long	0

	.org	0x1000		/* the parameter sector follows */
