#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace kelvo_wasm::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes u32(std::uint32_t value) {
  Bytes out;
  do {
    std::uint8_t b = value & 0x7F;
    value >>= 7;
    if (value != 0) b |= 0x80;
    out.push_back(b);
  } while (value != 0);
  return out;
}

inline Bytes str(std::string_view text) {
  return u32(static_cast<std::uint32_t>(text.size())) + Bytes(text.begin(), text.end());
}

inline Bytes header() { return {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00}; }

inline Bytes section(std::uint8_t id, const Bytes& content) {
  return Bytes{id} + u32(static_cast<std::uint32_t>(content.size())) + content;
}

// A vector: its count, then the elements as given.
inline Bytes vec(std::initializer_list<Bytes> items) {
  Bytes out = u32(static_cast<std::uint32_t>(items.size()));
  for (const Bytes& item : items) out = out + item;
  return out;
}

inline Bytes functype(const Bytes& params, const Bytes& results) {
  return Bytes{0x60} + u32(static_cast<std::uint32_t>(params.size())) + params +
         u32(static_cast<std::uint32_t>(results.size())) + results;
}

// One code entry: local runs (already encoded) and the instructions, "end" included.
inline Bytes body(const Bytes& locals, const Bytes& code) {
  const Bytes content = locals + code;
  return u32(static_cast<std::uint32_t>(content.size())) + content;
}

// A module of one function of type `type` (params, results), with one memory of one page and a
// function table, whose body is `code` (which must end with 0x0B).
inline Bytes one_function(const Bytes& type, const Bytes& code, const Bytes& locals = {0x00}) {
  return header() + section(1, vec({type})) + section(3, vec({{0x00}})) +
         section(4, vec({{0x70, 0x00, 0x01}})) + section(5, vec({{0x00, 0x01}})) +
         section(10, vec({body(locals, code)}));
}

}  // namespace kelvo_wasm::testing
