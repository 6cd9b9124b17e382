/*
 * Turns a short description of a kernel into the bytes the unpacking code takes as input.
 * make_sample_kernel supplies a description with one patchable field per relocation list,
 * build_decoded_payload lays it out as an ELF file with the relocation words behind it, and
 * xz_with_trailer compresses the result. The functions share no state and return their results by
 * value. File offsets are used as given, so segments must stay clear of the headers and of each
 * other, or one overwrites the other.
 */
#include "payload_builder.h"

#include <lzma.h>

#include <cstring>
#include <stdexcept>

namespace boot_test {

namespace {
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
}  // namespace

// The low half of the link base is 0x81000000, which equals -0x7f000000 modulo 2^32. Offset 0x10
// gives 0x81000010, and -1 gives 0x80ffffff, just below the kernel.
uint32_t relocation_entry_for(int64_t offset) { return static_cast<uint32_t>(offset - 0x7f000000); }

std::vector<uint8_t> build_decoded_payload(const test_kernel& k) {
  size_t phoff = 64;
  size_t size = phoff + 56 * k.segments.size();
  // A segment without file data has no place in the file, whatever its offset.
  for (const auto& s : k.segments)
    if (!s.bytes.empty()) size = std::max<size_t>(size, s.file_offset + s.bytes.size());
  // Rounds up to a multiple of four, so the relocation words that follow start on a 4-byte
  // boundary.
  size = (size + 3) & ~size_t{3};
  std::vector<uint8_t> b(size, 0);
  b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 2, b[5] = 1, b[6] = 1;
  put16(b, 0x10, 2);
  put16(b, 0x12, 0x3e);
  put64(b, 0x18, k.entry);
  put64(b, 0x20, phoff);
  put16(b, 0x36, 56);
  put16(b, 0x38, static_cast<uint16_t>(k.segments.size()));
  for (size_t i = 0; i < k.segments.size(); ++i) {
    const auto& s = k.segments[i];
    size_t ph = phoff + 56 * i;
    put32(b, ph + 0, s.type);
    put32(b, ph + 4, s.flags);
    put64(b, ph + 8, s.file_offset);
    put64(b, ph + 0x10, s.paddr + 0xffffffff80000000ull);
    put64(b, ph + 0x18, s.paddr);
    put64(b, ph + 0x20, s.bytes.size());
    // Memory size equals file size, so no segment asks for zeroed space behind its data.
    put64(b, ph + 0x28, s.bytes.size());
    put64(b, ph + 0x30, s.align);
    if (!s.bytes.empty()) std::memcpy(&b[s.file_offset], s.bytes.data(), s.bytes.size());
  }
  auto word = [&](uint32_t v) {
    size_t at = b.size();
    b.resize(at + 4);
    put32(b, at, v);
  };
  // In address order: zero, 64-bit list, zero, inverse list, zero, 32-bit list.
  word(0);
  for (uint32_t e : k.add64) word(e);
  word(0);
  for (uint32_t e : k.inverse32) word(e);
  word(0);
  // The 32-bit list comes last because the table is read from its end; the zero before each list
  // stops the walk through it.
  for (uint32_t e : k.add32) word(e);
  return b;
}

std::vector<uint8_t> xz_with_trailer(const std::vector<uint8_t>& decoded, uint32_t trailer_value) {
  lzma_options_lzma lzma;
  if (lzma_lzma_preset(&lzma, 6)) throw std::runtime_error("lzma preset");
  lzma_filter filters[] = {{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
  // The bound covers the worst case for the encoder, and four more bytes leave room for the
  // trailer.
  std::vector<uint8_t> out(lzma_stream_buffer_bound(decoded.size()) + 4);
  size_t pos = 0;
  if (lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, decoded.data(), decoded.size(), out.data(),
                                &pos, out.size()) != LZMA_OK)
    throw std::runtime_error("lzma encode");
  out.resize(pos + 4);
  std::memcpy(&out[pos], &trailer_value, 4);
  return out;
}

sample_kernel make_sample_kernel() {
  sample_kernel s;
  test_segment code;
  code.file_offset = 0x1000;
  code.paddr = 0x1000000;
  code.bytes.assign(0x800, 0x90);
  test_segment data;
  data.file_offset = 0x2000;
  data.paddr = 0x1000800;
  data.bytes.assign(0x100, 0);
  data.flags = 6;  // read and write
  s.field32 = 0x10;
  s.field_inverse = 0x20;
  // Offsets count from the kernel's first byte in memory: the data segment lands at 0x800, and its
  // field sits 0x40 into it.
  s.field64 = 0x800 + 0x40;
  std::memcpy(&code.bytes[s.field32], &s.value32, 4);
  std::memcpy(&code.bytes[s.field_inverse], &s.value_inverse, 4);
  std::memcpy(&data.bytes[0x40], &s.value64, 8);
  s.kernel.segments = {code, data};
  s.kernel.add32 = {relocation_entry_for(static_cast<int64_t>(s.field32))};
  s.kernel.inverse32 = {relocation_entry_for(static_cast<int64_t>(s.field_inverse))};
  s.kernel.add64 = {relocation_entry_for(static_cast<int64_t>(s.field64))};
  s.window = 0x900;
  return s;
}

}  // namespace boot_test
