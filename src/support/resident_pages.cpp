#include "support/resident_pages.hpp"

#include <sys/mman.h>

#include <charconv>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_access.hpp"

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

std::vector<AddressRange> reloadable_ranges(std::istream& smaps) {
  // Each header is judged as it comes; its "Anonymous:" field then decides. A mapping whose
  // written size cannot be read counts as written.
  struct Candidate {
    AddressRange range;
    bool reloadable = false;  // as far as its header tells
    std::optional<std::size_t> anonymous_kib;
    bool read_twice = false;
  };
  std::vector<Candidate> mappings;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's header starts with its lower-case hex address; its fields start with a
    // capitalised name ("Rss:", "Anonymous:").
    const char first = line.empty() ? ' ' : line[0];
    if ((first >= '0' && first <= '9') || (first >= 'a' && first <= 'f')) {
      // Even a header that does not parse takes the fields that follow it.
      ImageMapping mapping;
      const bool parsed = read_header(line, mapping);
      mappings.push_back({.range = {mapping.start, mapping.end},
                          .reloadable = parsed && reloadable_from_file(mapping),
                          .anonymous_kib = std::nullopt,
                          .read_twice = false});
      continue;
    }
    constexpr std::string_view kAnonymous = "Anonymous:";
    if (mappings.empty() || !line.starts_with(kAnonymous)) continue;
    auto& held = mappings.back();
    // A block with two such fields is not one the kernel wrote.
    if (held.anonymous_kib || held.read_twice) {
      held.read_twice = true;
      continue;
    }
    std::string_view value(line);
    value.remove_prefix(kAnonymous.size());
    const auto begin = value.find_first_not_of(' ');
    if (begin != std::string_view::npos) value.remove_prefix(begin);
    std::size_t kib = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), kib);
    if (error == std::errc() && end != value.data()) held.anonymous_kib = kib;
  }
  std::vector<AddressRange> ranges;
  for (const auto& held : mappings) {
    if (held.reloadable && held.anonymous_kib == 0U && !held.read_twice) {
      ranges.push_back(held.range);
    }
  }
  return ranges;
}

std::size_t release_start_up_pages() {
  // About a kilobyte a mapping: room for tens of thousands of them.
  constexpr std::size_t kSmapsBytes = 64 * 1024 * 1024;
  auto listing = file_access::read_file("/proc/self/smaps", {.max_bytes = kSmapsBytes});
  if (!listing) return 0;
  std::istringstream smaps(std::move(*listing));
  std::size_t released = 0;
  for (const auto& range : reloadable_ranges(smaps)) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address comes from the kernel's own listing.
    auto* address = reinterpret_cast<void*>(range.start);
    if (::madvise(address, range.end - range.start, MADV_DONTNEED) == 0) {
      released += range.end - range.start;
    }
  }
  return released;
}

}  // namespace kelvo_support
