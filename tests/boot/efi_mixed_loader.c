/*
 * A minimal 32-bit UEFI application that starts the (x64) boot image on
 * 32-bit firmware, the two ways a 32-bit world can:
 *
 *  - PE road (HANDOVER=0): as a firmware image loader would, it lays the
 *    image's PE sections out in pages of its own, finds the 32-bit entry in
 *    the ".compat" section and calls it with (image handle, system table).
 *    The handle is this application's own, so the stub's loaded-image record
 *    and load options are this application's.  The built-in RAM disk is
 *    offered the way firmware offers one: a load-file (version 2) protocol
 *    on a handle with the initial-RAM-disk vendor media device path.
 *  - Hand-over road (HANDOVER=1): it lays the image out the same way, fills
 *    a boot-parameter page (header copy, loader id, command line, initial
 *    RAM disk) and calls the 32-bit hand-over entry at the header's
 *    hand-over offset with (image handle, system table, page).
 *
 * HANDOVER=2 calls the hand-over entry with a page of 0, which the image
 * treats as its PE road.  LOAD_BELOW, when given, keeps the image's pages
 * below that address (firmware that loads images low).
 *
 * The image and the RAM disk are built in with .incbin (IMAGE_FILE,
 * INITRD_FILE, CMDLINE, HANDOVER on the compiler command line).  Written from
 * UEFI's published IA-32 layouts and the PE/COFF format.
 */
typedef unsigned long long u64;
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

typedef struct {
  u64 signature;
  u32 revision, header_size, crc32, reserved;
} table_header;
typedef struct {
  table_header hdr;
  void *raise_tpl, *restore_tpl;
  u32 (*allocate_pages)(u32 type, u32 memory_type, u32 pages, u64 *address);
  void *other[10];
  u32 (*install_protocol_interface)(void **handle, const void *guid, u32 interface_type, void *interface);
} boot_services;
struct text_output {
  void *reset;
  u32 (*output_string)(struct text_output *self, const u16 *text);
};
typedef struct {
  table_header hdr;
  void *firmware_vendor;
  u32 firmware_revision;
  void *console_in_handle, *con_in, *console_out_handle;
  struct text_output *con_out;
  void *standard_error_handle, *std_err, *runtime_services;
  boot_services *boot;
} system_table;

#define STR2(x) #x
#define STR(x) STR2(x)
extern u8 image_start[], image_end[], initrd_start[], initrd_end[];
__asm__(".section .data\n.balign 4096\n"
        ".globl _image_start\n_image_start: .incbin \"" STR(IMAGE_FILE) "\"\n.globl _image_end\n_image_end:\n"
        ".balign 4096\n.globl _initrd_start\n_initrd_start: .incbin \"" STR(INITRD_FILE) "\"\n"
        ".globl _initrd_end\n_initrd_end:\n.text\n");
#if HANDOVER
static const char cmdline[] = CMDLINE;
#endif

enum { allocate_max_address = 1, loader_code = 1, loader_data = 2 };

static void copy(u8 *to, const u8 *from, u32 n) {
  for (u32 i = 0; i < n; i++) to[i] = from[i];
}
static void zero(u8 *to, u32 n) {
  for (u32 i = 0; i < n; i++) to[i] = 0;
}
static u16 le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
static u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
static __attribute__((unused)) void put32(u8 *p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}
static int same(const u8 *a, const char *b, int n) {
  for (int i = 0; i < n; i++)
    if (a[i] != (u8)b[i]) return 0;
  return 1;
}

#if HANDOVER != 1
typedef struct {
  u32 a;
  u16 b, c;
  u8 d[8];
} guid;
static const guid device_path_guid = {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
static const guid load_file2_guid = {0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
/* Vendor media node with the initial-RAM-disk GUID, then the end node. */
static const u8 initrd_path[24] = {4, 3, 20, 0, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                   0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4, 0};
struct load_file2 {
  u32 (*load_file)(struct load_file2 *self, const void *path, u8 boot_policy, u32 *size, void *buffer);
};
static u32 load_initrd(struct load_file2 *self, const void *path, u8 boot_policy, u32 *size, void *buffer) {
  u32 n = (u32)(initrd_end - initrd_start);
  (void)self, (void)path;
  if (boot_policy) return 0x80000003;  /* unsupported */
  if (!buffer || *size < n) {
    *size = n;
    return 0x80000005;                 /* buffer too small */
  }
  copy(buffer, initrd_start, n);
  *size = n;
  return 0;
}
static struct load_file2 initrd_loader;
#endif

/* Prints text whose last eight digits before CR LF become value in hex. */
static void print_hex(struct text_output *out, const u16 *text, u32 value) {
  static u16 line[80];
  u32 n = 0;
  while (text[n] && n < 79) line[n] = text[n], n++;
  line[n] = 0;
  for (u32 i = 0; i < 8 && n >= 3 + i; i++) line[n - 3 - i] = u"0123456789abcdef"[(value >> (4 * i)) & 0xf];
  out->output_string(out, line);
}

/* Calls the 32-bit PE entry with marker values in the registers that the
 * IA-32 convention preserves; *kept says whether they came back. */
static __attribute__((unused)) u32 call_pe_entry(u32 entry, void *handle, system_table *st, u32 *kept) {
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

u32 efi_main(void *handle, system_table *st) {
  struct text_output *out = st->con_out;
  out->output_string(out, u"MIXED-LOADER: start\r\n");
  const u8 *pe = image_start + le32(image_start + 0x3c);
  if (!same(pe, "PE\0\0", 4)) {
    out->output_string(out, u"MIXED-LOADER: no PE header\r\n");
    return 3;
  }
  u16 sections = le16(pe + 6);
  u16 optional_size = le16(pe + 20);
  const u8 *optional = pe + 24;
  u32 image_size = le32(optional + 56);
  const u8 *table = optional + optional_size;

#ifdef LOAD_BELOW
  u64 base = LOAD_BELOW - 1;
#else
  u64 base = 0xffffffff;
#endif
  if (st->boot->allocate_pages(allocate_max_address, loader_code, (image_size + 4095) / 4096, &base)) {
    out->output_string(out, u"MIXED-LOADER: no memory\r\n");
    return 9;
  }
  u8 *at = (u8 *)(u32)base;
  print_hex(out, u"MIXED-LOADER: image at 0x00000000\r\n", (u32)base);
  zero(at, image_size);
  u32 __attribute__((unused)) compat = 0;
  for (u16 i = 0; i < sections; i++) {
    const u8 *s = table + 40 * i;
    u32 vsize = le32(s + 8), vaddr = le32(s + 12), raw_size = le32(s + 16), raw_ptr = le32(s + 20);
    copy(at + vaddr, image_start + raw_ptr, raw_size < vsize ? raw_size : vsize);
    if (same(s, ".compat", 8)) compat = vaddr;
  }

#if HANDOVER != 1
  if ((u32)initrd_end != (u32)initrd_start) {
    void *provider = 0;
    initrd_loader.load_file = load_initrd;
    if (st->boot->install_protocol_interface(&provider, &device_path_guid, 0, (void *)initrd_path) ||
        st->boot->install_protocol_interface(&provider, &load_file2_guid, 0, &initrd_loader)) {
      out->output_string(out, u"MIXED-LOADER: cannot offer the initial RAM disk\r\n");
      return 3;
    }
  }
#endif

#if HANDOVER
  u32 handover = le32(image_start + 0x264);
  u32 setup_sectors = image_start[0x1f1] ? image_start[0x1f1] : 4;
  u32 pm_offset = (setup_sectors + 1) * 512;
  if (!handover) {
    out->output_string(out, u"MIXED-LOADER: no hand-over entry\r\n");
    return 3;
  }
  u64 page = 0xffffffff;
  if (st->boot->allocate_pages(allocate_max_address, loader_data, 1, &page)) {
    out->output_string(out, u"MIXED-LOADER: no memory\r\n");
    return 9;
  }
  u8 *bp = (u8 *)(u32)page;
  zero(bp, 4096);
  copy(bp + 0x1f1, image_start + 0x1f1, 0x202 + image_start[0x201] - 0x1f1);
  bp[0x210] = 0xff;                               /* loader id */
  put32(bp + 0x228, (u32)cmdline);                /* command line */
  put32(bp + 0x218, (u32)initrd_start);           /* initial RAM disk */
  put32(bp + 0x21c, (u32)(initrd_end - initrd_start));
  out->output_string(out, u"MIXED-LOADER: entering the 32-bit hand-over entry\r\n");
  ((handover_entry32)(at + pm_offset + handover))(handle, st, HANDOVER == 2 ? 0 : bp);
  out->output_string(out, u"MIXED-LOADER: returned\r\n");
  return 1;
#else
  /* Entries of the compatibility table: type 1 (size 8) names the entry
   * for a machine; a type 0 ends the list. */
  u32 entry = 0;
  for (const u8 *c = at + compat; compat && c[0] != 0 && c[1] != 0; c += c[1]) {
    if (c[0] == 1 && c[1] >= 8 && le16(c + 2) == 0x14c) entry = le32(c + 4);
  }
  if (!entry) {
    out->output_string(out, u"MIXED-LOADER: no 32-bit entry\r\n");
    return 3;
  }
  out->output_string(out, u"MIXED-LOADER: entering the 32-bit PE entry\r\n");
  u32 kept = 0;
  u32 status = call_pe_entry((u32)(at + entry), handle, st, &kept);
  out->output_string(out, kept ? u"MIXED-LOADER: registers kept\r\n" : u"MIXED-LOADER: registers lost\r\n");
  print_hex(out, u"MIXED-LOADER: returned status=0x00000000\r\n", status);
  return status;
#endif
}
