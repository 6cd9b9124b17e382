// The kernel command line from the firmware's load options, and the options
// the stub itself acts on.
#include "image/efi/firmware.h"
#include "image/efi/graphics.h"
#include "image/efi/memory.h"
#include "image/efi/messages.h"
#include "image/efi/options.h"
#include "image/efi/print.h"
#include "image/efi/stub_state.h"
#include "image/efi/tpm.h"
#include "image/lib/cmdline.h"
#include "image/lib/records/uefi_records.h"
#include "image/lib/string.h"

namespace boot {

namespace {
// Turns the firmware's load options into a UTF-8 command line and picks out the options the stub
// obeys. load_options_to_cmdline fetches the raw bytes, has them measured, strips a load option
// record if there is one, counts the UTF-8 bytes up to a limit of 2047, and then encodes at most
// that many. Counting and encoding size characters by the same ranges and must change together.
// parse_stub_options works on a command line text and leaves most of its findings in stub_state.
constexpr u64 cmdline_limit = 2047;

bool is_space_unit(u16 unit) { return unit <= 0x7f && (char_class_table[unit] & char_class_space); }

u16 read_unit(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

// Writes the UTF-8 form of the units into at most limit bytes plus a NUL:
// surrogate pairs joined, other surrogates as U+FFFD, no character started
// that would not fit, and (as the count above assumes) a high surrogate
// started only with room for four bytes.  Reads no unit beyond unit_count:
// the firmware's options need not end in a 0 unit.
void encode_utf8(char* out, u64 limit, const u8* units, u32 unit_count) {
  u64 pos = 0;
  for (u32 i = 0; i < unit_count;) {
    u16 c = read_unit(units + 2 * i);
    if (c == 0) break;
    u32 cp = c;
    u32 consumed = 1;
    u64 need;
    if (c < 0x80) {
      need = 1;
    } else if (c < 0x800) {
      need = 2;
    } else if (c >= 0xd800 && c <= 0xdbff) {
      if (limit - pos < 4) break;
      u16 next = i + 1 < unit_count ? read_unit(units + 2 * (i + 1)) : 0;
      if (next >= 0xdc00 && next <= 0xdfff) {
        // The pair d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
        cp = 0x10000 + ((static_cast<u32>(c) - 0xd800) << 10) + (next - 0xdc00u);
        consumed = 2;
        need = 4;
      } else {
        cp = 0xfffd;
        need = 3;
      }
    } else {
      if (c >= 0xdc00 && c <= 0xdfff) cp = 0xfffd;
      need = 3;
    }
    if (need > limit - pos) break;
    if (need == 1) {
      out[pos] = static_cast<char>(cp);
    } else {
      constexpr u8 lead_marks[5] = {0, 0, 0xc0, 0xe0, 0xf0};
      u32 tail = static_cast<u32>(need - 1);
      // The lead byte holds the length mark and the top bits, each tail byte six more: U+00E9
      // needs two bytes and becomes c3 a9.
      out[pos] = static_cast<char>(lead_marks[need] | (cp >> (6 * tail)));
      for (u32 k = 1; k <= tail; ++k) out[pos + k] = static_cast<char>(0x80 | ((cp >> (6 * (tail - k))) & 0x3f));
    }
    pos += need;
    i += consumed;
  }
  out[pos] = 0;
}
}  // namespace

efi_status parse_stub_options(const char* cmdline) {
  if (!cmdline) return efi_success;
  u64 n = strnlen(cmdline, cmdline_limit);
  u64 block = 0;
  efi_status status = allocate_pool(efi_loader_data, n + 1, &block);
  if (efi_failed(status)) return status;
  char* copy = reinterpret_cast<char*>(static_cast<uptr>(block));
  memcpy(copy, cmdline, n);
  copy[n] = 0;

  char* rest = skip_whitespace(copy);
  while (*rest) {
    char* name;
    char* value;
    rest = cmdline_next_argument(rest, &name, &value);
    // A bare -- ends the options for the stub; with a value attached it is an ordinary name.
    if (!value && strcmp(name, "--") == 0) break;
    if (strcmp(name, "nokaslr") == 0) {
      stub_state.stub_nokaslr = 1;
    } else if (strcmp(name, "quiet") == 0) {
      stub_state.stub_loglevel = 4;
    } else if (strcmp(name, "noinitrd") == 0) {
      stub_state.stub_noinitrd = 1;
    } else if (strcmp(name, "no5lvl") == 0) {
      // Accepted; the paging switch does not depend on it.
    } else if (strcmp(name, "mem_encrypt") == 0 && value) {
      if (option_list_has_word(value, "on"))
        stub_state.mem_encrypt_choice = 1;
      else if (option_list_has_word(value, "off"))
        stub_state.mem_encrypt_choice = -1;
    } else if (strcmp(name, "efi") == 0 && value) {
      // Set or cleared by each efi= option, so a later one without nochunk undoes an earlier one.
      // The words tested below change state only when present.
      stub_state.stub_nochunk = option_list_has_word(value, "nochunk") ? 1 : 0;
      if (option_list_has_word(value, "disable_early_pci_dma")) stub_state.stub_disable_early_pci_dma = 1;
      if (option_list_has_word(value, "no_disable_early_pci_dma")) stub_state.stub_disable_early_pci_dma = 0;
      if (option_list_has_word(value, "debug")) stub_state.stub_loglevel = 10;
    } else if (strcmp(name, "video") == 0 && value) {
      // The pointer leads into the copy that is freed below, so it is valid just for the duration
      // of the call.
      if (strncmp(value, "efifb:", 6) == 0) parse_gop_options(value + 6);
    }
  }
  free_pool(block);
  return efi_success;
}

// Tells a load option record from plain text by checking its structure; on a mismatch options and
// size stay untouched. With a 4-byte description, a 4-byte path and 20 bytes in all, the optional
// data starts at 6 + 4 + 4 = 14 and is 6 bytes long.
void unwrap_load_option(u64* options, u32* size) {
  if (*options == 0 || *size < 6) return;
  const u8* p = reinterpret_cast<const u8*>(static_cast<uptr>(*options));
  u32 total = *size;
  u32 attributes = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24);
  u32 path_length = p[4] | (p[5] << 8);
  if (attributes & load_option_attribute_reject_mask) return;
  // Description: UTF-16 text ending in a 0 unit inside the record.
  u32 pos = 6;
  for (;;) {
    if (total - pos < 2) return;
    u16 unit = read_unit(p + pos);
    pos += 2;
    if (unit == 0) break;
  }
  u32 path_start = pos;
  // The device-path list must end in an End Entire Device Path node exactly
  // path_length bytes further.
  for (;;) {
    if (total - pos < 4) return;
    u32 length = p[pos + 2] | (p[pos + 3] << 8);
    // A length under 4 would not cover the node's own header, and 0 would keep the loop in place
    // forever.
    if (length < 4 || length > total - pos) return;
    u8 type = p[pos], subtype = p[pos + 1];
    pos += length;
    if ((type & 0x7f) == 0x7f && subtype == 0xff) break;
  }
  if (pos - path_start != path_length) return;
  u32 remaining = total - pos;
  *options = remaining ? *options + pos : 0;
  *size = remaining;
  if (!stub_state.load_option_warned) {
    stub_state.load_option_warned = 1;
    stub_print(msg_load_option_bug);
    stub_print(msg_load_option_workaround);
  }
}

void read_load_options(u64 image, u64* options, u32* size) {
  *options = efi_read_member(image, loaded_image_members::load_options);
  // LoadOptionsSize is a UINT32 in both layouts.
  const u8* base = reinterpret_cast<const u8*>(static_cast<uptr>(image));
  u32 v;
  __builtin_memcpy(&v, base + (firmware_is_64bit ? loaded_image_members::load_options_size.offset64
                                                  : loaded_image_members::load_options_size.offset32),
                   4);
  *size = v;
}

// Returns a pool block the caller owns, or null, with *size_out unset, if none can be allocated.
// The size includes the NUL.
char* load_options_to_cmdline(u64 image, u32* size_out) {
  u64 options = 0;
  u32 size = 0;
  read_load_options(image, &options, &size);
  // Measured before unwrapping, so the measurement covers the bytes as the firmware passed them.
  if (size) measure_into_pcr(options, size, measured_load_options);
  unwrap_load_option(&options, &size);

  const u8* units = reinterpret_cast<const u8*>(static_cast<uptr>(options));
  u32 unit_count = options ? size / 2 : 0;
  u64 count = 0;
  u64 break_point = 0;
  bool quoted = false;
  for (u32 i = 0; i < unit_count; ++i) {
    u16 c = read_unit(units + 2 * i);
    if (c == 0 || c == 0x0a) break;
    if (c == '"') {
      quoted = !quoted;
      count += 1;
    } else if (is_space_unit(c)) {
      // A cut may fall only at a space outside quotes, so a quoted value is not split.
      if (!quoted) break_point = count;
      count += 1;
    } else if (c <= 0x7f) {
      count += 1;
    } else if (c <= 0x7ff) {
      count += 2;
    } else if (c >= 0xd800 && c <= 0xdbff) {
      if (i + 1 == unit_count) break;
      u16 next = read_unit(units + 2 * (i + 1));
      if (next >= 0xdc00 && next <= 0xdfff) {
        count += 4;
        ++i;
      } else {
        count += 3;
      }
    } else {
      count += 3;
    }
    // If a word starting after a space at byte 2040 pushes the count past 2047, the text is cut to
    // 2040 bytes; without an unquoted space so far it becomes empty.
    if (count > cmdline_limit) {
      stub_print(msg_cmdline_too_long, static_cast<int>(break_point));
      count = break_point;
      break;
    }
  }

  u64 block = 0;
  if (efi_failed(allocate_pool(efi_loader_data, count + 1, &block))) return nullptr;
  char* text = reinterpret_cast<char*>(static_cast<uptr>(block));
  // A newline ends the count but is not tested for in encode_utf8, which stops there because no
  // room is left.
  encode_utf8(text, count, units, unit_count);
  *size_out = static_cast<u32>(count + 1);
  return text;
}

}  // namespace boot
