// The decompressor's scratch heap: a 64 KiB bump allocator.  There are no
// block headers and no reuse of single blocks; the whole area becomes free
// again when the last live block is released.
#pragma once

#include "image/lib/types.h"

namespace boot {

inline constexpr u64 scratch_heap_size = 0x10000;

// The memory handed out.  It lives in the image's zero-initialised data; the
// heap's bounds and counts are part of the ground's run state
// (ground_state.h).
extern u8 scratch_heap[scratch_heap_size];

// A block of size bytes, 8-byte aligned, or null.  A refused request leaves
// the top advanced, so every later request fails until the heap is reset.
void* malloc(int size);
// Releases one block; the pointer itself is not looked at.
void free(void* block);

// Points the heap at scratch_heap (start and end).  The main routine does this
// before anything allocates; the unpack routine does it only while the start
// is still 0 (the EFI roads).
void scratch_heap_set_up();

}  // namespace boot
