// Host-build stand-ins for the image's privileged wrappers.  A halt in host
// code throws processor_stopped, so a test can observe it and go on.
#pragma once

#include <string>

namespace boot {

struct processor_stopped {
  std::string message;  // the text the halt was made with
};

}  // namespace boot
