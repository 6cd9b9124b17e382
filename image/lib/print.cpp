#include "image/lib/print.h"

#include "image/lib/string.h"

namespace boot {
namespace {

constexpr char null_text[] = "(null)";
constexpr char digit_table[] = "0123456789ABCDEF";
// Stands in for an unset precision when it bounds a text.
constexpr int unbounded_text = 0x7fffffff;

// Enough for the 22 octal digits of a 64-bit value (decimal needs 20).
constexpr int digit_area_size = 22;

enum flag_bits : unsigned {
  flag_left = 1,
  flag_plus = 2,
  flag_space = 4,
  flag_alternate = 8,
  flag_zero = 16,
};

// The output cursor: pos counts every byte of the full output, stored or not.
struct output {
  char* buf;
  u64 size;
  u64 pos;

  void emit(char c) {
    if (pos < size) buf[pos] = c;
    ++pos;
  }
  void repeat(char c, s64 count) {
    for (s64 i = 0; i < count; ++i) emit(c);
  }
};

// Writes the decimal digits of a non-zero value ending just before end and
// returns the first digit, without any 64-bit division: the value's four
// 16-bit pieces are recombined in base 10000 (2^16 = 6'5536,
// 2^32 = 42'9496'7296, 2^48 = 281'4749'7671'0656), every partial sum staying
// below 2^32.
char* decimal_digits(char* end, u64 value) {
  u32 d0 = value & 0xffff;
  u32 d1 = (value >> 16) & 0xffff;
  u32 d2 = (value >> 32) & 0xffff;
  u32 d3 = value >> 48;
  char* p = end;
  u32 c = put_decimal_group(p, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
  p -= 4;
  c = put_decimal_group(p, c + 6 * d1 + 9496 * d2 + 7671 * d3);
  p -= 4;
  c = put_decimal_group(p, c + 42 * d2 + 4749 * d3);
  p -= 4;
  c = put_decimal_group(p, c + 281 * d3);
  p -= 4;
  put_four_digits(p, c);
  p -= 4;
  while (*p == '0') ++p;
  return p;
}

// Digits of value in a power-of-two base (shift bits per digit).
char* power_of_two_digits(char* end, u64 value, int shift, bool lower) {
  char* p = end;
  u64 mask = (u64{1} << shift) - 1;
  while (value != 0) {
    char d = digit_table[value & mask];
    if (lower && d >= 'A') d = static_cast<char>(d - 'A' + 'a');
    *--p = d;
    value >>= shift;
  }
  return p;
}

struct conversion {
  unsigned flags;
  s64 width;
  s64 precision;  // -1 when unset
  int length;     // -2 hh, -1 h, 0 none, 1 l, 2 ll
  char kind;
};

void put_number(output& out, const conversion& conv, va_list* ap) {
  const char kind = conv.kind;
  const bool is_signed = kind == 'd' || kind == 'i';
  u64 value;
  if (kind == 'p') {
    value = reinterpret_cast<uptr>(va_arg(*ap, void*));
  } else if (conv.length >= 1) {
    value = va_arg(*ap, unsigned long long);
  } else {
    unsigned raw = va_arg(*ap, unsigned);
    if (conv.length == -2) {
      value = is_signed ? static_cast<u64>(static_cast<s64>(static_cast<s8>(raw))) : static_cast<u8>(raw);
    } else if (conv.length == -1) {
      value = is_signed ? static_cast<u64>(static_cast<s64>(static_cast<s16>(raw))) : static_cast<u16>(raw);
    } else {
      value = is_signed ? static_cast<u64>(static_cast<s64>(static_cast<s32>(raw))) : raw;
    }
  }

  char sign = 0;
  if (is_signed) {
    if (static_cast<s64>(value) < 0) {
      value = 0 - value;  // unsigned negation: the most negative value prints too
      sign = '-';
    } else if (conv.flags & flag_plus) {
      sign = '+';
    } else if (conv.flags & flag_space) {
      sign = ' ';
    }
  }

  char area[digit_area_size];
  char* end = area + digit_area_size;
  char* digits = end;
  if (value != 0) {
    switch (kind) {
      case 'o': digits = power_of_two_digits(end, value, 3, false); break;
      case 'x':
      case 'p': digits = power_of_two_digits(end, value, 4, true); break;
      case 'X': digits = power_of_two_digits(end, value, 4, false); break;
      default: digits = decimal_digits(end, value); break;
    }
  }
  const s64 ndigits = end - digits;

  s64 precision = conv.precision;
  if (precision < 0) precision = kind == 'p' ? 16 : 1;
  if (precision < ndigits) precision = ndigits;

  const char* prefix = nullptr;
  if (conv.flags & flag_alternate) {
    if (kind == 'o' && precision == ndigits) {
      ++precision;
    } else if ((kind == 'x' || kind == 'p') && precision > 0) {
      prefix = "0x";
    } else if (kind == 'X' && precision > 0) {
      prefix = "0X";
    }
  }

  s64 width = conv.width - (sign != 0 ? 1 : 0) - (prefix != nullptr ? 2 : 0);
  if ((conv.flags & flag_zero) && width > precision) precision = width;
  width -= precision;

  if (!(conv.flags & flag_left)) out.repeat(' ', width);
  if (sign != 0) out.emit(sign);
  if (prefix != nullptr) {
    out.emit(prefix[0]);
    out.emit(prefix[1]);
  }
  out.repeat('0', precision - ndigits);
  for (const char* p = digits; p != end; ++p) out.emit(*p);
  if (conv.flags & flag_left) out.repeat(' ', width);
}

bool is_high_surrogate(u16 c) { return c >= 0xd800 && c <= 0xdbff; }
bool is_low_surrogate(u16 c) { return c >= 0xdc00 && c <= 0xdfff; }

// Bytes of UTF-8 that the UTF-16 text needs within room, counting only whole
// characters.
s64 utf8_length(const u16* s, s64 room) {
  s64 len = 0;
  // The room is tested before each unit is read: a counted text need not be
  // terminated, and once the room is used up nothing more may be read.
  while (len < room && *s != 0) {
    u16 c = *s;
    s64 need;
    int units = 1;
    if (c < 0x80) {
      need = 1;
    } else if (c < 0x800) {
      need = 2;
    } else if (is_high_surrogate(c)) {
      if (room - len < 4) break;
      if (is_low_surrogate(s[1])) {
        need = 4;
        units = 2;
      } else {
        need = 3;
      }
    } else {
      need = 3;
    }
    if (need > room - len) break;
    len += need;
    s += units;
  }
  return len;
}

// Emits exactly len bytes of UTF-8 for the text, as measured above.  A
// character that cannot be stored whole before the buffer's last byte is
// replaced by a terminator, so a cut output never ends inside a character.
void put_utf8(output& out, const u16* s, s64 len) {
  s64 done = 0;
  while (done < len) {
    u16 c = *s++;
    if (c < 0x80) {
      out.emit(static_cast<char>(c));
      ++done;
      continue;
    }
    u32 cp = c;
    if (is_high_surrogate(c) && is_low_surrogate(*s)) {
      cp = 0x10000 + (static_cast<u32>(c - 0xd800) << 10) + (*s - 0xdc00u);
      ++s;
    } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
      cp = 0xfffd;
    }
    int n = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;  // continuation bytes
    if (out.pos + n + 1 < out.size) {
      static constexpr u8 lead_marks[4] = {0, 0xc0, 0xe0, 0xf0};
      out.buf[out.pos] = static_cast<char>(lead_marks[n] | (cp >> (6 * n)));
      for (int i = 1; i <= n; ++i) {
        out.buf[out.pos + i] = static_cast<char>(0x80 | ((cp >> (6 * (n - i))) & 0x3f));
      }
    } else if (out.pos < out.size) {
      out.buf[out.pos] = '\0';
    }
    out.pos += n + 1;
    done += n + 1;
  }
}

void pad_before(output& out, const conversion& conv, s64 len) {
  if (!(conv.flags & flag_left)) out.repeat(' ', conv.width - len);
}
void pad_after(output& out, const conversion& conv, s64 len) {
  if (conv.flags & flag_left) out.repeat(' ', conv.width - len);
}

void put_text(output& out, const conversion& conv, const char* text) {
  if (text == nullptr) {
    // A precision that would cut "(null)" short prints nothing instead.
    text = conv.precision >= 0 && conv.precision < 6 ? "" : null_text;
  }
  s64 len = static_cast<s64>(strnlen(text, conv.precision < 0 ? unbounded_text : conv.precision));
  pad_before(out, conv, len);
  for (s64 i = 0; i < len; ++i) out.emit(text[i]);
  pad_after(out, conv, len);
}

void put_wide_text(output& out, const conversion& conv, const u16* text, s64 room) {
  s64 len = utf8_length(text, room);
  pad_before(out, conv, len);
  put_utf8(out, text, len);
  pad_after(out, conv, len);
}

}  // namespace

void put_four_digits(char* end, u32 value) {
  for (int i = 1; i <= 4; ++i) {
    // (x * 3277) >> 15 is x / 10 for every x below 16389.
    u32 q = (value * 3277) >> 15;
    end[-i] = static_cast<char>('0' + (value - q * 10));
    value = q;
  }
}

u32 put_decimal_group(char* end, u32 value) {
  u32 q = value / 10000;
  put_four_digits(end, value - q * 10000);
  return q;
}

int read_field_width(const char** fmt, va_list* ap) {
  const char* p = *fmt;
  if (*p == '*') {
    *fmt = p + 1;
    return va_arg(*ap, int);
  }
  // Unsigned accumulation: an absurdly long digit run wraps instead of
  // overflowing a signed int.
  u32 value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<u32>(*p - '0');
    ++p;
  }
  *fmt = p;
  return static_cast<int>(value);
}

int vsnprintf(char* buf, u64 size, const char* fmt, va_list caller_ap) {
  va_list ap;
  va_copy(ap, caller_ap);
  output out{buf, size, 0};

  for (;;) {
    char c = *fmt;
    if (c == '\0') break;
    if (c != '%') {
      out.emit(c);
      ++fmt;
      continue;
    }
    if (fmt[1] == '%') {
      out.emit('%');
      fmt += 2;
      continue;
    }
    ++fmt;

    conversion conv{0, 0, -1, 0, 0};
    for (bool more = true; more;) {
      switch (*fmt) {
        case '-': conv.flags |= flag_left; break;
        case '+': conv.flags |= flag_plus; break;
        case ' ': conv.flags |= flag_space; break;
        case '#': conv.flags |= flag_alternate; break;
        case '0': conv.flags |= flag_zero; break;
        default: more = false; continue;
      }
      ++fmt;
    }

    conv.width = read_field_width(&fmt, &ap);
    if (conv.width < 0) {
      conv.flags |= flag_left;
      conv.width = -conv.width;
    }
    if (*fmt == '.') {
      ++fmt;
      conv.precision = read_field_width(&fmt, &ap);
      if (conv.precision < 0) conv.precision = -1;
    }
    if (*fmt == 'h' || *fmt == 'l') {
      int step = *fmt == 'h' ? -1 : 1;
      conv.length = step;
      if (fmt[1] == fmt[0]) {
        conv.length = 2 * step;
        ++fmt;
      }
      ++fmt;
    }
    if (conv.flags & flag_left) conv.flags &= ~flag_zero;
    if (conv.precision >= 0) conv.flags &= ~flag_zero;

    conv.kind = *fmt;
    switch (conv.kind) {
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'p':
        put_number(out, conv, &ap);
        break;
      case 'c':
        if (conv.length > 0) {
          u16 text[2] = {static_cast<u16>(va_arg(ap, int)), 0};
          put_wide_text(out, conv, text, unbounded_text);
        } else {
          char ch = static_cast<char>(va_arg(ap, int));
          pad_before(out, conv, 1);
          out.emit(ch);
          pad_after(out, conv, 1);
        }
        break;
      case 's':
        if (conv.length > 0) {
          const u16* text = va_arg(ap, const u16*);
          if (text == nullptr) {
            put_text(out, conv, nullptr);
          } else {
            put_wide_text(out, conv, text, conv.precision < 0 ? unbounded_text : conv.precision);
          }
        } else {
          put_text(out, conv, va_arg(ap, const char*));
        }
        break;
      default:
        // An unsupported conversion (or the format's end) ends the output.
        goto done;
    }
    ++fmt;
  }

done:
  va_end(ap);
  if (size != 0) buf[out.pos < size - 1 ? out.pos : size - 1] = '\0';
  return static_cast<int>(out.pos);
}

int snprintf(char* buf, u64 size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

}  // namespace boot
