#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "wasm/deadline.hpp"
#include "wasm/errors.hpp"
#include "wasm/module.hpp"

namespace kelvo_wasm {

struct DecodeOptions {
  // Custom sections are checked (their names must be UTF-8) either way; keeping them only
  // records where they are.
  bool keep_custom_sections = true;
  // Decoding is linear in the size of the bytes, yet a large module takes a while: it stops
  // with DeadlineReached once this passes.
  Deadline deadline{};
};

// Decodes the whole 2.0 binary format, function bodies included, so that every malformed
// module is refused here and the validator can take the bytes as well-formed. The module refers
// to `bytes` (see ByteRange); allocations are bounded by the size of `bytes`.
std::expected<Module, DecodeFailure> decode(std::span<const std::uint8_t> bytes,
                                            const DecodeOptions& options = {});

}  // namespace kelvo_wasm
