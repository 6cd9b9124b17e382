// Internals shared by the layer's service files (not for modules or tests).
#ifndef PLATFORM_KERNEL_KINTERNAL_H
#define PLATFORM_KERNEL_KINTERNAL_H

#include <cstdarg>
#include <string>

#include "platform/kernel/ktypes.h"

extern "C" {
struct device;
}

namespace kl::svc {

void down_write(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
void mutex_lock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);

// Address of processor `cpu`'s copy of a per-processor area.
void *percpu_ptr(void *pcpu, int cpu);

// Runs the calling thread as one simulated processor until the hold ends,
// and no other thread as that processor meanwhile: the one the thread named
// with set_current_cpu (waiting while another thread runs as it), else any
// free one.  Per-processor records that a module updates without locks (a
// transmit's counters) rely on it.  Holds nest.  Whoever takes a hold must
// hold nothing that a processor's holder may wait for.
class processor_hold {
public:
    processor_hold();
    ~processor_hold();
    processor_hold(const processor_hold &) = delete;
    processor_hold &operator=(const processor_hold &) = delete;
};

// printf-style formatting into a std::string.
std::string vformat(const char *fmt, va_list ap);

// Level of a message with the "\x01" + digit marker, and the text after it.
int split_level(const char *&text);

extern struct rw_semaphore pernet_ops_rwsem;

}  // namespace kl::svc

#endif
