// What the image costs beyond its payload, by the room of the sources the
// bytes came from.  The protected-mode link writes a map; every input section
// of the part's file contents is charged to the room (image/<room>/...) of
// the source its object was built from, and what no input section covers is
// padding of one kind or another.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/build/image_file.h"

namespace boot {

struct room_bytes {
  std::string room;
  uint64_t bytes = 0;
};

// The room of an object file from its path: for an object CMake built,
// build/<dir>/CMakeFiles/<target>.dir/<relative source>.o, the folder under
// image/ that holds the source; otherwise the object's file name without
// its extension.
std::string room_of_object(const std::string& object_path);

// Bytes that the link map's input sections and data statements (BYTE, LONG,
// ...) put into the named output sections, by room.  Statements of the
// linker script itself are charged to `script_room`.  Sorted by bytes,
// largest first.
std::vector<room_bytes> bytes_by_room(const std::string& map_text, const std::vector<std::string>& counted_sections,
                                      const std::string& script_room);

struct overhead_report {
  uint64_t total = 0;  // file size minus the payload stream and its trailer
  std::vector<room_bytes> parts;  // the setup sectors, the rooms, then the paddings; they add up to total
};

// The overhead of one packed image: map_text is the protected-mode link's
// map, pm_elf the linked part, payload_section the output section that
// carries the payload (not charged to any room).
overhead_report measure_overhead(const std::string& map_text, std::span<const uint8_t> pm_elf,
                                 const pm_link_facts& link, uint64_t file_size, uint64_t payload_length,
                                 const std::string& payload_section = ".payload");

// "overhead N bytes (setup sectors N, xz N, ..., data page padding N, file tail N)".
std::string describe_overhead(const overhead_report& report);

}  // namespace boot
