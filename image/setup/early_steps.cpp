// The setup program's state, its messages and BIOS-call helpers, and the
// early steps of the main sequence that the host tests drive too: the header
// copy with the old command-line protocol, and the heap.
#include "image/setup/setup.h"

namespace boot {

boot_param_page rm_boot_page;
u32 rm_heap_limit;
u32 rm_heap_top;
u32 rm_setup_end;
u32 early_serial_port;
rm_port_table rm_port_hooks;

const char msg_early_console[] = "early console in setup code\n";
const char msg_ancient_loader[] = "WARNING: Ancient bootloader, some functionality may be limited!\n";
const char msg_unsuitable_cpu[] = "Unable to boot - please use a kernel appropriate for your CPU.\n";
const char msg_a20_failed[] = "A20 gate not responding, unable to boot...\n";
const char msg_memory_short[] = "Not enough memory: the kernel needs RAM up to %u MiB.\n";

void rm_regs_reset(rm_register_block* r) {
  memset(r, 0, sizeof *r);
  r->eflags = eflags_carry;
  r->ds = r->es = rm_setup_segment();
  r->fs = rm_read_fs();
  r->gs = rm_read_gs();
}

void rm_bios(u8 interrupt, u32 eax, u32 ebx, u32 ecx, u32 edx, rm_register_block* out) {
  rm_register_block in;
  rm_regs_reset(&in);
  in.eax = eax;
  in.ebx = ebx;
  in.ecx = ecx;
  in.edx = edx;
  rm_bios_call(interrupt, &in, out);
}

void rm_copy_loader_header(const u8* image, u16 setup_segment) {
  memcpy(&rm_boot_page.header, image + loader_header_file_offset, sizeof(loader_header));
  loader_header& h = rm_boot_page.header;
  u16 magic, offset;
  memcpy(&magic, image + legacy_cmdline_magic_offset, 2);
  memcpy(&offset, image + legacy_cmdline_offset_offset, 2);
  if (h.cmdline_addr_low == 0 && magic == legacy_cmdline_magic) {
    // A command line below the relocation size travelled with the setup
    // segment; the old protocol put any other at segment 0x9000.
    const u32 segment = offset < h.setup_relocation_size ? setup_segment : legacy_cmdline_high_segment;
    h.cmdline_addr_low = segment * 16 + offset;
  }
}

void rm_heap_setup(u32 stack_pointer) {
  const loader_header& h = rm_boot_page.header;
  if (h.header_flags & heap_usable) {
    const u32 offered = u32(h.heap_limit_offset) + 0x200;
    const u32 below_stack = stack_pointer - 0x400;
    rm_heap_limit = offered < below_stack ? offered : below_stack;
  } else {
    rm_put_string(msg_ancient_loader);
  }
}

}  // namespace boot
