// The final link of the protected-mode part.  The objects, archives and the
// linker script come from the image's own build (listed in pm-link.txt); the
// builder adds payload.o, which it generates for each kernel, links, and reads
// the layout quantities back from the linked file's absolute symbols.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/build/image_file.h"

namespace boot {

// pm-link.txt: one entry per line; blank lines and lines starting with '#'
// are ignored.  "-T <path>" or a path ending in ".ld" names the linker
// script; every other line is an object or archive, in link order.  Relative
// paths are taken relative to the list's own directory.
struct pm_link_list {
  std::string script;
  std::vector<std::string> inputs;
};
pm_link_list read_pm_link_list(const std::string& path);

struct build_constants {
  uint32_t compressed_length = 0;
  uint32_t decompressed_payload_size = 0;
  uint64_t kernel_memory_size = 0;
  uint64_t kernel_code_size = 0;
  uint64_t relocation_window = 0;
};

// The files the builder writes into its work directory, and nothing else.
inline constexpr char payload_data_file[] = "payload.bin";
inline constexpr char payload_source_file[] = "payload.S";
inline constexpr char payload_object_file[] = "payload.o";
inline constexpr char linked_part_file[] = "pm.elf";
inline constexpr char link_map_file[] = "pm.map";
inline constexpr const char* pm_work_files[] = {payload_data_file, payload_source_file, payload_object_file,
                                                linked_part_file, link_map_file};

// Writes payload.S (and payload.bin) into dir and assembles payload.o there.
std::string make_payload_object(const std::string& dir, const std::vector<uint8_t>& payload,
                                const build_constants& constants, const std::string& assembler);

// Links the part at base 0 into dir/pm.elf, with its map in dir/pm.map, and
// returns the ELF file's path.
std::string link_pm_part(const std::string& dir, const pm_link_list& list, const std::string& payload_object,
                         const std::string& linker);
std::string pm_link_map_path(const std::string& dir);

struct linked_pm_part {
  pm_link_facts facts;
  std::vector<uint8_t> contents;  // file contents from offset 0 to the end of initialised data
  uint64_t payload_symbol = 0;    // address of compressed_payload
};
linked_pm_part read_linked_pm_part(const std::vector<uint8_t>& elf_bytes);

// Runs a program with arguments (no shell); its own messages go to the
// builder's standard error.  Throws build_error on failure, with a short
// message that starts with `what` ("linking the protected-mode part").
void run_program(const std::vector<std::string>& argv, const std::string& what);

}  // namespace boot
