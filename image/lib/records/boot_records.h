// The records that loaders, the image and the kernel proper share: the
// boot-parameter page with its sub-blocks, the loader header, the chained
// setup records and the image information record for loaders.
//
// Every offset is fixed by the loader protocol and checked below.  The
// header is used by the freestanding image, the host tools and tests, and
// the 32-bit test loader, so it uses nothing but the types of
// image/lib/types.h.
#pragma once

#include "image/lib/layout.h"
#include "image/lib/types.h"

#define BOOT_RECORD_OFFSET(type, field) __builtin_offsetof(type, field)

namespace boot {

// ---------------------------------------------------------------------------
// Text screen and framebuffer description at page offset 0x000.
struct [[gnu::packed]] display_block {
  u8 cursor_column;         // 0x00
  u8 cursor_row;            // 0x01
  u16 extended_memory_kib;  // 0x02
  u16 text_page;            // 0x04
  u8 text_mode_number;      // 0x06
  u8 text_columns;          // 0x07
  u8 cursor_flags;          // 0x08
  u8 unused_09;             // 0x09
  u16 ega_info;             // 0x0a
  u8 unused_0c[2];          // 0x0c
  u8 text_rows;             // 0x0e
  u8 display_type;          // 0x0f
  u16 font_height;          // 0x10
  u16 fb_width;             // 0x12
  u16 fb_height;            // 0x14
  u16 fb_depth;             // 0x16
  u32 fb_base_low;          // 0x18
  u32 fb_size;              // 0x1c
  u8 unused_20[4];          // 0x20
  u16 fb_line_bytes;        // 0x24
  u8 red_mask_size;         // 0x26
  u8 red_field_position;    // 0x27
  u8 green_mask_size;       // 0x28
  u8 green_field_position;  // 0x29
  u8 blue_mask_size;        // 0x2a
  u8 blue_field_position;   // 0x2b
  u8 rsvd_mask_size;        // 0x2c
  u8 rsvd_field_position;   // 0x2d
  u16 vbe_pm_segment;       // 0x2e
  u16 vbe_pm_offset;        // 0x30
  u16 fb_pages;             // 0x32
  u16 vbe_mode_attributes;  // 0x34
  u32 display_capabilities; // 0x36
  u32 fb_base_high;         // 0x3a
  u8 unused_3e[2];          // 0x3e
};
static_assert(sizeof(display_block) == 0x40);
static_assert(BOOT_RECORD_OFFSET(display_block, cursor_column) == 0x00);
static_assert(BOOT_RECORD_OFFSET(display_block, cursor_row) == 0x01);
static_assert(BOOT_RECORD_OFFSET(display_block, extended_memory_kib) == 0x02);
static_assert(BOOT_RECORD_OFFSET(display_block, text_page) == 0x04);
static_assert(BOOT_RECORD_OFFSET(display_block, text_mode_number) == 0x06);
static_assert(BOOT_RECORD_OFFSET(display_block, text_columns) == 0x07);
static_assert(BOOT_RECORD_OFFSET(display_block, cursor_flags) == 0x08);
static_assert(BOOT_RECORD_OFFSET(display_block, ega_info) == 0x0a);
static_assert(BOOT_RECORD_OFFSET(display_block, text_rows) == 0x0e);
static_assert(BOOT_RECORD_OFFSET(display_block, display_type) == 0x0f);
static_assert(BOOT_RECORD_OFFSET(display_block, font_height) == 0x10);
static_assert(BOOT_RECORD_OFFSET(display_block, fb_width) == 0x12);
static_assert(BOOT_RECORD_OFFSET(display_block, fb_height) == 0x14);
static_assert(BOOT_RECORD_OFFSET(display_block, fb_depth) == 0x16);
static_assert(BOOT_RECORD_OFFSET(display_block, fb_base_low) == 0x18);
static_assert(BOOT_RECORD_OFFSET(display_block, fb_size) == 0x1c);
static_assert(BOOT_RECORD_OFFSET(display_block, fb_line_bytes) == 0x24);
static_assert(BOOT_RECORD_OFFSET(display_block, red_mask_size) == 0x26);
static_assert(BOOT_RECORD_OFFSET(display_block, red_field_position) == 0x27);
static_assert(BOOT_RECORD_OFFSET(display_block, green_mask_size) == 0x28);
static_assert(BOOT_RECORD_OFFSET(display_block, green_field_position) == 0x29);
static_assert(BOOT_RECORD_OFFSET(display_block, blue_mask_size) == 0x2a);
static_assert(BOOT_RECORD_OFFSET(display_block, blue_field_position) == 0x2b);
static_assert(BOOT_RECORD_OFFSET(display_block, rsvd_mask_size) == 0x2c);
static_assert(BOOT_RECORD_OFFSET(display_block, rsvd_field_position) == 0x2d);
static_assert(BOOT_RECORD_OFFSET(display_block, vbe_pm_segment) == 0x2e);
static_assert(BOOT_RECORD_OFFSET(display_block, vbe_pm_offset) == 0x30);
static_assert(BOOT_RECORD_OFFSET(display_block, fb_pages) == 0x32);
static_assert(BOOT_RECORD_OFFSET(display_block, vbe_mode_attributes) == 0x34);
static_assert(BOOT_RECORD_OFFSET(display_block, display_capabilities) == 0x36);
static_assert(BOOT_RECORD_OFFSET(display_block, fb_base_high) == 0x3a);

// display_type values.
inline constexpr u8 display_other_text = 0x00;
inline constexpr u8 display_vga_text = 0x01;
inline constexpr u8 display_vesa_lfb = 0x23;
inline constexpr u8 display_efi_fb = 0x70;
// text_mode_number of a monochrome text screen.
inline constexpr u8 text_mode_monochrome = 7;
// display_capabilities bits.
inline constexpr u32 display_cap_efi_graphics = 1u << 0;
inline constexpr u32 display_cap_fb_base_high = 1u << 1;

// ---------------------------------------------------------------------------
// The four registers of the BIOS SpeedStep query at page offset 0x060.
struct [[gnu::packed]] speedstep_info {
  u32 speedstep_eax;
  u32 speedstep_ebx;
  u32 speedstep_ecx;
  u32 speedstep_edx;
};
static_assert(sizeof(speedstep_info) == 16);

// ---------------------------------------------------------------------------
// EFI firmware description at page offset 0x1c0.
struct [[gnu::packed]] firmware_info_block {
  char fw_signature[4];       // 0x00 "EL64" or "EL32"
  u32 fw_system_table_low;    // 0x04
  u32 fw_descriptor_size;     // 0x08
  u32 fw_descriptor_version;  // 0x0c
  u32 fw_memory_map_low;      // 0x10
  u32 fw_memory_map_bytes;    // 0x14
  u32 fw_system_table_high;   // 0x18
  u32 fw_memory_map_high;     // 0x1c
};
static_assert(sizeof(firmware_info_block) == 32);
static_assert(BOOT_RECORD_OFFSET(firmware_info_block, fw_signature) == 0x00);
static_assert(BOOT_RECORD_OFFSET(firmware_info_block, fw_system_table_low) == 0x04);
static_assert(BOOT_RECORD_OFFSET(firmware_info_block, fw_descriptor_size) == 0x08);
static_assert(BOOT_RECORD_OFFSET(firmware_info_block, fw_descriptor_version) == 0x0c);
static_assert(BOOT_RECORD_OFFSET(firmware_info_block, fw_memory_map_low) == 0x10);
static_assert(BOOT_RECORD_OFFSET(firmware_info_block, fw_memory_map_bytes) == 0x14);
static_assert(BOOT_RECORD_OFFSET(firmware_info_block, fw_system_table_high) == 0x18);
static_assert(BOOT_RECORD_OFFSET(firmware_info_block, fw_memory_map_high) == 0x1c);

// ---------------------------------------------------------------------------
// The loader-visible header: file offsets 0x1f1-0x26b of the image, and the
// same offsets inside boot_param_page.  Offsets below are from the start of
// the header (file/page offset minus 0x1f1); the asserts give both.
inline constexpr u32 loader_header_file_offset = 0x1f1;

struct [[gnu::packed]] loader_header {
  u8 setup_sector_count;          // 0x1f1
  u16 root_mount_flags;           // 0x1f2
  u32 protected_size_paras;       // 0x1f4
  u16 obsolete_ram_word;          // 0x1f8
  u16 requested_video_mode;       // 0x1fa
  u16 root_device_number;         // 0x1fc
  u16 boot_sector_signature;      // 0x1fe
  u8 entry_jump[2];               // 0x200
  char header_magic[4];           // 0x202 "HdrS"
  u16 protocol_version;           // 0x206
  u32 real_mode_hook;             // 0x208
  u16 obsolete_load_segment;      // 0x20c
  u16 release_string_offset;      // 0x20e
  u8 loader_id;                   // 0x210
  u8 header_flags;                // 0x211
  u16 setup_relocation_size;      // 0x212
  u32 pm_entry_address;           // 0x214
  u32 initrd_address_low;         // 0x218
  u32 initrd_size_low;            // 0x21c
  u32 obsolete_helper_pointer;    // 0x220
  u16 heap_limit_offset;          // 0x224
  u8 loader_version_ext;          // 0x226
  u8 loader_id_ext;               // 0x227
  u32 cmdline_addr_low;           // 0x228
  u32 initrd_address_limit;       // 0x22c
  u32 load_alignment;             // 0x230
  u8 is_relocatable;              // 0x234
  u8 min_alignment_shift;         // 0x235
  u16 capability_flags;           // 0x236
  u32 cmdline_max_bytes;          // 0x238
  u32 platform_kind;              // 0x23c
  u64 platform_kind_data;         // 0x240
  u32 compressed_offset;          // 0x248
  u32 compressed_length;          // 0x24c
  u64 setup_record_head;          // 0x250
  u64 preferred_load_address;     // 0x258
  u32 work_area_size;             // 0x260
  u32 firmware_handover_offset;   // 0x264
  u32 info_record_offset;         // 0x268
};
static_assert(sizeof(loader_header) == 123);
#define BOOT_LOADER_HEADER_AT(field, file_offset) \
  static_assert(BOOT_RECORD_OFFSET(loader_header, field) + loader_header_file_offset == (file_offset))
BOOT_LOADER_HEADER_AT(setup_sector_count, 0x1f1);
BOOT_LOADER_HEADER_AT(root_mount_flags, 0x1f2);
BOOT_LOADER_HEADER_AT(protected_size_paras, 0x1f4);
BOOT_LOADER_HEADER_AT(obsolete_ram_word, 0x1f8);
BOOT_LOADER_HEADER_AT(requested_video_mode, 0x1fa);
BOOT_LOADER_HEADER_AT(root_device_number, 0x1fc);
BOOT_LOADER_HEADER_AT(boot_sector_signature, 0x1fe);
BOOT_LOADER_HEADER_AT(entry_jump, 0x200);
BOOT_LOADER_HEADER_AT(header_magic, 0x202);
BOOT_LOADER_HEADER_AT(protocol_version, 0x206);
BOOT_LOADER_HEADER_AT(real_mode_hook, 0x208);
BOOT_LOADER_HEADER_AT(obsolete_load_segment, 0x20c);
BOOT_LOADER_HEADER_AT(release_string_offset, 0x20e);
BOOT_LOADER_HEADER_AT(loader_id, 0x210);
BOOT_LOADER_HEADER_AT(header_flags, 0x211);
BOOT_LOADER_HEADER_AT(setup_relocation_size, 0x212);
BOOT_LOADER_HEADER_AT(pm_entry_address, 0x214);
BOOT_LOADER_HEADER_AT(initrd_address_low, 0x218);
BOOT_LOADER_HEADER_AT(initrd_size_low, 0x21c);
BOOT_LOADER_HEADER_AT(obsolete_helper_pointer, 0x220);
BOOT_LOADER_HEADER_AT(heap_limit_offset, 0x224);
BOOT_LOADER_HEADER_AT(loader_version_ext, 0x226);
BOOT_LOADER_HEADER_AT(loader_id_ext, 0x227);
BOOT_LOADER_HEADER_AT(cmdline_addr_low, 0x228);
BOOT_LOADER_HEADER_AT(initrd_address_limit, 0x22c);
BOOT_LOADER_HEADER_AT(load_alignment, 0x230);
BOOT_LOADER_HEADER_AT(is_relocatable, 0x234);
BOOT_LOADER_HEADER_AT(min_alignment_shift, 0x235);
BOOT_LOADER_HEADER_AT(capability_flags, 0x236);
BOOT_LOADER_HEADER_AT(cmdline_max_bytes, 0x238);
BOOT_LOADER_HEADER_AT(platform_kind, 0x23c);
BOOT_LOADER_HEADER_AT(platform_kind_data, 0x240);
BOOT_LOADER_HEADER_AT(compressed_offset, 0x248);
BOOT_LOADER_HEADER_AT(compressed_length, 0x24c);
BOOT_LOADER_HEADER_AT(setup_record_head, 0x250);
BOOT_LOADER_HEADER_AT(preferred_load_address, 0x258);
BOOT_LOADER_HEADER_AT(work_area_size, 0x260);
BOOT_LOADER_HEADER_AT(firmware_handover_offset, 0x264);
BOOT_LOADER_HEADER_AT(info_record_offset, 0x268);
#undef BOOT_LOADER_HEADER_AT

// Values the image file carries in the header.
inline constexpr char loader_header_magic[4] = {'H', 'd', 'r', 'S'};
inline constexpr u16 loader_protocol_version = 0x020f;
inline constexpr u16 boot_sector_signature_value = 0xAA55;
// The highest address the initial RAM disk may reach: initrd_address_limit
// in the file, and in the page that the PE entry fills.
inline constexpr u32 initrd_highest_address = 0x7fffffff;

// header_flags bits.
inline constexpr u8 protected_part_high = 0x01;   // set in the file
inline constexpr u8 placement_randomised = 0x02;  // placement chose the addresses
inline constexpr u8 heap_usable = 0x80;           // heap_limit_offset is valid
// capability_flags bits.
inline constexpr u16 capability_flags_in_file = 0x003f;
inline constexpr u16 mem_encryption_requested = 0x0080;

// ---------------------------------------------------------------------------
// One entry of the memory table (the ACPI address-range / E820 record).
struct [[gnu::packed]] address_range_descriptor {
  u64 base;
  u64 length;
  u32 type;
};
static_assert(sizeof(address_range_descriptor) == 20);
static_assert(BOOT_RECORD_OFFSET(address_range_descriptor, base) == 0);
static_assert(BOOT_RECORD_OFFSET(address_range_descriptor, length) == 8);
static_assert(BOOT_RECORD_OFFSET(address_range_descriptor, type) == 16);

inline constexpr u32 memory_usable = 1;
inline constexpr u32 memory_reserved = 2;
inline constexpr u32 memory_acpi_reclaimable = 3;
inline constexpr u32 memory_acpi_nvs = 4;
inline constexpr u32 memory_unusable = 5;
inline constexpr u32 memory_persistent = 7;
inline constexpr u32 memory_table_capacity = 128;

// ---------------------------------------------------------------------------
// Enhanced-disk-drive record filled by the setup program's disk probe.
struct [[gnu::packed]] edd_drive_record {
  u8 drive_number;
  u8 extension_version;
  u16 api_subset_bitmap;
  u16 chs_max_cylinder;
  u8 chs_max_head;
  u8 chs_sectors;
  u8 drive_parameters[74];
};
static_assert(sizeof(edd_drive_record) == 82);
static_assert(BOOT_RECORD_OFFSET(edd_drive_record, drive_number) == 0);
static_assert(BOOT_RECORD_OFFSET(edd_drive_record, extension_version) == 1);
static_assert(BOOT_RECORD_OFFSET(edd_drive_record, api_subset_bitmap) == 2);
static_assert(BOOT_RECORD_OFFSET(edd_drive_record, chs_max_cylinder) == 4);
static_assert(BOOT_RECORD_OFFSET(edd_drive_record, chs_max_head) == 6);
static_assert(BOOT_RECORD_OFFSET(edd_drive_record, chs_sectors) == 7);
static_assert(BOOT_RECORD_OFFSET(edd_drive_record, drive_parameters) == 8);
inline constexpr u32 edd_record_capacity = 6;

// ---------------------------------------------------------------------------
// The 4 KiB boot-parameter page.
struct [[gnu::packed]] boot_param_page {
  display_block display;                          // 0x000
  u8 loader_block_040[0x14];                      // 0x040
  u8 unused_054[4];                               // 0x054
  u8 loader_block_058[8];                         // 0x058
  speedstep_info speedstep;                       // 0x060
  u64 acpi_root_pointer_address;                  // 0x070
  u8 unused_078[8];                               // 0x078
  u8 loader_block_080[0x10];                      // 0x080
  u8 loader_block_090[0x10];                      // 0x090
  u8 loader_block_0a0[0x10];                      // 0x0a0
  u8 loader_block_0b0[0x10];                      // 0x0b0
  u32 initrd_address_high;                        // 0x0c0
  u32 initrd_size_high;                           // 0x0c4
  u32 cmdline_addr_high;                          // 0x0c8
  u8 unused_0cc[0x13c - 0x0cc];                   // 0x0cc
  u32 loader_word_13c;                            // 0x13c
  u8 edid_block[128];                             // 0x140
  firmware_info_block firmware_info;              // 0x1c0
  u32 e801_memory_kib;                            // 0x1e0
  u32 head_scratch_word;                          // 0x1e4
  u8 memory_table_count;                          // 0x1e8
  u8 edd_record_count;                            // 0x1e9
  u8 disk_signature_count;                        // 0x1ea
  u8 keyboard_shift_flags;                        // 0x1eb
  u8 secure_boot_mode;                            // 0x1ec
  u8 unused_1ed[2];                               // 0x1ed
  u8 stale_header_marker;                         // 0x1ef
  u8 unused_1f0;                                  // 0x1f0
  loader_header header;                           // 0x1f1
  u8 unused_26c[0x290 - 0x26c];                   // 0x26c
  u32 disk_signatures[16];                        // 0x290
  address_range_descriptor memory_table[128];     // 0x2d0
  u8 unused_cd0[0xd00 - 0xcd0];                   // 0xcd0
  edd_drive_record edd_records[6];                // 0xd00
  u8 unused_eec[0x1000 - 0xeec];                  // 0xeec
};
static_assert(sizeof(boot_param_page) == 4096);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, display) == 0x000);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, loader_block_040) == 0x040);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, unused_054) == 0x054);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, loader_block_058) == 0x058);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, speedstep) == 0x060);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, acpi_root_pointer_address) == 0x070);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, loader_block_080) == 0x080);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, loader_block_090) == 0x090);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, loader_block_0a0) == 0x0a0);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, loader_block_0b0) == 0x0b0);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, initrd_address_high) == 0x0c0);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, initrd_size_high) == 0x0c4);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, cmdline_addr_high) == 0x0c8);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, loader_word_13c) == 0x13c);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, edid_block) == 0x140);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, firmware_info) == 0x1c0);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, e801_memory_kib) == 0x1e0);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, head_scratch_word) == 0x1e4);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, memory_table_count) == 0x1e8);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, edd_record_count) == 0x1e9);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, disk_signature_count) == 0x1ea);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, keyboard_shift_flags) == 0x1eb);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, secure_boot_mode) == 0x1ec);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, stale_header_marker) == 0x1ef);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, header) == 0x1f1);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, disk_signatures) == 0x290);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, memory_table) == 0x2d0);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, edd_records) == 0xd00);

// Offsets that assembly needs (kept here so they are written once).
inline constexpr u32 page_offset_head_scratch_word = 0x1e4;
inline constexpr u32 page_offset_load_alignment = 0x230;
inline constexpr u32 page_offset_work_area_size = 0x260;
static_assert(BOOT_RECORD_OFFSET(boot_param_page, header.load_alignment) == page_offset_load_alignment);
static_assert(BOOT_RECORD_OFFSET(boot_param_page, header.work_area_size) == page_offset_work_area_size);

// firmware_info_block signatures.
inline constexpr char firmware_signature_64[4] = {'E', 'L', '6', '4'};
inline constexpr char firmware_signature_32[4] = {'E', 'L', '3', '2'};

// secure_boot_mode values.
inline constexpr u8 secure_boot_not_recorded = 0;
inline constexpr u8 secure_boot_unknown = 1;
inline constexpr u8 secure_boot_disabled = 2;
inline constexpr u8 secure_boot_enabled = 3;

// The command line's address, 0 when there is none.
inline u64 page_cmdline_address(const boot_param_page& page) {
  return (u64(page.cmdline_addr_high) << 32) | page.header.cmdline_addr_low;
}
inline u64 page_initrd_address(const boot_param_page& page) {
  return (u64(page.initrd_address_high) << 32) | page.header.initrd_address_low;
}
inline u64 page_initrd_size(const boot_param_page& page) {
  return (u64(page.initrd_size_high) << 32) | page.header.initrd_size_low;
}

// ---------------------------------------------------------------------------
// Chained setup records, headed by loader_header.setup_record_head.
struct [[gnu::packed]] setup_record {
  u64 next_record;   // 0x00
  u32 record_type;   // 0x08
  u32 body_length;   // 0x0c
  u8 body[];         // 0x10
};
static_assert(sizeof(setup_record) == 16);
static_assert(BOOT_RECORD_OFFSET(setup_record, next_record) == 0x00);
static_assert(BOOT_RECORD_OFFSET(setup_record, record_type) == 0x08);
static_assert(BOOT_RECORD_OFFSET(setup_record, body_length) == 0x0c);
static_assert(BOOT_RECORD_OFFSET(setup_record, body) == 0x10);

inline constexpr u32 record_extra_memory_ranges = 1;
inline constexpr u32 record_pci_rom = 3;
inline constexpr u32 record_firmware_tables = 4;
inline constexpr u32 record_apple_properties = 5;
inline constexpr u32 record_indirect = 0x80000000u;

// Body of a record_indirect record.
struct [[gnu::packed]] indirect_record_body {
  u32 target_type;
  u32 unused_04;
  u64 target_length;
  u64 target_address;
};
static_assert(sizeof(indirect_record_body) == 24);
static_assert(BOOT_RECORD_OFFSET(indirect_record_body, target_type) == 0);
static_assert(BOOT_RECORD_OFFSET(indirect_record_body, target_length) == 8);
static_assert(BOOT_RECORD_OFFSET(indirect_record_body, target_address) == 16);

// The part of a record_firmware_tables body the image reads: the address of
// the EFI configuration-table array, used in place of the system table's own
// pointer when non-zero.  The loader's body goes on beyond it.
struct [[gnu::packed]] firmware_tables_body {
  u8 unread_00[16];
  u64 config_table_address;  // 0x10
};
static_assert(BOOT_RECORD_OFFSET(firmware_tables_body, config_table_address) == 16);
inline constexpr u32 firmware_tables_config_table_offset = BOOT_RECORD_OFFSET(firmware_tables_body, config_table_address);

// Header of a record_pci_rom body; the ROM image follows it.
struct [[gnu::packed]] pci_rom_body {
  u16 vendor;             // 0x00
  u16 devid;              // 0x02
  u8 unused_04[4];        // 0x04
  u64 rom_length;         // 0x08
  u64 segment_number;     // 0x10
  u64 bus_number;         // 0x18
  u64 device_number;      // 0x20
  u64 function_number;    // 0x28
  u8 rom_image[];         // 0x30
};
static_assert(sizeof(pci_rom_body) == 48);
static_assert(BOOT_RECORD_OFFSET(pci_rom_body, vendor) == 0x00);
static_assert(BOOT_RECORD_OFFSET(pci_rom_body, devid) == 0x02);
static_assert(BOOT_RECORD_OFFSET(pci_rom_body, rom_length) == 0x08);
static_assert(BOOT_RECORD_OFFSET(pci_rom_body, segment_number) == 0x10);
static_assert(BOOT_RECORD_OFFSET(pci_rom_body, bus_number) == 0x18);
static_assert(BOOT_RECORD_OFFSET(pci_rom_body, device_number) == 0x20);
static_assert(BOOT_RECORD_OFFSET(pci_rom_body, function_number) == 0x28);
static_assert(BOOT_RECORD_OFFSET(pci_rom_body, rom_image) == 0x30);

// ---------------------------------------------------------------------------
// The 16-byte record for loaders that loader_header.info_record_offset
// points at, in the protected-mode part's read-only data.
struct [[gnu::packed]] image_info_record {
  char info_magic[4];          // "ZkWp"
  u32 info_header_size;        // 0x10
  u32 info_total_size;         // 0x10
  u32 info_setup_type_bound;   // record_indirect | 9
};
static_assert(sizeof(image_info_record) == 16);
static_assert(BOOT_RECORD_OFFSET(image_info_record, info_magic) == 0);
static_assert(BOOT_RECORD_OFFSET(image_info_record, info_header_size) == 4);
static_assert(BOOT_RECORD_OFFSET(image_info_record, info_total_size) == 8);
static_assert(BOOT_RECORD_OFFSET(image_info_record, info_setup_type_bound) == 12);
inline constexpr u32 image_info_setup_type_bound = record_indirect | 9;

// ---------------------------------------------------------------------------
// Ranges of the page that survive sanitising, in stored order.
struct [[gnu::packed]] sanitise_range {
  u32 offset;
  u32 length;
};
static_assert(sizeof(sanitise_range) == 8);
inline constexpr u32 sanitise_range_count = 20;

}  // namespace boot
