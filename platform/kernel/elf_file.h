// A checked view of an x86-64 ELF relocatable file (a module file), shared
// by the loader and the build's modfinal tool.  Every offset and index is
// checked against the file before use, so a damaged file gives an error,
// never a wild read.
#ifndef PLATFORM_KERNEL_ELF_FILE_H
#define PLATFORM_KERNEL_ELF_FILE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kl::elf {

// Section types and flags, relocation types and symbol values used here
// (ELF-64 object file format, System V x86-64 ABI supplement).
constexpr std::uint32_t sht_progbits = 1;
constexpr std::uint32_t sht_symtab = 2;
constexpr std::uint32_t sht_strtab = 3;
constexpr std::uint32_t sht_rela = 4;
constexpr std::uint32_t sht_nobits = 8;
constexpr std::uint32_t sht_rel = 9;
constexpr std::uint32_t sht_init_array = 14;
constexpr std::uint32_t sht_fini_array = 15;
constexpr std::uint32_t sht_preinit_array = 16;
constexpr std::uint64_t shf_write = 0x1;
constexpr std::uint64_t shf_alloc = 0x2;
constexpr std::uint64_t shf_execinstr = 0x4;
constexpr std::uint16_t shn_undef = 0;
constexpr std::uint16_t shn_loreserve = 0xff00;
constexpr std::uint16_t shn_abs = 0xfff1;
constexpr std::uint16_t shn_common = 0xfff2;
constexpr std::uint8_t stb_local = 0;
constexpr std::uint8_t stb_global = 1;
constexpr std::uint8_t stb_weak = 2;
constexpr std::uint8_t stt_section = 3;
constexpr std::uint8_t stt_file = 4;

constexpr std::uint32_t r_x86_64_none = 0;
constexpr std::uint32_t r_x86_64_64 = 1;
constexpr std::uint32_t r_x86_64_pc32 = 2;
constexpr std::uint32_t r_x86_64_plt32 = 4;
constexpr std::uint32_t r_x86_64_gotpcrel = 9;
constexpr std::uint32_t r_x86_64_32 = 10;
constexpr std::uint32_t r_x86_64_32s = 11;
constexpr std::uint32_t r_x86_64_pc64 = 24;
constexpr std::uint32_t r_x86_64_gotpcrelx = 41;
constexpr std::uint32_t r_x86_64_rex_gotpcrelx = 42;

struct section {
    std::string name;
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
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
