// The EFI stub: the image started as a UEFI application.  Firmware records
// are written here from the UEFI (and Platform Initialization) layouts; the
// stub reaches the firmware only through the call layer below, so host tests
// can hand it a simulated firmware.
#pragma once

#include "image/decompressor/boot_records.h"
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

// ---- Firmware records (x64 layout; the IA-32 offsets sit beside each
// member in the call layer's member table) ----------------------------------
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

// ---- The firmware call layer ------------------------------------------------
// A member of a firmware table: its byte offset in the x64 and in the IA-32
// layout.  Function members are called with up to eight arguments; wide_args
// marks (bit i) the arguments that are 64-bit values passed by value, which
// take two words on 32-bit firmware.
struct efi_member {
  u16 offset64;
  u16 offset32;
};

constexpr efi_member table_function(u32 index) {  // after a 24-byte header
  return efi_member{static_cast<u16>(24 + 8 * index), static_cast<u16>(24 + 4 * index)};
}
constexpr efi_member protocol_function(u32 index) {  // protocols without header
  return efi_member{static_cast<u16>(8 * index), static_cast<u16>(4 * index)};
}

namespace system_table {
inline constexpr efi_member firmware_vendor{0x18, 0x18};
inline constexpr efi_member con_in{0x30, 0x24};
inline constexpr efi_member con_out{0x40, 0x2c};
inline constexpr efi_member runtime_services{0x58, 0x38};
inline constexpr efi_member boot_services{0x60, 0x3c};
inline constexpr efi_member number_of_table_entries{0x68, 0x40};
inline constexpr efi_member configuration_table{0x70, 0x44};
}  // namespace system_table

namespace boot_services {
inline constexpr efi_member allocate_pages = table_function(2);
inline constexpr efi_member free_pages = table_function(3);
inline constexpr efi_member get_memory_map = table_function(4);
inline constexpr efi_member allocate_pool = table_function(5);
inline constexpr efi_member free_pool = table_function(6);
inline constexpr efi_member handle_protocol = table_function(16);
inline constexpr efi_member locate_handle = table_function(19);
inline constexpr efi_member locate_device_path = table_function(20);
inline constexpr efi_member create_event = table_function(7);
inline constexpr efi_member set_timer = table_function(8);
inline constexpr efi_member wait_for_event = table_function(9);
inline constexpr efi_member close_event = table_function(11);
inline constexpr efi_member stall = table_function(28);
inline constexpr efi_member disconnect_controller = table_function(31);
inline constexpr efi_member install_configuration_table = table_function(21);
inline constexpr efi_member exit = table_function(24);
inline constexpr efi_member exit_boot_services = table_function(26);
inline constexpr efi_member locate_protocol = table_function(37);
}  // namespace boot_services
// x64 offsets of the UEFI boot services table.
static_assert(boot_services::allocate_pages.offset64 == 0x28 && boot_services::get_memory_map.offset64 == 0x38);
static_assert(boot_services::allocate_pool.offset64 == 0x40 && boot_services::free_pool.offset64 == 0x48);
static_assert(boot_services::create_event.offset64 == 0x50 && boot_services::set_timer.offset64 == 0x58);
static_assert(boot_services::wait_for_event.offset64 == 0x60 && boot_services::close_event.offset64 == 0x70);
static_assert(boot_services::handle_protocol.offset64 == 0x98 && boot_services::locate_handle.offset64 == 0xb0);
static_assert(boot_services::locate_device_path.offset64 == 0xb8);
static_assert(boot_services::install_configuration_table.offset64 == 0xc0 && boot_services::exit.offset64 == 0xd8);
static_assert(boot_services::exit_boot_services.offset64 == 0xe8 && boot_services::stall.offset64 == 0xf8);
static_assert(boot_services::disconnect_controller.offset64 == 0x110);
static_assert(boot_services::locate_protocol.offset64 == 0x140 && boot_services::locate_protocol.offset32 == 0xac);

namespace runtime_services {
inline constexpr efi_member get_variable = table_function(6);
inline constexpr efi_member set_variable = table_function(8);
}  // namespace runtime_services
static_assert(runtime_services::get_variable.offset64 == 0x48 && runtime_services::set_variable.offset64 == 0x58);

namespace loaded_image_members {
inline constexpr efi_member device_handle{0x18, 0x0c};
inline constexpr efi_member load_options_size{0x30, 0x18};
inline constexpr efi_member load_options{0x38, 0x1c};
}  // namespace loaded_image_members

namespace text_input {
inline constexpr efi_member read_key_stroke = protocol_function(1);
inline constexpr efi_member wait_for_key = protocol_function(2);
}  // namespace text_input
namespace text_output {
inline constexpr efi_member output_string = protocol_function(1);
}
namespace load_file2 {
inline constexpr efi_member load_file = protocol_function(0);
}
namespace device_path_from_text {
inline constexpr efi_member convert_text_to_device_path = protocol_function(1);
}
// Protocols that begin with a UINT64 revision.
constexpr efi_member revisioned_function(u32 index) {
  return efi_member{static_cast<u16>(8 + 8 * index), static_cast<u16>(8 + 4 * index)};
}
namespace simple_file_system {
inline constexpr efi_member open_volume = revisioned_function(0);
}
namespace file_protocol {
inline constexpr efi_member open = revisioned_function(0);
inline constexpr efi_member close = revisioned_function(1);
inline constexpr efi_member read = revisioned_function(3);
inline constexpr efi_member get_info = revisioned_function(7);
}  // namespace file_protocol
namespace graphics_output {
inline constexpr efi_member query_mode = protocol_function(0);
inline constexpr efi_member set_mode = protocol_function(1);
inline constexpr efi_member mode = protocol_function(3);
}  // namespace graphics_output
namespace graphics_mode {  // EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE: MaxMode, Mode (u32 at 0 and 4)
inline constexpr efi_member info{8, 8};
inline constexpr efi_member frame_buffer_base{24, 16};  // UINT64 in both layouts
}  // namespace graphics_mode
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
namespace pci_io {
inline constexpr efi_member pci_read = protocol_function(6);
inline constexpr efi_member pci_write = protocol_function(7);
inline constexpr efi_member get_location = protocol_function(14);
inline constexpr efi_member rom_size{144, 72};  // UINT64 in both layouts
inline constexpr efi_member rom_image{152, 80};
}  // namespace pci_io
inline constexpr u32 pci_io_width_uint16 = 1;
inline constexpr u64 pci_rom_size_limit = 0x1000000;
namespace apple_properties {
inline constexpr efi_member version = protocol_function(0);
inline constexpr efi_member get_all = protocol_function(4);
}  // namespace apple_properties
inline constexpr u64 apple_properties_version = 0x10000;
namespace tcg2 {
inline constexpr efi_member get_event_log = protocol_function(1);
inline constexpr efi_member hash_log_extend_event = protocol_function(2);
}  // namespace tcg2
namespace uga_draw {
inline constexpr efi_member get_mode = protocol_function(0);
}
namespace rng_protocol {
inline constexpr efi_member get_rng = protocol_function(1);
}
namespace memory_attribute {
inline constexpr efi_member get_attributes = protocol_function(0);
inline constexpr efi_member set_attributes = protocol_function(1);
inline constexpr efi_member clear_attributes = protocol_function(2);
}  // namespace memory_attribute
namespace dxe_services {
inline constexpr efi_member get_memory_space_descriptor = table_function(4);
inline constexpr efi_member set_memory_space_attributes = table_function(5);
}  // namespace dxe_services

// 1 on 64-bit firmware (value in the file), 0 once a 32-bit entry ran.
extern "C" u8 firmware_is_64bit;

// Runs one firmware function with the IA-32 convention: function address,
// argument words.  The mixed-mode resume installs the image's thunk
// (call_32bit_firmware) before the stub's first firmware call; while it is
// null, 32-bit calls fail as unsupported.
using efi_thunk32_fn = u32 (*)(u32 function, const u32* words, u32 word_count);
extern efi_thunk32_fn efi_thunk32;

// Reads a pointer/UINTN member of the table at table, zero-extended.
u64 efi_read_member(u64 table, efi_member member);
// Calls the function member of the table at table (a protocol passes its
// own instance as the first argument itself).
efi_status efi_call(u64 table, efi_member member, u32 wide_args, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0,
                    u64 a5 = 0, u64 a6 = 0);
// Boot services and runtime services of firmware_system_table.
efi_status efi_boot_call(efi_member member, u32 wide_args, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0,
                         u64 a5 = 0);
efi_status efi_runtime_call(efi_member member, u32 wide_args, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0,
                            u64 a5 = 0);
// A function member that returns a pointer rather than a status and takes
// one pointer argument, without the instance (the device-path text
// conversions are such members).
u64 efi_call_pointer(u64 table, efi_member member, u64 a1);
// A protocol function: the instance is the first argument.
efi_status efi_protocol_call(u64 instance, efi_member member, u32 wide_args, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0,
                             u64 a4 = 0, u64 a5 = 0);

// 32-bit status to the 64-bit form, and the reverse for Exit's status.
u64 efi_widen_status(u32 status);
u32 efi_narrow_status(u64 status);

template <typename T>
inline u64 addr(T* p) {
  return reinterpret_cast<uptr>(p);
}

// ---- Stub state -------------------------------------------------------------
extern u64 firmware_system_table;
extern u64 loaded_image;
extern u64 dxe_services_table;
extern u64 memory_attribute_protocol;
// Found once by the first "initrd=" name and kept for the rest of the run.
extern u64 device_path_from_text_protocol;
extern s32 stub_loglevel;
extern u8 stub_nokaslr;
extern u8 stub_noinitrd;
extern s32 mem_encrypt_choice;
extern u8 stub_nochunk;
extern u8 stub_disable_early_pci_dma;
extern u64 switch_page;

// Zero the stub's option and pointer state (the image starts with them zero;
// host tests reset between cases).
void efi_stub_state_reset();

// ---- Entries and main path ---------------------------------------------------
[[noreturn]] void exit_to_firmware(u64 handle, efi_status status);
[[noreturn]] void efi_stub_entry(u64 image, u64 system_table, boot_param_page* page);
extern "C" [[noreturn]] void pe_entry_main(u64 image, u64 system_table);
// The 64-bit hand-over entry's C++ half (the zero-initialised data is
// already clear).
extern "C" [[noreturn]] void handover_main_64(u64 image, u64 system_table, boot_param_page* page);
// A failed step of the main path: the step's message (when it has one) and
// the closing one, then back to the firmware.
[[noreturn]] void efi_stub_fail(u64 image, efi_status status, const char* step_message);
void report_decompress_error(const char* message);
// The virtual address for a placement seed: only its high half counts.
u64 stub_virtual_address(u64 seed, u64 memory_size);
// Hdr.Revision at most 2.0 and the vendor "American Megatrends".
bool old_ami_firmware();
extern boot_param_page stub_boot_param_page;

// Machine pieces of the stub (assembly in the image, fakes in host tests).
extern "C" [[noreturn]] void efi_enter_kernel(u64 entry, boot_param_page* page);
extern "C" [[noreturn]] void efi_halt_forever();
extern "C" void efi_load_gdt(u16 limit, u64 base);

// ---- Printing ----------------------------------------------------------------
int stub_print(const char* format, ...);
void stub_puts_utf8(const char* text);
efi_status stub_puts_utf16(const u16* text);

// ---- Options and command line ------------------------------------------------
efi_status parse_stub_options(const char* cmdline);
char* load_options_to_cmdline(u64 image, u32* size_out);
void unwrap_load_option(u64* options, u32* size);
// LoadOptions and LoadOptionsSize of the loaded image, in the firmware's
// layout.
void read_load_options(u64 image, u64* options, u32* size);
// Set once the load-option warnings were printed (once per run).
extern u8 load_option_warned;
void parse_gop_options(char* option);

// What "video=efifb:..." asks of the graphics output device.
enum gop_request_kind : u32 { gop_keep = 0, gop_mode_number = 1, gop_resolution = 2, gop_auto = 3, gop_list = 4 };
struct gop_request_record {
  u32 kind;
  u32 mode_or_width;
  u32 height;
  s32 format;
  u8 depth;
};
extern gop_request_record gop_request;
u8 mask_pixel_depth(u32 pixel_format, u32 red, u32 green, u32 blue, u32 reserved);
struct efi_input_key {
  u16 scan_code;
  u16 unicode_char;
};
efi_status wait_for_key_or_timeout(u64 timeout_us, efi_input_key* key);
inline constexpr efi_status efi_timeout = efi_error_bit | 18;

// ---- Memory ------------------------------------------------------------------
// Pool memory; *out is written only on success.
efi_status allocate_pool(u32 memory_type, u64 size, u64* out);
void free_pool(u64 block);
efi_status fetch_memory_map(memory_map_record** map, u8 install);
efi_status allocate_pages_below(u64 size, u64* address, u64 highest);
void release_pages(u64 size, u64 address);
u64 find_config_table(const efi_guid_t& guid);

struct exit_boot_context {
  boot_param_page* page;
  firmware_info_block* info_block;
};
using exit_boot_callback = efi_status (*)(memory_map_record* map, exit_boot_context* context);
efi_status exit_boot_services_with_retry(u64 image, exit_boot_context* context, exit_boot_callback callback);
efi_status record_final_memory_map(memory_map_record* map, exit_boot_context* context);
efi_status exit_boot(boot_param_page* page, u64 image);
// Set once ExitBootServices succeeded: a later failure cannot go back to the
// firmware.
extern u8 boot_services_ended;
// The conversion after boot services ended (step of exit_boot), on its own.
efi_status convert_memory_map(boot_param_page* page, setup_record* extension, u64 extension_size);
// The memory_table type of an EFI memory type, 0 for types left out.
u32 memory_table_type_of(u32 efi_type);

// ---- Memory protection ---------------------------------------------------------
efi_status unprotect_memory_range(u64 start, u64 size);
void protect_image_region(u64 base, u32 size, u64 code_size);

// ---- 5-level paging ------------------------------------------------------------
efi_status efi_setup_5level_paging();
void switch_to_4level_paging();

// ---- Initial RAM disk ----------------------------------------------------------
efi_status obtain_initrd(u64 image, u64 soft_limit, u64 hard_limit, initrd_table** table);
efi_status load_cmdline_files(u64 image, const u16* option, u32 option_bytes, u64 soft_limit, u64 hard_limit,
                              u64* address, u64* size);
extern const u8 initrd_media_device_path[24];

// ---- Random seed and random placement ------------------------------------------
efi_status firmware_random_bytes(u64 size, void* buffer);
efi_status install_random_seed();
efi_status allocate_at_random_slot(u64 size, u64 alignment, u64* address, u32 random, u32 memory_type,
                                   u64 lowest_start, u64 highest_address);

// ---- Parts with their least behaviour so far ------------------------------------
// Event indexes of measure_into_pcr.
inline constexpr u32 measured_initrd = 0;
inline constexpr u32 measured_load_options = 1;
efi_status measure_into_pcr(u64 address, u64 size, u32 event_index);
void install_tpm_event_log();
// Bytes of the crypto-agile event at event judged against the log's first
// event header; 0 when it cannot be sized.
u64 crypto_agile_event_size(const u8* event, const u8* header);
struct [[gnu::packed]] tpm_event_log_record {
  u32 size;
  u32 final_events_bytes;
  u8 version;
  // the log follows
};
static_assert(sizeof(tpm_event_log_record) == 9);
u8 get_secure_boot_mode();
efi_status get_variable(const u16* name, const efi_guid_t& vendor, u32* attributes, u64* size, void* data);
void describe_display(boot_param_page* page);
efi_status configure_graphics_output(boot_param_page* page, const efi_guid_t& protocol, u64 handle_bytes);
void describe_uga_framebuffer(boot_param_page* page);
void mask_position_size(u32 mask, u8* position, u8* size);
void collect_pci_option_roms(boot_param_page* page);
void collect_apple_properties(boot_param_page* page);
// Appends a record at the end of the page's setup-record chain.
void append_setup_record(boot_param_page* page, setup_record* record);
efi_status stop_early_pci_dma();

// ---- Messages ---------------------------------------------------------------------
inline constexpr char msg_stub_prefix[] = "EFI stub: ";
inline constexpr char msg_truncated[] = "[Message truncated]\n";
inline constexpr char msg_no_loaded_image[] = "\x01" "3ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n";
inline constexpr char msg_bad_dxe[] = "\x01" "4WARNING: Ignoring DXE services table: invalid signature\n";
inline constexpr char msg_5level_failed[] = "\x01" "3ERROR: efi_setup_5level_paging() failed!\n";
inline constexpr char msg_parse_options_failed[] = "\x01" "3ERROR: Failed to parse options\n";
inline constexpr char msg_ami_detected[] =
    "\x01" "7DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n";
inline constexpr char msg_decompress_failed[] = "\x01" "3ERROR: Failed to decompress kernel\n";
inline constexpr char msg_decompression_warning[] = "\x01" "4WARNING: Decompression failed: %s\n";
inline constexpr char msg_exit_boot_failed[] = "\x01" "3ERROR: exit_boot() failed!\n";
inline constexpr char msg_stub_failed[] = "\x01" "3ERROR: efi_stub_entry() failed!\n";
inline constexpr char msg_cmdline_too_long[] = "\x01" "3ERROR: Command line is too long: truncated to %d bytes\n";
inline constexpr char msg_load_option_bug[] = "\x01" "4WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n";
inline constexpr char msg_load_option_workaround[] = "\x01" "4WARNING: [Firmware Bug]: Using OptionalData as a workaround\n";
inline constexpr char msg_set_ro_failed[] = "\x01" "4WARNING: Failed to set EFI_MEMORY_RO attribute\n";
inline constexpr char msg_clear_xp_failed[] = "\x01" "4WARNING: Failed to clear EFI_MEMORY_XP attribute\n";
inline constexpr char msg_unprotect_failed[] =
    "\x01" "4WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n";
inline constexpr char msg_get_attributes_failed[] =
    "\x01" "4WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n";
inline constexpr char msg_remap_ro_failed[] = "\x01" "4WARNING: Failed to remap code region read-only\n";
inline constexpr char msg_remap_x_failed[] = "\x01" "4WARNING: Failed to remap code region executable\n";
inline constexpr char msg_remap_nx_failed[] = "\x01" "4WARNING: Failed to remap data region non-executable\n";
inline constexpr char msg_initrd_from_device_path[] =
    "\x01" "6Loaded initrd from QUORM_EFI_INITRD_MEDIA_GUID device path\n";
inline constexpr char msg_initrd_measured[] = "\x01" "6Measured initrd data into PCR 9\n";
inline constexpr char msg_initrd_from_cmdline[] = "\x01" "6Loaded initrd from command line option\n";
inline constexpr char msg_initrd_failed[] = "\x01" "3ERROR: Failed to load initrd: 0x%lx\n";
inline constexpr char msg_unexpected_node[] = "\x01" "4WARNING: Unexpected device path node type: (%x, %x)\n";
inline constexpr char msg_open_volume_failed[] = "\x01" "3ERROR: Failed to open volume\n";
inline constexpr char msg_fs_proto_failed[] = "\x01" "3ERROR: Failed to handle fs_proto\n";
inline constexpr char msg_open_file_failed[] = "\x01" "3ERROR: Failed to open file: %ls\n";
inline constexpr char msg_file_info_failed[] = "\x01" "3ERROR: Failed to get file info\n";
inline constexpr char msg_file_alloc_failed[] = "\x01" "3ERROR: Failed to allocate memory for files\n";
inline constexpr char msg_read_file_failed[] = "\x01" "3ERROR: Failed to read file\n";
inline constexpr char msg_secure_boot_unknown[] = "\x01" "3ERROR: Could not determine UEFI Secure Boot status.\n";
inline constexpr char msg_secure_boot_enabled[] = "\x01" "6UEFI Secure Boot is enabled.\n";
inline constexpr char msg_pci_handle_alloc_failed[] = "\x01" "3ERROR: Failed to allocate memory for 'pci_handle'\n";
inline constexpr char msg_rom_alloc_failed[] = "\x01" "3ERROR: Failed to allocate memory for 'rom'\n";
inline constexpr char msg_rom_vendor_failed[] = "\x01" "3ERROR: Failed to read rom->vendor\n";
inline constexpr char msg_rom_devid_failed[] = "\x01" "3ERROR: Failed to read rom->devid\n";
inline constexpr char msg_properties_version[] = "\x01" "3ERROR: Unsupported properties proto version\n";
inline constexpr char msg_properties_alloc_failed[] = "\x01" "3ERROR: Failed to allocate memory for 'properties'\n";
inline constexpr char msg_set_mode_failed[] = "\x01" "3ERROR: Failed to set requested mode\n";
inline constexpr char msg_mode_invalid[] = "\x01" "3ERROR: Requested mode is invalid\n";
inline constexpr char msg_mode_info_failed[] = "\x01" "3ERROR: Couldn't get mode information\n";
inline constexpr char msg_invalid_pixel_format[] = "\x01" "3ERROR: Invalid PixelFormat\n";
inline constexpr char msg_mode_not_found[] = "\x01" "3ERROR: Couldn't find requested mode\n";
inline constexpr char msg_modes_header[] = "Available graphics modes are 0-%u\n";
inline constexpr char msg_modes_legend[] = "  * = current mode\n  - = unusable mode\n";
inline constexpr char msg_mode_line[] = "Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n";
inline constexpr char msg_press_key[] = "\nPress any key to continue (or wait 10 seconds)\n";
inline constexpr char msg_key_failed[] = "\x01" "3ERROR: Unable to read key, continuing in 10 seconds\n";
inline constexpr char msg_pci_handles_failed[] = "\x01" "3ERROR: Failed to locate PCI I/O handles'\n";
inline constexpr char msg_busmaster_failed[] = "\x01" "3ERROR: Failed to disable PCI busmastering\n";
inline constexpr char msg_measure_failed[] = "\x01" "4WARNING: Failed to measure data for event %d: 0x%lx\n";
inline constexpr char msg_event_log_alloc_failed[] = "\x01" "3ERROR: Unable to allocate memory for event log\n";
inline constexpr char msg_seed_alloc_failed[] = "\x01" "4WARNING: Failed to allocate memory for RNG seed.\n";
inline constexpr char msg_seed_failed[] =
    "\x01" "4WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n";
inline constexpr char msg_seed_retained[] = "\x01" "4WARNING: Retaining bootloader-supplied seed only";

}  // namespace boot
