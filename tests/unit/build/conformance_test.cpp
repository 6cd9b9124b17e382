// The kernel checks, one broken rule at a time, on program headers edited in
// the fixture kernel's file.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "image/build/elf_file.h"
#include "image/build/kernel_elf.h"
#include "tests/unit/build/fixture.h"

namespace boot::test {
namespace {

struct edit_case {
  const char* name;
  std::function<void(elf64_file_header&, std::vector<elf64_program_header>&)> edit;
  const char* message;  // nullptr: the edited kernel is accepted
};

void PrintTo(const edit_case& c, std::ostream* os) { *os << c.name; }

class Conformance : public ::testing::TestWithParam<edit_case> {
 protected:
  static void SetUpTestSuite() { kernel = read_file(build_kernel(fixture_dir("conformance"), {})); }
  static inline std::vector<uint8_t> kernel;
};

TEST_P(Conformance, ChecksOneRule) {
  auto file = kernel;
  elf64_file_header h;
  std::memcpy(&h, file.data(), sizeof h);
  std::vector<elf64_program_header> ph(h.phnum);
  std::memcpy(ph.data(), file.data() + h.phoff, ph.size() * sizeof(elf64_program_header));
  ASSERT_EQ(ph.size(), 2u);
  // Headers the edit adds go into the zero bytes behind the table.
  GetParam().edit(h, ph);
  std::memcpy(file.data(), &h, sizeof h);
  std::memcpy(file.data() + h.phoff, ph.data(), ph.size() * sizeof(elf64_program_header));

  elf_file elf(file);
  if (!GetParam().message) {
    EXPECT_NO_THROW(check_kernel_conformance(elf, file.size()));
    return;
  }
  try {
    check_kernel_conformance(elf, file.size());
    FAIL() << "accepted";
  } catch (const build_error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

using H = elf64_file_header;
using P = std::vector<elf64_program_header>;

void move_physical(elf64_program_header& p, uint64_t paddr) {
  p.vaddr = paddr + kernel_virtual_offset;
  p.paddr = paddr;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Conformance,
    ::testing::Values(
        edit_case{"unchanged", [](H&, P&) {}, nullptr},
        edit_case{"larger_alignment", [](H&, P& p) { p[1].align = 0x400000; }, nullptr},
        edit_case{"zero_alignment", [](H&, P& p) { p[1].align = 0; }, "alignment 0x0 is not a multiple of 2 MiB"},
        edit_case{"odd_alignment", [](H&, P& p) { p[0].align = 0x300000; }, "alignment 0x300000"},
        edit_case{"not_executable", [](H& h, P&) { h.type = 3; }, "not an ELF executable"},
        edit_case{"other_machine", [](H& h, P&) { h.machine = 3; }, "not an x86-64"},
        edit_case{"no_loadable_segment", [](H&, P& p) { p[0].type = p[1].type = 4; }, "no loadable segment"},
        edit_case{"first_segment_high", [](H& h, P& p) { move_physical(p[0], 0x1100000); h.entry += 0x100000; },
                  "must start at 0x1000000"},
        edit_case{"below_link_base", [](H&, P& p) { move_physical(p[0], 0x800000); }, "below the link base"},
        edit_case{"other_virtual_offset", [](H&, P& p) { p[1].vaddr += 0x1000; }, "is not physical + 0xffffffff80000000"},
        // A segment linked as offsets (per-processor data at virtual 0) is
        // placed by its physical address like the others.
        edit_case{"segment_linked_at_virtual_0", [](H&, P& p) { p[1].vaddr = 0; }, nullptr},
        edit_case{"segment_ending_at_the_link_address", [](H&, P& p) { p[1].vaddr = 0xffffffff81000000 - p[1].memsz; },
                  nullptr},
        edit_case{"segment_reaching_the_link_address",
                  [](H&, P& p) { p[1].vaddr = 0xffffffff81000000 - p[1].memsz + 1; },
                  "virtual address 0xffffffff80ffcfe1 is not physical + 0xffffffff80000000, nor a range wholly below "
                  "the link address 0xffffffff81000000"},
        edit_case{"file_size_above_memory_size", [](H&, P& p) { p[1].memsz = p[1].filesz - 1; },
                  "file size exceeds memory size"},
        edit_case{"file_data_beyond_the_file", [](H&, P& p) { p[1].filesz = p[1].memsz = 0x10000000; },
                  "outside the file"},
        edit_case{"beyond_the_kernel_mapping", [](H&, P& p) { p[1].memsz = 0x40000000; }, "1 GiB kernel mapping"},
        edit_case{"segments_out_of_physical_order", [](H&, P& p) { move_physical(p[1], 0x1000000); },
                  "does not follow it in physical memory"},
        edit_case{"segments_out_of_file_order", [](H&, P& p) { p[1].offset = p[0].offset; },
                  "does not follow it in the file"},
        // The last segment moves up from file 0x400000 to 0x600000; nothing
        // is behind it but the relocation table, for which the payload makes
        // room.
        edit_case{"last_segment_moves_up", [](H&, P& p) { move_physical(p[1], 0x1600000); }, nullptr},
        edit_case{"zero_initialised_segment_of_its_own",
                  [](H& h, P& p) {
                    p.push_back({elf::pt_load, 6, 0, 0xffffffff81400000, 0x1400000, 0, 0x5000, 0x200000});
                    h.phnum = 3;
                  },
                  nullptr},
        // An entry of the program-header table that no section went into:
        // ld gives it a loadable header with nothing in it at address 0.
        // Without file data its file offset means nothing, even one past
        // the end of the file.
        edit_case{"zero_initialised_segment_with_its_offset_past_the_file",
                  [](H& h, P& p) {
                    p.push_back({elf::pt_load, 6, 0x10000000, 0xffffffff81400000, 0x1400000, 0, 0x5000, 0x200000});
                    h.phnum = 3;
                  },
                  nullptr},
        edit_case{"empty_segment_between_two",
                  [](H& h, P& p) {
                    p.insert(p.begin() + 1, {elf::pt_load, 6, 0x120, 0, 0, 0, 0, 0x200000});
                    h.phnum = 3;
                  },
                  nullptr},
        edit_case{"empty_segment_first",
                  [](H& h, P& p) {
                    p.insert(p.begin(), {elf::pt_load, 6, 0, 0, 0, 0, 0, 0});
                    h.phnum = 3;
                  },
                  nullptr},
        // The unpacker reads an empty segment's alignment as any other's.
        edit_case{"empty_segment_misaligned",
                  [](H& h, P& p) {
                    p.push_back({elf::pt_load, 6, 0x120, 0, 0, 0, 0, 0x1000});
                    h.phnum = 3;
                  },
                  "program header 2 (an empty loadable segment): alignment 0x1000 is not a multiple of 2 MiB"},
        edit_case{"only_empty_segments", [](H&, P& p) { p[0].filesz = p[0].memsz = p[1].filesz = p[1].memsz = 0; },
                  "no loadable segment"},
        edit_case{"segment_starting_where_the_previous_tail_ends", [](H&, P& p) { p[0].memsz = 0x200000; }, nullptr},
        edit_case{"segment_starting_inside_the_previous_tail", [](H&, P& p) { p[0].memsz = 0x200001; },
                  "does not follow it in physical memory"},
        // The data segment moves up to end where a third segment's file
        // data starts, or one byte further.
        edit_case{"destination_ending_at_a_later_segment_s_file_data",
                  [](H& h, P& p) {
                    move_physical(p[1], 0x14000e0);
                    p.push_back({elf::pt_load, 4, 0x400100, 0xffffffff81600000, 0x1600000, 0x10, 0x10, 0x200000});
                    h.phnum = 3;
                  },
                  nullptr},
        edit_case{"destination_reaching_a_later_segment_s_file_data",
                  [](H& h, P& p) {
                    move_physical(p[1], 0x14000e1);
                    p.push_back({elf::pt_load, 4, 0x400100, 0xffffffff81600000, 0x1600000, 0x10, 0x10, 0x200000});
                    h.phnum = 3;
                  },
                  "reaches the file data of loadable segment 2"},
        edit_case{"entry_on_the_last_byte_of_the_code", [](H& h, P& p) { h.entry = p[0].paddr + p[0].filesz - 1; },
                  nullptr},
        edit_case{"entry_at_the_exact_end_of_the_code", [](H& h, P& p) { h.entry = p[0].paddr + p[0].filesz; },
                  "kernel entry point 0x1000020"},
        edit_case{"too_many_program_headers", [](H& h, P&) { h.phnum = 600; }, "600 program headers"},
        edit_case{"entry_outside_code", [](H& h, P&) { h.entry = 0x1200000; }, "kernel entry point 0x1200000"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace boot::test
