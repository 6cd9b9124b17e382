// An init that waits a millisecond on the layer's clock, then returns its
// parameter init_result: the delay hook lets a test act while the module is
// still initialising.  Joined with the 842 compression library into the
// module kltest_slow, and alone into kltest_slow_842_user, which depends on
// 842 and so comes last in a load by name that brings 842 in.
#include "platform/kernel/module_abi.h"

extern "C" {

static int init_result = 0;
MOD_PARAM_INT(init_result, 0, "What init returns after its wait");

static int slow_init(void)
{
    msleep(1);
    return init_result;
}

static void slow_exit(void) {}

}  // extern "C"

MOD_INIT(slow_init)
MOD_EXIT(slow_exit)
