// What tests see of the layer's common services: the log, live allocations,
// the virtual clock, the simulated processors and the interrupt flag, and the
// order of lock and registration events.
#ifndef PLATFORM_KERNEL_KLAYER_H
#define PLATFORM_KERNEL_KLAYER_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/ktypes.h"

namespace kl {

// ---- log ------------------------------------------------------------------
struct log_entry {
    int level;          // 0..7; messages without a level marker get 4
    std::string device; // device name for device messages, else empty
    std::string text;   // message text without the level marker
};
std::vector<log_entry> log_entries();
void log_clear();
// True when some message's text contains `needle`.
bool log_contains(const std::string &needle);
// Appends a message (used by the services and the loader).
void log_add(int level, const std::string &device, const std::string &text);
// The device-name hook the device services install; device messages carry it.
using device_name_fn = const char *(*)(const struct device *dev);
void set_device_name_hook(device_name_fn fn);

// ---- allocation -------------------------------------------------------------
// Blocks from __kmalloc, kmalloc_large and the layer's own allocations that
// modules own (net devices, packets) that are not yet freed.
long live_blocks();
// Live per-processor areas.
long live_percpu();
// Layer-internal allocation with the same count (net devices, transforms).
void *alloc_counted(std::size_t size);
void free_counted(const void *p);

// ---- virtual clock ---------------------------------------------------------------
std::uint64_t clock_ns();
void clock_advance_ns(std::uint64_t ns);
// Observer called on every delay (lets a simulated device follow the clock).
using delay_hook_fn = void (*)(std::uint64_t now_ns, std::uint64_t delta_ns);
void set_delay_hook(delay_hook_fn fn);

// ---- simulated processors ----------------------------------------------------------
constexpr int nr_cpus = 4;
// The processor the calling thread asks to run as from now on (per thread).
// The layer runs a module's per-processor work (a transmit) with the thread
// holding its processor, which no other thread runs as meanwhile: a thread
// waits while another runs as the processor it named, and one that named
// none takes any free processor.
void set_current_cpu(int cpu);
// The processor the calling thread runs as; outside such work, the one it
// last ran as or named (0 at first).
int current_cpu();
// The calling thread's simulated interrupt flag.
bool irqs_disabled();
// Number of reschedule points passed.
long cond_resched_count();

// ---- locks -------------------------------------------------------------------------------
// Threads waiting right now in mutex_lock for a mutex another task holds:
// lets a test see that a thread it started is held up on a lock.
int mutex_waiters();

// ---- event trace -----------------------------------------------------------------------
// Lock and registration events in order, e.g. "down_write pernet_ops_rwsem",
// "rtnl_lock", "crypto_register_alg 842-generic".
std::vector<std::string> trace();
void trace_clear();
void trace_add(const std::string &event);

// ---- random bytes ----------------------------------------------------------------------
// Makes get_random_bytes deterministic from `seed` on.
void random_seed(std::uint64_t seed);
// The next bytes get_random_bytes hands out are `bytes` (then the generator).
void random_queue(const std::vector<std::uint8_t> &bytes);

}  // namespace kl

#endif
