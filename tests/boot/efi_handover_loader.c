/*
 * A minimal x64 UEFI application that starts the boot image the ways a
 * boot loader running under UEFI would.  It copies the protected-mode part
 * into pages of its own and fills a boot-parameter page (header copy, loader
 * id, command line behind the page, an initial RAM disk below the header's
 * limit for it), then:
 *
 *  - hand-over road (default): enters at the header's hand-over offset +
 *    0x200 with RDI = image handle, RSI = system table, RDX = page, boot
 *    services still running;
 *  - with FIVE_LEVEL=1, first turns five-level paging on (a top-level table
 *    of its own whose first entry is the firmware's four-level table, so the
 *    identity map stays the firmware's), then takes the hand-over road;
 *    HIGH_TABLE=1 puts a copy of that four-level table above 4 GiB, where
 *    firmware with five-level paging may well keep it;
 *  - with ENTRY64=1, takes the 64-bit protected-mode entry instead: the work
 *    area is allocated at the preferred address or the lowest aligned free
 *    place above it, the memory table is made
 *    from the final EFI memory map, the firmware block names the system
 *    table and that map, boot services are ended here, and the part's first
 *    byte + 0x200 is entered with RSI = page under the firmware's own
 *    identity-mapped long mode.
 *
 * After boot services have ended, lines go straight to the first serial
 * port, which the firmware's console has set up.  The image and the RAM
 * disk are built in with .incbin (IMAGE_FILE, INITRD_FILE, CMDLINE are given
 * on the compiler command line).  Written from UEFI's published x64 layouts.
 */
typedef unsigned long long u64;
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;
#define EFIAPI __attribute__((ms_abi))
/* Helpers that not every road uses. */
#define MAYBE_UNUSED __attribute__((unused))

#ifndef ENTRY64
#define ENTRY64 0
#endif
#ifndef FIVE_LEVEL
#define FIVE_LEVEL 0
#endif
#ifndef HIGH_TABLE
#define HIGH_TABLE 0
#endif

typedef struct {
  u64 signature;
  u32 revision, header_size, crc32, reserved;
} table_header;
typedef struct {
  u32 type, pad;
  u64 physical_start, virtual_start, pages, attribute;
} memory_descriptor;
typedef struct {
  table_header hdr;
  void *raise_tpl, *restore_tpl;
  u64(EFIAPI *allocate_pages)(u32 type, u32 memory_type, u64 pages, u64 *address);
  u64(EFIAPI *free_pages)(u64 address, u64 pages);
  u64(EFIAPI *get_memory_map)(u64 *size, memory_descriptor *map, u64 *key, u64 *descriptor_size,
                              u32 *descriptor_version);
  void *other[21];
  u64(EFIAPI *exit_boot_services)(void *handle, u64 key);
} boot_services;
struct text_output {
  void *reset;
  u64(EFIAPI *output_string)(struct text_output *self, const u16 *text);
};
typedef struct {
  u8 guid[16];
  u64 table;
} configuration_table;
typedef struct {
  table_header hdr;
  void *firmware_vendor;
  u32 firmware_revision;
  void *console_in_handle, *con_in, *console_out_handle;
  struct text_output *con_out;
  void *standard_error_handle, *std_err, *runtime_services;
  boot_services *boot;
  u64 table_count;
  configuration_table *tables;
} system_table;

_Static_assert(sizeof(memory_descriptor) == 40, "memory descriptor layout");
_Static_assert(__builtin_offsetof(boot_services, exit_boot_services) == 0xe8, "boot services layout");
_Static_assert(__builtin_offsetof(system_table, boot) == 0x60, "system table layout");
_Static_assert(__builtin_offsetof(system_table, tables) == 0x70, "system table layout");

#define STR2(x) #x
#define STR(x) STR2(x)
extern u8 image_start[], image_end[], initrd_start[], initrd_end[];
__asm__(".section .data\n.balign 4096\n"
        ".globl image_start\nimage_start: .incbin \"" STR(IMAGE_FILE) "\"\n.globl image_end\nimage_end:\n"
        ".balign 4096\n.globl initrd_start\ninitrd_start: .incbin \"" STR(INITRD_FILE) "\"\n"
        ".globl initrd_end\ninitrd_end:\n.text\n");
static const char cmdline[] = CMDLINE;

enum { allocate_any_pages = 0, allocate_max_address = 1, allocate_address = 2 };
enum { loader_code = 1, loader_data = 2, conventional_memory = 7 };
#define BUFFER_TOO_SMALL 0x8000000000000005ull

static void copy(u8 *to, const u8 *from, u64 n) {
  for (u64 i = 0; i < n; i++) to[i] = from[i];
}
static u16 le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
static u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
static MAYBE_UNUSED u64 le64(const u8 *p) { return le32(p) | (u64)le32(p + 4) << 32; }
static void put32(u8 *p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}
static MAYBE_UNUSED void put64(u8 *p, u64 v) {
  put32(p, (u32)v);
  put32(p + 4, (u32)(v >> 32));
}

/* ---- Output: the firmware's console while boot services run, then the
 * first serial port directly. */
static system_table *firmware;
static int boot_services_ended;
static char line[160];
static unsigned line_length;

static void outb(u16 port, u8 value) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
static u8 inb(u16 port) {
  u8 value;
  __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
static void serial_byte(char c) {
  for (int spin = 0; spin < 100000 && !(inb(0x3fd) & 0x20); spin++) {
  }
  outb(0x3f8, (u8)c);
}
static void add(const char *text) {
  while (*text && line_length < sizeof line - 3) line[line_length++] = *text++;
}
static MAYBE_UNUSED void add_hex(u64 value) {
  char digits[19] = "0x";
  int n = 0;
  u64 v = value;
  do n++, v >>= 4;
  while (v);
  for (int i = 0; i < n; i++) digits[2 + n - 1 - i] = "0123456789abcdef"[(value >> (4 * i)) & 0xf];
  digits[2 + n] = 0;
  add(digits);
}
static MAYBE_UNUSED void add_dec(u64 value) {
  char digits[21];
  int n = 20;
  digits[n] = 0;
  do digits[--n] = (char)('0' + value % 10), value /= 10;
  while (value);
  add(digits + n);
}
static void say(const char *text) {
  add(text);
  line[line_length++] = '\r';
  line[line_length++] = '\n';
  if (boot_services_ended) {
    for (unsigned i = 0; i < line_length; i++) serial_byte(line[i]);
  } else {
    u16 wide[sizeof line + 1];
    for (unsigned i = 0; i < line_length; i++) wide[i] = (u8)line[i];
    wide[line_length] = 0;
    firmware->con_out->output_string(firmware->con_out, wide);
  }
  line_length = 0;
}

#if FIVE_LEVEL
/* ---- Five-level paging.  CR4.LA57 can only change while paging is off,
 * and paging can only be turned off from 32-bit code, so the switch drops
 * to a 32-bit code segment of a descriptor table of its own, turns paging
 * off, loads the new top-level table with LA57 set, turns paging back on
 * and returns to 64-bit code, then gives the firmware its own descriptor
 * table and code segment back.  With paging off only the low 32 bits of an
 * address count, and the firmware may have loaded this application above
 * 4 GiB: the routine, with its descriptor table and far pointer, is
 * position-independent and runs from a copy in a page below 4 GiB.
 *
 * five_level_switch(top): RCX = address of the new top-level table (below
 * 4 GiB).  Interrupts stay off from before the switch until the firmware's
 * segments are back; the 32-bit part uses no stack. */
extern const u8 five_level_switch[], five_level_switch_end[];
__asm__(".text\n.globl five_level_switch\n.globl five_level_switch_end\n"
        "five_level_switch:\n"
        "  pushfq\n  cli\n"
        "  push %rbx\n  push %rbp\n"
        "  mov %cs, %ebp\n"                                   /* firmware's code selector */
        "  mov %ss, %ebx\n  shl $16, %ebx\n  mov %ds, %bx\n"  /* and data selectors */
        "  sgdt fl_firmware_gdtr(%rip)\n"
        "  lea fl_gdt(%rip), %rax\n  mov %rax, fl_gdtr+2(%rip)\n"
        "  lgdt fl_gdtr(%rip)\n"
        "  mov %rsp, %r8\n"
        "  lea fl_reentry(%rip), %rdx\n"
        "  lea 2f(%rip), %rax\n  mov %eax, (%rdx)\n"
        "  pushq $0x08\n  lea 1f(%rip), %rax\n  push %rax\n  lretq\n"
        ".code32\n"
        "1: mov $0x18, %eax\n  mov %eax, %ds\n  mov %eax, %es\n  mov %eax, %ss\n"
        "  mov %cr0, %eax\n  and $0x7fffffff, %eax\n  mov %eax, %cr0\n" /* paging off */
        "  mov %cr4, %eax\n  or $0x1000, %eax\n  mov %eax, %cr4\n"      /* LA57 */
        "  mov %ecx, %cr3\n"
        "  mov %cr0, %eax\n  or $0x80000000, %eax\n  mov %eax, %cr0\n"  /* paging on: long mode again */
        "  ljmp *(%edx)\n"
        ".code64\n"
        "2: mov %r8, %rsp\n"
        "  lgdt fl_firmware_gdtr(%rip)\n"
        "  mov %bx, %ds\n  mov %bx, %es\n  shr $16, %ebx\n  mov %bx, %ss\n"
        "  push %rbp\n  lea 3f(%rip), %rax\n  push %rax\n  lretq\n"
        "3: pop %rbp\n  pop %rbx\n  popfq\n  ret\n"
        "  .balign 8\n"
        "fl_gdt: .quad 0\n"
        "  .quad 0x00cf9b000000ffff\n"                        /* 0x08: flat 32-bit code */
        "  .quad 0x00af9b000000ffff\n"                        /* 0x10: 64-bit code */
        "  .quad 0x00cf93000000ffff\n"                        /* 0x18: flat data */
        "fl_gdtr: .word 31\n  .quad 0\n"
        "fl_firmware_gdtr: .word 0\n  .quad 0\n"
        "fl_reentry: .long 0\n  .word 0x10\n"
        "five_level_switch_end:\n");
#endif

#if ENTRY64
/* ---- The memory table from the final EFI memory map, as loaders convert
 * it: memory that is free once boot services have ended is usable RAM. */
static u32 table_type(u32 efi_type) {
  switch (efi_type) {
    case 1: case 2: case 3: case 4: case 7: return 1; /* loader and boot-services memory, free memory */
    case 8: return 5;                                 /* unusable */
    case 9: return 3;                                 /* ACPI reclaimable */
    case 10: return 4;                                /* ACPI non-volatile */
    case 14: return 7;                                /* persistent */
    default: return 2;                                /* reserved, runtime, I/O */
  }
}

static unsigned fill_memory_table(u8 *page, const u8 *map, u64 map_bytes, u64 descriptor_size) {
  unsigned count = 0;
  u64 last_end = 0;
  u32 last_type = 0;
  for (u64 at = 0; at + sizeof(memory_descriptor) <= map_bytes; at += descriptor_size) {
    const memory_descriptor *d = (const memory_descriptor *)(map + at);
    u32 type = table_type(d->type);
    u64 bytes = d->pages << 12;
    u8 *entry = page + 0x2d0 + 20 * (count - 1);
    if (count && type == last_type && d->physical_start == last_end) {
      put64(entry + 8, le64(entry + 8) + bytes);
    } else {
      if (count == 128) break;
      entry = page + 0x2d0 + 20 * count++;
      put64(entry, d->physical_start);
      put64(entry + 8, bytes);
      put32(entry + 16, type);
    }
    last_end = d->physical_start + bytes;
    last_type = type;
  }
  page[0x1e8] = (u8)count;
  return count;
}

static const u8 acpi20_guid[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                   0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
static const u8 acpi10_guid[16] = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                                   0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};
static u64 config_table(system_table *st, const u8 *guid) {
  for (u64 i = 0; i < st->table_count; i++) {
    int same = 1;
    for (int k = 0; k < 16; k++) same &= st->tables[i].guid[k] == guid[k];
    if (same) return st->tables[i].table;
  }
  return 0;
}
#endif

u64 EFIAPI efi_main(void *handle, system_table *st) {
  firmware = st;
  say(ENTRY64 ? "ENTRY64-LOADER: start" : "HANDOVER-LOADER: start");
  if (le32(image_start + 0x202) != 0x53726448 || le16(image_start + 0x206) < 0x20c) {
    say("LOADER: not a boot image of protocol 2.12 or later");
    return 3;
  }
  u32 setup_sectors = image_start[0x1f1] ? image_start[0x1f1] : 4;
  u64 pm_offset = (setup_sectors + 1) * 512ull;
  u64 pm_bytes = (u64)(image_end - image_start) - pm_offset;
  u32 memory_size = le32(image_start + 0x260);
  u64 pm = 0xffffffff, page = 0xffffffff;
#if ENTRY64
  /* The 64-bit entry exists (capability bit 0); the part runs from an
   * address aligned to the header's alignment, at least 16 MiB, with its
   * whole work area behind it. */
  if (!(le16(image_start + 0x236) & 1)) {
    say("ENTRY64-LOADER: the image has no 64-bit entry");
    return 3;
  }
  u64 alignment = le32(image_start + 0x230);
  u64 pages = (memory_size + 4095) / 4096;
  /* Room for the memory map: what the firmware needs now and a margin for
   * the descriptors that the loader's own allocations and the console add
   * before the final map is taken. */
  u64 map_bytes = 0, key = 0, descriptor_size = 0;
  u32 descriptor_version = 0;
  st->boot->get_memory_map(&map_bytes, 0, &key, &descriptor_size, &descriptor_version);
  u64 map_pages = (map_bytes + 32 * descriptor_size + 4095) / 4096;
  u64 map = 0;
  if (!descriptor_size || st->boot->allocate_pages(allocate_any_pages, loader_data, map_pages, &map)) {
    say("ENTRY64-LOADER: no memory for the memory map");
    return 9;
  }
  /* The preferred address, else the lowest aligned free place above it. */
  pm = le64(image_start + 0x258);
  if (st->boot->allocate_pages(allocate_address, loader_code, pages, &pm)) {
    map_bytes = map_pages * 4096;
    if (st->boot->get_memory_map(&map_bytes, (memory_descriptor *)map, &key, &descriptor_size,
                                 &descriptor_version)) {
      say("ENTRY64-LOADER: no memory map");
      return 9;
    }
    u64 lowest = ~0ull, floor = le64(image_start + 0x258);
    for (u64 at = 0; at + sizeof(memory_descriptor) <= map_bytes; at += descriptor_size) {
      const memory_descriptor *d = (const memory_descriptor *)(map + at);
      u64 start = d->physical_start < floor ? floor : d->physical_start;
      start = (start + alignment - 1) & ~(alignment - 1);
      if (d->type == conventional_memory && start + pages * 4096 <= d->physical_start + (d->pages << 12) &&
          start < lowest)
        lowest = start;
    }
    pm = lowest;
    if (lowest == ~0ull || st->boot->allocate_pages(allocate_address, loader_code, pages, &pm)) {
      say("ENTRY64-LOADER: no memory for the work area");
      return 9;
    }
  }
#else
  u32 handover = le32(image_start + 0x264);
  if (!handover) {
    say("HANDOVER-LOADER: no hand-over entry");
    return 3;
  }
  if (st->boot->allocate_pages(allocate_max_address, loader_code, (memory_size + 4095) / 4096, &pm)) {
    say("HANDOVER-LOADER: no memory");
    return 9;
  }
#endif
  /* The page with the command line behind it, below 4 GiB; the initial RAM
   * disk below the header's limit for it. */
  u64 initrd_bytes = (u64)(initrd_end - initrd_start), initrd = le32(image_start + 0x22c);
  if (st->boot->allocate_pages(allocate_max_address, loader_data, 2, &page) ||
      (initrd_bytes &&
       st->boot->allocate_pages(allocate_max_address, loader_data, (initrd_bytes + 4095) / 4096, &initrd))) {
    say("LOADER: no memory for the page and the initial RAM disk");
    return 9;
  }
  copy((u8 *)pm, image_start + pm_offset, pm_bytes);
  u8 *bp = (u8 *)page;
  for (int i = 0; i < 4096; i++) bp[i] = 0;
  copy(bp + 0x1f1, image_start + 0x1f1, 0x202 + image_start[0x201] - 0x1f1);
  copy(bp + 4096, (const u8 *)cmdline, sizeof cmdline);
  copy((u8 *)initrd, initrd_start, initrd_bytes);
  bp[0x210] = 0xff;                                   /* loader id */
  put32(bp + 0x228, (u32)(page + 4096));              /* command line */
  put32(bp + 0x218, (u32)initrd);                     /* initial RAM disk */
  put32(bp + 0x21c, (u32)initrd_bytes);

#if ENTRY64
  u64 acpi20 = config_table(st, acpi20_guid), acpi10 = config_table(st, acpi10_guid);
  add("ENTRY64-LOADER: pm=");
  add_hex(pm);
  add(" page=");
  add_hex(page);
  add(" system_table=");
  add_hex((u64)st);
  add(" acpi20=");
  add_hex(acpi20);
  add(" acpi10=");
  add_hex(acpi10);
  say("");

  say("ENTRY64-LOADER: leaving boot services");
  /* After a failed ExitBootServices only GetMemoryMap and ExitBootServices
   * may be called, so nothing is printed until the loop has ended. */
  u64 status = 1;
  for (int attempt = 0; attempt < 8 && status; attempt++) {
    map_bytes = map_pages * 4096;
    status = st->boot->get_memory_map(&map_bytes, (memory_descriptor *)map, &key, &descriptor_size,
                                      &descriptor_version);
    if (!status) status = st->boot->exit_boot_services(handle, key);
  }
  boot_services_ended = 1;
  if (status) {
    add("ENTRY64-LOADER: ExitBootServices failed status=");
    add_hex(status);
    say("");
    for (;;) __asm__ volatile("cli; hlt");
  }

  unsigned count = fill_memory_table(bp, (const u8 *)map, map_bytes, descriptor_size);
  copy(bp + 0x1c0, (const u8 *)"EL64", 4);
  put32(bp + 0x1c4, (u32)(u64)st);
  put32(bp + 0x1c8, (u32)descriptor_size);
  put32(bp + 0x1cc, descriptor_version);
  put32(bp + 0x1d0, (u32)map);
  put32(bp + 0x1d4, (u32)map_bytes);
  put32(bp + 0x1d8, (u32)((u64)st >> 32));
  put32(bp + 0x1dc, (u32)(map >> 32));

  add("ENTRY64-LOADER: boot services ended map=");
  add_hex(map);
  add(" map_bytes=");
  add_dec(map_bytes);
  add(" descriptor_size=");
  add_dec(descriptor_size);
  add(" table_count=");
  add_dec(count);
  say("");
  for (u64 at = 0; at + sizeof(memory_descriptor) <= map_bytes; at += descriptor_size) {
    const memory_descriptor *d = (const memory_descriptor *)(map + at);
    if (d->type != conventional_memory) continue;
    add("ENTRY64-LOADER: free base=");
    add_hex(d->physical_start);
    add(" pages=");
    add_hex(d->pages);
    add(" attribute=");
    add_hex(d->attribute);
    say("");
  }
  for (unsigned i = 0; i < count; i++) {
    const u8 *e = bp + 0x2d0 + 20 * i;
    add("ENTRY64-LOADER: table index=");
    add_dec(i);
    add(" base=");
    add_hex(le64(e));
    add(" length=");
    add_hex(le64(e + 8));
    add(" type=");
    add_dec(le32(e + 16));
    say("");
  }
  say("ENTRY64-LOADER: entering the 64-bit entry");
  u64 entry = pm + 0x200;
  __asm__ volatile("cli\n\tmov %0, %%rsi\n\tjmp *%1" : : "r"(page), "r"(entry) : "rsi", "memory");
  __builtin_unreachable();
#else
#if FIVE_LEVEL
  u32 eax, ebx, ecx, edx;
  __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(7), "c"(0));
  if (!(ecx & (1u << 16))) {
    say("HANDOVER-LOADER: the processor has no five-level paging");
    return 3;
  }
  /* Two pages below 4 GiB: the top-level table, then the switch routine. */
  u64 top = 0xffffffff, cr3, cr4;
  if (st->boot->allocate_pages(allocate_max_address, loader_code, 2, &top)) {
    say("HANDOVER-LOADER: no memory below 4 GiB for the switch");
    return 9;
  }
  copy((u8 *)top + 4096, five_level_switch, (u64)(five_level_switch_end - five_level_switch));
  __asm__ volatile("mov %%cr3, %0" : "=r"(cr3));
  u64 four_level = cr3 & 0x000ffffffffff000ull;
#if HIGH_TABLE
  /* Page allocations prefer memory below 4 GiB: take the last page of free
   * memory above it from the memory map. */
  u64 map_bytes = 0, key = 0, descriptor_size = 0, map = 0, high = 0;
  u32 descriptor_version = 0;
  st->boot->get_memory_map(&map_bytes, 0, &key, &descriptor_size, &descriptor_version);
  map_bytes += 8 * descriptor_size;
  if (descriptor_size &&
      !st->boot->allocate_pages(allocate_any_pages, loader_data, (map_bytes + 4095) / 4096, &map) &&
      !st->boot->get_memory_map(&map_bytes, (memory_descriptor *)map, &key, &descriptor_size,
                                &descriptor_version)) {
    for (u64 at = 0; at + sizeof(memory_descriptor) <= map_bytes; at += descriptor_size) {
      const memory_descriptor *d = (const memory_descriptor *)(map + at);
      if (d->type == conventional_memory && d->physical_start >> 32) high = d->physical_start + ((d->pages - 1) << 12);
    }
  }
  if (!high || st->boot->allocate_pages(allocate_address, loader_data, 1, &high)) {
    say("HANDOVER-LOADER: no memory above 4 GiB");
    return 9;
  }
  copy((u8 *)high, (const u8 *)four_level, 4096);
  four_level = high;
#endif
  u64 *table = (u64 *)top;
  for (int i = 0; i < 512; i++) table[i] = 0;
  table[0] = four_level | 0x3; /* present, writable: the firmware's lowest 256 TiB */
  ((void(EFIAPI *)(u64))(top + 4096))(top);
  __asm__ volatile("mov %%cr4, %0" : "=r"(cr4));
  __asm__ volatile("mov %%cr3, %0" : "=r"(cr3));
  add("HANDOVER-LOADER: five-level paging ");
  add(cr4 & 0x1000 ? "on" : "off");
  add(" cr3=");
  add_hex(cr3);
  add(" four-level=");
  add_hex(table[0] & 0x000ffffffffff000ull);
  say("");
  /* Boot services under the new tables, before the image calls them. */
  u64 probe = 0xffffffff;
  if (st->boot->allocate_pages(allocate_max_address, loader_data, 1, &probe) ||
      st->boot->free_pages(probe, 1)) {
    say("HANDOVER-LOADER: page allocation fails under five-level paging");
    return 9;
  }
  say("HANDOVER-LOADER: boot services answer under five-level paging");
#endif
  add("HANDOVER-LOADER: entering pm=");
  add_hex(pm);
  add(" pm_bytes=");
  add_hex(memory_size);
  say("");
  u64 entry = pm + handover + 0x200;
  __asm__ volatile("mov %0, %%rdi\n\tmov %1, %%rsi\n\tmov %2, %%rdx\n\tcall *%3"
                   :
                   : "r"((u64)handle), "r"((u64)st), "r"(page), "r"(entry)
                   : "rdi", "rsi", "rdx", "rcx", "rax", "r8", "r9", "r10", "r11", "memory");
  say("HANDOVER-LOADER: returned");
  return 1;
#endif
}
