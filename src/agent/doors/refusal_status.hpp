#pragma once

// The app gateway's statuses for the consumption refusals, one row per code, for its native,
// OpenAI and Anthropic forms alike.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kelvo_agent::app_gateway {

struct RefusalRow {
  std::string_view code;
  // The native and Anthropic status.
  std::uint16_t status;
  // The OpenAI chat routes differ for a few codes; 0 when they answer `status`.
  std::uint16_t openai = 0;
};

// After how long a busy door may be asked again.
inline constexpr std::uint64_t kBusyRetryAfterSeconds = 1;

std::span<const RefusalRow> refusal_rows();
// No row is a code the agent never makes: the hub's own, or a slip.
std::optional<RefusalRow> refusal_row(std::string_view code);

// A code no row knows: the hub's own refusal of a call, answered as the pool's conflict.
inline constexpr std::uint16_t kUnlistedRefusalStatus = 409;

// The refusal of every door wait at a stop. Its answers carry "x-should-retry: false": a library
// that asked again would meet a closed door, or start a run the stop may have let through.
inline constexpr std::string_view kDrainingCode = "daemon_draining";

}  // namespace kelvo_agent::app_gateway
