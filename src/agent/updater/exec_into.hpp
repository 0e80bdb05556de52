#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

// Replacing the running daemon with another executable.
namespace kelvo_agent::updater {

inline constexpr std::string_view kLaunchedViaVariable = "KELVO_UPDATE_LAUNCHED_VIA";
inline constexpr std::string_view kHandoffVariable = "KELVO_AGENT_IDENTITY_HANDOFF";

struct ExecRequest {
  std::filesystem::path into;
  std::string version;
  std::uint64_t release_sequence = 0;
  std::string launched_via;

  // "into", "version", "releaseSequence", "launchedVia".
  boost::json::object view() const;
};

// Replaces the process with `request.into run`. The new environment is this one without any
// inherited hand-off switch, with the launch marker set; hand-off bytes go through a pipe on
// standard input with the switch set to "stdin". No descriptor past 2 survives the exec. Returns
// only when it failed, with the reason; the process is then as it was.
std::string exec_into(const ExecRequest& request,
                      std::optional<std::span<const std::uint8_t>> handoff);

}  // namespace kelvo_agent::updater
