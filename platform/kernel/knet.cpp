// Network services of the layer: link kinds, net-device allocation and
// registration, Ethernet defaults and address handling, packets, and the
// per-processor transmit counters.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/kernel/kfail.h"
#include "platform/kernel/kinternal.h"
#include "platform/kernel/klayer.h"
#include "platform/kernel/knet.h"
#include "platform/kernel/loader.h"
#include "platform/kernel/symbols.h"

namespace kl {
namespace {

// Guards the lists below against the test thread that inspects them; the
// services themselves run under the routing-netlink lock like the kernel's.
std::mutex list_lock;
std::vector<struct net_device *> devices;       // registered, in order
std::vector<struct rtnl_link_ops *> kinds;
std::unordered_set<struct net_device *> allocated;
skb_counts packet_counts;

// Operations in flight on each registered device.  Whoever found a device
// may run one operation on it, counted here, until unregistering marks it
// as going; unregistering then waits for the count to drain before the
// driver's uninit and the free.  Keyed by address, so that a pointer to a
// device that is gone is never followed; the serial number tells a device
// from an earlier one that the allocator gave the same address.
struct device_usage {
    u64 serial = 0;
    int users = 0;
    bool going = false;
};
std::unordered_map<const struct net_device *, device_usage> usage;  // under list_lock
std::condition_variable usage_drained;
u64 next_serial = 1;                                                 // under list_lock

// The handle of a registered device; the caller holds list_lock.
netdev_handle handle_of(struct net_device *dev)
{
    return netdev_handle(dev, usage.at(dev).serial);
}

// Holds a registered device for one operation; held() is false when the
// handle names no registered device or the device is going.
class device_use {
public:
    explicit device_use(const netdev_handle &dev)
    {
        std::lock_guard<std::mutex> g(list_lock);
        auto it = usage.find(dev.get());
        if (it == usage.end() || it->second.serial != dev.serial() || it->second.going)
            return;
        ++it->second.users;
        dev_ = dev.get();
    }
    ~device_use()
    {
        if (!dev_)
            return;
        std::lock_guard<std::mutex> g(list_lock);
        device_usage &u = usage.at(dev_);  // stays until its users are gone
        if (--u.users == 0 && u.going)
            usage_drained.notify_all();
    }
    device_use(const device_use &) = delete;
    device_use &operator=(const device_use &) = delete;

    bool held() const { return dev_ != nullptr; }

private:
    const struct net_device *dev_ = nullptr;
};

struct mutex rtnl_mutex = {0, 0, nullptr, "rtnl_mutex", nullptr};
thread_local int rtnl_held = 0;

constexpr unsigned short arphrd_ether = 1;
constexpr unsigned int eth_hlen = 14;
constexpr unsigned int eth_data_len = 1500;
constexpr unsigned int eth_min_mtu = 68;
constexpr unsigned int default_tx_queue_len = 1000;
constexpr unsigned int reg_registered = 1;
constexpr unsigned int reg_unregistered = 2;
constexpr unsigned char net_addr_set = 3;
// Software time stamping of transmitted and received packets.
constexpr u32 sof_timestamping_tx_software = 1u << 1;
constexpr u32 sof_timestamping_rx_software = 1u << 3;
constexpr u32 sof_timestamping_software = 1u << 4;

void require_rtnl(const char *who)
{
    if (!rtnl_held)
        log_add(0, "", std::string("BUG: ") + who + " called without the routing-netlink lock\n");
}

bool valid_ether_addr(const u8 *a)
{
    bool zero = !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]);
    return !(a[0] & 1) && !zero;
}

bool name_in_use(const char *name)
{
    for (auto *d : devices)
        if (std::strncmp(d->name, name, ifnamsiz) == 0)
            return true;
    return false;
}

// Numbers a "%d" pattern is expanded with: 0 up to this bound, exclusive.
constexpr int name_numbers = 32768;

// The number that `name` holds under the pattern prefix%dsuffix (written as
// the pattern writes it: no sign, no leading zero), or -1.
int number_in_name(const char *name, std::string_view prefix, std::string_view suffix)
{
    std::string_view n(name, strnlen(name, ifnamsiz));
    if (n.size() <= prefix.size() + suffix.size() || !n.starts_with(prefix) || !n.ends_with(suffix))
        return -1;
    std::string_view digits = n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
    if (digits.size() > 1 && digits[0] == '0')
        return -1;
    int v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
        if (v >= name_numbers)
            return -1;
    }
    return v;
}

// Expands a "%d" pattern with the lowest free number.  One pass over the
// registered names marks the numbers they hold, so registering many
// devices of one pattern stays linear per device.
int assign_name(struct net_device *dev)
{
    const char *pct = std::strchr(dev->name, '%');
    if (!pct)
        return name_in_use(dev->name) ? -KE_EXIST : 0;
    if (pct[1] != 'd' || std::strchr(pct + 2, '%'))
        return -KE_INVAL;
    std::string_view prefix(dev->name, std::size_t(pct - dev->name));
    std::string_view suffix(pct + 2);
    std::vector<bool> taken(name_numbers);
    for (auto *d : devices)
        if (int k = number_in_name(d->name, prefix, suffix); k >= 0)
            taken[std::size_t(k)] = true;
    auto free_number = std::find(taken.begin(), taken.end(), false);
    if (free_number == taken.end())
        return -KE_EXIST;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*s%d%.*s", int(prefix.size()), prefix.data(),
                  int(free_number - taken.begin()), int(suffix.size()), suffix.data());
    if (std::strlen(buf) >= std::size_t(ifnamsiz))
        return -KE_INVAL;
    std::memcpy(dev->name, buf, std::strlen(buf) + 1);
    return 0;
}

void free_netdev_impl(struct net_device *dev);

// The caller holds the routing-netlink lock (and, from a module's exit, the
// namespace semaphore and the loader's lock) and no processor; operations
// on a device take none of these while they hold it, so waiting for them
// here cannot close a circle.
void unregister_one(struct net_device *dev)
{
    {
        std::unique_lock<std::mutex> g(list_lock);
        auto it = usage.find(dev);
        if (it == usage.end() || it->second.going) {
            g.unlock();
            log_add(0, "", "BUG: unregistering a device that is not registered\n");
            return;
        }
        trace_add(std::string("unregister_netdevice ") + dev->name);
        devices.erase(std::remove(devices.begin(), devices.end(), dev), devices.end());
        device_usage &u = it->second;  // an element keeps its place while others come and go
        u.going = true;
        usage_drained.wait(g, [&u] { return u.users == 0; });
        usage.erase(dev);
    }
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
        dev->netdev_ops->ndo_uninit(dev);
    dev->reg_state = reg_unregistered;
    if (dev->needs_free_netdev)
        free_netdev_impl(dev);
}

// ---- services ----------------------------------------------------------------------
void k_rtnl_lock()
{
    svc::mutex_lock(&rtnl_mutex);
    ++rtnl_held;
    trace_add("rtnl_lock");
}
void k_rtnl_unlock()
{
    trace_add("rtnl_unlock");
    --rtnl_held;
    svc::mutex_unlock(&rtnl_mutex);
}

int k___rtnl_link_register(struct rtnl_link_ops *ops)
{
    require_rtnl("__rtnl_link_register");
    if (kfail_hit("__rtnl_link_register"))
        return -KE_NOMEM;
    if (!ops || !ops->kind)
        return -KE_INVAL;
    std::lock_guard<std::mutex> g(list_lock);
    for (auto *k : kinds)
        if (std::strcmp(k->kind, ops->kind) == 0)
            return -KE_EXIST;
    kinds.push_back(ops);
    trace_add(std::string("rtnl_link_register ") + ops->kind);
    return 0;
}

void k___rtnl_link_unregister(struct rtnl_link_ops *ops)
{
    require_rtnl("__rtnl_link_unregister");
    // Every device of the kind goes with it.
    std::vector<struct net_device *> doomed;
    {
        std::lock_guard<std::mutex> g(list_lock);
        for (auto *d : devices)
            if (d->rtnl_link_ops == ops)
                doomed.push_back(d);
    }
    for (auto *d : doomed)
        unregister_one(d);
    std::lock_guard<std::mutex> g(list_lock);
    auto it = std::find(kinds.begin(), kinds.end(), ops);
    if (it == kinds.end()) {
        log_add(0, "", "BUG: unregistering a link kind that is not registered\n");
        return;
    }
    kinds.erase(it);
    trace_add(std::string("rtnl_link_unregister ") + ops->kind);
}

int k_rtnl_link_register(struct rtnl_link_ops *ops)
{
    k_rtnl_lock();
    int r = k___rtnl_link_register(ops);
    k_rtnl_unlock();
    return r;
}

void k_rtnl_link_unregister(struct rtnl_link_ops *ops)
{
    svc::down_write(&svc::pernet_ops_rwsem);
    k_rtnl_lock();
    k___rtnl_link_unregister(ops);
    k_rtnl_unlock();
    svc::up_write(&svc::pernet_ops_rwsem);
}

struct net_device *k_alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                                      void (*setup)(struct net_device *), unsigned int txqs,
                                      unsigned int rxqs)
{
    if (kfail_hit("alloc_netdev_mqs"))
        return nullptr;
    if (txqs < 1 || rxqs < 1 || sizeof_priv < 0 || !name || std::strlen(name) >= std::size_t(ifnamsiz)) {
        log_add(3, "", "alloc_netdev: invalid arguments\n");
        return nullptr;
    }
    auto *dev = static_cast<struct net_device *>(alloc_counted(sizeof(struct net_device) + std::size_t(sizeof_priv)));
    if (!dev)
        return nullptr;
    std::strcpy(dev->name, name);
    dev->name_assign_type = name_assign_type;
    dev->num_tx_queues = txqs;
    dev->num_rx_queues = rxqs;
    dev->priv = sizeof_priv ? reinterpret_cast<u8 *>(dev) + sizeof(struct net_device) : nullptr;
    {
        std::lock_guard<std::mutex> g(list_lock);
        allocated.insert(dev);
    }
    if (setup)
        setup(dev);
    return dev;
}

int k_register_netdevice(struct net_device *dev)
{
    require_rtnl("register_netdevice");
    if (kfail_hit("register_netdevice"))
        return -KE_NOMEM;
    int r;
    {
        std::lock_guard<std::mutex> g(list_lock);
        r = assign_name(dev);
    }
    if (r)
        return r;
    if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
        r = dev->netdev_ops->ndo_init(dev);
        if (r)
            return r;
    }
    static int next_ifindex = 1;
    std::lock_guard<std::mutex> g(list_lock);
    dev->ifindex = next_ifindex++;
    dev->reg_state = reg_registered;
    devices.push_back(dev);
    usage.emplace(dev, device_usage{next_serial++, 0, false});
    trace_add(std::string("register_netdevice ") + dev->name);
    return 0;
}

void k_unregister_netdevice_queue(struct net_device *dev, void *)
{
    require_rtnl("unregister_netdevice_queue");
    unregister_one(dev);
}

void free_netdev_impl(struct net_device *dev)
{
    if (!dev)
        return;
    {
        std::lock_guard<std::mutex> g(list_lock);
        if (std::find(devices.begin(), devices.end(), dev) != devices.end()) {
            log_add(0, "", "BUG: free_netdev of a registered device\n");
            return;
        }
        if (!allocated.erase(dev)) {
            log_add(0, "", "BUG: free_netdev of a device that is not allocated\n");
            return;
        }
    }
    free_counted(dev);
}

void k_ether_setup(struct net_device *dev)
{
    dev->type = arphrd_ether;
    dev->hard_header_len = eth_hlen;
    dev->mtu = eth_data_len;
    dev->min_mtu = eth_min_mtu;
    dev->max_mtu = eth_data_len;
    dev->addr_len = eth_alen;
    dev->tx_queue_len = default_tx_queue_len;
    dev->flags = iff_broadcast | iff_multicast;
    dev->priv_flags |= 0;
    std::memset(dev->broadcast, 0xff, eth_alen);
}

void k_dev_addr_mod(struct net_device *dev, unsigned int offset, const void *addr, kl_size_t len)
{
    if (offset > max_addr_len || len > max_addr_len - offset) {
        log_add(0, "", "BUG: dev_addr_mod beyond the address\n");
        return;
    }
    std::memcpy(dev->dev_addr + offset, addr, len);
}

void k_skb_tstamp_tx(struct sk_buff *skb, struct skb_shared_hwtstamps *)
{
    std::lock_guard<std::mutex> g(list_lock);
    ++packet_counts.tstamped;
    (void)skb;
}

void skb_free(struct sk_buff *skb)
{
    free_counted(skb->head);
    free_counted(skb);
}

void k_consume_skb(struct sk_buff *skb)
{
    if (!skb)
        return;
    {
        std::lock_guard<std::mutex> g(list_lock);
        ++packet_counts.consumed;
    }
    skb_free(skb);
}

void k_kfree_skb_reason(struct sk_buff *skb, unsigned int)
{
    if (!skb)
        return;
    {
        std::lock_guard<std::mutex> g(list_lock);
        ++packet_counts.dropped;
    }
    skb_free(skb);
}

// Each processor's record changes while it is read, by that processor's
// transmit path; the counters are read whole, not summed exactly.
void k_dev_lstats_read(struct net_device *dev, u64 *packets, u64 *bytes)
{
    *packets = 0;
    *bytes = 0;
    if (!dev->lstats)
        return;
    for (int cpu = 0; cpu < nr_cpus; ++cpu) {
        auto *c = static_cast<struct pcpu_lstats *>(svc::percpu_ptr(dev->lstats, cpu));
        *packets += std::atomic_ref<u64>(c->packets).load(std::memory_order_relaxed);
        *bytes += std::atomic_ref<u64>(c->bytes).load(std::memory_order_relaxed);
    }
}

// The link state is switched and read by any thread without a lock, so its
// bits change atomically.
std::atomic_ref<unsigned long> link_state(const struct net_device *dev)
{
    return std::atomic_ref<unsigned long>(const_cast<struct net_device *>(dev)->state);
}
void k_netif_carrier_on(struct net_device *dev) { link_state(dev).fetch_and(~link_state_nocarrier); }
void k_netif_carrier_off(struct net_device *dev) { link_state(dev).fetch_or(link_state_nocarrier); }

int k_eth_mac_addr(struct net_device *dev, void *p)
{
    auto *sa = static_cast<struct sockaddr_record *>(p);
    if ((dev->flags & iff_up) && !(dev->priv_flags & iff_live_addr_change))
        return -KE_BUSY;
    if (!valid_ether_addr(sa->sa_data))
        return -KE_ADDRNOTAVAIL;
    std::memcpy(dev->dev_addr, sa->sa_data, eth_alen);
    dev->addr_assign_type = net_addr_set;
    return 0;
}

int k_eth_validate_addr(struct net_device *dev)
{
    return valid_ether_addr(dev->dev_addr) ? 0 : -KE_ADDRNOTAVAIL;
}

int k_ethtool_op_get_ts_info(struct net_device *, struct ethtool_ts_info *info)
{
    info->so_timestamping = sof_timestamping_tx_software | sof_timestamping_rx_software |
                            sof_timestamping_software;
    info->phc_index = -1;
    return 0;
}

}  // namespace

std::span<const kernel_symbol> net_symbols()
{
    static const kernel_symbol table[] = {
        KL_SYMBOL_FN(rtnl_lock, k_rtnl_lock),
        KL_SYMBOL_FN(rtnl_unlock, k_rtnl_unlock),
        KL_SYMBOL_FN(__rtnl_link_register, k___rtnl_link_register),
        KL_SYMBOL_FN(__rtnl_link_unregister, k___rtnl_link_unregister),
        KL_SYMBOL_FN(rtnl_link_register, k_rtnl_link_register),
        KL_SYMBOL_FN(rtnl_link_unregister, k_rtnl_link_unregister),
        KL_SYMBOL_FN(alloc_netdev_mqs, k_alloc_netdev_mqs),
        KL_SYMBOL_FN(register_netdevice, k_register_netdevice),
        KL_SYMBOL_FN(unregister_netdevice_queue, k_unregister_netdevice_queue),
        KL_SYMBOL_FN(free_netdev, free_netdev_impl),
        KL_SYMBOL_FN(ether_setup, k_ether_setup),
        KL_SYMBOL_FN(dev_addr_mod, k_dev_addr_mod),
        KL_SYMBOL_FN(skb_tstamp_tx, k_skb_tstamp_tx),
        KL_SYMBOL_FN(consume_skb, k_consume_skb),
        KL_SYMBOL_FN(kfree_skb_reason, k_kfree_skb_reason),
        KL_SYMBOL_FN(dev_lstats_read, k_dev_lstats_read),
        KL_SYMBOL_FN(netif_carrier_on, k_netif_carrier_on),
        KL_SYMBOL_FN(netif_carrier_off, k_netif_carrier_off),
        KL_SYMBOL_FN(eth_mac_addr, k_eth_mac_addr),
        KL_SYMBOL_FN(eth_validate_addr, k_eth_validate_addr),
        KL_SYMBOL_FN(ethtool_op_get_ts_info, k_ethtool_op_get_ts_info),
    };
    return table;
}

// ---- test-facing -------------------------------------------------------------------------
netdev_handle netdev_find(const std::string &name)
{
    std::lock_guard<std::mutex> g(list_lock);
    for (auto *d : devices)
        if (name == d->name)
            return handle_of(d);
    return {};
}

std::vector<std::string> netdev_names()
{
    std::lock_guard<std::mutex> g(list_lock);
    std::vector<std::string> out;
    for (auto *d : devices)
        out.push_back(d->name);
    return out;
}

std::vector<std::string> link_kinds()
{
    std::lock_guard<std::mutex> g(list_lock);
    std::vector<std::string> out;
    for (auto *k : kinds)
        out.push_back(k->kind);
    return out;
}

bool link_kind_registered(const std::string &kind)
{
    auto k = link_kinds();
    return std::find(k.begin(), k.end(), kind) != k.end();
}

long netdevs_allocated()
{
    std::lock_guard<std::mutex> g(list_lock);
    return long(allocated.size());
}

namespace {
struct rtnl_link_ops *find_kind(const std::string &kind)
{
    std::lock_guard<std::mutex> g(list_lock);
    for (auto *k : kinds)
        if (kind == k->kind)
            return k;
    return nullptr;
}
}  // namespace

int rtnl_newlink(const link_request &req, netdev_handle *out)
{
    if (out)
        *out = {};
    // The address attribute as it arrives from user space: header, payload.
    std::vector<u8> attr(nla_hdrlen + req.address.size());
    if (!req.address.empty())
        std::memcpy(attr.data() + nla_hdrlen, req.address.data(), req.address.size());
    auto *nla = reinterpret_cast<struct nlattr *>(attr.data());
    nla->nla_type = ifla_address;
    nla->nla_len = u16(req.address_attr_len >= 0 ? req.address_attr_len : int(attr.size()));
    if (req.has_address && nla->nla_len > attr.size())
        return -KE_INVAL;  // the netlink parser refuses an attribute longer than its message
    struct nlattr *tb[ifla_max + 1] = {};
    if (req.has_address)
        tb[ifla_address] = nla;

    k_rtnl_lock();
    struct rtnl_link_ops *ops = find_kind(req.kind);
    if (!ops) {
        // The module is loaded without the lock held: its init takes it.
        k_rtnl_unlock();
        request_module("rtnl-link-" + req.kind);
        k_rtnl_lock();
        ops = find_kind(req.kind);
    }
    if (!ops) {
        k_rtnl_unlock();
        return -ke_opnotsupp;
    }
    struct netlink_ext_ack ack = {};
    if (ops->validate) {
        int r = ops->validate(tb, nullptr, &ack);
        if (r) {
            k_rtnl_unlock();
            return r;
        }
    }
    std::string name = req.ifname.empty() ? req.kind + "%d" : req.ifname;
    struct net_device *dev = k_alloc_netdev_mqs(int(ops->priv_size), name.c_str(),
                                                req.ifname.empty() ? net_name_enum : net_name_user,
                                                ops->setup, 1, 1);
    if (!dev) {
        k_rtnl_unlock();
        return -KE_NOMEM;
    }
    if (tb[ifla_address]) {
        k_dev_addr_mod(dev, 0, nla_data(tb[ifla_address]), dev->addr_len);
        dev->addr_assign_type = net_addr_set;
    }
    dev->rtnl_link_ops = ops;
    int r = ops->newlink ? ops->newlink(dev, tb, nullptr, &ack) : k_register_netdevice(dev);
    if (r) {
        free_netdev_impl(dev);
    } else if (out) {
        std::lock_guard<std::mutex> g(list_lock);
        *out = handle_of(dev);
    }
    k_rtnl_unlock();
    return r;
}

int rtnl_dellink(const std::string &name)
{
    k_rtnl_lock();
    struct net_device *dev = netdev_find(name).get();
    if (!dev) {
        k_rtnl_unlock();
        return -KE_NOENT;
    }
    if (dev->rtnl_link_ops && dev->rtnl_link_ops->dellink)
        dev->rtnl_link_ops->dellink(dev);
    else
        unregister_one(dev);
    k_rtnl_unlock();
    return 0;
}

struct sk_buff *skb_alloc(u32 len, u8 tx_flags)
{
    auto *skb = static_cast<struct sk_buff *>(alloc_counted(sizeof(struct sk_buff)));
    u32 end = (len + 63u) & ~63u;
    skb->head = static_cast<u8 *>(alloc_counted(end + sizeof(struct skb_shared_info)));
    skb->data = skb->head;
    skb->len = len;
    skb->end = end;
    skb_shinfo(skb)->tx_flags = tx_flags;
    return skb;
}

skb_counts skb_stats()
{
    std::lock_guard<std::mutex> g(list_lock);
    return packet_counts;
}

void skb_stats_clear()
{
    std::lock_guard<std::mutex> g(list_lock);
    packet_counts = {};
}

int dev_xmit(const netdev_handle &dev, struct sk_buff *skb)
{
    // The driver counts the packet in this processor's record without a
    // lock.  The processor comes first: a transmit never waits for one while
    // holding a device that unregistering waits for.
    svc::processor_hold on_processor;
    device_use use(dev);
    if (!use.held()) {
        // A packet for a device that is not there is dropped, as a stack
        // drops one for a device that went down.
        k_kfree_skb_reason(skb, 0);
        return -KE_NODEV;
    }
    skb->dev = dev.get();
    return dev->netdev_ops->ndo_start_xmit(skb, dev.get());
}

rtnl_link_stats64 dev_get_stats(const netdev_handle &dev, int *err)
{
    rtnl_link_stats64 s = {};
    device_use use(dev);
    if (err)
        *err = use.held() ? 0 : -KE_NODEV;
    if (use.held() && dev->netdev_ops->ndo_get_stats64)
        dev->netdev_ops->ndo_get_stats64(dev.get(), &s);
    return s;
}

bool netif_carrier_ok(const netdev_handle &dev)
{
    device_use use(dev);
    return use.held() && !(link_state(dev.get()).load() & link_state_nocarrier);
}

namespace {
// Holds the routing-netlink lock and then the device for one configuration
// operation.  The lock comes first: unregistering holds it while it waits
// for the device's holders, so a holder must not wait for it.
class device_config {
public:
    explicit device_config(const netdev_handle &dev) : use_(dev) {}
    bool held() const { return use_.held(); }

private:
    struct rtnl_hold {
        rtnl_hold() { k_rtnl_lock(); }
        ~rtnl_hold() { k_rtnl_unlock(); }
    } rtnl_;
    device_use use_;
};
}  // namespace

int dev_change_carrier(const netdev_handle &dev, bool on)
{
    device_config config(dev);
    if (!config.held())
        return -KE_NODEV;
    if (!dev->netdev_ops->ndo_change_carrier)
        return -ke_opnotsupp;
    return dev->netdev_ops->ndo_change_carrier(dev.get(), on);
}

int dev_set_mac_address(const netdev_handle &dev, const u8 addr[6])
{
    device_config config(dev);
    if (!config.held())
        return -KE_NODEV;
    struct sockaddr_record sa = {};
    sa.sa_family = arphrd_ether;
    std::memcpy(sa.sa_data, addr, 6);
    if (!dev->netdev_ops->ndo_set_mac_address)
        return -ke_opnotsupp;
    return dev->netdev_ops->ndo_set_mac_address(dev.get(), &sa);
}

int dev_get_mac_address(const netdev_handle &dev, u8 addr[6])
{
    device_config config(dev);
    if (!config.held())
        return -KE_NODEV;
    std::memcpy(addr, dev->dev_addr, 6);
    return 0;
}

int dev_get_ts_info(const netdev_handle &dev, struct ethtool_ts_info *info)
{
    device_config config(dev);
    if (!config.held())
        return -KE_NODEV;
    if (!dev->ethtool_ops || !dev->ethtool_ops->get_ts_info)
        return -ke_opnotsupp;
    return dev->ethtool_ops->get_ts_info(dev.get(), info);
}

}  // namespace kl
