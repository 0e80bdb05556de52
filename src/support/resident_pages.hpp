#pragma once

#include <cstddef>
#include <iosfwd>
#include <string_view>
#include <vector>

namespace kelvo_support {

// One mapping of /proc/self/smaps as far as giving its pages back needs it.
struct ImageMapping {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view permissions;
  std::string_view path;
  std::size_t anonymous_kib = 0;
};

// True for a private, unwritable file mapping none of whose pages was ever written: dropping its
// pages loses nothing, a later touch maps them again from the page cache.
bool reloadable_from_file(const ImageMapping& mapping);

struct AddressRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const AddressRange&) const = default;
};

// The reloadable mappings of an smaps listing.
std::vector<AddressRange> reloadable_ranges(std::istream& smaps);

// Start-up runs code spread through the executable and its libraries, and the kernel maps file
// pages around each fault, so most of the code stays resident though an idle daemon never runs it
// again. Gives those pages back from every reloadable mapping; returns the bytes of the mappings
// it was applied to (0 when /proc is not readable).
std::size_t release_start_up_pages();

}  // namespace kelvo_support
