// Measurements into the TPM through the firmware's TCG2 protocol, and a copy
// of its event log for the kernel proper.
#include "image/efi/firmware.h"
#include "image/efi/memory.h"
#include "image/efi/messages.h"
#include "image/efi/print.h"
#include "image/efi/tpm.h"
#include "image/lib/records/uefi_records.h"
#include "image/lib/string.h"

namespace boot {

namespace {
// Measures data into a TPM register and hands the firmware's event log to the kernel. Both jobs
// look up the TCG2 protocol afresh and do nothing more when it is absent. The log copy is
// published as a configuration table, so its size must first be worked out from the last entry.
// For the TCG 2 format that means parsing the event, guided by the log's first event, which lists
// the digest sizes.
struct measured_event {
  u32 pcr;
  u32 event_id;
  u32 description_len;
  char description[52];
};
static_assert(sizeof(measured_event) == 64);

// The lengths include the terminating 0: "Quorm initrd" has 12 characters and is entered as 13.
const measured_event measured_event_table[2] = {
    {9, 0x8f3b22ec, 13, "Quorm initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

constexpr u32 event_header_size = 14;
constexpr u32 ev_event_tag = 6;
constexpr u32 ev_no_action = 3;
constexpr u32 log_format_tcg_1_2 = 1;
constexpr u32 log_format_tcg_2 = 2;
constexpr u32 pcr_event_digest = 8;
constexpr u32 pcr_event_size_field = 28;
constexpr u32 pcr_event_data = 32;
constexpr char spec_id_signature[16] = "Spec ID Event03";

// The log's fields need not be aligned, so these helpers copy bytes instead of dereferencing a
// wider pointer.
u32 read32(const u8* p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}
u16 read16(const u8* p) {
  u16 v;
  memcpy(&v, p, 2);
  return v;
}
void put32(u8* p, u32 v) { memcpy(p, &v, 4); }

u64 locate_tcg2() {
  u64 tcg2 = 0;
  if (efi_failed(efi_boot_call(boot_services::locate_protocol, 0, addr(&tcg2_protocol_guid), 0, addr(&tcg2))))
    return 0;
  return tcg2;
}
}  // namespace

// Returns efi_unsupported without a message when there is no TPM protocol. The lowest bit of
// event_index picks the row, so the index cannot leave the table.
efi_status measure_into_pcr(u64 address, u64 size, u32 event_index) {
  u64 tcg2 = locate_tcg2();
  if (!tcg2) return efi_unsupported;
  const measured_event& row = measured_event_table[event_index & 1];
  u64 block = 0;
  efi_status status = allocate_pool(efi_loader_data, 26 + row.description_len, &block);
  if (!efi_failed(status)) {
    u8* e = reinterpret_cast<u8*>(static_cast<uptr>(block));
    // The record is packed: 4 bytes of total size, a 14-byte header, then a tagged event of 4
    // bytes id, 4 bytes length and the text. Row 0 therefore takes 26 + 13 = 39 bytes.
    put32(e + 0, 26 + row.description_len);
    put32(e + 4, event_header_size);
    u16 version = 1;
    memcpy(e + 8, &version, 2);
    put32(e + 10, row.pcr);
    put32(e + 14, ev_event_tag);
    put32(e + 18, row.event_id);
    put32(e + 22, row.description_len);
    memcpy(e + 26, row.description, row.description_len);
    status = efi_protocol_call(tcg2, tcg2::hash_log_extend_event, 0b0111, 0, address, size, block);
    free_pool(block);
  }
  if (efi_failed(status)) stub_print(msg_measure_failed, static_cast<int>(event_index), status);
  return status;
}

// Returns the event's full size, or 0 when it cannot be determined. The header must be a no-action
// event for PCR 0 with a zero digest and the Spec ID signature.
u64 crypto_agile_event_size(const u8* event, const u8* header) {
  if (read32(header) != 0 || read32(header + 4) != ev_no_action) return 0;
  for (u32 i = 0; i < 20; ++i)
    if (header[pcr_event_digest + i]) return 0;
  const u8* spec = header + pcr_event_data;
  if (memcmp(spec, spec_id_signature, sizeof spec_id_signature) != 0) return 0;
  u32 algorithms = read32(spec + 24);
  u32 count = read32(event + 8);
  // The event must carry as many digests as the header lists algorithms, so a damaged count does
  // not steer the walk below.
  if (algorithms == 0 || algorithms != count) return 0;
  const u8* p = event + 12;
  // Each digest is a 2-byte id and a value whose length the header gives. With SHA-1 and SHA-256
  // the event takes 12 + 22 + 34 + 4 bytes plus its data.
  for (u32 i = 0; i < count; ++i) {
    u16 id = read16(p);
    u32 j = 0;
    for (; j < algorithms; ++j)
      if (read16(spec + 28 + 4 * j) == id) break;
    if (j == algorithms) return 0;
    p += 2 + read16(spec + 28 + 4 * j + 2);
  }
  u32 event_size = read32(p);
  if (event_size == 0 && read32(event + 4) == 0) return 0;
  return static_cast<u64>(p + 4 + event_size - event);
}

void install_tpm_event_log() {
  u64 tcg2 = locate_tcg2();
  if (!tcg2) return;
  u64 location = 0, last_entry = 0;
  u8 truncated = 0;
  u8 version = log_format_tcg_2;
  efi_status status = efi_protocol_call(tcg2, tcg2::get_event_log, 0, log_format_tcg_2, addr(&location),
                                        addr(&last_entry), addr(&truncated));
  // The TCG 2 format is preferred. When it yields no log, the older format is requested, and
  // version records which one was obtained.
  if (efi_failed(status) || !location) {
    version = log_format_tcg_1_2;
    location = last_entry = 0;
    status = efi_protocol_call(tcg2, tcg2::get_event_log, 0, log_format_tcg_1_2, addr(&location), addr(&last_entry),
                               addr(&truncated));
    if (efi_failed(status) || !location) return;
  }
  const u8* first = reinterpret_cast<const u8*>(static_cast<uptr>(location));
  const u8* last = reinterpret_cast<const u8*>(static_cast<uptr>(last_entry));
  u64 size = 0;
  // last_entry points at the start of the last event, so that event's own size is added. In the
  // 1.2 format, a last event at offset 256 with 20 data bytes gives 256 + 32 + 20 = 308. Without a
  // last entry the log is empty, and a record of size 0 is still installed.
  if (last_entry) {
    if (version == log_format_tcg_1_2)
      size = (last_entry - location) + pcr_event_data + read32(last + pcr_event_size_field);
    else
      size = (last_entry - location) + crypto_agile_event_size(last, first);
  }
  u64 block = 0;
  if (efi_failed(allocate_pool(efi_loader_data, sizeof(tpm_event_log_record) + size, &block))) {
    stub_print(msg_event_log_alloc_failed);
    return;
  }
  u32 final_bytes = 0;
  // Adds up the bytes of events already in the final events table. They are only counted, not
  // copied, and are sized with the main log's header.
  if (version == log_format_tcg_2) {
    u64 final_table = find_config_table(tcg2_final_events_table_guid);
    if (final_table) {
      const u8* t = reinterpret_cast<const u8*>(static_cast<uptr>(final_table));
      s32 events = static_cast<s32>(read32(t + 8));
      const u8* e = t + 16;
      for (s32 i = 0; i < events; ++i) {
        u64 n = crypto_agile_event_size(e, first);
        // An event that cannot be sized does not move the walk: every
        // further round would judge the same event and add nothing.
        if (n == 0) break;
        final_bytes += static_cast<u32>(n);
        e += n;
      }
    }
  }
  auto* record = reinterpret_cast<tpm_event_log_record*>(static_cast<uptr>(block));
  memset(record, 0, sizeof(tpm_event_log_record) + size);
  record->size = static_cast<u32>(size);
  record->final_events_bytes = final_bytes;
  record->version = version;
  memcpy(reinterpret_cast<u8*>(record) + sizeof(tpm_event_log_record), first, size);
  // Once installed, the block belongs to the configuration table and must stay allocated; it is
  // freed only when installing fails.
  if (efi_failed(efi_boot_call(boot_services::install_configuration_table, 0, addr(&tpm_event_log_table_guid), block)))
    free_pool(block);
}

}  // namespace boot
