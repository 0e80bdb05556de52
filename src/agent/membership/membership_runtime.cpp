#include "agent/membership/membership_runtime.hpp"

#include <boost/json/parse.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>

#include "agent/base/background.hpp"
#include "agent/control/control_client.hpp"
#include "agent/membership/membership_record.hpp"
#include "agent_core/update/update_error.hpp"
#include "support/blocking_pool.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"

namespace kelvo_agent::membership {
namespace {

namespace bj = boost::json;

constexpr std::size_t kStatusAnswerCap = 1'048'576;
constexpr std::chrono::milliseconds kObservationWait{2000};

template <class T>
bj::value or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return bj::value(*value);
}

bj::value rails_value(const std::optional<HomeRails>& rails) {
  if (!rails) return nullptr;
  return bj::object{{"idleSeconds", rails->idle_seconds},
                    {"onlyOnAc", rails->only_on_ac},
                    {"minBatteryPercent", rails->min_battery_percent}};
}

std::optional<std::uint64_t> whole_number(const bj::value* value, std::uint64_t most) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) {
    if (value->as_uint64() > most) return std::nullopt;
    return value->as_uint64();
  }
  if (value->is_int64()) {
    if (value->as_int64() < 0 || static_cast<std::uint64_t>(value->as_int64()) > most) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(value->as_int64());
  }
  return std::nullopt;
}

HomeView failed_view(std::string_view error) {
  HomeView view;
  view.error = kelvo_agent_core::update::bounded_cause(error);
  return view;
}

bj::value curated_source(const MembershipRuntime& runtime) {
  bj::array names;
  std::size_t workloads = 0;
  if (runtime.curated) {
    workloads = runtime.curated->manifest.workloads.size();
    for (const auto& workload : runtime.curated->manifest.workloads) {
      names.emplace_back(workload.name + "@" + workload.version);
    }
  }
  std::string_view status = "not-a-worker";
  if (runtime.citizenship == Citizenship::Worker) status = runtime.curated ? "loaded" : "unavailable";
  return bj::object{
      {"status", status},
      {"workloads", workloads},
      {"names", std::move(names)},
      {"manifestSha256",
       runtime.curated ? bj::value(runtime.curated->manifest_sha256) : bj::value(nullptr)},
      {"verifiedAt", runtime.curated ? or_null(runtime.curated->verified_at) : bj::value(nullptr)},
      {"checkedAt", or_null(runtime.curated_checked_at)},
      {"error", or_null(runtime.curated_error)},
  };
}

}  // namespace

MembershipRuntime MembershipRuntime::with_profile(
    Citizenship citizenship, std::optional<kelvo_agent_core::protocol::GuestProfile> profile,
    const kelvo_support::environment::EnvLookup& env) {
  MembershipRuntime runtime;
  runtime.citizenship = citizenship;
  runtime.guest_profile = std::move(profile);
  if (const auto list = env("KELVO_HIGHER_MEMBERSHIP_SOCKET_PATHS");
      list && kelvo_support::text::valid_utf8(*list)) {
    for (const std::string_view piece : kelvo_support::text::comma_list(*list)) {
      runtime.higher_socket_paths.emplace_back(piece);
    }
  }
  if (runtime.higher_socket_paths.empty()) {
    if (const auto home = env("KELVO_HOME_MEMBERSHIP_SOCKET_PATH");
        home && !home->empty() && kelvo_support::text::valid_utf8(*home)) {
      runtime.higher_socket_paths.push_back(*home);
    }
  }
  if (!runtime.higher_socket_paths.empty()) {
    runtime.home_socket_path = runtime.higher_socket_paths.front();
  }
  return runtime;
}

bj::object MembershipRuntime::view() const {
  bj::array paths;
  for (const auto& path : higher_socket_paths) paths.emplace_back(path);
  const bool higher_holds_work =
      std::ranges::any_of(higher, [](const HomeView& view) { return view.holds_work; });
  bj::object home_object{
      {"socketPath", or_null(home_socket_path)},
      {"observable", home.observable},
      {"holdsWork", home.holds_work},
      {"executingAssignmentId", home.executing_assignment_id
                                    ? bj::value(home.executing_assignment_id->to_string())
                                    : bj::value(nullptr)},
      {"rails", rails_value(home.rails)},
      {"error", or_null(home.error)},
  };
  return bj::object{
      {"schemaVersion", "kelvo.membership/1"},
      {"citizenship", citizenship_word(citizenship)},
      {"priority", priority(citizenship)},
      {"guestProfile", guest_profile ? kelvo_support::json::to_value(*guest_profile)
                                     : bj::value(nullptr)},
      {"higherSocketPaths", std::move(paths)},
      {"higherHoldsWork", higher_holds_work},
      {"home", std::move(home_object)},
      {"effectiveRails", rails_value(effective_rails)},
      {"capacity", capacity},
      {"offer", withheld_cause ? "withheld" : "open"},
      {"withheldCause", withheld_cause ? bj::value(*withheld_cause) : bj::value(nullptr)},
      {"withheldSince", or_null(withheld_since)},
      {"lease", nullptr},
      {"preemptions", preemptions},
      {"curatedSource", curated_source(*this)},
      {"pool", pool},
      {"credits", credits},
      {"factsRefreshedAt", or_null(facts_refreshed_at)},
      {"factsError", or_null(facts_error)},
  };
}

std::optional<HomeRails> home_view_from_status(const bj::value& policy) {
  const bj::object* object = policy.if_object();
  if (object == nullptr) return std::nullopt;
  const auto idle = whole_number(object->if_contains("idleSeconds"), UINT64_MAX);
  const bj::value* ac = object->if_contains("onlyOnAc");
  const auto battery = whole_number(object->if_contains("minBatteryPercent"), 255);
  if (!idle || ac == nullptr || !ac->is_bool() || !battery) return std::nullopt;
  return HomeRails{*idle, ac->as_bool(), static_cast<std::uint8_t>(*battery)};
}

HomeView observe_home(const std::string& socket_path) {
  static constexpr std::string_view kLine =
      "{\"schemaVersion\":\"kelvo.agent-control/1\",\"verb\":\"status\"}\n";
  auto answer = control_client::request_line(socket_path, kLine, kObservationWait,
                                             kStatusAnswerCap);
  if (!answer) return failed_view(answer.error().message());
  boost::system::error_code parse_error;
  const bj::value status = bj::parse(kelvo_support::text::trim(*answer), parse_error);
  // An answer cut at the cap does not parse either.
  if (parse_error || answer->size() >= kStatusAnswerCap) {
    return failed_view("the home status was not JSON");
  }
  const bj::object* object = status.if_object();
  const bj::value* word = object != nullptr ? object->if_contains("status") : nullptr;
  if (word == nullptr || !word->is_string() || word->as_string() != "ok") {
    return failed_view("the home status was not ok");
  }
  HomeView view;
  view.observable = true;
  if (const bj::value* id = object->if_contains("executingAssignmentId");
      id != nullptr && id->is_string()) {
    view.executing_assignment_id = kelvo_support::Uuid::parse(std::string_view(id->as_string()));
    view.holds_work = view.executing_assignment_id.has_value();
  }
  if (const bj::value* policy = object->if_contains("policy")) {
    view.rails = home_view_from_status(*policy);
  }
  return view;
}

std::vector<HomeView> observe_higher(const std::vector<std::string>& socket_paths) {
  std::vector<HomeView> views(socket_paths.size());
  if (socket_paths.empty()) return views;
  // One thread per higher daemon, so a stalled one does not hold up the others' answers; all of
  // them are joined before the views are read.
  std::optional<kelvo_support::blocking_pool::JoinedPool> observers;
  try {
    observers.emplace(socket_paths.size());
  } catch (const std::system_error& error) {
    for (auto& view : views) view = failed_view(std::string("no observer thread: ") + error.what());
    return views;
  }
  for (std::size_t i = 0; i < socket_paths.size(); ++i) {
    observers->post([&views, &socket_paths, i] {
      try {
        views[i] = observe_home(socket_paths[i]);
      } catch (...) {
        views[i] = failed_view(failure_text(std::current_exception()));
      }
    });
  }
  observers.reset();
  return views;
}

std::optional<HomeRails> own_rails(const contribution::PolicyState& policy) {
  if (!policy.policy) return std::nullopt;
  return HomeRails{policy.policy->idle_seconds, policy.policy->only_on_ac,
                   policy.policy->min_battery_percent};
}

bool apply_observations(MembershipRuntime& runtime, std::vector<HomeView> observations,
                        const ArbitrationInputs& inputs, const Emit& events) {
  runtime.home = observations.empty() ? HomeView{} : observations.front();
  bool eligible = inputs.eligible;
  if (inputs.own) {
    HomeRails combined = *inputs.own;
    bool observed_rails = false;
    for (const HomeView& view : observations) {
      if (!view.rails) continue;
      observed_rails = true;
      combined.idle_seconds = std::max(combined.idle_seconds, view.rails->idle_seconds);
      combined.only_on_ac = combined.only_on_ac || view.rails->only_on_ac;
      combined.min_battery_percent =
          std::max(combined.min_battery_percent, view.rails->min_battery_percent);
    }
    if (observed_rails && eligible && inputs.reevaluate) eligible = inputs.reevaluate(combined);
    runtime.effective_rails = combined;
  } else {
    runtime.effective_rails.reset();
  }

  std::optional<std::string_view> cause;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    if (!observations[i].holds_work) continue;
    cause = i == 0 ? "home-membership-holds-work" : "higher-membership-holds-work";
    break;
  }
  if (cause && cause != runtime.withheld_cause) {
    runtime.withheld_since = inputs.now_text ? inputs.now_text() : std::nullopt;
    if (events) {
      events("offer-withheld",
             bj::object{{"cause", *cause},
                        {"homeExecutingAssignmentId",
                         runtime.home.executing_assignment_id
                             ? bj::value(runtime.home.executing_assignment_id->to_string())
                             : bj::value(nullptr)}});
    }
    runtime.withheld_cause = cause;
  } else if (!cause && runtime.withheld_cause) {
    runtime.withheld_since.reset();
    if (events) events("offer-restored", bj::object{});
    runtime.withheld_cause.reset();
  }
  runtime.higher = std::move(observations);
  return eligible;
}

std::optional<std::string_view> preemption_cause(MembershipRuntime& runtime,
                                                 std::vector<HomeView> observations) {
  runtime.home = observations.empty() ? HomeView{} : observations.front();
  std::optional<std::string_view> cause;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    if (!observations[i].holds_work) continue;
    cause = i == 0 ? "home-membership-took-work" : "higher-membership-took-work";
    break;
  }
  runtime.higher = std::move(observations);
  return cause;
}

void refresh_curated(MembershipRuntime& runtime, const std::filesystem::path& state_dir,
                     const LaneReader& reader, std::optional<std::string> now_text,
                     const Emit& events, const kelvo_support::environment::EnvLookup& env) {
  runtime.curated_checked_at = now_text;
  const std::string target = lane_target(update_ring(env), "commons-workloads.json");
  const LaneOutcome fetched = fetch_lane_target(reader, state_dir, target, env);
  if (!fetched) {
    std::string cause = kelvo_agent_core::update::bounded_cause(fetched.error().message);
    if (runtime.curated_error != cause && events) {
      events("curated-source-unavailable", bj::object{{"target", target}, {"error", cause}});
    }
    runtime.curated_error = std::move(cause);
    return;
  }
  auto manifest = parse_curated_manifest(*fetched);
  if (!manifest) {
    runtime.curated_error = kelvo_agent_core::update::bounded_cause(manifest.error());
    return;
  }
  const auto digest = kelvo_support::crypto::sha256(std::span(
      reinterpret_cast<const std::uint8_t*>(fetched->data()), fetched->size()));
  std::string sha = kelvo_support::hex::encode(digest);
  if ((!runtime.curated || runtime.curated->manifest_sha256 != sha) && events) {
    events("curated-source-loaded", bj::object{{"target", target},
                                               {"manifestSha256", sha},
                                               {"workloads", manifest->workloads.size()}});
  }
  runtime.curated = CuratedSet{std::move(*manifest), std::move(sha), now_text};
  runtime.curated_error.reset();
}

}  // namespace kelvo_agent::membership
