// The ground's run state and its reset.
#include "image/lib/ground_state.h"

#include "image/lib/string.h"

namespace boot {

ground_run_state ground_state;

void ground_state_reset() { memset(&ground_state, 0, sizeof ground_state); }

}  // namespace boot
