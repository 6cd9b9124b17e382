// The firmware call layer on 32-bit firmware, as the mixed-mode thunk sees
// it: argument words, widened statuses, the exit status, and what happens
// without a thunk.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <stdexcept>
#include <vector>

#include "image/efi/firmware.h"
#include "image/efi/memory.h"
#include "image/efi/stub_state.h"
#include "image/lib/records/uefi_records.h"
#include "tests/unit/efi/fake_firmware.h"

namespace {

using boot::u32;
using boot::u64;

struct Call {
  u32 function;
  std::vector<u32> words;
};
std::vector<Call> calls;
u32 answer;
u32 recording_thunk(u32 function, const u32* words, u32 n) {
  calls.push_back({function, std::vector<u32>(words, words + n)});
  return answer;
}

// IA-32 tables below 4 GiB, as 32-bit firmware has them: a system table,
// its boot services and one protocol instance.
struct MixedTest : ::testing::Test {
  u32* low = nullptr;
  u32* services = nullptr;
  u32* system = nullptr;
  u32* protocol = nullptr;

  void SetUp() override {
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    low = static_cast<u32*>(p);
    services = low;
    system = low + 256;
    protocol = low + 512;
    system[0x3c / 4] = static_cast<u32>(fake::a(services));
    calls.clear();
    answer = 0;
    boot::efi_stub_state_reset();
    boot::firmware_is_64bit = 0;
    boot::stub_state.firmware_system_table = fake::a(system);
    boot::efi_thunk32 = recording_thunk;
  }
  void TearDown() override {
    boot::firmware_is_64bit = 1;
    boot::efi_thunk32 = nullptr;
    boot::efi_stub_state_reset();
    munmap(low, 4096);
  }
  void set_boot_function(u32 index, u32 address) { services[(24 + 4 * index) / 4] = address; }
};

TEST_F(MixedTest, StatusesComeBackWidened) {
  set_boot_function(3, 0x1230);  // FreePages
  struct {
    u32 status32;
    u64 status;
  } cases[] = {{0, 0}, {0x80000005, 0x8000000000000005ull}, {0x80000002, boot::efi_invalid_parameter},
               {0x00000004, 4}};
  for (const auto& c : cases) {
    answer = c.status32;
    EXPECT_EQ(boot::efi_boot_call(boot::boot_services::free_pages, 1, 0x1000, 1), c.status) << c.status32;
  }
}

TEST_F(MixedTest, ExitGetsTheNarrowedStatus) {
  set_boot_function(24, 0x4560);  // Exit
  EXPECT_THROW(boot::exit_to_firmware(0x77, 0x8000000000000002ull), std::runtime_error);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, 0x4560u);
  ASSERT_GE(calls[0].words.size(), 4u);
  EXPECT_EQ(calls[0].words[0], 0x77u);
  EXPECT_EQ(calls[0].words[1], 0x80000002u);
  EXPECT_EQ(calls[0].words[2], 0u);
  EXPECT_EQ(calls[0].words[3], 0u);
}

TEST_F(MixedTest, ProtocolCallsSplitSixtyFourBitValuesAfterTheInstance) {
  // Memory attribute SetMemoryAttributes(instance, base, length, attributes):
  // three UINT64 values by value, each two words, low half first.
  protocol[1] = 0x7890;
  u64 instance = fake::a(protocol);
  EXPECT_EQ(boot::efi_protocol_call(instance, boot::memory_attribute::set_attributes, 0b111, 0x123456789000ull,
                                    0x200000, 0x0000400000000000ull),
            boot::efi_success);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, 0x7890u);
  std::vector<u32> expected = {static_cast<u32>(instance), 0x56789000u, 0x1234u, 0x200000u, 0, 0, 0x4000u};
  ASSERT_GE(calls[0].words.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(calls[0].words[i], expected[i]) << i;
  EXPECT_LE(calls[0].words.size(), 8u);
}

TEST_F(MixedTest, TextConversionTakesOnlyTheTextAndReturnsAPointer) {
  // ConvertTextToDevicePath, the second member of its protocol: one word,
  // the text; the result is a 32-bit pointer, not a status to widen.
  protocol[1] = 0x2460;
  answer = 0x80001230;
  EXPECT_EQ(boot::efi_call_pointer(fake::a(protocol), boot::device_path_from_text::convert_text_to_device_path,
                                   0x5670),
            0x80001230u);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, 0x2460u);
  EXPECT_EQ(calls[0].words, (std::vector<u32>{0x5670}));
}

TEST_F(MixedTest, PageCountsBeyondOneWordAreRefused) {
  set_boot_function(2, 0x3450);  // AllocatePages
  answer = 0x80000009;
  struct {
    u64 size;
    bool asked;
  } cases[] = {{1ull << 44, false}, {(1ull << 44) - 4096, true}};
  for (const auto& c : cases) {
    calls.clear();
    u64 address = 0;
    EXPECT_EQ(boot::allocate_pages_below(c.size, &address, ~0ull), boot::efi_out_of_resources) << c.size;
    ASSERT_EQ(calls.size(), c.asked ? 1u : 0u) << c.size;
    // AllocatePages(type, memory type, pages, &address): the count in one word.
    if (c.asked) { EXPECT_EQ(calls[0].words[2], 0xffffffffu); }
  }
}

TEST_F(MixedTest, NoThunkAnswersUnsupported) {
  set_boot_function(3, 0x1230);
  boot::efi_thunk32 = nullptr;
  EXPECT_EQ(boot::efi_boot_call(boot::boot_services::free_pages, 1, 0x1000, 1), boot::efi_unsupported);
}

TEST_F(MixedTest, MissingMemberIsNotCalled) {
  // A zero function address in the IA-32 table: nothing is called.
  EXPECT_EQ(boot::efi_boot_call(boot::boot_services::free_pages, 1, 0x1000, 1), boot::efi_unsupported);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
