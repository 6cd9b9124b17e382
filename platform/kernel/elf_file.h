// A checked view of an x86-64 ELF relocatable file (a module file), shared
// by the loader and the build's modfinal tool.  Every offset and index it
// reads through is checked against the file before use, so a damaged file
// gives an error, never a wild read.
#ifndef PLATFORM_KERNEL_ELF_FILE_H
#define PLATFORM_KERNEL_ELF_FILE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image/lib/records/elf_records.h"

namespace kl::elf {

// The ELF64 records, numbers and bounded reading are the ground's
// (image/lib/records/elf_records.h, image/lib/elf_reader.h), shared with the
// image builder; this view is the loader's policy on top of them: module
// files only, every name terminated, one symbol table, RELA relocations,
// and a fault is a message, not an exception.
using namespace boot::elf;

struct section {
    std::string name;
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
    // For a RELA section, the index of the section it patches, which the
    // view does not check: it may lie past the section table.
    std::uint32_t info = 0;
    std::uint64_t align = 1;
    std::uint64_t entsize = 0;
};

struct symbol {
    std::string name;
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    std::uint16_t shndx = 0;
    std::uint8_t bind = 0;
    std::uint8_t type = 0;
};

struct relocation {
    std::uint64_t offset;
    std::uint32_t type;
    std::uint32_t sym;
    std::int64_t addend;
};

class file {
public:
    // Parses `bytes` (kept by reference: it must outlive the view).  Returns
    // an empty string on success, else what is wrong.
    std::string parse(std::string_view bytes);

    const std::vector<section> &sections() const { return sections_; }
    const std::vector<symbol> &symbols() const { return symbols_; }
    // Relocations of a RELA section (index into sections()).
    std::vector<relocation> relocations(std::size_t rela_index) const;
    // Contents of a section (empty for NOBITS).
    std::string_view contents(std::size_t index) const;
    // Index of the first section named `name`, or -1.
    long find(std::string_view name) const;

private:
    std::string_view bytes_;
    std::vector<section> sections_;
    std::vector<symbol> symbols_;
};

// Whether a section is a table of static constructors or destructors,
// which nothing in the layer would ever call.
bool holds_static_constructors(const section &s);

// Reads a whole file; empty string on success, else the error text.
std::string read_file(const std::string &path, std::string &out);

}  // namespace kl::elf

#endif
