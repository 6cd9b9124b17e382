// What tests see of the layer's network services: registered devices and
// link kinds, link requests, packets, statistics and carrier changes.
#ifndef PLATFORM_KERNEL_KNET_H
#define PLATFORM_KERNEL_KNET_H

#include <string>
#include <vector>

#include "platform/kernel/ktypes.h"

namespace kl {

// Private flags the layer understands.
constexpr unsigned int iff_live_addr_change = 1u << 15;
constexpr unsigned int iff_no_queue = 1u << 19;
// Link state bit: the carrier is off.
constexpr unsigned long link_state_nocarrier = 1ul << 2;
constexpr int ke_opnotsupp = 95;

struct net_device *netdev_find(const std::string &name);
std::vector<std::string> netdev_names();                    // registration order
std::vector<std::string> link_kinds();
bool link_kind_registered(const std::string &kind);
// Devices allocated with alloc_netdev_mqs and not yet freed.
long netdevs_allocated();

// A request to create a link, as user space would send it.
struct link_request {
    std::string kind;
    std::string ifname;                 // empty: "<kind>%d"
    bool has_address = false;
    std::vector<u8> address;            // payload of the address attribute
    int address_attr_len = -1;          // length field; -1: header + payload
};
// Creates the link, loading the kind's module on demand by the alias
// "rtnl-link-<kind>".  0 or a negative error; *out gets the device.
int rtnl_newlink(const link_request &req, struct net_device **out = nullptr);
// Deletes a link by name.
int rtnl_dellink(const std::string &name);

// Packets.
struct sk_buff *skb_alloc(u32 len, u8 tx_flags = 0);
struct skb_counts {
    long consumed = 0;
    long dropped = 0;
    long tstamped = 0;
};
skb_counts skb_stats();
void skb_stats_clear();

// Device operations as the network stack calls them, on a device found
// before (by netdev_find or rtnl_newlink).  Each holds the device for its
// own duration, so its unregistering waits for it; once the device is going
// or gone an operation answers -19 (no such device) without touching it: a
// packet is dropped, statistics stay zero with *err = -19, a carrier reads
// as off.
int dev_xmit(struct net_device *dev, struct sk_buff *skb);
rtnl_link_stats64 dev_get_stats(struct net_device *dev, int *err = nullptr);
int dev_change_carrier(struct net_device *dev, bool on);
bool netif_carrier_ok(const struct net_device *dev);
int dev_set_mac_address(struct net_device *dev, const u8 addr[6]);
int dev_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info);

}  // namespace kl

#endif
