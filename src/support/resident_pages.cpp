#include "support/resident_pages.hpp"

#include <sys/mman.h>

#include <charconv>
#include <fstream>
#include <string>
#include <vector>

namespace kelvo_support {
namespace {

std::size_t hex_number(std::string_view text) {
  std::size_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

// "start-end perms offset dev inode   path"
bool read_header(std::string_view line, ImageMapping& mapping) {
  const auto dash = line.find('-');
  const auto space = line.find(' ');
  if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) {
    return false;
  }
  mapping.start = hex_number(line.substr(0, dash));
  mapping.end = hex_number(line.substr(dash + 1, space - dash - 1));
  auto rest = line.substr(space + 1);
  const auto perms_end = rest.find(' ');
  if (perms_end == std::string_view::npos) return false;
  mapping.permissions = rest.substr(0, perms_end);
  rest.remove_prefix(perms_end);
  // Offset, device and inode, then the path after its padding.
  for (int field = 0; field < 3; ++field) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return false;
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const auto path = rest.find_first_not_of(' ');
  mapping.path = path == std::string_view::npos ? std::string_view() : rest.substr(path);
  mapping.anonymous_kib = 0;
  return true;
}

}  // namespace

bool reloadable_from_file(const ImageMapping& mapping) {
  const auto& p = mapping.permissions;
  return p.size() == 4 && p[0] == 'r' && p[1] == '-' && p[3] == 'p' &&
         mapping.path.starts_with('/') && !mapping.path.ends_with(" (deleted)") &&
         mapping.anonymous_kib == 0 && mapping.end > mapping.start;
}

std::size_t release_start_up_pages() {
  std::ifstream smaps("/proc/self/smaps");
  if (!smaps) return 0;
  // Read whole before any madvise, so the walk sees one state of the mappings.
  struct Held {
    std::string header;
    std::size_t anonymous_kib = 0;
  };
  std::vector<Held> mappings;
  for (std::string line; std::getline(smaps, line);) {
    ImageMapping probe;
    if (!line.empty() && line.find(':') != std::string::npos && line.find('-') > line.find(':')) {
      if (!mappings.empty() && line.starts_with("Anonymous:")) {
        std::string_view value(line);
        value.remove_prefix(value.find(':') + 1);
        const auto begin = value.find_first_not_of(' ');
        if (begin != std::string_view::npos) value.remove_prefix(begin);
        std::from_chars(value.data(), value.data() + value.size(), mappings.back().anonymous_kib);
      }
      continue;
    }
    if (read_header(line, probe)) mappings.push_back(Held{std::move(line), 0});
  }
  std::size_t released = 0;
  for (const auto& held : mappings) {
    ImageMapping mapping;
    if (!read_header(held.header, mapping)) continue;
    mapping.anonymous_kib = held.anonymous_kib;
    if (!reloadable_from_file(mapping)) continue;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address comes from the kernel's own listing.
    auto* address = reinterpret_cast<void*>(mapping.start);
    if (::madvise(address, mapping.end - mapping.start, MADV_DONTNEED) == 0) {
      released += mapping.end - mapping.start;
    }
  }
  return released;
}

}  // namespace kelvo_support
