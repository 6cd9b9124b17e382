/*
 * Checks the image's formatter and its digit and width helpers, partly against fixed strings and
 * partly against the host's snprintf. Two small wrappers format the same arguments with either
 * implementation, and the image's wrapper also checks on each call that the returned count equals
 * the stored length. Fixed strings cover the places where the formatter has rules of its own, such
 * as the prefix on zero, pointers, unsupported conversions and UTF-16 text. Buffers are filled
 * with Q beforehand, so a write past the given size shows up as a changed byte.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/lib/print.h"

namespace {

// Formats with the image's snprintf into a generous buffer.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
  // Outputs must stay below 512 bytes and contain no zero byte; otherwise the returned count and
  // the length up to the terminator would differ and the check below would fail.
  char buf[512];
  std::memset(buf, 'Q', sizeof(buf));
  int n = boot::snprintf(buf, sizeof(buf), fmt, args...);
  std::string s(buf);
  EXPECT_EQ(static_cast<size_t>(n), s.size()) << fmt;
  return s;
}

template <typename... Args>
std::string host_format(const char* fmt, Args... args) {
  char buf[512];
  // The count is used as the length, so the host's output has to fit the buffer as well.
  int n = std::snprintf(buf, sizeof(buf), fmt, args...);
  return std::string(buf, n);
}

TEST(Snprintf, StoresWhatFitsAndCountsEverything) {
  char buf[16];
  std::memset(buf, 'Q', sizeof(buf));
  // Size 8 leaves room for seven characters and the terminator, while the result is the full
  // length of 10. A caller detects a cut by a result that is not below the size.
  EXPECT_EQ(boot::snprintf(buf, 8, "%s", "0123456789"), 10);
  EXPECT_STREQ(buf, "0123456");
  EXPECT_EQ(buf[8], 'Q');
  std::memset(buf, 'Q', sizeof(buf));
  // With size 0 not even the terminator is written, which is why a null buffer is accepted in the
  // call that only measures.
  EXPECT_EQ(boot::snprintf(buf, 0, "%s", "0123456789"), 10);
  EXPECT_EQ(buf[0], 'Q');
  EXPECT_EQ(boot::snprintf(nullptr, 0, "%d", 12345), 5);
  // Size 1 holds the terminator alone; size 4 is the exact fit for three characters.
  EXPECT_EQ(boot::snprintf(buf, 1, "abc"), 3);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(boot::snprintf(buf, 4, "abc"), 3);
  EXPECT_STREQ(buf, "abc");
}

TEST(Snprintf, SpecifiedOutputs) {
  EXPECT_EQ(format("%5d", -42), "  -42");
  EXPECT_EQ(format("%-5d|", -42), "-42  |");
  EXPECT_EQ(format("%05d", -42), "-0042");
  EXPECT_EQ(format("%+d", 7), "+7");
  EXPECT_EQ(format("% d", 7), " 7");
  EXPECT_EQ(format("%.3d", 7), "007");
  EXPECT_EQ(format("%.0d", 0), "");
  EXPECT_EQ(format("%d", 0), "0");
  EXPECT_EQ(format("%x", 255), "ff");
  EXPECT_EQ(format("%X", 255), "FF");
  EXPECT_EQ(format("%#x", 255), "0xff");
  // Zero keeps its prefix here, where the C standard prints a plain 0. The host comparison skips
  // this case for that reason.
  EXPECT_EQ(format("%#x", 0), "0x0");
  EXPECT_EQ(format("%#X", 0), "0X0");
  EXPECT_EQ(format("%#o", 8), "010");
  EXPECT_EQ(format("%#o", 0), "0");
  EXPECT_EQ(format("%08lx", 0x1ful), "0000001f");
  // Pointers default to 16 digits with leading zeros. The # prefix comes on top of these, and a
  // precision replaces the digit count.
  EXPECT_EQ(format("%p", reinterpret_cast<void*>(0x100)), "0000000000000100");
  EXPECT_EQ(format("%#p", reinterpret_cast<void*>(0x100)), "0x0000000000000100");
  EXPECT_EQ(format("%.4p", reinterpret_cast<void*>(0x100)), "0100");
  // The length modifier cuts the value first: 0x1ff keeps 0xff, which is 255, and 0x18000 keeps
  // 0x8000, which is -32768 as a signed 16-bit number.
  EXPECT_EQ(format("%hhu", 0x1ff), "255");
  EXPECT_EQ(format("%hd", 0x18000), "-32768");
  EXPECT_EQ(format("%lu", ULONG_MAX), "18446744073709551615");
  EXPECT_EQ(format("%ld", LONG_MIN), "-9223372036854775808");
  EXPECT_EQ(format("%lld", LLONG_MIN), "-9223372036854775808");
  EXPECT_EQ(format("%s", static_cast<const char*>(nullptr)), "(null)");
  // The replacement text for null is printed whole or not at all: a precision of 3 cannot hold its
  // six characters, a precision of 6 can.
  EXPECT_EQ(format("%.3s", static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(format("%.6s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(format("%.3s", "abcdef"), "abc");
  EXPECT_EQ(format("%5s|", "ab"), "   ab|");
  EXPECT_EQ(format("%-5s|", "ab"), "ab   |");
  // A negative width from the list means left-justified with width 4. A negative precision counts
  // as none given.
  EXPECT_EQ(format("%*d", -4, 1), "1   ");
  EXPECT_EQ(format("%.*d", -4, 1), "1");
  EXPECT_EQ(format("%5c|%-3c|", 'a', 'b'), "    a|b  |");
  EXPECT_EQ(format("%.0c", 'a'), "a");
  EXPECT_EQ(format("%#5x", 1), "  0x1");
  // The prefix is part of the width, so two characters of 0x and three digits make up the five.
  EXPECT_EQ(format("%#05x", 1), "0x001");
  EXPECT_EQ(format("%#.0x", 0), "");
}

TEST(Snprintf, UnsupportedConversionEndsTheOutput) {
  // Formatting stops at the conversion it does not know, so the text behind it is lost too: the b
  // after %zu never appears. What came before is kept and counted.
  EXPECT_EQ(format("a%zub", size_t{5}), "a");
  EXPECT_EQ(format("abc%"), "abc");
  EXPECT_EQ(format("100%%"), "100%");
  EXPECT_EQ(format("%d%n", 5, static_cast<int*>(nullptr)), "5");
  EXPECT_EQ(format("x%fy", 1.0), "x");
  EXPECT_EQ(format("%5q"), "");
  EXPECT_EQ(format("%-%"), "");  // only a directly doubled '%' prints one
}

TEST(Snprintf, CallersListIsUnchanged) {
  struct helper {
    static void run(const char* fmt, ...) {
      va_list ap;
      va_start(ap, fmt);
      char buf[32];
      // Standard C leaves a list unusable after vsnprintf has read from it. This formatter must
      // not move the caller's list, so the second call and va_arg below all start again at the
      // first argument.
      boot::vsnprintf(buf, sizeof(buf), fmt, ap);
      EXPECT_STREQ(buf, "1 2");
      // The same list formats again from its first argument.
      boot::vsnprintf(buf, sizeof(buf), fmt, ap);
      EXPECT_STREQ(buf, "1 2");
      EXPECT_EQ(va_arg(ap, int), 1);
      va_end(ap);
    }
  };
  helper::run("%d %d", 1, 2);
}

// The conversions where the image's formatter follows the C standard, run
// through many flag, width, precision and length combinations against the
// host's snprintf.
TEST(Snprintf, MatchesTheHostOnTheStandardSubset) {
  const char* flag_sets[] = {"", "-", "+", " ", "#", "0", "-+", "+0", " 0", "#0", "-#", "+ ", "0-"};
  const char* widths[] = {"", "1", "5", "12", "25"};
  const char* precisions[] = {"", ".", ".0", ".1", ".3", ".10", ".22"};
  // Besides the type limits, the values include 9999 and 10000, and 99999999 and 100000000, which
  // lie on either side of the four-digit groups that decimal output is built from.
  const long long values[] = {0,          1,        -1,          7,          -42,       255,      8,
                              32767,      -32768,   65535,       0x12345678, INT_MIN,   INT_MAX,  UINT_MAX,
                              1LL << 40,  -(1LL << 40), LLONG_MIN, LLONG_MAX,  99999999,  100000000, 10000,
                              9999,       123456789012345678LL, 0x8000,  0x1ff};
  struct length {
    const char* text;
    int bits;
  } lengths[] = {{"hh", 8}, {"h", 16}, {"", 32}, {"l", 64}, {"ll", 64}};
  int compared = 0;
  for (const char* flags : flag_sets) {
    for (const char* width : widths) {
      for (const char* precision : precisions) {
        for (const auto& len : lengths) {
          for (char conv : std::string("diouxX")) {
            const bool is_signed = conv == 'd' || conv == 'i';
            // The brackets mark where the field begins and ends, so padding can be seen in a
            // failure message.
            std::string fmt = std::string("[%") + flags + width + precision + len.text + conv + "]";
            for (long long v : values) {
              // '#' with the value 0 is where this formatter differs on
              // purpose (it prints the prefix); compared elsewhere.
              if (std::string(flags).find('#') != std::string::npos && (conv == 'x' || conv == 'X')) {
                // What counts is the value after the modifier has cut it: 0x8000 is zero under hh,
                // and 1LL << 40 is zero at 32 bits. Full width is handled apart because shifting a
                // 64-bit one by 64 is undefined.
                unsigned long long masked = len.bits == 64 ? v : v & ((1ULL << len.bits) - 1);
                if (masked == 0) continue;
              }
              std::string mine, host;
              // A long long is passed for l as well as ll, which relies on long having 64 bits.
              // Narrower lengths travel as int, as variadic arguments do after promotion.
              if (len.bits == 64) {
                mine = format(fmt.c_str(), v);
                host = host_format(fmt.c_str(), v);
              } else {
                int arg = static_cast<int>(v);
                mine = format(fmt.c_str(), arg);
                host = host_format(fmt.c_str(), arg);
              }
              // The first mismatch ends the test, so one broken rule does not report thousands of
              // combinations.
              ASSERT_EQ(mine, host) << fmt << " of " << v << (is_signed ? " (signed)" : "");
              ++compared;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 0);
}

TEST(Snprintf, TextMatchesTheHost) {
  const char* widths[] = {"", "3", "10"};
  const char* precisions[] = {"", ".0", ".2", ".5", ".40"};
  // The precision of 40 is longer than every text here, so it must neither pad nor read past the
  // terminator.
  const char* texts[] = {"", "a", "hello", "a longer text with spaces"};
  for (const char* flags : {"", "-"}) {
    for (const char* width : widths) {
      for (const char* precision : precisions) {
        std::string fmt = std::string("<%") + flags + width + precision + "s>";
        for (const char* t : texts) ASSERT_EQ(format(fmt.c_str(), t), host_format(fmt.c_str(), t)) << fmt;
        // Characters are compared without a precision.
        std::string cfmt = std::string("<%") + flags + width + "c>";
        ASSERT_EQ(format(cfmt.c_str(), 'z'), host_format(cfmt.c_str(), 'z')) << cfmt;
      }
    }
  }
}

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  // Appending byte by byte keeps zero bytes, which a string built from a literal would end at.
  for (int b : list) s += static_cast<char>(b);
  return s;
}

TEST(Snprintf, Utf16TextBecomesUtf8) {
  // The units encode to 2, 3 and 4 bytes of UTF-8, the last two units being one surrogate pair.
  const char16_t mixed[] = {0x00e9, 0x20ac, 0xd83d, 0xde00, 0};
  auto* m = reinterpret_cast<const boot::u16*>(mixed);
  EXPECT_EQ(format("%ls", m), bytes({0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80}));
  // The precision counts output bytes and never splits a character: 4 leaves out the three-byte
  // one since 2 + 3 = 5, and 8 leaves out the pair since 5 + 4 = 9.
  EXPECT_EQ(format("%.4ls", m), bytes({0xc3, 0xa9}));
  EXPECT_EQ(format("%.5ls", m), bytes({0xc3, 0xa9, 0xe2, 0x82, 0xac}));
  EXPECT_EQ(format("%.8ls", m), bytes({0xc3, 0xa9, 0xe2, 0x82, 0xac}));

  // Half a pair becomes U+FFFD, the bytes ef bf bd, and the x after it is still printed.
  const char16_t lone_low[] = {0xdc00, 'x', 0};
  EXPECT_EQ(format("%ls", reinterpret_cast<const boot::u16*>(lone_low)), bytes({0xef, 0xbf, 0xbd, 'x'}));
  const char16_t lone_high[] = {0xd800, 'x', 0};
  EXPECT_EQ(format("%ls", reinterpret_cast<const boot::u16*>(lone_high)), bytes({0xef, 0xbf, 0xbd, 'x'}));
  // A lone high surrogate needs four bytes of room although it prints three.
  EXPECT_EQ(format("%.3ls", reinterpret_cast<const boot::u16*>(lone_high)), "");

  const char16_t ascii[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0};
  EXPECT_EQ(format("%.*ls", 5, reinterpret_cast<const boot::u16*>(ascii)), "abcde");
  const char16_t two_e[] = {0x00e9, 0x00e9, 0};
  EXPECT_EQ(format("%.*ls", 3, reinterpret_cast<const boot::u16*>(two_e)), bytes({0xc3, 0xa9}));
  // The width counts bytes too: two characters of two bytes each fill four, so width 6 adds two
  // blanks and width 5 adds one.
  EXPECT_EQ(format("%6ls|", reinterpret_cast<const boot::u16*>(two_e)), bytes({' ', ' ', 0xc3, 0xa9, 0xc3, 0xa9, '|'}));
  EXPECT_EQ(format("%-5ls|", reinterpret_cast<const boot::u16*>(two_e)), bytes({0xc3, 0xa9, 0xc3, 0xa9, ' ', '|'}));
  {
    // A counted text without a terminator, in a block of exactly its size:
    // the precision stops the conversion before any unit past the count.
    std::vector<boot::u16> counted = {'o', 'p', 't', 's'};
    EXPECT_EQ(format("%.*ls", 4, counted.data()), "opts");
  }
  EXPECT_EQ(format("%ls", static_cast<const boot::u16*>(nullptr)), "(null)");
  // The all-or-nothing rule for the null text holds for wide strings as well.
  EXPECT_EQ(format("%.2ls", static_cast<const boot::u16*>(nullptr)), "");

  EXPECT_EQ(format("%lc", 0x20ac), bytes({0xe2, 0x82, 0xac}));
  EXPECT_EQ(format("%lc", 0x10041), "A");  // only the low 16 bits
  EXPECT_EQ(format("%3lc|", 0xe9), bytes({' ', 0xc3, 0xa9, '|'}));
}

TEST(Snprintf, CutOutputNeverEndsInsideACharacter) {
  const char16_t euros[] = {0x20ac, 0x20ac, 0};
  char buf[8];
  std::memset(buf, 'Q', sizeof(buf));
  // Four bytes are available besides the terminator. The second character would need bytes 3 to 5,
  // so none of it is stored and zeros stand in bytes 3 and 4, yet the count is still 6.
  EXPECT_EQ(boot::snprintf(buf, 5, "%ls", reinterpret_cast<const boot::u16*>(euros)), 6);
  EXPECT_EQ(std::string(buf, 4), bytes({0xe2, 0x82, 0xac, 0}));
  EXPECT_EQ(buf[4], '\0');
  EXPECT_EQ(buf[5], 'Q');

  // Every buffer size: what is stored is a prefix of whole characters.
  const char16_t mixed[] = {'a', 0x00e9, 0x20ac, 0xd83d, 0xde00, 'z', 0};
  const std::string full = format("%ls", reinterpret_cast<const boot::u16*>(mixed));
  // Byte offsets at which a character of the text ends: 1, then 1 + 2, 3 + 3, 6 + 4 and 10 + 1.
  const size_t boundaries[] = {0, 1, 3, 6, 10, 11};
  for (size_t size = 1; size <= full.size() + 1; ++size) {
    std::vector<char> b(size + 4, 'Q');
    EXPECT_EQ(boot::snprintf(b.data(), size, "%ls", reinterpret_cast<const boot::u16*>(mixed)),
              static_cast<int>(full.size()));
    std::string stored(b.data());
    size_t want = 0;
    for (size_t edge : boundaries) {
      // One byte goes to the terminator, so the last boundary up to size - 1 is what may be
      // stored. For size 6 that is 3, because the next character ends at 6.
      if (edge <= size - 1) want = edge;
    }
    EXPECT_EQ(stored, full.substr(0, want)) << "size " << size;
    EXPECT_EQ(b[size], 'Q') << "size " << size;
  }
}

TEST(DecimalHelpers, FourDigitGroups) {
  char buf[8] = "xxxxxxx";
  // The pointer marks the end of the group: the four digits go in front of it, and the value
  // divided by 10000 is returned for the next group to the left. 123456789 stores 6789 and returns
  // 12345.
  EXPECT_EQ(boot::put_decimal_group(buf + 4, 123456789), 12345u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(boot::put_decimal_group(buf + 4, 7), 0u);
  EXPECT_EQ(std::string(buf, 4), "0007");
  for (unsigned v : {0u, 1u, 9u, 10u, 999u, 1000u, 5555u, 9999u}) {
    boot::put_four_digits(buf + 4, v);
    char want[8];
    std::snprintf(want, sizeof(want), "%04u", v);
    EXPECT_EQ(std::string(buf, 4), want);
  }
}

TEST(DecimalHelpers, EveryMagnitudeOf64Bits) {
  for (int shift = 0; shift < 64; ++shift) {
    // Values around each power of two, plus the all-ones value of each width, reach every decimal
    // length.
    for (unsigned long long v : {1ULL << shift, (1ULL << shift) - 1, (1ULL << shift) + 1, ~0ULL >> shift}) {
      char want[32];
      std::snprintf(want, sizeof(want), "%llu", v);
      EXPECT_EQ(format("%llu", v), want);
    }
  }
  unsigned long long v = 1;
  // The last round uses 10 to the 19th, which still fits 64 bits. The multiplication after it
  // wraps, but that result is not used.
  for (int i = 0; i < 20; ++i, v *= 10) {
    for (unsigned long long w : {v - 1, v, v + 1}) {
      char want[32];
      std::snprintf(want, sizeof(want), "%llu", w);
      EXPECT_EQ(format("%llu", w), want);
    }
  }
}

TEST(ReadFieldWidth, DigitsStarOrNothing) {
  struct helper {
    static void run(int expected_star, ...) {
      va_list ap;
      va_start(ap, expected_star);
      const char* fmt = "123x";
      EXPECT_EQ(boot::read_field_width(&fmt, &ap), 123);
      EXPECT_STREQ(fmt, "x");
      // Without a digit or star the result is 0 and the format pointer stays put. No argument may
      // be taken either, or the star below would miss its value.
      EXPECT_EQ(boot::read_field_width(&fmt, &ap), 0);
      EXPECT_STREQ(fmt, "x");
      const char* star = "*d";
      // The star returns the argument with its sign, leaving it to the caller to read a negative
      // width as left-justified.
      EXPECT_EQ(boot::read_field_width(&star, &ap), expected_star);
      EXPECT_STREQ(star, "d");
      va_end(ap);
    }
  };
  // The first -17 is the expected result, the second the argument that the star reads.
  helper::run(-17, -17);
}

}  // namespace
