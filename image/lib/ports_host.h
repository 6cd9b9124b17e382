// Host-build stand-ins for the image's privileged wrappers.  A halt in host
// code throws processor_stopped, so a test can observe it and go on.
#pragma once

#include <string>

namespace boot {

struct processor_stopped {
  std::string message;  // the text the halt was made with
};

// Runs f and returns the message it halted with ("" when it returned).
template <typename F>
std::string halt_message_of(F f) {
  try {
    f();
  } catch (const processor_stopped& stop) {
    return stop.message;
  }
  return "";
}

}  // namespace boot
