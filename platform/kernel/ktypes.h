// Records shared by the kernel-services layer and the modules that run on it.
//
// Everything here is plain data with C layout, usable from freestanding
// module code and from the hosted layer alike.  The layouts are our own: a
// module sees a record only through the members named here, and the layer
// is the only other party, so nothing outside this tree relies on them.
#ifndef PLATFORM_KERNEL_KTYPES_H
#define PLATFORM_KERNEL_KTYPES_H

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef signed char s8;
typedef short s16;
typedef int s32;
typedef long long s64;
typedef unsigned int gfp_t;
typedef unsigned long kl_size_t;
typedef long kl_ssize_t;

extern "C" {

// ---- errors -------------------------------------------------------------
enum : int {
    KE_NOENT = 2,
    KE_IO = 5,
    KE_NOEXEC = 8,
    KE_NOMEM = 12,
    KE_BUSY = 16,
    KE_EXIST = 17,
    KE_NODEV = 19,
    KE_INVAL = 22,
    KE_NOSPC = 28,
    KE_RANGE = 34,
    KE_NOSYS = 38,
    KE_ADDRNOTAVAIL = 99,
};

// An error travels in pointer form as a value within the top 4095 bytes of
// the address space.
constexpr unsigned long max_errno = 4095;
inline void *err_ptr(long error) { return reinterpret_cast<void *>(error); }
inline long ptr_err(const void *p) { return reinterpret_cast<long>(p); }
inline bool is_err(const void *p)
{
    return reinterpret_cast<unsigned long>(p) >= static_cast<unsigned long>(-static_cast<long>(max_errno));
}

// ---- allocation flags ---------------------------------------------------
// The ordinary sleeping allocation and the one that may not sleep.
constexpr gfp_t gfp_kernel = 0xcc0;
constexpr gfp_t gfp_atomic = 0xa20;
constexpr gfp_t gfp_zero = 0x100;

// ---- locks ----------------------------------------------------------------
// One per lock class; only its address matters.
struct lock_class_key {
    u8 unused;
};

// A sleeping lock.  The layer owns the meaning of the words.
struct mutex {
    int state;        // 0 free, 1 held
    int reserved;
    void *owner;      // the holder's task, for the layer's checks
    const char *name; // lock-class name given to __mutex_init
    struct lock_class_key *key;
};
static_assert(sizeof(mutex) == 32);

// A reader-writer sleeping lock.
struct rw_semaphore {
    int count;        // readers, or -1 while a writer holds it
    int reserved;
    void *owner;
};

// A spinning lock.
struct spinlock_t_record {
    int locked;
    int reserved;
};
typedef struct spinlock_t_record spinlock_t;

// The host's interrupt-flag operations, patched into the processor's
// instructions on the real machine and called through this record here.
struct pv_irq_ops {
    unsigned long (*save_fl)(void);
    void (*irq_disable)(void);
    void (*irq_enable)(void);
    void (*restore_fl)(unsigned long flags);
};
struct pv_ops_record {
    struct pv_irq_ops irq;
};

// ---- module parameters ---------------------------------------------------
struct kernel_param;
struct kernel_param_ops {
    unsigned int flags;
    int (*set)(const char *value, const struct kernel_param *kp);
    int (*get)(char *buffer, const struct kernel_param *kp);
    void (*free)(void *arg);
};
struct kernel_param {
    const char *name;
    const struct kernel_param_ops *ops;
    u16 perm;
    u16 reserved[3];
    void *arg;
};
static_assert(sizeof(kernel_param) == 32);

struct module_record;

// ---- packets ----------------------------------------------------------------
// Transmit flag in the shared information: a software time stamp is wanted.
constexpr u8 skbtx_sw_tstamp = 0x02;

struct skb_shared_hwtstamps {
    u64 hwtstamp;
};

struct skb_shared_info {
    u8 flags;
    u8 tx_flags;
    u16 reserved;
    u32 nr_frags;
};

struct sk_buff {
    struct sk_buff *next;
    struct net_device *dev;
    u32 len;
    u32 data_len;
    u8 *head;
    u8 *data;
    u32 end;          // offset of the shared information from head
    u32 reserved;
};

inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
    return reinterpret_cast<struct skb_shared_info *>(skb->head + skb->end);
}

// ---- network devices -----------------------------------------------------------
constexpr int ifnamsiz = 16;
constexpr int max_addr_len = 32;
constexpr int eth_alen = 6;

// Interface flags.
constexpr unsigned int iff_up = 0x1;
constexpr unsigned int iff_broadcast = 0x2;
constexpr unsigned int iff_noarp = 0x80;
constexpr unsigned int iff_multicast = 0x1000;

// Name assignment: the kernel enumerated the name from a pattern.
constexpr unsigned char net_name_enum = 1;
constexpr unsigned char net_name_user = 3;
// Address assignment: random.
constexpr unsigned char net_addr_perm = 0;
constexpr unsigned char net_addr_random = 1;

// Link attribute types in a link request's attribute table.
constexpr int ifla_address = 1;
constexpr int ifla_max = 64;

typedef u64 netdev_features_t;

struct rtnl_link_stats64 {
    u64 rx_packets;
    u64 tx_packets;
    u64 rx_bytes;
    u64 tx_bytes;
    u64 rx_errors;
    u64 tx_errors;
    u64 rx_dropped;
    u64 tx_dropped;
    u64 multicast;
    u64 collisions;
};

struct nlattr {
    u16 nla_len;      // header plus payload
    u16 nla_type;
};
constexpr int nla_hdrlen = 4;
inline void *nla_data(const struct nlattr *nla)
{
    return reinterpret_cast<u8 *>(const_cast<struct nlattr *>(nla)) + nla_hdrlen;
}

struct netlink_ext_ack {
    const char *msg;
    const struct nlattr *bad_attr;
};

struct sockaddr_record {
    u16 sa_family;
    u8 sa_data[14];
};

struct ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    s32 phc_index;
    u32 tx_types;
    u32 rx_filters;
};

struct net_device;

// Device operations, in the order of the kernel's record.
struct net_device_ops {
    int (*ndo_init)(struct net_device *dev);
    void (*ndo_uninit)(struct net_device *dev);
    int (*ndo_open)(struct net_device *dev);
    int (*ndo_stop)(struct net_device *dev);
    int (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
    void (*ndo_set_rx_mode)(struct net_device *dev);
    int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
    int (*ndo_validate_addr)(struct net_device *dev);
    int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
    void (*ndo_get_stats64)(struct net_device *dev, struct rtnl_link_stats64 *stats);
    int (*ndo_change_carrier)(struct net_device *dev, bool new_carrier);
};

struct ethtool_ops {
    int (*get_ts_info)(struct net_device *dev, struct ethtool_ts_info *info);
};

struct rtnl_link_ops {
    const char *kind;
    kl_size_t priv_size;
    void (*setup)(struct net_device *dev);
    int (*validate)(struct nlattr *tb[], struct nlattr *data[],
                    struct netlink_ext_ack *extack);
    int (*newlink)(struct net_device *dev, struct nlattr *tb[],
                   struct nlattr *data[], struct netlink_ext_ack *extack);
    void (*dellink)(struct net_device *dev);
    struct rtnl_link_ops *next;     // the layer's list of kinds
};

struct net_device {
    char name[ifnamsiz];
    const struct net_device_ops *netdev_ops;
    const struct ethtool_ops *ethtool_ops;
    const struct rtnl_link_ops *rtnl_link_ops;
    unsigned int flags;             // interface flags (iff_*)
    unsigned int priv_flags;
    netdev_features_t features;
    netdev_features_t hw_features;
    netdev_features_t hw_enc_features;
    unsigned int mtu;
    unsigned int min_mtu;
    unsigned int max_mtu;
    unsigned short type;
    unsigned short hard_header_len;
    unsigned int tx_queue_len;
    unsigned char addr_len;
    unsigned char addr_assign_type;
    unsigned char name_assign_type;
    bool needs_free_netdev;         // the kernel frees it after unregistration
    int ifindex;
    unsigned long state;            // link state bits
    unsigned char dev_addr[max_addr_len];
    unsigned char broadcast[max_addr_len];
    void *lstats;                   // per-processor counters (pcpu_lstats)
    struct lock_class_key *qdisc_tx_busylock;
    unsigned int num_tx_queues;
    unsigned int num_rx_queues;
    unsigned int reg_state;
    unsigned int reserved;
    struct net_device *next;        // the layer's device list
    void *priv;
};

// Per-processor transmit counters of a software device.
struct alignas(16) pcpu_lstats {
    u64 packets;
    u64 bytes;
};
static_assert(sizeof(pcpu_lstats) == 16);

// ---- crypto -------------------------------------------------------------------
constexpr u32 crypto_alg_type_compress = 0x2;
constexpr u32 crypto_alg_type_scompress = 0xb;
constexpr int crypto_max_alg_name = 128;

struct crypto_tfm;
struct crypto_scomp;

struct crypto_alg {
    u32 cra_flags;
    u32 cra_blocksize;
    u32 cra_ctxsize;
    u32 cra_alignmask;
    int cra_priority;
    int cra_refcnt;
    char cra_name[crypto_max_alg_name];
    char cra_driver_name[crypto_max_alg_name];
    struct module_record *cra_module;
    int (*cra_init)(struct crypto_tfm *tfm);
    void (*cra_exit)(struct crypto_tfm *tfm);
    int (*coa_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen,
                        u8 *dst, unsigned int *dlen);
    int (*coa_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen,
                          u8 *dst, unsigned int *dlen);
    struct crypto_alg *next;        // the layer's list
};

struct scomp_alg {
    void *(*alloc_ctx)(struct crypto_scomp *tfm);
    void (*free_ctx)(struct crypto_scomp *tfm, void *ctx);
    int (*compress)(struct crypto_scomp *tfm, const u8 *src, unsigned int slen,
                    u8 *dst, unsigned int *dlen, void *ctx);
    int (*decompress)(struct crypto_scomp *tfm, const u8 *src, unsigned int slen,
                      u8 *dst, unsigned int *dlen, void *ctx);
    struct crypto_alg base;
};

// A transform; its algorithm's context area follows the record.
struct alignas(16) crypto_tfm {
    const struct crypto_alg *alg;
    u64 reserved;
};
inline void *crypto_tfm_ctx(struct crypto_tfm *tfm)
{
    return reinterpret_cast<u8 *>(tfm) + sizeof(struct crypto_tfm);
}

struct crypto_scomp {
    struct crypto_tfm base;
};

}  // extern "C"

#endif
