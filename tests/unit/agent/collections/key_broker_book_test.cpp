#include "agent/collections/key_broker_book.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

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
    for (const auto& [key, value] : bj::parse(json_patch).as_object()) {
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

}  // namespace
}  // namespace kelvo_agent::key_broker
