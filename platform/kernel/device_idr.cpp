// The ID allocator: lowest free ID first.  An allocator owns memory only
// while it holds IDs, so a zero-filled `struct idr` needs no set-up and an
// emptied one no tear-down.  Callers serialise the calls on one allocator.

#include <atomic>
#include <climits>
#include <map>

#include "platform/kernel/device.h"
#include "platform/kernel/device_layer.h"
#include "platform/kernel/klayer.h"

namespace {

constexpr int err_nomem = -12;
constexpr int err_nospc = -28;
constexpr int err_inval = -22;

struct idr_state {
    std::map<long, void *> ids;
};

std::atomic<std::size_t> idrs_in_use{0};
thread_local int preload_depth = 0;

idr_state *state_of(const idr *idr)
{
    return static_cast<idr_state *>(idr->layer);
}

}  // namespace

extern "C" void idr_preload(unsigned int gfp)
{
    preload_depth++;
}

extern "C" void idr_preload_end(void)
{
    if (preload_depth == 0) {
        kdevice_layer::report_fault("idr_preload_end without idr_preload");
        return;
    }
    preload_depth--;
}

extern "C" int idr_alloc(idr *idr, void *ptr, int start, int end, unsigned int gfp)
{
    if (!idr || start < 0)
        return err_inval;
    const long limit = end > 0 ? end : static_cast<long>(INT_MAX) + 1;
    if (start >= limit)
        return err_nospc;
    // Under a lock with interrupts masked the allocator may not sleep: the
    // caller preloads outside the lock and allocates without sleeping inside.
    if (kl::irqs_disabled() && gfp == gfp_kernel)
        kdevice_layer::report_fault("idr_alloc with a sleeping allocation while interrupts are masked");
    if (kdevice_layer::should_fail("idr_alloc"))
        return err_nomem;

    idr_state *state = state_of(idr);
    long id = start;
    if (state) {
        for (auto it = state->ids.lower_bound(start);
             it != state->ids.end() && it->first == id; ++it)
            id++;
    }
    if (id >= limit)
        return err_nospc;
    if (!state) {
        state = new idr_state;
        idr->layer = state;
        idrs_in_use++;
    }
    state->ids.emplace(id, ptr);
    return static_cast<int>(id);
}

extern "C" void *idr_remove(idr *idr, unsigned long id)
{
    idr_state *state = idr ? state_of(idr) : nullptr;
    if (!state)
        return nullptr;
    auto it = state->ids.find(static_cast<long>(id));
    if (it == state->ids.end())
        return nullptr;
    void *ptr = it->second;
    state->ids.erase(it);
    if (state->ids.empty()) {
        delete state;
        idr->layer = nullptr;
        idrs_in_use--;
    }
    return ptr;
}

extern "C" void *idr_find(const idr *idr, unsigned long id)
{
    idr_state *state = idr ? state_of(idr) : nullptr;
    if (!state)
        return nullptr;
    auto it = state->ids.find(static_cast<long>(id));
    return it == state->ids.end() ? nullptr : it->second;
}

namespace kdevice {

std::size_t live_idrs()
{
    return idrs_in_use.load();
}

}  // namespace kdevice
