/*
 * Splits the bytes an image file holds beyond its payload into named parts that add up to that
 * total. measure_overhead takes the names of the loaded sections from the linked ELF file, and
 * bytes_by_room then walks the text of the link map and sums the input sections placed in them.
 * Each object path goes through room_of_object, which turns it into the key of the sum. Whatever
 * the other parts do not account for ends up as alignment, so the map and the ELF file must come
 * from the same link.
 */
#include "image/build/size_report.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "image/build/elf_file.h"

namespace boot {

namespace fs = std::filesystem;

namespace {

// Demands at least one digit after the prefix, because hex_value would throw on a bare 0x;
// bytes_by_room tests its tokens here before converting them.
bool is_hex_number(const std::string& t) {
  if (t.size() < 3 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X')) return false;
  return std::all_of(t.begin() + 2, t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

uint64_t hex_value(const std::string& t) { return std::stoull(t.substr(2), nullptr, 16); }

std::vector<std::string> tokens_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

bool is_data_statement(const std::string& t) {
  return t == "BYTE" || t == "SHORT" || t == "LONG" || t == "QUAD" || t == "SQUAD";
}

}  // namespace

std::string room_of_object(const std::string& object_path) {
  fs::path p(object_path);
  std::string s = p.generic_string();
  auto cmake_files = s.rfind("/CMakeFiles/");
  auto dir_end = s.find(".dir/", cmake_files == std::string::npos ? 0 : cmake_files);
  if (cmake_files != std::string::npos && dir_end != std::string::npos) {
    // CMake spells a source outside the target's folder with "__" for "..".
    fs::path source = s.substr(0, cmake_files);
    // For example, build/image/build/CMakeFiles/t.dir/__/xz/a.cpp.o becomes
    // build/image/build/../xz/a.cpp.o, which normalises to build/image/xz/a.cpp.o and gives the
    // room xz.
    for (const auto& part : fs::path(s.substr(dir_end + 5))) source /= part == "__" ? fs::path("..") : part;
    s = source.lexically_normal().generic_string();
  }
  s.insert(0, "/");  // a relative path may begin with the image folder itself
  // The last image folder in the path decides, so a source tree that itself lies below a folder of
  // that name still gives the right room. A file directly in the image folder has no further slash
  // and falls through to its stem.
  auto image = s.rfind("/image/");
  if (image != std::string::npos) {
    auto start = image + 7;
    auto end = s.find('/', start);
    if (end != std::string::npos) return s.substr(start, end - start);
  }
  return p.stem().string();
}

std::vector<room_bytes> bytes_by_room(const std::string& map_text, const std::vector<std::string>& counted_sections,
                                      const std::string& script_room) {
  std::map<std::string, uint64_t> rooms;
  std::istringstream in(map_text);
  std::string line;
  bool in_map = false;
  bool counting = false;   // inside an output section that is counted
  bool pending_input = false;  // an input section's name stood alone on the previous line
  while (std::getline(in, line)) {
    if (!in_map) {
      in_map = line.rfind("Linker script and memory map", 0) == 0;
      continue;
    }
    if (line.empty()) continue;
    auto t = tokens_of(line);
    if (t.empty()) continue;
    // Only the name is used: the size on such a line already covers the input sections listed
    // below it, and adding it would count them twice.
    if (line[0] != ' ') {
      // An output section (its name may stand alone when it is long) or a
      // command such as LOAD.
      counting = std::find(counted_sections.begin(), counted_sections.end(), t[0]) != counted_sections.end();
      pending_input = false;
      continue;
    }
    if (!counting) continue;
    if (line.size() > 1 && line[1] != ' ') {
      // An input section, a fill or a pattern.
      if (t[0].find('(') != std::string::npos) {
        pending_input = false;
        continue;
      }
      if (t.size() == 1) {
        pending_input = true;
        continue;
      }
      pending_input = false;
      // The expected order is name, address, size, object: ".text 0x100 0x2a a.o" adds 42 bytes.
      // Fill is left out here and so lands in the alignment remainder of measure_overhead.
      if (t[0] == "*fill*" || t.size() < 4 || !is_hex_number(t[1]) || !is_hex_number(t[2])) continue;
      rooms[room_of_object(t[3])] += hex_value(t[2]);
      continue;
    }
    // A continuation: address, size and object of the input section named on
    // the line before, a data statement, or a symbol.
    if (t.size() >= 3 && is_hex_number(t[0]) && is_hex_number(t[1])) {
      // The third token is an object after a split input section but a keyword in a data
      // statement, so the flag from the line before decides how to read it.
      if (pending_input)
        rooms[room_of_object(t[2])] += hex_value(t[1]);
      else if (is_data_statement(t[2]))
        rooms[script_room] += hex_value(t[1]);
    }
    pending_input = false;
  }
  std::vector<room_bytes> out;
  for (const auto& [room, bytes] : rooms)
    if (bytes) out.push_back({room, bytes});
  // The map yields rooms in name order, and the stable sort keeps that order among rooms of equal
  // size.
  std::stable_sort(out.begin(), out.end(), [](const room_bytes& a, const room_bytes& b) { return a.bytes > b.bytes; });
  return out;
}

overhead_report measure_overhead(const std::string& map_text, std::span<const uint8_t> pm_elf,
                                 const pm_link_facts& link, uint64_t file_size, uint64_t payload_length,
                                 const std::string& payload_section) {
  namespace L = image_layout;
  elf_file pm(pm_elf);
  std::vector<std::string> counted;
  uint64_t code_end = 0;  // end of the contents before the initialised data
  for (size_t i = 0; i < pm.sections().size(); ++i) {
    const auto& s = pm.sections()[i];
    if (!(s.flags & elf::shf_alloc) || s.type == elf::sht_nobits || s.size == 0) continue;
    // The payload section counts towards code_end although no room is charged for it, since the
    // padding begins only behind the last section before the data.
    if (s.addr < link.data_offset) code_end = std::max<uint64_t>(code_end, s.addr + s.size);
    std::string name = pm.section_name(i);
    if (name != payload_section) counted.push_back(name);
  }

  overhead_report r;
  r.total = file_size - payload_length;
  r.parts.push_back({"setup sectors", L::pm_file_offset});
  uint64_t charged = L::pm_file_offset;
  for (auto& room : bytes_by_room(map_text, counted, "linker script")) {
    charged += room.bytes;
    r.parts.push_back(std::move(room));
  }
  uint64_t contents_end = link.data_offset + link.data_file_size;
  // With contents ending at 0x4a10 and data starting at 0x5000, the padding is 0x5f0, or 1520
  // bytes.
  uint64_t page_padding = link.data_offset > code_end ? link.data_offset - code_end : 0;
  uint64_t tail = file_size - L::pm_file_offset - contents_end;
  // Found by subtraction, which is what makes the parts add up to total.
  uint64_t rest = r.total - charged - page_padding - tail;
  r.parts.push_back({"alignment", rest});
  r.parts.push_back({"data page padding", page_padding});
  r.parts.push_back({"file tail", tail});
  return r;
}

std::string describe_overhead(const overhead_report& report) {
  std::string s = "overhead " + std::to_string(report.total) + " bytes (";
  for (size_t i = 0; i < report.parts.size(); ++i)
    s += (i ? ", " : "") + report.parts[i].room + " " + std::to_string(report.parts[i].bytes);
  return s + ")";
}

}  // namespace boot
