// Option parsing and the conversion of the load options into the command
// line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image/efi/firmware.h"
#include "image/efi/options.h"
#include "image/efi/stub_state.h"
#include "image/lib/records/uefi_records.h"
#include "tests/unit/efi/fake_firmware.h"

namespace {

// Checks how the stub reads options from a command line and how it turns the firmware's UTF-16
// load options into UTF-8 text. A fake firmware answers the service calls, and the results are
// read back from boot::stub_state and from the fake's call log, pool and console. The conversion
// takes its input from the loaded image, so set_load_options has to run before
// load_options_to_cmdline. The record tests build load option records byte by byte and pass them
// either through that conversion or straight to unwrap_load_option.
struct OptionsTest : ::testing::Test {
  fake::firmware fw;
  void SetUp() override { fw.attach(); }
};

// After the command line a row gives the expected flags, then the log level (7 when nothing
// changes it) and the memory encryption choice (1 on, -1 off, 0 not given). A lone "--" ends the
// scan, so "quiet -- noinitrd" sets only the level, while "--=x" does not end it. The later of
// quiet and efi=debug wins. A second efi= without nochunk clears the flag again, and an unknown
// mem_encrypt value keeps the earlier choice.
TEST_F(OptionsTest, StubOptions) {
  struct Case {
    const char* cmdline;
    boot::u8 nokaslr, noinitrd, nochunk, pci_dma;
    boot::s32 loglevel, mem_encrypt;
  } cases[] = {
      {"", 0, 0, 0, 0, 7, 0},
      {"quiet -- noinitrd", 0, 0, 0, 0, 4, 0},
      {"--=x noinitrd", 0, 1, 0, 0, 7, 0},
      {"nokaslr=whatever", 1, 0, 0, 0, 7, 0},
      {"mem_encrypt=off,on", 0, 0, 0, 0, 7, 1},
      {"mem_encrypt=off", 0, 0, 0, 0, 7, -1},
      {"mem_encrypt=on mem_encrypt=neither", 0, 0, 0, 0, 7, 1},
      {"mem_encrypt", 0, 0, 0, 0, 7, 0},
      {"efi=nochunk efi=debug", 0, 0, 0, 0, 10, 0},
      {"quiet efi=debug", 0, 0, 0, 0, 10, 0},
      {"efi=debug quiet", 0, 0, 0, 0, 4, 0},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", 0, 0, 0, 0, 7, 0},
      {"efi=disable_early_pci_dma", 0, 0, 0, 1, 7, 0},
      {"efi=nochunk,novamap", 0, 0, 1, 0, 7, 0},
      {"\"nokaslr\" noinitrdx", 1, 0, 0, 0, 7, 0},
  };
  for (const auto& c : cases) {
    // Attached again for every row, so that a flag set by one row is not taken for a result of the
    // next.
    fw.attach();
    ASSERT_EQ(boot::parse_stub_options(c.cmdline), boot::efi_success);
    EXPECT_EQ(boot::stub_state.stub_nokaslr, c.nokaslr) << c.cmdline;
    EXPECT_EQ(boot::stub_state.stub_noinitrd, c.noinitrd) << c.cmdline;
    EXPECT_EQ(boot::stub_state.stub_nochunk, c.nochunk) << c.cmdline;
    EXPECT_EQ(boot::stub_state.stub_disable_early_pci_dma, c.pci_dma) << c.cmdline;
    EXPECT_EQ(boot::stub_state.stub_loglevel, c.loglevel) << c.cmdline;
    EXPECT_EQ(boot::stub_state.mem_encrypt_choice, c.mem_encrypt) << c.cmdline;
    EXPECT_TRUE(fw.pool.empty()) << "the copy is freed";
  }
}

// The line is 2040 filler bytes, a space and the seven letters of the option, 2048 bytes in all.
// One byte too many means the last letter is lost and the word no longer matches.
TEST_F(OptionsTest, OnlyTheFirst2047BytesAreScanned) {
  std::string line(2040, 'x');
  line = line.substr(0, 2040) + " nokaslr";  // "nokaslr" reaches byte 2048
  ASSERT_EQ(boot::parse_stub_options(line.c_str()), boot::efi_success);
  EXPECT_EQ(boot::stub_state.stub_nokaslr, 0);  // compared as "nokasl"
  // Room for the 2047 scanned bytes and the terminating NUL.
  EXPECT_EQ(fw.last("AllocatePool")->args[1], 2048u);
}

// The parser works on a pool copy of the line, so without memory it returns the allocation's
// status before any option takes effect. The scripted status serves one call only; the second
// parse meets no failure.
TEST_F(OptionsTest, FailedCopyAllocation) {
  fw.scripted["AllocatePool"] = {boot::efi_out_of_resources};
  EXPECT_EQ(boot::parse_stub_options("nokaslr"), boot::efi_out_of_resources);
  EXPECT_EQ(boot::stub_state.stub_nokaslr, 0);
  // A null command line counts as one without options.
  EXPECT_EQ(boot::parse_stub_options(nullptr), boot::efi_success);
}

// The size is kept beside the text because it can be more than the text's length plus one: x, a
// lone high surrogate and a NUL unit give the text "x" but the size 5, which is 1 + 3 for the
// replacement character + 1 for the NUL.
struct Converted {
  std::string text;
  boot::u32 size;
};

// Runs one conversion through the fake's loaded image. With odd_byte the options end in half a
// UTF-16 unit.
Converted convert(fake::firmware& fw, const std::u16string& units, bool odd_byte = false) {
  auto bytes = fake::utf16_bytes(units);
  if (odd_byte) bytes.push_back('z');
  fw.set_load_options(bytes);
  boot::u32 size = 0;
  char* text = boot::load_options_to_cmdline(fake::a(fw.loaded_image), &size);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns one. The next line therefore has to deal with null itself.
  EXPECT_NE(text, nullptr);
  return {text ? std::string(text) : std::string(), size};
}

// The size counts UTF-8 bytes and the NUL, so empty options give 1. A newline ends the text: "a",
// newline, "b" gives "a" and 2. A surrogate without its partner becomes the three-byte replacement
// character, so x, 0xd800, y takes 1 + 3 + 1 + 1 = 6 bytes, while a proper pair becomes one
// four-byte sequence.
TEST_F(OptionsTest, LoadOptionsToCommandLine) {
  struct Case {
    std::u16string units;
    std::string text;
    boot::u32 size;
  } cases[] = {
      {u"", "", 1},
      {u"a\nb", "a", 2},
      {u"foo \"bar baz\" --x=1", "foo \"bar baz\" --x=1", 20},
      {std::u16string{'x', 0xd800, 'y'}, "x\xef\xbf\xbdy", 6},
      {std::u16string{'x', 0xd800, 0}, "x", 5},
      {std::u16string{'x', 0xd83d, 0xde00}, "x\xf0\x9f\x98\x80", 6},
      {std::u16string{0xe9, 0x20ac}, "\xc3\xa9\xe2\x82\xac", 6},
      // Where the UTF-8 form grows by a byte.
      {std::u16string{0x7f, 0x80}, "\x7f\xc2\x80", 4},
      {std::u16string{0x7ff, 0x800}, "\xdf\xbf\xe0\xa0\x80", 6},
      {std::u16string{0xd7ff, 0xe000, 0xffff}, "\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf", 10},
      {std::u16string{0xdbff, 0xdfff}, "\xf4\x8f\xbf\xbf", 5},
      {std::u16string{0xdc00, 0xdfff}, "\xef\xbf\xbd\xef\xbf\xbd", 7},  // lone low surrogates
      {std::u16string{'a', 0xd800}, "a", 2},  // a last lone high surrogate is not counted
  };
  for (const auto& c : cases) {
    Converted got = convert(fw, c.units);
    EXPECT_EQ(got.text, c.text) << "row " << (&c - cases);
    EXPECT_EQ(got.size, c.size) << "row " << (&c - cases);
  }
  // Five bytes hold two whole units; the fifth byte is dropped instead of being read as part of a
  // third.
  Converted odd = convert(fw, u"ab", true);
  EXPECT_EQ(odd.text, "ab");
}

// Text of up to 2047 bytes is kept whole and nothing is printed. One byte more brings the error
// message and a cut.
TEST_F(OptionsTest, LongLoadOptionsAreCutAtTheLastUnquotedSpace) {
  Converted whole = convert(fw, std::u16string(2047, 'a'));
  EXPECT_EQ(whole.text.size(), 2047u);
  EXPECT_EQ(fw.console_ascii(), "");

  std::u16string long_line(2048, 'a');
  // The only space stands at index 2000, so the cut leaves the 2000 bytes in front of it.
  long_line[2000] = ' ';
  Converted cut = convert(fw, long_line);
  EXPECT_EQ(cut.text, std::string(2000, 'a'));
  EXPECT_EQ(fw.console_ascii(), "EFI stub: ERROR: Command line is too long: truncated to 2000 bytes\r\n");

  fw.console_pieces.clear();
  // The only space lies between the quotes and is no place to cut. With no other space nothing is
  // kept, and the size is 1 for the NUL alone.
  std::u16string quoted = u"\"" + std::u16string(1000, 'b') + u" " + std::u16string(1100, 'c') + u"\"";
  Converted empty = convert(fw, quoted);
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.size, 1u);
  EXPECT_EQ(fw.console_ascii(), "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n");
}

// An EFI_LOAD_OPTION record: attributes, path length, description, a file
// path ending in the End Entire node, then the optional data.  The path
// length field may be made to disagree with the path by a number of bytes.
std::vector<boot::u8> load_option_record(boot::u32 attributes, bool end_node, const std::u16string& data,
                                         int path_length_error = 0) {
  // The record is put together field by field as bytes, so no structure padding can slip in.
  std::vector<boot::u8> r;
  auto put32 = [&](boot::u32 v) {
    // Lowest byte first, the order in which UEFI stores its integers.
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<boot::u8>(v >> (8 * i)));
  };
  put32(attributes);
  std::vector<boot::u8> path = {4, 4, 8, 0, 'a', 0, 0, 0};
  if (end_node) path.insert(path.end(), {0x7f, 0xff, 4, 0});
  // Low byte of the 16-bit path length; the zero pushed next is the high byte. The path is 12
  // bytes with the end node and 8 without, so even an error of 4 fits in one byte.
  r.push_back(static_cast<boot::u8>(static_cast<int>(path.size()) + path_length_error));
  r.push_back(0);
  // The NUL is added by hand because a u16string made from a literal leaves the literal's
  // terminator out, and the description needs it to mark where the path begins.
  auto desc = fake::utf16_bytes(std::u16string(u"Boot") + char16_t(0));
  r.insert(r.end(), desc.begin(), desc.end());
  r.insert(r.end(), path.begin(), path.end());
  auto d = fake::utf16_bytes(data);
  r.insert(r.end(), d.begin(), d.end());
  return r;
}

// The text handed on is the optional data alone, without attributes, description or path. Both
// warnings appear on the first unwrap.
TEST_F(OptionsTest, LoadOptionRecordIsUnwrappedOnce) {
  auto record = load_option_record(1, true, u"root=/dev/x quiet");
  fw.set_load_options(record);
  boot::u32 size = 0;
  char* text = boot::load_options_to_cmdline(fake::a(fw.loaded_image), &size);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "root=/dev/x quiet");
  std::string warnings =
      "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
      "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";
  EXPECT_EQ(fw.console_ascii(), warnings);
  // A second unwrap prints nothing more.
  boot::u64 options = fake::a(fw.load_options.data());
  boot::u32 bytes = static_cast<boot::u32>(fw.load_options.size());
  // Pointer and size are both input and output. Called directly on the same raw record, the
  // function still moves them to the optional data, though the warnings stay at one printing.
  boot::unwrap_load_option(&options, &bytes);
  EXPECT_EQ(fw.console_ascii(), warnings);
  // The data is 17 UTF-16 units without a terminator, 34 bytes.
  EXPECT_EQ(bytes, 17u * 2);
}

// Each row spoils one property of a record. The function must then leave pointer and size as they
// were, so that the bytes go on as plain text.
TEST_F(OptionsTest, NotARecordStaysText) {
  struct Case {
    const char* what;
    boot::u32 attributes;
    bool end_node;
    std::u16string data;
    int path_length_error;
    boot::u32 cut;  // bytes at the end of the record that are not passed
  } cases[] = {
      {"a reserved attribute", 0x2, true, u"x", 0, 0},
      {"no end node", 1, false, u"x", 0, 0},
      {"the path length one node short", 1, true, u"x", -4, 0},
      {"the path length one node long", 1, true, u"x", 4, 0},
      // Passed up to 2 bytes into the file node, whose length runs on past
      // that: the bytes behind are still the end node, so a walk that left
      // the passed bytes would find a whole path of the right length.
      {"a node longer than the rest of the record", 1, true, u"", 0, 6},
  };
  for (const auto& c : cases) {
    auto record = load_option_record(c.attributes, c.end_node, c.data, c.path_length_error);
    boot::u64 options = fake::a(record.data());
    // In the last row the record has 4 + 2 + 10 + 12 = 28 bytes and 22 are passed. The last two
    // bytes of the file node and the whole end node are in memory but outside the passed size.
    boot::u32 bytes = static_cast<boot::u32>(record.size() - c.cut);
    boot::unwrap_load_option(&options, &bytes);
    EXPECT_EQ(options, fake::a(record.data())) << c.what;
    EXPECT_EQ(bytes, record.size() - c.cut) << c.what;
  }
  // Optional data empty: the pointer becomes null.
  auto bare = load_option_record(1, true, u"");
  boot::u64 options = fake::a(bare.data());
  boot::u32 bytes = static_cast<boot::u32>(bare.size());
  boot::unwrap_load_option(&options, &bytes);
  EXPECT_EQ(options, 0u);
  EXPECT_EQ(bytes, 0u);
}

}  // namespace
