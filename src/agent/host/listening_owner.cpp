#include "agent/host/listening_owner.hpp"

#include <algorithm>
#include <array>

#include "support/file_access.hpp"
#include "support/text.hpp"

namespace kelvo_agent::listening_owner {
namespace {

namespace fs = std::filesystem;
namespace text = kelvo_support::text;
namespace file_access = kelvo_support::file_access;

// A TCP table holds about 150 bytes a socket: room for some hundred thousand of them.
constexpr std::size_t kTcpTableBytes = 32 * 1024 * 1024;
// The kernel keeps a command name of at most 16 bytes.
constexpr std::size_t kCommBytes = 4096;

// Loopback and wildcard local addresses as the kernel writes them.
constexpr std::array<std::string_view, 6> kListenAddresses = {
    "0100007F",
    "00000000",
    "00000000000000000000000001000000",
    "00000000000000000000000000000000",
    "0000000000000000FFFF00000100007F",
    "0000000000000000FFFF000000000000",
};

std::optional<std::uint16_t> parse_hex_port(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint32_t>(digit);
    if (value > UINT16_MAX) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::vector<std::string_view> columns(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\v\f\r", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = line.find_first_of(" \t\v\f\r", at);
    out.push_back(line.substr(at, end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return out;
}

void collect_listeners(std::string_view table, std::uint16_t port,
                       std::vector<std::uint64_t>& inodes) {
  for (const std::string_view line : text::lines(table)) {
    const auto cols = columns(line);
    if (cols.size() < 10) continue;
    const std::string_view local = cols[1];
    const std::size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    if (parse_hex_port(local.substr(colon + 1)) != port) continue;
    if (cols[3] != "0A") continue;
    if (std::find(kListenAddresses.begin(), kListenAddresses.end(), local.substr(0, colon)) ==
        kListenAddresses.end()) {
      continue;
    }
    if (!text::parse_unsigned(cols[7], UINT32_MAX)) continue;
    if (const auto inode = text::parse_unsigned(cols[9])) inodes.push_back(*inode);
  }
}

std::optional<std::string> link_text(const fs::path& link) {
  auto target = file_access::read_link(link);
  if (!target || !text::valid_utf8(*target)) return std::nullopt;
  return std::move(*target);
}

// The names of a directory's entries; none when it cannot be listed. /proc/self is a link, and
// each process directory is reached through it or by its number.
std::optional<std::vector<std::string>> entry_names(const fs::path& directory) {
  auto listed = file_access::list_entries(directory, {.links = file_access::Links::Follow});
  if (!listed) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(listed->entries.size());
  for (file_access::Entry& entry : listed->entries) names.push_back(std::move(entry.name));
  return names;
}

}  // namespace

std::string_view failure_code(OwnerFailure failure) {
  switch (failure) {
    case OwnerFailure::NoListener:
      return "no_listener";
    case OwnerFailure::LookupUnavailable:
      return "owner_lookup_unavailable";
    case OwnerFailure::NotVisible:
      return "owner_not_visible";
    case OwnerFailure::Ambiguous:
      return "owner_ambiguous";
  }
  return {};
}

std::string image_name(std::string_view path_or_command) {
  std::string_view name = text::trim(path_or_command);
  const std::size_t separator = name.find_last_of("/\\");
  if (separator != std::string_view::npos) name.remove_prefix(separator + 1);
  while (name.starts_with('"')) name.remove_prefix(1);
  while (name.ends_with('"')) name.remove_suffix(1);
  return text::ascii_lower(name);
}

ListeningOwner verdict_from_images(std::vector<std::string> images) {
  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
  if (images.empty()) return std::unexpected(OwnerFailure::NotVisible);
  if (images.size() > 1) return std::unexpected(OwnerFailure::Ambiguous);
  return std::move(images.front());
}

ListeningOwner listening_owner(std::uint16_t port, const fs::path& proc) {
  return linux::listening_owner(port, proc);
}

namespace linux {

bool pid_holds(const fs::path& process_dir, std::span<const std::uint64_t> inodes) {
  const auto names = entry_names(process_dir / "fd");
  if (!names) return false;
  constexpr std::string_view kPrefix = "socket:[";
  for (const std::string& name : *names) {
    const auto target = link_text(process_dir / "fd" / name);
    if (!target || target->size() <= kPrefix.size() || !target->starts_with(kPrefix) ||
        !target->ends_with(']')) {
      continue;
    }
    const std::string_view number =
        std::string_view(*target).substr(kPrefix.size(), target->size() - kPrefix.size() - 1);
    const auto inode = text::parse_unsigned(number);
    if (inode && std::find(inodes.begin(), inodes.end(), *inode) != inodes.end()) return true;
  }
  return false;
}

std::optional<std::string> image_of(const fs::path& process_dir) {
  if (const auto exe = link_text(process_dir / "exe")) return image_name(*exe);
  if (const auto comm =
          text::read_text_file(process_dir / "comm", kCommBytes, file_access::Links::Follow)) {
    const std::string_view trimmed = text::trim(*comm);
    if (!trimmed.empty()) return image_name(trimmed);
  }
  return std::nullopt;
}

ListeningOwner listening_owner(std::uint16_t port, const fs::path& proc) {
  std::vector<std::uint64_t> inodes;
  bool any_table = false;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    if (const auto content =
            text::read_text_file(proc / table, kTcpTableBytes, file_access::Links::Follow)) {
      any_table = true;
      collect_listeners(*content, port, inodes);
    }
  }
  if (!any_table) return std::unexpected(OwnerFailure::LookupUnavailable);
  if (inodes.empty()) return std::unexpected(OwnerFailure::NoListener);

  std::vector<std::string> owners;
  if (pid_holds(proc / "self", inodes)) {
    if (auto own = image_of(proc / "self")) owners.push_back(std::move(*own));
  }
  if (owners.empty()) {
    for (const std::string& name : entry_names(proc).value_or(std::vector<std::string>{})) {
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (!pid_holds(proc / name, inodes)) continue;
      if (auto image = image_of(proc / name)) owners.push_back(std::move(*image));
    }
  }
  return verdict_from_images(std::move(owners));
}

}  // namespace linux
}  // namespace kelvo_agent::listening_owner
