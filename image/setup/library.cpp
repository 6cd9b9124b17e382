// The setup program's own small library: copies inside the setup segment,
// string compares, the number parser and the command-line lookups through a
// real-mode window.
#include "image/setup/setup.h"

#include "image/lib/cmdline.h"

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
// window as the protected-mode readers use, with the same lookups.
namespace {

// The window as the setup program reads it: through the segment the command
// line starts in, by offset.
class segment_window {
 public:
  explicit segment_window(u32 address) : segment_(static_cast<u16>(address >> 4)), offset_(address & 0xf) {}
  bool ended() const { return offset_ >= cmdline_window_size; }
  u8 byte() const { return rm_far_read8(segment_, static_cast<u16>(offset_)); }
  void next() { ++offset_; }
  u32 since(const segment_window& earlier) const { return offset_ - earlier.offset_; }

 private:
  u16 segment_;
  u32 offset_;  // up to cmdline_window_size, which is the end
};

}  // namespace

int rm_option_value(u32 address, const char* option, char* buf, int size) {
  return cmdline_window_lookup<segment_window>(address, option, buf, size);
}

int rm_option_flag(u32 address, const char* word) { return cmdline_window_has_flag<segment_window>(address, word); }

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
