// A test fixture for module tests: module files from the build, a clean
// layer before each test, and after it the proof that unloading left
// nothing behind.
#ifndef TESTS_UNIT_MODLOADER_KL_FIXTURE_H
#define TESTS_UNIT_MODLOADER_KL_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/kcrypto.h"
#include "platform/kernel/kfail.h"
#include "platform/kernel/klayer.h"
#include "platform/kernel/knet.h"
#include "platform/kernel/loader.h"

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kl::module_set_dir(KL_MODULE_DIR);
        kl::kfail_clear();
        kl::log_clear();
        kl::trace_clear();
        kl::skb_stats_clear();
        baseline_blocks_ = kl::live_blocks();
    }

    void TearDown() override
    {
        kl::module_unload_all();
        kl::kfail_clear();
        expect_nothing_left();
        EXPECT_FALSE(kl::log_contains("BUG")) << "the layer caught a misuse";
    }

    void expect_nothing_left()
    {
        EXPECT_EQ(kl::live_blocks(), baseline_blocks_);
        EXPECT_EQ(kl::live_percpu(), 0);
        EXPECT_EQ(kl::netdevs_allocated(), 0);
        EXPECT_TRUE(kl::netdev_names().empty());
        EXPECT_TRUE(kl::link_kinds().empty());
        EXPECT_TRUE(kl::crypto_algs().empty());
    }

public:
    static std::string module_path(const std::string &name)
    {
        return std::string(KL_MODULE_DIR) + "/" + name + kl::module_file_extension;
    }

protected:
    long baseline_blocks_ = 0;
};

#endif
