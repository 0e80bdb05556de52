#include "agent/apps/apps.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "agent/app_gateway/app_url.hpp"
#include "agent/app_gateway/gateway_auth.hpp"
#include "agent/app_gateway/gateway_connect.hpp"
#include "agent/control/control.hpp"
#include "support/private_file.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::apps {
namespace {

namespace fs = std::filesystem;
namespace gw = app_gateway;
using namespace std::chrono_literals;
using kelvo_support::Uuid;

// A registry on a private directory with a clock the test moves.
struct Bed {
  kelvo_test::TempDir root;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::shared_ptr<control::ControlState> state;
  fs::path policy = root.path() / "policy.json";

  Bed() {
    control::ControlStateOptions options;
    options.state_dir = root.path();
    options.clock.monotonic = [this] { return now; };
    state = control::ControlState::create(std::move(options));
    write_policy(R"(,"appConnections":true)");
  }
  void write_policy(const std::string& more) const {
    std::ofstream(policy, std::ios::trunc)
        << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,)"
           R"("idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":0)"
        << more << "}";
    fs::permissions(policy, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }
  AppsControl& apps() { return state->apps(); }
  daemon::AppGatewayContext context() const {
    return daemon::AppGatewayContext{.control = state,
                                     .drain = daemon::DrainSignals::never(),
                                     .policy_path = policy,
                                     .theater_policy_path = std::nullopt,
                                     .nonce = "n",
                                     .port = 1};
  }
  // The token an app picks up after the owner approved its ask.
  PollDelivered connect(const std::vector<std::string>& scopes) {
    auto ticket = apps().create_ask("App", scopes);
    EXPECT_TRUE(ticket);
    EXPECT_TRUE(apps().approve(ticket->request_id));
    auto outcome = apps().poll(ticket->request_id, ticket->poll_secret);
    EXPECT_TRUE(std::holds_alternative<PollDelivered>(outcome));
    return std::get<PollDelivered>(outcome);
  }
};

// The caller check run to its end; without a pool in the context it runs here.
std::string code_of(boost::asio::awaitable<gw::Authorized> checking) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(checking), boost::asio::use_future);
  io.run();
  const auto authorized = done.get();
  const auto* refused = std::get_if<gw::Refusal>(&authorized);
  return refused == nullptr ? "accepted" : std::string(refused->body.at("code").as_string());
}

gw::RequestHead with_key(const std::string& key, std::optional<std::string> agent = std::nullopt) {
  gw::RequestHead head;
  head.authorization = "Bearer " + key;
  head.user_agent = std::move(agent);
  return head;
}

TEST(AppsRegistry, NamesAndScopesAreCheckedBeforeAnyBucketToken) {
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(valid_app_name(wide));
  EXPECT_FALSE(valid_app_name(wide + "e"));
  EXPECT_FALSE(valid_app_name(""));
  EXPECT_FALSE(valid_app_name("a\tb"));
  EXPECT_FALSE(valid_app_name("a\xc2\x85"));
  for (const auto& scopes : std::vector<std::vector<std::string>>{
           {}, {"llm", "llm"}, {"llm", "jobs", "tools", "storage", "llm"}, {"LLM"}}) {
    EXPECT_FALSE(valid_scopes(scopes)) << scopes.size();
  }
  Bed bed;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(bed.apps().create_ask("", {"llm"}).error(), "app_name_invalid");
  }
  EXPECT_TRUE(bed.apps().create_ask("A", {"llm", "jobs", "tools", "storage"}));
}

TEST(AppsRegistry, BucketEvictionAndBusyFollowTheAskQueue) {
  Bed bed;
  std::vector<ConnectTicket> tickets;
  for (int i = 0; i < 8; ++i) tickets.push_back(*bed.apps().create_ask("A", {"llm"}));
  EXPECT_EQ(bed.apps().create_ask("A", {"llm"}).error(), "app_connect_rate_limited");
  bed.now += 15s;
  // The bucket has one token again; the queue is full, so the oldest pending ask goes.
  EXPECT_TRUE(bed.apps().create_ask("A", {"llm"}));
  EXPECT_TRUE(std::holds_alternative<PollRefused>(
      bed.apps().poll(tickets[0].request_id, tickets[0].poll_secret)));
  const auto view = bed.apps().view();
  EXPECT_EQ(view.at("stats").at("evictedPending"), 1);
  EXPECT_EQ(view.at("stats").at("refusedConnects"), 1);

  for (const auto& pending : view.at("pending").as_array()) {
    EXPECT_TRUE(bed.apps().approve(*Uuid::parse(pending.at("requestId").as_string())));
  }
  bed.now += 120s;
  EXPECT_EQ(bed.apps().create_ask("A", {"llm"}).error(), "app_connect_busy");
  // Approved asks live 300 s from the decision; then the queue has room again.
  bed.now += 200s;
  EXPECT_TRUE(bed.apps().create_ask("A", {"llm"}));
  EXPECT_EQ(bed.apps().view().at("pending").as_array().size(), 1U);
}

TEST(AppsRegistry, TokenIsDeliveredOnceAndRevokingItRemovesTheRow) {
  Bed bed;
  auto ticket = *bed.apps().create_ask("Notes", {"jobs"});
  EXPECT_TRUE(
      std::holds_alternative<PollPending>(bed.apps().poll(ticket.request_id, ticket.poll_secret)));
  EXPECT_TRUE(std::holds_alternative<PollRefused>(bed.apps().poll(ticket.request_id, "x")));
  const auto approved = bed.apps().approve(ticket.request_id);
  ASSERT_TRUE(approved);
  EXPECT_EQ(bed.apps().approve(ticket.request_id).error(), "app_request_already_decided");
  EXPECT_EQ(bed.apps().deny(ticket.request_id).error(), "app_request_already_decided");
  auto outcome = bed.apps().poll(ticket.request_id, ticket.poll_secret);
  const auto& delivered = std::get<PollDelivered>(outcome);
  EXPECT_EQ(delivered.token_id, approved->token_id);
  EXPECT_TRUE(
      std::holds_alternative<PollRefused>(bed.apps().poll(ticket.request_id, ticket.poll_secret)));

  const auto authed = bed.apps().authenticate(delivered.token);
  ASSERT_TRUE(authed);
  EXPECT_EQ(authed->app_name, "Notes");
  EXPECT_TRUE(std::holds_alternative<TokenActive>(bed.apps().token_state(delivered.token_id)));
  EXPECT_EQ(bed.apps().forget(delivered.token_id).error(), "app_forget_only_revoked_presented");
  EXPECT_EQ(*bed.apps().revoke(delivered.token_id), "Notes");
  EXPECT_TRUE(std::holds_alternative<TokenAbsent>(bed.apps().token_state(delivered.token_id)));
  EXPECT_EQ(code_of(gw::authorize(with_key(delivered.token), bed.context(), "jobs")),
            "app_token_invalid");

  // Revoking a token approved but not picked up turns its ask to denied.
  auto second = *bed.apps().create_ask("Late", {"llm"});
  const auto late = bed.apps().approve(second.request_id);
  EXPECT_EQ(*bed.apps().revoke(late->token_id), "Late");
  EXPECT_TRUE(
      std::holds_alternative<PollDenied>(bed.apps().poll(second.request_id, second.poll_secret)));
}

// Holds the next directory sync of a durable write until released: a disk that stalls in the
// middle of a registry write.
class StalledSync {
 public:
  StalledSync()
      : fault_([this](int) {
          if (!armed_.exchange(false)) return 0;
          std::unique_lock lock(mutex_);
          stalled_ = true;
          changed_.notify_all();
          // Bounded, so a broken test ends instead of hanging the suite.
          changed_.wait_for(lock, 30s, [this] { return released_; });
          return 0;
        }) {}
  void arm() { armed_ = true; }
  bool wait_stalled() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [this] { return stalled_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::atomic<bool> armed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;
  bool released_ = false;
  kelvo_support::private_file::testing::DirectorySyncFault fault_;
};

// A registry write held up by the disk holds up no reader of the registry: the gateway's connect
// route, a token's state, a knowledge check and the usage counters all answer while the write
// waits; a second writer waits its turn; and neither change is lost.
TEST(AppsRegistry, AStalledWriteHoldsUpNoReaderAndTwoWritersLoseNoChange) {
  Bed bed;
  const auto first = bed.connect({"llm"});
  auto second_ask = *bed.apps().create_ask("Second", {"jobs"});
  ASSERT_TRUE(bed.apps().approve(second_ask.request_id));
  auto third_ask = *bed.apps().create_ask("Third", {"llm"});
  ASSERT_TRUE(bed.apps().approve(third_ask.request_id));

  StalledSync disk;
  disk.arm();
  auto picking = std::async(std::launch::async, [&] {
    return bed.apps().poll(second_ask.request_id, second_ask.poll_secret);
  });
  ASSERT_TRUE(disk.wait_stalled());
  // The second pickup starts while the first is held; it must wait for its turn.
  auto queued = std::async(std::launch::async, [&] {
    return bed.apps().poll(third_ask.request_id, third_ask.poll_secret);
  });
  auto reading = std::async(std::launch::async, [&] {
    const auto connected = std::get<gw::JsonAnswer>(
        gw::connect_route(R"({"appName":"Reader","scopes":["llm"]})", bed.state.get()));
    EXPECT_EQ(connected.status, 200);
    EXPECT_TRUE(std::holds_alternative<TokenActive>(bed.apps().token_state(first.token_id)));
    EXPECT_FALSE(bed.apps().knowledge_allows(first.token_id, Uuid::generate_v4()));
    bed.apps().note_limited(first.token_id);
    EXPECT_EQ(bed.apps().app_name(first.token_id), "App");
  });
  const bool read_during_write = reading.wait_for(10s) == std::future_status::ready;
  const bool second_waited = queued.wait_for(0s) != std::future_status::ready;
  disk.release();
  reading.get();
  EXPECT_TRUE(read_during_write) << "a reader waited on the stalled write";
  EXPECT_TRUE(second_waited) << "two writers ran at once";
  const auto picked = picking.get();
  const auto picked_too = queued.get();
  ASSERT_TRUE(std::holds_alternative<PollDelivered>(picked));
  ASSERT_TRUE(std::holds_alternative<PollDelivered>(picked_too));

  // A fresh registry on the same files holds all three tokens.
  control::ControlStateOptions options;
  options.state_dir = bed.root.path();
  const auto reloaded = control::ControlState::create(std::move(options));
  for (const auto& id : {first.token_id, std::get<PollDelivered>(picked).token_id,
                         std::get<PollDelivered>(picked_too).token_id}) {
    EXPECT_TRUE(std::holds_alternative<TokenActive>(reloaded->apps().token_state(id)));
  }
}

// A registry write that the disk does not give back holds the other writers only for their
// callers' bound: a decision and a second pickup are refused as the registry's state that cannot
// be taken, which the gateway answers as the service fault it is; nothing is lost, and the
// refused decision goes through once the write is done.
TEST(AppsRegistry, WritersBehindAWriteTheDiskHoldsUpAreRefusedInTime) {
  Bed bed;
  auto first_ask = *bed.apps().create_ask("First", {"jobs"});
  ASSERT_TRUE(bed.apps().approve(first_ask.request_id));
  auto second_ask = *bed.apps().create_ask("Second", {"llm"});
  ASSERT_TRUE(bed.apps().approve(second_ask.request_id));
  const auto third_ask = *bed.apps().create_ask("Third", {"llm"});

  StalledSync disk;
  disk.arm();
  auto picking = std::async(std::launch::async, [&] {
    return bed.apps().poll(first_ask.request_id, first_ask.poll_secret);
  });
  ASSERT_TRUE(disk.wait_stalled());
  std::optional<kelvo_support::writer_lock::CallerBound> bound;
  bound.emplace(std::chrono::steady_clock::now() + 20ms);
  const auto denied = bed.apps().deny(third_ask.request_id);
  const auto polled = std::get<gw::JsonAnswer>(gw::connect_poll_route(
      R"({"requestId":")" + second_ask.request_id.to_string() + R"(","pollSecret":")" +
          second_ask.poll_secret + R"("})",
      bed.state.get()));
  bound.reset();
  disk.release();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "app_state_unavailable");
  EXPECT_EQ(polled.status, 503);
  EXPECT_EQ(polled.body.at("code"), "app_state_unavailable");
  ASSERT_TRUE(std::holds_alternative<PollDelivered>(picking.get()));
  EXPECT_TRUE(bed.apps().deny(third_ask.request_id));
  EXPECT_TRUE(std::holds_alternative<PollDelivered>(
      bed.apps().poll(second_ask.request_id, second_ask.poll_secret)));
}

TEST(AppsRegistry, NativeCallersNeedTheSwitchTheBearerAndTheScope) {
  Bed bed;
  const auto token = bed.connect({"jobs"}).token;
  struct Case {
    gw::RequestHead head;
    std::string scope;
    std::string code;
  };
  gw::RequestHead lower;
  lower.authorization = "bearer " + token;
  const std::vector<Case> cases{
      {gw::RequestHead{}, "jobs", "app_token_required"},
      {lower, "jobs", "app_token_required"},
      {with_key("   "), "jobs", "app_token_invalid"},
      {with_key(token), "llm", "app_scope_missing"},
      {with_key(token), "jobs", "consume_unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(gw::authorize(c.head, bed.context(), c.scope)), c.code) << c.code;
  }
  EXPECT_EQ(code_of(gw::theater_app(with_key(token), bed.context())), "accepted");
  bed.write_policy("");
  EXPECT_EQ(code_of(gw::theater_app(with_key(token), bed.context())), "app_connections_disabled");
}

TEST(AppsRegistry, PresentedKeysAskOnceThenAuthenticateUntilRevokedAndForgotten) {
  Bed bed;
  const auto context = bed.context();
  const std::string key = "sk-local-0123456";  // 16 characters
  EXPECT_EQ(code_of(gw::authorize_llm_bearer(with_key(key.substr(1)), context, gw::kOpenAiClient)),
            "app_bearer_too_short");
  EXPECT_EQ(code_of(gw::authorize_llm_bearer(gw::RequestHead{}, context, gw::kOpenAiClient)),
            "app_token_required");

  EXPECT_EQ(code_of(gw::authorize_llm_bearer(with_key(key, "   "), context, gw::kOpenAiClient)),
            "app_consent_pending");
  EXPECT_EQ(code_of(gw::authorize_llm_bearer(with_key(key), context, gw::kOpenAiClient)),
            "app_consent_pending");
  auto view = bed.apps().view();
  ASSERT_EQ(view.at("pending").as_array().size(), 1U);
  const auto ask = view.at("pending").as_array()[0].as_object();
  EXPECT_EQ(ask.at("appName"), "OpenAI-compatible client");
  EXPECT_EQ(ask.at("kind"), "presented");
  EXPECT_EQ(ask.at("keyHint"), "sk\xe2\x80\xa6" "56 (16 characters)");
  EXPECT_EQ(boost::json::serialize(view).find(key), std::string::npos);

  const auto approved = bed.apps().approve(*Uuid::parse(ask.at("requestId").as_string()));
  ASSERT_TRUE(approved);
  // The key now authenticates; the hub client is what this daemon lacks.
  gw::RequestHead api_key;
  api_key.authorization = "Basic abc";
  api_key.api_key = key;
  EXPECT_EQ(code_of(gw::authorize_llm_bearer(api_key, context, gw::kOpenAiClient)),
            "consume_unavailable");
  EXPECT_EQ(bed.apps().forget(approved->token_id).error(), "app_forget_only_revoked_presented");
  EXPECT_EQ(*bed.apps().revoke(approved->token_id), "OpenAI-compatible client");
  EXPECT_EQ(code_of(gw::authorize_llm_bearer(with_key(key), context, gw::kOpenAiClient)),
            "app_presented_key_revoked");
  EXPECT_TRUE(std::holds_alternative<TokenRevoked>(bed.apps().token_state(approved->token_id)));
  const auto forgotten = bed.apps().forget(approved->token_id);
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(forgotten->kind, "presented");
  EXPECT_EQ(code_of(gw::authorize_llm_bearer(with_key(key, "curl/8.1 x"), context,
                                             gw::kOpenAiClient)),
            "app_consent_pending");
  const auto again = bed.apps().view().at("pending").as_array()[0].as_object();
  EXPECT_EQ(again.at("appName"), "curl/8.1");
  ASSERT_TRUE(bed.apps().deny(*Uuid::parse(again.at("requestId").as_string())));
  EXPECT_EQ(code_of(gw::authorize_llm_bearer(with_key(key), context, gw::kOpenAiClient)),
            "app_consent_denied");
}

TEST(AppsRegistry, PepperAndRegistryFilesLoadOnlyInTheirOwnShape) {
  kelvo_test::TempDir root;
  const auto pepper = root.path() / "pepper";
  const auto write = [&](const std::string& text) {
    std::ofstream(pepper, std::ios::trunc) << text;
    fs::permissions(pepper, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  };
  write("  " + std::string(64, 'A') + "\n");
  EXPECT_TRUE(load_pepper(pepper));
  write(std::string(62, 'a'));
  EXPECT_EQ(load_pepper(pepper).error(),
            pepper.string() + ": the app-token pepper has the wrong length");
  write(std::string(63, 'a'));
  EXPECT_EQ(load_pepper(pepper).error(), pepper.string() + ": the app-token pepper is not hex");
  // An existing pepper that does not load is never replaced.
  EXPECT_FALSE(load_or_generate_pepper(pepper));
  const auto fresh = root.path() / "fresh";
  const auto made = load_or_generate_pepper(fresh);
  ASSERT_TRUE(made);
  EXPECT_EQ(*load_pepper(fresh), *made);

  struct Case {
    std::string text;
    std::string error_start;
  };
  const std::vector<Case> cases{
      {R"({"schemaVersion":"kelvo.app-tokens/1","tokens":[]})", ""},
      {R"({"schemaVersion":"kelvo.app-tokens/2","tokens":[]})",
       "the app-token registry uses an unsupported schema version"},
      {R"({"schemaVersion":"kelvo.app-tokens/1","tokens":[],"x":1})",
       "the app-token registry is unreadable: "},
      {R"({"schemaVersion":"kelvo.app-tokens/1","tokens":[{"tokenId":"0f8fad5b-d9cb-469f-a165-)"
       R"(70867728950e","appName":"a","scopes":[],"createdAt":"","macHex":"","kind":"other",)"
       R"("revoked":false}]})",
       "the app-token registry is unreadable: "},
  };
  for (const auto& c : cases) {
    kelvo_test::TempDir dir;
    std::ofstream(dir.path() / "app-tokens.json") << c.text;
    fs::permissions(dir.path() / "app-tokens.json",
                    fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    AppsControl registry(AppsOptions{.state_dir = dir.path(), .clock = {}, .track_token = nullptr});
    const auto error = registry.registry_error();
    if (c.error_start.empty()) {
      EXPECT_FALSE(error) << *error;
    } else {
      ASSERT_TRUE(error) << c.text;
      EXPECT_TRUE(error->starts_with(c.error_start)) << *error;
      EXPECT_TRUE(
          std::holds_alternative<TokenUnavailable>(registry.token_state(Uuid::generate_v4())));
    }
  }
}

TEST(AppsGateway, HintsAndCallerKeys) {
  EXPECT_EQ(gw::presented_hint("abcde"), "a 5-character key");
  EXPECT_EQ(gw::presented_hint("ab" + std::string(26, 'x') + "yz"),
            "ab\xe2\x80\xa6yz (30 characters)");
  const std::string good = "abcdefghijklmnop";
  const auto conflict = gw::caller_key(good, good + "q");
  EXPECT_EQ(std::get<gw::Refusal>(conflict).body.at("code"), "app_idempotency_key_conflict");
  EXPECT_EQ(std::get<std::optional<std::string>>(gw::caller_key(good, good)), good);
  EXPECT_EQ(std::get<gw::Refusal>(gw::caller_key(std::nullopt, "short")).body.at("code"),
            "app_idempotency_key_invalid");
  EXPECT_FALSE(std::get<std::optional<std::string>>(gw::caller_key(std::nullopt, std::nullopt)));
}

TEST(AppsGateway, ConnectRoutesAnswerEachRefusalWithItsStatus) {
  Bed bed;
  struct Case {
    std::string body;
    bool poll;
    std::uint16_t status;
    std::string code;
  };
  const std::vector<Case> cases{
      {"{nope", false, 400, "app_body_not_json"},
      {R"({"appName":"A"})", false, 400, "app_connect_body_invalid"},
      {R"({"appName":"A","scopes":["llm"],"x":1})", false, 400, "app_connect_body_invalid"},
      {R"({"appName":"","scopes":["llm"]})", false, 400, "app_name_invalid"},
      {R"({"appName":"A","scopes":["LLM"]})", false, 400, "app_scopes_invalid"},
      {R"({"requestId":"x","pollSecret":"s"})", true, 400, "app_poll_body_invalid"},
      {R"({"requestId":"0f8fad5b-d9cb-469f-a165-70867728950e","pollSecret":"s"})", true, 401,
       "app_poll_refused"},
  };
  for (const auto& c : cases) {
    const auto answer = c.poll ? gw::connect_poll_route(c.body, bed.state.get())
                               : gw::connect_route(c.body, bed.state.get());
    const auto& json = std::get<gw::JsonAnswer>(answer);
    EXPECT_EQ(json.status, c.status) << c.body;
    EXPECT_EQ(json.body.at("code").as_string(), c.code) << c.body;
  }
  const std::string ask = R"({"appName":"A","scopes":["llm"]})";
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(std::get<gw::JsonAnswer>(gw::connect_route(ask, bed.state.get())).status, 200);
  }
  const auto limited = std::get<gw::JsonAnswer>(gw::connect_route(ask, bed.state.get()));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body.at("code"), "app_connect_rate_limited");
  const auto view = bed.apps().view();
  for (const auto& pending : view.at("pending").as_array()) {
    ASSERT_TRUE(bed.apps().approve(*Uuid::parse(pending.at("requestId").as_string())));
  }
  bed.now += 60s;
  const auto busy = std::get<gw::JsonAnswer>(gw::connect_route(ask, bed.state.get()));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body.at("code"), "app_connect_busy");
}

TEST(AppsGateway, AppUrlReadsOnlyThePortOfTheDiscoveryFile) {
  kelvo_test::TempDir root;
  const auto file = root.path() / "discovery.json";
  const auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "KELVO_APP_GATEWAY_DISCOVERY") return file.string();
    return std::nullopt;
  };
  struct Case {
    std::optional<std::string> text;
    std::string expected;
  };
  const std::vector<Case> cases{
      {R"({"port":8080})", "http://127.0.0.1:8080/v1"},
      {R"({"port":"8080"})", "the discovery document has no port"},
      {R"({"port":-1})", "the discovery document has no port"},
      {std::nullopt, "App connections is off (no app-gateway.json beside the control socket)"},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.text) std::ofstream(file) << *c.text;
    const auto url = gw::app_url(env);
    EXPECT_EQ(url ? *url : url.error(), c.expected) << c.text.value_or("none");
  }
}

}  // namespace
}  // namespace kelvo_agent::apps
