/*
 * A small UEFI application of our own that starts the (x64) boot image the
 * ways boot loaders running under UEFI do.  One source, built for x64 and
 * for IA-32 firmware; the roads each width offers:
 *
 *  x64:
 *  - "road=handover" (default): the protected-mode part in pages of its
 *    own, a boot-parameter page, then the 64-bit hand-over entry (the
 *    header's hand-over offset + 0x200) with RDI = image handle, RSI =
 *    system table, RDX = page, boot services still running.  "five-level"
 *    first turns five-level paging on (a top-level table of its own whose
 *    first entry is the firmware's four-level table, so the identity map
 *    stays the firmware's); "high-table" puts a copy of that four-level
 *    table above 4 GiB, where firmware with five-level paging may keep it.
 *  - "road=entry64": the 64-bit protected-mode entry.  The work area is
 *    allocated at the preferred address or the lowest aligned free place
 *    above it, boot services are ended here, the memory table is made from
 *    the final EFI memory map, the firmware block names the system table
 *    and that map, and the part's first byte + 0x200 is entered with RSI =
 *    page under the firmware's own identity-mapped long mode ("five-level"
 *    as above: the image is then entered with five-level paging on).
 *
 *  IA-32:
 *  - "road=pe" (default): as a firmware image loader would, the image's PE
 *    sections are laid out in pages of its own and the 32-bit entry named
 *    in the ".compat" section is called with (this application's handle,
 *    system table), so the image reads this application's load options.
 *    The initial RAM disk is offered the way firmware offers one: a
 *    load-file (version 2) protocol on a handle with the initial-RAM-disk
 *    vendor media device path.
 *  - "road=handover": the same layout, a boot-parameter page and the 32-bit
 *    hand-over entry with (image handle, system table, page); "page=none"
 *    passes a page of 0, which the image treats as its PE road (and is
 *    offered the RAM disk as on that road).
 *  - "load-below=ADDRESS" keeps the image's pages below that address
 *    (firmware that loads images low).
 *
 * The files come from the FAT volume that holds "\bootimg.efi" (the image):
 * "\initrd.bin" (the initial RAM disk, optional) and "\loader.cfg" (the
 * words above, optional).  The application's own load options are the
 * kernel command line.  After boot services have ended, lines go straight
 * to the first serial port, which the firmware's console has set up.
 *
 * When it gives up (a word it does not know in its settings, no memory, an
 * entry that returns), the application says why and leaves QEMU through
 * isa-debug-exit with a code of its own (0x14, exit status 41), so that a
 * run does not wait out its time-out in the firmware's shell.
 * Written from UEFI's published x64 and IA-32 layouts and the PE/COFF
 * format.
 */
typedef unsigned long long u64;
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;
typedef __UINTPTR_TYPE__ uintn;

#if defined(__x86_64__)
#define X64 1
#define EFIAPI __attribute__((ms_abi))
#else
#define X64 0
#define EFIAPI
#endif
/* Helpers that not every road of a width uses. */
#define MAYBE_UNUSED __attribute__((unused))

typedef struct {
  u32 a;
  u16 b, c;
  u8 d[8];
} guid;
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
  uintn(EFIAPI *allocate_pages)(u32 type, u32 memory_type, uintn pages, u64 *address);
  uintn(EFIAPI *free_pages)(u64 address, uintn pages);
  uintn(EFIAPI *get_memory_map)(uintn *size, memory_descriptor *map, uintn *key, uintn *descriptor_size,
                                u32 *descriptor_version);
  void *allocate_pool, *free_pool, *create_event, *set_timer, *wait_for_event, *signal_event, *close_event,
      *check_event;
  uintn(EFIAPI *install_protocol_interface)(void **handle, const guid *protocol, u32 interface_type,
                                            void *interface);
  void *reinstall_protocol_interface, *uninstall_protocol_interface;
  uintn(EFIAPI *handle_protocol)(void *handle, const guid *protocol, void **interface);
  void *reserved, *register_protocol_notify, *locate_handle, *locate_device_path, *install_configuration_table,
      *load_image, *start_image, *exit, *unload_image;
  uintn(EFIAPI *exit_boot_services)(void *handle, uintn key);
  void *get_next_monotonic_count, *stall, *set_watchdog_timer;
  uintn(EFIAPI *connect_controller)(void *controller, void **driver_images, void *remaining_path, u8 recursive);
  void *disconnect_controller, *open_protocol, *close_protocol, *open_protocol_information, *protocols_per_handle;
  uintn(EFIAPI *locate_handle_buffer)(u32 search_type, const guid *protocol, void *search_key, uintn *count,
                                      void ***handles);
} boot_services;
struct text_output {
  void *reset;
  uintn(EFIAPI *output_string)(struct text_output *self, const u16 *text);
};
typedef struct {
  guid vendor;
  void *table;
} configuration_table;
typedef struct {
  table_header hdr;
  void *firmware_vendor;
  u32 firmware_revision;
  void *console_in_handle, *con_in, *console_out_handle;
  struct text_output *con_out;
  void *standard_error_handle, *std_err, *runtime_services;
  boot_services *boot;
  uintn table_count;
  configuration_table *tables;
} system_table;
typedef struct {
  u32 revision;
  void *parent, *system_table, *device, *file_path, *reserved;
  u32 load_options_size;
  const u16 *load_options;
} loaded_image;
struct file;
struct file {
  u64 revision;
  uintn(EFIAPI *open)(struct file *self, struct file **opened, const u16 *name, u64 mode, u64 attributes);
  uintn(EFIAPI *close)(struct file *self);
  void *remove;
  uintn(EFIAPI *read)(struct file *self, uintn *size, void *buffer);
  void *write;
  uintn(EFIAPI *get_position)(struct file *self, u64 *position);
  uintn(EFIAPI *set_position)(struct file *self, u64 position);
};
struct file_system {
  u64 revision;
  uintn(EFIAPI *open_volume)(struct file_system *self, struct file **root);
};

_Static_assert(sizeof(memory_descriptor) == 40, "memory descriptor layout");
_Static_assert(__builtin_offsetof(boot_services, exit_boot_services) == 24 + 26 * sizeof(void *),
               "boot services layout");
_Static_assert(__builtin_offsetof(boot_services, locate_handle_buffer) == 24 + 36 * sizeof(void *),
               "boot services layout");
_Static_assert(__builtin_offsetof(system_table, tables) == (X64 ? 0x70 : 0x44), "system table layout");
_Static_assert(__builtin_offsetof(struct file, set_position) == 8 + 6 * sizeof(void *), "file protocol layout");

enum { allocate_any_pages = 0, allocate_max_address = 1, allocate_address = 2 };
enum { loader_code = 1, loader_data = 2, conventional_memory = 7 };
enum { all_handles = 0, by_protocol = 2 };
#define FILE_MODE_READ 1ull

static const guid loaded_image_guid = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
static const guid file_system_guid = {0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

static void copy(u8 *to, const u8 *from, uintn n) {
  for (uintn i = 0; i < n; i++) to[i] = from[i];
}
static void zero(u8 *to, uintn n) {
  for (uintn i = 0; i < n; i++) to[i] = 0;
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
static int same(const u8 *a, const char *b, int n) {
  for (int i = 0; i < n; i++)
    if (a[i] != (u8)b[i]) return 0;
  return 1;
}

/* ---- Output: the firmware's console while boot services run, then the
 * first serial port directly. */
static system_table *firmware;
static int boot_services_ended;
static const char *prefix = X64 ? "HANDOVER-LOADER: " : "MIXED-LOADER: ";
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
static void add_hex(u64 value) {
  char digits[19] = "0x";
  int n = 0;
  u64 v = value;
  do n++, v >>= 4;
  while (v);
  for (int i = 0; i < n; i++) digits[2 + n - 1 - i] = "0123456789abcdef"[(value >> (4 * i)) & 0xf];
  digits[2 + n] = 0;
  add(digits);
}
static MAYBE_UNUSED void add_dec(uintn value) {
  char digits[21];
  int n = 20;
  digits[n] = 0;
  do digits[--n] = (char)('0' + value % 10), value /= 10;
  while (value);
  add(digits + n);
}
/* Ends the line begun with add() and prints it behind the prefix. */
static void say(const char *text) {
  static u16 wide[sizeof line + 40];
  add(text);
  line[line_length++] = '\r';
  line[line_length++] = '\n';
  unsigned n = 0;
  for (const char *p = prefix; *p; p++) wide[n++] = (u8)*p;
  for (unsigned i = 0; i < line_length; i++) wide[n++] = (u8)line[i];
  if (boot_services_ended) {
    for (unsigned i = 0; i < n; i++) serial_byte((char)wide[i]);
  } else {
    wide[n] = 0;
    firmware->con_out->output_string(firmware->con_out, wide);
  }
  line_length = 0;
}

/* ---- Giving up: the reason is on the console already; QEMU ends here
 * when it has the debug-exit device, the firmware gets the status when it
 * has not. */
enum { debug_exit_port = 0xf4, exit_loader_gave_up = 0x14 };
static uintn give_up(uintn status) {
  outb(debug_exit_port, exit_loader_gave_up);
  return status;
}

/* ---- Files from the FAT volume that holds the image. */
static const u16 image_name[] = u"\\bootimg.efi";
static const u16 initrd_name[] = u"\\initrd.bin";
static const u16 config_name[] = u"\\loader.cfg";

static struct file *volume_with_image(void) {
  void **handles = 0;
  uintn count = 0;
  if (firmware->boot->locate_handle_buffer(by_protocol, &file_system_guid, 0, &count, &handles)) return 0;
  for (uintn i = 0; i < count; i++) {
    struct file_system *fs;
    struct file *root, *probe;
    if (firmware->boot->handle_protocol(handles[i], &file_system_guid, (void **)&fs) ||
        fs->open_volume(fs, &root))
      continue;
    if (!root->open(root, &probe, image_name, FILE_MODE_READ, 0)) {
      probe->close(probe);
      return root;
    }
    root->close(root);
  }
  return 0;
}

/* The firmware may start this application before it has bound drivers to
 * every disk: when no volume holds the image, connect every handle
 * recursively and look again. */
static struct file *find_volume(void) {
  struct file *root = volume_with_image();
  void **handles = 0;
  uintn count = 0;
  if (root || firmware->boot->locate_handle_buffer(all_handles, 0, 0, &count, &handles)) return root;
  for (uintn i = 0; i < count; i++) firmware->boot->connect_controller(handles[i], 0, 0, 1);
  return volume_with_image();
}

/* Reads a whole file into pages below max (LoaderData); *size gets its
 * length.  Returns 0 when the file is missing or cannot be read. */
static u8 *read_file(struct file *root, const u16 *name, u64 max, uintn *size) {
  struct file *f;
  u64 end = 0;
  *size = 0;
  if (root->open(root, &f, name, FILE_MODE_READ, 0)) return 0;
  u8 *data = 0;
  if (!f->set_position(f, ~0ull) && !f->get_position(f, &end) && !f->set_position(f, 0)) {
    u64 at = max;
    if (!firmware->boot->allocate_pages(allocate_max_address, loader_data, (uintn)(end + 4096) / 4096, &at)) {
      uintn done = 0;
      while (done < end) {
        uintn chunk = (uintn)end - done;
        if (f->read(f, &chunk, (u8 *)(uintn)at + done) || chunk == 0) break;
        done += chunk;
      }
      if (done == end) {
        data = (u8 *)(uintn)at;
        data[end] = 0;
        *size = (uintn)end;
      }
    }
  }
  f->close(f);
  return data;
}

/* ---- Loader settings from the configuration file. */
enum road_kind { road_default, road_handover, road_entry64, road_pe };
static struct {
  enum road_kind road;
  int five_level, high_table, no_page;
  u64 load_below;
} config;

static int word_is(const char *word, uintn length, const char *name) {
  uintn n = 0;
  while (name[n]) n++;
  return length == n && same((const u8 *)word, name, (int)n);
}
static u64 parse_number(const char *text, uintn length) {
  u64 value = 0;
  uintn i = length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  for (; i < length; i++) {
    char c = text[i];
    u32 digit = c >= '0' && c <= '9' ? (u32)(c - '0') : c >= 'a' && c <= 'f' ? (u32)(c - 'a' + 10) : 16;
    if (digit == 16) return 0;
    value = value << 4 | digit;
  }
  return value;
}
static int read_config(const char *text) {
  while (text && *text) {
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') text++;
    const char *word = text;
    while (*text && *text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') text++;
    uintn length = (uintn)(text - word);
    if (!length) break;
    if (word_is(word, length, "road=handover")) config.road = road_handover;
    else if (X64 && word_is(word, length, "road=entry64")) config.road = road_entry64;
    else if (!X64 && word_is(word, length, "road=pe")) config.road = road_pe;
    else if (X64 && word_is(word, length, "five-level")) config.five_level = 1;
    else if (X64 && word_is(word, length, "high-table")) config.high_table = 1;
    else if (!X64 && word_is(word, length, "page=none")) config.no_page = 1;
    else if (!X64 && length > 11 && same((const u8 *)word, "load-below=", 11))
      config.load_below = parse_number(word + 11, length - 11);
    else
      return 0;
  }
  if (config.road == road_default) config.road = X64 ? road_handover : road_pe;
  return 1;
}

/* The protected-mode part starts in the file behind the setup sectors (a
 * count of 0 in the header means 4). */
static uintn pm_part_offset(const u8 *image) {
  u32 setup_sectors = image[0x1f1] ? image[0x1f1] : 4;
  return (setup_sectors + 1) * 512;
}

/* ---- The boot-parameter page: the header copy, the loader id, the
 * command line behind the page (both below 4 GiB) and the initial RAM disk,
 * which was read below the header's limit for it. */
static const u8 *the_initrd;
static uintn the_initrd_bytes, the_cmdline_bytes;
static char the_cmdline[2048];

static u8 *fill_page(const u8 *image) {
  u64 page = 0xffffffff;
  if (firmware->boot->allocate_pages(allocate_max_address, loader_data, 2, &page)) {
    say("no memory for the page");
    return 0;
  }
  u8 *bp = (u8 *)(uintn)page;
  zero(bp, 4096);
  copy(bp + 0x1f1, image + 0x1f1, 0x202 + image[0x201] - 0x1f1);
  copy(bp + 4096, (const u8 *)the_cmdline, the_cmdline_bytes + 1);
  bp[0x210] = 0xff;                                  /* loader id */
  put32(bp + 0x228, (u32)(page + 4096));             /* command line */
  put32(bp + 0x218, (u32)(uintn)the_initrd);         /* initial RAM disk */
  put32(bp + 0x21c, (u32)the_initrd_bytes);
  return bp;
}

#if X64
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

/* Page allocations prefer memory below 4 GiB: the last page of free memory
 * above it, taken from the memory map, or 0. */
static u64 page_above_4g(void) {
  uintn map_bytes = 0, key = 0, descriptor_size = 0;
  u64 map = 0, high = 0;
  u32 descriptor_version = 0;
  boot_services *bs = firmware->boot;
  bs->get_memory_map(&map_bytes, 0, &key, &descriptor_size, &descriptor_version);
  map_bytes += 8 * descriptor_size;
  if (!descriptor_size || bs->allocate_pages(allocate_any_pages, loader_data, (map_bytes + 4095) / 4096, &map) ||
      bs->get_memory_map(&map_bytes, (memory_descriptor *)map, &key, &descriptor_size, &descriptor_version))
    return 0;
  for (uintn at = 0; at + sizeof(memory_descriptor) <= map_bytes; at += descriptor_size) {
    const memory_descriptor *d = (const memory_descriptor *)(map + at);
    if (d->type == conventional_memory && d->physical_start >> 32) high = d->physical_start + ((d->pages - 1) << 12);
  }
  return high && !bs->allocate_pages(allocate_address, loader_data, 1, &high) ? high : 0;
}

static uintn enable_five_level(void) {
  u32 eax, ebx, ecx, edx;
  __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(7), "c"(0));
  if (!(ecx & (1u << 16))) {
    say("the processor has no five-level paging");
    return 3;
  }
  /* Two pages below 4 GiB: the top-level table, then the switch routine. */
  u64 top = 0xffffffff, cr3, cr4;
  if (firmware->boot->allocate_pages(allocate_max_address, loader_code, 2, &top)) {
    say("no memory below 4 GiB for the switch");
    return 9;
  }
  copy((u8 *)top + 4096, five_level_switch, (uintn)(five_level_switch_end - five_level_switch));
  __asm__ volatile("mov %%cr3, %0" : "=r"(cr3));
  u64 four_level = cr3 & 0x000ffffffffff000ull;
  if (config.high_table) {
    u64 high = page_above_4g();
    if (!high) {
      say("no memory above 4 GiB");
      return 9;
    }
    copy((u8 *)high, (const u8 *)four_level, 4096);
    four_level = high;
  }
  u64 *table = (u64 *)top;
  zero((u8 *)table, 4096);
  table[0] = four_level | 0x3; /* present, writable: the firmware's lowest 256 TiB */
  ((void(EFIAPI *)(u64))(top + 4096))(top);
  __asm__ volatile("mov %%cr4, %0" : "=r"(cr4));
  __asm__ volatile("mov %%cr3, %0" : "=r"(cr3));
  add("five-level paging ");
  add(cr4 & 0x1000 ? "on" : "off");
  add(" cr3=");
  add_hex(cr3);
  add(" four-level=");
  add_hex(table[0] & 0x000ffffffffff000ull);
  say("");
  /* Boot services under the new tables, before the image calls them. */
  u64 probe = 0xffffffff;
  if (firmware->boot->allocate_pages(allocate_max_address, loader_data, 1, &probe) ||
      firmware->boot->free_pages(probe, 1)) {
    say("page allocation fails under five-level paging");
    return 9;
  }
  say("boot services answer under five-level paging");
  return 0;
}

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

static unsigned fill_memory_table(u8 *page, const u8 *map, uintn map_bytes, uintn descriptor_size) {
  unsigned count = 0;
  u64 last_end = 0;
  u32 last_type = 0;
  for (uintn at = 0; at + sizeof(memory_descriptor) <= map_bytes; at += descriptor_size) {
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

static const guid acpi20_guid = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
static const guid acpi10_guid = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
static u64 config_table(const guid *wanted) {
  for (uintn i = 0; i < firmware->table_count; i++)
    if (same((const u8 *)&firmware->tables[i].vendor, (const char *)wanted, 16))
      return (u64)firmware->tables[i].table;
  return 0;
}

/* What both 64-bit roads do once the part has its memory at `pm`: the
 * boot-parameter page, the part copied in from the file, and five-level
 * paging when the settings ask for it.  0 with *page set, or the status to
 * return with. */
static uintn place_part(const u8 *image, uintn image_bytes, u64 pm, u8 **page) {
  u8 *bp = fill_page(image);
  if (!bp) return 9;
  uintn pm_offset = pm_part_offset(image);
  copy((u8 *)pm, image + pm_offset, image_bytes - pm_offset);
  if (config.five_level) {
    uintn status = enable_five_level();
    if (status) return status;
  }
  *page = bp;
  return 0;
}

static uintn start_handover_64(void *handle, const u8 *image, uintn image_bytes) {
  u32 memory_size = le32(image + 0x260);
  u32 handover = le32(image + 0x264);
  if (!handover) {
    say("no hand-over entry");
    return 3;
  }
  u64 pm = 0xffffffff;
  if (firmware->boot->allocate_pages(allocate_max_address, loader_code, (memory_size + 4095) / 4096, &pm)) {
    say("no memory");
    return 9;
  }
  u8 *bp = 0;
  uintn status = place_part(image, image_bytes, pm, &bp);
  if (status) return status;
  add("entering pm=");
  add_hex(pm);
  add(" pm_bytes=");
  add_hex(memory_size);
  say("");
  u64 entry = pm + handover + 0x200;
  __asm__ volatile("mov %0, %%rdi\n\tmov %1, %%rsi\n\tmov %2, %%rdx\n\tcall *%3"
                   :
                   : "r"((u64)handle), "r"((u64)firmware), "r"((u64)bp), "r"(entry)
                   : "rdi", "rsi", "rdx", "rcx", "rax", "r8", "r9", "r10", "r11", "memory");
  say("returned");
  return 1;
}

static uintn start_entry64(void *handle, const u8 *image, uintn image_bytes) {
  boot_services *bs = firmware->boot;
  /* The 64-bit entry exists (capability bit 0); the part runs from an
   * address aligned to the header's alignment, at least 16 MiB, with its
   * whole work area behind it. */
  if (!(le16(image + 0x236) & 1)) {
    say("the image has no 64-bit entry");
    return 3;
  }
  u64 alignment = le32(image + 0x230);
  uintn pages = (le32(image + 0x260) + 4095) / 4096;
  /* Room for the memory map: what the firmware needs now and a margin for
   * the descriptors that the loader's own allocations and the console add
   * before the final map is taken. */
  uintn map_bytes = 0, key = 0, descriptor_size = 0;
  u32 descriptor_version = 0;
  bs->get_memory_map(&map_bytes, 0, &key, &descriptor_size, &descriptor_version);
  uintn map_pages = (map_bytes + 32 * descriptor_size + 4095) / 4096;
  u64 map = 0;
  if (!descriptor_size || bs->allocate_pages(allocate_any_pages, loader_data, map_pages, &map)) {
    say("no memory for the memory map");
    return 9;
  }
  /* The preferred address, else the lowest aligned free place above it. */
  u64 floor = le64(image + 0x258), pm = floor;
  if (bs->allocate_pages(allocate_address, loader_code, pages, &pm)) {
    map_bytes = map_pages * 4096;
    if (bs->get_memory_map(&map_bytes, (memory_descriptor *)map, &key, &descriptor_size, &descriptor_version)) {
      say("no memory map");
      return 9;
    }
    u64 lowest = ~0ull;
    for (uintn at = 0; at + sizeof(memory_descriptor) <= map_bytes; at += descriptor_size) {
      const memory_descriptor *d = (const memory_descriptor *)(map + at);
      u64 start = d->physical_start < floor ? floor : d->physical_start;
      start = (start + alignment - 1) & ~(alignment - 1);
      if (d->type == conventional_memory && start + pages * 4096 <= d->physical_start + (d->pages << 12) &&
          start < lowest)
        lowest = start;
    }
    pm = lowest;
    if (lowest == ~0ull || bs->allocate_pages(allocate_address, loader_code, pages, &pm)) {
      say("no memory for the work area");
      return 9;
    }
  }
  u8 *bp = 0;
  uintn status = place_part(image, image_bytes, pm, &bp);
  if (status) return status;

  add("pm=");
  add_hex(pm);
  add(" page=");
  add_hex((u64)bp);
  add(" system_table=");
  add_hex((u64)firmware);
  add(" acpi20=");
  add_hex(config_table(&acpi20_guid));
  add(" acpi10=");
  add_hex(config_table(&acpi10_guid));
  say("");
  say("leaving boot services");
  /* After a failed ExitBootServices only GetMemoryMap and ExitBootServices
   * may be called, so nothing is printed until the loop has ended. */
  status = 1;
  for (int attempt = 0; attempt < 8 && status; attempt++) {
    map_bytes = map_pages * 4096;
    status = bs->get_memory_map(&map_bytes, (memory_descriptor *)map, &key, &descriptor_size, &descriptor_version);
    if (!status) status = bs->exit_boot_services(handle, key);
  }
  boot_services_ended = 1;
  if (status) {
    add("ExitBootServices failed status=");
    add_hex(status);
    say("");
    give_up(status);
    for (;;) __asm__ volatile("cli; hlt");
  }

  unsigned count = fill_memory_table(bp, (const u8 *)map, map_bytes, descriptor_size);
  copy(bp + 0x1c0, (const u8 *)"EL64", 4);
  put32(bp + 0x1c4, (u32)(u64)firmware);
  put32(bp + 0x1c8, (u32)descriptor_size);
  put32(bp + 0x1cc, descriptor_version);
  put32(bp + 0x1d0, (u32)map);
  put32(bp + 0x1d4, (u32)map_bytes);
  put32(bp + 0x1d8, (u32)((u64)firmware >> 32));
  put32(bp + 0x1dc, (u32)(map >> 32));

  add("boot services ended map=");
  add_hex(map);
  add(" map_bytes=");
  add_dec(map_bytes);
  add(" descriptor_size=");
  add_dec(descriptor_size);
  add(" table_count=");
  add_dec(count);
  say("");
  for (uintn at = 0; at + sizeof(memory_descriptor) <= map_bytes; at += descriptor_size) {
    const memory_descriptor *d = (const memory_descriptor *)(map + at);
    if (d->type != conventional_memory) continue;
    add("free base=");
    add_hex(d->physical_start);
    add(" pages=");
    add_hex(d->pages);
    add(" attribute=");
    add_hex(d->attribute);
    say("");
  }
  for (unsigned i = 0; i < count; i++) {
    const u8 *e = bp + 0x2d0 + 20 * i;
    add("table index=");
    add_dec(i);
    add(" base=");
    add_hex(le64(e));
    add(" length=");
    add_hex(le64(e + 8));
    add(" type=");
    add_dec(le32(e + 16));
    say("");
  }
  say("entering the 64-bit entry");
  u64 entry = pm + 0x200;
  __asm__ volatile("cli\n\tmov %0, %%rsi\n\tjmp *%1" : : "r"((u64)bp), "r"(entry) : "rsi", "memory");
  __builtin_unreachable();
}

#else
/* ---- IA-32: the image laid out from its PE sections, the 32-bit entries. */
static const guid device_path_guid = {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
static const guid load_file2_guid = {0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
/* Vendor media node with the initial-RAM-disk GUID, then the end node. */
static const u8 initrd_path[24] = {4, 3, 20, 0, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                   0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4, 0};
struct load_file2 {
  uintn (*load_file)(struct load_file2 *self, const void *path, u8 boot_policy, uintn *size, void *buffer);
};
static const u8 *offered_initrd;
static uintn offered_initrd_bytes;
static uintn load_initrd(struct load_file2 *self, const void *path, u8 boot_policy, uintn *size, void *buffer) {
  (void)self, (void)path;
  if (boot_policy) return 0x80000003;  /* unsupported */
  if (!buffer || *size < offered_initrd_bytes) {
    *size = offered_initrd_bytes;
    return 0x80000005;                 /* buffer too small */
  }
  copy(buffer, offered_initrd, offered_initrd_bytes);
  *size = offered_initrd_bytes;
  return 0;
}
static struct load_file2 initrd_loader;

/* Calls the 32-bit PE entry with marker values in the registers that the
 * IA-32 convention preserves; *kept says whether they came back. */
static u32 call_pe_entry(u32 entry, void *handle, system_table *st, u32 *kept) {
  u32 a = entry, c = (u32)st, d = (u32)handle;
  __asm__ volatile(
      "pushl %%ebp\n\tpushl %%ebx\n\tpushl %%edi\n\tpushl %%esi\n\t"
      "pushl %%ecx\n\tpushl %%edx\n\t"
      "movl $0x5eb0b0b0, %%ebx\n\tmovl $0x5ed1d1d1, %%edi\n\tmovl $0x5eb9b9b9, %%ebp\n\t"
      "call *%%eax\n\taddl $8, %%esp\n\t"
      "xorl %%ecx, %%ecx\n\t"
      "cmpl $0x5eb0b0b0, %%ebx\n\tjne 1f\n\tcmpl $0x5ed1d1d1, %%edi\n\tjne 1f\n\t"
      "cmpl $0x5eb9b9b9, %%ebp\n\tjne 1f\n\tincl %%ecx\n1:\n\t"
      "popl %%esi\n\tpopl %%edi\n\tpopl %%ebx\n\tpopl %%ebp"
      : "+a"(a), "+c"(c), "+d"(d)
      :
      : "memory", "cc");
  *kept = c;
  return a;
}
typedef void (*handover_entry32)(void *handle, system_table *st, void *page);

static uintn start_32(void *handle, const u8 *image, const u8 *initrd, uintn initrd_bytes) {
  const u8 *pe = image + le32(image + 0x3c);
  if (!same(pe, "PE\0\0", 4)) {
    say("no PE header");
    return 3;
  }
  u16 sections = le16(pe + 6);
  u16 optional_size = le16(pe + 20);
  const u8 *optional = pe + 24;
  u32 image_size = le32(optional + 56);
  const u8 *table = optional + optional_size;

  u64 base = config.load_below ? config.load_below - 1 : 0xffffffff;
  if (firmware->boot->allocate_pages(allocate_max_address, loader_code, (image_size + 4095) / 4096, &base)) {
    say("no memory");
    return 9;
  }
  u8 *at = (u8 *)(u32)base;
  add("image at ");
  add_hex(base);
  say("");
  zero(at, image_size);
  u32 compat = 0;
  for (u16 i = 0; i < sections; i++) {
    const u8 *s = table + 40 * i;
    u32 vsize = le32(s + 8), vaddr = le32(s + 12), raw_size = le32(s + 16), raw_ptr = le32(s + 20);
    copy(at + vaddr, image + raw_ptr, raw_size < vsize ? raw_size : vsize);
    if (same(s, ".compat", 8)) compat = vaddr;
  }

  if ((config.road == road_pe || config.no_page) && initrd_bytes) {
    void *provider = 0;
    offered_initrd = initrd;
    offered_initrd_bytes = initrd_bytes;
    initrd_loader.load_file = load_initrd;
    if (firmware->boot->install_protocol_interface(&provider, &device_path_guid, 0, (void *)initrd_path) ||
        firmware->boot->install_protocol_interface(&provider, &load_file2_guid, 0, &initrd_loader)) {
      say("cannot offer the initial RAM disk");
      return 3;
    }
  }

  if (config.road == road_handover) {
    u32 handover = le32(image + 0x264);
    if (!handover) {
      say("no hand-over entry");
      return 3;
    }
    u8 *bp = config.no_page ? 0 : fill_page(image);
    if (!config.no_page && !bp) return 9;
    say("entering the 32-bit hand-over entry");
    ((handover_entry32)(at + pm_part_offset(image) + handover))(handle, firmware, bp);
    say("returned");
    return 1;
  }
  /* Entries of the compatibility table: type 1 (size 8) names the entry
   * for a machine; a type 0 ends the list. */
  u32 entry = 0;
  for (const u8 *c = at + compat; compat && c[0] != 0 && c[1] != 0; c += c[1]) {
    if (c[0] == 1 && c[1] >= 8 && le16(c + 2) == 0x14c) entry = le32(c + 4);
  }
  if (!entry) {
    say("no 32-bit entry");
    return 3;
  }
  say("entering the 32-bit PE entry");
  u32 kept = 0;
  u32 status = call_pe_entry((u32)(at + entry), handle, firmware, &kept);
  say(kept ? "registers kept" : "registers lost");
  add("returned status=");
  add_hex(status);
  say("");
  return status;
}
#endif

static uintn start(void *handle, system_table *st) {
  firmware = st;
  loaded_image *self = 0;
  struct file *volume = find_volume();
  uintn image_bytes = 0, config_bytes = 0;
  const u64 anywhere = (uintn)~(uintn)0xfff;
  const u8 *image = volume ? read_file(volume, image_name, anywhere, &image_bytes) : 0;
  const u8 *config_text = volume ? read_file(volume, config_name, anywhere, &config_bytes) : 0;
  if (!read_config((const char *)config_text)) {
    say("unknown word in \\loader.cfg");
    return 3;
  }
  if (X64 && config.road == road_entry64) prefix = "ENTRY64-LOADER: ";
  say("start");
  if (!image) {
    say("no \\bootimg.efi on any volume");
    return 3;
  }
  if (image_bytes < 0x1000 || le32(image + 0x202) != 0x53726448 || le16(image + 0x206) < 0x20c) {
    say("not a boot image of protocol 2.12 or later");
    return 3;
  }
  the_initrd = read_file(volume, initrd_name, le32(image + 0x22c), &the_initrd_bytes);
  /* The load options, UTF-16, become the 8-bit command line. */
  if (!st->boot->handle_protocol(handle, &loaded_image_guid, (void **)&self) && self->load_options) {
    uintn n = self->load_options_size / 2;
    while (the_cmdline_bytes < n && the_cmdline_bytes < sizeof the_cmdline - 1 &&
           self->load_options[the_cmdline_bytes])
      the_cmdline[the_cmdline_bytes] = (char)self->load_options[the_cmdline_bytes], the_cmdline_bytes++;
  }
  the_cmdline[the_cmdline_bytes] = 0;
#if X64
  if (config.road == road_entry64) return start_entry64(handle, image, image_bytes);
  return start_handover_64(handle, image, image_bytes);
#else
  return start_32(handle, image, the_initrd, the_initrd_bytes);
#endif
}

/* Every return from start is the loader giving up: the image was not
 * started, or it came back. */
uintn EFIAPI efi_main(void *handle, system_table *st) { return give_up(start(handle, st)); }
