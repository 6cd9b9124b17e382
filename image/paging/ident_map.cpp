#include "image/paging/ident_map.h"

#include "image/lib/console.h"
#include "image/lib/ground_state.h"
#include "image/lib/string.h"
#include "image/paging/machine.h"

namespace boot {

identity_map_info_record identity_map_info;
table_page_pool_record table_page_pool;
u64 identity_top_table;

namespace {

u64* table_at(u64 entry) { return reinterpret_cast<u64*>(static_cast<uptr>(entry & pte_address_mask)); }

u64 round_down(u64 value, u64 unit) { return value & ~(unit - 1); }

// Rounded up, saturating at the top of the address space so that a range
// ending in the highest 2 MiB does not wrap to an empty one.
u64 round_up(u64 value, u64 unit) {
  u64 rounded = (value + (unit - 1)) & ~(unit - 1);
  return rounded < value ? round_down(~0ull, unit) : rounded;
}

void map_or_halt(u64 start, u64 end) {
  start = round_down(start, size_2m);
  end = round_up(end, size_2m);
  if (start >= end) return;
  if (kernel_ident_mapping_init(&identity_map_info, table_at(identity_top_table), start, end) != 0)
    halt_with_message(msg_ident_mapping_failed);
}

}  // namespace

void* take_table_page(void* context) {
  table_page_pool_record* pool = static_cast<table_page_pool_record*>(context);
  if (pool->used >= pool->size) return nullptr;
  u64 page = pool->base + pool->used;
  pool->used += page_bytes;
  return reinterpret_cast<void*>(static_cast<uptr>(page));
}

void fill_2m_level(identity_map_info_record* info, u64* table, u64 addr, u64 end) {
  for (addr = round_down(addr, size_2m); addr < end; addr += size_2m) {
    u64& entry = table[(addr >> 21) & 511];
    if (entry & pte_leaf_present_bits) continue;
    entry = (addr - info->offset) | info->leaf_flags;
  }
}

int fill_1g_level(identity_map_info_record* info, u64* table, u64 addr, u64 end) {
  while (addr < end) {
    u64 next = round_down(addr, size_1g) + size_1g;
    if (next > end || next < addr) next = end;
    u64& entry = table[(addr >> 30) & 511];
    if (info->use_1g_pages) {
      if (!(entry & pte_present)) entry = (round_down(addr, size_1g) - info->offset) | info->leaf_flags;
    } else if ((entry & pte_present) && (entry & pte_large_page)) {
      // A 1 GiB leaf of someone else's tables already maps the whole range;
      // descending into it would write page entries into that memory.
    } else if (entry & pte_present) {
      fill_2m_level(info, table_at(entry), addr, next);
    } else {
      void* page = info->alloc(info->context);
      if (page == nullptr) return identity_map_out_of_memory;
      // The new table is complete before it is linked in.
      fill_2m_level(info, static_cast<u64*>(page), addr, next);
      entry = reinterpret_cast<uptr>(page) | info->table_flags;
    }
    addr = next;
  }
  return 0;
}

int kernel_ident_mapping_init(identity_map_info_record* info, u64* top, u64 pstart, u64 pend) {
  u64 addr = pstart + info->offset;
  u64 end = pend + info->offset;
  if (info->table_flags == 0) info->table_flags = identity_table_flags;
  while (addr < end) {
    u64 next = round_down(addr, size_512g) + size_512g;
    if (next > end || next < addr) next = end;
    u64& entry = top[(addr >> 39) & 511];
    if (entry & pte_present) {
      int result = fill_1g_level(info, table_at(entry), addr, next);
      if (result != 0) return result;
    } else {
      void* page = info->alloc(info->context);
      if (page == nullptr) return identity_map_out_of_memory;
      int result = fill_1g_level(info, static_cast<u64*>(page), addr, next);
      if (result != 0) return result;
      entry = reinterpret_cast<uptr>(page) | info->table_flags;
    }
    addr = next;
  }
  return 0;
}

void use_boot_table_pool() {
  identity_map_info.alloc = take_table_page;
  identity_map_info.context = &table_page_pool;
  identity_map_info.leaf_flags = identity_leaf_flags;
  identity_map_info.offset = 0;
  identity_map_info.use_1g_pages = false;
  identity_map_info.table_flags = identity_table_flags;
  table_page_pool.used = 0;
}

extern "C" void build_identity_map(boot_param_page* page) {
  use_boot_table_pool();

  u64 pool_start = boot_page_tables_address();
  u64 top = read_cr3() & pte_address_mask;
  if (top == pool_start) {
    // The 32-bit entry head's 0-4 GiB tables are in force: keep them and
    // extend them from the rest of the pool.
    table_page_pool.base = pool_start + head_table_pages * page_bytes;
    table_page_pool.size = (table_pool_pages - head_table_pages) * page_bytes;
    memset(reinterpret_cast<void*>(static_cast<uptr>(table_page_pool.base)), 0, table_page_pool.size);
  } else {
    // A loader's (or the five-level exit's) tables: start an empty set.
    table_page_pool.base = pool_start;
    table_page_pool.size = table_pool_pages * page_bytes;
    memset(reinterpret_cast<void*>(static_cast<uptr>(table_page_pool.base)), 0, table_page_pool.size);
    top = reinterpret_cast<uptr>(take_table_page(&table_page_pool));
  }
  identity_top_table = top;

  map_or_halt(image_head_address(), image_memory_end());
  set_current_boot_param_page(page);
  u64 page_address = reinterpret_cast<uptr>(page);
  map_or_halt(page_address, page_address + sizeof(boot_param_page));
  u64 cmdline = page_cmdline_address(*page);
  map_or_halt(cmdline, cmdline + 2048);

  // The new tables go into force before the setup records are read: a record
  // that the loader's tables do not map faults, and the fault handler maps it
  // into identity_top_table, which must then be the table in use, or the
  // access would fault again for ever.  Everything touched until here (the
  // image, its stack and the page) is mapped in both.
  write_cr3(top);

  for (u64 record = page->header.setup_record_head; record != 0;) {
    const setup_record* r = reinterpret_cast<const setup_record*>(static_cast<uptr>(record));
    map_or_halt(record, record + sizeof(setup_record) + r->body_length);
    record = r->next_record;
  }
  // Reloading flushes every translation, also when the head's top table was
  // kept.
  write_cr3(top);
}

void map_identity_range(u64 start, u64 end) { map_or_halt(start, end); }

int clear_page_entry_bits(u64 addr, u64 clear_mask) {
  // Touch the address first: when it is not mapped yet the fault handler maps
  // it, so the walk below finds present entries.
  // The word read is the aligned one that holds addr: the same page.
  (void)*reinterpret_cast<volatile const u64*>(static_cast<uptr>(addr & ~u64{7}));
  u64* top = table_at(identity_top_table);
  u64* level3 = table_at(top[0]);
  u64* level2 = table_at(level3[(addr >> 30) & 511]);
  u64& entry2 = level2[(addr >> 21) & 511];
  if (entry2 & pte_large_page) {
    void* page = identity_map_info.alloc(identity_map_info.context);
    if (page == nullptr) return identity_map_out_of_memory;
    u64* small = static_cast<u64*>(page);
    u64 base = round_down(addr, size_2m);
    for (u64 i = 0; i < 512; ++i)
      small[i] = (base + i * page_bytes) | (identity_map_info.leaf_flags & ~pte_large_page);
    entry2 = reinterpret_cast<uptr>(page) | identity_map_info.table_flags;
    write_cr3(read_cr3());
  }
  u64* level1 = table_at(entry2);
  level1[(addr >> 12) & 511] &= ~clear_mask;
  write_cr3(read_cr3());
  return 0;
}

int page_clear_bits_none_1(u64 addr) { return clear_page_entry_bits(addr, 0); }
int page_clear_bits_none_2(u64 addr) { return clear_page_entry_bits(addr, 0); }
int page_mark_not_present(u64 addr) { return clear_page_entry_bits(addr, pte_present); }

}  // namespace boot
