// The multiboot test loader: does what a boot loader that follows the
// image's loader protocol does, and enters the image's 32-bit or 64-bit
// protected-mode entry directly.
//
// QEMU starts it with -kernel and hands over the image (and optionally an
// initial RAM disk) as multiboot modules; the image module's string, without
// its first word (the file name), is the kernel command line.  Its own
// command line takes "entry=32|64", "pm=ADDRESS" (where the protected-mode
// part goes), "record=0|1" (whether to chain a test setup record),
// "la57=1" (the 64-bit entry is entered with five-level paging on) and
// "initrd_at=ADDRESS" (the initial RAM disk goes there, wherever the work
// area lies, as a loader that does not look at the work area would put it).
#include "image/lib/records/boot_records.h"

extern "C" {
void* memcpy(void* dst, const void* src, unsigned n);
void* memset(void* dst, int value, unsigned n);
void* memmove(void* dst, const void* src, unsigned n);
[[noreturn]] void loader_enter_32(boot::u32 entry, boot::u32 page);
[[noreturn]] void loader_enter_64(boot::u32 entry, boot::u32 page, boot::u32 top_table,
                                  boot::u32 five_level);
void loader_main(boot::u32 magic, boot::u32 info_address);
extern char loader_image_start[];
extern char loader_image_end[];
}

void* memcpy(void* dst, const void* src, unsigned n) { return memmove(dst, src, n); }
void* memset(void* dst, int value, unsigned n) {
  auto* d = static_cast<unsigned char*>(dst);
  while (n--) *d++ = static_cast<unsigned char>(value);
  return dst;
}
void* memmove(void* dst, const void* src, unsigned n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return dst;
}

namespace boot::testloader {
namespace {

// ---------------------------------------------------------------------------
// Multiboot (version 1) records.
constexpr u32 multiboot_loader_magic = 0x2BADB002;
constexpr u32 info_has_memory = 1u << 0;
constexpr u32 info_has_cmdline = 1u << 2;
constexpr u32 info_has_modules = 1u << 3;
constexpr u32 info_has_memory_map = 1u << 6;

struct [[gnu::packed]] multiboot_info {
  u32 flags;
  u32 mem_lower;
  u32 mem_upper;
  u32 boot_device;
  u32 cmdline;
  u32 mods_count;
  u32 mods_addr;
  u32 syms[4];
  u32 mmap_length;
  u32 mmap_addr;
};
struct [[gnu::packed]] multiboot_module {
  u32 mod_start;
  u32 mod_end;
  u32 string;
  u32 reserved;
};
struct [[gnu::packed]] multiboot_mmap_entry {
  u32 size;  // of the rest of the entry
  u64 addr;
  u64 len;
  u32 type;
};

// ---------------------------------------------------------------------------
// Output: COM1 and the debug console; failures end QEMU with 0x13 (exit 39),
// distinct from the test kernel's own verdicts.
constexpr u16 com1 = 0x3f8;
constexpr u32 exit_loader_failed = 0x13;

inline void out8(u16 port, u8 v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
inline void out32(u16 port, u32 v) { asm volatile("outl %0, %1" ::"a"(v), "Nd"(port)); }
inline u8 in8(u16 port) {
  u8 v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void serial_init() {
  out8(com1 + 1, 0x00);
  out8(com1 + 3, 0x80);
  out8(com1 + 0, 0x01);
  out8(com1 + 1, 0x00);
  out8(com1 + 3, 0x03);
  out8(com1 + 2, 0xc7);
  out8(com1 + 4, 0x03);
}
void put_char(char c) {
  for (int spin = 0; spin < 100000 && !(in8(com1 + 5) & 0x20); ++spin) {
  }
  out8(com1, static_cast<u8>(c));
  out8(0xe9, static_cast<u8>(c));
}
void put(const char* s) {
  while (*s) put_char(*s++);
}
void put_hex(u64 v) {
  put("0x");
  char d[16];
  int n = 0;
  do {
    d[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  while (n) put_char(d[--n]);
}

[[noreturn]] void fail(const char* why) {
  put("TESTLOADER: FAIL ");
  put(why);
  put("\n");
  out32(0xf4, exit_loader_failed);
  for (;;) asm volatile("cli; hlt");
}

// ---------------------------------------------------------------------------
// Small text helpers for the two command lines.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool starts_with(const char* s, const char* prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

u64 parse_number(const char* s) {
  u64 v = 0;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    for (s += 2;; ++s) {
      char c = *s;
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) break;
      v = v * 16 + static_cast<u64>(digit);
    }
  } else {
    for (; *s >= '0' && *s <= '9'; ++s) v = v * 10 + static_cast<u64>(*s - '0');
  }
  return v;
}

struct options {
  u32 entry_bits = 32;
  u64 pm_address = 0x1000000;
  bool add_record = true;
  bool five_level = false;
  u64 initrd_at = 0;  // 0: high, above the work area
};

options parse_options(const char* text) {
  options o;
  while (text && *text) {
    while (is_space(*text)) ++text;
    if (starts_with(text, "entry=")) o.entry_bits = static_cast<u32>(parse_number(text + 6));
    else if (starts_with(text, "pm=")) o.pm_address = parse_number(text + 3);
    else if (starts_with(text, "record=")) o.add_record = parse_number(text + 7) != 0;
    else if (starts_with(text, "la57=")) o.five_level = parse_number(text + 5) != 0;
    else if (starts_with(text, "initrd_at=")) o.initrd_at = parse_number(text + 10);
    while (*text && !is_space(*text)) ++text;
  }
  return o;
}

// ---------------------------------------------------------------------------
// Memory: the memory table from the multiboot map, and allocations carved
// from the top of usable RAM below 4 GiB, far from where the image works.
alignas(4096) boot_param_page page;
alignas(4096) u64 fifth_level[512];
alignas(4096) u64 top_table[512];
alignas(4096) u64 third_level[512];
alignas(4096) u64 directories[4][512];

u64 allocation_top = 0;    // next allocation ends here
u64 allocation_floor = 0;  // allocations must stay above this

void build_memory_table(const multiboot_info& info) {
  unsigned count = 0;
  if (info.flags & info_has_memory_map) {
    u32 at = info.mmap_addr;
    const u32 end = info.mmap_addr + info.mmap_length;
    while (at < end && count < memory_table_capacity) {
      const auto* e = reinterpret_cast<const multiboot_mmap_entry*>(at);
      page.memory_table[count++] = {e->addr, e->len, e->type};
      at += e->size + 4;
    }
  } else if (info.flags & info_has_memory) {
    page.memory_table[count++] = {0, u64(info.mem_lower) * 1024, memory_usable};
    page.memory_table[count++] = {0x100000, u64(info.mem_upper) * 1024, memory_usable};
  }
  if (count == 0) fail("no memory information");
  page.memory_table_count = static_cast<u8>(count);
  if (info.flags & info_has_memory) {
    page.e801_memory_kib = info.mem_upper;
    page.display.extended_memory_kib =
        static_cast<u16>(info.mem_upper > 0xfc00 ? 0xfc00 : info.mem_upper);
  }
  // The top of the highest usable range below 4 GiB.
  for (unsigned i = 0; i < count; ++i) {
    const address_range_descriptor& e = page.memory_table[i];
    if (e.type != memory_usable) continue;
    u64 end = e.base + e.length;
    if (end > 0x100000000ull) end = 0x100000000ull;
    if (end > allocation_top && e.base < end) allocation_top = end;
  }
}

u64 allocate_high(u64 size, u64 limit) {
  u64 top = allocation_top < limit ? allocation_top : limit;
  u64 at = (top - size) & ~u64(0xfff);
  if (size > top || at < allocation_floor) fail("not enough memory above the work area");
  allocation_top = at;
  return at;
}

// ---------------------------------------------------------------------------
// The text screen as the firmware left it, from the BIOS data area, so the
// image's console can write its messages on it.
void describe_text_screen() {
  // Launder the fixed address so the compiler does not treat it as null.
  u32 bda_address = 0x400;
  asm("" : "+r"(bda_address));
  const volatile u8* bda = reinterpret_cast<const volatile u8*>(bda_address);
  const u8 mode = bda[0x49] & 0x7f;
  const u16 columns = static_cast<u16>(bda[0x4a] | (bda[0x4b] << 8));
  const u8 rows = static_cast<u8>(bda[0x84] + 1);
  display_block& d = page.display;
  const bool text_mode = mode <= 3 || mode == text_mode_monochrome;
  if (!text_mode || columns == 0 || columns > 255 || rows < 2) return;  // no text console
  d.text_mode_number = mode;
  d.text_columns = static_cast<u8>(columns);
  d.text_rows = rows;
  d.text_page = bda[0x62];
  d.cursor_column = bda[0x50];
  d.cursor_row = bda[0x51];
  d.font_height = static_cast<u16>(bda[0x85] | (bda[0x86] << 8));
  d.display_type = display_vga_text;
}

// ---------------------------------------------------------------------------
// The identity map of the 64-bit entry: only what the image needs before
// its fault handler runs, in 2 MiB pages.
constexpr u64 table_link = 0x3;             // present, writable
constexpr u64 large_page = 0x83;            // present, writable, 2 MiB page
constexpr u64 two_mib = 0x200000;

void map_range(u64 start, u64 end) {
  for (u64 a = start & ~(two_mib - 1); a < end; a += two_mib) {
    if (a >= 0x100000000ull) fail("the 64-bit entry needs memory above 4 GiB");
    const unsigned gib = static_cast<unsigned>(a >> 30);
    directories[gib][(a >> 21) & 511] = a | large_page;
    third_level[gib] = reinterpret_cast<u32>(directories[gib]) | table_link;
  }
  top_table[0] = reinterpret_cast<u32>(third_level) | table_link;
}

bool processor_has_five_level_paging() {
  u32 a = 7, b, c = 0, d;
  asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
  return (c >> 16) & 1;
}

u32 read_u32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (u32(p[3]) << 24); }

}  // namespace
}  // namespace boot::testloader

using namespace boot;
using namespace boot::testloader;

extern "C" void loader_main(u32 magic, u32 info_address) {
  serial_init();
  if (magic != multiboot_loader_magic) fail("not started by a multiboot loader");
  const auto& info = *reinterpret_cast<const multiboot_info*>(info_address);
  const options opt = parse_options((info.flags & info_has_cmdline)
                                        ? reinterpret_cast<const char*>(info.cmdline) : nullptr);
  if (opt.entry_bits != 32 && opt.entry_bits != 64) fail("entry must be 32 or 64");
  if (opt.five_level && opt.entry_bits != 64) fail("la57=1 needs entry=64");
  if (opt.five_level && !processor_has_five_level_paging()) fail("processor without five-level paging");
  if (!(info.flags & info_has_modules) || info.mods_count < 1) fail("no image module");
  const auto* modules = reinterpret_cast<const multiboot_module*>(info.mods_addr);
  const u8* image = reinterpret_cast<const u8*>(modules[0].mod_start);
  const u32 image_bytes = modules[0].mod_end - modules[0].mod_start;

  // ---- The image's header.
  if (image_bytes < 0x1000) fail("image too small");
  loader_header hdr;
  memcpy(&hdr, image + loader_header_file_offset, sizeof hdr);
  if (hdr.header_magic[0] != 'H' || hdr.header_magic[1] != 'd' || hdr.header_magic[2] != 'r' ||
      hdr.header_magic[3] != 'S')
    fail("no HdrS signature in the image");
  if (hdr.protocol_version < 0x020c) fail("loader protocol version too old");
  const u32 setup_sectors = hdr.setup_sector_count ? hdr.setup_sector_count : 4;
  const u32 pm_offset = (setup_sectors + 1) * 512;
  const u32 pm_bytes = hdr.protected_size_paras * 16;
  if (pm_offset + pm_bytes > image_bytes) fail("image shorter than its header says");
  // The part's memory image: the PE header's SizeOfImage counts it from the
  // file's start; without one, leave room for its zero-initialised data.
  u64 pm_memory = pm_bytes + 0x200000;
  if (image[0] == 'M' && image[1] == 'Z') {
    const u32 pe = read_u32(image + 0x3c);
    if (pe + 0x54 < image_bytes && read_u32(image + pe) == 0x00004550) {
      const u32 size_of_image = read_u32(image + pe + 0x50);
      if (size_of_image > pm_offset + pm_bytes) pm_memory = size_of_image - pm_offset;
    }
  }

  const u64 pm = opt.pm_address;
  const u64 alignment = hdr.load_alignment ? hdr.load_alignment : two_mib;
  u64 output = (pm + alignment - 1) & ~(alignment - 1);
  if (output < kernel_link_base) output = kernel_link_base;
  const u64 work_end = output + hdr.work_area_size;
  const u64 loader_start = reinterpret_cast<u32>(loader_image_start);
  const u64 loader_end = reinterpret_cast<u32>(loader_image_end);
  if (pm < loader_end && loader_start < pm + pm_memory) fail("protected-mode part would overwrite the loader");
  if (output < loader_end && loader_start < work_end) fail("work area would overwrite the loader");

  // ---- The page: the header copy with the loader's fields.
  memset(&page, 0, sizeof page);
  page.header = hdr;
  page.header.loader_id = 0xff;
  page.header.header_flags &= static_cast<u8>(~placement_randomised);
  page.header.pm_entry_address = static_cast<u32>(pm);
  build_memory_table(info);
  describe_text_screen();
  allocation_floor = work_end > pm + pm_memory ? work_end : pm + pm_memory;

  // ---- Command line: the module string after its first word.
  const char* text = modules[0].string ? reinterpret_cast<const char*>(modules[0].string) : "";
  while (is_space(*text)) ++text;
  while (*text && !is_space(*text)) ++text;
  while (is_space(*text)) ++text;
  u32 length = 0;
  while (text[length]) ++length;
  if (hdr.cmdline_max_bytes && length > hdr.cmdline_max_bytes) fail("command line too long");
  const u64 cmdline = allocate_high(length + 1, 0x100000000ull);
  memmove(reinterpret_cast<void*>(static_cast<u32>(cmdline)), text, length + 1);
  page.header.cmdline_addr_low = static_cast<u32>(cmdline);
  page.cmdline_addr_high = 0;

  // ---- Initial RAM disk, moved high like a boot loader does.
  if (info.mods_count >= 2) {
    const u32 size = modules[1].mod_end - modules[1].mod_start;
    const u64 limit = u64(hdr.initrd_address_limit) + 1;
    u64 at = opt.initrd_at;
    if (at == 0) {
      at = allocate_high(size, limit);
    } else if ((at < loader_end && loader_start < at + size) || (at < pm + pm_memory && pm < at + size) ||
               at + size > limit) {
      fail("initrd_at would overwrite the loader or the protected-mode part, or lies above the limit");
    }
    memmove(reinterpret_cast<void*>(static_cast<u32>(at)),
            reinterpret_cast<const void*>(modules[1].mod_start), size);
    page.header.initrd_address_low = static_cast<u32>(at);
    page.header.initrd_size_low = size;
  }

  // ---- One setup record of a type the image passes on untouched.
  if (opt.add_record) {
    static const char body[] = "test loader record";
    const u32 body_length = sizeof body - 1;
    const u64 at = allocate_high(sizeof(setup_record) + body_length, 0x100000000ull);
    auto* r = reinterpret_cast<setup_record*>(static_cast<u32>(at));
    r->next_record = 0;
    r->record_type = 0x7e57;
    r->body_length = body_length;
    memcpy(r->body, body, body_length);
    page.header.setup_record_head = at;
  }

  // ---- The protected-mode part, last: the module may lie under its place.
  memmove(reinterpret_cast<void*>(static_cast<u32>(pm)), image + pm_offset, pm_bytes);

  put("TESTLOADER: entry=");
  put(opt.entry_bits == 64 ? "64" : "32");
  put(" pm=");
  put_hex(pm);
  put(" output=");
  put_hex(output);
  put(" work_area_size=");
  put_hex(hdr.work_area_size);
  put(" page=");
  put_hex(reinterpret_cast<u32>(&page));
  put(" cmdline=");
  put_hex(cmdline);
  put(" initrd=");
  put_hex(page.header.initrd_address_low);
  if (opt.five_level) put(" paging=5-level");
  put("\n");

  const u32 page_address = reinterpret_cast<u32>(&page);
  if (opt.entry_bits == 32) loader_enter_32(static_cast<u32>(pm), page_address);

  // The 64-bit entry needs the image where it runs, the page and the whole
  // work area; everything else is left for the image to map when it
  // touches it.  The page's 2 MiB also hold this loader's code and stack.
  map_range(pm, pm + pm_memory);
  map_range(page_address, page_address + sizeof page);
  map_range(output, work_end);
  u32 top = reinterpret_cast<u32>(top_table);
  if (opt.five_level) {
    fifth_level[0] = top | table_link;
    top = reinterpret_cast<u32>(fifth_level);
  }
  loader_enter_64(static_cast<u32>(pm) + 0x200, page_address, top, opt.five_level ? 1 : 0);
}
