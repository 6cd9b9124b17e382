// The module loader.
//
// A module file is an x86-64 ELF relocatable object built by kernel_module()
// (Module.cmake): small code model, position independent, outside symbols
// reached through GOT relocations.  The loader maps all allocated sections in
// one anonymous mapping: code first (then made read-execute), data behind it
// (read-write), followed by the module's GOT slots.  A direct call to an
// outside symbol (PLT32/PC32 out of reach) goes through a 16-byte trampoline
// placed in the code part, so the module can live anywhere in the process.
#include "platform/kernel/loader.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <unordered_map>

#include "image/lib/elf_reader.h"
#include "platform/kernel/elf_file.h"
#include "platform/kernel/kfail.h"
#include "platform/kernel/klayer.h"
#include "platform/kernel/module_format.h"
#include "platform/kernel/symbols.h"

namespace kl {

std::vector<std::string> module_file_info::values(const std::string &key) const
{
    std::vector<std::string> out;
    for (const auto &kv : modinfo)
        if (kv.size() > key.size() && kv.compare(0, key.size(), key) == 0 && kv[key.size()] == '=')
            out.push_back(kv.substr(key.size() + 1));
    return out;
}

namespace {

// The assembler lists this when code uses GOT relocations; it names no
// import, and no relocation of the kinds we accept refers to it.
constexpr std::string_view got_marker = "_GLOBAL_OFFSET_TABLE_";

struct loaded_module {
    std::string name;
    std::string path;
    unsigned char *base = nullptr;
    std::size_t map_size = 0;
    std::size_t exec_size = 0;
    struct module_record *record = nullptr;
    std::vector<std::string> depends;        // from .modinfo
    std::vector<std::string> uses;           // modules whose exports it imports
    struct export_entry {
        const void *address;
        u32 crc;
    };
    std::map<std::string, export_entry> exports;
    std::unordered_map<std::string, void *> symbols;
    std::unordered_map<std::string, unsigned char *> section_addr;  // first of each name
    // References held by users of the module's records, and in the top bit
    // whether none may be taken: before init has succeeded and from the
    // moment unload decides to go.  One word, so that taking a reference
    // and deciding to unload exclude each other.
    static constexpr unsigned closed = 1u << 31;
    std::atomic<unsigned> users{closed};
    bool live() const { return !(users.load() & closed); }
};

std::recursive_mutex loader_lock;
std::vector<std::unique_ptr<loaded_module>> modules;  // load order

std::string &dir_store()
{
    static std::string d = KL_MODULE_DIR;
    return d;
}

loaded_module *find_loaded(const std::string &name)
{
    for (auto &m : modules)
        if (m->name == name)
            return m.get();
    return nullptr;
}

void say(const std::string &module, const std::string &text)
{
    log_add(3, "", module + ": " + text + "\n");
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep))
        if (!cur.empty())
            out.push_back(cur);
    return out;
}

std::vector<std::string> read_modinfo(const elf::file &f)
{
    std::vector<std::string> out;
    long idx = f.find(KL_SEC_MODINFO);
    if (idx < 0)
        return out;
    std::string_view s = f.contents(std::size_t(idx));
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t end = s.find('\0', pos);
        if (end == std::string_view::npos)
            end = s.size();
        if (end > pos)
            out.emplace_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

std::vector<module_file_info::version> read_versions(const elf::file &f)
{
    std::vector<module_file_info::version> out;
    long idx = f.find(KL_SEC_VERSIONS);
    if (idx < 0)
        return out;
    std::string_view t = f.contents(std::size_t(idx));
    for (std::size_t off = 0; off + sizeof(modversion_entry) <= t.size(); off += sizeof(modversion_entry)) {
        modversion_entry e;
        std::memcpy(&e, t.data() + off, sizeof e);
        out.push_back({std::string(e.name, strnlen(e.name, sizeof e.name)), e.crc});
    }
    return out;
}

int inspect(const elf::file &f, module_file_info &out)
{
    out = {};
    out.modinfo = read_modinfo(f);
    out.versions = read_versions(f);
    long names = f.find(KL_SEC_EXPORT_NAMES);
    long table = f.find(KL_SEC_KSYMTAB);
    if (names >= 0) {
        std::string_view n = f.contents(std::size_t(names));
        std::string_view t = table >= 0 ? f.contents(std::size_t(table)) : std::string_view();
        std::size_t pos = 0, i = 0;
        while (pos < n.size()) {
            std::size_t end = n.find('\0', pos);
            if (end == std::string_view::npos)
                end = n.size();
            if (end > pos) {
                module_export e = {};
                if ((i + 1) * sizeof(module_export) <= t.size())
                    std::memcpy(&e, t.data() + i * sizeof(module_export), sizeof e);
                out.exports.push_back({std::string(n.substr(pos, end - pos)), e.crc});
                ++i;
            }
            pos = end + 1;
        }
    }
    for (const auto &s : f.symbols()) {
        if (s.shndx == elf::shn_undef && !s.name.empty() && s.bind != elf::stb_local && s.name != got_marker)
            out.imports.push_back(s.name);
        if (s.shndx != elf::shn_undef && s.bind != elf::stb_local) {
            if (s.name == "init_module")
                out.has_init = true;
            if (s.name == "cleanup_module")
                out.has_exit = true;
        }
    }
    std::sort(out.imports.begin(), out.imports.end());
    out.imports.erase(std::unique(out.imports.begin(), out.imports.end()), out.imports.end());
    for (const auto &p : out.values("parmtype"))
        out.params.push_back(p.substr(0, p.find(':')));
    long rec = f.find(KL_SEC_RECORD);
    if (rec >= 0 && f.contents(std::size_t(rec)).size() >= sizeof(module_record)) {
        std::string_view r = f.contents(std::size_t(rec));
        out.record_name.assign(r.data(), strnlen(r.data(), module_name_len));
    }
    for (const auto &s : f.sections())
        if (elf::holds_static_constructors(s))
            out.has_static_constructors = true;
    return 0;
}

// Code of a trampoline: movabs $target, %r11; jmp *%r11; padding.
constexpr std::size_t trampoline_size = 16;
void write_trampoline(unsigned char *at, std::uint64_t target)
{
    static const unsigned char code[trampoline_size] = {
        0x49, 0xbb, 0, 0, 0, 0, 0, 0, 0, 0,   // movabs $imm64, %r11
        0x41, 0xff, 0xe3,                     // jmp *%r11
        0xcc, 0xcc, 0xcc,                     // int3 padding
    };
    std::memcpy(at, code, trampoline_size);
    std::memcpy(at + 2, &target, 8);
}

std::size_t align_up(std::size_t v, std::size_t a) { return (v + a - 1) & ~(a - 1); }
constexpr std::size_t page = 4096;
// Far beyond any module of ours; keeps a damaged size from wrapping the layout.
constexpr std::size_t max_module_size = std::size_t(256) << 20;

bool fits_s32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// The tables the loader itself reads and writes: the record gets the
// loader's bookkeeping, the parameter table and the export table are read
// through their relocated pointers.
struct loader_table {
    const char *section;
    const char *what;
    std::size_t align;      // of its entries' pointers
};
constexpr loader_table loader_tables[] = {
    {KL_SEC_RECORD, "module record", alignof(module_record)},
    {KL_SEC_PARAM, "parameter table", alignof(kernel_param)},
    {KL_SEC_KSYMTAB, "export table", alignof(module_export)},
};

// Each table must be plain data, aligned for its entries so that the loader
// and the layer read them in place (the mapping starts on a page).
std::string check_table_sections(const elf::file &f)
{
    for (const auto &t : loader_tables) {
        long i = f.find(t.section);
        if (i < 0)
            continue;
        const auto &s = f.sections()[std::size_t(i)];
        if (!(s.flags & elf::shf_alloc) || (s.flags & elf::shf_execinstr) || s.type == elf::sht_nobits)
            return std::string(t.what) + " is not in a data section";
        if (s.align < t.align)
            return std::string(t.what) + " is not aligned for its entries";
    }
    return {};
}

// Where the allocated sections of a module landed, for checking the
// pointers its tables carry once they are relocated.
struct placement {
    const std::vector<elf::section> &secs;
    const std::vector<std::size_t> &offset;
    const unsigned char *base;

    // The allocated section that holds [p, p + len), or null.
    const elf::section *holding(std::uint64_t p, std::size_t len) const
    {
        for (std::size_t i = 0; i < secs.size(); ++i) {
            if (offset[i] == SIZE_MAX || secs[i].size == 0)
                continue;
            std::uint64_t start = reinterpret_cast<std::uint64_t>(base + offset[i]);
            if (p >= start && p - start < secs[i].size && len <= secs[i].size - (p - start))
                return &secs[i];
        }
        return nullptr;
    }
    bool in_code(const void *p) const
    {
        const elf::section *s = holding(reinterpret_cast<std::uint64_t>(p), 1);
        return s && (s->flags & elf::shf_execinstr);
    }
    bool in_data(const void *p, std::size_t len) const
    {
        const elf::section *s = holding(reinterpret_cast<std::uint64_t>(p), len);
        return s && !(s->flags & elf::shf_execinstr);
    }
    // The writable data section that holds [p, p + len), or null.
    const elf::section *writable_data(const void *p, std::size_t len) const
    {
        const elf::section *s = holding(reinterpret_cast<std::uint64_t>(p), len);
        return s && (s->flags & elf::shf_write) && !(s->flags & elf::shf_execinstr) ? s : nullptr;
    }
    // A string that starts and ends in one data section (a read-only one
    // when asked), so that reading it stays inside the module.
    bool string_in_data(const char *p, bool read_only) const
    {
        std::uint64_t at = reinterpret_cast<std::uint64_t>(p);
        const elf::section *s = holding(at, 1);
        if (!s || (s->flags & elf::shf_execinstr) || (read_only && (s->flags & elf::shf_write)))
            return false;
        std::size_t i = std::size_t(s - secs.data());
        std::uint64_t end = reinterpret_cast<std::uint64_t>(base + offset[i]) + s->size;
        return std::memchr(p, 0, end - at) != nullptr;
    }
    // The entries of the table section of that name as mapped; none when
    // the module has no such section or it was not loaded.
    template <class T>
    std::span<const T> table(const elf::file &f, const char *name) const
    {
        long idx = f.find(name);
        if (idx < 0 || offset[std::size_t(idx)] == SIZE_MAX)
            return {};
        return {reinterpret_cast<const T *>(base + offset[std::size_t(idx)]), secs[std::size_t(idx)].size / sizeof(T)};
    }
};

// What an entry of the record must hold: the address of the function the
// module's symbol table names for it, or 0 when the module defines none.
struct entry_point {
    const char *field;
    const char *function;
    std::uint64_t expected;
};

// The record's entry and exit must be the module's own code, and exactly
// the functions named for them: a dropped or moved relocation would
// otherwise load a module whose init never ran, or run the wrong code.
std::string check_record(const module_record *r, const placement &at, const entry_point (&entries)[2])
{
    const std::uint64_t held[2] = {reinterpret_cast<std::uint64_t>(r->init),
                                   reinterpret_cast<std::uint64_t>(r->exit)};
    for (int i = 0; i < 2; ++i) {
        const entry_point &e = entries[i];
        std::string field = std::string("module record: ") + e.field;
        if (held[i] && !at.in_code(reinterpret_cast<const void *>(held[i])))
            return field + " outside the module's code";
        if (held[i] == e.expected)
            continue;
        if (!e.expected)
            return field + " set, but the module defines no " + e.function;
        return field + " is not " + e.function;
    }
    return {};
}

// Each parameter needs a name in the module's data, operations that are
// either the layer's own (an imported param_ops_* record) or a record in
// the module's data whose set routine is module code, and a value in the
// module's writable data with room and alignment for the widest value the
// layer's operations write.  The value must not lie in one of the loader's
// own tables: a parameter write would change the record or the pointers the
// loader follows.
std::string check_params(const elf::file &f, const placement &at, const std::vector<const void *> &layer_ops)
{
    const auto &secs = f.sections();
    std::span<const kernel_param> kp = at.table<kernel_param>(f, KL_SEC_PARAM);
    for (std::size_t i = 0; i < kp.size(); ++i) {
        std::string entry = "parameter table entry " + std::to_string(i) + ": ";
        if (!at.string_in_data(kp[i].name, false))
            return entry + "name outside the module's data";
        bool layers = std::find(layer_ops.begin(), layer_ops.end(), kp[i].ops) != layer_ops.end();
        if (!layers) {
            if (!at.in_data(kp[i].ops, sizeof(kernel_param_ops)))
                return entry + "operations neither the layer's nor in the module's data";
            if (!at.in_code(reinterpret_cast<const void *>(kp[i].ops->set)))
                return entry + "set operation outside the module's code";
        }
        const elf::section *value = at.writable_data(kp[i].arg, sizeof(int));
        if (!value)
            return entry + "value outside the module's writable data";
        for (const auto &t : loader_tables)
            if (long ti = f.find(t.section); ti >= 0 && value == &secs[std::size_t(ti)])
                return entry + "value inside the " + t.what;
        if (reinterpret_cast<std::uint64_t>(kp[i].arg) % alignof(int))
            return entry + "value misaligned for an int";
    }
    return {};
}

// Export names are read through their relocated pointers: each must be a
// string inside the module's read-only data, and each address must lie in
// the module.
std::string check_exports(const elf::file &f, const placement &at)
{
    std::span<const module_export> e = at.table<module_export>(f, KL_SEC_KSYMTAB);
    for (std::size_t i = 0; i < e.size(); ++i) {
        std::string entry = "export table entry " + std::to_string(i) + ": ";
        if (!at.string_in_data(e[i].name, true))
            return entry + "name outside the module's read-only data";
        if (!at.holding(reinterpret_cast<std::uint64_t>(e[i].address), 1))
            return entry + "address outside the module";
    }
    return {};
}

// What the steps of mapping one module hand on to each other.
struct mapping {
    mapping(const elf::file &file, const std::string &module_name, loaded_module &module)
        : f(file), name(module_name), m(module)
    {
    }

    const elf::file &f;
    const std::string &name;
    loaded_module &m;
    std::unordered_map<std::string, u32> version_of;  // the module's version table
    // Per symbol: its address, whether it is an outside one, and whether the
    // address is meaningful (an absent weak symbol is 0).
    std::vector<std::uint64_t> value;
    std::vector<bool> outside;
    std::vector<bool> known;
    // Symbol -> its slot's number, and once laid out its offset in the mapping.
    std::map<std::uint32_t, std::size_t> got_slot, tramp_slot;
    std::vector<std::size_t> offset;  // per section, SIZE_MAX when not loaded
};

// A module built against another module layout is refused before anything
// else is looked at.
int check_versions(mapping &mp)
{
    for (const auto &v : read_versions(mp.f))
        mp.version_of[v.name] = v.crc;
    auto layout_ver = mp.version_of.find("module_layout");
    if (layout_ver == mp.version_of.end()) {
        say(mp.name, "no version for module_layout");
        return -KE_NOEXEC;
    }
    if (layout_ver->second != symbol_crc("module_layout")) {
        say(mp.name, "disagrees about version of symbol module_layout");
        return -KE_NOEXEC;
    }
    return 0;
}

// The layer's own symbol of this name, else the export of a module loaded
// before, which the module then uses; null when there is none.  An export
// of a module whose init has not finished (or whose unload has begun) is
// not bound: null, with that module in `not_live`.
const void *find_import(const std::string &symbol, loaded_module &m, u32 &crc, const loaded_module *&not_live)
{
    if (const kernel_symbol *k = symbol_lookup(symbol)) {
        crc = k->crc;
        return k->address;
    }
    for (auto &other : modules) {
        auto e = other->exports.find(symbol);
        if (e != other->exports.end()) {
            if (!other->live()) {
                not_live = other.get();
                return nullptr;
            }
            crc = e->second.crc;
            if (std::find(m.uses.begin(), m.uses.end(), other->name) == m.uses.end())
                m.uses.push_back(other->name);
            return e->second.address;
        }
    }
    return nullptr;
}

// Gives each outside symbol its address, checking the version the module
// was built against.
int resolve_imports(mapping &mp)
{
    const auto &syms = mp.f.symbols();
    mp.value.assign(syms.size(), 0);
    mp.outside.assign(syms.size(), false);
    mp.known.assign(syms.size(), false);
    mp.known[0] = true;  // the null symbol
    for (std::size_t i = 0; i < syms.size(); ++i) {
        const auto &s = syms[i];
        if (s.shndx != elf::shn_undef || s.name.empty() || s.name == got_marker)
            continue;
        mp.outside[i] = true;
        auto ver = mp.version_of.find(s.name);
        if (ver == mp.version_of.end()) {
            say(mp.name, "no symbol version for " + s.name);
            return -KE_INVAL;
        }
        u32 crc = 0;
        const loaded_module *not_live = nullptr;
        const void *addr = find_import(s.name, mp.m, crc, not_live);
        if (not_live) {
            say(mp.name, "symbol " + s.name + " belongs to " + not_live->name + ", which is initialising or unloading");
            return -KE_BUSY;
        }
        if (!addr) {
            if (s.bind == elf::stb_weak) {
                mp.known[i] = true;  // an absent weak symbol is 0
                continue;
            }
            say(mp.name, "Unknown symbol " + s.name);
            return -KE_NOENT;
        }
        if (crc != ver->second) {
            say(mp.name, "disagrees about version of symbol " + s.name);
            return -KE_INVAL;
        }
        mp.value[i] = reinterpret_cast<std::uint64_t>(addr);
        mp.known[i] = true;
    }
    return 0;
}

// Numbers the symbols that need a GOT slot or a trampoline.
int number_slots(mapping &mp)
{
    const auto &secs = mp.f.sections();
    for (std::size_t r = 0; r < secs.size(); ++r) {
        if (secs[r].type != elf::sht_rela ||
            boot::relocation_target_of(r, secs[r].info, secs.data(), secs.size()) != boot::relocation_target::applied)
            continue;
        for (const auto &rel : mp.f.relocations(r)) {
            if (rel.sym >= mp.f.symbols().size()) {
                say(mp.name, "relocation against a symbol that does not exist");
                return -KE_NOEXEC;
            }
            if (rel.type == elf::r_x86_64_gotpcrel || rel.type == elf::r_x86_64_gotpcrelx ||
                rel.type == elf::r_x86_64_rex_gotpcrelx)
                mp.got_slot.emplace(rel.sym, mp.got_slot.size());
            // Only calls may be redirected; a PC-relative data reference
            // must reach its target itself.
            if (rel.type == elf::r_x86_64_plt32 && mp.outside[rel.sym])
                mp.tramp_slot.emplace(rel.sym, mp.tramp_slot.size());
        }
    }
    return 0;
}

// Layout: code sections, trampolines | data sections, GOT.  Sets the
// sections' and slots' offsets and the sizes of the code part and the
// whole mapping.
int lay_out(mapping &mp)
{
    const auto &secs = mp.f.sections();
    mp.offset.assign(secs.size(), SIZE_MAX);
    std::size_t pos = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < secs.size(); ++i) {
            const auto &s = secs[i];
            if (!(s.flags & elf::shf_alloc))
                continue;
            bool exec = s.flags & elf::shf_execinstr;
            if (exec && (s.flags & elf::shf_write)) {
                // The code part is made read-execute after relocation.
                say(mp.name, "section " + s.name + " is writable and executable");
                return -KE_NOEXEC;
            }
            if (exec != (pass == 0))
                continue;
            if (s.size > max_module_size || pos > max_module_size) {
                say(mp.name, "module too large");
                return -KE_NOEXEC;
            }
            pos = align_up(pos, s.align);
            mp.offset[i] = pos;
            pos += s.size;
        }
        if (pass == 0) {
            pos = align_up(pos, trampoline_size);
            std::size_t tramp_base = pos;
            pos += mp.tramp_slot.size() * trampoline_size;
            mp.m.exec_size = align_up(pos, page);
            pos = mp.m.exec_size;
            for (auto &t : mp.tramp_slot)
                t.second = tramp_base + t.second * trampoline_size;
        }
    }
    pos = align_up(pos, 8);
    std::size_t got_base = pos;
    pos += mp.got_slot.size() * 8;
    for (auto &g : mp.got_slot)
        g.second = got_base + g.second * 8;
    mp.m.map_size = align_up(std::max<std::size_t>(pos, page), page);
    return 0;
}

void copy_sections(mapping &mp)
{
    const auto &secs = mp.f.sections();
    for (std::size_t i = 0; i < secs.size(); ++i) {
        if (mp.offset[i] == SIZE_MAX)
            continue;
        mp.m.section_addr.emplace(secs[i].name, mp.m.base + mp.offset[i]);
        if (secs[i].type != elf::sht_nobits)
            std::memcpy(mp.m.base + mp.offset[i], mp.f.contents(i).data(), secs[i].size);
    }
}

// Values of the module's own symbols, now that its sections have their place.
int place_own_symbols(mapping &mp)
{
    const auto &secs = mp.f.sections();
    const auto &syms = mp.f.symbols();
    for (std::size_t i = 0; i < syms.size(); ++i) {
        const auto &s = syms[i];
        if (s.shndx == elf::shn_abs) {
            mp.value[i] = s.value;
            mp.known[i] = true;
        } else if (s.shndx == elf::shn_common) {
            say(mp.name, "common symbol " + s.name + " (build with -fno-common)");
            return -KE_NOEXEC;
        } else if (s.shndx != elf::shn_undef && s.shndx < elf::shn_loreserve) {
            if (mp.offset[s.shndx] == SIZE_MAX)
                continue;  // a symbol in a section that is not loaded
            if (s.value > secs[s.shndx].size) {
                say(mp.name, "symbol outside its section");
                return -KE_NOEXEC;
            }
            unsigned char *at = mp.m.base + mp.offset[s.shndx] + s.value;
            mp.value[i] = reinterpret_cast<std::uint64_t>(at);
            mp.known[i] = true;
            if (!s.name.empty() && s.type != elf::stt_section && s.type != elf::stt_file)
                mp.m.symbols.emplace(s.name, at);
        }
    }
    return 0;
}

void fill_slots(const mapping &mp)
{
    for (const auto &[sym, at] : mp.got_slot)
        std::memcpy(mp.m.base + at, &mp.value[sym], 8);
    for (const auto &[sym, at] : mp.tramp_slot)
        write_trampoline(mp.m.base + at, mp.value[sym]);
}

// Writes one relocation's value at `where`, which lies inside its section.
int apply_relocation(mapping &mp, const elf::relocation &rel, unsigned char *where)
{
    std::int64_t P = reinterpret_cast<std::int64_t>(where);
    std::int64_t S = std::int64_t(mp.value[rel.sym]);
    std::int64_t A = rel.addend;
    std::int64_t v;
    switch (rel.type) {
    case elf::r_x86_64_64: {
        std::uint64_t u = std::uint64_t(S + A);
        std::memcpy(where, &u, 8);
        return 0;
    }
    case elf::r_x86_64_pc64: {
        std::int64_t d = S + A - P;
        std::memcpy(where, &d, 8);
        return 0;
    }
    case elf::r_x86_64_pc32:
    case elf::r_x86_64_plt32:
        v = S + A - P;
        if (!fits_s32(v) && rel.type == elf::r_x86_64_plt32 && mp.tramp_slot.count(rel.sym))
            v = reinterpret_cast<std::int64_t>(mp.m.base + mp.tramp_slot[rel.sym]) + A - P;
        break;
    case elf::r_x86_64_gotpcrel:
    case elf::r_x86_64_gotpcrelx:
    case elf::r_x86_64_rex_gotpcrelx:
        v = reinterpret_cast<std::int64_t>(mp.m.base + mp.got_slot[rel.sym]) + A - P;
        break;
    case elf::r_x86_64_32:
        v = S + A;
        if (v < 0 || v > std::int64_t(UINT32_MAX)) {
            say(mp.name, "absolute 32-bit relocation out of range");
            return -KE_NOEXEC;
        }
        {
            std::uint32_t u = std::uint32_t(v);
            std::memcpy(where, &u, 4);
        }
        return 0;
    case elf::r_x86_64_32s:
        v = S + A;
        break;
    default:
        say(mp.name, "unsupported relocation type " + std::to_string(rel.type));
        return -KE_NOEXEC;
    }
    if (!fits_s32(v)) {
        say(mp.name, "relocation out of range");
        return -KE_NOEXEC;
    }
    std::int32_t w = std::int32_t(v);
    std::memcpy(where, &w, 4);
    return 0;
}

// Applies the relocations of every loaded section.  A relocation section
// aimed at anything but a loaded section or debug data is refused: the
// fields it was made for would run unpatched.
int relocate(mapping &mp)
{
    const auto &secs = mp.f.sections();
    for (std::size_t r = 0; r < secs.size(); ++r) {
        if (secs[r].type != elf::sht_rela)
            continue;
        std::size_t target = secs[r].info;
        const boot::relocation_target use = boot::relocation_target_of(r, target, secs.data(), secs.size());
        if (use == boot::relocation_target::skipped)
            continue;  // debugging information and the like
        if (use != boot::relocation_target::applied) {
            std::string what = boot::relocation_target_words(use);
            if (use == boot::relocation_target::missing)
                what = "section " + std::to_string(target) + ", " + what;
            else if (boot::relocation_target_named(use))
                what = secs[target].name + ", " + what;
            say(mp.name, "relocation section " + secs[r].name + " patches " + what);
            return -KE_NOEXEC;
        }
        for (const auto &rel : mp.f.relocations(r)) {
            std::size_t width = (rel.type == elf::r_x86_64_64 || rel.type == elf::r_x86_64_pc64) ? 8 : 4;
            if (rel.type == elf::r_x86_64_none)
                continue;
            if (rel.offset > secs[target].size || width > secs[target].size - rel.offset) {
                say(mp.name, "relocation section " + secs[r].name + " patches " + secs[target].name +
                                 " beyond its end (a " + std::to_string(width) + "-byte field at offset " +
                                 std::to_string(rel.offset) + ", the section holds " +
                                 std::to_string(secs[target].size) + " bytes)");
                return -KE_NOEXEC;
            }
            if (!mp.known[rel.sym]) {
                say(mp.name, "relocation against a symbol in a section that is not loaded");
                return -KE_NOEXEC;
            }
            if (int err = apply_relocation(mp, rel, mp.m.base + mp.offset[target] + rel.offset))
                return err;
        }
    }
    return 0;
}

// The code part, trampolines included, becomes read-execute once relocated.
int protect_code(const loaded_module &m)
{
    if (m.exec_size && mprotect(m.base, m.exec_size, PROT_READ | PROT_EXEC) != 0)
        return -KE_NOMEM;
    return 0;
}

// The address of the function the module defines under this name, 0 when
// it defines none, and one no entry can hold when the function lies in a
// section that is not loaded.
std::uint64_t defined_function(const mapping &mp, std::string_view name)
{
    const auto &syms = mp.f.symbols();
    for (std::size_t i = 0; i < syms.size(); ++i)
        if (syms[i].name == name && syms[i].shndx != elf::shn_undef && syms[i].bind != elf::stb_local)
            return mp.known[i] ? mp.value[i] : UINT64_MAX;
    return 0;
}

// An export under a name that the layer offers, that a loaded module
// already exports or that an earlier entry of the module's own table holds
// would bind later importers to whichever came first (lookups try the
// layer first), so a name has one owner only.
std::string check_export_names(const elf::file &f, const placement &at, const std::string &self)
{
    std::span<const module_export> e = at.table<module_export>(f, KL_SEC_KSYMTAB);
    for (std::size_t i = 0; i < e.size(); ++i) {
        const std::string taken = std::string("exports ") + e[i].name + ", which ";
        if (symbol_lookup(e[i].name))
            return taken + "the kernel already exports";
        for (const auto &other : modules)
            if (other->exports.count(e[i].name))
                return taken + "module " + other->name + " already exports";
        for (std::size_t j = 0; j < i; ++j)
            if (std::strcmp(e[j].name, e[i].name) == 0)
                return taken + "module " + self + " already exports";
    }
    return {};
}

// Finds the module record and checks it and the tables the loader reads
// through their relocated pointers.
int check_tables(mapping &mp)
{
    const auto &secs = mp.f.sections();
    const auto &syms = mp.f.symbols();
    long rec = mp.f.find(KL_SEC_RECORD);
    if (rec < 0 || secs[std::size_t(rec)].size != sizeof(module_record) ||
        mp.offset[std::size_t(rec)] == SIZE_MAX) {
        say(mp.name, "no module record");
        return -KE_NOEXEC;
    }
    mp.m.record = reinterpret_cast<module_record *>(mp.m.base + mp.offset[std::size_t(rec)]);
    if (strnlen(mp.m.record->name, module_name_len) == module_name_len || mp.name != mp.m.record->name) {
        say(mp.name, "module record names another module");
        return -KE_NOEXEC;
    }
    std::vector<const void *> layer_ops;
    for (std::size_t i = 0; i < syms.size(); ++i)
        if (mp.outside[i] && mp.value[i] && syms[i].name.rfind("param_ops_", 0) == 0)
            layer_ops.push_back(reinterpret_cast<const void *>(mp.value[i]));
    placement at{secs, mp.offset, mp.m.base};
    const entry_point entries[2] = {{"init", "init_module", defined_function(mp, "init_module")},
                                    {"exit", "cleanup_module", defined_function(mp, "cleanup_module")}};
    std::string err = check_record(mp.m.record, at, entries);
    if (err.empty())
        err = check_params(mp.f, at, layer_ops);
    if (err.empty())
        err = check_exports(mp.f, at);
    if (err.empty())
        err = check_export_names(mp.f, at, mp.name);
    if (!err.empty()) {
        say(mp.name, err);
        return -KE_NOEXEC;
    }
    return 0;
}

// Ties the record to the loader's bookkeeping and takes in the exports.
void bind_module(mapping &mp)
{
    mp.m.record->loader_data = &mp.m;
    placement at{mp.f.sections(), mp.offset, mp.m.base};
    for (const module_export &e : at.table<module_export>(mp.f, KL_SEC_KSYMTAB))
        mp.m.exports[e.name] = {e.address, e.crc};
}

// The steps that work in the mapping; on failure the caller unmaps it.
int fill_mapping(mapping &mp)
{
    copy_sections(mp);
    if (int r = place_own_symbols(mp))
        return r;
    fill_slots(mp);
    if (int r = relocate(mp))
        return r;
    if (int r = protect_code(mp.m))
        return r;
    if (int r = check_tables(mp))
        return r;
    bind_module(mp);
    return 0;
}

// Maps, relocates and links one parsed module file.  On failure nothing of
// it remains; on success the module is in `modules` with init not yet run.
int map_module(const elf::file &f, const std::string &path, const std::string &name,
               loaded_module *&result)
{
    auto m = std::make_unique<loaded_module>();
    m->name = name;
    m->path = path;
    mapping mp(f, name, *m);
    if (int r = check_versions(mp))
        return r;
    if (std::string err = check_table_sections(f); !err.empty()) {
        say(name, err);
        return -KE_NOEXEC;
    }
    // Resolve outside symbols first: nothing is mapped yet if one is missing.
    if (int r = resolve_imports(mp))
        return r;
    if (int r = number_slots(mp))
        return r;
    if (int r = lay_out(mp))
        return r;

    if (kfail_hit("module_map"))
        return -KE_NOMEM;
    void *map = mmap(nullptr, m->map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return -KE_NOMEM;
    m->base = static_cast<unsigned char *>(map);
    if (int r = fill_mapping(mp)) {
        munmap(m->base, m->map_size);
        return r;
    }
    result = m.get();
    modules.push_back(std::move(m));
    return 0;
}

void drop(loaded_module *m)
{
    munmap(m->base, m->map_size);
    modules.erase(std::remove_if(modules.begin(), modules.end(),
                                 [m](const std::unique_ptr<loaded_module> &p) { return p.get() == m; }),
                  modules.end());
}

}  // namespace

int module_inspect(const std::string &path, module_file_info &out)
{
    std::string bytes;
    if (!elf::read_file(path, bytes).empty())
        return -KE_NOENT;
    elf::file f;
    if (!f.parse(bytes).empty())
        return -KE_NOEXEC;
    return inspect(f, out);
}

void module_set_dir(const std::string &dir)
{
    std::lock_guard<std::recursive_mutex> g(loader_lock);
    dir_store() = dir;
}

std::string module_dir()
{
    std::lock_guard<std::recursive_mutex> g(loader_lock);
    return dir_store();
}

namespace {

// The __param records inside a mapped module, relocated in place.
std::vector<struct kernel_param *> param_records(loaded_module *m, const elf::file &f)
{
    std::vector<struct kernel_param *> out;
    long idx = f.find(KL_SEC_PARAM);
    auto at = m->section_addr.find(KL_SEC_PARAM);
    if (idx < 0 || at == m->section_addr.end())
        return out;
    std::size_t n = f.sections()[std::size_t(idx)].size / sizeof(struct kernel_param);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(reinterpret_cast<struct kernel_param *>(at->second + i * sizeof(struct kernel_param)));
    return out;
}

int set_params(loaded_module *m, const elf::file &f, const std::string &params)
{
    auto kps = param_records(m, f);
    std::istringstream in(params);
    std::string word;
    while (in >> word) {
        auto eq = word.find('=');
        std::string key = word.substr(0, eq);
        std::string val = eq == std::string::npos ? std::string() : word.substr(eq + 1);
        struct kernel_param *kp = nullptr;
        for (auto *p : kps)
            if (key == p->name)
                kp = p;
        if (!kp) {
            log_add(4, "", m->name + ": unknown parameter '" + key + "' ignored\n");
            continue;
        }
        int r = kp->ops->set(val.c_str(), kp);
        if (r) {
            say(m->name, "'" + val + "' invalid for parameter '" + key + "'");
            return r;
        }
    }
    return 0;
}

// Loads one file.  `planned_depends` are its dependencies as the plan of a
// load by name resolved them: the modules themselves, where the file may
// name one by an alias.  Without a plan, the names the file gives.
int load_file(const std::string &path, const std::string &params,
              const std::vector<std::string> *planned_depends)
{
    std::lock_guard<std::recursive_mutex> g(loader_lock);
    std::string bytes;
    std::string err = elf::read_file(path, bytes);
    if (!err.empty()) {
        say(path, err);
        return -KE_NOENT;
    }
    elf::file f;
    err = f.parse(bytes);
    if (!err.empty()) {
        say(path, err);
        return -KE_NOEXEC;
    }
    module_file_info info;
    inspect(f, info);
    auto names = info.values("name");
    if (names.size() != 1 || names[0].empty() || names[0].size() >= std::size_t(module_name_len)) {
        say(path, "no module name");
        return -KE_NOEXEC;
    }
    const std::string name = names[0];
    auto magic = info.values("vermagic");
    if (magic.size() != 1 || magic[0] != KL_VERMAGIC) {
        say(name, "version magic '" + (magic.empty() ? std::string() : magic[0]) + "' should be '" +
                      KL_VERMAGIC + "'");
        return -KE_NOEXEC;
    }
    const auto &secs = f.sections();
    for (std::size_t i = 0; i < secs.size(); ++i) {
        if (!elf::holds_static_constructors(secs[i]))
            continue;
        auto patcher = std::find_if(secs.begin(), secs.end(), [i](const elf::section &r) {
            return r.type == elf::sht_rela && r.info == i;
        });
        if (patcher != secs.end())
            say(name, "relocation section " + patcher->name + " patches " + secs[i].name +
                          ", a table of static constructors or destructors");
        else
            say(name, "module has static constructors or destructors (" + secs[i].name + ")");
        return -KE_NOEXEC;
    }
    if (find_loaded(name)) {
        say(name, "already loaded");
        return -KE_EXIST;
    }
    std::vector<std::string> dep_list;
    if (planned_depends) {
        dep_list = *planned_depends;
    } else if (auto deps = info.values("depends"); !deps.empty()) {
        dep_list = split(deps[0], ',');
    }
    for (const auto &d : dep_list) {
        if (d == name) {
            say(name, "depends on itself");
            return -KE_INVAL;
        }
        loaded_module *dm = find_loaded(d);
        if (!dm) {
            say(name, "depends on " + d + ", which is not loaded");
            return -KE_NOENT;
        }
        if (!dm->live()) {
            say(name, "depends on " + d + ", which is initialising or unloading");
            return -KE_BUSY;
        }
    }

    loaded_module *m = nullptr;
    int r = map_module(f, path, name, m);
    if (r)
        return r;
    m->depends = dep_list;
    r = set_params(m, f, params);
    if (r) {
        drop(m);
        return r;
    }
    if (m->record->init) {
        r = kfail_hit("module_init") ? -KE_NOMEM : m->record->init();
        if (r < 0) {
            drop(m);
            say(name, "init failed with error " + std::to_string(r));
            return r;
        }
        if (r > 0)
            log_add(4, "", name + ": init returned " + std::to_string(r) + ", it should be 0 or negative\n");
    }
    m->users.store(0);
    trace_add("module_loaded " + name);
    return 0;
}

}  // namespace

int module_load_file(const std::string &path, const std::string &params)
{
    return load_file(path, params, nullptr);
}

namespace {

// Reads what a module file says about itself; the error text when the
// file is there but not a module file.
int inspect_file(const std::string &path, module_file_info &info, std::string &err)
{
    std::string bytes;
    if (!elf::read_file(path, bytes).empty())
        return -KE_NOENT;
    elf::file f;
    err = f.parse(bytes);
    if (!err.empty())
        return -KE_NOEXEC;
    inspect(f, info);
    if (info.values("name").size() != 1) {
        err = "no module name";
        return -KE_NOEXEC;
    }
    return 0;
}

// The file of a module with this name or alias in the module directory:
// 0 with its path, -2 when there is none, -8 with the path and the error
// when the file named after it is damaged.  Other damaged files are passed
// over, since nothing tells which module they were.
int find_file(const std::string &name_or_alias, module_file_info &info, std::string &path, std::string &err)
{
    // A module name is a file name in the module directory, never a path:
    // a name that could lead the lookup out of the directory names no module.
    if (name_or_alias.empty() || name_or_alias.find('/') != std::string::npos)
        return -KE_NOENT;
    const std::string &dir = dir_store();
    path = dir + "/" + name_or_alias + module_file_extension;
    int r = inspect_file(path, info, err);
    if (r == -KE_NOEXEC)
        return r;
    if (r == 0 && info.values("name")[0] == name_or_alias)
        return 0;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -KE_NOENT;
    std::vector<std::string> files;
    while (dirent *e = readdir(d)) {
        std::string fn = e->d_name;
        std::string ext = module_file_extension;
        if (fn.size() > ext.size() && fn.compare(fn.size() - ext.size(), ext.size(), ext) == 0)
            files.push_back(dir + "/" + fn);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    for (const auto &p : files) {
        std::string ignored;
        if (inspect_file(p, info, ignored) != 0)
            continue;
        auto a = info.values("alias");
        if (info.values("name")[0] == name_or_alias || std::find(a.begin(), a.end(), name_or_alias) != a.end()) {
            path = p;
            return 0;
        }
    }
    return -KE_NOENT;
}

struct planned_load {
    std::string name;
    std::string path;
    std::vector<std::string> depends;  // the modules its dependencies resolved to
};

// Puts the module and, before it, every module it depends on that is not
// loaded yet into `order`, and its name into `resolved`.  `chain` holds the
// modules whose dependencies are being followed, to tell a cycle; `parent`
// is the module that names this one in its dependencies (empty for the
// module asked for).
int plan_load(const std::string &name_or_alias, const std::string &parent, std::vector<std::string> &chain,
              std::vector<planned_load> &order, std::string &resolved)
{
    module_file_info info;
    std::string path, err;
    resolved = name_or_alias;
    int r = find_file(name_or_alias, info, path, err);
    if (r == -KE_NOENT) {
        if (find_loaded(name_or_alias))
            return 0;
        if (!parent.empty())
            say(parent, "depends on " + name_or_alias + ", which is not in the module directory");
        return r;
    }
    if (r) {
        if (parent.empty())
            say(path, err);
        else
            say(parent, "depends on " + name_or_alias + ", whose file " + path + " is damaged: " + err);
        return r;
    }
    std::string name = info.values("name")[0];
    resolved = name;
    if (find_loaded(name))
        return 0;
    auto in_chain = std::find(chain.begin(), chain.end(), name);
    if (in_chain != chain.end()) {
        if (in_chain + 1 == chain.end()) {
            say(name, "depends on itself");
        } else {
            std::string cycle;
            for (auto i = in_chain; i != chain.end(); ++i)
                cycle += *i + " -> ";
            say(chain.back(), "dependency cycle " + cycle + name);
        }
        return -KE_INVAL;
    }
    for (const auto &p : order)
        if (p.name == name)
            return 0;
    auto deps = info.values("depends");
    std::vector<std::string> dep_modules;
    chain.push_back(name);
    if (!deps.empty())
        for (const auto &d : split(deps[0], ',')) {
            r = plan_load(d, name, chain, order, dep_modules.emplace_back());
            if (r)
                return r;
        }
    chain.pop_back();
    order.push_back({name, path, dep_modules});
    return 0;
}

}  // namespace

int module_load(const std::string &name_or_alias, const std::string &params)
{
    std::lock_guard<std::recursive_mutex> g(loader_lock);
    // The whole dependency tree is resolved before anything loads, so that a
    // missing, damaged or circular dependency leaves nothing behind.
    std::vector<std::string> chain;
    std::vector<planned_load> order;
    std::string name;
    int r = plan_load(name_or_alias, "", chain, order, name);
    std::size_t loaded = 0;
    while (r == 0 && loaded < order.size()) {
        r = load_file(order[loaded].path, loaded + 1 == order.size() ? params : "", &order[loaded].depends);
        if (r == 0)
            ++loaded;
    }
    // A module of the tree failed when its turn came (its version magic,
    // its sections, its init): what this load brought in goes again, last
    // first, so that a failed load leaves nothing loaded.
    if (r)
        while (loaded > 0) {
            const std::string &dep = order[--loaded].name;
            if (module_unload(dep) != 0)
                say(dep, "stays loaded: it cannot be unloaded again");
        }
    return r;
}

int module_unload(const std::string &name)
{
    std::lock_guard<std::recursive_mutex> g(loader_lock);
    loaded_module *m = find_loaded(name);
    if (!m)
        return -KE_NOENT;
    for (auto &other : modules) {
        if (other.get() == m)
            continue;
        if (std::find(other->depends.begin(), other->depends.end(), name) != other->depends.end() ||
            std::find(other->uses.begin(), other->uses.end(), name) != other->uses.end())
            return -KE_BUSY;
    }
    if (m->record->init && !m->record->exit)
        return -KE_BUSY;  // a module that cannot be torn down stays
    // From here on no user can take a reference; one taken before is seen.
    unsigned idle = 0;
    if (!m->users.compare_exchange_strong(idle, loaded_module::closed))
        return -KE_BUSY;
    if (m->record->exit)
        m->record->exit();
    trace_add("module_unloaded " + name);
    drop(m);
    return 0;
}

void module_unload_all()
{
    std::lock_guard<std::recursive_mutex> g(loader_lock);
    while (!modules.empty()) {
        std::string name = modules.back()->name;
        if (module_unload(name) != 0) {
            // Still referenced: drop it without exit so the process can go on.
            log_add(0, "", "BUG: module " + name + " cannot be unloaded\n");
            drop(modules.back().get());
        }
    }
}

bool module_loaded(const std::string &name)
{
    std::lock_guard<std::recursive_mutex> g(loader_lock);
    return find_loaded(name) != nullptr;
}

std::vector<std::string> module_names()
{
    std::lock_guard<std::recursive_mutex> g(loader_lock);
    std::vector<std::string> out;
    for (auto &m : modules)
        out.push_back(m->name);
    return out;
}

void *module_symbol(const std::string &module, const std::string &symbol)
{
    std::lock_guard<std::recursive_mutex> g(loader_lock);
    loaded_module *m = find_loaded(module);
    if (!m)
        return nullptr;
    auto it = m->symbols.find(symbol);
    if (it == m->symbols.end())  // a file-local C++ variable keeps a mangled name
        it = m->symbols.find("_ZL" + std::to_string(symbol.size()) + symbol);
    return it == m->symbols.end() ? nullptr : it->second;
}

bool module_get(const struct module_record *mod)
{
    if (!mod)
        return true;
    auto *m = static_cast<loaded_module *>(mod->loader_data);
    if (!m)
        return false;
    unsigned held = m->users.load();
    do {
        if (held & loaded_module::closed)
            return false;
    } while (!m->users.compare_exchange_weak(held, held + 1));
    return true;
}

void module_put(const struct module_record *mod)
{
    if (!mod)
        return;
    auto *m = static_cast<loaded_module *>(mod->loader_data);
    if (m)
        m->users.fetch_sub(1);
}

int request_module(const std::string &alias)
{
    int r = module_load(alias);
    trace_add("request_module " + alias);
    return r;
}

}  // namespace kl
