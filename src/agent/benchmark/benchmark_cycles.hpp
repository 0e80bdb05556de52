#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/hardware.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/protocol/device_credential.hpp"
#include "agent_core/protocol/platform.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kelvo_agent::control {
class ControlState;
}  // namespace kelvo_agent::control

// The daemon's disk and host bandwidth benchmark cycles: gate, measure on the blocking pool,
// report, submit and schedule the next automatic attempt.
namespace kelvo_agent::benchmark {

// The session the daemon holds, valid for the length of one cycle.
struct HeldSession {
  const kelvo_agent_core::client::AgentClient* client = nullptr;
  const kelvo_agent_core::protocol::DeviceCredential* credential = nullptr;
  kelvo_support::Uuid node_id;
  kelvo_support::Uuid session_id;
};

// The daemon's own failure to hold a session; it ends the daemon's run.
struct SessionFailure {
  std::string message;
};

// Opens a session when none (or an expired one) is held: the held session, none when the hub
// gave none, or the failure.
using EnsureSession = std::function<
    boost::asio::awaitable<std::expected<std::optional<HeldSession>, SessionFailure>>(
        kelvo_support::Timestamp now)>;

using EmitEvent = std::function<void(std::string_view event, boost::json::object fields)>;

struct CycleInputs {
  hardware::HostProbe probe;
  std::function<kelvo_support::Timestamp()> clock = [] { return kelvo_support::Timestamp::now(); };
  boost::asio::thread_pool* blocking = nullptr;  // required
  std::shared_ptr<control::ControlState> control;  // optional: status changes are skipped
  EmitEvent emit;
  EnsureSession ensure_session;
  std::string source_sha;
  std::string agent_version;
  // True once the disk measurement must give up (the daemon is stopping); it then ends at its
  // next sample as a task that did not complete, and its file goes with it.
  std::function<bool()> abandoned;
};

using CycleResult = boost::asio::awaitable<std::expected<void, SessionFailure>>;

class DiskBenchmarkCycle {
 public:
  DiskBenchmarkCycle(CycleInputs inputs, std::filesystem::path state_directory);

  // Every outcome but a failed session is success after its event.
  CycleResult run(kelvo_support::Timestamp now, std::string trigger);
  void schedule_next(const kelvo_support::Timestamp& when);
  const std::optional<kelvo_support::Timestamp>& next_attempt() const { return next_attempt_; }
  // The `now` of the latest run, whatever started it.
  const std::optional<kelvo_support::Timestamp>& last_attempt() const { return last_attempt_; }

 private:
  CycleInputs inputs_;
  std::filesystem::path state_directory_;
  std::optional<kelvo_support::Timestamp> next_attempt_;
  std::optional<kelvo_support::Timestamp> last_attempt_;
};

class HostBandwidthCycle {
 public:
  // `accelerators`: the vendors of the sensed capability vector, empty when never sensed.
  HostBandwidthCycle(
      CycleInputs inputs,
      std::function<std::vector<kelvo_agent_core::protocol::AcceleratorVendor>()> accelerators);

  CycleResult run(kelvo_support::Timestamp now, std::string trigger);
  void schedule_next(const kelvo_support::Timestamp& when);
  const std::optional<kelvo_support::Timestamp>& next_attempt() const { return next_attempt_; }
  const std::optional<kelvo_support::Timestamp>& last_attempt() const { return last_attempt_; }

 private:
  CycleInputs inputs_;
  std::function<std::vector<kelvo_agent_core::protocol::AcceleratorVendor>()> accelerators_;
  std::optional<kelvo_support::Timestamp> next_attempt_;
  std::optional<kelvo_support::Timestamp> last_attempt_;
};

// The shortest spacing the cycle ever schedules (a refusal on battery, a hub out of reach).
inline constexpr std::int64_t kRetryFloorSeconds = 3600;

// A hub's request runs when the benchmark never ran, or its last run began at least the retry
// floor ago: a fresh measurement's validity (a day or more) does not hold the hub's ask back, and
// a hub that asks in every beat does not get one run per cycle.
bool hub_request_due(const kelvo_support::Timestamp& now,
                     const std::optional<kelvo_support::Timestamp>& last_attempt);

// The automatic run is due: eligible, no journal, and no next attempt or one that has come.
bool automatic_run_due(const kelvo_support::Timestamp& now,
                       const std::optional<kelvo_support::Timestamp>& next_attempt,
                       bool ineligible, bool journal_present);

}  // namespace kelvo_agent::benchmark
