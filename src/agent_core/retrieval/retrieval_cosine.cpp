// Built with -ffp-contract=off: a fused multiply-add would change the last bits of the sums and
// so, at a boundary, the score.
#include <cmath>
#include <limits>

#include "agent_core/retrieval/retrieval.hpp"

namespace kelvo_agent_core::retrieval {

std::optional<std::uint32_t> cosine_milli(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return std::nullopt;
  float dot = 0.0F;
  float a_squares = 0.0F;
  float b_squares = 0.0F;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float x = a[i];
    const float y = b[i];
    const float xy = x * y;
    const float xx = x * x;
    const float yy = y * y;
    dot = dot + xy;
    a_squares = a_squares + xx;
    b_squares = b_squares + yy;
  }
  if (a_squares <= 0.0F || b_squares <= 0.0F) return std::nullopt;
  const float denominator = std::sqrt(b_squares) * std::sqrt(a_squares);
  const float cos = dot / denominator;
  if (!std::isfinite(cos) || !(cos > 0.0F)) return 0U;
  const float scaled = cos * 1000.0F;
  const float rounded = std::round(scaled);
  if (!(rounded < 4294967296.0F)) return 1000U;
  const auto milli = static_cast<std::uint32_t>(rounded);
  return milli > 1000U ? 1000U : milli;
}

}  // namespace kelvo_agent_core::retrieval
