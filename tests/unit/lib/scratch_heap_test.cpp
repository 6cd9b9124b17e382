/*
 * Pins down an allocator that hands out ascending addresses and keeps its state in the global
 * boot::ground_state. Freeing a block only lowers the live count; space comes back when that count
 * reaches zero, so each successful malloc needs its own free. The tests check the bookkeeping
 * fields along with the returned pointers.
 */
#include <gtest/gtest.h>

#include "image/lib/ground_state.h"
#include "image/lib/heap.h"

namespace {

class ScratchHeap : public ::testing::Test {
 protected:
  // The heap state outlives a test, so it is reset on both sides. Setting up the area is left to
  // each test, because one needs the heap without it.
  void SetUp() override { boot::ground_state_reset(); }
  void TearDown() override { boot::ground_state_reset(); }
  static boot::u64 address(void* p) { return reinterpret_cast<boot::u64>(p); }
  static boot::u64 start() { return boot::ground_state.scratch_heap_start; }
};

TEST_F(ScratchHeap, SetUpCoversTheWholeArea) {
  boot::scratch_heap_set_up();
  EXPECT_EQ(start(), address(boot::scratch_heap));
  EXPECT_EQ(boot::ground_state.scratch_heap_end, start() + 0x10000);
  EXPECT_EQ(start() % 8, 0u);
}

TEST_F(ScratchHeap, ZeroSizeOnFreshHeapIsTheStart) {
  boot::scratch_heap_set_up();
  EXPECT_EQ(address(boot::malloc(0)), start());
  EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 1);
}

TEST_F(ScratchHeap, BlocksAreEightByteAligned) {
  boot::scratch_heap_set_up();
  EXPECT_EQ(address(boot::malloc(3)), start());
  // The first block ends at start + 3, so this one rounds up to start + 8; later, 16 + 9 = 25
  // rounds up to 32.
  EXPECT_EQ(address(boot::malloc(3)), start() + 8);
  EXPECT_EQ(address(boot::malloc(9)), start() + 16);
  EXPECT_EQ(address(boot::malloc(1)), start() + 32);
  EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 4);
}

TEST_F(ScratchHeap, ExhaustionSticksUntilTheLastBlockIsReleased) {
  boot::scratch_heap_set_up();
  void* big = boot::malloc(0x10000 - 8);
  ASSERT_EQ(address(big), start());
  // A block that would end exactly at the end is refused too.
  EXPECT_EQ(boot::malloc(8), nullptr);
  // One byte would end at start + 0xfff9, below the end, yet the earlier failure still blocks it.
  EXPECT_EQ(boot::malloc(1), nullptr);
  EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 1);
  boot::free(big);
  EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 0);
  EXPECT_EQ(address(boot::malloc(8)), start());
}

TEST_F(ScratchHeap, BalancedUseLeavesTheHeapEmpty) {
  boot::scratch_heap_set_up();
  // The decoder's three records, then placement's temporary.
  void* a = boot::malloc(100);
  void* b = boot::malloc(4000);
  void* c = boot::malloc(30000);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  boot::free(c);
  boot::free(a);
  EXPECT_NE(boot::ground_state.scratch_heap_top, start());  // space is not reused block by block
  boot::free(b);
  EXPECT_EQ(boot::ground_state.scratch_heap_top, start());
  // The three blocks reached start + 34104 (104 + 4000 + 30000), so 60000 bytes fit only after the
  // rewind.
  EXPECT_EQ(address(boot::malloc(60000)), start());
}

TEST_F(ScratchHeap, BlocksAreUsable) {
  boot::scratch_heap_set_up();
  auto* p = static_cast<unsigned char*>(boot::malloc(0x10000 - 1));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 0x10000 - 1; ++i) p[i] = static_cast<unsigned char>(i);
  boot::free(p);
}

TEST_F(ScratchHeap, NegativeSizeChangesNothing) {
  boot::scratch_heap_set_up();
  EXPECT_EQ(boot::malloc(-1), nullptr);
  // Set-up leaves the top at 0, and a refused request does not move it to the start.
  EXPECT_EQ(boot::ground_state.scratch_heap_top, 0u);
  EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 0);
}

TEST_F(ScratchHeap, NoLimitWhenEndIsZero) {
  boot::scratch_heap_set_up();
  boot::ground_state.scratch_heap_end = 0;
  // Only the bookkeeping is looked at: nothing is written to the block.
  EXPECT_EQ(address(boot::malloc(0x20000)), start());
  EXPECT_EQ(address(boot::malloc(1)), start() + 0x20000);
}

// Before set-up there is no area; handing out blocks at low addresses would
// let the caller write over whatever lies there.
TEST_F(ScratchHeap, RefusesBeforeSetUp) {
  EXPECT_EQ(boot::malloc(0), nullptr);
  EXPECT_EQ(boot::malloc(8), nullptr);
  EXPECT_EQ(boot::ground_state.scratch_heap_live_blocks, 0);
}

}  // namespace
