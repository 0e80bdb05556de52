#pragma once

// The pool's curated model list, fetched from the signed lane and handed to a hub that runs on
// this machine by writing it into the hub's catalog directory.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/daemon_emit.hpp"
#include "agent/base/membership.hpp"
#include "agent/lanes/lane_documents.hpp"
#include "agent/membership/membership_documents.hpp"
#include "support/environment.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kelvo_agent {
struct StopSignal;
}  // namespace kelvo_agent

namespace kelvo_agent::model_list {

inline constexpr std::string_view kListSchema = "kelvo.model-catalog/1";
inline constexpr std::string_view kPoolSchema = "kelvo.personal-pool/1";
inline constexpr std::uint64_t kPoolFileMaxBytes = 16384;

// "channels/{ring}/all/all/models.json".
std::string model_list_target(const kelvo_support::environment::EnvLookup& env =
                                  kelvo_support::environment::process_environment());

// Where the co-located hub takes the list, from "hub/pool.json" beside the state directory;
// none when no hub lives here.
std::expected<std::optional<std::filesystem::path>, std::string> hub_lane_list_path(
    const std::filesystem::path& state_dir);

struct ListFacts {
  std::string curated_on;
  std::uint64_t list_sequence = 0;

  friend bool operator==(const ListFacts&, const ListFacts&) = default;
};

std::expected<ListFacts, std::string> list_facts(std::string_view bytes);

// Writes the bytes at `destination` through a staging sibling and a rename. false: the file
// already held exactly these bytes. Never follows a link nor replaces anything but a file.
std::expected<bool, std::string> hand_over(const std::filesystem::path& destination,
                                           std::string_view bytes);

struct HandedOver {
  std::string target;
  std::filesystem::path path;
  std::string sha256;
  std::uint64_t list_sequence = 0;
  std::string curated_on;
  bool handed_over = false;
};

enum class HandOverErrorKind { Unconfigured, Absent, NoHub, Failed };

struct HandOverError {
  HandOverErrorKind kind = HandOverErrorKind::Failed;
  std::string text;  // empty for NoHub
};

using HandOverOutcome = std::expected<HandedOver, HandOverError>;

// One hand-over, blocking; `read_lane` fetches from the lane kept in `lane_dir`, and without one
// the lane this process's environment names is read.
HandOverOutcome hand_over_from_lane(const std::filesystem::path& state_dir,
                                    const std::filesystem::path& lane_dir,
                                    const kelvo_agent::LaneReader& read_lane,
                                    const std::string& target);

boost::json::object outcome_facts(const HandOverOutcome& outcome);

// A fresh private directory "lumaveste-model-list-{32 hex digits}" in the temporary directory.
std::expected<std::filesystem::path, std::string> scratch_directory();

// What the daemon reports of one outcome, and the key that tells whether it changed; none for
// no hub, which is never reported.
struct Report {
  std::string event;
  boost::json::object fields;
  std::string change_key;
};
std::optional<Report> report_of(const HandOverOutcome& outcome);

// `model-list`: one hand-over from the lane in a private scratch directory, then one
// "kelvo.model-list-hand-over/1" record; the error, when there is one, ends the command.
lane_documents::CommandResult command(const std::vector<std::string>& arguments,
                                      const lane_documents::LaneSources& sources = {});

// ---- the daemon's step -----------------------------------------------------------------------

// One hand-over on the blocking pool. The wait can be abandoned (cancelled, or raced and lost)
// without waiting for the lane: the hand-over then runs to its end unseen.
boost::asio::awaitable<HandOverOutcome> hand_over_in_background(
    std::shared_ptr<boost::asio::thread_pool> blocking, std::filesystem::path state_dir,
    kelvo_agent::LaneReader read_lane, std::string target);

struct ModelListBookkeeping {
  bool tried = false;
  // The change key of the last reported outcome.
  std::optional<std::string> last_facts;
};

struct ModelListContext {
  std::filesystem::path state_dir;
  kelvo_agent::Citizenship citizenship = kelvo_agent::Citizenship::Home;
  std::shared_ptr<kelvo_agent::StopSignal> stop;
  kelvo_agent::LaneReader read_lane;
  // Given, the lane is read from these with a give-up flag of the hand-over's own, raised at the
  // limit and at the stop, so the read ends then, not at the lane transport's bounds; otherwise
  // through `read_lane`.
  std::optional<lane_documents::LaneSources> lane_sources;
  // Where the blocking hand-over runs: the daemon's lane pool, never one that serves the doors.
  std::shared_ptr<boost::asio::thread_pool> blocking;
  kelvo_agent::Emit emit;
  std::chrono::seconds limit{20};
  kelvo_support::environment::EnvLookup env = kelvo_support::environment::process_environment();
};

// The first cycle and every 40th; only a home daemon hands over. A stop abandons the wait for
// the lane, and the read itself when it is made from `lane_sources`; an outcome is reported only
// when it differs from the last one reported.
boost::asio::awaitable<void> hand_over_model_list(ModelListBookkeeping& bookkeeping,
                                                  const ModelListContext& context,
                                                  std::uint64_t cycle_count);

}  // namespace kelvo_agent::model_list
