// Number parsers for command-line values.  None skips white space or
// allocates.  A digit is 0-9, a-f or A-F; a digit not below the base ends the
// number like any other character.
#pragma once

#include "image/lib/types.h"

namespace boot {

// Error results of the strict parsers (negated POSIX numbers).
inline constexpr int error_invalid_argument = -22;
inline constexpr int error_out_of_range = -34;

// Lenient: stops at the first unusable character and reports it through end
// (when not null).  Base 0 picks 16 ("0x" + hex digit), 8 (leading '0') or 10;
// base 16 skips a leading "0x".  Wraps modulo 2^64.
u64 parse_u64(const char* s, char** end, u32 base);
// parse_u64 with an optional leading '-' (negation modulo 2^64).
s64 parse_s64(const char* s, char** end, u32 base);
// The whole field or nothing: an optional '+', digits, an optional '\n', then
// the end.  0 and *out set, or error_out_of_range / error_invalid_argument
// with *out untouched.
int parse_u64_strict(const char* s, u32 base, u64* out);
int parse_ulong_strict(const char* s, u32 base, u64* out);
// Leading decimal digits, 32-bit wrap-around, no sign.
int atoi(const char* s);

// One item of an integer list: 0 no number, 1 last item, 2 another item
// follows (after ','), 3 a range follows (*cursor on the '-').
int parse_int_item(char** cursor, int* out);
// Fills ints[1..] with the values of a list such as "1-3,5" and ints[0] with
// their count; nints is the array size including the count slot (0: count
// only).  Returns where parsing stopped.
char* parse_int_list(char* s, int nints, int* ints);

}  // namespace boot
