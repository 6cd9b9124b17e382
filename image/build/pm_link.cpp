/*
 * Builds the protected-mode part with an outside assembler and linker, then flattens the result
 * into plain bytes. The payload and the build constants become one object in the work directory,
 * which is linked with the inputs that the link list names; the linked ELF file is then read back
 * for its layout symbols and loadable sections. Each step takes the path or bytes that the one
 * before it produced, so the order is fixed. Both tools run through the same function, which
 * throws unless the tool exits with status 0.
 */
#include "image/build/pm_link.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "image/build/elf_file.h"
#include "image/build/interrupt.h"

extern char** environ;

namespace boot {

namespace fs = std::filesystem;

// No shell is involved, so arguments need no quoting, and a program name without a slash is looked
// up in PATH. argv must hold at least the program.
void run_program(const std::vector<std::string>& argv, const std::string& what) {
  // These pointers borrow the strings in argv, which must outlive the spawn; the null pointer ends
  // the list.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child starts with no signal held back, whatever the builder holds,
  // in a process group of its own, which an interrupt ends as a whole.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int error;
  {
    // Starting the child and recording its id happen under one hold, so an interrupt cannot fall
    // between them and leave a running child that nobody ends.
    interrupts_held hold;
    error = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    if (error == 0) on_interrupt_end_child(pid);
  }
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (error != 0) throw build_error("cannot run " + argv[0] + ": " + std::strerror(error));
  // Waited for without reaping, so that the process id cannot be reused
  // while an interrupt may still end it.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    interrupts_held hold;
    // The id is forgotten before waitpid reaps the child, because from then on the system may give
    // the same number to another process.
    on_interrupt_end_child(0);
    waitpid(pid, &status, 0);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                      : "ended by signal " + std::to_string(WTERMSIG(status));
  throw build_error(what + " failed: " + argv[0] + " " + how);
}

// Input order is kept, since it becomes the linker's argument order. If several lines name a
// script, the last one wins.
pm_link_list read_pm_link_list(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw build_error("cannot open the protected-mode link list " + path);
  fs::path base = fs::path(path).parent_path();
  // Relative names count from the list's own directory, not from where the tool was started.
  auto resolve = [&](const std::string& p) { return fs::path(p).is_absolute() ? p : (base / p).string(); };
  pm_link_list list;
  std::string line;
  while (std::getline(in, line)) {
    // Trimming "\r" as well lets a list with CRLF line ends work: "  a.o\r" gives b = 2 and e = 4,
    // hence "a.o".
    auto b = line.find_first_not_of(" \t\r");
    auto e = line.find_last_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    line = line.substr(b, e - b + 1);
    // Accepts the script both as "-T name" and as "-Tname".
    if (line.rfind("-T", 0) == 0) {
      auto s = line.substr(2);
      s.erase(0, s.find_first_not_of(" \t"));
      list.script = resolve(s);
    } else if (line.size() > 3 && line.compare(line.size() - 3, 3, ".ld") == 0) {
      list.script = resolve(line);
    } else {
      list.inputs.push_back(resolve(line));
    }
  }
  if (list.script.empty()) throw build_error(path + " names no linker script");
  if (list.inputs.empty()) throw build_error(path + " names no objects");
  return list;
}

namespace {

// A path as the body of an assembler string literal.
std::string assembler_string(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Inside an assembler string a bare quote would end the path and a backslash would start an
    // escape.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// The assembler pulls the payload in from its data file with .incbin, so the generated source
// stays small whatever the payload's size.
std::string make_payload_object(const std::string& dir, const std::vector<uint8_t>& payload,
                                const build_constants& c, const std::string& assembler) {
  fs::path d(dir);
  std::string data = (d / payload_data_file).string(), source = (d / payload_source_file).string();
  write_file(data, payload);
  // The section keeps alignment 1 so that the link may place it right after
  // the 64-bit entry's code; the padding makes its length a multiple of 16.
  size_t pad = (16 - payload.size() % 16) % 16;
  std::ostringstream s;
  s << "\t.section .payload,\"a\",@progbits\n"
       "\t.globl compressed_payload\n\t.hidden compressed_payload\n"
       "compressed_payload:\n"
       "\t.incbin \"" << assembler_string(data) << "\"\n";
  // A payload of 100 bytes leaves 4 over, so 12 zeros bring it to 112; for an exact multiple the
  // outer modulo turns 16 into 0 and no fill is written.
  if (pad) s << "\t.fill " << pad << ", 1, 0\n";
  s << "\t.section .rodata.build_constants,\"a\",@progbits\n\t.balign 8\n";
  auto sym = [&](const char* name, const char* dir_, uint64_t v) {
    s << "\t.globl " << name << "\n\t.hidden " << name << "\n\t.type " << name << ", @object\n"
      << name << ":\n\t" << dir_ << " " << v << "\n";
  };
  // With the three 8-byte values first, the two 4-byte ones fall at offsets 24 and 28, so each is
  // naturally aligned without padding.
  sym("kernel_memory_size", ".quad", c.kernel_memory_size);
  sym("kernel_code_size", ".quad", c.kernel_code_size);
  sym("relocation_window", ".quad", c.relocation_window);
  sym("compressed_length", ".long", c.compressed_length);
  sym("decompressed_payload_size", ".long", c.decompressed_payload_size);
  // This empty section tells the linker that the object needs no executable stack.
  s << "\t.section .note.GNU-stack,\"\",@progbits\n";
  std::string text = s.str();
  write_file(source, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::string object = (d / payload_object_file).string();
  run_program({assembler, "--64", "-o", object, source}, "assembling the payload object");
  return object;
}

std::string link_pm_part(const std::string& dir, const pm_link_list& list, const std::string& payload_object,
                         const std::string& linker) {
  std::string out = (fs::path(dir) / linked_part_file).string();
  // With --gc-sections, a section stays only if something kept refers to it or the script keeps
  // it, and that goes for the payload too. The map is written because the size report reads it
  // after the link.
  std::vector<std::string> argv = {linker, "-m", "elf_x86_64", "-T", list.script, "-nostdlib", "-static",
                                   "--no-dynamic-linker", "-z", "noexecstack", "--build-id=none",
                                   "--gc-sections", "-Map", pm_link_map_path(dir)};
  argv.insert(argv.end(), list.inputs.begin(), list.inputs.end());
  argv.push_back(payload_object);
  argv.push_back("-o");
  argv.push_back(out);
  run_program(argv, "linking the protected-mode part");
  return out;
}

std::string pm_link_map_path(const std::string& dir) { return (fs::path(dir) / link_map_file).string(); }

// Section addresses are used directly as offsets into the contents, so the part must be linked at
// address 0.
linked_pm_part read_linked_pm_part(const std::vector<uint8_t>& elf_bytes) {
  elf_file pm(elf_bytes);
  linked_pm_part part;
  auto& f = part.facts;
  // An absent symbol reads as 0, which callers cannot tell from a symbol whose value is 0.
  auto optional = [&](const char* name) { return pm.has_symbol(name) ? pm.symbol_value(name) : 0; };
  f.image_memory_size = pm.symbol_value("image_memory_size");
  f.relocated_copy_size = pm.symbol_value("relocated_copy_size");
  f.boot_stack_top_offset = optional("boot_stack_top_offset");
  f.boot_page_tables_offset = optional("boot_page_tables_offset");
  f.info_record_offset = pm.symbol_value("info_record_offset");
  f.compressed_offset = pm.symbol_value("compressed_offset");
  f.data_offset = pm.symbol_value("data_offset");
  f.data_file_size = pm.symbol_value("data_file_size");
  f.firmware_handover_offset = optional("firmware_handover_offset");
  f.pe_entry_offset = optional("pe_entry_offset");
  f.pe32_entry_offset = optional("pe32_entry_offset");
  part.payload_symbol = pm.symbol_value("compressed_payload");

  uint64_t end = f.data_offset + f.data_file_size;
  // Checked before the buffer is allocated, so that a wild symbol value does not become a huge
  // allocation; exactly 1 GiB still passes.
  if (end > 0x40000000) throw build_error("protected-mode part is implausibly large");
  // Starting from zeros gives gaps between sections a defined content.
  part.contents.assign(end, 0);
  for (size_t i = 0; i < pm.sections().size(); ++i) {
    const auto& s = pm.sections()[i];
    // Sections without file bytes, such as zero-initialised data, are passed over before the
    // bounds check, since they may lie beyond the end.
    if (!(s.flags & elf::shf_alloc) || s.type == elf::sht_nobits || s.size == 0) continue;
    // With an end of 0x9200, a section at 0x9000 may hold up to 0x200 bytes; one more is refused.
    if (s.addr + s.size > end)
      throw build_error("section " + pm.section_name(i) + " of the protected-mode part lies beyond its initialised data");
    auto bytes = pm.section_bytes(i);
    std::copy(bytes.begin(), bytes.end(), part.contents.begin() + s.addr);
  }
  return part;
}

}  // namespace boot
