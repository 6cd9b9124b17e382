// Placement options: sizes with suffixes, the avoid lists and the scan.
#include "fixture.h"

#include "image/lib/ground_state.h"
#include "image/placement/placement_state.h"

namespace placement_test {
namespace {

// Checks three layers of option reading: parse_size_suffixed on single sizes,
// kaslr_parse_avoid_list on one list, and scan_placement_options on a whole command line. The
// results are read from placement_state: the placement limit, the user ranges in the avoid table
// and the count of 1 GiB pages. Ranges and limits add up over calls, so loops over rows start with
// SetUp, which also puts back the initial limit.
class Options : public PlacementFixture {
 protected:
  void SetUp() override {
    // The base set-up goes first because it resets the placement state and would wipe the limit
    // set below.
    PlacementFixture::SetUp();
    placement_state.placement_limit = initial_placement_limit;
  }
  void scan(const std::string& line) {
    set_cmdline(line);
    scan_placement_options();
  }
  void parse_list(int kind, std::string list) {
    // The parser takes a writable, terminated text, so the list is copied instead of being passed
    // as a literal.
    std::vector<char> text(list.begin(), list.end());
    text.push_back('\0');
    kaslr_parse_avoid_list(kind, text.data());
  }
};

TEST_F(Options, SizesWithSuffixes) {
  struct row {
    const char* text;
    u64 value;
    size_t consumed;
  };
  // Q is no suffix and stays unread, a leading 0 means octal, and M without digits consumes
  // nothing. 16E is 16 shifted left by 60, which is 2^64 and leaves 0 in 64 bits, yet all three
  // characters count as consumed.
  const row rows[] = {
      {"0x10M", 0x1000000, 5}, {"12Q", 12, 2},         {"4k", 4096, 2},         {"1G", 1ull << 30, 2},
      {"2T", 2ull << 40, 2},   {"1p", 1ull << 50, 2},  {"1E", 1ull << 60, 2},   {"16E", 0, 3},  // shifted out
      {"010", 8, 3},           {"", 0, 0},             {"M", 0, 0},             {"64m$", 64ull << 20, 3},
  };
  for (const row& r : rows) {
    char* end = nullptr;
    EXPECT_EQ(parse_size_suffixed(r.text, &end), r.value) << r.text;
    EXPECT_EQ(static_cast<size_t>(end - r.text), r.consumed) << r.text;
    EXPECT_EQ(parse_size_suffixed(r.text, nullptr), r.value) << r.text;
  }
}

TEST_F(Options, AvoidListItems) {
  struct row {
    int kind;
    const char* list;
    u32 entries;
    placement_range first;
    u64 limit;
    bool too_many;
  };
  const u64 none = initial_placement_limit;
  // $, # and ! name a range to avoid. A size alone, or one with $ and start 0, lowers the limit,
  // while @ has no effect. An item that cannot be read ends the list: entries before it stay and
  // those after it are lost. A fifth item sets the flag; exactly four do not. For efi_fake_mem the
  // range counts with attribute 0x40000, not with 0x1, a missing attribute or trailing text.
  const row rows[] = {
      {avoid_list_memmap, "64M$0x100000000", 1, {0x100000000, 0x4000000}, none, false},
      {avoid_list_memmap, "64M#0x100000000", 1, {0x100000000, 0x4000000}, none, false},
      {avoid_list_memmap, "64M!0x100000000", 1, {0x100000000, 0x4000000}, none, false},
      {avoid_list_memmap, "1G", 0, {}, 0x40000000, false},
      {avoid_list_memmap, "1G$0", 0, {}, 0x40000000, false},
      {avoid_list_memmap, "4G@0", 0, {}, none, false},
      {avoid_list_memmap, "exactmap,64M$0x100000000", 0, {}, none, false},
      {avoid_list_memmap, "x64M$0x100000000", 0, {}, none, false},
      {avoid_list_memmap, "1M$0x1000,x,2M$0x2000", 1, {0x1000, 0x100000}, none, false},
      {avoid_list_memmap, "1M$0x1000,2M$0x2000,3M$0x3000,4M$0x4000,5M$0x5000", 4, {0x1000, 0x100000}, none, true},
      {avoid_list_memmap, "1M$0x1000,2M$0x2000,3M$0x3000,4M$0x4000", 4, {0x1000, 0x100000}, none, false},
      {avoid_list_efi_fake_mem, "2G@4G:0x40000", 1, {0x100000000, 0x80000000}, none, false},
      {avoid_list_efi_fake_mem, "2G@4G:0x1", 0, {}, none, false},
      {avoid_list_efi_fake_mem, "2G@4G", 0, {}, none, false},
      {avoid_list_efi_fake_mem, "2G@4G:0x40000x", 0, {}, none, false},
      {avoid_list_efi_fake_mem, "2G", 0, {}, 0x80000000, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.list);
    SetUp();
    parse_list(r.kind, r.list);
    EXPECT_EQ(placement_state.user_avoid_count, r.entries);
    if (r.entries > 0) {
      // User ranges start at place 4, behind the image, the initial RAM disk, the command line and
      // the boot page.
      EXPECT_EQ(placement_state.avoid_table[4].start, r.first.start);
      EXPECT_EQ(placement_state.avoid_table[4].size, r.first.size);
    }
    EXPECT_EQ(placement_state.placement_limit, r.limit);
    EXPECT_EQ(placement_state.too_many_avoid != 0, r.too_many);
  }
}

TEST_F(Options, NullListIsIgnored) {
  kaslr_parse_avoid_list(avoid_list_memmap, nullptr);
  EXPECT_EQ(placement_state.user_avoid_count, 0u);
}

TEST_F(Options, ScanCases) {
  struct row {
    const char* line;
    u64 limit;
    u32 entries;
    // Stays false for four ranges followed by a second memmap option: with the table full that
    // option is not parsed, so nothing in it can set the flag.
    bool too_many;
    // A count matters only while the last size named is 1G: before any size it is dropped, after
    // 2M it leaves the earlier 4 alone, and a repeated count replaces the first.
    u64 gb_pages;
  };
  const u64 none = initial_placement_limit;
  // A limit of 0 or one that cannot be read ends the scan, so the memmap behind it adds no range;
  // nopentium merely sets no limit. A larger second limit does not raise the first. Options after
  // -- are not read.
  const row rows[] = {
      {"mem=1G", 1ull << 30, 0, false, 0},
      {"mem=0 memmap=64M$0x100000000", none, 0, false, 0},
      {"mem=nopentium", none, 0, false, 0},
      {"mem=2G mem=3G", 2ull << 30, 0, false, 0},
      {"mem=xyz memmap=64M$0x100000000", none, 0, false, 0},
      {"-- mem=1G", none, 0, false, 0},
      {"mem", none, 0, false, 0},
      {"memmap=1M$1,2M$2,3M$3,4M$4 memmap=5M$5", none, 4, false, 0},
      {"efi_fake_mem=1G@8G:0x40000 memmap=64M$0x100000000", none, 2, false, 0},
      {"memmap", none, 0, false, 0},
      {"hugepages=4 hugepagesz=1G", none, 0, false, 0},
      {"hugepagesz=1G hugepages=4 hugepagesz=2M hugepages=8", none, 0, false, 4},
      {"hugepagesz=1G hugepages=4 hugepages=2", none, 0, false, 2},
      {"hugepagesz=1G default_hugepagesz=1G hugepages=0x3", none, 0, false, 3},
      {"hugepagesz=1G hugepages", none, 0, false, 0},
      {"hugepagesz hugepages=5", none, 0, false, 0},
      {"  \"mem=1G\"  ", 1ull << 30, 0, false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    SetUp();
    scan(r.line);
    EXPECT_EQ(placement_state.placement_limit, r.limit);
    EXPECT_EQ(placement_state.user_avoid_count, r.entries);
    EXPECT_EQ(placement_state.too_many_avoid != 0, r.too_many);
    EXPECT_EQ(placement_state.gb_pages_to_skip, r.gb_pages);
    // The copy went back to the heap, and the line itself is unchanged.
    EXPECT_EQ(ground_state.scratch_heap_live_blocks, 0);
    EXPECT_STREQ(reinterpret_cast<char*>(cmdline_area.data()) + cmdline_offset, r.line);
  }
}

TEST_F(Options, RepeatedGigantPageSizeWarnsOnce) {
  scan("hugepagesz=1G hugepagesz=1G");
  const std::string text = screen_text();
  const size_t first = text.find("Repeatedly set hugeTLB page size of 1G!");
  ASSERT_NE(first, std::string::npos);
  // The first setting is silent and the second warns, so two settings leave one message.
  EXPECT_EQ(text.find("Repeatedly", first + 1), std::string::npos);
  EXPECT_NE(placement_state.gb_page_size_set, 0);
}

TEST_F(Options, LongLineIsCutAt2047Bytes) {
  // The limit option lies beyond the bytes copied and is not seen.
  std::string line(2047, 'a');
  // The 2047 letters use up the whole copy. If more were copied, the limit would come out as 1
  // GiB.
  line += " mem=1G";
  scan(line);
  EXPECT_EQ(placement_state.placement_limit, initial_placement_limit);
}

TEST_F(Options, ExhaustedHeapHalts) {
  // Leaves 8 bytes of heap, too few for the 12 characters of the line and their terminator, so the
  // copy cannot be allocated and the scan must halt.
  ground_state.scratch_heap_end = ground_state.scratch_heap_start + 8;
  set_cmdline("mem=1G quiet");
  EXPECT_EQ(halt_message_of([] { scan_placement_options(); }), msg_no_tmp_cmdline);
}

}  // namespace
}  // namespace placement_test
