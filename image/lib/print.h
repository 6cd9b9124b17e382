// Formatted print into a caller's buffer: a small subset of the standard
// conversions (c d i o p s u x X, flags - + space # 0, width, precision,
// lengths hh h l ll) plus UTF-16 text under 'l' for c and s, emitted as
// UTF-8.  An unsupported conversion ends the output where it stands.
#pragma once

#include <stdarg.h>

#include "image/lib/types.h"

namespace boot {

// Stores at most size bytes including the terminating NUL (nothing when size
// is 0) and returns the length of the full output without the NUL.
int vsnprintf(char* buf, u64 size, const char* fmt, va_list ap);
// No printf format attribute: "%ls" takes 16-bit firmware text here, which the
// compiler's format check would take for wchar_t and flag.
int snprintf(char* buf, u64 size, const char* fmt, ...);

// Reads a run of decimal digits, or '*' taking the next int argument, at *fmt
// and advances past it; anything else gives 0 and leaves *fmt unchanged.
int read_field_width(const char** fmt, va_list* ap);
// Writes value mod 10000 as four digits into the four bytes before end and
// returns value / 10000.
u32 put_decimal_group(char* end, u32 value);
// Writes value (below 10000) as four digits into the four bytes before end.
void put_four_digits(char* end, u32 value);

}  // namespace boot
