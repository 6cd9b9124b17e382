// Host build of the privileged wrappers: a machine without devices behind the
// ports, and a stop that hands control back to the test.  A test that needs to
// watch the ports installs its own recording table.
#include "image/lib/console.h"
#include "image/lib/ground_state.h"
#include "image/lib/ports_host.h"

namespace boot {

u8 port_in8(u16) { return 0xff; }
void port_out8(u8, u16) {}
void port_out16(u16, u16) {}

void port_access_table_set_up() {
  ground_state.port_access_table.in8 = port_in8;
  ground_state.port_access_table.out8 = port_out8;
  ground_state.port_access_table.out16 = port_out16;
}

void stop_processor(const char* message) { throw processor_stopped{message != nullptr ? message : ""}; }

}  // namespace boot
