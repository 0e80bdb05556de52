#pragma once

#include <cstdint>
#include <initializer_list>

namespace kelvo_wasm {

// Proposals merged into the core up to 2.0. Later proposals have no switch: they are always
// refused.
enum class Feature : std::uint8_t {
  SignExtension,
  SaturatingFloatToInt,
  MultiValue,
  ReferenceTypes,
  BulkMemory,
  Simd,
};

class Features {
 public:
  // The 1.0 core alone.
  static constexpr Features mvp() { return Features(0); }

  // The whole 2.0 set: what the batch runner accepts.
  static constexpr Features wasm2() {
    Features all(0);
    for (Feature f : {Feature::SignExtension, Feature::SaturatingFloatToInt, Feature::MultiValue,
                      Feature::ReferenceTypes, Feature::BulkMemory, Feature::Simd}) {
      all = all.with(f);
    }
    return all;
  }

  constexpr bool has(Feature f) const { return (bits_ & bit(f)) != 0; }
  constexpr Features with(Feature f) const { return Features(bits_ | bit(f)); }
  constexpr Features without(Feature f) const {
    return Features(bits_ & static_cast<std::uint32_t>(~bit(f)));
  }
  constexpr bool operator==(const Features&) const = default;

 private:
  constexpr explicit Features(std::uint32_t bits) : bits_(bits) {}
  static constexpr std::uint32_t bit(Feature f) {
    return std::uint32_t{1} << static_cast<unsigned>(f);
  }

  std::uint32_t bits_;
};

}  // namespace kelvo_wasm
