// The stub's output through the firmware's text console, with its message
// levels.
#include <stdarg.h>

#include "image/efi/firmware.h"
#include "image/efi/messages.h"
#include "image/efi/print.h"
#include "image/efi/stub_state.h"
#include "image/lib/print.h"
#include "image/lib/records/uefi_records.h"

namespace boot {

namespace {
constexpr u32 format_buffer_bytes = 256;
constexpr u32 conversion_units = 128;
// A piece goes out once more than this many units are buffered; one
// character adds at most two, so a piece never overflows its terminator.
constexpr u32 flush_threshold = 125;

u32 leading_ones(u8 byte) {
  u32 n = 0;
  while (n < 8 && (byte & (0x80u >> n))) ++n;
  return n;
}

// Decodes one well-formed UTF-8 sequence of n bytes at s; 0 when it is not.
bool decode_sequence(const u8* s, u32 n, u32* value) {
  u32 v = s[0] & ((1u << (7 - n)) - 1);
  for (u32 i = 1; i < n; ++i) {
    if ((s[i] & 0xc0) != 0x80) return false;  // also stops at the NUL
    v = (v << 6) | (s[i] & 0x3f);
  }
  if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
  u32 needed = (v > 0x7f) + (v > 0x7ff) + (v > 0xffff);
  if (n - 1 != needed) return false;
  *value = v;
  return true;
}
}  // namespace

efi_status stub_puts_utf16(const u16* text) {
  u64 con_out = efi_read_member(stub_state.firmware_system_table, system_table::con_out);
  return efi_protocol_call(con_out, text_output::output_string, 0, addr(text));
}

void stub_puts_utf8(const char* text) {
  const u8* s = reinterpret_cast<const u8*>(text);
  u16 buffer[conversion_units];
  u32 used = 0;
  while (*s) {
    if (*s == 0x0a) buffer[used++] = 0x0d;
    u32 n = leading_ones(*s);
    u32 value;
    if (n >= 2 && n <= 4 && decode_sequence(s, n, &value)) {
      s += n;
      if (value > 0xffff) {
        value -= 0x10000;
        buffer[used++] = static_cast<u16>(0xd800 | (value >> 10));
        buffer[used++] = static_cast<u16>(0xdc00 | (value & 0x3ff));
      } else {
        buffer[used++] = static_cast<u16>(value);
      }
    } else {
      buffer[used++] = *s++;
    }
    if (*s == 0 || used > flush_threshold) {
      buffer[used] = 0;
      stub_puts_utf16(buffer);
      used = 0;
    }
  }
}

int stub_print(const char* format, ...) {
  const char* text = format;
  if (text[0] == 0x01 && text[1] >= '0' && text[1] <= '7') {
    if (text[1] - '0' >= stub_state.stub_loglevel) return 0;
    stub_puts_utf8(msg_stub_prefix);
    text += 2;
  } else {
    if (stub_state.stub_loglevel < 0) return 0;
    if (text[0] == 0x01 && text[1] == 'c') text += 2;
  }
  char buffer[format_buffer_bytes];
  va_list ap;
  va_start(ap, format);
  int length = vsnprintf(buffer, sizeof buffer, text, ap);
  va_end(ap);
  stub_puts_utf8(buffer);
  if (length > static_cast<int>(format_buffer_bytes - 1)) {
    stub_puts_utf8(msg_truncated);
    return -1;
  }
  return length;
}

}  // namespace boot
