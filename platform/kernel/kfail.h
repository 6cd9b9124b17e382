// Named failure points: tests make any service fail on its n-th call.
//
// Every service that can fail checks the point named after itself
// ("__kmalloc", "register_netdevice", "crypto_register_scomp", ...) and the
// loader checks its own ("module_map", "module_init").  A point armed with
// kfail_set(name, nth, times) lets nth - 1 calls pass, then fails `times`
// calls in a row (times < 0: every call from then on).
#ifndef PLATFORM_KERNEL_KFAIL_H
#define PLATFORM_KERNEL_KFAIL_H

namespace kl {

void kfail_set(const char *point, int nth, int times = 1);
void kfail_clear();
// Called by the services: true when this call is to fail.
bool kfail_hit(const char *point);
// Number of calls that reached the point since it was armed or cleared.
int kfail_calls(const char *point);

}  // namespace kl

#endif
