#pragma once

// The one refusal of the consumption functions, and its control answer.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/control/hub_refusal.hpp"

namespace kelvo_agent_core::client {
class ClientError;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent::consume {

// The hub's over-limit details, each as far as the hub said.
struct RefusalLimit {
  std::optional<std::uint64_t> retry_after_seconds;
  std::optional<std::string> resets_at;
  friend bool operator==(const RefusalLimit&, const RefusalLimit&) = default;
};

// What the hub itself answered when it refused.
using HubAnswer = control::HubRefusal;

// Whether a run may stand behind a refusal, which decides whether the caller may ask again: a
// retry of a door's ask posts a new run.
enum class RunStart : std::uint8_t {
  // No run-start request was sent, or the hub refused it before acting on it.
  None,
  // The request was sent and then failed (no answer in time, a reset, an answer that could not be
  // read or was not expected), or a later step of a run that exists failed. Not told yet.
  MayHaveStarted,
  // As MayHaveStarted, and the refusal's own words already say so.
  Told,
};

// A hub refusal given before the hub acted on the call: over a limit, or a client error in the
// hub's own envelope. A body that is not the envelope may be any proxy's page.
bool refused_before_acting(const kelvo_agent_core::client::ClientError& error);

// Whether a door leaves a library's own retry on after a refusal: only when no run can stand
// behind it and nothing was done: the hub was over a limit or out of reach, another writer of the
// daemon was still at work on the state the request needs, or the journal had no room yet.
bool retry_is_safe(RunStart start, bool over_limit, std::string_view code);
// The refusals that did nothing and may be asked again soon (a limit aside, which says when).
bool asks_again(std::string_view code);

// What a door says after `said` when a run may have started: that it may have, and where it is
// looked up when the door has such a route.
std::string run_may_have_started_text(std::string said,
                                      std::optional<std::string_view> lookup = std::nullopt);

class CoreRefusal {
 public:
  static CoreRefusal named(std::string_view code);
  static CoreRefusal with_cause(std::string_view code, std::string_view cause);
  static CoreRefusal from(kelvo_agent_core::client::ClientError error);
  static CoreRefusal limited(std::string_view code, std::string_view cause, RefusalLimit limit);
  // A run-start post that failed: as `from`, marked MayHaveStarted unless nothing was sent or
  // the hub refused it before acting on it.
  static CoreRefusal from_run_start(kelvo_agent_core::client::ClientError error);

  const std::string& code() const { return code_; }
  const std::optional<std::string>& cause() const { return cause_; }
  const std::optional<RefusalLimit>& limit() const { return limit_; }
  const std::optional<HubAnswer>& hub() const { return hub_; }
  // The status the doors give a hub that failed as a server: its own 503 (busy, come back
  // later), 502 for any other 5xx. None for every other refusal.
  std::optional<std::uint16_t> hub_fault_status() const;

  RunStart run_start() const { return run_start_; }
  // Raised to `start`, never lowered: the refusals of a step that follows a run's start (its
  // polls, its answer's checks) may have started one; one that says so already is Told.
  CoreRefusal with_run_start(RunStart start) &&;
  // For a door: a refusal that may follow a posted run says so in its cause, with the run's
  // look-up when there is one, and is Told from then on. Any other passes unchanged.
  CoreRefusal told_run_start(std::optional<std::string_view> lookup = std::nullopt) &&;
  bool retry_is_safe() const {
    return consume::retry_is_safe(run_start_, limit_.has_value(), code_);
  }

  // The refusal answer: cause cut to 240 characters, retry keys only when known; a refusal the
  // hub gave carries the hub's own code and status beside them.
  boost::json::object into_socket_response() &&;

  friend bool operator==(const CoreRefusal&, const CoreRefusal&) = default;

 private:
  CoreRefusal(std::string code, std::optional<std::string> cause, std::optional<RefusalLimit> limit)
      : code_(std::move(code)), cause_(std::move(cause)), limit_(std::move(limit)) {}

  std::string code_;
  std::optional<std::string> cause_;
  std::optional<RefusalLimit> limit_;
  std::optional<HubAnswer> hub_;
  RunStart run_start_ = RunStart::None;
};

// "sealed_run_unknown": a sealed run whose key this daemon does not hold (settled, lost to a
// restart, or opened by another poll).
CoreRefusal sealed_run_unknown();

// The answer to a hub call that failed outside any core.
boost::json::object refusal_from_client(kelvo_agent_core::client::ClientError error);

}  // namespace kelvo_agent::consume
