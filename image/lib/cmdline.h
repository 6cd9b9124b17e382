// Readers of the kernel command line, which the boot-parameter page points
// to.  Two notions of separator coexist:
//  - the whole-word lookups split words at every byte 0x01-0x20, know no
//    quoting, and read no further than the 64 KiB window that starts at the
//    command line's address with its low 4 bits cleared;
//  - the tokenizer and skip_whitespace use the space class of
//    char_class_table (0x09-0x0D, 0x20, 0xA0) and honour double quotes.
#pragma once

#include "image/lib/types.h"

namespace boot {

// Latin-1 character classes, indexed by the unsigned byte.
inline constexpr u8 char_class_upper = 0x01;
inline constexpr u8 char_class_lower = 0x02;
inline constexpr u8 char_class_digit = 0x04;
inline constexpr u8 char_class_control = 0x08;
inline constexpr u8 char_class_punct = 0x10;
inline constexpr u8 char_class_space = 0x20;
inline constexpr u8 char_class_hex_letter = 0x40;
inline constexpr u8 char_class_hard_space = 0x80;
extern const u8 char_class_table[256];

// The command line's address from the current boot-parameter page; 0 when
// there is none (or no page).
u64 cmdline_address();

// Length of the value of the last word option=value, or -1 when there is no
// such word or the address is 0.  buf receives the value cut to bufsize - 1
// bytes and NUL-terminated; the result is the full length even when cut.
int cmdline_lookup_in(u64 address, const char* option, char* buf, int bufsize);
int cmdline_lookup(const char* option, char* buf, int bufsize);

// 1-based byte position of the first word equal to option; 0 when there is
// none; -1 when the address is 0.
int cmdline_has_flag_in(u64 address, const char* option);
int cmdline_has_flag(const char* option);

// The first byte of s that is not in the space class.
char* skip_whitespace(const char* s);

// True when one item of the comma-separated list equals word exactly.
bool option_list_has_word(const char* list, const char* word);

// Splits the next argument of a writable command line in place: *param gets
// the name, *val the value (or null when there is no '='), with the outer
// quotes removed.  Returns where the next argument begins.
char* cmdline_next_argument(char* args, char** param, char** val);

// ---------------------------------------------------------------------------
// The whole-word lookups themselves, over any way of reading the window: the
// image reads it through a pointer, the setup program through a segment (it
// runs in real mode, with the command line outside its own segment).
//
// A Window is a cursor, constructed from the command line's address, that
// stands on the command line's first byte: ended() is true once it has left
// the window, byte() reads the byte under it, next() steps on, and
// since(earlier) counts the bytes from an earlier copy of the cursor to it.
inline constexpr u32 cmdline_window_size = 0x10000;

// Words of the lookups end at every byte up to 0x20 (the NUL included).
constexpr bool cmdline_word_separator(u8 c) { return c <= 0x20; }

// cmdline_lookup_in through a Window.
template <class Window, class Address>
[[gnu::always_inline]] inline int cmdline_window_lookup(Address address, const char* option, char* buf,
                                                        int bufsize) {
  if (address == 0) return -1;

  enum { between_words, matching, skipping, copying } state = between_words;
  const u8* wanted = nullptr;
  int result = -1;
  char* write = buf;
  for (Window w(address); !w.ended(); w.next()) {
    const u8 c = w.byte();
    if (c == 0) break;
    if (state == between_words) {
      if (cmdline_word_separator(c)) continue;
      wanted = reinterpret_cast<const u8*>(option);
      state = matching;
    }
    switch (state) {
      case matching:
        if (cmdline_word_separator(c)) {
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
        if (cmdline_word_separator(c)) state = between_words;
        break;
      case copying:
        if (cmdline_word_separator(c)) {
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

// cmdline_has_flag_in through a Window.
template <class Window, class Address>
[[gnu::always_inline]] inline int cmdline_window_has_flag(Address address, const char* option) {
  if (address == 0) return -1;
  if (*option == '\0') return 0;

  const Window start(address);
  Window w = start;
  while (!w.ended() && w.byte() != 0) {
    if (cmdline_word_separator(w.byte())) {
      w.next();
      continue;
    }
    const Window word = w;
    const u8* o = reinterpret_cast<const u8*>(option);
    // A separator ends the word even where the option holds the same byte:
    // an option with a blank or control byte in it is never a whole word.
    while (*o != 0 && !w.ended() && w.byte() == *o && !cmdline_word_separator(*o)) {
      w.next();
      ++o;
    }
    if (*o == 0) {
      // A word that runs into the window's end cannot be known to be whole.
      if (w.ended()) return 0;
      if (cmdline_word_separator(w.byte())) return static_cast<int>(word.since(start)) + 1;
    }
    while (!w.ended() && !cmdline_word_separator(w.byte())) w.next();
  }
  return 0;
}

}  // namespace boot
