// The command-line options that restrict where the kernel proper may go.
#include "image/lib/cmdline.h"
#include "image/lib/console.h"
#include "image/lib/heap.h"
#include "image/lib/number.h"
#include "image/lib/records/uefi_records.h"
#include "image/lib/string.h"
#include "image/placement/machine.h"
#include "image/placement/placement.h"
#include "image/placement/placement_state.h"

namespace boot {

namespace {

// 0 doubles as "no suffix", which tells the caller to leave the character unread.
int suffix_shift(char c) {
  switch (c) {
    case 'K': case 'k': return 10;
    case 'M': case 'm': return 20;
    case 'G': case 'g': return 30;
    case 'T': case 't': return 40;
    case 'P': case 'p': return 50;
    case 'E': case 'e': return 60;
    default: return 0;
  }
}

// A size of 0 is ignored, so an item without a usable size cannot close off all memory.
void lower_limit(u64 size) {
  if (size != 0 && size < placement_state.placement_limit) placement_state.placement_limit = size;
}

}  // namespace

// A suffix counts only after a number has been read. "512M" gives 512 << 20 = 0x20000000, with
// *end just past the M.
u64 parse_size_suffixed(const char* text, char** end) {
  char* after = nullptr;
  u64 value = parse_u64(text, &after, 0);
  if (after != text) {
    int shift = suffix_shift(*after);
    if (shift != 0) {
      value <<= shift;
      ++after;
    }
  }
  if (end != nullptr) *end = after;
  return value;
}

// Splits the list at its commas by writing terminators into it, so the text must be writable; a
// null list does nothing. "64M$1G" stores a 64 MiB range at 1 GiB in the avoid table, while a
// plain "4G" lowers placement_limit to 4 GiB.
void kaslr_parse_avoid_list(int kind, char* list) {
  for (char* item = list; item != nullptr;) {
    // Checked before every item, so whatever follows the fourth stored range sets the flag, even a
    // plain size. kaslr_pick_addresses then gives up the physical choice.
    if (placement_state.user_avoid_count >= user_avoid_capacity) {
      placement_state.too_many_avoid = 1;
      return;
    }
    char* next = strchr(item, ',');
    if (next != nullptr) *next++ = '\0';
    if (strncmp(item, "exactmap", 8) == 0) return;

    char* end = nullptr;
    const u64 size = parse_size_suffixed(item, &end);
    if (end == item) return;

    u64 start = 0;
    bool ranged = false;
    switch (*end) {
      case '#':
      case '$':
      case '!':
        start = parse_size_suffixed(end + 1, nullptr);
        ranged = true;
        break;
      case '@':
        // Only efi_fake_mem items of the form size@start:attribute with the efi_memory_sp bit set
        // name a range to avoid.
        if (kind == avoid_list_efi_fake_mem) {
          char* end2 = nullptr;
          start = parse_size_suffixed(end + 1, &end2);
          u64 attribute = 0;
          if (*end2 == ':' && parse_u64_strict(end2 + 1, 0, &attribute) == 0 &&
              (attribute & efi_memory_sp))
            ranged = true;
        }
        // Otherwise an at-sign item says nothing about placement.
        if (!ranged) {
          item = next;
          continue;
        }
        break;
      default:
        break;
    }
    // User ranges go after the four fixed entries, from index avoid_user_first on. A start of 0 is
    // treated like no start, so the size becomes a limit.
    if (ranged && start != 0) {
      placement_state.avoid_table[avoid_user_first + placement_state.user_avoid_count] = {start, size};
      ++placement_state.user_avoid_count;
    } else {
      lower_limit(size);
    }
    item = next;
  }
}

// Works on a heap copy because kaslr_parse_avoid_list cuts up the text it is given, and the real
// command line must stay whole. kaslr_pick_addresses calls this only when there is a command line.
void scan_placement_options() {
  const char* line = reinterpret_cast<const char*>(physical_bytes(cmdline_address()));
  const u64 length = strnlen(line, cmdline_scan_limit);
  char* copy = static_cast<char*>(malloc(static_cast<int>(length + 1)));
  if (copy == nullptr) halt_with_message(msg_no_tmp_cmdline);
  memcpy(copy, line, length);
  copy[length] = '\0';

  char* args = skip_whitespace(copy);
  while (*args != '\0') {
    char* param = nullptr;
    char* value = nullptr;
    args = cmdline_next_argument(args, &param, &value);
    // A bare "--" ends the options meant for the kernel; what follows is not read.
    if (value == nullptr && strcmp(param, "--") == 0) break;

    if (strcmp(param, "memmap") == 0) {
      if (placement_state.user_avoid_count < user_avoid_capacity) kaslr_parse_avoid_list(avoid_list_memmap, value);
    } else if (strstr(param, "hugepages") != nullptr) {
      // A bare option (no "=value") has no value to read and changes nothing.
      if (strcmp(param, "hugepagesz") == 0 && value != nullptr) {
        // The size must come before the count: "hugepagesz=1G hugepages=4" sets 4 pages to skip.
        // Another size, such as 2M, clears the flag, so a count after it is ignored.
        if (parse_size_suffixed(value, nullptr) == gigantic_page) {
          if (placement_state.gb_page_size_set) warn_message(msg_repeated_1g);
          placement_state.gb_page_size_set = 1;
        } else {
          placement_state.gb_page_size_set = 0;
        }
      } else if (strcmp(param, "hugepages") == 0 && placement_state.gb_page_size_set && value != nullptr) {
        placement_state.gb_pages_to_skip = parse_u64(value, nullptr, 0);
      }
    } else if (strcmp(param, "mem") == 0) {
      if (value != nullptr && strcmp(value, "nopentium") != 0) {
        const u64 size = parse_size_suffixed(value, nullptr);
        if (size == 0) break;
        if (size < placement_state.placement_limit) placement_state.placement_limit = size;
      }
    } else if (strcmp(param, "efi_fake_mem") == 0) {
      if (placement_state.user_avoid_count < user_avoid_capacity)
        kaslr_parse_avoid_list(avoid_list_efi_fake_mem, value);
    }
  }
  free(copy);
}

}  // namespace boot
