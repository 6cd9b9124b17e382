// The PE32+ records that make the image a UEFI application: the COFF file
// header, the PE32+ optional header, the section table's entries and their
// flags, and the compatibility entry through which 32-bit firmware finds the
// image's 32-bit entry.  Laid out as the published PE/COFF format fixes them;
// the image builder writes them, and anything that reads the file back can
// use the same records.
#pragma once

#include "image/lib/types.h"

namespace boot {

struct [[gnu::packed]] coff_file_header {
  u16 machine;
  u16 section_count;
  u32 time_date_stamp;
  u32 symbol_table_pointer;
  u32 symbol_count;
  u16 optional_header_size;
  u16 characteristics;
};
static_assert(sizeof(coff_file_header) == 20);

struct [[gnu::packed]] pe32plus_optional_header {
  u16 magic;
  u8 major_linker_version;
  u8 minor_linker_version;
  u32 size_of_code;
  u32 size_of_initialized_data;
  u32 size_of_uninitialized_data;
  u32 address_of_entry_point;
  u32 base_of_code;
  u64 image_base;
  u32 section_alignment;
  u32 file_alignment;
  u16 major_os_version;
  u16 minor_os_version;
  u16 major_image_version;
  u16 minor_image_version;
  u16 major_subsystem_version;
  u16 minor_subsystem_version;
  u32 win32_version_value;
  u32 size_of_image;
  u32 size_of_headers;
  u32 checksum;
  u16 subsystem;
  u16 dll_characteristics;
  u64 stack_reserve;
  u64 stack_commit;
  u64 heap_reserve;
  u64 heap_commit;
  u32 loader_flags;
  u32 rva_and_size_count;
  u64 data_directories[6];
};
static_assert(sizeof(pe32plus_optional_header) == 0xa0);
static_assert(__builtin_offsetof(pe32plus_optional_header, address_of_entry_point) == 16);
static_assert(__builtin_offsetof(pe32plus_optional_header, size_of_image) == 56);
static_assert(__builtin_offsetof(pe32plus_optional_header, rva_and_size_count) == 108);

struct [[gnu::packed]] pe_section_header {
  char name[8];
  u32 virtual_size;
  u32 virtual_address;
  u32 raw_size;
  u32 raw_pointer;
  u32 relocations_pointer;
  u32 line_numbers_pointer;
  u16 relocation_count;
  u16 line_number_count;
  u32 characteristics;
};
static_assert(sizeof(pe_section_header) == 40);

// pe_section_header.characteristics bits.
inline constexpr u32 section_code = 0x00000020;
inline constexpr u32 section_data = 0x00000040;
inline constexpr u32 section_discardable = 0x02000000;
inline constexpr u32 section_execute = 0x20000000;
inline constexpr u32 section_read = 0x40000000;
inline constexpr u32 section_write = 0x80000000;

// The machine that a compatibility entry serves: 32-bit x86 firmware.
inline constexpr u16 IMAGE_FILE_MACHINE_I386 = 0x014c;

struct [[gnu::packed]] compat_entry {
  u8 compat_entry_type;    // 1
  u8 compat_entry_size;    // 8
  u16 compat_machine;
  u32 compat_entry_point;  // relative address of the 32-bit PE entry
};
static_assert(sizeof(compat_entry) == 8);
static_assert(__builtin_offsetof(compat_entry, compat_machine) == 2);
static_assert(__builtin_offsetof(compat_entry, compat_entry_point) == 4);

}  // namespace boot
