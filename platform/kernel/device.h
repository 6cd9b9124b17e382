// Hosted side of the device services: what tests and the rest of the
// services layer use to look at classes, devices and attribute files.
// Files are addressed by path, "/sys/class/<class>/<device>/<file>", and
// every access runs the module's handler as a user-space read or write of
// that file would.
#ifndef PLATFORM_KERNEL_DEVICE_H
#define PLATFORM_KERNEL_DEVICE_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/device_abi.h"

// The services, declared from the same list the modules are built against,
// so that an implementation that strays from it does not compile.
extern "C" {
#define KSYM_FN(ret, name, params) ret name params;
#include "platform/kernel/device_services.def"
#undef KSYM_FN
}

namespace kdevice {

// Size of the buffer a text handler fills, and the most one write passes.
constexpr std::size_t page_size = 4096;

bool class_exists(std::string_view cls);
// Device names of a class, in creation order (empty when there is no class).
std::vector<std::string> class_devices(std::string_view cls);
// File names of a device, in creation order (empty when there is no device).
std::vector<std::string> device_files(std::string_view cls, std::string_view dev);
// Permission bits of a file, or -1 when there is no such file.
int file_mode(std::string_view path);
// Size a raw-data file reports, or -1 when there is no such file.
long file_size(std::string_view path);

// Text attribute files.  Results are the handler's, or -2 (no such file),
// -13 (the mode forbids it), -5 (no handler); -19 once the device is going.
long read_file(std::string_view path, std::string &out);
long write_file(std::string_view path, std::string_view text);

// Raw-data attribute files; at most page_size bytes pass per call.
long read_bin(std::string_view path, void *buf, long long offset, std::size_t count);
long write_bin(std::string_view path, const void *buf, long long offset, std::size_t count);

// Live objects, for leak checks after a module is unloaded.
std::size_t live_classes();
std::size_t live_devices();
std::size_t live_idrs();  // allocators that still hold at least one ID

// Called by every device_create with the new device's name, on the calling
// thread, before the class's attribute records are read to make the
// device's files: a test holds a creation there to let other threads act in
// between.  An empty function removes it.
void set_create_hook(std::function<void(std::string_view name)> hook);

// Layer misuse seen so far (a show overrunning its page, a class destroyed
// with devices left, an ID allocator used under a lock with sleeping flags,
// ...), one line each; cleared by take_faults.
std::vector<std::string> take_faults();

}  // namespace kdevice

#endif
