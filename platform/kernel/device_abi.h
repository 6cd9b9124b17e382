// Device classes, class devices with attribute files, and the ID allocator:
// the records a module sees for them.  Included by module_abi.h; the
// services themselves are listed in device_services.def and implemented,
// hosted, in device.cpp and device_idr.cpp.
//
// Records that modules define statically (attributes, groups, the ID
// allocator) are plain constant-initialised C records; a zero-filled
// `struct idr` is an empty allocator.
#ifndef PLATFORM_KERNEL_DEVICE_ABI_H
#define PLATFORM_KERNEL_DEVICE_ABI_H

#include "platform/kernel/ktypes.h"

extern "C" {

struct device;  // opaque to modules

struct attribute {
    const char *name;
    u16 mode;  // permission bits of the file, e.g. 0644
};

// A text attribute file: show fills a page-sized, zeroed buffer and returns
// the length placed; store receives the written text NUL-terminated and
// returns the count taken or a negative error number.
struct device_attribute {
    struct attribute attr;
    kl_ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
    kl_ssize_t (*store)(struct device *dev, struct device_attribute *attr,
                        const char *buf, kl_size_t count);
};

// A raw-data attribute file, read and written at file offsets.  `size` is
// copied when a device's files are created and is what the file reports as
// its size; the handlers get the caller's offset and count unchanged.
struct bin_attribute {
    struct attribute attr;
    kl_size_t size;
    kl_ssize_t (*read)(struct device *dev, struct bin_attribute *attr, char *buf,
                       s64 offset, kl_size_t count);
    kl_ssize_t (*write)(struct device *dev, struct bin_attribute *attr, char *buf,
                        s64 offset, kl_size_t count);
};

struct attribute_group {
    const char *name;  // NULL: the files sit in the device's own directory
    u16 (*is_visible)(struct device *dev, struct attribute *attr, int n);
    struct attribute **attrs;           // NULL-terminated, of device_attribute
    struct bin_attribute **bin_attrs;   // NULL-terminated
};

struct device_class {
    const char *name;
    // Attribute groups every device of the class gets (NULL-terminated).
    // Set by the class's owner after class_create, before creating devices.
    const struct attribute_group **dev_groups;
    void *layer;  // the services layer's own bookkeeping
};

struct idr {
    void *layer;  // NULL while the allocator holds no ID
};

}  // extern "C"

#endif
