// A module for the loader's own tests, built in other code models than the
// real modules: with PLT calls (the loader's trampolines) and with the large
// model (64-bit absolute references only).  It touches a service through a
// call, through an address kept in data, and a data object.
#include "platform/kernel/module_abi.h"

MOD_LICENSE("GPL");
MOD_DESCRIPTION("loader probe");

extern "C" {

static int probe_value = 5;
MOD_PARAM_INT(probe_value, 0, "A value the probe logs");

// An outside function's address kept in initialised data.
static void *(*const probe_allocator)(kl_size_t, gfp_t) = __kmalloc;

static const char probe_message[] = "\x016probe: value %d, block freed, cpu %u\n";

static int probe_init(void)
{
    void *p = probe_allocator(48, gfp_kernel);
    if (!p)
        return -KE_NOMEM;
    kfree(p);
    down_write(&pernet_ops_rwsem);
    up_write(&pernet_ops_rwsem);
    _printk(probe_message, probe_value, debug_smp_processor_id());
    return 0;
}

static void probe_exit(void)
{
    _printk("\x016probe: gone\n");
}

}  // extern "C"

MOD_INIT(probe_init)
MOD_EXIT(probe_exit)
