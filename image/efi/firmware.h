// The firmware call layer: the member tables of the services and protocols
// the stub uses, and the routines that read and call them in the layout of
// the firmware's width.  The stub reaches the firmware only through here, so
// host tests can hand it a simulated firmware.
#pragma once

#include "image/lib/records/uefi_records.h"
#include "image/lib/types.h"

namespace boot {

// Function members are called with up to eight arguments; wide_args marks
// (bit i) the arguments that are 64-bit values passed by value, which take
// two words on 32-bit firmware.
constexpr efi_member table_function(u32 index) {  // after a 24-byte header
  return efi_member{static_cast<u16>(24 + 8 * index), static_cast<u16>(24 + 4 * index)};
}
constexpr efi_member protocol_function(u32 index) {  // protocols without header
  return efi_member{static_cast<u16>(8 * index), static_cast<u16>(4 * index)};
}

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

[[noreturn]] void exit_to_firmware(u64 handle, efi_status status);

// The table registered under guid in the system table's configuration
// table, 0 when there is none.
u64 find_config_table(const efi_guid_t& guid);

}  // namespace boot
