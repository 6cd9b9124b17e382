#include "image/build/kernel_elf.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

namespace boot {

namespace {

std::string signed_hex(int64_t v) { return v < 0 ? "-" + hex(0 - static_cast<uint64_t>(v)) : hex(static_cast<uint64_t>(v)); }

bool empty_segment(const elf64_program_header& p) { return p.type == elf::pt_load && p.filesz == 0 && p.memsz == 0; }

// The kernel's segments.  A loadable program header with neither file data
// nor memory (ld makes one at address 0 for a program-header entry that no
// section goes into) holds nothing that has a place: it is none of them.
std::vector<const elf64_program_header*> loadable_segments(const elf_file& kernel) {
  std::vector<const elf64_program_header*> out;
  for (const auto& p : kernel.program_headers())
    if (p.type == elf::pt_load && !empty_segment(p)) out.push_back(&p);
  return out;
}

// The virtual address the kernel is linked for, the link base's: every
// address from here up to the end of the mapping is a kernel address.
constexpr uint64_t kernel_link_address = kernel_virtual_offset + kernel_link_base;

// A segment linked wholly below the kernel's link address, most often
// per-processor data linked at virtual 0: its symbols are offsets (from a
// per-processor base), not kernel addresses, and do not move with the
// kernel.  It is placed by its physical address like any other segment.
bool linked_as_offsets(const elf64_program_header& p) {
  return p.vaddr - p.paddr != kernel_virtual_offset && p.memsz <= kernel_link_address &&
         p.vaddr <= kernel_link_address - p.memsz;
}

// Where the unpacker puts a byte of the segment, as a link-time virtual
// address of the kernel's: its physical place plus the virtual offset.  For
// a segment linked at its kernel address, that is its link address.
uint64_t loaded_address(const elf64_program_header& p, uint64_t link_address) {
  return p.paddr + kernel_virtual_offset + (link_address - p.vaddr);
}

// A position-independent link (GNU ld's -pie, even with a script that fixes
// every address) leaves relocations for a loader to apply at run time in a
// loaded section that patches no section of its own.  Nothing applies them,
// and the fields they patch are not those the kept relocations describe.
void refuse_dynamic_relocations(const elf_file& kernel) {
  const auto& sections = kernel.sections();
  for (size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    if ((s.type == elf::sht_rela || s.type == elf::sht_rel) && (s.flags & elf::shf_alloc) && s.info == 0)
      throw build_error("kernel carries dynamic relocations in " + kernel.section_name(i) +
                        " (a position-independent link): link it as a fixed-address executable with --emit-relocs");
  }
}

// What keeps a reference out of a global offset table, whose entries hold
// addresses that no kept relocation names.
constexpr const char* got_advice =
    "compile the kernel without position-independent code (-fno-pic, -mcmodel=kernel) or give the symbol hidden "
    "visibility";

// A reference written through the global offset table that the linker
// relaxed into a direct instruction: ld.lld keeps the kinds
// R_X86_64_GOTPCRELX and R_X86_64_REX_GOTPCRELX in the kept relocations,
// where GNU ld writes the kind of what it made.  What it made is read from
// the instruction around the field.
struct relaxed_reference {
  uint32_t kind;     // R_X86_64_PC32 or R_X86_64_32S, as if the linker had written it
  uint64_t address;  // the 32-bit field's link address
};

relaxed_reference relaxed_got_reference(const elf_file& kernel, const std::vector<const elf64_program_header*>& segs,
                                        const elf_relocation& r, const std::string& what) {
  // Every form lies in the two bytes in front of the field, the field and,
  // for a jump, the byte behind it: the instruction must lie whole in a
  // segment's file data, inside the file.
  auto file = kernel.bytes();
  const uint8_t* at = nullptr;
  for (const auto* p : segs) {
    if (r.offset < p->vaddr || r.offset - p->vaddr < 2 || p->filesz < 4 || r.offset - p->vaddr > p->filesz - 4 ||
        p->offset > file.size() || r.offset - p->vaddr + 4 > file.size() - p->offset)
      continue;
    at = file.data() + p->offset + (r.offset - p->vaddr) - 2;
    break;
  }
  if (!at)
    throw build_error("cannot handle relocation kind " + what +
                      ": the instruction around the field, which tells what the linker made of the reference, does "
                      "not lie whole in a loadable segment's data in the file");
  const uint8_t op = at[0], modrm = at[1];
  const bool rip_relative = (modrm & 0xc7) == 0x05;      // mod 00, r/m 101
  const bool register_operand = (modrm & 0xc0) == 0xc0;  // mod 11
  const bool no_extension = (modrm & 0x38) == 0;         // reg field /0
  // lea sym(%rip), %reg (from a load of the entry) and addr32 call sym
  // (from call *entry) hold sym - place in the field.
  if ((op == 0x8d && rip_relative) || (op == 0x67 && modrm == 0xe8)) return {elf::r_x86_64_pc32, r.offset};
  // jmp sym; nop (from jmp *entry): the jump's displacement starts one byte
  // before the field the relocation names.
  if (op == 0xe9 && at[5] == 0x90) return {elf::r_x86_64_pc32, r.offset - 1};
  // mov $sym, %reg, the arithmetic immediates (81 /n) and test $sym, %reg:
  // the sign-extended address itself.
  if (register_operand && ((op == 0xc7 && no_extension) || op == 0x81 || (op == 0xf7 && no_extension)))
    return {elf::r_x86_64_32s, r.offset};
  // Still reading the entry: the load, call and jump through it, test and
  // the arithmetic operations (03, 0b, ... 3b) with it.
  const bool reads_entry = rip_relative && (op == 0x8b || op == 0x85 || (op & 0xc7) == 0x03 ||
                                            (op == 0xff && (modrm == 0x15 || modrm == 0x25)));
  if (reads_entry)
    throw build_error("cannot handle relocation kind " + what +
                      ": the instruction reads the address from a global offset table entry, which no relocation "
                      "names; " + got_advice + ", or link it without --no-relax");
  char bytes[8];
  std::snprintf(bytes, sizeof bytes, "%02x %02x", op, modrm);
  throw build_error("cannot handle relocation kind " + what + ": the bytes in front of the field (" + bytes +
                    ") are none of the instructions a linker makes of such a reference");
}

}  // namespace

std::string relocation_kind_name(uint32_t type) {
  static const char* const names[] = {
      "NONE", "64", "PC32", "GOT32", "PLT32", "COPY", "GLOB_DAT", "JUMP_SLOT", "RELATIVE",
      "GOTPCREL", "32", "32S", "16", "PC16", "8", "PC8", "DTPMOD64", "DTPOFF64", "TPOFF64",
      "TLSGD", "TLSLD", "DTPOFF32", "GOTTPOFF", "TPOFF32", "PC64", "GOTOFF64", "GOTPC32",
      "GOT64", "GOTPCREL64", "GOTPC64", "GOTPLT64", "PLTOFF64", "SIZE32", "SIZE64",
      "GOTPC32_TLSDESC", "TLSDESC_CALL", "TLSDESC", "IRELATIVE", "RELATIVE64", "39", "40",
      "GOTPCRELX", "REX_GOTPCRELX"};
  if (type < std::size(names)) return std::string("R_X86_64_") + names[type];
  return "relocation type " + std::to_string(type);
}

void check_kernel_conformance(const elf_file& kernel, uint64_t file_size) {
  // First, because such a link may also be a file of another type or lack
  // the kept relocations, whose refusals would not name the cause.
  refuse_dynamic_relocations(kernel);
  const auto& h = kernel.header();
  if (h.type != elf::type_exec) throw build_error("kernel is not an ELF executable (e_type " + std::to_string(h.type) + ")");
  if (h.machine != elf::machine_x86_64) throw build_error("kernel is not an x86-64 ELF file");
  auto segs = loadable_segments(kernel);
  if (segs.empty()) throw build_error("kernel has no loadable segment");
  // The unpacker copies the program-header table into its 64 KiB scratch heap.
  if (h.phnum * sizeof(elf64_program_header) > kernel_phdr_table_limit)
    throw build_error("kernel has " + std::to_string(h.phnum) + " program headers, more than the image's heap can hold");

  // The unpacker reads the alignment of every loadable header before it
  // looks at its size, an empty one's too.
  for (size_t i = 0; i < kernel.program_headers().size(); ++i) {
    const auto& p = kernel.program_headers()[i];
    if (empty_segment(p) && p.align % kernel_alignment != 0)
      throw build_error("program header " + std::to_string(i) + " (an empty loadable segment): alignment " +
                        hex(p.align) + " is not a multiple of 2 MiB");
  }
  auto name = [&](size_t i) {
    return "loadable segment " + std::to_string(i) + " (physical " + hex(segs[i]->paddr) + ")";
  };
  bool entry_found = false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto& p = *segs[i];
    std::string which = name(i);
    if (p.align == 0 || p.align % kernel_alignment != 0)
      throw build_error(which + ": alignment " + hex(p.align) + " is not a multiple of 2 MiB");
    if (p.paddr < kernel_link_base)
      throw build_error(which + " lies below the link base " + hex(kernel_link_base));
    if (i == 0 && p.paddr != kernel_link_base)
      throw build_error(which + ": the first loadable segment must start at " + hex(kernel_link_base));
    if (p.vaddr - p.paddr != kernel_virtual_offset && !linked_as_offsets(p))
      throw build_error(which + ": virtual address " + hex(p.vaddr) + " is not physical + " +
                        hex(kernel_virtual_offset) + ", nor a range wholly below the link address " +
                        hex(kernel_link_address));
    if (p.filesz > p.memsz) throw build_error(which + ": file size exceeds memory size");
    // A segment without file data (zero-initialised memory only) has no
    // source: its file offset means nothing and nothing of it is moved.
    if (p.filesz != 0 && (p.offset > file_size || p.filesz > file_size - p.offset))
      throw build_error(which + ": file data lies outside the file");
    // Compared without forming paddr + memsz, which a huge memory size wraps.
    if (p.memsz > kernel_mapping_end || p.paddr > kernel_mapping_end - p.memsz)
      throw build_error(which + ": ends above the 1 GiB kernel mapping");
    if (i + 1 < segs.size() && segs[i + 1]->paddr < p.paddr + p.memsz)
      throw build_error(which + ": the next segment does not follow it in physical memory");
    if (p.filesz == 0) continue;
    // The unpacker moves segments in header order inside the decoded
    // executable: each destination must end below the file data of every
    // later segment, which has not been moved yet.  The relocation table
    // lies behind the executable, which is made long enough for every
    // destination.
    uint64_t dest = p.paddr - kernel_link_base;
    bool next_found = false;
    for (size_t j = i + 1; j < segs.size(); ++j) {
      const auto& n = *segs[j];
      if (n.filesz == 0) continue;
      if (!next_found && n.offset < p.offset + p.filesz)
        throw build_error(which + ": the next segment with file data does not follow it in the file");
      next_found = true;
      if (dest + p.filesz > n.offset)
        throw build_error(which + ": its destination " + hex(dest) + "-" + hex(dest + p.filesz - 1) +
                          " reaches the file data of " + name(j) + " at file offset " + hex(n.offset) +
                          ", which is moved later");
    }
    if ((p.flags & elf::pf_x) && h.entry >= p.paddr && h.entry - p.paddr < p.filesz) entry_found = true;
  }
  if (!entry_found)
    throw build_error("kernel entry point " + hex(h.entry) +
                      " is not a physical address inside an executable loadable segment");
  // Without kept relocations the table comes out empty and a randomised
  // virtual address would leave every absolute address stale.
  bool relocations_kept = false;
  for (const auto& s : kernel.sections())
    if ((s.type == elf::sht_rela || s.type == elf::sht_rel) && s.info != 0) relocations_kept = true;
  if (!relocations_kept)
    throw build_error("kernel has no relocation sections: link it with its relocations kept (--emit-relocs)");
}

kernel_facts describe_kernel(const elf_file& kernel, uint64_t file_size) {
  auto segs = loadable_segments(kernel);
  if (segs.empty()) throw build_error("kernel has no loadable segment");
  kernel_facts f;
  f.file_size = file_size;
  f.entry_offset = kernel.header().entry - kernel_link_base;
  uint64_t start = segs.front()->paddr;
  uint64_t mem_end = start, file_end = start, code_end = start;
  for (const auto* p : segs) {
    mem_end = std::max<uint64_t>(mem_end, p->paddr + p->memsz);
    if (p->filesz != 0) file_end = std::max<uint64_t>(file_end, p->paddr + p->filesz);
    if (p->flags & elf::pf_x) code_end = std::max<uint64_t>(code_end, p->paddr + p->memsz);
  }
  f.memory_size = mem_end - start;
  f.relocation_window = file_end - start;
  // The EFI stub makes this much of the kernel executable.  The section
  // headers are not consulted: they are not part of what is loaded, and one
  // outside every segment would reach far past the kernel.
  f.code_size = std::min(round_up(code_end - start, kernel_alignment), f.memory_size);
  return f;
}

void check_unpack_size(uint64_t decoded_size, uint64_t memory_size) {
  uint64_t needed = round_up(std::max(decoded_size, memory_size), kernel_alignment);
  if (needed > kernel_virtual_span)
    throw build_error("the kernel needs " + hex(needed) + " bytes to unpack (payload " + hex(decoded_size) +
                      ", memory " + hex(memory_size) + "), more than the " + hex(kernel_virtual_span) +
                      " that placement can hold");
}

uint64_t largest_virtual_offset(uint64_t memory_size) {
  // The decompressor's choice keeps virtual offset + needed size (at least
  // the memory size, in 2 MiB steps) within the span; the EFI stub's stays
  // below span - memory size and is rounded down to 2 MiB.
  if (memory_size >= kernel_virtual_span) return 0;
  return (kernel_virtual_span - memory_size) & ~(kernel_alignment - 1);
}

uint64_t executable_size(const elf_file& kernel) {
  const auto& h = kernel.header();
  uint64_t size = sizeof(elf64_file_header);
  if (h.phnum != 0) size = std::max<uint64_t>(size, h.phoff + h.phnum * sizeof(elf64_program_header));
  for (const auto* p : loadable_segments(kernel)) {
    if (p->filesz == 0) continue;
    size = std::max<uint64_t>(size, p->offset + p->filesz);
    size = std::max<uint64_t>(size, p->paddr - kernel_link_base + p->filesz);
  }
  return size;
}

std::vector<uint8_t> executable_image(const elf_file& kernel) {
  auto file = kernel.bytes();
  std::vector<uint8_t> out(executable_size(kernel), 0);
  elf64_file_header h = kernel.header();
  h.shoff = 0;
  h.shnum = 0;
  h.shstrndx = 0;
  std::memcpy(out.data(), &h, sizeof h);
  if (h.phnum != 0)
    std::copy_n(file.begin() + h.phoff, h.phnum * sizeof(elf64_program_header), out.begin() + h.phoff);
  for (const auto* p : loadable_segments(kernel))
    if (p->filesz != 0) std::copy_n(file.begin() + p->offset, p->filesz, out.begin() + p->offset);
  return out;
}

relocation_lists collect_relocations(const elf_file& kernel, uint64_t largest_offset) {
  refuse_dynamic_relocations(kernel);
  const auto& sections = kernel.sections();
  auto segs = loadable_segments(kernel);
  std::map<uint32_t, std::vector<elf_symbol>> symbol_cache;
  relocation_lists lists;
  struct field {
    uint64_t address;
    unsigned width;
  };
  std::vector<field> fields;
  // Symbol values that are offsets: inside a segment linked as offsets, its
  // end included.
  auto is_offset = [&](uint64_t value) {
    for (const auto* p : segs)
      if (linked_as_offsets(*p) && value >= p->vaddr && value - p->vaddr <= p->memsz) return true;
    return false;
  };
  // The end of a segment linked as offsets may be the very address at which
  // the moving kernel starts: a symbol there is an offset or a kernel address
  // by its section.  The segment that holds each section with contents:
  // 1 when it is linked as offsets, 0 when it moves, -1 for none.
  std::vector<int8_t> section_is_offset(sections.size(), -1);
  for (size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    if (!(s.flags & elf::shf_alloc) || s.size == 0) continue;
    for (const auto* p : segs)
      if (s.addr >= p->vaddr && s.addr - p->vaddr < p->memsz && s.size <= p->memsz - (s.addr - p->vaddr)) {
        section_is_offset[i] = linked_as_offsets(*p) ? 1 : 0;
        break;
      }
  }
  // A symbol inside its section (its end included; a section's own symbol
  // with any addend names its section) goes by the section; one that a
  // linker script defines between sections is only attributed to a
  // neighbouring one, and goes by its address.
  auto symbol_is_offset = [&](const elf_symbol& sym) {
    const auto& s = sections[sym.section];
    if (section_is_offset[sym.section] >= 0 && sym.value >= s.addr && sym.value - s.addr <= s.size)
      return section_is_offset[sym.section] == 1;
    return is_offset(sym.value);
  };

  for (const auto& rs : kernel.relocation_sections()) {
    // The one rule for what a relocation section may patch: a section that
    // is loaded, or program data that is not (debug information), whose
    // relocations nobody needs.  Any other target leaves the fields it was
    // made for unpatched wherever they really are.
    const relocation_target use = relocation_target_of(rs.index, rs.target_section, sections.data(), sections.size());
    if (use == relocation_target::skipped) continue;
    if (use != relocation_target::applied) {
      std::string what = relocation_target_words(use);
      if (use == relocation_target::missing)
        what = "section " + std::to_string(rs.target_section) + ", " + what;
      else if (relocation_target_named(use))
        what = kernel.section_name(rs.target_section) + ", " + what;
      throw build_error("relocation section " + rs.name + " patches " + what);
    }
    if (rs.symbol_table >= sections.size())
      throw build_error(rs.name + ": relocation section names no symbol table");
    auto& symbols = symbol_cache[rs.symbol_table];
    if (symbols.empty()) symbols = kernel.symbols(rs.symbol_table);

    for (const auto& r : kernel.relocations(rs)) {
      auto where = [&] {
        return relocation_kind_name(r.type) + " at " + hex(r.offset) + " in " +
               kernel.section_name(rs.target_section);
      };
      if (r.symbol >= symbols.size() && r.symbol != 0)
        throw build_error(where() + " names a symbol that does not exist");
      // A symbol's value moves with the kernel when it is a kernel address:
      // defined in an allocated section, and not an offset into a segment
      // linked as offsets.  Absolute symbols (and undefined weak ones, which
      // are 0) keep their value wherever the kernel runs.
      bool symbol_moves = false;
      std::string symbol_name = r.symbol ? symbols[r.symbol].name : std::string("(none)");
      // The assembler names a local target by its section's symbol, which
      // has no name of its own.
      if (r.symbol != 0 && symbol_name.empty() && symbols[r.symbol].section < sections.size())
        symbol_name = kernel.section_name(symbols[r.symbol].section);
      std::string fixed_symbol = "the absolute symbol " + symbol_name;
      if (r.symbol != 0) {
        const auto& sym = symbols[r.symbol];
        if (sym.section == elf::shn_abs) {
        } else if (sym.section == elf::shn_undef) {
          if (sym.binding != elf::stb_weak)
            throw build_error(where() + " refers to the undefined symbol " + symbol_name);
        } else if (sym.section < sections.size() && sym.section < elf::shn_loreserve &&
                   (sections[sym.section].flags & elf::shf_alloc)) {
          symbol_moves = !symbol_is_offset(sym);
          if (!symbol_moves) fixed_symbol = "the offset " + symbol_name + " (in a segment linked below the kernel)";
        } else {
          throw build_error(where() + " refers to " + symbol_name +
                            ", which is neither absolute nor in an allocated section");
        }
      }
      // Likewise the field's own link address, which a PC-relative value is
      // measured from: a field in a segment linked as offsets keeps it.
      bool in_offset_segment = false, in_kernel_segment = false;
      for (const auto* p : segs)
        if (r.offset >= p->vaddr && r.offset - p->vaddr < p->memsz)
          (linked_as_offsets(*p) ? in_offset_segment : in_kernel_segment) = true;
      if (in_offset_segment && in_kernel_segment)
        throw build_error(where() + ": field lies both in a segment linked as offsets and in one linked at its "
                          "kernel address");
      const bool place_moves = !in_offset_segment;

      // A relaxed reference counts as the kind of what it now is, at the
      // place its field now has.
      uint32_t kind = r.type;
      uint64_t field_address = r.offset;
      if (kind == elf::r_x86_64_gotpcrelx || kind == elf::r_x86_64_rex_gotpcrelx) {
        const relaxed_reference made =
            relaxed_got_reference(kernel, segs, r, where() + " (symbol " + symbol_name + ")");
        kind = made.kind;
        field_address = made.address;
      }

      std::vector<uint32_t>* list = nullptr;
      unsigned width = 0;
      switch (kind) {
        case elf::r_x86_64_none: case elf::r_x86_64_size32: case elf::r_x86_64_size64:
          break;
        case elf::r_x86_64_64:
          if (symbol_moves) { list = &lists.add64; width = 8; }
          break;
        case elf::r_x86_64_32: case elf::r_x86_64_32s:
          if (symbol_moves) { list = &lists.add32; width = 4; }
          break;
        case elf::r_x86_64_pc32: case elf::r_x86_64_plt32:
        case elf::r_x86_64_pc64: case elf::r_x86_64_pc16: case elf::r_x86_64_pc8:
          // The field holds symbol - place: it stays when both move together
          // (or neither does), and shrinks as the kernel moves up when only
          // the place moves.
          if (symbol_moves == place_moves) break;
          if (!place_moves)
            throw build_error(where() + ": a PC-relative field in a segment linked as offsets reaches " +
                              symbol_name + ", which moves with the kernel; the field's place does not");
          if (kind != elf::r_x86_64_pc32 && kind != elf::r_x86_64_plt32)
            throw build_error(where() + " reaches " + fixed_symbol +
                              ": only 32-bit PC-relative fields can be relocated");
          list = &lists.inverse32;
          width = 4;
          break;
        case elf::r_x86_64_16: case elf::r_x86_64_8:
          if (symbol_moves)
            throw build_error(where() + " holds the address of " + symbol_name +
                              " in a field too narrow to relocate");
          break;
        default:
          throw build_error("cannot handle relocation kind " + where() + " (symbol " + symbol_name + "); " +
                            got_advice + ", and use no thread-local variables");
      }
      if (!list) continue;

      // The entry names the field where the unpacker puts it: for a field in
      // a segment linked as offsets, not at its link address.
      const elf64_program_header* home = nullptr;
      for (const auto* p : segs) {
        if (field_address < p->vaddr || p->filesz < width || field_address - p->vaddr > p->filesz - width) continue;
        if (home && loaded_address(*home, field_address) != loaded_address(*p, field_address))
          throw build_error(where() + ": field lies in the file data of two loadable segments");
        home = p;
      }
      if (!home) throw build_error(where() + ": field lies outside the file data of every loadable segment");
      const uint64_t loaded = loaded_address(*home, field_address);
      if (loaded < kernel_virtual_offset)
        throw build_error(where() + ": field lies outside the top 2 GiB kernel mapping");
      // The image subtracts the virtual offset from an inverse field's
      // displacement; it must still reach the symbol at the largest offset
      // placement picks.  (Only an unchecked kernel has file data beyond
      // the file, where there is no displacement to read.)
      auto file = kernel.bytes();
      uint64_t within = field_address - home->vaddr;
      if (list == &lists.inverse32 && home->offset <= file.size() && within <= file.size() - home->offset &&
          file.size() - home->offset - within >= width) {
        int32_t value;
        std::memcpy(&value, file.data() + home->offset + within, sizeof value);
        if (static_cast<int64_t>(value) - static_cast<int64_t>(largest_offset) < INT32_MIN)
          throw build_error(where() + " reaches " + fixed_symbol + " with a displacement of " + signed_hex(value) +
                            ", which cannot shrink by the virtual offsets up to " + hex(largest_offset) +
                            " that placement may choose");
      }
      list->push_back(static_cast<uint32_t>(loaded));
      fields.push_back({loaded, width});
    }
  }

  for (auto* l : {&lists.add64, &lists.inverse32, &lists.add32}) std::sort(l->begin(), l->end());
  // The patches add up when two fields share bytes.
  std::sort(fields.begin(), fields.end(), [](const field& a, const field& b) { return a.address < b.address; });
  for (size_t i = 1; i < fields.size(); ++i) {
    const field& a = fields[i - 1];
    const field& b = fields[i];
    if (b.address == a.address)
      throw build_error("two relocations patch the same field at " + hex(a.address));
    if (b.address - a.address < a.width)
      throw build_error("two relocations patch overlapping fields at " + hex(a.address) + " and " + hex(b.address));
  }
  return lists;
}

std::vector<uint8_t> encode_relocation_table(const relocation_lists& lists) {
  std::vector<uint8_t> out;
  auto put = [&](uint32_t w) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  };
  put(0);
  for (auto w : lists.add64) put(w);
  put(0);
  for (auto w : lists.inverse32) put(w);
  put(0);
  for (auto w : lists.add32) put(w);
  return out;
}

}  // namespace boot
