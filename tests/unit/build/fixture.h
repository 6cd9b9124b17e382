// Small kernels and a stand-in protected-mode link, built with as and ld in a
// directory per test, for the image builder's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/build/make_image.h"

namespace boot::test {

// The test's own scratch directory, created empty.
std::string fixture_dir(const std::string& name);

// The kernel fixture's pieces.  The default kernel is linked by GNU ld at
// virtual 0xffffffff81000000 + virt_shift, physical 0x1000000, with
// --emit-relocs --no-relax, two 2 MiB-aligned segments, and references of
// every kind the table sorts: 64-bit, 32S, PC32 to an absolute symbol, and
// skipped ones.
struct kernel_recipe {
  std::string code = default_kernel_code();
  std::string extra_data;                 // appended to .data
  uint64_t virt_shift = 0;
  uint64_t text_phys = 0x1000000;
  std::string max_page_size = "0x200000";
  std::string entry = "phys_startup";
  bool emit_relocs = true;                // false: linked without its relocations
  bool bss_segment = false;               // .bss in a loadable segment of its own, without file data
  uint64_t data_phys = 0;                 // physical address of .data; 0: the next 2 MiB boundary
  bool debug_info = false;                // assembled with debug information (and its relocations)
  bool empty_segment = false;             // a program-header entry between code and data that no section goes into
  bool percpu_segment = false;            // .percpu in a segment of its own linked at virtual percpu_vaddr,
                                          // placed physically between code and data; the script defines
                                          // percpu_end at its end, inside it
  uint64_t percpu_vaddr = 0;
  bool lld = false;                       // linked by ld.lld instead of GNU ld
  bool relax = false;                     // linked without --no-relax
  bool position_independent = false;      // linked by ld -pie, with the same fixed-address script; the
                                          // code must take every address relative to the instruction
  static std::string default_kernel_code();
  // Code and data for percpu_segment: references to offsets in the
  // per-processor data of every kind, and from it to the kernel.
  static std::string percpu_kernel_code();
};

// Assembles and links the recipe in dir; returns the ELF file's path.
std::string build_kernel(const std::string& dir, const kernel_recipe& recipe, const std::string& name = "kernel");

// Assembles the stand-in part in dir and writes dir/pm-link.txt naming it.
std::string standin_link_list(const std::string& dir);

// Packs kernel into dir/bootimage with the stand-in link.
pack_result pack_with_standin(const std::string& dir, const std::string& kernel, bool unchecked,
                              std::vector<uint8_t>* image = nullptr);

// Runs a shell command, returns its exit status and its standard output.
int run_shell(const std::string& command, std::string* output = nullptr);

// Decodes the image's payload one input byte at a time (with the reference
// decoder) and expects the output written so far never to reach the byte
// being read, with the payload copy_payload bytes above the output.
void expect_output_never_overtakes_input(const std::vector<uint8_t>& image, uint64_t copy_payload);

// The kernel file's relocation lists, for the virtual offsets that
// placement may choose for it.
relocation_lists relocations_of(const std::vector<uint8_t>& kernel_file);

uint32_t le32(const std::vector<uint8_t>& b, uint64_t off);
uint64_t le64(const std::vector<uint8_t>& b, uint64_t off);

}  // namespace boot::test
