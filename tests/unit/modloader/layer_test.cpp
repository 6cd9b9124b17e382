// The kernel-services layer's own behaviour that the modules rely on:
// failure points, delays, per-processor memory, printing levels, parameter
// parsing, locks and the interrupt flag, network devices in use while they
// go, and the simulated processors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <map>
#include <mutex>
#include <iostream>
#include <thread>

#include <valgrind/valgrind.h>

#include "platform/kernel/symbols.h"
#include "tests/unit/modloader/kl_fixture.h"

namespace {

template <typename F>
F *service(const char *name)
{
    const kl::kernel_symbol *s = kl::symbol_lookup(name);
    EXPECT_NE(s, nullptr) << name;
    return reinterpret_cast<F *>(const_cast<void *>(s->address));
}

}  // namespace

class LayerTest : public KernelTest {};

TEST_F(LayerTest, FailurePointFailsTheNthCallOnly)
{
    auto kmalloc = service<kl::kabi::__kmalloc>("__kmalloc");
    auto kfree = service<kl::kabi::kfree>("kfree");
    kl::kfail_set("__kmalloc", 2, 2);
    void *a = kmalloc(8, gfp_kernel);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(kmalloc(8, gfp_kernel), nullptr);
    EXPECT_EQ(kmalloc(8, gfp_kernel), nullptr);
    void *b = kmalloc(8, gfp_kernel);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(kl::kfail_calls("__kmalloc"), 4);
    kfree(a);
    kfree(b);
    kfree(nullptr);

    kl::kfail_set("__kmalloc", 1, -1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(kmalloc(8, gfp_kernel), nullptr);
}

TEST_F(LayerTest, AllocationIsCountedAndDoubleFreeCaught)
{
    auto kmalloc = service<kl::kabi::kmalloc_large>("kmalloc_large");
    auto kfree = service<kl::kabi::kfree>("kfree");
    long before = kl::live_blocks();
    void *p = kmalloc(61440, gfp_kernel);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(kl::live_blocks(), before + 1);
    kfree(p);
    EXPECT_EQ(kl::live_blocks(), before);
    kfree(p);
    EXPECT_TRUE(kl::log_contains("BUG: free of a block that is not allocated"));
    kl::log_clear();
}

TEST_F(LayerTest, CalibratedDelaysRunOnTheVirtualClock)
{
    auto const_udelay = service<kl::kabi::__const_udelay>("__const_udelay");
    auto msleep = service<kl::kabi::msleep>("msleep");
    struct step {
        unsigned long xloops;
        std::uint64_t ns;
    };
    // Microseconds scaled by 2^32 / 10^6, rounded up: 0x10C7 per microsecond.
    // The rounding makes a millisecond 7 ns long, never short.
    const step steps[] = {{0x10C7, 1000}, {25 * 0x10C7, 25000}, {1000 * 0x10C7, 1000007}, {0, 0}};
    for (const auto &s : steps) {
        std::uint64_t t0 = kl::clock_ns();
        const_udelay(s.xloops);
        EXPECT_EQ(kl::clock_ns() - t0, s.ns) << s.xloops;
    }
    std::uint64_t t0 = kl::clock_ns();
    msleep(3);
    EXPECT_EQ(kl::clock_ns() - t0, 3000000u);
}

TEST_F(LayerTest, PerProcessorAreasAreAlignedZeroedAndSeparate)
{
    auto alloc = service<kl::kabi::__alloc_percpu_gfp>("__alloc_percpu_gfp");
    auto release = service<kl::kabi::free_percpu>("free_percpu");
    auto offsets = service<unsigned long>("__per_cpu_offset");
    void *a = alloc(16, 16, gfp_kernel);
    void *b = alloc(24, 64, gfp_kernel);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 64, 0u);
    EXPECT_EQ(kl::live_percpu(), 2);
    for (int cpu = 0; cpu < kl::nr_cpus; ++cpu) {
        auto *pa = static_cast<u8 *>(a) + offsets[cpu];
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(pa[i], 0);
        pa[0] = u8(cpu + 1);
    }
    for (int cpu = 0; cpu < kl::nr_cpus; ++cpu)
        EXPECT_EQ((static_cast<u8 *>(a) + offsets[cpu])[0], cpu + 1) << "copies overlap";
    release(a);
    release(b);
    EXPECT_EQ(kl::live_percpu(), 0);
    void *c = alloc(16, 16, gfp_kernel);
    EXPECT_EQ(static_cast<u8 *>(c)[offsets[1]], 0) << "reused area zeroed";
    release(c);
    EXPECT_EQ(alloc(0, 16, gfp_kernel), nullptr);
    EXPECT_EQ(alloc(16, 3, gfp_kernel), nullptr);
}

TEST_F(LayerTest, PrintingTakesTheLevelMarker)
{
    auto printk = service<kl::kabi::_printk>("_printk");
    EXPECT_EQ(printk("\x01" "3c2port: failed to allocate class\n"), 33);
    printk("plain %d\n", 5);
    auto log = kl::log_entries();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].level, 3);
    EXPECT_EQ(log[0].text, "c2port: failed to allocate class\n");
    EXPECT_EQ(log[1].level, 4);
    EXPECT_EQ(log[1].text, "plain 5\n");
}

TEST_F(LayerTest, IntegerParameterParsing)
{
    auto set = service<const kernel_param_ops>("param_ops_int")->set;
    int target = 1;
    kernel_param kp = {"n", nullptr, 0, {0, 0, 0}, &target};
    struct c {
        const char *text;
        int result;
        int value;
    };
    const c cases[] = {{"3", 0, 3},     {"-1", 0, -1},  {"0x10", 0, 16}, {"7\n", 0, 7},
                       {"", -KE_INVAL, 7}, {"abc", -KE_INVAL, 7}, {"3x", -KE_INVAL, 7},
                       {"2147483648", -KE_RANGE, 7}, {" 3", -KE_INVAL, 7}};
    for (const auto &x : cases) {
        EXPECT_EQ(set(x.text, &kp), x.result) << x.text;
        EXPECT_EQ(target, x.value) << x.text;
    }
}

TEST_F(LayerTest, TextServicesFollowTheirContracts)
{
    auto sscanf = service<kl::kabi::sscanf>("sscanf");
    auto sprintf = service<kl::kabi::sprintf>("sprintf");
    auto strncpy = service<kl::kabi::strncpy>("strncpy");
    int v = 0;
    EXPECT_EQ(sscanf("7\n", "%d", &v), 1);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(sscanf("x", "%d", &v), 0);
    EXPECT_EQ(sscanf("", "%d", &v), 0) << "no input is no conversion, not -1";
    char buf[64];
    EXPECT_EQ(sprintf(buf, "%d\n", 8192), 5);
    EXPECT_STREQ(buf, "8192\n");
    char name[32] = {};
    strncpy(name, "0123456789012345678901234567890123456789", 31);
    EXPECT_EQ(std::string(name), "0123456789012345678901234567890");
}

TEST_F(LayerTest, SpinLockWithInterruptsMasksThem)
{
    auto lock = service<kl::kabi::_raw_spin_lock_irq>("_raw_spin_lock_irq");
    auto unlock = service<kl::kabi::_raw_spin_unlock_irq>("_raw_spin_unlock_irq");
    auto &pv = *service<pv_ops_record>("pv_ops");
    spinlock_t l = {};
    EXPECT_FALSE(kl::irqs_disabled());
    lock(&l);
    EXPECT_TRUE(kl::irqs_disabled());
    EXPECT_EQ(l.locked, 1);
    unlock(&l);
    EXPECT_FALSE(kl::irqs_disabled());
    EXPECT_EQ(l.locked, 0);
    pv.irq.irq_disable();
    EXPECT_TRUE(kl::irqs_disabled());
    EXPECT_EQ(pv.irq.save_fl() & 0x200, 0u);
    pv.irq.irq_enable();
    EXPECT_FALSE(kl::irqs_disabled());
}

TEST_F(LayerTest, MutexMisuseIsReported)
{
    auto init = service<kl::kabi::__mutex_init>("__mutex_init");
    auto lock = service<kl::kabi::mutex_lock>("mutex_lock");
    auto unlock = service<kl::kabi::mutex_unlock>("mutex_unlock");
    static lock_class_key key;
    struct mutex m;
    init(&m, "&c2dev->mutex", &key);
    EXPECT_STREQ(m.name, "&c2dev->mutex");
    lock(&m);
    unlock(&m);
    EXPECT_FALSE(kl::log_contains("BUG"));
    unlock(&m);
    EXPECT_TRUE(kl::log_contains("BUG: unlock of &c2dev->mutex by a task that does not hold it"));
    kl::log_clear();
}

TEST_F(LayerTest, RandomBytesCanBeScripted)
{
    auto random = service<kl::kabi::get_random_bytes>("get_random_bytes");
    kl::random_queue({1, 2, 3});
    u8 b[4] = {};
    random(b, 3);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[2], 3);
    kl::random_seed(7);
    u8 x[8], y[8];
    random(x, 8);
    kl::random_seed(7);
    random(y, 8);
    EXPECT_TRUE(std::equal(x, x + 8, y));
}

TEST_F(LayerTest, EveryListedServiceHasAnImplementation)
{
    // The device services come from their own file; all others are here.
    for (const auto &v : kl::all_symbol_versions) {
        std::string n = v.name;
        bool from_module = n.rfind("sw842_", 0) == 0 || n.rfind("c2port_", 0) == 0;
        if (from_module)
            EXPECT_EQ(kl::symbol_lookup(n), nullptr) << n << " belongs to a module";
        else
            EXPECT_NE(kl::symbol_lookup(n), nullptr) << n;
    }
}

// ---- network devices in use, and the processors they are used on ----------------------

namespace {

// A link "held0" of a kind of the test's own, whose transmit waits once it
// has begun until the test lets every transmit go, and which notes the
// processor each transmit runs on and when the driver's uninit runs.
class held_link {
public:
    held_link()
    {
        current_ = this;
        EXPECT_EQ(service<kl::kabi::rtnl_link_register>("rtnl_link_register")(&kind_), 0);
        kl::link_request req;
        req.kind = "held";
        req.ifname = "held0";
        EXPECT_EQ(kl::rtnl_newlink(req, &dev), 0);
    }
    ~held_link()
    {
        let_go();
        service<kl::kabi::rtnl_link_unregister>("rtnl_link_unregister")(&kind_);
        current_ = nullptr;
    }

    // Waits until `n` transmits are inside at once; false after a second.
    bool wait_inside(int n)
    {
        std::unique_lock<std::mutex> l(lock_);
        return changed_.wait_for(l, std::chrono::seconds(1), [&] { return inside_ == n; });
    }
    int inside()
    {
        std::lock_guard<std::mutex> l(lock_);
        return inside_;
    }
    void let_go()
    {
        std::lock_guard<std::mutex> l(lock_);
        let_go_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> l(lock_);
        return events_;
    }

    kl::netdev_handle dev;

private:
    static int transmit(sk_buff *skb, net_device *)
    {
        held_link &h = *current_;
        unsigned cpu = service<kl::kabi::debug_smp_processor_id>("debug_smp_processor_id")();
        {
            std::unique_lock<std::mutex> l(h.lock_);
            h.events_.push_back("begin on " + std::to_string(cpu));
            ++h.inside_;
            h.changed_.notify_all();
            h.changed_.wait(l, [&h] { return h.let_go_; });
            --h.inside_;
            h.events_.push_back("end on " + std::to_string(cpu));
        }
        service<kl::kabi::consume_skb>("consume_skb")(skb);
        return 0;
    }
    static void uninit(net_device *)
    {
        std::lock_guard<std::mutex> l(current_->lock_);
        current_->events_.push_back("uninit");
    }
    static void setup(net_device *dev)
    {
        dev->netdev_ops = &ops_;
        dev->needs_free_netdev = true;
    }

    static inline held_link *current_ = nullptr;
    static constexpr net_device_ops ops_ = {nullptr, uninit,  nullptr, nullptr, transmit, nullptr,
                                            nullptr, nullptr, nullptr, nullptr,  nullptr};
    rtnl_link_ops kind_ = {"held", 0, setup, nullptr, nullptr, nullptr, nullptr};
    std::mutex lock_;
    std::condition_variable changed_;
    int inside_ = 0;
    bool let_go_ = false;
    std::vector<std::string> events_;
};

// Every operation through a handle to a device that is gone answers -19
// (the packet it sends is dropped) and changes nothing.
void expect_gone(const kl::netdev_handle &dev)
{
    EXPECT_EQ(kl::dev_xmit(dev, kl::skb_alloc(60)), -KE_NODEV);
    int err = 0;
    rtnl_link_stats64 s = kl::dev_get_stats(dev, &err);
    EXPECT_EQ(err, -KE_NODEV);
    EXPECT_EQ(s.tx_packets, 0u);
    EXPECT_EQ(kl::dev_change_carrier(dev, false), -KE_NODEV);
    EXPECT_FALSE(kl::netif_carrier_ok(dev));
    const u8 other[6] = {0x02, 0xaa, 0xaa, 0xaa, 0xbb, 0xbb};
    EXPECT_EQ(kl::dev_set_mac_address(dev, other), -KE_NODEV);
    u8 read[6] = {};
    EXPECT_EQ(kl::dev_get_mac_address(dev, read), -KE_NODEV);
    ethtool_ts_info ts = {};
    EXPECT_EQ(kl::dev_get_ts_info(dev, &ts), -KE_NODEV);
}

}  // namespace

// Whoever found a device finishes the operation it began; unregistering
// waits for it before the driver's uninit and the free, and refuses new
// operations meanwhile, while a configuration waits for the routing-netlink
// lock that unregistering holds.  A device that is gone answers -19 and is
// never touched.
TEST_F(LayerTest, UnregisteringWaitsForTheOperationsOnADevice)
{
    held_link held;
    kl::netdev_handle dev = held.dev;
    ASSERT_TRUE(dev);
    int sent = 1;
    std::thread sender([&] { sent = kl::dev_xmit(dev, kl::skb_alloc(60)); });
    ASSERT_TRUE(held.wait_inside(1));
    std::atomic<bool> deleted{false};
    std::thread remover([&] {
        EXPECT_EQ(kl::rtnl_dellink("held0"), 0);
        deleted = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!kl::netdev_names().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(kl::netdev_names().empty()) << "unregistering began";
    int err = 0;
    (void)kl::dev_get_stats(dev, &err);
    EXPECT_EQ(err, -KE_NODEV) << "no new operation on a device that is going";
    std::atomic<int> configured{1};
    std::thread configurer([&] { configured = kl::dev_change_carrier(dev, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(deleted.load()) << "unregistering went on while a transmit ran";
    EXPECT_EQ(configured.load(), 1) << "a configuration ran beside unregistering";
    held.let_go();
    sender.join();
    remover.join();
    configurer.join();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(configured.load(), -KE_NODEV);
    auto events = held.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], "end on " + events[0].substr(9));
    EXPECT_EQ(events[2], "uninit");

    expect_gone(dev);
    EXPECT_EQ(kl::skb_stats().dropped, 1);
    EXPECT_EQ(kl::skb_stats().consumed, 1);
    EXPECT_EQ(kl::netdevs_allocated(), 0);
}

// A device that is gone stays gone for whoever held on to it, even once a
// newer device sits at its address: links are created and deleted, each
// deleted one's handle kept, until the allocator hands a new link an old
// link's memory.  Sanitizers and valgrind hold freed memory back, so the
// test needs a build that reuses it.
TEST_F(LayerTest, AHandleToADeletedDeviceNeverReachesTheDeviceAtItsAddress)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's quarantine keeps freed devices' addresses from being reused";
#endif
    if (RUNNING_ON_VALGRIND)
        GTEST_SKIP() << "valgrind keeps freed devices' addresses from being reused";
    ASSERT_EQ(kl::module_load("dummy", "numdummies=0"), 0);
    constexpr int max_rounds = 1000;
    std::vector<kl::netdev_handle> gone;
    kl::netdev_handle stale, fresh;
    int rounds = 0;
    while (!fresh && rounds < max_rounds) {
        ++rounds;
        kl::link_request req;
        req.kind = "dummy";
        req.ifname = "reused0";
        kl::netdev_handle dev;
        ASSERT_EQ(kl::rtnl_newlink(req, &dev), 0);
        auto same = std::find_if(gone.begin(), gone.end(),
                                 [&dev](const kl::netdev_handle &g) { return g.get() == dev.get(); });
        if (same != gone.end()) {
            stale = *same;
            fresh = dev;
        } else {
            gone.push_back(dev);
            ASSERT_EQ(kl::rtnl_dellink("reused0"), 0);
        }
    }
    ASSERT_TRUE(fresh) << "no link took a deleted link's address in " << max_rounds << " rounds";
    std::cout << "a new link took a deleted link's address in round " << rounds << "\n";

    u8 address[6];
    std::copy(fresh->dev_addr, fresh->dev_addr + 6, address);
    expect_gone(stale);

    // The new link is as it was made.
    EXPECT_TRUE(std::equal(address, address + 6, fresh->dev_addr));
    EXPECT_TRUE(kl::netif_carrier_ok(fresh));
    int err = 0;
    rtnl_link_stats64 s = kl::dev_get_stats(fresh, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(s.tx_packets, 0u);
    EXPECT_EQ(kl::skb_stats().dropped, 1);
    EXPECT_EQ(kl::skb_stats().consumed, 0);
}

// Per-processor work runs as a processor that no other thread runs as at
// the same time: two threads naming processor 1 take turns, threads naming
// none take the processors that are free, and wait when none is.
TEST_F(LayerTest, AProcessorRunsOneThreadAtATime)
{
    held_link held;
    kl::netdev_handle dev = held.dev;
    ASSERT_TRUE(dev);
    std::vector<std::thread> senders;
    auto send_as = [dev](int cpu) {
        if (cpu >= 0)
            kl::set_current_cpu(cpu);
        EXPECT_EQ(kl::dev_xmit(dev, kl::skb_alloc(60)), 0);
    };
    senders.emplace_back(send_as, 1);
    ASSERT_TRUE(held.wait_inside(1));
    senders.emplace_back(send_as, 1);
    for (int i = 0; i < 4; ++i)
        senders.emplace_back(send_as, -1);
    ASSERT_TRUE(held.wait_inside(kl::nr_cpus));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(held.inside(), kl::nr_cpus) << "one thread per processor";
    held.let_go();
    for (auto &t : senders)
        t.join();

    // Every processor ran one transmit at a time, and all four were used.
    std::map<std::string, int> running;
    int most = 0;
    auto events = held.events();
    ASSERT_EQ(events.size(), 12u);
    for (const auto &e : events) {
        std::string cpu = e.substr(e.size() - 1);
        if (e.rfind("begin", 0) == 0) {
            EXPECT_EQ(running[cpu]++, 0) << "two transmits on processor " << cpu;
            most = std::max(most, int(std::count_if(running.begin(), running.end(),
                                                     [](const auto &r) { return r.second > 0; })));
        } else {
            --running[cpu];
        }
    }
    EXPECT_EQ(most, kl::nr_cpus);
    EXPECT_EQ(kl::skb_stats().consumed, 6);
}
