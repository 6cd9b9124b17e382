#include "image/lib/number.h"

namespace boot {
namespace {

constexpr u32 not_a_digit = 0xffffffff;

// Value of c as a digit (0-15), or not_a_digit: no base accepts other
// characters, whatever base the caller passes.
u32 digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<u32>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<u32>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<u32>(c - 'A' + 10);
  return not_a_digit;
}

bool is_digit_of(char c, u32 base) { return digit_value(c) < base; }

// Picks the base and the first character to parse, as the callers' option
// syntax expects: "0x" + hex digit is hexadecimal, a leading '0' octal (and
// itself the first octal digit), anything else decimal.
const char* select_base(const char* p, u32* base) {
  if (*base == 0) {
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && is_digit_of(p[2], 16)) {
      *base = 16;
      return p + 2;
    }
    *base = p[0] == '0' ? 8 : 10;
    return p;
  }
  if (*base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return p + 2;
  return p;
}

}  // namespace

u64 parse_u64(const char* s, char** end, u32 base) {
  const char* p = select_base(s, &base);
  u64 value = 0;
  while (is_digit_of(*p, base)) {
    value = value * base + digit_value(*p);
    ++p;
  }
  if (end != nullptr) *end = const_cast<char*>(p);
  return value;
}

s64 parse_s64(const char* s, char** end, u32 base) {
  if (*s == '-') return static_cast<s64>(0 - parse_u64(s + 1, end, base));
  return static_cast<s64>(parse_u64(s, end, base));
}

int parse_u64_strict(const char* s, u32 base, u64* out) {
  const char* p = s;
  if (*p == '+') ++p;
  p = select_base(p, &base);

  u64 value = 0;
  bool overflowed = false;
  int digits = 0;
  // Below 2^60 no step with a base up to 16 can overflow, so ordinary numbers
  // skip the division.
  constexpr u64 safe_limit = (u64{1} << 60) - 1;
  const bool always_test = base > 16;
  for (; is_digit_of(*p, base); ++p, ++digits) {
    u32 d = digit_value(*p);
    if ((always_test || value > safe_limit) && value > (~u64{0} - d) / base) overflowed = true;
    value = value * base + d;
  }

  if (overflowed) return error_out_of_range;
  if (digits == 0) return error_invalid_argument;
  if (*p == '\n') ++p;
  if (*p != '\0') return error_invalid_argument;
  *out = value;
  return 0;
}

int parse_ulong_strict(const char* s, u32 base, u64* out) { return parse_u64_strict(s, base, out); }

int atoi(const char* s) {
  u32 value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) value = value * 10 + static_cast<u32>(*s - '0');
  return static_cast<int>(value);
}

int parse_int_item(char** cursor, int* out) {
  if (*cursor == nullptr || **cursor == '\0') return 0;
  char* start = *cursor;
  bool negative = *start == '-';
  if (negative) ++start;
  u64 value = parse_u64(start, cursor, 0);
  if (negative) value = 0 - value;
  if (out != nullptr) *out = static_cast<int>(static_cast<u32>(value));
  if (*cursor == start) return 0;
  switch (**cursor) {
    case ',':
      ++*cursor;
      return 2;
    case '-':
      return 3;
    default:
      return 1;
  }
}

char* parse_int_list(char* s, int nints, int* ints) {
  // The position saturates: a range such as 0-4000000000 must not overflow it.
  constexpr s64 count_limit = 0x7fffffff;
  s64 i = 1;
  char* cursor = s;
  const bool counting = nints == 0;
  while (counting || i < nints) {
    int* slot = counting ? &ints[0] : &ints[i];
    int r = parse_int_item(&cursor, slot);
    if (r == 0) {
      --i;
      break;
    }
    if (r == 1) break;
    if (r == 3) {
      s64 start = *slot;
      ++cursor;
      // The cursor stays on the range's end number, so the next item reads it
      // again and the range includes its end.
      s64 n = static_cast<s64>(static_cast<u64>(parse_s64(cursor, nullptr, 0)) - static_cast<u64>(start));
      if (n < 0) {
        --i;
        break;
      }
      if (!counting) {
        for (s64 k = 0; k < n && i + k < nints; ++k) ints[i + k] = static_cast<int>(start + k);
      }
      i = n > count_limit - i ? count_limit : i + n;
      continue;
    }
    ++i;
  }
  // The count never claims more values than the array holds.
  s64 limit = counting ? count_limit : nints - 1;
  ints[0] = static_cast<int>(i > limit ? limit : i);
  return cursor;
}

}  // namespace boot
