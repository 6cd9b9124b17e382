// Files named by "initrd=" in the load options, read from the image's own
// volume and concatenated.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "image/efi/firmware.h"
#include "image/efi/initrd.h"
#include "image/efi/memory.h"
#include "image/efi/stub_state.h"
#include "image/lib/records/uefi_records.h"
#include "tests/unit/efi/fake_firmware.h"

namespace {

using boot::u64;
// Seven UTF-16 units, 14 bytes: the 14 that load() passes next to this pointer counts bytes, not
// units.
const std::u16string initrd = u"initrd=";
constexpr u64 MiB = 0x100000;

// The files land in 16 MiB of modelled memory, below a soft limit at its
// middle unless a test moves the limits.
struct FilesTest : ::testing::Test {
  fake::firmware fw;
  // Address and size start at 1, so a test that expects 0 after a failed load sees values the
  // loader itself stored.
  u64 address = 1;
  u64 size = 1;
  // All ones as the hard limit means no upper bound. Tests change both limits before calling
  // load(), which reads them at the time of the call.
  u64 soft_limit = 0, hard_limit = ~0ull;
  void SetUp() override {
    fw.attach();
    fw.has_file_system = true;
    // This has to come before below(), which adds to memory_base, and that is 0 until the memory
    // is modelled.
    fw.model_memory(16 * MiB);
    soft_limit = below(8 * MiB);
  }
  // The last address below an offset into the modelled memory.
  u64 below(u64 offset) const { return fw.memory_base + offset - 1; }
  // Runs one load with the given command line. The results replace those of the previous load, but
  // that load's pages stay allocated, so a test that needs the room again has to release them
  // itself.
  boot::efi_status load(const std::u16string& options) {
    fw.set_load_options(fake::utf16_bytes(options));
    return boot::load_cmdline_files(fake::a(fw.loaded_image), reinterpret_cast<const boot::u16*>(initrd.data()),
                                    14, soft_limit, hard_limit, &address, &size);
  }
  // The limits passed to AllocatePages, in call order. The call log grows until a test clears it,
  // so a loop over several loads clears fw.calls before each of them.
  std::vector<u64> asked_limits() const {
    std::vector<u64> limits;
    for (auto& c : fw.calls)
      if (c.name == "AllocatePages") limits.push_back(c.args[3]);
    // Argument 3 is the in/out address of AllocatePages: with a maximum-address request it holds
    // the limit on entry.
    return limits;
  }
  // Reads the buffer directly, since addresses in the modelled memory are host addresses. A load
  // that stored size 0 gives an empty string.
  std::string loaded() const { return std::string(reinterpret_cast<const char*>(address), size); }
};

// No closing 0 is added, so the file's size is the length of the text: bytes("AAAA") is a file of
// 4 bytes.
std::vector<boot::u8> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Both spellings lead to the same form of name: '/' becomes '\\' and a leading separator is
// dropped, so "/boot/b.img" opens "boot\\b.img". The contents follow in command-line order without
// a gap, 4 + 3 = 7 bytes.
TEST_F(FilesTest, TwoFilesConcatenated) {
  fw.files[u"boot\\a.img"] = bytes("AAAA");
  fw.files[u"boot\\b.img"] = bytes("BBB");
  ASSERT_EQ(load(u"root=x initrd=\\boot\\a.img quiet initrd=/boot/b.img"), boot::efi_success);
  EXPECT_EQ(loaded(), "AAAABBB");
  EXPECT_EQ(fw.open_files, 0);
}

// The option is found anywhere in the text, even inside the word "xinitrd=". efi_not_ready is the
// answer when no file was named.
TEST_F(FilesTest, NameInsideAWordAndNameEndings) {
  fw.files[u"a.img"] = bytes("xyz");
  ASSERT_EQ(load(u"xinitrd=a.img"), boot::efi_success);
  EXPECT_EQ(loaded(), "xyz");
  EXPECT_EQ(load(u"quiet initrd="), boot::efi_not_ready);  // nothing after the name
  // The first load left an address and size 3 here; a call that finds no name must overwrite both,
  // or the caller would take the old buffer for a new one.
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(load(u"quiet"), boot::efi_not_ready);
}

// A space, a newline or a 0 unit ends a name, and a name of separators alone counts as empty. An
// empty name does not end the search: in the last row the second "initrd=" is still found and
// loaded.
TEST_F(FilesTest, EmptyNamesLoadNothing) {
  fw.files[u"a.img"] = bytes("xyz");
  struct Case {
    std::u16string options;
    std::string data;  // empty: nothing loaded
  } cases[] = {
      {u"quiet initrd=" + std::u16string(1, 0), ""},  // firmware passes the closing 0 unit
      {u"initrd= quiet", ""},
      {u"initrd=\n", ""},
      {u"initrd=/\\ quiet", ""},
      {u"initrd= initrd=a.img", "xyz"},
  };
  for (const auto& c : cases) {
    fw.calls.clear();
    auto row = &c - cases;
    EXPECT_EQ(load(c.options), c.data.empty() ? boot::efi_not_ready : boot::efi_success) << "row " << row;
    EXPECT_EQ(loaded(), c.data) << "row " << row;
    // The volume is opened once a usable name has been found, so a command line without one costs
    // no file system call.
    EXPECT_EQ(fw.count("OpenVolume"), c.data.empty() ? 0 : 1) << "row " << row << ": only a name is looked for";
    EXPECT_EQ(fw.console_ascii(), "") << "row " << row;
  }
}

// Unlike a command line without names, a named file that is absent is an error and is reported to
// the user. It fails before a buffer exists, so no pages are left.
TEST_F(FilesTest, MissingFileFailsWithItsName) {
  EXPECT_EQ(load(u"initrd=nothere.img"), boot::efi_not_found);
  EXPECT_EQ(fw.console_ascii(), "EFI stub: ERROR: Failed to open file: nothere.img\r\n");
  EXPECT_EQ(fw.open_files, 0);
  EXPECT_TRUE(fw.pages.empty());
}

// File "a" already has its buffer when "b" turns out to be missing. The loader has to free it,
// because the caller gets no address to free.
TEST_F(FilesTest, FailureAfterTheFirstFileReleasesTheBuffer) {
  fw.files[u"a"] = std::vector<boot::u8>(3000, 1);
  EXPECT_EQ(load(u"initrd=a initrd=b"), boot::efi_not_found);
  EXPECT_TRUE(fw.pages.empty());
}

// 3000 bytes take one page of 4096. With "b" the total is 5000, which needs two pages, so a new
// buffer is allocated, the first 3000 bytes are copied over and the old page is freed. Freeing
// before copying would lose the contents of "a".
TEST_F(FilesTest, BufferGrowsByCopying) {
  fw.files[u"a"] = std::vector<boot::u8>(3000, 1);
  fw.files[u"b"] = std::vector<boot::u8>(2000, 2);
  ASSERT_EQ(load(u"initrd=a initrd=b"), boot::efi_success);
  std::vector<u64> page_counts;
  for (auto& c : fw.calls)
    if (c.name == "AllocatePages") page_counts.push_back(c.args[2]);
  // Argument 2 of AllocatePages is the page count. The second request covers the whole total, not
  // just the added file.
  EXPECT_EQ(page_counts, (std::vector<u64>{1, 2}));
  EXPECT_EQ(fw.freed_pages.size(), 1u);
  std::string data = loaded();
  EXPECT_EQ(data, std::string(3000, '\1') + std::string(2000, '\2'));
}

// A file of 3 MiB is read as three requests of 1 MiB, or as a single one when stub_nochunk is set.
// The flag lives in the stub's run state, which attach() resets in SetUp, so it does not reach the
// next test.
TEST_F(FilesTest, ReadsInChunksUnlessNochunk) {
  fw.files[u"big"] = std::vector<boot::u8>(3 * 0x100000, 7);
  ASSERT_EQ(load(u"initrd=big"), boot::efi_success);
  EXPECT_EQ(fw.reads, (std::vector<u64>{0x100000, 0x100000, 0x100000}));
  // The list of reads grows across loads; without this the second check would also see the three
  // chunks.
  fw.reads.clear();
  boot::stub_state.stub_nochunk = 1;
  ASSERT_EQ(load(u"initrd=big"), boot::efi_success);
  EXPECT_EQ(fw.reads, (std::vector<u64>{3 * 0x100000}));
}

// A Read that succeeds with a count the request cannot have given.
TEST_F(FilesTest, ReadReportingNothingOrTooMuchFails) {
  // In the second row the loader asks for 100 bytes and is told 101. Taking 101 from the 100 still
  // to read would wrap an unsigned count, so such an answer has to end the load even though the
  // status is success.
  struct Case {
    const char* what;
    std::deque<boot::efi_status> scripted;  // answers of Read
    u64 reported_extra;
  } cases[] = {
      {"success, nothing read", {boot::efi_success}, 0},
      {"one byte more than asked for", {}, 1},
  };
  fw.files[u"a"] = std::vector<boot::u8>(100, 1);
  for (const auto& c : cases) {
    fw.console_pieces.clear();
    // An empty queue lets the fake's own Read answer, which is what the second row needs for its
    // extra byte to be reported.
    fw.scripted["Read"] = c.scripted;
    fw.read_reports_extra = c.reported_extra;
    // Both rows end like any failed read: one message, the buffer freed, the file closed and both
    // results 0.
    EXPECT_EQ(load(u"initrd=a"), boot::efi_load_error) << c.what;
    EXPECT_EQ(fw.console_ascii(), "EFI stub: ERROR: Failed to read file\r\n") << c.what;
    EXPECT_TRUE(fw.pages.empty()) << c.what;
    EXPECT_EQ(fw.open_files, 0) << c.what;
    EXPECT_EQ(address, 0u) << c.what;
    EXPECT_EQ(size, 0u) << c.what;
  }
}

// Sums near 2^64 must not pass as small sizes. Rounding ~0 up to a page adds 4095 and wraps,
// leaving 0 after masking. With "a" loaded, 2^64 - 1000 more bytes make 3000 + 2^64 - 1000 = 2000
// after wrapping. That would seem to fit the page already held, and reading "b" would then run
// past its end.
TEST_F(FilesTest, SizesThatWrapTheTotalAreRefused) {
  // FileSize as GetInfo reports it; "a" holds 3000 bytes.
  struct Case {
    std::u16string options;
    u64 b_size;
  } cases[] = {
      {u"initrd=b", ~0ull},                      // its page rounding wraps
      {u"initrd=b", ~0ull - 4094},               // rounds up to exactly 2^64
      {u"initrd=a initrd=b", ~0ull - 999},       // the total wraps to 2000
      {u"initrd=a initrd=b", ~0ull - 2999},      // the total wraps to 0
  };
  fw.files[u"a"] = std::vector<boot::u8>(3000, 1);
  fw.files[u"b"] = bytes("b");
  for (const auto& c : cases) {
    fw.calls.clear();
    fw.console_pieces.clear();
    fw.reported_file_sizes[u"b"] = c.b_size;
    // A wrapped size gets the same status and message as a refused allocation, so callers handle
    // both in one way.
    EXPECT_EQ(load(c.options), boot::efi_out_of_resources) << c.b_size;
    EXPECT_EQ(fw.console_ascii(), "EFI stub: ERROR: Failed to allocate memory for files\r\n") << c.b_size;
    // "initrd=b" is 8 units long, so longer options are the rows that name "a" first. Its 3000
    // bytes fit one request, hence one read; "b" is refused before any of it is read.
    EXPECT_EQ(fw.reads.size(), c.options.size() > 8 ? 1u : 0u) << "only a was read, case " << c.b_size;
    EXPECT_TRUE(fw.pages.empty()) << c.b_size;
    EXPECT_EQ(fw.open_files, 0) << c.b_size;
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    fw.reads.clear();
  }
}

// The first request is bounded by the lower of the two limits. A second one, bounded by the hard
// limit, follows just when the first was refused with EFI_OUT_OF_RESOURCES and the hard limit is
// higher. Equal limits would repeat the same request, and another error would not be cured by more
// room.
TEST_F(FilesTest, BufferLiesBelowTheSoftLimitFirst) {
  const boot::efi_status device_error = boot::efi_error_bit | 7;
  const u64 all_ones = ~0ull;
  struct Case {
    const char* what;
    u64 file_bytes;
    u64 soft_end, hard_end;  // offsets the limits lie below; 0: all ones
    // The limits expected in AllocatePages, in order, written as offsets like the two above; 0
    // again stands for all ones.
    std::vector<u64> asked_ends;
    // Left empty, the modelled 16 MiB decide: 10 MiB do not fit below 8 MiB but do below 16 MiB,
    // and 20 MiB fit nowhere.
    std::deque<boot::efi_status> answers;  // scripted answers of AllocatePages
    boot::efi_status status;
  } cases[] = {
      {"room below the soft limit", MiB, 8 * MiB, 0, {8 * MiB}, {}, boot::efi_success},
      {"no room below the soft limit: below the hard limit", 10 * MiB, 8 * MiB, 16 * MiB, {8 * MiB, 16 * MiB}, {},
       boot::efi_success},
      {"no room anywhere", 20 * MiB, 8 * MiB, 0, {8 * MiB, 0}, {}, boot::efi_out_of_resources},
      {"soft limit at the hard limit: one try", 14 * MiB, 12 * MiB, 12 * MiB, {12 * MiB}, {},
       boot::efi_out_of_resources},
      {"soft limit above the hard limit: the hard limit only", MiB, 0, 4 * MiB, {4 * MiB}, {}, boot::efi_success},
      {"a refusal other than no room: no second try", MiB, 8 * MiB, 16 * MiB, {8 * MiB}, {device_error},
       device_error},
  };
  // One file serves every row, since the loader goes by the size GetInfo reports. The data must be
  // at least as long as the largest reported size, or a Read would come up short.
  fw.files[u"f"] = std::vector<boot::u8>(20 * MiB, 7);
  for (const auto& c : cases) {
    fw.calls.clear();
    fw.console_pieces.clear();
    fw.scripted["AllocatePages"] = c.answers;
    fw.reported_file_sizes[u"f"] = c.file_bytes;
    soft_limit = c.soft_end ? below(c.soft_end) : all_ones;
    hard_limit = c.hard_end ? below(c.hard_end) : all_ones;
    std::vector<u64> asked;
    for (u64 end : c.asked_ends) asked.push_back(end ? below(end) : all_ones);
    EXPECT_EQ(load(u"initrd=f"), c.status) << c.what;
    EXPECT_EQ(asked_limits(), asked) << c.what;
    if (c.status != boot::efi_success) {
      EXPECT_EQ(fw.console_ascii(), "EFI stub: ERROR: Failed to allocate memory for files\r\n") << c.what;
      // A failed load holds no buffer, so there is nothing to measure or release.
      continue;
    }
    EXPECT_EQ(size, c.file_bytes) << c.what;
    // Limits are inclusive: the last byte of the buffer, not the address after it, may lie on the
    // limit.
    EXPECT_LE(address + size - 1, asked.back()) << c.what;
    // Gives the next row the whole memory back. The first row's 1 MiB sits right below 8 MiB; kept
    // there, it would split the memory into runs of 7 and 8 MiB, and the 10 MiB of the second row
    // would not fit.
    boot::release_pages(size, address);
  }
}

TEST_F(FilesTest, LongNameIsCutAt255Units) {
  std::u16string name(300, 'n');
  // The file exists under the cut name alone, so the load succeeds just when 255 of the 300 units
  // are kept.
  fw.files[name.substr(0, 255)] = bytes("L");
  // The search for the next name starts at unit 256 of this one: the rest
  // ("nnn...") holds no further option.
  ASSERT_EQ(load(u"initrd=" + name), boot::efi_success);
  EXPECT_EQ(loaded(), "L");
}

// load_cmdline_files reports efi_unsupported, which obtain_initrd turns into success with a null
// table, so a caller has to test the table and not just the status.
TEST_F(FilesTest, NoFileSystemOnTheDevice) {
  fw.has_file_system = false;
  EXPECT_EQ(load(u"initrd=a"), boot::efi_unsupported);
  EXPECT_EQ(fw.console_ascii(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
  // obtain_initrd takes that as "no initial RAM disk".
  fw.console_pieces.clear();
  boot::initrd_table* table = nullptr;
  EXPECT_EQ(boot::obtain_initrd(fake::a(fw.loaded_image), 0x7fffffff, ~0ull, &table), boot::efi_success);
  EXPECT_EQ(table, nullptr);
}

TEST_F(FilesTest, ObtainInitrdFromFilesInstallsTheTable) {
  fw.files[u"a"] = bytes("hello");
  fw.set_load_options(fake::utf16_bytes(u"initrd=a"));
  boot::initrd_table* table = nullptr;
  ASSERT_EQ(boot::obtain_initrd(fake::a(fw.loaded_image), soft_limit, ~0ull, &table), boot::efi_success);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size, 5u);
  // The caller's soft limit reaches the firmware unchanged. A single page request also means the
  // table itself does not come from AllocatePages.
  EXPECT_EQ(asked_limits(), std::vector<u64>{soft_limit});
  EXPECT_LE(table->base, soft_limit);
  EXPECT_EQ(fw.console_ascii(), "EFI stub: Loaded initrd from command line option\r\n");
}

// "initrd=" names that are device-path texts: the firmware converts the
// text, the path leads to a volume, and what remains of it must be a file
// path on that volume.
const std::u16string volume_text = u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)";

// Both volumes hold an "initrd.bin" with different contents, so the loaded text tells which of
// them was used.
struct DevicePathTest : FilesTest {
  void SetUp() override {
    FilesTest::SetUp();
    fw.has_device_path_from_text = true;
    // The firmware hands out the address of a record inside the vector element; growing the vector
    // later would move it.
    fw.volumes.reserve(1);
    fw.add_volume(0x7001, volume_text);
    fw.volumes[0].files[u"initrd.bin"] = bytes("on the volume");
    fw.volumes[0].files[u"sub\\d.img"] = bytes("in sub");
    fw.volumes[0].files[u"sub\\deeper\\d.img"] = bytes("deeper");
    fw.files[u"initrd.bin"] = bytes("own volume");
  }
};

// A path that leads to a volume is used only if what follows it is made of file-path nodes, which
// are joined with single separators. If the text does not convert or no file system is reached,
// the whole text is tried as a name on the image's volume; any other node left over ends the load.
TEST_F(DevicePathTest, Branches) {
  const boot::efi_status device_error = boot::efi_error_bit | 7;
  struct Case {
    const char* what;
    std::u16string name;
    // A scripted status goes to the first call of its service, here the one for the named volume.
    // Later calls for the image's own volume work normally, which is how the fallback rows get as
    // far as they do.
    std::map<std::string, std::deque<boot::efi_status>> scripted;
    boot::efi_status status;
    std::string data;
    std::string console;
  } cases[] = {
      {"a file on the named volume", volume_text + u"/initrd.bin", {}, boot::efi_success, "on the volume", ""},
      // The firmware makes a file-path node of every piece between two '/'.
      {"a file in a directory: two file-path nodes", volume_text + u"/\\sub/d.img", {}, boot::efi_success,
       "in sub", ""},
      {"three file-path nodes", volume_text + u"/sub/deeper/d.img", {}, boot::efi_success, "deeper", ""},
      {"a piece that ends in a separator", volume_text + u"/sub\\/d.img", {}, boot::efi_success, "in sub", ""},
      {"the volume itself: the end node remains", volume_text, {}, boot::efi_load_error, "",
       "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\r\n"},
      {"a device node remains", volume_text + u"/Pci(0x0,0x0)", {}, boot::efi_load_error, "",
       "EFI stub: WARNING: Unexpected device path node type: (1, 1)\r\n"},
      {"no volume on the path: the image's volume, the whole text as the name",
       u"PciRoot(0x0)/Pci(0x5,0x0)/initrd.bin", {}, boot::efi_not_found, "",
       "EFI stub: ERROR: Failed to open file: PciRoot(0x0)\\Pci(0x5,0x0)\\initrd.bin\r\n"},
      {"text the firmware cannot convert", u"Nowhere(1)/initrd.bin", {}, boot::efi_not_found, "",
       "EFI stub: ERROR: Failed to open file: Nowhere(1)\\initrd.bin\r\n"},
      {"no file system on the volume's handle", volume_text + u"/initrd.bin",
       {{"HandleProtocol", {boot::efi_unsupported}}}, boot::efi_not_found, "",
       "EFI stub: ERROR: Failed to open file: PciRoot(0x0)\\Pci(0x1F,0x2)\\Sata(0x1,0xFFFF,0x0)\\"
       "HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)\\initrd.bin\r\n"},
      {"volume that cannot be opened (unsupported): the file path on the image's volume",
       volume_text + u"/initrd.bin", {{"OpenVolume", {boot::efi_unsupported}}}, boot::efi_success, "own volume",
       "EFI stub: ERROR: Failed to open volume\r\n"},
      {"volume that cannot be opened (device error)", volume_text + u"/initrd.bin",
       {{"OpenVolume", {device_error}}}, device_error, "", "EFI stub: ERROR: Failed to open volume\r\n"},
  };
  // Every row also holds for firmware whose file-path nodes carry no 0 unit
  // at the end of their text: the node's Length is the only bound.
  for (bool unterminated : {false, true}) {
    SCOPED_TRACE(unterminated ? "file-path nodes without a 0 unit" : "file-path nodes with a 0 unit");
    fw.file_nodes_unterminated = unterminated;
    for (auto& c : cases) {
      fw.calls.clear();
      fw.console_pieces.clear();
      fw.converted_texts.clear();
      // Replaces the whole map, so an answer an earlier row did not use up cannot reach this one.
      fw.scripted = c.scripted;
      // The space before "quiet" ends the name; the converted text must stop there too.
      EXPECT_EQ(load(u"initrd=" + c.name + u" quiet"), c.status) << c.what;
      if (c.status == boot::efi_success) { EXPECT_EQ(loaded(), c.data) << c.what; }
      EXPECT_EQ(fw.console_ascii(), c.console) << c.what;
      // The conversion was given exactly the name, and the path it returned
      // was freed.
      ASSERT_EQ(fw.converted_texts.size(), 1u) << c.what;
      EXPECT_TRUE(fw.converted_texts[0] == c.name) << c.what;
      EXPECT_TRUE(fw.pool.empty()) << c.what;
      EXPECT_EQ(fw.open_files, 0) << c.what;
      if (c.status != boot::efi_success) { EXPECT_TRUE(fw.pages.empty()) << c.what; }
      // Works on a copy, because releasing pages removes entries from fw.pages and would
      // invalidate an iterator over it.
      auto held = fw.pages;
      // release_pages takes a size in bytes, while the map holds page counts. The address here
      // hides the fixture's member of the same name.
      for (auto& [address, count] : held) boot::release_pages(count * 4096, address);
    }
  }
}

// A file-path node whose text is longer than the name field: the name is
// cut to the field's 255 units, which keep their terminator inside it.
TEST_F(DevicePathTest, FilePathLongerThanTheNameFieldIsCut) {
  const std::u16string long_name(300, 'n');
  fw.volumes[0].files[long_name.substr(0, 255)] = bytes("cut");
  // A name this long on the command line would already be cut before the conversion, so the long
  // node is put in behind a short name. This reaches the copy from the node into the name field.
  fw.converted_instead = volume_text + u"/" + long_name;
  ASSERT_EQ(load(u"initrd=" + volume_text + u"/x"), boot::efi_success);
  EXPECT_EQ(loaded(), "cut");
  EXPECT_EQ(fw.console_ascii(), "");
  EXPECT_TRUE(fw.pool.empty());
  EXPECT_EQ(fw.open_files, 0);
}

// The conversion protocol is located for the first name and kept for the second. The conversion
// and the opening of the volume are repeated per name, and both paths are freed.
TEST_F(DevicePathTest, ProtocolIsLookedUpOnce) {
  fw.volumes[0].files[u"b"] = bytes("B");
  ASSERT_EQ(load(u"initrd=" + volume_text + u"/initrd.bin initrd=" + volume_text + u"/b"), boot::efi_success);
  EXPECT_EQ(loaded(), "on the volumeB");
  EXPECT_EQ(fw.count("LocateProtocol"), 1);
  EXPECT_EQ(fw.count("ConvertTextToDevicePath"), 2);
  EXPECT_EQ(fw.count("OpenVolume"), 2);
  EXPECT_TRUE(fw.pool.empty());
}

TEST_F(DevicePathTest, ObtainInitrdThroughTheNamedVolume) {
  fw.set_load_options(fake::utf16_bytes(u"console=ttyS0 initrd=" + volume_text + u"/initrd.bin"));
  boot::initrd_table* table = nullptr;
  // If the modelled memory lies above 0x7fffffff, the request below the soft limit is refused and
  // the one without a bound succeeds.
  ASSERT_EQ(boot::obtain_initrd(fake::a(fw.loaded_image), 0x7fffffff, ~0ull, &table), boot::efi_success);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(table->base), table->size), "on the volume");
  EXPECT_EQ(fw.console_ascii(), "EFI stub: Loaded initrd from command line option\r\n");
}

}  // namespace
