#pragma once

// What the daemon does with the release halt: the decision at start, the halted mode, the
// re-read while running, and the time-limited, stop-aware read under all of them.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/lanes/halt.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kelvo_agent {
struct StopSignal;
}  // namespace kelvo_agent

namespace kelvo_agent::control {
class ControlState;
}  // namespace kelvo_agent::control

namespace kelvo_agent::halt {

// Ends the process with exit code 75 and this message, so the supervisor starts it again.
struct StartAgain {
  std::string message;
  friend bool operator==(const StartAgain&, const StartAgain&) = default;
};

inline constexpr std::string_view kLiftedMessage =
    "the signed stop was lifted: starting again to resume";
inline constexpr std::string_view kHaltedMessage =
    "halted by Lumaveste's signed stop: starting again halted";
inline constexpr std::chrono::seconds kReadLimit{20};

struct StopMark {
  friend bool operator==(const StopMark&, const StopMark&) = default;
};
using TimedRead = std::variant<StopMark, LaneRead, HaltReadError>;

// One lane read; it should end soon after `abandon` turns true.
using ReadLane = std::function<std::expected<LaneRead, HaltReadError>(const std::atomic<bool>&)>;

// Races the read against the stop and the limit (from the start of the call). The read runs on
// `blocking` when given, whose owner joins it before the process ends, else on a pool of its own
// that it joins before it returns. An abandoned read is told to stop and never reaches the
// staging directory.
boost::asio::awaitable<TimedRead> read_within(
    std::chrono::milliseconds limit, kelvo_agent::StopSignal& stop, ReadLane read,
    std::shared_ptr<boost::asio::thread_pool> blocking = nullptr);

using EventSink = std::function<void(std::string_view event, const boost::json::object& fields)>;

struct HaltHooks {
  EventSink emit;
  std::function<void()> disarm;
  // The read for a stored sequence.
  std::function<ReadLane(std::optional<std::uint64_t> stored)> lane;
  std::chrono::milliseconds read_limit = kReadLimit;
  // Where reads run: a pool of its own that the mode joins when it ends, so an abandoned read
  // never outlives the run it was started for. Made by the mode when not given.
  std::shared_ptr<boost::asio::thread_pool> blocking;
  // Where the running re-read reads and writes the state file: a pool for file work, never the
  // reads' own, where an abandoned read may still hold the thread. In place when not given.
  boost::asio::any_io_executor files;
};

// The production read: read_lane in `directory` for `version`.
HaltHooks lane_hooks(std::filesystem::path directory, std::string version, EventSink emit,
                     std::function<void()> disarm, lane_documents::LaneSources sources = {});

// The halt state that holds the daemon at start, decided from "halt-state.json" alone.
std::optional<HaltState> halted_at_start(const std::filesystem::path& directory,
                                         std::string_view version, std::string_view since,
                                         const EventSink& emit);

// The status view's halt part and the eligibility label "ineligible:halted".
void give_halt(control::ControlState& control, const HaltState& state);

// The halted mode: succeeds when stopped, or ends with StartAgain once a lift is stored.
boost::asio::awaitable<std::expected<void, StartAgain>> run_halted(
    HaltState state, std::filesystem::path directory, kelvo_agent::StopSignal& stop,
    std::string version, std::shared_ptr<control::ControlState> control,
    std::chrono::milliseconds cycle, HaltHooks hooks);

// The re-read that opens each running cycle.
class RunningHalt {
 public:
  struct GoOn {};
  struct Stop {};
  // The daemon drains, then calls `end`.
  struct HaltNow {
    HaltState state;
    bool kept = false;
  };
  using Step = std::variant<GoOn, Stop, HaltNow>;

  RunningHalt(std::filesystem::path directory, std::string version, HaltHooks hooks);

  // `cycle` is the daemon's cycle counter, already increased for this cycle.
  boost::asio::awaitable<Step> step(std::uint64_t cycle, kelvo_agent::StopSignal& stop);

  // After a successful drain: disarm, event "halted", and StartAgain when the halt was stored.
  std::expected<void, StartAgain> end(const HaltNow& halt) const;

 private:
  std::filesystem::path directory_;
  std::string version_;
  HaltHooks hooks_;
  bool read_since_start_ = false;
  std::optional<std::string> last_failure_;
};

}  // namespace kelvo_agent::halt
