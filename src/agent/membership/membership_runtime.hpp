#pragma once

// A daemon's membership in memory: its rank, what the daemons above it last reported, the rails
// in force, the withheld offer, and a worker's curated set and pool facts.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/membership.hpp"
#include "agent/host/contribution.hpp"
#include "agent/membership/membership_documents.hpp"
#include "agent_core/protocol/enrollment.hpp"
#include "support/environment.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::membership {

struct HomeRails {
  std::uint64_t idle_seconds = 0;
  bool only_on_ac = false;
  std::uint8_t min_battery_percent = 0;
  friend bool operator==(const HomeRails&, const HomeRails&) = default;
};

struct HomeView {
  std::optional<std::string> error;
  std::optional<HomeRails> rails;
  bool observable = false;
  bool holds_work = false;
  std::optional<kelvo_support::Uuid> executing_assignment_id;
  friend bool operator==(const HomeView&, const HomeView&) = default;
};

// An event line's name and fields; the daemon prints it.
using Emit = std::function<void(std::string_view event, boost::json::object fields)>;

struct MembershipRuntime {
  Citizenship citizenship = Citizenship::Home;
  std::optional<kelvo_agent_core::protocol::GuestProfile> guest_profile;
  std::vector<std::string> higher_socket_paths;
  std::optional<std::string> home_socket_path;
  HomeView home;
  std::vector<HomeView> higher;
  std::optional<HomeRails> effective_rails;
  boost::json::value capacity;  // null until the offer builder stores one
  std::optional<std::string_view> withheld_cause;
  std::optional<std::string> withheld_since;
  std::uint64_t preemptions = 0;
  std::optional<CuratedSet> curated;
  std::optional<std::string> curated_error;
  std::optional<std::string> curated_checked_at;
  boost::json::value pool;
  boost::json::value credits;
  std::optional<std::string> facts_error;
  std::optional<std::string> facts_refreshed_at;
  std::uint8_t post_work_countdown = 0;

  static MembershipRuntime with_profile(
      Citizenship citizenship, std::optional<kelvo_agent_core::protocol::GuestProfile> profile,
      const kelvo_support::environment::EnvLookup& env =
          kelvo_support::environment::process_environment());

  boost::json::object view() const;
};

// The rails of a status answer's "policy" object, none unless all three are well formed.
std::optional<HomeRails> home_view_from_status(const boost::json::value& policy);
// One status request to one daemon; every failure is carried in the view's error.
HomeView observe_home(const std::string& socket_path);
// One thread per path, all at once; views in the order of the paths.
std::vector<HomeView> observe_higher(const std::vector<std::string>& socket_paths);

std::optional<HomeRails> own_rails(const contribution::PolicyState& policy);

// What arbitration does once the observations are in. `eligible` is the cycle's verdict;
// `reevaluate` judges it again under the combined rails. Returns the cycle's verdict.
struct ArbitrationInputs {
  std::optional<HomeRails> own;
  bool eligible = false;
  std::function<bool(const HomeRails&)> reevaluate;
  std::function<std::optional<std::string>()> now_text;
};
bool apply_observations(MembershipRuntime& runtime, std::vector<HomeView> observations,
                        const ArbitrationInputs& inputs, const Emit& events);

// The first higher daemon that holds work decides the preemption cause; none when none does.
std::optional<std::string_view> preemption_cause(MembershipRuntime& runtime,
                                                 std::vector<HomeView> observations);

// The curated step of the facts refresh.
void refresh_curated(MembershipRuntime& runtime, const std::filesystem::path& state_dir,
                     const LaneReader& reader, std::optional<std::string> now_text,
                     const Emit& events,
                     const kelvo_support::environment::EnvLookup& env =
                         kelvo_support::environment::process_environment());

}  // namespace kelvo_agent::membership
