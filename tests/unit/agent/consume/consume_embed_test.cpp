// Posting a prepared embedding run to the fake hub over TLS: the body as prepared under a fresh
// key, the custody word, the early claim of a formed run, and the hub's refusals.

#include "agent/consume/consume_embed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/sealed_run/sealed_run.hpp"
#include "support/fake_hub.hpp"
#include "support/hub_access.hpp"
#include "support/temp_dir.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::consume {
namespace {

using kelvo_agent_core::client::AgentClient;

template <class T>
T run_embed_start(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error, T value) {
    failure = error;
    out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

std::string embed_receipt(const std::string& outcome, const std::string& custody) {
  return R"({"schemaVersion":"kelvo.contracts/1","jobId":"0b6c7d5e-1f2a-4b3c-8d4e-5f6a7b8c9d0e",)"
         R"("modelDigest":"sha256:)" +
         std::string(64, 'b') + R"(","dimensions":384,"outcome":")" + outcome + "\"" + custody +
         R"(,"trustBasis":"pool-members"})";
}

// Sealed to two nodes whose keys are made from their first byte.
PreparedSeal embed_seal_for_two() {
  namespace sealed_run = kelvo_agent_core::sealed_run;
  const std::vector<kelvo_support::Uuid> nodes{
      *kelvo_support::Uuid::parse("11111111-1111-4111-8111-111111111111"),
      *kelvo_support::Uuid::parse("22222222-2222-4222-8222-222222222222")};
  std::vector<sealed_run::Recipient> recipients;
  for (const auto& node : nodes) {
    std::vector<std::uint8_t> seed(32, node.bytes()[0]);
    auto pair = sealed_run::SealedRunKeyPair::from_seed(seed);
    recipients.push_back({node, pair->public_key_base64()});
  }
  const std::string text = R"({"schemaVersion":"kelvo.embed-request/1","inputs":["first"]})";
  const std::vector<std::uint8_t> plain(text.begin(), text.end());
  auto sealed = sealed_run::seal_envelope(plain, recipients);
  PreparedSeal seal;
  seal.envelope = sealed->record;
  std::array<std::uint8_t, 32> key{};
  std::ranges::copy(sealed->content_key.span(), key.begin());
  seal.content_key = PreparedContentKey(key);
  seal.recipients = nodes;
  return seal;
}

TEST(ConsumeEmbed, PostsThePreparedRunUnderAFreshKey) {
  kelvo_test::FakeHub hub;
  kelvo_agent_core::client::ClientOptions options;
  options.limits.connect = std::chrono::milliseconds(5000);
  options.limits.exchange = std::chrono::milliseconds(5000);
  options.environment = [](std::string_view) { return std::optional<std::string>(); };
  auto client = AgentClient::new_with_ca_bundle(hub.base_url(), false, hub.ca_pem(), options);
  const auto cell = kelvo_test::hub_access(
      std::move(*client),
      "kelvo_device_v1_6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f." + std::string(43, 'Q'));
  const control::HubAccess access = cell->current();
  kelvo_test::TempDir dir;
  control::ControlStateOptions state_options;
  state_options.state_dir = dir.path();
  const std::shared_ptr<control::ControlState> state =
      control::ControlState::create(std::move(state_options));

  PreparedEmbed prepared;
  prepared.model_digest = "sha256:" + std::string(64, 'b');
  prepared.dimensions = 384;
  prepared.inputs = std::vector<std::string>{"first", "second"};

  struct Case {
    const char* name;
    std::string outcome;
    std::string custody;
    bool with_state;
    std::string word;
    bool claims;
  };
  const Case cases[] = {
      {"formed, with a control state", "formed", R"(,"promptCustody":"hub-readable")", true,
       "hub-readable", true},
      {"formed, no control state", "formed", "", false, "hub-readable", false},
      {"joined", "joined", R"(,"promptCustody":"sealed")", true, "sealed", false},
      {"custody word is exact", "joined", R"(,"promptCustody":"Sealed")", true, "hub-readable",
       false},
  };
  std::vector<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.reset();
    hub.script({.method = "POST", .path = "/v1/agent/consume/embeddings", .status = 202,
                .body = embed_receipt(c.outcome, c.custody)});
    state->take_flag(control::RequestFlag::Claim);
    const auto started =
        run_embed_start(post_prepared_embed(access, c.with_state ? state : nullptr, prepared));
    ASSERT_TRUE(started.has_value()) << started.error().code();
    EXPECT_EQ(started->custody, c.word);
    EXPECT_FALSE(started->held);
    EXPECT_EQ(started->sealed_to, std::nullopt);
    EXPECT_EQ(started->receipt.dimensions, 384u);
    EXPECT_EQ(state->take_flag(control::RequestFlag::Claim), c.claims);

    const auto seen = hub.requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto body = boost::json::parse(seen.front().body).as_object();
    EXPECT_EQ(body.at("inputs").as_array(), (boost::json::array{"first", "second"}));
    EXPECT_FALSE(body.contains("sealedInputs"));
    EXPECT_EQ(body.at("modelDigest").as_string(), prepared.model_digest);
    const std::string key(body.at("idempotencyKey").as_string());
    ASSERT_TRUE(key.starts_with("agent-embed:")) << key;
    EXPECT_TRUE(kelvo_support::Uuid::parse(key.substr(12)).has_value()) << key;
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());

  // Only a sealed run has its "invalid_request" named after the sealed shape.
  hub.reset();
  hub.script({.method = "POST", .path = "/v1/agent/consume/embeddings", .status = 400,
              .body = R"({"code":"invalid_request","cause":"unknown key"})"});
  const auto refused = run_embed_start(post_prepared_embed(access, state, prepared));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "invalid_request");

  PreparedEmbed sealed = prepared;
  sealed.inputs.reset();
  sealed.sealed = embed_seal_for_two();
  const auto shape = run_embed_start(post_prepared_embed(access, state, sealed));
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error(),
            CoreRefusal::with_cause(
                "hub_refused_sealed",
                "the hub refused the request's shape — a hub before migration 054 does not know "
                "sealedInputs; update the hub first, or ask hub-readable by your own word (" +
                    refused.error().cause().value_or("") + ")"));
  const auto job = *kelvo_support::Uuid::parse("0b6c7d5e-1f2a-4b3c-8d4e-5f6a7b8c9d0e");
  EXPECT_FALSE(state->has_sealed_run(job));

  hub.reset();
  hub.script({.method = "POST", .path = "/v1/agent/consume/embeddings", .status = 202,
              .body = embed_receipt("joined", R"(,"promptCustody":"sealed")")});
  const auto held = run_embed_start(post_prepared_embed(access, state, sealed));
  ASSERT_TRUE(held.has_value()) << held.error().code();
  EXPECT_TRUE(held->held);
  EXPECT_EQ(held->sealed_to, 2u);
  EXPECT_EQ(held->custody, "sealed");
  EXPECT_TRUE(state->has_sealed_run(job));
  const auto body = boost::json::parse(hub.requests().front().body).as_object();
  EXPECT_FALSE(body.contains("inputs"));
  EXPECT_TRUE(body.at("sealedInputs").is_object());
  // Without a control state the key has nowhere to go, and nothing says it is held.
  const auto unheld = run_embed_start(post_prepared_embed(access, nullptr, sealed));
  ASSERT_TRUE(unheld.has_value());
  EXPECT_FALSE(unheld->held);
}

}  // namespace
}  // namespace kelvo_agent::consume
