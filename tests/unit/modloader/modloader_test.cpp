// The loader's view of the module files: what each file carries, that each
// loads and unloads cleanly, and that damaged or mismatched files are
// refused with nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/kernel/elf_file.h"
#include "platform/kernel/module_format.h"
#include "platform/kernel/symbols.h"
#include "tests/unit/modloader/kl_fixture.h"

namespace {

const std::string vermagic = "vermagic=6.6.66-drel SMP preempt mod_unload modversions ";

struct module_expectation {
    const char *file;
    std::vector<std::string> modinfo;
    std::set<std::string> imports;
    std::vector<std::string> exports;
    bool entry_points;
};

// gtest would otherwise print the record's raw bytes, padding included.
void PrintTo(const module_expectation &e, std::ostream *os) { *os << e.file; }

const std::vector<module_expectation> &expectations()
{
    static const std::vector<module_expectation> e = {
        {"dummy",
         {"alias=rtnl-link-dummy", "license=GPL", "parm=numdummies:Number of dummy pseudo devices",
          "parmtype=numdummies:int", "depends=", "retpoline=Y", "intree=Y", "name=dummy", vermagic},
         {"down_write", "up_write", "pernet_ops_rwsem", "rtnl_lock", "rtnl_unlock", "__rtnl_link_register",
          "alloc_netdev_mqs", "register_netdevice", "free_netdev", "__rtnl_link_unregister",
          "rtnl_link_unregister", "__SCT__cond_resched", "ether_setup", "get_random_bytes", "dev_addr_mod",
          "__alloc_percpu_gfp", "free_percpu", "debug_smp_processor_id", "__per_cpu_offset", "skb_tstamp_tx",
          "consume_skb", "dev_lstats_read", "netif_carrier_on", "netif_carrier_off", "eth_mac_addr",
          "eth_validate_addr", "ethtool_op_get_ts_info", "param_ops_int"},
         {},
         true},
        {"842",
         {"alias=crypto-842-generic", "alias=842-generic", "alias=crypto-842", "alias=842",
          "description=842 Software Compression Algorithm", "license=GPL", "depends=842_decompress,842_compress",
          "retpoline=Y", "intree=Y", "name=842", vermagic},
         {"sw842_compress", "sw842_decompress", "kmalloc_large", "kfree", "crypto_register_alg",
          "crypto_unregister_alg", "crypto_register_scomp", "crypto_unregister_scomp"},
         {},
         true},
        {"842_compress",
         {"description=842 Software Compression (stand-in)", "license=GPL", "depends=", "retpoline=Y",
          "intree=Y", "name=842_compress", vermagic},
         {},
         {"sw842_compress"},
         false},
        {"842_decompress",
         {"description=842 Software Decompression (stand-in)", "license=GPL", "depends=", "retpoline=Y",
          "intree=Y", "name=842_decompress", vermagic},
         {},
         {"sw842_decompress"},
         false},
    };
    return e;
}

std::string read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A copy of a module file, changed by the test, in a directory of its own.
class PatchedModule {
public:
    explicit PatchedModule(const std::string &name)
        : dir_(std::filesystem::temp_directory_path() /
               ("kl-mod-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))),
          bytes_(read_bytes(KernelTest::module_path(name)))
    {
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / (name + kl::module_file_extension)).string();
    }
    ~PatchedModule() { std::filesystem::remove_all(dir_); }

    std::string &bytes() { return bytes_; }
    // Replaces every occurrence of `from` by `to` (same length).
    int replace_all(const std::string &from, const std::string &to)
    {
        int n = 0;
        for (std::size_t p = bytes_.find(from); p != std::string::npos; p = bytes_.find(from, p + 1)) {
            bytes_.replace(p, from.size(), to);
            ++n;
        }
        return n;
    }
    const std::string &write()
    {
        std::ofstream(path_, std::ios::binary) << bytes_;
        return path_;
    }

private:
    static inline int counter_ = 0;
    std::filesystem::path dir_;
    std::string bytes_;
    std::string path_;
};

}  // namespace

class ModuleFileTest : public KernelTest, public ::testing::WithParamInterface<module_expectation> {};

TEST_P(ModuleFileTest, CarriesItsModuleInformation)
{
    const auto &e = GetParam();
    kl::module_file_info info;
    ASSERT_EQ(kl::module_inspect(module_path(e.file), info), 0);
    EXPECT_EQ(info.modinfo, e.modinfo);
    EXPECT_EQ(info.record_name, e.file);
    EXPECT_EQ(info.has_init, e.entry_points);
    EXPECT_EQ(info.has_exit, e.entry_points);
    EXPECT_FALSE(info.has_static_constructors);
}

TEST_P(ModuleFileTest, HasOneVersionPerImportAndForModuleLayout)
{
    const auto &e = GetParam();
    kl::module_file_info info;
    ASSERT_EQ(kl::module_inspect(module_path(e.file), info), 0);
    EXPECT_EQ(std::set<std::string>(info.imports.begin(), info.imports.end()), e.imports);
    ASSERT_FALSE(info.versions.empty());
    EXPECT_EQ(info.versions.front().name, "module_layout");
    std::set<std::string> versioned;
    for (const auto &v : info.versions) {
        EXPECT_TRUE(versioned.insert(v.name).second) << "two entries for " << v.name;
        // The version is the one the layer or the exporting module offers.
        EXPECT_EQ(v.crc, kl::symbol_crc(v.name)) << v.name;
        if (const kl::kernel_symbol *k = kl::symbol_lookup(v.name)) {
            EXPECT_EQ(v.crc, k->crc) << v.name;
        }
    }
    std::set<std::string> expected = e.imports;
    expected.insert("module_layout");
    EXPECT_EQ(versioned, expected);
}

TEST_P(ModuleFileTest, ExportsWithVersions)
{
    const auto &e = GetParam();
    kl::module_file_info info;
    ASSERT_EQ(kl::module_inspect(module_path(e.file), info), 0);
    std::vector<std::string> names;
    for (const auto &x : info.exports) {
        names.push_back(x.name);
        EXPECT_EQ(x.crc, kl::symbol_crc(x.name));
    }
    EXPECT_EQ(names, e.exports);
}

TEST_P(ModuleFileTest, LoadsAndUnloadsLeavingNothing)
{
    const auto &e = GetParam();
    ASSERT_EQ(kl::module_load(e.file), 0);
    EXPECT_TRUE(kl::module_loaded(e.file));
    // Unload everything it pulled in, the module first.
    for (auto names = kl::module_names(); !names.empty(); names.pop_back())
        EXPECT_EQ(kl::module_unload(names.back()), 0) << names.back();
    EXPECT_TRUE(kl::module_names().empty());
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Files, ModuleFileTest, ::testing::ValuesIn(expectations()),
                         [](const auto &info) {
                             std::string n = info.param.file;
                             std::replace(n.begin(), n.end(), '_', 'X');
                             return "m" + n;
                         });

TEST(SymbolVersions, DependOnTheWholeDeclaration)
{
    // Same name, another prototype: another version.
    EXPECT_NE(kl_symbol_crc("void kfree(const void *p)"), kl_symbol_crc("void kfree(void *p)"));
    // Blanks do not count.
    EXPECT_EQ(kl_symbol_crc("void kfree(const void *p)"), kl_symbol_crc("void kfree(const void*p)"));
    EXPECT_EQ(kl::symbol_crc("kfree"), kl_symbol_crc("void kfree(const void *p)"));
    EXPECT_EQ(kl::symbol_crc("no_such_service"), 0u);
}

TEST_F(KernelTest, DependenciesLoadFirstAndCannotGoFirst)
{
    EXPECT_EQ(kl::module_load_file(module_path("842")), -KE_NOENT);
    EXPECT_TRUE(kl::log_contains("depends on 842_decompress, which is not loaded"));
    EXPECT_TRUE(kl::module_names().empty());

    ASSERT_EQ(kl::module_load("842"), 0);
    EXPECT_EQ(kl::module_names(), (std::vector<std::string>{"842_decompress", "842_compress", "842"}));
    EXPECT_EQ(kl::module_unload("842_compress"), -KE_BUSY);
    EXPECT_EQ(kl::module_unload("842_decompress"), -KE_BUSY);
    EXPECT_EQ(kl::module_unload("842"), 0);
    EXPECT_EQ(kl::module_unload("842_compress"), 0);
    EXPECT_EQ(kl::module_unload("842"), -KE_NOENT);
}

TEST_F(KernelTest, LoadsByAliasOnceOnly)
{
    ASSERT_EQ(kl::module_load("crypto-842"), 0);
    EXPECT_TRUE(kl::module_loaded("842"));
    EXPECT_EQ(kl::module_load("842-generic"), 0);
    EXPECT_EQ(kl::module_load_file(module_path("842")), -KE_EXIST);
    EXPECT_EQ(kl::crypto_algs().size(), 2u);
    EXPECT_EQ(kl::module_load("no-such-module"), -KE_NOENT);
}

TEST_F(KernelTest, RefusesWrongVersionMagic)
{
    PatchedModule m("dummy");
    ASSERT_EQ(m.replace_all("6.6.66-drel SMP preempt mod_unload modversions ",
                            "6.6.67-drel SMP preempt mod_unload modversions "), 1);
    EXPECT_EQ(kl::module_load_file(m.write()), -KE_NOEXEC);
    EXPECT_TRUE(kl::log_contains("version magic '6.6.67-drel SMP preempt mod_unload modversions ' should be "
                                 "'6.6.66-drel SMP preempt mod_unload modversions '"));
    EXPECT_FALSE(kl::module_loaded("dummy"));
}

TEST_F(KernelTest, RefusesVersionMagicWithoutItsTrailingBlank)
{
    PatchedModule m("dummy");
    // Same length: the blank becomes the terminator of a shorter string.
    std::string with = "mod_unload modversions ";
    std::string without = "mod_unload modversions";
    without.push_back('\0');
    ASSERT_EQ(m.replace_all(with, without), 1);
    EXPECT_EQ(kl::module_load_file(m.write()), -KE_NOEXEC);
    EXPECT_FALSE(kl::module_loaded("dummy"));
}

TEST_F(KernelTest, RefusesSymbolWhoseVersionDisagrees)
{
    PatchedModule m("dummy");
    // The version entry of rtnl_lock: its CRC sits 8 bytes before the name.
    std::string entry_name = std::string("rtnl_lock") + std::string(module_name_len - 9, '\0');
    auto pos = m.bytes().find(entry_name);
    ASSERT_NE(pos, std::string::npos);
    m.bytes()[pos - 8] ^= 0x01;
    EXPECT_EQ(kl::module_load_file(m.write()), -KE_INVAL);
    EXPECT_TRUE(kl::log_contains("dummy: disagrees about version of symbol rtnl_lock"));
    expect_nothing_left();
}

TEST_F(KernelTest, RefusesUnknownSymbol)
{
    PatchedModule m("dummy");
    // Renamed in the symbol table and in the version table alike.
    ASSERT_GE(m.replace_all("netif_carrier_on", "netif_carrier_XX"), 2);
    EXPECT_EQ(kl::module_load_file(m.write()), -KE_NOENT);
    EXPECT_TRUE(kl::log_contains("dummy: Unknown symbol netif_carrier_XX"));
    expect_nothing_left();
}

TEST_F(KernelTest, RefusesImportWithoutVersion)
{
    PatchedModule m("dummy");
    // Only the version entry is renamed: the import has none left.
    std::string entry_name = std::string("consume_skb") + std::string(module_name_len - 11, '\0');
    auto pos = m.bytes().find(entry_name);
    ASSERT_NE(pos, std::string::npos);
    m.bytes()[pos] = 'C';
    EXPECT_EQ(kl::module_load_file(m.write()), -KE_INVAL);
    EXPECT_TRUE(kl::log_contains("dummy: no symbol version for consume_skb"));
}

TEST_F(KernelTest, RefusesDamagedFiles)
{
    std::string good = read_bytes(module_path("dummy"));
    struct damage {
        const char *what;
        std::size_t keep;       // bytes kept, or 0 for all
        std::size_t at;         // byte to change
        char value;
    };
    const damage cases[] = {
        {"empty file", 1, 0, 0},
        {"truncated header", 40, 0, '\x7f'},
        {"truncated section table", good.size() - 10, 0, '\x7f'},
        {"not ELF", 0, 1, 'X'},
        {"32-bit class", 0, 4, 1},
        {"big-endian", 0, 5, 2},
        {"executable, not relocatable", 0, 16, 2},
        {"another machine", 0, 18, 3},
        {"section table offset beyond the file", 0, 47, '\x7f'},
    };
    for (const auto &d : cases) {
        PatchedModule m("dummy");
        if (d.keep)
            m.bytes().resize(d.keep);
        if (d.at < m.bytes().size())
            m.bytes()[d.at] = d.value;
        EXPECT_EQ(kl::module_load_file(m.write()), -KE_NOEXEC) << d.what;
        EXPECT_FALSE(kl::module_loaded("dummy")) << d.what;
    }
    EXPECT_EQ(kl::module_load_file("/nonexistent/dummy.mod"), -KE_NOENT);
    expect_nothing_left();
}

TEST_F(KernelTest, ParametersAreCheckedBeforeInit)
{
    EXPECT_EQ(kl::module_load("dummy", "numdummies=abc"), -KE_INVAL);
    EXPECT_TRUE(kl::log_contains("dummy: 'abc' invalid for parameter 'numdummies'"));
    EXPECT_FALSE(kl::module_loaded("dummy"));
    EXPECT_TRUE(kl::trace().empty()) << "init ran";

    ASSERT_EQ(kl::module_load("dummy", "colour=blue numdummies=2"), 0);
    EXPECT_TRUE(kl::log_contains("dummy: unknown parameter 'colour' ignored"));
    EXPECT_EQ(kl::netdev_names().size(), 2u);
}

TEST_F(KernelTest, MappingFailureLeavesNothing)
{
    kl::kfail_set("module_map", 1);
    EXPECT_EQ(kl::module_load("dummy"), -KE_NOMEM);
    EXPECT_FALSE(kl::module_loaded("dummy"));
    kl::kfail_clear();
    EXPECT_EQ(kl::module_load("dummy"), 0);
}

TEST_F(KernelTest, ReloadsAfterUnload)
{
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(kl::module_load("dummy", "numdummies=2"), 0) << round;
        EXPECT_EQ(kl::netdev_names(), (std::vector<std::string>{"dummy0", "dummy1"}));
        ASSERT_EQ(kl::module_unload("dummy"), 0);
        expect_nothing_left();
    }
}

TEST_F(KernelTest, InternalSymbolsAreReachableForTests)
{
    ASSERT_EQ(kl::module_load("dummy"), 0);
    EXPECT_NE(kl::module_symbol("dummy", "dummy_validate"), nullptr);
    EXPECT_NE(kl::module_symbol("dummy", "init_module"), nullptr);
    EXPECT_EQ(kl::module_symbol("dummy", "no_such_symbol"), nullptr);
    EXPECT_EQ(kl::module_symbol("842", "init_module"), nullptr);
}

// ---- code models -------------------------------------------------------------------

namespace {

// Relocation types that refer to symbols outside the module file.
std::set<std::uint32_t> outside_relocation_types(const std::string &path)
{
    std::string bytes = read_bytes(path);
    kl::elf::file f;
    EXPECT_EQ(f.parse(bytes), "");
    std::set<std::uint32_t> types;
    const auto &secs = f.sections();
    for (std::size_t r = 0; r < secs.size(); ++r) {
        if (secs[r].type != kl::elf::sht_rela || !(secs[secs[r].info].flags & kl::elf::shf_alloc))
            continue;
        for (const auto &rel : f.relocations(r)) {
            const auto &s = f.symbols()[rel.sym];
            if (s.shndx == kl::elf::shn_undef && s.name != "_GLOBAL_OFFSET_TABLE_")
                types.insert(rel.type);
        }
    }
    return types;
}

}  // namespace

class ProbeModuleTest : public KernelTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ProbeModuleTest, LinksAndRunsAgainstTheLayer)
{
    ASSERT_EQ(kl::module_load(GetParam(), "probe_value=9"), 0);
    EXPECT_TRUE(kl::log_contains("probe: value 9, block freed, cpu 0\n"));
    auto t = kl::trace();
    EXPECT_NE(std::find(t.begin(), t.end(), "down_write pernet_ops_rwsem"), t.end());
    ASSERT_EQ(kl::module_unload(GetParam()), 0);
    EXPECT_TRUE(kl::log_contains("probe: gone"));
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Models, ProbeModuleTest, ::testing::Values("kltest_plt", "kltest_large"));

TEST(CodeModels, ProbeFilesExerciseTheirPaths)
{
    // Direct calls to the layer, which lies far from any mapping: only the
    // loader's trampolines can reach it.
    auto plt = outside_relocation_types(KernelTest::module_path("kltest_plt"));
    EXPECT_TRUE(plt.count(kl::elf::r_x86_64_plt32));
    // The large model reaches everything through 64-bit absolute values.
    auto large = outside_relocation_types(KernelTest::module_path("kltest_large"));
    EXPECT_EQ(large, std::set<std::uint32_t>{kl::elf::r_x86_64_64});
    // The real modules go through their GOT only.
    for (const char *m : {"dummy", "842"})
        for (auto type : outside_relocation_types(KernelTest::module_path(m)))
            EXPECT_TRUE(type == kl::elf::r_x86_64_gotpcrelx || type == kl::elf::r_x86_64_rex_gotpcrelx ||
                        type == kl::elf::r_x86_64_64)
                << m << " relocation type " << type;
}

// ---- damaged tables inside a well-formed file ------------------------------------------

namespace {

struct table_damage {
    const char *what;
    // Changes the copy; gets the parsed original for offsets.
    void (*apply)(std::string &bytes, const kl::elf::file &f);
    const char *message;
};

std::uint64_t section_header_offset(const std::string &bytes, std::size_t index)
{
    std::uint64_t shoff;
    std::memcpy(&shoff, bytes.data() + 40, 8);
    return shoff + index * 64;
}

// The first relocation that applies to `section`.
std::uint64_t first_rela_entry(const kl::elf::file &f, const char *section)
{
    long target = f.find(section);
    for (std::size_t i = 0; i < f.sections().size(); ++i)
        if (f.sections()[i].type == kl::elf::sht_rela && long(f.sections()[i].info) == target)
            return f.sections()[i].offset;
    ADD_FAILURE() << "no relocations for " << section;
    return 0;
}

template <typename T>
void poke(std::string &bytes, std::uint64_t at, T value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

void PrintTo(const table_damage &d, std::ostream *os) { *os << d.what; }

const table_damage table_damages[] = {
    {"huge zero-filled section",
     [](std::string &b, const kl::elf::file &f) {
         poke<std::uint64_t>(b, section_header_offset(b, std::size_t(f.find(".bss"))) + 32, std::uint64_t(1) << 40);
     },
     "module too large"},
    {"relocation beyond its section",
     [](std::string &b, const kl::elf::file &f) {
         poke<std::uint64_t>(b, first_rela_entry(f, ".text"), std::uint64_t(1) << 32);
     },
     "relocation outside its section"},
    {"relocation against a symbol index beyond the table",
     [](std::string &b, const kl::elf::file &f) {
         poke<std::uint32_t>(b, first_rela_entry(f, ".text") + 12, 0xfffffu);
     },
     "relocation against a symbol that does not exist"},
    {"unsupported relocation type",
     [](std::string &b, const kl::elf::file &f) {
         poke<std::uint32_t>(b, first_rela_entry(f, ".text") + 8, 37u);  // TLS descriptor call
     },
     "unsupported relocation type 37"},
    {"module record of another size",
     [](std::string &b, const kl::elf::file &f) {
         poke<std::uint64_t>(b, section_header_offset(b, std::size_t(f.find(".module_record"))) + 32, 96);
     },
     "no module record"},
};

}  // namespace

class TableDamageTest : public KernelTest, public ::testing::WithParamInterface<table_damage> {};

TEST_P(TableDamageTest, IsRefusedWithNothingMapped)
{
    PatchedModule m("dummy");
    std::string original = m.bytes();
    kl::elf::file f;
    ASSERT_EQ(f.parse(original), "");
    GetParam().apply(m.bytes(), f);
    EXPECT_EQ(kl::module_load_file(m.write()), -KE_NOEXEC);
    EXPECT_TRUE(kl::log_contains(GetParam().message)) << GetParam().what;
    EXPECT_FALSE(kl::module_loaded("dummy"));
    EXPECT_TRUE(kl::trace().empty()) << "init must not run";
}

INSTANTIATE_TEST_SUITE_P(Damage, TableDamageTest, ::testing::ValuesIn(table_damages),
                         [](const auto &info) { return "case" + std::to_string(info.index); });
