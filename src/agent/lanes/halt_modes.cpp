#include "agent/lanes/halt_modes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>

#include "agent/base/daemon_wait.hpp"
#include "agent/base/durable_write.hpp"
#include "agent/control/control.hpp"
#include "agent_core/update/update_error.hpp"
#include "support/blocking_pool.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::halt {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// True when the stop came first.
asio::awaitable<bool> sleep_or_stop(std::chrono::milliseconds length,
                                    kelvo_agent::StopSignal& stop) {
  auto first = co_await (kelvo_agent::stop_notified(stop) || kelvo_agent::sleep_for(length));
  co_return first.index() == 0;
}

struct PendingRead {
  std::mutex mutex;
  std::optional<std::expected<LaneRead, HaltReadError>> result;
  std::atomic<bool> abandon{false};
  // Told when the result is in; a permit keeps it for a wait that begins later.
  kelvo_agent::Notifier finished;
};

// An error text as event fields carry it: its first 240 characters.
boost::json::value bounded(std::string_view text) {
  return boost::json::value(kelvo_agent_core::update::bounded_cause(text));
}

// Reports a failure text once per distinct text.
void report_unread(const HaltReadError& error, std::optional<std::string>& last,
                   const EventSink& emit) {
  boost::json::object facts = unread_facts(error);
  facts["error"] = bounded(error.message);
  std::string text = kelvo_support::json::write_sorted(facts);
  if (last == text) return;
  emit("halt-unread", facts);
  last = std::move(text);
}

boost::json::object view_fields(const HaltState& state) {
  auto shown = view(state);
  if (shown.is_object()) return shown.as_object();
  return boost::json::object{{"halted", state.halted}, {"sequence", state.sequence}};
}

boost::json::value error_or_null(const std::expected<void, std::string>& stored) {
  if (stored) return nullptr;
  return bounded(stored.error());
}

// The run marker's removal is file work: on the mode's file pool, never on its io thread.
asio::awaitable<void> disarm_on(const HaltHooks& hooks) {
  if (!hooks.disarm) co_return;
  auto disarming = kelvo_support::blocking_pool::run_or_here(hooks.files, hooks.disarm);
  co_await std::move(disarming);
}

}  // namespace

asio::awaitable<TimedRead> read_within(std::chrono::milliseconds limit,
                                       kelvo_agent::StopSignal& stop, ReadLane read,
                                       std::shared_ptr<asio::thread_pool> blocking) {
  if (stop.stopping.load()) co_return StopMark{};
  auto pending = std::make_shared<PendingRead>();
  auto job = [pending, read = std::move(read)] {
    auto result = read(pending->abandon);
    {
      const std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
    }
    pending->finished.notify_one();
  };
  // Without the caller's pool, one of its own that is joined when the read is over.
  const auto own = blocking ? nullptr : std::make_shared<asio::thread_pool>(1);
  asio::post(blocking ? *blocking : *own, std::move(job));
  // Made before it is awaited: g++ 12 mishandles temporary arguments inside `co_await`.
  auto first = kelvo_agent::notified(pending->finished, true) || kelvo_agent::stop_notified(stop) ||
               kelvo_agent::sleep_for(limit);
  const auto winner = (co_await std::move(first)).index();
  if (winner == 0) {
    const std::lock_guard lock(pending->mutex);
    if (*pending->result) co_return std::move(**pending->result);
    co_return std::move(pending->result->error());
  }
  pending->abandon = true;
  if (winner == 1) co_return StopMark{};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  co_return HaltReadError{HaltReadKind::Failed,
                          "the lane did not answer within " + std::to_string(seconds) + " s"};
}

HaltHooks lane_hooks(fs::path directory, std::string version, EventSink emit,
                     std::function<void()> disarm, lane_documents::LaneSources sources) {
  HaltHooks hooks;
  hooks.disarm = std::move(disarm);
  hooks.lane = [directory = std::move(directory), version = std::move(version),
                sources = std::move(sources),
                emit = emit](std::optional<std::uint64_t> stored) -> ReadLane {
    return [directory, version, sources, stored, emit](const std::atomic<bool>& abandon) {
      return read_lane(directory, stored, version, sources, &abandon,
                       directory_doubt_reporter(emit));
    };
  };
  hooks.emit = std::move(emit);
  return hooks;
}

std::optional<HaltState> halted_at_start(const fs::path& directory, std::string_view version,
                                         std::string_view since, const EventSink& emit) {
  auto loaded = load_state(directory);
  if (!loaded) {
    emit("halt-state-unreadable", boost::json::object{{"error", bounded(loaded.error())}});
    return std::nullopt;
  }
  if (!*loaded) return std::nullopt;
  const HaltState& kept = **loaded;
  if (halts(kept.document, version, kPlatform)) {
    if (kept.halted && kept.version == version) return kept;
    HaltState renewed = kept;
    renewed.halted = true;
    renewed.version = std::string(version);
    renewed.since = std::string(since);
    const auto stored = store_state(directory, renewed);
    emit("halt-applies-to-this-version", boost::json::object{{"sequence", kept.sequence},
                                                             {"keptVersion", kept.version},
                                                             {"keptHalted", kept.halted},
                                                             {"version", version},
                                                             {"stored", stored.has_value()},
                                                             {"error", error_or_null(stored)}});
    return renewed;
  }
  if (kept.halted) {
    HaltState cleared = kept;
    cleared.halted = false;
    cleared.version = std::string(version);
    cleared.since = std::string(since);
    const auto stored = store_state(directory, cleared);
    emit("halt-cleared-by-update", boost::json::object{{"sequence", kept.sequence},
                                                       {"haltedVersion", kept.version},
                                                       {"version", version},
                                                       {"stored", stored.has_value()},
                                                       {"error", error_or_null(stored)}});
  }
  return std::nullopt;
}

void give_halt(control::ControlState& control, const HaltState& state) {
  auto shown = view(state);
  control.update([&](control::ControlSnapshot& snapshot) {
    snapshot.halt = shown;
    snapshot.eligibility = "ineligible:halted";
  });
}

asio::awaitable<std::expected<void, StartAgain>> run_halted(
    HaltState state, fs::path directory, kelvo_agent::StopSignal& stop, std::string version,
    std::shared_ptr<control::ControlState> control, std::chrono::milliseconds cycle,
    HaltHooks hooks) {
  if (!hooks.blocking) hooks.blocking = std::make_shared<asio::thread_pool>(1);
  if (control) give_halt(*control, state);
  hooks.emit("started-halted", view_fields(state));
  std::uint64_t wakes = 0;
  std::optional<std::string> last_failure;
  while (true) {
    co_await sleep_or_stop(cycle, stop);
    if (stop.stopping.load()) {
      co_await disarm_on(hooks);
      hooks.emit("shutdown", boost::json::object{{"halted", true}, {"sequence", state.sequence}});
      co_return std::expected<void, StartAgain>{};
    }
    ++wakes;
    if (wakes % 20 != 0) continue;
    const std::string at = now();
    // Made before it is awaited: g++ 12 mishandles temporary arguments inside `co_await`.
    auto reading = read_within(hooks.read_limit, stop, hooks.lane(state.sequence), hooks.blocking);
    TimedRead read = co_await std::move(reading);
    if (std::holds_alternative<StopMark>(read)) continue;
    if (const auto* error = std::get_if<HaltReadError>(&read)) {
      report_unread(*error, last_failure, hooks.emit);
      continue;
    }
    LaneRead& got = std::get<LaneRead>(read);
    if (got.verdict == Verdict::Stale || got.document.sequence == state.sequence) continue;
    if (got.verdict == Verdict::DoesNotHaltThisInstall) {
      const std::uint64_t sequence = got.document.sequence;
      const HaltState lifted = HaltState::applied(std::move(got.document), false, version, at);
      auto storing = kelvo_support::blocking_pool::run_or_here(
          hooks.files, [&directory, &lifted] { return store_state(directory, lifted); });
      const auto stored = co_await std::move(storing);
      hooks.emit("halt-lifted", boost::json::object{{"sequence", sequence},
                                                    {"stored", stored.has_value()},
                                                    {"error", error_or_null(stored)}});
      if (stored) {
        co_await disarm_on(hooks);
        co_return std::unexpected(StartAgain{std::string(kLiftedMessage)});
      }
      continue;
    }
    HaltState renewed = HaltState::applied(std::move(got.document), true, version, at);
    auto storing = kelvo_support::blocking_pool::run_or_here(
        hooks.files, [&directory, &renewed] { return store_state(directory, renewed); });
    if (auto stored = co_await std::move(storing); !stored) {
      hooks.emit("halt-state-unwritten", boost::json::object{{"error", bounded(stored.error())}});
    }
    if (control) give_halt(*control, renewed);
    hooks.emit("halt-renewed", view_fields(renewed));
    state = std::move(renewed);
  }
}

RunningHalt::RunningHalt(fs::path directory, std::string version, HaltHooks hooks)
    : directory_(std::move(directory)), version_(std::move(version)), hooks_(std::move(hooks)) {
  if (!hooks_.blocking) hooks_.blocking = std::make_shared<asio::thread_pool>(1);
}

asio::awaitable<RunningHalt::Step> RunningHalt::step(std::uint64_t cycle,
                                                     kelvo_agent::StopSignal& stop) {
  if (read_since_start_ && cycle % 20 != 0) co_return GoOn{};
  read_since_start_ = true;
  // Made before it is awaited: g++ 12 mishandles temporary arguments inside `co_await`.
  auto loading = kelvo_support::blocking_pool::run_or_here(
      hooks_.files, [this] { return load_state(directory_); });
  std::optional<std::uint64_t> stored;
  if (auto loaded = co_await std::move(loading); loaded && *loaded) stored = (*loaded)->sequence;
  const std::string at = now();
  auto reading = read_within(hooks_.read_limit, stop, hooks_.lane(stored), hooks_.blocking);
  TimedRead read = co_await std::move(reading);
  if (std::holds_alternative<StopMark>(read)) co_return Stop{};
  if (const auto* error = std::get_if<HaltReadError>(&read)) {
    report_unread(*error, last_failure_, hooks_.emit);
    co_return GoOn{};
  }
  last_failure_.reset();
  LaneRead& got = std::get<LaneRead>(read);
  if (got.verdict == Verdict::Stale) co_return GoOn{};
  if (got.verdict == Verdict::DoesNotHaltThisInstall) {
    if (stored && got.document.sequence == *stored) co_return GoOn{};
    const bool halted = got.document.halted;
    const std::uint64_t sequence = got.document.sequence;
    const HaltState free = HaltState::applied(std::move(got.document), false, version_, at);
    auto storing = kelvo_support::blocking_pool::run_or_here(
        hooks_.files, [this, &free] { return store_state(directory_, free); });
    if (auto kept = co_await std::move(storing); !kept) {
      hooks_.emit("halt-state-unwritten", boost::json::object{{"error", bounded(kept.error())}});
    }
    hooks_.emit("halt-read", boost::json::object{{"halted", halted},
                                                 {"sequence", sequence},
                                                 {"state", "does-not-halt-this-install"}});
    co_return GoOn{};
  }
  HaltState halt = HaltState::applied(std::move(got.document), true, version_, at);
  auto storing = kelvo_support::blocking_pool::run_or_here(
      hooks_.files, [this, &halt] { return store_state(directory_, halt); });
  const auto kept = co_await std::move(storing);
  if (!kept)
    hooks_.emit("halt-state-unwritten", boost::json::object{{"error", bounded(kept.error())}});
  co_return HaltNow{std::move(halt), kept.has_value()};
}

std::expected<void, StartAgain> RunningHalt::end(const HaltNow& halt) const {
  if (hooks_.disarm) hooks_.disarm();
  boost::json::object fields = view_fields(halt.state);
  fields["kept"] = halt.kept;
  hooks_.emit("halted", fields);
  if (halt.kept) return std::unexpected(StartAgain{std::string(kHaltedMessage)});
  return {};
}

}  // namespace kelvo_agent::halt
