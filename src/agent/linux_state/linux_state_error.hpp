#pragma once

#include <cstdint>
#include <string_view>

namespace kelvo_agent::linux_state {

// Every failure of device custody; the variants carry no data.
enum class CustodyError : std::uint8_t {
  Missing,
  Locked,
  Unavailable,
  Ambiguous,
  Invalid,
  Conflict,
  PromptRequired,
  OutcomeUnknown,
  RecoveryRequired,
};

std::string_view message(CustodyError error);
std::string_view debug_name(CustodyError error);

// ENOENT is Missing; every other system error is Unavailable.
CustodyError from_errno(int error_number);

}  // namespace kelvo_agent::linux_state
