#include "tuf/names.hpp"

#include <vector>

namespace kelvo_tuf {
namespace {

std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

bool segment_matches(std::string_view pattern, std::string_view text) {
  // Iterative glob with one backtrack point per "*": linear enough for short names.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::expected<std::string, Error> normalize_target_name(std::string_view name) {
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\') {
      return std::unexpected(Error::other("target name holds a forbidden character"));
    }
  }
  std::vector<std::string_view> kept;
  for (const std::string_view segment : split_slash(name)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (kept.empty()) {
        return std::unexpected(Error::other("target name climbs above the repository"));
      }
      kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  if (kept.empty()) return std::unexpected(Error::other("target name is empty"));
  std::string out;
  for (const std::string_view segment : kept) {
    if (!out.empty()) out.push_back('/');
    out.append(segment);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0x0f]);
    }
  }
  return out;
}

std::string percent_encode_path(std::string_view path) {
  std::string out;
  bool first = true;
  for (const std::string_view segment : split_slash(path)) {
    if (!first) out.push_back('/');
    first = false;
    out += percent_encode(segment);
  }
  return out;
}

bool path_pattern_matches(std::string_view pattern, std::string_view name) {
  const auto pattern_parts = split_slash(pattern);
  const auto name_parts = split_slash(name);
  if (pattern_parts.size() != name_parts.size()) return false;
  for (std::size_t i = 0; i < pattern_parts.size(); ++i) {
    if (!segment_matches(pattern_parts[i], name_parts[i])) return false;
  }
  return true;
}

std::string join_url(std::string_view base, std::string_view relative) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

}  // namespace kelvo_tuf
