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

}  // namespace boot
