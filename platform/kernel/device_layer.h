// Internal to the device services: what device.cpp and device_idr.cpp share.
#ifndef PLATFORM_KERNEL_DEVICE_LAYER_H
#define PLATFORM_KERNEL_DEVICE_LAYER_H

#include <string>

namespace kdevice_layer {

// True when the named failure point is set to fail this call.
bool should_fail(const char *point);

// Lets device messages carry the device's name; called before the first
// device exists.
void install_name_hook();

// Records misuse of the layer; tests read it through kdevice::take_faults.
void report_fault(std::string text);

}  // namespace kdevice_layer

#endif
