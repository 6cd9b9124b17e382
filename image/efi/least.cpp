// Stub services that so far do the least their callers rely on: no UGA
// framebuffer.
#include "image/efi/efi.h"

namespace boot {

void describe_uga_framebuffer(boot_param_page* page) {}


}  // namespace boot
