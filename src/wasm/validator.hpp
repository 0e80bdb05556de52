#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "wasm/deadline.hpp"
#include "wasm/errors.hpp"
#include "wasm/features.hpp"
#include "wasm/module.hpp"

namespace kelvo_wasm {

// What the compile step needs to size a defined function's frame before translating it.
struct FunctionInfo {
  std::uint32_t type_index = 0;
  std::uint64_t local_count = 0;        // parameters plus declared locals
  std::uint32_t max_stack_height = 0;   // operand-stack values, a v128 counting as one
  std::uint32_t max_control_depth = 0;  // nested blocks, the function's own block included
};

struct ValidationInfo {
  std::vector<FunctionInfo> functions;  // one per defined function, in order
};

// The 2.0 validation rules, restricted to a chosen feature set. Stateless apart from the feature
// set, so one validator may serve any number of modules and threads.
class Validator {
 public:
  explicit Validator(Features features = Features::wasm2()) : features_(features) {}

  Features features() const { return features_; }

  // `bytes` must be the bytes `module` was decoded from. Validation stops with DeadlineReached
  // once `deadline` passes.
  std::expected<ValidationInfo, ValidationFailure> validate(
      const Module& module, std::span<const std::uint8_t> bytes, Deadline deadline = {}) const;

 private:
  Features features_;
};

}  // namespace kelvo_wasm
