#include "image/lib/heap.h"

#include "image/lib/ground_state.h"

namespace boot {

// A section of its own, so the linker script can place the area after the
// image's other zero-initialised globals.
alignas(8) [[gnu::section(".bss.scratch_heap")]] u8 scratch_heap[scratch_heap_size];

void scratch_heap_set_up() {
  ground_state.scratch_heap_start = reinterpret_cast<uptr>(scratch_heap);
  ground_state.scratch_heap_end = ground_state.scratch_heap_start + scratch_heap_size;
}

void* malloc(int size) {
  ground_run_state& heap = ground_state;
  // Without set-up the start is 0 and the blocks would be low addresses that
  // belong to nobody; refuse them.
  if (size < 0 || heap.scratch_heap_start == 0) return nullptr;
  u64 p = heap.scratch_heap_top != 0 ? heap.scratch_heap_top : heap.scratch_heap_start;
  p = (p + 7) & ~u64{7};
  // The top advances before the limit test: a refused request leaves the heap
  // exhausted until the last live block is released.
  heap.scratch_heap_top = p + static_cast<u64>(size);
  if (heap.scratch_heap_end != 0 && heap.scratch_heap_top >= heap.scratch_heap_end) return nullptr;
  ++heap.scratch_heap_live_blocks;
  return reinterpret_cast<void*>(p);
}

void free(void*) {
  ground_run_state& heap = ground_state;
  if (--heap.scratch_heap_live_blocks == 0) heap.scratch_heap_top = heap.scratch_heap_start;
}

}  // namespace boot
