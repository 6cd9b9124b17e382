// The make-image command on damaged, unusual and boundary inputs: every
// refusal is one line naming the problem (after the linker's own message when
// the link fails), exit status 1, and neither the image, nor its partial
// file, nor a temporary work directory left behind; every accepted input
// gives the image, and again leaves nothing else.  SIGINT, SIGTERM, SIGHUP and
// SIGPIPE end a run the same clean way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "image/build/elf_file.h"
#include "image/build/image_file.h"
#include "image/build/kernel_elf.h"
#include "tests/unit/build/fixture.h"

namespace boot::test {
namespace {

namespace fs = std::filesystem;

struct tool_run {
  int status = -1;     // exit status, or -1 when killed or timed out
  int signal = 0;      // the signal that ended the tool
  std::string output;  // standard output and error
  long peak_kib = 0;   // the tool's own peak resident memory, when measured
};

struct tool_settings {
  std::optional<rlim_t> file_size_limit;  // makes writing fail part-way
  std::vector<std::string> environment;    // NAME=VALUE settings
  int seconds = 30;
  std::function<void(pid_t)> meanwhile;    // called about every 20 ms while the tool runs
  std::function<void()> in_child;          // called in the child just before the tool starts
  // When set, the tool's own peak memory is measured, and this file is used
  // to carry the figure.  The tool then runs as the child of a small process
  // started for the purpose, not of this test, whose resident pages a child
  // forked from it would count as its own.
  std::string peak_report;
};

// Runs the real tool with its output captured and an empty temporary
// directory of its own (unless the settings name another TMPDIR).  A tool
// that has not finished after the time is killed.
tool_run run_tool(const std::vector<std::string>& args, const std::string& tmpdir, const tool_settings& settings = {}) {
  std::vector<std::string> argv = {MAKE_IMAGE_TOOL};
  if (!settings.peak_report.empty()) argv = {OWN_PEAK_TOOL, settings.peak_report, MAKE_IMAGE_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> environment = {"TMPDIR=" + tmpdir};
  environment.insert(environment.end(), settings.environment.begin(), settings.environment.end());

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    for (auto& e : environment) putenv(e.data());
    // A regression that reads a huge file whole should fail fast here
    // rather than take the machine's memory.
    setenv("ASAN_OPTIONS", "max_allocation_size_mb=1024:allocator_may_return_null=1", 1);
#ifndef BUILDER_SANITIZED
    rlimit as{rlim_t(2) << 30, rlim_t(2) << 30};
    setrlimit(RLIMIT_AS, &as);
#endif
    if (settings.file_size_limit) {
      rlimit fs_limit{*settings.file_size_limit, *settings.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &fs_limit);
    }
    if (settings.in_child) settings.in_child();
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  tool_run r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.seconds);
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (settings.meanwhile) settings.meanwhile(pid);
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), settings.meanwhile ? 20 : 1000))) <= 0)
      continue;
    char buf[4096];
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!settings.peak_report.empty()) {
    std::ifstream report(settings.peak_report);
    if (!(report >> r.peak_kib)) r.peak_kib = LONG_MAX;  // not measured: no figure passes a limit
    report.close();
    std::remove(settings.peak_report.c_str());
  }
  if (killed) r.output += "(killed after " + std::to_string(settings.seconds) + " s)";
  r.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = !killed && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return r;
}

// Edits in an ELF file that keep it readable.
using file_edit = std::function<void(std::vector<uint8_t>&)>;

elf64_file_header header_of(const std::vector<uint8_t>& f) {
  elf64_file_header h;
  std::memcpy(&h, f.data(), sizeof h);
  return h;
}

file_edit file_header(std::function<void(elf64_file_header&)> edit) {
  return [=](std::vector<uint8_t>& f) {
    auto h = header_of(f);
    edit(h);
    std::memcpy(f.data(), &h, sizeof h);
  };
}

file_edit program_header(unsigned index, std::function<void(elf64_program_header&)> edit) {
  return [=](std::vector<uint8_t>& f) {
    auto h = header_of(f);
    elf64_program_header p;
    uint64_t at = h.phoff + index * sizeof p;
    std::memcpy(&p, f.data() + at, sizeof p);
    edit(p);
    std::memcpy(f.data() + at, &p, sizeof p);
  };
}

// The index of the fixture kernel's section of that name.
size_t section_index(const std::vector<uint8_t>& f, const std::string& name) {
  elf_file elf(f);
  for (size_t i = 0; i < elf.sections().size(); ++i)
    if (elf.section_name(i) == name) return i;
  ADD_FAILURE() << "the fixture kernel has no section " << name;
  return 0;
}

file_edit section_header(const std::string& name,
                         std::function<void(elf64_section_header&, const std::vector<uint8_t>&)> edit) {
  return [=](std::vector<uint8_t>& f) {
    size_t i = section_index(f, name);
    elf64_section_header s;
    uint64_t at = header_of(f).shoff + i * sizeof s;
    std::memcpy(&s, f.data() + at, sizeof s);
    edit(s, f);
    std::memcpy(f.data() + at, &s, sizeof s);
  };
}

file_edit section_header(const std::string& name, std::function<void(elf64_section_header&)> edit) {
  return section_header(name, [=](elf64_section_header& s, const std::vector<uint8_t>&) { edit(s); });
}

// The section's contents, edited in place at offset.
template <typename T>
file_edit section_contents(const std::string& name, uint64_t offset, std::function<void(T&)> edit) {
  return [=](std::vector<uint8_t>& f) {
    elf_file elf(f);
    uint64_t at = elf.sections()[section_index(f, name)].offset + offset;
    T value;
    std::memcpy(&value, f.data() + at, sizeof value);
    edit(value);
    std::memcpy(f.data() + at, &value, sizeof value);
  };
}

file_edit relocation_entry(const std::string& section, unsigned index, std::function<void(elf64_rela&)> edit) {
  return section_contents<elf64_rela>(section, index * sizeof(elf64_rela), edit);
}

file_edit symbol(const std::string& name, std::function<void(elf64_symbol&)> edit) {
  return [=](std::vector<uint8_t>& f) {
    elf_file elf(f);
    auto symbols = elf.symbols();
    for (size_t i = 0; i < symbols.size(); ++i)
      if (symbols[i].name == name)
        return section_contents<elf64_symbol>(".symtab", i * sizeof(elf64_symbol), edit)(f);
    ADD_FAILURE() << "the fixture kernel has no symbol " << name;
  };
}

// The relocation section .rela.data names another section as its target.
file_edit rela_data_target(const std::string& target) {
  return section_header(".rela.data", [=](elf64_section_header& s, const std::vector<uint8_t>& f) {
    s.info = target.empty() ? 0 : static_cast<uint32_t>(section_index(f, target));
  });
}

// A third loadable segment behind the fixture's two, in the zero bytes that
// follow the program-header table.
file_edit third_segment(elf64_program_header segment) {
  return [=](std::vector<uint8_t>& f) {
    auto h = header_of(f);
    std::memcpy(f.data() + h.phoff + h.phnum * sizeof segment, &segment, sizeof segment);
    ++h.phnum;
    std::memcpy(f.data(), &h, sizeof h);
  };
}

elf64_program_header loadable(uint64_t offset, uint64_t paddr, uint64_t filesz, uint64_t memsz) {
  return {elf::pt_load, 4, offset, paddr + kernel_virtual_offset, paddr, filesz, memsz, kernel_alignment};
}

void move_physical(elf64_program_header& p, uint64_t paddr) {
  p.vaddr = paddr + kernel_virtual_offset;
  p.paddr = paddr;
}

// Makes the input in dir and returns the path given as --kernel.
using input_maker = std::function<std::string(const std::string& dir)>;
// Prepares what --out names in dir and returns it.
using output_maker = std::function<std::string(const std::string& dir)>;

input_maker edited_kernel(std::vector<file_edit> edits, kernel_recipe recipe = {}) {
  return [=](const std::string& dir) {
    auto file = read_file(build_kernel(dir, recipe));
    for (const auto& edit : edits) edit(file);
    write_file(dir + "/damaged.elf", file);
    return dir + "/damaged.elf";
  };
}

input_maker edited_kernel(file_edit edit, kernel_recipe recipe = {}) {
  return edited_kernel(std::vector<file_edit>{std::move(edit)}, std::move(recipe));
}

input_maker fixture_kernel(kernel_recipe recipe = {}) {
  return [=](const std::string& dir) { return build_kernel(dir, recipe); };
}

output_maker plain_output() {
  return [](const std::string& dir) { return dir + "/image.bin"; };
}

enum class unchecked_pack { not_tried, packs, refused };

struct damage_case {
  damage_case(const char* name_, input_maker make_, std::string message_,
              unchecked_pack unchecked_ = unchecked_pack::not_tried)
      : name(name_), make(std::move(make_)), message(std::move(message_)), unchecked(unchecked_) {}
  damage_case& limit_file_size(rlim_t bytes) {
    file_size_limit = bytes;
    return *this;
  }
  // --out names something that must be left as it was.
  damage_case& output(output_maker make_out, std::function<void(const std::string&)> left_alone) {
    out = std::move(make_out);
    out_left_alone = std::move(left_alone);
    return *this;
  }
  damage_case& limit_memory(long kib) {
    peak_kib_limit = kib;
    return *this;
  }
  // NAME=VALUE; "{dir}" in the value, as in the message, stands for the
  // case's directory.
  damage_case& environment(std::string setting) {
    env.push_back(std::move(setting));
    return *this;
  }
  // Runs in the tool's process just before it starts; exit status 125 there
  // skips the case, naming why on standard output.
  damage_case& before_start(std::function<void()> prepare) {
    in_child = std::move(prepare);
    return *this;
  }
  // The protected-mode link list, made in dir, instead of the stand-in's.
  damage_case& link_list(std::function<std::string(const std::string&)> make_list) {
    pm_link = std::move(make_list);
    return *this;
  }

  const char* name;
  input_maker make;
  std::string message;    // part of the one line after "make-image: "
  unchecked_pack unchecked;
  std::optional<rlim_t> file_size_limit;
  output_maker out = plain_output();
  std::function<void(const std::string&)> out_left_alone;  // checks what --out named
  long peak_kib_limit = 0;                // when set, the most memory the refusal may take
  std::vector<std::string> env;
  std::function<void()> in_child;
  std::function<std::string(const std::string&)> pm_link;
};

void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Every path under dir, links not followed.
std::set<std::string> entries_under(const std::string& dir) {
  std::set<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) all.insert(e.path().string());
  return all;
}

// What a run left under dir beyond what was there before it: nothing but the
// file that --out names, when the run made it, may have appeared (a partial
// image under whatever name would show here).
std::string left_behind(const std::string& dir, const std::set<std::string>& before, const std::string& out) {
  std::string left;
  std::error_code ec;
  for (const auto& path : entries_under(dir))
    if (!before.count(path) && path != out && !fs::equivalent(path, out, ec)) left += " " + path;
  return left;
}

class DamagedInput : public ::testing::TestWithParam<damage_case> {};

// The case's directory with an empty temporary directory for the tool, and
// the kernel and the output the case makes there.
struct tool_inputs {
  std::string dir, tmp, kernel, out;
};

tool_inputs prepare_inputs(const std::string& name, const input_maker& make, const output_maker& make_out) {
  tool_inputs in;
  in.dir = fixture_dir(name);
  in.tmp = in.dir + "/tmp";
  fs::create_directories(in.tmp);
  in.kernel = make(in.dir);
  in.out = make_out(in.dir);
  return in;
}

TEST_P(DamagedInput, IsRefusedWithoutLeavingFiles) {
  const auto& c = GetParam();
  auto [dir, tmp, kernel, out] = prepare_inputs(std::string("damaged_") + c.name, c.make, c.out);
  std::string list = c.pm_link ? c.pm_link(dir) : standin_link_list(dir);
  std::vector<std::string> args = {"--kernel", kernel, "--out", out, "--pm-link", list};
  auto in_dir = [&dir](std::string text) {
    if (auto at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, dir);
    return text;
  };
  tool_settings settings;
  settings.file_size_limit = c.file_size_limit;
  for (const auto& e : c.env) settings.environment.push_back(in_dir(e));
  settings.in_child = c.in_child;
  auto before = entries_under(dir);
  if (c.peak_kib_limit) settings.peak_report = dir + "/peak_kib";

  tool_run r = run_tool(args, tmp, settings);
  if (r.status == 125) GTEST_SKIP() << r.output;
  EXPECT_EQ(r.status, 1) << r.output;
  // One line of the tool's own; what the linker says comes before it.
  auto lines = lines_of(r.output);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("make-image: ", 0), 0u) << r.output;
  EXPECT_NE(lines.back().find(in_dir(c.message)), std::string::npos) << r.output;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("make-image", 0) == 0; }), 1)
      << r.output;
  if (!c.pm_link) {
    EXPECT_EQ(lines.size(), 1u) << r.output;
  }
  if (c.out_left_alone) {
    c.out_left_alone(out);
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
  }
  EXPECT_EQ(left_behind(dir, before, ""), "");
  EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary work directory was left behind";
  if (c.peak_kib_limit) {
    EXPECT_LT(r.peak_kib, c.peak_kib_limit);
  }

  if (c.unchecked == unchecked_pack::not_tried) return;
  args.push_back("--unchecked");
  r = run_tool(args, tmp, settings);
  if (c.unchecked == unchecked_pack::packs) {
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::is_regular_file(out));
  } else {
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(in_dir(c.message)), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_EQ(left_behind(dir, before, out), "");
  EXPECT_TRUE(fs::is_empty(tmp));
}

kernel_recipe recipe_with(std::function<void(kernel_recipe&)> edit) {
  kernel_recipe r;
  edit(r);
  return r;
}

kernel_recipe without_relocations() {
  kernel_recipe r;
  r.emit_relocs = false;
  return r;
}

// A kernel whose .data holds no relocated field, so that its segment can be
// moved anywhere; the code keeps one relocation of its own.
kernel_recipe data_without_relocations() {
  kernel_recipe r;
  r.code = "\t.text\n\t.globl startup\nstartup:\n\tmovq $startup, %rax\n\tret\n\t.data\n\t.quad 0\n";
  return r;
}

// A kernel linked by ld -pie with the fixture's fixed-address script: its
// 64-bit fields are left to a loader, as relocations in .rela.dyn.
kernel_recipe position_independent(bool emit_relocs) {
  kernel_recipe r;
  r.code = "\t.text\n\t.globl startup\nstartup:\n\tleaq data_word(%rip), %rax\n\tret\n"
           "\t.data\n\t.globl data_word\ndata_word:\n\t.quad startup\n";
  r.position_independent = true;
  r.emit_relocs = emit_relocs;
  return r;
}

// The fixture kernel, and beside it a directory that nobody may write in.
input_maker kernel_beside_a_locked_directory() {
  return [](const std::string& dir) {
    fs::create_directories(dir + "/locked");
    fs::permissions(dir + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
    return build_kernel(dir, {});
  };
}

// The tool runs without the right to write where permissions forbid it,
// which the superuser has: in a user namespace of its own.
void without_the_superuser_s_rights() {
  if (geteuid() != 0 || unshare(CLONE_NEWUSER) == 0) return;
  std::string why = std::string("no user namespace of its own: ") + std::strerror(errno) + "\n";
  if (write(1, why.data(), why.size())) _exit(125);
  _exit(125);
}

// The fixture's code segment: 0x20 bytes at file 0x200000 for physical
// 0x1000000; its data segment: 0x20 bytes of file data at file 0x400000 and
// 0x3000 more of memory, for physical 0x1200000.
constexpr uint64_t fixture_code_size = 0x20;

output_maker directory_output() {
  return [](const std::string& dir) {
    fs::create_directories(dir + "/image.bin/occupied");
    return dir + "/image.bin";
  };
}

void still_occupied(const std::string& out) { EXPECT_TRUE(fs::exists(out + "/occupied")); }

// An x and that many two-byte characters: with the cases' other parts, longer
// than the release text's room for the account and host, and shortening it
// to that room would end it in the middle of a character.
std::string utf8_name(int characters) {
  std::string name = "x";
  for (int i = 0; i < characters; ++i) name += "\u00e9";
  return name;
}

// --out names the fixture kernel: itself, or through a link of either kind.
// A copy beside it shows that it is left as it was.
enum class kernel_link { none, symbolic, hard };

output_maker the_kernel(kernel_link link) {
  return [=](const std::string& dir) {
    std::string kernel = dir + "/kernel.elf", out = dir + "/image.bin";
    fs::copy_file(kernel, dir + "/kernel.copy");
    if (link == kernel_link::none) return kernel;
    if (link == kernel_link::symbolic) fs::create_symlink("kernel.elf", out);
    if (link == kernel_link::hard) fs::create_hard_link(kernel, out);
    return out;
  };
}

void kernel_untouched(const std::string& out) {
  auto dir = fs::path(out).parent_path();
  EXPECT_TRUE(read_file(dir / "kernel.elf") == read_file(dir / "kernel.copy")) << "the kernel was overwritten";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DamagedInput,
    ::testing::Values(
        // The kernel file itself.
        damage_case("missing_file", [](const std::string& dir) { return dir + "/none.elf"; },
                    "none.elf: No such file or directory"),
        damage_case(
            "not_elf",
            [](const std::string& dir) {
              write_file(dir + "/junk.bin", std::vector<uint8_t>(3000, 0x5a));
              return dir + "/junk.bin";
            },
            "not an ELF file (bad magic)", unchecked_pack::packs),
        damage_case(
            "fifo",
            [](const std::string& dir) {
              mkfifo((dir + "/fifo").c_str(), 0600);
              return dir + "/fifo";
            },
            "fifo is not a regular file", unchecked_pack::refused),
        damage_case("directory", [](const std::string& dir) { return dir; }, "is not a regular file"),
        damage_case("endless_device", [](const std::string&) { return std::string("/dev/zero"); },
                    "kernel file /dev/zero is not a regular file"),
        damage_case(
            "sparse_4_gib",
            [](const std::string& dir) {
              int fd = open((dir + "/huge.elf").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
              EXPECT_EQ(ftruncate(fd, off_t(1) << 32), 0);
              close(fd);
              return dir + "/huge.elf";
            },
            "huge.elf is too large (4294967296 bytes, at most 4294967283)", unchecked_pack::refused)
            .limit_memory(256 << 10),
        // Program headers.
        damage_case("misaligned_segment", edited_kernel(program_header(0, [](auto& p) { p.align = 0x1000; })),
                    "loadable segment 0 (physical 0x1000000): alignment 0x1000 is not a multiple of 2 MiB",
                    unchecked_pack::packs),
        damage_case("memory_size_wraps",
                    edited_kernel(program_header(1, [](auto& p) { p.memsz = 0 - p.paddr + 0x1000; })),
                    "loadable segment 1 (physical 0x1200000): ends above the 1 GiB kernel mapping"),
        damage_case("memory_size_all_ones", edited_kernel(program_header(1, [](auto& p) { p.memsz = ~uint64_t(0); })),
                    "loadable segment 1 (physical 0x1200000): ends above the 1 GiB kernel mapping"),
        damage_case("segment_inside_the_previous_zero_filled_tail",
                    edited_kernel(program_header(0, [](auto& p) { p.memsz = 0x200001; })),
                    "loadable segment 0 (physical 0x1000000): the next segment does not follow it in physical memory",
                    unchecked_pack::packs),
        // The data segment moves up from file 0x400000 to 0x4000f0, one byte
        // over the file data of a third segment at file 0x40010f.
        damage_case("destination_over_a_later_segment_s_file_data",
                    edited_kernel({program_header(1, [](auto& p) { move_physical(p, 0x14000f0); }),
                                   third_segment(loadable(0x40010f, 0x1600000, 0x10, 0x10))}),
                    "loadable segment 1 (physical 0x14000f0): its destination 0x4000f0-0x40010f reaches the file "
                    "data of loadable segment 2 (physical 0x1600000) at file offset 0x40010f, which is moved later"),
        damage_case("entry_at_the_exact_end_of_the_code",
                    edited_kernel(file_header([](auto& h) { h.entry = 0x1000000 + fixture_code_size; })),
                    "kernel entry point 0x1000020 is not a physical address inside an executable loadable segment",
                    unchecked_pack::packs),
        // Relocation sections.
        damage_case("relocations_for_a_missing_section",
                    edited_kernel(section_header(".rela.data", [](auto& s) { s.info = 99; })),
                    "relocation section .rela.data patches section 99, which does not exist",
                    unchecked_pack::refused),
        damage_case("relocations_for_section_0", edited_kernel(rela_data_target("")),
                    "relocation section .rela.data patches no section (index 0)", unchecked_pack::refused),
        damage_case("relocations_for_the_symbol_table", edited_kernel(rela_data_target(".symtab")),
                    "relocation section .rela.data patches .symtab, a symbol table", unchecked_pack::refused),
        damage_case("relocations_for_the_symbol_names", edited_kernel(rela_data_target(".strtab")),
                    "relocation section .rela.data patches .strtab, a string table", unchecked_pack::refused),
        damage_case("relocations_for_the_section_names", edited_kernel(rela_data_target(".shstrtab")),
                    "relocation section .rela.data patches .shstrtab, a string table", unchecked_pack::refused),
        damage_case("relocations_for_another_relocation_section", edited_kernel(rela_data_target(".rela.text")),
                    "relocation section .rela.data patches .rela.text, a relocation section",
                    unchecked_pack::refused),
        damage_case("relocations_for_themselves", edited_kernel(rela_data_target(".rela.data")),
                    "relocation section .rela.data patches itself", unchecked_pack::refused),
        damage_case("relocations_for_zero_filled_memory", edited_kernel(rela_data_target(".bss")),
                    "relocation section .rela.data patches .bss, a zero-filled section without contents",
                    unchecked_pack::refused),
        // Debug relocations are skipped only while they patch debug data.
        damage_case("debug_relocations_for_the_symbol_names",
                    edited_kernel(section_header(".rela.debug_info",
                                                 [](elf64_section_header& s, const std::vector<uint8_t>& f) {
                                                   s.info = static_cast<uint32_t>(section_index(f, ".strtab"));
                                                 }),
                                  recipe_with([](auto& r) { r.debug_info = true; })),
                    "relocation section .rela.debug_info patches .strtab, a string table", unchecked_pack::refused),
        damage_case("debug_relocations_for_a_note",
                    edited_kernel(section_header(".debug_line", [](auto& s) { s.type = 7; /* SHT_NOTE */ }),
                                  recipe_with([](auto& r) { r.debug_info = true; })),
                    "relocation section .rela.debug_line patches .debug_line, a section that is neither loaded "
                    "nor program data",
                    unchecked_pack::refused),
        damage_case("relocation_section_with_a_torn_entry",
                    edited_kernel(section_header(".rela.data", [](auto& s) { s.size -= 8; })),
                    "relocation section .rela.data: size 88 is not a whole number of 24-byte entries",
                    unchecked_pack::refused),
        damage_case("rel_section_with_a_torn_entry",
                    edited_kernel(section_header(".rela.text",
                                                 [](auto& s) {
                                                   s.type = elf::sht_rel;
                                                   s.size = 24;
                                                 })),
                    "relocation section .rela.text: size 24 is not a whole number of 16-byte entries",
                    unchecked_pack::refused),
        damage_case("no_relocation_sections", fixture_kernel(without_relocations()),
                    "kernel has no relocation sections: link it with its relocations kept (--emit-relocs)",
                    unchecked_pack::packs),
        // GNU ld -pie keeps the script's addresses and the type of an
        // executable, and adds .rela.dyn, which patches no section.
        damage_case("position_independent_link", fixture_kernel(position_independent(true)),
                    "kernel carries dynamic relocations in .rela.dyn (a position-independent link): link it as a "
                    "fixed-address executable with --emit-relocs",
                    unchecked_pack::refused),
        damage_case("position_independent_link_without_kept_relocations", fixture_kernel(position_independent(false)),
                    "kernel carries dynamic relocations in .rela.dyn (a position-independent link): link it as a "
                    "fixed-address executable with --emit-relocs",
                    unchecked_pack::refused),
        // Relocations.  The fixture's data segment holds a 64-bit field at
        // 0x0, an absolute one at 0x8, an inverse 32-bit one at 0x10 and a
        // 64-bit one at 0x18, which ends with the segment's file data.
        damage_case("unresolved_symbol",
                    edited_kernel(symbol("data_word", [](auto& sym) { sym.shndx = elf::shn_undef; })),
                    "R_X86_64_32S at 0xffffffff81000003 in .text refers to the undefined symbol data_word",
                    unchecked_pack::refused),
        damage_case("field_across_the_segment_s_file_end",
                    edited_kernel(relocation_entry(".rela.data", 3, [](auto& r) { r.offset += 4; })),
                    "R_X86_64_64 at 0xffffffff8120001c in .data: field lies outside the file data of every loadable "
                    "segment",
                    unchecked_pack::refused),
        damage_case("same_field_patched_twice",
                    edited_kernel(relocation_entry(".rela.data", 3, [](auto& r) { r.offset -= 0x18; })),
                    "two relocations patch the same field at 0xffffffff81200000", unchecked_pack::refused),
        damage_case("overlapping_fields",
                    edited_kernel(relocation_entry(".rela.data", 3, [](auto& r) { r.offset -= 0xc; })),
                    "two relocations patch overlapping fields at 0xffffffff8120000c and 0xffffffff81200010",
                    unchecked_pack::refused),
        damage_case("inverse_field_out_of_reach",
                    edited_kernel(section_contents<int32_t>(".data", 0x10, [](auto& v) { v = INT32_MIN; })),
                    "R_X86_64_PC32 at 0xffffffff81200010 in .data reaches the absolute symbol abs_target with a "
                    "displacement of -0x80000000, which cannot shrink by the virtual offsets up to 0x3ec00000 that "
                    "placement may choose",
                    unchecked_pack::refused),
        // The payload: the data segment's destination ends at the 1 GiB
        // mapping's end, so the executable, padded to it, and the table need
        // more than placement can give.
        damage_case("payload_beyond_what_placement_holds",
                    edited_kernel(program_header(1,
                                                 [](auto& p) {
                                                   move_physical(p, 0x40000000 - p.filesz);
                                                   p.memsz = p.filesz;
                                                 }),
                                  data_without_relocations()),
                    "the kernel needs 0x3f200000 bytes to unpack (payload 0x3f000010, memory 0x3f000000), more "
                    "than the 0x3f000000 that placement can hold",
                    unchecked_pack::packs),
        // The environment.
        damage_case("source_date_epoch_not_a_number", fixture_kernel(),
                    "SOURCE_DATE_EPOCH \"12 days\" is not a number of seconds since 1970")
            .environment("SOURCE_DATE_EPOCH=12 days"),
        damage_case("source_date_epoch_negative", fixture_kernel(),
                    "SOURCE_DATE_EPOCH \"-1\" is not a number of seconds since 1970")
            .environment("SOURCE_DATE_EPOCH=-1"),
        damage_case("source_date_epoch_out_of_range", fixture_kernel(),
                    "SOURCE_DATE_EPOCH 99999999999999999999 is out of range")
            .environment("SOURCE_DATE_EPOCH=99999999999999999999"),
        // The release text's account and host follow one rule, from the
        // override or from its fallback: a line break, an escape sequence or
        // UTF-8 (which shortening the text could cut inside a character) is
        // refused, naming where the value came from.
        damage_case("build_host_with_a_line_break", fixture_kernel(),
                    "BOOTIMAGE_BUILD_HOST holds a character other than printable ASCII")
            .environment("BOOTIMAGE_BUILD_HOST=lab\nrack"),
        damage_case("build_host_with_an_escape_sequence", fixture_kernel(),
                    "BOOTIMAGE_BUILD_HOST holds a character other than printable ASCII")
            .environment("BOOTIMAGE_BUILD_HOST=\x1b]0;owned\x07lab"),
        damage_case("build_account_with_a_line_break", fixture_kernel(),
                    "BOOTIMAGE_BUILD_ACCOUNT holds a character other than printable ASCII")
            .environment("BOOTIMAGE_BUILD_ACCOUNT=ann\nbob"),
        damage_case("build_account_with_an_escape_sequence", fixture_kernel(),
                    "BOOTIMAGE_BUILD_ACCOUNT holds a character other than printable ASCII")
            .environment("BOOTIMAGE_BUILD_ACCOUNT=\x1b[2Jann"),
        damage_case("build_account_in_utf8_cut_when_shortened", fixture_kernel(),
                    "BOOTIMAGE_BUILD_ACCOUNT holds a character other than printable ASCII")
            .environment("BOOTIMAGE_BUILD_ACCOUNT=" + utf8_name(60))
            .environment("BOOTIMAGE_BUILD_HOST=lab"),
        damage_case("user_with_a_line_break", fixture_kernel(),
                    "USER (the fallback when BOOTIMAGE_BUILD_ACCOUNT is unset) holds a character other than "
                    "printable ASCII")
            .environment("BOOTIMAGE_BUILD_ACCOUNT=")
            .environment("USER=ann\nbob"),
        damage_case("user_with_an_escape_sequence", fixture_kernel(),
                    "USER (the fallback when BOOTIMAGE_BUILD_ACCOUNT is unset) holds a character other than "
                    "printable ASCII")
            .environment("BOOTIMAGE_BUILD_ACCOUNT=")
            .environment("USER=\x1b[2Jann"),
        damage_case("user_in_utf8_cut_when_shortened", fixture_kernel(),
                    "USER (the fallback when BOOTIMAGE_BUILD_ACCOUNT is unset) holds a character other than "
                    "printable ASCII")
            .environment("BOOTIMAGE_BUILD_ACCOUNT=")
            .environment("USER=" + utf8_name(60))
            .environment("BOOTIMAGE_BUILD_HOST=lab"),
        // The temporary directory, made before the work: named with where
        // it was asked for, even when the kernel would be refused.
        damage_case("tmpdir_missing", fixture_kernel(),
                    "cannot create a temporary directory in TMPDIR {dir}/none: No such file or directory")
            .environment("TMPDIR={dir}/none"),
        damage_case("tmpdir_is_a_file", fixture_kernel(),
                    "cannot create a temporary directory in TMPDIR {dir}/kernel.elf: Not a directory")
            .environment("TMPDIR={dir}/kernel.elf"),
        damage_case("tmpdir_not_writable", kernel_beside_a_locked_directory(),
                    "cannot create a temporary directory in TMPDIR {dir}/locked: Permission denied")
            .environment("TMPDIR={dir}/locked")
            .before_start(without_the_superuser_s_rights),
        damage_case("tmpdir_missing_and_a_kernel_that_is_no_elf_file",
                    [](const std::string& dir) {
                      write_file(dir + "/junk.bin", std::vector<uint8_t>(3000, 0x5a));
                      return dir + "/junk.bin";
                    },
                    "cannot create a temporary directory in TMPDIR {dir}/none: No such file or directory")
            .environment("TMPDIR={dir}/none"),
        // The protected-mode link.
        damage_case("link_fails", fixture_kernel(), "linking the protected-mode part failed: ld exited with status 1")
            .link_list([](const std::string& dir) {
              std::string list = standin_link_list(dir);
              std::string text = "-T " + std::string(BUILDER_STANDIN_DIR) + "/pm_standin.ld\npm_standin.o\nmissing.o\n";
              write_file(list, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
              return list;
            }),
        // Writing the image: errors name the output, whatever the file
        // written aside is called.
        damage_case("file_size_limit_reached", fixture_kernel(), "image.bin: File too large")
            .limit_file_size(16 << 10),
        damage_case("output_directory_missing", fixture_kernel(), "none/image.bin: No such file or directory")
            .output([](const std::string& dir) { return dir + "/none/image.bin"; },
                    [](const std::string& out) { EXPECT_FALSE(fs::exists(fs::path(out).parent_path())); }),
        damage_case("output_is_the_kernel", fixture_kernel(), "kernel.elf is the kernel file")
            .output(the_kernel(kernel_link::none), kernel_untouched),
        damage_case("output_links_to_the_kernel", fixture_kernel(), "image.bin is the kernel file")
            .output(the_kernel(kernel_link::symbolic), kernel_untouched),
        damage_case("output_is_a_hard_link_to_the_kernel", fixture_kernel(), "image.bin is the kernel file")
            .output(the_kernel(kernel_link::hard), kernel_untouched),
        damage_case("output_is_a_directory", fixture_kernel(),
                    "image.bin is a directory, not a regular file or a character device")
            .output(directory_output(), still_occupied),
        damage_case("output_is_a_fifo", fixture_kernel(), "is a FIFO, not a regular file or a character device")
            .output(
                [](const std::string& dir) {
                  mkfifo((dir + "/image.bin").c_str(), 0600);
                  return dir + "/image.bin";
                },
                [](const std::string& out) { EXPECT_TRUE(fs::is_fifo(out)); }),
        // The tool's standard output is a pipe, which /dev/stdout and
        // /dev/fd/1 lead to through a link that names no file.
        damage_case("output_is_standard_output_on_a_pipe", fixture_kernel(),
                    "output /dev/stdout is a FIFO, not a regular file or a character device")
            .output([](const std::string&) { return std::string("/dev/stdout"); }, [](const std::string&) {}),
        damage_case("output_is_file_descriptor_1_on_a_pipe", fixture_kernel(),
                    "output /dev/fd/1 is a FIFO, not a regular file or a character device")
            .output([](const std::string&) { return std::string("/dev/fd/1"); }, [](const std::string&) {}),
        damage_case("output_links_to_a_directory", fixture_kernel(),
                    "/images is a directory, not a regular file or a character device")
            .output(
                [](const std::string& dir) {
                  fs::create_directories(dir + "/images");
                  fs::create_symlink("images", dir + "/image.bin");
                  return dir + "/image.bin";
                },
                [](const std::string& out) {
                  EXPECT_TRUE(fs::is_symlink(out));
                  EXPECT_TRUE(fs::is_empty(out));
                }),
        damage_case("output_links_in_a_loop", fixture_kernel(), "leads through too many symbolic links")
            .output(
                [](const std::string& dir) {
                  fs::create_symlink("image.bin", dir + "/image.bin");
                  return dir + "/image.bin";
                },
                [](const std::string& out) { EXPECT_TRUE(fs::is_symlink(out)); })),
    [](const auto& info) { return std::string(info.param.name); });

// Inputs at the edges that the tool packs: the image is where --out leads
// and nothing else is left.
struct accepted_case {
  const char* name;
  input_maker make;
  output_maker out;
  std::function<void(const std::string& dir, const std::string& out)> check;  // what --out named afterwards
};

void PrintTo(const accepted_case& c, std::ostream* os) { *os << c.name; }

class AcceptedInput : public ::testing::TestWithParam<accepted_case> {};

TEST_P(AcceptedInput, PacksWithoutLeavingFiles) {
  const auto& c = GetParam();
  auto [dir, tmp, kernel, out] = prepare_inputs(std::string("accepted_") + c.name, c.make, c.out);
  std::string list = standin_link_list(dir);
  auto before = entries_under(dir);
  tool_run r = run_tool({"--kernel", kernel, "--out", out, "--pm-link", list}, tmp);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  EXPECT_EQ(r.output.rfind(out + ": ", 0), 0u) << r.output;
  c.check(dir, out);
  EXPECT_EQ(left_behind(dir, before, out), "");
  EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary work directory was left behind";
}

// The image's check value closes the CRC: the file is a whole image.
void expect_image(const std::string& path) {
  ASSERT_TRUE(fs::is_regular_file(path)) << path;
  auto image = read_file(path);
  EXPECT_GT(image.size(), 0x5000u);
  EXPECT_EQ(crc32_register(image), 0u) << path;
}

output_maker link_to(const std::string& target) {
  return [=](const std::string& dir) {
    fs::create_symlink(target, dir + "/image.bin");
    return dir + "/image.bin";
  };
}

// A character device of the test's own, so that a tool that replaced it
// would not replace the machine's; without the right to make one, the
// machine's /dev/null, which only the right to make one would let a tool
// replace.
output_maker character_device() {
  return [](const std::string& dir) {
    std::string node = dir + "/null";
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return node;
    return std::string("/dev/null");
  };
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, AcceptedInput,
    ::testing::Values(
        accepted_case{"zero_initialised_segment_of_its_own",
                      fixture_kernel(recipe_with([](auto& r) { r.bss_segment = true; })), plain_output(),
                      [](const std::string&, const std::string& out) { expect_image(out); }},
        accepted_case{"zero_initialised_segment_with_its_offset_past_the_file",
                      edited_kernel(program_header(2, [](auto& p) { p.offset = 0x7fff0000; }),
                                    recipe_with([](auto& r) { r.bss_segment = true; })),
                      plain_output(), [](const std::string&, const std::string& out) { expect_image(out); }},
        accepted_case{"empty_loadable_segment",
                      fixture_kernel(recipe_with([](auto& r) { r.empty_segment = true; })), plain_output(),
                      [](const std::string&, const std::string& out) { expect_image(out); }},
        accepted_case{"per_processor_segment_linked_at_virtual_0",
                      fixture_kernel(recipe_with([](auto& r) {
                        r.percpu_segment = true;
                        r.code = kernel_recipe::percpu_kernel_code();
                      })),
                      plain_output(),
                      [](const std::string&, const std::string& out) { expect_image(out); }},
        // ld places .data at file 0x400000 for physical 0x1600000: the last
        // segment moves up.
        accepted_case{"last_segment_moving_up", fixture_kernel(recipe_with([](auto& r) { r.data_phys = 0x1600000; })),
                      plain_output(), [](const std::string&, const std::string& out) { expect_image(out); }},
        accepted_case{"kernel_with_debug_information",
                      fixture_kernel(recipe_with([](auto& r) { r.debug_info = true; })), plain_output(),
                      [](const std::string&, const std::string& out) { expect_image(out); }},
        // Relocations of debug data are skipped whichever debug data they patch.
        accepted_case{"debug_relocations_for_other_debug_data",
                      edited_kernel(section_header(".rela.debug_info",
                                                   [](elf64_section_header& s, const std::vector<uint8_t>& f) {
                                                     s.info = static_cast<uint32_t>(section_index(f, ".debug_abbrev"));
                                                   }),
                                    recipe_with([](auto& r) { r.debug_info = true; })),
                      plain_output(), [](const std::string&, const std::string& out) { expect_image(out); }},
        accepted_case{"entry_on_the_last_byte_of_the_code",
                      edited_kernel(file_header([](auto& h) { h.entry = 0x1000000 + fixture_code_size - 1; })),
                      plain_output(), [](const std::string&, const std::string& out) { expect_image(out); }},
        accepted_case{"output_through_a_symbolic_link", fixture_kernel(),
                      [](const std::string& dir) {
                        fs::create_directories(dir + "/images");
                        write_file(dir + "/images/boot.img", std::vector<uint8_t>(100, 1));
                        return link_to("images/boot.img")(dir);
                      },
                      [](const std::string& dir, const std::string& out) {
                        EXPECT_TRUE(fs::is_symlink(out));
                        expect_image(dir + "/images/boot.img");
                      }},
        accepted_case{"output_through_a_dangling_symbolic_link", fixture_kernel(),
                      [](const std::string& dir) {
                        fs::create_directories(dir + "/images");
                        return link_to("images/new.img")(dir);
                      },
                      [](const std::string& dir, const std::string& out) {
                        EXPECT_TRUE(fs::is_symlink(out));
                        expect_image(dir + "/images/new.img");
                      }},
        // Names another image might be written aside under are left alone:
        // a link there is not followed, a file there is not taken over.
        accepted_case{"link_planted_at_the_output_s_partial_name", fixture_kernel(),
                      [](const std::string& dir) {
                        write_file(dir + "/victim", std::vector<uint8_t>(100, 7));
                        fs::create_symlink("victim", dir + "/image.bin.partial");
                        return dir + "/image.bin";
                      },
                      [](const std::string& dir, const std::string& out) {
                        expect_image(out);
                        EXPECT_FALSE(fs::is_symlink(out));
                        EXPECT_TRUE(fs::is_symlink(out + ".partial"));
                        EXPECT_TRUE(read_file(dir + "/victim") == std::vector<uint8_t>(100, 7)) << "link followed";
                      }},
        accepted_case{"user_s_own_file_at_the_output_s_partial_name", fixture_kernel(),
                      [](const std::string& dir) {
                        write_file(dir + "/image.bin.partial", std::vector<uint8_t>(100, 7));
                        return dir + "/image.bin";
                      },
                      [](const std::string&, const std::string& out) {
                        expect_image(out);
                        EXPECT_TRUE(fs::is_regular_file(out + ".partial"));
                        EXPECT_TRUE(read_file(out + ".partial") == std::vector<uint8_t>(100, 7)) << "file taken over";
                      }},
        accepted_case{"output_is_a_character_device", fixture_kernel(), character_device(),
                      [](const std::string&, const std::string& out) {
                        EXPECT_TRUE(fs::is_character_file(out)) << out << " was replaced";
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// Packs into one --out side by side, as a build system may start them: each
// writes its own image aside, so every one succeeds and the file ends whole,
// as one of them wrote it.  The linkers hold all of them back until every one
// is linking, so that they write at the same moment.
TEST(SideBySide, PacksIntoOneOutputAllSucceed) {
  auto dir = fixture_dir("side_by_side");
  fs::create_directories(dir + "/tmp");
  // Kernels with incompressible data, so that writing their images takes a
  // while; two of them, so that a file mixed from both shows.
  std::vector<uint8_t> noise(1 << 20);
  uint32_t x = 12345;
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  write_file(dir + "/noise.bin", noise);
  std::vector<std::string> kernels;
  for (const char* name : {"kernel_a", "kernel_b"}) {
    kernel_recipe r;
    r.extra_data = "\t.incbin \"" + dir + "/noise.bin\"\n" + (kernels.empty() ? "" : "\t.fill 0x1000, 1, 0x5a\n");
    kernels.push_back(build_kernel(dir, r, name));
  }
  std::string list = standin_link_list(dir), out = dir + "/image.bin";
  std::vector<std::vector<uint8_t>> alone;
  for (size_t k = 0; k < kernels.size(); ++k) {
    std::string single = dir + "/alone." + std::to_string(k);
    tool_settings fixed_date;
    fixed_date.environment = {"SOURCE_DATE_EPOCH=86400"};
    tool_run r = run_tool({"--kernel", kernels[k], "--out", single, "--pm-link", list}, dir + "/tmp", fixed_date);
    ASSERT_EQ(r.status, 0) << r.output;
    alone.push_back(read_file(single));
  }
  ASSERT_FALSE(alone[0] == alone[1]);

  std::string linker = dir + "/held-ld";
  std::string script = "#!/bin/sh\n: > " + dir + "/started.$$\nwhile [ ! -e " + dir +
                       "/go ]; do sleep 0.005; done\nexec ld \"$@\"\n";
  write_file(linker, std::span(reinterpret_cast<const uint8_t*>(script.data()), script.size()));
  fs::permissions(linker, fs::perms::owner_all);
  const int packs = 4;
  for (int round = 0; round < 3; ++round) {
    fs::remove(dir + "/go");
    for (int i = 0; i < packs; ++i) fs::remove(dir + "/status." + std::to_string(i));
    std::string command = "cd " + dir + " && rm -f started.* && i=0 && for k in a b a b; do (SOURCE_DATE_EPOCH=86400 TMPDIR=" + dir +
                          "/tmp " + MAKE_IMAGE_TOOL + " --kernel kernel_$k.elf --out " + out + " --pm-link " + list +
                          " --ld " + linker + " >log.$i 2>&1; echo $? >status.$i) & i=$((i + 1)); done; n=0; "
                          "while [ $(ls started.* 2>/dev/null | wc -l) -lt " + std::to_string(packs) +
                          " ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n + 1)); done; : > go; wait";
    ASSERT_EQ(run_shell(command), 0);
    for (int i = 0; i < packs; ++i) {
      auto status = read_file(dir + "/status." + std::to_string(i));
      auto log = read_file(dir + "/log." + std::to_string(i));
      EXPECT_EQ(std::string(status.begin(), status.end()), "0\n")
          << "round " << round << ", pack " << i << ": " << std::string(log.begin(), log.end());
    }
    auto image = read_file(out);
    EXPECT_EQ(crc32_register(image), 0u) << "round " << round;
    EXPECT_TRUE(image == alone[0] || image == alone[1]) << "round " << round << ": the images are mixed";
  }
  EXPECT_TRUE(fs::is_empty(dir + "/tmp"));
}

// The machine's name, the host's fallback, follows the release text's rule
// like BOOTIMAGE_BUILD_HOST.  Each case runs the tool with a name of its own,
// in a namespace of its own.
struct machine_name_case {
  const char* name;
  std::string host;
  std::string release;  // expected in the release text; empty: refused
};

void PrintTo(const machine_name_case& c, std::ostream* os) { *os << c.name; }

class MachineName : public ::testing::TestWithParam<machine_name_case> {};

TEST_P(MachineName, FollowsTheReleaseTextRule) {
  const auto& c = GetParam();
  auto dir = fixture_dir(std::string("machine_name_") + c.name);
  auto tmp = dir + "/tmp";
  fs::create_directories(tmp);
  std::string out = dir + "/image.bin", kernel = build_kernel(dir, {}), list = standin_link_list(dir);
  tool_settings settings;
  settings.environment = {"BOOTIMAGE_BUILD_HOST=", "BOOTIMAGE_BUILD_ACCOUNT=", "USER=bob"};
  std::string host = c.host;
  settings.in_child = [host] {
    if (unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0 || sethostname(host.data(), host.size()) != 0) {
      std::string why = std::string("no machine name of its own: ") + std::strerror(errno) + "\n";
      if (write(1, why.data(), why.size())) _exit(125);
      _exit(125);
    }
  };
  auto before = entries_under(dir);
  tool_run r = run_tool({"--kernel", kernel, "--out", out, "--pm-link", list}, tmp, settings);
  if (r.status == 125) GTEST_SKIP() << r.output;
  if (!c.release.empty()) {
    ASSERT_EQ(r.status, 0) << r.output;
    auto image = read_file(out);
    std::string release(image.begin() + 0x44c0, image.begin() + 0x44c0 + 96);
    EXPECT_NE(release.find(c.release), std::string::npos) << release;
  } else {
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output,
              "make-image: the machine's name (the fallback when BOOTIMAGE_BUILD_HOST is unset) holds a character "
              "other than printable ASCII\n");
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_EQ(left_behind(dir, before, out), "");
  EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary work directory was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, MachineName,
    ::testing::Values(machine_name_case{"plain", "lab-7", "(bob@lab-7)"},
                      machine_name_case{"line_break", "lab\nrack", ""},
                      machine_name_case{"escape_sequence", "\x1b]0;owned\x07lab", ""},
                      // 63 bytes: a machine's name holds at most 64.
                      machine_name_case{"utf8_cut_when_shortened", utf8_name(31), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A linker that says where it runs and then waits: for ever, or until the
// file release appears and then links with ld.
std::string waiting_linker(const std::string& dir, const std::string& started, const std::string& release = "") {
  std::string linker = dir + "/slow-ld";
  std::string wait = release.empty() ? "exec sleep 60\n"
                                     : "while [ ! -e " + release + " ]; do sleep 0.02; done\nexec ld \"$@\"\n";
  std::string script = "#!/bin/sh\necho $$ > " + started + ".new\nmv " + started + ".new " + started + "\n" + wait;
  write_file(linker, std::span(reinterpret_cast<const uint8_t*>(script.data()), script.size()));
  fs::permissions(linker, fs::perms::owner_all);
  return linker;
}

// A signal while the linker runs: the tool ends its linker, removes its work
// directory and ends by the signal, leaving nothing.
class Interrupted : public ::testing::TestWithParam<int> {};

TEST_P(Interrupted, LeavesNothingBehind) {
  const int signal_number = GetParam();
  auto dir = fixture_dir("interrupted_" + std::to_string(signal_number));
  auto tmp = dir + "/tmp";
  fs::create_directories(tmp);
  std::string started = dir + "/linker-started";
  std::string linker = waiting_linker(dir, started);
  std::string out = dir + "/image.bin", kernel = build_kernel(dir, {}), list = standin_link_list(dir);
  bool sent = false;
  tool_settings settings;
  settings.meanwhile = [&](pid_t tool) {
    if (!sent && fs::exists(started)) {
      kill(tool, signal_number);
      sent = true;
    }
  };
  auto before = entries_under(dir);
  tool_run r = run_tool({"--kernel", kernel, "--out", out, "--pm-link", list, "--ld", linker}, tmp, settings);
  ASSERT_TRUE(sent) << r.output;
  EXPECT_EQ(r.signal, signal_number) << r.output;
  auto pid_text = read_file(started);
  pid_t linker_pid = std::stoi(std::string(pid_text.begin(), pid_text.end()));
  EXPECT_NE(kill(linker_pid, 0), 0) << "the linker still runs";
  EXPECT_FALSE(fs::exists(out));
  before.insert(started);
  EXPECT_EQ(left_behind(dir, before, ""), "");
  EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary work directory was left behind";
}

// A dropped remote session hangs up, and a reader that goes away breaks the
// pipe: both end a run like an interrupt.
INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGPIPE),
                         [](const auto& info) {
                           switch (info.param) {
                             case SIGINT: return std::string("sigint");
                             case SIGTERM: return std::string("sigterm");
                             case SIGHUP: return std::string("sighup");
                             default: return std::string("sigpipe");
                           }
                         });

// A run started under nohup ignores the hang-up and packs on.
TEST(IgnoredSignal, HangUpUnderNohupPacksOn) {
  auto dir = fixture_dir("interrupted_nohup");
  auto tmp = dir + "/tmp";
  fs::create_directories(tmp);
  std::string started = dir + "/linker-started", release = dir + "/linker-go";
  std::string linker = waiting_linker(dir, started, release);
  std::string out = dir + "/image.bin";
  bool sent = false;
  tool_settings settings;
  settings.in_child = [] { signal(SIGHUP, SIG_IGN); };
  settings.meanwhile = [&](pid_t tool) {
    if (!sent && fs::exists(started)) {
      kill(tool, SIGHUP);
      sent = true;
      write_file(release, {});
    }
  };
  tool_run r = run_tool({"--kernel", build_kernel(dir, {}), "--out", out, "--pm-link", standin_link_list(dir), "--ld",
                         linker},
                        tmp, settings);
  ASSERT_TRUE(sent) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(crc32_register(read_file(out)), 0u);
  EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary work directory was left behind";
}

}  // namespace
}  // namespace boot::test
