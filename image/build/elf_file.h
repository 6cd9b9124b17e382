// A read-only view of an ELF64 little-endian file, as much of it as the image
// builder needs: the file header, program headers, section headers, symbols
// and the relocation sections that a kernel linked with --emit-relocs keeps.
// The records follow the published ELF64 object-file format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace boot {

// Every failure of the builder is reported through this one exception; its
// text is the message the user sees.
struct build_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "0x1f" for messages.
std::string hex(uint64_t v);
inline uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

#pragma pack(push, 1)
struct elf64_file_header {
  uint8_t ident[16];
  uint16_t type;
  uint16_t machine;
  uint32_t version;
  uint64_t entry;
  uint64_t phoff;
  uint64_t shoff;
  uint32_t flags;
  uint16_t ehsize;
  uint16_t phentsize;
  uint16_t phnum;
  uint16_t shentsize;
  uint16_t shnum;
  uint16_t shstrndx;
};
static_assert(sizeof(elf64_file_header) == 64);
static_assert(offsetof(elf64_file_header, entry) == 0x18);
static_assert(offsetof(elf64_file_header, phoff) == 0x20);
static_assert(offsetof(elf64_file_header, phnum) == 0x38);

struct elf64_program_header {
  uint32_t type;
  uint32_t flags;
  uint64_t offset;
  uint64_t vaddr;
  uint64_t paddr;
  uint64_t filesz;
  uint64_t memsz;
  uint64_t align;
};
static_assert(sizeof(elf64_program_header) == 56);
static_assert(offsetof(elf64_program_header, paddr) == 0x18);
static_assert(offsetof(elf64_program_header, align) == 0x30);

struct elf64_section_header {
  uint32_t name;
  uint32_t type;
  uint64_t flags;
  uint64_t addr;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
  uint32_t info;
  uint64_t addralign;
  uint64_t entsize;
};
static_assert(sizeof(elf64_section_header) == 64);

struct elf64_symbol {
  uint32_t name;
  uint8_t info;
  uint8_t other;
  uint16_t shndx;
  uint64_t value;
  uint64_t size;
};
static_assert(sizeof(elf64_symbol) == 24);

struct elf64_rela {
  uint64_t offset;
  uint64_t info;
  int64_t addend;
};
static_assert(sizeof(elf64_rela) == 24);

struct elf64_rel {
  uint64_t offset;
  uint64_t info;
};
static_assert(sizeof(elf64_rel) == 16);
#pragma pack(pop)

namespace elf {
inline constexpr uint16_t type_exec = 2;
inline constexpr uint16_t machine_x86_64 = 62;
inline constexpr uint32_t pt_load = 1;
inline constexpr uint32_t pf_x = 1;
inline constexpr uint32_t sht_symtab = 2;
inline constexpr uint32_t sht_rela = 4;
inline constexpr uint32_t sht_nobits = 8;
inline constexpr uint32_t sht_rel = 9;
inline constexpr uint32_t sht_dynsym = 11;
inline constexpr uint64_t shf_alloc = 0x2;
inline constexpr uint64_t shf_execinstr = 0x4;
inline constexpr uint16_t shn_undef = 0;
inline constexpr uint16_t shn_loreserve = 0xff00;
inline constexpr uint16_t shn_abs = 0xfff1;
inline constexpr uint16_t shn_common = 0xfff2;
inline constexpr uint8_t stb_weak = 2;
}  // namespace elf

// One symbol with its resolved name.
struct elf_symbol {
  std::string name;
  uint64_t value = 0;
  uint16_t section = 0;
  uint8_t binding = 0;
  uint8_t kind = 0;
};

// One relocation of a kept relocation section, in the form of a RELA entry.
struct elf_relocation {
  uint64_t offset = 0;  // the field's link-time address
  uint32_t type = 0;
  uint32_t symbol = 0;  // index into the symbol table the section links to
  int64_t addend = 0;
};

struct elf_relocation_section {
  std::string name;
  uint32_t index = 0;           // the relocation section's own index
  uint32_t target_section = 0;  // section the relocations patch
  uint32_t symbol_table = 0;    // section index of the symbol table
};

class elf_file {
 public:
  // Parses the file; throws build_error when the bytes are not a well-formed
  // ELF64 little-endian file (every table must lie inside the file).
  explicit elf_file(std::span<const uint8_t> bytes);

  const elf64_file_header& header() const { return header_; }
  const std::vector<elf64_program_header>& program_headers() const { return phdrs_; }
  const std::vector<elf64_section_header>& sections() const { return shdrs_; }
  std::string section_name(size_t index) const;
  std::span<const uint8_t> section_bytes(size_t index) const;

  // The symbols of the section with the given index (a symbol table).
  std::vector<elf_symbol> symbols(size_t symtab_index) const;
  // The symbols of the file's first symbol table, or none.
  std::vector<elf_symbol> symbols() const;
  // Value of the named symbol from the first symbol table; throws when absent.
  uint64_t symbol_value(const std::string& name) const;
  bool has_symbol(const std::string& name) const;

  // The relocation sections; each holds a whole number of entries.  Their
  // entries are read on request, so that the relocations of debug data, which
  // may be far larger than the kernel, are never read when nobody needs them.
  std::vector<elf_relocation_section> relocation_sections() const;
  std::vector<elf_relocation> relocations(const elf_relocation_section& section) const;

  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const uint8_t> bytes_;
  elf64_file_header header_{};
  std::vector<elf64_program_header> phdrs_;
  std::vector<elf64_section_header> shdrs_;
  std::string string_at(size_t strtab_index, uint32_t offset) const;
};

// Reads a whole regular file of at most max_bytes.  Kind and size are checked
// on the open file before any byte is read, so that a device, a pipe or a
// huge file is refused at once instead of blocking or filling the memory;
// `what` names the file in those messages ("kernel file").
inline constexpr uint64_t default_read_limit = 0xffffffffu;
std::vector<uint8_t> read_file(const std::string& path, uint64_t max_bytes = default_read_limit,
                               const std::string& what = "file");
// Creates or truncates the file and writes all bytes; any failure, including
// one that shows only when the file is closed, throws with the system's
// reason.  Whatever was written then stays: the caller decides about it.
void write_file(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace boot
