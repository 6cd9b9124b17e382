// The make-image command on damaged and unusual inputs: every refusal is one
// line naming the problem, exit status 1, and neither the image, nor its
// partial file, nor a temporary work directory left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "image/build/elf_file.h"
#include "tests/unit/build/fixture.h"

namespace boot::test {
namespace {

namespace fs = std::filesystem;

struct tool_run {
  int status = -1;    // exit status, or -1 when killed or timed out
  std::string output;  // standard output and error
  long peak_kib = 0;   // the tool's peak resident memory
};

// Runs the real tool with its output captured, an empty temporary directory
// of its own and, optionally, a limit on the size of the files it writes.
// A tool that has not finished after `seconds` is killed.
tool_run run_tool(const std::vector<std::string>& args, const std::string& tmpdir,
                  std::optional<rlim_t> file_size_limit = std::nullopt, int seconds = 30) {
  std::vector<std::string> argv = {MAKE_IMAGE_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string tmp_env = "TMPDIR=" + tmpdir;

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    putenv(tmp_env.data());
    // A regression that reads a huge file whole should fail fast here
    // rather than take the machine's memory.
    setenv("ASAN_OPTIONS", "max_allocation_size_mb=1024:allocator_may_return_null=1", 1);
#ifndef BUILDER_SANITIZED
    rlimit as{rlim_t(2) << 30, rlim_t(2) << 30};
    setrlimit(RLIMIT_AS, &as);
#endif
    if (file_size_limit) {
      rlimit fs_limit{*file_size_limit, *file_size_limit};
      setrlimit(RLIMIT_FSIZE, &fs_limit);
    }
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  tool_run r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) continue;
    char buf[4096];
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.peak_kib = usage.ru_maxrss;
  if (killed) r.output += "(killed after " + std::to_string(seconds) + " s)";
  r.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Edits in an ELF file that keep it readable.
using file_edit = std::function<void(std::vector<uint8_t>&)>;

elf64_file_header header_of(const std::vector<uint8_t>& f) {
  elf64_file_header h;
  std::memcpy(&h, f.data(), sizeof h);
  return h;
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

file_edit section_header(const std::string& name, std::function<void(elf64_section_header&)> edit) {
  return [=](std::vector<uint8_t>& f) {
    elf_file elf(f);
    for (size_t i = 0; i < elf.sections().size(); ++i) {
      if (elf.section_name(i) != name) continue;
      auto s = elf.sections()[i];
      edit(s);
      std::memcpy(f.data() + elf.header().shoff + i * sizeof s, &s, sizeof s);
      return;
    }
    FAIL() << "the fixture kernel has no section " << name;
  };
}

enum class unchecked_pack { not_tried, packs, refused };

using input_maker = std::function<std::string(const std::string& dir)>;

struct damage_case {
  damage_case(const char* name_, input_maker make_, std::string message_,
              unchecked_pack unchecked_ = unchecked_pack::not_tried)
      : name(name_), make(std::move(make_)), message(std::move(message_)), unchecked(unchecked_) {}
  damage_case& limit_file_size(rlim_t bytes) {
    file_size_limit = bytes;
    return *this;
  }
  damage_case& occupy_output() {
    out_is_directory = true;
    return *this;
  }
  damage_case& limit_memory(long kib) {
    peak_kib_limit = kib;
    return *this;
  }

  const char* name;
  input_maker make;       // makes the input in dir, returns the path given as --kernel
  std::string message;    // part of the one line after "make-image: "
  unchecked_pack unchecked;
  std::optional<rlim_t> file_size_limit;  // makes writing the image fail part-way
  bool out_is_directory = false;          // makes the final rename fail
  long peak_kib_limit = 0;                // when set, the most memory the refusal may take
};

void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

input_maker edited_kernel(file_edit edit, kernel_recipe recipe = {}) {
  return [=](const std::string& dir) {
    auto file = read_file(build_kernel(dir, recipe));
    edit(file);
    write_file(dir + "/damaged.elf", file);
    return dir + "/damaged.elf";
  };
}

input_maker fixture_kernel(kernel_recipe recipe = {}) {
  return [=](const std::string& dir) { return build_kernel(dir, recipe); };
}

class DamagedInput : public ::testing::TestWithParam<damage_case> {};

TEST_P(DamagedInput, IsRefusedWithoutLeavingFiles) {
  const auto& c = GetParam();
  auto dir = fixture_dir(std::string("damaged_") + c.name);
  auto tmp = dir + "/tmp";
  fs::create_directories(tmp);
  std::string kernel = c.make(dir);
  std::string out = dir + "/image.bin";
  if (c.out_is_directory) fs::create_directories(out + "/occupied");
  std::vector<std::string> args = {"--kernel", kernel, "--out", out, "--pm-link", standin_link_list(dir)};

  tool_run r = run_tool(args, tmp, c.file_size_limit);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output.rfind("make-image: ", 0), 0u) << r.output;
  EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  if (c.out_is_directory) {
    EXPECT_TRUE(fs::exists(out + "/occupied"));
  } else {
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_FALSE(fs::exists(out + ".partial"));
  EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary work directory was left behind";
  if (c.peak_kib_limit) {
    EXPECT_LT(r.peak_kib, c.peak_kib_limit);
  }

  if (c.unchecked == unchecked_pack::not_tried) return;
  args.push_back("--unchecked");
  r = run_tool(args, tmp);
  if (c.unchecked == unchecked_pack::packs) {
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::is_regular_file(out));
  } else {
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_FALSE(fs::exists(out + ".partial"));
  EXPECT_TRUE(fs::is_empty(tmp));
}

kernel_recipe without_relocations() {
  kernel_recipe r;
  r.emit_relocs = false;
  return r;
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
        // Relocation sections.
        damage_case("relocations_for_a_missing_section",
                    edited_kernel(section_header(".rela.data", [](auto& s) { s.info = 99; })),
                    "relocation section .rela.data patches section 99, which does not exist",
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
        // Writing the image.
        damage_case("file_size_limit_reached", fixture_kernel(), "image.bin.partial: File too large")
            .limit_file_size(16 << 10),
        damage_case("output_is_a_directory", fixture_kernel(),
                    "image.bin is a directory, not a regular file or a character device")
            .occupy_output()),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace boot::test
