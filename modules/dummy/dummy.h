// Dummy network device: devices of link kind "dummy" that count and discard
// every packet handed to them.
#ifndef MODULES_DUMMY_DUMMY_H
#define MODULES_DUMMY_DUMMY_H

#include "platform/kernel/module_abi.h"

constexpr u64 feature_bit(int n) { return u64(1) << n; }

// Offload features a device without hardware can claim for free: scatter-
// gather, any checksum, high DMA, fragment lists, GSO/TSO of every kind,
// VLAN and encapsulation offloads, LLTX, no-cache copy (the kernel's feature
// word, bits 0, 3, 5, 6, 12, 16, 18-20, 22-27, 30, 33, 34).
constexpr netdev_features_t dummy_features =
    feature_bit(0) | feature_bit(3) | feature_bit(5) | feature_bit(6) | feature_bit(12) |
    feature_bit(16) | feature_bit(18) | feature_bit(19) | feature_bit(20) | feature_bit(22) |
    feature_bit(23) | feature_bit(24) | feature_bit(25) | feature_bit(26) | feature_bit(27) |
    feature_bit(30) | feature_bit(33) | feature_bit(34);
static_assert(dummy_features == 0x64fdd1069ull);

// Private flags: the address may change while the device is up (bit 15),
// and the device needs no transmit queue (bit 19).
constexpr unsigned int dummy_priv_flags = (1u << 15) | (1u << 19);
static_assert(dummy_priv_flags == 0x88000);

// Group-address bit and locally-administered bit of an address's first byte.
constexpr u8 ether_group_bit = 0x01;
constexpr u8 ether_local_bit = 0x02;

// Transmit result: the packet was taken.
constexpr int netdev_tx_ok = 0;

#endif
