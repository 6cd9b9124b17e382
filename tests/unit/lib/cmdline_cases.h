// The whole-word lookups' cases, run against both users of the one
// implementation (image/lib/cmdline.h): the image's readers, which reach the
// command line through a pointer, and the setup program's, which reach it
// through a segment.  Each test file describes its user once and runs every
// check below on it.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "image/lib/types.h"

namespace boot::test {

// One user of the lookups as the checks drive it.
struct cmdline_user {
  // 64 KiB of memory that the user reads at `address` (16-byte aligned):
  // window[i] is the byte at address + i.
  u8* window;
  u64 address;
  std::function<int(u64 address, const char* option, char* buf, int bufsize)> lookup;
  std::function<int(u64 address, const char* option)> has_flag;

  // Puts text and its NUL at the window's start; returns its address.
  u64 line(const std::string& text) const {
    std::memcpy(window, text.c_str(), text.size() + 1);
    return address;
  }
};

struct cmdline_lookup_case {
  std::string cmdline;
  std::string option;
  int bufsize;
  int result;
  std::string stored;  // buf's string afterwards (when bufsize > 0)
};

inline void check_cmdline_lookups(const cmdline_user& user) {
  const cmdline_lookup_case cases[] = {
      {"a=1 b=2 a=33", "a", 8, 2, "33"},
      {"a=1 b=2 a=33", "a", 2, 2, "3"},
      {"a=1 b=2 a=33", "b", 8, 1, "2"},
      {"a=1 b=2 a=33", "c", 8, -1, ""},
      // No buffer at all: nothing is stored, the length is still the full one.
      {"a=1 b=2 a=33", "a", 0, 2, ""},
      {"a=1 b=2 a=33", "a", -1, 2, ""},
      {"a=1 b=2 a=33", "a", -5, 2, ""},
      {"a=1 b=2 a=33", "a", INT_MIN, 2, ""},
      {"a=333 a=1", "a", 8, 1, "1"},  // a later, shorter value leaves no trace
      {"ab=1", "a", 8, -1, ""},
      {"a", "a", 8, -1, ""},
      {"a=", "a", 8, 0, ""},
      {"a=b=c", "a", 8, 3, "b=c"},
      {"x =v =w y", "", 8, 1, "w"},  // empty option: last word beginning with '='
      {"ba=1", "a", 8, -1, ""},
      {"a=1\tb=2", "b", 8, 1, "2"},     // a tab separates words
      {"a=1\x01" "b=2", "b", 8, 1, "2"},  // so does any control byte
      {"a=1\xa0" "b=2", "a", 16, 5, "1\xa0" "b=2"},  // 0xA0 does not
      {"acpi=off acpi_rsdp=0x1000", "acpi", 16, 3, "off"},
      {"acpi_rsdp=0x1000 acpi=rsdt", "acpi_rsdp", 16, 6, "0x1000"},
      {"\"a=1\"", "a", 8, -1, ""},  // no quoting
      {"", "a", 8, -1, ""},
      {"a=longvalue", "a", 5, 9, "long"},
  };
  for (const auto& c : cases) {
    char buf[32];
    std::memset(buf, 'Q', sizeof(buf));
    EXPECT_EQ(user.lookup(user.line(c.cmdline), c.option.c_str(), buf, c.bufsize), c.result)
        << c.cmdline << " / " << c.option << " / " << c.bufsize;
    if (c.bufsize > 0) {
      EXPECT_EQ(std::string(buf), c.stored) << c.cmdline << " / " << c.option;
      // Nothing past the buffer's size.
      EXPECT_EQ(buf[c.bufsize], 'Q') << c.cmdline;
    } else {
      EXPECT_EQ(buf[0], 'Q') << c.cmdline << " / " << c.bufsize;
    }
  }
}

struct cmdline_flag_case {
  std::string cmdline;
  std::string option;
  int result;
};

inline void check_cmdline_flags(const cmdline_user& user) {
  const cmdline_flag_case cases[] = {
      {"x quiet quiet", "quiet", 3},
      {"quietly", "quiet", 0},
      {"quiet=1", "quiet", 0},
      {"", "quiet", 0},
      {"quiet", "quiet", 1},
      {"  quiet", "quiet", 3},
      {"noquiet quiet", "quiet", 9},
      {"qui et", "quiet", 0},
      {"a\tquiet\n", "quiet", 3},
      {"a\tdebug", "debug", 3},
      {"a\xa0quiet", "quiet", 0},  // 0xA0 is a word byte here
      {"mem_encrypt=on mem_encrypt=off", "mem_encrypt=off", 16},
      {"x y", "", 0},  // an empty option never matches
      {"debug", "", 0},
      {"a b", "a b", 0},  // words never hold a separator, whatever the option
      {"x a\tb", "a\tb", 0},
      {"quiet  x", "quiet ", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user.has_flag(user.line(c.cmdline), c.option.c_str()), c.result) << c.cmdline << " / " << c.option;
  }
}

// Address 0 is no command line: both lookups say -1, the buffer is untouched.
inline void check_no_cmdline(const cmdline_user& user) {
  char buf[4] = {'Q', 'Q', 'Q', 'Q'};
  EXPECT_EQ(user.lookup(0, "a", buf, 4), -1);
  EXPECT_EQ(buf[0], 'Q');
  EXPECT_EQ(user.has_flag(0, "a"), -1);
}

// The lookups read no further than the 64 KiB window based at the command
// line's 16-byte-aligned start, even without a terminating NUL.
inline void check_cmdline_window_end(const cmdline_user& user) {
  constexpr size_t window = 0x10000;
  auto end_with = [&](const std::string& tail) {
    std::memset(user.window, 'a', window);
    std::memcpy(user.window + window - tail.size(), tail.data(), tail.size());
  };
  for (size_t offset : {0, 1, 8, 15}) {
    const u64 cmdline = user.address + offset;
    char buf[8];
    end_with(" k=val quiet");
    EXPECT_EQ(user.lookup(cmdline, "k", buf, sizeof(buf)), 3) << offset;
    EXPECT_STREQ(buf, "val");
    // The word that runs into the window's end is not known to be whole.
    EXPECT_EQ(user.has_flag(cmdline, "quiet"), 0) << offset;
    user.window[window - 1] = ' ';
    EXPECT_EQ(user.has_flag(cmdline, "quie"), static_cast<int>(window - 5 - offset + 1)) << offset;
    // A value that runs into the window's end stops there.
    end_with(" edd=abc");
    EXPECT_EQ(user.lookup(cmdline, "edd", buf, sizeof(buf)), 3) << offset;
    EXPECT_STREQ(buf, "abc");
  }
}

}  // namespace boot::test
