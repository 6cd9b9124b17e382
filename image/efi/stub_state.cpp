// The stub's run state and its reset.
#include "image/efi/stub_state.h"
#include "image/lib/string.h"

namespace boot {

// Page-aligned for the boot-parameter page at its start, in a section the
// link puts straight after the boot stack so the alignment wastes nothing;
// no initialiser, so the record stays out of the image file.
alignas(4096) [[gnu::section(".bss.page_aligned.efi_stub_state")]] efi_stub_state stub_state;
static_assert(__builtin_offsetof(efi_stub_state, stub_boot_param_page) == 0);

void efi_stub_state_reset() {
  memset(&stub_state, 0, sizeof stub_state);
  stub_state.stub_loglevel = default_stub_loglevel;
}

}  // namespace boot
