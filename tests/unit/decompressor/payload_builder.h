// Small kernel payloads built in memory: an ELF64 executable with chosen
// program headers, the relocation table behind it, and the XZ stream that
// liblzma makes of the whole.
#pragma once

#include <cstdint>
#include <vector>

namespace boot_test {

struct test_segment {
  uint32_t type = 1;           // PT_LOAD
  uint64_t file_offset = 0;
  uint64_t paddr = 0;          // physical address, linked at 0x1000000
  uint64_t align = 0x200000;
  uint32_t flags = 5;          // p_flags: read and execute
  std::vector<uint8_t> bytes;  // file contents (p_filesz = size)
};

struct test_kernel {
  uint64_t entry = 0x1000080;
  std::vector<test_segment> segments;
  // Relocation entries: the low 32 bits of the link-time virtual address.
  std::vector<uint32_t> add32, inverse32, add64;
};

// The decoded payload: the ELF file, then the relocation table.
std::vector<uint8_t> build_decoded_payload(const test_kernel& kernel);

// The relocation entry naming the field at offset from the kernel's first
// byte (for a kernel linked at virtual 0xffffffff81000000).
uint32_t relocation_entry_for(int64_t offset);

// XZ stream (CRC-32 check, x86 filter + LZMA2) followed by the u32 size
// trailer, as the image builder makes it.
std::vector<uint8_t> xz_with_trailer(const std::vector<uint8_t>& decoded, uint32_t trailer_value);

// A simple two-segment kernel with one field in each relocation list.
struct sample_kernel {
  test_kernel kernel;
  uint64_t window = 0;        // end of the last segment's file data
  uint64_t field32 = 0;       // offsets of the patched fields
  uint64_t field_inverse = 0;
  uint64_t field64 = 0;
  uint32_t value32 = 0x81001000;
  uint32_t value_inverse = 0x0fff0000;
  uint64_t value64 = 0xffffffff81002000ull;
};
sample_kernel make_sample_kernel();

}  // namespace boot_test
