// Text output of the setup program: the BIOS screen, the early serial port
// and the small formatter behind printf.
#include "image/setup/setup.h"

namespace boot {

namespace {

constexpr u16 uart_line_status = 5;
constexpr u8 uart_transmit_empty = 0x20;
constexpr u32 uart_poll_limit = 65535;

inline void spin_pause() {
#ifndef BOOT_HOSTED
  asm volatile("pause");
#endif
}

}  // namespace

// A newline first sends a carriage return through the same path, so the screen and the serial port
// both get the pair.
void rm_put_char(int ch) {
  if (ch == '\n') rm_put_char('\r');
  // Teletype output on page 0 in attribute 7.
  rm_bios(0x10, 0x0e00 | static_cast<u8>(ch), 0x0007, 1, 0, nullptr);

  // A port of 0 means no serial output. After the bounded wait the byte is written whether or not
  // the transmitter reported empty.
  if (early_serial_port != 0) {
    const u16 port = static_cast<u16>(early_serial_port);
    // A missing or stuck UART never blocks: give up waiting after a bound.
    for (u32 i = 0; i < uart_poll_limit; ++i) {
      if (rm_port_hooks.in8(static_cast<u16>(port + uart_line_status)) & uart_transmit_empty) break;
      spin_pause();
    }
    rm_port_hooks.out8(static_cast<u8>(ch), port);
  }
}

void rm_put_string(const char* s) {
  while (*s) rm_put_char(*s++);
}

namespace {

constexpr u32 flag_zero_fill = 1;
constexpr u32 flag_signed = 2;
constexpr u32 flag_plus = 4;
constexpr u32 flag_space = 8;
constexpr u32 flag_left = 16;
constexpr u32 flag_lower = 32;
constexpr u32 flag_alternate = 64;

const char digit_table[] = "0123456789ABCDEF";

// Only bases 8, 10 and 16 reach here, so the division is a 32-bit one.
char* rm_format_number(char* out, u32 value, u32 base, int width, int precision, u32 flags) {
  // Left alignment overrides zero fill, as zeros added on the right would change the number.
  if (flags & flag_left) flags &= ~flag_zero_fill;
  const char fill = (flags & flag_zero_fill) ? '0' : ' ';
  char sign = 0;
  if ((flags & flag_signed) && static_cast<s32>(value) < 0) {
    sign = '-';
    // Negating as unsigned also works for the lowest value: 0x80000000 stays 0x80000000 and prints
    // as 2147483648 after the sign.
    value = 0u - value;
    --width;
  } else if (flags & flag_plus) {
    sign = '+';
    --width;
  } else if (flags & flag_space) {
    sign = ' ';
    --width;
  }
  // Only reserves room for the prefix. It is written later, after the sign but before any zero
  // fill, so the zeros follow the "0x".
  if (flags & flag_alternate) {
    if (base == 16) width -= 2;
    else if (base == 8) width -= 1;
  }
  char digits[36];
  int n = 0;
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). The characters '0' to '9' already have that
  // bit and stay as they are.
  const char lower = (flags & flag_lower) ? 0x20 : 0;
  // The loop below yields no digits for 0, so one is stored by hand.
  if (value == 0) {
    digits[n++] = '0';
  } else {
    while (value != 0) {
      digits[n++] = static_cast<char>(digit_table[value % base] | lower);
      value /= base;
    }
  }
  // Precision is a minimum digit count, so digits are not cut off. For 42 with width 6 and
  // precision 4, width drops to 2 and the output is two spaces, then "0042".
  if (n > precision) precision = n;
  width -= precision;
  if (!(flags & (flag_zero_fill | flag_left)))
    while (width-- > 0) *out++ = ' ';
  if (sign) *out++ = sign;
  if (flags & flag_alternate) {
    if (base == 8) {
      *out++ = '0';
    } else if (base == 16) {
      *out++ = '0';
      *out++ = static_cast<char>('X' | lower);
    }
  }
  if (!(flags & flag_left))
    while (width-- > 0) *out++ = fill;
  while (n < precision--) *out++ = '0';
  while (n-- > 0) *out++ = digits[n];
  while (width-- > 0) *out++ = ' ';
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leaves *fmt on the first character that is not a digit.
int read_decimal(const char** fmt) {
  int v = 0;
  while (is_digit(**fmt)) v = v * 10 + (*(*fmt)++ - '0');
  return v;
}

}  // namespace

// Writes with no bound, so buf must hold the whole result and its terminator. The returned length
// leaves the terminator out.
int vsprintf(char* buf, const char* fmt, __builtin_va_list args) {
  char* out = buf;
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      *out++ = *fmt;
      continue;
    }
    u32 flags = 0;
    for (;;) {
      // The step comes before the read, so the loop begins just after the '%' and ends with fmt on
      // the first character that is not a flag.
      const char c = *++fmt;
      if (c == '-') flags |= flag_left;
      else if (c == '+') flags |= flag_plus;
      else if (c == ' ') flags |= flag_space;
      else if (c == '#') flags |= flag_alternate;
      else if (c == '0') flags |= flag_zero_fill;
      else break;
    }
    // -1 stands for "not given", which %p tells apart from an explicit width.
    int width = -1;
    if (is_digit(*fmt)) {
      width = read_decimal(&fmt);
    } else if (*fmt == '*') {
      ++fmt;
      width = __builtin_va_arg(args, int);
      // A negative width passed for '*' means left alignment with its absolute value.
      if (width < 0) {
        width = -width;
        flags |= flag_left;
      }
    }
    int precision = -1;
    if (*fmt == '.') {
      ++fmt;
      if (is_digit(*fmt)) {
        precision = read_decimal(&fmt);
      } else if (*fmt == '*') {
        ++fmt;
        precision = __builtin_va_arg(args, int);
      }
      if (precision < 0) precision = 0;
    }
    int qualifier = 0;
    // Only 'h' has an effect later. 'l' and 'L' are skipped, and the argument is still read as 32
    // bits.
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') qualifier = *fmt++;

    u32 base = 10;
    switch (*fmt) {
      case 'c':
        if (!(flags & flag_left))
          while (--width > 0) *out++ = ' ';
        *out++ = static_cast<char>(__builtin_va_arg(args, int));
        while (--width > 0) *out++ = ' ';
        continue;
      case 's': {
        const char* s = __builtin_va_arg(args, const char*);
        // An absent precision of -1 becomes the largest usize, so the string is measured up to its
        // terminator. With "%.3s" at most 3 characters are looked at.
        const int len = static_cast<int>(strnlen(s, static_cast<usize>(static_cast<s32>(precision))));
        if (!(flags & flag_left))
          while (len < width--) *out++ = ' ';
        for (int i = 0; i < len; ++i) *out++ = *s++;
        while (len < width--) *out++ = ' ';
        continue;
      }
      case 'p':
        // Without a width a pointer prints as eight digits, so 0x7c00 appears as 00007C00. Only
        // the low 32 bits are shown.
        if (width == -1) {
          width = 8;
          flags |= flag_zero_fill;
        }
        out = rm_format_number(out, static_cast<u32>(reinterpret_cast<uptr>(__builtin_va_arg(args, void*))), 16,
                               width, precision, flags);
        continue;
      case 'n':
        *__builtin_va_arg(args, int*) = static_cast<int>(out - buf);
        continue;
      case '%':
        *out++ = '%';
        continue;
      case 'o':
        base = 8;
        break;
      case 'x':
        flags |= flag_lower;
        base = 16;
        break;
      case 'X':
        base = 16;
        break;
      case 'd':
      case 'i':
        flags |= flag_signed;
        break;
      case 'u':
        break;
      default:
        *out++ = '%';
        // An unknown conversion is copied as it stands. If the format ends right after '%',
        // stepping back lets the loop's own increment land on the terminator instead of beyond it.
        if (*fmt) *out++ = *fmt;
        else --fmt;
        continue;
    }
    u32 value = __builtin_va_arg(args, u32);
    // Narrows to 16 bits and widens again by signedness: 0xFFFF prints as -1 with %hd and as 65535
    // with %hu.
    if (qualifier == 'h') {
      value = (flags & flag_signed) ? static_cast<u32>(static_cast<s32>(static_cast<s16>(value)))
                                    : static_cast<u16>(value);
    }
    out = rm_format_number(out, value, base, width, precision, flags);
  }
  *out = '\0';
  return static_cast<int>(out - buf);
}

int sprintf(char* buf, const char* fmt, ...) {
  __builtin_va_list args;
  __builtin_va_start(args, fmt);
  const int n = vsprintf(buf, fmt, args);
  __builtin_va_end(args);
  return n;
}

namespace {
// Every message of the setup program is far shorter than this buffer.  It
// lives in the zero-initialised data: a loader may leave the setup program
// only 1 KiB of stack, which a buffer of this size on it would overrun.
char printf_buffer[1024];
}  // namespace

// All calls share one static buffer, so each overwrites the last text, and the formatted result
// must fit in 1023 characters plus the terminator.
int printf(const char* fmt, ...) {
  char* const buf = printf_buffer;
  __builtin_va_list args;
  __builtin_va_start(args, fmt);
  const int n = vsprintf(buf, fmt, args);
  __builtin_va_end(args);
  rm_put_string(buf);
  return n;
}

}  // namespace boot
