// The finished file: every fixed value of the layout, the rules for the
// derived ones, the payload stream and the closing check value.
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "image/build/elf_file.h"
#include "image/build/image_file.h"
#include "tests/unit/build/fixture.h"

namespace boot::test {
namespace {

// An image and what it was made from: the stand-in link's image packed here
// from the fixture kernel, and the default image of the build (the test
// kernel with the real protected-mode part) when it has been built.
struct subject {
  std::vector<uint8_t> kernel_file, image, pm_elf;
  std::string skip;  // why the subject is missing
};

// Prepares a subject once per process. The references handed out stay valid because std::map does
// not move its elements when others are inserted. Any name but "standin" selects the default
// image.
const subject& load_subject(const std::string& name) {
  static std::map<std::string, subject> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  // The entry exists before it is filled, so a skip reason is remembered too, and later tests in
  // this process do not look for the files again.
  subject& s = cache[name];
  if (name == "standin") {
    auto dir = fixture_dir("layout");
    s.kernel_file = read_file(build_kernel(dir, {}));
    pack_with_standin(dir, dir + "/kernel.elf", false, &s.image);
    // Written by the packing above, so it can only be read after it.
    s.pm_elf = read_file(dir + "/work/pm.elf");
  } else {
    std::string image = BUILDER_DEFAULT_IMAGE, pm = BUILDER_DEFAULT_IMAGE_WORK "/pm.elf";
    // All three files are needed: the tests compare the image with the part and the kernel it was
    // made from.
    if (!std::filesystem::exists(image) || !std::filesystem::exists(pm) ||
        !std::filesystem::exists(BUILDER_TEST_KERNEL)) {
      s.skip = "no default image in this build";
      return s;
    }
    s.image = read_file(image);
    s.pm_elf = read_file(pm);
    s.kernel_file = read_file(BUILDER_TEST_KERNEL);
  }
  return s;
}

class ImageLayout : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const subject& s = load_subject(GetParam());
    // A skip in SetUp keeps the test body from running, so the bodies may index the vectors
    // without checking whether they are empty.
    if (!s.skip.empty()) GTEST_SKIP() << s.skip;
    kernel_file = s.kernel_file;
    image = s.image;
    pm_elf = s.pm_elf;
  }
  // The symbol's value itself: a number the linker worked out, such as image_memory_size, or an
  // offset into the part, which is linked at 0.
  uint64_t pm_symbol(const std::string& name) const { return elf_file(pm_elf).symbol_value(name); }
  // The file offset of a variable in the part, for reading the contents it has in the image.
  // Mixing this up with pm_symbol compares an address with a value.
  uint64_t pm_off(const std::string& name) const { return image_layout::pm_file_offset + pm_symbol(name); }
  bool is_standin() const { return std::string(GetParam()) == "standin"; }

  std::vector<uint8_t> kernel_file, image, pm_elf;
};

// One expected header value; width is in bytes and at most 8, the size of the variable that
// read_field copies into.
struct field {
  uint32_t offset;
  unsigned width;
  uint64_t value;
};

uint64_t read_field(const std::vector<uint8_t>& b, const field& f) {
  // Starting from zero extends narrow fields: the two bytes 64 86 at 0x44 are read as 0x8664.
  uint64_t v = 0;
  std::memcpy(&v, b.data() + f.offset, f.width);
  return v;
}

TEST_P(ImageLayout, MzHeaderHoldsOnlyItsThreeValues) {
  EXPECT_EQ(image[0], 'M');
  EXPECT_EQ(image[1], 'Z');
  EXPECT_EQ(le32(image, 0x38), 0x818223cdu);
  // The MZ header's pointer to the PE signature, which the next test expects at 0x40.
  EXPECT_EQ(le32(image, 0x3c), 0x40u);
  for (unsigned i = 2; i < 0x38; ++i) EXPECT_EQ(image[i], 0) << "offset " << i;
}

TEST_P(ImageLayout, PeHeadersCarryTheirValues) {
  EXPECT_EQ(0, std::memcmp(&image[0x40], "PE\0\0", 4));
  uint64_t data_offset = pm_symbol("data_offset");
  uint64_t memory = pm_symbol("image_memory_size");
  // Sizes and addresses follow from two link symbols: data_offset divides the part into code and
  // data, and image_memory_size ends it. An entry point of 0 means that there is none, so 0x5000
  // is added only when the part has a firmware entry.
  const field fields[] = {
      // COFF header
      {0x44, 2, 0x8664}, {0x46, 2, 4}, {0x48, 4, 0}, {0x4c, 4, 0}, {0x50, 4, 1}, {0x54, 2, 0xa0}, {0x56, 2, 0x0206},
      // PE32+ optional header
      {0x58, 2, 0x20b}, {0x5a, 1, 2}, {0x5b, 1, 20}, {0x5c, 4, data_offset}, {0x60, 4, memory - data_offset},
      {0x64, 4, 0}, {0x68, 4, pm_symbol("pe_entry_offset") ? 0x5000 + pm_symbol("pe_entry_offset") : 0}, {0x6c, 4, 0x5000}, {0x70, 8, 0},
      {0x78, 4, 0x1000}, {0x7c, 4, 0x200}, {0x80, 2, 0}, {0x82, 2, 0}, {0x84, 2, 3}, {0x86, 2, 0},
      {0x88, 2, 0}, {0x8a, 2, 0}, {0x8c, 4, 0}, {0x90, 4, 0x5000 + memory}, {0x94, 4, 0x1000}, {0x98, 4, 0},
      {0x9c, 2, 10}, {0x9e, 2, 0x0100}, {0xa0, 8, 0}, {0xa8, 8, 0}, {0xb0, 8, 0}, {0xb8, 8, 0},
      {0xc0, 4, 0}, {0xc4, 4, 6},
  };
  for (const auto& f : fields) EXPECT_EQ(read_field(image, f), f.value) << "offset 0x" << std::hex << f.offset;
  // Six empty directories of 8 bytes fill 0xc8 to 0xf7. The optional header thus ends at 0x58 +
  // 0xa0 = 0xf8, where the section table begins.
  for (unsigned i = 0xc8; i < 0xf8; ++i) EXPECT_EQ(image[i], 0) << "data directory byte " << i;
}

TEST_P(ImageLayout, SectionTableMapsFileOffsetsToTheSameAddresses) {
  uint64_t data_offset = pm_symbol("data_offset");
  uint64_t memory = pm_symbol("image_memory_size");
  // The last section's file data runs to the end of the file, so its size is derived from the
  // file's length and takes in the padding and the check value.
  uint64_t data_raw = image.size() - 0x5000 - data_offset;
  struct row {
    const char* name;
    uint64_t vsize, vaddr, raw, ptr, flags;
  } rows[] = {
      {".setup", 0x3000, 0x1000, 0x3000, 0x1000, 0x42000040},
      {".compat", 0x1000, 0x4000, 0x1000, 0x4000, 0x42000040},
      {".text", data_offset, 0x5000, data_offset, 0x5000, 0x60000020},
      {".data", memory - data_offset, 0x5000 + data_offset, data_raw, 0x5000 + data_offset, 0xc0000040},
  };
  for (int i = 0; i < 4; ++i) {
    // Entries are 40 bytes long, so .text is described at 0x148 and the table ends at 0x198, where
    // the filler starts.
    uint32_t at = 0xf8 + i * 40;
    // A section name may use all 8 bytes without a terminator; the ninth byte ends the string for
    // the comparison.
    char name[9] = {};
    std::memcpy(name, &image[at], 8);
    EXPECT_STREQ(name, rows[i].name);
    EXPECT_EQ(le32(image, at + 8), rows[i].vsize) << rows[i].name;
    EXPECT_EQ(le32(image, at + 12), rows[i].vaddr) << rows[i].name;
    EXPECT_EQ(le32(image, at + 16), rows[i].raw) << rows[i].name;
    EXPECT_EQ(le32(image, at + 20), rows[i].ptr) << rows[i].name;
    // Relocation and line-number pointers and their counts, all unused here.
    for (unsigned k = 24; k < 36; ++k) EXPECT_EQ(image[at + k], 0) << rows[i].name;
    EXPECT_EQ(le32(image, at + 36), rows[i].flags) << rows[i].name;
  }
  // 0x200 is the file alignment declared at 0x7c.
  EXPECT_EQ(data_raw % 0x200, 0u);
  EXPECT_GE(data_raw, pm_symbol("data_file_size") + 4) << "the check value must not overwrite initialised data";
}

TEST_P(ImageLayout, FillerBytesAreAllOnes) {
  // From the end of the section table up to the first byte of the loader header at 0x1f1.
  for (unsigned i = 0x198; i < 0x1f1; ++i) EXPECT_EQ(image[i], 0xff) << "offset 0x" << std::hex << i;
  EXPECT_EQ(image[0x1ef], 0xff);
}

TEST_P(ImageLayout, LoaderHeaderParsesAsTheTable) {
  EXPECT_EQ(0, std::memcmp(&image[0x202], "HdrS", 4));
  // The sizes at 0x1f4 are in 16-byte units and leave out the first 0x5000 bytes. The work area's
  // size at 0x260 is missing from the list because it is derived; WorkAreaCoversInPlaceDecoding
  // checks it by its relations. A short jump counts from the instruction behind it, so 0x6a leads
  // from 0x202 to 0x26c.
  const field fields[] = {
      {0x1f1, 1, 39}, {0x1f2, 2, 1}, {0x1f4, 4, (image.size() - 0x5000) / 16}, {0x1f8, 2, 0},
      {0x1fa, 2, 0xffff}, {0x1fc, 2, 0}, {0x1fe, 2, 0xaa55}, {0x200, 1, 0xeb}, {0x201, 1, 0x6a},
      {0x206, 2, 0x020f}, {0x208, 4, 0}, {0x20c, 2, 0x1000}, {0x20e, 2, 0x42c0}, {0x210, 1, 0},
      {0x211, 1, 0x01}, {0x212, 2, 0x8000}, {0x214, 4, 0x100000}, {0x218, 4, 0}, {0x21c, 4, 0},
      {0x220, 4, 0}, {0x224, 2, 0x5be0}, {0x226, 1, 0}, {0x227, 1, 0}, {0x228, 4, 0},
      {0x22c, 4, 0x7fffffff}, {0x230, 4, 0x200000}, {0x234, 1, 1}, {0x235, 1, 21}, {0x236, 2, 0x003f},
      {0x238, 4, 0x7ff}, {0x23c, 4, 0}, {0x240, 8, 0}, {0x248, 4, pm_symbol("compressed_offset")},
      {0x24c, 4, le32(image, pm_off("compressed_length"))}, {0x250, 8, 0}, {0x258, 8, 0x1000000},
      {0x264, 4, pm_symbol("firmware_handover_offset")},
      {0x268, 4, pm_symbol("info_record_offset")},
  };
  for (const auto& f : fields) EXPECT_EQ(read_field(image, f), f.value) << "offset 0x" << std::hex << f.offset;
  // The jump lands on the setup entry.
  EXPECT_EQ(0x202u + image[0x201], 0x26cu);
}

TEST_P(ImageLayout, FileLengthFollowsFromTheHeader) {
  uint64_t setup = image[0x1f1];
  uint64_t paras = le32(image, 0x1f4);
  // The sector count leaves out the boot sector: (39 + 1) * 512 is 0x5000, the offset of the
  // protected-mode part, and the paragraphs cover the rest.
  EXPECT_EQ((setup + 1) * 512 + paras * 16, image.size());
  EXPECT_EQ(image.size() % 16, 0u);
}

TEST_P(ImageLayout, SetupSectorsHoldCompatEntryReleaseAndSignature) {
  if (is_standin()) {
    // The stand-in link has no setup program beside it: the entry halts.
    const uint8_t halt_loop[] = {0xfa, 0xf4, 0xeb, 0xfd};
    EXPECT_EQ(0, std::memcmp(&image[0x26c], halt_loop, sizeof halt_loop));
  } else {
    // The default image carries the linked setup program from 0x200 on:
    // every byte that the header, the table and the release string leave
    // to it is the program's own.
    ASSERT_TRUE(std::filesystem::exists(BUILDER_SETUP_BIN));
    auto program = read_file(BUILDER_SETUP_BIN);
    // The program must reach the end of the signature at 0x4658. This also keeps the last length
    // below from wrapping around.
    ASSERT_GE(program.size(), 0x465cu - 0x200);
    EXPECT_EQ(image[0x200], 0xeb);
    // The program's first byte belongs at 0x200, so its indices are file offsets less 0x200. The
    // three ranges leave out the header up to 0x26c, the compatibility table at 0x4000 to 0x400f
    // and the release string with its terminator at 0x44c0 to 0x4520.
    EXPECT_EQ(0, std::memcmp(&image[0x26c], &program[0x26c - 0x200], 0x4000 - 0x26c));
    EXPECT_EQ(0, std::memcmp(&image[0x4010], &program[0x4010 - 0x200], 0x44c0 - 0x4010));
    EXPECT_EQ(0, std::memcmp(&image[0x4521], &program[0x4521 - 0x200], program.size() - (0x4521 - 0x200)));
    EXPECT_NE(image[0x26c], 0xfa) << "the halting stand-in instead of the setup program";
  }
  if (pm_symbol("pe32_entry_offset")) {
    EXPECT_EQ(image[0x4000], 1);
    EXPECT_EQ(image[0x4001], 8);
    // The machine type has only two bytes; the upper half of these four already belongs to the
    // entry address at 0x4004.
    EXPECT_EQ(le32(image, 0x4002) & 0xffff, 0x014cu);
    EXPECT_EQ(le32(image, 0x4004), 0x5000 + pm_symbol("pe32_entry_offset"));
    // The entry is 8 bytes long, as its second byte says, so the next one would start here.
    EXPECT_EQ(image[0x4008], 0) << "list terminator";
  } else {
    EXPECT_EQ(image[0x4000], 0) << "an empty list";
  }
  for (unsigned i = 0; i < 96; ++i) {
    EXPECT_GE(image[0x44c0 + i], 0x20) << "release character " << i;
    EXPECT_LT(image[0x44c0 + i], 0x7f) << "release character " << i;
  }
  EXPECT_EQ(image[0x44c0 + 96], 0);
  // Only the beginning is compared, since what follows in the default image depends on who built
  // it and where.
  const char* release = is_standin() ? "0.1.0-test (tester@fixture) #7" : "0.1.0-bootimage (";
  EXPECT_EQ(0, std::memcmp(&image[0x44c0], release, std::strlen(release)));
  EXPECT_EQ(le32(image, 0x4658), 0x5a5aaa55u);
}

TEST_P(ImageLayout, InfoRecordIsWhereTheHeaderSays) {
  uint64_t at = 0x5000 + le32(image, 0x268);
  EXPECT_EQ(0, std::memcmp(&image[at], "ZkWp", 4));
  EXPECT_EQ(le32(image, at + 12), 0x80000009u);
}

// Reads an XZ variable-length integer and moves p behind it. Seven bits come from a byte, lowest
// group first, and a set high bit announces another byte: 80 01 gives 0 + (1 << 7) = 128.
uint64_t read_varint(const std::vector<uint8_t>& b, uint64_t& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    uint8_t byte = b[p++];
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return v;
  }
}

TEST_P(ImageLayout, PayloadIsOneCrc32BlockOfX86AndLzma2) {
  uint64_t start = 0x5000 + le32(image, 0x248);
  uint64_t length = le32(image, 0x24c);
  // The 4-byte decoded size behind the stream is counted in the header's length but is not part of
  // the XZ stream.
  uint64_t stream_end = start + length - 4;
  const uint8_t magic[] = {0xfd, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x01};
  EXPECT_EQ(0, std::memcmp(&image[start], magic, sizeof magic)) << "magic and CRC-32 check";
  // The footer ends by repeating the stream flags of the header, followed by its own magic.
  EXPECT_EQ(0, std::memcmp(&image[stream_end - 4], "\x00\x01YZ", 4));

  // Block header: two filters, x86 (no properties) then LZMA2.
  uint64_t p = start + 12;
  // The block header follows the 12-byte stream header. Its size byte counts 4-byte units less
  // one, so a value of 2 would mean 12 bytes.
  uint64_t header_end = p + (image[p] + 1) * 4;
  uint8_t flags = image[p + 1];
  // The low two bits hold the number of filters less one.
  EXPECT_EQ(flags & 3, 1) << "two filters";
  p += 2;
  // Bits 6 and 7 announce the optional compressed and uncompressed sizes. They stand before the
  // filter list and must be stepped over to reach it.
  if (flags & 0x40) read_varint(image, p);
  if (flags & 0x80) read_varint(image, p);
  EXPECT_EQ(read_varint(image, p), 0x04u);
  EXPECT_EQ(read_varint(image, p), 0u);
  EXPECT_EQ(read_varint(image, p), 0x21u);
  EXPECT_EQ(read_varint(image, p), 1u);
  // Dictionary sizes are coded in half steps: 0x1a is 26, which stands for 2 << (26 / 2 + 11) = 32
  // MiB. A larger code would demand more memory from the decoder.
  EXPECT_LE(image[p], 0x1a) << "dictionary at most 32 MiB";
  EXPECT_LT(p, header_end);

  // The index lists exactly one block.
  uint64_t backward = (le32(image, stream_end - 8) + 1ull) * 4;
  uint64_t index = stream_end - 12 - backward;
  // A zero byte, where a block header would have its size, marks the start of the index.
  EXPECT_EQ(image[index], 0);
  p = index + 1;
  EXPECT_EQ(read_varint(image, p), 1u);
}

TEST_P(ImageLayout, TrailerEqualsDecodedLengthAndBuildConstant) {
  uint64_t start = 0x5000 + le32(image, 0x248);
  uint64_t length = le32(image, 0x24c);
  uint32_t trailer = le32(image, start + length - 4);

  // The extra room lets a stream somewhat longer than the trailer says decode fully, so that the
  // size comparison reports the difference.
  std::vector<uint8_t> decoded(trailer + 4096);
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  ASSERT_EQ(lzma_stream_buffer_decode(&memlimit, 0, nullptr, &image[start], &in_pos, length - 4, decoded.data(),
                                      &out_pos, decoded.size()),
            LZMA_OK);
  // The decoder must use up the whole stream; bytes left over would mean that the length in the
  // header is too large.
  EXPECT_EQ(in_pos, length - 4);
  EXPECT_EQ(out_pos, trailer);
  decoded.resize(out_pos);
  EXPECT_EQ(le32(image, pm_off("decompressed_payload_size")), trailer);
  // The decoded payload is the kernel's executable as it is loaded (its ELF
  // header without section headers, its program headers and the file data
  // of its loadable segments, zeros elsewhere, up to the end of the last
  // segment's file data), with the table behind it.
  elf_file kernel(kernel_file);
  // Built again from the kernel file, so the table in the payload is compared with one that did
  // not pass through the image.
  auto table = encode_relocation_table(relocations_of(kernel_file));
  // Keeps the subtraction below from wrapping around.
  ASSERT_GE(decoded.size(), table.size());
  uint64_t executable = decoded.size() - table.size();
  EXPECT_TRUE(std::equal(table.begin(), table.end(), decoded.begin() + executable));
  std::vector<uint8_t> expected(executable, 0);
  const auto& h = kernel.header();
  // The expected bytes start out as zeros, and two copies leave gaps in the ELF header: e_shoff at
  // 0x28 to 0x2f, and e_shnum and e_shstrndx at 0x3c to 0x3f stay zero, as the executable has no
  // section headers.
  std::memcpy(expected.data(), kernel_file.data(), 0x28);          // up to e_shoff
  std::memcpy(&expected[0x30], &kernel_file[0x30], 0x0c);         // e_flags to e_shentsize
  std::copy_n(&kernel_file[h.phoff], h.phnum * 56, &expected[h.phoff]);
  uint64_t data_end = 0;
  for (const auto& p : kernel.program_headers()) {
    // A segment without file data, such as a .bss of its own, must not extend the executable.
    if (p.type != elf::pt_load || p.filesz == 0) continue;
    ASSERT_LE(p.offset + p.filesz, executable);
    std::copy_n(&kernel_file[p.offset], p.filesz, &expected[p.offset]);
    data_end = std::max<uint64_t>(data_end, p.offset + p.filesz);
  }
  // For the default fixture kernel this is 0x400020: 0x20 bytes of .data at file offset 0x400000.
  EXPECT_EQ(executable, data_end);
  EXPECT_TRUE(expected == std::vector<uint8_t>(decoded.begin(), decoded.begin() + executable))
      << "the payload's executable is not the kernel's header, program headers and segments";
  // The padding behind the trailer is zero up to a 16-byte multiple.
  uint64_t padded = (length + 15) / 16 * 16;
  for (uint64_t i = length; i < padded; ++i) EXPECT_EQ(image[start + i], 0);
}

TEST_P(ImageLayout, BuildConstantsMatchTheKernel) {
  auto facts = describe_kernel(elf_file(kernel_file), kernel_file.size());
  EXPECT_EQ(le32(image, pm_off("compressed_length")), le32(image, 0x24c));
  // Read from the variables in the finished image, not from the symbol table, so this proves that
  // the figures reached the bytes the image will use.
  EXPECT_EQ(le64(image, pm_off("kernel_memory_size")), facts.memory_size);
  EXPECT_EQ(le64(image, pm_off("kernel_code_size")), facts.code_size);
  EXPECT_EQ(le64(image, pm_off("relocation_window")), facts.relocation_window);
  // The part is linked at 0, so the payload's address equals the offset given in the loader
  // header.
  EXPECT_EQ(pm_symbol("compressed_payload"), le32(image, 0x248));
}

TEST_P(ImageLayout, CheckValueClosesTheCrcAndCatchesFlippedBits) {
  // The file ends with the CRC register over all bytes before it, stored without a final
  // inversion. Running the CRC over that value as well brings the register to zero, so a reader
  // can check the whole file without knowing where the value lies.
  EXPECT_EQ(crc32_register(image), 0u);
  EXPECT_EQ(le32(image, image.size() - 4), crc32_register(std::span(image).first(image.size() - 4)));
  std::vector<uint64_t> positions = {0, 0x1ef, 0x202, 0x260, 0x4000, 0x44c0, 0x5000, image.size() - 5,
                                     image.size() - 4, image.size() - 1};
  // Samples the rest of the file. The step is odd, so the positions fall on all byte alignments.
  for (uint64_t p = 1; p < image.size(); p += 97) positions.push_back(p);
  auto copy = image;
  for (size_t i = 0; i < positions.size(); ++i) {
    uint8_t bit = static_cast<uint8_t>(1u << (i % 8));
    copy[positions[i]] ^= bit;
    EXPECT_NE(crc32_register(copy), 0u) << "bit flipped at 0x" << std::hex << positions[i];
    // The bit is restored so that the next round tests a single flipped bit again.
    copy[positions[i]] ^= bit;
  }
}

TEST_P(ImageLayout, WorkAreaCoversInPlaceDecoding) {
  uint64_t work = le32(image, 0x260);
  uint64_t memory = pm_symbol("image_memory_size");
  ASSERT_GE(work, memory);
  // The image is copied to the end of the work area before decoding. With a work area of 0x231000
  // bytes and a memory image of 0x31000, the copy starts at 0x200000. The assertion above keeps
  // the difference from wrapping around.
  uint64_t relocation_offset = work - memory;
  EXPECT_EQ(relocation_offset % 4096, 0u);
  uint64_t compressed_offset = le32(image, 0x248), compressed_length = le32(image, 0x24c);
  expect_output_never_overtakes_input(image, relocation_offset + compressed_offset);
  uint64_t copy_payload_end = relocation_offset + compressed_offset + compressed_length;
  // Neither the decoded payload nor the kernel's full memory, which includes its zero-initialised
  // part, may extend beyond the end of the copied payload.
  EXPECT_LE(le32(image, pm_off("decompressed_payload_size")), copy_payload_end);
  EXPECT_LE(le64(image, pm_off("kernel_memory_size")), copy_payload_end);
}

TEST_P(ImageLayout, ProtectedModePartIsTheLinkedPart) {
  // The entries sit where the loader protocol puts them.
  EXPECT_EQ(pm_symbol("pm_head_32"), 0u);
  EXPECT_EQ(pm_symbol("pm_head_64"), 0x200u);
  elf_file pm(pm_elf);
  for (size_t i = 0; i < pm.sections().size(); ++i) {
    const auto& s = pm.sections()[i];
    // Sections that are not loaded have no place in the image, and those without file data have no
    // bytes to compare. For the rest, the address is the distance from 0x5000.
    if (!(s.flags & elf::shf_alloc) || s.type == elf::sht_nobits) continue;
    auto bytes = pm.section_bytes(i);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), image.begin() + 0x5000 + s.addr)) << pm.section_name(i);
  }
}

// Runs the layout tests on both images; the parameter becomes the last part of the test's name.
INSTANTIATE_TEST_SUITE_P(Images, ImageLayout, ::testing::Values("standin", "default"),
                         [](const auto& info) { return std::string(info.param); });

TEST(ReleaseText, IsAlwaysNinetySixCharactersEndingWithTheDate) {
  const std::string date = "Thu Dec 17 20:32:15 UTC 2026";
  // The text around the host takes 70 characters here, which leaves 26. One letter therefore needs
  // padding, while 40 and 200 letters must be shortened without losing the beginning, the build
  // number or the date.
  for (std::string host : {std::string("h"), std::string(40, 'x'), std::string(200, 'y')}) {
    auto text = make_release_text("0.1.0-bootimage", "builder", host, 3, "SMP PREEMPT", date);
    EXPECT_EQ(text.size(), 96u) << host;
    EXPECT_EQ(text.rfind("0.1.0-bootimage (builder@", 0), 0u) << text;
    EXPECT_NE(text.find(") #3 SMP PREEMPT " + date), std::string::npos) << text;
  }
}

// A part straight from its facts, without a link.
image_parts synthetic_part() {
  // A consistent set of facts for the tests below to alter. The contents are 0x2100 bytes,
  // data_offset plus data_file_size, so a change to one of these needs the others adjusted. No
  // firmware entry is set and there is no setup program.
  image_parts p;
  p.link.compressed_offset = 0x2b9;
  p.link.data_offset = 0x2000;
  p.link.data_file_size = 0x100;
  p.link.relocated_copy_size = 0x3000;
  p.link.image_memory_size = 0x30000;
  p.link.info_record_offset = 0x1000;
  p.payload = {0x800, 0x4000, 0x3000, 0x4000};
  p.pm_contents.assign(0x2100, 0x90);
  p.release_text.assign(96, 'r');
  return p;
}

TEST(ImageAssembly, WithoutFirmwareEntriesOffersNone) {
  auto f = assemble_image_file(synthetic_part());
  EXPECT_EQ(le32(f, 0x68), 0u) << "AddressOfEntryPoint";
  EXPECT_EQ(f[0x4000], 0) << "an empty compatibility table";
  EXPECT_EQ(le32(f, 0x264), 0u);
  EXPECT_EQ(crc32_register(f), 0u);
}

TEST(ImageAssembly, DataSectionGrowsToHoldTheCheckValue) {
  // The sizes lie around the limit: 0x1fc bytes and the 4-byte check value fill 0x200 exactly,
  // while 0x1fd and 0x200 need a second block of 0x200.
  for (uint64_t data : {0x1fcull, 0x1fdull, 0x200ull}) {
    auto p = synthetic_part();
    p.link.data_file_size = data;
    p.pm_contents.assign(p.link.data_offset + data, 0x90);
    auto f = assemble_image_file(p);
    uint64_t raw = f.size() - 0x5000 - p.link.data_offset;
    EXPECT_EQ(raw, data + 4 <= 0x200 ? 0x200u : 0x400u) << "data bytes 0x" << std::hex << data;
    // The part's bytes end intact before the padding and the check value.
    EXPECT_EQ(f[0x5000 + p.link.data_offset + data - 1], 0x90);
  }
}

// A setup program as the linker lays it out: the jump, code from 0x26c,
// holes for the builder's bytes and the end signature.
std::vector<uint8_t> synthetic_setup_program() {
  // The vector begins at file offset 0x200 and ends right behind the signature. The three
  // stretches have different fill bytes so that a test can tell them apart, and the builder's
  // holes between them stay zero.
  std::vector<uint8_t> program(0x465c - 0x200, 0);
  program[0] = 0xeb;
  program[1] = 0x6a;
  std::fill(program.begin() + (0x26c - 0x200), program.begin() + (0x4000 - 0x200), 0x90);
  std::fill(program.begin() + (0x4010 - 0x200), program.begin() + (0x44c0 - 0x200), 0x91);
  std::fill(program.begin() + (0x4521 - 0x200), program.begin() + (0x4658 - 0x200), 0x92);
  const uint8_t signature[] = {0x55, 0xaa, 0x5a, 0x5a};
  std::memcpy(&program[0x4658 - 0x200], signature, 4);
  return program;
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// Lambdas without captures convert to the function pointer.
struct broken_part {
  const char* name;
  void (*edit)(image_parts&);
};

class ImageAssemblyRefuses : public ::testing::TestWithParam<broken_part> {};

TEST_P(ImageAssemblyRefuses, InconsistentLinkFacts) {
  auto p = synthetic_part();
  p.setup_program = synthetic_setup_program();
  // Applied after the setup program is in place, so an edit can alter that too. The same part
  // without an edit is accepted in PlacesTheSetupProgramAroundTheFixedOffsets, so the exception
  // must come from the edit.
  GetParam().edit(p);
  EXPECT_THROW(assemble_image_file(p), build_error);
}

// An edit should break one rule only: moving the data to 0x2100 also grows the contents to 0x2200,
// so that just the alignment is wrong. Others go barely over a limit: a payload from 0x2b9 of
// 0x2000 bytes ends at 0x22b9, beyond the data's start at 0x2000; 0x4520 is the release string's
// terminator; one setup program has three of the four signature bytes, and another ends one byte
// past 0x5000.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageAssemblyRefuses,
    ::testing::Values(
        broken_part{"data_not_page_aligned", [](image_parts& p) { p.link.data_offset = 0x2100; p.pm_contents.resize(0x2200); }},
        broken_part{"contents_shorter_than_data", [](image_parts& p) { p.pm_contents.resize(0x2000); }},
        broken_part{"payload_runs_into_data", [](image_parts& p) { p.payload.compressed_length = 0x2000; }},
        broken_part{"copy_misses_data", [](image_parts& p) { p.link.relocated_copy_size = 0x2000; }},
        broken_part{"memory_image_off_page", [](image_parts& p) { p.link.image_memory_size = 0x30010; }},
        broken_part{"release_text_short", [](image_parts& p) { p.release_text.resize(95); }},
        // A setup program must leave the builder's bytes alone and keep
        // its fixed offsets.
        broken_part{"setup_over_header", [](image_parts& p) { p.setup_program[0x210 - 0x200] = 1; }},
        broken_part{"setup_over_compat", [](image_parts& p) { p.setup_program[0x4008 - 0x200] = 1; }},
        broken_part{"setup_over_release", [](image_parts& p) { p.setup_program[0x4520 - 0x200] = 1; }},
        broken_part{"setup_without_jump", [](image_parts& p) { p.setup_program[1] = 0x6b; }},
        broken_part{"setup_without_signature", [](image_parts& p) { p.setup_program[0x4658 - 0x200] ^= 1; }},
        broken_part{"setup_short_of_signature", [](image_parts& p) { p.setup_program.resize(0x4658 - 0x200 + 3); }},
        broken_part{"setup_past_its_sectors", [](image_parts& p) { p.setup_program.resize(0x5000 - 0x200 + 1, 0x90); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks bytes on both sides of the borders between the program and the builder's areas, where an
// offset wrong by one would show: 0x3fff and 0x4000, 0x4520 and 0x4521, and 0x465c directly behind
// the signature.
TEST(ImageAssembly, PlacesTheSetupProgramAroundTheFixedOffsets) {
  auto p = synthetic_part();
  p.setup_program = synthetic_setup_program();
  auto f = assemble_image_file(p);
  EXPECT_EQ(f[0x200], 0xeb);
  EXPECT_EQ(f[0x201], 0x6a);
  EXPECT_EQ(0, std::memcmp(&f[0x202], "HdrS", 4)) << "the header is the builder's";
  EXPECT_EQ(f[0x26c], 0x90);
  EXPECT_EQ(f[0x3fff], 0x90);
  EXPECT_EQ(f[0x4000], 0) << "an empty compatibility table";
  EXPECT_EQ(f[0x4010], 0x91);
  EXPECT_EQ(f[0x44c0], 'r') << "the release string";
  EXPECT_EQ(f[0x4520], 0);
  EXPECT_EQ(f[0x4521], 0x92);
  EXPECT_EQ(le32(f, 0x4658), 0x5a5aaa55u);
  EXPECT_EQ(f[0x465c], 0) << "nothing beyond the program";
  EXPECT_EQ(crc32_register(f), 0u);
}


}  // namespace
}  // namespace boot::test
