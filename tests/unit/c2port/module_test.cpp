// The module file `core` as the loader sees it: its information, symbol
// versions and exports, and what loading and unloading leave behind.

#include <algorithm>
#include <string>

#include "platform/kernel/device.h"
#include "platform/kernel/kfail.h"
#include "platform/kernel/klayer.h"
#include "platform/kernel/symbols.h"
#include "tests/unit/c2port/c2port_fixture.h"

namespace {

// Used to inspect the file by path. Loading goes by the name "core" instead, with the same
// directory set in SetUp.
const std::string module_path = std::string(C2PORT_MODULE_DIR) + "/core.mod";

// Reads the module file without loading it, leaving each test to load and unload as it needs. The
// teardown then demands that nothing of the module remains.
class C2PortModuleFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Armed failures and log entries are shared by the whole process, so what an earlier test
        // left must go first.
        kl::kfail_clear();
        kl::log_clear();
        kl::module_set_dir(C2PORT_MODULE_DIR);
        ASSERT_EQ(kl::module_inspect(module_path, info), 0);
    }
    void TearDown() override
    {
        // Comes before unloading so that a failure still armed cannot interfere with the cleanup.
        // The checks follow the unloading because a loaded module rightly owns its class.
        kl::kfail_clear();
        kl::module_unload_all();
        EXPECT_FALSE(kdevice::class_exists("c2port"));
        EXPECT_EQ(kdevice::live_devices(), 0u);
        EXPECT_EQ(kl::live_blocks(), 0);
        EXPECT_EQ(kdevice::take_faults(), std::vector<std::string>{});
    }
    kl::module_file_info info;
};

TEST_F(C2PortModuleFile, InformationRecords)
{
    using V = std::vector<std::string>;
    // values() returns every record with that key, so comparing with a list of one also catches a
    // duplicate.
    EXPECT_EQ(info.values("license"), V{"GPL"});
    EXPECT_EQ(info.values("description"), V{"Silicon Labs C2 port support v. 0.51.0"});
    EXPECT_EQ(info.values("alias"), V{});
    EXPECT_EQ(info.values("parm"), V{});
    EXPECT_EQ(info.values("depends"), V{""});
    EXPECT_EQ(info.values("name"), V{"core"});
    EXPECT_EQ(info.values("retpoline"), V{"Y"});
    EXPECT_EQ(info.values("intree"), V{"Y"});
    // The blank at the end belongs to the version magic.
    EXPECT_EQ(info.values("vermagic"), V{"6.6.66-drel SMP preempt mod_unload modversions "});
    // Nothing else in it, and the build's keys behind the module's own.
    EXPECT_EQ(info.modinfo, (V{"license=GPL", "description=Silicon Labs C2 port support v. 0.51.0",
                               "depends=", "retpoline=Y", "intree=Y", "name=core",
                               "vermagic=6.6.66-drel SMP preempt mod_unload modversions "}));
    EXPECT_EQ(info.record_name, "core");
    EXPECT_TRUE(info.has_init);
    EXPECT_TRUE(info.has_exit);
    EXPECT_FALSE(info.has_static_constructors);
    EXPECT_TRUE(info.params.empty());
}

TEST_F(C2PortModuleFile, OneVersionPerImportedService)
{
    std::vector<std::string> versioned;
    for (const auto &v : info.versions) {
        versioned.push_back(v.name);
        const kl::kernel_symbol *sym = kl::symbol_lookup(v.name);
        // Fatal because the next line reads through the pointer. The checksum recorded in the
        // module must equal the one the kernel layer holds for that service.
        ASSERT_NE(sym, nullptr) << v.name;
        EXPECT_EQ(v.crc, sym->crc) << v.name;
    }
    // Each import has its entry, and no entry is there twice.
    for (const std::string &imp : info.imports)
        EXPECT_EQ(std::count(versioned.begin(), versioned.end(), imp), 1) << imp;
    // Sorting puts equal names side by side, where adjacent_find sees them. This also covers
    // versioned names that are not among the imports, which the count above does not reach.
    std::vector<std::string> sorted = versioned;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    // The services the port core cannot work without are among them.
    for (const char *needed : {"class_create", "device_create", "device_unregister",
                               "idr_alloc", "idr_remove", "_raw_spin_lock_irq",
                               "__mutex_init", "__const_udelay", "pv_ops", "_dev_err"})
        EXPECT_EQ(std::count(versioned.begin(), versioned.end(), needed), 1) << needed;
}

TEST_F(C2PortModuleFile, ExportsTheRegistrationInterface)
{
    // Guards the two indexed accesses below, which also fix the order of the exports.
    ASSERT_EQ(info.exports.size(), 2u);
    EXPECT_EQ(info.exports[0].name, "c2port_device_register");
    EXPECT_EQ(info.exports[1].name, "c2port_device_unregister");
    for (const auto &e : info.exports)
        EXPECT_EQ(e.crc, kl::symbol_crc(e.name)) << e.name;
}

TEST_F(C2PortModuleFile, LoadCreatesTheClassAndUnloadRemovesIt)
{
    ASSERT_EQ(kl::module_load("core"), 0);
    EXPECT_TRUE(kdevice::class_exists("c2port"));
    // Loading creates the class alone; devices appear only when a port is registered.
    EXPECT_TRUE(kdevice::class_devices("c2port").empty());
    bool banner = false;
    // Looks for the banner anywhere in the text, so a prefix or a line end does not matter.
    for (const auto &e : kl::log_entries())
        if (e.level == 6 && e.text.find("Silicon Labs C2 port support v. 0.51.0") != std::string::npos)
            banner = true;
    EXPECT_TRUE(banner);

    ASSERT_EQ(kl::module_unload("core"), 0);
    EXPECT_FALSE(kl::module_loaded("core"));
    EXPECT_FALSE(kdevice::class_exists("c2port"));
}

TEST_F(C2PortModuleFile, FailedClassCreationFailsTheLoad)
{
    // Arms one failure of class_create. Its error must come back as the result of the load, and
    // the module must not stay listed as loaded.
    kl::kfail_set("class_create", 1);
    EXPECT_EQ(kl::module_load("core"), -12);
    EXPECT_FALSE(kl::module_loaded("core"));
    bool logged = false;
    for (const auto &e : kl::log_entries())
        if (e.level == 3 && e.text == "c2port: failed to allocate class\n")
            logged = true;
    EXPECT_TRUE(logged);

    // Nothing is left over, and a second attempt works.
    kl::kfail_clear();
    // Loading again works only if the failed attempt gave back what it had taken; TearDown also
    // counts the live blocks afterwards.
    EXPECT_EQ(kl::module_load("core"), 0);
    EXPECT_TRUE(kdevice::class_exists("c2port"));
}

}  // namespace
