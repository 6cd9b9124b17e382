// make-image: packs a kernel proper into a boot image file.
//
//   make-image --kernel FILE --out FILE --pm-link pm-link.txt
//              [--setup setup.bin] [--unchecked] [--work-dir DIR] [--as PROG] [--ld PROG]
//              [--release TEXT]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "image/build/interrupt.h"
#include "image/build/make_image.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: make-image --kernel FILE --out FILE --pm-link FILE [--setup FILE] [--unchecked]\n"
               "                  [--work-dir DIR] [--as PROG] [--ld PROG] [--release TEXT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  boot::pack_options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--kernel") ok = value(o.kernel_path);
    else if (a == "--out") ok = value(o.out_path);
    else if (a == "--pm-link") ok = value(o.pm_link_list);
    else if (a == "--setup") ok = value(o.setup_path);
    else if (a == "--work-dir") ok = value(o.work_dir);
    else if (a == "--as") ok = value(o.assembler);
    else if (a == "--ld") ok = value(o.linker);
    else if (a == "--release") ok = value(o.release_text);
    else if (a == "--unchecked") o.unchecked = true;
    else ok = false;
    if (!ok) return usage();
  }
  if (o.kernel_path.empty() || o.out_path.empty() || o.pm_link_list.empty()) return usage();
  // A write beyond the file-size limit then fails like a full disk, with a
  // message and the partial file removed, instead of killing the tool.
  std::signal(SIGXFSZ, SIG_IGN);
  boot::clean_up_on_interrupt();
  try {
    auto result = boot::pack_kernel(o);
    std::printf("%s\n", boot::describe_pack(o, result).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-image: %s\n", e.what());
    return 1;
  }
  return 0;
}
