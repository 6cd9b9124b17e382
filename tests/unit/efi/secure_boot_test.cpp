// The Secure Boot state from the firmware's variables.
#include <gtest/gtest.h>

#include "image/efi/secure_boot.h"
#include "image/efi/stub_state.h"
#include "tests/unit/efi/fake_firmware.h"

namespace {

// Sets firmware variables in the fake and checks the mode that get_secure_boot_mode derives from
// them, together with its console message. The result is 3 for enabled, 2 for disabled and 1 when
// the state cannot be determined.
struct SecureBootTest : ::testing::Test {
  fake::firmware fw;
  void SetUp() override { fw.attach(); }
};

// Enabled needs SecureBoot at 1 and SetupMode not at 1; a missing SetupMode does no harm, a
// missing SecureBoot means disabled. MokSBStateRT turns the result to disabled only with the value
// 1 and attributes 6; with 7, which adds the non-volatile bit, it is ignored. A two-byte
// SecureBoot gives 1.
TEST_F(SecureBootTest, Table) {
  struct Case {
    std::vector<boot::u8> secure_boot;  // empty: missing
    std::vector<boot::u8> setup_mode;
    std::vector<boot::u8> mok;
    boot::u32 mok_attributes;
    boot::u8 result;
    const char* message;
  } cases[] = {
      {{1}, {0}, {}, 0, 3, "EFI stub: UEFI Secure Boot is enabled.\r\n"},
      {{1}, {1}, {}, 0, 2, ""},
      {{0}, {0}, {}, 0, 2, ""},
      {{}, {0}, {}, 0, 2, ""},
      {{1}, {0}, {1}, 6, 2, ""},
      {{1}, {0}, {1}, 7, 3, "EFI stub: UEFI Secure Boot is enabled.\r\n"},
      {{1}, {0}, {2}, 6, 3, "EFI stub: UEFI Secure Boot is enabled.\r\n"},
      {{1, 0}, {0}, {}, 0, 1, "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
      {{1}, {}, {}, 0, 3, "EFI stub: UEFI Secure Boot is enabled.\r\n"},
  };
  int i = 0;
  for (const auto& c : cases) {
    fw.attach();
    fw.console_pieces.clear();
    // A variable left from the row before would count as present in a row that means it to be
    // missing.
    fw.variables.clear();
    if (!c.secure_boot.empty()) fw.variables[u"SecureBoot"] = c.secure_boot;
    if (!c.setup_mode.empty()) fw.variables[u"SetupMode"] = c.setup_mode;
    if (!c.mok.empty()) {
      fw.variables[u"MokSBStateRT"] = c.mok;
      fw.variable_attributes[u"MokSBStateRT"] = c.mok_attributes;
    }
    EXPECT_EQ(boot::get_secure_boot_mode(), c.result) << i;
    EXPECT_EQ(fw.console_ascii(), c.message) << i;
    ++i;
  }
}

// The log level hides the message only; the mode returned is still 3.
TEST_F(SecureBootTest, EnabledMessageIsQuietUnderQuiet) {
  fw.variables[u"SecureBoot"] = {1};
  boot::stub_state.stub_loglevel = 4;
  EXPECT_EQ(boot::get_secure_boot_mode(), 3);
  EXPECT_EQ(fw.console_ascii(), "");
}

}  // namespace
