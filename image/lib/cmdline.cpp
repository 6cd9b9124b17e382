/*
 * Looks up whole-word options in the kernel command line and splits writable argument text in
 * place. The lookups take an address, by default from the current boot-parameter page, and run the
 * header's window templates over a pointer cursor that bounds the reads. The tokenizer instead
 * works on a NUL-terminated string and takes its blanks from a class table built at compile time.
 */
#include "image/lib/cmdline.h"

#include "image/lib/ground_state.h"
#include "image/lib/records/boot_records.h"
#include "image/lib/string.h"

namespace boot {
namespace {

// Classes can overlap: 'A' gets upper and hex letter (0x41), a tab control and space (0x28), and
// 0x20 space and hard space (0xa0).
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

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
bool is_space(char c) { return (char_class_table[static_cast<u8>(c)] & char_class_space) != 0; }

// The window in the image's own address space, up to one past its last
// byte: the command line's 16-byte-aligned start plus 64 KiB.
class memory_window {
 public:
  // For address 0x12345 the end is 0x12340 + 0x10000 = 0x22340, so 0xfffb bytes can be read.
  explicit memory_window(u64 address)
      : p_(reinterpret_cast<const u8*>(address)),
        end_(reinterpret_cast<const u8*>((address & ~u64{0xf}) + cmdline_window_size)) {}
  bool ended() const { return p_ >= end_; }
  u8 byte() const { return *p_; }
  void next() { ++p_; }
  u64 since(const memory_window& earlier) const { return static_cast<u64>(p_ - earlier.p_); }

 private:
  const u8* p_;
  const u8* end_;
};

}  // namespace

#define BOOT_CLASS4(b) classify(b), classify(b + 1), classify(b + 2), classify(b + 3)
#define BOOT_CLASS16(b) BOOT_CLASS4(b), BOOT_CLASS4(b + 4), BOOT_CLASS4(b + 8), BOOT_CLASS4(b + 12)
#define BOOT_CLASS64(b) BOOT_CLASS16(b), BOOT_CLASS16(b + 16), BOOT_CLASS16(b + 32), BOOT_CLASS16(b + 48)
// Entry i is classify(i). The header's extern declaration gives this constexpr array external
// linkage.
constexpr u8 char_class_table[256] = {BOOT_CLASS64(0), BOOT_CLASS64(64), BOOT_CLASS64(128), BOOT_CLASS64(192)};
#undef BOOT_CLASS64
#undef BOOT_CLASS16
#undef BOOT_CLASS4

u64 cmdline_address() {
  const boot_param_page* page = ground_state.current_boot_param_page;
  return page != nullptr ? page_cmdline_address(*page) : 0;
}

int cmdline_lookup_in(u64 address, const char* option, char* buf, int bufsize) {
  return cmdline_window_lookup<memory_window>(address, option, buf, bufsize);
}

// With address 0 the result is -1 and buf stays unwritten, so check the result before reading buf.
int cmdline_lookup(const char* option, char* buf, int bufsize) {
  return cmdline_lookup_in(cmdline_address(), option, buf, bufsize);
}

int cmdline_has_flag_in(u64 address, const char* option) {
  return cmdline_window_has_flag<memory_window>(address, option);
}

int cmdline_has_flag(const char* option) { return cmdline_has_flag_in(cmdline_address(), option); }

// Stops at the terminator too, since NUL is not in the space class.
char* skip_whitespace(const char* s) {
  while (is_space(*s)) ++s;
  return const_cast<char*>(s);
}

bool option_list_has_word(const char* list, const char* word) {
  if (*list == '\0') return false;
  const u64 n = strlen(word);
  for (;;) {
    // Equal first n bytes hold no NUL, so list[n] is still inside the string. The test on it keeps
    // "ab" from matching the item "abc".
    if (strncmp(list, word, n) == 0 && (list[n] == ',' || list[n] == '\0')) return true;
    while (*list != ',' && *list != '\0') ++list;
    if (*list == ',') ++list;
    // An empty item after a trailing comma is never compared.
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
      // Looking one byte ahead leaves i on the argument's last byte, with a closing quote there
      // already counted.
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
      // Quotes may enclose the value or the whole argument: a="b c" and "a=b c" both give name a
      // and value b c.
      if (**val == '"') {
        ++*val;
        if (args[last] == '"') args[last] = '\0';
      } else if (began_quoted && args[last] == '"') {
        args[last] = '\0';
      }
    }
  }

  if (args[end] == '\0') return args + end;
  // With a leading blank end is 0, so this store makes the name empty.
  args[end] = '\0';
  return skip_whitespace(args + end + 1);
}

}  // namespace boot
