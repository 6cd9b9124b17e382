// A read-only view of an ELF64 little-endian file, as much of it as the image
// builder needs: the file header, program headers, section headers, symbols
// and the relocation sections that a kernel linked with --emit-relocs keeps.
// The records and the bounded reading are the ground's (elf_records.h,
// elf_reader.h); what is the builder's own is its policy: any kind of file
// is read, names may run to the end of their table, and every fault ends
// the build with its message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/lib/elf_reader.h"
#include "image/lib/records/elf_records.h"

namespace boot {

// Every failure of the builder is reported through this one exception; its
// text is the message the user sees.
struct build_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "0x1f" for messages.
std::string hex(uint64_t v);
inline uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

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

  const elf64_file_header& header() const { return reader_.header(); }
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
  elf_reader reader_;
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
