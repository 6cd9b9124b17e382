#include "image/build/elf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace boot {

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

namespace {

// Bounds check that cannot overflow: [offset, offset + count * size) inside n.
bool range_inside(uint64_t offset, uint64_t count, uint64_t size, uint64_t n) {
  if (offset > n) return false;
  if (size != 0 && count > (n - offset) / size) return false;
  return true;
}

template <typename T>
T load(std::span<const uint8_t> bytes, uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace

elf_file::elf_file(std::span<const uint8_t> bytes) : bytes_(bytes) {
  static constexpr uint8_t magic[4] = {0x7f, 'E', 'L', 'F'};
  if (bytes.size() < sizeof(elf64_file_header) || std::memcmp(bytes.data(), magic, 4) != 0)
    throw build_error("not an ELF file (bad magic)");
  header_ = load<elf64_file_header>(bytes, 0);
  if (header_.ident[4] != 2) throw build_error("not a 64-bit ELF file");
  if (header_.ident[5] != 1) throw build_error("not a little-endian ELF file");

  if (header_.phnum != 0) {
    if (header_.phentsize != sizeof(elf64_program_header))
      throw build_error("ELF program headers are not 56 bytes each");
    if (!range_inside(header_.phoff, header_.phnum, sizeof(elf64_program_header), bytes.size()))
      throw build_error("ELF program-header table lies outside the file");
    for (unsigned i = 0; i < header_.phnum; ++i)
      phdrs_.push_back(load<elf64_program_header>(bytes, header_.phoff + i * sizeof(elf64_program_header)));
  }
  if (header_.shnum != 0) {
    if (header_.shentsize != sizeof(elf64_section_header))
      throw build_error("ELF section headers are not 64 bytes each");
    if (!range_inside(header_.shoff, header_.shnum, sizeof(elf64_section_header), bytes.size()))
      throw build_error("ELF section-header table lies outside the file");
    for (unsigned i = 0; i < header_.shnum; ++i)
      shdrs_.push_back(load<elf64_section_header>(bytes, header_.shoff + i * sizeof(elf64_section_header)));
    for (const auto& s : shdrs_)
      if (s.type != elf::sht_nobits && !range_inside(s.offset, 1, s.size, bytes.size()))
        throw build_error("ELF section lies outside the file");
  }
}

std::span<const uint8_t> elf_file::section_bytes(size_t index) const {
  const auto& s = shdrs_.at(index);
  if (s.type == elf::sht_nobits) return {};
  return bytes_.subspan(s.offset, s.size);
}

std::string elf_file::string_at(size_t strtab_index, uint32_t offset) const {
  if (strtab_index >= shdrs_.size()) return {};
  auto table = section_bytes(strtab_index);
  if (offset >= table.size()) return {};
  const char* start = reinterpret_cast<const char*>(table.data()) + offset;
  return std::string(start, strnlen(start, table.size() - offset));
}

std::string elf_file::section_name(size_t index) const {
  return string_at(header_.shstrndx, shdrs_.at(index).name);
}

std::vector<elf_symbol> elf_file::symbols(size_t symtab_index) const {
  const auto& s = shdrs_.at(symtab_index);
  auto raw = section_bytes(symtab_index);
  std::vector<elf_symbol> out;
  for (size_t off = 0; off + sizeof(elf64_symbol) <= raw.size(); off += sizeof(elf64_symbol)) {
    auto sym = load<elf64_symbol>(raw, off);
    out.push_back({string_at(s.link, sym.name), sym.value, sym.shndx,
                   static_cast<uint8_t>(sym.info >> 4), static_cast<uint8_t>(sym.info & 0xf)});
  }
  return out;
}

std::vector<elf_symbol> elf_file::symbols() const {
  for (size_t i = 0; i < shdrs_.size(); ++i)
    if (shdrs_[i].type == elf::sht_symtab) return symbols(i);
  return {};
}

bool elf_file::has_symbol(const std::string& name) const {
  for (const auto& sym : symbols())
    if (sym.name == name) return true;
  return false;
}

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
    size_t step = s.type == elf::sht_rela ? sizeof(elf64_rela) : sizeof(elf64_rel);
    // A torn last entry would silently drop a field from the table.
    if (section_bytes(i).size() % step != 0)
      throw build_error("relocation section " + rs.name + ": size " + std::to_string(section_bytes(i).size()) +
                        " is not a whole number of " + std::to_string(step) + "-byte entries");
    out.push_back(std::move(rs));
  }
  return out;
}

std::vector<elf_relocation> elf_file::relocations(const elf_relocation_section& section) const {
  auto raw = section_bytes(section.index);
  bool rela = shdrs_.at(section.index).type == elf::sht_rela;
  size_t step = rela ? sizeof(elf64_rela) : sizeof(elf64_rel);
  std::vector<elf_relocation> out;
  out.reserve(raw.size() / step);
  for (size_t off = 0; off + step <= raw.size(); off += step) {
    if (rela) {
      auto e = load<elf64_rela>(raw, off);
      out.push_back({e.offset, static_cast<uint32_t>(e.info), static_cast<uint32_t>(e.info >> 32), e.addend});
    } else {
      auto e = load<elf64_rel>(raw, off);
      out.push_back({e.offset, static_cast<uint32_t>(e.info), static_cast<uint32_t>(e.info >> 32), 0});
    }
  }
  return out;
}

namespace {

std::string system_reason() { return std::strerror(errno); }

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
  std::vector<uint8_t> bytes(size);
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::read(f.fd, bytes.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw build_error("cannot read " + path + ": " + system_reason());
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
    if (n <= 0) throw build_error("cannot write " + path + ": " + (n < 0 ? system_reason() : "no progress"));
    done += static_cast<size_t>(n);
  }
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) throw build_error("cannot write " + path + ": " + system_reason());
}

}  // namespace boot
