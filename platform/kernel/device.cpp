// Device classes, class devices and their attribute files.
//
// One lock guards the whole registry.  A file access marks its device
// active for the time its handler runs, outside the lock; removing a device
// first marks it as going (no new access starts) and then waits for the
// active count to drain, so a module may free what its handlers use as soon
// as device_unregister returns.

#include "platform/kernel/device.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/kernel/device_layer.h"

namespace {

// Keeps an in-memory registry of classes and devices for modules, and lets hosted code use the
// attribute files by path. device_create formats a name, turns the class's attribute groups into a
// file list and adds the device to its class. The kdevice read and write calls pin the device with
// file_access, let check_access vet the request, and run the module's handler on a page-sized
// buffer. Creation failures come back as error numbers encoded in pointers, while misuse is
// collected as text until take_faults empties the list.
constexpr long err_noent = -2;
constexpr long err_io = -5;
constexpr long err_nomem = -12;
constexpr long err_acces = -13;
constexpr long err_exist = -17;
constexpr long err_nodev = -19;
constexpr long err_inval = -22;

constexpr unsigned short mode_read = 0444;
constexpr unsigned short mode_write = 0222;

// Includes the terminating NUL, so the longest device name has 63 characters.
constexpr std::size_t device_name_max = 64;

// Sign extension puts a small negative number at the very top of the address space: -12 becomes
// the address 12 bytes below the wrap to zero.
template <typename T>
T *error_pointer(long err)
{
    return reinterpret_cast<T *>(static_cast<std::intptr_t>(err));
}

// True for the encoded values -4095 to -1. Null is not among them, so callers test for it
// separately.
bool is_error_pointer(const void *p)
{
    return reinterpret_cast<std::uintptr_t>(p) >= static_cast<std::uintptr_t>(-4095);
}

// Exactly one of text and bin is set, and that tells the kind of file. Name, mode and size are
// copies made at creation, but text and bin point at the module's own records, which must outlive
// the device.
struct file_entry {
    std::string name;
    unsigned short mode = 0;
    device_attribute *text = nullptr;
    bin_attribute *bin = nullptr;
    unsigned long size = 0;
};

// Owns the string that device_class::name points to. The devices stand in creation order and are
// deleted by remove_device_locked.
struct class_state {
    std::string name;
    std::vector<device *> devices;
};

}  // namespace

// The type modules see only as an opaque pointer. active and going change only under
// registry_lock, and going is never cleared once set. The file list is complete before the device
// is published and stays unchanged afterwards.
struct device {
    std::string name;
    device_class *cls = nullptr;
    unsigned int devt = 0;
    void *drvdata = nullptr;
    std::vector<file_entry> files;
    int active = 0;
    bool going = false;
};

namespace {

// Guards classes, their device lists and faults. It is not recursive, so functions ending in
// _locked expect it to be held and must not take it again.
std::mutex registry_lock;
std::condition_variable device_drained;
std::vector<device_class *> classes;
std::vector<std::string> faults;

// Separate from registry_lock, so that setting or copying the hook does not involve the registry.
std::mutex create_hook_lock;
std::function<void(std::string_view)> create_hook;

class_state *state_of(device_class *cls)
{
    return static_cast<class_state *>(cls->layer);
}

void note_fault_locked(std::string text)
{
    faults.push_back(std::move(text));
}

device_class *find_class_locked(std::string_view name)
{
    for (device_class *c : classes)
        if (state_of(c)->name == name)
            return c;
    return nullptr;
}

// Compares addresses only and does not read through cls, so it can be asked about a pointer that
// may no longer be registered.
bool class_registered_locked(const device_class *cls)
{
    return std::find(classes.begin(), classes.end(), cls) != classes.end();
}

// Also returns a device that is being removed; file_access checks going itself.
device *find_device_locked(std::string_view cls, std::string_view name)
{
    device_class *c = find_class_locked(cls);
    if (!c)
        return nullptr;
    for (device *d : state_of(c)->devices)
        if (d->name == name)
            return d;
    return nullptr;
}

// "/sys/class/<class>/<device>/<file>"
bool split_path(std::string_view path, std::string_view &cls, std::string_view &dev,
                std::string_view &file)
{
    constexpr std::string_view prefix = "/sys/class/";
    if (path.substr(0, prefix.size()) != prefix)
        return false;
    path.remove_prefix(prefix.size());
    std::size_t a = path.find('/');
    if (a == std::string_view::npos)
        return false;
    std::size_t b = path.find('/', a + 1);
    // Exactly three parts must follow the prefix. For "net/d0/size", a is 3 and b is 6, giving
    // "net", "d0" and "size"; "net/d0" and "net/d0/x/y" are refused.
    if (b == std::string_view::npos || path.find('/', b + 1) != std::string_view::npos)
        return false;
    // The results are views into the caller's path and are valid only as long as it is.
    cls = path.substr(0, a);
    dev = path.substr(a + 1, b - a - 1);
    file = path.substr(b + 1);
    return !cls.empty() && !dev.empty() && !file.empty();
}

// Holds a device active while one handler runs on one of its files.
class file_access {
public:
    // Looks up the file and raises active within one hold of the lock. A removal therefore either
    // sees the raised count and waits, or has already set going and the access is refused.
    explicit file_access(std::string_view path)
    {
        std::string_view cls, dev, file;
        if (!split_path(path, cls, dev, file)) {
            error_ = err_noent;
            return;
        }
        std::lock_guard<std::mutex> hold(registry_lock);
        device *d = find_device_locked(cls, dev);
        if (!d) {
            error_ = err_noent;
            return;
        }
        if (d->going) {
            error_ = err_nodev;
            return;
        }
        for (file_entry &f : d->files) {
            if (f.name == file) {
                dev_ = d;
                // The pointer stays good after the lock is released: the file list no longer
                // changes, and the raised count keeps the device alive.
                file_ = &f;
                d->active++;
                return;
            }
        }
        error_ = err_noent;
    }

    // A failed access left dev_ null and has no count to give back.
    ~file_access()
    {
        if (!dev_)
            return;
        std::lock_guard<std::mutex> hold(registry_lock);
        // The last access out wakes a waiting removal. The device must not be touched once the
        // lock is released, because it may be deleted at once.
        if (--dev_->active == 0)
            device_drained.notify_all();
    }

    // A copy would lower active a second time.
    file_access(const file_access &) = delete;
    file_access &operator=(const file_access &) = delete;

    long error() const { return error_; }
    device *dev() const { return dev_; }
    file_entry *file() const { return file_; }

private:
    long error_ = 0;
    device *dev_ = nullptr;
    file_entry *file_ = nullptr;
};

// The checks every read and write makes before its handler runs, in the
// order a caller sees their errors: the path names a file, the file is of
// the kind asked for (text or binary), its mode allows the access, and the
// attribute carries the handler.  0 when the handler may be called.
template <typename Attr, typename Handler>
long check_access(const file_access &fa, Attr *file_entry::*kind, unsigned short access,
                  Handler Attr::*handler)
{
    // Has to come first: after a failed lookup file() is null.
    if (fa.error())
        return fa.error();
    const file_entry *f = fa.file();
    if (!(f->*kind))
        return err_inval;
    // One matching bit is enough: 0644 & 0222 leaves 0200, so a write passes, while 0444 & 0222 is
    // 0 and is refused.
    if (!(f->mode & access))
        return err_acces;
    if (!(f->*kind->*handler))
        return err_io;
    return 0;
}

// For callers that do not hold registry_lock, such as the read and write calls after their handler
// has returned.
void report_fault(std::string text)
{
    std::lock_guard<std::mutex> hold(registry_lock);
    note_fault_locked(std::move(text));
}

// Builds the file list from the class's groups; false on a duplicate name.
bool add_group_files(device *d, const attribute_group *group)
{
    // Looks at the files gathered so far, so a name clashes across groups and between text and
    // binary files alike.
    auto taken = [d](const char *name) {
        for (const file_entry &f : d->files)
            if (f.name == name)
                return true;
        return false;
    };
    if (group->attrs) {
        for (attribute **a = group->attrs; *a; a++) {
            if (taken((*a)->name))
                return false;
            file_entry f;
            f.name = (*a)->name;
            f.mode = (*a)->mode;
            // The attribute record leads every device_attribute.
            f.text = reinterpret_cast<device_attribute *>(
                reinterpret_cast<char *>(*a) - offsetof(device_attribute, attr));
            d->files.push_back(std::move(f));
        }
    }
    if (group->bin_attrs) {
        for (bin_attribute **b = group->bin_attrs; *b; b++) {
            if (taken((*b)->attr.name))
                return false;
            file_entry f;
            f.name = (*b)->attr.name;
            f.mode = (*b)->attr.mode;
            f.bin = *b;
            f.size = (*b)->size;
            d->files.push_back(std::move(f));
        }
    }
    return true;
}

// Takes the device out of its class once no handler runs on it any more.
void remove_device_locked(std::unique_lock<std::mutex> &hold, device *d)
{
    // Must precede the wait, which releases the lock: otherwise new accesses could keep the count
    // from draining. A handler must not remove its own device, since the wait would then include
    // itself.
    d->going = true;
    device_drained.wait(hold, [d] { return d->active == 0; });
    auto &list = state_of(d->cls)->devices;
    // Looked up only after the wait, because other threads may have changed the list while the
    // lock was released.
    list.erase(std::find(list.begin(), list.end(), d));
    delete d;
}

}  // namespace

extern "C" device_class *class_create(const char *name)
{
    if (!name || !*name)
        return error_pointer<device_class>(err_inval);
    if (kdevice_layer::should_fail("class_create"))
        return error_pointer<device_class>(err_nomem);
    std::lock_guard<std::mutex> hold(registry_lock);
    // Class names are unique, since paths find a class by name.
    if (find_class_locked(name))
        return error_pointer<device_class>(err_exist);
    auto *state = new class_state;
    state->name = name;
    auto *cls = new device_class;
    // Points into the copy held by state, so the caller's string need not outlive this call;
    // class_destroy frees both together.
    cls->name = state->name.c_str();
    cls->dev_groups = nullptr;
    cls->layer = state;
    classes.push_back(cls);
    return cls;
}

// Accepts null or an error pointer and does nothing, so the result of a failed class_create may be
// passed in.
extern "C" void class_destroy(device_class *cls)
{
    if (!cls || is_error_pointer(cls))
        return;
    std::unique_lock<std::mutex> hold(registry_lock);
    if (!class_registered_locked(cls)) {
        note_fault_locked("class_destroy of a class that is not registered");
        return;
    }
    class_state *state = state_of(cls);
    if (!state->devices.empty()) {
        // The text is built before the loop below empties the list, so that it gives the number of
        // devices found.
        note_fault_locked("class_destroy of \"" + state->name + "\" with " +
                          std::to_string(state->devices.size()) + " devices left");
        // Takes the front afresh each round, because each removal erases an entry and releases the
        // lock while it waits.
        while (!state->devices.empty())
            remove_device_locked(hold, state->devices.front());
    }
    classes.erase(std::find(classes.begin(), classes.end(), cls));
    delete state;
    delete cls;
}

extern "C" device *device_create(device_class *cls, device *parent, unsigned int devt,
                                 void *drvdata, const char *fmt, ...)
{
    if (!cls || is_error_pointer(cls) || !fmt)
        return error_pointer<device>(err_inval);
    char name[device_name_max];
    va_list ap;
    va_start(ap, fmt);
    int len = std::vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    // vsnprintf returns the full length the name needs, so 64 or more means it did not fit. Such a
    // name is refused, not shortened, and so is an empty one.
    if (len <= 0 || static_cast<std::size_t>(len) >= sizeof(name))
        return error_pointer<device>(err_inval);
    if (kdevice_layer::should_fail("device_create"))
        return error_pointer<device>(err_nomem);
    kdevice_layer::install_name_hook();
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard<std::mutex> hold(create_hook_lock);
        // Copied under its lock and called after release, so a hook may block without holding up
        // other threads' registry calls.
        hook = create_hook;
    }
    if (hook)
        hook(name);

    // Until release below, the unique_ptr frees the half-built device on every early return.
    auto d = std::make_unique<device>();
    d->name = name;
    d->cls = cls;
    d->devt = devt;
    d->drvdata = drvdata;

    std::lock_guard<std::mutex> hold(registry_lock);
    // Checked only after the hook has run, as the class may have been destroyed in the meantime.
    if (!class_registered_locked(cls)) {
        note_fault_locked("device_create in a class that is not registered");
        return error_pointer<device>(err_inval);
    }
    // A device still waiting for its handlers is in this list, so its name stays taken until the
    // removal ends.
    for (device *other : state_of(cls)->devices)
        if (other->name == d->name)
            return error_pointer<device>(err_exist);
    if (cls->dev_groups) {
        for (const attribute_group **g = cls->dev_groups; *g; g++) {
            if (!add_group_files(d.get(), *g)) {
                note_fault_locked("device \"" + d->name + "\": two files of one name");
                return error_pointer<device>(err_exist);
            }
        }
    }
    // Publishing comes last, when the file list is complete. From here on the registry owns the
    // device.
    state_of(cls)->devices.push_back(d.get());
    return d.release();
}

extern "C" void device_unregister(device *dev)
{
    if (!dev || is_error_pointer(dev))
        return;
    std::unique_lock<std::mutex> hold(registry_lock);
    bool known = false;
    // Searches every class by address, so an unknown pointer is not read through. The test below
    // looks at going only when the device was found.
    for (device_class *c : classes) {
        auto &list = state_of(c)->devices;
        if (std::find(list.begin(), list.end(), dev) != list.end())
            known = true;
    }
    if (!known || dev->going) {
        note_fault_locked("device_unregister of a device that is not registered");
        return;
    }
    remove_device_locked(hold, dev);
}

// Removes the first device in the class with this number that is not already going. No match is
// silently accepted, unlike in device_unregister.
extern "C" void device_destroy(device_class *cls, unsigned int devt)
{
    if (!cls || is_error_pointer(cls))
        return;
    std::unique_lock<std::mutex> hold(registry_lock);
    if (!class_registered_locked(cls))
        return;
    for (device *d : state_of(cls)->devices) {
        if (d->devt == devt && !d->going) {
            remove_device_locked(hold, d);
            // The loop must end here, because the removal changed the list it was walking.
            return;
        }
    }
}

// Needs no lock: drvdata is set before the device is published and does not change afterwards.
extern "C" void *dev_get_drvdata(const device *dev)
{
    return dev->drvdata;
}

// The string belongs to the device and is valid only until it is removed.
extern "C" const char *dev_name(const device *dev)
{
    return dev->name.c_str();
}

namespace kdevice {

bool class_exists(std::string_view cls)
{
    std::lock_guard<std::mutex> hold(registry_lock);
    return find_class_locked(cls) != nullptr;
}

std::vector<std::string> class_devices(std::string_view cls)
{
    std::lock_guard<std::mutex> hold(registry_lock);
    // Names are copied, so the result stays usable after the lock is released and the devices are
    // gone.
    std::vector<std::string> names;
    if (device_class *c = find_class_locked(cls))
        for (device *d : state_of(c)->devices)
            names.push_back(d->name);
    return names;
}

std::vector<std::string> device_files(std::string_view cls, std::string_view dev)
{
    std::lock_guard<std::mutex> hold(registry_lock);
    std::vector<std::string> names;
    if (device *d = find_device_locked(cls, dev))
        for (const file_entry &f : d->files)
            names.push_back(f.name);
    return names;
}

int file_mode(std::string_view path)
{
    file_access fa(path);
    // A device that is going also gives -1.
    return fa.error() ? -1 : fa.file()->mode;
}

long file_size(std::string_view path)
{
    file_access fa(path);
    // A text file has no bin record and gives -1 as well.
    if (fa.error() || !fa.file()->bin)
        return -1;
    return static_cast<long>(fa.file()->size);
}

long read_file(std::string_view path, std::string &out)
{
    // Cleared first, so a failed read leaves out empty.
    out.clear();
    file_access fa(path);
    if (long err = check_access(fa, &file_entry::text, mode_read, &device_attribute::show))
        return err;
    file_entry *f = fa.file();
    std::vector<char> page(page_size, 0);
    long n = f->text->show(fa.dev(), f->text, page.data());
    if (n < 0)
        return n;
    // A text page must leave room for a NUL. A show that returns 5000 is recorded as a fault, and
    // the caller gets the first 4095 bytes.
    if (static_cast<std::size_t>(n) >= page_size) {
        report_fault("show of \"" + f->name + "\" returned " + std::to_string(n) +
                     " bytes for a page");
        n = page_size - 1;
    }
    out.assign(page.data(), static_cast<std::size_t>(n));
    return n;
}

long write_file(std::string_view path, std::string_view text)
{
    file_access fa(path);
    if (long err = check_access(fa, &file_entry::text, mode_write, &device_attribute::store))
        return err;
    file_entry *f = fa.file();
    // A write reaches the handler as one NUL-terminated page at most.
    std::size_t count = std::min(text.size(), page_size - 1);
    // Zero-filled, so the byte after the copied text is already the NUL, even for a full 4095
    // bytes.
    std::vector<char> page(page_size, 0);
    std::memcpy(page.data(), text.data(), count);
    long n = f->text->store(fa.dev(), f->text, page.data(), count);
    if (n > static_cast<long>(count))
        report_fault("store of \"" + f->name + "\" took more than it was given");
    return n;
}

long read_bin(std::string_view path, void *buf, long long offset, std::size_t count)
{
    file_access fa(path);
    if (long err = check_access(fa, &file_entry::bin, mode_read, &bin_attribute::read))
        return err;
    file_entry *f = fa.file();
    // A request for 10000 bytes reaches the handler as 4096; the caller learns the amount from the
    // result and asks again at a later offset.
    count = std::min(count, page_size);
    std::vector<char> page(page_size, 0);
    long n = f->bin->read(fa.dev(), f->bin, page.data(), offset, count);
    // Clamped so that the copy below stays within both the page and the caller's buffer. A
    // negative result passes through and leaves buf untouched.
    if (n > static_cast<long>(count)) {
        report_fault("read of \"" + f->name + "\" returned more than asked for");
        n = static_cast<long>(count);
    }
    if (n > 0)
        std::memcpy(buf, page.data(), static_cast<std::size_t>(n));
    return n;
}

long write_bin(std::string_view path, const void *buf, long long offset, std::size_t count)
{
    file_access fa(path);
    if (long err = check_access(fa, &file_entry::bin, mode_write, &bin_attribute::write))
        return err;
    file_entry *f = fa.file();
    count = std::min(count, page_size);
    std::vector<char> page(page_size, 0);
    // With a count of zero buf is not read, but the handler still runs.
    if (count)
        std::memcpy(page.data(), buf, count);
    long n = f->bin->write(fa.dev(), f->bin, page.data(), offset, count);
    if (n > static_cast<long>(count))
        report_fault("write of \"" + f->name + "\" took more than it was given");
    return n;
}

std::size_t live_classes()
{
    std::lock_guard<std::mutex> hold(registry_lock);
    return classes.size();
}

// Devices waiting for their handlers to finish are still counted.
std::size_t live_devices()
{
    std::lock_guard<std::mutex> hold(registry_lock);
    std::size_t n = 0;
    for (device_class *c : classes)
        n += state_of(c)->devices.size();
    return n;
}

void set_create_hook(std::function<void(std::string_view name)> hook)
{
    std::lock_guard<std::mutex> hold(create_hook_lock);
    // A device_create that has already copied the old hook still runs that one.
    create_hook = std::move(hook);
}

std::vector<std::string> take_faults()
{
    std::lock_guard<std::mutex> hold(registry_lock);
    std::vector<std::string> out;
    // The swap empties the list under the lock, so each fault is handed out once.
    out.swap(faults);
    return out;
}

}  // namespace kdevice

// Lets other parts of the services layer record faults, as the ID allocator does. The leading ::
// in the body is needed, because the plain name would find this function and recurse.
void kdevice_layer::report_fault(std::string text)
{
    ::report_fault(std::move(text));
}
