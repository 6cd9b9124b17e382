#include "tests/unit/build/fixture.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include "image/build/elf_file.h"
#include "image/build/pm_link.h"

namespace boot::test {

namespace fs = std::filesystem;

namespace {

// CTest runs every test in a process of its own, several at once, and a
// suite's shared fixture is then built once per process: each process works
// in directories of its own and removes them when it ends (unless
// BUILDER_KEEP_FIXTURES is set, for looking at a failure).
struct fixture_registry {
  // A name used twice in one process is listed twice; removing a directory that is already gone is
  // not an error.
  std::vector<fs::path> dirs;
  ~fixture_registry() {
    if (std::getenv("BUILDER_KEEP_FIXTURES")) return;
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing; an exception leaving this
    // destructor would terminate the process.
    for (const auto& d : dirs) fs::remove_all(d, ec);
  }
};
fixture_registry registry;

}  // namespace

std::string fixture_dir(const std::string& name) {
  fs::path d = fs::path(BUILDER_FIXTURE_DIR) / (name + "." + std::to_string(getpid()));
  // Asking for the same name again in one process empties the directory, so files of an earlier
  // kernel must have been read into memory by then.
  fs::remove_all(d);
  fs::create_directories(d);
  registry.dirs.push_back(d);
  return d.string();
}

// Both sections come to 0x20 bytes, and the inverse field lies at .data + 0x10, behind two 8-byte
// values. Tests rely on these figures and patch that field, so an added instruction or value
// shifts their expectations. abs_sym and abs_target are defined by the linker script in
// build_kernel.
std::string kernel_recipe::default_kernel_code() {
  return R"(
	.text
	.globl startup, func
startup:
	movq $data_word, %rax          # 32S to a kernel address: 32-bit list
	leaq abs_target(%rip), %rbx    # PC32 to an absolute symbol: inverse list
	call func                      # PLT32 inside the kernel: skipped
	movl $abs_sym, %ecx            # 32 to an absolute symbol: skipped
	movq data_word(%rip), %rdx     # PC32 inside the kernel: skipped
func:
	ret
	.data
	.globl data_word
data_word:
	.quad startup                  # 64 to a kernel address: 64-bit list
	.quad abs_sym                  # 64 to an absolute symbol: skipped
	.long abs_target - .           # PC32 to an absolute symbol: inverse list
	.long 0
	.quad func                     # 64-bit list
)";
}

// Meant for recipes with percpu_segment, as only then does the script link .percpu at
// percpu_vaddr: pcpu_a gets that value and pcpu_b the value plus 8.
std::string kernel_recipe::percpu_kernel_code() {
  return R"(
	.text
	.globl startup
startup:
	movq $pcpu_b, %rax             # 32S to an offset: stays
	movl $pcpu_b, %ecx             # 32 to an offset: stays
	leaq pcpu_b(%rip), %rbx        # PC32 from code to an offset: inverse list
	movq %gs:pcpu_a(%rip), %rdx    # the same through the per-processor base
	movq %gs:pcpu_b, %rsi          # 32S to an offset: stays
	call func                      # PLT32 inside the kernel: stays
func:
	ret
	.data
	.globl data_word
data_word:
	.quad pcpu_b                   # 64 to an offset: stays
	.long pcpu_a - .               # PC32 from data to an offset: inverse list
	.long abs_target - .           # PC32 to an absolute symbol: inverse list
	.quad func                     # 64 to the kernel: 64-bit list
	.section .percpu,"aw"
pcpu_a:
	.quad startup                  # 64 to the kernel from per-processor data: 64-bit list
pcpu_b:
	.quad pcpu_a                   # 64 to an offset: stays
	.reloc ., R_X86_64_32S, func   # 32S to the kernel: 32-bit list
	.long 0
	.long abs_target - .           # PC32 to an absolute symbol from an offset: stays
	.long pcpu_b - .
)";
}

std::string build_kernel(const std::string& dir, const kernel_recipe& r, const std::string& name) {
  fs::path d(dir);
  std::string src = (d / (name + ".S")).string(), obj = (d / (name + ".o")).string(),
              lds = (d / (name + ".ld")).string(), elf = (d / (name + ".elf")).string();
  // The code may end in another section, as the per-processor code does, so .data is selected
  // again before extra_data is appended. The empty note section tells the linker that no
  // executable stack is wanted.
  std::string code = r.code + "\n\t.data\n" + r.extra_data + "\n\t.section .note.GNU-stack,\"\",@progbits\n";
  char data_start[64] = "ALIGN(0x200000)";
  // The script counts in virtual addresses, so the physical address is converted: 0x1600000
  // without a shift becomes 0xffffffff81600000, and the AT() of .data subtracts the same constant
  // to get 0x1600000 back.
  if (r.data_phys) std::snprintf(data_start, sizeof data_start, "0x%llx", 0xffffffff80000000ull + r.data_phys + r.virt_shift);
  // Per-processor data: linked below the kernel (at virtual 0 unless the
  // recipe says otherwise), so that its symbols are offsets, and placed at
  // the next 2 MiB boundary behind the code.
  char percpu[512] = "";
  // Linking .percpu elsewhere moves the location counter away, so percpu_load remembers the place
  // behind the code and the counter is put back afterwards. With the default addresses percpu_load
  // is 0xffffffff81200000, which loads at physical 0x1200000, and .data follows at the next 2 MiB
  // step.
  if (r.percpu_segment)
    std::snprintf(percpu, sizeof percpu,
                  ". = ALIGN(0x200000); percpu_load = .;\n"
                  "  .percpu 0x%llx : AT(percpu_load - 0x%llx) { *(.percpu) percpu_end = .; } :percpu\n"
                  "  . = percpu_load + SIZEOF(.percpu);",
                  static_cast<unsigned long long>(r.percpu_vaddr), 0xffffffff80000000ull + r.virt_shift);
  // Snprintf cuts off what does not fit, so the template with its insertions, up to 511 bytes of
  // them from percpu, must stay below 2048 bytes.
  char script[2048];
  // By default .text lies at physical 0x1000000 and .data at 0x1200000; 0x20 bytes of data and
  // 0x3000 of .bss then end at 0x1203020, a memory size of 0x203020. phys_startup is the physical
  // address of startup, here 0x1000000.
  std::snprintf(script, sizeof script, R"(
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(%s)
PHDRS { text PT_LOAD FLAGS(5); %s %s data PT_LOAD FLAGS(6); %s }
SECTIONS
{
  . = 0x%llx;
  .text : AT(0x%llx) { *(.text) } :text
  %s
  . = %s;
  .data : AT(ADDR(.data) - 0x%llx) { *(.data) } :data
  %s
  .bss %s: AT(ADDR(.bss) - 0x%llx) { *(.bss) . += 0x3000; } %s
  phys_startup = ABSOLUTE(startup - 0x%llx);
  abs_sym = ABSOLUTE(0x12345678);
  abs_target = ABSOLUTE(0x2000);
  /DISCARD/ : { *(.note.*) *(.comment) }
}
)",
                r.entry.c_str(), r.empty_segment ? "empty PT_LOAD FLAGS(6);" : "",
                r.percpu_segment ? "percpu PT_LOAD FLAGS(6);" : "", r.bss_segment ? "bss PT_LOAD FLAGS(6);" : "",
                0xffffffff80000000ull + r.text_phys + r.virt_shift, static_cast<unsigned long long>(r.text_phys),
                percpu, data_start, 0xffffffff80000000ull + r.virt_shift, r.bss_segment ? ". = ALIGN(0x200000);" : "",
                r.bss_segment ? "(NOLOAD) " : "", 0xffffffff80000000ull + r.virt_shift,
                r.bss_segment ? ":bss" : ":data", 0xffffffff80000000ull + r.virt_shift);
  write_file(src, std::span(reinterpret_cast<const uint8_t*>(code.data()), code.size()));
  write_file(lds, std::span(reinterpret_cast<const uint8_t*>(script), std::strlen(script)));
  std::vector<std::string> assemble = {"as", "--64", "-o", obj, src};
  if (r.debug_info) assemble.push_back("-g");
  run_program(assemble, "assembling the fixture kernel");
  // The page size also spaces the segments in the file: with 0x200000, .text starts at file offset
  // 0x200000 and .data at 0x400000.
  std::vector<std::string> link = {r.lld ? "ld.lld" : "ld", "-m", "elf_x86_64", "-T", lds, "-z",
                                   "max-page-size=" + r.max_page_size, "-nostdlib", "-static", "-o", elf, obj};
  if (!r.relax) link.push_back("--no-relax");
  if (r.emit_relocs) link.push_back("--emit-relocs");
  if (r.position_independent) link.push_back("-pie");
  run_program(link, "linking the fixture kernel");
  return elf;
}

std::string standin_link_list(const std::string& dir) {
  fs::path d(dir);
  std::string obj = (d / "pm_standin.o").string();
  run_program({"as", "--64", "-o", obj, std::string(BUILDER_STANDIN_DIR) + "/pm_standin.S"}, "assembling the stand-in part");
  std::string list = (d / "pm-link.txt").string();
  // The script is named by its full path, the object by its bare name, as it lies beside the list
  // in dir.
  std::string text = "# stand-in protected-mode link\n-T " + std::string(BUILDER_STANDIN_DIR) +
                     "/pm_standin.ld\npm_standin.o\n";
  write_file(list, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return list;
}

pack_result pack_with_standin(const std::string& dir, const std::string& kernel, bool unchecked,
                              std::vector<uint8_t>* image) {
  pack_options o;
  o.kernel_path = kernel;
  o.out_path = (fs::path(dir) / "bootimage").string();
  o.pm_link_list = standin_link_list(dir);
  // The layout tests read the linked part back from work/pm.elf, so this name must stay in step
  // with them.
  o.work_dir = (fs::path(dir) / "work").string();
  o.unchecked = unchecked;
  // A constant text keeps the result independent of user, host and time; the layout tests compare
  // its beginning.
  o.release_text = "0.1.0-test (tester@fixture) #7 SMP Thu Jan 1 00:00:00 UTC 1970";
  pack_result r = pack_kernel(o);
  if (image) *image = read_file(o.out_path);
  return r;
}

// Returns -1 when the command cannot be started or is ended by a signal. In the first case output
// is left as it was. Standard error is not captured.
int run_shell(const std::string& command, std::string* output) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Decodes the image's payload one input byte at a time and checks, after
// every byte, that the output written so far stays below the byte that was
// being read: the copy's payload starts `copy_payload` bytes above output.
void expect_output_never_overtakes_input(const std::vector<uint8_t>& image, uint64_t copy_payload) {
  // The header's offset counts from the protected-mode part at 0x5000, and its length includes the
  // 4-byte decoded size behind the stream, which is not fed to the decoder.
  uint64_t start = 0x5000 + le32(image, 0x248);
  uint64_t stream_length = le32(image, 0x24c) - 4;
  lzma_stream s = LZMA_STREAM_INIT;
  ASSERT_EQ(lzma_stream_decoder(&s, UINT64_MAX, 0), LZMA_OK);
  // The spare byte keeps avail_out above zero after the last decoded byte, while the index and
  // footer are still being read.
  std::vector<uint8_t> out(le32(image, start + stream_length) + 1);
  s.next_out = out.data();
  s.avail_out = out.size();
  uint64_t worst = 0;
  lzma_ret ret = LZMA_OK;
  for (uint64_t i = 0; i < stream_length && ret == LZMA_OK; ++i) {
    s.next_in = &image[start + i];
    s.avail_in = 1;
    // Taken before the call, because the byte about to be read must still be intact. With
    // copy_payload 0x3000 and 0x10 bytes read, output may reach 0x3010 bytes, the last one at
    // 0x300f.
    uint64_t read_before = s.total_in;
    ret = lzma_code(&s, LZMA_RUN);
    ASSERT_TRUE(ret == LZMA_OK || ret == LZMA_STREAM_END);
    // Written bytes [0, total_out) against the unread byte at copy_payload + read_before.
    EXPECT_LE(s.total_out, copy_payload + read_before) << "overtaken at input byte " << i;
    // The largest lead is the smallest copy_payload that would have passed. The comparison avoids
    // an unsigned wrap while output is behind input.
    worst = std::max<uint64_t>(worst, s.total_out > read_before ? s.total_out - read_before : 0);
  }
  // If the input runs out before the stream is complete, the loop ends with LZMA_OK and this check
  // fails.
  EXPECT_EQ(ret, LZMA_STREAM_END);
  lzma_end(&s);
  ::testing::Test::RecordProperty("worst_lead", std::to_string(worst));
}

// The reach of inverse fields depends on how far the kernel may be moved, so its memory size comes
// first: 0x203020 bytes allow offsets up to 0x3ec00000, and the lists are collected against that
// limit.
relocation_lists relocations_of(const std::vector<uint8_t>& kernel_file) {
  elf_file elf(kernel_file);
  return collect_relocations(elf, largest_virtual_offset(describe_kernel(elf, kernel_file.size()).memory_size));
}

// Memcpy permits offsets that are not multiples of four, such as 0x4002. Nothing checks the
// bounds: off + 4 must not exceed the vector's size.
uint32_t le32(const std::vector<uint8_t>& b, uint64_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

uint64_t le64(const std::vector<uint8_t>& b, uint64_t off) {
  uint64_t v;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}

}  // namespace boot::test
