#include "image/build/make_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>

#include "image/build/interrupt.h"
#include "image/build/pm_link.h"
#include "image/build/size_report.h"
#include "image/build/xz_payload.h"

namespace boot {

namespace fs = std::filesystem;

namespace {

constexpr char project_release[] = "0.1.0-bootimage";
constexpr char project_build_flags[] = "SMP PREEMPT";

constexpr uint64_t kernel_file_limit = 0xffffffffu - 12;

// The image written aside, in the output's directory so that the rename over
// the output stays on one file system.  Its name is made up and created
// exclusively: nothing already in the directory is followed or taken over, be
// it a link planted at a name that could be guessed, a file of the user's or
// another pack's image.  Every failure before the rename takes the file away
// again, and so does an interrupt.  Errors name the output, the file the user
// asked for.
class image_aside {
 public:
  explicit image_aside(const std::string& output) : output_(output) {
    fs::path target(output);
    std::string name = target.filename().string();
    // Room for the suffix within the longest name a directory holds.
    if (name.size() > 200) name = "make-image";
    std::string tmpl = (target.parent_path() / (name + ".partial-XXXXXX")).string();
    {
      interrupts_held hold;
      fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd_ >= 0) on_interrupt_remove_partial(tmpl);
    }
    if (fd_ < 0) throw build_error("cannot create " + output_ + ": " + std::strerror(errno));
    path_ = tmpl;
    // The permissions a file created for the output would have had.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
  }
  image_aside(const image_aside&) = delete;
  image_aside& operator=(const image_aside&) = delete;
  ~image_aside() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    on_interrupt_remove_partial("");
  }

  void write(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw build_error("cannot write " + output_ + ": " + (n < 0 ? std::strerror(errno) : "no progress"));
      done += static_cast<size_t>(n);
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw build_error("cannot write " + output_ + ": " + std::strerror(errno));
  }

  // Puts the whole image in the output's place.
  void rename_over_output() {
    interrupts_held hold;
    if (::rename(path_.c_str(), output_.c_str()) != 0)
      throw build_error("cannot create " + output_ + ": " + std::strerror(errno));
    path_.clear();
    on_interrupt_remove_partial("");
  }

 private:
  std::string output_;
  std::string path_;
  int fd_ = -1;
};

struct temp_dir {
  temp_dir() = default;
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string path;
  bool owned = false;
  ~temp_dir() {
    std::error_code ec;
    if (owned) fs::remove_all(path, ec);
    if (owned) on_interrupt_remove_work_dir("");
  }
};

// The file that --out names, after its symbolic links: a regular file (or
// none yet), which is replaced whole, or a character device, which is written
// through.  Anything else is refused before any work is done.
struct output_target {
  std::string path;
  bool device = false;
};

void refuse_output_kind(const std::string& path, mode_t mode) {
  const char* kind = S_ISDIR(mode) ? "directory" : S_ISFIFO(mode) ? "FIFO" : S_ISSOCK(mode) ? "socket" :
                     S_ISBLK(mode) ? "block device" : "special file";
  throw build_error("output " + path + " is a " + kind + ", not a regular file or a character device");
}

output_target resolve_output(const std::string& out) {
  std::string path = out;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {path, false};
      throw build_error("cannot examine " + path + ": " + std::strerror(errno));
    }
    if (S_ISREG(st.st_mode)) return {path, false};
    if (S_ISCHR(st.st_mode)) return {path, true};
    if (!S_ISLNK(st.st_mode)) refuse_output_kind(path, st.st_mode);
    std::error_code ec;
    fs::path link = fs::read_symlink(path, ec);
    if (ec) throw build_error("cannot read the symbolic link " + path + ": " + ec.message());
    std::string next = link.is_absolute() ? link.string() : (fs::path(path).parent_path() / link).string();
    // A link of a process's open files (which /dev/stdout and /dev/fd/N
    // lead to) to a pipe, a socket or a deleted file names no path, only
    // "pipe:[N]" or the like; what it leads to is what the system finds
    // through the link itself.  Only the user's name for it means anything.
    struct stat through;
    if (::lstat(next.c_str(), &st) != 0 && errno == ENOENT && ::stat(path.c_str(), &through) == 0) {
      if (S_ISCHR(through.st_mode)) return {path, true};
      if (S_ISREG(through.st_mode))
        throw build_error("output " + out + " leads to a file without a name, which cannot be replaced");
      refuse_output_kind(out, through.st_mode);
    }
    path = next;
  }
  throw build_error("output " + out + " leads through too many symbolic links");
}

// The directory the protected-mode part is linked in: the one asked for, or
// a new one in $TMPDIR (else /tmp), made before any work is done so that a
// TMPDIR that cannot hold it is named at once.
void make_work_dir(const std::string& requested, temp_dir& work) {
  if (!requested.empty()) {
    std::error_code ec;
    fs::create_directories(requested, ec);
    if (ec) throw build_error("cannot create the work directory " + requested + ": " + ec.message());
    work.path = requested;
    return;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  bool from_tmpdir = tmpdir && *tmpdir;
  std::string parent = from_tmpdir ? tmpdir : "/tmp";
  std::string tmpl = (fs::path(parent) / "make-image-XXXXXX").string();
  interrupts_held hold;
  if (!mkdtemp(tmpl.data())) {
    std::string reason = std::strerror(errno);
    throw build_error("cannot create a temporary directory in " + (from_tmpdir ? "TMPDIR " : std::string()) +
                      parent + ": " + reason);
  }
  work.path = tmpl;
  work.owned = true;
  on_interrupt_remove_work_dir(work.path);
}

// The release text is one line of printable characters, whoever supplies the
// account and host: no line break or escape sequence reaches a screen or log
// that shows it, and shortening it never cuts a character in two.
void check_release_part(const std::string& value, const std::string& source) {
  for (char c : value)
    if (c < 0x20 || c > 0x7e) throw build_error(source + " holds a character other than printable ASCII");
}

// A value from the environment for the release text, or the fallback when it
// is unset or empty; the fallback's source is named when it breaks the rule,
// with the variable that replaces it.
std::string release_part(const char* variable, const std::string& fallback, const std::string& fallback_source) {
  const char* value = std::getenv(variable);
  if (!value || !*value) {
    check_release_part(fallback, fallback_source + " (the fallback when " + variable + " is unset)");
    return fallback;
  }
  check_release_part(value, variable);
  return value;
}

}  // namespace

std::string default_release_text() {
  const char* user = std::getenv("USER");
  char host[256] = "localhost";
  gethostname(host, sizeof host - 1);
  host[sizeof host - 1] = '\0';
  std::string account = release_part("BOOTIMAGE_BUILD_ACCOUNT", user && *user ? user : "builder", "USER");
  std::string machine = release_part("BOOTIMAGE_BUILD_HOST", host, "the machine's name");
  // A fixed build date makes images reproducible when the caller asks for it;
  // a date that is not one must not quietly become 1970 or today.
  std::time_t t = std::time(nullptr);
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
    std::string text = epoch;
    if (text.find_first_not_of("0123456789") != std::string::npos)
      throw build_error("SOURCE_DATE_EPOCH \"" + text + "\" is not a number of seconds since 1970");
    errno = 0;
    unsigned long long seconds = std::strtoull(epoch, nullptr, 10);
    t = static_cast<std::time_t>(seconds);
    if (errno == ERANGE || seconds > static_cast<unsigned long long>(std::numeric_limits<std::time_t>::max()) ||
        std::gmtime(&t) == nullptr)
      throw build_error("SOURCE_DATE_EPOCH " + text + " is out of range");
  }
  char date[64];
  std::strftime(date, sizeof date, "%a %b %e %H:%M:%S UTC %Y", std::gmtime(&t));
  return make_release_text(project_release, account, machine, 1, project_build_flags, date);
}

pack_result pack_kernel(const pack_options& o) {
  pack_result result;
  // What the environment and the output say is checked before the work.
  output_target out = resolve_output(o.out_path);
  // Packing a kernel over itself would leave neither it nor a usable image.
  struct stat kernel_st, out_st;
  if (::stat(o.kernel_path.c_str(), &kernel_st) == 0 && ::stat(out.path.c_str(), &out_st) == 0 &&
      kernel_st.st_dev == out_st.st_dev && kernel_st.st_ino == out_st.st_ino)
    throw build_error("output " + o.out_path + " is the kernel file " + o.kernel_path);
  std::string release = o.release_text.empty() ? default_release_text() : o.release_text;
  temp_dir work;
  make_work_dir(o.work_dir, work);
  // The payload's sizes are 32-bit and the relocation table takes at least
  // its three zero words, which bounds the kernel file before it is read.
  std::vector<uint8_t> kernel_bytes = read_file(o.kernel_path, kernel_file_limit, "kernel file");

  // Inspect the kernel.  An unchecked pack carries the file as it is, so that
  // the image's own checks meet exactly what the file says; it may even be
  // no ELF file at all (for testing the unpacker's refusal) and then gets an
  // empty relocation table and sizes taken from the file.
  std::unique_ptr<elf_file> kernel;
  try {
    kernel = std::make_unique<elf_file>(kernel_bytes);
  } catch (const build_error& e) {
    if (!o.unchecked) throw;
    result.warning = std::string("kernel is not an ELF file (") + e.what() + "), packed as it is";
  }
  uint64_t n = kernel_bytes.size();
  if (kernel) {
    if (!o.unchecked) check_kernel_conformance(*kernel, n);
    try {
      result.kernel = describe_kernel(*kernel, n);
    } catch (const build_error& e) {
      if (!o.unchecked) throw;
      result.warning = e.what();
      result.kernel = {n, 0, n, n, n};
    }
    // A kind of relocation without a list cannot be packed even unchecked:
    // the kernel would run with stale fields.
    result.relocations = collect_relocations(*kernel, largest_virtual_offset(result.kernel.memory_size));
  } else {
    result.kernel = {n, 0, n, n, n};
  }
  std::vector<uint8_t> table = encode_relocation_table(result.relocations);

  // The payload is what the kernel proper needs: its executable without
  // symbols, string tables, debug or relocation sections, then the table.
  bool stripped = kernel && !o.unchecked;
  uint64_t decoded_size = (stripped ? executable_size(*kernel) : n) + table.size();
  if (decoded_size > 0xffffffffu) throw build_error("kernel and relocation table exceed 4 GiB");
  if (!o.unchecked) check_unpack_size(decoded_size, result.kernel.memory_size);
  std::vector<uint8_t> decoded = stripped ? executable_image(*kernel) : std::move(kernel_bytes);
  kernel.reset();
  std::vector<uint8_t>().swap(kernel_bytes);
  decoded.insert(decoded.end(), table.begin(), table.end());
  std::vector<uint8_t> payload = compress_payload(decoded);
  std::span<const uint8_t> stream(payload.data(), payload.size() - 4);

  payload_facts pf;
  pf.compressed_length = static_cast<uint32_t>(payload.size());
  pf.decompressed_size = static_cast<uint32_t>(decoded.size());
  pf.decoder_lead = measure_decoder_lead(stream, decoded.size());
  pf.kernel_memory_size = result.kernel.memory_size;

  build_constants constants{pf.compressed_length, pf.decompressed_size, result.kernel.memory_size,
                            result.kernel.code_size, result.kernel.relocation_window};
  pm_link_list list = read_pm_link_list(o.pm_link_list);
  std::string object = make_payload_object(work.path, payload, constants, o.assembler);
  std::string pm_elf = link_pm_part(work.path, list, object, o.linker);
  std::vector<uint8_t> pm_elf_bytes = read_file(pm_elf);
  linked_pm_part pm = read_linked_pm_part(pm_elf_bytes);

  if (pm.payload_symbol != pm.facts.compressed_offset)
    throw build_error("the link's compressed_offset does not match compressed_payload");
  if (pm.facts.compressed_offset + payload.size() > pm.contents.size() ||
      !std::equal(payload.begin(), payload.end(), pm.contents.begin() + pm.facts.compressed_offset))
    throw build_error("the payload did not land at compressed_offset in the linked part");

  release.resize(image_layout::release_string_length, ' ');
  image_parts parts{std::move(pm.contents), pm.facts, pf, release, {}};
  std::string setup = o.setup_path;
  if (setup.empty()) {
    fs::path beside = fs::path(o.pm_link_list).parent_path() / "setup" / "setup.bin";
    if (fs::exists(beside)) setup = beside.string();
  }
  if (!setup.empty()) parts.setup_program = read_file(setup);
  result.setup_stand_in = setup.empty();
  std::vector<uint8_t> file = assemble_image_file(parts, &result.image);
  std::vector<uint8_t> map = read_file(pm_link_map_path(work.path));
  result.overhead = measure_overhead(std::string(map.begin(), map.end()), pm_elf_bytes, pm.facts,
                                     result.image.file_size, pf.compressed_length);
  if (out.device) {
    write_file(out.path, file);
  } else {
    // Written aside and renamed, so that a failed pack never leaves a
    // half-written image that looks newer than its inputs, and packs into
    // the same output side by side each put a whole image there.
    image_aside partial(out.path);
    partial.write(file);
    partial.rename_over_output();
  }

  result.compressed_length = pf.compressed_length;
  result.decompressed_size = pf.decompressed_size;
  result.compressed_offset = pm.facts.compressed_offset;
  result.image_memory_size = pm.facts.image_memory_size;
  return result;
}

std::string describe_pack(const pack_options& o, const pack_result& r) {
  char line[512];
  std::snprintf(line, sizeof line,
                "%s: %llu bytes (setup 0x5000, protected-mode part 0x%llx, payload %llu bytes from %llu), "
                "work area 0x%llx, memory image 0x%llx, kernel memory 0x%llx, relocations %zu/%zu/%zu "
                "(64-bit/inverse/32-bit)%s%s%s",
                o.out_path.c_str(), static_cast<unsigned long long>(r.image.file_size),
                static_cast<unsigned long long>(r.image.pm_size),
                static_cast<unsigned long long>(r.compressed_length),
                static_cast<unsigned long long>(r.decompressed_size),
                static_cast<unsigned long long>(r.image.work.size),
                static_cast<unsigned long long>(r.image_memory_size),
                static_cast<unsigned long long>(r.kernel.memory_size), r.relocations.add64.size(),
                r.relocations.inverse32.size(), r.relocations.add32.size(), o.unchecked ? ", unchecked" : "",
                r.setup_stand_in ? ", no setup program (the BIOS entry halts)" : "",
                r.warning.empty() ? "" : ("; " + r.warning).c_str());
  return std::string(line) + "; " + describe_overhead(r.overhead);
}

}  // namespace boot
