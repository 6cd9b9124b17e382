// Identity-mapped page tables: 2 MiB leaves built from a fixed pool of 32
// table pages inside the image, filled in advance for what the decompressor
// needs and on demand (from the page-fault handler) for everything else.
#pragma once

#include "image/lib/layout.h"
#include "image/lib/records/boot_records.h"

namespace boot {

// Page-table entry bits.
inline constexpr u64 pte_present = 1ull << 0;
inline constexpr u64 pte_writable = 1ull << 1;
inline constexpr u64 pte_user = 1ull << 2;
inline constexpr u64 pte_accessed = 1ull << 5;
inline constexpr u64 pte_dirty = 1ull << 6;
inline constexpr u64 pte_large_page = 1ull << 7;
inline constexpr u64 pte_global = 1ull << 8;

// Every 2 MiB (or 1 GiB) leaf: present | writable | accessed | dirty | large | global.
inline constexpr u64 identity_leaf_flags =
    pte_present | pte_writable | pte_accessed | pte_dirty | pte_large_page | pte_global;
static_assert(identity_leaf_flags == 0x1E3);
// Every entry that points at a lower table: present | writable | accessed | dirty.
inline constexpr u64 identity_table_flags = pte_present | pte_writable | pte_accessed | pte_dirty;
static_assert(identity_table_flags == 0x063);
// A level-2 entry counts as a present leaf when any of these is set.
inline constexpr u64 pte_leaf_present_bits = pte_present | pte_large_page | pte_global;

// Pages of the pool that the 32-bit entry head fills with its 0-4 GiB map.
inline constexpr u64 head_table_pages = 6;

inline constexpr u64 size_2m = 1ull << 21;
inline constexpr u64 size_1g = 1ull << 30;
inline constexpr u64 size_512g = 1ull << 39;

struct table_page_pool_record {
  u64 base;
  u64 size;  // bytes
  u64 used;  // bytes
};

struct identity_map_info_record {
  void* (*alloc)(void* context);  // one zeroed table page, or null
  void* context;
  u64 leaf_flags;
  u64 offset;  // virtual minus physical; 0 for an identity map
  bool use_1g_pages;
  u64 table_flags;  // 0 means identity_table_flags
};

extern identity_map_info_record identity_map_info;
extern table_page_pool_record table_page_pool;
// Physical address of the top-level table in use.
extern u64 identity_top_table;

void* take_table_page(void* pool);
// Points identity_map_info at table_page_pool with the boot map's flags and
// 2 MiB leaves, and empties the pool; its range is the caller's to set.
void use_boot_table_pool();
void fill_2m_level(identity_map_info_record* info, u64* table, u64 addr, u64 end);
int fill_1g_level(identity_map_info_record* info, u64* table, u64 addr, u64 end);
// Maps [pstart + offset, pend + offset) to [pstart, pend); 0 or -12 when the
// pool is exhausted.  Present entries are never replaced.
int kernel_ident_mapping_init(identity_map_info_record* info, u64* top, u64 pstart, u64 pend);

// Sets up the pool and the top table, maps the image, the page, the command
// line and every setup record, and loads CR3.  Called by the head tail.
extern "C" void build_identity_map(boot_param_page* page);

// Maps [start, end) rounded out to 2 MiB; halts on failure.
void map_identity_range(u64 start, u64 end);

// Splits the 2 MiB leaf around addr into 4 KiB pages and clears clear_mask
// in the 4 KiB entry of addr.  Only for addresses below 512 GiB.
int clear_page_entry_bits(u64 addr, u64 clear_mask);
int page_clear_bits_none_1(u64 addr);
int page_clear_bits_none_2(u64 addr);
int page_mark_not_present(u64 addr);

inline constexpr int identity_map_out_of_memory = -12;
inline constexpr char msg_ident_mapping_failed[] = "Error: kernel_ident_mapping_init() failed\n";

}  // namespace boot
