#include "image/build/image_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "image/build/elf_file.h"
#include "image/lib/layout.h"

namespace boot {

namespace {

template <typename T>
void put(std::vector<uint8_t>& f, uint64_t offset, T value) {
  std::memcpy(f.data() + offset, &value, sizeof(T));
}

// A real-mode stand-in for the setup program's entry: interrupts off, halt,
// and halt again should an NMI wake the processor.
constexpr uint8_t setup_halt_loop[] = {0xfa, 0xf4, 0xeb, 0xfd};  // cli; hlt; jmp hlt

}  // namespace

uint32_t crc32_register(std::span<const uint8_t> bytes, uint32_t reg) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i;
      for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) ? 0xedb88320u : 0);
      t[i] = r;
    }
    return t;
  }();
  for (uint8_t b : bytes) reg = table[(reg ^ b) & 0xff] ^ (reg >> 8);
  return reg;
}

// The entries copy the image to R = work_area_size - image_memory_size bytes
// above the output address and the decoder then reads the payload in that
// copy, from R + compressed_offset upwards, while it writes the kernel proper
// from the output address upwards.  R must satisfy two conditions:
//
//  1. The output never overtakes input that has not been read.  When the
//     decoder has read I payload bytes and written O output bytes, the next
//     unread byte is at R + compressed_offset + I, so O <= R +
//     compressed_offset + I must hold at every moment.  With L the greatest
//     lead O - I over the whole decode (measured with the reference decoder,
//     plus in_place_decode_slack for decoders that write a little earlier):
//         R >= L + slack - compressed_offset.
//
//  2. The decoded payload, and the kernel proper's memory image that the
//     segments are moved into, end at or below the end of the payload in the
//     copy: past it lie the copy's code, data, stack, heap and page tables,
//     which stay live until the jump to the kernel proper:
//         R + compressed_offset + compressed_length >=
//             max(decompressed_payload_size, kernel_memory_size).
//
// R is rounded up to a page so that the copy's page-table pool stays page
// aligned (the output address is aligned to at least 2 MiB).
work_area_plan plan_work_area(const pm_link_facts& link, const payload_facts& payload) {
  uint64_t start = link.compressed_offset;
  uint64_t end = link.compressed_offset + payload.compressed_length;
  uint64_t need_reads = payload.decoder_lead + in_place_decode_slack;
  uint64_t need_end = std::max<uint64_t>(payload.decompressed_size, payload.kernel_memory_size);
  uint64_t r = 0;
  if (need_reads > start) r = std::max(r, need_reads - start);
  if (need_end > end) r = std::max(r, need_end - end);
  r = round_up(r, image_layout::pe_section_alignment);
  work_area_plan plan{r + link.image_memory_size, r};
  if (plan.size > 0xffffffffu) throw build_error("work area " + hex(plan.size) + " does not fit the loader header");
  return plan;
}

std::string make_release_text(const std::string& release, const std::string& account, const std::string& host,
                              unsigned build_number, const std::string& flags, const std::string& date) {
  std::string who = account + "@" + host;
  auto compose = [&] {
    return release + " (" + who + ") #" + std::to_string(build_number) + " " + flags + " " + date;
  };
  std::string text = compose();
  // Too long: shorten the account and host, which matter least.
  if (text.size() > image_layout::release_string_length) {
    size_t excess = text.size() - image_layout::release_string_length;
    who = who.substr(0, who.size() > excess ? who.size() - excess : 0);
    text = compose();
  }
  text.resize(image_layout::release_string_length, ' ');
  return text;
}

void check_setup_program(std::span<const uint8_t> program) {
  namespace L = image_layout;
  const uint32_t limit = L::pm_file_offset - L::setup_program_offset;
  if (program.size() > limit) throw build_error("setup program runs past the setup sectors");
  const uint32_t signature_end = L::setup_end_signature_offset + 4;
  if (program.size() < signature_end - L::setup_program_offset)
    throw build_error("setup program ends before its end signature");
  auto at = [&](uint32_t file_offset) { return program[file_offset - L::setup_program_offset]; };
  const uint8_t jump = static_cast<uint8_t>(L::setup_entry_offset - (L::entry_jump_offset + 2));
  if (at(L::entry_jump_offset) != 0xeb || at(L::entry_jump_offset + 1) != jump)
    throw build_error("setup program does not begin with the jump to its entry at " + hex(L::setup_entry_offset));
  struct reserved {
    uint32_t start, end;
    const char* what;
  };
  const reserved ranges[] = {
      {L::entry_jump_offset + 2, L::setup_entry_offset, "the loader header"},
      {L::compat_table_offset, L::compat_table_offset + L::compat_table_reserved, "the compatibility table"},
      {L::release_string_offset, L::release_string_offset + L::release_string_length + 1, "the release string"},
  };
  for (const auto& r : ranges)
    for (uint32_t o = r.start; o < r.end; ++o)
      if (at(o) != 0) throw build_error(std::string("setup program overlaps ") + r.what + " at " + hex(o));
  uint32_t signature;
  std::memcpy(&signature, &program[L::setup_end_signature_offset - L::setup_program_offset], 4);
  if (signature != L::setup_end_signature)
    throw build_error("setup program lacks its end signature at " + hex(L::setup_end_signature_offset));
}

std::vector<uint8_t> assemble_image_file(const image_parts& parts, image_summary* summary) {
  namespace L = image_layout;
  const auto& link = parts.link;
  if (!parts.setup_program.empty()) check_setup_program(parts.setup_program);

  if (parts.release_text.size() != L::release_string_length)
    throw build_error("release text must be exactly 96 characters");
  if (link.data_offset % L::pe_section_alignment != 0)
    throw build_error("initialised data of the protected-mode part is not page aligned");
  if (parts.pm_contents.size() != link.data_offset + link.data_file_size)
    throw build_error("protected-mode part contents do not end with its initialised data");
  if (link.image_memory_size % L::pe_section_alignment != 0)
    throw build_error("memory image of the protected-mode part does not end on a page");
  if (link.data_offset + link.data_file_size > link.relocated_copy_size ||
      link.relocated_copy_size > link.image_memory_size)
    throw build_error("inconsistent layout quantities from the protected-mode link");
  if (link.compressed_offset + parts.payload.compressed_length > link.data_offset)
    throw build_error("payload does not lie inside the code of the protected-mode part");

  // The part's file length covers its initialised data and the check value,
  // rounded to the PE file alignment (itself a multiple of 16 bytes).
  uint64_t data_raw = round_up(link.data_file_size + L::check_value_size, L::pe_file_alignment);
  uint64_t pm_size = link.data_offset + data_raw;
  uint64_t file_size = L::pm_file_offset + pm_size;
  if (file_size > 0xffffffffu || link.image_memory_size > 0xffffffffu - L::pm_file_offset)
    throw build_error("boot image exceeds 4 GiB");
  work_area_plan work = plan_work_area(link, parts.payload);

  std::vector<uint8_t> f(file_size, 0);
  // The setup program first: the header, compatibility table and release
  // string are written over the bytes it leaves free for them.
  std::copy(parts.setup_program.begin(), parts.setup_program.end(), f.begin() + L::setup_program_offset);

  // MZ header.
  f[0] = 'M';
  f[1] = 'Z';
  put<uint32_t>(f, 0x38, 0x818223cd);
  put<uint32_t>(f, 0x3c, L::pe_signature_offset);
  // PE signature and COFF header.
  std::memcpy(&f[L::pe_signature_offset], "PE\0\0", 4);
  coff_file_header coff{};
  coff.machine = 0x8664;
  coff.section_count = 4;
  coff.symbol_count = 1;
  coff.optional_header_size = sizeof(pe32plus_optional_header);
  coff.characteristics = 0x0206;  // executable image, line numbers and debug information stripped
  put(f, L::coff_header_offset, coff);

  uint32_t text_size = static_cast<uint32_t>(link.data_offset);
  uint32_t data_virtual = static_cast<uint32_t>(link.image_memory_size - link.data_offset);
  pe32plus_optional_header opt{};
  opt.magic = 0x20b;
  opt.major_linker_version = 2;
  opt.minor_linker_version = 20;
  opt.size_of_code = text_size;
  opt.size_of_initialized_data = data_virtual;
  // Without a PE entry in the link there is nothing for firmware to start.
  opt.address_of_entry_point = link.pe_entry_offset ? static_cast<uint32_t>(L::pm_file_offset + link.pe_entry_offset) : 0;
  opt.base_of_code = L::pm_file_offset;
  opt.section_alignment = L::pe_section_alignment;
  opt.file_alignment = L::pe_file_alignment;
  opt.major_image_version = 3;
  opt.size_of_image = static_cast<uint32_t>(L::pm_file_offset + link.image_memory_size);
  opt.size_of_headers = 0x1000;
  opt.subsystem = 10;                // EFI application
  opt.dll_characteristics = 0x0100;  // compatible with no-execute
  opt.rva_and_size_count = 6;
  put(f, L::optional_header_offset, opt);

  auto section = [](const char* name, uint32_t vsize, uint32_t vaddr, uint32_t raw_size, uint32_t raw_ptr,
                    uint32_t flags) {
    pe_section_header s{};
    std::strncpy(s.name, name, sizeof s.name);
    s.virtual_size = vsize;
    s.virtual_address = vaddr;
    s.raw_size = raw_size;
    s.raw_pointer = raw_ptr;
    s.characteristics = flags;
    return s;
  };
  const uint32_t setup_start = 0x1000;
  pe_section_header table[4] = {
      section(".setup", L::compat_table_offset - setup_start, setup_start, L::compat_table_offset - setup_start,
              setup_start, section_data | section_discardable | section_read),
      section(".compat", L::pm_file_offset - L::compat_table_offset, L::compat_table_offset,
              L::pm_file_offset - L::compat_table_offset, L::compat_table_offset,
              section_data | section_discardable | section_read),
      section(".text", text_size, L::pm_file_offset, text_size, L::pm_file_offset,
              section_code | section_execute | section_read),
      section(".data", data_virtual, static_cast<uint32_t>(L::pm_file_offset + link.data_offset),
              static_cast<uint32_t>(data_raw), static_cast<uint32_t>(L::pm_file_offset + link.data_offset),
              section_data | section_read | section_write),
  };
  for (int i = 0; i < 4; ++i) put(f, L::section_table_offset + i * sizeof(pe_section_header), table[i]);

  std::fill(f.begin() + L::filler_start, f.begin() + loader_header_file_offset, 0xff);

  // loader_header.
  loader_header h{};
  h.setup_sector_count = L::setup_sector_count;
  h.root_mount_flags = 1;
  h.protected_size_paras = static_cast<uint32_t>(pm_size / 16);
  h.requested_video_mode = 0xffff;
  h.boot_sector_signature = boot_sector_signature_value;
  // A short jump from the end of its own two bytes to the setup entry.
  h.entry_jump[0] = 0xeb;
  h.entry_jump[1] = static_cast<uint8_t>(L::setup_entry_offset - (L::entry_jump_offset + 2));
  std::memcpy(h.header_magic, loader_header_magic, sizeof h.header_magic);
  h.protocol_version = loader_protocol_version;
  h.obsolete_load_segment = 0x1000;
  h.release_string_offset = L::release_string_offset - L::entry_jump_offset;
  h.header_flags = protected_part_high;
  h.setup_relocation_size = 0x8000;
  h.pm_entry_address = 0x100000;
  h.heap_limit_offset = 0x5be0;
  h.initrd_address_limit = initrd_highest_address;
  h.load_alignment = kernel_alignment;
  h.is_relocatable = 1;
  h.min_alignment_shift = kernel_alignment_shift;
  h.capability_flags = capability_flags_in_file;
  h.cmdline_max_bytes = 0x7ff;
  h.compressed_offset = static_cast<uint32_t>(link.compressed_offset);
  h.compressed_length = parts.payload.compressed_length;
  h.preferred_load_address = kernel_link_base;
  h.work_area_size = static_cast<uint32_t>(work.size);
  h.firmware_handover_offset = static_cast<uint32_t>(link.firmware_handover_offset);
  h.info_record_offset = static_cast<uint32_t>(link.info_record_offset);
  put(f, loader_header_file_offset, h);

  // Without a setup program (host tests of the layout) the entry halts.
  if (parts.setup_program.empty()) std::memcpy(&f[L::setup_entry_offset], setup_halt_loop, sizeof setup_halt_loop);
  // The compatibility table offers 32-bit firmware the 32-bit PE entry; a
  // link without one gets an empty table rather than an entry at 0.
  if (link.pe32_entry_offset) {
    compat_entry compat{};
    compat.compat_entry_type = 1;
    compat.compat_entry_size = sizeof(compat_entry);
    compat.compat_machine = IMAGE_FILE_MACHINE_I386;
    compat.compat_entry_point = static_cast<uint32_t>(L::pm_file_offset + link.pe32_entry_offset);
    put(f, L::compat_table_offset, compat);  // the byte after it stays 0 and ends the list
  }
  std::memcpy(&f[L::release_string_offset], parts.release_text.data(), L::release_string_length);
  put<uint32_t>(f, L::setup_end_signature_offset, L::setup_end_signature);

  // Protected-mode part, then the check value in its last 4 bytes.
  std::copy(parts.pm_contents.begin(), parts.pm_contents.end(), f.begin() + L::pm_file_offset);
  uint32_t check = crc32_register(std::span(f).first(file_size - L::check_value_size));
  put<uint32_t>(f, file_size - L::check_value_size, check);

  if (summary) *summary = {file_size, pm_size, work, check};
  return f;
}

}  // namespace boot
