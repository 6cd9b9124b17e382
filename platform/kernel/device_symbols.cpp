// The device services' part of the layer's symbol table, and the glue to
// the common services (failure points, device-message names).

#include <mutex>
#include <span>

#include "platform/kernel/device.h"
#include "platform/kernel/device_layer.h"
#include "platform/kernel/kfail.h"
#include "platform/kernel/klayer.h"
#include "platform/kernel/symbols.h"

namespace {

// Each row pairs an exported name with the function behind it. The table has static storage, so
// the span handed out by device_symbols and pointers to its rows stay valid for the whole run.
const kl::kernel_symbol device_table[] = {
    KL_SYMBOL_FN(class_create, class_create),
    KL_SYMBOL_FN(class_destroy, class_destroy),
    KL_SYMBOL_FN(device_create, device_create),
    KL_SYMBOL_FN(device_destroy, device_destroy),
    KL_SYMBOL_FN(device_unregister, device_unregister),
    KL_SYMBOL_FN(dev_get_drvdata, dev_get_drvdata),
    KL_SYMBOL_FN(dev_name, dev_name),
    KL_SYMBOL_FN(idr_preload, idr_preload),
    KL_SYMBOL_FN(idr_preload_end, idr_preload_end),
    KL_SYMBOL_FN(idr_alloc, idr_alloc),
    KL_SYMBOL_FN(idr_remove, idr_remove),
    KL_SYMBOL_FN(idr_find, idr_find),
};

}  // namespace

std::span<const kl::kernel_symbol> kl::device_symbols()
{
    // symbol_lookup builds its index through this call, so the hook is in place before a lookup
    // can hand out device_create.
    kdevice_layer::install_name_hook();
    return device_table;
}

bool kdevice_layer::should_fail(const char *point)
{
    return kl::kfail_hit(point);
}

void kdevice_layer::install_name_hook()
{
    // Repeated or concurrent calls are fine: the flag lets one caller install dev_name and makes
    // the others wait until that is done.
    static std::once_flag once;
    std::call_once(once, [] { kl::set_device_name_hook(dev_name); });
}
