// The ELF64 records as the published object-file format and its x86-64
// supplement lay them out: the file header, program headers, section
// headers, symbols and relocation entries, and the numbers this system
// reads in them.  The image's unpacker reads the kernel proper's headers by
// these offsets, and the host tools that read whole files (the image
// builder, the module loader and its build tool) read them through
// elf_reader (image/lib/elf_reader.h).
#pragma once

#include "image/lib/types.h"

namespace boot {

struct [[gnu::packed]] elf64_file_header {
  u8 ident[16];
  u16 type;
  u16 machine;
  u32 version;
  u64 entry;
  u64 phoff;
  u64 shoff;
  u32 flags;
  u16 ehsize;
  u16 phentsize;
  u16 phnum;
  u16 shentsize;
  u16 shnum;
  u16 shstrndx;
};
static_assert(sizeof(elf64_file_header) == 64);
static_assert(__builtin_offsetof(elf64_file_header, entry) == 0x18);
static_assert(__builtin_offsetof(elf64_file_header, phoff) == 0x20);
static_assert(__builtin_offsetof(elf64_file_header, shoff) == 0x28);
static_assert(__builtin_offsetof(elf64_file_header, phnum) == 0x38);
static_assert(__builtin_offsetof(elf64_file_header, shstrndx) == 0x3e);

struct [[gnu::packed]] elf64_program_header {
  u32 type;
  u32 flags;
  u64 offset;
  u64 vaddr;
  u64 paddr;
  u64 filesz;
  u64 memsz;
  u64 align;
};
static_assert(sizeof(elf64_program_header) == 56);
static_assert(__builtin_offsetof(elf64_program_header, flags) == 4);
static_assert(__builtin_offsetof(elf64_program_header, offset) == 8);
static_assert(__builtin_offsetof(elf64_program_header, paddr) == 0x18);
static_assert(__builtin_offsetof(elf64_program_header, filesz) == 0x20);
static_assert(__builtin_offsetof(elf64_program_header, align) == 0x30);

struct [[gnu::packed]] elf64_section_header {
  u32 name;
  u32 type;
  u64 flags;
  u64 addr;
  u64 offset;
  u64 size;
  u32 link;
  u32 info;
  u64 addralign;
  u64 entsize;
};
static_assert(sizeof(elf64_section_header) == 64);

struct [[gnu::packed]] elf64_symbol {
  u32 name;
  u8 info;  // binding in the high nibble, kind in the low one
  u8 other;
  u16 shndx;
  u64 value;
  u64 size;
};
static_assert(sizeof(elf64_symbol) == 24);

struct [[gnu::packed]] elf64_rela {
  u64 offset;
  u64 info;  // symbol index in the high half, relocation type in the low one
  s64 addend;
};
static_assert(sizeof(elf64_rela) == 24);

struct [[gnu::packed]] elf64_rel {
  u64 offset;
  u64 info;
};
static_assert(sizeof(elf64_rel) == 16);

namespace elf {

// ident[]: the magic bytes, then the class and the byte order.
inline constexpr u8 magic[4] = {0x7f, 'E', 'L', 'F'};
inline constexpr u32 ident_class = 4;
inline constexpr u32 ident_data = 5;
inline constexpr u8 class_64 = 2;
inline constexpr u8 data_little_endian = 1;

inline constexpr u16 type_rel = 1;
inline constexpr u16 type_exec = 2;
inline constexpr u16 machine_x86_64 = 62;

inline constexpr u32 pt_load = 1;
inline constexpr u32 pf_x = 1;

inline constexpr u32 sht_progbits = 1;
inline constexpr u32 sht_symtab = 2;
inline constexpr u32 sht_strtab = 3;
inline constexpr u32 sht_rela = 4;
inline constexpr u32 sht_nobits = 8;
inline constexpr u32 sht_rel = 9;
inline constexpr u32 sht_dynsym = 11;
inline constexpr u32 sht_init_array = 14;
inline constexpr u32 sht_fini_array = 15;
inline constexpr u32 sht_preinit_array = 16;

inline constexpr u64 shf_write = 0x1;
inline constexpr u64 shf_alloc = 0x2;
inline constexpr u64 shf_execinstr = 0x4;

inline constexpr u16 shn_undef = 0;
inline constexpr u16 shn_loreserve = 0xff00;
inline constexpr u16 shn_abs = 0xfff1;
inline constexpr u16 shn_common = 0xfff2;

inline constexpr u8 stb_local = 0;
inline constexpr u8 stb_global = 1;
inline constexpr u8 stb_weak = 2;
inline constexpr u8 stt_section = 3;
inline constexpr u8 stt_file = 4;

// x86-64 relocation types.
inline constexpr u32 r_x86_64_none = 0;
inline constexpr u32 r_x86_64_64 = 1;
inline constexpr u32 r_x86_64_pc32 = 2;
inline constexpr u32 r_x86_64_plt32 = 4;
inline constexpr u32 r_x86_64_gotpcrel = 9;
inline constexpr u32 r_x86_64_32 = 10;
inline constexpr u32 r_x86_64_32s = 11;
inline constexpr u32 r_x86_64_16 = 12;
inline constexpr u32 r_x86_64_pc16 = 13;
inline constexpr u32 r_x86_64_8 = 14;
inline constexpr u32 r_x86_64_pc8 = 15;
inline constexpr u32 r_x86_64_pc64 = 24;
inline constexpr u32 r_x86_64_size32 = 32;
inline constexpr u32 r_x86_64_size64 = 33;
inline constexpr u32 r_x86_64_gotpcrelx = 41;
inline constexpr u32 r_x86_64_rex_gotpcrelx = 42;

constexpr u8 symbol_binding(u8 info) { return static_cast<u8>(info >> 4); }
constexpr u8 symbol_kind(u8 info) { return static_cast<u8>(info & 0xf); }
constexpr u32 relocation_type(u64 info) { return static_cast<u32>(info); }
constexpr u32 relocation_symbol(u64 info) { return static_cast<u32>(info >> 32); }

}  // namespace elf

}  // namespace boot
