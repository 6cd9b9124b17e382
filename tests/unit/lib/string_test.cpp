#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "image/lib/string.h"
#include "tests/unit/console/fake_screen.h"

using boot_test::fake_screen;

namespace {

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
  EXPECT_EQ(boot::strlen(""), 0u);
  EXPECT_EQ(boot::strlen("abc"), 3u);
  EXPECT_EQ(boot::strnlen("abc", 2), 2u);
  EXPECT_EQ(boot::strnlen("abc", 3), 3u);
  EXPECT_EQ(boot::strnlen("abc", 100), 3u);
  // maxlen 0 reads nothing: a null pointer shows that no byte is touched.
  EXPECT_EQ(boot::strnlen(nullptr, 0), 0u);
  // The bound keeps the scan inside an unterminated buffer (ASan watches).
  std::vector<char> unterminated(5, 'x');
  EXPECT_EQ(boot::strnlen(unterminated.data(), unterminated.size()), 5u);
}

TEST(StringSearch, FindsTheFirstOccurrence) {
  const char* aab = "aab";
  EXPECT_EQ(boot::strstr(aab, "ab"), aab + 1);
  const char* empty = "";
  EXPECT_EQ(boot::strstr(empty, ""), empty);
  EXPECT_EQ(boot::strstr(aab, ""), aab);
  EXPECT_EQ(boot::strstr("ab", "abc"), nullptr);
  EXPECT_EQ(boot::strstr("", "a"), nullptr);
  const char* text = "nokaslr quiet nokaslr";
  EXPECT_EQ(boot::strstr(text, "nokaslr"), text);
  EXPECT_EQ(boot::strstr(text, "quiet"), text + 8);
  EXPECT_EQ(boot::strstr(text, "slr"), text + 4);
  EXPECT_EQ(boot::strstr(text, "r"), text + 6);
  EXPECT_EQ(boot::strstr(text, "nokaslrx"), nullptr);
}

TEST(StringSearch, CharacterSearch) {
  const char* abc = "abc";
  EXPECT_EQ(boot::strchr(abc, 0), abc + 3);
  EXPECT_EQ(boot::strchr(abc, 'd'), nullptr);
  EXPECT_EQ(boot::strchr(abc, 0x161), abc);  // only the low 8 bits count
  EXPECT_EQ(boot::strchr(abc, 'c'), abc + 2);
  const char* high = "a\xe9z";
  EXPECT_EQ(boot::strchr(high, 0xe9), high + 1);
}

TEST(MemorySet, StoresTheLowByte) {
  std::vector<unsigned char> buf(40, 0);
  EXPECT_EQ(boot::memset(buf.data() + 3, 0x1ab, 30), buf.data() + 3);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(buf[i], (i >= 3 && i < 33) ? 0xab : 0) << i;
}

// Every combination of small offsets and lengths against the host's memmove,
// so the eight-byte steps, their tails and both directions are all covered.
TEST(MemoryMove, MatchesTheHostForEveryOverlap) {
  constexpr int area = 64;
  for (int src = 0; src < 24; ++src) {
    for (int dst = 0; dst < 24; ++dst) {
      for (int n = 0; n <= 40; ++n) {
        std::vector<unsigned char> mine(area), want(area);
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
  int warnings() {
    int count = 0;
    for (int y = 0; y < 25; ++y) count += screen.row(y) == boot::memcpy_overlap_warning;
    return count;
  }
};

TEST_F(MemoryCopy, DisjointCopyIsSilent) {
  char src[] = "0123456789abcdefXYZ";
  char dst[sizeof(src)] = {};
  EXPECT_EQ(boot::memcpy(dst, src, sizeof(src)), dst);
  EXPECT_STREQ(dst, src);
  EXPECT_EQ(warnings(), 0);
}

TEST_F(MemoryCopy, DestinationInsideSourceWarnsOnceAndMoves) {
  unsigned char mine[16], want[16];
  std::iota(mine, mine + 16, 1);
  std::memcpy(want, mine, 16);
  EXPECT_EQ(boot::memcpy(mine + 1, mine, 8), mine + 1);
  std::memmove(want + 1, want, 8);
  EXPECT_EQ(std::memcmp(mine, want, 16), 0);
  EXPECT_EQ(warnings(), 1);
  EXPECT_EQ(screen.row(2), "Avoiding potentially unsafe overlapping memcpy()!");
}

TEST_F(MemoryCopy, DestinationBelowSourceCopiesForwardWithoutWarning) {
  unsigned char mine[32], want[32];
  std::iota(mine, mine + 32, 1);
  std::memcpy(want, mine, 32);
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
  boot::memcpy(buf + 8, buf, 8);
  EXPECT_EQ(buf[8], 1);
  EXPECT_EQ(buf[15], 8);
  EXPECT_EQ(warnings(), 0);
}

}  // namespace
