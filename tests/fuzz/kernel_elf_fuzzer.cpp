// libFuzzer target for the image builder's reading of the kernel proper: the
// ELF reader, the conformance checks, the kernel's build constants and the
// sorting of its relocations into the table, on the input taken as a kernel
// file.
//
// Every refusal must be a build_error (anything else escapes and is reported
// as a crash).  When a kernel passes the checks, what the image's unpacker
// checks again must hold: each segment with file data lies inside the file
// and its destination inside the kernel's memory and the executable that the
// payload carries, no segment's move overwrites an earlier destination or the
// file data of a later segment, and the relocation fields lie inside the
// relocation window without overlapping.  The table must read back, from its end as the
// unpacker reads it, into the same three lists.
//
// Byte-level mutation rarely hits a header field exactly, so half of the
// mutations pick a field of a program header, a section header or a
// relocation entry and give it a value that sits on one of the builder's
// edges (sizes that wrap past 2^64, the link base, the 1 GiB end, ...).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "image/build/elf_file.h"
#include "image/build/kernel_elf.h"

namespace {

[[noreturn]] void fail(const char *what) {
  __builtin_trap();
  (void)what;
}

// The unpacker's view: a field's offset from the kernel's first byte.
uint64_t field_offset(uint32_t entry) {
  return 0x7f000000ull + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(entry)));
}

void check_lists(const boot::relocation_lists &lists) {
  std::vector<uint32_t> all;
  for (const auto *l : {&lists.add64, &lists.inverse32, &lists.add32}) {
    if (!std::is_sorted(l->begin(), l->end())) fail("list out of order");
    for (uint32_t w : *l)
      if (w == 0) fail("a zero entry would end its list early");
    all.insert(all.end(), l->begin(), l->end());
  }
  std::sort(all.begin(), all.end());
  if (std::adjacent_find(all.begin(), all.end()) != all.end()) fail("one field patched twice");

  // Read the table back from its last word, list by list, to each zero word.
  auto table = boot::encode_relocation_table(lists);
  if (table.size() % 4 != 0) fail("table not in words");
  std::vector<uint32_t> words(table.size() / 4);
  std::memcpy(words.data(), table.data(), table.size());
  size_t p = words.size();
  std::vector<uint32_t> read[3];
  for (auto &list : read) {
    while (p > 0 && words[p - 1] != 0) list.insert(list.begin(), words[--p]);
    if (p == 0) fail("zero word missing");
    --p;
  }
  if (p != 0) fail("table has words before its first zero word");
  if (read[0] != lists.add32 || read[1] != lists.inverse32 || read[2] != lists.add64)
    fail("table reads back differently");
}

void check_accepted_kernel(const boot::elf_file &elf, uint64_t file_size, const boot::relocation_lists &lists) {
  boot::kernel_facts facts = boot::describe_kernel(elf, file_size);
  if (facts.memory_size > boot::kernel_mapping_end - boot::kernel_link_base) fail("memory beyond the mapping");
  if (facts.relocation_window > facts.memory_size) fail("window beyond the memory");
  if (facts.code_size > facts.memory_size) fail("code size beyond the memory");
  if (facts.entry_offset >= facts.memory_size) fail("entry outside the memory");
  // The payload: the executable, then the table, which no move may reach.
  const uint64_t executable = boot::executable_size(elf);
  try {
    boot::check_unpack_size(executable + boot::encode_relocation_table(lists).size(), facts.memory_size);
  } catch (const boot::build_error &) {
    // Refused at packing: nothing to check further.
    return;
  }

  struct range {
    uint64_t start, end;
  };
  auto overlap = [](range a, range b) { return a.start < b.end && b.start < a.end; };
  std::vector<range> destinations;
  for (const auto &p : elf.program_headers()) {
    if (p.type != boot::elf::pt_load || p.filesz == 0) continue;
    if (p.offset > file_size || p.filesz > file_size - p.offset) fail("segment data outside the file");
    uint64_t dest = p.paddr - boot::kernel_link_base;
    if (dest > facts.memory_size || p.filesz > facts.memory_size - dest) fail("destination outside the memory");
    if (dest + p.filesz > executable) fail("a move reaches the relocation table");
    range source{p.offset, p.offset + p.filesz}, destination{dest, dest + p.filesz};
    for (const auto &d : destinations) {
      if (overlap(d, source)) fail("an earlier move overwrites this segment's file data");
      if (overlap(d, destination)) fail("this move overwrites an earlier destination");
    }
    destinations.push_back(destination);
  }

  std::vector<range> fields;
  for (uint32_t w : lists.add64) fields.push_back({field_offset(w), field_offset(w) + 8});
  for (const auto *l : {&lists.inverse32, &lists.add32})
    for (uint32_t w : *l) fields.push_back({field_offset(w), field_offset(w) + 4});
  std::sort(fields.begin(), fields.end(), [](range a, range b) { return a.start < b.start; });
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].end > facts.relocation_window) fail("field outside the window");
    if (i > 0 && overlap(fields[i - 1], fields[i])) fail("two fields overlap");
  }
}

struct field {
  size_t at;
  unsigned width;
};

// The header and relocation fields that lie inside the input.
std::vector<field> header_fields(const uint8_t *data, size_t size) {
  // [offset, offset + length) inside the input, without wrapping.
  auto inside = [size](uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; };
  std::vector<field> out;
  if (size < sizeof(boot::elf64_file_header)) return out;
  boot::elf64_file_header h;
  std::memcpy(&h, data, sizeof h);
  static constexpr field program_fields[] = {{0, 4}, {4, 4}, {8, 8}, {16, 8}, {24, 8}, {32, 8}, {40, 8}, {48, 8}};
  static constexpr field section_fields[] = {{4, 4}, {8, 8}, {16, 8}, {24, 8}, {32, 8}, {40, 4}, {44, 4}, {56, 8}};
  for (unsigned i = 0; i < h.phnum && inside(h.phoff, (i + 1) * 56ull); ++i)
    for (auto f : program_fields) out.push_back({h.phoff + i * 56 + f.at, f.width});
  for (unsigned i = 0; i < h.shnum && inside(h.shoff, (i + 1) * 64ull); ++i) {
    for (auto f : section_fields) out.push_back({h.shoff + i * 64 + f.at, f.width});
    boot::elf64_section_header s;
    std::memcpy(&s, data + h.shoff + i * 64, sizeof s);
    if (s.type != boot::elf::sht_rela && s.type != boot::elf::sht_rel) continue;
    size_t step = s.type == boot::elf::sht_rela ? 24 : 16;
    for (uint64_t e = 0; e < s.size / step && inside(s.offset, (e + 1) * step); ++e)
      for (unsigned f = 0; f < step; f += 8) out.push_back({s.offset + e * step + f, 8});
  }
  return out;
}

uint64_t edge_value(std::minstd_rand &rng, uint64_t old) {
  static constexpr uint64_t edges[] = {
      0, 1, ~0ull, 0 - boot::kernel_link_base + 0x1000, 0 - 0x200000ull, boot::kernel_virtual_offset,
      boot::kernel_virtual_offset + boot::kernel_link_base, boot::kernel_link_base, 0x200000, 0x40000000,
      0x40000000 - boot::kernel_link_base, 0x3fffffff, 0x7fffffff, 0x80000000, 0xffffffff, 0x100000000};
  switch (rng() % 4) {
    case 0: return edges[rng() % std::size(edges)];
    case 1: return old + (rng() % 17) - 8;
    case 2: return old ^ (1ull << (rng() % 64));
    default: return (uint64_t(rng()) << 32) ^ rng();
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed) {
  std::minstd_rand rng(seed);
  auto fields = rng() % 2 ? header_fields(data, size) : std::vector<field>{};
  if (fields.empty()) return LLVMFuzzerMutate(data, size, max_size);
  field f = fields[rng() % fields.size()];
  uint64_t old = 0;
  std::memcpy(&old, data + f.at, f.width);
  uint64_t v = edge_value(rng, old);
  std::memcpy(data + f.at, &v, f.width);
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly the input's size, so that ASan sees any read past it.
  std::vector<uint8_t> bytes(data, data + size);
  std::span<const uint8_t> file(bytes.data(), bytes.size());
  try {
    boot::elf_file elf(file);
    bool conforms = true;
    try {
      boot::check_kernel_conformance(elf, size);
    } catch (const boot::build_error &) {
      conforms = false;
    }
    // The unchecked pack also describes the kernel, and falls back to the
    // file's size when that fails.
    uint64_t memory_size = size;
    try {
      memory_size = boot::describe_kernel(elf, size).memory_size;
    } catch (const boot::build_error &) {
      if (conforms) fail("an accepted kernel cannot be described");
    }
    boot::relocation_lists lists = boot::collect_relocations(elf, boot::largest_virtual_offset(memory_size));
    check_lists(lists);
    if (conforms) check_accepted_kernel(elf, size, lists);
  } catch (const boot::build_error &) {
  }
  return 0;
}
