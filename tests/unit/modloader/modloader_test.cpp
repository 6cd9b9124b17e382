// The loader's view of the module files: what each file carries, that each
// loads and unloads cleanly, and that damaged or mismatched files are
// refused with nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <utility>

#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/kernel/elf_file.h"
#include "platform/kernel/module_format.h"
#include "platform/kernel/symbols.h"
#include "tests/unit/modloader/kl_fixture.h"

namespace {

// The blank at the end belongs to the value. CarriesItsModuleInformation compares the whole
// string, and RefusesVersionMagicWithoutItsTrailingBlank shows that the loader refuses a module
// when that one character is missing.
const std::string vermagic = "vermagic=6.6.66-drel SMP preempt mod_unload modversions ";

// What one module file is expected to carry. The ModuleFileTest cases read these rows against
// module_inspect's result, so a change to a module's information, imports or exports needs the
// same change here.
struct module_expectation {
    // Name without directory or extension. It serves three ways: to build the path, to be compared
    // with the name inside the module record, and as the name given to module_load.
    const char *file;
    // Compared as a list, so the order of the entries in the file and repeated entries count.
    std::vector<std::string> modinfo;
    // Compared as a set, so order does not matter. module_layout does not belong here: it has a
    // version entry but is no import, and the version test adds it itself.
    std::set<std::string> imports;
    // Compared in the order of the export table; empty for a module that exports nothing.
    std::vector<std::string> exports;
    // Expected for init and exit alike, so a row can describe a module with both or with neither,
    // not one with a single entry point.
    bool entry_points;
};

// gtest would otherwise print the record's raw bytes, padding included.
void PrintTo(const module_expectation &e, std::ostream *os) { *os << e.file; }

// The table is built on the first call and shared from then on. Its rows copy vermagic, which is
// defined above it and so is initialised before anything later in this file can call this.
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

// Reads in binary, so NUL bytes and line ends come through unchanged, which offset-based patching
// needs. A file that cannot be opened gives an empty string rather than an error; callers notice
// it when parsing or searching the result fails.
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
    // Process id and counter together form the directory name, so test processes running side by
    // side, and several copies inside one process, do not overwrite each other. The original is
    // only read; nothing is on disk under the new path until write() is called.
    explicit PatchedModule(const std::string &name)
        : dir_(std::filesystem::temp_directory_path() /
               ("kl-mod-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))),
          bytes_(read_bytes(KernelTest::module_path(name)))
    {
        std::filesystem::create_directories(dir_);
        // The copy keeps the module's usual file name, so a refusal comes from the changed
        // contents and not from an unusual name.
        path_ = (dir_ / (name + kl::module_file_extension)).string();
    }
    // The written file goes with the object, so a test has to load it while the PatchedModule is
    // alive.
    ~PatchedModule() { std::filesystem::remove_all(dir_); }

    // Hands out the buffer itself: edits, including a resize, take effect in memory at once and
    // reach the file with the next write().
    std::string &bytes() { return bytes_; }
    // Replaces every occurrence of `from` by `to` (same length).
    int replace_all(const std::string &from, const std::string &to)
    {
        // The count lets a test assert that its patch hit as many places as it meant to. Without
        // that, a string missing from the file would leave a good module, and the test would fail
        // far from the cause.
        int n = 0;
        // Equal lengths matter because the file's headers hold offsets: a longer or shorter
        // replacement would shift whatever follows it. The search resumes one byte after a hit, so
        // the replacement text is scanned as well.
        for (std::size_t p = bytes_.find(from); p != std::string::npos; p = bytes_.find(from, p + 1)) {
            bytes_.replace(p, from.size(), to);
            ++n;
        }
        return n;
    }
    const std::string &write()
    {
        // The temporary stream truncates an older file and is closed at the end of this statement,
        // so the bytes are on disk before the path is returned. That makes it fine to call write()
        // inside the argument list of a load.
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

// Each test below runs once per row of expectations().
class ModuleFileTest : public KernelTest, public ::testing::WithParamInterface<module_expectation> {};

TEST_P(ModuleFileTest, CarriesItsModuleInformation)
{
    const auto &e = GetParam();
    kl::module_file_info info;
    // module_inspect reads the file without loading it. It is asserted because the checks after it
    // would otherwise compare an info that was not filled.
    ASSERT_EQ(kl::module_inspect(module_path(e.file), info), 0);
    EXPECT_EQ(info.modinfo, e.modinfo);
    EXPECT_EQ(info.record_name, e.file);
    EXPECT_EQ(info.has_init, e.entry_points);
    EXPECT_EQ(info.has_exit, e.entry_points);
    // The loader refuses a file that has them; RefusesStaticConstructorTables covers that side.
    EXPECT_FALSE(info.has_static_constructors);
}

TEST_P(ModuleFileTest, HasOneVersionPerImportAndForModuleLayout)
{
    const auto &e = GetParam();
    kl::module_file_info info;
    ASSERT_EQ(kl::module_inspect(module_path(e.file), info), 0);
    EXPECT_EQ(std::set<std::string>(info.imports.begin(), info.imports.end()), e.imports);
    // Asserted, because front() on an empty vector is undefined.
    ASSERT_FALSE(info.versions.empty());
    EXPECT_EQ(info.versions.front().name, "module_layout");
    std::set<std::string> versioned;
    for (const auto &v : info.versions) {
        // insert() reports false in second when the name was there already, so this one step both
        // collects the names for the comparison at the end and finds duplicates.
        EXPECT_TRUE(versioned.insert(v.name).second) << "two entries for " << v.name;
        // The version is the one the layer or the exporting module offers.
        EXPECT_EQ(v.crc, kl::symbol_crc(v.name)) << v.name;
        // sw842_compress and sw842_decompress are exported by modules, and no module is loaded
        // here, so the layer has no entry for them. For these two the comparison with symbol_crc
        // above is the whole check.
        if (const kl::kernel_symbol *k = kl::symbol_lookup(v.name)) {
            EXPECT_EQ(v.crc, k->crc) << v.name;
        }
    }
    // Equality of the two sets works both ways: an import without a version fails, and so does a
    // version entry left over for something the module does not import.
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
    // The names are gathered in table order for the list comparison below. A module without
    // exports skips the loop and must match an empty list.
    for (const auto &x : info.exports) {
        names.push_back(x.name);
        EXPECT_EQ(x.crc, kl::symbol_crc(x.name));
    }
    EXPECT_EQ(names, e.exports);
}

TEST_P(ModuleFileTest, LoadsAndUnloadsLeavingNothing)
{
    const auto &e = GetParam();
    // Loading by name brings in the dependencies too, so for 842 there are three modules to unload
    // afterwards. module_names() gives them in load order, and taking them from the back removes a
    // user before what it uses; the other way round would be answered with -KE_BUSY.
    ASSERT_EQ(kl::module_load(e.file), 0);
    EXPECT_TRUE(kl::module_loaded(e.file));
    // Unload everything it pulled in, the module first.
    for (auto names = kl::module_names(); !names.empty(); names.pop_back())
        EXPECT_EQ(kl::module_unload(names.back()), 0) << names.back();
    // The loop worked through a list taken before the first unload, so the loader is asked again
    // here.
    EXPECT_TRUE(kl::module_names().empty());
    expect_nothing_left();
}

// The second function turns a file name into a test name: 842_compress becomes m842Xcompress.
// gtest joins suite and test names with underscores, so they are replaced, and the results must
// stay different from one another.
INSTANTIATE_TEST_SUITE_P(Files, ModuleFileTest, ::testing::ValuesIn(expectations()),
                         [](const auto &info) {
                             std::string n = info.param.file;
                             std::replace(n.begin(), n.end(), '_', 'X');
                             return "m" + n;
                         });

// A version is computed from the text of a declaration. This is what lets the loader notice that a
// module was built against another prototype of a service whose name did not change.
TEST(SymbolVersions, DependOnTheWholeDeclaration)
{
    // Same name, another prototype: another version.
    EXPECT_NE(kl_symbol_crc("void kfree(const void *p)"), kl_symbol_crc("void kfree(void *p)"));
    // Blanks do not count.
    EXPECT_EQ(kl_symbol_crc("void kfree(const void *p)"), kl_symbol_crc("void kfree(const void*p)"));
    // Ties the lookup by name to the declaration text: if the declaration behind kfree changes,
    // this literal has to change with it.
    EXPECT_EQ(kl::symbol_crc("kfree"), kl_symbol_crc("void kfree(const void *p)"));
    // A name without a version answers 0 rather than failing.
    EXPECT_EQ(kl::symbol_crc("no_such_service"), 0u);
}

TEST_F(KernelTest, DependenciesLoadFirstAndCannotGoFirst)
{
    // module_load_file loads just the file it is given and expects the dependencies to be there
    // already. module_load, used below, finds and loads them first.
    EXPECT_EQ(kl::module_load_file(module_path("842")), -KE_NOENT);
    EXPECT_TRUE(kl::log_contains("depends on 842_decompress, which is not loaded"));
    EXPECT_TRUE(kl::module_names().empty());

    ASSERT_EQ(kl::module_load("842"), 0);
    // The order is that of the list in 842's depends= entry, 842_decompress before 842_compress,
    // with the module itself last.
    EXPECT_EQ(kl::module_names(), (std::vector<std::string>{"842_decompress", "842_compress", "842"}));
    EXPECT_EQ(kl::module_unload("842_compress"), -KE_BUSY);
    EXPECT_EQ(kl::module_unload("842_decompress"), -KE_BUSY);
    // Once 842 is gone nothing holds the two libraries, and the same call that answered -KE_BUSY
    // above succeeds. A second unload of 842 then finds no such module, which is -KE_NOENT and not
    // a silent success.
    EXPECT_EQ(kl::module_unload("842"), 0);
    EXPECT_EQ(kl::module_unload("842_compress"), 0);
    EXPECT_EQ(kl::module_unload("842"), -KE_NOENT);
}

TEST_F(KernelTest, LoadsByAliasOnceOnly)
{
    ASSERT_EQ(kl::module_load("crypto-842"), 0);
    EXPECT_TRUE(kl::module_loaded("842"));
    // Another alias of a module that is already loaded counts as success and loads nothing.
    // Loading the file itself a second time is an error instead, -KE_EXIST.
    EXPECT_EQ(kl::module_load("842-generic"), 0);
    EXPECT_EQ(kl::module_load_file(module_path("842")), -KE_EXIST);
    EXPECT_TRUE(kl::log_contains("842: already loaded\n"));
    // 842 registers two algorithms in its init. The number is still two after three load calls, so
    // init ran once.
    EXPECT_EQ(kl::crypto_algs().size(), 2u);
    EXPECT_EQ(kl::module_load("no-such-module"), -KE_NOENT);
}

TEST_F(KernelTest, RefusesWrongVersionMagic)
{
    PatchedModule m("dummy");
    // One digit changes and the length stays. The count of 1 proves that the string was present
    // and that the version magic is the one thing altered.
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
    // Appended separately because a NUL inside the literal would end the string when it is
    // converted. Both strings are now 23 bytes long: 22 characters plus a blank in one, plus a NUL
    // in the other.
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
    // The name is searched with the NULs that fill its fixed-width field. In a string table
    // another name would follow after a single NUL, so the padding is what picks out the version
    // entry.
    auto pos = m.bytes().find(entry_name);
    ASSERT_NE(pos, std::string::npos);
    // Flips one bit of the stored CRC. rtnl_lock still exists and still has an entry, so the
    // disagreement is the one reason left to refuse.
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
    // Because the version entry carries the new name too, the import does have a version, and the
    // missing symbol is what gets reported: -KE_NOENT. With the version entry missing instead, the
    // answer is -KE_INVAL, as RefusesImportWithoutVersion shows.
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
    // A one-letter change makes it the version of Consume_skb, a name nobody imports, while the
    // symbol table still asks for consume_skb. The service exists in the layer, yet an import
    // without a version is refused.
    m.bytes()[pos] = 'C';
    EXPECT_EQ(kl::module_load_file(m.write()), -KE_INVAL);
    EXPECT_TRUE(kl::log_contains("dummy: no symbol version for consume_skb"));
}

TEST_F(KernelTest, RefusesDamagedFiles)
{
    std::string good = read_bytes(module_path("dummy"));
    // A row first cuts the file and then sets one byte. As keep 0 means the whole file, the
    // shortest file a row can make is one byte long.
    struct damage {
        const char *what;
        std::size_t keep;       // bytes kept, or 0 for all
        std::size_t at;         // byte to change
        char value;
    };
    // The offsets follow the 64-bit ELF header: 4 is the class, 5 the byte order, 16 the file
    // type, 18 the machine, and 40 to 47 the section table offset, whose top byte is 47. The two
    // truncated rows write back the 0x7f that byte 0 already holds, so for them the cut alone
    // matters.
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
        // A fresh copy per case, so the damage of one row does not add to that of the next.
        PatchedModule m("dummy");
        if (d.keep)
            m.bytes().resize(d.keep);
        // Checked against the size after the cut, since a row may name a byte that the cut
        // removed.
        if (d.at < m.bytes().size())
            m.bytes()[d.at] = d.value;
        EXPECT_EQ(kl::module_load_file(m.write()), -KE_NOEXEC) << d.what;
        EXPECT_FALSE(kl::module_loaded("dummy")) << d.what;
    }
    // A file that does not exist is -KE_NOENT, which sets it apart from one that exists and is
    // damaged, -KE_NOEXEC.
    EXPECT_EQ(kl::module_load_file("/nonexistent/dummy.mod"), -KE_NOENT);
    expect_nothing_left();
}

// ---- dependencies -------------------------------------------------------------------

namespace {

// A module directory of its own with copies of module files, some changed.
class ModuleDir {
public:
    // One object at a time per process: the directory name holds the process id alone, and the
    // loader has a single module directory to switch. Modules not in the list are absent from the
    // copy, which tests use to make a dependency impossible to find.
    explicit ModuleDir(std::initializer_list<const char *> names)
        : dir_(std::filesystem::temp_directory_path() / ("kl-dir-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(dir_);
        for (const char *n : names)
            std::filesystem::copy_file(KernelTest::module_path(n), file(n),
                                       std::filesystem::copy_options::overwrite_existing);
        // From here on, loading by name searches the copies. It comes after the copying, so the
        // loader does not look into a half-filled directory.
        kl::module_set_dir(dir_.string());
    }
    ~ModuleDir()
    {
        // The loader is pointed back to the real directory before this one is deleted, so it is
        // not left with a path that leads nowhere. This runs at the end of the test's body.
        kl::module_set_dir(KL_MODULE_DIR);
        std::filesystem::remove_all(dir_);
    }
    std::string dir() const { return dir_.string(); }
    std::string file(const std::string &name) const { return (dir_ / (name + kl::module_file_extension)).string(); }
    // Replaces `from` by `to`, padded with NULs to the same length, once.
    void patch(const std::string &name, const std::string &from, const std::string &to)
    {
        // Reads the file afresh, so several patches to one file build up. The text must occur
        // exactly once, or it would be unclear which place was meant. A failed assertion leaves
        // only this function, with the file untouched, and the test goes on with the failure
        // recorded.
        std::string bytes = read_bytes(file(name));
        std::size_t p = bytes.find(from);
        ASSERT_NE(p, std::string::npos) << from;
        ASSERT_EQ(bytes.find(from, p + 1), std::string::npos) << from;
        ASSERT_LE(to.size(), from.size());
        // The padding keeps the later offsets of the file valid. For example, "depends=842" is 11
        // characters and takes the place of 35, so 24 NULs follow it and the entry reads as the
        // short string.
        bytes.replace(p, from.size(), to + std::string(from.size() - to.size(), '\0'));
        std::ofstream(file(name), std::ios::binary | std::ios::trunc) << bytes;
    }

private:
    std::filesystem::path dir_;
};

// One way to spoil the dependencies of 842 and its two libraries: a single replacement in one
// file, the load to attempt, and how it must be refused.
struct dependency_damage {
    const char *what;
    const char *file;                 // file to change
    std::string from, to;             // in that file
    // Either a module name or an alias. The choice decides which module a cycle message starts
    // from, since the chain is printed from the module that was asked for.
    const char *request;              // what module_load asks for
    int result;
    // Null when the log is not checked; the result and the absence of loaded modules still are.
    const char *message;              // "%DIR%" stands for the module directory
};

void PrintTo(const dependency_damage &d, std::ostream *os) { *os << d.what; }

// A library's empty "depends=" and the two keys behind it, which a patch
// overwrites to make room; the loader reads neither.
const std::string library_depends("depends=\0retpoline=Y\0intree=Y", 30);
// Has to match the text inside 842 byte for byte, because tests pass it to patch() as the string
// to find. Its 35 characters are the room a replacement has.
const std::string module_842_depends = "depends=842_decompress,842_compress";

// 842 depends on 842_decompress and 842_compress, which depend on nothing.
const dependency_damage dependency_damages[] = {
    {"missing dependency", "842", module_842_depends, "depends=842_decompresX,842_compress", "842", -KE_NOENT,
     "842: depends on 842_decompresX, which is not in the module directory\n"},
    {"depends on itself", "842", module_842_depends, "depends=842", "842", -KE_INVAL, "842: depends on itself\n"},
    {"depends on itself by alias", "842", module_842_depends, "depends=crypto-842", "crypto-842", -KE_INVAL,
     "842: depends on itself\n"},
    {"cycle", "842_compress", library_depends, "depends=842", "842", -KE_INVAL,
     "842_compress: dependency cycle 842 -> 842_compress -> 842\n"},
    {"cycle through an alias", "842_compress", library_depends, "depends=crypto-842", "842_compress", -KE_INVAL,
     "842: dependency cycle 842_compress -> 842 -> 842_compress\n"},
    {"damaged dependency", "842_compress", "\x7f" "ELF", "\x7f" "ELX", "842", -KE_NOEXEC,
     "842: depends on 842_compress, whose file %DIR%/842_compress.mod is damaged: not an ELF file\n"},
    {"dependency without a name", "842_decompress", "name=842_decompress", "namX=842_decompress", "842",
     -KE_NOEXEC, "842: depends on 842_decompress, whose file %DIR%/842_decompress.mod is damaged: no module name\n"},
    {"damaged module asked for", "842", "\x7f" "ELF", "\x7f" "ELX", "842", -KE_NOEXEC,
     "%DIR%/842.mod: not an ELF file\n"},
    // Found by its alias only and without a name: passed over.
    {"alias of a file without a name", "842", "name=842", "namX=842", "crypto-842", -KE_NOENT, nullptr},
};

}  // namespace

// Runs once per row of dependency_damages, with a directory of copies made anew for each.
class DependencyDamageTest : public KernelTest, public ::testing::WithParamInterface<dependency_damage> {};

TEST_P(DependencyDamageTest, IsRefusedBeforeAnythingLoads)
{
    const dependency_damage &d = GetParam();
    ModuleDir dir({"842", "842_compress", "842_decompress"});
    dir.patch(d.file, d.from, d.to);
    EXPECT_EQ(kl::module_load(d.request), d.result);
    if (d.message) {
        // The module directory's name holds the process id, so it cannot be written in the table
        // and is filled in here. One placeholder per message is replaced; 5 is its length.
        std::string message = d.message;
        if (auto p = message.find("%DIR%"); p != std::string::npos)
            message.replace(p, 5, dir.dir());
        EXPECT_TRUE(kl::log_contains(message)) << message;
    }
    // Both checks are needed: a module that was loaded and taken back would be missing from the
    // names but would have left entries in the trace. An empty trace shows that the refusal came
    // while planning, before the first load.
    EXPECT_TRUE(kl::module_names().empty());
    EXPECT_TRUE(kl::trace().empty()) << "no init may run";
}

// Named by position, because the descriptions contain blanks. A row put in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(Damage, DependencyDamageTest, ::testing::ValuesIn(dependency_damages),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

// A dependency is looked up by file name inside the module directory only: a
// name with a path in it names no module, even when a file of that module
// name lies where the path leads (here next to the module directory).
TEST_F(KernelTest, DependencyNameCannotLeaveTheModuleDirectory)
{
    ModuleDir dir({"842", "842_compress", "842_decompress"});
    // The remainder keeps the number to seven digits so that the patches fit. "name=../k" and
    // seven digits make 16 characters where "name=842_compress" has 17, and the dependency list
    // comes to 34 where there is room for 35.
    const std::string outside_name = "k" + std::to_string(::getpid() % 10000000);
    const std::string name = "../" + outside_name;
    // The place that "../" and the name lead to from the module directory. A loader that simply
    // joined directory and name would find a valid module there, with a matching name inside it.
    const std::filesystem::path outside =
        std::filesystem::path(dir.dir()).parent_path() / (outside_name + kl::module_file_extension);
    dir.patch("842_compress", "name=842_compress", "name=" + name);
    // Patched first and moved afterwards, because patch() looks for the file inside the module
    // directory.
    std::filesystem::rename(dir.file("842_compress"), outside);
    dir.patch("842", module_842_depends, "depends=842_decompress," + name);
    EXPECT_EQ(kl::module_load("842"), -KE_NOENT);
    // The file lies outside the directory that ModuleDir deletes, so the test removes it itself,
    // before the remaining checks.
    std::filesystem::remove(outside);
    EXPECT_TRUE(kl::log_contains("842: depends on " + name + ", which is not in the module directory\n"));
    EXPECT_TRUE(kl::module_names().empty());
    EXPECT_TRUE(kl::trace().empty()) << "no init may run";
}

TEST_F(KernelTest, LoadingOneFileThatDependsOnItselfIsRefused)
{
    ModuleDir dir({"842"});
    dir.patch("842", module_842_depends, "depends=842");
    // The single-file load makes this check as well. The dependency is not loaded at this point
    // either, but naming itself is reported as such, -KE_INVAL, and not as a missing module.
    EXPECT_EQ(kl::module_load_file(dir.file("842")), -KE_INVAL);
    EXPECT_TRUE(kl::log_contains("842: depends on itself\n"));
    EXPECT_TRUE(kl::module_names().empty());
}

TEST_F(KernelTest, SharedDependencyLoadsOnce)
{
    // 842_compress also depends on 842_decompress, which 842 names first.
    ModuleDir dir({"842", "842_compress", "842_decompress"});
    // The replaced text is 30 bytes with its last NUL, and the new entry is 22 characters, so 8
    // NULs fill the rest.
    dir.patch("842_compress", library_depends, "depends=842_decompress");
    ASSERT_EQ(kl::module_load("842"), 0);
    // Planning meets 842_decompress twice, from 842 and from 842_compress, and must list it once,
    // before both of them.
    EXPECT_EQ(kl::module_names(), (std::vector<std::string>{"842_decompress", "842_compress", "842"}));
}

// A dependency named by an alias is the module the alias names: the plan
// loads it first, the module is checked against it, and it cannot go
// before the module that depends on it.
TEST_F(KernelTest, DependencyNamedByAnAliasIsTheModuleItNames)
{
    // The two modules share no symbols; the patched entry is all that connects them. The order of
    // loading and the -KE_BUSY below therefore come from the declared dependency and not from an
    // import.
    ModuleDir dir({"842_compress", "dummy"});
    dir.patch("842_compress", library_depends, "depends=rtnl-link-dummy");
    ASSERT_EQ(kl::module_load("842_compress"), 0);
    EXPECT_EQ(kl::module_names(), (std::vector<std::string>{"dummy", "842_compress"}));
    EXPECT_EQ(kl::module_unload("dummy"), -KE_BUSY);
    EXPECT_EQ(kl::module_unload("842_compress"), 0);
    EXPECT_EQ(kl::module_unload("dummy"), 0);
}

// A value that is no number is refused with -22, a number an int cannot
// hold with -34.
TEST_F(KernelTest, ParametersAreCheckedBeforeInit)
{
    const struct {
        const char *value;
        int result;
    } refused[] = {{"abc", -KE_INVAL}, {"99999999999", -KE_RANGE}};
    for (const auto &c : refused) {
        // Both cases need an empty log, so that the message found is the one this load wrote.
        kl::log_clear();
        EXPECT_EQ(kl::module_load("dummy", std::string("numdummies=") + c.value), c.result) << c.value;
        EXPECT_TRUE(kl::log_contains(std::string("dummy: '") + c.value + "' invalid for parameter 'numdummies'"))
            << c.value;
        EXPECT_FALSE(kl::module_loaded("dummy")) << c.value;
        // The value is parsed before init runs, so a bad one costs nothing that would have to be
        // undone.
        EXPECT_TRUE(kl::trace().empty()) << "init ran";
    }

    // An unknown parameter is logged and passed over, and parsing goes on: numdummies behind it
    // still takes effect, which the two devices show.
    ASSERT_EQ(kl::module_load("dummy", "colour=blue numdummies=2"), 0);
    EXPECT_TRUE(kl::log_contains("dummy: unknown parameter 'colour' ignored"));
    EXPECT_EQ(kl::netdev_names().size(), 2u);
}

TEST_F(KernelTest, MappingFailureLeavesNothing)
{
    // Makes the first attempt to map the module's memory fail.
    kl::kfail_set("module_map", 1);
    EXPECT_EQ(kl::module_load("dummy"), -KE_NOMEM);
    EXPECT_FALSE(kl::module_loaded("dummy"));
    kl::kfail_clear();
    // The same load succeeds once the failure point is cleared, so the failed attempt left no
    // entry behind that would make the module count as loaded.
    EXPECT_EQ(kl::module_load("dummy"), 0);
}

TEST_F(KernelTest, ReloadsAfterUnload)
{
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(kl::module_load("dummy", "numdummies=2"), 0) << round;
        // The numbering starts at dummy0 in each round, which it could not do if a device of the
        // round before still held the name.
        EXPECT_EQ(kl::netdev_names(), (std::vector<std::string>{"dummy0", "dummy1"}));
        ASSERT_EQ(kl::module_unload("dummy"), 0);
        // Checked within the loop, so a leftover is found in the round that caused it.
        expect_nothing_left();
    }
}

TEST_F(KernelTest, InternalSymbolsAreReachableForTests)
{
    ASSERT_EQ(kl::module_load("dummy"), 0);
    // dummy exports nothing, so these names can come only from the symbol table of the loaded
    // module.
    EXPECT_NE(kl::module_symbol("dummy", "dummy_validate"), nullptr);
    EXPECT_NE(kl::module_symbol("dummy", "init_module"), nullptr);
    EXPECT_EQ(kl::module_symbol("dummy", "no_such_symbol"), nullptr);
    // 842 has an init_module, but it is not loaded: lookup covers loaded modules, and a module
    // that is absent answers null just like an unknown symbol.
    EXPECT_EQ(kl::module_symbol("842", "init_module"), nullptr);
}

// ---- code models -------------------------------------------------------------------

namespace {

// Relocation types that refer to symbols outside the module file.
std::set<std::uint32_t> outside_relocation_types(const std::string &path)
{
    std::string bytes = read_bytes(path);
    kl::elf::file f;
    // parse() returns an empty string on success and otherwise the reason as text.
    EXPECT_EQ(f.parse(bytes), "");
    std::set<std::uint32_t> types;
    const auto &secs = f.sections();
    for (std::size_t r = 0; r < secs.size(); ++r) {
        // A relocation section's info field is the index of the section it patches. Those that
        // patch sections which are not loaded, such as debug information, say nothing about how
        // the code reaches the layer and are left out.
        if (secs[r].type != kl::elf::sht_rela || !(secs[secs[r].info].flags & kl::elf::shf_alloc))
            continue;
        for (const auto &rel : f.relocations(r)) {
            const auto &s = f.symbols()[rel.sym];
            // An undefined symbol is one the file expects from elsewhere. _GLOBAL_OFFSET_TABLE_ is
            // undefined too, but it names the table built for the module itself and is no service
            // of the layer.
            if (s.shndx == kl::elf::shn_undef && s.name != "_GLOBAL_OFFSET_TABLE_")
                types.insert(rel.type);
        }
    }
    return types;
}

}  // namespace

// Runs the same checks on two probe modules that differ in how their code reaches outside symbols;
// CodeModels checks that they really do differ.
class ProbeModuleTest : public KernelTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ProbeModuleTest, LinksAndRunsAgainstTheLayer)
{
    ASSERT_EQ(kl::module_load(GetParam(), "probe_value=9"), 0);
    // The value proves that the parameter was set before init ran. Without a parameter the probe
    // reports 5, as ModuleWithInitButNoExitStaysLoaded shows.
    EXPECT_TRUE(kl::log_contains("probe: value 9, block freed, cpu 0\n"));
    auto t = kl::trace();
    // The entry names the lock that was passed, so the imported object was resolved as well as the
    // imported function.
    EXPECT_NE(std::find(t.begin(), t.end(), "down_write pernet_ops_rwsem"), t.end());
    ASSERT_EQ(kl::module_unload(GetParam()), 0);
    EXPECT_TRUE(kl::log_contains("probe: gone"));
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Models, ProbeModuleTest, ::testing::Values("kltest_plt", "kltest_large"));

// Guards the tests above: if a build setting changed the relocation types of the probes, they
// would still load, but a path of the loader would no longer be exercised.
TEST(CodeModels, ProbeFilesExerciseTheirPaths)
{
    // Direct calls to the layer, which lies far from any mapping: only the
    // loader's trampolines can reach it.
    auto plt = outside_relocation_types(KernelTest::module_path("kltest_plt"));
    // Such a field holds a signed 32-bit distance, about 2 GiB either way. Other types may occur
    // beside it, so presence is enough here.
    EXPECT_TRUE(plt.count(kl::elf::r_x86_64_plt32));
    // The large model reaches everything through 64-bit absolute values.
    auto large = outside_relocation_types(KernelTest::module_path("kltest_large"));
    // Compared as a whole set: a single relative relocation would mean that the file is not purely
    // of the large model.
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

// One well-formed module file with one damaged table. The rows without captures in their lambdas
// convert to the plain function pointer; an assertion inside such a lambda leaves just the lambda.
struct table_damage {
    const char *what;
    const char *module;
    // Changes the copy; gets the parsed original for offsets.
    void (*apply)(std::string &bytes, const kl::elf::file &f);
    // A part of the expected log text. Where it stops before a number or a size, that detail is
    // left open.
    const char *message;
};

// The 64-bit ELF header keeps the section table's offset at byte 40, and a section header is 64
// bytes: with the table at 0x1000, header 3 is at 0x10c0. Callers add the field: 4 for type, 8
// flags, 32 size, 44 info, 48 alignment. The index must be that of an existing section.
std::uint64_t section_header_offset(const std::string &bytes, std::size_t index)
{
    std::uint64_t shoff;
    std::memcpy(&shoff, bytes.data() + 40, 8);
    return shoff + index * 64;
}

// The first relocation that applies to `section`.
std::uint64_t first_rela_entry(const kl::elf::file &f, const char *section)
{
    // In a relocatable file the info field of a relocation section holds the index of the section
    // it patches, and the first entry starts where the relocation section does. If there is none,
    // the test is marked failed and 0 is returned.
    long target = f.find(section);
    for (std::size_t i = 0; i < f.sections().size(); ++i)
        if (f.sections()[i].type == kl::elf::sht_rela && long(f.sections()[i].info) == target)
            return f.sections()[i].offset;
    ADD_FAILURE() << "no relocations for " << section;
    return 0;
}

// The file offset of the relocation that fills `at` in `section`.
std::uint64_t rela_entry_for(const kl::elf::file &f, const char *section, std::uint64_t at)
{
    // Here `at` is an offset within the section, as relocations of an unlinked file record it. In
    // __ksymtab, for example, 8 finds the relocation that fills the name pointer of the first
    // export.
    long target = f.find(section);
    for (std::size_t i = 0; i < f.sections().size(); ++i) {
        if (f.sections()[i].type != kl::elf::sht_rela || long(f.sections()[i].info) != target)
            continue;
        auto rels = f.relocations(i);
        // The position among the parsed relocations equals the position in the file, and an entry
        // takes 24 bytes, so entry k starts k * 24 bytes into the relocation section.
        for (std::size_t k = 0; k < rels.size(); ++k)
            if (rels[k].offset == at)
                return f.sections()[i].offset + k * 24;
    }
    ADD_FAILURE() << "no relocation at " << section << "+" << at;
    return 0;
}

// Index of the symbol that stands for a section, or of a named symbol.
std::uint32_t section_symbol(const kl::elf::file &f, const char *section)
{
    // A section symbol marks the start of its section, so a relocation turned to it points at that
    // start plus whatever addend the entry has.
    long index = f.find(section);
    for (std::size_t i = 0; i < f.symbols().size(); ++i)
        if (f.symbols()[i].type == kl::elf::stt_section && f.symbols()[i].shndx == index)
            return std::uint32_t(i);
    ADD_FAILURE() << "no section symbol for " << section;
    return 0;
}
// Gives the index that a relocation's symbol field takes. The first symbol of that name wins.
std::uint32_t symbol_index(const kl::elf::file &f, const char *name)
{
    for (std::size_t i = 0; i < f.symbols().size(); ++i)
        if (f.symbols()[i].name == name)
            return std::uint32_t(i);
    ADD_FAILURE() << "no symbol " << name;
    return 0;
}

// The file offset of the name that export table entry `entry` points to.
std::uint64_t export_name_offset(const std::string &bytes, const kl::elf::file &f, std::size_t entry)
{
    // Follows the pointer by hand, as the loader would once the module is in memory: from the
    // relocation of the name field to its symbol, from there to the symbol's section, and then
    // value plus addend from the section's start. The name field is 8 bytes into an entry.
    std::uint64_t rel = rela_entry_for(f, "__ksymtab", entry * sizeof(module_export) + 8);
    std::uint32_t sym;
    std::int64_t addend;
    std::memcpy(&sym, bytes.data() + rel + 12, 4);
    std::memcpy(&addend, bytes.data() + rel + 16, 8);
    const kl::elf::symbol &s = f.symbols()[sym];
    return f.sections()[s.shndx].offset + s.value + std::uint64_t(addend);
}

// Callers name T outright because it decides how many bytes are written: a 32-bit field written as
// 64 bits would destroy its neighbour. memcpy is used since the offsets need not be aligned. The
// place must lie inside the buffer; nothing checks that here.
template <typename T>
void poke(std::string &bytes, std::uint64_t at, T value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

void add_section_flags(std::string &b, const kl::elf::file &f, const char *section, std::uint64_t flags)
{
    // The old flags come from the parsed original and not from the bytes, so a second call for the
    // same section would lose what the first one added.
    std::size_t i = std::size_t(f.find(section));
    poke<std::uint64_t>(b, section_header_offset(b, i) + 8, f.sections()[i].flags | flags);
}

// Relocation entry fields: offset 0, type 8, symbol 12, addend 16.
void drop_relocation(std::string &b, const kl::elf::file &f, const char *section, std::uint64_t at)
{
    // A relocation of type none patches nothing, so the field keeps the bytes the file holds. The
    // entry itself stays, and the table's size and the other entries' positions do not change.
    poke<std::uint32_t>(b, rela_entry_for(f, section, at) + 8, kl::elf::r_x86_64_none);
}
void retarget_relocation(std::string &b, const kl::elf::file &f, const char *section, std::uint64_t at,
                         std::uint32_t symbol)
{
    // Type and addend stay as they were: the field will hold the new symbol's address plus the old
    // addend. Rows that need an exact place in the new section set the addend as well.
    poke<std::uint32_t>(b, rela_entry_for(f, section, at) + 12, symbol);
}
void set_addend(std::string &b, const kl::elf::file &f, const char *section, std::uint64_t at, std::int64_t addend)
{
    // Replaces the addend; it is not added to the old one.
    poke<std::int64_t>(b, rela_entry_for(f, section, at) + 16, addend);
}

// Makes a relocation section name another section (by its index) as the
// one it patches.
void aim_relocations(std::string &b, const kl::elf::file &f, const char *relocations, std::uint32_t target)
{
    // The target is written unchecked, so that rows can pass 0 or an index beyond the section
    // table.
    poke<std::uint32_t>(b, section_header_offset(b, std::size_t(f.find(relocations))) + 44, target);
}
std::uint32_t index_of(const kl::elf::file &f, const char *section)
{
    // find() answers a negative number for a missing section. Cast without this check, it would
    // become a huge index and look like deliberate damage.
    long index = f.find(section);
    if (index < 0)
        ADD_FAILURE() << "no section " << section;
    return std::uint32_t(index);
}

// Sets a section header's alignment field.
void set_alignment(std::string &b, const kl::elf::file &f, const char *section, std::uint64_t align)
{
    poke<std::uint64_t>(b, section_header_offset(b, std::size_t(f.find(section))) + 48, align);
}

// Renames a symbol by pointing its name one character further into the
// string table ("init_module" becomes "nit_module"); names there share
// their tails, so the string itself stays.
void shorten_symbol_name(std::string &b, const kl::elf::file &f, const char *name)
{
    // A symbol table entry is 24 bytes and begins with the 4-byte offset of its name. Only this
    // entry's offset moves, so the symbol keeps its index, address and relocations, and lookup by
    // the old name no longer finds it.
    std::uint64_t entry = f.sections()[std::size_t(f.find(".symtab"))].offset + symbol_index(f, name) * 24;
    std::uint32_t st_name;
    std::memcpy(&st_name, b.data() + entry, 4);
    poke<std::uint32_t>(b, entry, st_name + 1);
}

// The file offset of the first relocation of .text that patches the code
// of the module function `function`.
std::uint64_t rela_entry_in(const kl::elf::file &f, const char *function)
{
    // Stays null when the name is unknown. The section loop is then skipped and the failure at the
    // end is reported.
    const kl::elf::symbol *fn = nullptr;
    for (const auto &sym : f.symbols())
        if (sym.name == function)
            fn = &sym;
    long text = f.find(".text");
    for (std::size_t i = 0; fn && i < f.sections().size(); ++i) {
        if (f.sections()[i].type != kl::elf::sht_rela || long(f.sections()[i].info) != text)
            continue;
        auto rels = f.relocations(i);
        // The range is half open: with a start of 0x40 and a size of 0x20, offsets 0x40 to 0x5f
        // belong to the function and 0x60 to the next one.
        for (std::size_t k = 0; k < rels.size(); ++k)
            if (rels[k].offset >= fn->value && rels[k].offset < fn->value + fn->size)
                return f.sections()[i].offset + k * 24;
    }
    ADD_FAILURE() << "no relocation in " << function;
    return 0;
}

// Turns that relocation into an absolute 32-bit one of the value `value`
// (against the null symbol, whose value is 0).  dummy_change_carrier runs
// only when a test switches a carrier.
void absolute_32(std::string &b, const kl::elf::file &f, std::int64_t value)
{
    // The place is worked out from the parsed original. The entry's first 8 bytes, its offset, are
    // not touched, so the loader writes `value` over the same code bytes that the old relocation
    // patched.
    std::uint64_t at = rela_entry_in(f, "dummy_change_carrier");
    poke<std::uint32_t>(b, at + 8, kl::elf::r_x86_64_32);
    poke<std::uint32_t>(b, at + 12, 0);
    poke<std::int64_t>(b, at + 16, value);
}

void PrintTo(const table_damage &d, std::ostream *os) { *os << d.what; }

// Offsets inside the tables: module_record init 56, exit 64; kernel_param
// name 0, ops 8, arg 24; module_export address 0, name 8.
const table_damage table_damages[] = {
    {"huge zero-filled section", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         // Zero-filled data takes no room in the file, so comparing it with the file's length
         // cannot catch a size of 1 TiB; the loader's limit on the module's total size has to.
         poke<std::uint64_t>(b, section_header_offset(b, std::size_t(f.find(".bss"))) + 32, std::uint64_t(1) << 40);
     },
     "module too large"},
    {"empty symbol table", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         poke<std::uint64_t>(b, section_header_offset(b, std::size_t(f.find(".symtab"))) + 32, 0);
     },
     "empty symbol table"},
    {"relocation beyond its section", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         // The first 8 bytes of an entry are its offset; 4 GiB lies far beyond .text.
         poke<std::uint64_t>(b, first_rela_entry(f, ".text"), std::uint64_t(1) << 32);
     },
     "dummy: relocation section .rela.text patches .text beyond its end (a "},
    {"relocation field crossing its section's end by one byte", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         std::uint64_t at = first_rela_entry(f, ".text");
         std::uint32_t type;
         std::memcpy(&type, b.data() + at + 8, 4);
         // The field is 8 bytes wide for the 64-bit types and 4 for the rest. In a section of 100
         // bytes a 4-byte field may start at 96 at the latest; this puts it at 97, so that its
         // last byte is number 100, the first one outside.
         std::uint64_t width = type == kl::elf::r_x86_64_64 || type == kl::elf::r_x86_64_pc64 ? 8 : 4;
         poke<std::uint64_t>(b, at, f.sections()[std::size_t(f.find(".text"))].size - width + 1);
     },
     "dummy: relocation section .rela.text patches .text beyond its end (a "},
    {"absolute 32-bit relocation of 2^32", "dummy",
     [](std::string &b, const kl::elf::file &f) { absolute_32(b, f, std::int64_t(1) << 32); },
     "dummy: absolute 32-bit relocation out of range"},
    {"absolute 32-bit relocation of -1", "dummy",
     [](std::string &b, const kl::elf::file &f) { absolute_32(b, f, -1); },
     "dummy: absolute 32-bit relocation out of range"},
    {"relocation against a symbol index beyond the table", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         poke<std::uint32_t>(b, first_rela_entry(f, ".text") + 12, 0xfffffu);
     },
     "relocation against a symbol that does not exist"},
    {"unsupported relocation type", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         poke<std::uint32_t>(b, first_rela_entry(f, ".text") + 8, 37u);  // TLS descriptor call
     },
     "unsupported relocation type 37"},
    {"module record of another size", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         // The record is recognised by its size too: a section of the right name but another size
         // counts as no record at all.
         poke<std::uint64_t>(b, section_header_offset(b, std::size_t(f.find(".module_record"))) + 32, 96);
     },
     "no module record"},

    // A relocation section patches a loaded section or data that is not
    // loaded (debug information); aimed at anything else, the fields it was
    // made for would run unpatched.
    {".rela.text aimed at the symbol table", "dummy",
     [](std::string &b, const kl::elf::file &f) { aim_relocations(b, f, ".rela.text", index_of(f, ".symtab")); },
     "dummy: relocation section .rela.text patches .symtab, a symbol table\n"},
    {".rela.text aimed at the symbols' string table", "dummy",
     [](std::string &b, const kl::elf::file &f) { aim_relocations(b, f, ".rela.text", index_of(f, ".strtab")); },
     "dummy: relocation section .rela.text patches .strtab, a string table\n"},
    {".rela.text aimed at the section names", "dummy",
     [](std::string &b, const kl::elf::file &f) { aim_relocations(b, f, ".rela.text", index_of(f, ".shstrtab")); },
     "dummy: relocation section .rela.text patches .shstrtab, a string table\n"},
    {".rela.text aimed at no section", "dummy",
     [](std::string &b, const kl::elf::file &f) { aim_relocations(b, f, ".rela.text", 0); },
     "dummy: relocation section .rela.text patches no section (index 0)\n"},
    {".rela.text aimed at itself", "dummy",
     [](std::string &b, const kl::elf::file &f) { aim_relocations(b, f, ".rela.text", index_of(f, ".rela.text")); },
     "dummy: relocation section .rela.text patches itself\n"},
    {".rela.text aimed at another relocation section", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         aim_relocations(b, f, ".rela.text", index_of(f, ".rela__param"));
     },
     "dummy: relocation section .rela.text patches .rela__param, a relocation section\n"},
    {".rela.text aimed at zero-filled data", "dummy",
     [](std::string &b, const kl::elf::file &f) { aim_relocations(b, f, ".rela.text", index_of(f, ".bss")); },
     "dummy: relocation section .rela.text patches .bss, a zero-filled section without contents\n"},
    {".rela.text aimed beyond the section table", "dummy",
     [](std::string &b, const kl::elf::file &f) { aim_relocations(b, f, ".rela.text", 999); },
     "dummy: relocation section .rela.text patches section 999, which does not exist\n"},
    {".rela.text aimed at a loaded section too small for its fields", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         // .data holds numdummies alone.
         ASSERT_EQ(f.sections()[index_of(f, ".data")].size, 4u);
         // The offsets were made for .text, and a section of 4 bytes has no room for them.
         aim_relocations(b, f, ".rela.text", index_of(f, ".data"));
     },
     "dummy: relocation section .rela.text patches .data beyond its end (a "},
    {"debug relocations aimed at the symbols' string table", "dummy",
     [](std::string &b, const kl::elf::file &f) { aim_relocations(b, f, ".rela.debug_info", index_of(f, ".strtab")); },
     "dummy: relocation section .rela.debug_info patches .strtab, a string table\n"},
    {"debug relocations aimed at a note", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         // .comment is program data by type, and relocations aimed at it are skipped, as
         // RelocationsOfDataThatIsNotLoadedAreSkipped shows. Its type has to change before it
         // becomes a forbidden target.
         poke<std::uint32_t>(b, section_header_offset(b, index_of(f, ".comment")) + 4, 7u);  // SHT_NOTE
         aim_relocations(b, f, ".rela.debug_aranges", index_of(f, ".comment"));
     },
     "dummy: relocation section .rela.debug_aranges patches .comment, a section that is neither loaded nor "
     "program data\n"},

    // Sections that would be mapped read-execute while something writes them.
    {"code also writable", "dummy",
     [](std::string &b, const kl::elf::file &f) { add_section_flags(b, f, ".text", kl::elf::shf_write); },
     "dummy: section .text is writable and executable"},
    {"data also executable", "dummy",
     [](std::string &b, const kl::elf::file &f) { add_section_flags(b, f, ".data", kl::elf::shf_execinstr); },
     "dummy: section .data is writable and executable"},
    {"module record executable", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         std::size_t i = std::size_t(f.find(".module_record"));
         // The flags are replaced, not added to: with the write flag left in, the section would be
         // refused as writable and executable before this check was reached.
         poke<std::uint64_t>(b, section_header_offset(b, i) + 8, kl::elf::shf_alloc | kl::elf::shf_execinstr);
     },
     "dummy: module record is not in a data section"},
    {"parameter table executable", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         std::size_t i = std::size_t(f.find("__param"));
         poke<std::uint64_t>(b, section_header_offset(b, i) + 8, kl::elf::shf_alloc | kl::elf::shf_execinstr);
     },
     "dummy: parameter table is not in a data section"},
    {"parameter table not loaded", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         // Without the alloc flag the section is not loaded, so there would be no table in memory
         // to read.
         poke<std::uint64_t>(b, section_header_offset(b, std::size_t(f.find("__param"))) + 8, 0);
     },
     "dummy: parameter table is not in a data section"},
    {"export table executable", "842_compress",
     [](std::string &b, const kl::elf::file &f) {
         std::size_t i = std::size_t(f.find("__ksymtab"));
         poke<std::uint64_t>(b, section_header_offset(b, i) + 8, kl::elf::shf_alloc | kl::elf::shf_execinstr);
     },
     "842_compress: export table is not in a data section"},

    // Tables the loader and the layer read in place must be aligned for
    // their pointers; a file's alignment 0 means 1.
    {"module record aligned to 1", "dummy",
     [](std::string &b, const kl::elf::file &f) { set_alignment(b, f, ".module_record", 1); },
     "dummy: module record is not aligned for its entries"},
    {"parameter table aligned to 0", "dummy",
     [](std::string &b, const kl::elf::file &f) { set_alignment(b, f, "__param", 0); },
     "dummy: parameter table is not aligned for its entries"},
    {"parameter table aligned to 4", "dummy",
     [](std::string &b, const kl::elf::file &f) { set_alignment(b, f, "__param", 4); },
     "dummy: parameter table is not aligned for its entries"},
    {"export table aligned to 1", "842_compress",
     [](std::string &b, const kl::elf::file &f) { set_alignment(b, f, "__ksymtab", 1); },
     "842_compress: export table is not aligned for its entries"},

    // Export names and addresses.
    {"export name relocated far off", "842_compress",
     [](std::string &b, const kl::elf::file &f) { set_addend(b, f, "__ksymtab", 8, std::int64_t(1) << 40); },
     "842_compress: export table entry 0: name outside the module's read-only data"},
    {"export name relocation dropped", "842_compress",
     [](std::string &b, const kl::elf::file &f) { drop_relocation(b, f, "__ksymtab", 8); },
     "842_compress: export table entry 0: name outside the module's read-only data"},
    {"export name just past its section", "842_compress",
     [](std::string &b, const kl::elf::file &f) {
         // Offsets 0 to size - 1 lie inside the string section; the size itself is the first one
         // past it.
         set_addend(b, f, "__ksymtab", 8, std::int64_t(f.sections()[std::size_t(f.find(".rodata.str1.1"))].size));
     },
     "842_compress: export table entry 0: name outside the module's read-only data"},
    {"export name without its terminator", "842_compress",
     [](std::string &b, const kl::elf::file &f) {
         const auto &s = f.sections()[std::size_t(f.find(".rodata.str1.1"))];
         // The section's last byte ends its last string. With a letter there, reading the name
         // would run on past the section, so the loader has to look for the terminator within the
         // bounds.
         b[s.offset + s.size - 1] = 'X';
     },
     "842_compress: export table entry 0: name outside the module's read-only data"},
    {"export name in writable data", "842_compress",
     [](std::string &b, const kl::elf::file &f) {
         // The address is inside the module and readable, but the section is writable, and a name
         // must lie where it cannot change after the check.
         retarget_relocation(b, f, "__ksymtab", 8, section_symbol(f, ".module_record"));
     },
     "842_compress: export table entry 0: name outside the module's read-only data"},
    {"export address relocation dropped", "842_compress",
     [](std::string &b, const kl::elf::file &f) { drop_relocation(b, f, "__ksymtab", 0); },
     "842_compress: export table entry 0: address outside the module"},

    // The record's entry and exit.
    {"init relocated far off", "dummy",
     [](std::string &b, const kl::elf::file &f) { set_addend(b, f, ".module_record", 56, std::int64_t(1) << 40); },
     "dummy: module record: init outside the module's code"},
    {"init in data", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         retarget_relocation(b, f, ".module_record", 56, section_symbol(f, ".data"));
     },
     "dummy: module record: init outside the module's code"},
    {"exit in data", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         retarget_relocation(b, f, ".module_record", 64, section_symbol(f, ".rodata"));
     },
     "dummy: module record: exit outside the module's code"},
    {"init relocation dropped", "dummy",
     [](std::string &b, const kl::elf::file &f) { drop_relocation(b, f, ".module_record", 56); },
     "dummy: module record: init is not init_module"},
    {"exit relocation dropped", "dummy",
     [](std::string &b, const kl::elf::file &f) { drop_relocation(b, f, ".module_record", 64); },
     "dummy: module record: exit is not cleanup_module"},
    {"init moved by one byte", "dummy",
     [](std::string &b, const kl::elf::file &f) { set_addend(b, f, ".module_record", 56, 1); },
     "dummy: module record: init is not init_module"},
    {"exit moved by one byte", "dummy",
     [](std::string &b, const kl::elf::file &f) { set_addend(b, f, ".module_record", 64, 1); },
     "dummy: module record: exit is not cleanup_module"},
    {"init and exit swapped", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         retarget_relocation(b, f, ".module_record", 56, symbol_index(f, "cleanup_module"));
         // Both functions are in the module's code, so a check of the range alone would accept
         // them. init is compared first, which is why the message names init although both are
         // wrong.
         retarget_relocation(b, f, ".module_record", 64, symbol_index(f, "init_module"));
     },
     "dummy: module record: init is not init_module"},
    {"init another function of the module", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         // Again a real function of the module: what is refused is that it is not the one called
         // init_module.
         retarget_relocation(b, f, ".module_record", 56, symbol_index(f, "dummy_init_module"));
     },
     "dummy: module record: init is not init_module"},
    {"init set in a module without init_module", "dummy",
     [](std::string &b, const kl::elf::file &f) { shorten_symbol_name(b, f, "init_module"); },
     "dummy: module record: init set, but the module defines no init_module"},
    {"exit set in a module without cleanup_module", "dummy",
     [](std::string &b, const kl::elf::file &f) { shorten_symbol_name(b, f, "cleanup_module"); },
     "dummy: module record: exit set, but the module defines no cleanup_module"},

    // The parameter table.
    {"parameter name relocated far off", "dummy",
     [](std::string &b, const kl::elf::file &f) { set_addend(b, f, "__param", 0, std::int64_t(1) << 40); },
     "dummy: parameter table entry 0: name outside the module's data"},
    {"parameter name in code", "dummy",
     [](std::string &b, const kl::elf::file &f) { retarget_relocation(b, f, "__param", 0, section_symbol(f, ".text")); },
     "dummy: parameter table entry 0: name outside the module's data"},
    {"parameter operations dropped", "dummy",
     [](std::string &b, const kl::elf::file &f) { drop_relocation(b, f, "__param", 8); },
     "dummy: parameter table entry 0: operations neither the layer's nor in the module's data"},
    {"parameter operations another service", "dummy",
     [](std::string &b, const kl::elf::file &f) { retarget_relocation(b, f, "__param", 8, symbol_index(f, "rtnl_lock")); },
     "dummy: parameter table entry 0: operations neither the layer's nor in the module's data"},
    {"parameter operations in code", "dummy",
     [](std::string &b, const kl::elf::file &f) { retarget_relocation(b, f, "__param", 8, section_symbol(f, ".text")); },
     "dummy: parameter table entry 0: operations neither the layer's nor in the module's data"},
    {"parameter operations in data without code", "dummy",
     [](std::string &b, const kl::elf::file &f) { retarget_relocation(b, f, "__param", 8, section_symbol(f, ".rodata")); },
     "dummy: parameter table entry 0: set operation outside the module's code"},
    {"parameter value relocation dropped", "dummy",
     [](std::string &b, const kl::elf::file &f) { drop_relocation(b, f, "__param", 24); },
     "dummy: parameter table entry 0: value outside the module's writable data"},
    {"parameter value in code", "dummy",
     [](std::string &b, const kl::elf::file &f) { retarget_relocation(b, f, "__param", 24, section_symbol(f, ".text")); },
     "dummy: parameter table entry 0: value outside the module's writable data"},
    {"parameter value in read-only data", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         // .rodata is loaded and belongs to the module, but setting the parameter would write to
         // it.
         retarget_relocation(b, f, "__param", 24, section_symbol(f, ".rodata"));
     },
     "dummy: parameter table entry 0: value outside the module's writable data"},
    {"parameter value one byte short of room for an int", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         // .data holds numdummies alone: one byte on, the int leaves it.
         ASSERT_EQ(f.sections()[std::size_t(f.find(".data"))].size, 4u);
         // An int at offset 1 covers bytes 1 to 4, and the section ends after byte 3.
         set_addend(b, f, "__param", 24, 1);
     },
     "dummy: parameter table entry 0: value outside the module's writable data"},
    {"parameter value misaligned", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         retarget_relocation(b, f, "__param", 24, section_symbol(f, ".data.rel.local"));
         // An int at offset 1 is not on a multiple of 4. This writable section is used in place of
         // .data so that the alignment, and not the bounds, is what fails.
         set_addend(b, f, "__param", 24, 1);
     },
     "dummy: parameter table entry 0: value misaligned for an int"},
    {"parameter value in the parameter table", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         // The table is writable data with room for an int, so the general checks pass; setting
         // the parameter would overwrite the entry that describes it.
         retarget_relocation(b, f, "__param", 24, section_symbol(f, "__param"));
     },
     "dummy: parameter table entry 0: value inside the parameter table"},
    {"parameter value in the module record", "dummy",
     [](std::string &b, const kl::elf::file &f) {
         retarget_relocation(b, f, "__param", 24, section_symbol(f, ".module_record"));
         set_addend(b, f, "__param", 24, 56);  // where init lies
     },
     "dummy: parameter table entry 0: value inside the module record"},

    // An export name has one owner: the layer's own names and an earlier
    // entry of the same table are taken as well as another module's.
    {"export under a name the kernel offers", "842_compress",
     [](std::string &b, const kl::elf::file &f) {
         const char name[] = "kfree";
         // sizeof counts the terminator, so 6 bytes are written over the start of the longer name,
         // and the rest of it stays behind the NUL unread.
         std::memcpy(b.data() + export_name_offset(b, f, 0), name, sizeof name);
     },
     "842_compress: exports kfree, which the kernel already exports\n"},
    {"export listed twice in the module's own table", "core",
     [](std::string &b, const kl::elf::file &f) {
         // Entry 1's name becomes entry 0's: the same symbol and addend.
         std::uint64_t first = rela_entry_for(f, "__ksymtab", 8), second = rela_entry_for(f, "__ksymtab", 24 + 8);
         // The 12 bytes are the symbol (4) and the addend (8). Offset and type stay, so entry 1
         // still fills its own name field, now with the address of entry 0's name.
         std::memcpy(b.data() + second + 12, b.data() + first + 12, 12);
     },
     "core: exports c2port_device_register, which module core already exports\n"},
};

}  // namespace

class TableDamageTest : public KernelTest, public ::testing::WithParamInterface<table_damage> {};

TEST_P(TableDamageTest, IsRefusedWithNothingMapped)
{
    const table_damage &d = GetParam();
    PatchedModule m(d.module);
    // The parsed file describes this untouched copy, while apply changes the other one. Offsets
    // taken from it stay right however many bytes a row rewrites.
    std::string original = m.bytes();
    kl::elf::file f;
    ASSERT_EQ(f.parse(original), "");
    d.apply(m.bytes(), f);
    // Stops the case if apply changed nothing, for instance after an assertion inside it failed;
    // the load would otherwise be tried with an intact module.
    ASSERT_NE(m.bytes(), original);
    // A valid parameter is passed, so a loader that missed damage in the parameter table would go
    // on to use it.
    EXPECT_EQ(kl::module_load_file(m.write(), "numdummies=1"), -KE_NOEXEC);
    EXPECT_TRUE(kl::log_contains(d.message)) << d.what;
    EXPECT_TRUE(kl::module_names().empty());
    EXPECT_TRUE(kl::trace().empty()) << "init must not run";
}

INSTANTIATE_TEST_SUITE_P(Damage, TableDamageTest, ::testing::ValuesIn(table_damages),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

// The loader refuses the same constructor and destructor tables the build
// does, by name or by type; a table that a relocation section patches is
// refused naming that section too.
TEST_F(KernelTest, RefusesStaticConstructorTables)
{
    // A row gives the otherwise harmless .comment section a new name, a new type or a relocation
    // section aimed at it. .comment suits this because the module loads the same without it.
    const struct {
        const char *name;             // replaces ".comment", or null
        std::uint32_t type;           // section type, or 0 to keep it
        const char *message;
        const char *relocations = nullptr;  // a relocation section aimed at the table
    } cases[] = {
        {".ctors\0\0", 0, "dummy: module has static constructors or destructors (.ctors)"},
        {".dtors\0\0", 0, "dummy: module has static constructors or destructors (.dtors)"},
        {nullptr, kl::elf::sht_init_array, "dummy: module has static constructors or destructors (.comment)"},
        {nullptr, kl::elf::sht_fini_array, "dummy: module has static constructors or destructors (.comment)"},
        {nullptr, kl::elf::sht_preinit_array, "dummy: module has static constructors or destructors (.comment)"},
        {".ctors\0\0", 0,
         "dummy: relocation section .rela.debug_aranges patches .ctors, a table of static constructors or "
         "destructors\n",
         ".rela.debug_aranges"},
        {nullptr, kl::elf::sht_init_array,
         "dummy: relocation section .rela.debug_line patches .comment, a table of static constructors or "
         "destructors\n",
         ".rela.debug_line"},
    };
    for (const auto &c : cases) {
        PatchedModule m("dummy");
        kl::elf::file f;
        std::string original = m.bytes();
        ASSERT_EQ(f.parse(original), "");
        if (c.name) {
            // Both names are 8 bytes: ".ctors" and two NULs replace ".comment". The length is
            // passed on because the string would otherwise end at the first NUL.
            ASSERT_EQ(m.replace_all(".comment", std::string(c.name, 8)), 1);
        }
        if (c.type) {
            // The section is still looked up as .comment, since f was parsed before the renaming.
            poke<std::uint32_t>(m.bytes(), section_header_offset(m.bytes(), std::size_t(f.find(".comment"))) + 4,
                                c.type);
        }
        if (c.relocations)
            aim_relocations(m.bytes(), f, c.relocations, index_of(f, ".comment"));
        // Several rows expect the same text, so a message left from the row before would let the
        // next one pass.
        kl::log_clear();
        EXPECT_EQ(kl::module_load_file(m.write()), -KE_NOEXEC) << c.message;
        EXPECT_TRUE(kl::log_contains(c.message)) << c.message;
        EXPECT_TRUE(kl::module_names().empty());
    }
}

// Relocations of data that is not loaded (debug information and the like)
// are not needed: skipped, wherever such data lies, never refused.
TEST_F(KernelTest, RelocationsOfDataThatIsNotLoadedAreSkipped)
{
    PatchedModule m("dummy");
    kl::elf::file f;
    std::string original = m.bytes();
    ASSERT_EQ(f.parse(original), "");
    const auto &debug = f.sections()[index_of(f, ".debug_info")];
    // Makes sure the build produced what the test is about: debug data that is not loaded and has
    // relocations of its own. Without it the load below would prove nothing.
    ASSERT_EQ(debug.type, kl::elf::sht_progbits);
    ASSERT_FALSE(debug.flags & kl::elf::shf_alloc);
    ASSERT_EQ(f.sections()[index_of(f, ".rela.debug_info")].info, index_of(f, ".debug_info"));
    // Other program data that is not loaded, empty or of strings.
    aim_relocations(m.bytes(), f, ".rela.debug_aranges", index_of(f, ".comment"));
    // This section is empty, so no relocation could fit in it. The load succeeds because such
    // sections are skipped before their offsets are looked at.
    aim_relocations(m.bytes(), f, ".rela.debug_line", index_of(f, ".note.GNU-stack"));
    EXPECT_EQ(kl::module_load_file(m.write(), "numdummies=1"), 0);
    EXPECT_EQ(kl::netdev_names(), std::vector<std::string>{"dummy0"});
    EXPECT_EQ(kl::module_unload("dummy"), 0);
}

// An absolute 32-bit relocation takes every value below 4 GiB, those with
// the top bit set included, and writes it as it is.
TEST_F(KernelTest, AbsoluteThirtyTwoBitRelocationTakesValuesUpToFourGiB)
{
    // Both values have the top bit set. A check that treated the field as signed would refuse
    // them; the table above covers the neighbours outside the range, 2^32 and -1.
    for (std::int64_t value : {std::int64_t(0x80000000), std::int64_t(0xffffffff)}) {
        PatchedModule m("dummy");
        kl::elf::file f;
        std::string original = m.bytes();
        ASSERT_EQ(f.parse(original), "");
        std::uint64_t field;
        // The entry's first 8 bytes: where in .text the patched field lies.
        std::memcpy(&field, original.data() + rela_entry_in(f, "dummy_change_carrier"), 8);
        absolute_32(m.bytes(), f, value);
        // No device is created, and dummy_change_carrier, whose code now holds a meaningless
        // value, does not run.
        ASSERT_EQ(kl::module_load_file(m.write(), "numdummies=0"), 0) << value;
        auto *code = static_cast<const unsigned char *>(kl::module_symbol("dummy", "dummy_change_carrier"));
        std::uint32_t written;
        // Turns the offset in .text into one inside the function and applies it to the loaded
        // address. With the function at 0x40 and the field at 0x4c, the value is read 12 bytes
        // into the code.
        std::memcpy(&written, code + (field - f.symbols()[symbol_index(f, "dummy_change_carrier")].value), 4);
        EXPECT_EQ(written, std::uint32_t(value));
        EXPECT_EQ(kl::module_unload("dummy"), 0);
    }
}

// A module with an init and no exit function cannot be torn down: it loads,
// and unload leaves it loaded without running anything.
TEST_F(KernelTest, ModuleWithInitButNoExitStaysLoaded)
{
    PatchedModule m("kltest_plt");
    kl::elf::file f;
    std::string original = m.bytes();
    ASSERT_EQ(f.parse(original), "");
    drop_relocation(m.bytes(), f, ".module_record", 64);
    // Both changes are needed. With the relocation alone dropped, the loader complains that exit
    // is not cleanup_module; with the symbol alone renamed, that exit is set without one. Together
    // they describe a module that simply has no exit.
    shorten_symbol_name(m.bytes(), f, "cleanup_module");
    ASSERT_EQ(kl::module_load_file(m.write()), 0);
    EXPECT_TRUE(kl::log_contains("probe: value 5"));
    // Refused with the code for a module in use, and the two checks after it show that nothing was
    // torn down.
    EXPECT_EQ(kl::module_unload("kltest_plt"), -KE_BUSY);
    EXPECT_TRUE(kl::module_loaded("kltest_plt"));
    EXPECT_FALSE(kl::log_contains("probe: gone"));
    // Test teardown can only drop it, which the layer reports.
    kl::module_unload_all();
    EXPECT_TRUE(kl::log_contains("BUG: module kltest_plt cannot be unloaded"));
    kl::log_clear();
}

// A second module exporting a name would capture the importers that come
// after it; it is refused, and importers bind to the first.
TEST_F(KernelTest, SecondExporterOfANameIsRefused)
{
    // The same library under another module name, in its information and
    // its record.
    PatchedModule impostor("842_compress");
    kl::elf::file f;
    std::string original = impostor.bytes();
    ASSERT_EQ(f.parse(original), "");
    ASSERT_EQ(impostor.replace_all("name=842_compress", "name=842_compresX"), 1);
    // The record begins with the module's name, and 11 is the place of the last of the 12
    // characters of 842_compress. The name in the information and the one in the record have to
    // agree.
    impostor.bytes()[f.sections()[std::size_t(f.find(".module_record"))].offset + 11] = 'X';
    ASSERT_EQ(kl::module_load("842_compress"), 0);
    // Drops the entries of the good module's load, so the empty trace below speaks for the
    // impostor alone.
    kl::trace_clear();
    EXPECT_EQ(kl::module_load_file(impostor.write()), -KE_NOEXEC);
    EXPECT_TRUE(kl::log_contains("842_compresX: exports sw842_compress, which module 842_compress already exports\n"));
    EXPECT_EQ(kl::module_names(), std::vector<std::string>{"842_compress"});
    EXPECT_TRUE(kl::trace().empty());
    ASSERT_EQ(kl::module_load("842"), 0);
    EXPECT_EQ(kl::module_unload("842_compress"), -KE_BUSY) << "842 binds to the first exporter";
}

// A module whose exports another module imports stays while that one is
// loaded, whether or not the importer names it as a dependency.
TEST_F(KernelTest, ProviderInUseWithoutADeclaredDependencyStays)
{
    ModuleDir dir({"842", "842_compress", "842_decompress"});
    // Takes 842_compress out of the list although 842 still imports sw842_compress from it.
    dir.patch("842", module_842_depends, "depends=842_decompress");
    // Loaded by hand and first: with the dependency no longer named, loading 842 would not bring
    // it in, and its symbol would be unknown.
    ASSERT_EQ(kl::module_load("842_compress"), 0);
    ASSERT_EQ(kl::module_load("842"), 0);
    EXPECT_EQ(kl::module_unload("842_compress"), -KE_BUSY);
    EXPECT_TRUE(kl::module_loaded("842_compress"));
    EXPECT_EQ(kl::module_unload("842"), 0);
    EXPECT_EQ(kl::module_unload("842_compress"), 0);
}

// A module of the dependency chain that fails once its turn comes (after
// planning found every file) takes back what the load brought in, last
// first: a failed load leaves nothing loaded, and the failure is logged.
TEST_F(KernelTest, FailedLoadUnloadsWhatItBroughtIn)
{
    const struct {
        const char *what;
        const char *file;
        void (*apply)(std::string &bytes, const kl::elf::file &f);  // null: the file stays as it is
        const char *message;
        // The complete trace, in order, of loading and taking back.
        std::vector<std::string> trace;
        int result = -KE_NOEXEC;
        const char *fail_point = nullptr;  // fails its first call
    } cases[] = {
        {"damaged library", "842_compress",
         [](std::string &b, const kl::elf::file &) {
             std::size_t p = b.find("vermagic=6.6.66-");
             ASSERT_NE(p, std::string::npos);
             // Character 14 of "vermagic=6.6.66-" is the last digit of the version, so this makes
             // it 6.6.67. Planning still accepts the file, and it fails only when its own load
             // begins.
             b[p + 14] = '7';
         },
         "842_compress: version magic '6.6.67-drel SMP preempt mod_unload modversions ' should be",
         {"module_loaded 842_decompress", "module_unloaded 842_decompress"}},
        {"damaged top module", "842",
         [](std::string &b, const kl::elf::file &f) { add_section_flags(b, f, ".text", kl::elf::shf_write); },
         "842: section .text is writable and executable",
         {"module_loaded 842_decompress", "module_loaded 842_compress", "module_unloaded 842_compress",
          "module_unloaded 842_decompress"}},
        {"init of the top module fails", "842", nullptr, "842: init failed with error -12\n",
         {"module_loaded 842_decompress", "module_loaded 842_compress", "crypto_register_alg 842-generic",
          "crypto_unregister_alg 842-generic", "module_unloaded 842_compress", "module_unloaded 842_decompress"},
         -KE_NOMEM, "crypto_register_scomp"},
    };
    for (const auto &c : cases) {
        ModuleDir dir({"842", "842_compress", "842_decompress"});
        if (c.apply) {
            std::string bytes = read_bytes(dir.file(c.file));
            kl::elf::file f;
            // The change is made on a second string, so the parsed file keeps describing the bytes
            // it was read from.
            ASSERT_EQ(f.parse(bytes), "");
            std::string changed = bytes;
            c.apply(changed, f);
            std::ofstream(dir.file(c.file), std::ios::binary | std::ios::trunc) << changed;
        }
        kl::log_clear();
        kl::trace_clear();
        if (c.fail_point)
            kl::kfail_set(c.fail_point, 1);
        EXPECT_EQ(kl::module_load("842"), c.result) << c.what;
        // Cleared before the next case, which must not inherit the failure point.
        kl::kfail_clear();
        EXPECT_TRUE(kl::log_contains(c.message)) << c.what;
        EXPECT_TRUE(kl::module_names().empty()) << c.what;
        // Equality with the full list proves the order of unloading, last loaded first, and that
        // nothing else ran. In the last case it also shows 842's init undoing its first
        // registration when the second fails.
        EXPECT_EQ(kl::trace(), c.trace) << c.what;
    }
}

namespace {

// What a test runs from inside kltest_slow's init, which passes the delay
// hook once.
std::function<void()> during_init;
void run_during_init(std::uint64_t, std::uint64_t)
{
    // The function is taken out before it is run. A delay reached while it runs, or a later one,
    // then finds nothing to do, so the action happens once and does not call itself.
    if (auto run = std::exchange(during_init, nullptr))
        run();
}

}  // namespace

// A load made while a module is still in its init (here from inside that
// init) binds nothing of it: neither as a named dependency nor through an
// import.  Once the init is done, the same load goes through.
TEST_F(KernelTest, ModuleStillInitialisingIsNotBound)
{
    const struct {
        const char *what;
        const char *depends;
        const char *message;
    } cases[] = {
        {"named dependency", "depends=842_decompress,kltest_slow",
         "842: depends on kltest_slow, which is initialising or unloading\n"},
        {"import without a named dependency", "depends=842_decompress",
         "842: symbol sw842_compress belongs to kltest_slow, which is initialising or unloading\n"},
    };
    for (const auto &c : cases) {
        // 842_compress is left out on purpose: sw842_compress can then come only from kltest_slow,
        // which exports it too.
        ModuleDir dir({"842", "842_decompress"});
        dir.patch("842", module_842_depends, c.depends);
        kl::log_clear();
        // Starts at a value that none of the checks accept, so a hook that was not called shows up
        // as a failure.
        int nested = 1;
        std::vector<std::string> loaded_during_init;
        // Captures the test's locals by reference; it is used up during the load below, while they
        // are alive.
        during_init = [&] {
            nested = kl::module_load("842");
            loaded_during_init = kl::module_names();
        };
        kl::set_delay_hook(run_during_init);
        // Loaded by its path in the real module directory, since ModuleDir holds no copy of it.
        int r = kl::module_load_file(module_path("kltest_slow"));
        kl::set_delay_hook(nullptr);
        ASSERT_EQ(r, 0) << c.what;
        EXPECT_EQ(nested, -KE_BUSY) << c.what;
        EXPECT_TRUE(kl::log_contains(c.message)) << c.what;
        // The module in its init is listed already. 842_decompress is not, whether it was never
        // loaded or was taken back when 842 failed.
        EXPECT_EQ(loaded_during_init, std::vector<std::string>{"kltest_slow"}) << c.what;
        EXPECT_EQ(kl::module_load("842"), 0) << c.what;
        // Now that the init is done, 842 is bound to it, and it cannot go first.
        EXPECT_EQ(kl::module_unload("kltest_slow"), -KE_BUSY) << c.what;
        // Starts the next case without modules, while the directory they came from still exists.
        kl::module_unload_all();
    }
}

// A failed load by name takes back only what nobody holds: a user that took
// one of the modules it brought in (a transform of 842, made while the last
// module's init runs) keeps that module loaded, and with it the modules it
// depends on; each is logged.  Once the user lets go, they unload.
TEST_F(KernelTest, FailedLoadLeavesAModuleInUseLoaded)
{
    ModuleDir dir({"kltest_slow_842_user", "842", "842_compress", "842_decompress"});
    kl::scomp_handle *user = nullptr;
    int err = 0;
    // The delay lies in the init of the last module of the chain. 842 has finished its own init by
    // then and can hand out a transform, which counts as a use of it.
    during_init = [&] { user = kl::crypto_alloc_scomp("842", &err); };
    kl::set_delay_hook(run_during_init);
    // The parameter makes init return -12 after the delay, so the failure comes once the transform
    // has been taken.
    int r = kl::module_load("kltest_slow_842_user", "init_result=-12");
    kl::set_delay_hook(nullptr);
    EXPECT_EQ(r, -KE_NOMEM);
    ASSERT_NE(user, nullptr) << err;
    EXPECT_TRUE(kl::log_contains("kltest_slow_842_user: init failed with error -12\n"));
    // The failed module itself is gone. 842 stays because of the transform, and the two libraries
    // stay because 842 depends on them.
    EXPECT_EQ(kl::module_names(), (std::vector<std::string>{"842_decompress", "842_compress", "842"}));
    for (const char *kept : {"842", "842_compress", "842_decompress"})
        EXPECT_TRUE(kl::log_contains(std::string(kept) + ": stays loaded: it cannot be unloaded again\n")) << kept;

    // The transform still works on the module that stayed.
    const u8 in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    u8 packed[64], out[8];
    // Both lengths go in as the room available. plen comes back as the packed size, which is what
    // the decompression is then given.
    unsigned int plen = sizeof packed, olen = sizeof out;
    EXPECT_EQ(kl::scomp_compress(user, in, sizeof in, packed, &plen), 0);
    EXPECT_EQ(kl::scomp_decompress(user, packed, plen, out, &olen), 0);
    EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);

    EXPECT_EQ(kl::module_unload("842"), -KE_BUSY);
    // Gives up the last hold on 842. The unloads that follow go from the user to what it uses.
    kl::crypto_free_scomp(user);
    for (const char *name : {"842", "842_compress", "842_decompress"})
        EXPECT_EQ(kl::module_unload(name), 0) << name;
}

// ---- the build's finishing tool ------------------------------------------------------

namespace {

// The status stays -1 when the tool could not be started or did not end by exiting, so it cannot
// be taken for an exit code.
struct tool_run {
    int status = -1;
    std::string errors;
};

// Runs modfinal with these arguments, passed as they are (no shell).
tool_run run_modfinal(const std::vector<std::string> &args, const std::string &errors_file)
{
    // The tool's path comes first, as a program expects its own name there, and it is also the
    // path that is started.
    std::vector<std::string> all = {KL_MODFINAL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(a.data());
    // argv points into the strings of `all`, which therefore must not change until the tool has
    // been started. The null marks the end of the list.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the tool's standard error to a file, emptied for each run, so that a test can compare
    // the message exactly.
    posix_spawn_file_actions_addopen(&actions, 2, errors_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    tool_run out;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int st = 0;
        // Waits for the tool to end before the file is read; otherwise the message might still be
        // incomplete.
        waitpid(pid, &st, 0);
        out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    out.errors = read_bytes(errors_file);
    return out;
}

}  // namespace

TEST(Modfinal, RefusesNamesThatCannotStandInGeneratedSource)
{
    // The process id keeps test runs that go on at the same time out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("kl-modfinal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string in = KernelTest::module_path("dummy");
    const std::string out = (dir / "modgen.cpp").string();
    const std::string errors = (dir / "errors").string();
    // The names end up inside string literals of generated source, where a quote would end the
    // literal, a backslash would start an escape, and a line break would split it.
    const struct {
        std::string name, depends, message;
    } cases[] = {
        {"dum\"my", "", "modfinal: module name contains 0x22, which cannot stand in generated source\n"},
        {"dum\\my", "", "modfinal: module name contains 0x5c, which cannot stand in generated source\n"},
        {"dum\nmy", "", "modfinal: module name contains 0x0a, which cannot stand in generated source\n"},
        {"dummy", "a\",b", "modfinal: dummy: dependency list contains 0x22, which cannot stand in generated source\n"},
        {"dummy", "a\tb", "modfinal: dummy: dependency list contains 0x09, which cannot stand in generated source\n"},
    };
    for (const auto &c : cases) {
        // Removed before each run, so that a file found afterwards could only have come from this
        // run.
        std::filesystem::remove(out);
        tool_run r = run_modfinal({"gen", c.name, c.depends, in, out}, errors);
        EXPECT_EQ(r.status, 1) << c.message;
        // Compared as a whole: one line and nothing else. A bad dependency list is reported with
        // the module's name, which has passed its own check by then.
        EXPECT_EQ(r.errors, c.message);
        // The refusal has to come before any output, so that a build cannot go on with half a
        // source file.
        EXPECT_FALSE(std::filesystem::exists(out)) << c.message;
    }
    // Names and lists of the usual characters go through.
    tool_run r = run_modfinal({"gen", "dummy-2", "842_compress,842-decompress", in, out}, errors);
    EXPECT_EQ(r.status, 0) << r.errors;
    std::string source = read_bytes(out);
    // The two names are found again as written, with hyphen and comma unchanged, in the
    // information and in the module record.
    EXPECT_NE(source.find("\"depends=842_compress,842-decompress\""), std::string::npos);
    EXPECT_NE(source.find("\"name=dummy-2\""), std::string::npos);
    EXPECT_NE(source.find("module_record __this_module = {\"dummy-2\""), std::string::npos);
    std::filesystem::remove_all(dir);
}
