// The boot image file: MZ and PE32+ headers with four sections, the loader
// header, the setup sectors, the protected-mode part (which carries the
// payload) and the closing check value.  All multi-byte values little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/build/kernel_elf.h"
#include "image/lib/records/boot_records.h"
#include "image/lib/records/pe_records.h"

namespace boot {

// Fixed places in the file.
namespace image_layout {
inline constexpr uint32_t setup_sector_count = 39;
inline constexpr uint32_t pm_file_offset = (setup_sector_count + 1) * 512;  // 0x5000
inline constexpr uint32_t pe_signature_offset = 0x40;
inline constexpr uint32_t coff_header_offset = 0x44;
inline constexpr uint32_t optional_header_offset = 0x58;
inline constexpr uint32_t section_table_offset = 0xf8;
inline constexpr uint32_t filler_start = 0x198;  // 0xFF bytes up to the loader header
inline constexpr uint32_t entry_jump_offset = 0x200;  // loader_header.entry_jump
inline constexpr uint32_t setup_entry_offset = 0x26c;
inline constexpr uint32_t compat_table_offset = 0x4000;
inline constexpr uint32_t release_string_offset = 0x44c0;
inline constexpr uint32_t release_string_length = 96;  // characters, then a NUL
inline constexpr uint32_t setup_end_signature_offset = 0x4658;
inline constexpr uint32_t setup_end_signature = 0x5A5AAA55;
inline constexpr uint32_t compat_table_reserved = 0x10;  // the entry and its terminator, rounded
inline constexpr uint32_t setup_program_offset = entry_jump_offset;  // the linked program starts here
inline constexpr uint32_t pe_file_alignment = 0x200;
inline constexpr uint32_t pe_section_alignment = 0x1000;
inline constexpr uint32_t check_value_size = 4;
}  // namespace image_layout

static_assert(image_layout::optional_header_offset == image_layout::coff_header_offset + sizeof(coff_file_header));
static_assert(image_layout::section_table_offset ==
              image_layout::optional_header_offset + sizeof(pe32plus_optional_header));
static_assert(loader_header_file_offset + sizeof(loader_header) == image_layout::setup_entry_offset);
static_assert(image_layout::filler_start == image_layout::section_table_offset + 4 * sizeof(pe_section_header));

// Offsets the protected-mode link defines as absolute symbols.
struct pm_link_facts {
  uint64_t image_memory_size = 0;
  uint64_t relocated_copy_size = 0;
  uint64_t boot_stack_top_offset = 0;
  uint64_t boot_page_tables_offset = 0;
  uint64_t info_record_offset = 0;
  uint64_t compressed_offset = 0;
  uint64_t data_offset = 0;
  uint64_t data_file_size = 0;
  uint64_t firmware_handover_offset = 0;
  uint64_t pe_entry_offset = 0;
  uint64_t pe32_entry_offset = 0;
};

struct payload_facts {
  uint32_t compressed_length = 0;  // stream + trailer
  uint32_t decompressed_size = 0;
  uint64_t decoder_lead = 0;       // measure_decoder_lead() of the stream
  uint64_t kernel_memory_size = 0;
};

// Extra room beyond the measured lead, for a decoder in the image that may
// produce output a little earlier relative to its input reads than the
// reference decoder did (range-coder look-ahead, filter buffering).
inline constexpr uint64_t in_place_decode_slack = 0x10000;

struct work_area_plan {
  uint64_t size = 0;               // work_area_size
  uint64_t relocation_offset = 0;  // where the entries put the image copy, from output
};

work_area_plan plan_work_area(const pm_link_facts& link, const payload_facts& payload);

// The 96-character release line (without its NUL).
std::string make_release_text(const std::string& release, const std::string& account, const std::string& host,
                              unsigned build_number, const std::string& flags, const std::string& date);

// The linked setup program: its bytes from file offset 0x200 on.  The image
// builder owns the loader header (0x202-0x26b), the compatibility table and
// the release string, so the program must leave those bytes zero; it must
// start with the header's jump and carry the end signature at its place.
void check_setup_program(std::span<const uint8_t> program);

struct image_parts {
  std::vector<uint8_t> pm_contents;  // the linked part's file contents, data_offset + data_file_size bytes
  pm_link_facts link;
  payload_facts payload;
  std::string release_text;          // exactly 96 characters
  std::vector<uint8_t> setup_program;  // empty: a halting stand-in at the setup entry
};

struct image_summary {
  uint64_t file_size = 0;
  uint64_t pm_size = 0;
  work_area_plan work;
  uint32_t check_value = 0;
};

std::vector<uint8_t> assemble_image_file(const image_parts& parts, image_summary* summary = nullptr);

// CRC-32 register (reflected polynomial 0xEDB88320) without final complement.
uint32_t crc32_register(std::span<const uint8_t> bytes, uint32_t reg = 0xffffffffu);

}  // namespace boot
