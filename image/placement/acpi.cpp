#include "image/placement/acpi.h"

#include "image/lib/cmdline.h"
#include "image/lib/console.h"
#include "image/lib/ground_state.h"
#include "image/lib/number.h"
#include "image/lib/records/boot_records.h"
#include "image/lib/string.h"
#include "image/placement/efi_tables.h"
#include "image/placement/machine.h"
#include "image/placement/placement_state.h"

namespace boot {

namespace {

constexpr char rsdp_signature[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
constexpr u32 rsdp_checksum_bytes = 20;
constexpr u32 rsdp_extended_checksum_bytes = 36;
constexpr u32 rsdp_revision = 15;
constexpr u32 rsdp_rsdt_address = 16;
constexpr u32 rsdp_xsdt_address = 24;

constexpr u32 table_header_bytes = 36;
constexpr u32 table_length = 4;
constexpr u32 srat_first_subtable = 48;
constexpr u8 srat_memory_affinity = 1;
constexpr u32 memory_affinity_base = 8;
constexpr u32 memory_affinity_length = 16;
constexpr u32 memory_affinity_flags = 28;
constexpr u32 memory_affinity_fields_end = 32;
constexpr u32 memory_hot_pluggable = 1u << 1;

// ACPI 2.0 and ACPI 1.0 configuration tables.
constexpr efi_guid_t acpi20_table_guid = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr efi_guid_t acpi10_table_guid = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3c, 0xc1, 0x4d}};

u8 byte_sum(u64 address, u32 length) {
  const u8* p = physical_bytes(address);
  u8 sum = 0;
  for (u32 i = 0; i < length; ++i) sum = static_cast<u8>(sum + p[i]);
  return sum;
}

u64 firmware_root_pointer(const boot_param_page* page) {
  if (efi_system_table_address(page) == 0) halt_with_message(msg_efi_no_system_table);
  u64 tables = 0;
  u32 count = 0;
  if (efi_config_table_location(page, &tables, &count) != 0 || tables == 0) halt_with_message(msg_efi_no_config_table);
  u64 found = efi_lookup_table_by_guid(page, tables, count, acpi20_table_guid);
  if (found == 0) found = efi_lookup_table_by_guid(page, tables, count, acpi10_table_guid);
  return found;
}

// The value of "acpi=" when it is exactly word.
bool acpi_option_is(const char* word, int length) {
  char value[10];
  int n = cmdline_lookup("acpi", value, sizeof value);
  return n == length && strncmp(value, word, static_cast<u64>(length)) == 0;
}

bool table_signature_is(u64 table, const char* signature) {
  return memcmp(physical_bytes(table), signature, 4) == 0;
}

// The end of what the image can read: below the processor's physical address
// width (CPUID 0x80000008, 36 bits when the processor does not say), where
// the identity map can reach, and below 2^47, where 4-level paging's
// canonical lower half ends.  A non-canonical address raises a
// general-protection fault that the boot interrupt table does not catch, and
// one beyond the width a page fault the handler cannot mend.
u64 readable_limit() {
  constexpr u32 address_sizes_leaf = 0x80000008;
  u32 width = 36;
  if (cpu_cpuid(0x80000000, 0).eax >= address_sizes_leaf) width = cpu_cpuid(address_sizes_leaf, 0).eax & 0xFF;
  if (width > 47) width = 47;
  return 1ull << width;
}

// Whether [address, address + length) lies below limit.
bool below(u64 limit, u64 address, u64 length) { return address < limit && length <= limit - address; }

}  // namespace

bool acpi_root_pointer_valid(u64 address) {
  if (memcmp(physical_bytes(address), rsdp_signature, sizeof rsdp_signature) != 0) return false;
  if (byte_sum(address, rsdp_checksum_bytes) != 0) return false;
  if (physical_read8(address + rsdp_revision) > 1 && byte_sum(address, rsdp_extended_checksum_bytes) != 0)
    return false;
  return true;
}

u64 acpi_scan_for_root_pointer(u64 start, u64 end) {
  for (u64 at = start; at < end; at += 16)
    if (acpi_root_pointer_valid(at)) return at;
  return 0;
}

u64 find_acpi_root_pointer() {
  const boot_param_page* page = ground_state.current_boot_param_page;
  if (page == nullptr) return 0;
  if (page->acpi_root_pointer_address != 0) return page->acpi_root_pointer_address;

  if (efi_firmware_kind(page) != firmware_kind_none) {
    u64 found = firmware_root_pointer(page);
    if (found != 0) return found;
  }

  u64 ebda = u64(physical_read16(bios_ebda_segment_word));
  if (ebda > 0x40) {
    u64 found = acpi_scan_for_root_pointer(ebda << 4, (ebda << 4) + ebda_scan_bytes);
    if (found != 0) return found;
  }
  return acpi_scan_for_root_pointer(bios_rom_area_start, bios_rom_area_end);
}

int acpi_count_immovable_ranges() {
  if (acpi_option_is("off", 3)) return 0;

  u64 rsdp = 0;
  char value[19];
  if (cmdline_lookup("acpi_rsdp", value, sizeof value) > 0) {
    u64 parsed = 0;
    if (parse_u64_strict(value, 16, &parsed) == 0) rsdp = parsed;
  }
  // Every address followed below must lie, with what is read there, where
  // the image can read; a table's header comes first.
  const u64 limit = readable_limit();
  if (rsdp != 0) {
    // A value from the command line may point anywhere: it is followed only
    // to a root pointer with its signature and checksums, else placement
    // goes on without the SRAT.
    if (!below(limit, rsdp, rsdp_extended_checksum_bytes) || !acpi_root_pointer_valid(rsdp)) return 0;
  } else {
    const boot_param_page* page = ground_state.current_boot_param_page;
    rsdp = page != nullptr ? page->acpi_root_pointer_address : 0;
    if (rsdp == 0 || !below(limit, rsdp, rsdp_extended_checksum_bytes)) return 0;
  }

  u64 root;
  u32 entry_size;
  const u64 xsdt = physical_read64(rsdp + rsdp_xsdt_address);
  if (!acpi_option_is("rsdt", 4) && xsdt != 0 && physical_read8(rsdp + rsdp_revision) > 1) {
    root = xsdt;
    entry_size = 8;
    if (!below(limit, root, table_header_bytes)) return 0;
    if (physical_read32(root + table_length) < table_header_bytes + 8) return 0;
  } else {
    root = physical_read32(rsdp + rsdp_rsdt_address);
    entry_size = 4;
    if (root == 0) return 0;
    if (physical_read32(root + table_length) < table_header_bytes + 4) return 0;
  }
  if (!below(limit, root, physical_read32(root + table_length))) return 0;

  const u32 entries = (physical_read32(root + table_length) - table_header_bytes) / entry_size;
  u64 srat = 0;
  for (u32 i = 0; i < entries && srat == 0; ++i) {
    u64 at = root + table_header_bytes + u64(i) * entry_size;
    u64 table = entry_size == 8 ? physical_read64(at) : physical_read32(at);
    if (table != 0 && below(limit, table, table_header_bytes) && table_signature_is(table, "SRAT")) srat = table;
  }
  if (srat == 0) return 0;
  // The walk reads a memory-affinity entry's fields even when the table
  // ends inside it.
  if (!below(limit, srat, u64(physical_read32(srat + table_length)) + memory_affinity_fields_end)) return 0;

  const u64 end = srat + physical_read32(srat + table_length);
  int n = 0;
  for (u64 p = srat + srat_first_subtable; p + 2 < end;) {
    const u8 length = physical_read8(p + 1);
    if (length == 0) return 0;
    // A memory-affinity entry too short to hold its fields describes
    // nothing that can be trusted; it is passed over.
    if (physical_read8(p) == srat_memory_affinity && length >= memory_affinity_fields_end) {
      const u64 size = physical_read64(p + memory_affinity_length);
      if (!(physical_read32(p + memory_affinity_flags) & memory_hot_pluggable) && size != 0) {
        placement_state.immovable_ranges[n].start = physical_read64(p + memory_affinity_base);
        placement_state.immovable_ranges[n].size = size;
        ++n;
      }
      if (n == static_cast<int>(immovable_range_capacity)) return 0;
    }
    p += length;
  }
  return n;
}

}  // namespace boot
