#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo_wasm::bench {

// A valid module of about `target_bytes`: half of it long straight-line function bodies mixing
// integer, float, memory, block and vector instructions, half one data segment.
inline std::vector<std::uint8_t> generated_module(std::size_t target_bytes) {
  using Bytes = std::vector<std::uint8_t>;
  auto leb = [](Bytes& out, std::uint64_t value) {
    do {
      std::uint8_t b = value & 0x7F;
      value >>= 7;
      if (value != 0) b |= 0x80;
      out.push_back(b);
    } while (value != 0);
  };
  auto append = [](Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
  };
  auto section = [&](Bytes& out, std::uint8_t id, const Bytes& content) {
    out.push_back(id);
    leb(out, content.size());
    append(out, content);
  };

  // (param i32 i32) (result i32), locals: 2 i32, 2 f64, 1 v128 at indices 2..6.
  const Bytes chunk = {
      0x20, 0x00, 0x20, 0x01, 0x6A, 0x21, 0x02,                          // l2 = l0 + l1
      0x20, 0x02, 0x41, 0xB9, 0x60, 0x6C, 0x20, 0x03, 0x73, 0x21, 0x03,  // l3 = l2 * k ^ l3
      0x20, 0x00, 0x28, 0x02, 0x04, 0x20, 0x03, 0x6A, 0x21, 0x02,        // l2 = load(l0 + 4) + l3
      0x20, 0x01, 0x20, 0x02, 0x36, 0x02, 0x08,                          // store(l1 + 8, l2)
      0x20, 0x04, 0x44, 0,    0,    0,    0,    0,    0,    0xF8, 0x3F, 0xA2, 0x21, 0x05,  // l5 =
                                                                                           // l4
                                                                                           // * 1.5
      0x02, 0x7F, 0x20, 0x02, 0x20, 0x03, 0x0D, 0x00, 0x1A, 0x20, 0x00, 0x0B, 0x21, 0x03, 0x20,
      0x06, 0x20, 0x06, 0xFD, 0xAE, 0x01, 0x21, 0x06,  // l6 = l6 + l6 (i32x4)
  };
  const std::size_t code_budget = target_bytes / 2;
  const std::size_t body_target = 64 * 1024;
  const std::size_t functions = code_budget / body_target + 1;

  Bytes body;
  const Bytes locals = {0x03, 0x02, 0x7F, 0x02, 0x7C, 0x01, 0x7B};
  append(body, locals);
  while (body.size() + chunk.size() + 3 < body_target) append(body, chunk);
  append(body, {0x20, 0x02, 0x0B});

  Bytes out = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  section(out, 1, {0x01, 0x60, 0x02, 0x7F, 0x7F, 0x01, 0x7F});
  Bytes funcs;
  leb(funcs, functions);
  funcs.insert(funcs.end(), functions, 0x00);
  section(out, 3, funcs);
  section(out, 5, {0x01, 0x00, 0x80, 0x02});  // 256 pages
  section(out, 12, {0x01});
  Bytes code;
  leb(code, functions);
  for (std::size_t i = 0; i < functions; ++i) {
    leb(code, body.size());
    append(code, body);
  }
  section(out, 10, code);

  const std::size_t data_size = target_bytes > out.size() + 32 ? target_bytes - out.size() - 32 : 0;
  Bytes data = {0x01, 0x00, 0x41, 0x00, 0x0B};
  leb(data, data_size);
  for (std::size_t i = 0; i < data_size; ++i) data.push_back(static_cast<std::uint8_t>(i * 31));
  section(out, 11, data);
  return out;
}

}  // namespace kelvo_wasm::bench
