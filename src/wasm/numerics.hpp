#pragma once

// Float rules shared by the scalar handlers and the SIMD lanes, so both round, compare and
// convert alike.

#include <cmath>
#include <limits>
#include <type_traits>

namespace kelvo_wasm::numerics {

// Rounding passes a signalling NaN through unchanged; wasm wants it quiet.
template <class F>
F quiet(F x) {
  return std::isnan(x) ? x + x : x;
}

template <class F>
F wasm_min(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

template <class F>
F wasm_max(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Whether a truncation of `x` into integer type I is defined, with the bounds as exact powers
// of two (the float's value is compared before any conversion).
template <class I, class F>
bool in_range(F x) {
  if constexpr (std::is_signed_v<I>) {
    const F lo = -std::ldexp(F{1}, std::numeric_limits<I>::digits);
    const F hi = std::ldexp(F{1}, std::numeric_limits<I>::digits);
    const F t = std::trunc(x);
    return t >= lo && t < hi;
  } else {
    const F hi = std::ldexp(F{1}, std::numeric_limits<I>::digits);
    return x > F{-1} && x < hi;
  }
}

template <class I, class F>
I saturate(F x) {
  if (std::isnan(x)) return 0;
  if (in_range<I>(x)) return static_cast<I>(x);
  return x < 0 ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
}

}  // namespace kelvo_wasm::numerics
