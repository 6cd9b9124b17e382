// The test kernel's own page tables, built while it still runs at its
// physical address under the image's identity map.  This file is compiled
// position-independent: it must not use an absolute address, because none
// of them is valid before the kernel runs at its virtual address.
#include "tests/boot/kernel/testkernel.h"

namespace boot::testkernel {
namespace {

constexpr u64 entry_present = 1ull << 0;
constexpr u64 entry_writable = 1ull << 1;
constexpr u64 entry_large_page = 1ull << 7;  // 2 MiB page at the directory level
constexpr u64 table_link = entry_present | entry_writable;
constexpr u64 large_page = entry_present | entry_writable | entry_large_page;
constexpr u64 address_mask = 0x000ffffffffff000ull;
constexpr u64 two_mib = 0x200000;

struct table_pool {
  u64 (*pages)[512];
  unsigned used;
};

u64* take_table(table_pool& pool) {
  if (pool.used >= table_pool_pages) return nullptr;
  // The zero-initialised data was cleared on entry, so the page is empty.
  return pool.pages[pool.used++];
}

u64* next_level(table_pool& pool, u64* table, unsigned index) {
  if (!(table[index] & entry_present)) {
    u64* fresh = take_table(pool);
    if (!fresh) return nullptr;
    table[index] = reinterpret_cast<u64>(fresh) | table_link;
  }
  return reinterpret_cast<u64*>(table[index] & address_mask);
}

// Maps one 2 MiB page; page tables are reached through their physical
// addresses, which the identity map in force makes valid.
bool map_large_page(table_pool& pool, u64* top, u64 virt, u64 phys) {
  u64* pdpt = next_level(pool, top, (virt >> 39) & 511);
  if (!pdpt) return false;
  u64* pd = next_level(pool, pdpt, (virt >> 30) & 511);
  if (!pd) return false;
  pd[(virt >> 21) & 511] = (phys & ~(two_mib - 1)) | large_page;
  return true;
}

}  // namespace

extern "C" u64 testkernel_build_tables(u64 physical, u64 virtual_base, u64 span, u64 five_level) {
  table_pool pool{reinterpret_cast<u64(*)[512]>(testkernel_table_pool), 0};
  u64* top = take_table(pool);
  bool ok = true;
  // Everything the boot hands over (page, command line, initial RAM disk,
  // records) is reached through the identity map of the first 4 GiB.
  for (u64 addr = 0; addr < identity_map_limit && ok; addr += two_mib)
    ok = map_large_page(pool, top, addr, addr);
  // The kernel's own physical range, also when it lies above 4 GiB: the code
  // that switches the tables runs there.
  for (u64 off = 0; off < span && ok; off += two_mib)
    ok = map_large_page(pool, top, physical + off, physical + off);
  // The linked virtual range, shifted by the image's virtual offset.
  for (u64 off = 0; off < span && ok; off += two_mib)
    ok = map_large_page(pool, top, virtual_base + off, physical + off);
  testkernel_early_tables_ok = ok ? 1 : 0;
  if (five_level) {
    // The image is meant to leave five-level paging; if it did not, one
    // fifth-level table pointing at ours for both halves keeps us alive so
    // the report can say so.
    u64* fifth = take_table(pool);
    if (fifth) {
      fifth[0] = reinterpret_cast<u64>(top) | table_link;
      fifth[511] = reinterpret_cast<u64>(top) | table_link;
      top = fifth;
    }
  }
  return reinterpret_cast<u64>(top);
}

}  // namespace boot::testkernel
