/*
 * Checks the boot string and memory routines, mostly through tables of inputs and exact results,
 * including return values stricter than the C standard promises. The host's library serves as the
 * reference for lengths and overlapping moves. The memcpy tests also watch a fake screen, because
 * an overlapping copy is reported there while the bytes are still moved correctly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "image/lib/string.h"
#include "tests/unit/lib/fake_screen.h"

using boot_test::fake_screen;

namespace {

// The count is separate from the string lengths, so a row can stop before a difference; it must
// not run past the shorter string's data.
struct compare_case {
  std::string a, b;
  boot::u64 n;
  int memcmp_result;
};

TEST(MemCompare, AnswersOnlyEqualOrDifferent) {
  const compare_case cases[] = {
      {"abcdef", "abcdef", 6, 0},
      {"abcdef", "abcdeg", 6, 1},  // differs only in the last byte
      {"abcdeg", "abcdef", 6, 1},
      {"a", "b", 1, 1},            // smaller first byte still answers 1, never -1
      {std::string("\x01", 1), std::string("\xff", 1), 1, 1},
      {"xyz", "abc", 0, 0},        // n = 0
      {"abcdef", "abcxyz", 3, 0},  // difference beyond n
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boot::memcmp(c.a.data(), c.b.data(), c.n), c.memcmp_result) << c.a << " vs " << c.b;
    EXPECT_EQ(boot::bcmp(c.a.data(), c.b.data(), c.n), c.memcmp_result) << c.a << " vs " << c.b;
  }
}

// The result is the exact difference of the first unequal bytes, with the terminator counting as
// 0: "ab" against "abc" gives 0 - 99. Bytes are unsigned, so 0xff against 0x01 gives 255 - 1 =
// 254, where signed bytes would give -2.
TEST(StringCompare, DifferenceOfUnsignedBytes) {
  struct {
    const char *a, *b;
    int result;
  } cases[] = {
      {"a", "", 97}, {"", "a", -97}, {"\xff", "\x01", 254}, {"\x01", "\xff", -254},
      {"abc", "abc", 0}, {"", "", 0}, {"abc", "abd", -1}, {"ab", "abc", -'c'},
  };
  for (const auto& c : cases) EXPECT_EQ(boot::strcmp(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

// Unlike strcmp, the answer is cut down to -1, 0 or 1. The scan ends at the bound or at a shared
// terminator, whichever comes first, so a bound of 10 on "ab" is harmless.
TEST(StringCompare, BoundedAnswersOnlyTheSign) {
  struct {
    const char *a, *b;
    boot::u64 n;
    int result;
  } cases[] = {
      {"abc", "abd", 2, 0}, {"abc", "abd", 3, -1}, {"z", "a", 1, 1},  // not the difference 25
      {"ab", "ab", 10, 0},  {"ab", "abc", 10, -1}, {"\xff", "\x01", 1, 1}, {"x", "y", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(boot::strncmp(c.a, c.b, c.n), c.result) << c.a << " vs " << c.b;
}

TEST(StringLength, CountsUpToTheBound) {
  struct {
    const char* s;
    boot::u64 maxlen;
    boot::u64 strnlen_result;
  } cases[] = {
      {"", 5, 0}, {"abc", 2, 2}, {"abc", 3, 3}, {"abc", 100, 3}, {"abc", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boot::strnlen(c.s, c.maxlen), c.strnlen_result) << c.s << " / " << c.maxlen;
    // The bound plays no part here: the row with maxlen 0 still expects 3 for "abc".
    EXPECT_EQ(boot::strlen(c.s), std::strlen(c.s)) << c.s;
  }
  // maxlen 0 reads nothing: a null pointer shows that no byte is touched.
  EXPECT_EQ(boot::strnlen(nullptr, 0), 0u);
  // The bound keeps the scan inside an unterminated buffer (ASan watches).
  std::vector<char> unterminated(5, 'x');
  EXPECT_EQ(boot::strnlen(unterminated.data(), unterminated.size()), 5u);
}

// Offsets into the haystack; -1 stands for NULL.
TEST(StringSearch, FindsTheFirstOccurrence) {
  struct {
    const char *haystack, *needle;
    long offset;
  } cases[] = {
      {"aab", "ab", 1},
      {"", "", 0},  // an empty needle answers the haystack, even an empty one
      {"aab", "", 0},
      {"ab", "abc", -1},
      {"", "a", -1},
      {"nokaslr quiet nokaslr", "nokaslr", 0},
      {"nokaslr quiet nokaslr", "quiet", 8},
      {"nokaslr quiet nokaslr", "slr", 4},
      {"nokaslr quiet nokaslr", "r", 6},
      {"nokaslr quiet nokaslr", "nokaslrx", -1},
      {"abcab", "cab", 2},  // a match that ends on the last byte
      {"a\xff", "\xff", 1},
  };
  for (const auto& c : cases) {
    // The expected pointer is built from the same pointer that is passed in, and EXPECT_EQ
    // compares addresses, not text. A later match with equal text would therefore fail.
    const char* want = c.offset < 0 ? nullptr : c.haystack + c.offset;
    EXPECT_EQ(boot::strstr(c.haystack, c.needle), want) << c.haystack << " / " << c.needle;
  }
}

TEST(StringSearch, CharacterSearch) {
  struct {
    const char* s;
    int c;
    long offset;  // -1: NULL
  } cases[] = {
      {"abc", 0, 3},      // the terminator is found
      {"abc", 'd', -1},
      {"abc", 0x161, 0},  // only the low 8 bits count
      {"abc", 'c', 2},
      {"a\xe9z", 0xe9, 1},
      {"a\xe9z", -23, 1},  // -23 is 0xe9 in its low 8 bits
      {"", 0, 0},
      {"", 'a', -1},
  };
  for (const auto& c : cases) {
    const char* want = c.offset < 0 ? nullptr : c.s + c.offset;
    EXPECT_EQ(boot::strchr(c.s, c.c), want) << c.s << " / " << c.c;
  }
}

// The value 0x1ab is cut to 0xab. The 30 bytes start at the odd offset 3 and end at 32; the zeros
// on either side show any write outside that range.
TEST(MemorySet, StoresTheLowByte) {
  std::vector<unsigned char> buf(40, 0);
  EXPECT_EQ(boot::memset(buf.data() + 3, 0x1ab, 30), buf.data() + 3);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(buf[i], (i >= 3 && i < 33) ? 0xab : 0) << i;
}

// Every combination of small offsets and lengths against the host's memmove,
// so the eight-byte steps, their tails and both directions are all covered.
TEST(MemoryMove, MatchesTheHostForEveryOverlap) {
  // The highest offset plus the longest length is 23 + 40 = 63, so every move stays inside the
  // area.
  constexpr int area = 64;
  for (int src = 0; src < 24; ++src) {
    for (int dst = 0; dst < 24; ++dst) {
      for (int n = 0; n <= 40; ++n) {
        std::vector<unsigned char> mine(area), want(area);
        // The values 1 to 64 are all different, so a byte taken from the wrong place shows up.
        // Comparing the whole area also catches writes outside the destination.
        std::iota(mine.begin(), mine.end(), 1);
        want = mine;
        EXPECT_EQ(boot::memmove(mine.data() + dst, mine.data() + src, n), mine.data() + dst);
        std::memmove(want.data() + dst, want.data() + src, n);
        ASSERT_EQ(mine, want) << "src " << src << " dst " << dst << " n " << n;
      }
    }
  }
}

class MemoryCopy : public ::testing::Test {
 protected:
  fake_screen screen{80, 25};
  // Counts the rows that hold exactly the warning text; each comparison adds 0 or 1.
  int warnings() {
    int count = 0;
    for (int y = 0; y < 25; ++y) count += screen.row(y) == boot::memcpy_overlap_warning;
    return count;
  }
};

TEST_F(MemoryCopy, DisjointCopyIsSilent) {
  char src[] = "0123456789abcdefXYZ";
  char dst[sizeof(src)] = {};
  // The size includes the terminator, 20 bytes in all, which is what lets the string comparison
  // below work.
  EXPECT_EQ(boot::memcpy(dst, src, sizeof(src)), dst);
  EXPECT_STREQ(dst, src);
  EXPECT_EQ(warnings(), 0);
}

TEST_F(MemoryCopy, DestinationInsideSourceWarnsOnceAndMoves) {
  unsigned char mine[16], want[16];
  std::iota(mine, mine + 16, 1);
  std::memcpy(want, mine, 16);
  // The destination starts one byte into the source, so a plain ascending byte copy would repeat
  // the first value. The right result is 1, 1, 2 up to 8, then 10 onwards untouched.
  EXPECT_EQ(boot::memcpy(mine + 1, mine, 8), mine + 1);
  std::memmove(want + 1, want, 8);
  EXPECT_EQ(std::memcmp(mine, want, 16), 0);
  EXPECT_EQ(warnings(), 1);
  // The counter compares with the code's own constant, so this literal is what pins the wording
  // and the row.
  EXPECT_EQ(screen.row(2), "Avoiding potentially unsafe overlapping memcpy()!");
}

TEST_F(MemoryCopy, DestinationBelowSourceCopiesForwardWithoutWarning) {
  unsigned char mine[32], want[32];
  std::iota(mine, mine + 32, 1);
  std::memcpy(want, mine, 32);
  // These regions overlap too, but with the destination lower, an ascending copy reads each source
  // byte before overwriting it.
  boot::memcpy(mine, mine + 1, 20);
  std::memmove(want, want + 1, 20);
  EXPECT_EQ(std::memcmp(mine, want, 32), 0);
  EXPECT_EQ(warnings(), 0);
}

TEST_F(MemoryCopy, SameAddressIsNoOverlap) {
  unsigned char buf[12];
  std::iota(buf, buf + 12, 1);
  boot::memcpy(buf, buf, 12);
  EXPECT_EQ(buf[11], 12);
  EXPECT_EQ(warnings(), 0);
}

TEST_F(MemoryCopy, AdjacentRegionsAreNoOverlap) {
  unsigned char buf[16];
  std::iota(buf, buf + 16, 1);
  // The distance equals the length, 8, so the first destination byte lies just past the source.
  // This is the boundary at which the warning must stop.
  boot::memcpy(buf + 8, buf, 8);
  EXPECT_EQ(buf[8], 1);
  EXPECT_EQ(buf[15], 8);
  EXPECT_EQ(warnings(), 0);
}

}  // namespace
