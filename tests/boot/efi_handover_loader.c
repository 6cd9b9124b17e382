/*
 * A minimal UEFI application that starts the boot image through its 64-bit
 * EFI hand-over entry, as a boot loader running under UEFI would: it copies
 * the protected-mode part into pages of its own, fills a boot-parameter
 * page (header copy, loader id, command line and an initial RAM disk of its
 * own) and enters at the header's hand-over offset + 0x200 with RDI = image
 * handle, RSI = system table, RDX = page.  The image and the RAM disk are
 * built in with .incbin (IMAGE_FILE, INITRD_FILE, CMDLINE are given on the
 * compiler command line).  Written from UEFI's published x64 layouts.
 */
typedef unsigned long long u64;
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;
#define EFIAPI __attribute__((ms_abi))

typedef struct {
  u64 signature;
  u32 revision, header_size, crc32, reserved;
} table_header;
typedef struct {
  table_header hdr;
  void *raise_tpl, *restore_tpl;
  u64(EFIAPI *allocate_pages)(u32 type, u32 memory_type, u64 pages, u64 *address);
} boot_services;
struct text_output {
  void *reset;
  u64(EFIAPI *output_string)(struct text_output *self, const u16 *text);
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
        ".globl image_start\nimage_start: .incbin \"" STR(IMAGE_FILE) "\"\n.globl image_end\nimage_end:\n"
        ".balign 4096\n.globl initrd_start\ninitrd_start: .incbin \"" STR(INITRD_FILE) "\"\n"
        ".globl initrd_end\ninitrd_end:\n.text\n");
static const char cmdline[] = CMDLINE;

enum { allocate_max_address = 1, loader_code = 1, loader_data = 2 };

static void copy(u8 *to, const u8 *from, u64 n) {
  for (u64 i = 0; i < n; i++) to[i] = from[i];
}
static u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
static void put32(u8 *p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}

u64 EFIAPI efi_main(void *handle, system_table *st) {
  struct text_output *out = st->con_out;
  out->output_string(out, u"HANDOVER-LOADER: start\r\n");
  u32 setup_sectors = image_start[0x1f1] ? image_start[0x1f1] : 4;
  u64 pm_offset = (setup_sectors + 1) * 512ull;
  u32 memory_size = le32(image_start + 0x260);
  u32 handover = le32(image_start + 0x264);
  if (!handover) {
    out->output_string(out, u"HANDOVER-LOADER: no hand-over entry\r\n");
    return 3;
  }
  u64 pm = 0xffffffff, page = 0xffffffff;
  if (st->boot->allocate_pages(allocate_max_address, loader_code, (memory_size + 4095) / 4096, &pm) ||
      st->boot->allocate_pages(allocate_max_address, loader_data, 1, &page)) {
    out->output_string(out, u"HANDOVER-LOADER: no memory\r\n");
    return 9;
  }
  copy((u8 *)pm, image_start + pm_offset, (u64)(image_end - image_start) - pm_offset);
  u8 *bp = (u8 *)page;
  for (int i = 0; i < 4096; i++) bp[i] = 0;
  copy(bp + 0x1f1, image_start + 0x1f1, 0x202 + image_start[0x201] - 0x1f1);
  bp[0x210] = 0xff;                                   /* loader id */
  put32(bp + 0x228, (u32)(u64)cmdline);               /* command line */
  put32(bp + 0x0c8, (u32)((u64)cmdline >> 32));
  put32(bp + 0x218, (u32)(u64)initrd_start);          /* initial RAM disk */
  put32(bp + 0x0c0, (u32)((u64)initrd_start >> 32));
  put32(bp + 0x21c, (u32)(initrd_end - initrd_start));
  out->output_string(out, u"HANDOVER-LOADER: entering\r\n");
  u64 entry = pm + handover + 0x200;
  __asm__ volatile("mov %0, %%rdi\n\tmov %1, %%rsi\n\tmov %2, %%rdx\n\tcall *%3"
                   :
                   : "r"((u64)handle), "r"((u64)st), "r"(page), "r"(entry)
                   : "rdi", "rsi", "rdx", "rcx", "rax", "r8", "r9", "r10", "r11", "memory");
  out->output_string(out, u"HANDOVER-LOADER: returned\r\n");
  return 1;
}
