// The relocation table built from a small kernel linked with kept relocations,
// and the kernels the builder refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "image/build/elf_file.h"
#include "image/build/kernel_elf.h"
#include "tests/unit/build/fixture.h"

namespace boot::test {
namespace {

// The kernel's memory image from its loadable segments, as the unpacker
// leaves it: each segment's file data at its physical address - link base.
std::vector<uint8_t> memory_image(const std::vector<uint8_t>& file) {
  elf_file elf(file);
  std::vector<uint8_t> mem(describe_kernel(elf, file.size()).memory_size, 0);
  for (const auto& p : elf.program_headers())
    if (p.type == elf::pt_load)
      std::memcpy(mem.data() + (p.paddr - kernel_link_base), file.data() + p.offset, p.filesz);
  return mem;
}

// Applies a relocation table the way the image reads it: from the payload's
// last word downwards, the 32-bit list, then the inverse list, then the
// 64-bit list, each ended by a zero word.
void apply_table(std::vector<uint8_t>& mem, const std::vector<uint8_t>& payload, uint64_t table_start,
                 uint64_t delta) {
  uint64_t p = payload.size() - 4;
  auto word = [&] { return static_cast<int32_t>(le32(payload, p)); };
  auto target = [&](int32_t w) {
    uint64_t off = 0x7f000000ull + static_cast<uint64_t>(static_cast<int64_t>(w));
    EXPECT_LE(off + 4, mem.size());
    return mem.data() + off;
  };
  for (; word() != 0; p -= 4) {
    uint32_t v;
    std::memcpy(&v, target(word()), 4);
    v += static_cast<uint32_t>(delta);
    std::memcpy(target(word()), &v, 4);
  }
  for (p -= 4; word() != 0; p -= 4) {
    uint32_t v;
    std::memcpy(&v, target(word()), 4);
    v -= static_cast<uint32_t>(delta);
    std::memcpy(target(word()), &v, 4);
  }
  for (p -= 4; word() != 0; p -= 4) {
    uint64_t v;
    std::memcpy(&v, target(word()), 8);
    v += delta;
    std::memcpy(target(word()), &v, 8);
  }
  EXPECT_EQ(p, table_start) << "the walk must end at the table's first word";
}

TEST(RelocationTable, SortsEachKindIntoItsList) {
  auto dir = fixture_dir("sorts_kinds");
  auto file = read_file(build_kernel(dir, {}));
  auto lists = relocations_of(file);
  EXPECT_EQ(lists.add32, (std::vector<uint32_t>{0x81000003}));
  EXPECT_EQ(lists.inverse32, (std::vector<uint32_t>{0x8100000a, 0x81200010}));
  EXPECT_EQ(lists.add64, (std::vector<uint32_t>{0x81200000, 0x81200018}));

  auto table = encode_relocation_table(lists);
  std::vector<uint32_t> words(table.size() / 4);
  std::memcpy(words.data(), table.data(), table.size());
  EXPECT_EQ(words, (std::vector<uint32_t>{0, 0x81200000, 0x81200018, 0, 0x8100000a, 0x81200010, 0, 0x81000003}));
}

// Per-processor data in a segment of its own linked at virtual 0, placed
// physically at 0x1200000 between the code and the data (at 0x1400000), and
// references to it and from it of every kind.
kernel_recipe percpu_kernel() {
  kernel_recipe r;
  r.percpu_segment = true;
  r.code = kernel_recipe::percpu_kernel_code();
  return r;
}

TEST(RelocationTable, SegmentLinkedAsOffsets) {
  auto dir = fixture_dir("linked_as_offsets");
  auto file = read_file(build_kernel(dir, percpu_kernel()));
  elf_file elf(file);
  ASSERT_EQ(elf.program_headers().size(), 3u);
  ASSERT_EQ(elf.program_headers()[1].vaddr, 0u);
  ASSERT_EQ(elf.program_headers()[1].paddr, 0x1200000u);
  EXPECT_NO_THROW(check_kernel_conformance(elf, file.size()));
  auto lists = relocations_of(file);
  // Fields in the per-processor segment by where they are loaded:
  // 0xffffffff81200000 + their offset.
  EXPECT_EQ(lists.add64, (std::vector<uint32_t>{0x81200000, 0x81400010}));
  EXPECT_EQ(lists.add32, (std::vector<uint32_t>{0x81200010}));
  // leaq at 0x0f and the %gs load at 0x17 in the code, .long at 0x8 and
  // 0xc in the data.
  EXPECT_EQ(lists.inverse32, (std::vector<uint32_t>{0x8100000f, 0x81000017, 0x81400008, 0x8140000c}));
}

// A segment linked as offsets that ends exactly at the link address, so
// that its end marker percpu_end and the kernel's first byte (startup, and
// the labels of .text, which the assembler names as .text plus an addend)
// share one address: each goes by its section.
kernel_recipe offsets_ending_at_the_link_address() {
  kernel_recipe r;
  r.percpu_segment = true;
  r.percpu_vaddr = 0xffffffff81000000 - 0x5000;
  r.code = R"(
	.text
	.globl startup
startup:
	leaq startup(%rip), %rax       # PC32 inside the kernel: stays
	movq $startup, %rax            # 32S to the kernel: 32-bit list
	movq $after, %rax              # 32S to .text + 0x23: 32-bit list
	movq $percpu_end, %rax         # 32S to the end marker: stays
	leaq percpu_end(%rip), %rbx    # PC32 to the end marker: inverse list
after:
	ret
	.data
	.globl data_word
data_word:
	.quad startup                  # 64 to the kernel: 64-bit list
	.quad after                    # 64-bit list
	.quad percpu_end               # 64 to the end marker: stays
	.quad percpu_last              # 64 to .percpu + 0x5000: stays
	.quad percpu_load              # 64 to the kernel address where the offsets are loaded, which the
	                               # linker counts to .percpu: 64-bit list
	.section .percpu,"aw"
	.quad after                    # 64 from the offsets to the kernel: 64-bit list
	.skip 0x5000 - 8
percpu_last:
)";
  return r;
}

TEST(RelocationTable, SymbolsWhereASegmentLinkedAsOffsetsEndsAtTheLinkAddress) {
  auto dir = fixture_dir("offsets_ending_at_the_link_address");
  auto file = read_file(build_kernel(dir, offsets_ending_at_the_link_address()));
  elf_file elf(file);
  ASSERT_EQ(elf.program_headers()[1].vaddr + elf.program_headers()[1].memsz, 0xffffffff81000000u);
  ASSERT_EQ(elf.symbol_value("percpu_end"), elf.symbol_value("startup"));
  EXPECT_NO_THROW(check_kernel_conformance(elf, file.size()));
  auto lists = relocations_of(file);
  EXPECT_EQ(lists.add64, (std::vector<uint32_t>{0x81200000, 0x81400000, 0x81400008, 0x81400020}));
  EXPECT_EQ(lists.inverse32, (std::vector<uint32_t>{0x8100001f}));
  EXPECT_EQ(lists.add32, (std::vector<uint32_t>{0x8100000a, 0x81000011}));
}

// References through the global offset table as ld.lld links them: relaxed
// into direct instructions, their old kinds R_X86_64_GOTPCRELX and
// R_X86_64_REX_GOTPCRELX kept.  Each row adds one to the per-processor
// kernel behind the label "relaxed" and names the bytes the linker made of
// it in front of the field and the list the field goes into: the
// PC-relative forms reach an offset in the per-processor data (inverse
// list), the absolute ones the kernel address data_word (32-bit list).
struct relaxed_case {
  const char* name;
  const char* code;
  const char* made;  // the bytes from the label to the field
  std::vector<uint32_t> relocation_lists::*list;
  // ld.lld does not make this form: linked by GNU ld, which does and writes
  // R_X86_64_32S for it, and given back the kind it was assembled with.
  bool gnu_ld = false;
};

// Gives the kept relocation of the field at link address `at` the kind `type`.
void set_relocation_kind(std::vector<uint8_t>& file, uint64_t at, uint32_t type) {
  elf_file elf(file);
  for (const auto& rs : elf.relocation_sections()) {
    auto entries = elf.relocations(rs);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].offset != at) continue;
      uint64_t info = uint64_t(entries[i].symbol) << 32 | type;
      std::memcpy(file.data() + elf.sections()[rs.index].offset + i * sizeof(elf64_rela) + 8, &info, sizeof info);
      return;
    }
  }
  ADD_FAILURE() << "no relocation at " << hex(at);
}

TEST(RelocationTable, RelaxedGotReferenceCountsAsTheInstructionMade) {
  const relaxed_case rows[] = {
      {"load made lea", "movq pcpu_b@GOTPCREL(%rip), %rax", "48 8d 05", &relocation_lists::inverse32},
      {"32-bit load made lea", "movl pcpu_b@GOTPCREL(%rip), %r9d", "44 8d 0d", &relocation_lists::inverse32},
      {"call made addr32 call", "call *pcpu_a@GOTPCREL(%rip)", "67 e8", &relocation_lists::inverse32},
      // The jump's displacement starts a byte before the kept field.
      {"jump made jmp and nop", "jmp *pcpu_a@GOTPCREL(%rip)", "e9", &relocation_lists::inverse32},
      {"add made 81 /0", "addq data_word@GOTPCREL(%rip), %rax", "48 81 c0", &relocation_lists::add32},
      {"cmp made 81 /7", "cmpq data_word@GOTPCREL(%rip), %r9", "49 81 f9", &relocation_lists::add32},
      {"test made f7 /0", "testq %rcx, data_word@GOTPCREL(%rip)", "48 f7 c1", &relocation_lists::add32},
      {"load made mov $imm32", "movq data_word@GOTPCREL(%rip), %rax", "48 c7 c0", &relocation_lists::add32, true},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    kernel_recipe r = percpu_kernel();
    r.code += std::string("\n\t.text\nrelaxed:\n\t") + c.code + "\n";
    r.lld = !c.gnu_ld;
    r.relax = true;
    auto dir = fixture_dir("relaxed_got");
    auto file = read_file(build_kernel(dir, r));
    const elf_file elf(file);
    const elf64_program_header& code = elf.program_headers()[0];
    const uint64_t label = elf.symbol_value("relaxed");
    const size_t made_bytes = (std::strlen(c.made) + 1) / 3;
    std::string made;
    for (size_t i = 0; i < made_bytes; ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, "%s%02x", i ? " " : "", file[code.offset + (label - code.vaddr) + i]);
      made += byte;
    }
    ASSERT_EQ(made, c.made);
    const uint64_t field = label + made_bytes;
    if (c.gnu_ld) set_relocation_kind(file, field, elf::r_x86_64_rex_gotpcrelx);
    relocation_lists lists;
    ASSERT_NO_THROW(lists = relocations_of(file));
    for (auto list : {&relocation_lists::add64, &relocation_lists::inverse32, &relocation_lists::add32}) {
      const auto& l = lists.*list;
      EXPECT_EQ(std::count(l.begin(), l.end(), static_cast<uint32_t>(field)), list == c.list ? 1 : 0);
    }
  }
}

// The instruction in front of a relaxed field is read from the file: where
// a segment's file data would run past the file's end (only an unchecked
// pack gets so far), that is refused, not read.
TEST(RelocationTable, RelaxedGotReferenceBeyondTheFile) {
  auto dir = fixture_dir("relaxed_got_beyond_the_file");
  kernel_recipe r;
  r.lld = r.relax = true;
  r.code = kernel_recipe::default_kernel_code() + "\n\t.text\n\taddq data_word@GOTPCREL(%rip), %rax\n";
  auto file = read_file(build_kernel(dir, r));
  elf64_file_header h;
  std::memcpy(&h, file.data(), sizeof h);
  elf64_program_header code;
  std::memcpy(&code, file.data() + h.phoff, sizeof code);
  ASSERT_EQ(code.vaddr, 0xffffffff81000000u);
  code.offset = file.size() - 0x10;
  std::memcpy(file.data() + h.phoff, &code, sizeof code);
  try {
    relocations_of(file);
    FAIL() << "read a field beyond the file";
  } catch (const build_error& e) {
    EXPECT_NE(std::string(e.what()).find("R_X86_64_REX_GOTPCRELX at 0xffffffff81000023 in .text (symbol data_word): "
                                         "the instruction around the field, which tells what the linker made of "
                                         "the reference, does not lie whole in a loadable segment's data in the file"),
              std::string::npos)
        << e.what();
  }
}

// The unpacker's patches, as the table gives them, turn the kernel into the
// same kernel linked for the new address.
TEST(RelocationTable, PatchedKernelEqualsKernelLinkedAtTheNewAddress) {
  struct row {
    const char* name;
    kernel_recipe recipe;
  };
  kernel_recipe moving_up;
  moving_up.data_phys = 0x1600000;
  // Every form ld.lld makes of a reference through the global offset table.
  kernel_recipe relaxed = percpu_kernel();
  relaxed.lld = relaxed.relax = true;
  relaxed.code += R"(
	.text
	movq pcpu_b@GOTPCREL(%rip), %rax
	movq data_word@GOTPCREL(%rip), %r10
	call *pcpu_a@GOTPCREL(%rip)
	jmp *pcpu_b@GOTPCREL(%rip)
	addq data_word@GOTPCREL(%rip), %rax
	sbbq pcpu_b@GOTPCREL(%rip), %r11
	testq %rdx, data_word@GOTPCREL(%rip)
)";
  const row rows[] = {{"two segments", {}},
                      {"per-processor segment", percpu_kernel()},
                      {"last moving up", moving_up},
                      {"offsets ending at the link address", offsets_ending_at_the_link_address()},
                      {"relaxed by ld.lld", relaxed}};
  const uint64_t delta = 0x2000000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto dir = fixture_dir("patched_equals_relinked");
    auto base = read_file(build_kernel(dir, r.recipe, "base"));
    kernel_recipe moved_recipe = r.recipe;
    moved_recipe.virt_shift = delta;
    auto moved = read_file(build_kernel(dir, moved_recipe, "moved"));

    std::vector<uint8_t> payload = base;
    auto table = encode_relocation_table(relocations_of(base));
    payload.insert(payload.end(), table.begin(), table.end());

    auto mem = memory_image(base);
    auto expected = memory_image(moved);
    ASSERT_NE(mem, expected);
    apply_table(mem, payload, base.size(), delta);
    EXPECT_EQ(mem, expected);
  }
}

TEST(RelocationTable, DescribesTheKernel) {
  auto dir = fixture_dir("describes");
  auto path = build_kernel(dir, {});
  auto file = read_file(path);
  auto facts = describe_kernel(elf_file(file), file.size());
  EXPECT_EQ(facts.entry_offset, 0u);
  // Two segments: code at 0x1000000, data at 0x1200000 with 0x20 bytes of
  // data and 0x3000 bytes of zero-initialised memory behind it.
  EXPECT_EQ(facts.relocation_window, 0x200020u);
  EXPECT_EQ(facts.memory_size, 0x203020u);
  EXPECT_EQ(facts.code_size, 0x200000u);
  EXPECT_NO_THROW(check_kernel_conformance(elf_file(file), file.size()));
}

struct refusal_case {
  const char* name;
  kernel_recipe recipe;
  std::string message;   // part of the builder's message
  bool refused_unchecked;  // relocation kinds cannot be packed at all
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

refusal_case misaligned() {
  kernel_recipe r;
  r.max_page_size = "0x1000";
  r.code = kernel_recipe::default_kernel_code() + "\n\t.text\n\t.balign 4096\n";
  return {"misaligned_segment", r, "alignment 0x1000 is not a multiple of 2 MiB", false};
}
// References still read from a global offset table entry, which no
// relocation names: GNU ld's and ld.lld's without relaxation, and the entry
// ld.lld keeps for an absolute symbol.  The reference follows the default
// kernel's code.
refusal_case reads_got_entry(const char* name, const char* code, bool lld, bool relax, const std::string& reference) {
  kernel_recipe r;
  r.lld = lld;
  r.relax = relax;
  r.code = kernel_recipe::default_kernel_code() + "\n\t.text\n\t" + code + "\n";
  return {name, r,
          "cannot handle relocation kind " + reference +
              ": the instruction reads the address from a global offset table entry, which no relocation names; "
              "compile the kernel without position-independent code (-fno-pic, -mcmodel=kernel) or give the symbol "
              "hidden visibility, or link it without --no-relax",
          true};
}
refusal_case got_reference() {
  return reads_got_entry("got_reference", "movq data_word@GOTPCREL(%rip), %rax", false, false,
                         "R_X86_64_REX_GOTPCRELX at 0xffffffff81000023 in .text (symbol data_word)");
}
refusal_case got_call_not_relaxed_by_lld() {
  return reads_got_entry("got_call_not_relaxed_by_lld", "call *func@GOTPCREL(%rip)", true, false,
                         "R_X86_64_GOTPCRELX at 0xffffffff81000022 in .text (symbol func)");
}
refusal_case got_entry_lld_keeps_for_an_absolute_symbol() {
  return reads_got_entry("got_entry_lld_keeps_for_an_absolute_symbol", "addq abs_sym@GOTPCREL(%rip), %rax", true,
                         true, "R_X86_64_REX_GOTPCRELX at 0xffffffff81000023 in .text (symbol abs_sym)");
}
// A reference behind bytes that are none of the forms a linker makes of
// one: ud2, and add $imm32, disp(%rip) (81 /0 with a memory operand, whose
// field would be the displacement).
refusal_case got_reference_behind(const char* name, const char* bytes, const char* kind, const char* field,
                                  const char* shown) {
  kernel_recipe r;
  r.code = kernel_recipe::default_kernel_code() + "\n\t.text\n\t.byte " + bytes + "\n\t.reloc ., " + kind +
           ", data_word - 4\n\t.long 0, 0\n";
  return {name, r,
          std::string("cannot handle relocation kind ") + kind + " at " + field + " in .text (symbol data_word): the " +
              "bytes in front of the field (" + shown + ") are none of the instructions a linker makes of such a " +
              "reference",
          true};
}
refusal_case got_reference_on_no_instruction() {
  return got_reference_behind("got_reference_on_no_instruction", "0x0f, 0x0b", "R_X86_64_GOTPCRELX",
                              "0xffffffff81000022", "0f 0b");
}
refusal_case got_reference_on_a_memory_operand() {
  return got_reference_behind("got_reference_on_a_memory_operand", "0x48, 0x81, 0x05", "R_X86_64_REX_GOTPCRELX",
                              "0xffffffff81000023", "81 05");
}
// Nothing of the data segment lies in front of its first byte.
refusal_case got_reference_at_the_segment_start() {
  kernel_recipe r;
  r.code = "\t.data\n\t.reloc ., R_X86_64_REX_GOTPCRELX, data_word - 4\n\t.long 0\n" +
           kernel_recipe::default_kernel_code();
  return {"got_reference_at_the_segment_start", r,
          "cannot handle relocation kind R_X86_64_REX_GOTPCRELX at 0xffffffff81200000 in .data (symbol data_word): "
          "the instruction around the field, which tells what the linker made of the reference, does not lie whole "
          "in a loadable segment's data in the file",
          true};
}
refusal_case pc64_to_absolute() {
  kernel_recipe r;
  r.extra_data = "\t.quad abs_sym - .\n";
  return {"pc64_to_absolute", r, "R_X86_64_PC64", true};
}
refusal_case thread_local_reference() {
  kernel_recipe r;
  r.code = kernel_recipe::default_kernel_code() +
           "\n\t.section .tdata,\"awT\",@progbits\ntls_var:\t.quad 0\n"
           "\t.text\n\tmovq %fs:tls_var@tpoff, %rax\n";
  return {"thread_local_reference", r,
          "cannot handle relocation kind R_X86_64_TPOFF32 at 0xffffffff81000025 in .text (symbol tls_var); compile "
          "the kernel without position-independent code (-fno-pic, -mcmodel=kernel) or give the symbol hidden "
          "visibility, and use no thread-local variables",
          true};
}
refusal_case first_segment_elsewhere() {
  kernel_recipe r;
  r.text_phys = 0x1200000;
  return {"first_segment_elsewhere", r, "must start at 0x1000000", false};
}
refusal_case virtual_entry() {
  kernel_recipe r;
  r.entry = "startup";
  return {"virtual_entry", r, "is not a physical address inside an executable loadable segment", false};
}

// A PC-relative field inside per-processor data measures from an offset,
// which stays, to a kernel address, which moves: no list can keep it.
refusal_case percpu_field_reaching_the_kernel() {
  kernel_recipe r = percpu_kernel();
  r.code += "\n\t.section .percpu,\"aw\"\n\t.long func - .\n";
  return {"percpu_field_reaching_the_kernel", r,
          "R_X86_64_PC32 at 0x1c in .percpu: a PC-relative field in a segment linked as offsets reaches .text, "
          "which moves with the kernel",
          true};
}
refusal_case percpu_pc64_from_the_data() {
  kernel_recipe r = percpu_kernel();
  r.extra_data = "\t.quad pcpu_a - .\n";
  return {"percpu_pc64_from_the_data", r,
          "R_X86_64_PC64 at 0xffffffff81400018 in .data reaches the offset .percpu", true};
}

class Refusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Refusal, NamesTheProblem) {
  const auto& c = GetParam();
  auto dir = fixture_dir(std::string("refusal_") + c.name);
  std::string kernel;
  try {
    kernel = build_kernel(dir, c.recipe);
  } catch (const build_error& e) {
    GTEST_SKIP() << "this toolchain cannot link the case: " << e.what();
  }
  try {
    pack_with_standin(dir, kernel, false);
    FAIL() << "packed a kernel that should be refused";
  } catch (const build_error& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
  if (c.refused_unchecked) {
    EXPECT_THROW(pack_with_standin(dir, kernel, true), build_error);
  } else {
    EXPECT_NO_THROW(pack_with_standin(dir, kernel, true));
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Refusal,
                         ::testing::Values(misaligned(), got_reference(), got_call_not_relaxed_by_lld(),
                                           got_entry_lld_keeps_for_an_absolute_symbol(),
                                           got_reference_on_no_instruction(), got_reference_on_a_memory_operand(),
                                           got_reference_at_the_segment_start(),
                                           pc64_to_absolute(), thread_local_reference(),
                                           first_segment_elsewhere(), virtual_entry(),
                                           percpu_field_reaching_the_kernel(), percpu_pc64_from_the_data()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelocationTable, UncheckedPackCarriesNonElfBytesWithAnEmptyTable) {
  auto dir = fixture_dir("unchecked_non_elf");
  std::vector<uint8_t> junk(5000, 0x5a);
  junk[0] = 0x7f;  // damaged magic
  auto path = dir + "/junk.bin";
  write_file(path, junk);
  EXPECT_THROW(pack_with_standin(dir, path, false), build_error);
  auto r = pack_with_standin(dir, path, true);
  EXPECT_FALSE(r.warning.empty());
  EXPECT_EQ(r.decompressed_size, junk.size() + 12);
}

}  // namespace
}  // namespace boot::test
