// The dummy module loaded from its file and driven as the network stack
// drives it.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "platform/kernel/symbols.h"
#include "tests/unit/modloader/kl_fixture.h"

namespace {

// Both constants are masks. The tests AND a device field with them before comparing, so extra bits
// in the field pass and one missing bit fails.
constexpr u64 expected_features = 0x64fdd1069ull;
constexpr unsigned int expected_priv_flags = 0x88000;

// For n = 3 the result is dummy0, dummy1, dummy2; zero or a negative n gives an empty list.
// Comparing it with the device list checks the order as well as the names.
std::vector<std::string> names_of(int n)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i)
        v.push_back("dummy" + std::to_string(i));
    return v;
}

// The counter record of one processor, found the way the module finds it.
const pcpu_lstats &counters(const kl::netdev_handle &dev, int cpu)
{
    // The symbol's address is the offset table itself, indexed by processor number, so cpu must be
    // a valid index into it.
    auto *offsets = static_cast<const unsigned long *>(kl::symbol_lookup("__per_cpu_offset")->address);
    // lstats is a per-processor base, not a record to read directly. The cast to u8 makes the
    // addition count in bytes, which is the unit of the offsets.
    return *reinterpret_cast<const pcpu_lstats *>(static_cast<const u8 *>(dev->lstats) + offsets[cpu]);
}

}  // namespace

// gtest wants one fixture class per suite, so the plain tests get their own name, apart from the
// parameterized suites built on the same base.
class DummyTest : public KernelTest {};

struct count_case {
    const char *params;
    // The number of devices expected after loading, which need not equal the number in params: -1
    // is expected to give 0.
    int devices;
};

// gtest would otherwise print the records' raw bytes, padding included.
void PrintTo(const count_case &c, std::ostream *os) { *os << '"' << c.params << '"'; }

class DummyCountTest : public KernelTest, public ::testing::WithParamInterface<count_case> {};

TEST_P(DummyCountTest, CreatesNumdummiesDevices)
{
    ASSERT_EQ(kl::module_load("dummy", GetParam().params), 0);
    EXPECT_TRUE(kl::link_kind_registered("dummy"));
    EXPECT_EQ(kl::netdev_names(), names_of(GetParam().devices));
    // The names must be read before this point, because unloading takes the devices away. The
    // leftover check that follows makes sense only once the unload has succeeded.
    ASSERT_EQ(kl::module_unload("dummy"), 0);
    expect_nothing_left();
}

// The empty string leaves the parameter unset and expects one device. A negative count still loads
// successfully but creates nothing, and 0x2 shows that hexadecimal is accepted.
INSTANTIATE_TEST_SUITE_P(Counts, DummyCountTest,
                         ::testing::Values(count_case{"", 1}, count_case{"numdummies=0", 0},
                                           count_case{"numdummies=3", 3}, count_case{"numdummies=-1", 0},
                                           count_case{"numdummies=0x2", 2}));

TEST_F(DummyTest, DefaultDeviceLooksLikeEthernetWithoutHardware)
{
    // First address byte 0xff: the module must clear the group bit and
    // set the locally-administered bit.
    kl::random_queue({0xff, 0x11, 0x22, 0x33, 0x44, 0x55});
    // The queue has to be filled before the load, since the device draws its address while the
    // module initialises.
    ASSERT_EQ(kl::module_load("dummy"), 0);
    kl::netdev_handle dev = kl::netdev_find("dummy0");
    ASSERT_TRUE(dev);

    EXPECT_EQ(dev->name_assign_type, net_name_enum);
    EXPECT_TRUE(dev->flags & iff_noarp);
    EXPECT_FALSE(dev->flags & iff_multicast);
    EXPECT_TRUE(dev->flags & iff_broadcast) << "Ethernet defaults kept";
    EXPECT_EQ(dev->priv_flags & expected_priv_flags, expected_priv_flags);
    EXPECT_EQ(dev->features & expected_features, expected_features);
    EXPECT_EQ(dev->hw_features & expected_features, expected_features);
    EXPECT_EQ(dev->hw_enc_features & expected_features, expected_features);
    // Linux reads a max_mtu of zero as no upper limit, so the Ethernet default of 1500 below does
    // not conflict with it.
    EXPECT_EQ(dev->min_mtu, 0u);
    EXPECT_EQ(dev->max_mtu, 0u);
    EXPECT_EQ(dev->mtu, 1500u);
    EXPECT_EQ(dev->type, 1);
    EXPECT_TRUE(dev->needs_free_netdev);
    EXPECT_NE(dev->lstats, nullptr);
    EXPECT_NE(dev->qdisc_tx_busylock, nullptr);

    EXPECT_EQ(dev->addr_len, eth_alen);
    EXPECT_EQ(dev->addr_assign_type, net_addr_random);
    // 0xff with bit 0 cleared is 0xfe, and setting bit 1 changes nothing because it was already
    // set. This case therefore proves the clearing, and the remaining five bytes must arrive
    // untouched.
    const std::array<u8, 6> expected = {0xfe, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dev->dev_addr));

    ethtool_ts_info ts = {};
    EXPECT_EQ(kl::dev_get_ts_info(dev, &ts), 0);
    EXPECT_EQ(ts.so_timestamping, 0x1au) << "software time stamps";
    // An index of -1 is how Linux reports that no hardware clock is attached.
    EXPECT_EQ(ts.phc_index, -1);
}

TEST_F(DummyTest, RandomAddressIsAlwaysUnicastAndLocal)
{
    // No bytes are queued here, so eight addresses are drawn without a chosen value. Only the two
    // low bits of the first byte are fixed: bit 0 clear for unicast, bit 1 set for local.
    ASSERT_EQ(kl::module_load("dummy", "numdummies=8"), 0);
    for (const auto &n : kl::netdev_names()) {
        const u8 first = kl::netdev_find(n)->dev_addr[0];
        EXPECT_EQ(first & 0x01, 0) << n;
        EXPECT_EQ(first & 0x02, 0x02) << n;
    }
}

TEST_F(DummyTest, TransmitCountsAndConsumes)
{
    ASSERT_EQ(kl::module_load("dummy"), 0);
    kl::netdev_handle dev = kl::netdev_find("dummy0");
    EXPECT_EQ(kl::dev_xmit(dev, kl::skb_alloc(60)), 0);
    EXPECT_EQ(kl::dev_xmit(dev, kl::skb_alloc(1500)), 0);

    rtnl_link_stats64 s = kl::dev_get_stats(dev);
    EXPECT_EQ(s.tx_packets, 2u);
    // 60 + 1500 = 1560, so the counter takes the length of each buffer as sent.
    EXPECT_EQ(s.tx_bytes, 1560u);
    EXPECT_EQ(s.rx_packets, 0u);
    auto c = kl::skb_stats();
    // The test never frees the buffers itself. Both must be released on the transmit path, and as
    // consumed, because a dropped buffer would be reported as a loss.
    EXPECT_EQ(c.consumed, 2);
    EXPECT_EQ(c.dropped, 0);
    EXPECT_EQ(c.tstamped, 0);
}

TEST_F(DummyTest, StatisticsLeaveOtherFieldsAsPassed)
{
    ASSERT_EQ(kl::module_load("dummy"), 0);
    kl::netdev_handle dev = kl::netdev_find("dummy0");
    // The operation is called directly so that the prefilled structure reaches the module's
    // function as it stands. The nonzero 7 and 9 would reveal a handler that clears or overwrites
    // fields it does not own.
    auto get_stats = dev->netdev_ops->ndo_get_stats64;
    rtnl_link_stats64 s = {};
    s.rx_packets = 7;
    s.collisions = 9;
    get_stats(dev.get(), &s);
    EXPECT_EQ(s.rx_packets, 7u);
    EXPECT_EQ(s.collisions, 9u);
    EXPECT_EQ(s.tx_packets, 0u);
}

TEST_F(DummyTest, SoftwareTimeStampOnlyWhenAsked)
{
    ASSERT_EQ(kl::module_load("dummy"), 0);
    kl::netdev_handle dev = kl::netdev_find("dummy0");
    kl::dev_xmit(dev, kl::skb_alloc(100, skbtx_sw_tstamp));
    kl::dev_xmit(dev, kl::skb_alloc(100, 0x01));  // a hardware request only
    kl::dev_xmit(dev, kl::skb_alloc(100));
    // Of the three buffers only the first asks for a software stamp. All three are still consumed,
    // so the request has no effect on how a buffer is released.
    EXPECT_EQ(kl::skb_stats().tstamped, 1);
    EXPECT_EQ(kl::skb_stats().consumed, 3);
}

TEST_F(DummyTest, EachProcessorCountsInItsOwnRecord)
{
    ASSERT_EQ(kl::module_load("dummy"), 0);
    kl::netdev_handle dev = kl::netdev_find("dummy0");
    constexpr int per_thread = 2000;
    // The handle is captured by value, so each thread works with its own copy. The processor is
    // chosen inside the thread before its first send, which decides the record its packets are
    // counted in.
    auto sender = [dev](int cpu, u32 len) {
        kl::set_current_cpu(cpu);
        for (int i = 0; i < per_thread; ++i)
            kl::dev_xmit(dev, kl::skb_alloc(len));
    };
    std::thread a(sender, 0, 64);
    std::thread b(sender, 1, 1000);
    // Both threads must be finished before the counters are read; otherwise the reads would race
    // with the updates and see partial totals.
    a.join();
    b.join();

    // The two lengths differ so that a packet counted in the wrong record shows up in the bytes:
    // 2000 * 64 = 128000 on processor 0 and 2000 * 1000 = 2000000 on processor 1. Processor 2 sent
    // nothing and must stay at zero.
    EXPECT_EQ(counters(dev, 0).packets, u64(per_thread));
    EXPECT_EQ(counters(dev, 0).bytes, u64(per_thread) * 64);
    EXPECT_EQ(counters(dev, 1).packets, u64(per_thread));
    EXPECT_EQ(counters(dev, 1).bytes, u64(per_thread) * 1000);
    EXPECT_EQ(counters(dev, 2).packets, 0u);
    rtnl_link_stats64 s = kl::dev_get_stats(dev);
    EXPECT_EQ(s.tx_packets, u64(2 * per_thread));
    // The device total is the sum over the records: 2000 * (64 + 1000) = 2128000 bytes.
    EXPECT_EQ(s.tx_bytes, u64(per_thread) * 1064);
}

TEST_F(DummyTest, CarrierSwitchesOffAndOn)
{
    ASSERT_EQ(kl::module_load("dummy"), 0);
    kl::netdev_handle dev = kl::netdev_find("dummy0");
    EXPECT_EQ(kl::dev_change_carrier(dev, false), 0);
    EXPECT_FALSE(kl::netif_carrier_ok(dev));
    EXPECT_EQ(kl::dev_change_carrier(dev, true), 0);
    EXPECT_TRUE(kl::netif_carrier_ok(dev));
}

TEST_F(DummyTest, MacAddressChangesThroughTheGenericHandler)
{
    ASSERT_EQ(kl::module_load("dummy"), 0);
    kl::netdev_handle dev = kl::netdev_find("dummy0");
    const u8 good[6] = {0x02, 1, 2, 3, 4, 5};
    // The lowest bit of the first byte is set, which marks a group address; a device may not have
    // one as its own.
    const u8 group[6] = {0x01, 0, 0x5e, 0, 0, 1};
    dev->flags |= iff_up;  // live change allowed by the device's private flags
    EXPECT_EQ(kl::dev_set_mac_address(dev, good), 0);
    EXPECT_TRUE(std::equal(good, good + 6, dev->dev_addr));
    EXPECT_EQ(kl::dev_set_mac_address(dev, group), -KE_ADDRNOTAVAIL);
    // Validation still succeeds after the refusal, which it would not do if the group address had
    // been stored.
    EXPECT_EQ(dev->netdev_ops->ndo_validate_addr(dev.get()), 0);
    dev->netdev_ops->ndo_set_rx_mode(dev.get());  // does nothing, must not fail
}

TEST_F(DummyTest, InitHoldsSemaphoreThenRtnlAndReleasesInReverse)
{
    ASSERT_EQ(kl::module_load("dummy", "numdummies=2"), 0);
    auto t = kl::trace();
    std::vector<std::string> expected = {
        "down_write pernet_ops_rwsem", "rtnl_lock", "rtnl_link_register dummy",
        "register_netdevice dummy0", "register_netdevice dummy1", "rtnl_unlock",
        "up_write pernet_ops_rwsem", "module_loaded dummy",
    };
    // The whole trace is compared, so an added, missing or moved event fails. The kind is
    // registered before any device, both under the two locks, and the module counts as loaded only
    // after the locks are released.
    EXPECT_EQ(t, expected);
    // At least one reschedule point for each of the two devices; more are accepted.
    EXPECT_GE(kl::cond_resched_count(), 2);
}

struct link_case {
    // Printed on failure and also turned into the test's name, so it must stay unique within the
    // suite after its punctuation is replaced.
    const char *what;
    std::vector<u8> address;
    int attr_len;   // -1: header plus payload
    int result;
};

void PrintTo(const link_case &c, std::ostream *os) { *os << c.what; }

class DummyLinkTest : public KernelTest, public ::testing::WithParamInterface<link_case> {};

TEST_P(DummyLinkTest, ValidatesTheAddressAttribute)
{
    // Loading without devices leaves the requested link as the only possible entry, so the name
    // list is dummy0 on success and empty on refusal.
    ASSERT_EQ(kl::module_load("dummy", "numdummies=0"), 0);
    const auto &c = GetParam();
    kl::link_request req;
    req.kind = "dummy";
    req.has_address = true;
    req.address = c.address;
    req.address_attr_len = c.attr_len;
    kl::netdev_handle dev;
    EXPECT_EQ(kl::rtnl_newlink(req, &dev), c.result);
    if (c.result == 0) {
        ASSERT_TRUE(dev);
        EXPECT_TRUE(std::equal(c.address.begin(), c.address.end(), dev->dev_addr));
        EXPECT_EQ(kl::netdev_names(), names_of(1));
    } else {
        EXPECT_TRUE(kl::netdev_names().empty());
    }
}

// The cases fall into two groups. A wrong length gives KE_INVAL, while six bytes that are not a
// usable unicast address give KE_ADDRNOTAVAIL. The length field of 9 means a 4-byte attribute
// header plus 5, one short of the 10 needed, although six bytes are supplied. The last case shows
// that the locally-administered bit is not required.
INSTANTIATE_TEST_SUITE_P(
    Addresses, DummyLinkTest,
    ::testing::Values(link_case{"five bytes", {0x02, 1, 2, 3, 4}, -1, -KE_INVAL},
                      link_case{"seven bytes", {0x02, 1, 2, 3, 4, 5, 6}, -1, -KE_INVAL},
                      link_case{"length field says 9", {0x02, 1, 2, 3, 4, 5}, 9, -KE_INVAL},
                      link_case{"multicast", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, -1, -KE_ADDRNOTAVAIL},
                      link_case{"all zero", {0, 0, 0, 0, 0, 0}, -1, -KE_ADDRNOTAVAIL},
                      link_case{"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -1, -KE_ADDRNOTAVAIL},
                      link_case{"unicast", {0x02, 0x00, 0x5e, 0x00, 0x00, 0x01}, -1, 0},
                      link_case{"global unicast", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, -1, 0}),
    [](const auto &info) {
        // gtest allows only letters, digits and underscores in a test name, so "five bytes"
        // becomes "five_bytes".
        std::string n = info.param.what;
        for (auto &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST_F(DummyTest, ValidateWithoutAddressAccepts)
{
    ASSERT_EQ(kl::module_load("dummy", "numdummies=0"), 0);
    using validate_fn = int (*)(nlattr **, nlattr **, netlink_ext_ack *);
    // The lookup returns an untyped address, so the signature is spelled out by hand and must be
    // kept in step with the module's function.
    auto validate = reinterpret_cast<validate_fn>(kl::module_symbol("dummy", "dummy_validate"));
    ASSERT_NE(validate, nullptr);
    // The table is indexed by attribute type up to and including ifla_max, hence the extra
    // element. The empty initialiser makes every entry null, meaning that no attribute was sent.
    nlattr *tb[ifla_max + 1] = {};
    EXPECT_EQ(validate(tb, nullptr, nullptr), 0);
}

TEST_F(DummyTest, LinkRequestLoadsTheModuleByAlias)
{
    // The module has to be absent at the start, or the request would find the kind registered and
    // the alias would never be used.
    ASSERT_FALSE(kl::module_loaded("dummy"));
    kl::link_request req;
    req.kind = "dummy";
    kl::netdev_handle dev;
    ASSERT_EQ(kl::rtnl_newlink(req, &dev), 0);
    EXPECT_TRUE(kl::module_loaded("dummy"));
    auto t = kl::trace();
    EXPECT_NE(std::find(t.begin(), t.end(), "request_module rtnl-link-dummy"), t.end());
    // The module's own default device, then the requested link.
    EXPECT_EQ(kl::netdev_names(), names_of(2));
    ASSERT_TRUE(dev);
    // The default device is created during the load and takes dummy0, so the request that caused
    // the load gets the next number.
    EXPECT_STREQ(dev->name, "dummy1");

    // Links of the kind go with the module.
    ASSERT_EQ(kl::module_unload("dummy"), 0);
    expect_nothing_left();
}

TEST_F(DummyTest, LinksCanBeCreatedAndDeletedWithoutLoadTimeDevices)
{
    ASSERT_EQ(kl::module_load("dummy", "numdummies=0"), 0);
    kl::link_request req;
    req.kind = "dummy";
    req.ifname = "veth-like0";
    ASSERT_EQ(kl::rtnl_newlink(req, nullptr), 0);
    // The name came from the request, so it is marked as chosen by the user, unlike the numbered
    // names checked in the default-device test.
    EXPECT_EQ(kl::netdev_find("veth-like0")->name_assign_type, net_name_user);
    // The baseline is taken after the link exists, so a lower count later can only come from the
    // deletion. The per-processor count can be compared with zero outright, since no other device
    // was created.
    long before = kl::live_blocks();
    EXPECT_EQ(kl::rtnl_dellink("veth-like0"), 0);
    EXPECT_LT(kl::live_blocks(), before) << "the kernel frees the device after unregistration";
    EXPECT_EQ(kl::live_percpu(), 0);
}

TEST_F(DummyTest, UnknownLinkKindIsRefused)
{
    kl::link_request req;
    req.kind = "nosuchkind";
    EXPECT_EQ(kl::rtnl_newlink(req), -kl::ke_opnotsupp);
}

struct failure_case {
    const char *point;
    // Calls are counted from 1: with 3, the first two calls to the point succeed and the third
    // fails.
    int nth;
    int result;
    int registered_before;  // devices registered when the failure hit
};

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.point << " call " << c.nth; }

class DummyInitFailureTest : public KernelTest, public ::testing::WithParamInterface<failure_case> {};

TEST_P(DummyInitFailureTest, LeavesNothingBehind)
{
    const auto &c = GetParam();
    // The failure must be armed before loading, because the calls it counts happen while the
    // module initialises.
    kl::kfail_set(c.point, c.nth);
    EXPECT_EQ(kl::module_load("dummy", "numdummies=3"), c.result);
    EXPECT_FALSE(kl::module_loaded("dummy"));
    expect_nothing_left();

    // Both locks were released, in reverse order, whatever happened.
    auto t = kl::trace();
    // The checks below index from both ends of the trace. Four entries, two acquisitions and two
    // releases, are the least a balanced run leaves, and stopping here avoids reading outside a
    // shorter vector.
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t.front(), "down_write pernet_ops_rwsem");
    EXPECT_EQ(t[1], "rtnl_lock");
    EXPECT_EQ(t[t.size() - 2], "rtnl_unlock");
    EXPECT_EQ(t.back(), "up_write pernet_ops_rwsem");
    // Searching backwards from position 0 can match only at the start of the string, so this is a
    // prefix test. An event starting with "unregister_netdevice" is therefore not counted.
    long registered = std::count_if(t.begin(), t.end(), [](const std::string &e) {
        return e.rfind("register_netdevice", 0) == 0;
    });
    EXPECT_EQ(registered, c.registered_before);

    // The module loads normally afterwards.
    kl::kfail_clear();
    ASSERT_EQ(kl::module_load("dummy", "numdummies=3"), 0);
    EXPECT_EQ(kl::netdev_names(), names_of(3));
}

// Devices are built one at a time, which fixes the last column: when the third allocation fails,
// two devices are already registered, and when the second registration fails, one is. The
// per-processor counters are also allocated once per device, so their third call again leaves two.
INSTANTIATE_TEST_SUITE_P(
    Points, DummyInitFailureTest,
    ::testing::Values(failure_case{"__rtnl_link_register", 1, -KE_NOMEM, 0},
                      failure_case{"alloc_netdev_mqs", 1, -KE_NOMEM, 0},
                      failure_case{"alloc_netdev_mqs", 3, -KE_NOMEM, 2},
                      failure_case{"register_netdevice", 2, -KE_NOMEM, 1},
                      failure_case{"__alloc_percpu_gfp", 3, -KE_NOMEM, 2}),
    [](const auto &info) { return std::string(info.param.point) + "_" + std::to_string(info.param.nth); });

TEST_F(DummyTest, KindAlreadyTakenFailsInit)
{
    static rtnl_link_ops other = {"dummy", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
    // The registration functions are reached through the symbol table and cast to their real
    // signatures, so the competing record goes through the kernel layer's own entry points.
    auto reg = reinterpret_cast<int (*)(rtnl_link_ops *)>(
        const_cast<void *>(kl::symbol_lookup("rtnl_link_register")->address));
    auto unreg = reinterpret_cast<void (*)(rtnl_link_ops *)>(
        const_cast<void *>(kl::symbol_lookup("rtnl_link_unregister")->address));
    ASSERT_EQ(reg(&other), 0);
    EXPECT_EQ(kl::module_load("dummy"), -KE_EXIST);
    EXPECT_FALSE(kl::module_loaded("dummy"));
    // This record belongs to the test and not to the module, so the test has to take it out again
    // itself.
    unreg(&other);
}

TEST_F(DummyTest, OperationRecordsUseTheKernelsGenericHandlers)
{
    ASSERT_EQ(kl::module_load("dummy", "numdummies=0"), 0);
    auto *link = static_cast<const rtnl_link_ops *>(kl::module_symbol("dummy", "dummy_link_ops"));
    auto *ops = static_cast<const net_device_ops *>(kl::module_symbol("dummy", "dummy_netdev_ops"));
    auto *tool = static_cast<const ethtool_ops *>(kl::module_symbol("dummy", "dummy_ethtool_ops"));
    ASSERT_NE(link, nullptr);
    ASSERT_NE(ops, nullptr);
    ASSERT_NE(tool, nullptr);
    // Looks up an address in the kernel layer. Comparing with it shows that a handler is the
    // shared one, while comparing with module_symbol shows that it is the module's own.
    auto layer = [](const char *name) { return kl::symbol_lookup(name)->address; };

    EXPECT_STREQ(link->kind, "dummy");
    EXPECT_EQ(link->priv_size, 0u);
    EXPECT_EQ(reinterpret_cast<void *>(link->setup), kl::module_symbol("dummy", "dummy_setup"));
    EXPECT_EQ(reinterpret_cast<void *>(link->validate), kl::module_symbol("dummy", "dummy_validate"));
    // With no creation or deletion hook of its own, the kind relies on the generic paths, which
    // the link tests above exercise.
    EXPECT_EQ(link->newlink, nullptr);
    EXPECT_EQ(link->dellink, nullptr);

    EXPECT_EQ(reinterpret_cast<void *>(ops->ndo_init), kl::module_symbol("dummy", "dummy_dev_init"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->ndo_uninit), kl::module_symbol("dummy", "dummy_dev_uninit"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->ndo_start_xmit), kl::module_symbol("dummy", "dummy_xmit"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->ndo_set_rx_mode), kl::module_symbol("dummy", "set_multicast_list"));
    EXPECT_EQ(reinterpret_cast<const void *>(ops->ndo_set_mac_address), layer("eth_mac_addr"));
    EXPECT_EQ(reinterpret_cast<const void *>(ops->ndo_validate_addr), layer("eth_validate_addr"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->ndo_get_stats64), kl::module_symbol("dummy", "dummy_get_stats64"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->ndo_change_carrier),
              kl::module_symbol("dummy", "dummy_change_carrier"));
    EXPECT_EQ(ops->ndo_open, nullptr);
    EXPECT_EQ(ops->ndo_stop, nullptr);
    EXPECT_EQ(ops->ndo_change_mtu, nullptr);
    EXPECT_EQ(reinterpret_cast<const void *>(tool->get_ts_info), layer("ethtool_op_get_ts_info"));
}

TEST_F(DummyTest, CounterAllocationFailureRefusesTheLink)
{
    ASSERT_EQ(kl::module_load("dummy", "numdummies=0"), 0);
    // Armed after a load that creates no devices, so the first counted call is the one made for
    // the requested link.
    kl::kfail_set("__alloc_percpu_gfp", 1);
    kl::link_request req;
    req.kind = "dummy";
    EXPECT_EQ(kl::rtnl_newlink(req), -KE_NOMEM);
    EXPECT_TRUE(kl::netdev_names().empty());
    // The device itself is allocated before its counters, so a refused request must also give that
    // memory back.
    EXPECT_EQ(kl::netdevs_allocated(), 0);
}

// A new device of the kind takes the lowest number no device name holds:
// freed numbers are reused first, and names that merely look alike (a
// leading zero, another suffix) hold no number.
TEST_F(DummyTest, NewLinksTakeTheLowestFreeNumber)
{
    ASSERT_EQ(kl::module_load("dummy", "numdummies=5"), 0);
    // The load made dummy0 to dummy4, and these two deletions leave 0, 2 and 4 in use.
    ASSERT_EQ(kl::rtnl_dellink("dummy1"), 0);
    ASSERT_EQ(kl::rtnl_dellink("dummy3"), 0);
    // Only dummy6 occupies a number. The other three resemble the pattern but must not block 1 or
    // 3.
    for (const char *user_name : {"dummy01", "dummy1x", "dummy-3", "dummy6"}) {
        kl::link_request req;
        req.kind = "dummy";
        req.ifname = user_name;
        ASSERT_EQ(kl::rtnl_newlink(req, nullptr), 0) << user_name;
    }
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) {
        kl::link_request req;
        req.kind = "dummy";
        kl::netdev_handle dev;
        ASSERT_EQ(kl::rtnl_newlink(req, &dev), 0);
        got.push_back(dev->name);
    }
    // With 0, 2, 4 and 6 taken, the four requests fill the gaps at 1, 3 and 5 and then step over 6
    // to 7.
    EXPECT_EQ(got, (std::vector<std::string>{"dummy1", "dummy3", "dummy5", "dummy7"}));
}

// Naming stays linear in the number of devices: thousands load at once.
TEST_F(DummyTest, ThreeThousandDevicesLoadInOrder)
{
    ASSERT_EQ(kl::module_load("dummy", "numdummies=3000"), 0);
    // The full list from dummy0 to dummy2999 is compared, so a skipped, repeated or reordered
    // number fails.
    EXPECT_EQ(kl::netdev_names(), names_of(3000));
    ASSERT_EQ(kl::module_unload("dummy"), 0);
    expect_nothing_left();
}
