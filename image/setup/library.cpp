// The setup program's own small library: copies inside the setup segment,
// string compares, the number parser and the command-line lookups through a
// real-mode window.
#include "image/setup/setup.h"

namespace boot {

void memcpy(void* dest, const void* src, u16 n) {
  u8* d = static_cast<u8*>(dest);
  const u8* s = static_cast<const u8*>(src);
  // Forward, four bytes at a time, then the rest; no overlap test.
  while (n >= 4) {
    u32 w;
    __builtin_memcpy(&w, s, 4);
    __builtin_memcpy(d, &w, 4);
    d += 4;
    s += 4;
    n = static_cast<u16>(n - 4);
  }
  while (n--) *d++ = *s++;
}

void memset(void* dest, int c, u16 n) {
  u8* d = static_cast<u8*>(dest);
  while (n--) *d++ = static_cast<u8>(c);
}

int strcmp(const char* a, const char* b) {
  const u8* x = reinterpret_cast<const u8*>(a);
  const u8* y = reinterpret_cast<const u8*>(b);
  while (*x && *x == *y) {
    ++x;
    ++y;
  }
  return int(*x) - int(*y);
}

int strncmp(const char* a, const char* b, usize n) {
  const u8* x = reinterpret_cast<const u8*>(a);
  const u8* y = reinterpret_cast<const u8*>(b);
  for (; n != 0; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
    if (*x == 0) break;
  }
  return 0;
}

usize strnlen(const char* s, usize max) {
  usize n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

int isxdigit(int ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
}

namespace {

u32 digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<u32>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<u32>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<u32>(c - 'A' + 10);
  return 99;
}

}  // namespace

u64 rm_parse_u64(const char* s, char** end, u32 base) {
  if (base == 0) {
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16) {
      base = 16;
      s += 2;
    } else if (s[0] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  } else if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s += 2;
  }
  u64 value = 0;
  for (u32 d; (d = digit_value(*s)) < base; ++s) value = value * base + d;
  if (end) *end = const_cast<char*>(s);
  return value;
}

// ---------------------------------------------------------------------------
// The command line lies below 1 MiB; it is read through segment address/16,
// from offset address%16 up to the end of that segment: the same 64 KiB
// window as the protected-mode readers use.
namespace {

struct window_reader {
  u16 segment;
  u32 offset;  // up to 0x10000, which is the end
  bool more() { return offset < 0x10000 && rm_far_read8(segment, static_cast<u16>(offset)) != 0; }
  u8 byte() { return rm_far_read8(segment, static_cast<u16>(offset)); }
};

bool separator(u8 c) { return c <= 0x20; }

}  // namespace

int rm_option_value(u32 address, const char* option, char* buf, int size) {
  if (address == 0) return -1;
  enum { between_words, matching, skipping, copying } state = between_words;
  const char* wanted = option;
  int result = -1;
  char* write = buf;
  for (window_reader r{static_cast<u16>(address >> 4), address & 0xf}; r.more(); ++r.offset) {
    const u8 c = r.byte();
    if (state == between_words) {
      if (separator(c)) continue;
      wanted = option;
      state = matching;
    }
    switch (state) {
      case matching:
        if (separator(c)) {
          state = between_words;
        } else if (c == '=' && *wanted == 0) {
          write = buf;  // the last matching word decides
          result = 0;
          state = copying;
        } else if (c == static_cast<u8>(*wanted)) {
          ++wanted;
        } else {
          state = skipping;
        }
        break;
      case skipping:
        if (separator(c)) state = between_words;
        break;
      case copying:
        if (separator(c)) {
          state = between_words;
        } else {
          if (result + 1 < size) *write++ = static_cast<char>(c);
          ++result;
        }
        break;
      case between_words:
        break;
    }
  }
  if (size > 0) *write = '\0';
  return result;
}

int rm_option_flag(u32 address, const char* word) {
  if (address == 0) return -1;
  if (*word == 0) return 0;
  const u32 start = address & 0xf;
  window_reader r{static_cast<u16>(address >> 4), start};
  while (r.more()) {
    if (separator(r.byte())) {
      ++r.offset;
      continue;
    }
    const u32 first = r.offset;
    const char* o = word;
    while (*o != 0 && r.offset < 0x10000 && !separator(r.byte()) && r.byte() == static_cast<u8>(*o)) {
      ++r.offset;
      ++o;
    }
    if (*o == 0) {
      // A word that runs into the window's end cannot be known to be whole.
      if (r.offset >= 0x10000) return 0;
      if (separator(r.byte())) return static_cast<int>(first - start) + 1;
    }
    while (r.offset < 0x10000 && !separator(r.byte())) ++r.offset;
  }
  return 0;
}

int rm_cmdline_flag(const char* word) {
  const u32 address = rm_boot_page.header.cmdline_addr_low;
  if (address >= real_mode_limit) return -1;
  return rm_option_flag(address, word);
}

int rm_cmdline_value(const char* option, char* buf, int size) {
  const u32 address = rm_boot_page.header.cmdline_addr_low;
  if (address >= real_mode_limit) return -1;
  return rm_option_value(address, option, buf, size);
}

}  // namespace boot
