// C2 port core: the records shared between the core module and the bus
// drivers that own a port's two lines, and the registration interface the
// core exports to them.
//
// A bus driver fills a c2port_bus_ops record (flash geometry and five line
// operations), keeps it alive for as long as the port exists, and calls
// c2port_device_register.  Every line operation receives the port's
// c2port_instance as its first argument; the record's line_ops field leads
// back to the bus driver's own c2port_bus_ops.
#ifndef MODULES_C2PORT_C2PORT_H
#define MODULES_C2PORT_C2PORT_H

// Only the layer's records: bus drivers and hosted test harnesses include
// this without the module build's service declarations.
#include "platform/kernel/device_abi.h"
#include "platform/kernel/ktypes.h"

extern "C" {

struct c2port_instance;

struct c2port_bus_ops {
    unsigned short flash_block_size;  // bytes per flash block
    unsigned short flash_blocks_num;  // number of flash blocks

    // 1: the bus driver hands its lines to the C2 core; 0: takes them back.
    void (*switch_access)(struct c2port_instance *port, int on);
    // 0: the host drives C2D; 1: C2D is released as an input.
    void (*set_c2d_direction)(struct c2port_instance *port, int direction);
    // Level of C2D, non-zero for high.
    int (*read_c2d)(struct c2port_instance *port);
    void (*drive_c2d)(struct c2port_instance *port, int level);
    void (*drive_c2ck)(struct c2port_instance *port, int level);
};

static_assert(__builtin_offsetof(c2port_bus_ops, flash_block_size) == 0);
static_assert(__builtin_offsetof(c2port_bus_ops, flash_blocks_num) == 2);
static_assert(__builtin_offsetof(c2port_bus_ops, switch_access) == 8);
static_assert(__builtin_offsetof(c2port_bus_ops, drive_c2ck) == 40);
static_assert(sizeof(c2port_bus_ops) == 48);

constexpr int c2port_name_size = 32;

struct c2port_instance {
    // Both flags change only under `mutex`; the handlers that merely report
    // them, and the busy checks made before a transaction, read them unlocked.
    unsigned int access : 1;        // lines switched to the C2 core
    unsigned int flash_access : 1;  // flash programming was requested
    int port_number;                // from the port ID allocator; "c2port<n>"
    char name[c2port_name_size];    // bus driver's name, always NUL-terminated
    struct c2port_bus_ops *line_ops;
    struct mutex mutex;             // serialises every C2 transaction
    struct device *class_device;    // driver data points back here
};

// The fields keep the record's order.
static_assert(__builtin_offsetof(c2port_instance, port_number) == 4);
static_assert(__builtin_offsetof(c2port_instance, name) == 8);
static_assert(__builtin_offsetof(c2port_instance, line_ops) == 40);
static_assert(__builtin_offsetof(c2port_instance, mutex) == 48);
static_assert(__builtin_offsetof(c2port_instance, class_device) == 80);
static_assert(sizeof(c2port_instance) == 88);

// Exported to bus-driver modules.
#define KSYM_FN(ret, name, params) ret name params;
#include "modules/c2port/c2port_exports.def"
#undef KSYM_FN

}  // extern "C"

#endif
