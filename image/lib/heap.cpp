#include "image/lib/heap.h"

namespace boot {

// A section of its own, so the linker script can place the area after the
// image's other zero-initialised globals.
alignas(8) [[gnu::section(".bss.scratch_heap")]] u8 scratch_heap[scratch_heap_size];

u64 scratch_heap_start;
u64 scratch_heap_end;
u64 scratch_heap_top;
int scratch_heap_live_blocks;

void scratch_heap_set_up() {
  scratch_heap_start = reinterpret_cast<uptr>(scratch_heap);
  scratch_heap_end = scratch_heap_start + scratch_heap_size;
}

void* malloc(int size) {
  // Without set-up the start is 0 and the blocks would be low addresses that
  // belong to nobody; refuse them.
  if (size < 0 || scratch_heap_start == 0) return nullptr;
  u64 p = scratch_heap_top != 0 ? scratch_heap_top : scratch_heap_start;
  p = (p + 7) & ~u64{7};
  // The top advances before the limit test: a refused request leaves the heap
  // exhausted until the last live block is released.
  scratch_heap_top = p + static_cast<u64>(size);
  if (scratch_heap_end != 0 && scratch_heap_top >= scratch_heap_end) return nullptr;
  ++scratch_heap_live_blocks;
  return reinterpret_cast<void*>(p);
}

void free(void*) {
  if (--scratch_heap_live_blocks == 0) scratch_heap_top = scratch_heap_start;
}

}  // namespace boot
