#pragma once

// The numbered texts of the crash test: each one's length depends on its number, so a torn or
// mixed file cannot pass for a whole one.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_test {

inline std::size_t store_loop_padding(std::uint64_t sequence) {
  return static_cast<std::size_t>((sequence * 7919u) % 40000u);
}

inline std::string store_loop_text(std::uint64_t sequence) {
  std::string text = "{\"sequence\":" + std::to_string(sequence) + ",\"padding\":\"";
  text.append(store_loop_padding(sequence), static_cast<char>('a' + sequence % 26));
  text += "\"}";
  return text;
}

// The number of a whole text, or none for anything else.
inline std::optional<std::uint64_t> store_loop_sequence(std::string_view text) {
  constexpr std::string_view head = "{\"sequence\":";
  if (!text.starts_with(head)) return std::nullopt;
  std::uint64_t sequence = 0;
  const char* digits = text.data() + head.size();
  auto [end, ec] = std::from_chars(digits, text.data() + text.size(), sequence);
  if (ec != std::errc{} || end == digits) return std::nullopt;
  if (text != store_loop_text(sequence)) return std::nullopt;
  return sequence;
}

}  // namespace kelvo_test
