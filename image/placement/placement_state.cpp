// Placement's run state and its reset.
#include "image/placement/placement_state.h"

#include "image/lib/string.h"

namespace boot {

placement_run_state placement_state;

void placement_state_reset() { memset(&placement_state, 0, sizeof placement_state); }

}  // namespace boot
