// The two users of the ground's ELF reader, the image builder's view of a
// kernel (boot::elf_file) and the module loader's view of a module file
// (kl::elf::file), over one table of damaged files.  Each row says what each
// of them answers: where the reading itself finds the fault, both refuse,
// each in its own words; where only one policy refuses, the other reads on.
// The files are exactly as long as their bytes, so that a read past the end
// shows under the sanitizers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "image/build/elf_file.h"
#include "image/lib/elf_reader.h"
#include "image/lib/records/elf_records.h"
#include "platform/kernel/elf_file.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Where the sample file's parts lie.
constexpr std::uint64_t names_at = 64;
constexpr char section_names[] = "\0.shstrtab\0.strtab\0.symtab\0.text";
constexpr std::uint64_t strings_at = names_at + sizeof section_names;
constexpr char symbol_names[] = "\0start";
constexpr std::uint64_t symbols_at = 120;
constexpr std::uint64_t text_at = symbols_at + 2 * sizeof(boot::elf64_symbol);
constexpr std::uint64_t text_size = 16;
constexpr std::uint64_t sections_at = text_at + text_size;
constexpr unsigned section_count = 5;  // null, .shstrtab, .strtab, .symtab, .text
constexpr std::uint64_t file_size = sections_at + section_count * sizeof(boot::elf64_section_header);
static_assert(strings_at + sizeof symbol_names <= symbols_at);

template <class Record>
Record read(const bytes& file, std::uint64_t at) {
  Record record;
  std::memcpy(&record, file.data() + at, sizeof record);
  return record;
}

template <class Record>
void write(bytes& file, std::uint64_t at, const Record& record) {
  std::memcpy(file.data() + at, &record, sizeof record);
}

// A relocatable x86-64 file that both readers take: a section-name table, a
// symbol-name table, a symbol table with the null symbol and "start", and
// 16 bytes of code.
bytes sample_module() {
  bytes file(file_size, 0);
  boot::elf64_file_header h{};
  std::memcpy(h.ident, boot::elf::magic, sizeof boot::elf::magic);
  h.ident[boot::elf::ident_class] = boot::elf::class_64;
  h.ident[boot::elf::ident_data] = boot::elf::data_little_endian;
  h.ident[6] = 1;
  h.type = boot::elf::type_rel;
  h.machine = boot::elf::machine_x86_64;
  h.version = 1;
  h.shoff = sections_at;
  h.ehsize = sizeof h;
  h.shentsize = sizeof(boot::elf64_section_header);
  h.shnum = section_count;
  h.shstrndx = 1;
  write(file, 0, h);
  std::memcpy(file.data() + names_at, section_names, sizeof section_names);
  std::memcpy(file.data() + strings_at, symbol_names, sizeof symbol_names);
  boot::elf64_symbol start{};
  start.name = 1;
  start.info = boot::elf::stb_global << 4 | 2;  // a function
  start.shndx = 4;
  write(file, symbols_at + sizeof start, start);
  std::memset(file.data() + text_at, 0xc3, text_size);

  auto section = [](std::uint32_t name, std::uint32_t type, std::uint64_t offset, std::uint64_t size) {
    boot::elf64_section_header s{};
    s.name = name;
    s.type = type;
    s.offset = offset;
    s.size = size;
    s.addralign = 1;
    return s;
  };
  boot::elf64_section_header table[section_count] = {
      {},
      section(1, boot::elf::sht_strtab, names_at, sizeof section_names),
      section(11, boot::elf::sht_strtab, strings_at, sizeof symbol_names),
      section(19, boot::elf::sht_symtab, symbols_at, 2 * sizeof(boot::elf64_symbol)),
      section(27, boot::elf::sht_progbits, text_at, text_size),
  };
  table[3].entsize = sizeof(boot::elf64_symbol);
  table[3].link = 2;
  table[3].info = 1;
  table[4].flags = boot::elf::shf_alloc | boot::elf::shf_execinstr;
  table[4].addralign = 16;
  for (unsigned i = 0; i < section_count; ++i)
    write(file, sections_at + i * sizeof(boot::elf64_section_header), table[i]);
  return file;
}

using edit = std::function<void(bytes&)>;

edit header(std::function<void(boot::elf64_file_header&)> change) {
  return [change](bytes& file) {
    auto h = read<boot::elf64_file_header>(file, 0);
    change(h);
    write(file, 0, h);
  };
}

edit section(unsigned index, std::function<void(boot::elf64_section_header&)> change) {
  return [index, change](bytes& file) {
    const std::uint64_t at = sections_at + index * sizeof(boot::elf64_section_header);
    auto s = read<boot::elf64_section_header>(file, at);
    change(s);
    write(file, at, s);
  };
}

edit keep(std::size_t count) {
  return [count](bytes& file) { file.resize(count); };
}

// The builder's answer: "" when it reads the file, else its message.
std::string builder_answer(const bytes& file) {
  try {
    boot::elf_file f(file);
    return "";
  } catch (const boot::build_error& e) {
    return e.what();
  }
}

// The module loader's answer: "" when it reads the file, else its message.
std::string loader_answer(const bytes& file) {
  kl::elf::file f;
  return f.parse(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
}

struct reader_case {
  const char* name;
  edit damage;
  const char* builder;  // the image builder's answer
  const char* loader;   // the module loader's answer
};

TEST(ElfReaders, DamagedFilesThroughBothUsers) {
  const reader_case cases[] = {
      {"intact", [](bytes&) {}, "", ""},
      // Faults of the reading itself: both refuse.
      {"empty", keep(0), "not an ELF file (bad magic)", "file too short for an ELF header"},
      {"one byte short of a header", keep(63), "not an ELF file (bad magic)", "file too short for an ELF header"},
      {"bad magic", [](bytes& f) { f[3] = 'X'; }, "not an ELF file (bad magic)", "not an ELF file"},
      {"32-bit class", [](bytes& f) { f[boot::elf::ident_class] = 1; }, "not a 64-bit ELF file",
       "not a little-endian ELF-64 file"},
      {"big-endian", [](bytes& f) { f[boot::elf::ident_data] = 2; }, "not a little-endian ELF file",
       "not a little-endian ELF-64 file"},
      {"section headers of 40 bytes", header([](auto& h) { h.shentsize = 40; }),
       "ELF section headers are not 64 bytes each", "bad section header table"},
      {"section-header table one byte short", keep(file_size - 1),
       "ELF section-header table lies outside the file", "section header table outside the file"},
      {"section-header table offset that wraps", header([](auto& h) { h.shoff = ~std::uint64_t{0} - 8; }),
       "ELF section-header table lies outside the file", "section header table outside the file"},
      {"section count past the file", header([](auto& h) { h.shnum = 0xffff; }),
       "ELF section-header table lies outside the file", "section header table outside the file"},
      {"section contents past the file", section(4, [](auto& s) { s.size = file_size - text_at + 1; }),
       "ELF section lies outside the file", "section contents outside the file"},
      {"section size that wraps", section(4, [](auto& s) { s.size = ~std::uint64_t{0}; }),
       "ELF section lies outside the file", "section contents outside the file"},
      {"section offset past the file", section(4, [](auto& s) { s.offset = file_size + 1; }),
       "ELF section lies outside the file", "section contents outside the file"},
      {"zero-initialised section anywhere", section(4,
                                                    [](auto& s) {
                                                      s.type = boot::elf::sht_nobits;
                                                      s.offset = ~std::uint64_t{0};
                                                    }),
       "", ""},
      // Program headers: the builder reads them, a module file has none and
      // the loader never looks.
      {"program headers of 40 bytes", header([](auto& h) { h.phnum = 1, h.phentsize = 40; }),
       "ELF program headers are not 56 bytes each", ""},
      {"program-header table past the file", header([](auto& h) {
         h.phnum = 1, h.phentsize = sizeof(boot::elf64_program_header), h.phoff = file_size - 55;
       }),
       "ELF program-header table lies outside the file", ""},
      // The loader's own rules for module files.
      {"an executable", header([](auto& h) { h.type = boot::elf::type_exec; }), "",
       "not an x86-64 relocatable file"},
      {"no section headers", header([](auto& h) { h.shnum = 0; }), "", "bad section header table"},
      {"section-name table index past the table", header([](auto& h) { h.shstrndx = section_count; }), "",
       "bad section name table index"},
      {"section alignment not a power of two", section(4, [](auto& s) { s.addralign = 24; }), "",
       "section alignment not a power of two"},
      {"REL relocations", section(4, [](auto& s) { s.type = boot::elf::sht_rel; }), "",
       "REL relocations are not supported"},
  };
  for (const auto& c : cases) {
    bytes file = sample_module();
    c.damage(file);
    EXPECT_EQ(builder_answer(file), c.builder) << c.name;
    EXPECT_EQ(loader_answer(file), c.loader) << c.name;
  }
}

// A name that runs to its table's end: the builder takes it as far as it
// goes, the loader takes no name at all; both read the file.
TEST(ElfReaders, NameRunningToTheTableEnd) {
  bytes file = sample_module();
  section(1, [](auto& s) { s.size -= 1; })(file);  // the NUL behind ".text", the last name, is cut off
  boot::elf_file builder_view(file);
  EXPECT_EQ(builder_view.section_name(4), ".text");
  EXPECT_EQ(builder_view.section_name(1), ".shstrtab");
  kl::elf::file loader_view;
  ASSERT_EQ(loader_view.parse(std::string_view(reinterpret_cast<const char*>(file.data()), file.size())), "");
  EXPECT_EQ(loader_view.sections()[4].name, "");
  EXPECT_EQ(loader_view.sections()[1].name, ".shstrtab");
}

// What both read from the intact file is the same.
TEST(ElfReaders, BothReadTheSameTables) {
  const bytes file = sample_module();
  boot::elf_file builder_view(file);
  kl::elf::file loader_view;
  ASSERT_EQ(loader_view.parse(std::string_view(reinterpret_cast<const char*>(file.data()), file.size())), "");
  ASSERT_EQ(builder_view.sections().size(), loader_view.sections().size());
  for (std::size_t i = 0; i < section_count; ++i) {
    EXPECT_EQ(builder_view.section_name(i), loader_view.sections()[i].name) << i;
    EXPECT_EQ(builder_view.sections()[i].offset, loader_view.sections()[i].offset) << i;
    EXPECT_EQ(builder_view.section_bytes(i).size(), loader_view.contents(i).size()) << i;
  }
  const auto builder_symbols = builder_view.symbols();
  ASSERT_EQ(builder_symbols.size(), loader_view.symbols().size());
  EXPECT_EQ(builder_symbols[1].name, "start");
  EXPECT_EQ(loader_view.symbols()[1].name, "start");
  EXPECT_EQ(builder_symbols[1].binding, loader_view.symbols()[1].bind);
  EXPECT_EQ(builder_symbols[1].section, loader_view.symbols()[1].shndx);
}

// The rule for the section a relocation section patches, which the builder
// and the loader both apply: a loaded section is patched, program data that
// is not loaded is skipped whatever its flags, everything else is refused.
TEST(RelocationTarget, OneRuleForEveryKindOfSection) {
  using boot::relocation_target;
  namespace elf = boot::elf;
  constexpr std::uint64_t merge_strings = 0x30, tls = 0x400, compressed = 0x800, exclude = 0x80000000;
  struct row {
    const char* name;
    std::uint32_t type;
    std::uint64_t flags;
    relocation_target expected;
  };
  const row rows[] = {
      {"null", 0, 0, relocation_target::no_section},  // index 0, the relocation section's "none"
      {".rela.self", elf::sht_rela, 0, relocation_target::itself},
      {".text", elf::sht_progbits, elf::shf_alloc | elf::shf_execinstr, relocation_target::applied},
      {".data", elf::sht_progbits, elf::shf_alloc | elf::shf_write, relocation_target::applied},
      {".init_array", elf::sht_init_array, elf::shf_alloc | elf::shf_write, relocation_target::applied},
      {".note.loaded", 7 /* SHT_NOTE */, elf::shf_alloc, relocation_target::applied},
      {".debug_info", elf::sht_progbits, 0, relocation_target::skipped},
      {".debug_str", elf::sht_progbits, merge_strings, relocation_target::skipped},
      {".debug_info compressed", elf::sht_progbits, compressed, relocation_target::skipped},
      {".comment", elf::sht_progbits, merge_strings, relocation_target::skipped},
      {".note.GNU-stack", elf::sht_progbits, 0, relocation_target::skipped},
      {".discarded", elf::sht_progbits, exclude, relocation_target::skipped},
      {".strtab", elf::sht_strtab, 0, relocation_target::string_table},
      {".shstrtab", elf::sht_strtab, 0, relocation_target::string_table},
      {".dynstr", elf::sht_strtab, elf::shf_alloc, relocation_target::string_table},
      {".symtab", elf::sht_symtab, 0, relocation_target::symbol_table},
      {".dynsym", elf::sht_dynsym, elf::shf_alloc, relocation_target::symbol_table},
      {".rela.other", elf::sht_rela, 0, relocation_target::relocation_section},
      {".rel.other", elf::sht_rel, 0, relocation_target::relocation_section},
      {".bss", elf::sht_nobits, elf::shf_alloc | elf::shf_write, relocation_target::zero_filled},
      {".tbss", elf::sht_nobits, elf::shf_alloc | elf::shf_write | tls, relocation_target::zero_filled},
      {".note.unloaded", 7, 0, relocation_target::other_kind},
      {".group", 17 /* SHT_GROUP */, 0, relocation_target::other_kind},
  };
  constexpr std::uint64_t own = 1;
  std::vector<boot::elf64_section_header> builder_records;
  std::vector<kl::elf::section> loader_records;
  for (const row& r : rows) {
    boot::elf64_section_header h{};
    h.type = r.type;
    h.flags = r.flags;
    builder_records.push_back(h);
    kl::elf::section s;
    s.name = r.name;
    s.type = r.type;
    s.flags = r.flags;
    loader_records.push_back(s);
  }
  for (std::uint64_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(boot::relocation_target_of(own, i, builder_records.data(), builder_records.size()), rows[i].expected)
        << rows[i].name;
    EXPECT_EQ(boot::relocation_target_of(own, i, loader_records.data(), loader_records.size()), rows[i].expected)
        << rows[i].name;
    const relocation_target t = rows[i].expected;
    if (t != relocation_target::applied && t != relocation_target::skipped) {
      EXPECT_NE(std::string(boot::relocation_target_words(t)), "") << rows[i].name;
    }
  }
  EXPECT_EQ(boot::relocation_target_of(own, std::size(rows), builder_records.data(), builder_records.size()),
            relocation_target::missing);
  EXPECT_EQ(boot::relocation_target_of(own, 0xffffffffu, loader_records.data(), loader_records.size()),
            relocation_target::missing);
}

}  // namespace
