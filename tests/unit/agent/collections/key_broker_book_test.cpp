#include "agent/collections/key_broker_book.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "agent/collections/key_broker_answers.hpp"
#include "agent/collections/key_broker_shape.hpp"

namespace kelvo_agent::key_broker {
namespace {

namespace bj = boost::json;
using kelvo_agent_core::protocol::CrewsStopReason;
using kelvo_agent_core::protocol::ProviderConnectionKind;
using kelvo_agent_core::protocol::ProviderConnectionStatus;
using kelvo_agent_core::protocol::ProviderConnectionView;
using Kind = BrokerRefusal::Kind;

const Uuid kNode = Uuid::generate_v4();

ProviderConnectionView view(
    const Uuid& id, ProviderConnectionStatus status, const Uuid& store, const Uuid& host = kNode,
    ProviderConnectionKind kind = ProviderConnectionKind::ProviderPlatformApi) {
  ProviderConnectionView v;
  v.connection_id = id;
  v.kind = kind;
  v.status = status;
  v.host_node_id = host;
  v.store_ref = store;
  return v;
}

Kind refusal_of(const BrokerBook& book, const Uuid& id) {
  auto usable = book.usable_connection(id);
  return usable ? Kind::Cancelled : usable.error().kind();  // Cancelled stands for "usable"
}

TEST(BrokerBook, StandingFollowsTheHubExceptForKeysRevokedOrRejectedHere) {
  BrokerBook book;
  const Uuid a = Uuid::generate_v4(), b = Uuid::generate_v4(), c = Uuid::generate_v4();
  const Uuid store = Uuid::generate_v4();
  EXPECT_EQ(refusal_of(book, a), Kind::ConnectionUnknown);

  std::vector<ProviderConnectionView> list = {
      view(a, ProviderConnectionStatus::Connected, store),
      view(b, ProviderConnectionStatus::Expired, store),
      view(c, ProviderConnectionStatus::Connected, store, Uuid::generate_v4())};
  book.learn_connections(list, kNode);
  EXPECT_EQ(book.usable_connection(a).value(), store);
  EXPECT_EQ(refusal_of(book, b), Kind::Expired);
  EXPECT_EQ(refusal_of(book, c), Kind::ConnectionUnknown);  // hosted elsewhere

  book.learn_revoked(a);
  book.learn_connections(list, kNode);
  EXPECT_EQ(refusal_of(book, a), Kind::Revoked);
  book.set_standing(a, Standing::NeedsAttention);
  book.learn_connections(list, kNode);
  EXPECT_EQ(refusal_of(book, a), Kind::NeedsAttention);
  const Uuid fresh = Uuid::generate_v4();
  list[0] = view(a, ProviderConnectionStatus::Connected, fresh);
  book.learn_connections(list, kNode);
  EXPECT_EQ(book.usable_connection(a).value(), fresh);

  // still_usable notices a key replaced since it was loaded.
  const CallScope scope{.connection_id = a};
  EXPECT_EQ(book.still_usable(scope, store).error().kind(), Kind::ConnectionUnknown);
  EXPECT_TRUE(book.still_usable(scope, fresh));

  // A code-host view is never entered and removes an entry of its id.
  book.learn_connection(
      view(a, ProviderConnectionStatus::Connected, fresh, kNode, ProviderConnectionKind::CodeHost),
      kNode);
  EXPECT_EQ(refusal_of(book, a), Kind::ConnectionUnknown);
  book.learn_connection(view(b, ProviderConnectionStatus::NotConnected, store), kNode);
  EXPECT_EQ(refusal_of(book, b), Kind::NotConnected);
}

TEST(BrokerBook, VerdictsSetBoundsStopRunsAndDropConnections) {
  BrokerBook book;
  const Uuid connection = Uuid::generate_v4(), instance = Uuid::generate_v4();
  const Uuid store = Uuid::generate_v4();
  std::vector<ProviderConnectionView> list = {
      view(connection, ProviderConnectionStatus::Connected, store)};
  book.learn_connections(list, kNode);

  EXPECT_EQ(book.bounds_for(instance), (NextCallBounds{4096, 65536}));
  const CallScope run{
      .instance_id = instance, .run_id = Uuid::generate_v4(), .connection_id = connection};
  book.apply_verdict(run, CallVerdict::proceed({2048, 30000}));
  EXPECT_EQ(book.bounds_for(instance), (NextCallBounds{2048, 30000}));
  EXPECT_EQ(book.bounds_for(std::nullopt), NextCallBounds{});

  // A stop without a run clears the bounds and stores no pair.
  const CallScope no_run{.instance_id = instance, .connection_id = connection};
  book.apply_verdict(no_run, CallVerdict::stop(LocalStop::HubSilent));
  EXPECT_EQ(book.bounds_for(instance), NextCallBounds{});
  EXPECT_FALSE(book.run_stopped(run));

  book.apply_verdict(run, CallVerdict::stop(CrewsStopReason::Ceiling));
  book.apply_verdict(run, CallVerdict::stop(CrewsStopReason::Ceiling));
  EXPECT_TRUE(book.run_stopped(run));
  EXPECT_FALSE(book.run_stopped(CallScope{.run_id = run.run_id, .connection_id = connection}));
  EXPECT_EQ(book.still_usable(run, store).error().kind(), Kind::RunStopped);

  // 1024 more distinct pairs push out the first, which was stored once.
  for (std::size_t i = 0; i < kStoppedRunsKept - 1; ++i) {
    book.apply_verdict(
        {.instance_id = instance, .run_id = Uuid::generate_v4(), .connection_id = connection},
        CallVerdict::stop(CrewsStopReason::Stopped));
  }
  EXPECT_TRUE(book.run_stopped(run));
  book.apply_verdict(
      {.instance_id = instance, .run_id = Uuid::generate_v4(), .connection_id = connection},
      CallVerdict::stop(CrewsStopReason::Stopped));
  EXPECT_FALSE(book.run_stopped(run));

  book.apply_verdict(no_run, CallVerdict::stop(CrewsStopReason::Revoked));
  EXPECT_EQ(refusal_of(book, connection), Kind::Revoked);
  book.apply_verdict(no_run, CallVerdict::stop(CrewsStopReason::ConnectionUnknown));
  EXPECT_EQ(refusal_of(book, connection), Kind::ConnectionUnknown);
}

TEST(BrokerRefusal, CausesCarryTheirFigures) {
  EXPECT_EQ(BrokerRefusal::input_over_bound(70000, 65536).cause(),
            "the request is 70000 bytes and the hub's bound for this agent's next call is 65536: "
            "nothing was sent");
  EXPECT_EQ(BrokerRefusal::rate_limited(61).cause(),
            "the provider asked for a wait of 61 seconds on this key");
  EXPECT_EQ(BrokerRefusal::rate_limited(std::nullopt).cause(),
            "the provider is limiting this key's rate");
  EXPECT_EQ(BrokerRefusal::overloaded(529).cause(),
            "the provider answered 529 to each of four tries on this key; no other key was tried");
  EXPECT_EQ(BrokerRefusal::key_custody(provider_keys::KeyCustodyError::task_ended()).cause(),
            "the key store's task ended");
}

TEST(RequestShape, RefusesEverythingOutsideTheClosedShape) {
  const bj::object ping = test_ping_body("claude-haiku-5-5");
  EXPECT_EQ(check_request_shape(ping).value(), "claude-haiku-5-5");
  EXPECT_EQ(bj::serialize(ping),
            R"({"model":"claude-haiku-5-5","max_tokens":32,"output_config":{"effort":"low"},)"
            R"("messages":[{"role":"user","content":"Reply with the one word: ready."}]})");

  auto with = [&](const char* json_patch) {
    bj::object body = ping;
    const bj::value patch = bj::parse(json_patch);
    for (const auto& [key, value] : patch.as_object()) {
      if (value.is_string() && value.get_string() == "<drop>") {
        body.erase(key);
      } else {
        body[key] = value;
      }
    }
    auto checked = check_request_shape(body);
    return checked ? std::string("accepted") : std::string(checked.error());
  };
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"output_config":"<drop>"})", "provider_request_effort_required"},
      {R"({"stream":false})", "provider_request_stream_unsupported"},
      {R"({"stream":true,"temperature":null})", "provider_request_sampling_refused"},
      {R"({"temperature":1,"unlisted":1})", "provider_request_sampling_refused"},
      {R"({"unlisted":1})", "provider_request_field_refused"},
      {R"({"anthropic_beta":[]})", "provider_request_beta_refused"},
      {R"({"model":"Claude-haiku-5-5"})", "provider_request_model_unsupported"},
      {R"({"model":7})", "provider_request_model_unsupported"},
      {R"({"max_tokens":0})", "provider_request_max_tokens_invalid"},
      {R"({"max_tokens":-1})", "provider_request_max_tokens_invalid"},
      {R"({"max_tokens":1.5})", "provider_request_max_tokens_invalid"},
      {R"({"max_tokens":"100"})", "provider_request_max_tokens_invalid"},
      {R"({"max_tokens":18446744073709551615})", "accepted"},
      {R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}]})",
       "provider_request_prefill_refused"},
      {R"({"messages":[{"role":"assistant","content":"a"},{"role":"user","content":"b"}]})",
       "provider_request_messages_invalid"},
      {R"({"messages":[{"role":"user","content":"a"},{"role":"system","content":"b"},)"
       R"({"role":"user","content":"c"}]})",
       "accepted"},
      {R"({"messages":[{"role":"user"}]})", "provider_request_messages_invalid"},
      {R"({"messages":[]})", "provider_request_messages_invalid"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"a","x":1}]}]})",
       "provider_request_content_block_refused"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"a","cache_control":{}}]}]})",
       "accepted"},
      {R"({"messages":[{"role":"user","content":[{"type":"image"}]}]})",
       "provider_request_image_refused"},
      {R"({"messages":[{"role":"user","content":[{"type":"document"}]}]})",
       "provider_request_document_refused"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_use"}]}]})",
       "provider_request_content_block_refused"},
      {R"({"messages":[{"role":"user","content":5}]})", "provider_request_messages_invalid"},
      {R"({"output_config":{"effort":"low","x":1}})", "provider_request_output_config_refused"},
      {R"({"output_config":{"effort":"huge"}})", "provider_request_effort_required"},
      {R"({"thinking":{"type":"adaptive","display":"summarized"}})", "accepted"},
      {R"({"thinking":{"type":"adaptive","display":"summarized","budget_tokens":9}})",
       "provider_request_budget_tokens_refused"},
      {R"({"thinking":{"type":"adaptive","display":"full"}})", "provider_request_thinking_refused"},
      {R"({"thinking":{"type":"enabled"}})", "provider_request_budget_tokens_refused"},
      {R"({"thinking":{"type":"disabled"}})", "provider_request_thinking_disabled_refused"},
      {R"({"thinking":"adaptive"})", "provider_request_thinking_refused"},
      {R"({"tool_choice":{"type":"tool","name":"x"}})", "provider_request_tool_choice_refused"},
      {R"({"tool_choice":"auto"})", "provider_request_tool_choice_refused"},
      {R"({"tool_choice":{"type":"none"}})", "accepted"},
      {R"({"tools":[{"type":"web_search_20250305","name":"w"}]})",
       "provider_request_server_tool_refused"},
      {R"({"tools":[{"name":"t"}]})", "provider_request_tools_invalid"},
      {R"({"tools":[{"type":"custom","name":"t","input_schema":null}]})", "accepted"},
      {R"({"tools":{}})", "provider_request_tools_invalid"},
  };
  for (const auto& [patch, expected] : cases) {
    SCOPED_TRACE(patch);
    EXPECT_EQ(with(patch), expected);
  }

  EXPECT_TRUE(model_id_shape("a"));
  EXPECT_FALSE(model_id_shape("-a"));
  EXPECT_FALSE(model_id_shape("a."));
  EXPECT_FALSE(model_id_shape(std::string(65, 'a')));
  EXPECT_TRUE(request_id_shape(std::string(128, 'r')));
  EXPECT_FALSE(request_id_shape(std::string(129, 'r')));
  for (const char* id : {"req 1", "req.1", "req:1", ""}) {
    EXPECT_FALSE(request_id_shape(id)) << id;
  }
}

TEST(ProviderAnswers, RefusalsAreClassedByStatusTypeAndMessage) {
  const std::vector<std::tuple<std::uint16_t, const char*, RefusalClass>> cases = {
      {402, "", RefusalClass::OutOfCredit},
      {400, R"({"error":{"type":"billing_error","message":"x"}})", RefusalClass::OutOfCredit},
      {400, R"({"error":{"message":"Your credit balance is too low"}})", RefusalClass::OutOfCredit},
      {429, R"({"error":{"message":"credit balance is too low"}})", RefusalClass::OutOfCredit},
      {429, "not json", RefusalClass::RateLimit},
      {401, "{}", RefusalClass::KeyRejected},
      {529, "{}", RefusalClass::Overloaded},
      {500, "", RefusalClass::Overloaded},
      {400, R"({"error":{"message":"You reached the WORKSPACE API USAGE LIMIT"}})",
       RefusalClass::WorkspaceLimit},
      {400, R"({"error":{"message":"bad"}})", RefusalClass::Unrecognized},
      {403, "{}", RefusalClass::Unrecognized},
      {404, "{}", RefusalClass::Unrecognized},
      {413, "{}", RefusalClass::Unrecognized},
  };
  for (const auto& [status, body, expected] : cases) {
    SCOPED_TRACE(std::to_string(status) + " " + body);
    EXPECT_EQ(classify_refusal(status, body), expected);
  }

  auto wait = [](const char* value) { return retry_after_seconds({{"retry-after", value}}); };
  EXPECT_EQ(wait(" 61 "), 61U);
  EXPECT_EQ(wait("+2"), 2U);
  EXPECT_EQ(wait("+"), std::nullopt);
  EXPECT_EQ(wait(""), std::nullopt);
  EXPECT_EQ(wait("-1"), std::nullopt);
  EXPECT_EQ(wait("1.5"), std::nullopt);
  EXPECT_EQ(wait("99999999999999999999"), std::nullopt);
  EXPECT_EQ(wait("Wed, 21 Oct 2026 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(header_text({{"request-id", "req\x01"}}, "request-id"), std::nullopt);
  EXPECT_EQ(header_text({{"request-id", "req\t1"}}, "request-id"), "req\t1");
}

TEST(ProviderAnswers, UsageSplitsCacheWritesAndCountsRounds) {
  auto measure = [](const char* json) {
    auto body = UsageBody::read(bj::parse(json));
    return body ? body->tokens() : std::nullopt;
  };
  auto split = measure(R"({"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":100,)"
                       R"("cache_creation":{"ephemeral_5m_input_tokens":30,)"
                       R"("ephemeral_1h_input_tokens":20},"iterations":[{},{},{}],)"
                       R"("server_tool_use":{"web_search_requests":2}})");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->cache_write_5m_tokens, 30U);
  EXPECT_EQ(split->cache_write_1h_tokens, 70U);
  EXPECT_EQ(split->iterations, 3U);
  EXPECT_EQ(split->server_tool_uses.web_search, 2U);
  EXPECT_EQ(split->server_tool_uses.web_fetch, 0U);

  auto plain = measure(R"({"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":9,)"
                       R"("iterations":[],"other":"x"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->cache_write_5m_tokens, 0U);
  EXPECT_EQ(plain->cache_write_1h_tokens, 9U);
  EXPECT_EQ(plain->iterations, 1U);
  auto under = measure(R"({"input_tokens":1,"output_tokens":1,"cache_creation_input_tokens":10,)"
                       R"("cache_creation":{"ephemeral_5m_input_tokens":30,)"
                       R"("ephemeral_1h_input_tokens":20}})");
  ASSERT_TRUE(under);
  EXPECT_EQ(under->cache_write_1h_tokens, 20U);
  auto saturated = measure(R"({"input_tokens":1,"output_tokens":1,)"
                           R"("cache_creation_input_tokens":18446744073709551615,)"
                           R"("cache_creation":{"ephemeral_5m_input_tokens":18446744073709551615,)"
                           R"("ephemeral_1h_input_tokens":5}})");
  ASSERT_TRUE(saturated);
  EXPECT_EQ(saturated->cache_write_1h_tokens, 5U);
  EXPECT_FALSE(measure(R"({"input_tokens":10})"));
  EXPECT_FALSE(measure(R"({"input_tokens":-1,"output_tokens":5})"));

  EXPECT_EQ(sensitive_header(provider_keys::ProviderKey::copy_of("sk-key\twith-tab")).value(),
            "sk-key\twith-tab");
  for (const char* bad : {"sk-key\n", "sk-\x7f", "sk\rkey"}) {
    auto refused = sensitive_header(provider_keys::ProviderKey::copy_of(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause(), "the stored key is not a header value");
    EXPECT_EQ(refused.error().cause().find(bad), std::string::npos);
  }
  const std::string id = local_request_id();
  EXPECT_TRUE(id.starts_with("local-"));
  EXPECT_EQ(id.size(), 38U);
  EXPECT_TRUE(request_id_shape(id));
  const std::string now = instant_now();
  EXPECT_EQ(now.size(), 20U);
  EXPECT_TRUE(now.ends_with("Z"));
}

}  // namespace
}  // namespace kelvo_agent::key_broker
