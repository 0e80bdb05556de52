#include "agent/tools/tools_live.hpp"

#include "agent/control/control.hpp"
#include "agent/host/contribution.hpp"

namespace kelvo_agent::tools {
namespace {

namespace bj = boost::json;

constexpr std::string_view kStateUnavailable = "the tool door's state is unavailable";

bj::object call_view(const AppCall& call) {
  return bj::object{{"callId", call.call_id.to_string()},
                    {"tool", call.tool},
                    {"arguments", call.arguments},
                    {"timeoutSeconds", call.timeout_seconds}};
}

// {"output": value} or {"error": {"code", "cause"}}; the word the call is settled in.
std::optional<std::string_view> settled_word(const bj::value& body) {
  const auto* object = body.if_object();
  if (object == nullptr || object->size() != 1) return std::nullopt;
  if (object->contains("output")) return "completed";
  const auto* error = object->if_contains("error");
  if (error == nullptr || !error->is_object()) return std::nullopt;
  return "failed";
}

}  // namespace

ToolRefusal app_tool_refusal(std::string_view code) {
  const bool forbidden = code == "app_token_revoked" || code == "app_scope_missing" ||
                         code == "app_connections_disabled";
  return ToolRefusal{static_cast<std::uint16_t>(forbidden ? 403 : 503), std::string(code),
                     std::string(kNoToolAuthority)};
}

std::optional<ToolRefusal> app_tool_authority(control::ControlState& state,
                                              const std::filesystem::path& policy_path,
                                              const Uuid& token_id) {
  const auto policy = contribution::policy_reading(state.shared_policy(), policy_path);
  if (!contribution::app_connections_allowed(*policy)) {
    return app_tool_refusal("app_connections_disabled");
  }
  if (auto refused = state.admit_app(token_id, "tools")) return app_tool_refusal(*refused);
  return std::nullopt;
}

PollPermit::~PollPermit() {
  if (live_ == nullptr) return;
  std::lock_guard lock(live_->mutex);
  live_->polls.erase(token_id_);
}

ToolAnswer<PollPermit> admit_app_poll(control::ControlState& state,
                                      const std::filesystem::path& policy_path,
                                      const Uuid& token_id) {
  const auto gate = state.app_gate().enter();
  if (!gate) return std::unexpected(app_tool_refusal("app_state_unavailable"));
  if (auto refused = app_tool_authority(state, policy_path, token_id)) {
    return std::unexpected(std::move(*refused));
  }
  auto& live = state.tools_live();
  std::lock_guard lock(live.mutex);
  if (live.polls.contains(token_id)) {
    return std::unexpected(
        ToolRefusal{409, "app_tools_poll_busy", "one poll waits per app; wait for it to answer"});
  }
  if (live.polls.size() >= kMaxWaitingPolls) {
    return std::unexpected(
        ToolRefusal{429, "app_tools_poll_busy", "four polls are already waiting on this machine"});
  }
  live.polls.emplace(token_id, std::chrono::steady_clock::now());
  return PollPermit(live, token_id);
}

ToolAnswer<TakenCalls> take_app_calls(control::ControlState& state,
                                      const std::filesystem::path& policy_path,
                                      const Uuid& token_id) {
  const auto gate = state.app_gate().enter();
  if (!gate) return std::unexpected(app_tool_refusal("app_state_unavailable"));
  if (auto refused = app_tool_authority(state, policy_path, token_id)) {
    return std::unexpected(std::move(*refused));
  }
  TakenCalls taken;
  {
    auto& live = state.tools_live();
    std::lock_guard lock(live.mutex);
    const auto found = live.apps.find(token_id);
    if (found != live.apps.end()) {
      taken.withdrawn = std::exchange(found->second.withdrawn, {});
      const auto now = std::chrono::steady_clock::now();
      for (auto& call : found->second.pending) {
        if (call.handed_out) continue;
        call.handed_out = now;
        taken.calls.push_back(call_view(call));
        // Emitted under the lock, so one app's events keep their hand-out order.
        state.emit("tool-call-started", bj::object{{"callId", call.call_id.to_string()},
                                                   {"tool", call.tool},
                                                   {"kind", "app"},
                                                   {"tokenId", token_id.to_string()}});
      }
    }
  }
  if (!taken.empty()) {
    if (auto refused = app_tool_authority(state, policy_path, token_id)) {
      return std::unexpected(std::move(*refused));
    }
  }
  return taken;
}

ToolAnswer<bj::object> app_post_result(control::ControlState& state,
                                       const std::filesystem::path& policy_path,
                                       const Uuid& token_id, const Uuid& call_id,
                                       const bj::value& body) {
  const auto gate = state.app_gate().enter();
  if (!gate) return std::unexpected(app_tool_refusal("app_state_unavailable"));
  auto& live = state.tools_live();
  std::lock_guard lock(live.mutex);
  if (auto refused = app_tool_authority(state, policy_path, token_id)) {
    return std::unexpected(std::move(*refused));
  }
  const auto found = live.apps.find(token_id);
  auto* calls = found == live.apps.end() ? nullptr : &found->second.pending;
  const auto call =
      calls == nullptr ? std::deque<AppCall>::iterator{}
                       : std::ranges::find(*calls, call_id, &AppCall::call_id);
  if (calls == nullptr || call == calls->end()) {
    return std::unexpected(ToolRefusal{404, "tool_call_not_pending",
                                       "no call of this id is pending for this app"});
  }
  const auto settled = settled_word(body);
  if (!settled) {
    return std::unexpected(ToolRefusal{400, "app_body_invalid",
                                       "the body is { output } or { error: { code, cause } }"});
  }
  calls->erase(call);
  if (auto refused = app_tool_authority(state, policy_path, token_id)) {
    return std::unexpected(std::move(*refused));
  }
  return bj::object{{"call", call_id.to_string()}, {"settled", *settled}};
}

}  // namespace kelvo_agent::tools
