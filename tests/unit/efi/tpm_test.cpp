// Measurements through TCG2 and the copy of the TPM event log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/efi/firmware.h"
#include "image/efi/tpm.h"
#include "image/lib/records/uefi_records.h"
#include "tests/unit/efi/fake_firmware.h"

namespace {

using boot::u16;
using boot::u32;
using boot::u64;
using boot::u8;

// Runs the boot code's TPM measurement and event-log functions against fake firmware. Each test
// gets a fresh fixture, attached before its body runs, then sets up the TCG2 protocol, logs or
// scripted failures that it needs. The helpers build event logs byte by byte. A test hands their
// addresses to the fake, calls the function, and checks the recorded calls, the console text or
// the installed configuration table, which table() looks up by GUID and gives as null when there
// is none.
struct TpmTest : ::testing::Test {
  fake::firmware fw;
  void SetUp() override { fw.attach(); }
  const boot::tpm_event_log_record* table() {
    return reinterpret_cast<const boot::tpm_event_log_record*>(boot::find_config_table(boot::tpm_event_log_table_guid));
  }
};

// Appends the low byte first, the order in which the log stores its integers.
void put32(std::vector<u8>& v, u32 x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<u8>(x >> (8 * i)));
}
void put16(std::vector<u8>& v, u16 x) {
  v.push_back(static_cast<u8>(x));
  v.push_back(static_cast<u8>(x >> 8));
}

// The first event of a crypto-agile log: its header event listing SHA-1 (20)
// and SHA-256 (32) digests.
std::vector<u8> spec_id_event() {
  std::vector<u8> e;
  put32(e, 0);  // PCR 0
  put32(e, 3);  // EV_NO_ACTION
  e.insert(e.end(), 20, 0);
  std::vector<u8> data(16, 0);
  // Fifteen characters and the NUL fill the 16-byte signature exactly.
  std::memcpy(data.data(), "Spec ID Event03", 16);
  put32(data, 0);           // platform class
  data.insert(data.end(), 4, 0);
  put32(data, 2);           // two algorithms
  // Pairs of algorithm and digest size. Later events carry no digest sizes of their own, so a
  // reader needs this list to step over them.
  put16(data, 0x0004); put16(data, 20);
  put16(data, 0x000b); put16(data, 32);
  data.push_back(0);        // vendor info size
  // Written once data is complete, since it counts all of it: 37 bytes, which makes the whole
  // event 32 + 37 = 69.
  put32(e, static_cast<u32>(data.size()));
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

// An event with one digest for each algorithm that spec_id_event lists. It takes 72 bytes plus its
// data, so agile_event(10) is 82 bytes long.
std::vector<u8> agile_event(u32 data_size) {
  std::vector<u8> e;
  put32(e, 9);
  put32(e, 6);
  put32(e, 2);
  put16(e, 0x0004); e.insert(e.end(), 20, 0x11);
  put16(e, 0x000b); e.insert(e.end(), 32, 0x22);
  put32(e, data_size);
  e.insert(e.end(), data_size, 0x33);
  return e;
}

TEST_F(TpmTest, MeasurementEventRecords) {
  fw.has_tcg2 = true;
  std::vector<u8> data(100, 7);
  ASSERT_EQ(boot::measure_into_pcr(fake::a(data.data()), 100, boot::measured_initrd), boot::efi_success);
  ASSERT_EQ(boot::measure_into_pcr(fake::a(data.data()), 50, boot::measured_load_options), boot::efi_success);
  ASSERT_EQ(fw.measured_events.size(), 2u);
  const auto& initrd = fw.measured_events[0];
  // 26 bytes precede the text, and "Quorm initrd" with its NUL adds 13. The reads below rely on
  // this length.
  ASSERT_EQ(initrd.size(), 26u + 13);
  u32 v;
  std::memcpy(&v, &initrd[4], 4);
  EXPECT_EQ(v, 14u);
  // The fields are packed, so this one starts at offset 10, unaligned for 32 bits, and is copied
  // out rather than read through a pointer.
  std::memcpy(&v, &initrd[10], 4);
  EXPECT_EQ(v, 9u);
  std::memcpy(&v, &initrd[14], 4);
  EXPECT_EQ(v, 6u);
  std::memcpy(&v, &initrd[18], 4);
  EXPECT_EQ(v, 0x8f3b22ecu);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&initrd[26])), "Quorm initrd");
  EXPECT_EQ(initrd.back(), 0);  // the NUL is part of the event data
  EXPECT_EQ(fw.measured_events[1].size(), 26u + 26);
  EXPECT_EQ(fw.last("HashLogExtendEvent")->args[2], 50u);
  // No pool allocation may outlive the measurements.
  EXPECT_TRUE(fw.pool.empty());
}

TEST_F(TpmTest, NoProtocolIsSilent) {
  EXPECT_EQ(boot::measure_into_pcr(0x1000, 1, 0), boot::efi_unsupported);
  boot::install_tpm_event_log();
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(fw.console_ascii(), "");
}

TEST_F(TpmTest, FailedMeasurementWarns) {
  fw.has_tcg2 = true;
  fw.scripted["HashLogExtendEvent"] = {boot::efi_error_bit | 7};
  // The firmware's status comes back unchanged, besides being printed.
  EXPECT_EQ(boot::measure_into_pcr(0x1000, 1, 1), boot::efi_error_bit | 7);
  EXPECT_EQ(fw.console_ascii(), "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n");
}

TEST_F(TpmTest, CryptoAgileLogWithFinalEvents) {
  fw.has_tcg2 = true;
  std::vector<u8> log = spec_id_event();
  size_t second = log.size();
  auto e1 = agile_event(10);
  log.insert(log.end(), e1.begin(), e1.end());
  size_t third = log.size();
  auto e2 = agile_event(5);
  log.insert(log.end(), e2.begin(), e2.end());
  fw.log_location[2] = fake::a(log.data());
  // The last entry is given by its start, not its end, so the installer has to size that event to
  // find the log's length: 69 + 82 + 77 = 228 bytes. Both addresses are taken after the final
  // insert, because growing the vector could move its bytes.
  fw.log_last_entry[2] = fake::a(log.data() + third);
  (void)second;
  std::vector<u8> final_table(16, 0);
  // The low byte of NumberOfEvents, which follows the 8-byte version. The events themselves start
  // at offset 16.
  final_table[8] = 2;  // two events
  auto f1 = agile_event(3), f2 = agile_event(4);
  final_table.insert(final_table.end(), f1.begin(), f1.end());
  final_table.insert(final_table.end(), f2.begin(), f2.end());
  fw.config_tables.push_back({boot::tcg2_final_events_table_guid, fake::a(final_table.data())});
  fw.sync_config_tables();
  boot::install_tpm_event_log();
  const auto* t = table();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->version, 2);
  EXPECT_EQ(t->size, log.size());
  // 75 + 76 = 151 bytes, without the table's 16-byte header.
  EXPECT_EQ(t->final_events_bytes, f1.size() + f2.size());
  EXPECT_EQ(std::memcmp(reinterpret_cast<const u8*>(t) + 9, log.data(), log.size()), 0);
}

TEST_F(TpmTest, FinalEventsWalkEndsAtAnEventOfSizeZero) {
  // The second event cannot be sized (a digest count the log's header event
  // does not list): the sum is the first event's size, whatever NumberOfEvents
  // says, and the walk ends there rather than counting on towards 2^31.
  fw.has_tcg2 = true;
  std::vector<u8> log = spec_id_event();
  size_t last = log.size();
  auto e = agile_event(10);
  log.insert(log.end(), e.begin(), e.end());
  fw.log_location[2] = fake::a(log.data());
  fw.log_last_entry[2] = fake::a(log.data() + last);
  auto f1 = agile_event(3);
  auto unsized = agile_event(4);
  // The digest count's low byte, behind the 4-byte PCR index and the 4-byte event type.
  unsized[8] = 3;  // three digests
  // 2 matches the events present; the larger counts claim far more than the buffer holds.
  for (u32 events : {2u, 1000u, 0x7fffffffu}) {
    std::vector<u8> final_table(16, 0);
    std::memcpy(&final_table[8], &events, 4);
    final_table.insert(final_table.end(), f1.begin(), f1.end());
    final_table.insert(final_table.end(), unsized.begin(), unsized.end());
    // Drops the previous round's entry, whose final_table no longer exists.
    fw.config_tables.clear();
    fw.config_tables.push_back({boot::tcg2_final_events_table_guid, fake::a(final_table.data())});
    fw.sync_config_tables();
    // In a child with a two-second alarm, so that a walk that keeps going
    // fails the case instead of holding the run for minutes.
    EXPECT_EXIT(
        {
          alarm(2);
          boot::install_tpm_event_log();
          std::_Exit(table() && table()->final_events_bytes == f1.size() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << events << " events";
  }
}

TEST_F(TpmTest, BadSpecIdLeavesOutTheLastEvent) {
  fw.has_tcg2 = true;
  std::vector<u8> log = spec_id_event();
  log[4] = 4;  // not EV_NO_ACTION
  size_t last = log.size();
  auto e = agile_event(10);
  log.insert(log.end(), e.begin(), e.end());
  fw.log_location[2] = fake::a(log.data());
  fw.log_last_entry[2] = fake::a(log.data() + last);
  boot::install_tpm_event_log();
  ASSERT_NE(table(), nullptr);
  // Without a valid header event the last event cannot be sized, so the copy stops where it
  // starts: 69 of the 151 bytes.
  EXPECT_EQ(table()->size, last);
  EXPECT_EQ(table()->final_events_bytes, 0u);
}

TEST_F(TpmTest, Tcg12LogWhenNoCryptoAgileLog) {
  fw.has_tcg2 = true;
  // Two events in the older layout, each a 32-byte header with its data size at offset 28: 40
  // bytes, then 38.
  std::vector<u8> log(32 + 8 + 32 + 6, 0);
  u32 size8 = 8, size6 = 6;
  std::memcpy(&log[28], &size8, 4);
  std::memcpy(&log[40 + 28], &size6, 4);
  fw.log_location[1] = fake::a(log.data());
  fw.log_last_entry[1] = fake::a(log.data() + 40);
  boot::install_tpm_event_log();
  ASSERT_NE(table(), nullptr);
  EXPECT_EQ(table()->version, 1);
  EXPECT_EQ(table()->size, log.size());
  // One query that finds no crypto-agile log, then one for this format.
  EXPECT_EQ(fw.count("GetEventLog"), 2);
}

}  // namespace
