// C2 port core, inside the module: the C2 frames, the flash handlers and the
// constants the three source files share.  Not for bus drivers.
#ifndef MODULES_C2PORT_C2PORT_INTERNAL_H
#define MODULES_C2PORT_C2PORT_INTERNAL_H

#include "modules/c2port/c2port.h"
#include "platform/kernel/module_abi.h"

// The host's calibrated busy wait takes microseconds scaled by 2^32 / 10^6,
// rounded up.
constexpr unsigned long c2port_udelay_scale = 0x10C7;

inline void c2port_udelay(unsigned long usecs)
{
    __const_udelay(usecs * c2port_udelay_scale);
}

// Local interrupt masking through the host's interrupt-flag operations.
inline void c2port_irq_disable()
{
    pv_ops.irq.irq_disable();
}

inline void c2port_irq_enable()
{
    pv_ops.irq.irq_enable();
}

// C2 registers reached with Address Write.
constexpr unsigned char c2_reg_deviceid = 0x00;
constexpr unsigned char c2_reg_revid = 0x01;
constexpr unsigned char c2_reg_fpctl = 0x02;
constexpr unsigned char c2_reg_fpdat = 0xB4;

// Length of the C2CK low pulse that resets the target, in microseconds.
constexpr unsigned long c2_reset_pulse_us = 25;

// The flash address sent to the target is 16 bits wide.
constexpr long c2port_flash_size_limit = 65536;

extern "C" {

// C2 frames.  The caller holds port->mutex for the whole transaction.
void c2port_strobe_ck(struct c2port_instance *port);
void c2port_write_ar(struct c2port_instance *port, unsigned char address);
int c2port_read_ar(struct c2port_instance *port, unsigned char *status);
int c2port_write_dr(struct c2port_instance *port, unsigned char data);
int c2port_read_dr(struct c2port_instance *port, unsigned char *data);

// Flash attribute handlers.
kl_ssize_t c2port_show_flash_access(struct device *dev, struct device_attribute *attr,
                                    char *buf);
kl_ssize_t c2port_store_flash_access(struct device *dev, struct device_attribute *attr,
                                     const char *buf, kl_size_t count);
kl_ssize_t c2port_store_flash_erase(struct device *dev, struct device_attribute *attr,
                                    const char *buf, kl_size_t count);
kl_ssize_t c2port_read_flash_data(struct device *dev, struct bin_attribute *attr,
                                  char *buf, s64 offset, kl_size_t count);
kl_ssize_t c2port_write_flash_data(struct device *dev, struct bin_attribute *attr,
                                   char *buf, s64 offset, kl_size_t count);

}  // extern "C"

// Flash size in bytes.  Both factors are 16 bits, so the product is taken
// in a wider type; registration refuses ports whose size is 0 or beyond the
// 16-bit flash address, so afterwards it always fits an int.
inline kl_ssize_t c2port_flash_size(const struct c2port_bus_ops *ops)
{
    return static_cast<long>(ops->flash_blocks_num) *
           static_cast<long>(ops->flash_block_size);
}

#endif
