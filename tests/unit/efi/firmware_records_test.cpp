// PCI option ROM and Apple property records appended to the page's chain.
#include <gtest/gtest.h>

#include <memory>

#include "image/efi/firmware.h"
#include "image/efi/firmware_records.h"
#include "image/lib/records/uefi_records.h"
#include "tests/unit/efi/fake_firmware.h"

namespace {

using boot::u64;

struct RecordsTest : ::testing::Test {
  fake::firmware fw;
  // Value-initialised, so setup_record_head starts at 0, an empty chain.
  std::unique_ptr<boot::boot_param_page> page{new boot::boot_param_page{}};
  void SetUp() override {
    fw.attach();
    // The handles lead to protocol records inside the vector's elements, so it must not grow while
    // a test adds devices; 8 covers the largest test here, with 6.
    fw.pci_devices.reserve(8);
  }
  // Follows the chain as a kernel would: each record holds the address of the next, and 0 ends it.
  std::vector<const boot::setup_record*> chain() const {
    std::vector<const boot::setup_record*> out;
    for (u64 r = page->header.setup_record_head; r; r = reinterpret_cast<const boot::setup_record*>(r)->next_record)
      out.push_back(reinterpret_cast<const boot::setup_record*>(r));
    return out;
  }
};

// New records go to the end of the chain, so the loader's record stays the head. The two devices
// without a usable ROM leave no gap: 1 loader record and 2 ROMs make 3.
TEST_F(RecordsTest, RomsFollowTheLoadersRecordsInHandleOrder) {
  boot::setup_record loader{};
  loader.record_type = 0x7e57;
  page->header.setup_record_head = fake::a(&loader);
  fw.add_pci(0x100, 0x1234, 0x1111, 0, 1, std::vector<boot::u8>(0x200, 0xaa));
  fw.add_pci(0x200, 0x8086, 0x10d3, 0, 2, {});                                   // no ROM
  // The size is judged by what the protocol reports, 0x1000000 plus one byte; the 16 real bytes do
  // not matter.
  fw.add_pci(0x300, 0x8086, 0x10d3, 0, 3, std::vector<boot::u8>(16, 1), 0x1000001);  // too large
  fw.add_pci(0x400, 0x1af4, 0x1000, 1, 4, std::vector<boot::u8>(3, 0x55));
  boot::collect_pci_option_roms(page.get());
  auto records = chain();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], &loader);
  const auto* first = reinterpret_cast<const boot::pci_rom_body*>(records[1]->body);
  EXPECT_EQ(records[1]->record_type, 3u);
  // The body is a 48-byte header followed by the image: 512 + 48 = 560.
  EXPECT_EQ(records[1]->body_length, 0x200u + 48);
  EXPECT_EQ(first->vendor, 0x1234);
  EXPECT_EQ(first->devid, 0x1111);
  EXPECT_EQ(first->device_number, 1u);
  EXPECT_EQ(first->rom_length, 0x200u);
  // The last byte of the image shows that it was copied to its full length.
  EXPECT_EQ(first->rom_image[0x1ff], 0xaa);
  const auto* second = reinterpret_cast<const boot::pci_rom_body*>(records[2]->body);
  EXPECT_EQ(second->vendor, 0x1af4);
  EXPECT_EQ(second->bus_number, 1u);
  EXPECT_EQ(second->rom_image[2], 0x55);
  EXPECT_EQ(records[2]->next_record, 0u);
}

TEST_F(RecordsTest, FailedReadsDropTheDeviceWithTheirMessage) {
  fw.add_pci(0x100, 0x1234, 0x1111, 0, 1, std::vector<boot::u8>(8, 1));
  fw.add_pci(0x200, 0x1234, 0x1111, 0, 2, std::vector<boot::u8>(8, 1));
  fw.add_pci(0x300, 0x1234, 0x1111, 0, 3, std::vector<boot::u8>(8, 1));
  // The queue is shared by the devices: the first fails on its vendor, the second passes the
  // vendor and fails on its devid. The third finds the queue empty, reads both and fails at
  // GetLocation, which adds no message.
  fw.scripted["Pci.Read"] = {boot::efi_unsupported, boot::efi_success, boot::efi_unsupported};
  fw.scripted["GetLocation"] = {boot::efi_unsupported};
  boot::collect_pci_option_roms(page.get());
  EXPECT_EQ(page->header.setup_record_head, 0u);
  EXPECT_EQ(fw.console_ascii(),
            "EFI stub: ERROR: Failed to read rom->vendor\r\nEFI stub: ERROR: Failed to read rom->devid\r\n");
  // Every record and the handle buffer are released.
  EXPECT_TRUE(fw.pool.empty());
}

// Without handles the collection ends before it allocates a handle buffer.
TEST_F(RecordsTest, NoPciHandles) {
  boot::collect_pci_option_roms(page.get());
  EXPECT_EQ(page->header.setup_record_head, 0u);
  EXPECT_EQ(fw.count("AllocatePool"), 0);
}

// The firmware check comes first, so other machines are not even asked for the protocol.
TEST_F(RecordsTest, ApplePropertiesOnlyOnAppleFirmware) {
  boot::collect_apple_properties(page.get());
  EXPECT_EQ(fw.count("LocateProtocol"), 0);
}

// Two steps are tested. Devices behind a bridge, that is on a bus other than 0, lose their drivers
// unless they are VGA displays (class 0x0300, not 0x0380). Then PCI bridges (0x0604) get bus
// mastering, bit 0x0004 of the command, cleared: 0x0007 becomes 0x0003.
TEST_F(RecordsTest, EarlyDmaStop) {
  struct Device {
    u64 handle, bus;
    boot::u16 class_word, command;
  } devices[] = {
      {0x10, 0, 0x0200, 0x0007},  // bus 0: keeps its drivers
      {0x20, 3, 0x0300, 0x0007},  // VGA display on bus 3: keeps them
      {0x30, 2, 0x0200, 0x0007},  // network controller on bus 2: detached
      {0x40, 1, 0x0380, 0x0007},  // other display controller: detached
      {0x50, 0, 0x0604, 0x0007},  // bridge, bus master on: cleared
      {0x60, 0, 0x0604, 0x0003},  // bridge, already off: not written
  };
  for (const auto& d : devices) {
    fw.add_pci(d.handle, 0x8086, 0x1234, d.bus, 0, {});
    // add_pci takes neither value, so both are set on the element just added.
    fw.pci_devices.back().class_word = d.class_word;
    fw.pci_devices.back().command = d.command;
  }
  EXPECT_EQ(boot::stop_early_pci_dma(), boot::efi_success);
  std::vector<u64> detached;
  for (auto& c : fw.calls)
    if (c.name == "DisconnectController") detached.push_back(c.args[0]);
  EXPECT_EQ(detached, (std::vector<u64>{0x30, 0x40}));
  // One write for six devices: the second bridge has the bit off already, and devices that are not
  // bridges keep their command.
  EXPECT_EQ(fw.count("Pci.Write"), 1);
  EXPECT_EQ(fw.pci_devices[4].command, 0x0003);
  EXPECT_EQ(fw.pci_devices[5].command, 0x0003);
  EXPECT_EQ(fw.console_ascii(), "");
  EXPECT_TRUE(fw.pool.empty());
}

// The scripted failure hits the first bridge. It is reported, and the loop still reaches the
// second, whose command goes from 0x0004 to 0.
TEST_F(RecordsTest, EarlyDmaStopWriteFailureGoesOn) {
  for (u64 h : {0x50, 0x60}) {
    fw.add_pci(h, 0x8086, 0x1234, 0, 0, {});
    fw.pci_devices.back().class_word = 0x0604;
    fw.pci_devices.back().command = 0x0004;
  }
  fw.scripted["Pci.Write"] = {boot::efi_unsupported};
  boot::stop_early_pci_dma();
  EXPECT_EQ(fw.console_ascii(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
  EXPECT_EQ(fw.pci_devices[1].command, 0x0000);
}

// Having no PCI handles counts as success, not as an error to report.
TEST_F(RecordsTest, EarlyDmaStopWithoutPciIsSilent) {
  EXPECT_EQ(boot::stop_early_pci_dma(), boot::efi_success);
  EXPECT_EQ(fw.count("AllocatePool"), 0);
  EXPECT_EQ(fw.console_ascii(), "");
}

}  // namespace
