/*
 * Turns the raw bytes of a module file into lists of sections and symbols, and refuses damaged
 * input with a message. Parsing comes first: it checks the header, the section table and the
 * bounds and alignment of every section, then fills the section list, then the symbol list, and
 * last checks the relocation sections. The later queries slice the caller's bytes by the offsets
 * stored then, without checking them again, so they need a successful parse and bytes that are
 * still alive.
 */
#include "platform/kernel/elf_file.h"

#include <fstream>
#include <sstream>

#include "image/lib/elf_reader.h"

namespace kl::elf {
namespace {

const boot::u8 *as_bytes(std::string_view text)
{
    return reinterpret_cast<const boot::u8 *>(text.data());
}

// The loader's words for the reader's faults.
const char *fault_message(boot::elf_fault fault)
{
    // parse returns this text as its result, where an empty string means success, so a fault that
    // can reach parse needs words of its own here.
    switch (fault) {
    case boot::elf_fault::too_short:
        return "file too short for an ELF header";
    case boot::elf_fault::bad_magic:
        return "not an ELF file";
    case boot::elf_fault::not_64bit:
    case boot::elf_fault::not_little_endian:
        return "not a little-endian ELF-64 file";
    case boot::elf_fault::section_header_size:
        return "bad section header table";
    case boot::elf_fault::section_headers_outside:
        return "section header table outside the file";
    case boot::elf_fault::program_header_size:
    case boot::elf_fault::program_headers_outside:
    case boot::elf_fault::none:
        break;
    }
    return "";
}

// A NUL-terminated name inside a string table section, or "" when it runs
// off the table.
std::string name_at(boot::elf_bytes table, std::uint32_t off)
{
    const boot::elf_string name = boot::elf_reader::string_at(table, off);
    return name.terminated ? std::string(name.text, name.length) : std::string();
}

}  // namespace

std::string file::parse(std::string_view bytes)
{
    // The lists are emptied first so the object can parse again. After an error they may be partly
    // filled, so use them only when the result is empty.
    bytes_ = bytes;
    sections_.clear();
    symbols_.clear();
    boot::elf_reader reader(as_bytes(bytes), bytes.size());
    if (boot::elf_fault f = reader.read_header(); f != boot::elf_fault::none)
        return fault_message(f);
    const boot::elf64_file_header &h = reader.header();
    if (h.type != type_rel || h.machine != machine_x86_64)
        return "not an x86-64 relocatable file";
    // Module files have no program headers; only the section table is read.
    if (h.shnum == 0)
        return "bad section header table";
    boot::elf_table<boot::elf64_section_header> table;
    if (boot::elf_fault f = reader.section_headers(&table); f != boot::elf_fault::none)
        return fault_message(f);
    // Checked before the index is used on raw below.
    if (h.shstrndx >= h.shnum)
        return "bad section name table index";

    std::vector<boot::elf64_section_header> raw;
    for (std::uint64_t i = 0; i < table.count; ++i)
        raw.push_back(table[i]);
    for (const auto &s : raw) {
        // All sections pass here before any contents are read; contents() and relocations() rely
        // on it when they slice the file.
        if (!reader.contents_inside(s))
            return "section contents outside the file";
        // A power of two shares no bit with the number below it: 16 & 15 is 0, but 24 & 23 is 16,
        // so 24 is refused. 0 and 1 both mean no constraint and skip the test.
        if (s.addralign > 1 && (s.addralign & (s.addralign - 1)))
            return "section alignment not a power of two";
        if (s.addralign > 4096)
            return "section alignment too large";
    }
    boot::elf_bytes names;
    if (raw[h.shstrndx].type == sht_strtab)
        names = reader.contents(raw[h.shstrndx]);
    for (const auto &s : raw) {
        section out;
        out.name = name_at(names, s.name);
        out.type = s.type;
        out.flags = s.flags;
        out.offset = s.offset;
        out.size = s.size;
        out.link = s.link;
        out.info = s.info;
        // 0 becomes 1, so users can round up to align without a special case.
        out.align = s.addralign ? s.addralign : 1;
        out.entsize = s.entsize;
        sections_.push_back(out);
    }

    int symtabs = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // sections_ and raw hold the same sections in the same order, so an index or link is good
        // for both.
        const section &s = sections_[i];
        if (s.type != sht_symtab)
            continue;
        if (++symtabs > 1)
            return "more than one symbol table";
        // Entries are 24 bytes in ELF-64: 240 bytes give 10 symbols, while 250 would leave a
        // partial one and are refused.
        if (s.entsize != sizeof(boot::elf64_symbol) || s.size % sizeof(boot::elf64_symbol))
            return "bad symbol table entry size";
        // Every table starts with the null symbol, which the loader marks
        // as known before it looks at the rest.
        if (s.size == 0)
            return "empty symbol table";
        if (s.link >= sections_.size() || sections_[s.link].type != sht_strtab)
            return "bad symbol string table";
        const boot::elf_bytes strs = reader.contents(raw[s.link]);
        const boot::elf_table<boot::elf64_symbol> entries = reader.entries<boot::elf64_symbol>(raw[i]);
        for (std::uint64_t k = 0; k < entries.count; ++k) {
            const boot::elf64_symbol e = entries[k];
            symbol y;
            y.name = name_at(strs, e.name);
            y.value = e.value;
            y.size = e.size;
            y.shndx = e.shndx;
            y.bind = symbol_binding(e.info);
            y.type = symbol_kind(e.info);
            // Index 0 marks an undefined symbol and the reserved range holds special meanings such
            // as absolute values, so neither names a section. With 12 sections, index 12 is
            // refused and 0xfff1 passes.
            if (y.shndx != shn_undef && y.shndx < shn_loreserve && y.shndx >= sections_.size())
                return "symbol in a section that does not exist";
            // The null symbol is kept too, so a position in symbols_ equals the symbol number that
            // relocations use.
            symbols_.push_back(y);
        }
    }
    if (symtabs == 0)
        return "no symbol table";

    for (const auto &s : sections_) {
        // REL entries keep the addend in the patched bytes, while the relocation record here
        // expects an explicit one.
        if (s.type == sht_rel)
            return "REL relocations are not supported";
        if (s.type != sht_rela)
            continue;
        // relocations() divides the size by the entry size without checking, and depends on this
        // test.
        if (s.entsize != sizeof(boot::elf64_rela) || s.size % sizeof(boot::elf64_rela))
            return "bad relocation entry size";
        // The section it patches (its info) may lie past the table: the
        // loader refuses that, naming the module, which it knows only once
        // the file is read.
    }
    return {};
}

std::vector<relocation> file::relocations(std::size_t rela_index) const
{
    // at() throws for an index out of range. The section's type is not looked at here, so the
    // caller must pass a RELA section; one of 48 bytes yields two relocations.
    const section &s = sections_.at(rela_index);
    const boot::elf_table<boot::elf64_rela> table{as_bytes(bytes_) + s.offset, s.size / sizeof(boot::elf64_rela)};
    std::vector<relocation> out;
    for (std::uint64_t i = 0; i < table.count; ++i) {
        const boot::elf64_rela r = table[i];
        out.push_back({r.offset, relocation_type(r.info), relocation_symbol(r.info), r.addend});
    }
    return out;
}

std::string_view file::contents(std::size_t index) const
{
    const section &s = sections_.at(index);
    // A NOBITS section such as .bss has a size but no bytes in the file, so its offset must not be
    // used to slice.
    if (s.type == sht_nobits)
        return {};
    return bytes_.substr(s.offset, s.size);
}

long file::find(std::string_view name) const
{
    // Names need not be unique and the lowest index wins. Test for -1 before passing the result to
    // contents().
    for (std::size_t i = 0; i < sections_.size(); ++i)
        if (sections_[i].name == name)
            return long(i);
    return -1;
}

bool holds_static_constructors(const section &s)
{
    // Old-style .ctors and .dtors tables have no section type of their own, hence the names. rfind
    // at position 0 is a prefix test, so .init_array.00100 matches too; an empty table does not
    // count.
    bool table = s.type == sht_init_array || s.type == sht_preinit_array || s.type == sht_fini_array ||
                 s.name.rfind(".ctors", 0) == 0 || s.name.rfind(".dtors", 0) == 0 ||
                 s.name.rfind(".init_array", 0) == 0 || s.name.rfind(".fini_array", 0) == 0;
    return table && s.size != 0;
}

std::string read_file(const std::string &path, std::string &out)
{
    // When the open fails, out keeps its old value. An empty file reads as success with out empty.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot open " + path;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return {};
}

}  // namespace kl::elf
