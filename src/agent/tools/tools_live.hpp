#pragma once

// The tool door's live side as an app tool provider meets it: the calls waiting for each app's
// answer, the ids withdrawn from it, the table of apps whose poll waits, and the checks and
// steps the gateway's tool routes run against them.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/uuid.hpp"

namespace kelvo_agent::control {
class ControlState;
}  // namespace kelvo_agent::control

namespace kelvo_agent::tools {

using kelvo_support::Uuid;

inline constexpr std::size_t kMaxWaitingPolls = 4;
inline constexpr std::string_view kNoToolAuthority =
    "this app no longer has authority for tool operations";

// A call waiting for an app's answer; it stays queued until it is settled.
struct AppCall {
  Uuid call_id;
  std::string tool;
  boost::json::value arguments;
  std::uint64_t timeout_seconds = 0;
  // Set once a poll handed it to the app.
  std::optional<std::chrono::steady_clock::time_point> handed_out;
};

struct AppCalls {
  std::deque<AppCall> pending;
  // Withdrawn since the app's last poll, in the order the door withdrew them.
  std::vector<Uuid> withdrawn;
};

// Behind `mutex`, always taken after the control state's app gate.
struct ToolsLive {
  std::mutex mutex;
  std::map<Uuid, AppCalls> apps;
  std::map<Uuid, std::chrono::steady_clock::time_point> polls;
};

struct ToolRefusal {
  std::uint16_t status = 0;
  std::string code;
  std::string cause;
};

template <class T>
using ToolAnswer = std::expected<T, ToolRefusal>;

// 403 for a refused or unscoped token or app connections off, 503 for any other code.
ToolRefusal app_tool_refusal(std::string_view code);
// The owner's switch, then the token's authority for "tools".
std::optional<ToolRefusal> app_tool_authority(control::ControlState& state,
                                              const std::filesystem::path& policy_path,
                                              const Uuid& token_id);

// An app's place in the poll table, left when this is dropped.
class PollPermit {
 public:
  PollPermit(ToolsLive& live, const Uuid& token_id) : live_(&live), token_id_(token_id) {}
  PollPermit(PollPermit&& other) noexcept
      : live_(std::exchange(other.live_, nullptr)), token_id_(other.token_id_) {}
  PollPermit& operator=(PollPermit&&) = delete;
  PollPermit(const PollPermit&) = delete;
  PollPermit& operator=(const PollPermit&) = delete;
  ~PollPermit();

 private:
  ToolsLive* live_;
  Uuid token_id_;
};

// Admission of an app's poll, under the app gate: one poll per app, four per machine.
ToolAnswer<PollPermit> admit_app_poll(control::ControlState& state,
                                      const std::filesystem::path& policy_path,
                                      const Uuid& token_id);

struct TakenCalls {
  std::vector<boost::json::object> calls;
  std::vector<Uuid> withdrawn;
  bool empty() const { return calls.empty() && withdrawn.empty(); }
};

// One pass of a poll, under the app gate: the calls not handed out yet (now marked, each with
// its "tool-call-started" event) and the withdrawn ids, each given once.
ToolAnswer<TakenCalls> take_app_calls(control::ControlState& state,
                                      const std::filesystem::path& policy_path,
                                      const Uuid& token_id);

// An app's answer to one of its pending calls: {"call", "settled"}.
ToolAnswer<boost::json::object> app_post_result(control::ControlState& state,
                                                const std::filesystem::path& policy_path,
                                                const Uuid& token_id, const Uuid& call_id,
                                                const boost::json::value& body);

}  // namespace kelvo_agent::tools
