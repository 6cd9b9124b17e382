// Joined with the 842 compression library into the module kltest_slow, whose
// init waits a millisecond on the layer's clock: the delay hook lets a test
// act while the module is still initialising.
#include "platform/kernel/module_abi.h"

extern "C" {

static int slow_init(void)
{
    msleep(1);
    return 0;
}

static void slow_exit(void) {}

}  // extern "C"

MOD_INIT(slow_init)
MOD_EXIT(slow_exit)
