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

// A registered device as whoever found it keeps it: its address together
// with the serial number its registration gave it, which no later device
// gets.  Operations look both up in the layer's table and never follow the
// address of a device that is gone, so a handle may outlive its device: it
// then answers -19, even once a newer device sits at the same address.  A
// test reads the device's fields through it only while the device is there.
class netdev_handle {
public:
    netdev_handle() = default;
    netdev_handle(struct net_device *dev, u64 serial) : dev_(dev), serial_(serial) {}

    struct net_device *get() const { return dev_; }
    struct net_device *operator->() const { return dev_; }
    u64 serial() const { return serial_; }
    explicit operator bool() const { return dev_ != nullptr; }

private:
    struct net_device *dev_ = nullptr;
    u64 serial_ = 0;
};

// The registered device of that name, or an empty handle.
netdev_handle netdev_find(const std::string &name);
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
int rtnl_newlink(const link_request &req, netdev_handle *out = nullptr);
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
// as off.  Configuration (carrier, address, time-stamp information) runs
// one operation at a time under the routing-netlink lock, so it also waits
// for a deletion under way; transmit and statistics run beside each other
// and beside configuration.
int dev_xmit(const netdev_handle &dev, struct sk_buff *skb);
rtnl_link_stats64 dev_get_stats(const netdev_handle &dev, int *err = nullptr);
int dev_change_carrier(const netdev_handle &dev, bool on);
bool netif_carrier_ok(const netdev_handle &dev);
int dev_set_mac_address(const netdev_handle &dev, const u8 addr[6]);
int dev_get_mac_address(const netdev_handle &dev, u8 addr[6]);
int dev_get_ts_info(const netdev_handle &dev, struct ethtool_ts_info *info);

}  // namespace kl

#endif
