#include "image/lib/string.h"

#include "image/lib/console.h"

namespace boot {
namespace {

// An 8-byte word that may sit at any address and may alias any object: the
// forward copy moves words regardless of the alignment of either side.  A
// packed record, because an alignment lowered on a typedef is not honoured
// by every compiler.
struct __attribute__((packed, may_alias)) unaligned_word {
  u64 value;
};

// The copy loops below must stay loops: if the compiler turned one into a
// call of memcpy or memset, the image's own memcpy would call itself.  The
// empty asm statement hides the loop's shape from that transformation.
inline void keep_loop() { asm volatile("" ::: "memory"); }

void copy_forward(u8* d, const u8* s, u64 n) {
  u64 words = n / 8;
  for (u64 i = 0; i < words; ++i) {
    // Each word is read before it is written, in ascending order, which keeps
    // the copy correct when the destination lies below an overlapping source.
    u64 w = reinterpret_cast<const unaligned_word*>(s + i * 8)->value;
    reinterpret_cast<unaligned_word*>(d + i * 8)->value = w;
    keep_loop();
  }
  for (u64 i = words * 8; i < n; ++i) {
    d[i] = s[i];
    keep_loop();
  }
}

void copy_backward(u8* d, const u8* s, u64 n) {
  for (u64 i = n; i > 0; --i) {
    d[i - 1] = s[i - 1];
    keep_loop();
  }
}

// True when the destination starts inside the source, the one case in which
// an ascending copy would overwrite bytes before it has read them.
bool needs_backward_copy(const void* dest, const void* src, u64 n) {
  uptr d = reinterpret_cast<uptr>(dest);
  uptr s = reinterpret_cast<uptr>(src);
  return s < d && d - s < n;
}

int bytes_differ(const void* a, const void* b, u64 n) {
  const u8* x = static_cast<const u8*>(a);
  const u8* y = static_cast<const u8*>(b);
  for (u64 i = 0; i < n; ++i) {
    if (x[i] != y[i]) return 1;
  }
  return 0;
}

}  // namespace

void* memmove(void* dest, const void* src, u64 n) {
  if (needs_backward_copy(dest, src, n)) {
    copy_backward(static_cast<u8*>(dest), static_cast<const u8*>(src), n);
  } else {
    copy_forward(static_cast<u8*>(dest), static_cast<const u8*>(src), n);
  }
  return dest;
}

void* memcpy(void* dest, const void* src, u64 n) {
  if (needs_backward_copy(dest, src, n)) {
    warn_message(memcpy_overlap_warning);
    return memmove(dest, src, n);
  }
  copy_forward(static_cast<u8*>(dest), static_cast<const u8*>(src), n);
  return dest;
}

void* memset(void* dest, int c, u64 n) {
  u8* d = static_cast<u8*>(dest);
  for (u64 i = 0; i < n; ++i) {
    d[i] = static_cast<u8>(c);
    keep_loop();
  }
  return dest;
}

int memcmp(const void* a, const void* b, u64 n) { return bytes_differ(a, b, n); }

int bcmp(const void* a, const void* b, u64 n) { return bytes_differ(a, b, n); }

u64 strlen(const char* s) {
  u64 n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

u64 strnlen(const char* s, u64 maxlen) {
  u64 n = 0;
  while (n < maxlen && s[n] != '\0') ++n;
  return n;
}

int strcmp(const char* a, const char* b) {
  const u8* x = reinterpret_cast<const u8*>(a);
  const u8* y = reinterpret_cast<const u8*>(b);
  for (u64 i = 0;; ++i) {
    if (x[i] == 0 && y[i] == 0) return 0;
    int diff = static_cast<int>(x[i]) - static_cast<int>(y[i]);
    if (diff != 0) return diff;
  }
}

int strncmp(const char* a, const char* b, u64 n) {
  const u8* x = reinterpret_cast<const u8*>(a);
  const u8* y = reinterpret_cast<const u8*>(b);
  for (u64 i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    if (x[i] == 0) return 0;
  }
  return 0;
}

char* strstr(const char* haystack, const char* needle) {
  if (needle[0] == '\0') return const_cast<char*>(haystack);
  u64 m = strlen(needle);
  u64 h = strlen(haystack);
  if (h == 0 || h < m) return nullptr;
  for (u64 i = 0; i <= h - m; ++i) {
    if (bytes_differ(haystack + i, needle, m) == 0) return const_cast<char*>(haystack + i);
  }
  return nullptr;
}

char* strchr(const char* s, int c) {
  char wanted = static_cast<char>(c);
  for (;; ++s) {
    if (*s == wanted) return const_cast<char*>(s);
    if (*s == '\0') return nullptr;
  }
}

}  // namespace boot
