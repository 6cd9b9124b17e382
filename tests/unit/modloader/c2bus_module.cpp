// A bus driver for the layer's stress test, built as the module kltest_c2bus
// that depends on the C2 port core: its init registers one port, its exit
// unregisters it.  Its lines lead nowhere and C2D floats high, so every data
// frame is ready at once and reads 0xff.
#include "modules/c2port/c2port.h"
#include "platform/kernel/module_abi.h"

MOD_LICENSE("GPL");
MOD_DESCRIPTION("C2 bus driver with idle lines");

extern "C" {

static void idle_switch_access(struct c2port_instance *, int) {}
static void idle_set_direction(struct c2port_instance *, int) {}
static int idle_read_c2d(struct c2port_instance *) { return 1; }
static void idle_drive(struct c2port_instance *, int) {}

// Kept by the core for as long as the port exists.
static constinit struct c2port_bus_ops idle_bus = {
    512, 16, idle_switch_access, idle_set_direction, idle_read_c2d, idle_drive, idle_drive,
};

static struct c2port_instance *idle_port;

static int idle_bus_init(void)
{
    struct c2port_instance *port = c2port_device_register("idle bus", &idle_bus);
    if (is_err(port))
        return static_cast<int>(ptr_err(port));
    idle_port = port;
    return 0;
}

static void idle_bus_exit(void)
{
    c2port_device_unregister(idle_port);
}

}  // extern "C"

MOD_INIT(idle_bus_init)
MOD_EXIT(idle_bus_exit)
