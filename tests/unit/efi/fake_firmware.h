// A simulated UEFI firmware for the stub's host tests: x64 system table,
// boot and runtime services and the protocols the stub uses, written from
// UEFI's published interfaces.  Every call is recorded; statuses can be scripted
// per service (front of the queue first), otherwise the service behaves as
// firmware would.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "image/efi/firmware.h"
#include "image/efi/stub_state.h"
#include "image/lib/records/uefi_records.h"

namespace fake {

using boot::efi_status;
using boot::u16;
using boot::u32;
using boot::u64;
using boot::u8;

struct call {
  std::string name;
  std::vector<u64> args;
};

struct config_entry {
  boot::efi_guid_t guid;
  u64 table;
};

struct firmware {
  firmware();
  ~firmware();
  firmware(const firmware&) = delete;
  firmware& operator=(const firmware&) = delete;

  // The tables the stub reads (x64 layout).
  alignas(8) u8 system_table[0x78] = {};
  alignas(8) u64 boot_services[3 + 40] = {};
  alignas(8) u64 runtime_services[3 + 14] = {};
  alignas(8) u64 con_out[2] = {};
  alignas(8) u64 con_in[3] = {};
  alignas(8) u64 rng[2] = {};
  alignas(8) u64 load_file2[1] = {};
  alignas(8) u64 memory_attribute[3] = {};
  alignas(8) u64 dxe[3 + 8] = {};
  alignas(8) u8 loaded_image[0x60] = {};

  // Recorded activity.
  std::vector<call> calls;
  std::vector<std::u16string> console_pieces;
  std::u16string console() const;
  std::string console_ascii() const;  // units above 0x7f shown as '?'
  int count(const std::string& name) const;
  const call* last(const std::string& name) const;

  // Scripted statuses: the next call of the service returns the front one
  // (and does nothing else), if any.
  std::map<std::string, std::deque<efi_status>> scripted;
  // Runs at the start of every service with its name, before it acts: lets
  // a test change the firmware's state the way events or allocations would.
  std::function<void(const std::string&)> on_call;

  // Memory map, descriptors of 48 bytes as OVMF reports them.
  std::vector<boot::efi_memory_descriptor> memory_map;
  u64 descriptor_size = 48;
  u64 map_key = 0x1234;
  u64 exit_boot_services_key = 0;  // key of the successful exit
  // Descriptors the map gains at the first ExitBootServices, as firmware
  // that allocates while it works: the key changes with the map, so that
  // call fails with EFI_INVALID_PARAMETER.
  std::vector<boot::efi_memory_descriptor> added_at_first_exit;

  // Pool and page allocations (host memory), and freed ones.
  std::set<u64> pool;
  std::map<u64, u64> pages;  // address -> page count
  // Page addresses as firmware hands them out, over a host block of the
  // given size: AllocateMaxAddress takes the highest free pages that end
  // at or below its limit, AllocateAnyPages the highest free pages, and
  // what does not fit is refused with EFI_OUT_OF_RESOURCES.  Without it
  // the host's allocator serves every request whatever the limit.
  void model_memory(u64 bytes);
  u64 memory_base = 0;
  std::vector<bool> page_used;  // of the modelled memory, from its base
  std::vector<u64> freed_pool;
  std::vector<std::pair<u64, u64>> freed_pages;
  // Addresses given to AllocateAddress (not backed by memory).
  std::vector<std::pair<u64, u64>> fixed_allocations;

  std::vector<config_entry> config_tables;
  void sync_config_tables();
  std::vector<u8> config_area;

  // Protocols present.
  bool has_rng = false;
  // TCG2: event records given to HashLogExtendEvent, and the event log per
  // format (1: TCG 1.2, 2: crypto-agile); location 0 means none.
  bool has_tcg2 = false;
  alignas(8) u64 tcg2[4] = {};
  std::vector<std::vector<u8>> measured_events;
  u64 log_location[3] = {}, log_last_entry[3] = {};
  bool has_memory_attribute = false;
  bool has_load_file2 = false;
  std::vector<u8> initrd_data;
  efi_status load_file_data_status = 0;  // answer of the LoadFile call that reads
  std::optional<u64> load_file_announced;  // size the probe answers, if not the data's
  std::map<std::u16string, std::vector<u8>> variables;
  std::map<std::u16string, u32> variable_attributes;  // default: non-volatile
  std::vector<boot::gcd_memory_descriptor> gcd_map;

  // Files of the image's own volume (names as the stub opens them).
  bool has_file_system = false;
  std::map<std::u16string, std::vector<u8>> files;
  std::map<std::u16string, u64> reported_file_sizes;  // FileSize of GetInfo, if not the data's
  std::vector<u64> reads;  // bytes asked for by each Read
  // Bytes a Read reports beyond the count it was asked for (it still
  // delivers only what the file holds).
  u64 read_reports_extra = 0;
  alignas(8) u64 file_system[2] = {};
  int open_files = 0;

  // Further volumes, found through their device paths.  The path is the
  // text the firmware's own shell prints for the volume; texts given to
  // ConvertTextToDevicePath become binary paths by the same rules, so a
  // name that starts with a volume's text leads to that volume.
  struct volume {
    u64 handle;
    std::u16string path;
    std::map<std::u16string, std::vector<u8>> files;
    alignas(8) u64 protocol[2];
  };
  std::vector<volume> volumes;  // reserve before adding
  void add_volume(u64 handle, const std::u16string& path);
  bool has_device_path_from_text = false;
  alignas(8) u64 device_path_from_text[2] = {};
  std::vector<std::u16string> converted_texts;  // each ConvertTextToDevicePath text
  // File-path nodes made by the conversion end their text without a 0
  // unit: the node's Length alone bounds it.
  bool file_nodes_unterminated = false;
  // When set, the text the conversion turns into a path instead of the one
  // it is given.
  std::optional<std::u16string> converted_instead;

  // Graphics output devices, one handle each.
  struct gop_device {
    u64 handle;
    boot::graphics_mode_information info;
    u64 frame_buffer;
    bool console_out;
    alignas(8) u64 protocol[4];
    alignas(8) u8 mode[40];
    std::vector<boot::graphics_mode_information> modes;  // all modes; info follows the current one
  };
  std::vector<gop_device> gop_devices;  // reserve before taking addresses
  void add_gop(u64 handle, const boot::graphics_mode_information& info, u64 frame_buffer, bool console_out);
  // A device with a list of modes, the current one given by number.
  void add_gop_modes(u64 handle, const std::vector<boot::graphics_mode_information>& modes, u32 current);
  // Console input and timer events for the mode list's wait.
  u64 wait_index = 1;  // 0: a key arrived, 1: the timer fired

  // PCI devices with option ROMs (the protocol record first).
  struct pci_device {
    alignas(8) u64 protocol[20];
    u64 handle;
    u16 vendor, devid;
    u64 segment, bus, device, function;
    std::vector<u8> rom;
    u16 class_word;
    u16 command;
  };
  std::vector<pci_device> pci_devices;  // reserve before adding
  void add_pci(u64 handle, u16 vendor, u16 devid, u64 bus, u64 device, std::vector<u8> rom, u64 rom_size_override = ~0ull);

  // UGA draw devices.
  struct uga_device {
    alignas(8) u64 protocol[3];
    u64 handle;
    u32 width, height;
    bool pci;
    bool mode_fails;
  };
  std::vector<uga_device> uga_devices;  // reserve before adding
  void add_uga(u64 handle, u32 width, u32 height, bool pci, bool mode_fails = false);

  void set_load_options(const std::vector<u8>& bytes);
  std::vector<u8> load_options;

  // Makes the DXE services table visible as a configuration table.
  void install_dxe(u64 signature = boot::dxe_services_signature);

  // Binds this firmware to the stub: the stub's run state reset, its system
  // table this one (64-bit kind).
  void attach();
};

extern firmware* current;

// Free-standing helpers.
std::vector<u8> utf16_bytes(const std::u16string& s);
// A device path from its text: "Name(arguments)" nodes of the types the
// fake knows, other pieces file-path nodes (their text ended by a 0 unit
// unless told otherwise), then the end node.  Empty when a node's name is
// unknown.
std::vector<u8> device_path_of_text(const std::u16string& text, bool terminate_file_paths = true);
u64 a(const void* p);

}  // namespace fake
