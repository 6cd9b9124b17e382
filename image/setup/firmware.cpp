// What only the BIOS can tell: the memory map and sizes, the keyboard state,
// SpeedStep data and the hard disks.
#include "image/setup/setup.h"

namespace boot {

namespace {

constexpr u32 smap_signature = 0x534D4150;  // "SMAP"
constexpr u32 gsic_signature = 0x47534943;  // "GSIC"
constexpr u16 e801_below_16m_limit = 0x3C00;  // KiB between 1 MiB and 16 MiB
constexpr u8 first_hard_disk = 0x80;
constexpr u32 hard_disk_numbers = 16;
constexpr u16 edd_parameters_size = 74;
constexpr u16 mbr_signature_offset = 0x1B8;
constexpr u16 boot_sector_mark_offset = 0x1FE;

address_range_descriptor e820_scratch_entry;

// The decompressor's message for the same refusal, with the setup
// program's 32-bit conversions.
const char msg_initrd_in_work_area[] = "Initial RAM disk 0x%x-0x%x overlaps the work area 0x%x-0x%x\n";

bool carry(const rm_register_block& r) { return (r.eflags & eflags_carry) != 0; }

}  // namespace

void firmware_notice() {
  rm_bios(0x15, 0xEC00, 2, 0, 0, nullptr);  // the operating system will run in long mode
}

void memory_size_probe() {
  boot_param_page& page = rm_boot_page;
  rm_register_block in, out;

  // E820: one range per call, the continuation value carried along.
  u32 count = 0;
  rm_regs_reset(&in);
  in.eax = 0xE820;
  in.ecx = sizeof(address_range_descriptor);
  in.edx = smap_signature;
  in.edi = rm_offset_of(&e820_scratch_entry);
  in.ebx = 0;
  for (;;) {
    rm_bios_call(0x15, &in, &out);
    in.ebx = out.ebx;
    if (carry(out)) break;
    if (out.eax != smap_signature) {
      // A BIOS that stops answering with the signature cannot be trusted
      // for any of the ranges it gave.
      count = 0;
      break;
    }
    memcpy(&page.memory_table[count], &e820_scratch_entry, sizeof(address_range_descriptor));
    ++count;
    if (out.ebx == 0 || count == memory_table_capacity) break;
  }
  page.memory_table_count = static_cast<u8>(count);

  // E801: KiB between 1 MiB and 16 MiB and 64 KiB blocks above.
  rm_bios(0x15, 0xE801, 0, 0, 0, &out);
  if (!carry(out)) {
    u16 ax = reg_word(out.eax), bx = reg_word(out.ebx);
    if (reg_word(out.ecx) != 0 || reg_word(out.edx) != 0) {
      ax = reg_word(out.ecx);
      bx = reg_word(out.edx);
    }
    if (ax == e801_below_16m_limit) page.e801_memory_kib = u32(e801_below_16m_limit) + u32(bx) * 64;
    else if (ax < e801_below_16m_limit) page.e801_memory_kib = ax;
  }

  // 88h: KiB above 1 MiB, stored whatever the carry says.
  rm_bios(0x15, 0x8800, 0, 0, 0, &out);
  page.display.extended_memory_kib = reg_word(out.eax);
}

// The protected-mode head unpacks the kernel at its output address and moves
// itself to the end of the work area above it, building its page tables
// there before it can print anything: a work area that runs past the end of
// RAM resets the machine with no word.  An initial RAM disk inside the work
// area stops the decompressor with a message on the text screen, which
// nobody sees once a graphics mode is set or on a machine with only a
// serial console.  Here the memory map and the disk's place are at hand and
// both the screen and the serial console work, so the boot stops with a
// message instead.  The output address follows the head's own rule.
void work_area_check() {
  const boot_param_page& page = rm_boot_page;
  const loader_header& h = page.header;
  const u32 alignment = h.load_alignment;
  u32 output = (h.pm_entry_address + alignment - 1) & (0u - alignment);
  if (output < kernel_link_base) output = kernel_link_base;
  // The head works in 32 bits: so does this check.
  const u32 size = h.work_area_size;
  const u32 end = output + size;
  // Usable ranges may be reported in pieces: follow them while they touch.
  u32 reach = output;
  const u32 count = page.memory_table_count;
  for (u32 i = 0; i < count;) {
    const address_range_descriptor& r = page.memory_table[i++];
    if (r.type != memory_usable || (r.base >> 32) != 0) continue;
    const u64 top = r.base + r.length;
    const u32 top32 = (top >> 32) != 0 ? ~0u : static_cast<u32>(top);
    if (static_cast<u32>(r.base) <= reach && top32 > reach) {
      reach = top32;
      i = 0;
    }
  }
  bool short_of_ram = reach < end;
  if (count == 0) {
    // A BIOS whose E820 failed still told the size of the RAM from 1 MiB
    // up, through E801 or else AH=88h.  Without either nothing is known,
    // and nothing is refused.
    const u32 kib = page.e801_memory_kib != 0 ? page.e801_memory_kib : page.display.extended_memory_kib;
    short_of_ram = kib != 0 && kib < (end - real_mode_limit + 0x3FF) >> 10;
  }
  if (short_of_ram) {
    printf(msg_memory_short, ((end - 1) >> 20) + 1);
    rm_halt_forever();
  }
  // The disk shares a byte with the work area when it starts inside it, or
  // starts below it and reaches it; neither range wraps at 4 GiB, as in the
  // head's own test.
  const u32 disk = h.initrd_address_low, disk_size = h.initrd_size_low;
  if (disk_size != 0 && (disk >= output ? disk - output < size : output - disk < disk_size)) {
    printf(msg_initrd_in_work_area, disk, disk + disk_size - 1, output, end - 1);
    rm_halt_forever();
  }
}

void keyboard_setup() {
  rm_register_block out;
  rm_bios(0x16, 0x0200, 0, 0, 0, &out);
  rm_boot_page.keyboard_shift_flags = reg_low(out.eax);
  rm_bios(0x16, 0x0305, 0, 0, 0, nullptr);  // shortest delay, fastest repeat
}

void speedstep_query() {
  if (rm_cpu_record.level <= 5) return;
  rm_register_block out;
  rm_bios(0x15, 0xE980, 0, 0, gsic_signature, &out);
  speedstep_info& s = rm_boot_page.speedstep;
  s.speedstep_eax = out.eax;
  s.speedstep_ebx = out.ebx;
  s.speedstep_ecx = out.ecx;
  s.speedstep_edx = out.edx;
}

namespace {

const char msg_probing_edd[] = "Probing EDD (edd=off to disable)... ";
const char msg_ok[] = "ok\n";

// Fills *record for one drive; false when the drive has no extensions.
bool probe_drive(u8 drive, edd_drive_record* record) {
  rm_register_block in, out;
  rm_bios(0x13, 0x4100, 0x55AA, 0, drive, &out);
  if (carry(out) || reg_word(out.ebx) != 0xAA55) return false;
  record->drive_number = drive;
  record->extension_version = reg_high(out.eax);
  record->api_subset_bitmap = reg_word(out.ecx);

  const u16 size = edd_parameters_size;
  memcpy(record->drive_parameters, &size, 2);
  rm_regs_reset(&in);
  in.eax = 0x4800;
  in.edx = drive;
  in.esi = rm_offset_of(record->drive_parameters);
  rm_bios_call(0x13, &in, nullptr);

  rm_regs_reset(&in);
  in.eax = 0x0800;
  in.edx = drive;
  in.es = 0;  // ES:DI = 0000:0000
  rm_bios_call(0x13, &in, &out);
  if (!carry(out)) {
    const u8 cl = reg_low(out.ecx), ch = reg_high(out.ecx);
    record->chs_max_cylinder = static_cast<u16>(((cl & 0xC0) << 2) + ch);
    record->chs_max_head = reg_high(out.edx);
    record->chs_sectors = cl & 0x3F;
  }
  return true;
}

void read_signature(u8 drive, u32 index, const edd_drive_record& record) {
  boot_param_page& page = rm_boot_page;
  if (!(page.header.header_flags & heap_usable)) return;
  u16 sector_size;
  memcpy(&sector_size, record.drive_parameters + 0x18, 2);
  if (sector_size == 0) sector_size = 512;
  // The buffer starts at the first sector-aligned linear address at or
  // after setup end and must end within the heap the loader offered.
  const u32 base = u32(rm_setup_segment()) * 16;
  const u32 linear = (base + rm_setup_end + sector_size - 1) / sector_size * sector_size;
  const u32 buffer = linear - base;
  if (buffer + sector_size > page.header.heap_limit_offset) return;
  u8* sector = static_cast<u8*>(rm_segment_pointer(buffer));
  memset(sector, 0, sector_size);
  rm_register_block out;
  rm_bios(0x13, 0x0201, buffer, 1, drive, &out);  // cylinder 0, head 0, sector 1
  if (carry(out)) return;
  memcpy(&page.disk_signatures[index], sector + mbr_signature_offset, 4);
  u16 mark;
  memcpy(&mark, sector + boot_sector_mark_offset, 2);
  if (mark == 0xAA55) page.disk_signature_count = static_cast<u8>(index + 1);
}

}  // namespace

void disk_extension_probe() {
  boot_param_page& page = rm_boot_page;
  bool read_signatures = true;
  bool quiet = true;
  if (page.header.cmdline_addr_low < real_mode_limit) {
    char value[8];
    value[0] = 0;
    if (rm_option_value(page.header.cmdline_addr_low, "edd", value, sizeof value) >= 0) {
      if (!strcmp(value, "skipmbr") || !strcmp(value, "skip")) read_signatures = false;
      else if (!strcmp(value, "off")) return;
    }
    quiet = rm_cmdline_flag("quiet") != 0;
  }
  if (!quiet) printf(msg_probing_edd);
  for (u32 i = 0; i < hard_disk_numbers; ++i) {
    const u8 drive = static_cast<u8>(first_hard_disk + i);
    edd_drive_record record;
    memset(&record, 0, sizeof record);
    if (probe_drive(drive, &record) && page.edd_record_count < edd_record_capacity) {
      memcpy(&page.edd_records[page.edd_record_count], &record, sizeof record);
      ++page.edd_record_count;
    }
    if (read_signatures) read_signature(drive, i, record);
  }
  if (!quiet) printf(msg_ok);
}

}  // namespace boot
