// Dummy network device module.
#include "modules/dummy/dummy.h"

extern "C" {

// Registers the "dummy" link kind and, at load, creates numdummies Ethernet-style devices that
// count outgoing packets and then consume them. dummy_setup gives a new device its operation
// tables and defaults; registering it runs dummy_dev_init, which allocates the per-processor
// counters that dummy_xmit fills, dummy_get_stats64 sums and dummy_dev_uninit frees. Unloading
// only unregisters the kind, and the remaining devices go with it.
static int numdummies = 1;

MOD_ALIAS("rtnl-link-dummy");
MOD_LICENSE("GPL");
MOD_PARAM_INT(numdummies, 0, "Number of dummy pseudo devices");

// Lockdep tells lock classes apart by the key's address, so the key needs static storage; the
// dummy devices share this one.
static struct lock_class_key qdisc_tx_busylock_key;

static int dummy_dev_init(struct net_device *dev);
static void dummy_dev_uninit(struct net_device *dev);
static int dummy_xmit(struct sk_buff *skb, struct net_device *dev);
static void set_multicast_list(struct net_device *dev);
static void dummy_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats);
static int dummy_change_carrier(struct net_device *dev, bool new_carrier);
static void dummy_setup(struct net_device *dev);
static int dummy_validate(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack);

// The hooks left null are optional: the network core skips them.
static constinit const struct net_device_ops dummy_netdev_ops = {
    .ndo_init = dummy_dev_init,
    .ndo_uninit = dummy_dev_uninit,
    .ndo_open = nullptr,
    .ndo_stop = nullptr,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_change_mtu = nullptr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

static constinit const struct ethtool_ops dummy_ethtool_ops = {
    .get_ts_info = ethtool_op_get_ts_info,
};

// Not const: the kernel links registered kinds through the record.
static constinit struct rtnl_link_ops dummy_link_ops = {
    .kind = "dummy",
    .priv_size = 0,
    .setup = dummy_setup,
    .validate = dummy_validate,
    .newlink = nullptr,
    .dellink = nullptr,
    .next = nullptr,
};

// There is no receive filter to program, so a changed address list needs no work.
static void set_multicast_list(struct net_device *dev)
{
}

// Only the transmit totals are filled in, since nothing here receives packets.
static void dummy_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
    dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

// Each processor updates only its own counter record, so plain additions
// need no lock; readers sum the records through dev_lstats_read.
static int dummy_xmit(struct sk_buff *skb, struct net_device *dev)
{
    unsigned int cpu = debug_smp_processor_id();
    // dev->lstats is a per-processor base, not an address to use directly; adding this processor's
    // offset gives its own record.
    auto *c = reinterpret_cast<struct pcpu_lstats *>(static_cast<u8 *>(dev->lstats) + __per_cpu_offset[cpu]);
    // Read now, because the packet may be gone after consume_skb.
    u32 len = skb->len;

    c->bytes += len;
    c->packets += 1;
    if (skb_shinfo(skb)->tx_flags & skbtx_sw_tstamp)
        skb_tstamp_tx(skb, nullptr);
    // Ends our ownership of the packet as a normal delivery, not as a drop. The timestamp above
    // has to come first.
    consume_skb(skb);
    return netdev_tx_ok;
}

static int dummy_dev_init(struct net_device *dev)
{
    dev->lstats = __alloc_percpu_gfp(sizeof(struct pcpu_lstats), alignof(struct pcpu_lstats), gfp_kernel);
    // A failure here makes register_netdevice fail, and dummy_init_one then frees the device.
    if (!dev->lstats)
        return -KE_NOMEM;
    dev->qdisc_tx_busylock = &qdisc_tx_busylock_key;
    return 0;
}

static void dummy_dev_uninit(struct net_device *dev)
{
    free_percpu(dev->lstats);
}

static int dummy_change_carrier(struct net_device *dev, bool new_carrier)
{
    if (new_carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

static void dummy_setup(struct net_device *dev)
{
    // Must come first: it sets the Ethernet defaults, including flags and MTU limits, that the
    // lines below change.
    ether_setup(dev);

    dev->netdev_ops = &dummy_netdev_ops;
    dev->ethtool_ops = &dummy_ethtool_ops;
    // The core frees the net_device itself after unregistration, so no code here does.
    dev->needs_free_netdev = true;

    dev->flags |= iff_noarp;
    dev->flags &= ~iff_multicast;
    dev->priv_flags |= dummy_priv_flags;
    dev->features |= dummy_features;
    // Copies the finished feature set, so it has to follow the line above.
    dev->hw_features |= dev->features;
    dev->hw_enc_features |= dev->features;

    // A random, locally administered unicast address.
    u8 addr[eth_alen];
    get_random_bytes(addr, sizeof addr);
    // Clears the group bit, then sets the local bit: a first byte of 0x35 becomes 0x34, then 0x36.
    // The set bit also rules out an all-zero address.
    addr[0] &= static_cast<u8>(~ether_group_bit);
    addr[0] |= ether_local_bit;
    dev_addr_mod(dev, 0, addr, eth_alen);
    dev->addr_assign_type = net_addr_random;

    dev->min_mtu = 0;
    // Zero means no upper limit to the core.
    dev->max_mtu = 0;
}

// Broadcast needs no test of its own: its first byte, 0xff, has the group bit set.
static bool is_valid_ether_addr(const u8 *a)
{
    bool zero = !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]);
    return !(a[0] & ether_group_bit) && !zero;
}

static int dummy_validate(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack)
{
    if (tb[ifla_address]) {
        // The length is checked first: only then are 6 address bytes there.
        if (tb[ifla_address]->nla_len != nla_hdrlen + eth_alen)
            return -KE_INVAL;
        if (!is_valid_ether_addr(static_cast<const u8 *>(nla_data(tb[ifla_address]))))
            return -KE_ADDRNOTAVAIL;
    }
    return 0;
}

static int dummy_init_one(void)
{
    struct net_device *dev = alloc_netdev_mqs(0, "dummy%d", net_name_enum, dummy_setup, 1, 1);
    if (!dev)
        return -KE_NOMEM;
    // Set before registration, so that unregistering the kind finds this device.
    dev->rtnl_link_ops = &dummy_link_ops;
    int err = register_netdevice(dev);
    if (err < 0) {
        free_netdev(dev);
        return err;
    }
    return 0;
}

// Devices registered in earlier rounds go with the kind when it is
// unregistered after a failure.
static int dummy_init_module(void)
{
    int err;

    // Lock order matters: pernet_ops_rwsem is taken before the rtnl lock, and released after it.
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    err = __rtnl_link_register(&dummy_link_ops);
    if (err == 0) {
        // Stops at the first failure. With numdummies at 0 the kind is still registered, without
        // devices.
        for (int i = 0; i < numdummies && !err; i++) {
            err = dummy_init_one();
            __SCT__cond_resched();
        }
        if (err < 0)
            __rtnl_link_unregister(&dummy_link_ops);
    }
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

static void dummy_cleanup_module(void)
{
    // This variant takes the locks itself, unlike the one with leading underscores used above.
    rtnl_link_unregister(&dummy_link_ops);
}

}  // extern "C"

MOD_INIT(dummy_init_module)
MOD_EXIT(dummy_cleanup_module)
