// The image's side of the firmware call layer on 32-bit firmware: the
// layer hands over argument words, the thunk takes them as its eight
// register and stack arguments.
#include "image/efi/firmware.h"

namespace boot {

extern "C" u32 call_32bit_firmware(u32 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7,
                                   u64 a8);

namespace {

u32 mixed_firmware_call(u32 function, const u32* words, u32 word_count) {
  u64 w[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (u32 i = 0; i < word_count && i < 8; ++i) w[i] = words[i];
  return call_32bit_firmware(function, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
}

}  // namespace

// Called once by the mixed-mode resume, before the stub's first firmware call.
extern "C" void mixed_install_thunk() { efi_thunk32 = mixed_firmware_call; }

}  // namespace boot
