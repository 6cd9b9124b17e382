/*
 * Turns the bytes of an ELF64 file into tables the image builder can query, and moves whole files
 * between disk and memory. The constructor does the validation: it reads the header, copies the
 * program and section headers into vectors, and checks that each section's contents lie inside the
 * file. The later queries start from those copied headers and decode names, symbols and
 * relocations anew on each call, with no caching. Faults of the reader and failed system calls
 * alike end as build_error, so callers need no error codes.
 */
#include "image/build/elf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace boot {

// The longest result is 18 characters ("0x" and 16 digits) plus the terminating zero, so the
// buffer cannot truncate.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

namespace {

// The builder's words for the reader's faults.
const char* fault_message(elf_fault fault) {
  switch (fault) {
    // A file too short to hold a header gets the same message as one with the wrong magic.
    case elf_fault::too_short:
    case elf_fault::bad_magic:
      return "not an ELF file (bad magic)";
    case elf_fault::not_64bit:
      return "not a 64-bit ELF file";
    case elf_fault::not_little_endian:
      return "not a little-endian ELF file";
    case elf_fault::program_header_size:
      return "ELF program headers are not 56 bytes each";
    case elf_fault::program_headers_outside:
      return "ELF program-header table lies outside the file";
    case elf_fault::section_header_size:
      return "ELF section headers are not 64 bytes each";
    case elf_fault::section_headers_outside:
      return "ELF section-header table lies outside the file";
    case elf_fault::none:
      break;
  }
  return "";
}

// Lets the constructor chain the reader's steps: elf_fault::none passes through, any other value
// throws.
void refuse(elf_fault fault) {
  if (fault != elf_fault::none) throw build_error(fault_message(fault));
}

}  // namespace

// The span is kept, not copied, so the caller's bytes must outlive this object and the views it
// hands out.
elf_file::elf_file(std::span<const uint8_t> bytes) : bytes_(bytes), reader_(bytes.data(), bytes.size()) {
  refuse(reader_.read_header());
  elf_table<elf64_program_header> phdrs;
  refuse(reader_.program_headers(&phdrs));
  for (u64 i = 0; i < phdrs.count; ++i) phdrs_.push_back(phdrs[i]);
  elf_table<elf64_section_header> shdrs;
  refuse(reader_.section_headers(&shdrs));
  for (u64 i = 0; i < shdrs.count; ++i) shdrs_.push_back(shdrs[i]);
  for (const auto& s : shdrs_)
    if (!reader_.contents_inside(s)) throw build_error("ELF section lies outside the file");
}

// An index past the section table throws std::out_of_range from at(), not build_error.
std::span<const uint8_t> elf_file::section_bytes(size_t index) const {
  const elf_bytes contents = reader_.contents(shdrs_.at(index));
  return {contents.data, contents.size};
}

// Names that run to the end of their table are taken as far as they go.
std::string elf_file::string_at(size_t strtab_index, uint32_t offset) const {
  // A link to a section that does not exist yields an empty name instead of an exception.
  if (strtab_index >= shdrs_.size()) return {};
  const elf_string name = elf_reader::string_at(reader_.contents(shdrs_[strtab_index]), offset);
  return std::string(name.text, name.length);
}

std::string elf_file::section_name(size_t index) const {
  return string_at(header().shstrndx, shdrs_.at(index).name);
}

// Keeps the table's order and drops no entry, so the symbol index of a relocation can be used
// directly as an index into the result.
std::vector<elf_symbol> elf_file::symbols(size_t symtab_index) const {
  const auto& s = shdrs_.at(symtab_index);
  const elf_table<elf64_symbol> table = reader_.entries<elf64_symbol>(s);
  std::vector<elf_symbol> out;
  for (u64 i = 0; i < table.count; ++i) {
    const elf64_symbol sym = table[i];
    out.push_back({string_at(s.link, sym.name), sym.value, sym.shndx, elf::symbol_binding(sym.info),
                   elf::symbol_kind(sym.info)});
  }
  return out;
}

std::vector<elf_symbol> elf_file::symbols() const {
  for (size_t i = 0; i < shdrs_.size(); ++i)
    if (shdrs_[i].type == elf::sht_symtab) return symbols(i);
  return {};
}

// Decodes the whole symbol table on each call; for many lookups, fetch symbols() once and search
// that.
bool elf_file::has_symbol(const std::string& name) const {
  for (const auto& sym : symbols())
    if (sym.name == name) return true;
  return false;
}

// With duplicate names the first in table order wins.
uint64_t elf_file::symbol_value(const std::string& name) const {
  for (const auto& sym : symbols())
    if (sym.name == name) return sym.value;
  throw build_error("symbol " + name + " is missing from the link");
}

std::vector<elf_relocation_section> elf_file::relocation_sections() const {
  std::vector<elf_relocation_section> out;
  for (size_t i = 0; i < shdrs_.size(); ++i) {
    const auto& s = shdrs_[i];
    if (s.type != elf::sht_rela && s.type != elf::sht_rel) continue;
    elf_relocation_section rs;
    rs.name = section_name(i);
    rs.index = static_cast<uint32_t>(i);
    rs.target_section = s.info;
    rs.symbol_table = s.link;
    // The step is 24 bytes for RELA and 16 for REL: a RELA section of 50 bytes leaves 50 % 24 = 2
    // and is refused.
    size_t step = s.type == elf::sht_rela ? sizeof(elf64_rela) : sizeof(elf64_rel);
    // A torn last entry would silently drop a field from the table.
    if (section_bytes(i).size() % step != 0)
      throw build_error("relocation section " + rs.name + ": size " + std::to_string(section_bytes(i).size()) +
                        " is not a whole number of " + std::to_string(step) + "-byte entries");
    out.push_back(std::move(rs));
  }
  return out;
}

// The entry format comes from the section header again, since the record passed in does not carry
// it.
std::vector<elf_relocation> elf_file::relocations(const elf_relocation_section& section) const {
  const auto& s = shdrs_.at(section.index);
  std::vector<elf_relocation> out;
  if (s.type == elf::sht_rela) {
    const elf_table<elf64_rela> table = reader_.entries<elf64_rela>(s);
    out.reserve(table.count);
    for (u64 i = 0; i < table.count; ++i) {
      const elf64_rela e = table[i];
      out.push_back({e.offset, elf::relocation_type(e.info), elf::relocation_symbol(e.info), e.addend});
    }
  } else {
    const elf_table<elf64_rel> table = reader_.entries<elf64_rel>(s);
    out.reserve(table.count);
    for (u64 i = 0; i < table.count; ++i) {
      const elf64_rel e = table[i];
      // REL entries have no addend of their own; it sits in the field to be patched, so the 0 here
      // does not mean that the addend is zero.
      out.push_back({e.offset, elf::relocation_type(e.info), elf::relocation_symbol(e.info), 0});
    }
  }
  return out;
}

namespace {

std::string system_reason() { return std::strerror(errno); }

// Closes the descriptor on every way out, including a throw; -1 means there is nothing to close.
// Do not copy it, or both copies would close the same number.
struct file_descriptor {
  int fd = -1;
  ~file_descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::vector<uint8_t> read_file(const std::string& path, uint64_t max_bytes, const std::string& what) {
  // Non-blocking, so that opening a pipe without a writer returns at once.
  file_descriptor f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (f.fd < 0) throw build_error("cannot open " + path + ": " + system_reason());
  struct stat st;
  if (::fstat(f.fd, &st) != 0) throw build_error("cannot examine " + path + ": " + system_reason());
  if (!S_ISREG(st.st_mode)) throw build_error(what + " " + path + " is not a regular file");
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes)
    throw build_error(what + " " + path + " is too large (" + std::to_string(size) + " bytes, at most " +
                      std::to_string(max_bytes) + ")");
  // The length is fixed here: bytes appended to the file later are not read.
  std::vector<uint8_t> bytes(size);
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::read(f.fd, bytes.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw build_error("cannot read " + path + ": " + system_reason());
    // End of file before the expected size; without this check the loop would never finish.
    if (n == 0) throw build_error(path + " became shorter while it was read");
    done += static_cast<uint64_t>(n);
  }
  return bytes;
}

void write_file(const std::string& path, std::span<const uint8_t> bytes) {
  file_descriptor f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (f.fd < 0) throw build_error("cannot create " + path + ": " + system_reason());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure too, since retrying it could spin forever.
    if (n <= 0) throw build_error("cannot write " + path + ": " + (n < 0 ? system_reason() : "no progress"));
    done += static_cast<size_t>(n);
  }
  // Taken away from the guard first, so that the descriptor is closed exactly once even when the
  // throw below runs the destructor. Closing by hand is needed because the destructor ignores the
  // result.
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) throw build_error("cannot write " + path + ": " + system_reason());
}

}  // namespace boot
