// UEFI records as the firmware lays them out, its statuses and GUIDs, and
// the tables the stub installs for the kernel proper.  Shared by the EFI
// stub and by placement, which reads the same tables after boot services
// ended.
#pragma once

#include "image/lib/types.h"

namespace boot {

// ---- Statuses ---------------------------------------------------------------
using efi_status = u64;
inline constexpr efi_status efi_error_bit = 0x8000000000000000ull;
inline constexpr efi_status efi_success = 0;
inline constexpr efi_status efi_load_error = efi_error_bit | 1;
inline constexpr efi_status efi_invalid_parameter = efi_error_bit | 2;
inline constexpr efi_status efi_unsupported = efi_error_bit | 3;
inline constexpr efi_status efi_buffer_too_small = efi_error_bit | 5;
inline constexpr efi_status efi_not_ready = efi_error_bit | 6;
inline constexpr efi_status efi_out_of_resources = efi_error_bit | 9;
inline constexpr efi_status efi_not_found = efi_error_bit | 14;
inline constexpr efi_status efi_timeout = efi_error_bit | 18;

inline bool efi_failed(efi_status s) { return (s & efi_error_bit) != 0; }

// ---- GUIDs ------------------------------------------------------------------
struct [[gnu::packed]] efi_guid_t {
  u32 data1;
  u16 data2;
  u16 data3;
  u8 data4[8];
};
static_assert(sizeof(efi_guid_t) == 16);

inline constexpr efi_guid_t loaded_image_protocol_guid{
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid_t dxe_services_table_guid{
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
inline constexpr efi_guid_t memory_attribute_protocol_guid{
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
inline constexpr efi_guid_t rng_protocol_guid{
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
inline constexpr efi_guid_t rng_algorithm_raw_guid{
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
inline constexpr efi_guid_t load_file2_protocol_guid{
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
inline constexpr efi_guid_t simple_file_system_protocol_guid{
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid_t file_info_id_guid{
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid_t device_path_from_text_protocol_guid{
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
inline constexpr efi_guid_t graphics_output_protocol_guid{
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
inline constexpr efi_guid_t console_out_device_guid{
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr efi_guid_t global_variable_guid{
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
inline constexpr efi_guid_t mok_vendor_guid{
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
inline constexpr efi_guid_t pci_io_protocol_guid{
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
inline constexpr efi_guid_t apple_properties_protocol_guid{
    0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
inline constexpr efi_guid_t tcg2_protocol_guid{
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
inline constexpr efi_guid_t tpm_event_log_table_guid{
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
inline constexpr efi_guid_t tcg2_final_events_table_guid{
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
inline constexpr efi_guid_t uga_draw_protocol_guid{
    0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
inline constexpr efi_guid_t random_seed_table_guid{
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
inline constexpr efi_guid_t memory_map_table_guid{
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
inline constexpr efi_guid_t initrd_media_guid{
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// ---- Members that differ by firmware width ----------------------------------
// A member of a firmware table: its byte offset in the x64 and in the IA-32
// layout.
struct efi_member {
  u16 offset64;
  u16 offset32;
};

namespace system_table {
inline constexpr efi_member firmware_vendor{0x18, 0x18};
inline constexpr efi_member con_in{0x30, 0x24};
inline constexpr efi_member con_out{0x40, 0x2c};
inline constexpr efi_member runtime_services{0x58, 0x38};
inline constexpr efi_member boot_services{0x60, 0x3c};
inline constexpr efi_member number_of_table_entries{0x68, 0x40};
inline constexpr efi_member configuration_table{0x70, 0x44};
}  // namespace system_table

// A configuration-table entry: the GUID, then the table's address at
// pointer width.
namespace configuration_table_entry {
inline constexpr efi_member vendor_table{16, 16};
inline constexpr u32 size64 = 24;
inline constexpr u32 size32 = 20;
}  // namespace configuration_table_entry

// ---- Firmware records (x64 layout; where the IA-32 layout differs, members
// are reached through an efi_member with both offsets) ---------------------
inline constexpr u64 efi_system_table_signature = 0x5453595320494249ull;  // "IBI SYST"
inline constexpr u64 dxe_services_signature = 0x565245535f455844ull;      // "DXE_SERV"

struct efi_table_header {
  u64 signature;
  u32 revision;
  u32 header_size;
  u32 crc32;
  u32 reserved;
};
static_assert(sizeof(efi_table_header) == 24);

struct efi_memory_descriptor {
  u32 type;
  u32 pad;
  u64 physical_start;
  u64 virtual_start;
  u64 number_of_pages;
  u64 attribute;
};
static_assert(sizeof(efi_memory_descriptor) == 40);
static_assert(__builtin_offsetof(efi_memory_descriptor, physical_start) == 8);
static_assert(__builtin_offsetof(efi_memory_descriptor, number_of_pages) == 24);
static_assert(__builtin_offsetof(efi_memory_descriptor, attribute) == 32);

inline constexpr u64 efi_memory_more_reliable = 0x10000;
inline constexpr u64 efi_memory_wb = 0x8;
inline constexpr u64 efi_memory_xp = 0x4000;
inline constexpr u64 efi_memory_ro = 0x20000;
inline constexpr u64 efi_memory_sp = 0x40000;

// Memory types and allocation kinds.
inline constexpr u32 efi_loader_code = 1;
inline constexpr u32 efi_loader_data = 2;
inline constexpr u32 efi_conventional_memory_type = 7;
inline constexpr u32 efi_acpi_reclaim_memory = 9;
inline constexpr u32 efi_allocate_max_address = 1;
inline constexpr u32 efi_allocate_address = 2;
inline constexpr u64 efi_page_size = 4096;

// The stub's own copy of the memory map; installed as a configuration table
// the kernel proper reads it, so its layout is fixed.
struct memory_map_record {
  u64 memory_map_size;
  u64 descriptor_size;
  u32 descriptor_version;
  u32 pad;
  u64 map_key;
  u64 buffer_size;
  // descriptors follow
};
static_assert(sizeof(memory_map_record) == 40);
static_assert(__builtin_offsetof(memory_map_record, map_key) == 24);
static_assert(__builtin_offsetof(memory_map_record, buffer_size) == 32);

inline u8* memory_map_descriptors(memory_map_record* map) { return reinterpret_cast<u8*>(map) + 40; }

// Platform Initialization GCD descriptor (first five fields).
struct [[gnu::packed]] gcd_memory_descriptor {
  u64 base_address;
  u64 length;
  u64 capabilities;
  u64 attributes;
  u32 gcd_memory_type;
  u32 pad;
  u64 image_handle;
  u64 device_handle;
};
static_assert(__builtin_offsetof(gcd_memory_descriptor, gcd_memory_type) == 32);
inline constexpr u32 gcd_system_memory = 2;

struct [[gnu::packed]] initrd_table {
  u64 base;
  u64 size;
};
static_assert(sizeof(initrd_table) == 16);

struct [[gnu::packed]] random_seed_record {
  u32 size;
  // seed bytes follow
};

// EFI_LOAD_OPTION attributes that may be set in a whole record.
inline constexpr u32 load_option_attribute_reject_mask = 0xffffe0f6;

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, the same in both layouts.
struct graphics_mode_information {
  u32 version;
  u32 horizontal_resolution;
  u32 vertical_resolution;
  u32 pixel_format;
  u32 red_mask;
  u32 green_mask;
  u32 blue_mask;
  u32 reserved_mask;
  u32 pixels_per_scan_line;
};
static_assert(sizeof(graphics_mode_information) == 36);
inline constexpr u32 efi_locate_by_protocol = 2;
inline constexpr u32 pixel_rgb = 0;
inline constexpr u32 pixel_bgr = 1;
inline constexpr u32 pixel_bit_mask = 2;

// EFI_INPUT_KEY.
struct efi_input_key {
  u16 scan_code;
  u16 unicode_char;
};

// The TPM event log as the stub installs it for the kernel proper.
struct [[gnu::packed]] tpm_event_log_record {
  u32 size;
  u32 final_events_bytes;
  u8 version;
  // the log follows
};
static_assert(sizeof(tpm_event_log_record) == 9);

}  // namespace boot
