#include "image/lib/cmdline.h"

#include "image/decompressor/boot_records.h"
#include "image/lib/string.h"

namespace boot {
namespace {

constexpr u8 classify(int c) {
  u8 bits = 0;
  if ((c >= 0x41 && c <= 0x5a) || (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xde)) bits |= char_class_upper;
  if ((c >= 0x61 && c <= 0x7a) || (c >= 0xdf && c <= 0xf6) || (c >= 0xf8 && c <= 0xff)) bits |= char_class_lower;
  if (c >= '0' && c <= '9') bits |= char_class_digit;
  if (c <= 0x1f || c == 0x7f) bits |= char_class_control;
  if ((c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
      (c >= 0x7b && c <= 0x7e) || (c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7)
    bits |= char_class_punct;
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0) bits |= char_class_space;
  if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) bits |= char_class_hex_letter;
  if (c == 0x20 || c == 0xa0) bits |= char_class_hard_space;
  return bits;
}

// Words of the lookups end at every byte up to 0x20 (the NUL included).
bool is_word_separator(u8 c) { return c <= 0x20; }

bool is_space(char c) { return (char_class_table[static_cast<u8>(c)] & char_class_space) != 0; }

// One past the last byte a lookup may read: the 64 KiB window based at the
// command line's 16-byte-aligned start.
const u8* window_end(u64 address) { return reinterpret_cast<const u8*>((address & ~u64{0xf}) + 0x10000); }

}  // namespace

#define BOOT_CLASS4(b) classify(b), classify(b + 1), classify(b + 2), classify(b + 3)
#define BOOT_CLASS16(b) BOOT_CLASS4(b), BOOT_CLASS4(b + 4), BOOT_CLASS4(b + 8), BOOT_CLASS4(b + 12)
#define BOOT_CLASS64(b) BOOT_CLASS16(b), BOOT_CLASS16(b + 16), BOOT_CLASS16(b + 32), BOOT_CLASS16(b + 48)
constexpr u8 char_class_table[256] = {BOOT_CLASS64(0), BOOT_CLASS64(64), BOOT_CLASS64(128), BOOT_CLASS64(192)};
#undef BOOT_CLASS64
#undef BOOT_CLASS16
#undef BOOT_CLASS4

u64 cmdline_address() {
  const boot_param_page* page = current_boot_param_page;
  return page != nullptr ? page_cmdline_address(*page) : 0;
}

int cmdline_lookup_in(u64 address, const char* option, char* buf, int bufsize) {
  if (address == 0) return -1;

  enum { between_words, matching, skipping, copying } state = between_words;
  const u8* wanted = nullptr;
  int result = -1;
  char* write = buf;

  const u8* end = window_end(address);
  for (const u8* p = reinterpret_cast<const u8*>(address); p < end && *p != 0; ++p) {
    const u8 c = *p;
    if (state == between_words) {
      if (is_word_separator(c)) continue;
      wanted = reinterpret_cast<const u8*>(option);
      state = matching;
    }
    switch (state) {
      case matching:
        if (is_word_separator(c)) {
          state = between_words;
        } else if (c == '=' && *wanted == 0) {
          // Every match restarts the copy, so the last matching word decides.
          write = buf;
          result = 0;
          state = copying;
        } else if (c == *wanted) {
          ++wanted;
        } else {
          state = skipping;
        }
        break;
      case skipping:
        if (is_word_separator(c)) state = between_words;
        break;
      case copying:
        if (is_word_separator(c)) {
          state = between_words;
        } else {
          // result + 1 < bufsize is result < bufsize - 1 without overflow at INT_MIN.
          if (result + 1 < bufsize) *write++ = static_cast<char>(c);
          ++result;
        }
        break;
      case between_words:
        break;
    }
  }
  // A negative size is no buffer at all, just like 0.
  if (bufsize > 0) *write = '\0';
  return result;
}

int cmdline_lookup(const char* option, char* buf, int bufsize) {
  return cmdline_lookup_in(cmdline_address(), option, buf, bufsize);
}

int cmdline_has_flag_in(u64 address, const char* option) {
  if (address == 0) return -1;
  if (*option == '\0') return 0;

  const u8* start = reinterpret_cast<const u8*>(address);
  const u8* end = window_end(address);
  const u8* p = start;
  while (p < end && *p != 0) {
    if (is_word_separator(*p)) {
      ++p;
      continue;
    }
    const u8* word = p;
    const u8* o = reinterpret_cast<const u8*>(option);
    // A separator ends the word even where the option holds the same byte:
    // an option with a blank or control byte in it is never a whole word.
    while (*o != 0 && p < end && !is_word_separator(*p) && *p == *o) {
      ++p;
      ++o;
    }
    if (*o == 0) {
      // A word that runs into the window's end cannot be known to be whole.
      if (p >= end) return 0;
      if (is_word_separator(*p)) return static_cast<int>(word - start) + 1;
    }
    while (p < end && !is_word_separator(*p)) ++p;
  }
  return 0;
}

int cmdline_has_flag(const char* option) { return cmdline_has_flag_in(cmdline_address(), option); }

char* skip_whitespace(const char* s) {
  while (is_space(*s)) ++s;
  return const_cast<char*>(s);
}

bool option_list_has_word(const char* list, const char* word) {
  if (*list == '\0') return false;
  const u64 n = strlen(word);
  for (;;) {
    if (strncmp(list, word, n) == 0 && (list[n] == ',' || list[n] == '\0')) return true;
    while (*list != ',' && *list != '\0') ++list;
    if (*list == ',') ++list;
    if (*list == '\0') return false;
  }
}

char* cmdline_next_argument(char* args, char** param, char** val) {
  bool in_quotes = false;
  bool began_quoted = false;
  if (*args == '"') {
    ++args;
    in_quotes = true;
    began_quoted = true;
  }

  u64 end = 0;
  if (*args == '\0' || (is_space(*args) && !in_quotes)) {
    *param = args;
    *val = nullptr;
  } else {
    bool has_equals = false;
    u64 equals = 0;
    u64 i = 0;
    for (;; ++i) {
      if (!has_equals && args[i] == '=') {
        // A leading '=' belongs to the name.
        if (i != 0) {
          has_equals = true;
          equals = i;
        }
      } else if (args[i] == '"') {
        in_quotes = !in_quotes;
      }
      char next = args[i + 1];
      if (next == '\0' || (is_space(next) && !in_quotes)) break;
    }
    const u64 last = i;
    end = last + 1;

    *param = args;
    if (!has_equals) {
      *val = nullptr;
      if (began_quoted && args[last] == '"') args[last] = '\0';
    } else {
      args[equals] = '\0';
      *val = args + equals + 1;
      if (**val == '"') {
        ++*val;
        if (args[last] == '"') args[last] = '\0';
      } else if (began_quoted && args[last] == '"') {
        args[last] = '\0';
      }
    }
  }

  if (args[end] == '\0') return args + end;
  args[end] = '\0';
  return skip_whitespace(args + end + 1);
}

}  // namespace boot
