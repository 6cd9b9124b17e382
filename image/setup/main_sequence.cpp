// The main sequence and its last step, the switch to protected mode; image
// only (it never returns).
#include "image/lib/layout.h"
#include "image/setup/setup.h"

namespace boot {

namespace {

// Flat code and data, and the task-state segment the processor wants loaded.
const u64 setup_gdt_table[5] = {
    0,
    0,
    gdt_entry(0xc09b, 0, 0xfffff),  // 0x10: code, 4 GiB, 32-bit
    gdt_entry(0xc093, 0, 0xfffff),  // 0x18: data, 4 GiB, 32-bit
    gdt_entry(0x0089, 0x1000, 0x67),  // 0x20: TSS at 0x1000
};

}  // namespace

void rm_leave_real_mode() {
  const loader_header& h = rm_boot_page.header;
  if (h.real_mode_hook != 0) {
    rm_call_real_mode_hook(h.real_mode_hook);
  } else {
    rm_interrupts_off();
    rm_port_hooks.out8(0x80, 0x70);  // NMI off through the CMOS index port
    rm_port_pause();
  }
  if (a20_gate_open() != 0) {
    rm_put_string(msg_a20_failed);
    rm_halt_forever();
  }
  rm_port_hooks.out8(0, 0xF0);  // coprocessor reset
  rm_port_pause();
  rm_port_hooks.out8(0, 0xF1);
  rm_port_pause();
  rm_port_hooks.out8(0xFF, 0xA1);  // every slave line
  rm_port_pause();
  rm_port_hooks.out8(0xFB, 0x21);  // every master line but the cascade
  rm_port_pause();
  const u16 segment = rm_setup_segment();
  rm_load_descriptor_tables(rm_linear(setup_gdt_table, segment));
  rm_pe_far_jump(rm_linear(&rm_boot_page, segment), h.pm_entry_address);
}

extern "C" u8 setup_image_start[];
extern "C" u8 setup_bss_end[];

namespace {
u32 rm_stack_pointer() {
  u32 sp;
  asm volatile("movl %%esp, %0" : "=r"(sp));
  return sp;
}
}  // namespace

void rm_setup_main() {
  rm_port_hooks.in8 = rm_port_in8;
  rm_port_hooks.out8 = rm_port_out8;
  rm_port_hooks.out16 = rm_port_out16;
  rm_copy_loader_header(setup_image_start, rm_setup_segment());
  early_serial_select();
  if (rm_boot_page.header.cmdline_addr_low >= real_mode_limit || rm_cmdline_flag("debug") != 0)
    rm_put_string(msg_early_console);
  rm_setup_end = static_cast<u32>(reinterpret_cast<uptr>(setup_bss_end));
  rm_heap_limit = rm_heap_top = rm_setup_end;
  rm_heap_setup(rm_stack_pointer());
  if (rm_cpu_verdict() != 0) {
    rm_put_string(msg_unsuitable_cpu);
    rm_halt_forever();
  }
  firmware_notice();
  memory_size_probe();
  work_area_check();
  keyboard_setup();
  speedstep_query();
  disk_extension_probe();
  video_mode_select();
  rm_leave_real_mode();
}

}  // namespace boot
