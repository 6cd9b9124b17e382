// Identity map, boot interrupt table and page-fault handler over simulated
// machine state: table entries hold host addresses, and a walker reads them
// back the way the processor would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/lib/console.h"
#include "image/lib/ground_state.h"
#include "image/lib/ports_host.h"
#include "image/lib/records/boot_records.h"
#include "image/paging/five_level.h"
#include "image/paging/ident_map.h"
#include "image/paging/idt.h"
#include "image/paging/machine.h"
#include "image/paging/machine_host.h"

namespace {

using namespace boot;

constexpr u64 GiB = 1ull << 30;
constexpr u64 MiB = 1ull << 20;

// Host addresses play the part of physical ones, so an entry built from this address can be
// followed directly as a pointer.
u64 pool_address() { return reinterpret_cast<uintptr_t>(host_boot_page_tables); }
// Drops the flag bits, low and high, of an entry or a CR3 value and leaves the address of the
// table it points to.
u64* table(u64 entry) { return reinterpret_cast<u64*>(entry & pte_address_mask); }

// The processor's view: the physical address va translates to, if any.
std::optional<u64> translate(u64 cr3, u64 va) {
  // Each level takes nine bits of the address, from bits 39, 30, 21 and 12 upwards. A missing
  // entry at any level ends the walk, and a large-page bit at level 3 or 2 ends it early with a
  // leaf.
  u64 e4 = table(cr3)[(va >> 39) & 511];
  if (!(e4 & pte_present)) return std::nullopt;
  u64 e3 = table(e4)[(va >> 30) & 511];
  if (!(e3 & pte_present)) return std::nullopt;
  if (e3 & pte_large_page) return (e3 & pte_address_mask & ~(GiB - 1)) + (va & (GiB - 1));
  u64 e2 = table(e3)[(va >> 21) & 511];
  if (!(e2 & pte_present)) return std::nullopt;
  // For a 2 MiB leaf the low 21 bits come from the address: 0x1234567 uses level-2 entry 9, whose
  // frame is 0x1200000, plus the offset 0x34567.
  if (e2 & pte_large_page) return (e2 & pte_address_mask & ~(size_2m - 1)) + (va & (size_2m - 1));
  u64 e1 = table(e2)[(va >> 12) & 511];
  if (!(e1 & pte_present)) return std::nullopt;
  return (e1 & pte_address_mask) + (va & 4095);
}

// False both for an address that is not mapped and for one mapped to somewhere else.
bool identity_mapped(u64 cr3, u64 va) {
  auto pa = translate(cr3, va);
  return pa && *pa == va;
}

// A loader's top-level table, somewhere outside the image's pool.  It maps
// nothing here: what matters is only that it is not the image's table.
alignas(4096) u64 loader_top_table[512];
u64 loader_tables() { return reinterpret_cast<uintptr_t>(loader_top_table); }

// The 32-bit entry head's six pages, built as it builds them.
void build_head_tables() {
  u64 t = pool_address();
  u64* top = reinterpret_cast<u64*>(t);
  // Only the six head pages are cleared; the rest of the pool keeps the 0xa5 fill from SetUp, so
  // code that takes further pages without clearing them would meet garbage entries.
  std::memset(top, 0, head_table_pages * 4096);
  top[0] = (t + 0x1000) | 0x7;
  // Page 0 is the top table, page 1 the level-3 table, and pages 2 to 5 are four level-2 tables,
  // one for each GiB.
  for (u64 i = 0; i < 4; ++i) reinterpret_cast<u64*>(t + 0x1000)[i] = (t + 0x2000 + i * 0x1000) | 0x7;
  u64* leaves = reinterpret_cast<u64*>(t + 0x2000);
  // The four level-2 pages are adjacent, so they can be filled as one array: 2048 leaves of 2 MiB
  // make 4 GiB. The flags 0x183 are present, writable, large page and global.
  for (u64 i = 0; i < 2048; ++i) leaves[i] = (i * 0x200000) | 0x183;
}

class Paging : public ::testing::Test {
 protected:
  // Resets the simulated machine and the globals of the mapping code, which outlive a test.
  // PoolExhaustionFailsAndHalts also calls it halfway to start over.
  void SetUp() override {
    host_machine = host_machine_state{};
    std::memset(host_boot_page_tables, 0xa5, sizeof host_boot_page_tables);  // the pool is cleared by its user
    identity_map_info = identity_map_info_record{};
    table_page_pool = table_page_pool_record{};
    identity_top_table = 0;
    // The page is aligned to 4 KiB as a real one would be; memory from aligned_alloc must go back
    // through free, hence the deleter below.
    page.reset(static_cast<boot_param_page*>(std::aligned_alloc(4096, sizeof(boot_param_page))));
    std::memset(page.get(), 0, sizeof(boot_param_page));
    ground_state_reset();
    set_current_boot_param_page(page.get());
    // The image's own range: memory that mapping never touches.
    host_machine.image_start = 0x1000000;
    host_machine.image_end = 0x1400000;
  }
  void TearDown() override { ground_state_reset(); }

  // A pool of its own and an empty top table, as with a loader's tables.
  u64* fresh_tables() {
    // Sets up the allocator and flags that build_identity_map would otherwise provide, then takes
    // the top table from the pool like any other page. So pages_used() is 1 right after this call.
    // A second call starts the pool again from its beginning and wipes the tables built before.
    identity_map_info.alloc = take_table_page;
    identity_map_info.context = &table_page_pool;
    identity_map_info.leaf_flags = identity_leaf_flags;
    identity_map_info.table_flags = identity_table_flags;
    table_page_pool = {pool_address(), 32 * 4096, 0};
    std::memset(host_boot_page_tables, 0, 32 * 4096);
    return static_cast<u64*>(take_table_page(&table_page_pool));
  }
  u64 pages_used() const { return table_page_pool.used / 4096; }

  struct free_deleter {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<boot_param_page, free_deleter> page;
};

TEST_F(Paging, AdoptsTheHeadTablesAndExtendsThemFromTheRestOfThePool) {
  build_head_tables();
  host_machine.cr3 = pool_address();
  build_identity_map(page.get());
  EXPECT_EQ(identity_top_table, pool_address());
  // The head's six pages are in use already, so the pool starts behind them and keeps 32 - 6 = 26
  // pages.
  EXPECT_EQ(table_page_pool.base, pool_address() + 6 * 4096);
  EXPECT_EQ(table_page_pool.size, 26u * 4096);
  EXPECT_EQ(host_machine.cr3, pool_address());
  // The head's 0-4 GiB map is still whole.
  for (u64 a : {0ull, 0x1234567ull, 3 * GiB + 5, 4 * GiB - 1}) EXPECT_TRUE(identity_mapped(host_machine.cr3, a)) << a;
  EXPECT_TRUE(identity_mapped(host_machine.cr3, reinterpret_cast<uintptr_t>(page.get())));
  EXPECT_TRUE(identity_mapped(host_machine.cr3, reinterpret_cast<uintptr_t>(page.get()) + 4095));
  EXPECT_EQ(ground_state.current_boot_param_page, page.get());

  u64 used = table_page_pool.used;
  ASSERT_EQ(kernel_ident_mapping_init(&identity_map_info, table(identity_top_table), 0, 4 * GiB), 0);
  EXPECT_EQ(table_page_pool.used, used) << "below 4 GiB everything is present already";
  ASSERT_EQ(kernel_ident_mapping_init(&identity_map_info, table(identity_top_table), 4 * GiB, 5 * GiB), 0);
  // The top-level entry and the level-3 table exist already; level-3 entry 4 is empty and needs
  // one level-2 page, whose 512 leaves of 2 MiB cover the GiB.
  EXPECT_EQ(table_page_pool.used, used + 4096) << "4-5 GiB takes one level-2 page";
  EXPECT_TRUE(identity_mapped(host_machine.cr3, 4 * GiB + 7 * MiB));
}

TEST_F(Paging, LoaderTablesAreReplacedByAFreshSetFromThePool) {
  // CR3 does not point into the image's pool, so the tables there cannot be adopted and the whole
  // pool is available for new ones.
  host_machine.cr3 = loader_tables();
  page->header.cmdline_addr_low = 0;
  build_identity_map(page.get());
  EXPECT_EQ(identity_top_table, pool_address());
  EXPECT_EQ(table_page_pool.base, pool_address());
  EXPECT_EQ(host_machine.cr3, pool_address());
  // Top table, then for the image below 512 GiB one level-3 and one level-2
  // page (the command line at 0 shares them), and for the page, far above,
  // another level-3 and level-2 page.
  EXPECT_EQ(pages_used(), 5u);
  EXPECT_TRUE(identity_mapped(host_machine.cr3, 0x1000000));
  EXPECT_TRUE(identity_mapped(host_machine.cr3, 0x13fffff));
  // The image's end is exclusive. It covers two 2 MiB leaves, 0x1000000 and 0x1200000, and the
  // next one must stay empty.
  EXPECT_FALSE(translate(host_machine.cr3, 0x1400000));
  EXPECT_TRUE(identity_mapped(host_machine.cr3, 0)) << "a command-line address of 0 maps [0, 2 MiB)";
  EXPECT_TRUE(identity_mapped(host_machine.cr3, 2 * MiB - 1));
  EXPECT_TRUE(identity_mapped(host_machine.cr3, reinterpret_cast<uintptr_t>(page.get())));
}

TEST_F(Paging, LeavesAreTheFlagsOfAnIdentityMap) {
  u64* top = fresh_tables();
  ASSERT_EQ(kernel_ident_mapping_init(&identity_map_info, top, 3 * MiB, 3 * MiB + 1), 0);
  u64 l3 = top[0];
  // Table entries carry 0x63: present, writable, accessed and dirty. Leaves carry 0x1E3, which
  // adds the large-page bit 0x80 and the global bit 0x100.
  EXPECT_EQ(l3 & ~pte_address_mask, 0x63u);
  u64 l2 = table(l3)[0];
  EXPECT_EQ(l2 & ~pte_address_mask, 0x63u);
  EXPECT_EQ(table(l2)[1], 2 * MiB | 0x1E3) << "[3 MiB, 3 MiB + 1) maps the page [2 MiB, 4 MiB)";
  EXPECT_EQ(table(l2)[0], 0u);
  EXPECT_EQ(table(l2)[2], 0u);
}

TEST_F(Paging, RangesAcrossBoundariesFillSeveralTables) {
  struct row {
    const char* name;
    u64 start, end;
    u64 pages;  // beyond the top table
  };
  // The page counts follow from the tables touched: one level-3 and one level-2 page inside a GiB,
  // a second level-2 page across 1 GiB, and two of both levels across 512 GiB, where a second
  // top-level entry comes into use.
  const row rows[] = {
      {"inside one GiB", 2 * MiB, 6 * MiB, 2},
      {"across 1 GiB", GiB - 2 * MiB, GiB + 2 * MiB, 3},
      {"across 512 GiB", (512 * GiB) - 2 * MiB, (512 * GiB) + 2 * MiB, 4},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    u64* top = fresh_tables();
    ASSERT_EQ(kernel_ident_mapping_init(&identity_map_info, top, r.start, r.end), 0);
    // The top table comes from the same pool and is subtracted.
    EXPECT_EQ(pages_used() - 1, r.pages);
    u64 cr3 = reinterpret_cast<uintptr_t>(top);
    // Steps of 1 MiB visit each 2 MiB leaf at its start and in its middle. The two checks after
    // the loop make sure that the map stops exactly at both ends.
    for (u64 a = r.start; a < r.end; a += MiB) EXPECT_TRUE(identity_mapped(cr3, a)) << std::hex << a;
    EXPECT_FALSE(translate(cr3, r.end));
    EXPECT_FALSE(translate(cr3, r.start - 1));
  }
}

TEST_F(Paging, PresentEntriesAreNeverReplaced) {
  u64* top = fresh_tables();
  // The first call only serves to create the level-2 table, which the test then edits by hand
  // before mapping over it.
  ASSERT_EQ(kernel_ident_mapping_init(&identity_map_info, top, 0, 2 * MiB), 0);
  u64* l2 = table(table(top[0])[0]);
  // Entries that count as present: any of bits 0, 7 or 8.
  l2[1] = pte_global;
  l2[2] = pte_large_page;
  l2[3] = 0x12345000 | pte_present;
  ASSERT_EQ(kernel_ident_mapping_init(&identity_map_info, top, 0, 10 * MiB), 0);
  EXPECT_EQ(l2[1], pte_global);
  EXPECT_EQ(l2[2], pte_large_page);
  EXPECT_EQ(l2[3], 0x12345000 | pte_present);
  // The slot after the kept ones is filled, so a present entry is skipped and does not end the
  // run.
  EXPECT_EQ(l2[4], 8 * MiB | 0x1E3);
}

TEST_F(Paging, A1GiBLeafIsLeftAsItIs) {
  u64* top = fresh_tables();
  ASSERT_EQ(kernel_ident_mapping_init(&identity_map_info, top, 0, 2 * MiB), 0);
  u64* l3 = table(top[0]);
  // The leaf's frame is memory of the test: were it taken for a table, the
  // mapping below would write entries into it.
  alignas(4096) static u64 frame[512];
  std::memset(frame, 0x5a, sizeof frame);
  // Level-3 entry 1 covers 1 to 2 GiB, the range mapped next. With the large-page bit set its
  // address is a data frame, not a table.
  l3[1] = reinterpret_cast<uptr>(frame) | pte_present | pte_writable | pte_large_page;
  u64 used = pages_used();
  ASSERT_EQ(kernel_ident_mapping_init(&identity_map_info, top, 1 * GiB, 1 * GiB + 4 * MiB), 0);
  EXPECT_EQ(pages_used(), used);
  for (u64 word : frame) ASSERT_EQ(word, 0x5a5a5a5a5a5a5a5aull);
}

TEST_F(Paging, PoolExhaustionFailsAndHalts) {
  build_head_tables();
  host_machine.cr3 = pool_address();
  build_identity_map(page.get());
  u64 used = pages_used();
  // What the pool still has. Mapping that many GiB upwards from 4 GiB uses it up exactly.
  u64 left = 26 - used;
  // Each GiB above 4 GiB takes one level-2 page.
  ASSERT_EQ(kernel_ident_mapping_init(&identity_map_info, table(identity_top_table), 4 * GiB, (4 + left) * GiB), 0);
  EXPECT_EQ(pages_used(), 26u);
  // 40 GiB lies beyond what was just mapped, at most 30 GiB, so a new level-2 page is needed and
  // none is left. The mapping function reports this by its return value; build_identity_map turns
  // the same failure into a halt, checked below.
  EXPECT_EQ(kernel_ident_mapping_init(&identity_map_info, table(identity_top_table), 40 * GiB, 41 * GiB),
            identity_map_out_of_memory);

  SetUp();
  build_head_tables();
  host_machine.cr3 = pool_address();
  // From 4 to 31 GiB the image alone needs 27 level-2 pages, one more than the 26 behind the
  // head's tables.
  host_machine.image_start = 4 * GiB;
  host_machine.image_end = 31 * GiB;  // 27 level-2 pages
  EXPECT_EQ(halt_message_of([&] { build_identity_map(page.get()); }), msg_ident_mapping_failed);
}

// A setup record that the loader's tables do not map faults when it is read.
// The simulated machine: the records live in pages without access; a read
// raises SIGSEGV, which plays the processor's page fault: it runs the real
// handler with CR2 set, then checks that the table now in CR3 maps the
// address (else the access would fault again for ever) before letting the
// access through.
struct fault_log {
  // What the signal handler observed. It keeps counts so that the test can judge them after normal
  // execution has resumed, outside the handler.
  int faults = 0;
  int faults_with_inactive_table = 0;
  int faults_left_unmapped = 0;
  std::string halted;
};
// Global because a signal handler has no argument through which a test could pass its own state;
// the test clears it before use.
fault_log faults;

void on_segv(int, siginfo_t* info, void*) {
  ++faults.faults;
  u64 address = reinterpret_cast<uintptr_t>(info->si_addr);
  // A read of a record while CR3 still holds the loader's table would make the fault handler
  // extend a table the processor is not using.
  if ((host_machine.cr3 & pte_address_mask) != identity_top_table) ++faults.faults_with_inactive_table;
  host_machine.cr2 = address;
  boot_interrupt_frame frame{};
  // The simulated halt is an exception, which must not leave a signal handler, so its message is
  // kept for the test instead.
  try {
    handle_boot_page_fault(&frame, 0);
  } catch (const processor_stopped& stop) {
    faults.halted = stop.message;
  }
  if (!identity_mapped(host_machine.cr3, address)) ++faults.faults_left_unmapped;
  // Returning from the handler repeats the faulting read. Opening the host page first lets it
  // succeed; otherwise the same signal would come again without end. The page stays open, so
  // further reads in it raise no signal.
  long size = sysconf(_SC_PAGESIZE);
  mprotect(reinterpret_cast<void*>(address & ~static_cast<u64>(size - 1)), size, PROT_READ | PROT_WRITE);
}

TEST_F(Paging, SetupRecordsAreReadOnlyUnderTheNewTables) {
  long size = sysconf(_SC_PAGESIZE);
  // The two records lie on the first and third page, so reaching the second one takes a separate
  // access to a protected page.
  u8* area = static_cast<u8*>(mmap(nullptr, 3 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  auto* first = reinterpret_cast<setup_record*>(area);
  auto* second = reinterpret_cast<setup_record*>(area + 2 * size);
  first->next_record = reinterpret_cast<uintptr_t>(second);
  first->record_type = record_firmware_tables;
  first->body_length = 24;
  second->next_record = 0;
  second->record_type = record_indirect;
  // With the 16-byte header in front, this length makes the record end exactly at the end of its
  // page.
  second->body_length = static_cast<u32>(size - 16);
  page->header.setup_record_head = reinterpret_cast<uintptr_t>(first);
  // Access is removed only after the records are written and linked; from here on a read or write
  // in the area raises SIGSEGV.
  ASSERT_EQ(mprotect(area, 3 * size, PROT_NONE), 0);

  struct sigaction action {}, previous{};
  action.sa_sigaction = on_segv;
  // With SA_SIGINFO the handler receives the faulting address, which it passes on as CR2.
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGSEGV, &action, &previous), 0);
  faults = fault_log{};
  host_machine.cr3 = loader_tables();
  build_identity_map(page.get());
  // The former handler returns before the checks, so that a genuine crash in them is not taken for
  // a simulated page fault.
  sigaction(SIGSEGV, &previous, nullptr);

  // At least one fault proves that the records were read at all; without it the zero counts below
  // would mean nothing.
  EXPECT_GE(faults.faults, 1);
  EXPECT_EQ(faults.faults_with_inactive_table, 0) << "a record was read before the new tables were loaded";
  EXPECT_EQ(faults.faults_left_unmapped, 0);
  EXPECT_EQ(faults.halted, "");
  EXPECT_TRUE(identity_mapped(host_machine.cr3, reinterpret_cast<uintptr_t>(first)));
  // Checks the second record's last byte, so its body must be mapped as well as its header.
  EXPECT_TRUE(identity_mapped(host_machine.cr3, reinterpret_cast<uintptr_t>(second) + size - 1));
  munmap(area, 3 * size);
}

TEST_F(Paging, SplittingA2MiBLeafForOne4KiBPage) {
  // The utility walks from top-level entry 0, so it needs memory below
  // 512 GiB: borrow 2 MiB at a fixed low address.
  constexpr u64 at = 0x40000000;  // 1 GiB
  void* area = mmap(reinterpret_cast<void*>(at), 2 * MiB, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // The flag MAP_FIXED_NOREPLACE refuses a range that is already in use, so the test is skipped
  // where the host has something else at this address.
  if (area != reinterpret_cast<void*>(at)) GTEST_SKIP() << "no memory at 1 GiB";
  identity_top_table = reinterpret_cast<uintptr_t>(fresh_tables());
  host_machine.cr3 = identity_top_table;
  ASSERT_EQ(kernel_ident_mapping_init(&identity_map_info, table(identity_top_table), at, at + 2 * MiB), 0);
  u64 used = table_page_pool.used;
  // The address need not be aligned: offset 12 in page 5 selects that whole 4 KiB page. The 2 MiB
  // leaf must first be split into 512 small entries, of which only this one loses its present bit.
  ASSERT_EQ(page_mark_not_present(at + 5 * 4096 + 12), 0);
  EXPECT_EQ(table_page_pool.used, used + 4096) << "one page of 4 KiB entries";
  EXPECT_FALSE(translate(host_machine.cr3, at + 5 * 4096));
  EXPECT_TRUE(identity_mapped(host_machine.cr3, at + 4 * 4096));
  EXPECT_TRUE(identity_mapped(host_machine.cr3, at + 6 * 4096 + 99));
  // At 1 GiB the walk uses top-level entry 0, level-3 entry 1 and level-2 entry 0.
  u64 e2 = table(table(table(identity_top_table)[0])[1])[0];
  EXPECT_EQ(e2 & ~pte_address_mask, 0x63u) << "the leaf became a table";
  // The large-page bit must go when the flags move to 4 KiB entries, because bit 7 selects a
  // memory type there. That leaves 0x1E3 - 0x80 = 0x163.
  EXPECT_EQ(table(e2)[0], at | (0x1E3 & ~pte_large_page));
  EXPECT_GE(host_machine.cr3_writes, 2);
  // A second change in the same 2 MiB takes no further page.
  ASSERT_EQ(page_clear_bits_none_1(at + 7 * 4096), 0);
  // Page 7 belongs to the 2 MiB that are split already, so only its entry changes.
  EXPECT_EQ(table_page_pool.used, used + 4096);
  munmap(area, 2 * MiB);
}

TEST_F(Paging, FaultDecision) {
  struct row {
    u64 address;
    u64 error_code;
    page_fault_action action;
  };
  // Only faults on a page that is not present, by a read, write or instruction fetch in kernel
  // mode, lead to a mapping. Bits 0, 2 and 3 of the error code each force a report. The address
  // matters too: rounding up the end of the last 2 MiB would pass 2^64 and wrap to 0, while
  // 0xffffffffffc00000 still has an end that fits.
  const row rows[] = {
      {5 * GiB, 0x00, page_fault_action::map},     // read, not present
      {5 * GiB, 0x02, page_fault_action::map},     // write, not present
      {5 * GiB, 0x10, page_fault_action::map},     // instruction fetch, not present
      {5 * GiB, 0x03, page_fault_action::report},  // write to a present page
      {5 * GiB, 0x01, page_fault_action::report},
      {5 * GiB, 0x04, page_fault_action::report},  // user mode
      {5 * GiB, 0x08, page_fault_action::report},  // reserved bit, bit 0 clear
      {~0ull - 5, 0x00, page_fault_action::report},            // the last 2 MiB cannot be mapped
      {0xffffffffffe00000ull, 0x00, page_fault_action::report},
      {0xffffffffffc00000ull, 0x00, page_fault_action::map},
  };
  for (const row& r : rows)
    EXPECT_EQ(decide_page_fault(r.address, r.error_code), r.action) << std::hex << r.address << " " << r.error_code;
}

TEST_F(Paging, NotPresentFaultMapsTheSurrounding2MiB) {
  identity_top_table = reinterpret_cast<uintptr_t>(fresh_tables());
  host_machine.cr3 = identity_top_table;
  // An address inside the 2 MiB page, so the handler has to round down to 5 GiB and map up to the
  // next 2 MiB boundary.
  host_machine.cr2 = 5 * GiB + 12345;
  boot_interrupt_frame frame{};
  handle_boot_page_fault(&frame, 0x02);
  EXPECT_TRUE(identity_mapped(host_machine.cr3, 5 * GiB));
  EXPECT_TRUE(identity_mapped(host_machine.cr3, 5 * GiB + 2 * MiB - 1));
  EXPECT_FALSE(translate(host_machine.cr3, 5 * GiB + 2 * MiB));
  // The processor does not cache entries that are not present, so adding one needs no flush.
  EXPECT_EQ(host_machine.cr3_writes, 0) << "the handler does not reload CR3";
}

TEST_F(Paging, FaultWithAnExhaustedPoolHalts) {
  identity_top_table = reinterpret_cast<uintptr_t>(fresh_tables());
  // Set after fresh_tables, which resets the pool and needs a page for the top table itself.
  table_page_pool.used = table_page_pool.size;
  host_machine.cr2 = 5 * GiB;
  boot_interrupt_frame frame{};
  EXPECT_EQ(halt_message_of([&] { handle_boot_page_fault(&frame, 0); }), msg_ident_mapping_failed);
}

TEST_F(Paging, UnexpectedFaultIsReportedOnTheScreen) {
  // A blank 80 by 25 text screen: each cell holds the character in its low byte and the colour
  // attribute 0x07 in its high byte.
  std::vector<u16> screen(80 * 25, 0x0720);
  ground_state.text_console_memory = reinterpret_cast<uintptr_t>(screen.data());
  ground_state.vga_cols = 80;
  ground_state.vga_lines = 25;
  port_access_table_set_up();
  identity_top_table = reinterpret_cast<uintptr_t>(fresh_tables());
  // The report gives RIP relative to the image's start, so the frame below, 0x2345 past it, must
  // be printed as 0x2345.
  host_machine.image_start = 0x7000000;
  host_machine.cr2 = 0x140001234;
  boot_interrupt_frame frame{};
  frame.rip = 0x7000000 + 0x2345;
  EXPECT_EQ(halt_message_of([&] { handle_boot_page_fault(&frame, 0x03); }), msg_fault_stopping);
  std::string text;
  for (int row = 0; row < 25; ++row) {
    std::string line;
    for (int col = 0; col < 80; ++col) line += static_cast<char>(screen[row * 80 + col] & 0xff);
    // Trailing blanks are trimmed so that lines can be compared as text. For an empty row the
    // search returns npos, and adding 1 wraps to 0, which erases the whole line.
    line.erase(line.find_last_not_of(' ') + 1);
    text += line + "\n";
  }
  // The address is printed rounded down to 2 MiB, so 0x140001234 appears as 0x140000000. The text
  // is searched for anywhere on the screen, whatever row it starts on.
  EXPECT_NE(text.find("Unexpected page-fault:\nError Code: 0000000000000003\nCR2: 0x0000000140000000\n"
                      "RIP relative to _head: 0x0000000000002345\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Stopping."), std::string::npos) << text;
  EXPECT_FALSE(translate(identity_top_table, 0x140000000)) << "a reported fault maps nothing";
}

TEST_F(Paging, InterruptTableStates) {
  load_empty_decompressor_idt();
  u64 gates = reinterpret_cast<uintptr_t>(&decompressor_idt.gates[0]);
  EXPECT_EQ(host_machine.idt_base, gates);
  // The limit is the table's size less one: 32 gates of 16 bytes give 512 - 1 = 0x1ff.
  EXPECT_EQ(host_machine.idt_limit, 0x1ff);
  // Attributes of 0 leave the present bit clear, so the table is loaded but none of its gates can
  // be used yet.
  for (const idt_gate& g : decompressor_idt.gates) EXPECT_EQ(g.type_attributes, 0);

  install_decompressor_idt();
  EXPECT_EQ(host_machine.idt_base, gates);
  auto handler = [](const idt_gate& g) {
    // A 64-bit gate splits the handler's address into 16, 16 and 32 bits; this puts the parts
    // together again.
    return u64(g.handler_low) | u64(g.handler_middle) << 16 | u64(g.handler_high) << 32;
  };
  const idt_gate& pf = decompressor_idt.gates[14];
  const idt_gate& nmi = decompressor_idt.gates[2];
  EXPECT_EQ(handler(pf), reinterpret_cast<uintptr_t>(&page_fault_entry_stub));
  EXPECT_EQ(handler(nmi), reinterpret_cast<uintptr_t>(&nmi_entry_stub));
  for (const idt_gate* g : {&pf, &nmi}) {
    EXPECT_EQ(g->selector, 0x10);
    // The value 0x8F means present, privilege level 0 and a 64-bit trap gate, which leaves the
    // interrupt flag as it was.
    EXPECT_EQ(g->type_attributes, 0x8F);
    EXPECT_EQ(g->ist, 0);
    EXPECT_EQ(g->reserved, 0u);
  }
  for (u32 v = 0; v < 32; ++v)
    if (v != 2 && v != 14) { EXPECT_EQ(decompressor_idt.gates[v].type_attributes, 0) << v; }

  drop_decompressor_idt();
  EXPECT_EQ(host_machine.idt_base, 0u);
  EXPECT_EQ(host_machine.idt_limit, 0);
  EXPECT_EQ(decompressor_idt.descriptor.limit, 0);
  // Dropping the table also zeroed the limit in the static descriptor, which outlives this test;
  // later tests that load the table need the value back.
  decompressor_idt.descriptor.limit = decompressor_idt_limit;
}

TEST_F(Paging, FiveLevelExitReturnsAtOnceWithoutLa57) {
  // Clears the pointer set by SetUp, so the check below proves that the call stores the page even
  // when it returns early.
  set_current_boot_param_page(nullptr);
  host_machine.cr4 = 0x20;  // PAE only
  leave_five_level_paging(page.get(), 0x1234000);
  EXPECT_EQ(ground_state.current_boot_param_page, page.get());
  EXPECT_EQ(host_machine.cr3_writes, 0);
}

}  // namespace
