// The daemon's hub session and credential upkeep in process: the renewal margin, the refusal
// backoff, when a rotation is due, and the expired-credential reminder.

#include "agent/daemon/session.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <sstream>

#include "agent/daemon/daemon_steps.hpp"
#include "support/daemon_runtime_bed.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace daemon = kelvo_agent::daemon;
namespace state = kelvo_agent_core::state;
using kelvo_agent::credential_lifecycle::HubFailure;
using kelvo_support::Timestamp;
using namespace std::chrono_literals;

Timestamp at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return Timestamp::from_unix(1'800'000'000 + seconds, nanos);
}

// A runtime whose hub is a closed loopback port: any opening fails as a transport failure.
struct SessionFixture : kelvo_test::DaemonRuntimeBed {
  std::unique_ptr<daemon::DaemonRuntime> runtime;

  SessionFixture() {
    // The rotation job a due credential starts reads custody; keep it off any desktop keyring.
    ::setenv("KELVO_LINUX_DEVICE_CUSTODY", "headless-file", 1);
    runtime = make_runtime({.credential_expires_at = at(30 * 86400),
                            .environment = [](std::string_view) -> std::optional<std::string> {
                              return std::nullopt;
                            }});
    auto started =
        runtime->machine.apply(state::AgentEvent{state::event::Started{runtime->node_id}});
    if (!started) throw std::runtime_error("machine");
  }

  // Event records written since the last call.
  std::vector<json::object> take_events() {
    std::vector<json::object> events;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);)
      events.push_back(json::parse(line).as_object());
    out.str("");
    return events;
  }

  // The refusal as the session step records and reports it.
  void refuse(const daemon::SessionFailure& failure, std::string message, const Timestamp& now) {
    asio::io_context io;
    asio::co_spawn(io, daemon::session_refused(*runtime, failure, std::move(message), now),
                   [](const std::exception_ptr& thrown, bool) {
                     if (thrown) std::rethrow_exception(thrown);
                   });
    io.run();
  }

  std::expected<bool, kelvo_agent::CommandError> ensure(const Timestamp& now) {
    asio::io_context io;
    std::optional<std::expected<bool, kelvo_agent::CommandError>> result;
    asio::co_spawn(io, daemon::ensure_session(*runtime, now),
                   [&result](const std::exception_ptr& failure,
                             std::expected<bool, kelvo_agent::CommandError> value) {
                     if (failure) std::rethrow_exception(failure);
                     result = std::move(value);
                   });
    io.run();
    return std::move(*result);
  }
};

TEST(SessionBackoff, RefusalsDoubleUpToTheCeilingAndRateLimitsTakeTheHubsWait) {
  const auto refusal = daemon::SessionFailure{.link = {HubFailure::Kind::Refusal, 403, "x"},
                                              .retry_after_seconds = std::nullopt};
  const auto transport = daemon::SessionFailure{.link = {HubFailure::Kind::Transport, {}, {}},
                                                .retry_after_seconds = std::nullopt};
  const auto limited = [](std::optional<std::uint64_t> after) {
    return daemon::SessionFailure{.link = {HubFailure::Kind::RateLimited, {}, {}},
                                  .retry_after_seconds = after};
  };
  struct Case {
    daemon::SessionFailure failure;
    std::uint64_t cycle, previous;
    std::optional<std::uint64_t> delay;
  };
  const Case cases[] = {
      {refusal, 15, 15, 30},          {refusal, 15, 30, 60},    {refusal, 15, 60, 120},
      {refusal, 15, 120, 120},        {refusal, 600, 600, 600}, {refusal, 15, 300, 120},
      {refusal, 15, UINT64_MAX, 120}, {limited(5), 15, 15, 15}, {limited(300), 15, 15, 300},
      {limited({}), 15, 15, 30},      {transport, 15, 60, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cycle) + "/" + std::to_string(c.previous));
    EXPECT_EQ(daemon::session_retry_delay(c.failure, c.cycle, c.previous), c.delay);
  }

  // Through the daemon: a transport failure between refusals keeps the earlier backoff, and a
  // "node_not_admitted" refusal is reported with its status and code.
  SessionFixture fixture;
  auto& runtime = *fixture.runtime;
  const auto node_refused = daemon::SessionFailure{
      .link = {HubFailure::Kind::Refusal, 403, std::string("node_not_admitted")},
      .retry_after_seconds = std::nullopt};
  fixture.refuse(node_refused, "refused", at(0));
  fixture.refuse(transport, "unreachable", at(10));
  fixture.refuse(node_refused, "refused", at(100));
  fixture.refuse(limited(300), "slow down", at(200));
  const auto events = fixture.take_events();
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(events[0].at("nextAttemptAt"), at(30).to_rfc3339().c_str());
  EXPECT_EQ(events[0].at("status"), 403);
  EXPECT_EQ(events[0].at("code"), "node_not_admitted");
  EXPECT_EQ(events[1].at("nextAttemptAt"), nullptr);
  EXPECT_EQ(events[1].at("status"), nullptr);
  EXPECT_EQ(events[1].at("code"), nullptr);
  EXPECT_EQ(events[2].at("nextAttemptAt"), at(160).to_rfc3339().c_str());
  EXPECT_EQ(events[3].at("nextAttemptAt"), at(500).to_rfc3339().c_str());
  EXPECT_EQ(events[3].at("status"), 429);
  EXPECT_EQ(runtime.hub_link.consecutive_failures, 4U);

  // A retry-after spanning millennia still leaves a retry time with a text.
  fixture.refuse(limited(UINT64_MAX), "slow down", at(300));
  EXPECT_TRUE(fixture.take_events().at(0).at("nextAttemptAt").is_string());
}

TEST(SessionRenewal, KeepsTwoMinutesLeftAndRenewsBelowThat) {
  struct Case {
    const char* name;
    Timestamp expires;
    bool kept;
  };
  const Case cases[] = {{"exactly 120 s left", at(120), true},
                        {"119.999 s left", at(119, 999'000'000), false},
                        {"already past", at(-5), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture fixture;
    auto& runtime = *fixture.runtime;
    const auto id = kelvo_support::Uuid::generate_v4();
    ASSERT_TRUE(runtime.machine.apply(state::AgentEvent{state::event::SessionOpened{id}}));
    runtime.session = kelvo_agent_core::protocol::AgentSession{
        .schema_version = "kelvo.contracts/1", .session_id = id, .expires_at = c.expires};
    const auto held = fixture.ensure(at(0));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(*held, c.kept);
    EXPECT_EQ(runtime.session.has_value(), c.kept);
    const auto events = fixture.take_events();
    if (c.kept) {
      EXPECT_TRUE(events.empty());
    } else {
      // Dropped, then the opening in the same call found no hub.
      ASSERT_EQ(events.size(), 1U);
      EXPECT_EQ(events[0].at("event"), "session-unavailable");
      EXPECT_EQ(events[0].at("fallbackTried"), false);
      EXPECT_EQ(runtime.hub_link.state, kelvo_agent::credential_lifecycle::LinkState::Unreachable);
    }
  }

  // An expired credential never reaches the hub.
  SessionFixture expired;
  expired.runtime->credential_expired = true;
  const auto held = expired.ensure(at(0));
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(*held);
  EXPECT_TRUE(expired.take_events().empty());
  EXPECT_EQ(expired.runtime->hub_link.state,
            kelvo_agent::credential_lifecycle::LinkState::CredentialExpired);
}

TEST(CredentialRotation, StartsAtHalfLifeAfterAnAcceptedBeatAndWaitsBetweenAttempts) {
  constexpr std::int64_t kHalf = 15 * 86400;
  struct Case {
    const char* name;
    std::int64_t expires_in;
    bool full, light, held, expired;
    bool starts;
  };
  const Case cases[] = {
      {"exactly half left", kHalf, true, false, true, false, true},
      {"a second more than half", kHalf + 1, true, false, true, false, false},
      {"already past", -10, true, false, true, false, true},
      {"light beat accepted", kHalf, false, true, true, false, true},
      {"no beat accepted", kHalf, false, false, true, false, false},
      {"no session", kHalf, true, false, false, false, false},
      {"expired at start", -10, true, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture fixture;
    auto& runtime = *fixture.runtime;
    runtime.credential_expires_at = at(c.expires_in);
    runtime.beat_accepted = c.full;
    runtime.light_beat_accepted = c.light;
    runtime.session_held = c.held;
    runtime.credential_expired = c.expired;
    daemon::maybe_start_rotation(runtime, at(0));
    const auto events = fixture.take_events();
    EXPECT_EQ(!runtime.rotation_task.empty(), c.starts);
    if (c.starts) {
      ASSERT_EQ(events.size(), 1U);
      EXPECT_EQ(events[0].at("event"), "credential-rotation-started");
      EXPECT_EQ(events[0].at("basis"), "half-life");
      EXPECT_EQ(events[0].at("offTick"), true);
      EXPECT_EQ(events[0].at("expiresAt"), at(c.expires_in).to_rfc3339().c_str());
    } else {
      EXPECT_TRUE(events.empty());
    }
  }

  // A held handle blocks the next start; once released, the gap counts from the last start.
  SessionFixture fixture;
  auto& runtime = *fixture.runtime;
  runtime.credential_expires_at = at(0);
  runtime.beat_accepted = runtime.session_held = true;
  daemon::maybe_start_rotation(runtime, at(0));
  daemon::maybe_start_rotation(runtime, at(400));
  EXPECT_EQ(fixture.take_events().size(), 1U);
  runtime.rotation_task = {};
  daemon::maybe_start_rotation(runtime, at(299));
  EXPECT_TRUE(fixture.take_events().empty());
  daemon::maybe_start_rotation(runtime, at(300));
  EXPECT_EQ(fixture.take_events().size(), 1U);
  runtime.rotation_task = {};
  runtime.swap_task =
      kelvo_agent::Spawned<std::expected<kelvo_agent::identity::IdentityRecord, std::string>>::
          start(runtime.blocking->get_executor(),
                []() -> kelvo_agent::Task<
                         std::expected<kelvo_agent::identity::IdentityRecord, std::string>> {
                  co_return std::unexpected(std::string("held"));
                }());
  daemon::maybe_start_rotation(runtime, at(900));
  EXPECT_TRUE(fixture.take_events().empty());
}

TEST(HubView, RemindsOfAnExpiredCredentialOncePerFortiethCycle) {
  SessionFixture fixture;
  auto& runtime = *fixture.runtime;
  runtime.credential_expired = true;
  runtime.credential_expires_at = at(-60);
  std::vector<std::uint64_t> reminded;
  for (const std::uint64_t cycle : {0U, 1U, 39U, 40U, 40U, 41U, 80U, 80U, 120U}) {
    runtime.cycle_count = cycle;
    daemon::publish_hub_view(runtime, at(0));
    for (const auto& event : fixture.take_events()) {
      EXPECT_EQ(event.at("event"), "credential-expired");
      EXPECT_EQ(event.at("expiresAt"), at(-60).to_rfc3339().c_str());
      reminded.push_back(cycle);
    }
  }
  EXPECT_EQ(reminded, (std::vector<std::uint64_t>{40, 80, 120}));
}

}  // namespace
