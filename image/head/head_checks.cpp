// The entry heads read the page through fixed offsets; keep them in step with
// the records.
#include "image/head/head_layout.h"
#include "image/lib/records/boot_records.h"

namespace boot {
static_assert(PAGE_HEAD_STACK_TOP == page_offset_head_scratch_word + 4);
static_assert(PAGE_LOAD_ALIGNMENT == page_offset_load_alignment);
static_assert(PAGE_WORK_AREA_SIZE == page_offset_work_area_size);
static_assert(PAGE_INITRD_ADDRESS == BOOT_RECORD_OFFSET(boot_param_page, header.initrd_address_low));
static_assert(PAGE_INITRD_SIZE == BOOT_RECORD_OFFSET(boot_param_page, header.initrd_size_low));
static_assert(PAGE_INITRD_ADDRESS_HIGH == BOOT_RECORD_OFFSET(boot_param_page, initrd_address_high));
static_assert(PAGE_INITRD_SIZE_HIGH == BOOT_RECORD_OFFSET(boot_param_page, initrd_size_high));
static_assert(PAGE_STALE_HEADER_MARKER == BOOT_RECORD_OFFSET(boot_param_page, stale_header_marker));
}  // namespace boot
