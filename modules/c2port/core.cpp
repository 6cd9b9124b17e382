// C2 port core: the port registry, the registration interface exported to
// bus drivers, the per-port attribute files and the module's load and unload.

#include "modules/c2port/c2port_internal.h"

#define C2PORT_DESCRIPTION "Silicon Labs C2 port support v. 0.51.0"

// Handlers and records keep C names, as the rest of the kernel knows them.
extern "C" {

static struct device_class *c2port_class;

// Port numbers, lowest free first.  Every call on the allocator is made under
// c2port_idr_lock with interrupts masked; its memory is preloaded outside the
// lock so that the allocation under it never sleeps.
static struct idr c2port_idr;
static spinlock_t c2port_idr_lock = {0, 0};

static struct lock_class_key c2port_mutex_key;

// The flash_data record is shared by all ports: a registration sets its size
// and device_create reads it to make that port's file.  This lock keeps
// another registration from setting it in between.  Set up at load, as
// module statics get no constructors.
static struct mutex c2port_flash_data_lock;
static struct lock_class_key c2port_flash_data_key;

static struct c2port_instance *port_of(struct device *dev)
{
    return static_cast<struct c2port_instance *>(dev_get_drvdata(dev));
}

static kl_ssize_t c2port_show_name(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%s\n", port_of(dev)->name);
}

static kl_ssize_t c2port_show_flash_blocks_num(struct device *dev, struct device_attribute *attr,
                                               char *buf)
{
    return sprintf(buf, "%d\n", port_of(dev)->line_ops->flash_blocks_num);
}

static kl_ssize_t c2port_show_flash_block_size(struct device *dev, struct device_attribute *attr,
                                               char *buf)
{
    return sprintf(buf, "%d\n", port_of(dev)->line_ops->flash_block_size);
}

static kl_ssize_t c2port_show_flash_size(struct device *dev, struct device_attribute *attr,
                                         char *buf)
{
    return sprintf(buf, "%d\n",
                   static_cast<int>(c2port_flash_size(port_of(dev)->line_ops)));
}

static kl_ssize_t access_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", port_of(dev)->access);
}

static kl_ssize_t access_store(struct device *dev, struct device_attribute *attr,
                               const char *buf, kl_size_t count)
{
    struct c2port_instance *port = port_of(dev);
    struct c2port_bus_ops *ops = port->line_ops;
    int value;

    if (sscanf(buf, "%d", &value) != 1)
        return -KE_INVAL;

    mutex_lock(&port->mutex);
    port->access = value != 0;
    if (port->access) {
        // C2CK idles high; C2D starts released, as every frame expects.
        ops->drive_c2ck(port, 1);
        ops->switch_access(port, 1);
        ops->set_c2d_direction(port, 1);
    } else {
        ops->switch_access(port, 0);
    }
    mutex_unlock(&port->mutex);
    return static_cast<kl_ssize_t>(count);
}

static kl_ssize_t c2port_store_reset(struct device *dev, struct device_attribute *attr,
                                     const char *buf, kl_size_t count)
{
    struct c2port_instance *port = port_of(dev);
    struct c2port_bus_ops *ops = port->line_ops;

    if (!port->access)
        return -KE_BUSY;

    mutex_lock(&port->mutex);
    // A long C2CK low phase is the C2 reset; no interrupt may stretch or
    // split it.
    c2port_irq_disable();
    ops->drive_c2ck(port, 0);
    c2port_udelay(c2_reset_pulse_us);
    ops->drive_c2ck(port, 1);
    c2port_irq_enable();
    c2port_udelay(1);
    port->flash_access = 0;
    mutex_unlock(&port->mutex);
    return static_cast<kl_ssize_t>(count);
}

static kl_ssize_t show_register(struct device *dev, unsigned char reg, char *buf)
{
    struct c2port_instance *port = port_of(dev);
    unsigned char value;

    if (!port->access)
        return -KE_BUSY;

    mutex_lock(&port->mutex);
    c2port_write_ar(port, reg);
    int ret = c2port_read_dr(port, &value);
    if (ret < 0) {
        mutex_unlock(&port->mutex);
        _dev_err(dev, "cannot read from %s\n", port->name);
        return ret;
    }
    long len = sprintf(buf, "%d\n", value);
    mutex_unlock(&port->mutex);
    return len;
}

static kl_ssize_t c2port_show_dev_id(struct device *dev, struct device_attribute *attr, char *buf)
{
    return show_register(dev, c2_reg_deviceid, buf);
}

static kl_ssize_t c2port_show_rev_id(struct device *dev, struct device_attribute *attr, char *buf)
{
    return show_register(dev, c2_reg_revid, buf);
}

static struct device_attribute dev_attr_name = {
    {"name", 0444}, c2port_show_name, nullptr};
static struct device_attribute dev_attr_flash_blocks_num = {
    {"flash_blocks_num", 0444}, c2port_show_flash_blocks_num, nullptr};
static struct device_attribute dev_attr_flash_block_size = {
    {"flash_block_size", 0444}, c2port_show_flash_block_size, nullptr};
static struct device_attribute dev_attr_flash_size = {
    {"flash_size", 0444}, c2port_show_flash_size, nullptr};
static struct device_attribute dev_attr_access = {
    {"access", 0644}, access_show, access_store};
static struct device_attribute dev_attr_reset = {
    {"reset", 0200}, nullptr, c2port_store_reset};
static struct device_attribute dev_attr_dev_id = {
    {"dev_id", 0444}, c2port_show_dev_id, nullptr};
static struct device_attribute dev_attr_rev_id = {
    {"rev_id", 0444}, c2port_show_rev_id, nullptr};
static struct device_attribute dev_attr_flash_access = {
    {"flash_access", 0644}, c2port_show_flash_access, c2port_store_flash_access};
static struct device_attribute dev_attr_flash_erase = {
    {"flash_erase", 0200}, nullptr, c2port_store_flash_erase};

static struct attribute *c2port_attrs[] = {
    &dev_attr_name.attr,
    &dev_attr_flash_blocks_num.attr,
    &dev_attr_flash_block_size.attr,
    &dev_attr_flash_size.attr,
    &dev_attr_access.attr,
    &dev_attr_reset.attr,
    &dev_attr_dev_id.attr,
    &dev_attr_rev_id.attr,
    &dev_attr_flash_access.attr,
    &dev_attr_flash_erase.attr,
    nullptr,
};

// One record for all ports; its size is set at every registration and read
// when that port's files are created, both under c2port_flash_data_lock.
static struct bin_attribute bin_attr_flash_data = {
    {"flash_data", 0644}, 0, c2port_read_flash_data, c2port_write_flash_data};

static struct bin_attribute *c2port_bin_attrs[] = {
    &bin_attr_flash_data,
    nullptr,
};

static const struct attribute_group c2port_group = {
    nullptr, nullptr, c2port_attrs, c2port_bin_attrs};

static const struct attribute_group *c2port_groups[] = {
    &c2port_group,
    nullptr,
};

static bool line_ops_complete(const struct c2port_bus_ops *ops)
{
    return ops && ops->switch_access && ops->set_c2d_direction &&
           ops->drive_c2ck && ops->read_c2d && ops->drive_c2d;
}

static void release_port_number(int number)
{
    _raw_spin_lock_irq(&c2port_idr_lock);
    idr_remove(&c2port_idr, number);
    _raw_spin_unlock_irq(&c2port_idr_lock);
}

}  // extern "C"

extern "C" struct c2port_instance *c2port_device_register(const char *name,
                                                          struct c2port_bus_ops *ops)
{
    if (!name || !line_ops_complete(ops))
        return static_cast<struct c2port_instance *>(err_ptr(-KE_INVAL));
    // The flash address the target takes is 16 bits wide, and a port
    // without flash has nothing to program.
    const long size = c2port_flash_size(ops);
    if (size == 0 || size > c2port_flash_size_limit)
        return static_cast<struct c2port_instance *>(err_ptr(-KE_INVAL));

    auto *port = static_cast<struct c2port_instance *>(
        __kmalloc(sizeof(struct c2port_instance), gfp_kernel | gfp_zero));
    if (!port)
        return static_cast<struct c2port_instance *>(err_ptr(-KE_NOMEM));

    idr_preload(gfp_kernel);
    _raw_spin_lock_irq(&c2port_idr_lock);
    int id = idr_alloc(&c2port_idr, port, 0, 0, gfp_atomic);
    _raw_spin_unlock_irq(&c2port_idr_lock);
    idr_preload_end();
    if (id < 0) {
        kfree(port);
        return static_cast<struct c2port_instance *>(err_ptr(id));
    }

    port->port_number = id;

    // The attribute files exist from the moment the device is created, and
    // their handlers read all of these.
    strncpy(port->name, name, c2port_name_size - 1);
    port->line_ops = ops;
    __mutex_init(&port->mutex, "&c2dev->mutex", &c2port_mutex_key);
    port->access = 0;
    port->flash_access = 0;

    mutex_lock(&c2port_flash_data_lock);
    bin_attr_flash_data.size = static_cast<unsigned long>(size);
    struct device *dev = device_create(c2port_class, nullptr, 0, port,
                                       "c2port%d", port->port_number);
    mutex_unlock(&c2port_flash_data_lock);
    if (is_err(dev)) {
        release_port_number(port->port_number);
        kfree(port);
        return static_cast<struct c2port_instance *>(err_ptr(ptr_err(dev)));
    }
    port->class_device = dev;

    // The bus driver starts with its lines released.
    ops->switch_access(port, 0);

    _dev_info(dev, "C2 port %s added\n", name);
    _dev_info(dev, "%s flash has %d blocks x %d bytes (%d bytes total)\n", name,
              ops->flash_blocks_num, ops->flash_block_size, static_cast<int>(size));
    return port;
}
MOD_EXPORT(c2port_device_register);

extern "C" void c2port_device_unregister(struct c2port_instance *port)
{
    if (!port)
        return;

    _dev_info(port->class_device, "C2 port %s removed\n", port->name);

    // The device goes first: its removal waits for handlers still running
    // on its files, and its name stays taken until then, so its number may
    // only be handed out again afterwards.
    device_unregister(port->class_device);
    release_port_number(port->port_number);
    kfree(port);
}
MOD_EXPORT(c2port_device_unregister);

extern "C" int c2port_init(void)
{
    _printk("\x01" "6" C2PORT_DESCRIPTION "\n");
    __mutex_init(&c2port_flash_data_lock, "c2port_flash_data_lock", &c2port_flash_data_key);

    c2port_class = class_create("c2port");
    if (is_err(c2port_class)) {
        _printk("\x01" "3" "c2port: failed to allocate class\n");
        return static_cast<int>(ptr_err(c2port_class));
    }
    c2port_class->dev_groups = c2port_groups;
    return 0;
}

// Bus drivers depend on this module and unregister their ports before it
// can be unloaded; only the class is left to remove.
extern "C" void c2port_exit(void)
{
    class_destroy(c2port_class);
}

MOD_INIT(c2port_init)
MOD_EXIT(c2port_exit)

MOD_LICENSE("GPL");
MOD_DESCRIPTION(C2PORT_DESCRIPTION);
