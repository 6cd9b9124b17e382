#include "platform/kernel/elf_file.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace kl::elf {
namespace {

// ELF-64 header and table entries, little-endian x86-64.
struct [[gnu::packed]] ehdr {
    unsigned char ident[16];
    std::uint16_t type, machine;
    std::uint32_t version;
    std::uint64_t entry, phoff, shoff;
    std::uint32_t flags;
    std::uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
static_assert(sizeof(ehdr) == 64);
static_assert(offsetof(ehdr, shoff) == 40);
static_assert(offsetof(ehdr, shstrndx) == 62);

struct [[gnu::packed]] shdr {
    std::uint32_t name, type;
    std::uint64_t flags, addr, offset, size;
    std::uint32_t link, info;
    std::uint64_t addralign, entsize;
};
static_assert(sizeof(shdr) == 64);

struct [[gnu::packed]] sym64 {
    std::uint32_t name;
    unsigned char info, other;
    std::uint16_t shndx;
    std::uint64_t value, size;
};
static_assert(sizeof(sym64) == 24);

struct [[gnu::packed]] rela64 {
    std::uint64_t offset, info;
    std::int64_t addend;
};
static_assert(sizeof(rela64) == 24);

constexpr std::uint16_t et_rel = 1;
constexpr std::uint16_t em_x86_64 = 62;

bool in_file(std::string_view bytes, std::uint64_t off, std::uint64_t len)
{
    return off <= bytes.size() && len <= bytes.size() - off;
}

// A NUL-terminated name inside a string table section, or "" when it runs
// off the table.
std::string name_at(std::string_view table, std::uint32_t off)
{
    if (off >= table.size())
        return {};
    auto end = table.find('\0', off);
    if (end == std::string_view::npos)
        return {};
    return std::string(table.substr(off, end - off));
}

}  // namespace

std::string file::parse(std::string_view bytes)
{
    bytes_ = bytes;
    sections_.clear();
    symbols_.clear();
    if (bytes.size() < sizeof(ehdr))
        return "file too short for an ELF header";
    ehdr h;
    std::memcpy(&h, bytes.data(), sizeof h);
    if (std::memcmp(h.ident, "\x7f" "ELF", 4) != 0)
        return "not an ELF file";
    if (h.ident[4] != 2 || h.ident[5] != 1)
        return "not a little-endian ELF-64 file";
    if (h.type != et_rel || h.machine != em_x86_64)
        return "not an x86-64 relocatable file";
    if (h.shentsize != sizeof(shdr) || h.shnum == 0)
        return "bad section header table";
    if (!in_file(bytes, h.shoff, std::uint64_t(h.shnum) * sizeof(shdr)))
        return "section header table outside the file";
    if (h.shstrndx >= h.shnum)
        return "bad section name table index";

    std::vector<shdr> raw(h.shnum);
    std::memcpy(raw.data(), bytes.data() + h.shoff, h.shnum * sizeof(shdr));
    for (const auto &s : raw) {
        if (s.type != sht_nobits && !in_file(bytes, s.offset, s.size))
            return "section contents outside the file";
        if (s.addralign > 1 && (s.addralign & (s.addralign - 1)))
            return "section alignment not a power of two";
        if (s.addralign > 4096)
            return "section alignment too large";
    }
    std::string_view names;
    if (raw[h.shstrndx].type == sht_strtab)
        names = bytes.substr(raw[h.shstrndx].offset, raw[h.shstrndx].size);
    for (const auto &s : raw) {
        section out;
        out.name = name_at(names, s.name);
        out.type = s.type;
        out.flags = s.flags;
        out.offset = s.offset;
        out.size = s.size;
        out.link = s.link;
        out.info = s.info;
        out.align = s.addralign ? s.addralign : 1;
        out.entsize = s.entsize;
        sections_.push_back(out);
    }

    int symtabs = 0;
    for (const auto &s : sections_) {
        if (s.type != sht_symtab)
            continue;
        if (++symtabs > 1)
            return "more than one symbol table";
        if (s.entsize != sizeof(sym64) || s.size % sizeof(sym64))
            return "bad symbol table entry size";
        // Every table starts with the null symbol, which the loader marks
        // as known before it looks at the rest.
        if (s.size == 0)
            return "empty symbol table";
        if (s.link >= sections_.size() || sections_[s.link].type != sht_strtab)
            return "bad symbol string table";
        std::string_view strs = bytes.substr(sections_[s.link].offset, sections_[s.link].size);
        for (std::uint64_t off = 0; off < s.size; off += sizeof(sym64)) {
            sym64 e;
            std::memcpy(&e, bytes.data() + s.offset + off, sizeof e);
            symbol y;
            y.name = name_at(strs, e.name);
            y.value = e.value;
            y.size = e.size;
            y.shndx = e.shndx;
            y.bind = e.info >> 4;
            y.type = e.info & 0xf;
            if (y.shndx != shn_undef && y.shndx < shn_loreserve && y.shndx >= sections_.size())
                return "symbol in a section that does not exist";
            symbols_.push_back(y);
        }
    }
    if (symtabs == 0)
        return "no symbol table";

    for (const auto &s : sections_) {
        if (s.type == sht_rel)
            return "REL relocations are not supported";
        if (s.type != sht_rela)
            continue;
        if (s.entsize != sizeof(rela64) || s.size % sizeof(rela64))
            return "bad relocation entry size";
        if (s.info >= sections_.size())
            return "relocation section for a section that does not exist";
    }
    return {};
}

std::vector<relocation> file::relocations(std::size_t rela_index) const
{
    std::vector<relocation> out;
    const section &s = sections_.at(rela_index);
    for (std::uint64_t off = 0; off + sizeof(rela64) <= s.size; off += sizeof(rela64)) {
        rela64 r;
        std::memcpy(&r, bytes_.data() + s.offset + off, sizeof r);
        out.push_back({r.offset, std::uint32_t(r.info & 0xffffffffu), std::uint32_t(r.info >> 32), r.addend});
    }
    return out;
}

std::string_view file::contents(std::size_t index) const
{
    const section &s = sections_.at(index);
    if (s.type == sht_nobits)
        return {};
    return bytes_.substr(s.offset, s.size);
}

long file::find(std::string_view name) const
{
    for (std::size_t i = 0; i < sections_.size(); ++i)
        if (sections_[i].name == name)
            return long(i);
    return -1;
}

bool holds_static_constructors(const section &s)
{
    bool table = s.type == sht_init_array || s.type == sht_preinit_array || s.type == sht_fini_array ||
                 s.name.rfind(".ctors", 0) == 0 || s.name.rfind(".dtors", 0) == 0 ||
                 s.name.rfind(".init_array", 0) == 0 || s.name.rfind(".fini_array", 0) == 0;
    return table && s.size != 0;
}

std::string read_file(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot open " + path;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return {};
}

}  // namespace kl::elf
