#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/lib/number.h"

namespace {

struct lenient_case {
  const char* text;
  boot::u32 base;
  boot::u64 value;
  int end;  // index of the first unused character
};

TEST(ParseU64, LenientTable) {
  const lenient_case cases[] = {
      {"0x1F", 0, 31, 4},
      {"0Xg", 0, 0, 1},  // not followed by a hex digit: the '0' is octal, end at the 'X'
      {"0x", 0, 0, 1},
      {"017", 0, 15, 3},
      {"0", 0, 0, 1},
      {"08", 0, 0, 1},
      {"123abc", 0, 123, 3},
      {" 5", 0, 0, 0},
      {"", 0, 0, 0},
      {"0x", 16, 0, 2},  // base 16 skips "0x" without looking further
      {"ff", 16, 255, 2},
      {"0xFFz", 16, 255, 4},
      {"FF", 10, 0, 0},
      {"789", 8, 7, 1},
      {"1012", 2, 5, 3},
      {"18446744073709551615", 10, ~0ull, 20},
      {"18446744073709551616", 10, 0, 20},  // 2^64 wraps
      {"0x10000000000000001", 0, 1, 19},   // wraps too
      {"-1", 10, 0, 0},
      {"g1", 17, 0, 0},  // letters beyond 'f' are no digits in any base
      {"fz", 36, 15, 1},
  };
  for (const auto& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(boot::parse_u64(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(end - c.text, c.end) << c.text << " base " << c.base;
    EXPECT_EQ(boot::parse_u64(c.text, nullptr, c.base), c.value);
  }
}

TEST(ParseS64, SignIsOnlyMinus) {
  char* end = nullptr;
  const char* minus = "-5";
  EXPECT_EQ(boot::parse_s64(minus, &end, 0), -5);
  EXPECT_EQ(end, minus + 2);
  const char* plus = "+5";
  EXPECT_EQ(boot::parse_s64(plus, &end, 0), 0);
  EXPECT_EQ(end, plus);
  EXPECT_EQ(boot::parse_s64("-0x10", nullptr, 0), -16);
  EXPECT_EQ(boot::parse_s64("-9223372036854775808", nullptr, 10), INT64_MIN);
}

struct strict_case {
  std::string text;
  boot::u32 base;
  int result;
  boot::u64 value;  // when result is 0
};

TEST(ParseU64Strict, WholeFieldOrNothing) {
  const strict_case cases[] = {
      {"+10", 0, 0, 10},
      {"-1", 0, -22, 0},
      {"", 0, -22, 0},
      {"+", 0, -22, 0},
      {"12\n", 0, 0, 12},
      {"12\n\n", 0, -22, 0},
      {"12 ", 0, -22, 0},
      {"0x10", 0, 0, 16},
      {"0x", 0, -22, 0},  // the '0' is octal and the 'x' is left over
      {"0x10", 16, 0, 16},
      {"10", 16, 0, 16},
      {"017", 0, 0, 15},
      {"18446744073709551615", 10, 0, ~0ull},
      {"18446744073709551616", 10, -34, 0},
      {"99999999999999999999999", 10, -34, 0},
      {"18446744073709551616junk", 10, -34, 0},  // overflow wins over junk
      {"0xffffffffffffffff", 0, 0, ~0ull},
      {"0x10000000000000000", 0, -34, 0},
      {"01777777777777777777777", 0, 0, ~0ull},
      {"02000000000000000000000", 0, -34, 0},
      {"1152921504606846975", 10, 0, (1ull << 60) - 1},
      {"1152921504606846976", 10, 0, 1ull << 60},
      // Above base 16 the overflow test runs from the first digit.
      {"ffffffffffffffff", 17, -34, 0},
      {"fff", 0xffffffffu, -34, 0},
      {"g", 17, -22, 0},
  };
  for (const auto& c : cases) {
    boot::u64 out = 0x5a5a;
    EXPECT_EQ(boot::parse_u64_strict(c.text.c_str(), c.base, &out), c.result) << c.text;
    EXPECT_EQ(out, c.result == 0 ? c.value : 0x5a5a) << c.text;
    boot::u64 out2 = 0x5a5a;
    EXPECT_EQ(boot::parse_ulong_strict(c.text.c_str(), c.base, &out2), c.result) << c.text;
    EXPECT_EQ(out2, out);
  }
}

TEST(Atoi, LeadingDecimalDigits) {
  EXPECT_EQ(boot::atoi("42"), 42);
  EXPECT_EQ(boot::atoi("42abc"), 42);
  EXPECT_EQ(boot::atoi(""), 0);
  EXPECT_EQ(boot::atoi("abc"), 0);
  EXPECT_EQ(boot::atoi("-5"), 0);
  EXPECT_EQ(boot::atoi(" 5"), 0);
  EXPECT_EQ(boot::atoi("0x10"), 0);
  EXPECT_EQ(boot::atoi("4294967297"), 1);  // 32-bit wrap-around
}

TEST(ParseIntItem, CodesAndCursor) {
  struct {
    const char* text;
    int code;
    int value;
    int cursor;
  } cases[] = {
      {"5", 1, 5, 1}, {"5,6", 2, 5, 2}, {"5-7", 3, 5, 1}, {"-5", 1, -5, 2}, {"0x10,", 2, 16, 5},
      {"", 0, 99, 0}, {"x", 0, 0, 0},   {"-", 0, 0, 1},   {"5x", 1, 5, 1},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    char* cursor = text.data();
    int value = 99;
    EXPECT_EQ(boot::parse_int_item(&cursor, &value), c.code) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(cursor - text.data(), c.cursor) << c.text;
  }
  char* none = nullptr;
  EXPECT_EQ(boot::parse_int_item(&none, nullptr), 0);
}

struct list_case {
  std::string text;
  int nints;
  std::vector<int> ints;  // the leading part of the array that must match
};

TEST(ParseIntList, Table) {
  const list_case cases[] = {
      {"1-3,5", 10, {4, 1, 2, 3, 5}},
      {"1-3,5", 0, {4}},  // counting mode stores only the count
      {"3-1", 10, {0}},
      {"1-100", 4, {3, 1, 2, 3}},
      {"7,8,9", 3, {2, 7, 8}},
      {"7,8,9", 10, {3, 7, 8, 9}},
      {"", 10, {0}},
      {"4", 10, {1, 4}},
      {"2-2", 10, {1, 2}},
      {"1-100", 0, {100}},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    std::vector<int> ints(std::max(c.nints, 1) + 4, -7);
    boot::parse_int_list(text.data(), c.nints, ints.data());
    for (size_t i = 0; i < c.ints.size(); ++i) EXPECT_EQ(ints[i], c.ints[i]) << c.text << " [" << i << "]";
    // Nothing beyond the array the caller declared.
    for (size_t i = std::max(c.nints, 1); i < ints.size(); ++i) EXPECT_EQ(ints[i], -7) << c.text << " [" << i << "]";
  }
}

// A range wider than an int must neither overflow the count nor write past
// the array.
TEST(ParseIntList, HugeRangesStayInBounds) {
  std::string text = "0-4000000000";
  std::vector<int> ints(4, -7);
  boot::parse_int_list(text.data(), 3, ints.data());
  EXPECT_EQ(ints[0], 2);
  EXPECT_EQ(ints[1], 0);
  EXPECT_EQ(ints[2], 1);
  EXPECT_EQ(ints[3], -7);
  int count = -1;
  std::string twice = "0-4000000000,0-4000000000";
  boot::parse_int_list(twice.data(), 0, &count);
  EXPECT_EQ(count, 0x7fffffff);
}

}  // namespace
