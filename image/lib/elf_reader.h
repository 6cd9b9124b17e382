// Bounded reading of an ELF64 little-endian file held whole in memory, for
// the host tools that read whole files: the image builder (kernels and the
// protected-mode link) and the module loader with its build tool (module
// files).  Every table and every section's contents is checked against the
// file before it is read, so a damaged file gives a fault, never a read
// outside it.  What a tool accepts beyond that (the kind of file, its rules
// for sections, symbols and names) and how it reports a fault is the tool's
// own policy, with one exception: which sections a relocation section may
// patch is one rule for every tool that applies relocations.
//
// The reader uses nothing but the ground's types and the ELF records, so
// every host tool can use it; nothing in the image does.
#pragma once

#include "image/lib/records/elf_records.h"
#include "image/lib/types.h"

namespace boot {

// What the reader finds wrong, in the order it looks.
enum class elf_fault : u8 {
  none,
  too_short,                // fewer bytes than a file header
  bad_magic,                // the first four bytes are not 0x7f "ELF"
  not_64bit,                // a class other than 64-bit
  not_little_endian,        // a byte order other than little-endian
  program_header_size,      // program headers that are not 56 bytes each
  program_headers_outside,  // a program-header table that runs past the file
  section_header_size,      // section headers that are not 64 bytes each
  section_headers_outside,  // a section-header table that runs past the file
};

// Whether [offset, offset + count * entry_size) lies inside size bytes,
// without forming the end (which a damaged count or offset overflows).
constexpr bool elf_range_inside(u64 offset, u64 count, u64 entry_size, u64 size) {
  return offset <= size && (entry_size == 0 || count <= (size - offset) / entry_size);
}

// Some bytes of the file.
struct elf_bytes {
  const u8* data = nullptr;
  u64 size = 0;
};

// The records of one table where they lie in the file; each is copied out,
// so the file needs no alignment.
template <class Record>
struct elf_table {
  const u8* first = nullptr;
  u64 count = 0;

  Record operator[](u64 i) const {
    Record record;
    __builtin_memcpy(&record, first + i * sizeof(Record), sizeof(Record));
    return record;
  }
};

// A string of a string table: its text runs to the NUL or, when the table
// ends first, to the table's end (terminated false).  An offset outside the
// table gives no text.
struct elf_string {
  const char* text = nullptr;
  u64 length = 0;
  bool terminated = false;
};

// What a relocation section does with the section it names as the one it
// patches (its info field).  A relocation section patches a loaded section,
// or program data that is not loaded, such as debug information, which no
// loader needs; any other target would leave the fields it was made for
// unpatched wherever they really are, so a tool refuses it.
enum class relocation_target : u8 {
  applied,             // an allocated section with contents
  skipped,             // program data that is not allocated (debug information)
  no_section,          // index 0
  missing,             // an index beyond the section table
  itself,
  string_table,
  symbol_table,
  relocation_section,
  zero_filled,         // a section without contents (NOBITS)
  other_kind,          // neither allocated nor program data
};

// The rule, for any section record with the ELF type and flags (the tools
// keep their own records of the section table).
template <class Section>
constexpr relocation_target relocation_target_of(u64 own_index, u64 target_index, const Section* sections,
                                                 u64 section_count) {
  if (target_index == 0) return relocation_target::no_section;
  if (target_index >= section_count) return relocation_target::missing;
  if (target_index == own_index) return relocation_target::itself;
  const Section& target = sections[target_index];
  switch (target.type) {
    case elf::sht_strtab:
      return relocation_target::string_table;
    case elf::sht_symtab:
    case elf::sht_dynsym:
      return relocation_target::symbol_table;
    case elf::sht_rela:
    case elf::sht_rel:
      return relocation_target::relocation_section;
    case elf::sht_nobits:
      return relocation_target::zero_filled;
    default:
      break;
  }
  if (target.flags & elf::shf_alloc) return relocation_target::applied;
  if (target.type == elf::sht_progbits) return relocation_target::skipped;
  return relocation_target::other_kind;
}

// Whether a refused target is a section of the file, which a message names
// before these words.
constexpr bool relocation_target_named(relocation_target target) {
  return target != relocation_target::no_section && target != relocation_target::missing &&
         target != relocation_target::itself;
}

// The refusal in words, for "<relocation section> patches <words>" or, for a
// named target, "<relocation section> patches <target>, <words>"; a missing
// target's message names its index before the words.
constexpr const char* relocation_target_words(relocation_target target) {
  switch (target) {
    case relocation_target::applied:
    case relocation_target::skipped:
      return "";
    case relocation_target::no_section:
      return "no section (index 0)";
    case relocation_target::missing:
      return "which does not exist";
    case relocation_target::itself:
      return "itself";
    case relocation_target::string_table:
      return "a string table";
    case relocation_target::symbol_table:
      return "a symbol table";
    case relocation_target::relocation_section:
      return "a relocation section";
    case relocation_target::zero_filled:
      return "a zero-filled section without contents";
    case relocation_target::other_kind:
      return "a section that is neither loaded nor program data";
  }
  return "";
}

class elf_reader {
 public:
  elf_reader(const u8* bytes, u64 size) : bytes_(bytes), size_(size) {}

  // Checks the identification and takes the file header, which everything
  // below reads.
  elf_fault read_header() {
    if (size_ < sizeof(elf64_file_header)) return elf_fault::too_short;
    __builtin_memcpy(&header_, bytes_, sizeof header_);
    if (__builtin_memcmp(header_.ident, elf::magic, sizeof elf::magic) != 0) return elf_fault::bad_magic;
    if (header_.ident[elf::ident_class] != elf::class_64) return elf_fault::not_64bit;
    if (header_.ident[elf::ident_data] != elf::data_little_endian) return elf_fault::not_little_endian;
    return elf_fault::none;
  }
  const elf64_file_header& header() const { return header_; }

  // The program-header table (empty when the file has none).
  elf_fault program_headers(elf_table<elf64_program_header>* table) const {
    return header_table(header_.phoff, header_.phnum, header_.phentsize, elf_fault::program_header_size,
                        elf_fault::program_headers_outside, table);
  }

  // The section-header table (empty when the file has none).
  elf_fault section_headers(elf_table<elf64_section_header>* table) const {
    return header_table(header_.shoff, header_.shnum, header_.shentsize, elf_fault::section_header_size,
                        elf_fault::section_headers_outside, table);
  }

  // Whether a section's contents lie inside the file; a section without
  // contents in the file (NOBITS) always passes.
  bool contents_inside(const elf64_section_header& section) const {
    return section.type == elf::sht_nobits || elf_range_inside(section.offset, 1, section.size, size_);
  }

  // A section's contents (none for NOBITS).  Only for a section whose
  // contents lie inside the file.
  elf_bytes contents(const elf64_section_header& section) const {
    if (section.type == elf::sht_nobits) return {};
    return {bytes_ + section.offset, section.size};
  }

  // A section's contents as a table of records; a torn last record is not
  // counted.
  template <class Record>
  elf_table<Record> entries(const elf64_section_header& section) const {
    const elf_bytes bytes = contents(section);
    return {bytes.data, bytes.size / sizeof(Record)};
  }

  // The string at offset in a string table's contents.
  static elf_string string_at(elf_bytes table, u32 offset) {
    if (offset >= table.size) return {};
    const char* text = reinterpret_cast<const char*>(table.data) + offset;
    const u64 room = table.size - offset;
    u64 length = 0;
    while (length < room && text[length] != '\0') ++length;
    return {text, length, length < room};
  }

 private:
  // A table the file header places: entries of the record's size, all of
  // them inside the file.
  template <class Record>
  elf_fault header_table(u64 offset, u16 count, u16 entry_size, elf_fault wrong_size, elf_fault outside,
                         elf_table<Record>* table) const {
    *table = {};
    if (count == 0) return elf_fault::none;
    if (entry_size != sizeof(Record)) return wrong_size;
    if (!elf_range_inside(offset, count, sizeof(Record), size_)) return outside;
    *table = {bytes_ + offset, count};
    return elf_fault::none;
  }

  const u8* bytes_;
  u64 size_;
  elf64_file_header header_{};
};

}  // namespace boot
