#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kelvo_agent {

// The membership role of a daemon on this machine; the numbers are its byte in the control state.
enum class Citizenship : std::uint8_t { Home = 0, Guest = 1, Worker = 2 };

// Why a lane document is not available, as the lane reader reports it.
enum class LaneFailureKind { Unconfigured, Absent, Failed };
struct LaneFailure {
  LaneFailureKind kind = LaneFailureKind::Failed;
  std::string message;
};
// The document's bytes exactly as the lane signed them, or why there are none.
using LaneOutcome = std::expected<std::string, LaneFailure>;
// Fetches one lane target for a state directory; blocking.
using LaneReader =
    std::function<LaneOutcome(const std::filesystem::path& state_dir, std::string_view target)>;

}  // namespace kelvo_agent
