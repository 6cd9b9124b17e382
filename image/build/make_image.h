// Packs a kernel proper into a boot image file: relocation table, payload,
// protected-mode link, file layout.
#pragma once

#include <cstdint>
#include <string>

#include "image/build/image_file.h"
#include "image/build/kernel_elf.h"
#include "image/build/size_report.h"

namespace boot {

struct pack_options {
  std::string kernel_path;
  std::string out_path;
  std::string pm_link_list;  // pm-link.txt
  // The linked 16-bit setup program; empty: setup/setup.bin beside
  // pm-link.txt, or, when there is none, a setup entry that only halts.
  std::string setup_path;
  std::string work_dir;      // empty: a temporary directory, removed afterwards
  std::string assembler = "as";
  std::string linker = "ld";
  bool unchecked = false;    // skip the kernel's conformance checks
  std::string release_text;  // empty: composed from the project's release
};

struct pack_result {
  image_summary image;
  kernel_facts kernel;
  relocation_lists relocations;
  uint64_t compressed_length = 0;
  uint64_t decompressed_size = 0;
  uint64_t compressed_offset = 0;
  uint64_t image_memory_size = 0;
  std::string warning;  // set when an unchecked kernel could not be read as ELF
  bool setup_stand_in = false;  // no setup program was found: the BIOS entry halts
  overhead_report overhead;     // the file's bytes beyond the payload, by room
};

pack_result pack_kernel(const pack_options& options);

// The one-line summary the tool prints.
std::string describe_pack(const pack_options& options, const pack_result& r);

// The project's default release line.
std::string default_release_text();

}  // namespace boot
